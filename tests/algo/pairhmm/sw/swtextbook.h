/*
 * Works out alignment answers without calling the aligners. textbookAlign() fills score tables
 * together with tables that count the paths behind each score, takes the best end cell the
 * strategy allows, and walks back only if a single path leads there, because otherwise another
 * CIGAR could be just as right. rescore() goes the other way, from a CIGAR to its score, so it
 * also serves where several paths tie.
 */
#ifndef TESTS_ALGO_PAIRHMM_SWTEXTBOOK_H
#define TESTS_ALGO_PAIRHMM_SWTEXTBOOK_H

// An independent three-state (Gotoh) affine-gap dynamic programme for the
// aligner tests: optimal score per overhang strategy, the number of optimal
// paths (saturating at 2) and, when there is exactly one, its CIGAR and
// offset. Written for clarity, not speed.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/pairhmm/sw/swaligner.h"

namespace swtest {

struct Textbook {
    int64_t score = 0;
    // The cigar and offset are filled in only when this is 1.
    int paths = 0;  // 0, 1 or 2 (two or more)
    std::string cigar;
    int offset = 0;
};

inline int64_t gapScore(const SWParameters& p, int k)
{
    // The first base costs gapOpen alone and each further one gapExtend: with -5 and -1, a gap of
    // 3 costs -5 - 2 = -7.
    return k == 0 ? 0 : p.gapOpen + (int64_t)(k - 1) * p.gapExtend;
}

inline Textbook textbookAlign(const std::string& ref, const std::string& alt, const SWParameters& p, int strategy)
{
    using namespace SMITHWATERMAN;
    // Stands for an unreachable cell; a quarter of the minimum leaves room to add penalties
    // without wrapping.
    const int64_t NEG = INT64_MIN / 4;
    const int R = (int)ref.size(), A = (int)alt.size();
    const int W = A + 1;
    auto at = [W](int i, int j) { return (size_t)i * W + j; };
    // H holds the best score ending at a cell in any way, E the best ending in a deletion and F
    // the best ending in an insertion; cH, cE and cF count the paths behind them.
    std::vector<int64_t> H((R + 1) * W, NEG), E((R + 1) * W, NEG), F((R + 1) * W, NEG);
    std::vector<int> cH((R + 1) * W, 0), cE((R + 1) * W, 0), cF((R + 1) * W, 0);
    const bool gapped = strategy == GLOBAL || strategy == GAPPED_START;
    const bool local = strategy == LOCAL;
    // Only none, one and several matter, so counts stop at 2 and cannot overflow on long inputs.
    auto sat = [](int a) { return std::min(a, 2); };
    for (int i = 0; i <= R; i++) {
        H[at(i, 0)] = gapped ? gapScore(p, i) : 0;
        cH[at(i, 0)] = 1;
    }
    for (int j = 0; j <= A; j++) {
        H[at(0, j)] = gapped ? gapScore(p, j) : 0;
        cH[at(0, j)] = 1;
    }
    for (int i = 1; i <= R; i++) {
        for (int j = 1; j <= A; j++) {
            int64_t open = H[at(i - 1, j)] + p.gapOpen, ext = E[at(i - 1, j)] + p.gapExtend;
            E[at(i, j)] = std::max(open, ext);
            // A predecessor adds its count only if it reaches the maximum; when opening and
            // extending tie, both do.
            cE[at(i, j)] =
                sat((open == E[at(i, j)] ? cH[at(i - 1, j)] : 0) + (ext == E[at(i, j)] ? cE[at(i - 1, j)] : 0));
            open = H[at(i, j - 1)] + p.gapOpen;
            ext = F[at(i, j - 1)] + p.gapExtend;
            F[at(i, j)] = std::max(open, ext);
            cF[at(i, j)] =
                sat((open == F[at(i, j)] ? cH[at(i, j - 1)] : 0) + (ext == F[at(i, j)] ? cF[at(i, j - 1)] : 0));
            int64_t diag = H[at(i - 1, j - 1)] + (ref[i - 1] == alt[j - 1] ? p.match : p.mismatch);
            int64_t h = std::max({diag, E[at(i, j)], F[at(i, j)]});
            if (local)
                h = std::max<int64_t>(h, 0);
            H[at(i, j)] = h;
            // Under LOCAL a score of 0 can also mean starting here, which is one more path.
            cH[at(i, j)] = sat((diag == h ? cH[at(i - 1, j - 1)] : 0) + (E[at(i, j)] == h ? cE[at(i, j)] : 0) +
                               (F[at(i, j)] == h ? cF[at(i, j)] : 0) + (local && h == 0 ? 1 : 0));
        }
    }
    // End cells allowed by the strategy.
    std::vector<std::pair<int, int>> ends;
    if (strategy == GLOBAL) {
        ends.push_back({R, A});
    } else if (local) {
        for (int i = 0; i <= R; i++)
            for (int j = 0; j <= A; j++)
                ends.push_back({i, j});
    } else {
        for (int i = 0; i <= R; i++)
            ends.push_back({i, A});
        // The corner (R, A) is already in the list, so this loop stops before A; counting it twice
        // would make a single path look like two.
        if (strategy != GAPPED_START)
            for (int j = 0; j < A; j++)
                ends.push_back({R, j});
    }
    Textbook t;
    t.score = NEG;
    for (auto& e : ends)
        t.score = std::max(t.score, H[at(e.first, e.second)]);
    int count = 0;
    std::pair<int, int> end{-1, -1};
    for (auto& e : ends) {
        if (H[at(e.first, e.second)] == t.score) {
            count += cH[at(e.first, e.second)];
            end = e;
        }
    }
    t.paths = sat(count);
    if (t.paths != 1)
        return t;

    // The one optimal path, from its end back to its start.
    std::vector<std::pair<char, int>> ops;  // reversed
    auto push = [&ops](char op, int n) {
        if (n <= 0)
            return;
        if (!ops.empty() && ops.back().first == op)
            ops.back().second += n;
        else
            ops.push_back({op, n});
    };
    int i = end.first, j = end.second, state = 0;  // 0 H, 1 E, 2 F
    if ((strategy == SOFTCLIP || local) && j < A)
        push('S', A - j);
    while (true) {
        if (state == 0) {
            if (i == 0 || j == 0)
                break;
            int64_t h = H[at(i, j)];
            if (local && h == 0)
                break;
            int64_t diag = H[at(i - 1, j - 1)] + (ref[i - 1] == alt[j - 1] ? p.match : p.mismatch);
            // With one path in all, only one branch has both the right score and a nonzero count,
            // so the order of the tests does not matter.
            if (diag == h && cH[at(i - 1, j - 1)]) {
                push('M', 1);
                i--, j--;
            } else if (E[at(i, j)] == h && cE[at(i, j)]) {
                state = 1;
            } else {
                state = 2;
            }
        } else if (state == 1) {
            push('D', 1);
            bool ext = E[at(i - 1, j)] + p.gapExtend == E[at(i, j)] && cE[at(i - 1, j)];
            i--;
            if (!ext)
                state = 0;
        } else {
            push('I', 1);
            bool ext = F[at(i, j - 1)] + p.gapExtend == F[at(i, j)] && cF[at(i, j - 1)];
            j--;
            if (!ext)
                state = 0;
        }
    }
    if (gapped) {
        // The walk stops on a border, so at most one of i and j is still above zero, and that rest
        // is the leading gap.
        push('D', i);
        push('I', j);
        t.offset = 0;
    } else {
        push('S', j);
        t.offset = i;
    }
    for (auto it = ops.rbegin(); it != ops.rend(); ++it)
        t.cigar += std::to_string(it->second) + it->first;
    return t;
}

// Score of an alignment given as CIGAR and offset, under the strategy's
// start and end rules (not UNCLIPPED); -1 in consumed when the CIGAR does not
// fit the sequences.
inline int64_t rescore(const Cigar& cigar, int offset, const std::string& ref, const std::string& alt,
                       const SWParameters& p, bool* fits)
{
    int64_t score = 0;
    int i = offset, j = 0;
    *fits = offset >= 0;
    for (uint32_t e : cigar) {
        int n = (int)cigarLenOf(e);
        switch (cigarOpOf(e)) {
        case CIGAR_MATCH:
            for (int k = 0; k < n; k++, i++, j++) {
                if (i >= (int)ref.size() || j >= (int)alt.size()) {
                    *fits = false;
                    return 0;
                }
                score += ref[i] == alt[j] ? p.match : p.mismatch;
            }
            break;
        case CIGAR_INS:
            // A gap is charged per element, so 2I costs one opening, while two adjacent 1I
            // elements would cost two.
            score += gapScore(p, n);
            j += n;
            break;
        case CIGAR_DEL:
            score += gapScore(p, n);
            i += n;
            break;
        case CIGAR_SOFT:
            j += n;
            break;
        }
    }
    // The alternate must be used up exactly, while the reference may have bases left over: 2M on
    // ref ACG and alt AC fits.
    if (j != (int)alt.size() || i > (int)ref.size())
        *fits = false;
    return score;
}

}  // namespace swtest

#endif
