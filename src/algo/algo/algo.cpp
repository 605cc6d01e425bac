/*
 * Checks that an algorithm supports the run's job mode, names index and temporary files, rebuilds
 * its command line, and keeps the table that maps algorithm names to builders. Temporary files
 * take one path: an engine adds its shard number to the name, then the shared function chooses
 * between the run directory and another folder and creates the file there. The builder table is
 * one static map, reached through a single accessor by registration, lookup and the end-of-run
 * pass.
 */
#include "algo/algo/algo.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "base/errfmt.h"
#include "base/redact.h"
#include "base/rundirectory.h"
#include "readdata/io/iohandle.h"

const char* jobModeName(int mode)
{
    switch (mode) {
    case JOB_TRAVERSAL:
        return "traversal";
    case JOB_SHARDED_TRAVERSAL:
        return "sharded traversal";
    case JOB_NON_TRAVERSAL:
        return "non-traversal";
    default:
        return nullptr;
    }
}

// The mask starts as 1, the bit of JOB_TRAVERSAL alone; another mode passes init() only once its
// bit is added.
Algo::Algo(AlgoSettings* settings, const char* name) : settings(settings), name(name ? name : ""), modeMask(1) {}

void Algo::init()
{
    int m = settings->jobMode;
    // The remainder keeps the shift inside the mask's 32 bits, since shifting by 32 or more is
    // undefined.
    if (modeMask & (1u << (static_cast<unsigned>(m) % 32)))
        return;
    char buf[256];
    // The unsigned comparison sends negative modes here too, so jobModeName() is asked only for 0
    // to 2 and its null never reaches %s.
    if (static_cast<unsigned>(m) > 2)
        snprintf(buf, sizeof(buf), "Algo %s unknown mode %d", name.c_str(), m);
    else
        snprintf(buf, sizeof(buf), "Algo %s does not support %s mode", name.c_str(), jobModeName(m));
    throw std::runtime_error(buf);
}

std::string Algo::indexBeside(const std::string& output, size_t) const
{
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(output, ".bam"))
        return output + ".bai";
    if (endsWith(output, ".cram"))
        return output + ".crai";
    const bool gz = endsWith(output, ".gz");
    // Dropping the compression suffix exposes the real type: "a.vcf.gz" becomes "a.vcf" and gives
    // "a.vcf.gz.tbi", while "a.vcf.bgz" gives "a.vcf.bgz.idx".
    std::string data = output.substr(0, output.size() - (gz ? 3 : endsWith(output, ".bgz") ? 4 : 0));
    if (endsWith(data, ".vcf") || endsWith(data, ".gvcf"))
        return output + (gz ? ".tbi" : ".idx");
    return std::string();
}

std::string Algo::vcfIndexBeside(const std::string& output)
{
    return output + (lastExtensionIsGz(output.c_str()) ? ".tbi" : ".idx");
}

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen, int* fd)
{
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    assert(base.size() > (size_t)slen);
    std::string path;
    int opened;
    RunDirectory& run = RunDirectory::current();
    if (dir.empty() || dir == run.path()) {
        opened = run.createFile(base, static_cast<size_t>(slen), path);
    } else {
        int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Receives the name of the created file; base was already taken from the parameter this
        // hides.
        std::string file;
        opened = dirFd < 0 ? -1 : createTempFileAt(dirFd, base, static_cast<size_t>(slen), file);
        // Saved before close(), which may overwrite errno.
        int err = errno;
        if (dirFd >= 0)
            close(dirFd);
        if (opened < 0)
            THROW_ERROR(std::runtime_error, "Failed to create temporary file in %s: %s\n", dir.c_str(), strerror(err));
        path = dir + "/" + file;
    }
    if (fd)
        *fd = opened;
    else
        close(opened);
    return path;
}

std::string Algo::commandLine(const AlgoSettings* settings, int argc, char** argv)
{
    std::string line = settings->cmdLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    // It goes into output headers: URLs among the words keep no secrets, and
    // a tab or line break in a word cannot split a header line.
    return escapeControls(redactSecrets(line));
}

void Algo::Engine::beginShard()
{
    spanStart = context->shard.start;
    spanEnd = context->shard.end;
}

std::string Algo::Engine::tempfile(const std::string& file, int slen, int* fd) const
{
    assert(file.size() > (size_t)slen);
    // For shard 7, "out.bam" with slen 4 becomes "out_7.bam", so the suffix to preserve is still
    // the last 4 characters.
    std::string name = file.substr(0, file.size() - slen) + "_" + std::to_string(context->shard.number) +
                       file.substr(file.size() - slen);
    return Algo::tempfile(algo->settings->tempDir, name, slen, fd);
}

void AlgoRegistry::add(const char* name, AlgoBuilder* builder)
{
    map()[name] = builder;
}

AlgoBuilder* AlgoRegistry::find(const char* name)
{
    // find() rather than [], which would add a null builder for an unknown name.
    auto it = map().find(name);
    return it == map().end() ? nullptr : it->second;
}

const AlgoRegistry::Map& AlgoRegistry::builders()
{
    return map();
}

void AlgoRegistry::endOfRun()
{
    // One builder may stand under several names, so those already called are remembered.
    std::vector<AlgoBuilder*> done;
    for (const auto& entry : map()) {
        AlgoBuilder* b = entry.second;
        if (std::find(done.begin(), done.end(), b) == done.end()) {
            done.push_back(b);
            b->endOfRun();
        }
    }
}

AlgoRegistry::Map& AlgoRegistry::map()
{
    // Built on first use, so it exists before the first static builder
    // registers, whatever the order of the units' initialisers.
    static Map registry;
    return registry;
}
