#ifndef ALGO_DEDUP_DEDUPMETRICS_H
#define ALGO_DEDUP_DEDUPMETRICS_H

// The duplicate metrics of a Dedup run: per library the examined, unmapped
// and duplicate counts, the percent duplication and an estimate of the
// library size (the number of distinct molecules), followed for a single
// library by the expected return of further sequencing. A run over some
// shards only writes the partial form instead ("#LIBRARY name" lines, the
// run's "#CommandLine" and "#contig NAME LENGTH" lines, then "index counter
// count" lines), which a later --merge run adds up into the full table.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/dedup/markdup.h"

// The library size X solving U = X (1 - e^(-N/X)) for N read pairs of
// which U are unique: 0 when there is nothing to estimate (N <= U or
// N <= 0), -1 (after a line on standard error) when the bracket holds no
// root, U = 0 included.
int64 estimateLibrarySize(int64 readPairs, int64 uniquePairs);

// Writes the metrics file: the partial form when `partial`, else the table.
// Throws std::runtime_error when the file cannot be written.
// `runLines` ("#CommandLine ..." and "#contig ..." lines) go into the
// partial form after the library names.
void writeDedupMetrics(const LibraryTotals& totals, const std::vector<std::string>& libraryNames,
                       const std::string& path, bool partial, const std::string& runLines = std::string());

// Adds the counters of partial metrics files into `totals`; `libraryNames`
// come from the first file that has any when still empty. Parts that say
// which run wrote them (a "#CommandLine" line) must all say so, and name
// Dedup runs over the same inputs (see PartialRunSet); the regions none of
// their shards covers (NO_COOR, the unmapped reads, included) are named in
// a warning. Throws std::invalid_argument "Dedup: cannot open file PATH,
// REASON", "Dedup: cannot read file PATH" followed by a line naming the
// line that cannot be read (or saying the file is a finished table), or
// PartialRunSet's refusal.
void readPartialMetrics(const std::vector<std::string>& paths, LibraryTotals& totals,
                        std::vector<std::string>& libraryNames);

#endif
