#ifndef ALGO_METRICS_QUALDISTRIBUTION_H
#define ALGO_METRICS_QUALDISTRIBUTION_H

// "QualDistribution": how many bases carry each quality value 0..127,
// no-call bases left out. QC-failed, secondary and supplementary reads are
// left out. The second metric is the original-quality form, which collects
// nothing and prints an empty table.

#include "algo/metrics/meanqualitybycycle.h"

class QualityDistributionMetric : public OneTableReadMetrics {
public:
    explicit QualityDistributionMetric(const QualityMetricSwitches* switches) : switches(switches) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 size() const override { return sizeof(*this); }

    const QualityMetricSwitches* switches;
    // Every byte value counts (nothing indexes past the table); the table
    // prints qualities 0..127.
    int64 histogram[256] = {};
};

using QualityDistributionMetricBuilder = SwitchedMetricsFactory<QualityDistributionMetric, QualityMetricSwitches>;

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(AlgoSettings* settings, int argc, char** argv);
};

#endif
