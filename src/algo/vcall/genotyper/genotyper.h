#ifndef ALGO_VCALL_GENOTYPER_GENOTYPER_H
#define ALGO_VCALL_GENOTYPER_GENOTYPER_H

// The pileup germline caller "Genotyper": per step of a shard each engine
// sums table rows of genotype likelihoods over A, C, G, T for every sample
// and position (one look-up and one add per base), finds indel candidates
// in the reads' CIGARs (or takes the sites of a given-alleles VCF), then
// genotypes the positions in order: SNPs from the summed rows, indels by
// scoring the spanning reads against one haplotype per allele with the
// pair-HMM. Records go through the variant-calling base, which owns QUAL,
// FORMAT fields, annotation, dbSNP IDs and the shard parts. The algorithm
// owns the options, the likelihood tables and the pair-HMM model, which
// every engine reads.

#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/genotyper/genotypelookup.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "readdata/reads/readclip.h"

// Adds one read's row L of log10 likelihoods (REF haplotype, then each ALT)
// to a sample's genotype log10 likelihoods v (VCF PL order): the mean of the
// genotype's haplotype likelihoods, log10((sum of c_a 10^L[a]) / ploidy).
void addReadGenotypeLikelihoods(int ploidy, const double* L, size_t nAlleles, double* v, std::vector<int>& counts);
// Each value v becomes round(-10 (v - best)) / -10, halves away from zero.
void roundBelowBest(std::vector<double>& v);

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

    // (REF, ALT) pairs of one position. A discovered ALT has the top bit of
    // aux set: its event begins after the anchor base at the position.
    typedef std::vector<std::pair<Allele, Allele>> EventList;
    static constexpr int32_t kAfterAnchor = static_cast<int32_t>(0x80000000u);

    void exec(Locus from, Locus to) override;
    // Genotypes the SNP alleles of position p of the step.
    void calcSnp(uint32_t p);
    // Genotypes the indel events of the candidate map at p.
    void calcIndel(uint32_t p, const EventList& events);
    // Fills the candidate map from the CIGARs of the step's reads.
    void findIndelCandidates();
    // Fills the three given maps with the given records of [from, to) (as
    // written; trimmed they may widen the step past `to`) and narrows the
    // bounds to them; false when no map holds an entry.
    bool fetchGivenAlleles(uint32_t& from, uint32_t& to);

    // Read by the tests of the step walk.
    const std::map<uint32_t, EventList>& candidates() const { return candidates_; }

private:
    // A discovered event under its anchor, with its support.
    struct WorkEvent {
        Allele ref, alt;
        int support;
    };

    double* accumulatorAt(int sample, uint32_t p)
    {
        return accumulator_ + (static_cast<size_t>(sample) * span_ + (p - from_)) * lookup->stride;
    }
    void prepareStep(uint32_t from, uint32_t to);
    void buildPileup();
    void emitNoCall(uint32_t p, const EventList* events);
    // The three steps of calcSnp: the ALTs at p (given or discovered) and the
    // samples with data, then the genotype likelihoods over them.
    int takeGivenSnpAlts(uint32_t p);
    int discoverSnpAlts(uint32_t p, int r);
    void fillSnpLikelihoods(uint32_t p, int r, bool givenMode);
    void addRead(const Read& read);
    void addPair(const Read& first, const Read& second);
    void addBase(int sample, uint32_t p, const Read& read, int offset);
    void addRun(int sample, const Read& read, uint32_t start, uint32_t end, int readStart);
    void addRow(double* to, const double* row);
    bool refIsN(uint32_t p) const { return genotyperBaseCode(refBases_[p - refStart_]) > 3; }

    uint32_t readMask = 0x704 | 0x50000;
    // Step state.
    uint32_t from_ = 0, to_ = 0, span_ = 0;
    uint32_t refStart_ = 0, refEnd_ = 0;  // the reference window
    std::vector<char> refBases_;
    double* accumulator_ = nullptr;  // samples x span x stride, 16-byte aligned
    size_t accumulatorCapacity_ = 0;
    std::vector<int> depth_, deletions_;
    alignas(16) double pairRow_[10];  // a pair row of a quality the table does not store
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
    // Candidate sites of the step.
    std::map<uint32_t, EventList> candidates_, givenSnps_, givenNoAlt_;
    std::vector<VCFLine*> givenLines_;
    std::vector<Allele> givenAlts_;
    // Where the last step's given records reached: the records written before
    // it were that step's.
    uint32_t givenReach_ = 0;
    // The reach of the step that ends at `start` (the shard's first step
    // finds the step before it from the file).
    uint32_t givenReachAt(uint32_t start);
    // Indel discovery scratch.
    std::map<uint32_t, std::vector<WorkEvent>> workEvents_;
    std::vector<std::vector<const Read*>> sampleReads_;
    std::vector<int> coverage_, indels_, insObs_, delObs_;
    // Indel genotyping scratch.
    std::vector<char> hapBuffer_;
    std::vector<Allele> vcfAlts_;
    std::vector<ReadClip> clips_;
    std::vector<double> matrix_;
    std::vector<PairHMMRead> hmmReads_;
    std::vector<PairHMMHaplotype> hmmHaps_;
};

#endif
