/*
 * Turns a point's packed words into text in read order or as its reverse complement. The words of
 * an 'L' point are already in read order and those of other sides are stored reversed, so the
 * reverse flag given to `appendBases` follows the side and is inverted for the opposite strand.
 */
#include "algo/TNsv/pipeline/pointviews.h"

namespace tnsv {

std::string decodePointFull(const PointMtStruct& point, int& breakpointOffset)
{
    std::string out;
    appendBases(point.seq.words, 0, point.seq.length(), point.side() != 'L', out);
    breakpointOffset = int(point.side() == 'L' ? point.clipLength() : point.anchorLength());
    return out;
}

void pointSequencePair(const PointMtStruct& point, std::pair<std::string, int>& forward,
                       std::pair<std::string, int>& reverse)
{
    forward.first = decodePointFull(point, forward.second);
    reverse.first.clear();
    // The stored words hold the read order's reverse complement for 'R'.
    appendBases(point.seq.words, 0, point.seq.length(), point.side() == 'L', reverse.first);
    // The breakpoint is mirrored: offset 30 of 100 becomes 70.
    reverse.second = int(forward.first.size()) - forward.second;
}

std::string concatBySide(char side, const std::string& anchor, const std::string& clipped, int& breakpointOffset)
{
    if (side == 'L') {
        breakpointOffset = int(clipped.size());
        return clipped + anchor;
    }
    breakpointOffset = int(anchor.size());
    return anchor + clipped;
}

}  // namespace tnsv
