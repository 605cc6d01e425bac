// The call step's selection and error rules, name links and locus alleles.

#include "algo/onco/oncocallstep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "readdata/reads/read.h"

namespace {

constexpr int kOncoMinScoredLength = 30;

}  // namespace

bool oncoClipSelected(const ReadClip& clip, bool normal, int minMapQual)
{
    if (clip.length() < kOncoMinScoredLength)
        return false;
    return normal || (clip.read->mapq >= minMapQual && !(clip.read->xflags & XFLAG_BAD_MATE));
}

double oncoErrorLimit(int length, double maxErrors)
{
    // With maxErrors 3 or more, 120 bases give ceil(2.4) = 3 and a limit of -12; with maxErrors 2
    // the limit is -8.
    return -4 * std::min(std::ceil(0.02 * length), maxErrors);
}

void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates)
{
    mates.assign(clips.size(), -1);
    std::unordered_map<std::string, int> first;
    first.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // emplace leaves an existing entry alone, so the map holds the first index of a name
        // throughout. Three clips of one name at 0, 1, 2 end with mates 2, 0, 0: the links are
        // mutual for a pair but not beyond it.
        auto pib = first.emplace(clips[i].read->name, static_cast<int>(i));
        if (!pib.second) {
            mates[i] = pib.first->second;
            mates[static_cast<size_t>(pib.first->second)] = static_cast<int>(i);
        }
    }
}

// Must count by the same condition and size as the padding step of build, which throws when the
// arena runs out. With REF lengths 3 and 1 at a locus, a one-base ALT on the shorter REF takes 1 +
// 3 - 1 = 3 bytes.
size_t OncoLocusAlleles::paddedBytes(const VarMap& variants, Locus start, Locus end)
{
    size_t bytes = 0;
    for (auto it = variants.lower_bound(start); it != variants.end() && it->first < end; ++it) {
        int longest = 0;
        for (const VarMapEntry& e : it->second)
            longest = std::max(longest, e.ref.length);
        for (const VarMapEntry& e : it->second)
            if (e.alt.length > 0 && (e.ref.length < longest || e.alt.aux != 0))
                bytes += static_cast<size_t>(e.alt.length + longest - e.ref.length);
    }
    return bytes;
}

void OncoLocusAlleles::beginRegion(const VarMap& variants, Locus start, Locus end, size_t nHaps)
{
    // Sized once: the padded views must stay where they are until the
    // region's records are written.
    arena_.assign(paddedBytes(variants, start, end), 0);
    arenaUsed_ = 0;
    hapBits_.assign(nHaps, 0);
}

// Works in order: the longest REF, the padded and merged ALTs, the haplotypes left for allele 0,
// the sorted texts, the clip overlaps, the likelihoods. Afterwards altList may point into the
// arena and altEvents points into `events`, so neither may be moved or freed while they are in
// use. The arena fills up over the loci of a region, so beginRegion has to come first.
bool OncoLocusAlleles::build(Locus L, const std::vector<ReadClip>& clips, size_t nHaps,
                             std::vector<VarMapEntry>& events, bool givenSource, const char* refAtLocus,
                             const std::vector<double>& hapLikelihoods, std::vector<int>& clipstatus)
{
    if (hapBits_.size() < nHaps)
        hapBits_.resize(nHaps, 0);
    maxRefLen = 0;
    longestRef = Allele();
    for (const VarMapEntry& e : events)
        if (e.ref.length > maxRefLen) {
            maxRefLen = e.ref.length;
            longestRef = e.ref;
        }
    altList.clear();
    altEvents.clear();
    // Slot 0 belongs to the reference; each new ALT appends one list, which keeps alleleHaps[k +
    // 1] in step with altList[k].
    alleleHaps.resize(1);
    alleleHaps[0].clear();
    for (VarMapEntry& e : events) {
        // Skipped before its haplotype is marked, so a haplotype with no other event here is
        // counted under allele 0.
        if (e.alt.length <= 0)
            continue;
        if (e.haplotype >= 0)
            hapBits_[static_cast<size_t>(e.haplotype)] = 1;
        else
            e.ref.bases = refAtLocus;
        // Brings the ALT to the span of the longest REF by appending the reference bases its own
        // REF does not cover. With a longest REF of ACG, an A to T event has pad 2 and its ALT
        // becomes TCG. The copy reads beyond e.ref.length, so the REF bases must continue in
        // memory for maxRefLen bases.
        if (e.ref.length < maxRefLen || e.alt.aux != 0) {
            const int pad = maxRefLen - e.ref.length;
            const size_t need = static_cast<size_t>(e.alt.length + pad);
            // Growing the arena here would move it and leave the ALT views of earlier events
            // dangling, hence an error instead.
            if (arenaUsed_ + need > arena_.size())
                throw std::logic_error("assertion \"padded alleles fit the region's arena\" failed");
            char* out = arena_.data() + arenaUsed_;
            // A marked event's ALT starts on the REF's base.
            out[0] = e.alt.aux != 0 ? e.ref.bases[0] : e.alt.bases[0];
            std::memcpy(out + 1, e.alt.bases + 1, static_cast<size_t>(e.alt.length - 1));
            if (pad > 0)
                std::memcpy(out + e.alt.length, e.ref.bases + e.ref.length, static_cast<size_t>(pad));
            // The marker in aux gives way to the pad count, while e.ref keeps its length; a second
            // build on the same events would pad them again.
            e.alt = Allele(out, e.alt.length + pad, pad);
            arenaUsed_ += need;
        }
        size_t k = 0;
        // Compared after padding, so events with different REF lengths merge when they leave the
        // same sequence over the common span.
        while (k < altList.size() &&
               !(altList[k].length == e.alt.length &&
                 std::memcmp(altList[k].bases, e.alt.bases, static_cast<size_t>(e.alt.length)) == 0))
            ++k;
        if (k < altList.size()) {
            if (e.haplotype >= 0)
                alleleHaps[k + 1].push_back(e.haplotype);
            continue;
        }
        // An ALT counts as given if an earlier event put it in altList, so given events must
        // precede the haplotype events that match them. The haplotype of a dropped ALT stays
        // marked and therefore does not fall to allele 0 either.
        if (givenSource && e.haplotype >= 0)
            continue;
        altList.push_back(e.alt);
        altEvents.push_back(&e);
        alleleHaps.emplace_back();
        if (e.haplotype >= 0)
            alleleHaps.back().push_back(e.haplotype);
    }
    // Reading the bits also resets them, which leaves them clear for the next locus; haplotype
    // indexes must be below nHaps for this to hold.
    for (size_t i = 0; i < nHaps; ++i) {
        if (hapBits_[i])
            hapBits_[i] = 0;
        else
            alleleHaps[0].push_back(static_cast<int>(i));
    }
    sortedAlleles.clear();
    sortedAlleles.emplace_back(
        longestRef.bases ? std::string(longestRef.bases, static_cast<size_t>(longestRef.length)) : std::string(), 0);
    for (size_t k = 0; k < altList.size(); ++k)
        sortedAlleles.emplace_back(std::string(altList[k].bases, static_cast<size_t>(altList[k].length)),
                                   static_cast<int>(k + 1));
    // Sorting starts after the REF to keep it in front. The index travels with its text: ALTs T
    // and C become (C, 2), (T, 1).
    std::sort(sortedAlleles.begin() + 1, sortedAlleles.end());

    // The clips whose projected read extent reaches the window
    // [L - 2, L + maxRefLen + 2), in the unsigned arithmetic of positions.
    bool overlap = false;
    const size_t R = clips.size(), A = alleleCount();
    const uint32_t windowEnd = static_cast<uint32_t>(L) + static_cast<uint32_t>(maxRefLen) + 2;
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = clips[r];
        // Keeps the two per-region bits and drops whatever the previous locus set.
        clipstatus[r] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER;
        // Extends the aligned part over the unaligned read ends: refStart 100 with readStart 5
        // gives 95.
        const uint32_t first = c.refStart - static_cast<uint32_t>(c.readStart);
        const uint32_t last = c.refEnd + static_cast<uint32_t>(c.read->length) - static_cast<uint32_t>(c.readEnd);
        // Adding 2 to `last` rather than taking it from L keeps the test from wrapping at L = 0 or
        // 1.
        if (first < windowEnd && static_cast<uint32_t>(L) < last + 2) {
            clipstatus[r] |= CLIP_ALLELE_OVERLAP;
            overlap = true;
        }
    }
    constexpr int kScored = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER | CLIP_ALLELE_OVERLAP;
    likelihoods.assign(R * A, std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < R && nHaps > 0; ++r) {
        const double* H = hapLikelihoods.data() + r * nHaps;
        // The first haplotype's entry stands for the clip's whole row: NaN there leaves the clip
        // NaN for all alleles.
        if ((clipstatus[r] & kScored) != kScored || std::isnan(H[0]))
            continue;
        for (size_t a = 0; a < A; ++a) {
            // An allele takes its best haplotype: values -7 and -5 give -5. One with no haplotypes
            // stays at minus infinity, distinct from the NaN of an unscored clip.
            double best = -std::numeric_limits<double>::infinity();
            for (int h : alleleHaps[a])
                if (H[h] > best)
                    best = H[h];
            likelihoods[r * A + a] = best;
        }
    }
    return overlap;
}

void OncoLocusAlleles::trace(FILE* out, Locus L) const
{
    // Prints the position 1-based. The precision bounds the text by the allele's length, as a view
    // need not end in a zero byte.
    fprintf(out, "LOCUS %u REF %.*s H", L + 1, longestRef.length, longestRef.bases ? longestRef.bases : "");
    for (int h : alleleHaps[0])
        fprintf(out, " %d", h);
    for (size_t k = 0; k < altList.size(); ++k) {
        fprintf(out, " ALT%zu %.*s H", k + 1, altList[k].length, altList[k].bases);
        for (int h : alleleHaps[k + 1])
            fprintf(out, " %d", h);
    }
    fputc('\n', out);
}
