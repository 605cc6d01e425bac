// Haplotype ranking by read cover at depth: 128 haplotypes of a 500-base
// window (1 to 3 random events each) and the read segments of a ~300x
// region (100-150 bases, some with an error), ranked by evaluateHaps
// (seed index) against the plain substring search over every pair, kept
// here, in one run. The records must be identical.
//
// Usage: evaluatehaps_bench [regions, default 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"

#include "algo/assembler/assemblerbase.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// s is a copy and must stay longer than 20 bases. Each position is drawn against the current
// length with at least 10 bases on either side, so erasing up to 6 stays inside the string.
std::string mutate(std::mt19937& rng, std::string s, int events)
{
    for (int k = 0; k < events; ++k) {
        const size_t pos = 10 + rng() % (s.size() - 20);
        switch (rng() % 3) {
        case 0:
            // An offset of 1 to 3 modulo 4 cannot give the old base back: for C (index 1) and a
            // draw of 2, (1 + 1 + 2) % 4 = 0, which is A.
            s[pos] = "ACGT"[(std::string("ACGT").find(s[pos]) + 1 + rng() % 3) % 4];
            break;
        case 1:
            s.insert(pos, randomBases(rng, 1 + rng() % 6));
            break;
        default:
            s.erase(pos, 1 + rng() % 6);
        }
    }
    return s;
}

// The plain ranking: every sequence searched in every haplotype.
void naiveEvaluate(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                   std::vector<AssemblerBase::HapCoverInfo>& out)
{
    const int nHap = (int)haps.size(), nR = (int)reads.entries.size();
    // Sequence numbers are appended in rising order, which the binary search in sole needs. cnt is
    // the number of remaining haplotypes that hold a sequence.
    std::vector<std::vector<int>> holds(nHap);
    std::vector<int> cnt(nR, 0);
    for (int iR = 0; iR < nR; ++iR) {
        const GRAPH::ReadSequence& s = reads.entries[iR];
        for (int iH = 0; iH < nHap; ++iH)
            if (memmem(haps[iH], strlen(haps[iH]), s.bases + s.start, s.stop - s.start)) {
                holds[iH].push_back(iR);
                ++cnt[iR];
            }
    }
    std::vector<int> distinct(nHap, 0);
    std::vector<bool> removed(nHap, false);
    // Finds the one remaining holder of a sequence. It is called only when cnt is 1, so the -1
    // never becomes an index.
    auto sole = [&](int iR) {
        for (int iH = 0; iH < nHap; ++iH)
            if (!removed[iH] && std::binary_search(holds[iH].begin(), holds[iH].end(), iR))
                return iH;
        return -1;
    };
    for (int iR = 0; iR < nR; ++iR)
        if (cnt[iR] == 1)
            ++distinct[sole(iR)];
    // Kept from before any removal, as distinct grows while haplotypes drop out.
    const std::vector<int> oDistinct = distinct;
    out.clear();
    // Each step drops the haplotype with the fewest sequences held by it alone, then the fewest
    // held, then the lowest index. With A holding {0,1,2}, B {1,2} and C {2,3}, B goes first with
    // 0, C next with 1 and A last with 3.
    for (int step = 0; step < nHap; ++step) {
        int w = -1;
        for (int iH = 0; iH < nHap; ++iH)
            if (!removed[iH] && (w < 0 || distinct[iH] < distinct[w] ||
                                 (distinct[iH] == distinct[w] && holds[iH].size() < holds[w].size())))
                w = iH;
        // Marked before the counts fall, so that sole finds the other holder and not w itself.
        removed[w] = true;
        out.push_back({w, (int32)holds[w].size(), oDistinct[w], distinct[w], 0});
        for (int iR : holds[w])
            if (--cnt[iR] == 1)
                ++distinct[sole(iR)];
    }
    // The last one removed ranks first. The running sum is then the number of sequences held by at
    // least one haplotype so far: 3, 4, 4 in the example.
    std::reverse(out.begin(), out.end());
    int32 run = 0;
    for (auto& h : out)
        h.p_cover = run += h.p_distinct;
}

}  // namespace

int main(int argc, char** argv)
{
    const int regions = argc > 1 ? atoi(argv[1]) : 5;
    std::mt19937 rng(8);
    double indexed = 0, naive = 0;
    bool same = true;
    long segments = 0;
    for (int r = 0; r < regions; ++r) {
        const std::string window = randomBases(rng, 500);
        std::vector<std::string> haps;
        for (int i = 0; i < 128; ++i)
            haps.push_back(mutate(rng, window, 1 + i % 3));
        std::vector<std::string> store;
        const int nReads = 300 * 500 / 125;
        // The list is given pointers into these strings, so the store must not reallocate while it
        // fills; the extra slot is for the window.
        store.reserve(nReads + 1);
        GRAPH::ReadSequenceList list;
        store.push_back(window);
        list.push("ref", "s", store.back().data(), 0, (int)window.size(), 1, true);
        for (int i = 0; i < nReads; ++i) {
            const std::string& h = haps[rng() % 8];  // the reads come from a few true haplotypes
            const size_t len = 100 + rng() % 51;
            std::string seq = h.substr(rng() % (h.size() - len), len);
            // The drawn base may equal the old one, so of this quarter of the reads about three in
            // four really change.
            if (rng() % 4 == 0)
                seq[rng() % len] = 'N' == seq[0] ? 'A' : "ACGT"[rng() % 4];
            store.push_back(seq);
            list.push("read", "s", store.back().data(), 0, (int)seq.size(), 1, false);
        }
        segments += list.entries.size();
        std::vector<const char*> bases;
        for (const std::string& h : haps)
            bases.push_back(h.c_str());
        std::vector<AssemblerBase::HapCoverInfo> a, b;
        double t0 = threadSeconds();
        AssemblerBase::evaluateHaps(list, bases, a);
        double t1 = threadSeconds();
        naiveEvaluate(list, bases, b);
        double t2 = threadSeconds();
        indexed += t1 - t0;
        naive += t2 - t1;
        // One difference in any region turns same off for good and makes the exit status 1.
        for (size_t i = 0; i < a.size() && same; ++i)
            same = a[i].iH == b[i].iH && a[i].o_cover == b[i].o_cover && a[i].o_distinct == b[i].o_distinct &&
                   a[i].p_distinct == b[i].p_distinct && a[i].p_cover == b[i].p_cover;
        same = same && a.size() == b.size();
    }
    printf("evaluateHaps, %d regions of 128 haplotypes and %ld segments in all\n", regions, segments);
    printf("indexed %.3f s, plain search %.3f s, speed-up %.1fx (goal >= 10x)\n", indexed, naive, naive / indexed);
    printf("records %s\n", same ? "identical" : "DIFFER");
    return same ? 0 : 1;
}
