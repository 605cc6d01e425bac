#include <gtest/gtest.h>

#include <vector>

#include "algo/algo/shard.h"
#include "readdata/reference/interval.h"

namespace {

TEST(Shard, StepReadCutoff)
{
    static const char chr1[] = "chr1", chr2[] = "chr2";
    // Regions as the plan lists them; the second copy of "chr1" is another
    // pointer to the same name.
    static const char chr1Again[] = "chr1";
    const std::vector<Interval> regions = {
        {chr1, 100, 200}, {chr1, 300, 400}, {chr2, 50, 90}, {chr2, 0, 0}, {chr1Again, 500, 600}};
    struct Case {
        int region;
        Locus from;
        Locus cutoff;
    } cases[] = {
        {0, 100, 0},                // a contig's first region takes everything before it
        {0, 150, 150},              // a later step takes the reads starting in it
        {1, 300, 200},              // the gap after the previous region of the contig
        {1, 350, 350}, {2, 50, 0},  // the previous region is on another contig
        {4, 500, 0},                // chr2's regions lie between
    };
    for (const Case& c : cases) {
        const Interval& r = regions[c.region];
        Shard shard{r.contig, r.start, r.end, c.region, 0, &r};
        EXPECT_EQ(stepReadCutoff(shard, c.from), c.cutoff) << "region " << c.region << " from " << c.from;
    }
    // Same contig by name, not by pointer.
    const std::vector<Interval> named = {{chr1, 100, 200}, {chr1Again, 300, 400}};
    EXPECT_EQ(stepReadCutoff(Shard{chr1Again, 300, 400, 1, 0, &named[1]}, 300), 200u);
    // A shard without its region (a bare test shard) owns from `from` on.
    EXPECT_EQ(stepReadCutoff(Shard{chr1, 0, 10, 0, 0, nullptr}, 0), 0u);
}

}  // namespace
