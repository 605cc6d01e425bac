#include "algo/onco/razizazuvizu/ranksums.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/numeric.h"

namespace {

// Values of at most this are ranked by counting (qualities, read offsets
// and clip lengths all are); larger or negative ones by sorting.
constexpr int kCountedValues = 4096;

}  // namespace

double mannWhitneyRanks(const std::vector<int>& first, const std::vector<int>& second)
{
    if (first.empty() || second.empty())
        return std::numeric_limits<double>::quiet_NaN();
    thread_local std::vector<std::pair<int, int>> groups;
    groups.clear();
    int lo = first[0], hi = first[0];
    for (const std::vector<int>* list : {&first, &second})
        for (int v : *list) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    if (lo >= 0 && hi < kCountedValues) {
        // Each value's count in each list, then the values present in
        // increasing order.
        thread_local std::vector<std::pair<int, int>> counts;
        counts.assign(static_cast<size_t>(hi - lo) + 1, std::pair<int, int>(0, 0));
        for (int v : first)
            ++counts[static_cast<size_t>(v - lo)].first;
        for (int v : second)
            ++counts[static_cast<size_t>(v - lo)].second;
        for (const std::pair<int, int>& c : counts)
            if (c.first || c.second)
                groups.push_back(c);
    } else {
        // (value, list) sorted: each value's run gives its group's counts.
        thread_local std::vector<std::pair<int, int>> tagged;
        tagged.clear();
        for (int v : first)
            tagged.emplace_back(v, 0);
        for (int v : second)
            tagged.emplace_back(v, 1);
        std::sort(tagged.begin(), tagged.end());
        for (size_t i = 0; i < tagged.size();) {
            std::pair<int, int> c(0, 0);
            const int value = tagged[i].first;
            for (; i < tagged.size() && tagged[i].first == value; ++i)
                ++(tagged[i].second ? c.second : c.first);
            groups.push_back(c);
        }
    }
    return rankSumTest(0, static_cast<int>(first.size()), static_cast<int>(second.size()), groups);
}
