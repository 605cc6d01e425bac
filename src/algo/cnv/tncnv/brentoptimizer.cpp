/*
 * Searches one variable for the best value of a callback inside a bracket [a, b] that shrinks
 * around x, the lowest point so far. Maximising runs the same loop on negated values. Each round
 * costs one call of f, placed by a parabola through x and two earlier points w and v, or by a
 * golden-section step when that parabola is rejected. The raw values are kept alongside, so the
 * returned value is f itself, never its negation.
 */
#include "algo/cnv/tncnv/brentoptimizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

const BrentOptimizer sharedBrentOptimizer(1000, 0.001, 0.001);

namespace {

// Equal within one unit in the last place; +0 and -0 are equal.
bool nearlyEqual(double a, double b)
{
    if (a == b)
        return true;
    int64_t ia, ib;
    memcpy(&ia, &a, sizeof(ia));
    memcpy(&ib, &b, sizeof(ib));
    // Map the sign-magnitude bit patterns onto one ordered integer line.
    if (ia < 0)
        ia = INT64_MIN - ia;
    if (ib < 0)
        ib = INT64_MIN - ib;
    // Subtracting as unsigned keeps the distance right for values of opposite sign, where a signed
    // difference could overflow.
    return (ia > ib ? static_cast<uint64_t>(ia) - static_cast<uint64_t>(ib)
                    : static_cast<uint64_t>(ib) - static_cast<uint64_t>(ia)) <= 1;
}

struct Point {
    double x;
    double value;  // f(x)
    bool valid;
};

}  // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimise, double lo,
                                                   double hi, double start) const
{
    auto g = [&](double value) { return minimise ? value : -value; };
    // The better of two points; on equal values the first one.
    auto better = [&](const Point& p, const Point& q) {
        if (!p.valid)
            return q;
        if (!q.valid)
            return p;
        return g(q.value) < g(p.value) ? q : p;
    };
    double a = std::min(lo, hi), b = std::max(lo, hi);
    double x = start, v = start, w = start, d = 0, e = 0;
    double startValue = f(start);
    double fx = g(startValue), fv = fx, fw = fx;
    Point current{start, startValue, true}, previous{0, 0, false}, best = current;
    int iterations = 0;
    for (;;) {
        double m = 0.5 * (a + b);
        double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
        double tol2 = 2 * tol1;
        // The left side plus half the width is the distance from x to the farther end, so the loop
        // stops once the whole bracket lies within tol2 of x. With both tolerances 0.001 and x =
        // 0.5, tol1 is 0.0015 and tol2 is 0.003.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a))
            break;
        bool golden = true;
        // e is the step before last. It starts at 0, so the first round takes a golden-section
        // step.
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
            // The parabola's step counts only if it lands strictly inside the bracket and is
            // shorter than half the step before last, which forces the steps to shrink.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                double u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = x <= m ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            e = x < m ? b - x : a - x;
            d = 0.3819659948348999 * e;
        }
        // Moves by at least tol1, since a closer point would tell nothing new about f.
        double u = std::fabs(d) >= tol1 ? x + d : (d >= 0 ? x + tol1 : x - tol1);
        double uValue = f(u);
        double fu = g(uValue);
        previous = current;
        current = Point{u, uValue, true};
        best = better(best, better(previous, current));
        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            // x, w and v all begin at the start point, so the equality tests let worse points
            // replace the copies.
            if (fu <= fw || nearlyEqual(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || nearlyEqual(v, x) || nearlyEqual(v, w)) {
                v = u;
                fv = fu;
            }
        }
        if (++iterations >= maxIterations)
            break;
    }
    Point result = better(best, better(previous, current));
    return {result.x, result.value};
}
