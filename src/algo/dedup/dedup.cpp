/*
 * Marks or fixes the reads of a coordinate-sorted run in one pass, using mate information parsed
 * from score files. The constructor settles the mode, paths and library tables, and a merge job is
 * finished there apart from its output. Each engine then turns a step into a batch of owned reads,
 * writes them, and keeps its own counters, histograms and duplicate names for the shard. endShard
 * hands these over in a Result, and mergeResult adds them to the run's totals. The totals are
 * complete only when finish runs, which prints them, writes the metrics and puts the names file in
 * place.
 */
#include "algo/dedup/dedup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/dedup/dedupmetrics.h"
#include "algo/dedup/scoresource.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/filters/ReadNameFilter.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

namespace {

// The second column is 1 for the options whose optarg the constructor reads and 0 for the plain
// switches. A new option needs both an entry here and a branch in that loop, and the two must
// agree on this column.
const OptionEntry dedupOptions[] = {
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {nullptr, 0, 0, nullptr},
};

bool endsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Subtracts without wrapping below zero: minus(100, 600) is 0, not a huge locus. Windows near the
// start of a contig depend on this.
Locus minus(Locus a, int32 b)
{
    return a > static_cast<Locus>(b) ? a - static_cast<Locus>(b) : 0;
}

NamedTimer* namedTimer(const char* name)
{
    return findNamedTimer(name);
}

// The static is filled at the first call, once even when several threads arrive together, so later
// batches skip the lookup by name. The three getters below work the same way.
NamedTimer* fetchTimer()
{
    static NamedTimer* t = namedTimer("fetch");
    return t;
}

NamedTimer* calcTimer()
{
    static NamedTimer* t = namedTimer("calc");
    return t;
}

NamedTimer* writeTimer()
{
    static NamedTimer* t = namedTimer("write");
    return t;
}

NamedTimer* advanceTimer()
{
    static NamedTimer* t = namedTimer("vcfadvance");
    return t;
}

}  // namespace

static TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup");

// Leaves the object set up to different depths. Help and job modes that do not traverse return
// early, and name-list marking returns before score files are opened and totals are sized. Only
// marking and mate fixing reach the end, where hasHistograms becomes true; init and printSummary
// use that flag to tell the cases apart.
Dedup::Dedup(AlgoSettings* settings, int argc, char** argv) : ReadWriterAlgo(settings, argv[0])
{
    cmdLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(writerOptionTable());
    parser.addTable(dedupOptions);
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --score_info "
                          "score.txt[.gz] [algo_options] output.bam\n\n",
                          &parser))
        return;
    // A typo must not silently keep every duplicate: unknown options throw.
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        // The writer's options are tried first, so a name that appears in both tables would go to
        // the writer and never reach the branches below.
        if (takeWriterOption(option, optarg))
            continue;
        if (!strcmp(option, "clip"))
            param.clip = optionInteger(name, option, optarg);
        else if (!strcmp(option, "fun")) {
            if (!strcmp(optarg, "dedup"))
                runMode = 0;
            else if (!strcmp(optarg, "fixmate"))
                runMode = 1;
            else
                throw std::invalid_argument(std::string("Dedup: unknown function ") + optarg + "\n" +
                                            valuesLine("fun", {"dedup", "fixmate"}));
        } else if (!strcmp(option, "merge"))
            merge = true;
        else if (!strcmp(option, "metrics"))
            metricsPath = optarg;
        else if (!strcmp(option, "optical_dup_pix_dist"))
            // 0 counts no optical duplicates; a negative distance did the
            // same without a word.
            opticalDistance = optionInteger(name, option, optarg, 0);
        else if (!strcmp(option, "pair_start_dist_thr"))
            param.pairStartDistThr = optionInteger(name, option, optarg);
        else if (!strcmp(option, "readahead"))
            param.readahead = optionInteger(name, option, optarg);
        else if (!strcmp(option, "readbehind"))
            param.readbehind = optionInteger(name, option, optarg);
        else if (!strcmp(option, "optical_dup_histogram"))
            opticalHistogram = true;
        else if (!strcmp(option, "rmdup"))
            rmdup = true;
        else if (!strcmp(option, "fixmate"))
            fixMate |= 1;
        else if (!strcmp(option, "fixisize"))
            fixIsize = true;
        else if (!strcmp(option, "score_info"))
            scoreInfoPaths.push_back(optarg);
        else if (!strcmp(option, "output_dup_read_name"))
            param.nameTieBreak = 1;
        else if (!strcmp(option, "dup_read_name"))
            nameListPaths.push_back(optarg);
    }
    // Settled after the loop so that the order of the options does not matter. With --fixmate and
    // --fun fixmate together fixMate is 3, with the latter alone 2.
    if (runMode == 1)
        fixMate += 2;
    // Name lists win over whatever --fun asked for.
    if (!nameListPaths.empty())
        runMode = 2;
    outputPath = outputArgument(*this, argc, argv, merge);
    if (param.nameTieBreak) {
        // Mate fixing and name lists write reads: without duplicate marking
        // there would be nothing to write the names of, and nowhere to
        // write the reads.
        if (runMode != 0)
            throw std::invalid_argument(name + ": --output_dup_read_name needs duplicate marking");
        // The positional output now names the list of duplicates. Clearing outputPath keeps the
        // run from having a read output as well, so one of the two paths at most is set from here
        // on.
        namesPath = outputPath;
        outputPath.clear();
    }
    // The metrics would replace the reads or names when put in place.
    const std::string& written = outputPath.empty() ? namesPath : outputPath;
    if (sameOutputFile(metricsPath, written))
        throw std::invalid_argument(name + ": metrics file " + metricsPath + " is the output file " + written);
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL | 1u << JOB_NON_TRAVERSAL;
    if (settings->jobMode == JOB_NON_TRAVERSAL) {
        // A job without traversal has work here only with --merge; otherwise nothing more is set
        // up.
        if (!merge)
            return;
        if (settings->ref)
            throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
        // In a merge the positional output is the finished metrics table and takes the place of
        // any --metrics path. With the other two paths empty, outputFiles lists the table alone.
        metricsPath = outputPath;
        outputPath.clear();
        namesPath.clear();
        // argv[optind] is the output and the parts follow it. With optind 3 and argc 6 the output
        // is argv[3] and the parts are argv[4] and argv[5], while a difference of 1 means an
        // output without parts.
        if (argc - optind < 2)
            throw std::invalid_argument("Dedup: no partial files for merge");
        std::vector<std::string> parts(argv + optind + 1, argv + argc);
        for (const std::string& part : parts)
            refuseUnseekableInput(part);
        // The totals are complete at this point, before any job runs; finish only has to print and
        // write them.
        readPartialMetrics(parts, totals, libraryNames);
        return;
    }
    if (settings->jobMode != JOB_TRAVERSAL && settings->jobMode != JOB_SHARDED_TRAVERSAL)
        return;
    if (merge)
        throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // Usage errors of the read output are found here, as ReadWriter finds
    // them, not once the run has begun.
    if (!outputPath.empty())
        checkWriterOutput();
    // Needed in every traversing mode, before the early return for name lists below, because each
    // engine sizes its counters by libraryNames.
    buildLibraries();
    if (runMode == 2) {
        if (!scoreInfoPaths.empty())
            throw std::invalid_argument(name + ": --score_info and --dup_read_name are exclusive\n");
        // Marking by name counts no mapped read and no duplicate: its
        // metrics would claim a library without duplicates.
        if (!metricsPath.empty())
            throw std::invalid_argument(name + ": --metrics and --dup_read_name are exclusive\nmarking by name counts "
                                               "neither reads nor duplicates: its metrics would report no duplicates");
        std::string joined;
        for (const std::string& p : nameListPaths) {
            refuseUnseekableInput(p);
            joined += (joined.empty() ? "" : "|") + p;
        }
        nameFilter.reset(new ReadNameFilter());
        if (!nameFilter->parse(("read_name_file=" + joined + ",exclude=true").c_str()))
            throw std::invalid_argument(name + ": Cannot open files " + redactSecrets(joined));
        // Sums the entries over all lists, so one empty list among filled ones gives no warning.
        // Lists that are all empty are reported but do not stop the run.
        int64 listed = 0;
        for (StringSetBase* set : nameFilter->excludeSets)
            listed += set->size();
        if (listed == 0)
            fprintf(stderr, "Warning: %s: the --dup_read_name files %s name no read: no read is marked or left out\n",
                    name.c_str(), redactSecrets(joined).c_str());
        return;
    }
    if (scoreInfoPaths.empty())
        throw std::invalid_argument("Dedup: missing score_info file");
    // Values below 1 stand for "not chosen". With neither given a usable value the windows are 600
    // ahead and 1200 behind; a readahead of 1000 alone gives 2000 behind. The order matters, since
    // readbehind is derived from the settled readahead.
    if (param.readahead < 1)
        param.readahead = 600;
    if (param.readbehind < 1)
        param.readbehind = 2 * param.readahead;
    // Opened while the algorithm is built: a FIFO would block.
    for (const std::string& path : scoreInfoPaths)
        refuseUnseekableInput(path);
    checkInputsGivenOnce(name, scoreInfoPaths);
    // These caches serve as the originals from which every engine constructs its own readers, so
    // they must stay in place until finish clears them.
    for (const std::string& path : scoreInfoPaths)
        scoreInfo.emplace_back(new VCFCache(path.c_str()));
    // A file of other inputs, of some shards only or short of lines would
    // leave far mates unfound and mark fewer reads without a word.
    if (settings->reads)
        checkScoreSources(name, scoreInfoPaths, *settings->reads, settings->jobMode == JOB_SHARDED_TRAVERSAL);
    // Optical duplicates only feed the metrics file.
    if (metricsPath.empty())
        opticalDistance = -1;
    // Totals and histograms are indexed by library and must have the same length as libraryNames,
    // which is what the engines size theirs by too.
    totals.resize(libraryNames.size());
    histograms.assign(libraryNames.size(), newHistogram());
    hasHistograms = true;
}

// hasHistograms is true only when the constructor ran to its end for marking or mate fixing, so no
// names file is staged for a job that would never fill or close it.
void Dedup::init()
{
    ReadWriterAlgo::init();
    // Opened here, not while the algorithm is built: the driver has
    // checked by now that the names replace no input.
    if (!namesPath.empty() && hasHistograms)
        openNamesOutput();
}

// Paths that are not in use are empty and left out. The list therefore reflects what the
// constructor moved between outputPath, namesPath and metricsPath.
std::vector<std::string> Dedup::outputFiles() const
{
    std::vector<std::string> files;
    for (const std::string* path : {&outputPath, &namesPath, &metricsPath})
        if (!path->empty())
            files.push_back(*path);
    return files;
}

std::vector<std::string> Dedup::inputFiles() const
{
    std::vector<std::string> files = scoreInfoPaths;
    files.insert(files.end(), nameListPaths.begin(), nameListPaths.end());
    return files;
}

Dedup::~Dedup()
{
    // Only after a failed run: finish has closed both otherwise.
    delete namesText;
}

// Sets exactly one of namesDb and namesText, chosen by the ".db" ending. mergeResult and
// closeNamesOutput look at which one is set and not at the path again.
void Dedup::openNamesOutput()
{
    // Written under a staged name and put in place when the run succeeds;
    // an LMDB set is made fresh, never added to an earlier run's names.
    try {
        namesStaged = stageOutput(namesPath);
    } catch (const OutputStageError& e) {
        throw std::runtime_error("Dedup: cannot open file " + redactSecrets(namesPath) + ", " + strerror(e.code));
    }
    if (endsWith(namesPath, ".db")) {
        namesDb.reset(new StringMdbSet(namesStaged, "w"));
        namesDb->open();
        return;
    }
    // Cleared first so that a leftover value from an earlier call is not reported as the cause. If
    // the open fails without setting errno, the message falls back to EIO.
    errno = 0;
    namesText = openIOHandle(namesStaged.c_str(), "w");
    if (!namesText) {
        int e = errno ? errno : EIO;
        // The staged name exists already, so it is dropped before the throw and leaves nothing
        // behind.
        discardOutput(namesStaged);
        throw std::runtime_error("Dedup: cannot open file " + redactSecrets(namesPath) + ", " + strerror(e));
    }
}

void Dedup::closeNamesOutput()
{
    if (namesText) {
        // A failed flush already decides the outcome, so close is then skipped. The error text has
        // to be taken before the stream is deleted on the next lines.
        bool failed = namesText->flush() != 0 || namesText->close() < 0;
        std::string error = failed ? namesText->strerror() : "";
        delete namesText;
        // Reset before the throw below, because the destructor deletes this pointer too and would
        // otherwise free it twice.
        namesText = nullptr;
        if (failed) {
            discardOutput(namesStaged);
            throw std::runtime_error("Dedup: Failed to write to file " + redactSecrets(namesPath) + ", " + error);
        }
        completeOutput(namesStaged);
    }
    if (namesDb) {
        // The set is destroyed before its staged file is put in place, so that nothing still holds
        // it open under the old name.
        namesDb.reset();
        completeOutput(namesStaged);
    }
}

// The filter is built with exclude=true, so a null from apply means the name is listed. Without a
// filter every read passes. Engines call this at the same time, and the flag only ever goes from
// false to true, so relaxed order is enough.
bool Dedup::passesNameFilters(Read* read) const
{
    if (!nameFilter || nameFilter->apply(read) != nullptr)
        return true;
    // Read before written: the flag's line is shared by every engine.
    if (!namedReadSeen.load(std::memory_order_relaxed))
        namedReadSeen.store(true, std::memory_order_relaxed);
    return false;
}

// Numbers libraries in the order their names first appear: read groups with LB values A, B, A map
// to 0, 1, 0. Groups without LB share one library with an empty name.
void Dedup::buildLibraries()
{
    const InputSet& inputs = *settings->reads->inputSet;
    std::map<std::string, int32> index;
    libraryOf.assign(inputs.readGroups.size(), 0);
    for (size_t g = 0; g < inputs.readGroups.size(); ++g) {
        const InputReadGroup& rg = inputs.readGroups[g];
        std::string lb = rg.LB ? rg.LB : "";
        auto it = index.find(lb);
        if (it == index.end()) {
            it = index.emplace(lb, static_cast<int32>(libraryNames.size())).first;
            libraryNames.push_back(lb);
        }
        // The table is indexed by the group's own index and not by the loop position, since
        // libraryOfRead looks it up that way. Every rg.index must therefore lie below the number
        // of read groups.
        libraryOf[static_cast<size_t>(rg.index)] = it->second;
    }
    // Reads always carry a read group; an input without any still needs
    // one library to count in.
    if (libraryNames.empty())
        libraryNames.push_back("");
}

// What a partial metrics file says of the run that wrote it: the command
// line and the contigs, so that a merge can refuse a part of another run
// and name the regions no part covers.
std::string Dedup::runLines() const
{
    std::string lines = "#CommandLine " + cmdLine + "\n";
    if (settings->reads)
        for (const Contig& c : settings->reads->inputSet->contigs)
            lines += std::string("#contig ") + c.name + " " + std::to_string(c.length) + "\n";
    return lines;
}

// Runs after all shard results are merged. Name-list marking keeps no counts, so it returns after
// its warning. The other modes print, write the metrics, and close the names last, which is the
// step that puts that file under its final name.
void Dedup::finish()
{
    ReadWriterAlgo::finish();
    if (runMode == 2) {
        if (!namedReadSeen.load() && nameFilter) {
            std::string joined;
            for (const std::string& p : nameListPaths)
                joined += (joined.empty() ? "" : "|") + redactSecrets(p);
            int64 listed = 0;
            for (StringSetBase* set : nameFilter->excludeSets)
                listed += set->size();
            // An empty list was named at set-up.
            if (listed > 0)
                fprintf(stderr,
                        "Warning: %s: no read of the inputs is named in the --dup_read_name files %s: no read is "
                        "marked or left out (a list of other inputs?)\n",
                        name.c_str(), joined.c_str());
        }
        return;
    }
    printSummary();
    if (!metricsPath.empty()) {
        LibraryTotals copy = totals;
        // Only a sharded run writes the partial form with raw counters. A full run and a merge
        // both write the finished table.
        writeDedupMetrics(copy, libraryNames, metricsPath, settings->jobMode == JOB_SHARDED_TRAVERSAL, runLines());
    }
    scoreInfo.clear();
    closeNamesOutput();
}

void Dedup::printSummary() const
{
    for (size_t lib = 0; lib < totals.size(); ++lib) {
        fprintf(stderr, "library %s:\n", lib < libraryNames.size() ? libraryNames[lib].c_str() : "");
        for (const auto& kv : totals[lib])
            fprintf(stderr, "%s %ld\n", kv.first.c_str(), static_cast<long>(kv.second));
        // A merge has totals but no histograms, as partial files carry counters only, so these
        // lines are left out there.
        if (hasHistograms && lib < histograms.size()) {
            const Histogram& h = histograms[lib];
            auto found = totals[lib].find("optical_dup");
            long optical = found == totals[lib].end() ? 0 : static_cast<long>(found->second);
            fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                    static_cast<long long>(h.total()), static_cast<long>(h.bins.size()), optical);
            if (opticalHistogram) {
                fprintf(stderr, "optical duplicates histogram:\n");
                // Bin j is labelled with its lower edge: with a binsize and min of 1, bin 0 prints
                // as 1 and bin 2 as 3.
                for (size_t j = 0; j < h.bins.size(); ++j)
                    fprintf(stderr, "%f %d\n", static_cast<double>(j) * h.binsize + h.min, h.bins[j]);
            }
        }
    }
}

// Folds one shard into the run. The counters and histograms are plain sums, so the order in which
// shards arrive does not change them.
void Dedup::mergeResult(const Shard& shard, Algo::Result* result)
{
    if (Result* r = dynamic_cast<Result*>(result)) {
        addCounts(totals, r->counts);
        for (size_t lib = 0; lib < r->histograms.size() && lib < histograms.size(); ++lib)
            histograms[lib] += r->histograms[lib];
        if (namesText) {
            // Names are distinct and sorted within one shard only. A pair whose two reads are
            // marked in different shards has its name written twice to the text file.
            for (const std::string& n : r->names)
                if (namesText->printf("%s\n", n.c_str()) < 0)
                    throw std::runtime_error("Dedup: Failed to write to file " + redactSecrets(namesPath) + ", " +
                                             namesText->strerror());
        } else if (namesDb && !r->names.empty()) {
            namesDb->insertRange(std::vector<std::string>(r->names.begin(), r->names.end()));
        }
    }
    ReadWriterAlgo::mergeResult(shard, result);
}

Algo::Engine* Dedup::createEngine(EngineContext* context)
{
    return withPartWriter(new Engine(context, this), context);
}

// ---- Engine ----

Dedup::Engine::Engine(EngineContext* context, Dedup* algo) : ReadWriterAlgo::Engine(context, algo)
{
    // Same length as the algorithm's library list, so any index found in libraryOf fits these
    // vectors.
    counts.resize(algo->libraryNames.size());
    histograms.assign(algo->libraryNames.size(), Dedup::newHistogram());
    // Each engine gets readers of its own because setContig and advance move them along with that
    // engine's shard.
    for (const auto& cache : algo->scoreInfo)
        readers.emplace_back(new VCFCache(*cache));
}

Dedup::Engine::~Engine() {}

// Resets what the previous shard left, since one engine can serve several shards and endShard only
// copies the counters. Without the reset a library's reads would be added again with the next
// shard.
void Dedup::Engine::beginShard()
{
    ReadWriterAlgo::Engine::beginShard();
    const DedupParam& p = dedup()->param;
    // The span is wider than the shard on both sides. For a shard [10000, 20000) with readahead
    // 600 and readbehind 1200 it runs from 8800 to 20600.
    spanStart = minus(context->shard.start, p.readbehind);
    spanEnd = context->shard.end + static_cast<Locus>(p.readahead);
    for (LibraryCounts& c : counts)
        c = LibraryCounts();
    for (Histogram& h : histograms)
        h.clear();
    names.clear();
    for (auto& r : readers)
        r->setContig(context->shard.contig);
    ownedFrom = stepReadCutoff(context->shard, context->shard.start);
}

// Fetches one window and processes the part of it that has enough context on both sides. With
// readahead 600 and readbehind 1200, the step [11000, 12000) fetches [9800, 12000) and handles
// [10400, 11400); the next step begins its batch at 11400, so the batches adjoin. The last step
// has no successor, so it fetches 600 past the shard end and owns reads right up to it.
void Dedup::Engine::exec(Locus from, Locus to)
{
    const DedupParam& p = dedup()->param;
    // The next step begins at this one's end and fetches back from there by readbehind, so nothing
    // before this locus is needed again.
    spanStart = minus(to, p.readbehind);
    if (!context->reads)
        return;
    const bool last = to == context->shard.end;
    Locus fetchFrom = minus(from, p.readbehind);
    Locus fetchTo = last ? to + static_cast<Locus>(p.readahead) : to;
    fetched.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReads(fetchFrom, fetchTo, 0, fetched);
    }
    loadMateInfo(fetchFrom, fetchTo, fetched);
    {
        TimerScope timer(calcTimer());
        // Held at the shard start, since the first steps would otherwise reach back into the shard
        // before. processBatch recognises these early batches by that very value.
        Locus endFloor = std::max(minus(from, p.readahead), context->shard.start);
        Locus ownedEnd = last ? to : minus(to, p.readahead);
        processBatch(endFloor, ownedEnd, fetched);
    }
    // The reads go back to the cache here, so no pointer to them may be kept past this call;
    // markBatch copies the names it collects.
    context->reads->recycle(fetched);
}

// Refills mates for the window of the current list. With no readers, as in name-list marking, or
// no reads there is nothing to look up, and mates keeps its earlier content.
void Dedup::Engine::loadMateInfo(Locus from, Locus to, const std::list<Read*>& list)
{
    if (readers.empty() || list.empty())
        return;
    // A fetched read may start before the window and reach into it. Its record lies at its own
    // start, so the range is widened down to the lowest start.
    for (const Read* r : list)
        from = std::min(from, r->pos);
    lines.clear();
    {
        TimerScope timer(advanceTimer());
        for (auto& r : readers)
            r->advance(from, to);
    }
    readerEnds.clear();
    for (auto& r : readers) {
        r->fetch(from, to, lines);
        readerEnds.push_back(lines.size());
    }
    try {
        parseScoreInfoBatch(mates, lines);
    } catch (const ScoreInfoError& e) {
        // The line after the message names the file, the record and why.
        size_t reader = 0;
        while (reader + 1 < readerEnds.size() && readerEnds[reader] <= e.line)
            ++reader;
        const VCFLine* line = lines[e.line];
        throw std::runtime_error(std::string(e.what()) + "\n" + algo->name + ": score_info file " +
                                 redactSecrets(readers[reader]->filePath()) + ", record at " + line->getChrom() + ":" +
                                 std::to_string(line->pos + 1) + ": " + e.cause);
    }
}

void Dedup::Engine::processBatch(Locus endFloor, Locus ownedEnd, const std::list<Read*>& list)
{
    // A read starting in the gap before a work interval and reaching into
    // it belongs to the interval's first batches. While the batches' end
    // floor stays at the shard start their owned starts grow from batch to
    // batch, so each such read is owned by one of them only.
    Locus lowest = endFloor;
    // Say the shard starts at 10000, ownedFrom is 9500 and readahead is 600. A step to 10300 gives
    // an ownedEnd of 9700 and leaves ownedFrom at 9700. A step to 10800 still has its floor at
    // 10000, takes starts from 9700 and ends at 10200. The next floor is 10200, and from then on
    // the floor itself is the lowest start. The max keeps ownedFrom from falling back when
    // ownedEnd lies below it.
    if (endFloor == context->shard.start) {
        lowest = ownedFrom;
        ownedFrom = std::max(ownedFrom, ownedEnd);
    }
    BatchBounds bounds{lowest, endFloor, ownedEnd};
    if (dedup()->runMode == 0)
        markBatch(bounds, list);
    else if (dedup()->runMode == 1)
        fixMateBatch(bounds, list);
    else
        nameBatch(bounds, list);
}

// Expects `record` to hold read i already, as it compares with the record's values and changes
// them in place. i is the position in the fetched list, unowned reads included.
void Dedup::Engine::applyMateFix(size_t i, LibraryCounts& lib)
{
    if (!fixes.has[i])
        return;
    int32 flag = fixes.flag[i];
    if (flag != record.flag) {
        // XOR leaves the bits that differ. A record flag of 67 corrected to 99 differs in 0x20
        // only and counts one mate-strand error; a read with both bits wrong counts once in each
        // counter.
        if ((flag ^ record.flag) & BAM_FMUNMAP)
            lib.add(COUNT_U_ERRORS);
        if ((flag ^ record.flag) & BAM_FMREVERSE)
            lib.add(COUNT_R_ERRORS);
        record.flag = static_cast<uint16_t>(flag);
    }
    if (dedup()->fixIsize && fixes.tlen[i] != record.isize) {
        record.isize = fixes.tlen[i];
        lib.add(COUNT_ISIZE_ERRORS);
    }
}

void Dedup::Engine::fixMateBatch(const BatchBounds& bounds, const std::list<Read*>& list)
{
    marker.fixMate(dedup()->param, mates, bounds, list, fixes);
    TimerScope timer(writeTimer());
    size_t i = 0;
    for (const Read* r : list) {
        // Counted before the ownership test, because fixes has an entry for each read of the list
        // and skipping one would shift all later ones.
        size_t at = i++;
        if (!bounds.owns(*r))
            continue;
        r->toBamRecord(record);
        applyMateFix(at, counts[libraryOfRead(*r)]);
        writeRecord(record);
    }
}

void Dedup::Engine::nameBatch(const BatchBounds& bounds, const std::list<Read*>& list)
{
    Dedup* d = dedup();
    TimerScope timer(writeTimer());
    for (Read* r : list) {
        if (!bounds.owns(*r))
            continue;
        bool passes = d->passesNameFilters(r);
        // With --rmdup both the listed reads and those that arrived with the duplicate flag are
        // dropped. Without it the input flag is kept and the listed reads gain 0x400.
        if (d->rmdup && (!passes || (r->flag & BAM_FDUP)))
            continue;
        r->toBamRecord(record);
        if (!passes)
            record.flag |= 0x400;
        writeRecord(record);
    }
}

// Reads without a usable read group count in library 0, which always exists because buildLibraries
// adds an unnamed library when there is none.
int32 Dedup::Engine::libraryOfRead(const Read& read) const
{
    const std::vector<int32>& table = dedup()->libraryOf;
    if (!read.readGroup || read.readGroup->index < 0 || static_cast<size_t>(read.readGroup->index) >= table.size())
        return 0;
    return table[static_cast<size_t>(read.readGroup->index)];
}

void Dedup::Engine::markBatch(const BatchBounds& bounds, const std::list<Read*>& list)
{
    Dedup* d = dedup();
    // The marker gets the whole list, since the partners of owned reads may be unowned, and fills
    // `duplicate` by list position. It fills `fixes` only when given the pointer, which is the
    // same condition under which applyMateFix is called below.
    marker.markDup(d->param, mates, bounds, list, duplicate, d->libraryOf, counts, d->opticalDistance, histograms,
                   d->fixMate ? &fixes : nullptr);
    const bool writeNames = !d->namesPath.empty();
    TimerScope timer(writeTimer());
    size_t i = 0;
    for (const Read* r : list) {
        size_t at = i++;
        bool isDuplicate = duplicate[at] != 0;
        if (!bounds.owns(*r))
            continue;
        LibraryCounts& lib = counts[libraryOfRead(*r)];
        if (isDuplicate) {
            lib.add(COUNT_DUPED);
            // Paired here means a read whose mate is mapped too. Flag 99 masks to 1 and counts as
            // paired; flag 73 has the mate-unmapped bit, masks to 9 and counts as unpaired, as
            // does flag 0.
            lib.add((r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED ? COUNT_DUPED_PAIRED : COUNT_DUPED_UNPAIRED);
            // Counted on top of the line above, for mates on two different known contigs.
            if (r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0)
                lib.add(COUNT_DUPED_CHIMERIC_PAIRED);
            // Comes before the --rmdup test, which would otherwise skip the read and lose its
            // name.
            if (writeNames)
                names.insert(r->name);
            if (d->rmdup)
                continue;
        } else if (d->rmdup && (r->flag & BAM_FDUP)) {
            // An input duplicate flag stays in the marked output, so the
            // removed output leaves that read out too.
            continue;
        }
        // A run that collects names has no read output, so the work ends with the counting.
        if (writeNames)
            continue;
        r->toBamRecord(record);
        if (d->fixMate)
            applyMateFix(at, lib);
        // Has to follow applyMateFix, which replaces the whole flag and would wipe out a mark set
        // earlier.
        if (isDuplicate)
            record.flag |= 0x400;
        writeRecord(record);
    }
}

// Handles the reads fetched by flag and not by position, which belong to no batch and need no
// ownership test. Outside name-list marking each one is counted as unmapped, even when it is not
// written afterwards.
void Dedup::Engine::processUnmapped()
{
    if (!context->reads)
        return;
    fetched.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReadsByFlags(0, fetched);
    }
    {
        Dedup* d = dedup();
        TimerScope timer(writeTimer());
        for (Read* r : fetched) {
            if (d->runMode == 2) {
                // A listed read is written marked, as a mapped one is.
                bool passes = d->passesNameFilters(r);
                if (d->rmdup && (!passes || (r->flag & BAM_FDUP)))
                    continue;
                r->toBamRecord(record);
                if (!passes)
                    record.flag |= 0x400;
                writeRecord(record);
                continue;
            }
            counts[libraryOfRead(*r)].add(COUNT_UNMAPPED);
            if (!d->namesPath.empty() || (d->rmdup && (r->flag & BAM_FDUP)))
                continue;
            r->toBamRecord(record);
            writeRecord(record);
        }
    }
    context->reads->recycle(fetched);
}

// Closes the part before its path and data are taken. The counters and histograms are copied so
// that the engine keeps its vectors at their size, while the names are swapped out to avoid
// copying a large set.
Algo::Result* Dedup::Engine::endShard()
{
    Result* result;
    if (partWriter) {
        partWriter->close();
        result = new Result(partWriter->currentPath, partWriter->takePartData());
    } else {
        result = new Result(std::string(), nullptr);
    }
    result->counts = counts;
    result->histograms = histograms;
    result->names.swap(names);
    return result;
}

// An estimate, not an exact size: a fixed 1024 bytes, the counters and bins, and 64 bytes of
// overhead a name, so a name of 36 characters counts as 100.
int64_t Dedup::Result::memoryFootprint() const
{
    int64_t bytes = 1024 + static_cast<int64_t>(counts.size() * sizeof(LibraryCounts));
    for (const Histogram& h : histograms)
        bytes += static_cast<int64_t>(sizeof h + h.bins.size() * sizeof(int32_t));
    for (const std::string& n : names)
        bytes += static_cast<int64_t>(n.size() + 64);
    return bytes;
}
