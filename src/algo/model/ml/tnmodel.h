#ifndef ALGO_MODEL_ML_TNMODEL_H
#define ALGO_MODEL_ML_TNMODEL_H

// The trained filter of tumor/normal calls: one random forest per variant
// class ("SNP", "INDEL"), each with its feature expressions and probability
// cutoff, read from a sealed model file (sealedmodel.h) and compiled against
// the input VCF's header. apply scores one input line: the output record
// gets INFO "ML_PROB" (the share of the class forest's trees voting 1, "%.2f")
// and FILTER "MLrejected" when the probability is not above the cutoff, or
// "PASS" when it is and the line had no filter ("PASS" and "." count as
// none). The class is SNP when REF and the first ALT allele are one base
// each, else INDEL (no ALT allele included).
//
// Features are evaluated on the line as training reads them (QUAL "." is
// 0), so a model sees at application what it was trained on; missing values
// become missingFeatureValue in both. After loading, the model set is only
// read: engines share one.

#include <memory>
#include <string>
#include <vector>

#include "algo/model/ml/foresttext.h"
#include "algo/model/ml/variantexpression.h"

class VCFHeader;
class VCFRecord;
struct VCFLine;

// The variant classes, in the order of the models, expression lists and the
// model file: index 0 "SNP", 1 "INDEL".
extern const char* const variantClasses[2];

// The value a missing feature (NaN) takes in training and applying alike:
// the forests take no missing-value mask.
constexpr float missingFeatureValue = -1e30f;
float featureValue(double value);

// The class of a record: 0 (SNP) when REF and the first ALT are one base.
int variantClassOf(const char* ref, const char* alt);

// Cuts a "Features" text at every "," (an empty text gives none; a comma at
// the end gives no further expression).
std::vector<std::string> splitFeatures(const std::string& text);

// A forest read by the library that trained it (OpenCV, in the module
// tv_modelforest.so), for the texts readFlatForest does not take.
class LibraryForest {
public:
    virtual ~LibraryForest() {}
    // The share of the trees voting 1 for this row of `features` floats.
    virtual float probability(const float* row, int features) const = 0;
};
// Reads the forest under "my_model" of a text; throws std::runtime_error
// "Failed to load the model file." when it holds none.
using LibraryForestReader = LibraryForest* (*)(const std::string& text, int features);
// Where the library's objects are linked in (tests, the training module),
// they register their reader; elsewhere the module is loaded for it.
void registerLibraryForestReader(LibraryForestReader reader);
extern "C" LibraryForest* tvReadLibraryForest(const std::string& text, int features);

struct ClassModel {
    // The forest as read by our own reader, else by the library.
    FlatForest flat;
    std::unique_ptr<LibraryForest> library;
    std::vector<std::string> features;
    float cutoff = 0;
    std::string modelType;
};

class TNModel {
public:
    // The header of the one input VCF; it must outlive the model set.
    explicit TNModel(const VCFHeader& header);
    ~TNModel();

    // Reads, opens and parses a model file. Throws std::runtime_error
    // "Failed to load the model file." when the file cannot be read or a
    // forest cannot be loaded, the sealing layer's texts, the JSON
    // reader's exceptions, and an expression error followed by ". Please
    // use Tarvesim Somalux tumor/normal vcf as input.".
    void loadModelFile(const std::string& path);
    void parseModels(const std::string& json);

    // Fills the record from the line and scores it.
    void apply(const VCFLine& line, VCFRecord& record) const;
    // The forest's probability for class c of these feature values.
    float probability(int c, const std::vector<double>& values) const;

    std::vector<ClassModel> models;

private:
    const VCFHeader& header;
    std::vector<std::unique_ptr<VariantExpression>> expressions;
};

#endif
