// TNsv::Engine: the shard's two parts, the step windows, the fetch and the
// evidence detection of one step.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "algo/TNsv/tnsv.h"
#include "base/errfmt.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/window/readcache.h"

namespace {

// Reads this far beyond a step's evidence window are fetched, so that the
// evidence at its edges sees every read around it.
const Locus kTnsvMargin = 150;

// Fetched reads leave out the unmapped, QC-failed and duplicate reads and
// those without a mapping quality (255).
const uint32 kTnsvFetchMask = 0x4 | 0x200 | 0x400 | (static_cast<uint32>(XFLAG_NO_MAPQUAL) << 16);

Locus tnsvMinus(Locus a, Locus b)
{
    return a > b ? a - b : 0;
}

NamedTimer* tnsvTravTimer()
{
    static NamedTimer* t = findNamedTimer("SVTrav");
    return t;
}

NamedTimer* tnsvFetchTimer()
{
    static NamedTimer* t = findNamedTimer("fetch");
    return t;
}

NamedTimer* tnsvScDetTimer()
{
    static NamedTimer* t = findNamedTimer("SCDet");
    return t;
}

NamedTimer* tnsvTranCount1Timer()
{
    static NamedTimer* t = findNamedTimer("TranCount1");
    return t;
}

NamedTimer* tnsvTranCountTimer()
{
    static NamedTimer* t = findNamedTimer("TranCount");
    return t;
}

NamedTimer* tnsvHapCmpTimer()
{
    static NamedTimer* t = findNamedTimer("HAPCMP");
    return t;
}

NamedTimer* tnsvFinalFilterTimer()
{
    static NamedTimer* t = findNamedTimer("VARFINALFILTERING");
    return t;
}

}  // namespace

TNsv::Engine::Engine(EngineContext* context, TNsv* algo) : Algo::Engine(context, algo) {}

TNsv::Engine::~Engine()
{
    if (dataFile)
        fclose(dataFile);
    if (mateFile)
        fclose(mateFile);
}

void TNsv::Engine::openPart(const std::string& evidence, std::string& part, FILE*& file)
{
    int fd = -1;
    part = tempfile(evidence, 0, &fd);
    file = fdopen(fd, "w");
    if (!file) {
        const int e = errno;
        close(fd);
        throw std::invalid_argument(algo->name + ": cannot open file " + part + ", " + strerror(e));
    }
}

void TNsv::Engine::closePart(const std::string& part, FILE*& file)
{
    FILE* f = file;
    file = nullptr;
    if (!f)
        return;
    // A write that failed (a full disk) shows in the stream's error flag.
    const bool failed = ferror(f) != 0;
    const int e = errno;
    if (fclose(f) != 0 || failed)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", algo->name.c_str(), part.c_str(),
                    strerror(failed ? (e ? e : EIO) : errno));
}

void TNsv::Engine::beginShard()
{
    Algo::Engine::beginShard();
    const Locus shardEnd = context->shard.end;
    const Locus contigLength = context->contig ? context->contig->length : shardEnd;
    spanStart = tnsvMinus(context->shard.start, kTnsvMargin);
    spanEnd = std::max(shardEnd, std::min(shardEnd + kTnsvMargin, contigLength));
    widenedEnd = spanEnd;
    data_part.clear();
    mate_part.clear();
    // Without evidence names (an owner without an output) nothing is
    // collected.
    if (owner()->data_tmp_output.empty() || owner()->mate_tmp_output.empty())
        return;
    openPart(owner()->data_tmp_output, data_part, dataFile);
    openPart(owner()->mate_tmp_output, mate_part, mateFile);
}

Algo::Result* TNsv::Engine::endShard()
{
    closePart(data_part, dataFile);
    closePart(mate_part, mateFile);
    return new Result(data_part, mate_part);
}

bool TNsv::Engine::isTumor(const Read& read) const
{
    return read.readGroup && read.readGroup->sampleIndex == owner()->tumor_index;
}

void TNsv::Engine::exec(Locus s, Locus e)
{
    TimerScope trav(tnsvTravTimer());
    const Locus S = context->shard.start, E = context->shard.end;
    // Evidence windows tile the shard: each read start and each breakpoint
    // belongs to one step. A step shorter than the margin would reach
    // before the shard, into reads the previous shard owns.
    w0 = std::max(s == S ? s : tnsvMinus(s, kTnsvMargin), S);
    w1 = e == E ? e : tnsvMinus(e, kTnsvMargin);
    f0 = tnsvMinus(w0, kTnsvMargin);
    f1 = e == E ? widenedEnd : e;
    // Reads ending before this are no longer needed.
    spanStart = tnsvMinus(e, 2 * kTnsvMargin);
    if (w0 >= w1 || !dataFile || !context->reads)
        return;
    fetched.clear();
    {
        TimerScope fetch(tnsvFetchTimer());
        context->reads->fetchReads(f0, f1, kTnsvFetchMask, fetched);
    }
    if (fetched.empty())
        return;
    TimerScope detection(tnsvScDetTimer());
    collectPairsAndDepth();
    {
        TimerScope scan(tnsvTranCount1Timer());
        scanClips();
    }
    writeBreakpoints();
    fetched.clear();
}

void TNsv::Engine::collectPairsAndDepth()
{
    const OncoSVAlgoParam& p = owner()->param;
    // Depth by differences: +1 where a tumor read begins, -1 where it ends.
    depth.assign(f1 - f0 + 1, 0);
    pairs.clear();
    const uint8_t minMapq = static_cast<uint8_t>(p.min_maq_sv);
    for (const Read* r : fetched) {
        const bool tumor = isTumor(*r);
        if (r->pos >= w0 && r->pos < w1 && r->mapq >= minMapq && (r->flag & BAM_FPAIRED) && !(r->flag & BAM_FUNMAP))
            pairs.add(*r, tumor, p.min_isize, p.max_isize);
        if (tumor) {
            const Locus from = std::max(r->pos, f0), to = std::min(r->end, f1);
            if (from < to) {
                ++depth[from - f0];
                --depth[to - f0];
            }
        }
    }
    for (size_t x = 1; x < depth.size(); ++x)
        depth[x] += depth[x - 1];
    pairs.sorted();
    if (!pairs.write(mateFile))
        THROW_ERROR(std::runtime_error, "%s: Failed to write file %s: %s\n", algo->name.c_str(), mate_part.c_str(),
                    strerror(errno));
}

void TNsv::Engine::scanClips()
{
    const bool synMode = owner()->param.syn_mode != 0;
    nonClipped.clear();
    clips.clear();
    for (const Read* r : fetched) {
        if (!isTumor(*r)) {
            nonClipped.push_back(r);
            continue;
        }
        if (r->end <= w0 || r->pos >= w1)
            continue;
        if (scanSoftClips(*r, w0, w1, synMode, clips) == ClipScanVerdict::NonClipped)
            nonClipped.push_back(r);
    }
}

void TNsv::Engine::writeBreakpoints()
{
    const OncoSVAlgoParam& p = owner()->param;
    consensus.clear();
    for (SoftClipStruct& rec : clips)
        consensus.group(rec, p.max_locus_gap);
    if (consensus.empty())
        return;
    ClipConsensusSettings settings;
    settings.maxLocusGap = p.max_locus_gap;
    settings.minReadSupport = p.min_read_support;
    settings.minMutLen = p.min_mut_len;
    settings.initMinReadSupport = p.init_min_read_support;
    settings.synMode = p.syn_mode != 0;
    settings.tumorIndex = owner()->tumor_index;
    {
        TimerScope t(tnsvTranCountTimer());
        consensus.buildConsensus(settings);
    }
    {
        TimerScope t(tnsvHapCmpTimer());
        consensus.checkSupport(nonClipped, settings, context->pool);
    }
    TimerScope t(tnsvFinalFilterTimer());
    consensus.finalFilter(settings, depth.data(), f0, f1, candidates);
    if (!writeDataLines(dataFile, context->shard.contig, candidates))
        THROW_ERROR(std::runtime_error, "%s: Failed to write file %s: %s\n", algo->name.c_str(), data_part.c_str(),
                    strerror(errno));
}
