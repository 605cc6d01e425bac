// The TNsnv per-locus call: mates resolved in both pileups, the pileups
// counted, each alternate base scored and tested, and at most one
// candidate per locus reported.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "algo/onco/medianmad.h"
#include "algo/onco/tnsnv/tnsnv.h"
#include "readdata/vcf/vcfline.h"

using namespace tnsnv;

namespace {

inline bool inClass(const TNsnv::PileupElement& e, uint32_t mask)
{
    return (e.flags & mask) == mask;
}

// A deletion is an allele of its own.
inline int alleleOf(const TNsnv::PileupElement& e)
{
    return (e.flags & TNsnv::EL_BASE) ? e.base : 4;
}

}  // namespace

// Computes log10(10^x + 10^y) without leaving log space. Factoring out the larger value keeps the
// exponent at or below zero, so pow cannot overflow. For -2 and -4 the result is -2 + log10(1.01),
// about -1.996.
double logSumPair(double x, double y)
{
    double hi = std::max(x, y), lo = std::min(x, y);
    return hi + log10(1 + pow(10.0, lo - hi));
}

// Lends the engine's mate map to the shared routine. callLocus sends the normal pileup through
// here too, despite the name.
void TNsnv::Engine::resolveTumorOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonReference)
{
    resolveMateOverlaps(pileup, refCode, keepNonReference, mates_);
}

// Leaves at most one kept element per read name, so that a fragment whose mates both cover the
// locus is not counted twice. Losers stay in the vector without EL_KEPT; the map holds the index
// of the element currently kept for a name. With reference A and mates reading A and C,
// keepNonReference keeps the C whatever the qualities, while without it both are dropped.
void TNsnv::resolveMateOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonReference,
                                std::unordered_map<std::string_view, size_t>& mates_)
{
    mates_.clear();
    for (size_t i = 0; i < pileup.size(); ++i) {
        PileupElement& e = pileup[i];
        e.flags |= EL_KEPT;
        // The key is a view of the read's own name, so the reads must outlive this pass. emplace
        // leaves an existing entry alone and returns it, which is how the second mate finds the
        // first.
        auto found = mates_.emplace(std::string_view(e.read->name), i);
        if (found.second)
            continue;
        PileupElement& j = pileup[found.first->second];
        if (alleleOf(e) == alleleOf(j)) {
            // On equal quality the earlier element stays, so pileup order settles ties.
            if (e.quality > j.quality) {
                j.flags &= ~EL_KEPT;
                found.first->second = i;
            } else {
                e.flags &= ~EL_KEPT;
            }
        } else if (!keepNonReference) {
            // Erasing the entry matters: a later element of the same name would otherwise be
            // compared with a dropped one.
            e.flags &= ~EL_KEPT;
            j.flags &= ~EL_KEPT;
            mates_.erase(found.first);
        } else if (alleleOf(e) == refCode) {
            e.flags &= ~EL_KEPT;
        } else {
            // Also reached when the mates differ from the reference and from each other; the later
            // one then wins.
            j.flags &= ~EL_KEPT;
            found.first->second = i;
        }
    }
}

void TNsnv::Engine::callLoci()
{
    for (size_t i = 0; i < loci_.size(); ++i)
        if (locusMask_[i] == 0)
            callLocus(i);
}

// Fills the counters through nested tests, so the later ones cover subsets of the earlier ones. It
// must follow the resolving of mates, since the deletion count reads EL_KEPT, and precede
// evaluateBase, which reads the tallies.
void TNsnv::Engine::countPileups(SiteStats& site, std::vector<PileupElement>& tumor, std::vector<PileupElement>& normal)
{
    for (const PileupElement& e : tumor) {
        if ((e.flags & 0x208) == 0x208)
            ++site.tInsCount;
        if ((e.flags & EL_KEPT) && (e.flags & 0x180) != 0x80)
            ++site.tDelCount;
    }
    site.tElementCount = tumor.size();
    site.nElementCount = normal.size();
    for (const PileupElement& e : normal) {
        if (!inClass(e, CLASS_WITH_BASE))
            continue;
        ++site.nBases;
        if (!inClass(e, CLASS_QUALIFIED))
            continue;
        ++site.totalReads;
        ++site.nQualBases;
        const bool mapped = e.read->mapq != 0;
        if (!mapped) {
            ++site.mapQ0Reads;
            ++site.nMapq0Bases;
        }
        if (mapped || owner->countMapq0Bases)
            site.normalAlleleTally.add(e.base, e.quality);
        if (!inClass(e, CLASS_FINAL))
            continue;
        ++site.normalDepth;
        site.nQ20Count += e.quality > 19 ? 1 : 0;
        site.nClippedBases += (e.flags & EL_CLEAN) ? 0 : 1;
    }
    for (const PileupElement& e : tumor) {
        if (!inClass(e, CLASS_WITH_BASE))
            continue;
        ++site.tBases;
        if (!inClass(e, CLASS_QUALIFIED))
            continue;
        ++site.totalReads;
        ++site.tQualBases;
        // Unlike the normal tally, this one has a quality floor, and a base whose quality equals
        // alleleSumMinQual is left out.
        if (e.read->mapq != 0 && e.quality > owner->alleleSumMinQual)
            site.tumorAlleleTally.add(e.base, e.quality);
        if (e.read->mapq == 0) {
            ++site.mapQ0Reads;
            ++site.tMapq0Bases;
        }
        if (!inClass(e, CLASS_FINAL))
            continue;
        ++site.tumorDepth;
        site.tQ20Count += e.quality > 19 ? 1 : 0;
        site.tClippedBases += (e.flags & EL_CLEAN) ? 0 : 1;
    }
    site.tClipDepth = site.tumorDepth;
    site.nClipDepth = site.normalDepth;
}

// Calls one surviving locus from its two pileups. Mates are resolved before counting, and the
// tumor pileup is sorted before evaluateBase because the contamination score there depends on
// element order.
void TNsnv::Engine::callLocus(size_t index)
{
    const LocusState& locus = loci_[index];
    // The prefix counts the surviving loci before this one, which is also the slot collectRead
    // filled. With masks 0, 4, 0 the prefixes are 0, 1, 1 and the third locus uses slot 1.
    const size_t v = static_cast<size_t>(stage2Prefix_[index]);
    std::vector<PileupElement>& tumor = tumorPileups_[v];
    std::vector<PileupElement>& normal = normalPileups_[v];
    const int r = codeOf(refAt(locus.position));
    resolveTumorOverlaps(tumor, r, owner->detect_pon);
    resolveTumorOverlaps(normal, r, true);

    SiteStats& site = site_;
    site = SiteStats();
    site.position = locus.position;
    site.refBase = locus.refBase;
    site.flags = locus.flags;
    site.dbsnpId = locus.dbsnpId ? locus.dbsnpId : "";
    site.ponLine = locus.ponLine;
    for (int k = 0; k < 4; ++k) {
        site.candidates[k].status = locus.stageStatus[k];
        site.candidates[k].tumorF = locus.stageFraction[k];
        site.candidates[k].initTumorLod = locus.stageLod[k];
    }
    countPileups(site, tumor, normal);

    // Quality descending, then base, then mapping quality descending.
    std::stable_sort(tumor.begin(), tumor.end(), [](const PileupElement& a, const PileupElement& b) {
        if (a.quality != b.quality)
            return a.quality > b.quality;
        if (a.base != b.base)
            return a.base < b.base;
        return a.read->mapq > b.read->mapq;
    });
    size_t nFinal = 0;
    for (const PileupElement& e : tumor)
        nFinal += inClass(e, CLASS_FINAL) ? 1 : 0;
    for (int k = 0; k < 4; ++k)
        evaluateBase(site, r, k, tumor, normal, nFinal);
    chooseAndWrite(site);
}

// Scores base k as the alternate and stores the result in its candidate. The early returns leave a
// status that chooseAndWrite skips, while out_all_locus lets a weak candidate run on so that its
// numbers are filled in.
void TNsnv::Engine::evaluateBase(SiteStats& site, int r, int k, const std::vector<PileupElement>& tumor,
                                 const std::vector<PileupElement>& normal, size_t nFinal)
{
    CandidateStats& c = site.candidates[k];
    const TNsnv& a = *owner;
    // The verdicts of the two screens are wiped so that they can be reached again from the pileup.
    // The reference base keeps its own status and leaves just below.
    c.status &= ~(CANDIDATE_LOW_FRACTION | CANDIDATE_LOW_INIT_LOD);
    c.altBase = codeBase[k];
    if (c.status != CANDIDATE_OPEN)
        return;
    // Fraction and initial score over the final elements.
    uint64_t nr = 0, na = 0;
    for (const PileupElement& e : tumor)
        if (inClass(e, CLASS_FINAL)) {
            nr += e.base == r;
            na += e.base == k;
        }
    if (nr + na == 0) {
        if (!a.out_all_locus) {
            c.status = CANDIDATE_LOW_FRACTION;
            return;
        }
        c.tumorF = 0;
    } else {
        // Other alleles stay out of the denominator: 6 reference, 2 alternate and 1 other base
        // give 2 / 8 = 0.25.
        c.tumorF = static_cast<double>(na) / static_cast<double>(nr + na);
    }
    if (c.tumorF < a.min_tumor_allele_frac && !a.out_all_locus) {
        c.status |= CANDIDATE_LOW_FRACTION;
        return;
    }
    // Provisional: it decides whether the base goes on, and the genotype score further down
    // overwrites it.
    c.initTumorLod = alleleFractionLod(tumor, CLASS_FINAL, r, k, c.tumorF);
    if (c.initTumorLod < a.min_init_tumor_lod && !a.out_all_locus) {
        c.status |= CANDIDATE_LOW_INIT_LOD;
        return;
    }
    if (site.tumorAlleleTally.count[k] == 0 && !a.out_all_locus) {
        c.status |= CANDIDATE_NO_TUMOR_ALT;
        return;
    }
    const int homRef = genotypeIndex[r][r], het = genotypeIndex[r][k], homAlt = genotypeIndex[k][k];
    // Contamination: the first keep alternate bases stay alternate, the
    // rest are read as the reference base.
    {
        // Truncated toward zero: 50 final elements at a fraction of 0.05 give 2.5, so 2 alternate
        // bases stay. As the pileup is sorted by quality, those are the ones of highest quality.
        const int64_t keep = static_cast<int64_t>(static_cast<double>(nFinal) * a.minAlleleFraction);
        VarAlleleDiploidModel own;
        const DiploidLikelihoodModel* model = &a.tumorModel;
        if (a.minAlleleFraction > c.tumorF) {
            own.initWeights(c.tumorF);
            own.extraError = 0;
            model = &own;
        }
        double gl[kGenotypes] = {0};
        int64_t seen = 0;
        for (const PileupElement& e : tumor) {
            if (!inClass(e, CLASS_FINAL))
                continue;
            int b = e.base;
            if (b == k)
                b = seen++ < keep ? k : r;
            model->addLikelihoods(r, b, e.quality, gl);
        }
        c.contaminantLod = gl[het] - gl[homRef];
    }
    const AlleleTally& nt = site.normalAlleleTally;
    c.nAltCount = static_cast<uint64_t>(nt.count[k]);
    c.nRefCount = static_cast<uint64_t>(nt.count[r]);
    c.nAltSum = static_cast<uint64_t>(nt.qualSum[k]);
    c.nRefSum = static_cast<uint64_t>(nt.qualSum[r]);
    double nf = c.nAltCount ? static_cast<double>(c.nAltCount) / static_cast<double>(c.nAltCount + c.nRefCount) : 0;
    c.normalF = std::max(static_cast<double>(a.min_normal_allele_frac), nf);
    {
        double gl[kGenotypes] = {0};
        for (const PileupElement& e : normal)
            if (inClass(e, CLASS_QUALIFIED))
                a.normalModel.addLikelihoods(r, e.base, e.quality, gl);
        // Among near-ties the later genotype wins.
        double m = gl[0];
        int best = 0;
        // m keeps the running maximum, so a chain of near-ties cannot drift downwards: after 0 and
        // -5e-9, a value of -1.2e-8 is refused although it is close to the second one.
        for (int g = 1; g < kGenotypes; ++g)
            if (gl[g] >= m - 1e-8) {
                best = g;
                m = std::max(m, gl[g]);
            }
        c.normalBestGenotype = best;
        // Higher values favor a homozygous reference normal. With no qualified element gl stays
        // zero and the result is -log10(2), about -0.301.
        c.initNormalLod = gl[homRef] - logSumPair(gl[het], gl[homAlt]);
    }
    AlleleTally t2, forward, reverse;
    {
        double gl[kGenotypes] = {0};
        for (const PileupElement& e : tumor) {
            if (inClass(e, CLASS_T2)) {
                a.normalModel.addLikelihoods(r, e.base, e.quality, gl);
                t2.add(e.base, e.quality);
            }
            if (inClass(e, CLASS_T2_FORWARD))
                forward.add(e.base, e.quality);
            if (inClass(e, CLASS_T2_REVERSE))
                reverse.add(e.base, e.quality);
        }
        // Variant genotypes over the reference one, the reverse of initNormalLod. This is the
        // value by which chooseAndWrite ranks the candidates.
        c.initTumorLod = logSumPair(gl[het], gl[homAlt]) - gl[homRef];
    }
    if (t2.total == 0 && !a.out_all_locus) {
        c.status |= CANDIDATE_NO_T2_BASE;
        return;
    }
    auto fraction = [k, r](const AlleleTally& t) {
        return t.count[k] ? static_cast<double>(t.count[k]) / static_cast<double>(t.count[k] + t.count[r]) : 0.0;
    };
    c.tumorCallDepth = t2.total;
    c.tAltCount = static_cast<uint64_t>(t2.count[k]);
    c.tRefCount = static_cast<uint64_t>(t2.count[r]);
    c.tAltSum = static_cast<uint64_t>(t2.qualSum[k]);
    c.tRefSum = static_cast<uint64_t>(t2.qualSum[r]);
    c.tumorF = fraction(t2);
    c.tumorFForward = fraction(forward);
    c.tumorFReverse = fraction(reverse);
    c.tumorLodFstar = alleleFractionLod(tumor, CLASS_T2, r, k, c.tumorF);
    c.tumorLodFstarForward = alleleFractionLod(tumor, CLASS_T2_FORWARD, r, k, c.tumorFForward);
    c.tumorLodFstarReverse = alleleFractionLod(tumor, CLASS_T2_REVERSE, r, k, c.tumorFReverse);
    c.strandBiasCounts[0] = static_cast<uint64_t>(forward.count[r]);
    c.strandBiasCounts[1] = static_cast<uint64_t>(reverse.count[r]);
    c.strandBiasCounts[2] = static_cast<uint64_t>(forward.count[k]);
    c.strandBiasCounts[3] = static_cast<uint64_t>(reverse.count[k]);
    // Mind the crossing: the positive power comes from reverse depth and the negative one from
    // forward depth. applyRejections pairs them with the strand scores in the same way, so
    // changing one side alone would gate a score by the other strand's depth.
    c.powerPositiveStrand = strandPower(static_cast<uint64_t>(reverse.total), c.tumorF);
    c.powerNegativeStrand = strandPower(static_cast<uint64_t>(forward.total), c.tumorF);
    forwardOffsets_.clear();
    reverseOffsets_.clear();
    const Locus p = site.position;
    for (const PileupElement& e : tumor) {
        if (!inClass(e, CLASS_T2))
            continue;
        if (e.base == r) {
            c.tRefMaxMapq = std::max(c.tRefMaxMapq, e.read->mapq);
        } else if (e.base == k) {
            c.tAltMaxMapq = std::max(c.tAltMaxMapq, e.read->mapq);
            // Distances from the locus to both ends of the read. As end is exclusive, a read over
            // [100, 200) and a locus at 103 give 3 and 96.
            forwardOffsets_.push_back(p - e.read->pos);
            reverseOffsets_.push_back(e.read->end - 1 - p);
        }
    }
    std::pair<double, double> f = medianAndMad(forwardOffsets_);
    std::pair<double, double> rv = medianAndMad(reverseOffsets_);
    c.fpirMedian = f.first;
    c.fpirMad = f.second;
    c.rpirMedian = rv.first;
    c.rpirMad = rv.second;
    c.qualTumorLod = c.tumorLodFstar - a.min_tumor_lod;
    applyRejections(site, c);
}

// Sets a bit per failed test instead of stopping at the first, so a candidate can carry several
// reasons and a zero mask is a pass. In detect_pon mode the tumor score is the one test applied.
void TNsnv::Engine::applyRejections(const SiteStats& site, CandidateStats& c) const
{
    const TNsnv& a = *owner;
    auto fail = [&c](int bit) { c.failureMask |= 1u << bit; };
    if (c.tumorLodFstar < a.min_tumor_lod)
        fail(FAIL_FSTAR_TUMOR_LOD);
    if (a.detect_pon)
        return;
    if (site.tDelCount >= a.max_indel || site.tInsCount >= a.max_indel)
        fail(FAIL_NEARBY_GAP_EVENTS);
    // A negative contaminantLod counts as 0 and cannot lower the bar. With a contaminantLod of 2
    // and a min_tumor_lod of 6 the score must exceed 8; exactly 8 fails.
    if (a.minAlleleFraction > 0 && c.tumorLodFstar <= std::max(c.contaminantLod, 0.0) + a.min_tumor_lod)
        fail(FAIL_POSSIBLE_CONTAMINATION);
    const bool dbsnpSite = site.flags & SITE_DBSNP, cosmicSite = site.flags & SITE_COSMIC;
    if (!a.normalSample.empty()) {
        if (dbsnpSite && !cosmicSite && c.initNormalLod < a.min_dbsnp_normal_lod)
            fail(FAIL_GERMLINE_RISK);
        if (c.initNormalLod < a.min_normal_lod)
            fail(FAIL_NORMAL_LOD);
        c.qualNormalLod =
            c.initNormalLod - (dbsnpSite ? static_cast<double>(a.min_dbsnp_normal_lod) : a.min_normal_lod);
    }
    // The limits are raised to 0 before the cast, because a negative int would become a huge
    // unsigned limit. Without alternate bases in the normal nAltSum is 0 and cannot exceed its
    // limit, so the floor under normalF does not trigger this test by itself.
    if ((c.nAltCount >= static_cast<uint64_t>(std::max(a.max_normal_alt_cnt, 0)) ||
         c.normalF >= a.max_normal_alt_frac) &&
        c.nAltSum > static_cast<uint64_t>(std::max(a.max_normal_alt_qsum, 0)))
        fail(FAIL_ALT_ALLELE_IN_NORMAL);
    if ((c.fpirMedian >= 0 && c.fpirMedian <= a.min_pir_median && c.fpirMad <= a.min_pir_mad) ||
        (c.rpirMedian >= 0 && c.rpirMedian <= a.min_pir_median && c.rpirMad <= a.min_pir_mad))
        fail(FAIL_CLUSTERED_READ_POSITION);
    if (c.tAltMaxMapq < a.max_alt_mapq)
        fail(FAIL_POOR_MAPPING_ALT_MAPQ);
    if ((c.powerNegativeStrand >= a.min_strand_bias_power && c.tumorLodFstarForward < a.min_strand_bias_lod) ||
        (c.powerPositiveStrand >= a.min_strand_bias_power && c.tumorLodFstarReverse < a.min_strand_bias_lod))
        fail(FAIL_STRAND_ARTIFACT);
    // Reads of both samples go into this ratio; the guard avoids 0 / 0.
    if (site.totalReads > 0 &&
        static_cast<float>(site.mapQ0Reads) / static_cast<float>(site.totalReads) >= a.max_mapq0_frac)
        fail(FAIL_POOR_MAPPING_MAPQ0);
    if ((site.flags & SITE_PON) && !cosmicSite)
        fail(FAIL_SEEN_IN_PON);
}

// Reads the depths that countPileups set, so it must run after it. With a normal sample the two
// powers multiply: 0.9 and 0.8 give 0.72.
void TNsnv::Engine::fillPowers(SiteStats& site)
{
    site.tumorPower = tumorPower(site.tumorDepth);
    site.normalPowerNsp = normalPower(site.normalDepth, false);
    site.normalPowerWsp = normalPower(site.normalDepth, true);
    const bool germline = (site.flags & SITE_DBSNP) && !(site.flags & SITE_COSMIC);
    site.normalPower = germline ? site.normalPowerWsp : site.normalPowerNsp;
    site.power = owner->normalSample.empty() ? site.tumorPower : site.tumorPower * site.normalPower;
}

// Reports the locus in one of two ways: out_all_allele writes a statistics row per open candidate
// and stops, otherwise one candidate is chosen for writeCall. The four candidates must be
// evaluated first, as the choice compares them.
void TNsnv::Engine::chooseAndWrite(SiteStats& site)
{
    const TNsnv& a = *owner;
    const bool traced = site.position >= stepStart_ && (loci_[site.position - stepStart_].debugLevel & 1);
    if (a.out_all_allele) {
        for (int k = 0; k < 4; ++k) {
            if (site.candidates[k].status != CANDIDATE_OPEN || !files_[OUT_CALL_STATS])
                continue;
            // Powers are computed on demand and shared by the locus's other rows; both being zero
            // stands for not yet computed.
            if (site.tumorPower == 0 && site.normalPower == 0)
                fillPowers(site);
            writeCallStats(files_[OUT_CALL_STATS], site.position, site, site.candidates[k]);
            if (traced)
                writeCallStats(stderr, site.position, site, site.candidates[k]);
        }
        return;
    }
    int chosen = -1, m = 0;
    for (int k = 0; k < 4; ++k) {
        const CandidateStats& c = site.candidates[k];
        if (c.status != CANDIDATE_OPEN)
            continue;
        if (c.tumorLodFstar >= a.min_tumor_lod)
            ++m;
        // The choice goes by the genotype score, not by tumorLodFstar, and >= gives a tie to the
        // later base.
        if (chosen < 0 || c.initTumorLod >= site.candidates[chosen].initTumorLod)
            chosen = k;
    }
    // The bit goes on all four candidates, so the chosen one carries it whichever it is.
    if (m > 1)
        for (CandidateStats& c : site.candidates)
            c.failureMask |= 1u << FAIL_TRIALLELIC_SITE;
    if (chosen < 0)
        return;
    const CandidateStats& c = site.candidates[chosen];
    if (c.failureMask != 0 && a.out_only_pass)
        return;
    fillPowers(site);
    // The flag still reflects the base counts of stage 1, so it is decided again from the pileup
    // depths.
    if (coveredAt(site.flags, site.tumorDepth, site.normalDepth))
        site.flags |= SITE_COVERED;
    else
        site.flags &= static_cast<uint8_t>(~SITE_COVERED);
    if (traced)
        writeCallStats(stderr, site.position, site, c);
    writeCall(site.position, site, c);
}
