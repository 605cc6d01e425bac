#ifndef ALGO_METRICS_QUALITYYIELD_H
#define ALGO_METRICS_QUALITYYIELD_H

// "QualityYield": one line of totals over every read of the run (reads and
// bases, all and passing the vendor filter, bases of quality 20 and 30 and
// the Q20-equivalent yield). Secondary and supplementary alignments count
// only when their switch is on.

#include "algo/metrics/readmetricsalgo.h"

struct QualityYieldSwitches {
    bool includeSecondary = false;
    bool includeSupplementary = false;
};

class QualityYieldMetrics : public ReadMetrics {
public:
    // The eleven values in column order.
    enum Column {
        TOTAL_READS,
        PF_READS,
        READ_LENGTH,
        TOTAL_BASES,
        PF_BASES,
        Q20_BASES,
        PF_Q20_BASES,
        Q30_BASES,
        PF_Q30_BASES,
        Q20_EQUIVALENT_YIELD,
        PF_Q20_EQUIVALENT_YIELD,
        COLUMN_COUNT
    };

    explicit QualityYieldMetrics(const QualityYieldSwitches* switches) : switches(switches) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // READ_LENGTH becomes the mean read length; the two yields, sums of
    // qualities until here, become sums / 20.
    void finalize() override;
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return values[TOTAL_READS]; }
    int64 size() const override { return sizeof(*this); }

    const QualityYieldSwitches* switches;
    int64 values[COLUMN_COUNT] = {};
};

using QualityYieldMetricsBuilder = SwitchedMetricsFactory<QualityYieldMetrics, QualityYieldSwitches>;

class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(AlgoSettings* settings, int argc, char** argv);
};

#endif
