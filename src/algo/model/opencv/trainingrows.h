#ifndef ALGO_MODEL_OPENCV_TRAININGROWS_H
#define ALGO_MODEL_OPENCV_TRAININGROWS_H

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

// The rows of one variant class: `width` 32-bit feature values per row
// (a missing value already the training sentinel, as featureValue makes
// it) and a label, in blocks written once where they stay: a shard's blocks
// leave its engine and join the run's rows without a copy, and every block
// but a shard's last is full (the last is cut to its rows), so what the rows
// report is what they hold.
struct ClassRows {
    static constexpr size_t blockRows = 512;
    struct Block {
        size_t rows = 0, capacity = 0;
        std::unique_ptr<float[]> values;
        std::unique_ptr<int32_t[]> labels;
    };

    size_t width = 0;

    size_t size() const { return count; }
    // Row i's values (width of them); a binary search over the blocks.
    const float* row(size_t i) const;
    int32_t label(size_t i) const;
    // Every label, in row order.
    std::vector<int32_t> labels() const;
    // Room for one more row, labelled `label`: its width values go there.
    float* addRow(int32_t label);
    // Cuts the last block to its rows (a shard's end).
    void trim();
    void clear();
    // Takes other's blocks after these (other is left empty).
    void take(ClassRows& other);
    void copyFrom(const ClassRows& other);
    int64_t bytes() const;
    const std::vector<Block>& blockList() const { return blocks; }

private:
    std::vector<Block> blocks;
    // starts[b]: the index of block b's first row.
    std::vector<size_t> starts;
    size_t count = 0;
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
    // The shard's rows, their blocks as they were written; the clone keeps
    // nothing for the next shard.
    Result* makeResult() override;
    void mergeResult(const Result* result) override;
    // mergeResult without a copy: the shard's blocks join the rows.
    void adoptResult(std::unique_ptr<Result> result);
    std::string summary() const override { return ""; }

    // All rows merged so far, in merge order.
    const ClassRows& rows(int c) const { return collected.classes[c]; }
    // Lets a class's rows go once they are no longer needed.
    void releaseRows(int c) { collected.classes[c].clear(); }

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
    Rows collected;
    std::vector<double> values;
};

#endif
