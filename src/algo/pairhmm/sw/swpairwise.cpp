#include "algo/pairhmm/sw/swpairwise.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/sw/swbacktrack.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace SMITHWATERMAN {

SWPairwiseAlignment::~SWPairwiseAlignment()
{
    free(scratch);
}

int32* SWPairwiseAlignment::reserveScratch(size_t need)
{
    need += 4;  // room to align the start to 16 bytes
    if (scratchCapacity < need) {
        free(scratch);
        scratch = nullptr;
        scratchCapacity = 0;
        size_t capacity = need + 512;
        scratch = static_cast<int32*>(malloc(capacity * sizeof(int32)));
        if (!scratch)
            throw std::bad_alloc();
        scratchCapacity = capacity;
    }
    uintptr_t p = reinterpret_cast<uintptr_t>(scratch);
    return reinterpret_cast<int32*>((p + 15) & ~(uintptr_t)15);
}

void SWPairwiseAlignment::checkInputs(int refLen, int altLen) const
{
    if (refLen <= 0)
        throw std::runtime_error("strlen(reference) == 0");
    if (altLen <= 0)
        throw std::runtime_error("strlen(read) == 0");
    if (overhand_strategy < SOFTCLIP || overhand_strategy > LOCAL)
        throw std::invalid_argument("SWPairwiseAlignment: unknown overhang strategy " +
                                    std::to_string(overhand_strategy));
}

namespace {

bool onlyFiveLetters(const char* seq, int len)
{
    for (int k = 0; k < len; ++k)
        switch (seq[k]) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
        case 'N':
            break;
        default:
            return false;
        }
    return true;
}

}  // namespace

void SWPairwiseAlignment::align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                                const SWParameters& params, const char* alphabet, int alphabetSize)
{
    checkInputs(refLen, altLen);
    // The vector path scores a reference byte outside A, C, G, T and N like
    // N; the floored LOCAL alignment keeps comparing bytes, so it takes that
    // path only over a reference of the five letters.
    if (!(alphabet && alphabetSize > 0) &&
        (!zeroFloor || (overhand_strategy == LOCAL && onlyFiveLetters(ref, refLen)))) {
        alignVector(result, ref, refLen, alt, altLen, params);
        return;
    }
    int32 *V, *VL;
    int32* block = reserveScratch(backtrackScratchNeed(refLen, altLen, false));
    SWBacktrackMatrices m = carveBacktrack(block, refLen, altLen, false, &V, &VL);
    backtrackFill(m, V, VL, ref, refLen, alt, altLen, params, overhand_strategy, zeroFloor, alphabet, alphabetSize);
    backtrackTraceback(result, m, refLen, altLen, overhand_strategy);
}

namespace {

inline int32 max32(int32 a, int32 b)
{
    return a > b ? a : b;
}

#ifdef __SSE2__
inline __m128i maxVec(__m128i a, __m128i b)
{
    __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}
#endif

// Vertical and diagonal terms of one row, four columns per step: they depend
// only on the row above. Columns past altLen are computed and never read.
#ifdef __SSE2__
// Columns j..j+3 of one row: stores their vertical terms and returns the
// better of the vertical and diagonal terms.
inline __m128i verticalAndDiagonalStep(const int32* Hp, const int32* Ep, const int32* prof, int32* Ec, int j,
                                       __m128i open, __m128i ext)
{
    __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hp + j));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Ep + j));
    e = maxVec(_mm_add_epi32(up, open), _mm_add_epi32(e, ext));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Ec + j), e);
    __m128i diag = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Hp + j - 1)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(prof + j)));
    return maxVec(diag, e);
}
#endif

void verticalAndDiagonal(const int32* Hp, const int32* Ep, const int32* prof, int32* Hc, int32* Ec, int altLen,
                         int32 gapOpen, int32 gapExtend)
{
#ifdef __SSE2__
    const __m128i open = _mm_set1_epi32(gapOpen), ext = _mm_set1_epi32(gapExtend);
    for (int j = 1; j <= altLen; j += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Hc + j), verticalAndDiagonalStep(Hp, Ep, prof, Ec, j, open, ext));
#else
    for (int j = 1; j <= altLen; j += 4) {
        for (int k = j; k < j + 4; k++) {
            Ec[k] = max32(Hp[k] + gapOpen, Ep[k] + gapExtend);
            Hc[k] = max32(Hp[k - 1] + prof[k], Ec[k]);
        }
    }
#endif
}

// The horizontal term depends on the cell to the left: a serial pass over the
// row that verticalAndDiagonal filled. run enters as the gap value of column 1.
void horizontalSerial(int32* Hc, int altLen, int32 run, int32 gapOpen, int32 gapExtend, bool floor)
{
    for (int j = 1; j <= altLen; j++) {
        int32 h = max32(Hc[j], run);
        if (floor)
            h = max32(h, 0);
        Hc[j] = h;
        run = max32(h + gapOpen, run + gapExtend);
    }
}

// Scores whose gap terms the vector row below keeps exact: an opening no
// better than an extension, and both far enough from SW_NEG_INF that four
// extensions added to it stay in range.
bool scanFits(const SWParameters& p)
{
    const int32 bound = 1 << 24;
    return p.gapOpen <= p.gapExtend && p.gapOpen > -bound && p.gapExtend > -bound && p.gapExtend <= bound;
}

#ifdef __SSE2__
// One whole row, four columns per step, the horizontal term included. With
// gapOpen <= gapExtend a gap opened after a cell whose best score itself ends
// a horizontal gap never beats extending that gap, so
//   F[j+1] = max(D[j] + gapOpen, F[j] + gapExtend)
// where D is the (floored) best of the diagonal and vertical terms: a running
// maximum with a linear decay, which a prefix scan over the four lanes and a
// carry from the group before give exactly as the serial pass does.
//
// Columns jFrom..jTo (jFrom at the start of a group of four): run enters as
// the gap value of column jFrom and leaves as that of the column after the
// last group.
void rowVector(const int32* Hp, const int32* Ep, const int32* prof, int32* Hc, int32* Ec, int jFrom, int jTo,
               int32& run, int32 gapOpen, int32 gapExtend, bool floor)
{
    const __m128i open = _mm_set1_epi32(gapOpen), ext = _mm_set1_epi32(gapExtend);
    const __m128i ext2 = _mm_set1_epi32(2 * gapExtend);
    const __m128i steps = _mm_setr_epi32(gapExtend, 2 * gapExtend, 3 * gapExtend, 4 * gapExtend);
    const __m128i negLane0 = _mm_setr_epi32(SW_NEG_INF, 0, 0, 0);
    const __m128i negLanes01 = _mm_setr_epi32(SW_NEG_INF, SW_NEG_INF, 0, 0);
    const __m128i lane0 = _mm_setr_epi32(-1, 0, 0, 0);
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi32(run);  // F of the group's first column
    for (int j = jFrom; j <= jTo; j += 4) {
        __m128i d = verticalAndDiagonalStep(Hp, Ep, prof, Ec, j, open, ext);
        if (floor)
            d = maxVec(d, zero);
        // x[l] = max over m <= l of D[m] + gapOpen + (l - m) * gapExtend.
        __m128i x = _mm_add_epi32(d, open);
        x = maxVec(x, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(x, 4), negLane0), ext));
        x = maxVec(x, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(x, 8), negLanes01), ext2));
        // F of the next four columns, then F of these four.
        const __m128i next = maxVec(x, _mm_add_epi32(carry, steps));
        const __m128i f = _mm_or_si128(_mm_slli_si128(next, 4), _mm_and_si128(carry, lane0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Hc + j), maxVec(d, f));
        carry = _mm_shuffle_epi32(next, 0xFF);
    }
    run = _mm_cvtsi128_si32(carry);
}

inline __m128i minVec(__m128i a, __m128i b)
{
    __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}

// reachingColumns for the 32-bit rows: the first and last columns in
// jFrom..jTo (groups of four from jFrom, columns past altLen left out) whose
// score plus match times the smaller of rowsLeft and the columns left reaches
// bound; first > last when none does.
void reachingColumns32(const int32* Hc, int jFrom, int jTo, int altLen, int rowsLeft, int32 match, int32 bound,
                       int& first, int& last)
{
    first = jTo + 1;
    last = jFrom - 1;
    const __m128i rows = _mm_set1_epi32((int32)std::min(rowsLeft, altLen + 1) * match);
    const __m128i need = _mm_set1_epi32(bound - 1), step = _mm_set1_epi32(4 * match);
    const int32 c = (altLen - jFrom) * match;
    __m128i cols = _mm_setr_epi32(c, c - match, c - 2 * match, c - 3 * match);
    for (int j = jFrom; j <= jTo; j += 4) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hc + j));
        unsigned hits =
            (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_add_epi32(h, minVec(rows, cols)), need)));
        cols = _mm_sub_epi32(cols, step);
        if (altLen - j < 3)
            hits &= (1u << (altLen - j + 1)) - 1;
        if (!hits)
            continue;
        if (first > jTo)
            first = j + __builtin_ctz(hits);
        last = j + (31 - __builtin_clz(hits));
    }
}
#endif

// Scores that keep every cell of a floored fill without gapped edges inside
// 16 bits: the cells are then at least the smaller of 0, gapOpen and mismatch
// less a few extensions and at most match times the length (no step scores
// more than a match, which the skipping of cells in the LOCAL fill relies on
// too), so no lane saturates but where a term starts from SW_NEG_INF, which
// saturates at -32768 and, as in 32 bits, never wins.
bool fitsSixteenBits(const SWParameters& p, int altLen, bool floor, bool gapped)
{
    return floor && !gapped && p.match > 0 && p.match < 8192 && (int64)p.match * (altLen + 1) < 16384 &&
           p.mismatch > -8192 && p.mismatch <= p.match && p.gapOpen > -8192 && p.gapExtend > -2048 &&
           p.gapOpen <= p.gapExtend && p.gapExtend <= 0;
}

#ifdef __SSE2__
// rowVector over eight 16-bit lanes for fitsSixteenBits scores (always
// floored), into the 16-bit matrix row Hc. Returns the row's highest score,
// or more (lanes past altLen take part).
int rowVector16(const int16_t* Hp, const int16_t* Ep, const int16_t* prof, int16_t* Hc, int16_t* Ec, int jFrom, int jTo,
                int16_t& run, int16_t gapOpen, int16_t gapExtend)
{
    const int16_t neg = INT16_MIN, e = gapExtend;
    const __m128i open = _mm_set1_epi16(gapOpen), ext = _mm_set1_epi16(e);
    const __m128i ext2 = _mm_set1_epi16((int16_t)(2 * e)), ext4 = _mm_set1_epi16((int16_t)(4 * e));
    const __m128i steps = _mm_setr_epi16(e, (int16_t)(2 * e), (int16_t)(3 * e), (int16_t)(4 * e), (int16_t)(5 * e),
                                         (int16_t)(6 * e), (int16_t)(7 * e), (int16_t)(8 * e));
    const __m128i neg1 = _mm_setr_epi16(neg, 0, 0, 0, 0, 0, 0, 0);
    const __m128i neg2 = _mm_setr_epi16(neg, neg, 0, 0, 0, 0, 0, 0);
    const __m128i neg4 = _mm_setr_epi16(neg, neg, neg, neg, 0, 0, 0, 0);
    const __m128i lane0 = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi16(run), top = zero;
    for (int j = jFrom; j <= jTo; j += 8) {
        __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hp + j));
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Ep + j));
        v = _mm_max_epi16(_mm_adds_epi16(up, open), _mm_adds_epi16(v, ext));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Ec + j), v);
        __m128i diag = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Hp + j - 1)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(prof + j)));
        const __m128i d = _mm_max_epi16(_mm_max_epi16(diag, v), zero);
        __m128i x = _mm_adds_epi16(d, open);
        x = _mm_max_epi16(x, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(x, 2), neg1), ext));
        x = _mm_max_epi16(x, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(x, 4), neg2), ext2));
        x = _mm_max_epi16(x, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(x, 8), neg4), ext4));
        const __m128i next = _mm_max_epi16(x, _mm_adds_epi16(carry, steps));
        const __m128i f = _mm_or_si128(_mm_slli_si128(next, 2), _mm_and_si128(carry, lane0));
        const __m128i h = _mm_max_epi16(d, f);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Hc + j), h);
        top = _mm_max_epi16(top, h);
        const __m128i last = _mm_shufflehi_epi16(next, 0xFF);
        carry = _mm_unpackhi_epi64(last, last);
    }
    run = (int16_t)_mm_cvtsi128_si32(carry);
    top = _mm_max_epi16(top, _mm_srli_si128(top, 8));
    top = _mm_max_epi16(top, _mm_srli_si128(top, 4));
    top = _mm_max_epi16(top, _mm_srli_si128(top, 2));
    return (int16_t)_mm_cvtsi128_si32(top);
}

// The first and last columns in jFrom..jTo (groups of eight from jFrom,
// columns past altLen left out) whose score, plus the most that the rest of
// an alignment can add from there (match times the smaller of rowsLeft and
// the columns left), reaches bound; first > last when none does.
void reachingColumns(const int16_t* Hc, int jFrom, int jTo, int altLen, int rowsLeft, int16_t match, int16_t bound,
                     int& first, int& last)
{
    first = jTo + 1;
    last = jFrom - 1;
    const __m128i rows = _mm_set1_epi16((int16_t)std::min(rowsLeft, altLen + 1));
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i need = _mm_set1_epi16((int16_t)(bound - 1)), m = _mm_set1_epi16(match);
    for (int j = jFrom; j <= jTo; j += 8) {
        const __m128i cols = _mm_sub_epi16(_mm_set1_epi16((int16_t)(altLen - j)), lanes);
        const __m128i gain = _mm_mullo_epi16(_mm_min_epi16(rows, cols), m);
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hc + j));
        unsigned hits = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_adds_epi16(h, gain), need));
        if (altLen - j < 7)
            hits &= (1u << (2 * (altLen - j + 1))) - 1;
        if (!hits)
            continue;
        if (first > jTo)
            first = j + __builtin_ctz(hits) / 2;
        last = j + (31 - __builtin_clz(hits)) / 2;
    }
}
#endif

// Calls diagonal(d) (reference position = alt position + d) once for each
// diagonal that the ends of alt and ref line up, or that one of a few
// 12-base seeds of alt is found on: where good alignments usually run.
template <class Diagonal>
void forSeedDiagonals(const char* ref, int refLen, const char* alt, int altLen, Diagonal diagonal)
{
    int tried[8], nTried = 0;
    auto once = [&](int d) {
        for (int k = 0; k < nTried; k++)
            if (tried[k] == d)
                return;
        tried[nTried++] = d;
        diagonal(d);
    };
    once(0);
    once(refLen - altLen);
    const int seed = 12;
    if (altLen >= seed && refLen >= seed)
        for (int at : {0, altLen / 4, altLen / 2, 3 * altLen / 4, altLen - seed}) {
            const char* hit = std::search(ref, ref + refLen, alt + at, alt + at + seed);
            if (hit != ref + refLen)
                once((int)(hit - ref) - at);
        }
}

// A score that some LOCAL alignment of alt in ref reaches (0 when none is
// found): the best run of matches and mismatches along the seed diagonals.
// profile holds the scores of alt's columns per reference letter (rows of
// s, from column 1).
int localScoreReached(const char* ref, int refLen, const char* alt, int altLen, const int32* profile, size_t s,
                      const uint8_t* rowOf)
{
    int best = 0;
    forSeedDiagonals(ref, refLen, alt, altLen, [&](int d) {
        int h = 0;
        for (int j = std::max(0, -d), to = std::min(altLen, refLen - d); j < to; j++) {
            h = std::max(0, h + profile[rowOf[(uint8_t)ref[j + d]] * s + j + 1]);
            best = std::max(best, h);
        }
    });
    return best;
}

// A score that some SOFTCLIP alignment of alt in ref reaches (INT32_MIN when
// none is tried): the whole ungapped run, from the top row or the first
// column to the last row or column, of the seed diagonals.
int32 softclipScoreReached(const char* ref, int refLen, const char* alt, int altLen, const int32* profile, size_t s,
                           const uint8_t* rowOf)
{
    int32 best = INT32_MIN;
    forSeedDiagonals(ref, refLen, alt, altLen, [&](int d) {
        const int from = std::max(0, -d), to = std::min(altLen, refLen - d);
        if (from >= to)
            return;
        int32 h = 0;
        for (int j = from; j < to; j++)
            h += profile[rowOf[(uint8_t)ref[j + d]] * s + j + 1];
        best = std::max(best, h);
    });
    return best;
}

// Before a row of a fill that skips cells reads columns a..b of the row
// above, the cells there that the row above did not write (left of prevLo,
// right of prevWrote) get `none` and no vertical gap (`noGap`).
template <class T>
void clearUnwrittenAbove(T* Hp, T* Ep, int a, int b, int prevLo, int prevWrote, T none, T noGap)
{
    for (int j = std::max(a - 1, 1); j <= b && j < prevLo; j++)
        Hp[j] = none;
    for (int j = std::max(a, 1); j <= b && j < prevLo; j++)
        Ep[j] = noGap;
    for (int j = std::max(a - 1, prevWrote + 1); j <= b; j++)
        Hp[j] = none;
    for (int j = std::max(a, prevWrote + 1); j <= b; j++)
        Ep[j] = noGap;
}

// Scores under which a SOFTCLIP fill may skip cells: no step of a path gains
// more than a match, and every score stays far from SW_NEG_INF and from
// overflow.
bool softclipSkips(const SWParameters& p, int refLen, int altLen)
{
    return p.match > 0 && p.mismatch <= p.match && p.mismatch > -(1 << 20) && p.gapOpen <= 0 && p.gapExtend <= 0 &&
           (int64)p.match * (std::max(refLen, altLen) + 1) < (1 << 24);
}

// The score matrix H in the scratch block, the vertical (E) and horizontal
// (F) gap terms only as the rows that the fill needs; no backtrack matrix:
// the traceback finds steps and gap lengths again from the scores, and the
// gap terms of the few rows and columns it crosses in a gap from H, as the
// fill made them. A fill that writes one matrix instead of three stays in
// the caches for window-sized pairs.
struct VectorFill {
    const char* ref;
    int refLen;
    const char* alt;
    int altLen;
    const SWParameters* p;
    // Groups of four (eight in 16 bits) start at column 1, so a row needs
    // altLen rounded up to eight plus one column in front; the eight at the
    // end keep rows aligned.
    size_t s;
    int32* H;         // refLen + 1 rows of s
    int32* Erows;     // two rows, alternating
    int32* profile;   // five rows: alt's column scores per reference letter
    int32* Frow;      // the traceback's F of one row
    int32* Ecol;      // the traceback's E of one column
    int16_t* narrow;  // the 16-bit fill's E, E, then five profile rows
    int32* spanLo;    // per row of a fill that skips cells: the filled columns
    int32* spanEnd;
    uint8_t rowOf[256];  // profile row of a reference letter
};

// The int32 the scratch block of a pair needs; sets the row stride s.
size_t vectorScratchNeed(int refLen, int altLen, size_t& s)
{
    s = (size_t)((altLen + 7) / 8) * 8 + 8;
    const size_t rows = (size_t)refLen + 1;
    // The 16-bit rows of the narrow fill take half a 32-bit row each: two
    // running rows and five profile rows.
    return (rows + 8) * s + rows + 4 + 7 * (s / 2 + 4) + 2 * rows;
}

// Carves the matrices of f out of `block` (of vectorScratchNeed int32) and
// fills the profile.
void carveVectorFill(VectorFill& f, int32* block)
{
    const size_t s = f.s, rows = (size_t)f.refLen + 1;
    f.H = block;
    f.Erows = f.H + rows * s;
    f.profile = f.Erows + 2 * s;
    f.Frow = f.profile + 5 * s;
    f.Ecol = f.Frow + s;
    f.narrow = reinterpret_cast<int16_t*>(f.Ecol + rows + 4);
    f.spanLo = f.Ecol + rows + 4 + 7 * (s / 2 + 4);
    f.spanEnd = f.spanLo + rows;

    static const char letters[5] = {'A', 'C', 'G', 'T', 'N'};
    for (int k = 0; k < 256; k++)
        f.rowOf[k] = 4;
    for (int r = 0; r < 4; r++)
        f.rowOf[(uint8_t)letters[r]] = (uint8_t)r;
    for (int r = 0; r < 5; r++) {
        int32* prof = f.profile + r * s;
        prof[0] = 0;
        for (int j = 1; j <= f.altLen; j++)
            prof[j] = f.alt[j - 1] == letters[r] ? f.p->match : f.p->mismatch;
        for (size_t j = f.altLen + 1; j < s; j++)
            prof[j] = 0;
    }
}

#ifdef __SSE2__
// The 16-bit LOCAL fill (fitsSixteenBits scores); returns the end cell.
SWEndCell fillNarrowLocal(const VectorFill& f)
{
    const char* ref = f.ref;
    const char* alt = f.alt;
    const int refLen = f.refLen, altLen = f.altLen;
    const SWParameters& p = *f.p;
    const size_t s = f.s;
    const int32* profile = f.profile;
    const uint8_t* rowOf = f.rowOf;
    int32* spanLo = f.spanLo;
    int32* spanEnd = f.spanEnd;
    // The 16-bit matrix takes the room of the first half of the 32-bit one.
    int16_t* H16 = reinterpret_cast<int16_t*>(f.H);
    int16_t* Erows16 = f.narrow;
    int16_t* profile16 = f.narrow + 2 * s;
    for (size_t k = 0; k < 5 * s; k++)
        profile16[k] = (int16_t)profile[k];
    for (size_t j = 0; j < s; j++) {
        H16[j] = 0;
        Erows16[j] = INT16_MIN;
    }
    // Row 0 of a LOCAL fill is all 0: its first cell is the end cell so far.
    SWEndCell end{0, 0, 0};
    // Without gapped edges column 0 is 0 and a row's gap enters at gapOpen.
    const int16_t run = (int16_t)max32(p.gapOpen, SW_NEG_INF + p.gapExtend);
    // Only cells that can lie on a best alignment are filled. With a
    // score `bound` known to be reached, such a cell's score plus the
    // most the rest of its path can add (match per row and column left)
    // reaches bound; its path comes down from such cells of the row above
    // (diagonal, vertical), from the left in its own row, or starts there
    // afresh, which needs room for bound. Every other cell keeps 0 and no
    // vertical gap, at most its own values: no cell's value grows, the
    // cells of every best alignment keep theirs, and so do the end cell,
    // the traceback's ties and its gap lengths, which only follow best
    // paths.
    const int bound = localScoreReached(ref, refLen, alt, altLen, profile, s, rowOf);
    const int fresh = bound > 0 ? altLen + 1 - bound / p.match : altLen;  // last column where one can start
    // The filled columns of each row; the traceback reads 0 outside them.
    spanLo[0] = 0;
    spanEnd[0] = altLen;
    int lo = 1, hi = altLen, prevLo = 0, prevWrote = (int)s - 1;
    // Before a row reads columns a..b of the row above, the cells there
    // that the row above did not write get 0 and no vertical gap.
    auto clearAbove = [&](int16_t* Hp, int16_t* Ep, int a, int b) {
        clearUnwrittenAbove<int16_t>(Hp, Ep, a, b, prevLo, prevWrote, 0, INT16_MIN);
    };
    bool stop = false;
    for (int i = 1; i <= refLen && !stop; i++) {
        int16_t* Hc = H16 + (size_t)i * s;
        int16_t* Hp = Hc - s;
        int16_t* Ec = Erows16 + (size_t)(i & 1) * s;
        int16_t* Ep = Erows16 + (size_t)((i - 1) & 1) * s;
        const int16_t* prof = profile16 + rowOf[(uint8_t)ref[i - 1]] * s;
        Hc[0] = 0;
        Ec[0] = INT16_MIN;
        lo = 1 + (lo - 1) / 8 * 8;
        const int rowLo = lo;
        int wrote = lo + (hi - lo) / 8 * 8 + 7;  // the last column the groups write
        clearAbove(Hp, Ep, lo, wrote);
        int16_t carry = run;
        int top = rowVector16(Hp, Ep, prof, Hc, Ec, lo, hi, carry, (int16_t)p.gapOpen, (int16_t)p.gapExtend);
        int filled = std::min(altLen, wrote);
        if (bound > 0) {
            int first, last;
            reachingColumns(Hc, lo, filled, altLen, refLen - i, (int16_t)p.match, (int16_t)bound, first, last);
            // A gap along the row may carry a best path past the filled
            // columns only from a cell that reaches bound.
            while (last == filled && filled < altLen) {
                const int next = wrote + 1;
                clearAbove(Hp, Ep, next, next + 7);
                top = std::max(top, rowVector16(Hp, Ep, prof, Hc, Ec, next, next, carry, (int16_t)p.gapOpen,
                                                (int16_t)p.gapExtend));
                wrote = next + 7;
                filled = std::min(altLen, wrote);
                int f2, l2;
                reachingColumns(Hc, next, filled, altLen, refLen - i, (int16_t)p.match, (int16_t)bound, f2, l2);
                if (l2 >= next)
                    last = l2;
            }
            const bool start = (int64)(refLen - i) * p.match >= bound;
            if (first > last && !start)
                stop = true;  // no later row holds a cell of a best alignment
            else if (first > last)
                lo = 1, hi = std::min(altLen, fresh);
            else
                lo = start ? 1 : first, hi = std::min(altLen, std::max(start ? fresh : 0, last + 1));
        }
        spanLo[i] = rowLo;
        spanEnd[i] = filled;
        prevLo = rowLo;
        prevWrote = wrote;
        // findEndCell's LOCAL rule, row by row: a row whose best is below
        // the end cell's score holds no cell that replaces it, and in a
        // row whose best only ties with it the cells left of refLen - d
        // (d the end cell's |row - col|) cannot take over.
        if (top < end.score)
            continue;
        int from = 0;
        if (top == end.score)
            from = std::max(0, refLen - std::abs(end.row - end.col) + 1);
        // Only cells at least as high as the end cell can take over, and
        // its score only grows along the row: eight cells are compared at
        // once and the few that reach it go through the rule in order.
        // Unfilled cells hold 0, which never takes over.
        if (bound > 0)
            from = std::max(from, rowLo);
        for (int j = from; j <= filled; j += 8) {
            const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hc + j));
            unsigned hits =
                (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi16(cells, _mm_set1_epi16((int16_t)(end.score - 1))));
            while (hits) {
                const int bit = __builtin_ctz(hits);
                hits &= ~(3u << bit);
                const int c = j + bit / 2;
                if (c > filled)
                    break;
                if (Hc[c] > end.score || (Hc[c] == end.score && std::abs(refLen - c) < std::abs(end.row - end.col)))
                    end = SWEndCell{i, c, Hc[c]};
            }
        }
    }
    return end;
}

// The SOFTCLIP fill that skips cells, given a score `reached` that some
// alignment reaches.
void fillSkippingSoftclip(const VectorFill& f, int32 reached)
{
    const char* ref = f.ref;
    const int refLen = f.refLen, altLen = f.altLen;
    const SWParameters& p = *f.p;
    const size_t s = f.s;
    int32* H = f.H;
    int32* Erows = f.Erows;
    const int32* profile = f.profile;
    const uint8_t* rowOf = f.rowOf;
    int32* spanLo = f.spanLo;
    int32* spanEnd = f.spanEnd;
    // Only cells that can lie on a best alignment are filled, as in the
    // 16-bit LOCAL fill: with a score `reached` that some alignment reaches,
    // such a cell's score plus match per row and column left reaches it;
    // its path comes from such cells of the row above, from the left in
    // its own row, or starts afresh in column 0 of this row or the one
    // above (while there are rows enough left to reach it). Every other
    // cell reads as SW_NEG_INF with no vertical gap, at most its own
    // values: no cell's value grows, the cells of every best alignment
    // keep theirs, and so do the end cell, the traceback's ties and its
    // gap lengths, which only follow best paths.
    spanLo[0] = 0;
    spanEnd[0] = altLen;
    int first, last;
    reachingColumns32(H, 1, altLen, altLen, refLen, p.match, reached, first, last);
    int lo = 1, hi = std::min(altLen, std::max(1, last + 1)), prevLo = 0, prevWrote = (int)s - 1;
    // Before a row reads columns a..b of the row above, the cells there
    // that the row above did not write get SW_NEG_INF and no vertical gap.
    auto clearAbove = [&](int32* Hp, int32* Ep, int a, int b) {
        clearUnwrittenAbove<int32>(Hp, Ep, a, b, prevLo, prevWrote, SW_NEG_INF, SW_NEG_INF);
    };
    int i = 1;
    for (; i <= refLen; i++) {
        int32* Hc = H + (size_t)i * s;
        int32* Hp = Hc - s;
        int32* Ec = Erows + (size_t)(i & 1) * s;
        int32* Ep = Erows + (size_t)((i - 1) & 1) * s;
        const int32* prof = profile + rowOf[(uint8_t)ref[i - 1]] * s;
        Hc[0] = 0;
        Ec[0] = SW_NEG_INF;
        lo = 1 + (lo - 1) / 4 * 4;
        int wrote = lo + (hi - lo) / 4 * 4 + 3;  // the last column the groups write
        clearAbove(Hp, Ep, lo, wrote);
        // Column 0 holds 0: the gap along the row enters column 1 opened
        // from it; one entering further right starts at no best path.
        int32 carry = lo == 1 ? max32(p.gapOpen, SW_NEG_INF + p.gapExtend) : SW_NEG_INF;
        rowVector(Hp, Ep, prof, Hc, Ec, lo, hi, carry, p.gapOpen, p.gapExtend, false);
        int filled = std::min(altLen, wrote);
        reachingColumns32(Hc, lo, filled, altLen, refLen - i, p.match, reached, first, last);
        // A gap along the row may carry a best path past the filled
        // columns only from a cell that reaches it.
        while (last == filled && filled < altLen) {
            const int next = wrote + 1;
            clearAbove(Hp, Ep, next, next + 3);
            rowVector(Hp, Ep, prof, Hc, Ec, next, next, carry, p.gapOpen, p.gapExtend, false);
            wrote = next + 3;
            filled = std::min(altLen, wrote);
            int f2, l2;
            reachingColumns32(Hc, next, filled, altLen, refLen - i, p.match, reached, f2, l2);
            if (l2 >= next)
                last = l2;
        }
        spanLo[i] = lo;
        spanEnd[i] = filled;
        prevLo = lo;
        prevWrote = wrote;
        // A path may start in column 0 of this row or a later one.
        const bool start = (int64)(refLen - i) * p.match >= reached;
        if (first > last && !start)
            break;  // no later row holds a cell of a best alignment
        lo = start ? 1 : first;
        hi = std::min(altLen, std::max(start ? 1 : 0, last + 1));
    }
    for (i++; i <= refLen; i++) {
        spanLo[i] = 1;
        spanEnd[i] = 0;
    }
}
#endif

// The fill of every cell: the vector row where scanFits, else the vertical
// and diagonal terms four columns at a time and the serial horizontal pass.
void fillEveryCell(const VectorFill& f, bool gapped, bool scan, bool floor)
{
    const char* ref = f.ref;
    const int refLen = f.refLen, altLen = f.altLen;
    const SWParameters& p = *f.p;
    const size_t s = f.s;
    int32* H = f.H;
    int32* Erows = f.Erows;
    const int32* profile = f.profile;
    const uint8_t* rowOf = f.rowOf;
    (void)scan;
    for (int i = 1; i <= refLen; i++) {
        const int32* Hp = H + (size_t)(i - 1) * s;
        int32* Hc = H + (size_t)i * s;
        const int32* Ep = Erows + (size_t)((i - 1) & 1) * s;
        int32* Ec = Erows + (size_t)(i & 1) * s;
        Hc[0] = gapped ? edgeScore(p, i) : 0;
        Ec[0] = SW_NEG_INF;
        const int32* prof = profile + rowOf[(uint8_t)ref[i - 1]] * s;
        const int32 run = max32(Hc[0] + p.gapOpen, SW_NEG_INF + p.gapExtend);
#ifdef __SSE2__
        if (scan) {
            int32 carry = run;
            rowVector(Hp, Ep, prof, Hc, Ec, 1, altLen, carry, p.gapOpen, p.gapExtend, floor);
            continue;
        }
#endif
        verticalAndDiagonal(Hp, Ep, prof, Hc, Ec, altLen, p.gapOpen, p.gapExtend);
        horizontalSerial(Hc, altLen, run, p.gapOpen, p.gapExtend, floor);
    }
}

// A cell's final score, from whichever matrix the fill wrote.
struct CellScores {
    const VectorFill& f;
    bool skipFill, narrowFill;
    int32 operator()(int i, int j) const
    {
        const size_t s = f.s;
        if (skipFill)
            return j == 0 ? 0 : j < f.spanLo[i] || j > f.spanEnd[i] ? SW_NEG_INF : f.H[(size_t)i * s + j];
        if (!narrowFill)
            return f.H[(size_t)i * s + j];
        const int16_t* H16 = reinterpret_cast<const int16_t*>(f.H);
        return j < f.spanLo[i] || j > f.spanEnd[i] ? 0 : H16[(size_t)i * s + j];
    }
};

// findEndCell's SOFTCLIP rule over the cells as they read.
SWEndCell softclipEndCell(const CellScores& at, int refLen, int altLen)
{
    SWEndCell end{0, altLen, INT32_MIN};
    for (int i = 0; i <= refLen; i++)
        if (at(i, altLen) >= end.score)
            end = SWEndCell{i, altLen, at(i, altLen)};
    for (int j = 0; j <= altLen; j++) {
        const int32 v = at(refLen, j);
        if (v > end.score || (v == end.score && std::abs(refLen - j) < std::abs(end.row - end.col)))
            end = SWEndCell{refLen, j, v};
    }
    return end;
}

// From the end cell back to the alignment's start: the CIGAR, offset and
// score of the result.
void vectorTraceback(SWAlignmentResult& result, const VectorFill& f, const CellScores& at, const SWEndCell& end,
                     int strategy)
{
    const char* ref = f.ref;
    const int altLen = f.altLen;
    const SWParameters& p = *f.p;
    const size_t s = f.s;
    const int32* profile = f.profile;
    const uint8_t* rowOf = f.rowOf;
    int32* Frow = f.Frow;
    int32* Ecol = f.Ecol;
    // F of row i: the gap entering column 1, then each column's best opened
    // or extended, from the final scores of the row (the fill's recurrence).
    int frowOf = -1, ecolOf = -1;
    auto fillFrow = [&](int i) {
        int32 run = max32(at(i, 0) + p.gapOpen, SW_NEG_INF + p.gapExtend);
        for (int j = 1; j <= altLen; j++) {
            Frow[j] = run;
            run = max32(at(i, j) + p.gapOpen, run + p.gapExtend);
        }
        frowOf = i;
    };
    // E of column j down to row i, from the top row's SW_NEG_INF.
    auto fillEcol = [&](int j, int i) {
        Ecol[0] = SW_NEG_INF;
        for (int r = 1; r <= i; r++)
            Ecol[r] = max32(at(r - 1, j) + p.gapOpen, Ecol[r - 1] + p.gapExtend);
        ecolOf = j;
    };

    startTraceback(result, end, altLen, strategy);
    Cigar& cigar = *result.cigar;
    int i = end.row, j = end.col, kind = SW_STEP_DIAGONAL, length = 0;
    const int64 ext = p.gapExtend;
    while (i > 0 && j > 0) {
        const int32 h = at(i, j);
        // A local alignment starts where its score last stood at 0.
        if (strategy == LOCAL && h == 0)
            break;
        const int32 sc = profile[rowOf[(uint8_t)ref[i - 1]] * s + j];
        int k, l;
        if ((int64)h == (int64)at(i - 1, j - 1) + sc) {
            k = SW_STEP_DIAGONAL;
            l = 1;
            i--;
            j--;
        } else {
            if (frowOf != i)
                fillFrow(i);
            if (h == Frow[j]) {
                // An extension that tied with an opening continued the gap.
                l = 1;
                while (j - l >= 1 && (int64)Frow[j - l] == h - l * ext)
                    l++;
                k = SW_STEP_HORIZONTAL;
                j -= l;
            } else {
                // The traceback only moves up a column, so a fill down to
                // this row serves every later step in it.
                if (ecolOf != j)
                    fillEcol(j, i);
                l = 1;
                while (i - l >= 1 && (int64)Ecol[i - l] == h - l * ext)
                    l++;
                k = SW_STEP_VERTICAL;
                i -= l;
            }
        }
        extendCigarRun(cigar, kind, length, k, l);
    }
    finishTraceback(result, strategy, i, j, kind, length);
}

}  // namespace

void SWPairwiseAlignment::alignVector(SWAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                      int altLen, const SWParameters& p)
{
    const int strategy = overhand_strategy;
    // A floored (LOCAL) cell never drops below 0; the rows above and to the
    // left see the floored value, as in the backtrack fill.
    const bool floor = zeroFloor;
    VectorFill f;
    f.ref = ref;
    f.refLen = refLen;
    f.alt = alt;
    f.altLen = altLen;
    f.p = &p;
    carveVectorFill(f, reserveScratch(vectorScratchNeed(refLen, altLen, f.s)));

    const bool gapped = hasGappedEdges(strategy);
    const bool scan = scanFits(p);
    bool narrowFill = false, skipFill = false;
    int32 reached = 0;  // a score some alignment reaches, for skipFill
#ifdef __SSE2__
    narrowFill = fitsSixteenBits(p, altLen, floor, gapped) && strategy == LOCAL;
    if (strategy == SOFTCLIP && !floor && scan && softclipSkips(p, refLen, altLen)) {
        reached = softclipScoreReached(ref, refLen, alt, altLen, f.profile, f.s, f.rowOf);
        skipFill = reached > 0;
    }
#endif
    SWEndCell end{0, 0, 0};
    for (size_t j = 0; j < f.s; j++) {
        f.H[j] = gapped ? edgeScore(p, (int)j) : 0;
        f.Erows[j] = SW_NEG_INF;
    }
#ifdef __SSE2__
    if (narrowFill)
        end = fillNarrowLocal(f);
    else if (skipFill)
        fillSkippingSoftclip(f, reached);
    else
#endif
        fillEveryCell(f, gapped, scan, floor);

    const CellScores at{f, skipFill, narrowFill};
    if (skipFill)
        end = softclipEndCell(at, refLen, altLen);
    else if (!narrowFill)
        end = findEndCell(f.H, f.s, refLen, altLen, strategy);
    vectorTraceback(result, f, at, end, strategy);
}

bool alignExactOccurrence(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                          const SWParameters& params)
{
    if (altLen <= 0 || altLen > refLen || params.match <= 0 || params.mismatch >= params.match || params.gapOpen > 0 ||
        params.gapExtend > 0)
        return false;
    for (int j = 0; j < altLen; ++j)
        if (alt[j] != 'A' && alt[j] != 'C' && alt[j] != 'G' && alt[j] != 'T')
            return false;
    const char* at = nullptr;
    const char* from = ref;
    const char* const end = ref + refLen;
    while (end - from >= altLen) {
        const void* hit = memmem(from, static_cast<size_t>(end - from), alt, static_cast<size_t>(altLen));
        if (!hit)
            break;
        at = static_cast<const char*>(hit);
        from = at + 1;
    }
    if (!at)
        return false;
    const int32 offset = static_cast<int32>(at - ref);
    result.cigar->push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(altLen)));
    result.offset = offset;
    result.score = params.match * altLen;
    result.refEnd = offset + altLen;
    result.altEnd = altLen;
    return true;
}

}  // namespace SMITHWATERMAN
