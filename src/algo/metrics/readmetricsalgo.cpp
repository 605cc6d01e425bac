/*
 * Runs a list of read metrics over the shards of a run and writes their tables to one file. An
 * engine makes its own metric objects in beginShard, feeds them from exec and processUnmapped
 * through processReads, and gives them away in endShard. mergeMetrics adds them by index to the
 * run-wide objects, so the order of addMetric calls fixes both the matching and the order of the
 * tables. openOutput only records the path; init opens the file, finish closes it, and the
 * destructor discards one that is still open.
 */
#include "algo/metrics/readmetricsalgo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/metricsetup.h"
#include "base/outputstage.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readclip.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

ReadMetricsAlgo::ReadMetricsAlgo(AlgoSettings* settings, const char* name) : Algo(settings, name) {}

ReadMetricsAlgo::~ReadMetricsAlgo()
{
    // Only after a failed run: finish has closed it otherwise. Metrics go
    // before the factories they point into.
    if (output) {
        fclose(output);
        discardOutput(outputPath);
    }
    metrics.clear();
    factories.clear();
}

bool ReadMetricsAlgo::printHelp(const char* pattern, const OptionParser* options)
{
    return printMetricHelp(*this, pattern, options);
}

void ReadMetricsAlgo::openOutput(int argc, char** argv, int first)
{
    const char* path = metricOutputArgument(name, argc, argv, first);
    requireReferenceAndReads(name, settings);
    outputPath = path;
}

// The output is made here, once the driver has checked it against the
// run's inputs, never while the algorithm is built.
void ReadMetricsAlgo::init()
{
    Algo::init();
    // No path was recorded when the constructor ended in help mode, and then nothing is opened.
    if (!outputPath.empty() && !output)
        output = openMetricFile(outputPath, outputErrorName);
}

void ReadMetricsAlgo::addMetric(ReadMetricsFactory* factory)
{
    // Takes ownership of the factory before create runs, so it is freed even if create throws.
    factories.emplace_back(factory);
    metrics.emplace_back(factory->create());
}

void ReadMetricsAlgo::finish()
{
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    for (const std::unique_ptr<ReadMetrics>& m : metrics) {
        // Must come before lines, which prints the derived values, and only once, as some metrics
        // divide their counters in place.
        m->finalize();
        size_t n = static_cast<size_t>(m->tableCount());
        titles.clear();
        m->titles(titles);
        if (titles.size() != n)
            throw std::runtime_error("titles.size() != nType");
        lines.clear();
        m->lines(lines);
        if (lines.size() != n)
            throw std::runtime_error("lines.size() != nType");
        if (!output)
            continue;
        // Each table is its title, its data lines and one blank line, so a table without data
        // still leaves its title line and the separator.
        for (size_t k = 0; k < n; ++k) {
            fputs(titles[k].c_str(), output);
            fputc('\n', output);
            for (const std::string& line : lines[k]) {
                fwrite(line.data(), 1, line.size(), output);
                fputc('\n', output);
            }
            fputc('\n', output);
        }
    }
    // The write results above are not looked at; a failed write shows up here through the stream's
    // error flag. The close also sets output to null, which keeps the destructor from discarding
    // the finished file.
    closeMetricFile(output, name, outputPath);
    metrics.clear();
    factories.clear();
}

std::vector<std::string> ReadMetricsAlgo::outputFiles() const
{
    if (outputPath.empty())
        return {};
    return {outputPath};
}

void ReadMetricsAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    mergeMetrics(result);
}

void ReadMetricsAlgo::mergeMetrics(Algo::Result* result)
{
    if (!result)
        return;
    // Owned before the cast, so the result is deleted even when the cast or a merge throws.
    std::unique_ptr<Algo::Result> owned(result);
    Result& r = dynamic_cast<Result&>(*result);
    for (size_t i = 0; i < metrics.size() && i < r.metrics.size(); ++i)
        metrics[i]->merge(*r.metrics[i]);
}

Algo::Engine* ReadMetricsAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// ---- Result ----

ReadMetricsAlgo::Result::~Result()
{
    for (ReadMetrics* m : metrics)
        delete m;
}

int64_t ReadMetricsAlgo::Result::memoryFootprint() const
{
    int64_t bytes = static_cast<int64_t>(sizeof(*this));
    for (const ReadMetrics* m : metrics)
        bytes += m->size();
    return std::max<int64_t>(bytes, 1024);
}

// ---- Engine ----

ReadMetricsAlgo::Engine::Engine(EngineContext* context, ReadMetricsAlgo* algo) : Algo::Engine(context, algo)
{
    // One factory that wants mates is enough to turn pairing on; metrics with the default
    // handleReadPair ignore the mate.
    for (const std::unique_ptr<ReadMetricsFactory>& f : algo->factories)
        pairMates |= f->usesMates();
}

ReadMetricsAlgo::Engine::~Engine()
{
    for (ReadMetrics* m : shardMetrics)
        delete m;
}

void ReadMetricsAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    // Frees objects left by a shard that never reached endShard; after a normal endShard the list
    // is empty.
    for (ReadMetrics* m : shardMetrics)
        delete m;
    shardMetrics.clear();
    for (const std::unique_ptr<ReadMetricsFactory>& f : owner()->factories)
        shardMetrics.push_back(f->create());
}

void ReadMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    // The worker may drop the reads before the step end once every engine
    // agrees: this one needs none of them any more.
    spanStart = to;
    ReadCache* cache = context->reads;
    if (!cache)
        return;
    Locus cutoff = stepReadCutoff(context->shard, from);
    stepFrom = from;
    fetched.clear();
    cache->fetchReads(from, to, 0, fetched);

    mates.clear();
    if (pairMates && !fetched.empty()) {
        // Pairs come from every read the step fetched, so a read may get a
        // mate that an earlier step handled. The copy reuses list nodes.
        pairCopy.splice(pairCopy.end(), pairs);
        // Both lists are emptied into pairCopy, so list nodes are allocated only when this step
        // has more reads than there are nodes at hand.
        pairCopy.splice(pairCopy.end(), spareNodes);
        while (pairCopy.size() < fetched.size())
            pairCopy.push_back(nullptr);
        auto node = pairCopy.begin();
        for (Read* r : fetched)
            *node++ = r;
        // Nodes beyond the last copied read go back to the spares: with 10 nodes and 7 reads, 3
        // return. Left in place, they would hand stale pointers to the pairing.
        spareNodes.splice(spareNodes.end(), pairCopy, node, pairCopy.end());
        takeOverlappingMatePairs(pairCopy, pairs);
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            // Mates stand next to each other in pairs, and it moves twice per round, so the list
            // must have an even length. Each pair is entered both ways so that either read can be
            // looked up.
            const Read* first = *it++;
            const Read* second = *it;
            mates.emplace_back(first, second);
            mates.emplace_back(second, first);
        }
        // A later pairing of the same read overrides an earlier one.
        std::stable_sort(mates.begin(), mates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // Reads starting before the cut-off were handled by an earlier step.
    Locus windowStart = ~0u, windowEnd = 0;
    for (auto it = fetched.begin(); it != fetched.end();) {
        Read* r = *it;
        if (r->pos < cutoff) {
            // The successor is taken first because splice moves the node: afterwards it would walk
            // on through spareNodes. The dropped read may still serve as a mate, as pairing is
            // already done.
            auto next = std::next(it);
            spareNodes.splice(spareNodes.end(), fetched, it);
            it = next;
            continue;
        }
        // The window grows to the union of the kept reads: reads over [100, 150) and [120, 200)
        // give [100, 200).
        windowStart = std::min(windowStart, r->pos);
        // A read without reference bases still needs its base.
        windowEnd = std::max(windowEnd, std::max(r->end, r->pos + 1));
        ++it;
    }
    // Without kept reads the starting bounds mean nothing, so the window collapses to an empty
    // one. processReads is still called, which lets an overriding engine act on a step without
    // reads.
    if (fetched.empty())
        windowStart = windowEnd = cutoff;
    processReads(fetched, windowStart, to, windowEnd);
    // Only after processReads, since the metrics read these objects through plain pointers; the
    // mate pointers are dropped for the same reason.
    cache->recycle(fetched);
    mates.clear();
}

void ReadMetricsAlgo::Engine::processUnmapped()
{
    ReadCache* cache = context->reads;
    if (!cache)
        return;
    fetched.clear();
    cache->fetchReadsByFlags(0, fetched);
    mates.clear();
    stepFrom = 0;
    // The window [0, 1) is a placeholder: processReads returns early on an empty window and would
    // skip these reads.
    processReads(fetched, 0, 1, 1);
    cache->recycle(fetched);
}

RefWindow ReadMetricsAlgo::Engine::loadReference(Locus start, Locus end)
{
    size_t n = end - start;
    // The buffer only grows, and the returned window points into it, so that window holds only
    // until the next call.
    if (refBuffer.size() < n)
        refBuffer.resize(n);
    // Clears the bases of the previous step, so positions that get no reference base read as 0.
    memset(refBuffer.data(), 0, n);
    const Shard& shard = context->shard;
    if (context->ref && shard.contig && !isNoCoor(shard.contig))
        fetchReferenceOrThrow(context->ref, algo->name, shard.contig, start, end, refBuffer.data());
    return RefWindow{refBuffer.data(), start, end};
}

void ReadMetricsAlgo::Engine::processReads(std::list<Read*>& reads, Locus windowStart, Locus stepEnd, Locus windowEnd)
{
    (void)stepEnd;
    if (reads.empty() || windowEnd <= windowStart)
        return;
    RefWindow ref = loadReference(windowStart, windowEnd);
    for (Read* r : reads) {
        // Every read the read source hands out is a BAMRead.
        const BAMRead& read = static_cast<const BAMRead&>(*r);
        const BAMRead* mate = mates.empty() ? nullptr : mateOf(r);
        for (ReadMetrics* m : shardMetrics)
            m->handleReadPair(read, mate, ref);
    }
}

const BAMRead* ReadMetricsAlgo::Engine::mateOf(const Read* read) const
{
    // The last entry of the read wins (stable sort keeps pairing order).
    auto it =
        std::upper_bound(mates.begin(), mates.end(), read, [](const Read* r, const auto& e) { return r < e.first; });
    // The search gives the first entry past the read, so the one before it is the read's last
    // entry, if it has any. With keys A, A, C, looking up A finds the second A; looking up B lands
    // on the same entry, whose key differs, and gives null.
    if (it == mates.begin() || (it - 1)->first != read)
        return nullptr;
    return static_cast<const BAMRead*>((it - 1)->second);
}

Algo::Result* ReadMetricsAlgo::Engine::endShard()
{
    // Ownership passes to the result; the list must end up empty, or beginShard and the destructor
    // would delete the same objects again.
    Result* result = new Result(std::move(shardMetrics));
    shardMetrics.clear();
    return result;
}
