#ifndef ALGO_ANNOTATOR_ANNOTATOR_INBREEDINGANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_INBREEDINGANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// InbreedingCoeff, AS_InbreedingCoeff and ExcessHet of the diploid samples.

// One-sided mid-p value of the exact Hardy-Weinberg test for an excess of
// heterozygotes.
double excessHetPValue(int homRef, int het, int homVar);

class InbreedingAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    InbreedingAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    static Annotator::RawData* createRawData(const char* key);
};

#endif
