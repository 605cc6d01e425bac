// The ContaminationAssessment engine: a step's informative sites, one
// pileup per site, and one record per site and group.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "algo/onco/contamination/contamination.h"
#include "algo/onco/tnsnvreads.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads.
constexpr uint32_t kContaminationFetchMask = 0x704;
// Smallest capacity a pileup gets. clear() keeps the capacity, so a pileup that survives from step
// to step is not allocated again.
constexpr size_t kPileupRoom = 1000;

// The timers are looked up by name when the struct is built, so that the per-step code holds plain
// pointers.
struct ContaminationTimers {
    NamedTimer* exec = findNamedTimer("Engine_exec");
    NamedTimer* fetchRef = findNamedTimer("fetch_ref");
    NamedTimer* fetch = findNamedTimer("fetch");
    NamedTimer* calc = findNamedTimer("calcReadEst");
};

const ContaminationTimers& contaminationTimers()
{
    // A function-local static is built once, on the first call, and C++ makes that safe when
    // several workers arrive together.
    static const ContaminationTimers timers;
    return timers;
}

// The code indexes both the counts array and "ACGT". Lower case gives 4 like every other letter,
// so callers must pass upper case, which parsePopulationFrequency ensures for the alleles.
inline uint8_t codeOfBase(char c)
{
    switch (c) {
    case 'A':
        return 0;
    case 'C':
        return 1;
    case 'G':
        return 2;
    case 'T':
        return 3;
    default:
        return 4;
    }
}

}  // namespace

// The engine makes its own VCFCache objects from the algorithm's, since setContig and advance move
// a cache along the genome with this engine's shards. beginShard uses both pointers without a
// test, so the algorithm's caches must be set before a shard starts.
ContaminationAssessment::Engine::Engine(EngineContext* context, ContaminationAssessment* algo)
    : Algo::Engine(context, algo), owner(algo)
{
    if (algo->popCache)
        pop = new VCFCache(*algo->popCache);
    if (algo->genotypeCache)
        genotype = new VCFCache(*algo->genotypeCache);
}

// part_ is still open here only when a shard began and did not reach endShard, for example after
// an exception.
ContaminationAssessment::Engine::~Engine()
{
    if (part_)
        fclose(part_);
    delete pop;
    delete genotype;
}

void ContaminationAssessment::Engine::beginShard()
{
    Algo::Engine::beginShard();
    pop->setContig(context->shard.contig);
    genotype->setContig(context->shard.contig);
    result_.reset(new Result);
    // One list per group, even if it stays empty, so that calcSiteLikelihoods can index by group
    // number directly.
    result_->groups.resize(static_cast<size_t>(owner->groupCount()));
    if (!owner->base_report.empty()) {
        int fd = -1;
        // The part file's name travels in the shard's Result, while the stream stays with the
        // engine until endShard.
        result_->part = tempfile(owner->base_report, 0, &fd);
        part_ = fdopen(fd, "w");
        if (!part_) {
            // errno is saved first because close may overwrite it. The descriptor is closed by
            // hand, as a failed fdopen does not take it over.
            int e = errno;
            close(fd);
            THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", owner->name.c_str(),
                        result_->part.c_str(), strerror(e));
        }
    }
}

void ContaminationAssessment::Engine::exec(Locus from, Locus to)
{
    const ContaminationTimers& timers = contaminationTimers();
    TimerScope timer(timers.exec);
    // Set before the early returns, so an empty step or one without reads moves it too.
    spanStart = to;
    if (from >= to)
        return;
    stepStart_ = from;
    const size_t n = to - from;
    // Only the flags are cleared. alleles_ and genotypeAllele_ may keep values of an earlier step,
    // so an entry counts only where its flag bit is set: bit 0 for alleles_, bit 1 for
    // genotypeAllele_.
    siteFlags_.assign(n, 0);
    alleles_.resize(n);
    genotypeAllele_.resize(n);
    {
        TimerScope t(timers.fetchRef);
        ref_.assign(n, 'N');
        fetchReferenceOrThrow(context->ref, owner->name, context->shard.contig, from, to, ref_.data());
    }
    ReadCache* cache = context->reads;
    // Gives the reads back on every way out of the step, including the exception from refuseLine.
    // The pileups point into these reads, so their entries must not be used after exec returns.
    struct Recycle {
        std::list<Read*>& reads;
        ReadCache* cache;
        ~Recycle() { cache->recycle(reads); }
    } recycle{reads_, cache};
    {
        TimerScope t(timers.fetch);
        cache->fetchReads(from, to, kContaminationFetchMask, reads_);
    }
    // Without reads the step's VCF lines are not looked at either: they add nothing to the site
    // counts, and a malformed one among them does not end the run.
    if (reads_.empty())
        return;
    // The order matters: selectSites fills sites_, siteCounts_ and empty pileups, collectPileups
    // adds the bases, and calcSiteLikelihoods turns them into records.
    selectSites(from, to);
    TimerScope t(timers.calc);
    collectPileups(from, to);
    calcSiteLikelihoods();
}

void ContaminationAssessment::Engine::refuseLine(const VCFCache& cache, const VCFLine& line) const
{
    THROW_ERROR(std::runtime_error, "Malformed vcf file %s, line %lld: %s\n", redactSecrets(cache.filePath()).c_str(),
                static_cast<long long>(cache.lineNumberOf(line)), problem_.c_str());
}

void ContaminationAssessment::Engine::selectSites(Locus from, Locus to)
{
    std::vector<VCFLine*> lines;
    pop->advance(from, to);
    pop->fetch(from, to, lines);
    for (const VCFLine* l : lines) {
        // The position test keeps the index into the step's arrays in range. The length test
        // leaves single-base substitutions only; an ALT list such as "A,G" has three characters
        // and is skipped.
        if (l->pos < from || l->pos >= to || strlen(l->getRef()) != 1 || strlen(l->getAlt()) != 1)
            continue;
        SiteAlleles a;
        // False with problem_ empty means the population has no frequency here and the line is
        // passed over; false with a text ends the run.
        if (!parsePopulationFrequency(l->getInfo(), owner->population, a, &problem_)) {
            if (!problem_.empty())
                refuseLine(*pop, *l);
            continue;
        }
        // If two lines share a position, the later one's alleles replace the earlier one's, and
        // populationSites counts both.
        alleles_[l->pos - from] = a;
        siteFlags_[l->pos - from] |= 1;
        ++result_->populationSites;
    }
    lines.clear();
    genotype->advance(from, to);
    genotype->fetch(from, to, lines);
    for (const VCFLine* l : lines) {
        if (l->pos < from || l->pos >= to || strlen(l->getRef()) != 1 || strlen(l->getAlt()) != 1)
            continue;
        const size_t i = l->pos - from;
        // Index 0 is the first sample column. The genotype is checked before the flag test below,
        // so a malformed GT ends the run even at a position that is no population site.
        const bool homAlt = isHomAltGenotype(l->getFormat(), l->getSamples(), 0, &problem_);
        if (!problem_.empty())
            refuseLine(*genotype, *l);
        if (!(siteFlags_[i] & 1) || !homAlt)
            continue;
        // Bit 1 is set only on top of bit 0, so the later steps need to test just this one.
        siteFlags_[i] |= 2;
        // Alleles compare without case, as VCF says: "g" is G.
        genotypeAllele_[i] = static_cast<char>(toupper(l->getAlt()[0]));
        ++result_->homVariantSites;
    }
    sites_.clear();
    const size_t n = to - from;
    // siteCounts_[k] is the number of sites in the step's first k positions. With sites at offsets
    // 2 and 5 of 6 it is 0,0,0,1,1,1,2, so the span of offsets 3 to 6 (end excluded) holds the
    // sites numbered from 1 up to, not including, 2.
    siteCounts_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        if (siteFlags_[i] & 2)
            sites_.push_back(from + static_cast<Locus>(i));
        siteCounts_[i + 1] = sites_.size();
    }
    pileups_.resize(sites_.size());
    for (std::vector<PileupEntry>& p : pileups_) {
        p.clear();
        if (p.capacity() < kPileupRoom)
            p.reserve(kPileupRoom);
    }
}

void ContaminationAssessment::Engine::collectPileups(Locus from, Locus to)
{
    if (sites_.empty())
        return;
    for (const Read* rp : reads_) {
        const Read& read = *rp;
        // The read is cut to the step because siteCounts_ covers only from to to. Equal counts at
        // both ends mean no site in between, which drops the read before its CIGAR is walked.
        Locus lo = std::max(read.pos, from), hi = std::min(read.end, to);
        if (lo >= hi || siteCounts_[lo - from] == siteCounts_[hi - from])
            continue;
        // Adapter read-through of short fragments is not used.
        Locus start = lo, end = hi;
        tnsnv::clipSpanToInsert(read, start, end);
        if (start >= end)
            continue;
        const bool passesMapq = read.mapq >= owner->min_map_qual;
        const char* bases = read.bases();
        const uint8_t* quals = read.quals();
        CigarBlockIter it;
        CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
        while (CigarBlockIter::next(read, it)) {
            const Locus rs = it.blockRefStart, re = it.refCursor;
            // Deletion blocks add no entry, so a read that deletes a site is missing from that
            // site's pileup.
            if (rs >= re || siteCounts_[rs - from] == siteCounts_[re - from] || it.opClass != CIGAR_CLASS_MATCH)
                continue;
            for (uint64_t s = siteCounts_[rs - from]; s < siteCounts_[re - from]; ++s) {
                const Locus h = sites_[s];
                // Within a match block, read and reference advance together: with the block at
                // reference 100 and read offset 5, a site at 103 reads offset 8.
                const int32 o = it.blockReadStart + static_cast<int32>(h - rs);
                PileupEntry e;
                e.read = &read;
                e.base = codeOfBase(bases[o]);
                e.quality = quals[o];
                // Bases failing a filter stay in the pileup with bit 0 clear. tracePileup shows
                // them as "out", and calcSiteLikelihoods does not count them.
                e.flags = e.quality >= owner->min_bq && passesMapq ? 1u : 0u;
                pileups_[s].push_back(e);
            }
        }
    }
}

// The base report's row of a site for group g.
void ContaminationAssessment::Engine::writeReportRow(FILE* out, int g, size_t s, const uint64_t counts[4]) const
{
    const size_t i = sites_[s] - stepStart_;
    const SiteAlleles& a = alleles_[i];
    const uint64_t major = counts[codeOfBase(a.major)], minor = counts[codeOfBase(a.minor)];
    // Positions are printed 1-based. The genotype column repeats the minor allele because rows are
    // written only after calcSiteLikelihoods has found the individual's allele equal to it.
    fprintf(out, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d", owner->groupName(g).c_str(), context->shard.contig,
            static_cast<int>(sites_[s] + 1), ref_[i], a.major, a.minor, a.minor, a.minor, a.minorFrequency,
            static_cast<int>(major), static_cast<int>(minor));
    for (int b = 0; b < 4; ++b)
        fprintf(out, "\t%d", static_cast<int>(counts[b]));
    fputc('\n', out);
}

// The site's pileup: every entry's base, quality, whether it passes the
// quality filters and its group.
void ContaminationAssessment::Engine::tracePileup(size_t s) const
{
    const size_t i = sites_[s] - stepStart_;
    fprintf(stderr, "pileup %s:%u ref %c allele %c:", context->shard.contig, sites_[s] + 1, ref_[i],
            genotypeAllele_[i]);
    for (const PileupEntry& e : pileups_[s])
        fprintf(stderr, " %c/%d/%s/%d", e.base <= 3 ? "ACGT"[e.base] : 'N', e.quality, (e.flags & 1) ? "in" : "out",
                owner->groupOf(*e.read));
    fputc('\n', stderr);
}

// A record's line, its base-report row and its likelihood grid.
void ContaminationAssessment::Engine::traceRecord(const ContaminationData& d, int g, size_t s, const uint64_t counts[4])
{
    const size_t i = sites_[s] - stepStart_;
    const SiteAlleles& a = alleles_[i];
    fprintf(stderr, "site %s:%u group %d: ref %c allele %c minor %c (%.4f) major %c counts A%d C%d G%d T%d p %.6f\n",
            d.contig, d.position + 1, g, ref_[i], genotypeAllele_[i], a.minor, a.minorFrequency, a.major,
            static_cast<int>(counts[0]), static_cast<int>(counts[1]), static_cast<int>(counts[2]),
            static_cast<int>(counts[3]), d.p);
    fputs("base report row: ", stderr);
    writeReportRow(stderr, g, s, counts);
    // The grid is built here just for printing; the record itself keeps only the bases.
    std::vector<double> grid, terms;
    siteLikelihoods(grid, owner->gridPoints(), d.minorFrequency, d.bases.data(), d.bases.size(), terms);
    fprintf(stderr, "likelihoods %s:%u group %d:", d.contig, d.position + 1, g);
    for (const double v : grid)
        fprintf(stderr, " %.6g", v);
    fputc('\n', stderr);
}

void ContaminationAssessment::Engine::calcSiteLikelihoods()
{
    const int groups = owner->groupCount();
    const bool traced = (owner->debugLevel & 1) != 0;
    for (size_t s = 0; s < sites_.size(); ++s) {
        std::vector<PileupEntry>& pileup = pileups_[s];
        if (pileup.empty())
            continue;
        if (traced)
            tracePileup(s);
        const size_t i = sites_[s] - stepStart_;
        const SiteAlleles& a = alleles_[i];
        for (int g = 0; g < groups; ++g) {
            // The array has a slot for every value of codeOfBase; the loop below adds only to the
            // first four.
            uint64_t counts[5] = {0, 0, 0, 0, 0};
            codes_.clear();
            quals_.clear();
            for (PileupEntry& e : pileup) {
                // Bit 1 belongs to the current group, so the previous group's mark is removed
                // first.
                e.flags &= ~2u;
                if (e.base <= 3 && (e.flags & 1) && owner->groupOf(*e.read) == g) {
                    e.flags |= 2;
                    ++counts[e.base];
                    codes_.push_back(e.base);
                    quals_.push_back(e.quality);
                }
            }
            if (traced)
                fprintf(stderr, "counts %s:%u group %d: A%d C%d G%d T%d of %d\n", context->shard.contig, sites_[s] + 1,
                        g, static_cast<int>(counts[0]), static_cast<int>(counts[1]), static_cast<int>(counts[2]),
                        static_cast<int>(counts[3]), static_cast<int>(codes_.size()));
            // The depth counts all four bases, not only the two alleles. A negative min_depth is
            // taken as 0, since it would turn into a huge unsigned number; at 0 the test passes
            // even for a group with no counted base.
            if (codes_.size() < static_cast<size_t>(std::max(owner->min_depth, 0)))
                continue;
            // Counted per group and before the allele test, so one site can add several.
            ++result_->coveredSites;
            // The individual must be homozygous for the population's minor allele; otherwise
            // major-allele reads would not point to foreign DNA.
            if (a.minor != genotypeAllele_[i])
                continue;
            const uint64_t major = counts[codeOfBase(a.major)], minor = counts[codeOfBase(a.minor)];
            if (part_)
                writeReportRow(part_, g, s, counts);
            std::unique_ptr<ContaminationData> d(new ContaminationData);
            d->contig = context->shard.contig;
            d->position = sites_[s];
            d->minorFrequency = a.minorFrequency;
            d->bases.reserve(codes_.size());
            for (size_t k = 0; k < codes_.size(); ++k) {
                // Bases of a third letter are dropped. With minor G, a G of quality 30 is stored
                // as 256 + 30 = 286, and a major base of quality 30 as 30.
                const char letter = "ACGT"[codes_[k]];
                if (letter == a.minor || letter == a.major)
                    d->bases.push_back(static_cast<uint16_t>((letter == a.minor ? kMinorBase : 0) | quals_[k]));
            }
            d->basesMatching = minor;
            d->basesMismatching = major;
            d->p = halfOrMore(major, minor);
            if (traced)
                traceRecord(*d, g, s, counts);
            // sites_ ascends, so the records of a group are appended in order of position.
            result_->groups[static_cast<size_t>(g)].push_back(std::move(d));
        }
    }
}

Algo::Result* ContaminationAssessment::Engine::endShard()
{
    if (part_) {
        FILE* f = part_;
        // Cleared before anything can throw, so the destructor does not close the stream a second
        // time.
        part_ = nullptr;
        // The error flag must be read while the stream is open. It does not say which error an
        // earlier write met, hence the general EIO.
        bool bad = ferror(f) != 0;
        int err = bad ? EIO : 0;
        if (fclose(f) != 0) {
            bad = true;
            err = errno;
        }
        if (bad)
            THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", owner->name.c_str(),
                        redactSecrets(owner->base_report).c_str(), strerror(err));
    }
    // Ownership passes to the caller; the next beginShard makes a new Result.
    return result_.release();
}
