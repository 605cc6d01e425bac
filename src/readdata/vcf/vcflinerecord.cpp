#include "readdata/vcf/vcflinerecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Splits [begin, end) at ',' into the list (one empty value for "").
void splitValues(const char* begin, const char* end, VCFValueList& list)
{
    list.clear();
    for (const char* p = begin;;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        list.emplace_back(p, comma ? comma : end);
        if (!comma)
            return;
        p = comma + 1;
    }
}

// One entry of a line's INFO or of one sample column: its key, and its
// values when it has any (a flag has none).
struct Field {
    std::string_view key;
    const char* begin;
    const char* end;
    bool flag;
};

// Per-thread scratch of recordFromLine: reused line after line, so a line
// allocates nothing once the longest has been seen.
struct LineFields {
    std::vector<Field> info;
    std::vector<std::string_view> keys;
    std::vector<size_t> keyOrder, sampleOrder;
    // Per sample, its values' ranges in FORMAT key order, and how many.
    std::vector<std::pair<const char*, const char*>> values;
    std::vector<size_t> valueCounts;
};

LineFields& lineFields()
{
    thread_local LineFields fields;
    return fields;
}

// Byte order of two keys, as the maps order them; keys are a few letters,
// so an inline loop beats a call to memcmp.
bool keyLess(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// The indexes 0..n-1 ordered by byte order of key(i), equal keys in their
// first order (a key given twice then keeps its later values). The maps of
// a record keep their keys in byte order: filled in that order, each key
// lands at their end instead of moving every key after it.
template <class Key>
void keyOrder(size_t n, const Key& key, std::vector<size_t>& order)
{
    order.clear();
    for (size_t i = 0; i < n; ++i) {
        size_t j = order.size();
        order.push_back(i);
        for (; j > 0 && keyLess(key(i), key(order[j - 1])); --j)
            order[j] = order[j - 1];
        order[j] = i;
    }
}

void fillInfo(const char* info, VCFRecord& record, LineFields& fields)
{
    if (std::strcmp(info, ".") == 0)
        return;
    std::vector<Field>& items = fields.info;
    items.clear();
    for (const char* item = info; *item;) {
        const char* end = std::strchr(item, ';');
        if (!end)
            end = item + std::strlen(item);
        if (end > item) {
            const char* equals = static_cast<const char*>(std::memchr(item, '=', static_cast<size_t>(end - item)));
            const bool flag = !equals || equals + 1 == end;
            const char* keyEnd = equals ? equals : end;
            items.push_back(
                {std::string_view(item, static_cast<size_t>(keyEnd - item)), flag ? end : equals + 1, end, flag});
        }
        item = *end ? end + 1 : end;
    }
    keyOrder(
        items.size(), [&items](size_t i) { return items[i].key; }, fields.keyOrder);
    for (size_t i : fields.keyOrder) {
        const Field& f = items[i];
        if (f.flag)
            record.info[f.key].clear();
        else
            splitValues(f.begin, f.end, record.info[f.key]);
    }
}

void fillSamples(const VCFLine& line, const std::vector<std::string>& sampleNames, VCFRecord& record,
                 LineFields& fields)
{
    const char* format = line.getFormat();
    const char* column = line.getSamples();
    // Without a TAB after FORMAT the line has no sample column at all.
    if (column <= format + std::strlen(format))
        return;
    std::vector<std::string_view>& keys = fields.keys;
    keys.clear();
    for (const char* key = format;;) {
        const char* colon = std::strchr(key, ':');
        keys.emplace_back(key, colon ? static_cast<size_t>(colon - key) : std::strlen(key));
        if (!colon)
            break;
        key = colon + 1;
    }
    // The columns in order: each sample's values up to the FORMAT keys; a
    // line with fewer columns than names ends the samples there.
    const size_t k = keys.size();
    fields.values.resize(k * sampleNames.size());
    fields.valueCounts.clear();
    const char* p = column;
    for (size_t s = 0; s < sampleNames.size(); ++s) {
        size_t count = 0;
        for (size_t j = 0;; ++j) {
            const char* end = p;
            while (*end && *end != ':' && *end != '\t')
                ++end;
            if (j < k) {
                fields.values[s * k + j] = {p, end};
                count = j + 1;
            }
            p = end;
            if (*p != ':')
                break;
            ++p;
        }
        fields.valueCounts.push_back(count);
        if (*p != '\t')
            break;
        ++p;
    }
    keyOrder(
        k, [&keys](size_t j) { return keys[j]; }, fields.keyOrder);
    keyOrder(
        fields.valueCounts.size(), [&sampleNames](size_t s) { return std::string_view(sampleNames[s]); },
        fields.sampleOrder);
    for (size_t s : fields.sampleOrder) {
        VCFInfoMap& values = record.samples[sampleNames[s]];
        for (size_t j : fields.keyOrder)
            if (j < fields.valueCounts[s])
                splitValues(fields.values[s * k + j].first, fields.values[s * k + j].second, values[keys[j]]);
    }
}

}  // namespace

void recordFromLine(const VCFLine& line, const std::vector<std::string>& sampleNames, VCFRecord& record)
{
    record.clear();
    record.chrom = line.getChrom();
    record.pos = line.pos;
    record.end = line.end;
    const char* id = line.getID();
    if (std::strcmp(id, ".") != 0)
        record.id = id;
    const char* ref = line.getRef();
    record.ref = Allele(ref, static_cast<int32_t>(std::strlen(ref)));
    const char* alt = line.getAlt();
    if (*alt && std::strcmp(alt, ".") != 0) {
        for (const char* a = alt;;) {
            const char* comma = std::strchr(a, ',');
            size_t length = comma ? static_cast<size_t>(comma - a) : std::strlen(a);
            record.alts.emplace_back(a, static_cast<int32_t>(length));
            if (!comma)
                break;
            a = comma + 1;
        }
    }
    const char* qual = line.getQual();
    if (*qual && std::strcmp(qual, ".") != 0)
        record.qual = std::strtod(qual, nullptr);
    const char* filter = line.getFilter();
    if (*filter && std::strcmp(filter, ".") != 0) {
        for (const char* f = filter;;) {
            const char* semicolon = std::strchr(f, ';');
            record.addFilter(std::string_view(f, semicolon ? static_cast<size_t>(semicolon - f) : std::strlen(f)));
            if (!semicolon)
                break;
            f = semicolon + 1;
        }
    }
    LineFields& fields = lineFields();
    fillInfo(line.getInfo(), record, fields);
    fillSamples(line, sampleNames, record, fields);
}
