/*
 * Checks how breakend pairs near already called breakends are measured, scored and written. A
 * fixture builds points and pairs in memory and files the pairs in a breakend map. The first test
 * takes the distances and then runs the emission, which retires the points of the pairs it writes,
 * so its expectations depend on that order. The second rebuilds a score from its ramp inputs. The
 * last compares REF letters from the points' own bases, the reference reader and samtools, then
 * sends a pair through the writer.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/TNsv/pipeline/bndemit.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/shell.h"
#include "readdata/reference/fahandle.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::captured;
using svtest::fields;
using svtest::makePoint;

namespace {

// Contig numbers in a pair index the contigs vector, so 0 is chr1 and 1 is chr2. Points are
// allocated singly because pairs keep their raw addresses, which must stay good while the vector
// grows.
struct EmitWorld {
    SequenceWordPool pool;
    std::vector<PMUGroup> groups;
    Contig chr1{"chr1", 0, 100000}, chr2{"chr2", 0, 100000};
    std::vector<const Contig*> contigs{&chr1, &chr2};
    CalledBreakendCounts marked = makeCalledBreakendCounts();
    std::vector<std::unique_ptr<PointMtStruct>> points;
    BreakendMap breakends;

    PointMtStruct* point(char side, uint32_t position)
    {
        points.emplace_back(
            new PointMtStruct(makePoint(pool, side, std::string(30, 'A'), std::string(60, 'C'), position)));
        points.back()->readCount = 8;
        // 480 over 8 reads is a mean of 60, the value the score table expects.
        points.back()->mapqSum = 480;
        points.back()->depth = 20;
        return points.back().get();
    }
    // A pair filed under its first position, owned by the map.
    BNDIndex* pair(PointMtStruct* a, uint32_t contigA, PointMtStruct* b, uint32_t contigB)
    {
        BNDIndex* j = new BNDIndex;
        j->firstPoint = a;
        j->secondPoint = b;
        j->firstContig = contigA;
        j->secondContig = contigB;
        j->firstPosition = a->position;
        j->secondPosition = b->position;
        j->firstCount = 30;
        j->secondCount = 25;
        // Pairs with the same first position share a list in the order they were made, which
        // decides which of two pairs competing for a point comes first.
        breakends[contigs[contigA]->name][a->position].push_back(j);
        return j;
    }
    // Frees what pair() filed. Copies of a pair on the stack are not in the map, so nothing is
    // freed twice.
    ~EmitWorld()
    {
        for (auto& c : breakends)
            for (auto& e : c.second)
                for (BNDIndex* j : e.second)
                    delete j;
    }
};

TEST(BndEmit, DistancesAndEmission)
{
    EmitWorld w;
    // List 0 holds called left-clipped positions, list 1 right-clipped ones. A right-clipped
    // breakend is measured down to list 0, a left-clipped one up to list 1.
    w.marked[0]["chr1"] = {{100, 1}, {5000, 1}};
    w.marked[1]["chr1"] = {{2000, 1}};
    w.marked[1]["chr2"] = {{700, 1}};
    // First breakend right-clipped 3 above a called 'L' position.
    BNDIndex* close = w.pair(w.point('R', 103), 0, w.point('L', 650), 1);
    // 10 and 12 away: skipped with maxDistance 10.
    BNDIndex* far = w.pair(w.point('R', 5010), 0, w.point('L', 688), 1);
    // Shares its first point with the next pair: only the first is written.
    PointMtStruct* shared = w.point('L', 1995);
    BNDIndex* firstOfTwo = w.pair(shared, 0, w.point('R', 3000), 0);
    BNDIndex* secondOfTwo = w.pair(shared, 0, w.point('R', 3100), 0);
    // Tumor read pairs: left to the read-pair stage.
    BNDIndex* withPairs = w.pair(w.point('L', 1996), 0, w.point('R', 3200), 0);
    // Its first point is 4 below the called 2000, near enough to be written; this count is what
    // keeps the pair out.
    withPairs->thirdCount = 2;

    // The flag picks the breakend: false the first, true the second. Here 103 - 100 = 3 and 700 -
    // 650 = 50.
    EXPECT_EQ(distanceToMarked(*close, w.marked, false, w.contigs), 3u);
    EXPECT_EQ(distanceToMarked(*close, w.marked, true, w.contigs), 50u);
    EXPECT_EQ(distanceToMarked(*far, w.marked, false, w.contigs), 10u);
    EXPECT_EQ(distanceToMarked(*far, w.marked, true, w.contigs), 12u);
    EXPECT_EQ(distanceToMarked(*firstOfTwo, w.marked, false, w.contigs), 5u);
    EXPECT_EQ(distanceToMarked(*firstOfTwo, w.marked, true, w.contigs), 2900u) << "right-clipped: looks down";
    EXPECT_EQ(distanceToMarked(*withPairs, w.marked, true, w.contigs), 3100u);
    BNDIndex above = *close;
    above.firstPoint = shared;
    // The distance uses the pair's position, not the point's: the point stands at 1995, which
    // would give 5, but nothing is called at 2001 or beyond on that side.
    above.firstPosition = 2001;
    EXPECT_EQ(distanceToMarked(above, w.marked, false, w.contigs), unsigned(INT_MAX)) << "no called 'R' at or above";
    unsigned around[2];
    // Slot 0 looks down in list 0, 103 - 100 = 3; slot 1 looks up in list 1, 2000 - 103 = 1897.
    distancesAroundFirst(*close, w.marked, around, w.contigs);
    EXPECT_EQ(around[0], 3u);
    EXPECT_EQ(around[1], 1897u);
    BNDIndex lone = *close;
    lone.firstPosition = 50;
    distancesAroundFirst(lone, w.marked, around, w.contigs);
    EXPECT_EQ(around[0], unsigned(INT_MAX));

    unsigned written = 0;
    const std::string text = captured([&](FILE* out) {
        // The nearer breakend decides and the limit of 10 is exclusive: 3 and 50 passes, 5 and
        // 2900 passes, 10 and 12 does not.
        written = emitCloseBreakendPairs(w.breakends, w.marked, out, 10, w.groups, pipelineQualScore, 30.0, 0, nullptr,
                                         w.contigs);
    });
    EXPECT_EQ(written, 2u);
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(fields(lines[0])[0] + ":" + fields(lines[0])[1], "chr1:103");
    EXPECT_EQ(fields(lines[2])[0] + ":" + fields(lines[2])[1], "chr1:1995");
    EXPECT_NE(lines[0].find("SVTYPE=BND"), std::string::npos);
    // The score takes the smaller of the two distances, 3 rather than 50, and QUAL is rounded to
    // the nearest whole number.
    const double expected = bndPairScore(bndPairRampInputs(*close, 3), pipelineQualScore, 0);
    EXPECT_EQ(fields(lines[0])[5], std::to_string(int(expected + 0.5)));
    EXPECT_FALSE(isLivePoint(*close->firstPoint, w.groups));
    EXPECT_TRUE(isLivePoint(*secondOfTwo->secondPoint, w.groups)) << "its pair was not written";
    EXPECT_TRUE(isLivePoint(*withPairs->firstPoint, w.groups));
    EXPECT_TRUE(isLivePoint(*far->firstPoint, w.groups));

    // A second pass writes nothing: the points are consumed.
    EXPECT_TRUE(captured([&](FILE* out) {
                    emitCloseBreakendPairs(w.breakends, w.marked, out, 10, w.groups, pipelineQualScore, 30.0, 0,
                                           nullptr, w.contigs);
                }).empty());
}

TEST(BndEmit, ScoreTable)
{
    EmitWorld w;
    BNDIndex* across = w.pair(w.point('R', 100), 0, w.point('L', 600), 1);
    BNDIndex* within = w.pair(w.point('R', 100), 0, w.point('L', 900), 0);
    across->shift = 4;
    // The distance 7 goes in negated, and so does the span within one contig, 900 - 100 = 800, so
    // greater distances give smaller inputs. Two contigs count as the largest span.
    const std::array<double, 9> in = bndPairRampInputs(*across, 7);
    EXPECT_EQ(in[6], -2147483647.0) << "two contigs";
    EXPECT_EQ(bndPairRampInputs(*within, 7)[6], -800.0);
    EXPECT_EQ(in[0], 60.0);
    EXPECT_EQ(in[1], 60.0);
    EXPECT_EQ(in[2], 25.0);
    EXPECT_EQ(in[3], 0.0);
    EXPECT_EQ(in[5], -7.0);
    EXPECT_EQ(in[7], 8.0);
    EXPECT_EQ(in[8], 4.0);
    // Ramp 9 of shift 4 is -6: a tenth of it, or all of it with full weight.
    double others = 0;
    // The ninth ramp is left out because its weight depends on the last argument of the score.
    for (size_t k = 0; k < 8; ++k)
        others += pipelineQualScore.ramps[k].term(in[k]);
    EXPECT_DOUBLE_EQ(bndPairScore(in, pipelineQualScore, 0), others - 0.6);
    EXPECT_DOUBLE_EQ(bndPairScore(in, pipelineQualScore, 1), others - 6.0);
    std::array<double, 9> low{};
    low[8] = 20;
    EXPECT_EQ(bndPairScore(low, pipelineQualScore, 1), 0.0) << "negative becomes 0";
}

// Reference bases of breakends on a fixture cut from the small kit's
// reference: reads equal to the reference, so the points' own bases give
// the same letter as the reference reader and samtools faidx.
TEST(BndEmit, ReferenceBasesOfRealReference)
{
    REQUIRE_KIT("ref.fa");
    const std::string ref = kitPath("ref.fa");
    FAHandle fa(ref.c_str());
    EmitWorld w;
    const uint32_t positions[] = {1000, 25001, 77777, 123456, 200003};
    // Every region in one samtools call: the anchor, the clip and the base
    // of each point, in this order.
    std::string regions;
    auto region = [&](const char* contig, uint32_t from, uint32_t to) {
        regions += std::string(" ") + contig + ":" + std::to_string(from) + "-" + std::to_string(to);
    };
    for (const char* contig : {"chr1", "chr2"})
        for (uint32_t pos : positions)
            for (char side : {'L', 'R'}) {
                // The anchor starts at the position for 'L' and ends there for 'R'. At 1000 that
                // is 1000-1059 with the clip 970-999, or 941-1000 with the clip 1001-1030.
                const uint32_t from = side == 'L' ? pos : pos - 59;
                region(contig, from, from + 59);
                region(contig, side == 'L' ? pos - 30 : pos + 1, side == 'L' ? pos - 1 : pos + 30);
                region(contig, pos, pos);
            }
    std::vector<std::string> texts;
    for (const std::string& l : splitLines(runCommand("samtools faidx " + shellQuote(ref) + regions))) {
        // A name line opens a new text and the sequence lines after it are joined, since faidx can
        // wrap a region. Upper case makes soft-masked bases comparable.
        if (!l.empty() && l[0] == '>') {
            texts.emplace_back();
            continue;
        }
        for (char c : l)
            texts.back() += char(std::toupper(c));
    }
    // 2 contigs x 5 positions x 2 sides x 3 regions. The loops below must run in the same order,
    // as texts are found by counting.
    ASSERT_EQ(texts.size(), 60u);
    size_t next = 0;
    for (const char* contig : {"chr1", "chr2"})
        for (uint32_t pos : positions)
            for (char side : {'L', 'R'}) {
                const std::string anchor = texts[next], clip = texts[next + 1], truth = texts[next + 2];
                next += 3;
                ASSERT_EQ(anchor.size(), 60u);
                ASSERT_EQ(truth.size(), 1u);
                PointMtStruct p = makePoint(w.pool, side, clip, anchor, pos);
                EXPECT_EQ(pointBreakpointBase(p), truth[0]) << contig << ":" << pos << side;
                char got = 0;
                ASSERT_TRUE(referenceBaseAt(&fa, contig, pos, &got));
                EXPECT_EQ(char(std::toupper(got)), truth[0]);
            }
    // Through the writer, with and without the reader.
    PointMtStruct* a = w.point('R', 1000);
    PointMtStruct* b = w.point('L', 25001);
    BNDIndex* j = w.pair(a, 0, b, 1);
    const std::string withReader = captured(
        [&](FILE* out) { scoreAndPrintBndPair(*j, out, 0, w.groups, pipelineQualScore, 0, 30, &fa, w.contigs); });
    const std::vector<std::string> lines = splitLines(withReader);
    ASSERT_EQ(lines.size(), 2u);
    // A position takes 6 texts and a contig 30, so 2 is the base of chr1:1000 and 30 + 6 + 2 = 38
    // that of chr2:25001.
    EXPECT_EQ(fields(lines[0])[3], texts[2]) << "chr1:1000";
    EXPECT_EQ(fields(lines[1])[3], texts[38]) << "chr2:25001";
    const std::string without = captured(
        [&](FILE* out) { scoreAndPrintBndPair(*j, out, 0, w.groups, pipelineQualScore, 0, 30, nullptr, w.contigs); });
    // The points hold A clips and C anchors: 'R' gives the anchor's last C.
    EXPECT_EQ(fields(splitLines(without)[0])[3], "C");
    EXPECT_EQ(fields(splitLines(without)[1])[3], "C");

    char got = 0;
    // A null reader or a position past the end gives false, so the caller can fall back; an
    // unknown contig name throws instead.
    EXPECT_FALSE(referenceBaseAt(nullptr, "chr1", 10, &got));
    EXPECT_FALSE(referenceBaseAt(&fa, "chr1", 400001, &got)) << "past the end: the points' bases are used";
    EXPECT_THROW(referenceBaseAt(&fa, "no_such_contig", 10, &got), std::runtime_error);
}

}  // namespace
