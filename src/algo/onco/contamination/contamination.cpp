/*
 * Estimates contamination per sample, per read group or for the whole input, and writes a
 * tab-separated row with a 95% confidence interval for each group that yields an estimate. The
 * constructor checks the options and fixes the group names and the size of the likelihood grid.
 * init opens the two site VCFs and sets up the totals, to which mergeResult adds each shard's
 * counts and per-group data while appending its part of the base report. finish turns the totals
 * into rows, or warns and sets status_ when no site is left, and then closes both outputs.
 */
#include "algo/onco/contamination/contamination.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/logger.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

namespace {

// The finest --precision (percent) the likelihood grid is made for.
const double kFinestPrecision = 1e-4;

TemplateAlgoBuilder<ContaminationAssessment> contaminationBuilder("ContaminationAssessment", "ContaminationAssessment");

const OptionEntry kContaminationOptions[] = {
    {"type", 1, 0, "estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_bq", 1, 0, "min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "most fraction of sites should be trimmed (default: 0.01)"},
    {"trim_thresh", 1, 0, "threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"beta_thresh", 1, 0, nullptr},
    {"precision", 1, 0, "estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "select the population name (default: CEU)"},
    {"min_depth", 1, 0, nullptr},
    {"trim_interval", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "population vcf"},
    {"genotype_vcf", 1, 0, "genotype vcf for input samples"},
    {"base_report", 1, 0, "base report file name"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

ContaminationAssessment::ContaminationAssessment(AlgoSettings* settings, int argc, char** argv)
    : Algo(settings, argv[0])
{
    modeMask = 1u << JOB_TRAVERSAL;
    OptionParser parser;
    parser.addTable(kContaminationOptions);
    // A help request ends construction here, before any option is parsed, so the group list stays
    // empty; init also returns early in the help job mode.
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.txt\n\n",
                          &parser))
        return;
    parseOptions(argc, argv);
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    if (outputPath.empty())
        throw std::invalid_argument(name + ": must provide valid output file name");
    if (pop_vcf.empty())
        throw std::invalid_argument(name + ": must provide population vcf name");
    if (genotype_vcf.empty())
        throw std::invalid_argument(name + ": must provide genotype vcf name");
    // The negated test also refuses NaN, which precision <= 0 would let through.
    if (!(precision > 0) || precision > 100)
        throw std::invalid_argument(name + ": invalid precision " + std::to_string(precision));
    // Each site's likelihoods span the whole grid, several vectors of it per
    // thread, and every site walks it: 1e-6 made grids of 10^8 points
    // (gigabytes) and ran for hours. 1e-4 (1000001 points, 8 MB a vector)
    // is the finest.
    if (precision < kFinestPrecision)
        THROW_ERROR(std::invalid_argument, "%s: --precision %g is below %g (a grid of more than %d points per site)\n",
                    name.c_str(), precision, kFinestPrecision, int(std::ceil(100 / kFinestPrecision)) + 1);
    // The extra point counts both ends of the grid: the default 0.1 gives 1000 steps and 1001
    // points, and 30 gives ceil(3.33) + 1 = 5.
    gridPoints_ = static_cast<int>(std::ceil(100 / precision)) + 1;
    const InputSet* set = settings->reads->inputSet;
    // groupOf returns a sample or read group index that has to fit this list, so the names must
    // stay in the input set's order. A missing name becomes an empty string, which keeps the later
    // indexes in step.
    if (type == TYPE_SAMPLE) {
        for (const char* s : set->samples)
            groupNames_.push_back(s ? s : "");
    } else if (type == TYPE_READGROUP) {
        for (const InputReadGroup& rg : set->readGroups)
            groupNames_.push_back(rg.ID ? rg.ID : "");
    } else {
        groupNames_.push_back("META");
    }
    groupCount_ = static_cast<int>(groupNames_.size());
}

void ContaminationAssessment::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(kContaminationOptions);
    while (const char* option = parser.next(argc, argv)) {
        std::string o = option;
        if (o.empty())
            throw std::invalid_argument(name + ": unknown option ");
        if (o == "type") {
            std::string t = optarg;
            if (t == "SAMPLE")
                type = TYPE_SAMPLE;
            else if (t == "READGROUP")
                type = TYPE_READGROUP;
            else if (t == "META")
                type = TYPE_META;
            else
                throw std::invalid_argument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + t);
        } else if (o == "min_bq") {
            min_bq = optionInteger(name, option, optarg, 0, 255);
        } else if (o == "min_map_qual") {
            min_map_qual = optionInteger(name, option, optarg, 0, 255);
        } else if (o == "trim_frac") {
            trim_frac = optionDouble(name, option, optarg, 0, 1);
        } else if (o == "trim_thresh" || o == "beta_thresh") {
            // Both spellings set the same field, so the last one given wins.
            trim_thresh = optionDouble(name, option, optarg, 0, 1);
        } else if (o == "precision") {
            // No range is passed here; the constructor checks precision after all options are
            // read.
            precision = optionDouble(name, option, optarg);
        } else if (o == "min_basecount") {
            min_basecount = optionInteger(name, option, optarg, 0, INT_MAX);
        } else if (o == "population") {
            population = optarg;
        } else if (o == "min_depth") {
            min_depth = optionInteger(name, option, optarg);
        } else if (o == "trim_interval" || o == "min_genotype_depth") {
            // The value goes through the number parser and is then dropped, so these options, like
            // the two below, change no setting.
            optionInteger(name, option, optarg);
        } else if (o == "min_genotype_ratio" || o == "min_ug_likelihood") {
            optionDouble(name, option, optarg);
        } else if (o == "pop_vcf") {
            pop_vcf = optarg;
        } else if (o == "genotype_vcf") {
            genotype_vcf = optarg;
        } else if (o == "base_report") {
            base_report = optarg;
        }
    }
}

ContaminationAssessment::~ContaminationAssessment()
{
    // Still open only when finish did not get as far as closeOutput, which nulls the pointer; it
    // is closed here without completeOutput.
    if (report_)
        fclose(report_);
    delete popCache;
    delete genotypeCache;
}

const Logger& ContaminationAssessment::logger() const
{
    // Made on first use, once the driver has set the log level.
    static const Logger log("ContaminationAssessment");
    return log;
}

int ContaminationAssessment::groupOf(const Read& read) const
{
    // Tested first, so under META a read without a read group still counts in group 0. For the
    // other types it gets -1, which is no valid group index.
    if (type == TYPE_META)
        return 0;
    if (!read.readGroup)
        return -1;
    return type == TYPE_SAMPLE ? read.readGroup->sampleIndex : read.readGroup->index;
}

std::vector<std::string> ContaminationAssessment::outputFiles() const
{
    std::vector<std::string> files = {outputPath};
    if (!base_report.empty())
        files.push_back(base_report);
    return files;
}

void ContaminationAssessment::init()
{
    Algo::init();
    if (settings->jobMode == JOB_HELP)
        return;
    debugLevel = static_cast<int>(envNumber(kEnvRealignDebugLevel, 0));
    popCache = openSiteVcf(settings->ref, pop_vcf, name);
    genotypeCache = openSiteVcf(settings->ref, genotype_vcf, name);
    total_.reset(new Result);
    // Sized here because mergeResult adds data only to groups that already exist in the totals.
    total_->groups.resize(static_cast<size_t>(groupCount_));
    // The header line is written before any shard is merged, so mergeResult only has to append the
    // shards' parts below it.
    if (!base_report.empty()) {
        report_ = openStagedFile(base_report);
        if (!report_)
            THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", name.c_str(),
                        redactSecrets(base_report).c_str(), strerror(errno));
        fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
              "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
              report_);
    }
}

void ContaminationAssessment::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    // From here on the result is freed on every way out, by return or by exception.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (report_ && !r->part.empty()) {
        // Deletes the temporary part even when a throw ends this block. It is declared before
        // guard and so destroyed after it: the file is closed first, then unlinked. r outlives
        // both, which keeps the path reference valid.
        struct RemovePart {
            const std::string& path;
            ~RemovePart() { unlink(path.c_str()); }
        } removePart{r->part};
        FILE* in = fopen(r->part.c_str(), "rb");
        if (!in) {
            perror(r->part.c_str());
            throw std::runtime_error(name + ": failed to open temp file");
        }
        std::unique_ptr<FILE, int (*)(FILE*)> guard(in, fclose);
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
            if (fwrite(buf, 1, n, report_) != n)
                THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                            redactSecrets(base_report).c_str(), strerror(errno));
    }
    // finish reads these three sums to tell which filter left no site.
    total_->populationSites += r->populationSites;
    total_->homVariantSites += r->homVariantSites;
    total_->coveredSites += r->coveredSites;
    // Ownership moves to the totals and leaves null pointers in r; data is appended in the order
    // of the mergeResult calls.
    for (size_t g = 0; g < r->groups.size() && g < total_->groups.size(); ++g)
        for (std::unique_ptr<ContaminationData>& d : r->groups[g])
            total_->groups[g].push_back(std::move(d));
}

void ContaminationAssessment::closeOutput(FILE*& file, const std::string& path)
{
    FILE* f = file;
    // Cleared before anything can throw, so the destructor does not close the base report a second
    // time. A null file, as when no base report was asked for, is no error.
    file = nullptr;
    if (!f)
        return;
    int err = 0;
    if (fflush(f) != 0)
        err = errno;
    // A write that failed earlier leaves the stream's error flag set even if this flush succeeds.
    // Its errno is not known here, so EIO is reported unless fclose supplies one.
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    // Only a file written and closed without error is completed; otherwise it is discarded before
    // the exception leaves.
    if (!failed) {
        completeOutput(path);
        return;
    }
    discardOutput(path);
    THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), redactSecrets(path).c_str(),
                strerror(err ? err : EIO));
}

void ContaminationAssessment::finish()
{
    // Opened before the totals are looked at, so a run with nothing to estimate still writes the
    // header line.
    FILE* out = openStagedFile(outputPath);
    if (!out)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", name.c_str(),
                    redactSecrets(outputPath).c_str(), strerror(errno));
    fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
          "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
          out);
    // The counters are tested in the order of the filters, so the first zero names the cause:
    // status 1 for the population VCF, 2 for the genotype VCF, 3 for read coverage. These cases
    // warn and do not throw, and the outputs are still closed normally below.
    if (total_->populationSites == 0) {
        logger().logf(LOG_WARN, "no valid site having variant for population %s", population.c_str());
        // Which file gave no site, and what a record of it needs (the two
        // VCFs swapped, or a population file without the population).
        logger().logf(LOG_WARN,
                      "no record of %s (--pop_vcf) inside the intervals has a one-base REF and ALT and INFO "
                      "%s={BASE=FREQUENCY,BASE=FREQUENCY}",
                      redactSecrets(pop_vcf).c_str(), population.c_str());
        status_ = 1;
    } else if (total_->homVariantSites == 0) {
        logger().log(LOG_WARN, "no valid hom variant site from genotype vcf");
        logger().logf(LOG_WARN,
                      "no record of %s (--genotype_vcf) at a site of %s has a one-base REF and ALT and reads 1/1 in "
                      "the GT of its first sample",
                      redactSecrets(genotype_vcf).c_str(), redactSecrets(pop_vcf).c_str());
        status_ = 2;
    } else if (total_->coveredSites == 0) {
        logger().log(LOG_WARN, "no valid site with enough read coverage");
        status_ = 3;
    } else {
        writeEstimates(out);
    }
    // The totals are gone after this, so neither mergeResult nor finish may run again without a
    // new init.
    total_.reset();
    // Both files are whole before the run ends, whatever its status.
    closeOutput(out, outputPath);
    closeOutput(report_, base_report);
    delete popCache;
    popCache = nullptr;
    delete genotypeCache;
    genotypeCache = nullptr;
}

void ContaminationAssessment::writeEstimates(FILE* out)
{
    int rows = 0;
    for (int g = 0; g < groupCount_; ++g) {
        Estimate e;
        // A group for which estimate returns false gets no row. If that holds for all groups,
        // status_ becomes 4 and the table is only its header.
        if (!estimate(groupName(g), total_->groups[static_cast<size_t>(g)], e))
            continue;
        // With the bit of value 2 set in debugLevel (2, 3 or 6, for example), each row is echoed
        // to standard error after "row: "; otherwise the second entry is null and skipped.
        for (FILE* f : {out, (debugLevel & 2) ? stderr : nullptr}) {
            if (!f)
                continue;
            if (f == stderr)
                fputs("row: ", f);
            fprintf(f, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", groupName(g).c_str(), population.c_str(), "n/a",
                    e.contamination, e.width, e.low, e.high, e.sites);
        }
        ++rows;
    }
    if (rows == 0)
        status_ = 4;
}

Algo::Engine* ContaminationAssessment::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}
