#include <gtest/gtest.h>

#include <string>

#include "e2e/e2eutil.h"

// `driver -h --algo NAME` prints the algorithm's usage text to standard error
// and ends with status 0. The texts of the algorithms below are kept whole in
// tests/e2e/data/usage/NAME.txt (their synopsis, the "Options for" or "Algo
// options" line and every documented option in table order, as the option
// printer lays them out); TNsv, an internal algorithm, prints none.

namespace {

TEST(AlgoUsage, TextsOfTheCallersAndTheirTools)
{
    const char* const names[] = {
        "VarCal",  "ApplyVarCal", "VariantEvaluator",        "TNsv",         "SVSolver",     "RAzizazuvizu",
        "Somalux", "TNsnv",       "ContaminationAssessment", "TNModelApply", "TNModelTrain", "CNV",
        "TNcnv",
    };
    for (const char* name : names) {
        const DriverRun r = driver(std::string("-h --algo ") + name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        const std::string expected = std::string(name) == "TNsv"
                                         ? ""
                                         : readWhole(sourcePath("tests/e2e/data/usage/" + std::string(name) + ".txt"));
        EXPECT_EQ(r.err, expected) << name;
    }
}

}  // namespace
