#include "algo/TNsv/evidenceheader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/algo/partialrun.h"
#include "base/errfmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/vcfheader.h"

void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine)
{
    header.addMeta("TNsvEvidence", kind);
    header.addMeta("TNsvTumorSample", tumor.c_str());
    if (!normal.empty())
        header.addMeta("TNsvNormalSample", normal.c_str());
    header.addMeta("TNsvRun", commandLine.c_str());
}

std::string evidenceRunText(const PartialRun& run)
{
    std::string words = "driver";
    if (!run.reference.empty())
        words += " -r " + run.reference;
    for (const std::string& input : run.inputs)
        words += " -i " + input;
    for (const std::string& shard : run.shards)
        words += " --shard " + shard;
    if (run.intervals)
        words += " --interval given";
    return words + " --algo " + run.algorithm;
}

namespace {

const char kNoCoor[] = "NO_COOR";

std::string metaValue(const VCFHeader& header, const char* key)
{
    size_t at = 0;
    const char* value = header.findMeta(key, at);
    return value ? value : "";
}

std::vector<std::pair<std::string, long>> contigLines(const VCFHeader& header)
{
    std::vector<std::pair<std::string, long>> contigs;
    const auto found = header.items.find("contig");
    if (found == header.items.end())
        return contigs;
    for (const VCFHeaderItem& item : found->second) {
        long length = -1;
        for (const std::string& a : item.attributes)
            if (a.compare(0, 7, "length=") == 0)
                length = std::strtol(a.c_str() + 7, nullptr, 10);
        contigs.emplace_back(item.id, length);
    }
    return contigs;
}

// What the INFO keys of a record say it is: data evidence carries rct and
// type, mate evidence AR and aprpos.
std::string recordKindOf(const std::string& line)
{
    size_t at = 0;
    for (int column = 0; column < 7; ++column) {
        at = line.find('\t', at);
        if (at == std::string::npos)
            return "other";
        ++at;
    }
    const std::string_view rest = lineText(line).substr(at);
    const std::string info(rest.substr(0, rest.find('\t')));
    std::vector<std::string> keys;
    for (size_t from = 0; from <= info.size();) {
        size_t semicolon = info.find(';', from);
        if (semicolon == std::string::npos)
            semicolon = info.size();
        const std::string item = info.substr(from, semicolon - from);
        keys.push_back(item.substr(0, item.find('=')));
        from = semicolon + 1;
    }
    auto has = [&keys](const char* key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    if (has("rct") && has("type"))
        return "data";
    if (has("AR") && has("aprpos"))
        return "mate";
    return "other";
}

std::string samplesText(const std::string& tumor, const std::string& normal)
{
    return "tumor \"" + tumor + "\"" + (normal.empty() ? std::string(", no normal") : ", normal \"" + normal + "\"");
}

std::string namesText(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : " ") + n;
    return text.empty() ? "(none)" : text;
}

// A part's shards as [first, last) places: (contig rank, position).
using Place = std::pair<int, Locus>;

// The shard's regions without NO_COOR: reads without coordinates give no
// evidence, so such a shard covers nothing and may come anywhere.
std::string coordinateRegions(const std::string& shard)
{
    std::string regions;
    for (size_t from = 0; from <= shard.size();) {
        size_t comma = shard.find(',', from);
        if (comma == std::string::npos)
            comma = shard.size();
        const std::string item = shard.substr(from, comma - from);
        if (item != kNoCoor)
            regions += (regions.empty() ? "" : ",") + item;
        from = comma + 1;
    }
    return regions;
}

// False when the run has no shard with coordinates.
bool shardExtent(const std::string& owner, const std::string& what, const PartialRun& run,
                 const std::map<std::string, int>& rank, Place& first, Place& last)
{
    bool any = false;
    for (const std::string& shard : run.shards) {
        const std::string coordinates = coordinateRegions(shard);
        if (coordinates.empty())
            continue;
        std::vector<char> text(coordinates.begin(), coordinates.end());
        text.push_back('\0');
        RegionMap regions;
        if (!parseIntervalString(text.data(), regions))
            throw std::invalid_argument(what + " names the shard " + shard + " in its TNsvRun line, which " + owner +
                                        " cannot read: give the evidence of a run of this system");
        for (const auto& r : regions) {
            const auto found = rank.find(r.first);
            if (found == rank.end())
                throw std::invalid_argument(what + " names the shard " + shard +
                                            " in its TNsvRun line, on a contig its contig lines lack");
            for (const Interval& iv : r.second) {
                const Place a{found->second, iv.start}, b{found->second, iv.end};
                first = any ? std::min(first, a) : a;
                last = any ? std::max(last, b) : b;
                any = true;
            }
        }
    }
    return any;
}

std::string gapsText(const std::vector<std::string>& gaps)
{
    return gaps.front() + (gaps.size() > 1 ? " (and " + std::to_string(gaps.size() - 1) + " more)" : "");
}

std::string contigsText(const std::vector<std::pair<std::string, long>>& contigs)
{
    std::string text;
    for (size_t i = 0; i < contigs.size() && i < 3; ++i)
        text += (i ? " " : "") + contigs[i].first + ":" + std::to_string(contigs[i].second);
    return contigs.size() > 3 ? text + " ..." : contigs.empty() ? "none" : text;
}

}  // namespace

EvidenceHeader readEvidenceHeader(const std::string& path)
{
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", path.c_str(), errorText(errno ? errno : ENOENT));
    VCFHeader header;
    header.parse(in.get());
    if (in->error())
        THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", path.c_str(), in->strerror());
    EvidenceHeader e;
    e.kind = metaValue(header, "TNsvEvidence");
    e.tumor = metaValue(header, "TNsvTumorSample");
    e.normal = metaValue(header, "TNsvNormalSample");
    e.commandLine = metaValue(header, "TNsvRun");
    e.samples = header.samples;
    e.contigs = contigLines(header);
    std::string line;
    for (;;) {
        const ssize_t n = readLine(*in, line, 1 << 20);
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", path.c_str(), in->strerror());
        if (n == 0)
            break;
        if (line[0] == '#' || lineText(line).empty())
            continue;
        e.recordKind = recordKindOf(line);
        break;
    }
    return e;
}

void EvidenceChecksLeftOut::warn(const std::string& owner, const std::string& checks) const
{
    if (withoutRunLines.empty())
        return;
    std::string text =
        "Warning: " + owner + ": " + namesText(withoutRunLines) + (withoutRunLines.size() > 1 ? " have" : " has") +
        " no TNsvEvidence, TNsvTumorSample, TNsvNormalSample or TNsvRun header lines: " + checks + " not checked";
    if (!withoutKind.empty())
        text += ", nor whether " + namesText(withoutKind) + ", which hold" + (withoutKind.size() > 1 ? "" : "s") +
                " no record, " + (withoutKind.size() > 1 ? "are" : "is") + " data or mate evidence";
    std::fprintf(stderr, "%s\n", text.c_str());
}

void requireEvidenceFile(const std::string& owner, const char* option, const std::string& path,
                         const EvidenceHeader& header, const char* kind, const std::string* tumor,
                         const std::string* normal, EvidenceChecksLeftOut& leftOut)
{
    const std::string what = owner + ": " + option + " " + path;
    const std::string give = ": give the " + std::string(kind) + " evidence of such a run";
    if (!header.samples.empty())
        throw std::invalid_argument(what + " is not an evidence file of a TNsv or Somalux run (its header has the " +
                                    "sample columns " + namesText(header.samples) + ")" + give);
    if (header.recordKind == "other")
        throw std::invalid_argument(what + " is not an evidence file of a TNsv or Somalux run (its first record " +
                                    "holds neither data nor mate evidence)" + give);
    if (header.hasRunLines() && !header.recordKind.empty() && header.recordKind != header.kind)
        throw std::invalid_argument(what + " holds " + header.recordKind + " evidence though its header says " +
                                    header.kind + give);
    const std::string& found = header.hasRunLines() ? header.kind : header.recordKind;
    if (!found.empty() && found != kind)
        throw std::invalid_argument(what + " holds " + found + " evidence, not " + kind +
                                    " evidence: are the data and mate files swapped?");
    if (!header.hasRunLines()) {
        leftOut.withoutRunLines.push_back(path);
        if (header.recordKind.empty())
            leftOut.withoutKind.push_back(path);
        return;
    }
    if (tumor && (header.tumor != *tumor || header.normal != (normal ? *normal : std::string())))
        throw std::invalid_argument(what + " holds the evidence of other samples (" +
                                    samplesText(header.tumor, header.normal) + ", not " +
                                    samplesText(*tumor, normal ? *normal : std::string()) + ")");
}

std::string requireEvidenceParts(const std::string& owner, const char* kind, const std::vector<std::string>& parts)
{
    const std::string option = std::string("--merge_sv_") + kind;
    std::vector<EvidenceHeader> headers;
    EvidenceChecksLeftOut leftOut;
    for (const std::string& part : parts) {
        headers.push_back(readEvidenceHeader(part));
        const EvidenceHeader& e = headers.back();
        const EvidenceHeader& first = headers.front();
        const bool samplesKnown = &e != &first && first.hasRunLines();
        requireEvidenceFile(owner, option.c_str(), part, e, kind, samplesKnown ? &first.tumor : nullptr, &first.normal,
                            leftOut);
        if (e.contigs != first.contigs)
            throw std::invalid_argument(owner + ": " + option + " " + part + " has the contigs " +
                                        contigsText(e.contigs) + ", not those of " + parts.front() + " (" +
                                        contigsText(first.contigs) + "): give the parts of runs over one reference");
    }
    if (!leftOut.withoutRunLines.empty()) {
        leftOut.warn(owner, "the samples, runs and shards of the parts (their order, repeats and gaps) are");
        return "";
    }
    std::map<std::string, int> rank;
    for (const auto& c : headers.front().contigs)
        rank.emplace(c.first, int(rank.size()));
    // Evidence of `--algo TNsv` runs joins as such; the parts of one merge
    // are of one algorithm.
    PartialRun merged;
    merged.parse(headers.front().commandLine);
    PartialRunSet runs(merged.algorithm == "TNsv" ? merged.algorithm : owner);
    merged.shards.clear();
    Place previousEnd{-1, 0};
    std::string previousPart;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        PartialRun run;
        run.parse(headers[i].commandLine);
        // A NO_COOR shard is a region of no contig: it leaves every gap.
        runs.add(part, run);
        merged.shards.insert(merged.shards.end(), run.shards.begin(), run.shards.end());
        Place a, b;
        if (run.shards.empty()) {
            if (parts.size() > 1)
                throw std::invalid_argument(owner + ": " + option + " " + part +
                                            " is the evidence of a run over the whole genome or its intervals (no " +
                                            "--shard): it cannot be joined with other parts");
            continue;
        }
        if (!shardExtent(owner, owner + ": " + option + " " + part, run, rank, a, b))
            continue;  // NO_COOR only
        if (a < previousEnd)
            throw std::invalid_argument(owner + ": " + option + " " + part + " covers what " + previousPart +
                                        " before it covers or passes: give each part once, in the order of the shards");
        previousEnd = b;
        previousPart = part;
    }
    // Runs over intervals cover the intervals, which their lines do not
    // name: their gaps are not looked for, as the VCF merge does.
    const std::vector<std::string> gaps = runs.gaps(headers.front().contigs);
    if (!gaps.empty())
        throw std::invalid_argument(owner + ": " + option + ": no part covers " + gapsText(gaps) +
                                    ": a part is missing");
    return evidenceRunText(merged);
}

void requireSolverEvidence(const std::string& owner, const char* option, const std::string& path,
                           const EvidenceHeader& header, const PartialRun& ownRun,
                           const std::vector<std::pair<std::string, long>>& referenceContigs)
{
    const std::string what = owner + ": " + option + " " + path;
    for (const auto& c : header.contigs) {
        const auto found = std::find_if(referenceContigs.begin(), referenceContigs.end(),
                                        [&c](const std::pair<std::string, long>& r) { return r.first == c.first; });
        if (found == referenceContigs.end() || (c.second >= 0 && found->second != c.second))
            throw std::invalid_argument(what + " has the contig " + c.first + " of length " + std::to_string(c.second) +
                                        ", which " +
                                        (found == referenceContigs.end()
                                             ? std::string("the reference lacks")
                                             : "has length " + std::to_string(found->second) + " in the reference") +
                                        ": give the evidence of runs over this reference");
    }
    if (!header.hasRunLines())
        return;
    PartialRun run;
    run.parse(header.commandLine);
    std::vector<std::string> theirs = run.inputs, ours = ownRun.inputs;
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    if (theirs != ours)
        throw std::invalid_argument(what + " holds the evidence of a run over the inputs " + namesText(run.inputs) +
                                    ", not " + namesText(ownRun.inputs) + ": give the evidence of the runs over the " +
                                    "inputs this run reads");
    PartialRunSet set(run.algorithm.empty() ? owner : run.algorithm);
    set.add(path, run);
    const std::vector<std::string> gaps = set.gaps(referenceContigs);
    if (!gaps.empty())
        throw std::invalid_argument(what + " holds the evidence of the shards " + namesText(run.shards) +
                                    " only: none covers " + gapsText(gaps) +
                                    ": join the parts of every shard with --merge_sv_data and --merge_sv_mate first");
}
