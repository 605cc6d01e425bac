#ifndef TESTS_ALGO_TNSV_SVTESTUTIL_H
#define TESTS_ALGO_TNSV_SVTESTUTIL_H

// Helpers of the structural-variant pipeline tests: points packed from
// texts, letters of packed bases, and the paths of the text model
// (svseq_model.py) and of the shared small data set.

#include <string>

#include "algo/TNsv/packedsequence.h"
#include "algo/TNsv/svrecords.h"
#include "common/shell.h"

namespace svtest {

inline tnsv::PointMtStruct makePoint(tnsv::SequenceWordPool& pool, char side, const std::string& clip,
                                     const std::string& anchor, uint32_t position = 1000)
{
    tnsv::PointMtStruct p;
    p.seq.orientation = side;
    tnsv::packSequenceParts(p.seq, clip, anchor, pool);
    p.position = position;
    return p;
}

// Letters of `count` bases from base `from`, read one at a time.
inline std::string lettersOf(const tnsv::BASE_BIN_TYPE* words, size_t from, size_t count)
{
    std::string s;
    for (size_t i = from; i < from + count; ++i)
        s += "ACGT"[(words[i / 32] >> (2 * (i % 32))) & 3];
    return s;
}

inline std::string modelScript()
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/svseq_model.py";
}

// Runs the model with `args`, feeding it `input`; its standard output.
inline std::string runModel(const std::string& args, const std::string& inputPath = "")
{
    return runCommand("/usr/bin/python3 " + shellQuote(modelScript()) + " " + args +
                      (inputPath.empty() ? "" : " < " + shellQuote(inputPath)));
}

inline std::string smallKit()
{
    return std::string(TV_SOURCE_DIR) + "/../shared/bench/data-small";
}

}  // namespace svtest

#endif
