#ifndef ALGO_ANNOTATOR_ANNOTATOR_RANKSUMANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_RANKSUMANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// The Wilcoxon rank-sum annotations of ALT against REF reads, ReadPosEndDist,
// NBQ, and their allele-specific forms (raw in gVCF output).

class RankSumAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    RankSumAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    void addHeaderLines(VCFHeader& header) override;

    int rankSumLimit = -1;  // handed to the rank-sum computation
    static Annotator::RawData* createRawData(const char* key);
};

#endif
