// The Genotyper's given alleles: the records of a given-alleles VCF in one
// step become the sites the step genotypes (SNP sites, indel sites with
// their VCF anchor, and positions of records without a usable ALT), and the
// step shrinks to their span.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "algo/vcalgo/givenalleles.h"
#include "algo/vcall/genotyper/genotyper.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

// An allele from a column piece: "<NAME>" becomes the one-byte symbolic
// allele; anything else is upper-cased in place (VCF alleles are
// case-insensitive, the tables and haplotypes are not).
Allele columnAllele(char* text, size_t n)
{
    if (n > 2 && text[0] == '<' && text[n - 1] == '>')
        return Allele(symbolicAlleleCode(text, n), 1);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return Allele(text, static_cast<int32_t>(n));
}

}  // namespace

bool Genotyper::Engine::fetchGivenAlleles(uint32_t& from, uint32_t& to)
{
    candidates_.clear();
    givenSnps_.clear();
    givenNoAlt_.clear();
    givenLines_.clear();
    given->advance(from, to);
    given->fetch(from, to, givenLines_);
    if (givenLines_.empty())
        return false;
    uint32_t lo = to, hi = from;
    const bool snps = (varType & VARIANT_SNP) != 0, indels = (varType & VARIANT_INDEL) != 0;
    for (VCFLine* line : givenLines_) {
        const char* filter = line->getFilter();
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
            continue;
        uint32_t p = line->pos;
        char* refText = line->text + line->refOffset;
        Allele ref = columnAllele(refText, std::strlen(refText));
        givenAlts_.clear();
        char* alt = line->text + line->altOffset;
        if (std::strcmp(alt, ".") != 0) {
            for (char* piece = alt;;) {
                char* comma = std::strchr(piece, ',');
                const size_t n = comma ? static_cast<size_t>(comma - piece) : std::strlen(piece);
                givenAlts_.push_back(columnAllele(piece, n));
                if (!comma)
                    break;
                piece = comma + 1;
            }
        }
        int type = 0;
        if (ref.length != 0 && !ref.isSymbolic()) {
            givenAlts_.erase(std::remove_if(givenAlts_.begin(), givenAlts_.end(),
                                            [](const Allele& a) { return !usableGivenAlt(a); }),
                             givenAlts_.end());
            dropRepeatedGivenAlts(ref, givenAlts_);
            if (!givenAlts_.empty()) {
                trimGivenAlleles(ref, givenAlts_, p);
                type = variantTypeMask(ref, givenAlts_);
            }
        } else if (ref.isSymbolic()) {
            type = -1;  // nothing to genotype against
        }
        // Trimming may move a record past the step; the step that holds its
        // trimmed position takes it.
        if (p < from || p >= to)
            continue;
        if (type == 0) {
            if (!givenSnps_.count(p) && !candidates_.count(p) && !givenNoAlt_.count(p))
                givenNoAlt_[p].emplace_back(ref, Allele());
        } else if (type == VARIANT_SNP) {
            if (snps && !givenSnps_.count(p)) {
                EventList& list = givenSnps_[p];
                for (const Allele& a : givenAlts_)
                    if (a.length == 1 && genotyperBaseCode(a.bases[0]) <= 3)  // no row for N
                        list.emplace_back(ref, a);
                if (list.empty())
                    givenSnps_.erase(p);
            }
        } else if (type > 0 && (type & VARIANT_INDEL)) {
            if (indels && !candidates_.count(p)) {
                EventList& list = candidates_[p];
                for (const Allele& a : givenAlts_)
                    list.emplace_back(ref, a);
            }
        }
        lo = std::min(lo, p);
        hi = std::max(hi, p + 1);
    }
    from = lo;
    to = hi;
    return !givenSnps_.empty() || !candidates_.empty() || !givenNoAlt_.empty();
}
