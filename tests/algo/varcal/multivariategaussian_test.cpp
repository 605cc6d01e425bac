// The mixture components against numpy and scipy: densities in both
// forms, the random initialisation bit for bit against the generator port,
// the M-step halves against the closed-form update, the repairs, and the
// dump as text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <memory>
#include <unistd.h>
#include <vector>

#include "algo/varcal/multivariategaussian.h"
#include "algo/varcal/variantdatum.h"
#include "base/javarandom.h"
#include "varcaltestkit.h"

namespace {

// Runs a Python model through runOracle, turns its output into named lines of numbers, and walks
// those lines in order to fill a component and compare results. The order matters: a case line
// sets up the state that later lines extend, and the caches must be computed before a density is
// read. The tests of repairs and of printing need no Python model; they set the fields by hand and
// capture what the component writes to standard error. setMatrix and stderrOf serve these two
// kinds of test.
void setMatrix(DenseMatrix& m, const std::vector<double>& v)
{
    const int d = m.size();
    // The values come row by row, so element (i, j) is at i * d + j. ASSERT_EQ returns from this
    // helper only: on a wrong size the matrix stays as it was and the calling test goes on.
    ASSERT_EQ(v.size(), static_cast<size_t>(d * d));
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            m(i, j) = v[static_cast<size_t>(i * d + j)];
}

// Standard error of `f` as a string.
template <class F>
std::string stderrOf(F f)
{
    // Text already buffered must reach the real standard error before descriptor 2 is redirected,
    // or it would end up in the captured string.
    fflush(stderr);
    FILE* tmp = tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    // Flushed while descriptor 2 still points at the temporary file; after the restore the rest of
    // f's output would go to the real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Descriptor 2 was a duplicate of this file's own descriptor and shared its offset, which now
    // stands after the written text, so reading has to go back to the start.
    rewind(tmp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

TEST(VarCalGaussian, DensitiesAgainstScipy)
{
    const std::vector<OracleLine> lines = oracleLines(runOracle("gaussian_model.py", "densities 2026"));
    int cases = 0;
    std::unique_ptr<BayesianMultivariateGaussian> g;
    double sumLambda = 0;
    for (const OracleLine& l : lines) {
        if (l.name == "case") {
            // A fresh component for each case, so no mean, covariance or cached term carries over
            // from the case before.
            g.reset(new BayesianMultivariateGaussian(static_cast<int>(l.values[0])));
            ++cases;
        } else if (l.name == "mu") {
            g->mu = l.values;
        } else if (l.name == "sigma") {
            setMatrix(g->sigma, l.values);
        } else if (l.name == "hp") {
            g->hp_a = l.values[0];
            g->hp_b = l.values[1];
            g->hp_lambda = l.values[2];
            // The component holds only its own hp_lambda; the fourth value is kept aside because
            // precomputeVariational takes it as an argument.
            sumLambda = l.values[3];
        } else if (l.name == "variational") {
            g->precomputeVariational(sumLambda);
            EXPECT_TRUE(closeEnough(g->cachedDenomLog10, l.values[0], 1e-12)) << g->dim;
        } else if (l.name == "point") {
            // A point line holds d coordinates, then the plain log10 density at index d and the
            // variational one at d + 1. For d = 3 these are values 3 and 4.
            const int d = g->dim;
            std::vector<double> x(l.values.begin(), l.values.begin() + d);
            // Works on a copy because precompute replaces the cached terms, and g must keep its
            // variational ones for the check below and for the points that follow.
            BayesianMultivariateGaussian plain = *g;
            plain.precompute();
            EXPECT_TRUE(closeEnough(plain.evaluateLog10(x.data()), l.values[static_cast<size_t>(d)], 1e-10))
                << d << " " << plain.evaluateLog10(x.data()) << " " << l.values[static_cast<size_t>(d)];
            EXPECT_TRUE(closeEnough(g->evaluateLog10(x.data()), l.values[static_cast<size_t>(d) + 1], 1e-10)) << d;
            // Through a datum, only its first D values count.
            Datum datum;
            datum.annotations = x;
            datum.annotations.push_back(1e9);
            EXPECT_EQ(plain.evaluateLog10(datum), plain.evaluateLog10(x.data()));
        }
    }
    // Without this count, a Python model that printed nothing would let the test pass with no
    // comparison made.
    EXPECT_EQ(cases, 8);
    // No annotation: the density is the normalising term.
    MultivariateGaussian empty(0);
    empty.precompute();
    EXPECT_EQ(empty.cachedDenomLog10, 0.0);
    EXPECT_EQ(empty.evaluateLog10(static_cast<const double*>(nullptr)), empty.cachedDenomLog10);
}

TEST(VarCalGaussian, RandomInitialisationAgreesWithThePort)
{
    const int k = 4;
    const std::vector<OracleLine> all = oracleLines(runOracle("gaussian_model.py", "randomize 77 4 1 3 6"));
    // Each set is one line with its dimension, then k means, then k covariances: 2 * 4 + 1 = 9
    // lines, 27 in all. Set 1 has its dimension at index 9 and its data at 10 to 17.
    ASSERT_EQ(all.size(), static_cast<size_t>(3 * (2 * k + 1)));
    for (size_t set = 0; set < 3; ++set) {
        const int d = static_cast<int>(all[set * (2 * k + 1)].values[0]);
        const std::vector<OracleLine> lines(all.begin() + static_cast<std::ptrdiff_t>(set * (2 * k + 1) + 1),
                                            all.begin() + static_cast<std::ptrdiff_t>((set + 1) * (2 * k + 1)));
        // Seeded anew for each set. All means are drawn before the first covariance; mixing the
        // two loops would hand the same draws to other elements and break the exact comparison.
        JavaUtil::Random rng(77);
        std::vector<MultivariateGaussian> g(static_cast<size_t>(k), MultivariateGaussian(d));
        for (MultivariateGaussian& c : g)
            c.randomizeMean(rng);
        for (MultivariateGaussian& c : g)
            c.randomizeSigma(rng);
        for (int c = 0; c < k; ++c) {
            const MultivariateGaussian& x = g[static_cast<size_t>(c)];
            EXPECT_EQ(x.mu, lines[static_cast<size_t>(c)].values);
            const std::vector<double>& s = lines[static_cast<size_t>(k + c)].values;
            for (int i = 0; i < d; ++i) {
                for (int j = 0; j < d; ++j) {
                    EXPECT_EQ(x.sigma(i, j), s[static_cast<size_t>(i * d + j)]);
                    EXPECT_EQ(x.sigma(i, j), x.sigma(j, i));
                }
            }
            // The factorisation gets a copy, as x is const. A result of 0 means that it succeeded,
            // so the drawn covariance is positive definite.
            DenseMatrix l = x.sigma;
            EXPECT_EQ(choleskyLower(l), 0);
        }
    }
}

TEST(VarCalGaussian, MStepHalvesAgainstTheClosedForm)
{
    const std::vector<OracleLine> lines = oracleLines(runOracle("gaussian_model.py", "mstep 5"));
    int d = 0, n = 0;
    std::vector<double> x, r, m0;
    int cases = 0;
    for (const OracleLine& l : lines) {
        if (l.name == "case") {
            d = static_cast<int>(l.values[0]);
            n = static_cast<int>(l.values[1]);
            ++cases;
        } else if (l.name == "x") {
            x = l.values;
        } else if (l.name == "r") {
            r = l.values;
        } else if (l.name == "m0") {
            m0 = l.values;
        } else if (l.name == "variational" || l.name == "ml") {
            const bool ml = l.name == "ml";
            DenseMatrix w0(d);
            std::vector<double> prior = m0;
            double shrinkage = 1.0, dirichlet = 0.001, counts = 20.0;
            if (ml) {
                prior.assign(static_cast<size_t>(d), 0.0);
                // With the prior mean, w0 and all three strengths at zero, nothing but the
                // weighted data shapes the result.
                shrinkage = dirichlet = counts = 0;
            } else {
                for (int i = 0; i < d; ++i)
                    w0(i, i) = 0.005;
            }
            // Two parts, accumulated as the model's tasks do.
            const int parts = 2, half = n / 2;
            BayesianMultivariateGaussian g(d);
            g.resetAccumulators(parts, ml);
            for (int i = 0; i < n; ++i) {
                const size_t p = i < half ? 0 : 1;
                g.partProbSum[p] += r[static_cast<size_t>(i)];
                for (int a = 0; a < d; ++a)
                    g.partMu[p][static_cast<size_t>(a)] +=
                        r[static_cast<size_t>(i)] * x[static_cast<size_t>(i * d + a)];
            }
            // Has to come before the covariance loop, which takes deviations from the new g.mu.
            g.finishMean(parts, prior, shrinkage);
            for (int i = 0; i < n; ++i) {
                const size_t p = i < half ? 0 : 1;
                for (int a = 0; a < d; ++a)
                    for (int b = a; b < d; ++b)
                        g.partSigma[p](a, b) += ((x[static_cast<size_t>(i * d + a)] - g.mu[static_cast<size_t>(a)]) *
                                                 r[static_cast<size_t>(i)]) *
                                                (x[static_cast<size_t>(i * d + b)] - g.mu[static_cast<size_t>(b)]);
            }
            g.finishSigma(parts, prior, w0, ml, shrinkage, dirichlet, counts);
            for (int a = 0; a < d; ++a)
                EXPECT_TRUE(closeEnough(g.mu[static_cast<size_t>(a)], l.values[static_cast<size_t>(a)], 1e-12)) << ml;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b)
                    EXPECT_TRUE(closeEnough(g.sigma(a, b), l.values[static_cast<size_t>(d + a * d + b)], 1e-12))
                        << ml << " " << a << " " << b;
            if (!ml) {
                // The line holds d means, d * d covariance elements, then the three
                // hyperparameters, so for d = 3 they start at index 12.
                const size_t h = static_cast<size_t>(d + d * d);
                EXPECT_TRUE(closeEnough(g.hp_a, l.values[h], 1e-12));
                EXPECT_TRUE(closeEnough(g.hp_b, l.values[h + 1], 1e-12));
                EXPECT_TRUE(closeEnough(g.hp_lambda, l.values[h + 2], 1e-12));
            } else {
                EXPECT_EQ(g.hp_a, 0.0);  // left as they were
            }
        }
    }
    EXPECT_EQ(cases, 3);
}

TEST(VarCalGaussian, Repairs)
{
    // An empty component: mean 0, covariance eps·I, probSum 1e-20.
    MultivariateGaussian empty(3);
    empty.mu = {1, 2, 3};
    // A leftover off-diagonal value shows that the repair resets the whole matrix and not just its
    // diagonal.
    empty.sigma(0, 1) = 7;
    empty.probSum = 0;
    EXPECT_TRUE(empty.regularize(1e-4));
    EXPECT_EQ(empty.probSum, 1e-20);
    EXPECT_EQ(empty.mu, std::vector<double>(3, 0.0));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(empty.sigma(i, j), i == j ? 1e-4 : 0.0);
    // A leading minor of order 2 not positive: eps goes to element 1, once
    // per attempt, until it factorises.
    MultivariateGaussian g(3);
    // A nonzero probSum keeps this component out of the empty case, so the covariance itself is
    // what gets repaired.
    g.probSum = 5;
    g.sigma(0, 0) = 1;
    g.sigma(1, 1) = 0;
    g.sigma(2, 2) = 1;
    EXPECT_TRUE(g.regularize(1e-4));
    EXPECT_EQ(g.sigma(1, 1), 1e-4);
    // Never fixed within D attempts.
    MultivariateGaussian bad(2);
    bad.probSum = 5;
    bad.sigma(0, 0) = -1;
    bad.sigma(1, 1) = 1;
    // Both attempts add eps to element 0, which only gets from -1 to -0.9998, so the matrix still
    // does not factorise and the result is false.
    EXPECT_FALSE(bad.regularize(1e-4));
    EXPECT_EQ(bad.sigma(0, 0), -1 + 2e-4);
    // A zero covariance: one failure line per precompute, then the
    // fallback determinants.
    MultivariateGaussian zero(2);
    std::string err = stderrOf([&] { zero.precompute(); });
    EXPECT_EQ(err, "Cholesky factorization failed (info = 1)\n");
    // The first term is -D/2 times log10(2 pi), about -0.798. The second takes half the log10 of
    // the fallback determinant, the smallest normal double, and adds about 153.826, giving roughly
    // 153.028.
    EXPECT_EQ(zero.cachedDenomLog10, 0.5 * -2 * 0.798179868358115 - 0.5 * -307.6526555685888);
    BayesianMultivariateGaussian zv(2);
    zv.hp_a = 20;
    zv.hp_b = 1;
    zv.hp_lambda = 1;
    err = stderrOf([&] { zv.precomputeVariational(2); });
    EXPECT_EQ(err, "Cholesky factorization failed (info = 1)\n");
    // The same hyperparameters as zv, so in the difference of the two cached terms everything but
    // the determinant cancels.
    BayesianMultivariateGaussian ok(2);
    ok.hp_a = 20;
    ok.hp_b = 1;
    ok.hp_lambda = 1;
    ok.sigma(0, 0) = ok.sigma(1, 1) = 1;
    ok.precomputeVariational(2);
    // lnDet of the identity is 0; the failed one used ln(min normal).
    EXPECT_NEAR(zv.cachedDenomLog10 - ok.cachedDenomLog10, 0.5 * 708.3964185322641 / 2.302585092994046, 1e-9);
    // A digamma pole (hp_a - j = 0) reaches the caller.
    BayesianMultivariateGaussian pole(3);
    // With D = 3, j reaches 2 and hp_a - j is exactly 0. The identity covariance factorises, which
    // leaves the pole as the only cause of an exception.
    pole.hp_a = 2;
    pole.hp_b = 1;
    pole.hp_lambda = 1;
    pole.sigma(0, 0) = pole.sigma(1, 1) = pole.sigma(2, 2) = 1;
    EXPECT_ANY_THROW(pole.precomputeVariational(3));
}

TEST(VarCalGaussian, PrintAsText)
{
    MultivariateGaussian g(2);
    g.hp_a = 21.5;
    g.hp_b = 2.5;
    g.hp_lambda = 1.001;
    g.probSum = 1.5;
    // Set by hand and printed as it stands, while the determinant is worked out from sigma: 2 * 1
    // - 0.5 * 0.5 = 1.75.
    g.cachedDenomLog10 = -1.25;
    g.mu = {0.5, -1.25};
    g.sigma(0, 0) = 2;
    g.sigma(0, 1) = g.sigma(1, 0) = 0.5;
    g.sigma(1, 1) = 1;
    std::string got = stderrOf([&] { g.print(stderr, "    "); });
    EXPECT_EQ(got, "    hp_a = 21.500000, hp_b = 2.500000, hp_lambda = 1.001000, probSum = 1.500000, "
                   "cachedDenomLog10 = -1.250000, det = 1.750000\n"
                   "    mu = [ 0.500000\t-1.250000 ]\n"
                   "    sigma = 2.000000\t0.500000\n"
                   "            0.500000\t1.000000\n");
    // A pivoting determinant keeps its sign: [[0, 1], [1, 0]] has det -1.
    MultivariateGaussian swap(2);
    swap.sigma(0, 1) = swap.sigma(1, 0) = 1;
    got = stderrOf([&] { swap.print(stderr, ""); });
    EXPECT_NE(got.find("det = -1.000000\n"), std::string::npos) << got;
    // With no dimension the mean prints as empty brackets, there is no sigma row, and the
    // determinant is the empty product, 1.
    MultivariateGaussian none(0);
    got = stderrOf([&] { none.print(stderr, "  "); });
    EXPECT_EQ(got, "  hp_a = 0.000000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.000000, "
                   "cachedDenomLog10 = 0.000000, det = 1.000000\n"
                   "  mu = [ ]\n");
}

}  // namespace
