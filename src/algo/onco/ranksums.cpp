/*
 * Sorts two integer samples together, collapses equal values into pairs of counts, and leaves the
 * statistic itself to rankSumTest.
 */
#include "algo/onco/ranksums.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/numeric.h"

double mannWhitneyRanks(const std::vector<int>& first, const std::vector<int>& second)
{
    if (first.empty() || second.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // (value, list) sorted: each value's run gives its group's counts.
    thread_local std::vector<std::pair<int, int>> tagged;
    thread_local std::vector<std::pair<int, int>> groups;
    // The buffers outlive the call to keep their capacity, so leftovers from the thread's previous
    // call must go first.
    tagged.clear();
    groups.clear();
    for (int v : first)
        tagged.emplace_back(v, 0);
    for (int v : second)
        tagged.emplace_back(v, 1);
    std::sort(tagged.begin(), tagged.end());
    for (size_t i = 0; i < tagged.size();) {
        std::pair<int, int> counts(0, 0);
        const int value = tagged[i].first;
        // Lists {3,5} and {5} give the groups (1,0) and (1,1).
        for (; i < tagged.size() && tagged[i].first == value; ++i)
            ++(tagged[i].second ? counts.second : counts.first);
        groups.push_back(counts);
    }
    return rankSumTest(0, static_cast<int>(first.size()), static_cast<int>(second.size()), groups);
}
