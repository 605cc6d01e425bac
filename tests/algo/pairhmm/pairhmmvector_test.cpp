#include "algo/pairhmm/pairhmmvector.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmmcases.h"
#include "algo/pairhmm/pairhmmcpu.h"
#include "algo/pairhmm/pairhmmenginefactory.h"

namespace {

struct VectorKind {
    const char* name;
    const char* base;
    bool avx;
};
const VectorKind kVector[] = {
    {"frhsse", "frh", false}, {"drhsse", "drh", false}, {"fhrsse", "fhr", false}, {"dhrsse", "dhr", false},
    {"frhavx", "frh", true},  {"drhavx", "drh", true},  {"fhravx", "fhr", true},  {"dhravx", "dhr", true},
};

bool supported(const VectorKind& k)
{
    return k.avx ? pairHMMCpuHasAVX() : pairHMMCpuHasSSE41();
}

// The vector kernels flush underflows to zero; the base under the same mode
// must then give the same bits.
class FlushToZeroScope {
public:
    FlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
    ~FlushToZeroScope() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

double run(PairHMM::Engine* e, const HmmCase& c, const std::string& h, bool trace)
{
    return e->compute(static_cast<int>(c.read.bases.size()), c.read.bases.data(), static_cast<int>(h.size()), h.data(),
                      trace);
}

class VectorEquivalence : public ::testing::TestWithParam<int> {};

TEST_P(VectorEquivalence, MatchesScalarBase)
{
    const VectorKind kind = kVector[GetParam()];
    if (!supported(kind))
        GTEST_SKIP() << "processor lacks " << kind.name;
    const bool isDouble = kind.name[0] == 'd';
    HmmCaseMaker maker(77 + GetParam());
    // Short reads and haplotypes reach every mix of vector blocks and
    // one-at-a-time cells; a few longer ones reach long chains.
    std::vector<HmmCase> cases;
    int pairs = 0;
    while (pairs < 12500) {
        const bool big = cases.size() % 20 == 0;
        cases.push_back(maker.make(big ? 150 : 24, big ? 300 : 40, 16));
        pairs += static_cast<int>(cases.back().haps.size());
    }
    int maxRead, maxHap;
    caseSizes(cases, &maxRead, &maxHap);
    std::unique_ptr<PairHMM::Engine> v(makePairHMMEngine(kind.name));
    std::unique_ptr<PairHMM::Engine> s(makePairHMMEngine(kind.base));
    std::unique_ptr<PairHMM::Engine> plain(makePairHMMEngine(kind.base));
    ASSERT_TRUE(v && s && plain);
    v->initialize(maxRead, maxHap, maxRead);
    s->initialize(maxRead, maxHap, maxRead);
    plain->initialize(maxRead, maxHap, maxRead);
    // Control bits only: the unflushed base raises sticky exception flags.
    const unsigned control = ~0x3Fu;
    const unsigned csr = _mm_getcsr() & control;
    int n = 0;
    for (const HmmCase& c : cases) {
        loadRead(v.get(), c.read);
        loadRead(s.get(), c.read);
        loadRead(plain.get(), c.read);
        for (const std::string& h : c.haps) {
            // Every 64th pair also compares the trace text.
            const bool trace = (n++ % 64) == 0;
            if (trace)
                ::testing::internal::CaptureStderr();
            const double got = run(v.get(), c, h, trace);
            const std::string vt = trace ? ::testing::internal::GetCapturedStderr() : "";
            ASSERT_EQ(_mm_getcsr() & control, csr) << "the caller's floating-point mode is restored";
            double want;
            {
                FlushToZeroScope ftz;
                if (trace)
                    ::testing::internal::CaptureStderr();
                want = run(s.get(), c, h, trace);
            }
            const std::string st = trace ? ::testing::internal::GetCapturedStderr() : "";
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << kind.name << " " << got << " vs " << want << " " << c.read.bases << " / " << h;
            ASSERT_EQ(vt, st);
            const double unflushed = run(plain.get(), c, h, false);
            if (unflushed > (isDouble ? -250 : -60)) {
                ASSERT_NEAR(got, unflushed, isDouble ? 1e-10 : 1e-4);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, VectorEquivalence, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kVector[info.param].name);
                         });

// Reads shorter than a vector, exact multiples of it, and haplotypes that
// differ in one base near the previous split, against the base.
TEST(VectorEngines, EdgeShapes)
{
    for (const VectorKind& kind : kVector) {
        if (!supported(kind))
            continue;
        std::unique_ptr<PairHMM::Engine> v(makePairHMMEngine(kind.name));
        std::unique_ptr<PairHMM::Engine> s(makePairHMMEngine(kind.base));
        v->initialize(64, 64, 64);
        s->initialize(64, 64, 64);
        HmmCaseMaker maker(5);
        for (int len : {1, 2, 3, 7, 8, 9, 16, 17, 32}) {
            HmmCase c = maker.make(1, 1, 1);
            c.read.bases = maker.randomBases(len);
            c.read.baseQual.assign(len, 30);
            c.read.insQual.assign(len, 40);
            c.read.delQual.assign(len, 45);
            std::string h = c.read.bases + "ACGTAC";
            std::string h2 = h;
            h2[h.size() / 2] = h2[h.size() / 2] == 'A' ? 'C' : 'A';
            const std::vector<std::string> haps = {h, h, h2, h.substr(1), "A"};
            loadRead(v.get(), c.read);
            loadRead(s.get(), c.read);
            for (const std::string& hap : haps) {
                const double got = run(v.get(), c, hap, false);
                double want;
                {
                    FlushToZeroScope ftz;
                    want = run(s.get(), c, hap, false);
                }
                EXPECT_EQ(got, want) << kind.name << " " << len << " " << hap;
                EXPECT_EQ(v->fwdCols, s->fwdCols);
                EXPECT_EQ(v->bwdCols, s->bwdCols);
            }
        }
    }
}

// Two engines of one kind take turns on one thread, a read is rewritten in
// place and loaded again, haplotypes and a read carry bytes other than A, C,
// G, T and N, and one read has a gap continuation quality that changes along it:
// every result still equals the base's.
TEST(VectorEngines, InterleavedEnginesAndReusedReadBuffers)
{
    for (const VectorKind& kind : kVector) {
        if (!supported(kind))
            continue;
        std::unique_ptr<PairHMM::Engine> v1(makePairHMMEngine(kind.name));
        std::unique_ptr<PairHMM::Engine> v2(makePairHMMEngine(kind.name));
        std::unique_ptr<PairHMM::Engine> s1(makePairHMMEngine(kind.base));
        std::unique_ptr<PairHMM::Engine> s2(makePairHMMEngine(kind.base));
        for (PairHMM::Engine* e : {v1.get(), v2.get(), s1.get(), s2.get()})
            e->initialize(80, 120, 80);
        HmmCaseMaker maker(11);
        HmmCase a = maker.make(80, 120, 6), b = maker.make(80, 120, 6);
        a.haps.push_back(std::string(a.haps[0]).append("acgtx"));
        std::sort(a.haps.begin(), a.haps.end());
        auto check = [&](PairHMM::Engine* v, PairHMM::Engine* base, const HmmCase& c, size_t k) {
            if (k >= c.haps.size())
                return;
            double want;
            {
                FlushToZeroScope ftz;
                want = run(base, c, c.haps[k], false);
            }
            EXPECT_EQ(run(v, c, c.haps[k], false), want) << kind.name << " " << c.haps[k];
        };
        for (int round = 0; round < 2; ++round) {
            loadRead(v1.get(), a.read);
            loadRead(s1.get(), a.read);
            for (PairHMM::Engine* e : {v2.get(), s2.get()}) {
                const int n = static_cast<int>(b.read.bases.size());
                for (int i = 0; i < n; ++i)
                    e->setPositionProbs(n, i, b.read.baseQual[i], b.read.insQual[i], b.read.delQual[i],
                                        static_cast<uint8_t>(10 + i % 7));
            }
            for (size_t k = 0; k < std::max(a.haps.size(), b.haps.size()); ++k) {
                check(v1.get(), s1.get(), a, k);
                check(v2.get(), s2.get(), b, k);
            }
            // The same buffer with other bases and qualities.
            for (char& c : a.read.bases)
                c = c == 'A' ? 'T' : c == 'T' ? 'G' : c == 'C' ? 'c' : c;
            for (uint8_t& q : a.read.baseQual)
                q = static_cast<uint8_t>(q / 2 + 5);
        }
        // A byte other than A, C, G, T and N inside the columns a pass computes
        // (the forward pass of the second haplotype, the backward pass of the
        // third), not at their start: the pass changes how it takes priors
        // midway.
        HmmCase d = maker.make(1, 1, 1);
        const std::string hap = maker.randomBases(120);
        d.read.bases = hap.substr(30, 64);
        d.read.baseQual.assign(64, 30);
        d.read.insQual.assign(64, 40);
        d.read.delQual.assign(64, 45);
        auto other = [](char c, int by) { return "ACGT"[(std::string("ACGT").find(c) + by) % 4]; };
        std::string odd1 = hap, odd2 = hap;
        odd1[20] = other(odd1[20], 1);
        odd1[100] = other(odd1[100], 1);
        odd1[50] = 'R';
        odd2[20] = other(odd2[20], 2);
        odd2[100] = other(odd2[100], 2);
        odd2[80] = 'R';
        d.haps = {hap, odd1, odd2, hap};
        loadRead(v1.get(), d.read);
        loadRead(s1.get(), d.read);
        for (size_t k = 0; k < d.haps.size(); ++k)
            check(v1.get(), s1.get(), d, k);
    }
}

}  // namespace
