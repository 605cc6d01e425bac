#ifndef ALGO_PAIRHMM_PAIRHMMTABLES_H
#define ALGO_PAIRHMM_PAIRHMMTABLES_H

// Probability tables of the pair-HMM, built before main in both precisions
// and only read afterwards.
template <class T>
struct PairHMMTables {
    // Entry q = 10^(-q/10) for phred values 0..127 (the float table computed in
    // single precision).
    static T qualToErrorProbTable[128];
    // One entry per pair 0 <= lo <= hi <= 254 at lo + hi(hi+1)/2:
    // 1 - min(1, 10^(-lo/10) + 10^(-hi/10)).
    static T matchToMatchProbTable[32640];
};

extern template struct PairHMMTables<float>;
extern template struct PairHMMTables<double>;

inline int matchToMatchIndex(int lo, int hi)
{
    return lo + hi * (hi + 1) / 2;
}

#endif
