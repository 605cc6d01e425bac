#include "algo/varcal/variantdatum.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <strings.h>
#include <vector>

#include "base/parsers.h"
#include "base/plaindecimal.h"
#include "readdata/io/mappedpages.h"
#include "readdata/vcf/vcfline.h"

namespace {

constexpr size_t kMappedPointBlock = 64 << 10;
constexpr size_t kHugePage = kPointChunkBytes;
// Room at the start of a chunk for its header, so blocks stay aligned.
constexpr size_t kChunkHeader = kPointChunkHeader;
static_assert(kPointsPerBlock * sizeof(VariantDatum) >= kMappedPointBlock, "a shard's blocks are cut from chunks");

// A run of huge pages that blocks are cut from in turn. It counts its live
// blocks and, while blocks are still cut from it, one more; the last to go
// unmaps it.
struct PointChunk {
    std::atomic<long> users{1};
    size_t bytes = 0;
};

size_t roundUp(size_t bytes, size_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

void releaseChunk(PointChunk* chunk)
{
    if (chunk->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const size_t bytes = chunk->bytes;
        chunk->~PointChunk();
        unmapPages(chunk, bytes);
    }
}

// `bytes` (a multiple of kHugePage) aligned to a huge page, asked to be
// backed by huge pages and mapped in.
PointChunk* mapChunk(size_t bytes)
{
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t at = roundUp(from, kHugePage);
    if (at > from)
        munmap(raw, at - from);
    munmap(reinterpret_cast<void*>(at + bytes), from + kHugePage - at);
    void* chunk = reinterpret_cast<void*>(at);
    madvise(chunk, bytes, MADV_HUGEPAGE);
    mapInNow(chunk, bytes);
    PointChunk* c = new (chunk) PointChunk;
    c->bytes = bytes;
    return c;
}

// The chunk blocks are cut from now, shared by the threads: a chunk of
// their own each would leave up to a huge page unused per thread. Taken
// once per block, never per point. Chunks are mapped in outside the lock,
// ahead of need: filling 2 MiB of fresh huge pages takes milliseconds here
// (3-5 ms), and under the lock it held up every thread wanting a block
// meanwhile (at -t 8 on the medium calls the threads waited 90-250 ms in
// all, for 24-44 ms of mapping). A thread that leaves less than kAhead of
// room, counting chunks mapped or being mapped, maps the next one; one that
// finds no room waits for a chunk being mapped, or maps one itself.
struct CurrentChunk {
    static constexpr size_t kAhead = kHugePage / 2;

    std::mutex lock;
    std::condition_variable mapped;
    PointChunk* chunk = nullptr;
    size_t used = 0;
    std::vector<PointChunk*> spares;
    int mapping = 0;

    // Room for a few spares from the start: a thread that only maps a
    // chunk (preparePointChunk) then takes no heap of its own.
    CurrentChunk() { spares.reserve(4); }
    ~CurrentChunk()
    {
        if (chunk)
            releaseChunk(chunk);
        for (PointChunk* c : spares)
            releaseChunk(c);
    }
    bool fits(size_t bytes) const { return chunk && used + bytes <= kHugePage; }
    size_t room() const
    {
        return (chunk ? kHugePage - used : 0) + (spares.size() + static_cast<size_t>(mapping)) * kHugePage;
    }
    // Under the lock, with room for the block.
    void* cut(size_t bytes)
    {
        char* block = reinterpret_cast<char*>(chunk) + used;
        used += bytes;
        chunk->users.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
    // Takes the next spare when the block does not fit; false when none.
    bool makeFit(size_t bytes)
    {
        if (fits(bytes))
            return true;
        if (spares.empty())
            return false;
        if (chunk)
            releaseChunk(chunk);
        chunk = spares.front();
        spares.erase(spares.begin());
        used = kChunkHeader;
        return true;
    }
    // Maps a chunk in with the lock let go meanwhile; it joins the spares.
    void mapSpare(std::unique_lock<std::mutex>& hold)
    {
        ++mapping;
        hold.unlock();
        PointChunk* fresh = nullptr;
        try {
            fresh = mapChunk(kHugePage);
        } catch (...) {
            hold.lock();
            --mapping;
            mapped.notify_all();
            throw;
        }
        hold.lock();
        --mapping;
        spares.push_back(fresh);
        mapped.notify_all();
    }
};
CurrentChunk currentChunk;

}  // namespace

void* allocatePointBlock(size_t bytes)
{
    if (bytes < kMappedPointBlock)
        return ::operator new(bytes);
    // Blocks are cut from chunks of 2 MiB huge pages. In a virtual machine
    // that shadows the page tables, the first store to each fresh 4 KiB
    // page costs a fault of the host even when the page was mapped in
    // beforehand (about 10-40 us of CPU here: the first store of each point
    // was the collection's hottest instruction), and a huge page costs one
    // such fault for 512 of them. A block larger than a huge page gets a
    // chunk of its own.
    bytes = roundUp(bytes, kChunkHeader);
    if (bytes > kHugePage - kChunkHeader) {
        PointChunk* own = mapChunk(roundUp(bytes + kChunkHeader, kHugePage));
        return reinterpret_cast<char*>(own) + kChunkHeader;
    }
    CurrentChunk& c = currentChunk;
    std::unique_lock<std::mutex> hold(c.lock);
    while (!c.makeFit(bytes)) {
        if (c.mapping)
            c.mapped.wait(hold);
        else
            c.mapSpare(hold);
    }
    void* block = c.cut(bytes);
    if (c.room() < CurrentChunk::kAhead)
        c.mapSpare(hold);
    return block;
}

void preparePointChunk()
{
    CurrentChunk& c = currentChunk;
    std::unique_lock<std::mutex> hold(c.lock);
    if (c.room() == 0)
        c.mapSpare(hold);
}

void freePointBlock(void* block, size_t bytes)
{
    if (bytes < kMappedPointBlock) {
        ::operator delete(block);
        return;
    }
    // Every block starts in the first huge page of its chunk.
    const uintptr_t at = reinterpret_cast<uintptr_t>(block) & ~(kHugePage - 1);
    releaseChunk(reinterpret_cast<PointChunk*>(at));
}

void Datum::resize(size_t n)
{
    annotations.resize(n, 0.0);
    isNull.resize(n, true);
}

int classifyAlleles(const char* ref, const char* alt, int& count)
{
    const size_t refLength = strlen(ref);
    int bits = 0;
    count = 0;
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        ++count;
        if (n > 0 && !(n == refLength && memcmp(p, ref, n) == 0)) {
            if (n != refLength)
                bits |= kAlleleIndel;
            else
                bits |= n == 1 ? kAlleleSnp : kAlleleMnp;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return bits;
}

namespace {

// strtod of the text from `value`, 0 where no number begins: a plain
// decimal read to `end` or to a comma (which stops strtod too) is read
// without it, the same value. QUAL is read so ("." is 0).
double leadingNumber(const char* value, const char* end)
{
    double v;
    const char* stop = readPlainDecimal(value, end, v);
    if (stop && (stop == end || *stop == ','))
        return v;
    // The text ends at ';', ',', a tab or the end of the line, all of which
    // stop strtod.
    char* parsed = nullptr;
    v = strtod(value, &parsed);
    return parsed == value ? 0.0 : v;
}

}  // namespace

bool annotationValue(const char* text, int length, double& value)
{
    // The annotators write "." and "nan" for values they cannot define: a
    // missing value, not a zero that would pull the models.
    if (length == 0 || (length == 1 && text[0] == '.') || (length == 3 && strncasecmp(text, "nan", 3) == 0)) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const char* end = text + length;
    const char* stop = readPlainDecimal(text, end, value);
    if (stop && (stop == end || *stop == ','))
        return true;
    // Past the plain reader (many digits, a large power): its first item
    // read whole, finite.
    const char* comma = static_cast<const char*>(memchr(text, ',', static_cast<size_t>(length)));
    if (comma)
        end = comma;
    return !stop &&
           parseDecimal(std::string_view(text, static_cast<size_t>(end - text)), -DBL_MAX, DBL_MAX, value) == 0;
}

bool filtersPass(const char* filter, const std::set<std::string>& ignored)
{
    std::string name;
    for (const char* p = filter;;) {
        const char* semi = strchr(p, ';');
        const size_t n = semi ? static_cast<size_t>(semi - p) : strlen(p);
        const bool neutral = n == 0 || (n == 1 && p[0] == '.') || (n == 4 && strncasecmp(p, "PASS", 4) == 0);
        if (!neutral) {
            if (ignored.empty())
                return false;
            name.assign(p, n);
            if (!ignored.count(name))
                return false;
        }
        if (!semi)
            return true;
        p = semi + 1;
    }
}

namespace {

// Byte classes of the INFO walk: where a key ends ('=', ';', TAB, NUL)
// and where a value ends (';', TAB, NUL).
struct InfoStops {
    bool key[256] = {};
    bool value[256] = {};
    InfoStops()
    {
        for (unsigned char c : {'=', ';', '\t', '\0'})
            key[c] = true;
        for (unsigned char c : {';', '\t', '\0'})
            value[c] = true;
    }
};
const InfoStops infoStops;

}  // namespace

AnnotationKeys::AnnotationKeys(const std::vector<std::string>& names) : list(names)
{
    if (!masked())
        return;
    for (size_t k = 0; k < list.size(); ++k) {
        const uint64_t bit = uint64_t(1) << k;
        const std::string& name = list[k];
        if (name.empty()) {
            empty |= bit;
            continue;
        }
        byFirst[static_cast<unsigned char>(name[0])] |= bit;
        byLast[static_cast<unsigned char>(name.back())] |= bit;
        byLength[std::min(name.size(), kLengths - 1)] |= bit;
    }
}

bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const std::vector<std::string>& annotationNames,
                      int contigIndex, const std::set<std::string>& ignoredFilters)
{
    BadAnnotation bad;
    const bool kept = fillVariantDatum(line, datum, AnnotationKeys(annotationNames), contigIndex, ignoredFilters, bad);
    if (bad.index >= 0)
        throw std::invalid_argument("annotation " + annotationNames[static_cast<size_t>(bad.index)] + " value " +
                                    std::string(bad.text, static_cast<size_t>(bad.length)) + " is not a finite number");
    return kept;
}

bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const AnnotationKeys& annotations, int contigIndex,
                      const std::set<std::string>& ignoredFilters, BadAnnotation& bad)
{
    const std::vector<std::string>& annotationNames = annotations.names();
    const char* ref = line.getRef();
    const char* alt = line.getAlt();
    datum.pos = line.pos;
    datum.refLength = static_cast<int>(strlen(ref));
    datum.contig = contigIndex;
    datum.snp = datum.alleleClass == kAlleleSnp && datum.alleleCount == 1;
    if (datum.snp) {
        const int d = std::abs(static_cast<int>(static_cast<unsigned char>(alt[0])) -
                               static_cast<int>(static_cast<unsigned char>(ref[0])));
        datum.transition = d == 6 || d == 17;
    }
    const char* qual = line.getQual();
    datum.qual = leadingNumber(qual, qual + strlen(qual));
    if (!filtersPass(line.getFilter(), ignoredFilters))
        return false;
    const size_t n = annotationNames.size();
    datum.annotations.assign(n, std::numeric_limits<double>::quiet_NaN());
    // A key given twice keeps its last value, as a key-value map would.
    // A caller's INFO holds dozens of keys of two or three letters: their
    // first byte, last byte and length (AnnotationKeys) turn nearly all
    // away before a compare; a loop over the names for every key was a
    // third of this function's time. The items are those VCFFieldIterator
    // gives (a key without '=' has an empty value, the value runs from the
    // first '=' to the item's end), walked here with one table test per
    // byte: the walk was a quarter of the collection's time
    // (bench/varcal/collect.sh).
    const bool* keyStop = infoStops.key;
    const bool* valueStop = infoStops.value;
    bad.index = -1;
    auto take = [&](size_t k, const char* value, int length) {
        if (!annotationValue(value, length, datum.annotations[k])) {
            datum.annotations[k] = std::numeric_limits<double>::quiet_NaN();
            if (bad.index < 0)
                bad = BadAnnotation{static_cast<int>(k), value, length};
        }
    };
    for (const char* p = line.getInfo(); *p != '\t' && *p != 0;) {
        if (*p == ';')
            ++p;
        const char* key = p;
        while (!keyStop[static_cast<unsigned char>(*p)])
            ++p;
        const size_t length = static_cast<size_t>(p - key);
        const char* value = p;
        if (*p == '=') {
            value = ++p;
            while (!valueStop[static_cast<unsigned char>(*p)])
                ++p;
        }
        if (!annotations.masked()) {
            for (size_t k = 0; k < n; ++k) {
                const std::string& name = annotationNames[k];
                if (name.size() == length && memcmp(name.data(), key, length) == 0)
                    take(k, value, static_cast<int>(p - value));
            }
            continue;
        }
        for (uint64_t maybe = annotations.candidates(key, length); maybe; maybe &= maybe - 1) {
            const size_t k = static_cast<size_t>(__builtin_ctzll(maybe));
            const std::string& name = annotationNames[k];
            if (name.size() == length && memcmp(name.data(), key, length) == 0)
                take(k, value, static_cast<int>(p - value));
        }
    }
    return true;
}
