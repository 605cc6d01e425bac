/*
 * Turns a call's filter bits into FILTER text: a bit's number is the index of its name, and
 * compile-time checks hold the name table to strict byte order, so walking the bits from the
 * lowest up gives sorted names without a sort.
 */
#include "algo/onco/razizazuvizu/oncofilters.h"

#include "readdata/vcf/vcfrecord.h"

namespace {

constexpr const char* kOncoFilterNames[ONCO_FILTER_COUNT] = {
    "alt_allele_in_normal",
    "clustered_events",
    "clustered_read_position",
    "germline_risk",
    "homologous_mapping_event",
    "low_t_alt_frac",
    "multi_event_alt_allele_in_normal",
    "panel_of_normals",
    "str_contraction",
    "strand_artifact",
    "t_lod_fstar",
    "triallelic_site",
};

constexpr bool byteLess(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // Compared as unsigned, so the order does not depend on whether char is signed. When one name
    // is a prefix of the other, its end byte 0 makes it the smaller.
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

// The bit order must be the text order, or the FILTER column would change
// its order.
constexpr bool namesInByteOrder()
{
    for (int i = 1; i < ONCO_FILTER_COUNT; ++i)
        if (!byteLess(kOncoFilterNames[i - 1], kOncoFilterNames[i]))
            return false;
    return true;
}

static_assert(namesInByteOrder(), "the filter bits follow the byte order of their names");
static_assert(ONCO_FILTER_COUNT <= 32, "a filter set is one 32-bit word");

}  // namespace

const char* oncoFilterName(OncoFilter f)
{
    return kOncoFilterNames[f];
}

void OncoFilterSet::writeTo(VCFRecord& record) const
{
    record.clearFilters();
    if (empty())
        record.addFilter("PASS");
    forEach([&record](const char* name) { record.addFilter(name); });
}
