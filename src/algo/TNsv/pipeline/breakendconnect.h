#ifndef ALGO_TNSV_PIPELINE_BREAKENDCONNECT_H
#define ALGO_TNSV_PIPELINE_BREAKENDCONNECT_H

// Joining two clipped points into a junction: the clipped part of one read
// continues into the anchored part of the other, so read across the
// junction the two overlap. Sequence 1 is always the packed reverse
// complement of point A's stored sequence (its bases from base off1 of its
// words, off1 = 32 w - len1: anchor first, then clipped part); sequence 2
// is point B's stored sequence (clipped part first). Two searches build the
// `BNDIndex` of a connection: a k-mer seed of B looked up in A's k-mer
// table and extended both ways (the breakend stage), and the partial-match
// test over a range of shifts behind a shared-k-mer screen (the read-pair
// stage). Nothing is allocated unless a connection is found; the points
// and tables are only read, so tasks may share them.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svrecords.h"

namespace tnsv {

// k-mer code (k bases, first base lowest) of sequence 1 -> the window starts.
using KmerTable = std::unordered_map<uint64_t, std::vector<uint32_t>>;
using KmerSet = std::unordered_set<uint64_t>;

// Every k-base window of the len bases from base off of `words`, from the
// last start down to 0, so each list holds starts in decreasing order.
// Nothing when len < k.
void fillKmerTable(const BASE_BIN_TYPE* words, size_t len, size_t off, unsigned k, KmerTable& table);

// False when B shares a k-mer with A's set: one of B's three seed codes, B's
// k-mer at -shiftPos (for a negative shiftPos), or the k-mer ending before
// A's length - shiftPos + 1. lenB is B's base count.
bool lacksSharedKmer(const KmerSet& kmerSet, long shiftPos, const PointMtStruct& pointA, const PointMtStruct& pointB,
                     unsigned k, unsigned lenB, uint64_t mask);

// One trial shift base + i of the partial match; on a match `out` receives
// the junction (inserted bases of sequence 1 between the breakpoints for a
// positive i, the matched lengths forward then backward).
bool connectByPartialMatch(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                           int base, int i, unsigned minOverlap, const PointMtStruct& pointA,
                           const PointMtStruct& pointB, unsigned break1, unsigned break2, unsigned minSide,
                           std::unique_ptr<BNDIndex>& out, bool reverse1, bool reverse2, unsigned contigA,
                           unsigned contigB);

// The shifts A's anchor - B's clip + i for i = 0, -1, ..., -shifts, then
// 1, ..., shifts; true at the first that matches.
bool connectWithShifts(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const PointMtStruct& pointA,
                       const PointMtStruct& pointB, unsigned contigA, unsigned contigB, unsigned minOverlap,
                       unsigned minSide, int shifts, std::unique_ptr<BNDIndex>& out);

// The read-pair stage's test of a pair: both live, within (minDist, maxDist]
// on one contig, a shared k-mer, then connectWithShifts. A point B shorter
// than minLen is not tested and not connected (false, `out` untouched).
bool tryConnectPoints(const PointMtStruct& pointA, const PointMtStruct& pointB, const KmerSet& kmerSet,
                      const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, unsigned contigA, unsigned contigB,
                      const std::vector<PMUGroup>& groups, unsigned minDist, unsigned maxDist,
                      std::unique_ptr<BNDIndex>& out, unsigned minLen, unsigned minSide, int shifts, unsigned kmerLen,
                      uint64_t kmerMask);

// What seedAndExtend found.
struct SeedMatch {
    unsigned start1 = 0;  // first matched base in sequence 1
    unsigned start2 = 0;  // and in sequence 2
    unsigned total = 0;   // matched bases (backward + forward)
    unsigned backward = 0;
    unsigned forward = 0;
    int shift = 0;
    long long posA = 0;  // in: A's breakend position; out: moved by a negative shift
};

// The breakend stage's search: B's seed `code` (k bases at kmerOffset of
// sequence 2) at each of its places in A's table, extended both ways; true
// at the first place whose match has minSide bases on each side of the seed
// centre and minTotal in all. len2 is B's base count.
bool seedAndExtend(const BASE_BIN_TYPE* seq1, size_t len1, const BASE_BIN_TYPE* seq2, size_t len2, uint64_t code,
                   const KmerTable& table, int kmerOffset, unsigned k, unsigned minTotal, unsigned break1,
                   unsigned minSide, char sideA, SeedMatch& match);

// The breakend stage's test of a pair: within (minDist, maxDist] on one
// contig and a seeded match of at least max(minLenA, B's clip) bases.
bool connectBySeed(const KmerTable& table, const PointMtStruct& pointA, const BASE_BIN_TYPE* seq1, size_t len1,
                   const PointMtStruct& pointB, unsigned contigA, unsigned contigB, bool reverse1, unsigned minDist,
                   unsigned maxDist, std::unique_ptr<BNDIndex>& out, unsigned minLenA, unsigned minSide, unsigned k,
                   unsigned break1);

}  // namespace tnsv

#endif
