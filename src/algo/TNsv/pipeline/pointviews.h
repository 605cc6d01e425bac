#ifndef ALGO_TNSV_PIPELINE_POINTVIEWS_H
#define ALGO_TNSV_PIPELINE_POINTVIEWS_H

// Text views of a clipped point's packed sequence, each in the orientation
// of the read the point came from: a left-clipped point reads clipped part
// then anchor, a right-clipped one anchor then clipped part. The clipped
// and anchor views alone are `unpackFirstPart` and `unpackSecondPart` of the
// point's `seq`.

#include <string>
#include <utility>

#include "algo/TNsv/pipeline/svrecords.h"

namespace tnsv {

// The whole sequence in read order; `breakpointOffset` receives the length
// of the part read first (the clip length for 'L', the anchor length for 'R').
std::string decodePointFull(const PointMtStruct& point, int& breakpointOffset);

// The read-order sequence with its breakpoint offset, and its reverse
// complement with offset length - breakpoint offset.
void pointSequencePair(const PointMtStruct& point, std::pair<std::string, int>& forward,
                       std::pair<std::string, int>& reverse);

// The text twin of decodePointFull: 'L' clipped + anchor, else anchor +
// clipped; `breakpointOffset` receives the length of the first.
std::string concatBySide(char side, const std::string& anchor, const std::string& clipped, int& breakpointOffset);

}  // namespace tnsv

#endif
