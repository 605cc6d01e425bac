#ifndef ALGO_ANNOTATOR_ANNOTATOR_COVERAGEANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_COVERAGEANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// DP, QD, MQ and their raw and allele-specific forms, and MIN_DP. gVCF output
// asks for the combinable forms (RAW_MQ, AS_RAW_MQ, MIN_DP); genotyped output
// for the finished ones.

class CoverageAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    CoverageAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    void addHeaderLines(VCFHeader& header) override;
    static Annotator::RawData* createRawData(const char* key);
};

#endif
