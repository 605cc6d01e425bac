// The region steps the haplotype callers share: candidate events, the
// chunked read-haplotype likelihood matrix and the realignment of reads to
// their best haplotype.

#include "algo/vcall/regionscoring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/pairhmm/sw/swpairwise.h"
#include "base/basecodes.h"
#include "base/bytehash.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"

namespace {

// Rows not scored: a read filtered out before the pair-HMM carries a NaN with
// the sign bit set in column 0; one the read model rejected, a plain NaN.
// A read's realignment is a function of its bases and its best haplotype
// alone. Reads of a chunk that repeat an earlier read's bases (unflagged
// duplicates, mates' copies) with the same best haplotype take its result
// instead of being aligned again. Per thread, reused from chunk to chunk.
struct RealignMemo {
    const char* bases;
    int length;
    int best;
    bool placed;  // false: the read keeps its input alignment
    int64 start;
    Cigar cigar;
};
thread_local std::vector<RealignMemo> realignMemos;
// Open-addressed table of the chunk's memos by hash: index plus one, 0 when
// empty.
thread_local std::vector<unsigned> realignSlots;

bool plainBases(const char* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T')
            return false;
    return true;
}

// Appends the events of `in` to `out`, with an insertion and a deletion of
// one length k (only mismatches between them) replaced by the mismatches of
// the straight alignment over the stretch they enclose when those lie within
// 2k + 1 bases: the aligner's scores make a substitution of three bases
// cheaper as such a gap pair, which would otherwise be called as two indels
// instead of the substitution the reads carry.
void substituteGapPairs(const Haplotype& ref, const Haplotype& hap, const std::vector<Event>& in,
                        std::vector<Event>& out)
{
    auto gapLength = [](const Event& e) {
        return e.type == Event::INSERTION ? e.length - 1 : e.loc.stop - e.loc.start - 1;
    };
    auto isGap = [](const Event& e) { return e.type == Event::INSERTION || e.type == Event::DELETION; };
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        const Event& a = in[i];
        size_t j = i + 1;
        while (isGap(a) && j < n && in[j].type == Event::MISMATCH)
            ++j;
        if (!isGap(a) || j >= n || !isGap(in[j]) || in[j].type == a.type || gapLength(in[j]) != gapLength(a)) {
            out.push_back(a);
            continue;
        }
        const Event& b = in[j];
        const int32 k = gapLength(a);
        const int32 refFrom = a.loc.start + 1, refTo = b.loc.stop;
        const int32 hapFrom = a.offset + 1, hapTo = b.offset + b.length;
        const int64 refAt = static_cast<int64>(refFrom) - ref.loc.start;
        if (refTo - refFrom != hapTo - hapFrom || refAt < 0 || refTo - ref.loc.start > static_cast<int64>(ref.len) ||
            hapTo > static_cast<int64>(hap.len)) {
            out.push_back(a);
            continue;
        }
        int32 first = -1, last = -1;
        bool plain = true;
        for (int32 t = 0; t < refTo - refFrom; ++t) {
            const char r = ref.bases[refAt + t], h = hap.bases[hapFrom + t];
            plain = plain && isPlainBase(r) && isPlainBase(h);
            if (baseCode(r) != baseCode(h)) {
                first = first < 0 ? t : first;
                last = t;
            }
        }
        if (!plain || (first >= 0 && last - first > 2 * k)) {
            out.push_back(a);
            continue;
        }
        for (int32 t = std::max(first, 0); t <= last; ++t) {
            if (baseCode(ref.bases[refAt + t]) == baseCode(hap.bases[hapFrom + t]))
                continue;
            Event e = a;
            e.type = Event::MISMATCH;
            e.loc.start = refFrom + t;
            e.loc.stop = refFrom + t + 1;
            e.offset = hapFrom + t;
            e.length = 1;
            out.push_back(e);
        }
        i = j;
    }
}

void checkReadLength(const Cigar& cigar, int len, const char* what)
{
    if (getReadLength(cigar) != len)
        throw std::logic_error(std::string("assertion \"") + what + "\" failed");
}

}  // namespace

// The body of one pair-HMM task: rows [from, to) of the matrix.
void runLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                        const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, unsigned from, unsigned to,
                        int debug)
{
    static NamedTimer* const hmmTimer = findNamedTimer("pairhmm");
    TimerScope scope(hmmTimer);
    computeLikelihoodChunk(hmm, reads, haplotypes, matrix, from, to, debug);
    // The chunk's cells (read length x haplotype length over every pair,
    // rows taken from a repeated read included), counted in the "calls" of
    // "pairhmm_cells": with the "pairhmm" CPU, the cells per second that
    // compare one caller's pair-HMM with another's.
    static NamedTimer* const cellsTimer = findNamedTimer("pairhmm_cells");
    uint64 readBases = 0, hapBases = 0;
    for (unsigned r = from; r < to; ++r)
        readBases += static_cast<uint64>(reads[r].length);
    for (const PairHMMHaplotype& h : haplotypes)
        hapBases += static_cast<uint64>(h.length);
    __atomic_add_fetch(&cellsTimer->calls, readBases * hapBases, __ATOMIC_RELAXED);
}

std::vector<std::pair<unsigned, unsigned>> likelihoodTasks(size_t R, size_t H, int chunk)
{
    std::vector<std::pair<unsigned, unsigned>> tasks;
    const int64 cells = static_cast<int64>(R) * static_cast<int64>(H);
    if (chunk < 1 || static_cast<int64>(chunk) >= cells)
        return tasks;
    const size_t K = (static_cast<size_t>(chunk) + H - 1) / H;
    for (size_t k = 0; k < R; k += K)
        tasks.emplace_back(static_cast<unsigned>(k), static_cast<unsigned>(std::min(k + K, R)));
    return tasks;
}

size_t computeLikelihoodMatrix(thread_coop* pool, const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                               const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, int chunk, int debug,
                               const Interval* traceSpan)
{
    const size_t R = reads.size(), H = haplotypes.size();
    if (R == 0 || H == 0)
        return 0;
    const std::vector<std::pair<unsigned, unsigned>> tasks =
        pool ? likelihoodTasks(R, H, chunk) : std::vector<std::pair<unsigned, unsigned>>();
    if (tasks.empty()) {
        runLikelihoodChunk(hmm, reads, haplotypes, matrix, 0, static_cast<unsigned>(R), debug);
        return 0;
    }
    std::vector<std::future<void>> jobs;
    for (const auto& t : tasks) {
        const unsigned from = t.first, to = t.second;
        jobs.push_back(pool->submit([&reads, &haplotypes, matrix, hmm, from, to, debug]() {
            runLikelihoodChunk(hmm, reads, haplotypes, matrix, from, to, debug);
        }));
    }
    if (debug && traceSpan)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", traceSpan->contig, traceSpan->start,
                traceSpan->end, static_cast<unsigned long>(R), static_cast<unsigned long>(H),
                static_cast<unsigned long>(jobs.size()));
    pool->run(0);
    pool->waitAll(jobs);
    return jobs.size();
}

// The body of one realignment task: reads [from, to) to their best
// haplotype and through it to the reference.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& matrix,
                      const Haplotype* ref, std::vector<ReadClip>& clips, std::vector<int>& best, unsigned from,
                      unsigned to, int debug, const RealignRule& rule)
{
    static NamedTimer* const realignTimer = findNamedTimer("realign");
    TimerScope scope(realignTimer);
    const size_t H = haplotypes.size();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SOFTCLIP);
    Cigar swCigar, composed;
    std::vector<RealignMemo>& memos = realignMemos;
    std::vector<unsigned>& slots = realignSlots;
    size_t slotMask = 0, used = 0;
    if (to - from > 1 && rule.memo) {
        size_t size = 16;
        while (size < 2 * static_cast<size_t>(to - from))
            size *= 2;
        slots.assign(size, 0);
        slotMask = size - 1;
        if (memos.size() < to - from)
            memos.resize(to - from);
    }
    RealignMemo single;
    for (unsigned r = from; r < to; ++r) {
        const double* row = matrix.data() + r * H;
        if (std::isnan(row[0]))
            continue;
        int b = -1;
        double top = -std::numeric_limits<double>::infinity();
        for (size_t h = 0; h < H; ++h)
            if (row[h] - top > rule.tolerance) {
                top = row[h];
                b = static_cast<int>(h);
            }
        if (b < 0)
            continue;
        ReadClip& clip = clips[r];
        const int len = clip.length();
        const char* bases = clip.read->bases() + clip.readStart;
        RealignMemo* memo = &single;
        if (slotMask) {
            size_t i = static_cast<size_t>(mixBytes(
                           kByteHashSeed ^ (static_cast<uint64_t>(len) << 20) ^ static_cast<uint64_t>(b), bases, len)) &
                       slotMask;
            for (; slots[i] != 0; i = (i + 1) & slotMask) {
                const RealignMemo& m = memos[slots[i] - 1];
                if (m.best == b && m.length == len && std::memcmp(m.bases, bases, static_cast<size_t>(len)) == 0)
                    break;
            }
            if (slots[i] != 0) {
                const RealignMemo& m = memos[slots[i] - 1];
                if (m.placed) {
                    best[r] = b;
                    new RealignedRead(clip, static_cast<Locus>(m.start), m.cigar, rule.ends);
                }
                continue;
            }
            slots[i] = static_cast<unsigned>(++used);
            memo = &memos[used - 1];
        }
        memo->bases = bases;
        memo->length = len;
        memo->best = b;
        memo->placed = false;
        const Haplotype* hap = haplotypes[static_cast<size_t>(b)];
        swCigar.clear();
        SWAlignmentResult result(&swCigar);
        // Most reads are found unchanged in their haplotype; the aligner's
        // answer for those needs no matrix.
        if (!SMITHWATERMAN::alignExactOccurrence(result, hap->bases, static_cast<int>(hap->len), bases, len,
                                                 defaultSWParameters))
            aligner.align(result, hap->bases, static_cast<int>(hap->len), bases, len, defaultSWParameters);
        if (result.offset < 0)
            continue;
        composed.clear();
        const int64 start = hap->loc.start + composeCigars(swCigar, hap->cigar, composed, result.offset);
        // A read placed outside the reference haplotype keeps its input
        // alignment.
        if (start < ref->loc.start || start >= ref->loc.stop)
            continue;
        Cigar& aligned = memo->cigar;
        aligned.clear();
        leftAlignCigarSequentially(composed, ref->bases, static_cast<int64>(ref->len), bases, len,
                                   start - ref->loc.start, 0, aligned);
        if (rule.requireCoverage) {
            if (getReadLength(swCigar) != len || getReadLength(composed) != len || getReadLength(aligned) != len)
                continue;
        } else if (debug & 16) {
            checkReadLength(swCigar, len, "swCigar.getReadLength() == len");
            checkReadLength(composed, len, "cigar1.getReadLength() == len");
            checkReadLength(aligned, len, "cigar2.getReadLength() == len");
        }
        memo->placed = true;
        memo->start = start;
        best[r] = b;
        new RealignedRead(clip, static_cast<Locus>(start), aligned, rule.ends);
    }
}

const Haplotype* collectCandidateEvents(const std::vector<const Haplotype*>& haplotypes, bool givenMode, VarMap& varMap,
                                        std::vector<Allele>& views, int variantTypes, int32_t indelMarker)
{
    static NamedTimer* const buildTimer = findNamedTimer("build_variants");
    TimerScope scope(buildTimer);
    const Haplotype* ref = nullptr;
    for (const Haplotype* h : haplotypes)
        if (h->isRef) {
            ref = h;
            break;
        }
    if (!ref)
        throw std::logic_error("assertion \"ref != 0\" failed");
    views.clear();
    std::vector<Event> found, events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype* h = haplotypes[i];
        found.clear();
        h->getEvents(*ref, found);
        events.clear();
        substituteGapPairs(*ref, *h, found, events);
        int64 lastStart = -1;
        for (const Event& e : events) {
            const int wanted = e.type == Event::MISMATCH   ? VARIANT_SNP
                               : e.type == Event::SOFTCLIP ? VARIANT_SYMBOLIC
                                                           : VARIANT_INDEL;
            if (!(variantTypes & wanted))
                continue;
            const Locus p = static_cast<Locus>(e.loc.start);
            if (givenMode && varMap.find(p) == varMap.end())
                continue;
            const int refLen = e.loc.stop - e.loc.start;
            const char* refBases = ref->bases + (e.loc.start - ref->loc.start);
            const char* altBases = h->bases + e.offset;
            if (!plainBases(refBases, refLen) || !plainBases(altBases, e.length))
                continue;
            std::vector<VarMapEntry>& list = varMap[p];
            if (e.type == Event::SOFTCLIP) {
                // A clipped end stands alone: nothing widens into it.
                const int32_t marker = e.offset == 0 ? kMarkerLeadingClip : kMarkerTrailingClip;
                list.push_back(
                    VarMapEntry{static_cast<int>(i), Allele(refBases, refLen), Allele(altBases, e.length, marker)});
                lastStart = -1;
                continue;
            }
            if (lastStart == e.loc.start && !list.empty()) {
                // A mismatch on an indel's anchor base: one entry over both.
                VarMapEntry& last = list.back();
                last.ref.length = std::max(last.ref.length, refLen);
                last.alt.length = std::max(last.alt.length, e.length);
            } else {
                const int32_t marker = e.type == Event::MISMATCH ? kMarkerBases : indelMarker;
                list.push_back(
                    VarMapEntry{static_cast<int>(i), Allele(refBases, refLen), Allele(altBases, e.length, marker)});
            }
            lastStart = e.loc.start;
        }
        views.push_back(Allele(h->bases, static_cast<int32_t>(h->len), h->isRef ? 1 : 0));
    }
    return ref;
}
