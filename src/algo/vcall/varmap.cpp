/*
 * Reads the records of a given-alleles VCF into candidate entries keyed by position, and turns
 * such entries into haplotypes and events on a region's reference window. The map filled by
 * collectGivenAlleles is the input of spliceGivenAlleles, where an ALT of length 0 marks a
 * position without a usable ALT. Alleles point at bases held in the caller's list of strings, so
 * that list must live as long as the map. Positions are half-open throughout.
 */
#include "algo/vcall/varmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "algo/vcalgo/givenalleles.h"
#include "algo/vcalgo/site/variantsite.h"
#include "readdata/bam/cigar.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

// A given allele's bases, upper-cased; "<NAME>" becomes its symbolic allele.
Allele givenAllele(std::list<std::string>& text, const char* bases, size_t n)
{
    // A symbolic allele counts as one base long and adds nothing to `text`. The bare text "<>" is
    // too short for this and is taken as plain bases.
    if (n > 2 && bases[0] == '<' && bases[n - 1] == '>')
        return Allele(symbolicAlleleCode(bases, n), 1);
    // The allele keeps a pointer into this string. A list never moves its elements as it grows,
    // whereas a vector would move short strings and leave earlier alleles dangling.
    text.emplace_back(bases, n);
    for (char& c : text.back())
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Allele(text.back().data(), static_cast<int32_t>(n));
}

}  // namespace

bool collectGivenAlleles(VCFCache& given, bool advance, const Interval& active, Locus windowStart, Locus windowEnd,
                         const char* refBases, size_t refLength, const std::string& algoName,
                         std::vector<VCFLine*>& lines, std::list<std::string>& text, VarMap& map,
                         std::vector<Locus>* tooLong)
{
    lines.clear();
    // The reader has to be advanced before the fetch below.
    if (advance)
        given.advance(active.start, active.end);
    given.fetch(active.start, active.end, lines);
    std::vector<Allele> alts;
    for (const VCFLine* line : lines) {
        Locus p = line->pos;
        // Only the start decides: for a region 100 to 200, a record at 200 is left to the next
        // region and one at 99 that reaches in is skipped.
        if (p < active.start || p >= active.end)
            continue;
        const char* filter = line->getFilter();
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
            continue;
        const char* refText = line->getRef();
        Allele ref = givenAllele(text, refText, std::strlen(refText));
        // A REF the reference does not hold is of another reference: its
        // alleles would be written against ours.
        if (!givenRefMatches(ref, p, refBases, windowStart,
                             std::min<Locus>(windowEnd, windowStart + static_cast<Locus>(refLength))))
            throwGivenRefMismatch(algoName, given.filePath(), active.contig, p, ref);
        alts.clear();
        const char* alt = line->getAlt();
        // A lone "." leaves `alts` empty. Otherwise the text is cut at its commas, so "A,<DEL>,T"
        // gives three pieces, of which only the usable ones are kept.
        if (std::strcmp(alt, ".") != 0)
            for (const char* piece = alt;;) {
                const char* comma = std::strchr(piece, ',');
                const size_t n = comma ? static_cast<size_t>(comma - piece) : std::strlen(piece);
                Allele a = givenAllele(text, piece, n);
                if (usableGivenAlt(a))
                    alts.push_back(a);
                if (!comma)
                    break;
                piece = comma + 1;
            }
        dropRepeatedGivenAlts(ref, alts);
        // The position stays in the map with one REF base and an empty ALT, so one free base
        // before the window's end is enough here.
        if (alts.empty()) {
            if (p + 1 <= windowEnd)
                map[p].push_back(VarMapEntry{-1, Allele(ref.bases, 1), Allele()});
            continue;
        }
        // Trimming can move `p`, so the window check must come after it, while `tooLong` reports
        // the position as the record has it.
        trimGivenAlleles(ref, alts, p);
        if (variantTypeMask(ref, alts) == 0)
            continue;
        // With a window ending at 1000, a REF of 5 bases at 995 still fits and one of 6 does not.
        if (p + static_cast<Locus>(ref.length) > windowEnd) {
            if (tooLong)
                tooLong->push_back(line->pos);
            continue;
        }
        for (const Allele& a : alts)
            map[p].push_back(VarMapEntry{-1, ref, a});
    }
    // Looks at the whole map, so entries the caller had put there before also give true.
    return !map.empty();
}

void spliceGivenAlleles(const Haplotype& ref, const Interval& window, int contigIndex, const VarMap& map,
                        bool emptyAltEvents, std::vector<Haplotype*>& haplotypes, std::vector<Event>& events)
{
    // The end comes from the length of the reference haplotype and not from window.end, because
    // the suffix below is copied out of its bases.
    const Locus ws = window.start, we = window.start + static_cast<Locus>(ref.len);
    for (const auto& site : map) {
        const Locus p = site.first;
        for (const VarMapEntry& e : site.second) {
            const Locus refEnd = p + static_cast<Locus>(e.ref.length);
            if (p < ws || refEnd > we)
                continue;
            GenomeLoc span{contigIndex, static_cast<int32>(p), static_cast<int32>(refEnd), window.contig};
            Event ev;
            ev.loc = span;
            ev.offset = static_cast<int32>(p - ws);
            // The event points at the reference haplotype itself and nothing is allocated for it.
            if (e.alt.length == 0) {
                if (!emptyAltEvents)
                    continue;
                ev.type = Event::DELETION;
                ev.haplotype = &ref;
                ev.length = e.ref.length;
                events.push_back(ev);
                continue;
            }
            // Reference prefix, ALT, reference suffix. With a window of 10 bases at 100, REF of 3
            // at 103 and ALT of 1, that is 3 + 1 + 4 = 8 bases with CIGAR 4M2D4M.
            std::string bases(ref.bases, p - ws);
            bases.append(e.alt.bases, static_cast<size_t>(e.alt.length));
            bases.append(ref.bases + (refEnd - ws), we - refEnd);
            GenomeLoc loc{contigIndex, static_cast<int32>(ws), static_cast<int32>(we), window.contig};
            Haplotype view(bases.data(), bases.size(), loc, false);
            Haplotype* h = new Haplotype(view);
            const uint32 lead = p - ws, tail = we - refEnd;
            if (e.alt.length == e.ref.length) {
                h->cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(bases.size())));
                ev.type = Event::MISMATCH;
            } else if (e.alt.length > e.ref.length) {
                // The M run covers as many ALT bases as REF has, and the surplus follows as the
                // insertion. An empty tail is left out so that no operation of length 0 is
                // written.
                h->cigar.push_back(makeCigarWord(CIGAR_MATCH, lead + static_cast<uint32>(e.ref.length)));
                h->cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(e.alt.length - e.ref.length)));
                if (tail)
                    h->cigar.push_back(makeCigarWord(CIGAR_MATCH, tail));
                ev.type = Event::INSERTION;
            } else {
                h->cigar.push_back(makeCigarWord(CIGAR_MATCH, lead + static_cast<uint32>(e.alt.length)));
                h->cigar.push_back(makeCigarWord(CIGAR_DEL, static_cast<uint32>(e.ref.length - e.alt.length)));
                if (tail)
                    h->cigar.push_back(makeCigarWord(CIGAR_MATCH, tail));
                ev.type = Event::DELETION;
            }
            haplotypes.push_back(h);
            ev.haplotype = h;
            ev.length = e.alt.length;
            events.push_back(ev);
        }
    }
}
