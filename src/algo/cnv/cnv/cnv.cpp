// "CNV": the options, the three run modes and the set-up of a run (targets
// padded, split and numbered; samples numbered; the count matrix; in call
// mode the panel of normals).

#include "algo/cnv/cnv/cnv.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/cnvoptions.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// clang-format off
const OptionEntry cnvOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250"},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// clang-format on

const char* const kCnvUsage = "Usage for %s: Two algo modes: \n"
                              "  1. Create Panel of Normal:\n"
                              "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
                              "         --algo %s [algo_options] --target target.bed \\\n"
                              "         --create_pon output_PoN.h5\n"
                              "  2. Call Copy Number Variant:\n"
                              "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
                              "         --algo %s [algo_options] --target target.bed \\\n"
                              "         --pon input_pon.h5 output_vcall\n"
                              "  \n"
                              "Algo options:\n";

TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");

// The number options: where each value goes and the range it must lie in.
// Values are read strictly: "10x", "0.5x" or "nan" are not numbers.
struct CnvIntOption {
    const char* name;
    int CNV::*field;
    int min, max;
};

struct CnvDoubleOption {
    const char* name;
    double CNV::*field;
    double min, max;
};

const CnvIntOption kCnvIntOptions[] = {
    {"target_padding", &CNV::targetPadding, 0, INT_MAX},
    {"num_eigen_samples", &CNV::numEigenSamples, INT_MIN, INT_MAX},
    {"nperm", &CNV::nperm, 100, INT_MAX},
    {"min_target_per_segment", &CNV::minTargetPerSegment, 2, 5},
    // A kmax below 1 divides the short-arc search by zero.
    {"kmax", &CNV::kmax, 1, INT_MAX},
    {"nmin", &CNV::nmin, INT_MIN, INT_MAX},
    {"undo_SD", &CNV::undoSD, 1, INT_MAX},
};

const CnvDoubleOption kCnvDoubleOptions[] = {
    {"min_median_target_percentile", &CNV::minMedianTargetPercentile, 0, 100},
    {"max_zero_sample_percentile", &CNV::maxZeroSamplePercentile, 0, 100},
    {"max_zero_target_percentile", &CNV::maxZeroTargetPercentile, 0, 100},
    {"outlier_median_sample_percentile", &CNV::outlierMedianSamplePercentile, 0, 50},
    {"truncate_percentile", &CNV::truncatePercentile, 0, 49},
    // alpha outside (0, 1) has no critical count: 0 and 1 are refused too.
    {"alpha", &CNV::alpha, 1e-300, 1 - DBL_EPSILON},
    // The trimmed SD takes the normal quantile at 1 - trim and keeps the
    // share 1 - 2 trim of the differences: 0 has no quantile, 0.5 keeps
    // none.
    {"trim", &CNV::trim, DBL_MIN, 0.5 - DBL_EPSILON / 4},
    {"undo_prune", &CNV::undoPrune, -DBL_MAX, DBL_MAX},
    // The neutral pool is the segments below the cutoff (in log2), and the
    // threshold its spread within neutral_threshold SDs. Any cutoff is
    // taken: a pool too small to have a spread is refused once the sample
    // is segmented, whatever cutoff left it so. A threshold of 0 or below
    // filters every value (every segment was then called).
    {"outlier_cutoff", &CNV::outlierCutoff, -DBL_MAX, DBL_MAX},
    {"neutral_threshold", &CNV::neutralThreshold, DBL_MIN, DBL_MAX},
};

// The range texts of the open ranges: (0, 1) reads better than its nearest
// doubles.
std::string cnvDoubleRange(const CnvDoubleOption& o)
{
    if (o.field == &CNV::alpha)
        return "out of range (0, 1)";
    if (o.field == &CNV::trim)
        return "out of range (0, 0.5)";
    if (o.field == &CNV::neutralThreshold)
        return "not a double > 0";
    return std::string();
}

}  // namespace

CNV::CNV(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(cnvOptions);
    // The options follow the synopsis's own "Algo options:" line, with no
    // "Options for" title of their own.
    if (printUsageForHelp(*this, kCnvUsage, nullptr)) {
        parser.print(stderr);
        return;
    }
    parseOptions(argc, argv);
    checkSettings();
}

CNV::~CNV() {}

void CNV::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(cnvOptions);
    for (;;) {
        const char* option = parser.next(argc, argv);
        if (!option)
            break;
        if (!*option)
            throw std::invalid_argument(name + ": invalid option");
        applyOption(option, optarg);
    }
    if (nmin <= 4 * kmax)
        throw std::invalid_argument(name + ": nmin should be larger than 4 * kmax.");
    // The early-stopping table has (nperm alpha + 1)^2 / 2 entries and its
    // build grows with the cube: a million permutations at alpha 0.5 would
    // never finish.
    if (std::floor(nperm * alpha) >= 2000)
        throw std::invalid_argument(name + ": nperm * alpha should be below 2000.");
    outputPath = outputArgument(*this, argc, argv);
}

void CNV::applyOption(const std::string& option, const char* value)
{
    for (const CnvIntOption& o : kCnvIntOptions)
        if (option == o.name) {
            this->*o.field = cnvIntOption(name, o.name, value, o.min, o.max);
            return;
        }
    for (const CnvDoubleOption& o : kCnvDoubleOptions)
        if (option == o.name) {
            this->*o.field = cnvDoubleOption(name, o.name, value, o.min, o.max, cnvDoubleRange(o));
            return;
        }
    if (option == "target") {
        // Opened while the algorithm is built: a FIFO would block.
        refuseUnseekableInput(value);
        std::unique_ptr<IntervalSet> set(new IntervalSet());
        if (!set->open(value))
            throw std::invalid_argument(name + ": cannot load the target file " + value);
        targetSet = std::move(set);
        targetPath = value;
    } else if (option == "undo_splits") {
        undoSplits = value;
        if (undoSplits != "prune" && undoSplits != "sdundo")
            throw std::invalid_argument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
    } else if (option == "coverage") {
        // One table is read: a later --coverage replaces an earlier one,
        // which is said, since the samples of a table join the counted ones.
        if (!coveragePath.empty())
            fprintf(stderr, "Warning: %s: --coverage %s replaces the earlier --coverage %s, whose table is not read\n",
                    name.c_str(), redactSecrets(value).c_str(), redactSecrets(coveragePath).c_str());
        coveragePath = value;
    } else if (option == "pon") {
        ponPath = value;
    } else if (option == "create_pon") {
        createPon = true;
    } else if (option == "create_coverage") {
        createCoverage = true;
    } else if (option == "no_qc") {
        noQc = true;
    } else if (option == "dump_pon") {
        dumpPon = true;
    } else if (option == "debug") {
        cnvDebugLevel = optionInteger(name, "debug", value);
    }
}

void CNV::checkSettings()
{
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    countsFromFile = settings->reads == nullptr;
    // Panel and read-counts-only runs load no panel: a --pon given there is
    // left unread, and the user is told so.
    if (!ponPath.empty() && (createPon || createCoverage))
        fprintf(stderr, "Warning: %s: --pon is not read in %s mode (%s): no panel is loaded\n", name.c_str(),
                createPon ? "panel" : "read-counts-only", createPon ? "--create_pon" : "--create_coverage");
    if (createCoverage) {
        targetWeightsPath = outputPath;
    } else {
        if (!createPon && ponPath.empty())
            throw std::invalid_argument("You need to define the file of Panel of Normals to run CNV, or use "
                                        "--create_pon option to create Panel of Normals.");
        targetWeightsPath = outputPath + ".targetWeights";
    }
    if (countsFromFile && coveragePath.empty())
        throw std::invalid_argument(name + ": You need to specify either the input BAM file(s) or input target weight "
                                           "file (use --coverage algo option).");
    if (cnvDebugLevel != 0)
        printParameters(stderr);
    if (!targetSet)
        throw std::invalid_argument(name + ": missing target file.");
    // A run counting no target would write a table of no rows, or a panel
    // or a call of nothing.
    if (targetSet->size() == 0)
        THROW_ERROR(std::invalid_argument, "%s: the target file %s holds no targets", name.c_str(),
                    redactSecrets(targetPath).c_str());
}

void CNV::printParameters(FILE* out) const
{
    fprintf(out, "cmdline = %s.\n", settings->cmdLine.c_str());
    fprintf(out, "target = %s.\n", targetPath.c_str());
    fprintf(out, "padding = %d.\n", targetPadding);
    fprintf(out, "createPON = %s.\n", createPon ? "True" : "False");
    fprintf(out, "pon = %s.\n", ponPath.c_str());
    fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
    fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
    fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
    fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
    fprintf(out, "truncate_percentile = %g.\n", truncatePercentile);
    fprintf(out, "numEigenSamples = %d.\n", numEigenSamples);
    fprintf(out, "output file = %s.\n", outputPath.c_str());
    fprintf(out, "targetWeights = %s.\n", targetWeightsPath.c_str());
}

std::vector<std::string> CNV::outputFiles() const
{
    return {outputPath};
}

namespace {

// The tables PanelOfNormals::dump writes after its prefix.
const char* const kPanelDumpTables[] = {"_inverse.txt",           "_reduced_counts.txt", "_reduced_counts_inverse.txt",
                                        "_singular.txt",          "_targetVar.txt",      "_targetFactor.txt",
                                        "_logNormTargetList.txt", "_rawTargetList.txt",  "_targetList.txt"};

// What TangentResult::write writes after its prefix: the table, and at a
// debug level the betas and the table before normalisation.
void addTangentFiles(std::vector<std::string>& files, const std::string& prefix)
{
    files.push_back(prefix + ".tn.tsv");
    if (cnvDebugLevel != 0) {
        files.push_back(prefix + ".betaHats.txt");
        files.push_back(prefix + ".preTangent.txt");
    }
}

void addPanelDump(std::vector<std::string>& files, const std::string& prefix)
{
    for (const char* table : kPanelDumpTables)
        files.push_back(prefix + table);
}

}  // namespace

std::vector<std::string> CNV::derivedOutputFiles() const
{
    std::vector<std::string> files;
    if (targetWeightsPath != outputPath)
        files.push_back(targetWeightsPath);
    if (createPon) {
        // The debug files of the QC round and of the final panel.
        if (cnvDebugLevel == 0)
            return files;
        if (!noQc) {
            files.push_back(outputPath + ".QC.logNorm.txt");
            files.push_back(outputPath + ".QC.norm.txt");
            addTangentFiles(files, outputPath + ".QC");
            addPanelDump(files, outputPath + ".QC");
        }
        addPanelDump(files, outputPath);
        addTangentFiles(files, outputPath);
    } else if (!createCoverage) {
        if (dumpPon)
            addPanelDump(files, outputPath + ".pon");
        addTangentFiles(files, outputPath);
        // The counts divided by the panel's target factors.
        if (cnvDebugLevel != 0)
            files.push_back(outputPath + "fnt.txt");
    }
    return files;
}

std::vector<std::string> CNV::inputFiles() const
{
    if (createPon || createCoverage)
        return {targetPath, coveragePath};
    return {targetPath, ponPath, coveragePath};
}

void CNV::setUpSamples()
{
    if (countsFromFile) {
        counts = coverageCounts->clone();
    } else {
        for (const char* s : settings->reads->inputSet->samples)
            if (s && std::find(sampleNames.begin(), sampleNames.end(), s) == sampleNames.end())
                sampleNames.push_back(s);
        std::sort(sampleNames.begin(), sampleNames.end());
        counts.reset(new TargetWeightMatrix(numTargets, static_cast<int>(sampleNames.size())));
        counts->sampleNames = sampleNames;
        counts->targets = targets;
    }
    sampleNames = counts->sampleNames;
    for (size_t j = 0; j < sampleNames.size(); ++j)
        sampleIndex.emplace(sampleNames[j], static_cast<int>(j));
    numSamples = static_cast<int>(sampleNames.size());
}

// A sample of the --coverage table that the inputs hold too would be two
// columns of one name in the table written, which no later run reads.
void CNV::checkTableSamples() const
{
    if (!coverageCounts || countsFromFile)
        return;
    const InputSet* inputs = settings->reads->inputSet;
    for (const std::string& name : coverageCounts->sampleNames) {
        if (!sampleIndex.count(name))
            continue;
        std::string bam;
        for (size_t i = 0; inputs && bam.empty() && i < inputs->readGroupIndex.size(); ++i)
            for (const auto& group : inputs->readGroupIndex[i]) {
                const InputReadGroup& rg = inputs->readGroups[static_cast<size_t>(group.second)];
                if (rg.SM && name == rg.SM && i < inputs->handles.size() && inputs->handles[i]) {
                    bam = inputs->handles[i]->path;
                    break;
                }
            }
        THROW_ERROR(std::invalid_argument,
                    "CNV: sample %s of the read-count table %s (--coverage) is also the sample (SM) of the input %s: "
                    "count it once, from the table or from the reads",
                    escapeControls(name).c_str(), shownPath(coveragePath).c_str(), shownPath(bam).c_str());
    }
}

void CNV::checkMode()
{
    if (createPon) {
        // The table's samples join the counted ones: a panel of them all.
        const int total = numSamples + (coverageCounts && !countsFromFile ? coverageCounts->cols : 0);
        if (total == 1) {
            std::string one = "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 "
                              "samples.\nCNV: the run has one sample, " +
                              sampleNames[0];
            one += countsFromFile ? ", the one of the read-count table " + redactSecrets(coveragePath) +
                                        " (--coverage), and no inputs"
                                  : ", and no --coverage table";
            throw std::invalid_argument(one);
        }
    } else if (!createCoverage) {
        // Each sample would rewrite the one segment table.
        int total = numSamples + (coverageCounts && !countsFromFile ? coverageCounts->cols : 0);
        if (total > 1)
            throw std::invalid_argument("ERROR: Only a single-sample BAM file is supported for CNV call.");
        panel.reset(new PanelOfNormals(ponPath));
        if (dumpPon)
            panel->dump(outputPath + ".pon");
        if (!counts->sameTargets(panel->rawTargets, false)) {
            // A panel of every target cannot normalise the part of them that
            // the intervals hold: say why they differ.
            if (targetsOutsideIntervals > 0)
                throw std::invalid_argument(
                    "ERROR: Input target list does not match that in the Panel of Normals. The panel " +
                    redactSecrets(ponPath) + " holds " + std::to_string(panel->rawTargets.size()) +
                    " targets; the run counts " + std::to_string(numTargets) + ", the intervals (--interval) leaving " +
                    std::to_string(targetsOutsideIntervals) + " out" + paddingHint());
            throw std::invalid_argument("ERROR: Input target list does not match that in the Panel of Normals.");
        }
    }
}

void CNV::init()
{
    Algo::init();
    prepareTargets();
    numberTargets();
    if (!coveragePath.empty())
        coverageCounts =
            readTargetCountFile(coveragePath, false, TableValues::ReadCounts, nullptr, TableSource::Stream);
    setUpSamples();
    if (coverageCounts && !coverageCounts->sameTargets(targets, true))
        throw std::invalid_argument("ERROR: Input bed file does not match targets in the coverage file.");
    checkTableSamples();
    checkMode();
    if (!countsFromFile) {
        fprintf(stderr, "Sample list (total %u):\n", static_cast<unsigned>(numSamples));
        if (cnvDebugLevel != 0)
            for (int j = 0; j < numSamples; ++j)
                fprintf(stderr, "%d. %s\n", j + 1, escapeControls(sampleNames[static_cast<size_t>(j)]).c_str());
    }
    fprintf(stderr, "Target list (total %u).\n", static_cast<unsigned>(numTargets));
}

Algo::Engine* CNV::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void CNV::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = static_cast<Result*>(result);
    if (!r || countsFromFile)
        return;
    const int32_t* c = r->counts.data();
    for (int row : r->rows) {
        double* values = counts->row(row);
        for (int s = 0; s < numSamples; ++s)
            values[s] += c[s];
        c += numSamples;
    }
}
