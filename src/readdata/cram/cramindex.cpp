/*
 * Finds where a region's records begin in a CRAM file, and writes the indexes that make this
 * possible. On the reading side, the constructor loads either a .crai table or a .bai object, and
 * queries answer from whichever is present. On the writing side, slice entries gather in a queue.
 * Each flush turns them into .crai text and feeds the same entries to a BAI builder under
 * synthetic virtual offsets. Closing completes both files, and a shared finished flag keeps the
 * destructor from repeating what finish() already did.
 */
#include "readdata/cram/cramindex.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/env.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"

namespace {

// Read once per process: 0 prefers the .bai.
bool craiFirst()
{
    static const bool first = envNumber(kEnvCramIndexCraiFirst, 1) != 0;
    return first;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool endsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    // The length test must come first: for ".cra" against ".crai", 4 - 5 would wrap around to a
    // huge unsigned position.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

CramIndex::CramIndex(const std::string& path, FAHandle*, const char* buildMode, int32 nContigs,
                     const std::string& named)
    : BamIndexBase(path, buildMode)
{
    std::string crai = path + ".crai";
    if (!named.empty() && !isCramIndexName(named))
        throw std::invalid_argument(
            formatMessage(ERROR_FORMAT("Invalid cram index file name %s\n"), redactSecrets(named).c_str()));
    if (endsWith(named, ".crai"))
        crai = named;
    auto loadCrai = [&] {
        std::string why;
        if (cram_index_load(&table, &nslots, path.c_str(), &why, nContigs, crai.c_str()) != 0) {
            if (why.empty())
                throw std::invalid_argument(
                    formatMessage(ERROR_FORMAT("Failed to load index file %s\n"), redactSecrets(crai).c_str()));
            // The refusal's line, then why on the next.
            throw std::invalid_argument(
                formatMessage(ERROR_FORMAT("Failed to load index file %s\n"), redactSecrets(crai).c_str()) + why +
                "\n");
        }
    };
    // A named .crai skips the existence test, so failing to load it throws instead of falling back
    // to a .bai.
    if (endsWith(named, ".crai") || (named.empty() && craiFirst() && exists(crai))) {
        loadCrai();
        return;
    }
    if (endsWith(named, ".bai") || (named.empty() && exists(path + ".bai"))) {
        bai = new BamIndex(path, "0");
        try {
            bai->load(path.c_str(), named);
        } catch (...) {
            // A constructor that throws never runs its own destructor, so the half-loaded index
            // has to be freed here.
            delete bai;
            bai = nullptr;
            throw;
        }
        bai->print(stderr);
        return;
    }
    // Reached only when no name was given and no .bai exists: a .crai that was not preferred is
    // still better than no index.
    if (exists(crai)) {
        loadCrai();
        return;
    }
    throw std::invalid_argument(formatMessage(ERROR_FORMAT("Failed to find index file for %s, either .crai or .bai\n"),
                                              shownPath(path).c_str()) +
                                "Index it: samtools index " + shownShellWord(path) + "\n");
}

CramIndex::~CramIndex()
{
    cram_index_free(table, nslots);
    delete bai;
}

int CramIndex::query(int contig, int start, int end, BamIndexBase::IndexQueryResult* base)
{
    // The cast is unchecked, so callers must pass this class's own result type. Both fields are
    // reset first, so a reused result carries nothing over from an earlier query.
    auto* result = static_cast<IndexQueryResult*>(base);
    result->entry = nullptr;
    result->chunks.clear();
    if (table) {
        // The table holds 1-based starts, as flush() writes them, so a 0-based start of 99 is
        // looked up as 100.
        result->entry = cram_index_query(table, nslots, contig, start + 1, nullptr);
        return result->entry ? 0 : 1;
    }
    if (!bai)
        return 1;
    if (contig >= 0)
        return bai->query(contig, start, end, result->chunks);
    int64 at = bai->unmappedOffset(1).first;
    // Both ends are equal because this chunk marks a position to read on from, not a range.
    result->chunks.push_back(Chunk{static_cast<uint64>(at), static_cast<uint64>(at)});
    return 0;
}

bool isCramIndexName(const std::string& name)
{
    return endsWith(name, ".crai") || endsWith(name, ".bai");
}

CramIndexHelper::CramIndexHelper(const std::string& path, int32 nContigs, const char* name)
    : cramPath(path), nContigs(nContigs)
{
    if (!name) {
        crai = path + ".crai";
        baiPath = path + ".bai";
    } else if (!*name) {
        // Marking the helper finished makes finish() and the destructor return at once; entries
        // still queued by add() are dropped by flush(), which has no file to feed.
        finished = true;
        return;
    } else if (endsWith(name, ".bai")) {
        baiPath = name;
    } else if (endsWith(name, ".crai")) {
        crai = name;
    } else {
        throw std::invalid_argument(
            formatMessage(ERROR_FORMAT("Invalid cram index file name %s\n"), redactSecrets(name).c_str()));
    }
    if (!crai.empty()) {
        // Cleared so that a failure which sets no errno is reported as lack of memory, not with a
        // stale cause.
        errno = 0;
        // Through openForWriting: the name may be a staged one.
        int d = openForWriting(crai);
        craiFile = d < 0 ? nullptr : gzdopen(d, "wb");
        // When gzdopen fails it does not take over the descriptor, so it is closed here.
        if (!craiFile && d >= 0)
            ::close(d);
        if (!craiFile)
            throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to open file %s, %s\n"),
                                                   redactSecrets(crai).c_str(),
                                                   errno ? strerror(errno) : " Out of memory"));
    }
    // Created after the .crai is open: if that open throws, the destructor does not run and an
    // index allocated earlier would leak.
    if (!baiPath.empty())
        bai = new BamIndex(baiPath, nContigs);
}

CramIndexHelper::~CramIndexHelper()
{
    if (finished)
        return;
    try {
        flush();
    } catch (...) {
    }
    closeFiles(true);
}

void CramIndexHelper::add(const CramIndexEntry& entry)
{
    queue.push_back(entry);
    // Because the 1024th entry triggers a flush, a write failure can surface from add() as well as
    // from finish().
    if (queue.size() >= 1024)
        flush();
}

void CramIndexHelper::flush()
{
    for (const CramIndexEntry& e : queue) {
        if (craiFile) {
            // Five 32-bit numbers of up to 11 characters, one long of up to 20 and six separators
            // make at most 81 characters, so the line always fits.
            char text[96];
            int n = snprintf(text, sizeof text, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.contig, e.start + 1, e.span,
                             static_cast<long>(e.containerOffset), e.sliceOffset, e.sliceSize);
            line.append(text, static_cast<size_t>(n));
        }
        if (!bai)
            continue;
        // Several entries may describe one slice, so the ordinal advances only when the slice
        // offset changes and restarts with each container. For container 1000 with slice offsets
        // 200, 200, 900 the ordinals are 0, 0, 1, giving virtual offsets 65536000, 65536000 and
        // 65536001.
        if (e.containerOffset != lastContainer) {
            ordinal = 0;
            lastContainer = e.containerOffset;
            lastSlice = e.sliceOffset;
        } else if (e.sliceOffset != lastSlice) {
            ordinal++;
            lastSlice = e.sliceOffset;
        }
        uint64 voff = (static_cast<uint64>(e.containerOffset) << 16) + static_cast<uint64>(ordinal);
        // Built on the first entry because the builder needs the first slice's virtual offset.
        if (!builder)
            builder = new BamIndexHelper(bai, voff, true);
        lastOffset = voff;
        if (builder->add(e.contig, e.start, e.start + e.span, 0, voff, "") == -2) {
            // The builder printed which slice; the .bai is given up, the
            // .crai goes on.
            delete builder;
            builder = nullptr;
            // Set before the delete, since deleting the index is also what saves it.
            bai->status = -2;
            delete bai;
            bai = nullptr;
        }
    }
    // Emptied before the write, so a failed write is not followed by the same entries being added
    // again at close.
    queue.clear();
    if (craiFile && !line.empty()) {
        int wrote = gzwrite(craiFile, line.data(), static_cast<unsigned>(line.size()));
        if (wrote != static_cast<int>(line.size())) {
            int code = 0;
            const char* text = gzerror(craiFile, &code);
            line.clear();
            throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to write to file %s, %s\n"),
                                                   redactSecrets(crai).c_str(),
                                                   code == Z_ERRNO ? strerror(errno) : text));
        }
        line.clear();
    }
}

void CramIndexHelper::closeFiles(bool quiet)
{
    // Set before anything can fail: if this call throws, the destructor must not close the files a
    // second time.
    finished = true;
    std::string failure;
    if (craiFile) {
        // Closing writes out what zlib still buffers, so a full disk may show up only here.
        int r = gzclose(craiFile);
        craiFile = nullptr;
        if (r != Z_OK)
            failure = formatMessage(ERROR_FORMAT("Failed to write to file %s, %s\n"), redactSecrets(crai).c_str(),
                                    r == Z_ERRNO ? strerror(errno) : zError(r));
    }
    if (bai) {
        try {
            if (builder)
                builder->finish(lastOffset, 0);
        } catch (const std::exception& e) {
            // The first failure is the one reported, while the remaining steps still run and
            // release their objects.
            if (failure.empty())
                failure = e.what();
        }
        delete builder;
        builder = nullptr;
        if (quiet) {
            delete bai;  // saves it, printing a failure
        } else {
            try {
                BamIndex::closeAndDelete(bai);
            } catch (const std::exception& e) {
                if (failure.empty())
                    failure = e.what();
            }
        }
        bai = nullptr;
    }
    if (!failure.empty() && !quiet)
        throw std::runtime_error(failure);
}

void CramIndexHelper::finish()
{
    if (finished)
        return;
    try {
        flush();
    } catch (...) {
        // Closes quietly so that the flush failure, not a later one, reaches the caller.
        closeFiles(true);
        throw;
    }
    closeFiles(false);
}

void CramIndexHelper::merge_one(BamIndexBaseHelper*, int, uint64, int)
{
    // Slices enter this writer only through add(); both merge overrides throw before touching the
    // queue or the files.
    throw std::runtime_error(ERROR_FORMAT("CramIndexHelper::merge_one not implemented"));
}

void CramIndexHelper::merge(BamIndexBaseHelper*, uint64)
{
    throw std::runtime_error(ERROR_FORMAT("CramIndexHelper::merge not implemented"));
}
