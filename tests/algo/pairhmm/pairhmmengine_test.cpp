#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmenginefactory.h"
#include "algo/pairhmm/pairhmmcases.h"
#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

struct ScalarKind {
    const char* name;
    bool isDouble;
};
const ScalarKind kScalar[] = {{"drh", true}, {"dhr", true}, {"frh", false}, {"fhr", false}};

// Every scalar engine against the plain forward recursion, over sorted sets
// of related haplotypes so that columns are reused between neighbours.
class ScalarOracle : public ::testing::TestWithParam<int> {};

TEST_P(ScalarOracle, AgreesWithForwardRecursion)
{
    const ScalarKind kind = kScalar[GetParam()];
    HmmCaseMaker maker(1000 + GetParam());
    std::vector<HmmCase> cases;
    int pairs = 0;
    while (pairs < 10000) {
        // Mostly modest sizes keep the run short; every tenth set is full size.
        const bool big = cases.size() % 10 == 0;
        cases.push_back(maker.make(big ? 300 : 60, big ? 600 : 120, 32));
        pairs += static_cast<int>(cases.back().haps.size());
    }
    int maxRead, maxHap;
    caseSizes(cases, &maxRead, &maxHap);
    std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(kind.name));
    ASSERT_TRUE(e);
    e->initialize(maxRead, maxHap, maxRead);
    int compared = 0;
    for (const HmmCase& c : cases) {
        loadRead(e.get(), c.read);
        for (const std::string& h : c.haps) {
            const double want = oracleLog10(c.read, h);
            const double got = e->compute(static_cast<int>(c.read.bases.size()), c.read.bases.data(),
                                          static_cast<int>(h.size()), h.data(), false);
            if (kind.isDouble) {
                if (want < -280)
                    continue;  // the reference itself underflows there
                ASSERT_NEAR(got, want, 1e-9) << c.read.bases << " / " << h;
            } else {
                if (want < -60)
                    continue;
                ASSERT_NEAR(got, want, 1e-3) << c.read.bases << " / " << h;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, pairs / 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScalarOracle, ::testing::Range(0, 4), [](const ::testing::TestParamInfo<int>& info) {
    return std::string(kScalar[info.param].name);
});

HmmRead simpleRead(const std::string& bases, uint8_t q, uint8_t indel, uint8_t gcp)
{
    HmmRead r;
    r.bases = bases;
    r.baseQual.assign(bases.size(), q);
    r.insQual.assign(bases.size(), indel);
    r.delQual.assign(bases.size(), indel);
    r.gcp = gcp;
    return r;
}

double run(PairHMM::Engine* e, const HmmRead& r, const std::string& h, bool trace = false)
{
    return e->compute(static_cast<int>(r.bases.size()), r.bases.data(), static_cast<int>(h.size()), h.data(), trace);
}

TEST(ScalarEngines, OneBaseReadScoresTheMatchPath)
{
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(k.name));
        e->initialize(1, 1, 1);
        const HmmRead r = simpleRead("A", 30, 45, 10);
        loadRead(e.get(), r);
        const std::string hap = "A";  // compared with by the next call
        EXPECT_NEAR(run(e.get(), r, hap), std::log10((1 - 1e-3) * (1 - 1e-1)), 1e-6) << k.name;
        EXPECT_NEAR(run(e.get(), r, hap), -0.0462, 5e-5) << k.name;
    }
}

// Reuse state after each haplotype, and each reused value against a fresh
// engine's.
TEST(ScalarEngines, ColumnReuseFollowsTheSplitRule)
{
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(k.name));
        std::unique_ptr<PairHMM::Engine> fresh(makePairHMMEngine(k.name));
        const HmmRead r = simpleRead("ACGTTGCAAC", 30, 40, 10);
        e->initialize(10, 12, 10);
        fresh->initialize(10, 12, 10);
        loadRead(e.get(), r);
        const std::string h1 = "ACGTTGCAAC", h2 = "ACGTTGCAAG";
        const double v1 = run(e.get(), r, h1);
        EXPECT_EQ(e->fwdCols, 5) << k.name;
        EXPECT_EQ(e->bwdCols, 5) << k.name;
        const double v2 = run(e.get(), r, h2);
        EXPECT_EQ(e->fwdCols, 8) << k.name;
        EXPECT_EQ(e->bwdCols, 2) << k.name;
        loadRead(fresh.get(), r);
        const double f2 = run(fresh.get(), r, h2);
        EXPECT_NEAR(v2, f2, k.isDouble ? 1e-12 : 1e-5) << k.name;
        // The same haplotype again computes nothing and gives the same bits.
        const std::string h2copy = h2;
        EXPECT_EQ(run(e.get(), r, h2copy), v2) << k.name;
        EXPECT_EQ(e->fwdCols, 8) << k.name;
        EXPECT_EQ(e->bwdCols, 2) << k.name;
        // A new read reuses nothing, even for the previous read's haplotype.
        loadRead(e.get(), r);
        EXPECT_EQ(e->prevHap, nullptr);
        EXPECT_EQ(run(e.get(), r, h1), v1) << k.name;
        // One base haplotype: only backward column 0.
        loadRead(e.get(), r);
        run(e.get(), r, "A");
        EXPECT_EQ(e->fwdCols, 1) << k.name;
        EXPECT_EQ(e->bwdCols, 0) << k.name;
    }
}

// An engine set up again for the next region, whose haplotypes live
// elsewhere: an empty read there (no positions to load) compares nothing
// with the previous region's haplotypes, freed by then.
TEST(ScalarEngines, NewRegionForgetsTheOldHaplotypes)
{
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(k.name));
        e->initialize(10, 12, 10);
        const HmmRead r = simpleRead("ACGTTGCAAC", 30, 40, 10);
        loadRead(e.get(), r);
        {
            const std::string old = "ACGTTGCAACGT";
            run(e.get(), r, old);
        }
        e->initialize(0, 12, 0);
        const HmmRead empty = simpleRead("", 30, 40, 10);
        loadRead(e.get(), empty);
        EXPECT_EQ(e->prevHap, nullptr) << k.name;
        const double v = run(e.get(), empty, "ACGTTGCAACGA");
        EXPECT_TRUE(std::isinf(v) && v < 0) << k.name << " " << v;
    }
}

// Equal results from both orientations, and a trace whose lines follow the
// split of the computation.
TEST(ScalarEngines, TraceShowsTheSums)
{
    std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine("drh"));
    const HmmRead r = simpleRead("ACG", 30, 40, 10);
    e->initialize(3, 4, 3);
    loadRead(e.get(), r);
    ::testing::internal::CaptureStderr();
    run(e.get(), r, "ACGT", true);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // g = 2, c = 2: two forward pairs, two read positions of Pcross, two
    // Pstart terms and the sum.
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = trace.find('\n', start)) != std::string::npos) {
        lines.push_back(trace.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 11u) << trace;
    EXPECT_EQ(lines[0].rfind("fx[3,0] = ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("fm[3,1] = ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("fm[3,2] = ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("fm[2,2] = ", 0), 0u);
    EXPECT_NE(lines[4].find("\tbm[1,2] = "), std::string::npos);
    EXPECT_EQ(lines[5].rfind("fy[2,2] = ", 0), 0u);
    EXPECT_NE(lines[5].find("\tby[1,2] = "), std::string::npos);
    EXPECT_EQ(lines[6].rfind("fm[1,2] = ", 0), 0u);
    EXPECT_EQ(lines[8].rfind("by[3,1] = ", 0), 0u);
    EXPECT_EQ(lines[9].rfind("by[3,2] = ", 0), 0u);
    EXPECT_EQ(lines[10].rfind("sum = ", 0), 0u);

    std::unique_ptr<PairHMM::Engine> hr(makePairHMMEngine("dhr"));
    hr->initialize(3, 4, 3);
    loadRead(hr.get(), r);
    ::testing::internal::CaptureStderr();
    run(hr.get(), r, "ACGT", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), trace);
}

// A read's positions loaded in one call give the engine the same state as
// one call per position: the same bits for every haplotype, reads of
// changing lengths in turn included, and reads whose indel qualities come in
// runs (the common case, whose transitions a whole load copies along a run)
// of different lengths for insertions and deletions.
TEST(ScalarEngines, WholeReadLoadEqualsPositionLoads)
{
    HmmCaseMaker maker(91);
    std::vector<HmmCase> cases;
    for (int i = 0; i < 30; ++i) {
        cases.push_back(maker.make(50, 80, 8));
        if (i % 2) {
            HmmRead& r = cases.back().read;
            for (size_t j = 0; j < r.insQual.size(); ++j) {
                r.insQual[j] = r.insQual[j - j % 7];
                r.delQual[j] = r.delQual[j - j % (3 + i % 5)];
            }
        }
    }
    int maxRead, maxHap;
    caseSizes(cases, &maxRead, &maxHap);
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> each(makePairHMMEngine(k.name));
        std::unique_ptr<PairHMM::Engine> whole(makePairHMMEngine(k.name));
        each->initialize(maxRead, maxHap, maxRead);
        whole->initialize(maxRead, maxHap, maxRead);
        for (const HmmCase& c : cases) {
            loadRead(each.get(), c.read);
            const int n = static_cast<int>(c.read.bases.size());
            whole->setReadProbs(n, c.read.baseQual.data(), c.read.insQual.data(), c.read.delQual.data(), c.read.gcp);
            for (const std::string& h : c.haps) {
                const double a = run(each.get(), c.read, h), b = run(whole.get(), c.read, h);
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << k.name << " " << c.read.bases << " / " << h;
            }
        }
    }
}

// The shared prefix and suffix, found eight bytes at a time, against a
// byte-by-byte count: differences at every offset of a word, limits by the
// previous split and by either length, and haplotypes equal to the end.
TEST(ScalarEngines, SharedEndsAgainstByteCounts)
{
    std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine("fhr"));
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20000; ++trial) {
        const int n0 = 1 + static_cast<int>(rng() % 40);
        std::string a(n0, 'A');
        for (char& ch : a)
            ch = "ACGT"[rng() % 4];
        std::string b = a;
        const int edits = static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k)
            b[rng() % b.size()] = "ACGT"[rng() % 4];
        if (rng() % 3 == 0)
            b.insert(rng() % (b.size() + 1), std::string(1 + rng() % 9, 'C'));
        else if (rng() % 3 == 0 && b.size() > 1)
            b.erase(rng() % b.size(), 1 + rng() % (b.size() - 1));
        const int n = static_cast<int>(b.size());
        const int fwd = static_cast<int>(rng() % (n0 + 1)), bwd = static_cast<int>(rng() % (n0 + 1));
        e->prevHap = a.data();
        e->prevHapLen = n0;
        e->fwdCols = fwd;
        e->bwdCols = bwd;
        int p = 0, s = 0;
        while (p < std::min(n, fwd) && a[p] == b[p])
            ++p;
        while (s < std::min(n, bwd) && a[n0 - 1 - s] == b[n - 1 - s])
            ++s;
        const PairHMM::Engine::Split sp = e->splitColumns(n, b.data());
        ASSERT_EQ(sp.p, p) << a << " / " << b << " fwd " << fwd;
        ASSERT_EQ(sp.s, s) << a << " / " << b << " bwd " << bwd;
    }
}

// The forward sum of the shared prefix comes from the previous haplotype of
// the read; a traced computation sums every column again. Both give the same
// bits over sorted sets of related haplotypes.
TEST(ScalarEngines, ReusedForwardSumsEqualFullSums)
{
    HmmCaseMaker maker(77);
    std::vector<HmmCase> cases;
    for (int i = 0; i < 40; ++i)
        cases.push_back(maker.make(40, 90, 12));
    int maxRead, maxHap;
    caseSizes(cases, &maxRead, &maxHap);
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> quiet(makePairHMMEngine(k.name));
        std::unique_ptr<PairHMM::Engine> traced(makePairHMMEngine(k.name));
        quiet->initialize(maxRead, maxHap, maxRead);
        traced->initialize(maxRead, maxHap, maxRead);
        int reused = 0;
        for (const HmmCase& c : cases) {
            loadRead(quiet.get(), c.read);
            loadRead(traced.get(), c.read);
            const std::string* prev = nullptr;
            for (const std::string& h : c.haps) {
                const double v = run(quiet.get(), c.read, h);
                ::testing::internal::CaptureStderr();
                const double t = run(traced.get(), c.read, h, true);
                ::testing::internal::GetCapturedStderr();
                ASSERT_EQ(std::memcmp(&v, &t, sizeof v), 0) << k.name << " " << c.read.bases << " / " << h;
                reused += prev && prev->size() > 1 && h.size() > 1 && h.compare(0, 2, *prev, 0, 2) == 0;
                prev = &h;
            }
        }
        EXPECT_GT(reused, 100) << k.name;
    }
}

TEST(ScalarEngines, NIsAMatchOnEitherSide)
{
    struct Case {
        const char* read;
        const char* hap;
        bool match;
    };
    const Case cases[] = {{"C", "C", true}, {"N", "C", true},  {"C", "N", true},
                          {"N", "N", true}, {"G", "C", false}, {"n", "C", false}};
    for (const ScalarKind& k : kScalar) {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(k.name));
        e->initialize(1, 1, 1);
        for (const Case& c : cases) {
            const HmmRead r = simpleRead(c.read, 20, 40, 10);
            loadRead(e.get(), r);
            const double prior = c.match ? 1 - 1e-2 : 1e-2 / 3;
            EXPECT_NEAR(run(e.get(), r, c.hap), std::log10(prior * (1 - 1e-1)), 1e-6)
                << k.name << " " << c.read << "/" << c.hap;
        }
    }
}

TEST(ScalarEngines, BufferSizeIsCapped)
{
    std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine("frh"));
    EXPECT_THROW(e->initialize(2000000000, 2000000000, 16), std::length_error);
    EXPECT_THROW(e->initialize(-1, 10, 16), std::invalid_argument);
    e->initialize(10, 10, 10);  // still usable afterwards
}

}  // namespace
