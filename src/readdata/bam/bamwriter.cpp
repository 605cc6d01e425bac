/*
 * Writes alignment records to a BAM file and collects the entries of its index along the way. An
 * output is either a whole file, written under staged names and completed at close, or a part,
 * which is written directly and leaves its index data in memory. The order of calls is open,
 * optionally setThreads, write for each record, then close; discard drops whatever is still open.
 * Index entries gather in a queue that is fed to a builder in batches. With a thread pool they
 * first wait until the file offset of their compressed block is known.
 */
#include "readdata/bam/bamwriter.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamrecord.h"

void openBamOutput(const std::string& path, const std::string& shownName, BamHeader* header, int writeHeader, int level,
                   BAMImpl*& handle, const std::string& indexPath, BamIndex*& index, BamIndexHelper*& builder,
                   int buildIndex)
{
    char mode[16];
    if (level < 0)
        snprintf(mode, sizeof mode, "w");
    else
        snprintf(mode, sizeof mode, "w%d", level);
    // Handed to the caller only once open: a failure leaves nothing behind.
    std::unique_ptr<BAMImpl> opened(new BAMImpl(path));
    // The handle works on the path it was given, which may be a staged name, while shownName
    // carries the name of the final output.
    opened->shownName = shownName;
    opened->open(mode);
    // The caller's header is lent to the handle for this one write and detached on success and on
    // failure alike, so the handle does not keep the pointer.
    if (header && writeHeader) {
        opened->setHeader(header);
        try {
            opened->writeHeader();
        } catch (...) {
            opened->setHeader(nullptr);
            throw;
        }
        opened->setHeader(nullptr);
        if (buildIndex) {
            if (!checkContigLengths(header))
                throw std::runtime_error(ERROR_FORMAT("Failed to create bam index, contig length out of range\n"));
            // Both go straight into the caller's references, so after a later throw the caller has
            // to release them, as BamWriter::open does through discard(). The builder starts from
            // the offset just behind the header, where the first record will begin.
            index = new BamIndex(indexPath, header->nTargets);
            builder = new BamIndexHelper(index, static_cast<uint64>(opened->tell()), true);
        }
    }
    handle = opened.release();
}

BamWriter::BamWriter(const std::string& path, const std::map<std::string, std::string>& options, int level)
    : ReadWriter(path, options, level)
{
    queue.reserve(kBatch + 1);
}

BamWriter::~BamWriter()
{
    discard();
}

void dropOutput(BamIndex*& index, BamIndexHelper*& builder, std::string& staged, std::string& stagedIndex,
                bool separateIndex)
{
    // The builder was constructed on the index, so it goes first.
    delete builder;
    builder = nullptr;
    if (index) {
        index->dirty = 0;
        delete index;
        index = nullptr;
    }
    discardOutput(staged);
    if (separateIndex)
        discardOutput(stagedIndex);
    staged.clear();
    stagedIndex.clear();
}

// Drops an output that was not closed: its index must not be saved as if
// the file were complete.
void BamWriter::discard()
{
    // The handle may hold resolveBlock with this writer as its data, so the callback is withdrawn
    // before the handle and the lists it fills are released.
    if (handle) {
        try {
            handle->setThreads(nullptr, nullptr, nullptr);
        } catch (...) {
            // The output is being dropped after a failure already reported.
        }
        delete handle;
        handle = nullptr;
    }
    dropOutput(index, builder, staged, stagedIndex, separateIndex);
    delete partBuilder;
    partBuilder = nullptr;
    queue.clear();
    waiting.clear();
    waitingHead = 0;
}

void BamWriter::open(const char* p, BamHeader* h, int whole, int idx)
{
    // Opening again drops an output that is still open; close() must come first if it is to be
    // kept.
    discard();
    wholeFile = whole;
    indexing = idx;
    header = h;
    currentPath = p ? p : path;
    std::string indexPath = currentPath + ".bai";
    if (wholeFile && indexing) {
        auto it = options.find("output_index_file");
        if (it != options.end())
            indexPath = it->second;
    }
    pool = nullptr;
    try {
        std::string target = currentPath;
        if (wholeFile) {
            // A whole file and its index appear only when close() finished
            // them; a part lives in the run directory and is written as is.
            staged = stageOutput(currentPath);
            target = staged;
            if (indexing) {
                // An index at the default name, such as out.bam.bai for out.bam, is staged as a
                // companion of the data file; one placed elsewhere is staged, completed and
                // discarded by itself.
                separateIndex = indexPath != currentPath + ".bai";
                stagedIndex = separateIndex ? stageOutput(indexPath) : stageCompanion(staged, ".bai");
                indexPath = stagedIndex;
            }
        }
        // A whole file is written under a staged name beside it; a part
        // belongs to the writer's output.
        openBamOutput(target, wholeFile ? currentPath : partOfOutput(path, currentPath), header, wholeFile, level,
                      handle, indexPath, index, builder, indexing);
    } catch (...) {
        discard();
        throw;
    }
}

// Has an effect only after open(), which resets the pool. From here on indexRecord parks its
// entries in waiting instead of queueing them with final offsets.
void BamWriter::setThreads(thread_coop* p)
{
    if (!handle)
        return;
    handle->setThreads(p, &BamWriter::resolveBlock, this);
    pool = p;
}

// The record's tid must be a valid contig of h, since it indexes the header's arrays unchecked
// here.
void refuseGapPastContigEnd(const BamRecord& r, const BamHeader& h, const std::string& output)
{
    const uint32 length = h.targetLen[r.tid];
    const int64 to = r.gapPastContigEnd(length);
    if (to < 0)
        return;
    THROW_ERROR(std::runtime_error,
                "Cannot write read %s at %s:%lld to %s: a deletion or skip of its alignment runs past the end of "
                "contig %s (%u bases) to position %lld; the alignment is damaged\n",
                printableReadName(r).c_str(), h.targetName[r.tid], static_cast<long long>(r.pos) + 1,
                redactSecrets(output).c_str(), h.targetName[r.tid], length, static_cast<long long>(to));
}

void refuseEndPastBamRange(const BamRecord& r, const BamHeader* h, const std::string& output)
{
    // Summed in 64 bits, so an end that would wrap in the 32-bit endOrNext() is seen at its true
    // value. An end of exactly kMaxPosition is accepted.
    int64 end = r.pos;
    const CigarWord* ops = r.cigar();
    for (int k = 0; k < r.nCigar; ++k)
        if (consumesRef(cigarOpOf(ops[k])))
            end += cigarLenOf(ops[k]);
    if (end <= BamIndex::kMaxPosition)
        return;
    const bool named = h && r.tid < h->nTargets;
    THROW_ERROR(std::runtime_error,
                "Cannot write read %s at %s:%lld to %s: its alignment ends at position %lld, beyond the %lld "
                "positions a BAM index addresses; the alignment is damaged\n",
                printableReadName(r).c_str(), named ? h->targetName[r.tid] : "*", static_cast<long long>(r.pos) + 1,
                redactSecrets(output).c_str(), static_cast<long long>(end),
                static_cast<long long>(BamIndex::kMaxPosition));
}

int BamWriter::write(const BamRecord& record)
{
    const int32 end = record.endOrNext();
    // Contigs a .bai takes are shorter than 2^29: only an end past the
    // contig's (or one wrapped below the start) is summed again.
    if (record.tid >= 0 && !(record.flag & BAM_FUNMAP) &&
        (end < record.pos || !header || !header->targetLen || record.tid >= header->nTargets ||
         static_cast<uint32>(end) > header->targetLen[record.tid]))
        refuseEndPastBamRange(record, header, path);
    // The 36 bytes are the 4-byte block size and the 32-byte fixed part, so a record with 164
    // bytes of data asks for room for 200.
    if (indexing) {
        // Take the offset after the stream made room, so the entry points at
        // where the record really starts.
        if (handle->file->ensureRoom(static_cast<size_t>(36 + record.dataLen)) != 0)
            return handle->writeRecord(record);  // fails with the stream's error
        indexRecord(record.tid, record.pos, end, record.flag);
    }
    return handle->writeRecord(record);
}

void BamWriter::indexRecord(int tid, int beg, int end, int flag)
{
    if (pool) {
        // The final offset is unknown until the block is written, so a negated provisional one is
        // kept: block number above the low 16 bits, position inside the block in them.
        waiting.push_back(IndexEntry{tid, beg, end, flag, handle->file->pendingOffset()});
        return;
    }
    queue.push_back(IndexEntry{tid, beg, end, flag, handle->tell()});
    if (queue.size() >= kBatch)
        flushIndexEntries(-1);
}

// Gives waiting entries of one finished block their real offsets. For example, -196708 stands for
// block 3, position 100; if block 3 lands at file offset 50000, the entry gets 50000 * 65536 + 100
// = 3276800100. The scan stops at the first entry of another block, so blocks must be reported in
// the order they were filled.
void BamWriter::resolveBlock(void* data, uint64 blockNumber, int64 fileOffset)
{
    BamWriter* w = static_cast<BamWriter*>(data);
    size_t k = w->waitingHead;
    while (k < w->waiting.size()) {
        IndexEntry e = w->waiting[k];
        uint64 pending = static_cast<uint64>(-e.offset);
        if ((pending >> 16) != blockNumber)
            break;
        e.offset = static_cast<int64>(static_cast<uint64>(fileOffset) << 16 | (pending & 0xffff));
        w->queue.push_back(e);
        ++k;
    }
    w->waitingHead = k;
    if (k == w->waiting.size()) {
        w->waiting.clear();
        w->waitingHead = 0;
    } else if (k >= kBatch && 2 * k >= w->waiting.size()) {
        // While blocks are in flight the list never empties: the resolved
        // front is dropped once it is the larger part, so the list stays as
        // long as the entries in flight instead of growing with the part.
        w->waiting.erase(w->waiting.begin(), w->waiting.begin() + static_cast<std::ptrdiff_t>(k));
        w->waitingHead = 0;
    }
    if (w->queue.size() >= kBatch)
        w->flushIndexEntries(-1);
}

// Feeds queued entries to the builder. With next == -1 the last entry is held back, so once a
// record has been indexed the final call still finds a non-empty queue and gets past the early
// return to the flush and finish below.
void BamWriter::flushIndexEntries(int64 next)
{
    if (!indexing || queue.empty())
        return;
    size_t n = next == -1 ? queue.size() - 1 : queue.size();
    BamIndexHelper* b = builder;
    // An output without a builder from openBamOutput gets its own at the first entry. Its origin
    // is that entry's start rounded down to a linear index window: with a shift of 14, position
    // 20000 gives 16384.
    if (!b && n > 0) {
        if (!partBuilder) {
            const IndexEntry& first = queue.front();
            int32 origin = first.beg > 0 ? first.beg & ~((1 << BamIndex::kLinearShift) - 1) : 0;
            partBuilder = new BamIndexHelper(first.tid, 1, origin);
        }
        b = partBuilder;
    }
    for (size_t i = 0; i < n; ++i) {
        const IndexEntry& e = queue[i];
        if (b->add(e.tid, e.beg, e.end, e.flag, static_cast<uint64>(e.offset), "") == -2)
            throw std::runtime_error(ERROR_FORMAT("Failed to add read to bam index\n"));
    }
    if (next == -1) {
        queue[0] = queue.back();
        queue.resize(1);
        return;
    }
    queue.clear();
    // Flushed before tell(), so that the end offset given to the part's builder lies behind the
    // records already written.
    handle->flush();
    if (b && b == partBuilder)
        partBuilder->finish(static_cast<uint64>(handle->tell()), 1);
}

void BamWriter::finishIndex()
{
    // The pool is detached before the leftovers are resolved, because they are placed by the
    // handle's own current block. Just the low 16 bits of each provisional offset are used, and
    // waiting order is kept in the queue.
    if (pool) {
        handle->setThreads(nullptr, nullptr, nullptr);
        pool = nullptr;
        // What still waits was written into the block being filled now.
        int64 block = handle->tell() >> 16;
        for (size_t k = waitingHead; k < waiting.size(); ++k) {
            IndexEntry e = waiting[k];
            uint64 pending = static_cast<uint64>(-e.offset);
            e.offset = static_cast<int64>(static_cast<uint64>(block) << 16 | (pending & 0xffff));
            queue.push_back(e);
        }
        waiting.clear();
        waitingHead = 0;
    }
    flushIndexEntries(handle->tell());
}

void BamWriter::close()
{
    if (!handle)
        return;
    try {
        finishIndex();
        int64 end = handle->tell();
        handle->close();
        delete handle;
        handle = nullptr;
        if (wholeFile && indexing && builder) {
            // The end of the file lies past the empty 28-byte BGZF block that ends a BAM file: a
            // last block offset of 1000 gives 1028, shifted into the upper bits of a virtual
            // offset.
            builder->finish(static_cast<uint64>(((end >> 16) + 28) << 16), 0);
            delete builder;
            builder = nullptr;
        }
        if (wholeFile && indexing)
            BamIndex::closeAndDelete(index);
        if (wholeFile) {
            // Reached only after the data file is closed and the index is finished, so a failure
            // in either leaves the staged names uncompleted and goes to discard().
            completeOutput(staged);
            if (separateIndex)
                completeOutput(stagedIndex);
            staged.clear();
            stagedIndex.clear();
            return;
        }
    } catch (...) {
        discard();
        throw;
    }
    if (!indexing)
        return;
    BamIndexData* data = new BamIndexData();
    data->entries.assign(queue.begin(), queue.end());
    queue.clear();
    // The part's builder passes to partData, and the member is cleared so that a later discard()
    // does not delete it too. It is null if no record was indexed.
    data->builder = partBuilder;
    partBuilder = nullptr;
    delete partData;
    partData = data;
}
