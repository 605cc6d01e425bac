/*
 * Reduces a cached VCF line to a small record and compares such records. makeTrackRecord walks the
 * ALT text once, through alleleView for the first allele, and leaves the kind flags, allele count
 * and lengths that matchLevel and allelesConcordant work from. Where the first ALT is not enough,
 * AltCursor splits the ALT text of the line again. genotypeClass stands apart and reads only the
 * start of one sample column. The views borrow their bytes, so a record must not outlive its line.
 */
#include "algo/varcal/varianteval/evalrecord.h"

#include <climits>

#include "readdata/vcf/allele.h"

namespace vareval {

namespace {

bool isSymbolicText(const char* text, int32_t length)
{
    // The length test comes first, so an empty text is not indexed at -1.
    return length > 2 && text[0] == '<' && text[length - 1] == '>';
}

bool isColumnEnd(char c)
{
    return c == '\t' || c == 0;
}

// A scanf-style "%d" inside one sample column: blanks, a sign, digits.
bool readInteger(const char*& p, long& value)
{
    // Blanks stay consumed even when no number follows; the sign and digits are consumed only on
    // success.
    while (*p == ' ')
        ++p;
    const char* s = p;
    bool negative = false;
    if (*s == '-' || *s == '+')
        negative = *s++ == '-';
    if (*s < '0' || *s > '9')
        return false;
    long v = 0;
    // Once v is near LONG_MAX / 10 further digits are read but dropped, so a long digit run cannot
    // overflow and p still ends behind it.
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v < LONG_MAX / 10 - 10 ? v * 10 + (*s - '0') : v;
    value = negative ? -v : v;
    p = s;
    return true;
}

}  // namespace

AlleleView alleleView(const char* text, int32_t length)
{
    if (isSymbolicText(text, length)) {
        const char* code = symbolicAlleleCode(text, static_cast<size_t>(length));
        if (*code)
            return {code, 1};
    }
    return {text, length};
}

bool AltCursor::next()
{
    // The last allele has no comma behind it, so done is set while it is handed out: "A,C" gives
    // A, then C, then false.
    if (done)
        return false;
    const char* comma = strchr(p, ',');
    const char* end = comma ? comma : p + strlen(p);
    allele = alleleView(p, static_cast<int32_t>(end - p));
    if (comma)
        p = comma + 1;
    else
        done = true;
    return true;
}

VariantEvalTypes::TrackRecord makeTrackRecord(const VCFLine* line, int32_t track)
{
    VariantEvalTypes::TrackRecord r;
    r.line = line;
    r.track = track;
    const char* ref = line->getRef();
    const int32_t refLength = static_cast<int32_t>(strlen(ref));
    AlleleView refView = alleleView(ref, refLength);
    r.ref = refView.bases;
    r.refLength = refView.length;
    bool first = true;
    for (const char* p = line->getAlt();;) {
        const char* comma = strchr(p, ',');
        const int32_t n = static_cast<int32_t>(comma ? comma - p : static_cast<long>(strlen(p)));
        if (first) {
            AlleleView alt = alleleView(p, n);
            r.alt = alt.bases;
            r.altLength = alt.length;
            first = false;
        }
        // Kinds come from the raw text, with the symbolic test before the length test, so "<DEL>"
        // sets 8 and not 2. REF A with ALT G,AT gives 1 | 2 = 3. An ALT equal to REF is counted
        // but sets no flag.
        if (!(n == 1 && p[0] == '.')) {
            ++r.alleleCount;
            if (!(n == refLength && memcmp(p, ref, static_cast<size_t>(n)) == 0)) {
                if (isSymbolicText(p, n))
                    r.typeFlags |= 8;
                else if (n != refLength)
                    r.typeFlags |= 2;
                else
                    r.typeFlags |= n == 1 ? 1 : 4;
            }
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return r;
}

int matchLevel(const VariantEvalTypes::TrackRecord& a, const VariantEvalTypes::TrackRecord& b)
{
    // A record without a differing ALT pairs loosely with a record of any kind.
    if (a.typeFlags == 0 || b.typeFlags == 0)
        return 1;
    if (a.typeFlags != b.typeFlags)
        return 0;
    if (!sameAllele({a.alt, a.altLength}, {b.alt, b.altLength}))
        return 1;
    if (a.refLength != b.refLength)
        return 1;
    return memcmp(a.ref, b.ref, static_cast<size_t>(a.refLength)) == 0 ? 2 : 1;
}

bool isFiltered(const VCFLine* line)
{
    const char* f = line->getFilter();
    return !(f[0] == 0 || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0);
}

int genotypeClass(const char* column)
{
    if (column[0] == '.' && (column[1] == '/' || column[1] == '|') && column[2] == '.')
        return kNoCall;
    const char* p = column;
    long a = 0, b = 0;
    // The end test must precede the step over the separator, which would otherwise pass the
    // terminator. So a lone "1" is unparsed, while "0|1" and "1/2" are both het.
    if (!readInteger(p, a) || isColumnEnd(*p))
        return kUnparsed;
    const char sep = *p++;
    if (!readInteger(p, b) || (sep != '/' && sep != '|'))
        return kUnparsed;
    if (a != b)
        return kHet;
    return a != 0 ? kHomVar : kHomRef;
}

bool allelesConcordant(const VariantEvalTypes::TrackRecord& eval, const VariantEvalTypes::TrackRecord& comp)
{
    const AlleleView evalRef{eval.ref, eval.refLength}, evalAlt{eval.alt, eval.altLength};
    const AlleleView compRef{comp.ref, comp.refLength}, compAlt{comp.alt, comp.altLength};
    // With one ALT on each side REF and ALT may trade places: A to G agrees with G to A.
    if (eval.alleleCount == 1 && comp.alleleCount == 1) {
        if (!sameAllele(evalRef, compRef) && !sameAllele(evalRef, compAlt))
            return false;
        return sameAllele(evalAlt, compRef) || sameAllele(evalAlt, compAlt);
    }
    // Every allele of the evaluation list (REF, then each ALT) must occur
    // in the comparison list.
    auto inComp = [&](AlleleView a) {
        if (sameAllele(a, compRef))
            return true;
        for (AltCursor c(comp); c.next();) {
            if (sameAllele(a, c.allele))
                return true;
        }
        return false;
    };
    // The test runs one way: A to G agrees with A to G,T, but not the reverse.
    if (!inComp(evalRef))
        return false;
    for (AltCursor c(eval); c.next();) {
        if (!inComp(c.allele))
            return false;
    }
    return true;
}

}  // namespace vareval
