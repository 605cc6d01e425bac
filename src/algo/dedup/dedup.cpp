#include "algo/dedup/dedup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

namespace {

const OptionEntry dedupOptions[] = {
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {nullptr, 0, 0, nullptr},
};

int32 number(const char* text)
{
    return static_cast<int32>(strtol(text, nullptr, 10));
}

Locus minus(Locus a, int32 b)
{
    return a > static_cast<Locus>(b) ? a - static_cast<Locus>(b) : 0;
}

NamedTimer* namedTimer(const char* name)
{
    return findNamedTimer(name);
}

NamedTimer* fetchTimer()
{
    static NamedTimer* t = namedTimer("fetch");
    return t;
}

NamedTimer* calcTimer()
{
    static NamedTimer* t = namedTimer("calc");
    return t;
}

NamedTimer* writeTimer()
{
    static NamedTimer* t = namedTimer("write");
    return t;
}

NamedTimer* advanceTimer()
{
    static NamedTimer* t = namedTimer("vcfadvance");
    return t;
}

}  // namespace

static TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup");

Dedup::Dedup(AlgoSettings* settings, int argc, char** argv) : ReadWriterAlgo(settings, argv[0])
{
    cmdLine = Algo::commandLine(settings, argc, argv);
    OptionParser parser;
    parser.addTable(writerOptionTable());
    parser.addTable(dedupOptions);
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --score_info "
                "score.txt[.gz] [algo_options] output.bam\n\n",
                name.c_str(), name.c_str());
        fprintf(stderr, "Options for %s:\n", name.c_str());
        parser.print(stderr);
        return;
    }
    int longIndex = 0;
    int c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        // A typo must not silently keep every duplicate.
        if (c != 0)
            throw std::invalid_argument(name + ": unknown option");
        const char* option = parser.entry(longIndex).name;
        if (takeWriterOption(option, optarg))
            continue;
        if (!strcmp(option, "clip"))
            param.clip = number(optarg);
        else if (!strcmp(option, "fun")) {
            if (strcmp(optarg, "dedup") != 0)
                throw std::invalid_argument(std::string("Dedup: unknown function ") + optarg);
            runMode = 0;
        } else if (!strcmp(option, "optical_dup_pix_dist"))
            opticalDistance = number(optarg);
        else if (!strcmp(option, "pair_start_dist_thr"))
            param.pairStartDistThr = number(optarg);
        else if (!strcmp(option, "readahead"))
            param.readahead = number(optarg);
        else if (!strcmp(option, "readbehind"))
            param.readbehind = number(optarg);
        else if (!strcmp(option, "rmdup"))
            rmdup = true;
        else if (!strcmp(option, "score_info"))
            scoreInfoPaths.push_back(optarg);
    }
    if (optind >= argc)
        throw std::invalid_argument(name + ": missing output file");
    if (argc - optind > 1)
        throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL | 1u << JOB_NON_TRAVERSAL;
    if (settings->jobMode != JOB_TRAVERSAL && settings->jobMode != JOB_SHARDED_TRAVERSAL)
        return;
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    buildLibraries();
    if (scoreInfoPaths.empty())
        throw std::invalid_argument("Dedup: missing score_info file");
    if (param.readahead < 1)
        param.readahead = 600;
    if (param.readbehind < 1)
        param.readbehind = 2 * param.readahead;
    for (const std::string& path : scoreInfoPaths)
        scoreInfo.emplace_back(new VCFCache(path.c_str()));
    // Optical duplicates only feed the metrics file.
    opticalDistance = -1;
    totals.resize(libraryNames.size());
    histograms.assign(libraryNames.size(), newHistogram());
}

Dedup::~Dedup() {}

void Dedup::buildLibraries()
{
    const InputSet& inputs = *settings->reads->inputSet;
    std::map<std::string, int32> index;
    libraryOf.assign(inputs.readGroups.size(), 0);
    for (size_t g = 0; g < inputs.readGroups.size(); ++g) {
        const InputReadGroup& rg = inputs.readGroups[g];
        std::string lb = rg.LB ? rg.LB : "";
        auto it = index.find(lb);
        if (it == index.end()) {
            it = index.emplace(lb, static_cast<int32>(libraryNames.size())).first;
            libraryNames.push_back(lb);
        }
        libraryOf[static_cast<size_t>(rg.index)] = it->second;
    }
    // Reads always carry a read group; an input without any still needs
    // one library to count in.
    if (libraryNames.empty())
        libraryNames.push_back("");
}

void Dedup::finish()
{
    ReadWriterAlgo::finish();
    if (runMode == 2)
        return;
    printSummary();
    scoreInfo.clear();
}

void Dedup::printSummary() const
{
    for (size_t lib = 0; lib < totals.size(); ++lib) {
        fprintf(stderr, "library %s:\n", lib < libraryNames.size() ? libraryNames[lib].c_str() : "");
        for (const auto& kv : totals[lib])
            fprintf(stderr, "%s %ld\n", kv.first.c_str(), static_cast<long>(kv.second));
        if (lib < histograms.size()) {
            auto found = totals[lib].find("optical_dup");
            long optical = found == totals[lib].end() ? 0 : static_cast<long>(found->second);
            fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                    static_cast<long long>(histograms[lib].total()), static_cast<long>(histograms[lib].bins.size()),
                    optical);
        }
    }
}

void Dedup::mergeResult(const Shard& shard, Algo::Result* result)
{
    if (Result* r = dynamic_cast<Result*>(result)) {
        addCounts(totals, r->counts);
        for (size_t lib = 0; lib < r->histograms.size() && lib < histograms.size(); ++lib)
            histograms[lib] += r->histograms[lib];
    }
    ReadWriterAlgo::mergeResult(shard, result);
}

Algo::Engine* Dedup::createEngine(EngineContext* context)
{
    return withPartWriter(new Engine(context, this), context);
}

// ---- Engine ----

Dedup::Engine::Engine(EngineContext* context, Dedup* algo) : ReadWriterAlgo::Engine(context, algo)
{
    counts.resize(algo->libraryNames.size());
    histograms.assign(algo->libraryNames.size(), Dedup::newHistogram());
    for (const auto& cache : algo->scoreInfo)
        readers.emplace_back(new VCFCache(*cache));
}

Dedup::Engine::~Engine() {}

void Dedup::Engine::beginShard()
{
    ReadWriterAlgo::Engine::beginShard();
    const DedupParam& p = dedup()->param;
    spanStart = minus(context->shard.start, p.readbehind);
    spanEnd = context->shard.end + static_cast<Locus>(p.readahead);
    for (LibraryCounts& c : counts)
        c = LibraryCounts();
    for (Histogram& h : histograms)
        h.clear();
    for (auto& r : readers)
        r->setContig(context->shard.contig);
    ownedFrom = stepReadCutoff(context->shard, context->shard.start);
}

void Dedup::Engine::exec(Locus from, Locus to)
{
    const DedupParam& p = dedup()->param;
    spanStart = minus(to, p.readbehind);
    if (!context->reads)
        return;
    const bool last = to == context->shard.end;
    Locus fetchFrom = minus(from, p.readbehind);
    Locus fetchTo = last ? to + static_cast<Locus>(p.readahead) : to;
    fetched.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReads(fetchFrom, fetchTo, 0, fetched);
    }
    loadMateInfo(fetchFrom, fetchTo, fetched);
    {
        TimerScope timer(calcTimer());
        Locus endFloor = std::max(minus(from, p.readahead), context->shard.start);
        Locus ownedEnd = last ? to : minus(to, p.readahead);
        processBatch(endFloor, ownedEnd, fetched);
    }
    context->reads->recycle(fetched);
}

void Dedup::Engine::loadMateInfo(Locus from, Locus to, const std::list<Read*>& list)
{
    if (readers.empty() || list.empty())
        return;
    for (const Read* r : list)
        from = std::min(from, r->pos);
    lines.clear();
    {
        TimerScope timer(advanceTimer());
        for (auto& r : readers)
            r->advance(from, to);
    }
    for (auto& r : readers)
        r->fetch(from, to, lines);
    parseScoreInfoBatch(mates, lines);
}

void Dedup::Engine::processBatch(Locus endFloor, Locus ownedEnd, const std::list<Read*>& list)
{
    // A read starting in the gap before a work interval and reaching into
    // it belongs to the interval's first batches. While the batches' end
    // floor stays at the shard start their owned starts grow from batch to
    // batch, so each such read is owned by one of them only.
    Locus lowest = endFloor;
    if (endFloor == context->shard.start) {
        lowest = ownedFrom;
        ownedFrom = std::max(ownedFrom, ownedEnd);
    }
    BatchBounds bounds{lowest, endFloor, ownedEnd};
    markBatch(bounds, list);
}

int32 Dedup::Engine::libraryOfRead(const Read& read) const
{
    const std::vector<int32>& table = dedup()->libraryOf;
    if (!read.readGroup || read.readGroup->index < 0 || static_cast<size_t>(read.readGroup->index) >= table.size())
        return 0;
    return table[static_cast<size_t>(read.readGroup->index)];
}

void Dedup::Engine::markBatch(const BatchBounds& bounds, const std::list<Read*>& list)
{
    Dedup* d = dedup();
    marker.markDup(d->param, mates, bounds, list, duplicate, d->libraryOf, counts, d->opticalDistance, histograms);
    TimerScope timer(writeTimer());
    size_t i = 0;
    for (const Read* r : list) {
        bool isDuplicate = duplicate[i++] != 0;
        if (!bounds.owns(*r))
            continue;
        if (isDuplicate) {
            LibraryCounts& lib = counts[libraryOfRead(*r)];
            lib.add(COUNT_DUPED);
            lib.add((r->flag & 0x9) == 0x1 ? COUNT_DUPED_PAIRED : COUNT_DUPED_UNPAIRED);
            if (r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0)
                lib.add(COUNT_DUPED_CHIMERIC_PAIRED);
            if (d->rmdup)
                continue;
        }
        r->toBamRecord(record);
        if (isDuplicate)
            record.flag |= 0x400;
        writeRecord(record);
    }
}

void Dedup::Engine::processUnmapped()
{
    if (!context->reads)
        return;
    fetched.clear();
    {
        TimerScope timer(fetchTimer());
        context->reads->fetchReadsByFlags(0, fetched);
    }
    {
        TimerScope timer(writeTimer());
        for (const Read* r : fetched) {
            counts[libraryOfRead(*r)].add(COUNT_UNMAPPED);
            r->toBamRecord(record);
            writeRecord(record);
        }
    }
    context->reads->recycle(fetched);
}

Algo::Result* Dedup::Engine::endShard()
{
    Result* result;
    if (partWriter) {
        partWriter->close();
        result = new Result(partWriter->currentPath, partWriter->takePartData());
    } else {
        result = new Result(std::string(), nullptr);
    }
    result->counts = counts;
    result->histograms = histograms;
    return result;
}
