/*
 * Merges the text values that several inputs give for one INFO key and prints the result. Each
 * accumulator takes one text per accumulate call, returns false for text it cannot use, and hands
 * out key and merged value through format; reset prepares it for the next site. SumRawData and
 * MedianRawData expect a single number. ASSumRawData and ASKVRawData expect one group per allele,
 * split by '|' with ',' inside, and use amap to find the input group of each output allele.
 */
#include "algo/annotator/annotator/rawdata.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// strtol and strtod need a terminated copy; raw numbers are short, so a stack
// buffer serves all but absurd texts.
template <class F>
static bool withTerminated(const char* text, size_t length, F&& parse)
{
    char buffer[64];
    if (length < sizeof buffer) {
        std::memcpy(buffer, text, length);
        buffer[length] = 0;
        return parse(buffer, length);
    }
    std::string copy(text, length);
    return parse(copy.c_str(), length);
}

// Empty text counts as 0. Base 0 lets strtol read prefixes, so 0x10 is 16 and 010 is 8. The whole
// text must be used up: 12a is refused, though value has been overwritten by then.
bool parseRawNumber(const char* text, size_t length, long& value)
{
    if (length == 0) {
        value = 0;
        return true;
    }
    return withTerminated(text, length, [&](const char* s, size_t n) {
        char* end;
        value = std::strtol(s, &end, 0);
        return end == s + n;
    });
}

bool parseRawNumber(const char* text, size_t length, double& value)
{
    if (length == 0) {
        value = 0;
        return true;
    }
    return withTerminated(text, length, [&](const char* s, size_t n) {
        char* end;
        value = std::strtod(s, &end);
        return end == s + n;
    });
}

// Empty text needs no special case: strtod converts nothing, leaves end at the start and returns
// 0, which passes the test.
static bool parseWhole(const char* text, size_t length, double& value)
{
    return withTerminated(text, length, [&](const char* s, size_t n) {
        char* end;
        value = std::strtod(s, &end);
        return end == s + n;
    });
}

// Returns an int because it feeds the three-state isInteger. A sign or a point gives 0, so a lone
// -3 is printed as -3.000.
static int digitsOnly(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}

static void formatPlain(std::string& value, int isInteger, double v)
{
    char text[64];
    if (isInteger != 0)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
    else
        std::snprintf(text, sizeof text, "%.3f", v);
    value.assign(text);
}

void SumRawData::reset()
{
    // -1 means nothing accumulated yet, 1 that all texts so far were plain digits, and 0 that one
    // was not.
    isInteger = -1;
    sum = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t length)
{
    double v;
    if (!parseWhole(text, length, v))
        return false;
    sum += v;
    // Once 0, the flag stays 0: 3 and 4 print as 7, but 3 and 4.5 as 7.500.
    if (isInteger != 0)
        isInteger = digitsOnly(text, length);
    return true;
}

bool SumRawData::format(std::string& key, std::string& value) const
{
    if (isInteger == -1)
        return false;
    key = key_;
    formatPlain(value, isInteger, sum);
    return true;
}

void MedianRawData::reset()
{
    isInteger = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t length)
{
    double v;
    if (!parseWhole(text, length, v))
        return false;
    values.push_back(v);
    if (isInteger != 0)
        isInteger = digitsOnly(text, length);
    return true;
}

bool MedianRawData::format(std::string& key, std::string& value) const
{
    if (values.empty())
        return false;
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    key = key_;
    // For an even count this is the upper of the two middle values, never their average: 1, 2, 3,
    // 4 gives 3. Sorting works on a copy because format is const.
    formatPlain(value, isInteger, sorted[sorted.size() / 2]);
    return true;
}

// The groups point into text and are valid only as long as it is.
static void collectGroups(const char* text, size_t length, std::vector<std::pair<const char*, size_t>>& groups)
{
    groups.clear();
    splitText(text, length, '|', [&](const char* p, size_t n) {
        groups.emplace_back(p, n);
        return true;
    });
}

static bool parseNumber(const char* p, size_t n, int& v)
{
    long l;
    if (!parseRawNumber(p, n, l))
        return false;
    v = static_cast<int>(l);
    return true;
}

static bool parseNumber(const char* p, size_t n, double& v)
{
    return parseRawNumber(p, n, v);
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& amap, const char* text, size_t length)
{
    collectGroups(text, length, groups_);
    // With dim 2 and amap 0, 2, the text "1,2|3,4|5,6" adds 1, 2, 5, 6. An entry of -1 leaves its
    // output allele unchanged. amap must keep its size between resets, as values is laid out by
    // it.
    for (size_t i = 0; i < amap.size(); ++i) {
        int m = amap[i];
        if (m == -1)
            continue;
        if (values.empty())
            values.assign(static_cast<size_t>(dim) * amap.size(), T());
        assert(values.size() == dim * amap.size() && "values.size() == dim * amap.size()");
        // An allele the text has no group for makes the value unusable.
        if (m < 0 || static_cast<size_t>(m) >= groups_.size())
            return false;
        // A group is added whole or not at all.
        parsed_.clear();
        bool ok = splitText(groups_[m].first, groups_[m].second, ',', [&](const char* p, size_t n) {
            T v;
            if (static_cast<int>(parsed_.size()) >= dim || !parseNumber(p, n, v))
                return false;
            parsed_.push_back(v);
            return true;
        });
        // Too few numbers are caught here, too many already in the callback. Alleles handled
        // earlier in the loop keep what they were given even when the call fails.
        if (!ok || static_cast<int>(parsed_.size()) != dim)
            return false;
        T* out = &values[static_cast<size_t>(dim) * i];
        for (int k = 0; k < dim; ++k)
            out[k] += parsed_[k];
    }
    return true;
}

static void appendValue(std::string& out, int v)
{
    char text[24];
    int n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(v));
    out.append(text, n);
}

static void appendValue(std::string& out, double v)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%.3f", v);
    out.append(text, n);
}

template <class T>
bool ASSumRawData<T>::formatValue(std::string& value) const
{
    if (values.empty())
        return false;
    value.clear();
    for (size_t i = 0; i < values.size(); ++i) {
        // Every dim-th value opens a new allele: 1, 2, 5, 6 with dim 2 prints as "1,2|5,6".
        if (i)
            value.push_back(i % dim == 0 ? '|' : ',');
        appendValue(value, values[i]);
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& key, std::string& value) const
{
    if (!formatValue(value))
        return false;
    key = key_;
    return true;
}

template <class K, class V>
void ASKVRawData<K, V>::reset()
{
    // Keys and histograms stay and only the counts go to 0, so the map nodes can be reused. format
    // skips zero counts, which hides the leftover keys.
    for (auto& h : histograms)
        for (auto& e : h)
            e.second = 0;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int>& amap, const char* text, size_t length)
{
    if (amap.empty())
        return true;
    collectGroups(text, length, groups_);
    for (size_t i = 0; i < amap.size(); ++i) {
        int m = amap[i];
        if (m == -1)
            continue;
        if (histograms.size() < amap.size())
            histograms.resize(amap.size());
        if (m < 0 || static_cast<size_t>(m) >= groups_.size())
            return false;
        // A group is added whole or not at all.
        parsed_.clear();
        bool ok = splitText(groups_[m].first, groups_[m].second, ',', [&](const char* p, size_t n) {
            long v;
            if (!parseRawNumber(p, n, v))
                return false;
            parsed_.push_back(v);
            return true;
        });
        // Numbers come in pairs of value and count, so an odd number of them is refused.
        if (!ok || parsed_.size() % 2 != 0)
            return false;
        std::map<K, V>& h = histograms[i];
        // Adding "20,3,30,1" to a histogram with 20 seen twice gives 20 five times and 30 once.
        for (size_t k = 0; k < parsed_.size(); k += 2)
            h[static_cast<K>(parsed_[k])] += static_cast<V>(parsed_[k + 1]);
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& key, std::string& value) const
{
    if (histograms.empty())
        return false;
    key = key_;
    value.clear();
    char text[48];
    for (size_t i = 0; i < histograms.size(); ++i) {
        // The separator is written even beside an empty histogram, since a group's position
        // identifies its allele: counts for the first of two alleles only may print as
        // "20,5,30,1|".
        if (i)
            value.push_back('|');
        bool first = true;
        for (const auto& e : histograms[i]) {
            if (e.second == 0)
                continue;
            int n = std::snprintf(text, sizeof text, "%s%ld,%ld", first ? "" : ",", static_cast<long>(e.first),
                                  static_cast<long>(e.second));
            value.append(text, n);
            first = false;
        }
    }
    return true;
}

// The template bodies live in this unit, so other units can link only against the types
// instantiated here.
template class ASSumRawData<int>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;
