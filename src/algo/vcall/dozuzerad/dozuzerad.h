#ifndef ALGO_VCALL_DOZUZERAD_DOZUZERAD_H
#define ALGO_VCALL_DOZUZERAD_DOZUZERAD_H

// The joint genotyper "DOZUzerad": many gVCF files (one or more samples
// each) genotyped together into one multi-sample VCF over the reference
// alone. The algorithm owns the input list, one reader per input (opened
// while the input headers are checked during "init", in parallel chunks),
// the merged output header with every sample's ploidy and per-input sample
// maps, and the annotation set the inputs declare; its engines walk the
// shards on copies of the readers.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/vcalgo/variantcallalgo.h"

struct Contig;

class DOZUzerad : public VariantCallAlgo {
public:
    class Engine;

    DOZUzerad(AlgoSettings* settings, int argc, char** argv);
    ~DOZUzerad() override;

    void init() override;
    void finish() override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void addStats(StatsMap& stats) override;
    // The gVCFs, those a list on standard input names included.
    std::vector<std::string> inputFiles() const override;

    // Checks every input header, merges them into the output header in input
    // order and settles the samples' ploidies and the annotation sets.
    void mergeVCFHeaders();
    // Opens and checks the inputs [first, last) and merges their headers into
    // `merged`, filling their sample maps and the ploidies of merged's samples.
    void checkInputHeader(size_t first, size_t last, VCFHeader& merged, std::vector<int>& ploidy,
                          const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex);

    std::vector<std::string> inputs;
    std::vector<std::string> annotationArgs;
    int maxAltAlleles = 100;  // 0: no limit
    bool uniquifySamples = false;
    std::vector<std::vector<int>> sampleMaps;  // per input: output sample of each column
    std::vector<VCFCache*> inputCaches;
    std::vector<int> ploidies;  // per output sample

    // Prints, once per input, that a symbolic ALT it holds cannot be merged
    // and is left out (engines on any thread).
    void warnSymbolic(size_t input, const std::string& allele);
    // A span of a contig, 0-based and half-open.
    struct Span {
        uint32_t start, end;
    };
    // Records, at a shard's end, the spans of `contig` the shard walked
    // where each input has no record (engines on any thread, under a lock).
    void noteUncovered(const char* contig, const std::vector<std::vector<Span>>& spans);

private:
    // Warns of the inputs that had no record on spans the run walked: their
    // samples are no-calls there (a gVCF cut short, with a gap, with blocks
    // ending early, or made over other regions).
    void warnUncoveredSpans();

    std::unique_ptr<std::atomic<bool>[]> symbolicWarned_;
    std::mutex uncoveredMutex_;
    // Per input, per contig: the uncovered spans by start, adjacent ones
    // joined as shards arrive in any order.
    std::vector<std::map<std::string, std::map<uint32_t, uint32_t>>> uncovered_;
    void readInputList(std::FILE* in);
    void raiseDescriptorLimit() const;
};

// The ploidy of a genotype text: its alleles, counted across '/' and '|'.
int genotypePloidy(const char* gt, size_t length);

// The sizes of `chunks` consecutive chunks of n items, the larger first.
std::vector<size_t> chunkSizes(size_t n, size_t chunks);

#endif
