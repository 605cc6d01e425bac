/*
 * Counts read pairs by insert size and turns the counts of each orientation into a summary row and
 * a histogram column. handleRead adds one qualifying read to the histogram of its orientation, and
 * merge adds up the histograms of two metrics. finalize then totals the pairs, decides which
 * orientations are reported and has computeStats fill their statistics. That step also cuts the
 * long tail off the histograms, so counting and merging belong before finalize, and titles and
 * lines after it.
 */
#include "algo/metrics/insertsizemetricalgo.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>

#include "algo/metrics/histogrammedian.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo");

// Both arrays are indexed by PairOrientation and must keep the order of the enum.
const char* const orientationNames[ORIENT_COUNT] = {"FR", "TANDEM", "RF"};
const char* const countColumns[ORIENT_COUNT] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count",
                                                "\tAll_Reads.rf_count"};
// Parallel to InsertSizeStats::widths; reaching the last share, 0.99, ends the widening in
// computeStats.
const double widthShares[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

int64 countOf(const std::map<int, int64>& h, int size)
{
    auto it = h.find(size);
    return it == h.end() ? 0 : it->second;
}

// Needs a non-empty histogram whose counts add up to `pairs`, and an `s` whose widths are still 0.
// Extremes, median, deviation and widths describe the full histogram; `h` is then trimmed in
// place, and the mean and standard deviation describe what is left.
void computeStats(std::map<int, int64>& h, int64 pairs, double deviations, InsertSizeStats& s)
{
    s.readPairs = pairs;
    s.minimum = h.begin()->first;
    s.maximum = h.rbegin()->first;
    // Sizes are whole numbers: the middle pair's sum is exact.
    s.median = histogramMedian(h);
    std::map<double, int64> deviation;
    for (const auto& e : h)
        deviation[std::fabs(e.first - s.median)] += e.second;
    // The two middle deviations are truncated before they are averaged.
    s.medianAbsoluteDeviation = histogramMedian(deviation, true);

    // The window grows by one size at both ends, and each share keeps the first width that reaches
    // it, 0 meaning not reached yet. For sizes 100, 101, 101, 103 it starts at 101 with 2 of 4
    // pairs: width 1 for 10 to 50 %. 100..102 holds 3 pairs: width 3 for 60 and 70 %. 99..103
    // holds all 4: width 5 for the rest.
    int lo = static_cast<int>(s.median), hi = lo;
    int64 width = 1, running = 0;
    while (lo >= s.minimum || hi <= s.maximum) {
        running += countOf(h, lo);
        // In the first step both ends are the same size, which must not be counted twice.
        if (hi != lo)
            running += countOf(h, hi);
        double f = static_cast<double>(running) / static_cast<double>(pairs);
        for (int k = 0; k < 10; ++k) {
            if (s.widths[k] == 0 && f >= widthShares[k])
                s.widths[k] = width;
        }
        if (s.widths[9] != 0)
            break;
        --lo;
        ++hi;
        width += 2;
    }

    // Median 101 and deviation 0.5 give, with 10 deviations, a limit of 106; size 106 itself
    // stays. The limit cannot fall below the smallest size, so at least one entry remains and `n`
    // is not 0.
    int limit = static_cast<int>(s.median + deviations * s.medianAbsoluteDeviation);
    h.erase(h.upper_bound(limit), h.end());
    double sum = 0, n = 0;
    for (const auto& e : h) {
        sum += static_cast<double>(static_cast<int64>(e.first) * e.second);
        n += static_cast<double>(e.second);
    }
    s.mean = sum / n;
    double squares = 0;
    for (const auto& e : h)
        squares += static_cast<double>(e.second) * (e.first - s.mean) * (e.first - s.mean);
    // One pair divides 0 by 0: NaN, as specified.
    s.standardDeviation = std::sqrt(squares / (n - 1));
}

}  // namespace

ReadMetrics* InsertSizeMetricBuilder::create() const
{
    return new InsertSizeMetric;
}

void InsertSizeMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    // Paired, not first of pair, mapped with a mapped mate, primary, not a
    // duplicate: each pair counts once.
    if ((read.flag & BAM_FPAIRED) == 0 ||
        (read.flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY | BAM_FDUP | BAM_FSUPPLEMENTARY)))
        return;
    // The template length is signed by the read's side of the pair; only its magnitude is counted.
    // Pairs with length 0 are left out.
    int size = read.isize < 0 ? -read.isize : read.isize;
    if (size == 0)
        return;
    PairOrientation o;
    bool reverse = read.flag & BAM_FREVERSE;
    // Equal strands make a tandem pair. Otherwise a reverse read is FR when it ends beyond its
    // mate's start, and a forward read is FR when its template length is positive: at position
    // 1000, 300 gives FR and -300 gives RF.
    if (reverse == static_cast<bool>(read.flag & BAM_FMREVERSE))
        o = ORIENT_TANDEM;
    else if (reverse)
        o = read.end > static_cast<Locus>(read.mpos) ? ORIENT_FR : ORIENT_RF;
    else
        // Signed: near a contig start a mate ahead of the read must not wrap
        // round to a distant position and pass for FR.
        o = static_cast<int64>(read.pos) + read.isize > static_cast<int64>(read.pos) ? ORIENT_FR : ORIENT_RF;
    ++histograms[o][size];
}

void InsertSizeMetric::merge(const ReadMetrics& other)
{
    // Only the histograms are added, because finalize derives everything else from them. The cast
    // throws std::bad_cast if `other` is another kind of metric.
    const InsertSizeMetric& o = dynamic_cast<const InsertSizeMetric&>(other);
    for (int k = 0; k < ORIENT_COUNT; ++k)
        for (const auto& e : o.histograms[k])
            histograms[k][e.first] += e.second;
}

void InsertSizeMetric::reset()
{
    for (int k = 0; k < ORIENT_COUNT; ++k) {
        histograms[k].clear();
        pairs[k] = 0;
        reported[k] = false;
        // Fresh statistics matter here: computeStats fills a width only while it is 0.
        stats[k] = InsertSizeStats();
    }
    total = 0;
}

void InsertSizeMetric::finalize()
{
    total = 0;
    for (int k = 0; k < ORIENT_COUNT; ++k) {
        pairs[k] = 0;
        for (const auto& e : histograms[k])
            pairs[k] += e.second;
        total += pairs[k];
    }
    // Truncated, then compared strictly: of 1000 pairs an orientation needs 51 to be reported.
    // With 10 pairs the threshold is 0, so one pair is enough, yet an empty orientation still
    // fails and computeStats is not given an empty histogram.
    int64 threshold = static_cast<int64>(static_cast<double>(total) * minimumPct);
    for (int k = 0; k < ORIENT_COUNT; ++k) {
        reported[k] = pairs[k] > threshold;
        if (reported[k])
            computeStats(histograms[k], pairs[k], deviations, stats[k]);
    }
}

void InsertSizeMetric::titles(std::vector<std::string>& out) const
{
    out.clear();
    out.push_back("MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\t"
                  "MEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\t"
                  "WIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\t"
                  "WIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\t"
                  "WIDTH_OF_99_PERCENT");
    std::string h = "insert_size";
    for (int k = 0; k < ORIENT_COUNT; ++k) {
        if (reported[k])
            h += countColumns[k];
    }
    out.push_back(h);
}

void InsertSizeMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    out.assign(2, std::vector<std::string>());
    char cell[128];
    // The union of the sizes of all reported orientations, in ascending order: each size gets one
    // row, with 0 for an orientation that lacks it. The columns follow the same order and
    // `reported` test as in titles.
    std::set<int> sizes;
    for (int k = 0; k < ORIENT_COUNT; ++k) {
        if (!reported[k])
            continue;
        const InsertSizeStats& s = stats[k];
        snprintf(cell, sizeof cell, "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%" PRId64 "\t", s.median, s.medianAbsoluteDeviation,
                 s.minimum, s.maximum, s.mean, s.standardDeviation, s.readPairs);
        std::string line = cell;
        line += orientationNames[k];
        for (int64 w : s.widths) {
            snprintf(cell, sizeof cell, "\t%" PRId64, w);
            line += cell;
        }
        out[0].push_back(line);
        for (const auto& e : histograms[k])
            sizes.insert(e.first);
    }
    for (int size : sizes) {
        std::string line = std::to_string(size);
        for (int k = 0; k < ORIENT_COUNT; ++k) {
            if (reported[k])
                line += "\t" + std::to_string(countOf(histograms[k], size));
        }
        out[1].push_back(line);
    }
}

int64 InsertSizeMetric::size() const
{
    size_t entries = 0;
    for (const auto& h : histograms)
        entries += h.size();
    // A map node holds the pair and three links and a colour.
    return static_cast<int64>(sizeof(*this) + entries * 48);
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoSettings* settings, int argc, char** argv)
    : ReadMetricsAlgo(settings, argv[0])
{
    if (printHelp("is_metrics", nullptr))
        return;
    // No options: every word after the name is an argument.
    openOutput(argc, argv, 1);
    addMetric(new InsertSizeMetricBuilder);
}
