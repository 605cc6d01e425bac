#ifndef ALGO_VCALGO_VARIANTCALLALGO_H
#define ALGO_VCALGO_VARIANTCALLALGO_H

// The common base of every algorithm that writes a VCF or gVCF of small
// variants. The algorithm owns the output header, the enabled annotations
// and their annotators, the thresholds and emit mode, the gVCF GQ bands, the
// dbSNP and given-alleles readers, the allele-count priors, the split groups
// and the output writer. Each worker's Engine writes the records of one
// shard into a temporary part through a clone of the writer; the merger
// thread appends the parts in plan order through mergeResult.
//
// A caller derives from VariantCallAlgo, parses its own options in its
// constructor into the members below, derives its engine from
// VariantCallAlgo::Engine (implementing exec) and implements createEngine.

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/vcalgo/allelecountpriors.h"
#include "algo/vcalgo/site/allelecountresult.h"
#include "algo/vcalgo/site/genotypelikelihoods.h"
#include "algo/vcalgo/site/variantsite.h"
#include "readdata/vcf/gvcfwriter.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

class Annotator;
class OptionParser;
class Read;
class VCFCache;
struct VCFLine;

// Emit modes; the words are the values of the callers' emit_mode option.
enum EmitMode {
    EMIT_VARIANT = 0,
    EMIT_CONFIDENT = 1,
    EMIT_ALL = 2,
    EMIT_GVCF = 3,
};

// The emit mode named by a word (any case), or -1.
int parseEmitMode(const char* word);

// Band starts of gVCF reference blocks, strictly increasing and ended by
// INT_MAX, from items "lo", "lo-hi" or "lo-hi/step" separated by commas.
// A null text gives the single band [0, INT_MAX). False on a malformed list.
bool parseGQBands(std::vector<int>& bands, const char* text);

class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    VariantCallAlgo(AlgoSettings* settings, const char* name);
    ~VariantCallAlgo() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    void addStats(StatsMap& stats) override;
    // The output; the split groups' outputs, named in the configuration
    // file, are derived; the known sites and a merge's partial files are
    // read.
    std::vector<std::string> outputFiles() const override;
    std::vector<std::string> derivedOutputFiles() const override;
    // The output and the split groups' are VCFs under any name.
    std::string indexBeside(const std::string& output, size_t position) const override;
    std::vector<std::string> inputFiles() const override;

    // Adds the "TarvesimCommandLine.<name>" header line for the caller's own
    // argument segment (argv[0] is the algorithm name).
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& quotedCommandLine);

    bool enableInfoAnnotation(const char* key);
    bool enableFormatAnnotation(const char* key);
    bool disableInfoAnnotation(const char* key);
    bool disableFormatAnnotation(const char* key);
    // Words in order: "none" clears both sets, "!KEY" disables, "KEY"
    // enables; unknown keys are listed and then refused together.
    void parseAnnotations(const std::vector<std::string>& words);
    void initAnnotators();

    static const char* guessAssembly(const char* referencePath);

    // Opens the given-alleles file as `given`, with the contig check that
    // init applies to dbSNP.
    void openGivenAlleles(const char* path);

    // The usage of a caller that reads one BAM and writes one VCF: the
    // command line, then the option list of `parser`.
    void printUsage(const OptionParser& parser) const;
    // After the options (getopt's optind): takes the output path and, with
    // `merge`, joins the partial files that follow it and returns true;
    // otherwise checks that the run has a reference and reads. Throws
    // std::invalid_argument with the caller's message on bad use.
    bool takeOutputArguments(int argc, char** argv, bool merge);

    // A numeric option value: the whole text must be one finite number;
    // else std::invalid_argument "<name>: invalid <option> <text>".
    double parseNumberOption(const char* option, const char* text) const;
    // `call_conf` or `emit_conf`: a Phred-scaled QUAL threshold, a number of
    // 0 or more; else std::invalid_argument naming the option and the text.
    double parseConfidenceOption(const char* option, const char* text) const;

    // Split outputs and merge of partial files.
    void loadSplitConfig(const char* path);
    VCFWriter* openOutput(const std::string& name, const std::string& path,
                          const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& header,
                          const IndexOptions& options);
    // Checks the partial files of a merge and takes the split outputs'
    // header from the first; writeMergedParts (at finish) joins them.
    void mergePartialFiles(int n, char** paths);
    void writeMergedParts();

    VCFHeader header;
    std::vector<Annotator*> annotators;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = EMIT_VARIANT;
    int variantTypes = VARIANT_SNP | VARIANT_INDEL;
    VCFWriter* writer = nullptr;
    std::vector<int> gqBands;
    std::vector<std::string> partialFiles;
    std::vector<std::string> mergeParts;  // a merge run's partial files, in order
    // Meta lines (key, value) a merge adds to the first part's header, and
    // the keys of its lines the merge leaves out (what only that part's run
    // said): what the joined file holds, for the runs that read it
    // (Somalux's solver).
    std::vector<std::pair<std::string, std::string>> mergeMeta;
    std::vector<std::string> mergeDropMeta;
    // Whether a merge's parts must name the first part's inputs (their file
    // names, from their command lines); false where the caller compares
    // them by content (Somalux's parts record each input's size and header
    // digest). Set before the merge is read.
    bool mergeInputsByName = true;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    VCFCache* dbsnp = nullptr;
    VCFCache* given = nullptr;
    AlleleCountPriors priors;
    // Given records whose REF reaches past the reference window the caller
    // genotypes in (engines on any thread): not genotyped, and named in a
    // warning when the run ends.
    std::atomic<uint64_t> givenTooLong{0};

private:
    // A reader of an indexed VCF whose contigs agree with the reference.
    VCFCache* openCheckedVcf(const std::string& path) const;
    // The output paths of the split groups, checked against the main output
    // and each other before anything is created.
    void checkSplitPaths(const std::string& path, const std::vector<std::string>& inputs) const;
};

class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    int64_t memoryFootprint() const override;
    std::string tempPath;
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, VariantCallAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    Algo::Result* endShard() override;
    virtual void writeRecord(VCFRecord& record);
    // True when a finished reference block may go straight to the writer as
    // its line instead of through writeRecord as a record; an engine whose
    // writeRecord holds or changes records says so only while it would
    // write a block unchanged.
    virtual bool writesBlockLines() const { return false; }

    void emitVariant(int pos, const Allele* ref, std::vector<Allele>* alts, std::vector<GenotypeLikelihoods>* gls,
                     const std::list<Read*>* pileup, double qual, const ReadClipView* readClips,
                     const double* alleleLikelihoods);
    // Fills acResult, drops failing ALTs (length 0), writes *qual and
    // returns the verdict: > 0 emit with that many passing ALTs, -1 emit
    // without a passing ALT, 0 do not emit.
    int computeSiteQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls, double* qual,
                        int emitMode, bool isSnp, double callConf, double emitConf);
    // Reference confidence of [from, to) (see the gVCF reference blocks);
    // returns the open block's end. The positions' rows of lastGenotype + 1
    // likelihoods lie `rowSpacing` doubles apart (0: packed).
    unsigned addRefConfidence(unsigned from, unsigned to, const char* refBases, const int* depths, const double* gls,
                              int lastGenotype, size_t rowSpacing = 0);
    // Writes (or holds) the open block, its PLs folded first.
    void flushBlock();
    // Folds the smallest PL inputs of the positions added since the last
    // fold into curBlock.minPL; before anyone reads or moves curBlock.
    void foldBlockPLs();

    const VCFHeader* header;
    const std::vector<Annotator*>* annotators;
    std::string outputPath;
    std::string tempPath;
    double callConf;
    double emitConf;
    int emitMode;
    int variantTypes;
    VCFWriter* writer = nullptr;
    const std::vector<int>* gqBands;
    GQBlock curBlock;
    GQBlock heldBlock;
    AlleleCountPriors priors;
    AlleleCountResult acResult;
    VCFRecord record;
    VCFCache* dbsnp = nullptr;
    VCFCache* given = nullptr;
    std::vector<const VCFLine*> dbsnpLines;
    // A given record is left out: its REF reaches past the window.
    void givenTooLong() { ++vcAlgo->givenTooLong; }

private:
    [[noreturn]] void writeFailure() const;
    void tagDbsnp(const Allele& ref, const std::vector<Allele>& alts);
    VariantCallAlgo* vcAlgo;
    VCFRecord blockRecord_;  // reference blocks, cut while `record` holds a site
    // The band [low, high) of each GQ from 0 to 99, from gqBands.
    std::vector<std::pair<int, int>> gqBandOf_;
    std::string blockLine_;  // a reference block's line written straight
    // Per genotype, the smallest -10 x (likelihood - best) of the open
    // block's positions not yet in curBlock.minPL (+inf: none). PL rounding
    // never lowers a larger value below a smaller one's, so rounding the
    // smallest once gives the smallest rounded PL.
    std::vector<double> blockMinPLs_;
};

#endif
