// The haplotype callers' own reads: realigned reads and haplotypes as reads.

#include "algo/vcall/realignedread.h"

#include <algorithm>

namespace {

void addOp(std::vector<uint32_t>& ops, int op, uint32_t length)
{
    if (length == 0)
        return;
    // A CIGAR word holds the operation in its low 4 bits and the length above them, so adding
    // length << 4 extends the last one: 5M followed by 3M becomes 8M.
    if (!ops.empty() && cigarOpOf(ops.back()) == op)
        ops.back() += length << 4;
    else
        ops.push_back(makeCigarWord(op, length));
}

}  // namespace

// Leaves out position, end, CIGAR, bases, qualities and length, which finishCigar() sets.
void RealignedRead::copyFields(const Read& from)
{
    name = from.name;
    mapq = from.mapq;
    xflags = from.xflags;
    flag = from.flag;
    tid = from.tid;
    mtid = from.mtid;
    mpos = from.mpos;
    isize = from.isize;
    inputIndex = from.inputIndex;
    readGroup = from.readGroup;
}

void RealignedRead::finishCigar(Locus start, const ReadClip& clip, Ends ends)
{
    // Deletions at either end say nothing about the read's bases.
    while (ends == SOFT_CLIP_ENDS && !ops_.empty() &&
           (cigarOpOf(ops_.back()) == CIGAR_DEL || cigarOpOf(ops_.back()) == CIGAR_SKIP))
        ops_.pop_back();
    std::vector<uint32_t> merged;
    merged.reserve(ops_.size());
    // Insertions before the first and after the last aligned base are
    // soft clips.
    size_t first = 0, last = ops_.size();
    // `first` and `last` enclose the operations from the first to the last that consume reference:
    // 2I5M1I gives 1 and 2, and so becomes 2S5M1S. If none consumes reference, both equal the size
    // and every insertion turns into a soft clip.
    while (first < ops_.size() && !consumesRef(cigarOpOf(ops_[first])))
        ++first;
    while (last > first && !consumesRef(cigarOpOf(ops_[last - 1])))
        --last;
    for (size_t i = 0; i < ops_.size(); ++i) {
        int op = cigarOpOf(ops_[i]);
        if (ends == SOFT_CLIP_ENDS && op == CIGAR_INS && (i < first || i >= last))
            op = CIGAR_SOFT;
        addOp(merged, op, cigarLenOf(ops_[i]));
    }
    // `cigar` points into this object's own vector, so ops_ must not change after this.
    ops_.swap(merged);
    cigar = ops_.data();
    nCigar = static_cast<int32>(ops_.size());
    // The end is exclusive and counts reference bases only: 5M2D3M at 100 ends at 110.
    pos = end = start;
    for (uint32_t w : ops_)
        if (consumesRef(cigarOpOf(w)))
            end += cigarLenOf(w);
    // Needs the clip as it was given, still pointing at the source read with its old readStart.
    basesPtr = clip.read->bases() + clip.readStart;
    qualsPtr = clip.read->quals() + clip.readStart;
    length = clip.length();
}

RealignedRead::RealignedRead(ReadClip& clip, Locus start, const Cigar& newCigar, Ends ends)
{
    const Read& from = *clip.read;
    copyFields(from);
    ops_.reserve(newCigar.size());
    for (uint32_t word : newCigar) {
        const int op = cigarOpOf(word);
        // With start 100, 2D10M becomes 10M at 102.
        const uint32_t len = cigarLenOf(word);
        // Leading deletions move the start instead.
        if (ops_.empty() && (op == CIGAR_DEL || op == CIGAR_SKIP))
            start += len;
        else
            addOp(ops_, op, len);
    }
    finishCigar(start, clip, ends);
    // Only now may the clip be redirected, as finishCigar() reads the source bases through it. Its
    // read offsets restart at 0 because basesPtr already begins at the clip's first base. From
    // here on the clip refers to this object, which must outlive that use.
    clip.read = this;
    clip.readStart = 0;
    clip.readEnd = length;
    clip.refStart = clip.alignStart = pos;
    clip.refEnd = clip.alignEnd = end;
}

RealignedRead::RealignedRead(const ReadClip& clip)
{
    const Read& from = *clip.read;
    copyFields(from);
    const int leading = leadingSoftClip(from.cigar, from.nCigar);
    const int trailing = trailingSoftClip(from.cigar, from.nCigar);
    // Soft-clipped ends that the clip reaches count as aligned bases.
    const bool alignLeading = clip.refStart < from.pos && leading > 0;
    const bool alignTrailing = from.end < clip.refEnd && trailing > 0;
    // Walks the reference from the first base that counts as aligned: position 100 with 5 leading
    // clipped bases starts at 95. It is signed, since the same clip at position 3 gives -2.
    int64 ref = static_cast<int64>(from.pos) - (alignLeading ? leading : 0);
    int readCur = 0;
    int64 newStart = -1;
    const int rs = clip.readStart, re = clip.readEnd;
    bool seenAligned = false;
    for (int i = 0; i < from.nCigar && readCur < re; ++i) {
        int op = cigarOpOf(from.cigar[i]);
        const uint32_t len = cigarLenOf(from.cigar[i]);
        // Whether a soft clip is the leading or the trailing one is told by seenAligned, so this
        // test must come before the flag is updated.
        if (op == CIGAR_SOFT && ((!seenAligned && alignLeading) || (seenAligned && alignTrailing)))
            op = CIGAR_MATCH;
        if (op != CIGAR_SOFT && op != CIGAR_HARD)
            seenAligned = true;
        const bool onRead = consumesRead(op), onRef = consumesRef(op);
        if (onRead) {
            // Only the clip's bases are kept: the CIGAR consumes exactly them.
            const int lo = std::max(readCur, rs), hi = std::min(readCur + static_cast<int>(len), re);
            // For 10M starting at read base 5 and a clip of [8, 12), lo is 8 and hi is 12: 4M is
            // kept and the new start lies 3 past ref.
            if (lo < hi) {
                if (newStart < 0 && onRef)
                    newStart = ref + (lo - readCur);
                addOp(ops_, op, static_cast<uint32_t>(hi - lo));
            }
            readCur += static_cast<int>(len);
        } else if (onRef && !ops_.empty()) {
            // A deletion or skip before the first kept base is not stored; it only advances ref,
            // and so the new start.
            addOp(ops_, op, len);
        }
        if (onRef)
            ref += len;
    }
    // No kept base lies on the reference, as when the clip falls wholly within an insertion, so
    // the clip's own start is used.
    if (newStart < 0)
        newStart = clip.refStart;
    finishCigar(static_cast<Locus>(std::max<int64>(newStart, 0)), clip, SOFT_CLIP_ENDS);
}

RealignedRead::~RealignedRead() = default;

HapRead::HapRead(const Haplotype& haplotype, const Read& templateRead)
{
    name = "HAPLOTYPE";
    length = static_cast<int32>(haplotype.length());
    basesPtr = haplotype.bases;
    // The shared indel-quality text is 'N' (78) throughout and grows with the
    // longest length asked for, so long haplotypes read no byte past it.
    qualsPtr = reinterpret_cast<uint8_t*>(defaultIndelQuals(length));
    mapq = 60;
    xflags = 0;
    flag = 64;
    tid = templateRead.tid;
    mtid = templateRead.mtid;
    pos = static_cast<Locus>(haplotype.loc.start);
    end = static_cast<Locus>(haplotype.loc.stop);
    mpos = haplotype.loc.start;
    isize = 0;
    // Borrowed like the bases: the haplotype must outlive this read and keep its CIGAR unchanged.
    cigar = haplotype.cigar.data();
    nCigar = static_cast<int32>(haplotype.cigar.size());
    inputIndex = templateRead.inputIndex;
    readGroup = templateRead.readGroup;
}
