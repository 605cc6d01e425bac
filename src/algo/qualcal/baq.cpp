/*
 * Aligns one read to a reference window with a banded pair-HMM and turns the posteriors into a
 * state and a quality for each base. The align method codes both sequences, fills f_ row by row
 * while storing each row's sum in scale_, then fills b_ from the last row back with those same
 * sums. Products of f_ and b_ cells give the posteriors. The matrices belong to the object and are
 * overwritten by each call, so two threads must not share one object.
 */
#include "algo/qualcal/baq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/basecodes.h"

namespace {

// Emission probabilities by quality: a mismatch shares the error among the
// three other bases.
struct EmissionTable {
    double mismatch[94];
    double match[94];
    EmissionTable()
    {
        for (int q = 0; q < 94; ++q) {
            // Qualities below 4 use the error of 4, 10^-0.4 = 0.398, so a match gets at least
            // 0.602 and a mismatch at most 0.133.
            double err = std::pow(10.0, -std::max(q, BaqHmm::kQualityFloor) / 10.0);
            mismatch[q] = 0.33333333333 * err;
            match[q] = 1 - err;
        }
    }
};
const EmissionTable emission;

int bandWidth(int lRef, int lQuery)
{
    // The band is at least the length difference, or a path over the whole read and window would
    // not fit: 160 reference against 150 read bases give 10, not 7.
    return std::max(std::min(BaqHmm::kBandWidth, std::max(lRef, lQuery)), std::abs(lRef - lQuery));
}

}  // namespace

int64_t BaqHmm::bandCells(int lRef, int lQuery)
{
    // Computed in 64 bits so a huge window can be measured before anything is allocated: 160
    // against 150 gives 152 x 23 = 3496.
    return (static_cast<int64_t>(lQuery) + 2) * (2 * static_cast<int64_t>(bandWidth(lRef, lQuery)) + 3);
}

void BaqHmm::align(const char* ref, int lRef, const char* query, const uint8_t* qual, int lQuery, int* state,
                   uint8_t* baq)
{
    const int l = lRef, L = lQuery;
    const int bw = bandWidth(l, L);
    const int width = 2 * bw + 3;  // the band and one pad cell on each side
    refCode_.resize(static_cast<size_t>(l) + 1);
    queryCode_.resize(static_cast<size_t>(L) + 1);
    for (int k = 1; k <= l; ++k)
        refCode_[static_cast<size_t>(k)] = static_cast<uint8_t>(baseCode(ref[k - 1]));
    for (int i = 1; i <= L; ++i)
        queryCode_[static_cast<size_t>(i)] = static_cast<uint8_t>(baseCode(query[i - 1]));
    const size_t cells = static_cast<size_t>(L + 2) * static_cast<size_t>(width);
    if (f_.size() < cells) {
        f_.resize(cells);
        b_.resize(cells);
    }
    // Cells outside the band are read below but not written, so they must be zero for paths
    // through them to count nothing.
    std::fill(f_.begin(), f_.begin() + static_cast<long>(cells), Cell{0, 0, 0});
    std::fill(b_.begin(), b_.begin() + static_cast<long>(cells), Cell{0, 0, 0});
    scale_.assign(static_cast<size_t>(L) + 2, 0);

    const double d = kGapOpen, e = kGapExtend;
    const double sM = 1.0 / (2 * L + 2), sI = sM;
    const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = d * (1 - sM);
    const double im = (1 - e) * (1 - sI), ii = e * (1 - sI);
    const double dm = 1 - e, dd = e;
    // A path may start at any window base with equal chance. The division needs lRef to be at
    // least 1.
    const double bM = (1 - d) / l, bI = d / l;
    const double eI = 0.25;

    // Cell (i, k) lies at row i, column k - i + bw + 1.
    auto at = [&](std::vector<Cell>& v, int i, int k) -> Cell& {
        return v[static_cast<size_t>(i) * static_cast<size_t>(width) + static_cast<size_t>(k - i + bw + 1)];
    };
    auto lo = [&](int i) { return std::max(1, i - bw); };
    auto hi = [&](int i) { return std::min(l, i + bw); };
    auto emit = [&](int i, int k) {
        uint8_t r = refCode_[static_cast<size_t>(k)], x = queryCode_[static_cast<size_t>(i)];
        // A base that is not A, C, G or T, on either side, weighs neither for nor against a
        // placement.
        if (r > 3 || x > 3)
            return 1.0;
        int q = std::min<int>(qual[i - 1], 93);
        return r == x ? emission.match[q] : emission.mismatch[q];
    };

    // Forward, each row scaled to sum 1.
    for (int i = 1; i <= L; ++i) {
        double sum = 0;
        for (int k = lo(i); k <= hi(i); ++k) {
            Cell& c = at(f_, i, k);
            if (i == 1) {
                c.m = emit(i, k) * bM;
                c.i = eI * bI;
            } else {
                const Cell& diag = at(f_, i - 1, k - 1);
                const Cell& up = at(f_, i - 1, k);
                c.m = emit(i, k) * (diag.m * mm + diag.i * im + diag.d * dm);
                c.i = eI * (up.m * mi + up.i * ii);
            }
            // The first row has no deletion states: a read does not begin
            // with a base followed by a gap in the reference.
            const Cell& left = at(f_, i, k - 1);
            c.d = i == 1 ? 0 : left.m * md + left.d * dd;
            sum += c.m + c.i + c.d;
        }
        scale_[static_cast<size_t>(i)] = sum;
        for (int k = lo(i); k <= hi(i); ++k) {
            Cell& c = at(f_, i, k);
            c.m /= sum;
            c.i /= sum;
            c.d /= sum;
        }
    }
    double end = 0;
    for (int k = lo(L); k <= hi(L); ++k)
        end += at(f_, L, k).m * sM + at(f_, L, k).i * sI;
    scale_[static_cast<size_t>(L) + 1] = end;

    // Backward with the same scales.
    for (int k = lo(L); k <= hi(L); ++k) {
        Cell& c = at(b_, L, k);
        c.m = sM / end;
        c.i = sI / end;
        c.d = 0;
    }
    for (int i = L - 1; i >= 1; --i) {
        // A step to a match or an insertion uses up base i + 1 and is divided by that row's sum. A
        // deletion stays in row i, so it is not divided, and k must run downwards to have cell k +
        // 1 ready.
        const double s = scale_[static_cast<size_t>(i) + 1];
        for (int k = hi(i); k >= lo(i); --k) {
            // At k = l the next reference base does not exist; the test keeps emit from reading
            // past refCode_.
            double nextM = k + 1 <= hi(i + 1) ? emit(i + 1, k + 1) * at(b_, i + 1, k + 1).m : 0;
            double nextI = k >= lo(i + 1) ? eI * at(b_, i + 1, k).i : 0;
            double nextD = k + 1 <= hi(i) ? at(b_, i, k + 1).d : 0;
            Cell& c = at(b_, i, k);
            c.m = (mm * nextM + mi * nextI) / s + (i == 1 ? 0 : md * nextD);
            c.i = (im * nextM + ii * nextI) / s;
            c.d = dm * nextM / s + dd * nextD;
        }
    }

    // The most likely state of each base and the quality of that choice.
    for (int i = 1; i <= L; ++i) {
        // Deletions hold no read base and stay out of the sum. On a tie the lowest k wins, and a
        // match before an insertion.
        double sum = 0, best = -1;
        int bestState = 0;
        for (int k = lo(i); k <= hi(i); ++k) {
            const Cell& fc = at(f_, i, k);
            const Cell& bc = at(b_, i, k);
            double pm = fc.m * bc.m, pi = fc.i * bc.i;
            sum += pm + pi;
            if (pm > best) {
                best = pm;
                bestState = (k - 1) << 2;
            }
            if (pi > best) {
                best = pi;
                bestState = (k - 1) << 2 | 1;
            }
        }
        state[i - 1] = bestState;
        // -4.343 ln x is -10 log10 x, so a remaining error of 0.001 gives 30. When best equals sum
        // the logarithm is infinite; the negated test sends that, and NaN, to 99 before the cast.
        double b = std::floor(-4.343 * std::log(1 - best / sum) + 0.499);
        baq[i - 1] = static_cast<uint8_t>(!(b <= 100) ? 99 : std::max(b, static_cast<double>(kQualityFloor)));
    }
}
