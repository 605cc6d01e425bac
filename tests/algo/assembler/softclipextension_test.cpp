// Soft-clip extension: variants hidden in soft-clipped read ends come back
// as alleles at their reference positions with their read counts; prefix
// merging, the score threshold, insertions at the clip point, and the
// verbose dump's lines.

#include "algo/assembler/softclipextension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/featuretestutil.h"
#include "algo/pairhmm/sw/swalterpath.h"

namespace {

int32 alleleCount(const Feature& f, const std::string& seq)
{
    auto found = f.alleleIndex.find(seq);
    return found == f.alleleIndex.end() ? 0 : f.alleles[found->second].count;
}

struct Extended {
    std::vector<Feature> features;
    std::vector<PositionSoftclips> softclips;
    std::vector<PositionExtensions> extensions;
};

void collectAndExtend(const std::string& ref, const std::vector<std::unique_ptr<ClipRead>>& reads, int32 thresh,
                      Extended& out)
{
    std::vector<ReadClip> clips;
    for (const auto& r : reads)
        clips.push_back(r->clip());
    collectFeatures(0, static_cast<uint32>(ref.size()), clips, ref.data(), out.features, out.softclips, 15, true, 10,
                    20);
    extendSoftclips(0, static_cast<uint32>(ref.size()), ref.data(), out.softclips, out.features, out.extensions,
                    thresh);
}

// Softclips built by hand at one position: key -> number of reads.
struct HandClips {
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<PositionSoftclips> softclips;
    std::vector<Feature> features;
    std::vector<PositionExtensions> extensions;

    HandClips(const std::string& ref)
    {
        softclips.resize(ref.size());
        features.resize(ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            features[i].pos = static_cast<uint32>(i);
            features[i].refBase = ref[i];
        }
    }
    void add(size_t i, bool leading, const std::string& key, int n)
    {
        for (int k = 0; k < n; ++k) {
            reads.emplace_back(new Read);
            (leading ? softclips[i].leading : softclips[i].trailing)[key].push_back(reads.back().get());
        }
    }
};

}  // namespace

TEST(SoftclipExtension, HiddenVariantsRecovered)
{
    std::mt19937 rng(46);
    const std::string ref = randomBases(rng, 300);
    const char* other = "CGTA";  // A->C, C->G, G->T, T->A
    auto alt = [&](char b) { return other[std::string("ACGT").find(b)]; };
    struct Case {
        bool leading;
        int insertion;  // 0: a SNP
    } cases[] = {{false, 0}, {false, 1}, {false, 2}, {false, 3}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leading ? "leading" : "trailing") + " insertion " + std::to_string(c.insertion));
        const std::string ins = randomBases(rng, static_cast<size_t>(c.insertion));
        // Trailing: the variant at 200 (or inserted before 200), clipped from
        // it to the read end. Leading: at 100 (or inserted after 100),
        // clipped from the read start to it.
        const uint32 v = c.leading ? 100 : 200;
        std::string hap = ref;
        if (c.insertion)
            hap.insert(c.leading ? v + 1 : v, ins);
        else
            hap[v] = alt(ref[v]);
        std::vector<std::unique_ptr<ClipRead>> reads;
        for (int d : {5, 8, 12, 16, 20}) {
            // d bases of the read lie at or beyond the variant.
            if (c.leading) {
                const size_t first = v + 1 + c.insertion - static_cast<size_t>(d);
                reads.emplace_back(new ClipRead("r" + std::to_string(d), v + 1,
                                                std::to_string(d) + "S" + std::to_string(100 - d) + "M",
                                                hap.substr(first, 100)));
            } else {
                const size_t first = v + static_cast<size_t>(d) - 100;
                reads.emplace_back(new ClipRead("r" + std::to_string(d), static_cast<Locus>(first),
                                                std::to_string(100 - d) + "M" + std::to_string(d) + "S",
                                                hap.substr(first, 100)));
            }
        }
        Extended x;
        collectAndExtend(ref, reads, -10, x);
        // Every clip is a prefix of the longest: one extension, five reads.
        const std::vector<SoftclipExtension>& list = c.leading ? x.extensions[v + 1].leading : x.extensions[v].trailing;
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(5u, list[0].reads.size());
        for (const auto& r : reads)
            EXPECT_TRUE(list[0].holds(r.get()));
        // The allele of the variant: a substituted base, or the base before
        // the inserted bases followed by them.
        const uint32 at = c.insertion ? (c.leading ? v : v - 1) : v;
        const std::string allele = c.insertion ? std::string(1, ref[at]) + ins : std::string(1, alt(ref[v]));
        EXPECT_EQ(5, alleleCount(x.features[at], allele)) << allele;
        // Only a trailing insertion's allele sits where the aligned bases
        // end.
        EXPECT_EQ(c.insertion && !c.leading ? 5 : 0, alleleCount(x.features[at], std::string(1, ref[at])));
        bool generated = false;
        for (const GeneratedAllele& g : list[0].generated)
            generated |= g.pos == static_cast<int32>(at) && g.allele == allele;
        EXPECT_TRUE(generated);
        // A reference base beyond the variant, outside every aligned part:
        // one addition counting all five reads.
        const uint32 beyond = c.leading ? v - 3 : v + 3;
        EXPECT_EQ(5, alleleCount(x.features[beyond], std::string(1, ref[beyond])));
        EXPECT_EQ(1, x.features[beyond].depth);
    }
}

TEST(SoftclipExtension, MergesPrefixesIntoLongerClips)
{
    std::mt19937 rng(7);
    const std::string ref = randomBases(rng, 120);
    HandClips h(ref);
    // Stored reversed: "GT" begins "GTCA", so its read joins it.
    h.add(60, true, "GT", 1);
    h.add(60, true, "GTCA", 1);
    // Neither of these begins the other.
    h.add(60, false, "AC", 2);
    h.add(60, false, "AG", 1);
    extendSoftclips(0, 120, ref.data(), h.softclips, h.features, h.extensions, -1000);
    ASSERT_EQ(1u, h.extensions[60].leading.size());
    EXPECT_EQ("GTCA", h.extensions[60].leading[0].seq);
    EXPECT_EQ(2u, h.extensions[60].leading[0].reads.size());
    EXPECT_TRUE(std::is_sorted(h.extensions[60].leading[0].reads.begin(), h.extensions[60].leading[0].reads.end(),
                               std::less<const Read*>()));
    ASSERT_EQ(2u, h.extensions[60].trailing.size());
    EXPECT_EQ("AC", h.extensions[60].trailing[0].seq);
    EXPECT_EQ(2u, h.extensions[60].trailing[0].reads.size());
    EXPECT_EQ("AG", h.extensions[60].trailing[1].seq);
    // Leading: "GTCA" read back is "ACTG", ending at 59; each of its four
    // positions gets one allele counting both reads.
    const std::vector<GeneratedAllele>& g = h.extensions[60].leading[0].generated;
    ASSERT_EQ(4u, g.size());
    EXPECT_EQ(56, g[0].pos);
    EXPECT_EQ("A", g[0].allele);
    EXPECT_EQ(59, g[3].pos);
    EXPECT_EQ("G", g[3].allele);
    EXPECT_EQ(2, alleleCount(h.features[59], "G"));
    // Positions without clips keep no extension; nothing before 56 changed.
    EXPECT_TRUE(h.extensions[59].leading.empty() && h.extensions[59].trailing.empty());
    EXPECT_EQ(0, h.features[55].depth);
}

TEST(SoftclipExtension, ReferenceClipStrengthensTheReference)
{
    std::mt19937 rng(8);
    const std::string ref = randomBases(rng, 100);
    HandClips h(ref);
    h.add(40, false, ref.substr(40, 12), 3);
    extendSoftclips(0, 100, ref.data(), h.softclips, h.features, h.extensions, 0);
    for (uint32 k = 0; k < 100; ++k) {
        const bool covered = k >= 40 && k < 52;
        EXPECT_EQ(covered ? 1 : 0, h.features[k].depth) << k;
        EXPECT_EQ(covered ? 3 : 0, alleleCount(h.features[k], std::string(1, ref[k]))) << k;
    }
}

TEST(SoftclipExtension, ScoreThreshold)
{
    // 20-base trailing clips whose alignments, by the extension's own
    // aligner settings, score exactly at and one below the thresholds:
    // searched among copies of the reference with random substitutions,
    // insertions and deletions.
    std::mt19937 rng(9);
    const std::string ref = randomBases(rng, 200);
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(SMITHWATERMAN::GAPPED_START);
    const SWParameters params{25, -50, -110, -6};
    const int32 wanted[] = {-200, -201, 0, -1};
    std::map<int32, std::string> byScore;
    Cigar cigar;
    for (int n = 0; n < 400000 && byScore.size() < 4; ++n) {
        std::string q = ref.substr(100, 40);
        const int events = static_cast<int>(rng() % 12);
        for (int k = 0; k < events; ++k) {
            const size_t at = rng() % std::min<size_t>(20, q.size());
            switch (rng() % 4) {
            case 0:
                q.insert(at, randomBases(rng, 1 + rng() % 6));
                break;
            case 1:
                q.erase(at, 1 + rng() % 6);
                break;
            default:
                q[at] = "ACGT"[rng() % 4];
            }
        }
        if (q.size() < 20)
            continue;
        q.resize(20);
        cigar.clear();
        SWAlignmentResult result(&cigar);
        aligner.align(result, ref.data() + 100, 100, q.data(), 20, params);
        if (std::find(std::begin(wanted), std::end(wanted), result.score) != std::end(wanted))
            byScore.emplace(result.score, q);
    }
    ASSERT_EQ(4u, byScore.size()) << "no clip found for some of the scores -200, -201, 0, -1";
    struct Case {
        int32 thresh, score;
        bool used;
    } cases[] = {{-10, -200, true}, {-10, -201, false}, {0, 0, true}, {0, -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.thresh) + " score " + std::to_string(c.score));
        HandClips h(ref);
        h.add(100, false, byScore[c.score], 1);
        extendSoftclips(0, 200, ref.data(), h.softclips, h.features, h.extensions, c.thresh);
        ASSERT_EQ(1u, h.extensions[100].trailing.size());
        EXPECT_EQ(c.used, !h.extensions[100].trailing[0].generated.empty());
    }
}

TEST(SoftclipExtension, InsertionAtTheClipPoint)
{
    std::mt19937 rng(10);
    std::string ref = randomBases(rng, 100);
    ref[50] = ref[0] = 'A';  // the inserted "TT" must differ from the clip point's base
    for (uint32 x : {50u, 0u}) {
        SCOPED_TRACE(x);
        HandClips h(ref);
        h.add(x, false, "TT" + ref.substr(x, 18), 2);
        extendSoftclips(0, 100, ref.data(), h.softclips, h.features, h.extensions, -10);
        const std::vector<GeneratedAllele>& g = h.extensions[x].trailing[0].generated;
        ASSERT_GE(g.size(), 2u);
        if (x > 0) {
            // Appended to the reference base before the clip point.
            EXPECT_EQ(static_cast<int32>(x) - 1, g[0].pos);
            EXPECT_EQ(std::string(1, ref[x - 1]) + "TT", g[0].allele);
            EXPECT_EQ(2, alleleCount(h.features[x - 1], std::string(1, ref[x - 1]) + "TT"));
        } else {
            // At the region start there is no base before: its own allele.
            EXPECT_EQ(0, g[0].pos);
            EXPECT_EQ("TT", g[0].allele);
            EXPECT_EQ(2, alleleCount(h.features[0], "TT"));
        }
        EXPECT_EQ(static_cast<int32>(x), g[1].pos);
        EXPECT_EQ(std::string(1, ref[x]), g[1].allele);
    }
}

TEST(SoftclipExtension, VerboseDump)
{
    std::vector<PositionExtensions> ext(3);
    ext[1].leading.push_back({"TGA", {}, {{9, "A"}, {10, "G"}}});
    ext[1].trailing.push_back({"CCAT", {}, {{11, "CAT"}, {12, ""}}});
    ext[2].trailing.push_back({"GG", {}, {}});
    Feature f;
    f.pos = 11;
    f.refBase = 'C';
    f.addAllele("C", 7);
    f.addAllele("", 2);
    f.addAllele("CAT", 3);
    Feature s;
    s.pos = 12;
    s.refBase = 'G';
    s.addAllele("T", 4);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    printFeatureDump(out, "chr2", 10, true, ext, {f}, {s});
    fclose(out);
    EXPECT_EQ("leading softclip at chr2:11 TGA generates 9:A 10:G \n"
              "trailing softclip at chr2:11 CCAT generates 11:CAT 12: \n"
              "trailing softclip at chr2:12 GG generates \n"
              "Features at chr2:11(C,3) C(7) -(2) CAT(3) \n"
              "Single Features at chr2:12(G,1) T(4) \n",
              std::string(text, size));
    free(text);
}
