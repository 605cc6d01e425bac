#include "algo/pairhmm/sw/swsegmented.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "algo/pairhmm/sw/swpairwise.h"
#include "algo/pairhmm/sw/swparameters.h"

namespace SMITHWATERMAN {

void SWSegmentScratch::reserve(int m, int maxN)
{
    size_t stride = (size_t)std::max(m, 0) + 1, rows = (size_t)std::max(maxN, 0) + 1;
    if (stride <= buffers_.stride && rows <= buffers_.rows)
        return;
    stride = std::max(stride, buffers_.stride);
    rows = std::max(rows, buffers_.rows);
    size_t cells = stride * rows;
    block_.reset(new int32[9 * cells + 2 * (stride + 1)]);
    int32* p = block_.get();
    int32** matrices[] = {&buffers_.Hf, &buffers_.BTf, &buffers_.Vf, &buffers_.VLf, &buffers_.Hb,
                          &buffers_.Vb, &buffers_.Rb,  &buffers_.Js, &buffers_.Jm};
    for (int32** m2 : matrices) {
        *m2 = p;
        p += cells;
    }
    buffers_.listA = p;
    buffers_.listB = p + stride + 1;
    buffers_.stride = stride;
    buffers_.rows = rows;
}

namespace {

const int32 FORWARD_NEG = -1073741824;
const int32 BACKWARD_NEG = -1000000000;

inline int32 max32(int32 a, int32 b)
{
    return a > b ? a : b;
}

struct Segment {
    const char* ref;
    int m;
    const char* alt;
    int n;
    const SWParameters& p;
    const SWSegmentBuffers& B;
    size_t s;

    int32 score(char a, char b) const { return a == b ? p.match : p.mismatch; }
    size_t at(int r, int j) const { return (size_t)r * s + (size_t)j; }

    // Rows b + 1 .. c of the forward matrix; row r adds alt[r - 1].
    void forwardFill(int b, int c) const
    {
        if (b <= 0) {
            for (int j = 0; j <= m; j++) {
                B.Hf[j] = 0;
                B.BTf[j] = 0;
                B.Vf[j] = FORWARD_NEG;
                B.VLf[j] = 0;
            }
            b = 0;
        }
        for (int r = b + 1; r <= c; r++) {
            const int32 *Hp = B.Hf + at(r - 1, 0), *Vp = B.Vf + at(r - 1, 0), *VLp = B.VLf + at(r - 1, 0);
            int32 *Hc = B.Hf + at(r, 0), *Bc = B.BTf + at(r, 0), *Vc = B.Vf + at(r, 0), *VLc = B.VLf + at(r, 0);
            Hc[0] = 0;
            Bc[0] = 0;
            Vc[0] = FORWARD_NEG;
            VLc[0] = 0;
            int32 T = FORWARD_NEG, TL = 0;
            const char a = alt[r - 1];
            for (int j = 1; j <= m; j++) {
                int32 diag = Hp[j - 1] + score(a, ref[j - 1]);
                swGapStep(Hp[j] + p.gapOpen, Vp[j] + p.gapExtend, VLp[j], Vc[j], VLc[j]);
                swGapStep(Hc[j - 1] + p.gapOpen, T + p.gapExtend, TL, T, TL);
                // Diagonal over gaps, insertion over deletion on ties.
                if (Vc[j] >= T && diag < Vc[j]) {
                    Hc[j] = Vc[j];
                    Bc[j] = -VLc[j];
                } else if (diag < T) {
                    Hc[j] = T;
                    Bc[j] = TL;
                } else {
                    Hc[j] = diag;
                    Bc[j] = 0;
                }
            }
        }
    }

    // Backward rows from .. to; row R adds alt[n - R], column C adds ref[m - C].
    void backwardFill(int from, int to) const
    {
        if (from <= 1) {
            for (int C = 0; C <= m; C++) {
                B.Hb[C] = 0;
                B.Vb[C] = BACKWARD_NEG;
                B.Rb[C] = BACKWARD_NEG;
            }
            from = 1;
        }
        for (int R = from; R <= to; R++) {
            const int32 *Hp = B.Hb + at(R - 1, 0), *Vp = B.Vb + at(R - 1, 0);
            int32 *Hc = B.Hb + at(R, 0), *Vc = B.Vb + at(R, 0), *Rc = B.Rb + at(R, 0);
            Hc[0] = 0;
            Vc[0] = BACKWARD_NEG;
            Rc[0] = BACKWARD_NEG;
            const char a = alt[n - R];
            for (int C = 1; C <= m; C++) {
                int32 diag = Hp[C - 1] + score(a, ref[m - C]);
                Vc[C] = max32(Hp[C] + p.gapOpen, Vp[C] + p.gapExtend);
                Rc[C] = max32(Hc[C - 1] + p.gapOpen, Rc[C - 1] + p.gapExtend);
                Hc[C] = max32(diag, max32(Vc[C], Rc[C]));
            }
        }
    }

    // Best continuation from forward cell (r, j) when the step into it was an
    // insertion or a deletion: free, or that gap extended.
    int64 afterInsertion(int r, int j) const
    {
        size_t b = at(n - r, m - j);
        return std::max<int64>(B.Hb[b], (int64)B.Vb[b] - p.gapOpen + p.gapExtend);
    }
    int64 afterDeletion(int r, int j) const
    {
        size_t b = at(n - r, m - j);
        return std::max<int64>(B.Hb[b], (int64)B.Rb[b] - p.gapOpen + p.gapExtend);
    }
    int64 afterCell(int r, int j) const { return B.Hb[at(n - r, m - j)]; }

    // Insertion tracker of cell (r, j) from the cell above: extension wins ties.
    void insertionFrom(int32 h, int32 v, int32 vl, bool fromH, bool fromV, int32* value, int32* length) const
    {
        int32 open = h + p.gapOpen, ext = v + p.gapExtend;
        if (fromH && (!fromV || open > ext)) {
            *value = open;
            *length = 1;
        } else {
            *value = ext;
            *length = vl + 1;
        }
    }

    // The optimum: ends in the forward part's last column, paths that cross
    // from row c into row c + 1, and paths that start in column 0 below row c.
    int64 optimum(int c) const
    {
        int64 best = INT64_MIN;
        for (int r = 0; r <= c; r++)
            best = std::max<int64>(best, B.Hf[at(r, m)]);
        if (c == n) {
            for (int j = 0; j <= m; j++)
                best = std::max<int64>(best, B.Hf[at(n, j)]);
        } else {
            const char a = alt[c];
            for (int j = 0; j < m; j++)
                best = std::max(best, (int64)B.Hf[at(c, j)] + score(a, ref[j]) + afterCell(c + 1, j + 1));
            for (int j = 1; j <= m; j++) {
                int32 v, vl;
                insertionFrom(B.Hf[at(c, j)], B.Vf[at(c, j)], B.VLf[at(c, j)], true, true, &v, &vl);
                best = std::max(best, (int64)v + afterInsertion(c + 1, j));
            }
            for (int r = c + 1; r <= n; r++)
                best = std::max(best, afterCell(r, 0));
        }
        return best;
    }

    // Forward scores and moves below row c, only for cells that lie on an
    // optimal path: a state whose forward score plus best continuation is
    // the optimum. Every such state takes its value from such a state, so
    // passing values only from them gives the exact scores, moves and gap
    // lengths that a full forward fill would give there.
    void forwardOnOptimalPaths(int c, int64 best) const
    {
        for (int r = c + 1; r <= n; r++)
            B.Js[at(r, m)] = FORWARD_NEG;
        for (int j = 0; j <= m; j++)
            B.Js[at(n, j)] = FORWARD_NEG;
        int32 *list = B.listA, *next = B.listB;
        int count = 0;
        for (int j = 0; j <= m; j++)
            list[count++] = j;
        {
            const int r = c + 1;
            const char a = alt[c];
            for (int j = 1; j <= m; j++) {
                B.Js[at(r, j)] = B.Hf[at(c, j - 1)] + score(a, ref[j - 1]);
                insertionFrom(B.Hf[at(c, j)], B.Vf[at(c, j)], B.VLf[at(c, j)], true, true, &B.Vf[at(r, j)],
                              &B.VLf[at(r, j)]);
            }
        }
        for (int r = c + 1; r <= n; r++) {
            count = optimalPathRow(r, best, list, count, next);
            std::swap(list, next);
        }
    }

    // Row r of the forward fill below row c: the columns in list[0, count)
    // and those a deletion reaches from them; the columns of row r + 1 that
    // optimal paths reach go to next, whose length is returned.
    int optimalPathRow(int r, int64 best, const int32* list, int count, int32* next) const
    {
        int nextCount = 0;
        if (r < n)
            next[nextCount++] = 0;
        auto target = [&](int j) {
            if (next[nextCount - 1] != j) {
                next[nextCount++] = j;
                B.Js[at(r + 1, j)] = FORWARD_NEG;
                B.Vf[at(r + 1, j)] = FORWARD_NEG;
                B.VLf[at(r + 1, j)] = 0;
            }
        };
        int k = 0, pendingCol = -1;
        int32 pendingR = FORWARD_NEG, pendingRL = 0;
        while (true) {
            int j;
            bool inList;
            if (k < count && (pendingCol < 0 || list[k] <= pendingCol)) {
                j = list[k++];
                inList = true;
            } else if (pendingCol >= 0) {
                j = pendingCol;
                inList = false;
            } else {
                break;
            }
            int32 R = pendingCol == j ? pendingR : FORWARD_NEG, RL = pendingRL;
            pendingCol = -1;
            int32 H, move = 0, V = FORWARD_NEG, VL = 0;
            if (j == 0) {
                H = 0;
                R = FORWARD_NEG;
            } else {
                int32 diag = inList ? B.Js[at(r, j)] : FORWARD_NEG;
                if (inList) {
                    V = B.Vf[at(r, j)];
                    VL = B.VLf[at(r, j)];
                }
                if (V >= R && diag < V) {
                    H = V;
                    move = -VL;
                } else if (diag < R) {
                    H = R;
                    move = RL;
                } else {
                    H = diag;
                }
            }
            B.Js[at(r, j)] = H;
            B.Jm[at(r, j)] = move;
            const bool hOn = H > FORWARD_NEG && H + afterCell(r, j) == best;
            const bool vOn = V > FORWARD_NEG && V + afterInsertion(r, j) == best;
            const bool rOn = R > FORWARD_NEG && R + afterDeletion(r, j) == best;
            if (j < m && (hOn || rOn)) {
                pendingCol = j + 1;
                int32 open = H + p.gapOpen, ext = R + p.gapExtend;
                if (hOn && (!rOn || open > ext)) {
                    pendingR = open;
                    pendingRL = 1;
                } else {
                    pendingR = ext;
                    pendingRL = RL + 1;
                }
            }
            if (r < n) {
                if (j >= 1 && (hOn || vOn)) {
                    target(j);
                    insertionFrom(H, V, VL, hOn, vOn, &B.Vf[at(r + 1, j)], &B.VLf[at(r + 1, j)]);
                }
                if (j < m && hOn) {
                    target(j + 1);
                    B.Js[at(r + 1, j + 1)] = H + score(alt[r], ref[j]);
                }
            }
        }
        return nextCount;
    }

    // End cell among the cells that reach the optimum, by the rules of the
    // SOFTCLIP alignment: the last row first, a later column winning a tie;
    // then the last column, where an equal cell nearer the diagonal wins.
    void endCell(int c, int64 best, int& endRow, int& endCol) const
    {
        auto value = [&](int r, int j) -> int32 { return r <= c ? B.Hf[at(r, j)] : B.Js[at(r, j)]; };
        endRow = -1;
        endCol = -1;
        for (int j = 0; j <= m; j++)
            if (value(n, j) == best)
                endRow = n, endCol = j;
        for (int r = 0; r <= n; r++) {
            if (value(r, m) != best)
                continue;
            if (endRow < 0 || std::abs(m - r) < std::abs(endCol - endRow))
                endRow = r, endCol = m;
        }
    }
};

}  // namespace

void SWPairwiseAlignment::alignSegmented(SWAlignmentResult& result, const char* ref, int m, const char* alt, int n,
                                         const SWParameters& params, const SWSegmentBuffers& buffers, int b, int c,
                                         int d, int e)
{
    if (overhand_strategy != SOFTCLIP)
        throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    if (m <= 0)
        throw std::runtime_error("strlen(reference) == 0");
    if (n <= 0)
        throw std::runtime_error("strlen(read) == 0");
    if (buffers.stride < (size_t)m + 1 || buffers.rows < (size_t)n + 1)
        throw std::invalid_argument("SWPairwiseAlignment: segment buffers smaller than the sequences");

    Segment S{ref, m, alt, n, params, buffers, buffers.stride};
    const SWSegmentBuffers& B = buffers;
    if (e <= 2)
        c = n;
    c = std::max(0, std::min(c, n));
    b = std::max(0, std::min(b, c));

    S.forwardFill(b, c);
    int lastBackward = std::min(n, std::max(e, n - c)) - 1;
    S.backwardFill(std::max(d, 0), lastBackward);

    int64 best = S.optimum(c);
    if (c < n)
        S.forwardOnOptimalPaths(c, best);
    int endRow, endCol;
    S.endCell(c, best, endRow, endCol);

    result.score = (int32)best;
    Cigar& cigar = *result.cigar;
    if (cigar.capacity() < 5)
        cigar.reserve(5);
    if (endRow < n)
        appendCigarElement(cigar, SW_STEP_CLIP, n - endRow);
    int i = endRow, j = endCol, kind = SW_STEP_DIAGONAL, length = 0;
    while (i > 0 && j > 0) {
        // Rows are haplotype bases, columns reference bases: a positive move
        // is reference-only bases, a negative one haplotype-only bases.
        tracebackStep(i > c ? B.Jm[S.at(i, j)] : B.BTf[S.at(i, j)], j, i, cigar, kind, length);
    }
    appendCigarElement(cigar, kind, length);
    if (i > 0)
        appendCigarElement(cigar, SW_STEP_CLIP, i);
    result.offset = j;
    std::reverse(cigar.begin(), cigar.end());
}

}  // namespace SMITHWATERMAN
