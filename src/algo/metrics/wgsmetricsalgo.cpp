/*
 * Measures how deeply usable read bases cover the reference and writes the result as a summary row
 * and a depth table. The constructor reads the options and sizes the totals, and init opens the
 * output. An engine clears its counts in beginShard, tallies one window per exec call and hands a
 * copy over in endShard, which mergeResult adds to the shared totals. finish then turns those
 * counts into fractions in place and prints them, so it has to follow the last merge.
 */
#include "algo/metrics/wgsmetricsalgo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/metrics/histogrammedian.h"
#include "algo/metrics/metricsetup.h"
#include "base/javarandom.h"
#include "base/outputstage.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// The largest --coverage_cap: far past any real depth, two histograms of
// 8 MB per engine.
const int kMaxWgsCoverageCap = 1000000;

// The constructor's handler compares these names as strings, including the blank in one of them,
// so a renamed or added row needs the same change there. The null row ends the table.
const OptionEntry wgsOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    // The stored name ends in a blank; users reach it as --coverage_cap,
    // its unique abbreviation.
    {"coverage_cap ", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end unmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity sampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsBuilder("WgsMetricsAlgo");

// The order is that of depthAtLeast and of the PCT_1X to PCT_100X columns in finish. The count 14
// is also written out in the header's array and in the loops of merge and exec, so all of them
// change together.
const int thresholds[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

// Grows the target first, because quality histograms get longer with the highest quality met and
// two shards can differ in length. A shorter or empty source leaves the remaining cells as they
// are.
void addInto(std::vector<int64>& into, const std::vector<int64>& from)
{
    if (into.size() < from.size())
        into.resize(from.size(), 0);
    for (size_t k = 0; k < from.size(); ++k)
        into[k] += from[k];
}

// Judges a reference base, not a read base. Other ambiguity letters such as R or Y still count as
// territory.
bool counted(char base)
{
    return base != 'N' && base != 'n' && base != '.';
}

// Uniform draws of an index by weight, by rejection.
class WeightedIndexSampler {
public:
    // Keeps references, so the weights and the generator must outlive the sampler. The weights
    // must not be empty and should be scaled to a maximum of 1: with weights 1 and 0.5, index 0 is
    // always accepted and index 1 half the time, which draws them 2 to 1.
    WeightedIndexSampler(const std::vector<double>& weights, JavaUtil::Random& random) : w(weights), rng(random) {}
    int draw()
    {
        // The limit bounds the time when few weights are positive. If one of 127 weights is 1 and
        // the others are 0, a try succeeds with chance 1/127, and about 0.9 percent of draws use
        // up all 600 tries and give 0.
        for (int tries = 0; tries < 600; ++tries) {
            int i = static_cast<int>(rng.nextDouble() * static_cast<double>(w.size()));
            double weight = w[static_cast<size_t>(i)];
            // Most qualities never occur: their draw cannot be accepted, but
            // the stream still advances by the second double's two steps.
            if (weight <= 0) {
                rng.skipDouble();
                continue;
            }
            if (rng.nextDouble() < weight)
                return i;
        }
        return 0;
    }

private:
    const std::vector<double>& w;
    JavaUtil::Random& rng;
};

// Masks a read's qualities: 0xFF keeps those stored, 0 turns the 0xFF
// marker of a read stored without qualities into quality 0, so its bases
// fall under the base-quality exclusion instead of counting as Q255.
uint8_t storedQualMask(const Read& read)
{
    return read.storedWithoutQuals() ? 0 : 0xFF;
}

}  // namespace

// Simulates quality sums for k supporting reads, turns them into the chance of passing the
// threshold at depth n, then weights that by the binomial chance of k out of n and by p[n].
// Without depths, qualities or samples the answer is 0.
double theoreticalHetSensitivity(const std::vector<double>& q, const std::vector<double>& p, int samples,
                                 double logOdds)
{
    // Only depths 0 to 1000 take part, and the share of p beyond them adds nothing. The bound also
    // limits the tables: 1001 lists of 10000 samples take about 40 MB.
    size_t depths = std::min<size_t>(p.size(), 1001);
    if (depths == 0 || q.empty() || samples <= 0)
        return 0;
    // Dividing by the largest share gives the commonest quality weight 1, so the sampler rejects
    // as few draws as possible while the proportions stay the same.
    double top = *std::max_element(q.begin(), q.end());
    std::vector<double> weights(q.size());
    for (size_t i = 0; i < q.size(); ++i)
        weights[i] = top > 0 ? q[i] / top : 0;
    JavaUtil::Random rng(51);
    WeightedIndexSampler sampler(weights, rng);
    // Sums of at most 1000 qualities below 256 fit 32 bits.
    std::vector<std::vector<int32>> sums(depths, std::vector<int32>(static_cast<size_t>(samples)));
    // One sample is a running sum, so sums[k] holds totals of k draws. Draws of 30, 20 and 35
    // store 0, 30 and 50; the last draw is not stored but still advances the generator. Swapping
    // the two loops would change the results for the same seed.
    for (int s = 0; s < samples; ++s) {
        int32 running = 0;
        for (size_t k = 0; k < depths; ++k) {
            sums[k][static_cast<size_t>(s)] = running;
            running += sampler.draw();
        }
    }
    std::vector<double> threshold(depths);
    // Phred scale: the log-odds plus t times the base-10 logarithm of 2. With logOdds 3 and depth
    // 10 the threshold is about 60.1, so two supporting bases of quality 30 fall just short and
    // three pass.
    for (size_t t = 0; t < depths; ++t)
        threshold[t] = 10 * (logOdds + static_cast<double>(t) * 0.3010299956639812);
    // Tail fractions F[k][t]: the share of list k at or above threshold t.
    std::vector<std::vector<double>> tail(depths, std::vector<double>(depths, 0.0));
    for (size_t k = 0; k < depths; ++k) {
        std::vector<int32>& list = sums[k];
        // Sorting lets j move only forward, since the thresholds rise with t, so one pass over the
        // list serves them all. Once j reaches the end, the remaining fractions keep their initial
        // 0.
        std::sort(list.begin(), list.end());
        size_t j = 0;
        for (size_t t = 0; t < depths; ++t) {
            while (j < list.size() && static_cast<double>(list[j]) < threshold[t])
                ++j;
            if (j == list.size())
                break;
            tail[k][t] = static_cast<double>(samples - static_cast<int64>(j)) / samples;
        }
    }
    double result = 0;
    // Holds the chances of k successes in n fair trials, starting with n = 0. Each row comes from
    // the one before, which avoids large factorials: {0.5, 0.5} gives {0.25, 0.5, 0.25}, where the
    // middle value is 0.5 * 2 / 2.
    std::vector<double> row(1, 1.0), next;
    for (size_t n = 0; n < depths; ++n) {
        if (n > 0) {
            next.assign(n + 1, 0.0);
            // With n at most 1000 this power is still a normal double and does not underflow to 0.
            next[0] = std::pow(0.5, static_cast<double>(n));
            for (size_t k = 1; k + 1 <= n; ++k)
                next[k] = row[k - 1] * static_cast<double>(n) / (2.0 * static_cast<double>(k));
            next[n] = next[0];
            row.swap(next);
        }
        double sum = 0;
        for (size_t k = 0; k <= n; ++k)
            sum += row[k] * tail[k][n];
        result += p[n] * sum;
    }
    return result;
}

// ---- Stats ----

void WgsMetricsAlgo::Stats::merge(const Stats& o)
{
    // Adds only what exec counts. The mean, deviation, median and sensitivity fields are left out
    // because finalize derives them from the summed counts, so a new counter needs a line here.
    territory += o.territory;
    excMapq += o.excMapq;
    excDupe += o.excDupe;
    excUnpaired += o.excUnpaired;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excCapped += o.excCapped;
    for (int t = 0; t < 14; ++t)
        depthAtLeast[t] += o.depthAtLeast[t];
    addInto(baseQualHist, o.baseQualHist);
    addInto(unfilteredDepthHist, o.unfilteredDepthHist);
    addInto(highQualityDepthHist, o.highQualityDepthHist);
}

// Overwrites the exclusion and depth counts with fractions, so it may run only once and nothing
// can be merged afterwards. With no territory it returns early and the derived values stay 0,
// which avoids dividing by 0.
void WgsMetricsAlgo::Stats::finalize(const Param& param)
{
    if (territory == 0)
        return;
    const std::vector<int64>& h = highQualityDepthHist;
    // n equals the territory, because exec adds one histogram entry for each counted position; sum
    // is the number of bases kept after capping.
    double n = 0, sum = 0;
    for (size_t v = 0; v < h.size(); ++v) {
        n += static_cast<double>(h[v]);
        sum += static_cast<double>(v) * static_cast<double>(h[v]);
    }
    meanCoverage = sum / n;
    double squares = 0;
    for (size_t v = 0; v < h.size(); ++v)
        squares += static_cast<double>(h[v]) * (static_cast<double>(v) - meanCoverage) *
                   (static_cast<double>(v) - meanCoverage);
    sdCoverage = std::sqrt(squares / (n - 1));
    medianCoverage = histogramMedian(h);
    // Depths on both sides of the median fold onto one key: with a median of 30, depths 28 and 32
    // both add to deviation 2.
    std::map<double, int64> deviation;
    for (size_t v = 0; v < h.size(); ++v)
        deviation[std::fabs(static_cast<double>(v) - medianCoverage)] += h[v];
    madCoverage = histogramMedian(deviation, true);

    // The denominator is kept plus excluded bases, so 90 kept and 10 excluded give a total of 0.1.
    // The sum of the exclusions is taken before the loop below overwrites its terms.
    double bases = sum;
    double excluded = excMapq + excDupe + excUnpaired + excBaseq + excOverlap + excCapped;
    excTotal = excluded / (bases + excluded);
    for (double* e : {&excMapq, &excDupe, &excUnpaired, &excBaseq, &excOverlap, &excCapped})
        *e /= bases + excluded;
    for (double& d : depthAtLeast)
        d /= static_cast<double>(territory);

    // Both histograms are scaled to sum to 1. They come from the unfiltered counts, so
    // min_base_qual and the overlap rule do not shape the sensitivity. Without any such base both
    // results stay 0.
    double qSum = 0, pSum = 0;
    for (int64 c : baseQualHist)
        qSum += static_cast<double>(c);
    for (int64 c : unfilteredDepthHist)
        pSum += static_cast<double>(c);
    if (qSum > 0 && pSum > 0) {
        std::vector<double> q(baseQualHist.size()), p(unfilteredDepthHist.size());
        for (size_t i = 0; i < q.size(); ++i)
            q[i] = static_cast<double>(baseQualHist[i]) / qSum;
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<double>(unfilteredDepthHist[i]) / pSum;
        hetSnpSensitivity = theoreticalHetSensitivity(q, p, param.sampleSize, 3.0);
        // Phred scale of the chance to miss the SNP: a sensitivity of 0.99 gives 20, and 0.999
        // gives 30.
        hetSnpQ = std::round(-10.0 * std::log10(1.0 - hetSnpSensitivity));
    }
}

// ---- Algorithm ----

WgsMetricsAlgo::WgsMetricsAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(wgsOptions);
    if (printMetricHelp(*this, "\\\n         wgs_metrics.txt", &parser))
        return;
    int first = parseMetricOptions(parser, argc, argv, name, ": invalid option", true,
                                   [&](const char* option, const char* value) {
                                       std::string o = option;
                                       if (o == "min_map_qual")
                                           param.minMapQual = static_cast<int32>(optionInteger(name, option, value));
                                       else if (o == "min_base_qual")
                                           param.minBaseQual = static_cast<int32>(optionInteger(name, option, value));
                                       else if (o == "coverage_cap ")
                                           param.coverageCap = static_cast<int32>(optionInteger(name, option, value));
                                       else if (o == "include_unpaired")
                                           param.includeUnpaired = parseTrueFalse(name, option, value);
                                       else if (o == "base_qual_histogram")
                                           param.baseQualHistogram = parseTrueFalse(name, option, value);
                                       else if (o == "sample_size")
                                           param.sampleSize = static_cast<int32>(optionInteger(name, option, value, 1));
                                   });
    // The histograms and the capping need a cap of at least 0; each engine
    // and the totals hold two histograms of cap + 1 counts, so a cap past
    // any real depth would only cost memory (1e8 took 10 GB).
    if (param.coverageCap < 0 || param.coverageCap > kMaxWgsCoverageCap)
        throw std::invalid_argument(name + ": coverage_cap must be between 0 and " +
                                    std::to_string(kMaxWgsCoverageCap));
    const char* path = metricOutputArgument(name, argc, argv, first);
    requireReferenceAndReads(name, settings);
    outputPath = path;
    // Sizing the totals here makes finish print a full table even if no shard adds a count. Depths
    // 0 to the cap need cap + 1 cells, 251 for the default; the quality histogram grows in merge
    // if a higher quality turns up.
    totals.baseQualHist.assign(127, 0);
    totals.unfilteredDepthHist.assign(static_cast<size_t>(param.coverageCap) + 1, 0);
    totals.highQualityDepthHist.assign(static_cast<size_t>(param.coverageCap) + 1, 0);
}

// The output is made here, once the driver has checked it against the
// run's inputs, never while the algorithm is built.
void WgsMetricsAlgo::init()
{
    Algo::init();
    output = openStagedFile(outputPath);
    if (!output)
        throw std::invalid_argument(name + ": failed to create output file " + outputPath + ": " + strerror(errno));
}

WgsMetricsAlgo::~WgsMetricsAlgo()
{
    // Only after a failed run: finish closes it with a check otherwise.
    if (output)
        fclose(output);
}

Algo::Engine* WgsMetricsAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void WgsMetricsAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    // Takes ownership, so the result is freed even if the merge throws. A null result or one of
    // another type fails the cast and adds nothing.
    std::unique_ptr<Algo::Result> owned(result);
    if (Result* r = dynamic_cast<Result*>(result))
        totals.merge(r->stats);
}

std::vector<std::string> WgsMetricsAlgo::outputFiles() const
{
    return {outputPath};
}

void WgsMetricsAlgo::finish()
{
    totals.finalize(param);
    std::ostringstream out;
    // Five significant digits apply to the doubles only: a mean of 31.23456 prints as 31.235,
    // while the integer territory and the histogram counts print in full.
    out.precision(5);
    // The values below are written by position, so these names must keep their order: the
    // territory, eleven statistics, the fourteen depth fractions and the two sensitivity values.
    // The row ends in a tab, like the header.
    out << "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
           "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
           "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
           "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    const Stats& s = totals;
    out << s.territory << '\t';
    for (double v : {s.meanCoverage, s.sdCoverage, s.medianCoverage, s.madCoverage, s.excMapq, s.excDupe, s.excUnpaired,
                     s.excBaseq, s.excOverlap, s.excCapped, s.excTotal})
        out << v << '\t';
    for (double v : s.depthAtLeast)
        out << v << '\t';
    out << s.hetSnpSensitivity << '\t' << s.hetSnpQ << '\t' << "\n\n";
    out << (param.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                    : "coverage\thigh_quality_coverage_count\t\n");
    // One row index serves both columns: row 30 shows the positions at depth 30 and, if asked for,
    // the bases of quality 30. Rows run from 0 to the coverage cap, and qualities past the end of
    // their histogram print 0.
    for (size_t i = 0; i < s.highQualityDepthHist.size(); ++i) {
        out << i << '\t' << s.highQualityDepthHist[i];
        if (param.baseQualHistogram)
            out << '\t' << (i < s.baseQualHist.size() ? s.baseQualHist[i] : 0);
        out << '\n';
    }
    std::string text = out.str();
    fwrite(text.data(), 1, text.size(), output);
    closeMetricFile(output, name, outputPath);
}

int64_t WgsMetricsAlgo::Result::memoryFootprint() const
{
    // Uses capacity instead of size, since that is what the vectors hold in memory, at 8 bytes per
    // count. The result is reported as at least 1024 bytes.
    int64_t cells = static_cast<int64_t>(stats.baseQualHist.capacity() + stats.unfilteredDepthHist.capacity() +
                                         stats.highQualityDepthHist.capacity());
    return std::max<int64_t>(1024, static_cast<int64_t>(sizeof(*this)) + cells * 8);
}

// ---- Engine ----

void WgsMetricsAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    // Leaves the histograms empty; exec sizes them when it first has a window with reference. A
    // shard without one returns empty histograms, which merge accepts.
    stats = Stats();
}

Algo::Result* WgsMetricsAlgo::Engine::endShard()
{
    Result* r = new Result;
    r->stats = stats;
    return r;
}

// Needs `ref` loaded from `from` on, and `into` long enough for the part of the read inside the
// window. It increments instead of setting, so mates added to one buffer show as counts above 1.
void WgsMetricsAlgo::Engine::addGoodBases(const Read& read, Locus from, Locus end, std::vector<int32>& into,
                                          Locus intoStart)
{
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    const uint8_t mask = storedQualMask(read);
    CigarBlockIter it;
    CigarBlockIter::init(read, it, from, end, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        int32 i = it.blockReadStart;
        for (Locus p = it.blockRefStart; p < it.refCursor && i < read.length; ++p, ++i) {
            // Positions without a usable reference base are skipped altogether: they add neither
            // depth nor an exclusion.
            if (!counted(ref[p - from]))
                continue;
            int q = quals[i] & mask;
            // Quality 2 and below fails even when min_base_qual is set lower, so a minimum of 0
            // still rejects it. An N in the read is booked under base quality as well.
            if (q > 2 && q >= param->minBaseQual && bases[i] != 'N')
                ++into[p - intoStart];
            else
                stats.excBaseq += 1;
        }
    }
}

// Handles one window: loads the reference and reads, filters reads and counts unfiltered depth,
// groups the retained reads by name to count overlapping mates once, then books the depth of each
// position.
void WgsMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    spanStart = to;
    const Shard& shard = context->shard;
    const int32 cap = param->coverageCap;
    int got;
    {
        static NamedTimer* const timer = findNamedTimer("fetch_ref");
        TimerScope scope(timer);
        ref.resize(to > from ? to - from : 0);
        got = ref.empty() ? 0 : fetchReferenceOrThrow(context->ref, algo->name, shard.contig, from, to, ref.data());
    }
    if (got < 1)
        return;
    // The window ends where the returned reference ends, so a shorter answer than asked for
    // shortens the whole step.
    Locus end = from + static_cast<Locus>(got);
    size_t n = end - from;
    fetched.clear();
    {
        static NamedTimer* const timer = findNamedTimer("fetch");
        TimerScope scope(timer);
        context->reads->fetchReads(from, end, 0x304, fetched);
    }
    Locus owner = stepReadCutoff(shard, from);
    unfiltered.assign(n, 0);
    highQuality.assign(n, 0);
    retained.clear();
    for (const Read* r : fetched) {
        // A read that spans two steps can be fetched in both. Only the step that owns its start
        // books its aligned length, over the whole read and not just the window; elsewhere the
        // length stays 0, so an exclusion is not booked twice. Depth is instead counted by window.
        bool owned = r->pos >= owner;
        int64 aligned = 0;
        if (owned) {
            CigarBlockIter it;
            CigarBlockIter::init(*r, it, r->pos, r->end, CIGAR_CLASS_MATCH);
            while (CigarBlockIter::next(*r, it))
                aligned += it.refCursor - it.blockRefStart;
        }
        // The first matching reason takes the read: a duplicate with low mapping quality is booked
        // under mapping quality only. Reordering these tests would move bases between the columns.
        if (r->mapq < param->minMapQual) {
            stats.excMapq += static_cast<double>(aligned);
            continue;
        }
        if (r->flag & BAM_FDUP) {
            stats.excDupe += static_cast<double>(aligned);
            continue;
        }
        // Passes only paired reads whose mate is mapped: flag 1 is kept, while 0 (unpaired) and 9
        // (paired, mate unmapped) are excluded.
        if (!param->includeUnpaired && (r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) != BAM_FPAIRED) {
            stats.excUnpaired += static_cast<double>(aligned);
            continue;
        }
        retained.push_back(r);
        // Unfiltered depth: every base above quality 2 up to the cap.
        const uint8_t* quals = r->quals();
        const uint8_t mask = storedQualMask(*r);
        CigarBlockIter it;
        CigarBlockIter::init(*r, it, from, end, CIGAR_CLASS_MATCH);
        while (CigarBlockIter::next(*r, it)) {
            int32 i = it.blockReadStart;
            for (Locus p = it.blockRefStart; p < it.refCursor && i < r->length; ++p, ++i) {
                int q = quals[i] & mask;
                int32& u = unfiltered[p - from];
                // The quality histogram and the depth rise together, so their totals agree. At a
                // position that has reached the cap, later bases enter neither, which makes the
                // fetch order matter; this loop therefore runs before the reads are sorted by
                // name.
                if (!counted(ref[p - from]) || q <= 2 || u >= cap)
                    continue;
                if (stats.baseQualHist.size() <= static_cast<size_t>(q))
                    stats.baseQualHist.resize(static_cast<size_t>(q) + 1, 0);
                ++stats.baseQualHist[static_cast<size_t>(q)];
                ++u;
            }
        }
    }
    {
        static NamedTimer* const timer = findNamedTimer("find_overlaps");
        TimerScope scope(timer);
        // Puts reads of one name next to each other for the grouping below. Comparing pointers on
        // equal names gives a consistent order, and the order within a group does not affect the
        // counts.
        std::sort(retained.begin(), retained.end(), [](const Read* a, const Read* b) {
            int c = strcmp(a->name, b->name);
            return c != 0 ? c < 0 : a < b;
        });
    }
    for (size_t p = 0; p < n; ++p)
        stats.territory += counted(ref[p]);
    for (size_t k = 0; k < retained.size();) {
        size_t e = k + 1;
        while (e < retained.size() && !strcmp(retained[e]->name, retained[k]->name))
            ++e;
        if (e == k + 1) {
            addGoodBases(*retained[k], from, end, highQuality, from);
        } else {
            // Mates over one position count once; the rest is overlap.
            Locus lo = retained[k]->pos, hi = retained[k]->end;
            // Finds the span that covers all reads of the group, then clips it to the window. The
            // test after it skips groups with nothing inside and keeps hi - lo from going below 0.
            for (size_t g = k; g < e; ++g) {
                lo = std::min(lo, retained[g]->pos);
                hi = std::max(hi, retained[g]->end);
            }
            lo = std::max(lo, from);
            hi = std::min(hi, end);
            if (lo < hi) {
                group.assign(hi - lo, 0);
                for (size_t g = k; g < e; ++g)
                    addGoodBases(*retained[g], from, end, group, lo);
                for (Locus p = lo; p < hi; ++p) {
                    // Of c good bases with one name, one counts as depth and c - 1 as overlap. If
                    // one mate is good and the other bad, the depth is still 1 and the bad base is
                    // already in excBaseq.
                    int32 c = group[p - lo];
                    if (c > 0) {
                        ++highQuality[p - from];
                        stats.excOverlap += c - 1;
                    }
                }
            }
        }
        k = e;
    }
    // Does its work on the first counted step of a shard, since beginShard emptied the histograms.
    // Both must have a cell for the cap itself before the loop below indexes them.
    if (stats.highQualityDepthHist.size() < static_cast<size_t>(cap) + 1) {
        stats.highQualityDepthHist.resize(static_cast<size_t>(cap) + 1, 0);
        stats.unfilteredDepthHist.resize(static_cast<size_t>(cap) + 1, 0);
    }
    for (size_t p = 0; p < n; ++p) {
        if (!counted(ref[p]))
            continue;
        int32 d = highQuality[p];
        // With a cap of 250, depth 260 books 10 bases as capped and lands in cell 250. The
        // thresholds below see the capped depth, so a cap of 40 leaves the counts for 50 and above
        // at 0.
        if (d > cap) {
            stats.excCapped += d - cap;
            d = cap;
        }
        ++stats.highQualityDepthHist[static_cast<size_t>(d)];
        // The counts are cumulative: a depth of 12 raises those for 1, 5 and 10.
        for (int t = 0; t < 14; ++t)
            stats.depthAtLeast[t] += d >= thresholds[t];
        ++stats.unfilteredDepthHist[static_cast<size_t>(std::min(unfiltered[p], cap))];
    }
    // Must stay last: `retained` points into these reads, and its pointers are not used again
    // before the next step clears them.
    context->reads->recycle(fetched);
}
