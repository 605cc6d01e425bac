// The TNsnv engine: one worker's shard parts of the seven outputs, and the
// steps of a shard narrowed in three stages: base counts and coverage rows
// at every locus, an initial tumor score at loci where an alternate base
// reaches the tumor fraction, and pileups at loci where it reaches the
// initial score, which callLoci (tnsnvcall.cpp) turns into calls.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "algo/onco/tnsnv/tnsnv.h"
#include "algo/vcall/callerunit.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/readclip.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

using namespace tnsnv;

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, and mapping quality 255.
constexpr uint32_t kTNsnvFetchMask = 0x40704;
// Reference context fetched on both sides of a step.
constexpr Locus kRefContext = 350;
// Pileup storage kept across steps.
constexpr size_t kPileupReserve = 1000;

// Timers are looked up by name once, when the single instance is built, so that exec does not
// search for them at each step.
struct TNsnvTimers {
    NamedTimer* exec = findNamedTimer("Engine_exec");
    NamedTimer* fetch = findNamedTimer("fetch");
    NamedTimer* fetchRef = findNamedTimer("fetch_ref");
    NamedTimer* fetchDb = findNamedTimer("fetch_db");
    NamedTimer* fetchVcf = findNamedTimer("fetch_vcf");
    NamedTimer* overlaps = findNamedTimer("find_overlaps");
    NamedTimer* stage1 = findNamedTimer("stage1");
    NamedTimer* stage2 = findNamedTimer("stage2");
    NamedTimer* stage3 = findNamedTimer("stage3");
};

const TNsnvTimers& tnsnvTimers()
{
    static const TNsnvTimers timers;
    return timers;
}

}  // namespace

// Takes its own clone of the writer and copies of the site caches, which the destructor deletes.
// row borrows the sample names through c_str(), so owner must outlive the engine and leave those
// strings unchanged.
TNsnv::Engine::Engine(EngineContext* context, TNsnv* algo) : Algo::Engine(context, algo), owner(algo)
{
    if (algo->writer)
        writer = algo->writer->clone();
    if (algo->dbsnp)
        dbsnp = new VCFCache(*algo->dbsnp);
    for (VCFCache* c : algo->cosmic)
        cosmic.push_back(new VCFCache(*c));
    for (VCFCache* c : algo->pon)
        pon.push_back(new VCFCache(*c));
    row.tumorName = algo->tumorSample.c_str();
    row.normalName = algo->normalSample.c_str();
    row.contaminationFrac = algo->contamination_frac;
}

// A file is still open here only if the shard ended before closeParts ran, for instance by an
// exception, since closeParts empties the slots it closes.
TNsnv::Engine::~Engine()
{
    for (FILE*& f : files_)
        if (f) {
            fclose(f);
            f = nullptr;
        }
    delete writer;
    delete dbsnp;
    for (VCFCache* c : cosmic)
        delete c;
    for (VCFCache* c : pon)
        delete c;
}

// Points the site caches at the shard's contig and opens a temporary part for each output that has
// a path. An empty path leaves an empty part name, which endShard tests before it finishes the
// VCF. spanEnd is cut to the contig length, so later fetches do not aim beyond it.
void TNsnv::Engine::beginShard()
{
    Algo::Engine::beginShard();
    if (context->contig)
        spanEnd = std::min<Locus>(spanEnd, static_cast<Locus>(context->contig->length));
    if (dbsnp)
        dbsnp->setContig(context->shard.contig);
    for (VCFCache* c : cosmic)
        c->setContig(context->shard.contig);
    for (VCFCache* c : pon)
        c->setContig(context->shard.contig);
    row.contig = context->shard.contig;
    for (int i = 0; i < OUT_COUNT; ++i) {
        parts_[i].clear();
        if (owner->outputs[i].empty())
            continue;
        // The VCF goes through the writer, so no FILE is stored in its slot; a path for it
        // requires a writer.
        if (i == OUT_VCF) {
            parts_[i] = tempfile(owner->outputs[i], 0);
            writer->open(parts_[i]);
            writer->beginContig(context->shard.contig);
            continue;
        }
        int fd = -1;
        parts_[i] = tempfile(owner->outputs[i], 0, &fd);
        files_[i] = fdopen(fd, "w");
        if (!files_[i]) {
            // No FILE owns the descriptor yet, so it is closed by hand. errno is saved around
            // close, which may overwrite it before perror prints the reason.
            int e = errno;
            close(fd);
            errno = e;
            perror(parts_[i].c_str());
            throw std::runtime_error(owner->name + ": failed to open temp file");
        }
    }
    firstLocusPending_ = true;
    expectedNext_ = firstPos_ = lastNext_ = 0;
}

// A read without a read group counts as normal.
bool TNsnv::Engine::isTumor(const Read& read) const
{
    return read.readGroup && read.readGroup->sampleIndex == owner->tumorIndex;
}

// Positions outside the fetched window read as N, which exec masks. The lower bound is tested
// first because the subtraction relies on it.
char TNsnv::Engine::refAt(Locus p) const
{
    if (p < refStart_ || p - refStart_ >= refBases_.size())
        return 'N';
    return refBases_[p - refStart_];
}

// Loads the step's reference with context on both sides, the start held at 0: a step over [1000,
// 2000) gets [650, 2350), and one from 100 starts at 0. row points into refBases_, so it is set
// again after each fetch, as assign may move the storage.
void TNsnv::Engine::fetchReference(Locus from, Locus to)
{
    TimerScope timer(tnsnvTimers().fetchRef);
    refStart_ = from < kRefContext ? 0 : from - kRefContext;
    Locus end = to + kRefContext;
    refBases_.assign(end - refStart_, 'N');
    fetchReferenceOrThrow(context->ref, owner->name, context->shard.contig, refStart_, end, refBases_.data());
    row.window = refBases_.data();
    row.windowStart = refStart_;
    row.windowEnd = end;
}

void TNsnv::Engine::fetchSites(Locus from, Locus to)
{
    TimerScope timer(tnsnvTimers().fetchDb);
    dbsnpLines_.clear();
    cosmicLines_.clear();
    ponLines_.clear();
    if (dbsnp) {
        dbsnp->advance(from, to);
        dbsnp->fetch(from, to, dbsnpLines_);
    }
    for (VCFCache* c : cosmic) {
        c->advance(from, to);
        c->fetch(from, to, cosmicLines_);
    }
    for (VCFCache* c : pon) {
        c->advance(from, to);
        c->fetch(from, to, ponLines_);
    }
}

void TNsnv::Engine::markSites(Locus from, Locus to)
{
    TimerScope timer(tnsnvTimers().fetchVcf);
    // Any record starting at a locus marks it, whatever its alleles; one
    // starting before the step marks nothing.
    for (const VCFLine* l : dbsnpLines_)
        if (l->pos >= from && l->pos < to) {
            // With several dbSNP records on one locus the last one in the list supplies the ID.
            LocusState& s = loci_[l->pos - from];
            s.flags |= SITE_DBSNP;
            s.dbsnpId = l->getID();
        }
    for (const VCFLine* l : cosmicLines_)
        if (l->pos >= from && l->pos < to)
            loci_[l->pos - from].flags |= SITE_COSMIC;
    for (const VCFLine* l : ponLines_)
        if (l->pos >= from && l->pos < to) {
            LocusState& s = loci_[l->pos - from];
            s.flags |= SITE_PON;
            s.ponLine = l;
        }
}

// Runs one step [from, to) through the three stages. The later stages rely on the mask and prefix
// sums left by the earlier ones, so their order is fixed, and exec returns once no locus is open.
// The mask is 0 for an open locus, 1 without a reference base, 2 after the fraction screen and 4
// after the initial score screen.
void TNsnv::Engine::exec(Locus from, Locus to)
{
    const TNsnvTimers& timers = tnsnvTimers();
    TimerScope timer(timers.exec);
    stepStart_ = from;
    stepEnd_ = to;
    // The shard's last step fetches on to spanEnd when that lies further out, while the loci stay
    // limited to [from, to).
    const Locus fetchEnd = to == context->shard.end ? std::max(spanEnd, to) : to;
    // Moved forward before the early returns, so that a step without reads also counts as done.
    spanStart = to;
    if (from >= to)
        return;
    ReadCache* cache = context->reads;
    // Hands the read lists back whichever way exec is left, exceptions included. Pileup elements
    // point to these reads, so this must not happen before callLoci is through.
    struct Recycle {
        TNsnv::Engine* e;
        ReadCache* cache;
        ~Recycle()
        {
            cache->recycle(e->reads_);
            cache->recycle(e->singles_);
            cache->recycle(e->pairs_);
        }
    } recycle{this, cache};
    {
        TimerScope t(timers.fetch);
        cache->fetchReads(from, fetchEnd, kTNsnvFetchMask, reads_);
    }
    if (reads_.empty() && !owner->out_all_locus)
        return;
    fetchReference(from, to);
    fetchSites(from, to);
    const size_t n = to - from;
    loci_.assign(n, LocusState());
    locusMask_.assign(n, 0);
    // One entry more than there are loci, so that prefix[b] - prefix[a] counts the open loci in
    // [a, b) and equal ends mean that a read or block can be skipped. Masks 0, 2, 0 give 0, 1, 1,
    // 2.
    stage1Prefix_.assign(n + 1, 0);
    stage2Prefix_.assign(n + 1, 0);
    stage1Loci_.clear();
    stage2Loci_.clear();
    const CallerUnit& unit = TNsnv::debugUnit();
    const int level = unit.debugLoci().empty() ? 0 : unit.isDebugLocus(Interval{context->shard.contig, from, to});
    for (size_t i = 0; i < n; ++i) {
        LocusState& s = loci_[i];
        s.position = from + static_cast<Locus>(i);
        if (codeOf(refAt(s.position)) > 3)
            locusMask_[i] = 1;
        if (level)
            s.debugLevel = unit.isDebugLocus(Interval{context->shard.contig, s.position, s.position + 1});
    }
    markSites(from, to);
    {
        TimerScope t(timers.overlaps);
        // takeOverlappingPairs works on this copy, so that stages 1 and 2 see overlapping mates
        // together while reads_ stays whole for stage 3.
        singles_.assign(reads_.begin(), reads_.end());
        takeOverlappingPairs(singles_, pairs_);
    }
    {
        TimerScope t(timers.stage1);
        for (const Read* r : singles_)
            countSingleRead(*r);
        countOverlappingPairs();
        screenAlleleFractions();
    }
    if (stage1Prefix_[0] == stage1Prefix_[n])
        return;
    {
        TimerScope t(timers.stage2);
        scoreSingleReads();
        scoreOverlappingPairs();
        screenInitialLods();
    }
    if (stage2Prefix_[0] == stage2Prefix_[n])
        return;
    TimerScope t(timers.stage3);
    const size_t q = static_cast<size_t>(stage2Prefix_[n]);
    tumorPileups_.resize(q);
    normalPileups_.resize(q);
    for (size_t i = 0; i < q; ++i) {
        tumorPileups_[i].reserve(kPileupReserve);
        normalPileups_[i].reserve(kPileupReserve);
    }
    collectPileups();
    callLoci();
    // The pileups must be empty for the next step, since collectRead appends. Small ones keep
    // their storage; one with more than 1000 elements is swapped away, so a deep locus does not
    // hold on to its memory.
    for (size_t i = 0; i < q; ++i)
        for (std::vector<PileupElement>* p : {&tumorPileups_[i], &normalPileups_[i]}) {
            if (p->size() <= kPileupReserve) {
                p->clear();
            } else {
                std::vector<PileupElement>().swap(*p);
                p->reserve(kPileupReserve);
            }
        }
}

// ---- Stage 1: base counts ----

void TNsnv::Engine::countBase(LocusState& locus, bool tumor, int base, int qual, int mapq)
{
    // Reads of mapping quality 0 leave no trace in the counts. The test on base also guards the
    // index into tumorBaseCount, which has four entries in use.
    if (mapq == 0 || base > 3)
        return;
    if (tumor) {
        locus.tumorBaseCount[base] += static_cast<uint64_t>(baseQualOk[qual]);
        locus.tQ20Count += static_cast<uint64_t>(baseQualQ20[qual]);
    } else {
        // The normal needs no split by allele at this stage; countPileups tallies its alleles
        // later.
        locus.normalDepth += static_cast<uint64_t>(baseQualOk[qual]);
        locus.nQ20Count += static_cast<uint64_t>(baseQualQ20[qual]);
    }
}

// Counts a read that is not handled as part of a pair. Positions it deletes or aligns to get
// SITE_TOUCHED, which makes screenAlleleFractions write a coverage row at an unmasked locus even
// if no base there is good enough to count.
void TNsnv::Engine::countSingleRead(const Read& read)
{
    const Locus from = stepStart_, to = stepEnd_;
    if (hasIndel(read)) {
        deleted_.clear();
        deletedPositions(read, from, to, deleted_);
        for (Locus p : deleted_)
            loci_[p - from].flags |= SITE_TOUCHED;
    }
    Locus start = from, end = to;
    clipSpanToInsert(read, start, end);
    if (start >= end)
        return;
    const bool tumor = isTumor(read);
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    CigarBlockIter it;
    CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        int32 o = it.blockReadStart;
        for (Locus p = it.blockRefStart; p < it.refCursor; ++p, ++o) {
            LocusState& s = loci_[p - from];
            s.flags |= SITE_TOUCHED;
            countBase(s, tumor, codeOf(bases[o]), quals[o], read.mapq);
        }
    }
}

// Lays both mates into scratch arrays indexed by locus, so that pickPairBase can compare them, and
// returns the pair's span within the step in lo and hi. The arrays must be clear on entry, so
// clearPair has to follow with the same span.
void TNsnv::Engine::notePair(const Read& first, const Read& second, Locus& lo, Locus& hi)
{
    const Locus from = stepStart_, to = stepEnd_;
    const size_t n = to - from;
    if (pairMask_.size() < n) {
        pairMask_.assign(n, 0);
        for (int m = 0; m < 2; ++m) {
            pairBase_[m].assign(n, 4);
            pairQual_[m].assign(n, 0);
        }
    }
    lo = std::max(std::min(first.pos, second.pos), from);
    hi = std::min(std::max(first.end, second.end), to);
    const Read* mates[2] = {&first, &second};
    for (int m = 0; m < 2; ++m) {
        const Read& read = *mates[m];
        deleted_.clear();
        deletedPositions(read, from, to, deleted_);
        for (Locus p : deleted_) {
            pairMask_[p - from] |= m == 0 ? PAIR_FIRST_DELETES : PAIR_SECOND_DELETES;
            loci_[p - from].flags |= SITE_TOUCHED;
        }
        Locus start = from, end = to;
        clipSpanToInsert(read, start, end);
        if (start >= end)
            continue;
        const char* bases = read.bases();
        const uint8_t* quals = read.quals();
        CigarBlockIter it;
        CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH);
        while (CigarBlockIter::next(read, it)) {
            int32 o = it.blockReadStart;
            for (Locus p = it.blockRefStart; p < it.refCursor; ++p, ++o) {
                size_t i = p - from;
                loci_[i].flags |= SITE_TOUCHED;
                int b = codeOf(bases[o]);
                pairBase_[m][i] = static_cast<uint8_t>(b);
                pairQual_[m][i] = quals[o];
                // An unreadable base is stored but sets no base bit.
                if (b <= 3)
                    pairMask_[i] |= m == 0 ? PAIR_FIRST_BASE : PAIR_SECOND_BASE;
            }
        }
    }
}

// Resets just the pair's span, so the cost follows the length of the pair and not that of the
// step.
void TNsnv::Engine::clearPair(Locus lo, Locus hi)
{
    for (Locus p = lo; p < hi; ++p) {
        size_t i = p - stepStart_;
        pairMask_[i] = 0;
        pairBase_[0][i] = pairBase_[1][i] = 4;
        pairQual_[0][i] = pairQual_[1][i] = 0;
    }
}

// Counts a locus of a pair at most once, with the base and mapping quality of the mate that
// pickPairBase selects; a negative pick counts nothing. Mates lie next to each other in pairs_,
// hence two iterator steps per round, and a lone last entry ends the loop.
void TNsnv::Engine::countOverlappingPairs()
{
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        const Read& first = **it++;
        if (it == pairs_.end())
            break;
        const Read& second = **it++;
        const bool tumor = isTumor(first);
        // The normal gets the switch in either mode, the tumor only in detect_pon mode, matching
        // the keepNonReference values that callLocus passes.
        const bool deletionSwitch = !tumor || owner->detect_pon;
        Locus lo, hi;
        notePair(first, second, lo, hi);
        for (Locus p = lo; p < hi; ++p) {
            size_t i = p - stepStart_;
            int pick = pickPairBase(pairMask_[i], pairBase_[0][i], pairQual_[0][i], pairBase_[1][i], pairQual_[1][i],
                                    codeOf(refAt(p)), deletionSwitch);
            if (pick >= 0)
                countBase(loci_[i], tumor, pairBase_[pick][i], pairQual_[pick][i],
                          pick == 0 ? first.mapq : second.mapq);
        }
        // Every mark of the pair lies in [lo, hi): the scratch is clear again.
        clearPair(lo, hi);
    }
}

// Asks for a tumor depth of 14 and, with a normal sample, a normal depth of 8, or 19 at a dbSNP
// site outside COSMIC. Tumor 20 and normal 10 are thus enough at an ordinary site but not at such
// a dbSNP site.
bool TNsnv::Engine::coveredAt(uint8_t flags, uint64_t tumorDepth, uint64_t normalDepth) const
{
    if (tumorDepth < 14)
        return false;
    if (owner->normalSample.empty())
        return true;
    const bool germline = (flags & SITE_DBSNP) && !(flags & SITE_COSMIC);
    return normalDepth >= (germline ? 19u : 8u);
}

// Closes loci at which no alternate base reaches min_tumor_allele_frac, so it needs the complete
// counts from single reads and pairs. Coverage is written before the verdict, which is why loci
// closed by this screen still get their row.
void TNsnv::Engine::screenAlleleFractions()
{
    const size_t n = loci_.size();
    for (size_t i = 0; i < n; ++i) {
        if (locusMask_[i] == 0) {
            LocusState& s = loci_[i];
            s.tumorDepth = s.tumorBaseCount[0] + s.tumorBaseCount[1] + s.tumorBaseCount[2] + s.tumorBaseCount[3];
            if (coveredAt(s.flags, s.tumorDepth, s.normalDepth))
                s.flags |= SITE_COVERED;
            else
                s.flags &= static_cast<uint8_t>(~SITE_COVERED);
            if (s.flags & SITE_TOUCHED)
                writeCoverage(s);
            s.refBase = refAt(s.position);
            const int r = codeOf(s.refBase);
            s.stageStatus[r] = CANDIDATE_REFERENCE;
            bool open = false;
            for (int k = 0; k < 4; ++k) {
                if (k == r)
                    continue;
                // Other alleles stay out of the sum: 3 alternate, 27 reference and 5 other bases
                // give 3 / 30 = 0.1. An uncovered locus gets 0.
                uint64_t sum = s.tumorBaseCount[k] + s.tumorBaseCount[r];
                s.stageFraction[k] = sum ? static_cast<double>(s.tumorBaseCount[k]) / static_cast<double>(sum) : 0;
                if (s.stageFraction[k] < owner->min_tumor_allele_frac && !owner->out_all_locus)
                    s.stageStatus[k] = CANDIDATE_LOW_FRACTION;
                else
                    open = true;
            }
            if (open)
                stage1Loci_.push_back(s.position);
            else
                locusMask_[i] = 2;
        }
        // Written for masked loci too, since a gap would spoil the differences taken across it.
        stage1Prefix_[i + 1] = stage1Prefix_[i] + (locusMask_[i] == 0 ? 1 : 0);
    }
    stage1Loci_.push_back(stepEnd_);
}

// ---- Stage 2: initial tumor scores ----

void TNsnv::Engine::addBaseLod(LocusState& locus, int ref, int b, int q)
{
    // Adds the base's log10 likelihood at alternate fraction f, less a tabulated term, to the open
    // candidates. A base k comes from a true k read correctly or from a reference base misread,
    // with e split over three wrong bases. With f = 0.25 and e = 0.001 an alternate base has
    // 0.24975 + 0.00025 = 0.25, so its term is about -0.602. For a third base f cancels out, so a
    // table serves.
    const double e = phredErrorProb[q];
    for (int k = 0; k < 4; ++k) {
        if (locus.stageStatus[k] != CANDIDATE_OPEN)
            continue;
        const double f = locus.stageFraction[k];
        double term;
        if (b == ref)
            term = log10(f * e / 3 + (1 - f) * (1 - e));
        else if (b == k)
            term = log10(f * (1 - e) + (1 - f) * e / 3);
        else
            term = log10OtherBase[q];
        locus.stageLod[k] += term - refAltBaseLog10[ref][k][b][q];
    }
}

// Scores tumor reads against the fractions fixed by stage 1, which must not change while the
// scores add up. The prefix sums skip first a read, then a block, that spans no open locus.
void TNsnv::Engine::scoreSingleReads()
{
    const Locus from = stepStart_, to = stepEnd_;
    const int minQual = owner->min_base_qual;
    for (const Read* rp : singles_) {
        const Read& read = *rp;
        if (!isTumor(read) || read.mapq == 0)
            continue;
        Locus lo = std::max(read.pos, from), hi = std::min(read.end, to);
        if (lo >= hi || stage1Prefix_[lo - from] == stage1Prefix_[hi - from])
            continue;
        Locus start = from, end = to;
        clipSpanToInsert(read, start, end);
        if (start >= end)
            continue;
        const char* bases = read.bases();
        const uint8_t* quals = read.quals();
        CigarBlockIter it;
        CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH);
        while (CigarBlockIter::next(read, it)) {
            if (stage1Prefix_[it.blockRefStart - from] == stage1Prefix_[it.refCursor - from])
                continue;
            int32 o = it.blockReadStart;
            for (Locus p = it.blockRefStart; p < it.refCursor; ++p, ++o) {
                size_t i = p - from;
                if (locusMask_[i] != 0)
                    continue;
                int b = codeOf(bases[o]);
                if (b <= 3 && quals[o] >= minQual)
                    addBaseLod(loci_[i], codeOf(loci_[i].refBase), b, quals[o]);
            }
        }
    }
}

// Pairs are laid out a second time because stage 1 cleared the scratch. The pick follows the same
// rule as there, so a pair again gives at most one observation per locus.
void TNsnv::Engine::scoreOverlappingPairs()
{
    const Locus from = stepStart_;
    const int minQual = owner->min_base_qual;
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        const Read& first = **it++;
        if (it == pairs_.end())
            break;
        const Read& second = **it++;
        if (!isTumor(first))
            continue;
        Locus lo, hi;
        notePair(first, second, lo, hi);
        if (lo < hi && stage1Prefix_[lo - from] != stage1Prefix_[hi - from])
            for (Locus p = lo; p < hi; ++p) {
                size_t i = p - from;
                if (locusMask_[i] != 0)
                    continue;
                const int r = codeOf(loci_[i].refBase);
                int pick = pickPairBase(pairMask_[i], pairBase_[0][i], pairQual_[0][i], pairBase_[1][i],
                                        pairQual_[1][i], r, owner->detect_pon);
                if (pick < 0)
                    continue;
                int q = pairQual_[pick][i];
                if (q >= minQual && (pick == 0 ? first.mapq : second.mapq) != 0)
                    addBaseLod(loci_[i], r, pairBase_[pick][i], q);
            }
        // Must run even when the pair spans no open locus, since notePair has already written to
        // the scratch.
        clearPair(lo, hi);
    }
}

// Closes loci whose open candidates all miss min_init_tumor_lod. The prefix sums built here serve
// twice: they tell collectPileups which reads to skip, and they give an open locus its pileup
// slot.
void TNsnv::Engine::screenInitialLods()
{
    const size_t n = loci_.size();
    for (size_t i = 0; i < n; ++i) {
        if (locusMask_[i] == 0) {
            LocusState& s = loci_[i];
            bool open = false;
            for (int k = 0; k < 4; ++k) {
                if (s.stageStatus[k] != CANDIDATE_OPEN)
                    continue;
                if (s.stageLod[k] < owner->min_init_tumor_lod && !owner->out_all_locus)
                    s.stageStatus[k] = CANDIDATE_LOW_INIT_LOD;
                else
                    open = true;
            }
            if (open || owner->out_all_locus)
                stage2Loci_.push_back(s.position);
            else
                locusMask_[i] = 4;
        }
        stage2Prefix_[i + 1] = stage2Prefix_[i] + (locusMask_[i] == 0 ? 1 : 0);
    }
    stage2Loci_.push_back(stepEnd_);
}

// ---- Stage 3: pileups ----

bool TNsnv::Engine::isNoisyRead(const Read& read) const
{
    // The qualified name picks the free function, which the member of the same name would hide.
    // The context in the window lets reads that hang over the step's edges be compared too.
    return tnsnv::isNoisyRead(read, owner->max_read_clip_frac, owner->maxMismatchQualSum, refBases_.data(), refStart_,
                              refBases_.size());
}

// Turns one aligned base into an element whose flags the class masks later select on. EL_KEPT is
// not set here, because resolveMateOverlaps grants it once the whole pileup is there.
void TNsnv::Engine::addPileupElement(std::vector<PileupElement>& pileup, const Read& read, int base, int quality,
                                     bool tumor, bool noisy, uint8_t proximity) const
{
    PileupElement e;
    e.flags = EL_BASE | ((read.flag & BAM_FREVERSE) ? EL_REVERSE : EL_FORWARD);
    if (tumor)
        e.flags |= EL_TUMOR;
    if (read.mapq != 0)
        e.flags |= EL_MAPPED;
    if (!noisy)
        e.flags |= EL_CLEAN;
    if (quality >= owner->min_base_qual)
        e.flags |= EL_QUALITY;
    if (proximity == 2)
        e.flags |= EL_NEAR_DEL;
    else if (proximity == 1)
        e.flags |= EL_NEAR_INS;
    e.errorProb = phredErrorProb[quality];
    e.read = &read;
    e.base = static_cast<uint8_t>(base);
    e.quality = static_cast<uint8_t>(quality);
    pileup.push_back(e);
}

// Spreads one read over the pileups of the open loci it covers, tumor or normal by sample. Noise
// and nearness to indels belong to the read, so they are worked out once, the latter for tumor
// reads alone.
void TNsnv::Engine::collectRead(const Read& read)
{
    const Locus from = stepStart_, to = stepEnd_;
    const bool tumor = isTumor(read);
    const bool noisy = isNoisyRead(read);
    const bool marks = tumor && hasIndel(read);
    if (marks)
        indelProximity(read, proximity_);
    Locus start = from, end = to;
    clipSpanToInsert(read, start, end);
    if (start >= end)
        return;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    std::vector<std::vector<PileupElement>>& pileups = tumor ? tumorPileups_ : normalPileups_;
    CigarBlockIter it;
    CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    while (CigarBlockIter::next(read, it)) {
        if (it.blockRefStart >= it.refCursor ||
            stage2Prefix_[it.blockRefStart - from] == stage2Prefix_[it.refCursor - from])
            continue;
        const bool deletion = it.opClass == CIGAR_CLASS_DEL;
        int32 o = it.blockReadStart;
        // A deletion uses up reference but no read bases, so o stands still there.
        for (Locus p = it.blockRefStart; p < it.refCursor; ++p, o += deletion ? 0 : 1) {
            size_t i = p - from;
            if (locusMask_[i] != 0)
                continue;
            std::vector<PileupElement>& pileup = pileups[static_cast<size_t>(stage2Prefix_[i])];
            if (deletion) {
                PileupElement e;
                // A deletion carries neither EL_BASE nor EL_QUALITY. Its base of 0 is a filler
                // that alleleOf turns into allele 4; quality 60 and errorProb 1e-6 agree, as
                // 10^(-60/10) = 1e-6.
                e.flags = ((read.flag & BAM_FREVERSE) ? EL_REVERSE : EL_FORWARD) | (tumor ? EL_TUMOR : 0u) |
                          (read.mapq != 0 ? EL_MAPPED : 0u) | (noisy ? 0u : EL_CLEAN);
                e.errorProb = 1e-6;
                e.read = &read;
                e.base = 0;
                e.quality = 60;
                pileup.push_back(e);
                continue;
            }
            int b = codeOf(bases[o]);
            if (b > 3)
                continue;
            addPileupElement(pileup, read, b, quals[o], tumor, noisy, marks ? proximity_[static_cast<size_t>(o)] : 0);
        }
    }
}

// Walks reads_ and not the split lists, so both mates of a pair enter the pileup and callLocus
// resolves them there. The order of reads_ becomes pileup order, which settles ties between mates.
void TNsnv::Engine::collectPileups()
{
    const Locus from = stepStart_, to = stepEnd_;
    for (const Read* rp : reads_) {
        Locus lo = std::max(rp->pos, from), hi = std::min(rp->end, to);
        if (lo >= hi || stage2Prefix_[lo - from] == stage2Prefix_[hi - from])
            continue;
        collectRead(*rp);
    }
}

// ---- Powers ----

namespace {

// Deep depths kept per engine before the memo starts afresh.
constexpr size_t kDeepPowerMemo = 1 << 16;

// Returns the stored value, or computes and stores it. A full memo is emptied before the insert,
// so it holds at most 65536 entries; losing them costs time but changes no result, as long as
// compute depends on the key alone.
template <class Map, class Key, class F>
double remembered(Map& memo, const Key& key, F compute)
{
    auto found = memo.find(key);
    if (found != memo.end())
        return found->second;
    if (memo.size() >= kDeepPowerMemo)
        memo.clear();
    double v = compute();
    memo.emplace(key, v);
    return v;
}

}  // namespace

// Depths inside the table are looked up, deeper ones computed once and remembered in this engine.
double TNsnv::Engine::tumorPower(uint64_t depth)
{
    const TumorPowerTable& t = owner->tumorPowerTable;
    if (depth < t.powers.size())
        return t.powers[depth];
    return remembered(deepTumorPower_, depth, [&t, depth] { return t.power(static_cast<int>(depth)); });
}

// The tables need a memo apiece, since the same depth can have a different power in each.
double TNsnv::Engine::normalPower(uint64_t depth, bool dbsnpTable)
{
    const NormalPowerTable& t = dbsnpTable ? owner->dbsnpNormalPowerTable : owner->normalPowerTable;
    if (depth < t.powers.size())
        return t.powers[depth];
    return remembered(deepNormalPower_[dbsnpTable ? 1 : 0], depth,
                      [&t, depth] { return t.power(static_cast<int>(depth)); });
}

// The fraction is part of the key because the power depends on both; a stored value is found again
// only for an equal fraction.
double TNsnv::Engine::strandPower(uint64_t depth, double fraction)
{
    const StrandPowerTable& t = owner->strandPowerTable;
    if (depth < t.threshold.size())
        return t.power(static_cast<int>(depth), fraction);
    return remembered(deepStrandPower_, std::make_pair(depth, fraction),
                      [&t, depth, fraction] { return t.power(static_cast<int>(depth), fraction); });
}

// ---- End of a shard ----

void TNsnv::Engine::closeParts()
{
    // Goes through all files before it throws, so a failure on one part leaves no other open; the
    // first failure alone is printed.
    bool failed = false;
    for (int i = 0; i < OUT_COUNT; ++i) {
        FILE* f = files_[i];
        if (!f)
            continue;
        // Emptied first, because fclose gives up the FILE even when it fails and the destructor
        // must not close it again.
        files_[i] = nullptr;
        bool bad = ferror(f) != 0;
        if (fclose(f) != 0)
            bad = true;
        if (bad && !failed) {
            failed = true;
            perror(parts_[i].c_str());
        }
    }
    if (failed)
        throw std::runtime_error(owner->name + ": failed to close tmp file");
}

// Packs the part names and positions into a Result that the caller owns; the unique_ptr frees it
// if closeParts throws. endContig is given the result and has to come before the writer is closed.
Algo::Result* TNsnv::Engine::endShard()
{
    std::unique_ptr<Result> r(new Result);
    for (int i = 0; i < OUT_COUNT; ++i)
        r->parts[i] = parts_[i];
    r->firstContig = context->shard.contig;
    r->firstPos = static_cast<int32_t>(firstPos_);
    r->lastContig = context->shard.contig;
    r->nextPos = static_cast<int32_t>(lastNext_);
    // beginShard sets this flag, so a shard that left it untouched is reported as empty.
    r->empty = firstLocusPending_;
    if (writer && !parts_[OUT_VCF].empty()) {
        writer->endContig(r.get());
        writer->close();
    }
    closeParts();
    return r.release();
}
