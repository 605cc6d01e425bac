#ifndef ALGO_METRICS_MEANQUALITYBYCYCLE_H
#define ALGO_METRICS_MEANQUALITYBYCYCLE_H

// "MeanQualityByCycle": the mean base quality at each sequencing cycle,
// first (and unpaired) reads in cycles 1..n, second reads of pairs after
// them in n+1..2n, where n is the longest read counted. QC-failed,
// secondary and supplementary reads are left out. The algorithm's second
// metric is the original-quality form, which collects nothing and prints an
// empty table.

#include "algo/metrics/readmetricsalgo.h"
#include "readdata/bam/bamrecord.h"

// The filter switches shared by the quality-by-cycle metrics.
struct QualityMetricSwitches {
    bool skipUnmapped = false;
    bool skipQcFail = true;
    bool countNoCalls = false;  // quality distribution only
    bool oqForm = false;

    // The switches of the plain form (false) or the original-quality form.
    static QualityMetricSwitches form(bool oq)
    {
        QualityMetricSwitches s;
        s.oqForm = oq;
        return s;
    }

    // The reads both metrics ignore.
    bool ignores(uint16_t flag) const
    {
        return (skipQcFail && (flag & BAM_FQCFAIL)) || (skipUnmapped && (flag & BAM_FUNMAP)) ||
               (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY));
    }
};

class MeanQualityByCycleMetric : public OneTableReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const QualityMetricSwitches* switches) : switches(switches) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 size() const override;

    const QualityMetricSwitches* switches;
    // Per cycle; all four as long as the longest read counted or merged.
    std::vector<double> firstSums, secondSums;
    std::vector<int64> firstCounts, secondCounts;

private:
    void grow(size_t cycles);
};

using MeanQualityByCycleMetricBuilder = SwitchedMetricsFactory<MeanQualityByCycleMetric, QualityMetricSwitches>;

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(AlgoSettings* settings, int argc, char** argv);
};

#endif
