#ifndef ALGO_ASSEMBLER_READSEQUENCELIST_H
#define ALGO_ASSEMBLER_READSEQUENCELIST_H

// The sequences of one active region that the graph assemblers thread: the
// reference haplotype, given haplotypes and the usable segments of the
// reads (stretches without 'N' and without low-quality bases). The list
// points into bases it does not own; they must outlive the list and every
// k-mer table built from it. Samples are told apart by their name pointer
// (the input layer keeps one string per sample name); a read without a
// sample has the null pointer, which is a sample of its own.

#include <vector>

#include "base/types.h"

class Read;

namespace GRAPH {

struct ReadSequence {
    const char* sample = nullptr;  // not owned; compared as a pointer
    const char* name = nullptr;
    const char* bases = nullptr;  // usable bases are [start, stop)
    int32 start = 0;
    int32 stop = 0;
    int32 count = 1;  // weight of one pass through the graph
    bool isRef = false;
};

class ReadSequenceList {
public:
    int32 minLength = 0;        // shorter read segments are dropped
    int8_t minBaseQuality = 0;  // a base below this ends a read segment
    // Statistics of the read segments added (pushed entries do not count).
    int32 maxLength = 0;
    int64 totalLength = 0;
    int32 segmentCount = 0;
    std::vector<ReadSequence> entries;

    ReadSequenceList(int minLength_ = 0, int minBaseQuality_ = 0)
        : minLength(minLength_), minBaseQuality(static_cast<int8_t>(minBaseQuality_))
    {}

    void push(const char* name, const char* sample, const char* bases, int start, int stop, int count, bool isRef);

    // Appends the usable segments of the read's bases [from, to), judged by
    // quals (indexed like the read's bases). Segment bounds are relative to
    // `from`, like their bases pointer.
    void addRead(const Read* read, unsigned from, unsigned to, const char* quals);
};

}  // namespace GRAPH

#endif
