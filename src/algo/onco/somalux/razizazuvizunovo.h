#ifndef ALGO_ONCO_RAZIZAZUVIZUNOVO_H
#define ALGO_ONCO_RAZIZAZUVIZUNOVO_H

// The small-variant detector of Somalux: RAzizazuvizu with four more
// parameters (among them the "syn" level), the syn threshold tables, an
// optional given-alleles VCF, an optional temporary output made from a
// pre-output name, more header lines, and an engine with its own read
// selection and band mode. It is never built by name and parses no
// options: its owner fills the parameter record and the names.
//
// The syn threshold tables live in the parameter record, so each owner
// (and each engine, through its copy) reads its own: a second Somalux in
// one command does not change the first one's thresholds.

#include <cstdio>
#include <array>
#include <cstdint>
#include <string>

#include "algo/onco/somalux/novostats.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"

class TNPhaser;

class RAzizazuvizuNovo : public RAzizazuvizu {
public:
    class Engine;

    // The 14 thresholds of one variant class, by the index of their name.
    enum SynThreshold {
        SYN_MIN_TLOD_LOWMQ,
        SYN_MIN_TAF_LOWMQ,
        SYN_MIN_NLODF_LOWMQ,
        SYN_MIN_NLOD_LOWMQ_DB,
        SYN_MAX_PV,
        SYN_MAX_PV2,
        SYN_ALT_IN_NORMAL_QSS,
        SYN_ALT_IN_NORMAL_NAFHC_LOWMQ,
        SYN_ALT_IN_NORMAL_NHC_LOWMQ,
        SYN_CLUSTER_ECNT,
        SYN_CLUSTER_MIN_ED,
        SYN_HOMOLOGUOUS_ECNT,
        SYN_MULTIEVENTS_ALT_IN_NORMAL_ECNT,
        SYN_MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ,
    };
    struct SynThresholds {
        double value[14];
        double operator[](int i) const { return value[i]; }
    };
    static constexpr int kSynThresholdCount = 14;
    // The tables by class: snv, snv on chrX, indel, indel on chrX.
    enum SynClass {
        SYN_SNV = 0,
        SYN_SNV_CHRX = 1,
        SYN_INDEL = 2,
        SYN_INDEL_CHRX = 3
    };
    // The threshold names and the class prefixes of the options, in table
    // order ("snv:", "snv:chrx:", "indel:", "indel:chrx:").
    static const char* const kSynThresholdNames[kSynThresholdCount];
    static const char* const kSynClassPrefixes[4];
    // The initial tables.
    static const SynThresholds kSynDefaults[4];

    // The table of a record: "snv" when REF and the first ALT (empty when
    // there is none) have one length, else "indel"; the chrX tables on a
    // contig named exactly X, x, chrX or chrx.
    static SynClass synClass(size_t refLength, size_t altLength, const char* contig);

    class Param : public RAzizazuvizu::Param {
    public:
        // RAzizazuvizu's overrides, then the Novo ones.
        void setDefaults();
        // What syn levels 1 to 4 preset, before the explicit options.
        void applySynPresets();

        double hcSignificanceFactor = 0.5;
        double minTumorFraction = 0.0;
        double minNormalFraction = 0.2;
        int32_t synMode = 0;
        std::array<SynThresholds, 4> synThresholds = {
            {kSynDefaults[0], kSynDefaults[1], kSynDefaults[2], kSynDefaults[3]}};
    };

    // RAzizazuvizu's names and the given-alleles VCF and pre-output name.
    struct Names : RAzizazuvizu::Names {
        std::string givenPath;
        // Non-empty: the output becomes a temporary file made from it.
        std::string preOutputName;
    };

    RAzizazuvizuNovo(AlgoSettings* settings, const char* name, const Param& param, const Names& names);
    ~RAzizazuvizuNovo() override;

    void init() override;
    void initHeader() override;
    Algo::Engine* createEngine(EngineContext* context) override;

    // The level "syndbgmode" sets when it holds 0 to 4 (non-numeric text
    // reads as 0); `level` otherwise.
    static int32_t synModeFromEnvironment(int32_t level);

    std::string preOutputName;
    Param novoParam;

private:
    void openGiven(const std::string& path);
    // One warning per kind of given record that is not called (no ALT of
    // bases, a FILTER other than PASS or "."), naming the first.
    void warnUncalledGiven(const std::string& path) const;
};

class RAzizazuvizuNovo::Engine : public RAzizazuvizu::Engine {
public:
    Engine(EngineContext* context, RAzizazuvizuNovo* algo);

    void beginShard() override;
    // At syn levels 1 to 4 every clip of at least 30 bases is scored, of
    // either sample and whatever its mapping quality or mate.
    void selectReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                     std::vector<int>& clipstatus, std::vector<double>& likelihoods) override;
    // One record per passing ALT of each locus; at the region's end the
    // phaser, the drops and p-values, ECNT and the event distances, the
    // syn-4 filters, and the records in locus order.
    void call_region(const Interval& region, const Haplotype& reference, const std::vector<ReadClip>& clips,
                     const std::vector<Allele>& alleles, int debugLevel, std::vector<int>& mates,
                     const std::vector<double>& likelihoods, VarMap& variants, std::vector<int>& clipstatus) override;

    // The region's end, record by record (infos paired with records): the
    // drops of weak records at syn levels 2 to 4 (none in given mode) and
    // the p-values where they apply; ECNT, MIN_ED and MAX_ED; the threshold
    // filters of syn level 4.
    static void dropAndTest(int synMode, bool hasNormal, bool givenMode, std::vector<VCFRecord>& records,
                            std::vector<NovoCallInfo>& infos);
    static void pValues(NovoCallInfo& info);
    static void eventDistances(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos);
    static void synFilters(const RAzizazuvizuNovo::Param& param, bool hasNormal, const std::vector<VCFRecord>& records,
                           std::vector<NovoCallInfo>& infos);

    RAzizazuvizuNovo::Param novo;
    // The region's call infos, paired with pendingRecords.
    std::vector<NovoCallInfo> novoInfos_;

private:
    // What one passing ALT's record needs of its locus.
    struct NovoAlt {
        size_t k;
        int numPass;
        double threshold;  // the normal LOD threshold
        bool germlineAtRisk;
    };
    void callLocus(Locus L, const std::vector<ReadClip>& clips, std::vector<int>& status, TNPhaser* phaser,
                   int debugLevel);
    void addRecord(Locus L, const std::vector<ReadClip>& clips, std::vector<int>& status, const NovoAlt& alt,
                   FILE* trace);
    static void addSampleValues(VCFRecord& rec, const char* sample, double af, int32_t depth, int32_t altHC,
                                int32_t refHC, bool syn, double afLowmq, int32_t depthLowmq, int32_t altHCLowmq,
                                int32_t refHCLowmq);
    static void markAnnotationReads(const std::vector<ReadClip>& clips, std::vector<int>& status, const VCFRecord& rec);
    void applyNovoNormalFilters(Locus L, NovoCallInfo& info);
    // The annotation clips of a record at a debug locus (trace, not null).
    void traceAnnotationReads(FILE* trace, const std::vector<ReadClip>& clips, const std::vector<int>& status) const;
    void finishNovoRegion();

    std::vector<int32_t> clipMapq_;
    std::vector<int32_t> selected_;
    TNInfo info_, infoLowmq_;
    AltRefCounts counts_, countsLowmq_;
    std::vector<double> scratch_;
    std::vector<VCFLine*> ponLines_;
};

#endif
