/*
 * Builds the depth bins of a run and adds up the accumulators filled with them.
 * HistogramBins::build turns the histogram options into edges and a depth-to-bin table, and it has
 * to succeed before a depth is added, since binOf reads both. Merging goes from CoverageStats down
 * through partitions and groups to the histograms and matches entries by position. Two
 * accumulators can therefore be merged only if they share partition order, group order and bins.
 */
#include "algo/metrics/coveragestats.h"

#include <algorithm>
#include <cmath>

bool HistogramBins::build(int32 lowIn, int32 highIn, int32 binCountIn, bool logScaleIn, std::string& problem)
{
    low = lowIn;
    high = highIn;
    binCount = binCountIn;
    logScale = logScaleIn;
    edges.clear();
    table.clear();
    // Bin indices are 16-bit and the first edge is 0: refuse what cannot be
    // binned instead of indexing past the table.
    if (low < 0) {
        problem = "histogram_low " + std::to_string(low);
        return false;
    }
    if (high <= low || (logScale && high <= (low == 0 ? 1 : low))) {
        problem = "histogram_high " + std::to_string(high);
        return false;
    }
    if (binCount < 1 || binCount > 32767) {
        problem = "histogram_bin_count " + std::to_string(binCount);
        return false;
    }
    if (logScale) {
        edges.push_back(0);
        if (low == 0)
            low = 1;
        edges.push_back(low);
        double step = std::log10(static_cast<double>(high - low)) / binCount;
        int64 previous = low;
        for (int32 i = 1; i < binCount; ++i) {
            // The offset from low grows as a power of ten, starting at 1. Where it grows by less
            // than one depth per bin, the edge moves to previous + 1 so that edges don't repeat.
            // With low 1, high 500 and 499 bins this yields one edge per depth from 0 to 500.
            int64 v = low + static_cast<int64>(std::trunc(std::pow(10.0, (i - 1) * step)));
            v = std::max(v, previous + 1);
            edges.push_back(static_cast<int32>(v));
            previous = v;
        }
        edges.push_back(high);
    } else {
        double width = static_cast<double>(high - low) / binCount;
        // More bins than depths would repeat edges, so the count drops to one bin per depth: low
        // 1, high 5 and 10 bins give width 0.4, which becomes 4 bins with edges 0, 1, 2, 3, 4, 5.
        if (width < 1.0) {
            binCount = high - low;
            width = 1.0;
        }
        if (low > 0)
            edges.push_back(0);
        for (int32 i = 0; i <= binCount; ++i)
            edges.push_back(low + static_cast<int32>(std::rint(i * width)));
    }
    if (edges.size() > 32767) {
        problem = "histogram_bin_count " + std::to_string(binCountIn);
        edges.clear();
        return false;
    }
    // The table stops before high because the last edge opens a bin without an upper end, which
    // binOf returns directly for such depths.
    const int64 tableLimit = std::min<int64>(high, 65536);
    for (size_t k = 0; k + 1 < edges.size() && static_cast<int64>(table.size()) < tableLimit; ++k)
        for (int64 d = edges[k]; d < edges[k + 1] && d < tableLimit; ++d)
            table.push_back(static_cast<int16_t>(k));
    return true;
}

void DepthHistogram::merge(const DepthHistogram& other)
{
    if (other.counts.empty() && other.n == 0)
        return;
    // Taking over bins as well lets a default-constructed histogram accept add after the merge.
    if (counts.empty()) {
        counts = other.counts;
        n = other.n;
        bins = other.bins;
        return;
    }
    if (counts.size() < other.counts.size())
        counts.resize(other.counts.size(), 0);
    for (size_t k = 0; k < other.counts.size(); ++k)
        counts[k] += other.counts[k];
    n += other.n;
}

void CoverageStats::merge(const CoverageStats& other)
{
    loci += other.loci;
    depthSum += other.depthSum;
    if (groupStats.size() < other.groupStats.size())
        groupStats.resize(other.groupStats.size());
    for (size_t p = 0; p < other.groupStats.size(); ++p) {
        std::vector<DepthStats>& into = groupStats[p];
        if (into.size() < other.groupStats[p].size())
            into.resize(other.groupStats[p].size());
        for (size_t g = 0; g < other.groupStats[p].size(); ++g)
            into[g].merge(other.groupStats[p][g]);
    }
    if (rankStats.size() < other.rankStats.size())
        rankStats.resize(other.rankStats.size());
    for (size_t p = 0; p < other.rankStats.size(); ++p) {
        std::vector<DepthHistogram>& into = rankStats[p];
        if (into.size() < other.rankStats[p].size())
            into.resize(other.rankStats[p].size());
        for (size_t j = 0; j < other.rankStats[p].size(); ++j)
            into[j].merge(other.rankStats[p][j]);
    }
}

int64 CoverageStats::bytes() const
{
    size_t cells = 0;
    for (const auto& part : groupStats)
        for (const DepthStats& s : part)
            cells += s.counts.capacity();
    for (const auto& part : rankStats)
        for (const DepthHistogram& h : part)
            cells += h.counts.capacity();
    return static_cast<int64>(sizeof(*this) + cells * sizeof(int64));
}
