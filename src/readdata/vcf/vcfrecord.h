#ifndef READDATA_VCFRECORD_H
#define READDATA_VCFRECORD_H

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/io/iohandle.h"

// A map from key to value ordered by byte comparison of the keys, held in a
// vector whose entries outlive clear(): a record reused line after line keeps
// its key strings and value lists, so filling it again allocates nothing.
// Iterates like std::map (entries have first and second), but unlike
// std::map a reference to a value is valid only until the next key is added
// or removed: entries move to keep their order.
template <class V>
class VCFFieldMap {
public:
    typedef std::pair<std::string, V> value_type;
    typedef value_type* iterator;
    typedef const value_type* const_iterator;

    iterator begin() { return entries_.data(); }
    iterator end() { return entries_.data() + size_; }
    const_iterator begin() const { return entries_.data(); }
    const_iterator end() const { return entries_.data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() { size_ = 0; }

    iterator find(std::string_view key) {
        return const_cast<iterator>(static_cast<const VCFFieldMap*>(this)->find(key));
    }
    const_iterator find(std::string_view key) const {
        size_t i = lowerBound(key);
        return i < size_ && entries_[i].first == key ? begin() + i : end();
    }

    // The value of the key, inserted empty when absent.
    V& operator[](std::string_view key) {
        // Writers mostly add keys in byte order: a key past the last one is
        // placed without a search.
        size_t i = size_ > 0 && keyLess(entries_[size_ - 1].first, key) ? size_ : lowerBound(key);
        if (i < size_ && entries_[i].first == key) return entries_[i].second;
        if (size_ == entries_.size()) entries_.emplace_back();
        // The spare entry past the live ones keeps its storage; rotate it in.
        value_type& spare = entries_[size_];
        spare.first.assign(key);
        resetValue(spare.second);
        for (size_t j = size_; j > i; --j) entries_[j].swap(entries_[j - 1]);
        ++size_;
        return entries_[i].second;
    }

    void erase(std::string_view key) {
        size_t i = lowerBound(key);
        if (i >= size_ || entries_[i].first != key) return;
        for (size_t j = i; j + 1 < size_; ++j) entries_[j].swap(entries_[j + 1]);
        --size_;
    }

private:
    size_t lowerBound(std::string_view key) const {
        size_t lo = 0, hi = size_;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (keyLess(entries_[mid].first, key))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Byte order; keys mostly differ in their first byte, which then decides
    // without a call to compare the rest.
    static bool keyLess(std::string_view a, std::string_view b)
    {
        if (!a.empty() && !b.empty() && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        return a < b;
    }
    static void resetValue(std::vector<std::string>& v) { v.clear(); }
    template <class W>
    static void resetValue(VCFFieldMap<W>& m) { m.clear(); }

    std::vector<value_type> entries_;
    size_t size_ = 0;
};

typedef std::vector<std::string> VCFValueList;
typedef VCFFieldMap<VCFValueList> VCFInfoMap;
typedef VCFFieldMap<VCFInfoMap> VCFSampleMap;  // sample name to its FORMAT keys

// The editable data line of every VCF the system writes. The REF and ALT
// bases are borrowed (the caller keeps them alive until the record is
// printed); everything else is owned. Reuse one record per engine with
// clear(): its storage is kept from line to line.
class VCFRecord {
public:
    Allele ref;
    std::vector<Allele> alts;
    std::string chrom;
    uint32_t pos = 0;  // 0-based start
    uint32_t end = 0;  // 0-based exclusive end of the reference span; not printed
    std::string id;    // empty: missing
    std::vector<std::string> filters;
    double qual;       // NaN: missing
    VCFInfoMap info;   // a key with no values is a flag
    VCFSampleMap samples;

    VCFRecord();

    // Empties everything but ref; pos and end 0, qual NaN.
    void clear();

    // The FILTER list's strings outlive clearFilters() and clear(): a name
    // too long for a string's own buffer allocates only the first time.
    void addFilter(std::string_view name);
    void clearFilters();
    bool hasFilter(const char* name) const;

    // The values of a key, or an empty list when absent (never null).
    const VCFValueList& getInfo(const char* key) const;
    const VCFValueList& getFormat(const char* sample, const char* key) const;

    // Append one printf-formatted value (never cut) to a key's list.
    void addInfo(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void addInfoV(const char* key, const char* format, va_list args);
    void addInfoInt(const char* key, int value);
    void addInfoDouble(const char* key, double value);  // "%.2f"
    // The text of printf's "%.<decimals>f" (NaN and infinities as printf
    // writes them), without printf's parsing of a format.
    void addInfoFixed(const char* key, double value, int decimals);
    // One value, the text as it is (no printf format).
    void addInfoText(const char* key, std::string_view text);
    // true: the key becomes a flag (its values are dropped); false: removed.
    void setInfoFlag(const char* key, bool on = true);
    void removeInfo(const char* key) { info.erase(key); }

    void addFormat(const char* sample, const char* key, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void addFormatV(const char* sample, const char* key, const char* format, va_list args);
    void addFormatInt(const char* sample, const char* key, int value);
    void addFormatFixed(const char* sample, const char* key, double value, int decimals);
    void addFormatText(const char* sample, const char* key, std::string_view text);
    // One sample's FORMAT keys, found once for a writer that adds several.
    class SampleValues {
    public:
        void addInt(const char* key, int value);
        void addIntPair(const char* key, int first, int second);
        void addFixed(const char* key, double value, int decimals);
        void addText(const char* key, std::string_view text);

    private:
        friend class VCFRecord;
        explicit SampleValues(VCFInfoMap& keys) : keys_(keys) {}
        VCFInfoMap& keys_;
    };
    SampleValues sampleValues(const char* sample) { return SampleValues(samples[sample]); }
    // One value "first,second", as "%d,%d" writes it.
    void addFormatIntPair(const char* sample, const char* key, int first, int second);
    // Removes the key of that sample; the sample itself stays.
    void removeFormat(const char* sample, const char* key);

    // Appends the record as one line of VCF text. The sample list chooses the
    // sample columns and their order; empty means an eight-column line.
    void format(std::string& out, const std::vector<std::string>& sampleNames) const;
    // Writes the line through the handle (one write); returns its result.
    ssize_t print(IOHandle* out, const std::vector<std::string>& sampleNames) const;

private:
    std::vector<std::string> spareFilters_;
    // Scratch reused by every line printed through this record.
    mutable std::string text_;
    mutable std::vector<const std::string*> formatKeys_;
    mutable std::vector<const std::string*> mergedKeys_;
};

#endif
