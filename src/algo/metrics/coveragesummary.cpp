// The summary tables of CoverageMetrics, drawn from its histograms: per
// interval as intervals finish, and per group, rank and gene at the end.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "algo/metrics/metricsetup.h"
#include "base/outputstage.h"

namespace {

// Every mean and percentage gets 1e-12, so a value exactly halfway between
// two printable decimals prints the higher one.
const double nudge = 1e-12;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A zero sum returns before the division, so a count of zero does no harm when nothing was summed.
// The nudge settles exact halves: sum 1 over count 8 is 0.125 and prints as 0.13 with two
// decimals.
double meanOf(int64 sum, int64 count)
{
    return sum == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count) + nudge;
}

// The upper edge of the bin where the q-quantile falls; ">high" in the last.
std::string quantile(const DepthHistogram& h, const HistogramBins& bins, double q)
{
    if (h.counts.empty())
        return "1";
    // r counts the bins taken until their sum reaches the target, so edges[r] is where the last
    // taken bin ends. Counts 2, 5, 3 with q 0.25 give target 2.5; two bins are taken (sum 2, then
    // 7) and edges[2] is returned. A zero target takes none, hence the step to 1. Taking all bins
    // puts the quantile in the last one, which has no upper edge.
    double target = static_cast<double>(h.n) * q;
    size_t r = 0;
    double sum = 0;
    while (r < h.counts.size() && sum < target)
        sum += static_cast<double>(h.counts[r++]);
    if (r == 0)
        r = 1;
    if (r < h.counts.size())
        return std::to_string(bins.edges[r]);
    return ">" + std::to_string(bins.high);
}

// Sums from the bin holding the threshold up to the last, and that first bin counts whole: with
// edges 0, 10, 20 a threshold of 15 also counts depths 10 to 14. An empty histogram prints as 0.0.
double percentAbove(const DepthHistogram& h, const HistogramBins& bins, int32 threshold)
{
    if (h.n == 0 || h.counts.empty())
        return nudge;
    size_t b = static_cast<size_t>(bins.binOf(threshold));
    int64 above = 0;
    for (size_t k = b; k < h.counts.size(); ++k)
        above += h.counts[k];
    return static_cast<double>(above) * 100 / static_cast<double>(h.n) + nudge;
}

// Entry k becomes the number of values in bin k or above, so 2, 5, 3 turns into 10, 8, 3 and entry
// 0 holds the total. The loop runs down from the last bin because each sum needs the finished one
// after it.
std::vector<int64> cumulative(const std::vector<int64>& counts)
{
    std::vector<int64> s(counts);
    for (size_t k = s.size(); k-- > 1;)
        s[k - 1] += s[k];
    return s;
}

// Gives the lower edge of the median's bin, whereas quantile prints the upper one: counts 2, 5, 3
// have target 5, reached in bin 1, so this returns edges[1] and quantile at 0.5 gives edges[2].
// With no values the result is edges[0], which is 0.
int32 medianEdge(const DepthHistogram& h, const HistogramBins& bins)
{
    double target = static_cast<double>(h.n) * 0.5;
    size_t k = 0;
    if (target > 0) {
        double sum = 0;
        for (k = 0; k < h.counts.size(); ++k) {
            sum += static_cast<double>(h.counts[k]);
            if (sum >= target)
                break;
        }
        k = std::min(k, h.counts.size() - 1);
    }
    return bins.edges[k];
}

// The ranked table: a header cell per bin edge, then for i = 1.. a row named
// after i with the cumulative counts of rank i - 1.
std::string rankTable(const std::vector<DepthHistogram>& ranks, const HistogramBins& bins, const char* column,
                      const char* row)
{
    std::string text;
    size_t b = ranks.empty() ? 0 : ranks[0].counts.size();
    for (size_t k = 0; k < b; ++k)
        text += format(column, bins.edges[k]);
    text += "\n";
    for (size_t i = 1; i <= ranks.size(); ++i) {
        text += format(row, i);
        for (int64 c : cumulative(ranks[i - 1].counts))
            text += format("\t%" PRId64, c);
        text += "\n";
    }
    return text;
}

}  // namespace

FILE* CoverageMetrics::openTable(int32 mask, const char* suffix, std::string& path) const
{
    path = summaryFileName(mask, suffix);
    FILE* f = openStagedFile(path);
    if (!f)
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(errno));
    return f;
}

// Columns have to stay in the order in which groupCells writes its values: sum, mean, three
// quantiles, then one per threshold.
std::string CoverageMetrics::groupColumns(const Partition& part) const
{
    std::string h;
    for (const std::string& l : part.labels) {
        h += "\t" + l + "_total_cvg\t" + l + "_mean_cvg\t" + l + "_granular_Q1\t" + l + "_granular_median\t" + l +
             "_granular_Q3";
        for (int32 t : covThresholds)
            h += format("\t%s_%%_above_%d", l.c_str(), t);
    }
    return h;
}

// The caller supplies the mean because the divisor differs: the interval and run tables divide by
// all counted loci, the gene table by the group's own n.
std::string CoverageMetrics::groupCells(const DepthStats& s, double mean) const
{
    std::string c = format("\t%" PRId64 "\t%.2f\t", s.depthSum, mean) + quantile(s, bins, 0.25) + "\t" +
                    quantile(s, bins, 0.5) + "\t" + quantile(s, bins, 0.75);
    for (int32 t : covThresholds)
        c += format("\t%.1f", percentAbove(s, bins, t));
    return c;
}

// Feeds one interval's statistics three ways: group medians into intervalStats, a row per
// partition into the interval summary, and the whole accumulator into geneCoverage.
// writeIntervalStatistics and writeGeneSummary read the first and last of these, so they must run
// after the final interval.
void CoverageMetrics::finishInterval(const Interval& interval, const CoverageStats& stats)
{
    // An interval without counted loci has no groups to report.
    if (stats.loci > 0) {
        if (intervalStats.size() < partitions.size())
            intervalStats.resize(partitions.size());
        if (intervalSummaryFiles.size() < partitions.size()) {
            intervalSummaryFiles.resize(partitions.size(), nullptr);
            intervalSummaryPaths.resize(partitions.size());
        }
        for (size_t p = 0; p < partitions.size() && p < stats.groupStats.size(); ++p) {
            const std::vector<DepthStats>& groups = stats.groupStats[p];
            std::vector<DepthHistogram>& ranks = intervalStats[p];
            if (ranks.empty()) {
                ranks.resize(groups.size());
                for (DepthHistogram& h : ranks) {
                    h.bins = &bins;
                    h.counts.assign(bins.binTotal(), 0);
                }
            }
            std::vector<int32> edges;
            for (const DepthStats& g : groups)
                edges.push_back(medianEdge(g, bins));
            // Descending order makes rank j the (j+1)-th highest median, whichever group it comes
            // from: medians 10, 30, 20 put 30 in rank 0, 20 in rank 1 and 10 in rank 2. The
            // cumulative count of rank 1 then tells in how many intervals at least two groups
            // reach an edge.
            std::sort(edges.begin(), edges.end(), std::greater<int32>());
            for (size_t j = 0; j < edges.size() && j < ranks.size(); ++j)
                ranks[j].add(edges[j]);
            if (omitIntervalStat)
                continue;
            // The reference stores the opened file in the member, so later intervals append to the
            // same table and the header is written once.
            FILE*& f = intervalSummaryFiles[p];
            if (!f) {
                f = openTable(partitions[p].mask, "interval_summary", intervalSummaryPaths[p]);
                std::string header = "Target\ttotal_coverage\taverage_coverage" + groupColumns(partitions[p]) + "\n";
                fputs(header.c_str(), f);
            }
            // The average divides by the counted loci, not by the interval's length. Start 99 and
            // end 200 print as 100-200.
            std::string row =
                format("%s:%u-%u\t%" PRId64 "\t%.2f", interval.contig ? interval.contig : "", interval.start + 1,
                       interval.end, stats.depthSum, meanOf(stats.depthSum, stats.loci));
            for (const DepthStats& g : groups)
                row += groupCells(g, meanOf(g.depthSum, stats.loci));
            row += "\n";
            fputs(row.c_str(), f);
        }
    }
    if (!geneList)
        return;
    std::vector<const RefSeqGene*> genes;
    if (interval.contig && geneList->geneIntervals(interval.contig, interval.start, interval.end, genes,
                                                   overlappingTranscriptCountMultiple)) {
        // Slot 0 collects intervals without a gene, so a gene sits at its index + 1 and
        // geneCoverage must already be that long. An interval with several genes is added in full
        // to each, so gene totals may exceed the run's.
        for (const RefSeqGene* g : genes)
            geneCoverage[static_cast<size_t>(g->index) + 1].stats.merge(stats);
    } else {
        geneCoverage[0].stats.merge(stats);
    }
}

void CoverageMetrics::writeSummary()
{
    if (omitSampleStat || total.loci == 0)
        return;
    for (size_t p = 0; p < partitions.size(); ++p) {
        std::string path;
        FILE* f = openTable(partitions[p].mask, "summary", path);
        std::string text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
        for (int32 t : covThresholds)
            text += format("\t%%_bases_above_%d", t);
        text += "\n";
        for (size_t g = 0; g < total.groupStats[p].size(); ++g) {
            const DepthStats& s = total.groupStats[p][g];
            text += partitions[p].labels[g] + groupCells(s, meanOf(s.depthSum, total.loci)) + "\n";
        }
        // CoverageStats keeps only the sum of the total depth and no histogram of it, so this row
        // has no quantiles to print.
        text += format("Total\t%" PRId64 "\t%.2f\tN/A\tN/A\tN/A\n", total.depthSum, meanOf(total.depthSum, total.loci));
        fputs(text.c_str(), f);
        closeMetricFile(f, "", path);
    }
}

void CoverageMetrics::writeStatistics()
{
    if (omitSampleStat || total.loci == 0)
        return;
    for (size_t p = 0; p < partitions.size(); ++p) {
        std::string path;
        FILE* f = openTable(partitions[p].mask, "statistics", path);
        const std::vector<DepthStats>& groups = total.groupStats[p];
        size_t b = groups.empty() ? 0 : groups[0].counts.size();
        // The stray ")" belongs to the column names.
        std::string text = "Source_of_reads";
        // Each bin gets one column and the last has no upper edge: edges 0, 1, 5 name
        // from_0_to_1), from_1_to_5) and from_5_to_inf, matching the three counts in a row.
        for (size_t j = 1; j < b; ++j)
            text += format("\tfrom_%d_to_%d)", bins.edges[j - 1], bins.edges[j]);
        if (b)
            text += format("\tfrom_%d_to_inf", bins.edges[b - 1]);
        text += "\n";
        for (size_t g = 0; g < groups.size(); ++g) {
            text += "sample_" + partitions[p].labels[g];
            for (int64 c : groups[g].counts)
                text += format("\t%" PRId64, c);
            text += "\n";
        }
        fputs(text.c_str(), f);
        closeMetricFile(f, "", path);
    }
}

void CoverageMetrics::writeCumulativeCoverage()
{
    if (omitLocusStat || total.loci == 0)
        return;
    for (size_t p = 0; p < partitions.size() && p < total.rankStats.size(); ++p) {
        const std::vector<DepthHistogram>& ranks = total.rankStats[p];
        std::string path;
        FILE* f = openTable(partitions[p].mask, "cumulative_coverage_counts", path);
        // Row i draws on the i-th highest group depth of each locus, so its cell at an edge is the
        // number of loci where at least i groups have that depth or more.
        std::string text = rankTable(ranks, bins, "\tgte_%d", "NSamples_%zu");
        fputs(text.c_str(), f);
        closeMetricFile(f, "", path);
    }
    for (size_t p = 0; p < partitions.size(); ++p) {
        const std::vector<DepthStats>& groups = total.groupStats[p];
        std::string path;
        FILE* f = openTable(partitions[p].mask, "cumulative_coverage_proportions", path);
        std::string text;
        size_t b = groups.empty() ? 0 : groups[0].counts.size();
        for (size_t k = 0; k < b; ++k)
            text += format("\tgte_%d", bins.edges[k]);
        text += "\n";
        for (size_t g = 0; g < groups.size(); ++g) {
            text += partitions[p].labels[g];
            std::vector<int64> s = cumulative(groups[g].counts);
            // s[0] is the group's full count, so the first proportion is 1.00; counts 2, 5, 3
            // print as 1.00, 0.80, 0.30. With empty counts the body isn't entered and s[0] isn't
            // read.
            for (int64 c : s)
                text += format("\t%.2f", static_cast<double>(c) / static_cast<double>(s[0]));
            text += "\n";
        }
        fputs(text.c_str(), f);
        closeMetricFile(f, "", path);
    }
}

void CoverageMetrics::writeIntervalStatistics()
{
    if (omitIntervalStat)
        return;
    for (size_t p = 0; p < intervalStats.size(); ++p) {
        const std::vector<DepthHistogram>& ranks = intervalStats[p];
        if (ranks.empty())
            continue;
        std::string path;
        FILE* f = openTable(partitions[p].mask, "interval_statistics", path);
        std::string text = rankTable(ranks, bins, "\tdepth>=%d", "At_least_%zu_samples");
        fputs(text.c_str(), f);
        closeMetricFile(f, "", path);
    }
}

void CoverageMetrics::writeGeneSummary()
{
    if (geneCoverage.empty())
        return;
    std::map<size_t, std::pair<FILE*, std::string>> files;
    try {
        for (const GeneCoverage& gene : geneCoverage) {
            // A gene with empty groupStats gets no row, and a partition's file is opened only when
            // its first row is due.
            for (size_t p = 0; p < partitions.size() && p < gene.stats.groupStats.size(); ++p) {
                auto it = files.find(p);
                if (it == files.end()) {
                    std::string path;
                    FILE* f = openTable(partitions[p].mask, "gene_summary", path);
                    it = files.emplace(p, std::make_pair(f, path)).first;
                    std::string header = "Gene\ttotal_coverage\taverage_coverage" + groupColumns(partitions[p]) + "\n";
                    fputs(header.c_str(), f);
                }
                std::string row = gene.name + format("\t%" PRId64 "\t%.2f", gene.stats.depthSum,
                                                     meanOf(gene.stats.depthSum, gene.stats.loci));
                for (const DepthStats& g : gene.stats.groupStats[p])
                    row += groupCells(g, g.depthSum == 0 ? nudge : meanOf(g.depthSum, g.n));
                row += "\n";
                fputs(row.c_str(), it->second.first);
            }
        }
    } catch (...) {
        // The map holds plain FILE pointers that it won't close itself, so the files already open
        // are closed here when a later openTable throws.
        for (auto& f : files)
            fclose(f.second.first);
        throw;
    }
    for (auto& f : files)
        closeMetricFile(f.second.first, "", f.second.second);
}
