/*
 * Builds a haplotype in one left-to-right pass that merges the two position-ordered feature lists
 * and fills the gaps between them with reference bases. A shared cursor marks the next region
 * position not yet covered, and the bases and the walk CIGAR grow together as it moves.
 */
#include "algo/assembler/colorhaplotype.h"

#include <memory>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotypealign.h"
#include "algo/pairhmm/sw/swaligner.h"

void appendAllele(const Feature& feature, int32 index, std::string& bases, Cigar& cigar)
{
    const std::string& s = feature.alleles[index].seq;
    if (s.empty()) {
        cigarAdd(cigar, 1, CIGAR_DEL);
        return;
    }
    bases += s;
    // The extra bases come before the M: "ACG" becomes 2I1M and covers one reference position.
    if (s.size() > 1)
        cigarAdd(cigar, static_cast<uint32>(s.size() - 1), CIGAR_INS);
    cigarAdd(cigar, 1, CIGAR_MATCH);
}

Haplotype* buildHaplotype(const std::vector<Feature>& features, const std::vector<int32>& color,
                          const std::vector<Feature>& singleFeatures, uint32 start, uint32 end, const char* refBases,
                          bool cigarByAlignment)
{
    std::string bases;
    Cigar cigar;
    uint32 cursor = start;
    auto copyReference = [&](uint32 x) {
        if (x <= cursor)
            return;
        bases.append(refBases + (cursor - start), x - cursor);
        cigarAdd(cigar, x - cursor, CIGAR_MATCH);
        cursor = x;
    };
    auto apply = [&](const Feature& f, int32 index) {
        copyReference(f.pos);
        appendAllele(f, index, bases, cigar);
        // A feature covers one position even when its allele is empty or longer. With start 100,
        // end 110 and an empty allele at 103, the walk writes 3M1D6M.
        cursor = f.pos + 1;
    };
    bool isRef = singleFeatures.empty();
    size_t single = 0;
    for (size_t f = 0; f < features.size(); ++f) {
        const Feature& feature = features[f];
        // Comes before the color test, so a shared position is rejected even where the color is
        // -1.
        for (; single < singleFeatures.size() && singleFeatures[single].pos <= feature.pos; ++single) {
            if (singleFeatures[single].pos == feature.pos)
                throw std::runtime_error("p_scaffold == p_singleFeature");
            apply(singleFeatures[single], 0);
        }
        // The reference base here is not lost: the next copyReference takes it along.
        if (color[f] < 0)
            continue;
        apply(feature, color[f]);
        const std::string& s = feature.alleles[color[f]].seq;
        isRef = isRef && s.size() == 1 && s[0] == feature.refBase;
    }
    for (; single < singleFeatures.size(); ++single)
        apply(singleFeatures[single], 0);
    copyReference(end);

    std::unique_ptr<Haplotype> h(new Haplotype);
    h->bases = newStringCopy(bases.data(), bases.size());
    h->ownsBases = true;
    h->len = bases.size();
    h->loc = GenomeLoc{0, 0, 0, ""};
    h->isRef = isRef;
    if (cigarByAlignment)
        computeHaplotypeCigar(refBases, static_cast<int>(end - start), h->bases, static_cast<int>(h->len), h->cigar);
    else
        h->cigar = std::move(cigar);
    return h.release();
}
