#ifndef TESTS_ALGO_TNSV_PIPELINE_SVTESTUTIL_H
#define TESTS_ALGO_TNSV_PIPELINE_SVTESTUTIL_H

// Helpers of the structural-variant pipeline tests: points packed from
// texts, letters of packed bases, and the paths of the text model
// (svseq_model.py) and of the shared small data set.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "common/shell.h"

namespace svtest {

// What `write` prints to a FILE*, as a string.
template <class F>
std::string captured(F write)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    write(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The tab-separated fields of a line, empty ones included.
inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    return f;
}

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
    return std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/svseq_model.py";
}

// Runs the model with `args`, feeding it `input`; its standard output.
inline std::string runModel(const std::string& args, const std::string& inputPath = "")
{
    return runCommand("/usr/bin/python3 " + shellQuote(modelScript()) + " " + args +
                      (inputPath.empty() ? "" : " < " + shellQuote(inputPath)));
}

}  // namespace svtest

#endif
