#ifndef ALGO_METRICS_MEANQUALITYBYCYCLE_H
#define ALGO_METRICS_MEANQUALITYBYCYCLE_H

// "MeanQualityByCycle": the mean base quality at each sequencing cycle,
// first (and unpaired) reads in cycles 1..n, second reads of pairs after
// them in n+1..2n, where n is the longest read counted. QC-failed,
// secondary and supplementary reads are left out. The algorithm's second
// metric is the original-quality form, which collects nothing and prints an
// empty table.

#include "algo/metrics/readmetricsalgo.h"

// The filter switches shared by the quality-by-cycle metrics.
struct QualityMetricSwitches {
    bool skipUnmapped = false;
    bool skipQcFail = true;
    bool countNoCalls = false; // quality distribution only
    bool oqForm = false;

    // The reads both metrics ignore.
    bool ignores(uint16_t flag) const
    {
        return (skipQcFail && (flag & 0x200)) || (skipUnmapped && (flag & 0x4)) || (flag & 0x900);
    }
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    explicit MeanQualityByCycleMetricBuilder(bool oqForm) { switches.oqForm = oqForm; }
    ReadMetrics* create() const override;

    QualityMetricSwitches switches;
};

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const QualityMetricSwitches* switches) : switches(switches) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return reads; }
    int64 size() const override;

    const QualityMetricSwitches* switches;
    // Per cycle; all four as long as the longest read counted or merged.
    std::vector<double> firstSums, secondSums;
    std::vector<int64> firstCounts, secondCounts;
    int64 reads = 0;

private:
    void grow(size_t cycles);
};

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(AlgoSettings* settings, int argc, char** argv);
};

#endif
