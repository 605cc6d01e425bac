/*
 * Checks a one-dimensional optimiser on functions whose extremes are known in closed form, both as
 * a maximiser and as a minimiser. The cases run through one shared instance, and a separate
 * instance held to one iteration shows what comes back when the limit stops the search.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "algo/cnv/tncnv/brentoptimizer.h"

namespace {

TEST(BrentOptimizer, FindsExtremes)
{
    // The bounds may come in either order: the second case searches from 5 down to 0 and must
    // still find 2.
    struct Case {
        double (*f)(double);
        bool minimise;
        double lo, hi, start, point;
    } cases[] = {
        {[](double x) { return -(x - 2) * (x - 2); }, false, 0, 5, 0, 2},
        {[](double x) { return -(x - 2) * (x - 2); }, false, 5, 0, 4.5, 2},
        {[](double x) { return (x - 1.25) * (x - 1.25) + 3; }, true, -10, 10, 7, 1.25},
        {[](double x) { return std::cos(x); }, true, 2, 4, 2.5, M_PI},
        {[](double x) { return std::fabs(x - 0.3); }, true, 0, 1, 0.9, 0.3},
        // A monotone function ends at the edge of the interval.
        {[](double x) { return x; }, true, 1, 3, 2, 1},
    };
    for (const Case& c : cases) {
        auto r = sharedBrentOptimizer.optimize(c.f, c.minimise, c.lo, c.hi, c.start);
        EXPECT_NEAR(r.first, c.point, 0.01) << c.start;
        EXPECT_EQ(r.second, c.f(r.first));
    }
    EXPECT_EQ(sharedBrentOptimizer.maxIterations, 1000);
    EXPECT_EQ(sharedBrentOptimizer.relativeTolerance, 0.001);
    EXPECT_EQ(sharedBrentOptimizer.absoluteTolerance, 0.001);

    // An empty interval returns the start.
    auto same = sharedBrentOptimizer.optimize([](double x) { return x * x; }, true, 1.5, 1.5, 1.5);
    EXPECT_EQ(same.first, 1.5);
    EXPECT_EQ(same.second, 2.25);

    // The iteration limit returns the best point so far.
    BrentOptimizer once(1, 1e-12, 1e-12);
    auto r = once.optimize([](double x) { return (x - 2) * (x - 2); }, true, 0, 5, 0);
    // The start 0 scores 4, so a value below 4 proves that the single iteration moved to a better
    // point.
    EXPECT_LT(r.second, 4.0);
    EXPECT_EQ(r.second, (r.first - 2) * (r.first - 2));
}

}  // namespace
