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
    // The most cells BAQ fills for one read: the band follows the difference
    // between the read's and its window's lengths, so a short read over a
    // long deletion, or a long read of many deletions, would need gigabytes
    // (75M200000D75M: 2.9 GB and 30 s). About 96 MB of matrices: a 150-base
    // read spanning up to about 6,900 bases more than it holds.
    static constexpr int64_t kMaxCells = int64_t(1) << 21;

    // The cells of the band for lQuery bases against lRef reference bases.
    static int64_t bandCells(int lRef, int lQuery);

    // Aligns query[0, lQuery) with qualities `qual` to ref[0, lRef) (base
    // letters of either case). state[i] is 4 x the reference offset of the
    // base's most likely state, plus 1 when that state is an insertion;
    // baq[i] the quality of that state (99 above 100, at least 4). The
    // caller keeps bandCells within kMaxCells.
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
