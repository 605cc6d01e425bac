#ifndef ALGO_ONCO_ONCOFILTERS_H
#define ALGO_ONCO_ONCOFILTERS_H

// The FILTER names the tumor/normal small-variant callers give a call, as
// one bit each: a call's set costs no allocation, and the FILTER column
// lists the names in byte order, as a sorted set of the texts would.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

class VCFRecord;

// In byte order of the names (the FILTER column's order).
enum OncoFilter : uint8_t {
    FILTER_ALT_ALLELE_IN_NORMAL,
    FILTER_CLUSTERED_EVENTS,
    FILTER_CLUSTERED_READ_POSITION,
    FILTER_GERMLINE_RISK,
    FILTER_HOMOLOGOUS_MAPPING_EVENT,
    FILTER_LOW_T_ALT_FRAC,
    FILTER_MULTI_EVENT_ALT_ALLELE_IN_NORMAL,
    FILTER_PANEL_OF_NORMALS,
    FILTER_STR_CONTRACTION,
    FILTER_STRAND_ARTIFACT,
    FILTER_T_LOD_FSTAR,
    FILTER_TRIALLELIC_SITE,
    ONCO_FILTER_COUNT
};

// The FILTER text of a name.
const char* oncoFilterName(OncoFilter f);

class OncoFilterSet {
public:
    OncoFilterSet() = default;
    OncoFilterSet(std::initializer_list<OncoFilter> names)
    {
        for (OncoFilter f : names)
            insert(f);
    }

    void insert(OncoFilter f) { bits_ |= bit(f); }
    bool contains(OncoFilter f) const { return (bits_ & bit(f)) != 0; }
    bool empty() const { return bits_ == 0; }
    size_t size() const { return static_cast<size_t>(__builtin_popcount(bits_)); }
    void clear() { bits_ = 0; }
    bool operator==(const OncoFilterSet& o) const { return bits_ == o.bits_; }
    bool operator!=(const OncoFilterSet& o) const { return bits_ != o.bits_; }

    // Calls fn(name) for each name held, in byte order.
    template <class Fn>
    void forEach(Fn fn) const
    {
        for (uint32_t rest = bits_; rest != 0; rest &= rest - 1)
            fn(oncoFilterName(static_cast<OncoFilter>(__builtin_ctz(rest))));
    }

    // The record's FILTER column: the names, or PASS for none.
    void writeTo(VCFRecord& record) const;

private:
    static uint32_t bit(OncoFilter f) { return 1u << static_cast<unsigned>(f); }
    uint32_t bits_ = 0;
};

#endif
