/*
 * Tests the joining of clipped points whose reads overlap. Two texts are slid against each other
 * near their breakpoints; an equal overlap lets mergePoints give both points the union and put
 * them in one PMUGroup, with B tried as given and reverse-complemented. The tests go from text
 * overlap through single pairs to the pass over a whole PointMap, and take expected results from a
 * Python script, from the text search or from a plain loop over pairs. A point's group field
 * indexes the groups vector, with -1 for none, and a group names its members by contig and index.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/pointviews.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::makePoint;

namespace {

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() & 3];
    return s;
}

std::string show(const std::string& s)
{
    return s.empty() ? "-" : s;
}

std::string modelPath()
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/point_merge_model.py";
}

// textOverlapAt and textOverlapAtLeast return true when the texts differ or the overlap is too
// short, and false when it matches. overlapsNearBreakpoints has the opposite sense: true is a
// match.
TEST(PointMerge, OverlapTable)
{
    unsigned sa, sb;
    int len;
    // Shift 2 lines up the first text from index 2 with the second from index 0, and GTACGT equals
    // GTACGT over 6 characters.
    EXPECT_FALSE(textOverlapAt("ACGTACGT", "GTACGTTT", 2, sa, sb, len));
    EXPECT_EQ(sa, 2u);
    EXPECT_EQ(sb, 0u);
    EXPECT_EQ(len, 6);
    EXPECT_TRUE(textOverlapAt("ACGT", "ACGA", 0, sa, sb, len));
    // Shift 5 starts beyond the end of the two-character text, so the length drops below zero and
    // must not pass as an empty match.
    EXPECT_TRUE(textOverlapAt("AC", "ACGT", 5, sa, sb, len)) << "a negative overlap differs";
    EXPECT_LT(len, 0);
    EXPECT_TRUE(textOverlapAtLeast("ACGTACGT", "GTACGTTT", 2, 7, sa, sb, len)) << "6 equal, 7 asked";
    EXPECT_FALSE(textOverlapAtLeast("ACGTACGT", "GTACGTTT", 2, 6, sa, sb, len));

    EXPECT_TRUE(overlapsNearBreakpoints("ACGTACGT", 4, "GTACGTTT", 2)) << "equal at the first step";
    EXPECT_FALSE(overlapsNearBreakpoints("AAAAAAAA", 4, "CCCCCCCC", 4));

    EXPECT_EQ(bestOverlapOffset("ACGT", "A", 2), -1) << "one character";
    EXPECT_EQ(bestOverlapOffset("ACGT", "", 2), -1);
}

// The shift search and the inverted join against the python model on
// random reads cut from one sequence (so many overlap) and random ones.
TEST(PointMerge, TextRoutinesEqualTheModel)
{
    std::mt19937 rng(41);
    ScratchDir dir("pointmerge");
    std::ostringstream cases;
    std::vector<std::string> mine;
    for (int k = 0; k < 400; ++k) {
        const std::string x = randomBases(rng, 200);
        const int fromA = int(rng() % 40), fromB = int(rng() % 40);
        std::string a = x.substr(size_t(fromA), 60 + rng() % 60);
        std::string b = k % 5 == 4 ? randomBases(rng, 80) : x.substr(size_t(fromB), 60 + rng() % 60);
        if (k % 7 == 3)
            b[rng() % b.size()] = 'N';
        // Breakpoints at one place of x most of the time.
        const int junction = 90 + int(rng() % 10);
        // With both reads cut from x, bpA - bpB equals fromB - fromA, the shift that lines the
        // texts up: junction 95 with starts 10 and 30 gives 85 and 65. The min keeps a breakpoint
        // inside a short read. Every third case takes a random bpB, so the search also meets
        // breakpoints that do not belong together.
        int bpA = std::min(int(a.size()) - 1, junction - fromA);
        int bpB = k % 3 == 2 ? int(rng() % b.size()) : std::min(int(b.size()) - 1, junction - fromB);
        cases << "merge\t" << a << "\t" << bpA << "\t" << b << "\t" << bpB << "\n";
        std::string s1, s2, s3, s4;
        // mergeAtBreakpoints returns true when nothing was merged, while joinInvertedPair below
        // returns true on success.
        if (mergeAtBreakpoints(a, bpA, b, bpB, s1, s2, s3, s4))
            mine.push_back("none");
        else
            mine.push_back(show(s1) + "\t" + show(s2) + "\t" + show(s3) + "\t" + show(s4));
        EXPECT_EQ(overlapsNearBreakpoints(a, bpA, b, bpB), mine.back() != "none");
    }
    for (int k = 0; k < 400; ++k) {
        // Reads around an inverted junction: b is the reverse complement of
        // a's neighbourhood, shifted; some sides have one read only.
        const std::string x = randomBases(rng, 150);
        std::string a1 = x.substr(rng() % 20, 50 + rng() % 40);
        std::string b1 = reverseComplement(x.substr(rng() % 30, 40 + rng() % 40));
        std::string a2 = x.substr(rng() % 20, 50 + rng() % 40);
        std::string b2 = k % 4 == 1 ? randomBases(rng, 50) : reverseComplement(x.substr(rng() % 30, 60));
        if (k % 6 == 0)
            b1.clear();
        if (k % 6 == 1)
            a1.clear();
        if (k % 6 == 2)
            a2.clear();
        if (k % 6 == 3)
            b2.clear();
        // The + 1 allows a cut at the very end and also keeps the modulo off zero when a read was
        // cleared; the cut is then 0.
        const int cut1 = int(rng() % (a1.size() + 1)), cut2 = int(rng() % (a2.size() + 1));
        const int tail1 = int(rng() % (b1.size() + 1)), tail2 = int(rng() % (b2.size() + 1));
        const bool forward = (k & 1) != 0;
        cases << "join\t" << int(forward) << "\t" << show(a1) << "\t" << show(a2) << "\t" << show(b1) << "\t"
              << show(b2) << "\t" << cut1 << "\t" << cut2 << "\t" << tail1 << "\t" << tail2 << "\n";
        std::string j1, j2;
        unsigned m1 = 0, m2 = 0;
        if (!joinInvertedPair(a1, a2, b1, b2, cut1, cut2, tail1, tail2, j1, j2, m1, m2, forward))
            mine.push_back("false");
        else
            mine.push_back(show(j1) + "\t" + show(j2) + "\t" + std::to_string(m1) + "\t" + std::to_string(m2));
    }
    const std::string input = dir.path("cases.tsv");
    writeWhole(input, cases.str());
    const std::vector<std::string> model =
        splitLines(runCommand("/usr/bin/python3 " + shellQuote(modelPath()) + " < " + shellQuote(input)));
    ASSERT_EQ(model.size(), mine.size());
    size_t merged = 0, joined = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i], model[i]) << "case " << i;
        // The first 400 results are merge cases and the rest are joins. The two counts make sure
        // that agreement is not reached by both sides answering none or false nearly all the time.
        merged += i < 400 && mine[i] != "none";
        joined += i >= 400 && mine[i] != "false";
    }
    EXPECT_GT(merged, 100u);
    EXPECT_GT(joined, 100u);
}

// Points hold pointers into pool, so a point must not be used after its fixture is gone. Each
// block below makes its own fixture first and its points after it.
struct MergeFixture {
    SequenceWordPool pool{64};
    std::vector<PMUGroup> groups;
};

TEST(PointMerge, MergePointsTable)
{
    std::mt19937 rng(5);
    const std::string x = randomBases(rng, 200);
    {
        // Identical reads merge at shift 0: each keeps its read, split at
        // its breakpoint, and both join one new group.
        MergeFixture f;
        PointMtStruct a = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 100));
        PointMtStruct b = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 100));
        ASSERT_TRUE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr1", 1u}, f.pool));
        ASSERT_EQ(f.groups.size(), 1u);
        EXPECT_EQ(a.group, 0);
        EXPECT_EQ(b.group, 0);
        EXPECT_EQ(f.groups[0].members.size(), 2u);
        for (const PointMtStruct* p : {&a, &b}) {
            EXPECT_EQ(unpackFirstPart(p->seq), x.substr(0, 30));
            EXPECT_EQ(unpackSecondPart(p->seq), x.substr(30, 100));
        }
    }
    {
        // Overlapping reads of one junction: both get the union.
        MergeFixture f;
        // a is x[0, 100) with breakpoint 30 and b is x[10, 110) with breakpoint 20, so they share
        // bases 10 to 99 at shift 10. The union x[0, 110) splits at 30 into 30 and 80 bases.
        PointMtStruct a = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 70));
        PointMtStruct b = makePoint(f.pool, 'L', x.substr(10, 20), x.substr(30, 80));
        ASSERT_TRUE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr1", 1u}, f.pool));
        for (const PointMtStruct* p : {&a, &b}) {
            EXPECT_EQ(unpackFirstPart(p->seq), x.substr(0, 30));
            EXPECT_EQ(unpackSecondPart(p->seq), x.substr(30, 80));
        }
    }
    {
        // B is the same junction seen from the other strand: found by the
        // reverse-complement try, and B's strings stay in B's orientation.
        MergeFixture f;
        const std::string read = x.substr(0, 120);
        PointMtStruct a = makePoint(f.pool, 'L', read.substr(0, 40), read.substr(40));
        // On the other strand, breakpoint 40 of 120 bases lies at 80, so rc[0, 80) is the anchor
        // and the last 40 bases are the clip. Turning b back gives 120 - 80 = 40, which is a's
        // breakpoint.
        const std::string rc = reverseComplement(read);
        // As a right-clipped point: anchor first in its read, clip after.
        PointMtStruct b = makePoint(f.pool, 'R', rc.substr(80), rc.substr(0, 80));
        const std::string before = unpackFirstPart(b.seq), beforeAnchor = unpackSecondPart(b.seq);
        ASSERT_TRUE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr2", 4u}, f.pool));
        EXPECT_EQ(unpackFirstPart(b.seq), before);
        EXPECT_EQ(unpackSecondPart(b.seq), beforeAnchor);
        EXPECT_EQ(f.groups[0].members[1], GroupMember("chr2", 4u));
    }
    {
        // Both grouped already: nothing changes.
        MergeFixture f;
        f.groups.resize(2);
        PointMtStruct a = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 100));
        PointMtStruct b = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 100));
        a.group = 0;
        b.group = 1;
        // An unchanged pointer shows that the read was not repacked, although the two reads are
        // identical and would merge if either point were ungrouped.
        const BASE_BIN_TYPE* wordsA = a.seq.words;
        EXPECT_FALSE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr1", 1u}, f.pool));
        EXPECT_EQ(a.seq.words, wordsA);
        EXPECT_EQ(b.group, 1);
        EXPECT_TRUE(f.groups[0].members.empty());
    }
    {
        // A grouped, B not: B joins A's group.
        MergeFixture f;
        f.groups.resize(3);
        PointMtStruct a = makePoint(f.pool, 'L', x.substr(0, 30), x.substr(30, 100));
        PointMtStruct b = makePoint(f.pool, 'L', x.substr(5, 25), x.substr(30, 100));
        a.group = 2;
        ASSERT_TRUE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr1", 1u}, f.pool));
        EXPECT_EQ(b.group, 2);
        EXPECT_EQ(f.groups[2].members.size(), 1u) << "A was in its group already";
    }
    {
        MergeFixture f;
        PointMtStruct a = makePoint(f.pool, 'L', randomBases(rng, 30), randomBases(rng, 100));
        PointMtStruct b = makePoint(f.pool, 'L', randomBases(rng, 30), randomBases(rng, 100));
        EXPECT_FALSE(mergePoints(a, b, f.groups, {"chr1", 0u}, {"chr1", 1u}, f.pool));
        EXPECT_TRUE(f.groups.empty());
        EXPECT_EQ(a.group, -1);
    }
}

// The word filter that lets the pass skip most pairs never hides a merge:
// on fresh pairs mergePoints merges exactly when the shift search finds an
// equal overlap forward or with B reverse-complemented. Reads are cut from
// one short sequence (so many overlap), some shorter than a word.
TEST(PointMerge, WordFilterHidesNoMerge)
{
    std::mt19937 rng(77);
    const std::string x = randomBases(rng, 120);
    size_t merged = 0;
    for (int k = 0; k < 3000; ++k) {
        // A new pool and group list for each pair keep both points ungrouped at the start; two
        // points that already have groups are refused however well they match.
        SequenceWordPool pool(64);
        std::vector<PMUGroup> groups;
        // Cuts a clip and the anchor that follows it from x. from + clip is at most 59 + 30 = 89,
        // inside the 120 bases, so the second substr cannot throw; the anchor may just come out
        // shorter than asked. In every third case one anchor base is drawn anew, which can also
        // give the same letter again.
        auto cut = [&](char side) {
            const size_t from = rng() % 60, clip = 1 + rng() % (k % 4 == 0 ? 6 : 30),
                         anchor = 1 + rng() % (k % 4 == 1 ? 6 : 40);
            std::string c = x.substr(from, clip), a = x.substr(from + clip, anchor);
            if (k % 3 == 0 && !a.empty())
                a[rng() % a.size()] = "ACGT"[rng() & 3];
            return makePoint(pool, side, c, a);
        };
        PointMtStruct a = cut(k & 1 ? 'L' : 'R'), b = cut(k & 2 ? 'L' : 'R');
        int bpA, bpB;
        // Decoded before the merge, because mergePoints rewrites the sequences when it succeeds
        // and the expected answer needs the original texts.
        const std::string textA = decodePointFull(a, bpA), textB = decodePointFull(b, bpB);
        const bool expected = overlapsNearBreakpoints(textA, bpA, textB, bpB) ||
                              overlapsNearBreakpoints(textA, bpA, reverseComplement(textB), int(textB.size()) - bpB);
        const bool got = mergePoints(a, b, groups, {"c", 0u}, {"c", 1u}, pool);
        EXPECT_EQ(got, expected) << textA << " " << bpA << " " << textB << " " << bpB;
        merged += got;
    }
    EXPECT_GT(merged, 100u);
}

TEST(PointMerge, SupportSums)
{
    SequenceWordPool pool;
    PointMap points;
    points["chr1"] = {makePoint(pool, 'L', "ACGT", "ACGT"), makePoint(pool, 'L', "ACGT", "ACGT"),
                      makePoint(pool, 'R', "ACGT", "ACGT")};
    points["chr2"] = {makePoint(pool, 'L', "ACGT", "ACGT")};
    points["chr1"][0].readCount = 3;
    points["chr1"][1].readCount = 4;
    points["chr1"][2].readCount = 7;
    points["chr2"][0].readCount = 5;
    std::vector<PMUGroup> groups(1);
    groups[0].members = {{"chr1", 0u}, {"chr2", 0u}};
    points["chr1"][0].group = 0;
    points["chr2"][0].group = 0;
    EXPECT_EQ(pointSupport(groups, points, &points["chr1"][0]), 8u) << "members with 3 and 5 reads";
    EXPECT_EQ(pointSupport(groups, points, &points["chr1"][1]), 4u) << "no group: its own reads";
    EXPECT_EQ(pointSupport(groups, points, nullptr), 0u);
    // 3 + 5 for the group plus 4 for the lone point is 12; adding up the support of each point
    // would count the group twice and give 20.
    EXPECT_EQ(groupSupport(groups, points, {&points["chr1"][0], &points["chr2"][0], &points["chr1"][1]}), 12u)
        << "the group once";
    EXPECT_EQ(groupSupport(groups, points, {&points["chr1"][2], &points["chr1"][1]}), 11u);
}

// The grouping pass with each point decoded once gives the groups and
// sequences of the literal form that decodes both points of every pair.
TEST(PointMerge, GroupingPassEqualsPairwiseForm)
{
    std::mt19937 rng(9);
    const std::string x = randomBases(rng, 3000);
    SequenceWordPool poolA, poolB;
    PointMap one, two;
    for (int k = 0; k < 60; ++k) {
        const std::string contig = k % 3 ? "chr1" : "chr2";
        // Eight sites 300 bases apart, each moved by 0 to 2 bases. Clips have at most 49 bases and
        // anchors at most 79, so reads of different sites share no stretch of x, while reads of
        // one site overlap with breakpoints slightly apart.
        const size_t junction = 200 + 300 * (rng() % 8) + (rng() % 3);
        const size_t clip = 20 + rng() % 30, anchor = 40 + rng() % 40;
        const char side = k % 4 == 0 ? 'R' : 'L';
        std::string c = x.substr(junction - clip, clip), a = x.substr(junction, anchor);
        if (side == 'R') {
            // The read is turned to the other strand, where the anchor comes first and the clip
            // after it, so joining it with an 'L' point of the same site takes the
            // reverse-complement try.
            const std::string read = reverseComplement(c + a);
            c = read.substr(anchor);
            a = read.substr(0, anchor);
        }
        one[contig].push_back(makePoint(poolA, side, c, a, uint32_t(junction)));
        two[contig].push_back(makePoint(poolB, side, c, a, uint32_t(junction)));
    }
    std::vector<PMUGroup> groupsOne, groupsTwo;
    const uint64_t compared = groupAllPoints(one, groupsOne, poolA);
    uint64_t literal = 0;
    std::vector<std::pair<const std::string*, std::vector<PointMtStruct>*>> contigs;
    for (auto& e : two)
        contigs.emplace_back(&e.first, &e.second);
    // Order matters: a merge changes the sequences and groups that later pairs see. The loops
    // therefore follow the map's order and visit each pair once, with j starting at i + 1 within a
    // contig; another order could number or build the groups differently.
    for (size_t ca = 0; ca < contigs.size(); ++ca)
        for (size_t i = 0; i < contigs[ca].second->size(); ++i)
            for (size_t cb = ca; cb < contigs.size(); ++cb)
                for (size_t j = cb == ca ? i + 1 : 0; j < contigs[cb].second->size(); ++j, ++literal)
                    mergePoints((*contigs[ca].second)[i], (*contigs[cb].second)[j], groupsTwo,
                                {*contigs[ca].first, unsigned(i)}, {*contigs[cb].first, unsigned(j)}, poolB);
    EXPECT_EQ(compared, literal);
    // 40 points on chr1 and 20 on chr2 make 780 + 800 + 190 = 1770 pairs, the same as 60 * 59 / 2.
    EXPECT_EQ(compared, 60u * 59u / 2u);
    ASSERT_EQ(groupsOne.size(), groupsTwo.size());
    EXPECT_GT(groupsOne.size(), 3u);
    for (size_t g = 0; g < groupsOne.size(); ++g)
        EXPECT_EQ(groupsOne[g].members, groupsTwo[g].members);
    for (const auto& e : one)
        for (size_t i = 0; i < e.second.size(); ++i) {
            int bp1, bp2;
            // Compared as decoded text, since the words of the two maps lie in different pools and
            // their pointers differ.
            EXPECT_EQ(decodePointFull(e.second[i], bp1), decodePointFull(two[e.first][i], bp2));
            EXPECT_EQ(bp1, bp2);
            EXPECT_EQ(e.second[i].group, two[e.first][i].group);
        }
}

}  // namespace
