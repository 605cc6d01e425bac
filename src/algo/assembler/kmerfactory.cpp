/*
 * Gives every distinct k-mer of the sequences a dense id and converts whole sequences to id lists.
 * computeKmerIds rolls a hash along the bases and asks findOrAdd for ids, or skips both where a
 * successor link is already set. Records, entries and index grow together: a record's address
 * never changes, while entries and index slots may move. The sequences must outlive the table,
 * since records point into them.
 */
#include "algo/assembler/kmerfactory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/readsequencelist.h"
#include "base/basecodes.h"
#include "base/timer.h"

bool EqualForKmerPtr::operator()(const Kmer* a, const Kmer* b) const
{
    return a == b || (a->hash == b->hash && a->length == b->length && memcmp(a->bases, b->bases, a->length) == 0);
}

KMerFactory::KMerFactory()
{
    // 2048 is 2^11, so a shift of 64 - 11 leaves an 11-bit slot number, 0 to 2047. Size, mask and
    // shift must change together.
    index.assign(2048, -1);
    indexMask = index.size() - 1;
    indexShift = 64 - 11;
    allocateBuff();
    // One free slot is staged in advance, hence blockUsed = 1: findOrAdd writes its candidate
    // there before it knows whether the k-mer is new.
    freeSlot = currentBlock;
    blockUsed = 1;
    entries.reserve(1024);
}

KMerFactory::~KMerFactory()
{
    destroy();
    for (std::string* s : ownedSequences)
        delete s;
}

void KMerFactory::allocateBuff()
{
    static NamedTimer* timer = findNamedTimer("\"KMerFactory::allocateBuff\"");
    TimerScope scope(timer);
    Kmer* block = static_cast<Kmer*>(malloc(sizeof(Kmer) * kBlockSlots));
    if (!block)
        throw std::bad_alloc();
    try {
        blocks.push_back(block);
    } catch (...) {
        free(block);
        throw;
    }
    currentBlock = block;
    blockUsed = 0;
}

void KMerFactory::nextFreeSlot()
{
    const uint64 u = blockUsed;
    Kmer* b = currentBlock;
    blockUsed = u + 1;
    ++kmerCount;
    // Slot 255 is staged from the old block, through `b`, while the new block is made current; the
    // next call then takes slot 0 of the new one.
    if (u == kBlockSlots - 1)
        allocateBuff();
    freeSlot = b + u;
}

void KMerFactory::destroy()
{
    for (Kmer* b : blocks)
        free(b);
    blocks.clear();
    currentBlock = nullptr;
    freeSlot = nullptr;
}

unsigned long KMerFactory::findOrAdd(const char* bases, unsigned long k, unsigned long hash)
{
    // On a hit the staged slot is not consumed and the next call overwrites it.
    freeSlot->length = k;
    freeSlot->bases = bases;
    freeSlot->hash = hash;
    // The hash kept in the entry rules out most candidates before their
    // bases are read.
    uint64 i = slotOf(hash);
    // The probe ends because growth keeps at least half of the slots empty.
    for (; index[i] >= 0; i = (i + 1) & indexMask) {
        const Entry& c = entries[index[i]];
        if (c.hash == hash && c.kmer->length == k && memcmp(c.kmer->bases, bases, k) == 0)
            return static_cast<unsigned long>(index[i]);
    }
    const unsigned long id = kmerCount;
    Entry e;
    e.kmer = freeSlot;
    e.hash = hash;
    for (int32& n : e.next)
        n = -1;
    entries.push_back(e);
    index[i] = static_cast<int32>(id);
    nextFreeSlot();
    // The 1025th k-mer makes 2050 > 2048 and doubles the index to 4096 slots.
    if (2 * kmerCount > index.size())
        growIndex();
    return id;
}

void KMerFactory::growIndex()
{
    index.assign(index.size() * 2, -1);
    indexMask = index.size() - 1;
    --indexShift;
    // The ids are distinct k-mers, so reinsertion needs only the stored hashes and an empty slot,
    // no comparison of bases.
    for (uint64 id = 0; id < kmerCount; ++id) {
        uint64 i = slotOf(entries[id].hash);
        while (index[i] >= 0)
            i = (i + 1) & indexMask;
        index[i] = static_cast<int32>(id);
    }
}

void computeKmerIds(SeqKmers& out, int k, const GRAPH::ReadSequence& entry, KMerFactory& table)
{
    out.seq = &entry;
    const char* b = entry.bases;
    // A stop of 100 with k = 25 gives 76 positions; a stop below k gives an empty list.
    const int positions = entry.stop - k + 1;
    out.kmerIds.resize(positions > 0 ? positions : 0);
    if (positions <= 0)
        return;
    uint64* ids = out.kmerIds.data();
    const uint64 lead = kmerHashLeadWeight(k);
    uint64 h = kmerHash(b, k);
    uint64 id = table.findOrAdd(b, k, h);
    ids[0] = id;
    if (entry.isRef) {
        for (int p = 1; p < positions; ++p) {
            h = rollKmerHash(h, lead, b[p - 1], b[p + k - 1]);
            const uint64 next = table.findOrAdd(b + p, k, h);
            // Set without looking at the old value, so the reference's link replaces one left by
            // an earlier sequence.
            table.entries[id].next[baseCode(b[p + k - 1])] = static_cast<int32>(next);
            ids[p] = id = next;
        }
        return;
    }
    for (int p = 1; p < positions; ++p) {
        int32& cached = table.entries[id].next[baseCode(b[p + k - 1])];
        if (cached >= 0) {
            ids[p] = id = static_cast<uint64>(cached);
            continue;
        }
        // Rolls from the hash stored for the previous k-mer, because steps taken through the cache
        // do not update `h`.
        const uint64 rolled = rollKmerHash(table.entries[id].hash, lead, b[p - 1], b[p + k - 1]);
        const uint64 next = table.findOrAdd(b + p, k, rolled);
        // findOrAdd may have grown the entry vector: index it again.
        table.entries[id].next[baseCode(b[p + k - 1])] = static_cast<int32>(next);
        ids[p] = id = next;
    }
}
