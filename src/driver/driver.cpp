// The `driver` command (driver.h), a run from start to end: set-up (the
// reference, the inputs and their read source, the tables, the regions, the
// algorithms), the run's private directory, the init, execute and done
// phases on the pool, the outputs put in place and the report. Its command
// line is driverargs.cpp's, the checks of the files it reads and writes
// driverfiles.cpp's; DriverRun is declared in driver_internal.h.

#include "driver/driver.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "algo/qualcal/qualcalsetup.h"
#include "algo/qualcal/readqualcal.h"
#include "base/coop/threadcoop.h"
#include "base/crash.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "base/rundirectory.h"
#include "base/runexit.h"
#include "base/runtag.h"
#include "base/timer.h"
#include "driver/driver_internal.h"
#include "driver/driveroptions.h"
#include "driver/regionplan.h"
#include "driver/walker.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/window/readcache.h"
#include "readdata/filters/readfilter.h"

std::atomic<int> poolRunning(0);

namespace driverrun {

namespace {

// The guards of the phase tasks: a failure of any type ends the run at
// once (endRunWithError: its text once, the run's files removed, 255).
void runTableInit(ReadQualCal* table, thread_coop* pool)
{
    runGuarded([table, pool] { table->delayed_init(pool); });
}

void runAlgoInit(Algo* algo)
{
    runGuarded([algo] { algo->init(); });
}

void runAlgoFinish(Algo* algo)
{
    runGuarded([algo] { algo->finish(); });
}

// Waits for pool tasks in submission order; the tasks end the process
// themselves on failure, so a future never holds an error.
void waitInOrder(std::vector<std::future<void>>& futures)
{
    for (std::future<void>& f : futures)
        f.get();
    futures.clear();
}

std::string join(int argc, char** argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i) {
        if (i)
            s += ' ';
        s += argv[i];
    }
    return s;
}

// Whether an algorithm's refusal is of an option its parser does not take:
// "NAME: unknown option" (some add a blank or a line end), or the words
// of those that say it otherwise: "NAME: invalid option" (some add " ?"),
// the model algorithms' "NAME: unkown option".
bool refusesOption(const std::string& text, const std::string& algo)
{
    if (text.find("unknown option") != std::string::npos)
        return true;
    for (const char* said : {": invalid option", ": unkown option"})
        if (text.compare(0, algo.size() + strlen(said), algo + said) == 0)
            return true;
    return false;
}

}  // namespace

void exitWithCurrentException()
{
    try {
        throw;
    } catch (const DriverExit&) {
        throw;
    } catch (...) {
    }
    fputs(currentExceptionText().c_str(), stderr);
    fputs(pendingOutOfMemoryNote(), stderr);
    exitWith(1);
}

DriverRun::~DriverRun()
{
    for (Algo* a : algos)
        delete a;
    closeInputs();
    for (ReadQualCal* t : opts.tables)
        delete t;
    for (ReadFilter* f : opts.readFilters)
        delete f;
    // After a failed run: the writers are gone, so nothing re-creates what
    // is removed here. After a successful one nothing is left to discard.
    discardOutputs();
    runDir.remove();
}

// Once the reference and the inputs are open: region texts read again with
// the contig names known (names holding colons), then the interval set
// padded, merged and turned into the region list.
void DriverRun::prepareRegions()
{
    if (opts.traverseGroupRefLen < 1)
        opts.traverseGroupRefLen = 1;
    ContigNames known;
    std::vector<Contig> contigs;
    if (opts.ref)
        opts.ref->getContigs(contigs, known);
    else if (opts.reads)
        for (const Contig& c : opts.reads->inputSet->contigs)
            known.emplace(c.name, static_cast<int>(known.size()));
    if (!opts.shardTexts.empty()) {
        opts.shardRegions.clear();
        for (const std::string& value : opts.shardTexts) {
            std::vector<char> text(value.begin(), value.end());
            text.push_back('\0');
            if (!parseIntervalString(text.data(), opts.shardRegions, &known))
                exitWith(1);
        }
    }
    if (opts.intervals) {
        if (!opts.intervals->preferWholeNames(known))
            exitWith(1);
        opts.intervals->pad(padding);
        opts.intervals->sortAndMerge();
        opts.intervals->toRegionMap(opts.intervalRegions);
    }
}

void DriverRun::openReference()
{
    if (opts.reference.empty())
        return;
    refuseUnseekableInput(opts.reference);
    opts.ref.reset(new FAHandle(opts.reference.c_str()));
}

// Every input is opened here, and only here.
void DriverRun::openInputs()
{
    if (opts.inputs.empty())
        return;
    // Before anything is opened: a pipe would block in the size query.
    for (size_t k = 0; k < opts.inputs.size(); ++k) {
        const std::string& path = opts.inputs[k];
        refuseUnseekableInput(path);
        // Standard input redirected from a BAM: the index would be looked
        // for beside the descriptor's name, where none can be.
        if (opts.inputIndexes[k].empty() && isDescriptorName(path))
            THROW_ERROR(std::invalid_argument,
                        "Failed to open %s: it names a descriptor (standard input, /dev/fd/N), not a file: give the "
                        "input by its own path\n",
                        shownPath(path).c_str());
    }
    // One file given twice would have every read counted twice (and its
    // candidates assembled twice over), by whatever names or links.
    std::pair<std::string, std::string> twice = inputGivenTwice(opts.inputs);
    if (!twice.first.empty())
        THROW_ERROR(std::invalid_argument, "Input file %s is given more than once (%s): give each input once\n",
                    shownPath(twice.first).c_str(), shownPath(twice.second).c_str());
    std::vector<std::string>& sizes = stats["input file size"];
    for (const std::string& path : opts.inputs)
        sizes.push_back(std::to_string(fileSize(path.c_str())));
    for (size_t k = 0; k < opts.inputs.size(); ++k) {
        FAHandle* reference = opts.ref.get();
        BAMHandle* input = openAlignmentFile(opts.inputs[k], reference, true, opts.inputIndexes[k]);
        opts.inputHandles.push_back(input);
        if (!input->setOptions(opts.cramReadOptions))
            exitWith(1);
        if (!input->isBam())
            opts.allInputsBam = false;
    }
    // Merges the headers; every problem is printed before the one failure.
    opts.reads = new ReadCache(opts.inputHandles);
}

// The read source goes before the handles: its own clean-up still counts
// on them.
void DriverRun::closeInputs()
{
    delete opts.reads;
    opts.reads = nullptr;
    settings.reads = nullptr;
    for (BAMHandle* h : opts.inputHandles)
        delete h;
    opts.inputHandles.clear();
}

void DriverRun::loadTables()
{
    // A device or pipe would be read without end or blamed as a damaged
    // table.
    for (const std::string& path : opts.qualCalTables)
        refuseUnseekableInput(path);
    if (!opts.reads)
        return;
    for (const std::string& path : opts.qualCalTables) {
        ReadQualCal* table = new ReadQualCal(path, false);
        opts.tables.push_back(table);
        opts.tableIndelFlags.push_back(0);
        table->init(true);
    }
}

// The region plan of the traversal modes (contig list, checks of inputs,
// reference and intervals against each other).
void DriverRun::planTraversal()
{
    if (!plan.buildContigs(opts))
        exitWith(1);
}

void DriverRun::buildAlgos()
{
    report << "algo:";
    for (size_t s = 0; s < segments.size(); ++s) {
        if (segmentWords(s) < 1) {
            fprintf(stderr, ERROR_FORMAT("Missing algo name\n"));
            exitWith(1);
        }
        char** words = segmentArgv(s);
        AlgoBuilder* builder = AlgoRegistry::find(words[0]);
        if (!builder) {
            fprintf(stderr, ERROR_FORMAT("Unknown algo %s\n"), shownPath(words[0]).c_str());
            fputs(unknownAlgoHint(words[0]).c_str(), stderr);
            exitWith(1);
        }
        // What an algorithm writing files of its own choice (a script) may
        // not replace: the run's inputs and what the other algorithms' words
        // name; its own words may be its outputs, written again.
        std::vector<std::string> read = runInputs();
        for (size_t other = 0; other < segments.size(); ++other)
            for (int w = 1; other != s && w < segmentWords(other); ++w)
                read.push_back(segmentArgv(other)[w]);
        for (const Algo* built : algos)
            for (const std::string& in : built->inputFiles())
                read.push_back(in);
        settings.readFiles.clear();
        for (const std::string& in : read) {
            settings.readFiles.push_back(in);
            for (const std::string& index : inputIndexNames(in))
                settings.readFiles.push_back(index);
        }
        optind = 0;
        optopt = 0;
        try {
            algos.push_back(builder->build(&settings, segmentWords(s), words));
        } catch (const std::invalid_argument& e) {
            // A driver option after --algo is the common cause of an
            // algorithm's "unknown option" (or "invalid option"): say where
            // it goes; an option spelt with '-' for '_', how it is spelt;
            // else the algorithm's options nearest it.
            const std::string word = refusedOptionWord(segmentWords(s), words);
            std::string text = e.what();
            if (!refusesOption(text, words[0]))
                throw;
            std::string hint = OptionParser::refusedOptionHint();
            if (isDriverOption(word))
                hint = redactSecrets(word) + " is a driver option: give it before the first --algo\n";
            if (hint.empty())
                hint = OptionParser::nearestOptionsHint();
            if (hint.empty())
                throw;
            if (text.empty() || text.back() != '\n')
                text += '\n';
            throw std::invalid_argument(text + hint);
        }
        report << ' ' << words[0];
    }
    report << '\n';
    // Shards are planned at the start of the traversal, after this.
    uint32_t preferred = UINT32_MAX;
    for (const Algo* a : algos)
        preferred = std::min(preferred, a->preferredShardLength());
    if (!opts.traverseParamGiven && !algos.empty() && preferred > 0)
        opts.shardLength = preferred;
}

void DriverRun::setUp()
{
    pool.reset(new thread_coop(findNamedTimer("idle")));
    settings.pool = pool.get();
    settings.threads = opts.threads;
    settings.jobMode = opts.jobMode;
    settings.cmdLine = opts.cmdLine;
    // Nothing is written until the outputs are known to replace no input:
    // algorithms open their outputs in init, never while being built.
    holdOutputs();
    try {
        openReference();
        settings.ref = opts.ref.get();
        openInputs();
        settings.reads = opts.reads;
        loadTables();
        // The -q tables go to the read source's own quality transform and
        // each QualCalFilter becomes a transform over its own table; the read
        // source then takes the whole list, after its own transform.
        if (opts.reads)
            setUpRecalibration(opts.reads->qualTransform, opts.reads->inputSet, opts.tables, opts.tableIndelFlags,
                               opts.readFilters);
        if (opts.reads && !opts.readFilters.empty())
            opts.reads->addFilters(opts.readFilters);
        prepareRegions();
        if (opts.jobMode == JOB_TRAVERSAL || opts.jobMode == JOB_SHARDED_TRAVERSAL)
            planTraversal();
        settings.intervals = opts.intervals.get();
        buildAlgos();
        checkInputs();
        checkOutputs();
        if (opts.allInputsBam)
            report << "reads: " << (opts.reads ? opts.reads->totalIndexedReads() : 0) << '\n';
    } catch (...) {
        exitWithCurrentException();
    }
}

// One private directory per run, wherever temporary files are best placed:
// inside --temp_dir (or TARVESIM_TMPDIR), else beside the first output, else
// in the current directory (or $TMPDIR, /tmp, when that takes none). mkdtemp makes it 0700 under a name nobody had,
// so nothing planted in a shared folder is ever used.
void DriverRun::createRunDirectory()
{
    // The run's tag in the folder's name tells a later run whether this
    // one still runs, should it be killed before it can remove the folder.
    const std::string tag = runTag().empty() ? std::string() : runTag() + ".";
    std::string prefix;
    if (!opts.tempDir.empty()) {
        prefix = opts.tempDir + "/job";
    } else {
        // The first output a word names; else the first derived one (an
        // output prefix's files).
        std::string output;
        for (bool derived : {false, true})
            for (Algo* a : algos)
                for (const std::string& path : derived ? a->derivedOutputFiles() : a->outputFiles())
                    if (output.empty() && !writtenInPlace(path))
                        output = path;
        if (!output.empty()) {
            size_t slash = output.rfind('/');
            std::string folder = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
            std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
            prefix = folder + shortName(base, 0, 200) + ".tmp.";
        } else {
            prefix = "tarvesim.tmp.";
        }
    }
    std::vector<std::string> mounted;
    std::vector<std::string> left = removeLeftovers(prefix, mounted);
    std::string pattern = prefix + tag + "XXXXXX";
    bool made = runDir.create(pattern);
    if (!made && prefix == "tarvesim.tmp.") {
        // A current directory we may not write is no reason to fail a run
        // whose outputs lie elsewhere: the system's temporary folder serves.
        prefix = envString(kEnvTmpDir, "/tmp") + "/tarvesim.tmp.";
        for (const std::string& path : RunDirectory::removeEndedRunFolders(prefix, mounted))
            left.push_back(path);
        pattern = prefix + tag + "XXXXXX";
        made = runDir.create(pattern);
    }
    reportLeftovers(left, mounted);
    if (!made) {
        fprintf(stderr, ERROR_FORMAT("Failed to create temporary directory %s: %s\n"), pattern.c_str(),
                strerror(errno));
        exitWith(1);
    }
    settings.tempDir = runDir.path();
    // Outputs are put in place only when the whole run has succeeded.
    deferOutputCommits();
}

// What runs killed before they could clean up (SIGKILL, a machine's end)
// left of this run's outputs: their hidden staged files beside the outputs
// and their run directories where this run makes its own (`prefix`). Only
// those of runs that no longer run go, known by the run tag in their names
// and the lock no run holds any more; what is mounted inside such a run
// folder stays, named in `mounted`.
std::vector<std::string> DriverRun::removeLeftovers(const std::string& prefix, std::vector<std::string>& mounted)
{
    // Each output as it was named first, so that the line names the files
    // as the user does; then by disk name (an index named elsewhere).
    std::vector<std::string> outputs;
    std::set<std::string> seen;
    for (bool disk : {false, true})
        for (const auto& out : settings.runOutputs) {
            const std::string& name = disk ? out.first : out.second;
            if (seen.insert(name).second)
                outputs.push_back(name);
        }
    std::vector<std::string> left = removeStagedFilesOfEndedRuns(outputs);
    for (const std::string& path : RunDirectory::removeEndedRunFolders(prefix, mounted))
        left.push_back(path);
    return left;
}

namespace {

// The first names of `paths`, and how many more.
std::string someNames(const std::vector<std::string>& paths)
{
    std::string names;
    for (size_t k = 0; k < paths.size() && k < 4; ++k)
        names += (k ? ", " : "") + redactSecrets(paths[k]);
    if (paths.size() > 4)
        names += " and " + std::to_string(paths.size() - 4) + " more";
    return names;
}

}  // namespace

// One line for everything removed, one for what was mounted inside a run
// folder and left as it was.
void DriverRun::reportLeftovers(const std::vector<std::string>& left, const std::vector<std::string>& mounted)
{
    if (!left.empty())
        fprintf(stderr,
                "Warning: removed %zu staged files and run folders that ended runs (killed before they could "
                "clean up) left for this run's outputs: %s\n",
                left.size(), someNames(left).c_str());
    if (!mounted.empty())
        fprintf(stderr,
                "Warning: left %zu mounts in the run folders of ended runs as they are (another file system or a "
                "bind mount, whose files are not the run's): %s; unmount them to let those folders go\n",
                mounted.size(), someNames(mounted).c_str());
}

void DriverRun::initPhase()
{
    TimerScope timer(findNamedTimer("init"));
    if (opts.jobMode == JOB_NON_TRAVERSAL) {
        for (ReadQualCal* t : opts.tables)
            runTableInit(t, nullptr);
        for (Algo* a : algos)
            runAlgoInit(a);
        return;
    }
    poolRunning = 1;
    thread_coop* p = pool.get();
    for (int k = 0; k < opts.threads; ++k) {
        try {
            p->startThread([p] { poolWorkerLoop(p, poolRunning); });
        } catch (const std::system_error& e) {
            // Before any work: the threads that did start end, and the run
            // ends as a set-up error.
            stopPool();
            fprintf(stderr, ERROR_FORMAT("Failed to start thread %d of %d: %s\n"), k + 1, opts.threads, e.what());
            fputs(outOfMemoryNote(e), stderr);
            exitWith(1);
        }
    }
    std::vector<std::future<void>> futures;
    for (ReadQualCal* t : opts.tables)
        futures.push_back(p->submit([t, p] { runTableInit(t, p); }));
    waitInOrder(futures);
    for (Algo* a : algos)
        futures.push_back(p->submit([a] { runAlgoInit(a); }));
    waitInOrder(futures);
}

// The pool threads drain the queues and end; the pool object stays.
void DriverRun::stopPool()
{
    poolRunning = 0;
    pool->wake();
    pool->join();
}

// The pseudo-contig of the unmapped reads, the region list and the work list.
void DriverRun::planRegions()
{
    bool wantsUnmapped = false;
    for (Algo* a : algos)
        wantsUnmapped |= !a->ignoresUnmappedReads();
    if (!wantsUnmapped)
        opts.skipNoCoor = true;
    else if (!opts.skipNoCoor)
        plan.addNoCoor();
    if (!plan.build(opts.intervalRegions, opts.shardRegions, report)) {
        // Nothing to traverse; the pool threads must end before the exit.
        stopPool();
        exitWith(1);
    }
}

void DriverRun::executePhase()
{
    if (opts.jobMode == JOB_NON_TRAVERSAL)
        return;
    planRegions();
    TimerScope timer(findNamedTimer("execute"));
    runTraversal(plan.work, plan.contigs, plan.contigIndex, opts, settings, algos, *pool);
}

void DriverRun::donePhase()
{
    TimerScope timer(findNamedTimer("done"));
    if (opts.jobMode == JOB_NON_TRAVERSAL) {
        for (Algo* a : algos)
            runAlgoFinish(a);
        return;
    }
    std::vector<std::future<void>> futures;
    for (Algo* a : algos)
        futures.push_back(pool->submit([a] { runAlgoFinish(a); }));
    waitInOrder(futures);
    stopPool();
}

// Every finished output goes into place, data before index; a failure
// ends the run like any other failure after the phases began. Once this
// begins a signal no longer stops the run.
void DriverRun::putOutputsInPlace()
{
    // A signal from here on would find part of the set in place: the run
    // completes instead.
    beginRunCompletion();
    runGuarded([] { commitOutputs(); });
}

void DriverRun::cleanUp()
{
    for (Algo*& a : algos) {
        a->addStats(stats);
        delete a;
        a = nullptr;
    }
    algos.clear();
    closeInputs();
    for (ReadQualCal* t : opts.tables)
        delete t;
    opts.tables.clear();
    if (opts.ref)
        releaseReferenceCache(opts.ref.get());
    for (ReadFilter* f : opts.readFilters)
        delete f;
    opts.readFilters.clear();
    opts.ref.reset();
    settings.ref = nullptr;
    settings.intervals = nullptr;
    opts.intervals.reset();
    runDir.remove();
}

void DriverRun::printReport()
{
    for (const auto& s : stats) {
        fprintf(stderr, "%s:", s.first.c_str());
        for (const std::string& v : s.second)
            fprintf(stderr, " %s", v.c_str());
        fputc('\n', stderr);
    }
    printNamedTimers(report, false);
    fputs(report.str().c_str(), stderr);
    report.str("");
}

namespace {

// Set-up on the driver's thread (the index's bins, headers, tables) takes
// about a megabyte of the heap in small pieces, and in a virtual machine the
// first touch of each fresh heap page is a fault costing 10-20 us, a hundred
// and more of them before the first read. The heap is grown here by that much
// and its pages mapped in with one call per piece, for about a tenth of that.
// The last piece, cut down to a few bytes where it lies, stays above the
// freed ones so that the heap does not hand them back: set-up's allocations
// reuse them. Where that does not hold, this costs the calls and nothing else.
void mapInSetUpHeap()
{
    constexpr size_t kPiece = 96 << 10, kPieces = 11;  // each below the heap's mmap threshold
    static void* pin = nullptr;
    if (pin)
        return;
    void* pieces[kPieces];
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (void*& p : pieces)
        p = malloc(kPiece);
    for (size_t k = 0; k + 1 < kPieces; ++k) {
        if (!pieces[k])
            continue;
        uintptr_t from = reinterpret_cast<uintptr_t>(pieces[k]) & ~(page - 1);
        uintptr_t to = (reinterpret_cast<uintptr_t>(pieces[k]) + kPiece + page - 1) & ~(page - 1);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
    // Shrunk in place (its rest goes back to the top of the heap); kept.
    pin = pieces[kPieces - 1] ? realloc(pieces[kPieces - 1], 16) : nullptr;
    for (size_t k = 0; k + 1 < kPieces; ++k)
        free(pieces[k]);
}

}  // namespace

int DriverRun::run()
{
    mapInSetUpHeap();
    installCrashHandlers();
    installRunSignalHandlers();
    // Past a file-size limit a write fails with "File too large" and the run
    // reports it, instead of being killed without a word.
    signal(SIGXFSZ, SIG_IGN);
    zlibProbe();
    if (argc < 2) {
        printDriverUsage(argv[0]);
        return 0;
    }
    // Input URLs may carry credentials or signatures: the command lines
    // printed and written into output headers never do.
    wholeCmdLine = escapeControls(redactSecrets(join(argc, argv)));
    findSegments();
    int nprocs = get_nprocs();
    opts.threads = nprocs;
    if (const char* dir = envText(kEnvTempDir))
        opts.tempDir = dir;
    opts.cmdLine = escapeControls(redactSecrets(join(driverArgc, argv)));

    parseOptions();
    decideMode();
    if (opts.jobMode == JOB_HELP)
        runHelp();
    if (segments.empty()) {
        fprintf(stderr, ERROR_FORMAT("Please specify at least one algo.\n"));
        printDriverUsage(argv[0]);
        exitWith(1);
    }
    fprintf(stderr, "cmdline: %s\n", wholeCmdLine.c_str());
    warnThreadsBeyondAffinity();
    report << "sw version: " << driverRelease() << '\n';
    if (const char* sys = systemInfoReport())
        report << sys;
    report << "threads: " << opts.threads << " max " << nprocs << '\n';
    if (const char* tag = envText(kEnvJobTag))
        report << "job tag: " << tag << '\n';

    setUp();
    createRunDirectory();
    fputs(report.str().c_str(), stderr);
    report.str("");

    initPhase();
    executePhase();
    donePhase();
    putOutputsInPlace();
    // The first algorithm that ends its completed run with a status of its
    // own gives the run's (its outputs are in place, the run directory goes).
    int status = 0;
    for (const Algo* a : algos)
        if (!status)
            status = a->exitStatus();
    cleanUp();
    printReport();
    return status;
}

}  // namespace driverrun

const char* driverRelease()
{
    return "Tarvesim " TARVESIM_VERSION;
}

int driverMain(int argc, char** argv)
{
    int status = 0;
    {
        driverrun::DriverRun run(argc, argv);
        try {
            status = run.run();
        } catch (const driverrun::DriverExit& e) {
            fflush(stdout);
            status = e.status;
        } catch (...) {
            endRunWithError(currentExceptionText());
        }
    }
    // Every algorithm is gone: what their builders started ends now.
    AlgoRegistry::endOfRun();
    return status;
}
