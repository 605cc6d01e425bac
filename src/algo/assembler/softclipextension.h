#ifndef ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H
#define ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H

// Soft-clip extension of the feature-graph assembler: reads with a variant
// near their ends are often soft-clipped there by the aligner, and their
// evidence would be lost. The soft-clip sequences gathered under each clip
// point are merged (a prefix of a longer one joins it), each merged one is
// aligned to the reference beside its clip point, and the alleles its
// alignment implies are added to the raw features, weighted by the reads
// behind it. What each merged sequence generated is kept per position so
// that the scaffolds give exactly those reads the same alleles. Everything
// belongs to one assembly call; reads are borrowed.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/readfeatures.h"

struct GeneratedAllele {
    int32 pos;
    std::string allele;  // the position's base followed by inserted bases
};

struct SoftclipExtension {
    std::string seq;                 // merged sequence as stored (leading: reversed)
    std::vector<const Read*> reads;  // sorted by identity, for bisection
    std::vector<GeneratedAllele> generated;

    // Whether `read` stands behind this sequence.
    bool holds(const Read* read) const;
};

struct PositionExtensions {
    std::vector<SoftclipExtension> leading;
    std::vector<SoftclipExtension> trailing;
};

// Refills `extensions` with one entry per position of [start, end) and adds
// the alleles of every alignment scoring at least extendSoftclipThresh per
// clip base to `features`.
void extendSoftclips(uint32 start, uint32 end, const char* refBases, const std::vector<PositionSoftclips>& softclips,
                     std::vector<Feature>& features, std::vector<PositionExtensions>& extensions,
                     int32 extendSoftclipThresh);

// The verbose dump of the features of one region: with extendSoftclip each
// extension and what it generated, then the features and the single
// features.
void printFeatureDump(FILE* out, const char* contig, uint32 start, bool extendSoftclip,
                      const std::vector<PositionExtensions>& extensions, const std::vector<Feature>& features,
                      const std::vector<Feature>& singleFeatures);

#endif
