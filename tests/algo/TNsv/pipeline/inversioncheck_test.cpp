#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/inversioncheck.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "svtestutil.h"

using namespace tnsv;

namespace {

// The four clipped points of an inversion of reference bases [s, e): at
// each junction a left-clipped point and a right-clipped one, cut from
// reads of the inverted genome, with anchors of 25 and clips of 15 bases.
struct InversionFixture {
    SequenceWordPool pool;
    std::string ref;
    std::vector<PointMtStruct> pts;
    PointMap map;
    std::vector<PMUGroup> groups;
    std::vector<std::pair<std::string, int>> consumed;
    std::vector<RealignCandidate> singles, pairs;
    unsigned counter = 0;

    InversionFixture(size_t s, size_t e, unsigned mapq1, unsigned mapq2)
    {
        std::mt19937 rng(11);
        for (int i = 0; i < 3000; ++i)
            ref += "ACGT"[rng() % 4];
        auto at = [&](size_t from, size_t n) { return ref.substr(from, n); };
        const auto s32 = uint32_t(s), e32 = uint32_t(e);
        pts.push_back(svtest::makePoint(pool, 'L', reverseComplement(at(e, 15)), at(s, 25), s32 + 1));
        pts.push_back(svtest::makePoint(pool, 'R', reverseComplement(at(e - 15, 15)), at(s - 25, 25), s32 + 1));
        pts.push_back(svtest::makePoint(pool, 'L', reverseComplement(at(s, 15)), at(e, 25), e32 + 1));
        pts.push_back(svtest::makePoint(pool, 'R', reverseComplement(at(s - 15, 15)), at(e - 25, 25), e32 + 1));
        for (size_t k = 0; k < 4; ++k) {
            pts[k].readCount = 3;
            pts[k].mapqSum = 3 * (k < 2 ? mapq1 : mapq2);
            pts[k].end = pts[k].position + 1;
        }
        pts[2].end = e32 + 1;
    }

    int check(std::string& text, std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
              unsigned minSize = 50, bool singleFirst = false)
    {
        InversionCheckLimits limits;
        limits.singleFirst = singleFirst;
        limits.minSize = minSize;
        limits.maxSize = 100000;
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        const int rc = CheckInversionCandidate(pts, 0, 2, "chr1", out, "INV", consumed, groups, map, &counter, caches,
                                               prefixes, singles, pairs, limits);
        std::fclose(out);
        text.assign(buf, len);
        std::free(buf);
        return rc;
    }
};

// Well-mapped couples: the junction sequences are the inverted genome's
// bases around each junction, the record spans the inversion, the points
// are retired; shorter than MinSVSize it is accepted without a record.
TEST(InversionCheck, WellMappedInversionWritesItsRecord)
{
    for (unsigned minSize : {50u, 2000u}) {
        InversionFixture fx(700, 1500, 60, 60);
        std::vector<CoverageFileCache> caches;
        std::string text;
        ASSERT_EQ(fx.check(text, caches, {}, minSize), 1);
        const std::string alt =
            fx.ref.substr(0, 700) + reverseComplement(fx.ref.substr(700, 800)) + fx.ref.substr(1500);
        ASSERT_EQ(fx.consumed.size(), 2u);
        EXPECT_EQ(fx.consumed[0].first, alt.substr(700 - 25, 50));
        EXPECT_EQ(fx.consumed[0].second, 25);
        EXPECT_EQ(fx.consumed[1].first, alt.substr(1500 - 25, 50));
        EXPECT_EQ(fx.consumed[1].second, 25);
        for (const PointMtStruct& p : fx.pts)
            EXPECT_FALSE(isLivePoint(p, fx.groups));
        if (minSize > 800) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find("chr1\t701\t.\t" + fx.ref.substr(700, 1) + "\t<INV>"), std::string::npos) << text;
        EXPECT_NE(text.find("SVTYPE=INV;SVLEN=800;"), std::string::npos) << text;
        EXPECT_NE(text.find("END=1501\t"), std::string::npos) << text;
    }
}

// With couple 1 a single left-clipped point, the reads of each side are
// joined by their overlap: both junctions still read as the inverted
// genome (in one orientation or the other).
TEST(InversionCheck, SinglePointCoupleJoinsByOverlap)
{
    InversionFixture fx(700, 1500, 60, 60);
    std::vector<CoverageFileCache> caches;
    std::string text;
    ASSERT_EQ(fx.check(text, caches, {}, 50, true), 1);
    const std::string alt = fx.ref.substr(0, 700) + reverseComplement(fx.ref.substr(700, 800)) + fx.ref.substr(1500);
    ASSERT_EQ(fx.consumed.size(), 2u);
    for (const auto& c : fx.consumed) {
        EXPECT_FALSE(c.first.empty());
        const bool found =
            alt.find(c.first) != std::string::npos || alt.find(reverseComplement(c.first)) != std::string::npos;
        EXPECT_TRUE(found) << c.first;
    }
    EXPECT_TRUE(isLivePoint(fx.pts[1], fx.groups)) << "not a member of the single couple";
    EXPECT_NE(text.find("<INV>"), std::string::npos) << text;
}

// A clipped part that does not match its partner's anchor is no inversion:
// nothing is retired or consumed.
TEST(InversionCheck, MismatchedClipIsRejected)
{
    InversionFixture fx(700, 1500, 60, 60);
    fx.pts[0] = svtest::makePoint(fx.pool, 'L', std::string(15, 'A'), fx.ref.substr(700, 25), 701);
    std::vector<CoverageFileCache> caches;
    std::string text;
    EXPECT_EQ(fx.check(text, caches, {}), 0);
    EXPECT_TRUE(fx.consumed.empty());
    EXPECT_TRUE(isLivePoint(fx.pts[1], fx.groups));
}

// Poorly mapped couples queue a realignment candidate: one side alone a
// single (orientation -1 or 1), both a pair. An inversion at position 30
// reads its first depths from 0 (position 0 counting as depth 0).
TEST(InversionCheck, PoorlyMappedInversionIsQueued)
{
    ScratchDir dir("inversion");
    std::vector<std::string> prefixes = {dir.path("sv_normal_pileup"), dir.path("sv_tumor_pileup")};
    for (size_t k = 0; k < 2; ++k) {
        std::string bytes;
        for (int p = 0; p < 3000; ++p) {
            const uint32_t d = k == 0 ? 10 : 20;
            bytes += std::string{char(d), 0, 0, 0};
        }
        writeWhole(prefixes[k] + "_chr1.bpu", bytes);
    }
    struct Case {
        unsigned mapq1, mapq2;
        size_t singles, pairs;
        int orientation;
    };
    for (const Case& c : {Case{0, 60, 1, 0, -1}, Case{60, 0, 1, 0, 1}, Case{0, 0, 0, 1, 0}}) {
        InversionFixture fx(29, 900, c.mapq1, c.mapq2);
        std::vector<CoverageFileCache> caches(2);
        std::string text;
        ASSERT_EQ(fx.check(text, caches, prefixes), 1);
        EXPECT_EQ(text, "");
        ASSERT_EQ(fx.singles.size(), c.singles);
        ASSERT_EQ(fx.pairs.size(), c.pairs);
        const RealignCandidate& r = c.pairs ? fx.pairs[0] : fx.singles[0];
        EXPECT_EQ(r.orientation, c.orientation);
        ASSERT_EQ(r.firstDepths.size(), 2u);
        EXPECT_FLOAT_EQ(r.firstDepths[0], 10.0f * 79 / 80) << "[0, 80) with position 0 at depth 0";
        EXPECT_FLOAT_EQ(r.firstDepths[1], 20.0f * 79 / 80);
        EXPECT_FLOAT_EQ(r.secondDepths[0], 10.0f);
        const std::string left =
            fx.consumed[0].first.substr(0, 25) + reverseComplement(fx.consumed[1].first.substr(0, 25));
        const std::string right = reverseComplement(fx.consumed[0].first.substr(25)) + fx.consumed[1].first.substr(25);
        EXPECT_EQ(r.firstSequence, c.orientation == 1 ? right : left);
        if (c.pairs) {
            EXPECT_EQ(r.secondSequence, right);
        }
        EXPECT_EQ(r.firstPosition, c.orientation == 1 ? 900u : 30u);
        EXPECT_EQ(r.secondPosition, c.orientation == 1 ? 30u : 900u);
    }
}

}  // namespace
