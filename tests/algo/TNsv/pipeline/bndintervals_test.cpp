/*
 * Checks how connected breakend pairs and insertions become search windows or finished records.
 * The generator runs in two modes: one files windows in an index by class, side and contig and
 * leaves the points live; the other scores and writes the records at once, retires their points
 * and counts breakend pairs that pass. The resolving step works on the same kind of pair map and
 * writes close pairs and those with tumor support. Hand-made pairs cover windows, scores and
 * limits; the last test runs the driver on the kit's data, reloads its points and compares the
 * pairs with the truth set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/TNsv/pipeline/bndintervals.h"
#include "algo/TNsv/pipeline/breakendstage.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/reference/fahandle.h"
#include "svpointloader.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::captured;
using svtest::fields;
using svtest::makePoint;

namespace {

// Pairs refer to points by raw address, so points are allocated singly and stay put as the vector
// grows. Contig number 0 is chr1, 1 is chr2.
struct World {
    SequenceWordPool pool;
    std::vector<PMUGroup> groups;
    Contig chr1{"chr1", 0, 1000000}, chr2{"chr2", 0, 1000000};
    std::vector<const Contig*> contigs{&chr1, &chr2};
    CalledBreakendCounts called = makeCalledBreakendCounts();
    std::vector<std::unique_ptr<PointMtStruct>> points;
    BreakendMap pairs;
    InsertionMap insertions;
    Locus maxSpan = 0;

    PointMtStruct* point(char side, uint32_t position, unsigned reads = 8)
    {
        points.emplace_back(
            new PointMtStruct(makePoint(pool, side, std::string(30, 'A'), std::string(60, 'C'), position)));
        points.back()->readCount = reads;
        points.back()->mapqSum = 60 * reads;
        points.back()->depth = 20;
        return points.back().get();
    }
    BNDIndex* pair(PointMtStruct* a, uint32_t ca, PointMtStruct* b, uint32_t cb)
    {
        BNDIndex* j = new BNDIndex;
        j->firstPoint = a;
        j->secondPoint = b;
        j->firstContig = ca;
        j->secondContig = cb;
        j->firstPosition = a->position;
        j->secondPosition = b->position;
        j->firstCount = j->secondCount = 30;
        // The inner key is a running number, not a position: size() is taken before the new entry
        // exists, so pairs get 0, 1, 2 in the order they were made. The resolving test relies on
        // this, as an earlier pair takes the point that a later one shares.
        pairs[contigs[ca]->name][unsigned(pairs[contigs[ca]->name].size())].push_back(j);
        return j;
    }
    ~World() { deleteBreakends(pairs); }
};

// A breakend window runs from 21 below to 499 above an 'L' position and from 601 below to 19 above
// an 'R' one. For insertions the 'R' window lies one higher, 600 below to 20 above. Lower bounds
// stop at 0, where unsigned subtraction would wrap: 'R' at 601 gives 0, at 602 it gives 1.
TEST(BndIntervals, WindowsTable)
{
    struct Case {
        int which;  // 0 first breakend, 1 second, 2 insertion
        char side;
        uint32_t position;
        uint32_t lower, upper;
    } cases[] = {
        {0, 'L', 20, 0, 519},       {0, 'L', 21, 0, 520},       {0, 'L', 22, 1, 521},       {0, 'R', 600, 0, 619},
        {0, 'R', 601, 0, 620},      {0, 'R', 602, 1, 621},      {1, 'R', 600, 0, 619},      {1, 'R', 601, 0, 620},
        {1, 'R', 602, 1, 621},      {1, 'L', 20, 0, 519},       {2, 'R', 599, 0, 619},      {2, 'R', 601, 1, 621},
        {2, 'L', 5000, 4979, 5499}, {0, 'R', 5000, 4399, 5019}, {1, 'R', 5000, 4399, 5019},
    };
    for (const Case& c : cases) {
        const Window w = c.which == 0   ? firstBreakendWindow(c.side, c.position, 100)
                         : c.which == 1 ? secondBreakendWindow(c.side, c.position, 100)
                                        : insertionWindow(c.side, c.position, 100);
        EXPECT_EQ(w.lower, c.lower) << c.which << c.side << c.position;
        EXPECT_EQ(w.upper, c.upper) << c.which << c.side << c.position;
    }
}

TEST(BndIntervals, ReadPairModeFilesWindows)
{
    World w;
    BNDIndex* j = w.pair(w.point('R', 5000), 0, w.point('L', 9000), 1);
    BNDIndex* same = w.pair(w.point('L', 7000), 0, w.point('L', 8000), 0);
    w.pair(w.point('L', 7500), 0, w.point('R', 8000), 0)->firstPoint->valid = 0;  // passed over
    // Mode 1 returns the index, read as class, side of the first point (0 'L', 1 'R') and contig
    // number. Class 0 is opposite sides, 1 equal sides, 2 insertions.
    const SVIntervalIndex index =
        GenerateIntervalsFromConnectedBNDs(w.pairs, w.groups, 1, 100, true, 0, pipelineQualScore, 30, w.called, nullptr,
                                           nullptr, 30, w.maxSpan, w.contigs);
    ASSERT_EQ(index.size(), 3u);
    // Opposite sides: class 0, the first point's side 'R'.
    const auto& r = index[0][1].at(0);
    ASSERT_EQ(r.size(), 1u);
    // Windows are keyed by their lower bound, 5000 - 601 = 4399. The partner bounds are the second
    // breakend's window: 9000 - 21 and 9000 + 499.
    EXPECT_EQ(r.begin()->first, 4399u);
    EXPECT_EQ(r.begin()->second[0].upperBound, 5019u);
    EXPECT_EQ(r.begin()->second[0].partnerLowerBound, 8979u);
    EXPECT_EQ(r.begin()->second[0].partnerUpperBound, 9499u);
    EXPECT_EQ(r.begin()->second[0].junction, j);
    const auto& l = index[1][0].at(0);
    EXPECT_EQ(l.begin()->first, 6979u);
    EXPECT_EQ(l.begin()->second[0].junction, same);
    EXPECT_TRUE(index[0][0].empty()) << "the pair with a retired point";
    EXPECT_TRUE(index[2][0].empty() && index[2][1].empty());
    // The widest window filed: 5019 - 4399 = 620 for 'R', against 520 for 'L'.
    EXPECT_EQ(w.maxSpan, 620u);
    EXPECT_TRUE(isLivePoint(*j->firstPoint, w.groups)) << "nothing retired in this mode";

    // Insertions: two windows, both from the first position.
    BNDIndex ins;
    ins.firstPoint = w.point('L', 3000);
    ins.secondPoint = w.point('R', 3010);
    ins.firstContig = 1;
    // The windows follow this value, not the points' 3000 and 3010: 3004 - 21 = 2983 for 'L' and
    // 3004 - 600 = 2404 for 'R'.
    ins.firstPosition = 3004;
    w.insertions["chr2"][0].push_back(ins);
    SVIntervalIndex into = makeIntervalIndex();
    int counter = 0;
    GenerateIntervalsFromConnectedBNDs(w.insertions, 1, nullptr, w.groups, w.called, true, into, pipelineQualScore, 30,
                                       &counter, 100, 30, nullptr, w.maxSpan);
    const auto& il = into[2][0].at(1);
    const auto& ir = into[2][1].at(1);
    EXPECT_EQ(il.begin()->first, 2983u);
    EXPECT_EQ(il.begin()->second[0].upperBound, 3503u);
    // Each side carries the other's window as its partner, so one insertion can be found from
    // either end.
    EXPECT_EQ(il.begin()->second[0].partnerLowerBound, 2404u);
    EXPECT_EQ(ir.begin()->first, 2404u);
    EXPECT_EQ(ir.begin()->second[0].partnerUpperBound, 3503u);
    // The entry refers to the insertion stored in the map, not to a copy, so the map must stay
    // unchanged while the index is in use.
    EXPECT_EQ(ir.begin()->second[0].junction, &w.insertions["chr2"][0][0]);
    EXPECT_EQ(counter, 0);
}

// Ramp 8 alone, so a pair's score is its smaller read count less the ramp's
// low value.
QualScore readCountOnly(double low)
{
    QualScore s{};
    for (auto& r : s.ramps)
        r = {0, 0, 0};
    s.ramps[7] = {low, 10000, 1};
    return s;
}

TEST(BndIntervals, ImmediateModeScoresAndCounts)
{
    // With 30 reads a side, 30 - 0.6 = 29.4 rounds to 29 and fails the limit of 30, while 30 - 0.5
    // = 29.5 rounds to 30 and passes. Filter and count follow the rounded score, as 29.5 itself is
    // below the limit.
    for (const auto& [low, qual, filter, counted] :
         {std::make_tuple(0.6, "29", "q30", false), std::make_tuple(0.5, "30", "PASS", true)}) {
        World w;
        BNDIndex* j = w.pair(w.point('R', 5000, 30), 0, w.point('L', 9000, 30), 1);
        const std::string text = captured([&](FILE* out) {
            GenerateIntervalsFromConnectedBNDs(w.pairs, w.groups, 0, 100, true, 0, readCountOnly(low), 30, w.called,
                                               out, nullptr, 30, w.maxSpan, w.contigs);
        });
        const std::vector<std::string> lines = splitLines(text);
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_EQ(fields(lines[0])[5], qual);
        EXPECT_EQ(fields(lines[0])[6], filter);
        EXPECT_EQ(fields(lines[0])[4], "C[chr2:9000[") << "the 'R' point's anchor base, then the mate";
        EXPECT_FALSE(isLivePoint(*j->firstPoint, w.groups));
        // Counts are kept by side, 'L' in 0 and 'R' in 1, then by contig name and position.
        // count() goes first so that the look-up does not create a missing contig.
        EXPECT_EQ(w.called[1].count("chr1") == 1 && w.called[1]["chr1"][5000] == 1, counted);
        EXPECT_EQ(w.called[0].count("chr2") == 1 && w.called[0]["chr2"][9000] == 1, counted);
    }
    // The full read-pair term: ramps 4 and 5 fed 0 and 2147483647.
    World w;
    BNDIndex* j = w.pair(w.point('R', 5000), 0, w.point('L', 9000), 1);
    // The two calls differ in the read-pair input alone, so their difference is what the term adds
    // at the largest int: 32 points.
    const double full = breakendPairScore(*j, pipelineQualScore, 0, 0, 2147483647.0, w.contigs);
    const double none = breakendPairScore(*j, pipelineQualScore, 0, 0, 0, w.contigs);
    EXPECT_DOUBLE_EQ(full - none, 32.0);
    // The base score was taken before the shift was set. The third argument raises the shift
    // penalty from a tenth to its full weight.
    j->shift = 4;
    EXPECT_DOUBLE_EQ(breakendPairScore(*j, pipelineQualScore, 0, 0, 0, w.contigs), none - 0.6);
    EXPECT_DOUBLE_EQ(breakendPairScore(*j, pipelineQualScore, 1, 0, 0, w.contigs), none - 6.0);

    // Insertions written at once, numbered from the counter.
    World v;
    BNDIndex ins;
    ins.firstPoint = v.point('L', 3000, 9);
    ins.secondPoint = v.point('R', 3010, 7);
    ins.firstContig = 1;
    ins.firstPosition = 3004;
    // The map gets a copy, but both copies refer to the same two points, so the local one still
    // shows afterwards that they were retired.
    v.insertions["chr2"][0].push_back(ins);
    SVIntervalIndex into = makeIntervalIndex();
    int counter = 4;
    const std::string text = captured([&](FILE* out) {
        GenerateIntervalsFromConnectedBNDs(v.insertions, 0, out, v.groups, v.called, true, into, pipelineQualScore, 30,
                                           &counter, 100, 30, nullptr, v.maxSpan);
    });
    const std::vector<std::string> f = fields(splitLines(text).at(0));
    EXPECT_EQ(f[0] + ":" + f[1], "chr2:3004");
    // The counter's value names the inserted contig and then goes up by one: 4 is used here and 5
    // is left for the next insertion.
    EXPECT_EQ(f[4], "A<ctg4>") << "the first clipped base";
    EXPECT_EQ(f[5], std::to_string(int(insertionRecordScore(ins, pipelineQualScore) + 0.5)));
    EXPECT_EQ(f[9], "./.:24,16") << "depths 20 + 20 less 16 reads";
    EXPECT_EQ(counter, 5);
    EXPECT_FALSE(isLivePoint(*ins.firstPoint, v.groups));
}

TEST(BndIntervals, ResolveTable)
{
    World w;
    // Facing on one contig, the 'L' point 1500 after the 'R' one: close.
    BNDIndex* close = w.pair(w.point('R', 10000), 0, w.point('L', 11500), 0);
    // 1501 apart: needs tumor pairs, has none -> not written, points live.
    BNDIndex* unsupported = w.pair(w.point('R', 20000), 0, w.point('L', 21501), 0);
    // With tumor pairs: written and counted.
    BNDIndex* supported = w.pair(w.point('R', 30000), 0, w.point('L', 40000), 0);
    supported->thirdCount = 3;
    // Shares its first point with the supported pair: passed over.
    BNDIndex* sharing = w.pair(supported->firstPoint, 0, w.point('L', 50000), 0);
    sharing->thirdCount = 3;
    // 'L' before 'R' within MinGap - margin: close.
    BNDIndex* overlapping = w.pair(w.point('L', 60000), 0, w.point('R', 60900), 0);
    unsigned written = 0;
    const std::string text = captured([&](FILE* out) {
        // The limits are -500 and 1000 with a margin of 500. 'R' before 'L' is close up to 1000 +
        // 500 = 1500 apart; 'L' before 'R' down to -500 - 500 = -1000, which 60000 - 60900 = -900
        // meets. Farther pairs need tumor read pairs.
        written = ResolveBNDs(w.pairs, w.groups, -500, 1000, 500, 0, 30, 30, pipelineQualScore, w.called, out, nullptr,
                              true, w.contigs);
    });
    EXPECT_EQ(written, 3u) << text;
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(fields(lines[0])[1], "10000");
    EXPECT_EQ(fields(lines[2])[1], "30000");
    EXPECT_EQ(fields(lines[4])[1], "60000");
    EXPECT_TRUE(isLivePoint(*unsupported->firstPoint, w.groups));
    // The shared first point went with the supported pair, but the passed-over pair's own second
    // point is left for others to use.
    EXPECT_TRUE(isLivePoint(*sharing->secondPoint, w.groups));
    EXPECT_FALSE(isLivePoint(*close->firstPoint, w.groups));
    EXPECT_FALSE(isLivePoint(*overlapping->secondPoint, w.groups));
    // Only the supported pair is counted (its score reaches 30).
    EXPECT_EQ(w.called[1]["chr1"].size(), 1u);
    EXPECT_EQ(w.called[1]["chr1"].count(30000), 1u);
    EXPECT_EQ(w.called[0]["chr1"].size(), 1u);

    // Without the support rule every live pair is written, none counted.
    World v;
    // The same 1501 bases held a pair back above; with the rule off, neither the distance nor the
    // lack of tumor pairs matters.
    v.pair(v.point('R', 20000), 0, v.point('L', 21501), 0);
    v.pair(v.point('R', 30000), 0, v.point('L', 60000), 1);
    EXPECT_EQ(ResolveBNDs(v.pairs, v.groups, -500, 1000, 500, 0, 30, 30, pipelineQualScore, v.called, std::tmpfile(),
                          nullptr, false, v.contigs),
              2u);
    EXPECT_TRUE(v.called[0].empty() && v.called[1].empty());
}

// The small kit's germline sample: the breakend stage over TNsv's own
// points and the immediate mode write the reciprocal translocation of the
// truth set with its ALT forms; bcftools reads the lines silently.
TEST(BndIntervals, TranslocationOfRealData)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string kit = kitDir();
    ScratchDir dir("bndintervals");
    const std::string out = dir.path("to");
    ChildResult run = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "TNsv",
                                 "--tumor_sample", "NA0001", out});
    ASSERT_EQ(run.status, 0) << run.err;
    SequenceWordPool pool;
    PointMap points;
    svtest::loadDataFile(out + ".data.vcf.gz", points, pool, false, 6.0f);
    FAHandle fa((kit + "/ref.fa").c_str());
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    fa.getContigs(refContigs, refIndex);
    std::map<std::string, int> numbers;
    std::vector<const Contig*> contigs;
    indexContigs(numbers, refContigs, contigs, points);

    // bcftools warns about tags and contigs the header does not declare, and the check below fails
    // on a single word from it, so a new tag in the records needs a line here.
    std::string header = "##fileformat=VCFv4.1\n"
                         "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
                         "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
                         "##FILTER=<ID=q30,Description=\"Score below 30\">\n"
                         "##ALT=<ID=BND,Description=\"Breakend\">\n";
    for (const Contig& c : refContigs)
        header += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA0001\n";

    // The stage and the immediate mode with points of more than minSupport
    // reads; the python check's report.
    auto callWith = [&](int minSupport) {
        // Writing a pair retires its points, and both calls share one set of points. Without this
        // reset the second call would lack those the first one used.
        for (auto& e : points)
            for (PointMtStruct& p : e.second)
                p.valid = 1;
        std::vector<PMUGroup> groups;
        std::map<std::string, unsigned long> counts;
        BreakendStageInputs in;
        in.points = &points;
        in.groups = &groups;
        in.minSupport = minSupport;
        in.minMatchLen = 40;
        in.k = breakendSeedLength(40);
        in.minDistance = 150;
        in.contigNumbers = &numbers;
        // Seeding takes the same support, match length and seed length as the stage and comes
        // before the count. The stage input holds addresses of these locals, so they must live
        // until it returns.
        seedPointsForBreakends(points, in.minMatchLen, in.minSupport, in.k);
        countCandidates(points, counts);
        in.candidateCounts = &counts;
        in.progressOut = nullptr;
        in.total = 0;
        BreakendMap pairs;
        uint64_t progress = 0;
        runBreakendStage(nullptr, in, pairs, progress);
        CalledBreakendCounts called = makeCalledBreakendCounts();
        Locus span = 0;
        const std::string body = captured([&](FILE* f) {
            GenerateIntervalsFromConnectedBNDs(pairs, groups, 0, 100, true, 0, pipelineQualScore, 30, called, f, &fa,
                                               30, span, contigs);
        });
        deleteBreakends(pairs);
        const std::string vcf = dir.path("bnd" + std::to_string(minSupport) + ".vcf");
        writeWhole(vcf, header + body);
        // The order of the redirections matters: stderr is sent to the captured output first and
        // stdout dropped after, so complaints alone are compared.
        EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(vcf) + " 2>&1 >/dev/null"), "") << "bcftools complains";
        EXPECT_GT(splitLines(body).size(), 20u) << "the kit's inversions and deletions are breakend pairs too";
        return runCommand("/usr/bin/python3 " +
                          shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/bnd_check.py") + " " +
                          shellQuote(kit + "/truth.sv.vcf.gz") + " " + shellQuote(vcf));
    };
    // Both junctions of the translocation.
    EXPECT_EQ(callWith(2), "truth 4 matched 4\n");
    // With the default support one junction's chr2 side, 3 reads in this
    // sample, takes no part.
    EXPECT_EQ(callWith(3), "missed chr1:244130 [chr2:125083\nmissed chr2:125083 ]chr1:244130\ntruth 4 matched 2\n");
}

}  // namespace
