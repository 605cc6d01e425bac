#ifndef ALGO_ONCO_RANKSUMS_H
#define ALGO_ONCO_RANKSUMS_H

// The per-sample rank sums of a tumor/normal call: the values of the reads
// of the REF and of the called ALT, and the rank-sum statistic of two such
// lists.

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
};

#endif
