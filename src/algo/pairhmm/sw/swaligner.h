#ifndef ALGO_PAIRHMM_SWALIGNER_H
#define ALGO_PAIRHMM_SWALIGNER_H

#include <cstddef>

#include "algo/pairhmm/sw/swcigar.h"
#include "algo/pairhmm/sw/swparameters.h"
#include "base/types.h"

// What one alignment yields. Callers clear the CIGAR and keep the initial
// values below; a negative offset afterwards means no usable alignment.
struct SWAlignmentResult {
    Cigar* cigar = nullptr;  // appended to, then reversed in place
    int32 offset = -1;       // reference position where the alignment starts
    int32 score = 0;         // score of the end cell
    int32 refEnd = -1;       // row of the end cell (reference bases used)
    int32 altEnd = -1;       // column of the end cell (alternate bases used)
    uint8_t reserved = 0;
    uint8_t tieMarkA = 0;     // the traceback passed a cell marked as an A tie
    uint8_t tieMarkB = 0;     // ... a cell whose step had an equally good other
    uint8_t anchorShift = 0;  // an anchored gap could move into the anchor

    SWAlignmentResult() = default;
    explicit SWAlignmentResult(Cigar* c) : cigar(c) {}
};

namespace SMITHWATERMAN {

// How the ends of the alternate that are not aligned are expressed.
enum OverhangStrategy : int32 {
    SOFTCLIP = 0,      // clipped with S at both ends
    GLOBAL = 1,        // whole reference and alternate, from the first bases
    GAPPED_START = 2,  // whole alternate from the first bases, free reference end
    UNCLIPPED = 3,     // as SOFTCLIP; trailing rest dropped, leading rest in the first op
    LOCAL = 4,         // best local alignment, clipped with S
};

class SmithWaterman {
public:
    // Aligns alt (the query) against ref (the target). Sequences are byte
    // strings of the given lengths. alphabet is optional (null and 0).
    virtual void align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                       const SWParameters& params, const char* alphabet = nullptr, int alphabetSize = 0) = 0;
    virtual ~SmithWaterman() {}
};

}  // namespace SMITHWATERMAN

// A new[] copy of the first len bytes of src with a terminating NUL (a
// two-byte empty string for len 0); the caller frees it with delete[].
char* newStringCopy(const char* src, size_t len);

#endif
