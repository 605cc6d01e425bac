#include "readdata/vcf/vcfline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// strtol(text, nullptr, 10): a column that starts with at most 18 digits
// (no space, sign or overflow to handle) is read here, the rest by strtol,
// whose locale-aware reading was about a twentieth of a collection's
// parsing (two calls per line with an END key, one without).
long columnNumber(const char* text)
{
    long value = 0;
    int n = 0;
    for (; n < 18 && text[n] >= '0' && text[n] <= '9'; ++n)
        value = value * 10 + (text[n] - '0');
    if (n == 0 || (text[n] >= '0' && text[n] <= '9'))
        return std::strtol(text, nullptr, 10);
    return value;
}

}  // namespace

int VCFLine::parse(char* line)
{
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = 0;

    char* tab = std::strchr(line, '\t');
    if (!tab)
        return -1;
    *tab = 0;
    text = line;
    char* column = tab + 1;
    tab = std::strchr(column, '\t');
    if (!tab)
        return -1;
    *tab = 0;
    pos = static_cast<uint32_t>(columnNumber(column) - 1);
    column = tab + 1;

    uint32_t* offsets[7] = {&idOffset, &refOffset, &altOffset, &qualOffset, &filterOffset, &infoOffset, &formatOffset};
    int i = 0;
    for (; i < 7; ++i) {
        *offsets[i] = static_cast<uint32_t>(column - line);
        tab = std::strchr(column, '\t');
        if (!tab)
            break;
        *tab = 0;
        column = tab + 1;
    }
    if (i < 7) {
        // Missing columns read as the empty string at the end of the last one.
        uint32_t endOffset = static_cast<uint32_t>(length);
        for (int j = i + 1; j < 7; ++j)
            *offsets[j] = endOffset;
        samplesOffset = endOffset;
    } else {
        samplesOffset = static_cast<uint32_t>(column - line);
    }

    // END= counts only as a whole INFO key: at the start of INFO or after ';'.
    // END=. is VCF's missing value: the line spans its REF, as without END
    // (read as a number it was 0, a line that overlapped nothing).
    int endLength = 0;
    if (const char* value = endValue(endLength))
        end = static_cast<uint32_t>(columnNumber(value));
    else
        end = pos + static_cast<uint32_t>(std::strlen(line + refOffset));
    return 0;
}

namespace {

// Nucleotide codes, either case: references carry IUPAC codes (M, R, ...)
// at a few positions, and the VCFs made over them copy those into REF.
bool vcfBases(const char* s, const char* stop, bool star)
{
    if (s >= stop)
        return false;
    for (; s < stop; ++s)
        if (*s == 0 || (!std::strchr("ACGTNRYKMSWBDHVacgtnrykmswbdhv", *s) && !(star && *s == '*')))
            return false;
    return true;
}

// A symbolic allele "<ID>" [s, stop): an ID of at least one byte, no
// bracket inside.
bool vcfSymbolic(const char* s, const char* stop)
{
    return stop - s > 2 && *s == '<' && stop[-1] == '>' && std::find(s + 1, stop - 1, '<') == stop - 1 &&
           std::find(s + 1, stop - 1, '>') == stop - 1;
}

// One ALT allele [s, stop): bases, "*", "<ID>", bases followed by "<ID>" or
// "<ID>" followed by bases (a contig insertion, "G<ctg0>", which the
// insertion callers write themselves), or a breakend ("G]chr2:100]",
// "[chr2:100[G", ".G", "G.").
bool vcfAltAllele(const char* s, const char* stop)
{
    const size_t n = size_t(stop - s);
    if (n == 0)
        return false;
    if (*s == '<') {
        const char* close = std::find(s, stop, '>');
        if (close == stop || close + 1 == stop)
            return vcfSymbolic(s, stop);
        return vcfSymbolic(s, close + 1) && vcfBases(close + 1, stop, false);
    }
    if (stop[-1] == '>') {
        const char* open = std::find(s, stop, '<');
        return open != stop && vcfBases(s, open, false) && vcfSymbolic(open, stop);
    }
    const char* bracket = std::find_if(s, stop, [](char c) { return c == '[' || c == ']'; });
    if (bracket != stop) {
        const char* second = std::find(bracket + 1, stop, *bracket);
        const char* colon = std::find(bracket + 1, second, ':');
        if (second == stop || colon == second || colon == bracket + 1)
            return false;
        const bool before = bracket > s, after = second + 1 < stop;
        return before != after && (before ? vcfBases(s, bracket, false) : vcfBases(second + 1, stop, false));
    }
    if (n > 1 && (*s == '.' || stop[-1] == '.'))
        return vcfBases(*s == '.' ? s + 1 : s, *s == '.' ? stop : stop - 1, false);
    return vcfBases(s, stop, true);
}

}  // namespace

const char* VCFLine::recordProblem() const
{
    for (const char* p = text; p < text + infoOffset; ++p)
        if (*p != 0 && (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f))
            return "a control byte before INFO";
    for (const char* p = getInfo(); *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return "a control byte in INFO";
    const char* ref = getRef();
    if (!vcfBases(ref, ref + std::strlen(ref), false))
        return "REF is not bases";
    const char* alt = getAlt();
    const char* altEnd = alt + std::strlen(alt);
    if (std::strcmp(alt, ".") != 0)
        for (const char* a = alt;;) {
            const char* comma = std::find(a, altEnd, ',');
            if (!vcfAltAllele(a, comma))
                return "ALT is not alleles of bases, <ID> or breakends";
            if (comma == altEnd)
                break;
            a = comma + 1;
        }
    const char* qual = getQual();
    if (std::strcmp(qual, ".") != 0) {
        char* end = nullptr;
        // NaN and infinity are numbers strtod reads, taken as they are.
        std::strtod(qual, &end);
        if (end == qual || *end != '\0')
            return "QUAL is not a number";
    }
    return nullptr;
}

bool VCFLine::endIsWholeNumber() const
{
    int length = 0;
    const char* v = endValue(length);
    if (!v)
        return true;
    const char* stop = v;
    while (*stop >= '0' && *stop <= '9')
        ++stop;
    return stop > v && (*stop == ';' || *stop == 0);
}

const char* VCFLine::endValue(int& length) const
{
    const char* info = getInfo();
    for (const char* p = info; (p = std::strstr(p, "END=")) != nullptr; ++p) {
        if (p == info || p[-1] == ';') {
            const char* value = p + 4;
            length = static_cast<int>(std::strcspn(value, ";"));
            if (length == 1 && *value == '.')
                break;
            return value;
        }
    }
    length = 0;
    return nullptr;
}

bool VCFLine::endIsWholeFromPos() const
{
    int length = 0;
    const char* value = endValue(length);
    if (!value)
        return true;
    if (length == 0 || length > 10)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    // POS is pos + 1; END is 1-based and inclusive.
    return v <= UINT32_MAX && v == end && v >= uint64_t(pos) + 1;
}

bool VCFLine::posIsWholeNumber() const
{
    // POS runs from past CHROM's NUL to the NUL before ID.
    const char* p = text + std::strlen(text) + 1;
    const char* stop = text + idOffset - 1;
    if (p >= stop)
        return false;
    for (; p < stop; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

VCFFieldIterator::VCFFieldIterator(const VCFLine* l, int s)
    : line(l), sample(s), index(0), limit(nullptr), key(nullptr), value(nullptr), keyLength(0), valueLength(0)
{
    if (sample < 0) {
        key = value = line->getInfo();
    } else {
        key = line->getFormat();
        const char* format = key;
        const char* column = line->getSamples();
        // Without a TAB after FORMAT the line has no sample column at all.
        if (column <= format + std::strlen(format)) {
            index = -1;
            return;
        }
        for (int i = 0; i < sample; ++i) {
            const char* tab = std::strchr(column, '\t');
            if (!tab) {
                index = -1;
                return;
            }
            column = tab + 1;
        }
        value = column;
        const char* tab = std::strchr(column, '\t');
        limit = tab ? tab : column + std::strlen(column);
    }
    next();
}

void VCFFieldIterator::next()
{
    if (index < 0)
        return;
    const char* p = key + keyLength;
    if (sample < 0) {
        p = value + valueLength;
        if (*p == '\t' || *p == 0) {
            index = -1;
            return;
        }
        if (*p == ';')
            ++p;
        const char* itemEnd = p;
        const char* equals = nullptr;
        while (*itemEnd && *itemEnd != ';' && *itemEnd != '\t') {
            if (*itemEnd == '=' && !equals)
                equals = itemEnd;
            ++itemEnd;
        }
        key = p;
        if (equals) {
            keyLength = static_cast<int>(equals - p);
            value = equals + 1;
            valueLength = static_cast<int>(itemEnd - value);
        } else {
            keyLength = static_cast<int>(itemEnd - p);
            value = itemEnd;
            valueLength = 0;
        }
    } else {
        if (*p == '\t' || *p == 0) {
            index = -1;
            return;
        }
        if (*p == ':')
            ++p;
        const char* keyEnd = p;
        while (*keyEnd && *keyEnd != ':' && *keyEnd != '\t')
            ++keyEnd;
        key = p;
        keyLength = static_cast<int>(keyEnd - p);
        // The first value starts the column; later ones follow a ':'.
        const char* v = value + valueLength;
        if (index > 0 && v < limit && *v == ':')
            ++v;
        const char* valueEnd = v;
        while (valueEnd < limit && *valueEnd != ':')
            ++valueEnd;
        value = v;
        valueLength = static_cast<int>(valueEnd - v);
    }
    ++index;
}
