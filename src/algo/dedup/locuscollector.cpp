/*
 * Collects the score lines of each shard in a temporary file and joins these files into one sorted
 * output. An engine goes through beginShard, exec over successive stretches and endShard, which
 * passes the file's path and line count on in a Result. mergeResult feeds that file to the sorter
 * and adds up coverage and line counts. finish puts those sums into the header, so it has to come
 * after the last merge; the sorter exists only between init and finish.
 */
#include "algo/dedup/locuscollector.h"

#include <cerrno>
#include <map>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfsorter.h"
#include "readdata/window/readcache.h"

namespace {

const OptionEntry locusCollectorOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

NamedTimer* fetchTimer()
{
    static NamedTimer* t = findNamedTimer("fetch");
    return t;
}

NamedTimer* calcTimer()
{
    static NamedTimer* t = findNamedTimer("calc");
    return t;
}

// Stops at 0, since a locus near the start of its range would otherwise wrap around to a huge
// value.
Locus minus(Locus a, int32 b)
{
    return a > static_cast<Locus>(b) ? a - static_cast<Locus>(b) : 0;
}

}  // namespace

static TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector");

LocusCollector::LocusCollector(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    if (settings->intervals)
        throw std::invalid_argument("LocusCollector: interval not supported.");
    OptionParser parser;
    parser.addTable(locusCollectorOptions);
    if (printUsageForHelp(
            *this,
            "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info "
            "[algo_options] score.txt[.gz]\n\n",
            &parser))
        return;
    // A typo must not silently change what is written: unknown options throw.
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "readahead"))
            readahead = optionInteger(name, option, optarg);
        else if (!strcmp(option, "readbehind"))
            readbehind = optionInteger(name, option, optarg);
        else if (!strcmp(option, "fun")) {
            if (!strcmp(optarg, "score_info"))
                function = 0;
            else if (!strcmp(optarg, "fixmate"))
                function = 1;
            else
                throw std::invalid_argument(std::string("LocusCollector: unknown function ") + optarg + "\n" +
                                            valuesLine("fun", {"score_info", "fixmate"}));
        } else if (!strcmp(option, "pair_start_dist_thr"))
            pairStartDistThr = optionInteger(name, option, optarg);
        else if (!strcmp(option, "score_info_reduce"))
            scoreInfoReduce = optionInteger(name, option, optarg);
        else if (!strcmp(option, "fixmate"))
            fixMate |= 1;
        else if (!strcmp(option, "block_size"))
            blockSize = optionInteger(name, option, optarg);
    }
    // Bit 1 is set here, after the loop, so the order of --fun and --fixmate on the command line
    // makes no difference; both together give 3.
    if (function == 1)
        fixMate += 2;
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // The driver checks the output (its folder, and that it is no input)
    // before init makes the sorter that writes it.
    if (readahead < 1)
        readahead = 600;
    // Has to follow the default for readahead, from which it is derived: with neither option
    // given, readahead becomes 600 and readbehind 1200.
    if (readbehind < 1)
        readbehind = 2 * readahead;
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
}

LocusCollector::~LocusCollector() {}

void LocusCollector::init()
{
    Algo::init();
    sorter.reset(new VcfSorter(name, &settings->reads->inputSet->contigs, outputPath, blockSize, 256));
}

void LocusCollector::finish()
{
    // Without init, or after an earlier finish, there is no sorter and nothing to write.
    if (!sorter)
        return;
    sorter->pool = settings->pool;
    // The sorter's own header (the contigs), then where the lines came from.
    VCFHeader header;
    std::map<std::string, uint32> lengths;
    for (const Contig& c : settings->reads->inputSet->contigs) {
        const std::string length = std::to_string(static_cast<int>(c.length));
        header.addItem("contig", c.name, "length", length.c_str(), "assembly", "unknown", (const char*)0);
        lengths[c.name] = c.length;
    }
    header.addMeta(kScoreInputsKey, scoreInputsText(*settings->reads).c_str());
    header.addMeta(kScoreRegionsKey, covered.text(lengths).c_str());
    header.addMeta(kScoreRecordsKey, std::to_string(records).c_str());
    sorter->setHeader(header);
    sorter->close();
    sorter.reset();
}

void LocusCollector::mergeResult(const Shard& shard, Algo::Result* result)
{
    // Takes ownership of the result, so it is freed on every way out, the throwing ones included.
    std::unique_ptr<Result> part(static_cast<Result*>(result));
    // Coverage is noted before the test for an empty result, so a shard that produced no file
    // still counts as covered.
    if (isNoCoor(shard.contig))
        covered.noCoor = true;
    else if (shard.contig)
        covered.add(shard.contig, shard.start, shard.end);
    if (!part || part->path.empty())
        return;
    records += part->records;
    FILE* in = fopen(part->path.c_str(), "r");
    if (!in)
        throw std::invalid_argument("LocusCollector: cannot open file " + part->path + ", " + strerror(errno));
    // The temporary file is closed whether or not the sorter throws, but it is removed only once
    // all its lines have been taken over.
    try {
        sorter->addLines(in);
    } catch (...) {
        fclose(in);
        throw;
    }
    fclose(in);
    unlink(part->path.c_str());
}

Algo::Engine* LocusCollector::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

std::vector<std::string> LocusCollector::outputFiles() const
{
    return {outputPath};
}

// ---- Engine ----

LocusCollector::Engine::Engine(EngineContext* context, LocusCollector* algo) : Algo::Engine(context, algo) {}

// The file is still open here only when endShard did not run for the last shard begun.
LocusCollector::Engine::~Engine()
{
    if (temp)
        fclose(temp);
}

void LocusCollector::Engine::beginShard()
{
    Algo::Engine::beginShard();
    LocusCollector* a = owner();
    spanStart = minus(context->shard.start, a->readbehind);
    spanEnd = context->shard.end + static_cast<Locus>(a->readahead);
    int fd = -1;
    records = 0;
    tempName = tempfile(a->outputPath, 0, &fd);
    temp = fdopen(fd, "w");
    if (!temp) {
        // errno is saved first because close may overwrite it before the message is built.
        int e = errno;
        close(fd);
        throw std::runtime_error(a->name + ": cannot open file " + tempName + ", " + strerror(e));
    }
}

void LocusCollector::Engine::exec(Locus from, Locus to)
{
    LocusCollector* a = owner();
    spanStart = minus(to, a->readbehind);
    if (!context->reads)
        return;
    // The last stretch of a shard has no later exec to finish its tail, so it fetches readahead
    // bases past the end and writes right up to the end.
    const bool last = to == context->shard.end;
    reads.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReads(minus(from, a->readbehind), last ? to + static_cast<Locus>(a->readahead) : to, 0,
                                   reads);
    }
    {
        TimerScope timer(calcTimer());
        // Successive batches join without gap or overlap as long as each from equals the previous
        // to. With readahead 600, readbehind 1200 and a shard 10000 to 20000, exec(10000, 15000)
        // fetches 8800 to 15000 and writes 10000 to 14400; exec(15000, 20000) fetches 13800 to
        // 20600 and writes 14400 to 20000.
        Locus batchStart = std::max(minus(from, a->readahead), context->shard.start);
        Locus batchEnd = last ? to : minus(to, a->readahead);
        writeBatch(batchStart, batchEnd, reads);
    }
    // The reads go back to the cache only after the batch is written, since the list holds plain
    // pointers to them.
    context->reads->recycle(reads);
}

void LocusCollector::Engine::writeBatch(Locus batchStart, Locus batchEnd, const std::list<Read*>& list)
{
    LocusCollector* a = owner();
    records += writeScoreInfo(*context->reads->inputSet, batchStart, batchEnd, list, a->pairStartDistThr,
                              a->scoreInfoReduce, temp, a->fixMate, entries);
}

Algo::Result* LocusCollector::Engine::endShard()
{
    // The member is cleared before fclose so that the destructor cannot close the same file again
    // if the error below is thrown. The result of fclose is checked because buffered lines may
    // reach the disk only then.
    FILE* f = temp;
    temp = nullptr;
    if (f && fclose(f) != 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", algo->name.c_str(),
                    partOfOutput(owner()->outputPath, tempName).c_str(), strerror(errno));
    return new Result(tempName, records);
}
