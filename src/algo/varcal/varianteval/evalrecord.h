#ifndef ALGO_VARCAL_EVALRECORD_H
#define ALGO_VARCAL_EVALRECORD_H

// The record-level tests of VariantEvaluator that the pairing and the
// evaluators share: building a TrackRecord from a cached VCF line, the
// match level of two records, the FILTER test, genotype classes, allele
// lists, the transition test and allele concordance. Everything reads the
// line in place and allocates nothing.

#include <cstdint>
#include <cstring>

#include "algo/varcal/varianteval/evaltypes.h"
#include "readdata/vcf/vcfline.h"

namespace vareval {

// Genotype classes of one sample column.
enum GenotypeClass {
    kUnparsed = -1,
    kNoCall = 0,
    kHomRef = 1,
    kHomVar = 2,
    kHet = 3
};

// A view of one allele. A symbolic allele ("<NAME>", longer than two
// characters) stands as the one-byte code of the symbolic allele table when
// it has one, so it equals exactly the alleles of the same name; one the
// table lacks keeps its own text, for the same reason.
struct AlleleView {
    const char* bases;
    int32_t length;
};

inline bool sameAllele(AlleleView a, AlleleView b)
{
    return a.length == b.length && memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
}

AlleleView alleleView(const char* text, int32_t length);

// The record of `line` for track `track`.
VariantEvalTypes::TrackRecord makeTrackRecord(const VCFLine* line, int32_t track);

// 0 not paired, 1 paired loosely, 2 same REF and first ALT.
int matchLevel(const VariantEvalTypes::TrackRecord& a, const VariantEvalTypes::TrackRecord& b);

// FILTER other than empty, "." or "PASS".
bool isFiltered(const VCFLine* line);

// One genotype class for the text at the start of a sample column.
int genotypeClass(const char* column);

// Calls f(class) for every sample column of the line in order; a line
// without sample columns has one unparsed entry. Returns the entry count.
template <class F>
int forEachGenotypeClass(const VCFLine* line, F&& f)
{
    const char* p = line->getSamples();
    int n = 0;
    for (;;) {
        f(genotypeClass(p));
        ++n;
        p = strchr(p, '\t');
        if (!p)
            return n;
        ++p;
    }
}

// The ALT alleles of a record in order ("." included), each as its
// AlleleView: for (AltCursor c(record); c.next();) use c.allele.
struct AltCursor {
    explicit AltCursor(const VariantEvalTypes::TrackRecord& record) : p(record.line->getAlt()) {}
    bool next();

    const char* p;
    AlleleView allele{"", 0};
    bool done = false;
};

// Upper-case A-G, G-A, C-T and T-C only.
inline bool isTransition(char a, char b)
{
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

bool allelesConcordant(const VariantEvalTypes::TrackRecord& eval, const VariantEvalTypes::TrackRecord& comp);

}  // namespace vareval

#endif
