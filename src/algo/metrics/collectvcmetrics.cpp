/*
 * Counts the SNPs and indels of an input VCF, splits them into known and novel by a dbSNP VCF, and
 * writes one table over all samples and one per sample. The constructor checks and opens both
 * files and takes the sample names. Each engine copies the two caches and counts into tallies of
 * its own: exec selects the records of a step and looks up dbSNP, and countRecord classifies and
 * counts. mergeResult adds up the shard tallies, so finish, which derives the ratios, must run
 * after the last merge.
 */
#include "algo/metrics/collectvcmetrics.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "algo/algo/optionfile.h"
#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

namespace {

const OptionEntry vcMetricsOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "input vcf file for analysis"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics");

// The next tab-separated column of `p` ([p, end)), moving p past it.
const char* nextColumn(const char*& p, const char*& end)
{
    const char* start = p;
    end = strchr(p, '\t');
    if (!end)
        end = p + strlen(p);
    p = *end ? end + 1 : end;
    return start;
}

// VCF bases are case-insensitive.
bool isTransition(char a, char b)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
    b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

}  // namespace

// Returns a bit mask over the alternate alleles: 1 for a one-base substitution, 2 for a change of
// length, 4 for an equal-length change of several bases, 8 for symbolic alleles and breakends. Ref
// "A" with alt "G,T" gives 1, with "G,AT" gives 3. Callers compare the mask for equality, so a
// record of mixed kinds is neither a SNP nor an indel. 0 means that no allele differs from the
// reference.
int classifyAlleles(const char* ref, const char* alt, std::vector<std::string>& alts)
{
    alts.clear();
    size_t refLength = strlen(ref);
    int mask = 0;
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        std::string a = comma ? std::string(p, comma) : std::string(p);
        // Every piece is stored, even "." or a copy of the reference, so the size of `alts` is the
        // number of listed alleles and not of real changes.
        alts.push_back(a);
        if (a != "." && a != ref) {
            size_t n = a.size();
            if ((n > 2 && a[0] == '<' && a[n - 1] == '>') || (n > 2 && a[0] == '.' && a[n - 1] == '.') ||
                a.find_first_of("[]") != std::string::npos)
                mask |= 8;
            else if (n != refLength)
                mask |= 2;
            else if (n == 1)
                mask |= 1;
            else
                mask |= 4;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return mask;
}

// Gives one code per sample column, in column order: 0 no call, 1 homozygous reference, 2
// homozygous for another allele, 3 heterozygous. Codes of 2 and above therefore mean a carrier,
// which is what countRecord tests for. Just the text before the first colon is used. A record
// without sample columns leaves `out` empty.
void parseGenotypes(const char* samples, std::vector<int>& out)
{
    out.clear();
    if (!*samples)
        return;
    for (const char* p = samples;;) {
        const char* end;
        const char* s = nextColumn(p, end);
        // Any ploidy, as Picard reads it: a haploid "1" on chrY is
        // homozygous, "0/0/1" heterozygous; a missing allele makes no call.
        int code = 0;
        char* after;
        long first = strtol(s, &after, 10);
        // strtol would accept a sign, so signed numbers are refused here; a leading "." converts
        // nothing and keeps code 0.
        if (after != s && s[0] != '-' && s[0] != '+') {
            code = first == 0 ? 1 : 2;
            // "0/1" starts as 1 and becomes 3 at the second allele; "1|1" stays 2; "1/2" is 3
            // although it holds no reference allele; "0/." falls back to 0.
            while (*after == '/' || *after == '|') {
                const char* next = after + 1;
                const long a = strtol(next, &after, 10);
                if (after == next || next[0] == '-' || next[0] == '+') {
                    code = 0;
                    break;
                }
                if (a != first)
                    code = 3;
            }
            // The genotype must end at a colon, a tab or the end of the text; any other character
            // after the number voids the call.
            if (*after != ':' && *after != '\t' && *after != 0)
                code = 0;
        }
        out.push_back(code);
        if (!*end)
            break;
    }
}

// ---- Stats ----

void CollectVCMetrics::Stats::merge(const Stats& o)
{
    // Only the raw counts are added. The novel totals, fractions and ratios cannot be summed, and
    // finalize computes them from the merged counts.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refDepthSum += o.refDepthSum;
    altDepthSum += o.altDepthSum;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbSnpDeletions += o.dbSnpDeletions;
    dbSnpInsertions += o.dbSnpInsertions;
    dbSnpTransitions += o.dbSnpTransitions;
    dbSnpTransversions += o.dbSnpTransversions;
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

// Derives the remaining values from the raw counts. A ratio whose denominator is zero keeps the
// value it had before. With 10 SNPs of which 8 are in dbSNP, novelSnps is 2 and pctDbSnp is 0.8, a
// fraction and not a percentage.
void CollectVCMetrics::Stats::finalize()
{
    novelSnps = totalSnps - numInDbSnp;
    if (totalSnps > 0)
        pctDbSnp = static_cast<float>(numInDbSnp) / static_cast<float>(totalSnps);
    if (refDepthSum + altDepthSum > 0)
        snpReferenceBias = static_cast<double>(refDepthSum) / static_cast<double>(refDepthSum + altDepthSum);
    if (dbSnpTransversions > 0)
        dbSnpTitv = static_cast<double>(dbSnpTransitions) / static_cast<double>(dbSnpTransversions);
    if (novelTransversions > 0)
        novelTitv = static_cast<double>(novelTransitions) / static_cast<double>(novelTransversions);
    novelIndels = totalIndels - numInDbSnpIndels;
    if (totalIndels > 0)
        pctDbSnpIndels = static_cast<float>(static_cast<double>(numInDbSnpIndels) / static_cast<double>(totalIndels));
    if (dbSnpDeletions > 0)
        dbSnpInsDelRatio = static_cast<double>(dbSnpInsertions) / static_cast<double>(dbSnpDeletions);
    if (novelDeletions > 0)
        novelInsDelRatio = static_cast<double>(novelInsertions) / static_cast<double>(novelDeletions);
    if (homVarCount > 0)
        hetHomVarRatio = static_cast<double>(hetCount) / static_cast<double>(homVarCount);
}

// The order here must match the `columns` string in finish, and both end in a tab; a column added
// to one has to be added to the other at the same place.
std::string CollectVCMetrics::Stats::values() const
{
    std::ostringstream o;
    o << totalSnps << '\t' << numInDbSnp << '\t' << novelSnps << '\t' << filteredSnps << '\t'
      << static_cast<double>(pctDbSnp) << '\t' << dbSnpTitv << '\t' << novelTitv << '\t' << totalIndels << '\t'
      << novelIndels << '\t' << filteredIndels << '\t' << static_cast<double>(pctDbSnpIndels) << '\t'
      << numInDbSnpIndels << '\t' << dbSnpInsDelRatio << '\t' << novelInsDelRatio << '\t' << totalMultiallelicSnps
      << '\t' << numInDbSnpMultiallelic << '\t' << totalComplexIndels << '\t' << numInDbSnpComplexIndels << '\t'
      << snpReferenceBias << '\t' << numSingletons << '\t';
    return o.str();
}

// ---- Algorithm ----

CollectVCMetrics::CollectVCMetrics(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(vcMetricsOptions);
    // The usage names a reference and no reads.
    if (printUsageForHelp(
            *this,
            "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] "
            "--vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix\n\n",
            &parser))
        return;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        // Opened while the algorithm is built: a FIFO would block.
        refuseUnseekableInput(optarg);
        const bool compatible =
            openOptionFile(option, optarg, [&] { return checkVcfContigs(settings->ref, optarg, false); });
        if (!compatible)
            throw std::invalid_argument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
        (!strcmp(option, "dbsnp") ? dbsnpPath : vcfPath) = optarg;
    }
    prefix = metricPrefixArgument(name, argc, argv, optind);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (dbsnpPath.empty())
        throw std::invalid_argument(name + ": no reference dbSNP file");
    if (vcfPath.empty())
        throw std::invalid_argument(name + ": no vcf file for analysis");
    // These two caches serve as the originals that each engine copies, so they must exist before
    // the first engine is created.
    vcf.reset(new VCFCache(vcfPath.c_str()));
    dbsnp.reset(new VCFCache(dbsnpPath.c_str()));
    // Both are read as VCF: a record that is none would be counted as a
    // variant it is not.
    vcf->requireSoundRecords();
    dbsnp->requireSoundRecords();
    VCFHeader header;
    vcf->readHeader(header);
    // The order of the names fixes the index of each sample in perSample and in the genotype
    // codes.
    samples = header.samples;
}

CollectVCMetrics::~CollectVCMetrics() {}

void CollectVCMetrics::init()
{
    // Sharded runs would write complete-looking tables from partial counts.
    Algo::init();
    // One slot per sample has to exist before the first merge, since mergeResult adds to existing
    // slots and does not create them.
    if (settings->jobMode != JOB_HELP)
        perSample.assign(samples.size(), Stats());
}

Algo::Engine* CollectVCMetrics::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void CollectVCMetrics::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    // Takes ownership first, so the result is freed on each way out, including the early return
    // for a foreign type.
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    summary.merge(r->summary);
    for (size_t k = 0; k < perSample.size() && k < r->perSample.size(); ++k)
        perSample[k].merge(r->perSample[k]);
}

std::vector<std::string> CollectVCMetrics::derivedOutputFiles() const
{
    // finish picks these by position: the summary must stay first and the detail second.
    return {prefix + ".variant_calling_summary_metrics", prefix + ".variant_calling_detail_metrics"};
}

// Derives the ratios, then opens both outputs before writing either, so a path that cannot be
// opened is reported before any table is filled. A failure on the way closes the file that is
// still open.
void CollectVCMetrics::finish()
{
    summary.finalize();
    for (Stats& s : perSample)
        s.finalize();
    const std::vector<std::string> paths = derivedOutputFiles();
    const std::string& summaryPath = paths[0];
    const std::string& detailPath = paths[1];
    FILE* s = openStagedFile(summaryPath);
    if (!s)
        throw std::invalid_argument(name + ": cannot open file " + summaryPath + ", " + strerror(errno));
    FILE* d = openStagedFile(detailPath);
    if (!d) {
        // Saved because fclose may overwrite errno before the message is built.
        int err = errno;
        fclose(s);
        throw std::invalid_argument(name + ": cannot open file " + detailPath + ", " + strerror(err));
    }
    const char* columns = "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\t"
                          "TOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\t"
                          "DBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\t"
                          "NUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\t"
                          "SNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";
    std::string text = std::string(columns) + "\n" + summary.values() + "\n\n";
    fputs(text.c_str(), s);
    // If closing the summary throws, the detail file would stay open, so it is closed before the
    // exception travels on.
    try {
        closeMetricFile(s, name, summaryPath);
    } catch (...) {
        fclose(d);
        throw;
    }
    text = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + columns + "\n";
    // Samples appear in header order, and one that carries no variant still gets its row.
    for (size_t k = 0; k < samples.size() && k < perSample.size(); ++k) {
        std::ostringstream o;
        o << samples[k] << '\t' << perSample[k].hetHomVarRatio << '\t';
        text += o.str() + perSample[k].values() + "\n";
    }
    text += "\n";
    fputs(text.c_str(), d);
    closeMetricFile(d, name, detailPath);
    // No engine can be created after this point, as its constructor copies from these caches.
    vcf.reset();
    dbsnp.reset();
}

int64_t CollectVCMetrics::Result::memoryFootprint() const
{
    // Reports at least 1024 bytes, even for a result with no samples.
    return std::max<int64_t>(1024, static_cast<int64_t>(sizeof(*this) + perSample.capacity() * sizeof(Stats)));
}

// ---- Engine ----

CollectVCMetrics::Engine::Engine(EngineContext* context, CollectVCMetrics* algo)
    : Algo::Engine(context, algo), vcf(new VCFCache(*algo->vcf)), dbsnp(new VCFCache(*algo->dbsnp))
{}

CollectVCMetrics::Engine::~Engine() {}

// Points both caches at the contig of the shard and clears the tallies, so counts from an earlier
// shard of this engine are not handed over twice.
void CollectVCMetrics::Engine::beginShard()
{
    Algo::Engine::beginShard();
    vcf->setContig(context->shard.contig);
    dbsnp->setContig(context->shard.contig);
    summary = Stats();
    perSample.assign(owner()->samples.size(), Stats());
}

// Returns a copy of the tallies in a new object, which mergeResult later deletes.
Algo::Result* CollectVCMetrics::Engine::endShard()
{
    Result* r = new Result;
    r->summary = summary;
    r->perSample = perSample;
    return r;
}

// Handles the half-open step [from, to). The caches are advanced before they are fetched from, and
// dbSNP is consulted only when at least one input record starts inside the step.
void CollectVCMetrics::Engine::exec(Locus from, Locus to)
{
    spanStart = to;
    lines.clear();
    known.clear();
    vcf->advance(from, to);
    vcf->fetch(from, to, lines);
    bool anyOwned = false;
    // A record starting at 95 is not owned by the step [100, 200) even if it was fetched for it;
    // counting it here as well would count it twice.
    for (const VCFLine* l : lines)
        anyOwned |= l->pos >= from && l->pos < to;
    if (!anyOwned)
        return;
    dbsnp->advance(from, to);
    dbsnp->fetch(from, to, known);
    // Being a function-level static, the timer is looked up once and then shared by all engines.
    static NamedTimer* const timer = findNamedTimer("handleRead");
    TimerScope scope(timer);
    for (const VCFLine* l : lines) {
        // A record belongs to the step holding its position.
        if (l->pos < from || l->pos >= to)
            continue;
        bool snp = false, indel = false;
        for (const VCFLine* k : known) {
            // Stopping here relies on `known` being in ascending order of position.
            if (k->pos > l->pos)
                break;
            int mask = classifyAlleles(k->getRef(), k->getAlt(), alts);
            // A known SNP has to sit at the same position, but its alleles are not compared: any
            // pure SNP record there, with one alternate or several, marks the input record as
            // known.
            if (mask == 1 && k->pos == l->pos)
                snp = true;
            // A known indel also matches when it starts earlier and reaches past the record: one
            // at 100 with end 105 covers an indel at 103. Again the alleles play no part.
            if (mask == 2 && (k->pos == l->pos || k->end > l->pos))
                indel = true;
        }
        countRecord(*l, snp, indel);
    }
}

// Adds one record to the tallies. The tests run from general to specific and most return early: no
// real change, too many sample columns, no carrier, filtered, then the class. A filtered record
// thus reaches the filtered columns at most, and not the genotype or singleton counts.
void CollectVCMetrics::Engine::countRecord(const VCFLine& line, bool dbSnpSnp, bool dbSnpIndel)
{
    const char* ref = line.getRef();
    int mask = classifyAlleles(ref, line.getAlt(), alts);
    if (mask == 0)
        return;
    parseGenotypes(line.getSamples(), genotypes);
    size_t nSamples = owner()->samples.size();
    // perSample has one slot per header sample, so surplus columns would index past its end. The
    // position is stored from 0 and printed from 1. Fewer columns than samples are accepted.
    if (genotypes.size() > nSamples) {
        const std::string& path = owner()->vcfPath;
        THROW_ERROR(std::runtime_error, "%s: record at %s:%u of %s has %zu sample columns, the header names %zu\n",
                    algo->name.c_str(), line.getChrom(), line.pos + 1, path.c_str(), genotypes.size(), nSamples);
    }
    // With samples, a record where every one is homozygous reference is no
    // variant; a sites-only record is counted.
    if (!genotypes.empty()) {
        bool allRef = true;
        // A no-call is not homozygous reference: "0/0" beside "./." keeps the record, while "0/0"
        // in both samples drops it.
        for (int g : genotypes)
            allRef &= g == 1;
        if (allRef)
            return;
    }
    // The summary grows by one per record however many samples carry it, while each carrier grows
    // by one of its own. With three carriers the summary gains 1 and three samples gain 1 each, so
    // the detail rows need not add up to the summary.
    auto perCarrier = [&](int64 Stats::*field) {
        summary.*field += 1;
        for (size_t k = 0; k < genotypes.size(); ++k) {
            if (genotypes[k] >= 2)
                perSample[k].*field += 1;
        }
    };
    // The same counting for fields declared as double; a pointer to an int64 member cannot refer
    // to them.
    auto perCarrierD = [&](double Stats::*field) {
        summary.*field += 1;
        for (size_t k = 0; k < genotypes.size(); ++k) {
            if (genotypes[k] >= 2)
                perSample[k].*field += 1;
        }
    };
    const char* filter = line.getFilter();
    // "PASS" and "." both let a record through. Of the rest, pure SNPs and pure indels are counted
    // as filtered, multiallelic ones included, and other kinds are dropped.
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
        if (mask == 1)
            perCarrier(&Stats::filteredSnps);
        else if (mask == 2)
            perCarrier(&Stats::filteredIndels);
        return;
    }
    // A heterozygous call adds one copy and a homozygous one two. The sum is 1 exactly when one
    // sample is heterozygous and none is homozygous for another allele, so hetSample is set
    // whenever it is used as an index below.
    int copies = 0, hetSample = -1;
    for (size_t k = 0; k < genotypes.size(); ++k) {
        if (genotypes[k] == 3) {
            ++perSample[k].hetCount;
            copies += 1;
            hetSample = static_cast<int>(k);
        } else if (genotypes[k] == 2) {
            ++perSample[k].homVarCount;
            copies += 2;
        }
    }
    if (copies == 1) {
        ++summary.numSingletons;
        ++perSample[static_cast<size_t>(hetSample)].numSingletons;
    }
    if (mask == 1 && alts.size() == 1) {
        perCarrier(&Stats::totalSnps);
        // Mask 1 guarantees that both alleles are one base long. A to G is a transition, A to C a
        // transversion.
        bool ti = isTransition(ref[0], alts[0][0]);
        if (dbSnpSnp) {
            perCarrier(&Stats::numInDbSnp);
            perCarrier(ti ? &Stats::dbSnpTransitions : &Stats::dbSnpTransversions);
        } else {
            perCarrier(ti ? &Stats::novelTransitions : &Stats::novelTransversions);
        }
        // Allele depths of heterozygous calls, by the FORMAT position of AD.
        int adIndex = -1, field = 0;
        // In "GT:AD:DP" the loop leaves adIndex at 1; without an AD key it stays -1 and the depths
        // are skipped.
        for (const char* p = line.getFormat(); *p; ++field) {
            const char* colon = strchr(p, ':');
            size_t n = colon ? static_cast<size_t>(colon - p) : strlen(p);
            if (n == 2 && p[0] == 'A' && p[1] == 'D')
                adIndex = field;
            if (!colon)
                break;
            p = colon + 1;
        }
        if (adIndex < 0)
            return;
        const char* p = line.getSamples();
        // Walks the sample columns in step with the genotype codes. nextColumn must run before the
        // skip below, or the later samples would read the wrong column.
        for (size_t k = 0; k < genotypes.size(); ++k) {
            const char* end;
            const char* s = nextColumn(p, end);
            if (genotypes[k] != 3 || !strncmp(s, "./.", 3))
                continue;
            const char* f = s;
            // With "0/1:12,8:20" and adIndex 1, `f` moves to "12,8:20". The searches use memchr
            // with a length because the column ends at a tab, not at a null, and must not run into
            // the next sample.
            for (int i = 0; i < adIndex && f < end; ++i) {
                const char* colon = static_cast<const char*>(memchr(f, ':', static_cast<size_t>(end - f)));
                f = colon ? colon + 1 : end;
            }
            if (f >= end)
                continue;
            const char* fieldEnd = static_cast<const char*>(memchr(f, ':', static_cast<size_t>(end - f)));
            if (!fieldEnd)
                fieldEnd = end;
            // The comma is sought inside the AD field alone, so a lone "." is skipped and a comma
            // of a later field is not mistaken for it.
            const char* comma = static_cast<const char*>(memchr(f, ',', static_cast<size_t>(fieldEnd - f)));
            if (!comma)
                continue;
            // strtoll stops at the first character that is no digit, so "12,8" yields 12 and then
            // 8.
            int64 refDepth = strtoll(f, nullptr, 10), altDepth = strtoll(comma + 1, nullptr, 10);
            summary.refDepthSum += refDepth;
            summary.altDepthSum += altDepth;
            perSample[k].refDepthSum += refDepth;
            perSample[k].altDepthSum += altDepth;
        }
        return;
    }
    // What is left with mask 1 lists several alternates, such as "A" to "G,T". These go to columns
    // of their own and enter neither the SNP total nor the transition counts.
    if (mask == 1) {
        perCarrierD(&Stats::totalMultiallelicSnps);
        if (dbSnpSnp)
            perCarrierD(&Stats::numInDbSnpMultiallelic);
        return;
    }
    if (mask == 2) {
        const std::string& alt = alts[0];
        size_t refLength = strlen(ref);
        // A simple indel has one alternate that shares its first base with the reference, and one
        // of the two is that single base. "A" to "ATG" is an insertion and "ATG" to "A" a
        // deletion, while "ATG" to "AC" is complex. Mask 2 means that the lengths differ, so both
        // cannot be 1 and the test of refLength below decides the direction.
        bool simple = alts.size() == 1 && strcmp(ref, ".") != 0 && !(alt.size() > 1 && alt[0] == '<') && !alt.empty() &&
                      ref[0] == alt[0] && (refLength == 1 || alt.size() == 1);
        if (simple) {
            bool insertion = refLength == 1;
            perCarrier(&Stats::totalIndels);
            if (dbSnpIndel) {
                perCarrier(&Stats::numInDbSnpIndels);
                perCarrier(insertion ? &Stats::dbSnpInsertions : &Stats::dbSnpDeletions);
            } else {
                perCarrier(insertion ? &Stats::novelInsertions : &Stats::novelDeletions);
            }
        } else {
            perCarrierD(&Stats::totalComplexIndels);
            if (dbSnpIndel)
                perCarrierD(&Stats::numInDbSnpComplexIndels);
        }
    }
}
