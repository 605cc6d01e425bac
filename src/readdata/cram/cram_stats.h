#ifndef READDATA_CRAM_CRAM_STATS_H
#define READDATA_CRAM_CRAM_STATS_H

// Value statistics of one data series or tag while a container is written:
// a histogram of the values the record encoder hands to the series, from
// which the container encoder chooses the series' codec (HUFFMAN, BETA or
// EXTERNAL) and the HUFFMAN and BETA encoders take their codes and range.
// One histogram belongs to one container and is used by the one thread
// that encodes it.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

struct cram_stats {
    int32 freqs[1024];  // counts of the values 0..1023
    // Every other value (negative ones included); absent until needed.
    std::unordered_map<int32, int32>* overflow;
    int32 nsamp;  // values counted: adds minus removes
    int32 nvals;  // distinct values, set by cram_stats_encoding
    // One past the largest value of `freqs` ever counted: listing scans only
    // below it (a container of a few records, one per contig of a draft
    // assembly, counts a few small values in each of some 40 series).
    int32 top;
};

cram_stats* cram_stats_create();
void cram_stats_add(cram_stats* st, int32 val);
// Counts each of `n` byte values (a block of qualities) without a call
// per value.
void cram_stats_add_bytes(cram_stats* st, const uint8_t* vals, size_t n);
// Withdraws one counted value; a value outside 0..1023 that was never
// counted reports "Failed to remove val %d from cram_stats\n".
void cram_stats_del(cram_stats* st, int32 val);
// The codec id for the series (E_EXTERNAL, E_HUFFMAN or E_BETA); sets
// nvals. The file object supplies only its `verbose` option.
int cram_stats_encoding(cram_fd* fd, cram_stats* st);
void cram_stats_free(cram_stats* st);

// Every value counted with its count: 0..1023 ascending, then the other
// values ascending, so equal counts break ties the same way on every run.
void cram_stats_list(const cram_stats* st, std::vector<std::pair<int32, int32>>* out);

#endif
