#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <getopt.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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
#include "base/parsers.h"
#include "base/redact.h"
#include "base/rundirectory.h"
#include "base/runexit.h"
#include "base/timer.h"
#include "driver/driveroptions.h"
#include "driver/regionplan.h"
#include "driver/walker.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/window/readcache.h"
#include "readdata/filters/readfilter.h"

int progressLevel = 1;
std::atomic<int> poolRunning(0);

namespace {

// The most threads -t may ask for per processor online: room for workers
// that wait on remote or slow input, far below what starting them costs.
const int kThreadsPerProcessor = 16;

const OptionEntry driverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_chr_num", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"allow_missing_eof", 0, 0, "Read BGZF inputs without their end-of-file block (truncated), with a warning"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"list_read_filter", 0, 0, "List read filters"},
    {"help_read_filter", 1, 0, "Help read filter"},
    {nullptr, 0, 0, nullptr},
};

// Ends the run with an exit status; caught by driverMain only.
struct DriverExit {
    int status;
};

[[noreturn]] void exitWith(int status)
{
    throw DriverExit{status};
}

// The value of a whole-number option: decimal digits (a sign allowed) and
// nothing else, inside [min, max]; anything else ends the run naming the
// option, instead of reading "abc" as 0 or "10x" as 10.
long wholeNumber(const char* option, const char* text, long min, long max)
{
    long n = 0;
    if (parseWholeNumber(text, min, max, n) != 0) {
        fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), option, text);
        exitWith(1);
    }
    return n;
}

// Whether `text` names a file rather than interval strings: an existing
// path, or one with a folder or an interval file's suffix.
bool namesIntervalFile(const char* text)
{
    struct stat st;
    if (stat(text, &st) == 0)
        return true;
    std::string t = text;
    auto endsWith = [&t](const char* suffix) {
        size_t n = strlen(suffix);
        return t.size() > n && t.compare(t.size() - n, n, suffix) == 0;
    };
    return t.find('/') != std::string::npos || endsWith(".bed") || endsWith(".bed.gz") || endsWith(".interval_list") ||
           endsWith(".intervals") || endsWith(".list") || endsWith(".txt");
}

// Read filters are built from "NAME[,PARAMS]" by the read-filter registry:
// no ',' passes no parameters (null), a ',' with nothing behind it passes
// empty text. Null when the builder rejects the parameters.
ReadFilter* createReadFilter(const char* text)
{
    const char* comma = strchr(text, ',');
    std::string name = comma ? std::string(text, comma - text) : std::string(text);
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        fprintf(stderr, ERROR_FORMAT("Unknown ReadFilter name %s\n"), name.c_str());
        exitWith(1);
    }
    return it->second->create(comma ? comma + 1 : nullptr);
}

// The filter named by an option value; a text it cannot be built from ends
// the run.
ReadFilter* requireReadFilter(const char* text)
{
    ReadFilter* filter = createReadFilter(text);
    if (!filter) {
        fprintf(stderr, ERROR_FORMAT("Invalid read filter string \"%s\"\n"), text);
        exitWith(1);
    }
    return filter;
}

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

// Set-up failures end the run with status 1 after the text of what was
// thrown, whatever its type; a DriverExit goes on. Call inside a catch block.
[[noreturn]] void exitWithCurrentException()
{
    try {
        throw;
    } catch (const DriverExit&) {
        throw;
    } catch (...) {
    }
    fputs(currentExceptionText().c_str(), stderr);
    exitWith(1);
}

class DriverRun {
public:
    DriverRun(int argc, char** argv) : argc(argc), argv(argv) {}
    ~DriverRun();

    int run();

private:
    void findSegments();
    void parseOptions();
    void decideMode();
    void prepareRegions();
    void runHelp();
    void setUp();
    void openReference();
    void openInputs();
    void closeInputs();
    void loadTables();
    void planTraversal();
    void buildAlgos();
    std::vector<std::string> runInputs() const;
    std::vector<std::string> wordInputs(size_t s) const;
    std::vector<std::string> filesRead() const;
    void checkInputs();
    void checkOutputs();
    void checkWritten(const std::vector<std::pair<std::string, struct stat>>& present,
                      std::map<std::string, std::pair<std::string, const Algo*>>& written);
    void checkNamedIndexes(const std::vector<std::pair<std::string, struct stat>>& present,
                           const std::map<std::string, std::pair<std::string, const Algo*>>& written,
                           std::map<std::string, std::string>& indexes);
    void createRunDirectory();
    // The parts of parseOptions.
    int threadCount(const char* text);
    void parseLongOption(const std::string& name, const char* value);
    void noteOptionFiles(const char* value);
    bool parseSchedulerOption(const std::string& name, const char* value);
    int64_t memoryCapacity(const char* text);
    void initPhase();
    void stopPool();
    void planRegions();
    void executePhase();
    void donePhase();
    void putOutputsInPlace();
    void cleanUp();
    void printReport();

    // The words of a segment after "--algo", or -1 when it holds no name.
    int segmentWords(size_t s) const { return segments[s].second - segments[s].first - 1; }
    char** segmentArgv(size_t s) const { return argv + segments[s].first + 1; }

    int argc;
    char** argv;
    int driverArgc = 0;
    std::string wholeCmdLine;
    std::vector<std::pair<int, int>> segments;  // [position of "--algo", end)
    int padding = 0;
    // Files named inside the values of --read_filter and
    // --cram_read_options (a recalibration table): inputs of the run.
    std::vector<std::string> optionFiles;
    DriverOptions opts;
    AlgoSettings settings;
    std::vector<Algo*> algos;
    StatsMap stats;
    std::ostringstream report;
    // Lives for the whole run; in "non-traversal" mode it has no threads.
    std::unique_ptr<thread_coop> pool;
    RegionPlan plan;
    // The run's private directory for temporary files; its parts go with
    // it whenever the run ends.
    RunDirectory runDir;
};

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

void DriverRun::findSegments()
{
    driverArgc = argc;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--algo") == 0) {
            if (segments.empty())
                driverArgc = i;
            else
                segments.back().second = i;
            segments.emplace_back(i, argc);
        }
}

void DriverRun::parseOptions()
{
    OptionParser parser;
    parser.addTable(driverOptionTable);
    int longIndex = 0;
    int c;
    while ((c = parser.parse(driverArgc, argv, &longIndex)) != -1) {
        switch (c) {
        case 'r':
            opts.reference = optarg;
            continue;
        case 'i': {
            std::string file, index;
            if (!splitIndexedName(optarg, file, index)) {
                fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), "input", redactSecrets(optarg).c_str());
                exitWith(1);
            }
            opts.inputs.push_back(file);
            opts.inputIndexes.push_back(index);
            continue;
        }
        case 'q':
            opts.qualCalTables.push_back(optarg);
            continue;
        case 't':
            opts.threads = threadCount(optarg);
            continue;
        case 'h':
            opts.jobMode = JOB_HELP;
            continue;
        case 0:
            break;
        default:
            fprintf(stderr, ERROR_FORMAT("Unknown option\n"));
            printDriverUsage(argv[0]);
            exitWith(1);
        }
        parseLongOption(parser.entry(longIndex).name, optarg);
    }
    if (optind < driverArgc) {
        fprintf(stderr, ERROR_FORMAT("driver: extra argument \"%s\"\n"), redactSecrets(argv[optind]).c_str());
        exitWith(1);
    }
}

// The value of -t; a bad one ends the run.
int DriverRun::threadCount(const char* text)
{
    char* end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || *end || errno || n <= 0 || n > 1 << 20) {
        fprintf(stderr, ERROR_FORMAT("Invalid thread count %s\n"), text);
        exitWith(1);
    }
    // Thousands of threads on a few processors only cost their start
    // (-t 40000 took minutes before any work): a count beyond what
    // waiting on input could use is refused at once.
    const long most = static_cast<long>(kThreadsPerProcessor) * get_nprocs();
    if (n > most) {
        fprintf(stderr, ERROR_FORMAT("Invalid thread count %s\n"), text);
        fprintf(stderr, "The thread count is at most %ld: %d per processor online.\n", most, kThreadsPerProcessor);
        exitWith(1);
    }
    return static_cast<int>(n);
}

// One long option of the driver's table (name without dashes) with its value.
void DriverRun::parseLongOption(const std::string& name, const char* value)
{
    if (parseSchedulerOption(name, value))
        return;
    if (name == "interval") {
        opts.intervals.reset(new IntervalSet);
        // A file that is missing or unreadable is reported as such, not
        // read as the name of a contig nobody knows.
        bool ok = namesIntervalFile(value) ? opts.intervals->open(value) : opts.intervals->parse(value);
        if (!ok)
            exitWith(1);
        // Nothing to restrict the run to is no reason to run everything.
        if (opts.intervals->size() == 0) {
            fprintf(stderr, ERROR_FORMAT("Empty input intervals\n"));
            exitWith(1);
        }
    } else if (name == "interval_padding") {
        padding = static_cast<int>(wholeNumber("interval_padding", value, INT_MIN, INT_MAX));
        // A negative padding would narrow every interval, and empty the
        // short ones: a run over less than the user named, or (with
        // every interval emptied) over the whole genome.
        if (padding < 0) {
            fprintf(stderr, ERROR_FORMAT("Invalid interval_padding %s: intervals are widened, never narrowed\n"),
                    value);
            exitWith(1);
        }
    } else if (name == "skip_no_coor") {
        opts.skipNoCoor = true;
    } else if (name == "passthru") {
        opts.jobMode = JOB_NON_TRAVERSAL;
    } else if (name == "shard") {
        std::vector<char> text(value, value + strlen(value) + 1);
        RegionMap regions;
        if (!parseIntervalString(text.data(), regions))
            exitWith(1);
        if (regions.empty()) {
            fprintf(stderr, ERROR_FORMAT("Empty input intervals\n"));
            exitWith(1);
        }
        for (auto& r : regions)
            for (const Interval& iv : r.second)
                addRegion(opts.shardRegions, r.first.c_str(), iv.start, iv.end);
        opts.shardTexts.push_back(value);
    } else if (name == "traverse_param") {
        unsigned shard = opts.shardLength, step = opts.stepLength;
        sscanf(value, "%u/%u", &shard, &step);
        // A zero shard or step length would never advance.
        if (shard == 0 || step == 0) {
            fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), "traverse_param", value);
            exitWith(1);
        }
        opts.shardLength = shard;
        opts.stepLength = step;
        opts.traverseParamGiven = true;
    } else if (name == "temp_dir") {
        opts.tempDir = value;
    } else if (name == "progress") {
        progressLevel = static_cast<int>(wholeNumber("progress", value, INT_MIN, INT_MAX));
    } else if (name == "cram_read_options") {
        noteOptionFiles(value);
        parseKeyValueMap(value, ",", "=", opts.cramReadOptions);
    } else if (name == "allow_missing_eof") {
        acceptMissingEof(true);
    } else if (name == "version") {
        printf("%s\n", driverRelease());
        exitWith(0);
    } else if (name == "query_error_format") {
        printErrorFormats(stderr);
        exitWith(0);
    } else if (name == "read_filter") {
        noteOptionFiles(value);
        opts.readFilters.push_back(requireReadFilter(value));
    } else if (name == "list_read_filter") {
        fprintf(stderr, "Available read filters:\n");
        for (const auto& entry : readFilterRegistry())
            if (entry.second->isListed())
                fprintf(stderr, "  %s\n", entry.first.c_str());
        exitWith(0);
    } else if (name == "help_read_filter") {
        std::unique_ptr<ReadFilter> filter(requireReadFilter(value));
        filter->printUsage();
        exitWith(0);
    }
}

// The values inside a key=value list ("NAME,key=FILE|FILE,..."), each a
// possible input. A pipe among them is refused before the filter is built:
// its open would block.
void DriverRun::noteOptionFiles(const char* value)
{
    std::vector<std::string> items, files;
    splitString(value, ",", items);
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            splitString(item.c_str() + eq + 1, "|", files);
    }
    for (const std::string& file : files) {
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            fprintf(stderr, ERROR_FORMAT("Failed to open %s: %s\n"), shownPath(file).c_str(),
                    "not a regular file, inputs must be seekable");
            exitWith(1);
        }
        optionFiles.push_back(file);
    }
}

// The scheduler's options: false when `name` is none of them.
bool DriverRun::parseSchedulerOption(const std::string& name, const char* value)
{
    if (name == "scheduler_capacity") {
        opts.schedulerCapacity = static_cast<uint32_t>(wholeNumber("scheduler_capacity", value, 0, UINT32_MAX));
    } else if (name == "traverse_group_ref_len") {
        opts.traverseGroupRefLen = static_cast<int>(wholeNumber("traverse_group_ref_len", value, INT_MIN, INT_MAX));
    } else if (name == "traverse_group_chr_num") {
        opts.traverseGroupChrNum = static_cast<int>(wholeNumber("traverse_group_chr_num", value, INT_MIN, INT_MAX));
    } else if (name == "intra_traverse_group_steal_policy") {
        if (!strcasecmp(value, "first")) {
            opts.intraStealPolicy = STEAL_FIRST;
        } else if (!strcasecmp(value, "last")) {
            opts.intraStealPolicy = STEAL_LAST;
        } else if (!strcasecmp(value, "random")) {
            opts.intraStealPolicy = STEAL_RANDOM;
        } else {
            fprintf(stderr,
                    ERROR_FORMAT("Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n"),
                    value);
            exitWith(1);
        }
    } else if (name == "inter_traverse_group_steal_policy") {
        if (!strcasecmp(value, "least")) {
            opts.interStealPolicy = STEAL_LEAST;
        } else if (!strcasecmp(value, "most")) {
            opts.interStealPolicy = STEAL_MOST;
        } else if (!strcasecmp(value, "random")) {
            opts.interStealPolicy = STEAL_ANY;
        } else {
            fprintf(stderr,
                    ERROR_FORMAT("Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n"),
                    value);
            exitWith(1);
        }
    } else if (name == "scheduler_memory_capacity") {
        opts.schedulerMemoryCapacity = memoryCapacity(value);
    } else {
        return false;
    }
    return true;
}

// The value of --scheduler_memory_capacity in bytes (a K, M or G suffix
// multiplies); a bad one ends the run.
int64_t DriverRun::memoryCapacity(const char* text)
{
    char* end;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    int shift = 0;
    switch (*end) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    case '\0':
        break;
    default:
        shift = -1;
        break;
    }
    // A number that is missing, negative or too large for the
    // multiplier is as wrong as a bad suffix.
    if (shift < 0 || end == text || errno || n < 0 || n > (INT64_MAX >> shift)) {
        fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), "scheduler_memory_capacity", text);
        exitWith(1);
    }
    return static_cast<int64_t>(n) << shift;
}

void DriverRun::decideMode()
{
    if (opts.jobMode < 0) {
        if (opts.inputs.empty() && opts.reference.empty())
            opts.jobMode = JOB_NON_TRAVERSAL;
        else
            opts.jobMode = opts.shardRegions.empty() ? JOB_TRAVERSAL : JOB_SHARDED_TRAVERSAL;
    }
    if (!opts.shardRegions.empty() && opts.jobMode != JOB_SHARDED_TRAVERSAL) {
        fprintf(stderr, ERROR_FORMAT("Non-sharded mode with --shard options\n"));
        exitWith(1);
    }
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
            parseIntervalString(text.data(), opts.shardRegions, &known);
        }
    }
    if (opts.intervals) {
        opts.intervals->preferWholeNames(known);
        opts.intervals->pad(padding);
        opts.intervals->sortAndMerge();
        opts.intervals->toRegionMap(opts.intervalRegions);
    }
}

void DriverRun::runHelp()
{
    if (segments.empty()) {
        printDriverUsage(argv[0]);
        exitWith(0);
    }
    AlgoSettings helpSettings;
    helpSettings.jobMode = JOB_HELP;
    try {
        for (size_t s = 0; s < segments.size(); ++s) {
            if (s)
                fputc('\n', stderr);
            if (segmentWords(s) < 1) {
                fprintf(stderr, ERROR_FORMAT("Missing algo name\n"));
                continue;
            }
            char** words = segmentArgv(s);
            AlgoBuilder* builder = AlgoRegistry::find(words[0]);
            if (!builder) {
                fprintf(stderr, ERROR_FORMAT("Unknown algo %s\n"), words[0]);
                continue;
            }
            optind = 0;
            delete builder->build(&helpSettings, segmentWords(s), words);
        }
    } catch (...) {
        exitWithCurrentException();
    }
    exitWith(0);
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
    for (const std::string& path : opts.inputs)
        refuseUnseekableInput(path);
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
            fprintf(stderr, ERROR_FORMAT("Unknown algo %s\n"), words[0]);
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
            for (const std::string& index : indexFilesBeside(in))
                settings.readFiles.push_back(index);
        }
        optind = 0;
        algos.push_back(builder->build(&settings, segmentWords(s), words));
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

// The files the run reads whatever its algorithms: reference and its
// index, inputs, intervals and tables (their index files are added by
// filesRead).
std::vector<std::string> DriverRun::runInputs() const
{
    std::vector<std::string> inputs = opts.qualCalTables;
    if (!opts.reference.empty()) {
        inputs.push_back(opts.reference);
        inputs.push_back(opts.reference + ".fai");
        size_t dot = opts.reference.rfind('.');
        if (dot != std::string::npos && opts.reference.find('/', dot) == std::string::npos)
            inputs.push_back(opts.reference.substr(0, dot) + ".fai");
    }
    for (const std::string& in : opts.inputs) {
        inputs.push_back(in);
        size_t dot = in.rfind('.');
        if (dot != std::string::npos && in.find('/', dot) == std::string::npos)
            inputs.push_back(in.substr(0, dot) + ".bai");
    }
    for (const std::string& index : opts.inputIndexes)
        if (!index.empty())
            inputs.push_back(index);
    if (opts.intervals && !opts.intervals->getPath().empty())
        inputs.push_back(opts.intervals->getPath());
    inputs.insert(inputs.end(), optionFiles.begin(), optionFiles.end());
    return inputs;
}

// The words of segment s that may name files it reads: every word but one
// for each output a word names (Algo::outputFiles: its own word, or an
// option word "--name=OUTPUT"), and the value after '=' of an option word.
// Which of two equal words is dropped does not matter: the one kept names
// the same file. A word equal to a derived output is kept, since no word
// names that output.
std::vector<std::string> DriverRun::wordInputs(size_t s) const
{
    std::vector<std::string> words(segmentArgv(s) + 1, segmentArgv(s) + std::max(segmentWords(s), 1));
    std::vector<bool> dropped(words.size(), false);
    auto optionValue = [](const std::string& word) {
        size_t eq = word.find('=');
        return word.size() > 1 && word[0] == '-' && eq != std::string::npos ? word.substr(eq + 1) : std::string();
    };
    for (const std::string& out : algos[s]->outputFiles()) {
        if (out.empty())
            continue;
        size_t own = words.size();
        for (size_t w = 0; w < words.size() && own == words.size(); ++w)
            if (!dropped[w] && words[w] == out)
                own = w;
        for (size_t w = 0; w < words.size() && own == words.size(); ++w)
            if (!dropped[w] && optionValue(words[w]) == out)
                own = w;
        if (own < words.size())
            dropped[own] = true;
    }
    std::vector<std::string> inputs;
    for (size_t w = 0; w < words.size(); ++w) {
        if (dropped[w])
            continue;
        inputs.push_back(words[w]);
        std::string value = optionValue(words[w]);
        if (!value.empty())
            inputs.push_back(value);
    }
    return inputs;
}

// Every file the run may read, with the index files beside each: the
// run's own inputs, each algorithm's declared inputs (Algo::inputFiles:
// files inside option values, parameter files and settings included) and
// every word of a segment that does not stand for one of its outputs.
std::vector<std::string> DriverRun::filesRead() const
{
    std::vector<std::string> files = runInputs();
    for (size_t s = 0; s < algos.size() && s < segments.size(); ++s) {
        for (const std::string& in : algos[s]->inputFiles())
            files.push_back(in);
        for (const std::string& in : wordInputs(s))
            files.push_back(in);
    }
    std::vector<std::string> withIndexes;
    for (const std::string& in : files) {
        if (in.empty())
            continue;
        withIndexes.push_back(in);
        for (const std::string& index : indexFilesBeside(in))
            withIndexes.push_back(index);
    }
    return withIndexes;
}

// What the algorithms declare they read: no pipe, device or socket (it
// would block in open or be blamed as a damaged file), and no file twice
// in a list read as one set.
void DriverRun::checkInputs()
{
    for (const Algo* a : algos) {
        for (const std::string& in : a->inputFiles())
            refuseUnseekableInput(in);
        for (const std::vector<std::string>& set : a->distinctInputSets())
            checkInputsGivenOnce(a->name, set);
    }
}

// Outputs are checked before anything is opened for writing. One that names
// a file the run reads (filesRead: reference, inputs, their indexes,
// intervals, tables, every file an algorithm declares it reads, any file an
// algorithm's words name) would replace it when it is put in place; two
// outputs that are one file, of one algorithm or of two, would keep only
// the last, and one named as another's index file would be replaced by that
// index or removed as an old one; one that is a folder, or lies in a folder
// that is missing or takes no new file, would fail only once the run has
// worked for it.
void DriverRun::checkOutputs()
{
    std::vector<std::pair<std::string, struct stat>> present;
    for (const std::string& in : filesRead()) {
        struct stat st;
        if (stat(in.c_str(), &st) == 0)
            present.emplace_back(in, st);
    }
    // diskName -> output and the algorithm writing it.
    std::map<std::string, std::pair<std::string, const Algo*>> written;
    checkWritten(present, written);
    // The index files beside each output (and, through a link, beside the
    // file it names), by disk name.
    std::map<std::string, std::string> indexes;
    for (const auto& w : written)
        for (const std::string& at : {w.second.first, w.first})
            for (const std::string& index : indexFilesBeside(at))
                indexes.emplace(diskName(index), w.second.first);
    for (const auto& w : written) {
        auto index = indexes.find(w.first);
        if (index != indexes.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                    redactSecrets(w.second.first).c_str(), redactSecrets(index->second).c_str());
            exitWith(1);
        }
    }
    checkNamedIndexes(present, written, indexes);
    // What a script's own files may not be: each would be replaced as the
    // run's outputs are put in place.
    for (const auto& w : written)
        settings.runOutputs.emplace_back(w.first, w.second.first);
    for (const auto& index : indexes)
        settings.runOutputs.push_back(index);
}

// Every output of every algorithm, named by a word or derived, against the
// files read (`present`) and the outputs before it (`written`, filled here).
void DriverRun::checkWritten(const std::vector<std::pair<std::string, struct stat>>& present,
                             std::map<std::string, std::pair<std::string, const Algo*>>& written)
{
    for (Algo* a : algos) {
        std::vector<std::string> outs = a->outputFiles();
        for (const std::string& derived : a->derivedOutputFiles())
            outs.push_back(derived);
        for (const std::string& out : outs) {
            if (out.empty())
                continue;
            // Before the written-in-place test: a link to an input is
            // written through, and would empty the input as it is read. A
            // device or pipe (/dev/null, standard output) replaces nothing.
            struct stat st;
            bool exists = stat(out.c_str(), &st) == 0;
            bool replaced = exists && S_ISREG(st.st_mode);
            for (const auto& in : present)
                if (replaced && in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
                    fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                            redactSecrets(out).c_str(), redactSecrets(in.first).c_str());
                    exitWith(1);
                }
            if (writtenInPlace(out))
                continue;
            auto first = written.emplace(diskName(out), std::make_pair(out, a));
            if (!first.second) {
                fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                        redactSecrets(out).c_str(), redactSecrets(first.first->second.first).c_str());
                exitWith(1);
            }
            size_t slash = out.rfind('/');
            std::string folder = slash == std::string::npos ? "." : out.substr(0, slash == 0 ? 1 : slash);
            int problem = 0;
            struct stat folderStat;
            if (exists && S_ISDIR(st.st_mode))
                problem = EISDIR;
            else if (stat(folder.c_str(), &folderStat) == 0 && !S_ISDIR(folderStat.st_mode))
                problem = ENOTDIR;  // access() would say "Permission denied" of a file
            else if (access(folder.c_str(), W_OK | X_OK) != 0)
                problem = errno;
            if (problem) {
                fprintf(stderr, ERROR_FORMAT("Failed to open file %s, %s\n"), shownPath(out).c_str(),
                        strerror(problem));
                exitWith(1);
            }
        }
    }
}

// An index named for an output (`output_index_file`) is written like the
// output: it may not be an input's index (the next run over that input
// would read ours) nor another output or an index another output puts
// beside itself.
void DriverRun::checkNamedIndexes(const std::vector<std::pair<std::string, struct stat>>& present,
                                  const std::map<std::string, std::pair<std::string, const Algo*>>& written,
                                  std::map<std::string, std::string>& indexes)
{
    for (Algo* a : algos)
        for (const std::string& index : a->namedIndexFiles()) {
            struct stat st;
            if (stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                for (const auto& in : present)
                    if (in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
                        fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                                redactSecrets(index).c_str(), redactSecrets(in.first).c_str());
                        exitWith(1);
                    }
            if (writtenInPlace(index))
                continue;
            std::string disk = diskName(index);
            auto other = written.find(disk);
            if (other != written.end()) {
                fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                        redactSecrets(index).c_str(), redactSecrets(other->second.first).c_str());
                exitWith(1);
            }
            auto beside = indexes.find(disk);
            std::vector<std::string> own = a->outputFiles();
            if (beside != indexes.end() && std::find(own.begin(), own.end(), beside->second) == own.end()) {
                fprintf(stderr,
                        ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                        redactSecrets(index).c_str(), redactSecrets(beside->second).c_str());
                exitWith(1);
            }
            if (beside == indexes.end())
                indexes.emplace(disk, own.empty() ? index : own.front());
        }
}

void DriverRun::setUp()
{
    pool.reset(new thread_coop(findNamedTimer("idle")));
    settings.pool = pool.get();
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
    std::string pattern;
    if (!opts.tempDir.empty()) {
        pattern = opts.tempDir + "/job" + std::to_string(getpid()) + ".XXXXXX";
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
            pattern = folder + shortName(base, 0, 200) + ".tmp.XXXXXX";
        } else {
            pattern = "tarvesim.tmp.XXXXXX";
        }
    }
    bool made = runDir.create(pattern);
    if (!made && pattern == "tarvesim.tmp.XXXXXX") {
        // A current directory we may not write is no reason to fail a run
        // whose outputs lie elsewhere: the system's temporary folder serves.
        pattern = envString(kEnvTmpDir, "/tmp") + "/tarvesim.tmp.XXXXXX";
        made = runDir.create(pattern);
    }
    if (!made) {
        fprintf(stderr, ERROR_FORMAT("Failed to create temporary directory %s: %s\n"), pattern.c_str(),
                strerror(errno));
        exitWith(1);
    }
    settings.tempDir = runDir.path();
    // Outputs are put in place only when the whole run has succeeded.
    deferOutputCommits();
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
// ends the run like any other failure after the phases began.
void DriverRun::putOutputsInPlace()
{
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

}  // namespace

const char* driverRelease()
{
    return "Tarvesim " TARVESIM_VERSION;
}

void printDriverUsage(const char* program)
{
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    OptionParser parser;
    parser.addTable(driverOptionTable);
    parser.print(stderr, "\nOptions:");
    fprintf(stderr, "\nFor algo specific help information, type\n");
    fprintf(stderr, "    %s --help --algo <algo_name>\n", program);
    fprintf(stderr, "\nAvailable algos:\n");
    for (const auto& b : AlgoRegistry::builders())
        if (b.second->listed())
            fprintf(stderr, "  %s\n", b.first.c_str());
}

int driverMain(int argc, char** argv)
{
    int status = 0;
    {
        DriverRun run(argc, argv);
        try {
            status = run.run();
        } catch (const DriverExit& e) {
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
