#ifndef ALGO_VCALL_GENOTYPER_GENOTYPER_H
#define ALGO_VCALL_GENOTYPER_GENOTYPER_H

// The pileup germline caller "Genotyper": per step of a shard each engine
// sums table rows of genotype likelihoods over A, C, G, T for every sample
// and position (one look-up and one add per base), then genotypes the
// positions in order and writes SNP records through the variant-calling
// base, which owns QUAL, FORMAT fields, annotation, dbSNP IDs and the
// shard parts. The algorithm owns the options and the likelihood tables,
// which every engine reads.

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "algo/vcall/genotyper/genotypelookup.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcalgo/variantcallalgo.h"

class PairHMM;

class Genotyper : public VariantCallAlgo {
public:
    class Engine;

    // What the engines copy of the algorithm.
    struct Param {
        int varType = VARIANT_SNP;
        int minBaseQual = 17;
        int ploidy = 2;
        PairHMM* pairHmm = nullptr;
        const GenotypeLookup* lookup = nullptr;
    };

    Genotyper(AlgoSettings* settings, int argc, char** argv);
    ~Genotyper() override;

    Algo::Engine* createEngine(EngineContext* context) override;
    bool ignoresUnmappedReads() override { return true; }

    Param param;
    GenotypeLookup lookup;

private:
    void initLookup();
};

class Genotyper::Engine : public VariantCallAlgo::Engine, public Genotyper::Param {
public:
    Engine(EngineContext* context, Genotyper* algo);
    ~Engine() override;

    void exec(Locus from, Locus to) override;
    // Genotypes the SNP alleles of position p of the step.
    void calcSnp(uint32_t p);

private:
    double* accumulatorAt(int sample, uint32_t p)
    {
        return accumulator_ + (static_cast<size_t>(sample) * span_ + (p - from_)) * lookup->stride;
    }
    void prepareStep(uint32_t from, uint32_t to);
    void addRead(const Read& read);
    void addPair(const Read& first, const Read& second);
    void addBase(int sample, uint32_t p, const Read& read, int offset);
    void addRun(int sample, const Read& read, uint32_t start, uint32_t end, int readStart);
    void addRow(double* to, const double* row);
    bool refIsN(uint32_t p) const { return genotyperBaseCode(refBases_[p - refStart_]) > 3; }

    uint32_t readMask = 0x704 | 0x50000;
    // Step state.
    uint32_t from_ = 0, to_ = 0, span_ = 0;
    uint32_t refStart_ = 0;
    std::vector<char> refBases_;
    double* accumulator_ = nullptr;  // samples x span x stride, 16-byte aligned
    size_t accumulatorCapacity_ = 0;
    std::vector<int> depth_, deletions_;
    std::list<Read*> reads_;
    std::list<Read*> single_, pairs_;
    // Site state.
    std::vector<Allele> alts_;
    std::vector<GenotypeLikelihoods> gls_;
    std::vector<double> refLevel_;
    std::vector<char> hasData_;
    std::vector<int> counts_;
    GenotypeIndex siteGenotype_;
    GenotypeIndex baseGenotype_;
    int samples_ = 0;
};

#endif
