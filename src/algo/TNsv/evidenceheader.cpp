#include "algo/TNsv/evidenceheader.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "algo/algo/partialrun.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfmerger.h"

void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine)
{
    header.addMeta("TNsvEvidence", kind);
    header.addMeta("TNsvTumorSample", tumor.c_str());
    if (!normal.empty())
        header.addMeta("TNsvNormalSample", normal.c_str());
    header.addMeta("TNsvRun", commandLine.c_str());
}

namespace {

std::string metaValue(const VCFHeader& header, const char* key)
{
    size_t at = 0;
    const char* value = header.findMeta(key, at);
    return value ? value : "";
}

EvidenceHeader evidenceOf(const VCFHeader& header)
{
    EvidenceHeader e;
    e.kind = metaValue(header, "TNsvEvidence");
    e.tumor = metaValue(header, "TNsvTumorSample");
    e.normal = metaValue(header, "TNsvNormalSample");
    e.commandLine = metaValue(header, "TNsvRun");
    return e;
}

std::string samplesText(const std::string& tumor, const std::string& normal)
{
    return "tumor \"" + tumor + "\"" + (normal.empty() ? std::string(", no normal") : ", normal \"" + normal + "\"");
}

// A part's shards as [first, last) places: (contig rank, position).
using Place = std::pair<int, Locus>;

bool shardExtent(const PartialRun& run, const std::map<std::string, int>& rank, Place& first, Place& last)
{
    bool any = false;
    for (const std::string& shard : run.shards) {
        std::vector<char> text(shard.begin(), shard.end());
        text.push_back('\0');
        RegionMap regions;
        if (!parseIntervalString(text.data(), regions))
            return false;
        for (const auto& r : regions) {
            const auto found = rank.find(r.first);
            if (found == rank.end())
                return false;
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

}  // namespace

EvidenceHeader readEvidenceHeader(const std::string& path)
{
    VCFHeader header;
    readVcfHeaderFile(path.c_str(), header);
    return evidenceOf(header);
}

void requireEvidenceFile(const std::string& owner, const char* option, const std::string& path,
                         const EvidenceHeader& header, const char* kind, const std::string* tumor,
                         const std::string* normal)
{
    const std::string what = owner + ": " + option + " " + path;
    if (header.kind.empty())
        throw std::invalid_argument(what + " is not an evidence file of a TNsv or Somalux run (its header has no " +
                                    "TNsvEvidence line): give the " + kind + " evidence of such a run");
    if (header.kind != kind)
        throw std::invalid_argument(what + " holds " + header.kind + " evidence, not " + kind +
                                    " evidence: are the data and mate files swapped?");
    if (tumor && (header.tumor != *tumor || header.normal != (normal ? *normal : std::string())))
        throw std::invalid_argument(what + " holds the evidence of other samples (" +
                                    samplesText(header.tumor, header.normal) + ", not " +
                                    samplesText(*tumor, normal ? *normal : std::string()) + ")");
}

void requireEvidenceParts(const std::string& owner, const char* kind, const std::vector<std::string>& parts,
                          const VCFHeader& firstHeader)
{
    const std::string option = std::string("--merge_sv_") + kind;
    const std::map<std::string, std::vector<Contig>> groups = firstHeader.getContigs();
    std::vector<std::pair<std::string, long>> contigs;
    std::map<std::string, int> rank;
    if (!groups.empty())
        for (const Contig& c : groups.begin()->second) {
            rank.emplace(c.name, int(contigs.size()));
            contigs.emplace_back(c.name, long(c.length));
        }
    const EvidenceHeader first = evidenceOf(firstHeader);
    // Evidence of `--algo TNsv` runs joins as such; the parts of one merge
    // are of one algorithm.
    PartialRun firstRun;
    firstRun.parse(first.commandLine);
    PartialRunSet runs(firstRun.algorithm == "TNsv" ? firstRun.algorithm : owner);
    Place previousEnd{-1, 0};
    std::string previousPart;
    for (const std::string& part : parts) {
        const EvidenceHeader e = &part == &parts.front() ? first : readEvidenceHeader(part);
        requireEvidenceFile(owner, option.c_str(), part, e, kind, &part == &parts.front() ? nullptr : &first.tumor,
                            &first.normal);
        PartialRun run;
        run.parse(e.commandLine);
        runs.add(part, run);
        Place a, b;
        if (run.intervals || !shardExtent(run, rank, a, b)) {
            if (parts.size() > 1)
                throw std::invalid_argument(owner + ": " + option + " " + part +
                                            " is the evidence of a run over the whole genome or its intervals (no " +
                                            "--shard): it cannot be joined with other parts");
            continue;
        }
        if (a < previousEnd)
            throw std::invalid_argument(owner + ": " + option + " " + part + " covers what " + previousPart +
                                        " before it covers or passes: give each part once, in the order of the shards");
        previousEnd = b;
        previousPart = part;
    }
    const std::vector<std::string> gaps = runs.gaps(contigs);
    if (!gaps.empty())
        throw std::invalid_argument(owner + ": " + option + ": no part covers " + gaps.front() +
                                    (gaps.size() > 1 ? " (and " + std::to_string(gaps.size() - 1) + " more)" : "") +
                                    ": a part is missing");
}
