/*
 * Tabulates read coverage against reference GC content and registers the algorithm that does so.
 * The constructor turns the options into an ordered list of groups, and that order is the shared
 * index into the metric's counts and reported and the values held in groupsOfReadGroup. Engines
 * add windows and reads to a shard's metric, merge sums the raw counts, and finish calls finalize
 * to derive the table rows and summary values. finalize has to come after the last merge and
 * before lines or summaryLines, since groups stay unreported until then.
 */
#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// The constructor's callback matches these names as strings and takes whatever is neither summary
// nor accum_level as also_ignore_duplicates, so a new entry needs a branch of its own there.
const OptionEntry gcBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias");

// Groups store pointers to these four arrays, and groupKey, levelLabel and groupCells compare the
// pointers, not the text. An AccumulationGroup whose level points to an equal string elsewhere
// would get the wrong key and label.
const char levelAll[] = "ALL_READS";
const char levelSample[] = "SAMPLE";
const char levelLibrary[] = "LIBRARY";
const char levelReadGroup[] = "READ_GROUP";

NamedTimer* handleTimer()
{
    // The lookup by name runs once, on the first call; later calls reuse the pointer.
    static NamedTimer* t = findNamedTimer("gc_handle");
    return t;
}

// A read group's key at a level; "unknown" when its header lacks the tag.
std::string groupKey(const InputReadGroup& rg, const char* level)
{
    // Callers handle levelAll before they come here, because it would fall into the read group
    // branch. Read groups that lack the tag all get the same key and so are pooled in one group.
    const char* v = nullptr;
    if (level == levelSample)
        v = rg.SM;
    else if (level == levelLibrary)
        v = rg.LB;
    else
        v = rg.PU ? rg.PU : rg.ID;
    return v ? v : "unknown";
}

const char* levelLabel(const char* level)
{
    if (level == levelSample)
        return "Sample";
    if (level == levelLibrary)
        return "Library";
    if (level == levelReadGroup)
        return "Read Group";
    return "All Reads";
}

}  // namespace

ReadMetrics* GCBiasMetricMetricBuilder::create() const
{
    return new GCBiasMetric(this);
}

// params->groups must already be set, because both vectors take their length from it. Entry g of
// each belongs to group g of that list.
GCBiasMetric::GCBiasMetric(const GCBiasMetricMetricBuilder* params)
    : params(params), counts(params->groups->size()), reported(params->groups->size(), 0)
{}

void GCBiasMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)read;
    (void)ref;
    throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

// Adds raw counts only; rows, dropouts and the other derived values are not combined, so merging
// belongs before finalize. The windows are added once per metric, not per group. A metric of
// another type makes the cast throw std::bad_cast.
void GCBiasMetric::merge(const ReadMetrics& other)
{
    const GCBiasMetric& o = dynamic_cast<const GCBiasMetric&>(other);
    for (int g = 0; g <= 100; ++g)
        windows[g] += o.windows[g];
    for (size_t k = 0; k < counts.size() && k < o.counts.size(); ++k) {
        GCBiasCounts& c = counts[k];
        const GCBiasCounts& oc = o.counts[k];
        for (int g = 0; g <= 100; ++g) {
            c.readStarts[g] += oc.readStarts[g];
            c.bases[g] += oc.bases[g];
            c.errors[g] += oc.errors[g];
        }
        c.totalClusters += oc.totalClusters;
        c.alignedReads += oc.alignedReads;
    }
}

void GCBiasMetric::reset()
{
    memset(windows, 0, sizeof windows);
    // A fresh object also clears the rows and the finalized flag, without which a later finalize
    // would skip the group and keep old values.
    for (GCBiasCounts& c : counts)
        c = GCBiasCounts();
    std::fill(reported.begin(), reported.end(), 0);
}

// Turns one group's raw counts into detail rows, dropouts and range coverages. All of them are
// measured against m, the mean number of read starts per window: 200 reads over 1000 windows give
// m = 0.2.
void GCBiasMetric::finalizeGroup(GCBiasCounts& c)
{
    c.finalized = true;
    int64 totalWindows = 0, totalReads = 0;
    for (int g = 0; g <= 100; ++g) {
        totalWindows += windows[g];
        totalReads += c.readStarts[g];
    }
    // The rows stay empty here, which makes finalize leave the group out of both tables.
    if (totalReads == 0)
        return;
    double m = static_cast<double>(totalReads) / static_cast<double>(totalWindows);
    c.rows.reserve(101);
    for (int g = 0; g <= 100; ++g) {
        // A GC value without windows gets no row, which also keeps the divisions below from a zero
        // divisor.
        if (windows[g] == 0)
            continue;
        GCDetailRow r;
        r.gc = g;
        r.windows = windows[g];
        r.readStarts = c.readStarts[g];
        r.meanBaseQuality = 0;
        // Errors per base on the Phred scale: 5 errors in 5000 bases are a rate of 0.001 and give
        // 30. The lower bound of 1e-20 limits the result to 200, and a GC value without errors
        // keeps 0.
        if (c.errors[g] != 0) {
            double rate = std::max(static_cast<double>(c.errors[g]) / static_cast<double>(c.bases[g]), 1e-20);
            r.meanBaseQuality = static_cast<int>(std::lround(-10.0 * std::log10(rate)));
        }
        // With m = 0.2, 30 reads over 100 windows give a coverage of 30 / 100 / 0.2 = 1.5, and an
        // error bar of sqrt(30) / 100 / 0.2, about 0.27.
        r.normalizedCoverage = static_cast<double>(r.readStarts) / static_cast<double>(r.windows) / m;
        r.errorBarWidth = std::sqrt(static_cast<double>(r.readStarts)) / static_cast<double>(r.windows) / m;
        c.rows.push_back(r);
    }
    for (const GCDetailRow& r : c.rows) {
        // The share of windows less the share of reads, in percentage points. A GC value with 30%
        // of the windows and 20% of the reads adds 10 to its dropout; one with more reads than its
        // share adds nothing and does not offset the others. GC 50 counts towards both dropouts.
        double d = (static_cast<double>(r.windows) / static_cast<double>(totalWindows) -
                    static_cast<double>(r.readStarts) / static_cast<double>(totalReads)) *
                   100;
        if (d <= 0)
            continue;
        if (r.gc <= 50)
            c.atDropout += d;
        if (r.gc >= 50)
            c.gcDropout += d;
    }
    // Both bounds are inclusive, and the order is that of the GC_NC columns in summaryTitle.
    static const int rangeLow[5] = {0, 20, 40, 60, 80}, rangeHigh[5] = {19, 39, 59, 79, 100};
    for (int k = 0; k < 5; ++k) {
        double starts = 0, wins = 0;
        for (int g = rangeLow[k]; g <= rangeHigh[k]; ++g) {
            if (windows[g] == 0)
                continue;
            starts += static_cast<double>(c.readStarts[g]);
            wins += static_cast<double>(windows[g]);
        }
        // Reads found over reads expected at the mean rate: 50 reads over 400 windows with m = 0.2
        // give 50 / 80 = 0.625. A range without windows gives 0.
        c.gcNc[k] = wins > 0 ? starts / (wins * m) : 0;
    }
}

// The finalized flag keeps a second call from appending the rows and adding the dropouts again.
void GCBiasMetric::finalize()
{
    for (size_t k = 0; k < counts.size(); ++k) {
        if (!counts[k].finalized)
            finalizeGroup(counts[k]);
        reported[k] = !counts[k].rows.empty();
    }
}

// The true form has no trailing tab because the value cells begin with one. The false form ends
// each of its three cells with a tab and fills only the one of the group's own level, so an
// all-reads group gives three empty cells.
std::string GCBiasMetric::groupCells(size_t g, bool beforeValues) const
{
    const AccumulationGroup& group = (*params->groups)[g];
    if (beforeValues)
        return std::string(levelLabel(group.level)) + "\t" + (group.unique ? "UNIQUE" : "ALL");
    std::string cells;
    for (const char* level : {levelSample, levelLibrary, levelReadGroup})
        cells += (group.level == level ? group.name : std::string()) + "\t";
    return cells;
}

void GCBiasMetric::titles(std::vector<std::string>& out) const
{
    // The columns have to keep the order in which lines prints them; the closing tab matches the
    // one that ends each row.
    out.assign(1, "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
                  "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
}

void GCBiasMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    out.assign(1, std::vector<std::string>());
    char cell[256];
    for (size_t g = 0; g < counts.size(); ++g) {
        if (!reported[g])
            continue;
        std::string head = groupCells(g, true), tail = groupCells(g, false);
        for (const GCDetailRow& r : counts[g].rows) {
            // Only numbers pass through the fixed buffer. The group's name is joined as a string,
            // so its length cannot cut a row short.
            snprintf(cell, sizeof cell, "\t%d\t%" PRId64 "\t%" PRId64 "\t%d\t%lf\t%lf\t", r.gc, r.windows, r.readStarts,
                     r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth);
            out[0].push_back(head + cell + tail);
        }
    }
}

void GCBiasMetric::summaryTitle(std::string& out) const
{
    out = "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
          "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t";
}

void GCBiasMetric::summaryLines(std::vector<std::string>& out) const
{
    out.clear();
    char cell[512];
    for (size_t g = 0; g < counts.size(); ++g) {
        if (!reported[g])
            continue;
        const GCBiasCounts& c = counts[g];
        snprintf(cell, sizeof cell, "\t%d\t%" PRId64 "\t%" PRId64 "\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t",
                 params->windowSize, c.totalClusters, c.alignedReads, c.atDropout, c.gcDropout, c.gcNc[0], c.gcNc[1],
                 c.gcNc[2], c.gcNc[3], c.gcNc[4]);
        out.push_back(groupCells(g, true) + cell + groupCells(g, false));
    }
}

int64 GCBiasMetric::size() const
{
    return static_cast<int64>(sizeof(*this) + counts.capacity() * sizeof(GCBiasCounts));
}

// ---- Algorithm ----

GCBias::GCBias(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(gcBiasOptions);
    // After help there is no metric and no group, which is why finish checks for an empty metrics
    // list.
    if (printHelp("--summary gc_summary.txt gc_metrics.txt", &parser))
        return;
    // Owned here until addMetric takes it, so an exception thrown by the checks below frees it.
    std::unique_ptr<GCBiasMetricMetricBuilder> builder(new GCBiasMetricMetricBuilder);
    builder->levels.insert(levelAll);
    bool haveSummary = false;
    int first = parseMetricOptions(
        parser, argc, argv, name, ": invalid option ", true, [&](const char* option, const char* value) {
            if (!strcmp(option, "summary")) {
                summaryPath = value;
                haveSummary = true;
            } else if (!strcmp(option, "accum_level")) {
                // The list given replaces the default, and a repeated option replaces the earlier
                // one.
                builder->levels.clear();
                std::string text = value;
                size_t p = 0;
                for (;;) {
                    size_t comma = text.find(',', p);
                    // At the last piece comma is npos, and substr cuts the oversized length at the
                    // end of the text. "SAMPLE,LIBRARY" gives SAMPLE at p = 0, then LIBRARY at p =
                    // 7; a trailing comma leaves an empty piece, which is rejected.
                    const std::string level = text.substr(p, comma - p);
                    // A misspelt level gave no group of its own
                    // and no word about it.
                    if (level != levelAll && level != levelSample && level != levelLibrary && level != levelReadGroup)
                        throw std::invalid_argument(name + ": invalid accum_level " + value +
                                                    " (levels are ALL_READS, SAMPLE, "
                                                    "LIBRARY, READ_GROUP)");
                    builder->levels.insert(level);
                    if (comma == std::string::npos)
                        break;
                    p = comma + 1;
                }
            } else {
                builder->alsoIgnoreDuplicates = true;
            }
        });
    const char* path = metricOutputArgument(name, argc, argv, first);
    requireReferenceAndReads(name, settings);
    if (!haveSummary)
        throw std::invalid_argument(name + ": missing option --summary");
    outputPath = path;
    // Both tables are written by the same run, so one path for the two would mix or overwrite
    // them.
    if (sameOutputFile(summaryPath, outputPath))
        throw std::invalid_argument(name + ": summary file " + summaryPath + " is the output file " + outputPath);

    // The groups: all reads, then per level asked for, each key at its
    // first read group; each also without duplicates when asked.
    const std::vector<InputReadGroup>& readGroups = settings->reads->inputSet->readGroups;
    groupsOfReadGroup.assign(readGroups.size(), std::vector<int>());
    // Adds the group with duplicates first and then, if asked for, its twin without them. The
    // level has to be one of the four constants, as its pointer is stored.
    auto add = [&](const char* level, const std::string& key) {
        for (bool unique : {false, true}) {
            if (unique && !builder->alsoIgnoreDuplicates)
                continue;
            groups.push_back(AccumulationGroup{level, unique, key});
        }
    };
    // Added whatever accum_level says: SAMPLE alone still gives the all-reads group ahead of the
    // samples.
    add(levelAll, "All Reads");
    for (const char* level : {levelSample, levelLibrary, levelReadGroup}) {
        if (!builder->levels.count(level))
            continue;
        std::set<std::string> seen;
        for (const InputReadGroup& rg : readGroups) {
            std::string key = groupKey(rg, level);
            if (seen.insert(key).second)
                add(level, key);
        }
    }
    // Resolved once here so that the engine does no string comparison per read. Two read groups of
    // the one sample S1, at level SAMPLE with also_ignore_duplicates, both get groups 0 to 3: all
    // reads and S1, each with and without duplicates.
    for (size_t r = 0; r < readGroups.size(); ++r) {
        for (size_t g = 0; g < groups.size(); ++g) {
            if (groups[g].level == levelAll || groupKey(readGroups[r], groups[g].level) == groups[g].name)
                groupsOfReadGroup[r].push_back(static_cast<int>(g));
        }
    }
    // The builder points at this object's own list, which has to be complete by now and keep its
    // size, because metrics are sized from it.
    builder->groups = &groups;
    addMetric(builder.release());
}

GCBias::~GCBias()
{
    // Only after a failed run: finish has closed it otherwise.
    if (summary) {
        fclose(summary);
        discardOutput(summaryPath);
    }
}

std::vector<std::string> GCBias::outputFiles() const
{
    std::vector<std::string> files = ReadMetricsAlgo::outputFiles();
    files.push_back(summaryPath);
    return files;
}

// The outputs are made here, once the driver has checked them against the
// run's inputs, never while the algorithm is built.
void GCBias::init()
{
    ReadMetricsAlgo::init();
    summary = openMetricFile(summaryPath);
}

// The summary needs finalised values, and the base class's finish comes last because it writes the
// detail table from the same metric. The summary is closed even when there is no metric.
void GCBias::finish()
{
    if (!metrics.empty()) {
        GCBiasMetric& m = dynamic_cast<GCBiasMetric&>(*metrics[0]);
        m.finalize();
        std::string title;
        std::vector<std::string> lines;
        m.summaryTitle(title);
        m.summaryLines(lines);
        if (summary) {
            fprintf(summary, "%s\n", title.c_str());
            for (const std::string& l : lines)
                fprintf(summary, "%s\n", l.c_str());
            fputc('\n', summary);
        }
    }
    closeMetricFile(summary, name, summaryPath);
    ReadMetricsAlgo::finish();
}

Algo::Engine* GCBias::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// ---- Engine ----

int GCBias::Engine::windowGC(int64 i) const
{
    // This width has to agree with w in processReads and with the builder's windowSize, which is
    // only printed.
    const int64 w = 100;
    // No window at position 0 or within the contig's last 100 bases.
    if (i < 1 || i >= contigLength - w || i < bufferStart || i + w > bufferStart + bufferLength)
        return -1;
    int64 k = i - bufferStart;
    // Each count is the difference of two running totals, so a window costs the same whatever its
    // width. Up to 4 N are accepted and stay in the divisor: totals of 10 and 52 at the two ends
    // give GC 42 with or without N.
    if (nBefore[k + w] - nBefore[k] > 4)
        return -1;
    return static_cast<int>(std::min<int64>(100, 100 * static_cast<int64>(gcBefore[k + w] - gcBefore[k]) / w));
}

// Walks the alignment block by block: a 3-base insertion, a 2-base deletion and one mismatch make
// 6 errors.
int64 GCBias::Engine::countMismatchesWithInsDel(const Read& read) const
{
    int64 errors = 0;
    const char* bases = read.bases();
    int32 length = read.length;
    CigarBlockIter it;
    // The walk ends with the fetched reference, so the pointer into the buffer does not run past
    // it. processReads has already lowered the buffer's start to the read's position.
    Locus end = static_cast<Locus>(std::min<int64>(read.end, bufferStart + bufferLength));
    CigarBlockIter::init(read, it, read.pos, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
    while (CigarBlockIter::next(read, it)) {
        // A CIGAR claiming more bases than the read holds stops at its last.
        int32 readEnd = std::min(it.readCursor, length);
        if (it.opClass == CIGAR_CLASS_INS) {
            // An insertion that starts beyond the read's last base would give a negative length,
            // hence the bound at 0.
            errors += std::max(0, readEnd - it.blockReadStart);
        } else if (it.opClass == CIGAR_CLASS_DEL) {
            errors += it.refCursor - it.blockRefStart;
        } else {
            const char* ref = buffer.data() + (it.blockRefStart - bufferStart);
            for (int32 i = it.blockReadStart; i < readEnd; ++i, ++ref) {
                char b = bases[i], r = *ref;
                // '[' follows 'Z' in ASCII, so this turns lower-case letters into upper case
                // before the comparison.
                if (b >= '[')
                    b = static_cast<char>(b - 0x20);
                if (r >= '[')
                    r = static_cast<char>(r - 0x20);
                errors += b != r;
            }
        }
    }
    return errors;
}

void GCBias::Engine::processReads(std::list<Read*>& reads, Locus windowStart, Locus stepEnd, Locus windowEnd)
{
    (void)windowStart;
    (void)windowEnd;
    const int64 w = 100;
    GCBias* gc = static_cast<GCBias*>(algo);
    GCBiasMetric& metric = static_cast<GCBiasMetric&>(*shardMetrics[0]);
    const Shard& shard = context->shard;
    // Without a real contig and its reference no window is counted, yet the reads below still add
    // to the cluster and aligned totals.
    bool placed = context->ref && shard.contig && !isNoCoor(shard.contig) && context->contig;
    // An empty buffer makes windowGC return -1, so a step that fetches nothing cannot use the
    // reference of the step before.
    bufferLength = 0;

    if (placed) {
        contigLength = context->contig->length;
        // The step's window starts, and the windows and aligned bases of its
        // reads: the reference is fetched from the lowest of them.
        int64 from = std::max<int64>(stepFrom, shard.start), to = std::min<int64>(stepEnd, shard.end);
        int64 lo = from, hi = to + w;
        for (const Read* r : reads) {
            if ((r->flag & BAM_FUNMAP) || r->length == 0)
                continue;
            // A forward read at 1000 uses the window from 1001, a reverse read ending at 1150 the
            // one from 1050. The read loop below repeats this formula, and the two have to stay
            // alike or the window may lie outside the buffer.
            int64 ws = (r->flag & BAM_FREVERSE) ? static_cast<int64>(r->end) - w : static_cast<int64>(r->pos) + 1;
            if (ws >= 1) {
                lo = std::min(lo, ws);
                hi = std::max(hi, ws + w);
            }
            lo = std::min<int64>(lo, r->pos);
            hi = std::max<int64>(hi, r->end);
        }
        hi = std::min(hi, contigLength);
        if (lo < hi) {
            buffer.assign(static_cast<size_t>(hi - lo), 0);
            int got =
                context->ref->fetch(shard.contig, static_cast<uint32>(lo), static_cast<uint32>(hi), buffer.data());
            if (got < 0) {
                // The algorithm's own text, whole for the scripts that look
                // for it; the reference's cause on a line of its own.
                std::string cause = context->ref->fetchFailure(algo->name, shard.contig, static_cast<uint32>(lo),
                                                               static_cast<uint32>(hi));
                if (cause.compare(0, 7, "Error: ") == 0)
                    cause.erase(0, 7);
                throw std::runtime_error(ERROR_TEXT("cannot fetch ref in contig %s\n", shard.contig) + cause);
            }
            bufferStart = lo;
            // The length actually fetched, which keeps windowGC from using the zero padding after
            // a short fetch.
            bufferLength = got;
            // One entry more than there are bases, so that a window ending at the last base still
            // has a total to subtract from.
            gcBefore.resize(static_cast<size_t>(got) + 1);
            nBefore.resize(static_cast<size_t>(got) + 1);
            gcBefore[0] = nBefore[0] = 0;
            for (int k = 0; k < got; ++k) {
                char b = buffer[static_cast<size_t>(k)];
                gcBefore[k + 1] = gcBefore[k] + (b == 'C' || b == 'G');
                nBefore[k + 1] = nBefore[k] + (b == 'N');
            }
        }
        // Each window start of the shard once, over the shard's steps.
        for (int64 i = from; i < to; ++i) {
            int g = windowGC(i);
            if (g >= 0)
                ++metric.windows[g];
        }
    }

    TimerScope timer(handleTimer());
    for (const Read* r : reads) {
        if (r->length == 0)
            continue;
        uint16_t flag = r->flag;
        // A pair counts once, through its first read; an unpaired read counts for itself. Unmapped
        // reads are included.
        bool cluster = !((flag & BAM_FPAIRED) && !(flag & BAM_FREAD1));
        bool mapped = !(flag & BAM_FUNMAP);
        int gcValue = -1;
        // -1 means not counted yet. The alignment is walked at most once per read, and only if
        // some group needs the result.
        int64 errors = -1;
        if (mapped && placed) {
            int64 ws = (flag & BAM_FREVERSE) ? static_cast<int64>(r->end) - w : static_cast<int64>(r->pos) + 1;
            gcValue = windowGC(ws);
        }
        const std::vector<int>& groups = gc->groupsOfReadGroup[static_cast<size_t>(r->readGroup->index)];
        for (int g : groups) {
            // Leaves the duplicate out of all the group's counts, the clusters included.
            if (gc->groups[static_cast<size_t>(g)].unique && (flag & BAM_FDUP))
                continue;
            GCBiasCounts& c = metric.counts[static_cast<size_t>(g)];
            c.totalClusters += cluster;
            if (!mapped)
                continue;
            c.alignedReads += 1;
            // Windows not computed (N-rich, before position 1, near the
            // contig end) credit no GC value.
            if (gcValue < 0)
                continue;
            if (errors < 0)
                errors = countMismatchesWithInsDel(*r);
            c.readStarts[gcValue] += 1;
            // The full read length, so the error rate in finalizeGroup is per read base and not
            // per aligned base.
            c.bases[gcValue] += r->length;
            c.errors[gcValue] += errors;
        }
    }
}
