#include "algo/annotator/annotator/ranksumannotator.h"

#include <cstring>

#include "algo/annotator/annotator/rawdata.h"

const AnnotationKeyDef RankSumAnnotator::keyTable[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float", "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The rank-sum values are computed by the rank-sum computation of the
// callers' genotyping code, which fills in this entry point; until then the
// annotator writes its header lines only.
void RankSumAnnotator::annotate(VCFRecord&, const VariantSite&) const {}

void RankSumAnnotator::addHeaderLines(VCFHeader& header)
{
    static const char* const pairs[][2] = {
        {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
        {"AS_MQRankSum", "AS_RAW_MQRankSum"},
        {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
    };
    for (const auto& p : pairs) {
        if (gvcfMode)
            substitute(infoKeys, p[0], infoKeys, p[1]);
        else
            substitute(infoKeys, p[1], infoKeys, p[0]);
    }
    Annotator::addHeaderLines(header);
}

Annotator::RawData* RankSumAnnotator::createRawData(const char* key)
{
    if (!std::strncmp(key, "AS_RAW_", 7)) return new ASKVRawData<int, int>(key);
    return new MedianRawData(key);
}
