#include "readdata/reference/interval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

std::string Interval::toString() const
{
    char buf[256];
    snprintf(buf, sizeof(buf), "%s:%u-%u", contig, start + 1, end);
    return buf;
}

void addRegion(RegionMap& regions, const char* contig, Locus start, Locus end)
{
    auto it = regions.emplace(contig, std::vector<Interval>()).first;
    it->second.push_back(Interval{it->first.c_str(), start, end});
}

namespace {

// An unsigned decimal as "%u" reads it: optional blanks and sign, digits.
// Returns the position after the digits, or null when none were found.
const char* scanUnsigned(const char* p, Locus& out)
{
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return nullptr;
    uint64_t v = 0;
    bool over = false;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xffffffffull) {
            over = true;
            v = 0xffffffffull;
        }
    }
    // Out-of-range numbers saturate instead of wrapping to a small position.
    Locus r = over ? kContigEnd : static_cast<Locus>(v);
    out = negative ? static_cast<Locus>(0u - r) : r;
    return p;
}

} // namespace

bool parseLocusString(Interval& out, char* text)
{
    out.contig = text;
    out.start = 1;
    out.end = kContigEnd;
    char* colon = strrchr(text, ':');
    if (!colon) {
        out.start = 0;
        return true;
    }
    if (colon - text == 7 && strncmp(text, "NO_COOR", 7) == 0) {
        *colon = '\0';
        out.start = 0;
        return true;
    }
    const char* p = colon + 1;
    const char* q = p;
    while (isspace(static_cast<unsigned char>(*q)))
        ++q;
    // Positions are plain numbers: a sign would wrap to the far end.
    if (*q == '-' || *q == '+')
        return false;
    Locus first = 0;
    const char* after = scanUnsigned(p, first);
    if (!after) {
        if (*q != '\0')
            return false;
        out.start = 0;
        *colon = '\0';
        return true;
    }
    Locus start, end = kContigEnd;
    char sep = *after;
    if (sep != '\0' && sep != '-' && sep != '+')
        return false;
    if (first == 0)
        return false;
    start = first - 1;
    if (sep == '\0') {
        end = first;
    } else {
        Locus second = 0;
        const char* r = after + 1;
        while (isspace(static_cast<unsigned char>(*r)))
            ++r;
        if (*r == '-' || *r == '+')
            return false;
        const char* tail = scanUnsigned(r, second);
        // Nothing after the separator runs to the contig end; anything but a
        // number and blanks is a mistake ("chr1:1-100;chr2").
        if (!tail && *r != '\0')
            return false;
        while (tail && isspace(static_cast<unsigned char>(*tail)))
            ++tail;
        if (tail && *tail != '\0')
            return false;
        if (tail) {
            if (sep == '-') {
                end = second;
            } else {
                // A length that runs past the largest position ends at the
                // contig end rather than wrapping.
                uint64_t e = static_cast<uint64_t>(start) + second;
                end = e > kContigEnd ? kContigEnd : static_cast<Locus>(e);
            }
        }
    }
    if (start > end)
        return false;
    *colon = '\0';
    out.start = start;
    out.end = end;
    return true;
}

bool parseIntervalString(char* text, RegionMap& regions)
{
    if (!text)
        return true;
    char* item = text;
    for (;;) {
        char* comma = strchr(item, ',');
        if (comma)
            *comma = '\0';
        Interval iv;
        std::string original = item;
        if (!parseLocusString(iv, item)) {
            fprintf(stderr, "Failed to parse interval string %s\n", original.c_str());
            return false;
        }
        if (iv.contig[0] != '\0')
            addRegion(regions, iv.contig, iv.start, iv.end);
        if (!comma)
            break;
        item = comma + 1;
    }
    return true;
}

long mergeRegionMap(RegionMap& regions)
{
    long total = 0;
    for (auto it = regions.begin(); it != regions.end();) {
        std::vector<Interval>& list = it->second;
        if (list.empty()) {
            it = regions.erase(it);
            continue;
        }
        std::sort(list.begin(), list.end(), [](const Interval& a, const Interval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        size_t kept = 0;
        for (const Interval& iv : list) {
            if (iv.start >= iv.end)
                continue;
            if (kept > 0 && iv.start <= list[kept - 1].end) {
                list[kept - 1].end = std::max(list[kept - 1].end, iv.end);
                continue;
            }
            list[kept] = iv;
            list[kept].contig = it->first.c_str();
            ++kept;
        }
        list.resize(kept);
        total += static_cast<long>(kept);
        ++it;
    }
    return total;
}
