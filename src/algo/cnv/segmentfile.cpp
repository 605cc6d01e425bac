/*
 * Writes a sample's called segments as a tab-separated table and reads such a table back over a
 * list of targets. A segment holds target indices while a row holds a contig, positions and a
 * count, so the writer looks the positions up in the targets. The reader walks the rows with one
 * running target index and checks each row's locus against the targets selected by that index and
 * the row's count. SegmentReading carries the path, targets and current line through these checks
 * for their messages. The first problem throws, so a returned result covers the targets without
 * gap or overlap.
 */
#include "algo/cnv/segmentfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/cnv/cnvfields.h"
#include "algo/cnv/textoutput.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

namespace {

const char* callText(int call)
{
    return call > 0 ? "+" : call < 0 ? "-" : "0";
}

// Notes where each contig's segments begin, then prints contigs in the order of contigNames, each
// up to the first segment on another contig. A segment must hold at least one target, since both
// its first and its last are looked up.
void writeRows(FILE* f, const Segments& segments, const std::string& sampleName,
               const std::vector<std::string>& contigNames)
{
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    // Where each contig's segments begin (its first stretch).
    std::map<std::string, size_t> firstAt;
    const char* previous = nullptr;
    for (size_t i = 0; i < segments.segments.size(); ++i) {
        const char* contig = segments.targets[static_cast<size_t>(segments.segments[i]->start)]->contig;
        if (!previous || strcmp(previous, contig) != 0)
            firstAt.emplace(contig, i);
        previous = contig;
    }
    for (const std::string& name : contigNames) {
        auto at = firstAt.find(name);
        if (at == firstAt.end())
            continue;
        for (size_t i = at->second; i < segments.segments.size(); ++i) {
            const Segment& s = *segments.segments[i];
            const IntervalEntry* first = segments.targets[static_cast<size_t>(s.start)];
            if (name != first->contig)
                break;
            const IntervalEntry* last = segments.targets[static_cast<size_t>(s.end - 1)];
            // Starts are held 0-based and ends exclusive, so only the start moves: a segment over
            // targets [100, 150) and [200, 260) prints as 101 and 260.
            fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sampleName.c_str(), first->contig,
                    static_cast<int>(first->start + 1), static_cast<int>(last->end), s.count, s.mean, callText(s.call));
        }
    }
}

}  // namespace

void writeSegmentFile(const Segments& segments, const std::string& path, const std::string& sampleName,
                      const std::vector<std::string>& contigNames)
{
    writeTextOutput(path, [&](FILE* f) { writeRows(f, segments, sampleName, contigNames); });
}

namespace {

const char* const kLocusMismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";

// Cuts the line (already stripped) at its tabs.
void splitAtTabs(char* p, char* stop, std::vector<char*>& fields)
{
    // Works in place: each tab becomes the terminator of the field before it, so the pointers hold
    // only while the line's buffer is unchanged. Two adjacent tabs give an empty field, which
    // keeps the later columns in their places.
    fields.clear();
    fields.push_back(p);
    for (; p < stop; ++p)
        if (*p == '\t') {
            *p = '\0';
            fields.push_back(p + 1);
        }
}

// One segment file being read over its targets, for the rows and their
// messages.
struct SegmentReading {
    // Borrowed from the arguments of readSegmentFile, so a reading must not outlive that call.
    const std::string& path;
    const std::vector<const IntervalEntry*>& targets;
    const SegmentTargetsSource& source;
    // Number of the line read last, from 1, with header, comment and blank lines counted too.
    long line = 0;

    std::string file() const { return redactSecrets(path); }
    std::string targetFile() const
    {
        return source.path.empty() ? std::string("the target list") : redactSecrets(source.path);
    }
    // "NAME (chr1:101-150, line 7 of TABLE)".
    std::string target(size_t i) const
    {
        const IntervalEntry* t = targets[i];
        std::string text = t->name + " (" + t->contig + ":" + std::to_string(static_cast<uint64_t>(t->start) + 1) +
                           "-" + std::to_string(t->end);
        if (source.lines && i < source.lines->size())
            text += ", line " + std::to_string((*source.lines)[i]) + " of " + targetFile();
        return text + ")";
    }
    [[noreturn]] void illFormed(const std::string& problem) const
    {
        throw std::runtime_error("CNV result file " + file() + " is ill-formed.\nline " + std::to_string(line) + ": " +
                                 problem);
    }
    [[noreturn]] void mismatch(const std::string& problem) const
    {
        throw std::runtime_error(std::string(kLocusMismatch) + "\n" + file() + " at line " + std::to_string(line) +
                                 ": " + problem);
    }
    uint32_t position(const char* field, const char* what) const
    {
        uint64_t v = 0;
        if (!wholeDecimalPosition(field, UINT32_MAX, v))
            illFormed(std::string(what) + " " + quotedField(field) +
                      " is not a position (a whole decimal number below 2^32)");
        return static_cast<uint32_t>(v);
    }
};

// One row's segment over targets [i, i + n).
std::unique_ptr<Segment> rowSegment(Segments& result, const SegmentReading& r, const std::vector<char*>& fields,
                                    size_t i)
{
    const std::vector<const IntervalEntry*>& targets = result.targets;
    const char* contig = fields[1];
    const uint32_t first = r.position(fields[2], "Start");
    const uint32_t end = r.position(fields[3], "End");
    long n = 0;
    if (!wholeInteger(fields[4], 1, INT32_MAX, n))
        r.illFormed("Num_Probes " + quotedField(fields[4]) + " is not a count of targets (1 or more)");
    double mean = 0;
    if (!wholeReal(fields[5], mean))
        r.illFormed("Segment_Mean " + quotedField(fields[5]) + " is not a finite number");
    const std::string call = fields[6];
    if (call != "+" && call != "-" && call != "0")
        r.illFormed("Segment_Call " + quotedField(fields[6]) + " is none of +, - and 0");
    const std::string locus =
        std::string(contig) + ":" + fields[2] + "-" + fields[3] + " over " + fields[4] + " targets";
    // The first test keeps targets.size() - i from wrapping below zero, and both come before any
    // target is looked up. With 10 targets and i = 8, a count of 2 fits and 3 is refused.
    if (i >= targets.size() || static_cast<unsigned long>(n) > targets.size() - i)
        r.mismatch("the segment " + locus + " runs past the last of the " + std::to_string(targets.size()) +
                   " targets of " + r.targetFile());
    const IntervalEntry* firstTarget = targets[i];
    const IntervalEntry* lastTarget = targets[i + static_cast<size_t>(n) - 1];
    // The 1-based start is formed in 64 bits, so it cannot wrap round to a small position that
    // would match.
    if (strcmp(firstTarget->contig, contig) != 0 || static_cast<uint64_t>(firstTarget->start) + 1 != first)
        r.mismatch("the segment " + locus + " starts where target " + std::to_string(i + 1) + " of " + r.targetFile() +
                   " is " + r.target(i));
    if (lastTarget->end != end || strcmp(lastTarget->contig, contig) != 0)
        r.mismatch("the segment " + locus + " ends where its last target is " +
                   r.target(i + static_cast<size_t>(n) - 1));
    // The range is in target indices, not positions. The constructor also copies the matching
    // values from result, or none when it has no signal.
    std::unique_ptr<Segment> s(
        new Segment(contig, static_cast<int>(i), static_cast<int>(i + static_cast<size_t>(n)), &result));
    // Narrowed to float on the way into a double field, so about seven significant digits of the
    // file's number remain.
    s->mean = static_cast<float>(mean);
    s->call = call == "+" ? 1 : call == "-" ? -1 : 0;
    return s;
}

}  // namespace

std::unique_ptr<Segments> readSegmentFile(const std::string& sampleName, const std::string& path,
                                          const std::vector<const IntervalEntry*>& targets, const double* values,
                                          const SegmentTargetsSource& source)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument("Failed to open file segment file.\n" + redactSecrets(path) + ": " +
                                    strerror(errno));
    // Each segment keeps a raw pointer to this object, so it lives on the heap, where handing over
    // the unique_ptr leaves its address unchanged.
    std::unique_ptr<Segments> result(new Segments(targets, values));
    SegmentReading reading{path, targets, source};
    std::string line;
    std::vector<char*> fields;
    // Index of the first target that no row covers yet. Each row has to start exactly there, which
    // turns a gap, an overlap or a swapped pair of rows into a mismatch.
    size_t next = 0;
    // The first blank line since the last row, 0 for none: blank lines at
    // the end are skipped, one between rows is refused.
    long blank = 0;
    for (;;) {
        ssize_t got = readLine(*in, line);
        if (got == 0)
            break;
        ++reading.line;
        if (got < 0)
            reading.illFormed(in->strerror());
        if (line[0] == '#' || line.compare(0, 6, "Sample") == 0)
            continue;
        // Tabs count as whitespace here, so a row whose last column is empty loses that column and
        // fails the field count below.
        size_t end = line.size(), begin = 0;
        while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1])))
            --end;
        while (begin < end && isspace(static_cast<unsigned char>(line[begin])))
            ++begin;
        if (begin == end) {
            if (blank == 0)
                blank = reading.line;
            continue;
        }
        if (blank != 0) {
            const long rows = reading.line;
            reading.line = blank;
            reading.illFormed("a blank line between the rows (they go on at line " + std::to_string(rows) + ")");
        }
        // Shortening the string puts its terminator right behind the last field. It has to happen
        // before the split takes pointers into the buffer.
        line.resize(end);
        splitAtTabs(&line[0] + begin, &line[0] + end, fields);
        if (fields.size() != 7)
            reading.illFormed(std::to_string(fields.size()) +
                              " fields, 7 expected (Sample, Chromosome, Start, End, Num_Probes, Segment_Mean, "
                              "Segment_Call)");
        if (sampleName != fields[0])
            throw std::runtime_error("Sample name of the CNV result file does not match.\n" + reading.file() +
                                     " at line " + std::to_string(reading.line) + ": sample " + quotedField(fields[0]) +
                                     ", not " + quotedField(sampleName.c_str()));
        std::unique_ptr<Segment> s = rowSegment(*result, reading, fields, next);
        next += static_cast<size_t>(s->count);
        result->segments.push_back(std::move(s));
    }
    // A file cut short left the targets after it without a segment: their
    // copy ratios came out NaN.
    if (next < targets.size())
        throw std::runtime_error("CNV result file " + reading.file() + " ends after " + std::to_string(next) +
                                 " of the " + std::to_string(targets.size()) + " targets of " + reading.targetFile() +
                                 ": no segment holds " + reading.target(next) + " or any after it");
    return result;
}
