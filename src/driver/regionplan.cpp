#include "driver/regionplan.h"

#include <algorithm>
#include <cstdio>

#include "base/errfmt.h"
#include "driver/driveroptions.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/window/readcache.h"
#include "readdata/reference/intervalset.h"

namespace {

const char noCoorName[] = "NO_COOR";

// Shards name contigs as intervals do: an unknown one is refused, not
// skipped as if the shard held nothing.
bool checkShardContigs(const DriverOptions& options, const std::map<std::string, int>& contigIndex)
{
    for (const auto& s : options.shardRegions)
        if (s.first != noCoorName && !contigIndex.count(s.first)) {
            fprintf(stderr, ERROR_FORMAT("Interval: Contig %s is not present in reference\n"), s.first.c_str());
            return false;
        }
    return true;
}

}  // namespace

bool RegionPlan::buildContigs(const DriverOptions& options)
{
    contigs.clear();
    contigIndex.clear();
    if (!options.reads) {
        // The reference alone names the contigs; the interval set is not
        // checked against anything.
        if (options.ref)
            options.ref->getContigs(contigs, contigIndex);
        return checkShardContigs(options, contigIndex);
    }
    InputSet& inputs = *options.reads->inputSet;
    if (options.ref) {
        std::vector<Contig> reference;
        std::map<std::string, int> referenceIndex;
        options.ref->getContigs(reference, referenceIndex);
        // Puts the merged contigs in reference order.
        if (checkContigsAgainstReference(inputs, reference, options.reference) != 0)
            return false;
        if (options.intervals && !options.intervals->checkContigs(reference, false))
            return false;
    }
    // The traversal visits the contigs the inputs have, under the names the
    // read source selects by.
    contigs = inputs.contigs;
    for (size_t i = 0; i < contigs.size(); ++i)
        contigIndex[contigs[i].name] = static_cast<int>(i);
    if (options.intervals && !options.intervals->checkContigs(contigs, true))
        return false;
    return checkShardContigs(options, contigIndex);
}

// A shard past its contig's end selects nothing: said as for intervals, not
// left to look like a region without reads.
void RegionPlan::warnShardsPastEnds(const RegionMap& shardRegions) const
{
    for (const auto& s : shardRegions) {
        auto c = contigIndex.find(s.first);
        if (c == contigIndex.end() || isNoCoor(s.first.c_str()))
            continue;
        const Locus length = contigs[static_cast<size_t>(c->second)].length;
        for (const Interval& iv : s.second)
            if (iv.start >= length)
                fprintf(stderr, "Shard %s:%u-%u lies past the end of contig %s (%u bases), ignored\n", s.first.c_str(),
                        iv.start + 1, iv.end, s.first.c_str(), length);
    }
}

void RegionPlan::addNoCoor()
{
    contigIndex[noCoorName] = (int)contigs.size();
    contigs.push_back(Contig{noCoorName, 0, 0});
}

bool RegionPlan::build(RegionMap& intervalRegions, RegionMap& shardRegions, std::ostream& report)
{
    regions.clear();
    work.clear();
    baseCount = 0;
    if (!intervalRegions.empty()) {
        for (const Contig& c : contigs) {
            auto it = intervalRegions.find(c.name);
            if (it == intervalRegions.end())
                continue;
            Locus contigStart = c.start, contigEnd = c.length;
            for (const Interval& iv : it->second) {
                // A warning, as for unknown contigs below.
                if (iv.start >= contigEnd && !isNoCoor(c.name))
                    fprintf(stderr, "Interval %s:%u-%u lies past the end of contig %s (%u bases), ignored\n", c.name,
                            iv.start + 1, iv.end, c.name, contigEnd);
                Locus end = std::min(iv.end, contigEnd);
                // An interval wholly beyond the contig end becomes [end, end).
                Locus start = std::min(std::max(iv.start, contigStart), end);
                regions.push_back(Interval{c.name, start, end});
            }
            intervalRegions.erase(it);
        }
        // A warning, not an error: the run goes on, and wrappers treat
        // "Error: " lines as fatal.
        for (const auto& left : intervalRegions)
            fprintf(stderr, "Unknown contig %s, ignored\n", left.first.c_str());
        intervalRegions.clear();
    } else {
        for (const Contig& c : contigs)
            regions.push_back(Interval{c.name, c.start, c.length});
    }

    if (shardRegions.empty()) {
        for (size_t i = 0; i < regions.size(); ++i) {
            const Interval& r = regions[i];
            work.push_back(Shard{r.contig, r.start, r.end, (int32)i, 0, &regions[i]});
            if (r.start < r.end)
                baseCount += r.end - r.start;
        }
    } else {
        mergeRegionMap(shardRegions);
        warnShardsPastEnds(shardRegions);
        const char* contig = nullptr;
        const std::vector<Interval>* pieces = nullptr;
        size_t cur = 0;
        for (size_t i = 0; i < regions.size(); ++i) {
            const Interval& r = regions[i];
            if (r.contig != contig || i == 0) {
                contig = r.contig;
                auto it = shardRegions.find(r.contig);
                pieces = it == shardRegions.end() ? nullptr : &it->second;
                cur = 0;
            }
            if (!pieces)
                continue;
            const std::vector<Interval>& p = *pieces;
            if (isNoCoor(r.contig)) {
                if (cur < p.size()) {
                    Locus end = std::min(r.end, p[cur].end);
                    Locus start = std::min(std::max(r.start, p[cur].start), end);
                    work.push_back(Shard{r.contig, start, end, (int32)i, 0, &regions[i]});
                }
                continue;
            }
            while (cur < p.size() && p[cur].end <= r.start)
                ++cur;
            while (cur < p.size() && p[cur].start < r.end) {
                Locus start = std::max(r.start, p[cur].start);
                Locus end = std::min(r.end, p[cur].end);
                work.push_back(Shard{r.contig, start, end, (int32)i, 0, &regions[i]});
                if (start < end)
                    baseCount += end - start;
                // A piece reaching past this region may serve the next
                // region of the same contig too.
                if (p[cur].end <= r.end)
                    ++cur;
                else
                    break;
            }
        }
        shardRegions.clear();
    }

    if (baseCount != 0) {
        report << "contig: " << regions.size() << " intervals " << baseCount << " bases\n";
    } else if (regions.empty()) {
        fprintf(stderr, ERROR_FORMAT("Empty input intervals\n"));
        return false;
    }
    return true;
}
