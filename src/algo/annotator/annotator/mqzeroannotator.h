/*
 * Ties the MQ0 key to its two sources: annotate writes it from the reads of a site, createRawData
 * supplies the accumulator that sums values given as text.
 */
#ifndef ALGO_ANNOTATOR_ANNOTATOR_MQZEROANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_MQZEROANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// MQ0: the reads of mapping quality 0 at the site.

class MQZeroAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    MQZeroAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    static Annotator::RawData* createRawData(const char* key);
};

#endif
