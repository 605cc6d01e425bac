// InsertSizeMetricAlgo: orientations, reporting threshold, median, widths
// and trimming on reads made in memory, and a run against Picard's golden.

#include <gtest/gtest.h>

#include <sstream>

#include "algo/metrics/insertsizemetricalgo.h"
#include "metrictestkit.h"

namespace {

// Feeds reads built in memory to metrics from InsertSizeMetricBuilder and checks the text they
// produce, then runs the driver on the shared fixture and compares its output with the stored
// golden. In the unit tests pairRead makes the input, tablesOf finalizes the metric and collects
// its tables, and cells splits a row so single columns can be checked. Table 0 holds one row per
// reported orientation, and table 1 holds the histogram.
const RefWindow noRef{"", 0, 0};

// A counted read (second of pair, forward, mate reverse) of a pair of `size`:
// FR when the mate lies ahead, RF when `rf`.
std::unique_ptr<BAMRead> pairRead(int size, bool rf = false, uint16_t extra = 0)
{
    ReadExtras e;
    // With 10-base reads and size 300, the FR mate starts at 1290 and ends at 1300, 300 past this
    // read's start; the RF mate starts at 710, with a template length of -300.
    e.mpos = rf ? 1000 - size + 10 : 1000 + size - 10;
    e.isize = rf ? -size : size;
    return makeRead(static_cast<uint16_t>(0xa1 | extra), 1000, "AAAAAAAAAA", std::vector<uint8_t>(10, 30), {}, e);
}

// titles[i] is the header of the table whose rows are lines[i].
struct Tables {
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
};

Tables tablesOf(ReadMetrics& m)
{
    Tables t;
    // Finalizing must come before the tables are read, so a metric passed here has to have
    // received its reads already.
    m.finalize();
    m.titles(t.titles);
    m.lines(t.lines);
    return t;
}

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    // getline yields no last field after a closing tab, so a row's trailing tab can't be noticed
    // through this split.
    for (std::string c; std::getline(in, c, '\t');)
        out.push_back(c);
    return out;
}

TEST(InsertSizeMetric, ReportingThresholdAndOrientations)
{
    InsertSizeMetricBuilder f;
    // Five RF reads are 5/105 = 4.8% of the total and six are 6/106 = 5.7%, so the two rounds sit
    // on either side of a 5% share.
    for (int rf : {5, 6}) {
        std::unique_ptr<ReadMetrics> m(f.create());
        // Each temporary read is destroyed once its handleRead call returns.
        for (int k = 0; k < 100; ++k)
            m->handleRead(*pairRead(300), noRef);
        for (int k = 0; k < rf; ++k)
            m->handleRead(*pairRead(300, true), noRef);
        Tables t = tablesOf(*m);
        EXPECT_EQ(t.lines[0].size(), rf == 5 ? 1u : 2u);
        EXPECT_EQ(t.titles[1],
                  rf == 5 ? "insert_size\tAll_Reads.fr_count" : "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count");
        EXPECT_EQ(t.lines[1], std::vector<std::string>{rf == 5 ? "300\t100" : "300\t100\t6"});
    }
    // Left out: first of pair, duplicate, secondary, supplementary, mate
    // unmapped, template length 0. Both reverse: TANDEM.
    std::unique_ptr<ReadMetrics> m(f.create());
    for (uint16_t flag : {0x40, 0x400, 0x100, 0x800, 0x8})
        m->handleRead(*pairRead(300, false, flag), noRef);
    m->handleRead(*pairRead(0), noRef);
    ReadExtras e;
    e.mpos = 900;
    e.isize = -150;
    // 0xb1 sets both strand bits; the negative length -150 is expected in the histogram as 150.
    m->handleRead(*makeRead(0xb1, 1000, "AAAA", {30, 30, 30, 30}, {}, e), noRef);
    Tables t = tablesOf(*m);
    ASSERT_EQ(t.lines[0].size(), 1u);
    EXPECT_EQ(cells(t.lines[0][0])[7], "TANDEM");
    EXPECT_EQ(t.lines[1], std::vector<std::string>{"150\t1"});
    // A forward read near the contig start whose mate lies ahead is RF.
    std::unique_ptr<ReadMetrics> start(f.create());
    e.mpos = 0;
    e.isize = -202;
    start->handleRead(*makeRead(0xa1, 150, "AAAA", {30, 30, 30, 30}, {}, e), noRef);
    EXPECT_EQ(cells(tablesOf(*start).lines[0].at(0))[7], "RF");
}

TEST(InsertSizeMetric, StatisticsAndText)
{
    InsertSizeMetricBuilder f;
    std::unique_ptr<ReadMetrics> two(f.create()), one(f.create()), none(f.create()), far(f.create());
    two->handleRead(*pairRead(100), noRef);
    two->handleRead(*pairRead(102), noRef);
    Tables t = tablesOf(*two);
    // Both sizes lie 1 from the median 101, so the deviation is 1, the n-1 standard deviation is
    // sqrt(2), and every width is 3 (100 to 102).
    EXPECT_EQ(t.lines[0][0],
              "101.000000\t1.000000\t100\t102\t101.000000\t1.414214\t2\tFR\t3\t3\t3\t3\t3\t3\t3\t3\t3\t3");
    one->handleRead(*pairRead(250), noRef);
    t = tablesOf(*one);
    // One read leaves n-1 at zero, hence the -nan standard deviation.
    EXPECT_EQ(t.lines[0][0], "250.000000\t0.000000\t250\t250\t250.000000\t-nan\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");
    t = tablesOf(*none);
    EXPECT_EQ(t.lines, (std::vector<std::vector<std::string>>{{}, {}}));
    EXPECT_EQ(t.titles[1], "insert_size");
    // Sizes far above median + 10 deviations stay in the counts, not in the
    // mean or the histogram.
    for (int k = 0; k < 9; ++k)
        far->handleRead(*pairRead(300 + k % 3), noRef);
    // The median is 301 and the median deviation 1, so the limit is 301 + 10 = 311; without 5000
    // the mean is 2709/9 = 301.
    far->handleRead(*pairRead(5000), noRef);
    t = tablesOf(*far);
    std::vector<std::string> c = cells(t.lines[0][0]);
    EXPECT_EQ(c[3], "5000");
    EXPECT_EQ(c[4], "301.000000");
    EXPECT_EQ(c[6], "10");
    EXPECT_EQ(t.lines[1], (std::vector<std::string>{"300\t3", "301\t3", "302\t3"}));
    for (const auto& table : t.lines)
        for (const std::string& line : table)
            EXPECT_NE(line.back(), '\t') << line;
}

TEST(InsertSizeRun, MatchesPicard)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    ScratchDir dir;
    std::string out = dir.path("is.txt");
    RunResult r = runDriver({"-t", "4", "-r", f.ref, "-i", f.reads, "--algo", "InsertSizeMetricAlgo", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tolerance is half a unit of the sixth decimal, the precision the metric prints.
    EXPECT_EQ(compareWithGolden("insert_size.txt", out, "--key PAIR_ORIENTATION --tol 5e-7"), "");
    EXPECT_EQ(compareWithGolden("insert_size.txt", out, "--section histogram --table 1 --key insert_size"), "");
    expectFailures({
        {{"-r", f.ref, "-i", f.reads, "--algo", "InsertSizeMetricAlgo"},
         1,
         "InsertSizeMetricAlgo: missing output file"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "InsertSizeMetricAlgo", "--x", out},
         1,
         "InsertSizeMetricAlgo: extra argument after output"},
        {{"-r", f.ref, "--algo", "InsertSizeMetricAlgo", out}, 1, "InsertSizeMetricAlgo: missing bam input"},
    });
}

}  // namespace
