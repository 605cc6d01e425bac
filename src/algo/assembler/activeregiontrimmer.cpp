/*
 * Cuts assembled haplotypes down to the stretch of reference around their events. trimActiveRegion
 * collects the events, joins those overlapping the region into one span, pads and clamps it, and
 * derives the trimmed region, the extended region and a cutting window. Each haplotype then goes
 * through trimHaplotype, which walks its CIGAR to turn the window's reference coordinates into
 * offsets in the haplotype's bases. A set ordered by HaplotypeLess drops duplicates before the
 * survivors go to the caller. Spans are half-open.
 */
#include "algo/assembler/activeregiontrimmer.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/sw/swaligner.h"
#include "base/logger.h"

namespace {

Logger& trimmerLogger()
{
    static Logger logger("Trimmer");
    return logger;
}

// With merge on, an operation joins an equal one before it, so 5M followed by 3M becomes 8M.
// Insertions and soft clips are passed with merge off and stay separate elements.
void append(Cigar& cigar, int op, uint32 length, bool merge)
{
    if (merge && !cigar.empty() && cigarOpOf(cigar.back()) == op)
        cigar.back() = makeCigarWord(op, cigarLenOf(cigar.back()) + length);
    else
        cigar.push_back(makeCigarWord(op, length));
}

GenomeLoc span(const GenomeLoc& like, int32 start, int32 stop)
{
    return GenomeLoc{like.contigIndex, start, stop, like.contig};
}

// Grows [start, stop) over marked positions (marks indexed from refStart,
// one past the reference's end included).
void growOverMarks(const std::vector<int>& marks, int32 refStart, int32 refStop, GenomeLoc& w)
{
    while (w.start > refStart && marks[w.start - refStart])
        --w.start;
    // stop is exclusive, so the base before it and the base at it must both be unmarked before
    // growth ends, unless refStop comes first. A deletion at [50, 53) marks 49 to 53: a stop of 51
    // moves to 55, a start of 52 to 48.
    while (w.stop < refStop && (marks[w.stop - refStart] || marks[w.stop - 1 - refStart]))
        ++w.stop;
}

}  // namespace

// Walks the CIGAR with two cursors, refPos in reference bases from h.loc.start and hapPos in
// haplotype bases, and records in alnStart and alnEnd which haplotype bases the window covers. For
// 10M2D10M starting at 100 and the window [105, 118), the result is 5M2D6M with the haplotype's
// bases [5, 16).
Haplotype* trimHaplotype(const Haplotype& h, const GenomeLoc& window)
{
    const int32 partStart = std::max(window.start, h.loc.start), partStop = std::min(window.stop, h.loc.stop);
    if (partStart >= partStop)
        return nullptr;
    const int64 relStart = partStart - h.loc.start, relEnd = partStop - h.loc.start;
    int64 refPos = 0, hapPos = 0, alnStart = -1, alnEnd = -1;
    Cigar out;
    for (size_t i = 0; i < h.cigar.size(); ++i) {
        const int op = cigarOpOf(h.cigar[i]);
        const int64 length = cigarLenOf(h.cigar[i]);
        // An insertion at the window's right edge lies behind the last kept reference base and is
        // left out; a soft clip there is still let through.
        if (refPos == relEnd && op != CIGAR_SOFT)
            break;
        switch (op) {
        case CIGAR_MATCH:
        case CIGAR_DEL:
        case CIGAR_EQUAL:
        case CIGAR_DIFF: {
            const int64 o = refPos + length;
            if (relStart < o) {
                // The parts of this element left and right of the window. In the example the last
                // 10M covers 12 to 22 against relEnd 18, so endCut is 4 and 6 bases stay.
                const int64 startCut = std::max<int64>(relStart - refPos, 0), endCut = std::max<int64>(o - relEnd, 0);
                const int64 keep = length - startCut - endCut;
                if (keep > 0)
                    append(out, op, static_cast<uint32>(keep), true);
                // A deletion holds no haplotype bases, so a window edge inside one maps to the
                // haplotype position where the deletion sits.
                if (alnStart == -1 && refPos + startCut == relStart)
                    alnStart = op == CIGAR_DEL ? hapPos : hapPos + startCut;
                if (o - endCut == relEnd)
                    alnEnd = op == CIGAR_DEL ? hapPos : hapPos + length - endCut;
            }
            if (op != CIGAR_DEL)
                hapPos += length;
            refPos = o;
            break;
        }
        case CIGAR_INS:
            if (relStart <= refPos)
                append(out, op, static_cast<uint32>(length), false);
            hapPos += length;
            break;
        case CIGAR_SOFT:
            // A clip that is not the first element counts as the trailing one: it is kept whole,
            // alnEnd takes in its bases, and the walk ends.
            if (i != 0) {
                append(out, op, static_cast<uint32>(length), false);
                alnEnd = hapPos + length;
                i = h.cigar.size();  // ends the walk
                continue;
            }
            // A leading clip is kept if the window starts at the haplotype's first reference base;
            // alnStart 0 then includes the clipped bases in the copy.
            if (relStart == refPos) {
                append(out, op, static_cast<uint32>(length), false);
                alnStart = 0;
            }
            hapPos += length;
            break;
        default:
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
        // Equality must not stop the walk here, because the next round may still find a trailing
        // soft clip.
        if (relEnd < refPos)
            break;
    }
    if (alnStart < 0 || alnEnd < 0)
        throw std::runtime_error("aln_start < 0 || aln_end < 0");
    // A CIGAR that claims more bases than the haplotype has would make the
    // copy read past them.
    if (alnEnd > static_cast<int64>(h.len) || alnStart > alnEnd)
        throw std::runtime_error("trimmed part lies past the haplotype's bases");
    if (out.empty())
        return nullptr;
    const int first = cigarOpOf(out.front()), last = cigarOpOf(out.back());
    if (first == CIGAR_DEL || first == CIGAR_INS || last == CIGAR_DEL || last == CIGAR_INS)
        return nullptr;
    Haplotype* t = new Haplotype(newStringCopy(h.bases + alnStart, static_cast<size_t>(alnEnd - alnStart)),
                                 static_cast<uint64>(alnEnd - alnStart), span(window, partStart, partStop), h.isRef);
    t->ownsBases = true;
    t->score = h.score;
    t->cigar = out;
    return t;
}

void ActiveRegionTrimmer::trim(const GenomeLoc& region, int flankLimit, const Haplotype* ref,
                               const std::vector<Haplotype*>& haps, GenomeLoc* trimmedOut, GenomeLoc* extendedOut,
                               std::vector<Haplotype*>& keptOut, bool gvcf, FILE* debug) const
{
    trimActiveRegion(region, flankLimit, ref, haps, {}, trimmedOut, extendedOut, keptOut, gvcf, debug);
}

// When there are no events at all, this returns before writing trimmedOut or extendedOut, so a
// caller that reads them must have set them beforehand.
void ActiveRegionTrimmer::trimActiveRegion(const GenomeLoc& region, int flankLimit, const Haplotype* ref,
                                           const std::vector<Haplotype*>& haps, const std::vector<Event>& givenEvents,
                                           GenomeLoc* trimmedOut, GenomeLoc* extendedOut,
                                           std::vector<Haplotype*>& keptOut, bool gvcf, FILE* debug) const
{
    std::vector<Event> events(givenEvents);
    for (const Haplotype* h : haps) {
        const size_t before = events.size();
        try {
            h->getEvents(*ref, events);
        } catch (const std::exception& e) {
            // getEvents may have appended some events before it threw; cutting back to the old
            // size keeps a failed haplotype from shaping the spans.
            events.resize(before);
            if (debug)
                trimmerLogger().log(LOG_ERROR, e.what());
        }
    }
    if (events.empty())
        return;
    const int32 refStart = ref->loc.start, refStop = ref->loc.stop;

    // If events exist but none overlaps the region, callable stays the whole region and the
    // padding is the one for substitutions.
    GenomeLoc callable = region;
    bool first = true, indel = false;
    for (const Event& e : events) {
        if (!(e.loc.start < region.stop && e.loc.stop > region.start))
            continue;
        // The first overlapping event replaces the region's bounds; joining it with them could
        // never shrink the span.
        if (first) {
            callable.start = e.loc.start;
            callable.stop = e.loc.stop;
            first = false;
        } else {
            callable.start = std::min(callable.start, e.loc.start);
            callable.stop = std::max(callable.stop, e.loc.stop);
        }
        indel = indel || e.type != Event::MISMATCH;
    }
    callable.start = std::max(callable.start, refStart);
    callable.stop = std::min(callable.stop, refStop);
    const int32 padding = indel ? padForIndels : padForSnps;
    const GenomeLoc maxSpan = span(region, std::max(std::max(region.start - maxExtension, 0), refStart),
                                   std::min(region.stop + maxExtension, refStop));
    // maxSpan limits the padding, but the outer min and max keep callable covered even where it
    // reaches beyond maxSpan. By default, region [1000, 1300) with a substitution at [1100, 1101)
    // gives [1080, 1121) inside a long enough reference.
    const GenomeLoc extendedSpan =
        span(region, std::min(callable.start, std::max(std::max(callable.start - padding, 0), maxSpan.start)),
             std::max(callable.stop, std::min(maxSpan.stop, callable.stop + padding)));
    const GenomeLoc& chosen = gvcf ? callable : extendedSpan;
    const GenomeLoc trimmed = span(region, std::max(region.start, chosen.start), std::min(region.stop, chosen.stop));
    // The larger overhang of extendedSpan is used on both sides. Without gvcf, an extendedSpan of
    // [985, 1026) in that region gives trimmed [1000, 1026), a flank of 15 if flankLimit allows
    // it, and extended [985, 1041).
    const int32 flank = std::min(
        flankLimit, std::max(0, std::max(extendedSpan.stop - trimmed.stop, trimmed.start - extendedSpan.start)));
    GenomeLoc extended =
        span(region, std::max(std::max(trimmed.start - flank, 0), refStart), std::min(trimmed.stop + flank, refStop));

    std::vector<int> marks(static_cast<size_t>(std::max(refStop - refStart + 1, 1)), 0);
    if (markIndelBases) {
        for (const Event& e : events) {
            if (e.type == Event::MISMATCH)
                continue;
            for (int32 p = std::max(e.loc.start - 1, refStart); p < std::min(e.loc.stop + 1, refStop); ++p)
                marks[p - refStart] = 1;
        }
        growOverMarks(marks, refStart, refStop, extended);
    }
    // Copied before the widening below: the caller receives this span, while the haplotypes are
    // cut to window, which may differ from it.
    const GenomeLoc extendedValue = extended;
    GenomeLoc window = extended;
    if (widenByDeletions) {
        int64 g = 0;
        std::vector<Event> own;
        for (size_t i = 0; i < haps.size(); ++i) {
            own.clear();
            try {
                haps[i]->getEvents(*ref, own);
            } catch (const std::exception&) {
                own.clear();
            }
            int64 sum = 0;
            for (const Event& e : own)
                if (e.type == Event::DELETION)
                    sum += std::min(e.loc.stop, window.stop) - std::max(e.loc.start, window.start);
            g = i == 0 ? sum : std::max(g, sum);
        }
        window.start = static_cast<int32>(std::max<int64>(window.start - g, refStart));
        window.stop = static_cast<int32>(std::min<int64>(window.stop + g, refStop));
        // The moved edges may now lie on marked bases again, so the growth is repeated for the new
        // window.
        if (markIndelBases)
            growOverMarks(marks, refStart, refStop, window);
    }

    std::set<const Haplotype*, HaplotypeLess> kept;
    for (const Haplotype* h : haps) {
        try {
            std::unique_ptr<Haplotype> t(trimHaplotype(*h, window));
            // If an equal haplotype is already in the set, the insert fails and t, still the
            // owner, deletes the duplicate.
            if (t && kept.insert(t.get()).second)
                t.release();
        } catch (const std::exception& e) {
            if (debug)
                trimmerLogger().log(LOG_ERROR, e.what());
        }
    }
    for (const Haplotype* h : kept)
        keptOut.push_back(const_cast<Haplotype*>(h));

    if (debug && keptOut.size() >= 2) {
        Haplotype refPart(ref->bases + (window.start - refStart), static_cast<uint64>(window.stop - window.start),
                          window, true);
        refPart.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(window.stop - window.start)));
        fprintf(debug, "after trimm :\n");
        fprintf(debug, "callableSpan : %s\n", readLocusString(callable).c_str());
        fprintf(debug, "padding      : %d\n", padding);
        fprintf(debug, "maxSpan      : %s\n", readLocusString(maxSpan).c_str());
        fprintf(debug, "extendedSpan : %s\n", readLocusString(extendedSpan).c_str());
        fprintf(debug, "active region %s\n", readLocusString(trimmed).c_str());
        fprintf(debug, "extened active region %s\n", readLocusString(window).c_str());
        fprintf(debug, "return extened active region %s\n", readLocusString(extendedValue).c_str());
        fprintf(debug, "refHaplotype : ");
        Haplotype::printEvents(debug, &refPart, ref, false);
        fprintf(debug, "\n");
        for (size_t n = 0; n < keptOut.size(); ++n) {
            fprintf(debug, "%d : ", static_cast<int>(n));
            Haplotype::printEvents(debug, keptOut[n], ref, false);
            fprintf(debug, "\n");
        }
    }
    *trimmedOut = trimmed;
    *extendedOut = extendedValue;
}
