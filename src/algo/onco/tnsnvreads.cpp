/*
 * Answers questions about single reads and overlapping read pairs: which reference span counts,
 * where deletions and indel surroundings lie, whether a read is too noisy, and which base of a
 * pair to use. The functions share no state and give their results by return value or through the
 * caller's arguments. Most of them walk the CIGAR; deletedPositions first narrows its span with
 * clipSpanToInsert.
 */
#include "algo/onco/tnsnvreads.h"

#include <algorithm>
#include <cstdlib>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"

namespace tnsnv {

// Narrows [start, end) to the read and, for short inserts, to the part inside the insert. The
// range can come out empty with start beyond end, so callers must test for that.
void clipSpanToInsert(const Read& read, Locus& start, Locus& end)
{
    start = std::max(start, read.pos);
    end = std::min(end, read.end);
    const int32 isize = read.isize;
    // SAM gives the rightmost read of a pair a negative size; such sizes pass on, and abs is
    // applied where the length is needed.
    if (isize == 0 || isize > 100)
        return;
    if ((read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED)
        return;
    const bool reverse = (read.flag & BAM_FREVERSE) != 0;
    if (reverse == ((read.flag & BAM_FMREVERSE) != 0))
        return;
    // A reverse read at 980 to 1080 whose mate starts at 1000 loses the bases before 1000. A
    // forward read at 1000 to 1100 with mate position 1000 and size 80 ends at 1080.
    if (reverse) {
        if (read.mpos >= 0 && static_cast<int64_t>(read.mpos) + 1 < static_cast<int64_t>(read.end))
            start = std::max(start, static_cast<Locus>(read.mpos));
    } else if (static_cast<int64_t>(read.mpos) + isize >= static_cast<int64_t>(read.pos)) {
        int64_t limit = static_cast<int64_t>(read.pos) + std::abs(isize);
        if (limit < static_cast<int64_t>(end))
            end = static_cast<Locus>(limit);
    }
}

bool hasIndel(const Read& read)
{
    for (int32 i = 0; i < read.nCigar; ++i) {
        int op = cigarOpOf(read.cigar[i]);
        if (op == CIGAR_INS || op == CIGAR_DEL)
            return true;
    }
    return false;
}

// Appends the deleted reference positions within [from, to) and leaves what out already holds. For
// a read at 100 with 10M3D10M and from 111, the deletion covers 110 to 112 and 111 and 112 are
// added.
void deletedPositions(const Read& read, Locus from, Locus to, std::vector<Locus>& out)
{
    Locus start = read.pos, end = read.end;
    clipSpanToInsert(read, start, end);
    start = std::max(start, from);
    end = std::min(end, to);
    if (start >= end)
        return;
    Locus ref = read.pos;
    for (int32 i = 0; i < read.nCigar && ref < end; ++i) {
        int op = cigarOpOf(read.cigar[i]);
        Locus len = cigarLenOf(read.cigar[i]);
        if (op == CIGAR_DEL)
            for (Locus p = std::max(ref, start); p < std::min(ref + len, end); ++p)
                out.push_back(p);
        // Only these operations move along the reference; insertions and clips leave ref where it
        // is.
        if (op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF || op == CIGAR_DEL || op == CIGAR_SKIP)
            ref += len;
    }
}

// Marks read offsets up to 5 away from an indel, 2 for a deletion and 1 for an insertion. With
// 10M2I10M offsets 5 to 15 get 1. Where two ranges overlap, the first mark stays.
void indelProximity(const Read& read, std::vector<uint8_t>& marks)
{
    const int32 length = read.length;
    marks.assign(static_cast<size_t>(std::max(length, 0)), 0);
    int64_t c = 0;
    for (int32 i = 0; i < read.nCigar; ++i) {
        int op = cigarOpOf(read.cigar[i]);
        uint8_t mark = op == CIGAR_DEL ? 2 : op == CIGAR_INS ? 1 : 0;
        if (mark)
            for (int64_t o = std::max<int64_t>(c - 5, 0); o <= std::min<int64_t>(c + 5, length - 1); ++o)
                if (!marks[static_cast<size_t>(o)])
                    marks[static_cast<size_t>(o)] = mark;
        c += cigarLenOf(read.cigar[i]);
    }
}

// The tests run from cheap to costly, and any one of them is enough. Read bases and window are
// compared as raw characters, so both need the same letter case.
bool isNoisyRead(const Read& read, float maxClipFrac, int maxMismatchQualSum, const char* window, Locus windowStart,
                 size_t windowLength)
{
    if (const BAMRead* bam = dynamic_cast<const BAMRead*>(&read)) {
        const uint8_t* xt = bam->record.findAux("XT");
        if (xt && xt[0] == 'A' && xt[1] == 'M')
            return true;
    }
    if (read.length == 0)
        return true;
    uint64_t soft = 0, total = 0;
    for (int32 i = 0; i < read.nCigar; ++i) {
        uint32 len = cigarLenOf(read.cigar[i]);
        total += len;
        if (cigarOpOf(read.cigar[i]) == CIGAR_SOFT)
            soft += len;
    }
    // A share equal to the limit already counts: 30S70M gives 0.3. The test of total avoids
    // dividing by zero when there is no CIGAR.
    if (total && static_cast<float>(soft) / static_cast<float>(total) >= maxClipFrac)
        return true;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    int sum = 0;
    CigarBlockIter it;
    // Only aligned blocks within the window are visited, which keeps the window index in range.
    // Mismatches of quality 40, 35 and 30 add up to 105, which exceeds a limit of 100 but not one
    // of 105.
    CigarBlockIter::init(read, it, windowStart, windowStart + static_cast<Locus>(windowLength), CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        int32 o = it.blockReadStart;
        for (Locus p = it.blockRefStart; p < it.refCursor; ++p, ++o)
            if (bases[o] != window[p - windowStart])
                sum += quals[o];
    }
    return sum > maxMismatchQualSum;
}

// Returns 0 for the first read's base, 1 for the second's and -1 for neither.
int pickPairBase(uint8_t mask, int firstBase, int firstQual, int secondBase, int secondQual, int refCode,
                 bool deletionSwitch)
{
    const bool first = mask & PAIR_FIRST_BASE, second = mask & PAIR_SECOND_BASE;
    if (first && second) {
        // Agreeing reads give the base of higher quality, and a tie goes to the first.
        if (firstBase == secondBase)
            return secondQual > firstQual ? 1 : 0;
        if (!deletionSwitch)
            return -1;
        // With the switch on, a disagreement goes to the non-reference base: reference 0, first 0
        // and second 2 give 1. If neither is the reference, the second wins.
        return secondBase == refCode ? 0 : 1;
    }
    if (first)
        return (mask & PAIR_SECOND_DELETES) ? -1 : 0;
    if (second) {
        if (mask & PAIR_FIRST_DELETES)
            return deletionSwitch && secondBase != refCode ? 1 : -1;
        return 1;
    }
    return -1;
}

}  // namespace tnsnv
