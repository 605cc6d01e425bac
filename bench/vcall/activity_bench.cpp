// Activity profile throughput: `add` of one position and `nextRegion` until
// false per position, at 1 % and 20 % active positions (some with soft-clip
// bands), for the ring the callers use and for an ordered-map profile of the
// same rules, in one run. Both must return the same regions.
//
//   activity_bench [positions]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "algo/vcall/activityprofile.h"

namespace {

// The same profile over std::map, entries created by every contribution.
class MapProfile {
public:
    explicit MapProfile(const std::vector<double>& kernel) : kernel_(kernel) {}

    // Each positive value is spread through the kernel, once at its own position or, with a band,
    // at full weight from every position within the band.
    void add(Locus from, Locus to, const double* values, const int* bands)
    {
        // Kernel reach (size - 1) plus 50: 40 entries give 89. It caps the bands and sets how far
        // finalEnd_ trails the input.
        const int extent = kernel_.empty() ? 50 : static_cast<int>(kernel_.size()) + 49;
        for (Locus i = 0; from + i < to; ++i) {
            const double x = values[i];
            // Written as a negation so that NaN is skipped along with zero and negative values.
            if (!(x > 0))
                continue;
            const int64_t p = from + i;
            if (bands[i] <= 0) {
                spread(p, x);
                continue;
            }
            const int64_t w = std::min(bands[i], extent);
            // The lower bound stops at -p, so the band never starts before position 0.
            for (int64_t j = -std::min(p, w); j <= w; ++j)
                spread(p + j, x);
        }
        finalEnd_ = to < static_cast<Locus>(extent) ? 0 : to - extent;
    }

    // Returns one half-open region and consumes it, so callers repeat until false. On false, start
    // may already have been written.
    bool nextRegion(Locus& start, Locus& end, int minSize, int maxSize)
    {
        if (finalEnd_ <= static_cast<Locus>(maxSize))
            return false;
        auto it = values_.begin();
        // Entries at or below the threshold are dropped only below finalEnd_; later ones may still
        // grow.
        while (it != values_.end() && it->first < finalEnd_ && !(it->second > 0.002))
            it = values_.erase(it);
        if (it == values_.end() || it->first >= finalEnd_)
            return false;
        const Locus s = it->first;
        start = s;
        // A region is settled only once its longest possible extent is final: from 1000 with
        // maxSize 300, finalEnd_ must reach 1300. Until then its entries stay for a later call.
        if (s + maxSize > finalEnd_)
            return false;
        Locus e = s + 1;
        auto prev = it, cur = std::next(it);
        double best = std::numeric_limits<double>::infinity();
        Locus bestAt = 0;
        bool found = false;
        // A missing key ends the region just as a low value does.
        while (cur != values_.end() && cur->first == e && cur->second > 0.002 && e - s < static_cast<Locus>(maxSize)) {
            prev = cur++;
            ++e;
        }
        // A run that hit the size limit is cut at its lowest local minimum, the rightmost on ties.
        // Starting m at s + minSize - 1 keeps the piece at least minSize long, and s + 1
        // guarantees a left neighbour.
        if (e - s == static_cast<Locus>(maxSize)) {
            for (Locus m = std::max<Locus>(s + minSize - 1, s + 1); m < e; ++m) {
                auto after = values_.find(m + 1);
                // Only the last position can lack a right neighbour; without one it cannot be
                // judged a minimum.
                if (m + 1 == e && after == values_.end())
                    break;
                const double v = values_[m];
                if (values_[m - 1] > v && v <= after->second && v <= best) {
                    best = v;
                    bestAt = m;
                    found = true;
                }
            }
        }
        // The minimum is the region's last position: a region from 1000 with its minimum at 1179
        // ends at 1180, and the next search begins there.
        end = found ? bestAt + 1 : e;
        values_.erase(values_.begin(), values_.lower_bound(end));
        return true;
    }

private:
    void spread(int64_t q, double x)
    {
        // Signed, so an empty kernel gives h = -1 and the loop adds nothing. The kernel is
        // one-sided, indexed by distance from q.
        const int64_t h = static_cast<int64_t>(kernel_.size()) - 1;
        for (int64_t p = std::max<int64_t>(0, q - h); p <= q + h; ++p)
            values_[static_cast<Locus>(p)] += x * kernel_[p < q ? q - p : p - q];
    }

    std::vector<double> kernel_;
    std::map<Locus, double> values_;
    Locus finalEnd_ = 0;
};

struct Stream {
    std::vector<double> values;
    std::vector<int> bands;
};

Stream makeStream(size_t n, double active, unsigned seed)
{
    std::mt19937 rng(seed);
    Stream s{std::vector<double>(n), std::vector<int>(n)};
    for (size_t i = 0; i < n; ++i) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) < active)
            s.values[i] = std::uniform_real_distribution<double>(0.01, 1)(rng);
        // About one active position in 200 gets a band of 1 to 100; 0 means none.
        if (s.values[i] > 0 && rng() % 200 == 0)
            s.bands[i] = 1 + rng() % 100;
    }
    return s;
}

template <typename Profile>
double run(Profile& p, const Stream& s, long& regions, long& sum)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < s.values.size(); ++i) {
        p.add(static_cast<Locus>(i), static_cast<Locus>(i + 1), &s.values[i], &s.bands[i]);
        Locus a = 0, b = 0;
        while (p.nextRegion(a, b, 50, 300)) {
            ++regions;
            // Unequal weights make a moved boundary show: shifting one shared by two regions by 10
            // changes the sum by 40.
            sum += a * 3 + b;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000;
    std::printf("positions\tactive\tring_s\tmap_s\tring_Mpos_per_s\tmap_Mpos_per_s\tspeedup\tregions\n");
    int status = 0;
    for (double active : {0.01, 0.20}) {
        const Stream s = makeStream(n, active, 1);
        ActivityProfile ring(50, 17.0, 1e-5);
        ring.reset(0);
        // Takes the ring's own kernel, so both profiles spread with identical weights.
        MapProfile map(ring.kernel());
        long rr = 0, rs = 0, mr = 0, ms = 0;
        const double tr = run(ring, s, rr, rs);
        const double tm = run(map, s, mr, ms);
        // A mismatch sets the exit status, but the timings are still printed and the next density
        // still runs.
        if (rr != mr || rs != ms) {
            std::fprintf(stderr, "regions differ at %.0f %%: %ld/%ld vs %ld/%ld\n", active * 100, rr, rs, mr, ms);
            status = 1;
        }
        std::printf("%zu\t%.0f%%\t%.3f\t%.3f\t%.1f\t%.1f\t%.1fx\t%ld\n", n, active * 100, tr, tm, n / tr / 1e6,
                    n / tm / 1e6, tm / tr, rr);
    }
    return status;
}
