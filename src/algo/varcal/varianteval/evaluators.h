#ifndef ALGO_VARCAL_EVALUATORS_H
#define ALGO_VARCAL_EVALUATORS_H

// The evaluators of VariantEvaluator, in their fixed report order. Each
// keeps its counters in the cells of a cell table, created at the first
// pair it counts there, and prints one table of the report. Those that
// print the processed-loci count read it through `processedLoci` (the
// algorithm's merged totals), so it must outlive them.

#include <memory>
#include <vector>

#include "algo/varcal/varianteval/evaltypes.h"

std::vector<std::unique_ptr<VariantEvalTypes::Evaluator>> makeVariantEvaluators(const uint64_t* processedLoci);

#endif
