// The checks of a merge's partial VCFs: where each part's records begin and
// end (its first record, and its last, found through its index), and what
// its header says of the run that wrote it.

#include "algo/vcalgo/partialvcfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/partialrun.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/redact.h"
#include "readdata/index/indexfactory.h"
#include "readdata/io/iohandle.h"

namespace {

// A record's place: its contig (empty for none) and POS.
struct Place {
    std::string contig;
    long pos = 0;
};

Place placeOf(const std::string& line)
{
    Place place;
    size_t tab = line.find('\t');
    place.contig = line.substr(0, tab);
    place.pos = tab == std::string::npos ? 0 : std::strtol(line.c_str() + tab + 1, nullptr, 10);
    return place;
}

// Where a partial file's records begin and end; the contigs its header
// lists are added to `rank` in order of first appearance. The last record is
// read near the end of the contig whose data ends last, from the offset its
// index gives, so a part is not read whole twice.
struct PartSpan {
    Place first;
    Place last;
    std::string columns;  // the #CHROM line: the samples, in order
    std::string contigs;  // the ##contig lines
    bool gvcf = false;    // a gVCF: its header holds GQ band lines
    bool edges = false;   // a sharded run's part: "#FGQB" lines at contig edges
    std::string bands;    // the GQ band lines
    std::vector<std::pair<std::string, long>> contigLengths;
    PartialRun run;  // what its ##TarvesimCommandLine line says of the run
};

// The run a command-line header line ("##TarvesimCommandLine.NAME=<ID=NAME,
// ...,CommandLine=\"...\">") describes; a line of another algorithm only
// names it, unless the caller's own line is there too.
void takeCommandLine(const std::string& caller, const std::string& line, PartialRun& run)
{
    const std::string own = "##TarvesimCommandLine." + caller + "=";
    const bool mine = line.compare(0, own.size(), own) == 0;
    if (!mine && !run.algorithm.empty())
        return;
    size_t from = line.find("CommandLine=\"");
    size_t to = line.rfind('"');
    PartialRun parsed;
    if (mine && from != std::string::npos && to > from + 13 &&
        parsed.parse(unescapedHeaderValue(line.substr(from + 13, to - from - 13)))) {
        run = parsed;
        return;
    }
    size_t dot = line.find('.'), eq = line.find('=');
    if (!mine && dot != std::string::npos && eq != std::string::npos && eq > dot)
        run.algorithm = line.substr(dot + 1, eq - dot - 1);
}

// The length in a "##contig=<ID=NAME,length=N...>" line, or -1.
long partContigLength(const std::string& line)
{
    size_t at = line.find(",length=");
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 8, nullptr, 10);
}

PartSpan partSpan(const std::string& caller, const std::string& path, std::map<std::string, size_t>& rank)
{
    // Parts are read while the algorithm is built: a FIFO would block.
    refuseUnseekableInput(path);
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument(caller + ": Failed to open partial file " + path + ", " +
                                    errorText(errno ? errno : ENOENT));
    PartSpan span;
    std::string line;
    ssize_t got;
    while ((got = readLine(*in, line, 1 << 20)) > 0) {
        if (line.compare(0, 13, "##contig=<ID=") == 0) {
            std::string contig = line.substr(13, line.find_first_of(",>", 13) - 13);
            rank.emplace(contig, rank.size());
            span.contigs += line;
            span.contigLengths.emplace_back(contig, partContigLength(line));
            continue;
        }
        if (line.compare(0, 22, "##TarvesimCommandLine.") == 0)
            takeCommandLine(caller, line, span.run);
        if (line.compare(0, 6, "#CHROM") == 0)
            span.columns = line;
        if (line.compare(0, 11, "##GVCFBlock") == 0) {
            span.gvcf = true;
            span.bands += line;
        }
        if (line.compare(0, 6, "#FGQB\t") == 0)
            span.edges = true;
        if (line[0] == '#')
            continue;
        span.first = placeOf(line);
        rank.emplace(span.first.contig, rank.size());
        break;
    }
    // A part cut short (a copy that broke off, a disk that filled) must be
    // named as such, not compared as if its header were whole.
    if (got < 0)
        throw std::invalid_argument(caller + ": Failed to read partial file " + path + ", " +
                                    (in->strerror() ? in->strerror() : "read error") +
                                    " (the file is cut short or damaged)");
    if (span.columns.empty())
        throw std::invalid_argument(caller + ": partial file " + path +
                                    " has no #CHROM header line: it is cut short or not a partial file");
    span.last = span.first;
    if (span.first.contig.empty())
        return span;
    std::unique_ptr<GenomeIndex> index(openGenomeIndex(path.c_str(), IndexOptions()));
    if (!index->load(path.c_str()))
        THROW_ERROR(std::invalid_argument, "%s: Failed to load index for file %s\n", caller.c_str(), path.c_str());
    // The edge lines lie outside every contig's indexed data in the index the
    // run wrote; an index made again by another tool counts them in, and the
    // join would copy them as records (or drop the records after them).
    for (const auto& entry : index->indices) {
        if (!span.edges || !entry.second || entry.second->count <= 0)
            continue;
        if (in->seek(entry.second->beginOffset, SEEK_SET) < 0 || readLine(*in, line, 1 << 20) < 0)
            throw std::invalid_argument(caller + ": Failed to read partial file " + path + ", " + in->strerror());
        if (line[0] == '#')
            throw std::invalid_argument(caller + ": partial file " + path + " does not match its index at contig " +
                                        entry.first + ": keep the index the run wrote beside it");
    }
    const GenomeIndex::ContigIndex* tail = nullptr;
    for (const auto& entry : index->indices)
        if (entry.second && entry.second->count > 0 && (!tail || entry.second->endOffset > tail->endOffset))
            tail = entry.second;
    if (!tail)
        return span;
    if (in->seek(tail->tailOffset(), SEEK_SET) < 0)
        throw std::invalid_argument(caller + ": Failed to read partial file " + path + ", " + in->strerror());
    while (in->seek(0, SEEK_CUR) < tail->endOffset && readLine(*in, line, 1 << 20) > 0)
        if (line[0] != '#')
            span.last = placeOf(line);
    rank.emplace(span.last.contig, rank.size());
    return span;
}

}  // namespace

void refusePartOutOfOrder(const std::string& caller, const std::string& part, const std::string& contig, long pos,
                          const std::string& previous, const std::string& previousContig, long previousPos)
{
    throw std::invalid_argument(caller + ": partial file " + part + " starts at " + contig + ":" + std::to_string(pos) +
                                ", not after " + previous + " (" + previousContig + ":" + std::to_string(previousPos) +
                                "): give the partial files in genome order, each once");
}

void checkPartialVcfs(const std::string& caller, const std::string& output, const std::vector<std::string>& parts,
                      bool inputsByName)
{
    std::map<std::string, size_t> rank;
    Place previous;
    const std::string* previousPath = nullptr;
    PartSpan head;
    // Each part's header names the run that wrote it: the algorithm, the
    // reference, the inputs and the emit mode must be the first part's.
    PartialRunSet runs(caller, inputsByName);
    for (const std::string& part : parts) {
        // The same file twice in a row is joined once.
        if (previousPath && *previousPath == part)
            continue;
        // The parts are read through a handle of the output's kind: a plain
        // part under a .gz output (or the reverse) reads as damaged.
        const bool gz = lastExtensionIsGz(part.c_str());
        if (gz != lastExtensionIsGz(output.c_str()))
            throw std::invalid_argument(caller + ": partial file " + part + (gz ? " is" : " is not") +
                                        " BGZF-compressed (.gz), unlike the output " + output +
                                        ": name the output like the partial files");
        PartSpan span = partSpan(caller, part, rank);
        // The output takes the first part's header: a part of other samples
        // (or of another reference, or a gVCF among VCFs) would write records
        // that do not fit it.
        if (&part == &parts.front()) {
            head = span;
        } else if (span.columns != head.columns) {
            throw std::invalid_argument(caller + ": partial file " + part + " has other samples than " + parts.front() +
                                        ": give the partial files of runs over the same inputs");
        } else if (span.contigs != head.contigs) {
            throw std::invalid_argument(caller + ": partial file " + part + " has other contigs than " + parts.front() +
                                        ": give the partial files of runs against the same reference");
        } else if (span.gvcf != head.gvcf) {
            // A VCF part leaves a gap in a gVCF's blocks; a gVCF part puts
            // blocks in a VCF whose header does not declare them.
            throw std::invalid_argument(caller + ": partial file " + part + (span.gvcf ? " is" : " is not") +
                                        " a gVCF, unlike " + parts.front() +
                                        ": give the partial files of runs with the same emit mode");
        } else if (span.bands != head.bands) {
            // Blocks of other GQ bands would be joined under the first
            // part's band lines, which do not describe them.
            throw std::invalid_argument(caller + ": partial file " + part + " has other GQ bands than " +
                                        parts.front() + ": give the partial files of runs with the same --gq_bands");
        }
        runs.add(part, span.run);
        if (span.first.contig.empty())
            continue;
        if (previousPath && std::make_pair(rank[span.first.contig], span.first.pos) <=
                                std::make_pair(rank[previous.contig], previous.pos))
            refusePartOutOfOrder(caller, part, span.first.contig, span.first.pos, *previousPath, previous.contig,
                                 previous.pos);
        previous = span.last;
        previousPath = &part;
    }
    runs.warnGaps(head.contigLengths);
}
