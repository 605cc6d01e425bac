#include "readdata/window/readcache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/filters/qualtransform.h"
#include "readdata/reads/read.h"
#include "readdata/filters/readfilter.h"

namespace {

// Merge order of records from several cursors, the contig not compared.
int compareRecords(const BamRecord& a, const BamRecord& b)
{
    if (a.pos != b.pos)
        return a.pos < b.pos ? -1 : 1;
    int d = (a.flag & BAM_FREVERSE) - (b.flag & BAM_FREVERSE);
    if (d)
        return d;
    d = strcmp(a.qname(), b.qname());
    if (d)
        return d;
    if (a.flag != b.flag)
        return a.flag < b.flag ? -1 : 1;
    if (a.qual != b.qual)
        return a.qual < b.qual ? -1 : 1;
    // As unsigned numbers: a mate without a contig (-1) sorts last.
    if (a.mtid != b.mtid)
        return static_cast<uint32>(a.mtid) < static_cast<uint32>(b.mtid) ? -1 : 1;
    if (a.mpos != b.mpos)
        return a.mpos < b.mpos ? -1 : 1;
    if (a.isize != b.isize)
        return a.isize < b.isize ? -1 : 1;
    if (a.bin != b.bin)
        return a.bin < b.bin ? -1 : 1;
    return 0;
}

// Up to the first four bytes of a text as a little-endian word.
inline uint32 headWord(const char* text, size_t n)
{
    if (n >= 4)
        return loadLE32(text);
    uint32 w = 0;
    for (size_t k = 0; k < n; ++k)
        w |= static_cast<uint32>(static_cast<uint8_t>(text[k])) << (8 * k);
    return w;
}

}  // namespace

// What a record's "RG" text is compared with: the ID's bytes, terminator
// included, the first four of them as one word (most IDs end within it).
ReadCache::GroupKey::GroupKey(InputReadGroup* g) : group(g), id(g->ID), size(strlen(g->ID) + 1)
{
    head = headWord(id, size);
    mask = size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
}

namespace {

// Whether the text at `id`, with `room` bytes of the record from it on, is
// the key's ID.
inline bool isGroupText(const char* id, size_t room, const ReadCache::GroupKey& key)
{
    if (room < key.size || (headWord(id, room) & key.mask) != key.head)
        return false;
    for (size_t k = 4; k < key.size; ++k)
        if (id[k] != key.id[k])
            return false;
    return true;
}

// Fills a fetch result from the spare list nodes: each read goes into the
// next spare node, and the filled nodes move to the result at once when the
// fill ends, however it ends (a new node may fail to allocate).
class ResultFill {
public:
    ResultFill(std::list<Read*>& out, std::list<Read*>& spare) : out(out), spare(spare), next(spare.begin()) {}
    ~ResultFill() { out.splice(out.end(), spare, spare.begin(), next); }
    ResultFill(const ResultFill&) = delete;
    ResultFill& operator=(const ResultFill&) = delete;

    void add(Read* r)
    {
        if (next == spare.end())
            next = spare.insert(next, r);
        else
            *next = r;
        ++next;
    }

private:
    std::list<Read*>& out;
    std::list<Read*>& spare;
    std::list<Read*>::iterator next;
};

inline uint32 fetchFlags(const Read* r)
{
    return static_cast<uint32>(r->xflags) << 16 | r->flag;
}

}  // namespace

uint32 readCacheMinFillSize = static_cast<uint32>(envNumber(kEnvMinFillSize, 0));
uint32 readCacheMinSkipDist = static_cast<uint32>(envNumber(kEnvMinSkipDist, 8192));

bool ReadCache::HeapAfter::operator()(const FetchHeapEntry& a, const FetchHeapEntry& b) const
{
    int c = compareRecords(*a.state->record(), *b.state->record());
    return c != 0 ? c > 0 : a.input > b.input;
}

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs)
{
    std::unique_ptr<InputSet> set(new InputSet);
    mergeInputHeaders(*set, inputs);
    inputSet = set.release();
    isClone = false;
    qualTransform = new QualTransform(inputSet);
    filters.push_back(qualTransform);
    makeFetchStates(inputSet->handles);
}

ReadCache::~ReadCache()
{
    clear();
    // The cursors hold records of the handles: they go first.
    heap.clear();
    fetchStates.clear();
    for (BAMHandle* h : ownHandles)
        delete h;
    ownHandles.clear();
    if (!isClone) {
        delete qualTransform;
        delete inputSet;
    }
}

ReadCache* ReadCache::clone(FAHandle* reference)
{
    std::unique_ptr<ReadCache> c(new ReadCache());
    c->isClone = true;
    c->inputSet = inputSet;
    c->qualTransform = qualTransform;
    c->filters = filters;
    for (BAMHandle* h : inputSet->handles) {
        BAMHandle* own = h->clone();
        if (!own)
            THROW_ERROR(std::runtime_error, "Failed to re-open %s: %s\n", h->path.c_str(), "file is not open");
        c->ownHandles.push_back(own);
        if (reference && own->formatName == "CRAM")
            own->setReference(reference);
    }
    c->makeFetchStates(c->ownHandles);
    return c.release();
}

void ReadCache::makeFetchStates(const std::vector<BAMHandle*>& handles)
{
    curContig = -1;
    recordsLoaded = 0;
    windowStart = loadedEnd = 0;
    fetchStates.clear();
    for (BAMHandle* h : handles)
        fetchStates.emplace_back(h->newFetchState());
}

const std::vector<BAMHandle*>& ReadCache::inputs() const
{
    return isClone ? ownHandles : inputSet->handles;
}

void ReadCache::addFilters(const std::vector<ReadFilter*>& list)
{
    filters.insert(filters.end(), list.begin(), list.end());
    indelQualsByGroup.clear();
}

int64 ReadCache::totalIndexedReads()
{
    int64 total = 0;
    for (BAMHandle* h : inputSet->handles)
        total += h->recordCount();
    return total;
}

const Contig* ReadCache::setContig(const char* name)
{
    int index = inputSet->getContigIndex(name);
    if (index < 0) {
        curContig = -1;
        clear();
        return nullptr;
    }
    if (index != curContig) {
        clear();
        curContig = index;
    }
    return &inputSet->contigs[static_cast<size_t>(index)];
}

void ReadCache::advance(uint32 start, uint32 end)
{
    if (start < windowStart)
        clear();
    windowStart = start;
    if (end <= loadedEnd)
        return;
    uint32 newEnd = std::max(end, loadedEnd + readCacheMinFillSize);
    // Close ahead of what is loaded: read on instead of seeking.
    uint32 from = loadedEnd != 0 && start < loadedEnd + readCacheMinSkipDist ? loadedEnd : start;
    fill(from, newEnd, loadedEnd);
    loadedEnd = newEnd;
}

// Lazily, so that the tables follow the reference order the driver gives
// the merged contigs after construction.
void ReadCache::prepareTables()
{
    size_t n = inputSet->handles.size();
    if (inputToMerged.size() != n) {
        inputToMerged.assign(n, std::vector<int32>());
        for (size_t i = 0; i < n; ++i) {
            inputToMerged[i].assign(inputSet->inputContigNames[i].size(), -1);
            const std::vector<int32>& row = inputSet->contigToInput[i];
            for (size_t merged = 0; merged < row.size(); ++merged)
                if (row[merged] >= 0 && static_cast<size_t>(row[merged]) < inputToMerged[i].size())
                    inputToMerged[i][static_cast<size_t>(row[merged])] = static_cast<int32>(merged);
        }
        lastReadGroup.assign(n, nullptr);
        inputReadGroups.assign(n, std::vector<GroupKey>());
        for (size_t i = 0; i < n && i < inputSet->readGroupIndex.size(); ++i) {
            // Many read groups go through the map instead.
            if (inputSet->readGroupIndex[i].size() > 16)
                continue;
            for (const auto& g : inputSet->readGroupIndex[i]) {
                InputReadGroup* group = &inputSet->readGroups[static_cast<size_t>(g.second)];
                inputReadGroups[i].emplace_back(group);
            }
        }
    }
    if (indelQualsByGroup.size() != inputSet->readGroups.size())
        indelQualsByGroup.assign(inputSet->readGroups.size(), -1);
}

void ReadCache::pushCursor(BAMHandle::FetchState* state, int input)
{
    heap.push_back(FetchHeapEntry{state, input});
    std::push_heap(heap.begin(), heap.end(), HeapAfter());
}

ReadCache::FetchHeapEntry ReadCache::popCursor()
{
    std::pop_heap(heap.begin(), heap.end(), HeapAfter());
    FetchHeapEntry e = heap.back();
    heap.pop_back();
    return e;
}

void ReadCache::fill(uint32 from, uint32 to, uint32 previousEnd)
{
    if (curContig < 0 || fetchStates.empty())
        return;
    prepareTables();
    const std::vector<BAMHandle*>& in = inputs();
    // Records wholly before the window are not turned into reads while
    // loading reads on from below the window start, until a record at or
    // beyond the start has been added.
    bool skipping = windowStart > from;
    auto take = [&](const BamRecord& r, int input, const BAMHandle::FetchState& state) {
        if (skipping) {
            // As in fetchReads, a record covering no reference base counts
            // as covering one: it must not vanish when the window reads on.
            uint32 end = static_cast<uint32>(r.endOrNext());
            if (end == static_cast<uint32>(r.pos))
                ++end;
            if (end <= windowStart) {
                ++in[static_cast<size_t>(input)]->skipped;
                return;
            }
            if (static_cast<uint32>(r.pos) >= windowStart)
                skipping = false;
        }
        addRecord(r, input, state);
    };
    const size_t contig = static_cast<size_t>(curContig);
    if (fetchStates.size() == 1) {
        int tid = inputSet->contigToInput[0][contig];
        if (tid < 0)
            return;
        BAMHandle::FetchState* fs = fetchStates[0].get();
        fs->seek(tid, static_cast<int>(from), static_cast<int>(to), static_cast<int>(previousEnd));
        while (const BamRecord* r = fs->record()) {
            take(*r, 0, *fs);
            fs->prime();
        }
        return;
    }
    heap.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        int tid = inputSet->contigToInput[i][contig];
        if (tid < 0)
            continue;
        BAMHandle::FetchState* fs = fetchStates[i].get();
        fs->seek(tid, static_cast<int>(from), static_cast<int>(to), static_cast<int>(previousEnd));
        if (fs->record())
            pushCursor(fs, static_cast<int>(i));
    }
    while (!heap.empty()) {
        FetchHeapEntry e = popCursor();
        take(*e.state->record(), e.input, *e.state);
        e.state->prime();
        if (e.state->record())
            pushCursor(e.state, e.input);
    }
}

inline InputReadGroup* ReadCache::readGroupOf(const BamRecord& record, int input, const BAMHandle::FetchState& from)
{
    const uint8_t* rg = from.readGroupKnown ? from.readGroupTag : record.findAux("RG");
    if (rg && rg[0] == 'Z') {
        // A checked record ends its texts inside its data: the ID is compared
        // within the bytes left there.
        const char* id = reinterpret_cast<const char*>(rg + 1);
        size_t room = static_cast<size_t>(record.data + record.dataLen - (rg + 1));
        // Inputs interleave a few read groups: a scan beats the map.
        for (const GroupKey& g : inputReadGroups[static_cast<size_t>(input)])
            if (isGroupText(id, room, g))
                return g.group;
    }
    return otherReadGroup(record, input, rg);
}

// A record without a known "RG" text among its input's few groups, or of an
// input with many.
InputReadGroup* ReadCache::otherReadGroup(const BamRecord& record, int input, const uint8_t* rg)
{
    InputReadGroup*& last = lastReadGroup[static_cast<size_t>(input)];
    // Many groups: the last one found is tried before the map.
    if (rg && rg[0] == 'Z' && last && inputReadGroups[static_cast<size_t>(input)].empty()) {
        const char* id = reinterpret_cast<const char*>(rg + 1);
        size_t room = static_cast<size_t>(record.data + record.dataLen - (rg + 1));
        if (isGroupText(id, room, GroupKey(last)))
            return last;
    }
    // Missing or unknown: the lookup throws its message.
    last = lookupReadGroup(*inputSet, record, input);
    return last;
}

inline bool ReadCache::needsIndelQuals(const InputReadGroup* readGroup)
{
    int8_t known = indelQualsByGroup[static_cast<size_t>(readGroup->index)];
    return known >= 0 ? known != 0 : findIndelQualsNeed(readGroup);
}

bool ReadCache::findIndelQualsNeed(const InputReadGroup* readGroup)
{
    int8_t& known = indelQualsByGroup[static_cast<size_t>(readGroup->index)];
    known = 0;
    for (ReadFilter* f : filters)
        if (f->needsIndelQuals(readGroup)) {
            known = 1;
            break;
        }
    return known != 0;
}

// The loads that call this have prepared the tables.
void ReadCache::addRecord(const BamRecord& record, int input, const BAMHandle::FetchState& from)
{
    InputReadGroup* group = readGroupOf(record, input, from);
    bool indelQuals = needsIndelQuals(group);
    std::unique_ptr<Read> read(from.endKnown
                                   ? new BAMRead(record, group, indelQuals, input, static_cast<Locus>(from.currentEnd))
                                   : new BAMRead(record, group, indelQuals, input));

    // Contig numbers from the input's numbering to the merged one. Reads of
    // unmapped batches translate theirs too: with several inputs the
    // input's own numbers mean nothing to the algorithms.
    const std::vector<int32>& toMerged = inputToMerged[static_cast<size_t>(input)];
    const int32 t = record.tid, m = record.mtid;
    int32 own = curContig;
    if (own < 0)
        own = t >= 0 && static_cast<size_t>(t) < toMerged.size() ? toMerged[static_cast<size_t>(t)] : -1;
    if (m == t) {
        read->mtid = own;
    } else if (m >= 0 && static_cast<size_t>(m) < toMerged.size()) {
        read->mtid = toMerged[static_cast<size_t>(m)];
    } else if (m == -1) {
        read->mtid = -1;
    } else {
        // Past the header's contigs, or below -1 (which no writer makes):
        // the record is damaged, and guessing "mate unmapped" would change
        // what the algorithms see without a word.
        const char* contigName = own >= 0 ? inputSet->contigs[static_cast<size_t>(own)].name : "*";
        const char* path = inputSet->handles[static_cast<size_t>(input)]->path.c_str();
        THROW_ERROR(std::runtime_error, "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                    record.qname(), contigName, record.pos + 1, m, path);
    }
    read->tid = own;

    read.reset(applyFilters(read.release()));
    if (read) {
        cachedReads.push_back(read.get());
        read.release();
    }
    ++recordsLoaded;
}

// The running ends of the reads loaded since the last fetch.
void ReadCache::addRunningEnds()
{
    const size_t n = cachedReads.size();
    size_t k = cachedEndsUpTo.size();
    cachedEndsUpTo.resize(n);
    uint32 upTo = k > 0 ? cachedEndsUpTo[k - 1] : 0;
    for (; k < n; ++k) {
        upTo = std::max(upTo, cachedReads[k]->overlapEnd());
        cachedEndsUpTo[k] = upTo;
    }
}

Read* ReadCache::applyFilters(Read* read)
{
    // The quality transform comes first; without tables it passes every read
    // as it is, and a window without other filters has nothing to call.
    auto f = filters.begin();
    if (f != filters.end() && *f == qualTransform && qualTransform->tables.empty())
        ++f;
    if (f == filters.end())
        return read;
    std::unique_ptr<Read> current(read);
    for (; f != filters.end(); ++f) {
        Read* result = (*f)->apply(current.get());
        if (result != current.get()) {
            current.reset(result);
            if (!current)
                return nullptr;
        }
    }
    return current.release();
}

void ReadCache::clear()
{
    if (!inputSet)
        return;
    const std::vector<BAMHandle*>& in = inputs();
    for (Read* r : cachedReads) {
        if (r->pos >= loadedEnd && static_cast<size_t>(r->inputIndex) < in.size())
            ++in[static_cast<size_t>(r->inputIndex)]->dropped;
        delete r;
    }
    cachedReads.clear();
    cachedEndsUpTo.clear();
    loadedEnd = 0;
    windowStart = 0;
    droppedFor = 0;
}

// Deletes the reads the window has passed (ending at or before its start).
// Those before the first read whose running end passes the start go at
// once; after it, only reads starting before the start can have passed.
// A kept read's running end stays as it was: every read dropped before it
// ended before it does.
void ReadCache::dropPassedReads()
{
    const uint32 start = windowStart;
    Read** reads = cachedReads.data();
    uint32* ends = cachedEndsUpTo.data();
    const size_t n = cachedReads.size();
    const size_t first = static_cast<size_t>(std::upper_bound(ends, ends + n, start) - ends);
    for (size_t k = 0; k < first; ++k)
        delete reads[k];
    size_t kept = 0, k = first;
    for (; k < n && reads[k]->pos < start; ++k) {
        Read* r = reads[k];
        if (r->overlapEnd() <= start) {
            delete r;
            continue;
        }
        reads[kept] = r;
        ends[kept] = ends[k];
        ++kept;
    }
    if (kept < k) {
        cachedReads.erase(cachedReads.begin() + static_cast<std::ptrdiff_t>(kept),
                          cachedReads.begin() + static_cast<std::ptrdiff_t>(k));
        cachedEndsUpTo.erase(cachedEndsUpTo.begin() + static_cast<std::ptrdiff_t>(kept),
                             cachedEndsUpTo.begin() + static_cast<std::ptrdiff_t>(k));
    }
    droppedFor = start;
}

template <class Add>
void ReadCache::walkFetch(uint32 start, uint32 end, uint32 mask, Add&& add)
{
    const bool loaded = cachedEndsUpTo.size() != cachedReads.size();
    if (loaded)
        addRunningEnds();
    if (loaded || droppedFor != windowStart)
        dropPassedReads();
    const std::vector<BAMHandle*>& in = inputs();
    // A read overlaps when it ends beyond both the fetch's start and the
    // window's; every read before the first whose running end passes that
    // ends at or before it.
    const uint32 from = std::max(start, windowStart);
    const uint32* ends = cachedEndsUpTo.data();
    const size_t n = cachedReads.size();
    size_t k = static_cast<size_t>(std::upper_bound(ends, ends + n, from) - ends);
    Read* const* reads = cachedReads.data();
    // A long fetch walks reads out of the caches since they were loaded:
    // the read eight on is asked for ahead.
    constexpr size_t kAhead = 8;
    for (; k < n; ++k) {
        Read* r = reads[k];
        if (k + kAhead < n) {
            const char* ahead = reinterpret_cast<const char*>(reads[k + kAhead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(Read) - 1);
        }
        if (r->pos >= end)
            break;
        if (from < r->overlapEnd() && !(fetchFlags(r) & mask)) {
            add(r);
            ++in[static_cast<size_t>(r->inputIndex)]->fetched;
        }
    }
}

int64 ReadCache::fetchReads(uint32 start, uint32 end, uint32 mask, std::list<Read*>& out)
{
    if (windowStart >= end || start >= loadedEnd)
        return 0;
    {
        ResultFill result(out, spareNodes);
        walkFetch(start, end, mask, [&result](Read* r) { result.add(r); });
    }
    return static_cast<int64>(out.size());
}

int64 ReadCache::fetchReads(uint32 start, uint32 end, uint32 mask, std::vector<Read*>& out)
{
    if (windowStart >= end || start >= loadedEnd)
        return 0;
    walkFetch(start, end, mask, [&out](Read* r) { out.push_back(r); });
    return static_cast<int64>(out.size());
}

int64 ReadCache::fetchReadsByFlags(uint32 mask, std::list<Read*>& out)
{
    const std::vector<BAMHandle*>& in = inputs();
    {
        ResultFill result(out, spareNodes);
        for (Read* r : cachedReads)
            if (!(fetchFlags(r) & mask)) {
                result.add(r);
                ++in[static_cast<size_t>(r->inputIndex)]->fetched;
            }
    }
    return static_cast<int64>(out.size());
}

int ReadCache::loadUnmapped(int count)
{
    for (Read* r : cachedReads)
        delete r;
    cachedReads.clear();
    cachedEndsUpTo.clear();
    prepareTables();
    heap.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        BAMHandle::FetchState* fs = fetchStates[i].get();
        fs->seek(-1, 0, 0, 0);
        if (fs->record())
            pushCursor(fs, static_cast<int>(i));
    }
    // Reads of a batch carry no current contig, whatever is selected.
    int32 selected = curContig;
    curContig = -1;
    int loaded = 0;
    try {
        while (loaded < count && !heap.empty()) {
            FetchHeapEntry e = popCursor();
            addRecord(*e.state->record(), e.input, *e.state);
            ++loaded;
            e.state->prime();
            if (e.state->record())
                pushCursor(e.state, e.input);
        }
    } catch (...) {
        curContig = selected;
        throw;
    }
    curContig = selected;
    return loaded;
}
