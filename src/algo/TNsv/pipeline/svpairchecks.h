#ifndef ALGO_TNSV_PIPELINE_SVPAIRCHECKS_H
#define ALGO_TNSV_PIPELINE_SVPAIRCHECKS_H

// Read-pair evidence of the structural-variant pipeline: the join of a read
// with the mate-evidence line written for its pair, the counting of accepted
// pairs into the breakend counters of the read-pair windows, the window tests
// over position-keyed maps, and small operations over the point map.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/vcfline.h"

class Read;

namespace tnsv {

// Mate-evidence lines by read name. Ordered with a transparent comparison so
// a read's name is looked up without building a string per read.
// Reads the whole mate evidence file once and refuses, with
// std::runtime_error naming the file and the line, a line whose POS or INFO
// values do not parse (AR 0 to 2, TN and OR 0 or 1, aprrname, aprpos,
// aprmapq 0 to 255 and aprend whole numbers) or that repeats an earlier
// line of its position: the read-pair stages would pass such lines by and
// lose their calls.
void checkMateEvidenceFile(const char* path);

using MateLinesByName = std::map<std::string, std::vector<VCFLine*>, std::less<>>;

// The read-pair check of one read against the mate line filed for its pair,
// at the read's position on `contig`. Returns the read name when the pair
// is accepted (each pair once, from its leftmost read; a mate-unmapped read
// always), else null. Categories: 0 mates on opposite strands, 1 on one
// strand, 2 mate unmapped.
const char* matchMateRecord(const Read& read, unsigned windowStart1, unsigned windowStart2, unsigned windowEnd,
                            std::string& mateContig, const char* contig, const ReadNameFilter& skipNames, int& category,
                            int& isTumor, int& isForward, unsigned& pos, unsigned& end, unsigned& matePos, int& mateEnd,
                            const MateLinesByName& mateLinesByName, int tumorSample, uint8_t minMapq);

using RangeMap = std::map<unsigned, std::vector<RPRangeStruct>>;

// One cell of the read-pair rows: a range of a position-keyed map of window
// entries, used only when active.
struct RangeCell {
    bool active = false;
    const RangeMap* map = nullptr;
    RangeMap::const_iterator begin;
    RangeMap::const_iterator end;
};
// [category 0..2][strand: 0 reverse, 1 forward]
using RangeRows = std::array<std::array<RangeCell, 2>, 3>;

// Adds one accepted pair to the counters of every window entry around pos.
void countPairSupport(const RangeRows& rows, unsigned mateContigIndex, unsigned pos, unsigned category, bool isTumor,
                      bool isForward, unsigned matePos);

// Whether m has a key in [max(from, pos + 1), min(to, pos + span + 1));
// hi and lo are left at the bounds of those keys.
template <class T>
bool keysInWindow(const std::map<unsigned, T>& m, typename std::map<unsigned, T>::const_iterator& hi,
                  typename std::map<unsigned, T>::const_iterator& lo, unsigned pos, unsigned from, unsigned to,
                  unsigned span)
{
    const uint64_t loBound = std::max<uint64_t>(from, uint64_t(pos) + 1);
    const uint64_t hiBound = std::min<uint64_t>(to, uint64_t(pos) + span + 1);
    if (loBound >= hiBound)
        return false;
    hi = m.lower_bound(unsigned(hiBound));
    if (hi == m.begin())
        return false;
    lo = m.lower_bound(unsigned(loBound));
    return lo != hi;
}

// Whether the map of rows[row][col] has a key in
// [max(pos + 1, from), min(to, base + spans[row])).
bool anyKeyInWindow(const RangeRows& rows, unsigned pos, unsigned base, unsigned from, unsigned to,
                    const unsigned* spans, int row, int col);

// Numbers from 0 the contigs of the point map, in key order, that the
// reference has; `used` gets their reference entries (both are refilled).
void indexContigs(std::map<std::string, int>& ids, const std::vector<Contig>& refContigs,
                  std::vector<const Contig*>& used, const PointMap& points);

unsigned countPoints(const PointMap& points);

// Points i and i + 1 both live, on opposite sides, at most gap apart.
bool closeOppositeNeighbourWithin(const std::vector<PointMtStruct>& points, unsigned i,
                                  const std::vector<PMUGroup>& groups, unsigned gap);
bool closeOppositeNeighbour(const std::vector<PointMtStruct>& points, unsigned i, const std::vector<PMUGroup>& groups);

// Deletes every breakend record the map holds and empties the map.
void deleteBreakends(BreakendMap& breakends);

}  // namespace tnsv

#endif
