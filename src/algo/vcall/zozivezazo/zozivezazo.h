#ifndef ALGO_VCALL_ZOZIVEZAZO_ZOZIVEZAZO_H
#define ALGO_VCALL_ZOZIVEZAZO_ZOZIVEZAZO_H

// The assembly-based germline caller "Zozivezazo". The algorithm owns the
// option record every engine copies, the pair-HMM model and the
// reference-confidence table all engines read, and the run's assembly
// histograms. Each engine tracks per-position evidence of non-reference
// bases 100 bases behind its steps, feeds the activity profile, cuts the
// active regions it yields along the run's intervals into assembly tasks,
// and calculates the tasks strictly in genome order on its own thread while
// their assembly may run ahead on pool threads. In gVCF mode the stretches
// between regions are queued too, so reference blocks cover every base.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/assemblydepth.h"
#include "algo/assembler/featuregraphparam.h"
#include "algo/assembler/haplotype.h"
#include "algo/vcall/activityprofile.h"
#include "algo/vcall/callerunit.h"
#include "algo/vcall/zozivezazo/diploidbaserows.h"
#include "algo/vcall/positionwindow.h"
#include "algo/vcall/regionscoring.h"
#include "algo/vcall/varmap.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "readdata/bam/readwriter.h"
#include "readdata/reads/readclip.h"

class AssemblyResultSet;
class TimerLaps;
class HapBamWriter;
struct BamHeader;
struct OptionEntry;
struct VCFLine;

// The four assembly statistics of the haplotype callers, in report order.
struct AssemblyHistograms {
    enum {
        ORG_HCNT,
        UNMATCHED_READ_RATIO,
        HCNT,
        POOR_READ_RATIO,
        COUNT
    };
    static const char* const kNames[COUNT];
    static const int kBins[COUNT];

    AssemblyHistograms();
    void add(const AssemblyHistograms& other);
    void clear();
    // Each histogram's label line, its bins as "%ld\t" and "\ntot_cnt=%ld\n".
    void print(FILE* out) const;

    std::vector<int64_t> bins[COUNT];
};

// Quality-indexed log10 likelihood rows built for one ploidy P. Rows 0..255
// (entry k for k non-reference copies among P) are the likelihood of seeing
// the reference base at that quality; row 256 is the indel-error row. The
// evidence rows, one per quality, have max(P, 2) + 1 entries: separate
// diploid rows when P is below 2.
class RefConfidenceTable {
public:
    void build(int ploidy);
    const double* row(int q) const { return rows_.data() + static_cast<size_t>(q) * (ploidy_ + 1); }
    const double* indelRow() const { return row(256); }
    // What one base of quality q adds, starting at entry (2q + nonRef)(P + 1):
    // row(q) for a reference base, row(q) reversed (copies of the
    // non-reference allele) otherwise.
    const double* baseRows() const { return baseRows_.data(); }
    // Ploidy 2 only: the same rows four doubles apart (the fourth 0), so
    // that row 2q + nonRef starts 64q + 32 nonRef bytes in, on a 32-byte
    // boundary; the rows of quality 6 or less are all 0, as such a base
    // adds nothing (a sum plus 0 is the sum: no sum is -0).
    const double* diploidRows() const { return alignedRows(diploidRows_); }
    // The first 32-byte boundary of a buffer of doubles (16-byte aligned,
    // with two doubles to spare).
    static double* alignedRows(std::vector<double>& v)
    {
        return v.data() + (reinterpret_cast<uintptr_t>(v.data()) & 16) / sizeof(double);
    }
    static const double* alignedRows(const std::vector<double>& v)
    {
        return v.data() + (reinterpret_cast<uintptr_t>(v.data()) & 16) / sizeof(double);
    }
    const double* evidenceRow(int q) const { return evidence_.data() + static_cast<size_t>(q) * evidenceWidth_; }
    int evidenceWidth() const { return evidenceWidth_; }
    int ploidy() const { return ploidy_; }

private:
    int ploidy_ = 0;
    int evidenceWidth_ = 0;
    std::vector<double> rows_;
    std::vector<double> baseRows_;
    std::vector<double> diploidRows_;
    std::vector<double> evidence_;
};

class Zozivezazo : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    struct AssemblyTask;
    struct RegionScores;

    // The option record; every engine copies it and every task points to
    // its engine's copy.
    class Param {
    public:
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int max_alt_alleles = 0;
        int ploidy = 2;
        int phasing = -1;
        int phmm_chunk_size = 12800;
        int pcr_indel_model = 3;
        std::string phmm_param;
        uint32_t genotype_read_mask = 0x10000;
        uint32_t clip_options = CLIP_ADAPTER;
        int assemble_qlen = -1;
        int refconf_margin = 20;
        std::vector<int> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;
        int max_region_size = 300;
        bool output_assemble_metric = false;
        bool clean_nocall_base = false;
        int expect_dcov_MK = 1000;
        int min_base_qual_asm = 10;
        // The feature-graph block, handed whole to that assembler.
        int fg_fixed1 = 10;
        int fg_fixed2 = 20;
        int fg_min_base_qual = 15;
        int fg_min_depth = 0;
        int fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int fg_min_scaffold_support = 0;
        int fg_max_haplotype = 128;
        bool fg_fixed_flag = true;
        bool fg_extend_softclip = true;
        int fg_extend_softclip_thresh = -10;
        // The algorithm's multi-k-mer depth parameters.
        const AssemblyDepthParams* depthParams = nullptr;
        // Where the two haplotype callers differ; Zozivezazo keeps these.
        // The caller's unit: debug loci, locks and the trace logger.
        CallerUnit* unit = &Zozivezazo::unit;
        // The trimmer widens the calling span over the deletions one
        // haplotype carries.
        bool widen_deletions = false;
        // A traced task warns of an assembled indel above 100 bases.
        bool warn_long_indels = false;
        // Records are phased by the haplotype-path solver in place of the
        // pairwise grouping.
        bool graph_phasing = false;
        // The activity profile caps soft-clip bands at its kernel extent
        // (true) or at 50 bases (false).
        bool band_pass = true;

        // The feature-graph block as the feature-graph assembler reads it.
        FeatureGraphParam featureGraphParam() const;
    };

    // One candidate allele of a region (varmap.h); the ALT's aux holds how
    // its site allele is built (kMarker*), later its padding count.
    typedef ::VarMapEntry VarMapEntry;
    typedef ::VarMap VarMap;

    Zozivezazo(AlgoSettings* settings, int argc, char** argv);
    ~Zozivezazo() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The VCF outputs and the haplotype BAM.
    std::vector<std::string> outputFiles() const override;
    // The haplotype BAM's BAI, whatever its name; "-.bai" for standard
    // output, none for another stream.
    std::string indexBeside(const std::string& output, size_t position) const override;
    // The haplotype BAM, the last of outputFiles(): a VCF named "-" as well
    // is the file "-".
    bool writesStandardOutput(size_t position) const override { return isHapBam(position); }

    Param param;
    PairHMM* pairHmm = nullptr;
    RefConfidenceTable refConfidenceTable;
    std::string bam_output;
    // The haplotype BAM: its header and the writer that joins the engines'
    // parts (from init, with bam_output).
    BamHeader* hapBamHeader = nullptr;
    ParallelReadWriter* hapBamOutput = nullptr;
    AssemblyHistograms histograms;
    // This algorithm's multi-k-mer depth parameters, handed to its assemblers.
    AssemblyDepthParams depthParams;

    // The unit's statics: debug loci from "dbgloc", debug and histogram locks.
    static CallerUnit unit;
    // The option table, ended by a null name.
    static const OptionEntry* optionTable();

protected:
    // A caller over this one's code: its option table and the option record
    // it starts from; `germlux` selects Germlux's option rules (its own
    // assembly quality threshold, the chimeric-read rule, phasing in every
    // emit mode).
    Zozivezazo(AlgoSettings* settings, int argc, char** argv, const OptionEntry* options, const Param& defaults,
               bool germlux);

private:
    // `chimeric`: the value of filter_chimeric_reads, -1 when absent.
    void parseOptions(int argc, char** argv, std::vector<std::string>& annotations, std::string& givenPath, bool& merge,
                      int& chimeric);
    // The var_type list as a variant-type mask.
    int parseVariantTypes(const char* text) const;
    // True for the place of the haplotype BAM among the outputs.
    bool isHapBam(size_t position) const;

    const bool germlux_;
    const OptionEntry* options_;
};

// The largest count of ALT alleles whose genotype count C(n + ploidy, ploidy)
// stays at most 1,000,000.
int maxAltAllelesForPloidy(int ploidy);

// A region's candidate haplotypes as alleles, the clips of its read span
// with their pair-HMM form, the read-haplotype likelihoods, the count of
// clips scored (0: the pair-HMM was not run), and the clips realigned to
// their best haplotypes with those haplotypes' indexes.
struct Zozivezazo::RegionScores {
    RegionScores() = default;
    RegionScores(const RegionScores&) = delete;
    RegionScores& operator=(const RegionScores&) = delete;
    // Frees the realigned reads of scores never calculated (a failed run).
    ~RegionScores();

    const Haplotype* ref = nullptr;
    size_t usable = 0;
    std::vector<Allele> haplotypeViews;
    std::vector<PairHMMHaplotype> hmmHaplotypes;
    std::vector<ReadClip> regionClips;
    std::vector<PairHMMRead> hmmReads;
    std::vector<double> likelihoods;
    std::vector<ReadClip> realignedClips;
    std::vector<int> bestHaplotypes;
};

// One piece of an active region on its way from the region queue through
// assembly to the calculation; a gap-only task has an empty active region.
struct Zozivezazo::AssemblyTask {
    int state = 0;          // 0 queued, 1 assembled, 2 calculated
    std::future<void> job;  // invalid when not submitted to the pool
    Interval gapSpan{nullptr, 0, 0};
    Interval activeRegion{nullptr, 0, 0};
    Interval referenceWindow{nullptr, 0, 0};
    Interval callingSpan{nullptr, 0, 0};
    Interval readSpan{nullptr, 0, 0};
    std::vector<char> refBases;
    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<const Haplotype*> haplotypes;
    std::vector<double> activity;
    VarMap varMap;
    int depth = 0;
    int gvcf = 0;
    int contigIndex = -1;  // in the reference's contig list
    const Param* param = nullptr;
    AssemblyHistograms* histograms = nullptr;
    // Scored by the assembly job when pool threads were idle (the run's end),
    // so the engine's own thread finds the pair-HMM done; else null.
    std::unique_ptr<RegionScores> scores;
    // With given alleles: their haplotypes (one per ALT) and events.
    std::vector<Haplotype*> givenHaplotypes;
    std::vector<Event> givenEvents;
    std::list<std::string> givenText;  // the bases the given alleles view

    ~AssemblyTask();
    // Assembles the region's candidate haplotypes with the assemblers the
    // assemble mode and the depth choose, then trims the region to the span
    // their events need; sets the calling and read spans and the kept
    // haplotypes. On a pool thread or, without a job, on the engine's.
    void assemble();

    // Tests: called with every assembled task and its reference haplotype
    // once trimming is done (on the thread that assembled it).
    typedef void (*KeptHaplotypesHook)(const AssemblyTask& task, const Haplotype& ref);
    static KeptHaplotypesHook keptHaplotypesHook;

private:
    void spliceGivenAlleles(const Haplotype& ref);
    // The last step of assemble: the region trimmed to the span the events
    // of the assembled haplotypes need; the kept ones become `haplotypes`.
    void trimRegion(AssemblyResultSet& result, const Haplotype& ref, bool given, bool multiK, FILE* trace);
};

class Zozivezazo::Result : public Algo::Result {
public:
    ~Result() override;
    int64_t memoryFootprint() const override;

    VariantCallAlgo::Result* base = nullptr;
    ParallelReadWriter::Result* bamPart = nullptr;  // the shard's haplotype BAM part
    AssemblyHistograms histograms;
};

class Zozivezazo::Engine : public VariantCallAlgo::Engine, public Zozivezazo::Param {
public:
    Engine(EngineContext* context, Zozivezazo* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;
    void writeRecord(VCFRecord& record) override;
    // writeRecord writes a block as it is unless records are held.
    bool writesBlockLines() const override { return !holdRecords || heldRecords.empty(); }

    // Evidence of [start, end) into the step buffers, then the profile and
    // both windows.
    void trackActivity(Locus start, Locus end);
    void accumulateEvidence(Locus from, Locus to);
    void computeActivity(Locus from, Locus to);
    // Queues the regions the profile has finalised and calculates the tasks
    // that are ready; with `flush`, every task.
    void processRegions(bool flush);
    void queueAndCalculate(bool flush);
    // After a failure: waits for every queued task's job (their errors
    // dropped), so none still reads the window's records while the failure
    // unwinds the frames that own them.
    void settleTasks() noexcept;
    // The pieces of a region inside the run's intervals, each at most
    // maxSize long, in genome order.
    void splitRegionByIntervals(const Interval& region, int maxSize, std::vector<Interval>& pieces) const;
    void queueRegion(const Interval& piece);
    // The given alleles of the task's active region into its map; false
    // when no record is usable.
    bool takeGivenAlleles(AssemblyTask& task);
    void calcRegion(AssemblyTask* task);
    // The region's work once its haplotypes are known: candidate events,
    // read clips, likelihoods, realignment, the haplotype BAM, genotyping;
    // the first three taken from `scored` when the assembly job made them.
    void calcRegion(const Interval& activeRegion, const Interval& callingSpan, const Interval& readSpan,
                    const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                    std::list<Read*>& reads, VarMap& varMap, RegionScores* scored = nullptr);
    // The region's candidate events into `varMap` and its scores up to the
    // pair-HMM: the haplotypes' views, the clips of the read span, the
    // unusable clips' rows marked and the usable ones counted. Touches only
    // `s`, `varMap` and the options, so an assembly job may run it.
    void prepareScores(RegionScores& s, const Interval& readSpan, const std::vector<const Haplotype*>& haplotypes,
                       std::list<Read*>& reads, VarMap& varMap) const;
    // Scores every usable clip against every haplotype into `s.likelihoods`.
    void computeLikelihoods(RegionScores& s, const Interval& callingSpan, int debug) const;
    // The task's region scored (and its reads realigned) ahead on the job's
    // thread when pool threads
    // wait for work: at the run's end the engine's own thread is the one
    // every other waits for.
    void scoreAhead(AssemblyTask& task) const;
    // Exchanges the region scratch with `s`.
    void swapScores(RegionScores& s);
    // Realigns every scored clip of `s` to its best haplotype.
    void realignReads(RegionScores& s, const std::vector<const Haplotype*>& haplotypes, const Haplotype* ref,
                      int debug) const;
    void writeHapBam(const Interval& activeRegion, const std::vector<const Haplotype*>& haplotypes,
                     const Haplotype* ref);
    // Genotyping and emission over the map's positions in the calling span.
    void genotypeRegion(const Interval& activeRegion, const Interval& callingSpan, const Interval& readSpan,
                        std::vector<ReadClip>& clips, std::list<Read*>& reads, VarMap& varMap);
    // The steps of genotypeRegion. The allele buffer sized for the padded
    // ALTs of the positions [first, last), so no ALT view moves while the
    // region is written.
    void reserveRegionAlleles(VarMap::const_iterator first, VarMap::const_iterator last);
    // alleleMatrix (one row of n + 1 columns per realigned clip: each read's
    // best haplotype per allele) and alleleScores (the column sums) of the
    // site at p, w reference bases wide, with n site alleles.
    void readAlleleLikelihoods(Locus p, int w, size_t n);
    // Above max_alt_alleles, the best ALTs kept (ties to the first, <NON_REF>
    // always): the site alleles, their haplotypes and the matrix columns.
    void limitSiteAlleles(size_t& n, size_t& cols);
    // sampleLikelihoods from the matrix, normalised and rounded as written.
    void siteGenotypeLikelihoods(size_t cols);
    // Reads that miss the site's REF bases get the not-reaching marker.
    void markReadsNotReaching(Locus p, int w, size_t cols);
    // The common reference suffix of width w trimmed from the site alleles
    // (breakends keep their length); returns the REF length left and counts
    // the breakends.
    int trimSiteAlleles(int w, int verdict, int& breakends);
    // One BNDHAP value per written ALT, empty but for breakends.
    void addBreakendHaplotypes(size_t cols);
    // The site alleles of one position (steps before the likelihoods); the
    // longest REF, or 0 when the position has nothing to offer.
    int buildSiteAlleles(Locus p, std::vector<VarMapEntry>& entries, bool& snp);
    // The BNDHAP value of a breakend ALT (site allele column - 1) into the
    // output record: the aligned bases of its best haplotype, '|' and that
    // haplotype's CIGAR.
    void addBreakendHaplotype(const Allele& alt, int column, int columns);
    // Reference confidence of the active region around its calling span,
    // from the flanks' own clips and the region's clips.
    void prepareRegionRefConfidence(const Interval& activeRegion, const Interval& callingSpan, const Interval& readSpan,
                                    std::vector<ReadClip>& clips, std::list<Read*>& reads);
    // Reference confidence of the whole active region from `clips`, emitted.
    void activeRegionRefConfidence(const Interval& activeRegion, Locus bound, std::vector<ReadClip>& clips);

    // Reference confidence.
    void resetStepBuffers(size_t n);
    // The buffers of accumulateRefConfidence for n positions, zeroed: the
    // confidence rows, depthCounts and clipCounts.
    void resetConfidenceBuffers(size_t n);
    // Fills refBases for the window and appends the window's reads; false
    // when the window holds no reference base.
    bool fetchRegion(const Interval& window, std::list<Read*>& reads);
    // The two parts of fetchRegion, untimed: the window's reference, then
    // the reads of [start, end) that reach min_map_qual (also a gap's).
    bool loadReference(const Interval& window);
    void loadReads(Locus start, Locus end, std::list<Read*>& reads);
    void accumulateRefConfidence(Locus from, Locus to, Locus base, Locus bound, std::vector<ReadClip>& clips);
    // Its last step, once per call: each position's row from its sums.
    void finishRefConfidence(Locus from, Locus to, Locus base);
    // The gap pieces of a region, in order: the gap's reads are fetched once
    // and each piece takes those of its window.
    void calcGap(const Interval& gap);
    // The clips of one piece of a gap, whose reference calcGap loaded up to
    // gapRefEnd, sorted and paired; false (clips untouched) when the
    // piece's window starts at or past gapRefEnd.
    bool collectPieceClips(Locus start, Locus end, Locus gapRefEnd, std::vector<ReadClip>& clips);
    // The confidence and blocks of that piece from its clips. calcGap times
    // them by `laps` with the piece counted in `pending` (calc_inactive with
    // the piece's blocks, as an active region's); a debug locus charges the
    // pieces before it and leaves its printing uncharged.
    void calcInactiveRegion(Locus start, Locus end, Locus gapRefEnd, std::vector<ReadClip>& clips, TimerLaps& laps,
                            uint64_t& pending);
    // Emits the reference blocks of [from, to) from the step buffers
    // (indexed from `base`), kept to the shard's own positions.
    void emitRefConfidence(Locus from, Locus to, Locus base);

    const char* contigName() const { return context->shard.contig; }
    Locus contigLength() const;

    ActivityProfile profile;
    PositionWindow<int32_t> depthWindow;
    PositionWindow<double> activityWindow;
    const PairHMM* pairHmm;
    const RefConfidenceTable* refConfidenceTable;
    // Step buffers: per sample `n * rowWidth` doubles, then per position.
    size_t capacity = 0;
    size_t stride = 0;
    int rowWidth = 3;
    std::vector<double> sampleRows;
    // Reference confidence's rows: per sample `confStride` doubles, then
    // `confWidth` per position, from confData (32-byte aligned); at ploidy 2
    // four doubles (the fourth stays 0), which one vector addition updates
    // (diploidbaserows.h).
    int confWidth = 3;
    size_t confStride = 0;
    std::vector<double> confRows;
    double* confData = nullptr;
    DiploidBaseRowsFn diploidBaseRows = nullptr;
    std::vector<int32_t> depthCounts;  // bit 31: the informative bit
    std::vector<int32_t> clipCounts;   // soft-clip counts, then bands / informative reads
    std::vector<double> clipMeans;     // soft-clip means, then activity values
    std::vector<char> refBases;
    Locus refStart = 0, refEnd = 0;
    Locus lastRegionStart = 0, lastRegionEnd = 0;
    std::vector<Allele> siteAlleles;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::deque<AssemblyTask*> tasks;
    HapBamWriter* hapBamWriter = nullptr;  // with bam_output
    AssemblyHistograms histograms;
    // Region scratch: the haplotype views, the clips of the read span with
    // their pair-HMM form, the read-haplotype matrix, the realigned clips and
    // each clip's best haplotype.
    std::vector<Allele> haplotypeViews;
    std::vector<PairHMMHaplotype> hmmHaplotypes;
    std::vector<ReadClip> regionClips;
    std::vector<PairHMMRead> hmmReads;
    std::vector<double> likelihoods;
    RegionScores scoring;  // what the scratch above is swapped into while scored
    // Scores a calculated task handed back, for the next job to fill again.
    mutable std::mutex spareLock;
    mutable std::vector<std::unique_ptr<RegionScores>> spareScores;
    std::vector<ReadClip> realignedClips;
    std::vector<int> bestHaplotypes;
    // Genotyping scratch: padded ALT bases, haplotypes per site allele (REF
    // first), haplotype marks, the read-allele matrix, allele scores.
    std::vector<char> alleleBuffer;
    size_t alleleBufferUsed = 0;
    std::vector<std::vector<int>> alleleHaps;
    // The REF haplotypes that align the site: the read likelihoods of REF
    // come from these only (a haplotype clipped over the site may carry an
    // ALT in its clip); the phaser keeps the whole REF list.
    std::vector<int> refHapsAligned;
    std::vector<char> hapMarks;
    std::vector<double> alleleMatrix;
    std::vector<double> alleleScores;
    std::vector<int> genotypeCounts;
    Locus refConfBase = 0;  // first position of the prepared step buffers
    const std::vector<const Haplotype*>* regionHaplotypes = nullptr;

    // Tests: called with every region once its reads are realigned.
    typedef void (*RegionHook)(const Engine& engine, const Interval& callingSpan);
    static RegionHook regionHook;
    // Tests: every job scores its region ahead, whether threads wait or not.
    static bool scoreAheadAlways;
    // Tests: off, every read of a realignment chunk is aligned on its own.
    static bool reuseRealignments;
    // Tests: called with the evidence of every tracking step before its
    // activity is computed; and, off, every base adds its evidence on its own
    // instead of sixteen plain bases at once.
    typedef void (*EvidenceHook)(const Engine& engine, Locus from, Locus to);
    static EvidenceHook evidenceHook;
    static bool blockEvidence;
    bool holdRecords = false;
    std::vector<VCFRecord> heldRecords;

private:
    // The shard's run interval and its index in the run's interval list.
    const Interval* runInterval(int& index) const;
    void calculate(AssemblyTask* task);
    [[noreturn]] void referenceFailure(Locus start, Locus end) const;

    Zozivezazo* zAlgo_;
    int samples_ = 0;
    int contigIndex_ = -1;
    Locus trackStart_ = 0;  // where the shard's tracking begins
    std::list<Read*> reads_;
    // The reads of the gap being written, and their spans in the same
    // order (the end as the fetch tests it): from gapFrom_ on possibly
    // overlapping the next piece.
    struct GapSpan {
        Locus pos;
        Locus end;
        Read* read;
    };
    std::vector<Read*> gapReads_;
    std::vector<GapSpan> gapSpans_;
    size_t gapFrom_ = 0;
    // True while calcGap walks pieces_: no one may split regions meanwhile.
    bool walkingPieces_ = false;
    // The clips of a batch of gap pieces, one list each.
    std::vector<std::vector<ReadClip>> pieceClips_;
    std::vector<Interval> pieces_;
    std::vector<VCFLine*> givenLines_;
    std::vector<Locus> givenTooLong_;  // a region's given records too long for its window
    std::vector<int> scan_;
    std::vector<uint8_t> qualBuffer_;
};

// The haplotype that best stands for site allele `column` of a site: over
// the reads whose likelihood for the allele beats every other allele's by
// 0.2 (a NaN never stands in the way), the haplotype of the allele's list
// with the largest summed read-haplotype likelihood, the first of equals
// (the list's first without such a read); -1 for an empty list.
int bestHaplotypeForAllele(int column, int columns, int reads, int haplotypes,
                           const std::vector<std::vector<int>>& alleleHaps, const double* readHaplotype,
                           const double* readAllele);

// The ALTs (indices into `scores`, n of them) that a limit of M keeps:
// every score above the M-th highest, and as many equal to it as fit,
// the first ones first. All of them when M >= n.
std::vector<size_t> limitAlleles(const double* scores, size_t n, size_t M);

// The indel-informativeness scan of one base stretch of a read: out[j] is 0
// when no indel of 1 to 10 bases at offset j explains the read as well as
// its alignment does; -1 otherwise and for the last 10 bases of the overlap.
// `out` is grown to at least 2n and n + 1 entries and never shrunk.
void shiftedMismatchScan(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                         int refOffset, int refEnd, int n, std::vector<int>& out);
// The same scan adding 1 for every j whose out[j] would be 0, to counts
// kept as differences (counts[0..n], their running sums the counts): a run
// of informative positions, nearly every read's, costs two additions.
// `scratch` takes the sums of reads too long for the lane scan.
void countInformativeBases(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                           int refOffset, int refEnd, int n, int* counts, std::vector<int>& scratch);
// What a stretch of n read bases adds at any ploidy, one base at a time:
// the likelihood rows of its positions (P + 1 entries each) and their
// depths, with the first and the last base non-reference beside an indel
// and bases of quality 6 or less adding nothing (at ploidy 2 the kernels of
// diploidbaserows.h do the same over rows of four).
void addBaseRowsPlain(const RefConfidenceTable& table, const char* bases, const uint8_t* quals, const char* reference,
                      int n, bool prevIndel, bool nextIndel, double* rows, int* depths);
// Sorts clips (ReadClip's order) that are nearly in order, as made from
// reads in position order; false when two clips are alike in every key
// (their order after std::sort is not defined by the keys), the clips then
// sorted but maybe not as std::sort would leave them.
bool sortNearlySortedClips(std::vector<ReadClip>& clips);
// out[j] for j < n: the summed qualities of the mismatching read bases from
// offset j to the end of the overlap (0 past it).
void mismatchQualSuffixSums(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                            int refOffset, int refEnd, int n, int* out);

#endif
