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
// `over` (when given) tells a number past 4294967295, which saturates.
const char* scanUnsigned(const char* p, Locus& out, bool* overflow = nullptr)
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
    if (overflow)
        *overflow = over;
    Locus r = over ? kContigEnd : static_cast<Locus>(v);
    out = negative ? static_cast<Locus>(0u - r) : r;
    return p;
}

}  // namespace

namespace {

// The position after the contig name `text` of parseLocusString, cut at
// `colon` (null: no position follows): the whole contig, or the range the
// text after the colon gives.
bool parsePosition(Interval& out, char* colon)
{
    out.start = 0;
    out.end = kContigEnd;
    if (!colon)
        return true;
    const char* p = colon + 1;
    const char* q = p;
    while (isspace(static_cast<unsigned char>(*q)))
        ++q;
    // Positions are plain numbers: a sign would wrap to the far end.
    if (*q == '-' || *q == '+')
        return false;
    Locus first = 0;
    bool pastLast = false;
    const char* after = scanUnsigned(p, first, &pastLast);
    // A start no contig reaches: read as the largest position, the message
    // about it would name another number than the one given.
    if (after && pastLast)
        return false;
    if (!after) {
        if (*q != '\0')
            return false;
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

// What the grammar alone does not say of a refused text: that it is both a
// known name and a region of another, or a start past every contig's end.
std::string readingCause(const char* text, const ContigNames* known)
{
    std::string copy = text;
    size_t colon = copy.rfind(':');
    if (colon == std::string::npos || copy[0] == '{')
        return std::string();
    // The first number after the colon, as given.
    size_t digits = copy.find_first_not_of(" \t", colon + 1);
    size_t end = digits == std::string::npos ? digits : copy.find_first_not_of("0123456789", digits);
    const std::string number = digits == std::string::npos
                                   ? std::string()
                                   : copy.substr(digits, end == std::string::npos ? end : end - digits);
    Interval region;
    std::vector<char> rest(copy.begin(), copy.end());
    rest.push_back('\0');
    const bool isRegion = parsePosition(region, rest.data() + colon);
    const std::string contig = copy.substr(0, colon);
    // A whole contig's name, unless it is also a region of another.
    if (known && known->count(copy))
        return known->count(contig) && isRegion
                   ? "it names both the contig " + copy + " and a region of the contig " + contig + " (write {" + copy +
                         "} for the contig, {" + contig + "}" + copy.substr(colon) + " for the region)\n"
                   : std::string();
    if (!isRegion && !number.empty()) {
        bool over = false;
        Locus value = 0;
        scanUnsigned(number.c_str(), value, &over);
        if (over)
            return "position " + number + " is past the largest position a contig may have (4294967295)\n";
    }
    return std::string();
}

// "chr1:500-100": the start after the end, and the range written the other
// way; empty for any other text.
std::string startAfterEnd(const char* text)
{
    // Digits on both sides of the '-'.
    const char* colon = strrchr(text, ':');
    if (!colon || !isdigit(static_cast<unsigned char>(colon[1])))
        return std::string();
    Locus first = 0, second = 0;
    bool over = false;
    const char* dash = scanUnsigned(colon + 1, first, &over);
    if (over || *dash != '-' || !isdigit(static_cast<unsigned char>(dash[1])))
        return std::string();
    const char* tail = scanUnsigned(dash + 1, second, &over);
    if (over || strspn(tail, " \t") != strlen(tail) || first == 0 || first - 1 <= second)
        return std::string();
    const std::string contig(text, colon);
    return "the start, " + std::to_string(first) + ", is after the end, " + std::to_string(second) +
           ": write the smaller position first (" + contig + ":" + std::to_string(second) + "-" +
           std::to_string(first) + ")\n";
}

}  // namespace

bool parseLocusString(Interval& out, char* text, const ContigNames* known)
{
    out.contig = text;
    out.start = 1;
    out.end = kContigEnd;
    if (known && known->count(text)) {
        if (!readingCause(text, known).empty())
            return false;
        out.start = 0;
        return true;
    }
    // "{name}" and "{name}:position": the name as written, colons and all.
    if (text[0] == '{') {
        char* close = strchr(text, '}');
        if (!close || close == text + 1 || (close[1] != '\0' && close[1] != ':'))
            return false;
        char* colon = close[1] == ':' ? close + 1 : nullptr;
        if (!parsePosition(out, colon))
            return false;
        *close = '\0';
        out.contig = text + 1;
        return true;
    }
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
    return parsePosition(out, colon);
}

namespace {

// Null when the comma at `comma` in the list `text` separates two regions,
// else why it does not.
const char* thousandsSeparatorAt(const char* text, const char* comma)
{
    // Digits right before the comma, after a colon or a range's separator
    // (or after another such comma: "chr1:1,000,000").
    const char* d = comma;
    while (d > text && isdigit(static_cast<unsigned char>(d[-1])))
        --d;
    if (d == comma || d == text || comma - d > 3)
        return nullptr;
    if (d[-1] == ',' ? !thousandsSeparatorAt(text, d - 1) : d[-1] != ':' && d[-1] != '-' && d[-1] != '+')
        return nullptr;
    // Three digits after it, ending the item or the range's first number.
    const char* a = comma + 1;
    for (int k = 0; k < 3; ++k)
        if (!isdigit(static_cast<unsigned char>(a[k])))
            return nullptr;
    char next = a[3];
    if (next != '\0' && next != ',' && next != '-' && next != '+')
        return nullptr;
    return "',' separates regions, and positions take no thousands separators";
}

}  // namespace

bool checkListSeparators(const char* text)
{
    const char* cause = nullptr;
    std::string meant;
    for (const char* at = text; *at; ++at) {
        const char* why = *at == ',' ? thousandsSeparatorAt(text, at) : nullptr;
        cause = cause ? cause : why;
        if (!why)
            meant += *at;
    }
    if (!cause)
        return true;
    // The list without those commas, when each of its regions reads.
    bool reads = true;
    for (size_t from = 0; reads && from <= meant.size();) {
        const size_t comma = std::min(meant.find(',', from), meant.size());
        std::string item = meant.substr(from, comma - from);
        Interval iv;
        reads = parseLocusString(iv, &item[0]);
        from = comma + 1;
    }
    fprintf(stderr, "Failed to parse interval string %s\n%s%s%s\n", text, cause, reads ? ": write " : "",
            reads ? meant.c_str() : "");
    return false;
}

std::string regionTextCause(const char* text, const ContigNames* known)
{
    return readingCause(text, known) + startAfterEnd(text);
}

bool parseIntervalString(char* text, RegionMap& regions, const ContigNames* known)
{
    if (!text)
        return true;
    if (!checkListSeparators(text))
        return false;
    char* item = text;
    for (;;) {
        char* comma = strchr(item, ',');
        if (comma)
            *comma = '\0';
        Interval iv;
        std::string original = item;
        if (!parseLocusString(iv, item, known)) {
            fprintf(stderr, "Failed to parse interval string %s\n%s", original.c_str(),
                    regionTextCause(original.c_str(), known).c_str());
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
