#ifndef ALGO_ASSEMBLER_COLORHAPLOTYPE_H
#define ALGO_ASSEMBLER_COLORHAPLOTYPE_H

// The haplotype of one color of the feature-graph assembler: the region's
// reference with the color's allele at every feature it chooses and the one
// allele of every single feature, with its CIGAR against the region's
// reference written during the walk or found by alignment. The haplotype
// owns its bases and belongs to the caller, who sets its location and
// score.

#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/readfeatures.h"

// Appends allele `index` of `feature` to bases and the walk CIGAR: an empty
// allele is one D, a base one M, k > 1 bases an I of k - 1 and one M.
void appendAllele(const Feature& feature, int32 index, std::string& bases, Cigar& cigar);

// color[f] is feature f's allele or -1 (the reference there). Features and
// single features are in position order and share no position.
Haplotype* buildHaplotype(const std::vector<Feature>& features, const std::vector<int32>& color,
                          const std::vector<Feature>& singleFeatures, uint32 start, uint32 end, const char* refBases,
                          bool cigarByAlignment);

#endif
