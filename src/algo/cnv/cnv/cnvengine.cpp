// CNV::Engine: per step, the reads that start in it add one count, for
// their sample, to every target their aligned span overlaps.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/cnv/cnv.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/window/readcache.h"

namespace {

// Unmapped and duplicate reads never count.
const uint32 kCnvFetchMask = 0x404;

NamedTimer* cnvIntervalTimer()
{
    static NamedTimer* t = findNamedTimer("find_interval");
    return t;
}

}  // namespace

void CNV::Engine::beginShard()
{
    Algo::Engine::beginShard();
    CNV* a = owner();
    if (rowSlot.size() != static_cast<size_t>(a->numTargets))
        rowSlot.assign(static_cast<size_t>(a->numTargets), -1);
    touchedRows.clear();
    shardCounts.clear();
}

int CNV::Engine::sampleOf(const Read& read)
{
    auto found = groupSample.find(read.readGroup);
    if (found != groupSample.end())
        return found->second;
    const std::map<std::string, int>& index = owner()->sampleIndex;
    int column = -1;
    if (read.readGroup && read.readGroup->SM) {
        auto named = index.find(read.readGroup->SM);
        if (named != index.end())
            column = named->second;
    }
    groupSample.emplace(read.readGroup, column);
    return column;
}

void CNV::Engine::countRead(const ContigRows& rows, const Read& read)
{
    // The first target whose end (or an earlier target's) lies past the
    // read's start; then every target starting before the read's end.
    size_t i = static_cast<size_t>(std::upper_bound(rows.maxEnds.begin(), rows.maxEnds.end(), read.pos) -
                                   rows.maxEnds.begin());
    int sample = -1;
    const int n = owner()->numSamples;
    for (; i < rows.starts.size() && rows.starts[i] < read.end; ++i) {
        if (rows.ends[i] <= read.pos)
            continue;
        if (sample < 0) {
            sample = sampleOf(read);
            if (sample < 0)
                return;
        }
        int row = rows.rows[i];
        int& slot = rowSlot[static_cast<size_t>(row)];
        if (slot < 0) {
            slot = static_cast<int>(touchedRows.size());
            touchedRows.push_back(row);
            shardCounts.resize(shardCounts.size() + static_cast<size_t>(n), 0);
        }
        ++shardCounts[static_cast<size_t>(slot) * n + sample];
    }
}

void CNV::Engine::exec(Locus from, Locus to)
{
    // Reads ending before this step's end are needed no more: the window
    // may let them go (without this it kept every read of the shard).
    spanStart = to;
    CNV* a = owner();
    if (a->countsFromFile)
        return;
    // The step clipped to the contig: past its end nothing is counted.
    Locus end = std::min<Locus>(to, context->contig->length);
    if (end <= from)
        return;
    const char* contigName = context->contig->name;
    if (contigName != rowsContig) {
        rowsContig = contigName;
        auto found = a->contigRows.find(contigName);
        rowsOfContig = found == a->contigRows.end() ? nullptr : &found->second;
    }
    if (!rowsOfContig)
        return;
    TimerScope timer(cnvIntervalTimer());
    fetched.clear();
    context->reads->fetchReads(from, end, kCnvFetchMask, fetched);
    // Each read is counted by the step owning its start (with --interval,
    // the first step of a region also owns the gap before it).
    const Locus cutoff = stepReadCutoff(context->shard, from);
    for (const Read* read : fetched) {
        if (read->length == 0 || read->pos == read->end || read->pos < cutoff || read->pos >= end)
            continue;
        countRead(*rowsOfContig, *read);
    }
}

Algo::Result* CNV::Engine::endShard()
{
    Result* result = new Result();
    for (int row : touchedRows)
        rowSlot[static_cast<size_t>(row)] = -1;
    result->rows.swap(touchedRows);
    result->counts.swap(shardCounts);
    touchedRows.clear();
    shardCounts.clear();
    return result;
}
