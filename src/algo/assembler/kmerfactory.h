#ifndef ALGO_ASSEMBLER_KMERFACTORY_H
#define ALGO_ASSEMBLER_KMERFACTORY_H

// The k-mer table of one region and one k-mer size: every distinct k-mer
// gets a dense id, 0, 1, 2, ... in the order of first sight. A `Kmer`
// record points into the sequence where the k-mer was first seen (bases
// are never copied) and keeps its 64-bit rolling hash, which the map hashes
// instead of the bases (in an open-addressing index: ids depend on the
// order of first sight only, never on the index's layout). Records sit in blocks of 256 that keep their
// addresses for the table's whole life, so maps and graphs may point at
// them. Each id also caches the id of its successor per base code of the
// following base, so a sequence that follows a known path costs one array
// access per position and no hashing. One table belongs to one assembly
// task on one thread.

#include <string>
#include <vector>

#include "base/types.h"

namespace GRAPH {
struct ReadSequence;
}

struct Kmer {
    uint64 length;
    const char* bases;  // not owned
    uint64 hash;
};

// Hash of k bases: h = h * 33 + b over the bytes as signed values, modulo 2^64.
inline uint64 kmerHash(const char* bases, uint64 k)
{
    uint64 h = 0;
    for (uint64 i = 0; i < k; ++i)
        h = h * 33 + static_cast<uint64>(static_cast<int64>(static_cast<int8_t>(bases[i])));
    return h;
}

// 33^(k-1) modulo 2^64: the weight of the base that leaves a rolling window.
inline uint64 kmerHashLeadWeight(uint64 k)
{
    uint64 p = 1;
    for (uint64 i = 1; i < k; ++i)
        p *= 33;
    return p;
}

inline uint64 rollKmerHash(uint64 h, uint64 leadWeight, char out, char in)
{
    return (h - leadWeight * static_cast<uint64>(static_cast<int64>(static_cast<int8_t>(out)))) * 33 +
           static_cast<uint64>(static_cast<int64>(static_cast<int8_t>(in)));
}

// Equal hashes and equal bases. Equal bases always hash alike except after
// the successor cache stood in a base of the same code ('n' for 'N'); the
// hash test keeps such a record a k-mer of its own whatever the layout of
// the index.
struct EqualForKmerPtr {
    bool operator()(const Kmer* a, const Kmer* b) const;
};

// The k-mer ids of one sequence, one per start position 0 .. stop - k.
struct SeqKmers {
    const GRAPH::ReadSequence* seq = nullptr;
    std::vector<uint64> kmerIds;
};

class KMerFactory {
public:
    static const int kBlockSlots = 256;
    static const int kSuccessors = 5;  // one per base code

    struct Entry {
        const Kmer* kmer;
        uint64 hash;              // the record's, kept here for the rolling step
        int32 next[kSuccessors];  // successor id per base code of the next base, -1 unset
    };

    std::vector<Kmer*> blocks;  // malloc'ed arrays of kBlockSlots records
    uint64 blockUsed = 0;       // slots of the newest block handed out
    Kmer* currentBlock = nullptr;
    // Open-addressing index from k-mer to id: ids, -1 for an empty slot,
    // probed linearly from the mixed hash; at most half full.
    std::vector<int32> index;
    uint64 indexMask = 0;
    int indexShift = 64;         // 64 - log2 of the index size
    Kmer* freeSlot = nullptr;    // where the next new k-mer goes
    std::vector<Entry> entries;  // by id
    uint64 kmerCount = 0;
    // Bases that exist only for this table (sequences composed by the
    // dangling-end recovery); records may point into them.
    std::vector<std::string*> ownedSequences;

    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // The id of the k bases at `bases` with the given hash; added when new.
    unsigned long findOrAdd(const char* bases, unsigned long k, unsigned long hash);

    const Kmer* kmer(uint64 id) const { return entries[id].kmer; }
    uint64 size() const { return kmerCount; }

private:
    // The high bits of a multiplicative mix: the polynomial hash's low bits
    // depend on the last bases only.
    uint64 slotOf(uint64 hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> indexShift; }
    void growIndex();
    void allocateBuff();
    void nextFreeSlot();
    void destroy();
};

// Fills out with the ids of every k-mer of the entry's bases starting at
// 0 .. stop - k (positions before the usable start included); the entry
// holds at least k bases below stop. The reference refreshes the successor
// cache; other sequences follow it where it is set.
void computeKmerIds(SeqKmers& out, int k, const GRAPH::ReadSequence& entry, KMerFactory& table);

#endif
