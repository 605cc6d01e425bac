/*
 * Handles runs of neighbouring positions as reference blocks, each with depths, GQs and bases per
 * position and one minPL list for the whole. A block leaves either as VCF, through toRecord or
 * appendLine, or as a "#FGQB" line that read parses back. Positions run from a zero-based start to
 * an end one past the last; text shows start + 1. mergeGQBlock resolves overlaps between two
 * blocks and joins those of one band. Since toRecord and appendLine reorder depths, merging and
 * write must come first wherever position order matters.
 */
#include "readdata/vcf/gvcfblock.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "readdata/vcf/allele.h"

namespace {

// One byte, or -1 at end of input or on error.
int getByte(IOHandle* in)
{
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

void GQBlock::clear()
{
    resetAt(end);
}

// Empties the block but keeps it at a position, since mergeGQBlock compares start and end even of
// blocks without data.
void GQBlock::resetAt(uint32 at)
{
    bandLow = bandHigh = -1;
    start = end = at;
    minPL.clear();
    gqs.clear();
    depths.clear();
    refBases.clear();
}

void GQBlock::swap(GQBlock& o)
{
    std::swap(bandLow, o.bandLow);
    std::swap(bandHigh, o.bandHigh);
    std::swap(start, o.start);
    std::swap(end, o.end);
    minPL.swap(o.minPL);
    gqs.swap(o.gqs);
    depths.swap(o.depths);
    refBases.swap(o.refBases);
}

// Sorts depths and gqs in place, so afterwards their entries no longer line up with refBases.
void GQBlock::toRecord(VCFRecord& record, const std::string& contig, const char* sample)
{
    record.clear();
    record.chrom = contig;
    record.pos = start;
    record.end = end;
    record.ref = refBases.empty() ? Allele("N", 1) : Allele(refBases.data(), 1);
    record.alts.assign(1, NonRefAllele);
    record.qual = std::nan("");
    // The exclusive zero-based end equals the inclusive one-based last position: start 99 and end
    // 105 print as POS 100 and END=105.
    record.addInfo("END", "%u", end);
    std::sort(depths.begin(), depths.end());
    std::sort(gqs.begin(), gqs.end());
    if (!depths.empty()) {
        record.addFormat(sample, "MIN_DP", "%d", depths.front());
        // For an even count this is the upper of the two middle values: 10, 12, 15, 20 gives 15.
        record.addFormat(sample, "DP", "%d", depths[depths.size() / 2]);
    }
    for (int32 pl : minPL)
        record.addFormat(sample, "PL", "%d", pl);
    std::string gt("0");
    // One "0" for each PL beyond the first: three PLs give "0/0", two give the haploid "0".
    for (size_t i = 2; i < minPL.size(); ++i)
        gt += "/0";
    record.addFormat(sample, "GT", "%s", gt.c_str());
    std::vector<int32> sorted(minPL);
    std::sort(sorted.begin(), sorted.end());
    // The gap between the two smallest PLs: 0, 30, 400 gives 30, and a gap of 120 is capped at 99.
    int gq = sorted.size() >= 2 ? sorted[1] - sorted[0] : 0;
    record.addFormat(sample, "GQ", "%d", gq >= 100 ? 99 : gq);
}

namespace {

// Writes into a buffer sized beforehand: no capacity check per piece.
struct LineWriter {
    char* p;
    template <size_t N>
    void text(const char (&s)[N])
    {
        std::memcpy(p, s, N - 1);
        p += N - 1;
    }
    void text(const char* s, size_t n)
    {
        std::memcpy(p, s, n);
        p += n;
    }
    void put(char c) { *p++ = c; }
    // At most 11 characters. Most of a block's numbers (depths, GQ, small
    // PLs) are below 100: those take a table's digits.
    void number(int64_t v)
    {
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        // As unsigned, a negative value becomes huge, misses both short branches and goes to
        // to_chars, which writes its sign.
        if (static_cast<uint64_t>(v) < 10) {
            *p++ = static_cast<char>('0' + v);
        } else if (static_cast<uint64_t>(v) < 100) {
            // Each value owns two digits of the table: 47 starts at offset 94.
            std::memcpy(p, kPairs + 2 * v, 2);
            p += 2;
        } else {
            p = std::to_chars(p, p + 24, v).ptr;
        }
    }
};

}  // namespace

// Returns false with `out` untouched when there is no depth or fewer than two PLs, because the
// median and GQ need them. Otherwise it appends one line, partly reordering depths on the way.
bool GQBlock::appendLine(std::string& out, const char* contig)
{
    if (depths.empty() || minPL.size() < 2)
        return false;
    const char* name = *contig ? contig : ".";
    const size_t nameLength = std::strlen(name);
    static const char* const nonRef = NonRefAllele.symbolicName();
    static const size_t nonRefLength = std::strlen(nonRef);
    // Room for every column: the fixed texts take under 96 characters, a
    // number at most 11 (24 reserved for the last one's conversion), each
    // genotype allele 2, each PL 12. A line that fits is made on the stack
    // and appended, so that `out` never fills the room it would not use.
    const size_t room = nameLength + nonRefLength + 96 + 24 + 14 * minPL.size();
    // A usual diploid line stays here: contig "chr1" needs 4 + 9 + 96 + 24 + 42 = 175 bytes. Only
    // long names or many PLs go past 512.
    char local[512];
    const size_t at = out.size();
    const bool onStack = room <= sizeof(local);
    if (!onStack)
        out.resize(at + room);
    // The pointer is taken after the resize, which may move the string's storage.
    LineWriter w{onStack ? local : &out[at]};
    // The columns as VCFRecord::format prints toRecord's record: REF
    // upper-cased with anything but ACGT as N, INFO END, FORMAT keys GT
    // first and the rest in byte order.
    w.text(name, nameLength);
    w.put('\t');
    w.number(static_cast<int64_t>(start) + 1);
    w.text("\t.\t");
    char c = refBases.empty() ? 'N' : refBases[0];
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    w.put((c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N');
    w.put('\t');
    w.text(nonRef, nonRefLength);
    w.text("\t.\t.\tEND=");
    w.number(end);
    w.text("\tGT:DP:GQ:MIN_DP:PL\t0");
    for (size_t i = 2; i < minPL.size(); ++i)
        w.text("/0");
    w.put(':');
    // The median of toRecord's sorted depths and their minimum.
    const auto middle = depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2);
    // Afterwards nothing before `middle` is larger than the median, so the minimum lies in the
    // range up to and including `middle`, which is all that MIN_DP searches below.
    std::nth_element(depths.begin(), middle, depths.end());
    w.number(*middle);
    w.put(':');
    // GQ: the two smallest minPL values apart, capped at 99.
    int32 lowest = minPL[0], next = minPL[1];
    if (next < lowest)
        std::swap(lowest, next);
    // Keeps the two smallest values in one pass: for 0, 45, 30 the pair goes from (0, 45) to (0,
    // 30), so GQ is 30.
    for (size_t i = 2; i < minPL.size(); ++i) {
        if (minPL[i] < lowest) {
            next = lowest;
            lowest = minPL[i];
        } else if (minPL[i] < next) {
            next = minPL[i];
        }
    }
    const int gq = next - lowest;
    w.number(gq >= 100 ? 99 : gq);
    w.put(':');
    w.number(*std::min_element(depths.begin(), middle + 1));
    w.put(':');
    for (size_t i = 0; i < minPL.size(); ++i) {
        if (i)
            w.put(',');
        w.number(minPL[i]);
    }
    w.put('\n');
    // Only the bytes written count: the stack copy is appended by its length, and the enlarged
    // string is cut back to where the writer stopped.
    if (onStack)
        out.append(local, static_cast<size_t>(w.p - local));
    else
        out.resize(static_cast<size_t>(w.p - out.data()));
    return true;
}

// Equal neighbours become "valuexcount", joined by '+' and ended by a tab: 20, 20, 20, 18 is
// written as "20x3+18". An empty list is the tab alone.
bool writeRunLengthIntList(IOHandle* out, const std::vector<int32>& list)
{
    std::string text;
    char buf[32];
    for (size_t i = 0; i < list.size();) {
        size_t j = i + 1;
        while (j < list.size() && list[j] == list[i])
            ++j;
        if (i)
            text += '+';
        if (j - i > 1)
            snprintf(buf, sizeof(buf), "%dx%d", list[i], static_cast<int>(j - i));
        else
            snprintf(buf, sizeof(buf), "%d", list[i]);
        text += buf;
        i = j;
    }
    text += '\t';
    out->write(text.data(), text.size());
    return out->error() == 0;
}

// The first number is the length, end - start; read sizes its three lists by it and refuses a line
// whose lists do not fill them exactly.
bool GQBlock::write(IOHandle* out, const char* contig) const
{
    out->printf("#FGQB\t%d\t%d\t%d\t%s\t%u\t", static_cast<int>(end - start), bandLow, bandHigh, contig, start + 1);
    std::string runs;
    char buf[16];
    for (size_t i = 0; i < refBases.size();) {
        size_t j = i + 1;
        while (j < refBases.size() && refBases[j] == refBases[i])
            ++j;
        runs += refBases[i];
        // The number after a base counts its further repeats, not the whole run as in the integer
        // lists: AAAC becomes "A2C".
        if (j - i > 1) {
            snprintf(buf, sizeof(buf), "%d", static_cast<int>(j - i - 1));
            runs += buf;
        }
        i = j;
    }
    runs += '\t';
    out->write(runs.data(), runs.size());
    writeRunLengthIntList(out, depths);
    writeRunLengthIntList(out, gqs);
    std::string pls;
    for (size_t i = 0; i < minPL.size(); ++i) {
        if (i)
            pls += ',';
        pls += std::to_string(minPL[i]);
    }
    pls += '\n';
    out->write(pls.data(), pls.size());
    return out->error() == 0;
}

// `pending` carries one byte of lookahead. On entry 0 means that none is held and the next byte is
// fetched; on return it holds the first byte after the number, or -1 at the end of input. Without
// digits the result is 0, which read relies on for a base that has no repeat count.
int readSignedInt(IOHandle* in, int& pending)
{
    int c = pending ? pending : getByte(in);
    pending = 0;
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getByte(in);
    }
    if (!isDigit(c)) {
        pending = c;
        return 0;
    }
    int64 value = 0;
    while (isDigit(c)) {
        // Saturate instead of overflowing on absurd digit runs.
        if (value < (int64(1) << 40))
            value = value * 10 + (c - '0');
        c = getByte(in);
    }
    pending = c;
    if (value > 0x7fffffff)
        value = 0x7fffffff;
    return static_cast<int>(negative ? -value : value);
}

// The list must come in at its expected size; success means that the runs filled it exactly and a
// tab followed.
bool readRunLengthIntList(IOHandle* in, std::vector<int32>& list)
{
    size_t stored = 0;
    int c = getByte(in);
    while (c != -1 && c != '\t') {
        int pending = c;
        int value = readSignedInt(in, pending);
        int count = 1;
        c = pending;
        if (c == 'x') {
            pending = 0;
            count = readSignedInt(in, pending);
            c = pending;
        }
        // Tested before the fill, so that a count too large for the remaining entries cannot write
        // past the list. `stored` never exceeds the size, so the subtraction does not wrap.
        if (count < 0 || static_cast<size_t>(count) > list.size() - stored)
            return false;
        std::fill(list.begin() + static_cast<std::ptrdiff_t>(stored),
                  list.begin() + static_cast<std::ptrdiff_t>(stored + static_cast<size_t>(count)), value);
        stored += static_cast<size_t>(count);
        if (c != '+')
            break;
        c = getByte(in);
    }
    return c == '\t' && stored == list.size();
}

// Three outcomes: true with a contig name for a block, true with an empty name and a cleared block
// when the input has no "#FGQB" tag here, and false for a malformed line. Without the tag the
// stream is put back, so the caller can read the same bytes as something else.
bool GQBlock::read(IOHandle* in, char* contig, int bufferSize)
{
    int64 offset = in->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t got = in->read_until(tag, sizeof(tag), '\t');
    if (got != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        in->seek(offset, SEEK_SET);
        clear();
        contig[0] = 0;
        return true;
    }
    int pending = 0;
    int length = readSignedInt(in, pending);
    if (pending != '\t')
        return false;
    // Drops the tab just checked, so that the next number starts with a fresh byte.
    pending = 0;
    int low = readSignedInt(in, pending);
    if (pending != '\t')
        return false;
    pending = 0;
    int high = readSignedInt(in, pending);
    if (pending != '\t')
        return false;
    if (bufferSize < 1)
        return false;
    got = in->read_until(contig, static_cast<size_t>(bufferSize - 1), '\t');
    // A name whose tab does not come within the buffer is refused rather than cut short.
    if (got <= 0 || contig[got - 1] != '\t') {
        contig[0] = 0;
        return false;
    }
    contig[got - 1] = 0;
    pending = 0;
    int first = readSignedInt(in, pending);
    if (pending != '\t') {
        contig[0] = 0;
        return false;
    }
    // The block is changed only from here on, after the leading fields have parsed; a later
    // failure leaves it partly filled.
    bandLow = low;
    bandHigh = high;
    start = static_cast<uint32>(first - 1);
    end = start + static_cast<uint32>(length);
    // A block whose end lies before its start has a negative length and empty lists. The unsigned
    // sum still restores it: start 10 with length -1 gives end 9.
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    gqs.assign(n, 0);
    depths.assign(n, 0);
    refBases.assign(n, 0);

    size_t filled = 0;
    int c = getByte(in);
    while (c != '\t' && c != -1) {
        char base = static_cast<char>(c);
        pending = 0;
        int extra = readSignedInt(in, pending);
        if (extra < 0 || static_cast<size_t>(extra) + 1 > n - filled)
            return false;
        std::fill(refBases.begin() + static_cast<std::ptrdiff_t>(filled),
                  refBases.begin() + static_cast<std::ptrdiff_t>(filled + static_cast<size_t>(extra) + 1), base);
        filled += static_cast<size_t>(extra) + 1;
        c = pending;
    }
    if (c != '\t' || filled != n)
        return false;
    if (!readRunLengthIntList(in, depths) || !readRunLengthIntList(in, gqs))
        return false;
    minPL.clear();
    c = getByte(in);
    if (c == '\n')
        return true;
    pending = c;
    for (;;) {
        // readSignedInt would return 0 for a missing number, so an empty entry, as in "0,,5", has
        // to be caught here.
        if (!isDigit(pending) && pending != '-' && pending != '+')
            return false;
        minPL.push_back(readSignedInt(in, pending));
        if (pending == '\n')
            return true;
        if (pending != ',')
            return false;
        pending = getByte(in);
    }
}

namespace {

// Moves b1's block into b2, discarding what b2 held, and leaves b1 empty at that block's end.
void handOver(GQBlock& b1, GQBlock& b2)
{
    b2.swap(b1);
    b1.resetAt(b2.end);
}

void resizeLists(GQBlock& b, size_t n)
{
    b.gqs.resize(n, 0);
    b.depths.resize(n, 0);
    b.refBases.resize(n, 0);
}

void cutAt(GQBlock& b1, uint32 e)
{
    b1.end = e;
    resizeLists(b1, e > b1.start ? e - b1.start : 0);
}

// Drops the positions before t from the front of b2; t must not be below b2.start, or the unsigned
// difference wraps. Each list is limited by its own size, as it may be shorter than the range.
void trimTo(GQBlock& b2, uint32 t)
{
    size_t drop = std::min<size_t>(t - b2.start, b2.gqs.size());
    b2.gqs.erase(b2.gqs.begin(), b2.gqs.begin() + static_cast<std::ptrdiff_t>(drop));
    drop = std::min<size_t>(t - b2.start, b2.depths.size());
    b2.depths.erase(b2.depths.begin(), b2.depths.begin() + static_cast<std::ptrdiff_t>(drop));
    drop = std::min<size_t>(t - b2.start, b2.refBases.size());
    b2.refBases.erase(b2.refBases.begin(), b2.refBases.begin() + static_cast<std::ptrdiff_t>(drop));
    b2.start = t;
}

}  // namespace

// Afterwards either both blocks stand without a join, or b2 holds the outcome and b1 is empty at
// its end. Ranges whose end lies before their start are settled first, so the later steps can rely
// on start <= end in both.
void mergeGQBlock(GQBlock& b1, GQBlock& b2)
{
    const uint32 s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    if (e2 < s2) {
        if (e1 < s1) {
            if (e1 < e2 && s1 < s2)
                return;
            handOver(b1, b2);
        } else if (s1 <= e2) {
            if (e1 < e2)
                return;
            cutAt(b1, e2);
        } else {
            handOver(b1, b2);
        }
        return;
    }
    if (e1 < s1) {
        if (s1 < e2) {
            if (s1 < s2)
                return;
            trimTo(b2, s1);
        } else {
            handOver(b1, b2);
        }
        return;
    }
    // b2 lies wholly before b1 and is replaced by it: with b1 [100,200) and b2 [50,80), b2 becomes
    // [100,200).
    if (e2 <= s1) {
        handOver(b1, b2);
        return;
    }
    // b2 ends inside b1, so b1's own data up to that end is what remains: [100,200) and [150,180)
    // leave [100,180) in b2.
    if (e2 <= e1) {
        cutAt(b1, e2);
        handOver(b1, b2);
        return;
    }
    // A gap keeps the blocks apart; blocks that just touch (e1 == s2) go on.
    if (e1 < s2)
        return;
    // Different bands are not joined. The overlap stays with b1: for [100,200) and [180,250), b2
    // shrinks to [200,250).
    if (b1.bandLow != b2.bandLow) {
        trimTo(b2, e1);
        return;
    }
    // In the same band b2 adds only what lies past b1: for [100,200) and [180,250), 20 entries are
    // skipped and 50 appended, giving [100,250).
    size_t from = e1 - s2;
    auto append = [from](auto& dst, const auto& src) {
        if (from < src.size())
            dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(from), src.end());
    };
    append(b1.gqs, b2.gqs);
    append(b1.depths, b2.depths);
    append(b1.refBases, b2.refBases);
    // PLs are lowered entry by entry, so each stays the minimum over both blocks.
    for (size_t i = 0; i < b1.minPL.size() && i < b2.minPL.size(); ++i)
        b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
    b1.end = e2;
    handOver(b1, b2);
}
