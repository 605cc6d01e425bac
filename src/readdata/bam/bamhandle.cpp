/*
 * Reads, checks and writes BAM records over a BGZF stream and serves them window by window. A
 * fetch state turns a contig window into index chunks, seeks to each in turn and reads until a
 * record lies past the window; a seek to a negative contig number walks the reads without
 * coordinates instead. Records go through the same checks whether they are viewed inside the
 * decompressed block or copied out. A view lasts only until the handle reads on. A clone has its
 * own stream but borrows the index and header, so the handle it came from must outlive it.
 */
#include "readdata/bam/bamhandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/hintfile.h"
#include "base/redact.h"
#include "readdata/bam/recordcheck.h"
#include "readdata/io/iohandle.h"

// Held while a dying clone adds its counters to those of the handle it came from, as clones may
// end on different threads.
std::mutex bamStatsMutex;

namespace {

// Header sizes a sane BAM never exceeds; a corrupt header must not ask for
// gigabytes.
constexpr int64 kMaxHeaderText = int64(1) << 31;
constexpr int64 kMaxContigs = int64(1) << 26;
// Bytes read before a buffer sized from a length field grows further.
constexpr size_t kReadStep = size_t(1) << 20;

// The environment is read once, on the first call. The constructor makes that call, so the
// destructor finds the value already there.
int64 dumpStats()
{
    static const int64 value = envNumber(kEnvBamCacheDumpStat, 0);
    return value;
}

// Error messages about damaged records pass contig numbers that may be out of range. Those, and a
// missing header, give "*" instead of a read outside the name table.
const char* contigName(const BamHeader* h, int32 tid)
{
    return h && tid >= 0 && tid < h->nTargets ? h->targetName[tid] : "*";
}

// A damaged record's position may be INT32_MAX: the one-based position in
// its message must not overflow.
long long oneBased(int32 pos)
{
    return static_cast<long long>(pos) + 1;
}

// Records without a contig come last, in any order among themselves; the
// others by contig number, then position.
inline bool outOfOrder(int32 prevTid, int32 prevPos, const BamRecord& r)
{
    // The cast turns -1 into 4294967295, which sorts last: contig 3 followed by -1 is in order, -1
    // followed by 3 is not. Equal positions on one contig are in order.
    return static_cast<uint32>(r.tid) < static_cast<uint32>(prevTid) ||
           (r.tid == prevTid && r.tid >= 0 && r.pos < prevPos);
}

}  // namespace

// ---- BAMHandle ----

BAMHandle::BAMHandle(const std::string& path, const char* formatName) : path(path), formatName(formatName)
{
    dumpStats();
}

// With statistics on, a clone adds its counters to its source's, and a handle without a sink
// prints its own if it made any fill. The header is freed here in either case, the index only by
// the handle that owns it.
BAMHandle::~BAMHandle()
{
    if (dumpStats() != 0) {
        if (statsSink) {
            std::lock_guard<std::mutex> lock(bamStatsMutex);
            for (int k = 0; k < N_COUNTERS; ++k)
                statsSink[k] += counters()[k];
        } else if (fills > 0) {
            fprintf(stderr,
                    "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                    static_cast<long>(fills), static_cast<long>(seeks), static_cast<long>(fseeks),
                    static_cast<long>(records), static_cast<long>(skipped), static_cast<long>(dropped),
                    static_cast<long>(fetched), redactSecrets(path).c_str());
        }
    }
    if (header) {
        destroyBamHeader(header);
        free(header);
    }
    if (ownsIndex)
        delete index;
}

bool BAMHandle::setIndex(BamIndexBase* idx)
{
    index = idx;
    ownsIndex = 1;
    return true;
}

// The header is read on first use. BAMImpl's reader rewinds the stream to do so, so the first call
// has to come before record reading starts; later calls leave the position alone.
BamHeader* BAMHandle::getHeader()
{
    if (!header)
        readHeader();
    return header;
}

// Index and header may arrive in either order, so both setIndex and readHeader call this, and the
// test happens once both are present. A clone only borrows its index and skips it.
void BAMHandle::checkIndexAgainstHeader()
{
    BamIndex* bai = dynamic_cast<BamIndex*>(index);
    if (!bai || !header || !ownsIndex || bai->sourceFile().empty())
        return;
    if (bai->n_ref != header->nTargets)
        throw std::invalid_argument(
            ERROR_TEXT("Incorrect bam index file format for file %s\n", bai->sourceFile().c_str()) +
            formatMessage("It indexes %d contigs, the header of %s lists %d: the index is of another file (samtools "
                          "index makes a new one).\n",
                          bai->n_ref, shownPath(path).c_str(), header->nTargets));
}

// ---- fetch states ----

BAMHandle::FetchState::~FetchState()
{
    freeBamRecord(current);
}

bool BAMHandle::FetchState::readNext()
{
    if (handle->readRecord(&current) > 0) {
        ++handle->records;
        return true;
    }
    return false;
}

// Loads the first record of a state that has already been positioned: the next one in the file for
// reads without coordinates, the first that fits the window otherwise. When there is none, current
// ends up null.
void BAMHandle::FetchState::prime()
{
    if (!handle)
        return;
    if (tid < 0) {
        if (!readNext())
            release();
        return;
    }
    if (!next())
        release();
}

void BAMHandle::FetchState::release()
{
    freeBamRecord(current);
    current = nullptr;
}

BAMImpl::FetchState::~FetchState()
{
    freeBamRecord(lookahead);
    freeBamRecord(owned);
    // Here current points at the view or at the owned record, never at storage of its own. The
    // base destructor runs next and frees current, so without this line it would free the owned
    // record twice or free memory that is no heap record.
    current = nullptr;
}

// The record comes as a view into the block where possible and as a copy in the owned record
// otherwise. Checking it already finds the read group tag and the alignment end, so both are
// marked as known and need no second walk.
bool BAMImpl::FetchState::readNext()
{
    BAMImpl* bam = static_cast<BAMImpl*>(handle);
    current = bam->readRecordInPlace(view, &owned, &readGroupTag, &currentEnd);
    if (!current) {
        if (unplacedWalk)
            checkUnplacedCount();
        return false;
    }
    readGroupKnown = true;
    endKnown = true;
    ++handle->records;
    // A good record shows that the index led to a real record boundary. From here on a read
    // failure is reported as plain corruption, no longer as a possible mismatch between index and
    // file.
    bam->atIndexOffset = false;
    checkOrder(*current);
    return true;
}

// A file cut between two records ends like a complete one, so the loss shows only in the count. If
// 1000 records had been read when the walk began and 1400 at its end, 400 were found; an index
// that counts 500 makes this throw. More reads than counted are accepted, and an index without a
// count is not consulted. The flag is cleared first, so a walk is judged once.
void BAMImpl::FetchState::checkUnplacedCount()
{
    unplacedWalk = false;
    const BamIndex* bai = dynamic_cast<const BamIndex*>(handle->index);
    const uint64 read = static_cast<uint64>(handle->records - recordsBeforeUnplaced);
    if (!bai || !bai->noCoorCounted || read >= bai->n_no_coor)
        return;
    char reason[200];
    snprintf(
        reason, sizeof reason,
        "truncated or not matching its index: the index counts %llu reads without coordinates, the file holds %llu",
        static_cast<unsigned long long>(bai->n_no_coor), static_cast<unsigned long long>(read));
    THROW_ERROR(std::runtime_error, "Failed to read %s: %s\n", redactSecrets(handle->path).c_str(), reason);
}

// Only the pointer is dropped. The view and the owned record belong to the state and are used
// again by the next read, whereas the base version frees the record.
void BAMImpl::FetchState::release()
{
    current = nullptr;
}

void BAMImpl::FetchState::checkOrder(const BamRecord& r)
{
    if (havePrev && outOfOrder(prevTid, prevPos, r))
        reportDisorder(r);
    prevTid = r.tid;
    prevPos = r.pos;
    havePrev = true;
}

void BAMImpl::FetchState::reportDisorder(const BamRecord& r)
{
    const BamHeader* h = static_cast<BAMImpl*>(handle)->checkHeader();
    THROW_ERROR(std::runtime_error, "Read %s in bam file %s is not sorted: %s:%d after %s:%d\n",
                printableReadName(r).c_str(), redactSecrets(handle->path).c_str(), contigName(h, r.tid), r.pos + 1,
                contigName(h, prevTid), prevPos + 1);
}

// A window that ends because another contig begins would silently miss reads if the old contig
// resumed later. One more record is read to catch that: contig 3 followed by contig 2 is reported
// as disorder. The stream then returns to where it stood, so the extra read does not move the
// fetch. After this call current may view a replaced block and must not be used.
void BAMImpl::FetchState::checkAfterContigEnd()
{
    BAMImpl* bam = static_cast<BAMImpl*>(handle);
    int64 here = bam->tell();
    // Reading on may overwrite the block the current record lies in.
    const int32 lastTid = current->tid, lastPos = current->pos;
    if (bam->readRecord(&lookahead) > 0 && outOfOrder(lastTid, lastPos, *lookahead)) {
        prevTid = lastTid;
        prevPos = lastPos;
        reportDisorder(*lookahead);
    }
    if (bam->file->seek(here, SEEK_SET) < 0)
        THROW_ERROR(std::runtime_error, "Failed to set file offset %ld for %s\n", static_cast<long>(here >> 16),
                    bam->path.c_str());
}

// Positions the state on a new window and loads its first record, leaving current null if there is
// none. The index is needed even for a window that continues the last one. Window ends are
// exclusive, and records starting before newLoadedUpTo are taken as already delivered.
void BAMImpl::FetchState::seek(int newTid, int newStart, int newEnd, int newLoadedUpTo)
{
    if (!handle)
        return;
    BamIndex* bai = dynamic_cast<BamIndex*>(handle->index);
    if (!bai)
        THROW_ERROR(std::runtime_error, "Index not loaded for BAM file %s\n", handle->path.c_str());
    ++handle->fills;
    if (newTid < 0) {
        // Only the change from a contig to the reads without coordinates moves the stream. A
        // repeated call with a negative number keeps the current record and the position, so the
        // walk goes on where it was.
        if (tid >= 0) {
            BAMImpl* bam = static_cast<BAMImpl*>(handle);
            if (bam->seekToUnmapped() < 0) {
                // The index points past what the file holds.
                char reason[160];
                snprintf(reason, sizeof reason,
                         "truncated or not matching its index: the unmapped reads at byte %ld cannot be reached",
                         static_cast<long>(bai->unmappedOffset(0).first >> 16));
                THROW_ERROR(std::runtime_error, "Failed to read %s: %s\n", redactSecrets(bam->path).c_str(), reason);
            }
            bam->atIndexOffset = true;
            havePrev = false;
            unplacedWalk = true;
            // The baseline has to be taken before the first read, because that read may already
            // meet the end of the file and compare the count.
            recordsBeforeUnplaced = handle->records;
            if (!readNext())
                release();
        }
        tid = newTid;
        start = end = loadedUpTo = 0;
        chunkIndex = -1;
        return;
    }
    // A fill reads until no record is left; one left by a fill that threw
    // may view a block the seek replaces.
    current = nullptr;
    unplacedWalk = false;
    // A window that starts exactly where the last one ended needs no index query. After 1000-2000,
    // a seek to 2000-3000 with 2000 as the loaded limit goes on behind the last delivered record.
    // The chunk is left open at its end, so the walk stops at a position, another contig or the
    // end of the file. With no saved offset the index is asked.
    if (newTid == tid && end == newLoadedUpTo && newLoadedUpTo == newStart && savedOffset > 0) {
        chunks.assign(1, Chunk{static_cast<uint64>(savedOffset), ~static_cast<uint64>(0)});
    } else {
        chunks.clear();
        bai->query(newTid, newStart, newEnd, chunks);
        savedOffset = 0;
    }
    tid = newTid;
    start = newStart;
    end = newEnd;
    loadedUpTo = newLoadedUpTo;
    chunkIndex = -1;
    if (!nextChunk())
        release();
}

// Seeks to the next chunk and lets next() look for a record in it; next() in turn calls this when
// a chunk is used up. The index moves forward on each call, so the two end after the last chunk at
// the latest.
bool BAMImpl::FetchState::nextChunk()
{
    ++chunkIndex;
    if (chunkIndex >= static_cast<int32>(chunks.size()))
        return false;
    BAMImpl* bam = static_cast<BAMImpl*>(handle);
    ++bam->seeks;
    int64 before = bam->tell();
    const Chunk& c = chunks[static_cast<size_t>(chunkIndex)];
    if (!bam->file || bam->file->seek(static_cast<int64>(c.beg), SEEK_SET) < 0)
        THROW_ERROR(std::runtime_error, "Failed to set file offset %ld for %s\n", static_cast<long>(c.beg >> 16),
                    bam->path.c_str());
    // The upper bits of a virtual offset are the byte where a compressed block starts, the lower
    // 16 the place inside the block. Going from 0x50010 to 0x50200 stays in block 5 and is not
    // counted as a file seek; going to 0x60000 is.
    if ((before >> 16) != (bam->tell() >> 16))
        ++bam->fseeks;
    bam->atIndexOffset = true;
    // Order is checked only along a stretch read without a jump, so the first record after a seek
    // has no predecessor to be compared with.
    havePrev = false;
    return next();
}

// Reads on until a record overlaps the window, and returns false once none can follow. Records
// that lie before the window count as skipped, the one that shows its end as dropped. The tests
// rely on coordinate order, which readNext checks on the way.
bool BAMImpl::FetchState::next()
{
    BGZFHandle* file = static_cast<BAMImpl*>(handle)->file;
    for (;;) {
        if (chunkIndex < 0 || chunkIndex >= static_cast<int32>(chunks.size()))
            return false;
        const Chunk& c = chunks[static_cast<size_t>(chunkIndex)];
        if (static_cast<uint64>(file->virtualOffset()) >= c.end) {
            if (current && current->pos >= end) {
                ++handle->dropped;
                return false;
            }
            return nextChunk();
        }
        if (!readNext())
            return false;
        BamRecord* r = current;
        if (r->tid > tid || r->tid < 0) {
            ++handle->dropped;
            checkAfterContigEnd();
            return false;
        }
        // A chunk can begin with records of an earlier contig; they are passed over, since the
        // wanted contig may still follow.
        if (r->tid < tid) {
            ++handle->skipped;
            continue;
        }
        // readNext found the end on its check's walk.
        int32 recEnd = currentEnd;
        // An alignment that covers no reference base counts as one base long. A read at 100 would
        // otherwise end at 100 and fail the overlap test against a window starting at 100; with an
        // end of 101 it passes.
        if (recEnd == r->pos)
            recEnd = r->pos + 1;
        if (r->pos >= end) {
            ++handle->dropped;
            return false;
        }
        // With a window starting at 1000, a read over 950-1050 overlaps it. It is kept if the
        // loaded limit is 900, and skipped if the limit is 1000, because an earlier window has
        // delivered it.
        if (!(recEnd > start && r->pos >= loadedUpTo)) {
            ++handle->skipped;
            continue;
        }
        // Later chunks of a coordinate-sorted file hold no further record of
        // this window once the window's start is reached.
        if (r->pos >= start && chunkIndex + 1 < static_cast<int32>(chunks.size()))
            chunks.resize(static_cast<size_t>(chunkIndex) + 1);
        // The offset moves only behind a delivered record. The record that ends the window is
        // therefore read again by an adjoining window, to which it may belong.
        savedOffset = file->virtualOffset();
        return true;
    }
}

// ---- BAMImpl ----

BAMImpl::BAMImpl(const std::string& path) : BAMHandle(path, "BAM") {}

// A destructor has no way to report a failed close, so the result is dropped here. Code that
// writes has to call close() itself to learn that the last bytes did not reach the file.
BAMImpl::~BAMImpl()
{
    if (file) {
        file->close();
        delete file;
        file = nullptr;
    }
}

void BAMImpl::fail(const char* format, const char* reason)
{
    throw std::runtime_error(formatMessage(format, shownPath(shownName.empty() ? path : shownName).c_str(), reason));
}

int BAMImpl::open(const char* mode)
{
    BGZFHandle* f = new BGZFHandle();
    if (f->open(path.c_str(), mode) != 0) {
        std::string reason = f->strerror();
        // When the handle recorded no error of its own, the failure came from the system and errno
        // gives the better reason.
        if (errno != 0 && f->error() == 0)
            reason = errorText(errno);
        delete f;
        fail(ERROR_FORMAT("Failed to open %s: %s\n"), reason.c_str());
    }
    file = f;
    return 0;
}

// The handle is deleted and cleared before a failure is thrown, so neither the destructor nor a
// second call closes it again. Closing a closed file returns 0.
int BAMImpl::close()
{
    if (!file)
        return 0;
    int r = file->close();
    std::string reason = r != 0 ? file->strerror() : "";
    delete file;
    file = nullptr;
    if (r != 0)
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), reason.c_str());
    return 0;
}

int BAMImpl::flush()
{
    if (file && file->flush() != 0)
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), file->strerror());
    return 0;
}

int64 BAMImpl::tell()
{
    return file ? file->virtualOffset() : 0;
}

int BAMImpl::setThreads(thread_coop* pool, BGZFHandle::BlockCallback callback, void* data)
{
    return file ? file->setThreads(pool, callback, data) : 0;
}

// Opens a second stream on the same file, with a position of its own. Index and header are
// borrowed, and the counters of the clone flow back into this handle when it ends. A handle
// without an open file gives null.
BAMHandle* BAMImpl::clone()
{
    if (!file)
        return nullptr;
    IOHandle* d = file->dup();
    BGZFHandle* b = dynamic_cast<BGZFHandle*>(d);
    if (!b || b->error() != 0) {
        std::string reason = b ? b->strerror() : file->strerror();
        delete d;
        fail(ERROR_FORMAT("Failed to re-open %s: %s\n"), reason.c_str());
    }
    BAMImpl* c = new BAMImpl(path);
    c->file = b;
    c->index = index;
    c->ownsIndex = 0;
    c->sourceHeader = checkHeader();
    c->statsSink = counters();
    return c;
}

BAMHandle::FetchState* BAMImpl::newFetchState()
{
    BAMImpl::FetchState* s = new BAMImpl::FetchState(this);
    // A fresh state counts as standing on a contig. A first seek to a negative number is then a
    // change and positions the stream, instead of being taken for a repeated call.
    s->tid = 0;
    return s;
}

int BAMImpl::readExactly(void* buf, size_t n)
{
    ssize_t got = file->read(buf, n);
    return got == static_cast<ssize_t>(n) ? 0 : -1;
}

// Each step at most doubles the text, beginning with 1 MiB, so memory stays in proportion to the
// bytes that arrived. For 5 MiB the size grows to 1, 2, 4 and then 5 MiB. A short read ends it
// with -1.
int BAMImpl::readGrowing(size_t n, std::string& out)
{
    out.clear();
    while (out.size() < n) {
        size_t step = std::min(n - out.size(), std::max(out.size(), kReadStep));
        size_t at = out.size();
        out.resize(at + step);
        if (readExactly(&out[at], step) != 0)
            return -1;
    }
    return 0;
}

// Parses from the start of the file and leaves the stream at the first record. The new header is
// built apart from the current one, which stays in place if the file's header proves invalid.
int BAMImpl::readHeader()
{
    if (!file)
        fail(ERROR_FORMAT("Failed to read %s: %s\n"), "file is not open");
    if (file->seek(0, SEEK_SET) < 0)
        fail(ERROR_FORMAT("Failed to rewind %s: %s\n"), file->strerror());
    char magic[4];
    ssize_t got = file->read(magic, 4);
    if (got < 0)
        fail(ERROR_FORMAT("Failed to read %s: %s\n"), file->strerror());
    if (got < 4 || memcmp(magic, "BAM\1", 4) != 0)
        THROW_ERROR(std::runtime_error, "Invalid BAM header from file %s\n", path.c_str());

    BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    // Frees the unfinished header and throws, so the code after a call runs only when its test
    // passed. A stream error takes precedence over calling the header invalid, since the data may
    // be fine.
    auto invalid = [&]() {
        destroyBamHeader(h);
        free(h);
        if (file->error() != 0)
            fail(ERROR_FORMAT("Failed to read %s: %s\n"), file->strerror());
        THROW_ERROR(std::runtime_error, "Invalid BAM header from file %s\n", path.c_str());
    };
    uint8 word[4];
    if (readExactly(word, 4) != 0)
        invalid();
    int32 textLen = static_cast<int32>(loadLE32(word));
    if (textLen < 0 || textLen >= kMaxHeaderText)
        invalid();
    // Lengths and counts come from the file: buffers grow with the bytes
    // that really arrive, so a damaged field cannot ask for gigabytes.
    std::string text;
    if (readGrowing(static_cast<size_t>(textLen), text) != 0)
        invalid();
    // NUL bytes may pad the end of the text; one with more text after it
    // cuts the header short for every reader that takes it as a string.
    size_t nul = text.find('\0');
    if (nul != std::string::npos && text.find_first_not_of('\0', nul) != std::string::npos) {
        destroyBamHeader(h);
        free(h);
        throw std::runtime_error(
            formatMessage(ERROR_FORMAT("Invalid BAM header from file %s\n"), path.c_str()) +
            formatMessage("NUL byte in the header text at byte %lu\n", static_cast<unsigned long>(nul)));
    }
    h->textLen = static_cast<uint32>(textLen);
    h->text = static_cast<char*>(malloc(text.size() + 1));
    if (!h->text)
        invalid();
    memcpy(h->text, text.data(), text.size());
    h->text[textLen] = '\0';
    if (readExactly(word, 4) != 0)
        invalid();
    int32 n = static_cast<int32>(loadLE32(word));
    if (n < 0 || n > kMaxContigs)
        invalid();
    std::vector<char*> names;
    std::vector<uint32> lengths;
    auto readContigs = [&]() {
        for (int32 i = 0; i < n; ++i) {
            if (readExactly(word, 4) != 0)
                return false;
            int32 nameLen = static_cast<int32>(loadLE32(word));
            // The length includes the terminating NUL, so "chr1" has 5 and even an empty name has
            // 1. Zero is therefore invalid, as is a negative value or a name above 1 MiB.
            if (nameLen <= 0 || nameLen > (1 << 20))
                return false;
            names.push_back(static_cast<char*>(malloc(static_cast<size_t>(nameLen) + 1)));
            if (!names.back() || readExactly(names.back(), static_cast<size_t>(nameLen)) != 0)
                return false;
            names.back()[nameLen] = '\0';
            if (readExactly(word, 4) != 0)
                return false;
            lengths.push_back(loadLE32(word));
        }
        return true;
    };
    bool complete = readContigs();
    // Names read before a failure are moved into the header too, so that freeing the header frees
    // them. If the last name has no length yet, the zeroed array covers it. The extra element
    // keeps the request above zero bytes, for which calloc may return null and look like a
    // failure.
    h->nTargets = static_cast<int32>(names.size());
    h->targetName = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(calloc(names.size() + 1, sizeof(uint32)));
    if (h->targetName && h->targetLen) {
        std::copy(names.begin(), names.end(), h->targetName);
        std::copy(lengths.begin(), lengths.end(), h->targetLen);
    } else {
        for (char* name : names)
            free(name);
        h->nTargets = 0;
        complete = false;
    }
    if (!complete)
        invalid();
    if (file->error() != 0)
        invalid();
    // Records name their contigs by number in the binary list: an empty one
    // under @SQ text lines is a damaged header, not a stale index.
    if (n == 0 && (strncmp(h->text, "@SQ\t", 4) == 0 || strstr(h->text, "\n@SQ\t"))) {
        destroyBamHeader(h);
        free(h);
        throw std::runtime_error(formatMessage(ERROR_FORMAT("Invalid BAM header from file %s\n"), path.c_str()) +
                                 "its text has @SQ lines but its binary contig list is empty (n_ref 0)\n");
    }
    // Only a header that passed the tests above replaces the old one, and pointers to the old one
    // end here. skipHeader sets the member aside first for this reason.
    if (header) {
        destroyBamHeader(header);
        free(header);
    }
    header = h;
    checkIndexAgainstHeader();
    return 0;
}

// Writes the binary form that readHeader parses. A name's length counts its NUL, so "chr1" is
// stored as 5 followed by five bytes. The text goes out with its length and no added terminator.
int BAMImpl::writeHeader()
{
    if (!file || !header)
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), "no header");
    std::string out("BAM\1", 4);
    appendLE32(out, header->textLen);
    if (header->textLen > 0)
        out.append(header->text, header->textLen);
    appendLE32(out, static_cast<uint32>(header->nTargets));
    for (int32 i = 0; i < header->nTargets; ++i) {
        size_t len = strlen(header->targetName[i]) + 1;
        appendLE32(out, static_cast<uint32>(len));
        out.append(header->targetName[i], len);
        appendLE32(out, header->targetLen[i]);
    }
    if (file->write(out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), file->strerror());
    flush();
    return 0;
}

// Brings the stream to the first record by parsing the header again and discarding the result. The
// existing header object has to survive, because clones and callers may hold its address; it is
// put back after a failure as well.
int BAMImpl::skipHeader()
{
    BamHeader* kept = header;
    header = nullptr;
    int r;
    try {
        r = readHeader();
    } catch (...) {
        header = kept;
        throw;
    }
    destroyBamHeader(header);
    free(header);
    header = kept;
    return r;
}

// The first 36 bytes are the block size and the fixed fields. A block size of 232 means 236 bytes
// in the stream and 200 bytes of data. If the record does not lie whole in the current block, or
// its size is below 32, nothing has been consumed, and the copying reader starts over at the same
// byte and reports the damage. Returns null only at the end of the file.
BamRecord* BAMImpl::readRecordInPlace(BamRecord& view, BamRecord** slot, const uint8_t** readGroup, int32* end)
{
    bool failed;
    if (const uint8* in = file->view(36, failed)) {
        int32 blockSize = static_cast<int32>(loadLE32(in));
        if (blockSize >= 32 && (in = file->view(4 + static_cast<size_t>(blockSize), failed))) {
            view.unpackCore(in + 4);
            // The record is only read through the view; the block stays
            // unchanged until the handle reads on.
            view.data = const_cast<uint8*>(in + 36);
            view.capacity = blockSize - 32;
            file->consume(4 + static_cast<size_t>(blockSize));
            finishRecord(&view, blockSize, readGroup, end);
            return &view;
        }
    } else if (failed) {
        failRead();
    }
    return readRecordCopy(slot, readGroup, end) > 0 ? *slot : nullptr;
}

int BAMImpl::readRecord(BamRecord** slot)
{
    return readRecordCopy(slot, nullptr, nullptr);
}

// Fills the record in the slot, making one if the slot is empty, and reuses its buffer from call
// to call. The record stays in the slot when this throws, so the caller frees it. Returns the
// bytes taken from the stream, or 0 at the end.
int BAMImpl::readRecordCopy(BamRecord** slot, const uint8_t** readGroup, int32* end)
{
    if (!*slot)
        *slot = newBamRecord();
    BamRecord* r = *slot;
    // Most records lie inside one block: they are taken from it in place.
    bool failed;
    if (const uint8* in = file->view(36, failed)) {
        int32 blockSize = static_cast<int32>(loadLE32(in));
        if (blockSize >= 32 && (in = file->view(4 + static_cast<size_t>(blockSize), failed))) {
            int32 dataLen = blockSize - 32;
            if (dataLen > r->capacity && !r->reserve(dataLen))
                failRead();
            r->unpackCore(in + 4);
            // A new record has no buffer yet, and a bare 32-byte record needs none.
            if (dataLen > 0)
                memcpy(r->data, in + 36, static_cast<size_t>(dataLen));
            file->consume(4 + static_cast<size_t>(blockSize));
            return finishRecord(r, blockSize, readGroup, end);
        }
    } else if (failed) {
        failRead();
    }
    uint8 head[36];
    ssize_t got = file->read(head, 4);
    // No byte at all at a record boundary is the one regular end of the file. One to three bytes,
    // or incomplete fixed fields, mean that it was cut inside a record.
    if (got == 0)
        return 0;
    if (got != 4 || file->read(head + 4, 32) != 32)
        failRead();
    int32 blockSize = static_cast<int32>(loadLE32(head));
    if (blockSize < 32)
        failRead();
    r->unpackCore(head + 4);
    int32 dataLen = blockSize - 32;
    // The buffer grows with the bytes that arrive: a damaged block size in
    // a short file must not allocate gigabytes first.
    for (int64 have = 0; have < dataLen;) {
        int64 step = std::min<int64>(dataLen - have, std::max<int64>(have, kReadStep));
        if (have + step > r->capacity && !r->reserve(have + step))
            failRead();
        if (file->read(r->data + have, static_cast<size_t>(step)) != step)
            failRead();
        have += step;
    }
    return finishRecord(r, blockSize, readGroup, end);
}

// The checks and derived lengths of a record whose bytes were just read.
int BAMImpl::finishRecord(BamRecord* r, int32 blockSize, const uint8_t** readGroup, int32* end)
{
    int32 dataLen = blockSize - 32;
    r->dataLen = dataLen;
    // What the name, CIGAR, bases and qualities leave over belongs to the tags. With 300 data
    // bytes, a name of 20, 3 CIGAR operations and 151 bases, that is 300 - 12 - 20 - 151 - 76 =
    // 41. The sum is done in 64 bits because the lengths come from the file and could overflow 32.
    int64 aux = static_cast<int64>(dataLen) - 4 * static_cast<int64>(r->nCigar) - r->qnameLen - r->seqLen -
                (static_cast<int64>(r->seqLen) + 1) / 2;
    // A record whose fixed lengths exceed its data would make every later
    // walk read outside the buffer.
    if (aux < 0 || r->seqLen < 0)
        failRead();
    r->auxLen = static_cast<int32>(aux);
    // Every record is checked before anything walks it: a damaged one ends
    // the run, as skipping it (or the rest of its contig) would lose reads
    // without a word and copying it would write what other readers refuse.
    if (const BamHeader* h = checkHeader()) {
        // As unsigned numbers -1 + 1 is 0, and numbers below -1 pass every count.
        uint32 n = static_cast<uint32>(h->nTargets);
        // With 25 contigs, number 24 gives 25 and passes, while 25 gives 26 and is refused. This
        // test must precede the next ones, which use the numbers to index the length table.
        if (static_cast<uint32>(r->tid) + 1 > n || static_cast<uint32>(r->mtid) + 1 > n)
            rejectContig(*r);
        if (r->tid >= 0 && r->pos > 0 && static_cast<uint32>(r->pos) > h->targetLen[r->tid])
            rejectRecord(*r, "position past the end of its contig");
        if (r->mtid >= 0 && r->mpos > 0 && static_cast<uint32>(r->mpos) > h->targetLen[r->mtid])
            rejectRecord(*r, "mate position past the end of its contig");
    }
    if (const char* problem = recordcheck::check(*r, readGroup, end))
        rejectRecord(*r, problem);
    return blockSize + 4;
}

void BAMImpl::failRead()
{
    // The disk or the connection failed: that is the cause, not the file.
    if (file->streamError() != 0)
        fail(ERROR_FORMAT("Failed to read %s: %s\n"), file->strerror());
    char reason[160];
    if (atIndexOffset)
        snprintf(reason, sizeof reason,
                 "corrupted or truncated where its index points (byte %ld): the index does not match the file, or "
                 "the file is damaged there",
                 static_cast<long>(tell() >> 16));
    else
        snprintf(reason, sizeof reason, "corrupted or truncated at byte %ld", static_cast<long>(tell() >> 16));
    fail(ERROR_FORMAT("Failed to read %s: %s\n"), reason);
}

// Repeats the test on the read's own contig to choose the message. The second message can name
// that contig, as only the mate's number is wrong by then.
void BAMImpl::rejectContig(const BamRecord& r)
{
    const BamHeader* h = checkHeader();
    if (static_cast<uint32>(r.tid) + 1 > static_cast<uint32>(h->nTargets))
        THROW_ERROR(std::runtime_error, "Corrupt bam: read %s has out of bound tid %d in bam file %s\n",
                    printableReadName(r).c_str(), r.tid, redactSecrets(path).c_str());
    THROW_ERROR(std::runtime_error, "Corrupt bam: read %s at %s:%lld has out of bound mate tid %d in bam file %s\n",
                printableReadName(r).c_str(), contigName(h, r.tid), oneBased(r.pos), r.mtid,
                redactSecrets(path).c_str());
}

void BAMImpl::rejectRecord(const BamRecord& r, const char* problem)
{
    THROW_ERROR(std::runtime_error, "Corrupt bam: read %s at %s:%lld in bam file %s: %s\n",
                printableReadName(r).c_str(), contigName(checkHeader(), r.tid), oneBased(r.pos),
                redactSecrets(path).c_str(), problem);
}

int BAMImpl::writeRecord(const BamRecord& record)
{
    int r = writeRecordParts(record, record.dataLen, record.data);
    if (r < 0)
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), file ? file->strerror() : "file is not open");
    return r;
}

// Takes the fixed fields and the variable data separately, so a caller can write other data than
// the record holds; the lengths in the fixed fields must then describe that data. Room for the
// whole record is requested before its first byte. Returns -1 on failure, which writeRecord turns
// into an exception.
int BAMImpl::writeRecordParts(const BamRecord& core, int dataLen, const uint8* data)
{
    if (!file)
        return -1;
    int32 blockSize = dataLen + 32;
    if (file->ensureRoom(static_cast<size_t>(4 + 32 + dataLen)) != 0)
        return -1;
    uint8 head[36];
    storeLE32(head, static_cast<uint32>(blockSize));
    core.packCore(head + 4);
    if (file->write(head, 36) != 36)
        return -1;
    if (dataLen > 0 && file->write(data, static_cast<size_t>(dataLen)) != dataLen)
        return -1;
    if (file->error() != 0)
        return -1;
    return blockSize + 4;
}

// Ownership passes before the checks, so the caller must not delete the index even when this
// throws. The size test needs an open file of known size: an index pointing at byte 5000000 of a
// file with 4000000 bytes is refused here.
bool BAMImpl::setIndex(BamIndexBase* idx)
{
    BAMHandle::setIndex(idx);
    if (!checkContigLengths(header))
        THROW_ERROR(std::runtime_error, "Failed to create bam index for BAM file %s, contig length out of range\n",
                    path.c_str());
    checkIndexAgainstHeader();
    BamIndex* bai = dynamic_cast<BamIndex*>(index);
    int64 size = bai && ownsIndex && file ? file->size() : -1;
    if (size > 0 && bai->lastBlock > static_cast<uint64>(size))
        // A file cut short (or an index of a longer file): found here, at
        // set-up, before any read of the lost part.
        throw std::invalid_argument(formatMessage(
            ERROR_FORMAT("Failed to read %s: truncated or not matching its index %s: the index points at byte %llu, "
                         "the file has %lld bytes\n"),
            redactSecrets(path).c_str(), redactSecrets(bai->sourceFile()).c_str(),
            static_cast<unsigned long long>(bai->lastBlock), static_cast<long long>(size)));
    return true;
}

int64 BAMImpl::recordCount()
{
    BamIndex* bai = dynamic_cast<BamIndex*>(index);
    return bai ? bai->recordCount() : 0;
}

// The index gives either the exact start of the reads without coordinates or a place from which to
// search for it. An exact answer with a negative offset means the start of the records, right
// after the header. Returns a negative value if the place cannot be reached.
int64 BAMImpl::seekToUnmapped()
{
    BamIndex* bai = dynamic_cast<BamIndex*>(index);
    if (!bai || !file)
        return -1;
    std::pair<int64, bool> where = bai->unmappedOffset(0);
    if (where.second && where.first < 0)
        return skipHeader();
    if (where.second)
        return file->seek(where.first, SEEK_SET);
    int64 r = file->seek(where.first, SEEK_SET);
    if (r < 0)
        return r;
    BamRecord* record = nullptr;
    // Holds the offset behind the last read that has a contig. The loop has to read one record too
    // many to find the border, so the final seek steps back in front of it; if no such read
    // exists, it is the end of the file.
    int64 last = tell();
    try {
        for (;;) {
            if (readRecord(&record) <= 0)
                break;
            if (record->tid < 0)
                break;
            last = tell();
        }
    } catch (...) {
        freeBamRecord(record);
        throw;
    }
    freeBamRecord(record);
    return file->seek(last, SEEK_SET);
}

// For "@HD\tVN:1.6\tSO:coordinate" the walk goes from tab to tab, passes VN and returns
// "coordinate". Fields match only right behind a tab, so the same letters inside another value do
// not count. A missing header, @HD line or SO field gives an empty string.
std::string headerSortOrder(const BamHeader* header)
{
    if (!header || !header->text)
        return "";
    // The header text may carry its terminator inside textLen.
    const std::string text(header->text, strnlen(header->text, header->textLen));
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        if (text.compare(at, 4, "@HD\t") == 0) {
            for (size_t field = at + 3; field < nl && text[field] == '\t';) {
                size_t next = text.find('\t', field + 1);
                if (next == std::string::npos || next > nl)
                    next = nl;
                if (text.compare(field + 1, 3, "SO:") == 0)
                    return text.substr(field + 4, next - field - 4);
                field = next;
            }
            return "";
        }
        at = nl + 1;
    }
    return "";
}

// samtools records its command line in the header of its output. A path with control characters,
// such as a tab or line break, would damage that text, so the option that suppresses the entry is
// added.
std::string samtoolsNoPg(const std::string& input)
{
    return escapeControls(input) == input ? "" : " --no-PG";
}

// Builds a command line for the user to run. The output takes a name that is still free beside the
// input, so that running it overwrites nothing; without one, only an explanation is returned.
// Indexing is chained so that it runs only after the first command succeeded.
std::string newBamHint(const std::string& lead, const std::string& input, const char* middle, const std::string& words,
                       const std::string& reference)
{
    const std::string made = freeNameBeside(input, {".bam", ".cram", ".sam"}, middle, ".bam", {".bai"});
    if (made.empty())
        return lead + noFreeNameText(input) + "\n";
    const std::string shown = shownShellWord(made);
    const std::string decode = reference.empty() ? std::string() : " --reference " + shownShellWord(reference);
    return lead + "samtools " + words + samtoolsNoPg(input) + decode + " -o " + shown + " " + shownShellWord(input) +
           " && samtools index " + shown + "\n";
}

std::string sortAndIndexHint(const std::string& path, const std::string& reference)
{
    return newBamHint("Sort it by coordinate, then index the sorted file: ", path, ".sorted", "sort", reference);
}
