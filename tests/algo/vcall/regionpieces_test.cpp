// What the haplotype callers' region drivers share: the pieces of a region
// along the run's intervals, the seam rule of a shard, and the choice of
// assemblers.

#include <vector>

#include <gtest/gtest.h>

#include "algo/assembler/cigarutils.h"
#include "algo/vcall/assemblerchoice.h"
#include "algo/vcall/regionpieces.h"
#include "algo/vcall/varmap.h"

namespace {

TEST(RegionPieces, SeamRule)
{
    const char* chr = "chr1";
    const Shard shard{chr, 1000, 2000, 0, 1, nullptr};
    const struct {
        Locus start, end, lastStart, lastEnd;
        bool called;
    } cases[] = {
        {900, 1000, 1000, 1000, false},  // ends at the shard start
        {901, 1001, 1000, 1000, true},   // ends a base later
        {1500, 1600, 1000, 1000, true},
        {2000, 2100, 1900, 2000, true},   // starts at the end, continues a chain begun inside
        {2000, 2100, 1000, 1000, false},  // no region called yet
        {2000, 2100, 1900, 1990, false},  // the last region ends before it
        {2010, 2100, 2000, 2050, false},  // the chain began at the end, not inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(shardCallsPiece(Interval{chr, c.start, c.end}, shard, c.lastStart, c.lastEnd), c.called)
            << c.start << "-" << c.end << " after " << c.lastStart << "-" << c.lastEnd;
}

TEST(RegionPieces, PiecesAlongIntervals)
{
    const char* chr1 = "chr1";
    const char* chr2 = "chr2";
    const Interval list[] = {{chr1, 100, 200}, {chr1, 250, 400}, {chr2, 0, 500}};
    std::vector<Interval> pieces;
    // Over two entries: two pieces, in list order.
    splitRegionByIntervals(Interval{chr1, 150, 300}, &list[1], 1, 300, false, pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].start, 150u);
    EXPECT_EQ(pieces[0].end, 200u);
    EXPECT_EQ(pieces[1].start, 250u);
    EXPECT_EQ(pieces[1].end, 300u);
    // Past the entry's end, or on another contig: none.
    pieces.clear();
    splitRegionByIntervals(Interval{chr1, 400, 450}, &list[1], 1, 300, false, pieces);
    splitRegionByIntervals(Interval{chr1, 10, 50}, &list[2], 2, 300, false, pieces);
    EXPECT_TRUE(pieces.empty());
    // The entry before on another contig is not looked at.
    splitRegionByIntervals(Interval{chr2, 0, 120}, &list[2], 2, 50, false, pieces);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].start, 100u);
    EXPECT_EQ(pieces[2].end, 120u);
    // Without an entry: the region as it stands, or nothing.
    pieces.clear();
    splitRegionByIntervals(Interval{chr1, 0, 120}, nullptr, -1, 300, true, pieces);
    EXPECT_EQ(pieces.size(), 1u);
    splitRegionByIntervals(Interval{chr1, 0, 120}, nullptr, -1, 300, false, pieces);
    EXPECT_EQ(pieces.size(), 1u);
}

TEST(AssemblerChoiceTable, ModesDepthsAndGivenAlleles)
{
    const struct {
        int mode, depth;
        bool given, fallbackWithMultiKmer;
        bool kmer, featureGraph, afterSingle;
    } cases[] = {
        {1, 9999, false, false, true, false, false},  {1, 10000, false, false, false, true, false},
        {0, 20000, false, false, true, false, false}, {2, 5, false, false, false, true, false},
        {2, 5, true, false, true, false, false},  // given alleles: k-mer assembly only
        {3, 5, false, false, true, true, false},      {4, 5, false, false, true, false, true},
        {12, 5, false, false, true, false, false},  // the tumor/normal caller: mode 4 exactly
        {12, 5, false, true, true, false, true},    // the germline callers: with bit 8 too
        {4, 10000, false, false, false, true, false}, {9, 5, false, false, true, false, false},
        {5, 5, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const AssemblerChoice a = chooseAssemblers(c.mode, c.depth, 10000, c.given, c.fallbackWithMultiKmer);
        EXPECT_EQ(a.kmer, c.kmer) << c.mode << " " << c.depth;
        EXPECT_EQ(a.featureGraph, c.featureGraph) << c.mode << " " << c.depth;
        EXPECT_EQ(a.featureGraphAfterSingle, c.afterSingle) << c.mode << " " << c.depth;
    }
}

// A given deletion ACG>A at p in a window [s, e): (p - s + 1)M 2D (e - p - 3)M;
// an entry without an ALT gives no haplotype, and an event only when asked.
TEST(GivenHaplotypes, SplicedCigars)
{
    const char* bases = "TTTTTACGTTTTTTTTTTTT";  // window [100, 120)
    GenomeLoc loc{0, 100, 120, "chr1"};
    Haplotype ref(bases, 20, loc, true);
    const Interval window{"chr1", 100, 120};
    VarMap map;
    map[105].push_back(VarMapEntry{-1, Allele("ACG", 3), Allele("A", 1)});
    map[108].push_back(VarMapEntry{-1, Allele("T", 1), Allele("TGG", 3)});
    map[110].push_back(VarMapEntry{-1, Allele("T", 1), Allele()});
    for (bool emptyAltEvents : {false, true}) {
        std::vector<Haplotype*> haps;
        std::vector<Event> events;
        spliceGivenAlleles(ref, window, 0, map, emptyAltEvents, haps, events);
        ASSERT_EQ(haps.size(), 2u);
        EXPECT_EQ(cigarToString(haps[0]->cigar), "6M2D12M");
        EXPECT_EQ(std::string(haps[0]->bases, haps[0]->len), "TTTTTATTTTTTTTTTTT");
        EXPECT_EQ(cigarToString(haps[1]->cigar), "9M2I11M");
        EXPECT_EQ(events.size(), emptyAltEvents ? 3u : 2u);
        for (Haplotype* h : haps)
            delete h;
    }
}

}  // namespace
