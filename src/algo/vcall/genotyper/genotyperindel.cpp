// The Genotyper's indels: candidate discovery from the CIGARs of a step's
// reads, and the genotyping of the events at one anchor by scoring every
// spanning read against one haplotype per allele with the pair-HMM.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/vcalgo/clipscoring.h"
#include "algo/vcall/genotyper/genotyper.h"
#include "base/numeric.h"
#include "base/timer.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/read.h"

namespace {

// Byte order; a shorter string that is a prefix of the other comes first.
int compareBytes(const Allele& a, const Allele& b)
{
    // Only the shared length is compared as bytes, so neither allele is read past its end. An
    // empty allele skips memcmp and is ordered by length alone: "A" against "AC" ties on one byte
    // and then gives -1.
    const int n = std::min(a.length, b.length);
    const int c = n ? std::memcmp(a.bases, b.bases, static_cast<size_t>(n)) : 0;
    if (c != 0)
        return c;
    return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

bool startsWith(const Allele& longer, const Allele& prefix)
{
    // The length test comes first so that memcmp stays inside the longer allele. Equal lengths
    // pass too, so callers must compare lengths themselves to tell a true prefix from an equal
    // allele.
    return longer.length >= prefix.length &&
           std::memcmp(longer.bases, prefix.bases, static_cast<size_t>(prefix.length)) == 0;
}

bool allACGT(const Allele& a)
{
    // An empty allele passes, which lets the empty REF of an insertion through the candidate
    // filter.
    for (int i = 0; i < a.length; ++i)
        if (genotyperBaseCode(a.bases[i]) > 3)
            return false;
    return true;
}

// One insertion or deletion of a read's CIGAR: b is the reference position
// after the anchor; an insertion's bases start at the read offset.
struct IndelBlock {
    bool insertion;
    uint32_t b;
    int32_t readOffset;
    uint32_t length;
    // Set for insertions only; a deletion block carries false whatever came before it.
    bool afterDeletion;
};

// Calls f(block) for every insertion and deletion of the read with
// windowStart < b <= windowEnd (insertions) or b < windowEnd (deletions).
template <class F>
void forEachIndel(const Read& read, uint32_t windowStart, uint32_t windowEnd, F f)
{
    // Walks the CIGAR with a reference and a read cursor. A read at 100 with 10M2I5M reports its
    // insertion with b = 110, anchor 109 and read offset 10.
    uint32_t ref = read.pos;
    int32_t off = 0;
    int prevOp = -1;
    for (int32_t i = 0; i < read.nCigar; ++i) {
        const int op = cigarOpOf(read.cigar[i]);
        const uint32_t len = cigarLenOf(read.cigar[i]);
        // The reference cursor only grows, so no later operation can fall inside the window.
        if (ref > windowEnd)
            return;
        // An insertion at b == windowEnd still has its anchor, the window's last base, inside. A
        // deletion there would remove bases wholly outside the window, hence the stricter bound
        // below.
        if (op == CIGAR_INS && ref > windowStart && ref <= windowEnd)
            f(IndelBlock{true, ref, off, len, prevOp == CIGAR_DEL});
        else if (op == CIGAR_DEL && ref > windowStart && ref < windowEnd)
            f(IndelBlock{false, ref, off, len, false});
        if (consumesRef(op))
            ref += len;
        if (consumesRead(op))
            off += static_cast<int32_t>(len);
        if (op != CIGAR_HARD)
            prevOp = op;
    }
}

}  // namespace

// Adds one read's log10 likelihood to each genotype's total in v, which must hold an entry per
// genotype. A genotype's likelihood is the mean of its allele copies' likelihoods. counts is
// scratch space, used only for ploidies above two.
void addReadGenotypeLikelihoods(int ploidy, const double* L, size_t nAlleles, double* v, std::vector<int>& counts)
{
    constexpr double kLog10Of2 = 0.3010299956639812;
    if (ploidy == 2) {
        // Genotypes run 0/0, 0/1, 1/1, 0/2 and so on, the order in which VCF lists diploid
        // likelihoods.
        for (size_t j = 0; j < nAlleles; ++j)
            for (size_t i = 0; i <= j; ++i)
                *v++ += approxSumLog10(L[j], L[i]) - kLog10Of2;
    } else if (ploidy == 1) {
        for (size_t a = 0; a < nAlleles; ++a)
            v[a] += L[a];
    } else {
        const double log10P = log10Cached(ploidy);
        counts.assign(nAlleles, 0);
        firstGenotype(ploidy, counts);
        do {
            // Minus infinity is log10 of zero, the empty sum. With ploidy 3 and counts {2, 1} the
            // result is log10(2 * 10^L[0] + 10^L[1]) - log10(3).
            double sum = -std::numeric_limits<double>::infinity();
            for (size_t a = 0; a < nAlleles; ++a)
                if (counts[a] > 0)
                    sum = approxSumLog10(sum, L[a] + log10Cached(counts[a]));
            *v++ += sum - log10P;
        } while (nextGenotype(counts));
    }
}

// Rescales to the best value and rounds to whole phred steps. With a best of -3.0, a value of
// -5.26 gives 22.6, rounds to 23 and is stored as -2.3; the best becomes 0.
void roundBelowBest(std::vector<double>& v)
{
    // A sample without scored reads has an empty vector and must stay that way; there is no
    // maximum to read from it.
    if (v.empty())
        return;
    const double best = *std::max_element(v.begin(), v.end());
    for (double& x : v)
        x = std::round(-10 * (x - best)) * -0.1;
}

// Fills candidates_ with indels keyed by anchor, the base before the event. Each sample gets two
// passes: the first counts coverage and indels, the second collects events where the indel
// fraction is high enough. Events and their support are pooled over the samples, and the absolute
// thresholds are applied at the end.
void Genotyper::Engine::findIndelCandidates()
{
    candidates_.clear();
    workEvents_.clear();
    const uint32_t from = from_, to = to_;
    const size_t span = to - from;
    // The four counters are indexed by anchor - from. Insertion and deletion counts add up over
    // the samples, while coverage_ and indels_ are cleared after each one.
    insObs_.assign(span, 0);
    delObs_.assign(span, 0);
    coverage_.assign(span, 0);
    indels_.assign(span, 0);
    sampleReads_.resize(static_cast<size_t>(samples_));
    for (std::vector<const Read*>& v : sampleReads_)
        v.clear();
    for (const Read* r : reads_)
        if (r->mapq >= minBaseQual)
            sampleReads_[static_cast<size_t>(readSampleIndex(*r))].push_back(r);
    const uint32_t refEnd = refEnd_;

    for (std::vector<const Read*>& reads : sampleReads_) {
        if (reads.empty())
            continue;
        // Coverage and indel counts of this sample.
        for (const Read* r : reads) {
            uint32_t ws = std::max(from, r->pos), we = r->end;
            clipToFragment(r, &ws, &we);
            for (uint32_t q = ws; q < std::min(we, to); ++q)
                ++coverage_[q - from];
            forEachIndel(*r, ws, we, [&](const IndelBlock& blk) {
                // Keeps the index inside the counters: the anchor b - 1 must lie in [from, to).
                if (blk.b > from && blk.b <= to)
                    ++indels_[blk.b - 1 - from];
            });
        }
        // The second pass needs the finished counts of the first, since the fraction test looks at
        // the sample's whole pileup at the anchor.
        for (const Read* r : reads) {
            uint32_t ws = std::max(from, r->pos), we = r->end;
            clipToFragment(r, &ws, &we);
            forEachIndel(*r, ws, we, [&](const IndelBlock& blk) {
                if (blk.b <= from || blk.b > to)
                    return;
                const uint32_t anchor = blk.b - 1, i = anchor - from;
                ++(blk.insertion ? insObs_ : delObs_)[i];
                // At least a quarter of the sample's coverage must show an indel here. With
                // coverage 20, four indels fail (5.0 > 4) and five pass. The observation above is
                // counted either way.
                if (coverage_[i] * 0.25 > indels_[i])
                    return;
                WorkEvent ev{Allele(), Allele(), 1};
                std::vector<WorkEvent>& events = workEvents_[anchor];
                if (!blk.insertion) {
                    // A deletion past the reference window cannot be written.
                    if (blk.b + blk.length > refEnd)
                        return;
                    ev.ref = Allele(refBases_.data() + (blk.b - refStart_), static_cast<int32_t>(blk.length));
                } else {
                    // An insertion directly after a deletion counts as an observation but does not
                    // become an event of its own.
                    if (blk.afterDeletion)
                        return;
                    ev.ref = Allele(refBases_.data() + (blk.b - refStart_), 0);
                    ev.alt = Allele(r->bases() + blk.readOffset, static_cast<int32_t>(blk.length));
                    if (blk.b == we) {
                        // The read may end inside the insertion: its bases
                        // support a longer one already held.
                        for (auto it = events.begin(); it != events.end(); ++it) {
                            if (it->ref.length != 0)
                                continue;
                            // A held "ACG" gains one support from a read ending in "AC", and the
                            // shorter event is then not added itself.
                            if (it->alt.length > ev.alt.length && startsWith(it->alt, ev.alt)) {
                                ++it->support;
                                ev.support = 0;
                            } else if (it->alt.length == ev.alt.length && startsWith(it->alt, ev.alt)) {
                                ++it->support;
                                ev.support = 0;
                            } else if (it->alt.length < ev.alt.length && startsWith(ev.alt, it->alt)) {
                                // The longer insertion takes over the support of the shorter one:
                                // a held "A" with support 3 is removed and "AC" goes on with 4.
                                // The erase invalidates the iterator, so the loop has to stop
                                // here.
                                ev.support += it->support;
                                events.erase(it);
                                break;
                            }
                        }
                        if (ev.support < 1)
                            return;
                    }
                }
                // Events stay sorted by REF, then ALT, so a binary search finds either the equal
                // event to add to or the place to insert.
                auto at =
                    std::lower_bound(events.begin(), events.end(), ev, [](const WorkEvent& a, const WorkEvent& b) {
                        const int c = compareBytes(a.ref, b.ref);
                        return c != 0 ? c < 0 : compareBytes(a.alt, b.alt) < 0;
                    });
                if (at != events.end() && compareBytes(at->ref, ev.ref) == 0 && compareBytes(at->alt, ev.alt) == 0)
                    at->support += ev.support;
                else
                    events.insert(at, ev);
            });
        }
        // Clearing here keeps the fraction test per sample, so one sample's depth cannot hide
        // another's indel.
        std::fill(coverage_.begin(), coverage_.end(), 0);
        std::fill(indels_.begin(), indels_.end(), 0);
    }

    for (const auto& entry : workEvents_) {
        const uint32_t a = entry.first, i = a - from;
        // The anchor needs at least five insertions or five deletions over the samples, and 80
        // bases of reference on both sides.
        if (!(insObs_[i] > 4 || delObs_[i] > 4) || a < 80 || a + 80 >= refEnd)
            continue;
        for (const WorkEvent& ev : entry.second) {
            // Support is tested per event as well: five different insertions at one anchor pass
            // the count above, yet none of them has the five supporting reads needed here.
            if (ev.support <= 4 || !allACGT(ev.ref) || !allACGT(ev.alt))
                continue;
            Allele alt = ev.alt;
            // These alleles leave out the anchor base. The flag tells calcIndel to place them at p
            // + 1 instead of p.
            alt.aux = kAfterAnchor;
            candidates_[a].emplace_back(ev.ref, alt);
        }
    }
}

// Genotypes the events at anchor p: builds one haplotype per event, scores the spanning reads into
// a matrix with one row per read and one column per allele, sums the rows into genotype
// likelihoods per sample, and emits the site if it qualifies. An early return writes nothing for
// the site.
void Genotyper::Engine::calcIndel(uint32_t p, const EventList& events)
{
    const bool givenMode = given != nullptr;
    const uint32_t winLen = refEnd_ - refStart_;
    // 1. The longest event, and every REF inside the reference window.
    int maxD = 0;
    size_t hapBytes = 0;
    for (const auto& ev : events) {
        const uint32_t begin = (ev.second.aux & kAfterAnchor) ? p + 1 : p;
        // One REF that runs past the window gives up the whole site, not just that event.
        if (begin + static_cast<uint32_t>(ev.first.length) > refEnd_) {
            if (givenMode)
                givenTooLong();
            return;
        }
        const int d = ev.second.length - ev.first.length;
        // Keeps the sign of the largest length change; on a tie the earlier event wins.
        if (std::abs(d) > std::abs(maxD))
            maxD = d;
        hapBytes += static_cast<size_t>(static_cast<int>(winLen) + d);
    }

    // 2. One ALT haplotype per event over the reference window; aux holds d.
    hapBuffer_.resize(hapBytes);
    alts_.clear();
    char* out = hapBuffer_.data();
    for (const auto& ev : events) {
        const uint32_t begin = (ev.second.aux & kAfterAnchor) ? p + 1 : p;
        const size_t before = begin - refStart_;
        // With a window of 400, 200 bases before the event, a REF of 3 and an ALT of 1, 197 bases
        // follow and the haplotype has 398, which is 400 + d.
        const size_t after = winLen - before - static_cast<size_t>(ev.first.length);
        const int d = ev.second.length - ev.first.length;
        char* h = out;
        std::memcpy(out, refBases_.data(), before);
        out += before;
        std::memcpy(out, ev.second.bases, static_cast<size_t>(ev.second.length));
        out += ev.second.length;
        std::memcpy(out, refBases_.data() + before + ev.first.length, after);
        out += after;
        alts_.push_back(Allele(h, static_cast<int32_t>(winLen) + d, d));
    }
    // Discovered haplotypes are put in byte order; given ones keep the order of their events.
    // Matrix columns and the written ALTs both follow this order.
    if (!givenMode)
        std::stable_sort(alts_.begin(), alts_.end(),
                         [](const Allele& a, const Allele& b) { return compareBytes(a, b) < 0; });

    // 3. Every read spanning p against the reference and each haplotype.
    const size_t nAlleles = alts_.size() + 1;
    // Row r of the matrix belongs to clips_[r], so the two must grow together. Column 0 is the
    // reference and column a is alts_[a - 1].
    clips_.clear();
    matrix_.clear();
    // Up to 200 bases on either side of p, cut to the reference window. The test on p keeps the
    // unsigned subtraction from wrapping near the contig start.
    const uint32_t w0 = std::max(refStart_, p < 200 ? 0u : p - 200);
    const uint32_t w1 = std::min(refEnd_, p + 201);
    const int absD = std::abs(maxD);
    {
        static NamedTimer* const kPairHmmTimer = findNamedTimer("pairhmm");
        TimerScope scope(kPairHmmTimer);
        for (Read* read : reads_) {
            if (!(read->pos <= p && p < read->end) || read->mapq < minBaseQual)
                continue;
            uint32_t ws = std::max(from_, read->pos), we = read->end;
            clipToFragment(read, &ws, &we);
            if (!(ws <= p && p < we))
                continue;
            const size_t row = clips_.size();
            // The row is added before a clip is tried. A read that gets no clip keeps zeros, which
            // favour no genotype, but it still counts as data and is passed on with the site.
            matrix_.resize(matrix_.size() + nAlleles, 0.0);
            clips_.push_back(ReadClip{read, 0, read->length, ws, we, nullptr, 0, 0, ws, we});
            ReadClip c;
            if (w1 < 3 || w0 + 4 >= w1 - 3 || !makeClipAt(*read, w0 + 4, w1 - 3, p, maxD, 20, c))
                continue;
            const int64_t clipLen = c.length();
            int64_t s = std::max<int64_t>({static_cast<int64_t>(w0), static_cast<int64_t>(c.refStart) - 3, 0});
            int64_t e = std::min<int64_t>(w1, static_cast<int64_t>(c.refEnd) + 3);
            if (e < s + clipLen + 2)
                e = s + clipLen;
            // Leaves room for the largest length change. A haplotype shortened by a deletion ends
            // absD bases earlier, and the slice taken below must still lie inside it.
            e = std::min<int64_t>(e, static_cast<int64_t>(w1) - 1 - absD);
            const int64_t L = e - s - 1;
            if (L < 1)
                return;
            const size_t offset = static_cast<size_t>(s - refStart_);
            hmmHaps_.resize(nAlleles);
            hmmHaps_[0] = PairHMMHaplotype{refBases_.data() + offset, static_cast<int>(L), 1};
            // One offset serves all the haplotypes because they match the reference up to the
            // event.
            for (size_t a = 1; a < nAlleles; ++a)
                hmmHaps_[a] = PairHMMHaplotype{alts_[a - 1].bases + offset, static_cast<int>(L), 0};
            hmmReads_.resize(1);
            hmmReads_[0] = pairHMMReadOf(c);
            computeLikelihoodChunk(pairHmm, hmmReads_, hmmHaps_, matrix_.data() + row * nAlleles, 0, 1, 0);
        }
    }

    // 4. Genotype likelihoods from the rows of each sample's reads.
    for (GenotypeLikelihoods& g : gls_)
        g.log10Likelihoods.clear();
    const int G = static_cast<int>(genotypeCount(ploidy, static_cast<int>(nAlleles)));
    bool anyData = false;
    for (size_t r = 0; r < clips_.size(); ++r) {
        const double* L = matrix_.data() + r * nAlleles;
        // A NaN in the reference column marks a row without a usable score.
        if (std::isnan(L[0]))
            continue;
        std::vector<double>& v = gls_[static_cast<size_t>(readSampleIndex(*clips_[r].read))].log10Likelihoods;
        // Allocated at a sample's first usable row, so an empty vector means that the sample has
        // no data.
        if (v.empty())
            v.assign(static_cast<size_t>(G), 0.0);
        anyData = true;
        addReadGenotypeLikelihoods(ploidy, L, nAlleles, v.data(), counts_);
    }
    for (GenotypeLikelihoods& g : gls_)
        roundBelowBest(g.log10Likelihoods);

    double qual = std::nan("");
    // Stays negative when no site quality was computed; the allele step below relies on that.
    int verdict = -1;
    if (!anyData) {
        // 5. Without data only a given site in mode all is written.
        if (!(emitMode == EMIT_ALL && givenMode && givenSnps_.find(p) == givenSnps_.end()))
            return;
    } else {
        verdict = computeSiteQual(alts_, gls_, &qual, emitMode, false, callConf, emitConf);
        if (verdict == 0)
            return;
    }

    // 7. VCF alleles anchored at p sharing one REF span.
    int m = 0;
    for (const Allele& a : alts_)
        if (a.length != 0 || verdict < 0)
            m = std::min(m, a.aux);
    const size_t at = p - refStart_;
    const Allele ref(refBases_.data() + at, 1 - m);
    vcfAlts_.clear();
    // An ALT of length zero is kept as an empty allele, so the positions in the list still match
    // the likelihoods and the matrix columns.
    for (const Allele& a : alts_)
        vcfAlts_.push_back(a.length == 0 ? Allele() : Allele(a.bases + at, 1 - m + a.aux, 0));
    const ReadClipView view = ReadClipView::of(clips_);
    emitVariant(static_cast<int>(p), &ref, &vcfAlts_, &gls_, &reads_, qual, &view, matrix_.data());
}
