// The read-metrics framework as users run it: the four metrics of the first
// set against Picard's goldens, each read shown once whatever the threads,
// steps and intervals, the exact bytes of empty and uneven inputs, the
// reference window, and every construction and run-time failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "algo/metrics/metricsetup.h"
#include "algo/metrics/readmetricsalgo.h"
#include "metrictestkit.h"

namespace {

// The upper-cased reference the probe checks windows against, loaded in the
// test process before the driver child is forked.
std::map<std::string, std::string> probeReference;

// A metric that checks, for every read, the window's bytes under the read
// against the reference, and prints its read count and the bytes that
// differed.
class RefProbeMetric : public ReadMetrics {
public:
    // The read is counted before the early return, so unmapped and unplaced reads add to READS
    // without having bases to compare. No flag is filtered out here, which is why the test
    // compares READS with an unfiltered samtools count.
    void handleRead(const BAMRead& read, const RefWindow& ref) override
    {
        ++reads;
        const char* contig = read.contigName();
        // Both tests are needed: an unmapped read may still carry the contig and position of its
        // mate, so a contig name alone does not prove an alignment.
        if (!contig || (read.flag & 0x4))
            return;
        // operator[] gives an empty string for a contig that was not loaded, and 0 is then
        // expected at each position under the read. The map must therefore hold the same contig
        // names as the BAM header.
        const std::string& bases = probeReference[contig];
        for (Locus p = read.pos; p < read.end; ++p) {
            // Past the contig's last base the window has to read as 0, so stray bytes from outside
            // the contig count as mismatches too.
            char expect = p < bases.size() ? bases[p] : 0;
            mismatches += ref.at(p) != expect;
        }
    }
    void merge(const ReadMetrics& other) override
    {
        // dynamic_cast to a reference throws std::bad_cast when the other object is a different
        // metric, so counts of unrelated classes cannot be added by mistake.
        const RefProbeMetric& o = dynamic_cast<const RefProbeMetric&>(other);
        reads += o.reads;
        mismatches += o.mismatches;
    }
    void reset() override { reads = mismatches = 0; }
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override { out.assign(1, "READS\tMISMATCHES"); }
    void lines(std::vector<std::vector<std::string>>& out) const override
    {
        // One table holding one line, in step with tableCount() and the single title. For 120
        // reads and no differing byte the line is "120", a TAB and "0", with no TAB at its end.
        out.assign(1, std::vector<std::string>(1, std::to_string(reads) + "\t" + std::to_string(mismatches)));
    }
    int64 readCount() const override { return reads; }
    int64 size() const override { return sizeof(*this); }

    // Both counts are plain sums, so merging the parts in another order gives the same totals.
    int64 reads = 0, mismatches = 0;
};

class RefProbeFactory : public ReadMetricsFactory {
public:
    // The new object's counts start at 0, so merging it into another adds just the reads it was
    // shown itself.
    ReadMetrics* create() const override { return new RefProbeMetric; }
};

class RefProbe : public ReadMetricsAlgo {
public:
    RefProbe(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
    {
        openOutput(argc, argv, 1);
        addMetric(new RefProbeFactory);
    }
};

// The constructor of this namespace-scope object runs before main, so the probe is registered by
// the time a test passes the name "RefProbe" to --algo.
TemplateAlgoBuilder<RefProbe> refProbeBuilder("RefProbe", "_test");

// Index k pairs an algorithm with files[k] in runFour and in the separate runs of
// SameBytesForAnyThreadsStepsAndGrouping, so a change of order here has to be made in those lists
// as well.
const char* const fourAlgos[] = {"QualityYield", "MeanQualityByCycle", "QualDistribution", "BaseDistributionByCycle"};

class ReadMetricsRun : public testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on with a
    // shared fixture that could not be made.
    void SetUp() override
    {
        const MetricFixture& f = MetricFixture::get();
        ASSERT_EQ(f.error, "");
    }

    // The four metrics in one run over `bam`; the outputs are
    // DIR/qy.txt, mq.txt, qd.txt and bd.txt.
    RunResult runFour(const std::string& bam, const std::string& prefix, std::vector<std::string> driverOptions = {})
    {
        const MetricFixture& f = MetricFixture::get();
        std::vector<std::string> args = {"-r", f.ref, "-i", bam};
        // Driver options have to come before the first --algo, because the words after an
        // algorithm's name are taken as its own arguments. A "--foo" given after
        // MeanQualityByCycle, for instance, ends in "extra argument after output".
        args.insert(args.end(), driverOptions.begin(), driverOptions.end());
        const char* files[] = {"qy.txt", "mq.txt", "qd.txt", "bd.txt"};
        for (int k = 0; k < 4; ++k) {
            args.push_back("--algo");
            args.push_back(fourAlgos[k]);
            // The prefix is joined without a separator: "base_" and "qy.txt" give base_qy.txt.
            args.push_back(prefix + files[k]);
        }
        return runDriver(args);
    }

    // The file name before each text keeps the borders visible, so bytes that moved from one table
    // to the next would still make the strings differ.
    static std::string outputsOf(const std::string& prefix)
    {
        std::string all;
        for (const char* f : {"qy.txt", "mq.txt", "qd.txt", "bd.txt"})
            all += std::string(f) + ":\n" + readWhole(prefix + f);
        return all;
    }

    // The words go to the shell as they are, so that they can hold options and regions; callers
    // quote the paths themselves. If samtools prints no number, std::stoll throws and the test
    // fails instead of comparing with a made-up count.
    static int64_t samtoolsCount(const std::string& words)
    {
        int status = 0;
        std::string out = shell("samtools view -c " + words, &status);
        EXPECT_EQ(status, 0) << out;
        return std::stoll(out);
    }

    // TOTAL_READS of a QualityYield table.
    static int64_t totalReads(const std::string& path)
    {
        std::string text = readWhole(path);
        size_t line = text.find('\n');
        // The text after the first newline starts with the first data row, and std::stoll stops at
        // the first TAB: a row beginning "3", TAB, "2" gives 3. A file without a newline gives -1,
        // which no real count can equal.
        return line == std::string::npos ? -1 : std::stoll(text.substr(line + 1));
    }

    ScratchDir dir;
};

TEST_F(ReadMetricsRun, MatchesPicardGoldens)
{
    const MetricFixture& f = MetricFixture::get();
    std::string p = dir.path("");
    RunResult r = runFour(f.reads, p, {"-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compareWithGolden("quality_yield.txt", p + "qy.txt", ""), "");
    EXPECT_EQ(compareWithGolden("quality_distribution.txt", p + "qd.txt", "--section histogram --key QUALITY"), "");
    // The values have six decimals, so 5e-7 is half a unit of the last place: it allows for
    // rounding and nothing larger. The yields and quality counts above are compared without a
    // tolerance.
    EXPECT_EQ(
        compareWithGolden("mean_quality_by_cycle.txt", p + "mq.txt", "--section histogram --key CYCLE --tol 5e-7"), "");
    EXPECT_EQ(compareWithGolden("base_distribution_by_cycle.txt", p + "bd.txt", "--key READ_END,CYCLE --tol 5e-7"), "");

    // The switches, as Picard's.
    r = runDriver({"-r", f.ref, "-i", f.reads, "--algo", "QualityYield", "--include_secondary", "true",
                   "--include_supplementary", "true", p + "qy_all.txt", "--algo", "BaseDistributionByCycle",
                   "--pf_reads_only", "true", "--aligned_reads_only", "true", p + "bd_strict.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compareWithGolden("quality_yield_all.txt", p + "qy_all.txt", ""), "");
    EXPECT_EQ(compareWithGolden("base_distribution_by_cycle_pf_aligned.txt", p + "bd_strict.txt",
                                "--key READ_END,CYCLE --tol 5e-7"),
              "");
}

TEST_F(ReadMetricsRun, EachReadOnceWithAndWithoutIntervals)
{
    const MetricFixture& f = MetricFixture::get();
    std::string bam = shellQuote(f.reads);
    // 0x900 is 0x100 plus 0x800, the secondary and supplementary reads that QualityYield leaves
    // out by default. The region '*' selects the reads without coordinates.
    int64_t unplaced = samtoolsCount("-F 0x900 " + bam + " '*'");
    // Without such reads the cases with NO_COOR and --skip_no_coor would expect the same numbers
    // as the cases without them and prove nothing.
    ASSERT_GT(unplaced, 0);
    // BED starts at 0 and leaves out the end, while --interval counts from 1 and includes it, so
    // 1000 to 5000 here is chr1:1001-5000 below. The chr2 line has to reach the end of that
    // contig, since --interval names it whole.
    writeWhole(dir.path("iv.bed"), "chr1\t1000\t5000\nchr1\t9000\t20000\nchr2\t0\t25000\n");
    // -M with -L counts a read once even if it overlaps more than one interval, which is the rule
    // the driver's count is held to.
    int64_t inIntervals = samtoolsCount("-F 0x900 -M -L " + shellQuote(dir.path("iv.bed")) + " " + bam);
    const std::string iv = "chr1:1001-5000,chr1:9001-20000,chr2";
    // Unplaced reads are expected without an interval list or with NO_COOR in it, and
    // --skip_no_coor wins over both. The 1000/100 case repeats an interval list with other steps:
    // a read lying across a border between steps would raise the count if it were shown on both
    // sides.
    struct Case {
        std::vector<std::string> options;
        int64_t expect;
    } cases[] = {
        {{}, samtoolsCount("-F 0x900 " + bam)},
        {{"--skip_no_coor"}, samtoolsCount("-F 0x900 " + bam) - unplaced},
        {{"--interval", iv + ",NO_COOR"}, inIntervals + unplaced},
        {{"--interval", iv + ",NO_COOR", "--traverse_param", "1000/100"}, inIntervals + unplaced},
        {{"--interval", iv}, inIntervals},
        {{"--interval", iv + ",NO_COOR", "--skip_no_coor"}, inIntervals},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-t", "3", "-r", f.ref, "-i", f.reads};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--algo", "QualityYield", dir.path("qy.txt")});
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(totalReads(dir.path("qy.txt")), c.expect) << testing::PrintToString(c.options);
    }
}

TEST_F(ReadMetricsRun, SameBytesForAnyThreadsStepsAndGrouping)
{
    const MetricFixture& f = MetricFixture::get();
    // The file with reads stored without qualities.
    RunResult r = runFour(f.noqual, dir.path("base_"), {"-t", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output of one thread is the yardstick. Partial results of several threads have to merge
    // to the same bytes, down to the last printed decimal.
    const std::string expect = outputsOf(dir.path("base_"));
    const std::vector<std::vector<std::string>> variants = {{"-t", "2"},
                                                            {"-t", "8"},
                                                            {"-t", "8", "--traverse_param", "1000/100"},
                                                            {"-t", "3", "--traverse_param", "1000000/1000"}};
    for (size_t k = 0; k < variants.size(); ++k) {
        // A prefix of its own (v0_, v1_ and so on) keeps the files of an earlier variant from
        // standing in for ones that a later run did not write.
        std::string p = dir.path("v" + std::to_string(k) + "_");
        r = runFour(f.noqual, p, variants[k]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(outputsOf(p), expect) << testing::PrintToString(variants[k]);
    }
    // Four separate runs give the same files as the one run.
    const char* files[] = {"qy.txt", "mq.txt", "qd.txt", "bd.txt"};
    // The four runs share the prefix "s_", so outputsOf can read their files as one set. Equal
    // text shows that a metric does not depend on which others share its run.
    for (int k = 0; k < 4; ++k) {
        r = runDriver(
            {"-t", "4", "-r", f.ref, "-i", f.noqual, "--algo", fourAlgos[k], dir.path(std::string("s_") + files[k])});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(outputsOf(dir.path("s_")), expect);
}

TEST_F(ReadMetricsRun, BytesOfEmptyAndUnevenInputs)
{
    ScratchDir d;
    std::string ref = makeReference(d, {{"chr1", std::string(400, 'A')}});
    std::string empty = makeBam(d, "empty", "chr1:400", "");
    std::vector<std::string> args = {"-r", ref, "-i", empty};
    for (const char* a : fourAlgos)
        args.insert(args.end(), {"--algo", a, d.path(std::string(a) + ".txt")});
    RunResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string zeros;
    // QualityYield has eleven columns. In a row the last value is followed by a TAB too, though
    // the header has none at its end.
    for (int c = 0; c < 11; ++c)
        zeros += "0\t";
    EXPECT_EQ(readWhole(d.path("QualityYield.txt")),
              "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
              "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD\n" +
                  zeros + "\n\n");
    // With no read counted the histogram has no rows. The header's own newline is followed by
    // three empty lines, the same three that the size check of mq adds below.
    EXPECT_EQ(readWhole(d.path("MeanQualityByCycle.txt")), "CYCLE\tMEAN_QUALITY\t\n\n\n\n");
    EXPECT_EQ(readWhole(d.path("QualDistribution.txt")), "QUALITY\tCOUNT_OF_Q\t\n\n\n\n");
    EXPECT_EQ(readWhole(d.path("BaseDistributionByCycle.txt")),
              "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n\n");

    // First reads of 100 bases, second reads of 150: first-read cycles
    // 101-150 were reached by no first read.
    std::string q100(100, 'I'), q150(150, '5'), a100(100, 'A'), a150(150, 'C');
    // Flag 65 is 1+64, paired and first; 145 is 1+16+128, paired, reverse and second. 'I' is 73-33
    // = quality 40 and '5' is 53-33 = 20. The pair spans 11 to 201+150-1 = 350, which makes the
    // insert size 340.
    std::string sam = "p\t65\tchr1\t11\t60\t100M\t=\t201\t340\t" + a100 + "\t" + q100 + "\tRG:Z:rg1\n" +
                      "p\t145\tchr1\t201\t60\t150M\t=\t11\t-340\t" + a150 + "\t" + q150 + "\tRG:Z:rg1\n";
    std::string uneven = makeBam(d, "uneven", "chr1:400", sam);
    r = runDriver({"-r", ref, "-i", uneven, "--algo", "MeanQualityByCycle", d.path("mq.txt"), "--algo",
                   "BaseDistributionByCycle", d.path("bd.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> mq, bd;
    std::istringstream m(readWhole(d.path("mq.txt"))), b(readWhole(d.path("bd.txt")));
    for (std::string l; std::getline(m, l);)
        mq.push_back(l);
    for (std::string l; std::getline(b, l);)
        bd.push_back(l);
    ASSERT_EQ(mq.size(), 1u + 300 + 3);
    EXPECT_EQ(mq[100], "100\t40.000000\t");
    EXPECT_EQ(mq[101], "101\t-nan\t");
    // A cycle that no read reached has no mean, so it prints as NaN and not as 0. The minus sign
    // is part of the expected bytes.
    EXPECT_EQ(mq[150], "150\t-nan\t");
    EXPECT_EQ(mq[151], "151\t20.000000\t");
    EXPECT_EQ(mq[300], "300\t20.000000\t");
    // The same numbering as in mq, but this table closes with one empty line instead of three.
    ASSERT_EQ(bd.size(), 1u + 300 + 1);
    EXPECT_EQ(bd[101], "1\t101\t-nan\t-nan\t-nan\t-nan\t-nan\t");
    EXPECT_EQ(bd[150], "1\t150\t-nan\t-nan\t-nan\t-nan\t-nan\t");
    EXPECT_EQ(bd[151], "2\t151\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t");
}

TEST_F(ReadMetricsRun, ReferenceWindowAndItsFailure)
{
    const MetricFixture& f = MetricFixture::get();
    {
        std::ifstream in(f.ref);
        std::string line, name;
        // Sequence lines are appended below, so loading into a map that still held a reference
        // would double its contigs.
        probeReference.clear();
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '>') {
                // The whole header line after ">" becomes the key, so the FASTA must have bare
                // names: "chr1 some text" would not match contigName().
                name = line.substr(1);
                continue;
            }
            // The cast to unsigned char matters because toupper is undefined for negative values
            // other than EOF. Folding the case here is right because the window is expected to
            // hold upper-case bases.
            for (char& c : line)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            probeReference[name] += line;
        }
    }
    RunResult r = runDriver({"-t", "4", "--traverse_param", "1000/100", "-r", f.ref, "-i", f.noqual, "--algo",
                             "RefProbe", dir.path("probe.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // No -F here: the probe counts secondary and supplementary reads as well, so the numbers agree
    // if the framework shows each record once.
    int64_t all = samtoolsCount(shellQuote(f.noqual));
    EXPECT_EQ(readWhole(dir.path("probe.txt")), "READS\tMISMATCHES\n" + std::to_string(all) + "\t0\n\n");

    // A FASTA cut short behind an intact index (its later contigs gone):
    // refused as the reference opens, naming the contig, instead of
    // counting unfilled bytes.
    std::string text = readWhole(f.ref);
    writeWhole(dir.path("cut.fa"), text.substr(0, text.size() / 2));
    // The index is copied in full, so it still lists contigs whose bytes lie beyond the cut. That
    // disagreement is what the run has to notice before it handles reads.
    writeWhole(dir.path("cut.fa.fai"), readWhole(f.ref + ".fai"));
    r = runDriver({"-r", dir.path("cut.fa"), "-i", f.reads, "--algo", "RefProbe", dir.path("cut.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid input file " + dir.path("cut.fa.fai") + "\ncontig chr"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": the file ends at byte"), std::string::npos) << r.err;
}

TEST_F(ReadMetricsRun, BadUseAndFailures)
{
    const MetricFixture& f = MetricFixture::get();
    std::string out = dir.path("o.txt");
    // A row holds the arguments, the exit status and the expected message. Here status 1 goes with
    // bad arguments and files that do not open, 255 with the refused shard and the failed closes.
    // /dev/full opens normally and refuses the bytes written to it, so a small buffered table
    // fails when it is flushed at the close.
    expectFailures({
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualityYield", "--foo", "x", out},
         1,
         "QualityYield: unknown option\n"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualityYield", "--include_secondary", "yes", out},
         1,
         "QualityYield: set true or false for argument include_secondary"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualityYield"}, 1, "QualityYield: missing output file"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualityYield", out, "x"},
         1,
         "QualityYield: extra argument after output"},
        {{"-i", f.reads, "--algo", "QualityYield", out}, 1, "QualityYield: missing reference\n"},
        {{"-r", f.ref, "--algo", "QualityYield", out}, 1, "QualityYield: missing bam input"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "BaseDistributionByCycle", "--aligned_reads_only", "yes", out},
         1,
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "BaseDistributionByCycle", "--x", out},
         1,
         "BaseDistributionByCycle: unknown option\n"},
        // Without options, an option-like word is one more argument.
        {{"-r", f.ref, "-i", f.reads, "--algo", "MeanQualityByCycle", "--foo", out},
         1,
         "MeanQualityByCycle: extra argument after output"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualDistribution"}, 1, "QualDistribution: missing output file"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualDistribution", "/nonexistent/dir/q.txt"},
         1,
         "Error: Failed to open file /nonexistent/dir/q.txt, No such file or directory"},
        {{"-r", f.ref, "-i", f.reads, "--shard", "chr1:1-1000", "--algo", "QualityYield", out},
         255,
         "Algo QualityYield does not support sharded traversal mode"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "QualityYield", "/dev/full"},
         255,
         "QualityYield: Failed to close file /dev/full: No space left on device\n"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "BaseDistributionByCycle", "/dev/full"},
         255,
         "BaseDistributionByCycle: Failed to close file /dev/full: No space left on device\n"},
    });
    // No driver arguments at all: both missing.
    AlgoSettings bare;
    // The check is called directly because the rows above leave out one input at a time; here one
    // message has to name both.
    EXPECT_EQ(errorOf([&] { requireReferenceAndReads("QualityYield", &bare); }),
              "QualityYield: missing reference and bam input");

    // Help: the usage and option table on standard error, no file made.
    RunResult h = runDriver({"-h", "--algo", "QualityYield", dir.path("help.txt")});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.err.find("Usage for QualityYield:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo QualityYield qy_metrics.txt\n\nOptions for QualityYield:\n"
                         "      --include_secondary\n"),
              std::string::npos)
        << h.err;
    struct stat st;
    EXPECT_NE(stat(dir.path("help.txt").c_str(), &st), 0);
    h = runDriver({"-h", "--algo", "MeanQualityByCycle"});
    EXPECT_NE(h.err.find("--algo MeanQualityByCycle mq_metrics.txt\n\n"), std::string::npos) << h.err;
    // MeanQualityByCycle has no options, so the heading of the option table must be absent. The
    // usage is also printed without an output name, which a real run would require.
    EXPECT_EQ(h.err.find("Options for"), std::string::npos) << h.err;
}

}  // namespace
