/*
 * Random multi-sample records with a fixed seed are rendered as VCF text, and a bcftools plugin
 * then recomputes the allele counts from the same genotypes. The file and the plugin's output go
 * through one query, and the two results are compared line by line in file order. Sites where our
 * record has no AN are checked apart and left out of the tally of compared sites. The tests need
 * bcftools and its plugins on the machine.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "algo/algo/algo.h"
#include "algo/annotator/annotatortestutil.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "readdata/scratchfiles.h"

namespace {

// Multi-sample records written by the FORMAT writer and the allele-count
// annotator, with ploidies 1 to maxPloidy.
std::string writeSites(int maxPloidy)
{
    static const char* const altBases[] = {"G", "T", "C", "AT"};
    const int nSamples = 6;
    VCFHeader header = headerWithSamples(nSamples);
    header.addItem("contig", "chr1", "length", "100000", static_cast<const char*>(nullptr));
    for (const char* f : {"GT", "GQ", "PL"})
        header.addStandardFormat(f);
    Annotators an = makeAnnotators({"AN", "AC", "AF"}, {}, false);
    for (auto& a : an)
        a->addHeaderLines(header);
    std::string text = header.toString();

    // The seed fixes the whole sequence of draws, so adding or moving an rng() call changes the
    // data of the sites that follow.
    std::mt19937 rng(11);
    AlgoSettings ctx;
    ctx.shard.contig = "chr1";
    Allele ref("A", 1);
    AlleleCountResult ac;
    VCFRecord rec;
    for (int site = 0; site < 200; ++site) {
        int nAlts = 1 + static_cast<int>(rng() % 3);
        std::vector<Allele> alts;
        for (int i = 0; i < nAlts; ++i)
            alts.emplace_back(altBases[i], i == 3 ? 2 : 1);
        // A dropped ALT is put in only where there are at least two, so a real ALT remains at each
        // site.
        if (nAlts > 1 && rng() % 4 == 0)
            alts[rng() % nAlts] = EmptyAllele;
        ac.mleAC.assign(nAlts, 1);
        std::vector<GenotypeLikelihoods> gls(nSamples);
        for (auto& g : gls) {
            g.ploidy = 1 + static_cast<int>(rng() % maxPloidy);
            if (rng() % 8 == 0)
                continue;  // no data
            // The likelihood vector needs one entry per possible genotype: a diploid sample with
            // two ALTs has 6, a haploid one 3.
            int64 n = genotypeCount(g.ploidy, nAlts + 1);
            for (int64 k = 0; k < n; ++k)
                g.log10Likelihoods.push_back(-static_cast<double>(rng() % 400) / 10);
        }
        VariantSite s;
        s.pos = 100 + site * 10;
        // The site holds pointers to these locals, so it must not be used beyond this pass of the
        // loop.
        s.ref = &ref;
        s.alts = &alts;
        s.gls = &gls;
        s.header = &header;
        s.context = &ctx;
        s.acResult = &ac;
        s.typeMask = variantTypeMask(ref, alts);
        // The record is reused, so the previous site's fields have to go first.
        rec.clear();
        s.writeSiteFields(rec);
        s.writeFormatFields(rec);
        for (auto& a : an)
            a->annotate(rec, s);
        rec.format(text, header.samples);
    }
    return text;
}

// A peer recomputes AN, AC and AF (or AN and AC) from our GT column.
void comparePeer(const std::string& text, const std::string& peer, bool withAF, const std::string& args)
{
    ScratchDir dir;
    writeWhole(dir.path("ours.vcf"), text);
    const std::string query = " | bcftools query -f '%POS\\t%INFO/AN\\t%INFO/AC\\t%INFO/AF\\n'";
    // Our own file passes through bcftools view as well, so both sides are printed by the same
    // query and a missing value reads "." in each.
    std::istringstream ours(runCommand("bcftools view " + dir.path("ours.vcf") + query));
    std::istringstream theirs(runCommand("bcftools " + peer + " " + dir.path("ours.vcf") + args + query));
    std::string a, b;
    int lines = 0, compared = 0;
    while (std::getline(ours, a)) {
        ASSERT_TRUE(std::getline(theirs, b));
        ++lines;
        std::istringstream x(a), y(b);
        std::string pos1, an1, ac1, af1, pos2, an2, ac2, af2;
        x >> pos1 >> an1 >> ac1 >> af1;
        y >> pos2 >> an2 >> ac2 >> af2;
        ASSERT_EQ(pos1, pos2);
        if (an1 == ".") {
            EXPECT_EQ(an2, "0") << a;  // no sample with data
            continue;
        }
        // Sites skipped above don't count here.
        ++compared;
        EXPECT_EQ(an1, an2) << pos1;
        EXPECT_EQ(ac1, ac2) << pos1;
        if (!withAF)
            continue;
        std::istringstream f1(af1), f2(af2);
        std::string v1, v2;
        while (std::getline(f1, v1, ',')) {
            ASSERT_TRUE(std::getline(f2, v2, ','));
            // AF passes within 0.0005, so 0.333 against 0.333333 agrees, while AN and AC have to
            // match as text.
            EXPECT_NEAR(std::stod(v1), std::stod(v2), 5e-4) << pos1;
        }
        // The peer must not list more values than we do.
        EXPECT_FALSE(std::getline(f2, v2, ','));
    }
    EXPECT_EQ(lines, 200);
    // Guards against a run that passes because nearly all its sites were skipped.
    EXPECT_GT(compared, 150);
}

}  // namespace

TEST(AlleleCountPeer, FillTagsAgrees)
{
    // fill-tags counts two alleles of a polyploid call, so it sees haploid
    // and diploid samples only.
    comparePeer(writeSites(2), "+fill-tags", true, " -- -t AN,AC,AF");
}

TEST(AlleleCountPeer, PolyploidCountsAgree)
{
    // This peer fills in AN and AC only, so AF is not compared, and ploidy 3 can be included.
    comparePeer(writeSites(3), "+fill-AN-AC", false, "");
}
