/*
 * Checks how a right-clipped and a left-clipped point become a deletion or duplication line, or a
 * candidate queued for realignment when mapping quality is low. PassState supplies the output
 * stream, queues and counters that a ClipPairContext points to, and DeletionReads cuts two reads
 * from one random sequence so that the expected join is known. Further tests cover the pairing of
 * breakend records and the choice between realigned hits by depth ratio. The last one runs the
 * driver on the small kit and compares the lines with its truth file.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "svpointloader.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::makePoint;

namespace {

// The generator is passed by reference and advances with each base, so successive calls differ
// while a fixed seed repeats the whole series.
std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() & 3];
    return s;
}

// The state of one deletion/duplication pass, its lines in memory.
struct PassState {
    // The buffer and size must be declared before the stream. Members are initialised in this
    // order, and open_memstream takes the addresses of both; placed after it, their initialisers
    // would write over what it had stored.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    std::vector<std::pair<std::string, int>> consumed;
    std::vector<PMUGroup> groups;
    PointMap points;
    unsigned counter = 0;
    std::vector<RealignCandidate> singles, pairs;
    // Holds pointers to the members above, so a PassState must not be copied or moved once built.
    ClipPairContext context;

    PassState()
    {
        context.out = out;
        context.consumed = &consumed;
        context.groups = &groups;
        context.points = &points;
        context.counter = &counter;
        context.singles = &singles;
        context.pairs = &pairs;
        context.minLen = 50;
        context.maxLen = 1000000;
    }
    ~PassState()
    {
        // The stream still refers to the buffer, so it is closed before the buffer is freed.
        std::fclose(out);
        std::free(buffer);
    }
    std::string text()
    {
        // The buffer and size lag behind the stream until a flush; without it the text could be
        // short or empty.
        std::fflush(out);
        return std::string(buffer, size);
    }
};

// A deletion of g[200, 300): r reads g[100, 200) then clips g[300, 330);
// l's read is g[170, 200) + g[300, 400), its clip shortened by `moved`
// bases that go to its anchor (so the join needs shift -moved).
struct DeletionReads {
    std::string g;
    std::string anchorR, clipR, clipL, anchorL;

    // The left read has 130 bases with its true junction at 30. With moved = 10 the clip is
    // readL[0, 20) and the anchor the remaining 110, so moved must lie between 0 and 30.
    DeletionReads(std::mt19937& rng, int moved)
    {
        g = randomBases(rng, 500);
        anchorR = g.substr(100, 100);
        clipR = g.substr(300, 30);
        const std::string readL = g.substr(170, 30) + g.substr(300, 100);
        clipL = readL.substr(0, size_t(30 - moved));
        anchorL = readL.substr(size_t(30 - moved));
    }
};

// Takes the sum of the mapping qualities, not their mean: 10 reads with a sum of 600 have a mean
// of 60.
void setMapq(PointMtStruct& p, unsigned reads, unsigned sum)
{
    p.readCount = reads;
    p.mapqSum = sum;
}

TEST(ClipPairs, PairClipPointsTable)
{
    std::mt19937 rng(3);
    // Ten moved bases leave a clip of 20 and still join; eleven leave 19 and do not.
    for (int moved : {0, 10, 11}) {
        PassState s;
        DeletionReads d(rng, moved);
        SequenceWordPool pool;
        PointMtStruct r = makePoint(pool, 'R', d.clipR, d.anchorR, 1100);
        PointMtStruct l = makePoint(pool, 'L', d.clipL, d.anchorL, 1301);
        setMapq(r, 10, 600);
        setMapq(l, 10, 600);
        const bool joined = pairClipPoints(r, l, "chr1", "=", s.context);
        EXPECT_EQ(joined, moved <= 10) << "moved " << moved;
        if (!joined) {
            // A refused pair must leave no trace: the point stays live, nothing is recorded as
            // consumed and nothing is written.
            EXPECT_TRUE(isLivePoint(r, s.groups));
            EXPECT_TRUE(s.consumed.empty());
            EXPECT_TRUE(s.text().empty());
            continue;
        }
        // A join retires both points, so neither can be used for a second call.
        EXPECT_FALSE(isLivePoint(r, s.groups));
        EXPECT_FALSE(isLivePoint(l, s.groups));
        ASSERT_EQ(s.consumed.size(), 1u);
        EXPECT_EQ(s.consumed[0].first, d.anchorR + d.anchorL);
        // The length of the right-clipped read's anchor, which is where the other anchor begins in
        // the joined sequence. The second anchor has 100 + moved bases, so with 10 moved the two
        // lengths cannot be mistaken for each other.
        EXPECT_EQ(s.consumed[0].second, 100);
        // posR 1100, posL 1301 with shift -moved: the span 1100 .. 1301 + moved + 1.
        const std::string line = s.text();
        // The reference base printed is the first base of the left-clipped point's anchor, so it
        // depends on how many bases were moved.
        EXPECT_NE(line.find("chr1\t1100\t.\t" + d.anchorL.substr(0, 1) + "\t<DEL>"), std::string::npos) << line;
        // 1301 + 0 + 1 = 1302 when nothing moved, and 1312 with ten bases moved.
        EXPECT_NE(line.find("END=" + std::to_string(1302 + moved) + "\t"), std::string::npos) << line;
        EXPECT_TRUE(s.singles.empty() && s.pairs.empty());
    }
    // With 10 reads the sums 49, 300 and 40 are means of 4.9, 30 and 4. One low side queues a
    // single candidate, two low sides queue a pair.
    struct MapqCase {
        unsigned sumR, sumL;
        size_t singles, pairs;
        int orientation;
        bool anchorOfR;
    };
    for (const MapqCase& c :
         {MapqCase{49, 300, 1, 0, -1, true}, MapqCase{300, 49, 1, 0, 1, false}, MapqCase{49, 40, 0, 1, 1, true}}) {
        PassState s;
        DeletionReads d(rng, 0);
        SequenceWordPool pool;
        PointMtStruct r = makePoint(pool, 'R', d.clipR, d.anchorR, 1100);
        PointMtStruct l = makePoint(pool, 'L', d.clipL, d.anchorL, 1301);
        setMapq(r, 10, c.sumR);
        setMapq(l, 10, c.sumL);
        s.points["chr1"] = {r};
        ASSERT_TRUE(pairClipPoints(r, l, "chr1", "=", s.context));
        EXPECT_TRUE(s.text().empty()) << "queued, not written";
        ASSERT_EQ(s.singles.size(), c.singles);
        ASSERT_EQ(s.pairs.size(), c.pairs);
        // The sizes asserted above make sure the chosen queue has a first element.
        const RealignCandidate& q = c.singles ? s.singles[0] : s.pairs[0];
        EXPECT_EQ(q.orientation, c.orientation);
        // A single candidate carries the anchor of the poorly mapped point: R's for 49/300, L's
        // for 300/49. A pair carries both, R's first.
        EXPECT_EQ(q.firstSequence, c.anchorOfR ? d.anchorR : d.anchorL);
        EXPECT_EQ(q.secondSequence, c.pairs ? d.anchorL : "");
        // Orientation -1 swaps the positions, so L's 1301 comes first when R is the side to
        // realign.
        EXPECT_EQ(q.firstPosition, c.orientation == -1 ? 1301u : 1100u);
        EXPECT_EQ(q.secondPosition, c.orientation == -1 ? 1100u : 1301u);
        // The slots belong to the sides and do not follow the orientation: 0 is the right-clipped
        // point, 2 the left-clipped one.
        EXPECT_DOUBLE_EQ(q.meanMapq[0], c.sumR / 10.0);
        EXPECT_DOUBLE_EQ(q.meanMapq[2], c.sumL / 10.0);
        EXPECT_EQ(q.support, 10);
        EXPECT_EQ(q.referenceBase, d.anchorL[0]);
    }
    {
        // Wrong sides or a retired point: nothing happens.
        PassState s;
        DeletionReads d(rng, 0);
        SequenceWordPool pool;
        PointMtStruct r = makePoint(pool, 'R', d.clipR, d.anchorR, 1100);
        PointMtStruct l = makePoint(pool, 'L', d.clipL, d.anchorL, 1301);
        // The refused call must not change the points, because the next check uses them again.
        EXPECT_FALSE(pairClipPoints(l, r, "chr1", "=", s.context));
        l.valid = 0;
        EXPECT_FALSE(pairClipPoints(r, l, "chr1", "=", s.context));
        EXPECT_TRUE(s.consumed.empty());
    }
}

TEST(ClipPairs, PointPairsAndBreakendRecords)
{
    SequenceWordPool pool;
    // The two clips sit on either side of the length limit: 20 bases are accepted, 19 are not.
    const std::string clip20(20, 'A'), clip19(19, 'A'), anchor(50, 'C');
    PointMtStruct left = makePoint(pool, 'L', clip20, anchor, 500);
    PointMtStruct right = makePoint(pool, 'R', clip20, anchor, 490);
    left.readCount = right.readCount = 6;
    std::vector<BNDIndex> out;
    EXPECT_FALSE(addPointPair(&left, &right, 2, 6, out)) << "reads must be above the minimum";
    ASSERT_TRUE(addPointPair(&left, &right, 2, 5, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].firstPoint, &left) << "the right-clipped point goes second";
    EXPECT_EQ(out[0].secondPoint, &right);
    EXPECT_EQ(out[0].firstContig, 2u);
    // The first point counts one lower, 500 - 1 = 499, and the second as it stands, 490; the
    // smaller is kept.
    EXPECT_EQ(out[0].firstPosition, 490u) << "min(499, 490)";
    PointMtStruct shortClip = makePoint(pool, 'R', clip19, anchor, 490);
    shortClip.readCount = 6;
    EXPECT_FALSE(addPointPair(&shortClip, &left, 2, 5, out)) << "a 19-base clip";
    EXPECT_EQ(out.size(), 1u);

    PointMtStruct p = makePoint(pool, 'L', clip20, anchor, 100);
    PointMtStruct q = makePoint(pool, 'L', clip20, anchor, 1200);
    PointMtStruct near = makePoint(pool, 'L', clip20, anchor, 150);
    PointMtStruct shortNear = makePoint(pool, 'L', clip19, anchor, 150);
    // Four records that differ in their first point and counts: x at 100, y at 1200, z at 150, and
    // w at 150 with the short clip.
    BNDIndex x, y, z, w;
    x.firstPoint = &p;
    y.firstPoint = &q;
    z.firstPoint = &near;
    w.firstPoint = &shortNear;
    x.firstCount = 12;
    z.firstCount = 11;
    w.firstCount = 11;
    x.thirdCount = 1;
    std::map<unsigned, std::vector<BNDIndex>> byPosition;
    // True does not always mean that a record was made. Here it tells the caller to stop, as y
    // lies beyond the 1000 limit, and the map stays empty.
    EXPECT_TRUE(pairBreakendRecords(x, y, 0, 1000, 10, byPosition, false)) << "1100 apart: the scan stops";
    EXPECT_TRUE(byPosition.empty());
    EXPECT_FALSE(pairBreakendRecords(z, x, 0, 1000, 10, byPosition, false)) << "q before p";
    EXPECT_FALSE(pairBreakendRecords(x, x, 0, 1000, 10, byPosition, true)) << "distinct, one position";
    EXPECT_FALSE(pairBreakendRecords(x, w, 0, 1000, 10, byPosition, false)) << "a 19-base clip";
    ASSERT_TRUE(pairBreakendRecords(x, z, 3, 1000, 10, byPosition, false));
    ASSERT_EQ(byPosition.size(), 1u);
    const BNDIndex& made = byPosition.begin()->second[0];
    // min(100 - 1, 150) = 99.
    EXPECT_EQ(byPosition.begin()->first, 99u);
    EXPECT_EQ(made.firstPoint, &p);
    EXPECT_EQ(made.secondPoint, &near);
    // The counts travel with their points: x's 12 and its normal count of 1 go to the first side,
    // z's 11 to the second.
    EXPECT_EQ(made.firstCount, 12u);
    EXPECT_EQ(made.secondCount, 11u);
    EXPECT_EQ(made.thirdCount, 1u);
    EXPECT_EQ(made.firstContig, 3u);
    // Without the clear, begin() would still return the earlier record, whose key 99 sorts before
    // 100.
    byPosition.clear();
    ASSERT_TRUE(pairBreakendRecords(x, z, 3, 1000, 10, byPosition, true));
    const BNDIndex& reversed = byPosition.begin()->second[0];
    // The last flag swaps the two points, so x's normal count moves from the third to the fourth
    // field.
    EXPECT_EQ(reversed.firstPoint, &near);
    EXPECT_EQ(reversed.firstCount, 11u);
    EXPECT_EQ(reversed.fourthCount, 1u);
    EXPECT_EQ(byPosition.begin()->first, 100u) << "min(149, 100)";
    // One normal pair was accepted above; z's own makes it two.
    z.thirdCount = 1;
    EXPECT_FALSE(pairBreakendRecords(x, z, 3, 1000, 10, byPosition, false)) << "two normal pairs";
    // Put back to zero so that the count of 9, below the minimum of 10, is the only reason left to
    // refuse.
    z.thirdCount = 0;
    z.firstCount = 9;
    EXPECT_FALSE(pairBreakendRecords(x, z, 3, 1000, 10, byPosition, false)) << "too few tumor pairs";
}

TEST(ClipPairs, DepthRatiosAndRealignedHits)
{
    AlignedEnd up{100, {10.0f, 30.0f}}, down{200, {20.0f, 10.0f}}, one{300, {5.0f}};
    // The second depth divided by the first, 30 / 10 = 3; a single depth gives -1 in place of a
    // ratio.
    EXPECT_EQ(depthRatio(up), std::make_pair(size_t(2), 3.0f));
    EXPECT_EQ(depthRatio(one), std::make_pair(size_t(1), -1.0f));
    // The two numbers state the wanted direction: (1, 2) accepts a ratio above 1 and (2, 1) one
    // below 1. The ratio is returned even when the direction does not fit.
    EXPECT_EQ(depthRatioTrend(up, 1, 2), std::make_pair(true, 3.0f));
    EXPECT_EQ(depthRatioTrend(up, 2, 1), std::make_pair(false, 3.0f));
    EXPECT_EQ(depthRatioTrend(down, 2, 1), std::make_pair(true, 0.5f));
    EXPECT_EQ(depthRatioTrend(down, 1, 1).first, false);
    EXPECT_EQ(depthRatioTrend(one, 1, 2).first, false);

    std::map<std::string, std::vector<AlignedEnd>> other;
    // The hit at 900 has a ratio of 5 / 10 = 0.5. The entry at INT32_MAX has no depths and must
    // not be chosen, even where it is the only one after the position.
    other["chr1"] = {AlignedEnd{900, {10.0f, 5.0f}}, AlignedEnd{INT32_MAX, {}}};
    RealignCandidate c;
    c.secondDepthRatio = 1.0f;
    float best = 2.0f;
    const AlignedEnd h{0, {10.0f, 6.0f}};
    chooseRealignedHits(c, other, best, h, 800, false, "chr1");
    // The score is the sum of both ratios, 0.5 + 0.6 = 1.1, and replaces best because it is lower
    // than 2.
    EXPECT_FLOAT_EQ(best, 1.1f);
    EXPECT_EQ(c.firstPosition, 900u);
    // The position comes from the argument 800, not from h, which carries 0.
    EXPECT_EQ(c.secondPosition, 800u);
    EXPECT_EQ(c.contig, "chr1");
    EXPECT_EQ(c.firstDepths, other["chr1"][0].meanDepths);
    EXPECT_EQ(c.secondDepths, h.meanDepths);
    RealignCandidate d;
    d.secondDepthRatio = 1.0f;
    float best2 = 2.0f;
    chooseRealignedHits(d, other, best2, h, 950, false, "chr1");
    EXPECT_FLOAT_EQ(best2, 2.0f) << "the counterpart must lie after pos";
    chooseRealignedHits(d, other, best2, h, 800, true, "chr1");
    EXPECT_FLOAT_EQ(best2, 2.0f) << "slot 1 is not aligned";
    // No hits are filed under chr2. The final expectation covers this call, as best2 must still be
    // 2 there.
    chooseRealignedHits(d, other, best2, h, 800, false, "chr2");
    // h's ratio of 0.6 was below 1.0 but is not below 0.5, so the hits that were accepted for c
    // are now refused.
    d.secondDepthRatio = 0.5f;
    chooseRealignedHits(d, other, best2, h, 800, false, "chr1");
    EXPECT_FLOAT_EQ(best2, 2.0f) << "h's ratio is not below the candidate's";
}

// Deletions and duplications of the small kit's germline sample from TNsv's
// own clipped points, checked against the truth by a python script.
TEST(ClipPairs, DeletionsAndDuplicationsOfRealData)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string kit = kitDir();
    ScratchDir dir("clippairs");
    const std::string out = dir.path("to");
    ChildResult run = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "TNsv",
                                 "--tumor_sample", "NA0001", out});
    ASSERT_EQ(run.status, 0) << run.err;
    PassState s;
    SequenceWordPool pool;
    const size_t read = svtest::loadDataFile(out + ".data.vcf.gz", s.points, pool, true, -1.0f);
    ASSERT_GT(read, 20u);
    // Raises the shortest accepted length from the 50 that PassState sets, before the passes read
    // it.
    s.context.minLen = 150;
    runDelDupPasses(s.points, s.context);
    const std::string lines = dir.path("lines.txt");
    writeWhole(lines, s.text());
    const std::string check = runCommand(
        "/usr/bin/python3 " + shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/clip_pairs_check.py") +
        " " + shellQuote(kit + "/truth.sv.vcf.gz") + " " + shellQuote(out + ".data.vcf.gz") + " " + shellQuote(lines));
    const std::vector<std::string> report = splitLines(check);
    ASSERT_FALSE(report.empty());
    // rfind with position 0 tests the beginning of the line only, so these are lines starting with
    // "missed" or "far line".
    for (const std::string& l : report)
        EXPECT_TRUE(l.rfind("missed", 0) != 0 && l.rfind("far line", 0) != 0) << l;
    unsigned expected = 0, found = 0, written = 0;
    // The summary must be the last line of the report; a script that ended early fails here.
    ASSERT_EQ(std::sscanf(report.back().c_str(), "expected %u found %u lines %u", &expected, &found, &written), 3)
        << check;
    // Keeps the equality below from holding trivially with nothing expected and nothing found.
    EXPECT_GE(expected, 3u) << check;
    EXPECT_EQ(found, expected) << check;
}

}  // namespace
