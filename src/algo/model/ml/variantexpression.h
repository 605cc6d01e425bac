#ifndef ALGO_MODEL_ML_VARIANTEXPRESSION_H
#define ALGO_MODEL_ML_VARIANTEXPRESSION_H

// A list of feature expressions (expressionast.h) compiled to byte code bound
// to the INFO and FORMAT declarations of one VCF header, and its evaluator,
// which turns one VCF line (read in place, as the training collector does) or
// one VCFRecord (as the model set does) into one double per expression. The
// model set and the training collector compile their feature lists once and
// evaluate every record with them.
//
// Every error is found while compiling and thrown as std::runtime_error:
// "Failed to parse expression TEXT" (also for a byte outside 7-bit ASCII),
// the parser's "boost::spirit::qi::expectation_failure: expected WHAT at
// character N of "TEXT"" (expressionast.h), "Failed to compile
// expression TEXT" (also for parentheses nested deeper than
// maxExpressionNesting, and for an expression that would need more than
// evaluationStackSize values on the stack at once), then, binding the
// fields in key order (references without a sample index first, then by
// sample, name and subscript), "Unknown info field NAME", "Unknown genotype
// field NAME", "Invalid sample index K", "Non-numeric field NAME" (also for
// a declaration without Type), "Subscript for scalar field NAME" and
// "Subscript out of bound for array field NAME" (a declaration without
// Number accepts any subscript). Every expression is parsed and compiled
// before any name is bound.
//
// Evaluation never fails: missing data gives NaN, a value that is not a
// number reads as 0 ("." too), a division by zero (either sign, any
// dividend) gives 0.5, and "%" is std::fmod. Sample values beyond the
// FORMAT keys, and sample columns beyond the header's samples, are ignored.
// The evaluator is not changed after construction: threads share one, each
// passing its own output vector; the scratch of an evaluation (its stack and
// field values) is the calling thread's, reused from record to record.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/model/ml/expressionast.h"

class VCFHeader;
class VCFRecord;
struct VCFLine;

// Values one evaluation may hold on its stack at once.
constexpr int evaluationStackSize = 4096;

class VariantExpression {
public:
    class Evaluator {
    public:
        virtual ~Evaluator() = default;
        // out is cleared and receives one value per expression, in the
        // order of the list; always true.
        virtual bool evaluate(const VCFLine& line, std::vector<double>& out) const = 0;
        virtual bool evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
    };

    // The header must outlive this object (evaluation reads its sample
    // names). Throws as the file comment says; nothing stays allocated.
    VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions);
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    const std::unique_ptr<Evaluator> evaluator;
};

// The byte code machine. A word of opcode, followed by one operand word for
// code_const (index into constants) and code_load (variable slot).
enum ExpressionOpcode : int32_t {
    code_neg = 0,
    code_add = 1,
    code_sub = 2,
    code_mul = 3,
    code_div = 4,
    code_percent = 5,
    code_const = 6,
    code_load = 7,
    code_return = 8,
};

// Key order of field references: without sample before with, samples
// ascending; then name by bytes; then without subscript before with,
// subscripts ascending.
struct VariableOrder {
    bool operator()(const ast::variable& a, const ast::variable& b) const;
};

class BoostSpiritEvaluator : public VariantExpression::Evaluator {
public:
    BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& expressions);

    bool evaluate(const VCFLine& line, std::vector<double>& out) const override;
    bool evaluate(const VCFRecord& record, std::vector<double>& out) const override;

    // Distinct field references: each is read once per record.
    size_t slotCount() const { return variables.size(); }

    // One reference of a field: sample index (-1 for INFO), subscript (-1
    // for the sum of all values) and the slot it fills.
    struct FieldRef {
        int64_t sample;
        int64_t subscript;
        int32_t slot;
    };
    struct FieldRefs {
        std::vector<FieldRef> info;
        std::vector<FieldRef> format;
    };

private:
    // A slot of the lookup table from a key's text to its references.
    struct FieldSlot {
        const char* name = nullptr;  // a key of fieldIndex; null when free
        size_t length = 0;
        const FieldRefs* refs = nullptr;
    };

    void compileAll(const std::vector<std::string>& expressions);
    void bindToHeader();
    void buildFieldTable();
    const FieldRefs* findField(const char* key, size_t length, uint32_t hash) const;
    void fillFromLine(const VCFLine& line, double* values) const;
    void fillFormatFromLine(const VCFLine& line, double* values) const;
    void fillFromRecord(const VCFRecord& record, double* values) const;
    double run(int32_t entry, const double* values, double* stack) const;
    void runAll(const double* values, std::vector<double>& out) const;

    const VCFHeader& header;
    std::vector<int32_t> code;
    std::vector<double> constants;
    std::map<ast::variable, int32_t, VariableOrder> variables;
    std::vector<int32_t> entries;
    // Field name to its INFO and FORMAT references (everything but QUAL).
    std::map<std::string, FieldRefs, std::less<>> fieldIndex;
    // The same names in an open-addressing table (a power of two long, at
    // most a quarter full), so a line's keys are found by one hash each.
    std::vector<FieldSlot> fieldTable;
    // Tells this evaluator's cached FORMAT keys from another's (a later
    // evaluator may take the address of one destroyed).
    const uint64_t serial;
    std::vector<int32_t> qualSlots;
    // Sample columns a line must be read up to: highest sample index + 1.
    size_t samplesReferenced = 0;
};

#endif
