#ifndef ALGO_VCALL_HAPBAMWRITER_H
#define ALGO_VCALL_HAPBAMWRITER_H

// The engine side of the haplotype BAM: the records of each genotyped
// region (its haplotypes as "HAPLOTYPE" reads and its reads as the caller
// aligned them, tagged ZH and ZR) go into a small heap in record order and
// are written into the shard's headerless part once no later region can
// place a record before them. A part keeps only the records whose position
// lies in its shard, so neighbouring parts never repeat a record and the
// algorithm joins them in plan order as they are.

#include <map>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/readwriter.h"

class FAHandle;
class thread_coop;

// The record order: contig, start, forward strand first, name (bytes),
// SAM flag, MAPQ, mate contig, mate start, template length.
bool hapRecordBefore(const BamRecord& a, const BamRecord& b);

class HapBamWriter {
public:
    HapBamWriter(const std::string& outputPath, FAHandle*& reference);
    ~HapBamWriter();
    HapBamWriter(const HapBamWriter&) = delete;
    HapBamWriter& operator=(const HapBamWriter&) = delete;

    // Starts the part of one shard: records of contig `tid` in [start, end).
    void open(const std::string& partPath, BamHeader* header, int32 tid, int64 start, int64 end, thread_coop* pool);
    // Takes the record (made with newHapRecord); one outside the shard is freed.
    void push(BamRecord* record);
    // Writes every pending record that starts before `bound`.
    void flushBefore(int64 bound);
    // Writes what is pending and closes the part; the result names it.
    ParallelReadWriter::Result* close();

    static BamRecord* newRecord();

private:
    void writeTop();

    ReadWriter* part_ = nullptr;
    bool open_ = false;
    int32 tid_ = -1;
    int64 start_ = 0, end_ = 0;
    std::vector<BamRecord*> heap_;
};

#endif
