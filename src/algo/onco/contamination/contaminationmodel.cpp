// The contamination model: the population frequency and genotype parsers,
// the per-site log-likelihood grid, p(f >= 0.5), and the per-group
// estimate with its 95 % interval.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

#include "algo/onco/contamination/contamination.h"
#include "base/logger.h"
#include "base/redact.h"

namespace {

bool isBaseLetter(char c)
{
    // strchr also finds the terminating zero of the list, so '\0' has to be ruled out first.
    return c != '\0' && strchr("ACGTacgt", c) != nullptr;
}

// The entries of the braces [open + 1, close): "B=F" each, B a base and F
// a number in [0, 1], at least two, separated by commas. Empty when they
// are, else what is wrong.
std::string frequencyProblem(const char* open, const char* close)
{
    int entries = 0;
    // p may equal close, so that an empty entry is seen and refused, as in "{}" or after the last
    // comma of "{A=0.9,}". A sound last entry leaves p at close + 1, which ends the loop.
    for (const char* p = open + 1; p <= close; ++entries) {
        const char* end = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(close - p)));
        if (!end)
            end = close;
        // The copy ends with the entry, which lets the test of *numberEnd below refuse anything
        // left after the number, such as "0.5x".
        const std::string entry(p, static_cast<size_t>(end - p));
        if (entry.size() < 3 || !isBaseLetter(entry[0]) || entry[1] != '=')
            return "\"" + entry + "\" is not BASE=FREQUENCY";
        char* numberEnd = nullptr;
        const double v = strtod(entry.c_str() + 2, &numberEnd);
        if (*numberEnd != '\0' || !std::isfinite(v) || v < 0 || v > 1)
            return "the frequency \"" + entry.substr(2) + "\" of " + entry[0] + " is not a number in [0, 1]";
        p = end + 1;
    }
    // Further entries beyond two are checked as well, though parsePopulationFrequency takes its
    // alleles from the first two.
    return entries < 2 ? "one allele, where a site has two" : "";
}

// The value of the INFO key `key` exactly (not a longer key ending in it),
// or null.
const char* infoValueOf(const char* info, const std::string& key, size_t& length)
{
    // Walks the fields between semicolons and compares whole keys: for "CEU", the field "XCEU=1"
    // has a key of four characters and is passed over. The value points into info and is not
    // terminated at its end, so it is valid only together with length. A key without '=' gives
    // length 0.
    for (const char* p = info; *p;) {
        const char* end = strchr(p, ';');
        if (!end)
            end = p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
        const char* keyEnd = eq ? eq : end;
        if (static_cast<size_t>(keyEnd - p) == key.size() && strncmp(p, key.c_str(), key.size()) == 0) {
            length = eq ? static_cast<size_t>(end - eq - 1) : 0;
            return eq ? eq + 1 : end;
        }
        p = *end ? end + 1 : end;
    }
    return nullptr;
}

}  // namespace

bool ContaminationAssessment::parsePopulationFrequency(const char* info, const std::string& population,
                                                       SiteAlleles& site, std::string* problem)
{
    if (!info || population.empty())
        return false;
    const char* brace = nullptr;
    // Looks for the population's name followed by any one character and then '{'. Testing after[0]
    // first keeps after[1] from reading past the end of the text.
    for (const char* p = info; (p = strstr(p, population.c_str())) != nullptr;) {
        const char* after = p + population.size();
        if (after[0] && after[1] == '{') {
            brace = after + 1;
            break;
        }
        // Not this one: go on after the next brace.
        const char* next = strchr(after, '{');
        if (!next)
            break;
        p = next + 1;
    }
    const char* close = brace ? strchr(brace, '}') : nullptr;
    if (!close) {
        // No frequency for the population, unless its key is there with a
        // value that is none ("CEU=garbage"): that was dropped unseen. VCF's
        // missing value ("CEU=.") says there is none: the site is left out.
        size_t length = 0;
        // The lookup serves only the message, so it is skipped when the caller gave no place for
        // one.
        const char* value = problem ? infoValueOf(info, population, length) : nullptr;
        if (value && !(length == 1 && value[0] == '.'))
            *problem = "INFO " + population + "=" + std::string(value, length) + " is not " + population +
                       "={BASE=FREQUENCY,BASE=FREQUENCY}";
        return false;
    }
    // Frequencies out of [0, 1] made an estimate of 100 %, unparsed ones
    // a frequency of 0.
    const std::string wrong = frequencyProblem(brace, close);
    if (!wrong.empty()) {
        if (problem)
            *problem = "INFO " + population + ": " + wrong;
        return false;
    }
    // Not null: frequencyProblem has found at least two entries, so there is a comma between the
    // braces.
    const char* comma = static_cast<const char*>(memchr(brace, ',', static_cast<size_t>(close - brace)));
    const char a = static_cast<char>(toupper(brace[1])), b = static_cast<char>(toupper(comma[1]));
    // The number starts after "{A=", three characters past the brace, and strtod stops at the
    // comma.
    const double v = strtod(brace + 3, nullptr);
    // Only the first frequency is used; the second allele is given the rest. "CEU={A=0.9,G=0.1}"
    // gives major A, minor G and 1 - 0.9 = 0.1. At exactly 0.5 the first allele is the minor one,
    // and minorFrequency stays within 0 to 0.5.
    if (v > 0.5) {
        site.major = a;
        site.minor = b;
        site.minorFrequency = 1 - v;
    } else {
        site.major = b;
        site.minor = a;
        site.minorFrequency = v;
    }
    return true;
}

namespace {

// A GT value: alleles ('.' or a number) separated by '/' or '|'.
bool isGenotype(const char* s, const char* end)
{
    if (s == end)
        return false;
    // Each round reads one allele and then a separator or the end. After a trailing separator, as
    // in "1/", no digit is found before end and the value is refused. Reading *p at end is allowed
    // because end points at a delimiter or the terminating zero. A single allele such as "1"
    // passes.
    for (const char* p = s;; ++p) {
        if (*p == '.') {
            ++p;
        } else {
            const char* digits = p;
            while (p < end && isdigit(static_cast<unsigned char>(*p)))
                ++p;
            if (p == digits)
                return false;
        }
        if (p == end)
            return true;
        if (*p != '/' && *p != '|')
            return false;
    }
}

}  // namespace

bool ContaminationAssessment::isHomAltGenotype(const char* format, const char* samples, int index, std::string* problem)
{
    if (!format || !samples)
        return false;
    // The 0-based field of GT in FORMAT.
    int k = -1, field = 0;
    for (const char* p = format;; ++field) {
        const char* end = strchr(p, ':');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // Both letters and the length are compared, so a longer key starting with GT does not
        // match.
        if (len == 2 && p[0] == 'G' && p[1] == 'T') {
            k = field;
            break;
        }
        if (!end)
            break;
        p = end + 1;
    }
    if (k < 0)
        return false;
    const char* s = samples;
    // A negative index is taken as 0. Too few columns give false without a problem text.
    for (int i = 0; i < std::max(index, 0); ++i) {
        s = strchr(s, '\t');
        if (!s)
            return false;
        ++s;
    }
    const char* sampleEnd = strchr(s, '\t');
    if (!sampleEnd)
        sampleEnd = s + strlen(s);
    // Skips k colons within this sample's column only. A sample with fewer fields than FORMAT
    // gives false, not a problem.
    for (int i = 0; i < k; ++i) {
        s = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(sampleEnd - s)));
        if (!s)
            return false;
        ++s;
    }
    const char* valueEnd = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(sampleEnd - s)));
    if (!valueEnd)
        valueEnd = sampleEnd;
    // A genotype that is none ("x/y") was taken for not 1/1 unseen.
    if (!isGenotype(s, valueEnd)) {
        if (problem)
            *problem = "GT \"" + std::string(s, static_cast<size_t>(valueEnd - s)) +
                       "\" of the first sample is not a genotype (alleles 0, 1, ... or . joined by / or |)";
        return false;
    }
    // The text must match exactly: the phased "1|1" and other alleles such as "2/2" are valid
    // genotypes but give false.
    return valueEnd - s == 3 && strncmp(s, "1/1", 3) == 0;
}

namespace {

// One base's log-likelihood at each grid point: f = 1 - l / n is the
// individual's share.
void baseTerms(double* out, int n, bool isMinor, int quality, double q)
{
    // The Phred quality as an error probability: quality 30 gives 0.001. An error is taken to be
    // equally likely to give any of the three other bases, hence e / 3.
    const double e = std::pow(10.0, -quality / 10.0);
    for (int l = 0; l < n; ++l) {
        // In the terms below, the weight 1 - f goes to a source that carries only the minor
        // allele, and f to one that carries it with frequency q. f runs from 1 at l = 0 down to 1
        // / n and does not reach 0. With q = 0.1, e = 0.001 and f = 0.5, a minor base has
        // probability 0.5 * 0.999 + 0.5 * (0.0999 + 0.0003) = 0.5496.
        const double f = 1 - static_cast<double>(l) / n;
        out[l] = isMinor ? std::log((1 - f) * (1 - e) + f * ((1 - e) * q + (1 - q) * e / 3))
                         : std::log((1 - f) * e / 3 + f * ((e / 3) * q + (1 - q) * (1 - e)));
    }
}

}  // namespace

void ContaminationAssessment::siteLikelihoods(std::vector<double>& out, int n, char minor, char major, double q,
                                              const uint8_t* codes, const uint8_t* quals, size_t count)
{
    static const char kLetters[] = "ACGT";
    std::vector<uint16_t> bases;
    // Encodes the bases just as calcSiteLikelihoods does for a record, dropping letters that are
    // neither allele, so that both ways go through the same sum.
    for (size_t i = 0; i < count; ++i) {
        const char letter = codes[i] <= 3 ? kLetters[codes[i]] : 'N';
        if (letter == minor || letter == major)
            bases.push_back(static_cast<uint16_t>((letter == minor ? kMinorBase : 0) | quals[i]));
    }
    std::vector<double> terms;
    siteLikelihoods(out, n, q, bases.data(), bases.size(), terms);
}

void ContaminationAssessment::siteLikelihoods(std::vector<double>& out, int n, double q, const uint16_t* bases,
                                              size_t count, std::vector<double>& terms)
{
    const size_t N = static_cast<size_t>(n);
    // Starting from zeros, a site without bases leaves a flat grid that does not move the
    // estimate.
    out.assign(N, 0.0);
    // Slot of each distinct value in `terms`, in order of first sight.
    int slot[2 * kMinorBase];
    std::fill(slot, slot + 2 * kMinorBase, -1);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t b = bases[i];
        if (slot[b] < 0) {
            slot[b] = static_cast<int>(used++);
            // terms only grows, which saves allocations between sites.
            if (terms.size() < used * N)
                terms.resize(used * N);
            baseTerms(terms.data() + (used - 1) * N, n, (b & kMinorBase) != 0, b & 0xff, q);
        }
        // Taken after the possible resize, which can move the buffer and would leave an earlier
        // pointer dangling.
        const double* t = terms.data() + static_cast<size_t>(slot[b]) * N;
        for (size_t l = 0; l < N; ++l)
            out[l] += t[l];
    }
}

namespace {

using DataList = ContaminationAssessment::DataList;

// The estimate's traces (debug level bit 1), on standard error.
void traceSites(const char* what, const std::string& group, const DataList& records, size_t from, size_t to)
{
    // The range excludes to, so the trimmed and the accumulated sites can be printed from one
    // list.
    fprintf(stderr, "%s %s: %zu\n", what, group.c_str(), to - from);
    for (size_t i = from; i < to; ++i) {
        const ContaminationAssessment::ContaminationData& d = *records[i];
        fprintf(stderr, "  %s:%u p %.6f matching %llu mismatching %llu\n", d.contig, d.position + 1, d.p,
                static_cast<unsigned long long>(d.basesMatching), static_cast<unsigned long long>(d.basesMismatching));
    }
}

void traceWeights(const std::string& group, const std::vector<double>& w, int best)
{
    fprintf(stderr, "weights %s: best bin %d:", group.c_str(), best);
    for (const double x : w)
        fprintf(stderr, " %.6g", x);
    fputc('\n', stderr);
}

}  // namespace

double ContaminationAssessment::halfOrMore(uint64_t mismatching, uint64_t matching)
{
    // A uniform prior and the counts give a Beta(mismatching + 1, matching + 1) distribution, and
    // ibeta is its share below 0.5. Four mismatching and no matching bases give 1 - 0.5^5 =
    // 0.96875; no bases at all give 0.5.
    long double a = static_cast<long double>(mismatching) + 1, b = static_cast<long double>(matching) + 1;
    return static_cast<double>(1 - boost::math::ibeta(a, b, 0.5L));
}

bool ContaminationAssessment::estimate(const std::string& group, DataList& records, Estimate& out) const
{
    const size_t n = records.size();
    if (n == 0) {
        logger().logf(LOG_WARN, "no valid sites for category %s", group.c_str());
        // Which files gave no site, and what a site needs.
        logger().logf(LOG_WARN,
                      "no site where %s reads 1/1 with the minor allele of %s in %s as its ALT is covered by the "
                      "reads of %s (--min_depth %d)",
                      redactSecrets(genotype_vcf).c_str(), population.c_str(), redactSecrets(pop_vcf).c_str(),
                      group.c_str(), min_depth);
        return false;
    }
    // Summed in 64 bits: a 32-bit sum turns negative past 2^31 bases.
    uint64_t bases = 0;
    for (const auto& d : records)
        bases += d->basesMatching + d->basesMismatching;
    // The counts hold only the two alleles' bases. A negative minimum is taken as 0.
    if (bases < static_cast<uint64_t>(std::max(min_basecount, 0))) {
        logger().logf(LOG_WARN, "cnt of total valid bases (%d) is smaller than %d for category %s",
                      static_cast<int>(std::min<uint64_t>(bases, INT_MAX)), min_basecount, group.c_str());
        records.clear();
        return false;
    }
    // The first trace has to come before the sort, as it shows the records in the order they
    // arrived.
    const bool traced = (debugLevel & 2) != 0;
    if (traced)
        traceSites("sites", group, records, 0, n);
    // Puts the sites most likely to be half or more foreign first. Being stable, it keeps equal p
    // in their incoming order, so the same input is always summed in the same order.
    std::stable_sort(records.begin(), records.end(),
                     [](const std::unique_ptr<ContaminationData>& a, const std::unique_ptr<ContaminationData>& b) {
                         return a->p > b->p;
                     });
    // The most sites that may be trimmed, rounded down: at 0.01, 250 sites allow 2 and fewer than
    // 100 allow none.
    const size_t k = static_cast<size_t>(static_cast<double>(n) * trim_frac);
    size_t t = 0;
    // A site is dropped only if it is among the first k and also reaches trim_thresh. As p
    // descends, the first site below the threshold ends the trimming.
    while (t < k && t < n && records[t]->p >= trim_thresh)
        ++t;
    if (traced) {
        traceSites("trimmed", group, records, 0, t);
        traceSites("accumulated", group, records, t, n);
    }
    const int N = gridPoints_;
    std::vector<double> sum(static_cast<size_t>(N), 0.0), site, terms;
    // Adding logarithms multiplies the likelihoods, which treats the sites as independent. The
    // buffers site and terms are reused from one site to the next.
    for (size_t i = t; i < n; ++i) {
        const ContaminationData& d = *records[i];
        siteLikelihoods(site, N, d.minorFrequency, d.bases.data(), d.bases.size(), terms);
        for (int l = 0; l < N; ++l)
            sum[static_cast<size_t>(l)] += site[static_cast<size_t>(l)];
    }
    // The strict comparison keeps the lowest index among equal sums, which is the highest
    // contamination.
    int m = 0;
    for (int l = 1; l < N; ++l)
        if (sum[static_cast<size_t>(l)] > sum[static_cast<size_t>(m)])
            m = l;
    // The sums are of natural logarithms: the weights are powers of e.
    std::vector<double> w(static_cast<size_t>(N));
    double total = 0;
    // The maximum is subtracted first, making the best bin's weight 1. Sums over many sites can be
    // so far below zero that exp would give 0 in every bin.
    for (int l = 0; l < N; ++l)
        total += w[static_cast<size_t>(l)] = std::exp(sum[static_cast<size_t>(l)] - sum[static_cast<size_t>(m)]);
    for (double& x : w)
        x /= total;
    if (traced)
        traceWeights(group, w, m);
    // L and R are the first and last bin of the interval, both included, and mass is the weight
    // between them.
    int L = m, R = m;
    double mass = w[static_cast<size_t>(m)];
    // One bin already holds 95 %. The interval is still widened by one bin, to the left or, at
    // index 0, to the right, so that its width is not zero.
    if (mass >= 0.95) {
        if (m > 0) {
            L = m - 1;
        } else {
            L = 0;
            R = 1;
        }
    }
    // Grows the interval one bin at a time until it holds 95 %. The side to extend is chosen by
    // the weights of the two edge bins already inside, with ties going left; at an end of the grid
    // only the other side can grow. The exception means every bin is in and the mass is still too
    // small.
    while (mass < 0.95) {
        if (L == 0) {
            if (R + 1 >= N)
                throw std::runtime_error("error in compute contanmination error bar");
            mass += w[static_cast<size_t>(++R)];
        } else if (R == N - 1) {
            mass += w[static_cast<size_t>(--L)];
        } else if (w[static_cast<size_t>(L)] >= w[static_cast<size_t>(R)]) {
            mass += w[static_cast<size_t>(--L)];
        } else {
            mass += w[static_cast<size_t>(++R)];
        }
    }
    // Bin l stands for a fraction of (N - l) / N, so a higher index means less contamination: R
    // gives the low end and L the high one. With N = 1001, m = 980, L = 975 and R = 985, the
    // estimate is 2.098 %, from 1.598 to 2.597. The smallest possible value is 100 / N, not 0.
    out.contamination = 100.0 * (N - m) / N;
    out.width = 100.0 * (R - L) / N;
    out.low = 100.0 * (N - R) / N;
    out.high = 100.0 * (N - L) / N;
    // Counts the sites left after trimming, which are the ones summed above.
    out.sites = static_cast<int>(n - t);
    records.clear();
    return true;
}
