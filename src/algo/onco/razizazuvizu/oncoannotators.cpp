/*
 * Supplies the header definitions of annotation keys whose values are not computed here. Each
 * annotator class has its own key table, while annotate and createRawData are shared through the
 * base class. annotate leaves the record untouched, so switching one of these annotators on adds
 * no value by itself. The raw data made for a key is a median collector, whatever the key's type.
 */
#include "algo/onco/razizazuvizu/oncoannotators.h"

#include "algo/annotator/annotator/rawdata.h"

void EngineValueAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    (void)record;
    (void)site;
}

// Returns a newly allocated object on each call; nothing here keeps a pointer to it.
Annotator::RawData* EngineValueAnnotator::createRawData(const char* key)
{
    return new MedianRawData(key);
}

// The header declares the tables without a bound, so their size is not visible to other files and
// the all-null row marks the end. New keys go before that row. The descriptions carry their own
// quote characters as part of the text.
const AnnotationKeyDef PositionInReadAnnotator::keyTable[] = {
    {ANNOTATION_INFO, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {ANNOTATION_INFO, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {ANNOTATION_INFO, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {ANNOTATION_INFO, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// These are FORMAT keys, which VCF records per sample, unlike the INFO keys of the table above,
// which describe the whole record.
const AnnotationKeyDef OxoGReadCountsAnnotator::keyTable[] = {
    {ANNOTATION_FORMAT, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {ANNOTATION_FORMAT, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {ANNOTATION_FORMAT, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The first four keys are described as z-scores of ALT against REF, the last two as plain means,
// so their scales differ.
const AnnotationKeyDef RankSumPerSampleAnnotator::keyTable[] = {
    {ANNOTATION_FORMAT, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {ANNOTATION_FORMAT, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {ANNOTATION_FORMAT, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {ANNOTATION_FORMAT, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {ANNOTATION_FORMAT, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {ANNOTATION_FORMAT, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The count is \".\" because the number of values follows the number of alleles in the record.
const AnnotationKeyDef BaseQualSumPerAlleleAnnotator::keyTable[] = {
    {ANNOTATION_FORMAT, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The three keys differ in shape: a list as long as the allele list, a single string, and a flag,
// which has count 0 because its presence is its value.
const AnnotationKeyDef TandemRepeatAnnotator::keyTable[] = {
    {ANNOTATION_INFO, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
