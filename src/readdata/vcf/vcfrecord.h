#ifndef READDATA_VCFRECORD_H
#define READDATA_VCFRECORD_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/io/iohandle.h"

// A map from key to value ordered by byte comparison of the keys. The
// entries sit in a vector in the order their keys were added since the last
// clear(), and a list of their indices keeps the byte order: a key added out
// of order moves indices, never entries. The entries outlive clear(), so a
// record refilled line after line finds in each entry the key it held there
// last time (with the same writer, mostly the same key) and that key's
// value list, and filling it again allocates nothing. Iterates like std::map
// in key order (entries have first and second), but unlike std::map a
// reference to a value is valid only until the next key is added or
// removed.
template <class V>
class VCFFieldMap {
public:
    typedef std::pair<std::string, V> value_type;

    template <class E>
    class Iter {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef E value_type;
        typedef std::ptrdiff_t difference_type;
        typedef E* pointer;
        typedef E& reference;

        Iter(E* entries, const uint32_t* at) : entries_(entries), at_(at) {}
        E& operator*() const { return entries_[*at_]; }
        E* operator->() const { return entries_ + *at_; }
        Iter& operator++()
        {
            ++at_;
            return *this;
        }
        Iter operator++(int)
        {
            Iter was = *this;
            ++at_;
            return was;
        }
        bool operator==(const Iter& o) const { return at_ == o.at_; }
        bool operator!=(const Iter& o) const { return at_ != o.at_; }

    private:
        E* entries_;
        const uint32_t* at_;
    };
    typedef Iter<value_type> iterator;
    typedef Iter<const value_type> const_iterator;

    iterator begin() { return iterator(entries_.data(), order_.data()); }
    iterator end() { return iterator(entries_.data(), order_.data() + order_.size()); }
    const_iterator begin() const { return const_iterator(entries_.data(), order_.data()); }
    const_iterator end() const { return const_iterator(entries_.data(), order_.data() + order_.size()); }
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    void clear() { order_.clear(); }

    iterator find(std::string_view key)
    {
        const size_t i = lowerBound(key);
        return i < order_.size() && keyAt(i) == key ? iterator(entries_.data(), order_.data() + i) : end();
    }
    const_iterator find(std::string_view key) const
    {
        const size_t i = lowerBound(key);
        return i < order_.size() && keyAt(i) == key ? const_iterator(entries_.data(), order_.data() + i) : end();
    }

    // The value of the key, inserted empty when absent.
    V& operator[](std::string_view key)
    {
        // Writers mostly add keys in byte order: a key past the last one is
        // placed without a search.
        const size_t n = order_.size();
        const size_t i = n > 0 && keyLess(keyAt(n - 1), key) ? n : lowerBound(key);
        if (i < n && keyAt(i) == key)
            return entries_[order_[i]].second;
        if (n == entries_.size())
            addEntry();
        value_type& entry = entries_[n];
        if (entry.first != key)
            entry.first.assign(key);
        resetValue(entry.second);
        order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(i), static_cast<uint32_t>(n));
        return entry.second;
    }

    void erase(std::string_view key)
    {
        const size_t i = lowerBound(key), n = order_.size();
        if (i >= n || keyAt(i) != key)
            return;
        // The last added entry takes the place of the one removed, so the
        // live entries stay the first ones.
        const uint32_t gone = order_[i], last = static_cast<uint32_t>(n - 1);
        order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
        if (gone == last)
            return;
        entries_[gone].swap(entries_[last]);
        for (uint32_t& k : order_)
            if (k == last) {
                k = gone;
                break;
            }
    }

    // Empties the map and gives it, in the entries a fill in the same order
    // would take, the keys `shape` holds and room for their values (a
    // nested map's own keys too): filled as `shape` was, it grows nothing.
    void reserveLike(const VCFFieldMap& shape)
    {
        clear();
        const size_t n = shape.order_.size();
        for (size_t k = 0; k < n; ++k) {
            if (k == entries_.size())
                addEntry();
            entries_[k].first.assign(shape.entries_[k].first);
            reserveValueLike(entries_[k].second, shape.entries_[k].second);
        }
    }

private:
    // A writer whose keys vary from line to line may place any key in an
    // entry: each gets room for a long key and a value at once, so that
    // refilling the record never grows one.
    void addEntry()
    {
        entries_.emplace_back();
        entries_.back().first.reserve(kKeyRoom);
        reserveValue(entries_.back().second);
        order_.reserve(entries_.capacity());
    }
    const std::string& keyAt(size_t i) const { return entries_[order_[i]].first; }
    size_t lowerBound(std::string_view key) const
    {
        size_t lo = 0, hi = order_.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (keyLess(keyAt(mid), key))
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
    static void resetValue(VCFFieldMap<W>& m)
    {
        m.clear();
    }
    static void reserveValue(std::vector<std::string>& v) { v.reserve(1); }
    template <class W>
    static void reserveValue(VCFFieldMap<W>&)
    {}
    static void reserveValueLike(std::vector<std::string>& v, const std::vector<std::string>& shape)
    {
        v.reserve(shape.size());
    }
    template <class W>
    static void reserveValueLike(VCFFieldMap<W>& m, const VCFFieldMap<W>& shape)
    {
        m.reserveLike(shape);
    }
    static constexpr size_t kKeyRoom = 31;

    // Entries [0, order_.size()) are live, in the order added; order_ holds
    // their indices in the keys' byte order.
    std::vector<value_type> entries_;
    std::vector<uint32_t> order_;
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
    double qual;      // NaN: missing
    VCFInfoMap info;  // a key with no values is a flag
    VCFSampleMap samples;

    VCFRecord();

    // Empties everything but ref; pos and end 0, qual NaN.
    void clear();
    // clear(), and room for the INFO and FORMAT keys `shape` holds: a record
    // new to a writer, filled as `shape` was, grows nothing.
    void reserveLike(const VCFRecord& shape);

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
    void addInfoInt(std::string_view key, int value);
    // One value "first,second", as "%d,%d" writes it.
    void addInfoIntPair(std::string_view key, int first, int second);
    void addInfoDouble(std::string_view key, double value);  // "%.2f"
    // The text of printf's "%.<decimals>f" (NaN and infinities as printf
    // writes them), without printf's parsing of a format.
    void addInfoFixed(std::string_view key, double value, int decimals);
    // One value, the text as it is (no printf format).
    void addInfoText(std::string_view key, std::string_view text);
    // true: the key becomes a flag (its values are dropped); false: removed.
    void setInfoFlag(const char* key, bool on = true);
    void removeInfo(const char* key) { info.erase(key); }

    void addFormat(const char* sample, const char* key, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void addFormatV(const char* sample, const char* key, const char* format, va_list args);
    void addFormatInt(std::string_view sample, std::string_view key, int value);
    void addFormatFixed(std::string_view sample, std::string_view key, double value, int decimals);
    void addFormatText(std::string_view sample, std::string_view key, std::string_view text);
    // One sample's FORMAT keys, found once for a writer that adds several.
    class SampleValues {
    public:
        void addInt(std::string_view key, int value);
        void addIntPair(std::string_view key, int first, int second);
        void addFixed(std::string_view key, double value, int decimals);
        void addText(std::string_view key, std::string_view text);

    private:
        friend class VCFRecord;
        explicit SampleValues(VCFInfoMap& keys) : keys_(keys) {}
        VCFInfoMap& keys_;
    };
    SampleValues sampleValues(std::string_view sample) { return SampleValues(samples[sample]); }
    // One value "first,second", as "%d,%d" writes it.
    void addFormatIntPair(std::string_view sample, std::string_view key, int first, int second);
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
