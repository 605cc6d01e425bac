// DOZUzerad's engine: the site walk, the allele merge and pruning, the
// re-indexing of every sample's likelihoods and FORMAT values to the merged
// alleles, the combination of the inputs' INFO values and the hand-over of
// the joint record to the variant-calling base.

#include "algo/vcall/dozuzerad/dozuzeradengine.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/annotator/annotator/annotationregistry.h"
#include "algo/annotator/annotator/rawdata.h"
#include "algo/vcalgo/givenalleles.h"
#include "base/errfmt.h"
#include "base/timer.h"
#include "readdata/reference/fahandle.h"
#include "base/redact.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

// More genotypes than this for one sample at one site are refused: the
// likelihood vector alone would take tens of megabytes per sample.
constexpr int64 kMaxGenotypes = 1000000;

// Record::Sample offset of a key written as ".".
constexpr int kDotValues = -2;

// Byte-for-byte and case-sensitive, so "c" equals "C" only because parseRecord has upper-cased the
// columns before alleles are compared.
bool sameBases(const Allele& a, const char* bases, int length)
{
    return a.length == length && std::memcmp(a.bases, bases, static_cast<size_t>(length)) == 0;
}

bool isStar(const Allele& a)
{
    return a.length == 1 && a.bases[0] == '*';
}

// Recognises the shared constant that parseRecord puts in place of the symbolic text, so it must
// not be applied to raw ALT text such as "<NON_REF>".
bool isNonRef(const Allele& a)
{
    return a.length == 1 && a.bases[0] == NonRefAllele.bases[0];
}

// A whole decimal integer of a FORMAT or INFO piece.
bool parseInt(const char* text, size_t length, int& value)
{
    // Eleven characters are just enough for "-2147483648"; longer text is refused before the loop,
    // even when it is only leading zeros.
    if (length == 0 || length > 11)
        return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        // A sign with no digit after it is not a number.
        if (++i == length)
            return false;
    }
    long v = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    v = negative ? -v : v;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Comma-separated integers appended to values; a lone "." gives none. The
// count, or -1 when a piece is not an integer.
int parseIntList(const char* text, size_t length, std::vector<int>& values)
{
    if (length == 0 || (length == 1 && text[0] == '.'))
        return 0;
    int n = 0;
    size_t start = 0;
    // The loop runs one step past the end so that the last piece is closed as if a comma followed:
    // "10,25" yields pieces at i = 2 and i = 5. An empty piece, as in "1,,2", reaches parseInt
    // with length 0 and fails the list.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != ',')
            continue;
        int v = 0;
        // Integers appended before the bad piece stay in values; parseRecord gives up on the whole
        // record in that case, so they are not used.
        if (!parseInt(text + start, i - start, v))
            return -1;
        values.push_back(v);
        ++n;
        start = i + 1;
    }
    return n;
}

// Of an input's star-like ALTs (a deletion spanning the position: merged
// index -1, not dropped), the 1-based one whose homozygous genotype has the
// lowest PL, the first on ties; 0 without any.
int bestStarLike(const std::vector<Allele>& alts, const int* pl, int ploidy)
{
    int best = INT_MAX, bestJ = 0;
    for (size_t j = 1; j <= alts.size(); ++j) {
        const Allele& x = alts[j - 1];
        if (x.length == 0 || x.aux != -1)
            continue;
        // In VCF genotype order, the genotypes over alleles 0..j come before any with a higher
        // allele, and the last of them is j repeated. Its index is therefore their number minus
        // one: for ploidy 2 and j = 2, C(4, 2) - 1 = 5, after 0/0, 0/1, 1/1, 0/2 and 1/2.
        const int v = pl[genotypeBinomial(ploidy + static_cast<int64>(j), ploidy) - 1];
        if (v < best) {
            best = v;
            bestJ = static_cast<int>(j);
        }
    }
    return bestJ;
}

bool isKey(const VCFFieldIterator& it, const char* key)
{
    const size_t n = std::strlen(key);
    return static_cast<size_t>(it.keyLength) == n && std::memcmp(it.key, key, n) == 0;
}

}  // namespace

// Chooses the `keep` ALTs with the lowest sums and gives them new 1-based indexes in their old
// order; dropped ones get 0. sums[0] belongs to REF and is not ranked. Lower is better because
// sumLikelihoods adds negative PL differences.
void pruneAlleles(const std::vector<int>& sums, int keep, std::vector<int>& newIndex)
{
    const size_t n = sums.empty() ? 0 : sums.size() - 1;
    newIndex.assign(n + 1, 0);
    // A limit of 0 or less means no limit, and both cases keep the numbering as it is. Past this
    // point 1 <= keep < n, which the nth_element call relies on.
    if (keep <= 0 || static_cast<size_t>(keep) >= n) {
        for (size_t k = 1; k <= n; ++k)
            newIndex[k] = static_cast<int>(k);
        return;
    }
    std::vector<int> sorted(sums.begin() + 1, sums.end());
    // Only the keep-th smallest sum is needed, not a full sort. It works on a copy because sums
    // must stay aligned with the allele indexes.
    std::nth_element(sorted.begin(), sorted.begin() + (keep - 1), sorted.end());
    const int threshold = sorted[static_cast<size_t>(keep - 1)];
    int below = 0;
    for (size_t k = 1; k <= n; ++k)
        below += sums[k] < threshold;
    // Ties at the threshold are let in from the left until the quota is used up. With ALT sums
    // -30, -10, -10, -50 and keep = 3, the threshold is -10, two sums lie below it and the quota
    // is 1, so the new indexes are 1, 2, 0, 3.
    int quota = keep - below;
    int next = 0;
    for (size_t k = 1; k <= n; ++k) {
        if (sums[k] < threshold || (sums[k] == threshold && quota-- > 0))
            newIndex[k] = ++next;
    }
}

// Counts the trailing bases that REF shares with the ALTs still in use, so that site can cut them
// off. At least one base of REF and of each compared ALT is left over. REF GCAA with ALT GAA gives
// 2, which leaves GC and G.
int sharedSuffixLength(const Allele& ref, const std::vector<Allele>& alts)
{
    int t = ref.length - 1;
    for (const Allele& a : alts) {
        // ALTs dropped by callSite have length 0 and must not hold back the trimming of the
        // others.
        if (a.length == 0 || a.isSymbolic())
            continue;
        t = std::min(t, a.length - 1);
        int k = 0;
        while (k < t && a.bases[a.length - 1 - k] == ref.bases[ref.length - 1 - k])
            ++k;
        // t can only shrink from one ALT to the next, so the result holds for the whole set.
        t = k;
    }
    return std::max(t, 0);
}

// Gives the engine its own copies of the readers, because advancing through a shard moves them,
// and sizes the work arrays: those indexed by input and those indexed by output sample.
DOZUzerad::Engine::Engine(EngineContext* context, DOZUzerad* algo)
    : VariantCallAlgo::Engine(context, algo), dz_(algo), sampleMaps_(&algo->sampleMaps), ploidies_(&algo->ploidies),
      maxAltAlleles_(&algo->maxAltAlleles)
{
    inputs_.reserve(algo->inputCaches.size());
    // An input without a reader keeps an empty slot, so that index i means the same input in
    // inputs_, lines_, events_, alleleMaps_ and the algorithm's sampleMaps.
    for (VCFCache* c : algo->inputCaches)
        inputs_.push_back(c ? new VCFCache(*c) : nullptr);
    const size_t n = inputs_.size();
    lines_.resize(n);
    first_.assign(n, 0);
    records_.resize(n);
    events_.resize(n);
    alleleMaps_.resize(n);
    gls_.resize(header->samples.size());
    attrs_.resize(header->samples.size());
}

// The engine owns both the annotation accumulators created in addRawAnnotations and the reader
// copies made in the constructor.
DOZUzerad::Engine::~Engine()
{
    for (auto& e : raw_)
        delete e.second.data;
    for (VCFCache* c : inputs_)
        delete c;
}

Algo::Engine* DOZUzerad::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void DOZUzerad::Engine::beginShard()
{
    VariantCallAlgo::Engine::beginShard();
    for (VCFCache* c : inputs_)
        if (c)
            c->setContig(context->shard.contig);
    // A parse is recognised by its line pointer alone. Pointers from the previous shard have to
    // go, or a new line at the same address would be taken for one already parsed.
    for (Record& r : records_)
        r.line = nullptr;
    spans_.clear();
    // Makes the next exec replay the deletions that reach into this shard.
    replayed_ = false;
    uncovered_.assign(inputs_.size(), {});
}

Algo::Result* DOZUzerad::Engine::endShard()
{
    // Deletions crossing the shard end are genotyped by the next shard,
    // which replays their sites to learn them.
    spans_.clear();
    // The gaps were gathered in the engine's own uncovered_ during the shard, so the list shared
    // between threads is touched only once here.
    if (context->shard.contig)
        dz_->noteUncovered(context->shard.contig, uncovered_);
    return VariantCallAlgo::Engine::endShard();
}

// Before the shard's first stretch is genotyped, the sites of deletions reaching into it are
// walked silently. callSite then already has their spans and can tell whether a '*' allele at the
// shard's first positions is real. Later calls in the same shard carry on with the spans gathered
// so far.
void DOZUzerad::Engine::exec(Locus from, Locus to)
{
    if (!replayed_) {
        replayed_ = true;
        const uint32_t start = replayStart(static_cast<uint32_t>(from));
        if (start < from)
            walk(start, static_cast<uint32_t>(from), true);
    }
    walk(static_cast<uint32_t>(from), static_cast<uint32_t>(to), false);
}

// Finds where the silent walk has to begin. If the shard starts at 1000, a record at 990 with a
// REF of 15 bases moves the start to 990; a record at 985 with 8 bases covers 990 and moves it to
// 985; if nothing covers 985 from before, 985 is returned.
uint32_t DOZUzerad::Engine::replayStart(uint32_t start)
{
    // Only records with a REF of several bases can become deletions; follow
    // them back while one covers the start of the one before.
    uint32_t at = start;
    for (;;) {
        uint32_t earliest = at;
        for (VCFCache* c : inputs_) {
            // Nothing can lie before position 0, so no reader is asked.
            if (!c || at == 0)
                continue;
            probe_.clear();
            c->advance(at, at + 1);
            c->fetch(at, at + 1, probe_);
            // Reach is measured by the REF bases and not by END: a reference block may have a far
            // END but only one REF base, and following it back would lengthen the replay for
            // nothing.
            for (const VCFLine* line : probe_)
                if (line->pos < earliest && std::strlen(line->getRef()) > 1 &&
                    line->pos + std::strlen(line->getRef()) > at)
                    earliest = line->pos;
        }
        // Each further round starts at a strictly smaller position, so the loop ends.
        if (earliest == at)
            return at;
        at = earliest;
    }
}

// Loads the reference, the dbSNP lines and the inputs' lines for [from, to), then genotypes the
// positions in ascending order, which gatherEvents and the span list in callSite depend on. A
// silent walk does the same genotyping but writes nothing.
void DOZUzerad::Engine::walk(uint32_t from, uint32_t to, bool silent)
{
    {
        static NamedTimer* const timer = findNamedTimer("fetch_ref");
        TimerScope scope(timer);
        refBases_.resize(static_cast<size_t>(to - from) + 1);
        const int got =
            fetchReferenceOrThrow(context->ref, algo->name, context->shard.contig, from, to, refBases_.data());
        if (got < 1)
            return;
        // The reference may hold lower-case bases, while parseRecord upper-cases the inputs; both
        // sides have to agree for the REF check and the merging of alleles.
        for (int i = 0; i < got; ++i)
            refBases_[static_cast<size_t>(i)] =
                static_cast<char>(std::toupper(static_cast<unsigned char>(refBases_[static_cast<size_t>(i)])));
        // The reference can return fewer bases than asked for, and site must not index refBases_
        // beyond what was filled.
        to = std::min<uint32_t>(to, from + static_cast<uint32_t>(got));
        // parseRecord reads this window to know which positions refBases_ covers when it checks a
        // REF.
        refFrom_ = from;
        refTo_ = to;
    }
    // A silent walk writes no record, so it has no use for dbSNP lines.
    if (dbsnp && !silent) {
        static NamedTimer* const timer = findNamedTimer("fetch_db");
        TimerScope scope(timer);
        dbsnp->advance(from, to);
        probe_.clear();
        dbsnp->fetch(from, to, probe_);
        dbsnpLines.assign(probe_.begin(), probe_.end());
    }
    {
        static NamedTimer* const timer = findNamedTimer("fetch_vc");
        TimerScope scope(timer);
        for (size_t i = 0; i < inputs_.size(); ++i) {
            lines_[i].clear();
            first_[i] = 0;
            if (!inputs_[i])
                continue;
            inputs_[i]->advance(from, to);
            inputs_[i]->fetch(from, to, lines_[i]);
            // The lines of the last walk are gone: so is any parse of them.
            records_[i].line = nullptr;
            // Has to run before the coverage and the site walk, since both take a line's end at
            // face value.
            checkBlockEnds(i);
            // Replayed positions lie before this shard's start and are not its to report.
            if (!silent)
                noteUncovered(i, from, to);
        }
    }
    static NamedTimer* const timer = findNamedTimer("call");
    TimerScope scope(timer);
    for (uint32_t p = from; p < to; ++p)
        site(p, from, silent);
}

// Names the sample if the column is mapped to the output, otherwise the 1-based column number.
// records_[input].line must already be set, which is why parseRecord stores it first. Positions
// are 0-based inside and printed 1-based.
[[noreturn]] void DOZUzerad::Engine::malformed(size_t input, size_t column, const std::string& problem) const
{
    const std::vector<int>& map = (*sampleMaps_)[input];
    const std::string sample = column < map.size() && map[column] >= 0
                                   ? header->samples[static_cast<size_t>(map[column])]
                                   : std::to_string(column + 1);
    const VCFLine* line = records_[input].line;
    THROW_ERROR(std::runtime_error, "%s: malformed input %s at %s:%u, sample %s: %s", algo->name.c_str(),
                redactSecrets(dz_->inputs[input]).c_str(), line->getChrom(), line->pos + 1, sample.c_str(),
                problem.c_str());
}

[[noreturn]] void DOZUzerad::Engine::malformedAlleles(size_t input, const std::string& problem) const
{
    const VCFLine* line = records_[input].line;
    THROW_ERROR(std::runtime_error, "%s: malformed input %s at %s:%u: %s", algo->name.c_str(),
                redactSecrets(dz_->inputs[input]).c_str(), line->getChrom(), line->pos + 1, problem.c_str());
}

// Sweeps once over the input's lines and notes the stretches of [from, to) that none of them
// covers. For 100 to 200 with records over [90, 120) and [150, 160), it adds [120, 150) and [160,
// 200).
void DOZUzerad::Engine::noteUncovered(size_t input, uint32_t from, uint32_t to)
{
    std::vector<DOZUzerad::Span>& spans = uncovered_[input];
    auto add = [&](uint32_t start, uint32_t end) {
        // A gap running across the border of two consecutive walks stays one span instead of being
        // split at it.
        if (!spans.empty() && spans.back().end == start)
            spans.back().end = end;
        else
            spans.push_back({start, end});
    };
    // The records come in POS order; a deletion's bases may be written again.
    uint32_t at = from;
    for (const VCFLine* line : lines_[input]) {
        if (line->pos > at)
            add(at, std::min(line->pos, to));
        // A record lying inside an earlier, longer one must not move the covered end backwards.
        at = std::max(at, line->end);
        if (at >= to)
            return;
    }
    add(at, to);
}

// Refuses records whose END contradicts their position, the contig length or the record that
// follows. A wrong END would make a block answer for positions it does not describe, or hide a
// gap.
void DOZUzerad::Engine::checkBlockEnds(size_t input) const
{
    const std::vector<VCFLine*>& L = lines_[input];
    // Without a known contig the limit is the largest value, which turns the length check off.
    const uint32_t contigLength = context->contig ? context->contig->length : UINT32_MAX;
    for (size_t j = 0; j < L.size(); ++j) {
        // The 1-based inclusive END equals a 0-based exclusive end, so a record of one base has
        // end == pos + 1, the smallest value accepted.
        const VCFLine* block = L[j];
        // END is 1-based and inclusive: the record covers [POS, END].
        if (block->end <= block->pos)
            THROW_ERROR(std::runtime_error, "%s: malformed input %s at %s:%u: END %u lies before POS",
                        algo->name.c_str(), redactSecrets(dz_->inputs[input]).c_str(), block->getChrom(),
                        block->pos + 1, block->end);
        if (block->end > contigLength)
            THROW_ERROR(std::runtime_error,
                        "%s: malformed input %s at %s:%u: END %u lies past the end of %s (%u bases)",
                        algo->name.c_str(), redactSecrets(dz_->inputs[input]).c_str(), block->getChrom(),
                        block->pos + 1, block->end, block->getChrom(), contigLength);
        const char* alt = block->getAlt();
        // Only a lone symbolic ALT makes a reference block; "T,<NON_REF>" is a variant record. The
        // raw text is compared because the line has not been parsed yet.
        const bool refBlock = !std::strcmp(alt, "<NON_REF>") || !std::strcmp(alt, "<*>");
        // Variant records may overlap the next ones (a deletion's bases are
        // written again); a reference block's END is the start of the next,
        // and a block written twice covers its bases twice.
        if (!refBlock || j + 1 == L.size() || L[j + 1]->pos >= block->end)
            continue;
        THROW_ERROR(std::runtime_error,
                    "%s: malformed input %s at %s:%u: the reference block's END %u runs over the next record, at "
                    "%s:%u",
                    algo->name.c_str(), redactSecrets(dz_->inputs[input]).c_str(), block->getChrom(), block->pos + 1,
                    block->end, L[j + 1]->getChrom(), L[j + 1]->pos + 1);
    }
}

namespace {

// Upper-cases the comma-separated pieces of a REF or ALT column that are
// letters only.
void upperCaseBases(char* column)
{
    // Works piece by piece and in place: "ca,<del>,t" becomes "CA,<del>,T". A piece is changed
    // only after its end is reached, once it is known to hold nothing but letters.
    for (char* piece = column; *piece;) {
        char* end = piece;
        bool letters = true;
        while (*end && *end != ',') {
            letters = letters && std::isalpha(static_cast<unsigned char>(*end));
            ++end;
        }
        if (letters)
            for (char* c = piece; c < end; ++c)
                *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        // Steps over the comma, or stays on the terminating NUL, which ends the loop.
        piece = *end ? end + 1 : end;
    }
}

std::string countProblem(const char* key, size_t got, size_t want)
{
    return std::string(key) + " has " + std::to_string(got) + " values, expected " + std::to_string(want);
}

std::string valueProblem(const char* key)
{
    return std::string(key) + " holds a value that is not an integer";
}

}  // namespace

// Turns one line into the input's reusable Record. Alleles and carried FORMAT values point into
// the line's text, so the parse is valid only as long as the line is. Integers of PL, AD and SAC
// go into the shared r.values, and the samples keep offsets, not pointers, because the vector may
// move while it grows.
void DOZUzerad::Engine::parseRecord(size_t input, const VCFLine* line)
{
    Record& r = records_[input];
    // Set before any check, as the error messages read the position from it.
    r.line = line;
    // VCF bases are case-insensitive: "c" of one input and "C" of another
    // are one allele, and trimming compares bases with the reference's.
    // Pieces with anything but letters (symbolic alleles, breakends with
    // their contig names) keep their case.
    for (char* column : {line->text + line->refOffset, line->text + line->altOffset})
        upperCaseBases(column);
    const char* refText = line->getRef();
    r.ref = Allele(refText, static_cast<int32_t>(std::strlen(refText)));
    // A gVCF of another reference (or another build of it) would merge its
    // likelihoods into sites whose bases it never saw.
    if (!givenRefMatches(r.ref, line->pos, refBases_.data(), refFrom_, refTo_))
        malformedAlleles(input, "REF " + std::string(refText) + " is not what the reference holds there");
    r.alts.clear();
    // 0 means the record has no NON_REF. mergeGenotypes uses this value as the default input
    // allele, so merged ALTs unknown to such a record are read as REF.
    r.nonRef = 0;
    const char* alt = line->getAlt();
    const size_t altLength = std::strlen(alt);
    if (!(altLength == 1 && alt[0] == '.')) {
        splitText(alt, altLength, ',', [&](const char* text, size_t n) {
            Allele a(text, static_cast<int32_t>(n));
            if (n >= 3 && text[0] == '<' && text[n - 1] == '>') {
                const char* code = symbolicAlleleCode(text, n);
                if (*code == SpanDelCode) {
                    a = SpanDelAllele;
                } else if (*code == NonRefCode) {
                    a = NonRefAllele;
                    // Only the first NON_REF counts. The index is 1-based, as 0 is REF, and is
                    // taken before the allele is appended.
                    if (!r.nonRef)
                        r.nonRef = static_cast<int>(r.alts.size()) + 1;
                } else {
                    // No other symbolic allele can be merged: all would look alike.
                    a = EmptyAllele;
                    dz_->warnSymbolic(input, std::string(text, n));
                }
            }
            // An ALT equal to REF or to an earlier ALT would be merged into
            // a record that repeats an allele, which no reader accepts.
            if (a.bases == text) {
                // Only alleles still pointing into the line's text get here; symbolic ones were
                // replaced by shared constants and may repeat.
                const int32_t length = static_cast<int32_t>(n);
                if (sameBases(r.ref, text, length))
                    malformedAlleles(input, "ALT " + std::string(text, n) + " is the REF");
                for (const Allele& b : r.alts)
                    if (sameBases(b, text, length))
                        malformedAlleles(input, "ALT " + std::string(text, n) + " is listed twice");
            }
            // ALTs that cannot be merged are stored too, as empty alleles. Their place in the list
            // is the allele number by which PL, AD and SAC are indexed, so leaving one out would
            // shift the ones after it.
            r.alts.push_back(a);
            return true;
        });
    }
    const size_t a = r.alts.size();
    const std::vector<int>& map = (*sampleMaps_)[input];
    r.samples.assign(map.size(), Record::Sample());
    r.values.clear();
    r.carried.clear();
    for (size_t c = 0; c < map.size(); ++c) {
        if (map[c] < 0)
            continue;
        Record::Sample& s = r.samples[c];
        // The carried values of one sample are a run in r.carried, given by this start and the
        // count set after its last field.
        s.carried = static_cast<int>(r.carried.size());
        VCFFieldIterator it(line, static_cast<int>(c));
        // A cut line (fewer columns than the header's samples, or no
        // FORMAT) would drop the sample's likelihoods over the record's span.
        if (it.index < 0)
            malformed(input, c, "the record has no FORMAT values for it");
        for (; it.index >= 0; it.next()) {
            const char* v = it.value ? it.value : "";
            const size_t n = it.value ? static_cast<size_t>(it.valueLength) : 0;
            if (isKey(it, "GT")) {
                // The number of PL values can be checked only once the ploidy is known, so GT has
                // to come before PL, as VCF requires of GT. A missing call such as "./." still
                // gives ploidy 2.
                s.ploidy = n ? genotypePloidy(v, n) : 0;
            } else if (isKey(it, "PL")) {
                const int at = static_cast<int>(r.values.size());
                const int got = parseIntList(v, n, r.values);
                if (got < 0)
                    malformed(input, c, valueProblem("PL"));
                if (got > 0 && s.ploidy > 0) {
                    // With ploidy 2 and ALTs "T,<NON_REF>" there are 3 alleles and 6 genotypes, so
                    // 6 values are wanted. mergeGenotypes indexes the list without a further check
                    // and relies on this one.
                    const int64 want = genotypeCount(s.ploidy, static_cast<int>(a) + 1);
                    if (got != want)
                        malformed(input, c, countProblem("PL", static_cast<size_t>(got), static_cast<size_t>(want)));
                    s.pl = at;
                }
            } else if (isKey(it, "AD")) {
                const int at = static_cast<int>(r.values.size());
                const int got = parseIntList(v, n, r.values);
                if (got < 0)
                    malformed(input, c, valueProblem("AD"));
                if (got > 0 && static_cast<size_t>(got) != a + 1)
                    malformed(input, c, countProblem("AD", static_cast<size_t>(got), a + 1));
                // "." is kept apart from an absent key: it is written out as zeros, whereas a
                // sample without AD gets its depth put on REF in addFormatAndInfo.
                s.ad = got > 0 ? at : kDotValues;
            } else if (isKey(it, "SAC")) {
                const int at = static_cast<int>(r.values.size());
                const int got = parseIntList(v, n, r.values);
                if (got < 0)
                    malformed(input, c, valueProblem("SAC"));
                // SAC holds two values per allele, REF included.
                if (got > 0 && static_cast<size_t>(got) != 2 * (a + 1))
                    malformed(input, c, countProblem("SAC", static_cast<size_t>(got), 2 * (a + 1)));
                // The key was present even if its value is ".", so the sample still gets SAC in
                // the output, filled with zeros.
                s.hasSac = true;
                s.sac = got > 0 ? at : -1;
            } else if (isKey(it, "DP")) {
                int d = 0;
                s.dp = parseInt(v, n, d) ? d : 0;
            } else if (isKey(it, "GQ")) {
                // Recomputed from the merged likelihoods.
            } else {
                // MIN_DP replaces a DP seen earlier in FORMAT as the sample's depth, and is also
                // carried over under its own key.
                if (isKey(it, "MIN_DP")) {
                    int d = 0;
                    if (parseInt(v, n, d))
                        s.dp = d;
                }
                if (n && !(n == 1 && v[0] == '.'))
                    r.carried.emplace_back(std::string_view(it.key, static_cast<size_t>(it.keyLength)),
                                           std::string_view(v, n));
            }
        }
        s.carriedCount = static_cast<int>(r.carried.size()) - s.carried;
    }
}

// Adds one input's support for the merged ALTs to sums. In each sample with PLs, the genotype with
// the lowest PL that carries a merged allele is compared with homozygous REF. If it is better, the
// negative difference goes to its alleles: PL 50,0,60 with one ALT adds -50 to that ALT.
void DOZUzerad::Engine::sumLikelihoods(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& sums,
                                       std::vector<int>& scratch)
{
    const Record& r = *event.record;
    const size_t n = sums.size() - 1;
    const size_t a = event.alts.size();
    // scratch: [0, n] carried flags of merged ALTs, then [n + 1, n + 1 + a] the
    // merged allele of each input allele (0: not mapped).
    scratch.assign(n + 1 + a + 1, 0);
    int* carriedFlag = scratch.data();
    int* mapped = scratch.data() + n + 1;
    // `chosen` is the one input allele that stands for the merged '*', which is the last merged
    // ALT, index n.
    int chosen = 0, starLike = 0;
    for (size_t j = 1; j <= a; ++j) {
        const Allele& x = event.alts[j - 1];
        if (x.length == 0)
            continue;
        if (x.aux >= 1)
            carriedFlag[x.aux] = 1;
        else if (x.aux == -1) {
            ++starLike;
            if (!chosen)
                chosen = static_cast<int>(j);
        }
    }
    // NON_REF is the input's evidence for alleles it does not name. In this ranking it counts for
    // the first merged ALT the input lacks, and for none if the input has them all.
    int firstAbsent = 0;
    for (size_t k = 1; k <= n && !firstAbsent; ++k)
        if (!carriedFlag[k])
            firstAbsent = static_cast<int>(k);
    // Run again whenever another star-like allele is chosen, since the mapping may then differ
    // between samples of one record.
    auto mapAlleles = [&] {
        for (size_t j = 1; j <= a; ++j) {
            const Allele& x = event.alts[j - 1];
            mapped[j] = 0;
            if (x.length == 0)
                continue;
            if (x.aux >= 1)
                mapped[j] = x.aux;
            else if (x.aux == 0 && isNonRef(x))
                mapped[j] = firstAbsent;
            else if (static_cast<int>(j) == chosen)
                mapped[j] = static_cast<int>(n);
        }
    };
    mapAlleles();
    std::vector<int>& counts = counts_;
    counts.resize(a + 1);
    for (size_t c = 0; c < r.samples.size() && c < sampleMap.size(); ++c) {
        if (sampleMap[c] < 0)
            continue;
        const Record::Sample& s = r.samples[c];
        if (s.pl < 0 || s.ploidy <= 0)
            continue;
        const int* pl = r.values.data() + s.pl;
        const int P = s.ploidy;
        // With several deletions spanning the position, each sample is represented by the one it
        // supports best.
        if (starLike > 1) {
            const int bestJ = bestStarLike(event.alts, pl, P);
            if (bestJ != chosen) {
                chosen = bestJ;
                mapAlleles();
            }
        }
        // Starting from the PL of homozygous REF at index 0 means that only a strictly better
        // genotype can be taken.
        int taken = -1, takenPL = pl[0];
        firstGenotype(P, counts);
        int g = 0;
        do {
            bool carriesMapped = false, carriesNonRef = false;
            for (size_t j = 1; j <= a; ++j) {
                if (!counts[j])
                    continue;
                carriesMapped |= mapped[j] != 0;
                carriesNonRef |= isNonRef(event.alts[j - 1]);
            }
            // When the input names all the merged ALTs, NON_REF stands for none of them, so a
            // genotype containing it says nothing about which ALT to keep.
            if (carriesMapped && !(firstAbsent == 0 && carriesNonRef) && pl[g] < takenPL) {
                taken = g;
                takenPL = pl[g];
            }
            ++g;
        } while (nextGenotype(counts));
        if (taken < 0)
            continue;
        // Enumerate again to the taken genotype for its alleles.
        firstGenotype(P, counts);
        for (int k = 0; k < taken; ++k)
            nextGenotype(counts);
        // Each merged allele once, however many input alleles stand for it.
        for (size_t j = 1; j <= a; ++j) {
            if (!counts[j] || !mapped[j])
                continue;
            bool seen = false;
            for (size_t i = 1; i < j && !seen; ++i)
                seen = counts[i] && mapped[i] == mapped[j];
            // The difference is negative, so an ALT's sum falls with each sample supporting it,
            // and pruneAlleles keeps the lowest.
            if (!seen)
                sums[static_cast<size_t>(mapped[j])] += takenPL - pl[0];
        }
    }
}

// Re-indexes one input's samples to the merged alleles. alleleMap goes from merged to input
// allele, the reverse of the mapping in sumLikelihoods. It must run after pruning, when the aux
// values in event.alts match mergedAlts_, and the map is used again for the INFO values.
void DOZUzerad::Engine::mergeGenotypes(const Event& event, const std::vector<int>& sampleMap,
                                       std::vector<int>& alleleMap, std::vector<int>& scratch,
                                       std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs)
{
    (void)scratch;
    const Record& r = *event.record;
    const size_t n = mergedAlts_.size();
    const size_t a = event.alts.size();
    // Merged ALTs that the input does not list fall back to its NON_REF; the loop below overrides
    // the ones it does list.
    alleleMap.assign(n + 1, r.nonRef);
    alleleMap[0] = 0;
    int starLike = 0;
    for (size_t j = 1; j <= a; ++j) {
        const Allele& x = event.alts[j - 1];
        if (x.length == 0)
            continue;
        if (x.aux >= 1)
            alleleMap[static_cast<size_t>(x.aux)] = static_cast<int>(j);
        else if (x.aux == -1 && starLike++ == 0)
            alleleMap[n] = static_cast<int>(j);
    }
    for (size_t c = 0; c < r.samples.size() && c < sampleMap.size(); ++c) {
        if (sampleMap[c] < 0)
            continue;
        const size_t out = static_cast<size_t>(sampleMap[c]);
        const Record::Sample& s = r.samples[c];
        GenotypeLikelihoods& gl = gls[out];
        GenotypeAttr& attr = attrs[out];
        // The ploidy of this record replaces the sample's default set in mergeSampleData.
        gl.ploidy = s.ploidy;
        gl.log10Likelihoods.clear();
        attr.record = &r;
        attr.sample = &s;
        attr.DP = s.dp;
        attr.hasSac = s.hasSac;
        const int P = s.ploidy;
        if (s.pl >= 0 && P > 0) {
            const int* pl = r.values.data() + s.pl;
            // The input allele behind '*' is picked anew for each sample, so this entry of the map
            // changes within the loop.
            if (starLike > 1)
                alleleMap[n] = bestStarLike(event.alts, pl, P);
            // The count grows fast with ploidy: 100 ALTs give 5151 genotypes for a diploid sample
            // but 4598126 for a tetraploid one, which is refused before the vector is allocated.
            const int64 count = genotypeCount(P, static_cast<int>(n) + 1);
            if (count > kMaxGenotypes)
                THROW_ERROR(std::runtime_error,
                            "%s: %lld genotypes for sample %s at %s:%u are too many; lower "
                            "--max_alt_alleles",
                            algo->name.c_str(), static_cast<long long>(count), header->samples[out].c_str(),
                            context->shard.contig, r.line->pos + 1);
            std::vector<double>& L = gl.log10Likelihoods;
            L.resize(static_cast<size_t>(count));
            // A direct form for diploid samples, in VCF genotype order; the factor -0.1 turns a PL
            // into a log10 likelihood. If the merged ALTs are T,G and the input lists G,<NON_REF>,
            // alleleMap is 0, 2, 1, and the merged genotype 0/1 reads the input's 0/2, PL index 3.
            if (P == 2) {
                size_t g = 0;
                for (size_t i = 0; i <= n; ++i)
                    for (size_t j = 0; j <= i; ++j)
                        L[g++] = -0.1 * pl[diploidGenotypeIndex(alleleMap[j], alleleMap[i])];
            } else {
                counts_.resize(n + 1);
                inputIndex_.counts.resize(a + 1);
                firstGenotype(P, counts_);
                size_t g = 0;
                do {
                    // Several merged alleles may share one input allele, usually NON_REF, so their
                    // copies are added up before the input's genotype index is computed.
                    std::fill(inputIndex_.counts.begin(), inputIndex_.counts.end(), 0);
                    for (size_t k = 0; k <= n; ++k)
                        inputIndex_.counts[static_cast<size_t>(alleleMap[k])] += counts_[k];
                    inputIndex_.recalc();
                    L[g++] = -0.1 * pl[inputIndex_.index];
                } while (nextGenotype(counts_));
            }
        }
        attr.AD.clear();
        if (s.ad >= 0) {
            const int* ad = r.values.data() + s.ad;
            for (size_t k = 0; k <= n; ++k)
                attr.AD.push_back(ad[alleleMap[k]]);
        } else if (s.ad == kDotValues) {
            // One zero per merged allele; an empty AD would be taken for a missing key and filled
            // from DP.
            attr.AD.assign(n + 1, 0);
        }
        attr.SAC.clear();
        if (s.hasSac) {
            for (size_t k = 0; k <= n; ++k) {
                const int* sac = s.sac >= 0 ? r.values.data() + s.sac + 2 * alleleMap[k] : nullptr;
                attr.SAC.push_back(sac ? sac[0] : 0);
                attr.SAC.push_back(sac ? sac[1] : 0);
            }
        }
    }
}

// Computes QUAL and lets computeSiteQual settle the ALTs, then drops a '*' that no called deletion
// covers and remembers the deletions called here for later positions. The result is the number of
// ALTs left, 0 for nothing to write, or -1 for a site written without a called ALT. Dropped ALTs
// keep their slot with length 0.
int DOZUzerad::Engine::callSite(uint32_t pos, const Allele& ref, std::vector<Allele>& alts, double* qual, bool isSnp)
{
    int n = computeSiteQual(alts, gls_, qual, emitMode, isSnp, callConf, emitConf);
    if (n <= 0)
        return n;
    bool spanned = false;
    size_t keep = 0;
    for (size_t i = 0; i < spans_.size(); ++i) {
        if (spans_[i].end <= pos)
            continue;
        // Compacts the list in place, leaving out deletions that end at or before this position;
        // the walk goes upwards, so they cannot matter again.
        spans_[keep++] = spans_[i];
        // The start is excluded because a deletion's first base is its anchor, which is not
        // deleted.
        if (spans_[i].start < pos && pos < spans_[i].end)
            spanned = true;
    }
    spans_.resize(keep);
    for (Allele& alt : alts) {
        if (alt.length == 0)
            continue;
        // The deletion behind the '*' may have been refused at its own site; without a called
        // deletion above it, the '*' would refer to nothing in the output.
        if (!spanned && isStar(alt)) {
            alt.length = 0;
            --n;
            continue;
        }
        if (alt.length < ref.length) {
            // Bases shared at the right end are not part of the deletion. For REF GCAA and ALT
            // GAA, k is 2 and the span ends at pos + 2, so only the C at pos + 1 counts as
            // deleted.
            int k = 0;
            while (k < alt.length - 1 && alt.bases[alt.length - 1 - k] == ref.bases[ref.length - 1 - k])
                ++k;
            spans_.push_back(Span{pos, pos + static_cast<uint32_t>(ref.length - k)});
        }
    }
    if (n > 0)
        return n;
    // Once the uncovered '*' was the last ALT, the emit mode decides whether the site is still
    // shown.
    return emitMode == EMIT_CONFIDENT || emitMode == EMIT_ALL ? -1 : 0;
}

// Feeds one input's INFO values into the accumulators in raw_, with alleleMap to bring per-allele
// values into merged order. addFormatAndInfo formats and resets them after the last input.
void DOZUzerad::Engine::addRawAnnotations(size_t input, const Event& event, const std::vector<int>& alleleMap,
                                          int depthSum)
{
    (void)input;
    const char* info = event.record->line->getInfo();
    const size_t infoLength = std::strlen(info);
    bool gaveDepth = false;
    auto accumulate = [&](std::string_view key, const char* text, size_t length) {
        auto it = raw_.find(key);
        // The accumulator of a key is created when it is first met and kept for later sites. Keys
        // without a registered builder are combined by median.
        if (it == raw_.end()) {
            const std::string k(key);
            AnnotatorBuilder* builder = AnnotationRegistry::findInfo(k);
            RawEntry entry;
            entry.data = builder ? builder->createRawData(k.c_str()) : new MedianRawData(k.c_str());
            it = raw_.emplace(k, entry).first;
        }
        RawEntry& entry = it->second;
        // After one value the accumulator cannot take, the key is ignored for the rest of the site
        // and not written, rather than written from only some of the inputs.
        if (entry.data && !entry.refused && !entry.data->accumulate(alleleMap, text, length))
            entry.refused = true;
    };
    splitText(info, infoLength, ';', [&](const char* text, size_t length) {
        const char* eq = static_cast<const char*>(std::memchr(text, '=', length));
        // Flags and keys with an empty value have nothing to combine.
        if (!eq || eq + 1 == text + length)
            return true;
        const std::string_view key(text, static_cast<size_t>(eq - text));
        const bool isDepth = key == "DP";
        // A record that merely covers the position describes its own start; of its INFO values
        // only the depth applies here.
        if (!event.starts && !isDepth)
            return true;
        // END and DB (and any key that begins them) belong to the input's record.
        if (std::string_view("END").substr(0, key.size()) == key || std::string_view("DB").substr(0, key.size()) == key)
            return true;
        gaveDepth |= isDepth;
        accumulate(key, eq + 1, length - key.size() - 1);
        return true;
    });
    // Reference blocks often have no INFO DP; the summed depth of their samples takes its place,
    // so the site's total still counts them.
    if (!gaveDepth) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "%d", depthSum);
        accumulate("DP", text, static_cast<size_t>(n));
    }
}

// Picks for each input the record that speaks for p: one starting at p if there is one, otherwise
// the first that covers it. Returns false where nothing is to be called, which in variant mode
// includes positions where no record starts.
bool DOZUzerad::Engine::gatherEvents(uint32_t p)
{
    const size_t nInputs = inputs_.size();
    int covering = 0, starting = 0;
    for (size_t i = 0; i < nInputs; ++i) {
        std::vector<VCFLine*>& L = lines_[i];
        size_t& f = first_[i];
        const VCFLine* at = nullptr;
        const VCFLine* cover = nullptr;
        for (size_t j = f; j < L.size(); ++j) {
            const VCFLine* line = L[j];
            // first_ moves only over ended lines at the front, so a long record keeps shorter
            // ended ones behind it in the list; those are passed over here.
            if (line->end <= p) {
                if (j == f)
                    ++f;
                continue;
            }
            if (line->pos > p)
                break;
            // A record starting at p wins over an earlier one reaching across it, such as a
            // deletion.
            if (line->pos == p) {
                at = line;
                break;
            }
            if (!cover)
                cover = line;
        }
        Event& e = events_[i];
        e.record = nullptr;
        if (!at)
            at = cover;
        if (!at)
            continue;
        // A block spanning many positions is parsed at the first of them and reused for the rest.
        if (records_[i].line != at)
            parseRecord(i, at);
        e.record = &records_[i];
        e.starts = at->pos == p;
        ++covering;
        starting += e.starts;
    }
    return covering > 0 && (starting > 0 || emitMode != EMIT_VARIANT);
}

// Finds the longest REF among the records starting here, which becomes the merged REF, and returns
// the bytes mergeAlts needs to extend the ALTs of shorter REFs. If no record starts here,
// maxRefLen stays 0 and mergedRef remains the caller's single reference base.
size_t DOZUzerad::Engine::mergeRef(Allele& mergedRef, int& maxRefLen, int& spanningDeletions)
{
    const size_t nInputs = inputs_.size();
    maxRefLen = 0;
    for (size_t i = 0; i < nInputs; ++i)
        if (events_[i].record && events_[i].starts)
            maxRefLen = std::max(maxRefLen, events_[i].record->ref.length);
    size_t room = 0;
    spanningDeletions = 0;
    for (size_t i = 0; i < nInputs; ++i) {
        Event& e = events_[i];
        if (!e.record)
            continue;
        const Record& r = *e.record;
        // The alleles are changed per site (aux, length, bases), so the event works on a copy; the
        // cached parse must stay intact for the next position it covers.
        e.alts.assign(r.alts.begin(), r.alts.end());
        if (e.starts && r.ref.length == maxRefLen)
            mergedRef = r.ref;
        for (Allele& x : e.alts) {
            x.aux = 0;
            if (x.length == 0 || isNonRef(x))
                continue;
            if (e.starts) {
                if (isStar(x))
                    ++spanningDeletions;
                else if (r.ref.length < maxRefLen)
                    room += static_cast<size_t>(x.length + maxRefLen - r.ref.length);
            } else if (x.length < r.ref.length) {
                // Seen from inside the record, a deletion is a '*'. The record's other ALTs belong
                // to its start position and are dropped in the next branch.
                ++spanningDeletions;
            } else {
                x.length = 0;
            }
        }
    }
    return room;
}

// Builds the list of distinct ALTs in input order and sets aux in the events: the 1-based merged
// index, 0 for NON_REF, -1 for star-like alleles. The result says whether the site counts as a SNP
// when it is called.
bool DOZUzerad::Engine::mergeAlts(const Allele& mergedRef, int maxRefLen, size_t room, int spanningDeletions)
{
    // Sized once, up front: the extended alleles point into this buffer, and growing it later
    // would leave them dangling.
    extension_.resize(room);
    size_t used = 0;
    mergedAlts_.clear();
    bool isSnp = false;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Event& e = events_[i];
        if (!e.record)
            continue;
        const Record& r = *e.record;
        for (Allele& x : e.alts) {
            if (x.length == 0)
                continue;
            if (isNonRef(x)) {
                x.aux = 0;
                continue;
            }
            if (!e.starts || isStar(x)) {
                x.aux = -1;
                continue;
            }
            // REF C with ALT T next to REF CAG with ALT C: the first record is 2 bases short, so T
            // becomes TAG and the merged site reads CAG to TAG,C.
            const int d = maxRefLen - r.ref.length;
            if (d > 0) {
                char* to = extension_.data() + used;
                std::memcpy(to, x.bases, static_cast<size_t>(x.length));
                std::memcpy(to + x.length, mergedRef.bases + r.ref.length, static_cast<size_t>(d));
                x.bases = to;
                x.length += d;
                used += static_cast<size_t>(x.length);
            }
            size_t k = 0;
            while (k < mergedAlts_.size() && !sameBases(mergedAlts_[k], x.bases, x.length))
                ++k;
            if (k == mergedAlts_.size()) {
                mergedAlts_.push_back(Allele(x.bases, x.length));
                // An ALT as long as the merged REF is a substitution; extending both by the same
                // bases keeps their lengths equal.
                if (!isSnp && x.length == maxRefLen)
                    isSnp = true;
            }
            x.aux = static_cast<int32_t>(k + 1);
        }
    }
    // All star-like alleles share a single '*', placed last. sumLikelihoods and mergeGenotypes
    // count on finding it at index n.
    if (spanningDeletions > 0) {
        mergedAlts_.push_back(SpanDelAllele);
        if (!isSnp && maxRefLen == 1)
            isSnp = true;
    }
    return isSnp;
}

// Limits the merged ALTs to the maximum and brings the events into line with the new numbering. It
// has to run before mergeSampleData, so that likelihood vectors are sized for the reduced set.
void DOZUzerad::Engine::pruneMergedAlts()
{
    const int M = *maxAltAlleles_;
    if (M <= 0 || mergedAlts_.size() <= static_cast<size_t>(M))
        return;
    const size_t nInputs = inputs_.size();
    const size_t n = mergedAlts_.size();
    const bool starLast = isStar(mergedAlts_.back());
    sums_.assign(n + 1, 0);
    for (size_t i = 0; i < nInputs; ++i)
        if (events_[i].record)
            sumLikelihoods(events_[i], (*sampleMaps_)[i], sums_, scratch_);
    pruneAlleles(sums_, M, newIndex_);
    const bool starDropped = starLast && newIndex_[n] == 0;
    for (size_t i = 0; i < nInputs; ++i) {
        if (!events_[i].record)
            continue;
        for (Allele& x : events_[i].alts) {
            if (x.length == 0)
                continue;
            if (x.aux >= 1) {
                x.aux = newIndex_[static_cast<size_t>(x.aux)];
                // Length 0 takes the ALT out of the event, so its genotypes no longer reach the
                // merged likelihoods.
                if (x.aux == 0)
                    x.length = 0;
            } else if (x.aux == -1 && starDropped) {
                x.length = 0;
            }
        }
    }
    // New indexes rise with the old ones, so this packing puts each ALT at the place newIndex_
    // gives it, and a surviving '*' stays last.
    size_t keep = 0;
    for (size_t k = 1; k <= n; ++k)
        if (newIndex_[k])
            mergedAlts_[keep++] = mergedAlts_[k - 1];
    mergedAlts_.resize(keep);
}

// Resets the samples first: one whose input has no record here is left with its default ploidy and
// no likelihoods, and values of the previous site cannot leak in.
void DOZUzerad::Engine::mergeSampleData()
{
    for (size_t s = 0; s < gls_.size(); ++s) {
        gls_[s].log10Likelihoods.clear();
        gls_[s].ploidy = (*ploidies_)[s];
        attrs_[s].record = nullptr;
    }
    for (size_t i = 0; i < inputs_.size(); ++i)
        if (events_[i].record)
            mergeGenotypes(events_[i], (*sampleMaps_)[i], alleleMaps_[i], scratch_, gls_, attrs_);
}

// Writes the samples' FORMAT values and the combined INFO values into the pending record. It runs
// after callSite because only then is it known which ALTs are written.
void DOZUzerad::Engine::addFormatAndInfo()
{
    const size_t n = mergedAlts_.size();
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const Event& e = events_[i];
        if (!e.record)
            continue;
        const std::vector<int>& map = (*sampleMaps_)[i];
        const Record& rec = *e.record;
        int depthSum = 0;
        for (size_t c = 0; c < map.size(); ++c) {
            if (map[c] < 0)
                continue;
            const size_t s = static_cast<size_t>(map[c]);
            // A sample without likelihoods gets no FORMAT values, and its depth is left out of the
            // site's total.
            if (gls_[s].log10Likelihoods.empty())
                continue;
            GenotypeAttr& attr = attrs_[s];
            const char* name = header->samples[s].c_str();
            // Without AD in the input, as in reference blocks, the whole depth is credited to REF.
            if (attr.AD.empty()) {
                attr.AD.assign(n + 1, 0);
                attr.AD[0] = attr.DP;
            }
            // ALTs dropped by callSite still have a slot in AD and SAC; skipping them keeps the
            // number of values equal to the ALTs written.
            for (size_t k = 0; k <= n; ++k)
                if (k == 0 || mergedAlts_[k - 1].length != 0)
                    record.addFormatInt(name, "AD", attr.AD[k]);
            if (attr.hasSac)
                for (size_t k = 0; k <= n; ++k)
                    if (k == 0 || mergedAlts_[k - 1].length != 0) {
                        record.addFormatInt(name, "SAC", attr.SAC[2 * k]);
                        record.addFormatInt(name, "SAC", attr.SAC[2 * k + 1]);
                    }
            record.addFormatInt(name, "DP", attr.DP);
            const Record::Sample& sample = rec.samples[c];
            for (int k = 0; k < sample.carriedCount; ++k) {
                const auto& kv = rec.carried[static_cast<size_t>(sample.carried + k)];
                // The key is a view into the line and not NUL-terminated, so it is copied before
                // being passed as a C string.
                rawKey_.assign(kv.first);
                record.addFormat(name, rawKey_.c_str(), "%.*s", static_cast<int>(kv.second.size()), kv.second.data());
            }
            depthSum += attr.DP;
        }
        addRawAnnotations(i, e, alleleMaps_[i], depthSum);
    }
    for (auto& e : raw_) {
        RawEntry& entry = e.second;
        if (!entry.data)
            continue;
        if (!entry.refused && entry.data->format(rawKey_, rawValue_))
            record.addInfo(rawKey_.c_str(), "%s", rawValue_.c_str());
        // The accumulators live on between sites, so they are emptied whether or not a value was
        // written.
        entry.data->reset();
        entry.refused = false;
    }
}

// Last check, made on the record as filled in: a called site needs some depth, and a NON_REF-only
// site needs at least one informative sample in confident mode. On false the record has been
// cleared, since its values would otherwise end up in the next site.
bool DOZUzerad::Engine::keepSite(int verdict, bool nonRefOnly, double& qual)
{
    if (verdict > 0) {
        const VCFValueList& dp = record.getInfo("DP");
        double total = 0;
        for (const std::string& v : dp)
            total += std::atof(v.c_str());
        if (dp.empty() || total == 0) {
            record.clear();
            return false;
        }
    } else if (nonRefOnly) {
        bool anyData = false;
        for (GenotypeLikelihoods& gl : gls_) {
            if (gl.log10Likelihoods.empty())
                continue;
            double sum = 0;
            for (double v : gl.log10Likelihoods)
                sum += v;
            // Likelihoods are -0.1 times integer PLs, so a single PL of 1 already gives -0.1. A
            // sum above -0.09 thus means PLs of 0 throughout, which tell nothing, and the sample
            // is treated as having no data.
            if (sum > -0.09)
                gl.log10Likelihoods.clear();
            else
                anyData = true;
        }
        if (!anyData) {
            if (emitMode == EMIT_CONFIDENT) {
                record.clear();
                return false;
            }
            // With no informative sample left there is nothing to base a QUAL on.
            qual = NAN;
        }
    }
    return true;
}

// Takes one position through the whole merge. The steps hand data on through events_, mergedAlts_,
// gls_ and attrs_, so their order is fixed: alleles are numbered, then pruned, then used to index
// the samples' data, and only then called.
void DOZUzerad::Engine::site(uint32_t p, uint32_t from, bool silent)
{
    // 1. Every input's record at p.
    if (!gatherEvents(p))
        return;
    // 2-4. The merged REF and the room extended ALTs need.
    Allele mergedRef(&refBases_[p - from], 1);
    int maxRefLen = 0, spanningDeletions = 0;
    const size_t room = mergeRef(mergedRef, maxRefLen, spanningDeletions);
    // 5. Merged indexes; ALTs of shorter REFs extended to the merged REF.
    const bool isSnp = mergeAlts(mergedRef, maxRefLen, room, spanningDeletions);
    // 7. No ALT: a NON_REF-only site outside mode variant.
    bool nonRefOnly = false;
    if (mergedAlts_.empty()) {
        // A reference block starting here passes gatherEvents even in variant mode, but offers no
        // ALT to call.
        if (emitMode == EMIT_VARIANT)
            return;
        mergedAlts_.push_back(NonRefAllele);
        nonRefOnly = true;
    }
    // 8. Pruning to the most supported ALTs.
    pruneMergedAlts();
    // 9. Every sample's data over the merged alleles.
    mergeSampleData();
    // 10. QUAL.
    double qual = NAN;
    const int r = callSite(p, mergedRef, mergedAlts_, &qual, isSnp);
    // The silent exit comes only after callSite, whose record of the called deletions is the
    // purpose of the replay.
    if (r == 0 || silent)
        return;

    // Trim length, from the ALTs still written.
    const int trim = sharedSuffixLength(mergedRef, mergedAlts_);
    if (r > 0) {
        bool onlyStar = true;
        for (const Allele& x : mergedAlts_)
            onlyStar &= x.length == 0 || isStar(x);
        // A '*' alone is no variant of this position: the deletion is reported at its own start.
        if (onlyStar)
            return;
    }
    addFormatAndInfo();
    if (!keepSite(r, nonRefOnly, qual))
        return;
    // Trimming the shared suffix.
    mergedRef.length -= trim;
    for (Allele& x : mergedAlts_) {
        if (x.length == 0 || x.isSymbolic())
            continue;
        x.aux = 0;
        // Only the right end is cut, so the position p stays valid, and sharedSuffixLength has
        // left at least one base.
        x.length -= trim;
    }
    emitVariant(static_cast<int>(p), &mergedRef, &mergedAlts_, &gls_, nullptr, qual, nullptr, nullptr);
}
