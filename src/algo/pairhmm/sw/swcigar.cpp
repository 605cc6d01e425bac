/*
 * Maps traceback step kinds to CIGAR ops and grows the CIGAR's last word while the op repeats.
 */
#include "algo/pairhmm/sw/swcigar.h"

namespace {
const int kindToOp[4] = {CIGAR_MATCH, CIGAR_INS, CIGAR_DEL, CIGAR_SOFT};
}

void appendCigarElement(Cigar& cigar, int kind, int length)
{
    if (length <= 0)
        return;
    int op = kindToOp[kind & 3];
    if (!cigar.empty() && cigarOpOf(cigar.back()) == op) {
        // The length sits above the four op bits, so 5M plus 3 becomes 8M with the op untouched.
        cigar.back() += (uint32)length << 4;
        return;
    }
    cigar.push_back(makeCigarWord(op, (uint32)length));
}
