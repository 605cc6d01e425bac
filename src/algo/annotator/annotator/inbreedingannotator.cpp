/*
 * Measures how far the diploid genotypes of a site stray from Hardy-Weinberg proportions. annotate
 * maps the kept alleles to compact indices, then makes one pass over the samples that turns
 * likelihoods into genotype probabilities and adds them to two sets of totals, one for the site
 * and one per allele. The site totals give InbreedingCoeff, the allele totals AS_InbreedingCoeff,
 * and counts rounded sample by sample go through excessHetPValue into ExcessHet. Both coefficients
 * need ten diploid samples with data, ExcessHet only one.
 */
#include "algo/annotator/annotator/inbreedingannotator.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef InbreedingAnnotator::keyTable[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

double excessHetPValue(int homRef, int het, int homVar)
{
    int64 homRare = std::min(homRef, homVar), homCommon = std::max(homRef, homVar);
    int64 N = homRare + het + homCommon;
    int64 rare = 2 * homRare + het;
    int64 common = 2 * homCommon + het;
    // With fewer than two copies of the rarer allele only one het count is possible, so the mid-p
    // value is half of 1. This also catches the case of no samples.
    if (rare < 2)
        return 0.5;
    // The walk starts at the het count expected under Hardy-Weinberg, near the peak, with weight
    // 1. Its parity must match that of rare, because homozygotes use up copies in pairs and the
    // halvings below have to be exact.
    int64 mid = static_cast<int64>(std::floor(static_cast<double>(rare) * common / (2 * N - 1.0)));
    if ((mid & 1) != (rare & 1))
        ++mid;
    // Walk the heterozygote counts of rare's parity outward from mid,
    // keeping only the sums the mid-p value needs.
    double sum = 1, atHet = mid == het ? 1 : 0, above = mid > het ? 1 : 0;
    double p = 1;
    for (int64 h = mid; h + 2 <= rare; h += 2) {
        double homR = (rare - h) / 2, homC = (common - h) / 2;
        p = p * 4 * homR * homC / ((h + 2.0) * (h + 1.0));
        sum += p;
        if (h + 2 == het)
            atHet = p;
        if (h + 2 > het)
            above += p;
    }
    p = 1;
    for (int64 h = mid; h - 2 >= 0; h -= 2) {
        double homR = (rare - (h - 2)) / 2, homC = (common - (h - 2)) / 2;
        p = p * h * (h - 1.0) / (4 * homR * homC);
        sum += p;
        if (h - 2 == het)
            atHet = p;
        if (h - 2 > het)
            above += p;
    }
    // Dividing by sum makes up for the arbitrary starting weight. For counts 1, 2, 1, mid is 2
    // with weight 1, het 4 weighs 1/3 and het 0 weighs 1/8, so the result is (0.5 + 0.3333) /
    // 1.4583 = 0.5714.
    return (0.5 * atHet + above) / sum;
}

static int roundHalfAway(double v)
{
    return static_cast<int>(std::round(v));
}

void InbreedingAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    if (site.typeMask == 0)
        return;
    size_t nAlleles = site.numAlts() + 1;
    thread_local std::vector<int> compact;  // full allele index to compact, -1 dropped
    thread_local std::vector<int> kept;     // compact index to full
    thread_local std::vector<double> gp, hom, het;
    compact.assign(nAlleles, -1);
    kept.clear();
    for (size_t a = 0; a < nAlleles; ++a)
        if (site.isKept(a)) {
            compact[a] = static_cast<int>(kept.size());
            kept.push_back(static_cast<int>(a));
        }
    size_t nKept = kept.size();
    if (nKept < 2)
        return;
    hom.assign(nAlleles, 0);
    het.assign(nAlleles, 0);

    int n = 0;
    double homRefSum = 0, hetSum = 0, homVarSum = 0;
    int homRefCount = 0, hetCount = 0, homVarCount = 0;
    int ploidySum = 0;
    for (size_t s = 0, ns = site.numSamples(); s < ns; ++s) {
        if (!site.hasData(s))
            continue;
        const GenotypeLikelihoods& gl = (*site.gls)[s];
        ploidySum += gl.ploidy;
        if (gl.ploidy != 2)
            continue;
        ++n;
        gp.clear();
        for (size_t ca = 0; ca < nKept; ++ca)
            for (size_t cb = 0; cb <= ca; ++cb) {
                // Likelihoods are stored for the full allele list in VCF genotype order, while gp
                // holds the kept alleles only. If allele 1 of 0, 1, 2 is dropped, the compact pair
                // (1, 1) is the full pair (2, 2), read at index 2 * 3 / 2 + 2 = 5.
                size_t a = kept[ca], b = kept[cb];
                size_t k = a * (a + 1) / 2 + b;
                gp.push_back(k < gl.log10Likelihoods.size() ? gl.log10Likelihoods[k]
                                                            : -std::numeric_limits<double>::infinity());
            }
        normalizeFromLog10(gp, false, false);
        auto GP = [&](size_t x, size_t y) { return gp[y * (y + 1) / 2 + x]; };  // compact, x <= y

        int x = -1, y = -1;
        const std::vector<int>& called = site.calledGenotypes[s];
        for (size_t a = 0; a < called.size() && a < nAlleles; ++a)
            for (int c = 0; c < called[a]; ++c) {
                // called holds copies per allele, so x and y come out in ascending order. A
                // dropped allele yields -1 and acts like a missing one: with one kept allele
                // beside it the genotype becomes homozygous for that allele, and with none it
                // becomes 0/0, as does a no-call.
                int ci = compact[a];
                if (x < 0)
                    x = ci;
                else
                    y = ci;
            }
        if (y < 0)
            y = x;
        if (x < 0)
            x = y = 0;
        // Two different ALT alleles carry no reference copy, so the sample counts as one full
        // hom-var. Otherwise the sample is judged on reference against a single ALT: its called
        // one, or the first kept ALT when it is hom-ref.
        if (x != 0 && y != 0 && x != y) {
            homVarSum += 1.0;
            homVarCount += 1;
        } else {
            size_t a = (x == 0 && y == 0) ? 1 : static_cast<size_t>(y);
            double pRef = GP(0, 0), pHet = GP(0, a), pVar = GP(a, a);
            homRefSum += pRef;
            hetSum += pHet;
            homVarSum += pVar;
            // Rounding is per sample because the exact test needs whole counts; an unclear sample
            // with 0.4, 0.4 and 0.2 adds to none of them.
            homRefCount += roundHalfAway(pRef);
            hetCount += roundHalfAway(pHet);
            homVarCount += roundHalfAway(pVar);
        }
        for (size_t ca = 0; ca < nKept; ++ca) {
            // A homozygote adds two copies of its allele and a heterozygote one to each of its
            // two, so hom + het is the expected copy number of an allele.
            hom[kept[ca]] += 2 * GP(ca, ca);
            for (size_t cb = 0; cb < ca; ++cb) {
                double g = GP(cb, ca);
                het[kept[ca]] += g;
                het[kept[cb]] += g;
            }
        }
    }

    if (n >= 10) {
        double denomSum = homRefSum + hetSum + homVarSum;
        if (denomSum > 0) {
            // p is the reference allele frequency. Sums of 5, 2 and 3 over ten samples give p =
            // 0.6, an expected het count of 2 * 10 * 0.6 * 0.4 = 4.8 and a coefficient of 1 - 2 /
            // 4.8 = 0.5833.
            double p = (0.5 * hetSum + homRefSum) / denomSum;
            double denom = 2.0 * n * p * (1 - p);
            // A monomorphic expectation has no heterozygosity to compare with.
            if (denom > 0)
                addInfo(record, "InbreedingCoeff", "%.4f", 1 - hetSum / denom);
        }
        if (infoEnabled("AS_InbreedingCoeff")) {
            double total = 0;
            if (nKept == 2)
                for (int a : kept)
                    total += hom[a] + het[a];
            else
                total = ploidySum;
            bool any = false;
            for (size_t ca = 1; ca < nKept; ++ca) {
                double f = total > 0 ? (hom[kept[ca]] + het[kept[ca]]) / total : 0;
                double denom = 2.0 * n * f * (1 - f);
                if (denom > 0 && std::isfinite(denom))
                    any = true;
            }
            // The key is written only if at least one ALT has a usable expectation. Then every
            // kept ALT gets an entry, "." where there is no value, so that entries stay aligned
            // with the alleles.
            if (any)
                for (size_t ca = 1; ca < nKept; ++ca) {
                    int a = kept[ca];
                    double f = total > 0 ? (hom[a] + het[a]) / total : 0;
                    double denom = 2.0 * n * f * (1 - f);
                    if (denom > 0 && std::isfinite(denom))
                        record.addInfo("AS_InbreedingCoeff", "%.4f", 1 - het[a] / denom);
                    else
                        record.addInfo("AS_InbreedingCoeff", "%s", ".");
                }
        }
    }
    if (n >= 1) {
        double pv = excessHetPValue(homRefCount, hetCount, homVarCount);
        // A p-value that underflowed to 0 would give infinity, so the largest 32-bit integer is
        // written in its place.
        addInfo(record, "ExcessHet", "%.4f", pv == 0 ? 2147483647.0 : -10 * std::log10(pv));
    }
}

Annotator::RawData* InbreedingAnnotator::createRawData(const char*)
{
    return nullptr;
}
