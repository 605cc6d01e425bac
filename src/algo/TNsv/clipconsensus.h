#ifndef ALGO_TNSV_CLIPCONSENSUS_H
#define ALGO_TNSV_CLIPCONSENSUS_H

// The second half of a TNsv step: the accepted soft-clip records of the
// step's tumor reads (softclipscan.h) grouped by breakpoint, one consensus
// of agreeing clipped reads per breakpoint and side, each consensus tested
// against the reads without usable clips (a normal read showing the same
// junction rejects it; unclipped tumor reads crossing the breakpoint add
// support or show how far the junction really lies), and the survivors
// written as data-evidence lines. TNsv::Engine owns one and clears it at
// every step; records and consensus records point into the step's reads,
// which stay in the read window until the step ends. Only the written
// candidates copy bases.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/softclipscan.h"

class thread_coop;

// One data line before it is written.
struct BreakpointCandidate {
    Locus position = 0;  // 0-based
    Locus end = 0;
    char type = 'L';
    std::string ref;  // anchor bases
    std::string alt;  // clipped bases
    uint32_t rct = 0;
    uint32_t tmapq = 0;
    uint32_t rd = 0;
};

// The settings the consensus reads (TNsv's parameter block and tumor index).
struct ClipConsensusSettings {
    int maxLocusGap = 0;
    int minReadSupport = 3;
    int minMutLen = 10;
    int initMinReadSupport = 1;
    bool synMode = false;
    int tumorIndex = -1;
};

// The support check of one consensus against `reads` (in window order):
// `span` holds the key's four span values (left low, right low, left high,
// right high). Reads only the reads (their bases decoded before, when
// checks run in parallel) and writes only `consensus`.
void checkClipSupport(const std::vector<const Read*>& reads, SoftClipStruct& consensus, const unsigned* span,
                      unsigned minMutLen, int tumorIndex);

// Called at the start of every support check run as a pool task when set:
// tests make a task fail through it. Null in every run of the program.
extern void (*clipSupportTaskHook)(const SoftClipStruct& consensus);

// A step's candidates as data lines of `contig`, in order; false when a
// write failed.
bool writeDataLines(FILE* out, const char* contig, const std::vector<BreakpointCandidate>& candidates);

class ClipConsensus {
public:
    // Checks of a step with more consensus records than this run as pool
    // tasks; smaller steps are not worth the tasks.
    static constexpr size_t kParallelChecks = 100;

    void clear();
    // Puts a record under the first existing key within maxLocusGap of its
    // breakpoint (lowest first), else under its own breakpoint. Records
    // must stay where they are until the step ends.
    void group(SoftClipStruct& record, int maxLocusGap);
    bool empty() const { return keys.empty(); }
    size_t keyCount() const { return keys.size(); }

    // The steps after grouping, in order; each under its own timer.
    void buildConsensus(const ClipConsensusSettings& settings);
    // The support checks; with a pool and more than kParallelChecks
    // consensus records as tasks, every task waited for and the first
    // error rethrown.
    void checkSupport(const std::vector<const Read*>& reads, const ClipConsensusSettings& settings, thread_coop* pool);
    // The standing consensus records as candidates sorted by position;
    // `depth` counts tumor reads per position of the fetch window [f0, f1).
    void finalFilter(const ClipConsensusSettings& settings, const uint64_t* depth, Locus f0, Locus f1,
                     std::vector<BreakpointCandidate>& out) const;

    // The consensus records in key order, left before right (tests).
    std::vector<const SoftClipStruct*> consensusRecords() const;

private:
    struct Key {
        std::vector<SoftClipStruct*> sides[2];
        // left low, right low, left high, right high
        unsigned span[4] = {2147483647u, 2147483647u, 0, 0};
    };
    struct Consensus {
        SoftClipStruct record;
        Locus key;
        const unsigned* span;
    };

    // Span values, re-cut and best consensus of one side; true when the
    // side's clipped reads span a breakpoint (Q < R).
    bool buildSide(Locus key, Key& k, int side, const ClipConsensusSettings& settings);

    std::map<Locus, Key> keys;
    std::vector<Consensus> consensus;
    bool anySpan = false;
};

#endif
