// Zozivezazo's region genotyping: the site alleles of each candidate
// position from every haplotype's events, read-allele likelihoods from the
// read-haplotype matrix, the allele limit, genotype likelihoods, QUAL and
// emission, phasing of the region's records and, in gVCF mode, reference
// blocks between them so the region's output is continuous.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/vcalgo/phaser.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/numeric.h"
#include "base/timer.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The NaN is written into a row of alleleMatrix to mark a read that takes no part at the site.
// Later steps test only column 0 of a row with isnan, so that column has to carry the mark.
double notReaching()
{
    return std::numeric_limits<double>::quiet_NaN();
}

bool sameBases(const Allele& a, const Allele& b)
{
    return a.length == b.length && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
}

// Compares the bases pointer, not the text: only an Allele that still points at NonRefAllele's own
// bases matches. Copying those bases into alleleBuffer would make the allele look like an ordinary
// ALT.
bool isNonRef(const Allele& a)
{
    return a.bases == NonRefAllele.bases && a.length == NonRefAllele.length;
}

bool isBreakend(const Allele& a)
{
    return a.length > 0 && !isNonRef(a) && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

// Bytes the site allele of an entry takes in the allele buffer at a site
// whose longest REF is w; 0 when the ALT is used as it is.
size_t builtLength(const Zozivezazo::VarMapEntry& e, int w)
{
    // These branches must stay in step with the ones in buildSiteAlleles that write to
    // alleleBuffer, because nothing there checks the remaining room. A padded ALT takes its own
    // length plus the missing reference bases: with w = 3, a REF of 1 and an ALT of 2 it needs 2 +
    // 3 - 1 = 4 bytes.
    if (e.alt.length == 0)
        return 0;
    if (e.alt.aux >= kMarkerLeadingClip)
        return static_cast<size_t>(e.alt.length) + 1;
    if (e.ref.length < w || e.alt.aux == kMarkerIndel)
        return static_cast<size_t>(e.alt.length + w - e.ref.length);
    return 0;
}

// True when the record's called genotype holds two different alleles.
bool isHeterozygous(const VCFRecord& rec, const char* sample)
{
    // Accepts just a GT with exactly one separator and two different sides: "0/1" and "1|2" pass,
    // while "1/1", "./.", a haploid "1" and a triploid "0/1/1" do not.
    const VCFValueList& gts = rec.getFormat(sample, "GT");
    if (gts.size() != 1)
        return false;
    const std::string& gt = gts[0];
    const size_t sep = gt.find_first_of("/|");
    return sep != std::string::npos && gt.find_first_of("/|", sep + 1) == std::string::npos &&
           gt.compare(0, sep, gt, sep + 1, std::string::npos) != 0 && gt[0] != '.';
}

// True when the haplotype aligns [pos, pos + n) of the reference without an
// insertion or deletion inside and carries `bases` there.
bool carriesSubstitution(const Haplotype& h, int64 pos, int n, const char* bases)
{
    // Walks the CIGAR with two positions, ref on the reference and off in the haplotype's bases.
    // Bit 2 of cigarConsumes advances ref and bit 1 advances off, so a leading soft clip moves off
    // alone.
    int64 ref = h.loc.start;
    int64 off = 0;
    for (uint32_t w : h.cigar) {
        const int op = cigarOpOf(w);
        const int64 len = cigarLenOf(w);
        const int c = cigarConsumes(op);
        if ((c & 2) && (c & 1)) {
            // The whole span has to lie inside one aligned block. Then the haplotype offset of pos
            // is off + (pos - ref), and the length test keeps memcmp within the haplotype's bases.
            if (pos >= ref && pos + n <= ref + len)
                return static_cast<uint64_t>(off + (pos - ref) + n) <= h.len &&
                       std::memcmp(h.bases + off + (pos - ref), bases, static_cast<size_t>(n)) == 0;
            if (pos < ref + len && pos + n > ref)
                return false;
        } else if ((c & 2) && pos < ref + len && pos + n > ref) {
            return false;
        } else if ((c & 1) && ref > pos && ref < pos + n) {
            // An insertion counts as inside only strictly after pos and before pos + n. One that
            // sits exactly at pos comes before the first compared base and does not disqualify the
            // haplotype.
            return false;
        }
        if (c & 2)
            ref += len;
        if (c & 1)
            off += len;
    }
    return false;
}

// False when the haplotype was kept with a clipped end and its aligned part
// does not hold [pos, pos + n): at such a site its bases are clipped or
// absent, so it says nothing of the reference there.
bool alignsSite(const Haplotype& h, int64 pos, int n)
{
    const bool clipped =
        !h.cigar.empty() && (cigarOpOf(h.cigar.front()) == CIGAR_SOFT || cigarOpOf(h.cigar.back()) == CIGAR_SOFT);
    return !clipped || (h.loc.start <= pos && pos + n <= h.loc.stop);
}

}  // namespace

// Returns the indices of the M highest scores in their original order, not in score order. M must
// be at least 1 when it is below n, since ranked[M - 1] is read; limitSiteAlleles checks that
// before calling.
std::vector<size_t> limitAlleles(const double* scores, size_t n, size_t M)
{
    std::vector<size_t> keep;
    if (M >= n) {
        for (size_t a = 0; a < n; ++a)
            keep.push_back(a);
        return keep;
    }
    std::vector<double> ranked(scores, scores + n);
    std::sort(ranked.begin(), ranked.end(), std::greater<double>());
    const double t = ranked[M - 1];
    // t is the lowest score that still gets in, and e is how many copies of it fit in the top M.
    // For scores {-5, -2, -5, -1} and M = 3, t is -5 and e is 1, so indices 0, 1 and 3 are kept
    // and the second -5 is dropped.
    size_t e = static_cast<size_t>(std::count(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(M), t));
    for (size_t a = 0; a < n; ++a) {
        if (scores[a] > t) {
            keep.push_back(a);
        } else if (scores[a] == t && e > 0) {
            --e;
            keep.push_back(a);
        }
    }
    return keep;
}

// Brings all ALTs at p onto one common REF of w bases, merges equal ones and records which
// haplotypes carry each. Column 0 of alleleHaps is the reference and column j + 1 belongs to
// siteAlleles[j]. Returns w, or 0 when the site cannot be built. reserveRegionAlleles must have
// run for the region first, as it sizes alleleBuffer and hapMarks.
int Zozivezazo::Engine::buildSiteAlleles(Locus p, std::vector<VarMapEntry>& entries, bool& snp)
{
    const bool givenMode = given != nullptr;
    int w = 0;
    // With given alleles, only the given entries (haplotype below 0) set the REF length, so an
    // event found in a haplotype cannot widen the REF of a requested site.
    for (const VarMapEntry& e : entries)
        if (!givenMode || e.haplotype < 0)
            w = std::max(w, e.ref.length);
    siteAlleles.clear();
    for (std::vector<int>& l : alleleHaps)
        l.clear();
    alleleHaps.resize(1);
    snp = true;
    // Returning here is possible only before any haplotype is marked; a later early return would
    // leave hapMarks set for the next site.
    if (w == 0 || p < refStart || static_cast<uint64_t>(p) + static_cast<uint64_t>(w) > refEnd)
        return 0;
    const char* ref = refBases.data() + (p - refStart);
    for (VarMapEntry& e : entries) {
        // An entry without ALT bases has counted towards w but adds no allele and does not mark
        // its haplotype, which stays in the reference column unless another entry marks it.
        if (e.alt.length == 0)
            continue;
        const bool fromHaplotype = e.haplotype >= 0;
        if (fromHaplotype) {
            // Marked before the entry can be dropped further down. A haplotype whose event matches
            // no given ALT therefore supports neither that ALT nor the reference.
            hapMarks[static_cast<size_t>(e.haplotype)] = 1;
            // A REF longer than w would give a negative padding length below.
            if (givenMode && e.ref.length > w)
                continue;
        } else {
            e.ref.bases = ref;
        }
        const bool plainSnp = e.ref.length == 1 && e.alt.length == 1;
        Allele alt = e.alt;
        const bool marked = alt.aux == kMarkerIndel;
        if (alt.aux >= kMarkerLeadingClip) {
            // A breakend keeps its own length; its padding count only
            // bounds the suffix trimming of the other ALTs.
            char* out = alleleBuffer.data() + alleleBufferUsed;
            const size_t n = static_cast<size_t>(alt.length);
            if (alt.aux == kMarkerLeadingClip) {
                out[0] = '.';
                std::memcpy(out + 1, alt.bases, n - 1);
                out[n] = e.ref.bases[0];
            } else {
                out[0] = e.ref.bases[0];
                std::memcpy(out + 1, alt.bases + 1, n - 1);
                out[n] = '.';
            }
            alleleBufferUsed += n + 1;
            alt = Allele(out, alt.length + 1, w - e.ref.length);
        } else if (e.ref.length < w || marked) {
            // Appends the reference bases that this entry's REF lacks and stores their number in
            // aux for trimSiteAlleles. With reference ATG and w = 3, the SNP A to C becomes CTG
            // with aux 2. For a marked indel the first base is taken from the REF instead of the
            // ALT, even when pad is 0.
            const int pad = w - e.ref.length;
            char* out = alleleBuffer.data() + alleleBufferUsed;
            out[0] = marked ? e.ref.bases[0] : alt.bases[0];
            std::memcpy(out + 1, alt.bases + 1, static_cast<size_t>(alt.length - 1));
            std::memcpy(out + alt.length, ref + e.ref.length, static_cast<size_t>(pad));
            alleleBufferUsed += static_cast<size_t>(alt.length + pad);
            alt = Allele(out, alt.length + pad, pad);
        } else {
            // A zero here says that nothing was padded, which later stops trimSiteAlleles from
            // shortening the site at all.
            alt.aux = 0;
        }
        size_t j = 0;
        // Comparing after padding lets the same change, written against REFs of different lengths,
        // fall into one column.
        while (j < siteAlleles.size() && !sameBases(siteAlleles[j], alt))
            ++j;
        if (j == siteAlleles.size()) {
            // With given alleles a haplotype can only join an ALT that is already listed, so the
            // given entries have to precede the haplotype entries in the list.
            if (givenMode && fromHaplotype)
                continue;
            siteAlleles.push_back(alt);
            alleleHaps.emplace_back();
            if (fromHaplotype)
                alleleHaps.back().push_back(e.haplotype);
        } else if (fromHaplotype) {
            std::vector<int>& list = alleleHaps[j + 1];
            if (std::find(list.begin(), list.end(), e.haplotype) == list.end())
                list.push_back(e.haplotype);
        }
        if (!plainSnp)
            snp = false;
    }
    // Given multi-base substitutions: the haplotypes list their bases as
    // separate mismatches, so a haplotype that carries the whole ALT over
    // the REF's span supports it.
    if (givenMode && regionHaplotypes) {
        for (size_t j = 0; j < siteAlleles.size(); ++j) {
            const Allele& a = siteAlleles[j];
            if (a.length < 2 || a.length != w || a.aux != 0)
                continue;
            for (size_t h = 0; h < hapMarks.size() && h < regionHaplotypes->size(); ++h) {
                std::vector<int>& list = alleleHaps[j + 1];
                if (std::find(list.begin(), list.end(), static_cast<int>(h)) != list.end())
                    continue;
                if (carriesSubstitution(*(*regionHaplotypes)[h], p, a.length, a.bases)) {
                    list.push_back(static_cast<int>(h));
                    // Takes the haplotype out of the reference column, so this pass has to run
                    // before the loop that collects the unmarked haplotypes.
                    hapMarks[h] = 1;
                }
            }
        }
    }
    refHapsAligned.clear();
    for (size_t h = 0; h < hapMarks.size(); ++h) {
        // Unmarked haplotypes carry the reference. alleleHaps[0] lists all of them, refHapsAligned
        // just those whose alignment can speak for the site. The marks are cleared in the same
        // loop, ready for the next site.
        if (!hapMarks[h]) {
            alleleHaps[0].push_back(static_cast<int>(h));
            if (!regionHaplotypes || h >= regionHaplotypes->size() || alignsSite(*(*regionHaplotypes)[h], p, w))
                refHapsAligned.push_back(static_cast<int>(h));
        }
        hapMarks[h] = 0;
    }
    // If clipping ruled out every reference haplotype, fall back to the full list; an empty one
    // would give the reference -inf for each read.
    if (refHapsAligned.empty())
        refHapsAligned = alleleHaps[0];
    return w;
}

// Picks, among the haplotypes carrying the allele in `column`, the one with the highest summed
// likelihood over the reads that favour this allele. Ties go to the earlier haplotype in the list,
// and so does the case where no read qualifies, as all sums are then 0. Returns -1 when no
// haplotype carries the allele.
int bestHaplotypeForAllele(int column, int columns, int reads, int haplotypes,
                           const std::vector<std::vector<int>>& alleleHaps, const double* readHaplotype,
                           const double* readAllele)
{
    const std::vector<int>& list = alleleHaps[static_cast<size_t>(column)];
    if (list.empty())
        return -1;
    std::vector<double> sums(static_cast<size_t>(haplotypes), 0.0);
    for (int r = 0; r < reads; ++r) {
        const double* row = readAllele + static_cast<size_t>(r) * static_cast<size_t>(columns);
        if (std::isnan(row[0]))
            continue;
        const double v = row[column];
        bool supports = true;
        for (int j = 0; j < columns && supports; ++j)
            supports = j == column || !(row[j] > v - 0.2);
        if (!supports)
            continue;
        const double* hap = readHaplotype + static_cast<size_t>(r) * static_cast<size_t>(haplotypes);
        for (int t : list)
            sums[static_cast<size_t>(t)] += hap[t];
    }
    int best = -1;
    double top = kNegInf;
    for (int t : list)
        if (best < 0 || sums[static_cast<size_t>(t)] > top) {
            best = t;
            top = sums[static_cast<size_t>(t)];
        }
    return best;
}

// Writes the part of the best supporting haplotype that the ALT itself does not show, followed by
// its CIGAR. Column and columns must describe the current layout of alleleMatrix and alleleHaps,
// that is, after limitSiteAlleles.
void Zozivezazo::Engine::addBreakendHaplotype(const Allele& alt, int column, int columns)
{
    const int h = bestHaplotypeForAllele(column, columns, static_cast<int>(realignedClips.size()),
                                         static_cast<int>(haplotypeViews.size()), alleleHaps, likelihoods.data(),
                                         alleleMatrix.data());
    // A breakend no haplotype carries has nothing to describe.
    if (h < 0 || !regionHaplotypes) {
        record.addInfo("BNDHAP", "%s", "");
        return;
    }
    const Haplotype& hap = *(*regionHaplotypes)[static_cast<size_t>(h)];
    const int N = static_cast<int>(hap.len), L = alt.length;
    // L includes the '.'. For a haplotype of 100 bases and L = 12, n is 90: a leading '.' prints
    // bases 10 to 99, a trailing one bases 0 to 89. The clamp to 0 matters because printf treats a
    // negative precision as if none were given.
    const int from = alt.bases[0] == '.' ? L - 2 : 0;
    const int n = N + 2 - L;
    record.addInfo("BNDHAP", "%.*s|%s", std::max(n, 0), hap.bases + from, cigarToString(hap.cigar).c_str());
}

// Fills the confidence buffers in three pieces, the part of the active region before the calling
// span, the span itself and the part after it. The flanks use clips collected from the reads over
// a window 100 bases wider, the span uses regionClips. genotypeRegion calls this once, before the
// first emitRefConfidence.
void Zozivezazo::Engine::prepareRegionRefConfidence(const Interval& activeRegion, const Interval& callingSpan,
                                                    const Interval& readSpan, std::vector<ReadClip>& clips,
                                                    std::list<Read*>& reads)
{
    static NamedTimer* const inactiveTimer = findNamedTimer("calc_inactive");
    TimerScope scope(inactiveTimer);
    // The buffers cover the active region and the calling span together:
    // trimming may put the calling span outside the active region.
    const Locus lo = std::min(activeRegion.start, callingSpan.start);
    const Locus hi = std::max(activeRegion.end, callingSpan.end);
    refConfBase = lo;
    resetConfidenceBuffers(hi - lo);
    const Locus contigEnd = contigLength();
    auto flank = [&](Locus from, Locus to, Locus windowStart, Locus windowEnd) {
        // Where trimming left no flank, or the calling span reaches past the active region, the
        // piece is empty and no clips are collected.
        if (from >= to)
            return;
        windowEnd = std::min(windowEnd, contigEnd);
        collectReadClips(windowStart, windowEnd, static_cast<uint8_t>(min_base_qual), reads, clips, clip_options);
        pairReadClips(clips);
        accumulateRefConfidence(from, to, lo, windowEnd, clips);
    };
    flank(activeRegion.start, callingSpan.start, activeRegion.start > 100 ? activeRegion.start - 100 : 0,
          callingSpan.start + 100);
    accumulateRefConfidence(callingSpan.start, callingSpan.end, lo, readSpan.end, regionClips);
    flank(callingSpan.end, activeRegion.end, callingSpan.end > 100 ? callingSpan.end - 100 : 0, activeRegion.end + 100);
}

void Zozivezazo::Engine::reserveRegionAlleles(VarMap::const_iterator first, VarMap::const_iterator last)
{
    // The padded ALTs of the whole region fit in the buffer, so no ALT view
    // moves while the region is written.
    size_t need = 0;
    // This w covers all entries, also in given mode, where buildSiteAlleles may settle on a
    // shorter one. The sum can thus be too large for a site but not too small.
    for (auto it = first; it != last; ++it) {
        int w = 0;
        for (const VarMapEntry& e : it->second)
            w = std::max(w, e.ref.length);
        for (const VarMapEntry& e : it->second)
            need += builtLength(e, w);
    }
    if (alleleBuffer.size() < need)
        alleleBuffer.resize(need);
    // Reset once per region, not per site: buildSiteAlleles keeps appending, so the ALTs of
    // earlier sites stay intact.
    alleleBufferUsed = 0;
    hapMarks.assign(haplotypeViews.size(), 0);
}

// Fills one row per read and one column per allele, each value being the best likelihood among the
// haplotypes that carry the allele. It also sums each ALT's column into alleleScores, on which
// limitSiteAlleles ranks.
void Zozivezazo::Engine::readAlleleLikelihoods(Locus p, int w, size_t n)
{
    const bool gvcf = emitMode == EMIT_GVCF;
    const size_t H = haplotypeViews.size();
    const size_t R = realignedClips.size();
    const size_t cols = n + 1;
    alleleMatrix.resize(R * cols);
    alleleScores.assign(cols, 0.0);
    // A read takes part if it comes within two bases of the site, counted with its clipped ends
    // unfolded: refStart 1000 and readStart 5 give a start of 995. markReadsNotReaching later
    // applies the strict limits.
    const int64 lo = static_cast<int64>(p) - 2, hi = static_cast<int64>(p) + w + 2;
    for (size_t r = 0; r < R; ++r) {
        double* row = alleleMatrix.data() + r * cols;
        const ReadClip& c = realignedClips[r];
        const int64 us = static_cast<int64>(c.refStart) - c.readStart;
        const int64 ue = static_cast<int64>(c.refEnd) + c.read->length - c.readEnd;
        const double* hap = likelihoods.data() + r * H;
        if (ue <= lo || us >= hi) {
            std::fill(row, row + cols, notReaching());
            continue;
        }
        if (std::isnan(hap[0])) {
            std::fill(row, row + cols, hap[0]);
            continue;
        }
        const size_t real = gvcf ? n : n + 1;  // columns before <NON_REF>
        for (size_t col = 0; col < real; ++col) {
            double best = kNegInf;
            // The reference column uses refHapsAligned instead of alleleHaps[0], so haplotypes
            // clipped at the site do not vouch for the reference. An ALT with an empty list keeps
            // -inf.
            for (int h : col ? alleleHaps[col] : refHapsAligned)
                best = std::max(best, hap[h]);
            row[col] = best;
            alleleScores[col] += best;
        }
        if (gvcf) {
            // No haplotype carries <NON_REF>, so its value is derived from the real columns of the
            // same row, as the second of the two that topTwo picks.
            double top, second;
            topTwo(row, real, top, second);
            row[n] = second;
        }
    }
    alleleScores[0] = 0;
    if (gvcf)
        alleleScores[n] = 0;
}

// Drops the weakest ALTs and compacts alleleMatrix, siteAlleles and alleleHaps alike, so that
// column j + 1 still belongs to siteAlleles[j]. Both n and cols are updated for the caller. A
// max_alt_alleles of 0 or less means no limit.
void Zozivezazo::Engine::limitSiteAlleles(size_t& n, size_t& cols)
{
    const bool gvcf = emitMode == EMIT_GVCF;
    const size_t R = realignedClips.size();
    const size_t M = static_cast<size_t>(std::max(max_alt_alleles, 0));
    const size_t nReal = gvcf ? n - 1 : n;
    if (!(M > 0 && M < nReal))
        return;
    // Lists the surviving columns in ascending order. With three real ALTs, <NON_REF> in column 4
    // and the second ALT dropped, it is {0, 1, 3, 4}.
    std::vector<size_t> keep{0};
    for (size_t a : limitAlleles(alleleScores.data() + 1, nReal, M))
        keep.push_back(a + 1);
    if (gvcf)
        keep.push_back(n);
    const size_t kept = keep.size();
    // The rows shrink in place. As keep ascends and kept is below cols, each write lands at or
    // before the value it reads, so nothing is overwritten before it has been copied.
    for (size_t r = 0; r < R; ++r) {
        const double* from = alleleMatrix.data() + r * cols;
        double* to = alleleMatrix.data() + r * kept;
        for (size_t k = 0; k < kept; ++k)
            to[k] = from[keep[k]];
    }
    for (size_t k = 1; k < kept; ++k) {
        siteAlleles[k - 1] = siteAlleles[keep[k] - 1];
        alleleHaps[k].swap(alleleHaps[keep[k]]);
    }
    n = kept - 1;
    cols = kept;
    siteAlleles.resize(n);
    alleleHaps.resize(cols);
    alleleMatrix.resize(R * cols);
}

// Adds up, per sample, the log10 likelihood of each genotype over the reads, where a read's
// likelihood is the mean over the genotype's allele copies. It has to follow limitSiteAlleles,
// since the number of genotypes depends on cols.
void Zozivezazo::Engine::siteGenotypeLikelihoods(size_t cols)
{
    const size_t R = realignedClips.size();
    const int G = static_cast<int>(genotypeCount(ploidy, static_cast<int>(cols)));
    for (GenotypeLikelihoods& g : sampleLikelihoods) {
        g.log10Likelihoods.assign(static_cast<size_t>(G), 0.0);
        g.ploidy = ploidy;
    }
    const double log10P = log10Cached(ploidy);
    genotypeCounts.resize(cols);
    for (size_t r = 0; r < R; ++r) {
        const double* L = alleleMatrix.data() + r * cols;
        if (std::isnan(L[0]))
            continue;
        // A sample index beyond the last sample is clamped to the last one.
        const size_t s =
            static_cast<size_t>(std::min(readSampleIndex(*realignedClips[r].read), std::max(samples_, 1) - 1));
        if (s >= sampleLikelihoods.size())
            continue;
        double* gl = sampleLikelihoods[s].log10Likelihoods.data();
        if (ploidy == 2) {
            int k = 0;
            // This nesting yields the VCF genotype order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, which gives
            // k its meaning.
            for (size_t a2 = 0; a2 < cols; ++a2)
                for (size_t a1 = 0; a1 <= a2; ++a1)
                    gl[k++] += approxSumLog10(L[a2], L[a1]) - log10P;
        } else {
            firstGenotype(ploidy, genotypeCounts);
            int k = 0;
            do {
                double sum = kNegInf;
                // Each allele is weighted by its copy number: for ploidy 3 and counts {1, 2} the
                // sum stands for (L0 + 2 * L1) / 3 in linear scale.
                for (size_t a = 0; a < cols; ++a)
                    if (genotypeCounts[a] > 0)
                        sum = approxSumLog10(sum, log10Cached(genotypeCounts[a]) + L[a]);
                gl[k++] += sum - log10P;
            } while (nextGenotype(genotypeCounts));
        }
    }
    for (GenotypeLikelihoods& g : sampleLikelihoods) {
        std::vector<double>& v = g.log10Likelihoods;
        const double best = *std::max_element(v.begin(), v.end());
        // Makes the best genotype 0 and rounds the others to tenths, so that -10 times the value
        // is a whole PL: a difference of -1.234 becomes -1.2, a PL of 12.
        for (double& x : v)
            x = std::round(-10 * (x - best)) * -0.1;
    }
}

// Masks reads that do not overlap [p, p + w). It runs after the genotype likelihoods, so a read
// ending one base before the site still counts there but is left out of BNDHAP and of the matrix
// passed to emitVariant. Only column 0 is overwritten.
void Zozivezazo::Engine::markReadsNotReaching(Locus p, int w, size_t cols)
{
    for (size_t r = 0; r < realignedClips.size(); ++r) {
        const ReadClip& c = realignedClips[r];
        const int64 us = static_cast<int64>(c.refStart) - c.readStart;
        const int64 ue = static_cast<int64>(c.refEnd) + c.read->length - c.readEnd;
        if (ue <= static_cast<int64>(p) || us >= static_cast<int64>(p) + w)
            alleleMatrix[r * cols] = notReaching();
    }
}

// Removes the padding shared by all ALTs and returns the new REF length. With w = 5 and paddings
// of 2 and 3, S is 2 and the REF keeps 3 bases. Starting from w - 1 leaves at least one base. A
// breakend is not shortened, but its aux still limits S so that the REF keeps the length it needs.
int Zozivezazo::Engine::trimSiteAlleles(int w, int verdict, int& breakends)
{
    int S = w - 1;
    breakends = 0;
    for (Allele& a : siteAlleles) {
        if (isNonRef(a) || (verdict >= 1 && a.length == 0))
            continue;
        S = std::min(S, a.aux);
        a.aux = 0;
        breakends += isBreakend(a);
    }
    S = std::max(S, 0);
    for (Allele& a : siteAlleles)
        if (a.length != 0 && !isNonRef(a) && !isBreakend(a))
            a.length -= S;
    return w - S;
}

void Zozivezazo::Engine::addBreakendHaplotypes(size_t cols)
{
    // Adds one value for each ALT that still has bases, in ALT order, <NON_REF> included; the
    // empty strings keep the values lined up with the ALTs.
    for (size_t j = 0; j < siteAlleles.size(); ++j) {
        const Allele& a = siteAlleles[j];
        if (a.length == 0)
            continue;
        if (isBreakend(a))
            addBreakendHaplotype(a, static_cast<int>(j) + 1, static_cast<int>(cols));
        else
            record.addInfo("BNDHAP", "%s", "");
    }
}

// Takes the sites of the calling span in ascending order and runs each through allele building,
// likelihoods, QUAL, trimming and emission. The steps share siteAlleles, alleleHaps and
// alleleMatrix, which hold one site at a time, so their order matters. Phasing and writing of held
// records follow after the last site, then the closing reference block.
void Zozivezazo::Engine::genotypeRegion(const Interval& activeRegion, const Interval& callingSpan,
                                        const Interval& readSpan, std::vector<ReadClip>& clips, std::list<Read*>& reads,
                                        VarMap& varMap)
{
    const bool gvcf = emitMode == EMIT_GVCF;
    const Shard& shard = context->shard;
    const bool givenMode = given != nullptr;
    const auto first = varMap.lower_bound(callingSpan.start);
    const auto last = varMap.lower_bound(callingSpan.end);
    reserveRegionAlleles(first, last);

    // The constructor leaves phasing on only where this caller phases.
    const bool phasing = ploidy == 2 && this->phasing != 0;
    std::unique_ptr<Phaser> phaser;
    if (phasing) {
        // While this is set, the records are collected in heldRecords, which the phaser refers to,
        // and written only once phasing is done.
        holdRecords = true;
        if (graph_phasing)
            phaser.reset(new GraphPhaser(haplotypeViews, heldRecords));
        else
            phaser.reset(new BuggyPhaser(haplotypeViews, heldRecords));
    }
    const ReadClipView view = ReadClipView::of(realignedClips);
    const char* sampleName = header->samples.empty() ? "" : header->samples[0].c_str();
    // The first position that neither a record nor a reference block has covered yet. It only
    // moves forward, as a long deletion may reach past the next sites.
    Locus cursor = activeRegion.start;
    bool prepared = false;
    double qual = 0;

    for (auto it = first; it != last; ++it) {
        const Locus p = it->first;
        bool snp = true;
        const int w = buildSiteAlleles(p, it->second, snp);
        if (w == 0)
            continue;
        if (gvcf) {
            // <NON_REF> is carried by no haplotype: its list stays empty.
            siteAlleles.push_back(NonRefAllele);
            alleleHaps.emplace_back();
        }
        size_t n = siteAlleles.size();
        size_t cols = n + 1;

        // Read-allele likelihoods.
        readAlleleLikelihoods(p, w, n);
        // Keep exactly max_alt_alleles ALTs, ties going to the first;
        // <NON_REF> is no candidate and always stays.
        limitSiteAlleles(n, cols);
        // Genotype likelihoods per sample.
        siteGenotypeLikelihoods(cols);

        // Happens only without gVCF, since <NON_REF> otherwise keeps n at 1 or more. With EMIT_ALL
        // a one-base reference record without QUAL is written.
        if (n == 0) {
            if (emitMode == EMIT_ALL) {
                const Allele refAllele(refBases.data() + (p - refStart), 1);
                emitVariant(static_cast<int>(p), &refAllele, &siteAlleles, &sampleLikelihoods, nullptr,
                            std::numeric_limits<double>::quiet_NaN(), &view, alleleMatrix.data());
                cursor = std::max(cursor, p + 1);
            }
            continue;
        }
        // A given ALT that no haplotype carries (one lost with its event at
        // a contig's first bases) scores -inf for every read: its genotypes
        // would be written with PL 2^31-1 and the ALT reads left out, a
        // confident 0/0 the reads never said. The site is a no-call.
        bool unassessed = false;
        for (size_t a = 1; givenMode && a < cols; ++a)
            unassessed |= alleleHaps[a].empty() && !(gvcf && a == n);
        if (unassessed) {
            for (GenotypeLikelihoods& g : sampleLikelihoods)
                g.log10Likelihoods.clear();
            qual = std::numeric_limits<double>::quiet_NaN();
        }
        // A verdict of 0 drops the site, except that given sites are still written. A dropped site
        // leaves cursor alone, so in gVCF mode the next reference block covers it.
        const int verdict =
            unassessed ? 0 : computeSiteQual(siteAlleles, sampleLikelihoods, &qual, emitMode, snp, callConf, emitConf);
        if (verdict == 0 && !givenMode)
            continue;
        if (gvcf) {
            // The confidence buffers are filled only when a first site gets this far; a region
            // without one takes the other path at the end.
            if (!prepared) {
                prepareRegionRefConfidence(activeRegion, callingSpan, readSpan, clips, reads);
                prepared = true;
            }
            if (cursor < p)
                emitRefConfidence(cursor, p, refConfBase);
        }
        markReadsNotReaching(p, w, cols);
        // Trim the common reference suffix the padding added; breakends
        // keep their length and describe their haplotype in BNDHAP.
        int breakends = 0;
        const int L = trimSiteAlleles(w, verdict, breakends);
        // A region across a shard seam is genotyped by both shards; each
        // writes the records whose position lies in its own range (no block
        // covers what a record of the previous shard covers).
        if (p < shard.start || p >= shard.end) {
            if (p < shard.start)
                cursor = std::max(cursor, p + static_cast<Locus>(L));
            continue;
        }
        // One BNDHAP value per written ALT, empty but for breakends.
        if (breakends > 0)
            addBreakendHaplotypes(cols);
        const Allele refAllele(refBases.data() + (p - refStart), L);
        emitVariant(static_cast<int>(p), &refAllele, &siteAlleles, &sampleLikelihoods, nullptr, qual, &view,
                    alleleMatrix.data());
        cursor = std::max(cursor, p + static_cast<Locus>(L));
        // Only heterozygous sites take part in phasing.
        if (phaser && !heldRecords.empty() && isHeterozygous(heldRecords.back(), sampleName))
            phaser->add(siteAlleles, alleleHaps);
    }

    if (phaser) {
        // Phasing has to finish before the records are written, and the phaser is released before
        // heldRecords, which it was built on, is cleared.
        phaser->phase(sampleName);
        phaser.reset();
    }
    if (holdRecords) {
        holdRecords = false;
        for (VCFRecord& rec : heldRecords)
            writeRecord(rec);
        heldRecords.clear();
    }
    if (gvcf) {
        if (!prepared) {
            // The sum is formed in 64 bits so that adding 100 cannot wrap before it is capped at
            // the contig's length.
            const Locus bound =
                static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(activeRegion.end) + 100, contigLength()));
            activeRegionRefConfidence(activeRegion, bound, clips);
        } else if (cursor < activeRegion.end) {
            // Closes the gap after the last record. If that record already reaches the end of the
            // active region, no block is added.
            emitRefConfidence(cursor, activeRegion.end, refConfBase);
        }
    }
}
