#ifndef ALGO_ASSEMBLER_BESTPATHS_H
#define ALGO_ASSEMBLER_BESTPATHS_H

// Candidate haplotypes read from a finished assembly graph. `HaplotypeInfo`
// is the record both assemblers produce (a path's bases, its log10 score and
// where it sits against the reference window); `findBestPaths` walks a
// sequence graph of the read-threading assembler from the reference source
// to the reference sink and keeps the best-scoring paths, each edge weighing
// its multiplicity against the other out-edges of its source that lead on to
// the sink. The walk keeps one list of at most maxPaths records per vertex,
// merged lazily through a heap; it is iterative, and a vertex still in
// progress (a cycle, which assembled graphs should not hold) is a dead end.

#include <string>
#include <vector>

#include "algo/assembler/seqgraph.h"

struct HaplotypeInfo {
    double score = 0.0;  // log10 weight of the path
    std::string bases;
    bool isRef = false;
    bool atRefStart = true;
    bool atRefEnd = true;

    // "bases=<bases>,RSE,score=<round(score * 1e8)>*.00000001", each of R, S
    // and E left out when its flag is false.
    std::string toString() const;
};

// Replaces `out` with at most maxPaths records, best first. Renumbers the
// graph's vertex ids 0, 1, 2, ... in vertex-list order. With `trace`, each
// finished vertex prints "id v<old id>" and its records to standard error.
// The graph must have a reference source and sink.
void findBestPaths(GRAPH::SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool trace);

#endif
