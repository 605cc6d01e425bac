#include "readdata/io/bgzfhandle.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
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

#include "base/coop/threadcoop.h"
#include "base/endian.h"
#include "readdata/io/crc32.h"
#include "readdata/io/mappedpages.h"
#include "readdata/io/threaddecompressor.h"

namespace {

// Header of every written block: gzip magic, deflate, FEXTRA, no time, OS
// unknown, one 6-byte extra field "BC" of length 2 holding BSIZE.
const uint8 kHeader[16] = {31, 139, 8, 4, 0, 0, 0, 0, 0, 255, 6, 0, 'B', 'C', 2, 0};
const int kHeaderSize = 18;
const int kTrailerSize = 8;
// Deflate data gets what is left of 0xfff8 bytes after the header, so that
// header, data and trailer fit in 64 KiB.
const int kDeflateRoom = 0xfff8 - kHeaderSize;

// One array per thread for compressed bytes: the reader's input block and
// the in-line writer's output. Never held across a call that may run pool
// tasks on this thread.
uint8* threadScratch()
{
    thread_local std::unique_ptr<uint8[]> scratch;
    if (!scratch)
        scratch.reset(new uint8[BGZFHandle::kBlockRoom]);
    return scratch.get();
}

// The checks a reader makes on the 18 header bytes. Returns the total block
// size (BSIZE + 1), or 0 for a header that is not BGZF. A block too small to
// hold an empty deflate stream and its trailer is refused here rather than
// read past.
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

// Inflates a block's deflate data (`rest` bytes after its header, the
// trailer included) into `dest`, which has room for `room` bytes, and checks
// its length and CRC against the trailer. The inflated length, or -1. A
// wrong CRC means the data was damaged after compression: failing is the
// only alternative to passing corrupted bytes on silently.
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

// Compresses one block into `out` (room for 64 KiB): header, raw deflate,
// CRC-32 and length. Returns the block's total size, or -1.
int compressBlock(libdeflate_compressor* stream, const uint8* data, int length, uint8* out)
{
    memcpy(out, kHeader, sizeof(kHeader));
    size_t z = libdeflate_deflate_compress(stream, data, static_cast<size_t>(length), out + kHeaderSize, kDeflateRoom);
    if (z == 0)
        return -1;
    int total = kHeaderSize + static_cast<int>(z) + kTrailerSize;
    storeLE32(out + total - 8, fast_crc32(0, data, static_cast<uint32>(length)));
    storeLE32(out + total - 4, static_cast<uint32>(length));
    storeLE16(out + 16, static_cast<uint16>(total - 1));
    return total;
}

// zlib's default level is 6, and libdeflate's levels 0-9 mean what zlib's do
// (0: stored blocks).
int compressorLevel(int level)
{
    return level < 0 ? 6 : level;
}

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

libdeflate_compressor* newCompressor(int level)
{
    return libdeflate_alloc_compressor(compressorLevel(level));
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

// What `head` (the first `n` bytes of a file, 0 < n <= 32) is when it is not
// the header of a BGZF block: empty when it is one.
std::string describeNonBgzf(const uint8* head, size_t n)
{
    if (n >= static_cast<size_t>(kHeaderSize) && checkHeader(head) != 0)
        return std::string();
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
    return describeNonBgzf(head, n);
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

// True when `p` lies in the slot memory at `memory` (null: none).
bool inSlotMemory(const uint8* p, const uint8* memory)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(memory);
    return memory && at >= begin && at < begin + BGZFHandle::kSlotMemory;
}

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

// ---- inflating ahead ----

// The blocks a reader has read ahead, each in a slot of its own. The reader
// alone reads the file, fills slots and hands them back; any thread may
// inflate a queued slot once it has won it (queued -> busy), and publishes
// the result with its state, so no lock is held while inflating and no slot
// is inflated twice.
struct BGZFHandle::ReadAhead {
    enum State {
        kFree,
        kQueued,
        kBusy,
        kDone,
        kFailed
    };
    // Pool tasks at a time per reader: a reader handles a block's records in
    // about half the time a block takes to inflate.
    static constexpr int kHelpers = 3;

    struct Slot {
        std::atomic<int> state{kFree};
        std::atomic<uint64> order{0};  // queued slots are inflated lowest first
        int64 address = 0;             // file offset of the block
        int32 size = 0;                // compressed size, header and trailer included
        int32 length = 0;              // inflated size, once done
        // Given when the slot is first filled (a reader whose pool never
        // has an idle thread holds none): from the handle's slot memory,
        // else allocated. `out` trades places with the handle's current
        // block as the reader takes the slot's block.
        uint8* in = nullptr;
        uint8* out = nullptr;
        // Buffers of the slot memory whose pages are not mapped in yet.
        bool unmapped = false;
    };

    explicit ReadAhead(thread_coop* coop) : coop(coop) {}

    // Buffers of the handle's slot memory belong to the handle.
    ~ReadAhead()
    {
        for (Slot& s : slots) {
            if (!inSlotMemory(s.in, memory))
                delete[] s.in;
            if (!inSlotMemory(s.out, memory))
                delete[] s.out;
        }
    }

    // Inflates the first queued block in file order; false when none is.
    bool inflateNext(libdeflate_decompressor* stream)
    {
        Slot* first = nullptr;
        uint64 firstOrder = 0;
        for (Slot& s : slots) {
            if (s.state.load(std::memory_order_acquire) != kQueued)
                continue;
            uint64 o = s.order.load(std::memory_order_relaxed);
            if (!first || o < firstOrder) {
                first = &s;
                firstOrder = o;
            }
        }
        if (!first)
            return false;
        int expected = kQueued;
        if (first->state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            inflate(*first, stream);
        return true;
    }

    // A slot this thread has won.
    void inflate(Slot& s, libdeflate_decompressor* stream)
    {
        s.length =
            inflateBody(stream, s.in + kHeaderSize, static_cast<size_t>(s.size - kHeaderSize), s.out, kBlockRoom);
        s.state.store(s.length < 0 ? kFailed : kDone, std::memory_order_release);
        // The reader checks the state under the mutex before it sleeps.
        {
            std::lock_guard<std::mutex> lock(mutex);
        }
        cond.notify_all();
    }

    // Waits until nobody inflates `s`; its state then.
    int settle(Slot& s)
    {
        int state = s.state.load(std::memory_order_acquire);
        if (state == kBusy) {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return (state = s.state.load(std::memory_order_acquire)) != kBusy; });
        }
        return state;
    }

    // Takes `s` back from the pool: queued, it is withdrawn; being inflated,
    // it is waited for.
    void release(Slot& s)
    {
        int expected = kQueued;
        if (!s.state.compare_exchange_strong(expected, kFree, std::memory_order_acquire))
            settle(s);
        s.state.store(kFree, std::memory_order_relaxed);
    }

    Slot& at(int k) { return slots[(head + k) % kAheadSlots]; }

    // What a pool task does: a round of the queued blocks, in order.
    static void help(const std::shared_ptr<ReadAhead>& ra)
    {
        if (libdeflate_decompressor* stream = threadDecompressor()) {
            for (int k = 0; k < kAheadSlots && ra->inflateNext(stream); ++k) {
            }
        }
        ra->helpers.fetch_sub(1, std::memory_order_relaxed);
    }

    thread_coop* coop;
    Slot slots[kAheadSlots];
    // The handle's slot memory, once it has one: buffers there are never
    // freed with the slots, whichever slots hold them.
    const uint8* memory = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<int> helpers{0};

    // The reader's side: `count` blocks in file order from slots[head], the
    // first at the reader's next address; the file stands at `end`, after the
    // last, while any is held.
    int head = 0;
    int count = 0;
    // Blocks to hold: grows as the reader goes forward, so a reader that
    // seeks every few blocks reads little it does not use.
    int depth = 1;
    int64 end = 0;
    uint64 filled = 0;
    // Reading ahead met the end of the file or a block it could not read:
    // the reader finds out what it was when it gets there.
    bool stopped = false;

    // With slot memory, the compressed half is a ring the file is read into
    // a large piece at a time, not block by block through the file's
    // buffer: each slot points at its block there, blocks leave in file
    // order, and the bytes read past the last block held wait at
    // [ringCarve, ringEnd) (file offset `end` at ringCarve). Pages are
    // mapped in as the ring first reaches them (up to ringMapped).
    uint8* ring = nullptr;
    size_t ringCarve = 0;
    size_t ringEnd = 0;
    size_t ringMapped = 0;
    // The last read into the ring failed (not the end of the file).
    bool ringReadFailed = false;

    // Forgets the bytes read past the last block held; the file must then
    // be put back at `end`.
    bool discardUncarved()
    {
        bool had = ringEnd > ringCarve;
        if (count == 0)
            ringCarve = 0;
        ringEnd = ringCarve;
        return had;
    }
};

namespace {

// Bytes of the ring, and of one read into it: a read of at least the
// file's buffer size goes straight into the ring.
constexpr size_t kRingBytes = BGZFHandle::kAheadSlots * static_cast<size_t>(BGZFHandle::kBlockRoom);
constexpr size_t kRingRead = 2 * static_cast<size_t>(BGZFHandle::kBlockRoom);

}  // namespace

// Makes the next n bytes of the ring (from ringCarve) lie in one piece,
// reading on as needed. 1 they do; 0 not now, the blocks held fill the
// ring; -1 the file ended or failed before them (nothing is consumed).
int BGZFHandle::ringReserve(size_t n)
{
    ReadAhead& ra = *ahead;
    while (ra.ringEnd - ra.ringCarve < n) {
        // The oldest block held starts the used part; the ring is free from
        // ringEnd up to it, over the ring's end when it lies before.
        // (Blocks held that start where the carving stands go all round.)
        size_t oldest = ra.count > 0 ? static_cast<size_t>(ra.at(0).in - ra.ring) : ra.ringCarve;
        bool wrapped = ra.count > 0 && oldest >= ra.ringCarve;
        size_t limit = wrapped ? oldest : kRingBytes;
        if (limit - ra.ringCarve < n) {
            if (wrapped)
                return 0;
            // The block would run past the ring's end: its bytes read so far
            // move to the front, before the oldest block held.
            size_t front = ra.count > 0 ? oldest : kRingBytes;
            if (n > front)
                return 0;
            size_t have = ra.ringEnd - ra.ringCarve;
            memmove(ra.ring, ra.ring + ra.ringCarve, have);
            ra.ringCarve = 0;
            ra.ringEnd = have;
            limit = front;
        }
        size_t want = std::min(limit - ra.ringEnd, kRingRead);
        if (ra.ringEnd + want > ra.ringMapped) {
            // Pages in one call as the ring first reaches them, not a fault each.
            size_t upTo = std::min(kRingBytes, (ra.ringEnd + want + kRingRead - 1) / kRingRead * kRingRead);
            mapInNow(ra.ring + ra.ringMapped, upTo - ra.ringMapped);
            ra.ringMapped = upTo;
        }
        ssize_t got = inner->read(ra.ring + ra.ringEnd, want);
        ra.ringReadFailed = got < 0;
        if (got <= 0)
            return -1;
        ra.ringEnd += static_cast<size_t>(got);
    }
    return 1;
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

// The first block held ahead, which lies at nextAddress: inflated here when
// no pool thread has taken it. 1 loaded, -1 its inflation failed.
int BGZFHandle::takeAhead()
{
    ReadAhead& ra = *ahead;
    ReadAhead::Slot& s = ra.at(0);
    int expected = ReadAhead::kQueued;
    if (s.state.compare_exchange_strong(expected, ReadAhead::kBusy, std::memory_order_acquire))
        ra.inflate(s, decompressor);
    // Another thread inflates it: the reader inflates later blocks meanwhile.
    while (s.state.load(std::memory_order_acquire) == ReadAhead::kBusy && ra.inflateNext(decompressor)) {
    }
    int state = ra.settle(s);
    ra.head = (ra.head + 1) % kAheadSlots;
    --ra.count;
    nextAddress = s.address + s.size;
    s.state.store(ReadAhead::kFree, std::memory_order_relaxed);
    if (state == ReadAhead::kFailed)
        return setError(kZlibError);
    // The inflated block becomes the current one; its slot takes the array
    // the current block had.
    uint8* done = s.out;
    s.out = block;
    block = done;
    blockLength = s.length;
    ra.depth = std::min(ra.depth + 1, static_cast<int>(kAheadSlots));
    fillAhead();
    return 1;
}

// Reads blocks on from the end of those held until `depth` are, and offers
// them to the pool.
void BGZFHandle::fillAhead()
{
    ReadAhead& ra = *ahead;
    // Blocks go to other threads only while one of them has nothing else
    // to do: a block inflated on one processor and read on another costs
    // more processor time than one inflated where it is read. The blocks
    // held are read on as usual; once none is, the reader reads in place.
    if (ra.coop->idleThreads() == 0)
        return;
    if (ra.count == 0)
        ra.end = nextAddress;
    int added = 0;
    while (!ra.stopped && ra.count < ra.depth) {
        ReadAhead::Slot& s = ra.at(ra.count);
        if (!s.out && !equipSlots()) {
            s.in = new uint8[kBlockRoom];
            s.out = new uint8[kBlockRoom];
        }
        if (s.unmapped) {
            // The inflated block fills it at once: its pages in one call,
            // not a fault per page (the compressed one's too, without a ring).
            if (!ra.ring)
                mapInNow(s.in, kBlockRoom);
            mapInNow(s.out, kBlockRoom);
            s.unmapped = false;
        }
        int size = 0;
        bool read = false;
        if (ra.ring) {
            int r = ringReserve(kHeaderSize);
            if (r > 0)
                size = checkHeader(ra.ring + ra.ringCarve);
            if (size > 0)
                r = ringReserve(static_cast<size_t>(size));
            if (r == 0)
                break;  // the ring is full of blocks held: more once one is taken
            if (r > 0 && size > 0) {
                s.in = ra.ring + ra.ringCarve;
                ra.ringCarve += static_cast<size_t>(size);
                read = true;
            }
        } else if (inner->size() < 0) {
            // A stream that cannot go back (a pipe) is read ahead only
            // into the ring, where the bytes read stay for the reader.
            break;
        } else {
            uint8* in = s.in;
            size = inner->read(in, kHeaderSize) == kHeaderSize ? checkHeader(in) : 0;
            read = size > 0 &&
                   inner->read(in + kHeaderSize, static_cast<size_t>(size - kHeaderSize)) == size - kHeaderSize;
        }
        if (!read) {
            // The reader reads it again when it gets there, and meets the end
            // or the failure where it lies. From a stream that cannot go back
            // it reads the bytes read here, left in the ring.
            ra.stopped = true;
            if (inner->seek(ra.end, SEEK_SET) >= 0 && ra.ring)
                ra.discardUncarved();
            break;
        }
        s.address = ra.end;
        s.size = size;
        s.order.store(++ra.filled, std::memory_order_relaxed);
        s.state.store(ReadAhead::kQueued, std::memory_order_release);
        ra.end += size;
        ++ra.count;
        ++added;
    }
    // Only this thread adds helpers, so the count cannot pass the limit.
    for (; added > 0 && ra.helpers.load(std::memory_order_relaxed) < ReadAhead::kHelpers; --added) {
        ra.helpers.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<ReadAhead> keep = ahead;
        ra.coop->enqueueLeaf(thread_coop::task_type([keep] { ReadAhead::help(keep); }));
    }
}

// Gives the slots of the first read-ahead the handle's slot memory, mapped
// here: every slot's buffers at once, in one range. A slot's pages are mapped
// in when it is first filled, not all at once: a run over many inputs has a
// reader per input and walker, and most of them read too few blocks in a
// row to use more than a slot or two. False when it is in use already or
// cannot be had (the slots then allocate their own).
bool BGZFHandle::equipSlots()
{
    if (slotMemoryGiven)
        return false;
    slotMemoryGiven = true;
    slotMemory = static_cast<uint8*>(mapPagesAsTouched(kSlotMemory));
    if (!slotMemory)
        return false;
    ReadAhead& ra = *ahead;
    ra.memory = slotMemory;
    // The ring is read a large piece at a time, past the file's buffer. A
    // handle without such a read (the remote one: a request per refill of
    // its buffer) keeps a buffer per slot, read no further than the blocks
    // held, so a reader that seeks often asks it for no more than before.
    bool ring = dynamic_cast<POSIXIOHandle*>(inner) != nullptr;
    ra.ring = ring ? slotMemory : nullptr;
    ra.ringCarve = ra.ringEnd = 0;
    for (int k = 0; k < kAheadSlots; ++k) {
        ra.slots[k].in = ring ? nullptr : slotMemory + static_cast<size_t>(k) * kBlockRoom;
        ra.slots[k].out = slotMemory + static_cast<size_t>(kAheadSlots + k) * kBlockRoom;
        ra.slots[k].unmapped = true;
    }
    return true;
}

// Gives up every block held ahead. True when the file stood after them, so
// the caller must put it back where it reads next.
bool BGZFHandle::dropAhead()
{
    if (!ahead)
        return false;
    ReadAhead& ra = *ahead;
    bool held = ra.count > 0;
    for (int k = 0; k < ra.count; ++k)
        ra.release(ra.at(k));
    ra.count = 0;
    held |= ra.discardUncarved();
    ra.depth = 1;
    ra.stopped = false;
    return held;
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

// ---- writing ----

ssize_t BGZFHandle::write(const void* buf, size_t n)
{
    if (!rw_mode || !inner)
        return setError(kUsageError);
    const uint8* in = static_cast<const uint8*>(buf);
    size_t done = 0;
    while (done < n) {
        size_t take = std::min(n - done, static_cast<size_t>(kMaxBlockData - blockOffset));
        memcpy(block + blockOffset, in + done, take);
        blockOffset += static_cast<int32>(take);
        done += take;
        if (blockOffset == kMaxBlockData && flush() != 0)
            return -1;
    }
    return static_cast<ssize_t>(n);
}

int BGZFHandle::ensureRoom(size_t n)
{
    if (static_cast<size_t>(blockOffset) + n > static_cast<size_t>(kMaxBlockData))
        return flush();
    return 0;
}

int64 BGZFHandle::pendingOffset() const
{
    return -(static_cast<int64>(blocksQueued << 16) + blockOffset);
}

// Writes one compressed block to `inner` and accounts for it.
int BGZFHandle::writeCompressed(const uint8* data, int size)
{
    if (inner->write(data, static_cast<size_t>(size)) != size)
        return innerFailed();
    if (blockCallback)
        blockCallback(callbackData, blocksWritten, blockAddress);
    blockAddress += size;
    ++blocksWritten;
    return 0;
}

// A block slot of the pool: the compression task of one block works only on
// its own arrays and deflate state, so tasks need no lock; the writer hands
// the slot over through the pool's queue and takes it back through the
// task's future.
struct BGZFHandle::Block {
    std::future<void> done;
    uint8* data = nullptr;
    uint8* out = nullptr;
    int32 length = 0;
    int32 compressedSize = 0;
    libdeflate_compressor* stream = nullptr;
};

struct BGZFHandle::BlockPool {
    // First-in first-out list of slots; never longer than the slot count,
    // so it never allocates after construction.
    class Fifo {
    public:
        explicit Fifo(size_t n) : ring(n) {}
        bool empty() const { return count == 0; }
        void push(Block* b) { ring[(head + count++) % ring.size()] = b; }
        Block* pop()
        {
            Block* b = ring[head];
            head = (head + 1) % ring.size();
            --count;
            return b;
        }

    private:
        std::vector<Block*> ring;
        size_t head = 0;
        size_t count = 0;
    };

    BlockPool(thread_coop* coop, size_t n) : coop(coop), slots(n), pending(n), free(n) {}

    thread_coop* coop;
    std::vector<Block> slots;
    Fifo pending;
    Fifo free;
};

int BGZFHandle::flush()
{
    if (!rw_mode || !inner)
        return setError(kUsageError);
    if (blockOffset == 0)
        return 0;
    if (!pool) {
        uint8* out = threadScratch();
        int size = compressor ? compressBlock(compressor, block, blockOffset, out) : -1;
        if (size < 0)
            return setError(kZlibError);
        if (writeCompressed(out, size) != 0)
            return -1;
        blockOffset = 0;
        ++blocksQueued;
        return 0;
    }
    // At most one block per pool thread is in flight: without a free slot,
    // the oldest block is finished first.
    if (pool->free.empty() && finishOldest() != 0)
        return -1;
    Block* slot = pool->free.pop();
    std::swap(block, slot->data);
    slot->length = blockOffset;
    slot->compressedSize = -1;
    thread_coop::task_type task(
        [slot] { slot->compressedSize = compressBlock(slot->stream, slot->data, slot->length, slot->out); });
    slot->done = task.get_future();
    pool->coop->enqueue(std::move(task));
    pool->pending.push(slot);
    blockOffset = 0;
    ++blocksQueued;
    return 0;
}

// Waits for the oldest block in flight and writes it. Until it is done,
// this thread runs queued pool tasks one at a time (the oldest block itself
// when no pool thread has taken it yet, else younger blocks of any writer),
// so the wait makes progress even when every pool thread is busy or a
// thread holding the block is not scheduled. An exception of the task is
// rethrown here.
int BGZFHandle::finishOldest()
{
    Block* slot = pool->pending.pop();
    try {
        pool->coop->wait(slot->done);
    } catch (...) {
        pool->free.push(slot);
        throw;
    }
    pool->free.push(slot);
    if (slot->compressedSize < 0)
        return setError(kZlibError);
    return writeCompressed(slot->out, slot->compressedSize);
}

// Writes every block in flight, in order.
int BGZFHandle::drainPending()
{
    while (pool && !pool->pending.empty())
        if (finishOldest() != 0)
            return -1;
    return 0;
}

// Frees the pool once no task can touch its slots any more.
void BGZFHandle::releasePool()
{
    if (!pool)
        return;
    while (!pool->pending.empty()) {
        Block* slot = pool->pending.pop();
        pool->coop->run(0);
        slot->done.wait();
    }
    for (Block& b : pool->slots) {
        libdeflate_free_compressor(b.stream);
        delete[] b.data;
        delete[] b.out;
    }
    delete pool;
    pool = nullptr;
}

int BGZFHandle::drainPool()
{
    int result = 0;
    try {
        result = drainPending();
    } catch (...) {
        releasePool();
        blockCallback = nullptr;
        callbackData = nullptr;
        throw;
    }
    releasePool();
    blockCallback = nullptr;
    callbackData = nullptr;
    return result;
}

int BGZFHandle::setThreads(thread_coop* coop, BlockCallback callback, void* data)
{
    if (!rw_mode) {
        if (ahead) {
            bool moved = dropAhead();
            ahead.reset();
            if (moved && inner && inner->seek(nextAddress, SEEK_SET) < 0)
                return innerFailed();
        }
        if (coop && coop->threadCount() > 0) {
            ahead = std::make_shared<ReadAhead>(coop);
            // Its slots take buffers of the slot memory in trade for the
            // current block: they stay the handle's.
            ahead->memory = slotMemory;
        }
        return 0;
    }
    if (drainPool() != 0)
        return -1;
    if (!coop)
        return 0;
    size_t threads = static_cast<size_t>(std::max(0, coop->threadCount()));
    if (threads > 0) {
        pool = new BlockPool(coop, threads);
        for (Block& b : pool->slots) {
            b.stream = newCompressor(level_);
            if (!b.stream)
                continue;
            b.data = new uint8[kBlockRoom];
            b.out = new uint8[kBlockRoom];
            pool->free.push(&b);
        }
        if (pool->free.empty())
            releasePool();
    }
    // A pool without threads (or without a usable slot) leaves compression
    // on this thread; the callback still reports every block written.
    blockCallback = callback;
    callbackData = data;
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

// ---- moving whole blocks ----

// Copies the compressed block at `src`'s next address unchanged to this
// writer's `inner`. *size gets its length (0 at the end of `src`). Blocks
// without data are passed over when `skipEmpty`. 0, -2 read failure, -3
// write failure.
int BGZFHandle::copyRawBlock(BGZFHandle* src, uint8* scratch, bool skipEmpty, int64* size)
{
    *size = 0;
    ssize_t got = src->inner->read(scratch, kHeaderSize);
    if (got == 0)
        return 0;
    if (got < 0) {
        src->innerFailed();
        return -2;
    }
    int total = got == kHeaderSize ? checkHeader(scratch) : 0;
    if (total == 0) {
        src->setError(kHeaderError);
        return -2;
    }
    ssize_t rest = total - kHeaderSize;
    got = src->inner->read(scratch + kHeaderSize, static_cast<size_t>(rest));
    if (got != rest) {
        src->error_ = got < 0 ? src->inner->error() : 0;
        src->setError(kIOError);
        return -2;
    }
    *size = total;
    if (skipEmpty && loadLE32(scratch + total - 4) == 0)
        return 0;
    if (inner->write(scratch, static_cast<size_t>(total)) != total) {
        innerFailed();
        return -3;
    }
    blockAddress += total;
    return 0;
}

int BGZFHandle::copyFrom(IOHandle* from, int64 begin, int64 end, BlockMap* map)
{
    BGZFHandle* src = dynamic_cast<BGZFHandle*>(from);
    if (!src || src->rw_mode || !src->inner) {
        error_ = EINVAL;
        return -1;
    }
    if (!rw_mode || !inner) {
        setError(kUsageError);
        return -3;
    }
    int64 endAddress = end >> 16;
    int32 endOffset = static_cast<int32>(end & 0xffff);
    if (src->seek(begin, SEEK_SET) != 0)
        return -2;
    if ((begin & 0xffff) != 0) {
        int r = src->loadCurrent();
        if (r < 0)
            return -2;
        if (r == 0)
            return 0;
        bool sameBlock = endAddress == src->blockAddress;
        int32 stop = sameBlock ? std::min(endOffset, src->blockLength) : src->blockLength;
        int32 count = std::max(0, stop - src->blockOffset);
        if (blockOffset + count > kMaxBlockData && flush() != 0)
            return -3;
        if (map)
            map->emplace(begin, blockAddress << 16 | blockOffset);
        if (count > 0 && write(src->block + src->blockOffset, static_cast<size_t>(count)) != count)
            return -3;
        src->blockOffset += count;
        if (sameBlock) {
            if (src->blockOffset == src->blockLength)
                src->leaveBlock();
            return 0;
        }
        src->leaveBlock();
        begin = src->blockAddress << 16;
    }

    // Whole blocks go straight to `inner`, so every block filled before
    // must be there first.
    if (flush() != 0 || drainPending() != 0)
        return -3;
    if (map)
        map->emplace(begin, blockAddress << 16);
    src->dropAhead();
    if (src->inner->seek(src->blockAddress, SEEK_SET) < 0) {
        src->innerFailed();
        return -2;
    }
    src->blockLength = 0;
    src->blockOffset = 0;
    src->nextAddress = src->blockAddress;
    uint8* scratch = threadScratch();
    while (src->blockAddress < endAddress) {
        int64 size;
        int r = copyRawBlock(src, scratch, false, &size);
        if (r != 0)
            return r;
        if (size == 0)
            return 0;  // the source ended before `end`
        src->blockAddress += size;
        src->nextAddress = src->blockAddress;
    }
    if (endOffset == 0)
        return 0;
    if (src->seek(end & ~static_cast<int64>(0xffff), SEEK_SET) != 0)
        return -2;
    int r = src->readBlock();
    if (r < 0)
        return -2;
    if (r == 0)
        return 0;
    int32 count = std::min(endOffset, src->blockLength);
    if (write(src->block, static_cast<size_t>(count)) != count)
        return -3;
    src->blockOffset = count;
    if (count == src->blockLength)
        src->leaveBlock();
    return 0;
}

int BGZFHandle::appendRawBlocks(BGZFHandle* reader)
{
    if (!rw_mode || !inner || !reader || reader->rw_mode || !reader->inner)
        return setError(kUsageError);
    int r = reader->loadCurrent();
    if (r < 0)
        return -1;
    if (r > 0 && reader->blockOffset < reader->blockLength) {
        int32 count = reader->blockLength - reader->blockOffset;
        if (write(reader->block + reader->blockOffset, static_cast<size_t>(count)) != count)
            return -1;
    }
    if (flush() != 0 || drainPending() != 0)
        return -1;
    reader->leaveBlock();
    reader->dropAhead();
    if (reader->inner->seek(reader->blockAddress, SEEK_SET) < 0)
        return reader->innerFailed();
    // End-of-file markers of the reader are not copied: this writer adds
    // its own when it is closed.
    uint8* scratch = threadScratch();
    for (;;) {
        int64 size;
        if (copyRawBlock(reader, scratch, true, &size) != 0)
            return -1;
        if (size == 0)
            break;
        reader->blockAddress += size;
        reader->nextAddress = reader->blockAddress;
    }
    return 0;
}
