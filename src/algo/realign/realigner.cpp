/*
 * Realigns reads around indels and passes moved and unmoved reads alike to a mate fixer, whose
 * output goes to the record writer. The constructor reads the options and loads the known sites
 * and intervals. An engine takes beginShard first, then exec for consecutive steps: exec fetches
 * reads, marks indel positions in states from known sites and reads, and merges them into pending
 * events. Reads between events are emitted as they came; those on an event go through
 * separateReadsToClean to the cleaner. list, next and lastEmitted keep the place in the read
 * stream, so a read is taken once.
 */
#include "algo/realign/realigner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/realign/realigntext.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reference/intervalset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

namespace {

const OptionEntry realignerOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");

int32 decimal(const char* text)
{
    return static_cast<int32>(strtol(text, nullptr, 10));
}

// Platforms whose reads are never realigned: their indel errors are not
// what the consensus model expects.
bool excludedPlatform(const char* pl)
{
    return pl && (!strcmp(pl, "454") || !strcmp(pl, "LS454") || !strcmp(pl, "IONTORRENT"));
}

// A target reached by this many reads is written unchanged.
const size_t kMaxTargetReads = 20000;
// Template lengths beyond this keep a read out of cleaning.
const int64 kMaxCleanIsize = 3000;
// How far realignment may move a read; the mate fixer's buffer reach.
const int32 kMaxPositionMove = 200;
const int32 kMaxBufferedReads = 150000;

// Reads that say nothing about where indels are: unmapped, secondary,
// QC-failed, duplicates, a mate on another contig, mapping quality 255 or 0.
const uint32 kTargetReadMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP |
                               static_cast<uint32>(XFLAG_BAD_MATE | XFLAG_NO_MAPQUAL | XFLAG_ZERO_MAPQUAL) << 16;

char tf(bool b)
{
    return b ? 't' : 'f';
}

}  // namespace

// A mask of DEBUG_ bits, each of which turns on a trace to stderr. It is static, so all engines
// share it, and the constructor sets it before createEngine can be called.
int32 Realigner::debugLevel = 0;

Realigner::Realigner(AlgoSettings* settings, int argc, char** argv) : ReadWriterAlgo(settings, argv[0])
{
    cmdLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(realignerOptions);
    // Help prints and returns before the required arguments are checked, so an object built in
    // this mode has no output path, intervals or known sites.
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                "[algo_options] output.bam\n\n",
                name.c_str(), name.c_str());
        fprintf(stderr, "Options for %s:\n", name.c_str());
        parser.print(stderr);
        return;
    }
    int longIndex = 0;
    int c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        const char* option = c == 'k' ? "known_sites" : c == 0 ? parser.entry(longIndex).name : nullptr;
        if (!option)
            throw std::invalid_argument("Realigner: unknown option");
        if (!strcmp(option, "known_sites")) {
            // Opened while the algorithm is built: a FIFO would block.
            refuseUnseekableInput(optarg);
            knownSitesPaths.push_back(optarg);
            if (!checkVcfContigs(settings->ref, optarg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + redactSecrets(optarg) +
                                            " are not compatible with reference");
        } else if (!strcmp(option, "chunk_size")) {
            // 0 keeps the consensus search on the engine thread; a negative
            // size or text that is no number is a mistake, not 0.
            chunkSize = optionInteger(name, option, optarg, 0);
        } else if (!strcmp(option, "interval_list")) {
            intervalList = optarg;
        } else if (!strcmp(option, "max_isize_for_matefix")) {
            // 0 turns mate fixing off: only a typed 0 may do that.
            maxIsizeForMatefix = optionInteger(name, option, optarg, 0);
        } else if (!takeWriterOption(option, optarg)) {
            throw std::invalid_argument("Realigner: unknown option");
        }
    }
    if (optind >= argc)
        throw std::invalid_argument("Realigner: missing output file");
    if (argc - optind > 1)
        throw std::invalid_argument(name + ": extra argument after output");
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    outputPath = argv[optind];
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
    // The output's name, format and CRAM options are refused here, before
    // the run begins, as ReadWriter refuses them.
    checkWriterOutput();

    if (!intervalList.empty()) {
        refuseUnseekableInput(intervalList);
        IntervalSet set;
        if (!set.open(intervalList.c_str()))
            throw std::runtime_error(name + ": Failed to load interval list " + redactSecrets(intervalList));
        // No target then: every read would be written as it came, as if
        // realigned.
        if (set.size() == 0)
            throw std::invalid_argument(name + ": interval list " + redactSecrets(intervalList) + " holds no interval");
        // intervalIndex relies on merged, ascending intervals: within a shard it only moves
        // forward, both from step to step and inside collectEvents.
        set.sortAndMerge();
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        settings->ref->getContigs(contigs, index);
        if (!set.checkContigs(contigs, false))
            throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
        set.toRegionMap(targetIntervals);
        intervalMode = true;
    }
    for (const std::string& path : knownSitesPaths) {
        knownSites.emplace_back(new VCFCache(path.c_str()));
        // Known sites are read as VCF: a record that is none would make a
        // made-up indel a consensus candidate.
        knownSites.back()->requireSoundRecords();
        warnRecordsOutsideReference(settings->ref, path, name);
    }

    // Driver intervals are accepted only when envText returns a debug level; otherwise they end
    // the run here.
    if (const char* level = envText(kEnvRealignDebugLevel))
        debugLevel = decimal(level);
    else if (settings->intervals)
        throw std::invalid_argument(name + ": interval is not supported");

    // Kept as two flags so that eligible looks up a read's group only when the input mixes
    // platforms. With no read group at all allExcludedPlatform stays true, and no read is cleaned.
    allExcludedPlatform = true;
    anyExcludedPlatform = false;
    for (const InputReadGroup& g : settings->reads->inputSet->readGroups) {
        if (excludedPlatform(g.PL))
            anyExcludedPlatform = true;
        else
            allExcludedPlatform = false;
    }
}

std::vector<std::string> Realigner::inputFiles() const
{
    std::vector<std::string> files = knownSitesPaths;
    files.push_back(intervalList);
    return files;
}

Realigner::~Realigner() {}

Algo::Engine* Realigner::createEngine(EngineContext* context)
{
    return withPartWriter(new Engine(context, this), context);
}

// ---- Engine ----

Realigner::Engine::Engine(EngineContext* context, Realigner* algo)
    : ReadWriterAlgo::Engine(context, algo), realigner(algo),
      fixer([this](const BamRecord& r) { writeRecord(r); }, algo->maxIsizeForMatefix, kMaxPositionMove,
            kMaxBufferedReads)
{
    fixer.owner = algo->name;
    // Each engine works on its own copies, as beginShard and exec move them to its shard.
    // knownReaders points into known, so an element of known must not go while the cleaner may
    // still use it.
    for (const auto& k : algo->knownSites) {
        known.emplace_back(new VCFCache(*k));
        knownReaders.push_back(known.back().get());
    }
    if (context->reads) {
        // Filled by a group's own index, so its place in groups does not matter. A group whose
        // index is out of range is left out, and eligible does not look such a group up.
        const std::vector<InputReadGroup>& groups = context->reads->inputSet->readGroups;
        excludedGroup.assign(groups.size(), false);
        for (const InputReadGroup& g : groups)
            if (g.index >= 0 && static_cast<size_t>(g.index) < groups.size())
                excludedGroup[static_cast<size_t>(g.index)] = excludedPlatform(g.PL);
    }
    next = list.end();
}

Realigner::Engine::~Engine()
{
    // separateReadsToClean frees these after each target, so records are left here only when an
    // error broke off a target in between.
    for (auto& e : realigned)
        delete e.second;
    // The fixer's records go before the window's reads they may view.
    fixer.reset(0, 0, 0);
    if (context->reads)
        context->reads->recycle(list);
}

void Realigner::Engine::beginShard()
{
    ReadWriterAlgo::Engine::beginShard();
    const Shard& shard = context->shard;
    pending.clear();
    lastEmitted = nullptr;
    lastEmittedPos = 0;
    inShard = !isNoCoor(shard.contig) && context->contig;
    if (!inShard)
        return;
    // Work runs over a span wider than the shard, so that targets and mates across its edges are
    // seen. With a maxIsizeForMatefix of 3000, a shard at 10000-20000 gets the span 6500-23500,
    // cut at 0 and at the contig's end.
    const uint64 margin = static_cast<uint64>(std::max(realigner->maxIsizeForMatefix, 0)) + 500;
    spanStart = shard.start < margin ? 0 : static_cast<Locus>(shard.start - margin);
    spanEnd = static_cast<Locus>(std::min<uint64>(shard.end + margin, context->contig->length));
    if (spanEnd < shard.end)
        spanEnd = shard.end;
    targetCursor = spanStart;
    for (auto& k : known)
        k->setContig(shard.contig);
    fixer.trace = debugLevel & DEBUG_MATEFIX ? stderr : nullptr;
    // With driver intervals a region's first shard also writes the reads
    // that start in the gap before it, as the plain read writer does: those
    // reaching into the span may start before it.
    const Locus cutoff = stepReadCutoff(shard, shard.start);
    fixer.reset(std::min(spanStart, cutoff), cutoff, shard.end);
    intervalIndex = 0;
    // A null pointer in interval mode means the contig has no interval: createTargets then makes
    // no target, and the reads are emitted as they came.
    contigIntervals = nullptr;
    if (realigner->intervalMode) {
        auto it = realigner->targetIntervals.find(shard.contig);
        if (it != realigner->targetIntervals.end())
            contigIntervals = &it->second;
    }
}

// Handles one step. What carries over lies in targetCursor, pending, lastEmitted and spanStart, so
// the steps have to follow each other in position order, and the last one has to end at shard.end,
// which brings on the final flush.
void Realigner::Engine::exec(Locus from, Locus to)
{
    static NamedTimer* const vcfTimer = findNamedTimer("vcfadvance");
    static NamedTimer* const targetTimer = findNamedTimer("execCreateTarget");
    static NamedTimer* const fetchTimer = findNamedTimer("readfetch");
    static NamedTimer* const alignTimer = findNamedTimer("execTargetAlign");
    if (!inShard || !context->reads)
        return;
    // The last step takes in the whole right margin: with shard.end 20000 and spanEnd 23500, a
    // step up to 19000 stops there, and the one up to 20000 goes on to 23500.
    const Locus c = to == context->shard.end ? spanEnd : to;
    {
        TimerScope timer(vcfTimer);
        for (auto& k : known)
            k->advance(spanStart, c);
    }
    // One fetch serves the targets and the emission: the reads from the
    // last one handed on cover every read that reaches the new positions.
    Locus d = spanStart;
    if (lastEmitted && lastEmittedPos > d)
        d = lastEmittedPos;
    {
        TimerScope timer(fetchTimer);
        context->reads->recycle(list);
        context->reads->fetchReads(d, c, 0, list);
    }
    {
        TimerScope timer(targetTimer);
        // Starts where the last step stopped, not at the fetch start, so a position yields its
        // events once though its reads may be fetched again.
        createTargets(targetCursor, c);
        targetCursor = c;
    }
    if (debugLevel & DEBUG_STEP)
        fprintf(stderr, "s = %d e = %d s_ = %d \n", static_cast<int>(from), static_cast<int>(c), static_cast<int>(d));
    next = list.begin();
    if (lastEmitted) {
        // The window hands out the same read object while it holds the read,
        // and keeps the last one handed on: the reads up to it were handed on
        // in earlier steps.
        auto it = std::find(list.begin(), list.end(), lastEmitted);
        if (it == list.end())
            THROW_ERROR(std::runtime_error, "%s: the read window no longer holds read %s at %s:%u\n",
                        algo->name.c_str(), lastEmitted->name, context->shard.contig, lastEmittedPos + 1);
        next = std::next(it);
    }
    {
        TimerScope timer(alignTimer);
        if (pending.empty()) {
            emitReads(c);
        } else {
            // A new event can merge only into the last one pending, so the ones before it are
            // final. For each, the reads ahead of it are emitted first and then its own are taken,
            // as next only moves forward through list.
            for (size_t i = 0; i + 1 < pending.size(); ++i) {
                emitReads(pending[i].hold());
                separateReadsToClean(pending[i]);
            }
            pending.erase(pending.begin(), pending.end() - 1);
            const TargetEvent& last = pending.back();
            emitReads(last.hold());
            // The last event is final once its farestPos is not beyond c, since an event merges
            // into it only by starting before that position. With farestPos 5100 and c 5000, an
            // indel found at 5050 in the next step would still belong to it, so it waits.
            if (c == spanEnd || last.farestPos < 1 || static_cast<Locus>(last.farestPos) <= c) {
                separateReadsToClean(last);
                pending.clear();
                emitReads(c);
            } else if (!last.reportable()) {
                // separateReadsToClean takes no read for such an event, so none need be held back
                // for it; it stays pending for later events to merge into.
                emitReads(c);
            }
        }
    }
    // After the right margin nothing can follow: the largest Locus lets emitReads drain list, and
    // only with the last read added can the fixer be flushed.
    if (c == spanEnd) {
        emitReads(~0u);
        fixer.flush();
    }
    // The first position this engine still needs: reads ending before it
    // may leave the window.
    Locus x = c;
    if (!pending.empty() && pending.back().hold() > 0 && pending.back().reportable())
        x = pending.back().hold();
    // The next step looks lastEmitted up in the fetched list and throws if it is gone, so the
    // window must not move past it.
    if (lastEmitted)
        x = std::min(x, lastEmittedPos);
    x = std::max(x, spanStart);
    // Entries still in the fixer may view reads of the window, so the window waits for the fixer's
    // position too; the max below keeps spanStart from going back.
    x = std::min(x, fixer.lastMateFixLoc);
    x = std::max(x, spanStart);
    if (debugLevel & DEBUG_MEMORY) {
        fprintf(stderr,
                "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                "peak_mem=%d ",
                static_cast<int>(from), lastEmitted ? static_cast<int>(lastEmittedPos) : -1,
                static_cast<int>(fixer.lastMateFixLoc), static_cast<int>(x),
                static_cast<unsigned long>(std::distance(next, list.end())),
                static_cast<int>(residentMemoryBytes() >> 20), static_cast<int>(peakMemoryBytes() >> 20));
        if (!pending.empty())
            fprintf(stderr, "remaining ev : %d-%d\n", pending.back().eventStart + 1, pending.back().farestPos + 1);
        else
            fputc('\n', stderr);
    }
    spanStart = x;
    context->reads->recycle(list);
    next = list.end();
}

// Both ways of taking a read from list, this one and separateReadsToClean, have to record it in
// lastEmitted, or exec would resume at the wrong place in the next step.
void Realigner::Engine::handOn(const Read* read)
{
    lastEmitted = read;
    lastEmittedPos = read->pos;
    if (debugLevel & DEBUG_EMIT) {
        fputs("emit ", stderr);
        dumpRecordLine(stderr, *read, false);
        fputc('\n', stderr);
    }
    MateFixEntry* e = fixer.newEntry();
    e->fromRead(read);
    fixer.addRead(e, true);
}

// Stops at the first read that ends beyond limit, even if shorter reads behind it end earlier, so
// reads leave in list order. With a limit of 5000, a read at 4900-5050 also holds back one at
// 4910-4990.
void Realigner::Engine::emitReads(Locus limit)
{
    while (next != list.end() && (*next)->end <= limit) {
        const Read* r = *next;
        ++next;
        handOn(r);
    }
}

// Decides whether a read may be moved, not whether it reveals a target. Duplicates and reads of
// mapping quality 255 pass here though kTargetReadMask keeps them out of markReads, so they create
// no target but can be cleaned in one.
bool Realigner::Engine::eligible(const Read* r) const
{
    if (realigner->allExcludedPlatform)
        return false;
    if ((r->flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL)) || r->mapq == 0)
        return false;
    if (r->pos == static_cast<Locus>(-1))
        return false;
    if (r->xflags & XFLAG_BAD_MATE)
        return false;
    // The template length can be negative, so its size is compared: 3000 and -3000 pass, 3001 does
    // not.
    int64 t = r->isize;
    if ((t < 0 ? -t : t) > kMaxCleanIsize)
        return false;
    if (realigner->anyExcludedPlatform && r->readGroup && r->readGroup->index >= 0 &&
        static_cast<size_t>(r->readGroup->index) < excludedGroup.size() &&
        excludedGroup[static_cast<size_t>(r->readGroup->index)])
        return false;
    return true;
}

void Realigner::Engine::separateReadsToClean(const TargetEvent& event)
{
    static NamedTimer* const separateTimer = findNamedTimer("separateReadsToClean");
    static NamedTimer* const cleanTimer = findNamedTimer("cleanRead");
    static NamedTimer* const memTimer = findNamedTimer("cleanAlignedReadMem");
    if (!event.reportable())
        return;
    const Shard& shard = context->shard;
    if ((debugLevel & DEBUG_TARGET) && static_cast<Locus>(event.eventStart) >= shard.start &&
        static_cast<Locus>(event.eventStart) < shard.end) {
        fprintf(stderr, "%s:%d", shard.contig, event.eventStart + 1);
        if (event.eventStop > event.eventStart)
            fprintf(stderr, "-%d", event.eventStop + 1);
        fputc('\n', stderr);
    }
    TimerScope timer(separateTimer);
    toClean.clear();
    notToClean.clear();
    // Both sides are compared as int64: pos is unsigned and eventStop signed, so a position of ~0
    // stays large and ends the loop instead of turning into -1.
    while (next != list.end() && static_cast<int64>((*next)->pos) <= event.eventStop) {
        const Read* r = *next;
        ++next;
        lastEmitted = r;
        lastEmittedPos = r->pos;
        // The end is exclusive: a read at 100-200 does not touch an event starting at 200. It
        // still joins the batch, since a moved read may land before it.
        if (static_cast<int64>(r->end) <= event.eventStart) {
            notToClean.push_back(r);
            continue;
        }
        (eligible(r) ? toClean : notToClean).push_back(r);
        if (toClean.size() + notToClean.size() >= kMaxTargetReads) {
            // Too deep to clean: written as it is, the rest by emission.
            realigned.clear();
            outputCleanedReads(toClean, notToClean, realigned);
            return;
        }
    }
    if (toClean.empty()) {
        if (!notToClean.empty())
            outputCleanedReads(toClean, notToClean, realigned);
        return;
    }
    {
        TimerScope clean(cleanTimer);
        cleanReads(event, toClean, realigned);
    }
    outputCleanedReads(toClean, notToClean, realigned);
    TimerScope mem(memTimer);
    // outputCleanedReads makes the new records from these, so they are freed only after it.
    // realigned has to be empty again for the next target.
    for (auto& e : realigned)
        delete e.second;
    realigned.clear();
}

// Fills moved with the reads that got a new alignment, keyed by the read as fetched; a read
// without an entry is written as it came. The caller owns the values and deletes them.
void Realigner::Engine::cleanReads(const TargetEvent& event, const std::vector<const Read*>& reads, RealignedMap& moved)
{
    ConsensusCleaner::Settings settings;
    settings.owner = algo->name.c_str();
    settings.ref = context->ref;
    settings.pool = context->pool;
    settings.chunkSize = realigner->chunkSize;
    settings.trace = debugLevel & DEBUG_CLEAN ? stderr : nullptr;
    cleaner.cleanReads(settings, context->shard.contig, event.eventStart, event.eventStop, knownReaders, reads, moved,
                       fixer.lastForcedFlushPos, fixer.maxInsertSize);
}

void Realigner::Engine::outputCleanedReads(const std::vector<const Read*>& clean,
                                           const std::vector<const Read*>& notClean, const RealignedMap& moved)
{
    static NamedTimer* const outputTimer = findNamedTimer("outputCleanedReads");
    TimerScope timer(outputTimer);
    if (debugLevel & DEBUG_CLEAN) {
        fputs("readsNotToClean:\n", stderr);
        for (const Read* r : notClean) {
            dumpRecordLine(stderr, *r, false);
            fputc('\n', stderr);
        }
        fputs("readsToClean:\n", stderr);
        for (const Read* r : clean) {
            auto it = moved.find(r);
            if (it != moved.end())
                dumpRecordLine(stderr, *it->second->toBamRecord(false), false);
            else
                dumpRecordLine(stderr, *r, false);
            fputc('\n', stderr);
        }
        fputs("-----\n", stderr);
    }
    batch.clear();
    for (const Read* r : notClean) {
        MateFixEntry* e = fixer.newEntry();
        e->fromRead(r);
        batch.push_back(e);
    }
    for (const Read* r : clean) {
        MateFixEntry* e = fixer.newEntry();
        auto it = moved.find(r);
        if (it != moved.end())
            e->fromOwnedRecord(r, it->second->toBamRecord(true), true);
        else
            e->fromRead(r);
        batch.push_back(e);
    }
    // Moved reads can change places with their neighbours, so the whole target is sorted again
    // before the fixer sees it. The sort is stable: on a tie the reads not cleaned come first,
    // then the cleaned ones, each in the order they were taken.
    std::stable_sort(batch.begin(), batch.end(), outputOrderLess);
    for (MateFixEntry* e : batch) {
        if (debugLevel & DEBUG_EMIT) {
            fputs("emit ", stderr);
            dumpEntryLine(stderr, *e);
            fputc('\n', stderr);
        }
        fixer.addRead(e, false);
    }
    batch.clear();
}

void Realigner::Engine::createTargets(Locus from, Locus to)
{
    if (to <= from)
        return;
    if (realigner->intervalMode) {
        const std::vector<Interval>* iv = contigIntervals;
        if (!iv)
            return;
        // Intervals are half-open: one that ends at from is done with, and one that starts at to
        // is left for the next step.
        while (intervalIndex < iv->size() && (*iv)[intervalIndex].end <= from)
            ++intervalIndex;
        if (intervalIndex >= iv->size() || (*iv)[intervalIndex].start >= to)
            return;
    }
    // One state per position, addressed as p - from. Known sites have to come first because they
    // assign farestPos, while markReads only raises it; the other way round, a known site would
    // cut back the reach found from the reads.
    states.assign(to - from, LocusState());
    markKnownSites(from, to);
    markReads(from, to);
    collectEvents(from, to);
}

void Realigner::Engine::markKnownSites(Locus from, Locus to)
{
    const Shard& shard = context->shard;
    const bool traceLocus = debugLevel & DEBUG_LOCUS;
    auto traced = [&](Locus p) { return traceLocus && p >= shard.start && p < shard.end; };

    for (auto& k : known) {
        lines.clear();
        k->fetch(from, to, lines);
        for (const VCFLine* line : lines) {
            if (!(from < line->end && line->pos < to))
                continue;
            const char* ref = line->getRef();
            const char* altColumn = line->getAlt();
            const int r = static_cast<int>(strlen(ref));
            const int a = static_cast<int>(strlen(altColumn));
            const Locus p0 = line->pos;
            if (r == 1 && a == 1) {
                if (p0 >= from && p0 < to) {
                    LocusState& s = states[p0 - from];
                    s.flags |= LOCUS_POINT;
                    if (traced(p0))
                        fprintf(stderr, "locus:%d set point event by event %s\n", p0 + 1, line->getID());
                    if (s.flags & LOCUS_INDEL) {
                        s.farestPos = static_cast<int32>(p0 + 1);
                        if (traced(p0))
                            fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", p0 + 1, line->getID(),
                                    s.farestPos);
                    }
                }
                continue;
            }
            // ALT is copied with its terminating zero because the split writes zeros over the
            // commas, and alts points into that copy until the next line. A,G gives two alleles;
            // the empty text after a last comma is dropped.
            altText.assign(altColumn, altColumn + a + 1);
            alts.clear();
            char* piece = altText.data();
            for (char* q = altText.data();; ++q) {
                if (*q == ',' || *q == '\0') {
                    bool end = *q == '\0';
                    *q = '\0';
                    if (!end || *piece)
                        alts.push_back(piece);
                    if (end)
                        break;
                    piece = q + 1;
                }
            }
            const int kind = classifyAlleles(ref, r, alts);
            if (kind == ALLELE_SYMBOLIC || kind == 0)
                continue;
            // Only the REF base is marked. The overlap test above has shown that p0 is below to,
            // so the index stays within states.
            if (kind == ALLELE_INDEL && r == 1 && alts.size() == 1 && p0 >= from) {
                // An insertion after the REF base.
                LocusState& s = states[p0 - from];
                s.flags |= LOCUS_INDEL | LOCUS_INSERTION | LOCUS_KNOWN;
                s.farestPos = static_cast<int32>(p0 + 1);
                if (traced(p0))
                    fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", p0 + 1, line->getID(),
                            s.farestPos);
                continue;
            }
            // Each REF base inside [from, to) is marked. REF ACGT at 100 in a window that starts
            // at 102 marks 102 and 103, with farestPos 104 for an indel. The sum is made in 64
            // bits so that a position near the top of Locus does not wrap.
            const Locus lo = std::max(p0, from);
            const Locus hi = static_cast<Locus>(std::min<uint64>(static_cast<uint64>(p0) + r, to));
            for (Locus p = lo; p < hi; ++p) {
                LocusState& s = states[p - from];
                // An MNP sets no flag, so alone it makes no event; it only changes the reach of a
                // position already marked as an indel.
                if (kind == ALLELE_MNP) {
                    if (s.flags & LOCUS_INDEL) {
                        s.farestPos = static_cast<int32>(p0 + r);
                        if (traced(p))
                            fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", p + 1, line->getID(),
                                    s.farestPos);
                    }
                    continue;
                }
                if (kind == ALLELE_SNP || kind == ALLELE_MIXED) {
                    s.flags |= LOCUS_POINT;
                    if (traced(p))
                        fprintf(stderr, "locus:%d set point event by event %s\n", p + 1, line->getID());
                    if (kind == ALLELE_SNP && (s.flags & LOCUS_INDEL)) {
                        s.farestPos = static_cast<int32>(p + 1);
                        if (traced(p))
                            fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", p + 1, line->getID(),
                                    s.farestPos);
                    }
                }
                if (kind == ALLELE_INDEL || kind == ALLELE_MIXED) {
                    s.flags |= LOCUS_INDEL | LOCUS_KNOWN;
                    s.farestPos = static_cast<int32>(p0 + r);
                    if (traced(p))
                        fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", p + 1, line->getID(),
                                s.farestPos);
                }
            }
        }
    }
}

void Realigner::Engine::markReads(Locus from, Locus to)
{
    const Shard& shard = context->shard;
    const bool traceLocus = debugLevel & DEBUG_LOCUS;
    auto traced = [&](Locus p) { return traceLocus && p >= shard.start && p < shard.end; };

    for (const Read* read : list) {
        // The step's reads that reach [from, to) (one covering no base
        // counts as covering one) and say where indels are.
        const Locus reach = read->overlapEnd();
        if (reach <= from || ((static_cast<uint32>(read->xflags) << 16 | read->flag) & kTargetReadMask))
            continue;
        Locus ws = std::max(from, read->pos), we = std::min(to, read->end);
        const int32 t = read->isize;
        const uint16_t f = read->flag;
        // Pairs shorter than a read: past its mate's end a read reads adapter.
        if (t <= 100 && t != 0 && (f & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
            ((f & BAM_FMREVERSE) != 0) == ((f & BAM_FREVERSE) == 0)) {
            // A forward read is cut off at its start plus the template length: at 1000 with length
            // 60, positions from 1060 on are not looked at. A reverse read is cut at its mate's
            // start instead.
            if (!(f & BAM_FREVERSE)) {
                if (static_cast<int64>(read->pos) <= static_cast<int64>(t) + read->mpos)
                    we = static_cast<Locus>(std::min<int64>(we, static_cast<int64>(read->pos) + (t < 0 ? -t : t)));
            } else if (static_cast<int64>(read->mpos) < static_cast<int64>(read->end) - 1) {
                ws = static_cast<Locus>(std::max<int64>(ws, read->mpos));
            }
        }
        if (ws >= we)
            continue;
        const int32 readEnd = static_cast<int32>(read->end);
        auto raise = [&](Locus p, const char* what) {
            LocusState& s = states[p - from];
            if (readEnd > s.farestPos) {
                s.farestPos = readEnd;
                if (what && traced(p))
                    fprintf(stderr, "locus:%d %s by read %s farestPos=%d\n", p + 1, what, read->name, readEnd);
            }
        };
        // The iterator yields blocks [blockRefStart, refCursor) inside [ws, we). Matched blocks
        // set no flag but still raise farestPos, so the reach of an indel counts overlapping reads
        // that do not show the indel themselves.
        CigarBlockIter it;
        CigarBlockIter::init(*read, it, ws, we, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
        while (CigarBlockIter::next(*read, it)) {
            if (it.opClass == CIGAR_CLASS_DEL) {
                for (Locus p = it.blockRefStart; p < it.refCursor; ++p) {
                    states[p - from].flags |= LOCUS_INDEL;
                    raise(p, nullptr);
                    if (traced(p))
                        fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", p + 1, read->name,
                                states[p - from].farestPos);
                }
            } else if (it.opClass == CIGAR_CLASS_MATCH) {
                if (traceLocus) {
                    for (Locus p = it.blockRefStart; p < it.refCursor; ++p)
                        raise(p, "update farestPos");
                } else {
                    // Every aligned base of every read passes here.
                    LocusState* s = states.data() + (it.blockRefStart - from);
                    for (Locus n = it.refCursor - it.blockRefStart; n; --n, ++s)
                        s->farestPos = std::max(s->farestPos, readEnd);
                }
            } else {
                continue;
            }
            // An insertion covers no reference, so it is marked on the last base before it: for
            // 50M2I50M at 100 the block is 100-150 and the mark goes on 149. An empty block has no
            // such base.
            if (it.nextClass == CIGAR_CLASS_INS && it.refCursor <= to && it.refCursor > it.blockRefStart) {
                Locus p = it.refCursor - 1;
                states[p - from].flags |= LOCUS_INDEL | LOCUS_INSERTION;
                raise(p, nullptr);
                if (traced(p))
                    fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", p + 1, read->name,
                            states[p - from].farestPos);
            }
        }
    }
}

void Realigner::Engine::collectEvents(Locus from, Locus to)
{
    const Shard& shard = context->shard;
    const std::vector<Interval>* iv = contigIntervals;
    const bool traceEvent = debugLevel & DEBUG_EVENT;
    for (Locus p = from; p < to; ++p) {
        if (realigner->intervalMode) {
            while (intervalIndex < iv->size() && (*iv)[intervalIndex].end <= p)
                ++intervalIndex;
            if (intervalIndex >= iv->size())
                break;
            if (p < (*iv)[intervalIndex].start) {
                // One less than the start because the loop adds one on continue. The start is
                // above p here, so this cannot fall below 0.
                p = (*iv)[intervalIndex].start - 1;
                continue;
            }
            if (p >= to)
                break;
        }
        const LocusState& s = states[p - from];
        // Positions that reads merely cover have a farestPos but no flag, and give no event.
        if (!(s.flags & (LOCUS_INDEL | LOCUS_POINT)) || s.farestPos == -1)
            continue;
        const bool indel = s.flags & LOCUS_INDEL, point = s.flags & LOCUS_POINT, insertion = s.flags & LOCUS_INSERTION;
        // An insertion lies between p and the next base, so its event stops at p + 1; other marks
        // stop at p itself.
        TargetEvent ev(shard.contig, p, insertion ? p + 1 : p, s.farestPos,
                       (indel ? TargetEvent::INDEL : 0) | (point ? TargetEvent::POINT : 0), s.flags & LOCUS_KNOWN);
        if (traceEvent && p >= shard.start && p < shard.end) {
            fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", shard.contig, ev.start + 1,
                    ev.stop + 1, tf(indel), tf(point), tf(insertion), ev.farestPos);
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", ev.eventStart == -1 ? -1 : ev.eventStart + 1,
                    ev.eventStop == -1 ? -1 : ev.eventStop + 1, ev.farestPos);
        }
        // Events join while the reach of the last one goes past the start of the new one. If the
        // last farestPos is 600, an event starting at 550 is merged and one at 600 opens a new
        // event. Positions come in ascending order, so the last pending event is the only one to
        // compare with.
        if (pending.empty() || pending.back().farestPos < 1 ||
            static_cast<uint32>(pending.back().farestPos) <= ev.start)
            pending.push_back(std::move(ev));
        else
            pending.back().merge(ev);
    }
}
