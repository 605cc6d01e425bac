/*
 * Turns recalibration records to and from text and bytes, and does the arithmetic that rates
 * qualities. Text rows are split into views of the caller's row, converted by strict number
 * parsers and then stored in cells, arguments or the quantization map. The argument record has two
 * written forms, a text table and a little-endian byte record, and the byte record also decides
 * equality. The empirical estimate scores each candidate quality with two log10 tables built once
 * at program start, while the histogram quantizer repeatedly joins the cheapest pair of
 * neighbouring intervals.
 */
#include "algo/qualcal/recalrecords.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/errfmt.h"
#include "base/numeric.h"

const char kEventLetters[3] = {'M', 'I', 'D'};
const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};

namespace {

// log10(0.9 * e^(-2 d^2)): a Gaussian of width half a quality point around
// the prior; -DBL_MAX where it underflows to minus infinity.
struct PriorTable {
    double value[41];
    PriorTable()
    {
        // The table ends at 40 because the estimate caps the distance there. From d = 20 on, e^(-2
        // d^2) is too small for a double, the logarithm is minus infinity and -DBL_MAX is stored,
        // which keeps later sums from starting at an infinity.
        for (int d = 0; d <= 40; ++d) {
            double v = std::log10(0.9 * std::exp(-2.0 * d * d));
            value[d] = std::isinf(v) ? -DBL_MAX : v;
        }
    }
};
const PriorTable priorTable;

// log10(1 - 10^(-q/10)) for the candidate qualities 0..60.
struct CorrectTable {
    double value[61];
    CorrectTable()
    {
        // Quality 0 means an error probability of 1, so its entry is log10(0), minus infinity.
        // estimateEmpiricalQuality catches what follows from it: minus infinity, or NaN when it is
        // multiplied by zero.
        for (int q = 0; q <= 60; ++q)
            value[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
    }
};
const CorrectTable correctTable;

void appendDouble(std::string& out, double d)
{
    // The bit pattern is copied to an integer and written lowest byte first, so the bytes do not
    // depend on the machine's byte order.
    uint64_t u;
    memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

const char* nullIfEmpty(const std::string& s)
{
    return s.empty() ? "null" : s.c_str();
}

}  // namespace

void appendInt32(std::string& out, int32_t v)
{
    appendLE32(out, static_cast<uint32_t>(v));
}

void appendString(std::string& out, const std::string& s)
{
    appendInt32(out, static_cast<int32_t>(s.size()));
    out += s;
}

bool hasFieldCount(std::string_view row, char sep, size_t n, std::vector<std::string_view>& out)
{
    // The fields stay in `out` even when the count is wrong, and they are views that last no
    // longer than the row's own text.
    splitFields(row, sep, out);
    if (out.size() == n)
        return true;
    fprintf(stderr, ERROR_FORMAT("there should be %d tokens in this line: %.*s\n"), static_cast<int>(n),
            static_cast<int>(row.size()), row.data());
    return false;
}

void splitFields(std::string_view row, char sep, std::vector<std::string_view>& out)
{
    // A row with n separators gives n + 1 fields: "a,,b" gives "a", "" and "b", and an empty row
    // gives one empty field.
    out.clear();
    size_t start = 0;
    for (;;) {
        size_t at = row.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(row.substr(start));
            return;
        }
        out.push_back(row.substr(start, at - start));
        start = at + 1;
    }
}

bool parseDecimalField(std::string_view text, int64_t& out)
{
    char buf[32];
    // strtoll needs a terminating zero, which a view does not have, so the text is copied first.
    // Text of 32 characters or more is refused rather than cut.
    if (text.empty() || text.size() >= sizeof(buf))
        return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    // strtoll would skip leading white space; this test refuses it, so that the field must be the
    // number and nothing else.
    if (buf[0] != '-' && buf[0] != '+' && (buf[0] < '0' || buf[0] > '9'))
        return false;
    char* end;
    errno = 0;
    long long v = strtoll(buf, &end, 10);
    // *end catches trailing characters and a sign without digits, errno a value outside 64 bits.
    // `out` is written only after both tests.
    if (*end || errno)
        return false;
    out = v;
    return true;
}

bool parseRealField(std::string_view text, double& out)
{
    char buf[64];
    if (text.empty() || text.size() >= sizeof(buf))
        return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    char* end;
    // Unlike parseDecimalField, this stores the result before the test, so `out` can change even
    // when the return value is false. Forms such as "nan" and "inf" pass, and callers with a
    // limited range must test for them.
    out = strtod(buf, &end);
    return !*end;
}

bool QCalDataUnit::parse(std::string_view estimated, std::string_view obs, std::string_view errs)
{
    double e, err;
    int64_t n;
    if (!parseRealField(estimated, e) || !parseDecimalField(obs, n) || !parseRealField(errs, err))
        return false;
    // The error weight becomes fixed point, rounded to the nearest step: 0.5 is stored as 8388608.
    // The range test is written as a negated "inside" so that NaN, which fails every comparison,
    // is refused too.
    double fixed = std::nearbyint(err * kErrorScale);
    // Counts come from files: keep them in range of the 64-bit fields.
    if (!(fixed >= -9.2e18 && fixed <= 9.2e18) || n < 0)
        return false;
    // Fields are set only once the whole row has passed, so a refused row leaves the unit as it
    // was. The empirical quality goes back to -1.0, its value in a new unit.
    estimatedQReported = e;
    empiricalQuality = -1.0;
    observations = n;
    errors = static_cast<int64_t>(fixed);
    return true;
}

double phredErrorProbability(int q)
{
    // Negative qualities, possible once an indel key has lost its offset, must not index the table
    // and are computed directly.
    if (q >= 0 && q < kPhredProbTableSize)
        return numericTables().phredProbTable[q];
    return std::pow(10.0, -q / 10.0);
}

std::string contextString(int c, int k)
{
    // Two bits give one letter, lowest first. For c = 6 and k = 2 the pairs are 2 and 1, which
    // gives "GC". With k = 0 the result is empty.
    std::string s(static_cast<size_t>(k), 'A');
    for (int j = 0; j < k; ++j)
        s[static_cast<size_t>(j)] = "ACGT"[(c >> (2 * j)) & 3];
    return s;
}

double estimateEmpiricalQuality(int64_t observations, int maxQuality, double prior, double errors)
{
    // One error and one correct observation are added, so small counts do not give extreme rates:
    // 100 observations with 1 error are scored as n = 102 and k = 2.
    double n = static_cast<double>(observations) + 2;
    double k = std::floor(errors + 0.5) + 1;
    // The binomial coefficient takes int arguments. Larger counts are scaled down to the limit and
    // the errors by the same factor, which keeps the error rate.
    if (n > 2147483646.0) {
        k = std::floor(2147483646.0 / n * k + 0.5);
        n = 2147483646.0;
    }
    // More errors than observations (or none at all) cannot be a binomial
    // draw: every likelihood is then minus infinity.
    double c = k >= 0 && k <= n ? log10BinomialCoefficient(static_cast<int>(n), static_cast<int>(k)) : std::nan("");
    // Only a strictly better score replaces the best one, so a tie goes to the lower quality. If
    // no candidate scores above -DBL_MAX, the result is quality 0.
    double best = -DBL_MAX;
    int bestQ = 0;
    for (int q = 0; q <= 60; ++q) {
        // This is the log10 binomial likelihood: k errors at probability 10^(-q/10) and n - k
        // correct observations at the complement.
        double likelihood = k * (-q / 10.0) + c + (n - k) * correctTable.value[q];
        if (std::isinf(likelihood) || std::isnan(likelihood))
            likelihood = -DBL_MAX;
        // The distance is cut to whole points, so a prior of 30.4 puts both 30 and 31 at distance
        // 0. Because the prior table holds -DBL_MAX from 20 on, a candidate that far from the
        // prior cannot win.
        double diff = std::fabs(std::trunc(q - prior));
        int d = diff < 40 ? static_cast<int>(diff) : 40;  // NaN too
        double score = likelihood + priorTable.value[d];
        if (score > best) {
            best = score;
            bestQ = q;
        }
    }
    return bestQ < maxQuality ? bestQ : maxQuality;
}

std::vector<uint8_t> quantizeHistogram(const std::vector<int64_t>& histogram, int levels, int minUsableQuality)
{
    // An interval of neighbouring qualities with its observations n, its expected errors e and the
    // log10 of its error rate r. The spans stay sorted and together cover every quality exactly
    // once.
    struct Span {
        int first, last;
        int64_t n, e;
        double r;
    };
    const int size = static_cast<int>(histogram.size());
    std::vector<double> leafR(static_cast<size_t>(size));
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(size));
    for (int q = 0; q < size; ++q) {
        double p = std::pow(10.0, -q / 10.0);
        leafR[static_cast<size_t>(q)] = std::log10(p);
        // 64 bits: billions of bases at low qualities overflow 32.
        int64_t e = static_cast<int64_t>(static_cast<double>(histogram[static_cast<size_t>(q)]) * p);
        spans.push_back({q, q, histogram[static_cast<size_t>(q)], e, leafR[static_cast<size_t>(q)]});
    }
    // Each round joins one neighbouring pair, so the loop ends when `levels` spans are left. At
    // least one span remains, even for a level count below 1.
    while (static_cast<int>(spans.size()) > levels && spans.size() > 1) {
        size_t bestAt = 0;
        double bestPenalty = 0, bestR = 0;
        for (size_t i = 0; i + 1 < spans.size(); ++i) {
            const Span& a = spans[i];
            const Span& b = spans[i + 1];
            int64_t n = a.n + b.n, e = a.e + b.e;
            double r = 0, penalty = 0;
            // A pair without observations costs nothing, so empty stretches are merged before
            // pairs that have a cost. On equal cost the leftmost pair is taken.
            if (n != 0) {
                // Adding 1 above and below keeps the logarithm finite when the expected errors
                // were cut to 0.
                r = std::log10(static_cast<double>(e + 1) / static_cast<double>(n + 1));
                // The cost is how far each quality's own log10 rate lies from the merged one,
                // weighted by its observations. Qualities up to minUsableQuality add no cost, so
                // they are cheap to merge.
                for (int q = std::max(a.first, minUsableQuality + 1); q <= b.last; ++q)
                    penalty += std::fabs(leafR[static_cast<size_t>(q)] - r) *
                               static_cast<double>(histogram[static_cast<size_t>(q)]);
            }
            if (i == 0 || penalty < bestPenalty) {
                bestAt = i;
                bestPenalty = penalty;
                bestR = r;
            }
        }
        Span& a = spans[bestAt];
        const Span& b = spans[bestAt + 1];
        // Both spans must be read before the erase, which moves the later spans down and makes `b`
        // refer to something else.
        a = {a.first, b.last, a.n + b.n, a.e + b.e, bestR};
        spans.erase(spans.begin() + static_cast<long>(bestAt) + 1);
    }
    const int maxQuality = size - 1;
    std::vector<uint8_t> out(static_cast<size_t>(size));
    for (const Span& s : spans) {
        int value;
        // A quality that was never merged keeps its value. A merged span takes its rate as a
        // quality, so r = -2.34 gives 23, held within 1 and the top quality. A merged span without
        // observations gets the top quality.
        if (s.first == s.last) {
            value = s.first;
        } else if (s.n > 0) {
            value = static_cast<int>(std::lround(-10.0 * s.r));
            value = std::min(std::max(value, 1), maxQuality);
        } else {
            value = maxQuality;
        }
        for (int q = s.first; q <= s.last; ++q)
            out[static_cast<size_t>(q)] = static_cast<uint8_t>(value);
    }
    return out;
}

uint8_t quantizeQuality(double quality, const QuantizationMap& map, int maxQuality)
{
    // The value is raised to at least 1 and then limited, so it cannot be negative when it becomes
    // an index. A quality past the end of the map is returned unmapped.
    long q = std::lround(quality);
    q = std::min<long>(std::max<long>(q, 1), maxQuality);
    return static_cast<size_t>(q) < map.quantized.size() ? map.quantized[static_cast<size_t>(q)]
                                                         : static_cast<uint8_t>(q);
}

int parseEventType(std::string_view text)
{
    if (text == "M")
        return EVENT_MISMATCH;
    if (text == "I")
        return EVENT_INSERTION;
    if (text == "D")
        return EVENT_DELETION;
    fprintf(stderr, ERROR_FORMAT("invalid operation %.*s\n"), static_cast<int>(text.size()), text.data());
    // 3 is one past the last event, so a caller must test for it before using the result as an
    // index.
    return 3;
}

bool QualCalArgs::parseTableRow(std::string_view row)
{
    std::vector<std::string_view> f;
    if (!hasFieldCount(row, '\t', 2, f))
        return false;
    std::string_view key = f[0], value = f[1];
    // "null" stands for an unset value. The field keeps what it had, and the key is not looked at.
    if (value == "null")
        return true;
    auto flag = [&](bool& out) {
        if (value == "true")
            out = true;
        else if (value == "false")
            out = false;
        else
            return false;
        return true;
    };
    auto integer = [&](int64_t& out) {
        if (parseDecimalField(value, out))
            return true;
        fprintf(stderr, ERROR_FORMAT("invalid value in this line: %.*s\n"), static_cast<int>(row.size()), row.data());
        return false;
    };
    int64_t v = 0;
    if (key == "binary_tag_name") {
        binary_tag_name = std::string(value);
    } else if (key == "default_platform") {
        default_platform = std::string(value);
    } else if (key == "force_platform") {
        force_platform = std::string(value);
    } else if (key == "covariate") {
        // The list in the row replaces the earlier one. Each part is copied to a string because
        // the views end with the row.
        covariate.clear();
        std::vector<std::string_view> parts;
        splitFields(value, ',', parts);
        for (std::string_view p : parts)
            covariate.emplace_back(p);
    } else if (key == "deletions_default_quality" || key == "insertions_default_quality" || key == "low_quality_tail" ||
               key == "mismatches_default_quality") {
        if (!integer(v))
            return false;
        // The value is kept in eight bits: -1 becomes 255, and tableRows prints it as -1 again
        // through its signed cast.
        uint8_t b = static_cast<uint8_t>(v);
        (key == "deletions_default_quality"    ? deletions_default_quality
         : key == "insertions_default_quality" ? insertions_default_quality
         : key == "low_quality_tail"           ? low_quality_tail
                                               : mismatches_default_quality) = b;
    } else if (key == "indels_context_size" || key == "mismatches_context_size") {
        // Context strings of more than 15 letters cannot be indexed.
        if (!integer(v) || v < 0 || v > 15) {
            fprintf(stderr, ERROR_FORMAT("invalid context size in this line: %.*s\n"), static_cast<int>(row.size()),
                    row.data());
            return false;
        }
        (key == "indels_context_size" ? indels_context_size : mismatches_context_size) = static_cast<int32_t>(v);
    } else if (key == "maximum_cycle_value") {
        // The cycle tables are sized by it: below 1 there are none.
        if (!integer(v) || v < 1 || v > 1000000000) {
            fprintf(stderr, ERROR_FORMAT("invalid maximum cycle in this line: %.*s\n"), static_cast<int>(row.size()),
                    row.data());
            return false;
        }
        maximum_cycle_value = static_cast<int32_t>(v);
    } else if (key == "quantizing_levels") {
        if (!integer(v))
            return false;
        quantizing_levels = static_cast<int32_t>(v);
    } else if (key == "no_standard_covs") {
        return flag(no_standard_covs);
    } else if (key == "run_without_dbsnp") {
        return flag(run_without_dbsnp);
    }
    // Unknown keys are accepted. The solid_* rows that tableRows writes have no field here and
    // pass this way.
    return true;
}

std::string QualCalArgs::tableRows() const
{
    char buf[4096];
    // Keys are in alphabetical order. The covariate list, the recalibration report and the two
    // solid_* rows are fixed text, whatever the record holds.
    snprintf(buf, sizeof(buf),
             "binary_tag_name\t%s\n"
             "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
             "default_platform\t%s\n"
             "deletions_default_quality\t%d\n"
             "force_platform\t%s\n"
             "indels_context_size\t%d\n"
             "insertions_default_quality\t%d\n"
             "low_quality_tail\t%d\n"
             "maximum_cycle_value\t%d\n"
             "mismatches_context_size\t%d\n"
             "mismatches_default_quality\t%d\n"
             "no_standard_covs\t%s\n"
             "quantizing_levels\t%d\n"
             "recalibration_report\tnull\n"
             "run_without_dbsnp\t%s\n"
             "solid_nocall_strategy\tTHROW_EXCEPTION\n"
             "solid_recal_mode\tSET_Q_ZERO\n",
             nullIfEmpty(binary_tag_name), nullIfEmpty(default_platform),
             static_cast<int>(static_cast<int8_t>(deletions_default_quality)), nullIfEmpty(force_platform),
             indels_context_size, static_cast<int>(static_cast<int8_t>(insertions_default_quality)),
             static_cast<int>(static_cast<int8_t>(low_quality_tail)), maximum_cycle_value, mismatches_context_size,
             static_cast<int>(static_cast<int8_t>(mismatches_default_quality)), no_standard_covs ? "true" : "false",
             quantizing_levels, run_without_dbsnp ? "true" : "false");
    return buf;
}

void QualCalArgs::writeBinary(std::string& out) const
{
    // Order and widths are the partial file's format and must match readArgs field by field. A
    // change here also changes what operator== compares.
    appendInt32(out, maxQuality);
    appendString(out, binary_tag_name);
    appendInt32(out, static_cast<int32_t>(covariate.size()));
    for (const std::string& c : covariate)
        appendString(out, c);
    appendString(out, default_platform);
    out.push_back(static_cast<char>(deletions_default_quality));
    appendString(out, force_platform);
    appendInt32(out, indels_context_size);
    out.push_back(static_cast<char>(insertions_default_quality));
    out.push_back(static_cast<char>(low_quality_tail));
    appendInt32(out, maximum_cycle_value);
    appendInt32(out, mismatches_context_size);
    out.push_back(static_cast<char>(mismatches_default_quality));
    out.push_back(no_standard_covs ? 1 : 0);
    appendInt32(out, quantizing_levels);
    appendDouble(out, prior);
    out.push_back(run_without_dbsnp ? 1 : 0);
    appendInt32(out, min_qual);
    appendInt32(out, useTableQuantization);
    out.push_back(static_cast<char>(tailThreshold));
}

bool QualCalArgs::operator==(const QualCalArgs& o) const
{
    // Comparing the written bytes covers each field that writeBinary writes. The double is
    // compared by its bits, so 0.0 and -0.0 differ.
    std::string a, b;
    writeBinary(a);
    o.writeBinary(b);
    return a == b;
}

bool QuantizationMap::parseTableRow(std::string_view row)
{
    std::vector<std::string_view> f;
    if (!hasFieldCount(row, '\t', 3, f))
        return false;
    // resize must have been called before, since an empty map has no quality in range. A first
    // field that is not a number is treated like one out of range, while a bad count or level
    // makes the row fail.
    int64_t q = -1, n = 0, level = 0;
    if (!parseDecimalField(f[0], q) || q < 0 || static_cast<uint64_t>(q) >= quantized.size()) {
        fprintf(stderr, ERROR_FORMAT("the quantization level %.*s exceeds the maximum %zu in this line: %.*s\n"),
                static_cast<int>(f[0].size()), f[0].data(), quantized.size(), static_cast<int>(row.size()), row.data());
        return true;
    }
    if (!parseDecimalField(f[1], n) || !parseDecimalField(f[2], level)) {
        fprintf(stderr, ERROR_FORMAT("invalid value in this line: %.*s\n"), static_cast<int>(row.size()), row.data());
        return false;
    }
    // The count comes before the quantized quality in the row. Both are stored only after both
    // have parsed.
    quantized[static_cast<size_t>(q)] = static_cast<uint8_t>(level);
    count[static_cast<size_t>(q)] = n;
    return true;
}
