#ifndef ALGO_ONCO_ONCOANNOTATORS_H
#define ALGO_ONCO_ONCOANNOTATORS_H

// The tumor/normal annotators: they own the header definitions of the keys
// whose values the tumor/normal engine computes itself (position in read,
// OxoG read counts, per-sample rank sums, base-quality sums per allele,
// tandem repeats), so that those keys are switched on and off, and their
// lines written, like every other annotation. annotate() writes nothing.
// Their builders are registered by the RAzizazuvizu unit, before its
// algorithm builder.

#include "algo/annotator/annotator/annotator.h"

// A key table's annotator whose values come from elsewhere; every key keeps
// its raw values for a median.
class EngineValueAnnotator : public Annotator {
public:
    EngineValueAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    static Annotator::RawData* createRawData(const char* key);
};

class PositionInReadAnnotator : public EngineValueAnnotator {
public:
    static const AnnotationKeyDef keyTable[];
    using EngineValueAnnotator::EngineValueAnnotator;
};

class OxoGReadCountsAnnotator : public EngineValueAnnotator {
public:
    static const AnnotationKeyDef keyTable[];
    using EngineValueAnnotator::EngineValueAnnotator;
};

class RankSumPerSampleAnnotator : public EngineValueAnnotator {
public:
    static const AnnotationKeyDef keyTable[];
    using EngineValueAnnotator::EngineValueAnnotator;
};

class BaseQualSumPerAlleleAnnotator : public EngineValueAnnotator {
public:
    static const AnnotationKeyDef keyTable[];
    using EngineValueAnnotator::EngineValueAnnotator;
};

class TandemRepeatAnnotator : public EngineValueAnnotator {
public:
    static const AnnotationKeyDef keyTable[];
    using EngineValueAnnotator::EngineValueAnnotator;
};

#endif
