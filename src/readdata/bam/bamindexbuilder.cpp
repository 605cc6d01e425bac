// Building a BAI: `BamIndexHelper` records one alignment at a time (and
// joins the index data of separately written parts), and `BamIndex::build`
// runs it over a whole BAM file. It sits above the BAM reader so that the
// index itself needs no reader.
#include <cstdlib>
#include <stdexcept>

#include "base/env.h"
#include "base/errfmt.h"
#include "base/timer.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/writerdata.h"

namespace {

// Read at start-up, like every environment switch of the index.
const bool disableMetaBin = envSet(kEnvDisableBamMaxBin);

// Looks the switch up on the first call and keeps the answer, so add tests a stored flag per
// record.
bool dumpAdds()
{
    static const bool on = envSet(kEnvBamIndexDump);
    return on;
}

}  // namespace

// Sizes the per-contig tables before the helper borrows them, feeds the helper records until the
// first one without a contig, then counts the rest without it, since they add nothing to bins or
// windows. A contig record after that point means the file is not sorted and throws.
void BamIndex::build(const char* bamPath)
{
    static NamedTimer* timer = findNamedTimer("bam_index_build");
    TimerScope scope(timer);
    BAMImpl bam(bamPath);
    bam.open("r");
    BamHeader* header = bam.getHeader();
    if (!checkContigLengths(header))
        throw std::runtime_error(ERROR_FORMAT("Failed to create bam index, contig length out of range\n"));
    n_ref = header->nTargets;
    bins.assign(static_cast<size_t>(n_ref), BinMap());
    linear.assign(static_cast<size_t>(n_ref), std::vector<uint64>());
    n_no_coor = 0;
    BamRecord* record = nullptr;
    // Holds a reference, not a copy, so whatever record points to at scope end is freed, also when
    // an exception leaves the function.
    struct Release {
        BamRecord*& r;
        ~Release() { freeBamRecord(r); }
    } release{record};
    uint64 noCoor = 0;
    bool tail = false;
    {
        BamIndexHelper helper(this, static_cast<uint64>(bam.tell()), false);
        // add needs the offset where a record starts, so it is taken before the read and moved on
        // only after the record is indexed.
        uint64 offset = static_cast<uint64>(bam.tell());
        while (bam.readRecord(&record) > 0) {
            int end = record->nCigar ? record->endPos() : record->pos + 1;
            int r = helper.add(record->tid, record->pos, end, record->flag, offset, record->qname());
            if (r == -2)
                throw std::runtime_error(ERROR_FORMAT("Failed to add read to bam index\n"));
            if (r == -1) {
                noCoor = 1;
                tail = true;
                break;
            }
            offset = static_cast<uint64>(bam.tell());
        }
        helper.finish(offset, 0);
    }
    if (tail) {
        while (bam.readRecord(&record) > 0) {
            if (record->tid >= 0)
                THROW_ERROR(std::runtime_error, "Corrupted bam file %s\n", bamPath);
            ++noCoor;
        }
    }
    n_no_coor = noCoor;
    noCoorCounted = true;
    bam.close();
}

// Both constructors run this first and then set the fields that differ. The value -1 stands for no
// bin, no contig or no offset yet.
void BamIndexHelper::initState()
{
    prevBin = openBin = firstBin = -1;
    prevPos = prevTid = openTid = -1;
    openOffset = 0;
    mappedCount = unmappedCount = 0;
    contigBegin = contigEnd = 0;
    noCoorCount = 0;
    firstNoCoorOffset = -1;
    linearOrigin = 0;
    noCoorTarget = nullptr;
    seenNoCoor = false;
}

// Writes straight into the tables of index, which must therefore outlive the helper.
BamIndexHelper::BamIndexHelper(BamIndex* index, uint64 start, bool writeNoCoor)
    : baseTid(0), n_ref(index->n_ref), binMaps(&index->bins), linears(&index->linear), ownsArrays(0)
{
    initState();
    openOffset = contigBegin = contigEnd = start;
    if (writeNoCoor)
        noCoorTarget = &index->n_no_coor;
}

// Owns its tables, one slot for each contig from base to base + nRef - 1, so a part can be built
// apart from the index and merged later.
BamIndexHelper::BamIndexHelper(int32 base, int32 nRef, int32 origin)
    : baseTid(base), n_ref(nRef), binMaps(new std::vector<BamIndex::BinMap>(static_cast<size_t>(nRef))),
      linears(new std::vector<std::vector<uint64>>(static_cast<size_t>(nRef))), ownsArrays(1)
{
    initState();
    linearOrigin = origin;
}

BamIndexHelper::~BamIndexHelper()
{
    if (noCoorTarget)
        *noCoorTarget = noCoorCount;
    if (ownsArrays) {
        delete binMaps;
        delete linears;
    }
}

// Turns a contig number into a slot relative to baseTid: with baseTid 5 and 3 slots, tid 6 gives
// slot 1 and tid 8 throws.
BamIndex::BinMap& BamIndexHelper::mapOf(int tid)
{
    int64 k = static_cast<int64>(tid) - baseTid;
    if (k < 0 || k >= static_cast<int64>(binMaps->size()))
        throw std::runtime_error(ERROR_FORMAT("Failed to add read to bam index\n"));
    return (*binMaps)[static_cast<size_t>(k)];
}

std::vector<uint64>& BamIndexHelper::linearOf(int tid)
{
    int64 k = static_cast<int64>(tid) - baseTid;
    if (k < 0 || k >= static_cast<int64>(linears->size()))
        throw std::runtime_error(ERROR_FORMAT("Failed to add read to bam index\n"));
    return (*linears)[static_cast<size_t>(k)];
}

// Indexes one alignment over [beg, end) that starts at offset in the file. Returns 0 when done, -1
// when a record without a contig opens a new bin, and -2, without throwing, when the bin is out of
// range; records out of order throw.
int BamIndexHelper::add(int tid, int beg, int end, int flag, uint64 offset, const char* name)
{
    if (!name)
        name = "";
    if (dumpAdds())
        fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, beg, end, flag, static_cast<long long>(offset));
    if (tid < 0) {
        ++noCoorCount;
        if (firstNoCoorOffset < 0)
            firstNoCoorOffset = static_cast<int64>(offset);
    }
    int32 bin = binOfRange(static_cast<uint32>(beg), static_cast<uint32>(end) - 1);
    if (bin > BamIndex::kMaxBin) {
        fprintf(stderr, ERROR_FORMAT("Read %s with refID %d alignments (%u, %u) are out of range for bam index\n"),
                name, tid, static_cast<uint32>(beg) + 1, static_cast<uint32>(end));
        return -2;
    }
    if (tid >= 0 && seenNoCoor)
        THROW_ERROR(std::runtime_error, "Read %s is not sorted: refID %d > refID %d\n", name, prevTid, tid);
    // A new contig resets prevBin to -1, which makes the block below close the open chunk and the
    // old contig's totals. prevPos is not compared on this path, so positions may start low again.
    if (tid > prevTid || (tid < 0 && prevTid >= 0)) {
        prevTid = tid;
        prevBin = -1;
        firstBin = bin;
        if (tid < 0)
            seenNoCoor = true;
    } else if (tid >= 0 && static_cast<uint32>(tid) < static_cast<uint32>(prevTid)) {
        THROW_ERROR(std::runtime_error, "Read %s is not sorted: refID %d > refID %d\n", name, prevTid, tid);
    } else if (tid >= 0 && beg < prevPos) {
        THROW_ERROR(std::runtime_error, "Read %s is not sorted: %u > %u on refID %d\n", name,
                    static_cast<uint32>(prevPos), static_cast<uint32>(beg), tid);
    }
    if (firstBin == -1)
        firstBin = bin;
    if (tid < 0)
        seenNoCoor = true;

    if (tid >= 0) {
        std::vector<uint64>& lin = linearOf(tid);
        int64 first = (static_cast<int64>(beg) - linearOrigin) >> BamIndex::kLinearShift;
        int64 last = (static_cast<int64>(end) - linearOrigin - 1) >> BamIndex::kLinearShift;
        if (first < 0)
            first = 0;
        if (last < first)
            last = first;
        if (static_cast<int64>(lin.size()) <= last)
            lin.resize(static_cast<size_t>(last + 1), BamIndex::kUnset);
        // Records come sorted, so the first one to reach a window has the smallest offset and
        // later ones must not replace it.
        for (int64 k = first; k <= last; ++k)
            if (lin[static_cast<size_t>(k)] == BamIndex::kUnset)
                lin[static_cast<size_t>(k)] = offset;
    }

    if (bin != prevBin) {
        if (openBin >= 0 && openTid >= 0)
            mapOf(openTid)[openBin].push_back(Chunk{openOffset, offset});
        // prevBin of -1 with a contig still open means the contig has changed. Its meta bin gets
        // two pairs: the file range, then the mapped and unmapped counts stored as beg and end.
        if (prevBin == -1 && openTid >= 0) {
            contigEnd = offset;
            if (!disableMetaBin) {
                std::vector<Chunk>& meta = mapOf(openTid)[BamIndex::kMetaBin];
                meta.push_back(Chunk{contigBegin, offset});
                meta.push_back(Chunk{mappedCount, unmappedCount});
            }
            mappedCount = unmappedCount = 0;
            contigBegin = contigEnd;
        }
        openOffset = offset;
        prevBin = openBin = bin;
        openTid = tid;
        if (tid < 0)
            return -1;
    }
    if (flag & 0x4)
        ++unmappedCount;
    else
        ++mappedCount;
    prevPos = beg;
    return 0;
}

// Closes what is still open. With partial set it stops there, leaving windows at kUnset and chunks
// unjoined, so the part can still be merged into another helper; otherwise it completes the
// tables.
void BamIndexHelper::finish(uint64 end, int partial)
{
    if (end == BamIndex::kUnset && !partial)
        return;
    uint64 closing = firstNoCoorOffset >= 0 ? static_cast<uint64>(firstNoCoorOffset) : end;
    if (openTid >= 0) {
        mapOf(openTid)[openBin].push_back(Chunk{openOffset, closing});
        if (!disableMetaBin) {
            std::vector<Chunk>& meta = mapOf(openTid)[BamIndex::kMetaBin];
            meta.push_back(Chunk{contigBegin, closing});
            meta.push_back(Chunk{mappedCount, unmappedCount});
        }
        // The chunk is closed; a second finish must not close it again.
        openTid = -1;
        openBin = -1;
    } else if (prevTid >= 0 && !disableMetaBin) {
        // No chunk is open when the data came through merge_one, so the last chunk of the last bin
        // and the contig's file range are stretched to closing instead.
        BamIndex::BinMap& map = mapOf(prevTid);
        auto last = map.find(prevBin);
        if (last != map.end() && !last->second.empty())
            last->second.back().end = closing;
        auto meta = map.find(BamIndex::kMetaBin);
        if (meta != map.end() && !meta->second.empty())
            meta->second.front().end = closing;
    }
    if (partial)
        return;
    mergeChunksInBlocks();
    fillLinear();
}

// Joins neighbouring chunks of a bin when one ends in the compressed block where the next begins.
// The bits above the low 16 of an offset give the block: [0x10000, 0x20005) and [0x20040, 0x30000)
// meet in block 2 and become [0x10000, 0x30000). The meta bin is left out because its second pair
// holds counts.
void BamIndexHelper::mergeChunksInBlocks()
{
    for (BamIndex::BinMap& map : *binMaps) {
        for (auto& b : map) {
            if (b.first == BamIndex::kMetaBin)
                continue;
            std::vector<Chunk>& chunks = b.second;
            if (chunks.empty()) {
                chunks.push_back(Chunk{0, 0});
                continue;
            }
            size_t kept = 0;
            for (size_t i = 1; i < chunks.size(); ++i) {
                if (chunks[kept].end >> 16 == chunks[i].beg >> 16)
                    chunks[kept].end = chunks[i].end;
                else
                    chunks[++kept] = chunks[i];
            }
            chunks.resize(kept + 1);
        }
    }
}

// Gives an untouched window the offset of the window before it, or 0 at the front: unset, 500,
// unset, 700 becomes 0, 500, 500, 700.
void BamIndexHelper::fillLinear()
{
    for (std::vector<uint64>& lin : *linears) {
        for (size_t k = 0; k < lin.size(); ++k)
            if (lin[k] == BamIndex::kUnset)
                lin[k] = k == 0 ? 0 : lin[k - 1];
    }
}

// Joins slot 0 of base onto contig tid, adding shift to its file offsets; parts must come in file
// order. rawLinear tells how an empty window looks: kUnset in a part closed with partial set, 0 in
// one that fillLinear has run over.
void BamIndexHelper::merge_one(BamIndexBaseHelper* base, int tid, uint64 shift, int rawLinear)
{
    BamIndexHelper* other = static_cast<BamIndexHelper*>(base);
    noCoorCount += other->noCoorCount;
    if (tid < 0) {
        if (firstNoCoorOffset < 0 && other->firstNoCoorOffset >= 0)
            firstNoCoorOffset = other->firstNoCoorOffset + static_cast<int64>(shift);
        return;
    }
    if (tid > prevTid) {
        prevTid = tid;
        prevBin = -1;
    } else if (static_cast<uint32>(tid) < static_cast<uint32>(prevTid)) {
        THROW_ERROR(std::runtime_error, "Reads are not sorted: refID %d > refID %d\n", prevTid, tid);
    } else if (prevPos > other->prevPos) {
        THROW_ERROR(std::runtime_error, "Reads are not sorted: %u > %u on refID %d\n", static_cast<uint32>(prevPos),
                    static_cast<uint32>(other->prevPos), tid);
    }

    const std::vector<uint64>& src = (*other->linears)[0];
    std::vector<uint64>& lin = linearOf(tid);
    // The part counts windows from linearOrigin, so its slot k belongs at from + k; this lines up
    // when the origin is a multiple of the window size.
    size_t from = static_cast<size_t>(other->linearOrigin >> BamIndex::kLinearShift);
    if (lin.size() < from + src.size())
        lin.resize(from + src.size(), BamIndex::kUnset);
    for (size_t k = 0; k < src.size(); ++k) {
        uint64 v = src[k];
        bool usable = rawLinear ? v != BamIndex::kUnset : v != 0;
        if (usable && lin[from + k] == BamIndex::kUnset)
            lin[from + k] = v + shift;
    }

    BamIndex::BinMap& here = mapOf(tid);
    for (const auto& b : (*other->binMaps)[0]) {
        std::vector<Chunk> chunks = b.second;
        if (b.first == BamIndex::kMetaBin) {
            if (!chunks.empty()) {
                chunks[0].beg += shift;
                chunks[0].end += shift;
            }
            auto meta = here.find(BamIndex::kMetaBin);
            if (meta != here.end() && !meta->second.empty()) {
                // The start stays that of the earlier part while the end moves on. The second pair
                // is summed without shift because it holds counts.
                if (!chunks.empty())
                    meta->second[0].end = chunks[0].end;
                if (meta->second.size() >= 2 && chunks.size() >= 2) {
                    meta->second[1].beg += chunks[1].beg;
                    meta->second[1].end += chunks[1].end;
                }
                continue;
            }
            here[b.first] = chunks;
            continue;
        }
        for (Chunk& c : chunks) {
            c.beg += shift;
            c.end += shift;
        }
        std::vector<Chunk>& dest = here[b.first];
        size_t skip = 0;
        // The earlier part stopped in the bin where this one begins, so the two chunks are one run
        // and are joined across the seam.
        if (b.first == prevBin && b.first == other->firstBin && !dest.empty() && !chunks.empty()) {
            dest.back().end = chunks[0].end;
            skip = 1;
        }
        dest.insert(dest.end(), chunks.begin() + static_cast<std::ptrdiff_t>(skip), chunks.end());
    }
    prevBin = other->prevBin;
    prevPos = other->prevPos;
}

// Splits a part into temporary one-contig helpers, because merge_one reads slot 0. Their firstBin
// stays -1, so chunks are appended without a join at the seam.
void BamIndexHelper::merge(BamIndexBaseHelper* base, uint64 shift)
{
    BamIndexHelper* other = static_cast<BamIndexHelper*>(base);
    for (size_t k = 0; k < other->binMaps->size(); ++k) {
        if ((*other->binMaps)[k].empty())
            continue;
        int32 tid = other->baseTid + static_cast<int32>(k);
        BamIndexHelper one(tid, 1, 0);
        (*one.binMaps)[0] = (*other->binMaps)[k];
        (*one.linears)[0] = (*other->linears)[k];
        one.prevPos = other->prevPos;
        merge_one(&one, tid, shift, 0);
    }
    if (other->noCoorCount > 0) {
        // merge_one adds the count; the contigs' temporaries carried none.
        merge_one(other, -1, shift, 0);
    }
}

// Takes a part in one of two forms: a helper, merged with raw windows, or a list of entries whose
// offsets are relative to the part and are replayed through add. A -1 from add is normal there and
// passes unnoticed.
void BamIndexHelper::mergeIndexData(BamIndexData* data, uint64 shift)
{
    if (!data)
        return;
    if (data->builder) {
        merge_one(data->builder, data->builder->baseTid, shift, 1);
        return;
    }
    for (const IndexEntry& e : data->entries) {
        if (add(e.tid, e.beg, e.end, e.flag, shift + static_cast<uint64>(e.offset), "") == -2)
            throw std::runtime_error(ERROR_FORMAT("Failed to add read to bam index\n"));
    }
}
