/*
 * Pins down which flag decides whether a point is live, its own or its group's, then the shape of
 * newly made containers, the pair classes and the starting values of new records. The first test
 * changes its points and groups step by step, so its later expectations rest on the earlier
 * retirements.
 */
#include <gtest/gtest.h>

#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"

using namespace tnsv;

namespace {

TEST(SvRecords, LivenessFollowsTheGroup)
{
    std::vector<PMUGroup> groups(2);
    // Point 0 keeps the starting group of -1, so it is the one judged by its own flag.
    std::vector<PointMtStruct> points(4);
    points[1].group = 0;
    points[2].group = 0;
    points[3].group = 1;
    for (const auto& p : points)
        EXPECT_TRUE(isLivePoint(p, groups));

    // Without a group, the point's own flag counts, whatever the groups say.
    points[0].valid = 0;
    EXPECT_FALSE(isLivePoint(points[0], groups));
    // With one, only the group's flag counts.
    points[3].valid = 0;
    EXPECT_TRUE(isLivePoint(points[3], groups));

    // Retiring one member retires the group.
    retirePoint(points[1], groups);
    EXPECT_FALSE(isLivePoint(points[1], groups));
    EXPECT_FALSE(isLivePoint(points[2], groups));
    EXPECT_TRUE(isLivePoint(points[3], groups));
    EXPECT_EQ(points[2].valid, 1) << "the members' own flags stay";
}

TEST(SvRecords, IndexShapesAndPairClasses)
{
    const SVIntervalIndex index = makeIntervalIndex();
    ASSERT_EQ(index.size(), 3u);
    for (const auto& sides : index)
        EXPECT_EQ(sides.size(), 2u);
    EXPECT_EQ(makeCalledBreakendCounts().size(), 2u);
    struct Case {
        char first, second;
        unsigned cls;
    } cases[] = {{'L', 'R', 0}, {'R', 'L', 0}, {'L', 'L', 1}, {'R', 'R', 1}};
    // Only equality of the sides matters: L/R and R/L give 0, L/L and R/R give 1.
    for (const Case& c : cases)
        EXPECT_EQ(pairClass(c.first, c.second), c.cls) << c.first << c.second;

    const PointMtStruct fresh;
    EXPECT_EQ(fresh.group, -1);
    EXPECT_EQ(fresh.valid, 1);
    const RealignHit hit;
    EXPECT_EQ(hit.position, uint32_t(INT32_MAX));
}

}  // namespace
