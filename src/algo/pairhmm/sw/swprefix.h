#ifndef ALGO_PAIRHMM_SWPREFIX_H
#define ALGO_PAIRHMM_SWPREFIX_H

#include "algo/pairhmm/sw/swaligner.h"

namespace SMITHWATERMAN {

// Anchors the common prefix and suffix of the two sequences as plain matches
// and aligns only the part between them, which keeps the matrix small for
// haplotypes that differ from their window by a few events. Suffix anchoring
// needs GLOBAL, or a reference that starts with the ten-N padding.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
public:
    explicit SWPairwiseAlignmentPrefix(int32 strategy = SOFTCLIP) : overhand_strategy(strategy) {}

    void align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const SWParameters& params, const char* alphabet = nullptr, int alphabetSize = 0) override;

    int32 overhand_strategy;
    bool useAlterPath[3] = {true, true, true};  // any set: inner aligner marks ties
    bool fallbackOnFlags = false;               // replace a result with tie or shift flags by a plain one
    bool shrinkPrefix = true;                   // shorten the prefix by the length difference

private:
    void alignPlain(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                    const SWParameters& params, const char* alphabet, int alphabetSize) const;
    void alignInner(SWAlignmentResult& result, int32 strategy, const char* ref, int refLen, const char* alt, int altLen,
                    const SWParameters& params, const char* alphabet, int alphabetSize) const;
    bool anchored(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                  const SWParameters& params, const char* alphabet, int alphabetSize) const;
};

// Puts M of p in front of the CIGAR (merged with a leading M) and returns
// whether its first element, a gap right after the anchored prefix, could
// start one base earlier. Nothing for p of 0 (false).
bool prependAnchorMatch(Cigar& cigar, int p, const char* ref, int refLen, const char* alt, int altLen);
// Appends M of g (merged with a trailing M) and returns whether its last
// element, a gap right before the anchored suffix of g bases, is flanked by
// equal bases, so that its placement against the suffix is a matter of
// choice. Nothing for g of 0 (false).
bool appendAnchorMatch(Cigar& cigar, int g, const char* ref, int refLen, const char* alt, int altLen);

}  // namespace SMITHWATERMAN

#endif
