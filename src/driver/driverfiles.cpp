// The files of a run, checked in set-up before anything is opened for
// writing (DriverRun's part; driver_internal.h declares it):
// - what the run may read (filesRead): its own inputs, each algorithm's
//   declared inputs and the words of a segment that name none of its
//   outputs, each with the index files beside it;
// - checkInputs: no algorithm's declared input is a pipe, device or
//   socket, and none is given twice in a set read as one;
// - checkOutputs: every output (named by a word, derived, or named as an
//   index file) replaces no file the run reads, is no other output nor an
//   index file of one, and can be made where it is named. The outputs it
//   finds become AlgoSettings::runOutputs, the files a script may not write.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "driver/driver_internal.h"

namespace driverrun {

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

}  // namespace driverrun
