/*
 * Cuts reads at their splice junctions, optionally repairs pieces that overhang a junction, and
 * writes the pieces in sorted order. The constructor checks the options and outputs; each engine
 * then works step by step through a shard. A step fetches reference and reads around a write
 * window that trails the step by readahead, splits the reads into pieces, passes them through the
 * overhang fixer, sorts them and writes those that belong to the window. Histograms and the count
 * of dropped pieces gather in the engine, travel in the shard's result and are summed in the
 * algorithm, which reports them at the end.
 */
#include "algo/realign/rnasplitreadsatjunction.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/algo/shard.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/timer.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

const OptionEntry splitOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<RNASplitReadsAtJunction> splitBuilder("RNASplitReadsAtJunction");

inline Locus floorSub(Locus a, int64 b)
{
    // The subtraction is done in int64 so that a window near the contig start stops at 0: 100
    // minus 300 gives 0.
    int64 v = static_cast<int64>(a) - b;
    return v > 0 ? static_cast<Locus>(v) : 0;
}

void addInto(std::map<int32, int32>& into, const std::map<int32, int32>& from)
{
    for (const auto& e : from)
        into[e.first] += e.second;
}

int32 largest(const std::map<int32, int32>& histogram)
{
    // The map is ordered, so its last key is the largest value seen, whatever its count.
    return histogram.empty() ? 0 : histogram.rbegin()->first;
}

// Writes one histogram file and closes it with a check; like the reads,
// it appears only when the run succeeds.
void writeHistogramFile(const std::string& name, const std::string& path, const std::map<int32, int32>& histogram)
{
    FILE* f = openStagedFile(path);
    if (!f)
        throw std::invalid_argument(name + ": cannot open file " + path);
    RNASplitReadsAtJunction::writeHistogram(histogram, f);
    // The flush brings out buffered write errors while errno still tells the cause. A write that
    // failed earlier shows only through ferror and is reported as EIO unless the flush or the
    // close supplies an errno.
    int err = fflush(f) != 0 ? errno : 0;
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (failed) {
        discardOutput(path);
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(),
                    strerror(err ? err : EIO));
    }
    // Reached only after a successful flush and close, so a partly written histogram is not
    // completed as an output.
    completeOutput(path);
}

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoSettings* settings, int argc, char** argv)
    : ReadWriterAlgo(settings, argv[0])
{
    cmdLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(splitOptions);
    // With help printed, the constructor returns before the input and output checks, which would
    // otherwise throw for a command line that only asks for usage.
    if (printUsageForHelp(
            *this,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
            "--reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n",
            &parser))
        return;
    while (const char* option = parser.next(argc, argv)) {
        // A word the parser does not know ("", it has said which) is passed
        // over; the run goes on, told the options nearest it.
        const std::string o = option;
        if (o.empty())
            fputs(OptionParser::nearestOptionsHint().c_str(), stderr);
        if (o == "bam_compression")
            outputOptions["bam_compression"] = optarg;
        else if (o == "output_format")
            outputFormat = optarg;
        else if (o == "cram_write_options")
            addCramOptionList("cram_write_options", optarg, outputOptions);
        else if (o == "readahead")
            readahead = optionInteger(name, option, optarg);
        else if (o == "readbehind")
            readbehind = optionInteger(name, option, optarg);
        else if (o == "splices_hist")
            splicesHistPath = optarg;
        else if (o == "reads_hist")
            readsHistPath = optarg;
        else if (o == "ignore_overhang")
            ignoreOverhang = true;
        else if (o == "overhang_max_bases")
            // Text read as far as its digits went ("10x" as 10, "abc" as 0)
            // changed which overhangs were clipped.
            overhangMaxBases = optionInteger(name, option, optarg, 0);
        else if (o == "overhang_max_mismatches")
            overhangMaxMismatches = optionInteger(name, option, optarg);
        else if (o == "reassign_mapq") {
            // Exactly two whole numbers: "255:60:7" or "255:60x" mapped
            // something the user did not write.
            std::string from, to;
            // The split is at the first colon, so "255:60:7" leaves "60:7" as the second part,
            // which is no whole number and is refused.
            splitFirst(optarg, ":", from, to);
            long fromValue = 0, toValue = 0;
            if (!strchr(optarg, ':') || parseWholeNumber(from.c_str(), LONG_MIN, LONG_MAX, fromValue) != 0 ||
                parseWholeNumber(to.c_str(), LONG_MIN, LONG_MAX, toValue) != 0)
                throw std::invalid_argument(name + ": invalid reassign_mapq value, \"from:to\" expected");
            // The range is tested on the parsed long, before narrowing, because the target value
            // is later stored in an 8-bit mapping quality.
            if (fromValue < 0 || fromValue > 255 || toValue < 0 || toValue > 255)
                throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
            reassignFrom = static_cast<int32>(fromValue);
            reassignTo = static_cast<int32>(toValue);
        }
    }
    // Smaller values lose reads or junctions before the step that needs them.
    if (readahead < 0)
        throw std::invalid_argument(name + ": readahead must not be negative");
    if (readbehind < 0)
        throw std::invalid_argument(name + ": readbehind must not be negative");
    // A step starting at b writes from b minus readahead and fetches reads from another readahead
    // below that. With readahead 300, the step at 1000 fetches from 400, so readbehind must be at
    // least 600. The int64 cast keeps the doubling from overflowing.
    if (readbehind < 2 * static_cast<int64>(readahead))
        throw std::invalid_argument(name + ": readbehind must be at least twice readahead");
    outputPath = outputArgument(*this, argc, argv);
    // The driver checks outputs against each other across algorithms; one
    // algorithm's own are its to check. The last one written would replace
    // the others; a stream (standard output, /dev/null) replaces nothing.
    const std::string* outputs[] = {&outputPath, &readsHistPath, &splicesHistPath};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = i + 1; j < 3; ++j)
            if (sameOutputFile(*outputs[i], *outputs[j]))
                throw std::invalid_argument(name + ": outputs " + *outputs[i] + " and " + *outputs[j] +
                                            " are the same file");
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL | 1u << JOB_NON_TRAVERSAL;
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // The output's name, format and CRAM options are refused here, before
    // the run begins, as ReadWriter refuses them.
    checkWriterOutput();
}

std::vector<std::string> RNASplitReadsAtJunction::outputFiles() const
{
    // The histogram files are listed beside the read output, but only when their options were
    // given.
    std::vector<std::string> files = ReadWriterAlgo::outputFiles();
    for (const std::string* path : {&readsHistPath, &splicesHistPath})
        if (!path->empty())
            files.push_back(*path);
    return files;
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(EngineContext* context)
{
    Engine* engine = new Engine(context, this);
    // Without an output path the engine has no part writer, and endShard returns a result with no
    // part path or data.
    if (!outputPath.empty())
        engine->partWriter = createReadWriter(outputPath, context->ref, outputOptions, outputFormat);
    return engine;
}

void RNASplitReadsAtJunction::mergeResult(const Shard& shard, Algo::Result* result)
{
    if (Result* r = dynamic_cast<Result*>(result)) {
        // Counts are added key by key, so the order in which shards are merged does not change the
        // totals: {3:2} and {3:1, 5:1} give {3:3, 5:1}.
        addInto(readsHist, r->readsHist);
        addInto(splicesHist, r->splicesHist);
        droppedPieces += r->droppedPieces;
    }
    ReadWriterAlgo::mergeResult(shard, result);
}

void RNASplitReadsAtJunction::addStats(StatsMap& stats)
{
    ReadWriterAlgo::addStats(stats);
    stats["pieces without bases dropped"].push_back(std::to_string(static_cast<long long>(droppedPieces)));
}

void RNASplitReadsAtJunction::writeHistogram(const std::map<int32, int32>& histogram, FILE* file)
{
    if (histogram.empty())
        return;
    // The bin width is about a twentieth of the largest key, rounded to 1, 2, 5 or 10 times a
    // power of ten. For a largest key of 1234, (1234 + 10) / 20 is 62; its leading 6 becomes 10,
    // and the second digit multiplies that to 100.
    int32 top = largest(histogram);
    std::string m = std::to_string((static_cast<int64>(top) + 10) / 20);
    int d = m[0] - '0';
    int64 width = d <= 2 ? d : d <= 5 ? 5 : 10;
    for (size_t k = 1; k < m.size(); ++k)
        width *= 10;
    // Below 10 the rule gives 0.
    if (width == 0)
        width = 1;
    // The extra bin holds the largest key itself: 1234 / 100 is 12, so 13 bins cover 0 to 1299.
    // Empty bins are printed too, each with its lower bound.
    std::vector<int64> bins(static_cast<size_t>(top / width) + 1, 0);
    for (const auto& e : histogram)
        bins[static_cast<size_t>(e.first / width)] += e.second;
    for (size_t b = 0; b < bins.size(); ++b)
        fprintf(file, "%d %d\n", static_cast<int>(static_cast<int64>(b) * width), static_cast<int>(bins[b]));
}

void RNASplitReadsAtJunction::finish()
{
    // The base class finishes the read output before the histogram files are written.
    ReadWriterAlgo::finish();
    fprintf(stderr, "max reads per step %d\n", largest(readsHist));
    fprintf(stderr, "max splices per step %d\n", largest(splicesHist));
    if (!readsHistPath.empty())
        writeHistogramFile(name, readsHistPath, readsHist);
    if (!splicesHistPath.empty())
        writeHistogramFile(name, splicesHistPath, splicesHist);
}

// ---- Engine ----

RNASplitReadsAtJunction::Engine::Engine(EngineContext* context, RNASplitReadsAtJunction* algo)
    : ReadWriterAlgo::Engine(context, algo), splitter(algo), fixer(algo->overhangMaxBases, algo->overhangMaxMismatches)
{}

void RNASplitReadsAtJunction::Engine::beginShard()
{
    ReadWriterAlgo::Engine::beginShard();
    const Shard& shard = context->shard;
    spanStart = floorSub(shard.start, splitter->readbehind);
    spanEnd = shard.end + static_cast<Locus>(splitter->readahead);
    // The histograms and the dropped count are per shard; values left from the previous shard
    // would be added again by mergeResult.
    readsHist.clear();
    splicesHist.clear();
    droppedPieces = 0;
}

Algo::Result* RNASplitReadsAtJunction::Engine::endShard()
{
    Result* r;
    if (!partWriter) {
        r = new Result(std::string(), nullptr);
    } else {
        // The writer is closed before its path and part data are handed to the result.
        partWriter->close();
        r = new Result(partWriter->currentPath, partWriter->takePartData());
    }
    r->readsHist = readsHist;
    r->splicesHist = splicesHist;
    r->droppedPieces = droppedPieces;
    return r;
}

void RNASplitReadsAtJunction::Engine::exec(Locus b, Locus c)
{
    static NamedTimer* const refTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchTimer = findNamedTimer("fetch");
    static NamedTimer* const calcTimer = findNamedTimer("calc");
    static NamedTimer* const splitTimer = findNamedTimer("splitReads");
    static NamedTimer* const writeTimer = findNamedTimer("write");
    const Shard& shard = context->shard;
    const int64 ra = splitter->readahead;
    // A following step that begins at c fetches no lower than c minus twice readahead, which the
    // constructor's check on readbehind keeps at or above this position.
    spanStart = floorSub(c, splitter->readbehind);
    if (!context->reads)
        return;
    // The write window trails the step by readahead, up to the shard end.
    Locus s = std::max<Locus>(shard.start, floorSub(b, ra));
    // Consecutive windows meet without gap or overlap: with readahead 300 in a shard from 0 to
    // 5000, step 1000-2000 writes 700-1700 and step 2000-3000 goes on from 1700. The last step has
    // no successor, so its window runs up to the shard end.
    Locus e = c == shard.end ? c : floorSub(c, ra);
    {
        TimerScope timer(refTimer);
        // The reference reaches twice readahead beyond the window on both sides, one readahead
        // further than the reads are fetched.
        refStart = floorSub(s, 2 * ra);
        Locus refEnd = e + static_cast<Locus>(2 * ra);
        ref.resize(refEnd - refStart);
        // The contigs were checked against the reference: no base here is a
        // read error, and skipping the step would lose its reads.
        int got = context->ref
                      ? fetchReferenceOrThrow(context->ref, algo->name, shard.contig, refStart, refEnd, ref.data())
                      : -1;
        if (got <= 0)
            throw std::runtime_error(algo->name + ": cannot fetch ref in contig " + shard.contig + " at " +
                                     std::to_string(refStart) + "-" + std::to_string(refEnd));
        // Fewer bases than asked for may come back; the buffer shrinks to them because splitReads
        // gives its size to the fixer as the end of the reference.
        ref.resize(static_cast<size_t>(got));
    }
    fetched.clear();
    {
        TimerScope timer(fetchTimer);
        context->reads->fetchReads(floorSub(s, ra), e + static_cast<Locus>(ra), 0, fetched);
    }
    TimerScope calc(calcTimer);
    Locus lower = stepReadCutoff(shard, s);
    {
        TimerScope timer(splitTimer);
        splitReads(s, e, fetched);
    }
    TimerScope timer(writeTimer);
    for (ReadPiece& p : out) {
        const BAMRead* r = p.read;
        // A piece is written by the window that holds its start. One starting at or past e is left
        // to a later step, which fetches the read again and splits it anew.
        if (r->pos >= lower && r->pos < e && r->end >= s) {
            r->toBamRecord(record);
            // The mapping quality is replaced in the output record only; the read itself keeps its
            // own value.
            if (record.qual == splitter->reassignFrom)
                record.qual = static_cast<uint8_t>(splitter->reassignTo);
            writeRecord(record);
        }
        // Pieces made by splitting are owned and deleted here, whether written or not. The others
        // borrow a fetched read, so recycle must come after this loop.
        if (p.owned)
            delete p.read;
    }
    out.clear();
    context->reads->recycle(fetched);
}

void RNASplitReadsAtJunction::Engine::splitReads(Locus s, Locus e, const std::list<Read*>& reads)
{
    const int64 ra = splitter->readahead;
    // The fixer is given this step's reference before any read is split, as splitRead works
    // through it.
    fixer.reset(ref.data(), static_cast<int32>(refStart), static_cast<int32>(refStart + ref.size()));
    queue.clear();
    OverhangFixer* f = splitter->ignoreOverhang ? nullptr : &fixer;
    // These bounds repeat the range the reads were fetched from, one readahead either side of the
    // window.
    int32 lo = static_cast<int32>(floorSub(s, ra)), hi = static_cast<int32>(e + ra);
    for (Read* read : reads)
        droppedPieces += splitRead(static_cast<BAMRead*>(read), queue, lo, hi, f);
    int32 splices = 0;
    for (const auto& k : fixer.splicesByStart)
        splices += static_cast<int32>(k.second.size());
    // Each step adds one entry, keyed by how many pieces the fixer holds, so this must run before
    // pending is emptied. With overhang fixing off, every step counts under 0.
    readsHist[f ? static_cast<int32>(fixer.pending.size()) : 0] += 1;
    splicesHist[f ? splices : 0] += 1;
    if (f) {
        // The fixer's pieces join the queue only after all reads of the step have gone through it.
        // Ownership goes with them, and clearing pending leaves the queue as their one holder.
        for (ReadPiece& p : fixer.pending)
            queue.push_back(p);
        fixer.pending.clear();
    }
    out.clear();
    for (ReadPiece& p : queue) {
        p.finalize();
        // Finalizing can leave a piece without a read; there is then nothing to write or delete.
        if (!p.read)
            continue;
        int64 start = p.read->pos, end = p.read->end;
        // A piece whose end equals its start is treated as one base long, so one lying exactly at
        // s is kept. Pieces wholly outside the window are dropped, and deleted if owned, since
        // exec frees only what is in out.
        if (static_cast<int64>(s) < end + (end == start ? 1 : 0) && start < static_cast<int64>(e))
            out.push_back(p);
        else if (p.owned)
            delete p.read;
    }
    queue.clear();
    // Splitting and overhang repair leave pieces out of order, so they are sorted before exec
    // writes them; the stable sort keeps queue order among pieces that compare equal.
    std::stable_sort(out.begin(), out.end(), [](const ReadPiece& a, const ReadPiece& b) {
        return a.read->record.compareAux(b.read->record, 4, nullptr, nullptr, false, 0xffffffffu) < 0;
    });
}
