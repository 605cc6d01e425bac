#ifndef ALGO_CNV_BRENTOPTIMIZER_H
#define ALGO_CNV_BRENTOPTIMIZER_H

// One-dimensional optimisation by Brent's method (golden-section steps and
// parabolic interpolation), for posterior modes and the allele-fraction fit.

#include <functional>
#include <utility>

class BrentOptimizer {
public:
    BrentOptimizer(int maxIterations, double relativeTolerance, double absoluteTolerance)
        : maxIterations(maxIterations), relativeTolerance(relativeTolerance), absoluteTolerance(absoluteTolerance)
    {}
    virtual ~BrentOptimizer() {}

    // Minimises (minimise true) or maximises f between lo and hi (either
    // order) from start; the best point and f there. Never fails: at the
    // iteration limit it returns the best point found.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimise, double lo, double hi,
                                       double start) const;

    int maxIterations;
    double relativeTolerance;
    double absoluteTolerance;
};

// The process-wide optimiser of the allele-fraction fit: 1000 iterations,
// both tolerances 0.001.
extern const BrentOptimizer sharedBrentOptimizer;

#endif
