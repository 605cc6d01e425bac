/*
 * Connects the BAM layer to CRAM code through function pointers: the setters store them, and the
 * open, create, check and release calls forward to them. Calls that must return a handle or writer
 * throw std::invalid_argument while their pointer is null, whereas the check and the release then
 * do nothing. The pointers are plain globals without a lock, so they must be set before other
 * threads make these calls.
 */
#include "readdata/bam/cramservices.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/errfmt.h"

namespace {

[[noreturn]] void unsupported(const std::string& path)
{
    THROW_ERROR(std::invalid_argument, "CRAM files are not supported yet: %s\n", path.c_str());
}

}  // namespace

bool is_cram_file(const char* path)
{
    if (!path)
        return false;
    // A file that cannot be opened also gives false, so false does not mean that a readable file
    // of another format exists.
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    // A file shorter than this is not taken for CRAM, even when it begins with the four letters.
    char head[26];
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    return got == sizeof head && memcmp(head, "CRAM", 4) == 0;
}

namespace {

CramOpener cramOpener = nullptr;

}  // namespace

// A later call replaces the earlier opener; null makes openCramFile() throw again.
void setCramOpener(CramOpener open)
{
    cramOpener = open;
}

BAMHandle* openCramFile(const std::string& path, FAHandle* reference, bool loadIndex, const std::string& indexFile)
{
    if (!cramOpener)
        unsupported(path);
    return cramOpener(path, reference, loadIndex, indexFile);
}

namespace {

CramWriterMaker cramWriterMaker = nullptr;
ParallelCramWriterMaker parallelCramWriterMaker = nullptr;
CramOutputChecker cramOutputChecker = nullptr;

}  // namespace

void setCramWriterMakers(CramWriterMaker writer, ParallelCramWriterMaker parallelWriter, CramOutputChecker check)
{
    cramWriterMaker = writer;
    parallelCramWriterMaker = parallelWriter;
    cramOutputChecker = check;
}

ReadWriter* createCramWriter(const std::string& path, FAHandle* reference,
                             const std::map<std::string, std::string>& options, int level, int basesPerContainer,
                             const std::string& indexPath)
{
    if (!cramWriterMaker)
        unsupported(path);
    return cramWriterMaker(path, reference, options, level, basesPerContainer, indexPath);
}

ParallelReadWriter* createParallelCramWriter(const std::string& path, int level,
                                             const std::map<std::string, std::string>& options, FAHandle* reference,
                                             const std::string& indexPath)
{
    if (!parallelCramWriterMaker)
        unsupported(path);
    return parallelCramWriterMaker(path, level, options, reference, indexPath);
}

void checkCramOutput(const std::map<std::string, std::string>& options, FAHandle* reference)
{
    // With no checker installed the options pass unexamined.
    if (cramOutputChecker)
        cramOutputChecker(options, reference);
}

namespace {

CramRefReleaser cramRefReleaser = nullptr;

}  // namespace

void setCramRefReleaser(CramRefReleaser release)
{
    cramRefReleaser = release;
}

void releaseCramRef(FAHandle* reference)
{
    if (cramRefReleaser)
        cramRefReleaser(reference);
}
