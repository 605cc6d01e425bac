#include "readdata/vcf/vcflinerecord.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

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

void fillInfo(const char* info, VCFRecord& record)
{
    if (std::strcmp(info, ".") == 0)
        return;
    for (const char* item = info; *item;) {
        const char* end = std::strchr(item, ';');
        if (!end)
            end = item + std::strlen(item);
        if (end > item) {
            const char* equals = static_cast<const char*>(std::memchr(item, '=', static_cast<size_t>(end - item)));
            if (!equals || equals + 1 == end) {
                record.setInfoFlag(std::string(item, equals ? equals : end).c_str());
            } else {
                std::string_view key(item, static_cast<size_t>(equals - item));
                splitValues(equals + 1, end, record.info[key]);
            }
        }
        item = *end ? end + 1 : end;
    }
}

void fillSamples(const VCFLine& line, const std::vector<std::string>& sampleNames, VCFRecord& record)
{
    const char* format = line.getFormat();
    const char* column = line.getSamples();
    // Without a TAB after FORMAT the line has no sample column at all.
    if (column <= format + std::strlen(format))
        return;
    std::vector<std::string_view> keys;
    for (const char* key = format;;) {
        const char* colon = std::strchr(key, ':');
        keys.emplace_back(key, colon ? static_cast<size_t>(colon - key) : std::strlen(key));
        if (!colon)
            break;
        key = colon + 1;
    }
    const char* p = column;
    for (const std::string& name : sampleNames) {
        VCFInfoMap& values = record.samples[name];
        for (size_t j = 0;; ++j) {
            const char* end = p;
            while (*end && *end != ':' && *end != '\t')
                ++end;
            if (j < keys.size())
                splitValues(p, end, values[keys[j]]);
            p = end;
            if (*p != ':')
                break;
            ++p;
        }
        if (*p != '\t')
            return;
        ++p;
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
            record.filters.emplace_back(f, semicolon ? semicolon : f + std::strlen(f));
            if (!semicolon)
                break;
            f = semicolon + 1;
        }
    }
    fillInfo(line.getInfo(), record);
    fillSamples(line, sampleNames, record);
}
