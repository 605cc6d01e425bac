/*
 * Turns structural-variant evidence into text: VCF lines for finished calls, and FASTQ reads for
 * sequences that still have to be aligned. Realignment spans two steps: printPointFastq names each
 * read by its index and marks every hit unaligned, and printRealignedPointSvs later takes the hits
 * by the same index, so points and hits must keep their order in between. The imprecise calls all
 * end in printImprecise, which sorts the positions, picks the reference base and advances the
 * caller's counter; its callers derive span and type. The normal sample column hangs on one
 * process-wide flag, to be set before the first record.
 */
#include "algo/TNsv/pipeline/svlines.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "readdata/reference/fahandle.h"

namespace tnsv {

// The fields point into the caller's buffer, so they live only as long as it does. "a\t\tb" gives
// "a", "" and "b"; an empty line gives one empty field.
std::vector<char*> splitLineAt(char* line, char separator)
{
    std::vector<char*> fields;
    fields.push_back(line);
    // Writing the NUL does not end the loop, because p moves past it before the next test.
    for (char* p = line; *p; ++p) {
        if (*p == separator) {
            *p = '\0';
            fields.push_back(p + 1);
        }
    }
    return fields;
}

std::vector<char*> splitLine(char* line)
{
    return splitLineAt(line, '\t');
}

unsigned svTypeCode(const char* token, int len)
{
    // A negative length becomes an empty token, which matches no code and is reported like any
    // unknown one.
    std::string upper(token, size_t(len > 0 ? len : 0));
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    static const std::pair<const char*, unsigned> codes[] = {
        {"DEL", svTypeDel}, {"INV", svTypeInv}, {"DUP", svTypeDup}, {"FUS", svTypeFus}, {"ALL", svTypeAll}};
    for (const auto& code : codes)
        if (upper == code.first)
            return code.second;
    std::cerr << "Error: unrecognized SV Type: " << upper << '\n';
    return 0;
}

// Two masks are built side by side and one is chosen at the end, so the order of tokens does not
// matter. "DEL,DUP" gives 1 | 4 = 5; "ALL,-DEL" and "-DEL,ALL" both give 0xfffffffe; "-DEL" alone
// gives 0. An unknown token has code 0 and changes neither mask.
unsigned parseSvTypeMask(const char* list)
{
    unsigned included = 0;
    unsigned excludedFromAll = svTypeAll;
    bool seenAll = false;
    const char* p = list;
    for (;;) {
        const char* stop = std::strchr(p, ',');
        const char* tokenEnd = stop ? stop : p + std::strlen(p);
        const bool exclude = p < tokenEnd && *p == '-';
        const char* token = exclude ? p + 1 : p;
        const unsigned code = svTypeCode(token, int(tokenEnd - token));
        if (code == svTypeAll)
            seenAll = true;
        else if (exclude)
            excludedFromAll &= ~code;
        else
            included |= code;
        if (!stop)
            break;
        p = stop + 1;
    }
    // Once ALL was seen the plain types count for nothing: "ALL,DEL,-DEL" still leaves DEL out.
    return seenAll ? excludedFromAll : included;
}

namespace {

// Shared by all writers of the process; the column counts as present until setNormalColumn says
// otherwise.
bool normalColumnFlag = true;

// The tab is part of the string, so that a missing column leaves no trailing tab. The value has
// the GT:AD shape of the breakend and insertion lines.
const char* normalGtAd()
{
    return normalColumnFlag ? "\t./.:.,." : "";
}

// The shorter form for printImprecise, whose FORMAT is GT alone; the sample value must match the
// FORMAT of its line.
const char* normalGt()
{
    return normalColumnFlag ? "\t./." : "";
}

// QUAL and FILTER of the scored forms; `filter` holds at least 256 bytes.
int scoreAndFilter(double score, double minScore, char* filter)
{
    // Both numbers are rounded before they are compared, so the filter agrees with the QUAL that
    // is printed: score 29.6 against a minimum of 30 gives 30 and PASS, while 29.4 gives 29 and
    // "q30".
    const int qual = int(score + 0.5);
    const int threshold = int(minScore + 0.5);
    if (qual < threshold)
        std::snprintf(filter, 256, "q%d", threshold);
    else
        std::snprintf(filter, 256, "PASS");
    return qual;
}

// The first AD number: depth 40 with 12 supporting reads leaves 28. It stops at 0 when the support
// exceeds the depth, so no negative count is written.
int referenceDepth(int depth, int alt)
{
    return depth > alt ? depth - alt : 0;
}

bool sameContig(const char* chrom, const char* chrom2)
{
    return std::strcmp(chrom2, "=") == 0 || std::strcmp(chrom2, chrom) == 0;
}

// Both ends are inclusive. The limits are widened to 64 bits so that a signed length is never
// compared as unsigned.
bool inWindow(int64_t length, unsigned minLen, unsigned maxLen)
{
    return length >= int64_t(minLen) && length <= int64_t(maxLen);
}

}  // namespace

void setNormalColumn(bool present)
{
    normalColumnFlag = present;
}

bool normalColumn()
{
    return normalColumnFlag;
}

void printBndPair(FILE* out, bool firstLeftClip, bool secondRightClip, const char* insert1, const char* insert2,
                  const char* chrom1, double score, double minScore, const char* chrom2, int pos1, int pos2, char ref1,
                  char ref2, int alt1, int depth1, int alt2, int depth2)
{
    char filter[256];
    const int qual = scoreAndFilter(score, minScore, filter);
    // The bracket on each line tells which way the mate's sequence runs, so it depends on the clip
    // side of the other breakend: b1 on the second, b2 on the first.
    const char b1 = secondRightClip ? ']' : '[';
    const char b2 = firstLeftClip ? '[' : ']';
    char alt[1024];
    static const char lineFormat[] = "%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:%d,%d%s\n";
    // The clip side of a line's own breakend decides whether the mate comes before or after the
    // base. With neither flag set, A at chr1:100 joined to C at chr2:500 without inserts gives
    // "A[chr2:500[" here and "]chr1:100]C" on the second line.
    if (firstLeftClip)
        std::snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", b1, chrom2, pos2, b1, insert1, ref1);
    else
        std::snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", ref1, insert1, b1, chrom2, pos2, b1);
    std::fprintf(out, lineFormat, chrom1, pos1, ref1, alt, qual, filter, referenceDepth(depth1, alt1), alt1,
                 normalGtAd());
    if (secondRightClip)
        std::snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", ref2, insert2, b2, chrom1, pos1, b2);
    else
        std::snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", b2, chrom1, pos1, b2, insert2, ref2);
    std::fprintf(out, lineFormat, chrom2, pos2, ref2, alt, qual, filter, referenceDepth(depth2, alt2), alt2,
                 normalGtAd());
}

void printInsertion(FILE* out, char altBase, const char* chrom, int pos, char ref, int alt1, double score,
                    double minScore, int depth1, int alt2, int depth2, int* counter)
{
    char filter[256];
    const int qual = scoreAndFilter(score, minScore, filter);
    const int contigNumber = (*counter)++;
    // Support and depth of both sides are summed into one AD pair: 5 + 7 reads at depths 20 + 30
    // are written as 38,12.
    const int alt = alt1 + alt2;
    std::fprintf(out, "%s\t%d\t.\t%c\t%c<ctg%d>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n", chrom, pos, ref,
                 altBase, contigNumber, qual, filter, referenceDepth(depth1 + depth2, alt), alt, normalGtAd());
}

bool referenceBaseAt(FAHandle* ref, const char* contig, unsigned pos, char* out)
{
    // Position 0 has no base, and pos - 1 would wrap around to the largest unsigned value.
    if (!ref || pos == 0)
        return false;
    // The 1-based position becomes the half-open 0-based range [pos - 1, pos), which is one base.
    const int got = fetchReferenceOrThrow(ref, "TNsv", contig, pos - 1, pos, out);
    return got > 0;
}

void printImprecise(FILE* out, const char* svType, const char* chrom, unsigned posA, unsigned posB, unsigned* counter,
                    char ref, bool debug, const char* chrom2, FAHandle* reference)
{
    // The positions may come in either order. For 200 and 100, lo is 100, hi is 200, END is 201
    // and SVLEN is 101.
    const unsigned lo = posA < posB ? posA : posB;
    // The caller's ref is overwritten by the fetched base, or by N when there is none, so it
    // counts only without a reference.
    if (reference && sameContig(chrom, chrom2))
        ref = referenceBaseAt(reference, chrom, lo, &ref) ? char(std::toupper(static_cast<unsigned char>(ref))) : 'N';
    const unsigned hi = posA < posB ? posB : posA;
    // A hi of UINT32_MAX would wrap END to 0; printSpan and the fusion branches of
    // printRealignedPoint keep such values out.
    const unsigned end = hi + 1;
    const int svLength = int(end - lo);
    if (sameContig(chrom, chrom2)) {
        std::fprintf(out,
                     "%s\t%u\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                     "END=%u\tGT\t./.%s\n",
                     chrom, lo, ref, svType, 100, -100, 100, svType, svLength, -100, 100, end, normalGt());
    } else if (debug) {
        std::fprintf(stderr,
                     "%s\t%s\t%u\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                     "END=%u\tGT\t./.%s\n",
                     chrom, chrom2, lo, ref, svType, 100, -100, 100, svType, svLength, -100, 100, end, normalGt());
    }
    // Advanced even when no record went to out, so the counter is not a count of written lines.
    ++*counter;
}

void printImpreciseInRange(const std::vector<RealignCandidate>& list, FILE* out, const char* svType, unsigned* counter,
                           unsigned minLen, unsigned maxLen, bool debug, FAHandle* reference)
{
    for (const RealignCandidate& entry : list) {
        const unsigned lo = entry.firstPosition < entry.secondPosition ? entry.firstPosition : entry.secondPosition;
        const unsigned hi = entry.firstPosition < entry.secondPosition ? entry.secondPosition : entry.firstPosition;
        // The + 1 makes the tested length equal to the SVLEN that printImprecise writes. Passing
        // "=" puts both ends on the entry's contig, so the cross-contig branch is not reached from
        // here.
        if (inWindow(int64_t(hi) - lo + 1, minLen, maxLen))
            printImprecise(out, svType, entry.contig.c_str(), lo, hi, counter, entry.referenceBase, debug, "=",
                           reference);
    }
}

namespace {

// A deletion or duplication from a to e (e past the joined base); lo and hi
// are written as POS and END - 1. A span reaching below position 1 cannot
// be written and is dropped.
void printSpan(FILE* out, const char* svType, const char* chrom, int64_t a, int64_t e, unsigned* counter, char ref,
               FAHandle* reference)
{
    // printImprecise adds 1 to the larger position, so 1 is taken off here and END becomes the
    // larger of a and e.
    const int64_t lo = a < e ? a : e;
    const int64_t hi = (a < e ? e : a) - 1;
    // These tests come before the casts to unsigned, which would turn a negative position into a
    // huge one.
    if (lo < 1 || hi < 1 || hi >= int64_t(UINT32_MAX))
        return;
    printImprecise(out, svType, chrom, unsigned(lo), unsigned(hi), counter, ref, true, "=", reference);
}

}  // namespace

void printImpreciseDelDup(const std::vector<RealignCandidate>& list, FILE* out, unsigned* counter, unsigned minLen,
                          unsigned maxLen, FAHandle* reference)
{
    for (const RealignCandidate& entry : list) {
        // Signed 64-bit values, because the shift below can carry a position under zero.
        int64_t a = entry.secondPosition;
        int64_t b = entry.firstPosition;
        if (entry.orientation == 1)
            std::swap(a, b);
        // The shift shortens the span at its b end. With a = 100, b = 200 and shift 5, e is 196
        // and the length 96; printSpan then writes POS 100, END 196 and SVLEN 96.
        const int64_t e = b - entry.shift + 1;
        const int64_t length = e > a ? e - a : a - e;
        // The type comes from b and a before the shift, so a shift cannot turn a deletion into a
        // duplication.
        if (inWindow(length, minLen, maxLen))
            printSpan(out, b > a ? "DEL" : "DUP", entry.contig.c_str(), a, e, counter, entry.referenceBase, reference);
    }
}

void printClipPairSv(FILE* out, const char* delType, const char* dupType, const char* chrom, const char* chrom2,
                     unsigned posR, unsigned posL, int shift, unsigned* counter, unsigned minLen, unsigned maxLen,
                     char ref, FAHandle* reference)
{
    // A fusion has no length to test, so the window is not applied.
    if (!sameContig(chrom, chrom2)) {
        printImprecise(out, "FUS", chrom, posR, posR, counter, ref, true, "=", reference);
        return;
    }
    // The same arithmetic as in printImpreciseDelDup, with posR as a and posL as b: 1000 and 1500
    // with shift 3 give e = 1498 and a length of 498.
    const int64_t e = int64_t(posL) - shift + 1;
    const int64_t length = e > posR ? e - posR : int64_t(posR) - e;
    if (!inWindow(length, minLen, maxLen))
        return;
    printSpan(out, posL > posR ? delType : dupType, chrom, posR, e, counter, ref, reference);
}

namespace {

void printRealignedPoint(PointMtStruct& point, const std::string& contig, const RealignHit& hit,
                         const std::string& clipped, FILE* out, unsigned* counter, bool fusions, unsigned minLen,
                         unsigned maxLen, FAHandle* reference)
{
    int64_t v = point.position;
    int64_t t = hit.position;
    const bool sameContigHit = hit.contig == "=" || hit.contig == contig;
    // The first clipped base serves as REF only when there is no reference to read it from.
    const char ref = clipped.empty() ? 'N' : clipped[0];
    // A hit on another contig ends here whether or not fusions are wanted; it must not reach the
    // length arithmetic, which would mix positions of two contigs.
    if (!sameContigHit) {
        if (point.side() == 'R')
            v += point.clipLength();
        if (fusions && v >= 1 && v < int64_t(UINT32_MAX))
            printImprecise(out, "FUS", contig.c_str(), unsigned(v), unsigned(v), counter, ref, true, "=", reference);
        return;
    }
    // For a left clip the aligned piece lies upstream in a deletion, so its end becomes v and the
    // point becomes t. A point at 1000 whose 30-base clip aligned at 700 gives v = 730 and t =
    // 1000: a DEL of length 270.
    if (point.side() == 'L') {
        const int64_t oldV = v;
        v = t + point.clipLength();
        t = oldV;
    }
    const int64_t length = t > v ? t - v : v - t;
    if (inWindow(length, minLen, maxLen))
        printSpan(out, v < t - 1 ? "DEL" : "DUP", contig.c_str(), v, t, counter, ref, reference);
}

}  // namespace

void printRealignedPointSvs(PointMap& points, const SelectedPointMap& selection, const RealignHitMap& hits, FILE* out,
                            unsigned* counter, std::vector<PMUGroup>& groups,
                            std::vector<std::pair<std::string, int>>& consumed, bool fusions, unsigned minLen,
                            unsigned maxLen, FAHandle* reference)
{
    for (const auto& [contig, selected] : selection) {
        const auto found = hits.find(contig);
        if (found == hits.end()) {
            std::cerr << "Unable to find hit record for " << contig << '\n';
            continue;
        }
        // at() throws std::out_of_range when the selection names a contig that points does not
        // have.
        std::vector<PointMtStruct>& contigPoints = points.at(contig);
        const std::vector<RealignHit>& contigHits = found->second;
        for (size_t i = 0; i < selected.size() && i < contigHits.size(); ++i) {
            // The selection points into the contig's vector: its own entry
            // is the one to retire.
            PointMtStruct& point = contigPoints[size_t(selected[i] - contigPoints.data())];
            // INT_MAX is the unaligned mark set by printPointFastq; such points stay live and are
            // not consumed.
            if (!isLivePoint(point, groups) || contigHits[i].position == uint32_t(INT_MAX))
                continue;
            const std::string clipped = unpackFirstPart(point.seq);
            printRealignedPoint(point, contig, contigHits[i], clipped, out, counter, fusions, minLen, maxLen,
                                reference);
            // Done for every placed point, even when the length window or the fusion switch kept
            // its line from being written. The sequence is unpacked before the point is retired.
            consumed.emplace_back(unpackSecondPart(point.seq) + clipped, int(point.anchorLength()));
            retirePoint(point, groups);
        }
    }
}

// The result holds pointers into the vectors of points, so those vectors must not grow or move
// while it is in use.
SelectedPointMap selectAllPoints(const PointMap& points)
{
    SelectedPointMap all;
    for (const auto& [contig, contigPoints] : points) {
        std::vector<const PointMtStruct*>& list = all[contig];
        for (const PointMtStruct& p : contigPoints)
            list.push_back(&p);
    }
    return all;
}

void printRealignedPointSvs(PointMap& points, const RealignHitMap& hits, FILE* out, unsigned* counter,
                            std::vector<PMUGroup>& groups, std::vector<std::pair<std::string, int>>& consumed,
                            bool fusions, unsigned minLen, unsigned maxLen, FAHandle* reference)
{
    // With every point selected, the selection index equals the point's index in its contig, which
    // is how hits is numbered here.
    printRealignedPointSvs(points, selectAllPoints(points), hits, out, counter, groups, consumed, fusions, minLen,
                           maxLen, reference);
}

void printFastqRecord(FILE* out, const char* name, const char* sequence)
{
    // FASTQ wants a quality string as long as the sequence; repeating the sequence meets that.
    std::fprintf(out, "@%s\n%s\n+\n%s\n", name, sequence, sequence);
}

void printFastqSingles(FILE* out, const std::vector<RealignCandidate>& list, const char* prefix)
{
    char name[1024];
    for (size_t i = 0; i < list.size(); ++i) {
        // The index is the entry's place in list, so list must keep its order until the names are
        // resolved.
        std::snprintf(name, sizeof name, "%s_%s_%d", prefix, list[i].contig.c_str(), int(i));
        printFastqRecord(out, name, list[i].firstSequence.c_str());
    }
}

void printFastqPairs(FILE* out, const std::vector<RealignCandidate>& list, const char* prefix)
{
    char name[1024];
    for (size_t i = 0; i < list.size(); ++i) {
        std::snprintf(name, sizeof name, "%s_%s_%d", prefix, "L", int(i));
        printFastqRecord(out, name, list[i].firstSequence.c_str());
        std::snprintf(name, sizeof name, "%s_%s_%d", prefix, "R", int(i));
        printFastqRecord(out, name, list[i].secondSequence.c_str());
    }
}

void printPointFastq(const std::vector<PointMtStruct>& points, const std::vector<PMUGroup>& groups,
                     const PointSupport& support, std::vector<RealignHit>& hits, FILE* out, const char* contig,
                     unsigned longLen, unsigned longSupport, unsigned shortLen, unsigned shortSupport)
{
    std::vector<const PointMtStruct*> selected;
    selected.reserve(points.size());
    for (const PointMtStruct& p : points)
        selected.push_back(&p);
    printPointFastq(selected, groups, support, hits, out, contig, longLen, longSupport, shortLen, shortSupport);
}

void printPointFastq(const std::vector<const PointMtStruct*>& points, const std::vector<PMUGroup>& groups,
                     const PointSupport& support, std::vector<RealignHit>& hits, FILE* out, const char* contig,
                     unsigned longLen, unsigned longSupport, unsigned shortLen, unsigned shortSupport)
{
    // Every point gets a hit slot, written or not, so that the index in a read name leads straight
    // to its slot.
    hits.resize(points.size());
    for (RealignHit& hit : hits)
        hit.position = uint32_t(INT_MAX);
    char name[1024];
    std::string clipped;
    for (size_t i = 0; i < points.size(); ++i) {
        const PointMtStruct& point = *points[i];
        if (!isLivePoint(point, groups))
            continue;
        // A point without reads has no mean quality: it is not written.
        if (point.readCount == 0)
            continue;
        const double meanMapq = double(point.mapqSum) / double(point.readCount);
        // Support is asked for by place in `points`, so a caller passing a selection needs a
        // function numbered the same way.
        const unsigned pointSupport = support(i);
        const unsigned clip = point.clipLength();
        // A longer clip can be allowed less support. With limits 30/2 and 15/5, a clip of 35
        // passes with 2 reads, while a clip of 20 needs 5. The length limits are exclusive.
        const bool enough =
            (clip > longLen && pointSupport >= longSupport) || (clip > shortLen && pointSupport >= shortSupport);
        if (meanMapq < 5.0 || !enough)
            continue;
        unpackFirstPartInto(point.seq, clipped);
        std::snprintf(name, sizeof name, "%s_%s_%d", "RS", contig, int(i));
        printFastqRecord(out, name, clipped.c_str());
        hits[i].support = int(pointSupport);
        hits[i].meanMapq = meanMapq;
    }
}

}  // namespace tnsv
