// Circular binary segmentation of whole samples, the calls of its segments
// and the segment table: planted steps found where they were planted, the
// calls' pool and threshold, and the table written and read back.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/segmentfile.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/targetweightmatrix.h"
#include "cnvtestkit.h"

namespace {

// One contig of a planted signal: stretches of (targets, log2 level).
struct PlantedContig {
    std::string name;
    std::vector<std::pair<int, double>> stretches;
};

// Targets, values and levels run in parallel: index i in each is the same target, counted through
// all contigs. The targets point to entries added to the store, so a signal has to outlive
// whatever is built on its targets.
struct PlantedSignal {
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> values;
    // Absolute target indices where a planted stretch begins inside a contig.
    std::set<int> breakpoints;
    // Breakpoints of steps below 3 noise SDs.
    std::set<int> smallSteps;
    // The level of each target's stretch.
    std::vector<double> levels;

    // Noise comes from a generator with a fixed seed, so a signal repeats from run to run. The
    // numbers std::normal_distribution draws are not fixed by the standard, though, so another
    // standard library may give other values for the same seed.
    PlantedSignal(const std::vector<PlantedContig>& contigs, double sd, unsigned seed,
                  const std::vector<int>& outliers = {})
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, sd);
        for (const PlantedContig& c : contigs) {
            // Positions restart at 0 for each listed contig and run on through its stretches. A
            // contig listed twice therefore repeats the same positions in its second run.
            uint32_t pos = 0;
            for (size_t k = 0; k < c.stretches.size(); ++k) {
                if (k > 0) {
                    // The size of targets before the stretch is added is the index of its first
                    // target. For stretches of 80, 60 and 80 on the first contig this records 80
                    // and 140; the start of a contig is no step and is left out.
                    breakpoints.insert(static_cast<int>(targets.size()));
                    if (std::fabs(c.stretches[k].second - c.stretches[k - 1].second) < 3 * sd)
                        smallSteps.insert(static_cast<int>(targets.size()));
                }
                for (int i = 0; i < c.stretches[k].first; ++i, pos += 1000) {
                    targets.push_back(store.add(c.name, pos, pos + 200, "t"));
                    values.push_back(c.stretches[k].second + noise(rng));
                    levels.push_back(c.stretches[k].second);
                }
            }
        }
        // Outliers are raised by 6 SDs on top of the noise, in values alone. Levels and
        // breakpoints stay as planted, so a split at an outlier counts as a mistake wherever extra
        // splits are checked.
        for (int at : outliers)
            values[static_cast<size_t>(at)] += 6 * sd;
    }
};

// The CNV defaults.
void cnvDefaults(Segments& s, const std::string& undo = "")
{
    // The last number is the undoSD used by the sdundo form, and undo names the form, "prune" or
    // "sdundo". The tests here share these settings, so a changed number shifts what all of them
    // may find.
    s.setParameters(2, 10000, 25, 200, undo, 0.01, 0.05, 0.025, 0.05, 3);
}

// Parameters are set before prepare, and prepare runs before the segmentation. The result keeps a
// pointer to p.values instead of owning the numbers, so p has to live at least as long as the
// returned object.
std::unique_ptr<Segments> segmentSignal(const PlantedSignal& p, const std::string& undo = "")
{
    std::unique_ptr<Segments> s(new Segments(p.targets, p.values.data()));
    cnvDefaults(*s, undo);
    s->prepare(true, false);
    s->segmentAllContigs();
    return s;
}

// Starts of every segment that does not begin its contig.
std::set<int> foundBreakpoints(const Segments& s)
{
    // Neighbouring segments are compared by contig name, which relies on the list being in target
    // order. Segments 0-80 and 80-140 on chr1 followed by 220-370 on chr2 give just 80.
    std::set<int> found;
    for (size_t i = 1; i < s.segments.size(); ++i)
        if (s.segments[i]->contig == s.segments[i - 1]->contig)
            found.insert(s.segments[i]->start);
    return found;
}

// A breakpoint within `slack` targets of `at`.
bool near(const std::set<int>& found, int at, int slack)
{
    // Both ends are included: slack 1 accepts at - 1, at and at + 1.
    for (int d = -slack; d <= slack; ++d)
        if (found.count(at + d))
            return true;
    return false;
}

// In absolute indices chr1 holds 0-220 with steps at 80 and 140, chr2 220-370, chr3 370-590 with
// steps at 470 and 520, chr4 590-830 with steps at 650, 710 and 770, and chr5 830-1090. Tests name
// outliers by these indices, so a changed length here moves them onto other stretches.
std::vector<PlantedContig> plantedLayout()
{
    return {
        {"chr1", {{80, 0}, {60, 0.485}, {80, 0}}},
        {"chr2", {{150, 0}}},
        {"chr3", {{100, 0}, {50, -1}, {70, 0}}},
        // Steps of 2, 2.5 and 4 noise SDs; steps of 1.5 SDs are checked
        // against the peer's placement in AgreesWithThePeerOnPlantedSteps.
        {"chr4", {{60, 0}, {60, 0.4}, {60, -0.1}, {60, 0.7}}},
        {"chr5", {{260, 0}}},
    };
}

// Target ranges of the planted flat contigs chr2 and chr5.
bool onFlatContig(const Segment& s)
{
    // The names have to match plantedLayout. If a flat contig were renamed there, the check for
    // extra breakpoints would pass without looking at it.
    return s.contig == "chr2" || s.contig == "chr5";
}

// The check is strict in one direction: each planted step must be found, but extra breakpoints are
// refused on the flat contigs alone. Extra splits on chr1, chr3 or chr4 pass here.
void expectPlantedFound(const PlantedSignal& p, const Segments& s, const std::string& what)
{
    std::set<int> found = foundBreakpoints(s);
    std::string list;
    for (int at : found)
        list += " " + std::to_string(at);
    // Within one target for steps of 3 noise SDs and more; smaller steps
    // move with the noise (the peer places them where we do: see
    // AgreesWithThePeerOnPlantedSteps).
    for (int at : p.breakpoints)
        EXPECT_TRUE(near(found, at, p.smallSteps.count(at) ? 3 : 1))
            << what << ": planted breakpoint " << at << " not found among" << list;
    for (const std::unique_ptr<Segment>& seg : s.segments)
        if (onFlatContig(*seg)) {
            // A segment on a flat contig may start only at target 0 or where the target before it
            // lies on another contig, which means at the start of the contig.
            EXPECT_TRUE(seg->start == 0 || s.targets[static_cast<size_t>(seg->start - 1)]->contig != seg->contig)
                << what << ": extra breakpoint at " << seg->start << " on flat " << seg->contig;
        }
}

TEST(Segmentation, FindsPlantedStepsAndCallsThem)
{
    // With an SD of 0.2 the limit for small steps is 0.6, so the steps at 80, 140, 650 and 710 get
    // a slack of 3 targets, and those at 470, 520 and 770 a slack of 1. The outliers sit inside
    // stretches of chr1, chr2, chr3 and chr4.
    for (unsigned seed : {3u, 17u, 29u}) {
        // Single outliers on flat stretches do not split them.
        PlantedSignal p(plantedLayout(), 0.2, seed, {30, 250, 400, 720});
        std::unique_ptr<Segments> s = segmentSignal(p);
        std::string what = "seed " + std::to_string(seed);
        expectPlantedFound(p, *s, what);
        // Segments cover the targets in order, each on one contig.
        int next = 0;
        // Each segment must begin where the one before it ended, as end is one past its last
        // target. Together with the check of next after the loop this proves that no target is
        // left out or held twice.
        for (const std::unique_ptr<Segment>& seg : s->segments) {
            EXPECT_EQ(seg->start, next);
            next = seg->end;
            for (int i = seg->start; i < seg->end; ++i)
                EXPECT_EQ(seg->contig, s->targets[static_cast<size_t>(i)]->contig);
        }
        EXPECT_EQ(next, static_cast<int>(p.targets.size()));
        s->callSegments(0.1, 2);
        for (const std::unique_ptr<Segment>& seg : s->segments) {
            // The middle target stands for the whole segment, so a breakpoint that is off by a few
            // targets does not change the expected level.
            int middle = (seg->start + seg->end) / 2;
            double level = p.levels[static_cast<size_t>(middle)];
            // The levels of chr4 do not suit the cut-offs below: 0.4 is not above 0.4 and would be
            // expected neutral, although it is a planted step.
            if (seg->contig == "chr4")
                continue;
            // On the remaining contigs the levels are 0.485, 0 and -1, which map to 1, 0 and -1.
            int want = level > 0.4 ? 1 : level < -0.5 ? -1 : 0;
            EXPECT_EQ(seg->call, want) << what << ": segment " << seg->start << "-" << seg->end << " mean "
                                       << seg->mean;
            if (want == 1) {
                // The segment's mean is a plain ratio while the signal is planted in log2, so it
                // is converted back before the comparison.
                EXPECT_NEAR(std::log2(seg->mean), 0.485, 0.1);
            }
        }
    }
}

TEST(Segmentation, BothUndoFormsKeepPlantedBreakpoints)
{
    // Steps of at least 3.75 noise SDs: sdundo joins what lies within
    // undoSD (3) trimmed SDs.
    for (const char* undo : {"prune", "sdundo"}) {
        // At this SD the limit for small steps is 0.24 and the smallest planted step is 0.4, so
        // none counts as small and each breakpoint must be found within one target.
        PlantedSignal p(plantedLayout(), 0.08, 5);
        std::unique_ptr<Segments> s = segmentSignal(p, undo);
        expectPlantedFound(p, *s, undo);
        std::unique_ptr<Segments> plain = segmentSignal(p);
        // Undoing joins pieces and makes no new ones, so it can't end with more segments than the
        // plain run on the same signal.
        EXPECT_LE(s->segments.size(), plain->segments.size()) << undo;
    }
}

TEST(Segmentation, UndoJoinsWeakSplits)
{
    // Two pieces a tenth of a noise SD apart: both undo forms join them,
    // and a clear step stays.
    PlantedSignal p({{"chr1", {{50, 0}, {50, 0.02}, {50, 1}}}}, 0.2, 8);
    for (const char* undo : {"prune", "sdundo"}) {
        // The pieces are made by hand, so the outcome depends on the undo step alone and not on
        // where a segmentation would have split. They point to s, which is declared before them
        // and so is destroyed after them.
        Segments s(p.targets, p.values.data());
        cnvDefaults(s, undo);
        s.prepare(false, false);
        std::vector<std::unique_ptr<Segment>> pieces;
        pieces.emplace_back(new Segment("chr1", 0, 50, &s));
        pieces.emplace_back(new Segment("chr1", 50, 100, &s));
        pieces.emplace_back(new Segment("chr1", 100, 150, &s));
        if (std::string(undo) == "prune")
            s.undoPruneSplits(pieces);
        else
            s.undoSDSplits(pieces);
        // A wrong count ends the test here, since the lines below index the second piece. The weak
        // split at 50 goes, which leaves 0-100 and 100-150; the step of 0.98 at 100 is nearly 5
        // noise SDs.
        ASSERT_EQ(pieces.size(), 2u) << undo;
        EXPECT_EQ(pieces[0]->end, 100) << undo;
        EXPECT_EQ(pieces[1]->start, 100) << undo;
    }
}

TEST(Segmentation, RepeatableAndSegmentedInNameOrder)
{
    // The contigs are listed in an order that differs from their name order, so the order of work
    // and the order of the result can be told apart. As strings the names sort chr1, chr10, chr2.
    PlantedSignal p({{"chr2", {{120, 0}, {80, 0.5}}}, {"chr10", {{90, 0}, {90, -0.6}}}, {"chr1", {{3, 0}}}}, 0.25, 11);
    std::unique_ptr<Segments> first = segmentSignal(p);
    int saved = cnvDebugLevel;
    cnvDebugLevel = 1;
    testing::internal::CaptureStderr();
    std::unique_ptr<Segments> second = segmentSignal(p);
    std::string log = testing::internal::GetCapturedStderr();
    // The debug level is global, so it is put back before the first assertion: an ASSERT that
    // fails leaves the test at once and would pass the raised level on to later tests.
    cnvDebugLevel = saved;
    ASSERT_EQ(first->segments.size(), second->segments.size());
    for (size_t i = 0; i < first->segments.size(); ++i) {
        EXPECT_EQ(first->segments[i]->start, second->segments[i]->start);
        EXPECT_EQ(first->segments[i]->end, second->segments[i]->end);
        // The means must be equal to the last bit, so any randomness in the segmentation has to
        // repeat between two runs in one process.
        EXPECT_EQ(first->segments[i]->mean, second->segments[i]->mean);
    }
    size_t c1 = log.find("Perform segmentation on contig chr1.\n");
    size_t c10 = log.find("Perform segmentation on contig chr10.\n");
    size_t c2 = log.find("Perform segmentation on contig chr2.\n");
    // Checking c2 alone is enough. npos is the largest size_t, so a missing chr1 or chr10 line
    // makes one of the two comparisons below fail.
    ASSERT_NE(c2, std::string::npos) << log;
    EXPECT_LT(c1, c10);
    EXPECT_LT(c10, c2);
    EXPECT_NE(log.find("Contig chr1: number of segments: 1.\n"), std::string::npos);
    EXPECT_NE(log.find("Total number of segments: " + std::to_string(second->segments.size()) + ".\n"),
              std::string::npos);
    // Listed in target order.
    EXPECT_EQ(second->segments.front()->contig, "chr2");
    EXPECT_EQ(second->segments.back()->contig, "chr1");
    EXPECT_EQ(second->segments.back()->count, 3);
}

// The runs of chrA are 0-40 and 80-120, with chrB between them. Work that goes by contig name must
// neither join the two runs nor list them again when the name turns up a second time.
TEST(Segmentation, ContigSplitIntoTwoRunsListsEachRunOnce)
{
    PlantedSignal p({{"chrA", {{40, 0}}}, {"chrB", {{40, 1}}}, {"chrA", {{40, -1}}}}, 0.1, 4);
    std::unique_ptr<Segments> s = segmentSignal(p);
    ASSERT_EQ(s->segments.size(), 3u);
    EXPECT_EQ(s->segments[0]->end, 40);
    EXPECT_EQ(s->segments[1]->contig, "chrB");
    EXPECT_EQ(s->segments[2]->start, 80);
    EXPECT_EQ(s->segments[2]->contig, "chrA");
}

TEST(Segmentation, ShortAndFlatRunsStayWhole)
{
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    // Contig c1 gets 3 targets, one of them far off at 3, and must stay whole because it is so
    // short. Contig c2 gets 27 equal values, a run without any variance, and must come out as one
    // segment with a finite mean.
    for (uint32_t i = 0; i < 30; ++i)
        targets.push_back(store.add(i < 3 ? "c1" : "c2", i * 10, i * 10 + 5, "t"));
    std::vector<double> values(30, 0.25);
    values[1] = 3;
    Segments s(targets, values.data());
    cnvDefaults(s);
    s.prepare(false, false);
    s.segmentAllContigs();
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0]->count, 3);
    EXPECT_EQ(s.segments[1]->count, 27);
    EXPECT_DOUBLE_EQ(s.segments[1]->mean, std::pow(2.0, 0.25));
}

// Segments over 1 + sum(counts) targets of one contig with the given means
// and raw values.
struct CallCase {
    std::vector<int> counts;
    std::vector<double> log2Means;
    // Left empty, each target takes the log2 mean of its segment as raw value. Otherwise there is
    // one row per segment, with at least as many values as its count.
    std::vector<std::vector<double>> raw;
};

// Segments are put in place by hand, so calls, merging and files can be tested without running a
// segmentation. The pointer s is the last member and is destroyed first, while the targets and raw
// values it refers to still exist.
struct CallFixture {
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> raw;
    std::unique_ptr<Segments> s;
    explicit CallFixture(const CallCase& c, const std::vector<std::string>& contigs = {})
    {
        for (size_t k = 0; k < c.counts.size(); ++k)
            for (int i = 0; i < c.counts[k]; ++i) {
                std::string contig = contigs.empty() ? "chr1" : contigs[k];
                // Positions run on across contigs: target n covers 100n to 100n + 50 whatever its
                // contig. This is why the first chrA target in the file test starts at 300.
                targets.push_back(store.add(contig, static_cast<uint32_t>(100 * targets.size()),
                                            static_cast<uint32_t>(100 * targets.size() + 50), "t"));
                raw.push_back(c.raw.empty() ? c.log2Means[k] : c.raw[k][static_cast<size_t>(i)]);
            }
        // Created only after both vectors are full, because a later push_back could move the raw
        // values and leave the stored pointer dangling.
        s.reset(new Segments(targets, raw.data()));
        int at = 0;
        for (size_t k = 0; k < c.counts.size(); ++k) {
            std::string contig = contigs.empty() ? "chr1" : contigs[k];
            s->segments.emplace_back(new Segment(contig, at, at + c.counts[k], s.get()));
            // The wanted mean replaces whatever the constructor set, so a segment's mean and its
            // raw values can disagree on purpose. The pool row uses this: a log2 mean of -1 over
            // raw values near 0.
            s->segments.back()->mean = std::pow(2.0, c.log2Means[k]);
            at += c.counts[k];
        }
    }
    std::vector<int> calls() const
    {
        std::vector<int> out;
        for (const std::unique_ptr<Segment>& seg : s->segments)
            out.push_back(seg->call);
        return out;
    }
};

TEST(SegmentCalls, PoolThresholdAndCalls)
{
    struct Row {
        const char* what;
        CallCase c;
        double neutralThreshold;
        int poolSize;
        int kept;  // of the pool, within neutralThreshold SDs of its mean
        std::vector<int> calls;
    };
    // In the first row the eight pooled values have a mean of 0.031 and an SD between 0.074 and
    // 0.080, whichever divisor is used. The farthest, -0.1, lies less than 2 SDs away, so all
    // eight are kept; 0.07 stays under the threshold, while 0.26, 0.8 and -1 go beyond it.
    std::vector<Row> rows = {
        // 0.07 and -1 join the pool, 0.26 does not: the threshold is the SD
        // of the pool without its outliers.
        {"pool membership",
         {{4, 4, 4, 4},
          {0.07, 0.26, -1, 0.8},
          {{0.05, 0.1, 0.0, 0.13}, {0.3, 0.2, 0.25, 0.29}, {-0.1, 0.1, -0.05, 0.02}, {0.8, 0.8, 0.8, 0.8}}},
         2,
         8,
         8,
         {0, 1, -1, 1}},
        // Every segment above the cutoff: an empty pool, threshold 0.
        {"empty pool", {{2, 2}, {0.5, 0.2}, {}}, 2, 0, 0, {1, 1}},
        // One pooled value: threshold 0, signs decide.
        {"pool of one", {{1, 2, 2}, {-0.3, 0.2, 0.3}, {}}, 2, 1, 0, {-1, 1, 1}},
        // Only the middle value of {-1, 0, 1} lies within half an SD of the
        // mean: a NaN threshold, everything neutral.
        {"one survivor", {{3, 1}, {-0.5, 2}, {{-1, 0, 1}, {2}}}, 0.5, 3, 1, {0, 0}},
    };
    for (const Row& row : rows) {
        CallFixture f(row.c);
        int saved = cnvDebugLevel;
        cnvDebugLevel = 2;
        testing::internal::CaptureStderr();
        Segments::NeutralPool pool = f.s->callSegments(0.1, row.neutralThreshold);
        std::string log = testing::internal::GetCapturedStderr();
        cnvDebugLevel = saved;
        EXPECT_EQ(f.calls(), row.calls) << row.what;
        EXPECT_EQ(pool.size, row.poolSize) << row.what;
        EXPECT_EQ(pool.kept, row.kept) << row.what;
        // rfind with position 0 can match only at the very start, so this asks whether the log
        // begins with the text.
        EXPECT_EQ(log.rfind("Neutral count " + std::to_string(row.poolSize) + " with mean ", 0), 0u)
            << row.what << ": " << log;
        EXPECT_NE(log.find("Filtering threshold to call variant: "), std::string::npos) << row.what;
    }
}

TEST(SegmentCalls, MergeNeutralNeighboursStaysWithinContigsAndNeutrals)
{
    // The segments are 0-2, 2-5, 5-6, 6-8 and 8-10 on c1, then 10-14 and 14-15 on c2, and 5-6 is
    // the one gain.
    CallCase c{{2, 3, 1, 2, 2, 4, 1}, {0, 0, 1, 0, 0, 0, 0}, {}};
    CallFixture f(c, {"c1", "c1", "c1", "c1", "c1", "c2", "c2"});
    f.s->callSegments(0.1, 2);
    ASSERT_EQ(f.calls(), (std::vector<int>{0, 0, 1, 0, 0, 0, 0}));
    f.s->mergeNeutralNeighbours();
    std::vector<std::pair<int, int>> ranges;
    for (const std::unique_ptr<Segment>& seg : f.s->segments)
        ranges.emplace_back(seg->start, seg->end);
    // Neutral neighbours join on either side of the gain, but 6-10 and 10-15 stay apart, though
    // both are neutral, because the contig changes at 10.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 5}, {5, 6}, {6, 10}, {10, 15}}));
    EXPECT_EQ(f.s->segments[0]->values.size(), 5u);
    // Fewer than two segments: nothing to do.
    CallFixture one({{3}, {0}, {}});
    one.s->mergeNeutralNeighbours();
    EXPECT_EQ(one.s->segments.size(), 1u);
}

const char* const kHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";

TEST(SegmentFile, WritesExactRowsAndReadsThemBack)
{
    CallCase c{{2, 1, 3, 2}, {0.07, 1, -1, 0}, {}};
    CallFixture f(c, {"chrB", "chrB", "chrA", "chrC"});
    f.s->segments[0]->call = 0;
    f.s->segments[1]->call = 1;
    f.s->segments[2]->call = -1;
    ScratchDir d("cnv-segfile");
    // chrC is not in the contig list: not written.
    writeSegmentFile(*f.s, d.path("out.seg"), "tumor", {"chrA", "chrB", "chrX"});
    // Rows follow the order of the contig list, so chrA comes first although its targets come
    // later, and chrX without segments adds nothing. Starts are written 1-based: the chrA targets
    // cover 300 to 550 and give 301 and 550. The mean 2^0.07 is written with six decimals as
    // 1.049717.
    std::string want = std::string(kHeader) + "tumor\tchrA\t301\t550\t3\t0.500000\t-\n"
                                              "tumor\tchrB\t1\t150\t2\t1.049717\t0\n"
                                              "tumor\tchrB\t201\t250\t1\t2.000000\t+\n";
    EXPECT_EQ(readWhole(d.path("out.seg")), want);
    EXPECT_EQ(std::string(kHeader).size(), 65u);

    // Read back in target order over the same targets.
    writeSegmentFile(*f.s, d.path("all.seg"), "tumor", {"chrB", "chrA", "chrC"});
    std::unique_ptr<Segments> back = readSegmentFile("tumor", d.path("all.seg"), f.targets, f.raw.data());
    ASSERT_EQ(back->segments.size(), f.s->segments.size());
    for (size_t i = 0; i < back->segments.size(); ++i) {
        const Segment& a = *f.s->segments[i];
        const Segment& b = *back->segments[i];
        EXPECT_EQ(b.start, a.start);
        EXPECT_EQ(b.end, a.end);
        EXPECT_EQ(b.contig, a.contig);
        EXPECT_EQ(b.call, a.call);
        // The mean comes back from text with six decimals and through a float, so the expected
        // value takes the same two roundings instead of being compared with the original.
        EXPECT_EQ(b.mean, static_cast<double>(static_cast<float>(std::stod(std::to_string(a.mean)))));
        // The file holds no values per target; they come from the raw array handed to the reader.
        EXPECT_EQ(b.values, std::vector<double>(f.raw.begin() + a.start, f.raw.begin() + a.end));
    }
    // Nothing to write: the header alone.
    Segments empty;
    writeSegmentFile(empty, d.path("empty.seg"), "tumor", {"chrA"});
    EXPECT_EQ(readWhole(d.path("empty.seg")), kHeader);
}

TEST(SegmentFile, ReaderAcceptsAndRefuses)
{
    TargetRecordStore store;
    // Positions are 0-based here and 1-based in the file and the messages, so the target 100-150
    // appears as chr1:101-150.
    std::vector<const IntervalEntry*> targets = {store.add("chr1", 0, 50, "a"), store.add("chr1", 100, 150, "b"),
                                                 store.add("chr2", 10, 20, "c")};
    struct Row {
        const char* what;
        std::string text;
        std::string error;  // empty: accepted; else the text, PATH for the file
    };
    std::string longName(5000, 'x');
    const std::string illFormed = "CNV result file PATH is ill-formed.\nline 1: ";
    const std::string mismatch =
        "Interval list contig/start/end locus does not match those in the CNV result file.\nPATH at line 1: ";
    const std::string ends = "CNV result file PATH ends after ";
    std::vector<Row> rows = {
        {"header, comments, blanks, a trailing tab and a leading zero",
         std::string(kHeader) + "# note\n  S\tchr1\t1\t150\t2\t1.5\t+\t\nS\tchr2\t011\t20\t1\t0.5\t-  \n", ""},
        {"targets after the last row", "S\tchr1\t1\t50\t1\t1\t0\n",
         ends + "1 of the 3 targets of the target list: no segment holds b (chr1:101-150) or any after it"},
        {"the header alone", kHeader,
         ends + "0 of the 3 targets of the target list: no segment holds a (chr1:1-50) or any after it"},
        {"an extra field", "S\tchr1\t1\t150\t2\t1.5\t+\tx\n",
         illFormed + "8 fields, 7 expected (Sample, Chromosome, Start, End, Num_Probes, Segment_Mean, Segment_Call)"},
        {"an empty field inside counts", "S\tchr1\t1\t150\t2\t\t+\tx\n", illFormed + "8 fields, 7 expected"},
        {"six fields", "S\tchr1\t1\t150\t2\t1.5\n", illFormed + "6 fields, 7 expected"},
        {"a start that is no number", "S\tchr1\t1x\t150\t2\t1.5\t+\n",
         illFormed + "Start \"1x\" is not a position (a whole decimal number below 2^32)"},
        // Decimal only: C's automatic base read 0xb as 11, 011 as 9.
        {"a hexadecimal start", "S\tchr1\t0x1\t150\t2\t1.5\t+\n", illFormed + "Start \"0x1\" is not a position"},
        {"a count that is no number", "S\tchr1\t1\t150\t2.0\t1.5\t+\n",
         illFormed + "Num_Probes \"2.0\" is not a count of targets (1 or more)"},
        {"no targets in the row", "S\tchr1\t1\t0\t0\t1.5\t+\n",
         illFormed + "Num_Probes \"0\" is not a count of targets (1 or more)"},
        {"a mean that is no number", "S\tchr1\t1\t150\t2\tnan\t+\n",
         illFormed + "Segment_Mean \"nan\" is not a finite number"},
        {"a call that is none", "S\tchr1\t1\t150\t2\t1.5\tgain\n",
         illFormed + "Segment_Call \"gain\" is none of +, - and 0"},
        {"another sample", "T\tchr1\t1\t150\t2\t1.5\t+\n",
         "Sample name of the CNV result file does not match.\nPATH at line 1: sample \"T\", not \"S\""},
        {"a long line of another sample", longName + "\tchr1\t1\t150\t2\t1.5\t+\n",
         "Sample name of the CNV result file does not match.\nPATH at line 1: sample \"xxxx"},
        {"a wrong start", "S\tchr1\t2\t150\t2\t1.5\t+\n",
         mismatch + "the segment chr1:2-150 over 2 targets starts where target 1 of the target list is a (chr1:1-50)"},
        {"a wrong contig", "S\tchr2\t1\t150\t2\t1.5\t+\n",
         mismatch + "the segment chr2:1-150 over 2 targets starts where target 1 of the target list is a (chr1:1-50)"},
        {"a row skipping a target", "S\tchr1\t101\t150\t1\t1.5\t+\n",
         mismatch + "the segment chr1:101-150 over 1 targets starts where target 1 of the target list is a"},
        {"a wrong end", "S\tchr1\t1\t149\t2\t1.5\t+\n",
         mismatch + "the segment chr1:1-149 over 2 targets ends where its last target is b (chr1:101-150)"},
        {"more targets than the list", "S\tchr1\t1\t20\t4\t1.5\t+\n",
         mismatch + "the segment chr1:1-20 over 4 targets runs past the last of the 3 targets of the target list"},
        {"a row over two contigs", "S\tchr1\t1\t20\t3\t1.5\t+\n",
         mismatch + "the segment chr1:1-20 over 3 targets ends where its last target is c (chr2:11-20)"},
    };
    ScratchDir d("cnv-segread");
    std::vector<double> values = {1, 2, 3};
    for (const Row& row : rows) {
        writeWhole(d.path("in.seg"), row.text);
        std::string expected = row.error;
        // Only the first PATH is replaced, so an expected text can name the file just once.
        if (expected.find("PATH") != std::string::npos)
            expected.replace(expected.find("PATH"), 4, d.path("in.seg"));
        try {
            std::unique_ptr<Segments> s = readSegmentFile("S", d.path("in.seg"), targets, values.data());
            // Reached only when the reader accepted the text, so this fails if the row expected an
            // error. The first row alone is accepted, and it holds two segments.
            EXPECT_EQ(expected, "") << row.what;
            EXPECT_EQ(s->segments.size(), 2u) << row.what;
        } catch (const std::runtime_error& e) {
            // An empty expected text would match the start of any message, so an unexpected error
            // has to be caught here first. The comparison after it looks at the beginning of the
            // message, which lets a row give a shortened text.
            ASSERT_NE(expected, "") << row.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << row.what;
        }
    }
    // Relies on the accepted row staying first in the table.
    writeWhole(d.path("in.seg"), rows[0].text);
    std::unique_ptr<Segments> s = readSegmentFile("S", d.path("in.seg"), targets, values.data());
    EXPECT_EQ(s->segments[0]->call, 1);
    EXPECT_EQ(s->segments[0]->mean, 1.5);
    EXPECT_EQ(s->segments[1]->call, -1);
    // Start is the index of a target, not a position: the second row begins at position 11 on
    // chr2, which is target 2.
    EXPECT_EQ(s->segments[1]->start, 2);
    // The targets' own file and lines, when the caller gives them.
    const std::vector<int> lines = {4, 5, 9};
    SegmentTargetsSource source;
    source.path = "tan.tsv";
    source.lines = &lines;
    // The row is found by its description. If that were renamed, the accepted text would still be
    // in the file and the read would end in the ADD_FAILURE below.
    for (const Row& row : rows)
        if (std::string(row.what) == "a wrong end")
            writeWhole(d.path("in.seg"), row.text);
    try {
        readSegmentFile("S", d.path("in.seg"), targets, values.data(), source);
        ADD_FAILURE() << "a wrong end was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("its last target is b (chr1:101-150, line 5 of tan.tsv)"),
                  std::string::npos)
            << e.what();
    }
    try {
        readSegmentFile("S", d.path("missing.seg"), targets, values.data());
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::invalid_argument& e) {
        // A file that can't be opened raises invalid_argument, while bad content raises
        // runtime_error. Neither type derives from the other, so a caller has to handle both.
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open file segment file.\n" + d.path("missing.seg") + ": No such file or directory");
    }
}

}  // namespace

namespace {

// A committed signal: the log2 column of NAME.cnr over its bins.
struct GoldenSignal {
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> values;
    explicit GoldenSignal(const std::string& path)
    {
        std::istringstream in(readWhole(path));
        std::string line;
        // The first line holds the column names and is dropped.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string contig, gene;
            uint32_t start, end;
            double depth, log2;
            // Fields are split at white space, so an empty field would shift all that follow. The
            // .cnr rows have depth before log2, the .cns rows log2 before depth.
            fields >> contig >> start >> end >> gene >> depth >> log2;
            targets.push_back(store.add(contig, start, end, "t"));
            values.push_back(log2);
        }
    }
};

// The peer's breakpoints: the absolute bin index where each segment of NAME.cns
// that does not begin its contig starts.
std::set<int> peerBreakpoints(const std::string& path)
{
    std::istringstream in(readWhole(path));
    std::string line, previous;
    std::getline(in, line);
    std::set<int> found;
    // Rows give genome positions, so the bin index is built by adding up their probes. This needs
    // rows in bin order whose probes cover every bin: rows of 80, 60 and 80 probes on one contig
    // give 80 and 140.
    int at = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string contig, gene;
        long start, end;
        double log2, depth;
        int probes;
        fields >> contig >> start >> end >> gene >> log2 >> depth >> probes;
        if (contig == previous)
            found.insert(at);
        previous = contig;
        at += probes;
    }
    return found;
}

int nearest(const std::set<int>& found, int at, int window)
{
    int best = -1;
    // The search moves outward and stops at the first hit, trying the lower side first: with 97
    // and 103 found, 100 gives 97. The result -1 means that nothing lies within the window.
    for (int d = 0; d <= window && best < 0; ++d)
        best = found.count(at - d) ? at - d : found.count(at + d) ? at + d : -1;
    return best;
}

TEST(Segmentation, AgreesWithThePeerOnPlantedSteps)
{
    for (const char* name : {"steps", "long", "short"}) {
        std::string base = cnvTestSource(std::string("data/segsignals/") + name);
        GoldenSignal g(base + ".cnr");
        Segments s(g.targets, g.values.data());
        cnvDefaults(s);
        s.prepare(true, false);
        s.segmentAllContigs();
        std::set<int> ours = foundBreakpoints(s);
        std::set<int> peer = peerBreakpoints(base + ".cns");
        std::istringstream planted(readWhole(base + ".planted"));
        int at, compared = 0;
        while (planted >> at) {
            int p = nearest(peer, at, 5), o = nearest(ours, at, 5);
            ASSERT_GE(p, 0) << name << ": the peer missed " << at;
            ASSERT_GE(o, 0) << name << ": no breakpoint near " << at;
            // Noise may move a breakpoint up to 5 bins from where it was planted, but both
            // programs see the same noise, so their placements must agree within one bin.
            EXPECT_LE(std::abs(p - o), 1) << name << ": planted " << at << ", peer " << p << ", ours " << o;
            ++compared;
        }
        // Without this an empty list of planted steps would pass with nothing compared.
        EXPECT_GT(compared, 0) << name;
    }
}

}  // namespace
