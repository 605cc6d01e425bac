#ifndef DRIVER_DRIVER_INTERNAL_H
#define DRIVER_DRIVER_INTERNAL_H

// What the sources of the `driver` command share, private to this folder
// (callers use driver.h): the run, DriverRun, with its state from the command
// line to the report, and the exit that ends it with a status.
// driverargs.cpp holds the command line (the option table and usage, the
// parse into DriverOptions, the mode, help), driverfiles.cpp the files of a
// run (what it reads, and its inputs and outputs checked before anything is
// written), driver.cpp the set-up, the phases and the report.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "base/coop/threadcoop.h"
#include "base/rundirectory.h"
#include "driver/driveroptions.h"
#include "driver/regionplan.h"

namespace driverrun {

// Ends the run with an exit status; caught by driverMain only.
struct DriverExit {
    int status;
};

[[noreturn]] inline void exitWith(int status)
{
    throw DriverExit{status};
}

// Set-up failures end the run with status 1 after the text of what was
// thrown, whatever its type; a DriverExit goes on. Call inside a catch block.
[[noreturn]] void exitWithCurrentException();

// The option word that getopt_long has just refused from `argv`: "-c" for
// a short letter, the long option's word up to any "=", "" when neither.
std::string refusedOptionWord(int argc, char** argv);
// Whether `word` ("-t", "--thread_count") is one of the driver's options.
bool isDriverOption(const std::string& word);
// The line after "Unknown algo NAME" naming the registered algorithm meant
// ("did you mean Genotyper?"); "" when none is near.
std::string unknownAlgoHint(const char* name);

// Where the readers of the file at `path` look for its index, by what the
// file is (its first bytes; its name when it cannot be read): a BAM's
// PATH.bai and PATH.csi, a CRAM's PATH.crai, PATH.csi and PATH.bai, a gzip or BGZF
// file's PATH.tbi and PATH.csi (a bgzipped VCF's PATH.idx too), each of
// these also with the last extension replaced (tumor.csi, sample.crai,
// dbsnp.vcf.tbi), a plain VCF's PATH.idx and PATH.tbi, a FASTA's PATH.fai
// (or without its last extension). None for any other file, an index or a
// URL. No output may be named so, whether or not that index exists.
std::vector<std::string> inputIndexNames(const std::string& path);

// The files the run reads that exist, as checkOutputs tells an output
// from them: by device and inode, and by name where names are compared
// without case (base/casefolding.h), since the file systems that fold
// case may give each spelling of a name its own inode.
struct FilesRead {
    std::vector<std::pair<std::string, struct stat>> present;
    // caseKey of the disk name -> the name read; names compared with case
    // are not here.
    std::map<std::string, std::string> withoutCase;

    void add(const std::string& name, const struct stat& st);
    // The name of the file read that `path` names by its spelling alone, or
    // null.
    const std::string* namedBy(const std::string& path) const;
};

// An output of an algorithm as checkOutputs keeps it: its name as given,
// where it lands (diskName), its algorithm and its place among that
// algorithm's outputs (outputFiles() then derivedOutputFiles()).
struct WrittenOutput {
    std::string name, disk;
    const Algo* algo;
    size_t position;
};

// A name the run must not write (where a reader looks for an input's
// index, or an index beside an output), by where it lands, with the file
// it belongs to.
struct IndexSlot {
    std::string disk, of;
};

class DriverRun {
public:
    DriverRun(int argc, char** argv) : argc(argc), argv(argv) {}
    ~DriverRun();

    int run();

private:
    // The command line (driverargs.cpp).
    void findSegments();
    void parseOptions();
    void misplacedAlgoOption(const std::string& word) const;
    int threadCount(const char* text, const char* joined);
    void warnThreadsBeyondAffinity() const;
    void parseLongOption(const std::string& name, const char* value);
    void noteOptionFiles(const char* value);
    bool parseSchedulerOption(const std::string& name, const char* value);
    int64_t memoryCapacity(const char* text);
    void decideMode();
    void runHelp();
    // The files of the run (driverfiles.cpp).
    std::vector<std::string> runInputs() const;
    std::vector<std::string> wordInputs(size_t s) const;
    std::vector<std::string> baseFilesRead() const;
    void checkInputs();
    void checkOutputs();
    void noteOutputFolders() const;
    void checkWritten(const FilesRead& files, std::map<std::string, WrittenOutput>& written);
    void refuseStandardOutputOnInput(const std::string& out, const FilesRead& files) const;
    void claimStandardOutput(const std::string& out, bool dashIsStream);
    void checkNamedIndexes(const FilesRead& files, const std::map<std::string, IndexSlot>& slots,
                           const std::map<std::string, WrittenOutput>& written,
                           std::map<std::string, IndexSlot>& indexes);
    // Set-up, phases and report (driver.cpp).
    void prepareRegions();
    void setUp();
    void openReference();
    void openInputs();
    void closeInputs();
    void loadTables();
    void planTraversal();
    void buildAlgos();
    void createRunDirectory();
    std::vector<std::string> removeLeftovers(const std::string& prefix, std::vector<std::string>& mounted);
    void reportLeftovers(const std::vector<std::string>& left, const std::vector<std::string>& mounted);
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
    // The value of the last --interval, for the warning when another
    // replaces it.
    std::string intervalText;
    // -t was given (else the count is the default, every processor online).
    bool threadsGiven = false;
    // Files named inside the values of --read_filter and
    // --cram_read_options (a recalibration table): inputs of the run.
    std::vector<std::string> optionFiles;
    DriverOptions opts;
    AlgoSettings settings;
    // The index an output on standard output gets ("-.bai"), with its
    // algorithm: checked with the named ones.
    std::vector<std::pair<const Algo*, std::string>> standardOutputIndexes;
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

}  // namespace driverrun

#endif
