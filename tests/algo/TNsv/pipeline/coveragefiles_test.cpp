/*
 * Checks the mean depth that the coverage cache computes from binary per-contig depth files, and
 * the breakpoint choice that builds on it. The first test turns real alignments into depth files
 * through a Python script, then asks the same script and the cache for means over the same spans.
 * The second writes small synthetic files whose answers can be worked out by hand. Both name files
 * as prefix, underscore, contig and ".bpu", and keep them in a scratch directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/TNsv/pipeline/coveragefiles.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "svtestutil.h"

using namespace tnsv;

namespace {

std::string modelPath()
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/bpu_model.py";
}

// Writes four bytes per depth, lowest byte first and with no header, so the layout does not depend
// on the host's byte order. Depth 60000 (0xEA60) becomes 60 EA 00 00. Entry 0 holds position 1, so
// position p starts at byte 4 * (p - 1).
void writeDepths(const std::string& path, const std::vector<uint32_t>& depths)
{
    std::string bytes(4 * depths.size(), '\0');
    for (size_t i = 0; i < depths.size(); ++i)
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + size_t(k)] = char((depths[i] >> (8 * k)) & 0xff);
    writeWhole(path, bytes);
}

// Depth files from samtools depth of the small kit's tumor: the means equal
// numpy's over random spans, spans past the end and from 0 included.
TEST(CoverageFiles, MeansEqualNumpyOnRealDepths)
{
    REQUIRE_KIT("tumor.bam");
    const std::string bam = kitPath("tumor.bam");
    ScratchDir dir("coverage");
    const std::string prefix = dir.path("sv_tumor_pileup");
    for (const char* contig : {"chr2", "chr3"}) {
        const std::string text = dir.path(std::string(contig) + ".depth");
        // With -a samtools also prints positions of zero depth, so the count can reach the full
        // contig length, 180000 for chr3, that is checked below.
        runCommand("samtools depth -a -r " + std::string(contig) + " " + shellQuote(bam) + " > " + shellQuote(text));
        runCommand("/usr/bin/python3 " + shellQuote(modelPath()) + " write " + shellQuote(text) + " " +
                   shellQuote(prefix + "_" + contig + ".bpu"));
    }
    // A fixed seed gives the same spans on every run, so a mismatch can be reproduced.
    std::mt19937 rng(3);
    std::ostringstream spans;
    // Hand-picked edges: position 0, the last position 180000 and the one after it, a span wholly
    // past the end, an empty span and a reversed one.
    std::vector<std::pair<uint32_t, uint32_t>> list = {{0, 1},           {0, 100},         {1, 2},
                                                       {179999, 180001}, {180000, 180001}, {180000, 190000},
                                                       {200000, 300000}, {5, 5},           {10, 3}};
    for (int i = 0; i < 200; ++i) {
        // Starts go up to 184999, past the 180000 positions of chr3, and every tenth span is
        // 150000 long, so many spans cross the end.
        const uint32_t a = rng() % 185000, len = i % 10 == 0 ? 150000 : rng() % 2000;
        list.emplace_back(a, a + len);
    }
    for (const auto& s : list)
        spans << s.first << " " << s.second << "\n";
    const std::string input = dir.path("spans.txt");
    writeWhole(input, spans.str());
    CoverageFileCache cache;
    for (const char* contig : {"chr2", "chr3"}) {
        const std::vector<std::string> model =
            splitLines(runCommand("/usr/bin/python3 " + shellQuote(modelPath()) + " mean " +
                                  shellQuote(prefix + "_" + contig + ".bpu") + " < " + shellQuote(input)));
        // Stops here if the script gave a different number of lines, since the loop indexes both
        // lists together.
        ASSERT_EQ(model.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            const float got = cache.meanCoverage(prefix, list[i].first, list[i].second, contig);
            // The expected value has been through printed text, so the comparison allows a few
            // units of float rounding.
            EXPECT_FLOAT_EQ(got, std::stof(model[i]))
                << contig << " [" << list[i].first << ", " << list[i].second << ")";
        }
    }
    EXPECT_EQ(cache.open(prefix, "chr3").positions, 180000u);
    EXPECT_EQ(cache.meanCoverage(prefix, 10, 20, "chr1"), 0.0f) << "no file: depth 0";
}

TEST(CoverageFiles, SumsFaultsAndPaths)
{
    ScratchDir dir("coverage");
    const std::string prefix = dir.path("p");
    // The sum passes 2^32: 100,000 positions of depth 60,000.
    writeDepths(prefix + "_big.bpu", std::vector<uint32_t>(100000, 60000));
    CoverageFileCache cache;
    // The sum is 6,000,000,000; wrapped to 32 bits it would be 1,705,032,704 and the mean about
    // 17050.
    EXPECT_EQ(cache.meanCoverage(prefix, 1, 100001, "big"), 60000.0f);
    // The divisor is the span's width, not the number of positions held, so the mean drops just
    // below 60000.
    EXPECT_EQ(cache.meanCoverage(prefix, 0, 100001, "big"), float(6e9 / 100001)) << "position 0 counts 0";
    EXPECT_EQ(cache.meanCoverage(prefix, 100000, 100001, "big"), 60000.0f) << "the last position held";
    EXPECT_EQ(cache.meanCoverage(prefix, 100001, 100002, "big"), 0.0f);

    // A file cut short after it was opened: the read fails with its text.
    writeDepths(prefix + "_cut.bpu", std::vector<uint32_t>(1000, 7));
    EXPECT_EQ(cache.open(prefix, "cut").positions, 1000u);
    // 400 bytes leave 100 of the 1000 depths, while the cache has already counted 1000, so the
    // read below runs out at offset 400.
    ASSERT_EQ(truncate((prefix + "_cut.bpu").c_str(), 400), 0);
    try {
        cache.meanCoverage(prefix, 1, 1001, "cut");
        ADD_FAILURE() << "a truncated file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to read coverage file " + prefix +
                                             "_cut.bpu, corrupted/truncated file at offset 400"),
                  std::string::npos)
            << e.what();
    }

    // A contig name with '/' and a symbolic link have no depths.
    writeDepths(dir.path("elsewhere.bpu"), std::vector<uint32_t>(10, 9));
    // The link's target is a valid file of depth 9, so a mean of 0 shows that the link itself was
    // not followed.
    ASSERT_EQ(symlink(dir.path("elsewhere.bpu").c_str(), (prefix + "_link.bpu").c_str()), 0);
    EXPECT_EQ(cache.meanCoverage(prefix, 1, 5, "link"), 0.0f);
    EXPECT_EQ(cache.meanCoverage(prefix, 1, 5, "../elsewhere"), 0.0f);
    EXPECT_EQ(cache.open(prefix, "link").file, nullptr);

    // Vectors: one value per prefix, -1 across contigs; around a position
    // near the start.
    std::vector<CoverageFileCache> caches(2);
    writeDepths(dir.path("n") + "_c.bpu", std::vector<uint32_t>(200, 10));
    writeDepths(dir.path("t") + "_c.bpu", std::vector<uint32_t>(200, 30));
    const std::vector<std::string> prefixes = {dir.path("n"), dir.path("t")};
    // The start lies after the end here, yet real means come back; "=" stands for the same contig
    // as the first.
    EXPECT_EQ(meanCoverages(caches, prefixes, 100, 50, "c", "="), (std::vector<float>{10, 30}));
    EXPECT_EQ(meanCoverages(caches, prefixes, 50, 100, "c", "d"), (std::vector<float>{-1, -1}));
    // The window reaches 50 to each side of 30 and is cut at 0. Position 0 holds no depth but
    // still counts in the width: 79 * 10 / 80 = 9.875 and 79 * 30 / 80 = 29.625.
    EXPECT_EQ(meanCoveragesAround(caches, prefixes, 30, "c"), (std::vector<float>{9.875f, 29.625f}))
        << "[0, 80): 79 positions held";

    // A position kept only where the depth ratio does not contradict it.
    RealignCandidate c;
    c.firstPosition = 10;
    c.secondPosition = 190;
    AlignedPositions positions;
    positions["c"][1] = {120, 60};
    // The second prefix has three times the depth of the first. Of the positions 120 and 60, the
    // one after 100 replaces the first position, and 100 itself becomes the second.
    pickBreakpointByCoverage(c, positions, 100, true, caches, prefixes, "c");
    EXPECT_EQ(c.firstPosition, 120u) << "a gain (ratio 3) after: kept";
    EXPECT_EQ(c.secondPosition, 100u);
    RealignCandidate d;
    d.firstPosition = 10;
    d.secondPosition = 190;
    // With 150 both listed positions lie before it, so the same ratio of 3 now rules them out and
    // the first position stays as set.
    pickBreakpointByCoverage(d, positions, 150, true, caches, prefixes, "c");
    EXPECT_EQ(d.firstPosition, 10u) << "before a with ratio above 1: skipped";
}

}  // namespace
