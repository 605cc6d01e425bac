#ifndef ALGO_ASSEMBLER_CIGARUTILS_H
#define ALGO_ASSEMBLER_CIGARUTILS_H

// Operations on BAM-encoded CIGARs shared by the assemblers and the callers:
// appending with merging, spans, parsing CIGAR text, trimming a CIGAR to a
// window of read positions, composing a read-against-haplotype CIGAR with
// the haplotype's CIGAR against the reference, and left-aligning indels one
// at a time. All functions are re-entrant; the left alignment keeps its
// scratch per thread, so a call allocates nothing beyond the output's growth.

#include <string>

#include "algo/pairhmm/sw/swcigar.h"
#include "base/types.h"

// Appends (length, op), or lengthens the last element when it has the same
// operation. op is an index into "MIDNSHP=XB".
inline void cigarAdd(Cigar& cigar, uint32 length, uint32 op)
{
    if (!cigar.empty() && (cigar.back() & 0xf) == op)
        cigar.back() += length << 4;
    else
        cigar.push_back(length << 4 | op);
}

// Sum of the lengths of the elements that consume the reference (M, D, N, =, X).
int64 getReferenceLength(const Cigar& cigar);
// Sum of the lengths of the elements that consume the read (M, I, S, =, X).
int64 getReadLength(const Cigar& cigar);

// CIGAR text to a CIGAR, merging neighbours with the same operation. Empty
// for empty or malformed text: a missing, zero, negative or too large count
// (2^28 or more does not fit the length field), or a count not followed by
// one of "MIDNSHP=XB". Counts are read as strtol reads them.
Cigar parseCigarString(const std::string& text);

// Keeps the part of the CIGAR that covers read positions [start, end] (both
// included); a deletion right after the window is kept. Throws
// std::runtime_error "Unsupported cigar operator in trimCigar" for an N, H,
// P or B it reaches, leaving the CIGAR unchanged.
void trimCigar(Cigar& cigar, int start, int end);

// Appends to `out` the CIGAR of a read against the reference, from the
// read's CIGAR against a haplotype and the haplotype's CIGAR against the
// reference; hapOffset is the haplotype base where the read's alignment
// starts. Returns the reference offset of the read's first aligned base,
// relative to the first reference base of hapCigar. The read length of
// `out` is that of readCigar.
int32 composeCigars(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int hapOffset);

// Moves the indel of a two-element segment (M of k >= 1, then I or D) left
// as far as the repeat allows within the M; other segments stay unchanged.
// ref and read start at the segment's first base.
void shiftIndelLeft(Cigar& segment, const char* ref, const char* read);

// Writes to `out` (which may be `cigar` itself) the CIGAR with each indel
// shifted left within the match before it, one indel at a time. refIndex and
// readIndex are where the CIGAR's first reference and read base sit in the
// two sequences. Throws std::runtime_error when the CIGAR reaches past
// either sequence, and "leftAlignCigarSequentially: reference span changed"
// should the reference span ever change.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int64 refLen, const char* read, int64 readLen,
                                int64 refIndex, int64 readIndex, Cigar& out);

#endif
