// The Genotyper's engine: per step the reference and reads are fetched once,
// every read's bases are added as table rows into a per-sample, per-position
// accumulator (overlapping diploid mates as one fragment read twice), and
// the positions are then genotyped in order from the accumulated rows.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "algo/vcalgo/givenalleles.h"
#include "algo/vcall/genotyper/genotyper.h"
#include "base/timer.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"
#include "readdata/window/readcache.h"
#include "readdata/reads/readclip.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

const char kBaseLetters[] = "ACGT";

// One read's current match or deletion block inside its window.
struct BlockWalk {
    const Read* read = nullptr;
    CigarBlockIter it;
    bool has = false;
    uint32_t start = 0, end = 0;  // reference span
    int32_t readStart = 0;
    bool deletion = false;

    void begin(const Read& r, uint32_t from, uint32_t to)
    {
        read = &r;
        CigarBlockIter::init(r, it, from, to, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
        clipToFragment(&r, &it.windowStart, &it.windowEnd);
        next();
    }
    void next()
    {
        has = CigarBlockIter::next(*read, it);
        if (!has)
            return;
        start = it.blockRefStart;
        end = it.refCursor;
        readStart = it.blockReadStart;
        deletion = it.opClass == CIGAR_CLASS_DEL;
    }
    // Drops the block's first n reference positions.
    void advance(uint32_t n)
    {
        start += n;
        readStart += static_cast<int32_t>(n);
        if (start >= end)
            next();
    }
};

}  // namespace

Genotyper::Engine::Engine(EngineContext* context, Genotyper* algo)
    : VariantCallAlgo::Engine(context, algo), Genotyper::Param(algo->param)
{
    samples_ = static_cast<int>(header->samples.size());
    gls_.assign(static_cast<size_t>(samples_), GenotypeLikelihoods());
    for (GenotypeLikelihoods& g : gls_)
        g.ploidy = ploidy;
    baseGenotype_ = GenotypeIndex(4);
}

Genotyper::Engine::~Engine()
{
    std::free(accumulator_);
}

void Genotyper::Engine::prepareStep(uint32_t from, uint32_t to)
{
    from_ = from;
    to_ = to;
    span_ = to - from;
    const size_t doubles = static_cast<size_t>(samples_) * span_ * lookup->stride;
    if (doubles > accumulatorCapacity_) {
        std::free(accumulator_);
        accumulator_ = static_cast<double*>(std::aligned_alloc(16, (doubles * sizeof(double) + 15) / 16 * 16));
        if (!accumulator_)
            throw std::bad_alloc();
        accumulatorCapacity_ = doubles;
    }
    std::memset(accumulator_, 0, doubles * sizeof(double));
    depth_.assign(span_, 0);
    deletions_.assign(span_, 0);
}

void Genotyper::Engine::addRow(double* to, const double* row)
{
    const int n = lookup->stride;
    if (n == 10) {
        for (int i = 0; i < 10; ++i)
            to[i] += row[i];
        return;
    }
    for (int i = 0; i < n; ++i)
        to[i] += row[i];
}

// One aligned base of one read: its row when the base is A, C, G or T and
// min(MAPQ, BQ) reaches the threshold; the depth counts it in any case.
void Genotyper::Engine::addBase(int sample, uint32_t p, const Read& read, int offset)
{
    const int c = genotyperBaseCode(read.bases()[offset]);
    if (c <= 3) {
        const int q = std::min<int>(read.mapq, read.quals()[offset]);
        if (q >= minBaseQual)
            addRow(accumulatorAt(sample, p), lookup->single(q, c));
    }
    ++depth_[p - from_];
}

void Genotyper::Engine::addRun(int sample, const Read& read, uint32_t start, uint32_t end, int readStart)
{
    for (uint32_t p = start; p < end; ++p)
        if (!refIsN(p))
            addBase(sample, p, read, readStart + static_cast<int>(p - start));
}

void Genotyper::Engine::addRead(const Read& read)
{
    const int sample = readSampleIndex(read);
    // Bases of no known quality count toward the depth but add no row
    // (taken as quality 255, capped by MAPQ, they outweighed every real base).
    const bool rows = !read.storedWithoutQuals();
    BlockWalk w;
    w.begin(read, from_, to_);
    for (; w.has; w.next()) {
        if (w.deletion) {
            for (uint32_t p = w.start; p < w.end; ++p)
                if (!refIsN(p))
                    ++deletions_[p - from_];
        } else if (rows) {
            addRun(sample, read, w.start, w.end, w.readStart);
        } else {
            for (uint32_t p = w.start; p < w.end; ++p)
                if (!refIsN(p))
                    ++depth_[p - from_];
        }
    }
}

// Overlapping mates: where both have an aligned base, one fragment read
// twice (the pair row), so agreeing mates are not two independent reads.
void Genotyper::Engine::addPair(const Read& first, const Read& second)
{
    if (first.storedWithoutQuals() || second.storedWithoutQuals()) {
        addRead(first);
        addRead(second);
        return;
    }
    const int sample = readSampleIndex(first);
    BlockWalk a, b;
    a.begin(first, from_, to_);
    b.begin(second, from_, to_);
    auto countDeletion = [this](BlockWalk& w) {
        for (uint32_t p = w.start; p < w.end; ++p)
            if (!refIsN(p))
                ++deletions_[p - from_];
        w.next();
    };
    auto addBlock = [this, sample](BlockWalk& w) {
        addRun(sample, *w.read, w.start, w.end, w.readStart);
        w.next();
    };
    const int minQ = minBaseQual;
    while (a.has || b.has) {
        if (a.has && a.deletion) {
            countDeletion(a);
            continue;
        }
        if (b.has && b.deletion) {
            countDeletion(b);
            continue;
        }
        if (!a.has) {
            addBlock(b);
            continue;
        }
        if (!b.has || a.end <= b.start) {
            addBlock(a);
            continue;
        }
        if (b.end <= a.start) {
            addBlock(b);
            continue;
        }
        const uint32_t os = std::max(a.start, b.start), oe = std::min(a.end, b.end);
        addRun(sample, first, a.start, os, a.readStart);
        addRun(sample, second, b.start, os, b.readStart);
        const int ra = a.readStart + static_cast<int>(os - a.start);
        const int rb = b.readStart + static_cast<int>(os - b.start);
        for (uint32_t p = os; p < oe; ++p) {
            if (refIsN(p))
                continue;
            const int i = static_cast<int>(p - os);
            const int b1 = genotyperBaseCode(first.bases()[ra + i]);
            const int b2 = genotyperBaseCode(second.bases()[rb + i]);
            int q1 = std::min<int>(first.mapq, first.quals()[ra + i]);
            int q2 = std::min<int>(second.mapq, second.quals()[rb + i]);
            double* acc = accumulatorAt(sample, p);
            if (b1 <= 3 && b2 <= 3) {
                addRow(acc, lookup->pair(q1 < minQ ? 0 : q1, q2 < minQ ? 0 : q2, b1, b2, pairRow_));
            } else if (b2 <= 3) {
                if (q2 >= minQ)
                    addRow(acc, lookup->single(q2, b2));
            } else if (b1 <= 3) {
                if (q1 >= minQ)
                    addRow(acc, lookup->single(q1, b1));
            }
            depth_[p - from_] += 2;
        }
        a.advance(os - a.start + (oe - os));
        b.advance(os - b.start + (oe - os));
    }
}

void Genotyper::Engine::exec(Locus from, Locus to)
{
    if (from >= to)
        return;
    // No step looks behind its own start: the window may drop every read
    // that ends before the next step, or it keeps the whole shard's reads
    // (a shard's worth per engine, so memory grew with the thread count).
    spanStart = to;
    const bool givenMode = given != nullptr;
    const bool snps = (varType & VARIANT_SNP) != 0, indels = (varType & VARIANT_INDEL) != 0;
    if (givenMode) {
        static NamedTimer* const kFetchGivenTimer = findNamedTimer("fetch_given");
        TimerScope scope(kFetchGivenTimer);
        if (!fetchGivenAlleles(from, to))
            return;
        // Widened past the step by a trimmed record: the window loads the
        // reads up to it too.
        if (context->reads && to > context->reads->loadedEnd)
            context->reads->advance(context->reads->windowStart, to);
    }
    prepareStep(from, to);
    {
        static NamedTimer* const kFetchRefTimer = findNamedTimer("fetch_ref");
        TimerScope scope(kFetchRefTimer);
        // Indel haplotypes reach 200 bases past the step on both sides.
        const uint32_t pad = indels ? 200 : 0;
        refStart_ = from < pad ? 0 : from - pad;
        const uint32_t want = to + pad;
        refBases_.resize(want - refStart_ + 1);
        int got =
            fetchReferenceOrThrow(context->ref, algo->name, context->shard.contig, refStart_, want, refBases_.data());
        if (got == 0)
            return;
        // IUPAC codes and other letters become N, as REF is written: an
        // indel's ALT carries reference bases (its anchor) and must not
        // carry a code a VCF allele cannot hold.
        for (int i = 0; i < got; ++i) {
            const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(refBases_[i])));
            refBases_[i] = c == 'A' || c == 'C' || c == 'G' || c == 'T' ? c : 'N';
        }
        refEnd_ = refStart_ + static_cast<uint32_t>(got);
        // A given record whose REF the reference does not hold is of
        // another reference: its alleles would be written against ours.
        for (const VCFLine* line : givenLines_) {
            const char* filter = line->getFilter();
            if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
                continue;
            const char* text = line->text + line->refOffset;
            if (!givenRefMatches(Allele(text, static_cast<int32_t>(std::strlen(text))), line->pos, refBases_.data(),
                                 refStart_, refEnd_))
                throwGivenRefMismatch(algo->name, given->filePath(), context->shard.contig, line->pos,
                                      Allele(text, static_cast<int32_t>(std::strlen(text))));
        }
        to = std::min<Locus>(to, refEnd_);
        if (to <= from)
            return;
        to_ = to;
    }
    if (dbsnp) {
        static NamedTimer* const kFetchDbTimer = findNamedTimer("fetch_db");
        TimerScope scope(kFetchDbTimer);
        dbsnp->advance(from, to);
        std::vector<VCFLine*> lines;
        dbsnp->fetch(from, to, lines);
        dbsnpLines.assign(lines.begin(), lines.end());
    }
    {
        static NamedTimer* const kFetchTimer = findNamedTimer("fetch");
        TimerScope scope(kFetchTimer);
        context->reads->recycle(reads_);
        context->reads->fetchReads(from, to, readMask, reads_);
    }
    if (reads_.empty() && emitMode != EMIT_ALL)
        return;
    if (indels && !givenMode) {
        static NamedTimer* const kCalcIndelTimer = findNamedTimer("calc_indel");
        TimerScope scope(kCalcIndelTimer);
        findIndelCandidates();
    }
    if (snps && (!givenMode || !givenSnps_.empty()))
        buildPileup();
    static NamedTimer* const kVariantTimer = findNamedTimer("variant");
    TimerScope scope(kVariantTimer);
    auto snpIt = givenSnps_.begin();
    auto noAltIt = givenNoAlt_.begin();
    auto indelIt = candidates_.begin();
    for (uint32_t p = from; p < to; ++p) {
        if (givenMode) {
            while (noAltIt != givenNoAlt_.end() && noAltIt->first < p)
                ++noAltIt;
            while (snpIt != givenSnps_.end() && snpIt->first < p)
                ++snpIt;
            if (noAltIt != givenNoAlt_.end() && noAltIt->first == p) {
                if (emitMode == EMIT_ALL)
                    emitNoCall(p, nullptr);
                continue;
            }
        }
        if (snps && !refIsN(p) && (!givenMode || (snpIt != givenSnps_.end() && snpIt->first == p))) {
            const int d = depth_[p - from], x = deletions_[p - from];
            if (emitMode == EMIT_ALL && !givenMode)
                calcSnp(p);
            else if (d > 0 && (d + x) * 0.05 >= x)
                calcSnp(p);
            else if (emitMode == EMIT_ALL && givenMode)
                emitNoCall(p, &snpIt->second);
        }
        if (indels) {
            while (indelIt != candidates_.end() && indelIt->first < p)
                ++indelIt;
            if (indelIt != candidates_.end() && indelIt->first == p) {
                static NamedTimer* const kCalcIndelTimer = findNamedTimer("calc_indel");
                TimerScope indelScope(kCalcIndelTimer);
                calcIndel(p, indelIt->second);
            }
        }
    }
}

void Genotyper::Engine::buildPileup()
{
    if (ploidy == 2) {
        {
            static NamedTimer* const kFindOverlapsTimer = findNamedTimer("find_overlaps");
            TimerScope scope(kFindOverlapsTimer);
            single_.assign(reads_.begin(), reads_.end());
            pairs_.clear();
            takeOverlappingMatePairs(single_, pairs_);
        }
        static NamedTimer* const kCalcSnpTimer = findNamedTimer("calc_snp");
        TimerScope scope(kCalcSnpTimer);
        for (const Read* r : single_)
            addRead(*r);
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            const Read* first = *it++;
            if (it == pairs_.end())
                break;
            addPair(*first, **it++);
        }
    } else {
        static NamedTimer* const kCalcSnpTimer = findNamedTimer("calc_snp");
        TimerScope scope(kCalcSnpTimer);
        for (const Read* r : reads_)
            addRead(*r);
    }
}

// A record at p with the reference base, the given SNP ALTs (or none),
// missing QUAL and no sample data.
void Genotyper::Engine::emitNoCall(uint32_t p, const EventList* events)
{
    alts_.clear();
    if (events)
        for (const auto& ev : *events)
            alts_.push_back(ev.second);
    for (GenotypeLikelihoods& g : gls_)
        g.log10Likelihoods.clear();
    const Allele ref(refBases_.data() + (p - refStart_), 1);
    emitVariant(static_cast<int>(p), &ref, &alts_, &gls_, &reads_, std::nan(""), nullptr, nullptr);
}

// Given mode: the given ALTs at p, no discovery; a sample has data when any
// base entered. Returns the number of samples with data, or -1 when nothing
// is to be called at p (no given record, or no data and the no-call written).
int Genotyper::Engine::takeGivenSnpAlts(uint32_t p)
{
    auto it = givenSnps_.find(p);
    if (it == givenSnps_.end())
        return -1;
    for (const auto& ev : it->second)
        alts_.push_back(ev.second);
    const int G = lookup->genotypes;
    int withData = 0;
    for (int s = 0; s < samples_; ++s) {
        gls_[s].log10Likelihoods.clear();
        const double* row = accumulatorAt(s, p);
        for (int g = 0; g < G; ++g)
            if (row[g] != 0) {
                hasData_[s] = 1;
                ++withData;
                break;
            }
    }
    if (withData == 0) {
        if (emitMode == EMIT_ALL)
            emitNoCall(p, &it->second);
        return -1;
    }
    return withData;
}

// Discovery: the ALTs of every sample's best four-base genotype at p (r the
// reference base's code), and each sample's best level. Returns the number of
// samples with data.
int Genotyper::Engine::discoverSnpAlts(uint32_t p, int r)
{
    const int G = lookup->genotypes;
    int withData = 0;
    bool altSeen[4] = {false, false, false, false};
    auto addAlt = [&](int code) {
        if (code == r || code > 3 || altSeen[code])
            return;
        altSeen[code] = true;
        alts_.push_back(Allele(kBaseLetters + code, 1));
    };
    for (int s = 0; s < samples_; ++s) {
        gls_[s].log10Likelihoods.clear();
        const double* row = accumulatorAt(s, p);
        bool zero = true;
        for (int g = 0; g < G && zero; ++g)
            zero = row[g] == 0;
        if (zero)
            continue;
        double best;
        if (ploidy == 2) {
            int bx = r, by = r;
            best = row[r * (r + 1) / 2 + r];
            int i = 0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x <= y; ++x, ++i)
                    if (row[i] > best) {
                        best = row[i];
                        bx = x;
                        by = y;
                    }
            addAlt(bx);
            if (by != bx)
                addAlt(by);
        } else if (ploidy == 1) {
            int bb = r;
            best = row[r];
            for (int b = 0; b < 4; ++b)
                if (row[b] > best) {
                    best = row[b];
                    bb = b;
                }
            addAlt(bb);
        } else {
            best = -std::numeric_limits<double>::infinity();
            counts_.assign(4, 0);
            std::vector<int>& bestCounts = siteGenotype_.counts;
            bestCounts.assign(4, 0);
            firstGenotype(ploidy, counts_);
            int i = 0;
            do {
                if (row[i] > best) {
                    best = row[i];
                    bestCounts = counts_;
                }
                ++i;
            } while (nextGenotype(counts_));
            for (int b = 0; b < 4; ++b)
                if (bestCounts[b] > 0)
                    addAlt(b);
        }
        if (std::isnan(best))
            continue;
        refLevel_[s] = best;
        hasData_[s] = 1;
        ++withData;
    }
    return withData;
}

// Genotypes over [REF, ALTs] read from the four-base rows of p, in tenths
// below the sample's best four-base genotype, or in given mode below its best
// genotype over the given alleles.
void Genotyper::Engine::fillSnpLikelihoods(uint32_t p, int r, bool givenMode)
{
    const size_t nAlleles = alts_.size() + 1;
    int codes[5];
    codes[0] = r;
    for (size_t a = 1; a < nAlleles; ++a)
        codes[a] = genotyperBaseCode(alts_[a - 1].bases[0]);
    for (int s = 0; s < samples_; ++s) {
        if (!hasData_[s])
            continue;
        const double* row = accumulatorAt(s, p);
        std::vector<double>& L = gls_[s].log10Likelihoods;
        if (ploidy == 2) {
            for (size_t j = 0; j < nAlleles; ++j)
                for (size_t i = 0; i <= j; ++i) {
                    int u = codes[i], v = codes[j];
                    int hi = std::max(u, v), lo = std::min(u, v);
                    L.push_back(row[hi * (hi + 1) / 2 + lo] - refLevel_[s]);
                }
        } else if (ploidy == 1) {
            for (size_t a = 0; a < nAlleles; ++a)
                L.push_back(row[codes[a]] - refLevel_[s]);
        } else {
            counts_.assign(nAlleles, 0);
            firstGenotype(ploidy, counts_);
            do {
                std::fill(baseGenotype_.counts.begin(), baseGenotype_.counts.end(), 0);
                for (size_t a = 0; a < nAlleles; ++a)
                    baseGenotype_.set(static_cast<size_t>(codes[a]), baseGenotype_.counts[codes[a]] + counts_[a]);
                baseGenotype_.recalc();
                L.push_back(row[baseGenotype_.index] - refLevel_[s]);
            } while (nextGenotype(counts_));
        }
        const double m = givenMode ? *std::max_element(L.begin(), L.end()) : 0.0;
        for (double& v : L)
            v = std::round(-10 * (v - m)) * -0.1;
    }
}

void Genotyper::Engine::calcSnp(uint32_t p)
{
    const int r = genotyperBaseCode(refBases_[p - refStart_]);
    alts_.clear();
    refLevel_.assign(static_cast<size_t>(samples_), 0);
    hasData_.assign(static_cast<size_t>(samples_), 0);
    const bool givenMode = given != nullptr;
    const int withData = givenMode ? takeGivenSnpAlts(p) : discoverSnpAlts(p, r);
    if (withData < 0)
        return;
    const Allele ref(refBases_.data() + (p - refStart_), 1);
    if (alts_.empty()) {
        if (emitMode == EMIT_VARIANT)
            return;
        if (withData == 0) {
            if (emitMode == EMIT_ALL)
                emitVariant(static_cast<int>(p), &ref, &alts_, &gls_, &reads_, std::nan(""), nullptr, nullptr);
            return;
        }
        // A reference call is scored against a placeholder ALT.
        alts_.push_back(Allele(r == 0 ? "C" : "A", 1));
    }
    fillSnpLikelihoods(p, r, givenMode);
    double qual = 0;
    int verdict = computeSiteQual(alts_, gls_, &qual, emitMode, true, callConf, emitConf);
    if (verdict == 0)
        return;
    emitVariant(static_cast<int>(p), &ref, &alts_, &gls_, &reads_, qual, nullptr, nullptr);
}
