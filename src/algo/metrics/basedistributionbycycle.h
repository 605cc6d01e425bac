#ifndef ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H
#define ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H

// "BaseDistributionByCycle": per sequencing cycle, the percentage of A, C,
// G, T and other letters among the stored bases of first (and unpaired)
// reads, then of second reads of pairs (cycles n+1..2n, n the longest read).
// Letters count as stored, not complemented; reverse reads count from their
// last stored base. Secondary and supplementary reads never count.

#include "algo/metrics/readmetricsalgo.h"

struct BaseDistributionSwitches {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
};

class BaseDistributionByCycleMetrics : public OneTableReadMetrics {
public:
    // Letter classes, in column order.
    enum {
        A,
        C,
        G,
        T,
        N,
        CLASS_COUNT
    };

    explicit BaseDistributionByCycleMetrics(const BaseDistributionSwitches* switches) : switches(switches) {}

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 size() const override;

    const BaseDistributionSwitches* switches;
    // Per end (0 first, 1 second): per class, a count per cycle; the totals
    // per cycle. All as long as the longest read counted or merged.
    std::vector<int64> counts[2][CLASS_COUNT];
    std::vector<int64> totals[2];

private:
    void grow(size_t cycles);
    void addEnd(int end, int readEnd, size_t cycles, std::vector<std::string>& table) const;
};

using BaseDistributionByCycleMetricsBuilder =
    SwitchedMetricsFactory<BaseDistributionByCycleMetrics, BaseDistributionSwitches>;

class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(AlgoSettings* settings, int argc, char** argv);
};

#endif
