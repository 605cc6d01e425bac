#ifndef ALGO_TNSV_PIPELINE_QUALSCORE_H
#define ALGO_TNSV_PIPELINE_QUALSCORE_H

// The structural-variant pipeline's candidate score: ten ramps, each 0 up
// to its low value, rising by its weight per unit to its high value and
// flat after it; a candidate's QUAL is a sum of ramp terms of its evidence.
// The pipeline uses one fixed set (`pipelineQualScore`); the breakend-pair
// score adds the terms its stage needs, `svScore` is the insertion score.

#include <cstdint>

namespace tnsv {

struct QualScore {
    struct Ramp {
        double low;
        double high;
        double weight;
        // 0 when v is not above low, else (min(v, high) - low) x weight.
        double term(double v) const { return v <= low ? 0.0 : ((v < high ? v : high) - low) * weight; }
    };
    // In order: weaker point's mean mapping quality, smaller anchor length,
    // smaller match length, normal read pairs, tumor read pairs, minus the
    // distance to the nearest called breakend, minus the distance between
    // the breakends, smaller read count, shift (or point distance), smaller
    // clip length.
    Ramp ramps[10];

    // The score of an insertion candidate: `svScore`.
    double insertionScore(uint64_t n0, uint64_t n1, uint64_t t0, uint64_t t1, uint64_t d0, uint64_t d1, double q,
                          double a, double c, double s, double e) const;
};

// The parameter set `svScore` reads.
using SVScoreParams = QualScore;

// The pipeline's one set of ramps.
constexpr QualScore pipelineQualScore = {{
    {6, 40, 0.3235294117647059},
    {20, 40, 0.1},
    {10, 20, 1.4},
    {0, 2, -15},
    {0, 10, 3.2},
    {-600, 0, 0.016666666666666666},
    {-1000, -500, 0.02},
    {5, 10, 0.2},
    {0, 20, -1.5},
    {20, 50, 0.3333333333333333},
}};

// max(0, ramp0(a) + ramp1(b) + ramp9(c) + ramp3(first pair, each) +
// min(max(u2, v2), max(u1, v1)) + ramp7(d) + ramp8(e) / 10) with
// v_j = ramp4(second_j div 10) and u_j = ramp5 of the third pair's value
// negated as an unsigned 64-bit number, which is never below 0: with the
// pipeline's ramps u_j is 10 whatever the distance.
double svScore(const SVScoreParams& params, const uint64_t first[2], const uint64_t second[2], const uint64_t third[2],
               double a, double b, double c, double d, double e);

}  // namespace tnsv

#endif
