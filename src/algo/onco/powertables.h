#ifndef ALGO_ONCO_POWERTABLES_H
#define ALGO_ONCO_POWERTABLES_H

// Detection power by read depth, shared by the tumor/normal callers: the
// chance that a somatic variant would have been found in the tumor
// (TumorPowerTable), that a germline site would have been excluded in the
// normal (NormalPowerTable), or that a strand artifact would have shown on
// one strand (StrandPowerTable). Each caller builds its tables once, before
// any engine exists; engines only read them. Depths below the table size are
// one index; deeper ones are computed on demand with the same formulas, so
// a table answers every depth.

#include <cstdint>
#include <vector>

// The smallest number of alternate reads k among n that reaches LOD L against
// the fraction f0, with e the base error rate, and the fraction of the step
// from k - 1 to k that L lies above k - 1 (for interpolation). k = -1 when
// none does (always at depth 0); the fraction is then left as it was.
int tumorLodThreshold(int n, double e, double f0, double L, double& thresholdFraction);

// The chance of at least k alternate reads of n at true fraction x, with the
// interpolated share of the k - 1 case; c scales the reference errors that
// look like the alternate.
double powerFromThreshold(int n, int k, double e, double x, double thresholdFraction, double c);

// The chance that a homozygous-reference normal of n reads is called so with
// LOD at least L.
double normalPower(int n, double e, double L);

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
    // The power at a depth for the allele fraction x.
    double power(int depth, double x) const;

    double errorRate = 0;
    double nullFraction = 0;
    double lodThreshold = 0;
    double refErrorFactor = 0;
    std::vector<int32_t> threshold;  // -1: unreachable
    std::vector<double> thresholdFraction;
};

#endif
