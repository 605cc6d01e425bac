#ifndef ALGO_ANNOTATOR_ANNOTATOR_GQSTATANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_GQSTATANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// NCC and the mean and standard deviation of the samples' GQ.

class GQStatAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    GQStatAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    static Annotator::RawData* createRawData(const char* key);
};

#endif
