#ifndef ALGO_DEDUP_MATEFIX_H
#define ALGO_DEDUP_MATEFIX_H

// Mate fixing: the mate-unmapped (0x8) and mate-reverse (0x20) bits of a
// read made to agree with its mate's unmapped (0x4) and reverse (0x10)
// bits, and the template length computed from both ends. The mate is in
// the batch, or known from its score-info line when it is far. Decisions
// are kept by the read's place in the batch's list, only for reads the
// batch owns and only where something changes; Dedup applies them as it
// writes.

#include <cstdint>
#include <vector>

#include "algo/dedup/optical.h"
#include "base/types.h"

class Read;
struct MateInfo;

// The `MateFixMap` of one batch: new flag and template length by place in
// the list.
struct MateFixes {
    std::vector<uint8_t> has;
    std::vector<int32> flag;
    std::vector<int32> tlen;
    void reset(size_t n)
    {
        has.assign(n, 0);
        flag.resize(n);
        tlen.resize(n);
    }
    void put(int32 i, int32 newFlag, int32 newTlen)
    {
        has[i] = 1;
        flag[i] = newFlag;
        tlen[i] = newTlen;
    }
};

// Both mates in the batch (a at place ia, b at ib).
void fixMatePair(MateFixes& fixes, const Read& a, int32 ia, const Read& b, int32 ib, const BatchBounds& bounds);
// The mate known by its score-info line only.
void fixMateFromRecord(MateFixes& fixes, const Read& r, int32 index, const MateInfo& mate, const BatchBounds& bounds);

#endif
