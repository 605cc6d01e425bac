/*
 * Measures how a region's scored clips spread over its haplotypes and formats the result as a
 * table row. calcAreaInfo gives each clip that passes the error filter to one haplotype, then
 * derives the counts and entropy from those totals. appendAreaInfoRow prints what it is handed, so
 * phase_span must be set between the two calls.
 */
#include "algo/onco/razizazuvizu/areainfo.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "algo/onco/razizazuvizu/oncocallstep.h"

bool calcAreaInfo(const std::vector<int>& hapOrder, size_t nHaps, const std::vector<double>& likelihoods,
                  const std::vector<int>& clipstatus, const std::vector<uint8_t>& tumor, bool includeTumor,
                  bool includeNormal, std::vector<int>& support, OncoAreaInfo& info)
{
    support.assign(nHaps, 0);
    int total = 0, assigned = 0;
    const size_t nClips = clipstatus.size();
    for (size_t r = 0; r < nClips && nHaps > 0; ++r) {
        if (!(tumor[r] ? includeTumor : includeNormal))
            continue;
        const double* row = likelihoods.data() + r * nHaps;
        if (std::isnan(row[0]))
            continue;
        // Counted before the error filter, so total minus assigned is the number of poor clips.
        ++total;
        if (!(clipstatus[r] & CLIP_PASS_ERROR_FILTER))
            continue;
        int best = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (int h : hapOrder) {
            if (row[h] - 1e-6 > bestValue) {
                best = h;
                bestValue = row[h];
            }
        }
        // Reached when no haplotype in hapOrder has a likelihood above minus infinity.
        if (best < 0)
            throw std::logic_error("assertion \"ih >=0\" failed");
        ++support[static_cast<size_t>(best)];
        ++assigned;
    }
    if (total == 0)
        return false;
    info.tot_read_cnt = total;
    info.poor_read_cnt = total - assigned;
    info.hap_cnt = static_cast<int>(nHaps);
    double entropy = 0;
    for (int s : support) {
        if (s > 0) {
            const double p = static_cast<double>(s) / total;
            entropy -= p * std::log(p);
        }
    }
    // Each poor clip adds its own 1/total term. With 4 clips, 2 on one haplotype and 2 poor, the
    // entropy is 0.5 ln 2 + 2 * 0.25 ln 4, about 1.04.
    if (info.poor_read_cnt > 0)
        entropy -= info.poor_read_cnt * (1.0 / total) * std::log(1.0 / total);
    info.entropy = entropy;
    if (nHaps > 2) {
        int first = 0, second = 0;
        for (int s : support) {
            // A tie with the leader falls to the second branch, so support {3,3,1} gives 6.
            if (s > first) {
                second = first;
                first = s;
            } else if (s > second) {
                second = s;
            }
        }
        info.diploid_read_cnt = first + second;
    } else {
        info.diploid_read_cnt = total - info.poor_read_cnt;
    }
    return true;
}

void appendAreaInfoRow(std::string& out, const char* contig, int64_t start, int64_t end, const OncoAreaInfo& info)
{
    const double total = info.tot_read_cnt;
    char buf[256];
    const int n =
        snprintf(buf, sizeof(buf), "\t%" PRId64 "\t%" PRId64 "\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", start + 1, end,
                 info.tot_read_cnt, info.diploid_read_cnt, info.poor_read_cnt, info.diploid_read_cnt / total,
                 info.poor_read_cnt / total, info.entropy, info.hap_cnt, info.phase_span);
    out += contig;
    // snprintf returns the length it wanted, or a negative value on error; the clamp keeps the
    // append inside buf.
    out.append(buf, static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof(buf)) - 1))));
}
