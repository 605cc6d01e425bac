// BGZF streams: opening a file (and the checks a reader makes of its first
// block and its end), the handle's life, reading blocks in place and
// seeking by virtual offset, and closing. The read-ahead ring is in
// bgzfhandlereadahead.cpp, the writer in bgzfhandlewriter.cpp, copies of
// whole blocks in bgzfhandlecopy.cpp (bgzfhandle_internal.h).

#include "readdata/io/bgzfhandle.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <unistd.h>
#include <zlib.h>

#include "base/endian.h"
#include "readdata/io/bgzfhandle_internal.h"
#include "readdata/io/crc32.h"
#include "readdata/io/mappedpages.h"

using namespace bgzf;

// The block helpers bgzfhandle_internal.h declares.
namespace bgzf {

uint8* threadScratch()
{
    thread_local std::unique_ptr<uint8[]> scratch;
    if (!scratch)
        scratch.reset(new uint8[BGZFHandle::kBlockRoom]);
    return scratch.get();
}

int checkHeader(const uint8* h)
{
    if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4))
        return 0;
    if (loadLE16(h + 10) != 6 || h[12] != 'B' || h[13] != 'C' || loadLE16(h + 14) != 2)
        return 0;
    int size = static_cast<int>(loadLE16(h + 16)) + 1;
    if (size < kHeaderSize + kTrailerSize)
        return 0;
    return size;
}

int inflateBody(libdeflate_decompressor* stream, const uint8* body, size_t rest, uint8* dest, size_t room)
{
    uint32 crc = loadLE32(body + rest - 8);
    uint32 isize = loadLE32(body + rest - 4);
    size_t actual = 0;
    if (isize > room ||
        libdeflate_deflate_decompress(stream, body, rest - kTrailerSize, dest, room, &actual) != LIBDEFLATE_SUCCESS ||
        actual != isize || fast_crc32(0, dest, isize) != crc)
        return -1;
    return static_cast<int>(isize);
}

}  // namespace bgzf

namespace {

// Compressors of closed writers, kept for the next writer of the same
// level: a run writing a part per shard would otherwise allocate a fresh
// one (hundreds of KiB, its first use page-faulting all of it) for every
// shard. A compressor keeps no state between blocks. The shelf knows the
// level of each compressor it made (a reopened handle may change its own
// before giving its compressor back); it keeps a few and frees the rest.
class CompressorShelf {
public:
    libdeflate_compressor* take(int level)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = kept.size(); i-- > 0;)
            if (levels[kept[i]] == level) {
                libdeflate_compressor* c = kept[i];
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
                return c;
            }
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        if (c)
            levels[c] = level;
        return c;
    }
    void give(libdeflate_compressor* c)
    {
        if (!c)
            return;
        std::lock_guard<std::mutex> hold(lock);
        if (kept.size() < kMostKept) {
            kept.push_back(c);
            return;
        }
        levels.erase(c);
        libdeflate_free_compressor(c);
    }

private:
    static constexpr size_t kMostKept = 16;
    std::mutex lock;
    std::vector<libdeflate_compressor*> kept;
    std::unordered_map<libdeflate_compressor*, int> levels;
};

// Never destroyed: a handle may close during the exit's destructors, after
// a static shelf would be gone.
CompressorShelf& compressorShelf()
{
    static CompressorShelf* shelf = new CompressorShelf;
    return *shelf;
}

// Set once by the driver's options, before any file is opened.
std::atomic<bool> missingEofAccepted(false);

// One warning per file, however many readers open it.
bool firstEofWarning(const std::string& path)
{
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> hold(lock);
    return warned.insert(path).second;
}

const char kMissingEofText[] = "EOF marker is absent: the file is truncated (--allow_missing_eof reads it anyway)";

// True when the `n` bytes of `head`, fewer than a block header, are the
// start of one: the file was cut inside its first header.
bool startsBlockHeader(const uint8* head, size_t n)
{
    static const uint8 fixed[] = {31, 139, 8, 4};
    for (size_t k = 0; k < n && k < sizeof fixed; ++k)
        if (k == 3 ? !(head[k] & 4) : head[k] != fixed[k])
            return false;
    // XLEN 6, then the BC subfield of length 2.
    static const uint8 extra[] = {6, 0, 'B', 'C', 2, 0};
    for (size_t k = 10; k < n && k < 10 + sizeof extra; ++k)
        if (head[k] != extra[k - 10])
            return false;
    return true;
}

// What `head` (the first `n` bytes of a file, 0 < n <= 32; all of it when
// n < 32) is when it is not the header of a BGZF block: empty when it is
// one. `coding` is the Content-Encoding a server sent the bytes with.
std::string describeNonBgzf(const uint8* head, size_t n, const std::string& coding)
{
    if (n >= static_cast<size_t>(kHeaderSize) && checkHeader(head) != 0)
        return std::string();
    // Bytes the server compressed for the transfer are not the file's,
    // whatever they look like: the server is what to mend.
    if (!coding.empty())
        return "not BGZF: the server compressed the transfer (Content-Encoding: " + coding +
               "), so these are not the file's own bytes: serve it without a content coding";
    // Shorter than any gzip member (a header and a trailer): cut short, not
    // of another kind. One byte of the magic is as much a start as two.
    if (n < static_cast<size_t>(kHeaderSize) && head[0] == 31 && (n < 2 || head[1] == 139)) {
        const std::string size = std::to_string(n) + (n == 1 ? " byte" : " bytes");
        return startsBlockHeader(head, n)
                   ? "truncated BGZF: the file ends after " + size + ", inside its first block header"
                   : "truncated gzip: the file ends after " + size + ", inside its header";
    }
    if (n >= 2 && head[0] == 31 && head[1] == 139)
        return "not BGZF but plain gzip (recompress it with bgzip)";
    // The first line or bytes, shown escaped: text is recognised by eye (SAM,
    // VCF, an HTML page served in place of the file), so is a magic number.
    size_t shown = 0;
    bool text = true;
    while (shown < n && head[shown] != '\n') {
        text &= head[shown] >= 0x20 ? head[shown] != 0x7f : head[shown] == '\t' || head[shown] == '\r';
        ++shown;
    }
    std::string first;
    for (size_t k = 0; k < shown; ++k) {
        static const char hex[] = "0123456789abcdef";
        const uint8 c = head[k];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            first += static_cast<char>(c);
        } else {
            first += "\\x";
            first += hex[c >> 4];
            first += hex[c & 15];
        }
    }
    return std::string("not BGZF: it begins with the ") + (text ? "text" : "bytes") + " \"" + first + "\"";
}

// Empty when `reader` (opened at the file's start) reads a BGZF file, else
// what the file is. Streams of unknown size are not looked at.
std::string formatProblem(BGZFHandle* reader, IOHandle* inner)
{
    if (reader->size() <= 0)
        return std::string();
    // A block header, and enough bytes to show what else the file is.
    uint8 head[32];
    size_t n = 0;
    while (n < sizeof head) {
        ssize_t got = inner->read(head + n, sizeof head - n);
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    if (inner->seek(0, SEEK_SET) != 0 || n == 0)
        return std::string();
    return describeNonBgzf(head, n, inner->transferCoding());
}

// False when `reader`, opened on `path`, lacks its end-of-file block and a
// truncated file is not accepted; true (after a warning) when it is.
bool endIsWhole(BGZFHandle* reader, const char* path)
{
    if (reader->endState() != 0)
        return true;
    if (!missingEofAccepted.load())
        return false;
    if (firstEofWarning(path))
        // A warning like the others: through the error catalogue it would
        // read "Error: Warning: ..." in a run that succeeds.
        fprintf(stderr, "Warning: %s: EOF marker is absent, the file may be truncated\n", path);
    return true;
}

// Set while openRawIOHandle opens a file: its caller reads the compressed
// bytes themselves (a plain gzip stream, an index), not BGZF blocks, so the
// end-of-file block is not asked of it.
thread_local bool openingRaw = false;

// Null when a reader opened on `path` may be read, else why not: what the
// file is when it is not BGZF, else a missing end-of-file block.
const char* refuseReader(BGZFHandle* reader, IOHandle* inner, const char* path, std::string& problem)
{
    problem = formatProblem(reader, inner);
    if (!problem.empty())
        return problem.c_str();
    return endIsWhole(reader, path) ? nullptr : kMissingEofText;
}

IOHandle* wrapBgzf(IOHandle* inner, const char* path)
{
    BGZFHandle* h = new BGZFHandle(inner);
    std::string problem;
    const char* why = openingRaw || inner->isWriting() ? nullptr : refuseReader(h, inner, path, problem);
    if (why) {
        std::string text = why;
        delete h;
        noteOpenFailure(EBADMSG, text);
        return nullptr;
    }
    return h;
}

// openIOHandle reads and writes ".gz" names through this wrapper.
const bool bgzfWrapperSet = (setBgzfWrapper(wrapBgzf), true);

}  // namespace

const uint8 BGZFHandle::kEofBlock[28] = {31, 139, 8,  4, 0, 0, 0, 0, 0, 255, 6, 0, 'B', 'C',
                                         2,  0,   27, 0, 3, 0, 0, 0, 0, 0,   0, 0, 0,   0};

IOHandle* openRawIOHandle(const char* path, const char* mode)
{
    openingRaw = true;
    IOHandle* h = openIOHandle(path, mode);
    openingRaw = false;
    if (BGZFHandle* b = dynamic_cast<BGZFHandle*>(h)) {
        h = b->releaseInner();
        delete b;
    }
    return h;
}

BGZFHandle::BGZFHandle()
    : IOHandle(false), inner(nullptr), errorFlags(0), level_(-1), compressor(nullptr), decompressor(nullptr),
      block(new uint8[kBlockRoom]), cacheBlock(new uint8[kBlockRoom]), pool(nullptr), closed(false), closeResult(0),
      slotMemory(nullptr), slotMemoryGiven(false)
{
    assert(compressBound(0xff00) < 0x10000 && "compressBound(0xff00) < 0x10000");
    assert(libdeflate_deflate_compress_bound(nullptr, kMaxBlockData) <= static_cast<size_t>(kDeflateRoom));
    initState();
}

BGZFHandle::BGZFHandle(IOHandle* in) : BGZFHandle()
{
    inner = in;
    rw_mode = in->isWriting();
    shared = in->isShared();
    error_ = in->error();
    if (initStream() != 0)
        errorFlags |= kZlibError;
    inner->setBufferSize(kBlockRoom);
}

BGZFHandle::~BGZFHandle()
{
    if (inner && !closed) {
        try {
            finish();
        } catch (...) {
            // A compression task failed; the file is incomplete.
            errorFlags |= kZlibError;
        }
    }
    releasePool();
    // Blocks still being inflated ahead are waited for: they may be going
    // into the slot memory, which goes with the handle.
    dropAhead();
    delete inner;
    endStream();
    for (uint8* b : {block, cacheBlock}) {
        if (!inSlotMemory(b, slotMemory))
            delete[] b;
    }
    unmapPages(slotMemory, kSlotMemory);
}

void BGZFHandle::initState()
{
    blockLength = 0;
    blockOffset = 0;
    blockAddress = 0;
    nextAddress = 0;
    cacheLength = 0;
    cacheAddress = -1;
    cacheNext = -1;
    blocksQueued = 0;
    blocksWritten = 0;
    blockCallback = nullptr;
    callbackData = nullptr;
}

int BGZFHandle::initStream()
{
    endStream();
    if (rw_mode)
        compressor = compressorShelf().take(compressorLevel(level_));
    else
        decompressor = libdeflate_alloc_decompressor();
    return (rw_mode ? static_cast<void*>(compressor) : static_cast<void*>(decompressor)) ? 0 : -1;
}

void BGZFHandle::endStream()
{
    compressorShelf().give(compressor);
    compressor = nullptr;
    libdeflate_free_decompressor(decompressor);
    decompressor = nullptr;
}

int BGZFHandle::setError(uint32 flag)
{
    errorFlags |= flag;
    return -1;
}

int BGZFHandle::innerFailed()
{
    error_ = inner->error();
    return setError(kIOError);
}

IOHandle* BGZFHandle::releaseInner()
{
    IOHandle* h = inner;
    inner = nullptr;
    return h;
}

int BGZFHandle::open(const char* path, const char* mode)
{
    bool reading = strchr(mode, 'r') || strchr(mode, 'R');
    if (!reading && !strchr(mode, 'w') && !strchr(mode, 'W'))
        return setError(kUsageError);
    if (inner) {
        if (!closed)
            finish();
        delete inner;
        inner = nullptr;
    }
    IOHandle* h;
    if (!strcmp(path, "-"))
        h = new POSIXIOHandle(reading ? 0 : 1, !reading);
    else
        h = openRawIOHandle(path, reading ? "r" : "w");
    if (!h) {
        error_ = errno;
        return setError(kIOError);
    }
    inner = h;
    rw_mode = !reading;
    shared = h->isShared();
    closed = false;
    closeResult = 0;

    level_ = -1;
    if (!reading) {
        const char* digit = strpbrk(mode, "0123456789");
        if (digit)
            level_ = static_cast<int32>(std::min(strtol(digit, nullptr, 10), 100L));
        if (strchr(mode, 'u'))
            level_ = 0;
        if (level_ > 9 || level_ < 0)
            level_ = -1;
    }
    errorFlags = 0;
    if (initStream() != 0)
        return setError(kZlibError);
    initState();
    if (inner->setBufferSize(kBlockRoom) != 0)
        return -1;
    if (reading) {
        std::string problem;
        if (const char* why = refuseReader(this, inner, path, problem)) {
            if (why == kMissingEofText)
                return setError(kMissingEof);
            notBgzf = problem;
            return setError(kNotBgzf);
        }
    }
    return 0;
}

IOHandle* BGZFHandle::dup()
{
    if (rw_mode || !inner) {
        setError(kUsageError);
        return nullptr;
    }
    IOHandle* d = inner->dup();
    if (!d) {
        innerFailed();
        return nullptr;
    }
    BGZFHandle* b = new BGZFHandle(d);
    b->level_ = level_;
    b->shared = true;
    return b;
}

IOHandle* BGZFHandle::openNew(const char* path, const char* mode)
{
    IOHandle* h;
    if (inner) {
        h = inner->openNew(path, mode);
    } else {
        POSIXIOHandle proto;
        h = proto.openNew(path, mode);
    }
    if (!h)
        return nullptr;
    BGZFHandle* b = new BGZFHandle();
    b->level_ = level_;
    b->inner = h;
    b->rw_mode = mode[0] == 'w';
    b->shared = h->isShared();
    if (b->initStream() != 0)
        b->errorFlags |= kZlibError;
    h->setBufferSize(kBlockRoom);
    std::string problem;
    if (const char* why = b->rw_mode ? nullptr : refuseReader(b, h, path, problem)) {
        std::string text = why;
        delete b;
        noteOpenFailure(EBADMSG, text);
        return nullptr;
    }
    return b;
}

int BGZFHandle::setBufferSize(size_t n)
{
    if (rw_mode && flush() != 0)
        return -1;
    return inner ? inner->setBufferSize(n) : 0;
}

int64 BGZFHandle::size()
{
    return inner ? inner->size() : -1;
}

const char* BGZFHandle::strerror() const
{
    if (errorFlags & kIOError) {
        if (error_ == 0)
            return "truncated file";
        return inner ? inner->strerror() : errorText(error_);
    }
    if (errorFlags & kMissingEof)
        return kMissingEofText;
    if (errorFlags & kNotBgzf)
        return notBgzf.c_str();
    if (errorFlags & kHeaderError)
        return "corrupted or invalid header";
    if (errorFlags & kZlibError)
        return "zlib error";
    if (errorFlags & kUsageError)
        return "usage error";
    return inner ? inner->strerror() : errorText(error_);
}

bool BGZFHandle::hasEofMarker()
{
    if (!inner)
        return false;
    int64 pos = inner->seek(0, SEEK_CUR);
    if (pos < 0 || inner->seek(-28, SEEK_END) < 0)
        return false;
    uint8 tail[28];
    ssize_t got = inner->read(tail, sizeof(tail));
    inner->seek(pos, SEEK_SET);
    return got == 28 && !memcmp(tail, kEofBlock, sizeof(tail));
}

int BGZFHandle::endState()
{
    if (!inner || rw_mode)
        return -1;
    int64 n = inner->size();
    if (n <= 0)
        return -1;
    if (n < 28)
        return 0;
    int64 pos = inner->seek(0, SEEK_CUR);
    if (pos < 0 || inner->seek(n - 28, SEEK_SET) < 0)
        return -1;
    uint8 tail[28];
    ssize_t got = inner->read(tail, sizeof(tail));
    if (inner->seek(pos, SEEK_SET) < 0 || got != 28)
        return -1;
    return memcmp(tail, kEofBlock, sizeof(tail)) == 0 ? 1 : 0;
}

void acceptMissingEof(bool accept)
{
    missingEofAccepted = accept;
}

bool isBGZFFile(const char* path)
{
    IOHandle* h = openRawIOHandle(path, "r");
    if (!h)
        return false;
    uint8 head[kHeaderSize];
    bool ok = h->read(head, sizeof(head)) == kHeaderSize && !memcmp(head, kHeader, sizeof(kHeader));
    delete h;
    return ok;
}

// ---- reading ----

void BGZFHandle::swapWithCache()
{
    std::swap(block, cacheBlock);
    std::swap(blockLength, cacheLength);
    std::swap(blockAddress, cacheAddress);
    std::swap(nextAddress, cacheNext);
}

// The current block becomes the cache entry when it is loaded and lies
// after the cached one (an empty cache counts as lying before any block):
// forward reading keeps the block just left, which overlapping index chunks
// seek back to.
void BGZFHandle::retireToCache()
{
    if (blockLength > 0 && (cacheLength == 0 || cacheAddress < blockAddress)) {
        std::swap(block, cacheBlock);
        cacheLength = blockLength;
        cacheAddress = blockAddress;
        cacheNext = nextAddress;
        blockLength = 0;
    }
}

void BGZFHandle::leaveBlock()
{
    retireToCache();
    blockAddress = nextAddress;
    blockLength = 0;
    blockOffset = 0;
}

// 1 block loaded, 0 end of file, -1 error. With `direct`, a whole block
// that fits in `room` bytes there and is wanted from its start is inflated
// straight into it instead (2, *delivered bytes): the block is then left
// at once and not kept.
int BGZFHandle::readBlock(uint8* direct, size_t room, size_t* delivered)
{
    if (blockLength > 0)
        blockOffset = 0;
    bool aheadHeld = ahead && ahead->count > 0;
    if (cacheLength > 0 && cacheAddress == nextAddress) {
        swapWithCache();
        // Blocks read ahead keep the file where they end.
        if (!aheadHeld && ahead)
            ahead->discardUncarved();
        if (!aheadHeld && inner->seek(nextAddress, SEEK_SET) < 0)
            return innerFailed();
        return 1;
    }
    retireToCache();
    blockAddress = nextAddress;
    blockLength = 0;
    if (aheadHeld) {
        if (ahead->slots[ahead->head].address == nextAddress)
            return takeAhead();
        dropAhead();
        if (inner->seek(nextAddress, SEEK_SET) < 0)
            return innerFailed();
    }

    // Bytes read ahead into the ring past the last block held are the file
    // from here: the block is inflated where it lies there. One the ring does
    // not hold whole is read as below, so its end or failure shows the same.
    if (ahead && ahead->ringEnd > ahead->ringCarve) {
        ReadAhead& ra = *ahead;
        int size = ringReserve(kHeaderSize) > 0 ? checkHeader(ra.ring + ra.ringCarve) : 0;
        if (size > 0 && ringReserve(static_cast<size_t>(size)) > 0)
            return inflateFromRing(size, direct, room, delivered);
        ra.discardUncarved();
        if (inner->seek(nextAddress, SEEK_SET) < 0)
            return inner->size() < 0 ? ringCut(size) : innerFailed();
    }

    // The compressed block is inflated where the file's buffer holds it; the
    // scratch block takes a copy only from a handle without one.
    uint8* in = threadScratch();
    const uint8* head = inner->take(kHeaderSize);
    ssize_t got = kHeaderSize;
    if (!head) {
        got = inner->read(in, kHeaderSize);
        if (got == 0)
            return 0;
        if (got < 0)
            return innerFailed();
        head = in;
    }
    int size = got == kHeaderSize ? checkHeader(head) : 0;
    if (size == 0)
        return setError(kHeaderError);
    nextAddress += kHeaderSize;
    ssize_t rest = size - kHeaderSize;
    const uint8* body = inner->take(static_cast<size_t>(rest));
    if (!body) {
        got = inner->read(in + kHeaderSize, static_cast<size_t>(rest));
        if (got != rest) {
            error_ = got < 0 ? inner->error() : 0;
            return setError(kIOError);
        }
        body = in + kHeaderSize;
    }
    nextAddress += rest;

    return inflateLoaded(body, rest, direct, room, delivered);
}

// The block whose body (rest bytes, trailer included) lies at `body`, with
// nextAddress past it: inflated into the current block or to the caller (as
// readBlock).
int BGZFHandle::inflateLoaded(const uint8* body, ssize_t rest, uint8* direct, size_t room, size_t* delivered)
{
    uint32 isize = loadLE32(body + rest - 4);
    bool toCaller = direct && blockOffset == 0 && isize > 0 && isize <= room;
    uint8* dest = toCaller ? direct : block;
    if (inflateBody(decompressor, body, static_cast<size_t>(rest), dest, toCaller ? isize : kBlockRoom) < 0)
        return setError(kZlibError);
    if (ahead)
        fillAhead();
    if (toCaller) {
        blockAddress = nextAddress;
        *delivered = isize;
        return 2;
    }
    blockLength = static_cast<int32>(isize);
    return 1;
}

// The stream ended or failed (ringReserve -1) within the block at the
// ring's carve point (`size` its header's length, 0 when there is no valid
// header), and cannot go back to read it again (a pipe): the error that
// reading it from the file would meet.
int BGZFHandle::ringCut(int size)
{
    if (ahead->ringReadFailed)
        return innerFailed();
    error_ = 0;
    return setError(size == 0 ? kHeaderError : kIOError);
}

// The block of `size` bytes at the ring's carve point, no block being held.
int BGZFHandle::inflateFromRing(int size, uint8* direct, size_t room, size_t* delivered)
{
    ReadAhead& ra = *ahead;
    const uint8* body = ra.ring + ra.ringCarve + kHeaderSize;
    ra.ringCarve += static_cast<size_t>(size);
    ra.end += size;
    nextAddress += size;
    return inflateLoaded(body, size - kHeaderSize, direct, room, delivered);
}

// Makes sure the block at blockAddress is loaded, keeping blockOffset.
// 1 loaded, 0 end of file, -1 error.
int BGZFHandle::loadCurrent()
{
    if (blockLength > 0)
        return 1;
    int32 keep = blockOffset;
    int r = readBlock();
    blockOffset = keep;
    if (r > 0 && blockOffset > blockLength)
        return setError(kUsageError);
    return r;
}

ssize_t BGZFHandle::readCopy(void* buf, size_t n, int delim)
{
    assert(rw_mode == 0);
    if (n == 0)
        return 0;
    if (!inner || !decompressor)
        return setError(inner ? kZlibError : kUsageError);
    uint8* out = static_cast<uint8*>(buf);
    size_t done = 0;
    while (done < n) {
        if (blockOffset > blockLength && blockLength > 0)
            return setError(kUsageError);  // a virtual offset past its block's end
        if (blockOffset >= blockLength) {
            // Large plain reads take whole blocks without a copy.
            size_t delivered = 0;
            int r = readBlock(delim < 0 ? out + done : nullptr, n - done, &delivered);
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            done += delivered;
            continue;
        }
        size_t take = std::min(n - done, static_cast<size_t>(blockLength - blockOffset));
        const uint8* from = block + blockOffset;
        if (delim >= 0) {
            const void* hit = memchr(from, delim, take);
            if (hit)
                take = static_cast<size_t>(static_cast<const uint8*>(hit) - from) + 1;
        }
        memcpy(out + done, from, take);
        blockOffset += static_cast<int32>(take);
        done += take;
        if (delim >= 0 && out[done - 1] == static_cast<uint8>(delim))
            break;
    }
    // Leaving a block as soon as it is used up makes tell give the next
    // block's address with offset 0.
    if (blockLength > 0 && blockOffset == blockLength)
        leaveBlock();
    return static_cast<ssize_t>(done);
}

const uint8* BGZFHandle::viewLoading(size_t n, bool& failed)
{
    failed = false;
    if (rw_mode || !inner || !decompressor)
        return nullptr;
    if (blockLength == 0) {
        int r = loadCurrent();
        if (r <= 0) {
            failed = r < 0;
            return nullptr;
        }
    }
    if (static_cast<size_t>(blockOffset) + n > static_cast<size_t>(blockLength))
        return nullptr;
    return block + blockOffset;
}

ssize_t BGZFHandle::read(void* buf, size_t n)
{
    return readCopy(buf, n, -1);
}

ssize_t BGZFHandle::read_until(void* buf, size_t n, char delim)
{
    return readCopy(buf, n, static_cast<uint8>(delim));
}

int64 BGZFHandle::seek(int64 voffset, int whence)
{
    if (whence == SEEK_CUR && voffset == 0)
        return virtualOffset();
    if (rw_mode || whence != SEEK_SET || !inner || voffset < 0)
        return setError(kUsageError);
    int64 address = voffset >> 16;
    int32 offset = static_cast<int32>(voffset & 0xffff);
    if (address == blockAddress && (blockLength > 0 || nextAddress == address)) {
        blockOffset = offset;
        return 0;
    }
    bool aheadHeld = ahead && ahead->count > 0;
    if (cacheLength > 0 && cacheAddress == address) {
        swapWithCache();
        blockOffset = offset;
        // Blocks read ahead keep the file where they end.
        if (!aheadHeld && ahead)
            ahead->discardUncarved();
        if (!aheadHeld && inner->seek(nextAddress, SEEK_SET) < 0)
            return innerFailed();
        return 0;
    }
    retireToCache();
    blockAddress = nextAddress = address;
    blockLength = 0;
    blockOffset = offset;
    if (aheadHeld) {
        // Forward to a block held ahead: those before it are given up.
        ReadAhead& ra = *ahead;
        int k = 0;
        while (k < ra.count && ra.at(k).address < address)
            ++k;
        if (k < ra.count && ra.at(k).address == address) {
            for (; k > 0; --k) {
                ra.release(ra.at(0));
                ra.head = (ra.head + 1) % kAheadSlots;
                --ra.count;
            }
            return 0;
        }
    }
    // Elsewhere: reading ahead starts afresh from there.
    dropAhead();
    if (inner->seek(address, SEEK_SET) < 0)
        return innerFailed();
    return 0;
}

int BGZFHandle::finish()
{
    int result = 0;
    if (rw_mode) {
        if (flush() != 0 || drainPool() != 0)
            result = -1;
        else if (inner->write(kEofBlock, sizeof(kEofBlock)) != static_cast<ssize_t>(sizeof(kEofBlock)) ||
                 inner->flush() != 0)
            result = innerFailed();
    }
    dropAhead();
    endStream();
    blockLength = blockOffset = cacheLength = 0;
    if (result == 0 && inner->close() != 0)
        result = innerFailed();
    closed = true;
    closeResult = result;
    return result;
}

int BGZFHandle::close()
{
    if (!inner)
        return 0;
    if (closed)
        return closeResult;
    return finish();
}
