#ifndef ALGO_ASSEMBLER_READINPUT_H
#define ALGO_ASSEMBLER_READINPUT_H

// The assemblers' read input: a region's sorted read clips become the
// sequence list the graph builders thread (the reference haplotype first,
// then the given haplotypes, then the usable segments of every clip, with
// overlapping mates counted once), and `resampleReadClips` thins a deep
// region's clips to a target depth, evenly over start positions and the
// same in every run. The quality buffer belongs to the caller and is reused
// from clip to clip; neither step changes a read.

#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/readsequencelist.h"
#include "readdata/reads/readclip.h"

// The sample name of the reference and given haplotypes.
extern const char* const kUnnamedSample;

// The multi-k-mer assembler's additions to the read input: the activity of
// each reference position from ref->loc.start, and whether read bases that
// differ from the reference at active positions (activity at least
// threshold) lose their quality.
struct ReadMasking {
    const Haplotype* ref;
    const std::vector<double>* activity;
    double threshold;
    bool maskMismatches;
};

// A new list (the caller's) holding ref as "ref", each given haplotype as
// "activeAllele" (count 1000) and the clips' segments of at least minLength
// bases. With `debug`, the clips and their qualities are listed there.
// `quals` is scratch for adjusted qualities. With `masking`, the debug
// listing also names the positions below the activity threshold.
GRAPH::ReadSequenceList* makeReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                              const std::vector<const Haplotype*>& given, FILE* debug, int minLength,
                                              int minBaseQual, std::vector<uint8>& quals,
                                              const ReadMasking* masking = nullptr);

// Replaces `out` with at most about targetDepth x (regionLength + longest
// read) / longest read clips: every clip when that many or fewer, else per
// start position at most a common cap, chosen by a seeded shuffle. Never
// empty for a non-empty input with reads of some length.
void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int regionLength,
                       int targetDepth);

#endif
