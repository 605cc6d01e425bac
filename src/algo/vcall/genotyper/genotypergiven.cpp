// The Genotyper's given alleles: the records of a given-alleles VCF in one
// step become the sites the step genotypes (SNP sites, indel sites with
// their VCF anchor, and positions of records without a usable ALT), and the
// step shrinks to their span.
//
// A record belongs to the step that holds its position as written; trimmed
// to its minimal alleles it may lie further on, past the step's end, and the
// step widens to it. The records the widened part holds as written are then
// that step's too (and so on, as their trimming reaches): a later step takes
// only records from the reach of the one before it, so each record is called
// once and the records come out in position order. The first step of a
// shard finds the reach of the step before it from the file alone, the same
// way, so shards and their parts agree.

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

bool passesFilter(const VCFLine* line)
{
    const char* filter = line->getFilter();
    return std::strcmp(filter, ".") == 0 || std::strcmp(filter, "PASS") == 0;
}

// REF and the usable ALTs of a line, cut to their minimal representation
// (moving `p` on by the prefix cut), and their variant type: 0 nothing to
// genotype (also an empty REF or no ALT left), -1 a symbolic REF. ALT texts
// are upper-cased in place, so a line may be read again.
int parseGivenLine(VCFLine* line, Allele& ref, std::vector<Allele>& alts, uint32_t& p)
{
    p = line->pos;
    char* refText = line->text + line->refOffset;
    ref = columnAllele(refText, std::strlen(refText));
    alts.clear();
    char* alt = line->text + line->altOffset;
    if (std::strcmp(alt, ".") != 0) {
        for (char* piece = alt;;) {
            char* comma = std::strchr(piece, ',');
            const size_t n = comma ? static_cast<size_t>(comma - piece) : std::strlen(piece);
            alts.push_back(columnAllele(piece, n));
            if (!comma)
                break;
            piece = comma + 1;
        }
    }
    if (ref.isSymbolic())
        return -1;  // nothing to genotype against
    if (ref.length == 0)
        return 0;
    alts.erase(std::remove_if(alts.begin(), alts.end(), [](const Allele& a) { return !usableGivenAlt(a); }),
               alts.end());
    dropRepeatedGivenAlts(ref, alts);
    if (alts.empty())
        return 0;
    trimGivenAlleles(ref, alts, p);
    return variantTypeMask(ref, alts);
}

}  // namespace

uint32_t Genotyper::Engine::givenReachAt(uint32_t start)
{
    const Shard& shard = context->shard;
    // The first step of a work region has no step before it on this contig
    // that walked the bases just before it.
    if (start == 0 || (shard.regionSpan && start == shard.regionSpan->start))
        return start;
    uint32_t reach = start, p = 0;
    Allele ref;
    // Records written before `start` that overlap it may be trimmed onto it.
    given->advance(start, start + 1);
    givenLines_.clear();
    given->fetch(start, start + 1, givenLines_);
    for (VCFLine* line : givenLines_)
        if (line->pos < start && passesFilter(line)) {
            parseGivenLine(line, ref, givenAlts_, p);
            reach = std::max(reach, p + 1);
        }
    // Then the records the reach takes in turn, as the step before did.
    for (uint32_t scanned = start; scanned < reach;) {
        const uint32_t end = reach;
        given->advance(start, end);
        givenLines_.clear();
        given->fetch(scanned, end, givenLines_);
        for (VCFLine* line : givenLines_)
            if (line->pos >= scanned && line->pos < end && passesFilter(line)) {
                parseGivenLine(line, ref, givenAlts_, p);
                reach = std::max(reach, p + 1);
            }
        scanned = end;
    }
    givenLines_.clear();
    return reach;
}

bool Genotyper::Engine::fetchGivenAlleles(uint32_t& from, uint32_t& to)
{
    candidates_.clear();
    givenSnps_.clear();
    givenNoAlt_.clear();
    givenLines_.clear();
    if (from == context->shard.start)
        givenReach_ = givenReachAt(from);
    // The records before the reach are the step before's.
    const uint32_t takeFrom = std::max(from, givenReach_);
    uint32_t reach = std::max(to, takeFrom);
    uint32_t lo = to, hi = from;
    const bool snps = (varType & VARIANT_SNP) != 0, indels = (varType & VARIANT_INDEL) != 0;
    for (uint32_t scanned = takeFrom; scanned < reach;) {
        const uint32_t end = reach;
        given->advance(takeFrom, end);
        const size_t first = givenLines_.size();
        given->fetch(scanned, end, givenLines_);
        for (size_t i = first; i < givenLines_.size(); ++i) {
            VCFLine* line = givenLines_[i];
            if (line->pos < scanned || line->pos >= end || !passesFilter(line))
                continue;
            Allele ref;
            uint32_t p = 0;
            const int type = parseGivenLine(line, ref, givenAlts_, p);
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
            reach = std::max(reach, p + 1);
        }
        scanned = end;
    }
    givenReach_ = reach;
    if (givenLines_.empty())
        return false;
    from = lo;
    to = hi;
    return !givenSnps_.empty() || !candidates_.empty() || !givenNoAlt_.empty();
}
