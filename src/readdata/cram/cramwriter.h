#ifndef READDATA_CRAM_CRAMWRITER_H
#define READDATA_CRAM_CRAMWRITER_H

// The CRAM read writers behind the read-writer interfaces (readwriter.h).
// `CramWriter` writes a whole CRAM file, or one shard's part: only the
// slices' data blocks go to the part, while the containers' headers stay
// in its `CramData` for the join. It cuts a container at every change of
// contig, once the sequence bases since the last cut reach a threshold,
// and at the file object's record capacity. The records of each slice are
// coded as soon as it fills, so a container holds coded slices with their
// compressed blocks rather than record copies; cut containers are then
// finished (codecs, record series, headers) as tasks of the engine's pool,
// at most one per pool thread in flight for a writer and a quarter of the
// pool's threads (at least one) for all writers together, and written in
// cut order on the writer's own thread.
// Every container tries its block methods out afresh (its metrics start
// new), so its bytes depend on its own records only, never on the threads.
// `ParallelCramWriter` writes the header once and joins the parts in shard
// order, container by container: record counters are renumbered for the
// whole file and the slice data copied byte for byte. Whole files get a
// .crai and a .bai of their slices (or the one `output_index_file` names;
// none for standard output). Whole files and their indexes are written
// under staged names (outputstage.h) and appear only when closed without
// a failure.
//
// readwriterfactory.h (readdata/alignfiles) makes them by format name.

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/bam/readwriter.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramindex.h"

struct cram_fd;
struct cram_container;
struct cram_sam_header;
class CRAMImpl;

// What a shard part leaves for the join: its containers (headers, slice
// headers and encoded slice header blocks; no data blocks) in write order,
// and where each one's data begins in the part.
struct CramData : WriterDataImpl {
    std::vector<cram_container*> containers;
    std::vector<int64> offsets;
    int64 bytes = 0;  // memory the containers hold

    void clear();
    ~CramData() override { clear(); }
    int64 footprint() const override { return bytes; }
};

// Checks, before a run, everything a CRAM output can refuse without a file:
// the reference, the write options (cram_write_options, checked by the
// CRAM handle's option setter) and the writer's own keys.
void checkCramOutputOptions(const std::map<std::string, std::string>& options, FAHandle* reference);

// Opens a CRAM output handle on `path` (standard output for "-"), written
// under `fileId` in its file definition, with the reference and the
// options applied; with a header the file object takes its text as its
// SAM header (`parsed`, when given, is that text parsed already: the file
// object shares it), which is written (file definition first) when
// `writeHeader` is set. Throws on any failure.
CRAMImpl* openCramOutput(const std::string& path, const std::string& fileId, FAHandle* reference,
                         const std::map<std::string, std::string>& options, const BamHeader* header, bool writeHeader,
                         cram_sam_header* parsed = nullptr);

class CramWriter : public ReadWriter {
public:
    static constexpr int64 kDefaultBasesPerContainer = 10485760;

    // basesPerContainer <= 0: the default threshold.
    CramWriter(const std::string& path, FAHandle* reference, const std::map<std::string, std::string>& options,
               int level, int64 basesPerContainer, const std::string& indexPath);
    // Does not finish an output that was not closed: it waits for the
    // encodings still in flight and removes a staged whole file.
    ~CramWriter() override;

    void open(const char* path, BamHeader* header, int wholeFile, int indexing) override;
    // Writes every container still open or in flight, then the end-of-file
    // container; a part leaves its CramData in partData. Throws on failure.
    void close() override;
    // Not negative; throws when the record or a container cannot be
    // encoded or written. -1 only for a writer that is not open.
    int write(const BamRecord& record) override;
    // Writes out every container handed to the old pool first.
    void setThreads(thread_coop* pool) override;

    cram_fd* file() const { return fd; }
    int64 threshold() const { return baseThreshold; }

private:
    // One container in flight on the pool.
    struct Block {
        std::future<void> done;
        cram_container* container = nullptr;
        int result = 0;
    };

    // Cuts the open container: encoded at once without a pool, else handed
    // to a free Block (waiting for the oldest when none is free).
    void flush();
    Block* waitOldest();
    void encodeNow(cram_container* c);
    void writeContainer(cram_container* c);
    void drain();
    void discard();
    // Throws the codec's kept report, then the writer's line `format`.
    [[noreturn]] void fail(const char* format);
    // Codes the closed slices of a container not yet coded; false when the
    // container is to be encoded whole instead. Throws on failure.
    bool codeClosedSlices(cram_container* c);
    // Containers handed to pools by every writer of the process.
    static std::atomic<int>& inFlightTotal();

    FAHandle* reference;
    CRAMImpl* handle = nullptr;
    cram_fd* fd = nullptr;  // the handle's file object
    CramIndexHelper* indexHelper = nullptr;
    std::vector<CramIndexEntry> entries;  // of the container being written
    thread_coop* pool = nullptr;
    std::vector<Block> blocks;
    std::deque<Block*> inFlight;
    int budget = 0;  // of inFlightTotal: a quarter of the pool's threads
    std::vector<Block*> freeBlocks;
    CramData data;
    int64 baseThreshold;
    int64 basesInContainer = 0;
    int32 currentContig = -2;
    const BamHeader* header = nullptr;  // of the open output: the contigs' lengths
    std::string indexFileName;
    std::string staged;
    std::string stagedIndex;  // an index named on its own
    // The parts of a run are opened with one header: parsed once, shared by
    // each part's file object (parsing it for every part made a run's CRAM
    // output cost the square of its contig count).
    cram_sam_header* parsedHeader = nullptr;
    const BamHeader* parsedFrom = nullptr;
    const char* parsedText = nullptr;
    uint32 parsedLength = 0;
};

class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(const std::string& path, int level, const std::map<std::string, std::string>& options,
                       FAHandle* reference, const std::string& indexPath);
    // Removes an output that was not closed.
    ~ParallelCramWriter() override;

    void open(BamHeader* header) override;
    // Writes the end-of-file container and the index, and puts the output
    // and its index in place.
    void close() override;

protected:
    // Copies the part's containers with the file's running record counter,
    // then deletes the part and the result.
    void appendPart(Result* result) override;
    void discard() override;

private:
    FAHandle* reference;
    CRAMImpl* output = nullptr;
    CramIndexHelper* indexHelper = nullptr;
    std::string indexFileName;
    std::string staged;
    std::string stagedIndex;
};

#endif
