#ifndef ALGO_METRICS_ALIGNMENTSTAT_H
#define ALGO_METRICS_ALIGNMENTSTAT_H

// "AlignmentStat": how the reads aligned, per pair category (first reads,
// second reads, all paired reads, unpaired reads): read counts, aligned and
// high-quality aligned bases, mismatch, error and indel rates against the
// reference, bad cycles, strand balance, chimeric pairs and reads starting
// with an adapter. Secondary and supplementary alignments are left out.

#include <string>
#include <vector>

#include "algo/metrics/multicategroyreadmetric.h"
#include "algo/metrics/readmetricsalgo.h"

// The adapter option's text cut at every comma (empty pieces kept); an empty
// text gives no adapters.
std::vector<std::string> parseAdapterList(const std::string& text);
// Every 16-base window of each adapter holding at most one "N", and its
// reverse complement, once each.
std::vector<std::string> buildAdapterKmers(const std::vector<std::string>& adapters);
// A, C, G, T, N complemented, the order reversed.
std::string reverseComplement(const std::string& kmer);
// The first 16 stored bases equal some k-mer but for at most one position.
bool matchesAdapter(const std::vector<std::string>& kmers, const char* bases, int32 length);

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters)
        : adapterKmers(buildAdapterKmers(adapters))
    {}
    ReadMetrics* create() const override;

    std::vector<std::string> adapterKmers;
    // A pair whose absolute template length exceeds this is chimeric.
    int64 maxInsertSize = 100000;
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    // The 21 values in column order.
    enum Column {
        TOTAL_READS,
        PF_READS,
        PCT_PF_READS,
        PF_NOISE_READS,
        PF_READS_ALIGNED,
        PCT_PF_READS_ALIGNED,
        PF_ALIGNED_BASES,
        PF_HQ_ALIGNED_READS,
        PF_HQ_ALIGNED_BASES,
        PF_HQ_ALIGNED_Q20_BASES,
        PF_HQ_MEDIAN_MISMATCHES,
        PF_MISMATCH_RATE,
        PF_HQ_ERROR_RATE,
        PF_INDEL_RATE,
        MEAN_READ_LENGTH,
        READS_ALIGNED_IN_PAIRS,
        PCT_READS_ALIGNED_IN_PAIRS,
        BAD_CYCLES,
        STRAND_BALANCE,
        PCT_CHIMERAS,
        PCT_ADAPTER,
        COLUMN_COUNT
    };

    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder* params) : params(params) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return counts[TOTAL_READS]; }
    int64 size() const override;

    const AlignmentSummaryMetricBuilder* params;
    int64 adapterReads = 0;
    int64 forwardAlignedReads = 0;
    int64 chimeraCandidates = 0;
    int64 chimeras = 0;
    int64 readLengthSum = 0;
    int64 indelEvents = 0;
    int64 mismatchingBases = 0;
    // Entry c: the reads with a mismatch or no-call at cycle c (1-based).
    std::vector<int64> badCycles;
    // Entry m: the reads with m mismatches (high-quality reads; others at 0).
    std::vector<int64> mismatchHistogram;
    // The count columns; the others are derived by finalize.
    int64 counts[COLUMN_COUNT] = {};
    double ratios[COLUMN_COUNT] = {};

private:
    void addBadCycle(int32 cycle);
    void alignedBases(const BAMRead& read, const RefWindow& ref, bool hq);
    void chimeraAccounting(const BAMRead& read, bool hq);
};

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : builder(adapters) {}
    ReadMetrics* create() const override;

    AlignmentSummaryMetricBuilder builder;
};

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(AlgoSettings* settings, int argc, char** argv);
};

#endif
