#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/packedmatch.h"
#include "algo/TNsv/pipeline/svtestutil.h"

using namespace tnsv;

namespace {

unsigned baseOf(const std::vector<BASE_BIN_TYPE>& w, size_t i)
{
    return unsigned(w[i / 32] >> (2 * (i % 32))) & 3;
}

void setBase(std::vector<BASE_BIN_TYPE>& w, size_t i, unsigned code)
{
    w[i / 32] = (w[i / 32] & ~(BASE_BIN_TYPE(3) << (2 * (i % 32)))) | BASE_BIN_TYPE(code) << (2 * (i % 32));
}

// Random offsets, lengths and in-word places: a's and b's bases agree
// along the compared run except at a few random places, so runs are long
// and stop anywhere in a word. Arrays are exactly as long as the bases
// compared need, so a read past either end shows under the sanitizer.
TEST(PackedMatch, ExtensionAgainstBaseByBase)
{
    std::mt19937_64 rng(3);
    int variants[2][3] = {};
    for (int round = 0; round < 1000000; ++round) {
        const bool up = round % 2 == 0;
        const size_t maxLen = rng() % (round % 10 ? 140 : 700) + 1;
        const size_t offA = rng() % 32, posA = rng() % 70, posB = rng() % 70;
        // Lowest and highest base compared in each array.
        const size_t ia = offA + posA + (up ? 0 : maxLen - 1), ib = posB + (up ? 0 : maxLen - 1);
        const size_t loA = up ? ia : ia - (maxLen - 1), loB = up ? ib : ib - (maxLen - 1);
        std::vector<BASE_BIN_TYPE> a((loA + maxLen + 31) / 32), b((loB + maxLen + 31) / 32);
        for (auto& w : a)
            w = rng();
        for (auto& w : b)
            w = rng();
        for (size_t j = 0; j < maxLen; ++j)
            setBase(b, loB + j, baseOf(a, loA + j));
        const int mismatches = int(rng() % 3);
        for (int m = 0; m < mismatches; ++m) {
            const size_t j = rng() % maxLen;
            setBase(b, loB + j, (baseOf(a, loA + j) + 1 + rng() % 3) % 4);
        }
        unsigned expect = 0;
        while (expect < maxLen && (up ? baseOf(a, ia + expect) == baseOf(b, ib + expect)
                                      : baseOf(a, ia - expect) == baseOf(b, ib - expect)))
            ++expect;
        const long long pa = (long long)(ia - offA), pb = (long long)ib;
        const unsigned got = up ? extendForward(a.data(), offA, pa, b.data(), pb, (long long)maxLen)
                                : extendBackward(a.data(), offA, pa, b.data(), pb, (long long)maxLen);
        const unsigned ra = ia % 32, rb = ib % 32;
        ++variants[up][ra == rb ? 0 : ra > rb ? 1 : 2];
        ASSERT_EQ(got, expect) << (up ? "forward" : "backward") << " round " << round << " offA " << offA << " posA "
                               << pa << " posB " << pb << " maxLen " << maxLen;
        const unsigned bases = up ? extendForwardBases(a.data(), offA, pa, b.data(), pb, (long long)maxLen)
                                  : extendBackwardBases(a.data(), offA, pa, b.data(), pb, (long long)maxLen);
        ASSERT_EQ(bases, expect);
    }
    for (auto& direction : variants)
        for (int count : direction)
            EXPECT_GT(count, 10000) << "every word alignment is met";
    BASE_BIN_TYPE w = 0;
    EXPECT_EQ(extendForward(&w, 0, -5, &w, -5, 0), 0u);
    EXPECT_EQ(extendBackward(&w, 0, -1, &w, -1, -3), 0u);
}

struct Packed {
    tnsv::SequenceWordPool pool{64};
    tnsv::PointMtStruct p;
    explicit Packed(const std::string& s) { p = svtest::makePoint(pool, 'L', s, ""); }
    const BASE_BIN_TYPE* words() const { return p.seq.words; }
};

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

TEST(PackedMatch, PartialMatchCases)
{
    std::mt19937 rng(9);
    const std::string s40 = randomBases(rng, 40);
    Packed one(s40), two(s40);
    unsigned start1, start2, forward, backward;
    int overlap;
    // Identical at shift 0, breaks 20/20: a full match.
    EXPECT_FALSE(checkPartialMatch2(one.words(), 40, 0, two.words(), 40, 0, start1, start2, overlap, 30, 20, 20, 10,
                                    forward, backward));
    EXPECT_EQ(forward, 20u);
    EXPECT_EQ(backward, 20u);
    EXPECT_EQ(overlap, 40);

    // One mismatch 5 bases after break2, minSide 10: rejected.
    std::string changed = s40;
    changed[25] = changed[25] == 'A' ? 'C' : 'A';
    Packed three(changed);
    EXPECT_TRUE(checkPartialMatch2(one.words(), 40, 0, three.words(), 40, 0, start1, start2, overlap, 30, 20, 20, 10,
                                   forward, backward));
    EXPECT_EQ(forward, 5u);
    // With minSide 5 the mismatch leaves enough on each side.
    EXPECT_FALSE(checkPartialMatch2(one.words(), 40, 0, three.words(), 40, 0, start1, start2, overlap, 20, 20, 20, 5,
                                    forward, backward));
    EXPECT_EQ(forward, 5u);
    EXPECT_EQ(backward, 21u);

    // An overlap below the minimum is rejected before any base is read:
    // the words may be null.
    EXPECT_TRUE(checkPartialMatch2(nullptr, 40, 0, nullptr, 40, 15, start1, start2, overlap, 30, 20, 20, 10, forward,
                                   backward));
    EXPECT_EQ(start1, 15u);
    EXPECT_EQ(overlap, 25);

    // Overlaps shorter than a word are compared base by base; a shifted
    // sequence matches at its shift, in a word-aligned sequence 1 or one
    // starting inside its word.
    for (size_t off1 : {size_t(0), size_t(7), size_t(31)}) {
        const std::string tail = randomBases(rng, 60);
        Packed seq1(std::string(off1, 'A') + tail), seq2(tail.substr(12));
        EXPECT_FALSE(checkPartialMatch2(seq1.words(), 60, off1, seq2.words(), 24, 12, start1, start2, overlap, 20, 30,
                                        12, 5, forward, backward))
            << off1;
        EXPECT_EQ(overlap, 24);
        EXPECT_EQ(forward, 6u);
        EXPECT_EQ(backward, 18u);
        EXPECT_FALSE(checkPartialMatch2(seq1.words(), 60, off1, seq2.words(), 48, 12, start1, start2, overlap, 30, 30,
                                        12, 5, forward, backward));
        EXPECT_EQ(overlap, 48);
        EXPECT_EQ(forward, 30u);
        EXPECT_EQ(backward, 18u);
    }
}

// checkPartialMatch2 over text, one byte per base: the same steps, each
// base compared by itself. Outputs it does not reach stay as they were.
bool textPartialMatch(const std::string& s1, const std::string& s2, int shift, unsigned& start1, unsigned& start2,
                      int& overlap, unsigned minOverlap, unsigned break1, unsigned break2, unsigned minSide,
                      unsigned& forward, unsigned& backward)
{
    using ll = long long;
    const ll l1 = ll(s1.size()), l2 = ll(s2.size()), s = shift, b1 = break1, b2 = break2, side = minSide;
    const ll st1 = std::max<ll>(s, 0), st2 = std::max<ll>(-s, 0), ov = std::min(l1 - st1, l2 - st2);
    start1 = unsigned(st1);
    start2 = unsigned(st2);
    overlap = int(ov);
    if (ov < ll(minOverlap) || st1 >= l1 || st2 >= l2 || b1 > l1 || b2 > l2)
        return true;
    ll p1 = s + b2, p2 = b2, reach = std::min(l1 - p1, l2 - b2);
    if (p1 <= 0) {
        p1 = 0;
        p2 = -s;
        reach = std::min(l1, l2 + s);
    }
    ll f = 0;
    while (f < reach && s1[size_t(p1 + f)] == s2[size_t(p2 + f)])
        ++f;
    forward = unsigned(f);
    backward = 0;
    if (reach > 0 && f < reach && (f < side || b2 < side + st2 || b2 + side > st2 + ov))
        return true;
    ll from1 = p1 - 1, from2 = p2 - 1, most = b2 - st2;
    if (p1 - 1 >= l1) {
        from1 = l1 - 1;
        from2 = p2 - 1 + l1 - p1;
        most = p2 + l1 - p1 - st2;
    }
    ll b = 0;
    while (b < most && s1[size_t(from1 - b)] == s2[size_t(from2 - b)])
        ++b;
    backward = unsigned(b + 1);
    if (b + f == ov) {
        forward = unsigned(std::max(ov + st1, b1) - b1);
        backward = b1 >= st1 ? unsigned(b1 - st1) : 0;
        return false;
    }
    return b2 < side + st2 || b2 + side > st2 + ov || f < side || b + 1 <= side || b + 1 + f < ll(minOverlap);
}

// The word pass that decides a full match, and the forward extension, on
// runs around word boundaries: every pair of in-word places (same,
// sequence 1 ahead, behind; every place in a byte), lengths one base
// either side of 29 (one window of bytes), 32, 57, 64, 128 and 256 bases,
// of 17, 18, 48 and 49 bytes (where the 16-byte steps start and where
// their middle takes more than one), and one differing base at every
// place of the run in turn, so no base between two windows or steps goes
// uncompared. Each
// array holds only the words of its run, and the bases around the runs
// differ, so a word read outside them or a base outside the run compared
// shows as a wrong answer (or under the sanitizer). An N packs as A: it
// agrees with an A and not with a C.
TEST(PackedMatch, OverlapPassAtBoundaries)
{
    std::mt19937_64 rng(13);
    int cases = 0;
    for (size_t r1 : {0, 1, 2, 17, 31})
        for (size_t r2 : {0, 1, 2, 17, 31})
            for (size_t ov :
                 {1,  2,  28,  29,  30,  31,  32,  33,  56,  57,  58,  63,  64,  65,  66,  67,  68,  69,  70, 71,
                  72, 97, 127, 128, 129, 150, 188, 189, 190, 191, 192, 193, 194, 195, 196, 255, 256, 257, 450})
                for (long long differ = -1; differ < (long long)ov; ++differ) {
                    std::vector<BASE_BIN_TYPE> w1((r1 + ov + 31) / 32), w2((r2 + ov + 31) / 32);
                    for (auto& w : w1)
                        w = rng();
                    // Base p of w2 faces base p - r2 + r1 of w1: equal along
                    // the run, different around it.
                    for (size_t p = 0; p < 32 * w2.size(); ++p) {
                        const long long q = (long long)(p + r1) - (long long)r2;
                        const bool inRun = p >= r2 && p < r2 + ov;
                        if (q >= 0 && q < (long long)(32 * w1.size()))
                            setBase(w2, p, (baseOf(w1, size_t(q)) + (inRun ? 0 : 1)) % 4);
                    }
                    if (differ >= 0)
                        setBase(w2, r2 + size_t(differ), (baseOf(w1, r1 + size_t(differ)) + 1) % 4);
                    const bool same = differ < 0;
                    ASSERT_EQ(packedmatch_detail::overlapAgrees(w1.data(), r1, w2.data(), r2, ov), same)
                        << "places " << r1 << "/" << r2 << " overlap " << ov << " differing base " << differ;
                    ASSERT_EQ(extendForward(w1.data(), 0, (long long)r1, w2.data(), (long long)r2, (long long)ov),
                              same ? unsigned(ov) : unsigned(differ))
                        << "places " << r1 << "/" << r2 << " run " << ov << " differing base " << differ;
                    ++cases;
                }
    EXPECT_GT(cases, 1000);

    // N packs as A (code 0), so it agrees with an A and not with a C, and
    // checkPartialMatch2 over a 150-base overlap gives the text twin's
    // outputs for the text with an A in its place.
    std::mt19937 textRng(14);
    const std::string run = randomBases(textRng, 150);
    for (size_t at : {size_t(0), size_t(75), size_t(149)}) {
        std::string withN = run, withA = run, withC = run;
        withN[at] = 'N';
        withA[at] = 'A';
        withC[at] = 'C';
        Packed n(withN), a(withA), c(withC);
        for (const auto& [other, same] : {std::pair<const Packed*, bool>{&a, true}, {&c, false}}) {
            unsigned start1 = 7, start2 = 7, forward = 7, backward = 7, xst1 = 7, xst2 = 7, xf = 7, xb = 7;
            int overlap = 7, xov = 7;
            const bool rejected = checkPartialMatch2(n.words(), 150, 0, other->words(), 150, 0, start1, start2, overlap,
                                                     150, 75, 75, 10, forward, backward);
            const std::string otherText = same ? withA : withC;
            EXPECT_EQ(rejected, textPartialMatch(withA, otherText, 0, xst1, xst2, xov, 150, 75, 75, 10, xf, xb));
            EXPECT_EQ(std::vector<unsigned>({start1, start2, unsigned(overlap), forward, backward}),
                      std::vector<unsigned>({xst1, xst2, unsigned(xov), xf, xb}))
                << "N at " << at;
            if (same) {
                EXPECT_FALSE(rejected) << "N at " << at;
            }
            EXPECT_EQ(packedmatch_detail::overlapAgrees(n.words(), 0, other->words(), 0, 150), same) << "N at " << at;
        }
    }
}

unsigned codeOf(char c)
{
    return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : 3;
}

// Random lengths, shifts, in-word offsets, breaks and limits, sequence 2
// cut from sequence 1 at the shift with a few changed bases: every output
// equals the text twin's. The word arrays hold exactly the bases, so a
// read past either end shows under the sanitizer.
TEST(PackedMatch, PartialMatchAgainstText)
{
    std::mt19937_64 rng(11);
    const char* const letters = "ACGT";
    int fullMatches = 0, rejected = 0, longOverlaps = 0, agreeing = 0;
    for (int round = 0; round < 1000000; ++round) {
        const size_t l1 = rng() % (round % 10 ? 200 : 600) + 1, l2 = rng() % (round % 10 ? 200 : 600) + 1;
        const size_t off1 = rng() % 32;
        const int shift = int(rng() % (l1 + l2 - 1)) - int(l2 - 1);
        std::string s1(l1, 'A'), s2(l2, 'A');
        for (char& c : s1)
            c = letters[rng() % 4];
        for (size_t j = 0; j < l2; ++j) {
            const long long i = (long long)j + shift;
            s2[j] = i >= 0 && i < (long long)l1 ? s1[size_t(i)] : letters[rng() % 4];
        }
        for (int m = int(rng() % 4); m > 0; --m) {
            char& c = s2[rng() % l2];
            c = letters[(codeOf(c) + 1 + rng() % 3) % 4];
        }
        std::vector<BASE_BIN_TYPE> w1((off1 + l1 + 31) / 32), w2((l2 + 31) / 32);
        for (auto& w : w1)
            w = rng();
        for (size_t i = 0; i < l1; ++i)
            setBase(w1, off1 + i, codeOf(s1[i]));
        for (size_t j = 0; j < l2; ++j)
            setBase(w2, j, codeOf(s2[j]));
        const unsigned minOverlap = unsigned(rng() % (round % 3 ? 40 : 150)), minSide = unsigned(rng() % 20);
        const unsigned break1 = unsigned(rng() % (l1 + 3)), break2 = unsigned(rng() % (l2 + 3));
        unsigned st1 = 7, st2 = 7, f = 7, b = 7, xst1 = 7, xst2 = 7, xf = 7, xb = 7;
        int ov = 7, xov = 7;
        const bool got = checkPartialMatch2(w1.data(), l1, off1, w2.data(), l2, shift, st1, st2, ov, minOverlap, break1,
                                            break2, minSide, f, b);
        const bool expect =
            textPartialMatch(s1, s2, shift, xst1, xst2, xov, minOverlap, break1, break2, minSide, xf, xb);
        ASSERT_EQ(got, expect) << "round " << round << " l1 " << l1 << " l2 " << l2 << " off1 " << off1 << " shift "
                               << shift << " breaks " << break1 << "/" << break2;
        ASSERT_EQ(std::vector<unsigned>({st1, st2, unsigned(ov), f, b}),
                  std::vector<unsigned>({xst1, xst2, unsigned(xov), xf, xb}))
            << "round " << round << " l1 " << l1 << " l2 " << l2 << " off1 " << off1 << " shift " << shift << " breaks "
            << break1 << "/" << break2;
        // The inline word pass that decides full matches: its answer is
        // whether the overlap's texts agree (a wrong "no" would only cost
        // time, so it is checked here rather than through the outputs).
        if (xov >= 1) {
            const bool same = s1.compare(xst1, size_t(xov), s2, xst2, size_t(xov)) == 0;
            ASSERT_EQ(packedmatch_detail::overlapAgrees(w1.data(), off1 + xst1, w2.data(), xst2, size_t(xov)), same)
                << "round " << round << " l1 " << l1 << " l2 " << l2 << " off1 " << off1 << " shift " << shift;
            agreeing += same;
        }
        fullMatches += !got;
        rejected += got;
        // Longer than the 16 words compared whole: the runs from the breaks.
        longOverlaps += xov > 16 * 32 && xov >= int(minOverlap);
    }
    EXPECT_GT(fullMatches, 10000);
    EXPECT_GT(rejected, 10000);
    EXPECT_GT(longOverlaps, 100);
    EXPECT_GT(agreeing, 10000);
}

}  // namespace
