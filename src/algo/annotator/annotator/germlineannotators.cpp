// The builders of the germline annotators. They register their keys from
// static initialisers in this fixed order; a key registered again later, here
// or by another unit, belongs to the later builder.

#include "algo/annotator/annotator/allelecountannotator.h"
#include "algo/annotator/annotator/coverageannotator.h"
#include "algo/annotator/annotator/gqstatannotator.h"
#include "algo/annotator/annotator/inbreedingannotator.h"
#include "algo/annotator/annotator/mqzeroannotator.h"
#include "algo/annotator/annotator/ranksumannotator.h"
#include "algo/annotator/annotator/strandbiasannotator.h"

static TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(AlleleCountAnnotator::keyTable);
static TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(CoverageAnnotator::keyTable);
static TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(GQStatAnnotator::keyTable);
static TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(InbreedingAnnotator::keyTable);
static TemplateAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder(MQZeroAnnotator::keyTable);
static TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(RankSumAnnotator::keyTable);
static TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(StrandBiasAnnotator::keyTable);
