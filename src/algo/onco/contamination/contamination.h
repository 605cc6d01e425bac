#ifndef ALGO_ONCO_CONTAMINATION_H
#define ALGO_ONCO_CONTAMINATION_H

// ContaminationAssessment: how much of the sequenced DNA comes from another
// individual, per sample, per read group or for the whole input. At
// population SNV sites where the individual's genotype is homozygous for
// the population's minor allele, reads showing the major allele point to
// foreign DNA. Each worker's Engine selects a step's sites, collects a
// pileup per site and makes one ContaminationData per site and group: a
// log-likelihood over a grid of contamination fractions. The merger joins
// the shards' records in genome order; "done" estimates each group with a
// 95 % interval and writes one row per group. Runs that find no usable
// data end with statuses 1 to 4 (exitStatus) after writing the table's
// header line.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class Logger;
class Read;
class VCFCache;
struct VCFLine;

class ContaminationAssessment : public Algo {
public:
    class Engine;
    class Result;

    enum EstimateType {
        TYPE_SAMPLE = 0,
        TYPE_READGROUP = 1,
        TYPE_META = 2
    };

    // One site of one group. Its log-likelihood grid (N doubles) is built
    // from the counted bases only when the group is estimated: a record
    // holds two bytes per base instead of 8 bytes per grid point.
    struct ContaminationData {
        const char* contig = nullptr;  // borrowed
        uint32_t position = 0;         // 0-based
        double minorFrequency = 0;
        // The counted bases of either population allele in pileup order:
        // the quality, with kMinorBase for the minor allele.
        std::vector<uint16_t> bases;
        uint64_t basesMatching = 0;     // the individual's (minor) allele
        uint64_t basesMismatching = 0;  // the major allele
        double p = 0;                   // p(f >= 0.5)
    };
    static constexpr uint16_t kMinorBase = 0x100;
    typedef std::vector<std::unique_ptr<ContaminationData>> DataList;

    // A site's population alleles.
    struct SiteAlleles {
        char major = 'N';
        char minor = 'N';
        double minorFrequency = 0;
    };

    // One output row.
    struct Estimate {
        double contamination = 0, width = 0, low = 0, high = 0;
        int sites = 0;
    };

    ContaminationAssessment(AlgoSettings* settings, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    std::vector<std::string> outputFiles() const override;
    std::vector<std::string> inputFiles() const override { return {pop_vcf, genotype_vcf}; }
    int exitStatus() const override { return status_; }

    // The population's frequency in an INFO text ("CEU={A=0.9,G=0.1}"),
    // its alleles in upper case. False when the text holds none for the
    // population; false with `problem` set (when given) when its entry is
    // there but is not bases with frequencies in [0, 1] ("CEU=garbage",
    // "CEU={A=1.5,G=-0.5}", "nan", an empty value).
    static bool parsePopulationFrequency(const char* info, const std::string& population, SiteAlleles& site,
                                         std::string* problem = nullptr);
    // True when field `index` of the tab-separated sample text reads "1/1"
    // in its GT key; false with `problem` set (when given) when its GT is
    // no genotype ("x/y").
    static bool isHomAltGenotype(const char* format, const char* samples, int index, std::string* problem = nullptr);
    // The per-site log-likelihood grid of counted bases: `bases` and `quals`
    // of n entries.
    static void siteLikelihoods(std::vector<double>& out, int gridPoints, char minor, char major, double q,
                                const uint8_t* codes, const uint8_t* quals, size_t n);
    // The same grid from a record's bases (kMinorBase | quality or the
    // quality of a major base), each distinct value's N logarithms computed
    // once and added in pileup order, so the sums are those of
    // siteLikelihoods. `terms` is scratch kept between calls.
    static void siteLikelihoods(std::vector<double>& out, int gridPoints, double q, const uint16_t* bases, size_t n,
                                std::vector<double>& terms);
    // p(f >= 0.5) under a uniform prior.
    static double halfOrMore(uint64_t mismatching, uint64_t matching);
    // The estimate of one group; false (with the warning logged) when it
    // has none. Frees the records.
    bool estimate(const std::string& group, DataList& records, Estimate& out) const;

    int gridPoints() const { return gridPoints_; }
    int groupCount() const { return groupCount_; }
    int groupOf(const Read& read) const;
    const std::string& groupName(int g) const { return groupNames_[static_cast<size_t>(g)]; }
    const Logger& logger() const;

    // Options.
    int type = TYPE_META;
    int min_bq = 20;
    int min_map_qual = 20;
    double trim_frac = 0.01;
    double trim_thresh = 0.95;
    double precision = 0.1;
    int min_basecount = 500;
    std::string population = "CEU";
    int min_depth = 0;
    std::string pop_vcf;
    std::string genotype_vcf;
    std::string base_report;
    std::string outputPath;
    int debugLevel = 0;

    VCFCache* popCache = nullptr;
    VCFCache* genotypeCache = nullptr;

private:
    void parseOptions(int argc, char** argv);
    void writeEstimates(FILE* out);
    void closeOutput(FILE*& f, const std::string& path);

    int gridPoints_ = 1001;
    int groupCount_ = 1;
    std::vector<std::string> groupNames_;
    std::unique_ptr<Result> total_;
    FILE* report_ = nullptr;
    int status_ = 0;
};

class ContaminationAssessment::Result : public Algo::Result {
public:
    std::string part;
    uint64_t populationSites = 0;
    uint64_t homVariantSites = 0;
    uint64_t coveredSites = 0;
    std::vector<DataList> groups;
};

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, ContaminationAssessment* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    struct PileupEntry {
        const Read* read = nullptr;
        uint8_t base = 4;
        uint8_t quality = 0;
        uint32_t flags = 0;  // bit 0 passes the quality filters, bit 1 counted for the group
    };

private:
    void selectSites(Locus from, Locus to);
    // Ends the run: "Malformed vcf file F, line N: " and problem_.
    [[noreturn]] void refuseLine(const VCFCache& cache, const VCFLine& line) const;
    void collectPileups(Locus from, Locus to);
    void calcSiteLikelihoods();
    // Traces of the debug level's bit 0 (one site), on standard error.
    void writeReportRow(FILE* out, int g, size_t s, const uint64_t counts[4]) const;
    void tracePileup(size_t s) const;
    void traceRecord(const ContaminationData& d, int g, size_t s, const uint64_t counts[4]);

    ContaminationAssessment* owner;
    VCFCache* pop = nullptr;
    VCFCache* genotype = nullptr;
    FILE* part_ = nullptr;
    std::unique_ptr<Result> result_;
    Locus stepStart_ = 0;
    std::vector<char> ref_;
    std::vector<uint8_t> siteFlags_;
    std::vector<SiteAlleles> alleles_;
    std::vector<char> genotypeAllele_;
    std::vector<Locus> sites_;
    std::vector<uint64_t> siteCounts_;  // sites below start + k
    std::vector<std::vector<PileupEntry>> pileups_;
    std::list<Read*> reads_;
    std::vector<uint8_t> codes_, quals_;
    std::string line_;
    // What is wrong with the record being read; empty while all are sound.
    std::string problem_;
};

#endif
