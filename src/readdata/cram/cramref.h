#ifndef READDATA_CRAM_CRAMREF_H
#define READDATA_CRAM_CRAMREF_H

// The reference cache of the CRAM layer: one `CramRef` per FASTA handle,
// kept in a process-wide registry and shared by every CRAM reader and
// writer that works with that handle. A caller asks for a span of a contig
// and gets a pointer into a cached piece of it (at least
// `cram_ref_cache_len_min` bases, fewer only where the contig ends); the
// piece lives until every pointer into it has been released. Unheld pieces
// are purged in (contig, start, end) order under `cram_ref_cache_size` and
// `cram_ref_cache_total_len_max`; a whole contig goes at its last release.
//
// Every cache has one mutex, held through a whole get (FASTA read
// included: a handle has one file position) or release. Threads that read
// much at once use their own handle's cache, or a clone. The codec layer
// reaches a cache only through cram_provider_get / cram_provider_release,
// which never let an error escape into it.

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/types.h"

class FAHandle;

class CramRef {
public:
    struct Stats {
        int64 gets = 0;
        int64 getLength = 0;
        int64 reads = 0;
        int64 readLength = 0;
        int64 purges = 0;
    };

    struct Piece {
        int32 whole;   // holds the entire contig
        int32 contig;  // .fai order index
        int32 refcnt;
        int32 start;  // 0-based
        int32 end;    // exclusive
        char* bases;  // end - start bytes as FAHandle::fetch gives them
    };

    // A cache over `fasta` (may be null: every get then fails); owns it when
    // `ownsFasta`.
    CramRef(FAHandle* fasta, bool ownsFasta);
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;
    // Adds the counters to the totals of the FASTA path and frees every
    // piece, reporting "ref %d:%d-%d refcnt %d\n" for pieces still held.
    ~CramRef();

    // A pointer to base `start` (0-based) of the contig, valid up to `end`
    // as far as the contig reaches; null when no bases could be read.
    // Throws std::runtime_error without a FASTA handle or for an unknown
    // contig. Every non-null result is released once.
    char* get(const char* contig, int start, int end);
    // Gives back one pointer from get; null is ignored; a pointer not handed
    // out throws std::runtime_error.
    void release(const char* pointer);
    // A cache of its own over a copy of the FASTA handle; not registered.
    CramRef* clone() const;
    // Bases of the contig in the FASTA, or -1 for an unknown contig or no
    // FASTA handle.
    int64 contigLength(const char* contig) const;

    // Copies for tests and reports.
    Stats stats() const;
    std::vector<Piece> pieces() const;
    int64 cachedLength() const;

    // The tunables, read once before main; `loadTunables` reads them again
    // (for a test child).
    static void loadTunables();
    static int32 cacheSize;
    static int32 cacheLenMin;
    static int32 cacheTotalLenMax;
    static int32 dumpStat;

private:
    using Key = std::tuple<int32, int32, int32>;
    void purge();
    void erasePiece(std::multimap<Key, Piece*>::iterator it);

    FAHandle* fasta_;
    bool ownsFasta_;
    Stats stats_;
    std::multimap<Key, Piece*> index_;
    std::multimap<const char*, Piece*> handedOut_;
    int64 cachedLength_ = 0;
    mutable std::mutex mutex_;
};

// The registered cache of a FASTA handle, made on first use.
CramRef* getCramRef(FAHandle* fasta);
// Destroys the registered cache of a FASTA handle; nothing when none
// (releaseReferenceCache of readdata/alignfiles/alignmentfile.h).
void destroyCramRef(FAHandle* fasta);

// The codec layer's entry points: 1-based first and inclusive last
// position. Errors (no provider, unknown contig, unknown pointer) are kept
// as the layer's last report (cram_io.h) and give null or -1.
char* cram_provider_get(void* provider, const char* contig, int start, int end);
int cram_provider_release(void* provider, char* pointer);
// The bases the provider's FASTA holds for a contig, or -1 (no provider,
// unknown contig). A span asked of cram_provider_get is valid only up to it.
int64 cram_provider_contig_length(void* provider, const char* contig);

#endif
