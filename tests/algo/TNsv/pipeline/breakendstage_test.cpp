/*
 * Runs the stage that looks for a partner for each clipped point, and checks its pairs, progress
 * lines, error handling and seeding. A Stage holds the points with everything the inputs refer to:
 * a test fills points and contig numbers, calls prepare, runs the stage and then frees the pairs
 * with deleteBreakends. The pairs are turned into text so that runs without a pool, on pools of
 * different sizes and from a python model can be compared. Task failures are provoked through a
 * global hook.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/breakendstage.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "base/coop/threadcoop.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/shell.h"
#include "common/testpool.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::makePoint;

namespace {

// The inputs keep raw pointers to the members beside them, so a prepared Stage must stay where it
// is: a copy would still point into the old object.
struct Stage {
    SequenceWordPool words;
    PointMap points;
    std::vector<PMUGroup> groups;
    std::map<std::string, int> numbers;
    std::map<std::string, unsigned long> counts;
    BreakendStageInputs in;
    unsigned minMatchLen = 16;
    int minSupport = 3;

    // Call this once the points are complete, because the seeds, the skip marks and the candidate
    // total are computed from them here.
    void prepare()
    {
        // The seed length comes first, since seeding takes it as an argument.
        in.k = breakendSeedLength(minMatchLen);
        seedPointsForBreakends(points, minMatchLen, minSupport, in.k);
        in.points = &points;
        in.groups = &groups;
        in.minSupport = minSupport;
        in.minMatchLen = minMatchLen;
        in.minDistance = 50;
        in.contigNumbers = &numbers;
        in.total = countCandidates(points, counts);
        in.candidateCounts = &counts;
        // Seconds since the epoch on the system clock, the starting point for elapsed time.
        in.startTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

// "contig index" of every pair's two points, in map order.
std::vector<std::string> describePairs(const Stage& s, const BreakendMap& pairs)
{
    // Points are recognised by address, so the point lists must not grow between the stage and
    // this call.
    std::map<const PointMtStruct*, std::string> where;
    for (const auto& e : s.points)
        for (size_t i = 0; i < e.second.size(); ++i)
            where[&e.second[i]] = e.first + " " + std::to_string(i);
    std::vector<std::string> out;
    for (const auto& c : pairs)
        for (const auto& e : c.second) {
            // A point that was paired must hold exactly one partner; a point without one has no
            // entry.
            EXPECT_EQ(e.second.size(), 1u);
            for (const BNDIndex* j : e.second)
                out.push_back(c.first + " " + std::to_string(e.first) + " " + where[j->secondPoint] + " shift " +
                              std::to_string(j->shift) + " " + std::to_string(j->firstPosition) + "/" +
                              std::to_string(j->secondPosition));
        }
    return out;
}

// Returns what write sends to an in-memory stream. The stream is closed on return, so a pointer to
// it must not be used afterwards.
std::string captured(const std::function<void(FILE*)>& write)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    write(out);
    // Closing comes before the copy: the buffer and size are valid only after a flush or close.
    std::fclose(out);
    std::string text(buffer, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller.
    std::free(buffer);
    return text;
}

// Junction reads cut from the small kit's reference as 300 points on three
// contigs: the pairs equal a brute-force python search with its own seeded
// match, without a pool and on pools of 1 and 8 threads.
TEST(BreakendStagePool, FirstPartnersEqualModelAtAnyPool)
{
    REQUIRE_KIT("ref.fa");
    const std::string ref = kitPath("ref.fa");
    const std::vector<std::string> lines = splitLines(svtest::runModel("stage " + shellQuote(ref) + " 150 11 16 3"));
    Stage s;
    size_t at = 0;
    // The model prints the points first, then a "--" line, then one partner line per point.
    for (; at < lines.size() && lines[at] != "--"; ++at) {
        std::istringstream f(lines[at]);
        std::string contig, clip, anchor;
        char side;
        uint32_t pos, reads;
        ASSERT_TRUE(f >> contig >> side >> clip >> anchor >> pos >> reads) << lines[at];
        s.points[contig].push_back(makePoint(s.words, side, clip, anchor, pos));
        s.points[contig].back().readCount = reads;
    }
    ASSERT_EQ(at, 300u);
    std::vector<std::string> model;
    // The increment steps over the "--" line.
    for (++at; at < lines.size(); ++at)
        model.push_back(lines[at]);
    int number = 0;
    // Numbers follow the map's order, so a lower contig number also means a name that sorts
    // earlier, which the string comparison of partners below relies on.
    for (const auto& e : s.points)
        s.numbers[e.first] = number++;
    s.prepare();
    s.in.progressOut = nullptr;
    s.in.total = 0;  // no progress lines here

    std::vector<std::vector<std::string>> runs;
    for (int threads : {0, 1, 8}) {
        BreakendMap pairs;
        uint64_t progress = 0;
        // Zero stands for no pool at all, not for a pool without threads.
        if (threads == 0) {
            runBreakendStage(nullptr, s.in, pairs, progress);
        } else {
            TestPool pool(threads);
            runBreakendStage(&pool.pool, s.in, pairs, progress);
        }
        // The text has to be made before the next line frees the junctions it reads.
        runs.push_back(describePairs(s, pairs));
        deleteBreakends(pairs);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);

    // Against the model: every point's partner, or none.
    std::map<std::string, std::string> mine;
    for (const std::string& l : runs[0]) {
        std::istringstream f(l);
        std::string c, i, pc, pi;
        f >> c >> i >> pc >> pi;
        // Only the partner is kept for the model; shift and positions are compared between the
        // runs alone.
        mine[c + " " + i] = pc + " " + pi;
        EXPECT_LE(c, pc) << "a partner on a contig sorting before the point's own: " << l;
    }
    size_t found = 0;
    for (const std::string& l : model) {
        std::istringstream f(l);
        std::string c, i, rest;
        f >> c >> i;
        std::getline(f, rest);
        // Extraction stops at the blank after the index, so "chr1 4 chr2 7" leaves " chr2 7" and
        // the leading blank is cut off.
        rest = rest.substr(1);
        const auto got = mine.find(c + " " + i);
        EXPECT_EQ(got == mine.end() ? "none" : got->second, rest) << "point " << c << " " << i;
        found += rest != "none";
    }
    // The loop finds model partners that are absent here; equal sizes also rule out pairs for
    // points the model does not list.
    EXPECT_EQ(mine.size(), found);
    EXPECT_GT(found, 20u);
}

// Progress lines: the exact text, once per crossed multiple of 5, never
// with a total of 0; a point too short adds nothing.
TEST(BreakendStage, ProgressLines)
{
    Stage s;
    const std::string x = "ACGTTGCATGCAAGCTTGACCTAGGATCCGATCGGCATTAGGCATCGATCGGATTACGAGCTAGCATGCCGATAG";
    for (int i = 0; i < 30; ++i) {
        s.points["chr1"].push_back(makePoint(s.words, 'L', x.substr(i % 7, 20), x.substr(30, 40), 1000 + 300 * i));
        s.points["chr1"].back().readCount = 10;
    }
    s.numbers["chr1"] = 0;
    s.prepare();
    // 30 points on one contig give 30 * 29 / 2 = 435 pairs to test.
    ASSERT_EQ(s.in.total, 435u);
    BreakendMap pairs;
    uint64_t progress = 0;
    const std::string text = captured([&](FILE* out) {
        s.in.progressOut = out;
        runBreakendStage(nullptr, s.in, pairs, progress);
    });
    deleteBreakends(pairs);
    const std::regex line("TNsv 2nd stage: progress ([0-9]+)%, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, "
                          "peak mem [0-9]+MB");
    int last = -1;
    size_t n = 0;
    for (const std::string& l : splitLines(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int percent = std::stoi(m[1]);
        // Integer division groups percentages by multiples of 5: 6 and 9 both give 1 and would
        // fail, 9 and 10 pass. The initial -1 / 5 truncates to 0, so a first line below 5 % fails
        // too.
        EXPECT_GT(percent / 5, last / 5) << "two lines for one multiple of 5: " << text;
        last = percent;
        ++n;
    }
    EXPECT_EQ(progress, 435u);
    EXPECT_EQ(last, 100);
    // Fewer than 20 lines are fine, since one step can cross two multiples. The first three points
    // have 29 + 28 + 27 = 84 candidates, 19 %, and the fourth brings 110, 25 %, passing 20 and 25
    // together.
    EXPECT_GE(n, 10u);

    // Without a total: counted, no line.
    progress = 0;
    // The counter adds up through a reference, so it was set back to zero first; with no total it
    // must still reach 435.
    s.in.total = 0;
    EXPECT_TRUE(captured([&](FILE* out) {
                    s.in.progressOut = out;
                    runBreakendStage(nullptr, s.in, pairs, progress);
                }).empty());
    EXPECT_EQ(progress, 435u);
    deleteBreakends(pairs);

    // A point shorter than the minimum match, one on a contig without a
    // number and the last point of the last contig add nothing.
    Stage t;
    t.points["chr1"] = {makePoint(t.words, 'L', x.substr(0, 20), x.substr(30, 40), 1000),
                        makePoint(t.words, 'L', x.substr(0, 20), x.substr(30, 40), 2000)};
    t.points["chr9"] = {makePoint(t.words, 'L', x.substr(0, 20), x.substr(30, 40), 1000)};
    for (auto& e : t.points)
        for (PointMtStruct& p : e.second)
            p.readCount = 10;
    t.numbers["chr1"] = 0;
    t.prepare();
    uint64_t count = 0;
    t.in.progressOut = nullptr;
    t.in.total = 0;
    ConnectBreakpoint(t.points.find("chr9"), 0, t.in, pairs, count);
    EXPECT_EQ(count, 0u) << "no contig number";
    ConnectBreakpoint(t.points.find("chr1"), 1, t.in, pairs, count);
    EXPECT_EQ(count, 0u) << "the last point of its contig; chr9 has no number, so its point is not tested";
    // Raised after prepare, so the points keep the seeds and skip marks made for 16 and only the
    // length test can stop them.
    t.in.minMatchLen = 100;
    ConnectBreakpoint(t.points.find("chr1"), 0, t.in, pairs, count);
    EXPECT_EQ(count, 0u) << "60 bases, below the minimum match";
    // This also needs deleteBreakends to have emptied the map that the earlier runs filled.
    EXPECT_TRUE(pairs.empty());
}

void throwAtSeven(unsigned index)
{
    if (index == 7)
        throw std::runtime_error("task hook");
}

// Atomic because the tasks that increment it run on four threads.
std::atomic<int> hookCalls{0};
void countAndThrowAtSeven(unsigned index)
{
    // Counted before the throw, so the failing task is included in the 40.
    ++hookCalls;
    throwAtSeven(index);
}

// A task that throws leaves the stage with its exception after every other
// task has run.
TEST(BreakendStagePool, ThrowingTaskAfterAllOthers)
{
    Stage s;
    const std::string x = "ACGTTGCATGCAAGCTTGACCTAGGATCCGATCGGCATTAGGCATCGATCGGATTACGAGCTAGCATGCCGATAG";
    for (int i = 0; i < 40; ++i) {
        s.points["chr1"].push_back(makePoint(s.words, 'L', x.substr(i % 7, 20), x.substr(30, 40), 1000 + 300 * i));
        s.points["chr1"].back().readCount = 10;
    }
    s.numbers["chr1"] = 0;
    s.prepare();
    s.in.total = 0;
    BreakendMap pairs;
    uint64_t progress = 0;
    {
        TestPool pool(4);
        hookCalls = 0;
        connectBreakpointTaskHook = countAndThrowAtSeven;
        EXPECT_THROW(runBreakendStage(&pool.pool, s.in, pairs, progress), std::runtime_error);
        // The hook is global; left in place it would make later tests throw. EXPECT_THROW does not
        // leave the function on failure, so this line is still reached.
        connectBreakpointTaskHook = nullptr;
    }
    EXPECT_EQ(hookCalls.load(), 40);
    // The tasks that finished may have filed pairs, and the caller still has to free them after
    // the exception.
    deleteBreakends(pairs);
}

TEST(BreakendStage, SeedLengthAndSkips)
{
    // Half the match length for 40, but 16 for 13 and 16, whose halves would be smaller; 0 stays
    // 0.
    EXPECT_EQ(breakendSeedLength(40), 20u);
    EXPECT_EQ(breakendSeedLength(13), 16u);
    EXPECT_EQ(breakendSeedLength(16), 16u);
    EXPECT_EQ(breakendSeedLength(0), 0u);
    SequenceWordPool words;
    PointMap points;
    const std::string a(40, 'A');
    points["c"] = {makePoint(words, 'L', std::string(9, 'C'), a),             // clip of 9
                   makePoint(words, 'L', std::string(20, 'C'), "ACGTACGTA"),  // anchor of 9
                   makePoint(words, 'L', std::string(20, 'C'), a),            // 3 reads
                   makePoint(words, 'L', "ACGTACGTACGTACGTACGT", a)};
    for (PointMtStruct& p : points["c"])
        p.readCount = 10;
    // Set after the loop, which would overwrite it. Three reads with a minimum of 3 are too few:
    // support must be above the minimum.
    points["c"][2].readCount = 3;
    seedPointsForBreakends(points, 16, 3, 16);
    const std::vector<PointMtStruct>& p = points["c"];
    EXPECT_EQ(p[0].skip, 1);
    // The offset of -1 marks a point that got no seeds.
    EXPECT_EQ(p[0].seedOffset, -1);
    EXPECT_EQ(p[1].skip, 1);
    EXPECT_EQ(p[2].skip, 1);
    EXPECT_EQ(p[2].seedOffset, 12) << "seeded, then skipped for support";
    EXPECT_EQ(p[3].skip, 0);
    // 20 - 16 / 2 = 12.
    EXPECT_EQ(p[3].seedOffset, 12);
    // The middle seed takes the clip's last 8 bases, ACGTACGT, and the anchor's first 8, all A.
    EXPECT_EQ(svtest::lettersOf(&p[3].seedCodes[0], 0, 16), "ACGTACGTAAAAAAAA");
}

}  // namespace
