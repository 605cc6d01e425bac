/*
 * Picks out reads whose pairing is abnormal, orders them and prints one tab-separated line for
 * each. Reads pass through add into lists by class, sample and strand; sorted turns the lists into
 * entries, and write prints those entries. So sorted must run after the last add and before write,
 * while the reads are still alive.
 */
#include "algo/TNsv/pairevidence.h"

#include <algorithm>
#include <stdexcept>

#include "readdata/bam/bamrecord.h"

int pairEvidenceClass(const Read& read, int minIsize, int maxIsize)
{
    if (read.flag & BAM_FMUNMAP)
        return 2;
    const bool reverse = read.flag & BAM_FREVERSE, mateReverse = read.flag & BAM_FMREVERSE;
    // Tested before the contigs, so mates on one strand of two different contigs are class 1, not
    // 0.
    if (reverse == mateReverse)
        return 1;
    if (read.mtid != read.tid)
        return 0;
    const int32_t start = static_cast<int32_t>(read.pos);
    // Signed distance from the forward mate to the reverse one, the same from either read. With
    // limits 100 and 500, forward at 1000 and reverse at 1300 give 300, normal; swapped, they give
    // -300 and class 0.
    const int32_t d = reverse ? start - read.mpos : read.mpos - start;
    return d >= maxIsize || d <= minIsize ? 0 : -1;
}

void PairEvidenceCollector::clear()
{
    for (auto& byClass : collections)
        for (auto& bySample : byClass)
            for (auto& list : bySample)
                list.clear();
    entries.clear();
}

void PairEvidenceCollector::add(const Read& read, bool tumor, int minIsize, int maxIsize)
{
    int cls = pairEvidenceClass(read, minIsize, maxIsize);
    if (cls >= 0)
        collections[cls][tumor ? 1 : 0][(read.flag & BAM_FREVERSE) ? 0 : 1].push_back(&read);
}

const std::vector<PairEvidence>& PairEvidenceCollector::sorted()
{
    // Rebuilt from the lists on each call, so calling twice does not duplicate entries.
    entries.clear();
    for (int cls = 0; cls < 3; ++cls)
        for (int sample = 0; sample < 2; ++sample)
            for (int strand = 0; strand < 2; ++strand)
                for (const Read* r : collections[cls][sample][strand]) {
                    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
                    if (!b)
                        throw std::logic_error("pair evidence of a read without its record");
                    PairEvidence e;
                    e.read = r;
                    e.record = &b->record;
                    e.AR = cls;
                    e.TN = sample;
                    e.OR = strand;
                    entries.push_back(e);
                }
    // Equal records keep their collection order, so the lines are the same
    // from run to run.
    std::stable_sort(entries.begin(), entries.end(), [](const PairEvidence& a, const PairEvidence& b) {
        return a.record->compareAux(*b.record, 2, nullptr, nullptr, true, 0) < 0;
    });
    return entries;
}

// The line's position is mpos + 1, while aprpos prints pos unshifted. A contig without a name
// becomes "*", and the sixth column carries the read's flag.
int writeMateLine(FILE* out, const PairEvidence& e)
{
    const Read& r = *e.read;
    const char* mateContig = r.mateContigName();
    const char* contig = r.contigName();
    return fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%u;aprmapq=%d;aprend=%d\n",
                   mateContig ? mateContig : "*", static_cast<unsigned>(r.mpos + 1), r.name, r.flag, e.AR, e.TN, e.OR,
                   contig ? contig : "*", r.pos, r.mapq, static_cast<int>(r.end));
}

bool PairEvidenceCollector::write(FILE* out)
{
    for (const PairEvidence& e : entries)
        if (writeMateLine(out, e) < 0)
            return false;
    return true;
}
