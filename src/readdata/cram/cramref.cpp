/*
 * Serves spans of FASTA contigs from memory, reading the FASTA only when no cached piece covers
 * the span. A get finds or loads a piece, raises its count and records the pointer it hands out; a
 * release looks that pointer up, lowers the count and may free the piece. `index_`, `handedOut_`,
 * `cachedLength_` and the counters change together under the cache's mutex. Registered caches
 * borrow their handle, so it must stay alive until destroyCramRef has run. Counters reach the
 * per-path totals only when a cache is destroyed.
 */
#include "readdata/cram/cramref.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "base/env.h"
#include "base/errfmt.h"
#include "base/timer.h"
#include "readdata/cram/cram_io.h"
#include "readdata/reference/fahandle.h"

int32 CramRef::cacheSize = 16;
int32 CramRef::cacheLenMin = 16384;
// At 0, any cached base exceeds this limit, so a get that misses first drops every unheld piece.
int32 CramRef::cacheTotalLenMax = 0;
int32 CramRef::dumpStat = 0;

namespace {

// The current value goes in as the second argument, so a repeated loadTunables starts from what
// the previous one left, not from the initial values above.
void readTunable(const char* name, int32* value)
{
    *value = static_cast<int32>(envNumber(name, *value));
}

// The per-path totals of destroyed caches, printed at exit under
// `cram_dumpstat`. Caches still registered at exit add nothing.
struct StatTotals {
    std::mutex mutex;
    std::map<std::string, CramRef::Stats> byPath;

    ~StatTotals()
    {
        if (!CramRef::dumpStat)
            return;
        for (const auto& kv : byPath) {
            const CramRef::Stats& s = kv.second;
            std::fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                         static_cast<long>(s.gets), static_cast<long>(s.getLength), static_cast<long>(s.reads),
                         static_cast<long>(s.readLength), static_cast<long>(s.purges), kv.first.c_str());
        }
    }
};

StatTotals& totals()
{
    static StatTotals t;
    return t;
}

// The registry is never destroyed: caches still in it at exit are dropped
// with the process.
std::mutex& registryMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<FAHandle*, CramRef*>& registry()
{
    static std::map<FAHandle*, CramRef*>* r = new std::map<FAHandle*, CramRef*>;
    return *r;
}

// Read before main.
const bool registered = [] {
    CramRef::loadTunables();
    totals();
    registry();
    return true;
}();

}  // namespace

void CramRef::loadTunables()
{
    readTunable(kEnvCramRefCacheSize, &cacheSize);
    readTunable(kEnvCramRefCacheLenMin, &cacheLenMin);
    readTunable(kEnvCramRefCacheTotalLenMax, &cacheTotalLenMax);
    readTunable(kEnvCramDumpStat, &dumpStat);
}

CramRef::CramRef(FAHandle* fasta, bool ownsFasta) : fasta_(fasta), ownsFasta_(ownsFasta) {}

CramRef::~CramRef()
{
    if (fasta_) {
        StatTotals& t = totals();
        // Caches over different handles can share one path, so their counters are summed under the
        // totals' own mutex, not the cache's.
        std::lock_guard<std::mutex> lock(t.mutex);
        Stats& s = t.byPath[fasta_->path()];
        s.gets += stats_.gets;
        s.getLength += stats_.getLength;
        s.reads += stats_.reads;
        s.readLength += stats_.readLength;
        s.purges += stats_.purges;
    }
    // The handle goes only after its path has been read above.
    if (ownsFasta_)
        delete fasta_;
    for (auto& kv : index_) {
        Piece* p = kv.second;
        if (p->refcnt > 0)
            std::fprintf(stderr, "ref %d:%d-%d refcnt %d\n", p->contig, p->start, p->end, p->refcnt);
        std::free(p->bases);
        delete p;
    }
}

char* CramRef::get(const char* contig, int start, int end)
{
    if (!fasta_)
        THROW_ERROR(std::runtime_error, "CramRef: Missing reference\n");
    const FaiEntry* entry = fasta_->entry(contig);
    if (!entry)
        THROW_ERROR(std::runtime_error, "CramRef: Unknow reference %s\n", contig);
    static NamedTimer* timer = findNamedTimer("CramRef::get");
    TimerScope timed(timer);
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.gets++;
    stats_.getLength += end - start;
    int32 id = static_cast<int32>(entry->index);

    // The first piece of the contig starting at or before `start` (by
    // start, then end) that reaches `end`.
    auto it = index_.lower_bound(Key(id, INT32_MIN, INT32_MIN));
    // INT32_MAX as the end keeps pieces that begin exactly at `start` in the range, whatever their
    // end. With pieces 0-16384 and 10000-26384, a get of 12000-20000 passes over the first, which
    // ends too early, and takes the second.
    auto stop = index_.upper_bound(Key(id, start, INT32_MAX));
    Piece* piece = nullptr;
    for (; it != stop; ++it) {
        if (it->second->end >= end) {
            piece = it->second;
            break;
        }
    }
    if (!piece) {
        // Checked only on a miss and before the new piece is added, so the purge cannot take that
        // piece while its count is still 0. The limits can therefore be exceeded until a later
        // purge.
        if (static_cast<int64>(index_.size()) > cacheSize || cachedLength_ > cacheTotalLenMax)
            purge();
        int64 contigLen = static_cast<int64>(entry->length);
        int64 want = std::max<int64>(int64(end) - start, cacheLenMin);
        // For a contig of 20000 bases, a get of 10000-10100 wants 16384 bases but only 10000
        // remain, so the piece is 10000-20000. A `start` at or past the contig's end gives 0 and a
        // null result below.
        int64 len = std::min<int64>(want, std::max<int64>(contigLen - start, 0));
        if (start < 0 || len <= 0)
            return nullptr;
        char* bases = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
        if (!bases)
            return nullptr;
        int got = fasta_->fetch(contig, static_cast<uint32>(start), static_cast<uint32>(start + len), bases);
        if (got <= 0) {
            std::free(bases);
            if (got < 0)
                cram_report(nullptr, "Failed to read reference %s:%d-%d from %s: %s\n", contig, start + 1,
                            static_cast<int>(start + len), fasta_->path().c_str(), fasta_->failure().c_str());
            return nullptr;
        }
        // A short read cannot happen for a span inside the contig; keep
        // what arrived as the piece so no unread byte is ever handed out.
        len = got;
        stats_.reads++;
        stats_.readLength += len;
        // `whole` can hold only when `start` is 0: a 5000-base contig read from its first base is
        // one whole piece.
        piece = new Piece{len == contigLen, id, 0, start, static_cast<int32>(start + len), bases};
        // Equal keys can occur: no piece reaches an `end` beyond the contig, so such a get reads
        // again and may add a second piece with the same span.
        index_.emplace(Key(id, piece->start, piece->end), piece);
        cachedLength_ += len;
    }
    piece->refcnt++;
    char* result = piece->bases + (start - piece->start);
    // Two gets of the same start in one piece return the same pointer; each adds an entry, so each
    // needs its own release.
    handedOut_.emplace(result, piece);
    return result;
}

void CramRef::release(const char* pointer)
{
    if (!pointer)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto h = handedOut_.find(pointer);
    if (h == handedOut_.end())
        THROW_ERROR(std::runtime_error, "CramRef: Try to release unknown ref ptr %p\n",
                    static_cast<const void*>(pointer));
    Piece* piece = h->second;
    handedOut_.erase(h);
    piece->refcnt--;
    if (piece->whole && piece->refcnt == 0) {
        // A whole contig is not kept once nobody holds it.
        auto range = index_.equal_range(Key(piece->contig, piece->start, piece->end));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == piece) {
                erasePiece(it);
                break;
            }
        }
    }
    if (static_cast<int64>(index_.size()) > cacheSize)
        purge();
}

// The caller must hold `mutex_`. The length is tested only after an erase, so at least one unheld
// piece goes if there is one. With 17 unheld pieces of 16384 bases, a length limit of 1000000
// stops after the first, while a limit of 0 clears them all.
void CramRef::purge()
{
    for (auto it = index_.begin(); it != index_.end();) {
        if (it->second->refcnt != 0) {
            ++it;
            continue;
        }
        // Taken before the erase, which invalidates `it`.
        auto next = std::next(it);
        erasePiece(it);
        stats_.purges++;
        if (cachedLength_ <= cacheTotalLenMax)
            return;
        it = next;
    }
}

// Needs `mutex_` held and a count of 0, so that no entry in `handedOut_` still refers to the
// piece. Subtracting its span keeps `cachedLength_` equal to the sum over `index_`.
void CramRef::erasePiece(std::multimap<Key, Piece*>::iterator it)
{
    Piece* p = it->second;
    cachedLength_ -= p->end - p->start;
    index_.erase(it);
    std::free(p->bases);
    delete p;
}

// The copy starts with no pieces and zero counters, and the caller must delete it.
CramRef* CramRef::clone() const
{
    return new CramRef(fasta_ ? new FAHandle(*fasta_) : nullptr, fasta_ != nullptr);
}

int64 CramRef::contigLength(const char* contig) const
{
    const FaiEntry* entry = fasta_ ? fasta_->entry(contig) : nullptr;
    return entry ? static_cast<int64>(entry->length) : -1;
}

CramRef::Stats CramRef::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// The `bases` pointers in the result still belong to the cache and may be freed once the lock is
// gone.
std::vector<CramRef::Piece> CramRef::pieces() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Piece> out;
    for (const auto& kv : index_)
        out.push_back(*kv.second);
    return out;
}

int64 CramRef::cachedLength() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cachedLength_;
}

CramRef* getCramRef(FAHandle* fasta)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    // A new key gets a null slot, which the reference then fills in place.
    CramRef*& ref = registry()[fasta];
    if (!ref)
        ref = new CramRef(fasta, false);
    return ref;
}

void destroyCramRef(FAHandle* fasta)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(fasta);
    if (it == registry().end())
        return;
    // Frees the pieces too, so pointers still held from this cache become invalid.
    delete it->second;
    registry().erase(it);
}

char* cram_provider_get(void* provider, const char* contig, int start, int end)
{
    try {
        if (!provider)
            THROW_ERROR(std::runtime_error, "CramRef: missing reference");
        // Only `start` shifts, because an inclusive 1-based end equals an exclusive 0-based one:
        // 101-200 becomes 100-200, still 100 bases.
        return static_cast<CramRef*>(provider)->get(contig, start - 1, end);
    } catch (const std::exception& e) {
        // The text is passed as an argument, so a percent sign in a contig name is not read as a
        // format.
        cram_report(nullptr, "%s", e.what());
        return nullptr;
    }
}

int cram_provider_release(void* provider, char* pointer)
{
    try {
        if (!provider)
            THROW_ERROR(std::runtime_error, "CramRef: missing reference");
        static_cast<CramRef*>(provider)->release(pointer);
        return 0;
    } catch (const std::exception& e) {
        cram_report(nullptr, "%s", e.what());
        return -1;
    }
}

int64 cram_provider_contig_length(void* provider, const char* contig)
{
    return provider ? static_cast<CramRef*>(provider)->contigLength(contig) : -1;
}
