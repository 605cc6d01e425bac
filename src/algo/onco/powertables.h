#ifndef ALGO_ONCO_POWERTABLES_H
#define ALGO_ONCO_POWERTABLES_H

// Detection power of the tumor/normal callers, per read depth: the chance
// that a somatic variant would have reached the tumor LOD threshold, that a
// homozygous-reference normal would have been called so with enough
// confidence, or that a strand artifact would have shown on one strand. The
// tables are built once by the caller's constructor on the main thread and
// only read by the engines afterwards. Depths below a table's size answer
// with one index; larger depths are computed with the same formulas.
// Probabilities are computed from log10 values; e is a base error rate.

#include <cstdint>
#include <utility>
#include <vector>

// The smallest count k of alternate reads among n that reaches the LOD
// threshold `lodThreshold` against the null fraction, and the fraction of
// the step from k - 1 to k that the threshold cuts; (-1, 0) when no count
// reaches it (always for depth 0).
std::pair<int, double> tumorLodThreshold(int depth, double errorRate, double nullFraction, double lodThreshold);

// The probability of at least `threshold` alternate reads among `depth` at
// true fraction `fraction`, with `thresholdFraction` of the (threshold - 1)
// case; `refErrorFactor` scales the reference reads' errors that show as the
// alternate allele.
double powerFromThreshold(int depth, int threshold, double errorRate, double fraction, double thresholdFraction,
                          double refErrorFactor);

// The probability that a homozygous-reference normal of `depth` reads is
// called so with LOD at least `lodThreshold` (0 when no count reaches it).
double normalPower(int depth, double errorRate, double lodThreshold);

class TumorPowerTable {
public:
    void build(int size, double errorRate, double nullFraction, double lodThreshold, double powerFraction,
               bool countRefErrors);
    double power(int depth) const;

    double errorRate = 0;
    double nullFraction = 0;
    double lodThreshold = 0;
    double powerFraction = 0;
    bool countRefErrors = false;
    std::vector<double> powers;

private:
    double compute(int depth) const;
};

class NormalPowerTable {
public:
    void build(int size, double errorRate, double lodThreshold);
    double power(int depth) const;

    std::vector<double> powers;
    double errorRate = 0;
    double lodThreshold = 0;
};

class StrandPowerTable {
public:
    void build(int size, double errorRate, double nullFraction, double lodThreshold, double refErrorFactor);
    double power(int depth, double fraction) const;

    double errorRate = 0;
    double nullFraction = 0;
    double lodThreshold = 0;
    double refErrorFactor = 0;
    std::vector<int32_t> threshold;  // -1: unreachable
    std::vector<double> thresholdFraction;
};

#endif
