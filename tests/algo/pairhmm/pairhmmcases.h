// Random read and haplotype sets for the pair-HMM tests, and an independent
// forward-only reference of the model in plain double precision.
#ifndef TESTS_ALGO_PAIRHMM_PAIRHMMCASES_H
#define TESTS_ALGO_PAIRHMM_PAIRHMMCASES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmmengine.h"

// The three quality lists run parallel to bases, one entry per base; gcp is one value for the
// whole read.
struct HmmRead {
    std::string bases;
    std::vector<uint8_t> baseQual, insQual, delQual;
    uint8_t gcp = 10;
};

// One read with a sorted set of related haplotypes.
struct HmmCase {
    HmmRead read;
    std::vector<std::string> haps;
};

// The seed fixes the sequence of draws, and all methods share the one generator. Adding, removing
// or reordering a draw therefore changes every case made after it.
class HmmCaseMaker {
public:
    explicit HmmCaseMaker(uint64_t seed) : rng_(seed) {}

    // Both ends are included, so hi must not be below lo.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    char base()
    {
        if (chance(0.01))
            return 'N';
        return "ACGT"[uniform(0, 3)];
    }

    std::string randomBases(int n)
    {
        std::string s(n, 'A');
        for (char& c : s)
            c = base();
        return s;
    }

    // A haplotype a few edits away from the given one.
    std::string mutate(const std::string& h, int maxLen)
    {
        std::string s = h;
        // One to three edits: replace, insert or delete a base. An insert into a haplotype already
        // at maxLen becomes a delete, and a delete needs at least two bases, so a non-empty input
        // within maxLen stays that way. A replacement may draw the same base and change nothing.
        const int edits = uniform(1, 3);
        for (int e = 0; e < edits; ++e) {
            const int kind = uniform(0, 2);
            // The guard avoids the invalid range 0 to -1 for an empty string.
            const int pos = s.empty() ? 0 : uniform(0, static_cast<int>(s.size()) - 1);
            if (kind == 0 && !s.empty()) {
                s[pos] = "ACGT"[uniform(0, 3)];
            } else if (kind == 1 && static_cast<int>(s.size()) < maxLen) {
                s.insert(s.begin() + pos, base());
            } else if (s.size() > 1) {
                s.erase(s.begin() + pos);
            }
        }
        return s;
    }

    HmmCase make(int maxRead, int maxHap, int maxHaps)
    {
        // The limits must be at least 1, as each size is drawn from 1 upwards.
        HmmCase c;
        const int n0 = uniform(1, maxHap);
        const int nHaps = uniform(1, maxHaps);
        c.haps.push_back(randomBases(n0));
        for (int h = 1; h < nHaps; ++h) {
            if (chance(0.1)) {
                c.haps.push_back(c.haps[uniform(0, h - 1)]);  // duplicates happen
            } else {
                c.haps.push_back(mutate(c.haps[uniform(0, h - 1)], maxHap));
            }
        }
        // Sorting puts haplotypes with a common prefix next to each other. It has to happen before
        // src is bound, because src refers to an element of this list.
        std::sort(c.haps.begin(), c.haps.end());
        // The read is mostly a piece of one haplotype with sequencing errors.
        const int len = uniform(1, maxRead);
        const std::string& src = c.haps[uniform(0, nHaps - 1)];
        std::string r;
        // A haplotype shorter than the read can't supply the piece, so the read is then random, as
        // it is in a fifth of the other cases.
        if (chance(0.8) && static_cast<int>(src.size()) >= len) {
            r = src.substr(uniform(0, static_cast<int>(src.size()) - len), len);
            for (char& b : r)
                if (chance(0.02))
                    b = base();
        } else {
            r = randomBases(len);
        }
        for (char& b : r)
            if (chance(0.01))
                b = 'N';
        c.read.bases = r;
        for (int i = 0; i < len; ++i) {
            c.read.baseQual.push_back(static_cast<uint8_t>(uniform(2, 60)));
            c.read.insQual.push_back(static_cast<uint8_t>(uniform(2, 60)));
            c.read.delQual.push_back(static_cast<uint8_t>(uniform(2, 60)));
        }
        c.read.gcp = static_cast<uint8_t>(uniform(2, 60));
        return c;
    }

private:
    std::mt19937_64 rng_;
};

// Passes the positions in order from 0, each with the full read length.
inline void loadRead(PairHMM::Engine* e, const HmmRead& r)
{
    const int n = static_cast<int>(r.bases.size());
    for (int i = 0; i < n; ++i)
        e->setPositionProbs(n, i, r.baseQual[i], r.insQual[i], r.delQual[i], r.gcp);
}

// log10 P(read | haplotype) by the forward recursion alone: no scaling, no
// column reuse, probabilities from their definitions.
inline double oracleLog10(const HmmRead& r, const std::string& hap)
{
    // The haplotype must not be empty, since the start weight divides by N.
    const int L = static_cast<int>(r.bases.size());
    const int N = static_cast<int>(hap.size());
    auto err = [](int q) { return std::pow(10.0, -q / 10.0); };
    // Flat tables with an extra row and column 0. M ends on an aligned pair, X on a read base
    // against a gap, Y on a haplotype base against a gap.
    std::vector<double> M((L + 1) * (N + 1), 0.0), X(M), Y(M);
    auto at = [N](int i, int j) { return i * (N + 1) + j; };
    // The read may begin at any haplotype position with equal weight 1/N, so bases before it cost
    // nothing.
    for (int j = 0; j <= N; ++j)
        Y[at(0, j)] = 1.0 / N;
    for (int i = 1; i <= L; ++i) {
        const double ins = err(r.insQual[i - 1]), del = err(r.delQual[i - 1]), gap = err(r.gcp);
        // Two low qualities can add up to more than 1: at 2 and 2 the sum is 0.63 + 0.63 = 1.26.
        // The floor keeps the probability from going negative.
        const double mm = std::max(0.0, 1.0 - (ins + del));
        const double e = err(r.baseQual[i - 1]);
        for (int j = 1; j <= N; ++j) {
            const char a = r.bases[i - 1], b = hap[j - 1];
            // An N on either side counts as a match. A mismatch shares the error among the three
            // other bases.
            const double prior = (a == b || a == 'N' || b == 'N') ? 1.0 - e : e / 3.0;
            M[at(i, j)] =
                prior * (M[at(i - 1, j - 1)] * mm + (X[at(i - 1, j - 1)] + Y[at(i - 1, j - 1)]) * (1.0 - gap));
            X[at(i, j)] = M[at(i - 1, j)] * ins + X[at(i - 1, j)] * gap;
            // Y reads the cell to its left in the same row, so j has to run upwards.
            Y[at(i, j)] = M[at(i, j - 1)] * del + Y[at(i, j - 1)] * gap;
        }
    }
    double sum = 0;
    // The read may end at any column. Y is left out, because it would add haplotype bases after
    // the read's end.
    for (int j = 1; j <= N; ++j)
        sum += M[at(L, j)] + X[at(L, j)];
    // Without scaling, a sum that underflows to 0 gives minus infinity.
    return std::log10(sum);
}

// Largest read and haplotype of a set of cases.
inline void caseSizes(const std::vector<HmmCase>& cases, int* maxRead, int* maxHap)
{
    *maxRead = *maxHap = 0;
    // An empty list leaves both sizes at 0.
    for (const HmmCase& c : cases) {
        *maxRead = std::max(*maxRead, static_cast<int>(c.read.bases.size()));
        for (const std::string& h : c.haps)
            *maxHap = std::max(*maxHap, static_cast<int>(h.size()));
    }
}

#endif
