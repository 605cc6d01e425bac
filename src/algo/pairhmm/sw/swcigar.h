#ifndef ALGO_PAIRHMM_SWCIGAR_H
#define ALGO_PAIRHMM_SWCIGAR_H

// CIGARs built step by step from Smith-Waterman tracebacks, in the shared
// CIGAR vocabulary of cigar.h.

#include "base/types.h"
#include "readdata/bam/cigar.h"

// Step kinds of a traceback and the CIGAR op each one becomes.
enum SWStepKind {
    SW_STEP_DIAGONAL = 0,    // M
    SW_STEP_HORIZONTAL = 1,  // I
    SW_STEP_VERTICAL = 2,    // D
    SW_STEP_CLIP = 3,        // S
};

// Appends one element of a step kind; lengths of 0 or less append nothing and
// an element with the same op as the last one lengthens it instead, so that
// tracebacks may emit their steps piecemeal.
void appendCigarElement(Cigar& cigar, int kind, int length);

// Extends the run being traced back (kind, length) by a move of l steps of
// kind k, or appends the finished run and starts a new one.
inline void extendCigarRun(Cigar& cigar, int& kind, int& length, int k, int l)
{
    if (k == kind) {
        length += l;
    } else {
        appendCigarElement(cigar, kind, length);
        kind = k;
        length = l;
    }
}

// One traceback step from a move code: > 0 moves `move` cells along the
// vertical axis (at most `vertical`), < 0 `-move` cells along the horizontal
// one (at most `horizontal`), 0 one diagonal cell; the run is extended.
inline void tracebackStep(int32 move, int& vertical, int& horizontal, Cigar& cigar, int& kind, int& length)
{
    int k, l;
    if (move > 0) {
        k = SW_STEP_VERTICAL;
        l = move < vertical ? move : vertical;
        vertical -= l;
    } else if (move < 0) {
        k = SW_STEP_HORIZONTAL;
        l = -move < horizontal ? -move : horizontal;
        horizontal -= l;
    } else {
        k = SW_STEP_DIAGONAL;
        l = 1;
        --vertical;
        --horizontal;
    }
    extendCigarRun(cigar, kind, length, k, l);
}

#endif
