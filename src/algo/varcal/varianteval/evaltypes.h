#ifndef ALGO_VARCAL_EVALTYPES_H
#define ALGO_VARCAL_EVALTYPES_H

// The types VariantEvaluator hands to its stratifiers and evaluators, known
// as VariantEvaluator::TrackRecord, ::SitePair, ::Evaluation, ::Stratifier,
// ::Evaluator and ::Column (the algorithm derives from this holder), kept
// apart so the record tests and the evaluators need not see the algorithm.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct VCFLine;

struct VariantEvalTypes {
    // One VCF line as one track sees it. The views point into the cached
    // line (or at a symbolic allele's one-byte code) and stay valid while
    // the line does.
    struct TrackRecord {
        const VCFLine* line = nullptr;  // null: this half holds no record
        int32_t track = -1;
        // Kinds of the ALT alleles that differ from REF: 1 SNP, 2 length
        // change, 4 MNP, 8 symbolic; several bits for a mixed site.
        int32_t typeFlags = 0;
        int32_t alleleCount = 0;  // ALT alleles other than "."
        const char* ref = "";
        int32_t refLength = 0;
        const char* alt = "";  // the first ALT allele
        int32_t altLength = 0;
    };

    // What stratifiers and evaluators see; never both halves empty.
    struct SitePair {
        TrackRecord eval;
        TrackRecord comp;
    };

    // The counters of one evaluator in one cell.
    class Evaluation {
    public:
        virtual ~Evaluation() {}
        // Bytes held, for the result's footprint.
        virtual size_t bytes() const = 0;
    };

    class Stratifier {
    public:
        virtual ~Stratifier() {}
        virtual const char* name() const = 0;
        virtual const std::vector<std::string>& strata() const = 0;
        // Sizes `bits` to the strata and sets exactly those of the pair.
        virtual void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const = 0;
    };

    struct Column {
        const char* name;
        const char* format;  // the table format line's text, not the print format
    };

    // Stateless after construction: update runs on every engine at once.
    class Evaluator {
    public:
        virtual ~Evaluator() {}
        virtual const char* name() const = 0;
        virtual const char* description() const = 0;
        // Counts the pair into *cell, creating the counters when it first
        // counts something there.
        virtual void update(Evaluation** cell, const SitePair& pair) const = 0;
        // Adds *source into *target (both hold counters); an evaluator may
        // exchange the two first. What *source holds afterwards is the
        // caller's.
        virtual void merge(Evaluation** target, Evaluation** source) const = 0;
        virtual const std::vector<Column>& columns() const = 0;
        virtual int rowCount() const { return 1; }
        // The values of one row, each after a TAB.
        virtual void print(FILE* out, const Evaluation* counters, int row) const = 0;
    };
};

#endif
