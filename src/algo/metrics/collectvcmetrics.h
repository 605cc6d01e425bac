#ifndef ALGO_METRICS_COLLECTVCMETRICS_H
#define ALGO_METRICS_COLLECTVCMETRICS_H

// "CollectVCMetrics": a call set summarised against dbSNP. Each record of
// the indexed input VCF is counted once, by the step holding its position,
// and looked up in dbSNP by position and variant type; SNPs and indels are
// counted passing or filtered, known or novel, with transitions and
// transversions, insertions and deletions, multi-allelic and complex sites,
// singletons, genotype zygosity and the reference share of heterozygous
// SNP depths. One summary row and one row per sample are written at the end.

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class VCFCache;
struct VCFLine;

class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result;

    struct Stats {
        int64 totalSnps = 0, numInDbSnp = 0, filteredSnps = 0, totalIndels = 0, filteredIndels = 0,
              numInDbSnpIndels = 0;
        double totalMultiallelicSnps = 0, numInDbSnpMultiallelic = 0, totalComplexIndels = 0,
               numInDbSnpComplexIndels = 0;
        int64 numSingletons = 0;
        int64 novelSnps = 0;
        float pctDbSnp = 0;
        double dbSnpTitv = 0, novelTitv = 0;
        int64 novelIndels = 0;
        float pctDbSnpIndels = 0;
        double dbSnpInsDelRatio = 0, novelInsDelRatio = 0, snpReferenceBias = 0;
        int64 refDepthSum = 0, altDepthSum = 0, novelDeletions = 0, novelInsertions = 0, novelTransitions = 0,
              novelTransversions = 0, dbSnpDeletions = 0, dbSnpInsertions = 0, dbSnpTransitions = 0,
              dbSnpTransversions = 0;
        double hetHomVarRatio = 0;
        int64 hetCount = 0, homVarCount = 0;

        void merge(const Stats& other);
        void finalize();
        // The values of a table line in column order, each followed by a TAB.
        std::string values() const;
    };

    CollectVCMetrics(AlgoSettings* settings, int argc, char** argv);
    ~CollectVCMetrics() override;

    // The mode check, then one record per sample.
    void init() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // Derives the ratios, writes both tables and releases the readers.
    void finish() override;
    // The two tables named from the output prefix, and the two VCFs read.
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override { return {vcfPath, dbsnpPath}; }

    std::string vcfPath, dbsnpPath, prefix;
    std::unique_ptr<VCFCache> vcf, dbsnp;
    std::vector<std::string> samples;
    Stats summary;
    std::vector<Stats> perSample;
};

class CollectVCMetrics::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override;
    Stats summary;
    std::vector<Stats> perSample;
};

class CollectVCMetrics::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, CollectVCMetrics* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    // Counts one input record with its dbSNP flags.
    void countRecord(const VCFLine& line, bool dbSnpSnp, bool dbSnpIndel);

    CollectVCMetrics* owner() const { return static_cast<CollectVCMetrics*>(algo); }

    std::unique_ptr<VCFCache> vcf, dbsnp;
    Stats summary;
    std::vector<Stats> perSample;
    // Scratch reused by every record.
    std::vector<VCFLine*> lines, known;
    std::vector<int> genotypes;
    std::vector<std::vector<int64>> depths;
    std::vector<std::string> alts;
};

// Allele classes of a record's ALT alleles against REF: 1 SNP, 2 indel,
// 4 MNP, 8 other; `alts` receives the ALT entries.
int classifyAlleles(const char* ref, const char* alt, std::vector<std::string>& alts);
// One genotype code per sample column (tab-separated), of any ploidy: 0 no
// call (any allele missing) or unreadable, 1 homozygous reference, 2
// homozygous other, 3 heterozygous.
void parseGenotypes(const char* samples, std::vector<int>& out);

#endif
