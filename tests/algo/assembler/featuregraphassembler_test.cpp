// The feature-graph assembler: the haplotype of a color as a table (walk
// CIGARs through the CIGAR checker), the coloring of scaffolds, the
// assembler entry on reads made by the test, and its verbose traces.

#include "algo/assembler/featuregraphassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/colorhaplotype.h"
#include "algo/assembler/featuretestutil.h"
#include "algo/assembler/scaffolds.h"

namespace {

std::string basesOf(const Haplotype& h)
{
    return std::string(h.bases, h.len);
}

}  // namespace

// Builds each case twice from the same inputs, with the last argument false for the CIGAR of the
// walk and true for the one found by alignment. The walk CIGAR is compared with the table, and
// both go through the external checker.
TEST(ColorHaplotype, ConstructionTable)
{
    // Region [100, 112).
    const std::string ref = "ACGTTACGTACG";
    // Allele 0 is the reference base in each feature and allele 1 the change: an empty string
    // deletes the base, and ACG in place of T at 108 adds two bases. The walk puts these two
    // before the matched base, hence 8M2I4M and not 9M2I3M.
    const std::vector<Feature> features = {
        makeFeature(100, 'A', {{"A", 5}, {"", 4}}),     // 0
        makeFeature(103, 'T', {{"T", 5}, {"", 4}}),     // 1
        makeFeature(104, 'T', {{"T", 5}, {"", 4}}),     // 2
        makeFeature(106, 'C', {{"C", 5}, {"G", 4}}),    // 3
        makeFeature(108, 'T', {{"T", 5}, {"ACG", 4}}),  // 4
    };
    // Single features have one allele and no entry in the color, so they apply whatever the color
    // says: C to G at 101, and the C at 110 deleted.
    const std::vector<Feature> singles = {makeFeature(101, 'C', {{"G", 9}}), makeFeature(110, 'C', {{"", 9}})};
    const std::vector<Feature> none;
    // The last row traced: 100 is deleted (1D), G, G and T follow (3M), the T at 104 goes (1D), A,
    // G and G follow (3M), ACG replaces T (2I and one match), A matches (together 2M), 110 is
    // deleted (1D) and G ends it (1M). That uses 12 reference bases and spells 11.
    struct Case {
        const char* what;
        // One allele index per entry of `features`, in the same order; -1 leaves the reference
        // base in place.
        std::vector<int32> color;
        bool singles;
        const char* bases;
        const char* walk;
        // Expected true both for an unset color and for one that picks allele 0 everywhere, since
        // both spell the reference.
        bool isRef;
    } cases[] = {
        {"every entry unset", {-1, -1, -1, -1, -1}, false, "ACGTTACGTACG", "12M", true},
        {"reference alleles chosen", {0, 0, 0, 0, 0}, false, "ACGTTACGTACG", "12M", true},
        {"one non-reference base", {-1, -1, -1, 1, -1}, false, "ACGTTAGGTACG", "12M", false},
        {"deletion at the first position", {1, -1, -1, -1, -1}, false, "CGTTACGTACG", "1D11M", false},
        {"adjacent deletions", {-1, 1, 1, -1, -1}, false, "ACGACGTACG", "3M2D7M", false},
        {"insertion allele", {-1, -1, -1, -1, 1}, false, "ACGTTACGACGACG", "8M2I4M", false},
        {"single features only", {-1, -1, -1, -1, -1}, true, "AGGTTACGTAG", "10M1D1M", false},
        {"single features and choices", {1, 0, 1, 1, 1}, true, "GGTAGGACGAG", "1D3M1D3M2I2M1D1M", false},
    };
    // Gathers two lines per case, 16 in all, so that the checker is started once after the loop.
    std::string checks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Haplotype> walk(
            buildHaplotype(features, c.color, c.singles ? singles : none, 100, 112, ref.data(), false));
        std::unique_ptr<Haplotype> aligned(
            buildHaplotype(features, c.color, c.singles ? singles : none, 100, 112, ref.data(), true));
        EXPECT_EQ(c.bases, basesOf(*walk));
        EXPECT_EQ(c.walk, cigarToString(walk->cigar));
        EXPECT_EQ(c.isRef, walk->isRef);
        // The bases are spelled anew for each haplotype, which therefore owns its buffer; len does
        // not count the terminating zero.
        EXPECT_TRUE(walk->ownsBases);
        EXPECT_EQ('\0', walk->bases[walk->len]);
        // The call passes neither a contig index nor a score, and both come out as zero.
        EXPECT_EQ(0, walk->loc.contigIndex);
        EXPECT_EQ(0.0, walk->score);
        // Aligning may change the CIGAR but not the sequence or the reference flag.
        EXPECT_EQ(basesOf(*walk), basesOf(*aligned));
        EXPECT_EQ(c.isRef, aligned->isRef);
        checks += cigarCheckLine(ref, 0, cigarToString(walk->cigar), basesOf(*walk), 12, 4);
        checks += cigarCheckLine(ref, 0, cigarToString(aligned->cigar), basesOf(*aligned), 12, 4);
    }
    int status = -1;
    // The range expression runs the checker once, before the first verdict is compared, and that
    // run also sets status.
    for (const std::string& verdict : runCigarChecker(checks, &status))
        EXPECT_EQ("ok", verdict);
    EXPECT_EQ(0, status);

    // Deleting either T of "TT" spells the same bases: the same CIGAR by
    // alignment, different walks.
    std::unique_ptr<Haplotype> first(buildHaplotype(features, {-1, 1, -1, -1, -1}, none, 100, 112, ref.data(), true));
    // Features 1 and 2 are the Ts at 103 and 104; without either one the region reads ACGTACGTACG.
    std::unique_ptr<Haplotype> second(buildHaplotype(features, {-1, -1, 1, -1, -1}, none, 100, 112, ref.data(), true));
    EXPECT_EQ(basesOf(*first), basesOf(*second));
    EXPECT_EQ(cigarToString(first->cigar), cigarToString(second->cigar));
    std::unique_ptr<Haplotype> w1(buildHaplotype(features, {-1, 1, -1, -1, -1}, none, 100, 112, ref.data(), false));
    std::unique_ptr<Haplotype> w2(buildHaplotype(features, {-1, -1, 1, -1, -1}, none, 100, 112, ref.data(), false));
    // The walk keeps the position of the chosen feature: three bases lie before 103 and four
    // before 104.
    EXPECT_EQ("3M1D8M", cigarToString(w1->cigar));
    EXPECT_EQ("4M1D7M", cigarToString(w2->cigar));
}

namespace {

// Features at 10, 20, ... with `alleles` alleles each, counts 5.
std::vector<Feature> plainFeatures(size_t n, int alleles = 2)
{
    std::vector<Feature> f;
    for (size_t i = 0; i < n; ++i) {
        f.push_back(makeFeature(static_cast<uint32>(10 * (i + 1)), 'A', {}));
        // The first letter cycles through ACGT and the tail grows by one A every four alleles, so
        // the strings stay distinct for large counts: allele 5 is CA, and allele 129 is C followed
        // by 32 As. Allele 0 is A, the reference base.
        for (int a = 0; a < alleles; ++a)
            f.back().addAllele(std::string(1, "ACGT"[a % 4]) + std::string(a / 4, 'A'), 5);
    }
    return f;
}

// Writes each color as its allele indices, then = and the score cut to an integer. Colors keep
// their order, so comparing the text checks the ranking too.
std::string colorText(const std::vector<Color>& colors)
{
    std::string s;
    for (const Color& c : colors) {
        for (int32 v : c.alleles)
            s += std::to_string(v) + ",";
        s += "=" + std::to_string(static_cast<int>(c.score)) + ";";
    }
    return s;
}

}  // namespace

// A color's score is the sum of the read counts of the scaffolds merged into it. In "count before
// pattern", [1,0] opens a color with 3 reads and [0,1] a second with 2; [-1,1] clashes with the
// first at feature 1 and joins the second, making 3 to 3, and the color made first stays ahead.
TEST(Scaffolds, ColoringTable)
{
    struct Case {
        const char* what;
        // Must equal the length of the patterns in the row, which hold one entry per feature.
        size_t features;
        std::vector<std::pair<FeaturePattern, int32>> counts;
        // In the form of colorText, highest score first. In "-1 lowest among equal counts" the
        // color 1,1 starts with the most reads, 4, but ends second because 0,0 gathers 3 + 3 = 6.
        const char* colors;
    } cases[] = {
        // Disjoint observed ranges are compatible: one color.
        {"disjoint scaffolds share a color", 4, {{{0, 1, -1, -1}, 5}, {{-1, -1, 1, 0}, 3}}, "0,1,1,0,=8;"},
        // [1,-1,-1] is placed before [0,-1,-1] (equal counts, larger
        // first) and so made first; the tie at score 4 goes to it.
        {"equal scores: the earlier color",
         3,
         {{{0, -1, -1}, 4}, {{1, -1, -1}, 4}, {{-1, 0, -1}, 2}},
         "1,0,2,=6;0,2,2,=4;"},
        // -1 is lowest: [0,0] is placed first and [0,-1] joins it.
        {"-1 lowest among equal counts", 2, {{{0, -1}, 3}, {{0, 0}, 3}, {{1, 1}, 4}}, "0,0,=6;1,1,=4;"},
        // The more reads first, whatever the pattern.
        {"count before pattern", 2, {{{0, 1}, 2}, {{1, 0}, 3}, {{-1, 1}, 1}}, "1,0,=3;0,1,=3;"},
        // The 2x2 example: two colors of score 2, allele 1 at feature 0 first.
        {"two by two", 2, {{{0, 1}, 2}, {{1, 0}, 2}}, "1,0,=2;0,1,=2;"},
        // Unset entries take the feature's last allele with reads.
        {"fill with the last allele", 3, {{{0, 0, -1}, 3}}, "0,0,2,=3;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three alleles with reads per feature make index 2 the value that unset entries are
        // filled with.
        std::vector<Feature> features = plainFeatures(c.features, 3);
        ScaffoldCounts counts;
        for (const auto& p : c.counts)
            counts[p.first] = p.second;
        std::vector<Color> colors;
        // The limit of 128 colors is not reached by any row here.
        colorScaffolds(counts, features, 128, "c", nullptr, nullptr, colors);
        EXPECT_EQ(c.colors, colorText(colors));
    }
    // The fill skips alleles without reads: v is the highest index >= 1
    // with a positive count, else 0.
    std::vector<Feature> features = plainFeatures(2, 3);
    // Without reads on allele 2, the unset entry at feature 1 becomes 1 instead of 2.
    features[1].alleles[2].count = 0;
    ScaffoldCounts counts{{{1, -1}, 2}};
    std::vector<Color> colors;
    colorScaffolds(counts, features, 128, "c", nullptr, nullptr, colors);
    EXPECT_EQ("1,1,=2;", colorText(colors));
}

// All the patterns differ at feature 0, so no two can share a color and each count becomes a score
// of its own. A limit of -1 keeps all 130 colors and a limit of 0 keeps none.
TEST(Scaffolds, MaxHaplotypeKeepsTheBest)
{
    // 130 mutually incompatible scaffolds, counts 1 to 130.
    const std::vector<Feature> features = plainFeatures(2, 130);
    ScaffoldCounts counts;
    // Distinct counts leave no ties, so the expected order rests on the score alone.
    for (int32 a = 0; a < 130; ++a)
        counts[{a, -1}] = a + 1;
    for (int32 max : {128, -1, 0}) {
        SCOPED_TRACE(max);
        std::vector<Color> colors;
        colorScaffolds(counts, features, max, "c", nullptr, nullptr, colors);
        ASSERT_EQ(max < 0 ? 130u : static_cast<size_t>(max), colors.size());
        // With a limit of 128 the scores run from 130 down to 3, and the scaffolds with 1 and 2
        // reads are the ones dropped.
        for (size_t i = 0; i < colors.size(); ++i) {
            EXPECT_EQ(130.0 - static_cast<double>(i), colors[i].score);
            EXPECT_EQ(129, colors[i].alleles[1]);  // feature 1's last allele
        }
    }
}

TEST(Scaffolds, PatternsOfReads)
{
    // Reference over [0, 60); SNP features at 20 (C/G) and 40 (T/A).
    std::string ref(60, 'A');
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = "ACGT"[(i * 7 + i / 3) % 4];
    // The features below give C and T as their reference bases, so the generated sequence is set
    // to match them.
    ref[20] = 'C';
    ref[40] = 'T';
    std::vector<Feature> features = {makeFeature(20, 'C', {{"C", 5}, {"G", 5}}),
                                     makeFeature(40, 'T', {{"T", 5}, {"A", 5}})};
    auto readWith = [&](const std::string& name, char at20, char at40) {
        // The read starts at reference position 10, which puts positions 20 and 40 at read offsets
        // 10 and 30.
        std::string b = ref.substr(10, 40);
        b[10] = at20;
        b[30] = at40;
        return std::unique_ptr<ClipRead>(new ClipRead(name, 10, "40M", b));
    };
    // Seven reads in four patterns: C with A three times, G with T twice, C with T once, and G
    // with a base that is no allele at 40 once.
    std::vector<std::unique_ptr<ClipRead>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(readWith("cg" + std::to_string(i), 'C', 'A'));
    for (int i = 0; i < 2; ++i)
        reads.push_back(readWith("gt" + std::to_string(i), 'G', 'T'));
    reads.push_back(readWith("ca", 'C', 'T'));
    // An allele not kept at 40: its entry stays -1.
    reads.push_back(readWith("gx", 'G', 'C'));
    // The first read comes as two clips, one a feature: still one pattern.
    std::vector<ReadClip> clips;
    for (const auto& r : reads)
        clips.push_back(r->clip());
    // Copied before the first clip is shortened, so it keeps the original end. The cut at
    // reference 30, read base 20, lies between the two features and leaves one to each clip.
    ReadClip second = clips[0];
    clips[0].readEnd = second.readStart = 20;
    clips[0].refEnd = second.refStart = 30;
    clips.insert(clips.begin() + 1, second);
    std::vector<PositionExtensions> none;
    // Support 0 keeps all four patterns. Support 3 keeps the one seen three times, so the limit
    // itself is enough; counting the split read twice would have shown 4 there.
    for (int32 support : {0, 3}) {
        SCOPED_TRACE(support);
        ScaffoldCounts counts;
        buildScaffolds(0, 60, clips, 15, features, none, counts, support, false, 10, 20);
        std::string text;
        for (const auto& e : counts)
            text += patternText(features, e.first) + "(" + std::to_string(e.second) + ")";
        // Map order: allele 0 at feature 0 first, -1 last.
        EXPECT_EQ(support ? "0:20_C+1:40_A+(3)" : "0:20_C+1:40_T+(1)0:20_C+1:40_A+(3)0:20_G+1:40_T+(2)0:20_G+(1)",
                  text);
    }
}

namespace {

// A region [1000, 1080) of contig "chrT" with C at 1030 and G at 1050, and
// reads of 60 bases from 1010 carrying chosen bases there.
struct Region {
    std::string ref;
    std::unique_ptr<Haplotype> hap;
    std::vector<std::unique_ptr<ClipRead>> reads;
    FeatureGraphParam param;

    // The reference has to be complete before the haplotype is built from its data, since the two
    // set bases must be part of both.
    Region()
    {
        std::mt19937 rng(1080);
        ref = randomBases(rng, 80);
        ref[30] = 'C';
        ref[50] = 'G';
        // Contig index 3 differs from the 0 that newly built haplotypes carry, which lets a test
        // tell a haplotype that was already in the set from a new one.
        hap.reset(new Haplotype(ref.data(), ref.size(), GenomeLoc{3, 1000, 1080, "chrT"}, true));
        hap->cigar.push_back(makeCigarWord(CIGAR_MATCH, 80));
    }
    // Spans the whole region, so it serves both as the source of reads and as the expected bases
    // of a haplotype.
    std::string with(char at1030, char at1050) const
    {
        std::string b = ref;
        b[30] = at1030;
        b[50] = at1050;
        return b;
    }
    // Reads cover 1010 to 1070 and so both chosen positions. Names continue from the number of
    // reads held, which keeps them unique over several calls.
    void add(int n, char at1030, char at1050, uint8_t mapq = 60)
    {
        for (int i = 0; i < n; ++i) {
            reads.emplace_back(
                new ClipRead("r" + std::to_string(reads.size()), 1010, "60M", with(at1030, at1050).substr(10, 60)));
            reads.back()->mapq = mapq;
        }
    }
    // Runs the assembler into out; returns what it wrote to standard error.
    std::string assemble(AssemblyResultSet& out, uint32_t debugFlags = 0)
    {
        // Clips are made afresh on each call, so one Region can be assembled repeatedly into
        // different result sets.
        std::vector<ReadClip> clips;
        for (const auto& r : reads)
            clips.push_back(r->clip());
        FeatureGraphAssembler fg;
        fg.param = &param;
        fg.debugFlags = debugFlags;
        testing::internal::CaptureStderr();
        fg.assemble(*hap, clips, out);
        return testing::internal::GetCapturedStderr();
    }
};

// Keeps the order of the result set, so comparing these vectors checks ranking as well as content.
std::vector<std::string> outBases(const AssemblyResultSet& out)
{
    std::vector<std::string> b;
    for (const Haplotype* h : out.haplotypes)
        b.push_back(basesOf(*h));
    return b;
}

}  // namespace

// Each block has its own Region and result set, so no case depends on another. Where the set
// starts empty, the reference haplotype is expected first, even if nothing else is found.
TEST(FeatureGraphAssembler, EntryCases)
{
    {
        SCOPED_TRACE("no read passes the filters");
        Region r;
        // The same ten reads at the default mapping quality of 60 yield a second haplotype in the
        // next block; at 19 they are filtered out.
        r.add(10, 'T', 'A', 19);
        AssemblyResultSet out;
        r.assemble(out);
        ASSERT_EQ(1u, out.getHaplotypeCount());
        EXPECT_TRUE(out.haplotypes[0]->isRef);
        EXPECT_EQ(r.ref, basesOf(*out.haplotypes[0]));
    }
    {
        SCOPED_TRACE("only single features");
        Region r;
        // All the reads agree at both positions, so each feature has a single allele and both
        // changes land in one haplotype. No color is involved, hence its score of 0.
        r.add(10, 'T', 'A');
        AssemblyResultSet out;
        r.assemble(out);
        EXPECT_EQ((std::vector<std::string>{r.ref, r.with('T', 'A')}), outBases(out));
        const Haplotype& h = *out.haplotypes[1];
        // The start, stop and contig name come from the region, but the index is 0 and not the
        // region's 3.
        EXPECT_EQ(0, h.loc.contigIndex);
        EXPECT_EQ(1000, h.loc.start);
        EXPECT_EQ(1080, h.loc.stop);
        EXPECT_STREQ("chrT", h.loc.contig);
        EXPECT_EQ(0.0, h.score);
        EXPECT_FALSE(h.isRef);
        EXPECT_EQ("80M", cigarToString(h.cigar));
    }
    {
        SCOPED_TRACE("one feature with three alleles");
        Region r;
        // All twelve reads match the reference at 1050, so 1030 is the one feature, and its three
        // alleles give colors of 4 reads each.
        r.add(4, 'C', 'G');
        r.add(4, 'T', 'G');
        r.add(4, 'A', 'G');
        AssemblyResultSet out;
        r.assemble(out);
        // The reference-equal one is a duplicate; equal scores and lengths
        // go by bases.
        EXPECT_EQ((std::vector<std::string>{r.ref, r.with('A', 'G'), r.with('T', 'G')}), outBases(out));
    }
    {
        SCOPED_TRACE("order by color score");
        Region r;
        // Each two of these three patterns differ at one position or more, so none merge and the
        // scores are the plain read counts 6, 3 and 2.
        r.add(6, 'T', 'G');
        r.add(3, 'C', 'A');
        r.add(2, 'T', 'A');
        AssemblyResultSet out;
        r.assemble(out);
        EXPECT_EQ((std::vector<std::string>{r.ref, r.with('T', 'G'), r.with('C', 'A'), r.with('T', 'A')}),
                  outBases(out));
        EXPECT_EQ(6.0, out.haplotypes[1]->score);
        EXPECT_EQ(3.0, out.haplotypes[2]->score);
        EXPECT_EQ(2.0, out.haplotypes[3]->score);
    }
    {
        SCOPED_TRACE("a graph haplotype keeps its place");
        Region r;
        r.add(6, 'T', 'G');
        r.add(3, 'C', 'A');
        r.add(2, 'T', 'A');
        AssemblyResultSet out;
        // Fills the set as if another assembler had run before: the reference, then a haplotype
        // with the same bases as the color C, A.
        out.add(r.hap.get());
        const std::string graphBases = r.with('C', 'A');
        Haplotype graph(graphBases.data(), graphBases.size(), r.hap->loc);
        graph.score = 99;
        out.add(&graph);
        r.assemble(out);
        // The color C, A adds no second entry, and the one present keeps its score of 99 and its
        // contig index. It also stays ahead of T, G.
        EXPECT_EQ((std::vector<std::string>{r.ref, r.with('C', 'A'), r.with('T', 'G'), r.with('T', 'A')}),
                  outBases(out));
        EXPECT_EQ(99.0, out.haplotypes[1]->score);
        EXPECT_EQ(3, out.haplotypes[1]->loc.contigIndex);
    }
}

// Compares the whole standard error text at debug level 4, then what remains of it at levels 1 and
// 0.
TEST(FeatureGraphAssembler, Traces)
{
    Region r;
    r.add(6, 'T', 'G');
    r.add(3, 'C', 'A');
    r.add(2, 'T', 'A');
    AssemblyResultSet out;
    std::string err = r.assemble(out, 4);
    ASSERT_EQ(4u, out.getHaplotypeCount());
    // The logger's line carries a time stamp: checked apart.
    const std::string logged = "FeatureGraphAssembler INFO :2 features, 3 scaffolds, 3 colors\n";
    const size_t at = err.find(logged);
    ASSERT_NE(std::string::npos, at) << err;
    // If no newline comes before the match, rfind returns npos and adding 1 wraps to 0, the start
    // of the text. The erase then takes the whole line, stamp and newline included.
    const size_t lineStart = err.rfind('\n', at) + 1;
    err.erase(lineStart, at + logged.size() - lineStart);
    // T has 6 + 2 = 8 reads and C 3 at 1030; G has 6 and A 3 + 2 = 5 at 1050. Alleles are listed
    // by falling count, so T comes before the reference base C.
    const char* features = "Features at chrT:1030(C,13) T(8) C(3) \n"
                           "Features at chrT:1050(G,13) G(6) A(5) \n";
    // Scaffolds are printed in allele order and not by count, which is why the one with 2 reads
    // stands before the one with 3.
    std::string want = std::string(features) +
                       "0:1030_T+1:1050_G+(6)\n"
                       "0:1030_T+1:1050_A+(2)\n"
                       "0:1030_C+1:1050_A+(3)\n"
                       "Features covered by color:\n" +
                       features;
    // The haplotypes as made: colors in score order.
    for (size_t i = 1; i < 4; ++i)
        want += "haplotype: " + out.haplotypes[i]->toString(true) + " \n";
    // The total counts the reference with the three new haplotypes.
    want += "total haplotype: 4 \nselect 4 haplotypes\n";
    // This second list starts at index 0 and so includes the reference, unlike the one above.
    for (size_t i = 0; i < 4; ++i)
        want += "haplotype " + std::to_string(i) + " : " + out.haplotypes[i]->toString(true) + " \n";
    EXPECT_EQ(want, err);
    // The expected text is built with toString itself, so this literal checks its format
    // separately: a score of 6 is printed as 6000*.001.
    EXPECT_NE(std::string::npos, err.find(",isRef=f,score=6000*.001,cigar=80M \n")) << err;

    // Any other debug level prints the read tallies only.
    AssemblyResultSet quiet;
    // A new result set keeps the haplotypes of the first run out of this one.
    EXPECT_EQ(std::string("Features covered by color:\n") + features, r.assemble(quiet, 1));
    AssemblyResultSet silent;
    EXPECT_EQ("", r.assemble(silent, 0));
}
