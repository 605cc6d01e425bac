#include "algo/vcalgo/allelecountmodel.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

#include "algo/vcalgo/site/genotypeindex.h"
#include "base/numeric.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The likelihood of AC > 0 when the walk never got past AC = 0, and the
// per-ALT value of an ALT whose most probable count is above 0.
constexpr double kNone = -1000000.0;
// The walk over counts stops once L(k) is this far below the best L.
constexpr double kStopDrop = 6.0;
// A sample whose log10 likelihoods add up to at least this says nothing.
constexpr double kUninformativeSum = -0.1;

// log10(i) and log10(i!) for this thread, grown to the largest count seen.
// Same formulas and order of additions as the shared tables, so values equal
// log10Cached and log10BinomialCoefficient bit for bit; kept per thread
// because any-ploidy counts outgrow the shared tables, whose growth other
// engines would race with.
struct Log10Rows {
    std::vector<double> log10{kNegInf};
    std::vector<double> fact{0.0};

    void reserve(int n)
    {
        size_t i = log10.size();
        if (static_cast<size_t>(n) < i)
            return;
        log10.resize(static_cast<size_t>(n) + 1);
        fact.resize(static_cast<size_t>(n) + 1);
        for (; i <= static_cast<size_t>(n); ++i) {
            log10[i] = std::log10(static_cast<double>(i));
            fact[i] = fact[i - 1] + log10[i];
        }
    }
    double binomial(int n, int k) const { return fact[n] - fact[k] - fact[n - k]; }
};

// Scratch of one thread: the models run on every engine thread at once and
// allocate nothing once these have grown to the largest site seen.
struct Scratch {
    Log10Rows logs;
    // exact cores
    std::vector<const double*> likelihoods;
    std::vector<int> ploidies;
    std::vector<int> chromosomes;  // N_j, N_0 = 0
    std::vector<double> rows;
    std::vector<double> likByCount;
    // several-ALT passes
    std::vector<GenotypeLikelihoods> work;
    std::vector<char> uninformative;
    std::vector<size_t> offsets;    // per sample, into perAllele
    std::vector<double> perAllele;  // per sample: per ALT its rounded work row
    std::vector<int> counts;
    std::vector<double> group;
    std::vector<double> max0, max1, sum0, sum1;
    std::vector<double> lik0, likPos, key;
    std::vector<int> order;
    AlleleCountResult single;
};

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

bool isUninformative(const std::vector<double>& gl)
{
    double sum = 0;
    for (double v : gl)
        sum += v;
    return sum >= kUninformativeSum;
}

// Tenths of a log10 unit below the best value, halves away from zero.
void roundToTenths(double* v, size_t n)
{
    double m = *std::max_element(v, v + n);
    for (size_t i = 0; i < n; ++i)
        v[i] = std::round(-10 * (v[i] - m)) * -0.1;
}

void normalizePair(double& a, double& b)
{
    double pair[2] = {a, b};
    normalizeFromLog10(pair, pair + 2, true, false);
    a = pair[0];
    b = pair[1];
}

// What both exact cores share once L(0..kLast) is known.
void fillResult(const Scratch& s, int mle, int map, const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    const std::vector<double>& lik = s.likByCount;
    result.log10LikAC0 = lik[0];
    result.log10LikACPos = lik.size() > 1 ? log10SumLog10(lik.data() + 1, lik.data() + lik.size()) : kNone;
    result.log10PriorAC0 = log10Priors[0];
    result.log10PriorACPos = log10SumLog10(log10Priors, 1);
    result.log10PostAC0 = result.log10LikAC0 + result.log10PriorAC0;
    result.log10PostACPos = result.log10LikACPos + result.log10PriorACPos;
    normalizePair(result.log10PriorAC0, result.log10PriorACPos);
    normalizePair(result.log10PostAC0, result.log10PostACPos);
    result.mleAC.push_back(mle);
    result.log10PAC0PerAlt.push_back(map <= 0 ? 0.0 : kNone);
}

// Tracks the best counts after L(k) and says whether the walk stops.
struct CountWalk {
    double bestLik = kNegInf, bestPost = kNegInf;
    int mle = -1, map = -1;

    bool visit(int k, double lik, const std::vector<double>& log10Priors, int numChr)
    {
        if (lik > bestLik) {
            bestLik = lik;
            mle = k;
        }
        double post = log10Priors[k] + lik;
        if (post > bestPost) {
            bestPost = post;
            map = k;
        }
        return lik < bestLik - kStopDrop || k == numChr;
    }
};

}  // namespace

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool skipUninformative)
{
    Scratch& s = scratch();
    result.mleAC.clear();
    result.log10PAC0PerAlt.clear();
    s.likelihoods.clear();
    s.ploidies.clear();
    s.chromosomes.assign(1, 0);
    int maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls) {
        const std::vector<double>& gl = g.log10Likelihoods;
        if (gl.empty() || (skipUninformative && isUninformative(gl)))
            continue;
        const int ploidy = g.ploidy;
        // clang-format off: the texts are the documented assertion messages
        assert((int)gl.size() == ploidy + 1);
        // clang-format on
        s.likelihoods.push_back(gl.data());
        s.ploidies.push_back(ploidy);
        s.chromosomes.push_back(s.chromosomes.back() + ploidy);
        maxPloidy = std::max(maxPloidy, ploidy);
    }
    const int n = static_cast<int>(s.likelihoods.size());
    const int numChr = s.chromosomes.back();
    // clang-format off: the texts are the documented assertion messages
    assert((int)log10Priors.size() >= numChr + 1);
    // clang-format on
    s.logs.reserve(numChr);

    // Rows of L_j(k) for the counts k - P .. k, rotated by k mod (P + 1).
    const size_t width = static_cast<size_t>(n) + 1;
    const int numRows = maxPloidy + 1;
    s.rows.resize(width * static_cast<size_t>(numRows));
    auto row = [&](int k) { return s.rows.data() + static_cast<size_t>(k % numRows) * width; };
    s.likByCount.clear();
    CountWalk walk;
    for (int k = 0;; ++k) {
        double* cur = row(k);
        cur[0] = k == 0 ? 0.0 : kNegInf;
        for (int j = 1; j <= n; ++j) {
            const double* gl = s.likelihoods[j - 1];
            if (k == 0) {
                cur[j] = cur[j - 1] + gl[0];
                continue;
            }
            const int p = s.ploidies[j - 1];
            const int nj = s.chromosomes[j];
            const int lo = std::max(0, k - s.chromosomes[j - 1]);
            const int hi = std::min(p, k);
            double sum = kNegInf;
            for (int g = lo; g <= hi; ++g) {
                double term = row(k - g)[j - 1] + gl[g] + s.logs.binomial(k, g) + s.logs.binomial(nj - k, p - g);
                sum = approxSumLog10(sum, term);
            }
            cur[j] = lo > hi ? kNegInf : sum - s.logs.binomial(nj, p);
        }
        s.likByCount.push_back(cur[n]);
        if (walk.visit(k, cur[n], log10Priors, numChr))
            break;
    }
    fillResult(s, walk.mle, walk.map, log10Priors, result);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative)
{
    Scratch& s = scratch();
    result.mleAC.clear();
    result.log10PAC0PerAlt.clear();
    s.likelihoods.clear();
    for (const GenotypeLikelihoods& g : gls) {
        const std::vector<double>& gl = g.log10Likelihoods;
        if (gl.empty() || (skipUninformative && isUninformative(gl)))
            continue;
        assert(gl.size() >= 3);
        s.likelihoods.push_back(gl.data());
    }
    const int n = static_cast<int>(s.likelihoods.size());
    const int numChr = 2 * n;
    // clang-format off: the texts are the documented assertion messages
    assert((int)log10Priors.size() >= numChr + 1);
    // clang-format on
    s.logs.reserve(numChr);
    const double* lg = s.logs.log10.data();

    const size_t width = static_cast<size_t>(n) + 1;
    s.rows.resize(width * 3);
    auto row = [&](int k) { return s.rows.data() + static_cast<size_t>(k % 3) * width; };
    s.likByCount.clear();
    CountWalk walk;
    for (int k = 0;; ++k) {
        double* cur = row(k);
        const double* prev1 = k >= 1 ? row(k - 1) : nullptr;
        const double* prev2 = k >= 2 ? row(k - 2) : nullptr;
        cur[0] = k == 0 ? 0.0 : kNegInf;
        for (int j = 1; j <= n; ++j) {
            const double* gl = s.likelihoods[j - 1];
            const int d = 2 * j - k;  // chromosomes of the first j samples not carrying the ALT
            double first = d >= 2 ? lg[d] + lg[d - 1] + cur[j - 1] + gl[0] : kNegInf;
            double second = d >= 1 && k >= 1 ? lg[2] + lg[k] + lg[d] + prev1[j - 1] + gl[1] : kNegInf;
            double rest = second;
            if (k >= 2) {
                double third = lg[k] + lg[k - 1] + prev2[j - 1] + gl[2];
                rest = approxSumLog10(second, third);
            }
            cur[j] = approxSumLog10(first, rest) - (lg[2 * j] + lg[2 * j - 1]);
        }
        s.likByCount.push_back(cur[n]);
        if (walk.visit(k, cur[n], log10Priors, numChr))
            break;
    }
    fillResult(s, walk.mle, walk.map, log10Priors, result);
}

namespace {

// Per ALT a, the any-ploidy work row of one informative sample: value c is
// the approximate log10 sum of the genotypes with c copies of a, rounded.
// One PL-order walk adds every genotype into each ALT's bin, so each bin sees
// its additions in the same order as a walk per ALT would.
void omniploidRows(Scratch& s, int alts, int ploidy, const std::vector<double>& gl, double* out, bool literal)
{
    const size_t width = static_cast<size_t>(ploidy) + 1;
    std::fill(out, out + width * static_cast<size_t>(alts), kNegInf);
    s.counts.resize(static_cast<size_t>(alts) + 1);
    assert((int64)gl.size() == genotypeCount(ploidy, alts + 1));
    if (literal) {
        for (int a = 1; a <= alts; ++a) {
            double* bin = out + width * static_cast<size_t>(a - 1);
            firstGenotype(ploidy, s.counts);
            size_t i = 0;
            do {
                bin[s.counts[a]] = approxSumLog10(bin[s.counts[a]], gl[i++]);
            } while (nextGenotype(s.counts));
        }
    } else {
        firstGenotype(ploidy, s.counts);
        size_t i = 0;
        do {
            const double v = gl[i++];
            double* bin = out;
            for (int a = 1; a <= alts; ++a, bin += width)
                bin[s.counts[a]] = approxSumLog10(bin[s.counts[a]], v);
        } while (nextGenotype(s.counts));
    }
    for (int a = 0; a < alts; ++a)
        roundToTenths(out + width * static_cast<size_t>(a), width);
}

// Exact log10 sum over the PL-order genotypes x <= y of a diploid sample that
// `keep` selects, as log10SumLog10 over them in that order.
template <class Keep>
double diploidGroupSum(Scratch& s, int alts, const std::vector<double>& gl, Keep keep)
{
    s.group.clear();
    size_t i = 0;
    for (int y = 0; y <= alts; ++y)
        for (int x = 0; x <= y; ++x, ++i)
            if (keep(x, y))
                s.group.push_back(gl[i]);
    return log10SumLog10(s.group.data(), s.group.data() + s.group.size());
}

void diploidRowLiteral(Scratch& s, int alts, const std::vector<double>& gl, int a, double* out)
{
    out[0] = diploidGroupSum(s, alts, gl, [a](int x, int y) { return x != a && y != a; });
    out[1] = diploidGroupSum(s, alts, gl, [a](int x, int y) { return (x == a) != (y == a); });
    out[2] = gl[static_cast<size_t>(a) * (a + 1) / 2 + a];
}

// Per ALT a, the diploid work row of one informative sample: the exact log10
// sums of the genotypes without a and with one copy of a, and a/a, rounded.
// The group without a has the sample's best genotype as its maximum for every
// ALT outside that genotype, so each genotype's power of ten is taken once and
// added into those ALTs' sums in PL order: the same terms in the same order
// as log10SumLog10 over each group, hence the same bits.
void diploidRows(Scratch& s, int alts, const std::vector<double>& gl, double* out, bool literal)
{
    const size_t genotypes = static_cast<size_t>(alts + 1) * (alts + 2) / 2;
    assert(gl.size() >= genotypes);
    const double best = *std::max_element(gl.data(), gl.data() + genotypes);
    if (literal || !(best >= -DBL_MAX)) {
        for (int a = 1; a <= alts; ++a)
            diploidRowLiteral(s, alts, gl, a, out + 3 * static_cast<size_t>(a - 1));
    } else {
        const size_t na = static_cast<size_t>(alts) + 1;
        s.max1.assign(na, kNegInf);
        s.sum0.assign(na, 0.0);
        s.sum1.assign(na, 0.0);
        size_t i = 0;
        int bestX = -1, bestY = -1;
        for (int y = 0; y <= alts; ++y)
            for (int x = 0; x <= y; ++x, ++i) {
                const double v = gl[i];
                if (bestX < 0 && v == best) {
                    bestX = x;
                    bestY = y;
                }
                if (x != y) {
                    if (x > 0)
                        s.max1[x] = std::max(s.max1[x], v);
                    s.max1[y] = std::max(s.max1[y], v);
                }
            }
        i = 0;
        for (int y = 0; y <= alts; ++y)
            for (int x = 0; x <= y; ++x, ++i) {
                const double v = gl[i];
                const double e = std::pow(10.0, v - best);
                // ALTs 1..alts except x and y
                double* sum0 = s.sum0.data();
                for (int a = 1; a < x; ++a)
                    sum0[a] += e;
                for (int a = std::max(x + 1, 1); a < y; ++a)
                    sum0[a] += e;
                for (int a = y + 1; a <= alts; ++a)
                    sum0[a] += e;
                if (x != y) {
                    if (x > 0 && s.max1[x] >= -DBL_MAX)
                        s.sum1[x] += std::pow(10.0, v - s.max1[x]);
                    if (s.max1[y] >= -DBL_MAX)
                        s.sum1[y] += std::pow(10.0, v - s.max1[y]);
                }
            }
        for (int a = 1; a <= alts; ++a) {
            double* r = out + 3 * static_cast<size_t>(a - 1);
            if (a == bestX || a == bestY)
                r[0] = diploidGroupSum(s, alts, gl, [a](int x, int y) { return x != a && y != a; });
            else
                r[0] = std::log10(s.sum0[a]) + best;
            r[1] = s.max1[a] >= -DBL_MAX ? std::log10(s.sum1[a]) + s.max1[a] : s.max1[a];
            r[2] = gl[static_cast<size_t>(a) * (a + 1) / 2 + a];
        }
    }
    for (int a = 0; a < alts; ++a)
        roundToTenths(out + 3 * static_cast<size_t>(a), 3);
}

// The any-ALT work row: per count of non-REF copies.
void anyAltRow(Scratch& s, bool diploid, int alts, int ploidy, const std::vector<double>& gl, std::vector<double>& out)
{
    if (diploid) {
        out.resize(3);
        out[0] = gl[0];
        out[1] = diploidGroupSum(s, alts, gl, [](int x, int y) { return x == 0 && y > 0; });
        out[2] = diploidGroupSum(s, alts, gl, [](int x, int) { return x > 0; });
    } else {
        out.assign(static_cast<size_t>(ploidy) + 1, kNegInf);
        s.counts.resize(static_cast<size_t>(alts) + 1);
        firstGenotype(ploidy, s.counts);
        size_t i = 0;
        do {
            double& bin = out[static_cast<size_t>(ploidy - s.counts[0])];
            bin = approxSumLog10(bin, gl[i++]);
        } while (nextGenotype(s.counts));
    }
    roundToTenths(out.data(), out.size());
}

void computeSeveralAlts(bool diploid, bool literal, int alts, const std::vector<GenotypeLikelihoods>& gls,
                        const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    auto core = diploid ? biallelic_diploid_compute : biallelic_omniploid_compute;
    // The diploid per-ALT passes leave uninformative samples out themselves.
    const bool skip = !diploid;
    if (alts <= 1) {
        assert(alts == 1);
        core(gls, log10Priors, result, true);
        return;
    }
    Scratch& s = scratch();
    const size_t samples = gls.size();
    result.mleAC.clear();
    result.log10PAC0PerAlt.clear();
    s.work.resize(samples);
    s.uninformative.assign(samples, 0);
    s.offsets.assign(samples + 1, 0);

    // Every sample's work rows of every ALT, then one exact pass per ALT.
    for (size_t j = 0; j < samples; ++j) {
        const GenotypeLikelihoods& g = gls[j];
        size_t width = 0;
        if (!g.log10Likelihoods.empty()) {
            s.uninformative[j] = isUninformative(g.log10Likelihoods);
            if (!s.uninformative[j])
                width = diploid ? 3 : static_cast<size_t>(g.ploidy) + 1;
        }
        s.offsets[j + 1] = s.offsets[j] + width * static_cast<size_t>(alts);
    }
    s.perAllele.resize(s.offsets[samples]);
    for (size_t j = 0; j < samples; ++j) {
        if (s.offsets[j + 1] == s.offsets[j])
            continue;
        double* out = s.perAllele.data() + s.offsets[j];
        if (diploid)
            diploidRows(s, alts, gls[j].log10Likelihoods, out, literal);
        else
            omniploidRows(s, alts, gls[j].ploidy, gls[j].log10Likelihoods, out, literal);
    }

    s.lik0.resize(static_cast<size_t>(alts));
    s.likPos.resize(static_cast<size_t>(alts));
    s.key.resize(static_cast<size_t>(alts));
    for (int a = 0; a < alts; ++a) {
        for (size_t j = 0; j < samples; ++j) {
            const GenotypeLikelihoods& g = gls[j];
            GenotypeLikelihoods& w = s.work[j];
            w.ploidy = g.ploidy;
            w.log10Likelihoods.clear();
            if (g.log10Likelihoods.empty())
                continue;
            if (s.uninformative[j]) {
                // Any ploidy: flat, so the core leaves it out; diploid: no entry.
                if (!diploid)
                    w.log10Likelihoods.assign(static_cast<size_t>(g.ploidy) + 1, 0.0);
                continue;
            }
            const size_t width = (s.offsets[j + 1] - s.offsets[j]) / static_cast<size_t>(alts);
            const double* r = s.perAllele.data() + s.offsets[j] + width * static_cast<size_t>(a);
            w.log10Likelihoods.assign(r, r + width);
        }
        core(s.work, log10Priors, s.single, skip);
        result.mleAC.push_back(s.single.mleAC[0]);
        s.key[a] = -s.single.log10PostACPos;
        s.lik0[a] = s.single.log10LikAC0;
        s.likPos[a] = s.single.log10LikACPos;
    }

    // Priors of presence fall by the whole prior of AC > 0 with each rank.
    const double lp = log10SumLog10(log10Priors, 1);
    s.order.resize(static_cast<size_t>(alts));
    for (int a = 0; a < alts; ++a)
        s.order[a] = a;
    std::stable_sort(s.order.begin(), s.order.end(), [&s](int x, int y) { return s.key[x] < s.key[y]; });
    result.log10PAC0PerAlt.resize(static_cast<size_t>(alts));
    for (int r = 1; r <= alts; ++r) {
        const int a = s.order[r - 1];
        double prior0 = std::log10(1 - std::pow(10.0, r * lp)), priorPos = r * lp;
        normalizePair(prior0, priorPos);
        double post0 = prior0 + s.lik0[a], postPos = priorPos + s.likPos[a];
        normalizePair(post0, postPos);
        result.log10PAC0PerAlt[a] = post0;
    }

    // Any ALT against REF.
    for (size_t j = 0; j < samples; ++j) {
        const GenotypeLikelihoods& g = gls[j];
        GenotypeLikelihoods& w = s.work[j];
        w.ploidy = g.ploidy;
        w.log10Likelihoods.clear();
        if (g.log10Likelihoods.empty())
            continue;
        if (s.uninformative[j])
            w.log10Likelihoods.assign(diploid ? 3 : static_cast<size_t>(g.ploidy) + 1, 0.0);
        else
            anyAltRow(s, diploid, alts, g.ploidy, g.log10Likelihoods, w.log10Likelihoods);
    }
    core(s.work, log10Priors, s.single, skip);
    result.log10LikAC0 = s.single.log10LikAC0;
    result.log10LikACPos = s.single.log10LikACPos;
    result.log10PriorAC0 = s.single.log10PriorAC0;
    result.log10PriorACPos = s.single.log10PriorACPos;
    result.log10PostAC0 = s.single.log10PostAC0;
    result.log10PostACPos = s.single.log10PostACPos;
}

}  // namespace

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    computeSeveralAlts(false, false, alts, gls, log10Priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    computeSeveralAlts(true, false, alts, gls, log10Priors, result);
}

void computeByLiteralWalks(bool diploid, int alts, const std::vector<GenotypeLikelihoods>& gls,
                           const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    computeSeveralAlts(diploid, true, alts, gls, log10Priors, result);
}
