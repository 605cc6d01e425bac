#ifndef ALGO_ONCO_TNSNV_H
#define ALGO_ONCO_TNSNV_H

// TNsnv: the pileup caller of somatic SNVs over a tumor sample and an
// optional matched normal. The algorithm object parses the options, chooses
// the samples, builds the process-wide tables, the power tables and the two
// cached diploid models (all read-only once engines run) and owns the seven
// outputs: the call-statistics table (0), the VCF (1) and five coverage
// tracks in wiggle form (2 to 6). Each worker's Engine writes one shard's
// part of every output into the run directory; mergeResult appends the
// parts in plan order, joining the tracks' "fixedStep" blocks across shard
// seams, so a stretch of consecutive loci of one contig is one block however
// it was cut. `--merge` joins the outputs of earlier `--shard` runs, each
// part after the one before it: the VCFs (checked as the other callers'
// parts are), or (`--merge_txt`) one kind of text output.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/onco/tnsnvreads.h"
#include "algo/onco/powertables.h"
#include "algo/onco/tnsnv/tnsnvmodels.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"
#include "readdata/vcf/vcfwriter.h"

class CallerUnit;
class VCFCache;
struct VCFLine;

class TNsnv : public Algo {
public:
    class Engine;
    class Result;

    enum OutputIndex {
        OUT_CALL_STATS = 0,
        OUT_VCF = 1,
        OUT_STDCOV = 2,
        OUT_Q20COV = 3,
        OUT_POWER = 4,
        OUT_TUMOR_DEPTH = 5,
        OUT_NORMAL_DEPTH = 6,
        OUT_COUNT = 7,
    };

    // Why a candidate allele left the tests before the rejection filters,
    // bits of its status; 0 (CANDIDATE_OPEN) survives to them.
    enum CandidateStatus {
        CANDIDATE_OPEN = 0,
        CANDIDATE_REFERENCE = 0x1,      // the reference base
        CANDIDATE_LOW_FRACTION = 0x2,   // tumor allele fraction too low
        CANDIDATE_LOW_INIT_LOD = 0x4,   // initial tumor score too low
        CANDIDATE_NO_T2_BASE = 0x8,     // no base of the second tumor class
        CANDIDATE_NO_TUMOR_ALT = 0x10,  // no tumor alternate base above alleleSumMinQual
    };

    // Failure bits of a candidate, in the order of their names.
    enum FailureBit {
        FAIL_FSTAR_TUMOR_LOD = 0,
        FAIL_NEARBY_GAP_EVENTS,
        FAIL_POSSIBLE_CONTAMINATION,
        FAIL_GERMLINE_RISK,
        FAIL_NORMAL_LOD,
        FAIL_ALT_ALLELE_IN_NORMAL,
        FAIL_CLUSTERED_READ_POSITION,
        FAIL_STRAND_ARTIFACT,
        FAIL_POOR_MAPPING_MAPQ0,
        FAIL_POOR_MAPPING_ALT_MAPQ,
        FAIL_SEEN_IN_PON,
        FAIL_TRIALLELIC_SITE,
        FAIL_COUNT,
    };
    static const char* const failureNames[FAIL_COUNT];
    static const char* const failureDescriptions[FAIL_COUNT];

    // Site flags.
    enum {
        SITE_DBSNP = 1,
        SITE_COSMIC = 2,
        SITE_PON = 4,
        SITE_COVERED = 8,
        SITE_TOUCHED = 16,
    };

    // The per-locus record of a step's screens.
    struct LocusState {
        uint32_t position = 0;
        int32_t debugLevel = 0;
        char refBase = 'N';
        uint64_t tumorBaseCount[4] = {0, 0, 0, 0};
        const char* dbsnpId = nullptr;
        const VCFLine* ponLine = nullptr;
        uint64_t normalDepth = 0;
        uint64_t tumorDepth = 0;
        uint64_t tQ20Count = 0, nQ20Count = 0;
        double stageFraction[4] = {0, 0, 0, 0};
        double stageLod[4] = {0, 0, 0, 0};
        // CandidateStatus of each base after the first two stages.
        int32_t stageStatus[4] = {0, 0, 0, 0};
        uint8_t flags = 0;
    };

    // Base counts and quality sums of one pileup pass.
    struct AlleleTally {
        int32_t total = 0;
        int32_t count[4] = {0, 0, 0, 0};
        int32_t qualSum[4] = {0, 0, 0, 0};
        void add(int base, int qual)
        {
            ++total;
            ++count[base];
            qualSum[base] += qual;
        }
    };

    // Pileup element flag bits.
    enum ElementFlag : uint32_t {
        EL_TUMOR = 0x1,
        EL_FORWARD = 0x2,
        EL_REVERSE = 0x4,
        EL_KEPT = 0x8,      // set by the pileup mate resolution
        EL_QUALITY = 0x10,  // base quality at least min_base_qual
        EL_MAPPED = 0x20,   // mapping quality not 0
        EL_CLEAN = 0x40,    // the read is not noisy
        EL_BASE = 0x80,     // carries a base (clear for a deletion)
        EL_NEAR_DEL = 0x100,
        EL_NEAR_INS = 0x200,
    };
    // Element classes: every bit of the mask set.
    enum ElementClass : uint32_t {
        CLASS_WITH_BASE = 0x88,
        CLASS_QUALIFIED = 0x98,
        CLASS_FINAL = 0xb8,
        CLASS_T2 = 0xf8,
        CLASS_T2_FORWARD = 0xf2,
        CLASS_T2_REVERSE = 0xf4,
    };

    // One base (or one deletion) of one read at one candidate locus.
    struct PileupElement {
        uint32_t flags = 0;
        double errorProb = 0;
        const Read* read = nullptr;  // borrowed from the read window
        uint8_t base = 0;
        uint8_t quality = 0;
    };

    struct CandidateStats {
        // CandidateStatus bits; CANDIDATE_OPEN survives to the rejection
        // tests.
        int32_t status = CANDIDATE_OPEN;
        char altBase = 'N';
        uint32_t failureMask = 0;
        double tumorF = 0, initTumorLod = 0, tumorLodFstar = 0, tumorLodFstarForward = 0, tumorLodFstarReverse = 0;
        double contaminantLod = 0, initNormalLod = 0, normalF = 0;
        double qualTumorLod = 0, qualNormalLod = 0;
        double tumorFForward = 0, tumorFReverse = 0;
        int32_t tumorCallDepth = 0;
        uint64_t tRefCount = 0, tAltCount = 0, tRefSum = 0, tAltSum = 0;
        uint64_t nRefCount = 0, nAltCount = 0, nRefSum = 0, nAltSum = 0;
        uint8_t tRefMaxMapq = 0, tAltMaxMapq = 0;
        double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;  // negative median: not available
        double powerPositiveStrand = 0, powerNegativeStrand = 0;
        uint64_t strandBiasCounts[4] = {0, 0, 0, 0};
        int normalBestGenotype = 0;
    };

    struct SiteStats {
        uint32_t position = 0;  // 0-based
        char refBase = 'N';
        uint8_t flags = 0;
        std::string dbsnpId;
        const VCFLine* ponLine = nullptr;
        uint64_t tumorDepth = 0, normalDepth = 0;
        uint64_t tQ20Count = 0, nQ20Count = 0;
        uint64_t tBases = 0, nBases = 0, tQualBases = 0, nQualBases = 0, tMapq0Bases = 0, nMapq0Bases = 0;
        uint64_t tClippedBases = 0, nClippedBases = 0, tClipDepth = 0, nClipDepth = 0;
        int32_t tInsCount = 0, tDelCount = 0;
        uint64_t totalReads = 0, mapQ0Reads = 0;
        double power = 0, tumorPower = 0, normalPower = 0, normalPowerNsp = 0, normalPowerWsp = 0;
        uint64_t tElementCount = 0, nElementCount = 0;
        CandidateStats candidates[4];
        AlleleTally tumorAlleleTally, normalAlleleTally;
    };

    // Where consecutive shards meet in the tracks: whether a shard's first
    // locus continues the locus joined last.
    struct WiggleJoin {
        // Records the shard's first locus; false (a new block) for the
        // first shard, another contig or a gap.
        bool continues(const std::string& contig, int32_t first);
        // The locus after the shard's last.
        void end(const std::string& contig, int32_t next);

        std::string firstContig;
        int32_t firstPos = 0;
        std::string lastContig;
        int32_t nextPos = 0;
        bool fresh = true;
    };

    // What a row or record names beside the stats.
    struct RowContext {
        const char* contig = "";
        const char* tumorName = "";
        const char* normalName = "";  // "" without a normal
        double contaminationFrac = 0;
        // The reference bases the engine holds: [windowStart, windowEnd).
        const char* window = nullptr;
        uint32_t windowStart = 0;
        uint32_t windowEnd = 0;
    };

    TNsnv(AlgoSettings* settings, int argc, char** argv);
    ~TNsnv() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void addStats(StatsMap& stats) override;
    std::vector<std::string> outputFiles() const override;
    // The VCF under any name; the text outputs get no index.
    std::string indexBeside(const std::string& output, size_t) const override
    {
        return output == outputs[OUT_VCF] ? vcfIndexBeside(output) : std::string();
    }
    // The known sites, COSMIC and panel files, and a merge's partial files.
    std::vector<std::string> inputFiles() const override;

    // "fixedStep chrom=C start=P+1 step=1".
    static void writeFixedStep(FILE* file, const char* contig, int32_t position);
    // The call-statistics row of one candidate, with its newline.
    static void formatCallStats(std::string& out, const RowContext& ctx, uint32_t position, const SiteStats& site,
                                const CandidateStats& cand);
    // The VCF record of one candidate.
    static void fillRecord(VCFRecord& rec, const RowContext& ctx, uint32_t position, const SiteStats& site,
                           const CandidateStats& cand);
    // The pileup mate resolution over elements matched by read name (the
    // map is scratch): a later element of the same allele stays only with a
    // strictly higher quality; disagreeing mates both leave the pileup, or,
    // with `keepNonReference`, the non-reference one stays.
    static void resolveMateOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonReference,
                                    std::unordered_map<std::string_view, size_t>& names);
    // The sum of the AC values of a panel-of-normals INFO text; 0 without AC.
    static int observedInNormalsCount(const char* info);
    // The names of the set failure bits in bit order joined by `sep`.
    static std::string failureText(uint32_t mask, char sep);

    // The "dbgloc" loci, read by the constructor.
    static CallerUnit& debugUnit();

    // Read by the header and record writers; set by --more_info_in_vcf.
    static bool moreInfoInVcf;

    // Parameters (option names).
    bool detect_pon = false;
    bool out_only_pass = false;
    bool out_all_locus = false;
    bool out_all_allele = false;
    bool verbose_wiggle_file = false;
    uint8_t max_alt_mapq = 20;
    int32_t min_base_qual = 5;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float contamination_frac = 0.02f;
    float min_cell_mutation_frac = 0;
    int32_t max_indel = 3;
    float min_tumor_lod = 6.3f;
    float min_normal_allele_frac = 0;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = static_cast<double>(2.2f);
    double min_pir_median = 10;
    double min_pir_mad = 3;
    float max_read_clip_frac = 0.3f;
    float max_mapq0_frac = 0.5f;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double power_allele_frac = static_cast<double>(0.3f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    // Fixed parameters.
    bool countMapq0Bases = true;
    int32_t alleleSumMinQual = 13;
    int32_t maxMismatchQualSum = 100;
    double powerErrorRate = static_cast<double>(0.001f);
    int32_t powerTableSize = 1024;
    double minAlleleFraction = 0;

    std::string tumorSample;
    std::string normalSample;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;

    std::string dbsnpPath;
    std::vector<std::string> cosmicPaths;
    std::vector<std::string> ponPaths;
    VCFCache* dbsnp = nullptr;
    std::vector<VCFCache*> cosmic;
    std::vector<VCFCache*> pon;

    std::string outputs[OUT_COUNT];
    FILE* files[OUT_COUNT] = {};
    VCFWriter* writer = nullptr;
    VCFHeader header;
    WiggleJoin join;

    TumorPowerTable tumorPowerTable;
    StrandPowerTable strandPowerTable;
    NormalPowerTable normalPowerTable;
    NormalPowerTable dbsnpNormalPowerTable;
    VarAlleleDiploidModelWithCache normalModel;
    VarAlleleDiploidModelWithCache tumorModel;

private:
    enum MergeKind {
        MERGE_VCF,
        MERGE_TXT
    };
    void parseOptions(int argc, char** argv, bool& merge, MergeKind& kind);
    void addCommandLineItem(int argc, char** argv);
    void buildTables();
    void selectSamples();
    void writeHeaders();
    void buildVcfHeader();
    VCFCache* openCache(const std::string& path) const;
    void copyPart(int index, const std::string& part);
    void joinPartialFiles();
    void joinTextParts();
    void writeJoined(const char* data, size_t n);
    void closeTextOutput(int index);

    std::vector<std::string> mergeParts_;
    MergeKind mergeKind_ = MERGE_VCF;
};

class TNsnv::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string parts[OUT_COUNT];
    std::string firstContig;
    int32_t firstPos = 0;
    std::string lastContig;
    int32_t nextPos = 0;
    bool empty = true;
};

class TNsnv::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, TNsnv* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    // The row, then the record, of one reported candidate.
    void writeCall(uint32_t position, const SiteStats& site, const CandidateStats& cand);
    void writeCallStats(FILE* file, uint32_t position, const SiteStats& site, const CandidateStats& cand);
    // One value line in each open track part, after a "fixedStep" line
    // where a block begins.
    void writeCoverage(const LocusState& locus);

    // Read rules that need the step's reference or the parameters.
    bool isNoisyRead(const Read& read) const;
    void addPileupElement(std::vector<PileupElement>& pileup, const Read& read, int base, int quality, bool tumor,
                          bool noisy, uint8_t proximity) const;
    // The pileup mate resolution: sets or clears EL_KEPT of every element.
    void resolveTumorOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonReference);

    TNsnv* owner;
    VCFWriter* writer = nullptr;
    VCFCache* dbsnp = nullptr;
    std::vector<VCFCache*> cosmic;
    std::vector<VCFCache*> pon;
    RowContext row;
    VCFRecord record;
    std::string line;

private:
    void closeParts();
    bool isTumor(const Read& read) const;
    char refAt(Locus p) const;
    void fetchReference(Locus from, Locus to);
    void fetchSites(Locus from, Locus to);
    void markSites(Locus from, Locus to);
    void countSingleRead(const Read& read);
    void countBase(LocusState& locus, bool tumor, int base, int qual, int mapq);
    // Notes both mates of a pair over the step; returns the union of their
    // spans cut to the step.
    void notePair(const Read& first, const Read& second, Locus& lo, Locus& hi);
    void clearPair(Locus lo, Locus hi);
    void countOverlappingPairs();
    void screenAlleleFractions();
    void scoreSingleReads();
    void scoreOverlappingPairs();
    void addBaseLod(LocusState& locus, int ref, int base, int qual);
    void screenInitialLods();
    void collectPileups();
    void collectRead(const Read& read);
    void callLoci();
    void callLocus(size_t index);
    void countPileups(SiteStats& site, std::vector<PileupElement>& tumor, std::vector<PileupElement>& normal);
    void evaluateBase(SiteStats& site, int r, int k, const std::vector<PileupElement>& tumor,
                      const std::vector<PileupElement>& normal, size_t nFinal);
    void applyRejections(const SiteStats& site, CandidateStats& c) const;
    void chooseAndWrite(SiteStats& site);
    void fillPowers(SiteStats& site);
    bool coveredAt(uint8_t flags, uint64_t tumorDepth, uint64_t normalDepth) const;
    // The tables' powers; depths past their size are computed once per
    // engine and kept, since a deep panel asks for the same depths at locus
    // after locus and each costs sums over the depth.
    double tumorPower(uint64_t depth);
    double normalPower(uint64_t depth, bool dbsnpTable);
    double strandPower(uint64_t depth, double fraction);

    std::string parts_[OUT_COUNT];
    FILE* files_[OUT_COUNT] = {};
    bool firstLocusPending_ = true;
    uint32_t expectedNext_ = 0;
    uint32_t firstPos_ = 0;
    uint32_t lastNext_ = 0;

    // The step.
    Locus stepStart_ = 0, stepEnd_ = 0;
    std::list<Read*> reads_;
    std::list<Read*> singles_;
    std::list<Read*> pairs_;
    Locus refStart_ = 0;
    std::vector<char> refBases_;
    std::vector<VCFLine*> dbsnpLines_, cosmicLines_, ponLines_;
    std::vector<LocusState> loci_;
    std::vector<int32_t> locusMask_;
    std::vector<int32_t> stage1Prefix_, stage2Prefix_;
    std::vector<uint32_t> stage1Loci_, stage2Loci_;
    std::vector<std::vector<PileupElement>> tumorPileups_, normalPileups_;
    // Scratch of the pair rule, per position of the step.
    std::vector<uint8_t> pairMask_;
    std::vector<uint8_t> pairBase_[2];
    std::vector<uint8_t> pairQual_[2];
    std::vector<Locus> deleted_;
    std::vector<uint8_t> proximity_;
    std::vector<uint64_t> forwardOffsets_, reverseOffsets_;
    std::unordered_map<std::string_view, size_t> mates_;
    SiteStats site_;
    std::unordered_map<uint64_t, double> deepTumorPower_, deepNormalPower_[2];
    std::map<std::pair<uint64_t, double>, double> deepStrandPower_;
};

#endif
