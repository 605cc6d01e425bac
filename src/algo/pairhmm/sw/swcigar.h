#ifndef ALGO_PAIRHMM_SWCIGAR_H
#define ALGO_PAIRHMM_SWCIGAR_H

#include <string>
#include <vector>

#include "base/types.h"

// A CIGAR as BAM-encoded operations: length << 4 | op.
typedef std::vector<uint32> Cigar;

// Step kinds of a traceback and the CIGAR op each one becomes.
enum SWStepKind {
  SW_STEP_DIAGONAL = 0,    // M
  SW_STEP_HORIZONTAL = 1,  // I
  SW_STEP_VERTICAL = 2,    // D
  SW_STEP_CLIP = 3,        // S
};

enum {
  SW_CIGAR_M = 0,
  SW_CIGAR_I = 1,
  SW_CIGAR_D = 2,
  SW_CIGAR_S = 4,
};

inline uint32 cigarOp(uint32 element) { return element & 0xf; }
inline uint32 cigarLength(uint32 element) { return element >> 4; }
inline uint32 makeCigarElement(uint32 op, uint32 length) { return length << 4 | op; }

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

// "10M1I5M" form, for messages and tests.
std::string cigarToString(const Cigar& cigar);

#endif
