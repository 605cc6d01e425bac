// The driver's command line: its option table and usage, the `--algo`
// segments, the parse of the driver's own options into DriverOptions (each
// bad value ends the run naming the option), the mode they make, and help
// mode, which prints the driver's usage or each named algorithm's.

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "base/errfmt.h"
#include "base/nearestnames.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "driver/driver.h"
#include "driver/driver_internal.h"
#include "driver/driveroptions.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/filters/readfilter.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/interval.h"
#include "readdata/reference/intervalset.h"

int progressLevel = 1;

namespace driverrun {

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

// The value of a whole-number option: decimal digits (a sign allowed) and
// nothing else, inside [min, max]; anything else ends the run naming the
// option, instead of reading "abc" as 0 or "10x" as 10.
long wholeNumber(const char* option, const char* text, long min, long max)
{
    long n = 0;
    if (parseWholeNumber(text, min, max, n) != 0) {
        fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), option, shownPath(text).c_str());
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
        fprintf(stderr, ERROR_FORMAT("Unknown ReadFilter name %s\n"), shownPath(name).c_str());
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
        fprintf(stderr, ERROR_FORMAT("Invalid read filter string \"%s\"\n"), shownPath(text).c_str());
        exitWith(1);
    }
    return filter;
}

// Whether the algorithm `name` takes the option `word` ("--name" or "-c"):
// its option tables are read by building it in help mode, with its usage,
// printed then, kept off standard error. False for an unknown name.
bool algoTakesOption(const char* name, const std::string& word)
{
    AlgoBuilder* builder = AlgoRegistry::find(name);
    if (!builder)
        return false;
    OptionTableRecorder recorder;
    fflush(stderr);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool silenced = saved >= 0 && quiet >= 0 && dup2(quiet, STDERR_FILENO) >= 0;
    if (quiet >= 0)
        close(quiet);
    if (silenced) {
        AlgoSettings help;
        help.jobMode = JOB_HELP;
        std::string algo = name;
        char* words[] = {&algo[0], nullptr};
        const int keptOptind = optind;
        optind = 0;
        try {
            delete builder->build(&help, 1, words);
        } catch (...) {
            // An algorithm that cannot print its usage takes no option known here.
        }
        optind = keptOptind;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
    }
    if (saved >= 0)
        close(saved);
    if (word.compare(0, 2, "--") != 0) {
        for (const OptionEntry& e : recorder.entries)
            if (word.size() == 2 && e.shortName && e.shortName == word[1])
                return true;
        return false;
    }
    // As getopt takes it: the name spelt whole, or the start of one only.
    const std::string given = word.substr(2);
    std::vector<std::string> begun;
    for (const OptionEntry& e : recorder.entries) {
        if (given == e.name)
            return true;
        if (!given.empty() && strncmp(e.name, given.c_str(), given.size()) == 0 &&
            std::find(begun.begin(), begun.end(), e.name) == begun.end())
            begun.push_back(e.name);
    }
    return begun.size() == 1;
}

// The driver's long options that `name` (without dashes) names as getopt
// takes it: the one spelled so, else every one it begins.
std::vector<const char*> driverOptionsNamed(const std::string& name)
{
    std::vector<const char*> named;
    for (const OptionEntry* e = driverOptionTable; e->name; ++e) {
        if (name == e->name)
            return {e->name};
        if (!name.empty() && strncmp(e->name, name.c_str(), name.size()) == 0)
            named.push_back(e->name);
    }
    return named;
}

// The word of a short option's value just read when the value was joined
// to the option in it ("-threads": -t with "hreads"), else null.
const char* joinedToShortOption(char** argv, const char* value)
{
    if (optind < 2 || !value)
        return nullptr;
    const char* word = argv[optind - 1];
    return word[0] == '-' && word[1] != '-' && value > word && value <= word + strlen(word) ? word : nullptr;
}

}  // namespace

std::string refusedOptionWord(int argc, char** argv)
{
    if (optopt > 0 && optopt < 128 && optopt != '?')
        return std::string("-") + static_cast<char>(optopt);
    if (optind < 1 || optind > argc)
        return "";
    const char* word = argv[optind - 1];
    if (strncmp(word, "--", 2) != 0 || !word[2])
        return "";
    return std::string(word, strcspn(word, "="));
}

bool isDriverOption(const std::string& word)
{
    if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
        for (const OptionEntry* e = driverOptionTable; e->name; ++e)
            if (e->shortName == word[1])
                return true;
        return false;
    }
    return word.compare(0, 2, "--") == 0 && driverOptionsNamed(word.substr(2)).size() == 1;
}

std::string unknownAlgoHint(const char* name)
{
    // A name in another case, else the nearest names.
    std::vector<std::string> names;
    for (const auto& b : AlgoRegistry::builders()) {
        if (!b.second->listed())
            continue;
        if (strcasecmp(b.first.c_str(), name) == 0)
            return "did you mean " + b.first + "?\n";
        names.push_back(b.first);
    }
    return nearestNamesHint(name, names, "");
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
            opts.threads = threadCount(optarg, joinedToShortOption(argv, optarg));
            threadsGiven = true;
            continue;
        case 'h':
            opts.jobMode = JOB_HELP;
            continue;
        case 0:
            break;
        default:
            fprintf(stderr, ERROR_FORMAT("Unknown option\n"));
            if (!OptionParser::refusedOptionHint().empty())
                fputs(OptionParser::refusedOptionHint().c_str(), stderr);
            else
                misplacedAlgoOption(refusedOptionWord(driverArgc, argv));
            printDriverUsage(argv[0]);
            exitWith(1);
        }
        parseLongOption(parser.entry(longIndex).name, optarg);
    }
    if (optind < driverArgc) {
        fprintf(stderr, ERROR_FORMAT("driver: extra argument \"%s\"\n"), shownPath(argv[optind]).c_str());
        exitWith(1);
    }
}

// After "Unknown option": an option the driver does not have, before the
// first --algo, is most often an algorithm's given on the wrong side, said
// only when an algorithm of the command line (with none, any algorithm)
// takes it; else most often a driver option misspelt, whose nearest names
// are offered.
void DriverRun::misplacedAlgoOption(const std::string& word) const
{
    if (word.empty() || word == "--algo" || isDriverOption(word) ||
        (word.compare(0, 2, "--") == 0 && !driverOptionsNamed(word.substr(2)).empty()))
        return;
    // Options are spelt with '_' ("--emit-mode" is "--emit_mode").
    std::string meant = word;
    if (meant.compare(0, 2, "--") == 0)
        std::replace(meant.begin() + 2, meant.end(), '-', '_');
    const std::string shownWord = shownPath(word), shownMeant = shownPath(meant);
    std::vector<std::string> named, takers;
    for (size_t s = 0; s < segments.size(); ++s)
        if (segmentWords(s) >= 1 && AlgoRegistry::find(segmentArgv(s)[0]) &&
            std::find(named.begin(), named.end(), segmentArgv(s)[0]) == named.end())
            named.push_back(segmentArgv(s)[0]);
    for (const std::string& algo : named)
        if (algoTakesOption(algo.c_str(), meant))
            takers.push_back(algo);
    if (!takers.empty()) {
        std::string where;
        for (const std::string& algo : takers)
            where += (where.empty() ? "--algo " : " or --algo ") + shownPath(algo) + " " + shownMeant + " ...";
        fprintf(stderr, "%s is not a driver option; an algorithm's option goes after the algorithm's name: %s\n",
                shownWord.c_str(), where.c_str());
        return;
    }
    if (named.empty()) {
        for (const auto& b : AlgoRegistry::builders())
            if (b.second->listed() && algoTakesOption(b.first.c_str(), meant)) {
                fprintf(stderr,
                        "%s is not a driver option; an algorithm's option goes after the algorithm's name: --algo "
                        "NAME %s ...\n",
                        shownWord.c_str(), shownMeant.c_str());
                return;
            }
    }
    std::string hint;
    if (meant.compare(0, 2, "--") == 0) {
        std::vector<std::string> options;
        for (const OptionEntry* e = driverOptionTable; e->name; ++e)
            options.push_back(e->name);
        hint = nearestNamesHint(meant.substr(2), options, "--");
    }
    if (hint.empty() && !named.empty()) {
        // Neither has it: say where the options are listed.
        std::string whose;
        for (size_t k = 0; k < named.size(); ++k)
            whose += (k ? (k + 1 == named.size() ? " or " : ", ") : "") + shownPath(named[k]);
        hint =
            formatMessage("%s is neither a driver option nor an option of %s (driver -h --algo %s lists them)\n",
                          shownWord.c_str(), whose.c_str(), named.size() == 1 ? shownPath(named[0]).c_str() : "NAME");
    }
    fputs(hint.c_str(), stderr);
}

// The value of -t; a bad one ends the run. `joined` is the word when the
// value was joined to -t in it: "-threads 2" reads as -t with "hreads".
int DriverRun::threadCount(const char* text, const char* joined)
{
    char* end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || *end || errno || n <= 0 || n > 1 << 20) {
        fprintf(stderr, ERROR_FORMAT("Invalid thread count %s\n"), shownPath(text).c_str());
        if (joined && end == text) {
            // The count meant is most likely the next word.
            const char* next = optind < driverArgc ? argv[optind] : "";
            const std::string count = *next && strspn(next, "0123456789") == strlen(next) ? next : "N";
            fprintf(stderr, "%s is read as -t %s: give the thread count as -t %s or --thread_count %s\n",
                    shownPath(joined).c_str(), shownPath(text).c_str(), count.c_str(), count.c_str());
        }
        exitWith(1);
    }
    // Thousands of threads on a few processors only cost their start
    // (-t 40000 took minutes before any work): a count beyond what
    // waiting on input could use is refused at once.
    const long most = static_cast<long>(kThreadsPerProcessor) * get_nprocs();
    if (n > most) {
        fprintf(stderr, ERROR_FORMAT("Invalid thread count %s\n"), shownPath(text).c_str());
        fprintf(stderr, "The thread count is at most %ld: %d per processor online.\n", most, kThreadsPerProcessor);
        exitWith(1);
    }
    return static_cast<int>(n);
}

// More threads than the processors the process may run on (taskset's, a
// container's cpuset) only take turns: said once, with both numbers, since
// the default counts every processor online whatever the affinity.
void DriverRun::warnThreadsBeyondAffinity() const
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    const int processors = CPU_COUNT(&allowed);
    if (processors <= 0 || opts.threads <= processors)
        return;
    const char* noun = processors == 1 ? "processor" : "processors";
    if (threadsGiven)
        fprintf(stderr,
                "Warning: -t %d asks for more threads than the %d %s this process may run on (its CPU "
                "affinity)\nGive -t %d for one thread per processor\n",
                opts.threads, processors, noun, processors);
    else
        fprintf(stderr,
                "Warning: the default thread count, %d (every processor online), is more than the %d %s "
                "this process may run on (its CPU affinity)\nGive -t %d for one thread per processor\n",
                opts.threads, processors, noun, processors);
}

// One long option of the driver's table (name without dashes) with its value.
void DriverRun::parseLongOption(const std::string& name, const char* value)
{
    if (parseSchedulerOption(name, value))
        return;
    if (name == "interval") {
        // A later --interval replaces an earlier one: said, since -i, -q
        // and --shard add up.
        if (opts.intervals)
            fprintf(stderr, "Warning: --interval %s replaces the earlier --interval %s, whose intervals are not used\n",
                    shownPath(value).c_str(), shownPath(intervalText).c_str());
        intervalText = value;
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
                    shownPath(value).c_str());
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
            fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), "traverse_param", shownPath(value).c_str());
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
        try {
            addCramOptionList("cram_read_options", value, opts.cramReadOptions);
        } catch (const std::invalid_argument&) {
            exitWithCurrentException();  // a refused option, as the later checks of the list
        }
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
                    shownPath(value).c_str());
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
                    shownPath(value).c_str());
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
        fprintf(stderr, ERROR_FORMAT("Invalid %s %s\n"), "scheduler_memory_capacity", shownPath(text).c_str());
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
                fprintf(stderr, ERROR_FORMAT("Unknown algo %s\n"), shownPath(words[0]).c_str());
                fputs(unknownAlgoHint(words[0]).c_str(), stderr);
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

}  // namespace driverrun

void printDriverUsage(const char* program)
{
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    OptionParser parser;
    parser.addTable(driverrun::driverOptionTable);
    parser.print(stderr, "\nOptions:");
    fprintf(stderr, "\nFor algo specific help information, type\n");
    fprintf(stderr, "    %s --help --algo <algo_name>\n", program);
    fprintf(stderr, "\nAvailable algos:\n");
    for (const auto& b : AlgoRegistry::builders())
        if (b.second->listed())
            fprintf(stderr, "  %s\n", b.first.c_str());
}
