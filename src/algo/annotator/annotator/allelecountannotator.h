#ifndef ALGO_ANNOTATOR_ANNOTATOR_ALLELECOUNTANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_ALLELECOUNTANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// AN, AC, AF, MLEAC and MLEAF from the called genotypes and the allele-count
// model's maximum-likelihood counts.

class AlleleCountAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    AlleleCountAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    static Annotator::RawData* createRawData(const char* key);
};

#endif
