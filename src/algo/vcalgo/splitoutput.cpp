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

#include "algo/vcalgo/partialvcfs.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfmerger.h"
#include "readdata/vcf/vcfsplitwriter.h"

// Fills splitGroups from lines of a group name followed by tab-separated samples. A line that
// starts with a tab continues the group before it: "g1", tab, "S1" and then tab, "S2" puts both
// samples in g1. Lines starting with '#' are skipped.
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
        // Trailing tabs go as well as the newline, so a line of tabs alone counts as blank and
        // does not need a group name.
        while (n > 0 && (line[n - 1] == '\t' || line[n - 1] == '\n'))
            --n;
        if (n == 0)
            continue;
        std::string text(line, n);
        size_t tab = text.find('\t');
        // Without a tab this takes the whole line as the group name, and the sample loop below
        // does not run.
        std::string first = text.substr(0, tab);
        if (!first.empty()) {
            group = first;
        } else if (group.empty()) {
            fprintf(stderr, "%s: Missing split group name at line %d in file %s\n", name.c_str(), lineNo,
                    redactSecrets(path).c_str());
            // Leaves the loop instead of throwing here, so that the line buffer and the file are
            // released before the exception.
            failed = true;
            break;
        }
        // Creates the group even if no sample follows, which lets openOutput report it as empty. A
        // group name that comes back later in the file adds to its earlier samples.
        std::vector<std::string>& samples = splitGroups[group];
        while (tab != std::string::npos) {
            size_t next = text.find('\t', tab + 1);
            std::string field = text.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
            // Two tabs in a row give an empty field, which is not a sample name.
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

// Group names are themselves output paths. All comparisons use diskName, so two spellings that it
// maps to one name count as the same file. Throws on the first clash between a group, the main
// output and the inputs.
void VariantCallAlgo::checkSplitPaths(const std::string& path, const std::vector<std::string>& inputs) const
{
    std::string out = diskName(path);
    // Maps the disk name to the group name as configured, so that the message can show both
    // spellings.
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
    // Outside the group loop because the main output must differ from the inputs even when no
    // groups are configured.
    for (const std::string& in : inputs)
        if (diskName(in) == out)
            throw std::invalid_argument(name + ": output file " + path + " is the partial file " + in +
                                        " being merged");
}

// Returns an open writer that the caller owns. With groups, hdr gains the RECID declaration, so
// the caller must write the header after this call, not before.
VCFWriter* VariantCallAlgo::openOutput(const std::string& writerName, const std::string& path,
                                       const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& hdr,
                                       const IndexOptions& options)
{
    // A partial output stays a single file even when groups are configured.
    if (groups.empty() || options.partial) {
        std::unique_ptr<GVCFWriter> w(new GVCFWriter(writerName));
        w->options = options;
        w->open(path);
        return w.release();
    }
    checkSplitPaths(path, partialFiles);
    hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> column;
    // emplace keeps the first column if a sample name occurs twice in the header.
    for (size_t i = 0; i < hdr.samples.size(); ++i)
        column.emplace(hdr.samples[i], static_cast<int>(i));
    std::map<std::string, std::vector<int>> map;
    std::map<std::string, std::string> placed;
    // Configuration errors are counted rather than thrown at once, so one run reports them all.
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
            // Also catches a sample listed twice in the same group; the message then names that
            // group twice.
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
    // Together with the checks above this makes the groups a partition of the header's samples:
    // each name is in exactly one group.
    for (const std::string& s : hdr.samples) {
        if (!placed.count(s)) {
            fprintf(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(), s.c_str());
            ++errors;
        }
    }
    // Thrown before the split writer is constructed, so a bad configuration opens no output.
    if (errors)
        throw std::invalid_argument(name + ": split group configuration error");
    std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(writerName));
    w->options = options;
    w->open(path, map);
    return w.release();
}

// Checks the inputs and remembers them; writeMergedParts does the merging later.
void VariantCallAlgo::mergePartialFiles(int n, char** paths)
{
    std::vector<std::string> inputs(paths, paths + n);
    // Nothing may be created before the names are known not to overwrite a
    // file that is still to be read; the output itself is written by
    // finish, once the driver has checked it against every input.
    checkSplitPaths(outputPath, inputs);
    checkPartialVcfs(name, outputPath, inputs, mergeInputsByName);
    if (!splitGroups.empty() && n > 0) {
        // The split outputs take the first partial file's header (its
        // samples), read like the merge reads the parts.
        errno = 0;
        // errno is cleared first so that an older error is not reported for this open; if the open
        // sets none, the message falls back to ENOENT.
        std::unique_ptr<IOHandle> in(openIOHandle(paths[0], "r"));
        if (!in)
            throw std::invalid_argument(name + ": Failed to open partial file " + std::string(paths[0]) + ", " +
                                        errorText(errno ? errno : ENOENT));
        VCFHeader parsed;
        parsed.parse(in.get());
        std::vector<int> sampleMap;
        // The file's header is the base and the current one is merged into it, then the result
        // replaces the member. The sample map is required by the call but not used here.
        parsed.merge(header, sampleMap);
        header = parsed;
    }
    // mergeParts is the list writeMergedParts reads from; partialFiles is what openOutput checks
    // the split paths against.
    mergeParts = inputs;
    partialFiles = inputs;
}

// Needs the lists left by mergePartialFiles. The header is written here only for split output or
// when metadata is edited; otherwise no writeHeader call is made before the parts are merged.
void VariantCallAlgo::writeMergedParts()
{
    IndexOptions options;
    options.format.clear();
    std::unique_ptr<VCFWriter> merged(openOutput(name, outputPath, splitGroups, header, options));
    // Uses the member header, to which openOutput has just added RECID.
    if (!splitGroups.empty()) {
        merged->writeHeader(header);
    } else if ((!mergeMeta.empty() || !mergeDropMeta.empty()) && !mergeParts.empty()) {
        VCFHeader first;
        readVcfHeaderFile(mergeParts.front().c_str(), first);
        // Removal comes before addition, so a key in both lists ends up with the new value instead
        // of disappearing.
        for (const std::string& key : mergeDropMeta)
            first.removeMeta(key.c_str());
        for (const auto& m : mergeMeta)
            first.addMeta(m.first.c_str(), m.second.c_str());
        merged->writeHeader(first);
    }
    // Parts are merged in the order of mergeParts, which is the order the paths were given in.
    for (const std::string& part : mergeParts)
        merged->merge(part.c_str());
    merged->close();
}
