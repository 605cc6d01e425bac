#ifndef READDATA_BGZFHANDLE_H
#define READDATA_BGZFHANDLE_H

// BGZF streams: a file is a series of gzip members ("blocks") of at most
// 64 KiB each, so that any byte is addressed by a virtual offset (file
// offset of its block shifted left 16, or'ed with the offset inside the
// decompressed block) and reached by one seek and one block inflation.
//
// A BGZFHandle owns another IOHandle carrying the compressed bytes. It is a
// reader or a writer for its whole life. Failures set sticky bits (1 zlib
// error, 2 corrupted or invalid header, 4 I/O error or truncation, 8 usage
// error), returned by error(); the failing call returns -1 or null.
//
// A writer may compress its blocks as tasks on a thread_coop pool: blocks
// still reach the file strictly in the order they were filled, and a
// callback reports each block's file offset as it is written, so callers
// can turn pendingOffset() positions into real virtual offsets.
//
// A reader given a pool inflates ahead while a thread of the pool waits for
// work (thread_coop::idleThreads): as it reads forward, the next few blocks
// (at most kAheadSlots, 2 MiB) are read in file order and offered to the
// pool as leaf tasks, which threads without other work take up in block
// order; a block nobody has taken yet is inflated by the reader itself when
// it gets there. While no thread is idle it reads in place. What the reader
// returns, and every error and where it shows, is the same as without the
// pool.

#include <cstddef>
#include <memory>
#include <string>

#include "base/types.h"
#include "readdata/io/iohandle.h"

class thread_coop;
struct libdeflate_compressor;
struct libdeflate_decompressor;

class BGZFHandle : public IOHandle {
public:
    enum ErrorFlag {
        kZlibError = 1,
        kHeaderError = 2,
        kIOError = 4,
        kUsageError = 8,
        kMissingEof = 16,
        kNotBgzf = 32
    };

    // Uncompressed bytes per written block, so header, deflate data and
    // trailer always fit in 64 KiB.
    static constexpr int kMaxBlockData = 0xff00;
    static constexpr int kBlockRoom = 0x10000;
    // The 28-byte empty block that ends every BGZF file.
    static const uint8 kEofBlock[28];

    // (callback data, block number counted from 0, file offset of the block)
    typedef void (*BlockCallback)(void* data, uint64 blockNumber, int64 fileOffset);

    // No underlying handle until open().
    BGZFHandle();
    // Takes ownership of an open handle; reads or writes as it does.
    explicit BGZFHandle(IOHandle* inner);
    // A writer not closed yet is finished first: flush, drain the pool,
    // end-of-file block, close.
    ~BGZFHandle() override;

    BGZFHandle(const BGZFHandle&) = delete;
    BGZFHandle& operator=(const BGZFHandle&) = delete;

    // Reader only: an independent reader of the same file, at its start.
    IOHandle* dup() override;
    IOHandle* openNew(const char* path, const char* mode) override;
    int close() override;
    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    // Virtual offsets only (whence SEEK_SET); returns 0, or the virtual
    // offset for seek(0, SEEK_CUR). On a writer the tell is exact only while
    // no pool is attached (see pendingOffset).
    int64 seek(int64 voffset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    // seek(0, SEEK_CUR) without the call: readers ask it after every record.
    int64 virtualOffset() const { return blockAddress << 16 | blockOffset; }
    // Hands the filled block on: compressed here, or queued on the pool.
    int flush() override;
    // Copies the bytes between virtual offsets `begin` and `end` of a BGZF
    // reader, moving whole compressed blocks unchanged; only the partial end
    // blocks are recompressed. `map` gets source -> destination virtual
    // offsets. 0; -1 src is not BGZF; -2 reading src failed; -3 writing failed.
    int copyFrom(IOHandle* src, int64 begin, int64 end, BlockMap* map) override;
    // The compressed size of the underlying stream.
    int64 size() override;
    int error() const override { return static_cast<int>(errorFlags); }
    const char* strerror() const override;
    // The errno-style code with which the underlying stream failed (a disk
    // or network error); 0 when it did not (an early end is no failure).
    int streamError() const { return (errorFlags & kIOError) ? error_ : 0; }

    // Modes: 'r' reads; 'w' writes, followed by a level digit (default:
    // zlib's default level) or 'u' for stored blocks. "-" is standard input
    // or output. 0 or -1.
    int open(const char* path, const char* mode);

    // Attaches a pool (null: compress on the caller's thread again), after
    // draining any pool attached before. The callback sees every block
    // written while the pool is attached. 0 or -1. A reader inflates ahead
    // on a pool that has threads (null: no longer); it ignores the callback.
    int setThreads(thread_coop* pool, BlockCallback callback = nullptr, void* data = nullptr);

    // Blocks a reader keeps ahead of the one it reads, at most.
    static constexpr int kAheadSlots = 16;
    // Bytes of the slots' buffers, compressed and inflated.
    static constexpr size_t kSlotMemory = 2 * kAheadSlots * static_cast<size_t>(kBlockRoom);

    // Flushes when n more bytes would not fit in the current block, so that
    // a record that fits in one block does not straddle two.
    int ensureRoom(size_t n);

    // The writer's position as -((blocks queued << 16) + offset in block),
    // for bytes whose block has no file offset yet.
    int64 pendingOffset() const;

    // Reader: the next n bytes in place when they lie in one block (the
    // next block is loaded when the current one is used up). Null when they
    // do not or at the end of the stream, and then read() takes over; null
    // with `failed` set when loading the block failed (the stream must not
    // be read on: the failed block is behind it). consume(n) moves past
    // bytes seen this way.
    const uint8* view(size_t n, bool& failed)
    {
        // Inline for the usual case, n bytes inside the loaded block.
        if (!rw_mode && blockLength > 0 && static_cast<size_t>(blockOffset) + n <= static_cast<size_t>(blockLength)) {
            failed = false;
            return block + blockOffset;
        }
        return viewLoading(n, failed);
    }
    void consume(size_t n)
    {
        blockOffset += static_cast<int32>(n);
        // As in readCopy: a used-up block is left at once, so tell gives the
        // next block's address with offset 0.
        if (blockOffset == blockLength)
            leaveBlock();
    }

    // True when the underlying stream ends with the end-of-file block.
    bool hasEofMarker();
    // A reader's file: 1 when it ends with the end-of-file block, 0 when it
    // does not (it was cut short), -1 when that cannot be told (a stream of
    // unknown size, an empty file).
    int endState();

    // Writer: appends the reader's unread bytes of its current block, then
    // every following block of the reader unchanged, to its end. 0 or -1.
    int appendRawBlocks(BGZFHandle* reader);

    int level() const { return level_; }

private:
    struct Block;
    struct BlockPool;
    struct ReadAhead;

    // view() when the block must be loaded first or the bytes run past it.
    const uint8* viewLoading(size_t n, bool& failed);
    void initState();
    int initStream();
    void endStream();
    int finish();
    int readBlock(uint8* direct = nullptr, size_t room = 0, size_t* delivered = nullptr);
    int inflateLoaded(const uint8* body, ssize_t rest, uint8* direct, size_t room, size_t* delivered);
    int inflateFromRing(int size, uint8* direct, size_t room, size_t* delivered);
    int ringCut(int size);
    int ringReserve(size_t n);
    int takeAhead();
    void fillAhead();
    bool equipSlots();
    bool dropAhead();
    int loadCurrent();
    void retireToCache();
    void swapWithCache();
    void leaveBlock();
    ssize_t readCopy(void* buf, size_t n, int delim);
    int writeCompressed(const uint8* data, int size);
    int finishOldest();
    int drainPending();
    int drainPool();
    void releasePool();
    int copyRawBlock(BGZFHandle* src, uint8* scratch, bool skipEmpty, int64* size);
    int setError(uint32 flag);
    int innerFailed();
    IOHandle* releaseInner();

    friend IOHandle* openRawIOHandle(const char* path, const char* mode);

    IOHandle* inner;
    uint32 errorFlags;
    // What an opened file is instead of BGZF (kNotBgzf).
    std::string notBgzf;
    int32 level_;
    libdeflate_compressor* compressor;
    libdeflate_decompressor* decompressor;

    uint8* block;
    int32 blockLength;
    int32 blockOffset;
    int64 blockAddress;
    int64 nextAddress;

    uint8* cacheBlock;
    int32 cacheLength;
    int64 cacheAddress;
    int64 cacheNext;

    uint64 blocksQueued;
    uint64 blocksWritten;
    BlockCallback blockCallback;
    void* callbackData;
    BlockPool* pool;
    // Shared with the pool's tasks, which may outlive the handle.
    std::shared_ptr<ReadAhead> ahead;

    bool closed;
    int closeResult;
    // The first read-ahead's slot buffers (kSlotMemory bytes, mapped when
    // it first fills a slot); the current and cached blocks trade places
    // with them, so they are the handle's.
    uint8* slotMemory;
    bool slotMemoryGiven;
};

// True when the file at `path` starts with a BGZF block header.
bool isBGZFFile(const char* path);

// A file opened for reading as BGZF (open, openNew, openIOHandle of a ".gz"
// name) must begin with a BGZF block: one that does not fails to open,
// saying what it holds instead ("not BGZF: plain gzip ...", "not BGZF: it
// begins with the text ..."), before its end is looked at. A BGZF file whose
// end-of-file block is missing was cut short, at a block boundary where
// nothing else shows it: the open fails ("EOF marker is absent: the file is
// truncated ..."). openIOHandle notes either text for errorText with
// EBADMSG. After acceptMissingEof(true) (the driver's
// --allow_missing_eof, before any file is opened) such a file is read, with
// one warning per file. Streams of unknown size (standard input, a pipe) are
// read unchecked.
void acceptMissingEof(bool accept);

// openIOHandle without the BGZF wrapping of ".gz" names: the raw bytes.
IOHandle* openRawIOHandle(const char* path, const char* mode);

#endif
