// TNcnv::Engine: the base counts of the target positions of each step and
// the heterozygous sites they show.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/tncnv/tncnv.h"
#include "base/basecodes.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// Unmapped, secondary, duplicate and supplementary reads never count.
const uint32 kTncnvFetchMask = 0xD04;

NamedTimer* tncnvFetchRefTimer()
{
    // A function-local static does the lookup by name once; later calls, from whichever engine,
    // reuse the pointer.
    static NamedTimer* t = findNamedTimer("fetch_ref");
    return t;
}

NamedTimer* tncnvLocationTimer()
{
    static NamedTimer* t = findNamedTimer("initial_location");
    return t;
}

NamedTimer* tncnvIntervalTimer()
{
    static NamedTimer* t = findNamedTimer("find_interval");
    return t;
}

}  // namespace

void TNcnv::Engine::beginShard()
{
    Algo::Engine::beginShard();
    // The cursor is an index into one contig's target list, so a new shard starts again from the
    // first target.
    cursor = 0;
    contig.clear();
}

bool TNcnv::Engine::markTargets(const std::vector<IntervalEntry>& contigTargets, Locus from, Locus f)
{
    const Locus e = from + f;
    // The marks are rebuilt for each step, with index 0 standing for position from.
    marked.assign(f, 0);
    bool any = false;
    for (uint32_t i = cursor; i < contigTargets.size(); ++i) {
        const IntervalEntry& t = contigTargets[i];
        // Targets are sorted by start, so none after this one can reach into the step.
        if (t.start >= e)
            break;
        // Once the last target is reached the cursor stays on it, so steps beyond all the targets
        // do not walk the list again.
        if (i + 1 == contigTargets.size())
            cursor = i;
        if (t.end <= from)
            continue;
        // The cursor stays on the target just reached rather than moving past it, because the
        // target may continue into the next step.
        cursor = i;
        // The target is clipped to the step. For a step [1000,1500), target [900,1100) marks
        // indices 0 to 99. The test below leaves out a target of zero length.
        const Locus lo = std::max<Locus>(t.start, from), hi = std::min<Locus>(t.end, e);
        if (lo < hi) {
            memset(&marked[lo - from], 1, hi - lo);
            any = true;
        }
    }
    return any;
}

// Adds one read's bases to the counts of its sample. Reads without a sample name, or from a sample
// that is neither of the two, add nothing.
void TNcnv::Engine::countRead(const Read& read, Locus from, Locus e)
{
    const TNcnv* a = owner();
    if (read.length == 0 || read.pos == read.end || !read.readGroup || !read.readGroup->SM)
        return;
    const char* sample = read.readGroup->SM;
    int32_t* counts;
    if (a->normal_sample == sample)
        counts = normalCounts.data();
    else if (a->tumor_sample == sample)
        counts = tumorCounts.data();
    else
        return;
    if (read.mapq < a->min_map_qual)
        return;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    CigarBlockIter it;
    // The iterator is given the step's limits, and the index p - from below relies on blocks
    // staying within them.
    CigarBlockIter::init(read, it, from, e, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        for (Locus p = it.blockRefStart; p < it.refCursor; ++p) {
            if (!marked[p - from])
                continue;
            // Reference and read advance together inside a match block. With a block starting at
            // reference 1000 and read offset 12, position 1005 is read base 17.
            const int32 o = it.blockReadStart + static_cast<int32>(p - it.blockRefStart);
            if (quals[o] >= a->min_base_qual)
                ++counts[(p - from) * HET_SLOTS + baseCode(bases[o])];
        }
    }
}

void TNcnv::Engine::collectSites(Locus from, Locus f)
{
    const TNcnv* a = owner();
    for (Locus j = 0; j < f; ++j) {
        if (!marked[j])
            continue;
        const int refSlot = baseCode(refBases[j]);
        int32_t r, alt;
        // The normal alone decides whether a position is a site; both counts coming back as zero
        // means that it is not.
        hetSiteCounts(&normalCounts[j * HET_SLOTS], refSlot, true, a->min_raw_reads, a->pThresh, &r, &alt);
        if (r == 0 && alt == 0)
            continue;
        normalSites.push_back(HetSite{contig, from + j, r, alt});
        hetSiteCounts(&tumorCounts[j * HET_SLOTS], refSlot, false, a->min_raw_reads, a->pThresh, &r, &alt);
        // The tumor's counts are taken only where the normal gave a site, so each tumor site has a
        // normal one, but not the reverse.
        if (r != 0 || alt != 0)
            tumorSites.push_back(HetSite{contig, from + j, r, alt});
    }
}

void TNcnv::Engine::exec(Locus from, Locus to)
{
    // Reads ending before this step's end are needed no more: the window
    // may let them go (without this it kept every read of the shard).
    spanStart = to;
    const TNcnv* a = owner();
    if (a->pileup || to <= from)
        return;
    const char* contigName = context->contig->name;
    int f;
    {
        TimerScope timer(tncnvFetchRefTimer());
        refBases.resize(to - from);
        // An unknown contig or a failed read would leave the sites of a
        // whole region out without a word: they end the run.
        f = fetchReferenceOrThrow(context->ref, a->name, contigName, from, to, refBases.data());
    }
    if (f == 0)
        return;
    // The fetched reference can be shorter than the requested range, so the step's end follows
    // from the length f and not from to.
    const Locus e = from + static_cast<Locus>(f);
    fetched.clear();
    context->reads->fetchReads(from, e, kTncnvFetchMask, fetched);
    auto found = a->targets.find(contigName);
    if (found == a->targets.end())
        return;
    // The name is kept both to stamp the sites and to notice a change of contig, where the cursor
    // would point into another list.
    if (contig != contigName) {
        contig = contigName;
        cursor = 0;
    }
    {
        TimerScope timer(tncnvLocationTimer());
        if (!markTargets(found->second, from, static_cast<Locus>(f)))
            return;
    }
    TimerScope timer(tncnvIntervalTimer());
    // The arrays are reused between steps and must be zeroed. This comes after markTargets, so a
    // step without targets does not pay for it.
    tumorCounts.assign(static_cast<size_t>(f) * HET_SLOTS, 0);
    normalCounts.assign(static_cast<size_t>(f) * HET_SLOTS, 0);
    for (const Read* read : fetched)
        countRead(*read, from, e);
    collectSites(from, static_cast<Locus>(f));
}

Algo::Result* TNcnv::Engine::endShard()
{
    // Ownership passes to mergeResult, which frees the result. Swapping hands over the sites
    // without copying them, and the clearing below leaves the engine empty for its next shard.
    Result* result = new Result();
    if (!owner()->pileup) {
        result->tumorSites.swap(tumorSites);
        result->normalSites.swap(normalSites);
    }
    tumorSites.clear();
    normalSites.clear();
    return result;
}
