/*
 * Decides which reads of a batch are duplicates by grouping reads and pairs whose 5' ends agree
 * and keeping the best-scoring one of each group. markDup loads the batch, counts it, pairs reads
 * by name, builds pair ends from those pairs and from far mates' records, then marks pairs and
 * finally lone reads. The steps hand their work on through member vectors that index into the
 * batch, so their order is fixed and one marker cannot serve two batches at once. fixMate reuses
 * the loading and pairing steps to correct mate fields without marking anything.
 */
#include "algo/dedup/markdup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/dedup/scoreinfo.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace {

// A counter's number is its position here, so the entries must stay in the order of the counter
// constants.
const char* const kCounterNames[COUNT_KINDS] = {
    "R_errors",
    "U_errors",
    "chimeric_paired",
    "duped",
    "duped_chimeric_paired",
    "duped_paired",
    "duped_unpaired",
    "isize_errors",
    "optical_dup",
    "paired",
    "reads",
    "secondary_supplementary",
    "unmapped",
    "unpaired",
};

NamedTimer* markDupTimer()
{
    static NamedTimer* t = findNamedTimer("markDup");
    return t;
}

NamedTimer* pairingTimer()
{
    static NamedTimer* t = findNamedTimer("find_pairEnds");
    return t;
}

// Both contigs must be known, so a read whose mate has no contig does not count.
bool chimeric(const Read& r)
{
    return r.tid != r.mtid && r.tid >= 0 && r.mtid >= 0;
}

const char* endName(const DuplicateMarker::PairEnd& p)
{
    return p.first ? p.first->name : p.second->name;
}

// When only the second end is in the batch, the start of the absent first end comes from the mate
// position stored in the second.
Locus endStart(const DuplicateMarker::PairEnd& p)
{
    return p.first ? p.first->pos : static_cast<Locus>(p.second->mpos);
}

}  // namespace

const char* dedupCounterName(int counter)
{
    return kCounterNames[counter];
}

// Only counters with their present bit set create or change an entry, so a counter never touched
// stays absent from the totals instead of showing as 0.
void addCounts(LibraryTotals& totals, const std::vector<LibraryCounts>& counts)
{
    if (totals.size() < counts.size())
        totals.resize(counts.size());
    for (size_t lib = 0; lib < counts.size(); ++lib)
        for (int c = 0; c < COUNT_KINDS; ++c)
            if (counts[lib].present & (1u << c))
                totals[lib][kCounterNames[c]] += counts[lib].value[c];
}

// A null result has two meanings that `looked` tells apart: false means the mate is near and was
// not searched for, true means the search found nothing. With a threshold of 600 and a read at
// 1000, a mate on the same contig at 1599 is near and one at 1600 is far. The starts are widened
// to signed 64 bits so that a mate to the left gives a proper distance too.
const MateInfo* lookupFarMate(const DedupParam& param, const MateInfoBase& mates, const Read& read, bool* looked)
{
    bool far = chimeric(read) ||
               std::llabs(static_cast<int64>(read.pos) - static_cast<int64>(read.mpos)) >= param.pairStartDistThr;
    *looked = far;
    return far ? mates.lookup(read) : nullptr;
}

// Reads without a read group, or with an index outside the table, fall into library 0.
int32 DuplicateMarker::libraryOfRead(const Read& read, const std::vector<int32>& libraryOf) const
{
    if (!read.readGroup || read.readGroup->index < 0 || static_cast<size_t>(read.readGroup->index) >= libraryOf.size())
        return 0;
    return libraryOf[static_cast<size_t>(read.readGroup->index)];
}

void DuplicateMarker::countBatch(const BatchContext& b, std::vector<LibraryCounts>& counts)
{
    const int32 n = static_cast<int32>(reads.size());
    working.clear();
    for (int32 i = 0; i < n; ++i) {
        const Read& r = *reads[i];
        // Reads outside the owned range are not counted, but they still enter the working list
        // below, because they can be partners or rivals of owned reads.
        if (b.bounds.owns(r)) {
            LibraryCounts& lib = counts[libraryOfRead(r, b.libraryOf)];
            lib.add(COUNT_READS);
            if (chimeric(r))
                lib.add(COUNT_CHIMERIC_PAIRED);
            // The first matching class wins, so each owned read lands in exactly one of the four.
            // A mapped read whose mate is unmapped counts as unpaired. The chimeric count above
            // comes on top of these.
            if (r.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
                lib.add(COUNT_SECONDARY_SUPPLEMENTARY);
            else if (r.flag & BAM_FUNMAP)
                lib.add(COUNT_UNMAPPED);
            else if ((r.flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED)
                lib.add(COUNT_PAIRED);
            else
                lib.add(COUNT_UNPAIRED);
        }
        // 0x900 drops secondary and supplementary reads; 0x904 drops unmapped ones as well. With
        // fixes the unmapped reads stay, so that they can meet their mates by name.
        if (!(r.flag & (b.fixes ? 0x900 : 0x904)))
            working.push_back(i);
    }
}

void DuplicateMarker::addNamePairEnds(const BatchContext& b)
{
    pairEnds.clear();
    for (const auto& p : pairs) {
        const Read* a = reads[p.first];
        const Read* c = reads[p.second];
        if (b.fixes) {
            fixMatePair(*b.fixes, *a, p.first, *c, p.second, b.bounds);
            // A pair with an unmapped end: its mapped end is judged alone.
            if ((a->flag | c->flag) & BAM_FUNMAP) {
                // Clearing the paired mark and appending the index lets addLoneReadEnds take up
                // the mapped end, which is why that step has to run after this one.
                for (int32 k : {p.first, p.second})
                    if (!(reads[k]->flag & BAM_FUNMAP)) {
                        paired[k] = 0;
                        working.push_back(k);
                    }
                continue;
            }
        }
        uint32 fa = fivePrimePos(*a, b.clip), fb = fivePrimePos(*c, b.clip);
        // The end with the lower 5' position becomes the first, whatever the list order; on a tie
        // it is the read met first. With fa 300 and fb 120, c is first, first5 is 120 and second5
        // is 300.
        bool aFirst = fa <= fb;
        const Read* first = aFirst ? a : c;
        const Read* second = aFirst ? c : a;
        PairEnd e;
        e.library = libraryOfRead(*a, b.libraryOf);
        e.score = readScore(*a) + readScore(*c);
        e.first5 = aFirst ? fa : fb;
        e.second5 = aFirst ? fb : fa;
        e.firstIndex = aFirst ? p.first : p.second;
        e.secondIndex = aFirst ? p.second : p.first;
        e.windowIndex = windowIndex[e.firstIndex];
        e.mateContig = first->mtid;
        e.first = first;
        e.second = second;
        // Bit 0 is the reverse strand of the first end and bit 1 that of the second: a forward
        // first end with a reverse second end gives 2.
        e.orientation = static_cast<uint8_t>(((first->flag >> 4) & 1) | (((second->flag >> 4) & 1) << 1));
        e.duplicate = 0;
        e.mateMissing = 0;
        pairEnds.push_back(e);
    }
}

void DuplicateMarker::addLoneReadEnds(const BatchContext& b)
{
    const bool clip = b.clip;
    fragments.clear();
    // Reads put back by the pairs above are at the end of the list.
    for (size_t w = 0; w < working.size(); ++w) {
        int32 i = working[w];
        if (paired[i])
            continue;
        const Read& r = *reads[i];
        // Without fixes a mate-unmapped flag settles the matter. With fixes the flag is not relied
        // on here; the mate's own record decides further down.
        if (!(r.flag & BAM_FPAIRED) || (!b.fixes && (r.flag & BAM_FMUNMAP))) {
            fragments.push_back(i);
            continue;
        }
        bool looked = false;
        const MateInfo* mate = lookupFarMate(b.param, b.mates, r, &looked);
        // The mate is near but was not met by name in this batch, so the read is judged as a
        // single fragment.
        if (!looked) {
            fragments.push_back(i);
            continue;
        }
        if (b.fixes) {
            // With fixes, a far mate that has no record leaves a mapped read to be judged as a
            // fragment, and no pair end with a missing mate is built.
            if (!mate) {
                if (!(r.flag & BAM_FUNMAP))
                    fragments.push_back(i);
                continue;
            }
            fixMateFromRecord(*b.fixes, r, i, *mate, b.bounds);
            if (r.flag & BAM_FUNMAP)
                continue;
            if (mate->flags & BAM_FUNMAP) {
                fragments.push_back(i);
                continue;
            }
        }
        uint32 five = fivePrimePos(r, clip);
        uint8_t own = static_cast<uint8_t>((r.flag >> 4) & 1), mateBit = static_cast<uint8_t>((r.flag >> 5) & 1);
        PairEnd e;
        e.library = libraryOfRead(r, b.libraryOf);
        e.windowIndex = windowIndex[i];
        e.mateContig = r.mtid;
        e.firstIndex = i;
        e.secondIndex = -1;
        e.first = &r;
        e.second = nullptr;
        e.orientation = static_cast<uint8_t>(own | mateBit << 1);
        e.duplicate = 0;
        // Only one end is known, so the other position stays 0. Such an entry is neither marked as
        // a pair duplicate nor makes another pair one, but its known end still counts as a kept
        // pair end against fragments.
        if (!mate) {
            e.score = readScore(r);
            e.first5 = five;
            e.second5 = 0;
            e.mateMissing = 1;
            // The read fills the second slot when its mate lies on a lower contig.
            if (r.mtid < b.contig) {
                e.first5 = 0;
                e.second5 = five;
                e.windowIndex = 0;
                std::swap(e.firstIndex, e.secondIndex);
                std::swap(e.first, e.second);
                e.orientation = static_cast<uint8_t>(mateBit | own << 1);
            }
        } else {
            // With clipping the recorded 5' position is used. Otherwise a reverse mate's 5' end is
            // its last base, so an end of 1500 gives 1499, and a forward mate's is its start.
            uint32 mate5 = clip                       ? static_cast<uint32>(mate->fivePrime)
                           : (r.flag & BAM_FMREVERSE) ? static_cast<uint32>(mate->end - 1)
                                                      : static_cast<uint32>(r.mpos);
            e.score = readScore(r) + mate->score;
            e.first5 = five;
            e.second5 = mate5;
            e.mateMissing = 0;
            // Keeps the order that addNamePairEnds uses, so that both sources of pair ends compare
            // alike. With five 5000 and mate5 1200 on the same contig, first5 becomes 1200 and
            // second5 5000. firstIndex and first become -1 and null, as the mate is no read of
            // this batch, and the strand bits change places with the ends.
            if (r.mtid < b.contig || (r.mtid == b.contig && mate5 < five)) {
                e.first5 = mate5;
                e.second5 = five;
                e.windowIndex = mate->sequence;
                std::swap(e.firstIndex, e.secondIndex);
                std::swap(e.first, e.second);
                e.orientation = static_cast<uint8_t>(mateBit | own << 1);
            }
        }
        pairEnds.push_back(e);
    }
}

// Puts pair ends that may duplicate each other side by side, ordered by rising score, so the last
// of a run is the one to keep. The tie-breaks therefore run backwards: the smaller name or the
// earlier start sorts last and survives. With byNames the name decides before the start does;
// otherwise it is only the last resort, which keeps the choice from depending on how the sort
// treats equal entries.
void DuplicateMarker::sortPairEnds(bool byNames)
{
    std::sort(pairEnds.begin(), pairEnds.end(), [byNames](const PairEnd& a, const PairEnd& b) {
        if (a.library != b.library)
            return a.library < b.library;
        if (a.first5 != b.first5)
            return a.first5 < b.first5;
        if (a.orientation != b.orientation)
            return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig)
            return a.mateContig < b.mateContig;
        if (a.second5 != b.second5)
            return a.second5 < b.second5;
        if (a.score != b.score)
            return a.score < b.score;
        if (byNames) {
            int c = strcmp(endName(a), endName(b));
            if (c != 0)
                return c > 0;
        }
        if (endStart(a) != endStart(b))
            return endStart(a) > endStart(b);
        if (a.windowIndex != b.windowIndex)
            return a.windowIndex > b.windowIndex;
        return strcmp(endName(a), endName(b)) > 0;
    });
}

void DuplicateMarker::markPairDuplicates(const BatchBounds& bounds, std::vector<uint8_t>& duplicate,
                                         std::vector<LibraryCounts>& counts, int32 opticalDistance,
                                         std::vector<Histogram>& histograms)
{
    const size_t pe = pairEnds.size();
    // Each entry is compared only with its successor, so all but the last of a run are marked:
    // scores 60, 70 and 80 at the same ends leave only the 80 unmarked.
    for (size_t i = 0; i + 1 < pe; ++i) {
        PairEnd& p = pairEnds[i];
        const PairEnd& q = pairEnds[i + 1];
        if (p.library == q.library && p.mateContig == q.mateContig && p.orientation == q.orientation &&
            p.first5 == q.first5 && p.second5 == q.second5 && !p.mateMissing && !q.mateMissing)
            p.duplicate = 1;
    }

    optical.assign(counts.size(), 0);
    pairEndPositions.clear();
    size_t groupStart = 0;
    for (size_t i = 0; i < pe; ++i) {
        const PairEnd& p = pairEnds[i];
        // An unmarked entry closes its group, since the duplicates it beat stand directly before
        // it. If entries 4 and 5 are marked and 6 is not, the group is 4 to 6 with size 3. Groups
        // of one have no optical duplicates to look for, and a distance of 0 turns the search off.
        if (!p.duplicate) {
            size_t size = i + 1 - groupStart;
            if (size >= 2 && opticalDistance > 0) {
                group.clear();
                for (size_t k = groupStart; k <= i; ++k)
                    group.push_back(GroupEnds{pairEnds[k].first, pairEnds[k].second});
                int found = opticalCounter.count(group.data(), static_cast<int>(size), bounds, opticalDistance);
                int32 lib = pairEnds[groupStart].library;
                optical[lib] += found;
                if (found > 0)
                    histograms[lib].add(found);
            }
            groupStart = i + 1;
        }
        if (p.duplicate) {
            // An index of -1 stands for an end outside the batch, which has no slot in
            // `duplicate`.
            if (p.firstIndex >= 0)
                duplicate[p.firstIndex] = 1;
            if (p.secondIndex >= 0)
                duplicate[p.secondIndex] = 1;
        } else {
            // The ends of kept pairs that are in the batch are remembered, each with its own
            // strand bit, for the fragment step to test against.
            if (p.first)
                pairEndPositions.push_back(EndPosition{p.library, p.first5, p.orientation & 1});
            if (p.second)
                pairEndPositions.push_back(EndPosition{p.library, p.second5, (p.orientation >> 1) & 1});
        }
    }
    for (size_t lib = 0; lib < counts.size(); ++lib)
        counts[lib].add(COUNT_OPTICAL_DUP, optical[lib]);
    // markFragmentDuplicates searches this list by bisection, which needs it sorted.
    std::sort(pairEndPositions.begin(), pairEndPositions.end());
}

void DuplicateMarker::markFragmentDuplicates(const BatchContext& b, bool byNames, std::vector<uint8_t>& duplicate)
{
    fragmentEnds.clear();
    for (int32 i : fragments) {
        const Read& r = *reads[i];
        int32 lib = libraryOfRead(r, b.libraryOf);
        uint32 five = fivePrimePos(r, b.clip);
        uint8_t strand = static_cast<uint8_t>((r.flag >> 4) & 1);
        // A read without a mapped mate loses to any kept pair end at the same library, 5' position
        // and strand, whatever its score. It is left out of the sort below, so it cannot compete
        // with other fragments either.
        if ((r.mtid < 0 || (r.flag & BAM_FMUNMAP)) &&
            std::binary_search(pairEndPositions.begin(), pairEndPositions.end(), EndPosition{lib, five, strand})) {
            duplicate[i] = 1;
            continue;
        }
        fragmentEnds.push_back(FragmentEnd{lib, five, readScore(r), windowIndex[i], strand, 0,
                                           static_cast<uint8_t>(r.mtid >= 0 && !(r.flag & BAM_FMUNMAP)), i, &r});
    }
    // Reads with a mapped mate sort behind those without one at the same position, and within each
    // kind the score rises. As in sortPairEnds, ties run backwards so that the preferred read
    // comes last.
    std::sort(fragmentEnds.begin(), fragmentEnds.end(), [byNames](const FragmentEnd& a, const FragmentEnd& b) {
        if (a.library != b.library)
            return a.library < b.library;
        if (a.five != b.five)
            return a.five < b.five;
        if (a.strand != b.strand)
            return a.strand < b.strand;
        if (a.hasMappedMate != b.hasMappedMate)
            return a.hasMappedMate < b.hasMappedMate;
        if (a.score != b.score)
            return a.score < b.score;
        if (byNames) {
            int c = strcmp(a.read->name, b.read->name);
            return c > 0;
        }
        return a.windowIndex > b.windowIndex;
    });
    // Only reads without a mapped mate are marked here. Two of them scoring 50 and 70 lose the 50;
    // if a read with a mapped mate shares their position, both are marked even when that read
    // scores only 10.
    for (size_t i = 0; i + 1 < fragmentEnds.size(); ++i) {
        FragmentEnd& p = fragmentEnds[i];
        const FragmentEnd& q = fragmentEnds[i + 1];
        if (p.library == q.library && p.five == q.five && p.strand == q.strand && !p.hasMappedMate)
            duplicate[p.index] = 1;
    }
}

void DuplicateMarker::markDup(const DedupParam& param, const MateInfoBase& mates, const BatchBounds& bounds,
                              const std::list<Read*>& list, std::vector<uint8_t>& duplicate,
                              const std::vector<int32>& libraryOf, std::vector<LibraryCounts>& counts,
                              int32 opticalDistance, std::vector<Histogram>& histograms, MateFixes* fixes)
{
    // Results are sized to the list before the empty check, so a caller never sees those of an
    // earlier batch. Flags are set by list position, for reads outside the owned range too.
    duplicate.assign(list.size(), 0);
    if (fixes)
        fixes->reset(list.size());
    if (list.empty())
        return;
    TimerScope timer(markDupTimer());

    takeBatch(list, bounds);
    // The first read's contig stands for the whole batch when deciding which end of a pair comes
    // first; reading it needs the list to be non-empty, as checked above.
    const BatchContext batch{param, mates, bounds, libraryOf, fixes, param.clip != 0, reads[0]->tid};
    countBatch(batch, counts);
    // 0x8 is the mate-unmapped flag. With fixes nothing is masked out, so reads carrying it are
    // paired as well.
    pairByName(fixes ? 0 : 0x8);
    // This step clears the pair ends and addLoneReadEnds appends to them, so the two cannot change
    // places.
    addNamePairEnds(batch);
    addLoneReadEnds(batch);
    const bool byNames = param.nameTieBreak != 0;
    sortPairEnds(byNames);
    markPairDuplicates(bounds, duplicate, counts, opticalDistance, histograms);
    markFragmentDuplicates(batch, byNames, duplicate);
}

void DuplicateMarker::takeBatch(const std::list<Read*>& list, const BatchBounds& bounds)
{
    // Window indexes count from the first read whose start is not below T.
    reads.assign(list.begin(), list.end());
    const int32 n = static_cast<int32>(reads.size());
    // If the first read at or past endFloor is at list position 3, position 1 gets index -2 and
    // position 3 gets 0. If no read reaches the floor, all indexes are negative, ending at -1.
    int32 zero = n;
    for (int32 i = 0; i < n; ++i)
        if (reads[i]->pos >= bounds.endFloor) {
            zero = i;
            break;
        }
    windowIndex.resize(n);
    for (int32 i = 0; i < n; ++i)
        windowIndex[i] = i - zero;
}

void DuplicateMarker::pairByName(uint32 mask)
{
    // Mates met by name: in list order, each paired read without a
    // mate-unmapped bit pairs with the earlier unpaired read of its name.
    pairs.clear();
    paired.assign(reads.size(), 0);
    {
        TimerScope pairing(pairingTimer());
        byName.clear();
        nameHash.resize(reads.size());
        for (int32 i : working) {
            const Read& r = *reads[i];
            // The mask is tested against a 32-bit word with xflags in the upper half and the
            // ordinary flags in the lower.
            if ((r.flag & BAM_FPAIRED) && !((static_cast<uint32>(r.xflags) << 16 | r.flag) & mask)) {
                byName.push_back(i);
                nameHash[i] = readNameHash(r.name);
            }
        }
        // The hash comes first so that most comparisons need no string compare; names still decide
        // when hashes collide. Equal names stay in list order, which the pairing below depends on.
        std::sort(byName.begin(), byName.end(), [&](int32 a, int32 b) {
            if (nameHash[a] != nameHash[b])
                return nameHash[a] < nameHash[b];
            int c = strcmp(reads[a]->name, reads[b]->name);
            return c != 0 ? c < 0 : a < b;
        });
        for (size_t k = 0; k < byName.size();) {
            size_t end = k + 1;
            while (end < byName.size() && nameHash[byName[end]] == nameHash[byName[k]] &&
                   !strcmp(reads[byName[end]]->name, reads[byName[k]]->name))
                ++end;
            // A name met more than twice pairs off in list order: positions 2, 5 and 9 give the
            // pair 2 and 5, and 9 stays unpaired.
            for (size_t m = k; m + 1 < end; m += 2) {
                pairs.emplace_back(byName[m], byName[m + 1]);
                paired[byName[m]] = paired[byName[m + 1]] = 1;
            }
            k = end;
        }
        // Pairs in the order their second mate is met.
        std::sort(pairs.begin(), pairs.end(), [](const std::pair<int32, int32>& a, const std::pair<int32, int32>& b) {
            return a.second < b.second;
        });
    }
}

void DuplicateMarker::fixMate(const DedupParam& param, const MateInfoBase& mates, const BatchBounds& bounds,
                              const std::list<Read*>& list, MateFixes& fixes)
{
    fixes.reset(list.size());
    if (list.empty())
        return;
    static NamedTimer* timer = findNamedTimer("fixMate");
    TimerScope timing(timer);
    takeBatch(list, bounds);
    working.clear();
    for (int32 i = 0; i < static_cast<int32>(reads.size()); ++i)
        if (!(reads[i]->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
            working.push_back(i);
    // Unmapped reads are in the working list and no flag is masked, so a mapped read meets its
    // unmapped mate here too.
    pairByName(0);
    for (const auto& p : pairs)
        fixMatePair(fixes, *reads[p.first], p.first, *reads[p.second], p.second, bounds);
    for (int32 i : working) {
        if (paired[i])
            continue;
        const Read& r = *reads[i];
        if (!bounds.owns(r))
            continue;
        bool looked = false;
        const MateInfo* mate = lookupFarMate(param, mates, r, &looked);
        // Only a far mate with a record leads to a fix. A near mate that was not met by name, or a
        // far one without a record, leaves the read without an entry from this loop.
        if (mate)
            fixMateFromRecord(fixes, r, i, *mate, bounds);
    }
}
