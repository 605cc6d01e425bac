// ContaminationAssessment: the population and genotype parsers, the
// option checks, estimates of mixtures made from the small kit
// (make_contam.py), their invariance, the whole table against an
// independent model (contam_model.py), and the runs that end with statuses
// 1 to 4.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "algo/onco/contamination/contamination.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/sharedfixture.h"
#include "common/shell.h"

namespace {

// Set during static initialisation, before gtest runs a test. The kit's files are reached as kKit
// + "/name", so the value is used without a trailing slash.
const std::string kKit = kitDir();

// True for whatever stat can reach, a directory included. Every stat failure reads as false, so a
// false answer can also come from a folder that may not be searched.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Starts with one empty field and opens another at each tab, so n tabs give n + 1 fields and empty
// ones keep their place: "a\t\tb" gives "a", "" and "b". Even an empty line gives one field, which
// is why callers may read [0] unchecked, while a higher index needs a known column count.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> f(1);
    for (char c : line)
        if (c == '\t')
            f.emplace_back();
        else
            f.back().push_back(c);
    return f;
}

// The sites and the mixtures, made once for every test process of the
// build tree (they take make_contam.py about 20 s of CPU); each test
// process writes its outputs in a scratch folder of its own.
class Mixtures : public ::testing::Test {
protected:
    // These four are what the suite reads from the kit: the reference for every run, and the two
    // BAMs and the truth VCF as inputs of the script. An empty result counts as nothing missing.
    static std::string missingKit() { return missingKitFiles({"ref.fa", "sample.bam", "normal.bam", "truth.vcf.gz"}); }
    // Returns early when the kit or samtools is absent, leaving fixture empty and scratch null.
    // SetUp repeats the same two checks for each test, so path() must not be called before SetUp
    // has passed, as it dereferences scratch.
    static void SetUpTestSuite()
    {
        if (!missingKit().empty() || !missingProgram("samtools").empty())
            return;
        const std::string script = sourcePath("tests/algo/onco/make_contam.py");
        // The builder gets the folder to fill and reports by its bool whether the script
        // succeeded. It uses EXPECT_EQ, not ASSERT_EQ, because gtest's fatal assertions return
        // void and would not compile in a lambda that returns a value. The last arguments, 0 1 2
        // 5, are the percentages behind the names mix_0.bam to mix_5.bam, so a test wanting
        // another mixture has to extend that list.
        fixture = sharedFixture("contam", {script, kKit + "/sample.bam", kKit + "/normal.bam", kKit + "/truth.vcf.gz"},
                                [&script](const std::string& dir) {
                                    int status = -1;
                                    const std::string out =
                                        runCommand("/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(kKit) +
                                                       " " + shellQuote(dir) + " 0 1 2 5",
                                                   &status);
                                    EXPECT_EQ(status, 0) << out;
                                    return status == 0;
                                });
        scratch = new ScratchDir("contam");
    }
    // Deleting a null pointer does nothing, so this also serves a suite whose setup returned
    // early. The reset matters because ContaminationSites inherits these statics and goes through
    // its own setup and teardown in the same process.
    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }
    // The order separates the causes: with the kit and samtools both there, an empty fixture means
    // that making the mixtures failed, and that is a test failure and not a skip.
    void SetUp() override
    {
        SKIP_OR_FAIL_KIT(missingKit());
        REQUIRE_PROGRAM("samtools");
        ASSERT_FALSE(fixture.empty());
    }
    // A file of the shared fixture: pop.vcf.gz, gt.vcf.gz, mix_F.bam.
    static std::string kit(const std::string& name) { return fixture + "/" + name; }
    // A file of this process's own scratch folder.
    static std::string path(const std::string& name) { return scratch->path(name); }
    // A run over `bam`; the table's lines.
    static ChildResult run(const std::string& bam, const std::vector<std::string>& options, const std::string& out,
                           const std::string& threads = "8", const std::function<void()>& before = nullptr)
    {
        // The fixture's two VCFs are defaults. The caller's options go after them, so a case can
        // name --pop_vcf or --genotype_vcf a second time and have its own value used, as
        // NoDataStatuses does.
        std::vector<std::string> args = {"-t",
                                         threads,
                                         "-r",
                                         kKit + "/ref.fa",
                                         "-i",
                                         bam,
                                         "--algo",
                                         "ContaminationAssessment",
                                         "--pop_vcf",
                                         kit("pop.vcf.gz"),
                                         "--genotype_vcf",
                                         kit("gt.vcf.gz")};
        args.insert(args.end(), options.begin(), options.end());
        // The output path is the positional argument and goes after every option. The caller gets
        // the child's status and error text back and reads the table from this path itself.
        args.push_back(out);
        return runDriver(args, before);
    }
    // Folder of the shared files; empty until the setup has succeeded, which SetUp uses as its
    // test for success.
    static std::string fixture;
    // Owned by the running suite: created at the end of SetUpTestSuite and deleted in
    // TearDownTestSuite. It is shared by the suite's tests, so their output names must not clash
    // where one test relies on a file it wrote earlier.
    static ScratchDir* scratch;
};

std::string Mixtures::fixture;
ScratchDir* Mixtures::scratch = nullptr;

// Adds nothing but a suite name. gtest runs the inherited suite setup again for it, which gives
// its tests a new scratch folder over the same shared fixture.
class ContaminationSites : public Mixtures {};

}  // namespace

// Pins three outcomes of the parser: sound (true, no problem), absent or missing (false, no
// problem) and malformed (false, with a problem). The second and third return the same value, so
// the problem text alone tells a caller whether to drop the site or stop. A later sound entry also
// rescues an earlier bad one, as in "CEU=={A=0.9,G=0.1};CEU={C=0.2,T=0.8}".
TEST(ContaminationParsers, PopulationFrequency)
{
    struct Case {
        const char* info;
        bool ok;
        // The larger frequency decides which allele is major, not the order in the text:
        // T=0.25,C=0.75 gives major C and minor T.
        char major, minor;
        // Expected frequency of the minor allele. The A/G cases write it as the complement of the
        // major's, 1 - 0.9, which as a double differs slightly from 0.1; the tolerance of 1e-12
        // accepts both.
        double frequency;
        // Malformed: what the reason holds; null for a sound or absent entry.
        const char* problem;
    } cases[] = {
        {"CEU={A=0.9,G=0.1}", true, 'A', 'G', 1 - 0.9, nullptr},
        {"DP=3;CEU={T=0.25,C=0.75};X=1", true, 'C', 'T', 0.25, nullptr},
        {"XCEU={A=0.9,G=0.1}", true, 'A', 'G', 1 - 0.9, nullptr},
        // Alleles compare without case.
        {"CEU={a=0.9,g=0.1}", true, 'A', 'G', 1 - 0.9, nullptr},
        {"YRI={A=0.9,G=0.1}", false, 0, 0, 0, nullptr},
        {"XCEU=garbage", false, 0, 0, 0, nullptr},
        {"CEU=={A=0.9,G=0.1};CEU={C=0.2,T=0.8}", true, 'T', 'C', 0.2, nullptr},
        // VCF's missing value: no frequency, the site is left out.
        {"CEU=.", false, 0, 0, 0, nullptr},
        {"DP=3;CEU=.;YRI={A=0.9,G=0.1}", false, 0, 0, 0, nullptr},
        // The population's entry there, but no frequencies of bases.
        {"CEU=={A=0.9,G=0.1}", false, 0, 0, 0, "INFO CEU=={A=0.9,G=0.1} is not CEU={BASE=FREQUENCY,BASE=FREQUENCY}"},
        {"DP=3;CEU=garbage", false, 0, 0, 0, "INFO CEU=garbage is not CEU={BASE=FREQUENCY,BASE=FREQUENCY}"},
        {"CEU", false, 0, 0, 0, "INFO CEU= is not"},
        {"CEU={A=0.9,G=0.1", false, 0, 0, 0, "INFO CEU={A=0.9,G=0.1 is not"},
        {"CEU={A=0.9}", false, 0, 0, 0, "INFO CEU: one allele, where a site has two"},
        {"CEU={A=1.5,G=-0.5}", false, 0, 0, 0, "INFO CEU: the frequency \"1.5\" of A is not a number in [0, 1]"},
        {"CEU={A=0.5,G=-0.5}", false, 0, 0, 0, "the frequency \"-0.5\" of G is not a number in [0, 1]"},
        {"CEU={A=nan,G=nan}", false, 0, 0, 0, "the frequency \"nan\" of A is not"},
        {"CEU={A=,G=0.1}", false, 0, 0, 0, "\"A=\" is not BASE=FREQUENCY"},
        {"CEU={A=0.9x,G=0.1}", false, 0, 0, 0, "the frequency \"0.9x\" of A"},
        {"CEU={-=0.9,G=0.1}", false, 0, 0, 0, "\"-=0.9\" is not BASE=FREQUENCY"},
    };
    for (const Case& c : cases) {
        // Both are new for each case, so alleles or a problem left by the previous text cannot
        // satisfy the checks of this one.
        ContaminationAssessment::SiteAlleles a;
        std::string problem;
        EXPECT_EQ(ContaminationAssessment::parsePopulationFrequency(c.info, "CEU", a, &problem), c.ok) << c.info;
        if (c.problem)
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.info << ": " << problem;
        else
            EXPECT_EQ(problem, "") << c.info;
        // After a false return the alleles carry no expectation, so they are compared for sound
        // entries alone.
        if (!c.ok)
            continue;
        EXPECT_EQ(a.major, c.major) << c.info;
        EXPECT_EQ(a.minor, c.minor) << c.info;
        EXPECT_NEAR(a.minorFrequency, c.frequency, 1e-12) << c.info;
    }
}

// Just the unphased text 1/1 counts as homozygous for the alternative allele. "1|1", "0/1", "./."
// and "2/10" are well formed but false, and so is a FORMAT without GT. The place of GT in FORMAT
// selects the sample's subfield: "DP:GT" with "30:1/1" reads 1/1.
TEST(ContaminationParsers, HomAltGenotype)
{
    struct Case {
        const char* format;
        // The sample columns joined by tabs. The table asks for index 0, so "0/0\t1/1" is false
        // although the second sample is 1/1.
        const char* samples;
        bool homAlt;
        // Whether a problem must be reported. An empty GT, as in ":3", is malformed, whereas "."
        // is a valid missing call.
        bool malformed;
    } cases[] = {
        {"GT", "1/1", true, false},       {"GT:DP", "1/1:30", true, false}, {"DP:GT", "30:1/1\t0/0", true, false},
        {"GT", "1|1", false, false},      {"GT", "0/1", false, false},      {"DP", "1/1", false, false},
        {"GT", "0/0\t1/1", false, false}, {"GT", "./.", false, false},      {"GT:DP", "2/10:3", false, false},
        {"GT", ".", false, false},        {"GT:DP", "1/1x:3", false, true}, {"GT", "x/y", false, true},
        {"GT", "", false, true},          {"GT", "1/", false, true},        {"GT:DP", ":3", false, true},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(ContaminationAssessment::isHomAltGenotype(c.format, c.samples, 0, &problem), c.homAlt)
            << c.format << " " << c.samples;
        EXPECT_EQ(!problem.empty(), c.malformed) << c.format << " " << c.samples << ": " << problem;
    }
    std::string problem;
    // The table above checks only that some problem was given; this pins its full wording once.
    EXPECT_FALSE(ContaminationAssessment::isHomAltGenotype("GT", "x/y", 0, &problem));
    EXPECT_EQ(problem, "GT \"x/y\" of the first sample is not a genotype (alleles 0, 1, ... or . joined by / or |)");
    // The same columns that are false for sample 0 are true for sample 1, which shows that the
    // index is honoured. The call also leaves out the problem pointer, so that argument is
    // optional.
    EXPECT_TRUE(ContaminationAssessment::isHomAltGenotype("GT", "0/0\t1/1", 1));
}

TEST(ContaminationModel, SiteGridAndHalfProbability)
{
    // Only matching bases: the largest likelihood at the smallest fraction.
    std::vector<uint8_t> codes(30, 2), quals(30, 30);
    std::vector<double> ll;
    // The grid runs from the largest fraction at index 0 to the smallest at the last index, so
    // 1001 points put the smallest at index 1000.
    ContaminationAssessment::siteLikelihoods(ll, 1001, 'G', 'A', 0.2, codes.data(), quals.data(), codes.size());
    ASSERT_EQ(ll.size(), 1001u);
    // The strict comparison keeps the first of equal values. Ending at the last index therefore
    // proves that its likelihood is greater than every one before it, which a flat grid would not
    // pass.
    size_t best = 0;
    for (size_t l = 1; l < ll.size(); ++l)
        if (ll[l] > ll[best])
            best = l;
    EXPECT_EQ(best, 1000u);
    // No bases: 0 everywhere and p = 0.5.
    ContaminationAssessment::siteLikelihoods(ll, 11, 'G', 'A', 0.2, codes.data(), quals.data(), 0);
    // ll still held 1001 values from the call before, so this equality also shows that the
    // function resizes the vector and overwrites what was in it.
    EXPECT_EQ(ll, std::vector<double>(11, 0.0));
    // halfOrMore(m, n) is the chance that a Beta(m + 1, n + 1) variable exceeds one half, that is
    // 1 - I(0.5; m + 1, n + 1). With no counts this is the uniform distribution, hence exactly
    // 0.5.
    EXPECT_NEAR(ContaminationAssessment::halfOrMore(0, 0), 0.5, 1e-15);
    // Against scipy's regularised incomplete beta.
    for (auto mm : {std::pair<int, int>{3, 30}, {10, 10}, {0, 45}, {40, 2}}) {
        // Python's repr prints enough digits for std::stod to get the same double back, so the
        // tolerance covers just the difference between the two computations. Without scipy the
        // output does not start with a number, std::stod throws and the test fails.
        std::string want =
            runCommand("/usr/bin/python3 -c 'from scipy.special import betainc; print(repr(1 - "
                       "betainc(" +
                       std::to_string(mm.first + 1) + ", " + std::to_string(mm.second + 1) + ", 0.5)))'");
        EXPECT_NEAR(ContaminationAssessment::halfOrMore(mm.first, mm.second), std::stod(want), 1e-12)
            << mm.first << " " << mm.second;
    }
}

TEST_F(Mixtures, EstimatesOfKnownMixtures)
{
    // The percentage serves twice: it selects the mixture's BAM and is the value the estimate is
    // compared with.
    for (int percent : {0, 1, 2, 5}) {
        std::string out = path("c" + std::to_string(percent) + ".tsv");
        ChildResult r = run(kit("mix_" + std::to_string(percent) + ".bam"), {"--type", "SAMPLE"}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = splitLines(readWhole(out));
        // One header and one row, as the mixture holds a single sample. The assertion is fatal
        // because lines[1] is read below.
        ASSERT_EQ(lines.size(), 2u) << readWhole(out);
        EXPECT_EQ(lines[0], "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
                            "confidence_interval_95_low\tconfidence_interval_95_high\tsites");
        std::vector<std::string> f = fieldsOf(lines[1]);
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[0], "NA0001");
        EXPECT_EQ(f[1], "CEU");
        EXPECT_EQ(f[2], "n/a");
        double c = std::stod(f[3]);
        // The column is in percent, so the tolerance is one percentage point: the 5 % mixture may
        // read from 4 to 6. The interval need not contain the true percentage, only the estimate
        // itself.
        EXPECT_NEAR(c, percent, 1.0) << lines[1];
        EXPECT_LE(std::stod(f[5]), c);
        EXPECT_GE(std::stod(f[6]), c);
        if (percent == 0) {
            // The tolerance above would accept 0.000 or 0.900 for the unmixed BAM, so its text is
            // pinned exactly.
            EXPECT_EQ(f[3], "0.100");
        }
    }
}

// Runs the same BAM with 8 threads and with 1 and compares table and base report as whole texts,
// so a row order or rounding that depended on the threads would show.
TEST_F(Mixtures, ReadGroupsBaseReportAndThreads)
{
    const std::string bam = kit("mix_2.bam");
    ChildResult r = run(bam, {"--type", "READGROUP", "--base_report", path("br8.tsv")}, path("rg8.tsv"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(readWhole(path("rg8.tsv")));
    // Takes the second field of each @RG line and cuts its first three characters, "ID:". This
    // relies on ID being the first tag of the line. The order is kept, so the comparison below
    // also requires the table's rows to follow the header's order.
    std::string ids = runCommand("samtools view -H " + bam + " | awk -F'\\t' '$1 == \"@RG\" {print substr($2, 4)}'");
    std::vector<std::string> names;
    for (size_t i = 1; i < lines.size(); ++i)
        names.push_back(fieldsOf(lines[i])[0]);
    EXPECT_EQ(names, splitLines(ids));
    r = run(bam, {"--type", "READGROUP", "--base_report", path("br1.tsv")}, path("rg1.tsv"), "1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(path("rg1.tsv")), readWhole(path("rg8.tsv")));
    EXPECT_EQ(readWhole(path("br1.tsv")), readWhole(path("br8.tsv")));
    // The report's counts per site and group equal samtools' at the sites.
    std::vector<std::string> report = splitLines(readWhole(path("br8.tsv")));
    // Guards the read of report[1] below and shows that the report covers many sites and is more
    // than a header.
    ASSERT_GT(report.size(), 100u);
    EXPECT_EQ(fieldsOf(report[0]).size(), 15u);
    std::vector<std::string> first = fieldsOf(report[1]);
    std::string region = first[1] + ":" + first[2] + "-" + first[2];
    // The mask 0x704 drops unmapped (0x4), secondary (0x100), failed (0x200) and duplicate (0x400)
    // reads. samtools counts reads that overlap the position, including those whose base there is
    // of low quality, deleted or a third allele. Its number is therefore an upper bound for the
    // two allele counts, and the check is "at least".
    std::string pile =
        runCommand("samtools view -F 0x704 -q 20 -r " + first[0] + " " + bam + " " + region + " | wc -l");
    EXPECT_GE(std::stoi(pile), std::stoi(first[9]) + std::stoi(first[10]));
}

TEST_F(Mixtures, WholeTableAgainstAModelAndTheLastThresholdWins)
{
    // contam_model.py makes the pileups with pysam and the estimate with
    // numpy and scipy from the rules; its table text must be ours, for each
    // grouping and with trimming at work.
    struct Case {
        std::vector<std::string> options;
        // Used both as the model's command words and as the key of its table in the output, so the
        // two must stay the same text and each case needs its own.
        std::string modelArgs;
    } cases[] = {
        {{"--type", "SAMPLE"}, "SAMPLE"},
        {{"--type", "READGROUP"}, "READGROUP"},
        {{"--type", "META"}, "META"},
        {{"--type", "READGROUP", "--trim_frac", "0.05", "--trim_thresh", "0"}, "READGROUP 0.05 0"},
    };
    for (const std::string mix : {"mix_1.bam", "mix_5.bam"}) {
        // One start of the model gives every case's table of the mixture
        // (its pileups made once), each after a line "== " and its settings.
        std::string settings;
        // Joins the cases with " + ", giving "SAMPLE + READGROUP + META + READGROUP 0.05 0" for
        // the four above.
        for (const Case& c : cases)
            settings += (settings.empty() ? "" : " + ") + c.modelArgs;
        const std::string model =
            runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/onco/contam_model.py")) + " " +
                       shellQuote(kit(mix)) + " " + shellQuote(kit("pop.vcf.gz")) + " " + shellQuote(kit("gt.vcf.gz")) +
                       " " + settings);
        std::map<std::string, std::string> tables;
        // Points at the table being filled. It is null until the first "== " line, so anything
        // printed before that is ignored. References into a std::map stay valid when other keys
        // are inserted, so the pointer survives them.
        std::string* table = nullptr;
        for (const std::string& line : splitLines(model)) {
            if (line.compare(0, 3, "== ") == 0)
                table = &tables[line.substr(3)];
            else if (table)
                *table += line + "\n";
        }
        // Catches a model that failed or stopped early, and two cases with the same settings,
        // which would share one key. Without it the lookup below would insert an empty table for a
        // missing key and the message would not show what the model printed.
        ASSERT_EQ(tables.size(), sizeof cases / sizeof cases[0]) << model;
        for (const Case& c : cases) {
            // One name serves all cases and is overwritten each time. The fatal check of the
            // status keeps a failed run from being compared through the previous case's output.
            const std::string out = path("model_ours.tsv");
            ChildResult r = run(kit(mix), c.options, out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readWhole(out), tables[c.modelArgs]) << mix << " " << c.modelArgs;
        }
    }

    // beta_thresh is the other name of trim_thresh: whichever comes last
    // sets it. At 0 every record may be trimmed (the first k go), at 1 none
    // below certainty, so the two tables differ.
    const std::string bam = kit("mix_2.bam");
    struct Named {
        std::vector<std::string> options;
        const char* out;
    } named[] = {
        {{"--trim_thresh", "0"}, "t0.tsv"},
        {{"--trim_thresh", "1"}, "t1.tsv"},
        {{"--trim_thresh", "1", "--beta_thresh", "0"}, "tb0.tsv"},
        {{"--beta_thresh", "0", "--trim_thresh", "1"}, "bt1.tsv"},
        {{"--beta_thresh", "1", "--beta_thresh", "0"}, "bb0.tsv"},
    };
    // The cases cover both orders of the two names and one name repeated. "--trim_thresh 1
    // --beta_thresh 0" has to act as 0 and equal t0, and the reverse order has to act as 1 and
    // equal t1.
    for (const Named& c : named) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--type", "SAMPLE", "--trim_frac", "0.05"});
        ChildResult r = run(bam, options, path(c.out));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string t0 = readWhole(path("t0.tsv")), t1 = readWhole(path("t1.tsv"));
    // If both thresholds gave the same table, the three equalities below would hold whichever
    // option won, so the test stops here.
    ASSERT_NE(t0, t1) << "the threshold changes nothing here";
    EXPECT_EQ(readWhole(path("tb0.tsv")), t0);
    EXPECT_EQ(readWhole(path("bt1.tsv")), t1);
    EXPECT_EQ(readWhole(path("bb0.tsv")), t0);
}

// The traces of dbglevel 3 over a few sites: per site its pileup, its
// counts, its line with the individual's allele, its base report row and
// its likelihood grid (bit 0); per group the site list, the trimmed and the
// accumulated sites, the normalised weights and the output row (bit 1).
// The table and the base report are byte for byte those of a run without.
TEST_F(Mixtures, DebugTracesChangeNothing)
{
    // Error text of each run, keyed by whether it was traced; both are needed after the loop.
    std::map<bool, std::string> err;
    for (const bool traced : {false, true}) {
        const std::string tag = traced ? "dbg" : "plain";
        // The interval keeps the trace short. With so few bases --min_basecount has to be lowered,
        // as a run whose total falls below it ends with status 4 and writes no row.
        const std::vector<std::string> args = {"-t",
                                               "2",
                                               "-r",
                                               kKit + "/ref.fa",
                                               "--interval",
                                               "chr1:1-60000",
                                               "-i",
                                               kit("mix_2.bam"),
                                               "--algo",
                                               "ContaminationAssessment",
                                               "--pop_vcf",
                                               kit("pop.vcf.gz"),
                                               "--genotype_vcf",
                                               kit("gt.vcf.gz"),
                                               "--min_basecount",
                                               "1",
                                               "--base_report",
                                               path(tag + "_br.tsv"),
                                               path(tag + ".tsv")};
        // Both branches set the state outright: the overwrite flag of setenv replaces an inherited
        // dbglevel, and unsetenv removes one, so the plain run stays plain even when the tests
        // were started with tracing on.
        const ChildResult r = runDriver(args, [traced] {
            if (traced)
                setenv("dbglevel", "3", 1);
            else
                unsetenv("dbglevel");
        });
        ASSERT_EQ(r.status, 0) << r.err;
        err[traced] = r.err;
    }
    EXPECT_EQ(readWhole(path("dbg.tsv")), readWhole(path("plain.tsv")));
    EXPECT_EQ(readWhole(path("dbg_br.tsv")), readWhole(path("plain_br.tsv")));
    const std::vector<std::string> table = splitLines(readWhole(path("dbg.tsv")));
    ASSERT_EQ(table.size(), 2u);
    const std::string& trace = err[true];
    // The leading newline in each label demands that it starts a line, so the same words inside
    // another trace line do not count.
    for (const char* label :
         {"\npileup chr1:", "\ncounts chr1:", "\nbase report row: META\tchr1\t", "\nlikelihoods chr1:",
          "\nsites META: ", "\ntrimmed META: ", "\naccumulated META: ", "\nweights META: best bin "})
        EXPECT_NE(trace.find(label), std::string::npos) << label;
    // The traced row has to be the table's row character for character, between line breaks. The
    // failure message is cut to 2000 characters because the trace holds whole likelihood grids.
    EXPECT_NE(trace.find("\nrow: " + table[1] + "\n"), std::string::npos) << trace.substr(0, 2000);
    EXPECT_EQ(err[false].find("\npileup "), std::string::npos);
    // Every site line names the individual's allele, which is the site's
    // minor allele here.
    size_t sites = 0;
    for (const std::string& line : splitLines(trace)) {
        // The space after "site" matters: it keeps the group's "sites META: " line out of the
        // count.
        if (line.compare(0, 5, "site ") != 0)
            continue;
        ++sites;
        const size_t at = line.find(" allele ");
        ASSERT_NE(at, std::string::npos) << line;
        // The two offsets are the lengths of " allele " (8) and " minor " (7), so each substring
        // is the single base after its label.
        EXPECT_EQ(line.substr(at + 8, 1), line.substr(line.find(" minor ") + 7, 1)) << line;
    }
    // 17 sites, none trimmed (1 % of them is less than one).
    EXPECT_EQ(sites, std::stoul(fieldsOf(table[1]).back()));
}

// Each case takes away what one stage needs: population sites, homozygous genotypes, depth, then
// total bases. The sed command is anchored at the line's end, so it rewrites the last sample
// column, 1/1 to 0/1, and leaves no homozygous site.
TEST_F(ContaminationSites, NoDataStatuses)
{
    // A genotype file where the individual is heterozygous everywhere.
    runCommand("zcat " + kit("gt.vcf.gz") + " | sed 's|\\t1/1$|\\t0/1|' | bgzip -c > " + path("het.vcf.gz") +
               " && tabix -f -p vcf " + path("het.vcf.gz"));
    struct Case {
        std::vector<std::string> options;
        int status;
        // Text to find in the error output. Where next is set, this must end with its newline,
        // because the check of the following line starts right behind it.
        const char* warning;
        // The line after the warning, naming the file at fault; empty when
        // none is checked.
        std::string next;
    } cases[] = {
        {{"--population", "YRI"},
         1,
         "WARN :no valid site having variant for population YRI\n",
         "WARN :no record of " + kit("pop.vcf.gz") +
             " (--pop_vcf) inside the intervals has a one-base REF and ALT and INFO "
             "YRI={BASE=FREQUENCY,BASE=FREQUENCY}\n"},
        {{"--genotype_vcf", path("het.vcf.gz")},
         2,
         "WARN :no valid hom variant site from genotype vcf\n",
         "WARN :no record of " + path("het.vcf.gz") + " (--genotype_vcf) at a site of " + kit("pop.vcf.gz") +
             " has a one-base REF and ALT and reads 1/1 in the GT of its first sample\n"},
        // The two files swapped: the genotypes hold no population.
        {{"--pop_vcf", kit("gt.vcf.gz"), "--genotype_vcf", kit("pop.vcf.gz")},
         1,
         "WARN :no valid site having variant for population CEU\n",
         "WARN :no record of " + kit("gt.vcf.gz") + " (--pop_vcf) inside the intervals"},
        {{"--min_depth", "100000"}, 3, "WARN :no valid site with enough read coverage", ""},
        {{"--min_basecount", "100000000"}, 4, "cnt of total valid bases (", ""},
    };
    for (const Case& c : cases) {
        // A folder for each case, so the listing at the end sees the files of this run alone.
        ScratchDir out("contam-status");
        std::vector<std::string> options = c.options;
        options.push_back("--base_report");
        options.push_back(out.path("br.tsv"));
        ChildResult r = run(kKit + "/sample.bam", options, out.path("c.tsv"));
        EXPECT_EQ(r.status, c.status) << r.err;
        const size_t at = r.err.find(c.warning);
        ASSERT_NE(at, std::string::npos) << r.err;
        if (!c.next.empty()) {
            // The next line follows the warning's, after its time and tag.
            const size_t line = at + strlen(c.warning);
            // The tag with its two spaces is 25 characters, so text + 25 is where the message
            // begins. Comparing the first newline after the warning with the first one after the
            // tag proves that the tag stands on the very next line and not further down. The
            // compare covers just the length of next, so a case may give the beginning of a line.
            const size_t text = r.err.find(" ContaminationAssessment ", line);
            ASSERT_NE(text, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n', line), r.err.find('\n', text)) << r.err;
            EXPECT_EQ(r.err.compare(text + 25, c.next.size(), c.next), 0) << r.err;
        }
        // A run without data still writes its outputs; the table then holds the header alone.
        EXPECT_EQ(splitLines(readWhole(out.path("c.tsv"))).size(), 1u);
        EXPECT_TRUE(exists(out.path("br.tsv")));
        // The run directory is gone: only the two outputs are left.
        EXPECT_EQ(runCommand("ls -A " + out.dir() + " | sort"), "br.tsv\nc.tsv\n");
    }
}

// Every case ends with the message of an option check. The values p and g name no files made here,
// so the message has to appear without either being read. "2O" ends in the letter O, which shows
// that a number must be valid to its last character, and "meta" shows that types are
// case-sensitive.
TEST(ContaminationOptions, ConstructionMessages)
{
    ScratchDir dir("contam-options");
    const std::string ref = dir.path("ref.fa");
    writeRandomReference(ref, "chr1", 1000, 3);
    // A header without reads is enough for these checks. The length in @SQ must match the 1000
    // bases of the reference written above.
    writeWhole(dir.path("r.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:S\n");
    REQUIRE_PROGRAM("samtools");
    runCommand("samtools view -b -o " + dir.path("r.bam") + " " + dir.path("r.sam") + " && samtools index " +
               dir.path("r.bam"));
    // The shared words carry no output path; the cases add it, and the one for the missing output
    // file leaves it out.
    const std::vector<std::string> base = {"-r", ref, "-i", dir.path("r.bam"), "--algo", "ContaminationAssessment"};
    struct Case {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--type", "meta", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) meta"},
        {{"--genotype_vcf", "g", dir.path("o.tsv")}, "ContaminationAssessment: must provide population vcf name"},
        {{"--pop_vcf", "p", dir.path("o.tsv")}, "ContaminationAssessment: must provide genotype vcf name"},
        {{"--pop_vcf", "p", "--genotype_vcf", "g"}, "ContaminationAssessment: missing output file"},
        {{"--min_bq", "2O", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid min_bq 2O"},
        {{"--trim_frac", "x", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid trim_frac x"},
        {{"--bogus", "1", dir.path("o.tsv")}, "ContaminationAssessment: unknown option "},
        // Fractions outside [0, 1], negative qualities and counts, and a grid
        // finer than the documented bound.
        {{"--trim_frac", "1.5", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: trim_frac val 1.5 is out of range [0.000000, 1.000000]"},
        {{"--trim_thresh", "-0.1", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: trim_thresh val -0.1 is out of range"},
        {{"--min_bq", "-1", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid min_bq -1"},
        {{"--min_map_qual", "-5", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid min_map_qual -5"},
        {{"--min_basecount", "-1", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: invalid min_basecount -1"},
        {{"--precision", "1e-6", "--pop_vcf", "p", "--genotype_vcf", "g", dir.path("o.tsv")},
         "ContaminationAssessment: --precision 1e-06 is below 0.0001 (a grid of more than 1000001 points per site)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.words.begin(), c.words.end());
        ChildResult r = runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        // Status 1 is also how a run without a population site ends, so the message is what shows
        // that the option was refused.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir.path("o.tsv")));
    }
}

namespace {

// A small world of three informative sites: 40 reads over chr1:101-200,
// 36 with the individual's (minor) allele at each site and 4 with the
// population's major one; the genotype and population lines are the
// callers' to write.
struct SiteWorld {
    // Writes the reference, the reads and their index at once, so an object is ready for run() as
    // soon as it exists. The body may use sites because member initialisers run before it,
    // whatever the order of declaration.
    explicit SiteWorld(ScratchDir& d) : dir(d)
    {
        ref = dir.path("ref.fa");
        bases = writeRandomReference(ref, "chr1", 1000, 11);
        for (int pos : sites) {
            // Positions are 1-based and the string is 0-based. The major allele is the reference's
            // own base, which lets the VCF lines below use it as REF; the minor is A, or C where
            // the major is A, so the two differ.
            major.push_back(bases[static_cast<size_t>(pos - 1)]);
            minor.push_back(major.back() == 'A' ? 'C' : 'A');
        }
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:S\n";
        for (int r = 0; r < 40; ++r) {
            // Offset 100 is position 101, where every read starts, so site 121 falls on index 20
            // of the read. All reads share one start and stay in coordinate order without a sort.
            std::string seq = bases.substr(100, 100);
            for (size_t k = 0; k < sites.size(); ++k)
                seq[static_cast<size_t>(sites[k] - 101)] = r < 4 ? major[k] : minor[k];
            sam += "r" + std::to_string(r) + "\t0\tchr1\t101\t60\t100M\t*\t0\t0\t" + seq + "\t" +
                   std::string(100, 'I') + "\tRG:Z:a\n";
        }
        writeWhole(dir.path("r.sam"), sam);
        runCommand("samtools view -b -o " + dir.path("r.bam") + " " + dir.path("r.sam") + " && samtools index " +
                   dir.path("r.bam"));
    }
    // A bgzipped, indexed VCF of `records` (one per site, with the site's
    // CHROM and POS in front) named `name`.
    std::string vcf(const std::string& name, const std::vector<std::string>& records, bool genotypes) const
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n";
        text += genotypes ? "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                          : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // Needs a record for each site, in the order of sites, since tabix indexes only sorted
        // positions.
        for (size_t k = 0; k < sites.size(); ++k)
            text += "chr1\t" + std::to_string(sites[k]) + "\t.\t" + records[k] + "\n";
        const std::string path = dir.path(name);
        writeWhole(path, text);
        // bgzip replaces the plain file by the .gz one. The -f flags let a name be used again, as
        // the loop over malformed records does with p.vcf and g.vcf.
        runCommand("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
        return path + ".gz";
    }
    // The population line of site k: REF, ALT and INFO.
    std::string population(size_t k) const
    {
        // Starts from a std::string so that each + appends; a char plus a literal would be pointer
        // arithmetic. With major G and minor A the result is "G\tA\t.\t.\tCEU={G=0.9,A=0.1}".
        return std::string(1, major[k]) + "\t" + minor[k] + "\t.\t.\tCEU={" + major[k] + "=0.9," + minor[k] + "=0.1}";
    }
    // The genotype line of site k with ALT `alt` and genotype `gt`.
    std::string genotype(size_t k, char alt, const std::string& gt) const
    {
        return std::string(1, major[k]) + "\t" + alt + "\t.\t.\t.\tGT\t" + gt;
    }
    ChildResult run(const std::string& pop, const std::string& gt, const std::string& out) const
    {
        // Without --type the run groups as META, the name the messages below carry. Three sites of
        // 40 reads give 120 bases, well above the 10 asked for here.
        return runDriver({"-r", ref, "-i", dir.path("r.bam"), "--algo", "ContaminationAssessment", "--min_basecount",
                          "10", "--pop_vcf", pop, "--genotype_vcf", gt, out});
    }

    // Held by reference, so the folder must outlive this object.
    ScratchDir& dir;
    std::string ref, bases;
    // Ascending and within 101-200, the span of the reads; both the sequence edits and the index
    // of the VCFs rely on it.
    const std::vector<int> sites = {121, 141, 161};
    // One character per site, both indexed like sites.
    std::string major, minor;
};

}  // namespace

// Population frequencies and genotypes that are no values end the run
// (255) naming the file and line, instead of an estimate of 100 % or a
// site dropped unseen; alleles of the genotype VCF compare without case.
TEST(ContaminationInputs, MalformedRecordsAndLowerCaseAlleles)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("contam-inputs");
    SiteWorld w(dir);
    std::vector<std::string> pop, gt, lower;
    for (size_t k = 0; k < w.sites.size(); ++k) {
        pop.push_back(w.population(k));
        gt.push_back(w.genotype(k, w.minor[k], "1/1"));
        // Lower case in REF and ALT alike, so the run below shows that neither column's case
        // changes the table.
        lower.push_back(std::string(1, static_cast<char>(tolower(w.major[k]))) + "\t" +
                        static_cast<char>(tolower(w.minor[k])) + "\t.\t.\t.\tGT\t1/1");
    }
    const std::string popVcf = w.vcf("pop.vcf", pop, false), gtVcf = w.vcf("gt.vcf", gt, true);
    ChildResult sound = w.run(popVcf, gtVcf, dir.path("sound.tsv"));
    ASSERT_EQ(sound.status, 0) << sound.err;
    const std::vector<std::string> table = splitLines(readWhole(dir.path("sound.tsv")));
    ASSERT_EQ(table.size(), 2u);
    // 4 of 40 reads foreign at a minor frequency of 0.1: 4 / (40 * 0.9).
    EXPECT_NEAR(std::stod(fieldsOf(table[1])[3]), 11.1, 1.0) << table[1];
    EXPECT_EQ(fieldsOf(table[1]).back(), "3");
    // A site whose frequency is missing ("CEU=.") is left out of the estimate.
    std::vector<std::string> missing = pop;
    // Index 1 is the site at 141. Its record stays in place with an INFO that has no frequency, so
    // the count must fall from 3 to 2 while the run still succeeds.
    missing[1] = std::string(1, w.major[1]) + "\t" + w.minor[1] + "\t.\t.\tDP=3;CEU=.";
    ChildResult left = w.run(w.vcf("missing.vcf", missing, false), gtVcf, dir.path("missing.tsv"));
    ASSERT_EQ(left.status, 0) << left.err;
    const std::vector<std::string> two = splitLines(readWhole(dir.path("missing.tsv")));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(fieldsOf(two[1]).back(), "2") << two[1];
    ChildResult low = w.run(popVcf, w.vcf("lower.vcf", lower, true), dir.path("lower.tsv"));
    ASSERT_EQ(low.status, 0) << low.err;
    EXPECT_EQ(readWhole(dir.path("lower.tsv")), readWhole(dir.path("sound.tsv")));

    // Site 2 changed: line 5 of the population file, 6 of the genotypes.
    const std::string m(1, w.major[1]), n(1, w.minor[1]);
    struct Case {
        // At most one site is spoiled per case and the other file stays sound, so the message can
        // come from one place only.
        std::string popInfo, genotype;  // replace site 2's when not empty
        const char* file;
        std::string reason;
    } cases[] = {
        {"CEU={" + m + "=1.5," + n + "=-0.5}", "", "pop",
         "INFO CEU: the frequency \"1.5\" of " + m + " is not a number in [0, 1]"},
        {"CEU=garbage", "", "pop", "INFO CEU=garbage is not CEU={BASE=FREQUENCY,BASE=FREQUENCY}"},
        {"CEU={" + m + "=nan," + n + "=nan}", "", "pop",
         "INFO CEU: the frequency \"nan\" of " + m + " is not a number in [0, 1]"},
        {"CEU={" + m + "=," + n + "=}", "", "pop", "INFO CEU: \"" + m + "=\" is not BASE=FREQUENCY"},
        {"", "x/y", "gt", "GT \"x/y\" of the first sample is not a genotype"},
    };
    for (const Case& c : cases) {
        // Copies of the sound records, so one case's bad line does not carry over to the next.
        std::vector<std::string> p = pop, g = gt;
        if (!c.popInfo.empty())
            p[1] = m + "\t" + n + "\t.\t.\t" + c.popInfo;
        if (!c.genotype.empty())
            g[1] = w.genotype(1, w.minor[1], c.genotype);
        const std::string pv = w.vcf("p.vcf", p, false), gv = w.vcf("g.vcf", g, true);
        ChildResult r = w.run(pv, gv, dir.path("bad.tsv"));
        EXPECT_EQ(r.status, 255) << c.reason << "\n" << r.err;
        const bool inPop = std::string(c.file) == "pop";
        // The message names the compressed file that was passed in, with the line number counted
        // in its uncompressed text, header included.
        const std::string expected =
            "Malformed vcf file " + (inPop ? pv : gv) + ", line " + (inPop ? "5" : "6") + ": " + c.reason;
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
    }

    // No site where the genotype's ALT is the population's minor allele:
    // the warning names the files.
    std::vector<std::string> other;
    for (size_t k = 0; k < w.sites.size(); ++k)
        other.push_back(w.genotype(k, w.minor[k] == 'C' ? 'G' : 'C', "1/1"));
    const std::string otherVcf = w.vcf("other.vcf", other, true);
    ChildResult none = w.run(popVcf, otherVcf, dir.path("none.tsv"));
    // Too few bases also end with status 4, so the two messages below are needed to tell this
    // cause apart.
    EXPECT_EQ(none.status, 4) << none.err;
    EXPECT_NE(none.err.find("no valid sites for category META\n"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("no site where " + otherVcf + " reads 1/1 with the minor allele of CEU in " + popVcf +
                            " as its ALT is covered by the reads of META (--min_depth 0)"),
              std::string::npos)
        << none.err;
}
