#ifndef READDATA_BAMHANDLE_H
#define READDATA_BAMHANDLE_H

// One abstract handle for every alignment file: `BAMImpl` reads and writes
// BAM over a BGZF stream; the CRAM handle sits behind the same interface
// (readdata/alignfiles/alignmentfile.h opens an input as either).
// Reads of a genome window come out of a `BAMHandle::FetchState`, a cursor
// walking the index chunks of the window. Worker threads never share a
// handle: each asks for a clone, which shares the index and reports its
// fetch counters to the handle it was cloned from.
//
// Failures throw, with the catalogue's texts (base/errfmt.h):
// std::runtime_error for a file that cannot be opened, read or written,
// std::invalid_argument for an index or options that do not fit the file.
// The `int` calls return 0 (or a count) when they succeed; the few that
// also return a negative status say so below. A failure of the stream
// below (readdata/io) is turned into the exception here, with its cause.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/io/bgzfhandle.h"

class FAHandle;
class thread_coop;

// Guards the counter blocks that clones add to their source at destruction.
extern std::mutex bamStatsMutex;

class BAMHandle {
public:
    // A cursor over the records of one window of its handle. Protocol:
    // seek() loads the first record of the window (or none); the consumer
    // reads record(), then prime() moves on; a null record means the window
    // is exhausted. With tid < 0 the cursor walks the records without
    // coordinates, continuing where the previous batch stopped.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : handle(handle) {}
        // Positions on the window [start, end) of contig `tid` through the
        // index and loads its first record (or none); records starting
        // before `loadedUpTo` were delivered by the previous window and are
        // skipped. Throws when the handle has no index, when the position
        // cannot be reached ("Failed to set file offset ...") and as
        // readRecord does.
        virtual void seek(int tid, int start, int end, int loadedUpTo)
        {
            (void)tid, (void)start, (void)end, (void)loadedUpTo;
        }
        // Moves to the window's next record: true with record() set, false
        // once the window holds no more. Throws as readRecord does, and for
        // a record out of coordinate order ("... is not sorted").
        virtual bool next() { return false; }
        // The file's next record, whatever the window: true, or false at
        // the end of the file. Throws as readRecord does.
        virtual bool readNext();
        // Moves on (next(), or readNext() on the walk without coordinates)
        // and releases the record when none is left. Throws as they do.
        virtual void prime();
        // Lets go of the current record; record() is null after it.
        virtual void release();
        virtual ~FetchState();

        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        BamRecord* record() const { return current; }

        BAMHandle* handle;
        BamRecord* current = nullptr;
        // With readGroupKnown, the reader found the current record's "RG"
        // field while checking it: readGroupTag is what findAux("RG") gives.
        const uint8_t* readGroupTag = nullptr;
        bool readGroupKnown = false;
        // With endKnown, currentEnd is the current record's endOrNext(), as
        // the reader's check of the record found it.
        bool endKnown = false;
        int32 currentEnd = 0;
        int32 tid = 0;
        int32 start = -1;
        int32 end = -1;
        int32 loadedUpTo = -1;
        int32 chunkIndex = -1;
    };

    enum Counter {
        FILLS,
        SEEKS,
        FSEEKS,
        RECORDS,
        SKIPPED,
        DROPPED,
        FETCHED,
        N_COUNTERS
    };

    BAMHandle(const std::string& path, const char* formatName);
    virtual ~BAMHandle();

    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    // Opens the file: "r" reads, "w" writes, a level digit after it (or
    // 'u', BAM's stored blocks) chooses the compression. 0; throws
    // std::runtime_error "Failed to open ..." with the cause.
    virtual int open(const char* mode) = 0;
    // Finishes and closes the file (a handle not open: nothing). 0; throws
    // std::runtime_error "Failed to write to ..." when the last blocks
    // cannot be written.
    virtual int close() = 0;
    // The reference a CRAM file is read or written against (not owned);
    // BAM has no use for it.
    virtual void setReference(FAHandle* ref) { reference = ref; }
    // The format's own options (the CRAM handle's read or write keys, by
    // its mode). True; throws std::invalid_argument for an unknown key or
    // a refused value. BAM takes none and ignores them.
    virtual bool setOptions(const std::map<std::string, std::string>& options)
    {
        (void)options;
        return true;
    }
    // A handle of its own over the same file for another thread, sharing
    // this one's index and header (it must not outlive this handle); null
    // when this handle is not open. Throws std::runtime_error when the file
    // cannot be opened again.
    virtual BAMHandle* clone() = 0;
    // BAM: the BGZF stream's pool and block callback
    // (BGZFHandle::setThreads), 0 or -1. CRAM uses no pool: 0.
    virtual int setThreads(thread_coop* pool, BGZFHandle::BlockCallback callback, void* data) = 0;
    // A new cursor over this handle, owned by the caller; never null.
    virtual FetchState* newFetchState() = 0;
    // Reads the header from the start of the file into `header`, which the
    // handle then owns. 0; throws std::runtime_error when it cannot be
    // read or is not a valid header ("Invalid BAM header from file ...").
    virtual int readHeader() = 0;
    // Writes `header`. 0; BAM throws std::runtime_error "Failed to write to
    // ..." (also without a header); the CRAM handle returns -1 without a
    // header or an open file, else the codec's status (negative: failed).
    virtual int writeHeader() = 0;
    // Reads the file's header and drops it, leaving the file positioned on
    // the first record and the held header as it was. 0; throws as
    // readHeader.
    virtual int skipHeader() = 0;
    // Positions on the first record without coordinates, as the index
    // places it. Not negative, or -1 without an index or an open file, or
    // when the file cannot be positioned there; throws when a record on the
    // way cannot be read (BAM) or the slice found fails its checks (CRAM).
    virtual int64 seekToUnmapped() = 0;
    // Reads the next record: bytes consumed (CRAM: sizeof(BamRecord)), 0 at
    // the end of the file. *record is allocated when null and its buffer
    // reused otherwise. Throws std::runtime_error for a record that is cut
    // short, damaged or fails its checks against the format and the header.
    virtual int readRecord(BamRecord** record) = 0;
    // Writes one record: BAM returns the bytes written and throws
    // std::runtime_error "Failed to write to ..."; the CRAM handle returns
    // the codec's status, negative when the record could not be put.
    virtual int writeRecord(const BamRecord& record) = 0;
    // The position for an index entry: BAM's virtual offset (0 when not
    // open), CRAM's file offset (-1 when not open).
    virtual int64 tell() = 0;
    // Writes what is buffered. 0 (CRAM: not negative); throws
    // std::runtime_error "Failed to write to ..." when it cannot be written.
    virtual int flush() = 0;
    // Takes the index, which the handle then owns. True; throws
    // std::invalid_argument for an index of another file (another contig
    // count, offsets past the file's end, a .crai missing a container) and
    // std::runtime_error for a contig length the format cannot index.
    virtual bool setIndex(BamIndexBase* index);
    // Replaces the header pointer without freeing the previous one.
    virtual void setHeader(BamHeader* h) { header = h; }
    // Bytes of the format's end-of-file marker.
    virtual int eofSize() = 0;
    // The suffix of the index file beside the data file (".bai", ".crai").
    virtual std::string indexSuffix() = 0;
    // Records the index counts, 0 when it does not tell.
    virtual int64 recordCount() { return 0; }
    virtual bool isBam() { return false; }

    // The held header, read first when none is held (throws as readHeader).
    BamHeader* getHeader();

    std::string path;
    std::string formatName;
    BamHeader* header = nullptr;
    BamIndexBase* index = nullptr;
    int ownsIndex = 0;
    FAHandle* reference = nullptr;
    int64 fills = 0;
    int64 seeks = 0;
    int64 fseeks = 0;
    int64 records = 0;
    int64 skipped = 0;
    int64 dropped = 0;
    int64 fetched = 0;
    int64* statsSink = nullptr;

protected:
    int64* counters() { return &fills; }
    // Index and header must agree on the contig count.
    void checkIndexAgainstHeader();
};

class BAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(BAMImpl* handle) : BAMHandle::FetchState(handle) {}
        ~FetchState() override;
        void seek(int tid, int start, int end, int loadedUpTo) override;
        bool next() override;
        bool readNext() override;
        // Lets go of the current record; the buffer of records read by copy
        // stays for the next one.
        void release() override;
        virtual bool nextChunk();

        int64 savedOffset = 0;
        std::vector<Chunk> chunks;

    private:
        // The coordinate order of the input, checked between records read
        // one after the other (a seek starts afresh).
        void checkOrder(const BamRecord& r);
        [[noreturn]] __attribute__((cold, noinline)) void reportDisorder(const BamRecord& r);
        // A record of another contig (or none) ends this contig's records:
        // the record after it must not go back, else the rest of the contig
        // would be dropped without a word. Reads it and returns to here.
        void checkAfterContigEnd();

        // The end of the file met on the walk of the reads without
        // coordinates: fewer of them than the index counts means the file
        // was cut at a block boundary there (no offset of the index points
        // that far), so the run must fail rather than lose them.
        void checkUnplacedCount();

        int32 prevTid = 0;
        int32 prevPos = 0;
        bool havePrev = false;
        // Set by the seek to the reads without coordinates: the handle's
        // record count then, so their number is known at the end.
        bool unplacedWalk = false;
        int64 recordsBeforeUnplaced = 0;
        BamRecord* lookahead = nullptr;
        // `current` is one of these two: a record inside the loaded block
        // is viewed where it lies (valid until the handle reads on), one
        // across blocks is copied into the owned record.
        BamRecord view{};
        BamRecord* owned = nullptr;
    };

    explicit BAMImpl(const std::string& path);
    ~BAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    BAMHandle* clone() override;
    int setThreads(thread_coop* pool, BGZFHandle::BlockCallback callback, void* data) override;
    BAMHandle::FetchState* newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int64 seekToUnmapped() override;
    int readRecord(BamRecord** record) override;
    // As readRecord, but a record that lies inside the loaded block is not
    // copied: `view` is pointed at it there, checked and returned, and stays
    // valid until this handle reads or seeks again. Any other record is read
    // into *slot, which is returned. Null at the end of the file.
    // The record's "RG" field, as findAux gives it, goes to *readGroup, and
    // its endOrNext() to *end.
    BamRecord* readRecordInPlace(BamRecord& view, BamRecord** slot, const uint8_t** readGroup, int32* end);
    int writeRecord(const BamRecord& record) override;
    int64 tell() override;
    int flush() override;
    bool setIndex(BamIndexBase* index) override;
    int eofSize() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    int64 recordCount() override;
    bool isBam() override { return true; }

    virtual int writeRecordParts(const BamRecord& core, int dataLen, const uint8* data);

    BGZFHandle* file = nullptr;
    // What open, write and close failures name in place of the path: a
    // writer's part or staged file belongs to an output the user named.
    std::string shownName;

private:
    [[noreturn]] void fail(const char* format, const char* reason);
    // A record that cannot be read: where the index pointed, the index is
    // suspect; elsewhere the file is damaged or cut short at that block.
    [[noreturn]] __attribute__((cold, noinline)) void failRead();
    int readExactly(void* buf, size_t n);
    // n bytes into `out`, grown as they arrive. 0 or -1.
    int readGrowing(size_t n, std::string& out);
    // readRecord, also giving the "RG" field and the end as
    // readRecordInPlace does.
    int readRecordCopy(BamRecord** slot, const uint8_t** readGroup, int32* end);
    int finishRecord(BamRecord* r, int32 blockSize, const uint8_t** readGroup, int32* end);
    // Throws the message for a record that fails its checks against the
    // format and the header.
    [[noreturn]] __attribute__((cold, noinline)) void rejectRecord(const BamRecord& r, const char* problem);
    // Throws the message for a record whose contig (or its mate's) is not
    // one of the header's.
    [[noreturn]] __attribute__((cold, noinline)) void rejectContig(const BamRecord& r);

    // A clone reads no header: its records are checked against the header
    // of the handle it was cloned from, which outlives it (as the index).
    const BamHeader* sourceHeader = nullptr;
    // The file position came from the index and no record was read there yet.
    bool atIndexOffset = false;
    const BamHeader* checkHeader() const { return header ? header : sourceHeader; }
};

// The SO value of the header's @HD line: "" when the header has no @HD
// line or the line no SO.
std::string headerSortOrder(const BamHeader* header);

// " --no-PG" for a samtools command of a hint that writes a header from
// `input`, when its name holds a control character: samtools writes its
// own command line into the header's @PG line as it is, and a line feed
// there breaks the header it writes ("Malformed SAM header"); "" for any
// other name, whose @PG line is kept.
std::string samtoolsNoPg(const std::string& input);

// The line that makes from `input` a new BAM beside it, then indexes it:
// `lead`, then "samtools WORDS -o NEW INPUT && samtools index NEW", NEW named
// by freeNameBeside with `middle` ("in.sorted.bam"), so that pasted it writes
// over no file (`lead` and why no name is free when none is). `reference`
// is the FASTA a CRAM input is decoded with ("" for a BAM): samtools takes
// it as --reference, since without it a CRAM whose header names no local
// reference is decoded against a server, or not at all.
std::string newBamHint(const std::string& lead, const std::string& input, const char* middle, const std::string& words,
                       const std::string& reference = std::string());

// The line after "... is not sorted by coordinate" that says how to make
// an input the run can read: sorted into a new file beside it (never over
// the input or a file of the user's), then indexed; `reference` as for
// newBamHint.
std::string sortAndIndexHint(const std::string& path, const std::string& reference = std::string());

#endif
