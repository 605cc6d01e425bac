// Site collection end to end: a generated call set of three contigs (SNPs,
// MNPs, indels, mixed and symbolic alleles, ALT ".", several FILTERs,
// missing and odd annotation values) with two resources, collected by the
// driver and by an independent model (collect_model.py); the same points
// whatever the thread count and step length; and the kit's own calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/kit.h"
#include "common/peers.h"
#include "algo/varcal/varcaltestkit.h"

namespace {

std::string sortedLines(const std::string& text)
{
    std::vector<std::string> lines = splitLines(text);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

class VarCalCollect : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("bgzip");
        REQUIRE_PROGRAM("tabix");
        runCommand("cd " + shellQuote(d.dir()) + " && /usr/bin/python3 " + shellQuote(model) +
                   " make . && for f in calls agg res1 res2; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
    }

    // The dump of a run over the generated set with `extra` VarCal words.
    std::string collect(const std::vector<std::string>& driverWords, const std::vector<std::string>& extra)
    {
        std::vector<std::string> w = driverWords;
        std::vector<std::string> algo{"-r",
                                      d.path("ref.fa"),
                                      "--algo",
                                      "VarCal",
                                      "--vcf",
                                      d.path("calls.vcf.gz"),
                                      "--resource",
                                      d.path("res1.vcf.gz"),
                                      "--resource_param",
                                      "r1,known=true,training=true,truth=true,prior=12",
                                      "--resource",
                                      d.path("res2.vcf.gz"),
                                      "--resource_param",
                                      "r2,bad=true,consensus=true,prior=10",
                                      "--annotation",
                                      "QD",
                                      "--annotation",
                                      "MQ",
                                      "--annotation",
                                      "FS",
                                      "--tranches_file",
                                      d.path("t.tranches"),
                                      "--debug",
                                      "1"};
        w.insert(w.end(), algo.begin(), algo.end());
        w.insert(w.end(), extra.begin(), extra.end());
        w.push_back(d.path("out.recal.vcf.gz"));
        ChildResult r = runDriver(w);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string points = linesStarting(r.err, "point\t");
        EXPECT_NE(r.err.find("data size = " + std::to_string(splitLines(points).size()) + "\n"), std::string::npos);
        return points;
    }

    std::string modelDump(const std::string& varType, const std::string& ignored, bool aggregate)
    {
        return runCommand("/usr/bin/python3 " + shellQuote(model) + " model " + shellQuote(d.dir()) + " " + varType +
                          " " + shellQuote(ignored) + (aggregate ? " 1" : ""));
    }

    ScratchDir d;
    const std::string model = varcalSource("collect_model.py");
};

TEST_F(VarCalCollect, MatchesTheModelInAnyThreadCountAndStep)
{
    // SNP sites in file order. Steps of 250 bases cut resource records of
    // several bases (and a 600-base deletion) across steps: each counts once.
    const std::string expect = modelDump("1", "", false);
    ASSERT_GT(splitLines(expect).size(), 8000u);
    EXPECT_EQ(collect({"-t", "1"}, {}), expect);
    EXPECT_EQ(collect({"-t", "8"}, {}), expect);
    EXPECT_EQ(collect({"-t", "8", "--traverse_param", "1000000/1000"}, {}), expect);
    EXPECT_EQ(collect({"-t", "3", "--traverse_param", "100000/250"}, {}), expect);
    EXPECT_EQ(collect({"-t", "8", "--traverse_param", "1000/250"}, {}), expect);
}

TEST_F(VarCalCollect, TypesAggregatesAndIgnoredFilters)
{
    // Aggregate points follow the input's of their step, so the order
    // depends on the steps; the points themselves do not.
    struct Case {
        const char* varType;
        const char* code;
        const char* ignored;
    } cases[] = {{"INDEL", "2", "LowQual"}, {"both", "3", "LowQual,.,q10"}, {"snp", "1", ""}};
    for (const Case& c : cases) {
        std::vector<std::string> extra{"--var_type", c.varType, "--aggregate_data", d.path("agg.vcf.gz")};
        if (*c.ignored)
            extra.insert(extra.end(), {"--ignore_input_filters", c.ignored});
        EXPECT_EQ(sortedLines(collect({"-t", "4", "--traverse_param", "20000/500"}, extra)),
                  sortedLines(modelDump(c.code, c.ignored, true)))
            << c.varType;
    }
}

TEST(VarCalKit, GenotyperCallsAsANewUserWould)
{
    REQUIRE_KIT("MANIFEST", "ref.fa", "sample.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir d;
    const std::string calls = d.path("calls.vcf.gz");
    ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Genotyper",
                               "--var_type", "both", "--annotation", "QD,MQ,FS,SOR,MQRankSum,ReadPosRankSum", calls});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> w{"-t",
                               "4",
                               "-r",
                               kit + "/ref.fa",
                               "--algo",
                               "VarCal",
                               "--vcf",
                               calls,
                               "--resource",
                               kit + "/dbsnp.vcf.gz",
                               "--resource_param",
                               "dbsnp,known=true,training=true,truth=true,prior=12"};
    // MQ and MQRankSum are the same on every site of these calls, which
    // training refuses; the others train.
    for (const char* a : {"QD", "FS", "SOR", "ReadPosRankSum"})
        w.insert(w.end(), {"--annotation", a});
    w.insert(w.end(), {"--max_gaussians", "4", "--tranches_file", d.path("out.tranches"), d.path("out.recal.vcf.gz")});
    r = runDriver(w);
    ASSERT_EQ(r.status, 0) << r.err;
    // bcftools cannot take both type options in one call.
    const std::string count = runCommand("bcftools view -v snps,mnps -f .,PASS " + shellQuote(calls) +
                                         " | bcftools view -H -V indels,other | wc -l");
    EXPECT_NE(r.err.find("data size = " + std::to_string(std::stol(count)) + "\n"), std::string::npos)
        << count << r.err;
    EXPECT_GT(std::stol(count), 100);
}

}  // namespace
