#ifndef ALGO_ONCO_RAZIZAZUVIZU_H
#define ALGO_ONCO_RAZIZAZUVIZU_H

// The assembly-based somatic small-variant caller "RAzizazuvizu": a tumor
// sample and an optional matched normal, told apart by the SM names of the
// read groups, called by local assembly of active regions and tumor/normal
// pair-HMM likelihoods on the variant-calling base. The algorithm owns the
// parameter record every engine copies, the tumor/normal pair-HMM, the
// strand power table and the allele-count priors the engines read, the
// COSMIC and panel-of-normals readers the engines copy, and the optional
// area-information table, which only the merger thread writes (one staged
// output, its shard parts in the run directory).
//
// With --merge the constructor takes partial VCFs of sharded runs and the
// base joins them at finish; nothing else runs.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/activeregiontrimmer.h"
#include "algo/onco/razizazuvizu/areainfo.h"
#include "algo/onco/razizazuvizu/oncocallstep.h"
#include "algo/onco/razizazuvizu/ranksums.h"
#include "algo/onco/powertables.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/activityprofile.h"
#include "algo/vcall/callerunit.h"
#include "algo/vcall/positionwindow.h"
#include "algo/vcall/regionscoring.h"
#include "algo/vcall/varmap.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "readdata/reads/readclip.h"

class AssemblyResultSet;
class BuggyPhaser;
class Phaser;
class Haplotype;
class PairHMM;
class Read;
class VCFCache;
struct VCFLine;

class RAzizazuvizu : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // The parameter record; every engine derives from it, so each carries its
    // own copy. Single-precision fields keep the program's float values
    // (6.3 is 6.300000190734863 when compared as a double).
    class Param {
    public:
        // Overrides of the inline values, for the command line and Somalux.
        void setDefaults();

        int32_t min_map_qual = 20;
        int32_t fg_min_base_qual = 15;
        int32_t fg_min_depth = 0;
        int32_t fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int32_t fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int32_t fg_min_scaffold_support = 0;
        int32_t fg_max_haplotype = 128;
        bool fg_extend_softclip = true;
        int32_t fg_extend_softclip_thresh = 0;
        bool detect_pon = false;
        float min_tumor_allele_frac = 0.005f;
        float min_init_tumor_lod = 4.0f;
        float min_tumor_lod = 6.3f;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = static_cast<double>(2.2f);
        double min_pir_median = 10.0;
        double min_pir_mad = 3.0;
        float min_strand_bias_lod = 2.0f;
        float min_strand_bias_power = 0.9f;
        double powerErrorRate = static_cast<double>(0.001f);
        int32_t max_normal_alt_cnt = 2;
        double max_normal_alt_frac = 0.03;
        int32_t max_normal_alt_qsum = 20;
        int32_t powerTableSize = 1024;
        double min_init_normal_lod = 0.5;
        double tumor_contamination_frac = 0;
        double normal_contamination_frac = 0;
        int32_t contamination_downsample_mode = 1;
        int32_t active_min_map_qual = 20;
        double min_noramlLOD_active = 1.0;
        int32_t max_normalAlt_active = 4;
        double max_fisher_pv_active = 0;
        // The five filter flags.
        bool no_mapq_cap = false;
        bool ignore_normal_lod_loc = false;
        bool filter_str_contraction = true;
        bool filter_clustered_read_position = false;
        bool filter_strand_bias = false;
        int32_t prune_factor = 2;
        int32_t min_base_qual = 5;
        int32_t asm_min_base_qual = 10;
        int32_t region_min_map_qual = 20;
        int32_t phmm_chunk_size = 12800;
        int32_t pcr_indel_model = 3;
        std::vector<int32_t> kmer_sizes;
        int32_t assemble_mode = 1;
        int32_t resample_depth = 100000;
        int32_t resample_read_len = 100;
        double max_error_per_read = 2.0;
        double filter_t_alt_frac = 0;
        bool clip_by_minbq = false;
        bool rankSumPerSample = false;
        bool phasing = true;
        bool haplotypeEntropy = false;
    };

    // The texts the second constructor takes, in this order.
    struct Names {
        std::string normalSample;
        std::string tumorSample;
        std::string dbsnpPath;
        std::string areaInfoPath;
        std::string outputPath;
        std::vector<std::string> cosmicPaths;
        std::vector<std::string> ponPaths;
        std::string commandLine;
    };

    // The command line's constructor (argv[0] is the algorithm name).
    // `mergeInputsByName` false: a --merge leaves the parts' inputs to the
    // caller, which compares them by content (VariantCallAlgo).
    RAzizazuvizu(AlgoSettings* settings, int argc, char** argv, bool mergeInputsByName = true);
    // From a ready parameter record (no defaults applied, no options parsed).
    RAzizazuvizu(AlgoSettings* settings, const char* name, const Param& param, const Names& names);
    ~RAzizazuvizu() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The VCF and, when asked for, the area-information table.
    std::vector<std::string> outputFiles() const override;
    // The known sites, COSMIC and panel files and a merge's partial files.
    std::vector<std::string> inputFiles() const override;
    // Fills the output header; the extended caller adds its own lines.
    virtual void initHeader();

    // Applies option name -> value (null for a flag) in the map's order, then
    // takes the positional words: the output path and, with --merge, the
    // partial files. With `strict` an unknown name is refused.
    void applyOptions(const std::map<std::string, const char*>& options, int argc, char** argv, bool strict);

    // The option table (55 entries and the null end).
    static const struct OptionEntry* optionTable();

    // The debug loci, the trace lock and the "Onco2Algo" logger.
    static CallerUnit unit;
    // A given-alleles VCF for the runs of tests (the extended caller takes
    // one from its options): opened by init as the base's `given`.
    static const char* givenAllelesForTests;

    ActiveRegionTrimmer trimmer;
    Param param;
    PairHMM* pairHmm = nullptr;
    // [0]: one diploid sample (allele counts 0..2); [1]: two (0..4).
    std::vector<std::vector<double>> snpPriors;
    std::vector<std::vector<double>> indelPriors;
    StrandPowerTable strandPower;
    std::string tumorSample;
    std::string normalSample;
    int32_t tumorSampleIndex = -1;
    int32_t normalSampleIndex = -1;
    bool useRealSampleNames = true;
    std::vector<std::string> cosmicPaths;
    std::vector<std::string> ponPaths;
    std::vector<VCFCache*> cosmicCaches;
    std::vector<VCFCache*> ponCaches;
    std::string areaInfoPath;
    FILE* areaInfoFile = nullptr;

protected:
    // Input and sample checks and the objects built once per algorithm.
    void setup();

private:
    // The options of the table's first part (reads, assembly, samples and
    // files), then the thresholds, filters and the rest.
    void applyOption(const std::string& option, const char* value, bool& merge);
    void applyThresholdOption(const std::string& option, const char* value, bool& merge);
    void matchSamples();
    void openAreaInfo();
    void closeAreaInfo();
    void appendAreaPart(const std::string& part);
};

// The header line of the area-information table.
extern const char* const kAreaInfoHeader;

class RAzizazuvizu::Result : public Algo::Result {
public:
    ~Result() override;
    int64_t memoryFootprint() const override;

    // The shard's area-information part (empty when the table is off).
    std::string areaPath;
    // The shard's VCF part; mergeResult hands it to the base.
    VariantCallAlgo::Result* vcf = nullptr;
};

// The active-locus test's per-locus record of one step.
struct OncoLocus {
    int32_t tumorRefCount;
    int32_t tumorAltCount;
    double tumorAlleleFraction;
    double tumorLikelihoodRef;  // log10 sums under allele fraction 0
    double tumorLikelihoodAlt;  // and under tumorAlleleFraction
    double tumorLod;
    double normalLikelihoodRef;
    double normalLikelihoodHet;
    double normalLod;
    int32_t normalRefCount;
    int32_t normalAltCount;
    int32_t depth;
    uint32_t flags;  // kNormalCovered, kDebugLocus
};

// Locus status bits of the active-locus test; 0 is active.
enum OncoLocusStatus {
    LOCUS_BAD_REFERENCE = 1,    // reference base not A, C, G or T
    LOCUS_LOW_FRACTION = 2,     // tumor allele fraction below min_tumor_allele_frac
    LOCUS_LOW_TUMOR_LOD = 4,    // tumor LOD not above min_init_tumor_lod
    LOCUS_NO_COVERAGE = 8,      // no tumor base above min_base_qual
    LOCUS_NORMAL_EVIDENCE = 16  // rejected by the normal
};

// The one-sided Fisher exact p-value of the 2 x 2 table (a, b; c, d): the
// observed table's probability plus the tail on the far side of the mode
// (the smaller tail at the mode), of the table scaled to 2000 when its total
// is above 4000; at most 1.
double fisherExactOneTail(int32_t a, int32_t b, int32_t c, int32_t d);

class RAzizazuvizu::Engine : public VariantCallAlgo::Engine, public RAzizazuvizu::Param {
public:
    static constexpr uint32_t kNormalCovered = 1;
    static constexpr uint32_t kDebugLocus = 2;  // a locus "dbgloc" names, traced by the test

    Engine(EngineContext* context, RAzizazuvizu* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    // The active-locus test of [first, end): the three passes, then the
    // activity profile and the depth window.
    void detectActiveLoci(Locus first, Locus end);
    // Releases the regions the profile has finalised and calls each of
    // their pieces along the run's intervals, strictly in order.
    void processRegions();
    // One piece: fetch, clips, assembly, trimming, the call step.
    void processRegion(const Interval& region);
    // The padded region's reference into refBases and its reads into
    // `reads`; false when the reference holds no base there.
    bool fetchRegion(const Interval& padded, std::list<Read*>& reads);
    void assembleRegion(const Interval& padded, const Haplotype& reference, std::vector<ReadClip>& clips,
                        AssemblyResultSet& result, int depth, int level);
    // The trimmed and extended regions and the trimmed haplotypes (the
    // caller's); empty haplotypes when no event touches the region.
    void trimRegion(const Interval& region, AssemblyResultSet& result, Interval& trimmed, Interval& extended,
                    std::vector<Haplotype*>& haplotypes, int level);
    // The call step of a trimmed region: candidate events, the extended
    // region's clips, the clip x haplotype likelihoods, the realignment of
    // the clips to their best haplotype, the error filter and the
    // per-region call.
    void calcRegion(const Interval& trimmed, const Interval& extended, const Haplotype& reference,
                    const std::vector<Haplotype*>& haplotypes);
    // The haplotypes' events into `variants` (with givenOnly only at
    // positions it holds) and one allele view per haplotype (aux 1 for the
    // reference); non-substitutions carry kMarkerTopBit.
    void buildVariants(const std::vector<const Haplotype*>& haplotypes, VarMap& variants, std::vector<Allele>& alleles,
                       bool givenOnly);
    // Selects the clips for the pair-HMM (CLIP_PASS_BASE_FILTER; the others
    // get NaN in their row's first cell).
    virtual void selectReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                             std::vector<int>& clipstatus, std::vector<double>& likelihoods);
    // The status words and the clip x haplotype matrix; returns the number
    // of pool tasks it took (0: computed on this thread).
    size_t pairhmm(const Interval& trimmed, const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                   int debugLevel, std::vector<int>& clipstatus, std::vector<double>& likelihoods);
    // Places the scored clips on their best haplotype (a later haplotype
    // wins by more than 1e-4) as RealignedReads.
    void realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                 const std::vector<double>& likelihoods, int debugLevel, std::vector<ReadClip>& clips);
    // CLIP_PASS_ERROR_FILTER for the scored clips some haplotype explains.
    void errorFilter(const std::vector<ReadClip>& clips, size_t nHaps, const std::vector<double>& likelihoods,
                     std::vector<int>& clipstatus) const;
    // The per-region call: every locus of `variants` inside `region`.
    virtual void call_region(const Interval& region, const Haplotype& reference, const std::vector<ReadClip>& clips,
                             const std::vector<Allele>& alleles, int debugLevel, std::vector<int>& mates,
                             const std::vector<double>& likelihoods, VarMap& variants, std::vector<int>& clipstatus);
    // Locus L's alleles into `locusAlleles` (true when some clip reaches its
    // window).
    bool call_region_alleles(Locus L, const std::vector<ReadClip>& clips, size_t nHaps,
                             std::vector<VarMapEntry>& events, int debugLevel, const std::vector<double>& likelihoods,
                             std::vector<int>& clipstatus);
    // The per-locus read filters: contamination downsampling per sample,
    // then one read per overlapping mate pair.
    void call_region_contamination(const std::vector<ReadClip>& clips, int debugLevel, std::vector<int>& clipstatus);
    void call_region_removeOverlap(Locus L, const std::vector<ReadClip>& clips, int debugLevel, std::vector<int>& mates,
                                   std::vector<int>& clipstatus);
    // Genotypes locus L and appends its call, if any, to the region's
    // pending records (a phaser, when given, takes the site).
    void genotypeLocus(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& mates,
                       std::vector<int>& clipstatus, Phaser* phaser, int debugLevel);
    // The annotation values of the call (AD, QSS, OxoG, STR and, with
    // filter_clustered_read_position, the position in read) into the record
    // and its info.
    virtual void call_region_annotate(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                      int allele, VCFRecord& record, OncoCallInfo& info);
    // A dbSNP record at L and no COSMIC record there.
    bool is_germline_at_risk(Locus L);
    // The ID of the dbSNP record at L with this REF and ALT, and DB.
    void set_dbsnp_id(Locus L, VCFRecord& record, const Allele& ref, const Allele& alt);
    // Deletes the RealignedReads the clips point to.
    static void releaseRealignedReads(std::vector<ReadClip>& clips);

    // Tests see each step's loci (after the test, before the profile takes
    // them) and each released region; the hooks run on the engine's thread.
    typedef void (*LocusHook)(const Engine& engine, Locus first, Locus end);
    typedef void (*RegionHook)(const Engine& engine, Locus start, Locus end);
    static LocusHook locusHook;
    static RegionHook regionHook;
    // Each called region piece after trimming: the piece, the reference
    // haplotype of its padded window, the trimmed and extended regions and
    // the trimmed haplotypes (none when no event touches the piece).
    typedef void (*TrimmedHook)(const Engine& engine, const Interval& region, const Haplotype& reference,
                                const Interval& trimmed, const Interval& extended,
                                const std::vector<Haplotype*>& haplotypes);
    static TrimmedHook trimmedHook;
    // After the error filter of each called region: the trimmed region,
    // the clips (realigned), their status words and the clip x haplotype
    // matrix.
    typedef void (*ScoredHook)(const Engine& engine, const Interval& trimmed, const std::vector<ReadClip>& clips,
                               const std::vector<int>& clipstatus, const std::vector<double>& likelihoods);
    static ScoredHook scoredHook;
    // After call_region_alleles at each called locus: the clips, their
    // status words, the clip x haplotype and the clip x allele matrices
    // (the locus's lists are the engine's members).
    typedef void (*AlleleHook)(const Engine& engine, Locus locus, const std::vector<ReadClip>& clips,
                               const std::vector<int>& clipstatus, const std::vector<double>& likelihoods,
                               const std::vector<double>& alleleLikelihoods);
    static AlleleHook alleleHook;
    // Before the genotyping of each locus with an ALT (after the read
    // filters): the clips, their status words, the mate links and the clip x
    // allele matrix.
    typedef void (*GenotypeHook)(const Engine& engine, Locus locus, const std::vector<ReadClip>& clips,
                                 const std::vector<int>& clipstatus, const std::vector<int>& mates,
                                 const std::vector<double>& alleleLikelihoods);
    static GenotypeHook genotypeHook;
    // The profile's band mode of the engines made from now on (on here; the
    // extended caller's engines turn it off). This engine's bands are all 0.
    static bool legacyBandMode;

    RAzizazuvizu* owner;
    int32_t tumorSampleIndex;
    int32_t normalSampleIndex;
    std::vector<VCFCache*> cosmic;
    std::vector<VCFCache*> pon;
    ActivityProfile profile;
    PositionWindow<int32_t> depthWindow;
    // The step's reference bases [refStart, refEnd).
    std::vector<char> refBases;
    Locus refStart = 0;
    Locus refEnd = 0;
    Locus trackStart = 0;  // the shard start less the kernel margin
    Locus lastRegionStart = 0;
    Locus lastRegionEnd = 0;
    // The step's loci and statuses, the activity and depth the profile and
    // window take; kept across steps and shards.
    std::vector<OncoLocus> loci;
    std::vector<int32_t> status;
    std::vector<double> activity;
    std::vector<int32_t> bands;
    std::vector<int32_t> depths;
    std::string areaInfoPartPath;
    FILE* areaInfoPart = nullptr;
    // The call step's scratch, kept from region to region (the region's
    // variant map is givenMap).
    std::vector<Allele> hapAlleles;
    std::vector<ReadClip> callClips;
    std::vector<ReadClip> realignedClips;
    std::vector<int> mates;
    std::vector<int> clipstatus;
    std::vector<double> likelihoods;
    std::vector<int> hapOrder;
    // The current locus's alleles (call_region_alleles).
    OncoLocusAlleles locusAlleles;
    // Per clip of the region: of the tumor sample.
    std::vector<uint8_t> tumorClips;
    // The region's calls until they are finished and written.
    std::vector<VCFRecord> pendingRecords;
    std::vector<OncoCallInfo> pendingInfos;
    // A new call's record at the end of pendingRecords: a spare one of an
    // earlier region when there is one, so its keys and value lists keep
    // their storage and filling it allocates nothing; else a new one with
    // the keys of the region's fullest record.
    VCFRecord& addPendingRecord();
    // Empties pendingRecords, its records cleared and kept as spares.
    void recyclePendingRecords();
    // The region's tumor-only and normal-only area information (computed
    // with haplotypeEntropy, their entropies the calls' HENTROPY) and the
    // span call_region's phaser added for the region.
    OncoAreaInfo tumorArea;
    OncoAreaInfo normalArea;
    int regionPhaseSpan = 0;

private:
    // The passes and filters of the test, over the step's reads.
    void countTumorBases(Locus first, Locus end);
    void markTumorCandidates(Locus first, Locus end);
    void scoreTumorCandidates(Locus first, Locus end);
    void filterByTumorLod();
    void scoreNormalCandidates(Locus first, Locus end);
    void filterByNormal();
    // Activity 1.0 for active loci inside the run's interval entries.
    void setActivity(Locus first, Locus end);
    void markGivenAlleles(Locus first, Locus end);
    // The test's traces of the "dbgloc" loci in [first, end), for a level
    // with bit 0x40 or 0x80: marks them and prints every read over them and
    // every one of them on standard error.
    void traceActiveLoci(Locus first, Locus end);
    bool isTumor(const Read& read) const;
    void closeAreaPart();

    std::vector<VCFRecord> spareRecords_;
    std::list<Read*> reads_;
    std::vector<VCFLine*> givenLines_;
    // The given alleles of the current region (with a given-alleles VCF).
public:
    VarMap givenMap;

private:
    std::list<std::string> givenText_;
    // A region's pieces, reads and clips, kept for the next region.
    std::vector<Interval> pieces_;
    std::list<Read*> regionReads_;
    std::vector<ReadClip> regionClips_;
    // Candidate locus offsets, ascending and closed by the step's length;
    // prefix[k]: loci among the first k active when the list was made.
    std::vector<uint32_t> candidates1_, candidates2_;
    std::vector<int32_t> prefix1_, prefix2_;
    // The pair-HMM's views of the call step and each clip's best haplotype.
    std::vector<PairHMMRead> hmmReads_;
    std::vector<PairHMMHaplotype> hmmHaplotypes_;
    std::vector<int> bestHaplotypes_;
    // Where the call step's readers stand in the shard.
    Locus readersStart_ = 0;
    // The ALT list the phaser sees (only the called ALT keeps its length).
    std::vector<Allele> phaseAlts_;
    // The phaser of the region being called, reset for each region so that
    // its site lists keep their storage.
    std::unique_ptr<BuggyPhaser> phaser_;
    // The strand-artifact values and filter of the call of ALT s. They
    // must see the clip x allele matrix before the annotators do.
    void strandArtifact(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, size_t s,
                        double fraction, OncoCallInfo& info);
    // NLOD, TLOD and the strand-artifact values into INFO, after the
    // annotation values: the annotation's keys then land past HCNT alone
    // and these past them, so fewer of the record's keys move aside.
    void writeCallLods(VCFRecord& record, const OncoCallInfo& info) const;
    // panel_of_normals, alt_allele_in_normal, str_contraction and
    // clustered_read_position.
    void applyNormalFilters(Locus L, OncoCallInfo& info);
    // One walk over the clips of the call of `allele`: each counted read's
    // likelihood row, orientation, alignment at L and base quality are read
    // once and feed every sample value (OxoG counts, QSS, AD and, with
    // rankSumPerSample, the rank-sum lists) and the tumor's position-in-read
    // lists (with filter_clustered_read_position).
    void tallyCall(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int allele,
                   const VCFRecord& record);
    // One read's share of a sample's tally (a: its confident allele or -1)
    // and of its rank-sum lists.
    void tallySampleRead(Locus L, const ReadClip& clip, int a, int allele, OncoSampleTally& tally);
    void tallyRankSums(Locus L, const ReadClip& clip, int a, OncoSampleTally& tally);
    // A sample's OxoG counts, QSS and AD; its rank sums.
    void writeSampleValues(const OncoSampleTally& tally, const char* name, VCFRecord& record) const;
    void writeSampleRankSums(const OncoSampleTally& tally, const char* name, VCFRecord& record) const;
    // The medians and MADs of the ALT's offsets from the tumor reads' ends.
    void writePositionInRead(VCFRecord& record, OncoCallInfo& info);
    OncoSampleTally tumorTally_, normalTally_;
    std::vector<uint64_t> left_, right_;
    std::vector<double> deviations_;
    // The clips the call's annotation values count (CLIP_ALLELE_ANNOTATE).
    std::vector<uint32_t> annotated_;
    // The base's annotators over the call's site: the REF likelihoods of the
    // clips the annotation values skip are NaN, the other ALTs dropped.
    void runSiteAnnotators(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int allele,
                           VCFRecord& record);
    std::vector<Allele> siteAlts_;
    // The area information of the region just called: HENTROPY's records
    // before the call, the table's row after it.
    void areaInfoBefore(const std::vector<int>& clipstatus, const std::vector<double>& likelihoods, size_t nHaps);
    void areaInfoAfter(const Interval& trimmed, const std::vector<int>& clipstatus,
                       const std::vector<double>& likelihoods, size_t nHaps);
    std::vector<int> areaSupport_;
    std::string areaRow_;
    // The locus's confident tumor reads per allele, the tumor allele
    // fraction of each ALT, the tumor and normal genotype likelihood sums
    // and each ALT's TLOD and NLOD; kept from locus to locus.
    void scoreLocusAlleles(const std::vector<ReadClip>& clips, const std::vector<int>& mates,
                           const std::vector<int>& status);
    std::vector<int> alleleCounts_;
    std::vector<double> fractions_, tumorGL_, normalGL_, tlod_, nlod_;
    // The dbSNP, COSMIC and panel-of-normals lines at a call.
    std::vector<VCFLine*> dbLines_;
    // Room in the call's per-read lists for every clip of the region, made
    // before its loci are called: the annotation of a call then never
    // grows one.
    void reserveCallLists(size_t clips);
};

#endif
