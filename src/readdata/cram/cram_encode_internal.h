#ifndef READDATA_CRAM_CRAM_ENCODE_INTERNAL_H
#define READDATA_CRAM_CRAM_ENCODE_INTERNAL_H

// What the sources of the CRAM encoder share, private to this folder
// (callers use cram_encode.h, which holds the encoder's state types):
// cram_encode_record.cpp turns each record into a CRAM record of its slice
// (read features, tags, mates) and makes the encoder state; cram_encode_container.cpp chooses the
// codecs, codes the record series, compresses the blocks and builds the
// slice and compression headers; cram_encode.cpp takes records in, cuts
// slices and containers, and flushes, closes and renumbers them.

#include <cstdint>

#include "readdata/cram/cram_structs.h"

namespace cramenc {

// The work slot of a slice's aux block 2 is SLICE_WORK_MADE; blocks 2..9
// sit at kAuxWorkBase + id.
constexpr int kAuxWorkBase = SLICE_WORK_MADE - 2;

// The routing of a tag (its two letters and type) to its aux block (2..9),
// 1 for non-text values.
int auxBlockOf(const uint8_t* t);

}  // namespace cramenc

#endif
