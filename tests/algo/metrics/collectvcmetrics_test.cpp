// CollectVCMetrics: Picard's goldens on generated call sets, a crafted VCF
// with every counting rule, step and sample handling, and bad use.

#include <gtest/gtest.h>

#include <sstream>

#include "algo/metrics/collectvcmetrics.h"
#include "metrictestkit.h"

namespace {

// The generated call sets beside the metric fixture's reference.
struct VcfFixture {
    ScratchDir dir;
    std::string error;
    static VcfFixture& get()
    {
        static VcfFixture f;
        return f;
    }
    std::string path(const std::string& n) const { return dir.path(n); }

private:
    VcfFixture()
    {
        const MetricFixture& m = MetricFixture::get();
        if (!m.error.empty()) {
            error = m.error;
            return;
        }
        int status = 0;
        std::string out =
            shell("/usr/bin/python3 " + shellQuote(metricsSource("make_vcf_fixture.py")) + " " + shellQuote(m.ref) +
                      " " + shellQuote(dir.path("")) + " && cd " + shellQuote(dir.path("")) +
                      " && zcat one.vcf.gz three.vcf.gz dbsnp.vcf.gz | sha256sum | cut -d' ' -f1",
                  &status);
        if (status != 0)
            error = out;
        else if (out != readWhole(metricsSource("golden/vcf_fixture.digest")))
            error = "stale goldens: the call sets changed; run tests/algo/metrics/golden/regenerate.sh";
    }
};

std::string bgzipped(const ScratchDir& d, const std::string& name, const std::string& text)
{
    writeWhole(d.path(name), text);
    int status = 0;
    std::string out = shell(
        "bgzip -f " + shellQuote(d.path(name)) + " && tabix -f -p vcf " + shellQuote(d.path(name + ".gz")), &status);
    EXPECT_EQ(status, 0) << out;
    return d.path(name + ".gz");
}

const char vcfHead[] = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n";

TEST(CollectVCMetricsRules, AllelesAndGenotypes)
{
    std::vector<std::string> alts;
    EXPECT_EQ(classifyAlleles("A", "G", alts), 1);
    EXPECT_EQ(classifyAlleles("A", "AT", alts), 2);
    EXPECT_EQ(classifyAlleles("AT", "GC", alts), 4);
    EXPECT_EQ(classifyAlleles("A", "<DEL>", alts), 8);
    EXPECT_EQ(classifyAlleles("A", "A]chr2:5]", alts), 8);
    EXPECT_EQ(classifyAlleles("A", ".,A", alts), 0);
    EXPECT_EQ(classifyAlleles("A", "G,AT", alts), 3);
    EXPECT_EQ(alts, (std::vector<std::string>{"G", "AT"}));
    std::vector<int> g;
    // Haploid and polyploid calls as Picard counts them; a missing allele
    // makes no call.
    parseGenotypes("0/0\t1/1:3\t0|1\t./.\t.|.:4\t1\t2/2/2\tx\t0\t0/0/1:5\t1/.\t./1\t.\t1/1x", g);
    EXPECT_EQ(g, (std::vector<int>{1, 2, 3, 0, 0, 2, 2, 0, 1, 3, 0, 0, 0, 0}));
    parseGenotypes("", g);
    EXPECT_TRUE(g.empty());
}

class CollectVCMetricsRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VcfFixture::get().error, ""); }
    ScratchDir d;
};

TEST_F(CollectVCMetricsRun, MatchesPicard)
{
    const MetricFixture& m = MetricFixture::get();
    const VcfFixture& f = VcfFixture::get();
    for (const char* set : {"one", "three"}) {
        std::string expect;
        for (const std::vector<std::string>& v : std::vector<std::vector<std::string>>{
                 {"-t", "1"}, {"-t", "8"}, {"-t", "3", "--traverse_param", "1000/100"}}) {
            std::vector<std::string> args = v;
            args.insert(args.end(),
                        {"-r", m.ref, "--algo", "CollectVCMetrics", "-v", f.path(std::string(set) + ".vcf.gz"),
                         "--dbsnp", f.path("dbsnp.vcf.gz"), d.path(set)});
            RunResult r = runDriver(args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string summary = d.path(std::string(set) + ".variant_calling_summary_metrics");
            std::string detail = d.path(std::string(set) + ".variant_calling_detail_metrics");
            EXPECT_EQ(compareWithGolden(std::string("vc_") + set + "_summary.txt", summary, ""), "");
            EXPECT_EQ(compareWithGolden(std::string("vc_") + set + "_detail.txt", detail, "--key SAMPLE_ALIAS"), "");
            std::string both = readWhole(summary) + readWhole(detail);
            if (expect.empty())
                expect = both;
            EXPECT_EQ(both, expect) << testing::PrintToString(v);
        }
    }
    // With the reads of a run: the same files from a shared pass.
    RunResult r = runDriver({"-r", m.ref, "-i", m.reads, "--algo", "CollectVCMetrics", "-v", f.path("one.vcf.gz"), "-d",
                             f.path("dbsnp.vcf.gz"), d.path("shared"), "--algo", "QualityYield", d.path("qy.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(d.path("shared.variant_calling_summary_metrics")),
              readWhole(d.path("one.variant_calling_summary_metrics")));
}

TEST_F(CollectVCMetricsRun, CraftedRecords)
{
    std::string ref = makeReference(d, {{"chr1", std::string(1000, 'A')}});
    std::string calls = std::string(vcfHead) +
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
                        // a>G: a transition; in dbSNP as SNP; het with AD 12,8; hom.
                        "chr1\t10\t.\ta\tG\t50\tPASS\t.\tGT:AD\t0/1:12,8\t1/1:0,9\n"
                        // A>G transition, novel, het AD "." and hom-ref: a singleton of S1.
                        "chr1\t20\t.\tA\tG\t50\t.\t.\tGT:AD\t0/1:.\t0/0:5\n"
                        // C>T transition at a dbSNP indel: novel; AD with one value adds nothing.
                        "chr1\t30\t.\tC\tT\t50\tPASS\t.\tGT:AD\t0/1:7\t./.:.\n"
                        // multi-allelic SNP in dbSNP as SNP.
                        "chr1\t40\t.\tA\tC,T\t50\tPASS\t.\tGT\t1/2\t0/1\n"
                        // filtered SNP.
                        "chr1\t50\t.\tA\tC\t50\tLowQual\t.\tGT\t0/1\t1/1\n"
                        // all hom-ref, then all no-call.
                        "chr1\t60\t.\tA\tC\t50\tPASS\t.\tGT\t0/0\t0/0\n"
                        "chr1\t70\t.\tA\tG\t50\tPASS\t.\tGT\t./.\t./.\n"
                        // A>AT insertion in dbSNP (indel at the same position); AT>A deletion inside a
                        // long dbSNP deletion; AT>GTC complex; <DEL> and a breakend: other.
                        "chr1\t80\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t0/1\n"
                        "chr1\t90\t.\tAT\tA\t50\tPASS\t.\tGT\t1/1\t0/1\n"
                        "chr1\t100\t.\tAT\tGTC\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                        "chr1\t110\t.\tA\t<DEL>\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                        "chr1\t120\t.\tA\tA]chr1:5]\t50\tPASS\t.\tGT\t0/1\t0/0\n";
    std::string dbsnp = std::string(vcfHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                               "chr1\t10\trs1\tA\tC\t.\t.\t.\n"
                                               "chr1\t30\trs2\tCA\tC\t.\t.\t.\n"
                                               "chr1\t40\trs3\tA\tG\t.\t.\t.\n"
                                               "chr1\t80\trs4\tA\tG\t.\t.\t.\n"
                                               "chr1\t80\trs5\tAC\tA\t.\t.\t.\n"
                                               "chr1\t85\trs6\tAAAAAAAAAA\tA\t.\t.\t.\n";
    std::string v = bgzipped(d, "calls.vcf", calls), s = bgzipped(d, "dbsnp.vcf", dbsnp);
    RunResult r = runDriver(
        {"-r", ref, "--traverse_param", "1000/35", "--algo", "CollectVCMetrics", "-v", v, "-d", s, d.path("c")});
    ASSERT_EQ(r.status, 0) << r.err;
    // SNPs: 10 (known, Tv), 20 (novel Ti), 30 (novel Ti), 70 (novel Ti, no
    // carrier). Indels: 80 insertion known, 90 deletion known.
    EXPECT_EQ(readWhole(d.path("c.variant_calling_summary_metrics")),
              "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
              "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
              "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
              "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t\n"
              "4\t1\t3\t1\t0.25\t0\t0\t2\t0\t0\t1\t2\t1\t0\t1\t1\t1\t0\t0.6\t5\t\n\n");
    std::string detail = readWhole(d.path("c.variant_calling_detail_metrics"));
    std::istringstream in(detail);
    std::string header, s1, s2;
    std::getline(in, header);
    std::getline(in, s1);
    std::getline(in, s2);
    // S1: het at 10, 20, 30, 40, 80, 100, 110, 120 (8), hom at 90 (1).
    EXPECT_EQ(s1.substr(0, 6), "S1\t8\t3");
    // S2: het at 40, 80, 90 (3), hom at 10 (1).
    EXPECT_EQ(s2.substr(0, 6), "S2\t3\t1");

    // A header without samples: the detail header and an empty line; the
    // records still count.
    std::string sites = bgzipped(d, "sites.vcf",
                                 std::string(vcfHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                        "chr1\t10\t.\tA\tG\t50\tPASS\t.\n");
    r = runDriver({"-r", ref, "--algo", "CollectVCMetrics", "-v", sites, "-d", s, d.path("sites")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string sd = readWhole(d.path("sites.variant_calling_detail_metrics"));
    EXPECT_EQ(std::count(sd.begin(), sd.end(), '\n'), 2);
    std::string ss = readWhole(d.path("sites.variant_calling_summary_metrics"));
    EXPECT_EQ(ss.substr(ss.find('\n') + 1, 2), "1\t");

    // More sample columns than the header names ends the run.
    std::string wide = bgzipped(d, "wide.vcf",
                                std::string(vcfHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                                                       "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t1/1\n");
    r = runDriver({"-r", ref, "--algo", "CollectVCMetrics", "-v", wide, "-d", s, d.path("wide")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("record at chr1:10 of " + wide + " has 2 sample columns"), std::string::npos) << r.err;

    ScratchDir o;
    std::string other = makeReference(o, {{"chr1", std::string(999, 'A')}});
    std::string out = d.path("o");
    expectFailures({
        {{"-r", ref, "--algo", "CollectVCMetrics", "--nope", "-v", v, "-d", s, out},
         1,
         "CollectVCMetrics: unknown option"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s}, 1, "CollectVCMetrics: missing output file"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s, out, "x"},
         1,
         "CollectVCMetrics: extra argument after output"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, out}, 1, "CollectVCMetrics: no reference dbSNP file"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-d", s, out}, 1, "CollectVCMetrics: no vcf file for analysis"},
        // An empty value (an unset shell variable): the open's line, with its
        // blank, and the option after it.
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", "", "-d", s, out},
         1,
         "\nError: Failed to open vcf file \nNo such file or directory\n--vcf is empty: give a value\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", "", out},
         1,
         "\nError: Failed to open vcf file \nNo such file or directory\n--dbsnp is empty: give a value\n"},
        {{"-r", ref, "--shard", "chr1:1-100", "--algo", "CollectVCMetrics", "-v", v, "-d", s, out},
         255,
         "Algo CollectVCMetrics does not support sharded traversal mode"},
        // An output in a folder that is missing: refused before anything is
        // read, naming the output.
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s, "/x/out"},
         1,
         "Error: Failed to open file /x/out.variant_calling_summary_metrics, No such file or directory\n"},
        // The outputs are PREFIX.variant_calling_*: a prefix naming a folder
        // made hidden files inside it.
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s, d.path("") + "/"},
         1,
         "CollectVCMetrics: output prefix " + d.path("") + "/ ends in \"/\": name the files' prefix"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s, d.path("..")},
         1,
         "CollectVCMetrics: output prefix " + d.path("..") + " names a folder"},
    });
    // Contigs that disagree with the reference, for either file (a VCF
    // without contig lines agrees with any reference).
    std::string bare = bgzipped(d, "bare.vcf",
                                "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                "chr1\t10\t.\tA\tG\t50\tPASS\t.\n");
    expectFailures({
        {{"-r", other, "--algo", "CollectVCMetrics", "-v", v, "-d", s, out},
         1,
         "CollectVCMetrics: Contigs in vcf " + v + " are not compatible with reference"},
        {{"-r", other, "--algo", "CollectVCMetrics", "-v", bare, "-d", s, out},
         1,
         "CollectVCMetrics: Contigs in vcf " + s + " are not compatible with reference"},
    });
}

// VCF bases are case-insensitive: Picard counts a>G and a>g as transitions
// and A>c as a transversion (its NOVEL_TITV 2 on these three records).
TEST_F(CollectVCMetricsRun, LowerCaseBasesKeepTheirClass)
{
    std::string ref = makeReference(d, {{"chr1", std::string(1000, 'A')}});
    std::string v = bgzipped(d, "lower.vcf",
                             std::string(vcfHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                                                    "chr1\t10\t.\ta\tG\t50\tPASS\t.\tGT\t0/1\n"
                                                    "chr1\t20\t.\ta\tg\t50\tPASS\t.\tGT\t0/1\n"
                                                    "chr1\t30\t.\tA\tc\t50\tPASS\t.\tGT\t0/1\n");
    std::string s = bgzipped(d, "dbsnp.vcf",
                             std::string(vcfHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                    "chr1\t500\trs1\tA\tC\t.\t.\t.\n");
    RunResult r = runDriver({"-r", ref, "--algo", "CollectVCMetrics", "-v", v, "-d", s, d.path("c")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(readWhole(d.path("c.variant_calling_summary_metrics")));
    std::string header, values;
    std::getline(in, header);
    std::getline(in, values);
    // TOTAL_SNPS NUM_IN_DB_SNP NOVEL_SNPS FILTERED_SNPS PCT_DBSNP DBSNP_TITV NOVEL_TITV
    EXPECT_EQ(values.substr(0, 14), "3\t0\t3\t0\t0\t0\t2\t") << values;
}

}  // namespace
