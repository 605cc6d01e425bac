/*
 * Builds, queries and stores a tabix index, which turns a position range on a contig into chunks
 * of the data file. Each Tabix::Index keeps two tables: bins of nested widths that hold chunks,
 * and fixed windows that hold the lowest offset worth reading. add() fills both from records in
 * ascending start order, and query() collects chunks from the bins and discards those the window
 * rules out. save() folds small bins into their parents and writes header, names, tables and
 * trailer in the order in which load() and loadIndices() read them. A record beyond the largest
 * position is only noted by add(), and save() then refuses.
 */
#include "readdata/index/tabix.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <strings.h>
#include <typeinfo>

#include "base/endian.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/io/bgzfhandle.h"

namespace {

// Windows are 2^14 = 16384 bases wide, so position 40000 lies in window 2.
constexpr int32 kWindowShift = 14;

// First bin number of the level whose bins are 2^shift bases wide.
inline uint32 firstBinOfShift(int shift)
{
    // Counts the bins of all wider levels, 1 + 8 + 64 and so on: shift 29 gives 0, shift 17 gives
    // 585 and shift 14 gives 4681. It holds only for shifts that differ from 29 by a multiple of
    // 3.
    return ((1u << (29 - shift)) - 1) / 7;
}

// Columns are counted from 1. Where col_end equals col_beg the format has no end column of its
// own.
struct Preset {
    const char* name;
    int32 format, col_seq, col_beg, col_end, meta, skip;
};

// bed carries kUcscFlag because its starts are 0-based; load() masks the flag off to get the plain
// format number.
const Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@', 0},
    {"vcf", 2, 1, 2, 2, '#', 0},
    {"bed", Tabix::kUcscFlag, 1, 2, 3, '#', 0},
    {"gff", 0, 1, 4, 5, '#', 0},
};

// Matches without regard to case. An unknown name leaves h as it was.
void applyPreset(Tabix::Header& h, const std::string& name)
{
    for (const Preset& p : kPresets) {
        if (!strcasecmp(p.name, name.c_str())) {
            h.format = p.format;
            h.col_seq = p.col_seq;
            h.col_beg = p.col_beg;
            h.col_end = p.col_end;
            h.meta = p.meta;
            h.skip = p.skip;
            return;
        }
    }
}

const char* lastComponent(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool endsWith(const char* s, const char* suffix)
{
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && !memcmp(s + n - k, suffix, k);
}

// A short write counts as a failure, just like an error result.
bool writeAll(IOHandle* out, const std::string& bytes)
{
    return out->write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Without a stream error, a read that came up short means the data ended early.
const char* streamProblem(const IOHandle* h)
{
    return h->error() ? h->strerror() : "file truncated";
}

// Little-endian integers from a stream; false on a short read.
bool getInt32(IOHandle* in, int32& v)
{
    uint8 b[4];
    if (in->read(b, 4) != 4)
        return false;
    v = static_cast<int32>(loadLE32(b));
    return true;
}

bool getInt64(IOHandle* in, int64& v)
{
    uint8 b[8];
    if (in->read(b, 8) != 8)
        return false;
    v = static_cast<int64>(loadLE64(b));
    return true;
}

}  // namespace

// Finds the narrowest bin that holds all of [start, end), which must not be empty. With 14 as the
// smallest shift, 10000 to 20000 spans two bins of 16384 bases but fits one of 131072, so the
// result is 585.
uint32 Tabix::binOf(uint32 start, uint32 end)
{
    uint32 last = end - 1;
    for (int shift = kMinShift; shift < 29 + 1; shift += 3) {
        if (start >> shift == last >> shift)
            return firstBinOfShift(shift) + (start >> shift);
    }
    return 0;
}

// ---- Tabix::Index ----

void Tabix::Index::add(uint32 start, uint32 end, int64 offset)
{
    // Starts must ascend, because windows are only appended. endOffset still holds the end of the
    // previous record, which is where this one begins.
    assert(start >= lastStart && "s >= pos");
    // An empty record is treated as one base long, since binOf() needs a last base.
    if (end <= start)
        end = start + 1;
    if (end > kMaxPosition) {
        // Only the first such record is kept, for the message in save(). It gets no bin, but the
        // count and the offsets below still move past it.
        if (!hasOutOfRange) {
            hasOutOfRange = true;
            outOfRangeStart = start;
            outOfRangeEnd = end;
        }
    } else {
        if (linear.empty())
            firstWindow = static_cast<int32>(start >> kWindowShift);
        // Windows are filled up to the record's last base, not its start, so query() need not
        // reach back for long records. A first record from 20000 to 50000 sets firstWindow to 1
        // and fills windows 1 to 3 with its own offset.
        int64 w = static_cast<int64>((end - 1) >> kWindowShift) - firstWindow;
        if (w >= static_cast<int64>(linear.size()))
            linear.resize(static_cast<size_t>(w + 1), endOffset);

        uint32 bin = binOf(start, end);
        // Consecutive records in the same bin lengthen one chunk; a change of bin starts a new
        // one.
        if (hasLastBin && lastBin->first == bin && !lastBin->second.empty()) {
            lastBin->second.back().end = offset;
        } else {
            lastBin = bins.emplace(bin, ChunkList()).first;
            hasLastBin = true;
            lastBin->second.push_back(Chunk{endOffset, offset});
        }
    }
    // Moved only after both tables have used the old value as this record's beginning.
    endOffset = offset;
    lastStart = start;
    ++count;
}

// Returns the chunks that may overlap [begin, end). The final test and the merge include whatever
// chunks held on entry, so the list should come in empty.
bool Tabix::Index::query(uint32 begin, uint32 end, ChunkList& chunks) const
{
    int64 minOffset = 0;
    if (!linear.empty()) {
        int64 i = static_cast<int64>(begin >> kWindowShift) - firstWindow;
        // Positions before the first window or past the last one use the nearest window there is.
        i = std::max<int64>(0, std::min<int64>(i, static_cast<int64>(linear.size()) - 1));
        minOffset = linear[static_cast<size_t>(i)];
    }
    // Nothing can be binned at or beyond kMaxPosition; clamping also keeps
    // the level-0 range from reaching into level 1.
    end = std::min(end, kMaxPosition);
    if (begin < end) {
        for (int shift = 29; shift >= kMinShift; shift -= 3) {
            uint32 first = firstBinOfShift(shift);
            // Bins of this level that touch the range: 100000 to 200000 at shift 17 gives 585 and
            // 586. Every level is searched, since a record sits at the level that just fits it.
            uint32 lo = first + (begin >> shift), hi = first + ((end - 1) >> shift);
            for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it) {
                for (const Chunk& c : it->second) {
                    // A chunk that ends at or before minOffset holds only records that end before
                    // the range.
                    if (c.end > minOffset)
                        chunks.push_back(c);
                }
            }
        }
    }
    if (chunks.empty())
        return false;
    mergeChunks(chunks, 0);
    return true;
}

// Appends the index of records that follow this one's in the file. Shared windows keep this
// index's offset, and shared bins get the other's chunks behind their own, which keeps them in
// file order. An index of another kind makes the dynamic_cast throw std::bad_cast.
void Tabix::Index::add(const ContigIndex& base, const BlockMap& map)
{
    const Index& other = dynamic_cast<const Index&>(base);
    if (other.count <= 0)
        return;
    count += other.count;
    // Moves the other index's beginning to this one's end, so it is taken before endOffset
    // changes.
    const int64 plainShift = endOffset - other.beginOffset;
    if (!other.linear.empty()) {
        if (linear.empty())
            firstWindow = other.firstWindow;  // same file as filling from 0
        int64 from = firstWindow + static_cast<int64>(linear.size());
        int64 to = other.firstWindow + static_cast<int64>(other.linear.size());
        for (int64 w = from; w < to; ++w) {
            // Windows in a gap between the two indexes point at the other's first offset, as the
            // next data to read is there.
            int64 v =
                w < other.firstWindow ? other.linear.front() : other.linear[static_cast<size_t>(w - other.firstWindow)];
            linear.push_back(mapOffset(v, map, plainShift));
        }
    }
    endOffset = mapOffset(other.endOffset, map, plainShift);
    for (const auto& bin : other.bins) {
        if (bin.second.empty())
            continue;
        ChunkList& mine = bins[bin.first];
        for (const Chunk& c : bin.second)
            mine.push_back(Chunk{mapOffset(c.begin, map, plainShift), mapOffset(c.end, map, plainShift)});
    }
    hasLastBin = !bins.empty();
    lastBin = hasLastBin ? std::prev(bins.end()) : bins.end();
    // This index's records come first, so its own out-of-range record is preferred.
    if (other.hasOutOfRange && !hasOutOfRange) {
        hasOutOfRange = true;
        outOfRangeStart = other.outOfRangeStart;
        outOfRangeEnd = other.outOfRangeEnd;
    }
}

// Forgets the first n records, whose data ends at offset. Windows are raised to offset, chunks
// before it are dropped and a chunk that spans it is shortened. Bins left without chunks stay in
// the map, and query() finds nothing in them.
void Tabix::Index::trim(int n, int64 offset)
{
    count -= n;
    for (int64& v : linear) {
        if (v >= offset)
            break;
        v = offset;
    }
    for (auto& bin : bins) {
        ChunkList& list = bin.second;
        size_t drop = 0;
        while (drop < list.size() && list[drop].end <= offset)
            ++drop;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
        if (!list.empty() && list.front().begin < offset)
            list.front().begin = offset;
    }
    beginOffset = offset;
}

// Moves the chunks of bins whose data spans less than threshold into the parent bin, giving a
// smaller index at the price of some extra reading.
void Tabix::Index::compactBins(int64 threshold, bool blocks)
{
    // A BGZF offset holds the block's file position above its low 16 bits, so shifting by 16
    // measures spans in compressed bytes. Chunks reaching from block 100000 to block 150000 span
    // 50000, under a threshold of 65536.
    const unsigned shift = blocks ? 16 : 0;
    bool removed = false;
    // The deepest level goes first, so a parent is judged with the chunks it has just received.
    // Bin 0 has no parent and is left out.
    for (int level = kLevels; level >= 1; --level) {
        // Bin numbers of this level are [first, next): 1 to 8 for level 1, 4681 to 37448 for level
        // 5.
        uint32 first = ((1u << (3 * level)) - 1) / 7;
        uint32 next = ((1u << (3 * (level + 1))) - 1) / 7;
        auto it = bins.lower_bound(first);
        while (it != bins.end() && it->first < next) {
            ChunkList& list = it->second;
            if (!list.empty() && (list.back().end >> shift) - (list.front().begin >> shift) >= threshold) {
                ++it;
                continue;
            }
            if (!list.empty()) {
                // The parent's number is below this level's, so the walk of
                // this level is not disturbed.
                ChunkList& parent = bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), list.begin(), list.end());
                // The parent is judged by its front and back chunk only, so its list has to be in
                // offset order again.
                mergeChunks(parent, shift);
            }
            it = bins.erase(it);
            removed = true;
        }
    }
    if (removed) {
        for (auto& bin : bins)
            bin.second.shrink_to_fit();
    }
    // The bin that lastBin pointed to may have been erased, so the next add() must look its bin up
    // afresh.
    hasLastBin = false;
    lastBin = bins.end();
}

// ---- Tabix ----

Tabix::Tabix(const IndexOptions& options)
    : GenomeIndex(options), header(), n_no_coor(0), minChunkSpan(options.partial ? 0 : 65536)
{}

// Carries over the contig list and settings but no records; the caller owns the result.
GenomeIndex* Tabix::clone() const
{
    Tabix* t = new Tabix(IndexOptions());
    t->setContigs(contigs);
    t->header = header;
    t->minChunkSpan = minChunkSpan;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const
{
    return new Index(name);
}

bool Tabix::save(const char* path)
{
    std::string tbi = std::string(path) + ".tbi";
    // Messages name the index file as the user will find it, not its staged name.
    const std::string shown = redactSecrets((recordedPath.empty() ? std::string(path) : recordedPath) + ".tbi");
    saveProblem.clear();

    // Checked before the output is opened, so a refusal leaves an index file already there
    // untouched. The message shows the start 1-based.
    for (const Contig& c : contigs) {
        const Index* ci = static_cast<const Index*>(find(c.name));
        if (ci && ci->hasOutOfRange) {
            saveProblem = ERROR_TEXT("Cannot save tabix file %s: record %s:%u-%u lies beyond position 536870912, "
                                     "which a tabix index cannot hold\n",
                                     shown.c_str(), c.name, ci->outOfRangeStart + 1, ci->outOfRangeEnd);
            return false;
        }
    }

    BGZFHandle out;
    if (out.open(tbi.c_str(), "w") != 0) {
        saveProblem = ERROR_TEXT("Failed to create tabix file %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }

    // The extension is sought in the last path component, so a dot in a directory name is not
    // mistaken for one. For calls.g.vcf.gz, blocks becomes true and ext is vcf.
    const char* base = lastComponent(path);
    const char* dot = strrchr(base, '.');
    bool blocks = false;
    std::string ext;
    if (dot && !strcmp(dot + 1, "gz")) {
        blocks = true;
        std::string stem(base, static_cast<size_t>(dot - base));
        size_t prev = stem.rfind('.');
        if (prev != std::string::npos)
            ext = stem.substr(prev + 1);
    } else if (dot) {
        ext = dot + 1;
    }
    // An explicit format wins over the file's extension, and vcf is used when there is neither.
    std::string preset = !format.empty() ? format : !ext.empty() ? ext : std::string("vcf");

    // Value-initialised, as n_ref and l_nm are summed up from zero below.
    Header h = Header();
    h.magic = kMagic;
    applyPreset(h, preset);
    std::vector<std::pair<const char*, Index*>> written;
    for (const Contig& c : contigs) {
        Index* ci = static_cast<Index*>(find(c.name));
        if (!ci)
            continue;
        written.emplace_back(c.name, ci);
        h.n_ref += 1;
        // Each name is stored with its NUL, so chr1 and chr2 make 10 bytes.
        h.l_nm += static_cast<int32>(strlen(c.name) + 1);
    }
    // Has to come before the tables are written, and changes the indexes in memory. A span of 0,
    // as the constructor sets for partial, turns it off.
    if (minChunkSpan != 0) {
        for (auto& w : written) {
            if (w.second->bins.size() > 1)
                w.second->compactBins(minChunkSpan, blocks);
        }
    }
    header = h;

    std::string bytes;
    // This order is the file layout; load() reads magic first and then the others in the same
    // sequence.
    for (int32 v : {h.magic, h.n_ref, h.format, h.col_seq, h.col_beg, h.col_end, h.meta, h.skip, h.l_nm})
        appendLE32(bytes, static_cast<uint32>(v));
    if (!writeAll(&out, bytes)) {
        saveProblem = ERROR_TEXT("Failed to save header to tabix file %s: %s\n", shown.c_str(), streamProblem(&out));
        return false;
    }

    bytes.clear();
    for (auto& w : written)
        bytes.append(w.first, strlen(w.first) + 1);
    bool ok = writeAll(&out, bytes);
    for (size_t i = 0; ok && i < written.size(); ++i) {
        const Index& ci = *written[i].second;
        bytes.clear();
        appendLE32(bytes, static_cast<uint32>(ci.bins.size()));
        for (const auto& bin : ci.bins) {
            appendLE32(bytes, static_cast<uint32>(bin.first));
            appendLE32(bytes, static_cast<uint32>(bin.second.size()));
            for (const Chunk& c : bin.second) {
                appendLE64(bytes, static_cast<uint64>(c.begin));
                appendLE64(bytes, static_cast<uint64>(c.end));
            }
        }
        // The file counts windows from 0, so those before firstWindow repeat the first offset.
        // With firstWindow 2 and 3 elements, five values are written: the first one three times,
        // then the other two.
        int64 nIntv = ci.firstWindow + static_cast<int64>(ci.linear.size());
        appendLE32(bytes, static_cast<uint32>(nIntv));
        for (int64 j = 0; j < nIntv; ++j)
            appendLE64(bytes,
                       static_cast<uint64>(ci.linear[static_cast<size_t>(std::max<int64>(0, j - ci.firstWindow))]));
        ok = writeAll(&out, bytes);
    }
    if (!ok) {
        saveProblem = ERROR_TEXT("Failed to save indices to tabix file %s: %s\n", shown.c_str(), streamProblem(&out));
        return false;
    }

    bytes.clear();
    appendLE64(bytes, static_cast<uint64>(n_no_coor));
    if (!writeAll(&out, bytes)) {
        saveProblem = ERROR_TEXT("Failed to save trailer to tabix file %s: %s\n", shown.c_str(), streamProblem(&out));
        return false;
    }
    // Data still buffered may fail only now, so the close is checked like a write.
    if (out.close() != 0) {
        saveProblem = ERROR_TEXT("Failed to write to file %s: %s\n", shown.c_str(), streamProblem(&out));
        return false;
    }
    return true;
}

// Reads the name block and then one pair of tables per name, in the same order. Each Index is put
// in the map at once, so after a failure the map owns the partly filled ones and nothing is freed
// here.
bool Tabix::loadIndices(IOHandle* in, std::vector<Contig>& contigs, std::map<std::string, ContigIndex*>& indices,
                        const Header& header, std::string* problem)
{
    auto fail = [&](const std::string& why) {
        if (problem)
            *problem = why;
        return false;
    };
    if (header.n_ref < 0 || header.l_nm < 0)
        return fail("negative contig count or name length");

    std::vector<Index*> order;
    int64 used = 0;
    std::string name;
    while (static_cast<int32>(order.size()) < header.n_ref && used < header.l_nm) {
        name.clear();
        char c;
        for (;;) {
            if (in->read(&c, 1) != 1)
                return fail(streamProblem(in));
            // Counts the NUL as well, because l_nm does.
            ++used;
            if (c == '\0')
                break;
            name.push_back(c);
        }
        auto pib = indices.emplace(name, nullptr);
        // A name block naming one contig twice would give two contig
        // records one index; the file is damaged.
        if (pib.first->second)
            return fail("contig " + name + " is named twice");
        Index* ci = new Index(name.c_str());
        // Starting values for the minimum and maximum taken below; a contig without chunks keeps
        // them.
        ci->beginOffset = INT64_MAX;
        ci->endOffset = 0;
        ci->count = 0;
        pib.first->second = ci;
        // A contig that was already listed without an index is not listed again. The Contig points
        // to the map's key, which stays put while the map grows.
        if (pib.second)
            contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
        order.push_back(ci);
    }
    if (used != header.l_nm)
        return fail("name block length does not match its names");

    for (Index* ci : order) {
        int32 nBin;
        if (!getInt32(in, nBin))
            return fail(streamProblem(in));
        if (nBin < 0)
            return fail("negative bin count for contig " + ci->name);
        for (int32 b = 0; b < nBin; ++b) {
            int32 bin, nChunk;
            if (!getInt32(in, bin) || !getInt32(in, nChunk))
                return fail(streamProblem(in));
            if (nChunk < 0)
                return fail("negative chunk count for contig " + ci->name);
            // Grown chunk by chunk, so a count larger than the file ends in a short read and not
            // in one huge allocation.
            ChunkList list;
            for (int32 k = 0; k < nChunk; ++k) {
                Chunk c;
                if (!getInt64(in, c.begin) || !getInt64(in, c.end))
                    return fail(streamProblem(in));
                list.push_back(c);
            }
            // The metadata pseudo-bin of other writers holds counts, not
            // offsets.
            if (static_cast<uint32>(bin) == kPseudoBin)
                continue;
            for (const Chunk& c : list) {
                ci->beginOffset = std::min(ci->beginOffset, c.begin);
                ci->endOffset = std::max(ci->endOffset, c.end);
            }
            // The tables hold no record counts, so a loaded contig counts its chunks instead.
            ci->count += nChunk;
            ci->bins[static_cast<uint32>(bin)] = std::move(list);
        }
        int32 nIntv;
        if (!getInt32(in, nIntv))
            return fail(streamProblem(in));
        if (nIntv < 0)
            return fail("negative window count for contig " + ci->name);
        // The file's windows start at 0, see save().
        ci->firstWindow = 0;
        ci->linear.clear();
        for (int32 j = 0; j < nIntv; ++j) {
            int64 v;
            if (!getInt64(in, v))
                return fail(streamProblem(in));
            ci->linear.push_back(v);
        }
    }
    return true;
}

// Opens the index beside path, checks the magic number, then loads the tables and the totals.
// Problems are printed to stderr and give false.
bool Tabix::load(const char* path)
{
    std::string tbi = besideFile(path, ".tbi");
    BGZFHandle in;
    if (in.open(tbi.c_str(), "r") != 0) {
        fprintf(stderr, ERROR_FORMAT("Failed to open tabix file %s: %s\n"), redactSecrets(tbi).c_str(), in.strerror());
        // The one index beside it may be of the other kind.
        if (in.streamError() == ENOENT) {
            const std::string csiName = besideFile(path, ".csi");
            std::unique_ptr<IOHandle> csi(openRawIOHandle(csiName.c_str(), "r"));
            if (csi)
                fprintf(stderr,
                        "%s is a CSI index, which is not supported: make a tabix index beside it (tabix -p vcf, "
                        "or bcftools index -t).\n",
                        redactSecrets(csiName).c_str());
        }
        return false;
    }
    Header h;
    if (!getInt32(&in, h.magic)) {
        fprintf(stderr, ERROR_FORMAT("Failed to load header from tabix file %s: %s\n"), redactSecrets(tbi).c_str(),
                streamProblem(&in));
        return false;
    }
    if (h.magic != kMagic) {
        fprintf(stderr, ERROR_FORMAT("File %s is not a tabix file\n"), redactSecrets(tbi).c_str());
        return false;
    }
    for (int32* field : {&h.n_ref, &h.format, &h.col_seq, &h.col_beg, &h.col_end, &h.meta, &h.skip, &h.l_nm}) {
        if (!getInt32(&in, *field)) {
            fprintf(stderr, ERROR_FORMAT("Failed to load header from tabix file %s: %s\n"), redactSecrets(tbi).c_str(),
                    streamProblem(&in));
            return false;
        }
    }
    header = h;
    // Formats other than these two leave the object's format unchanged.
    int32 kind = h.format & ~kUcscFlag;
    if (kind == 1)
        format = "sam";
    else if (kind == 2)
        format = "vcf";
    const char* base = lastComponent(path);
    bool gvcfName = format == "vcf" && (endsWith(base, ".g.vcf.gz") || endsWith(base, ".gvcf.gz"));

    std::string problem;
    if (!loadIndices(&in, contigs, indices, h, &problem)) {
        fprintf(stderr, ERROR_FORMAT("Failed to load indices from tabix file %s: %s\n"), redactSecrets(tbi).c_str(),
                problem.c_str());
        return false;
    }
    count = 0;
    lastChunkEnd = 0;
    for (const Contig& c : contigs) {
        Index* ci = static_cast<Index*>(find(c.name));
        if (!ci)
            continue;
        // Skips contigs without bins, whose endOffset is only a starting value.
        if (!ci->bins.empty())
            lastChunkEnd = std::max(lastChunkEnd, ci->endOffset);
        // Bins of gVCF files are folded on loading with 262144 compressed bytes as the limit.
        // blocks is true because both names tested end in .gz.
        if (gvcfName && ci->bins.size() > 1)
            ci->compactBins(262144, true);
        count += ci->count;
    }

    // The trailer is optional: a file that ends before it loads well and leaves n_no_coor alone,
    // and only a stream error is a failure.
    uint8 trailer[8];
    ssize_t got = in.read(trailer, 8);
    if (got == 8) {
        n_no_coor = static_cast<int64>(loadLE64(trailer));
    } else if (in.error()) {
        fprintf(stderr, ERROR_FORMAT("Failed to load trailer from tabix file %s: %s\n"), redactSecrets(tbi).c_str(),
                streamProblem(&in));
        return false;
    }
    return true;
}
