#ifndef ALGO_PAIRHMM_SWALTERPATH_H
#define ALGO_PAIRHMM_SWALTERPATH_H

#include "algo/pairhmm/sw/swpairwise.h"

namespace SMITHWATERMAN {

// SWPairwiseAlignment whose default fill marks every cell where the chosen
// step had an equally good alternative (a diagonal that tied with the better
// gap, and every horizontal gap); the result's tieMarkB tells whether the
// alignment passed such a cell, so callers can tell an unambiguous placement
// from one that a tie decided.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignmentWithAlterPath(int32 strategy = SOFTCLIP) : SWPairwiseAlignment(strategy) {}
    SWPairwiseAlignmentWithAlterPath(int32 strategy, bool floor) : SWPairwiseAlignment(strategy, floor) {}

    void align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const SWParameters& params, const char* alphabet = nullptr, int alphabetSize = 0) override;
};

// When set, the alternative-path aligner prints both matrices to standard
// output after each fill (a debugging aid; nothing turns it on).
extern bool swDumpMatrices;

}  // namespace SMITHWATERMAN

#endif
