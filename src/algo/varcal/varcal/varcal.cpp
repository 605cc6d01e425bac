#include "algo/varcal/varcal/varcal.h"

#include <algorithm>
#include <cfloat>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <strings.h>
#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "algo/varcal/vcfinput.h"
#include "base/errfmt.h"
#include "base/runexit.h"
#include "base/memorypolicy.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal");

const OptionEntry varCalOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, nullptr},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot datat output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char varCalUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                           "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                           "         --resource resource.vcf --resource_param resource_params \\\n"
                           "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                           "         --tranches_file tranches_file [algo_options] recal.vcf\n\n";

// Documented upper bounds of the options whose cost grows with them, so a
// slip of the keyboard is refused at set-up instead of running for hours or
// ending in a bare allocation failure: components of the positive model
// (each pass over the data costs all of them, and each keeps a
// responsibility per training site), k-means passes and draws per missing
// value when scoring. The grid steps of the plot data ((S + 1)^2 points
// scored for every pair of annotations) are bounded by the memory their
// grid takes instead (holdPlotGrid), and only with a plot file.
constexpr int kMostGaussians = 100;
constexpr int kMostKmeansIter = 1000;
constexpr int kMostIterForMarginal = 1000;

// The checked readers of option values, each throwing the option's text.
// Numbers are read whole ("12x", "0x10" or "1e3" for an integer are no
// numbers): read as far as they went, they became 12, 16 or 1 without a
// word.
struct OptionValues {
    const std::string& algo;
    const char* option;
    const char* value;

    [[noreturn]] void invalid() const
    {
        THROW_ERROR(std::invalid_argument, "%s: Invalid %s value %s\n", algo.c_str(), option, value);
    }
    [[noreturn]] void outOfRange(const std::string& reason) const
    {
        THROW_ERROR(std::invalid_argument, "%s: %s val %s is %s\n", algo.c_str(), option, value, reason.c_str());
    }
    [[noreturn]] void outOfRange() const
    {
        THROW_ERROR(std::invalid_argument, "%s: %s val %s is out of range\n", algo.c_str(), option, value);
    }

    long whole(long min, long max) const
    {
        long v = 0;
        const int rc = parseWholeNumber(value, LONG_MIN, LONG_MAX, v);
        if (rc == EINVAL)
            invalid();
        if (rc != 0 || v < min || v > max)
            outOfRange();
        return v;
    }
    // An int in [least, most], the bound it passes named.
    int intIn(int least, int most = INT_MAX) const
    {
        long v = 0;
        const int rc = parseWholeNumber(value, LONG_MIN, LONG_MAX, v);
        if (rc == EINVAL)
            invalid();
        if (rc == 0 && v >= least && v <= most)
            return static_cast<int>(v);
        const bool below = rc == 0 ? v < least : value[0] == '-';
        outOfRange(below ? intRangeMessage(least, INT_MAX) : intRangeMessage(INT_MIN, most));
    }
    int integer() const { return static_cast<int>(whole(INT_MIN, INT_MAX)); }
    int64_t longInteger() const { return whole(LONG_MIN, LONG_MAX); }
    // Finite: a NaN compares with no bound, so it would pass every range
    // check and poison what it sets.
    double number() const
    {
        double v = 0;
        const int rc = parseDecimal(value, -DBL_MAX, DBL_MAX, v);
        if (rc == EINVAL)
            invalid();
        if (rc != 0)
            outOfRange();
        return v;
    }
    // Above `min` (and finite): a bound the value may not reach.
    double numberAbove(double min) const
    {
        const double v = number();
        if (!(v > min)) {
            char reason[64];
            snprintf(reason, sizeof reason, "not a double > %f", min);
            outOfRange(reason);
        }
        return v;
    }
    double numberIn(double min, double max) const
    {
        double v = 0;
        const int rc = parseDecimal(value, min, max, v);
        if (rc == EINVAL)
            invalid();
        if (rc != 0)
            outOfRange(doubleRangeMessage(min, max));
        return v;
    }
};

}  // namespace

// ---- Training sources ----

TrainingSource::TrainingSource() {}
TrainingSource::~TrainingSource() {}
TrainingSource::TrainingSource(TrainingSource&&) noexcept = default;

TrainingSource TrainingSource::copyForEngine() const
{
    TrainingSource c;
    c.cache.reset(new VCFCache(*cache));
    c.known = known;
    c.training = training;
    c.bad = bad;
    c.truth = truth;
    c.consensus = consensus;
    c.prior = prior;
    c.name = name;
    return c;
}

namespace {

// The established line, then why on a line of its own.
[[noreturn]] void refuseTrainingSource(const std::string& params, const char* why)
{
    throw std::invalid_argument(
        ERROR_TEXT("%s: Failed to parse training data source %s\n", "ValCal", params.c_str()) + why +
        " (NAME,known=,training=,truth=,bad=,consensus= true or false, prior= a Phred number; e.g. "
        "dbsnp,known=true,training=false,truth=false,prior=2)\n");
}

}  // namespace

TrainingSource parseTrainingSource(const std::string& params)
{
    const size_t comma = params.find(',');
    if (comma == std::string::npos)
        refuseTrainingSource(params, "the resource's name needs \",\" and at least one of its keys after it");
    TrainingSource source;
    source.name = params.substr(0, comma);
    // A list without a name took its first key for the name and lost it.
    if (source.name.empty() || source.name.find('=') != std::string::npos)
        refuseTrainingSource(params, "the resource's name must come first");
    std::map<std::string, std::string> values;
    parseKeyValueMap(params.c_str() + comma + 1, ",", "=", values);
    // "dbsnp," marked nothing (an empty piece is no key).
    const auto empty = values.find("");
    if (empty != values.end() && empty->second.empty())
        values.erase(empty);
    if (values.empty())
        refuseTrainingSource(params, "the resource's name needs at least one of its keys after it");
    for (const auto& kv : values) {
        const std::string& key = kv.first;
        const char* value = kv.second.c_str();
        if (key.empty())
            refuseTrainingSource(params, ("a value (" + kv.second + ") has no key before it").c_str());
        // An empty value printed a blank where the value should be.
        if (!*value)
            THROW_ERROR(std::invalid_argument, "%s: %s is empty: give a value\n", "resource_param", key.c_str());
        bool* flag = key == "known"       ? &source.known
                     : key == "training"  ? &source.training
                     : key == "bad"       ? &source.bad
                     : key == "truth"     ? &source.truth
                     : key == "consensus" ? &source.consensus
                                          : nullptr;
        if (flag) {
            if (parseBool(value, *flag) != 0)
                THROW_ERROR(std::invalid_argument, "%s: Invalid %s value %s\n", "resource_param", key.c_str(), value);
        } else if (key == "prior") {
            // A Phred prior: a negative or NaN one was taken and did
            // nothing; past 100 the odds become infinite.
            const int rc = parseDecimal(value, 0, 100, source.prior);
            if (rc == EINVAL)
                THROW_ERROR(std::invalid_argument, "%s: Invalid %s value %s\n", "resource_param", key.c_str(), value);
            if (rc != 0)
                THROW_ERROR(std::invalid_argument, "%s: %s val %s is %s\n", "resource_param", key.c_str(), value,
                            doubleRangeMessage(0, 100).c_str());
        } else {
            // A misspelt key ("trainig=true") was ignored and its flag lost.
            THROW_ERROR(std::invalid_argument, "%s: Unknown param %s\n", "resource_param", key.c_str());
        }
    }
    return source;
}

int64_t urandomSeed()
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/urandom");
    } else {
        size_t have = 0;
        while (have < sizeof bytes) {
            const ssize_t n = read(fd, bytes + have, sizeof bytes - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                perror("/dev/urandom");
                break;
            }
            have += static_cast<size_t>(n);
        }
        close(fd);
    }
    int32_t seed;
    memcpy(&seed, bytes, sizeof seed);
    return seed;
}

// ---- Construction ----

VarCal::VarCal(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(varCalOptions);
    if (printUsageForHelp(*this, varCalUsage, &parser))
        return;
    commandLineText = quotedHeaderValue(Algo::commandLine(settings, argc, argv));
    std::string pendingResource;
    while (const char* option = nextOption(*this, parser, argc, argv))
        takeOption(option, optarg, pendingResource);
    if (!pendingResource.empty())
        throw std::invalid_argument(name + ": --resource_param need follow --resource");
    completeOptions(argc, argv);
    try {
        chunkAhead = std::thread([] {
            try {
                preparePointChunk();
            } catch (...) {
                // The first block maps its chunk itself, and reports.
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the first block maps its chunk.
    }
}

VarCal::~VarCal()
{
    if (chunkAhead.joinable())
        chunkAhead.join();
    if (plotGrid.capacity() > 0)
        setOutOfMemoryNote("");
    // Engine copies are gone by now; the caches they shared go last.
    trainingSources.clear();
    aggregateCaches.clear();
    inputCache.reset();
}

void VarCal::takeOption(const std::string& option, const char* value, std::string& pendingResource)
{
    const OptionValues v{name, option.c_str(), value};
    // An empty value was taken (an annotation of no name, named only when
    // the training found no data for it) or refused with a blank where the
    // value goes. The filters to ignore may hold an empty name.
    if (value && !*value && option != "ignore_input_filters")
        THROW_ERROR(std::invalid_argument, "%s: --%s is empty: give a value\n", name.c_str(), option.c_str());
    if (option == "vcf") {
        checkedInput = openVcfInput(settings->ref, name, value, true);
        inputPath = value;
    } else if (option == "var_type") {
        varType = !strcasecmp(value, "SNP")     ? kVarTypeSnp
                  : !strcasecmp(value, "INDEL") ? kVarTypeIndel
                  : !strcasecmp(value, "BOTH")  ? kVarTypeBoth
                                                : 0;
        if (!varType)
            throw std::invalid_argument(ERROR_TEXT("%s: Invalid %s value %s\n", name.c_str(), option.c_str(), value) +
                                        valuesLine(option, {"SNP", "INDEL", "BOTH"}));
        varTypeText = value;
    } else if (option == "resource") {
        if (!pendingResource.empty())
            throw std::invalid_argument(name + ": --resource_param need follow --resource");
        checkedResource = openVcfInput(settings->ref, name, value, false);
        pendingResource = value;
    } else if (option == "resource_param") {
        if (pendingResource.empty())
            throw std::invalid_argument(name + ": --resource_param need follow --resource");
        trainingSources.push_back(parseTrainingSource(value));
        resourcePairs.emplace_back(pendingResource, value);
        resourceCaches.push_back(std::move(checkedResource));
        pendingResource.clear();
    } else if (option == "aggregate_data") {
        aggregateCaches.push_back(openVcfInput(settings->ref, name, value, true));
        aggregatePaths.push_back(value);
    } else if (option == "annotation") {
        if (std::find(annotationNames.begin(), annotationNames.end(), value) != annotationNames.end())
            throw std::invalid_argument(name + ": --annotation " + value + " duplicated");
        annotationNames.push_back(value);
    } else if (option == "tranche") {
        trancheTargets.push_back(v.numberIn(0, 100));
        trancheTexts.push_back(value);
    } else if (option == "all_poly") {
        if (parseBool(value, allPoly) != 0)
            v.invalid();
    } else if (option == "ignore_input_filters") {
        std::vector<std::string> pieces;
        splitString(value, ",", pieces);
        for (const std::string& p : pieces)
            if (p != ".")
                ignoredFilters.insert(p);
    } else if (option == "max_gaussians") {
        param.max_gaussians = v.intIn(1, kMostGaussians);
    } else if (option == "max_neg_gaussians") {
        param.max_neg_gaussians = v.intIn(1);
    } else if (option == "srand") {
        seed = v.longInteger();
    } else if (option == "consistent") {
        param.consistent = 1;
    } else if (option == "partsize") {
        param.partsize = v.intIn(1);
    } else if (option == "shrinkage") {
        // The prior's count of the mean: a negative one made covariances
        // without inverse (Cholesky failures, and the run passed).
        param.shrinkage = v.numberIn(0, DBL_MAX);
    } else if (option == "dirichlet") {
        // Counts of a Dirichlet prior, and the degrees of freedom below
        // (bounded once the annotations are known): at 0 or below the
        // digamma of the variational update has its pole.
        param.dirichlet = v.numberAbove(0);
    } else if (option == "prior_counts") {
        param.prior_counts = v.number();
        priorCountsText = value;
    } else if (option == "max_mq") {
        param.max_mq = v.numberIn(0, DBL_MAX);
    } else if (option == "kmeans_iter") {
        param.kmeans_iter = v.intIn(0, kMostKmeansIter);
    } else if (option == "max_iter") {
        // The last re-estimation reads the responsibilities of an E step,
        // so at least one iteration must run.
        param.max_iter = v.intIn(1);
    } else if (option == "min_iter") {
        param.min_iter = v.integer();
    } else if (option == "min_training_variants") {
        param.min_training_variants = v.integer();
    } else if (option == "std_thresh") {
        // At 0 every site is an outlier, so none trains.
        param.std_thresh = v.numberAbove(0);
    } else if (option == "prob_tol") {
        param.prob_tol = v.numberIn(0, DBL_MAX);
    } else if (option == "min_accept_lod") {
        param.min_accept_lod = v.number();
    } else if (option == "bad_lod_thresh") {
        param.bad_lod_thresh = v.number();
    } else if (option == "tranches_file") {
        tranchesPath = value;
    } else if (option == "plot_sample_size") {
        // A negative count of points to sample means nothing.
        plotSampleSize = v.intIn(0);
    } else if (option == "plot_simu_steps") {
        // A grid of S + 1 points a side (0: the one point at the lowest
        // values); below 0 there is no grid. Only the plot reads it, so
        // the grid is judged with --plot_file (holdPlotGrid).
        plotSimuSteps = v.integer();
    } else if (option == "plot_file") {
        plotPath = value;
    } else if (option == "target_titv") {
        targetTitv = v.numberIn(0, DBL_MAX);
    } else if (option == "iter_for_marginal") {
        param.iter_for_marginal = v.intIn(INT_MIN, kMostIterForMarginal);
    } else if (option == "iter_for_marginal_mode") {
        param.iter_for_marginal_mode = v.integer();
    } else if (option == "debug") {
        param.debug = v.integer();
    }
}

void VarCal::completeOptions(int argc, char** argv)
{
    if (param.max_gaussians == -1)
        param.max_gaussians = varType == kVarTypeIndel ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
    const char* output = outputArgument(*this, argc, argv);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (inputPath.empty())
        throw std::invalid_argument(name + ": missing input vcf file");
    if (resourcePairs.empty())
        throw std::invalid_argument(name + ": missing options --resource and --resource_param");
    if (tranchesPath.empty())
        throw std::invalid_argument(name + ": missing option --tranches_file");
    if (annotationNames.empty())
        throw std::invalid_argument(name + ": missing option --annotation");
    if (trancheTargets.empty())
        trancheTargets = {100, 99.9, 99.0, 90.0};
    refuseTranchesOfOneName();
    if (!plotPath.empty())
        holdPlotGrid();
    // A Wishart prior over D annotations needs more than D - 1 degrees of
    // freedom: the digamma of (prior_counts - j) / 2 for j < D has its pole
    // otherwise.
    const double leastCounts = static_cast<double>(annotationNames.size()) - 1;
    if (!(param.prior_counts > leastCounts))
        THROW_ERROR(std::invalid_argument, "%s: %s val %s is %s\n", name.c_str(), "prior_counts",
                    priorCountsText.c_str(),
                    formatMessage("not a double > %f (the number of annotations less one)", leastCounts).c_str());
    outputPath = output;
    settings->ref->getContigs(refContigs, refContigIndex);
    if (seed == 0)
        seed = urandomSeed();
    generator.reset(new JavaUtil::Random(seed));
    generator->advance(801);
}

void VarCal::refuseTranchesOfOneName() const
{
    // The tranches file writes a target with two decimals, and names each
    // band after it and the target below: two targets that differ but print
    // alike would be read back as one target with two thresholds, and three
    // name two bands of other thresholds alike. A target given twice gives
    // two identical tranches, the second a band of no width
    // (VQSRTrancheSNP99.00to99.00), which ApplyVarCal takes.
    // Only given targets can clash (the defaults differ): the message names
    // them as given, since %g would print 99 and 99.000001 alike.
    for (size_t i = 0; i < trancheTexts.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            if (trancheTargets[i] == trancheTargets[j])
                continue;
            char a[32], b[32];
            snprintf(a, sizeof a, "%.2f", trancheTargets[i]);
            snprintf(b, sizeof b, "%.2f", trancheTargets[j]);
            if (strcmp(a, b) == 0)
                THROW_ERROR(std::invalid_argument,
                            "%s: --tranche %s and --tranche %s are both the target %s of the tranches file: give "
                            "targets that differ at two decimals\n",
                            name.c_str(), trancheTexts[j].c_str(), trancheTexts[i].c_str(), a);
        }
}

std::vector<std::string> VarCal::outputFiles() const
{
    std::vector<std::string> files{outputPath, tranchesPath};
    if (!plotPath.empty())
        files.push_back(plotPath);
    return files;
}

std::vector<std::string> VarCal::inputFiles() const
{
    std::vector<std::string> files = aggregatePaths;
    files.push_back(inputPath);
    for (const auto& resource : resourcePairs)
        files.push_back(resource.first);
    return files;
}

std::vector<std::vector<std::string>> VarCal::distinctInputSets() const
{
    std::vector<std::string> calls = aggregatePaths;
    calls.push_back(inputPath);
    return {calls};
}

// ---- Run ----

void VarCal::init()
{
    if (settings->jobMode == JOB_HELP)
        return;
    // Every shard's points fill a fresh vector of several hundred KiB that
    // the merge frees again: kept in the heaps, its pages are not faulted
    // in and zeroed anew for each shard.
    keepFreedMemory();
    annotationKeys.reset(new AnnotationKeys(annotationNames));
    // Opened and checked at set-up, unless there was no reference to check
    // them against.
    for (size_t k = 0; k < aggregatePaths.size(); ++k)
        if (!aggregateCaches[k])
            aggregateCaches[k].reset(new VCFCache(aggregatePaths[k].c_str()));
    for (size_t k = 0; k < resourcePairs.size(); ++k)
        trainingSources[k].cache = resourceCaches[k]
                                       ? std::move(resourceCaches[k])
                                       : std::unique_ptr<VCFCache>(new VCFCache(resourcePairs[k].first.c_str()));
    inputCache = checkedInput ? std::move(checkedInput) : std::unique_ptr<VCFCache>(new VCFCache(inputPath.c_str()));
}

Algo::Engine* VarCal::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void VarCal::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    std::unique_ptr<Result> owned(r);
    // The shard's points stay where the engine made them: moving them into
    // one vector faulted in a second copy of every point.
    size_t count = 0;
    for (const PointVector& c : r->data)
        count += c.size();
    if (count == 0)
        return;
    // Room grows geometrically: reserving each shard's exact count copied
    // the whole list of pointers at every merge.
    if (data.capacity() < data.size() + count)
        data.reserve(std::max(data.size() + count, data.capacity() * 2));
    for (PointVector& c : r->data) {
        shardData.push_back(std::move(c));
        for (VariantDatum& d : shardData.back())
            data.push_back(&d);
    }
}

void VarCal::dumpData() const
{
    // One line per point: contig, 0-based position, the flags known, truth,
    // training, bad, transition, snp, aggregate as 0/1, consensusCount,
    // alleleClass, alleleCount, refLength, qual, prior, then the values.
    std::string line;
    char buf[64];
    for (const VariantDatum* p : data) {
        const VariantDatum& d = *p;
        snprintf(buf, sizeof buf, "point\t%d\t%u\t%d%d%d%d%d%d%d\t%d\t%u\t%u\t%d", d.contig, d.pos, d.known, d.truth,
                 d.training, d.bad, d.transition, d.snp, d.aggregate, d.consensusCount, d.alleleClass, d.alleleCount,
                 d.refLength);
        line = buf;
        snprintf(buf, sizeof buf, "\t%.17g\t%.17g", d.qual, d.prior);
        line += buf;
        for (double a : d.annotations) {
            snprintf(buf, sizeof buf, "\t%.17g", a);
            line += buf;
        }
        line += '\n';
        fputs(line.c_str(), stderr);
    }
}

int64_t VarCal::Result::memoryFootprint() const
{
    // The heap values were counted as the points were made: a walk over
    // the points here read every one of them again on the merger thread.
    int64_t bytes = static_cast<int64_t>(sizeof(*this)) + heapBytes;
    for (const PointVector& c : data)
        bytes += static_cast<int64_t>(c.capacity() * sizeof(VariantDatum));
    return bytes;
}

// ---- Engine ----

VarCal::Engine::Engine(EngineContext* context, VarCal* algo) : Algo::Engine(context, algo)
{
    for (const auto& cache : algo->aggregateCaches)
        aggregateCaches.emplace_back(new VCFCache(*cache));
    for (const TrainingSource& source : algo->trainingSources)
        sources.push_back(source.copyForEngine());
    if (algo->inputCache)
        input.reset(new VCFCache(*algo->inputCache));
}

VarCal::Engine::~Engine() {}

void VarCal::Engine::beginShard()
{
    Algo::Engine::beginShard();
    const char* contig = context->shard.contig;
    for (auto& cache : aggregateCaches)
        cache->setContig(contig);
    for (TrainingSource& source : sources)
        source.cache->setContig(contig);
    if (input)
        input->setContig(contig);
    auto it = owner()->refContigIndex.find(contig);
    contigIndex = it == owner()->refContigIndex.end() ? -1 : it->second;
    // A shard's points go in blocks of one size that tile a chunk of huge
    // pages (allocatePointBlock), so the room left empty is less than one
    // block per shard. Blocks sized by the last shard (a quarter more than
    // its points) left a quarter of every block and the ends of the chunks
    // they did not fit unused, and unused room is paid for like used room:
    // 12 chunks for 8.5 of points on the medium freebayes calls.
    data.reset(kPointsPerBlock);
    byPosition.clear();
    heapBytes = 0;
}

void VarCal::Engine::refuseValue(const VCFCache& cache, const VCFLine& line, const BadAnnotation& bad) const
{
    const std::string& annotation = owner()->annotationNames[static_cast<size_t>(bad.index)];
    THROW_ERROR(std::runtime_error, "%s: %s, line %lld (%s:%u): annotation %s value %.*s is not a finite number\n",
                algo->name.c_str(), redactSecrets(cache.filePath()).c_str(),
                static_cast<long long>(cache.lineNumberOf(line)), line.getChrom(), line.pos + 1, annotation.c_str(),
                std::min(bad.length, 60), bad.text);
}

void VarCal::Engine::makeData(Locus from, Locus to, const VCFCache& cache, bool aggregate)
{
    const VarCal& o = *owner();
    for (const VCFLine* line : lines) {
        // A line spanning several steps belongs to the one holding its start.
        if (line->pos < from || line->pos >= to)
            continue;
        // No alternate allele: a monomorphic site, no variant to learn from.
        const char* alt = line->getAlt();
        if (alt[0] == '.' && alt[1] == 0)
            continue;
        VariantDatum d;
        d.aggregate = aggregate;
        int count = 0;
        const int bits = classifyAlleles(line->getRef(), alt, count);
        d.alleleClass = static_cast<uint16_t>(bits);
        d.alleleCount = static_cast<uint16_t>(std::min(count, 65535));
        if (bits == 0)
            continue;
        // An INDEL allele makes an INDEL site; anything else is an SNP site.
        const int kind = (bits & kAlleleIndel) ? kVarTypeIndel : kVarTypeSnp;
        if (!(kind & o.varType))
            continue;
        if (!fillVariantDatum(*line, d, *o.annotationKeys, contigIndex, o.ignoredFilters, bad))
            continue;
        if (bad.index >= 0)
            refuseValue(cache, *line, bad);
        if (d.annotations.capacity() > AnnotationValues::kInline)
            heapBytes += static_cast<int64_t>(d.annotations.capacity() * sizeof(double));
        data.push_back(std::move(d));
    }
}

void VarCal::Engine::markFromSource(TrainingSource& source, Locus from, Locus to)
{
    lines.clear();
    source.cache->advance(from, to);
    source.cache->fetchStarting(from, to, lines);
    for (const VCFLine* line : lines) {
        // A resource line marks in the step holding its position only: one
        // reaching into the next step would count its consensus twice, and
        // how often would hang on the step length.
        if (line->pos < from || line->pos >= to)
            continue;
        auto first = std::lower_bound(byPosition.begin(), byPosition.end(), std::make_pair(line->pos, 0u));
        if (first == byPosition.end() || first->first != line->pos)
            continue;
        int count = 0;
        const int bits = classifyAlleles(line->getRef(), line->getAlt(), count);
        const char* alt = line->getAlt();
        const char* filter = line->getFilter();
        const bool usable = bits != 0 && !(alt[0] == '.' && alt[1] == 0) &&
                            (!*filter || !strcmp(filter, ".") || !strcasecmp(filter, "PASS"));
        for (auto it = first; it != byPosition.end() && it->first == line->pos; ++it) {
            VariantDatum& d = data[it->second];
            d.bad |= source.bad;
            if (!usable || (bits & kAlleleIndel) != (d.alleleClass & kAlleleIndel))
                continue;
            d.known |= source.known;
            d.truth |= source.truth;
            d.training |= source.training;
            if (source.consensus)
                ++d.consensusCount;
            d.prior = std::max(d.prior, source.prior);
        }
    }
}

void VarCal::Engine::exec(Locus from, Locus to)
{
    stepTimer.step();
    const size_t before = data.size();
    if (input) {
        lines.clear();
        input->advance(from, to);
        input->fetchStarting(from, to, lines);
        makeData(from, to, *input, false);
    }
    for (auto& cache : aggregateCaches) {
        lines.clear();
        cache->advance(from, to);
        cache->fetchStarting(from, to, lines);
        makeData(from, to, *cache, true);
    }
    if (data.size() == before)
        return;
    // Points at a position are all made by the step holding it, so the
    // step's own points are all a resource line of the step can mark.
    byPosition.clear();
    for (size_t k = before; k < data.size(); ++k)
        byPosition.emplace_back(data[k].pos, static_cast<uint32_t>(k));
    std::sort(byPosition.begin(), byPosition.end());
    for (TrainingSource& source : sources)
        markFromSource(source, from, to);
    priorsToOdds(before);
}

void VarCal::Engine::priorsToOdds(size_t first)
{
    // Every mark on a point comes from the step that made it, so its prior
    // is final here, while the step's points are still in the cache (a
    // pass at the end of the shard read them all from memory again).
    for (size_t k = first; k < data.size(); ++k) {
        VariantDatum& d = data[k];
        if (!haveOdds || d.prior != lastPrior) {
            const double e = std::pow(10.0, -d.prior / 10);
            lastPrior = d.prior;
            lastOdds = std::log10(1 - e) - std::log10(1 - (1 - e));
            haveOdds = true;
        }
        d.prior = lastOdds;
    }
}

Algo::Result* VarCal::Engine::endShard()
{
    stepTimer.endShard();
    Result* r = new Result;
    r->data = data.take();
    r->heapBytes = heapBytes;
    byPosition.clear();
    return r;
}
