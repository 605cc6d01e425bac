// The assembly probe "_AsmProbe", an algorithm registered only in the
// assembler's test program and benchmark driver: it assembles each window
// of its own BED file whole, once, from the window's read clips, and writes
// per haplotype found, in window order, one line
//   WINDOW  BASES  CIGAR  SCORE  EVENTS
// (WINDOW "contig:start-end" 0-based half-open; CIGAR followed by
// "@start-stop", offsets in the window, for a haplotype standing for part of
// it, untrimmed; EVENTS "pos:REF>ALT" with a
// 1-based position, comma-separated, "." for none). The driver's --interval
// would merge overlapping windows, hence the probe's own list.
//
// With --trim the haplotypes are trimmed to their events first and each
// line has the trimmed and the extended active region after WINDOW (both
// "." when no haplotype carries an event); the region is the window, or
// the BED line's fourth and fifth columns when both are numbers (a sixth
// number is then the multi-k-mer assembler's depth for that window).
//
// --caller_clips takes the reads and clips as the haplotype callers do:
// reads of mapping quality 255 or below 20 left out, clip ends trimmed
// below base quality 10.
//
// --assembler picks the assembler: "rt" read threading, "fg" the feature
// graph, "rt,fg" the feature graph after read threading into the same set,
// "mk" the multi-k-mer assembler from the smallest k-mer size on the
// window's clips resampled to a depth of 1000, with the depth model set up
// as the germline callers do and --min_dp as its depth.
//
// Usage: _AsmProbe OUT --windows BED [--assembler rt|mk|fg|rt,fg] [--kmer_sizes 10,25]
//   [--min_dp N] [--caller_clips]
//   [--trace MASK] [--min_base_qual Q] [--prune_factor N]
//   [--trim [--gvcf] [--max_extension N] [--mark_indel_bases] [--widen_by_deletions]]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/assembler/activeregiontrimmer.h"
#include "algo/assembler/featuregraphassembler.h"
#include "algo/assembler/hclocalassembler.h"
#include "algo/assembler/multikmerassembler.h"
#include "algo/assembler/readinput.h"
#include "base/parsers.h"
#include "base/timer.h"
#include "readdata/reads/readclip.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

struct Window {
    std::string contig;
    int32 contigIndex;
    int32 start, end;                        // 0-based, half-open
    int32 activeStart = -1, activeEnd = -1;  // the region trimmed to, when given
    int32 minDp = -1;
};

class AsmProbe : public Algo {
public:
    AsmProbe(AlgoSettings* settings, int argc, char** argv);
    ~AsmProbe() override
    {
        if (out_)
            fclose(out_);
    }

    class Engine;
    class Result : public Algo::Result {
    public:
        std::string text;
        int64_t memoryFootprint() const override { return static_cast<int64_t>(text.size()) + 1024; }
    };

    Algo::Engine* createEngine(EngineContext* context) override;
    void mergeResult(const Shard& shard, Algo::Result* result) override
    {
        (void)shard;
        std::unique_ptr<Algo::Result> owned(result);
        const Result* r = static_cast<const Result*>(result);
        if (r && !r->text.empty() && fwrite(r->text.data(), 1, r->text.size(), out_) != r->text.size())
            throw std::runtime_error(name + ": cannot write " + outPath_ + ": " + strerror(errno));
    }
    void finish() override
    {
        FILE* f = out_;
        out_ = nullptr;
        if (fclose(f) != 0)
            throw std::runtime_error(name + ": cannot write " + outPath_ + ": " + strerror(errno));
    }

    std::map<std::string, std::vector<Window>> windows;  // by contig, sorted by start
    std::vector<int> kmerSizes{10, 25};
    std::string assembler = "rt";
    FeatureGraphParam fgParam;
    uint32 trace = 0;
    int minBaseQual = 10;
    int pruneFactor = 2;
    int minDp = 10;
    bool trim = false;
    bool gvcf = false;
    bool callerClips = false;
    ActiveRegionTrimmer trimmer;

private:
    void readWindows(const std::string& path);

    std::string outPath_;
    FILE* out_ = nullptr;
};

class AsmProbe::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, AsmProbe* probe) : Algo::Engine(context, probe), probe_(probe) {}

    void beginShard() override
    {
        Algo::Engine::beginShard();
        result_.reset(new Result);
        const Shard& shard = context->shard;
        mine_ = nullptr;
        next_ = end_ = 0;
        auto found = probe_->windows.find(shard.contig);
        if (found == probe_->windows.end())
            return;
        mine_ = &found->second;
        // Windows belong to the shard holding their start; the read window
        // must reach the end of the longest of them.
        while (next_ < mine_->size() && static_cast<Locus>((*mine_)[next_].start) < shard.start)
            ++next_;
        for (end_ = next_; end_ < mine_->size() && static_cast<Locus>((*mine_)[end_].start) < shard.end; ++end_)
            spanEnd = std::max<Locus>(spanEnd, (*mine_)[end_].end);
    }

    // A window is assembled once the read window holds all of it: when the
    // step reaches its end, or at the shard's last step, which loads up to
    // the widest window's end. Reads from the first waiting window's start
    // on stay loaded.
    void exec(Locus from, Locus to) override
    {
        (void)from;
        const bool last = to >= context->shard.end;
        while (next_ < end_ && static_cast<Locus>((*mine_)[next_].start) < to &&
               (last || static_cast<Locus>((*mine_)[next_].end) <= to)) {
            assemble((*mine_)[next_]);
            ++next_;
        }
        spanStart = next_ < end_ ? std::min<Locus>(to, (*mine_)[next_].start) : to;
    }

    Algo::Result* endShard() override { return result_.release(); }

private:
    void assemble(const Window& w);

    AsmProbe* probe_;
    const std::vector<Window>* mine_ = nullptr;
    size_t next_ = 0, end_ = 0;  // the shard's windows not yet assembled
    std::unique_ptr<Result> result_;
    std::string refBases_;
    std::list<Read*> reads_;
    std::vector<ReadClip> clips_, resampled_;
    std::vector<Event> events_;
};

void AsmProbe::Engine::assemble(const Window& w)
{
    const int32 len = w.end - w.start;
    refBases_.assign(len, 'N');
    if (context->ref->fetch(w.contig.c_str(), w.start, w.end, &refBases_[0]) != len)
        throw std::runtime_error(probe_->name + ": cannot fetch ref in contig " + w.contig + " at " +
                                 std::to_string(w.start) + "-" + std::to_string(w.end));
    const GenomeLoc loc{w.contigIndex, w.start, w.end, w.contig.c_str()};
    Haplotype ref(refBases_.data(), len, loc, true);
    ref.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(len)));

    reads_.clear();
    // Unmapped, secondary, failing and duplicate reads stay out.
    if (probe_->callerClips) {
        context->reads->fetchReads(w.start, w.end, 0x40704, reads_);
        reads_.remove_if([](const Read* r) { return r->mapq < 20; });
        collectReadClips(w.start, w.end, 10, reads_, clips_, CLIP_ADAPTER);
    } else {
        context->reads->fetchReads(w.start, w.end, 0x704 | 0x4, reads_);
        collectReadClips(w.start, w.end, 0, reads_, clips_, CLIP_ADAPTER);
    }
    pairReadClips(clips_);

    AssemblyResultSet out;
    const int minLength =
        probe_->kmerSizes.empty() ? 0 : *std::min_element(probe_->kmerSizes.begin(), probe_->kmerSizes.end());
    FILE* debug = (probe_->trace & 2) ? stderr : nullptr;
    if (probe_->assembler == "mk") {
        MultiKmerAssembler a;
        a.traceFlags = probe_->trace;
        a.minBaseQual = probe_->minBaseQual;
        a.pruneFactor = probe_->pruneFactor;
        a.minKmerSize = a.maxKmerSize = minLength;
        a.setMinDp(w.minDp >= 0 ? w.minDp : probe_->minDp);
        resampleReadClips(clips_, resampled_, len, 1000);
        const std::vector<double> activity(len, 0.0);
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads(resampled_, ref, {}, debug, minLength, activity));
        a.runLocalAssembly_(list.get(), &ref, &out);
    } else if (probe_->assembler != "fg") {
        HCLocalAssembler a;
        a.kmerSizes = &probe_->kmerSizes;
        a.traceFlags = probe_->trace;
        a.minBaseQual = probe_->minBaseQual;
        a.pruneFactor = probe_->pruneFactor;
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads(clips_, ref, {}, debug, minLength));
        a.runLocalAssembly_(list.get(), &ref, &out);
    }
    if (probe_->assembler == "fg" || probe_->assembler == "rt,fg") {
        static NamedTimer* timer = findNamedTimer("\"fg_assemble\"");
        TimerScope scope(timer);
        FeatureGraphAssembler fg;
        fg.param = &probe_->fgParam;
        fg.debugFlags = probe_->trace;
        fg.assemble(ref, clips_, out);
    }
    context->reads->recycle(reads_);

    std::string& text = result_->text;
    std::string label = readLocusString(loc);
    std::vector<Haplotype*> lines(out.haplotypes.begin(), out.haplotypes.end());
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    if (probe_->trim) {
        GenomeLoc activeRegion{loc.contigIndex, 0, 0, loc.contig}, extended = activeRegion;
        GenomeLoc region = loc;
        if (w.activeStart >= 0) {
            region.start = w.activeStart;
            region.stop = w.activeEnd;
        }
        lines.clear();
        static NamedTimer* timer = findNamedTimer("\"probe_trim\"");
        TimerScope scope(timer);
        probe_->trimmer.trim(region, 100, &ref, out.haplotypes, &activeRegion, &extended, lines, probe_->gvcf,
                             (probe_->trace & 4) ? stderr : nullptr);
        for (Haplotype* h : lines)
            trimmed.emplace_back(h);
        label += lines.empty() ? "\t.\t." : "\t" + readLocusString(activeRegion) + "\t" + readLocusString(extended);
    }
    char score[64];
    for (const Haplotype* h : lines) {
        events_.clear();
        h->getEvents(ref, events_);
        snprintf(score, sizeof score, "%.6f", h->score);
        std::string cigar = cigarToString(h->cigar);
        // A haplotype standing for part of the window (a re-aligned dangling
        // piece) says which part; trimmed ones stand for their region.
        if (!probe_->trim && (h->loc.start != loc.start || h->loc.stop != loc.stop))
            cigar += "@" + std::to_string(h->loc.start - loc.start) + "-" + std::to_string(h->loc.stop - loc.start);
        text += label + "\t" + std::string(h->bases, h->len) + "\t" + cigar + "\t" + score + "\t";
        if (events_.empty())
            text += ".";
        for (size_t i = 0; i < events_.size(); ++i) {
            const Event& e = events_[i];
            if (i)
                text += ",";
            text += std::to_string(e.loc.start + 1) + ":" +
                    refBases_.substr(e.loc.start - w.start, e.loc.stop - e.loc.start) + ">" +
                    std::string(h->bases + e.offset, e.length);
        }
        text += "\n";
    }
}

AsmProbe::AsmProbe(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    modeMask = 1u << JOB_TRAVERSAL | 1u << JOB_SHARDED_TRAVERSAL;
    if (settings->jobMode == JOB_HELP) {
        fprintf(stderr, "_AsmProbe OUT --windows BED [--assembler rt|mk|fg|rt,fg] [--kmer_sizes LIST] [--trace MASK] "
                        "[--min_dp N]\n");
        return;
    }
    std::string bed;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                throw std::invalid_argument(name + ": option " + a + " needs a value");
            return argv[++i];
        };
        auto number = [&](int& out) {
            const char* v = value();
            if (parseInt(v, out) != 0)
                throw std::invalid_argument(name + ": invalid value for " + a + ": " + v);
        };
        if (a == "--windows") {
            bed = value();
        } else if (a == "--assembler") {
            assembler = value();
            if (assembler != "rt" && assembler != "mk" && assembler != "fg" && assembler != "rt,fg")
                throw std::invalid_argument(name + ": unknown assembler " + assembler);
        } else if (a == "--kmer_sizes") {
            kmerSizes.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                int k = 0;
                if (parseInt(item.c_str(), k) != 0)
                    throw std::invalid_argument(name + ": invalid k-mer size " + item);
                kmerSizes.push_back(k);
            }
        } else if (a == "--trace") {
            int t = 0;
            number(t);
            trace = static_cast<uint32>(t);
        } else if (a == "--min_base_qual") {
            number(minBaseQual);
        } else if (a == "--prune_factor") {
            number(pruneFactor);
        } else if (a == "--min_dp") {
            number(minDp);
        } else if (a == "--trim") {
            trim = true;
        } else if (a == "--gvcf") {
            gvcf = true;
        } else if (a == "--caller_clips") {
            callerClips = true;
        } else if (a == "--max_extension") {
            number(trimmer.maxExtension);
        } else if (a == "--mark_indel_bases") {
            trimmer.markIndelBases = true;
        } else if (a == "--widen_by_deletions") {
            trimmer.widenByDeletions = true;
        } else if (a[0] == '-') {
            throw std::invalid_argument(name + ": unknown option " + a);
        } else if (outPath_.empty()) {
            outPath_ = a;
        } else {
            throw std::invalid_argument(name + ": extra argument " + a);
        }
    }
    if (outPath_.empty())
        throw std::invalid_argument(name + ": output file missing");
    if (bed.empty())
        throw std::invalid_argument(name + ": --windows missing");
    if (!settings->ref)
        throw std::invalid_argument(name + ": a reference (-r) is needed");
    readWindows(bed);
    // The germline callers' depth model: allele fraction 0.5 / ploidy 2.
    if (assembler == "mk" && !kmerSizes.empty())
        setAssemblyDepthParams(*std::min_element(kmerSizes.begin(), kmerSizes.end()), pruneFactor, 0.25, 1e-9, 80);
    out_ = fopen(outPath_.c_str(), "w");
    if (!out_)
        throw std::invalid_argument(name + ": cannot open " + outPath_ + ": " + strerror(errno));
}

void AsmProbe::readWindows(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument(name + ": cannot read windows file " + path);
    const FaiTable* table = settings->ref->table();
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#' || line.compare(0, 5, "track") == 0 || line.compare(0, 7, "browser") == 0)
            continue;
        std::istringstream fields(line);
        Window w;
        std::string start, end;
        int64 s = -1, e = -1;
        if (!(fields >> w.contig >> start >> end) || parseLong(start.c_str(), s) != 0 ||
            parseLong(end.c_str(), e) != 0 || s < 0 || e <= s)
            throw std::invalid_argument(name + ": malformed line " + std::to_string(n) + " of " + path + ": " + line);
        const FaiEntry* entry = settings->ref->entry(w.contig.c_str());
        if (!entry || e > static_cast<int64>(entry->length))
            throw std::invalid_argument(name + ": window " + w.contig + ":" + start + "-" + end + " on line " +
                                        std::to_string(n) + " of " + path + " lies off the reference contigs");
        w.contigIndex =
            static_cast<int32>(std::find(table->names.begin(), table->names.end(), w.contig) - table->names.begin());
        w.start = static_cast<int32>(s);
        w.end = static_cast<int32>(e);
        std::string activeStart, activeEnd, minDp;
        int64 as = -1, ae = -1, dp = -1;
        if (fields >> activeStart >> activeEnd && parseLong(activeStart.c_str(), as) == 0 &&
            parseLong(activeEnd.c_str(), ae) == 0 && s <= as && as < ae && ae <= e) {
            w.activeStart = static_cast<int32>(as);
            w.activeEnd = static_cast<int32>(ae);
            if (fields >> minDp && parseLong(minDp.c_str(), dp) == 0 && dp >= 0)
                w.minDp = static_cast<int32>(dp);
        }
        windows[w.contig].push_back(w);
    }
    for (auto& c : windows)
        std::stable_sort(c.second.begin(), c.second.end(), [](const Window& a, const Window& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
}

Algo::Engine* AsmProbe::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

TemplateAlgoBuilder<AsmProbe> builder("_AsmProbe", "_");

}  // namespace
