/*
 * Adds up ramp terms of a candidate's evidence and floors the total at zero, so ramps with
 * negative weights cannot push it lower.
 */
#include "algo/TNsv/pipeline/qualscore.h"

#include <algorithm>

namespace tnsv {

double svScore(const SVScoreParams& params, const uint64_t first[2], const uint64_t second[2], const uint64_t third[2],
               double a, double b, double c, double d, double e)
{
    const QualScore::Ramp* r = params.ramps;
    double sum = r[0].term(a) + r[1].term(b) + r[9].term(c) + r[3].term(double(first[0])) + r[3].term(double(first[1]));
    double u[2], v[2];
    for (int j = 0; j < 2; ++j) {
        // Unsigned negation: the distance term never falls below its ramp's top.
        u[j] = r[5].term(double(uint64_t(0) - third[j]));
        // The division is on integers: 37 counts as 3, which the pipeline's ramp turns into 9.6.
        v[j] = r[4].term(double(second[j] / 10));
    }
    // Each index takes its better term and the lower of the two counts, so one strong index cannot
    // make up for the other.
    sum += std::min(std::max(u[1], v[1]), std::max(u[0], v[0]));
    sum += r[7].term(d);
    sum += r[8].term(e) / 10;
    return std::max(sum, 0.0);
}

double QualScore::insertionScore(uint64_t n0, uint64_t n1, uint64_t t0, uint64_t t1, uint64_t d0, uint64_t d1, double q,
                                 double a, double c, double s, double e) const
{
    const uint64_t first[2] = {n0, n1}, second[2] = {t0, t1}, third[2] = {d0, d1};
    return svScore(*this, first, second, third, q, a, c, s, e);
}

}  // namespace tnsv
