#include "algo/assembler/readinput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/assemblydepth.h"
#include "algo/assembler/multikmerassembler.h"

namespace {

// Reads that own their bases and qualities.
struct TestRead : Read {
    std::string b;
    std::vector<uint8_t> q;
    TestRead(const std::string& name_, const std::string& bases, Locus start, uint8_t qual)
        : b(bases), q(bases.size(), qual)
    {
        nameText = name_;
        name = nameText.c_str();
        basesPtr = b.c_str();
        qualsPtr = q.data();
        length = static_cast<int32>(b.size());
        pos = start;
        end = start + length;
    }
    std::string nameText;
};

ReadClip clipOf(TestRead& r)
{
    ReadClip c{};
    c.read = &r;
    c.readStart = 0;
    c.readEnd = r.length;
    c.refStart = r.pos;
    c.refEnd = r.end;
    c.alignStart = r.pos;
    c.alignEnd = r.end;
    return c;
}

}  // namespace

TEST(AssemblyDepth, ParamsAndQuantiles)
{
    AssemblyDepthParams p;
    setAssemblyDepthParams(10, 2, 0.25, 1e-9, 80, p);
    EXPECT_EQ(100, p.minSafeDepth);
    EXPECT_NEAR(6.0, p.zScore, 1e-9);
    EXPECT_NEAR(-9.0, p.log10MissRate, 1e-12);
    // A miss rate below double precision ends the z search instead of
    // looping; a k-mer no read can carry ends the depth search.
    setAssemblyDepthParams(10, 2, 0.25, 1e-30, 80, p);
    EXPECT_LT(p.zScore, 10);
    setAssemblyDepthParams(80, 2, 0.25, 1e-9, 80, p);
    EXPECT_GT(p.minSafeDepth, 100000);

    // Below a mean of 100: the Poisson quantile, as scipy gives it.
    std::string in, expected;
    std::ostringstream lines;
    const double cs[] = {1e-9, 1e-6, 0.01, 0.5, 0.9};
    for (int n : {1, 10, 60, 200, 900})
        for (double q : {0.01, 0.05, 0.1, 0.3})
            for (double c : cs)
                if (n * q < 100)
                    lines << n << " " << q << " " << c << "\n";
    int status = -1;
    const std::string model = runAssemblerScript("depth_model.py poisson", lines.str(), &status);
    ASSERT_EQ(0, status) << model;
    std::istringstream want(model), cases(lines.str());
    int n, m;
    double q, c;
    while (cases >> n >> q >> c && want >> m)
        EXPECT_EQ(m, lowCountQuantile(n, q, c, 6.0)) << n << " " << q << " " << c;
    // e^-lambda alone reaches c.
    EXPECT_EQ(0, lowCountQuantile(10, 0.01, 0.5, 6.0));
    // From a mean of 100: the normal formula, truncated toward zero.
    EXPECT_EQ(static_cast<int>(150 - 6.0 * std::sqrt(150 * 0.5)), lowCountQuantile(300, 0.5, 1e-9, 6.0));
}

TEST(AssemblyDepth, EstimateParameter)
{
    AssemblyDepthParams d;
    setAssemblyDepthParams(10, 2, 0.25, 1e-9, 80, d);
    MultiKmerAssembler a;
    a.depthParams = &d;
    // Below the safe depth nothing changes.
    a.minDp = 99;
    a.estimateParameter(150);
    EXPECT_EQ(10, a.minKmerSize);
    EXPECT_EQ(2, a.pruneFactor);
    // Deep: longer k-mers and a higher prune factor, within the ceiling.
    a.minDp = 1000;
    a.estimateParameter(150);
    EXPECT_GT(a.minKmerSize, 10);
    EXPECT_LE(a.minKmerSize, 90);
    EXPECT_EQ(0, (a.minKmerSize - 10) % 5);
    EXPECT_GT(a.pruneFactor, 2);
    EXPECT_LE(a.pruneFactor, a.maxPruneFactor);
    // Never lowered.
    MultiKmerAssembler b;
    b.depthParams = &d;
    b.minDp = 100;
    b.pruneFactor = 14;
    b.estimateParameter(150);
    EXPECT_EQ(14, b.pruneFactor);
    b.estimateParameter(0);
    EXPECT_EQ(14, b.pruneFactor);
}

TEST(ReadInput, Resample)
{
    // 5000 100-base reads at one position, region 100, depth 1000: 200
    // buckets, target 2000; the full bucket keeps the seeded shuffle's first
    // 2000.
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips, out;
    const std::string bases(100, 'A');
    for (int i = 0; i < 5000; ++i) {
        reads.emplace_back(new TestRead("r" + std::to_string(i), bases, 1000, 30));
        clips.push_back(clipOf(*reads.back()));
    }
    resampleReadClips(clips, out, 100, 1000);
    ASSERT_EQ(2000u, out.size());
    int status = -1;
    std::istringstream model(runAssemblerScript("depth_model.py resample", "5000 2000\n", &status));
    ASSERT_EQ(0, status);
    for (const ReadClip& c : out) {
        int want = -1;
        model >> want;
        ASSERT_EQ(want, std::stoi(std::string(c.read->name + 1)));
    }
    // The same in every run.
    std::vector<ReadClip> again;
    resampleReadClips(clips, again, 100, 1000);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].read, again[i].read);

    // A target at least the clip count keeps everything in order.
    resampleReadClips(clips, out, 100, 5000);
    ASSERT_EQ(clips.size(), out.size());
    EXPECT_EQ(clips[17].read, out[17].read);

    // Fewer targets than start positions with empty ones between: at least
    // one clip per position, cut at the target, never nothing.
    std::vector<ReadClip> spread;
    for (int i = 0; i < 40; ++i) {
        reads.emplace_back(new TestRead("s" + std::to_string(i), bases, 2000 + 10 * (i / 2), 30));
        spread.push_back(clipOf(*reads.back()));
    }
    resampleReadClips(spread, out, 500, 1);
    ASSERT_EQ(static_cast<size_t>(600 / 100), out.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(2000 + 10 * i, out[i].read->pos);
    resampleReadClips({}, out, 100, 10);
    EXPECT_TRUE(out.empty());
}

TEST(ReadInput, SequenceList)
{
    const std::string refBases = "ACGTACGTTAGCCATGACGTTAGC";
    Haplotype ref(refBases.data(), refBases.size(), GenomeLoc{0, 100, 124, "chr1"}, true);
    const std::string givenBases = "ACGTACGTTAGCTATGACGTTAGC";
    Haplotype given(givenBases.data(), givenBases.size(), ref.loc);
    // Two overlapping mates: they agree on the overlap but one base.
    TestRead a("pair", "ACGTACGTTAGCCATG", 100, 35), b("pair", "GTTAGCGATGACG", 106, 35),
        c("solo", "CGTTAGCC", 105, 40);
    a.q[3] = 5;  // a low base ends a segment
    std::vector<ReadClip> clips{clipOf(a), clipOf(b), clipOf(c)};
    ASSERT_TRUE(clips[0].linkMate(clips[1]));
    char* text = nullptr;
    size_t size = 0;
    FILE* debug = open_memstream(&text, &size);
    std::vector<uint8> quals;
    std::unique_ptr<GRAPH::ReadSequenceList> list(makeReadSequenceList(clips, ref, {&given}, debug, 4, 10, quals));
    fclose(debug);
    const std::string dump(text, size);
    free(text);
    ASSERT_GE(list->entries.size(), 4u);
    EXPECT_STREQ("ref", list->entries[0].name);
    EXPECT_TRUE(list->entries[0].isRef);
    EXPECT_STREQ(kUnnamedSample, list->entries[0].sample);
    EXPECT_STREQ("activeAllele", list->entries[1].name);
    EXPECT_EQ(1000, list->entries[1].count);
    // Read a: bases 0-2 are too short a segment (3 < 4), then 4 .. 11 up to
    // the base that disagrees with the mate; 13 .. 15 is too short again.
    EXPECT_EQ(std::string("ACGTTAGC"), std::string(list->entries[2].bases + list->entries[2].start,
                                                   list->entries[2].stop - list->entries[2].start));
    // Overlap qualities: agreeing bases capped at 20, the differing one 0;
    // the reads themselves keep theirs.
    EXPECT_NE(std::string::npos, dump.find("sorted read clips : \n 0:101:pair\nACGTACGTTAGCCATG Q:DDD&DD555555!555\n"))
        << dump;
    EXPECT_NE(std::string::npos, dump.find(" 1:107:pair\nGTTAGCGATGACG Q:555555!555DDD\n")) << dump;
    EXPECT_NE(std::string::npos, dump.find(" 2:106:solo\nCGTTAGCC Q:IIIIIIII\n")) << dump;
    EXPECT_EQ(35, a.q[10]);

    // Mates longer than 1024 bases overlapping far in: the adjusted
    // qualities fit (run under ASan by run_asan.sh).
    std::mt19937 rng(9);
    const std::string longRef = randomBases(rng, 3000);
    Haplotype longHap(longRef.data(), longRef.size(), GenomeLoc{0, 0, 3000, "chr1"}, true);
    TestRead x("long", longRef.substr(0, 1500), 0, 30), y("long", longRef.substr(1200, 1500), 1200, 30);
    std::vector<ReadClip> longClips{clipOf(x), clipOf(y)};
    ASSERT_TRUE(longClips[0].linkMate(longClips[1]));
    std::unique_ptr<GRAPH::ReadSequenceList> longList(
        makeReadSequenceList(longClips, longHap, {}, nullptr, 10, 10, quals));
    ASSERT_EQ(3u, longList->entries.size());
    EXPECT_EQ(1500, longList->entries[1].stop - longList->entries[1].start);
    EXPECT_EQ(1500, longList->entries[2].stop - longList->entries[2].start);
}
