/*
 * Prepares the sequences that go into graph building and thins out clips where a region is too
 * deep. makeReadSequenceList puts the reference in first, then the given haplotypes, then the
 * clips, whose qualities may be adjusted on the way. resampleReadClips works independently of it:
 * it groups clips by read start, finds one cap for all start positions that brings the total near
 * the wanted depth, and picks at random where a position exceeds the cap. Its random picks are
 * repeatable for the same input.
 */
#include "algo/assembler/readinput.h"

#include <algorithm>

#include "base/timer.h"
#include "readdata/reads/inputset.h"

const char* const kUnnamedSample = "XXX_UNNAMED_XXX";

namespace {

// Zero quality for the clip's aligned bases that differ from the reference
// at active positions; quals is indexed like the read.
void maskActiveMismatches(const ReadClip& clip, const ReadMasking& m, uint8* quals)
{
    const Haplotype& ref = *m.ref;
    const std::vector<double>& activity = *m.activity;
    // Limiting the walk to the reference window keeps i a valid index into ref.bases; activity may
    // be shorter and is checked separately in the loop.
    const Locus from = std::max<Locus>(clip.refStart, ref.loc.start);
    const Locus to = std::min<Locus>(clip.refEnd, ref.loc.start + static_cast<Locus>(ref.len));
    if (from >= to)
        return;
    const char* bases = clip.read->bases();
    CigarBlockIter it;
    CigarBlockIter::init(*clip.read, it, from, to, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(*clip.read, it)) {
        int32 readPos = it.blockReadStart;
        for (Locus r = it.blockRefStart; r < it.refCursor; ++r, ++readPos) {
            const size_t i = static_cast<size_t>(r - ref.loc.start);
            // The caller fills `quals` for the clip's own read range alone, so aligned bases
            // outside that range are left untouched.
            if (readPos < clip.readStart || readPos >= clip.readEnd || i >= activity.size())
                continue;
            if (bases[readPos] != ref.bases[i] && activity[i] >= m.threshold)
                quals[readPos] = 0;
        }
    }
}

}  // namespace

GRAPH::ReadSequenceList* makeReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                              const std::vector<const Haplotype*>& given, FILE* debug, int minLength,
                                              int minBaseQual, std::vector<uint8>& quals, const ReadMasking* masking)
{
    GRAPH::ReadSequenceList* list = new GRAPH::ReadSequenceList(minLength, static_cast<int8_t>(minBaseQual));
    static NamedTimer* timer = findNamedTimer("\"assemble_addRead\"");
    TimerScope scope(timer);
    list->push("ref", kUnnamedSample, ref.bases, 0, static_cast<int>(ref.len), 1, true);
    for (const Haplotype* h : given)
        list->push("activeAllele", kUnnamedSample, h->bases, 0, static_cast<int>(h->len), 1000, false);
    if (debug)
        fprintf(debug, "sorted read clips : \n");
    // Masking settings given with the switch off still produce the debug list below but change no
    // quality.
    const bool mask = masking && masking->maskMismatches;
    if (debug && masking) {
        fprintf(debug, "active locus in active region:\n");
        const std::vector<double>& a = *masking->activity;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] < masking->threshold)
                fprintf(debug, "%lu:%f ", static_cast<unsigned long>(i + ref.loc.start), a[i]);
        fprintf(debug, "\n");
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const Read* read = clip.read;
        // Indexed like the read's bases, as the list reads them; sized to
        // the read, so reads of any length fit.
        const uint8* q = read->quals();
        // Changed qualities go into the reused buffer so that the read's own array stays as it is.
        // Between readStart and readEnd the buffer is filled; elsewhere it may hold values of
        // earlier clips, so nothing should read it there.
        if (clip.mate || mask) {
            if (quals.size() < static_cast<size_t>(read->length))
                quals.resize(read->length);
            if (clip.mate)
                clip.getQuals(quals.data() + clip.readStart);
            else
                std::copy(q + clip.readStart, q + clip.readEnd, quals.data() + clip.readStart);
            q = quals.data();
            // Masking comes after the mate adjustment, which would otherwise write over the zeros.
            if (mask)
                maskActiveMismatches(clip, *masking, quals.data());
        }
        if (debug) {
            const char* sample = read->readGroup && read->readGroup->SM ? read->readGroup->SM : "";
            fprintf(debug, "%s %d:%u:%s\n", sample, static_cast<int>(i), clip.refStart + 1, read->name);
            const char* bases = read->bases();
            for (int32 p = clip.readStart; p < clip.readEnd; ++p)
                fputc(bases[p], debug);
            fputs(" Q:", debug);
            // Qualities print in the Phred+33 text form of FASTQ, so 30 appears as a question
            // mark.
            for (int32 p = clip.readStart; p < clip.readEnd; ++p)
                fputc(q[p] + 33, debug);
            fputc('\n', debug);
        }
        list->addRead(read, static_cast<unsigned>(clip.readStart), static_cast<unsigned>(clip.readEnd),
                      reinterpret_cast<const char*>(q));
    }
    return list;
}

namespace {

// The Park-Miller minimal standard generator, seeded with 1.
class ParkMiller {
public:
    // Uniform in 0 .. bound - 1.
    uint32 below(uint32 bound)
    {
        // Draws that would make the low results likelier are rejected. For bound 3, scale is
        // 715827881 and u is redrawn from 2147483643 on, which leaves three equally wide ranges.
        // The bound must not be 0.
        const uint64 scale = 2147483645u / bound;
        uint64 u;
        do {
            x_ = x_ * 16807 % 2147483647;
            u = x_ - 1;
        } while (u >= bound * scale);
        return static_cast<uint32>(u / scale);
    }

private:
    uint64 x_ = 1;
};

}  // namespace

void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int regionLength,
                       int targetDepth)
{
    // The output is cleared before the input is read, so the two must be different vectors.
    out.clear();
    if (clips.empty())
        return;
    Locus minStart = clips[0].read->pos;
    int32 maxLen = 0;
    for (const ReadClip& c : clips) {
        minStart = std::min(minStart, c.read->pos);
        maxLen = std::max(maxLen, c.read->length);
    }
    if (maxLen <= 0)
        return;
    // A region of 300 with reads up to 100 long gives n = 400 start positions, and depth 50 then
    // asks for 50 * 400 / 100 = 200 clips. If the input has no more than that, it is passed on
    // unchanged.
    const int32 n = regionLength + maxLen;
    // In 64 bits: a deep target over a long region stays exact.
    const int64 target = static_cast<int64>(targetDepth) * n / maxLen;
    if (target >= static_cast<int64>(clips.size())) {
        out = clips;
        return;
    }
    if (n <= 0 || target <= 0)
        return;
    out.reserve(target);
    // Buckets by start, as a counting sort of clip indices in input order.
    std::vector<int32> first(n + 1, 0), order(clips.size());
    auto bucketOf = [&](const ReadClip& c) {
        const int64 b = static_cast<int64>(c.read->pos) - minStart;
        // Starts beyond the last position share the last bucket, which keeps the index in range.
        return static_cast<int32>(std::min<int64>(std::max<int64>(b, 0), n - 1));
    };
    for (const ReadClip& c : clips)
        ++first[bucketOf(c) + 1];
    // Bucket sizes must be copied out now, because the running sum below turns `first` into
    // offsets, with bucket b occupying first[b] up to first[b + 1] in `order`.
    std::vector<int32> counts(first.begin() + 1, first.end());
    for (int32 b = 0; b < n; ++b)
        first[b + 1] += first[b];
    {
        std::vector<int32> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < clips.size(); ++i)
            order[fill[bucketOf(clips[i])]++] = static_cast<int32>(i);
    }
    std::sort(counts.begin(), counts.end());
    int64 remaining = target, m = n, cap = 0;
    for (size_t taken = 0;; ++taken) {
        // Positions with fewer clips than the cap keep them all and leave their unused share to
        // the rest. For sizes 1, 2, 8, 9 and target 13 the cap goes 3, 4, 5 and stops at 8,
        // keeping 1 + 2 + 5 + 5 = 13. Division rounds down, so target 14 also yields 13.
        cap = remaining / m;
        if (counts[taken] >= cap)
            break;
        remaining -= counts[taken];
        if (--m == 0)
            break;
    }
    // With fewer targets than start positions the search can end at 0,
    // which would keep nothing: keep at least one a position and cut the
    // output at the target instead.
    cap = std::max<int64>(cap, 1);
    for (int32 b = 0; b < n && static_cast<int64>(out.size()) < target; ++b) {
        int32* begin = order.data() + first[b];
        const int32 size = first[b + 1] - first[b];
        if (size > cap) {
            // A fresh generator per bucket makes its shuffle depend on its own size and order, not
            // on other buckets. Buckets within the cap keep their input order.
            ParkMiller rng;
            for (int32 i = 1; i < size; ++i)
                std::swap(begin[i], begin[rng.below(static_cast<uint32>(i + 1))]);
        }
        for (int32 i = 0; i < std::min<int64>(size, cap) && static_cast<int64>(out.size()) < target; ++i)
            out.push_back(clips[begin[i]]);
    }
}
