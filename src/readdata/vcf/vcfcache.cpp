/*
 * Serves VCF records by genome window from an indexed file. A caller picks a contig with
 * setContig(), moves the window with advance(), and collects overlapping records with fetch() or
 * fetchStarting(). load() reads text into a chain of blocks and keeps one parsed line per record
 * pointing into them, so blocks, line counts and lines must be added and removed together. The
 * handle's position is part of the state: a continued load starts where the last one stopped. The
 * functions at the end use such caches to compare a file's contigs and records with a reference.
 */
#include "readdata/vcf/vcfcache.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

#include "base/env.h"
#include "base/errfmt.h"
#include "base/hintfile.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/reference/fahandle.h"
#include "readdata/index/indexfactory.h"
#include "readdata/index/tabix.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"

namespace {

// Default blocks released in a thread wait here for its next loads; they
// are freed when the thread ends.
struct FreeList {
    // The tail member holds the address of the link to fill next, so a whole chain can be attached
    // in one step. A count of -1 means the list is not set up yet in this thread.
    VCFCacheBlock* head = nullptr;
    VCFCacheBlock** tail = nullptr;
    int32 count = -1;

    ~FreeList()
    {
        while (head) {
            VCFCacheBlock* next = head->next;
            free(head);
            head = next;
        }
    }
};
thread_local FreeList freeList;

// The tail points into the thread's own list object, so it is set on first use in each thread.
// Each function that touches the list calls this first; repeated calls do nothing.
void setupFreeList()
{
    if (freeList.count < 0) {
        freeList.head = nullptr;
        freeList.tail = &freeList.head;
        freeList.count = 0;
    }
}

int dumpStat = -1;
uint64_t maxLineSize = 0;
std::once_flag settingsOnce;
std::mutex statMutex;

constexpr uint64_t kDefaultMaxLine = 16777216;
// Blocks are sized in int32: larger limits would overflow them.
constexpr uint64_t kMaxLineCap = uint64_t(1) << 30;

// Files of at most this many bytes (a full block and the end-of-file block)
// are read whole at open to check that the index leads the reader to every
// record. The index of another file whose data ends at the same virtual
// offset passes the end check below: a small file (one block) whose records
// moved between contigs or windows with its length kept (a few bytes
// edited). In a larger file such an edit moves the blocks after it, and the
// end with them. A larger bound would make every open of a known-sites file
// inflate and parse all of it (two opens by QualCal), where a run over a few
// intervals reads a block or two.
constexpr int64 kWholeCheckBytes = BGZFHandle::kBlockRoom + sizeof(BGZFHandle::kEofBlock);

// The first record the index does not lead the reader to (no chunk of its
// contig for its position begins at or before it, or its contig's records
// end before it), as a reason; "" when there is none. The reader seeks to the
// first chunk listed for a window and reads the contig on from there.
std::string firstRecordMissed(BGZFHandle* bgzf, const GenomeIndex* index)
{
    std::string text;
    GenomeIndex::ChunkList chunks;
    if (bgzf->seek(0, SEEK_SET) < 0)
        return "";
    for (;;) {
        // The offset is taken before the line is read, so it is the record's start. In a BGZF
        // virtual offset the upper 48 bits are the block's file address and the low 16 the place
        // inside the unpacked block, which is how the reason text splits it.
        const int64 at = bgzf->virtualOffset();
        // A read error or a damaged line is the reader's to report.
        if (readLine(*bgzf, text) <= 0)
            return "";
        VCFLine line;
        if (text[0] == '#' || line.parse(&text[0]) < 0)
            continue;
        const GenomeIndex::ContigIndex* contig = index->find(line.getChrom());
        // POS 0 (a telomere) is indexed at the first base.
        const uint32_t pos = static_cast<int32_t>(line.pos) < 0 ? 0 : line.pos;
        chunks.clear();
        bool found = contig && at < contig->endOffset && contig->query(pos, pos + 1, chunks);
        found = found &&
                std::any_of(chunks.begin(), chunks.end(), [at](const GenomeIndex::Chunk& c) { return c.begin <= at; });
        if (!found) {
            char reason[200];
            snprintf(reason, sizeof reason, "the index does not lead to the record at %.60s:%u (byte %llu, offset %u)",
                     line.getChrom(), line.pos + 1, static_cast<unsigned long long>(at >> 16),
                     static_cast<unsigned>(at & 0xffff));
            return reason;
        }
    }
}

// The line after a failed index load that says how to make the index
// read: a tabix index (not CSI) for a BGZF file; a plain VCF is best
// compressed and indexed, its .idx being made by no common tool.
std::string indexHint(const char* path, bool bgzf)
{
    const std::string shown = shownShellWord(path);
    if (bgzf)
        return "Make a tabix index beside it: tabix -p vcf " + shown + " (or bcftools index -t " + shown + ")\n";
    // The compressed copy goes beside it, under a name no file has.
    const std::string lead = "A plain VCF needs a .idx beside it: bgzip and tabix it";
    const std::string free = freeNameBeside(path, {".vcf"}, "", ".vcf.gz", {".tbi"});
    if (free.empty())
        return lead + " (" + noFreeNameText(path) + ")\n";
    const std::string gz = shownShellWord(free);
    return lead + " (bgzip -c " + shown + " > " + gz + " && tabix -p vcf " + gz + "), then give " + gz + "\n";
}

// A contig's records are read up to the last chunk end its index lists, so
// an index of a shorter (older) file would drop the records after it without
// a sign. The largest chunk end must be where the data ends: at most the end
// of the block it points into, with nothing but empty blocks after it. Two
// reads near the end of the file; the whole file is read only when it is
// small.
void checkIndexReachesEnd(const std::string& path, IOHandle* file, const GenomeIndex* index)
{
    const Tabix* tbi = dynamic_cast<const Tabix*>(index);
    BGZFHandle* bgzf = dynamic_cast<BGZFHandle*>(file);
    // Only a tabix index over a BGZF file has a chunk end that can be tested like this; any other
    // pair is passed without a test.
    if (!tbi || !bgzf || tbi->lastChunkEnd <= 0)
        return;
    const int64 end = tbi->lastChunkEnd;
    const unsigned long long address = static_cast<unsigned long long>(end >> 16);
    const unsigned inBlock = static_cast<unsigned>(end & 0xffff);
    const int64 size = bgzf->size();
    char reason[200] = "";
    char byte;
    // An end exactly at the file size is allowed when the in-block offset is 0: it means just
    // behind the last block. With a size of 1000, address 1000 with offset 0 passes, while address
    // 1000 with offset 5 points at a block that does not exist. A negative size skips this test.
    if (size >= 0 && (end >> 16 > size || (end >> 16 == size && inBlock > 0))) {
        snprintf(reason, sizeof reason, "the index points at byte %llu, the file has %lld bytes", address,
                 static_cast<long long>(size));
    } else {
        // One byte is asked for at the listed end. Zero bytes means the data stops there as it
        // should, a positive count means more data follows, and a negative one means the place
        // cannot be read.
        ssize_t after = bgzf->seek(end, SEEK_SET) < 0 ? -1 : bgzf->read(&byte, 1);
        // An empty block holds no offset inside it: the last listed byte must
        // be read where the index says it lies.
        ssize_t last = after == 0 && inBlock > 0 ? (bgzf->seek(end - 1, SEEK_SET) < 0 ? -1 : bgzf->read(&byte, 1)) : 1;
        if (after > 0)
            snprintf(reason, sizeof reason,
                     "the file goes on after the last record the index lists (byte %llu, offset %u)", address, inBlock);
        else if (after < 0 || last != 1)
            snprintf(reason, sizeof reason,
                     "the index points at byte %llu, offset %u, where the file's data does not end", address, inBlock);
        else if (size >= 0 && size <= kWholeCheckBytes)
            snprintf(reason, sizeof reason, "%s", firstRecordMissed(bgzf, tbi).c_str());
    }
    if (!reason[0]) {
        // The constructor keeps this same handle for later reads, so the probing above must not
        // leave it near the end of the file.
        if (bgzf->seek(0, SEEK_SET) < 0)
            THROW_ERROR(std::runtime_error, "Failed to read vcf file %s: %s\n", redactSecrets(path).c_str(),
                        bgzf->strerror());
        return;
    }
    // Copies lose modification times, so a newer file is only told, never
    // refused on its own.
    const std::string tbiPath = path + tbi->fileSuffix();
    struct stat data, idx;
    const bool newer = stat(path.c_str(), &data) == 0 && stat(tbiPath.c_str(), &idx) == 0 &&
                       (data.st_mtim.tv_sec > idx.st_mtim.tv_sec ||
                        (data.st_mtim.tv_sec == idx.st_mtim.tv_sec && data.st_mtim.tv_nsec > idx.st_mtim.tv_nsec));
    THROW_ERROR(std::runtime_error, "Failed to read %s: truncated or not matching its index %s: %s%s\n",
                redactSecrets(path).c_str(), redactSecrets(tbiPath).c_str(), reason,
                newer ? " (the file is newer than its index)" : "");
}

// Blank lines at the end of the file are no records (a last line break
// doubled): true when nothing but blank lines follows `offset`. Asked only
// at a blank line; one between records is refused as it always was.
bool onlyBlankLinesAfter(IOHandle* handle, int64 offset)
{
    // The scan runs on a duplicate handle because the caller is in the middle of reading lines and
    // relies on its own position.
    std::unique_ptr<IOHandle> h(handle->dup());
    if (!h || h->seek(offset, SEEK_SET) < 0)
        return false;
    char buffer[4096];
    ssize_t n;
    while ((n = h->read(buffer, sizeof buffer)) > 0)
        if (!isBlankLine(std::string_view(buffer, static_cast<size_t>(n))))
            return false;
    return n == 0;
}

}  // namespace

// Reads a byte count with an optional k, m or g suffix: "64k" gives 64 << 10 = 65536. Only the
// first character after the number is looked at. A null or empty text, an unknown suffix, zero and
// negative values all give the default.
uint64_t VCFCache::parseMaxRecordSize(const char* value)
{
    if (!value)
        return kDefaultMaxLine;
    char* endp;
    long long v = strtoll(value, &endp, 10);
    int shift = 0;
    if (*endp == 'k' || *endp == 'K')
        shift = 10;
    else if (*endp == 'm' || *endp == 'M')
        shift = 20;
    else if (*endp == 'g' || *endp == 'G')
        shift = 30;
    else if (*endp != 0)
        return kDefaultMaxLine;
    if (v <= 0)
        return kDefaultMaxLine;
    // The limit is shifted down instead of the value up, so the comparison cannot overflow. For
    // "2g" the shifted limit is 1, and 2 exceeds it, so the result is the cap.
    if (static_cast<uint64_t>(v) > (kMaxLineCap >> shift))
        return kMaxLineCap;
    return static_cast<uint64_t>(v) << shift;
}

VCFCache::VCFCache(const char* p) : path(p)
{
    // The environment is read once per process, by the first cache opened; changing it later has
    // no effect on caches opened after that.
    std::call_once(settingsOnce, [] {
        dumpStat = static_cast<int>(envNumber(kEnvVcfCacheDumpStat, 0));
        if (maxLineSize == 0)
            maxLineSize = parseMaxRecordSize(envText(kEnvMaxVcfRecordSize));
    });
    setupFreeList();
    std::unique_ptr<IOHandle> file(openInputByContent(p));
    if (!file)
        throw std::runtime_error(ERROR_TEXT("Failed to open vcf file %s\n", redactSecrets(p).c_str()) +
                                 errorText(errno) + "\n");
    char buf[1024];
    // One byte of the buffer stays free for the terminator that sscanf needs.
    ssize_t n = file->read(buf, 1023);
    if (n < 0)
        THROW_ERROR(std::runtime_error, "Failed to read vcf file %s: %s\n", redactSecrets(p).c_str(), file->strerror());
    if (n == 0)
        THROW_ERROR(std::runtime_error, "Empty vcf file %s\n", redactSecrets(p).c_str());
    buf[n] = 0;
    int major = 0, minor = 0;
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) < 2)
        THROW_ERROR(std::runtime_error, "Unrecognized format for vcf file %s\n", redactSecrets(p).c_str());
    if (major != 4)
        THROW_ERROR(std::runtime_error, "Unsupported format v%d.%d for vcf file %s\n", major, minor,
                    redactSecrets(p).c_str());
    IndexOptions options;
    std::unique_ptr<GenomeIndex> loaded(openGenomeIndex(p, options));
    if (!loaded->load(p))
        throw std::runtime_error(ERROR_TEXT("Failed to load index for %s\n", shownPath(p).c_str()) +
                                 indexHint(p, dynamic_cast<BGZFHandle*>(file.get()) != nullptr));
    checkIndexReachesEnd(path, file.get(), loaded.get());
    // Ownership moves to the raw members only after the last check. The destructor does not run
    // for a constructor that throws, so until here the smart pointers must do the freeing.
    handle = file.release();
    index = loaded.release();
}

// A copy has its own handle but shares the index and points at the original's counters, so it must
// not outlive the original. The cached lines are not taken over; a copy starts empty and needs its
// own setContig().
VCFCache::VCFCache(const VCFCache& other)
    : path(other.path), index(other.index), handle(other.handle->dup()), copy(true), wholeRecords(other.wholeRecords),
      soundRecords(other.soundRecords), blockEnds(other.blockEnds), parentCounters(const_cast<int64*>(other.counters)),
      blockSize(other.blockSize)
{
    setupFreeList();
    if (!handle)
        THROW_ERROR(std::runtime_error, "Failed to open vcf file %s\n", redactSecrets(path).c_str());
}

VCFCache::~VCFCache()
{
    delete handle;
    if (!copy)
        delete index;
    // This comes before the counters are summed or printed, because clear() still adds the lines
    // that were read ahead but never asked for.
    clear();
    if (dumpStat) {
        if (copy) {
            // Copies may end in different threads, and they add to the same parent's counters.
            std::lock_guard<std::mutex> lock(statMutex);
            for (int i = 0; i < 6; ++i)
                parentCounters[i] += counters[i];
        } else {
            fprintf(stderr, "stat: total %ld/%ld fills/seeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                    static_cast<long>(counters[kFills]), static_cast<long>(counters[kSeeks]),
                    static_cast<long>(counters[kRecords]), static_cast<long>(counters[kSkipped]),
                    static_cast<long>(counters[kDropped]), static_cast<long>(counters[kFetched]),
                    redactSecrets(path).c_str());
        }
    }
}

// A blockSize of 0 stands for the default size, and only such blocks come from the thread's free
// list. A reused block keeps the capacity set when it was allocated; the other fields are reset
// here. minPos and maxEnd start at the extremes so that the first line's min and max replace them.
VCFCacheBlock* VCFCache::takeBlock()
{
    VCFCacheBlock* b;
    if (blockSize == 0) {
        setupFreeList();
        if (freeList.head) {
            b = freeList.head;
            freeList.head = b->next;
            if (!freeList.head)
                freeList.tail = &freeList.head;
            --freeList.count;
        } else {
            b = static_cast<VCFCacheBlock*>(malloc(kDefaultBlockSize));
            if (!b)
                throw std::bad_alloc();
            // Capacity counts text bytes only: the block header sits at the front of the same
            // allocation.
            b->capacity = kDefaultBlockSize - static_cast<int32>(sizeof(VCFCacheBlock));
        }
    } else {
        b = static_cast<VCFCacheBlock*>(malloc(blockSize));
        if (!b)
            throw std::bad_alloc();
        b->capacity = blockSize - static_cast<int32>(sizeof(VCFCacheBlock));
    }
    b->next = nullptr;
    b->used = 0;
    b->minPos = UINT32_MAX;
    b->maxEnd = 0;
    return b;
}

void VCFCache::releaseBlock(VCFCacheBlock* b)
{
    // The block's own capacity decides, not blockSize, because blockSize may have grown since this
    // block was taken.
    if (b->capacity <= kDefaultBlockSize) {
        setupFreeList();
        b->next = freeList.head;
        // With the list empty, the tail link must move into this block; otherwise a chain attached
        // later would overwrite the head and lose the block.
        if (!freeList.head)
            freeList.tail = &b->next;
        freeList.head = b;
        ++freeList.count;
    } else {
        free(b);
    }
}

void VCFCache::closeBlock(VCFCacheBlock* b)
{
    // An empty block never joins the chain, so every chained block has at least one line.
    if (b->used == 0) {
        releaseBlock(b);
        return;
    }
    b->next = nullptr;
    *cacheTail = b;
    cacheTail = &b->next;
    ++blockCount;
}

void VCFCache::clear()
{
    // While blockSize is 0 all held blocks have the default size, so the chain goes to the free
    // list in one step without walking it. Once larger blocks are possible, each block has to be
    // judged by itself.
    if (blockSize == 0 && cacheHead) {
        setupFreeList();
        *freeList.tail = cacheHead;
        freeList.tail = cacheTail;
        freeList.count += blockCount;
    } else {
        for (VCFCacheBlock* b = cacheHead; b;) {
            VCFCacheBlock* next = b->next;
            releaseBlock(b);
            b = next;
        }
    }
    cacheHead = nullptr;
    cacheTail = &cacheHead;
    blockCount = 0;
    blockLines.clear();
    for (const VCFLine& line : lines)
        if (line.pos >= loadedEnd)
            ++counters[kDropped];
    lines.clear();
    startsBefore = 0;
}

// Asking for the contig already open keeps its cached lines and position. A name the index lacks
// leaves current null; later loads then read nothing and fetches find nothing.
void VCFCache::setContig(const char* name)
{
    GenomeIndex::ContigIndex* ci = index->find(name);
    if (ci == current && ci)
        return;
    clear();
    current = ci;
    windowStart = 0;
    loadedEnd = 0;
    positioned = false;
}

// Makes the half-open window [start, end) available. Moving forward keeps lines that may still
// overlap and reads only what is missing; moving backward throws everything away and starts over.
// Line pointers handed out by an earlier fetch must not be used after this call, as their lines
// and text may be gone.
void VCFCache::advance(uint32_t start, uint32_t end)
{
    if (start < windowStart) {
        clear();
        windowStart = start;
        loadedEnd = 0;
        positioned = false;
    } else if (start > windowStart) {
        // Whole blocks whose lines all end by the new start go; the lines
        // they held are exactly the oldest ones.
        size_t gone = 0;
        // Release stops at the first block with a line reaching past start. Lines in it that
        // already ended stay cached, and the fetch functions filter them out. One blockLines entry
        // is popped per block, so the sum tells how many lines to erase from the front.
        while (cacheHead && cacheHead->maxEnd <= start) {
            VCFCacheBlock* next = cacheHead->next;
            releaseBlock(cacheHead);
            cacheHead = next;
            --blockCount;
            gone += blockLines.front();
            blockLines.pop_front();
        }
        if (!cacheHead) {
            cacheTail = &cacheHead;
            lines.clear();
            startsBefore = 0;
        } else {
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(gone));
            // startsBefore is an index into lines, so it moves down with the erased ones. For
            // example, 40 with 25 lines gone becomes 15.
            startsBefore = startsBefore > gone ? startsBefore - gone : 0;
        }
        windowStart = start;
    }
    if (loadedEnd < end) {
        // A gap below 2000 bases is read through instead of sought over. With loadedEnd at 10000,
        // a start of 11999 continues from 10000, while a start of 12000 goes back to the index.
        // The sum is taken in 64 bits so it cannot wrap.
        uint32_t from =
            (loadedEnd != 0 && static_cast<uint64_t>(start) < uint64_t(loadedEnd) + 2000) ? loadedEnd : start;
        load(from, end, loadedEnd);
        // Loading fills whole blocks and so often runs past end. If end is 12000 and the last
        // cached line begins at 12500, a following window ending at 12300 needs no read. The bound
        // is exclusive: further lines beginning at 12500 itself may still be unread.
        loadedEnd = lines.empty() ? end : std::max(end, lines.back().pos);
    }
}

// Appends lines from the file until one begins at or past end, testing that only between blocks so
// each block is filled as far as it goes. It either continues at the handle's present position or
// asks the index for a starting chunk, in which case the cached lines are dropped first.
void VCFCache::load(uint32_t from, uint32_t end, uint32_t prevLoadedEnd)
{
    if (!current)
        return;
    ++counters[kFills];
    int64 noted = handle->seek(0, SEEK_CUR);
    GenomeIndex::ChunkList chunks;
    // Continuing is allowed only if the last load left the handle at the next unread line of this
    // contig, and the new range begins where that one ended.
    bool continuing = positioned && from == prevLoadedEnd;
    int64 lineOffset;
    if (continuing) {
        chunks.push_back(GenomeIndex::Chunk{noted, current->endOffset});
        lineOffset = noted;
    } else {
        positioned = false;
        clear();
        if (!current->query(from, end, chunks) || chunks.empty())
            return;
        if (handle->seek(chunks[0].begin, SEEK_SET) < 0)
            THROW_ERROR(std::runtime_error, "Failed to read vcf file %s, %s\n", redactSecrets(path).c_str(),
                        handle->strerror());
        ++counters[kSeeks];
        lineOffset = chunks[0].begin;
    }
    if (from >= end)
        return;
    size_t chunk = 0;
    uint32_t lastPos = from;
    bool firstAfterContinue = continuing;
    bool done = false;
    while (!done && lastPos < end && chunk < chunks.size()) {
        VCFCacheBlock* b = takeBlock();
        int32 held = 0;
        // Lines taken so far point into the block: it joins the cache however
        // the filling ends, a throw included, so nothing dangles or leaks.
        try {
            for (;;) {
                // The line is read straight into the free part of the block, with one byte held
                // back. Every length below is compared with this same value.
                int64 space = static_cast<int64>(b->capacity) - 1 - b->used;
                if (space <= 0)
                    break;
                // Several chunks matter only until the first usable record is found; after that
                // the list holds a single chunk running to the contig's end.
                if (lineOffset >= chunks[chunk].end) {
                    if (++chunk >= chunks.size())
                        break;
                    if (handle->seek(chunks[chunk].begin, SEEK_SET) < 0)
                        THROW_ERROR(std::runtime_error, "Failed to read vcf file %s, %s\n", redactSecrets(path).c_str(),
                                    handle->strerror());
                    ++counters[kSeeks];
                    lineOffset = chunks[chunk].begin;
                }
                char* dest = b->text() + b->used;
                ssize_t n = handle->read_until(dest, static_cast<size_t>(space), '\n');
                if (n < 0)
                    THROW_ERROR(std::runtime_error, "Failed to read vcf file %s, %s\n", redactSecrets(path).c_str(),
                                handle->strerror());
                if (n == 0) {
                    done = true;
                    break;
                }
                // No newline means that either the file ran out (n below space) or the block did
                // (n equal to space). Only the second can be cured by another block.
                if (dest[n - 1] != '\n') {
                    if (n < space)
                        throw std::runtime_error("Truncated vcf file " + path);
                    // In a block that already holds lines, a fresh block of the same size may do.
                    // If the line does not fit even an empty one, the size is doubled for this and
                    // all later blocks, up to maxLineSize; a block already at that limit ends in
                    // the error.
                    if (b->used == 0) {
                        int currentSize = blockSize ? blockSize : kDefaultBlockSize;
                        if (static_cast<uint64_t>(currentSize) >= maxLineSize)
                            THROW_ERROR(std::runtime_error, "Cannot handle vcf lines longer than %ld in file %s\n",
                                        static_cast<long>(space), redactSecrets(path).c_str());
                        blockSize =
                            static_cast<int>(std::min<uint64_t>(2 * static_cast<uint64_t>(currentSize), maxLineSize));
                    }
                    // The line is read again into the next block.
                    if (handle->seek(lineOffset, SEEK_SET) < 0)
                        THROW_ERROR(std::runtime_error, "Failed to read vcf file %s, %s\n", redactSecrets(path).c_str(),
                                    handle->strerror());
                    break;
                }
                // The newline's place takes the terminator, so the n bytes added to used below
                // cover the text and its end.
                dest[n - 1] = 0;
                int64 nextOffset = handle->seek(0, SEEK_CUR);
                // Header lines and trailing blank lines leave used unchanged, so the next line
                // overwrites their text.
                if (dest[0] == '#' || (isBlankLine(std::string_view(dest, static_cast<size_t>(n - 1))) &&
                                       onlyBlankLinesAfter(handle, nextOffset))) {
                    lineOffset = nextOffset;
                    continue;
                }
                ++counters[kRecords];
                VCFLine line;
                if (line.parse(dest) < 0) {
                    if (wholeRecords)
                        refuseRecord(lineOffset, "fewer than the 8 columns of a record");
                    THROW_ERROR(std::runtime_error, "Corrupted vcf file %s\n", redactSecrets(path).c_str());
                }
                // The stricter checks run before the line is stored or its position used, and each
                // names the line by its offset. The sound-record and block-end checks apply only
                // when wholeRecords is set as well.
                if (wholeRecords) {
                    if (!line.hasFixedColumns())
                        refuseRecord(lineOffset, "fewer than the 8 columns of a record");
                    if (!line.posIsWholeNumber())
                        refuseRecord(lineOffset, "POS is not a whole number");
                    if (!line.endIsWholeNumber())
                        refuseRecord(lineOffset, "INFO END is not a whole number");
                    if (soundRecords)
                        if (const char* problem = line.recordProblem())
                            refuseRecord(lineOffset, problem);
                    if (blockEnds && !line.endIsWholeFromPos())
                        refuseEnd(lineOffset, line);
                }
                // Reading is bounded by this contig's end offset, so a line of another contig
                // means the index and the file disagree.
                if (strcmp(line.getChrom(), current->name.c_str()) != 0)
                    THROW_ERROR(std::runtime_error, "Corrupted index for %s\n", redactSecrets(path).c_str());
                // POS 0 (a telomere) lies before the contig's first base and
                // overlaps no window; as a position past every end it would
                // stop the fill and hide the contig's records after it.
                if (static_cast<int32_t>(line.pos) < 0) {
                    ++counters[kSkipped];
                    ++beforeStart;
                    lineOffset = nextOffset;
                    continue;
                }
                if (!positioned) {
                    // The index places the first line; the contig is read on from there.
                    chunks.assign(1, GenomeIndex::Chunk{lineOffset, current->endOffset});
                    chunk = 0;
                    // The first record already lies past the window, so nothing is kept. Because
                    // positioned stays false, the next load asks the index again and does not
                    // continue from here.
                    if (line.pos >= end) {
                        handle->seek(lineOffset, SEEK_SET);
                        ++counters[kDropped];
                        done = true;
                        break;
                    }
                    positioned = true;
                } else if (firstAfterContinue) {
                    // On a continued load, lastPos still holds the position up to which lines were
                    // loaded. A first new line that begins and ends before it should have come
                    // earlier in the file.
                    if (line.end <= lastPos && line.pos < lastPos)
                        THROW_ERROR(std::runtime_error, "Unsorted vcf file %s\n", redactSecrets(path).c_str());
                }
                firstAfterContinue = false;
                lastPos = line.pos;
                // A line ending at or before the window is not stored, and its text is overwritten
                // by the next one. lastPos has already moved, so a long run of such lines still
                // brings the load towards its end.
                if (line.end <= windowStart) {
                    ++counters[kSkipped];
                } else {
                    b->minPos = std::min(b->minPos, line.pos);
                    b->maxEnd = std::max(b->maxEnd, line.end);
                    lines.push_back(line);
                    b->used += static_cast<int32>(n);
                    ++held;
                }
                lineOffset = nextOffset;
            }
        } catch (...) {
            keepBlock(b, held);
            throw;
        }
        keepBlock(b, held);
    }
}

// The line count is recorded exactly when closeBlock() will chain the block, so blockLines and the
// chain stay one to one; advance() pops both together.
void VCFCache::keepBlock(VCFCacheBlock* b, int32 held)
{
    if (b->used > 0)
        blockLines.push_back(held);
    closeBlock(b);
}

// Appends to out, without clearing it, pointers to the cached lines that overlap [start, end),
// including those beginning earlier: a deletion at [98, 103) is returned for [100, 110). The lines
// are in file order, so the first one at or past end stops the search. The window must have been
// loaded by advance() first.
void VCFCache::fetch(uint32_t start, uint32_t end, std::vector<VCFLine*>& out)
{
    for (VCFLine& line : lines) {
        if (line.pos >= end)
            break;
        if (line.end > start) {
            out.push_back(&line);
            ++counters[kFetched];
        }
    }
}

// Returns only lines that begin inside the window. For neighbouring windows [0, 100) and [100,
// 200), a line at [98, 103) therefore comes out once, with the first, where fetch() would give it
// for both.
void VCFCache::fetchStarting(uint32_t start, uint32_t end, std::vector<VCFLine*>& out)
{
    // The lines passed over all begin before `start` and before any line
    // beginning at `end` or later: fetch would stop at none of them, and
    // none begins in the span.
    size_t k = start >= startsBeforePos ? std::min(startsBefore, lines.size()) : 0;
    while (k < lines.size() && lines[k].pos < start)
        ++k;
    startsBefore = k;
    startsBeforePos = start;
    for (; k < lines.size(); ++k) {
        VCFLine& line = lines[k];
        if (line.pos >= end)
            break;
        if (line.pos >= start && line.end > start) {
            out.push_back(&line);
            ++counters[kFetched];
        }
    }
}

void VCFCache::readHeader(VCFHeader& header)
{
    int64 here = handle->seek(0, SEEK_CUR);
    handle->seek(0, SEEK_SET);
    header.parse(handle);
    // The position is put back because a continued load takes it as the start of its next line.
    handle->seek(here, SEEK_SET);
}

// Gives the first record after the header, or null when there is none, without touching the cached
// window. The VCFLine is built at the front of buffer with its text right behind it, so the result
// lives only as long as the caller leaves buffer alone.
VCFLine* VCFCache::peekFirstLine(VCFHeader& header, std::vector<char>& buffer)
{
    int64 here = handle->seek(0, SEEK_CUR);
    struct Restore {
        IOHandle* h;
        int64 at;
        bool active = true;
        // Runs on every way out, exceptions included, so a later continued load still finds its
        // place.
        ~Restore()
        {
            if (active)
                h->seek(at, SEEK_SET);
        }
    } restore{handle, here};
    handle->seek(0, SEEK_SET);
    header.parse(handle);
    int64 offset = handle->seek(0, SEEK_CUR);
    if (maxLineSize < 16384)
        return nullptr;
    size_t size = 16384;
    for (;;) {
        buffer.resize(size);
        char* dest = buffer.data() + sizeof(VCFLine);
        size_t room = size - sizeof(VCFLine);
        ssize_t n = handle->read_until(dest, room - 1, '\n');
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read vcf file %s, %s\n", redactSecrets(path).c_str(),
                        handle->strerror());
        if (n == 0)
            return nullptr;
        if (dest[n - 1] == '\n') {
            dest[n - 1] = 0;
            if (dest[0] == '#' || (isBlankLine(std::string_view(dest, static_cast<size_t>(n - 1))) &&
                                   onlyBlankLinesAfter(handle, handle->seek(0, SEEK_CUR)))) {
                // Moving offset past the skipped line makes a retry with a larger buffer begin at
                // the record itself.
                offset = handle->seek(0, SEEK_CUR);
                continue;
            }
            VCFLine* line = new (buffer.data()) VCFLine();
            if (line->parse(dest) < 0)
                THROW_ERROR(std::runtime_error, "Corrupted vcf file %s\n", redactSecrets(path).c_str());
            return line;
        }
        // A short read without a newline is the end of the file in mid-line. A full one means the
        // buffer is too small.
        if (static_cast<size_t>(n) < room - 1)
            THROW_ERROR(std::runtime_error, "Truncated vcf file %s\n", redactSecrets(path).c_str());
        if (size >= maxLineSize)
            THROW_ERROR(std::runtime_error, "Cannot handle vcf lines longer than %ld in file %s\n",
                        static_cast<long>(room - 1), redactSecrets(path).c_str());
        // The buffer grows 16384, 32768, 65536 and so on up to maxLineSize, and the line is read
        // again from its start each time.
        size = static_cast<size_t>(std::min<uint64_t>(2 * size, maxLineSize));
        handle->seek(offset, SEEK_SET);
    }
}

// Picks the header's contig group that shares the most names with the index and returns its place
// in the map's order, for std::advance. A tie keeps the earlier group, and since the best count
// starts at -1, the first group is chosen even when no name matches.
int VCFCache::chooseGroup(const std::map<std::string, std::vector<Contig>>& groups) const
{
    int best = 0, bestCount = -1, i = 0;
    for (auto& g : groups) {
        int count = 0;
        for (const Contig& c : g.second)
            if (index->indices.count(c.name))
                ++count;
        if (count > bestCount) {
            best = i;
            bestCount = count;
        }
        ++i;
    }
    return best;
}

// Compares the chosen header group with the reference. A differing length makes the result false;
// a contig absent from the reference does so only with reportMissing and is otherwise passed
// silently. The loop does not stop at a failure, so each one is printed. A header without contigs
// passes.
bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                                  const std::map<std::string, int>& refIndex, bool reportMissing)
{
    auto groups = header.getContigs();
    if (groups.empty())
        return true;
    auto group = groups.begin();
    std::advance(group, chooseGroup(groups));
    bool ok = true;
    int matched = 0;
    for (const Contig& c : group->second) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            if (reportMissing) {
                fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                        redactSecrets(path).c_str());
                ok = false;
            }
            continue;
        }
        // A header length of 4294967295 is accepted against any reference length and counts as a
        // match.
        if (c.length == 4294967295u || c.length == refContigs[it->second].length) {
            ++matched;
        } else {
            fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                    redactSecrets(path).c_str());
            ok = false;
        }
    }
    // Having no contig in common is only a warning and does not change the result.
    if (!group->second.empty() && matched == 0)
        fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                redactSecrets(path).c_str());
    return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex,
                            bool reportMissing)
{
    VCFHeader header;
    readHeader(header);
    return checkHeaderContigs(header, refContigs, refIndex, reportMissing);
}

// When the index's first contig has length 0, the lengths are filled in from the matching header
// group; names the header lacks keep what they had. A copy leaves the index as it is, since it is
// shared with the original. The returned reference belongs to the index.
const std::vector<Contig>& VCFCache::getContigs()
{
    if (!copy && !index->contigs.empty() && index->contigs[0].length == 0) {
        VCFHeader header;
        readHeader(header);
        auto groups = header.getContigs();
        if (!groups.empty()) {
            auto group = groups.begin();
            std::advance(group, chooseGroup(groups));
            std::vector<Contig> list = index->contigs;
            for (Contig& c : list)
                for (const Contig& h : group->second)
                    if (strcmp(c.name, h.name) == 0)
                        c.length = h.length;
            index->setContigs(list);
        }
    }
    return index->contigs;
}

void VCFCache::setCacheBlockSize(size_t size)
{
    // clear() takes a blockSize of 0 as proof that all held blocks have the default size, so the
    // size must not change while blocks are held.
    assert(!cacheHead && "setCacheBlockSize with blocks held");
    uint32_t s = static_cast<uint32_t>(size);
    uint64_t p = 1;
    // Finds the smallest power of two above size: 100000 gives 131072, and 65536 also gives
    // 131072. Results up to the default block size are stored as 0, so that those blocks use the
    // free list.
    while (p <= s)
        p <<= 1;
    blockSize =
        p <= static_cast<uint64_t>(kDefaultBlockSize) ? 0 : static_cast<int>(std::min<uint64_t>(p, kMaxLineCap));
}

void VCFCache::refuseEnd(int64 offset, const VCFLine& line) const
{
    int length = 0;
    const char* value = line.endValue(length);
    const std::string reason = "END " + std::string(value, static_cast<size_t>(length)) +
                               " is not a whole number at or after POS " + std::to_string(uint64_t(line.pos) + 1);
    refuseRecord(offset, reason.c_str());
}

void VCFCache::refuseRecord(int64 offset, const char* reason) const
{
    int64_t number = 1;
    std::unique_ptr<IOHandle> h(handle->dup());
    std::string text;
    if (h && h->seek(0, SEEK_SET) == 0) {
        while (h->seek(0, SEEK_CUR) < offset && readLine(*h, text) > 0)
            ++number;
    }
    THROW_ERROR(std::runtime_error, "Malformed vcf file %s, line %lld: %s\n", redactSecrets(path).c_str(),
                static_cast<long long>(number), reason);
}

// True when the last of the leading # lines begins with #CHROM. A file with no such lines gives
// false.
bool VCFCache::hasColumnLine() const
{
    std::unique_ptr<IOHandle> h(handle->dup());
    if (!h || h->seek(0, SEEK_SET) != 0)
        return false;
    std::string line, last;
    while (readLine(*h, line) > 0 && line[0] == '#')
        last.swap(line);
    return last.compare(0, 6, "#CHROM") == 0;
}

// Returns the 1-based number, header lines included, of the first record for which same() holds,
// or 0 if none does. Each call reads the file from its start, so it suits messages and not loops
// over records.
template <class Same>
int64_t VCFCache::firstLineWhere(Same same) const
{
    std::unique_ptr<IOHandle> h(handle->dup());
    if (!h || h->seek(0, SEEK_SET) != 0)
        return 0;
    std::string text;
    for (int64_t number = 1; readLine(*h, text) > 0; ++number) {
        VCFLine line;
        if (text[0] != '#' && line.parse(&text[0]) == 0 && same(line))
            return number;
    }
    return 0;
}

// pos is 0-based as in VCFLine; a record written with POS 0 is looked up as UINT32_MAX.
int64_t VCFCache::lineNumberOf(const char* chrom, uint32_t pos) const
{
    return firstLineWhere([&](const VCFLine& l) { return l.pos == pos && strcmp(l.getChrom(), chrom) == 0; });
}

// All eight fixed columns are compared, because several records may share a position. Sample
// columns are not, so of records equal in the first eight the earliest line is given.
int64_t VCFCache::lineNumberOf(const VCFLine& line) const
{
    return firstLineWhere([&](const VCFLine& l) {
        return l.pos == line.pos && !strcmp(l.getChrom(), line.getChrom()) && !strcmp(l.getID(), line.getID()) &&
               !strcmp(l.getRef(), line.getRef()) && !strcmp(l.getAlt(), line.getAlt()) &&
               !strcmp(l.getQual(), line.getQual()) && !strcmp(l.getFilter(), line.getFilter()) &&
               !strcmp(l.getInfo(), line.getInfo());
    });
}

// Returns a description of a record outside the reference, or an empty string. Contigs are taken
// in index order and the search stops at the first hit. It works on a copy, so this cache's own
// window and handle stay as they were.
std::string VCFCache::firstRecordOutside(const std::vector<Contig>& refContigs,
                                         const std::map<std::string, int>& refIndex) const
{
    VCFCache probe(*this);
    std::vector<VCFLine*> lines;
    char reason[512];
    // The lambda reads reason when it is called, so reason has to be filled in before each call.
    auto place = [&](const char* chrom, uint32_t pos) {
        return "line " + std::to_string(lineNumberOf(chrom, pos)) + ": " + reason;
    };
    // A contig the reference lacks is read in windows until its first
    // record; a known one at its start (where POS 0 records lie) and past
    // its end, where there are normally none.
    const uint32_t kWindow = 1u << 24, kLast = 1u << 31;
    for (const Contig& c : index->contigs) {
        // beforeStart keeps counting across contigs, so only its growth from here on belongs to
        // this one.
        const uint64_t before = probe.beforeStart;
        probe.setContig(c.name);
        auto known = refIndex.find(c.name);
        if (known == refIndex.end()) {
            snprintf(reason, sizeof reason, "contig %.200s is not in the reference", c.name);
            for (uint64_t s = 0; s < kLast; s += kWindow) {
                const uint32_t start = static_cast<uint32_t>(s), end = static_cast<uint32_t>(s + kWindow);
                probe.advance(start, end);
                lines.clear();
                probe.fetch(start, end, lines);
                if (!lines.empty())
                    return place(c.name, lines[0]->pos);
            }
            // No window held a record, yet some were passed over at POS 0, so one of those is
            // named.
            if (probe.beforeStart > before)
                return place(c.name, UINT32_MAX);
            continue;
        }
        probe.advance(0, 1);
        if (probe.beforeStart > before) {
            snprintf(reason, sizeof reason, "POS 0 lies before the first base of %.200s", c.name);
            return place(c.name, UINT32_MAX);
        }
        const uint32_t length = refContigs[static_cast<size_t>(known->second)].length;
        probe.advance(length, kLast);
        lines.clear();
        probe.fetch(length, kLast, lines);
        for (const VCFLine* l : lines) {
            // fetch() also returns records that begin on the contig and reach past its end. With
            // length 1000, a record at pos 1000 (POS 1001) is outside, while one at pos 998 with a
            // long REF is not.
            if (l->pos >= length) {
                snprintf(reason, sizeof reason, "POS %u lies past the end of %.200s (%u bases)", l->pos + 1, c.name,
                         length);
                return place(c.name, l->pos);
            }
        }
    }
    return "";
}

bool checkVcfContigs(FAHandle* reference, const char* path, bool reportMissing)
{
    std::unique_ptr<VCFCache> opened;
    return openCheckedVcf(reference, path, reportMissing, opened);
}

// Hands the opened cache to the caller so the file need not be opened twice; it is set even when
// the result is false. Without a reference nothing is opened, opened stays null and the result is
// true.
bool openCheckedVcf(FAHandle* reference, const char* path, bool reportMissing, std::unique_ptr<VCFCache>& opened)
{
    opened.reset();
    if (!reference)
        return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> refIndex;
    reference->getContigs(contigs, refIndex);
    opened.reset(new VCFCache(path));
    return opened->checkContigs(contigs, refIndex, reportMissing);
}

// Counts through the index instead of reading the whole text: per contig it reads only the start,
// the stretch past the end, or, for unknown contigs, all windows. Without a reference all counts
// are zero.
RecordsOutside countRecordsOutsideReference(FAHandle* reference, const char* path)
{
    RecordsOutside out;
    if (!reference)
        return out;
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    reference->getContigs(refContigs, refIndex);
    VCFCache cache(path);
    const std::vector<Contig> indexed = cache.getContigs();
    std::vector<VCFLine*> lines;
    // Records at POS 0 come first on their contig: reading its first window
    // passes over them. A cache of its own, so the count sees each once.
    VCFCache heads(path);
    for (const Contig& c : indexed) {
        if (!refIndex.count(c.name))
            continue;
        heads.setContig(c.name);
        const uint64_t before = heads.beforeStart;
        heads.advance(0, 1);
        out.beforeStart += heads.beforeStart - before;
        heads.clear();
    }
    // A contig the reference lacks is read in windows, so only one window
    // of its records is held at a time; past a known contig's end there are
    // normally none, and one read finds them.
    const uint32_t kWindow = 1u << 24, kLast = 1u << 31;
    for (const Contig& c : indexed) {
        auto known = refIndex.find(c.name);
        const bool inReference = known != refIndex.end();
        const uint32_t from = inReference ? refContigs[static_cast<size_t>(known->second)].length : 0;
        // For a known contig the step of 2^31 makes the loop run once, from its length to the
        // upper limit. An unknown contig takes up to 128 windows of 2^24 bases.
        const uint32_t step = inReference ? kLast : kWindow;
        uint64_t& count = inReference ? out.pastEnd : out.unknownContig;
        cache.setContig(c.name);
        for (uint64_t s = from; s < kLast; s += step) {
            const uint32_t start = static_cast<uint32_t>(s);
            const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(s + step, kLast));
            cache.advance(start, end);
            lines.clear();
            cache.fetch(start, end, lines);
            for (const VCFLine* l : lines)
                count += l->pos >= start && l->pos < end;
        }
        cache.clear();
    }
    return out;
}

void warnRecordsOutsideReference(FAHandle* reference, const std::string& path, const std::string& owner)
{
    const RecordsOutside n = countRecordsOutsideReference(reference, path.c_str());
    if (!n.unknownContig && !n.pastEnd && !n.beforeStart)
        return;
    if (!n.beforeStart)
        fprintf(stderr,
                "Warning: %s: %s has %" PRIu64 " records on contigs the reference lacks and %" PRIu64
                " past their contig's end; they are not used\n",
                owner.c_str(), redactSecrets(path).c_str(), n.unknownContig, n.pastEnd);
    else
        fprintf(stderr,
                "Warning: %s: %s has %" PRIu64 " records on contigs the reference lacks, %" PRIu64
                " past their contig's end and %" PRIu64 " at POS 0, before their contig's first base; they are not "
                "used\n",
                owner.c_str(), redactSecrets(path).c_str(), n.unknownContig, n.pastEnd, n.beforeStart);
}

// Returns quietly when the counts are all zero. Otherwise it always throws, after reading the text
// from the top to name the first offending line.
void refuseRecordsOutsideReference(FAHandle* reference, const std::string& path, const std::string& owner)
{
    const RecordsOutside n = countRecordsOutsideReference(reference, path.c_str());
    if (!n.unknownContig && !n.pastEnd && !n.beforeStart)
        return;
    std::vector<Contig> contigs;
    std::map<std::string, int> refIndex;
    reference->getContigs(contigs, refIndex);
    const std::string shown = redactSecrets(path);
    std::unique_ptr<IOHandle> in(openInputByContent(path.c_str()));
    if (!in)
        THROW_ERROR(std::invalid_argument, "%s: Failed to open file %s: %s\n", owner.c_str(), shown.c_str(),
                    strerror(errno));
    std::string line;
    for (uint64_t number = 1;; ++number) {
        const ssize_t length = readLine(*in, line);
        if (length <= 0)
            break;
        if (line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string contig = line.substr(0, tab);
        // This is POS as written, 1-based, so the last base of a contig of length 1000 is 1000 and
        // the test below uses > where the 0-based checks use >=.
        const uint64_t pos = std::strtoull(line.c_str() + tab + 1, nullptr, 10);
        const auto known = refIndex.find(contig);
        if (known == refIndex.end())
            THROW_ERROR(std::invalid_argument,
                        "%s: %s line %" PRIu64 ": record %s:%" PRIu64 " lies on a contig the reference lacks\n",
                        owner.c_str(), shown.c_str(), number, contig.c_str(), pos);
        const uint32_t contigLength = contigs[static_cast<size_t>(known->second)].length;
        if (pos == 0)
            THROW_ERROR(std::invalid_argument,
                        "%s: %s line %" PRIu64 ": record %s:0 lies at POS 0, before the first "
                        "base of %s\n",
                        owner.c_str(), shown.c_str(), number, contig.c_str(), contig.c_str());
        if (pos > contigLength)
            THROW_ERROR(std::invalid_argument,
                        "%s: %s line %" PRIu64 ": record %s:%" PRIu64 " lies past the end of %s (length %u)\n",
                        owner.c_str(), shown.c_str(), number, contig.c_str(), pos, contig.c_str(), contigLength);
    }
    // The index counted records the text does not show (a damaged file):
    // named by the counts.
    THROW_ERROR(std::invalid_argument,
                "%s: %s has %" PRIu64 " records on contigs the reference lacks, %" PRIu64
                " past their contig's end and %" PRIu64 " at POS 0\n",
                owner.c_str(), shown.c_str(), n.unknownContig, n.pastEnd, n.beforeStart);
}

// Opens a sites file for use with a reference, which must not be null here. Contigs absent from
// the reference are accepted and their records only warned about; a contig of differing length
// throws. The caller owns the returned cache.
VCFCache* openSiteVcf(FAHandle* reference, const std::string& path, const std::string& owner)
{
    std::unique_ptr<VCFCache> cache(new VCFCache(path.c_str()));
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    reference->getContigs(contigs, index);
    if (!cache->checkContigs(contigs, index, false))
        throw std::invalid_argument(owner + ": contigs in vcf " + redactSecrets(path) +
                                    " are not compatible with the reference");
    // This concerns only the returned cache: the warning below opens caches of its own for
    // counting.
    cache->requireSoundRecords();
    warnRecordsOutsideReference(reference, path, owner);
    return cache.release();
}
