#ifndef TESTS_ALGO_CNV_CNVTESTKIT_H
#define TESTS_ALGO_CNV_CNVTESTKIT_H

// Shared pieces of the copy-number tests: numpy's answers through
// numpy_model.py, and matrices of random values.

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "algo/cnv/matrix.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

inline std::string cnvTestSource(const std::string& rel)
{
    return sourcePath("tests/algo/cnv/" + rel);
}

// SCRIPT KIND IN OUT, a model of this folder, on `input` (one OpenBLAS
// thread: its bits differ between thread counts).
inline nlohmann::json pythonModel(const std::string& script, const std::string& kind, const nlohmann::json& input)
{
    ScratchDir d("cnv-numpy");
    writeWhole(d.path("in.json"), input.dump());
    runCommand("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " + shellQuote(cnvTestSource(script)) + " " + kind + " " +
               shellQuote(d.path("in.json")) + " " + shellQuote(d.path("out.json")));
    return nlohmann::json::parse(readWhole(d.path("out.json")));
}

// numpy_model.py KIND on `input`; its "result" and "percents".
inline nlohmann::json numpyModel(const std::string& kind, const nlohmann::json& input)
{
    return pythonModel("numpy_model.py", kind, input);
}

inline nlohmann::json matrixJson(const Matrix& m)
{
    nlohmann::json values = nlohmann::json::array();
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            values.push_back(m.get(i, j));
    return {{"rows", m.rows}, {"cols", m.cols}, {"values", values}};
}

// Relative closeness for values computed in another summation order.
inline bool closeTo(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

#endif
