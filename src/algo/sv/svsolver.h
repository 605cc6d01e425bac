#ifndef ALGO_SV_SVSOLVER_H
#define ALGO_SV_SVSOLVER_H

// SVSolver: pairs the single breakends of a structural-variant VCF (an ALT
// allele with a "." at one end and the assembled sequence behind it in INFO
// BNDHAP) whose sequences are reverse complements of each other around
// their junctions, and writes the same VCF with every paired breakend in
// mated bracket notation, annotated with CIPOS and BNDOVL. Reads no
// alignments: the work is done in finish, in three stages (load, solve,
// save), reading the input twice through the block cache so that memory
// holds only the breakends that pass the filters.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class SVSolver : public Algo {
public:
    struct Breakend {
        std::string contig;
        int32_t pos = 0;  // 0-based POS
        int32_t end = 0;  // POS + REF length, or INFO END
        std::string alt;  // the allele text, its dot included
        // The sequence the breakend's allele reads into: the allele's inner
        // bases (reverse-complemented for the flagged orientation), then the
        // assembled bases; the junction lies at |alt| - 2.
        std::string hap;
        std::string cigar;
        int32_t altIndex = 0;
        bool flag = false;  // the allele's sequence precedes the dot
        int32_t support = -1;

        // Reference bases from the junction to query offset a of the
        // haplotype, walking the CIGAR away from the anchor; negative for
        // the flagged orientation.
        int32_t refOffset(int32_t a) const;
    };

    // Breakend order: contig byte-wise, then pos, end (unsigned) and allele
    // index. Only these four fields make the key.
    struct BreakendLess {
        bool operator()(const Breakend& a, const Breakend& b) const;
    };

    struct Adjacency {
        int32_t overlap = 0;
        int32_t offset = 0;   // where b1's junction falls on hap2, from b2's
        int32_t offset1 = 0;  // reference offset on b1's side
        int32_t offset2 = 0;  // on b2's side
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr;  // never before b1; may be b1 itself
    };

    typedef std::map<Breakend, Adjacency*, BreakendLess> BreakendMap;

    SVSolver(AlgoSettings* settings, int argc, char** argv);

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Result* result) override;
    Engine* createEngine(EngineContext* context) override;
    std::vector<std::string> outputFiles() const override { return {outputPath}; }

    void load();
    void solve();
    void save();

    // The replacement ALT text of `self`, one of the adjacency's breakends.
    static std::string mateAltText(const Adjacency& a, const Breakend& self);
    // Reverse complement under the IUPAC code table; bytes outside it
    // (lower-case letters too) become "=".
    static std::string reverseComplementIupac(const std::string& text);
    // True when h starts with a tandem repeat the solver cannot place.
    static bool isTandemRepeat(const std::string& h);

    // Loaded breakends and their pairings (tests read them).
    const BreakendMap& breakends() const { return breakendMap; }

    static constexpr int64_t repeatMinCopies = 3;
    static constexpr int64_t repeatMinSpan = 20;
    static constexpr int64_t repeatMaxUnit = 6;
    static constexpr int64_t maxSeedLength = 20;
    static constexpr int64_t chunkSize = 100;

    int64_t minSupport = 2;
    int64_t minMatch = 20;
    int64_t maxInsertion = 30;
    int64_t maxOverlap = 50;
    bool dumpMatches = false;
    std::string vcfPath;
    std::string outputPath;

private:
    class SolverEngine;
    struct Candidate;
    class SeedIndex;

    void solveChunk(const SeedIndex& index, std::vector<Candidate>& out, size_t first, size_t end) const;
    void examine(const Breakend& b1, size_t i1, const SeedIndex& index, std::vector<Candidate>& out) const;

    BreakendMap breakendMap;
    // The map's entries in order, for chunks and the seed index.
    std::vector<BreakendMap::iterator> ordered;
    std::vector<Adjacency> adjacencies;
};

#endif
