/*
 * Pairs the records of evaluation and comparison VCF tracks position by position and tallies the
 * pairs into a stratified report. The constructor turns options into ordered track lists, and
 * init, which must run before any engine is made, fixes the stratifiers, the evaluators and the
 * size of the flat cell table. An engine then collects the lines of a step, matches those that
 * share a position and counts the pairs into its own cells. endShard hands these cells to a
 * result, mergeResult folds them into the totals, and finish writes the totals out as tables.
 */
#include "algo/varcal/varianteval/varianteval.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "algo/algo/optionfile.h"
#include "algo/algo/optionparser.h"
#include "algo/varcal/vcfinput.h"
#include "algo/varcal/varianteval/evalrecord.h"
#include "algo/varcal/varianteval/evaluators.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace vareval {

namespace {

const OptionEntry evaluatorOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "__INTERNAL__");

typedef VariantEvaluator::SitePair SitePair;

// One stratum per track: the pair's track index of one half.
class TrackStratifier : public VariantEvaluator::Stratifier {
public:
    // `names` is copied, so the stratum index equals the track index for as long as the list
    // passed in has its final order.
    TrackStratifier(const char* label, const std::vector<std::string>& names, bool evalHalf)
        : label(label), names(names), evalHalf(evalHalf)
    {}
    const char* name() const override { return label; }
    const std::vector<std::string>& strata() const override { return names; }
    // Sets at most one bit. A track index outside the list, such as a negative one, leaves all
    // bits clear, and the engine's count then drops the pair.
    void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override
    {
        bits.assign(names.size(), 0);
        const int32_t track = evalHalf ? pair.eval.track : pair.comp.track;
        if (track >= 0 && static_cast<size_t>(track) < bits.size())
            bits[static_cast<size_t>(track)] = 1;
    }

private:
    const char* label;
    std::vector<std::string> names;
    bool evalHalf;
};

// A single stratum that every pair falls into. With a radix of 1 it adds a column to the report
// but leaves the number of combinations and their indices unchanged.
class JexlExpression : public VariantEvaluator::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& strata() const override { return names; }
    void stratify(const SitePair&, std::vector<uint8_t>& bits) const override { bits.assign(1, 1); }

private:
    std::vector<std::string> names{"none"};
};

// Sets two bits for every pair: "all", and one of "known" or "novel". A pair is therefore counted
// in two cells per evaluator, and the "all" row covers the other two.
class Novelty : public VariantEvaluator::Stratifier {
public:
    explicit Novelty(const std::vector<int32_t>& knownTracks) : known(knownTracks) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& strata() const override { return names; }
    void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override
    {
        bits.assign(3, 0);
        bits[0] = 1;
        // Known needs both halves present and the comparison track listed. A comparison record
        // that no evaluation record claimed is thus novel even when it comes from a known track.
        // The binary search relies on `known` being in ascending order.
        const bool isKnown =
            pair.eval.line && pair.comp.line && std::binary_search(known.begin(), known.end(), pair.comp.track);
        bits[isKnown ? 1 : 2] = 1;
    }

private:
    std::vector<int32_t> known;
    std::vector<std::string> names{"all", "known", "novel"};
};

// Tracks of one kind by name: the path and its reader, opened and checked
// as the option is read (null without a reference).
struct Track {
    std::string path;
    std::unique_ptr<VCFCache> cache;
};
typedef std::map<std::string, Track> TrackMap;

// A track name stands in the report's tab-separated rows, so it must be a
// word of its own: not empty, no blank, tab, line break or other control
// byte.
void checkTrackName(const VariantEvaluator& algo, const std::string& trackName)
{
    if (trackName.empty())
        throw std::invalid_argument(algo.name + ": --name needs a track name");
    // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 names, compare greater than
    // a blank and pass, where a signed char would be negative and be refused.
    for (unsigned char c : trackName)
        if (c <= ' ' || c == 0x7f)
            throw std::invalid_argument(algo.name + ": track name \"" + trackName +
                                        "\" holds a blank, tab, line break or control character");
}

// A name given to two files of one kind kept the last and dropped the other
// without a word: refused.
void addTrack(const VariantEvaluator& algo, TrackMap& tracks, const std::string& trackName, const char* option,
              const char* path, bool strict)
{
    // Evaluation and comparison tracks live in separate maps, so one name may serve once in each.
    // --dbsnp shares the comparison map under the name "dbsnp", so a --comp file given that name
    // clashes with it.
    auto it = tracks.find(trackName);
    if (it != tracks.end())
        throw std::invalid_argument(algo.name + ": track " + trackName + " is given twice (" + it->second.path +
                                    " and " + path + " by --" + option + "): name each with --name");
    Track& t = tracks[trackName];
    t.cache = openOptionFile(option, path, [&] { return openVcfInput(algo.settings->ref, algo.name, path, strict); });
    t.path = path;
}

// A --known value that names no comparison track (a path, a typo) made
// every site "novel" without a word.
void refuseUnknownKnown(const VariantEvaluator& algo, const std::set<std::string>& knownNames, const TrackMap& comps)
{
    // Throws at the first unmatched name in set order. The message lists the tracks that do exist
    // with their paths, so a path given in place of a name can be spotted.
    for (const std::string& known : knownNames) {
        if (comps.count(known))
            continue;
        std::string tracks;
        for (const auto& t : comps)
            tracks += (tracks.empty() ? "" : ", ") + t.first + " (" + t.second.path + ")";
        if (tracks.empty())
            throw std::invalid_argument(algo.name + ": --known " + known +
                                        " names no comparison track: there is none (give --comp or --dbsnp)");
        throw std::invalid_argument(algo.name + ": --known " + known +
                                    " names no comparison track: --known takes a track's name, and the tracks are " +
                                    tracks);
    }
}

}  // namespace

}  // namespace vareval

using namespace vareval;

// ---- Algorithm ----

VariantEvaluator::VariantEvaluator(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    // When usage is printed the constructor returns early, with no tracks and no output path. That
    // is why init and finish also turn back in the help mode.
    OptionParser parser;
    parser.addTable(evaluatorOptions);
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                          "[algo_options] --eval eval.vcf report.txt\n\n",
                          &parser))
        return;
    TrackMap comps, evals;
    std::set<std::string> knownNames;
    // Stays in force until another --name replaces it: "--name a --comp x --eval y" names both
    // tracks a, each in its own map. While it is empty, the option's own name is used.
    std::string trackName;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "name")) {
            checkTrackName(*this, optarg);
            trackName = optarg;
            continue;
        }
        // A --known value names a comparison track ("--dbsnp d.vcf --known
        // dbsnp"): read as a VCF, as the tracks' paths are, no name could be
        // given, so it is kept as the name it is.
        if (!strcmp(option, "known")) {
            knownNames.insert(optarg);
            continue;
        }
        // A dbSNP file may hold contigs the reference lacks.
        if (!strcmp(option, "dbsnp"))
            addTrack(*this, comps, "dbsnp", option, optarg, false);
        else if (!strcmp(option, "comp"))
            addTrack(*this, comps, trackName.empty() ? "comp" : trackName, option, optarg, true);
        else
            addTrack(*this, evals, trackName.empty() ? "eval" : trackName, option, optarg, true);
    }
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (evals.empty())
        throw std::invalid_argument(name + ": no evaluation track");
    // Checked after the whole command line is read, because --known may stand before the --comp or
    // --dbsnp that it names.
    refuseUnknownKnown(*this, knownNames, comps);
    // The map's name order becomes the track numbering. For tracks "b" and "a", given in that
    // order, "a" gets index 0 and "b" index 1. The index is taken before the name is pushed, so
    // `knownTracks` comes out ascending, as Novelty's binary search requires.
    for (auto& t : comps) {
        if (knownNames.count(t.first))
            knownTracks.push_back(static_cast<int32_t>(compNames.size()));
        compNames.push_back(t.first);
        compPaths.push_back(t.second.path);
    }
    for (const auto& t : evals) {
        evalNames.push_back(t.first);
        evalPaths.push_back(t.second.path);
    }
    // The caches are moved in the same map order as the names, so that cache t, name t and path t
    // belong to the same track. The engine uses its cache index as the track index of a record.
    for (auto& t : evals)
        evalCaches.push_back(std::move(t.second.cache));
    for (auto& t : comps)
        compCaches.push_back(std::move(t.second.cache));
}

VariantEvaluator::~VariantEvaluator() {}

std::vector<std::string> VariantEvaluator::inputFiles() const
{
    std::vector<std::string> files = evalPaths;
    files.insert(files.end(), compPaths.begin(), compPaths.end());
    return files;
}

void VariantEvaluator::init()
{
    // A sharded run would write a complete-looking report from the counts
    // of its own shards only: refused by the base mode check.
    Algo::init();
    if (settings->jobMode == JOB_HELP)
        return;
    // Created before the evaluators, which are given the address of its `processedLoci`. Replacing
    // `totals` later without making the evaluators anew would leave them with a dangling pointer.
    totals.reset(new Result);
    stratifiers.clear();
    // This order sets the report's columns and the weight of each stratifier in the cell index,
    // the first being most significant. Engines size their scratch by this list, so it has to be
    // complete before createEngine is called.
    stratifiers.emplace_back(new TrackStratifier("CompRod", compNames, false));
    stratifiers.emplace_back(new TrackStratifier("EvalRod", evalNames, true));
    stratifiers.emplace_back(new JexlExpression);
    stratifiers.emplace_back(new Novelty(knownTracks));
    evaluators = makeVariantEvaluators(&totals->processedLoci);
    // Evaluators times the strata of each stratifier. With 2 comparison tracks, 1 evaluation
    // track, "none" and the 3 novelty strata there are 2 * 1 * 1 * 3 = 6 combinations, so 6 cells
    // per evaluator. Without a comparison track the product is 0, and exec then skips matching and
    // counting.
    cellCount = static_cast<uint32_t>(evaluators.size());
    strataNames.clear();
    for (const auto& s : stratifiers) {
        strataNames.push_back(s->strata());
        cellCount *= static_cast<uint32_t>(s->strata().size());
    }
    totals->cells.assign(cellCount, nullptr);
}

Algo::Engine* VariantEvaluator::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// Takes ownership of `result`, which is freed on every return path. Counters are moved or merged
// cell by cell into `totals`.
void VariantEvaluator::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    totals->processedLoci += r->processedLoci;
    const size_t n = std::min(r->cells.size(), totals->cells.size());
    const size_t k = evaluators.size();
    for (size_t i = 0; i < n; ++i) {
        // A reference to the slot itself, so that nulling it below also clears the result's entry.
        // Otherwise the destructor of Result would delete counters that `totals` now owns, or that
        // were already deleted here.
        Evaluation*& source = r->cells[i];
        if (!source)
            continue;
        if (!totals->cells[i]) {
            totals->cells[i] = source;
        } else {
            // Cells are laid out as c * k + e, so i % k recovers the evaluator that made the
            // counters. With 4 evaluators, cell 9 belongs to evaluator 1 of combination 2.
            evaluators[i % k]->merge(&totals->cells[i], &source);
            delete source;
        }
        source = nullptr;
    }
}

void VariantEvaluator::writeReport(FILE* out) const
{
    const size_t k = evaluators.size();
    const size_t combinations = k ? cellCount / k : 0;
    fprintf(out, "#:GATKReport.v1.1:%zu\n", k);
    // Stratum indices of each combination: mixed radix, first stratifier
    // most significant.
    std::vector<size_t> digit(stratifiers.size());
    // The inverse of the index computed in count. With radices 2, 1, 1, 3, combination 4 gives 4 %
    // 3 = 1 for the last digit and leaves 1; the two radices of 1 give 0 and still leave 1; the
    // first digit is 1 % 2 = 1.
    auto strataOf = [&](size_t c) {
        for (size_t s = stratifiers.size(); s-- > 0;) {
            const size_t base = strataNames[s].size();
            digit[s] = c % base;
            c /= base;
        }
    };
    for (size_t e = 0; e < k; ++e) {
        const Evaluator& ev = *evaluators[e];
        const std::vector<Column>& columns = ev.columns();
        // The header carries the row count ahead of the rows, so the rows are counted first. This
        // must skip the same null cells as the printing loop below, or the header would disagree
        // with the table.
        int rows = 0;
        for (size_t c = 0; c < combinations; ++c)
            rows += totals->cells[c * k + e] ? ev.rowCount() : 0;
        fprintf(out, "#:GATKTable:%d:%d:", static_cast<int>(1 + stratifiers.size() + columns.size()), rows);
        // fputs does no formatting, so a literal "%s:" is written as the column's format in the
        // header. The loop runs once more than there are stratifiers, for the leading column that
        // repeats the table's name.
        for (size_t s = 0; s <= stratifiers.size(); ++s)
            fputs("%s:", out);
        for (const Column& col : columns)
            fprintf(out, "%s:", col.format);
        fputs(";\n", out);
        fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
        fputs(ev.name(), out);
        for (const auto& s : stratifiers)
            fprintf(out, "\t%s", s->name());
        for (const Column& col : columns)
            fprintf(out, "\t%s", col.name);
        fputc('\n', out);
        for (size_t c = 0; c < combinations; ++c) {
            // A combination that never saw a pair has no counters and gets no rows, rather than
            // rows of zeros. A table without any counters still prints its header lines.
            const Evaluation* counters = totals->cells[c * k + e];
            if (!counters)
                continue;
            strataOf(c);
            for (int r = 0; r < ev.rowCount(); ++r) {
                fputs(ev.name(), out);
                for (size_t s = 0; s < stratifiers.size(); ++s)
                    fprintf(out, "\t%s", strataNames[s][digit[s]].c_str());
                // No tab is written between the last stratum and this call, so the separators of
                // the evaluator's own columns are left to print.
                ev.print(out, counters, r);
                fputc('\n', out);
            }
        }
        fputc('\n', out);
    }
}

void VariantEvaluator::finish()
{
    if (settings->jobMode == JOB_HELP)
        return;
    FILE* out = openStagedFile(outputPath);
    if (!out) {
        perror(outputPath.c_str());
        throw std::invalid_argument("VariantEvaluator: failed to open output file");
    }
    // Write errors are not checked call by call. They stay in the stream's error flag, or surface
    // when the buffer is flushed and closed below.
    writeReport(out);
    int err = 0;
    if (fflush(out) != 0)
        err = errno;
    bool failed = err != 0 || ferror(out);
    // fclose stands first in the condition so that the stream is closed even after a failed flush.
    // The first error number is kept, and EIO stands in when only the stream's flag tells of a
    // failure.
    if (fclose(out) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (failed) {
        discardOutput(outputPath);
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(),
                    strerror(err ? err : EIO));
    }
    // Reached only once the stream has been flushed and closed without error; the failing path
    // discards the output instead.
    completeOutput(outputPath);
    evalCaches.clear();
    compCaches.clear();
}

// ---- Result ----

VariantEvaluator::Result::~Result()
{
    for (Evaluation* e : cells)
        delete e;
}

int64_t VariantEvaluator::Result::memoryFootprint() const
{
    size_t bytes = sizeof(*this) + cells.capacity() * sizeof(Evaluation*);
    for (const Evaluation* e : cells)
        bytes += e ? e->bytes() : 0;
    // Never reports less than 1024 bytes, even for a result whose cells are all null.
    return std::max<int64_t>(1024, static_cast<int64_t>(bytes));
}

// ---- Engine ----

VariantEvaluator::Engine::Engine(EngineContext* context, VariantEvaluator* algo)
    : Algo::Engine(context, algo), owner(algo)
{
    // Setting the contig and advancing change a cache's state, so each engine works on its own
    // copies, made in track order so that the indices keep their meaning.
    for (const auto& c : algo->evalCaches)
        evalCaches.emplace_back(new VCFCache(*c));
    for (const auto& c : algo->compCaches)
        compCaches.emplace_back(new VCFCache(*c));
    bits.resize(algo->stratifiers.size());
    setBits.resize(algo->stratifiers.size());
    digit.resize(algo->stratifiers.size());
}

VariantEvaluator::Engine::~Engine()
{
    for (Evaluation* e : cells)
        delete e;
}

void VariantEvaluator::Engine::beginShard()
{
    Algo::Engine::beginShard();
    for (auto& c : evalCaches)
        c->setContig(context->shard.contig);
    for (auto& c : compCaches)
        c->setContig(context->shard.contig);
    processedLoci = 0;
    // Frees counters left by a shard that never reached endShard. After a normal endShard the
    // table is empty and there is nothing to delete.
    for (Evaluation* e : cells)
        delete e;
    cells.assign(owner->cellCount, nullptr);
}

Algo::Result* VariantEvaluator::Engine::endShard()
{
    Result* r = new Result;
    r->processedLoci = processedLoci;
    r->cells = std::move(cells);
    // A moved-from vector has no guaranteed content. Clearing it makes sure that neither
    // beginShard nor the destructor deletes counters the result now owns.
    cells.clear();
    processedLoci = 0;
    return r;
}

// Fills `pending` with one half-filled pair per line whose position lies in [from, to);
// evaluatePosition supplies the other half.
void VariantEvaluator::Engine::collect(Locus from, Locus to)
{
    pending.clear();
    uint32_t order = 0;
    auto gather = [&](std::vector<std::unique_ptr<VCFCache>>& caches, bool eval) {
        for (size_t t = 0; t < caches.size(); ++t) {
            lines.clear();
            caches[t]->advance(from, to);
            caches[t]->fetch(from, to, lines);
            for (const VCFLine* line : lines) {
                // A line belongs to the step holding its position, so one
                // reaching into later steps counts once.
                if (line->pos < from || line->pos >= to)
                    continue;
                Pending p;
                p.pos = line->pos;
                // The running number serves as tie-breaker. Evaluation tracks are gathered first
                // and so get the lower numbers, which puts their pairs ahead of comparison pairs
                // at equal positions, as the split in evaluatePosition needs. It also makes the
                // result of std::sort, which is not stable, fully determined.
                p.order = order++;
                TrackRecord r = makeTrackRecord(line, static_cast<int32_t>(t));
                (eval ? p.pair.eval : p.pair.comp) = r;
                pending.push_back(p);
            }
        }
    };
    gather(evalCaches, true);
    gather(compCaches, false);
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.pos != b.pos ? a.pos < b.pos : a.order < b.order; });
}

void VariantEvaluator::Engine::exec(Locus from, Locus to)
{
    spanStart = to;
    if (owner->cellCount) {
        {
            static NamedTimer* const fetchTimer = findNamedTimer("fetch");
            TimerScope scope(fetchTimer);
            collect(from, to);
        }
        static NamedTimer* const evalTimer = findNamedTimer("eval");
        TimerScope scope(evalTimer);
        // Walks runs of equal position. Positions 10, 10, 12 give the ranges [0, 2) and [2, 3),
        // and records at different positions are never compared.
        for (size_t begin = 0; begin < pending.size();) {
            size_t end = begin + 1;
            while (end < pending.size() && pending[end].pos == pending[begin].pos)
                ++end;
            evaluatePosition(begin, end);
            begin = end;
        }
    }
    // Counted even when there are no cells, and whether or not the step held any record.
    processedLoci += to - from;
}

// Repeats the matching for each pairing of evaluation track i and comparison track j, reusing the
// pending pairs. An evaluation record is thus counted once per comparison track, and a comparison
// record once per evaluation track in which nothing claims it.
void VariantEvaluator::Engine::evaluatePosition(size_t begin, size_t end)
{
    const int32_t evalTracks = static_cast<int32_t>(owner->evalNames.size());
    const int32_t compTracks = static_cast<int32_t>(owner->compNames.size());
    // Evaluation pairs come first at a position, then comparison pairs.
    size_t split = begin;
    while (split < end && pending[split].pair.eval.line)
        ++split;
    for (int32_t i = 0; i < evalTracks; ++i) {
        for (int32_t j = 0; j < compTracks; ++j) {
            // Clears the claim left by the previous evaluation track but keeps i as the track, so
            // that an unclaimed record still falls into the EvalRod stratum of track i.
            for (size_t c = split; c < end; ++c) {
                SitePair& cp = pending[c].pair;
                if (cp.comp.track != j)
                    continue;
                cp.eval = TrackRecord();
                cp.eval.track = i;
            }
            for (size_t e = begin; e < split; ++e) {
                SitePair& ep = pending[e].pair;
                if (ep.eval.track != i)
                    continue;
                // With no match, the comparison half keeps track j without a line, so the miss is
                // still counted under CompRod j.
                ep.comp = TrackRecord();
                ep.comp.track = j;
                int best = 0;
                for (size_t c = split; c < end; ++c) {
                    SitePair& cp = pending[c].pair;
                    if (cp.comp.track != j)
                        continue;
                    const int level = matchLevel(ep.eval, cp.comp);
                    if (level == 0)
                        continue;
                    // The first match of any level is taken, and a level of 2 or more replaces it
                    // only while nothing better than 1 was seen. For levels 1, 2, 3 in order the
                    // second record is kept: once `best` is 2, the 3 changes nothing.
                    if (!ep.comp.line || (level >= 2 && best <= 1))
                        ep.comp = cp.comp;
                    best = std::max(best, level);
                    // Claims the comparison record even when another one was chosen as the
                    // partner, so it is not counted again as unmatched. Several evaluation records
                    // may claim the same one.
                    cp.eval = ep.eval;
                }
            }
            // Counting waits until all matching for i and j is done, since a comparison record is
            // known to be unclaimed only after each evaluation record of track i has been tried.
            for (size_t e = begin; e < split; ++e) {
                if (pending[e].pair.eval.track == i)
                    count(pending[e].pair);
            }
            for (size_t c = split; c < end; ++c) {
                const SitePair& cp = pending[c].pair;
                if (cp.comp.track == j && !cp.eval.line)
                    count(cp);
            }
        }
    }
}

void VariantEvaluator::Engine::count(const SitePair& pair)
{
    const auto& stratifiers = owner->stratifiers;
    const size_t n = stratifiers.size();
    for (size_t s = 0; s < n; ++s) {
        stratifiers[s]->stratify(pair, bits[s]);
        setBits[s].clear();
        for (size_t b = 0; b < bits[s].size(); ++b) {
            if (bits[s][b])
                setBits[s].push_back(static_cast<uint32_t>(b));
        }
        // A stratifier without a set bit excludes the pair altogether. No evaluator has been
        // updated at this point, so nothing is counted in part.
        if (setBits[s].empty())
            return;
        digit[s] = 0;
    }
    const auto& evaluators = owner->evaluators;
    const size_t k = evaluators.size();
    // Every choice of one set bit per stratifier, in ascending order of the
    // combination's index (an odometer, the last stratifier fastest).
    for (;;) {
        // With radices 2, 1, 1, 3, a known pair of comparison track 1 has the set bits {1}, {0},
        // {0}, {0, 1}. The first round gives c = 1 * 3 + 0 = 3 ("all"), the second 1 * 3 + 1 = 4
        // ("known").
        size_t c = 0;
        for (size_t s = 0; s < n; ++s)
            c = c * owner->strataNames[s].size() + setBits[s][digit[s]];
        for (size_t e = 0; e < k; ++e)
            evaluators[e]->update(&cells[c * k + e], pair);
        // Advances the last digit and carries to the left while a digit runs past its set bits.
        // When the carry leaves the first digit, s is 0 and every combination has been visited.
        size_t s = n;
        while (s > 0 && ++digit[s - 1] == setBits[s - 1].size())
            digit[--s] = 0;
        if (s == 0)
            return;
    }
}
