// The CoverageMetrics summary tables: byte-equal to an independent model,
// the worked examples, the file set, the gene step and failures.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "metrictestkit.h"

namespace {

// A directory or any other kind of entry counts as existing too, and every failure of stat, not
// just a missing name, reads as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One 1-base read per unit of depth, at 0-based positions of chr1.
std::string pileup(const std::vector<int>& depths)
{
    std::string sam;
    // The count runs on across positions, so no two reads share a name: depths {0, 2} yield r0 and
    // r1, both at POS 2.
    int k = 0;
    for (size_t p = 0; p < depths.size(); ++p)
        for (int d = 0; d < depths[p]; ++d)
            sam += "r" + std::to_string(k++) + "\t0\tchr1\t" + std::to_string(p + 1) +
                   "\t60\t1M\t*\t0\t0\tA\tI\tRG:Z:rg1\n";
    return sam;
}

// GoogleTest builds a new fixture object for each test, so files that one test leaves in d are not
// met by another.
class CoverageSummary : public testing::Test {
protected:
    ScratchDir d;
};

// The model script rebuilds the tables from the per-locus file of our own run and the target list,
// and cmp then holds each pair of files to the same bytes. This checks the summaries against the
// depths, not the depths themselves.
TEST_F(CoverageSummary, TablesEqualTheModel)
{
    ScratchDir fx;
    int status = 0;
    std::string made =
        shell("/usr/bin/python3 " + shellQuote(metricsSource("make_depth_fixture.py")) + " " + shellQuote(fx.path("")),
              &status);
    ASSERT_EQ(status, 0) << made;
    struct Case {
        // The driver's words and the model's words describe one setting twice and must be changed
        // together. The model string goes into the shell command unquoted so that it splits into
        // separate arguments.
        std::vector<std::string> options;
        std::string model;
    } cases[] = {
        {{"--partition", "sample", "--partition", "library", "--cov_thresh", "10", "--cov_thresh", "20"},
         "--groups 2,2 --thresholds 10,20"},
        {{"--histogram_scale", "linear", "--histogram_low", "0", "--histogram_high", "30", "--histogram_bin_count",
          "10"},
         "--groups 2 --bins linear,0,30,10"},
        {{"--histogram_low", "1", "--histogram_high", "1000", "--histogram_bin_count", "20", "--partition",
          "readgroup"},
         "--groups 3 --bins log,1,1000,20"},
    };
    for (const Case& c : cases) {
        // New directories for each case keep the file count and the depth.* patterns below from
        // picking up tables of an earlier case.
        ScratchDir ours, model;
        std::vector<std::string> args = {"-t",
                                         "4",
                                         "--traverse_param",
                                         "1000/100",
                                         "-r",
                                         fx.path("ref.fa"),
                                         "-i",
                                         fx.path("s1.bam"),
                                         "-i",
                                         fx.path("s2.bam"),
                                         "--interval",
                                         fx.path("targets.bed"),
                                         "--algo",
                                         "CoverageMetrics"};
        // The output path must stay the last word: the second run below replaces it through
        // args.back().
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(ours.path("depth"));
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The loop takes its names from the model's directory, so a table missing on our side
        // fails in cmp. The pattern depth.* wants a dot and passes over the per-locus file depth.
        // The closing ls counts what the model wrote, which shows that there was something to
        // compare.
        std::string out = shell("/usr/bin/python3 " + shellQuote(metricsSource("coverage_model.py")) + " " +
                                    shellQuote(ours.path("depth")) + " " + shellQuote(fx.path("targets.bed")) + " " +
                                    shellQuote(model.path("depth")) + " " + c.model + " && cd " +
                                    shellQuote(model.path("")) + " && for f in depth.*; do cmp \"$f\" " +
                                    shellQuote(ours.path("")) + "\"$f\" || exit 1; done && ls | wc -l",
                                &status);
        EXPECT_EQ(status, 0) << testing::PrintToString(c.options) << "\n" << out;
        // Six tables for each partition type: sample and library together give 12, one type alone
        // gives 6. The words "2,2" occur only in the model arguments of the two-type case.
        EXPECT_EQ(out, c.model.find("2,2") != std::string::npos ? "12\n" : "6\n");
        // Same files for one thread and default steps.
        args.erase(args.begin(), args.begin() + 4);
        // The words just erased are -t 4 and --traverse_param 1000/100, which works only while
        // they stay the first four.
        args.back() = d.path("one");
        r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The shell's ${f#depth} strips the leading word, so depth.sample_summary is compared with
        // one.sample_summary.
        out = shell("cd " + shellQuote(ours.path("")) + " && for f in depth.*; do cmp \"$f\" " +
                        shellQuote(d.path("")) + "one\"${f#depth}\" || exit 1; done",
                    &status);
        EXPECT_EQ(status, 0) << out;
    }
}

TEST_F(CoverageSummary, WorkedExamples)
{
    std::string ref = makeReference(d, {{"chr1", std::string(12, 'A')}});
    // Depths 0,0,1,1,1,2,2,3,5,40 in the first interval (Q1 2, median 2,
    // Q3 4, 10.0 at or above 15, mean 5.50); 600 at position 12, alone in
    // its own interval (">500", and a threshold of 600 counts it).
    std::vector<int> depths = {0, 0, 1, 1, 1, 2, 2, 3, 5, 40, 0, 600};
    std::string bam = makeBam(d, "w", "chr1:12", pileup(depths));
    // Position 11 lies in neither interval, so 11 bases are counted, not 12. The threshold -5 is
    // below any depth and must therefore give 100.0 in every row.
    RunResult r = runDriver({"-r", ref, "-i", bam, "--interval", "chr1:1-10,chr1:12", "--algo", "CoverageMetrics",
                             "--cov_thresh", "15", "--cov_thresh", "600", "--cov_thresh", "-5", d.path("depth")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string intervals = readWhole(d.path("depth.sample_interval_summary"));
    // Quartiles are printed as the upper edge of a bin, one above the depth: of the ten sorted
    // depths the third and fifth are 1 and the eighth is 3, which gives 2, 2 and 4.
    EXPECT_NE(intervals.find("\nchr1:1-10\t55\t5.50\t55\t5.50\t2\t2\t4\t10.0\t0.0\t100.0\n"), std::string::npos)
        << intervals;
    // Depth 600 is beyond the last bin edge, so its quartiles have no upper edge to print. Total
    // and mean still use the full 600.
    EXPECT_NE(intervals.find("\nchr1:12-12\t600\t600.00\t600\t600.00\t>500\t>500\t>500\t100.0\t100.0\t100.0\n"),
              std::string::npos)
        << intervals;
    std::string summary = readWhole(d.path("depth.sample_summary"));
    // The total is 55 + 600 = 655 and the mean 655 / 11 = 59.55. Two of the 11 bases reach 15
    // (18.2) and one reaches 600 (9.1). The Total row ends after its N/A quartiles, without
    // threshold columns.
    EXPECT_EQ(summary, "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\t"
                       "%_bases_above_600\t%_bases_above_-5\nS1\t655\t59.55\t2\t3\t6\t18.2\t9.1\t100.0\n"
                       "Total\t655\t59.55\tN/A\tN/A\tN/A\n");
    std::string stats = readWhole(d.path("depth.sample_statistics"));
    EXPECT_EQ(stats.find("Source_of_reads\tfrom_0_to_1)\tfrom_1_to_2)\tfrom_2_to_3)"), 0u);
    EXPECT_NE(stats.find("\tfrom_499_to_500)\tfrom_500_to_inf\n"), std::string::npos);
    // The header opens with a tab: the column of row names has an empty title.
    EXPECT_EQ(readWhole(d.path("depth.sample_cumulative_coverage_counts")).find("\tgte_0\tgte_1\t"), 0u);
    // Median edges 1 and 500, one group: row "at least 1" counts 2 at edge 0,
    // 2 at 1, then 1 up to 500.
    std::string is = readWhole(d.path("depth.sample_interval_statistics"));
    EXPECT_EQ(is.find("\tdepth>=0\tdepth>=1\tdepth>=2"), 0u);
    EXPECT_NE(is.find("\nAt_least_1_samples\t2\t2\t1\t1"), std::string::npos) << is.substr(0, 200);
}

TEST_F(CoverageSummary, FileSetGenesAndFailures)
{
    std::string ref = makeReference(d, {{"chr1", std::string(1000, 'C')}, {"chr2", std::string(100, 'C')}});
    std::vector<int> depths(1000, 0);
    // Depth 3 on 0-based 100 to 199 fills the 1-based interval chr1:101-200 that run asks for, 300
    // read bases in all.
    for (int p = 100; p < 200; ++p)
        depths[static_cast<size_t>(p)] = 3;
    std::string bam = makeBam(d, "g", "chr1:1000,chr2:100", pileup(depths));
    // G1 has two transcripts over 100-199; G2 one over 400-499; G3 lies on
    // chr2, where no interval reaches.
    std::string row = "0\t%s\tchr1\t+\t%d\t%d\t%d\t%d\t1\t%d,\t%d,\t0\t%s\tcmpl\tcmpl\t0,\n";
    char buf[512];
    std::string genes;
    struct T {
        const char* name;
        const char* contig;
        int s, e;
        const char* gene;
    } ts[] = {{"a", "chr1", 100, 200, "G1"},
              {"b", "chr1", 150, 250, "G1"},
              {"c", "chr1", 400, 500, "G2"},
              {"d", "chr2", 10, 20, "G3"}};
    for (const T& t : ts) {
        std::string fmt = row;
        // The contig is literal text in the pattern, so it is swapped in before snprintf fills the
        // other fields.
        fmt.replace(fmt.find("chr1"), 4, t.contig);
        // Start and end go in three times, for the transcript, its coding part and its single
        // exon. The end is open: 100 and 200 cover 100 to 199.
        snprintf(buf, sizeof buf, fmt.c_str(), t.name, t.s, t.e, t.s, t.e, t.s, t.e, t.gene);
        genes += buf;
    }
    writeWhole(d.path("genes.txt"), genes);
    // Each run uses the same two intervals. The first meets both G1 transcripts; the second meets
    // no gene and no reads.
    auto run = [&](std::vector<std::string> options, const std::string& out) {
        std::vector<std::string> args = {"-r",          ref,
                                         "-i",          bam,
                                         "--interval",  "chr1:101-200,chr1:601-700",
                                         "--algo",      "CoverageMetrics",
                                         "--gene_list", d.path("genes.txt")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(d.path(out));
        return runDriver(args);
    };
    RunResult r = run({}, "all");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string gene = readWhole(d.path("all.sample_gene_summary"));
    // The interval without a gene is gathered under UNKNOWN. Depth 0 falls in the lowest bin,
    // whose upper edge makes the quartiles 1.
    EXPECT_NE(gene.find("\nUNKNOWN\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0\n"), std::string::npos) << gene;
    // G1 counts its interval once although two transcripts overlap it: 100 bases times 3 is 300.
    EXPECT_NE(gene.find("\nG1\t300\t3.00\t300\t3.00\t4\t4\t4\t0.0\n"), std::string::npos) << gene;
    EXPECT_NE(gene.find("\nG2\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0\n"), std::string::npos) << gene;
    r = run({"--overlapping_transcript_count_multiple"}, "multi");
    ASSERT_EQ(r.status, 0) << r.err;
    // Now the whole interval counts once for each of the two transcripts, so 200 bases give 600
    // and the mean stays 3.00. Clipping the second transcript to its 50 bases inside the interval
    // would give 450.
    EXPECT_NE(readWhole(d.path("multi.sample_gene_summary")).find("\nG1\t600\t3.00\t600\t3.00"), std::string::npos);

    // Each run below is checked against this full list, so a switch that drops one table too many
    // fails just like one that drops too few.
    const char* tables[] = {"interval_summary",
                            "summary",
                            "statistics",
                            "cumulative_coverage_counts",
                            "cumulative_coverage_proportions",
                            "interval_statistics",
                            "gene_summary"};
    struct Omit {
        const char* option;
        std::vector<std::string> gone;
    } omits[] = {
        {"--omit_interval_stat", {"interval_summary", "interval_statistics"}},
        {"--omit_locus_stat", {"cumulative_coverage_counts", "cumulative_coverage_proportions"}},
        {"--omit_sample_stat", {"summary", "statistics"}},
    };
    for (const Omit& o : omits) {
        // The switch is part of the prefix, as in o--omit_locus_stat, so tables of an earlier run
        // cannot pass for this run's.
        std::string out = std::string("o") + o.option;
        r = run({o.option}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* t : tables) {
            bool gone = std::find(o.gone.begin(), o.gone.end(), t) != o.gone.end();
            EXPECT_EQ(exists(d.path(out + ".sample_" + t)), !gone) << o.option << " " << t;
        }
    }
    // Genes still receive coverage without the interval tables.
    EXPECT_EQ(readWhole(d.path("o--omit_interval_stat.sample_gene_summary")), gene);

    // No locus counted: only the gene summary, every gene at zero.
    ScratchDir n;
    // Contig names and lengths match those in the BAM header; only the bases differ. The directory
    // is separate because run still uses the first reference below.
    std::string nothing = makeReference(n, {{"chr1", std::string(1000, 'N')}, {"chr2", std::string(100, 'N')}});
    std::vector<std::string> args = {
        "-r", nothing, "-i", bam, "--algo", "CoverageMetrics", "--gene_list", d.path("genes.txt"), d.path("none")};
    r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    int status = 0;
    EXPECT_EQ(shell("cd " + shellQuote(d.path("")) + " && ls none*", &status), "none\nnone.sample_gene_summary\n");

    // A table path that is a directory: the tables are outputs of the run,
    // refused at set-up before anything is written.
    mkdir(d.path("dir.sample_summary").c_str(), 0700);
    r = run({}, "dir");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to open file " + d.path("dir.sample_summary") + ", Is a directory"), std::string::npos)
        << r.err;
    // The per-locus file must be absent as well, although only one of the table paths was bad.
    EXPECT_NE(access(d.path("dir").c_str(), F_OK), 0);
}

}  // namespace
