#ifndef ALGO_TNSV_TNSV_H
#define ALGO_TNSV_TNSV_H

// "TNsv": the structural-variant evidence of a tumor/normal pair. Its
// engines walk each shard in steps and write, per shard, a data part
// (soft-clip breakpoint candidates of the tumor reads, clipconsensus.h) and
// a mate part (reads of abnormal pairs, pairevidence.h); the merger feeds
// the parts to two VcfSorters in plan order, and finish writes the two
// sorted, indexed evidence files that the structural-variant pipeline reads
// back by region.
//
// It runs by name (`--algo TNsv`, left out of the usage list) and as a part
// of the tumor/normal caller, which builds it from an OncoSVAlgoParam block,
// drives a TNsv::Engine inside each of its own engines and reads the
// evidence names after finish. Engines only read the algorithm's fields.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/clipconsensus.h"
#include "algo/TNsv/pairevidence.h"
#include "algo/TNsv/softclipscan.h"
#include "algo/algo/algo.h"
#include "readdata/vcf/vcfheader.h"

class Read;
class VcfSorter;

class TNsv : public Algo {
public:
    class Engine;
    class Result;

    // The settings of the evidence collection and of the later pipeline
    // stages; TNsv reads some and carries the rest for its owner. The
    // defaults below are those of TNsv's and Somalux's options alike; each
    // parser changes only what its command line gives.
    struct OncoSVAlgoParam {
        int32_t max_locus_gap = 0;
        int32_t min_read_support = 3;
        int32_t max_seq_padding = 150;
        int32_t min_mut_len = 10;
        int32_t init_min_read_support = 1;
        int32_t gaptolinit = 20;
        int32_t MinSVSize = 150;
        int32_t MaxSVSize = 1000000;
        int32_t MinMutLen = 40;
        int32_t MinReadSupport = 8;
        int32_t InitMinMutLen = 70;
        int32_t InitMinReadSupport = 5;
        int32_t minMatchLen = 40;
        int32_t minReadPairSupport = 10;
        int32_t isize_margin = 500;
        int32_t min_maq_sv = 6;
        int32_t syn_mode = 0;
        int32_t min_isize = -500;
        int32_t max_isize = 1000;
        int32_t pairend_mode = 1;
        int32_t min_read_support_override = -1000;  // -1000: not set
        bool min_mapQ_given = false;
        bool MaxSVSize_given = false;
        bool MinSVSize_given = false;
        std::string sv_type;
    };

    // `--algo TNsv [options] OUTPUT`: writes OUTPUT.data.vcf.gz and
    // OUTPUT.mat.vcf.gz (or the names given) beside it.
    TNsv(AlgoSettings* settings, int argc, char** argv);
    // The owner's form: `name` prefixes the messages; names are the normal
    // sample, the tumor sample, the output, the data and the mate evidence
    // names (empty evidence names are made in the run's temporary
    // directory by init).
    TNsv(AlgoSettings* settings, const char* name, const OncoSVAlgoParam& param, const std::string names[5]);
    ~TNsv() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // Run by name: the evidence files named by --data_tmp_output and
    // --mate_tmp_output, or else derived from the output prefix.
    std::vector<std::string> outputFiles() const override;
    std::vector<std::string> derivedOutputFiles() const override;

    OncoSVAlgoParam param;
    std::string tumor_sample;
    std::string normal_sample;
    int tumor_index = -1;
    int normal_index = -1;
    std::string output;
    std::string mate_tmp_output;
    std::string data_tmp_output;
    std::unique_ptr<VcfSorter> data_sorter;
    std::unique_ptr<VcfSorter> mate_sorter;

private:
    void parseOptions(int argc, char** argv);
    void applyOption(const std::string& option, const char* value);
    void bindSamples();
    std::string evidenceName(const std::string& given, const char* suffix) const;
    // The evidence files' header: the contigs and addEvidenceHeaderLines.
    VCFHeader evidenceHeader(const std::vector<Contig>& contigs, const char* kind) const;
    void feedPart(VcfSorter* sorter, const std::string& part);

    // Built by `--algo TNsv`: the evidence files are its outputs, staged
    // beside OUTPUT, not files of the run directory.
    bool standalone = false;
};

class TNsv::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, TNsv* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus stepStart, Locus stepEnd) override;
    Algo::Result* endShard() override;

    TNsv* owner() const { return static_cast<TNsv*>(algo); }

    std::string data_part;
    std::string mate_part;

private:
    void openPart(const std::string& evidence, std::string& part, FILE*& file);
    void closePart(const std::string& part, FILE*& file);
    // The two halves of a step's evidence detection.
    void collectPairsAndDepth();
    void scanClips();
    void writeBreakpoints();
    bool isTumor(const Read& read) const;

    FILE* dataFile = nullptr;
    FILE* mateFile = nullptr;
    // The current step: evidence window [w0, w1), fetch window [f0, f1).
    Locus w0 = 0, w1 = 0, f0 = 0, f1 = 0;
    // The shard's span widened by the margins, before steps move its start.
    Locus widenedEnd = 0;

    // Per-step scratch, kept for the next step.
    std::vector<Read*> fetched;
    std::vector<uint64_t> depth;  // tumor reads per position of [f0, f1)
    PairEvidenceCollector pairs;
    std::vector<const Read*> nonClipped;
    std::vector<SoftClipStruct> clips;
    ClipConsensus consensus;
    std::vector<BreakpointCandidate> candidates;
};

class TNsv::Result : public Algo::Result {
public:
    Result(const std::string& data, const std::string& mate) : data_part(data), mate_part(mate) {}
    std::string data_part;
    std::string mate_part;
};

#endif
