#ifndef ALGO_PAIRHMM_PAIRHMMTABLES_H
#define ALGO_PAIRHMM_PAIRHMMTABLES_H

// Probability tables of the pair-HMM in one precision. Both precisions are
// built together on the first call of get() from any thread (the float
// match-to-match entries are the double ones rounded), and only read
// afterwards; a run that computes no likelihood never pays for them. Callers
// keep the reference rather than calling get() per position.
template <class T>
struct PairHMMTables {
    // Entry q = 10^(-q/10) for phred values 0..127 (the float table computed in
    // single precision).
    T qualToErrorProbTable[128];
    // One entry per pair 0 <= lo <= hi <= 254 at lo + hi(hi+1)/2:
    // 1 - min(1, 10^(-lo/10) + 10^(-hi/10)).
    T matchToMatchProbTable[32640];

    static const PairHMMTables& get();
};

template <>
const PairHMMTables<float>& PairHMMTables<float>::get();
template <>
const PairHMMTables<double>& PairHMMTables<double>::get();

inline int matchToMatchIndex(int lo, int hi)
{
    return lo + hi * (hi + 1) / 2;
}

#endif
