#ifndef ALGO_TNSV_PIPELINE_SEQUENCETEXT_H
#define ALGO_TNSV_PIPELINE_SEQUENCETEXT_H

// Complements of base letters for the structural-variant pipeline's texts
// (clipped and anchored sequences, inserted bases of a junction). Only A, C,
// G, T and N are bases here: any other byte (a lower-case letter included)
// prints "unrecognized base X" on standard error, since it means the
// evidence file or a caller passed something that is not a read's bases.

#include <string>

namespace tnsv {

// A<->T, C<->G, N stays; any other character: the message, and 'N'.
char complementBase(char c);

// The reverse complement; an unrecognised character is copied unchanged
// after the message.
std::string reverseComplement(const std::string& s);

// The reverse complement of `len` bytes of `in` into `out` (len bytes, not
// overlapping `in`); an unrecognised character becomes 'N' after the
// message. Nothing is written when len <= 0.
void reverseComplementInto(char* out, const char* in, int len);

}  // namespace tnsv

#endif
