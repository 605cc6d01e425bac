#include "algo/cnv/segmentfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

namespace {

const char* callText(int call)
{
    return call > 0 ? "+" : call < 0 ? "-" : "0";
}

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
            fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sampleName.c_str(), first->contig,
                    static_cast<int>(first->start + 1), static_cast<int>(last->end), s.count, s.mean, callText(s.call));
        }
    }
}

}  // namespace

void writeSegmentFile(const Segments& segments, const std::string& path, const std::string& sampleName,
                      const std::vector<std::string>& contigNames)
{
    FILE* f = openStagedFile(path);
    if (!f)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                    strerror(errno));
    try {
        writeRows(f, segments, sampleName, contigNames);
    } catch (...) {
        fclose(f);
        discardOutput(path);
        throw;
    }
    int failed = ferror(f);
    int err = errno;
    if (fclose(f) != 0) {
        failed = 1;
        err = errno;
    }
    if (failed) {
        discardOutput(path);
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", segments.tag.c_str(),
                    redactSecrets(path).c_str(), strerror(err ? err : EIO));
    }
    completeOutput(path);
}

namespace {

const char* const kLocusMismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";

// Cuts the line (already stripped) at its tabs.
void splitAtTabs(char* p, char* stop, std::vector<char*>& fields)
{
    fields.clear();
    fields.push_back(p);
    for (; p < stop; ++p)
        if (*p == '\t') {
            *p = '\0';
            fields.push_back(p + 1);
        }
}

// One row's segment over targets [i, i + n).
std::unique_ptr<Segment> rowSegment(Segments& result, const std::vector<char*>& fields, size_t i)
{
    const std::vector<const IntervalEntry*>& targets = result.targets;
    const char* contig = fields[1];
    long long start = static_cast<long long>(strtoul(fields[2], nullptr, 0)) - 1;
    long long end = static_cast<long long>(strtoul(fields[3], nullptr, 0));
    long n = strtol(fields[4], nullptr, 10);
    // A count below one, or one running past the targets, matches nothing.
    if (n < 1 || i >= targets.size() || static_cast<unsigned long>(n) > targets.size() - i)
        throw std::runtime_error(kLocusMismatch);
    const IntervalEntry* first = targets[i];
    const IntervalEntry* last = targets[i + static_cast<size_t>(n) - 1];
    if (strcmp(first->contig, contig) != 0 || static_cast<long long>(first->start) != start ||
        static_cast<long long>(last->end) != end)
        throw std::runtime_error(kLocusMismatch);
    std::unique_ptr<Segment> s(
        new Segment(contig, static_cast<int>(i), static_cast<int>(i + static_cast<size_t>(n)), &result));
    s->mean = static_cast<float>(strtod(fields[5], nullptr));
    s->call = strcmp(fields[6], "+") == 0 ? 1 : strcmp(fields[6], "-") == 0 ? -1 : 0;
    return s;
}

}  // namespace

std::unique_ptr<Segments> readSegmentFile(const std::string& sampleName, const std::string& path,
                                          const std::vector<const IntervalEntry*>& targets, const double* values)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument("Failed to open file segment file.");
    std::unique_ptr<Segments> result(new Segments(targets, values));
    std::string line;
    std::vector<char*> fields;
    size_t next = 0;
    for (;;) {
        ssize_t got = readLine(*in, line);
        if (got == 0)
            break;
        if (got < 0)
            throw std::runtime_error("CNV result file  is ill-formed.");
        if (line[0] == '#' || line.compare(0, 6, "Sample") == 0)
            continue;
        size_t end = line.size(), begin = 0;
        while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1])))
            --end;
        while (begin < end && isspace(static_cast<unsigned char>(line[begin])))
            ++begin;
        line.resize(end);
        splitAtTabs(&line[0] + begin, &line[0] + end, fields);
        if (fields.size() != 7)
            throw std::runtime_error("CNV result file  is ill-formed.");
        if (sampleName != fields[0])
            throw std::runtime_error("Sample name of the CNV result file does not match.");
        std::unique_ptr<Segment> s = rowSegment(*result, fields, next);
        next += static_cast<size_t>(s->count);
        result->segments.push_back(std::move(s));
    }
    return result;
}
