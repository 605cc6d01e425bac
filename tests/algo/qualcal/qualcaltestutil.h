#ifndef TESTS_ALGO_QUALCAL_QUALCALTESTUTIL_H
#define TESTS_ALGO_QUALCAL_QUALCALTESTUTIL_H

// Helpers of the recalibration tests: the Python models next to them and
// counting tables filled with chosen counts.

#include <cstdio>
#include <random>
#include <string>

#include "algo/qualcal/alignqualbase.h"
#include "readdata/scratchfiles.h"

inline std::string qualcalTestFile(const std::string& name)
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/qualcal/" + name;
}

// Runs the model script with `args`, feeding `input`; fails the test on a
// non-zero status.
inline std::string runModel(const std::string& args, const std::string& input, const ScratchDir& dir)
{
    std::string in = dir.path("model.in");
    writeWhole(in, input);
    int status = 0;
    std::string out =
        runCommand("/usr/bin/python3 " + qualcalTestFile("recal_model.py") + " " + args + " < " + in, &status);
    if (status != 0)
        ADD_FAILURE() << "model " << args << " failed: " << out;
    return out;
}

// Adds observations and errors (in error units) to one cell.
inline void addCount(AlignQualBase& t, int rg, int64_t cell, int64_t obs, double errors)
{
    QCalCount& c = t.cells(rg)[cell];
    c.observations += obs;
    c.errors += static_cast<int64_t>(errors * kErrorScale);
}

// Random counts in quality, context and cycle cells of every event of
// read group `rg`, with the read-group cells their sums; errors are
// multiples of 1/4 so that two decimals keep them exactly.
inline void fillRandom(AlignQualBase& t, int rg, std::mt19937_64& rng, int cellsPerEvent)
{
    for (int e = 0; e < kRecalEvents; ++e) {
        for (int i = 0; i < cellsPerEvent; ++i) {
            int q = static_cast<int>(rng() % 59) + (e == EVENT_MISMATCH ? 2 : 35);
            int64_t obs = static_cast<int64_t>(rng() % 100000) + 1;
            double errors = static_cast<double>(rng() % static_cast<uint64_t>(obs * 4 / 10 + 1)) / 4;
            int ctx = static_cast<int>(rng() % static_cast<uint64_t>(t.contextKeys(e) - 1));
            int cyc = static_cast<int>(rng() % static_cast<uint64_t>(t.cycleKeys() - 1));
            addCount(t, rg, t.blockOffset(e), obs, errors);
            addCount(t, rg, t.qualityCell(e, q), obs, errors);
            addCount(t, rg, t.contextCell(e, q, ctx), obs, errors);
            addCount(t, rg, t.cycleCell(e, q, cyc), obs, errors);
        }
    }
}

#endif
