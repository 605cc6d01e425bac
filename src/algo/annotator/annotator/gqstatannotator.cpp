/*
 * Writes NCC by counting the samples without data, and GQ_MEAN and GQ_STDDEV from the two figures
 * the site already carries.
 */
#include "algo/annotator/annotator/gqstatannotator.h"

#include <cmath>

#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef GQStatAnnotator::keyTable[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void GQStatAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    int noCalls = 0;
    for (size_t s = 0, n = site.numSamples(); s < n; ++s)
        if (!site.hasData(s))
            ++noCalls;
    addInfo(record, "NCC", "%d", noCalls);
    // NaN means the site has no such figure, so the key is left out; the mean and the deviation
    // are tested separately, and either can appear alone.
    if (!std::isnan(site.gqMean))
        addInfoDouble(record, "GQ_MEAN", site.gqMean);
    if (!std::isnan(site.gqStd))
        addInfoDouble(record, "GQ_STDDEV", site.gqStd);
}

Annotator::RawData* GQStatAnnotator::createRawData(const char*)
{
    return nullptr;
}
