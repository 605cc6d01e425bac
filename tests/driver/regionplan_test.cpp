#include "driver/regionplan.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A plan over contigs chr1 (10000), chr2 (5000), with or without NO_COOR.
RegionPlan makePlan(bool noCoor)
{
    RegionPlan plan;
    static const char* names[] = {"chr1", "chr2"};
    plan.contigs = {Contig{names[0], 0, 10000}, Contig{names[1], 0, 5000}};
    plan.contigIndex = {{"chr1", 0}, {"chr2", 1}};
    if (noCoor)
        plan.addNoCoor();
    return plan;
}

std::string describe(const RegionPlan& plan)
{
    std::string s;
    for (const Shard& w : plan.work) {
        s += std::string(w.contig) + ":" + std::to_string(w.start) + "-" + std::to_string(w.end) + "@" +
             std::to_string(w.regionIndex) + " ";
        // Every entry carries its region and the contig list's name pointer.
        EXPECT_EQ(w.regionSpan, &plan.regions[w.regionIndex]);
        EXPECT_EQ(w.contig, plan.contigs[plan.contigIndex.at(w.contig)].name);
    }
    return s;
}

RegionMap regions(const char* text)
{
    RegionMap m;
    std::string copy = text;
    EXPECT_TRUE(parseIntervalString(&copy[0], m));
    mergeRegionMap(m);
    return m;
}

TEST(RegionPlan, Table)
{
    struct Case {
        bool noCoor;
        const char* intervals;  // null: whole contigs
        const char* shards;     // null: no --shard
        std::string work;
        const char* report;  // the "contig: " line, or "" for none
    } cases[] = {
        {false, nullptr, nullptr, "chr1:0-10000@0 chr2:0-5000@1 ", "contig: 2 intervals 15000 bases\n"},
        {true, nullptr, nullptr, "chr1:0-10000@0 chr2:0-5000@1 NO_COOR:0-0@2 ", "contig: 3 intervals 15000 bases\n"},
        // Contig-list order whatever the order of the intervals; clipped to
        // the contig; beyond its end an empty region.
        {false, "chr2:101-200,chr1:1-50,chr1:9001-20000,chr2:6001-7000", nullptr,
         "chr1:0-50@0 chr1:9000-10000@1 chr2:100-200@2 chr2:5000-5000@3 ", "contig: 4 intervals 1150 bases\n"},
        // Unmapped reads only when the intervals name them.
        {true, "chr1:1-10", nullptr, "chr1:0-10@0 ", "contig: 1 intervals 10 bases\n"},
        {true, "chr1:1-10,NO_COOR", nullptr, "chr1:0-10@0 NO_COOR:0-0@1 ", "contig: 2 intervals 10 bases\n"},
        // One region cut by two shard pieces: both entries share its index.
        {false, "chr1:1001-5000", "chr1:1-2000,chr1:3001-4000", "chr1:1000-2000@0 chr1:3000-4000@0 ",
         "contig: 1 intervals 2000 bases\n"},
        // A shard piece reaching past one region serves the next one too.
        {false, "chr1:1-100,chr1:201-300,chr1:401-500", "chr1:51-250", "chr1:50-100@0 chr1:200-250@1 ",
         "contig: 3 intervals 100 bases\n"},
        // Only the contigs the shards name.
        {true, nullptr, "chr2", "chr2:0-5000@1 ", "contig: 3 intervals 5000 bases\n"},
        {true, nullptr, "chr2:4001-4500,NO_COOR", "chr2:4000-4500@1 NO_COOR:0-0@2 ", "contig: 3 intervals 500 bases\n"},
        // Only unmapped reads: no bases, no line, the run goes on.
        {true, nullptr, "NO_COOR", "NO_COOR:0-0@2 ", ""},
    };
    for (const Case& c : cases) {
        RegionPlan plan = makePlan(c.noCoor);
        RegionMap iv = c.intervals ? regions(c.intervals) : RegionMap();
        RegionMap sh = c.shards ? regions(c.shards) : RegionMap();
        std::ostringstream report;
        ASSERT_TRUE(plan.build(iv, sh, report)) << (c.intervals ? c.intervals : "") << (c.shards ? c.shards : "");
        EXPECT_EQ(describe(plan), c.work) << (c.intervals ? c.intervals : "-") << " " << (c.shards ? c.shards : "-");
        EXPECT_EQ(report.str(), c.report);
        EXPECT_TRUE(iv.empty());
        EXPECT_TRUE(sh.empty());
    }
}

TEST(RegionPlan, UnknownContigsAndNothingToTraverse)
{
    RegionPlan plan = makePlan(false);
    RegionMap iv = regions("chrX:1-10,chr1:1-10,chrM");
    RegionMap sh;
    std::ostringstream report;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(plan.build(iv, sh, report));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrM, ignored\nUnknown contig chrX, ignored\n");

    RegionPlan empty = makePlan(false);
    iv = regions("chrX:1-10");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(empty.build(iv, sh, report));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrX, ignored\nError: Empty input intervals\n");
}

}  // namespace
