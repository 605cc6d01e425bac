#ifndef ALGO_METRICS_INSERTSIZEMETRICALGO_H
#define ALGO_METRICS_INSERTSIZEMETRICALGO_H

// "InsertSizeMetricAlgo": the template lengths of mapped pairs, one
// histogram per pair orientation (FR, TANDEM, RF), each pair counted once
// through its read that is not first of pair (duplicates, secondary and
// supplementary alignments left out). Every orientation holding more than
// 5 % of the pairs is reported: median, median absolute deviation,
// extremes, the widths around the median that hold 10 % to 99 % of the
// pairs, and the mean, standard deviation and histogram of the pairs up to
// median + 10 deviations.

#include <map>

#include "algo/metrics/readmetricsalgo.h"

enum PairOrientation {
    ORIENT_FR,
    ORIENT_TANDEM,
    ORIENT_RF,
    ORIENT_COUNT
};

struct InsertSizeStats {
    int64 readPairs = 0;
    int maximum = 0;
    int minimum = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64 widths[10] = {};  // 10, 20, ..., 90, 99 %
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() const override;
};

class InsertSizeMetric : public ReadMetrics {
public:
    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int tableCount() const override { return 2; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return total; }
    int64 size() const override;

    // Size to count, per orientation.
    std::map<int, int64> histograms[ORIENT_COUNT];
    int64 pairs[ORIENT_COUNT] = {};
    int64 total = 0;
    bool reported[ORIENT_COUNT] = {};
    InsertSizeStats stats[ORIENT_COUNT];
    double deviations = 10.0;
    double minimumPct = 0.05;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(AlgoSettings* settings, int argc, char** argv);
};

#endif
