/*
 * Gives a called site its record fields, its ALT type mask and the two lookups that assign a read
 * to an allele. One lookup ranks the read's likelihood row. The other finds the read's base at the
 * site by narrowing the read to its fragment and walking its match blocks. A dropped ALT stays in
 * the list with length 0, so allele numbers keep matching the columns of the likelihood rows.
 */
#include "algo/vcalgo/site/variantsite.h"

#include <algorithm>
#include <cstdlib>

#include "algo/algo/algo.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readclip.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

// Every read of a run has a read group whose sample the input merge numbered
// in output-header order; a read made without one counts as the first sample.
int readGroupSampleIndex(const Read& read)
{
    return read.readGroup ? read.readGroup->sampleIndex : 0;
}

ReadSampleIndexFn readSampleIndexFn = readGroupSampleIndex;

// Overload resolution prefers this over the template for a vector of ReadClip; it sets the flag
// that lets clip() return a record instead of null.
ReadClipView ReadClipView::of(const std::vector<ReadClip>& clips)
{
    return ReadClipView(clips.data(), sizeof(ReadClip), clips.size(), true);
}

int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts)
{
    int mask = 0;
    for (const Allele& alt : alts) {
        // Must come first: the dot test below reads the first and last base, which a dropped ALT
        // does not have.
        if (alt.length == 0)
            continue;
        if (alt.length == ref.length && std::memcmp(alt.bases, ref.bases, alt.length) == 0)
            continue;
        // Tested before the lengths, so with REF "AC" an ALT "A." is symbolic and not an MNP.
        if (alt.bases[0] == '.' || alt.bases[alt.length - 1] == '.')
            mask |= VARIANT_SYMBOLIC;
        else if (alt.length == ref.length)
            mask |= alt.length == 1 ? VARIANT_SNP : VARIANT_MNP;
        else
            mask |= VARIANT_INDEL;
    }
    return mask;
}

size_t VariantSite::numSamples() const
{
    return header ? header->samples.size() : 0;
}

void VariantSite::writeSiteFields(VCFRecord& record) const
{
    record.chrom.assign(context && context->shard.contig ? context->shard.contig : "");
    record.pos = static_cast<uint32_t>(pos);
    // One past the last REF base: pos 100 with three REF bases ends at 103.
    record.end = static_cast<uint32_t>(pos + ref->length);
    record.ref = *ref;
    if (alts)
        for (const Allele& alt : *alts)
            if (alt.length != 0)
                record.alts.push_back(alt);
    record.qual = qual;
    if (typeMask & VARIANT_SYMBOLIC)
        record.addInfo("SVTYPE", "%s", "BND");
}

static int bestAllele(const std::vector<Allele>& alts, const double* row, double* margin, bool skipDropped)
{
    if (std::isnan(row[0]))
        return -1;
    double best = -std::numeric_limits<double>::infinity();
    double second = best;
    int result = -1;
    // Strict comparison lets the lower allele number win a tie, with margin 0. A lone candidate
    // leaves second at minus infinity, so its margin is infinite.
    for (size_t i = 0; i <= alts.size(); ++i) {
        if (skipDropped && i > 0 && alts[i - 1].length == 0)
            continue;
        double v = row[i];
        if (v > best) {
            second = best;
            best = v;
            result = static_cast<int>(i);
        } else if (v > second) {
            second = v;
        }
    }
    *margin = best - second;
    return result;
}

int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin)
{
    return bestAllele(alts, row, margin, true);
}

int bestAlleleIfKept(const std::vector<Allele>& alts, const double* row, double* margin)
{
    // The margin is written even when a dropped winner turns the result into -1.
    int a = bestAllele(alts, row, margin, false);
    if (a > 0 && alts[a - 1].length == 0)
        return -1;
    return a;
}

void clipToFragment(const Read* read, uint32_t* start, uint32_t* end)
{
    *start = std::max(*start, read->pos);
    *end = std::min(*end, read->end);
    // Negative insert sizes pass here whatever their magnitude; only zero and values above 100
    // leave the read unclipped.
    if (read->isize > 100 || read->isize == 0)
        return;
    if ((read->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED)
        return;
    bool reverse = (read->flag & BAM_FREVERSE) != 0;
    bool mateReverse = (read->flag & BAM_FMREVERSE) != 0;
    if (reverse == mateReverse)
        return;
    int64_t mateStart = static_cast<uint32_t>(read->mpos);
    // A reverse read cannot begin before its mate: read start 90 and mate start 100 give 100. A
    // forward read ends at its start plus the insert size: 100 and 60 give 160.
    if (reverse) {
        if (static_cast<int64_t>(read->end) > mateStart + 1)
            *start = static_cast<uint32_t>(std::max<int64_t>(*start, mateStart));
    } else if (static_cast<int64_t>(read->pos) <= mateStart + read->isize) {
        int64_t fragmentEnd = static_cast<int64_t>(read->pos) + std::llabs(read->isize);
        *end = static_cast<uint32_t>(std::min<int64_t>(*end, fragmentEnd));
    }
}

char readBaseAt(const Read& read, uint32_t pos, uint8_t* qual)
{
    CigarBlockIter it;
    CigarBlockIter::init(read, it, read.pos, read.end, CIGAR_CLASS_MATCH);
    // The window must be narrowed after init has set it and before the first next() uses it.
    clipToFragment(&read, &it.windowStart, &it.windowEnd);
    while (CigarBlockIter::next(read, it)) {
        if (it.blockRefStart > pos)
            return 0;
        if (it.refCursor > pos) {
            // For a block at reference 100 and read offset 5, position 103 gives offset 8.
            int32 offset = static_cast<int32>(pos - it.blockRefStart) + it.blockReadStart;
            if (qual)
                *qual = read.quals()[offset];
            return read.bases()[offset];
        }
    }
    return 0;
}
