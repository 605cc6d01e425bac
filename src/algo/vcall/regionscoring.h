#ifndef ALGO_VCALL_REGIONSCORING_H
#define ALGO_VCALL_REGIONSCORING_H

// The steps the haplotype callers (germline and tumor/normal) share between
// assembly and genotyping: the candidate events of a region's haplotypes,
// the clip x haplotype log10 likelihood matrix computed in whole-row chunks
// on the task pool, and the realignment of every scored clip to its best
// haplotype and through it to the reference.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcalgo/site/variantsite.h"
#include "algo/vcall/realignedread.h"
#include "algo/vcall/varmap.h"
#include "readdata/reads/readclip.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/allele.h"

class thread_coop;

// How a candidate's site allele is built from its ALT (the ALT's aux in
// the VarMap): its bases as they are; the REF's first base before its bases
// after the first (an indel); a single breakend '.', the clipped bases and
// the REF base (a clip before the aligned part); the REF base, the clipped
// bases and '.' (a clip after it). Breakends are never padded.
enum : int32_t {
    kMarkerBases = 0,
    kMarkerIndel = 1,
    kMarkerLeadingClip = 2,
    kMarkerTrailingClip = 3,
};
// The tumor/normal caller's mark of an event that is not a substitution.
constexpr int32_t kMarkerTopBit = INT32_MIN;

// The candidate events of the region's haplotypes into `varMap` (with
// given alleles, only at positions the map already holds) and one view per
// haplotype (aux 1 for the reference): mismatches with VARIANT_SNP in
// `variantTypes`, insertions and deletions with VARIANT_INDEL (their ALT's
// aux `indelMarker`), clipped haplotype ends with VARIANT_SYMBOLIC. Events at
// one position of one haplotype become one entry over the longest REF and
// ALT; an insertion and a deletion of one length enclosing only mismatches
// become those mismatches. Returns the reference haplotype; throws
// std::logic_error when the list has none.
const Haplotype* collectCandidateEvents(const std::vector<const Haplotype*>& haplotypes, bool givenMode, VarMap& varMap,
                                        std::vector<Allele>& views, int variantTypes = VARIANT_SNP | VARIANT_INDEL,
                                        int32_t indelMarker = kMarkerIndel);

// The body of one pair-HMM task: rows [from, to) of the matrix, under the
// timer "pairhmm"; its cells (read length x haplotype length) are added to
// the calls of "pairhmm_cells".
void runLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                        const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, unsigned from, unsigned to,
                        int debug);

// The row spans [from, to) of the likelihood tasks of an R x H matrix:
// ceil(chunk / H) rows each; none (one call on the calling thread) when
// `chunk` is below 1 or not below the cell count.
std::vector<std::pair<unsigned, unsigned>> likelihoodTasks(size_t R, size_t H, int chunk);

// The whole matrix (reads.size() x haplotypes.size() cells): on this thread
// when `chunk` is below 1, not below the cell count or there is no pool;
// otherwise in tasks of ceil(chunk / H) whole rows, the calling thread
// running queued tasks before it waits. Every task is waited for before the
// first failure is rethrown. With `debug` and a `traceSpan` the split is
// traced. Returns the number of tasks (0: one call here, or no cell).
size_t computeLikelihoodMatrix(thread_coop* pool, const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                               const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, int chunk, int debug,
                               const Interval* traceSpan = nullptr);

// How clips are placed on their best haplotype.
struct RealignRule {
    // A later haplotype becomes the best when its cell exceeds the best so
    // far by more than this.
    double tolerance = 0;
    RealignedRead::Ends ends = RealignedRead::SOFT_CLIP_ENDS;
    // Every CIGAR must cover the clip: one that does not leaves the clip on
    // its source read. Otherwise the check runs with debug bit 16 and a
    // failure throws.
    bool requireCoverage = false;
    // Clips repeating an earlier clip's bases with the same best haplotype
    // take its result.
    bool memo = true;
};

// The body of one realignment task: the scored clips [from, to) (row's first
// cell not NaN) to their best haplotype with Smith-Waterman (the exact
// occurrence first), composed with the haplotype's CIGAR and left-aligned
// against `ref`, under the timer "realign". A placed clip points at a new
// RealignedRead and best[r] is its haplotype; a clip without a finite cell,
// without an alignment, or placed outside `ref` keeps its read.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& matrix,
                      const Haplotype* ref, std::vector<ReadClip>& clips, std::vector<int>& best, unsigned from,
                      unsigned to, int debug, const RealignRule& rule = RealignRule());

#endif
