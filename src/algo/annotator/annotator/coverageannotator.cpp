#include "algo/annotator/annotator/coverageannotator.h"

#include <cstring>

#include "algo/annotator/annotator/rawdata.h"

const AnnotationKeyDef CoverageAnnotator::keyTable[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The depth, mapping-quality and quality-by-depth values are computed by the
// coverage computation of the callers' genotyping code, which fills in this
// entry point; until then the annotator writes its header lines only.
void CoverageAnnotator::annotate(VCFRecord&, const VariantSite&) const {}

void CoverageAnnotator::addHeaderLines(VCFHeader& header)
{
    if (gvcfMode) {
        substitute(infoKeys, "DP", formatKeys, "MIN_DP", true);
        substitute(infoKeys, "MQ", infoKeys, "RAW_MQ");
        substitute(infoKeys, "AS_MQ", infoKeys, "AS_RAW_MQ");
    } else {
        substitute(formatKeys, "MIN_DP", infoKeys, "QD");
        substitute(infoKeys, "RAW_MQ", infoKeys, "MQ");
        substitute(infoKeys, "AS_RAW_MQ", infoKeys, "AS_MQ");
    }
    Annotator::addHeaderLines(header);
}

Annotator::RawData* CoverageAnnotator::createRawData(const char* key)
{
    if (!std::strcmp(key, "DP") || !std::strcmp(key, "RAW_MQ")) return new SumRawData(key);
    if (!std::strcmp(key, "AS_RAW_MQ")) return new ASSumRawData<double>(key, 1);
    if (!std::strcmp(key, "QD") || !std::strcmp(key, "AS_QD")) return nullptr;
    return new MedianRawData(key);
}
