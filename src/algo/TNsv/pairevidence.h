#ifndef ALGO_TNSV_PAIREVIDENCE_H
#define ALGO_TNSV_PAIREVIDENCE_H

// The mate evidence of TNsv: reads of abnormal pairs (mates on the same
// strand, mate unmapped, or mates facing each other at an abnormal
// distance), each written as one line filed under its mate's position, so
// that a query at one breakpoint finds the reads whose partners lie there.
// TNsv::Engine collects a step's reads with PairEvidenceCollector, which
// keeps borrowed pointers into the read window (valid for the step) and
// its lists for the next step.

#include <cstdio>
#include <vector>

#include "readdata/reads/read.h"

struct BamRecord;

struct PairEvidence {
    const Read* read = nullptr;
    const BamRecord* record = nullptr;  // the read's record, the sort key
    int AR = 0;                         // 0 abnormal distance, 1 same strand, 2 mate unmapped
    int TN = 0;                         // 1 tumor read
    int OR = 0;                         // 1 forward strand
};

// The class of an abnormal pair, or -1 for a normal one, from the read's
// flags and positions. `minIsize` and `maxIsize` bound the normal distance
// of mates on opposite strands (exclusive). Mates on two contigs are
// abnormal whatever their positions: a distance between them means nothing.
int pairEvidenceClass(const Read& read, int minIsize, int maxIsize);

class PairEvidenceCollector {
public:
    // Forgets the previous step's reads.
    void clear();
    // A read of the step's evidence window, already known to be paired,
    // mapped and of enough mapping quality.
    void add(const Read& read, bool tumor, int minIsize, int maxIsize);
    // The step's entries in line order: by class, sample, strand and window
    // order, then sorted by the reads' records (start, strand, name, flag,
    // ... the contig left out), so the lines do not depend on how the reads
    // were merged. Throws std::logic_error for a read without a record.
    const std::vector<PairEvidence>& sorted();
    // One mate line per entry of sorted(); false when a write failed.
    bool write(FILE* out);

private:
    // Indexed by class, sample (0 other, 1 tumor) and strand (0 reverse).
    std::vector<const Read*> collections[3][2][2];
    std::vector<PairEvidence> entries;
};

// The mate line of one entry (no header, ends with a line feed).
int writeMateLine(FILE* out, const PairEvidence& e);

#endif
