/*
 * Shared steps for setting up metric algorithms and writing their files: usage text, options,
 * output arguments, input checks and file handling. parseMetricOptions returns the index that the
 * output argument functions take as `first`. A file from openMetricFile is written through
 * writeMetricText, which remembers the first error, and closeMetricFile uses that error to decide
 * whether the staged output is completed or discarded.
 */
#include "algo/metrics/metricsetup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "readdata/reference/fahandle.h"

bool printMetricHelp(Algo& algo, const char* pattern, const OptionParser* options)
{
    if (algo.settings->jobMode != JOB_HELP)
        return false;
    // The two %s are left in place for printUsageForHelp; `pattern` is already joined to the text.
    const std::string usage =
        std::string(
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s ") +
        pattern + "\n\n";
    return printUsageForHelp(algo, usage.c_str(), options);
}

int parseMetricOptions(OptionParser& parser, int argc, char** argv, const std::string& name, const char* badOption,
                       bool withChar, const std::function<void(const char* option, const char* value)>& handle)
{
    while (const char* option = parser.next(argc, argv)) {
        // getopt answers '?' for a word it does not know or a value missing.
        if (!*option)
            throw std::invalid_argument(name + badOption + (withChar ? "?" : ""));
        // getopt keeps the current value in the global `optarg`, which the next round overwrites,
        // so `handle` has to use or copy it now.
        handle(option, optarg);
    }
    // Index of the first word after the options.
    return optind;
}

// The match is exact: "True", "1" or a null value throws.
bool parseTrueFalse(const std::string& name, const char* option, const char* value)
{
    if (value && !strcmp(value, "true"))
        return true;
    if (value && !strcmp(value, "false"))
        return false;
    throw std::invalid_argument(name + ": set true or false for argument " + option);
}

// Exactly one word may remain from `first` on: with argc 5, first 4 returns argv[4], while 3 is an
// extra argument and 5 a missing file.
const char* metricOutputArgument(const std::string& name, int argc, char** argv, int first)
{
    if (first >= argc)
        throw std::invalid_argument(name + ": missing output file");
    if (argc - first > 1)
        throw std::invalid_argument(name + ": extra argument after output");
    return argv[first];
}

const char* metricPrefixArgument(const std::string& name, int argc, char** argv, int first)
{
    const char* prefix = metricOutputArgument(name, argc, argv, first);
    const std::string text = prefix;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    // "out/run1" gives "run1"; "out/" gives nothing and is refused.
    const std::string last = text.substr(text.rfind('/') + 1);
    if (last.empty())
        THROW_ERROR(std::invalid_argument,
                    "%s: output prefix %s ends in \"/\": name the files' prefix, not a folder (dir/NAME)\n",
                    name.c_str(), prefix);
    if (last == "." || last == "..")
        THROW_ERROR(std::invalid_argument,
                    "%s: output prefix %s names a folder: name the files' prefix, not a folder (dir/NAME)\n",
                    name.c_str(), prefix);
    return prefix;
}

void requireReferenceAndReads(const std::string& name, const AlgoSettings* settings)
{
    // Tested first so that one message names both missing inputs.
    if (!settings->ref && !settings->reads)
        throw std::invalid_argument(name + ": missing reference and bam input");
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
}

FILE* openMetricFile(const std::string& path, const std::string& name)
{
    FILE* f = openStagedFile(path);
    if (!f)
        throw std::invalid_argument((name.empty() ? "" : name + ": ") + "cannot open file " + path + ", " +
                                    strerror(errno));
    return f;
}

// Follows strtoll: "12x" gives 12, text without leading digits gives 0, and values out of range
// are clamped to the limits.
int64 metricDecimal(const char* text)
{
    return strtoll(text, nullptr, 10);
}

void writeMetricText(FILE* file, const std::string& text, int& writeError)
{
    // The write comes before the `writeError` test, so later text is still attempted while the
    // first error is kept. A null file is skipped.
    if (file && fwrite(text.data(), 1, text.size(), file) != text.size() && !writeError)
        writeError = errno ? errno : EIO;
}

void closeMetricFile(FILE*& file, const std::string& name, const std::string& path, int writeError)
{
    if (!file)
        return;
    FILE* f = file;
    // Cleared before anything can throw, so a second call returns at once instead of closing the
    // stream twice.
    file = nullptr;
    // A write that failed earlier leaves the error flag; its errno is gone
    // unless the caller kept it, but the flush below usually fails the same
    // way and tells why.
    int err = writeError;
    if (fflush(f) != 0 && !err)
        err = errno;
    // ferror has to be read before fclose, after which the stream may not be used.
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (!failed) {
        // Reached only once flush and close have both succeeded, as buffered data can still fail
        // to reach the disk in either.
        completeOutput(path);
        return;
    }
    discardOutput(path);
    const char* why = strerror(err ? err : EIO);
    if (name.empty())
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(), why);
    THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), why);
}
