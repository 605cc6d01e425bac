/*
 * Turns each SAM record into a better position for one clipped point or candidate of the caller's
 * lists. ReadRealignedSam loops over the lines: it checks the fields, decodes the read name into a
 * SamRead, filters, proves the index valid, and hands the record to the take or place helper of
 * its code. Point hits and single candidates are settled record by record. Pair candidates need
 * both sequences, so ReadBackState gathers the "L" alignments and each "R" alignment is weighed
 * against them; the "L" records of a pair therefore have to come before its "R" records, with no
 * other pair of that kind between.
 */
#include "algo/TNsv/pipeline/realignedsam.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "base/errfmt.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/io/iohandle.h"

namespace tnsv {

namespace {

// Marks a hit or slot that holds no alignment yet. Entries of `hits` have to start with it for
// takePointHit to accept a first alignment on whatever contig.
constexpr uint32_t kNoPosition = uint32_t(INT32_MAX);

// The order is relied on: values equal the name index in realignPrefixCode, select the entry of
// constLists, and are compared as ranges in passesFilter and indexInRange.
enum SamCode {
    codeRS = 0,
    codeDS,
    codeIS,
    codeDD,
    codeID,
    codeFS,
    codeFD
};

// tumor / normal of a mean-depth vector of two, else -1.
float ratioOfDepths(const std::vector<float>& m)
{
    // Depths {20, 5} give 0.25. A zero m[0] gives infinity or NaN, and neither wins a `<` test as
    // the new candidate.
    return m.size() == 2 ? m[1] / m[0] : -1.0f;
}

uint32_t samPositionDistance(int64_t a, int64_t b)
{
    // Subtracting the smaller from the larger in 64 bits keeps the result from going negative
    // before the cast.
    return uint32_t(a > b ? a - b : b - a);
}

// A whole decimal field, or false.
bool parseSamDecimal(const char* text, long long& value)
{
    // strtoll would turn an empty field into 0 with `end` at the terminator, which the last test
    // would accept.
    if (*text == '\0')
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // reject a good number.
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// One aligned read: its name parts and the fields the pipeline uses.
struct SamRead {
    int code = -1;
    std::string middle;
    size_t index = 0;
    // Points into the line buffer, so it is valid only until the next line is read.
    const char* rname = nullptr;
    int64_t pos = 0;
    bool forward = true;
};

// State kept between the reads of one call: which candidate's "L" reads the
// maps hold, and the maps themselves.
struct ReadBackState {
    // -1 equals no real index, so the first "L" read starts with fresh maps.
    long long lastDdIndex = -1;
    long long lastIdIndex = -1;
    AlignedPositions ddPositions;
    AlignedPositions idPositions;
    // Used with two prefixes only: per contig, slot 0 is the best reverse and slot 1 the best
    // forward "L" alignment.
    std::map<std::string, std::vector<AlignedEnd>> bestHits;
    float ratioSum = 0;
};

// The realignment step's refusal of line `lineNumber` of the aligner's
// output; at most 200 bytes of the line are quoted.
[[noreturn]] void refuseAlignerLine(const RealignedSamSource& source, size_t lineNumber, const std::string& problem,
                                    const std::string& line)
{
    const std::string quoted = line.size() > 200 ? line.substr(0, 200) + "..." : line;
    throw std::runtime_error(ERROR_TEXT("Error in realigning\n") + formatMessage("%s: line %zu of its output %s: %s\n",
                                                                                 source.command.c_str(), lineNumber,
                                                                                 problem.c_str(), quoted.c_str()));
}

// A mapped record of the realignment step's output: its contig is one of
// the reference's and its position inside it.
void checkAlignedPlace(const RealignedSamSource& source, size_t lineNumber, const char* rname, long long pos,
                       const std::string& line)
{
    const auto found = source.contigLengths->find(rname);
    if (found == source.contigLengths->end())
        refuseAlignerLine(source, lineNumber,
                          std::string("places a read on contig ") + rname + ", which the reference lacks", line);
    // Positions are 1-based: on a contig of 1000 bases, 1 and 1000 pass, 0 and 1001 are refused.
    if (pos < 1 || pos > (long long)found->second)
        refuseAlignerLine(source, lineNumber,
                          "places a read at " + std::string(rname) + ":" + std::to_string(pos) + ", outside its " +
                              std::to_string(found->second) + " bases",
                          line);
}

void reportWrongLine(const std::string& path, const std::vector<char*>& fields)
{
    std::string text = "Wrong line from: " + path + ":";
    for (const char* f : fields)
        text.append(" ").append(f);
    text += "\n";
    std::fputs(text.c_str(), stderr);
}

void reportWrongName(const char* qname)
{
    // The split gets a writable copy, which leaves the caller's name intact.
    std::string copy(qname);
    std::vector<char*> parts = splitLineAt(&copy[0], '_');
    std::string text = "Wrong Qname:";
    for (const char* p : parts)
        text.append(" ").append(p);
    text += "\n";
    std::fputs(text.c_str(), stderr);
}

// Splits the name at its first and last "_": false when it has fewer than
// two or its index is not a number. An unknown prefix leaves code -1.
bool splitReadName(const char* qname, SamRead& read, std::string& prefix)
{
    // "RS_chr1_random_12" gives prefix "RS", middle "chr1_random" and index 12. On a false return
    // `read` still holds the previous record's parts and must not be used.
    const char* first = std::strchr(qname, '_');
    const char* last = std::strrchr(qname, '_');
    if (first == nullptr || first == last)
        return false;
    long long index = 0;
    if (!parseSamDecimal(last + 1, index) || index < 0)
        return false;
    prefix.assign(qname, size_t(first - qname));
    read.code = realignPrefixCode(qname, size_t(first - qname));
    read.middle.assign(first + 1, size_t(last - first - 1));
    read.index = size_t(index);
    return true;
}

// Decides by code and mode whether an alignment may move anything. What reaches the last line (DS
// and IS, and RS outside point mode) has to lie forward on the contig its name gives; pairs may
// land on either strand and on another contig.
bool passesFilter(const SamRead& read, bool pointMode)
{
    if (pointMode && (read.code == codeRS || read.code == codeFS))
        return true;
    if (pointMode && read.code == codeFD)
        return false;
    if (read.code > codeIS)
        return true;
    return read.forward && read.middle == read.rname;
}

// The first alignment is taken wherever it lies; later ones replace it only on the point's own
// contig, when the held hit is elsewhere or strictly farther. For a chr1 point at 1000, chr2:500
// is taken, then chr1:1300, then chr1:1100, while chr1:900 ties and is ignored.
void takePointHit(const SamRead& read, const SelectedPoints& points, RealignHits& hits)
{
    const uint32_t p0 = points.at(read.middle)[read.index]->position;
    RealignHit& h = hits.at(read.middle)[read.index];
    const bool own = read.middle == read.rname;
    if (h.position == kNoPosition ||
        (own && (h.contig != read.middle || samPositionDistance(read.pos, p0) < samPositionDistance(h.position, p0)))) {
        h.position = uint32_t(read.pos);
        h.contig = read.rname;
    }
}

void placeInsertionSingle(const SamRead& read, RealignCandidate& c, std::vector<CoverageFileCache>& caches,
                          const std::vector<std::string>& prefixes, int maxLength)
{
    const int64_t h = read.pos + c.shift;
    // Distance from the fixed end, counted in the candidate's direction: with orientation -1 and
    // secondPosition 5000, h 4800 gives 200, while h 5100 gives -100 and is dropped.
    const int64_t g = (h - int64_t(c.secondPosition)) * c.orientation;
    if (g < 0 || g > maxLength || h < 0)
        return;
    if (prefixes.size() == 2) {
        std::vector<float> m = meanCoveragesAround(caches, prefixes, uint32_t(h), c.contig);
        // Taken before `m` is moved into the candidate below.
        const float r = ratioOfDepths(m);
        // firstDepthRatio serves as the running minimum over the candidate's alignments, and a tie
        // keeps the earlier position.
        if (r < c.firstDepthRatio) {
            c.firstDepthRatio = r;
            c.firstPosition = uint32_t(h);
            (c.orientation == -1 ? c.firstDepths : c.secondDepths) = std::move(m);
        }
    } else if (g < int64_t(c.shift) + int64_t(c.firstPosition) - int64_t(c.secondPosition)) {
        c.firstPosition = uint32_t(h);
    }
}

void placeDeletionPair(const SamRead& read, RealignCandidate& c, ReadBackState& state,
                       std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes)
{
    const int fw = read.forward ? 1 : 0;
    if (read.middle == "L") {
        // The end facing the junction: a forward "L" of 50 bases at 1000 gives 1050, a reverse one
        // 1000. The "R" case below mirrors this.
        const int64_t p = read.pos + (read.forward ? int64_t(c.firstSequence.size()) : 0);
        // A new index means a new candidate, whose "R" reads must not meet the previous one's
        // positions. Further alignments of the same "L" read add to the lists.
        if ((long long)read.index != state.lastDdIndex)
            state.ddPositions.clear();
        state.ddPositions[read.rname][size_t(fw)].push_back(uint32_t(p));
        state.lastDdIndex = (long long)read.index;
    } else {
        const int64_t p = read.pos + (read.forward ? 0 : int64_t(c.secondSequence.size()));
        pickBreakpointByCoverage(c, state.ddPositions, uint32_t(p), read.forward, caches, prefixes, read.rname);
    }
}

void placeInsertionPair(const SamRead& read, RealignCandidate& c, ReadBackState& state,
                        std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes)
{
    const bool left = read.middle == "L";
    const int64_t len = int64_t(left ? c.firstSequence.size() : c.secondSequence.size());
    const int64_t base = left ? c.shift : c.length;
    // On the reverse strand the offset counts from the other end of the sequence: with base 10, 50
    // bases and position 1000, forward gives 1010 and reverse 1040.
    const int64_t p = read.forward ? read.pos + base : len + read.pos - base;
    // A negative position would wrap to a huge one in the unsigned casts below.
    if (p < 0)
        return;
    AlignedEnd here{uint32_t(p), meanCoveragesAround(caches, prefixes, uint32_t(p), read.rname)};
    const bool two = prefixes.size() == 2;
    const size_t fw = read.forward ? 1 : 0;
    if (left) {
        if ((long long)read.index != state.lastIdIndex) {
            state.lastIdIndex = (long long)read.index;
            state.bestHits.clear();
            state.idPositions.clear();
            if (two)
                state.ratioSum = c.firstDepthRatio + c.secondDepthRatio;
        }
        if (two) {
            auto found = state.bestHits.find(read.rname);
            // Both strands start from the candidate's own firstDepths, so an alignment has to beat
            // that ratio to enter. From {20, 10}, 0.5, an alignment with {20, 6} enters at 0.3 and
            // a later {20, 8} at 0.4 does not.
            if (found == state.bestHits.end())
                found = state.bestHits
                            .emplace(read.rname, std::vector<AlignedEnd>(2, AlignedEnd{kNoPosition, c.firstDepths}))
                            .first;
            AlignedEnd& slot = found->second[fw];
            if (ratioOfDepths(here.meanDepths) < ratioOfDepths(slot.meanDepths))
                slot = std::move(here);
        } else {
            state.idPositions[read.rname][fw].push_back(uint32_t(p));
        }
    } else if (two) {
        // `here` is still whole at this point, since only the "L" branch moves it away.
        chooseRealignedHits(c, state.bestHits, state.ratioSum, here, uint32_t(p), read.forward, read.rname);
    } else {
        pickBreakpointByCoverage(c, state.idPositions, uint32_t(p), read.forward, caches, prefixes, read.rname);
    }
}

}  // namespace

int realignPrefixCode(const char* prefix, size_t length)
{
    static const char* const names[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD"};
    // The prefix is not terminated when it points into a full read name, so the length decides and
    // just two bytes are compared.
    if (length != 2)
        return -1;
    for (int i = 0; i < 7; ++i)
        if (prefix[0] == names[i][0] && prefix[1] == names[i][1])
            return i;
    return -1;
}

namespace {

// Whether the read's index names an entry of its list (and, for RS, its
// contig has points and hits).
bool indexInRange(const SamRead& read, const SelectedPoints& points, const RealignHits& hits,
                  const std::vector<RealignCandidate>* lists[5])
{
    if (read.code == codeRS) {
        const auto p = points.find(read.middle);
        const auto h = hits.find(read.middle);
        return p != points.end() && h != hits.end() && read.index < p->second.size() && read.index < h->second.size();
    }
    // Entry 0 of `lists` is null; RS has returned above, so it is not dereferenced.
    if (read.code >= codeDS && read.code <= codeID) {
        if (read.index >= lists[read.code]->size())
            return false;
        // The pair helpers treat whatever is not "L" as "R", so other middles have to be stopped
        // here.
        return read.code == codeDS || read.code == codeIS || read.middle == "L" || read.middle == "R";
    }
    return true;
}

}  // namespace

// Updates are applied while reading: after -1 or an exception, the changes from earlier lines
// remain in the lists and hits. The counts in `source` are added to, not reset.
int ReadRealignedSam(const std::string& samPath, const SelectedPoints& points, std::vector<CoverageFileCache>& caches,
                     const std::vector<std::string>& prefixes, RealignHits& hits,
                     std::vector<RealignCandidate>& insertionSingles, std::vector<RealignCandidate>& insertionPairs,
                     std::vector<RealignCandidate>& deletionSingles, std::vector<RealignCandidate>& deletionPairs,
                     int maxLength, bool pointMode, RealignedSamSource* source)
{
    std::unique_ptr<IOHandle> in(openIOHandle(samPath.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", samPath.c_str(), errorText(errno));
    // Indexed by SamCode, which puts deletions before insertions, unlike the parameter list.
    const std::vector<RealignCandidate>* constLists[5] = {nullptr, &deletionSingles, &insertionSingles, &deletionPairs,
                                                          &insertionPairs};
    ReadBackState state;
    std::string line, prefix, whole;
    SamRead read;
    size_t lineNumber = 0;
    for (;;) {
        // Counted before the read, so header and blank lines are included and the first line is 1.
        ++lineNumber;
        const ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read file %s: %s\n", samPath.c_str(), errorText(in->error()));
        line.resize(lineText(line).size());
        if (line.empty() || line[0] == '@')
            continue;
        // Kept for the messages, because the split below works on the buffer of `line` itself.
        if (source)
            whole = line;
        const std::vector<char*> fields = splitLine(&line[0]);
        long long flag = 0, pos = 0;
        // The size test comes first because it guards fields[1] and fields[3]. Position 0 passes
        // here, as unmapped records may carry it.
        if (fields.size() < 11 || !parseSamDecimal(fields[1], flag) || !parseSamDecimal(fields[3], pos) || pos < 0 ||
            pos > INT32_MAX || flag < 0 || flag > 0xffff) {
            if (source)
                refuseAlignerLine(*source, lineNumber, "is not SAM", whole);
            reportWrongLine(samPath, fields);
            return -1;
        }
        const bool unmapped = (flag & BAM_FUNMAP) != 0;
        if (source) {
            // A name the pipeline did not write (another prefix, one the
            // aligner changed) would drop its call without a word.
            if (!splitReadName(fields[0], read, prefix) || read.code < 0)
                refuseAlignerLine(*source, lineNumber, "names a read the pipeline did not write", whole);
            // A read with one primary and two supplementary mapped records adds 1 to `returned`
            // and 3 to `mapped`.
            if ((flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0) {
                ++source->returned;
                source->unmapped += unmapped;
            }
        }
        if (unmapped)
            continue;
        if (source) {
            checkAlignedPlace(*source, lineNumber, fields[2], pos, whole);
            // Counted before the filter, so alignments that move nothing are included.
            ++source->mapped;
        } else if (!splitReadName(fields[0], read, prefix)) {
            reportWrongName(fields[0]);
            return -1;
        }
        // Reached only without `source`, where such a name has already been refused.
        if (read.code < 0) {
            std::fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
            continue;
        }
        read.rname = fields[2];
        read.pos = pos;
        read.forward = (flag & BAM_FREVERSE) == 0;
        // Filtering precedes the index check, so a filtered record with a bad index is skipped
        // rather than treated as malformed.
        if (!passesFilter(read, pointMode))
            continue;
        if (!indexInRange(read, points, hits, constLists)) {
            if (source)
                refuseAlignerLine(*source, lineNumber, "names a read the pipeline did not write", whole);
            reportWrongName(fields[0]);
            return -1;
        }
        switch (read.code) {
        case codeRS:
            takePointHit(read, points, hits);
            break;
        case codeDS: {
            RealignCandidate& c = deletionSingles[read.index];
            // The end moves only to a strictly closer place: with ends 1000 and 1500, position
            // 1400 is taken (400 < 500) and a later 1600 is not.
            if (samPositionDistance(pos, c.firstPosition) < samPositionDistance(c.secondPosition, c.firstPosition))
                c.secondPosition = uint32_t(pos);
            break;
        }
        case codeIS:
            placeInsertionSingle(read, insertionSingles[read.index], caches, prefixes, maxLength);
            break;
        case codeDD:
            placeDeletionPair(read, deletionPairs[read.index], state, caches, prefixes);
            break;
        case codeID:
            placeInsertionPair(read, insertionPairs[read.index], state, caches, prefixes);
            break;
        // FS and FD records end here and change no list.
        default:
            break;
        }
    }
    return 0;
}

}  // namespace tnsv
