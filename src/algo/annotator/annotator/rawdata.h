#ifndef ALGO_ANNOTATOR_ANNOTATOR_RAWDATA_H
#define ALGO_ANNOTATOR_ANNOTATOR_RAWDATA_H

// Accumulators that combine the raw, combinable form of one INFO annotation
// over the inputs of a site: plain sums, medians, allele-specific sums and
// allele-specific value histograms. Raw texts put '|' between allele groups
// and ',' between the numbers of a group. Each engine owns its accumulators.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/annotator/annotator.h"

// Cuts text at every separator and hands each piece to the callback, in
// order; stops with false as soon as the callback returns false. A trailing
// separator yields a last, empty piece; an empty text yields none.
template <class F>
bool splitText(const char* text, size_t length, char separator, F&& callback)
{
    if (length == 0)
        return true;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || text[i] == separator) {
            if (!callback(text + start, i - start))
                return false;
            start = i + 1;
        }
    return true;
}

// A number that must take its whole piece: integers with the base taken from
// the text (0x hexadecimal, leading 0 octal), doubles as strtod reads them.
// An empty piece reads as 0.
bool parseRawNumber(const char* text, size_t length, long& value);
bool parseRawNumber(const char* text, size_t length, double& value);

class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) const override;

    int isInteger = -1;  // -1 nothing yet, 1 only digit-only texts, 0 otherwise
    double sum = 0;
};

class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) const override;

    int isInteger = -1;
    std::vector<double> values;
};

// dim values per output allele, REF first.
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(const char* key, int dim) : RawData(key), dim(dim) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) const override;
    // The value text alone; false when there are no values.
    bool formatValue(std::string& value) const;

    int dim;
    std::vector<T> values;

private:
    std::vector<std::pair<const char*, size_t>> groups_;
    std::vector<T> parsed_;
};

// One histogram (value to count) per output allele, REF first.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
public:
    explicit ASKVRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) const override;

    std::vector<std::map<K, V>> histograms;

private:
    std::vector<std::pair<const char*, size_t>> groups_;
    std::vector<long> parsed_;
};

extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;
extern template class ASKVRawData<int, int>;

#endif
