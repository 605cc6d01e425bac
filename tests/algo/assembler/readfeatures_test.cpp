// Per-position allele counts and soft clips against the Python model of
// feature_model.py on a pysam-written BAM of hand-made and random reads,
// and the split into features and single features as a table.

#include "algo/assembler/readfeatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/featuretestutil.h"
#include "readdata/bam/bamhandle.h"

namespace {

// The records of a BAM as reads, in file order.
struct BamReads {
    // Owned by this struct, as are the reads; both are released in the destructor.
    BamHeader* header = nullptr;
    std::vector<BAMRead*> reads;

    // Loads the whole file up front. One record buffer is handed to every readRecord call and
    // freed after the loop; a return of 0 or less ends the loop.
    explicit BamReads(const std::string& path)
    {
        BAMImpl in(path);
        in.open("r");
        in.readHeader();
        // The reader is local to this constructor, so the struct keeps a duplicate of the header
        // that outlives it.
        header = dupBamHeader(in.header);
        BamRecord* r = nullptr;
        while (in.readRecord(&r) > 0)
            reads.push_back(new BAMRead(*r, nullptr, false, 0));
        freeBamRecord(r);
    }
    // Clips and softclip maps built from these reads hold plain pointers to them, so this object
    // must outlive them.
    ~BamReads()
    {
        for (BAMRead* r : reads)
            delete r;
        // destroyBamHeader leaves the struct itself allocated, hence the separate free.
        destroyBamHeader(header);
        free(header);
    }
};

// Mates share a name, so the flag is added to tell them apart: name r1 with flag 99 gives r1/99.
std::string readLabel(const Read* r)
{
    return std::string(r->name) + "/" + std::to_string(r->flag);
}

// The test's text form of the counts, as feature_model.py prints it.
std::string featureText(const std::vector<Feature>& features, const std::vector<PositionSoftclips>& softclips)
{
    std::ostringstream out;
    for (size_t i = 0; i < features.size(); ++i) {
        const Feature& f = features[i];
        // A position with depth 0 prints no F line, but its clip lines below are still printed.
        if (f.depth) {
            out << "F " << f.pos << " " << f.refBase << " " << f.depth << " ";
            for (size_t k = 0; k < f.alleles.size(); ++k)
                out << (k ? "," : "") << (f.alleles[k].seq.empty() ? "-" : f.alleles[k].seq) << ":"
                    << f.alleles[k].count;
            out << "\n";
        }
        // Side 0 prints the leading clips and side 1 the trailing ones. Features and softclips are
        // read with the same index, so both lists need one entry per position. The text is
        // compared as a whole, so the order of keys and of reads within a key counts too.
        for (int side = 0; side < 2; ++side)
            for (const auto& entry : side ? softclips[i].trailing : softclips[i].leading) {
                out << (side ? "T " : "L ") << f.pos << " " << entry.first << " ";
                for (size_t k = 0; k < entry.second.size(); ++k)
                    out << (k ? "," : "") << readLabel(entry.second[k]);
                out << "\n";
            }
    }
    return out.str();
}

}  // namespace

TEST(ReadFeatures, CollectMatchesModel)
{
    ScratchDir dir;
    int status = -1;
    std::string out = runCommand(assemblerScript("feature_model.py write " + dir.path("")) + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    std::string ref = readWhole(dir.path("ref.txt"));
    // Keeps only the first line, without its newline. The file must contain a newline, since
    // resize would throw on npos.
    ref.resize(ref.find('\n'));
    BamReads bam(dir.path("fixture.bam"));
    ASSERT_GT(bam.reads.size(), 200u);

    // Clips over a wider window than the region, soft clips kept, so that
    // clips reach into the region from both sides.
    std::list<Read*> reads(bam.reads.begin(), bam.reads.end());
    std::vector<ReadClip> clips;
    collectReadClips(50, 380, 0, reads, clips, 0);
    // Mates are pointers into this vector, so it must not grow or be reordered from here on.
    pairReadClips(clips);
    std::ostringstream clipText;
    bool mates = false;
    for (const ReadClip& c : clips) {
        mates |= c.mate != nullptr;
        // A pointer means nothing to the Python model, so the mate is written as its index in the
        // list, or -1 without one: if the mate is clips[7], the row says 7.
        clipText << c.read->name << " " << c.read->flag << " " << c.readStart << " " << c.readEnd << " " << c.refStart
                 << " " << c.refEnd << " " << (c.mate ? c.mate - clips.data() : -1) << " " << c.overlapOffset << " "
                 << c.overlapLen << "\n";
    }
    ASSERT_TRUE(mates) << "the fixture's mates must overlap";
    // The model gets these same clips as input, so a mismatch below points at the counting and not
    // at the clipping.
    writeWhole(dir.path("clips.txt"), clipText.str());

    // The second row opens every threshold, the third turns extend off with a stricter base
    // quality, and the fourth demands clips of 45 bases.
    struct Settings {
        int32 minBaseQual;
        bool extend;
        int32 minClipLength, minReadMapQual;
    } settings[] = {{15, true, 10, 20}, {0, true, 1, 0}, {30, false, 10, 20}, {15, true, 45, 20}};
    for (const Settings& s : settings) {
        SCOPED_TRACE(std::to_string(s.minBaseQual) + " " + std::to_string(s.extend) + " " +
                     std::to_string(s.minClipLength) + " " + std::to_string(s.minReadMapQual));
        std::vector<Feature> features;
        std::vector<PositionSoftclips> softclips;
        // The region is half-open, 100 to 299, and the reference pointer is moved to its start, so
        // index k stands for position 100 + k in the reference and in both outputs.
        collectFeatures(100, 300, clips, ref.data() + 100, features, softclips, s.minBaseQual, s.extend,
                        s.minClipLength, s.minReadMapQual);
        ASSERT_EQ(200u, features.size());
        ASSERT_EQ(200u, softclips.size());
        const std::string mine = featureText(features, softclips);
        std::ostringstream args;
        args << "feature_model.py collect " << dir.path("fixture.bam") << " " << dir.path("ref.txt") << " "
             << dir.path("clips.txt") << " 100 300 " << s.minBaseQual << " " << s.extend << " " << s.minClipLength
             << " " << s.minReadMapQual;
        // Errors go to their own file, because anything mixed into standard output would break the
        // exact comparison.
        const std::string model = runCommand(assemblerScript(args.str()) + " 2>" + dir.path("model.err"), &status);
        ASSERT_EQ(0, status) << readWhole(dir.path("model.err"));
        EXPECT_EQ(model, mine);
        // True for the first settings row only; the expectations below are tied to its thresholds.
        if (s.minBaseQual == 15 && s.minClipLength == 10) {
            // The hand-made cases show where they should.
            auto holds = [](const SoftclipMap& m, const char* name) {
                for (const auto& e : m)
                    for (const Read* r : e.second)
                        if (!strcmp(r->name, name))
                            return true;
                return false;
            };
            // Index 50 is position 150 and index 110 is position 210: one read is clipped at both
            // ends.
            EXPECT_TRUE(holds(softclips[50].leading, "bothclips"));
            EXPECT_TRUE(holds(softclips[110].trailing, "bothclips"));
            EXPECT_TRUE(softclips[0].leading.empty()) << "aligned from the region start";
            // The insertion ending insend's aligned part: its bases alone.
            EXPECT_TRUE(std::any_of(features[130].alleles.begin(), features[130].alleles.end(),
                                    [](const FeatureAllele& a) { return a.seq.size() == 3; }));
            for (int k = 100; k < 103; ++k)
                EXPECT_EQ(1u, features[k].alleleIndex.count("")) << "3-base deletion of del3 at " << 100 + k;
        }
    }
    // The same walk with an empty region does nothing.
    std::vector<Feature> none;
    std::vector<PositionSoftclips> noClips;
    collectFeatures(120, 120, clips, ref.data() + 120, none, noClips, 15, true, 10, 20);
    EXPECT_TRUE(none.empty() && noClips.empty());
}

namespace {

// Writes each feature as position(depth), then its alleles in stored order, then a semicolon; a
// deletion shows as a dash.
std::string selectedText(const std::vector<Feature>& list)
{
    std::string s;
    for (const Feature& f : list) {
        s += std::to_string(f.pos) + "(" + std::to_string(f.depth) + ")";
        for (const FeatureAllele& a : f.alleles)
            s += " " + (a.seq.empty() ? std::string("-") : a.seq) + ":" + std::to_string(a.count);
        s += ";";
    }
    return s;
}

}  // namespace

// In the expected texts the depth is the raw depth plus one for each allele kept: position 10 has
// 5 and keeps four alleles, giving 9; with indels dropped it keeps two, giving 7. Two or more kept
// alleles make a feature, and a lone non-reference allele makes a single. The minimum depth is
// tested against the raw depth: with a limit of 5, position 10 stays and position 11, with 3,
// goes.
TEST(ReadFeatures, SelectTable)
{
    // Raw depths: 10 -> 5 additions, 11 -> 3, 12 -> 5 (all reference),
    // 13 -> 1, 14 -> 150, 15 -> 4.
    std::vector<Feature> all = {
        makeFeature(10, 'A', {{"A", 50}, {"C", 3}, {"", 2}, {"GA", 2}, {"T", 1}}),
        makeFeature(11, 'C', {{"C", 1}, {"G", 6}, {"T", 2}}),
        makeFeature(12, 'G', {{"G", 40}, {"G", 1}, {"G", 1}, {"G", 1}, {"G", 1}}),
        makeFeature(13, 'T', {{"", 4}}),
        makeFeature(14, 'A', {{"A", 500}, {"C", 2}, {"G", 3}, {"AT", 3}}),
        makeFeature(15, 'C', {{"C", 20}, {"T", 2}, {"", 2}}),
    };
    // Set by hand after construction, so that the ratio cases get depths other than the number of
    // alleles listed.
    all[4].depth = 150;
    all[5].depth = 4;

    // Each setter changes one field of a default parameter set; lambdas without captures convert
    // to the plain function pointer.
    struct Case {
        const char* what;
        void (*set)(FeatureGraphParam&);
        const char* features;
        const char* singles;
    } cases[] = {
        {"defaults", [](FeatureGraphParam&) {},
         "10(9) A:50 C:3 -:2 GA:2;11(5) G:6 T:2;14(154) A:500 C:2 G:3 AT:3;15(7) C:20 T:2 -:2;", "13(2) -:4;"},
        {"minDepth drops shallow positions", [](FeatureGraphParam& p) { p.minDepth = 5; },
         "10(9) A:50 C:3 -:2 GA:2;14(154) A:500 C:2 G:3 AT:3;", ""},
        {"indel support apart from SNPs", [](FeatureGraphParam& p) { p.minIndelSupport = 3; },
         "10(7) A:50 C:3;11(5) G:6 T:2;14(154) A:500 C:2 G:3 AT:3;15(6) C:20 T:2;", "13(2) -:4;"},
        {"SNP support apart from indels", [](FeatureGraphParam& p) { p.minSnpSupport = 4; },
         "10(8) A:50 -:2 GA:2;14(152) A:500 AT:3;15(6) C:20 -:2;", "11(4) G:6;13(2) -:4;"},
        {"SNP ratio in floating point: 2 < 150 x 0.019 = 2.85 <= 3",
         [](FeatureGraphParam& p) { p.minSnpRatio = 0.019; },
         "10(9) A:50 C:3 -:2 GA:2;11(5) G:6 T:2;14(153) A:500 G:3 AT:3;15(7) C:20 T:2 -:2;", "13(2) -:4;"},
        {"SNP ratio: 3 < 150 x 0.021 = 3.15", [](FeatureGraphParam& p) { p.minSnpRatio = 0.021; },
         "10(9) A:50 C:3 -:2 GA:2;11(5) G:6 T:2;14(152) A:500 AT:3;15(7) C:20 T:2 -:2;", "13(2) -:4;"},
        {"indel ratio: 2 >= 4 x 0.5, 2 < 5 x 0.5", [](FeatureGraphParam& p) { p.minIndelRatio = 0.5; },
         "10(7) A:50 C:3;11(5) G:6 T:2;14(153) A:500 C:2 G:3;15(7) C:20 T:2 -:2;", "13(2) -:4;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeatureGraphParam param;
        c.set(param);
        std::vector<Feature> features, singles;
        // The same input list serves every case, so the expected depths hold only if selection
        // leaves it unchanged.
        selectFeatures(all, features, singles, param);
        EXPECT_EQ(c.features, selectedText(features));
        EXPECT_EQ(c.singles, selectedText(singles));
        // Position 12 has nothing but its reference base, so it must appear in neither list.
        for (const Feature& f : singles)
            EXPECT_FALSE(f.alleles[0].seq.size() == 1 && f.alleles[0].seq[0] == f.refBase);
    }
}
