/*
 * Keeps a BAI index in memory and moves it between file, queries and reports. load() opens an
 * index file, takes its bytes through readIndexBytes() and hands them to parse(), which fills the
 * per-contig `bins` and `linear` arrays; by the build mode it calls build() and save() instead.
 * query() picks candidate bins for a window, trims their chunks with the linear index and joins
 * what is left. An index being written starts dirty, and close() saves it once unless its status
 * marks it abandoned. The remaining methods read the same arrays to find where the mapped records
 * end, count records, print, or compare two indexes.
 */
#include "readdata/bam/bamindex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unistd.h>

#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/runexit.h"
#include "base/redact.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/writerdata.h"
#include "readdata/io/bgzfhandle.h"

namespace {

// Largest contig a BAI addresses: 2^29 - 1 bases.
constexpr uint32 kMaxContigLength = 536870911u;
constexpr int kSlotBases = 1 << BamIndex::kLinearShift;

bool cramPrint()
{
    // The variable is looked up once, on the first call; changing the environment later has no
    // effect on this process.
    static const bool on = envSet(kEnvCramIndexPrint);
    return on;
}

bool comparePrintAll()
{
    static const bool on = envSet(kEnvBamIndexComparePrintAll);
    return on;
}

// The bins of the standard scheme that may hold records overlapping
// [beg, end), end exclusive.
void binsOverlapping(uint32 beg, uint32 end, std::vector<int32>& out)
{
    // `out` is replaced, not added to, and an empty window yields no bins, not even bin 0.
    out.clear();
    if (beg >= end)
        return;
    // Clamping keeps the last bin at 4681 + 32767 = 37448, so a window running past the end never
    // reaches the metadata bin 37450. A `beg` beyond the limit then leaves only bin 0, since every
    // level's loop starts above its end.
    if (end > (1u << 29))
        end = 1u << 29;
    // From here on `end` is the last base inside the window, so a window ending exactly on a bin
    // border does not pull in the next bin.
    --end;
    out.push_back(0);
    // Each level's bins are numbered from `firsts` and span 1 << shift bases. For the single base
    // 100000 the list is 0, 1, 9, 73, 585 and 4687, the last because 100000 >> 14 is 6.
    static const int shifts[5] = {26, 23, 20, 17, 14};
    static const int32 firsts[5] = {1, 9, 73, 585, 4681};
    for (int level = 0; level < 5; ++level)
        for (uint32 k = beg >> shifts[level]; k <= (end >> shifts[level]); ++k)
            out.push_back(firsts[level] + static_cast<int32>(k));
}

}  // namespace

// Tries the levels from the narrowest bins to the widest and takes the first where both ends fall
// into the same bin. Positions 16000 to 17000 lie in 16384-base windows 0 and 1, but share the
// first 131072-base bin, so the result is 4095 / 7 + 0 = 585. Callers with an exclusive end must
// subtract one first.
int32 binOfRange(uint32 beg, uint32 end)
{
    uint32 bin;
    if (beg >> 14 == end >> 14)
        bin = ((1u << 15) - 1) / 7 + (beg >> 14);
    else if (beg >> 17 == end >> 17)
        bin = ((1u << 12) - 1) / 7 + (beg >> 17);
    else if (beg >> 20 == end >> 20)
        bin = ((1u << 9) - 1) / 7 + (beg >> 20);
    else if (beg >> 23 == end >> 23)
        bin = ((1u << 6) - 1) / 7 + (beg >> 23);
    else if (beg >> 26 == end >> 26)
        bin = ((1u << 3) - 1) / 7 + (beg >> 26);
    else
        bin = 0;
    // For positions below 2^29 the largest bin is 37448, so the mask changes nothing there; it
    // only matters for larger positions.
    return static_cast<int32>(bin & 0xffff);
}

bool checkContigLengths(const BamHeader* header)
{
    // With no header there are no lengths to object to, so the check passes.
    if (!header)
        return true;
    bool ok = true;
    for (int32 i = 0; i < header->nTargets; ++i) {
        if (header->targetLen[i] > kMaxContigLength) {
            fprintf(stderr, ERROR_FORMAT("Contig %s length %u is out of range for bam index\n"), header->targetName[i],
                    header->targetLen[i]);
            // The loop goes on after a bad contig so that a single run names all of them. A length
            // of exactly 536870911 still passes.
            ok = false;
        }
    }
    return ok;
}

BamIndexData::~BamIndexData()
{
    // The index data owns its builder; one that was never set must be null, for which delete does
    // nothing.
    delete builder;
}

// A null mode, or one that atoi() cannot read as a number, becomes 0: load only.
BamIndexBase::BamIndexBase(const std::string& path, const char* mode)
    : path(path), dirty(0), buildMode(mode ? atoi(mode) : 0), status(0)
{}

BamIndex::BamIndex(const std::string& path, const char* buildMode)
    : BamIndexBase(path, buildMode), n_ref(0), n_no_coor(0)
{}

// `nRef` must not be negative: it is cast to size_t to size both arrays, which always have one
// entry per contig.
BamIndex::BamIndex(const std::string& indexPath, int32 nRef)
    : BamIndexBase(indexPath, "0"), n_ref(nRef), n_no_coor(0), bins(static_cast<size_t>(nRef)),
      linear(static_cast<size_t>(nRef))
{
    // Dirty from the start, so close() writes a file even if no record is ever added.
    dirty = 1;
}

BamIndex::~BamIndex()
{
    // An exception that left a destructor would end the program. After an explicit close() this
    // call finds `dirty` at 0 and does nothing more, unless the index was marked dirty again.
    try {
        close();
    } catch (...) {
        fputs(currentExceptionText().c_str(), stderr);
    }
}

void BamIndex::closeAndDelete(BamIndex*& index)
{
    // Ownership is taken and the caller's pointer cleared before close() can throw, so a failure
    // neither leaks the index nor leaves a dangling pointer behind.
    std::unique_ptr<BamIndex> done(index);
    index = nullptr;
    if (done)
        done->close();
}

void BamIndex::close()
{
    // The abandoned state is tested before the save, so an index with records out of range never
    // reaches the disk from here. The message depends on `dirty`, which is then cleared, so a
    // second close() stays silent.
    if (status == -2) {
        if (dirty)
            fprintf(stderr, ERROR_FORMAT("Read alignments are out of range for bam index. Skip generating %s\n"),
                    redactSecrets(path).c_str());
        dirty = 0;
        return;
    }
    if (!dirty)
        return;
    // Cleared before the save: if save() throws, the destructor's own close() does not try the
    // same write again.
    dirty = 0;
    save(path.c_str());
}

// `result` must really be a BamIndex::IndexQueryResult, as the static_cast does not check it. Its
// chunks stay as they were when the answer is 1.
int BamIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* result)
{
    return query(tid, beg, end, static_cast<IndexQueryResult*>(result)->chunks);
}

int BamIndex::query(int tid, int beg, int end, std::vector<Chunk>& out) const
{
    // The comparison is unsigned, so an `end` of -1 becomes 4294967295 and means up to the end of
    // the contig, while a `beg` of -1 with an `end` of 10 is refused.
    if (static_cast<uint32>(end) < static_cast<uint32>(beg) || tid < 0)
        return 1;
    // Both arrays are checked beside `n_ref`, because all of them are public and can be changed
    // separately.
    if (tid >= n_ref || tid >= static_cast<int>(bins.size()) || tid >= static_cast<int>(linear.size()))
        return 1;
    out.clear();
    std::vector<int32> list;
    binsOverlapping(static_cast<uint32>(beg), static_cast<uint32>(end), list);

    const std::vector<uint64>& lin = linear[static_cast<size_t>(tid)];
    uint64 minOffset = 0;
    size_t n = lin.size();
    if (n > 0) {
        // A window past the last slot uses the last one: offsets never go back along a contig, so
        // it is still a valid lower bound.
        size_t slot = static_cast<uint32>(beg) >> kLinearShift;
        minOffset = slot < n ? lin[slot] : lin[n - 1];
        // Zero marks a slot no read has reached, so the nearest filled slot before it serves
        // instead. With slots 500, 0, 0, 900 and `beg` 40000, slot 2 is empty, slot 1 too, and
        // slot 0 gives 500. If none is filled the bound stays 0 and trims nothing.
        if (minOffset == 0) {
            for (size_t k = std::min(slot, n); k-- > 0;)
                if (lin[k] != 0) {
                    minOffset = lin[k];
                    break;
                }
        }
    }

    const BinMap& map = bins[static_cast<size_t>(tid)];
    for (int32 bin : list) {
        auto it = map.find(bin);
        if (it == map.end())
            continue;
        // No record overlapping the window starts before the linear
        // index's offset, so reading may begin there.
        for (const Chunk& c : it->second)
            if (c.end >= minOffset)
                out.push_back(Chunk{std::max(c.beg, minOffset), c.end});
    }
    // Leaving here matters: the resize below keeps at least one element and would make up a chunk
    // from nothing.
    if (out.empty())
        return 0;
    // The joining pass looks only at the last chunk kept, which works only on chunks sorted by
    // their start.
    std::sort(out.begin(), out.end(),
              [](const Chunk& a, const Chunk& b) { return a.beg != b.beg ? a.beg < b.beg : a.end < b.end; });
    // Drop chunks inside the one before, then join touching neighbours.
    size_t kept = 0;
    // For 10-20, 12-15, 20-30 and 40-50, the second lies inside the first and is dropped, the
    // third touches it and stretches it to 30, and the last starts a new one: 10-30 and 40-50
    // remain.
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i].end <= out[kept].end)
            continue;
        if (out[kept].end >= out[i].beg)
            out[kept].end = out[i].end;
        else
            out[++kept] = out[i];
    }
    out.resize(kept + 1);
    return 0;
}

namespace {

// The magic first, before anything is read on: what is no BAI (a file of
// zeros as large as a disk) is refused on its first bytes. Then straight
// into a string of the file's size and a byte more, which meets the end:
// no staging buffer and no growth, whose fresh pages would each cost a
// fault. A file longer than it said is read on.
void readIndexBytes(IOHandle& h, const std::string& file, std::string& data)
{
    // Returns the bytes read at `at`, with 0 meaning the end of the file; a read error throws, so
    // callers never see a negative count.
    auto readSome = [&](size_t at) {
        ssize_t got = h.read(&data[at], data.size() - at);
        if (got < 0)
            THROW_ERROR(std::runtime_error, "Failed to read index file %s: %s\n", file.c_str(), h.strerror());
        return static_cast<size_t>(got);
    };
    data.resize(4);
    size_t have = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated until the magic is whole or
    // the file ends.
    for (size_t got; have < 4 && (got = readSome(have)) > 0;)
        have += got;
    if (have < 4 || memcmp(data.data(), "BAI\1", 4) != 0)
        THROW_ERROR(std::invalid_argument, "Incorrect bam index file format for file %s\n", file.c_str());
    int64 expected = h.size();
    // For a reported size of 1000 the buffer is 1001 bytes: after 1000 are in, the spare byte lets
    // the next read report the end without doubling the buffer. A size that is unknown, tiny or 1
    // GiB and more is not relied on, and reading starts with 65537 bytes.
    data.resize((expected > 4 && expected < (int64(1) << 30) ? static_cast<size_t>(expected) : 65536) + 1);
    for (;;) {
        // The buffer must grow before the read, since asking for zero bytes would return 0 and
        // look like the end of the file.
        if (have == data.size())
            data.resize(2 * data.size());
        size_t got = readSome(have);
        if (got == 0)
            break;
        have += got;
    }
    data.resize(have);
}

}  // namespace

int BamIndex::load(const char* bamPath, const std::string& named)
{
    std::string bam(bamPath);
    // Mode 2 looks for no existing index, and the result goes to the BAM's name plus .bai whatever
    // `named` says.
    if (buildMode == 2) {
        build(bamPath);
        save((bam + ".bai").c_str());
        return 0;
    }
    // Beside the BAM; a URL's query (a signed URL's token) stays at the end.
    std::string file = named.empty() ? besideFile(bam, ".bai") : named;
    std::string tried = file;
    std::unique_ptr<IOHandle> h(openRawIOHandle(file.c_str(), "i"));
    // A local index beside that cannot be read (a FIFO, no permission) is
    // the cause to name, not the other name's absence. (A store may refuse
    // a missing object as forbidden: remote names are both tried.)
    const bool remote = file.find("://") != std::string::npos;
    // Only an index that was not named gets a second try. `errno` still has to be the one from the
    // failed open, so no call that may change it belongs in between.
    if (!h && named.empty() && (remote || errno == ENOENT)) {
        // The extension is looked for before any URL query, ignoring case: x.bam and x.BAM both
        // give x.bai, and whatever follows the name is put back after it.
        const size_t name = std::min(bam.size(), urlQueryStart(bam));
        file = bam;
        if (name > 4 && strncasecmp(bam.c_str() + name - 4, ".bam", 4) == 0)
            file = bam.substr(0, name - 4) + ".bai" + bam.substr(name);
        tried += " or " + file;
        h.reset(openRawIOHandle(file.c_str(), "i"));
    }
    if (!h) {
        if (buildMode == 0) {
            // Saved at once, because the text building and the open of the CSI name below may
            // overwrite it.
            const int err = errno;
            // The line names the last name tried, as it always has; the
            // names looked for and the BAM they were for follow it.
            std::string text =
                ERROR_TEXT("Failed to write load index file %s, %s", shownPath(file).c_str(), errorText(err));
            text += "\nNo index for BAM file " + shownPath(bam) + ": looked for " + shownPath(tried) + "\n";
            // The one index beside it may be of the other kind.
            const std::string csiName = besideFile(bam, ".csi");
            std::unique_ptr<IOHandle> csi(named.empty() ? openRawIOHandle(csiName.c_str(), "r") : nullptr);
            if (csi)
                text += shownPath(csiName) + " is a CSI index, which is not supported: make a BAI index beside "
                                             "it (samtools index without -c).\n";
            // What makes the index the run looks for, under its own name.
            if (remote)
                text += "Serve its index beside it (samtools index makes one from the BAM).\n";
            else if (named.empty())
                text += "Index it: samtools index " + shownShellWord(bam) + "\n";
            else
                text += "Index it: samtools index -o " + shownShellWord(named) + " " + shownShellWord(bam) + "\n";
            throw std::invalid_argument(text);
        }
        fprintf(stderr, ERROR_FORMAT("Fail to load index file %s. Build the index file automatically\n"),
                redactSecrets(file).c_str());
        // The new index is saved under the last name tried, the one just reported.
        build(bamPath);
        save(file.c_str());
        return 0;
    }
    std::string data;
    try {
        readIndexBytes(*h, file, data);
    } catch (const std::bad_alloc&) {
        THROW_ERROR(std::runtime_error, "Failed to read index file %s: %s\n", file.c_str(),
                    formatMessage("its %lld bytes do not fit in memory", static_cast<long long>(h->size())).c_str());
    }
    // All the bytes are in memory by now, so the file need not stay open while they are decoded.
    h->close();
    h.reset();
    // `loadedFrom` is set only once parse() has accepted the data; a parse that throws may leave
    // the arrays partly filled.
    parse(data, file);
    loadedFrom = file;
    return 0;
}

void BamIndex::parse(const std::string& data, const std::string& file)
{
    size_t at = 0;
    // `at` never passes the end of the data, so the subtraction cannot wrap. Asking for a whole
    // table at once also stops a damaged count before memory is reserved for it.
    auto need = [&](size_t n) {
        if (data.size() - at < n)
            THROW_ERROR(std::runtime_error, "Failed to read index file %s, corrupted/truncated file at offset %ld\n",
                        file.c_str(), static_cast<long>(data.size()));
    };
    auto get32 = [&]() {
        need(4);
        uint32 v = loadLE32(data.data() + at);
        at += 4;
        return v;
    };
    auto get64 = [&]() {
        need(8);
        uint64 v = loadLE64(data.data() + at);
        at += 8;
        return v;
    };
    if (data.size() < 4 || memcmp(data.data(), "BAI\1", 4) != 0)
        THROW_ERROR(std::invalid_argument, "Incorrect bam index file format for file %s\n", file.c_str());
    at = 4;
    // A count with its top bit set turns negative and is refused. The check comes before the
    // arrays are sized: a file of 28 bytes has 20 left here, so it can claim 2 contigs at most.
    int32 n = static_cast<int32>(get32());
    // Every contig takes at least 8 bytes; a count beyond that is not a BAI.
    if (n < 0 || static_cast<uint64>(n) > (data.size() - at) / 8)
        THROW_ERROR(std::invalid_argument, "Incorrect bam index file format for file %s\n", file.c_str());
    n_ref = n;
    bins.assign(static_cast<size_t>(n), BinMap());
    linear.assign(static_cast<size_t>(n), std::vector<uint64>());
    lastBlock = 0;
    // A damaged offset would make reads vanish without a word (a window
    // skipped, a chunk read as empty): what can be checked here is.
    auto damaged = [&](const char* what, int32 contig) {
        throw std::invalid_argument(
            formatMessage(ERROR_FORMAT("Incorrect bam index file format for file %s\n"), file.c_str()) +
            formatMessage("%s (contig %d)\n", what, contig));
    };
    for (int32 i = 0; i < n; ++i) {
        uint32 nBin = get32();
        BinMap& map = bins[static_cast<size_t>(i)];
        for (uint32 b = 0; b < nBin; ++b) {
            int32 bin = static_cast<int32>(get32());
            uint32 nChunk = get32();
            need(static_cast<size_t>(nChunk) * 16);
            // Bins come in ascending order as written; a repeated one adds on.
            std::vector<Chunk>& chunks = map.emplace_hint(map.end(), bin, std::vector<Chunk>())->second;
            chunks.reserve(chunks.size() + nChunk);
            for (uint32 c = 0; c < nChunk; ++c) {
                uint64 beg = get64();
                uint64 end = get64();
                // Stored before the checks so that the metadata bin keeps both its pairs:
                // unmappedOffset() reads the end of the first, recordCount() both halves of the
                // second.
                chunks.push_back(Chunk{beg, end});
                // The metadata bin's second pair holds counts, not offsets.
                if (bin == kMetaBin && c == 1)
                    continue;
                if (end < beg)
                    damaged("a chunk ends before it begins", i);
                // The upper 48 bits of a virtual offset are the block's place in the file, the
                // lower 16 the position inside the unpacked block: 6553610 is block 100, byte 10.
                lastBlock = std::max(lastBlock, end >> 16);
            }
        }
        uint32 nIntv = get32();
        need(static_cast<size_t>(nIntv) * 8);
        std::vector<uint64>& lin = linear[static_cast<size_t>(i)];
        lin.resize(nIntv);
        uint64 previous = 0;
        for (uint32 k = 0; k < nIntv; ++k) {
            lin[k] = get64();
            // Windows hold the first offset of reads sorted by position: it
            // never goes back (0: no read yet).
            if (lin[k] != 0 && lin[k] < previous)
                damaged("the linear index goes back", i);
            // The maximum carries the last filled offset over empty slots, so 500, 0, 300 is still
            // caught as going back.
            previous = std::max(previous, lin[k]);
        }
        lastBlock = std::max(lastBlock, previous >> 16);
    }
    // Fewer than 8 bytes left means the optional count is absent; `noCoorCounted` keeps that apart
    // from a stored count of 0.
    noCoorCounted = data.size() - at >= 8;
    n_no_coor = noCoorCounted ? get64() : 0;
}

// Puts the whole file together in memory before opening the target, so nothing is created if that
// fails. `bins` and `linear` must both have at least `n_ref` entries.
void BamIndex::save(const char* file) const
{
    std::string out("BAI\1", 4);
    appendLE32(out, static_cast<uint32>(n_ref));
    for (int32 i = 0; i < n_ref; ++i) {
        const BinMap& map = bins[static_cast<size_t>(i)];
        // Bins without chunks are skipped below, so they must not be counted here either, or a
        // reader would take the following bytes for more bins.
        uint32 nBin = 0;
        for (const auto& b : map)
            nBin += !b.second.empty();
        appendLE32(out, nBin);
        for (const auto& b : map) {
            if (b.second.empty())
                continue;
            appendLE32(out, static_cast<uint32>(b.first));
            appendLE32(out, static_cast<uint32>(b.second.size()));
            for (const Chunk& c : b.second) {
                appendLE64(out, c.beg);
                appendLE64(out, c.end);
            }
        }
        const std::vector<uint64>& lin = linear[static_cast<size_t>(i)];
        appendLE32(out, static_cast<uint32>(lin.size()));
        for (uint64 v : lin)
            appendLE64(out, v);
    }
    appendLE64(out, n_no_coor);

    int fd = openForWriting(file);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    // fdopen() failed, so no stream has taken over the descriptor and it has to be closed here.
    if (!f && fd >= 0)
        ::close(fd);
    if (!f)
        THROW_ERROR(std::invalid_argument, "Failed to create index file %s, %s", file, strerror(errno));
    size_t wrote = fwrite(out.data(), 1, out.size(), f);
    // The cause of a short write is kept before fclose() can replace it.
    int err = wrote == out.size() ? 0 : errno;
    // Buffered bytes may reach the disk only now, so a full disk can first show up here. An
    // earlier error takes precedence.
    if (fclose(f) != 0 && err == 0)
        err = errno;
    if (err != 0 || wrote != out.size())
        THROW_ERROR(std::runtime_error, "Failed to write to index file %s, %s", file, strerror(err ? err : EIO));
}

// Walks the contigs from last to first and answers from the last one with usable bins. The flag is
// true when the offset comes from the metadata bin and false when it is estimated from chunks;
// {-1, true} means no contig had any.
std::pair<int64, bool> BamIndex::unmappedOffset(int mode) const
{
    for (int32 i = static_cast<int32>(bins.size()) - 1; i >= 0; --i) {
        const BinMap& map = bins[static_cast<size_t>(i)];
        if (map.empty())
            continue;
        if (mode == 0) {
            auto meta = map.find(kMetaBin);
            if (meta != map.end() && !meta->second.empty())
                return {static_cast<int64>(meta->second[0].end), true};
            // Without metadata the furthest chunk end stands in: bins whose last chunks end at 300
            // and 700 give 700. Taking back() relies on the chunks of each bin being in ascending
            // order.
            uint64 best = 0;
            for (const auto& b : map)
                if (!b.second.empty())
                    best = std::max(best, b.second.back().end);
            return {static_cast<int64>(best), false};
        }
        // The other mode wants the start of the furthest chunk, not its end, and ignores the
        // metadata bin. A contig holding only that bin is passed over for the one before.
        uint64 best = 0;
        bool any = false;
        for (const auto& b : map)
            if (b.first != kMetaBin && !b.second.empty()) {
                best = std::max(best, b.second.back().beg);
                any = true;
            }
        if (any)
            return {static_cast<int64>(best), false};
    }
    return {-1, true};
}

int64 BamIndex::recordCount() const
{
    // The counts come from the file: their sum saturates rather than wraps.
    uint64 total = n_no_coor;
    // The room left is compared before adding, because an unsigned sum that had already wrapped
    // would look like a small valid count.
    auto add = [&total](uint64 n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
    for (const BinMap& map : bins) {
        auto meta = map.find(kMetaBin);
        // A contig without the second metadata pair adds nothing, so the total covers only contigs
        // that carry their counts.
        if (meta != map.end() && meta->second.size() >= 2) {
            add(meta->second[1].beg);
            add(meta->second[1].end);
        }
    }
    // Capped so that the cast cannot turn a huge count negative.
    return static_cast<int64>(std::min<uint64>(total, INT64_MAX));
}

void BamIndex::print(FILE* out) const
{
    if (!envSet(kEnvBamIndexPrint))
        return;
    // When split, each offset is printed as block/byte, so 6553610 appears as 100/10.
    bool split = cramPrint();
    fprintf(out, "n = %d\n", n_ref);
    for (int32 i = 0; i < n_ref; ++i) {
        const BinMap& map = bins[static_cast<size_t>(i)];
        fprintf(out, "i = %d\n", i);
        fprintf(out, "%simap[%d].size = %d\n", "    ", i, static_cast<int>(map.size()));
        for (const auto& b : map) {
            fprintf(out, "%skey = %d value = \n", "        ", b.first);
            for (const Chunk& c : b.second) {
                if (split)
                    fprintf(out, "%s%lld/%d %lld/%d\n", "        ", static_cast<long long>(c.beg >> 16),
                            static_cast<int>(c.beg & 0xffff), static_cast<long long>(c.end >> 16),
                            static_cast<int>(c.end & 0xffff));
                else
                    fprintf(out, "%s%lld %lld\n", "        ", static_cast<long long>(c.beg),
                            static_cast<long long>(c.end));
            }
        }
        const std::vector<uint64>& lin = linear[static_cast<size_t>(i)];
        fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, static_cast<int>(lin.size()));
        for (uint64 v : lin) {
            if (split)
                fprintf(out, "%s%lld/%d\n", "        ", static_cast<long long>(v >> 16), static_cast<int>(v & 0xffff));
            else
                fprintf(out, "%s%lld\n", "        ", static_cast<long long>(v));
        }
    }
}

bool BamIndex::compare(const BamIndex& other, FILE* out) const
{
    bool all = comparePrintAll();
    bool same = true;
    // Records a difference and tells the caller whether to stop: true after the first one, unless
    // all are to be printed.
    auto differ = [&]() {
        same = false;
        return !all;
    };
    // Contigs are paired by position, so with different counts there is nothing to go on with,
    // even when all differences are wanted.
    if (bins.size() != other.bins.size()) {
        fprintf(out, "< contigs size %d\n", static_cast<int>(bins.size()));
        fprintf(out, "> contigs size %d\n", static_cast<int>(other.bins.size()));
        return false;
    }
    // The two indexes may differ by one constant offset, taken from the first chunk pair compared.
    // If 100-200 meets 150-250 the shift is 50, and 300-400 must then meet 350-450. Unsigned
    // wrapping makes this work for a smaller second offset too.
    bool shiftKnown = false;
    uint64 shift = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        // Copies, because the metadata bin is removed before comparing: its counts do not move
        // with the shift, and both indexes are const.
        BinMap a = bins[i], b = other.bins[i];
        a.erase(kMetaBin);
        b.erase(kMetaBin);
        if (a.size() != b.size()) {
            fprintf(out, "< imap[%d] size %lu\n", static_cast<int>(i), static_cast<unsigned long>(a.size()));
            fprintf(out, "> imap[%d] size %lu\n", static_cast<int>(i), static_cast<unsigned long>(b.size()));
            if (differ())
                return false;
            // Goes to the next contig, so the linear index of this one is not compared.
            continue;
        }
        // Both iterators can move together under one end test because the sizes were found equal
        // above.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                fprintf(out, "< imap[%d] key %d\n", static_cast<int>(i), ia->first);
                fprintf(out, "> imap[%d] key %d\n", static_cast<int>(i), ib->first);
                if (differ())
                    return false;
                continue;
            }
            if (ia->second.size() != ib->second.size()) {
                fprintf(out, "< imap[%d][%d] size %lu\n", static_cast<int>(i), ia->first,
                        static_cast<unsigned long>(ia->second.size()));
                fprintf(out, "> imap[%d][%d] size %lu\n", static_cast<int>(i), ib->first,
                        static_cast<unsigned long>(ib->second.size()));
                if (differ())
                    return false;
                continue;
            }
            for (size_t k = 0; k < ia->second.size(); ++k) {
                const Chunk& x = ia->second[k];
                const Chunk& y = ib->second[k];
                if (!shiftKnown) {
                    shift = y.beg - x.beg;
                    shiftKnown = true;
                }
                if (x.beg + shift != y.beg || x.end + shift != y.end) {
                    fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", static_cast<int>(i), ia->first, static_cast<int>(k),
                            static_cast<unsigned long>(x.beg), static_cast<unsigned long>(x.end));
                    fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", static_cast<int>(i), ib->first, static_cast<int>(k),
                            static_cast<unsigned long>(y.beg), static_cast<unsigned long>(y.end));
                    if (differ())
                        return false;
                }
            }
        }
        const std::vector<uint64>& la = linear[i];
        const std::vector<uint64>& lb = other.linear[i];
        if (la.size() != lb.size()) {
            fprintf(out, "< lmap[%d] size %lu\n", static_cast<int>(i), static_cast<unsigned long>(la.size()));
            fprintf(out, "> lmap[%d] size %lu\n", static_cast<int>(i), static_cast<unsigned long>(lb.size()));
            if (differ())
                return false;
            continue;
        }
        for (size_t k = 0; k < la.size(); ++k) {
            // Empty slots hold 0 in both indexes whatever the shift, so adding it would report a
            // false difference.
            if (la[k] == 0 && lb[k] == 0)
                continue;
            if (la[k] + shift != lb[k]) {
                fprintf(out, "< lmap[%d][%d] %lu\n", static_cast<int>(i), static_cast<int>(k),
                        static_cast<unsigned long>(la[k]));
                fprintf(out, "> lmap[%d][%d] %lu\n", static_cast<int>(i), static_cast<int>(k),
                        static_cast<unsigned long>(lb[k]));
                if (differ())
                    return false;
            }
        }
    }
    // Counts are compared directly, without the shift. Nothing follows that could be skipped, so
    // differ() is not needed.
    if (n_no_coor != other.n_no_coor) {
        fprintf(out, "< no_coor %lu\n", static_cast<unsigned long>(n_no_coor));
        fprintf(out, "> no_coor %lu\n", static_cast<unsigned long>(other.n_no_coor));
        same = false;
    }
    return same;
}
