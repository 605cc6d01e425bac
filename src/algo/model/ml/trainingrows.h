#ifndef ALGO_MODEL_ML_TRAININGROWS_H
#define ALGO_MODEL_ML_TRAININGROWS_H

// The training row collector of "TNModelTrain": for every record of an
// input VCF one row of feature values (the expressions of its variant
// class, NaN for missing data) and one label, 1 when the record matches the
// last truth record of its pair seen before it (overlapping, with the same
// REF and ALT texts). Engines feed it the lines of each step, pair by pair,
// sorted by position, end and tag (the truth file's tag 2p before the input
// file's 2p + 1), so a truth record labels an input record at the same
// place. A clone per engine shares the master's compiled expressions; each
// shard's rows leave as a Rows result and are appended to the master in
// shard order.
//
// The truth slots are cleared at every shard start: a truth record of one
// shard never labels a record of another, so the labels do not depend on
// which worker ran which shard.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/model/ml/variantmodel.h"

class VCFCache;
class VCFHeader;
class VariantExpression;

// One opened VCF of the training pairs: truth of pair p at 2p (label 1),
// input of pair p at 2p + 1 (label 0).
struct TrainingSource {
    VCFCache* cache = nullptr;
    const VCFHeader* header = nullptr;
    int label = 0;
};

// The rows of one variant class, row-major (width values per row).
struct ClassRows {
    size_t width = 0;
    std::vector<double> values;
    std::vector<int32_t> labels;

    size_t size() const { return labels.size(); }
    const double* row(size_t i) const { return values.data() + i * width; }
    void clear();
    void append(const ClassRows& other);
};

// The training class of a record: 0 (SNP) when REF and the whole ALT text
// are one base each ("A" to "G,T" is INDEL), else 1 (INDEL); an ALT of "."
// is INDEL, as the scoring model classes it.
int trainingClassOf(const char* ref, const char* alt);

class TNModelTrain : public VariantModel {
public:
    struct Rows : public VariantModel::Result {
        ClassRows classes[2];
        int64_t memoryFootprint() const override;
    };

    // The master: compiles the SNP and INDEL lists against every input
    // file's header. Throws the compiler's std::runtime_error followed by
    // ". Please use Tarvesim Somalux tumor/normal vcf as input.".
    TNModelTrain(const std::vector<TrainingSource>& sources, const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures);

    VariantModel* clone() const override;
    void addLine(int tag, const VCFLine& line) override;
    bool apply(const VCFLine&, VCFRecord&) override { return false; }
    // Empties the rows and the truth slots (init and every shard start).
    void reset() override;
    // The shard's rows, copied out at their exact size (what the result
    // reports is what it holds); the clone keeps its room for the next
    // shard instead of growing it anew.
    Result* makeResult() override;
    void mergeResult(const Result* result) override;
    // mergeResult without a copy: the shard's rows are kept as they are.
    void adoptResult(std::unique_ptr<Result> result);
    std::string summary() const override { return ""; }

    // All rows merged so far, in merge order: the shards' parts are joined
    // into one block, at its final size, when first asked for.
    const ClassRows& rows(int c) const;

private:
    struct TruthSlot {
        bool held = false;
        int label = 0;
        uint32_t start = 0, end = 0;
        std::string ref, alt;
    };
    typedef std::vector<std::unique_ptr<VariantExpression>> ExpressionList;

    TNModelTrain(std::shared_ptr<const ExpressionList> expressions, size_t pairs, const size_t widths[2]);

    // Two per pair: SNP and INDEL lists of the pair's input file.
    std::shared_ptr<const ExpressionList> expressions;
    std::vector<TruthSlot> slots;
    size_t widths[2];
    mutable Rows collected;
    mutable std::vector<std::unique_ptr<Result>> parts;
    std::vector<double> values;
};

#endif
