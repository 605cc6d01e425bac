// The mixture models: training and scoring against a numpy/scipy model
// driven by the generator port, the same results for any thread count,
// separation of two clouds, the rules of training and scoring one by one,
// failures of tasks, and the model dump.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "algo/varcal/gaussianmixturemodel.h"
#include "algo/varcal/variantdatum.h"
#include "base/coop/threadcoop.h"
#include "base/javarandom.h"
#include "common/testpool.h"
#include "varcaltestkit.h"

namespace {

// Three clouds in D = 3, some values missing (flagged, holding the small
// draw that normalisation leaves there).
std::vector<Datum> makeData(int n, int64_t seed)
{
    JavaUtil::Random r(seed);
    std::vector<Datum> data(static_cast<size_t>(n));
    const double centres[3][3] = {{0, 0, 0}, {2.5, -1, 0.5}, {-2, 2, -1.5}};
    for (Datum& d : data) {
        const int c = static_cast<int>(r.nextDouble() * 3);
        d.annotations.resize(3);
        d.isNull.assign(3, false);
        for (int i = 0; i < 3; ++i) {
            d.annotations[static_cast<size_t>(i)] = centres[c][i] + r.nextGaussian() * (0.5 + 0.2 * i);
            if (r.nextDouble() < 0.06) {
                d.isNull[static_cast<size_t>(i)] = true;
                d.annotations[static_cast<size_t>(i)] = 0.1 * r.nextGaussian();
            }
        }
        d.prior = r.nextDouble() < 0.3 ? 1.1716952162168806 : -0.23292343333624829;
    }
    return data;
}

GmmParam testParam()
{
    GmmParam p;
    p.kmeans_iter = 10;
    p.max_iter = 40;
    p.partsize = 500;
    return p;
}

struct Scores {
    std::vector<double> lods;
    std::vector<int> culprits;
    std::string goodDump, badDump;
    bool valid = true;
};

// What VarCal does with its two models: the good one trained on all the
// data, the bad one on every fourth datum, both scoring every datum.
Scores scoreAll(std::vector<Datum> data, const GmmParam& p, int64_t seed, thread_coop* pool, int k = 4)
{
    JavaUtil::Random rng(seed);
    std::vector<Datum*> all, some;
    for (size_t i = 0; i < data.size(); ++i) {
        all.push_back(&data[i]);
        if (i % 4 == 0)
            some.push_back(&data[i]);
    }
    GaussianMixtureModel good(k, 3, p, &rng), bad(2, 3, p, &rng);
    good.pool = bad.pool = pool;
    good.train(all);
    bad.train(some);
    good.evaluateData(all, false);
    bad.evaluateData(all, true);
    Scores s;
    s.valid = good.valid && bad.valid;
    findCulprit(all, good, bad);
    for (const Datum& d : data) {
        s.lods.push_back(d.lod);
        s.culprits.push_back(d.culprit);
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    good.printModel(f);
    fclose(f);
    s.goodDump.assign(buf, len);
    free(buf);
    f = open_memstream(&buf, &len);
    bad.printModel(f);
    fclose(f);
    s.badDump.assign(buf, len);
    free(buf);
    return s;
}

TEST(VarCalMixture, AgreesWithTheNumpyModel)
{
    const std::vector<Datum> data = makeData(3000, 8);
    ScratchDir dir;
    std::string text = "params D 3 K 4 partsize 500 kmeans_iter 10 max_iter 40 min_iter 2 prob_tol 0.002 "
                       "iter_for_marginal 20 shrinkage 1 dirichlet 0.001 prior_counts 20 min_accept_lod -2000 "
                       "seed 61\n";
    char buf[64];
    for (const Datum& d : data) {
        text += "d";
        for (double v : d.annotations) {
            snprintf(buf, sizeof buf, " %.17g", v);
            text += buf;
        }
        for (bool f : d.isNull)
            text += f ? " 1" : " 0";
        snprintf(buf, sizeof buf, " %.17g\n", d.prior);
        text += buf;
    }
    writeWhole(dir.path("data.txt"), text);
    const std::vector<OracleLine> model = oracleLines(runOracle("mixture_model.py", shellQuote(dir.path("data.txt"))));
    TestPool threads(3);
    size_t at = 0;
    for (int config = 0; config < 4; ++config) {
        ASSERT_LT(at, model.size());
        ASSERT_EQ(model[at].name, "config");
        GmmParam p = testParam();
        p.iter_for_marginal_mode = static_cast<int>(model[at].values[0]);
        p.consistent = static_cast<int>(model[at].values[1]);
        ++at;
        const Scores s = scoreAll(data, p, 61, &threads.pool);
        ASSERT_TRUE(s.valid);
        int mismatches = 0;
        for (size_t i = 0; i < data.size(); ++i, ++at) {
            ASSERT_LT(at, model.size());
            const OracleLine& m = model[at];
            if (!closeEnough(s.lods[i], m.values[0], 1e-9) || s.culprits[i] != static_cast<int>(m.values[1]))
                if (++mismatches < 5)
                    ADD_FAILURE() << "config " << config << " datum " << i << ": " << s.lods[i] << " " << s.culprits[i]
                                  << " model " << m.words[0] << " " << m.words[1];
        }
        EXPECT_EQ(mismatches, 0) << "config " << config;
    }
}

TEST(VarCalMixture, SameResultForAnyThreadCount)
{
    const std::vector<Datum> data = makeData(3000, 9);
    for (int consistent : {0, 1}) {
        GmmParam p = testParam();
        p.consistent = consistent;
        const Scores one = scoreAll(data, p, 5, nullptr);
        for (int threads : {1, 2, 8}) {
            TestPool pool(threads);
            const Scores s = scoreAll(data, p, 5, &pool.pool);
            EXPECT_EQ(s.lods, one.lods) << threads;
            EXPECT_EQ(s.culprits, one.culprits) << threads;
            EXPECT_EQ(s.goodDump, one.goodDump) << threads;
            EXPECT_EQ(s.badDump, one.badDump) << threads;
        }
        // Consistent scoring draws in data order from one generator, so it
        // does not depend on the part size either; per-part generators do.
        // Training takes its parts from the same size, so compare scores of
        // one trained pair.
        JavaUtil::Random rng(5);
        std::vector<Datum> copy = data;
        std::vector<Datum*> all;
        for (Datum& d : copy)
            all.push_back(&d);
        GaussianMixtureModel good(4, 3, p, &rng);
        good.train(all);
        std::vector<Datum> a = copy, b = copy;
        std::vector<Datum*> pa, pb;
        for (size_t i = 0; i < a.size(); ++i) {
            pa.push_back(&a[i]);
            pb.push_back(&b[i]);
        }
        const JavaUtil::Random saved = rng;
        good.evaluateData(pa, false);
        rng = saved;
        good.param.partsize = 77;
        good.evaluateData(pb, false);
        bool same = true;
        for (size_t i = 0; i < a.size(); ++i)
            same &= a[i].lod == b[i].lod;
        EXPECT_EQ(same, consistent == 1) << consistent;
    }
}

}  // namespace

namespace {

std::vector<Datum*> pointersTo(std::vector<Datum>& data)
{
    std::vector<Datum*> out;
    for (Datum& d : data)
        out.push_back(&d);
    return out;
}

Datum datumAt(std::vector<double> values)
{
    Datum d;
    d.isNull.assign(values.size(), false);
    d.annotations = std::move(values);
    return d;
}

TEST(VarCalMixture, SeparatesTwoClouds)
{
    // Good sites around +1, bad ones around -1.5 in D = 4; the good model
    // learns the good cloud, the bad model the bad one.
    JavaUtil::Random r(12);
    std::vector<Datum> good, bad;
    for (int i = 0; i < 2000; ++i) {
        std::vector<double> g(4), b(4);
        for (int j = 0; j < 4; ++j) {
            g[static_cast<size_t>(j)] = 1 + r.nextGaussian() * 0.8;
            b[static_cast<size_t>(j)] = -1.5 + r.nextGaussian() * 1.2;
        }
        good.push_back(datumAt(g));
        if (i < 600)
            bad.push_back(datumAt(b));
    }
    std::vector<Datum> all = good;
    all.insert(all.end(), bad.begin(), bad.end());
    std::vector<Datum*> pGood = pointersTo(good), pBad = pointersTo(bad), pAll = pointersTo(all);
    JavaUtil::Random rng(3);
    GmmParam p = testParam();
    GaussianMixtureModel gm(4, 4, p, &rng), bm(2, 4, p, &rng);
    gm.train(pGood);
    bm.train(pBad);
    gm.evaluateData(pAll, false);
    bm.evaluateData(pAll, true);
    ASSERT_TRUE(gm.valid && bm.valid);
    // AUC = U / (n1 n2): the share of (good, bad) pairs the lods order right.
    double u = 0;
    for (size_t i = 0; i < good.size(); ++i)
        for (size_t j = good.size(); j < all.size(); ++j)
            u += all[i].lod > all[j].lod ? 1 : all[i].lod == all[j].lod ? 0.5 : 0;
    const double auc = u / (static_cast<double>(good.size()) * static_cast<double>(bad.size()));
    EXPECT_GE(auc, 0.98);
}

TEST(VarCalMixture, TrainingRules)
{
    std::vector<Datum> data = makeData(400, 4);
    std::vector<Datum*> all = pointersTo(data);
    // The stopping test: a threshold every delta passes ends the loop after
    // min_iter iterations (at least one), never past max_iter.
    struct Case {
        int minIter, maxIter, iterations;
    } cases[] = {{1, 5, 1}, {0, 5, 1}, {2, 5, 2}, {9, 5, 5}};
    for (const Case& c : cases) {
        GmmParam p = testParam();
        p.min_iter = c.minIter;
        p.max_iter = c.maxIter;
        p.prob_tol = 1e300;
        p.debug = 1;
        JavaUtil::Random rng(1);
        GaussianMixtureModel m(3, 3, p, &rng);
        testing::internal::CaptureStderr();
        m.train(all);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(splitLines(linesStarting(err, "iter ")).size(), static_cast<size_t>(c.iterations)) << c.minIter;
        EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \n"), std::string::npos);
        EXPECT_NE(err.find("Model after EM\n"), std::string::npos);
    }
    // No k-means pass: the means are the uniform draws.
    {
        GmmParam p = testParam();
        JavaUtil::Random rng(2), copy(2);
        GaussianMixtureModel m(2, 3, p, &rng);
        m.initRandomModel(all, 0);
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(m.gaussians[static_cast<size_t>(k)]->mu[static_cast<size_t>(i)], 8 * copy.nextDouble() - 4);
    }
    // Equal distances go to the lower component; a component no datum
    // chose gets a fresh random mean, drawn after the sums.
    {
        std::vector<Datum> few{datumAt({1, 1, 1}), datumAt({2, 2, 2})};
        std::vector<Datum*> pf = pointersTo(few);
        JavaUtil::Random rng(3);
        GaussianMixtureModel m(3, 3, testParam(), &rng);
        for (BayesianMultivariateGaussian* g : m.gaussians)
            g->mu = {0, 0, 0};
        m.gaussians[2]->mu = {50, 50, 50};
        m.assignNearest(pf);
        EXPECT_EQ(few[0].assignedGaussian, m.gaussians[0]);
        EXPECT_EQ(few[1].assignedGaussian, m.gaussians[0]);
        JavaUtil::Random copy = rng;
        m.updateMeans(pf);
        EXPECT_EQ(m.gaussians[0]->mu, (std::vector<double>{1.5, 1.5, 1.5}));
        for (int k = 1; k < 3; ++k)
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(m.gaussians[static_cast<size_t>(k)]->mu[static_cast<size_t>(i)], 8 * copy.nextDouble() - 4);
    }
}

TEST(VarCalMixture, ScoringRules)
{
    GmmParam p = testParam();
    JavaUtil::Random rng(7);
    GaussianMixtureModel m(2, 2, p, &rng);
    for (BayesianMultivariateGaussian* g : m.gaussians) {
        g->mu = {0.5, 0.5};
        g->sigma(0, 0) = g->sigma(1, 1) = 2;
        g->sigma(0, 1) = g->sigma(1, 0) = 0.3;
        g->probSum = 1;
    }
    m.updateMixtureWeights();
    // Missing flags sampled; no draws without them.
    Datum complete = datumAt({0.1, -0.2});
    JavaUtil::Random g(11), untouched(11);
    std::vector<Datum*> nothing;
    m.evaluateData(nothing, false);  // the plain precompute
    const double v = m.mixtureLog10(complete, &g);
    EXPECT_EQ(g.state, untouched.state);
    EXPECT_TRUE(std::isfinite(v));
    // An empty flag vector with a NaN: no sampling, NaN density; the
    // single-annotation density calls it missing.
    Datum unflagged;
    unflagged.annotations = {std::nan(""), 0.3};
    EXPECT_TRUE(std::isnan(m.mixtureLog10(unflagged, &g)));
    EXPECT_TRUE(std::isnan(m.annotationLog10(unflagged, 0)));
    EXPECT_TRUE(std::isfinite(m.annotationLog10(unflagged, 1)));
    // No draw per missing value: the model becomes invalid.
    GmmParam none = p;
    none.iter_for_marginal = 0;
    JavaUtil::Random rng2(7);
    GaussianMixtureModel n(2, 2, none, &rng2);
    for (size_t k = 0; k < 2; ++k) {
        n.gaussians[k]->sigma = m.gaussians[k]->sigma;
        n.gaussians[k]->mu = m.gaussians[k]->mu;
        n.gaussians[k]->probSum = 1;
    }
    n.updateMixtureWeights();
    std::vector<Datum> two{datumAt({0.1, 0.2}), datumAt({0.3, 0.4})};
    two[1].isNull[0] = true;
    std::vector<Datum*> pt = pointersTo(two);
    n.evaluateData(pt, false);
    EXPECT_FALSE(n.valid);
    // A good value of -inf: the contrastive pass puts the lod in
    // [2 min_accept_lod, min_accept_lod).
    std::vector<Datum> inf{datumAt({0.1, 0.2})};
    inf[0].lod = -HUGE_VAL;
    std::vector<Datum*> pi = pointersTo(inf);
    JavaUtil::Random part(3);
    m.evaluateRange(pi, 0, 1, true, &part);
    EXPECT_GE(inf[0].lod, 2 * p.min_accept_lod);
    EXPECT_LT(inf[0].lod, p.min_accept_lod);
    // Culprits: equal good-minus-bad values go to the lower index; a datum
    // with every value missing keeps -1.
    JavaUtil::Random rng3(8);
    GaussianMixtureModel b(1, 2, p, &rng3);
    b.gaussians[0]->mu = {-1, -1};
    b.gaussians[0]->sigma(0, 0) = b.gaussians[0]->sigma(1, 1) = 1;
    b.gaussians[0]->probSum = 1;
    b.updateMixtureWeights();
    std::vector<Datum> c{datumAt({0.7, 0.7}), datumAt({0.7, -3}), datumAt({1, 2})};
    c[2].isNull = {true, true};
    c[2].culprit = 5;
    std::vector<Datum*> pc = pointersTo(c);
    findCulprit(pc, m, b);
    EXPECT_EQ(c[0].culprit, 0);
    EXPECT_EQ(c[1].culprit, 1);
    EXPECT_EQ(c[2].culprit, -1);
    // Trained on no datum, a model says nothing: density 0 everywhere (a
    // missing annotation still NaN), so the contrast leaves prior + good.
    // Its components, each a point mass at the origin, scored a datum at
    // (3, -4) thousands of units above one at the origin. (Too few data are
    // VarCalMixture.TooFewDataAndDensitiesNoDoubleHolds.)
    JavaUtil::Random rng4(9);
    GaussianMixtureModel empty(2, 2, p, &rng4);
    std::vector<Datum*> noData;
    empty.train(noData);
    std::vector<Datum> far{datumAt({0, 0}), datumAt({3, -4})};
    far[0].prior = 2;
    far[0].lod = -1.5;
    far[1].prior = 1;
    far[1].lod = -7;
    far[1].isNull[0] = true;
    std::vector<Datum*> pfar = pointersTo(far);
    empty.evaluateData(pfar, true);
    EXPECT_TRUE(empty.valid);
    EXPECT_EQ(far[0].lod, 0.5);
    EXPECT_EQ(far[1].lod, -6);
    EXPECT_TRUE(std::isnan(empty.annotationLog10(far[1], 0)));
    EXPECT_EQ(empty.annotationLog10(far[1], 1), 0);
}

// A model learns from K·(D + 1) data or more, or from the more its caller
// asks (leastData: the negative model's two a parameter): of fewer, each
// component is a spike at a datum or a plane of them (one datum in D = 2
// scored a point two units off some 10^5 below the datum), and the model
// says nothing, as of none. Its densities are those a double holds: below the smallest
// double is -inf (as the sampled estimate gives), above every component's
// value at its mean (an inverse that lost its precision) or above the
// largest double is +inf.
TEST(VarCalMixture, TooFewDataAndDensitiesNoDoubleHolds)
{
    EXPECT_EQ(GaussianMixtureModel::sitesNeeded(2, 3), 8u);
    EXPECT_EQ(GaussianMixtureModel::sitesNeeded(1, 0), 1u);
    // Each Gaussian's mean, covariance and weight.
    EXPECT_EQ(GaussianMixtureModel::parameterCount(2, 3), 20u);
    EXPECT_EQ(GaussianMixtureModel::parameterCount(1, 4), 15u);
    EXPECT_EQ(GaussianMixtureModel::parameterCount(3, 0), 3u);
    std::vector<Datum> cloud = makeData(12, 12);
    for (Datum& d : cloud) {
        d.annotations.resize(2);
        d.isNull.assign(2, false);
    }
    const struct {
        size_t data, least;
        bool nothing;
    } sizes[] = {{0, 0, true},   {1, 0, true},    {5, 0, true}, {6, 0, false},
                 {11, 12, true}, {12, 12, false}, {5, 3, true}};
    for (const auto& c : sizes) {
        std::vector<Datum> some(cloud.begin(), cloud.begin() + static_cast<std::ptrdiff_t>(c.data));
        std::vector<Datum*> ps = pointersTo(some);
        JavaUtil::Random rng(5);
        GaussianMixtureModel m(2, 2, testParam(), &rng);
        m.leastData = c.least;
        m.train(ps);
        EXPECT_EQ(m.learntNothing, c.nothing) << c.data;
        std::vector<Datum> off{datumAt({2, -2})};
        std::vector<Datum*> po = pointersTo(off);
        m.evaluateData(po, false);
        if (c.nothing)
            EXPECT_EQ(off[0].lod, 0) << c.data;
        else
            EXPECT_TRUE(std::isfinite(off[0].lod) && off[0].lod < 0) << c.data;
    }
    // One unit Gaussian at the origin: its peak is log10 of 1/(2 pi).
    JavaUtil::Random rng(6);
    GaussianMixtureModel unit(1, 2, testParam(), &rng);
    unit.gaussians[0]->mu = {0, 0};
    unit.gaussians[0]->sigma(0, 0) = unit.gaussians[0]->sigma(1, 1) = 1;
    unit.gaussians[0]->probSum = 1;
    unit.updateMixtureWeights();
    std::vector<Datum> none;
    std::vector<Datum*> pn = pointersTo(none);
    unit.evaluateData(pn, false);
    EXPECT_NEAR(unit.peakLog10, -std::log10(2 * M_PI), 1e-12);
    JavaUtil::Random g(1);
    const struct {
        double x;
        double log10;
    } points[] = {{0, -std::log10(2 * M_PI)},
                  {38, -std::log10(2 * M_PI) - 0.21714724095162588 * 38 * 38},
                  {39, -HUGE_VAL},
                  {1e100, -HUGE_VAL}};
    for (const auto& p : points) {
        Datum d = datumAt({p.x, 0});
        const double v = unit.mixtureLog10(d, &g);
        if (std::isinf(p.log10))
            EXPECT_EQ(v, p.log10) << p.x;
        else
            EXPECT_NEAR(v, p.log10, 1e-9) << p.x;
    }
    // An inverse that lost its precision makes the quadratic form negative:
    // above the peak.
    unit.gaussians[0]->sigmaInverse(0, 0) = -1;
    Datum d = datumAt({3, 0});
    EXPECT_EQ(unit.mixtureLog10(d, &g), HUGE_VAL);
}

TEST(VarCalMixture, ATaskThatThrowsSurfacesAfterTheOthersFinish)
{
    TestPool threads(4);
    JavaUtil::Random rng(1);
    GmmParam p = testParam();
    p.partsize = 10;
    GaussianMixtureModel m(1, 1, p, &rng);
    m.pool = &threads.pool;
    std::atomic<int> finished{0};
    try {
        m.forEachPart(100, [&](int part, int, int) {
            if (part == 3)
                throw std::overflow_error("digamma");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "digamma");
        EXPECT_EQ(finished.load(), 9);
    }
    // The pool goes on.
    std::atomic<int> again{0};
    m.forEachPart(100, [&](int, int from, int to) { again += to - from; });
    EXPECT_EQ(again.load(), 100);
    // A digamma pole (hp_a below D) from the E step reaches the caller.
    std::vector<Datum> data = makeData(50, 2);
    std::vector<Datum*> all = pointersTo(data);
    GmmParam low = testParam();
    low.prior_counts = 2;
    JavaUtil::Random r2(1);
    GaussianMixtureModel bad(2, 3, low, &r2);
    bad.pool = &threads.pool;
    bad.initRandomModel(all, 1);
    EXPECT_THROW(bad.EStep(all), std::domain_error);
}

TEST(VarCalMixture, DumpOfATrainedModel)
{
    std::vector<Datum> data = makeData(600, 21);
    const Scores s = scoreAll(data, testParam(), 99, nullptr, 3);
    EXPECT_EQ(s.goodDump, readWhole(varcalSource("golden/mixture_dump.txt")));
    // Equal weights: the higher index first.
    JavaUtil::Random rng(1);
    GaussianMixtureModel m(2, 1, testParam(), &rng);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    m.printModel(f);
    fclose(f);
    const std::string text(buf, len);
    free(buf);
    EXPECT_LT(text.find("Gaussians[1]"), text.find("Gaussians[0]"));
}

}  // namespace
