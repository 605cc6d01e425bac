#ifndef ALGO_SV_SVSOLVER_H
#define ALGO_SV_SVSOLVER_H

// "SVSolver": pairs the single breakends of a structural-variant VCF (an
// ALT allele with a "." at one end, its assembled sequence in INFO BNDHAP
// as "bases|CIGAR") whose haplotypes are reverse complements of each other
// around their junctions, and writes the same VCF with each paired allele
// rewritten as a mated breakend in bracket notation, with CIPOS and BNDOVL.
// It reads no reads: the engine only moves through the steps, and finish
// loads the breakends that pass the filters, solves (candidates from a
// seed search of every breakend against the windows of all later ones, as
// pool tasks of 100 breakends, then greedy pairing by overlap) and copies
// the input with the paired alleles replaced.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class SVSolver : public Algo {
public:
    class Engine;

    struct Breakend {
        std::string contig;
        int32_t pos = 0;  // 0-based POS
        int32_t end = 0;  // the record's end
        std::string alt;  // the allele text, dot included
        // The allele's inner bases (reverse-complemented when `flag`), then
        // the BNDHAP bases; the junction lies at |alt| - 2.
        std::string hap;
        std::string cigar;
        int32_t altIndex = 0;
        bool flag = false;  // the allele's bases precede the dot
        int32_t support = -1;

        // Where query offset `a` of the haplotype falls on the reference,
        // by the CIGAR walked away from the junction; negated when `flag`.
        int32_t refOffset(int32_t a) const;
    };

    // Contig (bytes), then pos and end as unsigned, then altIndex.
    struct BreakendLess {
        bool operator()(const Breakend& a, const Breakend& b) const;
    };

    struct Adjacency {
        int32_t overlap;
        int32_t offset;   // b1's junction on hap2, from b2's junction
        int32_t offset1;  // reference offset on b1's side
        int32_t offset2;  // on b2's side
        const Breakend* b1;
        const Breakend* b2;
    };

    typedef std::map<Breakend, const Adjacency*, BreakendLess> BreakendMap;

    SVSolver(AlgoSettings* settings, int argc, char** argv);
    ~SVSolver() override;

    void init() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // load, solve, save.
    void finish() override;
    std::vector<std::string> outputFiles() const override { return {outputPath}; }
    std::string indexBeside(const std::string& output, size_t) const override { return vcfIndexBeside(output); }
    std::vector<std::string> inputFiles() const override { return {vcfPath}; }

    void load();
    void solve();
    void save();
    // One s-mer start in a haplotype that some probe's window may hold.
    struct Posting {
        uint64_t hash;      // of the s bases
        uint32_t breakend;  // index in map order
        uint32_t at;        // start in its haplotype
    };
    // The postings of every breakend, by hash, breakend and start: the
    // seed search looks each probe up here instead of scanning the windows
    // of all later breakends (the same occurrences in the same order).
    void buildIndex(const std::vector<const Breakend*>& order, std::vector<Posting>& index) const;
    // Appends to `out` the candidates whose b1 is one of [first, last) of
    // `order` (the map's entries in order).
    void solveChunk(std::vector<Adjacency>& out, const std::vector<const Breakend*>& order,
                    const std::vector<Posting>& index, size_t first, size_t last) const;
    // The ALT text of `self` paired by `a`.
    static std::string mateAltText(const Adjacency& a, const Breakend& self);

    // Haplotypes with a short unit repeated from their start.
    bool isTandemRepeat(const std::string& hap) const;

    int64_t repeatMinCopies = 3;
    int64_t repeatMinSpan = 20;
    int64_t repeatMaxUnit = 6;
    int64_t minSupport = 2;
    int64_t minMatch = 20;
    int64_t maxSeedLength = 20;
    int64_t maxInsertion = 30;
    int64_t maxOverlap = 50;
    int64_t chunkSize = 100;
    bool dumpMatches = false;
    std::string vcfPath;
    std::string outputPath;
    BreakendMap breakends;
    // The candidates, best first; the map points at those taken.
    std::vector<Adjacency> adjacencies;
};

// IUPAC complement (A/T, C/G, M/K, R/Y, V/B, H/D; S, W, N and "=" stay;
// anything else, lower case too, becomes "="), of the text reversed.
std::string reverseComplementIupac(const std::string& text);

#endif
