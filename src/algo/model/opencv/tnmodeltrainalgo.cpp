#include "algo/model/opencv/tnmodeltrainalgo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/ml/sealedmodel.h"
#include "algo/model/ml/tnmodel.h"
#include "algo/model/modelloader.h"
#include "base/coop/threadcoop.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

// One tree trained on the pool. When our reader takes its text, the task
// keeps only the text's head (before "trees:"), its flat nodes, and the
// text after "trees:" escaped for the model's JSON and deflated: a hundred
// deep trees' texts are never held together. Otherwise the whole text stays
// for OpenCV's join.
struct TNModelTrainAlgo::TreePart {
    std::string text;
    ForestTextLayout layout;
    FlatForest flat;
    std::unique_ptr<ModelSealer> sealed;
};

namespace {

// The JSON reader's text without its "[json.exception.type_error.302] "
// prefix.
std::string bareJsonText(const char* what)
{
    const char* text = what;
    if (std::strncmp(text, "[json.exception.", 16) == 0) {
        const char* end = std::strstr(text, "] ");
        if (end)
            text = end + 2;
    }
    return text;
}

}  // namespace

// The parameter file's values, each refused in one line naming the file,
// the key and the value when it is not of the type or range it must be.
struct TNModelTrainAlgo::ParameterFile {
    const std::string& algo;
    const std::string& path;

    [[noreturn]] void refuse(const std::string& key, const nlohmann::json& value, const std::string& why,
                             bool wrongType) const
    {
        // A long value (a whole object given for a number) is cut short.
        std::string shown = value.dump();
        if (shown.size() > 60)
            shown = shown.substr(0, 57) + "...";
        const std::string text = algo + ": invalid " + key + " " + shown + " in " + path + ": " + why;
        if (wrongType)
            throw std::domain_error(text);
        throw std::invalid_argument(text);
    }
    void requireType(const nlohmann::json& value, const std::string& key, bool ok, const char* type) const
    {
        if (!ok)
            refuse(key, value, std::string("type must be ") + type + ", but is " + value.type_name(), true);
    }
    std::string text(const nlohmann::json& root, const char* key) const
    {
        const nlohmann::json& value = root.at(key);
        requireType(value, key, value.is_string(), "string");
        return value.get<std::string>();
    }
    bool boolean(const nlohmann::json& value, const std::string& key) const
    {
        requireType(value, key, value.is_boolean(), "boolean");
        return value.get<bool>();
    }
    double number(const nlohmann::json& value, const std::string& key) const
    {
        requireType(value, key, value.is_number(), "number");
        return value.get<double>();
    }
    // A whole number inside [min, max]; 1e3 is 1000, 1.5 is refused (it
    // was cut to 1).
    int wholeNumber(const nlohmann::json& value, const std::string& key, int min, int max) const
    {
        const double v = number(value, key);
        if (v != std::floor(v))
            refuse(key, value, "not a whole number", false);
        if (v < min || v > max)
            refuse(key, value, intRangeMessage(min, max), false);
        return static_cast<int>(v);
    }
    // Keys of `object` outside `keys` are ignored; one warning names them,
    // since a misspelt key ("max_dept", "Tuning_info") leaves its default
    // or drops its output without a word.
    template <size_t N>
    void warnUnknownKeys(const nlohmann::json& object, const char* const (&keys)[N], const char* what) const
    {
        std::string unknown, known;
        size_t count = 0;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (std::find(std::begin(keys), std::end(keys), it.key()) != std::end(keys))
                continue;
            unknown += (count++ ? ", " : "") + quotedName(it.key());
        }
        if (count == 0)
            return;
        for (const char* k : keys)
            known += (known.empty() ? "" : ", ") + std::string(k);
        fprintf(stderr, "Warning: %s: unknown %s%s %s in %s %s ignored: the keys are %s\n", algo.c_str(), what,
                count == 1 ? "" : "s", unknown.c_str(), path.c_str(), count == 1 ? "is" : "are", known.c_str());
    }
    // A number a float holds (1e39 would be infinite), >= 0 when asked.
    float finiteFloat(const nlohmann::json& value, const std::string& key, bool nonNegative) const
    {
        const double v = number(value, key);
        if (!(std::fabs(v) <= std::numeric_limits<float>::max()))
            refuse(key, value, "not a finite number", false);
        if (nonNegative && v < 0)
            refuse(key, value, "not a number >= 0", false);
        return static_cast<float>(v);
    }
};

namespace {

std::string joinFeatures(const std::vector<std::string>& features)
{
    std::string text;
    for (const std::string& f : features)
        text += f + ",";
    if (!text.empty())
        text.pop_back();
    return text;
}

// Rows predicted per pool task while choosing the cutoff.
constexpr size_t predictionBatch = 1024;

void sealTreePart(TNModelTrainAlgo::TreePart& part, int features)
{
    if (!findForestLayout(part.text, part.layout) ||
        !readFlatForest(part.text.data(), part.text.size(), features, part.flat))
        return;
    ModelSealer body;
    const auto append = [&body](const char* data, size_t size) { body.append(data, size); };
    escapeJsonString(part.text.data() + part.layout.body, part.text.size() - part.layout.body, append);
    if (part.text.back() != '\n')
        escapeJsonString("\n", 1, append);
    // Moved into an empty sealer, the open piece is deflated here, on the
    // task's thread, not while the parts are joined.
    part.sealed.reset(new ModelSealer);
    part.sealed->append(std::move(body));
    part.text.resize(part.layout.trees);
    part.text.shrink_to_fit();
}

// One tree of a forest trained on the pool. With `ownOutOfBag`, OpenCV
// trains the tree without its out-of-bag pass (most of the tree's time) and
// the same error and importance are computed on the flat tree; a text our
// reader does not take is trained again with OpenCV's own pass (the same
// tree: the pass draws from the generator only after it).
void trainTreePart(TNModelTrainAlgo::TreePart& part, const cv::Mat& samples, const cv::Mat& responses,
                   const ForestParams& params, int activeVars, uint32_t seed, bool ownOutOfBag)
{
    if (ownOutOfBag) {
        ForestParams quiet = params;
        quiet.calcVarImportance = false;
        cv::Ptr<cv::ml::RTrees> forest = trainForest(samples, responses, quiet, 1, activeVars, seed);
        const cv::RNG afterTree = cv::theRNG();
        part.text = forestText(*forest);
        forest.release();
        sealTreePart(part, samples.cols);
        if (part.sealed && oneTreeOutOfBag(part.flat, samples, responses, seed, afterTree, part.layout.oobError,
                                           part.layout.importance))
            return;
        part = TNModelTrainAlgo::TreePart();
    }
    part.text = trainForestText(samples, responses, params, 1, activeVars, seed);
    sealTreePart(part, samples.cols);
}

// The parts' flat nodes as one forest, in part order.
FlatForest joinFlatForests(std::vector<TNModelTrainAlgo::TreePart>& parts)
{
    FlatForest joined;
    for (TNModelTrainAlgo::TreePart& part : parts) {
        const int offset = static_cast<int>(joined.nodes.size());
        for (FlatForest::Node node : part.flat.nodes) {
            if (node.left >= 0) {
                node.left += offset;
                node.right += offset;
            }
            joined.nodes.push_back(node);
        }
        for (int root : part.flat.roots)
            joined.roots.push_back(root + offset);
        part.flat = FlatForest();
    }
    return joined;
}

}  // namespace

// ---- Construction ----

TNModelTrainAlgo::TNModelTrainAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    parseWords(argc, argv);
    try {
        readParameters();
    } catch (const nlohmann::json::parse_error& e) {
        throw std::invalid_argument(bareJsonText(e.what()));
    } catch (const nlohmann::json::exception& e) {
        throw std::domain_error(bareJsonText(e.what()));
    }
    model.reset(new TNModelTrain(sources, snpFeatures, indelFeatures));
    // A certificate that cannot seal is refused now, before any work.
    checkModelSealingCertificate();
    cv::RNG generator = seededGenerator(static_cast<uint32_t>(seed));
    for (size_t i = 0; i < 2 * static_cast<size_t>(params.maxTrees); ++i)
        treeSeeds.push_back(generator.next());
}

int TNModelTrainAlgo::seedValue(const char* text) const
{
    // The whole text one decimal number ("12x" was read as 12, "1e3" as 1,
    // "abc" as 0) that a 32-bit seed holds, signed or not: 4294967295 is
    // the seed -1.
    long value = 0;
    if (parseWholeNumber(text, INT_MIN, UINT32_MAX, value) != 0)
        throw std::invalid_argument(name + ": invalid seed " + text + ": " + "not a whole number from " +
                                    std::to_string(INT_MIN) + " to " + std::to_string(UINT32_MAX));
    return static_cast<int>(static_cast<uint32_t>(value));
}

void TNModelTrainAlgo::parseWords(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(tnModelTrainOptions);
    while (const char* option = parser.next(argc, argv)) {
        const std::string o = option;
        if (o == "param")
            paramFile = optarg;
        else if (o == "seed")
            seed = seedValue(optarg);
        else
            throw std::invalid_argument(name + ": unkown option");
    }
    if (optind < argc)
        throw std::invalid_argument(name + ": extra argument");
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (paramFile.empty())
        throw std::invalid_argument(name + ": no param file available");
}

void TNModelTrainAlgo::readParameters()
{
    // Read once, as a stream (a pipe serves); a device would be read
    // without end.
    refuseUnstreamableInput(paramFile);
    std::ifstream in(paramFile, std::ios::binary);
    if (!in)
        THROW_ERROR(std::invalid_argument, "%s: Failed to open file %s: %s\n", name.c_str(), paramFile.c_str(),
                    std::strerror(errno));
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(name + ": " + paramFile + ": " + bareJsonText(e.what()));
    }
    const ParameterFile file{name, paramFile};
    if (!root.is_object())
        throw std::domain_error(name + ": " + paramFile + ": type must be object, but is " + root.type_name());
    static const char* const topKeys[] = {"TruthVCF", "InputVCF",    "Model_Params_File", "Tuning_Info",
                                          "Features", "FeaturesSNP", "FeaturesINDEL",     "Preset_Params"};
    file.warnUnknownKeys(root, topKeys, "key");
    if (!root.contains("TruthVCF") || !root.contains("InputVCF"))
        throw std::invalid_argument("Missing required inputs in Model Parameters File.");
    truthFiles = splitFeatures(file.text(root, "TruthVCF"));
    callFiles = splitFeatures(file.text(root, "InputVCF"));
    // An empty list names no pair: as if the key were absent.
    if (truthFiles.empty() || callFiles.empty())
        throw std::invalid_argument("Missing required inputs in Model Parameters File.");
    if (truthFiles.size() != callFiles.size())
        throw std::invalid_argument(name + ": Number of thruth VCF files do not match number of training VCF files.");
    openPairs();
    if (!root.contains("Model_Params_File"))
        throw std::invalid_argument(name + ": Please provide a path to output model file by adding Model_Params_File.");
    modelFile = file.text(root, "Model_Params_File");
    if (root.contains("Tuning_Info")) {
        tuning = true;
        tuningFile = file.text(root, "Tuning_Info");
    }
    if (root.contains("Features")) {
        snpFeatures = indelFeatures = splitFeatures(file.text(root, "Features"));
    } else if (root.contains("FeaturesSNP") && root.contains("FeaturesINDEL")) {
        snpFeatures = splitFeatures(file.text(root, "FeaturesSNP"));
        indelFeatures = splitFeatures(file.text(root, "FeaturesINDEL"));
    }
    // An empty text gives no feature, and a forest without one learns
    // nothing: refused as a missing key is.
    if (snpFeatures.empty() || indelFeatures.empty())
        throw std::invalid_argument(name + ": Features should be specified in Model Parameters File.");
    const auto preset = root.find("Preset_Params");
    if (preset == root.end() || !preset->is_object())
        return;
    readPresetParams(file, *preset);
}

void TNModelTrainAlgo::readPresetParams(const ParameterFile& file, const nlohmann::json& preset)
{
    // Ranges are OpenCV's where it has them (it refused a value only once
    // the rows were collected, in its own words); trees are bounded so that
    // a mistyped count (1e9) is refused instead of training for days.
    const auto whole = [&](const char* key, int& field, int min, int max) {
        const auto it = preset.find(key);
        if (it != preset.end())
            field = file.wholeNumber(*it, std::string("Preset_Params ") + key, min, max);
    };
    const auto real = [&](const char* key, float& field, bool nonNegative) {
        const auto it = preset.find(key);
        if (it != preset.end())
            field = file.finiteFloat(*it, std::string("Preset_Params ") + key, nonNegative);
    };
    const auto flag = [&](const char* key, bool& field) {
        const auto it = preset.find(key);
        if (it != preset.end())
            field = file.boolean(*it, std::string("Preset_Params ") + key);
    };
    static const char* const keys[] = {
        "max_depth",       "min_sample_count",   "regression_accuracy", "use_surrogates",
        "max_categories",  "cal_var_importance", "nactive_vars",        "max_num_of_tree_in_the_forest",
        "forest_accuracy", "Training_Percentage"};
    file.warnUnknownKeys(preset, keys, "Preset_Params key");
    whole("max_depth", params.maxDepth, 0, INT_MAX);
    whole("min_sample_count", params.minSampleCount, INT_MIN, INT_MAX);
    real("regression_accuracy", params.regressionAccuracy, true);
    flag("use_surrogates", params.useSurrogates);
    whole("max_categories", params.maxCategories, 2, INT_MAX);
    flag("cal_var_importance", params.calcVarImportance);
    whole("nactive_vars", params.nactiveVars, INT_MIN, INT_MAX);
    whole("max_num_of_tree_in_the_forest", params.maxTrees, 1, maxForestTrees);
    real("forest_accuracy", params.forestAccuracy, false);
    const auto share = preset.find("Training_Percentage");
    if (share != preset.end())
        trainingPercentage = file.number(*share, "Preset_Params Training_Percentage");
    if (!(trainingPercentage > 0 && trainingPercentage <= 1))
        trainingPercentage = 1.0f;
}

void TNModelTrainAlgo::openPairs()
{
    for (size_t i = 0; i < truthFiles.size(); ++i) {
        for (const std::string* path : {&truthFiles[i], &callFiles[i]}) {
            refuseUnseekableInput(*path);
            if (!checkVcfContigs(settings->ref, path->c_str(), true))
                throw std::invalid_argument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
            // A record where no shard reaches would be left out of the
            // training rows without a word.
            refuseRecordsOutsideReference(settings->ref, *path, name);
            caches.emplace_back(new VCFCache(path->c_str()));
            // A short line or a POS such as "44995x" was trained on as a
            // record: whole records only, in the engines' copies too.
            caches.back()->requireWholeRecords();
            headers.emplace_back(new VCFHeader);
            caches.back()->readHeader(*headers.back());
            TrainingSource source;
            source.cache = caches.back().get();
            source.header = headers.back().get();
            source.label = path == &truthFiles[i] ? 1 : 0;
            sources.push_back(source);
        }
    }
}

TNModelTrainAlgo::~TNModelTrainAlgo() {}

std::vector<std::string> TNModelTrainAlgo::derivedOutputFiles() const
{
    std::vector<std::string> out = {modelFile};
    if (tuning)
        out.push_back(tuningFile);
    return out;
}

std::vector<std::string> TNModelTrainAlgo::inputFiles() const
{
    std::vector<std::string> in = {paramFile, envString(kEnvModelSealingCert, "")};
    in.insert(in.end(), truthFiles.begin(), truthFiles.end());
    in.insert(in.end(), callFiles.begin(), callFiles.end());
    return in;
}

// ---- Collection ----

void TNModelTrainAlgo::init()
{
    model->reset();
}

Algo::Engine* TNModelTrainAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void TNModelTrainAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Result> owned(dynamic_cast<Result*>(result));
    if (owned)
        model->adoptResult(std::move(owned->rows));
}

TNModelTrainAlgo::Engine::Engine(EngineContext* context, TNModelTrainAlgo* algo)
    : Algo::Engine(context, algo), model(algo->model->clone())
{
    for (const auto& cache : algo->caches)
        caches.emplace_back(new VCFCache(*cache));
}

TNModelTrainAlgo::Engine::~Engine() {}

void TNModelTrainAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    for (auto& cache : caches)
        cache->setContig(context->shard.contig);
    model->reset();
}

void TNModelTrainAlgo::Engine::exec(Locus from, Locus to)
{
    for (size_t pair = 0; 2 * pair < caches.size(); ++pair) {
        entries.clear();
        for (int side = 0; side < 2; ++side) {
            VCFCache& cache = *caches[2 * pair + static_cast<size_t>(side)];
            lines.clear();
            cache.advance(from, to);
            cache.fetch(from, to, lines);
            // A line is collected once, in the step that holds its start.
            for (const VCFLine* line : lines)
                if (line->pos >= from && line->pos < to)
                    entries.push_back(Entry{line, static_cast<int>(2 * pair) + side, entries.size()});
        }
        // Ties keep their file order (the order they were listed in), as a
        // stable sort would, without the buffer stable_sort takes per call.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.line->pos != b.line->pos)
                return a.line->pos < b.line->pos;
            if (a.line->end != b.line->end)
                return a.line->end < b.line->end;
            if (a.tag != b.tag)
                return a.tag < b.tag;
            return a.order < b.order;
        });
        for (const Entry& e : entries)
            model->addLine(e.tag, *e.line);
    }
}

Algo::Result* TNModelTrainAlgo::Engine::endShard()
{
    std::unique_ptr<Result> r(new Result);
    r->rows.reset(model->makeResult());
    return r.release();
}

// ---- Training ----

void TNModelTrainAlgo::finish()
{
    for (int k = 0; k < 2; ++k) {
        fprintf(stderr, "Start building %s Model.\n", variantClasses[k]);
        trainModels(k);
    }
    if (tuning)
        writeOutput(tuningFile, tuningLog.str());
    static NamedTimer* timer = findNamedTimer("TNModelTrainWrite");
    TimerScope t(timer);
    writeModelFile();
}

void TNModelTrainAlgo::trainModels(int k)
{
    const ClassRows& rows = model->rows(k);
    const size_t n = rows.size();
    if (n == 0)
        THROW_ERROR(std::runtime_error, "%s: no training records of class %s\n", name.c_str(), variantClasses[k]);
    size_t positives = 0;
    for (const ClassRows::Block& block : rows.blockList())
        positives += static_cast<size_t>(std::count(block.labels.get(), block.labels.get() + block.rows, 1));
    if (positives == 0 || positives == n)
        THROW_ERROR(std::runtime_error, "%s: every training record of class %s has label %d: a forest needs both\n",
                    name.c_str(), variantClasses[k], positives ? 1 : 0);
    const std::vector<int32_t> labels = rows.labels();
    const int width = static_cast<int>(rows.width);
    const int activeVars = params.nactiveVars >= 1 ? params.nactiveVars
                                                   : static_cast<int>(std::ceil(std::sqrt(static_cast<double>(width))));
    const TrainingSplit split = splitTrainingRows(labels, trainingPercentage, shuffleRandom);
    refuseOneLabelSplit(k, split, n, positives);
    if (tuning) {
        logSplit(split, activeVars);
        tuningLog << "Dimension of X " << n << "," << width << "\n";
        tuningLog << "Dimension of Y " << n << ",1\n";
    }
    TrainedModel& trained = models[k];
    {
        static NamedTimer* timer = findNamedTimer("TNModelTrainForest");
        TimerScope t(timer);
        trainForest(k, rows, split.train, activeVars, trained);
    }
    trained.modelType = "RF";
    {
        static NamedTimer* timer = findNamedTimer("TNModelTrainCutoff");
        TimerScope t(timer);
        const std::vector<float> cutoffs = cutoffGrid();
        const std::vector<float> scores = evaluateCutoffs(trained, rows, labels, split.validation, cutoffs);
        trained.cutoff = chooseCutoff(cutoffs, scores);
        if (!split.test.empty()) {
            if (tuning)
                tuningLog << "Testing data performance:-------\n";
            evaluateCutoffs(trained, rows, labels, split.test, {trained.cutoff});
        }
    }
    // The class's rows are done with: the other class trains without them.
    model->releaseRows(k);
    if (tuning)
        tuningLog << "*******Best cutoff chosen is " << trained.cutoff << "\n";
    warnUnchosenCutoff(k, labels, split.validation);
    sealForest(k);
}

void TNModelTrainAlgo::warnUnchosenCutoff(int k, const std::vector<int32_t>& labels, const std::vector<int>& validation)
{
    // Every score of a validation part without both labels is NaN: the
    // cutoff stays 0 and the model filters none of the class's calls,
    // which the run would otherwise not show.
    size_t positives = 0;
    for (int row : validation)
        positives += labels[static_cast<size_t>(row)] == 1;
    if (positives > 0 && positives < validation.size())
        return;
    const size_t n = validation.size();
    const std::string part = n == 0 ? std::string("its validation part is empty")
                                    : "its validation part holds " + std::to_string(n) + (n == 1 ? " row" : " rows") +
                                          " of label " + (positives ? "1" : "0") + " only";
    const std::string text = formatMessage(
        "Warning: %s: the %s cutoff could not be chosen (%s): it stays %g, so the model passes every %s call",
        name.c_str(), variantClasses[k], part.c_str(), static_cast<double>(models[k].cutoff), variantClasses[k]);
    fprintf(stderr, "%s\n", text.c_str());
    if (tuning)
        tuningLog << text << "\n";
}

void TNModelTrainAlgo::refuseOneLabelSplit(int k, const TrainingSplit& split, size_t n, size_t positives) const
{
    // A training part without rows of both labels (a small share of a
    // small class, the rebalancing of such a part) trained the forest on
    // every row, the validation and test rows included, or on one label.
    if (split.trainPositives > 0 && split.trainNegatives > 0)
        return;
    const bool noTrue = split.drawnPositives == 0;
    THROW_ERROR(std::runtime_error,
                "%s: Training_Percentage %g leaves no %s %s row to train on\n"
                "the training part drew %zu of the %zu %s rows (%zu true, %zu false in all): raise "
                "Training_Percentage, or give more calls of each label\n",
                name.c_str(), static_cast<double>(trainingPercentage), noTrue ? "true" : "false", variantClasses[k],
                split.drawnPositives + split.drawnNegatives, n, variantClasses[k], positives, n - positives);
}

void TNModelTrainAlgo::logSplit(const TrainingSplit& split, int activeVars)
{
    if (split.rebalanced) {
        tuningLog << "WARNING: The input data are highly imbalanced."
                  << " Positive cases percentage is: " << split.positiveShare
                  << " This might lead to prediction failure."
                  << " The software will rebalance the training sample.\n";
        tuningLog << "REBALANCE: positive cases-" << split.trainPositives << " | negative cases-"
                  << split.trainNegatives << " | total-" << split.train.size() << "\n";
    }
    tuningLog << "Params used:"
              << " max depth: " << params.maxDepth << ", "
              << "min sample count: " << params.minSampleCount << ", "
              << "regression accuracy: " << params.regressionAccuracy << ", "
              << "use surrogates: " << params.useSurrogates << ", "
              << "max categories: " << params.maxCategories << ", "
              << "cal var importance: " << params.calcVarImportance << ", "
              << "nactive vars: " << activeVars << ", "
              << "max num of tree in the forest: " << params.maxTrees << ", "
              << "forest accuracy: " << params.forestAccuracy << ", "
              << "training sample number: " << split.train.size() << ", \n";
}

void TNModelTrainAlgo::trainForest(int k, const ClassRows& rows, const std::vector<int>& trainRows, int activeVars,
                                   TrainedModel& trained)
{
    // One matrix of the training part that every tree's training reads
    // (OpenCV's training data is a view of it, not a copy).
    cv::Mat trainSamples, trainResponses;
    gatherRows(rows, trainRows, trainSamples, trainResponses);
    thread_coop* pool = settings->pool;
    const int total = params.maxTrees;
    // One worker: the whole forest in one piece, from the first seed (the
    // forest as trained: its text read back is the same forest).
    if (!pool || pool->threadCount() <= 1) {
        trained.forest = ::trainForest(trainSamples, trainResponses, params, total, activeVars, treeSeeds[0]);
        return;
    }
    std::vector<TreePart> parts(static_cast<size_t>(total));
    const bool ownOutOfBag = params.calcVarImportance && plainValues(trainSamples);
    std::atomic<int> done{0};
    const int step = std::max(1, static_cast<int>(std::ceil(total * 0.1)));
    std::atomic<int> nextReport{step};
    std::mutex progress;
    std::vector<std::future<void>> futures;
    for (int t = 0; t < total; ++t) {
        const uint32_t treeSeed = treeSeeds[static_cast<size_t>(k * total + t)];
        futures.push_back(pool->submit([&, t, treeSeed] {
            TreePart& part = parts[static_cast<size_t>(t)];
            trainTreePart(part, trainSamples, trainResponses, params, activeVars, treeSeed, ownOutOfBag);
            const int count = ++done;
            if (count < nextReport.load())
                return;
            // Every threshold passed is reported once, in order, whichever
            // task passes it.
            std::lock_guard<std::mutex> lock(progress);
            while (nextReport.load() <= total && count >= nextReport.load()) {
                const int due = nextReport.load();
                fprintf(stderr, "progress %d%% \n", static_cast<int>(std::ceil(due * 100.0 / total)));
                nextReport = due >= total ? total + 1 : std::min(total, due + step);
            }
        }));
    }
    pool->waitAll(futures);
    static NamedTimer* timer = findNamedTimer("TNModelTrainJoin");
    TimerScope t(timer);
    joinTreeParts(k, parts, trained);
}

void TNModelTrainAlgo::joinTreeParts(int k, std::vector<TreePart>& parts, TrainedModel& trained)
{
    size_t taken = 0;
    for (const TreePart& part : parts)
        taken += part.sealed && part.layout.indent == parts[0].layout.indent;
    if (taken == parts.size()) {
        // The joined text, as mergeForestTexts splices it, goes to the
        // model's JSON; the flat nodes (which vote as OpenCV's own) score
        // the cutoffs, so OpenCV never reads it back.
        ForestTotals totals;
        for (const TreePart& part : parts)
            totals.add(part.layout);
        ModelSealer* sealer = new ModelSealer(settings->pool);
        forestJson[k].reset(sealer);
        const std::string head = joinedForestHead(parts[0].text, totals, parts[0].layout.indent);
        escapeJsonString(head.data(), head.size(),
                         [sealer](const char* data, size_t size) { sealer->append(data, size); });
        for (TreePart& part : parts) {
            sealer->append(std::move(*part.sealed));
            part.sealed.reset();
        }
        trained.flat = joinFlatForests(parts);
        return;
    }
    // Every part is written by the same OpenCV, so our reader takes all or
    // none; the texts of those it took are gone.
    if (taken > 0)
        throw std::runtime_error("Failed to train model");
    std::vector<std::string> texts;
    for (TreePart& part : parts)
        texts.push_back(std::move(part.text));
    trained.text = mergeForestTexts(texts);
    trained.forest = readForestText(trained.text);
}

std::vector<float> TNModelTrainAlgo::evaluateCutoffs(const TrainedModel& trained, const ClassRows& samples,
                                                     const std::vector<int32_t>& labels, const std::vector<int>& rows,
                                                     const std::vector<float>& cutoffs)
{
    std::vector<float> probs(rows.size());
    std::vector<int32_t> truth(rows.size());
    for (size_t k = 0; k < rows.size(); ++k)
        truth[k] = labels[static_cast<size_t>(rows[k])];
    thread_coop* pool = settings->pool;
    const auto predict = [&trained, &samples](const int* list, size_t count, float* out) {
        if (trained.flat.roots.empty()) {
            forestProbabilities(*trained.forest, samples, list, count, out);
            return;
        }
        for (size_t k = 0; k < count; ++k)
            out[k] = flatForestVotes(trained.flat, samples.row(static_cast<size_t>(list[k])));
    };
    if (!pool || pool->threadCount() <= 1) {
        predict(rows.data(), rows.size(), probs.data());
    } else {
        std::vector<std::future<void>> futures;
        for (size_t first = 0; first < rows.size(); first += predictionBatch) {
            const size_t count = std::min(predictionBatch, rows.size() - first);
            futures.push_back(
                pool->submit([&, first, count] { predict(rows.data() + first, count, probs.data() + first); }));
        }
        pool->waitAll(futures);
    }
    std::vector<float> scores;
    for (float cutoff : cutoffs) {
        const Confusion c = confusionAt(probs, truth, cutoff);
        const float score = c.youden();
        scores.push_back(score);
        if (!tuning)
            continue;
        const float sensitivity = static_cast<float>(c.tp) / static_cast<float>(c.tp + c.fn);
        const float specificity = static_cast<float>(c.tn) / static_cast<float>(c.tn + c.fp);
        const float precision1 = static_cast<float>(c.tp) / static_cast<float>(c.tp + c.fp);
        const float precision0 = static_cast<float>(c.tn) / static_cast<float>(c.tn + c.fn);
        tuningLog << "============prediction: TP " << c.tp << ", TN " << c.tn << ", FP " << c.fp << ", FN " << c.fn
                  << "\n"
                  << "============cutoff is  " << cutoff << "\n"
                  << "============performance is " << score << "\n"
                  << "1-PRECISION " << precision1 << "\n"
                  << "1-RECALL " << sensitivity << "\n"
                  << "1-Fscore " << 2 * sensitivity * precision1 / (sensitivity + precision1) << "\n"
                  << "0-PRECISION " << precision0 << "\n"
                  << "0-RECALL " << specificity << "\n"
                  << "0-Fscore " << 2 * specificity * precision0 / (specificity + precision0) << "\n";
    }
    return scores;
}

// ---- The model file ----

void TNModelTrainAlgo::writeOutput(const std::string& path, const std::string& text)
{
    FILE* out = openStagedFile(path, "w");
    if (!out)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(),
                    std::strerror(errno));
    bool failed =
        std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0 || std::ferror(out);
    int error = errno;
    if (std::fclose(out) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) {
        discardOutput(path);
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(),
                    std::strerror(error));
    }
    completeOutput(path);
}

void TNModelTrainAlgo::sealForest(int k)
{
    // Deep trees on many rows make texts of hundreds of megabytes: the text
    // streams from OpenCV's writer through the escaping into the sealer,
    // and the two classes' forests are never held together. A forest
    // joined from parts on the pool is in its sealer already.
    TrainedModel& trained = models[k];
    if (!forestJson[k]) {
        ModelSealer* sealer = new ModelSealer(settings->pool);
        forestJson[k].reset(sealer);
        const auto append = [sealer](const char* data, size_t size) { sealer->append(data, size); };
        if (trained.text.empty())
            streamForestText(*trained.forest,
                             [&append](const char* data, size_t size) { escapeJsonString(data, size, append); });
        else
            escapeJsonString(trained.text.data(), trained.text.size(), append);
    }
    trained.forest.release();
    std::string().swap(trained.text);
    trained.flat = FlatForest();
}

void TNModelTrainAlgo::writeModelFile()
{
    // The JSON as nlohmann-json's dump() writes the whole model (keys in
    // byte order), around the forests' texts deflated already.
    ModelSealer sealer(settings->pool);
    int order[2] = {0, 1};
    if (std::strcmp(variantClasses[1], variantClasses[0]) < 0)
        std::swap(order[0], order[1]);
    sealer.append("{\"Models\":{");
    for (int i = 0; i < 2; ++i) {
        const int k = order[i];
        const TrainedModel& trained = models[k];
        const nlohmann::json entry = {
            {"cutoff", static_cast<double>(trained.cutoff)},
            {"ModelType", trained.modelType},
            {trained.modelType, ""},
            {"Features", joinFeatures(k == 0 ? snpFeatures : indelFeatures)},
        };
        const std::string text = entry.dump();
        // Quotes inside strings are escaped, so the forest's key with its
        // empty value is found once, where the forest's text goes.
        const std::string key = nlohmann::json(trained.modelType).dump() + ":\"";
        const size_t at = text.find(key + "\"") + key.size();
        sealer.append(i ? "," : "");
        sealer.append(nlohmann::json(variantClasses[k]).dump() + ":");
        sealer.append(text.data(), at);
        sealer.append(std::move(*forestJson[k]));
        forestJson[k].reset();
        sealer.append(text.data() + at, text.size() - at);
    }
    sealer.append("}}");
    writeOutput(modelFile, modelFileText(sealer.finish()));
}
