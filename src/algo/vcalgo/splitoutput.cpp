// The shape of a caller's output: the choice of the output writer (one file,
// or a sites file plus one file per sample group), the split-group
// configuration, and the merge of the partial outputs of sharded runs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/partialrun.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/index/indexfactory.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfmerger.h"
#include "readdata/vcf/vcfsplitwriter.h"

void VariantCallAlgo::loadSplitConfig(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        throw std::invalid_argument(name + ": failed to open split config file " + path + ", " + strerror(errno));
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    int lineNo = 0;
    std::string group;
    bool failed = false;
    while ((got = getline(&line, &cap, f)) > 0) {
        ++lineNo;
        if (line[0] == '#')
            continue;
        size_t n = static_cast<size_t>(got);
        while (n > 0 && (line[n - 1] == '\t' || line[n - 1] == '\n'))
            --n;
        if (n == 0)
            continue;
        std::string text(line, n);
        size_t tab = text.find('\t');
        std::string first = text.substr(0, tab);
        if (!first.empty()) {
            group = first;
        } else if (group.empty()) {
            fprintf(stderr, "%s: Missing split group name at line %d in file %s\n", name.c_str(), lineNo,
                    redactSecrets(path).c_str());
            failed = true;
            break;
        }
        std::vector<std::string>& samples = splitGroups[group];
        while (tab != std::string::npos) {
            size_t next = text.find('\t', tab + 1);
            std::string field = text.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
            if (!field.empty())
                samples.push_back(field);
            tab = next;
        }
    }
    free(line);
    fclose(f);
    if (failed)
        throw std::invalid_argument(name + ": failed to load split config file " + path);
}

void VariantCallAlgo::checkSplitPaths(const std::string& path, const std::vector<std::string>& inputs) const
{
    std::string out = diskName(path);
    std::map<std::string, std::string> seen;
    for (const auto& g : splitGroups) {
        std::string child = diskName(g.first);
        if (child == out)
            throw std::invalid_argument(name + ": split group output " + g.first + " is the output file " + path);
        auto it = seen.find(child);
        if (it != seen.end())
            throw std::invalid_argument(name + ": split group outputs " + it->second + " and " + g.first +
                                        " are the same file");
        seen[child] = g.first;
        for (const std::string& in : inputs)
            if (diskName(in) == child)
                throw std::invalid_argument(name + ": split group output " + g.first + " is the partial file " + in +
                                            " being merged");
    }
    for (const std::string& in : inputs)
        if (diskName(in) == out)
            throw std::invalid_argument(name + ": output file " + path + " is the partial file " + in +
                                        " being merged");
}

VCFWriter* VariantCallAlgo::openOutput(const std::string& writerName, const std::string& path,
                                       const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& hdr,
                                       const IndexOptions& options)
{
    if (groups.empty() || options.partial) {
        std::unique_ptr<GVCFWriter> w(new GVCFWriter(writerName));
        w->options = options;
        w->open(path);
        return w.release();
    }
    checkSplitPaths(path, partialFiles);
    hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> column;
    for (size_t i = 0; i < hdr.samples.size(); ++i)
        column.emplace(hdr.samples[i], static_cast<int>(i));
    std::map<std::string, std::vector<int>> map;
    std::map<std::string, std::string> placed;
    int errors = 0;
    for (const auto& g : groups) {
        std::vector<int>& cols = map[g.first];
        if (g.second.empty()) {
            fprintf(stderr, "%s: empty split group '%s'\n", name.c_str(), g.first.c_str());
            ++errors;
            continue;
        }
        for (const std::string& s : g.second) {
            auto c = column.find(s);
            if (c == column.end()) {
                fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", name.c_str(), s.c_str(),
                        g.first.c_str());
                // The names it could have meant, on the line after.
                std::string known;
                for (const std::string& k : hdr.samples)
                    known += (known.empty() ? "'" : ", '") + k + "'";
                fprintf(stderr, "%s: the read groups' samples: %s\n", name.c_str(),
                        known.empty() ? "none" : known.c_str());
                ++errors;
                continue;
            }
            auto p = placed.find(s);
            if (p != placed.end()) {
                fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", name.c_str(), s.c_str(),
                        g.first.c_str(), p->second.c_str());
                ++errors;
                continue;
            }
            placed.emplace(s, g.first);
            cols.push_back(c->second);
        }
    }
    for (const std::string& s : hdr.samples) {
        if (!placed.count(s)) {
            fprintf(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(), s.c_str());
            ++errors;
        }
    }
    if (errors)
        throw std::invalid_argument(name + ": split group configuration error");
    std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(writerName));
    w->options = options;
    w->open(path, map);
    return w.release();
}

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

void VariantCallAlgo::checkPartialOrder(const std::vector<std::string>& parts) const
{
    // The parts are joined as given: one that starts before the previous
    // one ends (shards out of order or overlapping, an earlier part given
    // again, a whole output and then a part of it) would lose records or
    // leave them out of order in an output that claims to be sorted. The
    // same file twice in a row is joined once.
    std::map<std::string, size_t> rank;
    Place previous;
    const std::string* previousPath = nullptr;
    PartSpan head;
    // Each part's header names the run that wrote it: the algorithm, the
    // reference, the inputs and the emit mode must be the first part's.
    PartialRunSet runs(name, mergeInputsByName);
    for (const std::string& part : parts) {
        if (previousPath && *previousPath == part)
            continue;
        // The parts are read through a handle of the output's kind: a plain
        // part under a .gz output (or the reverse) reads as damaged.
        const bool gz = lastExtensionIsGz(part.c_str());
        if (gz != lastExtensionIsGz(outputPath.c_str()))
            throw std::invalid_argument(name + ": partial file " + part + (gz ? " is" : " is not") +
                                        " BGZF-compressed (.gz), unlike the output " + outputPath +
                                        ": name the output like the partial files");
        PartSpan span = partSpan(name, part, rank);
        // The output takes the first part's header: a part of other samples
        // (or of another reference, or a gVCF among VCFs) would write records
        // that do not fit it.
        if (&part == &parts.front()) {
            head = span;
        } else if (span.columns != head.columns) {
            throw std::invalid_argument(name + ": partial file " + part + " has other samples than " + parts.front() +
                                        ": give the partial files of runs over the same inputs");
        } else if (span.contigs != head.contigs) {
            throw std::invalid_argument(name + ": partial file " + part + " has other contigs than " + parts.front() +
                                        ": give the partial files of runs against the same reference");
        } else if (span.gvcf != head.gvcf) {
            // A VCF part leaves a gap in a gVCF's blocks; a gVCF part puts
            // blocks in a VCF whose header does not declare them.
            throw std::invalid_argument(name + ": partial file " + part + (span.gvcf ? " is" : " is not") +
                                        " a gVCF, unlike " + parts.front() +
                                        ": give the partial files of runs with the same emit mode");
        } else if (span.bands != head.bands) {
            // Blocks of other GQ bands would be joined under the first
            // part's band lines, which do not describe them.
            throw std::invalid_argument(name + ": partial file " + part + " has other GQ bands than " + parts.front() +
                                        ": give the partial files of runs with the same --gq_bands");
        }
        runs.add(part, span.run);
        if (span.first.contig.empty())
            continue;
        if (previousPath && std::make_pair(rank[span.first.contig], span.first.pos) <=
                                std::make_pair(rank[previous.contig], previous.pos))
            throw std::invalid_argument(name + ": partial file " + part + " starts at " + span.first.contig + ":" +
                                        std::to_string(span.first.pos) + ", not after " + *previousPath + " (" +
                                        previous.contig + ":" + std::to_string(previous.pos) +
                                        "): give the partial files in genome order, each once");
        previous = span.last;
        previousPath = &part;
    }
    runs.warnGaps(head.contigLengths);
}

void VariantCallAlgo::mergePartialFiles(int n, char** paths)
{
    std::vector<std::string> inputs(paths, paths + n);
    // Nothing may be created before the names are known not to overwrite a
    // file that is still to be read; the output itself is written by
    // finish, once the driver has checked it against every input.
    checkSplitPaths(outputPath, inputs);
    checkPartialOrder(inputs);
    if (!splitGroups.empty() && n > 0) {
        // The split outputs take the first partial file's header (its
        // samples), read like the merge reads the parts.
        errno = 0;
        std::unique_ptr<IOHandle> in(openIOHandle(paths[0], "r"));
        if (!in)
            throw std::invalid_argument(name + ": Failed to open partial file " + std::string(paths[0]) + ", " +
                                        errorText(errno ? errno : ENOENT));
        VCFHeader parsed;
        parsed.parse(in.get());
        std::vector<int> sampleMap;
        parsed.merge(header, sampleMap);
        header = parsed;
    }
    mergeParts = inputs;
    partialFiles = inputs;
}

void VariantCallAlgo::writeMergedParts()
{
    IndexOptions options;
    options.format.clear();
    std::unique_ptr<VCFWriter> merged(openOutput(name, outputPath, splitGroups, header, options));
    if (!splitGroups.empty()) {
        merged->writeHeader(header);
    } else if ((!mergeMeta.empty() || !mergeDropMeta.empty()) && !mergeParts.empty()) {
        VCFHeader first;
        readVcfHeaderFile(mergeParts.front().c_str(), first);
        for (const std::string& key : mergeDropMeta)
            first.removeMeta(key.c_str());
        for (const auto& m : mergeMeta)
            first.addMeta(m.first.c_str(), m.second.c_str());
        merged->writeHeader(first);
    }
    for (const std::string& part : mergeParts)
        merged->merge(part.c_str());
    merged->close();
}
