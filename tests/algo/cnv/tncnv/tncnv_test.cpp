// `--algo TNcnv` as a user runs it: the heterozygous-site pileups of a
// planted tumor/normal pair against an independent pysam/scipy model, their
// independence of threads and shard and step lengths, pileup mode, and the
// refusals of bad use and bad inputs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "cnvkitchain.h"

namespace {

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The fixture of make_het_fixture.py, made once for the whole program.
class TNcnvRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new ScratchDir("tncnv");
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/make_het_fixture.py")) + " " +
                   shellQuote(dir->dir()));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static std::string at(const std::string& name) { return dir->path(name); }

    // driver [threads...] -r ref.fa [-i BAMs] --interval targets.bed --algo
    // TNcnv with the samples and inputs, then `extra`, then `out`.
    static ChildResult run(const std::vector<std::string>& driverArgs, bool reads,
                           const std::vector<std::string>& extra, const std::string& out)
    {
        std::vector<std::string> args = driverArgs;
        for (const std::string& a : {std::string("-r"), at("ref.fa")})
            args.push_back(a);
        if (reads)
            for (const std::string& a : {std::string("-i"), at("normal.bam"), std::string("-i"), at("tumor.bam")})
                args.push_back(a);
        for (const std::string& a :
             {std::string("--interval"), at("targets.bed"), std::string("--algo"), std::string("TNcnv"),
              std::string("--tumor_sample"), std::string("TUMOR"), std::string("--normal_sample"),
              std::string("NORMAL"), std::string("--tan_normal"), at("tan.tsv"), std::string("--cnv"), at("tumor.seg")})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        if (!out.empty())
            args.push_back(out);
        return runDriver(args);
    }

    static ScratchDir* dir;
};

ScratchDir* TNcnvRun::dir = nullptr;

// Every site and count equals the model's (flags, qualities, third sample,
// N bases, indels, soft clips, overlapping targets, an N run in the
// reference), at any thread count and any shard and step lengths.
TEST_F(TNcnvRun, SitesAndCountsEqualPysamAtAnySharding)
{
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/het_model.py")) + " " +
               shellQuote(at("ref.fa")) + " " + shellQuote(at("targets.bed")) + " NORMAL TUMOR " +
               shellQuote(at("model")) + " " + shellQuote(at("normal.bam")) + " " + shellQuote(at("tumor.bam")));
    const std::string normal = readWhole(at("model_normal.het"));
    const std::string tumor = readWhole(at("model_tumor.het"));
    // The fixture must show both kinds of position: heterozygous normal
    // sites, and some of them without enough tumor reads.
    const size_t normalLines = splitLines(normal).size(), tumorLines = splitLines(tumor).size();
    ASSERT_GT(normalLines, 30u);
    ASSERT_GT(tumorLines, 10u);
    ASSERT_LT(tumorLines, normalLines);
    const std::vector<std::vector<std::string>> runs = {{"-t", "1"},
                                                        {"-t", "8"},
                                                        {"-t", "8", "--traverse_param", "10000/100"},
                                                        {"-t", "3", "--traverse_param", "777/33"}};
    for (const auto& threads : runs) {
        const std::string out = at("run" + threads[1] + std::to_string(threads.size()));
        ChildResult r = run(threads, true, {}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(out + "_normal.het"), normal) << threads.back();
        EXPECT_EQ(readWhole(out + "_tumor.het"), tumor) << threads.back();
    }
}

// Without read inputs the tumor sites come from the file an earlier run
// wrote, and no .het file is written; without that file init refuses.
TEST_F(TNcnvRun, PileupModeReadsTheTumorFile)
{
    const std::string first = at("first");
    ASSERT_EQ(run({"-t", "2"}, true, {}, first).status, 0);
    ChildResult r = run({"-t", "2"}, false, {"--tumor_het", first + "_tumor.het"}, at("second"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fileExists(at("second_normal.het")));
    EXPECT_FALSE(fileExists(at("second_tumor.het")));

    r = run({}, false, {}, at("third"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."),
              std::string::npos)
        << r.err;

    writeWhole(at("bad_tumor.het"), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t100\t7\t5\n\nchr1\t200\t1\t1\n");
    r = run({}, false, {"--tumor_het", at("bad_tumor.het")}, at("fourth"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Ill-formed tumor pileup file."), std::string::npos) << r.err;
    r = run({}, false, {"--tumor_het", at("no_such.het")}, at("fifth"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to open tumor pileup file."), std::string::npos) << r.err;
}

// Bad use found while the algorithm is built: status 1 and its text.
TEST_F(TNcnvRun, OptionRefusals)
{
    struct Case {
        std::vector<std::string> extra;
        std::string out;
        const char* text;
    };
    writeWhole(at("tan_data_first.tsv"), "chr1\t101\t400\tt0\t1\ncontig\tstart\tstop\tname\tTUMOR\n");
    writeWhole(at("tan_no_samples.tsv"), "contig\tstart\tstop\tname\nchr1\t101\t400\tt0\n");
    const std::vector<Case> cases = {
        {{"--pThresh", "1.5"}, "o", "pThresh should be between 0 and 1."},
        {{"--pThresh", "-0.1"}, "o", "pThresh should be between 0 and 1."},
        {{"--min_snp_width", "1"}, "o", "Minimum SNP segmentation width has to be between 2 and 5."},
        {{"--min_snp_width", "6"}, "o", "Minimum SNP segmentation width has to be between 2 and 5."},
        {{"--max_snp_iter", "0"}, "o", "Maximum SNP segmentation iteration has to be positive."},
        {{"--tan_normal", "/nonexistent/tan.tsv"},
         "o",
         "Failed to load tangent normal input file. /nonexistent/tan.tsv: Incorrect input target weights file."},
        {{"--tan_normal", at("tan_data_first.tsv")}, "o", "tan_data_first.tsv: Ill-constructed input data file."},
        {{"--tan_normal", at("tan_no_samples.tsv")}, "o", "tan_no_samples.tsv: Incomplete header in the input file."},
        {{"--no_such_option", "1"}, "o", "TNcnv: invalid option"},
        {{"--min_map_qual", "3O"}, "o", "TNcnv: invalid min_map_qual 3O"},
        {{}, "", "TNcnv: missing output file"},
        {{"o1"}, "o2", "TNcnv: extra argument after output"},
        {{"--tumor_sample", ""}, "o", "TNcnv: required to specify tumor and normal sample name."},
    };
    for (const Case& c : cases) {
        ChildResult r = run({}, true, c.extra, c.out.empty() ? "" : at(c.out));
        EXPECT_EQ(r.status, 1) << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.text << "\n" << r.err;
    }
    // The edges of the ranges are accepted. At pThresh 1 no site is
    // heterozygous, so the SNP segmentation has nothing to segment.
    ChildResult edge = run({}, true, {"--pThresh", "0", "--min_snp_width", "2", "--max_snp_iter", "1"}, at("edge"));
    EXPECT_EQ(edge.status, 0) << edge.err;
    edge = run({}, true, {"--pThresh", "1", "--min_snp_width", "5", "--max_snp_iter", "1"}, at("edge"));
    EXPECT_EQ(edge.status, 255) << edge.err;
    EXPECT_NE(edge.err.find("TNcnv: no heterozygous sites to segment."), std::string::npos) << edge.err;
    ChildResult r =
        runDriver({"-r", at("ref.fa"), "-i", at("normal.bam"), "--algo", "TNcnv", "--tumor_sample", "TUMOR",
                   "--normal_sample", "NORMAL", "--tan_normal", at("tan.tsv"), "--cnv", at("tumor.seg"), at("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TNcnv: missing interval list or bed file."), std::string::npos) << r.err;
    // An output folder that does not exist is refused before any work.
    r = run({}, true, {}, at("no_folder/out"));
    EXPECT_EQ(r.status, 1) << r.err;
}

// Inputs that do not fit, found by init: status 255 and its text.
TEST_F(TNcnvRun, InitRefusals)
{
    ChildResult r = run({}, true, {"--tumor_sample", "OTHER_TUMOR"}, at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("TNcnv: Tumor sample is not found in the tangent norm input file."), std::string::npos)
        << r.err;
    // In pileup mode too.
    r = run({}, false, {"--tumor_sample", "OTHER_TUMOR", "--tumor_het", at("x.het")}, at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Tumor sample is not found in the tangent norm input file."), std::string::npos) << r.err;

    // The tangent-normal table names the sample; the reads do not.
    writeWhole(at("tan_other.tsv"), "contig\tstart\tstop\tname\tOTHER\tTUMOR\tNOBODY\nchr1\t101\t400\tt0\t1\t1\t1\n");
    // A segment file without rows fits any table.
    writeWhole(at("no_rows.seg"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
    r = run({}, true, {"--tan_normal", at("tan_other.tsv"), "--cnv", at("no_rows.seg"), "--tumor_sample", "NOBODY"},
            at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Tumor sample not found in the input BAM file."), std::string::npos) << r.err;
    r = run({}, true, {"--tan_normal", at("tan_other.tsv"), "--cnv", at("no_rows.seg"), "--normal_sample", "NOBODY"},
            at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Normal sample not found in the input BAM file."), std::string::npos) << r.err;

    r = run({}, true, {"--cnv", at("no_such.seg")}, at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to load CNV variant call input file."), std::string::npos) << r.err;
    // Segment rows that do not fit: their reader's texts, before any work.
    const struct {
        const char* row;
        const char* text;
    } rows[] = {
        {"TUMOR\tchr1\t101\t1600\t3\t0.1\n", "CNV result file  is ill-formed."},
        {"OTHER\tchr1\t101\t1600\t3\t0.1\t0\n", "Sample name of the CNV result file does not match."},
        {"TUMOR\tchr1\t101\t1000\t3\t0.1\t0\n", "locus does not match those in the CNV result file."},
    };
    for (const auto& row : rows) {
        writeWhole(at("bad.seg"), row.row);
        r = run({}, true, {"--cnv", at("bad.seg")}, at("o"));
        EXPECT_EQ(r.status, 255) << row.text;
        EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    }
}

// A .het name that cannot take a file (a folder stands there) is refused
// before any work, naming it.
TEST_F(TNcnvRun, HetNameTakingNoFileIsRefused)
{
    ASSERT_EQ(mkdir(at("taken_normal.het").c_str(), 0700), 0);
    ChildResult r = run({}, true, {}, at("taken"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("taken_normal.het"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The small kit, as a new user runs it: the sites equal the pysam model's,
// at least 95 % of the truth's heterozygous SNPs with normal depth 15 in the
// targets are found, and inside the tumor's chr2 gain the allele fractions
// of the tumor sites lie further from one half than outside it. The
// tangent-normal table and the segments are the "CNV" algorithm's own.
TEST(TNcnvKit, SitesEqualPysamAndFindTheTruth)
{
    const std::string kit = sourcePath("../shared/bench/data-small");
    if (!fileExists(kit + "/tumor.bam") || !fileExists(kit + "/truth.vcf.gz"))
        GTEST_SKIP() << "the benchmark kit's small set with its tumor is not at ../shared/bench/data-small";
    ScratchDir dir("tncnvkit");
    // The copy-ratio inputs are the "CNV" algorithm's, run as a user runs
    // it (cnvkitchain.h): a panel of the normal, the germline sample and two
    // subsampled copies of the normal under other names, then the tumor
    // called against that panel; then TNcnv over both BAM files.
    const std::string chain = cnvKitChain(kit);
    ASSERT_FALSE(chain.empty());
    const std::string tangent = chain + "/tumor.seg.tn.tsv", segments = chain + "/tumor.seg";
    const std::string out = chain + "/out";
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/het_model.py")) + " " +
               shellQuote(kit + "/ref.fa") + " " + shellQuote(kit + "/targets.bed") + " NORMAL TUMOR " +
               shellQuote(dir.path("model")) + " " + shellQuote(kit + "/normal.bam") + " " +
               shellQuote(kit + "/tumor.bam"));
    EXPECT_EQ(readWhole(out + "_normal.het"), readWhole(dir.path("model_normal.het")));
    EXPECT_EQ(readWhole(out + "_tumor.het"), readWhole(dir.path("model_tumor.het")));

    std::vector<std::string> figures =
        splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/kit_het_check.py")) + " " +
                              shellQuote(kit) + " " + shellQuote(out)));
    ASSERT_EQ(figures.size(), 3u);
    const double found = std::stod(figures[0]), inside = std::stod(figures[1]), outside = std::stod(figures[2]);
    EXPECT_GE(found, 0.95) << figures[0];
    EXPECT_GE(inside - outside, 0.05) << figures[1] << " / " << figures[2];

    // From those tumor sites (pileup mode) and the tumor's copy-ratio
    // segments, the SNP segmentation splits chr2 within 5 sites of the
    // truth's arm gain.
    ChildResult r = runDriver({"-r", kit + "/ref.fa", "--interval", kit + "/targets.bed", "--algo", "TNcnv",
                               "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--tan_normal", tangent, "--cnv",
                               segments, "--tumor_het", out + "_tumor.het", "--debug", "1", dir.path("snp")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sites on chr2, and the SNP segments' starts there after its first.
    std::vector<unsigned> chr2Sites, chr2Starts;
    for (const std::string& line : splitLines(readWhole(out + "_tumor.het")))
        if (line.compare(0, 5, "chr2\t") == 0)
            chr2Sites.push_back(static_cast<unsigned>(std::stoul(line.substr(5))) - 1);
    const std::string head = "SNP segmentation result:\n";
    const size_t from = r.err.find(head);
    ASSERT_NE(from, std::string::npos) << r.err;
    bool first = true;
    for (const std::string& line : splitLines(r.err.substr(from + head.size()))) {
        char contig[64];
        unsigned start = 0, end = 0, index = 0;
        if (sscanf(line.c_str(), "%u: %63s %u -> %u", &index, contig, &start, &end) != 4)
            break;
        if (std::string(contig) != "chr2")
            continue;
        if (!first)
            chr2Starts.push_back(start);
        first = false;
    }
    const auto siteIndex = [&chr2Sites](unsigned position) {
        return std::lower_bound(chr2Sites.begin(), chr2Sites.end(), position) - chr2Sites.begin();
    };
    long best = -1;
    for (unsigned start : chr2Starts) {
        const long apart = std::labs(siteIndex(start) - siteIndex(176000));
        if (best < 0 || apart < best)
            best = apart;
    }
    EXPECT_GE(best, 0) << "no chr2 split: " << r.err.substr(from);
    EXPECT_LE(best, 5) << r.err.substr(from);
}

}  // namespace
