/*
 * Copies the run's reads into one BAM or CRAM by way of a part file for each shard. The
 * constructor takes the options, init builds the header and opens the final output, and an Engine
 * opens its part in beginShard, fills it in exec and processUnmapped and closes it in endShard.
 * mergeResult then passes the part to the parallel writer, which finish closes. Engines read the
 * output path, options and header from the algorithm, so init has to run before a shard begins.
 * With an empty outputPath nothing is written, though reads are still fetched.
 */
#include "algo/algo/readwriteralgo/readwriteralgo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "algo/algo/optionparser.h"
#include "base/env.h"
#include "base/parsers.h"
#include "base/timer.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/interval.h"
#include "readdata/io/iohandle.h"
#include "readdata/bam/outputheader.h"
#include "readdata/reads/read.h"
#include "readdata/window/readcache.h"

namespace {

// takeWriterOption matches these names by text, so a new row needs a branch there too; without one
// the option is parsed and then refused as unknown.
const OptionEntry readWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

int readEnvMask()
{
    return static_cast<int>(envNumber(kEnvReadWriterFetchMask, 0));
}

bool endsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

NamedTimer* fetchTimer()
{
    // The lookup by name runs once, on the first call; later calls reuse the pointer.
    static NamedTimer* t = findNamedTimer("fetch");
    return t;
}

NamedTimer* writeTimer()
{
    static NamedTimer* t = findNamedTimer("write");
    return t;
}

}  // namespace

// Read before "ReadWriter" registers below (same unit, definition order).
const int ReadWriterAlgo::readMask = readEnvMask();

static TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter");

namespace {

// The output name and format: "-" is refused, the format normalised (or
// chosen by the name's extension when not given).
void checkOutputChoice(const std::string& name, const std::string& outputPath, std::string& outputFormat)
{
    if (outputPath == "-")
        throw std::invalid_argument(name + ": Don't support using \"-\" as output file name");
    // The extension is matched exactly, so "out.CRAM" without a format gives a BAM, while a given
    // format may be in any case: "Cram" becomes "cram".
    if (outputFormat.empty())
        outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
    else if (!strcasecmp(outputFormat.c_str(), "bam"))
        outputFormat = "bam";
    else if (!strcasecmp(outputFormat.c_str(), "cram"))
        outputFormat = "cram";
    else
        throw std::invalid_argument(name + ": Invalid output_format " + outputFormat + "\n" +
                                    valuesLine("output_format", {"BAM", "CRAM"}));
}

}  // namespace

ReadWriterAlgo::ReadWriterAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    // Taken before the options are parsed, because getopt_long may reorder argv.
    cmdLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(readWriterOptions);
    // Help mode ends here, so it needs neither an output word nor a read source.
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] "
                          "output.bam\n\n",
                          &parser))
        return;
    // optarg is getopt's global and holds the value of the option just returned, so it must be
    // used before the next call.
    while (const char* option = nextOption(*this, parser, argc, argv))
        if (!takeWriterOption(option, optarg))
            throw std::invalid_argument(name + ": unknown option");
    // Relies on optind, which points past the options only when the loop above has run to its end.
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // Usage errors are found here, before the run begins; the driver checks
    // the output's folder and that it is none of the inputs.
    checkWriterOutput();
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
}

void ReadWriterAlgo::checkWriterOutput()
{
    // Must come first: it turns the format into lower case or picks it from the name, and the
    // comparison with "cram" depends on that.
    checkOutputChoice(name, outputPath, outputFormat);
    if (outputFormat == "cram")
        checkCramOutputOptions(outputOptions, settings->ref);
}

ReadWriterAlgo::ReadWriterAlgo(AlgoSettings* settings, const char* name) : Algo(settings, name) {}

const OptionEntry* ReadWriterAlgo::writerOptionTable()
{
    return readWriterOptions;
}

bool ReadWriterAlgo::takeWriterOption(const char* option, const char* value)
{
    if (!strcmp(option, "bam_compression")) {
        // -1 asks for the default level, 0-9 for a zlib level. The
        // writers read the level with strtol: a typo would silently
        // write an uncompressed (or default-level) output.
        bool digit = value[0] >= '0' && value[0] <= '9' && value[1] == '\0';
        // Exactly one digit passes: "6" does, while "12" and the empty text do not.
        if (!digit && strcmp(value, "-1") != 0)
            throw std::invalid_argument(name + ": Invalid bam_compression " + value);
        outputOptions["bam_compression"] = value;
    } else if (!strcmp(option, "output_format")) {
        // Stored as given; checkOutputChoice judges it later, when the output's name is known as
        // well.
        outputFormat = value;
    } else if (!strcmp(option, "cram_write_options")) {
        addCramOptionList("cram_write_options", value, outputOptions);
    } else {
        // Not an error here: a derived algorithm can go on to try its own options.
        return false;
    }
    return true;
}

ReadWriterAlgo::~ReadWriterAlgo()
{
    // Only after a failed run: finish() has released both otherwise.
    delete parallelWriter;
    if (outputHeader) {
        destroyBamHeader(outputHeader);
        free(outputHeader);
    }
}

void ReadWriterAlgo::init()
{
    Algo::init();
    if (outputPath.empty())
        return;
    // Algorithms built on this one set their output themselves.
    checkOutputChoice(name, outputPath, outputFormat);
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    if (outputFormat == "cram")
        checkCramOutputOptions(outputOptions, settings->ref);

    OutputHeaderSource source;
    // The builder is given a pointer to `source`, so `source` has to live until build has
    // returned.
    settings->reads->inputSet->fillOutputHeaderSource(source);
    OutputHeaderBuilder builder(&source);
    builder.addProgramLine("tarvesim-" + name, cmdLine, "");
    outputHeader = builder.build();

    parallelWriter = createParallelReadWriter(outputPath, settings->ref, outputOptions, outputFormat);
    // The header stays owned by this object, since the engines open their parts with it too.
    parallelWriter->open(outputHeader);
}

void ReadWriterAlgo::finish()
{
    if (parallelWriter) {
        // Closing completes the output, so it comes before the delete. The null pointer then keeps
        // the destructor from deleting the writer again.
        parallelWriter->close();
        delete parallelWriter;
        parallelWriter = nullptr;
    }
    // Freed only after the writer that was opened with it is gone. destroyBamHeader and free are
    // both needed, as in the destructor.
    if (outputHeader) {
        destroyBamHeader(outputHeader);
        free(outputHeader);
        outputHeader = nullptr;
    }
}

void ReadWriterAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    // Result has two unrelated bases, so crossing from one to the other takes a dynamic_cast; it
    // gives null for a result that is no writer part.
    ParallelReadWriter::Result* part = dynamic_cast<ParallelReadWriter::Result*>(result);
    if (parallelWriter && part) {
        // The writer deletes the part file and the result.
        parallelWriter->append(part);
        return;
    }
    // Reached without an open output or for another kind of result; ownership came with the call,
    // so it ends here.
    delete result;
}

Algo::Engine* ReadWriterAlgo::createEngine(EngineContext* context)
{
    return withPartWriter(new Engine(context, this), context);
}

ReadWriterAlgo::Engine* ReadWriterAlgo::withPartWriter(Engine* engine, EngineContext* context)
{
    // One writer serves the engine for all its shards: beginShard opens it on a new part, endShard
    // closes it, and the engine's destructor deletes it. It gets the same format and options as
    // the final output, which the parts are joined into.
    if (!outputPath.empty())
        engine->partWriter = createReadWriter(outputPath, context->ref, outputOptions, outputFormat);
    return engine;
}

void ReadWriterAlgo::addStats(StatsMap& stats)
{
    // The size is read from the file at the time of the call, so it is the final one only after
    // finish.
    if (!outputPath.empty())
        stats["output file size"].push_back(std::to_string(static_cast<long>(fileSize(outputPath.c_str()))));
}

std::vector<std::string> ReadWriterAlgo::outputFiles() const
{
    if (outputPath.empty())
        return {};
    return {outputPath};
}

std::vector<std::string> ReadWriterAlgo::namedIndexFiles() const
{
    auto it = outputOptions.find("output_index_file");
    // An empty index name counts as none given.
    if (outputPath.empty() || it == outputOptions.end() || it->second.empty())
        return {};
    return {it->second};
}

std::string ReadWriterAlgo::indexBeside(const std::string& output, size_t position) const
{
    if (output != outputPath)
        return Algo::indexBeside(output, position);
    // An index named by option does not lie beside the output, hence the empty answer.
    if (!namedIndexFiles().empty())
        return std::string();
    // May be asked before init has settled the format, so an unset format is judged by the
    // extension and a given one in any case.
    const bool cram = outputFormat.empty() ? endsWith(outputPath, ".cram") : !strcasecmp(outputFormat.c_str(), "cram");
    return output + (cram ? ".crai" : ".bai");
}

// ---- Engine ----

ReadWriterAlgo::Engine::Engine(EngineContext* context, ReadWriterAlgo* algo) : Algo::Engine(context, algo)
{
    // Zeroed so that the destructor's free gets a null pointer when no read was ever converted.
    memset(&record, 0, sizeof record);
}

ReadWriterAlgo::Engine::~Engine()
{
    delete partWriter;
    free(record.data);
}

void ReadWriterAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    if (!partWriter)
        return;
    // The part's name is derived from the output path, and the part is opened with the shared
    // header, which init must have built.
    std::string part = tempfile(owner()->outputPath, 0);
    partWriter->open(part.c_str(), owner()->outputHeader, 0, 1);
    if (context->pool)
        partWriter->setThreads(context->pool);
}

void ReadWriterAlgo::Engine::exec(Locus from, Locus to)
{
    // Reads before `to` are done with as far as this engine is concerned.
    spanStart = to;
    if (!context->reads)
        return;
    // A fetch can return reads that start before this step and reach into it. Those below the
    // cutoff belong to another step: with a cutoff of 1000, a read at 950 is skipped and one at
    // 1000 is written. Without this, such a read could appear twice in the output.
    Locus lowest = stepReadCutoff(context->shard, from);
    fetched.clear();
    {
        // The inner block ends the fetch timer before writeReads starts the write timer, so the
        // two times do not overlap.
        TimerScope timer(fetchTimer());
        context->reads->fetchReads(from, to, static_cast<uint32>(readMask), fetched);
    }
    writeReads(fetched, lowest);
    // The reads go back to the cache only after they have been written; `fetched` must not be used
    // for them afterwards.
    context->reads->recycle(fetched);
}

void ReadWriterAlgo::Engine::processUnmapped()
{
    if (!context->reads)
        return;
    fetched.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReadsByFlags(static_cast<uint32>(readMask), fetched);
    }
    // Reads without coordinates have no step that owns them, so no cutoff is applied.
    writeReads(fetched, 0);
    context->reads->recycle(fetched);
}

void ReadWriterAlgo::Engine::writeReads(const std::list<Read*>& list, Locus lowest)
{
    TimerScope timer(writeTimer());
    for (const Read* read : list) {
        if (read->pos < lowest)
            continue;
        // The same record is filled again for the next read, so an override of writeRecord must
        // not keep a reference to it.
        read->toBamRecord(record);
        writeRecord(record);
    }
}

void ReadWriterAlgo::Engine::writeRecord(const BamRecord& rec)
{
    // Without an output path the record is dropped, so callers need no check of their own.
    if (partWriter)
        partWriter->write(rec);
}

Algo::Result* ReadWriterAlgo::Engine::endShard()
{
    // The merger still gets a result, with an empty path and no data, and mergeResult just deletes
    // it.
    if (!partWriter)
        return new Result(std::string(), nullptr);
    // The part is closed before its path and index data leave with the result, since the merger
    // may append it as soon as it has them.
    partWriter->close();
    return new Result(partWriter->currentPath, partWriter->takePartData());
}
