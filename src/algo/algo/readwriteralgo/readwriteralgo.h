#ifndef ALGO_ALGO_READWRITERALGO_READWRITERALGO_H
#define ALGO_ALGO_READWRITERALGO_READWRITERALGO_H

// "ReadWriter": copies the reads of a run, merged from all inputs and passed
// through the read filters, into one coordinate-sorted, indexed BAM (or
// CRAM). Each engine writes the reads of its shard into a headerless part
// file; the merger appends the parts in genome order through a parallel
// writer. Algorithms that change reads on their way out derive from it:
// they use the (settings, name) constructor, fill the output fields in
// their own constructor and override the read processing, keeping the
// output handling and the record sink `writeRecord`.

#include <list>
#include <map>
#include <string>

#include "algo/algo/algo.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/readwriter.h"

class Read;
struct OptionEntry;

class ReadWriterAlgo : public Algo {
public:
    class Engine;
    class Result;

    // The "ReadWriter" constructor: options, one output path, a read source.
    ReadWriterAlgo(AlgoSettings* settings, int argc, char** argv);
    // For derived algorithms: traversal mode only, nothing parsed.
    ReadWriterAlgo(AlgoSettings* settings, const char* name);
    ~ReadWriterAlgo() override;

    // Builds the output header and opens the output; nothing without an
    // output path.
    void init() override;
    // Closes the output (end-of-file block and index) and frees the header.
    void finish() override;
    // Appends the shard's part to the output; the result is always deleted.
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    bool ignoresUnmappedReads() override { return false; }
    void addStats(StatsMap& stats) override;
    std::vector<std::string> outputFiles() const override;
    std::vector<std::string> namedIndexFiles() const override;
    // OUT.bai for a BAM, OUT.crai for a CRAM, whatever the output's name;
    // none when the index is named elsewhere (output_index_file).
    std::string indexBeside(const std::string& output, size_t position) const override;
    bool writesStandardOutput(size_t) const override { return true; }

    // The fetch mask of the read writers: RW_SIMU_FILTER, read once at
    // start-up (decimal, 0 when unset).
    static const int readMask;

    // The output options of every read writer, first in their option
    // tables: "bam_compression", "output_format", "cram_write_options"
    // (ends with a null row).
    static const OptionEntry* writerOptionTable();
    // Takes one of those options into the output fields; false for any
    // other option. Throws std::invalid_argument on a bad level.
    bool takeWriterOption(const char* option, const char* value);
    // Refuses, as ReadWriter does while it is built (std::invalid_argument),
    // an output named "-", an unknown output format and CRAM options the
    // writer cannot take, and settles the format: for the algorithms built
    // on this one, from their constructors. Needs the reads.
    void checkWriterOutput();

    BamHeader* outputHeader = nullptr;
    std::string cmdLine;       // the algorithm's own command line, for the @PG line
    std::string outputPath;    // empty: nothing is written
    std::string outputFormat;  // the given format until init, then "bam" or "cram"
    std::map<std::string, std::string> outputOptions;
    ParallelReadWriter* parallelWriter = nullptr;

protected:
    // Gives a new engine its part writer when there is an output path.
    Engine* withPartWriter(Engine* engine, EngineContext* context);
};

class ReadWriterAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, ReadWriterAlgo* algo);
    ~Engine() override;

    // Opens the shard's part file.
    void beginShard() override;
    // Writes the reads that the step owns (stepReadCutoff).
    void exec(Locus from, Locus to) override;
    // Writes the current batch of reads without coordinates.
    void processUnmapped() override;
    // Closes the part; the result carries its name and index data.
    Algo::Result* endShard() override;
    // The record sink: one record into the shard's part.
    virtual void writeRecord(const BamRecord& record);

    ReadWriterAlgo* owner() const { return static_cast<ReadWriterAlgo*>(algo); }

    ReadWriter* partWriter = nullptr;  // null without an output path

protected:
    // Converts each read starting at or above `lowest` (0: every read, the
    // unplaced ones included) into the reusable record for writeRecord.
    void writeReads(const std::list<Read*>& list, Locus lowest);

    // Scratch reused by every step.
    std::list<Read*> fetched;
    BamRecord record;
};

class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ParallelReadWriter::Result(path, data) {}
    // A CRAM part keeps its containers' headers in memory until the join.
    int64_t memoryFootprint() const override
    {
        return Algo::Result::memoryFootprint() + (partData ? partData->footprint() : 0);
    }
};

#endif
