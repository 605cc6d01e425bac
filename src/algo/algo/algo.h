#ifndef ALGO_ALGO_ALGO_H
#define ALGO_ALGO_ALGO_H

// Every analysis is an algorithm: a class derived from Algo, one Engine per
// worker thread and one Result per shard, made by an AlgoBuilder registered
// under the algorithm's name before the program starts.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/shard.h"
#include "readdata/reference/interval.h"

class FAHandle;
class IntervalSet;
class ReadCache;
class thread_coop;

// Job modes; the three names are the texts used in messages. An algorithm's
// mode mask holds bit (1 << mode) for every mode it supports.
enum JobMode {
    JOB_TRAVERSAL = 0,
    JOB_SHARDED_TRAVERSAL = 1,
    JOB_NON_TRAVERSAL = 2,
    // Help: algorithms are only constructed to print their usage.
    JOB_HELP = 31,
};

// "traversal", "sharded traversal", "non-traversal"; null for other values.
const char* jobModeName(int mode);

// The driver's settings record, which every algorithm keeps, and a worker's
// context, which every engine keeps, are one record type.
struct AlgoSettings {
    int jobMode = JOB_TRAVERSAL;
    Shard shard = Shard{nullptr, 0, 0, 0, 0, nullptr};  // the shard being processed (contexts only)
    const Contig* contig = nullptr;                     // the shard's contig (contexts only)
    FAHandle* ref = nullptr;                            // not owned; a worker's own copy in contexts
    ReadCache* reads = nullptr;                         // not owned; a worker's own clone in contexts
    IntervalSet* intervals = nullptr;                   // not owned; null without --interval
    std::string cmdLine;                                // program path and driver options
    std::string tempDir;                                // the run's private temporary directory
    thread_coop* pool = nullptr;                        // the driver's task pool
    int threads = 1;                                    // the pool's threads (-t), settings only
    // Files the run reads that the algorithm being built must not replace
    // (settings only, set before each algorithm is built): the reference,
    // the inputs, their indexes, intervals, tables, what the other
    // algorithms' words name and what the algorithms built before it
    // declare as inputs (Algo::inputFiles), each with the indexes beside.
    std::vector<std::string> readFiles;
    // The files the run's algorithms write (Algo::outputFiles,
    // derivedOutputFiles, namedIndexFiles) and the index files beside them,
    // by disk name, each with the output it belongs to (settings
    // only, set once every algorithm is built and its outputs checked).
    std::vector<std::pair<std::string, std::string>> runOutputs;
    // Where readers look for the index of each file the run reads (IN.bai,
    // IN.csi ..., tumor.csi beside tumor.bam, REF.fai), by disk name, each
    // with that file, whether or not the index exists: no output may be
    // named there (settings only, set with runOutputs).
    std::vector<std::pair<std::string, std::string>> inputIndexSlots;
    // The output of the run that goes to standard output ("-", or a name of
    // what standard output is), "" for none: a script's output may not go
    // there too (settings only, set with runOutputs).
    std::string standardOutput;
};
typedef AlgoSettings EngineContext;

// Statistic name to its values, printed at the end of the run.
typedef std::map<std::string, std::vector<std::string>> StatsMap;

class Algo {
public:
    class Engine;
    class Result;

    Algo(AlgoSettings* settings, const char* name);
    virtual ~Algo() {}

    // The mode check: throws std::runtime_error when the run's job mode is
    // not in the mode mask.
    virtual void init();
    virtual void finish() {}
    // The merger thread, in shard-plan order; takes ownership of result.
    virtual void mergeResult(const Shard& shard, Result* result) = 0;
    virtual Engine* createEngine(EngineContext* context) = 0;
    virtual void destroyEngine(Engine* engine);
    // When every algorithm answers true no "NO_COOR" shard is planned.
    virtual bool ignoresUnmappedReads() { return true; }
    virtual void addStats(StatsMap& stats) { (void)stats; }
    // The exit status of a run that completed: its outputs are in place and
    // its run directory is gone. An algorithm whose inputs held nothing to
    // report may end such a run with a status of its own (0: none).
    virtual int exitStatus() const { return 0; }
    // ---- The files of the run (ARCHITECTURE.md, "Files of a run") ----
    //
    // Once every algorithm is built, and before anything is opened for
    // writing, the driver compares every output of every algorithm (and the
    // index files beside it) with every other output and with every file
    // the run reads, and refuses a clash at set-up (status 1) with "Output
    // file X is also an input of the run (Y)" or "Output file X is also
    // another output of the run (Y)", whichever algorithm writes or reads
    // the two. So every algorithm declares all its files here, and the
    // declarations are made from the parsed options (never by opening
    // anything): constructors fill what these return.
    //
    // The files a word of the algorithm's segment names by itself (an
    // option's value, as its own word or after "--name=", or a positional
    // word) that the algorithm writes, main output first (not their index
    // files): the run directory goes beside the first. Each stands for one
    // word that names it, which is then not taken for an input; every other
    // word of the segment is, with the index files beside it, whether or
    // not inputFiles() lists it.
    virtual std::vector<std::string> outputFiles() const { return {}; }
    // Every other file the algorithm writes: names made from a prefix or
    // from another output (PREFIX.seg, OUT.tn.tsv), intermediates kept or
    // published beside the output by default, files named inside a
    // key=value list or a parameter file. No word stands for these, so an
    // input given under such a name stays an input and is refused.
    virtual std::vector<std::string> derivedOutputFiles() const { return {}; }
    // Index files named by the user instead of the ones beside the outputs
    // (a read writer's `output_index_file`): outputs of the run too, never
    // an input's index.
    virtual std::vector<std::string> namedIndexFiles() const { return {}; }
    // The index file the algorithm writes beside its output `output`, the
    // one at `position` among outputFiles() then derivedOutputFiles() (two
    // outputs of one name, "-" for a BAM on standard output and a VCF
    // written to the file "-", are told apart by it), "" for none: the one
    // index name beside an output the run makes, which the driver checks
    // the file system takes (the others are only removed as old indexes,
    // when present). By default the one a file of that name gets from the
    // formats' writers: OUT.bai beside ".bam", OUT.crai beside ".cram", and
    // beside a VCF (".vcf" or ".gvcf", then ".gz" or ".bgz" or nothing)
    // OUT.tbi when bgzipped (".gz"), else OUT.idx.
    virtual std::string indexBeside(const std::string& output, size_t position) const;
    // The index the VCF writers give an output, whatever its name: OUT.tbi
    // when its last extension is ".gz" (BGZF), else OUT.idx ("-.idx" for
    // the file "-"). For the indexBeside of an algorithm whose output is a
    // VCF under any name.
    static std::string vcfIndexBeside(const std::string& output);
    // True when the output at `position` (as for indexBeside), named "-",
    // goes to standard output: the BAM and CRAM writers and the text files
    // written as streams take "-" so. The VCF writers and the tables opened
    // by name write a file called "-" instead, which competes with no
    // stream. Told by position, not by name: the same algorithm may send
    // one output named "-" to standard output and write another to the
    // file "-".
    virtual bool writesStandardOutput(size_t position) const
    {
        (void)position;
        return false;
    }
    // True when the algorithm runs an aligner over the run's reference (a
    // structural-variant realignment): the aligner's index files beside the
    // reference (REF.bwt, REF.sa ...) are inputs of the run too.
    virtual bool runsAlignerOnReference() const { return false; }
    // Every file the algorithm reads, whether a word names it by itself or
    // not: option values and positional inputs, files named inside
    // key=value lists (recal=FILE), inside parameter files (a JSON's input
    // and model files; the parameter file itself too) and by settings (a
    // key or certificate named by an environment variable). The index files
    // beside each (.bai, .crai, .csi, .tbi, .idx) count as inputs too; the
    // driver adds them. An input that exists and is not a regular file (a
    // FIFO, a device, a socket, a folder; a FIFO passes for the inputs of
    // streamedInputFiles) is refused at set-up; an
    // algorithm that opens an input while it is built calls
    // refuseUnseekableInput (base/inputfile.h) first, since a FIFO would
    // block that open before the driver sees the declaration.
    virtual std::vector<std::string> inputFiles() const { return {}; }
    // The inputs of inputFiles() that the algorithm reads once from front to
    // back and never seeks, rewinds or opens again (a parameter file, a
    // model, a table read as a text stream): a pipe or FIFO is taken for
    // these (`--param <(...)`), a device or socket still refused
    // (refuseUnstreamableInput, which the algorithm calls itself where it
    // opens one while it is built). Every other input must be a file.
    virtual std::vector<std::string> streamedInputFiles() const { return {}; }
    // Lists of inputs the algorithm reads as one set, each file once (the
    // samples of a panel, the parts of a table): the driver refuses one
    // file named twice in a list, by whatever names or links ("NAME: input
    // file B is given more than once (A): give each file once"). The
    // driver's own -i inputs are one such set already.
    virtual std::vector<std::vector<std::string>> distinctInputSets() const { return {}; }
    // The shard length the algorithm runs best with, 0 for the driver's.
    // A run whose command line sets none (--traverse_param) takes the
    // shortest asked for when every algorithm of the run asks for one.
    virtual uint32_t preferredShardLength() const { return 0; }

    // A fresh temporary file, created empty and exclusively (never through
    // a link, never a name that existed) with mode 0600 in the run's
    // temporary directory (when dir is empty or the run's own) or in dir.
    // Its name is the base name of `file`, cut short, with "_" and six
    // random characters inserted before its last slen characters, so the
    // extension stays; the path is returned. The run directory and its
    // content are removed when the run ends, so callers need not.
    //
    // Pass `fd` to keep the file open: *fd receives its descriptor (read and
    // write, close-on-exec), which the caller closes; write through it, not
    // by opening the path again. Without `fd` the file is closed and the
    // caller opens the path.
    //
    // Throws std::runtime_error "Failed to create temporary file in DIR:
    // REASON" when the file cannot be made (the run then ends with status
    // 255). A base name not longer than slen is a programming error.
    static std::string tempfile(const std::string& dir, const std::string& file, int slen, int* fd = nullptr);

    // The algorithm's own command line: the driver command line, " --algo"
    // and every word of the segment (argv[0] is the name), with the secrets
    // of URLs redacted.
    static std::string commandLine(const AlgoSettings* settings, int argc, char** argv);

    AlgoSettings* settings;
    std::string name;
    uint32_t modeMask;
};

class Algo::Engine {
public:
    Engine(EngineContext* context, Algo* algo) : context(context), algo(algo), spanStart(0), spanEnd(0) {}
    virtual ~Engine() {}

    // Sets the span to the current shard; an engine may widen it to see
    // reads beyond the shard.
    virtual void beginShard();
    // One step window [from, to) of the shard, with its reads loaded.
    virtual void exec(Locus from, Locus to) = 0;
    // After each batch of unmapped reads of the "NO_COOR" shard.
    virtual void processUnmapped() {}
    // The shard's result (may be null), owned by the scheduler from here.
    virtual Result* endShard() = 0;

    // Algo::tempfile in the run's temporary directory for `file` with "_"
    // and the shard number inserted before its last slen characters.
    std::string tempfile(const std::string& file, int slen, int* fd = nullptr) const;

    EngineContext* context;
    Algo* algo;
    Locus spanStart;
    Locus spanEnd;
};

class Algo::Result {
public:
    virtual ~Result() {}
    // Bytes held until the merge; the scheduler's memory back-pressure.
    virtual int64_t memoryFootprint() const { return 1024; }
};

inline void Algo::destroyEngine(Engine* engine)
{
    delete engine;
}

class AlgoBuilder {
public:
    explicit AlgoBuilder(const char* tag) : tag(tag ? tag : "") {}
    virtual ~AlgoBuilder() {}
    // argv[0] is the algorithm name; constructor exceptions pass through.
    virtual Algo* build(AlgoSettings* settings, int argc, char** argv) = 0;
    // Listed in the usage unless the tag begins with '_'.
    virtual bool listed() const { return tag.empty() || tag[0] != '_'; }
    // Called once when the driver ends normally (help and set-up errors
    // included), after every algorithm is deleted: process-wide state the
    // builder started (an embedded interpreter) ends here, never in a
    // static destructor.
    virtual void endOfRun() {}

    std::string tag;
};

// Algorithm name (byte-wise order, case-sensitive) to builder. Filled by
// static builders before the program starts; only read afterwards.
class AlgoRegistry {
public:
    typedef std::map<std::string, AlgoBuilder*> Map;
    // A name already present is pointed at the new builder.
    static void add(const char* name, AlgoBuilder* builder);
    static AlgoBuilder* find(const char* name);
    static const Map& builders();
    // endOfRun of every builder, once each.
    static void endOfRun();

private:
    static Map& map();
};

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    explicit TemplateAlgoBuilder(const char* name, const char* tag = nullptr) : AlgoBuilder(tag)
    {
        AlgoRegistry::add(name, this);
    }
    Algo* build(AlgoSettings* settings, int argc, char** argv) override { return new X(settings, argc, argv); }
};

#endif
