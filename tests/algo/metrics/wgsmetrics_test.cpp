// WgsMetricsAlgo: the simulation against an independent port, Picard's
// goldens, the exclusion rules on hand-made reads, text, invariance and bad
// use.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "algo/metrics/wgsmetricsalgo.h"
#include "metrictestkit.h"

namespace {

// Compares theoreticalHetSensitivity with a Python port, then tests WgsMetricsAlgo from the
// outside by running the driver and reading the text it writes. One run set uses real reads and
// compares with goldens and between thread counts, another uses nine small reads whose excluded
// bases are counted by hand, and the last covers an empty input and bad arguments. The helper here
// picks cells out of that text by a zero-based line number, so 0 is the header and 1 the values. A
// tab at the end of a line adds no empty cell.
std::vector<std::string> cellsOfLine(const std::string& text, int lineNumber)
{
    std::istringstream in(text);
    std::string line;
    for (int k = 0; k <= lineNumber; ++k)
        std::getline(in, line);
    std::vector<std::string> out;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');)
        out.push_back(c);
    return out;
}

TEST(HetSensitivity, AgreesWithThePort)
{
    // The weight in q sits on indexes 30 to 39, 0.1 each, and p is flat over 41 entries, so both
    // sum to one.
    std::vector<double> q(40, 0.0), p(41, 1.0 / 41);
    for (int k = 30; k < 40; ++k)
        q[static_cast<size_t>(k)] = 0.1;
    std::string qs, ps;
    // std::to_string keeps six decimals, which is enough here because 0.0 and 0.1 read back as the
    // same doubles.
    for (double v : q)
        qs += (qs.empty() ? "" : ",") + std::to_string(v);
    // 1/41 is written out by hand because std::to_string would shorten it to 0.024390, and the
    // port would then work from other numbers than ours, beyond the 1e-12 allowed below.
    for (size_t k = 0; k < p.size(); ++k)
        ps += (ps.empty() ? "" : ",") + std::string("0.024390243902439025");
    int status = 0;
    std::string port =
        shell("/usr/bin/python3 " + shellQuote(metricsSource("het_sensitivity.py")) + " " + qs + " " + ps + " 200 3.0",
              &status);
    ASSERT_EQ(status, 0) << port;
    double ours = theoreticalHetSensitivity(q, p, 200, 3.0);
    EXPECT_NEAR(ours, std::stod(port), 1e-12);
    // Guards against both sides agreeing on a useless value such as zero.
    EXPECT_GT(ours, 0.5);
    EXPECT_EQ(theoreticalHetSensitivity(q, p, 200, 3.0), ours);  // same start every call
}

// Googletest builds a new fixture object for each test, so every test has its own d and can reuse
// a file name such as wgs.txt.
class WgsRun : public testing::Test {
protected:
    ScratchDir d;
};

TEST_F(WgsRun, MatchesPicardWithoutQcFailedReads)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    // Picard books some QC-failed reads as excluded; ours never fetches
    // them: both goldens come from the reads without them.
    int status = 0;
    std::string bam = d.path("noqc.bam");
    // -F 0x200 drops the reads flagged as QC-failed. The two commands are joined by && so that a
    // failure of either one shows in status.
    std::string made = shell("samtools view -b -F 0x200 -o " + shellQuote(bam) + " " + shellQuote(f.reads) +
                                 " && samtools index " + shellQuote(bam),
                             &status);
    ASSERT_EQ(status, 0) << made;
    // The options go to both the threaded runs and the fine-step run of a case, and golden names
    // the expected file for that same set of options.
    struct Case {
        std::vector<std::string> options;
        const char* golden;
    } cases[] = {
        {{}, "wgs.txt"},
        {{"--min_map_qual", "10", "--min_base_qual", "10", "--coverage_cap", "100", "--include_unpaired", "true"},
         "wgs_options.txt"},
    };
    for (const Case& c : cases) {
        // Holds the text of the one-thread run. It starts empty for each case, since other options
        // give other text, and later runs must match it byte for byte.
        std::string expect;
        for (const char* threads : {"1", "8"}) {
            std::vector<std::string> args = {
                "-t", threads, "-r", f.ref, "-i", bam, "--algo", "WgsMetricsAlgo", "--base_qual_histogram", "true"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // The output path is the last argument of the algorithm, after its options.
            args.push_back(d.path("wgs.txt"));
            RunResult r = runDriver(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(compareWithGolden(c.golden, d.path("wgs.txt"), ""), "");
            // The first comparison leaves the histogram out of its selection, so a second one
            // picks that table and matches its rows by coverage.
            EXPECT_EQ(compareWithGolden(c.golden, d.path("wgs.txt"), "--section histogram --table 1 --key coverage"),
                      "");
            std::string text = readWhole(d.path("wgs.txt"));
            if (expect.empty())
                expect = text;
            EXPECT_EQ(text, expect);
        }
        // Fine steps and another metric in the same pass: the same bytes.
        std::vector<std::string> args = {"-t",
                                         "4",
                                         "--traverse_param",
                                         "1000/100",
                                         "-r",
                                         f.ref,
                                         "-i",
                                         bam,
                                         "--algo",
                                         "WgsMetricsAlgo",
                                         "--base_qual_histogram",
                                         "true"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The path fine.txt must come before the second --algo, because what follows that belongs
        // to CoverageMetrics.
        args.insert(args.end(), {d.path("fine.txt"), "--algo", "CoverageMetrics", "--omit_base_output", d.path("d")});
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(d.path("fine.txt")), expect);
    }
}

TEST_F(WgsRun, ExclusionsOnHandMadeReads)
{
    // 300 bases with N at 280-299; reads of 20 bases, qualities 30 unless
    // given.
    std::string bases(300, 'A');
    for (size_t k = 0; k < 300; k += 4)
        bases[k] = 'C';
    // The N run leaves 300 - 20 = 280 bases, the count expected in the first column below.
    bases.replace(280, 20, std::string(20, 'N'));
    std::string ref = makeReference(d, {{"chr1", bases}});
    // Builds one SAM line from zero-based positions, adding one as SAM counts from one. An mpos of
    // -1 means no mate and gives "*" and 0. The sequence is cut from the reference, so reads carry
    // no mismatches.
    auto rec = [&](const std::string& name, int flag, int pos, int mapq, const std::string& quals, int mpos, int tlen) {
        return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
               "\t20M\t" + (mpos >= 0 ? "=" : "*") + "\t" + std::to_string(mpos + 1) + "\t" + std::to_string(tlen) +
               "\t" + bases.substr(static_cast<size_t>(pos), 20) + "\t" + quals + "\tRG:Z:rg1\n";
    };
    // In SAM qualities '?' is 63 - 33 = 30 and '#' is 35 - 33 = 2. The weak base is at offset 5,
    // so in a read starting at 10 it falls on position 15.
    std::string good(20, '?'), bad1 = std::string(5, '?') + "#" + std::string(14, '?');
    // Mates overlapping on 10-19: both good there except one base at 15 of
    // the second (quality 2); a MAPQ-10 read; a MAPQ-10 duplicate; an
    // unpaired read; a read over the N run; a pair stored without
    // qualities, whose 40 bases are excluded by base quality.
    std::string sam = rec("m", 99, 0, 60, good, 10, 30) + rec("m", 147, 10, 60, bad1, 0, -30) +
                      rec("noq", 99, 40, 60, "*", 60, 40) + rec("noq", 147, 60, 60, "*", 40, -40) +
                      rec("lowq", 0, 100, 10, good, -1, 0) + rec("lowdup", 1024, 120, 10, good, -1, 0) +
                      rec("single", 0, 150, 60, good, -1, 0) + rec("nrun", 99, 270, 60, good, 200, 90) +
                      rec("nrun", 147, 200, 60, good, 270, -90);
    std::string bam = makeBam(d, "hand", "chr1:300", sam);
    // The counts of a case must add up to all bases outside the N run. Nine reads of 20 bases give
    // 180, less the 10 that read nrun has on 280-289, which is 170. In the first case 40 + 0 + 20
    // + 41 + 9 + 0 + 60 = 170. Each base is booked under one reason, so an option moves bases
    // between columns and leaves the sum alone. The 9 overlap bases are positions 10-19 without
    // 15, which is already under base quality.
    struct Case {
        std::vector<std::string> options;
        // The excluded bases by reason and the bases left (B).
        double mapq, dupe, unpaired, baseq, overlap, capped, bases;
    } cases[] = {
        // B: pair 30 positions (one base lost at 15 to quality, no depth
        // lost), nrun pair 20 + 10 before the N run.
        // The MAPQ-10 duplicate counts under MAPQ.
        {{}, 40, 0, 20, 41, 9, 0, 30 + 20 + 10},
        {{"--include_unpaired", "true"}, 40, 0, 0, 41, 9, 0, 30 + 20 + 10 + 20},
        {{"--coverage_cap", "0"}, 40, 0, 20, 41, 9, 60, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--traverse_param", "1000/7",        "-r", ref, "-i", bam,
                                         "--algo",           "WgsMetricsAlgo"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(d.path("wgs.txt"));
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = readWhole(d.path("wgs.txt"));
        std::vector<std::string> v = cellsOfLine(text, 1);
        // Columns up to 10 are indexed below, so a short line has to stop the test here.
        ASSERT_GE(v.size(), 12u) << text;
        EXPECT_EQ(v[0], "280") << text;
        // The output gives fractions, so the hand counts are divided by the sum of all excluded
        // and kept bases.
        double total = c.mapq + c.dupe + c.unpaired + c.baseq + c.overlap + c.capped + c.bases;
        double expect[] = {c.mapq / total,  c.dupe / total,    c.unpaired / total,
                           c.baseq / total, c.overlap / total, c.capped / total};
        for (int k = 0; k < 6; ++k) {
            // The fractions are compared as text with five significant digits, which also checks
            // the number format. For MAPQ in the first case 40 / 170 = 0.235294 must appear as
            // 0.23529, and a zero count as plain 0.
            std::ostringstream o;
            o.precision(5);
            o << expect[k];
            EXPECT_EQ(v[static_cast<size_t>(5 + k)], o.str()) << "column " << 5 + k << "\n" << text;
        }
    }
}

TEST_F(WgsRun, TextAndBadUse)
{
    ScratchDir h;
    std::string ref = makeReference(h, {{"chr1", std::string(200, 'C')}});
    std::string empty = makeBam(h, "empty", "chr1:200", "");
    RunResult r = runDriver({"-r", ref, "-i", empty, "--algo", "WgsMetricsAlgo", "--coverage_cap", "5", h.path("w")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = readWhole(h.path("w"));
    std::vector<std::string> header = cellsOfLine(text, 0), values = cellsOfLine(text, 1);
    EXPECT_EQ(header.size(), 28u);
    // The header ends with a tab, which cellsOfLine does not show in its 28 cells, so it is
    // checked on the raw text.
    EXPECT_EQ(text.substr(text.find('\n') - 1, 1), "\t");
    // With no reads, the seven fractions from column 5 on have nothing to divide by and print as
    // -nan, while the territory in the first column is still 200.
    EXPECT_EQ(values, (std::vector<std::string>{"200",  "0",    "0", "0", "0", "-nan", "-nan", "-nan", "-nan", "-nan",
                                                "-nan", "-nan", "0", "0", "0", "0",    "0",    "0",    "0",    "0",
                                                "0",    "0",    "0", "0", "0", "0",    "0",    "0"}));
    // All 200 positions have depth 0, so the first histogram row holds them all.
    EXPECT_NE(text.find("\n\ncoverage\thigh_quality_coverage_count\t\n0\t200\n1\t0\n"), std::string::npos) << text;
    // Three lines for the header, the values and the blank line, one for the histogram header, and
    // six rows for depths 0 to 5, since the cap of 5 has a row of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 1 + 6);

    std::string out = h.path("o.txt");
    std::vector<std::string> base = {"-r", ref, "-i", empty, "--algo", "WgsMetricsAlgo"};
    // Works on a copy of base, so the arguments of one case do not leak into the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Each row gives the arguments, the exit status and the message. Bad arguments end with 1.
    // /dev/full can be opened but refuses the data, so that error appears only when the file is
    // closed, with status 255. In "2O" the second character is the letter O.
    expectFailures({
        {with({"--base_qual_histogram", "yes", out}), 1,
         "WgsMetricsAlgo: set true or false for argument base_qual_histogram"},
        {with({"--nope", out}), 1, "WgsMetricsAlgo: invalid option?"},
        {with({"/x/w.txt"}), 1, "Error: Failed to open file /x/w.txt, No such file or directory"},
        {with({"--coverage_cap", "-1", out}), 1, "WgsMetricsAlgo: coverage_cap must be between 0 and 1000000"},
        // Two histograms of cap + 1 counts per engine: 1e8 took 10 GB.
        {with({"--coverage_cap", "100000000", out}), 1, "WgsMetricsAlgo: coverage_cap must be between 0 and 1000000"},
        // Numbers that read as 0 or as their first digits capped every
        // depth, or filtered nothing, with exit 0.
        {with({"--coverage_cap", "abc", out}), 1, "WgsMetricsAlgo: invalid coverage_cap abc"},
        {with({"--min_map_qual", "2O", out}), 1, "WgsMetricsAlgo: invalid min_map_qual 2O"},
        {with({}), 1, "WgsMetricsAlgo: missing output file"},
        {with({"/dev/full"}), 255, "WgsMetricsAlgo: Failed to close file /dev/full"},
    });
    // The help shows the stored name with its blank.
    RunResult help = runDriver({"-h", "--algo", "WgsMetricsAlgo"});
    EXPECT_NE(help.err.find("      --coverage_cap    Maximum coverage limit for histogram\n"), std::string::npos)
        << help.err;
}

}  // namespace
