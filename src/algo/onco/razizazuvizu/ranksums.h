#ifndef ALGO_ONCO_RANKSUMS_H
#define ALGO_ONCO_RANKSUMS_H

// The per-sample read statistics of a tumor/normal call: the values of the
// reads of the REF and of the called ALT, the rank-sum statistic of two such
// lists, and the counts and sums the sample's FORMAT values are made of.

#include <cstddef>
#include <cstdint>
#include <vector>

// The rank-sum statistic (two-sided) of `first` against `second`: equal
// values are grouped, the groups listed by increasing value with their
// count in each list. NaN when either list is empty.
double mannWhitneyRanks(const std::vector<int>& first, const std::vector<int>& second);

// One group's (REF's or ALT's) values, kept from call to call.
struct OncoRankGroup {
    std::vector<int> baseQual;
    std::vector<int> clipping;  // read bases outside the clip
    std::vector<int> mapQual;
    std::vector<int> readPos;  // distance to the nearer read end
    void clear()
    {
        baseQual.clear();
        clipping.clear();
        mapQual.clear();
        readPos.clear();
    }
    void reserve(size_t n)
    {
        baseQual.reserve(n);
        clipping.reserve(n);
        mapQual.reserve(n);
        readPos.reserve(n);
    }
};

// One sample's counts of a call, gathered in one walk over the call's
// reads: OxoG orientations, QSS, AD and, with the per-sample rank sums,
// their lists, end-distance and neighbouring-quality sums. Kept from call
// to call (clear() keeps the lists' storage).
struct OncoSampleTally {
    int refF1R2 = 0, refF2R1 = 0, altF1R2 = 0, altF2R1 = 0;
    int refQual = 0, altQual = 0;
    int adRef = 0, adAlt = 0;
    int64_t endDistSum = 0, endDistCount = 0, nbqSum = 0, nbqCount = 0;
    OncoRankGroup rankRef, rankAlt;
    void clear()
    {
        refF1R2 = refF2R1 = altF1R2 = altF2R1 = 0;
        refQual = altQual = adRef = adAlt = 0;
        endDistSum = endDistCount = nbqSum = nbqCount = 0;
        rankRef.clear();
        rankAlt.clear();
    }
    // Room for n reads in each rank-sum list.
    void reserve(size_t n)
    {
        rankRef.reserve(n);
        rankAlt.reserve(n);
    }
};

#endif
