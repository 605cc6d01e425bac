#ifndef ALGO_ASSEMBLER_FEATUREGRAPHPARAM_H
#define ALGO_ASSEMBLER_FEATUREGRAPHPARAM_H

// The settings of the feature-graph assembler. The haplotype callers keep
// one inside their own parameter record, fill it from their fg_* options
// and hand the assembler a pointer to it; the assembler only reads it.

#include "base/types.h"

struct FeatureGraphParam {
    int32 minClipLength = 10;     // read clips shorter than this are not used
    int32 minReadMapQual = 20;    // nor reads of lower mapping quality
    int32 minBaseQual = 15;       // a base at or below this is not observed
    int32 minDepth = 0;           // positions with fewer allele additions are passed over
    int32 minIndelSupport = 2;    // reads behind an empty or longer allele
    double minIndelRatio = 0.01;  // ... and its share of the position's depth
    int32 minSnpSupport = 2;      // the same for one-base alleles
    double minSnpRatio = 0.01;
    int32 minScaffoldSupport = 0;      // reads behind a pattern before it is colored
    int32 maxHaplotype = 128;          // colors kept; compared as unsigned
    bool cigarByAlignment = true;      // haplotype CIGARs by alignment, not by the walk
    bool extendSoftclip = true;        // align soft-clipped ends back to the reference
    int32 extendSoftclipThresh = -10;  // score per clip base an extension must reach
};

#endif
