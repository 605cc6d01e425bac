/*
 * Fills affine-gap alignment matrices and turns them into a CIGAR, an offset and a score. A caller
 * sizes one int32 block, carves it into matrices and gap tracks, fills them and then traces back,
 * with the same lengths and strategy throughout. The strategy decides the edge scores, which cells
 * may end the alignment and how unaligned ends are written. A backtrack entry is 0 for a diagonal
 * step, a positive length for a vertical gap and a negative one for a horizontal gap.
 */
#include "algo/pairhmm/sw/swbacktrack.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace SMITHWATERMAN {

size_t backtrackScratchNeed(int refLen, int altLen, bool withMarks)
{
    size_t cells = (size_t)(refLen + 1) * (size_t)(altLen + 1);
    // Two matrices plus two one-row gap tracks; marks take a byte per cell, rounded up to whole
    // int32s. For lengths 3 and 4 there are 20 cells, so 40 + 10 = 50, or 56 with marks.
    size_t need = 2 * cells + 2 * (size_t)(altLen + 1);
    if (withMarks)
        need += cells / sizeof(int32) + 1;
    return need;
}

SWBacktrackMatrices carveBacktrack(int32* block, int refLen, int altLen, bool withMarks, int32** trackV,
                                   int32** trackVL)
{
    size_t stride = (size_t)altLen + 1;
    size_t cells = (size_t)(refLen + 1) * stride;
    SWBacktrackMatrices m;
    m.H = block;
    m.BT = block + cells;
    *trackV = m.BT + cells;
    *trackVL = *trackV + stride;
    // The byte-sized marks come last so that the int32 arrays before them stay aligned.
    m.marks = withMarks ? reinterpret_cast<uint8_t*>(*trackVL + stride) : nullptr;
    m.stride = stride;
    return m;
}

bool hasGappedEdges(int strategy)
{
    return strategy == GLOBAL || strategy == GAPPED_START;
}

int32 edgeScore(const SWParameters& params, int k)
{
    // Penalties are added, so they are given as negative numbers: with gapOpen -10 and gapExtend
    // -1, k = 3 gives -12.
    return k == 0 ? 0 : params.gapOpen + (k - 1) * params.gapExtend;
}

namespace {

struct ByteScore {
    int32 match, mismatch;
    int32 operator()(char a, char b) const { return a == b ? match : mismatch; }
};

// Bytes mapped to their alphabet index (alphabetSize when absent); only the
// first alphabetSize indices match, so two unknown bytes score a mismatch.
struct AlphabetScore {
    const uint8_t* index;
    const int32* table;
    int width;
    int32 operator()(char a, char b) const { return table[index[(uint8_t)a] * width + index[(uint8_t)b]]; }
};

template <bool Floor, bool Mark, class Score>
void fillRows(const SWBacktrackMatrices& m, int32* V, int32* VL, const char* ref, int refLen, const char* alt,
              int altLen, const SWParameters& p, Score score)
{
    const size_t s = m.stride;
    for (int j = 0; j <= altLen; j++) {
        V[j] = SW_NEG_INF;
        VL[j] = 0;
    }
    for (int i = 1; i <= refLen; i++) {
        const int32* Hp = m.H + (size_t)(i - 1) * s;
        int32* Hc = m.H + (size_t)i * s;
        int32* Bc = m.BT + (size_t)i * s;
        uint8_t* Mc = Mark ? m.marks + (size_t)i * s : nullptr;
        int32 R = SW_NEG_INF, RL = 0;
        const char a = ref[i - 1];
        for (int j = 1; j <= altLen; j++) {
            int32 diag = Hp[j - 1] + score(a, alt[j - 1]);
            // V[j] and VL[j] still hold the row above when read and are then overwritten, so one
            // row of them serves the whole matrix; R and RL do the same along the row.
            swGapStep(Hp[j] + p.gapOpen, V[j] + p.gapExtend, VL[j], V[j], VL[j]);
            swGapStep(Hc[j - 1] + p.gapOpen, R + p.gapExtend, RL, R, RL);
            int32 value, bt;
            uint8_t mark = 0;
            // Equal gaps go to the horizontal side, and a diagonal wins over an equal gap. With
            // V[j] = R = 5, a diagonal of 5 is taken and marked, while one of 4 gives bt = -RL.
            if (V[j] > R) {
                if (diag >= V[j]) {
                    value = diag;
                    bt = 0;
                    if (Mark && diag == V[j])
                        mark = SW_MARK_B;
                } else {
                    value = V[j];
                    bt = VL[j];
                }
            } else if (diag >= R) {
                value = diag;
                bt = 0;
                if (Mark && diag == R)
                    mark = SW_MARK_B;
            } else {
                value = R;
                bt = -RL;
                if (Mark)
                    mark = SW_MARK_B;
            }
            // Only the score is floored; bt keeps its step, so a traceback has to watch for zero
            // scores itself.
            if (Floor && value < 0)
                value = 0;
            Hc[j] = value;
            Bc[j] = bt;
            if (Mark)
                Mc[j] = mark;
        }
    }
}

template <class Score>
void fillDispatch(const SWBacktrackMatrices& m, int32* V, int32* VL, const char* ref, int refLen, const char* alt,
                  int altLen, const SWParameters& p, bool zeroFloor, Score score)
{
    if (zeroFloor)
        fillRows<true, false>(m, V, VL, ref, refLen, alt, altLen, p, score);
    else if (m.marks)
        fillRows<false, true>(m, V, VL, ref, refLen, alt, altLen, p, score);
    else
        fillRows<false, false>(m, V, VL, ref, refLen, alt, altLen, p, score);
}

}  // namespace

void backtrackFill(const SWBacktrackMatrices& m, int32* trackV, int32* trackVL, const char* ref, int refLen,
                   const char* alt, int altLen, const SWParameters& params, int strategy, bool zeroFloor,
                   const char* alphabet, int alphabetSize)
{
    const size_t s = m.stride;
    const bool gapped = hasGappedEdges(strategy);
    for (int j = 0; j <= altLen; j++) {
        m.H[j] = gapped ? edgeScore(params, j) : 0;
        m.BT[j] = gapped ? -j : 0;
    }
    for (int i = 1; i <= refLen; i++) {
        m.H[(size_t)i * s] = gapped ? edgeScore(params, i) : 0;
        m.BT[(size_t)i * s] = gapped ? i : 0;
    }
    // fillRows writes no mark in row 0 or column 0, yet the matrix dump reads them.
    if (m.marks)
        std::fill(m.marks, m.marks + (size_t)(refLen + 1) * s, 0);

    if (alphabet && alphabetSize > 0) {
        uint8_t index[256];
        // Bytes outside the alphabet get the index one past the last letter; the cap at 255 keeps
        // that index within a byte.
        std::fill(index, index + 256, (uint8_t)std::min(alphabetSize, 255));
        int size = std::min(alphabetSize, 255);
        // Counting down leaves a repeated letter with its lowest index.
        for (int k = size - 1; k >= 0; k--)
            index[(uint8_t)alphabet[k]] = (uint8_t)k;
        int width = size + 1;
        std::vector<int32> table((size_t)width * width, params.mismatch);
        // The last diagonal entry stays a mismatch: with 4 letters the width is 5, and two unknown
        // bytes read table[24].
        for (int k = 0; k < size; k++)
            table[(size_t)k * width + k] = params.match;
        AlphabetScore score{index, table.data(), width};
        fillDispatch(m, trackV, trackVL, ref, refLen, alt, altLen, params, zeroFloor, score);
    } else {
        ByteScore score{params.match, params.mismatch};
        fillDispatch(m, trackV, trackVL, ref, refLen, alt, altLen, params, zeroFloor, score);
    }
}

SWEndCell findEndCell(const int32* H, size_t stride, int refLen, int altLen, int strategy)
{
    SWEndCell best{refLen, altLen, H[(size_t)refLen * stride + altLen]};
    if (strategy == GLOBAL)
        return best;
    if (strategy == LOCAL) {
        best = SWEndCell{0, 0, INT32_MIN};
        for (int i = 0; i <= refLen; i++) {
            const int32* row = H + (size_t)i * stride;
            for (int j = 0; j <= altLen; j++) {
                // The reference length, not the cell's row, stands on the left of
                // this tie rule.
                if (row[j] > best.score ||
                    (row[j] == best.score && std::abs(refLen - j) < std::abs(best.row - best.col)))
                    best = SWEndCell{i, j, row[j]};
            }
        }
        return best;
    }
    best = SWEndCell{0, altLen, INT32_MIN};
    for (int i = 0; i <= refLen; i++) {
        int32 v = H[(size_t)i * stride + altLen];
        // A tie goes to the later row, closer to the end of the reference.
        if (v >= best.score)
            best = SWEndCell{i, altLen, v};
    }
    if (strategy == GAPPED_START)
        return best;
    const int32* last = H + (size_t)refLen * stride;
    for (int j = 0; j <= altLen; j++) {
        // An equal score in the last row wins only when it lies closer to the main diagonal. With
        // refLen 5, altLen 6 and a best at row 3, column 6 (distance 3), column 4 (distance 1)
        // takes over.
        if (last[j] > best.score || (last[j] == best.score && std::abs(refLen - j) < std::abs(best.row - best.col)))
            best = SWEndCell{refLen, j, last[j]};
    }
    return best;
}

void startTraceback(SWAlignmentResult& result, const SWEndCell& end, int altLen, int strategy)
{
    result.score = end.score;
    result.refEnd = end.row;
    result.altEnd = end.col;
    // The CIGAR is built back to front, so the tail clip goes in first.
    if ((strategy == SOFTCLIP || strategy == LOCAL) && end.col < altLen)
        appendCigarElement(*result.cigar, SW_STEP_CLIP, altLen - end.col);
}

void finishTraceback(SWAlignmentResult& result, int strategy, int i, int j, int kind, int length)
{
    Cigar& cigar = *result.cigar;
    switch (strategy) {
    case UNCLIPPED:
        appendCigarElement(cigar, kind, length + j);
        // At least one of i and j is 0 here. With i = 0, j = 2 and length 5 the operation becomes
        // 7 long and the offset -2, which callers take as unusable.
        result.offset = i - j;
        break;
    case GLOBAL:
    case GAPPED_START:
        appendCigarElement(cigar, kind, length);
        if (i > 0)
            appendCigarElement(cigar, SW_STEP_VERTICAL, i);
        else if (j > 0)
            appendCigarElement(cigar, SW_STEP_HORIZONTAL, j);
        result.offset = 0;
        break;
    default:  // SOFTCLIP, LOCAL
        appendCigarElement(cigar, kind, length);
        if (j > 0)
            appendCigarElement(cigar, SW_STEP_CLIP, j);
        result.offset = i;
        break;
    }
    std::reverse(cigar.begin(), cigar.end());
}

void backtrackTraceback(SWAlignmentResult& result, const SWBacktrackMatrices& m, int refLen, int altLen, int strategy)
{
    SWEndCell end = findEndCell(m.H, m.stride, refLen, altLen, strategy);
    startTraceback(result, end, altLen, strategy);
    Cigar& cigar = *result.cigar;
    int i = end.row, j = end.col, kind = SW_STEP_DIAGONAL, length = 0;
    while (i > 0 && j > 0) {
        size_t cell = (size_t)i * m.stride + j;
        // A zero score marks where the local alignment begins; finishTraceback clips the j
        // alternate bases before it.
        if (strategy == LOCAL && m.H[cell] == 0)
            break;
        if (m.marks) {
            // The flags are only raised, so a reused result would keep old ones.
            if (m.marks[cell] & SW_MARK_B)
                result.tieMarkB = 1;
            if (m.marks[cell] & SW_MARK_A)
                result.tieMarkA = 1;
        }
        tracebackStep(m.BT[cell], i, j, cigar, kind, length);
    }
    finishTraceback(result, strategy, i, j, kind, length);
}

}  // namespace SMITHWATERMAN
