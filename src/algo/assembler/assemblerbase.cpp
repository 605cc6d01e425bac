/*
 * Finds which read sequences the haplotypes contain as exact substrings and ranks the haplotypes
 * by that. evaluateHaps collects the containments, through a SeedTable for long sequences and by
 * direct search for short ones, then repeatedly removes the least needed haplotype and reverses
 * the removal order. countUnheldReads counts the read sequences that no haplotype contains, and
 * traceHaplotypeCover prints the containments and the ranking.
 */
#include "algo/assembler/assemblerbase.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "base/timer.h"

namespace {

const size_t kSeed = 16;  // bases of the index's keys

// Reads exactly 16 bytes from p, at any alignment, so the caller must have checked that many
// remain. Different seeds can share a key, so equal keys suggest a match without proving it.
uint64 seedKey(const char* p)
{
    uint64 a, b;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    return (a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a >> 29));
}

// The read sequences of 16 bases or more by the key of their first 16
// bases, in an open-addressing table chained per key: every haplotype
// position is looked up once and each hit confirmed in full.
class SeedTable {
public:
    explicit SeedTable(const GRAPH::ReadSequenceList& reads)
    {
        size_t n = 0;
        for (const GRAPH::ReadSequence& s : reads.entries)
            n += static_cast<size_t>(s.stop - s.start) >= kSeed;
        // A power of two lets mask_ stand in for a modulo, and having at least twice as many slots
        // as sequences leaves free slots where a probe can end. For 20 sequences the size becomes
        // 64.
        size_t size = 16;
        while (size < 2 * n)
            size *= 2;
        mask_ = size - 1;
        slots_.assign(size, -1);
        keys_.assign(size, 0);
        next_.assign(reads.entries.size(), -1);
        for (size_t iR = 0; iR < reads.entries.size(); ++iR) {
            const GRAPH::ReadSequence& s = reads.entries[iR];
            if (static_cast<size_t>(s.stop - s.start) < kSeed)
                continue;
            const uint64 key = seedKey(s.bases + s.start);
            size_t slot = find(key);
            if (slots_[slot] < 0)
                keys_[slot] = key;
            // The sequence goes to the front of its key's chain. In a free slot the old value is
            // -1, which then marks the chain's end.
            next_[iR] = slots_[slot];
            slots_[slot] = static_cast<int32>(iR);
        }
    }
    // The first sequence whose seed has this key (-1: none); next(iR) walks on.
    int32 first(uint64 key) const { return slots_[find(key)]; }
    int32 next(int32 iR) const { return next_[iR]; }

private:
    // Probes linearly and returns either the key's slot or the free slot where the key would go,
    // so looking up an unknown key yields -1.
    size_t find(uint64 key) const
    {
        size_t slot = (key >> 17) & mask_;
        while (slots_[slot] >= 0 && keys_[slot] != key)
            slot = (slot + 1) & mask_;
        return slot;
    }

    size_t mask_ = 0;
    std::vector<int32> slots_;
    std::vector<uint64> keys_;
    std::vector<int32> next_;
};

}  // namespace

// Say A holds r0 and r1, B holds r1, and C holds r2. B leaves first with no sequence of its own,
// which makes r1 A's alone; C follows with 1, then A with 2. The output is A, C, B with p_cover 2,
// 3, 3.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out)
{
    out.clear();
    const int nHap = static_cast<int>(haps.size());
    const int nR = static_cast<int>(reads.entries.size());
    const size_t words = (static_cast<size_t>(nR) + 63) / 64;
    // Bit iR of haplotype iH's row: the haplotype holds sequence iR.
    std::vector<uint64> bits(words * nHap, 0);
    // readCovCnt counts a sequence's holders not yet removed and falls during the ranking, while
    // distinct rises as haplotypes become sole holders. oCover and oDistinct keep the values for
    // the full set.
    std::vector<int32> readCovCnt(nR, 0), oCover(nHap, 0), distinct(nHap, 0), oDistinct(nHap, 0);
    std::vector<bool> removed(nHap, false);
    std::vector<size_t> lengths(nHap);
    for (int iH = 0; iH < nHap; ++iH)
        lengths[iH] = strlen(haps[iH]);
    // Sequences of 16 bases or more are found from the haplotypes' side
    // through the seed table and confirmed in full; shorter ones are
    // searched in every haplotype. Either way a haplotype holds a sequence
    // exactly when the sequence is a substring of it.
    const SeedTable table(reads);
    std::vector<int32> heldBy(nR, -1);  // the last haplotype found to hold it
    // Must run at most once per haplotype and sequence, since it raises the counters without
    // checking the bit.
    auto hold = [&](int iH, int iR) {
        bits[iH * words + iR / 64] |= uint64(1) << (iR % 64);
        ++readCovCnt[iR];
        ++oCover[iH];
    };
    for (int iH = 0; iH < nHap; ++iH) {
        const char* h = haps[iH];
        for (size_t p = 0; p + kSeed <= lengths[iH]; ++p)
            for (int32 iR = table.first(seedKey(h + p)); iR >= 0; iR = table.next(iR)) {
                const GRAPH::ReadSequence& s = reads.entries[iR];
                const size_t n = static_cast<size_t>(s.stop - s.start);
                // A sequence can occur several times in one haplotype; heldBy makes the first
                // occurrence alone count. The length test has to precede memcmp, which could
                // otherwise read past the haplotype's end.
                if (heldBy[iR] == iH || p + n > lengths[iH] || memcmp(h + p, s.bases + s.start, n) != 0)
                    continue;
                heldBy[iR] = iH;
                hold(iH, iR);
            }
    }
    for (int iR = 0; iR < nR; ++iR) {
        const GRAPH::ReadSequence& s = reads.entries[iR];
        const size_t n = static_cast<size_t>(s.stop - s.start);
        if (n >= kSeed)
            continue;
        for (int iH = 0; iH < nHap; ++iH)
            if (memmem(haps[iH], lengths[iH], s.bases + s.start, n))
                hold(iH, iR);
    }
    // The one haplotype still present that holds sequence iR.
    auto soleHolder = [&](int iR) {
        // The answer is the sole holder only while readCovCnt[iR] is 1; with more holders it is
        // the lowest index.
        for (int iH = 0; iH < nHap; ++iH)
            if (!removed[iH] && (bits[iH * words + iR / 64] >> (iR % 64) & 1))
                return iH;
        return -1;
    };
    for (int iR = 0; iR < nR; ++iR)
        if (readCovCnt[iR] == 1)
            ++distinct[soleHolder(iR)];
    oDistinct = distinct;
    for (int step = 0; step < nHap; ++step) {
        int worst = -1;
        for (int iH = 0; iH < nHap; ++iH) {
            if (removed[iH])
                continue;
            if (worst < 0 || distinct[iH] < distinct[worst] ||
                (distinct[iH] == distinct[worst] && oCover[iH] < oCover[worst]))
                worst = iH;
        }
        assert(worst >= 0 && "worst_iH >= 0");
        // Marked before the counts fall, so that soleHolder skips this haplotype and finds the
        // remaining one.
        removed[worst] = true;
        out.push_back(HapCoverInfo{worst, oCover[worst], oDistinct[worst], distinct[worst], 0});
        const uint64* row = &bits[worst * words];
        for (size_t w = 0; w < words; ++w)
            for (uint64 b = row[w]; b; b &= b - 1) {
                const int iR = static_cast<int>(w * 64 + __builtin_ctzll(b));
                // Falling from 2 to 1 hands the sequence to its last holder. Falling to 0 needs no
                // step, because this haplotype's distinct count is already recorded.
                if (--readCovCnt[iR] == 1)
                    ++distinct[soleHolder(iR)];
            }
    }
    assert(static_cast<int>(out.size()) == nHap && "(int)orderedHapCoverInfo.size() == nHap");
    for (int iR = 0; iR < nR; ++iR)
        assert(readCovCnt[iR] < 2 && "readCovCnt[iR] < 2");
    std::reverse(out.begin(), out.end());
    int32 running = 0;
    // A sequence counts in the p_distinct of its last removed holder, which is also its highest
    // ranked one. So p_cover is the number of sequences held by at least one haplotype from the
    // top down to this one.
    for (HapCoverInfo& h : out) {
        running += h.p_distinct;
        h.p_cover = running;
    }
}

int AssemblerBase::countUnheldReads(const GRAPH::ReadSequenceList& reads, const AssemblyResultSet& result, int* looked)
{
    int seen = 0, unheld = 0;
    // An entry adds one to the totals whatever its count field says.
    for (const GRAPH::ReadSequence& s : reads.entries) {
        if (s.isRef)
            continue;
        ++seen;
        const char* b = s.bases + s.start;
        const size_t n = static_cast<size_t>(s.stop - s.start);
        bool held = false;
        for (const Haplotype* h : result.haplotypes)
            if (std::search(h->bases, h->bases + h->len, b, b + n) != h->bases + h->len) {
                held = true;
                break;
            }
        unheld += !held;
    }
    if (looked)
        *looked = seen;
    return unheld;
}

// unheld is printed as given, so it should come from countUnheldReads on the same reads and
// result.
void AssemblerBase::traceHaplotypeCover(FILE* trace, const GRAPH::ReadSequenceList& reads,
                                        const AssemblyResultSet& result, const Haplotype& ref, int unheld)
{
    fprintf(trace, "read clips matching haps:\n");
    for (const GRAPH::ReadSequence& s : reads.entries) {
        fprintf(trace, "%s:%d-%d:%d:%.*s:%s", s.name ? s.name : "", s.start, s.stop, s.count, s.stop - s.start,
                s.bases + s.start, s.isRef ? "r" : "-");
        for (size_t i = 0; i < result.haplotypes.size(); ++i) {
            const Haplotype* h = result.haplotypes[i];
            const char* at = std::search(h->bases, h->bases + h->len, s.bases + s.start, s.bases + s.stop);
            if (at != h->bases + h->len)
                fprintf(trace, " (%d,%d)", static_cast<int>(i), static_cast<int>(at - h->bases));
        }
        fprintf(trace, "\n");
    }
    fprintf(trace, "Total %d unmatched reads\n", unheld);
    static NamedTimer* const evaluateTimer = findNamedTimer("assemble_evaluateHaps");
    TimerScope evaluate(evaluateTimer);
    std::vector<std::string> texts;
    std::vector<const char*> haps;
    for (const Haplotype* h : result.haplotypes)
        texts.emplace_back(h->bases, h->len);
    // The pointers are taken once texts is complete, because a growing vector can move its strings
    // and leave earlier pointers dangling.
    for (const std::string& text : texts)
        haps.push_back(text.c_str());
    std::vector<HapCoverInfo> cover;
    evaluateHaps(reads, haps, cover);
    fprintf(trace, "p_cover\tp_distinct\to_distinct\to_cover\n");
    for (const HapCoverInfo& c : cover) {
        fprintf(trace, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        Haplotype::printEvents(trace, result.haplotypes[static_cast<size_t>(c.iH)], &ref, true);
        fprintf(trace, "\n");
    }
}
