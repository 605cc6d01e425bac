#ifndef ALGO_VCALGO_PARTIALVCFS_H
#define ALGO_VCALGO_PARTIALVCFS_H

// The checks a `--merge` of partial VCFs makes before its output is
// created, for every caller that joins the VCFs of `--shard` runs (the
// callers built on VariantCallAlgo, and TNsnv). The parts are joined as
// given: one that starts before the previous one ends (shards out of order
// or overlapping, an earlier part given again, a whole output and then a
// part of it) would lose records or leave them out of order in an output
// that claims to be sorted, and a part of another run would write records
// that the first part's header does not describe.

#include <string>
#include <vector>

// Checks the partial files `parts` of a merge into `output` by `caller`
// ("Genotyper"), in order: each is compressed like the output, has the
// first one's samples, contigs, kind (gVCF or not) and GQ bands, names a
// run of `caller` over the first one's reference and emit mode (and its
// inputs by name, with `inputsByName`; see PartialRunSet), and starts after
// the one before it ends, in the contig order of their headers. The same
// file twice in a row is taken once. Throws std::invalid_argument naming
// the part; warns of the regions no part's shards cover.
void checkPartialVcfs(const std::string& caller, const std::string& output, const std::vector<std::string>& parts,
                      bool inputsByName);

// Throws std::invalid_argument "CALLER: partial file PART starts at
// CONTIG:POS, not after PREVIOUS (CONTIG:POS): give the partial files in
// genome order, each once", for any merge whose parts carry positions.
[[noreturn]] void refusePartOutOfOrder(const std::string& caller, const std::string& part, const std::string& contig,
                                       long pos, const std::string& previous, const std::string& previousContig,
                                       long previousPos);

#endif
