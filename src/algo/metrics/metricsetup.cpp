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

void printMetricUsage(const std::string& name, const char* pattern, const OptionParser* options)
{
    fprintf(stderr,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s %s\n\n",
            name.c_str(), name.c_str(), pattern);
    if (options) {
        fprintf(stderr, "Options for %s:\n", name.c_str());
        options->print(stderr);
    }
}

bool printMetricHelp(Algo& algo, const char* pattern, const OptionParser* options)
{
    if (algo.settings->jobMode != JOB_HELP)
        return false;
    algo.modeMask |= 1u << 31;
    printMetricUsage(algo.name, pattern, options);
    return true;
}

int parseMetricOptions(OptionParser& parser, int argc, char** argv, const std::string& name, const char* badOption,
                       bool withChar, const std::function<void(const char* option, const char* value)>& handle)
{
    int longIndex = 0;
    int c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        if (c != 0) {
            std::string text = name + badOption;
            if (withChar)
                text += static_cast<char>(c);
            throw std::invalid_argument(text);
        }
        handle(parser.entry(longIndex).name, optarg);
    }
    return optind;
}

bool parseTrueFalse(const std::string& name, const char* option, const char* value)
{
    if (value && !strcmp(value, "true"))
        return true;
    if (value && !strcmp(value, "false"))
        return false;
    throw std::invalid_argument(name + ": set true or false for argument " + option);
}

const char* metricOutputArgument(const std::string& name, int argc, char** argv, int first)
{
    if (first >= argc)
        throw std::invalid_argument(name + ": missing output file");
    if (argc - first > 1)
        throw std::invalid_argument(name + ": extra argument after output");
    return argv[first];
}

void requireReferenceAndReads(const std::string& name, const AlgoSettings* settings)
{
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

int64 metricDecimal(const char* text)
{
    return strtoll(text, nullptr, 10);
}

void closeMetricFile(FILE*& file, const std::string& name, const std::string& path)
{
    if (!file)
        return;
    FILE* f = file;
    file = nullptr;
    // A write that failed earlier leaves the error flag; its errno is gone,
    // but the flush below usually fails the same way and tells why.
    int err = 0;
    if (fflush(f) != 0)
        err = errno;
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (!failed) {
        completeOutput(path);
        return;
    }
    discardOutput(path);
    const char* why = strerror(err ? err : EIO);
    if (name.empty())
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(), why);
    THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), why);
}

int fetchReferenceOrThrow(FAHandle* ref, const std::string& name, const char* contig, uint32 start, uint32 end,
                          char* buf)
{
    int got = ref->fetch(contig, start, end, buf);
    if (got < 0)
        THROW_ERROR(std::runtime_error, "%s: cannot fetch ref in contig %s at %u-%u\n", name.c_str(), contig, start + 1,
                    end);
    return got;
}
