// The training run end to end: the recalibration VCF, the tranches file
// and the plot data of a synthetic call set whose true sites the run must
// find, checked with bcftools, tabix, scipy and an independent tranche
// model; the same bytes for any thread count; the degenerate runs; the
// kit's own calls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/tranche.h"
#include "algo/varcal/varcal/varcal.h"
#include "algo/varcal/variantdatum.h"
#include "base/javarandom.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/varcal/varcaltestkit.h"

namespace {

bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// The file without its command-line header line (it holds the date) and
// its run identity (a digest with the time in it).
std::string withoutDate(const std::string& vcfGz)
{
    return runCommand("zcat " + shellQuote(vcfGz) + " | grep -v -e '^##TarvesimCommandLine' -e '^##VarCalRunId='");
}

// A tranches file without its run line (the run's command-line item, with
// its date) and its run identity, which must repeat the recal file's: the
// two files name the one run that wrote them.
std::string tranchesWithoutRun(const std::string& tranches, const std::string& recal)
{
    EXPECT_EQ(runCommand("grep '^# TarvesimCommandLine' " + shellQuote(tranches) + " | cut -c3-"),
              runCommand("zcat " + shellQuote(recal) + " | grep '^##TarvesimCommandLine' | cut -c3-"));
    const std::string id = runCommand("grep '^# VarCalRunId=' " + shellQuote(tranches) + " | cut -c15-");
    EXPECT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id, runCommand("zcat " + shellQuote(recal) + " | grep '^##VarCalRunId=' | cut -c15-"));
    return runCommand("grep -v -e '^# TarvesimCommandLine' -e '^# VarCalRunId=' " + shellQuote(tranches));
}

TEST(VarCalTranches, AgainstTheModel)
{
    ScratchDir dir;
    struct Case {
        std::vector<double> targets;
        int model;
        double truthShare;
        bool ties;
    } cases[] = {
        {{90, 99, 99.9, 100}, kVarTypeSnp, 0.5, false},
        {{99, 99, 90, -5}, kVarTypeSnp, 0.4, true},  // a repeated and a negative target
        {{90, 99}, kVarTypeIndel, 0.3, false},
        {{90, 99}, kVarTypeBoth, 0.0, false},  // no truth sites: no tranche
    };
    int index = 0;
    for (const Case& c : cases) {
        JavaUtil::Random r(100 + index++);
        std::vector<VariantDatum> data(500);
        std::string text = "targets";
        for (double t : c.targets)
            text += " " + std::to_string(t);
        text += "\nmodel " + std::to_string(c.model) + "\n";
        char buf[128];
        for (VariantDatum& d : data) {
            // Ties: lods on a coarse grid, truth sites on their own values.
            d.truth = r.nextDouble() < c.truthShare;
            d.lod = c.ties ? std::floor(r.nextGaussian() * 4) + (d.truth ? 0.5 : 0) : r.nextGaussian() * 3;
            d.known = r.nextDouble() < 0.6;
            d.snp = c.model != kVarTypeIndel && r.nextDouble() < 0.9;
            d.transition = d.snp && r.nextBoolean();
            snprintf(buf, sizeof buf, "d %.17g %d %d %d %d\n", d.lod, d.known, d.truth, d.snp, d.transition);
            text += buf;
        }
        writeWhole(dir.path("in.txt"), text);
        std::vector<VariantDatum*> points;
        for (VariantDatum& d : data)
            points.push_back(&d);
        std::vector<Tranche*> tranches = selectTranches(points, c.targets, c.model);
        std::vector<std::unique_ptr<Tranche>> owned(tranches.begin(), tranches.end());
        EXPECT_EQ(tranchesText(tranches), runOracle("training_model.py", "tranches " + shellQuote(dir.path("in.txt"))))
            << c.model;
        // Written and read back: descending targets, the composed names.
        writeTranches(tranches, dir.path("t.tranches"));
        std::vector<Tranche*> back = readTranches(dir.path("t.tranches"));
        std::vector<std::unique_ptr<Tranche>> ownedBack(back.begin(), back.end());
        ASSERT_EQ(back.size(), tranches.size());
        for (size_t i = 0; i + 1 < back.size(); ++i)
            EXPECT_GE(back[i]->targetTruthSensitivity, back[i + 1]->targetTruthSensitivity);
        if (!back.empty()) {
            EXPECT_EQ(back.back()->filterName.compare(0, 11, "VQSRTranche"), 0);
            EXPECT_EQ(back.front()->model, c.model);
        }
    }
    // A target above 100 fails the selection; bad files fail the reading.
    std::vector<VariantDatum> one(1);
    one[0].truth = true;
    std::vector<VariantDatum*> p{&one[0]};
    try {
        selectTranches(p, {101}, kVarTypeSnp);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target false discovery rate(FDS) is unreasonable 101.000000");
    }
    const std::string row = "99.00,1,1,1.0000,1.0000,0.5000,VQSRTrancheSNP0.00to99.00,SNP,1,1,1.0000\n";
    const std::string bad3 = "Unsupported tranche file " + dir.path("bad.tranches") + "\nline 3: ";
    struct Bad {
        std::string text, error;
    } bad[] = {
        {"# c\n" + row + "\n" + row, bad3 + "fewer than the 11 columns of a tranche"},
        {"99.00,1,1,1.0000,1.0000,0.5000,VQSRTrancheMNP0.00to99.00,MNP,1,1,1.0000\n",
         "Unsupported model=MNP in tranche file " + dir.path("bad.tranches")},
        // Every column read whole: a threshold or ratio that is no finite
        // number, a count that is no whole number, a name that would break
        // the FILTER column it is written into; and an empty file. Each was
        // taken (every record passed, or bcftools refused the output).
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,nan,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "minVQSLod nan is not a finite number"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,inf,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "minVQSLod inf is not a finite number"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,1e400,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "minVQSLod 1e400 is not a finite number"},
        {"#\n" + row + "99.90x,1,1,1.0000,1.0000,2,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "targetTruthSensitivity 99.90x is not a finite number"},
        {"#\n" + row + "99.90,1e3,1,1.0000,1.0000,2,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "numKnown 1e3 is not a count"},
        {"#\n" + row + "99.90,1,1,1.0000,abc,2,VQSRTrancheSNP99.00to99.90,SNP,1,1,1.0000\n",
         bad3 + "novelTiTv abc is not a finite number"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,2,VQSRTranche SNP,SNP,1,1,1.0000\n",
         bad3 + "filterName \"VQSRTranche SNP\" holds a blank, tab, ';' or control character"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,2,VQSR\tTranche,SNP,1,1,1.0000\n",
         bad3 + "filterName \"VQSR\tTranche\" holds a blank, tab, ';' or control character"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,2,A;B,SNP,1,1,1.0000\n",
         bad3 + "filterName \"A;B\" holds a blank, tab, ';' or control character"},
        {"#\n" + row + "99.90,1,1,1.0000,1.0000,2,,SNP,1,1,1.0000\n", bad3 + "filterName is empty"},
        {"", "Unsupported tranche file " + dir.path("bad.tranches") + "\nthe file is empty"},
        {"\n \n", "Unsupported tranche file " + dir.path("bad.tranches") + "\nthe file is empty"},
    };
    for (const Bad& b : bad) {
        writeWhole(dir.path("bad.tranches"), b.text);
        try {
            readTranches(dir.path("bad.tranches"));
            ADD_FAILURE() << b.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), b.error);
        }
    }
    // Blank lines at the end are no rows.
    writeWhole(dir.path("blank.tranches"), "# c\n" + row + "\n \r\n");
    std::vector<Tranche*> blankEnd = readTranches(dir.path("blank.tranches"));
    std::vector<std::unique_ptr<Tranche>> ownedBlankEnd(blankEnd.begin(), blankEnd.end());
    EXPECT_EQ(blankEnd.size(), 1u);
    // The run line goes after the two opening comments and comes back.
    std::vector<Tranche*> rows = readTranches(dir.path("t.tranches"));
    std::vector<std::unique_ptr<Tranche>> ownedRows(rows.begin(), rows.end());
    writeTranches(rows, dir.path("run.tranches"), "TarvesimCommandLine.VarCal=<ID=VarCal,Date=\"x\">");
    EXPECT_EQ(splitLines(readWhole(dir.path("run.tranches")))[2],
              "# TarvesimCommandLine.VarCal=<ID=VarCal,Date=\"x\">");
    std::string runLine;
    std::vector<Tranche*> back = readTranches(dir.path("run.tranches"), &runLine);
    std::vector<std::unique_ptr<Tranche>> ownedBack(back.begin(), back.end());
    EXPECT_EQ(runLine, "TarvesimCommandLine.VarCal=<ID=VarCal,Date=\"x\">");
    EXPECT_EQ(back.size(), rows.size());
    EXPECT_STREQ(varTypeName(4), "MNP");
    EXPECT_STREQ(varTypeName(5), "");
}

TEST(VarCalRecalFile, AssemblyNames)
{
    const char* cases[][2] = {{"/refs/hs37d5_v37.fa", "b37"}, {"/refs/genome.fa", "hg19"},
                              {"/refs/hg19_hg38.fa", "hg19"}, {"/refs/hg38.fa", "hg38"},
                              {"/refs/b36.fa", "b36"},        {"/refs/hg18.fa", "hg18"}};
    for (const auto& c : cases)
        EXPECT_STREQ(guessAssembly(c[0]), c[1]) << c[0];
}

class VarCalTraining : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("bcftools");
        REQUIRE_PROGRAM("tabix");
        runCommand("cd " + shellQuote(d.dir()) + " && /usr/bin/python3 " +
                   shellQuote(varcalSource("training_model.py")) +
                   " make . && for f in calls truth agg; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
    }

    // A training run over the synthetic set; outputs named after `tag`.
    ChildResult train(const std::string& tag, const std::vector<std::string>& driverWords,
                      const std::vector<std::string>& extra)
    {
        std::vector<std::string> w = driverWords;
        std::vector<std::string> algo{"-r",
                                      d.path("ref.fa"),
                                      "--algo",
                                      "VarCal",
                                      "--vcf",
                                      d.path("calls.vcf.gz"),
                                      "--aggregate_data",
                                      d.path("agg.vcf.gz"),
                                      "--resource",
                                      d.path("truth.vcf.gz"),
                                      "--resource_param",
                                      "truth,known=true,training=true,truth=true,prior=12",
                                      "--annotation",
                                      "QD",
                                      "--annotation",
                                      "FS",
                                      "--annotation",
                                      "SOR",
                                      "--tranches_file",
                                      d.path(tag + ".tranches")};
        w.insert(w.end(), algo.begin(), algo.end());
        w.insert(w.end(), extra.begin(), extra.end());
        w.push_back(d.path(tag + ".recal.vcf.gz"));
        return runDriver(w);
    }

    ScratchDir d;
};

TEST_F(VarCalTraining, SyntheticRun)
{
    ChildResult one = train("t1", {"-t", "1"}, {"--plot_file", d.path("t1.plot")});
    ASSERT_EQ(one.status, 0) << one.err;
    ChildResult eight = train("t8", {"-t", "8"}, {"--plot_file", d.path("t8.plot")});
    ASSERT_EQ(eight.status, 0) << eight.err;
    for (const char* line : {"data size = ", "positive training data size ", "negative training data size "})
        EXPECT_NE(one.err.find(line), std::string::npos) << line;
    // The same records, tranches and plot data whatever the thread count.
    const std::string recal = d.path("t1.recal.vcf.gz");
    EXPECT_EQ(withoutDate(recal), withoutDate(d.path("t8.recal.vcf.gz")));
    EXPECT_EQ(tranchesWithoutRun(d.path("t1.tranches"), recal),
              tranchesWithoutRun(d.path("t8.tranches"), d.path("t8.recal.vcf.gz")));
    EXPECT_EQ(readWhole(d.path("t1.plot")), readWhole(d.path("t8.plot")));
    // The file opens silently, holds every input site of the type (no
    // aggregate one) and ends each at POS + REF length - 1.
    int status = 0;
    runCommand("bcftools view " + shellQuote(recal) + " 2>&1 >/dev/null | grep .", &status);
    EXPECT_EQ(status, 1) << "bcftools printed something";
    EXPECT_EQ(runCommand("tabix -l " + shellQuote(recal)), "c1\nc2\n");
    const std::string calls = d.path("calls.vcf.gz");
    const std::string expectSites =
        runCommand("bcftools view -H -v snps -f .,PASS " + shellQuote(calls) + " | awk '{print $1\"\\t\"$2\"\\t\"$2}'");
    EXPECT_EQ(runCommand("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\n' " + shellQuote(recal)), expectSites);
    const std::string header = runCommand("zcat " + shellQuote(recal) + " | grep '^#' | cut -d, -f1 | cut -c1-50");
    EXPECT_EQ(header.substr(0, header.find("##reference=")),
              "##fileformat=VCFv4.2\n##INFO=<ID=END\n##INFO=<ID=NEGATIVE_TRAIN_SITE\n##INFO=<ID=POSITIVE_TRAIN_SITE\n"
              "##INFO=<ID=VQSLOD\n##INFO=<ID=culprit\n##TarvesimCommandLine.VarCal=<ID=VarCal\n"
              "##contig=<ID=c1\n##contig=<ID=c2\n");
    EXPECT_NE(header.find("##reference=file://"), std::string::npos);
    EXPECT_NE(header.find("\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
    // Truth sites score above the others.
    const std::string p =
        runOracle("training_model.py", "separation " + shellQuote(recal) + " " + shellQuote(d.path("truth.vcf.gz")));
    EXPECT_LT(std::stod(p), 1e-6);
    // Each tranche keeps at least its share of the truth sites.
    std::vector<Tranche*> tranches = readTranches(d.path("t1.tranches"));
    std::vector<std::unique_ptr<Tranche>> owned(tranches.begin(), tranches.end());
    ASSERT_EQ(tranches.size(), 4u);
    for (const Tranche* t : tranches)
        EXPECT_GE(static_cast<double>(t->callsAtTruthSites) / t->accessibleTruthSites,
                  t->targetTruthSensitivity / 100 - 1.0 / t->accessibleTruthSites);
    // Plot layout: three annotations make three pairs, each a data and a
    // simulation section of 61 x 61 lines.
    const std::vector<std::string> plot = splitLines(readWhole(d.path("t1.plot")));
    std::vector<std::string> heads;
    size_t simuLines = 0;
    for (size_t i = 0; i < plot.size(); ++i) {
        if (plot[i][0] == '#') {
            heads.push_back(plot[i] + "|" + plot[i + 1]);
            if (plot[i].find("simu") != std::string::npos) {
                size_t k = i + 2;
                while (k < plot.size() && plot[k][0] != '#')
                    ++k;
                simuLines = k - i - 2;
                EXPECT_EQ(simuLines, 3721u) << plot[i];
            }
        }
    }
    // The annotations in their final order (the run reorders them).
    ASSERT_EQ(heads.size(), 6u);
    const std::string first = heads[0].substr(heads[0].find('|') + 1);
    const std::string n0 = first.substr(0, first.find(','));
    const std::string n1 = first.substr(n0.size() + 1, first.find(',', n0.size() + 1) - n0.size() - 1);
    std::string n2;
    for (const char* name : {"QD", "FS", "SOR"})
        if (name != n0 && name != n1)
            n2 = name;
    EXPECT_EQ(heads, (std::vector<std::string>{"#SNP_vqsr_data_0_1|" + n0 + "," + n1 + ",outcome,traning,known",
                                               "#SNP_vqsr_simu_0_1|" + n0 + "," + n1 + ",lod",
                                               "#SNP_vqsr_data_0_2|" + n0 + "," + n2 + ",outcome,traning,known",
                                               "#SNP_vqsr_simu_0_2|" + n0 + "," + n2 + ",lod",
                                               "#SNP_vqsr_data_1_2|" + n1 + "," + n2 + ",outcome,traning,known",
                                               "#SNP_vqsr_simu_1_2|" + n1 + "," + n2 + ",lod"}))
        << runCommand("grep -n . " + shellQuote(d.path("t1.plot")) + " | grep '#'");
}

TEST_F(VarCalTraining, DegenerateRuns)
{
    // No site in the run: a header-only recal VCF with an index, the three
    // header lines of the tranches file.
    ChildResult r = train("empty", {"--interval", "c2:1-50"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("could not find training data. Skip the recalibration.\n"), std::string::npos);
    EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(d.path("empty.recal.vcf.gz")) + " | wc -l"), "0\n");
    EXPECT_TRUE(exists(d.path("empty.recal.vcf.gz.tbi")));
    EXPECT_EQ(splitLines(tranchesWithoutRun(d.path("empty.tranches"), d.path("empty.recal.vcf.gz"))).size(), 3u);
    // Too few positives: a warning, and the run goes on. The bad model has
    // at most as many components as the good one.
    r = train(
        "few", {},
        {"--min_training_variants", "100000", "--max_neg_gaussians", "5", "--max_gaussians", "3", "--debug", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" (Warning: too few training variant sites!)\n"), std::string::npos);
    const size_t lastModel = r.err.rfind("Model after EM\n");
    ASSERT_NE(lastModel, std::string::npos);
    const std::string badModel = r.err.substr(lastModel, r.err.find("evaluating", lastModel) - lastModel);
    EXPECT_EQ(splitLines(linesStarting(badModel, "Gaussians[")).size(), 3u);
    // A model that cannot score (no draw for a missing value): the run
    // fails with status 1, "VarCal failed" on its own line, names the model
    // and its size on the next, and leaves none of its outputs.
    r = train("bad", {}, {"--iter_for_marginal", "0", "--plot_file", d.path("bad.plot")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nVarCal failed\nVarCal: the positive model ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Gaussians trained on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" sites) could not score every site\n"), std::string::npos) << r.err;
    for (const char* f : {"bad.recal.vcf.gz", "bad.recal.vcf.gz.tbi", "bad.tranches", "bad.plot"})
        EXPECT_FALSE(exists(d.path(f))) << f;
    // An empty positive set (every training site an outlier of a narrow
    // --std_thresh): the model learnt nothing, and the run ends as one that
    // cannot score does, after the count lines.
    r = train("narrow", {}, {"--std_thresh", "0.02", "--plot_file", d.path("narrow.plot")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("positive training data size 0 (Warning: too few training variant sites!)\nnegative training "
                         "data size 0\nVarCal failed\nVarCal: the positive training set is empty: no training site "
                         "(of 1929) lies within --std_thresh 0.02 standard deviations of every annotation's mean (the "
                         "others are outliers): give a larger --std_thresh\n"),
              std::string::npos)
        << r.err;
    for (const char* f : {"narrow.recal.vcf.gz", "narrow.recal.vcf.gz.tbi", "narrow.tranches", "narrow.plot"})
        EXPECT_FALSE(exists(d.path(f))) << f;
    // An empty negative set beside a positive model that scores: the run
    // goes on with one warning and writes every output, the negative model
    // saying nothing (its point mass at the origin scored sites far from
    // the means VQSLOD=inf, and the run ended blaming FS). --std_thresh is
    // named only when it left sites out.
    const struct {
        std::vector<std::string> words;
        std::string warning;
        std::vector<std::string> advice;
        double highest;  // the advised run's highest VQSLOD at most
    } noNegative[] = {
        {{"--std_thresh", "1"},
         "no site within --std_thresh 1 standard deviations of every annotation's mean (1054 of the 4591) scores "
         "below --bad_lod_thresh -5, so the negative model learns nothing and each VQSLOD is the site's prior and "
         "positive score alone; the run goes on (--bad_lod_thresh -1.7 gives the negative model 62 sites)\n",
         {"--bad_lod_thresh", "-1.7"},
         50},
        // Outliers up to 100 deviations out train too: the sites lie far
        // apart, and some a hundred log10 units from the negative ones.
        {{"--std_thresh", "100", "--bad_lod_thresh", "-1000"},
         "no site (of 4591) scores below --bad_lod_thresh -1000, so the negative model learns nothing and each "
         "VQSLOD is the site's prior and positive score alone; the run goes on (--bad_lod_thresh -55.6 gives the "
         "negative model 60 sites)\n",
         {"--bad_lod_thresh", "-55.6"},
         200},
    };
    for (const auto& c : noNegative) {
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"--plot_file", d.path("noneg.plot")});
        r = train("noneg", {}, words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("\nnegative training data size 0\nWarning: VarCal: the negative training set is empty: " +
                             c.warning),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(splitLines(linesStarting(r.err, "Warning: ")).size(), 1u) << r.err;
        const std::string lods =
            runCommand("bcftools query -f '%VQSLOD\\n' " + shellQuote(d.path("noneg.recal.vcf.gz")) + " | sort -g");
        const std::vector<std::string> sorted = splitLines(lods);
        ASSERT_EQ(sorted.size(), 4502u);
        // prior + log10 of the positive density: a few units (the point
        // mass gave thousands), above min_accept_lod's band.
        EXPECT_GT(std::stod(sorted.front()), -2000) << sorted.front();
        EXPECT_LT(std::stod(sorted.back()), 10) << sorted.back();
        EXPECT_TRUE(exists(d.path("noneg.tranches")));
        EXPECT_TRUE(exists(d.path("noneg.plot")));
        // The threshold it names gives the negative model its sites.
        words = c.words;
        words.insert(words.end(), c.advice.begin(), c.advice.end());
        r = train("advised", {}, words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning: VarCal"), std::string::npos) << r.err;
        const std::vector<std::string> advised = splitLines(
            runCommand("bcftools query -f '%VQSLOD\\n' " + shellQuote(d.path("advised.recal.vcf.gz")) + " | sort -g"));
        ASSERT_EQ(advised.size(), 4502u);
        EXPECT_GT(std::stod(advised.front()), -4000) << advised.front();
        EXPECT_LT(std::stod(advised.back()), c.highest) << advised.back();
    }
    // --plot_simu_steps 0: a grid of one point a pair, at the lowest values
    // (it was refused; before that, the point was NaN).
    r = train("steps", {}, {"--plot_simu_steps", "0", "--plot_file", d.path("steps.plot")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> plot = splitLines(readWhole(d.path("steps.plot")));
    size_t sections = 0;
    for (size_t i = 0; i < plot.size(); ++i) {
        if (plot[i].find("_vqsr_simu_") == std::string::npos)
            continue;
        ++sections;
        size_t k = i + 2;
        while (k < plot.size() && plot[k][0] != '#')
            ++k;
        ASSERT_EQ(k, i + 3) << plot[i];
        EXPECT_EQ(plot[i + 2].find_first_of("naif"), std::string::npos) << plot[i + 2];
    }
    EXPECT_EQ(sections, 3u);
    // Steps are the plot's alone: without --plot_file any count is taken.
    // With one, a negative count lays no grid (one warning), and every
    // simulation section keeps its two head lines alone.
    r = train("manysteps", {}, {"--plot_simu_steps", "100000"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = train("nogrid", {}, {"--plot_simu_steps", "-2", "--plot_file", d.path("nogrid.plot")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesStarting(r.err, "Warning: "),
              "Warning: VarCal: plot_simu_steps val -2 lays no grid: the plot's simulation sections hold their two "
              "head lines alone\n");
    EXPECT_EQ(
        runCommand("awk '/^#/ { simu = /_vqsr_simu_/; next } simu' " + shellQuote(d.path("nogrid.plot")) + " | wc -l"),
        "3\n");
    // A plot folder that takes no file fails before any work.
    r = train("noplot", {}, {"--plot_file", d.path("absent/dir/p.plot")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("data size"), std::string::npos);
}

// The kit sample's Genotyper calls with the annotations the kit runs
// train on, in `d`; their path.
std::string kitCalls(const ScratchDir& d, const std::string& kit)
{
    const std::string calls = d.path("calls.vcf.gz");
    ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Genotyper",
                               "--annotation", "QD,FS,SOR,ReadPosRankSum", calls});
    EXPECT_EQ(r.status, 0) << r.err;
    return calls;
}

// The kit runs' VarCal words up to the output: `resource` training and
// truth, the four annotations, four Gaussians (a call set this small fits
// only a few), then `extra`.
std::vector<std::string> kitVarCal(const std::string& kit, const std::string& threads, const std::string& vcf,
                                   const std::string& resource, const std::string& tranches,
                                   const std::vector<std::string>& extra)
{
    std::vector<std::string> w{"-t",
                               threads,
                               "-r",
                               kit + "/ref.fa",
                               "--algo",
                               "VarCal",
                               "--vcf",
                               vcf,
                               "--resource",
                               resource,
                               "--resource_param",
                               "dbsnp,known=true,training=true,truth=true,prior=12",
                               "--max_gaussians",
                               "4",
                               "--tranches_file",
                               tranches};
    for (const char* a : {"QD", "FS", "SOR", "ReadPosRankSum"})
        w.insert(w.end(), {"--annotation", a});
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
}

TEST(VarCalKit, TrainsOnGenotyperCalls)
{
    REQUIRE_KIT("MANIFEST", "ref.fa", "sample.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir d;
    const std::string calls = kitCalls(d, kit);
    ASSERT_FALSE(HasFailure());
    ChildResult r;
    auto varcal = [&](const std::string& threads, const std::string& vcf, const std::string& tag, bool plot,
                      std::vector<std::string> extra = {}) {
        if (plot)
            extra.insert(extra.begin(), {"--plot_file", d.path(tag + ".plot")});
        std::vector<std::string> w =
            kitVarCal(kit, threads, vcf, kit + "/dbsnp.vcf.gz", d.path(tag + ".tranches"), extra);
        w.push_back(d.path(tag + ".recal.vcf.gz"));
        return runDriver(w);
    };
    for (const char* t : {"1", "8"}) {
        r = varcal(t, calls, t, true);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    int status = 0;
    runCommand("bcftools view " + shellQuote(d.path("1.recal.vcf.gz")) + " 2>&1 >/dev/null | grep .", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(withoutDate(d.path("1.recal.vcf.gz")), withoutDate(d.path("8.recal.vcf.gz")));
    EXPECT_EQ(tranchesWithoutRun(d.path("1.tranches"), d.path("1.recal.vcf.gz")),
              tranchesWithoutRun(d.path("8.tranches"), d.path("8.recal.vcf.gz")));
    EXPECT_EQ(readWhole(d.path("1.plot")), readWhole(d.path("8.plot")));
    EXPECT_NE(runCommand("tabix -l " + shellQuote(d.path("1.recal.vcf.gz"))), "");
    // No draw for a missing ReadPosRankSum: the positive model cannot score,
    // which leaves the negative set empty; the run names the positive model
    // (it blamed the empty negative set and --bad_lod_thresh).
    r = varcal("2", calls, "nodraw", false, {"--iter_for_marginal", "-1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nnegative training data size 0\nVarCal failed\nVarCal: the positive model (4 Gaussians "
                         "trained on "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("negative training set"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d.path("nodraw.recal.vcf.gz")));
}

// The words a run's advice adds to its command line: "--bad_lod_thresh X"
// (after "--max_neg_gaussians N" where it gives one) or "--max_gaussians
// N"; none where it gives neither.
std::vector<std::string> adviceWords(const std::string& err)
{
    std::smatch m;
    if (std::regex_search(err, m,
                          std::regex("(?:--max_neg_gaussians ([0-9]+) with )?--bad_lod_thresh (-?[0-9.]+) gives the "
                                     "negative model [0-9]+ sites"))) {
        std::vector<std::string> w;
        if (m[1].matched)
            w = {"--max_neg_gaussians", m[1]};
        w.insert(w.end(), {"--bad_lod_thresh", m[2]});
        return w;
    }
    if (std::regex_search(err, m, std::regex("give --max_gaussians ([0-9]+)\n")))
        return {"--max_gaussians", m[1]};
    return {};
}

// Models trained on too few sites: negative sets from one site to one short
// of two a parameter (60 for 2 Gaussians of 4 annotations) and past it, a
// positive one of 24 (a resource one base off), and one QD of 1e5 that
// squeezes the others. Each run is sound (status 0, every VQSLOD a finite
// number of the usual range by bcftools, a planted poor call among the
// lowest) or ends naming the set and a change, and the change followed
// gives a sound run. Before, one negative site scored VQSLODs of 64,406 or
// infinite ones blamed on an ordinary FS, 24 sites for 8 Gaussians scored
// 10^90 with status 0, and sets just past K·(D + 1) ranked the sites unlike
// larger ones (10 sites for 2 Gaussians of 3 annotations: VQSLODs up to 178,
// a median of 65).
TEST(VarCalKit, ModelsOfTooFewSites)
{
    REQUIRE_KIT("MANIFEST", "ref.fa", "sample.bam", "dbsnp.vcf.gz");
    REQUIRE_PROGRAM("bcftools");
    const std::string kit = kitDir();
    ScratchDir d;
    kitCalls(d, kit);
    ASSERT_FALSE(HasFailure());
    // A poor call in no resource; dbSNP with every POS one base on (a
    // resource of another build); one training site's QD made 1e5.
    runCommand("cd " + shellQuote(d.dir()) + " && dbsnp=" + shellQuote(kit + "/dbsnp.vcf.gz") +
               " && (zcat calls.vcf.gz | grep '^#'; (zcat calls.vcf.gz | grep -v '^#';"
               " printf 'chr2\\t150050\\t.\\tA\\tG\\t60\\t.\\tDP=150;FS=45.000;QD=0.40;ReadPosRankSum=-3.000;"
               "SOR=4.000\\tGT\\t0/1\\n') | sort -k1,1V -k2,2n) | bgzip > poor.vcf.gz && tabix -p vcf poor.vcf.gz"
               " && zcat $dbsnp | awk 'BEGIN { OFS = \"\\t\" } !/^#/ { $2 += 1 } 1' | bgzip > off.vcf.gz"
               " && tabix -p vcf off.vcf.gz"
               " && zcat $dbsnp | awk '!/^#/ { print $1 \":\" $2 }' > known.txt && zcat calls.vcf.gz"
               " | awk 'BEGIN { OFS = \"\\t\"; while ((getline k < \"known.txt\") > 0) known[k] = 1 }"
               " !/^#/ && !done && (($1 \":\" $2) in known) { sub(/QD=[^;]*/, \"QD=1e5\", $8); done = 1 } 1'"
               " | bgzip > far.vcf.gz && tabix -p vcf far.vcf.gz");
    const std::string dbsnp = kit + "/dbsnp.vcf.gz", poor = d.path("poor.vcf.gz");
    auto varcal = [&](const std::string& vcf, const std::string& resource, const std::vector<std::string>& extra) {
        std::vector<std::string> w = kitVarCal(kit, "2", vcf, resource, d.path("t.tranches"), extra);
        w.push_back(d.path("t.recal.vcf.gz"));
        for (const char* f : {"t.recal.vcf.gz", "t.recal.vcf.gz.tbi", "t.tranches"})
            std::remove(d.path(f).c_str());
        return runDriver(w);
    };
    auto expectSound = [&](const ChildResult& run, const std::string& vcf, const std::string& what) {
        ASSERT_EQ(run.status, 0) << what << "\n" << run.err;
        EXPECT_EQ(run.err.find("the negative training set is"), std::string::npos) << what;
        const std::vector<std::string> lines = splitLines(runCommand(
            "bcftools query -f '%POS\\t%VQSLOD\\n' " + shellQuote(d.path("t.recal.vcf.gz")) + " | sort -k2,2g"));
        ASSERT_GT(lines.size(), 900u) << what;
        const double lowest = std::stod(lines.front().substr(lines.front().find('\t') + 1));
        const double highest = std::stod(lines.back().substr(lines.back().find('\t') + 1));
        EXPECT_GE(lowest, -4000) << what;
        EXPECT_LE(highest, 50) << what;
        if (vcf != poor)
            return;
        size_t rank = 0;
        while (rank < lines.size() && lines[rank].compare(0, 7, "150050\t") != 0)
            ++rank;
        EXPECT_LT(rank, lines.size() / 100) << what;
    };
    const struct {
        const char* what;
        std::string vcf, resource;
        std::vector<std::string> extra;
        int status;
        std::string says;
    } cases[] = {
        {"one negative site",
         poor,
         dbsnp,
         {"--bad_lod_thresh", "-10"},
         0,
         "\nWarning: VarCal: the negative training set is too small: 1 site within --std_thresh 10 standard deviations "
         "of every annotation's mean (990 of the 991) scores below --bad_lod_thresh -10, fewer than the 60 that 2 "
         "Gaussians of 4 annotations need (30 each, two for each parameter it learns), so the negative model learns "
         "nothing and each VQSLOD is the site's prior and positive score alone; the run goes on (--bad_lod_thresh "
         "-2.9 gives the negative model 96 sites)\n"},
        {"three negative sites",
         poor,
         dbsnp,
         {"--bad_lod_thresh", "-8"},
         0,
         "\nWarning: VarCal: the negative training set is too small: 3 sites within --std_thresh 10 standard "
         "deviations of every annotation's mean (990 of the 991) score below --bad_lod_thresh -8, fewer than the 60"},
        // Ten scored VQSLOD=inf and twelve could not be scored.
        {"ten negative sites",
         poor,
         dbsnp,
         {"--bad_lod_thresh", "-6.4"},
         0,
         "\nWarning: VarCal: the negative training set is too small: 10 sites within"},
        {"one site short of the bar",
         poor,
         dbsnp,
         {"--bad_lod_thresh", "-3.4"},
         0,
         "\nWarning: VarCal: the negative training set is too small: 59 sites within --std_thresh 10 standard "
         "deviations of every annotation's mean (990 of the 991) score below --bad_lod_thresh -3.4, fewer than the 60"},
        {"past the bar", poor, dbsnp, {"--bad_lod_thresh", "-3.3"}, 0, "\nnegative training data size 66\n"},
        // A Gaussian of a larger set that holds a few sites alike.
        {"a Gaussian of too few sites",
         poor,
         dbsnp,
         {"--bad_lod_thresh", "-2.8"},
         255,
         "\n949 of the 991 sites of var_type SNP score an infinite VQSLOD (the first at chr1:387): the negative model "
         "(2 Gaussians trained on 108 sites) gives them a density no Gaussian held in doubles gives. Give it more "
         "sites: --bad_lod_thresh "},
        {"a Gaussian of too few sites, another seed",
         poor,
         dbsnp,
         {"--srand", "2", "--max_neg_gaussians", "3", "--bad_lod_thresh", "-2.2"},
         1,
         "\nVarCal failed\nVarCal: the negative model (3 Gaussians trained on 236 sites) could not score every site: a "
         "Gaussian that holds fewer than 5 of its sites has no covariance of full rank: give it more sites: "
         "--bad_lod_thresh "},
        {"a resource one base off",
         poor,
         d.path("off.vcf.gz"),
         {"--max_gaussians", "8"},
         1,
         "\nVarCal failed\nVarCal: the positive training set is too small: 24 sites, fewer than the 40 that 8 "
         "Gaussians of 4 annotations need (5 each), so the positive model learns nothing: give --max_gaussians 1\n"},
        {"a resource one base off, 3 Gaussians",
         poor,
         d.path("off.vcf.gz"),
         {"--max_gaussians", "3"},
         1,
         "\nVarCal failed\nVarCal: the positive model (3 Gaussians trained on 24 sites) scores 1 site above the "
         "density its Gaussians reach at their means (the first at chr3:125990): a Gaussian that holds fewer than 5 "
         "of the sites has a covariance whose inverse lost its precision: give --max_gaussians 1\n"},
        {"a QD of 1e5",
         d.path("far.vcf.gz"),
         dbsnp,
         {},
         0,
         "\nWarning: VarCal: the negative training set is too small: 3 sites within --std_thresh 10 standard "
         "deviations of every annotation's mean (989 of the 990) score below --bad_lod_thresh -5"},
    };
    for (const auto& c : cases) {
        const ChildResult r = varcal(c.vcf, c.resource, c.extra);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(exists(d.path("t.recal.vcf.gz"))) << c.what;
        } else if (r.err.find("Warning: VarCal: the negative") == std::string::npos) {
            expectSound(r, c.vcf, c.what);
            continue;
        } else {
            // The model that learnt nothing leaves each VQSLOD the prior
            // and positive score, which are sound.
            ChildResult quiet = r;
            const std::string warning = linesStarting(r.err, "Warning: VarCal: the negative");
            quiet.err.erase(quiet.err.find(warning), warning.size());
            expectSound(quiet, c.vcf, c.what);
        }
        const std::vector<std::string> advice = adviceWords(r.err);
        ASSERT_FALSE(advice.empty()) << c.what;
        std::vector<std::string> followed = c.extra;
        followed.insert(followed.end(), advice.begin(), advice.end());
        expectSound(varcal(c.vcf, c.resource, followed), c.vcf, std::string(c.what) + ", advice followed");
    }
}

}  // namespace
