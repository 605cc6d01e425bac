#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/insertionresolve.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "svtestutil.h"

using namespace tnsv;

namespace {

// One insertion record between two points of chr1, the read-pair counts in
// order: tumor forward, tumor reverse, normal forward, normal reverse.
struct InsertionCase {
    const char* what;
    uint32_t counts[4];
    uint32_t calledR;  // a called 'R' breakend this far after the record (0: none)
    bool resolved;     // written by ResolveInsertions
    bool discordant;   // written by ResolveDiscordantInsertions
};

struct Fixture {
    SequenceWordPool pool;
    std::deque<PointMtStruct> points;
    std::vector<PMUGroup> groups;
    Contig chr1{"chr1", 0, 1000000};
    std::vector<const Contig*> contigs{&chr1};

    BNDIndex record(uint32_t position, const uint32_t counts[4])
    {
        points.push_back(svtest::makePoint(pool, 'L', "TTGACCAGTA", "GCATGCATGCATGCATGCAT", position));
        points.back().readCount = 6;
        points.back().mapqSum = 6 * 37;
        points.back().depth = 30;
        points.push_back(svtest::makePoint(pool, 'R', "CAGGTAC", "AGTCCATTGACCAGT", position + 3));
        points.back().readCount = 4;
        points.back().mapqSum = 4 * 50;
        points.back().depth = 28;
        BNDIndex r;
        r.firstPoint = &points[points.size() - 2];
        r.secondPoint = &points.back();
        r.firstPosition = position;
        r.firstCount = counts[0];
        r.secondCount = counts[1];
        r.thirdCount = counts[2];
        r.fourthCount = counts[3];
        return r;
    }
};

std::string capture(const std::function<void(FILE*)>& write)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::vector<std::vector<std::string>> linesOf(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string x;
        while (std::getline(fields, x, '\t'))
            f.push_back(x);
        out.push_back(f);
    }
    return out;
}

// The score model's value for one line of inputs.
double modelScore(const std::string& inputs)
{
    ScratchDir dir("insscore");
    writeWhole(dir.path("in"), inputs);
    return std::stod(svtest::runModel("score", dir.path("in")));
}

// Each case runs both steps: the certain step takes records with enough
// tumor pairs of both strands and at most one normal pair; the rest reach
// the discordant step, which writes them when the missing strand has a
// called breakend within the distance limit. QUALs equal the score model's.
TEST(InsertionResolve, CertainThenDiscordantSteps)
{
    const std::vector<InsertionCase> cases = {
        // Passed over for its normal pairs, then written by the discordant
        // step, which reads tumor pairs only.
        {"strong, 2 normal pairs", {9, 9, 1, 1}, 0, false, true},
        {"strong, 1 normal pair", {9, 9, 1, 0}, 0, true, false},
        {"too few reverse, R breakend 299 after", {9, 1, 0, 0}, 299, false, true},
        {"too few reverse, R breakend 300 after", {9, 1, 0, 0}, 300, false, false},
        {"too few reverse, no breakend", {9, 1, 0, 0}, 0, false, false},
    };
    for (const InsertionCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        InsertionMap map;
        map["chr1"][5000].push_back(fx.record(5000, c.counts));
        CalledBreakendCounts called = makeCalledBreakendCounts();
        if (c.calledR)
            called[1]["chr1"][5000 + c.calledR] = 1;
        int counter = 0;
        const std::string certain = capture([&](FILE* f) {
            ResolveInsertions(map, f, fx.groups, called, pipelineQualScore, 30, 30, counter, 3, nullptr, true,
                              fx.contigs);
        });
        const std::string discordant = capture([&](FILE* f) {
            ResolveDiscordantInsertions(map, called, f, 300, fx.groups, pipelineQualScore, 30, counter, 3, nullptr,
                                        fx.contigs);
        });
        EXPECT_EQ(!certain.empty(), c.resolved);
        EXPECT_EQ(!discordant.empty(), c.discordant);
        EXPECT_EQ(counter, int(c.resolved || c.discordant));
        const bool live = c.resolved || c.discordant;
        EXPECT_EQ(isLivePoint(fx.points[0], fx.groups), !live);
        const std::string text = certain + discordant;
        if (!live)
            continue;
        const auto lines = linesOf(text);
        ASSERT_EQ(lines.size(), 1u);
        const auto& f = lines[0];
        EXPECT_EQ(f[0], "chr1");
        EXPECT_EQ(f[1], "5000");
        EXPECT_EQ(f[3], "G") << "first anchored base of the left-clipped point";
        EXPECT_EQ(f[4], "T<ctg0>") << "first clipped base";
        // q = min(37, 50), a = min(20, 15), c = min(10, 7), s = min(6, 4), e = 3.
        std::ostringstream in;
        if (c.resolved)
            in << c.counts[3] << ' ' << c.counts[2] << ' ' << c.counts[1] << ' ' << c.counts[0]
               << " 2147483647 2147483647 37 15 7 4 3\n";
        else
            in << "0 0 " << c.counts[0] << ' ' << c.counts[1] << " 2147483647 " << c.calledR << " 37 15 7 4 3\n";
        const int qual = int(modelScore(in.str()) + 0.5);
        EXPECT_EQ(f[5], std::to_string(qual));
        EXPECT_EQ(f[6], qual >= 30 ? "PASS" : "q30");
        EXPECT_NE(f[9].find("./.:48,10"), std::string::npos) << f[9];
        if (c.resolved) {
            EXPECT_EQ(called[0]["chr1"][5000], qual >= 30 ? 1u : 0u);
            EXPECT_EQ(called[1]["chr1"][5000], qual >= 30 ? 1u : 0u);
        }
    }
}

// emitDiscordantInsertion writes whatever it gets, PASS only at the
// threshold; without a reference a right-clipped first point takes its
// base from the end of its stored bases (its first anchored base).
TEST(InsertionResolve, EmitWritesEveryRecord)
{
    for (double threshold : {1.0, 1000.0}) {
        Fixture fx;
        const uint32_t counts[4] = {0, 0, 0, 0};
        BNDIndex r = fx.record(700, counts);
        std::swap(r.firstPoint, r.secondPoint);
        int counter = 4;
        const std::string text = capture([&](FILE* f) {
            emitDiscordantInsertion(r, f, 2147483647, 2147483647, fx.groups, pipelineQualScore, threshold, counter,
                                    nullptr, fx.contigs);
        });
        const auto lines = linesOf(text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][3], "A") << "first anchored base of AGTCCATTGACCAGT";
        EXPECT_EQ(lines[0][4], "C<ctg4>") << "first clipped base of CAGGTAC";
        EXPECT_EQ(lines[0][6], threshold <= 1 ? "PASS" : "q1000");
        EXPECT_EQ(counter, 5);
        EXPECT_FALSE(isLivePoint(fx.points[0], fx.groups));
        EXPECT_FALSE(isLivePoint(fx.points[1], fx.groups));
    }
}

}  // namespace
