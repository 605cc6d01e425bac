/*
 * Loads a pair of trained forests, one for SNPs and one for all other variants, and uses them to
 * score and filter VCF records. Loading unwraps the model file to JSON, reads a cutoff, a feature
 * list and a forest per class, then builds the expressions that compute those features. Scoring
 * picks the class of a line, evaluates its features, runs the forest and turns the result into an
 * INFO value and a filter. Loading must succeed before the first record is scored, since the
 * expressions exist only afterwards.
 */
#include "algo/model/ml/tnmodel.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/ml/sealedmodel.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/programpath.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

// The order matters: the positions here are the values variantClassOf returns and the indexes of
// both models and expressions.
const char* const variantClasses[2] = {"SNP", "INDEL"};

namespace {

// Per-thread scratch of scoring: the feature values and the forest's input
// row.
struct ScoringScratch {
    std::vector<double> values;
    std::vector<float> row;
};

// Each thread gets its own buffers, which keep the contents of the previous record, so users must
// resize or refill them before reading.
ScoringScratch& scoringScratch()
{
    thread_local ScoringScratch scratch;
    return scratch;
}

LibraryForestReader registeredReader = nullptr;

// The forest of a text: read here when our reader takes it, else by the
// library, whose module is loaded then.
void readForest(const std::string& text, int features, ClassModel& model)
{
    // Success leaves model.flat with roots, which is how probability later knows not to use the
    // library forest.
    if (readFlatForest(text.data(), text.size(), features, model.flat))
        return;
    LibraryForestReader reader = registeredReader;
    if (!reader) {
        std::string where, why;
        void* entry = moduleEntry("tv_modelforest.so", "tvReadLibraryForest", where, why);
        if (!entry)
            THROW_ERROR(std::runtime_error, "Failed to load the model module %s: %s\n", where.c_str(), why.c_str());
        // The cast is unchecked, so the module's entry must have exactly the signature of
        // LibraryForestReader.
        reader = reinterpret_cast<LibraryForestReader>(entry);
    }
    model.library.reset(reader(text, features));
}

}  // namespace

float featureValue(double value)
{
    return std::isnan(value) ? missingFeatureValue : static_cast<float>(value);
}

// Returns 0 for SNP and 1 for everything else, judging by the first ALT allele alone: "A" with
// "G,TT" gives 0, while "A" with "AT", "AG" with "A", or an ALT of "." gives 1.
int variantClassOf(const char* ref, const char* alt)
{
    size_t altLength = std::strcspn(alt, ",");
    bool noAlt = std::strcmp(alt, ".") == 0 || *alt == 0;
    return std::strlen(ref) == 1 && !noAlt && altLength == 1 ? 0 : 1;
}

// Empty names between commas are kept but one after a final comma is not: "a,,b" gives three
// entries, "a,b," gives two, and an empty text gives none.
std::vector<std::string> splitFeatures(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        out.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

TNModel::TNModel(const VCFHeader& h) : models(2), header(h) {}

TNModel::~TNModel() = default;

void TNModel::loadModelFile(const std::string& path)
{
    std::string bytes;
    if (!readModelFileBytes(path, bytes))
        throw std::runtime_error("Failed to load the model file.");
    std::string json = modelFileEnvelope(bytes);
    try {
        openSealedModel(json);
    } catch (const std::runtime_error& e) {
        // A file sealed for another key fails in its first step; the fixed
        // text names neither the file nor the key. Failures of the key
        // itself name their setting already.
        std::string text = e.what();
        if (text.find(kEnvModelOpeningKey) != std::string::npos)
            throw;
        // The fixed texts end in "\n", which would split the message once more words are joined to
        // it.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        throw std::runtime_error(text + ": model file " + path + ", opened with " + modelOpeningKeySource() +
                                 ": sealed for another key, or damaged\n");
    }
    parseModels(json);
}

void TNModel::parseModels(const std::string& text)
{
    nlohmann::json root = nlohmann::json::parse(text);
    for (int c = 0; c < 2; ++c) {
        nlohmann::json& m = root["Models"][variantClasses[c]];
        ClassModel& model = models[static_cast<size_t>(c)];
        model.cutoff = m["cutoff"].get<float>();
        // The type doubles as the key under which the class object stores its forest text.
        model.modelType = m.contains("ModelType") ? m["ModelType"].get<std::string>() : "RF";
        // A class's own list wins over the shared one at the root; its order fixes the order of
        // the forest's inputs.
        model.features = splitFeatures(m.contains("Features") ? m["Features"].get<std::string>()
                                                              : root["Features"].get<std::string>());
        readForest(m[model.modelType].get<std::string>(), static_cast<int>(model.features.size()), model);
    }
    expressions.clear();
    for (int c = 0; c < 2; ++c) {
        try {
            expressions.emplace_back(new VariantExpression(header, models[static_cast<size_t>(c)].features));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) +
                                     ". Please use Tarvesim Somalux tumor/normal vcf as input.");
        }
    }
}

void registerLibraryForestReader(LibraryForestReader reader)
{
    registeredReader = reader;
}

float TNModel::probability(int c, const std::vector<double>& values) const
{
    const ClassModel& model = models[static_cast<size_t>(c)];
    std::vector<float>& row = scoringScratch().row;
    row.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        row[i] = featureValue(values[i]);
    if (!model.flat.roots.empty())
        return flatForestVotes(model.flat, row.data());
    return model.library->probability(row.data(), static_cast<int>(row.size()));
}

void TNModel::apply(const VCFLine& line, VCFRecord& record) const
{
    recordFromLine(line, header.samples, record);
    // "PASS" is no filter: a rejected record carries "MLrejected" alone.
    if (record.filters.size() == 1 && record.filters[0] == "PASS")
        record.filters.clear();
    int c = variantClassOf(line.getRef(), line.getAlt());
    ScoringScratch& scratch = scoringScratch();
    expressions[static_cast<size_t>(c)]->evaluator->evaluate(line, scratch.values);
    float p = probability(c, scratch.values);
    record.addInfoDouble("ML_PROB", p);
    // The comparison is strict: with a cutoff of 0.5, a score of exactly 0.5 is rejected. A record
    // that passes but already carries another filter keeps it and gains no "PASS".
    if (static_cast<double>(p) > static_cast<double>(models[static_cast<size_t>(c)].cutoff)) {
        if (record.filters.empty())
            record.addFilter("PASS");
    } else {
        record.addFilter("MLrejected");
    }
}
