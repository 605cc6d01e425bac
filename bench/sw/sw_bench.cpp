// Cell updates per second of every Smith-Waterman fill on read-against-
// haplotype pairs (150 x 400) and haplotype-against-window pairs (400 x 450):
// the vector fill of the default path against the scalar backtrack fill
// (the same recurrence, reached through an alphabet), the zero-floor fill of
// LOCAL and the marking fill; then the segmented aligner on sorted padded
// haplotypes against the full alignments of the same pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/sw/swalterpath.h"
#include "algo/pairhmm/sw/swpairwise.h"
#include "algo/pairhmm/sw/swsegmented.h"

using namespace SMITHWATERMAN;

namespace {

// Every helper draws from this one generator, and the fixed seed makes each run align the same
// sequences. Adding, dropping or reordering a draw or a bench call changes all the inputs that
// come after it.
std::mt19937 rng(42);

std::string randomBases(int len)
{
    std::string s(len, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// Works on its own copy. The string must keep at least two characters, because positions are drawn
// modulo size() - 1; the last base is therefore never picked. A substitution can draw the base
// already there, so `events` is an upper limit on visible changes.
std::string mutate(std::string s, int events)
{
    for (int e = 0; e < events; e++) {
        int at = rng() % (s.size() - 1);
        switch (rng() % 3) {
        case 0:
            s[at] = "ACGT"[rng() % 4];
            break;
        case 1:
            s.erase(at, 1 + rng() % 3);
            break;
        default:
            s.insert(at, randomBases(1 + rng() % 3));
            break;
        }
    }
    return s;
}

struct Pair {
    std::string ref, alt;
};

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counts the whole ref x alt matrix for each pair, whatever the aligner does inside, so rates of
// different aligners compare directly. A non-null `alphabet` must hold five letters, as its length
// is passed as a fixed 5.
template <class Aligner>
double cellsPerSecond(Aligner& aligner, const std::vector<Pair>& pairs, const char* alphabet, int repeats)
{
    Cigar cigar;
    double cells = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; r++) {
        for (const Pair& p : pairs) {
            cigar.clear();
            SWAlignmentResult result(&cigar);
            aligner.align(result, p.ref.data(), (int)p.ref.size(), p.alt.data(), (int)p.alt.size(), defaultSWParameters,
                          alphabet, alphabet ? 5 : 0);
            cells += (double)p.ref.size() * p.alt.size();
        }
    }
    return cells / seconds(t0);
}

void benchPairs(const char* name, int altLen, int refLen, int count, int repeats)
{
    std::vector<Pair> pairs;
    for (int k = 0; k < count; k++) {
        std::string ref = randomBases(refLen);
        // Keeps the whole slice inside ref: for 150 out of 400 the start is 0 to 250. When altLen
        // is not below refLen only 0 remains.
        int from = rng() % (refLen - std::min(altLen, refLen) + 1);
        std::string alt = mutate(ref.substr(from, altLen), 3);
        // Three events can shift the length by up to 9 either way, so cut or pad back to altLen to
        // keep the matrix the size its label gives.
        alt.resize(altLen, 'A');
        pairs.push_back({ref, alt});
    }
    SWPairwiseAlignment vector(SOFTCLIP), scalar(SOFTCLIP), floor(LOCAL);
    SWPairwiseAlignmentWithAlterPath marking(GAPPED_START, false);
    double v = cellsPerSecond(vector, pairs, nullptr, repeats);
    double s = cellsPerSecond(scalar, pairs, "ACGTN", repeats);
    double z = cellsPerSecond(floor, pairs, nullptr, repeats);
    double m = cellsPerSecond(marking, pairs, nullptr, repeats);
    printf("%-8s vector %7.1f  scalar %7.1f  zero-floor %7.1f  marking %7.1f  Mcells/s"
           "  (vector/scalar %.2fx)\n",
           name, v / 1e6, s / 1e6, z / 1e6, m / 1e6, v / s);
}

// Sorting puts haplotypes with long common prefixes next to each other. Each is then aligned with
// bounds taken from its neighbours in the list and with one shared scratch, so the list order
// matters.
void benchSegmented(int windowLen, int haps, int rounds)
{
    std::string window = randomBases(windowLen);
    std::vector<std::string> list;
    for (int h = 0; h < haps; h++)
        list.push_back(mutate(window, 1 + rng() % 2));
    std::sort(list.begin(), list.end());
    const std::string P = swPadding, ref = P + window + P;
    size_t longest = 0;
    for (auto& h : list)
        longest = std::max(longest, h.size());
    SWSegmentScratch scratch;
    // The 20 here and the 10s in b, d and e below allow for the padding as plain numbers, so they
    // must be kept in step with swPadding.
    scratch.reserve((int)ref.size(), (int)longest + 20);
    auto common = [](const std::string& a, const std::string& b, bool fromEnd, size_t limit) {
        size_t k = 0;
        while (k < limit && k < a.size() && k < b.size() &&
               (fromEnd ? a[a.size() - 1 - k] == b[b.size() - 1 - k] : a[k] == b[k]))
            k++;
        return k;
    };
    Cigar cigar;
    SWPairwiseAlignment aligner(SOFTCLIP);
    auto t0 = std::chrono::steady_clock::now();
    double cells = 0;
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < list.size(); i++) {
            std::string alt = P + list[i] + P;
            int n = (int)alt.size();
            int pre = i > 0 ? (int)common(list[i - 1], list[i], false, SIZE_MAX) : 0;
            // The limit keeps prefix and suffix from overlapping in the shorter string. For AAAA
            // and AAAAA the prefix is 4 and the limit 4 - 4 - 1 = -1, raised to 0 before the cast
            // would turn it into a huge size_t.
            auto suffixWith = [&](size_t a, size_t b, int prefix) {
                int limit = (int)std::min(list[a].size(), list[b].size()) - prefix - 1;
                return (int)common(list[a], list[b], true, (size_t)std::max(limit, 0));
            };
            // What this haplotype shares at its end with the next one; the last has no successor
            // and gets 0.
            int e =
                i + 1 < list.size() ? 10 + suffixWith(i, i + 1, (int)common(list[i], list[i + 1], false, SIZE_MAX)) : 0;
            // With a common prefix of 120 and suffix of 30, b is 130 and d is 40. The first
            // haplotype has no predecessor, so every round starts afresh with 0 and 1.
            int b = i > 0 ? 10 + pre : 0, d = i > 0 ? 10 + suffixWith(i - 1, i, pre) : 1;
            cigar.clear();
            SWAlignmentResult result(&cigar);
            // e is either 0 or at least 10, so the test only singles out the last haplotype, which
            // gets n itself.
            aligner.alignSegmented(result, ref.data(), (int)ref.size(), alt.data(), n, defaultSWParameters,
                                   scratch.buffers(), b, e > 2 ? n - e : n, d, e);
            // Credits the full matrix, which is why the printed rate is called equivalent.
            cells += (double)ref.size() * n;
        }
    }
    double seg = cells / seconds(t0);
    t0 = std::chrono::steady_clock::now();
    SWPairwiseAlignment full(SOFTCLIP);
    for (int r = 0; r < rounds; r++) {
        for (const std::string& h : list) {
            std::string alt = P + h + P;
            cigar.clear();
            SWAlignmentResult result(&cigar);
            full.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), defaultSWParameters);
        }
    }
    // Reuses the count from the segmented loop, which holds only while both loops run the same
    // rounds over the same padded pairs; seg / whole is then a plain ratio of times.
    double whole = cells / seconds(t0);
    printf("segmented %d haplotypes of ~%d: %7.1f Mcells/s equivalent, full %7.1f (%.2fx)\n", haps, windowLen,
           seg / 1e6, whole / 1e6, seg / whole);
}

}  // namespace

int main()
{
    benchPairs("150x400", 150, 400, 200, 10);
    benchPairs("400x450", 400, 450, 100, 10);
    benchSegmented(400, 32, 20);
    return 0;
}
