#include "algo/sv/svsolver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/assembler/cigarutils.h"
#include "base/coop/threadcoop.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reference/fahandle.h"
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

TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver", "SVSolver");

// The walk of both passes over the input: windows of this many bases.
const uint32_t kWindow = 1000;

// IUPAC codes: the position of a letter in "=ACMGRSVTWYHKDBN", 0 for any
// other byte; the complement letter of each code.
struct IupacTable {
    unsigned char code[256];
    IupacTable()
    {
        memset(code, 0, sizeof(code));
        const char* letters = "=ACMGRSVTWYHKDBN";
        for (int i = 0; i < 16; ++i)
            code[static_cast<unsigned char>(letters[i])] = static_cast<unsigned char>(i);
    }
};

const IupacTable& iupac()
{
    static const IupacTable table;
    return table;
}

// S (C or G) and W (A or T) are their own complements.
const char kComplements[] = "=TGKCYSBAWRDMHVN";

inline char complementIupac(char c)
{
    return kComplements[iupac().code[static_cast<unsigned char>(c)]];
}

// Every contig of the input's index with every record whose POS lies in
// one of the windows of kWindow bases, each once, in file order.
template <class F>
void forEachRecord(VCFCache& vcf, F&& f)
{
    std::vector<VCFLine*> lines;
    const std::vector<Contig> contigs = vcf.getContigs();
    for (const Contig& c : contigs) {
        vcf.setContig(c.name);
        // Without a length in the header the whole contig is one window.
        const uint32_t length = c.length ? c.length : 0x7fffffffu;
        const uint32_t window = c.length ? kWindow : length;
        f(c.name, nullptr);
        for (uint32_t from = 0; from < length; from += std::min(window, length - from)) {
            const uint32_t to = from + std::min(window, length - from);
            lines.clear();
            vcf.advance(from, to);
            vcf.fetch(from, to, lines);
            for (const VCFLine* line : lines) {
                if (line->pos >= from && line->pos < to)
                    f(c.name, line);
            }
        }
    }
}

// The ALT alleles of a line, as (text, length) pairs.
template <class F>
void forEachAllele(const char* alt, F&& f)
{
    for (int index = 0;; ++index) {
        const char* comma = strchr(alt, ',');
        const size_t n = comma ? static_cast<size_t>(comma - alt) : strlen(alt);
        f(index, alt, n);
        if (!comma)
            return;
        alt = comma + 1;
    }
}

bool isSingleBreakend(const char* allele, size_t n)
{
    return n > 1 && (allele[0] == '.' || allele[n - 1] == '.');
}

// The i-th comma-separated item of [text, text + n).
bool nthItem(const char* text, size_t n, int i, const char*& item, size_t& length)
{
    const char* end = text + n;
    for (const char* p = text;; ++p) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* stop = comma ? comma : end;
        if (i-- == 0) {
            item = p;
            length = static_cast<size_t>(stop - p);
            return true;
        }
        if (!comma)
            return false;
        p = comma;
    }
}

// 64-bit hash of n bytes (FNV-1a): the key of the s-mer index.
uint64_t hashBases(const char* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

bool isBase(char c)
{
    return c != '\0' && std::strchr("ACGTNRYKMSWBDHVacgtnrykmswbdhv", c) != nullptr;
}

// At least one base, unless `empty` allows none.
bool allBases(const char* p, size_t n, bool empty = false)
{
    for (size_t i = 0; i < n; ++i)
        if (!isBase(p[i]))
            return false;
    return n > 0 || empty;
}

// A mate that a bracket allele names: its contig and 1-based POS.
struct MateLink {
    std::string contig;
    long long pos = 0;
};

// A bracket allele whose mate lies past the end of a contig of the
// reference (POS 0 and length + 1 are its telomeres): nothing reads the
// reference there, the allele is copied as it stands, and one warning
// names the first.
struct MatePastEnd {
    std::string allele;
    std::string contig;
    uint32_t length = 0;
};

// Why an ALT allele with a bracket is no breakend ("t[p[", "t]p]", "]p]t",
// "[p[t", p being CONTIG:POS): an empty text when it is one, its mate then
// in `mate`.
std::string bracketProblem(const char* allele, size_t n, MateLink& mate)
{
    const std::string text(allele, n);
    const size_t open = text.find_first_of("[]");
    const size_t close = text.find(text[open], open + 1);
    const bool before = open > 0, after = close != std::string::npos && close + 1 < n;
    if (close == std::string::npos || text.find_first_of("[]", close + 1) != std::string::npos ||
        text.find_first_of(text[open] == '[' ? "]" : "[", open + 1) < close || before == after ||
        !(before ? allBases(allele, open) : allBases(allele + close + 1, n - close - 1)))
        return "ALT allele " + text + " is not a breakend (BASES[CONTIG:POS[, BASES]CONTIG:POS], ]CONTIG:POS]BASES " +
               "or [CONTIG:POS[BASES)";
    const std::string link = text.substr(open + 1, close - open - 1);
    const size_t colon = link.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "ALT allele " + text + " names no mate contig";
    const std::string position = link.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long long value = position.empty() || !isdigit(static_cast<unsigned char>(position[0]))
                                ? -1
                                : std::strtoll(position.c_str(), &end, 10);
    if (value < 0 || *end != '\0' || errno != 0 || value > INT32_MAX)
        return "ALT allele " + text + " has the mate position " + position +
               ", which is not a whole number from 0 to 2147483647";
    mate.contig = link.substr(0, colon);
    mate.pos = value;
    return "";
}

// CIGAR text the CIGAR reader takes: counts from 1, each followed by one of
// the operations it knows (a blank or a sign before a count is read past,
// as it reads every count, so " 4M" places the links as "4M" does).
// Anything else it reads as no CIGAR, which would put every paired link at
// its mate's POS without a word.
bool isCigarText(const char* p, size_t n)
{
    return n > 0 && memchr(p, '\0', n) == nullptr && !parseCigarString(std::string(p, n)).empty();
}

// What is wrong with a BNDHAP value, empty when it is "." (an allele
// without one) or bases (none for a haplotype of the allele's bases alone),
// alone or before "|" and a CIGAR (an empty one is no CIGAR, as with the
// bases alone).
std::string bndhapValueProblem(const char* item, size_t n)
{
    if (n == 1 && item[0] == '.')
        return "";
    const char* bar = static_cast<const char*>(memchr(item, '|', n));
    const size_t bases = bar ? static_cast<size_t>(bar - item) : n;
    if (!allBases(item, bases, true))
        return "BNDHAP value " + std::string(item, n) + " is not bases, or bases|CIGAR";
    const size_t cigar = bar ? n - bases - 1 : 0;
    if (cigar > 0 && !isCigarText(bar + 1, cigar))
        return "BNDHAP value " + std::string(item, n) + " has the CIGAR " + std::string(bar + 1, cigar) +
               ", which is not counts each followed by one of MIDNSHP=XB";
    return "";
}

// The breakend alleles and the BNDHAP values of a record, checked before
// they are paired or copied: a malformed link went to the output as it
// stood, a haplotype holding other characters paired with nothing, a
// CIGAR that does not parse gave every link of its pairs at the mate's POS,
// and of two BNDHAP keys one was read and both copied. The record's first
// allele whose mate lies past its contig's end goes to `past`.
std::string breakendRecordProblem(const VCFLine& line, FAHandle* reference, MatePastEnd& past)
{
    std::string problem;
    if (strcmp(line.getAlt(), ".") != 0)
        forEachAllele(line.getAlt(), [&](int, const char* allele, size_t n) {
            if (!problem.empty() || (memchr(allele, '[', n) == nullptr && memchr(allele, ']', n) == nullptr))
                return;
            MateLink mate;
            problem = bracketProblem(allele, n, mate);
            const FaiEntry* contig = problem.empty() && reference ? reference->entry(mate.contig.c_str()) : nullptr;
            if (contig && mate.pos > static_cast<long long>(contig->length) + 1 && past.allele.empty())
                past = MatePastEnd{std::string(allele, n), mate.contig, contig->length};
        });
    if (!problem.empty())
        return problem;
    bool seen = false;
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        if (it.keyLength != 6 || strncmp(it.key, "BNDHAP", 6) != 0)
            continue;
        if (seen)
            return "BNDHAP is given twice";
        seen = true;
        for (int i = 0;; ++i) {
            const char* item;
            size_t n;
            if (!nthItem(it.value, static_cast<size_t>(it.valueLength), i, item, n))
                break;
            problem = bndhapValueProblem(item, n);
            if (!problem.empty())
                return problem;
        }
    }
    return "";
}

}  // namespace

std::string reverseComplementIupac(const std::string& text)
{
    std::string out(text.size(), '=');
    for (size_t i = 0; i < text.size(); ++i)
        out[text.size() - 1 - i] = complementIupac(text[i]);
    return out;
}

// ---- Breakends ----

bool SVSolver::BreakendLess::operator()(const Breakend& a, const Breakend& b) const
{
    const int c = a.contig.compare(b.contig);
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
    const Cigar ops = parseCigarString(cigar);
    int64_t r = 0;
    const size_t n = ops.size();
    for (size_t step = 1; step < n; ++step) {
        // Away from the junction: forward past the first operation, or
        // backward past the last one.
        const uint32_t op = ops[flag ? n - 1 - step : step];
        const int64_t len = op >> 4;
        const char kind = "MIDNSHP=XB"[op & 0xf];
        const bool query = strchr("MIS=X", kind) != nullptr;
        const bool ref = strchr("MDN=X", kind) != nullptr;
        if (query && a < len) {
            r = ref ? r + a : r;
            break;
        }
        if (query)
            a -= static_cast<int32_t>(len);
        if (ref)
            r += len;
    }
    return static_cast<int32_t>(flag ? -r : r);
}

bool SVSolver::isTandemRepeat(const std::string& hap) const
{
    const int64_t length = static_cast<int64_t>(hap.size());
    const int64_t maxUnit = std::min(repeatMaxUnit, length / repeatMinCopies);
    for (int64_t u = 1; u <= maxUnit; ++u) {
        const int64_t limit = std::max(repeatMinSpan, repeatMinCopies * u);
        int64_t copies = 0;
        for (int64_t at = 0; at < length && at < limit; at += u) {
            const int64_t n = std::min(u, length - at);
            if (hap.compare(static_cast<size_t>(at), static_cast<size_t>(n), hap, 0, static_cast<size_t>(n)) != 0)
                break;
            ++copies;
        }
        if (copies >= repeatMinCopies && u * copies >= repeatMinSpan)
            return true;
    }
    return false;
}

// ---- Algorithm ----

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
        // Whole decimal numbers only: read as far as their digits go, junk
        // was 0, and a min_match below 1 made an empty probe that matches
        // everywhere.
        if (!strcmp(option, "vcf"))
            vcfPath = optarg;
        else if (!strcmp(option, "min_support"))
            minSupport = optionInteger(name, option, optarg, 0);
        else if (!strcmp(option, "min_match"))
            minMatch = optionInteger(name, option, optarg, 1);
        else if (!strcmp(option, "max_insertion"))
            maxInsertion = optionInteger(name, option, optarg, 0);
        else if (!strcmp(option, "max_overlap"))
            maxOverlap = optionInteger(name, option, optarg, 0);
        else
            dumpMatches = true;
    }
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    // An empty path was only found when the file failed to open, after the
    // traversal, as "Failed to open vcf file " and the cause.
    if (vcfPath.empty())
        throw std::invalid_argument(name + ": -v is missing");
}

SVSolver::~SVSolver() {}

void SVSolver::init()
{
    Algo::init();
    iupac();
    // The breakend file's contigs, records and alleles are checked before
    // the run: a broken line was copied into the output.
    if (!vcfPath.empty())
        delete openSiteVcf(settings->ref, vcfPath, name);
}

class SVSolver::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, Algo* algo) : Algo::Engine(context, algo) {}
    // The driver keeps no reads for this engine.
    void exec(Locus from, Locus to) override
    {
        (void)from;
        spanStart = to;
    }
    Algo::Result* endShard() override { return new Algo::Result; }
};

Algo::Engine* SVSolver::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void SVSolver::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    delete result;
}

void SVSolver::finish()
{
    if (settings->jobMode == JOB_HELP)
        return;
    load();
    solve();
    save();
}

void SVSolver::load()
{
    static NamedTimer* const timer = findNamedTimer("svsolver_load");
    TimerScope scope(timer);
    VCFCache vcf(vcfPath.c_str());
    vcf.requireSoundRecords();
    VCFHeader header;
    vcf.readHeader(header);
    const size_t samples = header.samples.size();
    std::vector<Breakend> found;
    MatePastEnd firstPast;
    int64_t firstPastLine = 0;
    size_t pastEnd = 0;
    forEachRecord(vcf, [&](const char* contig, const VCFLine* line) {
        if (!line)
            return;
        MatePastEnd past;
        const std::string problem = breakendRecordProblem(*line, settings->ref, past);
        if (!problem.empty())
            THROW_ERROR(std::runtime_error, "Malformed vcf file %s, line %lld: %s\n", redactSecrets(vcfPath).c_str(),
                        static_cast<long long>(vcf.lineNumberOf(*line)), problem.c_str());
        if (!past.allele.empty() && pastEnd++ == 0) {
            firstPast = past;
            firstPastLine = vcf.lineNumberOf(*line);
        }
        if (!strcmp(line->getAlt(), "."))
            return;
        found.clear();
        forEachAllele(line->getAlt(), [&](int index, const char* allele, size_t n) {
            if (!isSingleBreakend(allele, n))
                return;
            Breakend b;
            b.contig = contig;
            b.pos = static_cast<int32_t>(line->pos);
            b.end = static_cast<int32_t>(line->end);
            b.alt.assign(allele, n);
            b.altIndex = index;
            b.flag = allele[0] != '.';
            found.push_back(b);
        });
        if (found.empty())
            return;
        for (VCFFieldIterator it(line, -1); it.index >= 0; it.next()) {
            if (it.keyLength != 6 || strncmp(it.key, "BNDHAP", 6) != 0)
                continue;
            for (Breakend& b : found) {
                const char* item;
                size_t n;
                if (!nthItem(it.value, static_cast<size_t>(it.valueLength), b.altIndex, item, n))
                    continue;
                const char* bar = static_cast<const char*>(memchr(item, '|', n));
                const std::string seq(item, bar ? static_cast<size_t>(bar - item) : n);
                if (bar)
                    b.cigar.assign(bar + 1, item + n);
                const std::string inner = b.alt.substr(1, b.alt.size() - 2);
                b.hap = b.flag ? reverseComplementIupac(seq + inner) : inner + seq;
            }
            break;
        }
        for (size_t s = 0; s < samples; ++s) {
            for (VCFFieldIterator it(line, static_cast<int>(s)); it.index >= 0; it.next()) {
                if (it.keyLength != 2 || strncmp(it.key, "AD", 2) != 0)
                    continue;
                for (Breakend& b : found) {
                    const char* item;
                    size_t n;
                    if (!nthItem(it.value, static_cast<size_t>(it.valueLength), b.altIndex + 1, item, n) || n == 0 ||
                        !(isdigit(static_cast<unsigned char>(item[0])) || item[0] == '-'))
                        continue;
                    b.support = std::max(b.support, 0) + static_cast<int32_t>(strtol(item, nullptr, 10));
                }
                break;
            }
        }
        for (Breakend& b : found) {
            if (!isTandemRepeat(b.hap) && static_cast<int64_t>(b.hap.size()) >= minMatch && b.support >= minSupport)
                breakends.emplace(std::move(b), nullptr);
        }
    });
    if (pastEnd > 0)
        fprintf(stderr,
                "Warning: %s: %zu record%s of vcf file %s name%s a mate past the end of its contig, the first at line "
                "%lld: %s (%s has %u bases); %s copied as %s\n",
                name.c_str(), pastEnd, pastEnd > 1 ? "s" : "", redactSecrets(vcfPath).c_str(), pastEnd > 1 ? "" : "s",
                static_cast<long long>(firstPastLine), firstPast.allele.c_str(), firstPast.contig.c_str(),
                firstPast.length, pastEnd > 1 ? "they are" : "it is", pastEnd > 1 ? "they stand" : "it stands");
}

void SVSolver::buildIndex(const std::vector<const Breakend*>& order, std::vector<Posting>& index) const
{
    // Every s-mer start that a window of some probe could hold: the
    // windows shift left by at most s with the probe's junction.
    const int64_t s = std::min(minMatch, maxSeedLength);
    index.clear();
    for (size_t j = 0; j < order.size(); ++j) {
        const std::string& hap = order[j]->hap;
        const int64_t k = static_cast<int64_t>(order[j]->alt.size()) - 2;
        const int64_t length = static_cast<int64_t>(hap.size());
        const int64_t e = k - std::min(maxInsertion, k);
        const int64_t h = std::min(length, k + maxOverlap);
        for (int64_t x = e - std::min(e, s); x <= h && x + s <= length; ++x)
            index.push_back({hashBases(hap.data() + x, static_cast<size_t>(s)), static_cast<uint32_t>(j),
                             static_cast<uint32_t>(x)});
    }
    std::sort(index.begin(), index.end(), [](const Posting& a, const Posting& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.breakend != b.breakend ? a.breakend < b.breakend : a.at < b.at;
    });
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, const std::vector<const Breakend*>& order,
                          const std::vector<Posting>& index, size_t first, size_t last) const
{
    const int64_t s = std::min(minMatch, maxSeedLength);
    for (size_t i = first; i < last; ++i) {
        const Breakend& b1 = *order[i];
        const std::string& hap1 = b1.hap;
        const int64_t len1 = static_cast<int64_t>(hap1.size());
        const int64_t k1 = static_cast<int64_t>(b1.alt.size()) - 2;
        const int64_t l = std::min(s, k1);
        const std::string probe =
            reverseComplementIupac(hap1.substr(static_cast<size_t>(k1 - l), static_cast<size_t>(s)));
        const int64_t d1 = s - l;
        // The probe's occurrences in the haplotypes of b1 and every later
        // breakend, by breakend in map order, then left to right: the
        // order a search of each later window in turn would find them.
        const uint64_t key = hashBases(probe.data(), probe.size());
        auto hit = std::lower_bound(index.begin(), index.end(), Posting{key, static_cast<uint32_t>(i), 0},
                                    [](const Posting& a, const Posting& b) {
                                        return a.hash != b.hash ? a.hash < b.hash : a.breakend < b.breakend;
                                    });
        size_t skipped = order.size();
        for (; hit != index.end() && hit->hash == key; ++hit) {
            const size_t j = hit->breakend;
            if (j == skipped)
                continue;
            const Breakend& b2 = *order[j];
            const std::string& hap2 = b2.hap;
            const int64_t k2 = static_cast<int64_t>(b2.alt.size()) - 2;
            const int64_t len2 = static_cast<int64_t>(hap2.size());
            const int64_t e = k2 - std::min(maxInsertion, k2);
            const int64_t lo = e - std::min(e, d1);
            const int64_t h = std::min(len2, k2 + maxOverlap);
            const int64_t hi = std::min(s + h - std::min(h, d1), len2);
            const int64_t x = hit->at;
            if (lo >= hi || hi - lo < s || x < lo || x + s > hi ||
                hap2.compare(static_cast<size_t>(x), static_cast<size_t>(s), probe) != 0)
                continue;
            // hap1 laid antiparallel on hap2: hap2[j] faces hap1[I - 1 - j].
            const int64_t I = x + s + (k1 - l);
            const int64_t start2 = std::max<int64_t>(0, I - len1);
            const int64_t top1 = std::min(I, len1) - 1;
            const int64_t n = std::min(std::min(I, len1), len2 - start2);
            if (n < minMatch)
                continue;
            bool complementary = true;
            for (int64_t t = 0; t < n && complementary; ++t)
                complementary =
                    hap2[static_cast<size_t>(start2 + t)] == complementIupac(hap1[static_cast<size_t>(top1 - t)]);
            if (!complementary)
                continue;
            Adjacency a{static_cast<int32_t>(n), static_cast<int32_t>(x + d1 - k2), 0, 0, &b1, &b2};
            if (a.offset > 0) {
                a.offset1 = b1.refOffset(a.offset);
                a.offset2 = b2.refOffset(a.offset);
            }
            // A pair that joins the two sides of one reference position
            // only restates the reference; b2's later occurrences are not
            // looked at.
            if (b1.contig == b2.contig && b1.flag != b2.flag && a.offset1 == -a.offset2 &&
                b2.pos + 2 * static_cast<int32_t>(b2.flag) == b1.pos + a.offset1 + 1) {
                skipped = j;
                continue;
            }
            out.push_back(a);
        }
    }
}

void SVSolver::solve()
{
    std::vector<const Breakend*> order;
    order.reserve(breakends.size());
    for (const auto& entry : breakends)
        order.push_back(&entry.first);
    adjacencies.clear();
    std::vector<Posting> index;
    buildIndex(order, index);
    thread_coop* pool = settings->pool;
    const size_t chunk = static_cast<size_t>(chunkSize);
    if (pool && chunk && chunk < order.size()) {
        const size_t runs = (order.size() + chunk - 1) / chunk;
        std::vector<std::vector<Adjacency>> lists(runs);
        std::vector<std::future<void>> futures;
        for (size_t r = 0; r < runs; ++r) {
            const size_t first = r * chunk, last = std::min(order.size(), first + chunk);
            futures.push_back(pool->submit(
                [this, &lists, &order, &index, r, first, last]() { solveChunk(lists[r], order, index, first, last); }));
        }
        // Every task is waited for before a failure is passed on: they point
        // into this frame.
        std::exception_ptr failure;
        for (std::future<void>& f : futures) {
            try {
                pool->wait(f);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        for (const std::vector<Adjacency>& list : lists)
            adjacencies.insert(adjacencies.end(), list.begin(), list.end());
    } else {
        solveChunk(adjacencies, order, index, 0, order.size());
    }
    BreakendLess less;
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [&](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap)
            return a.overlap > b.overlap;
        if (a.b1 != b.b1)
            return less(*a.b1, *b.b1);
        return a.b2 != b.b2 && less(*a.b2, *b.b2);
    });
    for (const Adjacency& a : adjacencies) {
        if (dumpMatches)
            fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.offset, a.b1->contig.c_str(),
                    static_cast<uint32_t>(a.b1->pos) + 1, a.b1->flag ? 'R' : 'L', a.b1->support, a.b2->contig.c_str(),
                    static_cast<uint32_t>(a.b2->pos) + 1, a.b2->flag ? 'R' : 'L', a.b2->support);
        const Adjacency*& first = breakends.find(*a.b1)->second;
        const Adjacency*& second = breakends.find(*a.b2)->second;
        if (!first && !second) {
            first = &a;
            second = &a;
        }
    }
}

std::string SVSolver::mateAltText(const Adjacency& a, const Breakend& self)
{
    const Breakend& mate = &self == a.b1 ? *a.b2 : *a.b1;
    const int64_t c = a.offset;
    const int64_t k = static_cast<int64_t>(self.alt.size()) - 2;
    const std::string& h = self.hap;
    const int64_t hl = static_cast<int64_t>(h.size());
    auto part = [](const std::string& text, int64_t from, int64_t to) {
        const int64_t size = static_cast<int64_t>(text.size());
        from = std::max<int64_t>(0, std::min(from, size));
        to = std::max(from, std::min(to, size));
        return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    };
    std::string seq;
    if (c >= 0) {
        seq = k < hl ? h.substr(static_cast<size_t>(k), 1) : std::string();
    } else if (k + c >= 0) {
        seq = part(h, k + c, k + 1);
    } else {
        const int64_t e = -c - k;
        const int64_t km = static_cast<int64_t>(mate.alt.size()) - 2;
        seq = reverseComplementIupac(part(mate.hap, km - e, km)) + part(h, 0, k + 1);
    }
    const char bracket = mate.flag ? ']' : '[';
    const int32_t mateOffset = &mate == a.b2 ? a.offset2 : a.offset1;
    char link[512];
    snprintf(link, sizeof(link), "%c%s:%u%c", bracket, mate.contig.c_str(),
             static_cast<uint32_t>(mate.pos + mateOffset + 1), bracket);
    return self.flag ? reverseComplementIupac(seq) + link : link + seq;
}

void SVSolver::save()
{
    static NamedTimer* const timer = findNamedTimer("svsolver_save");
    TimerScope scope(timer);
    VCFCache vcf(vcfPath.c_str());
    vcf.requireSoundRecords();
    VCFHeader header;
    vcf.readHeader(header);
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    const bool withSamples = !header.samples.empty();
    VCFWriter writer(name);
    writer.options.format = "vcf";
    writer.open(outputPath);
    writer.index->setContigs(vcf.getContigs());
    writer.writeHeader(header);
    std::string text, alt, bndovl;
    Breakend key;
    forEachRecord(vcf, [&](const char* contig, const VCFLine* line) {
        if (!line) {
            // The previous contig's index is complete.
            writer.append(nullptr, nullptr);
            writer.beginContig(contig);
            return;
        }
        alt.clear();
        bndovl.clear();
        bool replaced = false;
        int32_t lo = 0, hi = 0;
        forEachAllele(line->getAlt(), [&](int index, const char* allele, size_t n) {
            const Adjacency* a = nullptr;
            const Breakend* self = nullptr;
            if (isSingleBreakend(allele, n)) {
                key.contig = contig;
                key.pos = static_cast<int32_t>(line->pos);
                key.end = static_cast<int32_t>(line->end);
                key.altIndex = index;
                auto it = breakends.find(key);
                if (it != breakends.end() && it->second) {
                    a = it->second;
                    self = &it->first;
                }
            }
            if (index)
                alt += ',';
            bndovl += index ? ',' : '=';
            if (!a) {
                alt.append(allele, n);
                bndovl += '0';
                return;
            }
            replaced = true;
            alt += mateAltText(*a, *self);
            bndovl += std::to_string(a->overlap);
            if (a->offset > 0) {
                const int32_t own = self == a->b1 ? a->offset1 : a->offset2;
                lo = std::min(lo, own);
                hi = std::max(hi, own);
            }
        });
        text.assign(line->getChrom());
        text += '\t' + std::to_string(line->pos + 1);
        for (const char* column : {line->getID(), line->getRef()}) {
            text += '\t';
            text += column;
        }
        text += '\t';
        text += replaced ? alt.c_str() : line->getAlt();
        for (const char* column : {line->getQual(), line->getFilter()}) {
            text += '\t';
            text += column;
        }
        text += '\t';
        const char* info = line->getInfo();
        if (replaced) {
            std::string added;
            if (lo != 0 || hi != 0)
                added = "CIPOS=" + std::to_string(lo) + "," + std::to_string(hi) + ";";
            added += "BNDOVL" + bndovl;
            // Keys added to an empty INFO replace its ".".
            if (strcmp(info, ".") != 0 && *info)
                text.append(info).append(";");
            text += added;
        } else {
            text += info;
        }
        if (withSamples || *line->getFormat()) {
            text += '\t';
            text += line->getFormat();
        }
        if (withSamples) {
            text += '\t';
            text += line->getSamples();
        }
        text += '\n';
        if (!writer.writeLine(text, line->pos, line->end))
            throw std::runtime_error(name + ": Failed to write to file " + outputPath + ", " + writer.out->strerror());
    });
    writer.close();
}
