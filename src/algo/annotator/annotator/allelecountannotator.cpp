/*
 * Turns the genotype calls of one site into allele totals and frequencies in the INFO column. The
 * summed ploidy of the samples with data is the shared denominator. Each kept ALT allele then gets
 * its called copies and the model's count, both also divided by that denominator.
 */
#include "algo/annotator/annotator/allelecountannotator.h"

#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef AlleleCountAnnotator::keyTable[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void AlleleCountAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    size_t nAlts = site.numAlts();
    if (nAlts == 0)
        return;
    int an = 0;
    size_t nSamples = site.numSamples();
    for (size_t s = 0; s < nSamples; ++s)
        if (site.hasData(s))
            an += (*site.gls)[s].ploidy;
    // Leaves before any key is written, which also keeps the divisions below from dividing by
    // zero.
    if (an == 0)
        return;
    for (size_t i = 1; i <= nAlts; ++i) {
        if (!site.isKept(i))
            continue;
        int ac = 0;
        for (size_t s = 0; s < nSamples; ++s) {
            if (!site.hasData(s) || s >= site.calledGenotypes.size())
                continue;
            const std::vector<int>& called = site.calledGenotypes[s];
            // Genotypes hold copies per allele with REF at index 0. Two diploid samples, one
            // carrying a single copy of ALT 1, give an = 4, ac = 1 and AF 0.250.
            if (i < called.size())
                ac += called[i];
        }
        addInfo(record, "AC", "%d", ac);
        addInfo(record, "AF", "%.3f", static_cast<double>(ac) / an);
        // mleAC has no REF entry, hence i - 1; a missing result or entry counts as 0.
        int mle = site.acResult && i - 1 < site.acResult->mleAC.size() ? site.acResult->mleAC[i - 1] : 0;
        addInfo(record, "MLEAC", "%d", mle);
        addInfo(record, "MLEAF", "%.3f", static_cast<double>(mle) / an);
    }
    addInfo(record, "AN", "%d", an);
}

Annotator::RawData* AlleleCountAnnotator::createRawData(const char*)
{
    return nullptr;
}
