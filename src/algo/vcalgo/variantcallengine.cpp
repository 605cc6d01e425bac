/*
 * Does the per-shard work: scores sites, writes their records to a temporary part and returns that
 * part with its edge reference blocks. beginShard opens the part, computeSiteQual decides whether
 * a site is emitted, emitVariant annotates and writes it, and endShard closes the part and builds
 * the result. curBlock is the open reference block while start is below end; after a record its
 * start lies past its end and marks the first uncovered position. heldBlock keeps the head of the
 * shard, with kNoBlock as its start until a block or record settles it.
 */
#include "algo/vcalgo/variantcallalgo.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/annotator/annotator/annotator.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

// heldBlock.start of a shard that has not cut a block yet.
constexpr uint32_t kNoBlock = UINT32_MAX;

// An allele from a dbSNP column piece: "<NAME>" becomes the one-byte
// symbolic allele.
Allele columnAllele(const char* text, size_t n)
{
    // Needs a name between the brackets, so "<>" is taken as plain text.
    if (n >= 3 && text[0] == '<' && text[n - 1] == '>')
        return Allele(symbolicAlleleCode(text, n), 1);
    return Allele(text, static_cast<int32_t>(n));
}

// VCF bases are case-insensitive: a dbSNP file in lower case names the
// same alleles as the calls' upper-case ones.
bool sameAllele(const Allele& a, const Allele& b)
{
    if (a.length != b.length)
        return false;
    // Equal bytes skip the case folding. The casts are needed because toupper is undefined for
    // negative char values.
    for (int32_t i = 0; i < a.length; ++i)
        if (a.bases[i] != b.bases[i] && std::toupper(static_cast<unsigned char>(a.bases[i])) !=
                                            std::toupper(static_cast<unsigned char>(b.bases[i])))
            return false;
    return true;
}

}  // namespace

// Thresholds and priors are copied, so later changes in the algorithm are not seen here. Header,
// annotators and GQ bands are shared by pointer, so the algorithm must outlive its engines. The
// writer and both VCF readers are the engine's own copies, freed in the destructor.
VariantCallAlgo::Engine::Engine(EngineContext* context, VariantCallAlgo* algo)
    : Algo::Engine(context, algo), header(&algo->header), annotators(&algo->annotators), outputPath(algo->outputPath),
      callConf(algo->callConf), emitConf(algo->emitConf), emitMode(algo->emitMode), variantTypes(algo->variantTypes),
      gqBands(&algo->gqBands), priors(algo->priors), vcAlgo(algo)
{
    curBlock.resetAt(0);
    heldBlock.resetAt(0);
    if (algo->writer)
        writer = algo->writer->clone();
    if (algo->dbsnp)
        dbsnp = new VCFCache(*algo->dbsnp);
    if (algo->given)
        given = new VCFCache(*algo->given);
}

VariantCallAlgo::Engine::~Engine()
{
    delete writer;
    delete dbsnp;
    delete given;
}

void VariantCallAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    tempPath = tempfile(outputPath, 0);
    if (writer) {
        writer->open(tempPath);
        writer->beginContig(context->shard.contig);
    }
    // Set for each shard, because position 0 is a valid block start and cannot mean "none yet".
    heldBlock.resetAt(kNoBlock);
    curBlock.resetAt(0);
    blockMinPLs_.clear();
    dbsnpLines.clear();
    if (dbsnp)
        dbsnp->setContig(context->shard.contig);
    if (given)
        given->setContig(context->shard.contig);
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec)
{
    if (!writer->writeRecord(rec, header->samples))
        writeFailure();
}

void VariantCallAlgo::Engine::writeFailure() const
{
    // Comes first, since perror reports errno and later calls could change it.
    perror(tempPath.c_str());
    throw std::runtime_error(algo->name + ": failed to write to temp file");
}

void VariantCallAlgo::Engine::emitVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                                          std::vector<GenotypeLikelihoods>* gls, const std::list<Read*>* pileup,
                                          double qual, const ReadClipView* readClips, const double* alleleLikelihoods)
{
    VariantSite site;
    site.pos = pos;
    site.ref = ref;
    site.alts = alts;
    site.qual = qual;
    site.gls = gls;
    site.pileup = pileup;
    site.readClips = readClips;
    site.alleleLikelihoods = alleleLikelihoods;
    static const std::vector<Allele> noAlts;
    site.typeMask = variantTypeMask(*ref, alts ? *alts : noAlts);
    site.acResult = &acResult;
    site.header = header;
    site.context = context;
    {
        static NamedTimer* timer = findNamedTimer("annotate");
        TimerScope scope(timer);
        // The site's own fields go in before the annotators run on the record; tagDbsnp further
        // down relies on record.pos.
        site.writeSiteFields(record);
        site.writeFormatFields(record);
        for (const Annotator* a : *annotators)
            a->annotate(record, site);
    }
    // A site that passed the emit threshold but not the call threshold is kept and marked: with
    // callConf 30 and emitConf 10, a QUAL of 20 gets LowQual.
    if (callConf > qual)
        record.addFilter("LowQual");
    tagDbsnp(*ref, alts ? *alts : noAlts);
    // After a record the block start is the first position no record
    // covers: a shorter record inside a deletion before it (a SNP under the
    // deleted bases) leaves it past the deletion, or blocks would cover the
    // deleted bases a second time.
    uint32_t covered = record.end;
    // The open block lies before this record and must be cut first to keep the part in position
    // order. If the shard starts with a record, the head becomes a block at that position.
    // Otherwise a deletion over [100,110) followed by a SNP at [105,106) keeps covered at 110, not
    // 106.
    if (curBlock.start < curBlock.end)
        flushBlock();
    else if (heldBlock.start == kNoBlock)
        heldBlock.resetAt(record.pos);
    else if (curBlock.end < curBlock.start)
        covered = std::max(covered, curBlock.start);
    writeRecord(record);
    // Leaves end below start, which marks the block as not open and keeps the first uncovered
    // position for the next call.
    curBlock.end = record.pos;
    curBlock.start = covered;
    record.clear();
    site.clearCalls();
}

void VariantCallAlgo::Engine::tagDbsnp(const Allele& ref, const std::vector<Allele>& alts)
{
    const uint32_t pos = record.pos;
    // Relies on lines sorted by position and records that do not go backwards: a line before this
    // record is nulled for good, and the first line past it ends the search.
    for (const VCFLine*& line : dbsnpLines) {
        if (!line)
            continue;
        if (line->pos > pos)
            break;
        if (line->pos < pos) {
            line = nullptr;
            continue;
        }
        const char* refText = line->getRef();
        if (!sameAllele(columnAllele(refText, strlen(refText)), ref))
            continue;
        const char* alt = line->getAlt();
        const char* altEnd = alt + strlen(alt);
        for (const char* p = alt; p <= altEnd;) {
            const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(altEnd - p)));
            const char* stop = comma ? comma : altEnd;
            // An empty piece runs to the end of the column.
            if (stop == p)
                stop = altEnd;
            Allele a = columnAllele(p, static_cast<size_t>(stop - p));
            for (const Allele& siteAlt : alts) {
                // Alleles dropped by computeSiteQual have length 0 and must not earn an ID.
                // Alleles are compared as written, without trimming shared bases, and the first
                // match ends the search.
                if (siteAlt.length != 0 && sameAllele(a, siteAlt)) {
                    record.id = line->getID();
                    record.setInfoFlag("DB");
                    return;
                }
            }
            if (!comma)
                break;
            p = comma + 1;
        }
    }
}

Algo::Result* VariantCallAlgo::Engine::endShard()
{
    // At the end of a contig no later shard can extend the open block, so it is cut here.
    // Elsewhere it stays open and leaves as the tail.
    if (curBlock.start < curBlock.end && context->contig && context->shard.end == context->contig->length)
        flushBlock();
    foldBlockPLs();
    // Nothing was cut in this shard, so the head becomes a block placed where the tail starts. If
    // no position was added either, both sit at the shard's end.
    if (heldBlock.start == kNoBlock) {
        if (!(curBlock.start < curBlock.end))
            curBlock.start = curBlock.end = context->shard.end;
        heldBlock.resetAt(curBlock.start);
    }
    if (!writer)
        return nullptr;
    // Holds the result until release, so it is freed if closing the part throws.
    std::unique_ptr<Result> r(new Result);
    r->tempPath = tempPath;
    r->head.swap(heldBlock);
    r->tail.swap(curBlock);
    heldBlock.resetAt(0);
    curBlock.resetAt(0);
    writer->endContig(r.get());
    writer->close();
    return r.release();
}

int VariantCallAlgo::Engine::computeSiteQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                                             double* qual, int mode, bool isSnp, double callThreshold,
                                             double emitThreshold)
{
    int n = 0;
    bool allDiploid = true;
    // Counts chromosomes over the samples that have likelihoods: three diploid samples, one of
    // them without data, give 4. A single sample of another ploidy selects the general model.
    for (const GenotypeLikelihoods& g : gls) {
        if (g.log10Likelihoods.empty())
            continue;
        n += g.ploidy;
        allDiploid &= g.ploidy == 2;
    }
    if (n == 0)
        return 0;
    const std::vector<double>& log10Priors = priors.get(n, isSnp);
    AlleleCountModelFn model = allDiploid ? biAllelicDiploidACModel : biAllelicACModel;
    if (!model)
        throw std::runtime_error(algo->name + ": no allele-count model available");
    model(static_cast<int>(alts.size()), gls, log10Priors, acResult);

    int passing = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        // Turns the log10 probability that the allele is absent into a Phred value: -3.5 gives 35
        // and passes a threshold of 30, while exactly 30 does not. A missing entry becomes NaN,
        // which fails the comparison. Failing alleles are zeroed in place, so the indexes of the
        // others hold.
        double v = i < acResult.log10PAC0PerAlt.size() ? -10 * acResult.log10PAC0PerAlt[i] : NAN;
        if (v > emitThreshold)
            ++passing;
        else if (mode != EMIT_GVCF && !given)
            alts[i].length = 0;
    }
    // With a passing or given allele, QUAL is the confidence that the site varies; otherwise it is
    // the confidence that it does not.
    double q = (passing > 0 || given) ? -10 * acResult.log10PostAC0 : -10 * acResult.log10PostACPos;
    // A posterior of 1 gives -0 (or a rounding hair below zero), which
    // would be written "-0.00": no QUAL is below zero. NaN stays.
    if (q <= 0)
        q = 0;
    *qual = q;
    // Being below both thresholds is what rejects a site, so reaching the lower one is enough.
    if (mode != EMIT_ALL && q < callThreshold && q < emitThreshold)
        return 0;
    if (passing > 0)
        return passing;
    return (mode == EMIT_CONFIDENT || mode == EMIT_ALL) ? -1 : 0;
}
