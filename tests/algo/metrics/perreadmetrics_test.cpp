// The per-read metrics of QualityYield, MeanQualityByCycle, QualDistribution
// and BaseDistributionByCycle on reads made in memory.

#include <gtest/gtest.h>

#include <typeinfo>

#include "algo/metrics/basedistributionbycycle.h"
#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/qualdistribution.h"
#include "algo/metrics/qualityyield.h"
#include "metrictestkit.h"

namespace {

const RefWindow noRef{"", 0, 0};

std::vector<std::string> tableOf(ReadMetrics& m)
{
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    m.finalize();
    m.titles(titles);
    m.lines(lines);
    EXPECT_EQ(titles.size(), static_cast<size_t>(m.tableCount()));
    EXPECT_EQ(lines.size(), static_cast<size_t>(m.tableCount()));
    std::vector<std::string> out = titles;
    for (const auto& t : lines)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

TEST(QualityYieldMetrics, CountsAndFinalValues)
{
    QualityYieldMetricsBuilder plain(QualityYieldSwitches{});
    QualityYieldMetricsBuilder all(QualityYieldSwitches{true, true});
    std::unique_ptr<ReadMetrics> m(plain.create()), withAll(all.create());
    std::vector<std::unique_ptr<BAMRead>> reads;
    // 30 counts in Q20 and Q30, 29 in Q20 only, 19 in neither but in the sum.
    reads.push_back(makeRead(0, 0, "ACG", {30, 29, 19}));
    reads.push_back(makeRead(0x200, 0, "AC", {40, 40}));            // QC-failed: non-PF columns only
    reads.push_back(makeRead(0x100, 0, "ACGT", {40, 40, 40, 40}));  // secondary
    reads.push_back(makeRead(0x800, 0, "A", {40}));                 // supplementary
    reads.push_back(makeRead(0x4, 0, "ACGTA", {}));                 // unmapped, stored without qualities
    for (auto& r : reads) {
        m->handleRead(*r, noRef);
        withAll->handleRead(*r, noRef);
    }
    std::vector<std::string> t = tableOf(*m);
    ASSERT_EQ(t.size(), 2u);
    // Reads 3 (3, 2 and 5 bases): READ_LENGTH 10/3 = 3; yields 158/20 and 78/20.
    EXPECT_EQ(t[1], "3\t2\t3\t10\t8\t4\t2\t3\t1\t7\t3\t");
    EXPECT_EQ(t[0].back(), 'D');  // the header has no TAB at its end
    t = tableOf(*withAll);
    EXPECT_EQ(t[1], "5\t4\t3\t15\t13\t9\t7\t8\t6\t17\t13\t");
}

TEST(QualityYieldMetrics, ReadLengthMergeAndForeignClass)
{
    QualityYieldMetricsBuilder f(QualityYieldSwitches{});
    std::unique_ptr<ReadMetrics> a(f.create()), b(f.create());
    a->handleRead(*makeRead(0, 0, std::string(150, 'A'), std::vector<uint8_t>(150, 0)), noRef);
    // Qualities summing to 39: a yield of 1.
    std::vector<uint8_t> q(151, 0);
    q[0] = 39;
    b->handleRead(*makeRead(0, 0, std::string(151, 'C'), q), noRef);
    a->merge(*b);
    EXPECT_EQ(a->readCount(), 2);
    EXPECT_EQ(tableOf(*a)[1], "2\t2\t150\t301\t301\t1\t1\t1\t1\t1\t1\t");
    // An empty metric prints zeros without dividing by its zero reads.
    std::unique_ptr<ReadMetrics> empty(f.create());
    std::string zeros;
    for (int c = 0; c < 11; ++c)
        zeros += "0\t";
    EXPECT_EQ(tableOf(*empty)[1], zeros);
    BaseDistributionByCycleMetricsBuilder other(BaseDistributionSwitches{});
    std::unique_ptr<ReadMetrics> foreign(other.create());
    EXPECT_THROW(a->merge(*foreign), std::bad_cast);
}

TEST(MeanQualityByCycleMetric, CyclesOfBothEnds)
{
    MeanQualityByCycleMetricBuilder f(QualityMetricSwitches::form(false)), oq(QualityMetricSwitches::form(true));
    std::unique_ptr<ReadMetrics> m(f.create()), other(f.create()), oqForm(oq.create());
    // First read forward: cycle i takes quality i + 10.
    m->handleRead(*makeRead(0x41, 0, "AAA", {10, 11, 12}), noRef);
    // Reverse first read: its last stored quality is cycle 1.
    m->handleRead(*makeRead(0x51, 0, "AAA", {14, 13, 12}), noRef);
    // Second read of 5 bases in another object, merged.
    other->handleRead(*makeRead(0x81, 0, "AAAAA", {20, 20, 20, 20, 30}), noRef);
    // Left out: QC-failed, secondary, supplementary. Unmapped reads count.
    m->handleRead(*makeRead(0x241, 0, "AAA", {0, 0, 0}), noRef);
    m->handleRead(*makeRead(0x141, 0, "AAA", {0, 0, 0}), noRef);
    m->handleRead(*makeRead(0x841, 0, "AAA", {0, 0, 0}), noRef);
    m->handleRead(*makeRead(0x45, 0, "A", {16}), noRef);
    m->merge(*other);
    EXPECT_EQ(m->readCount(), 4);
    EXPECT_EQ(tableOf(*m),
              (std::vector<std::string>{"CYCLE\tMEAN_QUALITY\t", "1\t12.666667\t", "2\t12.000000\t", "3\t13.000000\t",
                                        "4\t-nan\t", "5\t-nan\t", "6\t20.000000\t", "7\t20.000000\t", "8\t20.000000\t",
                                        "9\t20.000000\t", "10\t30.000000\t"}));
    oqForm->handleRead(*makeRead(0x41, 0, "AAA", {10, 11, 12}), noRef);
    EXPECT_EQ(tableOf(*oqForm), std::vector<std::string>{""});
    EXPECT_EQ(oqForm->readCount(), 1);
}

TEST(QualityDistributionMetric, CountsCalledBasesOfQualitiesUpTo127)
{
    QualityDistributionMetricBuilder f(QualityMetricSwitches::form(false));
    std::unique_ptr<ReadMetrics> m(f.create());
    m->handleRead(*makeRead(0, 0, "ANCGT", {0, 5, 5, 200, 127}), noRef);
    m->handleRead(*makeRead(0x4, 0, "ACG", {}), noRef);   // no qualities: nothing counted
    m->handleRead(*makeRead(0x200, 0, "A", {7}), noRef);  // QC-failed: left out
    EXPECT_EQ(m->readCount(), 2);
    EXPECT_EQ(tableOf(*m), (std::vector<std::string>{"QUALITY\tCOUNT_OF_Q\t", "0\t1\t", "5\t1\t", "127\t1\t"}));
}

TEST(BaseDistributionByCycleMetrics, LettersByCycle)
{
    BaseDistributionByCycleMetricsBuilder f(BaseDistributionSwitches{});
    std::unique_ptr<ReadMetrics> fwd(f.create()), rev(f.create());
    fwd->handleRead(*makeRead(0, 0, "ACGTN", {}), noRef);
    EXPECT_EQ(tableOf(*fwd), (std::vector<std::string>{"READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N",
                                                       "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000\t",
                                                       "1\t2\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t",
                                                       "1\t3\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000\t",
                                                       "1\t4\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000\t",
                                                       "1\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t"}));
    // Reverse: cycle 1 is the last stored base, letters as stored; IUPAC
    // and "=" count as N. A second read of 2 bases: cycles 4..6 of end 2
    // beyond it print NaN.
    rev->handleRead(*makeRead(0x10, 0, "ARC", {}), noRef);
    rev->handleRead(*makeRead(0x91, 0, "=A", {}), noRef);
    rev->handleRead(*makeRead(0x100, 0, "GGGGGG", {}), noRef);  // secondary: never
    EXPECT_EQ(tableOf(*rev), (std::vector<std::string>{"READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N",
                                                       "1\t1\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t",
                                                       "1\t2\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t",
                                                       "1\t3\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000\t",
                                                       "2\t4\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000\t",
                                                       "2\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t",
                                                       "2\t6\t-nan\t-nan\t-nan\t-nan\t-nan\t"}));
    // The switches leave out unmapped and QC-failed reads.
    BaseDistributionByCycleMetricsBuilder strict(BaseDistributionSwitches{true, true});
    std::unique_ptr<ReadMetrics> s(strict.create());
    s->handleRead(*makeRead(0x4, 0, "A", {}), noRef);
    s->handleRead(*makeRead(0x200, 0, "A", {}), noRef);
    EXPECT_EQ(s->readCount(), 0);
}

}  // namespace
