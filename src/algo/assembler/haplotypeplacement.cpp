/*
 * Turns assembled sequences into haplotypes with a place on the reference and adds them to the
 * result set. Records that touch both reference ends become candidates as they are, except the
 * reference itself, which is added at once. Dangling records are first aligned locally; then they
 * are either realigned and added with soft clips, or filled up with reference bases to become
 * candidates too. The candidates of both kinds are aligned together at the end by
 * placeCandidateHaplotypes.
 */
#include "algo/assembler/haplotypeplacement.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/pathhaplotypes.h"
#include "algo/pairhmm/sw/swpairwise.h"

namespace {

// Scoring of the first, local alignment of a dangling piece.
const SWParameters kDanglingScoring = {1, -4, -6, -1};

uint32 leadingClip(const Cigar& c)
{
    return !c.empty() && cigarOpOf(c.front()) == CIGAR_SOFT ? cigarLenOf(c.front()) : 0;
}

// A CIGAR that is one single clip counts as leading only, so its bases are not subtracted twice.
uint32 trailingClip(const Cigar& c)
{
    return c.size() > 1 && cigarOpOf(c.back()) == CIGAR_SOFT ? cigarLenOf(c.back()) : 0;
}

}  // namespace

void computeCigar(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc, const char* refBases,
                  int refLen, int refSpan, const Haplotype& ref, int incrementalAlignThreshold,
                  HaplotypeAlignScratch& scratch, int kmerSize, Logger& logger, bool realignDanglingOverhangs,
                  int traceFlags)
{
    (void)refSpan;
    (void)ref;
    const bool verbose = (traceFlags & 4) != 0;
    // Haplotypes made here keep their addresses (the batch set and the
    // candidate list point at them) and their bases live beside them.
    std::deque<Haplotype> made;
    std::deque<std::string> bases;
    std::set<const Haplotype*, HaplotypeLess> batch;
    std::vector<Haplotype*> candidates;
    std::vector<const HaplotypeInfo*> dangling;
    int maxLen = 0;
    auto known = [&](const Haplotype& h) { return out.haplotypeSet.count(&h) || batch.count(&h); };
    for (const HaplotypeInfo& rec : haps) {
        if (!(rec.atRefStart && rec.atRefEnd)) {
            dangling.push_back(&rec);
            continue;
        }
        // The probe borrows the record's bases, so looking for a duplicate copies nothing.
        const Haplotype probe(rec.bases.data(), rec.bases.size(), loc, rec.isRef);
        if (known(probe))
            continue;
        // This haplotype borrows rec.bases as well, so `haps` must stay unchanged until the
        // candidates have been placed.
        made.emplace_back(rec.bases.data(), rec.bases.size(), loc, rec.isRef);
        Haplotype& h = made.back();
        h.score = rec.score;
        batch.insert(&h);
        if (rec.isRef) {
            // The reference matches itself over its full length, so no alignment is run.
            h.cigar.assign(1, makeCigarWord(CIGAR_MATCH, static_cast<uint32>(refLen)));
            out.add(&h);
        } else {
            candidates.push_back(&h);
            maxLen = std::max(maxLen, static_cast<int>(h.len));
        }
    }

    SMITHWATERMAN::SWPairwiseAlignment local(SMITHWATERMAN::LOCAL);
    SMITHWATERMAN::SWPairwiseAlignment gapped(SMITHWATERMAN::GAPPED_START, false);
    Cigar cigar, realigned;
    for (const HaplotypeInfo* d : dangling) {
        const char* db = d->bases.c_str();
        const int dl = static_cast<int>(d->bases.size());
        cigar.clear();
        SWAlignmentResult aln(&cigar);
        local.align(aln, refBases, refLen, db, dl, kDanglingScoring);
        const int start = aln.offset;
        if (verbose) {
            fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", db, start,
                    cigarToString(cigar).c_str(), aln.score);
            if (start < 0)
                fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", db, start);
        }
        if (start < 0)
            continue;
        // Example for the steps below: 5S30M at start 20 gives refEnd 50, lead 5 and trail 0.
        const int refEnd = start + static_cast<int>(getReferenceLength(cigar));
        assert(refEnd <= refLen && "stop <= reflen");
        const uint32 lead = leadingClip(cigar), trail = trailingClip(cigar);
        // A clip counts as overhang only if reference remains on that side. With a leading clip at
        // start 0 there is none, and the piece goes on to the fill-up path, which drops the
        // clipped bases.
        const bool overhang = (lead && start != 0) || (trail && refEnd != refLen);
        if (overhang && realignDanglingOverhangs) {
            const int p = static_cast<int>(lead), q = static_cast<int>(trail);
            // Nothing left between the clips, or no stretch to align it
            // to: there is no alignment to keep.
            if (dl - p - q <= 0 || refEnd <= start)
                continue;
            realigned.clear();
            SWAlignmentResult again(&realigned);
            // Only the part between the clips is aligned again, against exactly the stretch it
            // matched before: in the example, piece bases 5 to 34 against reference bases 20 to
            // 49.
            gapped.align(again, refBases + start, refEnd - start, db + p, dl - p - q, defaultSWParameters);
            const int span = static_cast<int>(getReferenceLength(realigned));
            // The new alignment must cover that whole stretch; otherwise the CIGAR pieces joined
            // below would not meet at start and refEnd.
            if (again.offset != 0 || span != refEnd - start) {
                if (verbose)
                    fprintf(stderr,
                            "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n", db,
                            start, refEnd, start + again.offset, start + again.offset + span);
                continue;
            }
            if (verbose)
                fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", db, start, refEnd,
                        cigarToString(realigned).c_str());
            std::string hb;
            // A clipped end keeps its own bases, and an unclipped end is extended with reference
            // to the window's edge. In the example with refLen 100, the 35-base piece gains
            // reference bases 50 to 99 and becomes 85 long.
            if (p == 0)
                hb.assign(refBases, start);
            hb += d->bases;
            if (q == 0)
                hb.append(refBases + refEnd, refLen - refEnd);
            Haplotype h(hb.data(), hb.size(), loc, false);
            if (known(h))
                continue;
            // The CIGAR is put together in the same order as the bases: 5S, the realigned middle,
            // then 50M for the added reference.
            if (p > 0)
                cigarAdd(h.cigar, p, CIGAR_SOFT);
            else if (start > 0)
                cigarAdd(h.cigar, start, CIGAR_MATCH);
            for (uint32 e : realigned)
                cigarAdd(h.cigar, cigarLenOf(e), cigarOpOf(e));
            if (q > 0)
                cigarAdd(h.cigar, q, CIGAR_SOFT);
            else if (refEnd < refLen)
                cigarAdd(h.cigar, refLen - refEnd, CIGAR_MATCH);
            h.score = d->score;
            // A clip consumes no reference, so the span has to begin at the first aligned base,
            // here loc.start + 20; getEvents takes its first reference position from there. The
            // stop moves in the same way for a trailing clip.
            if (p > 0)
                h.loc.start = loc.start + start;
            if (q > 0)
                h.loc.stop = loc.start + refEnd;
            // Its CIGAR is already complete, so it skips the common alignment of the candidates.
            out.add(&h);
            continue;
        }
        // The deque leaves earlier strings in place as it grows, so the pointers borrowed from
        // them stay valid.
        bases.emplace_back();
        std::string& hb = bases.back();
        // Clipped bases are replaced by reference: in the example, 20 reference bases, the 30
        // aligned ones and 50 more reference bases make 100.
        hb.assign(refBases, start);
        hb.append(d->bases, lead, d->bases.size() - lead - trail);
        hb.append(refBases + refEnd, refLen - refEnd);
        const Haplotype probe(hb.data(), hb.size(), loc, false);
        if (known(probe))
            continue;
        made.emplace_back(hb.data(), hb.size(), loc, false);
        made.back().score = d->score;
        candidates.push_back(&made.back());
        maxLen = std::max(maxLen, static_cast<int>(hb.size()));
    }

    // Stays empty without tracing; calling an empty std::function throws, so it has to be tested
    // before use.
    std::function<void(const Haplotype&)> added;
    if (verbose)
        added = [&](const Haplotype& h) {
            logger.logf(LOG_INFO, "Adding haplotype %s from graph with kmer %d", cigarToString(h.cigar).c_str(),
                        kmerSize);
        };
    // Runs last, when maxLen covers every candidate, and while `made` and `bases` still hold what
    // the candidates point at.
    placeCandidateHaplotypes(candidates, maxLen, &out, refBases, refLen, incrementalAlignThreshold, scratch, added);
}
