// The call step's selection and error rules, name links and locus alleles.

#include "algo/onco/razizazuvizu/oncocallstep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "base/numeric.h"
#include "readdata/reads/read.h"

namespace {

constexpr int kOncoMinScoredLength = 30;

}  // namespace

// The length test holds for both samples; mapping quality and the bad-mate flag are tested for
// tumor clips alone.
bool oncoClipSelected(const ReadClip& clip, bool normal, int minMapQual)
{
    if (clip.length() < kOncoMinScoredLength)
        return false;
    return normal || (clip.read->mapq >= minMapQual && !(clip.read->xflags & XFLAG_BAD_MATE));
}

// The limit falls by 4 per allowed error, one error per started 50 bases up to maxErrors. Length
// 120 gives ceil(2.4) = 3 errors and a limit of -12, or -8 when maxErrors is 2.
double oncoErrorLimit(int length, double maxErrors)
{
    return -4 * std::min(std::ceil(0.02 * length), maxErrors);
}

// The map keeps the first index of each name, and every later clip links to it. With one name at
// 0, 4 and 7, both 4 and 7 point to 0, while 0 points to 7, the last one seen. A name seen once
// keeps -1.
void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates)
{
    mates.assign(clips.size(), -1);
    std::unordered_map<std::string, int> first;
    first.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        auto pib = first.emplace(clips[i].read->name, static_cast<int>(i));
        if (!pib.second) {
            mates[i] = pib.first->second;
            mates[static_cast<size_t>(pib.first->second)] = static_cast<int>(i);
        }
    }
}

// Adds up the bytes build() will take from the arena over [start, end). The padding condition and
// size must stay the same as in build(), or its arena check throws. Duplicate ALTs count too,
// since build() pads before it looks for duplicates.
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

// Call this before the first build() of a region; it overwrites the storage that padded alleles of
// the previous region point into.
void OncoLocusAlleles::beginRegion(const VarMap& variants, Locus start, Locus end, size_t nHaps)
{
    // Sized once: the padded views must stay where they are until the
    // region's records are written.
    arena_.assign(paddedBytes(variants, start, end), 0);
    arenaUsed_ = 0;
    hapBits_.assign(nHaps, 0);
}

// Rewrites the events of one locus so that all ALTs span the longest REF, merges equal ALTs, and
// assigns haplotypes to alleles. From that it derives a clip-by-allele likelihood matrix. Returns
// whether a clip reaches the locus window. The events are changed in place, and a second build()
// on them would pad the shorter ones again.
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
    // Slot 0 holds the haplotypes of REF and slot k + 1 those of altList[k]; the two lists must
    // grow together.
    alleleHaps.resize(1);
    alleleHaps[0].clear();
    for (VarMapEntry& e : events) {
        if (e.alt.length <= 0)
            continue;
        // A marked haplotype carries an event here and so does not count for REF. An event without
        // a haplotype instead gets its REF bases from refAtLocus, from which the padding below is
        // copied.
        if (e.haplotype >= 0)
            hapBits_[static_cast<size_t>(e.haplotype)] = 1;
        else
            e.ref.bases = refAtLocus;
        // REF A with ALT G, next to a longest REF of ACT, becomes ALT GCT with pad 2. The pad
        // bases are read past the event's own REF length, so its bases must be readable up to
        // maxRefLen.
        if (e.ref.length < maxRefLen || e.alt.aux != 0) {
            const int pad = maxRefLen - e.ref.length;
            const size_t need = static_cast<size_t>(e.alt.length + pad);
            if (arenaUsed_ + need > arena_.size())
                throw std::logic_error("assertion \"padded alleles fit the region's arena\" failed");
            char* out = arena_.data() + arenaUsed_;
            // A marked event's ALT starts on the REF's base.
            out[0] = e.alt.aux != 0 ? e.ref.bases[0] : e.alt.bases[0];
            std::memcpy(out + 1, e.alt.bases + 1, static_cast<size_t>(e.alt.length - 1));
            if (pad > 0)
                std::memcpy(out + e.alt.length, e.ref.bases + e.ref.length, static_cast<size_t>(pad));
            // The pad length replaces the old mark in aux; setCalledAlleles() uses it to trim the
            // allele back.
            e.alt = Allele(out, e.alt.length + pad, pad);
            arenaUsed_ += need;
        }
        // Compared after padding, when all ALTs cover the same REF span and equal bases mean the
        // same allele.
        size_t k = 0;
        while (k < altList.size() &&
               !(altList[k].length == e.alt.length &&
                 std::memcmp(altList[k].bases, e.alt.bases, static_cast<size_t>(e.alt.length)) == 0))
            ++k;
        if (k < altList.size()) {
            if (e.haplotype >= 0)
                alleleHaps[k + 1].push_back(e.haplotype);
            continue;
        }
        // With a given source, a haplotype's event can support a listed ALT but not add one, so
        // given events must come earlier in the list. The haplotype stays marked and is not
        // credited to REF.
        if (givenSource && e.haplotype >= 0)
            continue;
        altList.push_back(e.alt);
        // Points into events, so that vector must not reallocate while altEvents is in use.
        altEvents.push_back(&e);
        alleleHaps.emplace_back();
        if (e.haplotype >= 0)
            alleleHaps.back().push_back(e.haplotype);
    }
    // The haplotypes left unmarked support REF. The same pass clears the marks, leaving them ready
    // for the next locus.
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
    // REF keeps first place and the ALTs follow in base order. The number beside each string is
    // still its allele index, so the matrix columns are not reordered.
    std::sort(sortedAlleles.begin() + 1, sortedAlleles.end());

    // The clips whose projected read extent reaches the window
    // [L - 2, L + maxRefLen + 2), in the unsigned arithmetic of positions.
    bool overlap = false;
    const size_t R = clips.size(), A = alleleCount();
    const uint32_t windowEnd = static_cast<uint32_t>(L) + static_cast<uint32_t>(maxRefLen) + 2;
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = clips[r];
        // Drops the overlap, downsample and mate results of the previous locus and keeps the two
        // filter bits, which hold across loci.
        clipstatus[r] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER;
        // Extends the aligned span by the read bases outside the clip: refStart 1000 with
        // readStart 10 projects to 990.
        const uint32_t first = c.refStart - static_cast<uint32_t>(c.readStart);
        const uint32_t last = c.refEnd + static_cast<uint32_t>(c.read->length) - static_cast<uint32_t>(c.readEnd);
        // Adding 2 to last, rather than taking 2 from L, avoids an unsigned underflow at the first
        // two positions. For L = 100 and maxRefLen 1 the window is [98, 103).
        if (first < windowEnd && static_cast<uint32_t>(L) < last + 2) {
            clipstatus[r] |= CLIP_ALLELE_OVERLAP;
            overlap = true;
        }
    }
    constexpr int kScored = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER | CLIP_ALLELE_OVERLAP;
    // Rows of clips that are not scored here stay NaN, which removeOverlappingMates() checks for.
    likelihoods.assign(R * A, std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < R && nHaps > 0; ++r) {
        const double* H = hapLikelihoods.data() + r * nHaps;
        if ((clipstatus[r] & kScored) != kScored || std::isnan(H[0]))
            continue;
        for (size_t a = 0; a < A; ++a) {
            // An allele takes the likelihood of its best haplotype. One without haplotypes, such
            // as a given ALT that was not assembled, stays at minus infinity.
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
    // The allele bases are printed by length because they are views into longer sequences; the
    // position is shown 1-based.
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

// Low when the counts look like one allele or an even pair. The first term is the reads off the
// top allele, the second reaches 0 when the runner-up holds half. {10,4,1} of 15 scores min(5, 7)
// = 5, and {8,7} scores min(7, 1) = 1. total must be the sum of counts.
int alleleCountScore(const std::vector<int>& counts, int total)
{
    int first = 0, second = 0;
    for (int c : counts) {
        if (c > first) {
            second = first;
            first = c;
        } else if (c > second) {
            second = c;
        }
    }
    return std::min(total - first, total - 2 * second);
}

// Returns a draw that is also the next state. State 1 with 10 remaining gives 65441 % 32749 =
// 32692, then 2. remaining must not be 0. The remainder takes the sign of t, so a product that
// wraps negative gives a draw of 0 or below.
int32_t nextDownsampleDraw(int32_t state, int32_t remaining)
{
    // The products wrap in 32 bits: computed unsigned, read back signed.
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(state) * 32719u + 32722u);
    return (t % 32749) % remaining;
}

namespace {

// The confident allele of a row: the best when it beats the second by more
// than 0.2; -1 otherwise.
int confidentAllele(const double* row, size_t nAllele)
{
    int best, second;
    pickBestTwo(row, static_cast<int>(nAllele), 1e-6, best, second);
    // Written as a negated comparison so that a NaN difference, as between two minus infinities,
    // also yields -1.
    if (best < 0 || second < 0 || !(row[best] - row[second] > 0.2))
        return -1;
    return best;
}

}  // namespace

// Removes part of one sample's clips to model a contaminating fraction. It counts the confident
// clips per allele, picks the removal that leaves the cleanest allele balance, then flags the
// clips that stay. Clips of the other sample, or lacking a mask bit, are left alone. Returns the
// number removed.
int contaminationDownsample(const OncoLocusReads& reads, std::vector<int>& clipstatus, int mask, bool tumor,
                            double fraction, const std::vector<std::pair<std::string, int>>& sortedAlleles, int mode,
                            FILE* trace)
{
    const std::vector<ReadClip>& clips = *reads.clips;
    const std::vector<double>& M = *reads.likelihoods;
    const size_t R = clips.size(), A = reads.nAllele;
    if (M.size() != R * A)
        throw std::logic_error("assertion \"(int)readLikelihoods.size() == nRead * nAllele\" failed");
    auto eligible = [&](size_t r) { return ((*reads.tumor)[r] != 0) == tumor && (clipstatus[r] & mask) == mask; };
    std::vector<int> bestAllele(R, -1), counts(A, 0);
    int total = 0;
    for (size_t r = 0; r < R; ++r) {
        if (!eligible(r))
            continue;
        const int a = confidentAllele(M.data() + r * A, A);
        if (a >= 0) {
            bestAllele[r] = a;
            ++counts[static_cast<size_t>(a)];
            ++total;
        }
    }
    // Truncated: 50 clips at 0.03 give 1. half is then 0, so just the pairs of an allele with
    // itself can change the counts.
    const int numReadsToRemove = static_cast<int>(total * fraction);
    std::vector<int> target = counts;
    if (numReadsToRemove > 0 && A >= 2) {
        int bestScore = alleleCountScore(counts, total);
        const int half = numReadsToRemove / 2;
        std::vector<int> next(A);
        // Tries taking the whole removal from one allele or half from each of two. For counts
        // {40,10} and 10 to remove, the score starts at 10; {35,5} scores 5 and {40,0} scores 0,
        // so the second allele loses all its clips.
        for (const auto& x : sortedAlleles)
            for (const auto& y : sortedAlleles) {
                const size_t a = static_cast<size_t>(x.second), b = static_cast<size_t>(y.second);
                next = counts;
                if (a == b) {
                    next[a] = std::max(0, next[a] - numReadsToRemove);
                } else {
                    next[a] = std::max(0, next[a] - half);
                    next[b] = std::max(0, next[b] - half);
                }
                int sum = 0;
                for (int c : next)
                    sum += c;
                const int score = alleleCountScore(next, sum);
                // Strictly lower, so the first pair in sortedAlleles order wins a tie. If no pair
                // improves the score, target stays equal to counts and nothing is removed.
                if (score < bestScore) {
                    bestScore = score;
                    target = next;
                }
            }
    }
    std::vector<int> toRemove(A), remaining = counts, seed(A);
    for (size_t a = 0; a < A; ++a) {
        toRemove[a] = counts[a] - target[a];
        // Seeded from the counts alone, so the same input removes the same clips on every run.
        seed[a] = static_cast<int32_t>(static_cast<uint32_t>(counts[a]) * 32719u + static_cast<uint32_t>(toRemove[a]));
    }
    if (trace && numReadsToRemove > 0) {
        fprintf(trace, "DOWNSAMPLE %s total %d remove %d:", tumor ? "tumor" : "normal", total, numReadsToRemove);
        for (size_t a = 0; a < A; ++a)
            fprintf(trace, " %d->%d", counts[a], target[a]);
        fputc('\n', trace);
    }
    int removed = 0;
    for (size_t r = 0; r < R; ++r) {
        if (!eligible(r))
            continue;
        const int a = bestAllele[r];
        bool keep = true;
        // Clips without a confident allele were not counted and are kept.
        if (a >= 0) {
            const size_t k = static_cast<size_t>(a);
            // Walks the allele's clips, removing one when the draw falls below the number still to
            // remove. Once that number equals the clips remaining, any draw is below it, so the
            // target is met exactly.
            if (mode != 0) {
                if (toRemove[k] > 0) {
                    const int32_t d = nextDownsampleDraw(seed[k], remaining[k]);
                    seed[k] = d;
                    if (d < toRemove[k]) {
                        keep = false;
                        --toRemove[k];
                    }
                }
                --remaining[k];
            } else if (toRemove[k] > 0) {
                // Mode 0 makes no draws and removes the allele's first clips in clip order.
                keep = false;
                --toRemove[k];
            }
        }
        if (keep)
            clipstatus[r] |= CLIP_ALLELE_PASS_DOWNSAMPLE;
        else
            ++removed;
    }
    return removed;
}

// Keeps two clips of one read name from both counting where they cover the same locus. mates must
// hold the links made by linkClipsByName(); it serves as scratch space during the walk and has its
// links rebuilt at the end.
void removeOverlappingMates(Locus L, const OncoLocusReads& reads, std::vector<int>& mates, std::vector<int>& clipstatus)
{
    const std::vector<ReadClip>& clips = *reads.clips;
    const std::vector<double>& M = *reads.likelihoods;
    const size_t R = clips.size(), A = reads.nAllele;
    const int n = static_cast<int>(R);
    // Keeps just the links to an earlier clip, so the first clip of a name has -1 and its slot is
    // free. Using >= also clears a self-link left by the previous locus.
    for (int i = 0; i < n; ++i)
        if (mates[static_cast<size_t>(i)] >= i)
            mates[static_cast<size_t>(i)] = -1;
    auto bestOf = [&](size_t r) {
        int best, second;
        pickBestTwo(M.data() + r * A, static_cast<int>(A), 2e-6, best, second);
        return best;
    };
    auto covers = [L](const ReadClip& c) { return c.refStart <= L && L < c.refEnd; };
    for (size_t i = 0; i < R; ++i) {
        if (!(clipstatus[i] & CLIP_ALLELE_PASS_DOWNSAMPLE))
            continue;
        // The downsample flag may therefore be set just on clips with a scored row.
        if (std::isnan(M[i * A]))
            throw std::logic_error("assertion \"!std::isnan(*t)\" failed");
        clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP;
        const int j = mates[i];
        // The first clip of a name records itself in its own slot when it passes.
        if (j < 0) {
            mates[i] = static_cast<int>(i);
            continue;
        }
        const int k = mates[static_cast<size_t>(j)];
        // The first clip did not pass, so this one takes the slot and later clips of the name are
        // compared with it.
        if (k < 0) {
            mates[static_cast<size_t>(j)] = static_cast<int>(i);
            continue;
        }
        const size_t kk = static_cast<size_t>(k);
        // Mates conflict just where both aligned spans, end exclusive, contain L; otherwise both
        // keep their flag.
        if (!(clipstatus[kk] & CLIP_ALLELE_PASS_DOWNSAMPLE) || !covers(clips[i]) || !covers(clips[kk]))
            continue;
        const int a = bestOf(i), b = bestOf(kk);
        if (a < 0 || b < 0)
            continue;
        if (a == b) {
            // On the same allele the higher likelihood stays; on a tie the later clip does.
            if (M[kk * A + static_cast<size_t>(a)] > M[i * A + static_cast<size_t>(a)])
                clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
            else
                clipstatus[kk] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if ((*reads.tumor)[i]) {
            // Tumor mates that disagree are both dropped.
            clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
            clipstatus[kk] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if (b != 0) {
            // In the normal sample the ALT evidence is kept: the earlier clip stays if its allele
            // is not REF, otherwise the later one, whose allele must then be an ALT.
            clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else {
            clipstatus[kk] &= ~CLIP_ALLELE_PASS_OVERLAP;
        }
    }
    // Points each linked clip's partner back at it. For the pair 2 and 5 this restores 2 to 5 and
    // 5 to 2, whichever of them passed, so the next locus can start from the links again.
    for (size_t j = 0; j < R; ++j) {
        const int c = mates[j];
        if (c >= 0)
            mates[static_cast<size_t>(c)] = static_cast<int>(j);
    }
}

// Adds the annotations and filters that depend on how many calls the region has. infos must run
// parallel to records, and this has to come after the per-call filters, since it also writes them
// out.
void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<OncoCallInfo>& infos, bool detectPon)
{
    const size_t n = records.size();
    if (n == 0)
        return;
    int minEd = 0, maxEd = 0;
    for (size_t i = 1; i < n; ++i) {
        // Distances are measured from the first record, not between neighbours: positions 100, 105
        // and 130 give 5 and 30.
        const int d = static_cast<int>(records[i].pos - records[0].pos);
        minEd = i == 1 ? d : std::min(minEd, d);
        maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    const bool clustered = n > 1 && maxEd > 2;
    for (size_t i = 0; i < n; ++i) {
        VCFRecord& rec = records[i];
        OncoCallInfo& info = infos[i];
        rec.addInfoInt("ECNT", static_cast<int>(n));
        if (n == 1) {
            rec.addInfoText("MIN_ED", ".");
            rec.addInfoText("MAX_ED", ".");
        } else {
            rec.addInfoInt("MIN_ED", minEd);
            rec.addInfoInt("MAX_ED", maxEd);
        }
        if (!detectPon) {
            // Two or more calls with an ALT read in the normal get one filter; without such a read
            // it takes three calls to get the other.
            if (!info.filters.contains(FILTER_ALT_ALLELE_IN_NORMAL) && n >= 2) {
                if (info.normalAltCount >= 1)
                    info.filters.insert(FILTER_MULTI_EVENT_ALT_ALLELE_IN_NORMAL);
                else if (n >= 3)
                    info.filters.insert(FILTER_HOMOLOGOUS_MAPPING_EVENT);
            }
            if (clustered)
                info.filters.insert(FILTER_CLUSTERED_EVENTS);
        }
        info.filters.writeTo(rec);
    }
}

// Tries the lengths that divide n, shortest first, comparing each base with the one a unit
// earlier. ACACAC gives 2; ACACA gives 5, as no shorter repeat fills it exactly.
int smallestRepeatUnit(const char* bases, int n)
{
    for (int i = 1; i <= n / 2; ++i) {
        if (n % i != 0)
            continue;
        int j = i;
        while (j < n && bases[j] == bases[j - i])
            ++j;
        if (j == n)
            return i;
    }
    return n;
}

// Counts the repeat units of an insertion or deletion, continuing into the haplotype from p. REF A
// and ALT ACA with CACACAG at p give unit CA, a REF count of 3 and an ALT count of 4. Alleles of
// equal length return the default result.
OncoRepeat shortTandemRepeat(const Allele& ref, const Allele& alt, const char* hapBases, int64_t hapLength, int64_t p)
{
    OncoRepeat out;
    const int nR = ref.length, nA = alt.length;
    if (nR == nA || nR < 1 || nA < 1)
        return out;
    const char* seq = nR > nA ? ref.bases : alt.bases;
    const int n = std::max(nR, nA);
    if (n < 2)
        return out;
    // The shared leading base is skipped, and the longer allele defines the unit. The check above
    // keeps n - 1 at 1 or more, so u is not 0 in the remainders below.
    const int u = smallestRepeatUnit(seq + 1, n - 1);
    const std::string_view unit(seq + 1, static_cast<size_t>(u));
    auto matching = [&](const char* b, int len) {
        int k = 0;
        while (k < len && b[k] == unit[static_cast<size_t>(k % u)])
            ++k;
        return k;
    };
    const int refN = nR - 1, altN = nA - 1;
    const int refMatch = matching(ref.bases + 1, refN), altMatch = matching(alt.bases + 1, altN);
    // phase is where in the unit the allele stopped: after CA of the unit CAG the next base
    // expected is G. A p outside the haplotype gives 0.
    auto ext = [&](int phase) {
        int64_t k = 0;
        while (p + k >= 0 && p + k < hapLength && hapBases[p + k] == unit[static_cast<size_t>((phase + k) % u)])
            ++k;
        return static_cast<int>(k);
    };
    int refUnits, refCount;
    if (refMatch == refN) {
        refUnits = refN / u;
        refCount = (ext(refN % u) + refN) / u - refUnits;
    } else {
        refUnits = refMatch / u;
        refCount = 0;
    }
    const int altTotal = altMatch == altN ? ext(altN % u) + altN : altMatch;
    // The units inside REF come off both counts. REF ACACA and ALT A, with six matching bases at
    // p, give 3 and 1.
    const int altCount = altTotal / u - refUnits;
    out.refCount = refCount;
    out.altCount = altCount;
    if (refCount != 0 && altCount != 0) {
        out.unitLength = u;
        out.unit = unit;
        out.written = true;
    }
    return out;
}

void setCalledAlleles(VCFRecord& rec, const VarMapEntry& event, const Allele& called, const char* refAtL, int maxRefLen)
{
    if (called.aux == 0) {
        rec.ref = event.ref;
        rec.alts.push_back(called);
    } else {
        // Undoes the padding of build(): GCT with pad 2 and maxRefLen 3 is written as REF length 1
        // and ALT G.
        rec.ref = Allele(refAtL, maxRefLen - called.aux);
        rec.alts.push_back(Allele(called.bases, called.length - called.aux));
    }
}
