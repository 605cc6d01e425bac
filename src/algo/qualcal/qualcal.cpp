/*
 * Runs the counting, merging and plotting of recalibration tables. The constructor parses the
 * options, settles the mode and, for a merge, already adds up the partial tables. In a counting
 * run each engine counts into its own tables step by step in exec, and destroyEngine adds them to
 * the shared tables under the mutex, so engines must be destroyed before finish writes the result.
 * A plot run does no counting; finish loads each given table and writes its rows as CSV.
 */
#include "algo/qualcal/qualcal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/algo/partialrun.h"
#include "algo/qualcal/readqualcal.h"
#include "algo/qualcal/recaltable.h"
#include "base/outputstage.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

const OptionEntry qualCalOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"cycle_val_max", 1, 0, "maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Cycle cells of one read group must stay countable in the partial form's
// 32-bit cell count.
constexpr long kMaxCycleLimit = 3000000;

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

}  // namespace

QualCal::QualCal(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    modeMask = 1u << JOB_TRAVERSAL;
    runCommandLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(qualCalOptions);
    if (printUsageForHelp(
            *this,
            "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
            "  driver --algo %s --plot [plot_options] plot.txt\n\n",
            &parser))
        return;
    std::string before, after, qcal;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "known_sites")) {
            // Opened while the algorithm is built: a FIFO would block.
            refuseUnseekableInput(optarg);
            knownSites.push_back(optarg);
            // Without a reference, as in a merge or plot run, there is nothing to compare the
            // contigs with and the check is skipped.
            if (settings->ref && !checkVcfContigs(settings->ref, optarg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + redactSecrets(optarg) +
                                            " are not compatible with reference");
        } else if (!strcmp(option, "merge")) {
            merge = true;
        } else if (!strcmp(option, "plot")) {
            plot = true;
        } else if (!strcmp(option, "before")) {
            before = optarg;
        } else if (!strcmp(option, "after")) {
            after = optarg;
        } else if (!strcmp(option, "qcal")) {
            qcal = optarg;
        } else if (!strcmp(option, "cycle_val_max")) {
            char* end;
            // strtol sets errno only on failure, so an old value must be cleared first. The test
            // below then refuses empty text, trailing characters, overflow and values outside 1 to
            // 3000000.
            errno = 0;
            long v = strtol(optarg, &end, 10);
            if (end == optarg || *end || errno || v < 1 || v > kMaxCycleLimit)
                throw std::invalid_argument(std::string("QualCal: invalid cycle_val_max ") + optarg);
            tables.setMaxCycle(static_cast<int>(v));
        }
    }
    // Must follow the option loop, since it depends on whether --merge was seen.
    outputPath = outputArgument(*this, argc, argv, merge);
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL | 1u << JOB_NON_TRAVERSAL;
    if (settings->jobMode == JOB_NON_TRAVERSAL) {
        if (!merge && !plot)
            throw std::invalid_argument(
                "QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        if (merge && plot)
            throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
        if (plot) {
            if (!before.empty())
                plotInputs.push_back({before, "Before"});
            if (!after.empty())
                plotInputs.push_back({after, "After"});
            if (!qcal.empty())
                plotInputs.push_back({qcal, "QCal"});
            if (plotInputs.empty())
                throw std::invalid_argument("QualCal: no input for plot");
            // Leaves the shared tables empty: finish sees that plotInputs is filled and writes the
            // CSV instead of a table.
            return;
        }
        // The first argument after the options is the output; the partial tables start behind it.
        std::vector<std::string> partials(argv + optind + 1, argv + argc);
        if (partials.empty())
            throw std::invalid_argument("QualCal: no partial files for merge");
        // The whole merge happens here, so only the writing is left to finish.
        mergePartials(partials);
        return;
    }
    if (merge)
        throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
    if (plot)
        throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    const std::vector<InputReadGroup>& groups = settings->reads->inputSet->readGroups;
    // Registers the read groups before engines exist, because engines only look them up. A group
    // without a platform is not registered, and its reads are not counted.
    for (const InputReadGroup& g : groups) {
        if (g.PL)
            tables.getRGId(g.ID, g.PU, g.PL);
        else
            fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), g.ID);
    }
    if (groups.empty()) {
        fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
        // Not an error: the run goes on with empty tables and without opening the known sites.
        return;
    }
    if (knownSites.empty())
        fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                name.c_str());
    for (const std::string& path : knownSites) {
        // One reader per file is opened here and serves as the source from which each engine makes
        // its own copy.
        knownSiteReaders.emplace_back(new VCFCache(path.c_str()));
        // Known sites are read as VCF: a record that is none would mask
        // other bases than it says.
        knownSiteReaders.back()->requireSoundRecords();
        warnRecordsOutsideReference(settings->ref, path, name);
    }
}

QualCal::~QualCal() {}

void QualCal::mergePartials(const std::vector<std::string>& paths)
{
    // Repeated and unseekable inputs are refused before the first table is read, so no counts are
    // added from a list that cannot be merged.
    checkPartsGivenOnce(name, paths);
    for (const std::string& path : paths)
        refuseUnseekableInput(path);
    std::vector<PartialTableRun> told(paths.size());
    bool named = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Adds the part's counts to the shared tables and notes in told[i] which run it says it
        // came from.
        readPartialTable(tables, paths[i], i == 0, &told[i]);
        named = named || !told[i].commandLine.empty();
    }
    // Tables written before runs were named in them are taken as they are;
    // once one names its run, every part must, and all the same run's.
    if (!named)
        return;
    PartialRunSet runs(name);
    for (size_t i = 0; i < paths.size(); ++i) {
        PartialRun run;
        run.parse(told[i].commandLine);
        runs.add(paths[i], run);
    }
    // The contigs told by the first part stand for the whole run when gaps are looked for.
    runs.warnGaps(told.front().contigs);
}

std::vector<std::string> QualCal::outputFiles() const
{
    return {outputPath};
}

std::vector<std::string> QualCal::inputFiles() const
{
    std::vector<std::string> files = knownSites;
    for (const auto& input : plotInputs)
        files.push_back(input.first);
    return files;
}

// What a --shard run's partial table says of its run.
PartialTableRun QualCal::partialRun() const
{
    PartialTableRun run;
    // Outside a --shard run the description stays empty, so the table names no run.
    if (settings->jobMode != JOB_SHARDED_TRAVERSAL)
        return run;
    run.commandLine = runCommandLine;
    if (settings->reads)
        for (const Contig& c : settings->reads->inputSet->contigs)
            run.contigs.emplace_back(c.name, static_cast<long>(c.length));
    return run;
}

void QualCal::finish()
{
    // Only the plot branch of the constructor fills plotInputs, so a merge and both kinds of
    // counting run write a table here. A sharded run writes the partial form.
    if (!plotInputs.empty())
        writePlotCsv();
    else
        writeRecalTable(tables, outputPath, settings->jobMode == JOB_SHARDED_TRAVERSAL, partialRun());
}

// Writes the rows of all plot inputs to a staged file, which is completed only after every write
// and the close have succeeded. Any failure discards it and throws.
void QualCal::writePlotCsv()
{
    FILE* out = openStagedFile(outputPath);
    if (!out)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", redactSecrets(outputPath).c_str(),
                    strerror(errno));
    fputs("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
          "AverageReportedQuality,Accuracy,Recalibration\n",
          out);
    try {
        for (const auto& input : plotInputs) {
            // Tables are loaded one at a time and freed before the next, so only one is held in
            // memory.
            ReadQualCal table(input.first, true);
            table.init(false);
            std::ostringstream rows;
            table.writePlotRows(rows, input.second);
            const std::string text = rows.str();
            // The result needs no test here: a failed write sets the stream's error flag, which
            // ferror reports below.
            fwrite(text.data(), 1, text.size(), out);
        }
    } catch (...) {
        // A table that cannot be loaded must not leave the stream open or a half-written output
        // behind.
        fclose(out);
        discardOutput(outputPath);
        throw;
    }
    bool failed = fflush(out) != 0 || ferror(out);
    // Saved at once, because the fclose that follows may change errno.
    int err = errno;
    // fclose stands first in the condition so that the file is closed even after a failed flush;
    // its own error counts only when there was none before.
    if (fclose(out) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) {
        discardOutput(outputPath);
        THROW_ERROR(std::runtime_error, "Failed to write to file %s: %s\n", redactSecrets(outputPath).c_str(),
                    strerror(err ? err : EIO));
    }
    completeOutput(outputPath);
}

// Shard results carry nothing, since the counts stay in the engine's tables until destroyEngine.
// The result is owned here and only has to be freed.
void QualCal::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    delete result;
}

Algo::Engine* QualCal::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void QualCal::destroyEngine(Algo::Engine* engine)
{
    // Declared before the lock, so the engine is freed after the mutex is released, and also when
    // merging throws.
    std::unique_ptr<Algo::Engine> owned(engine);
    if (Engine* e = dynamic_cast<Engine*>(engine)) {
        std::lock_guard<std::mutex> lock(mutex);
        tables.mergeCounts(e->tables);
    }
}

QualCal::Engine::Engine(EngineContext* context, QualCal* algo) : Algo::Engine(context, algo)
{
    // The engine starts with the same read groups as the shared tables and counts into its own
    // copy, so exec needs no lock.
    tables.copyRegistry(algo->tables);
    tables.tooWideWarned = &algo->tooWideWarned;
    // Engines are made on several threads at once: look up, never register.
    const AlignQualBase& lookup = algo->tables;
    if (context->reads) {
        const std::vector<InputReadGroup>& groups = context->reads->inputSet->readGroups;
        // Groups without a platform or with an index out of range keep -1, which marks their reads
        // as not counted.
        readGroupTable.assign(groups.size(), -1);
        for (const InputReadGroup& g : groups)
            if (g.PL && g.index >= 0 && static_cast<size_t>(g.index) < groups.size())
                readGroupTable[static_cast<size_t>(g.index)] = lookup.getRGId(g.ID, g.PU, g.PL);
    }
    // Each engine needs its own copies, because setContig and advance move a reader along with the
    // engine's shard.
    for (const auto& reader : algo->knownSiteReaders)
        known.emplace_back(new VCFCache(*reader));
}

QualCal::Engine::~Engine()
{
    // Gives back the reads of the last step, which no later exec will recycle.
    if (context->reads)
        context->reads->recycle(fetched);
}

void QualCal::Engine::beginShard()
{
    Algo::Engine::beginShard();
    for (auto& k : known)
        k->setContig(context->shard.contig);
}

Algo::Result* QualCal::Engine::endShard()
{
    return new Result;
}

// Counts one step in four timed stages: choose the reads, fetch the reference under them, collect
// the known sites there, then hand all of it to countStep. A step with no usable read or no
// reference ends early and adds nothing.
void QualCal::Engine::exec(Locus from, Locus to)
{
    static NamedTimer* const fetchReadsTimer = findNamedTimer("fetch_reads");
    static NamedTimer* const fetchRefTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchVcfTimer = findNamedTimer("fetch_vcf");
    static NamedTimer* const updateTimer = findNamedTimer("update");
    // Reads before `to` may go: the next step counts from there on.
    spanStart = to;
    // Reads that start before this position are left out below, so a read reaching into the step
    // from an earlier one is not counted again.
    const Locus lowest = stepReadCutoff(context->shard, from);
    const uint32_t contigLength = context->contig ? context->contig->length : 0;
    // Each range starts inside out, so the first kept read sets both ends, and p0 >= e0 afterwards
    // means that no read was kept.
    Locus p0 = to, e0 = from, windowStart = to, windowEnd = from;
    // These pointers refer to reads in fetched, so they are dropped before those reads are
    // recycled.
    kept.clear();
    {
        TimerScope timer(fetchReadsTimer);
        context->reads->recycle(fetched);
        context->reads->fetchReads(from, to, 0xC0704, fetched);
        PreparedRead p;
        for (const Read* read : fetched) {
            // Mapping quality 0 means the place is ambiguous and 255 that no quality is available,
            // so mismatches there say little about the bases.
            if (read->mapq == 0 || read->mapq == 255 || read->pos < lowest)
                continue;
            if (!tables.prepareRead(*read, contigLength, p) || p.gap)
                continue;
            kept.push_back(read);
            p0 = std::min(p0, read->pos);
            e0 = std::max(e0, read->end);
            windowStart = std::min(windowStart, p.baqStart);
            windowEnd = std::max(windowEnd, p.baqEnd);
        }
    }
    if (p0 >= e0)
        return;
    // The windows for BAQ can reach beyond the reads on both sides, so the reference must cover
    // the wider of the two ranges.
    const Locus r0 = std::min(windowStart, p0), r1 = std::max(windowEnd, e0);
    int got;
    {
        TimerScope timer(fetchRefTimer);
        // One byte more than the range, all zero, so the fetched text stays terminated even when
        // fewer bases come back.
        refBuffer.assign(static_cast<size_t>(r1 - r0) + 1, 0);
        // An unknown contig or a read error would silently drop the step's
        // counts: they end the run.
        got = fetchReferenceOrThrow(context->ref, algo->name, context->shard.contig, r0, r1, refBuffer.data());
    }
    if (got == 0)
        return;
    // Sites are needed only where the reference was delivered: with r0 = 1000, e0 = 1300 and got =
    // 250 the end is 1250.
    const Locus a1 = std::min<Locus>(e0, r0 + static_cast<Locus>(got));
    {
        TimerScope timer(fetchVcfTimer);
        sites.clear();
        // The range for sites is one base wider on each side, but does not go below 0.
        const Locus h = p0 > 0 ? p0 - 1 : 0, g = a1 + 1;
        for (auto& k : known) {
            lines.clear();
            k->advance(h, g);
            k->fetch(h, g, lines);
            for (const VCFLine* line : lines) {
                if (line->end <= h)
                    continue;
                // Ending the loop here relies on the lines being ordered by position.
                if (line->pos >= g)
                    break;
                // Sites are clipped to the range and stored relative to p0, so they can begin at
                // -1: with p0 = 1000, a site from 995 to 1000 becomes (-1, 0). Sites from several
                // files are simply appended and may overlap or be out of order.
                Locus s = std::max<Locus>(line->pos, h), e = std::min<Locus>(line->end, g);
                if (s < e)
                    sites.emplace_back(static_cast<int32_t>(s - p0), static_cast<int32_t>(e - p0));
            }
        }
    }
    TimerScope timer(updateTimer);
    // The second argument is the offset of p0 in refBuffer, which begins at r0 and not at the
    // first read.
    tables.countStep(p0, static_cast<int64_t>(p0 - r0), refBuffer.data(), got, sites, kept, contigLength,
                     readGroupTable);
}
