#ifndef ALGO_QUALCAL_BAQ_H
#define ALGO_QUALCAL_BAQ_H

// Base alignment quality: a banded glocal pair-HMM aligns a read's bases to
// a reference window (the read end to end, the window anywhere), and the
// forward-backward posteriors give each base its most likely state and the
// quality of that placement. The recalibration counting spreads the errors
// of uncertain bases with it. One object per engine; its matrices grow to
// the largest read and are reused.

#include <cstdint>
#include <vector>

class BaqHmm {
public:
    // Gap-open and gap-extension probabilities, band width, emission floor.
    static constexpr double kGapOpen = 1e-4;
    static constexpr double kGapExtend = 0.1;
    static constexpr int kBandWidth = 7;
    static constexpr int kQualityFloor = 4;

    // Aligns query[0, lQuery) with qualities `qual` to ref[0, lRef) (base
    // letters of either case). state[i] is 4 x the reference offset of the
    // base's most likely state, plus 1 when that state is an insertion;
    // baq[i] the quality of that state (99 above 100, at least 4).
    void align(const char* ref, int lRef, const char* query, const uint8_t* qual, int lQuery, int* state, uint8_t* baq);

private:
    struct Cell {
        double m, i, d;
    };
    std::vector<Cell> f_, b_;
    std::vector<double> scale_;
    std::vector<uint8_t> refCode_, queryCode_;
};

#endif
