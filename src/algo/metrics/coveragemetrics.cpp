/*
 * Measures sequencing depth at each reference position, split by read-group tags, and writes a
 * per-locus table plus summaries per interval, group and gene. The constructor parses the options
 * and groups the input read groups into partitions, which later code only reads; init then opens
 * the output and writes its header. An engine handles a shard as beginShard, exec, endShard: exec
 * counts bases per read group, sums them per partition group, and adds to the shard's statistics
 * and temporary text. mergeResult appends that text to the output and folds the statistics into
 * the current interval, so results must arrive in output order with shards of one interval
 * adjacent. finish closes the last interval and writes the remaining tables.
 */
#include "algo/metrics/coveragemetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"
#include "readdata/reads/readclip.h"

namespace {

// The second field is 1 for options whose handler reads a value and 0 for plain switches; the null
// entry ends the table. partition and cov_thresh may be repeated and accumulate, while a repeated
// single-value option keeps the last value.
const OptionEntry coverageOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center\n(default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics");

// Indexed by kind, so the order must follow the KIND_ constants. These words are both the accepted
// partition values and the parts of output file names and header columns, so changing one changes
// all three.
const char* const kindNames[KIND_COUNT] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kindShort[KIND_COUNT] = {"sm", "rg", "lb", "pl", "cn"};

// Letter to LocusCounts column: 0 A, 1 C, 2 G, 3 T, 4 N, 5 D.
struct BaseIndex {
    // Indexed by the base letter as an unsigned byte, hence the casts at the lookups: a plain char
    // may be negative.
    uint8_t of[256];
    BaseIndex()
    {
        // Filling with 4 first makes any letter outside the six, such as R or Y, count as N
        // instead of needing a check in the counting loops.
        memset(of, 4, sizeof of);
        const char* letters = "ACGTND";
        for (int k = 0; k < 6; ++k) {
            of[static_cast<uint8_t>(letters[k])] = static_cast<uint8_t>(k);
            // In ASCII a lower-case letter is 32 above its capital, e.g. A is 65 and a is 97, so
            // both cases share a column.
            of[static_cast<uint8_t>(letters[k] + 32)] = static_cast<uint8_t>(k);
        }
    }
};
const BaseIndex baseIndex;

// The result is null when the read group lacks the tag; buildPartitions turns that into index -1.
const char* readGroupValue(const InputReadGroup& rg, int kind)
{
    switch (kind) {
    case KIND_SAMPLE:
        return rg.SM;
    case KIND_READGROUP:
        return rg.ID;
    case KIND_LIBRARY:
        return rg.LB;
    case KIND_PLATFORM:
        return rg.PL;
    default:
        return rg.CN;
    }
}

// The cell order must match the numbers in BaseIndex, and k must lie in 0 to 5 because it isn't
// checked. The depth field is not reachable here, so callers raise it themselves.
int32* column(LocusCounts& c, int k)
{
    int32* cells[6] = {&c.a, &c.c, &c.g, &c.t, &c.n, &c.d};
    return cells[k];
}

// The mask of a --partition value: "readgroup", or a comma-separated
// combination of the other kinds.
int32 coveragePartitionMask(const std::string& name, const char* value)
{
    std::string text = value;
    // Bit k stands for kindNames[k]: "sample,library" sets bits 0 and 2, giving 1 + 4 = 5.
    // Repeating a word changes nothing, as the bits are ORed.
    int32 mask = 0;
    size_t p = 0;
    while (p < text.size()) {
        size_t comma = text.find(',', p);
        std::string word = text.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        int kind = -1;
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (word == kindNames[k])
                kind = k;
        }
        // An empty word in front of a comma ends up here too, since it matches no name; a single
        // trailing comma does not, because the loop stops at the end of the text.
        if (kind < 0)
            throw std::invalid_argument(
                name + ": unknown partition " + text + "\n" +
                valuesLine("partition", {"sample", "readgroup", "library", "platform", "center"}, true));
        mask |= 1 << kind;
        if (comma == std::string::npos)
            break;
        p = comma + 1;
    }
    // A read group is accepted only as the sole kind, so any other bit next to it is refused.
    if ((mask & (1 << KIND_READGROUP)) && mask != (1 << KIND_READGROUP))
        throw std::invalid_argument(name + ": unsupported partition " + text +
                                    ", readdgroup cannot combine with the others");
    return mask;
}

NamedTimer* timerOf(const char* name)
{
    return findNamedTimer(name);
}

}  // namespace

// ---- Algorithm ----

std::string CoverageMetrics::partitionName(int32 mask)
{
    // Names follow kind order, not the order typed: mask 5 gives "sample_library" for both
    // "sample,library" and "library,sample".
    std::string name;
    for (int k = 0; k < KIND_COUNT; ++k) {
        if (mask & (1 << k)) {
            if (!name.empty())
                name += "_";
            name += kindNames[k];
        }
    }
    return name;
}

std::string CoverageMetrics::summaryFileName(int32 mask, const char* suffix) const
{
    // With output path "out", mask 1 and suffix "summary" this gives "out.sample_summary".
    return outputPath + "." + partitionName(mask) + "_" + suffix;
}

CoverageMetrics::CoverageMetrics(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(coverageOptions);
    // After printing help the object stays without partitions, bins or output path, so it is not
    // fit for a run.
    if (printMetricHelp(*this, "[algo_options] depth", &parser))
        return;
    // The four histogram settings are only collected while parsing and are combined afterwards,
    // because the options may come in any order.
    int32 low = 1, high = 500, binCount = 499;
    bool logScale = true;
    // A set drops repeated partitions and sorts them by mask value, which fixes the order of the
    // partition columns in the output.
    std::set<int32> masks;
    int first = parseMetricOptions(
        parser, argc, argv, name, ": unknown option", false, [&](const char* option, const char* value) {
            std::string o = option;
            if (o == "min_map_qual")
                minMapQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "max_map_qual")
                maxMapQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "min_base_qual")
                minBaseQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "max_base_qual")
                maxBaseQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "count_type") {
                countType = static_cast<int32>(optionInteger(name, option, value));
                // Only 0, 1 and 2 name a way of counting mates; any other
                // value would silently count as 2.
                if (countType < 0 || countType > 2)
                    throw std::invalid_argument(name + ": invalid count_type " + value + " (0, 1 or 2)");
            } else if (o == "gene_list") {
                // Opened while the algorithm is built: a FIFO would block.
                refuseUnseekableInput(value);
                geneListPath = value;
                geneList.reset(new RefSeqGeneList);
                std::vector<Contig> contigs;
                std::map<std::string, int> names;
                std::map<std::string, uint32> lengths;
                // The reference may still be null here, since its presence is only enforced after
                // parsing; the gene list is then loaded without contig lengths.
                if (settings->ref)
                    settings->ref->getContigs(contigs, names);
                for (const Contig& c : contigs)
                    lengths[c.name] = c.length;
                if (!geneList->load(value, settings->ref ? &lengths : nullptr))
                    throw std::invalid_argument(name + ": failed to load " + value);
                // A header alone (or a list of non-coding transcripts) loads:
                // the gene summary then names no gene.
                if (geneList->geneCount() == 0)
                    fprintf(stderr,
                            "Warning: %s: RefSeq file %s gives no gene: it holds no coding transcript (cdsStartStat "
                            "and cdsEndStat incmpl or cmpl, cdsStart below cdsEnd), so every interval counts as "
                            "overlapping no gene\n",
                            name.c_str(), value);
            } else if (o == "overlapping_transcript_count_multiple")
                overlappingTranscriptCountMultiple = true;
            else if (o == "print_base_counts")
                printBaseCounts = true;
            else if (o == "omit_base_output")
                omitBaseOutput = true;
            else if (o == "omit_locus_stat")
                omitLocusStat = true;
            else if (o == "omit_interval_stat")
                omitIntervalStat = true;
            else if (o == "omit_sample_stat")
                omitSampleStat = true;
            else if (o == "include_ref_N")
                includeRefN = true;
            else if (o == "ignore_del_sites")
                ignoreDelSites = true;
            else if (o == "include_del")
                includeDel = true;
            else if (o == "partition") {
                // Each use of the option adds one partition, so two uses give two separate
                // groupings, while one use with a comma list gives a single grouping by the
                // combined key.
                masks.insert(coveragePartitionMask(name, value));
            } else if (o == "cov_thresh")
                covThresholds.push_back(static_cast<int32>(optionInteger(name, option, value)));
            else if (o == "histogram_low")
                low = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "histogram_high")
                high = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "histogram_bin_count")
                binCount = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "histogram_scale") {
                if (!strcmp(value, "log"))
                    logScale = true;
                else if (!strcmp(value, "linear"))
                    logScale = false;
                else
                    throw std::invalid_argument(name + ": unknown histogram_scale " + value + "\n" +
                                                valuesLine("histogram_scale", {"log", "linear"}));
            }
        });
    std::string problem;
    if (!bins.build(low, high, binCount, logScale, problem))
        throw std::invalid_argument(name + ": invalid " + problem);
    outputPath = metricOutputArgument(name, argc, argv, first);
    requireReferenceAndReads(name, settings);
    // Defaults go in only when the user gave no value, so a given threshold replaces 15 instead of
    // joining it.
    if (covThresholds.empty())
        covThresholds.push_back(15);
    // Mask 1 is the bit of kind 0, grouping by sample.
    if (masks.empty())
        masks.insert(1);

    buildPartitions(masks, settings->reads->inputSet->readGroups);
    if (geneList) {
        // Slot 0 is kept for UNKNOWN, so gene g of the list lives at g + 1; code indexing
        // geneCoverage has to keep that shift.
        geneCoverage.resize(geneList->geneCount() + 1);
        geneCoverage[0].name = "UNKNOWN";
        for (size_t g = 0; g < geneList->geneCount(); ++g)
            geneCoverage[g + 1].name = geneList->gene(g).name;
        // emptyStats takes its dimensions from partitions, so this must follow buildPartitions.
        for (GeneCoverage& c : geneCoverage)
            c.stats = emptyStats();
    }
}

// Tag values by kind, indexed in read-group order, and the groups of each
// partition of `masks`.
void CoverageMetrics::buildPartitions(const std::set<int32>& masks, const std::vector<InputReadGroup>& readGroups)
{
    // Tag values by kind, indexed in read-group order.
    std::map<std::string, int32> valueIndex[KIND_COUNT];
    partitionValueNames.assign(KIND_COUNT, std::vector<std::string>());
    groupFields.assign(readGroups.size(), GroupFields());
    // Each distinct tag value gets a number in order of first appearance. Read groups with samples
    // S1, S1, S2 get sample indices 0, 0, 1; a missing tag gets -1 and adds no name.
    for (size_t r = 0; r < readGroups.size(); ++r) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            const char* v = readGroupValue(readGroups[r], k);
            int32 index = -1;
            if (v) {
                // emplace leaves an existing entry alone and returns it, so the name is appended
                // only on first sight and its position always equals the stored index.
                auto ins = valueIndex[k].emplace(v, static_cast<int32>(partitionValueNames[k].size()));
                if (ins.second)
                    partitionValueNames[k].push_back(v);
                index = ins.first->second;
            }
            groupFields[r].fields[k] = index;
        }
    }
    // The groups of each partition in key order: the selected fields
    // compared as signed integers in kind order.
    for (int32 mask : masks) {
        Partition part;
        part.mask = mask;
        std::vector<int32> order(readGroups.size());
        for (size_t r = 0; r < order.size(); ++r)
            order[r] = static_cast<int32>(r);
        // Compares only the kinds chosen by this mask, so read groups that differ in an unselected
        // tag count as equal and share a group. A missing tag, being -1, sorts ahead of present
        // ones.
        auto less = [&](int32 a, int32 b) {
            for (int k = 0; k < KIND_COUNT; ++k) {
                if (!(mask & (1 << k)))
                    continue;
                if (groupFields[a].fields[k] != groupFields[b].fields[k])
                    return groupFields[a].fields[k] < groupFields[b].fields[k];
            }
            return false;
        };
        // Stability keeps read groups with equal keys in input order, so the first one in the
        // input becomes the representative of its group.
        std::stable_sort(order.begin(), order.end(), less);
        part.groupOf.assign(readGroups.size(), -1);
        for (int32 r : order) {
            // After sorting, equal keys are adjacent, so a new group begins exactly when the last
            // representative compares less than this read group.
            if (part.groupFirstReadGroup.empty() || less(part.groupFirstReadGroup.back(), r)) {
                part.groupFirstReadGroup.push_back(r);
                // The sample leads each label even when it isn't part of the mask. Sample S1 with
                // library L2 under mask 5 gives "S1_lb_L2", and a missing tag is written as
                // "null".
                std::string label = groupFields[r].fields[KIND_SAMPLE] >= 0
                                        ? partitionValueNames[KIND_SAMPLE][groupFields[r].fields[KIND_SAMPLE]]
                                        : "null";
                for (int k = KIND_READGROUP; k < KIND_COUNT; ++k) {
                    if (!(mask & (1 << k)))
                        continue;
                    int32 v = groupFields[r].fields[k];
                    label += std::string("_") + kindShort[k] + "_" + (v >= 0 ? partitionValueNames[k][v] : "null");
                }
                part.labels.push_back(label);
            }
            // The read group always belongs to the group opened last. Each read group thus gets
            // exactly one group per partition, and exec can index with groupOf without testing for
            // -1.
            part.groupOf[static_cast<size_t>(r)] = static_cast<int32>(part.groupFirstReadGroup.size()) - 1;
        }
        partitions.push_back(part);
    }
}

// The output is made here, once the driver has checked it against the
// run's inputs, never while the algorithm is built.
void CoverageMetrics::init()
{
    Algo::init();
    output = openStagedFile(outputPath);
    if (!output)
        throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + strerror(errno));
    if (!omitBaseOutput) {
        // The columns here must stay in step with writeLocus: total, one average per partition,
        // then for each group its depth and, if asked for, its base counts.
        std::string header = "Locus\tTotal_Depth";
        for (const Partition& p : partitions)
            header += "\t" + partitionName(p.mask) + "_Average_Depth";
        for (const Partition& p : partitions) {
            for (const std::string& label : p.labels) {
                header += "\t" + label + "_Depth";
                if (printBaseCounts)
                    header += "\t" + label + "_base_counts";
            }
        }
        header += "\n";
        fputs(header.c_str(), output);
    }
}

CoverageMetrics::~CoverageMetrics()
{
    // Only after a failed run: finish closes them otherwise.
    if (output)
        fclose(output);
    for (FILE* f : intervalSummaryFiles) {
        if (f)
            fclose(f);
    }
}

// Gives zeroed statistics shaped like the partitions. The histograms point at this object's bins,
// so the algorithm must outlive the statistics made here. rankStats is left unsized; beginShard
// sizes it when locus statistics are wanted.
CoverageStats CoverageMetrics::emptyStats() const
{
    CoverageStats s;
    s.groupStats.resize(partitions.size());
    for (size_t p = 0; p < partitions.size(); ++p) {
        s.groupStats[p].resize(partitions[p].groupFirstReadGroup.size());
        for (DepthStats& d : s.groupStats[p])
            d.bins = &bins;
    }
    return s;
}

Algo::Engine* CoverageMetrics::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void CoverageMetrics::mergeResult(const Shard& shard, Algo::Result* r)
{
    TimerScope timer(timerOf("CoverageMetrics::merge"));
    // Takes ownership, so the result is freed on each path out of this function, including the
    // throws.
    std::unique_ptr<Result> result(dynamic_cast<Result*>(r));
    if (!result)
        return;
    // An empty path means the shard was run without per-locus output. Text is appended in the
    // order of the calls, which therefore decides the row order of the table.
    if (!result->tmpPath.empty()) {
        FILE* in = fopen(result->tmpPath.c_str(), "r");
        if (!in)
            throw std::invalid_argument(name + ": cannot open file " + result->tmpPath + ", " + strerror(errno));
        char block[16384];
        size_t got;
        while ((got = fread(block, 1, sizeof block, in)) > 0) {
            if (fwrite(block, 1, got, output) != got) {
                // errno is saved first because fclose may overwrite it before the message is
                // built.
                int err = errno;
                fclose(in);
                THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                            outputPath.c_str(), strerror(err));
            }
        }
        fclose(in);
        unlink(result->tmpPath.c_str());
    }
    const Interval* region = shard.regionSpan;
    // Shards cut from one requested region share its span and so add up to one interval. Without a
    // region the shard's own bounds serve as the interval.
    Interval here = region ? *region : Interval{shard.contig, shard.start, shard.end};
    auto sameInterval = [&](const Interval& a, const Interval& b) {
        if (a.start != b.start || a.end != b.end)
            return false;
        // strcmp needs two real strings, so a null contig equals only another null contig.
        if (!a.contig || !b.contig)
            return !a.contig && !b.contig;
        return !strcmp(a.contig, b.contig);
    };
    if (!currentInterval) {
        currentInterval.reset(new Interval(here));
        current = emptyStats();
    }
    // Only the interval in progress is compared. Shards of 1000-2000 may arrive in several pieces,
    // but once another interval has come between, a later piece would open a new interval.
    if (sameInterval(here, *currentInterval)) {
        current.merge(result->stats);
        return;
    }
    // A differing interval means the previous one is complete: it goes into the run total and is
    // finished before its statistics are replaced by the new shard's.
    total.merge(current);
    finishInterval(*currentInterval, current);
    current = std::move(result->stats);
    *currentInterval = here;
}

std::vector<std::string> CoverageMetrics::outputFiles() const
{
    return {outputPath};
}

std::vector<std::string> CoverageMetrics::derivedOutputFiles() const
{
    // The list depends on the partitions alone, not on the omit options or on whether a gene list
    // was given: seven names per partition.
    std::vector<std::string> files;
    for (const Partition& p : partitions)
        for (const char* suffix :
             {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
              "interval_summary", "interval_statistics", "gene_summary"})
            files.push_back(summaryFileName(p.mask, suffix));
    return files;
}

void CoverageMetrics::finish()
{
    // mergeResult finishes an interval only when the next one arrives, so the last one is still
    // open here. Without this step it would be absent from the totals and interval tables.
    if (currentInterval) {
        total.merge(current);
        finishInterval(*currentInterval, current);
        currentInterval.reset();
    }
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    for (size_t p = 0; p < intervalSummaryFiles.size(); ++p)
        closeMetricFile(intervalSummaryFiles[p], "", intervalSummaryPaths[p]);
    writeIntervalStatistics();
    writeGeneSummary();
    closeMetricFile(output, name, outputPath);
}

int64_t CoverageMetrics::Result::memoryFootprint() const
{
    // Never reports below 1024 bytes, however small the statistics are.
    return std::max<int64_t>(1024, static_cast<int64_t>(sizeof(*this)) + stats.bytes());
}

// ---- Engine ----

CoverageMetrics::Engine::Engine(EngineContext* context, CoverageMetrics* algo) : Algo::Engine(context, algo) {}

// Both members are still set only when a shard was begun but not ended, as endShard clears them.
CoverageMetrics::Engine::~Engine()
{
    if (part)
        fclose(part);
    delete result;
}

void CoverageMetrics::Engine::beginShard()
{
    Algo::Engine::beginShard();
    CoverageMetrics* a = owner();
    // Drops a result left by a shard that was begun but never ended.
    delete result;
    result = new Result;
    result->stats = a->emptyStats();
    if (!a->omitLocusStat) {
        // One histogram per rank, not per group: entry j collects the depth of the j-th deepest
        // group at each locus. A partition therefore needs as many ranks as it has groups.
        result->stats.rankStats.resize(a->partitions.size());
        for (size_t p = 0; p < a->partitions.size(); ++p) {
            result->stats.rankStats[p].resize(a->partitions[p].groupFirstReadGroup.size());
            for (DepthHistogram& h : result->stats.rankStats[p])
                h.bins = &a->bins;
        }
    }
    if (a->omitBaseOutput)
        return;
    int fd = -1;
    // The text goes to a temporary file named after the output path. tmpPath travels with the
    // result, and mergeResult copies the file and then removes it.
    result->tmpPath = tempfile(a->outputPath, 0, &fd);
    part = fdopen(fd, "w");
    if (!part) {
        // close may change errno, so the cause of the failure is kept first.
        int err = errno;
        close(fd);
        throw std::runtime_error(a->name + ": Cannot open file " + result->tmpPath + ", " + strerror(err));
    }
}

Algo::Result* CoverageMetrics::Engine::endShard()
{
    if (part) {
        FILE* f = part;
        // Cleared before anything can throw, so the destructor doesn't close the same stream a
        // second time.
        part = nullptr;
        // writeLocus doesn't look at fwrite's result; a failed write shows up here through fflush
        // or ferror. The first error is the one reported, and a close error counts only if there
        // was none before.
        int err = fflush(f) != 0 || ferror(f) ? errno : 0;
        if (fclose(f) != 0 && !err)
            err = errno;
        if (err)
            THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n",
                        partOfOutput(owner()->outputPath, result->tmpPath).c_str(), strerror(err));
    }
    // Ownership passes to the caller; clearing the member keeps the destructor and the next
    // beginShard from deleting it.
    Result* r = result;
    result = nullptr;
    return r;
}

// Both bounds are inclusive, so a quality equal to the minimum or the maximum passes.
bool CoverageMetrics::Engine::mapqOk(const Read& read) const
{
    const CoverageMetrics* a = owner();
    return read.mapq >= a->minMapQual && read.mapq <= a->maxMapQual;
}

// Prepares a walk over the read's blocks inside [from, end) and loads the first one. Clipping to
// the step is what keeps every later index into counts in range.
void CoverageMetrics::Engine::startWalk(const Read& read, Locus from, Locus end, Walk& w) const
{
    Locus s = std::max(from, read.pos), e = std::min(end, read.end);
    uint16_t flag = read.flag;
    // Short inserts: bases past the end of the sequenced fragment are left
    // out (adapter read-through).
    if ((flag & BAM_FPAIRED) && !(flag & (BAM_FUNMAP | BAM_FMUNMAP)) &&
        static_cast<bool>(flag & BAM_FREVERSE) != static_cast<bool>(flag & BAM_FMREVERSE) && read.isize != 0 &&
        read.isize <= 100) {
        // isize is signed, and the right-hand mate normally has a negative one. A reverse read
        // loses the bases before its mate's start: with pos 990 and mpos 1000 it counts from 1000.
        // A forward read loses those past the fragment: pos 1000 and isize 80 stop it at 1080 even
        // if it aligns to 1100.
        if (flag & BAM_FREVERSE) {
            if (static_cast<int64>(read.mpos) + 1 < static_cast<int64>(read.end))
                s = std::max<int64>(s, read.mpos);
        } else if (static_cast<int64>(read.pos) <= static_cast<int64>(read.mpos) + read.isize) {
            int64 limit = static_cast<int64>(read.pos) + (read.isize < 0 ? -read.isize : read.isize);
            e = static_cast<Locus>(std::min<int64>(e, limit));
        }
    }
    w.read = &read;
    w.windowStart = s;
    w.windowEnd = e;
    w.has = false;
    // Trimming can leave s beyond e; the max turns that into an empty range, and the walk then
    // stays without a block. Only match and deletion blocks are requested.
    CigarBlockIter::init(read, w.it, s, std::max(s, e), CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    if (s < e)
        nextBlock(w);
}

// Moves to the next block that covers at least one reference position. At the end it leaves has
// false, which is the condition the counting loops test.
bool CoverageMetrics::Engine::nextBlock(Walk& w) const
{
    w.has = false;
    while (CigarBlockIter::next(*w.read, w.it)) {
        if (w.it.refCursor <= w.it.blockRefStart)
            continue;
        w.block.start = w.it.blockRefStart;
        w.block.end = w.it.refCursor;
        w.block.readStart = w.it.blockReadStart;
        w.block.deletion = w.it.opClass == CIGAR_CLASS_DEL;
        w.has = true;
        return true;
    }
    return false;
}

// Counts one block of a single read. Mapping quality is tested again because countPair passes in
// mates that exec hasn't filtered. The block must not start before `from`, which startWalk
// ensures.
void CoverageMetrics::Engine::countBlock(const Read& read, const Block& b, Locus from)
{
    if (!mapqOk(read) || b.end <= b.start)
        return;
    const CoverageMetrics* a = owner();
    // Cells are offsets from the start of the step: with from 1000, a block starting at 1005
    // begins at cell 5 of its read group's row.
    LocusCounts* c = counts[static_cast<size_t>(read.readGroup->index)].data() + (b.start - from);
    // Deleted positions have no base or base quality, so only mapping quality applies. They always
    // raise d, but raise depth only with includeDel; ignoreDelSites comes first and suppresses
    // both.
    if (b.deletion) {
        if (a->ignoreDelSites)
            return;
        for (Locus p = b.start; p < b.end; ++p, ++c) {
            ++c->d;
            c->depth += a->includeDel;
        }
        return;
    }
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    int32 i = b.readStart;
    // The test on i stops at the end of the stored sequence, so a CIGAR longer than the bases
    // doesn't read past them.
    for (Locus p = b.start; p < b.end && i < read.length; ++p, ++c, ++i) {
        int q = quals[i];
        if (q < a->minBaseQual || q > a->maxBaseQual)
            continue;
        ++*column(*c, baseIndex.of[static_cast<uint8_t>(bases[i])]);
        ++c->depth;
    }
}

// Counts an overlap of two mates at most once per position. [a, b) must lie inside both blocks,
// since the read offsets are derived from it.
void CoverageMetrics::Engine::countPairBlock(const Read& first, const Block& fb, const Read& second, const Block& sb,
                                             Locus a, Locus b, Locus from)
{
    const CoverageMetrics* alg = owner();
    bool firstOk = mapqOk(first), secondOk = mapqOk(second);
    if (!firstOk && !secondOk)
        return;
    const char* fBases = first.bases();
    const char* sBases = second.bases();
    const uint8_t* fQuals = first.quals();
    const uint8_t* sQuals = second.quals();
    for (Locus p = a; p < b; ++p) {
        int32 fi = fb.readStart + static_cast<int32>(p - fb.start);
        int32 si = sb.readStart + static_cast<int32>(p - sb.start);
        // Mates that disagree add nothing at this position, even if only one of them would pass
        // the quality limits, because the comparison comes before those tests.
        if (fi >= first.length || si >= second.length || fBases[fi] != sBases[si])
            continue;
        const Read* by = nullptr;
        int32 at = 0;
        // The first read is preferred and the second steps in only when the first fails. With a
        // minimum base quality of 20, matching bases of quality 10 and 30 count once, through the
        // second read and in its read group.
        if (firstOk && fQuals[fi] >= alg->minBaseQual && fQuals[fi] <= alg->maxBaseQual) {
            by = &first;
            at = fi;
        } else if (secondOk && sQuals[si] >= alg->minBaseQual && sQuals[si] <= alg->maxBaseQual) {
            by = &second;
            at = si;
        }
        if (!by)
            continue;
        LocusCounts& c = counts[static_cast<size_t>(by->readGroup->index)][p - from];
        ++*column(c, baseIndex.of[static_cast<uint8_t>(by->bases()[at])]);
        ++c.depth;
    }
}

// Walks both mates side by side so that shared matched positions are counted once. Blocks 100-150
// and 120-170 give 100-120 from the first read, 120-150 as overlap, then 150-170 from the second.
// Each round consumes at least part of a block, so the loop ends.
void CoverageMetrics::Engine::countPair(const Read& first, const Read& second, Locus from, Locus end)
{
    Walk f, s;
    startWalk(first, from, end, f);
    startWalk(second, from, end, s);
    bool sameStart = first.pos == second.pos;
    while (f.has || s.has) {
        // Deletions are counted for their own read and never paired, so a deletion present in both
        // mates adds to d twice. Past this test the second walk certainly has a block.
        if (!s.has || (f.has && f.block.deletion)) {
            countBlock(first, f.block, from);
            nextBlock(f);
            continue;
        }
        if (!f.has || s.block.deletion) {
            countBlock(second, s.block, from);
            nextBlock(s);
            continue;
        }
        if (f.block.end <= s.block.start) {
            countBlock(first, f.block, from);
            nextBlock(f);
            continue;
        }
        if (s.block.end <= f.block.start) {
            countBlock(second, s.block, from);
            nextBlock(s);
            continue;
        }
        Locus a = std::max(f.block.start, s.block.start), b = std::min(f.block.end, s.block.end);
        // a is the larger of the two starts, so at most one of these two leading pieces exists.
        if (f.block.start < a)
            countBlock(first, Block{f.block.start, a, f.block.readStart, false}, from);
        if (s.block.start < a)
            countBlock(second, Block{s.block.start, a, s.block.readStart, false}, from);
        Block fo{a, b, f.block.readStart + static_cast<int32>(a - f.block.start), false};
        Block so{a, b, s.block.readStart + static_cast<int32>(a - s.block.start), false};
        // Here the overlap is credited to the first read alone, without comparing bases or falling
        // back to the mate when the first read's quality fails.
        if (owner()->countType == 1 || sameStart)
            countBlock(first, fo, from);
        else
            countPairBlock(first, fo, second, so, a, b, from);
        // The read offset has to move before the block start, as the step length is measured from
        // the old start. Whatever extends past b stays as a shorter block for the next round.
        f.block.readStart += static_cast<int32>(b - f.block.start);
        f.block.start = b;
        s.block.readStart += static_cast<int32>(b - s.block.start);
        s.block.start = b;
        // Both walks advance when the blocks end at the same position.
        if (f.block.start >= f.block.end)
            nextBlock(f);
        if (s.block.start >= s.block.end)
            nextBlock(s);
    }
}

void CoverageMetrics::Engine::exec(Locus from, Locus to)
{
    CoverageMetrics* a = owner();
    const Shard& shard = context->shard;
    spanStart = to;
    size_t readGroups = a->groupFields.size();
    size_t span = to > from ? to - from : 0;
    // counts[r][i] holds read group r at position from + i. It is zeroed for each step, so a read
    // reaching over a step boundary is counted piecewise, clipped to each step.
    counts.resize(readGroups);
    for (std::vector<LocusCounts>& c : counts)
        c.assign(span, LocusCounts{0, 0, 0, 0, 0, 0, 0});
    int got;
    {
        TimerScope timer(timerOf("fetch_ref"));
        ref.resize(span);
        got = span ? fetchReferenceOrThrow(context->ref, a->name, shard.contig, from, to, ref.data()) : 0;
    }
    // A step beyond the contig end counts nothing.
    if (got <= 0)
        return;
    // The reference may deliver fewer bases than asked for near the contig end; the rest of the
    // step then takes no part in counting.
    Locus end = from + static_cast<Locus>(got);
    fetched.clear();
    pairs.clear();
    {
        TimerScope timer(timerOf("fetch"));
        context->reads->fetchReads(from, end, 0x704, fetched);
    }
    // With count type 0 no pairs are looked for, so overlapping mates are counted as independent
    // reads and both add depth.
    if (a->countType != 0) {
        TimerScope timer(timerOf("find_overlaps"));
        takeOverlappingMatePairs(fetched, pairs);
    }
    {
        TimerScope timer(timerOf("doc"));
        Walk w;
        for (const Read* r : fetched) {
            if (!mapqOk(*r))
                continue;
            for (startWalk(*r, from, end, w); w.has; nextBlock(w))
                countBlock(*r, w.block, from);
        }
        // pairs is a flat list with mates next to each other, so the iterator moves twice per
        // round: once in the body and once in the loop header.
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            const Read* first = *it++;
            countPair(*first, **it, from, end);
        }
    }
    // All later work uses only counts and ref, so the reads can be handed back before the
    // statistics are built.
    context->reads->recycle(fetched);
    context->reads->recycle(pairs);

    CoverageStats& stats = result->stats;
    // Sized on the engine's first use only, as the partitions stay fixed once the algorithm is
    // constructed.
    if (groupSums.size() != a->partitions.size()) {
        groupSums.resize(a->partitions.size());
        for (size_t p = 0; p < a->partitions.size(); ++p)
            groupSums[p].resize(a->partitions[p].groupFirstReadGroup.size());
    }
    for (Locus p = from; p < end; ++p) {
        size_t i = p - from;
        char base = ref[i];
        bool acgt = base == 'A' || base == 'C' || base == 'G' || base == 'T' || base == 'a' || base == 'c' ||
                    base == 'g' || base == 't';
        // Skipped sites get no output row and aren't in loci either, so they don't pull averages
        // down. Any reference letter other than A, C, G or T in either case is treated this way
        // unless includeRefN is set.
        if (!acgt && !a->includeRefN)
            continue;
        int64 totalDepth = 0;
        for (size_t r = 0; r < readGroups; ++r)
            totalDepth += counts[r][i].depth;
        ++stats.loci;
        stats.depthSum += totalDepth;
        // The sums for all partitions are completed first because writeLocus prints every
        // partition in one row; merging this loop with the one below would print stale values.
        for (size_t q = 0; q < a->partitions.size(); ++q) {
            std::vector<LocusCounts>& sums = groupSums[q];
            std::fill(sums.begin(), sums.end(), LocusCounts{0, 0, 0, 0, 0, 0, 0});
            const std::vector<int32>& groupOf = a->partitions[q].groupOf;
            for (size_t r = 0; r < readGroups; ++r) {
                const LocusCounts& c = counts[r][i];
                LocusCounts& s = sums[static_cast<size_t>(groupOf[r])];
                s.depth += c.depth;
                s.a += c.a;
                s.c += c.c;
                s.g += c.g;
                s.t += c.t;
                s.n += c.n;
                s.d += c.d;
            }
        }
        if (part)
            writeLocus(shard.contig, p, i, totalDepth);
        for (size_t q = 0; q < a->partitions.size(); ++q) {
            std::vector<LocusCounts>& sums = groupSums[q];
            std::vector<DepthStats>& groupStats = stats.groupStats[q];
            for (size_t g = 0; g < sums.size(); ++g)
                groupStats[g].add(sums[g].depth);
            if (a->omitLocusStat)
                continue;
            rankScratch.resize(sums.size());
            for (size_t g = 0; g < sums.size(); ++g)
                rankScratch[g] = sums[g].depth;
            std::sort(rankScratch.begin(), rankScratch.end());
            std::vector<DepthHistogram>& ranks = stats.rankStats[q];
            // The sort is ascending, so reading from the back gives rank 0 the deepest group:
            // depths 5, 20, 11 put 20 in rank 0, 11 in rank 1 and 5 in rank 2.
            for (size_t j = 0; j < rankScratch.size(); ++j)
                ranks[j].add(rankScratch[rankScratch.size() - 1 - j]);
        }
    }
}

// Writes one table row from groupSums, which must already hold this locus.
void CoverageMetrics::Engine::writeLocus(const char* contig, Locus p, size_t i, int64 totalDepth)
{
    (void)i;
    const CoverageMetrics* a = owner();
    // The string is a member, so its storage is reused from row to row.
    line.clear();
    char cell[64];
    line += contig;
    // Positions are 0-based internally and 1-based in the table: p 999 is written as 1000.
    snprintf(cell, sizeof cell, ":%u\t%ld", p + 1, static_cast<long>(totalDepth));
    line += cell;
    for (size_t q = 0; q < a->partitions.size(); ++q) {
        size_t groups = groupSums[q].size();
        // The average is over groups, not positions: a total depth of 45 in a partition of two
        // groups gives 22.50. The cast avoids integer division.
        snprintf(cell, sizeof cell, "\t%.2f", groups ? static_cast<double>(totalDepth) / groups : 0.0);
        line += cell;
    }
    for (size_t q = 0; q < a->partitions.size(); ++q) {
        for (const LocusCounts& s : groupSums[q]) {
            snprintf(cell, sizeof cell, "\t%d", s.depth);
            line += cell;
            if (!a->printBaseCounts)
                continue;
            snprintf(cell, sizeof cell, "\tA:%d C:%d G:%d T:%d N:%d ", s.a, s.c, s.g, s.t, s.n);
            line += cell;
            // The deletion count joins the same column as the bases, right after the trailing
            // space, so the number of columns doesn't depend on includeDel.
            if (a->includeDel) {
                snprintf(cell, sizeof cell, "D:%d", s.d);
                line += cell;
            }
        }
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), part);
}
