#include "algo/sv/svsolver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/assembler/cigarutils.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

const OptionEntry svSolverOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver");

// The IUPAC letters in code order, and their complements in the same order:
// A/T, C/G, M/K, R/Y, V/B and H/D exchange; S (C or G) and W (A or T) are
// their own complements, as are N and "=".
const char kIupacLetters[] = "=ACMGRSVTWYHKDBN";
const char kIupacComplements[] = "=TGKCYSBAWRDMHVN";

struct ComplementTable {
    char complement[256];
    ComplementTable()
    {
        // Any byte outside the table has code 0, whose complement is "=".
        for (int c = 0; c < 256; ++c)
            complement[c] = '=';
        for (int code = 0; code < 16; ++code)
            complement[static_cast<unsigned char>(kIupacLetters[code])] = kIupacComplements[code];
    }
};

const ComplementTable& complements()
{
    static const ComplementTable table;
    return table;
}

inline char complementOf(char c)
{
    return complements().complement[static_cast<unsigned char>(c)];
}

const int kWindow = 1000;

// Every record of the input once, contig by contig in index order, through
// the block cache in windows of kWindow bases (a record belongs to the
// window holding its POS).
template <class Visit>
void walkRecords(VCFCache& cache, Visit visit)
{
    std::vector<Contig> contigs = cache.getContigs();
    std::vector<VCFLine*> lines;
    for (const Contig& contig : contigs) {
        cache.setContig(contig.name);
        visit.beginContig(contig.name);
        for (uint64_t start = 0; start < contig.length; start += kWindow) {
            uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(start + kWindow, contig.length));
            cache.advance(static_cast<uint32_t>(start), end);
            lines.clear();
            cache.fetch(static_cast<uint32_t>(start), end, lines);
            for (VCFLine* line : lines)
                if (line->pos >= start)
                    visit(*line);
        }
        visit.endContig();
    }
}

// The ALT alleles of a line, split at commas.
void splitAlleles(const char* alt, std::vector<std::string>& out)
{
    out.clear();
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        out.emplace_back(p, comma ? comma : p + strlen(p));
        if (!comma)
            break;
        p = comma + 1;
    }
}

// A single breakend allele: longer than one character, a dot at one end.
bool isSingleBreakend(const std::string& a)
{
    return a.size() > 1 && (a.front() == '.' || a.back() == '.');
}

// The breakends of a line's ALT column with their haplotypes and support.
void lineBreakends(const VCFLine& line, int samples, std::vector<SVSolver::Breakend>& out)
{
    out.clear();
    if (!strcmp(line.getAlt(), "."))
        return;
    std::vector<std::string> alleles;
    splitAlleles(line.getAlt(), alleles);
    for (size_t i = 0; i < alleles.size(); ++i) {
        if (!isSingleBreakend(alleles[i]))
            continue;
        SVSolver::Breakend b;
        b.contig = line.getChrom();
        b.pos = static_cast<int32_t>(line.pos);
        b.end = static_cast<int32_t>(line.end);
        b.alt = alleles[i];
        b.altIndex = static_cast<int32_t>(i);
        b.flag = alleles[i].front() != '.';
        out.push_back(std::move(b));
    }
    if (out.empty())
        return;
    std::vector<std::string> values;
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        if (it.keyLength != 6 || strncmp(it.key, "BNDHAP", 6) != 0)
            continue;
        std::string text(it.value, static_cast<size_t>(it.valueLength));
        splitAlleles(text.c_str(), values);
        break;
    }
    for (SVSolver::Breakend& b : out) {
        std::string seq;
        if (static_cast<size_t>(b.altIndex) < values.size()) {
            const std::string& v = values[b.altIndex];
            size_t bar = v.find('|');
            seq = v.substr(0, bar);
            if (bar != std::string::npos)
                b.cigar = v.substr(bar + 1);
        }
        std::string inner = b.alt.substr(1, b.alt.size() - 2);
        b.hap = b.flag ? SVSolver::reverseComplementIupac(seq + inner) : inner + seq;
    }
    // Support: the allele's AD values summed over the samples.
    for (int s = 0; s < samples; ++s) {
        for (VCFFieldIterator it(&line, s); it.index >= 0; it.next()) {
            if (it.keyLength != 2 || strncmp(it.key, "AD", 2) != 0)
                continue;
            std::string text(it.value, static_cast<size_t>(it.valueLength));
            splitAlleles(text.c_str(), values);
            for (SVSolver::Breakend& b : out) {
                size_t j = static_cast<size_t>(b.altIndex) + 1;
                if (j >= values.size())
                    continue;
                char* after;
                long n = strtol(values[j].c_str(), &after, 10);
                if (after == values[j].c_str() || *after)
                    continue;
                b.support = (b.support < 0 ? 0 : b.support) + static_cast<int32_t>(n);
            }
            break;
        }
    }
}

bool consumesQuery(uint32_t op)
{
    // M I S = X
    return op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
}

bool consumesReference(uint32_t op)
{
    // M D N = X
    return op == 0 || op == 2 || op == 3 || op == 7 || op == 8;
}

// FNV-1a over the seed's bytes, mixed so that the low bits spread.
uint64_t seedHash(const char* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

}  // namespace

// ---- Breakend -------------------------------------------------------------

bool SVSolver::BreakendLess::operator()(const Breakend& a, const Breakend& b) const
{
    int c = a.contig.compare(b.contig);
    if (c != 0)
        return c < 0;
    if (a.pos != b.pos)
        return static_cast<uint32_t>(a.pos) < static_cast<uint32_t>(b.pos);
    if (a.end != b.end)
        return static_cast<uint32_t>(a.end) < static_cast<uint32_t>(b.end);
    return a.altIndex < b.altIndex;
}

int32_t SVSolver::Breakend::refOffset(int32_t a) const
{
    Cigar ops = parseCigarString(cigar);
    int64_t r = 0;
    size_t n = ops.size();
    // Away from the anchor: forward past the first operation when the
    // sequence follows the dot, backward past the last one when it precedes.
    for (size_t k = 1; k < n; ++k) {
        uint32_t e = flag ? ops[n - 1 - k] : ops[k];
        uint32_t op = e & 0xf;
        int64_t len = e >> 4;
        if (consumesQuery(op)) {
            if (a < len) {
                if (consumesReference(op))
                    r += a;
                return static_cast<int32_t>(flag ? -r : r);
            }
            a -= static_cast<int32_t>(len);
        }
        if (consumesReference(op))
            r += len;
    }
    return static_cast<int32_t>(flag ? -r : r);
}

std::string SVSolver::reverseComplementIupac(const std::string& text)
{
    std::string out(text.size(), '=');
    for (size_t i = 0; i < text.size(); ++i)
        out[text.size() - 1 - i] = complementOf(text[i]);
    return out;
}

bool SVSolver::isTandemRepeat(const std::string& h)
{
    const int64_t length = static_cast<int64_t>(h.size());
    const int64_t units = std::min(repeatMaxUnit, length / repeatMinCopies);
    for (int64_t u = 1; u <= units; ++u) {
        const int64_t limit = std::max(repeatMinSpan, repeatMinCopies * u);
        int64_t copies = 1;
        for (int64_t at = u; at < length && at < limit; at += u) {
            int64_t n = std::min(u, length - at);
            if (h.compare(static_cast<size_t>(at), static_cast<size_t>(n), h, 0, static_cast<size_t>(n)) != 0)
                break;
            ++copies;
        }
        if (copies >= repeatMinCopies && u * copies >= repeatMinSpan)
            return true;
    }
    return false;
}

std::string SVSolver::mateAltText(const Adjacency& a, const Breakend& self)
{
    const bool selfIsB1 = &self == a.b1;
    const Breakend& mate = selfIsB1 ? *a.b2 : *a.b1;
    const int32_t mateOffset = selfIsB1 ? a.offset2 : a.offset1;
    const int64_t c = a.offset;
    const int64_t k = static_cast<int64_t>(self.alt.size()) - 2;
    const std::string& h = self.hap;
    const int64_t hl = static_cast<int64_t>(h.size());
    std::string seq;
    if (c >= 0) {
        if (k < hl)
            seq = h.substr(static_cast<size_t>(k), 1);
    } else if (k + c >= 0) {
        seq = h.substr(static_cast<size_t>(k + c), static_cast<size_t>(std::min(-c + 1, hl - (k + c))));
    } else {
        // The mate's inner bases make up what self's own lack.
        const int64_t e = -c - k;
        const int64_t km = static_cast<int64_t>(mate.alt.size()) - 2;
        const int64_t from = std::max<int64_t>(km - e, 0);
        std::string part =
            from < km ? mate.hap.substr(static_cast<size_t>(from), static_cast<size_t>(km - from)) : std::string();
        seq = reverseComplementIupac(part) + h.substr(0, static_cast<size_t>(std::min(k + 1, hl)));
    }
    const char bracket = mate.flag ? ']' : '[';
    char link[64 + 1024];
    snprintf(link, sizeof link, "%c%s:%u%c", bracket, mate.contig.c_str(),
             static_cast<uint32_t>(static_cast<int64_t>(mate.pos) + mateOffset + 1), bracket);
    return self.flag ? reverseComplementIupac(seq) + link : link + seq;
}

// ---- Options and stages ----------------------------------------------------

class SVSolver::SolverEngine : public Algo::Engine {
public:
    SolverEngine(EngineContext* context, Algo* algo) : Algo::Engine(context, algo) {}
    // No reads are looked at: the span moves on, so the window keeps none.
    void exec(Locus from, Locus to) override
    {
        (void)from;
        spanStart = to;
    }
    Result* endShard() override { return new Algo::Result(); }
};

SVSolver::SVSolver(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(svSolverOptions);
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                          "[algo_options] output.vcf[.gz]\n\n",
                          &parser))
        return;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "vcf")) {
            vcfPath = optarg;
        } else if (!strcmp(option, "dump_matches")) {
            dumpMatches = true;
        } else {
            // Whole decimal numbers: a probe shorter than one base would
            // match everywhere, and a negative window size is no window.
            int least = !strcmp(option, "min_match") ? 1 : !strcmp(option, "min_support") ? INT_MIN : 0;
            int value = optionInteger(name, option, optarg, least);
            (!strcmp(option, "min_support")     ? minSupport
             : !strcmp(option, "min_match")     ? minMatch
             : !strcmp(option, "max_insertion") ? maxInsertion
                                                : maxOverlap) = value;
        }
    }
    outputPath = outputArgument(*this, argc, argv, true);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
}

void SVSolver::init()
{
    Algo::init();
    complements();
}

Algo::Engine* SVSolver::createEngine(EngineContext* context)
{
    return new SolverEngine(context, this);
}

void SVSolver::mergeResult(const Shard& shard, Result* result)
{
    (void)shard;
    delete result;
}

void SVSolver::finish()
{
    load();
    solve();
    save();
}

void SVSolver::load()
{
    TimerScope scope(findNamedTimer("svsolver_load"));
    VCFCache cache(vcfPath.c_str());
    VCFHeader header;
    cache.readHeader(header);
    struct Loader {
        SVSolver* solver;
        int samples;
        std::vector<Breakend> found;
        void beginContig(const char*) {}
        void endContig() {}
        void operator()(const VCFLine& line)
        {
            lineBreakends(line, samples, found);
            for (Breakend& b : found)
                if (!isTandemRepeat(b.hap) && static_cast<int64_t>(b.hap.size()) >= solver->minMatch &&
                    b.support >= solver->minSupport)
                    solver->breakendMap.emplace(std::move(b), nullptr);
        }
    } loader{this, static_cast<int>(header.samples.size()), {}};
    walkRecords(cache, loader);
}

// ---- Solving ---------------------------------------------------------------

struct SVSolver::Candidate {
    int32_t overlap;
    int32_t offset;
    int32_t offset1;
    int32_t offset2;
    uint32_t i1;  // positions in breakend order
    uint32_t i2;
};

// Every s-mer of every breakend's haplotype that can lie inside a search
// window of some probe, by hash, then breakend order, then position: a probe
// finds its occurrences in later breakends without scanning every window,
// in the order the window scans would give them.
class SVSolver::SeedIndex {
public:
    struct Posting {
        uint64_t hash;
        uint32_t breakend;
        uint32_t x;
        bool operator<(const Posting& o) const
        {
            if (hash != o.hash)
                return hash < o.hash;
            if (breakend != o.breakend)
                return breakend < o.breakend;
            return x < o.x;
        }
    };

    SeedIndex(const SVSolver& solver, int64_t s) : s(s)
    {
        for (size_t i = 0; i < solver.ordered.size(); ++i) {
            const Breakend& b = solver.ordered[i]->first;
            const int64_t k = static_cast<int64_t>(b.alt.size()) - 2;
            const int64_t length = static_cast<int64_t>(b.hap.size());
            const int64_t e = k - std::min(solver.maxInsertion, k);
            const int64_t h = std::min(length, k + solver.maxOverlap);
            // The widest window any probe gets: lo at d1 = s, hi at d1 = 0.
            for (int64_t x = std::max<int64_t>(e - s, 0); x <= h && x + s <= length; ++x)
                postings.push_back({seedHash(b.hap.data() + x, static_cast<size_t>(s)), static_cast<uint32_t>(i),
                                    static_cast<uint32_t>(x)});
        }
        std::sort(postings.begin(), postings.end());
    }

    // The postings of `probe`'s hash from breakend `from` on.
    std::pair<const Posting*, const Posting*> find(const std::string& probe, uint32_t from) const
    {
        const uint64_t hash = seedHash(probe.data(), probe.size());
        Posting lo{hash, from, 0};
        auto first = std::lower_bound(postings.begin(), postings.end(), lo);
        auto last = std::upper_bound(first, postings.end(), Posting{hash, UINT32_MAX, UINT32_MAX});
        return {postings.data() + (first - postings.begin()), postings.data() + (last - postings.begin())};
    }

    int64_t s;

private:
    std::vector<Posting> postings;
};

void SVSolver::examine(const Breakend& b1, size_t i1, const SeedIndex& index, std::vector<Candidate>& out) const
{
    const int64_t s = index.s;
    const int64_t k1 = static_cast<int64_t>(b1.alt.size()) - 2;
    const int64_t l = std::min(s, k1);
    const int64_t d1 = s - l;
    const int64_t len1 = static_cast<int64_t>(b1.hap.size());
    const std::string probe =
        reverseComplementIupac(b1.hap.substr(static_cast<size_t>(k1 - l), static_cast<size_t>(s)));
    auto range = index.find(probe, static_cast<uint32_t>(i1));
    uint32_t skipped = UINT32_MAX;  // a breakend whose examination ended
    for (const SeedIndex::Posting* p = range.first; p != range.second; ++p) {
        if (p->breakend == skipped)
            continue;
        const Breakend& b2 = ordered[p->breakend]->first;
        const int64_t x = p->x;
        if (b2.hap.compare(static_cast<size_t>(x), static_cast<size_t>(s), probe) != 0)
            continue;
        // The window of b2 for this probe.
        const int64_t k2 = static_cast<int64_t>(b2.alt.size()) - 2;
        const int64_t len2 = static_cast<int64_t>(b2.hap.size());
        const int64_t e = k2 - std::min(maxInsertion, k2);
        const int64_t lo = e - std::min(e, d1);
        const int64_t h = std::min(len2, k2 + maxOverlap);
        const int64_t hi = s + h - std::min(h, d1);
        if (lo == hi || hi - lo < s || x < lo || x + s > hi)
            continue;
        // hap1 laid antiparallel on hap2: hap2[j] faces hap1[I - 1 - j].
        const int64_t I = x + s + (k1 - l);
        const int64_t j0 = std::max<int64_t>(0, I - len1);
        const int64_t n = std::min(std::min(I, len1), len2 - j0);
        if (n < minMatch)
            continue;
        bool complementary = true;
        for (int64_t j = j0; j < j0 + n && complementary; ++j)
            complementary = b2.hap[static_cast<size_t>(j)] == complementOf(b1.hap[static_cast<size_t>(I - 1 - j)]);
        if (!complementary)
            continue;
        const int64_t offset = x + d1 - k2;
        int32_t offset1 = 0, offset2 = 0;
        if (offset > 0) {
            offset1 = b1.refOffset(static_cast<int32_t>(offset));
            offset2 = b2.refOffset(static_cast<int32_t>(offset));
        }
        // A pair that joins the reference to itself where it already is.
        if (b1.contig == b2.contig && b1.flag != b2.flag && offset1 == -offset2 &&
            static_cast<int64_t>(b2.pos) + 2 * (b2.flag ? 1 : 0) == static_cast<int64_t>(b1.pos) + offset1 + 1) {
            skipped = p->breakend;
            continue;
        }
        out.push_back({static_cast<int32_t>(n), static_cast<int32_t>(offset), offset1, offset2,
                       static_cast<uint32_t>(i1), p->breakend});
    }
}

void SVSolver::solveChunk(const SeedIndex& index, std::vector<Candidate>& out, size_t first, size_t end) const
{
    for (size_t i = first; i < end; ++i)
        examine(ordered[i]->first, i, index, out);
}

void SVSolver::solve()
{
    ordered.clear();
    for (auto it = breakendMap.begin(); it != breakendMap.end(); ++it)
        ordered.push_back(it);
    const int64_t s = std::min(minMatch, maxSeedLength);
    SeedIndex index(*this, s);
    const size_t count = ordered.size();
    std::vector<Candidate> candidates;
    thread_coop* pool = settings->pool;
    if (pool && chunkSize != 0 && static_cast<size_t>(chunkSize) < count) {
        const size_t runs = (count + chunkSize - 1) / chunkSize;
        std::vector<std::vector<Candidate>> lists(runs);
        std::vector<std::future<void>> tasks;
        for (size_t r = 0; r < runs; ++r) {
            size_t first = r * chunkSize, end = std::min(count, first + chunkSize);
            tasks.push_back(
                pool->submit([this, &index, &lists, r, first, end] { solveChunk(index, lists[r], first, end); }));
        }
        pool->waitAll(tasks);
        for (auto& list : lists)
            candidates.insert(candidates.end(), list.begin(), list.end());
    } else {
        solveChunk(index, candidates, 0, count);
    }
    // Larger overlap first, then b1, then b2; the same pair found at several
    // occurrences keeps the order of its occurrences.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.overlap != b.overlap)
            return a.overlap > b.overlap;
        if (a.i1 != b.i1)
            return a.i1 < b.i1;
        return a.i2 < b.i2;
    });
    adjacencies.clear();
    // At most one adjacency per breakend: the list never grows past this,
    // so the map's pointers into it stay valid.
    adjacencies.reserve(count);
    for (const Candidate& c : candidates) {
        BreakendMap::iterator b1 = ordered[c.i1], b2 = ordered[c.i2];
        if (dumpMatches)
            fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", c.overlap, c.offset, b1->first.contig.c_str(),
                    static_cast<uint32_t>(b1->first.pos) + 1, b1->first.flag ? 'R' : 'L', b1->first.support,
                    b2->first.contig.c_str(), static_cast<uint32_t>(b2->first.pos) + 1, b2->first.flag ? 'R' : 'L',
                    b2->first.support);
        if (b1->second || b2->second)
            continue;
        adjacencies.push_back({c.overlap, c.offset, c.offset1, c.offset2, &b1->first, &b2->first});
        b1->second = b2->second = &adjacencies.back();
    }
}

// ---- Output ----------------------------------------------------------------

namespace {

// One output line of a record: the input's columns, the paired alleles
// rewritten, CIPOS and BNDOVL added after INFO when any allele is paired.
void formatLine(const VCFLine& line, bool samples, const SVSolver::BreakendMap& map, std::string& out)
{
    out.clear();
    std::vector<std::string> alleles;
    std::vector<const SVSolver::Adjacency*> pairs;
    std::vector<const SVSolver::Breakend*> selves;
    bool paired = false;
    if (strcmp(line.getAlt(), ".") != 0) {
        splitAlleles(line.getAlt(), alleles);
        SVSolver::Breakend key;
        key.contig = line.getChrom();
        key.pos = static_cast<int32_t>(line.pos);
        key.end = static_cast<int32_t>(line.end);
        for (size_t i = 0; i < alleles.size(); ++i) {
            const SVSolver::Adjacency* a = nullptr;
            const SVSolver::Breakend* self = nullptr;
            if (isSingleBreakend(alleles[i])) {
                key.altIndex = static_cast<int32_t>(i);
                auto it = map.find(key);
                if (it != map.end() && it->second) {
                    a = it->second;
                    self = &it->first;
                }
            }
            pairs.push_back(a);
            selves.push_back(self);
            paired = paired || a;
        }
    }
    char buf[64];
    snprintf(buf, sizeof buf, "\t%u", line.pos + 1);
    out.append(line.getChrom()).append(buf);
    out.append("\t").append(line.getID()).append("\t").append(line.getRef()).append("\t");
    if (!paired) {
        out.append(line.getAlt());
    } else {
        for (size_t i = 0; i < alleles.size(); ++i) {
            if (i)
                out.push_back(',');
            out.append(pairs[i] ? SVSolver::mateAltText(*pairs[i], *selves[i]) : alleles[i]);
        }
    }
    out.append("\t").append(line.getQual()).append("\t").append(line.getFilter()).append("\t").append(line.getInfo());
    if (paired) {
        int32_t lo = 0, hi = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (!pairs[i] || pairs[i]->offset <= 0)
                continue;
            int32_t own = selves[i] == pairs[i]->b1 ? pairs[i]->offset1 : pairs[i]->offset2;
            lo = std::min(lo, own);
            hi = std::max(hi, own);
        }
        if (lo != 0 || hi != 0) {
            snprintf(buf, sizeof buf, ";CIPOS=%d,%d", lo, hi);
            out.append(buf);
        }
        out.append(";BNDOVL");
        for (size_t i = 0; i < pairs.size(); ++i) {
            snprintf(buf, sizeof buf, "%c%d", i ? ',' : '=', pairs[i] ? pairs[i]->overlap : 0);
            out.append(buf);
        }
    }
    // A line without a FORMAT column (a sites-only file) stays without one.
    const char* info = line.getInfo();
    const bool hasFormat = line.getFormat() != info + strlen(info);
    if (hasFormat)
        out.append("\t").append(line.getFormat());
    if (samples && hasFormat && *line.getSamples())
        out.append("\t").append(line.getSamples());
    out.push_back('\n');
}

}  // namespace

void SVSolver::save()
{
    TimerScope scope(findNamedTimer("svsolver_save"));
    VCFCache cache(vcfPath.c_str());
    VCFHeader header;
    cache.readHeader(header);
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    VCFWriter writer(name);
    writer.open(outputPath);
    writer.index->setContigs(cache.getContigs());
    writer.writeHeader(header);
    struct Saver {
        VCFWriter& writer;
        const BreakendMap& map;
        bool samples;
        std::string line;
        void beginContig(const char* contig) { writer.beginContig(contig); }
        // Ends the contig and adds its index when it holds records.
        void endContig() { writer.append(nullptr, nullptr); }
        void operator()(const VCFLine& record)
        {
            formatLine(record, samples, map, line);
            if (!writer.writeLine(line, record.pos, record.end))
                throw std::runtime_error(writer.name + ": Failed to write to output file " + writer.path);
        }
    } saver{writer, breakendMap, !header.samples.empty(), {}};
    walkRecords(cache, saver);
    writer.close();
}
