// The haplotype BAM's per-engine part writer.

#include "algo/vcall/hapbamwriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/bam/bamrecord.h"

namespace {

// Compares rather than subtracts, so values far apart can't overflow into the wrong sign.
int compareInts(int64 a, int64 b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Heap comparator: the top is the first record in record order.
bool heapAfter(const BamRecord* a, const BamRecord* b)
{
    // The standard heap keeps its greatest element on top, so the arguments are swapped to bring
    // the earliest record there.
    return hapRecordBefore(*b, *a);
}

}  // namespace

bool hapRecordBefore(const BamRecord& a, const BamRecord& b)
{
    int c = compareInts(a.tid, b.tid);
    if (!c)
        c = compareInts(a.pos, b.pos);
    if (!c)
        c = compareInts(a.flag & BAM_FREVERSE, b.flag & BAM_FREVERSE);
    // The record's data begins with its NUL-terminated name, so strcmp stops before the CIGAR and
    // bases.
    if (!c)
        c = std::strcmp(reinterpret_cast<const char*>(a.data), reinterpret_cast<const char*>(b.data));
    if (!c)
        c = compareInts(a.flag, b.flag);
    if (!c)
        c = compareInts(a.qual, b.qual);
    if (!c)
        c = compareInts(a.mtid, b.mtid);
    if (!c)
        c = compareInts(a.mpos, b.mpos);
    if (!c)
        c = compareInts(a.isize, b.isize);
    return c < 0;
}

HapBamWriter::HapBamWriter(const std::string& outputPath, FAHandle*& reference)
{
    part_ = createReadWriter(outputPath, reference, std::map<std::string, std::string>(), "bam");
}

HapBamWriter::~HapBamWriter()
{
    // Records still pending here are freed unwritten; only flushBefore() and close() write them.
    for (BamRecord* r : heap_)
        freeBamRecord(r);
    delete part_;
}

BamRecord* HapBamWriter::newRecord()
{
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!r)
        throw std::bad_alloc();
    return r;
}

void HapBamWriter::open(const std::string& partPath, BamHeader* header, int32 tid, int64 start, int64 end,
                        thread_coop* pool)
{
    // Leftovers of a part that was never closed are dropped, so they can't end up in the new one.
    for (BamRecord* r : heap_)
        freeBamRecord(r);
    heap_.clear();
    part_->open(partPath.c_str(), header, 0, 1);
    if (pool)
        part_->setThreads(pool);
    open_ = true;
    tid_ = tid;
    start_ = start;
    end_ = end;
}

void HapBamWriter::push(BamRecord* record)
{
    // The range is half-open: with start 100 and end 200, position 199 is kept and 200 is freed.
    // The caller gives up the record either way.
    if (record->tid != tid_ || record->pos < start_ || record->pos >= end_) {
        freeBamRecord(record);
        return;
    }
    heap_.push_back(record);
    std::push_heap(heap_.begin(), heap_.end(), heapAfter);
}

void HapBamWriter::writeTop()
{
    std::pop_heap(heap_.begin(), heap_.end(), heapAfter);
    BamRecord* r = heap_.back();
    heap_.pop_back();
    // The status is held until the record is freed, so the throw below leaks nothing; the record
    // has already left the heap, so the destructor won't free it again.
    const int status = part_->write(*r);
    freeBamRecord(r);
    if (status < 0)
        throw std::runtime_error("failed to write the haplotype BAM part " + part_->currentPath);
}

void HapBamWriter::flushBefore(int64 bound)
{
    // The bound is strict because a later region may still add a record at `bound` itself.
    // Comparing positions alone is enough, since push() admits a single contig.
    while (!heap_.empty() && heap_.front()->pos < bound)
        writeTop();
}

ParallelReadWriter::Result* HapBamWriter::close()
{
    // A second close() without a new open() also throws.
    if (!open_)
        throw std::logic_error("assertion \"writer != nullptr\" failed");
    while (!heap_.empty())
        writeTop();
    part_->close();
    open_ = false;
    return new ParallelReadWriter::Result(part_->currentPath, part_->takePartData());
}
