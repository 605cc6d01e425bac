/*
 * Carries a read's 5' end, end, score and flags to a far mate by way of text lines. writeScoreInfo
 * files each line under the mate's contig and position, so the batch holding the mate meets it
 * there. MateInfoByVcf::load parses and checks such lines and sorts them by position, key and
 * name; lookup then does a binary search with the mate's own position and name. Load has to come
 * first, and both sides must use the same name hash and the same order.
 */
#include "algo/dedup/scoreinfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfline.h"

namespace {

// Lines whose INFO column does not fit are refused as corrupted: names are
// far shorter than this in practice.
const size_t kMaxInfoLength = 4096;

const char* const kFormatChanged = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
const char* const kCorrupted = "Dedup: score info fie is in incorrect format or corrupted";

// Both the sort in load and the search in lookup depend on this order. Names are compared only
// when position and key tie, which keeps most comparisons to integers.
bool recordBefore(const MateInfoByVcf::Record& a, const MateInfoByVcf::Record& b)
{
    if (a.position != b.position)
        return a.position < b.position;
    if (a.key != b.key)
        return a.key < b.key;
    return strcmp(a.name, b.name) < 0;
}

// Comparing the name as well keeps two reads apart whose hashes collide at one position.
bool sameTriple(const MateInfoByVcf::Record& a, const MateInfoByVcf::Record& b)
{
    return a.position == b.position && a.key == b.key && strcmp(a.name, b.name) == 0;
}

// The five numbers of a line, in order, with the values LocusCollector can
// write: a 5' position may lie before the contig start (a leading clip), a
// flag word is the SAM flag with 8 bits of xflags above it, and sequence
// numbers count from 1.
const struct ScoreField {
    const char* name;
    long min;
    long max;
} kScoreFields[5] = {
    {"5' position", INT32_MIN, INT32_MAX}, {"end", 0, INT32_MAX}, {"score", 0, INT32_MAX}, {"flag word", 0, 0xffffff},
    {"sequence number", 1, INT32_MAX},
};

// A whole base-10 field within its range; the problem, else null.
const char* parseField(const char* text, const ScoreField& field, int32& out)
{
    // strtol would turn empty text into 0 with nothing left over, so an empty field has to be
    // caught first.
    if (!*text)
        return "is empty";
    char* end;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
    // a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end)
        return "is not a whole number";
    if (errno == ERANGE || v < field.min || v > field.max)
        return "is out of range";
    out = static_cast<int32>(v);
    return nullptr;
}

}  // namespace

int32 readScore(const Read& read)
{
    const uint8_t* q = read.quals();
    // A record stored without qualities has no quality to sum, or it would
    // outscore every copy that has one.
    if (!q || read.storedWithoutQuals())
        return 0;
    // Bases with quality below 15 add nothing: qualities 30, 14 and 15 sum to 45.
    int32 sum = 0;
    for (int32 i = 0; i < read.length; ++i)
        if (q[i] >= 15)
            sum += q[i];
    return sum;
}

uint32 fivePrimePos(const Read& read, bool clip)
{
    // A reverse read's 5' end is its last aligned base, moved right by the trailing clip: end 200
    // with 3 clipped bases gives 202. A forward read moves left from pos, and a clip reaching past
    // the contig start wraps: pos 2 with 5 clipped bases gives 4294967293, which is -3 once cast
    // to int32.
    if (read.flag & BAM_FREVERSE) {
        uint32 p = read.end - 1;
        return clip ? p + static_cast<uint32>(trailingSoftClip(read.cigar, read.nCigar)) : p;
    }
    return clip ? read.pos - static_cast<uint32>(leadingSoftClip(read.cigar, read.nCigar)) : read.pos;
}

uint32 readNameHash(const char* name)
{
    // Characters are sign-extended explicitly, so the hash is the same whether plain char is
    // signed or not. Overflow wraps modulo 2^32; "ab" gives 97 * 131 + 98 = 12805.
    uint32 h = 0;
    for (const char* p = name; *p; ++p)
        h = h * 131u + static_cast<uint32>(static_cast<int32>(static_cast<signed char>(*p)));
    return h;
}

int writeScoreInfo(const InputSet& inputs, Locus batchStart, Locus batchEnd, const std::list<Read*>& reads,
                   int32 pairStartDistThr, int32 reduce, FILE* out, int32 fixMate, std::vector<ScoreInfoEntry>& entries)
{
    // Secondary and supplementary reads never get a line. Without mate fixing, pairs with an
    // unmapped end (0x4 or 0x8) are left out too.
    const uint32 mask = fixMate ? 0x900 : 0x90C;
    const int32 contigCount = static_cast<int32>(inputs.contigs.size());
    entries.clear();
    int32 sequence = 0;
    for (const Read* r : reads) {
        int32 mate = r->mtid >= 0 && r->mtid < contigCount ? r->mtid : -1;
        // Every read is listed, even those skipped below, so the sequence number is its place in
        // the list, from 1. The strand value holds the read's own reverse bit in bit 0 and its
        // mate's in bit 1; flag 99 gives 2.
        entries.push_back(ScoreInfoEntry{r, fivePrimePos(*r, true), mate, (r->flag >> 4) & 3, ++sequence});
    }
    // Puts reads with equal ends side by side for the neighbour test below. The sequence number
    // breaks the last ties, so the output order is fixed although std::sort is not stable.
    std::sort(entries.begin(), entries.end(), [](const ScoreInfoEntry& a, const ScoreInfoEntry& b) {
        if (a.fivePrime != b.fivePrime)
            return a.fivePrime < b.fivePrime;
        if (a.strand != b.strand)
            return a.strand < b.strand;
        if (a.mateContig != b.mateContig)
            return a.mateContig < b.mateContig;
        return a.sequence < b.sequence;
    });
    auto sameEnd = [](const ScoreInfoEntry& a, const ScoreInfoEntry& b) {
        return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.strand == b.strand;
    };
    int written = 0;
    const size_t n = entries.size();
    for (size_t i = 0; i < n; ++i) {
        const ScoreInfoEntry& e = entries[i];
        const Read& r = *e.read;
        uint32 flags = static_cast<uint32>(r.xflags) << 16 | r.flag;
        if ((flags & mask) || !(r.flag & BAM_FPAIRED))
            continue;
        int32 tid = r.tid >= 0 && r.tid < contigCount ? r.tid : -1;
        // Mates on two different known contigs are far at any distance. Otherwise the starts
        // decide: with a threshold of 600, starts 1000 and 1599 give no line, 1000 and 1600 do.
        if (tid == e.mateContig || tid < 0 || e.mateContig < 0) {
            int64 distance = static_cast<int64>(r.pos) - static_cast<int64>(r.mpos);
            if (std::llabs(distance) < pairStartDistThr)
                continue;
        }
        // Reads outside the half-open batch range get no line here, yet they still count as
        // neighbours in the next test.
        if (r.pos < batchStart || r.pos >= batchEnd)
            continue;
        // With reduce, a read that shares its end, strands and mate contig with no other listed
        // read is dropped. Mate fixing turns this off because it needs the far mate's end and
        // flags whether or not there are duplicates.
        if (!fixMate && reduce && !(i > 0 && sameEnd(entries[i - 1], e)) && !(i + 1 < n && sameEnd(entries[i + 1], e)))
            continue;
        // A mate without a contig gets "*", which the sorter drops.
        const char* chrom = e.mateContig >= 0 ? inputs.contigs[e.mateContig].name : "*";
        // Contig and position are the mate's, while the INFO numbers are this read's own. The name
        // goes last so that a ';' inside it does no harm.
        fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", chrom, static_cast<uint32>(r.mpos + 1),
                static_cast<int32>(e.fivePrime), static_cast<int32>(r.end), readScore(r), static_cast<int32>(flags),
                e.sequence, r.name);
        written += e.mateContig >= 0;
    }
    return written;
}

const char* MateInfoByVcf::copyName(const char* name, size_t length)
{
    size_t need = length + 1;
    // A name is never split over two blocks, and blocks do not move once allocated, so the
    // pointers held by records stay good as more names arrive.
    if (blocks.empty() || blockUsed + need > kBlockSize) {
        if (!blocks.empty())
            ++currentBlock;
        if (currentBlock >= blocks.size())
            blocks.emplace_back(new char[kBlockSize]);
        blockUsed = 0;
    }
    char* copy = blocks[currentBlock].get() + blockUsed;
    memcpy(copy, name, length);
    copy[length] = 0;
    blockUsed += need;
    return copy;
}

void MateInfoByVcf::load(const std::vector<VCFLine*>& lines)
{
    // Rewinding to the first block reuses the memory of the previous load, so names and MateInfo
    // pointers obtained before this call must no longer be used.
    records.clear();
    currentBlock = 0;
    blockUsed = 0;
    info.resize(kMaxInfoLength);
    for (size_t at = 0; at < lines.size(); ++at) {
        const VCFLine* line = lines[at];
        const char* text = line->getInfo();
        size_t length = strlen(text);
        // The limit leaves room for the terminator: 4095 bytes is the longest INFO accepted.
        if (length >= kMaxInfoLength)
            throw ScoreInfoError(kCorrupted, at,
                                 "its INFO column has " + std::to_string(length) + " bytes, more than a name allows");
        memcpy(info.data(), text, length + 1);
        // Pieces 1-5 end at the first five ";"; the rest is the name.
        char* piece[6];
        int count = 0;
        char* p = info.data();
        piece[count++] = p;
        // Stops at six pieces, so "95;210;300;83;7;a;b" yields the name "a;b".
        while (count < 6) {
            char* semi = strchr(p, ';');
            if (!semi)
                break;
            *semi = 0;
            p = semi + 1;
            piece[count++] = p;
        }
        if (count == 6 && !*piece[5])
            --count;  // an empty last piece is not counted
        if (count == 5)
            throw ScoreInfoError(kFormatChanged, at, "its INFO has 5 fields, as an older LocusCollector wrote them");
        if (count != 6)
            throw ScoreInfoError(kCorrupted, at,
                                 "its INFO has " + std::to_string(count) + " fields separated by ';', not 6");
        Record rec;
        // The order must match kScoreFields, whose limits and names are applied by the same index.
        int32* values[5] = {&rec.info.fivePrime, &rec.info.end, &rec.info.score, &rec.info.flags, &rec.info.sequence};
        for (int k = 0; k < 5; ++k)
            if (const char* problem = parseField(piece[k], kScoreFields[k], *values[k]))
                throw ScoreInfoError(kCorrupted, at,
                                     std::string("the ") + kScoreFields[k].name + " '" + piece[k] + "' " + problem);
        rec.position = line->pos;
        rec.name = copyName(piece[5], strlen(piece[5]));
        // The bit is the reverse of the one lookup sets, so a read finds its mate's line and not
        // its own. For a name hashing to 12805, read one's line gets key 25610, which is what read
        // two searches for; read one searches for 25611.
        uint32 bit = (rec.info.flags & BAM_FREAD1) ? 0 : 1;
        rec.key = static_cast<int32>(readNameHash(rec.name) << 1 | bit);
        records.push_back(rec);
    }
    // Stable, so the first of a repeated triple is the one kept.
    std::stable_sort(records.begin(), records.end(), recordBefore);
    records.erase(std::unique(records.begin(), records.end(), sameTriple), records.end());
}

const MateInfo* MateInfoByVcf::lookup(const Read& read) const
{
    Record probe;
    probe.position = read.pos;
    probe.key = static_cast<int32>(readNameHash(read.name) << 1 | ((read.flag & BAM_FREAD1) ? 1 : 0));
    probe.name = read.name;
    auto it = std::lower_bound(records.begin(), records.end(), probe, recordBefore);
    // lower_bound returns the first record not before the probe, which may belong to another read,
    // so equality is checked. Null means that no line was loaded for the mate.
    if (it == records.end() || !sameTriple(*it, probe))
        return nullptr;
    // Points into records, so it holds only until the next load.
    return &it->info;
}

void parseScoreInfoBatch(MateInfoByVcf& set, const std::vector<VCFLine*>& lines)
{
    set.load(lines);
}
