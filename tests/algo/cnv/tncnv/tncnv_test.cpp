// `--algo TNcnv` as a user runs it: the heterozygous-site pileups of a
// planted tumor/normal pair against an independent pysam/scipy model, their
// independence of threads and shard and step lengths, pileup mode, and the
// refusals of bad use and bad inputs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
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
// wrote, and no .het file is written; without that file init refuses. The
// file's sites are taken in reference order (shuffled, most sites of a
// contig were lost); a file that cannot describe the run is refused naming
// it and the line.
TEST_F(TNcnvRun, PileupModeReadsTheTumorFile)
{
    const std::string first = at("first");
    ASSERT_EQ(run({"-t", "2"}, true, {}, first).status, 0);
    ChildResult r = run({"-t", "2"}, false, {"--tumor_het", first + "_tumor.het"}, at("second"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fileExists(at("second_normal.het")));
    EXPECT_FALSE(fileExists(at("second_tumor.het")));
    // The same sites in another order give the same result, positions with
    // leading zeros read as decimal (as octal they moved), a site outside
    // every target left out with a line saying so, and blank lines at the
    // end of the pileup, the tangent-normal table and the segments skipped;
    // the table's and the segments' positions are decimal too.
    std::vector<std::string> lines = splitLines(readWhole(first + "_tumor.het"));
    ASSERT_GT(lines.size(), 10u);
    std::string shuffled = lines[0] + "\n";
    for (size_t i = lines.size() - 1; i >= 1; --i) {
        std::string line = lines[i];
        if (i == 2)
            line.insert(line.find('\t') + 1, "00");
        shuffled += line + "\n";
    }
    shuffled += "chr1\t2500\t6\t4\n\n\n";
    writeWhole(at("shuffled.het"), shuffled);
    // A "0" before the first data row's start (the field after the first
    // line end and `tabs` tabs).
    auto zeroStart = [](std::string text, int tabs) {
        size_t at = text.find('\n');
        for (int t = 0; t < tabs; ++t)
            at = text.find('\t', at + 1);
        return text.insert(at + 1, "0");
    };
    writeWhole(at("tan_blank_end.tsv"), zeroStart(readWhole(at("tan.tsv")), 1) + "\n\n");
    writeWhole(at("seg_blank_end.seg"), zeroStart(readWhole(at("tumor.seg")), 2) + "\n \n");
    r = run(
        {"-t", "2"}, false,
        {"--tumor_het", at("shuffled.het"), "--tan_normal", at("tan_blank_end.tsv"), "--cnv", at("seg_blank_end.seg")},
        at("from_shuffled"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(at("from_shuffled.seg")), readWhole(at("second.seg")));
    EXPECT_NE(r.err.find("TNcnv: 1 of the " + std::to_string(lines.size()) + " sites of the tumor pileup file " +
                         at("shuffled.het") + " lie outside every target (--interval) and are left out\n"),
              std::string::npos)
        << r.err;

    r = run({}, false, {}, at("third"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."),
              std::string::npos)
        << r.err;

    const std::string header = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t120\t7\t5\n";
    const struct {
        std::string lines;
        std::string text;
    } cases[] = {
        {"\nchr1\t200\t1\t1\n", "at line 3: a blank line between the sites (they go on at line 4)"},
        {"chr1\t200\t1\t1\nchr1\t120\t2\t2\n", "at line 4: site chr1:120 is also on line 2"},
        {"chr1\t200\tabc\t1\n", "at line 3: REF_COUNT \"abc\" is not a count"},
        // A site on a contig the reference lacks went into a segment of NaN
        // copy ratio; one past its contig's end stretched the last segment.
        {"chr9\t200\t1\t1\n", "at line 3: contig \"chr9\" is not in the reference"},
        {"chr2\t999999\t1\t1\n", "at line 3: POSITION 999999 lies past the end of contig chr2 (2000 bases)"},
    };
    for (const auto& c : cases) {
        writeWhole(at("bad_tumor.het"), header + c.lines);
        r = run({}, false, {"--tumor_het", at("bad_tumor.het")}, at("fourth"));
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("Ill-formed tumor pileup file.\n" + at("bad_tumor.het") + " " + c.text), std::string::npos)
            << r.err;
    }
    // A pileup without sites (or none in the targets) says so, naming it.
    writeWhole(at("empty_tumor.het"), header.substr(0, header.find('\n') + 1));
    r = run({}, false, {"--tumor_het", at("empty_tumor.het")}, at("fourth"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("TNcnv: no heterozygous sites to segment.\nTNcnv: the tumor pileup file " +
                         at("empty_tumor.het") + " (--tumor_het) holds no site"),
              std::string::npos)
        << r.err;
    r = run({}, false, {"--tumor_het", at("no_such.het")}, at("fifth"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to open tumor pileup file.\n" + at("no_such.het") + ": No such file or directory"),
              std::string::npos)
        << r.err;
}

// Bad use found while the algorithm is built: status 1 and its text.
TEST_F(TNcnvRun, OptionRefusals)
{
    struct Case {
        std::vector<std::string> extra;
        std::string out;
        std::string text;
        bool whole = false;
    };
    writeWhole(at("tan_data_first.tsv"), "chr1\t101\t400\tt0\t1\ncontig\tstart\tstop\tname\tTUMOR\n");
    writeWhole(at("tan_no_samples.tsv"), "contig\tstart\tstop\tname\nchr1\t101\t400\tt0\n");
    // Tangent-normal tables whose values or shape cannot be the tumor's
    // copy ratios: each refused at its own line.
    const std::string tanHeader = "contig\tstart\tstop\tname\tTUMOR\n";
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"chr1\t101\t400\tt0\tabc\n", "at line 2: value \"abc\" of sample \"TUMOR\" is not a finite number"},
        {"chr1\t101\t400\tt0\tnan\n", "at line 2: value \"nan\" of sample \"TUMOR\" is not a finite number"},
        {"chr1\t101\t400\tt0\t-inf\n", "at line 2: value \"-inf\" of sample \"TUMOR\" is not a finite number"},
        {"chr1\t101\t400\tt0\t1e300\n", "at line 2: value \"1e300\" of sample \"TUMOR\" is no log2 copy ratio"},
        {"chr1\t101\t400\tt0\t\n", "at line 2: 4 fields, 5 expected"},
        {"chr1\t101\t400\tt0\t0.1\t0.2\n", "at line 2: 6 fields, 5 expected"},
        {"chr1\t381\t600\tt1\t0.1\nchr1\t101\t400\tt0\t0.1\n", "at line 3: target \"t0\" starts before the target"},
        {"chr1\t101\t400\tt0\t0.1\nchr2\t201\t500\tt3\t0.1\nchr1\t1001\t1600\tt2\t0.1\n",
         "at line 4: contig \"chr1\" comes back after \"chr2\""},
        // A blank line where a target's row was (blamed on the segments).
        {"chr1\t101\t400\tt0\t0.1\n\nchr1\t1001\t1600\tt2\t0.1\n",
         "at line 3: a blank line inside the table (its rows go on at line 4)"},
    };
    for (size_t i = 0; i < tables.size(); ++i)
        writeWhole(at("tan_bad" + std::to_string(i) + ".tsv"), tanHeader + tables[i].first);
    writeWhole(at("tan_counts.tsv"), "##fileFormat  = tsv\n##title= Read counts per target and sample\n" + tanHeader +
                                         "chr1\t100\t400\tt0\t57\n");
    ASSERT_EQ(mkdir(at("outdir").c_str(), 0700), 0);
    std::vector<Case> cases = {
        {{"--pThresh", "1.5"}, "o", "pThresh should be between 0 and 1."},
        {{"--pThresh", "-0.1"}, "o", "pThresh should be between 0 and 1."},
        {{"--min_snp_width", "1"},
         "o",
         "Minimum SNP segmentation width has to be between 2 and 5.\nTNcnv: min_snp_width value 1 is out of range "
         "[2, 5].",
         true},
        {{"--min_snp_width", "-1"},
         "o",
         "Minimum SNP segmentation width has to be between 2 and 5.\nTNcnv: min_snp_width value -1 is out of range "
         "[2, 5]."},
        {{"--min_snp_width", "6"}, "o", "Minimum SNP segmentation width has to be between 2 and 5.\n", true},
        {{"--max_snp_iter", "0"}, "o", "Maximum SNP segmentation iteration has to be positive.\n", true},
        {{"--max_snp_iter", "-1"},
         "o",
         "Maximum SNP segmentation iteration has to be positive.\nTNcnv: max_snp_iter value -1 is not an integer >= "
         "1."},
        // The tumor's column is looked for at once, in pileup mode too.
        {{"--tumor_sample", "OTHER_TUMOR"},
         "o",
         "TNcnv: Tumor sample is not found in the tangent norm input file.\nTNcnv: --tumor_sample \"OTHER_TUMOR\" "
         "names no column of the tangent-normal table " +
             at("tan.tsv") + " (--tan_normal; its samples: \"TUMOR\")",
         true},
        // A name's line feed is escaped: no line of its own.
        {{"--tumor_sample", "XX\nError: forged"},
         "o",
         "\nTNcnv: --tumor_sample \"XX\\nError: forged\" names no column of the tangent-normal table " + at("tan.tsv") +
             " (--tan_normal; its samples: \"TUMOR\")\n"},
        {{"--tan_normal", "/nonexistent/tan.tsv"},
         "o",
         "Failed to load tangent normal input file.\nIncorrect input target weights file.\n/nonexistent/tan.tsv: No "
         "such file or directory"},
        {{"--tan_normal", at("tan_data_first.tsv")},
         "o",
         "Ill-constructed input data file.\n" + at("tan_data_first.tsv") +
             " at line 1: a target row before the header"},
        {{"--tan_normal", at("tan_no_samples.tsv")},
         "o",
         "Incomplete header in the input file.\n" + at("tan_no_samples.tsv") + " at line 1"},
        {{"--tan_normal", at("tan_counts.tsv")},
         "o",
         "Ill-constructed input data file.\n" + at("tan_counts.tsv") +
             " at line 2: a read-count table (its title says so), not the tangent-normalised table CNV writes beside "
             "its segments (OUTPUT.tn.tsv)"},
        {{"--no_such_option", "1"}, "o", "TNcnv: invalid option"},
        // Numbers are read whole, and counts, qualities, iterations and
        // thresholds within their ranges.
        {{"--min_map_qual", "3O"}, "o", "TNcnv: Invalid min_map_qual value 3O.\n"},
        {{"--min_raw_reads", "1e3"}, "o", "TNcnv: Invalid min_raw_reads value 1e3.\n"},
        {{"--copyratio_thresh", "2x"}, "o", "TNcnv: Invalid copyratio_thresh value 2x.\n"},
        {{"--min_map_qual", "-1"}, "o", "TNcnv: min_map_qual value -1 is out of range [0, 255].\n"},
        {{"--min_base_qual", "-5"}, "o", "TNcnv: min_base_qual value -5 is out of range [0, 255].\n"},
        {{"--min_raw_reads", "-1"}, "o", "TNcnv: min_raw_reads value -1 is not an integer >= 0.\n"},
        {{"--num_copyratio_burnin", "-1"}, "o", "TNcnv: num_copyratio_burnin value -1 is out of range [0, 9999].\n"},
        {{"--num_allelefraction_burnin", "-1"},
         "o",
         "TNcnv: num_allelefraction_burnin value -1 is out of range [0, 9999].\n"},
        {{"--segment_merging_iter", "-1"}, "o", "TNcnv: segment_merging_iter value -1 is not an integer >= 0.\n"},
        {{"--resample_after_iterations", "-2"},
         "o",
         "TNcnv: resample_after_iterations value -2 is not an integer >= 0.\n"},
        {{"--copyratio_thresh", "-0.5"}, "o", "TNcnv: copyratio_thresh value -0.5 is not a double >= 0.000000.\n"},
        {{"--allelefraction_thresh", "-1"},
         "o",
         "TNcnv: allelefraction_thresh value -1 is not a double >= 0.000000.\n"},
        // Chains of a hundred million draws ran for hours; one of none ended
        // the run at its end.
        {{"--num_copyratio_samples", "100000000"},
         "o",
         "TNcnv: num_copyratio_samples value 100000000 is out of range [1, 10000].\n"},
        {{"--num_allelefraction_samples", "1000000000"},
         "o",
         "TNcnv: num_allelefraction_samples value 1000000000 is out of range [1, 10000].\n"},
        {{"--num_copyratio_samples", "0"}, "o", "TNcnv: num_copyratio_samples value 0 is out of range [1, 10000].\n"},
        {{"--num_allelefraction_samples", "100"},
         "o",
         "TNcnv: num_allelefraction_burnin (100) must be below num_allelefraction_samples (100): the draws after the "
         "burn-in are the posterior"},
        {{}, "", "TNcnv: missing output file"},
        {{"o1"}, "o2", "TNcnv: extra argument after output"},
        {{"--tumor_sample", ""}, "o", "TNcnv: required to specify tumor and normal sample name."},
        {{"--normal_sample", "TUMOR"},
         "o",
         "TNcnv: --tumor_sample and --normal_sample both name TUMOR: give the two samples"},
        // A prefix naming a folder made hidden files (.seg, _normal.het) in it.
        {{},
         "outdir/",
         "TNcnv: the output prefix " + at("outdir/") +
             " names a folder; the outputs are PREFIX.seg, PREFIX.af.param, PREFIX.cr.param, PREFIX_normal.het and "
             "PREFIX_tumor.het: give a prefix of file names, such as " +
             at("outdir") + "/out"},
    };
    for (size_t i = 0; i < tables.size(); ++i)
        cases.push_back({{"--tan_normal", at("tan_bad" + std::to_string(i) + ".tsv")},
                         "o",
                         at("tan_bad" + std::to_string(i) + ".tsv") + " " + tables[i].second});
    for (const Case& c : cases) {
        ChildResult r = run({}, true, c.extra, c.out.empty() ? "" : at(c.out));
        EXPECT_EQ(r.status, 1) << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.text << "\n" << r.err;
        EXPECT_EQ(r.err.find("\nError: forged"), std::string::npos) << r.err;
        // The texts printed as they are begin a line: nothing in front.
        if (c.whole) {
            EXPECT_NE(r.err.find("\n" + c.text), std::string::npos) << c.text << "\n" << r.err;
        }
    }
    EXPECT_EQ(folderNames(at("outdir")), std::set<std::string>());
    // The edges of the ranges are accepted. At pThresh 1 no site is
    // heterozygous, so the SNP segmentation has nothing to segment; the
    // .het files written before that failure are not left behind.
    ChildResult edge =
        run({}, true,
            {"--pThresh", "0", "--min_snp_width", "2", "--max_snp_iter", "1", "--min_map_qual", "0",
             "--num_copyratio_samples", "51", "--num_allelefraction_burnin", "0", "--segment_merging_iter", "0"},
            at("edge"));
    EXPECT_EQ(edge.status, 0) << edge.err;
    EXPECT_TRUE(fileExists(at("edge_tumor.het")));
    edge = run({}, true, {"--pThresh", "1", "--min_snp_width", "5", "--max_snp_iter", "1"}, at("edge1"));
    EXPECT_EQ(edge.status, 255) << edge.err;
    EXPECT_NE(edge.err.find("TNcnv: no heterozygous sites to segment."), std::string::npos) << edge.err;
    EXPECT_FALSE(fileExists(at("edge1_normal.het")));
    EXPECT_FALSE(fileExists(at("edge1_tumor.het")));
    ChildResult r =
        runDriver({"-r", at("ref.fa"), "-i", at("normal.bam"), "--algo", "TNcnv", "--tumor_sample", "TUMOR",
                   "--normal_sample", "NORMAL", "--tan_normal", at("tan.tsv"), "--cnv", at("tumor.seg"), at("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TNcnv: missing interval list or bed file."), std::string::npos) << r.err;
    // Regions are no targets: said before any work.
    r = runDriver({"-r", at("ref.fa"), "-i", at("normal.bam"), "--interval", "chr1", "--algo", "TNcnv",
                   "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--tan_normal", at("tan.tsv"), "--cnv",
                   at("tumor.seg"), at("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Interval list has no target information\nTNcnv: the intervals (--interval) are regions, "
                         "not targets: give the targets CNV counted (its --target file: a BED file with names or a "
                         "Picard interval list)"),
              std::string::npos)
        << r.err;
    // An output folder that does not exist is refused before any work.
    r = run({}, true, {}, at("no_folder/out"));
    EXPECT_EQ(r.status, 1) << r.err;
}

// Inputs that do not fit, found by init: status 255 and a text naming the
// file that does not fit, and where.
TEST_F(TNcnvRun, InitRefusals)
{
    // The tangent-normal table names the sample; the reads do not.
    ChildResult r;
    writeWhole(at("tan_other.tsv"), "contig\tstart\tstop\tname\tOTHER\tTUMOR\tNOBODY\nchr1\t101\t400\tt0\t1\t1\t1\n");
    writeWhole(at("one_row_nobody.seg"), "NOBODY\tchr1\t101\t400\t1\t1\t0\n");
    writeWhole(at("one_row_tumor.seg"), "TUMOR\tchr1\t101\t400\t1\t1\t0\n");
    r = run({}, true,
            {"--tan_normal", at("tan_other.tsv"), "--cnv", at("one_row_nobody.seg"), "--tumor_sample", "NOBODY"},
            at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\nTumor sample not found in the input BAM file.\nTNcnv: --tumor_sample \"NOBODY\" names no "
                         "sample of the inputs (the read groups' samples: "),
              std::string::npos)
        << r.err;
    r = run({}, true,
            {"--tan_normal", at("tan_other.tsv"), "--cnv", at("one_row_tumor.seg"), "--normal_sample", "NOBODY"},
            at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\nNormal sample not found in the input BAM file.\nTNcnv: --normal_sample \"NOBODY\" names "
                         "no sample of the inputs (the read groups' samples: "),
              std::string::npos)
        << r.err;

    r = run({}, true, {"--cnv", at("no_such.seg")}, at("o"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to load CNV variant call input file.\nFailed to open file segment file.\n" +
                         at("no_such.seg") + ": No such file or directory"),
              std::string::npos)
        << r.err;
    // Segment files, and tangent-normal tables, that do not fit each other:
    // the text names the file that has the fault, with its line, and the
    // table's target against which a row was compared.
    const std::string segHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string seg = at("bad.seg"), tan = at("tan.tsv");
    const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.\n";
    writeWhole(at("tan_zero_based.tsv"), "contig\tstart\tstop\tname\tTUMOR\nchr1\t100\t400\tt0\t0.1\n"
                                         "chr1\t380\t600\tt1\t0.1\nchr1\t1000\t1600\tt2\t0.1\n"
                                         "chr2\t200\t500\tt3\t0.1\nchr2\t1990\t2000\tt4\t0.1\n");
    writeWhole(at("tan_short.tsv"), "contig\tstart\tstop\tname\tTUMOR\nchr1\t101\t400\tt0\t0.1\n"
                                    "chr1\t381\t600\tt1\t0.1\nchr1\t1001\t1600\tt2\t0.1\nchr2\t201\t500\tt3\t0.1\n");
    writeWhole(at("tan_past.tsv"), readWhole(tan) + "chr2\t1995\t2100\tt5\t0.1\n");
    const std::string fullSeg = readWhole(at("tumor.seg"));
    const struct {
        std::string rows;
        std::string table;
        std::string text;
    } rows[] = {
        {"TUMOR\tchr1\t101\t1600\t3\t0.1\n", tan,
         "CNV result file " + seg + " is ill-formed.\nline 2: 6 fields, 7 expected"},
        {"TUMOR\tchr1\t101\t1600\t3\t0.1\t0\n\nTUMOR\tchr2\t201\t2000\t2\t0.1\t0\n", tan,
         "CNV result file " + seg + " is ill-formed.\nline 3: a blank line between the rows (they go on at line 4)"},
        {"OTHER\tchr1\t101\t1600\t3\t0.1\t0\n", tan,
         "Sample name of the CNV result file does not match.\n" + seg + " at line 2: sample \"OTHER\", not \"TUMOR\""},
        {"TUMOR\tchr1\t101\t1000\t3\t0.1\t0\n", tan,
         mismatch + seg +
             " at line 2: the segment chr1:101-1000 over 3 targets ends where its last target is t2 "
             "(chr1:1001-1600, line 4 of " +
             tan + ")"},
        {"TUMOR\tchr1\t1e2\t1600\t3\t0.1\t0\n", tan,
         "CNV result file " + seg + " is ill-formed.\nline 2: Start \"1e2\" is not a position"},
        // Cut short, or only its header: the targets after it had NaN copy
        // ratios.
        {"TUMOR\tchr1\t101\t1600\t3\t0.1\t0\n", tan,
         "CNV result file " + seg + " ends after 3 of the 5 targets of " + tan +
             ": no segment holds t3 (chr2:201-500, "
             "line 5 of " +
             tan + ") or any after it"},
        {"", tan,
         "CNV result file " + seg + " ends after 0 of the 5 targets of " + tan +
             ": no segment holds t0 (chr1:101-400, line 2 of " + tan + ") or any after it"},
        // A table of 0-based starts, one short of a target, or of another
        // reference, is named (these were blamed on the segment file).
        {fullSeg, at("tan_zero_based.tsv"),
         mismatch + seg + " at line 2: the segment chr1:101-1600 over 3 targets starts where target 1 of " +
             at("tan_zero_based.tsv") + " is t0 (chr1:100-400, line 2 of " + at("tan_zero_based.tsv") + ")"},
        {fullSeg, at("tan_short.tsv"),
         mismatch + seg +
             " at line 3: the segment chr2:201-2000 over 2 targets runs past the last of the 4 targets of " +
             at("tan_short.tsv")},
        {fullSeg, at("tan_past.tsv"),
         "Failed to load tangent normal input file.\n" + at("tan_past.tsv") +
             " at line 7: target t5 (chr2:1995-2100) lies past the end of contig chr2 (2000 bases)"},
    };
    for (const auto& row : rows) {
        writeWhole(seg, row.rows.compare(0, 6, "Sample") == 0 ? row.rows : segHeader + row.rows);
        r = run({}, true, {"--cnv", seg, "--tan_normal", row.table}, at("o"));
        EXPECT_EQ(r.status, 255) << row.text;
        EXPECT_NE(r.err.find(row.text), std::string::npos) << row.text << "\n" << r.err;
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
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "sample.bam", "targets.bed", "truth.vcf.gz");
    const std::string kit = kitDir();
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
