/*
 * Reads variant sites and gaps from a script into per-contig maps, then replays them window by
 * window through the variant-calling base. For each site the engine points a thread-local at the
 * script entry and asks the base for a verdict, which calls back into the scripted model for the
 * posteriors. Emitted records return through the engine's writeRecord, which queues those of a
 * phased region until the region closes and hands the others straight to the base. The stretches
 * between emitted sites are filled with computed reference confidence, fed before each site so
 * that output stays in position order.
 */
#include "algo/vcalgo/scriptcaller.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "algo/vcalgo/phaser.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

// The scripted allele-count model: the engine points it at the site it is
// about to judge.
thread_local const ScriptSite* judged = nullptr;

// Ignores likelihoods and priors and turns the script's phred values into log10: a Q0 of 45
// becomes -4.5. The judged pointer must have been set on the same thread before the base calls
// this.
void scriptedModel(int alts, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&, AlleleCountResult& r)
{
    r.log10PostAC0 = -judged->q0 / 10;
    r.log10PostACPos = -judged->qPos / 10;
    r.mleAC.assign(alts, 1);
    r.log10PAC0PerAlt.clear();
    // An ALT beyond the script's list gets 0.0, a probability of one that it has no copy, so it
    // looks like a hopeless allele.
    for (int i = 0; i < alts; ++i)
        r.log10PAC0PerAlt.push_back(i < (int)judged->altQ.size() ? -judged->altQ[i] / 10 : 0.0);
}

// The constructor of the namespace-scope object runs during static initialization and replaces
// both model pointers program-wide, so whichever model the base picks by ploidy, the script
// answers.
struct InstallModel {
    InstallModel()
    {
        biAllelicDiploidACModel = scriptedModel;
        biAllelicACModel = scriptedModel;
    }
} installModel;

// Keeps empty fields: "a,,b" gives three parts, and an empty string gives one empty part, not
// none. Callers that convert the parts to numbers have to allow for that.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t q = s.find(sep, p);
        out.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos)
            return out;
        p = q + 1;
    }
}

class ScriptEngine : public VariantCallAlgo::Engine {
public:
    ScriptEngine(EngineContext* c, ScriptCaller* a) : VariantCallAlgo::Engine(c, a), caller(a)
    {
        // Four one-base haplotypes give the phaser something to index with the script's haplotype
        // numbers; number 0, the reference one, is marked through aux.
        haplotypes.assign(4, Allele("N", 1, 0));
        haplotypes[0].aux = 1;
    }

    void exec(Locus from, Locus to) override
    {
        const char* contig = context->shard.contig;
        auto s = caller->sites.find(contig);
        if (dbsnp) {
            dbsnp->advance(from, to);
            std::vector<VCFLine*> lines;
            dbsnp->fetch(from, to, lines);
            dbsnpLines.assign(lines.begin(), lines.end());
        }
        unsigned cursor = from;
        if (caller->pileup && context->reads) {
            // The previous window's reads are handed back before the list is refilled, so read
            // pointers taken from stepReads hold for one exec call only.
            context->reads->recycle(stepReads);
            context->reads->fetchReads(from, to, 0x704, stepReads);
        }
        if (s != caller->sites.end()) {
            std::vector<ScriptSite>& list = s->second;
            // The binary search relies on the sites of a contig being in ascending position order.
            // The constructor appends them as read and does not sort, so the script itself has to
            // list them in order.
            auto it = std::lower_bound(list.begin(), list.end(), (int)from,
                                       [](const ScriptSite& x, int p) { return x.pos < p; });
            for (; it != list.end() && it->pos < (int)to; ++it) {
                ScriptSite& site = *it;
                alts.clear();
                for (const std::string& a : site.altText)
                    alts.push_back(a == "<NON_REF>" ? NonRefAllele : Allele(a.data(), (int32_t)a.size()));
                // One entry per output sample: samples the script leaves out keep empty
                // likelihoods and count as without data, and surplus lists in the script are
                // ignored.
                gls.assign(header->samples.size(), GenotypeLikelihoods());
                for (size_t i = 0; i < gls.size() && i < site.gls.size(); ++i)
                    gls[i].log10Likelihoods = site.gls[i];
                double qual = 0;
                // Must precede computeSiteQual, since the scripted model reads the site through
                // this pointer.
                judged = &site;
                bool isSnp = site.ref.size() == 1;
                int verdict = computeSiteQual(alts, gls, &qual, emitMode, isSnp, callConf, emitConf);
                // A rejected site leaves cursor and region alone, so the next refConf call covers
                // its position like any other. A negative verdict, a reference site to be written,
                // goes on to emission.
                if (verdict == 0)
                    continue;
                // The old region has to be flushed while region still holds its number, because
                // closeRegion phases only when that is above 0.
                if (site.region != region)
                    closeRegion();
                region = site.region;
                refConf(cursor, site.pos);
                // The cursor stops at the site, not after its REF. The next call passes the site's
                // bases again, and addRefConfidence drops those that the emitted record covers.
                cursor = site.pos;
                Allele ref(site.ref.data(), (int32_t)site.ref.size());
                emitVariant(site.pos, &ref, &alts, &gls, caller->pileup ? &stepReads : nullptr, qual, nullptr, nullptr);
                // Comes after emitVariant because writeRecord creates the phaser when the first
                // record of the region is queued.
                if (region > 0)
                    phaser->add(alts, site.alleleHaps);
            }
        }
        // A phased region stays open across windows; it ends with the next
        // region or the shard.
        refConf(cursor, to);
    }

    Algo::Result* endShard() override
    {
        // The queued records of a region still open must reach the base before it ends the shard.
        closeRegion();
        return VariantCallAlgo::Engine::endShard();
    }

    void writeRecord(VCFRecord& rec) override
    {
        if (region > 0) {
            pending.push_back(rec);
            // A block record borrows its REF from the block, which is reused
            // before the region is written.
            refStore.emplace_back(rec.ref.bases, rec.ref.length);
            // The REF is pointed at the copy. A deque keeps its elements in place as it grows, so
            // earlier records' pointers stay valid; a vector would move short strings and break
            // them.
            pending.back().ref.bases = refStore.back().data();
            if (!phaser)
                phaser.reset(new BuggyPhaser(haplotypes, pending));
            return;
        }
        VariantCallAlgo::Engine::writeRecord(rec);
    }

private:
    void closeRegion()
    {
        if (region > 0 && phaser) {
            phaser->phase(header->samples.empty() ? "" : header->samples[0].c_str());
            // Cleared before the loop so that a record arriving at the override meanwhile is
            // written, not pushed onto the vector being walked.
            region = 0;
            for (VCFRecord& r : pending)
                VariantCallAlgo::Engine::writeRecord(r);
        }
        region = 0;
        pending.clear();
        refStore.clear();
        phaser.reset();
    }

    // Reference confidence of [from, to) less the scripted gaps.
    void refConf(unsigned from, unsigned to)
    {
        if (!caller->refConf || from >= to)
            return;
        const char* contig = context->shard.contig;
        auto g = caller->gaps.find(contig);
        unsigned p = from;
        // Cuts the span at each gap edge after p. With [0,30) and a gap [10,20) it feeds [0,10),
        // jumps to 20 and feeds [20,30). Every stop lies beyond p, so the loop advances, and
        // overlapping or unsorted gaps work too.
        while (p < to) {
            unsigned stop = to;
            bool inGap = false;
            if (g != caller->gaps.end()) {
                for (const ScriptGap& gap : g->second) {
                    if ((unsigned)gap.from <= p && p < (unsigned)gap.to) {
                        inGap = true;
                        stop = std::min<unsigned>(stop, gap.to);
                    } else if ((unsigned)gap.from > p) {
                        stop = std::min<unsigned>(stop, gap.from);
                    }
                }
            }
            if (!inGap)
                confidence(p, stop);
            p = stop;
        }
    }

    void confidence(unsigned from, unsigned to)
    {
        size_t n = to - from;
        bases.resize(n + 1);
        int got = context->ref->fetch(context->shard.contig, from, to, bases.data());
        if (got < 0)
            throw std::runtime_error(context->ref->fetchFailure("ScriptCaller", context->shard.contig, from, to));
        depths.resize(n);
        likelihoods.resize(n * 3);
        for (size_t i = 0; i < n; ++i) {
            unsigned p = from + (unsigned)i;
            // The extra 0.3 keeps the GQ at the scripted integer when it is cut to an int,
            // whatever the rounding in the division by 10. A scripted 40 gives likelihoods 0,
            // -4.03 and -8.06.
            double g = scriptGQ(p) + 0.3;
            likelihoods[i * 3] = 0;
            likelihoods[i * 3 + 1] = -g / 10;
            likelihoods[i * 3 + 2] = -2 * g / 10;
            depths[i] = scriptDepth(p);
        }
        addRefConfidence(from, to, bases.data(), depths.data(), likelihoods.data(), 2);
    }

    ScriptCaller* caller;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<char> bases;
    std::vector<int> depths;
    std::vector<double> likelihoods;
    std::vector<Allele> haplotypes;
    std::list<Read*> stepReads;
    std::vector<VCFRecord> pending;
    std::deque<std::string> refStore;
    std::unique_ptr<BuggyPhaser> phaser;
    int region = 0;
};

}  // namespace

int scriptGQ(unsigned pos)
{
    // Positions 0 to 36 give 0, 37 to 73 give 7919 % 120 = 119, and the next run 118, so
    // neighbouring runs fall into different values and cut blocks.
    return (int)(((pos / 37) * 7919u) % 120u);
}
int scriptDepth(unsigned pos)
{
    // Changes at every base, unlike the GQ: positions 3 and 4 give 39 and 2.
    return (int)((pos * 13u) % 50u);
}

ScriptCaller::ScriptCaller(AlgoSettings* settings, int argc, char** argv) : VariantCallAlgo(settings, argv[0])
{
    if (settings->jobMode == JOB_HELP) {
        fprintf(stderr, "ScriptCaller OUT [options]\n");
        return;
    }
    // The local string named split hides the helper function, hence the ::split calls below.
    std::string script, split;
    std::vector<char*> parts;
    bool merge = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the shared index, so the loop's own increment then steps past the value; an
        // option at the end of the line throws.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                throw std::invalid_argument(name + ": option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "--script")
            script = value();
        else if (a == "--sample")
            header.addSample(value());
        else if (a == "--emit_mode") {
            const char* w = value();
            emitMode = parseEmitMode(w);
            if (emitMode < 0)
                throw std::invalid_argument(name + ": invalid emit_mode " + w);
        } else if (a == "--call_conf")
            callConf = parseNumberOption("call_conf", value());
        else if (a == "--emit_conf")
            emitConf = parseNumberOption("emit_conf", value());
        else if (a == "--given")
            openGivenAlleles(value());
        else if (a == "-d" || a == "--dbsnp")
            dbsnpPath = value();
        else if (a == "--split_by_sample")
            split = value();
        else if (a == "--gq_bands") {
            const char* t = value();
            if (!parseGQBands(gqBands, t))
                throw std::invalid_argument(name + ": invalid GQ bands " + t);
        } else if (a == "--annotation")
            parseAnnotations(::split(value(), ','));
        else if (a == "--refconf")
            refConf = true;
        else if (a == "--pileup")
            pileup = true;
        else if (a == "--merge") {
            // Everything after --merge is a partial file, even a name starting with '-', so option
            // parsing ends here.
            merge = true;
            ++i;
            break;
        } else if (a[0] == '-')
            throw std::invalid_argument(name + ": unknown option " + a);
        else if (outputPath.empty())
            outputPath = a;
        else
            throw std::invalid_argument(name + ": extra argument " + a);
    }
    for (; i < argc; ++i)
        parts.push_back(argv[i]);
    if (outputPath.empty())
        throw std::invalid_argument(name + ": output file missing");
    setCommandLine(argc, argv);
    header.addFormat("PGT", "1", "String", "\"Physical phasing haplotype information\"");
    header.addFormat("PID", "1", "String", "\"Physical phasing ID information\"");
    if (!split.empty())
        loadSplitConfig(split.c_str());
    // Merging happens inside the constructor and returns before any script is opened.
    if (merge) {
        if (settings->jobMode != JOB_NON_TRAVERSAL || parts.empty())
            throw std::invalid_argument(name + ": merge needs partial files and no inputs");
        mergePartialFiles((int)parts.size(), parts.data());
        return;
    }
    if (script.empty())
        return;
    std::ifstream in(script);
    if (!in)
        throw std::invalid_argument(name + ": cannot read script " + script);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        if (!(ls >> kind))
            continue;
        if (kind == "G") {
            ScriptGap g;
            ls >> g.chrom >> g.from >> g.to;
            // Only the start moves: the 1-based inclusive span 11 to 20 becomes the half-open
            // [10,20).
            g.from -= 1;
            gaps[g.chrom].push_back(g);
            continue;
        }
        ScriptSite s;
        std::string alts, altq, gls, haps;
        // REGION and HAPS may be absent: the failed reads leave region at 0 and haps empty, which
        // means an unphased site.
        ls >> s.chrom >> s.pos >> s.ref >> alts >> s.q0 >> s.qPos >> altq >> gls >> s.region >> haps;
        s.pos -= 1;
        s.altText = ::split(alts, ',');
        for (const std::string& q : ::split(altq, ','))
            s.altQ.push_back(atof(q.c_str()));
        // "0,-3,-30;." yields three values for the first sample and an empty vector, no data, for
        // the second.
        for (const std::string& g : ::split(gls, ';')) {
            std::vector<double> v;
            if (g != ".")
                for (const std::string& x : ::split(g, ','))
                    v.push_back(atof(x.c_str()));
            s.gls.push_back(v);
        }
        if (!haps.empty())
            for (const std::string& allele : ::split(haps, '/')) {
                std::vector<int> hs;
                for (const std::string& h : ::split(allele, ','))
                    if (!h.empty())
                        hs.push_back(atoi(h.c_str()));
                s.alleleHaps.push_back(hs);
            }
        sites[s.chrom].push_back(s);
    }
}

void ScriptCaller::init()
{
    VariantCallAlgo::init();
}

Algo::Engine* ScriptCaller::createEngine(EngineContext* context)
{
    return new ScriptEngine(context, this);
}

static TemplateAlgoBuilder<ScriptCaller> scriptCallerBuilder("ScriptCaller", "__INTERNAL__");
