#ifndef READDATA_BAMWRITER_H
#define READDATA_BAMWRITER_H

// The BAM read writer: a whole BAM with its .bai, or a headerless part
// whose index data is kept for joining. Records are indexed as they are
// written; when BGZF compression runs on a task pool, a record's block has
// no file offset yet, so its entry waits until the stream reports where the
// block landed.

#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/readwriter.h"

class BAMImpl;
class BamIndex;
class BamIndexHelper;

// Opens `path` for writing at `level` (negative: the stream's default).
// With a header and writeHeader set the header is written; with buildIndex
// also a dirty index for indexPath and a whole-file builder over it.
// Failures name `shownName` (see partOfOutput in base/outputstage.h).
void openBamOutput(const std::string& path, const std::string& shownName, BamHeader* header, int writeHeader, int level,
                   BAMImpl*& handle, const std::string& indexPath, BamIndex*& index, BamIndexHelper*& builder,
                   int buildIndex);

// Drops the index and builder of an output that was not finished, leaving
// both null (the index must not be saved as if the file were complete), and
// removes its staged file and, when written apart, its staged index.
void dropOutput(BamIndex*& index, BamIndexHelper*& builder, std::string& staged, std::string& stagedIndex,
                bool separateIndex);

// Throws, naming the read, its place and `output`: the mapped record r, whose
// alignment ends at `end` past its contig's end, runs there through a
// deletion or reference skip (BamRecord::gapPastContigEnd). No reader can
// decode a CRAM slice holding such a record. Returns when only bases hang
// over the end.
void refuseGapPastContigEnd(const BamRecord& r, const BamHeader& h, const std::string& output);

// The CRAM writers' test before a record is written; `end` is its
// endOrNext(). A header without contig lengths (only its text given) is
// not checked.
inline void checkPlacement(const BamRecord& r, int32 end, const BamHeader* h, const std::string& output)
{
    if (!h || !h->targetLen || r.tid < 0 || r.tid >= h->nTargets || (r.flag & BAM_FUNMAP))
        return;
    const uint32 length = h->targetLen[r.tid];
    if (static_cast<uint32>(end) > length)
        refuseGapPastContigEnd(r, *h, output);
}

// Throws, naming the read, its place and `output`, when the mapped record
// r's alignment ends beyond the 2^29 positions that a BAM record's bin and
// a .bai address (its CIGAR summed in 64 bits). A record that only runs
// past its contig's end, through bases or a gap, is written as it is.
void refuseEndPastBamRange(const BamRecord& r, const BamHeader* h, const std::string& output);

class BamWriter : public ReadWriter {
public:
    BamWriter(const std::string& path, const std::map<std::string, std::string>& options, int level);
    // Does not close: an unclosed output is abandoned (a whole file is
    // removed), never finished here.
    ~BamWriter() override;

    void open(const char* path, BamHeader* header, int wholeFile, int indexing) override;
    // Finishes the file; a whole file gets its index saved, a part leaves
    // its index data in partData. Throws on any write failure.
    void close() override;
    int write(const BamRecord& record) override;
    void setThreads(thread_coop* pool) override;

    void indexRecord(int tid, int beg, int end, int flag);
    // Block callback of the stream: entries waiting for `blockNumber` get
    // their offsets.
    static void resolveBlock(void* writer, uint64 blockNumber, int64 fileOffset);
    // next -1: feed all entries but the last; else feed all, the part ending at `next`.
    void flushIndexEntries(int64 next);
    void finishIndex();

private:
    static constexpr size_t kBatch = 1024;

    void discard();

    // A whole file and its index are written under these names until close()
    // hands them over (outputstage.h).
    std::string staged;
    std::string stagedIndex;
    bool separateIndex = false;
    BAMImpl* handle = nullptr;
    BamHeader* header = nullptr;
    BamIndex* index = nullptr;
    BamIndexHelper* builder = nullptr;
    // Entries with file offsets, fed to the builder in batches.
    std::vector<IndexEntry> queue;
    BamIndexHelper* partBuilder = nullptr;
    thread_coop* pool = nullptr;
    // Entries whose block is still being compressed, in block order; their
    // offsets are -((block number << 16) + offset in block).
    std::vector<IndexEntry> waiting;
    size_t waitingHead = 0;
};

#endif
