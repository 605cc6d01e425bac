#ifndef ALGO_ANNOTATOR_ANNOTATOR_STRANDBIASANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_STRANDBIASANNOTATOR_H

#include "algo/annotator/annotator/annotator.h"

// Strand bias of the reads behind the ALT alleles: FS (Fisher's exact test),
// SOR (symmetric odds ratio), their allele-specific forms, AS_SB_TABLE and
// the per-sample SB and SAC. gVCF output asks for SB and AS_SB_TABLE.

// Two-sided p-value of a strand table (REF fwd, REF rev, ALT fwd, ALT rev)
// after scaling it, in place, to *total when it holds more than twice that.
double fisherExactTest(const int* total, int table[4]);
// Probability of one table under its fixed margins.
double hypergeometricProbability(const int table[4]);
// Symmetric odds ratio; adds 1 to every cell of the table it is given.
double symmetricOddsRatio(int table[4]);

class StrandBiasAnnotator : public Annotator {
public:
    static const AnnotationKeyDef keyTable[];

    StrandBiasAnnotator(const AnnotationKeyDef* defs, bool gvcfMode) : Annotator(defs, gvcfMode) {}
    void annotate(VCFRecord& record, const VariantSite& site) const override;
    void addHeaderLines(VCFHeader& header) override;

    int fisherTotal = 200;  // tables above twice this total are scaled down
    static Annotator::RawData* createRawData(const char* key);

private:
    // The three sources of the strand tables: a SNP's pileup, the read
    // clips behind the likelihoods, and in joint genotyping the values the
    // inputs left in the record.
    void annotatePileup(VCFRecord& record, const VariantSite& site) const;
    void annotateClips(VCFRecord& record, const VariantSite& site) const;
    void annotateJoint(VCFRecord& record, const VariantSite& site) const;
};

#endif
