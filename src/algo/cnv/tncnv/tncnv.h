#ifndef ALGO_CNV_TNCNV_H
#define ALGO_CNV_TNCNV_H

// "TNcnv": the copy number of a tumor with its matched normal. Its engines
// pile up the tumor and normal bases at every target position and keep the
// positions where the normal looks heterozygous (hetsite.h); the merger
// gathers the sites in genome order and finish writes them to
// OUTPUT_normal.het and OUTPUT_tumor.het. A run without read inputs takes
// the tumor sites from a file an earlier run wrote (`--tumor_het`). The
// tangent-normal table and the copy-ratio segments come in through
// CopyRatioInputs (copyratioinputs.h). Finish segments the sites, joins
// the two segmentations and fits the joint model (acnvmodel.h), which
// writes OUTPUT.seg, OUTPUT.af.param and OUTPUT.cr.param.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/cnv/tncnv/allelicfraction.h"
#include "algo/cnv/tncnv/copyratioinputs.h"
#include "algo/cnv/hetsite.h"
#include "readdata/reference/intervalset.h"

class Read;

// Process-wide debug level of TNcnv, set by its `debug` option.
extern int tncnvDebugLevel;

class TNcnv : public Algo {
public:
    class Engine;
    class Result;

    TNcnv(AlgoSettings* settings, int argc, char** argv);
    ~TNcnv() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // Every output is named from the prefix (no word names one by
    // itself); the tangent-normal table, the CNV calls and the tumor
    // pileup are read.
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override { return {tanNormalPath, cnvPath, tumor_het}; }

    std::string output;
    std::string tanNormalPath;
    std::string tumor_sample;
    std::string normal_sample;
    std::string tumor_het;
    bool pileup = false;  // no read inputs: the tumor sites come from tumor_het
    std::vector<HetSite> normalSites;
    std::vector<HetSite> tumorSites;
    int min_map_qual = 30;
    int min_base_qual = 20;
    int min_raw_reads = 15;
    double pThresh = 0.05;
    std::unique_ptr<CopyRatioInputs> copyRatio;
    std::string cnvPath;
    bool no_merge_neutral = false;
    int max_snp_iter = 25;
    int min_snp_width = 3;
    int num_copyratio_samples = 100;
    int num_copyratio_burnin = 50;
    int num_allelefraction_samples = 200;
    int num_allelefraction_burnin = 100;
    double copyratio_thresh = 2.0;
    double allelefraction_thresh = 2.0;
    int segment_merging_iter = 2;
    int resample_after_iterations = 1;
    IntervalSet* intervals = nullptr;
    TargetMap targets;  // contig to its sorted targets, set by init
    // The tumor sites' allele-fraction model, segmented by circular binary
    // segmentation of the sites' minor fractions.
    AllelicFraction allelic;
    // The joint segments of the two segmentations, set by finish.
    std::vector<SegmentUnion> jointSegments;

private:
    void parseOptions(int argc, char** argv);
    void applyOption(const std::string& option, const char* value);
    void checkSettings();
    void printOptions() const;
    void checkTumorColumn() const;
    void checkReadSamples() const;
    void keepSitesOnTargets();
    void writeSites(const std::string& path, const std::vector<HetSite>& sites, const char* what) const;
    void segmentSites();
};

class TNcnv::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, TNcnv* algo) : Algo::Engine(context, algo) {}

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    TNcnv* owner() const { return static_cast<TNcnv*>(algo); }

private:
    // Marks the target positions of [from, from + f); false when none.
    bool markTargets(const std::vector<IntervalEntry>& contigTargets, Locus from, Locus f);
    void countRead(const Read& read, Locus from, Locus e);
    void collectSites(Locus from, Locus f);

    std::vector<char> refBases;
    uint32_t cursor = 0;
    std::string contig;
    // One flat array per step: HET_SLOTS counts per position, tumor then
    // normal, and a mark per target position.
    std::vector<int32_t> tumorCounts;
    std::vector<int32_t> normalCounts;
    std::vector<uint8_t> marked;
    std::vector<Read*> fetched;
    std::vector<HetSite> normalSites;
    std::vector<HetSite> tumorSites;
};

class TNcnv::Result : public Algo::Result {
public:
    std::vector<HetSite> tumorSites;
    std::vector<HetSite> normalSites;
    int64_t memoryFootprint() const override
    {
        return 1024 + static_cast<int64_t>((tumorSites.size() + normalSites.size()) * (sizeof(HetSite) + 8));
    }
};

#endif
