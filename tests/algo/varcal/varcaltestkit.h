#ifndef TESTS_ALGO_VARCAL_VARCALTESTKIT_H
#define TESTS_ALGO_VARCAL_VARCALTESTKIT_H

// What the VarCal tests share: paths of this folder, bgzipped and indexed
// VCFs from text, and the driver in a child process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

inline std::string varcalSource(const std::string& rel)
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/varcal/" + rel;
}

// `text` as DIR/NAME.gz with its .tbi; the path of the .gz.
inline std::string indexedVcf(const ScratchDir& d, const std::string& name, const std::string& text)
{
    writeWhole(d.path(name), text);
    runCommand("bgzip -f " + shellQuote(d.path(name)) + " && tabix -f -p vcf " + shellQuote(d.path(name + ".gz")));
    return d.path(name + ".gz");
}

// The lines of `text` that start with `prefix`, joined with their '\n'.
inline std::string linesStarting(const std::string& text, const std::string& prefix)
{
    std::string out;
    for (const std::string& l : splitLines(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            out += l + "\n";
    return out;
}

// One "name value..." line of an oracle's output.
struct OracleLine {
    std::string name;
    std::vector<std::string> words;
    std::vector<double> values;  // the words read as numbers ("nan" too)
};

inline std::vector<OracleLine> oracleLines(const std::string& text)
{
    std::vector<OracleLine> out;
    for (const std::string& l : splitLines(text)) {
        OracleLine o;
        std::istringstream in(l);
        in >> o.name;
        std::string w;
        while (in >> w) {
            o.words.push_back(w);
            o.values.push_back(strtod(w.c_str(), nullptr));
        }
        out.push_back(o);
    }
    return out;
}

// The oracle script `script` of this folder run with `args` by the
// system's python (the one with numpy and scipy).
inline std::string runOracle(const std::string& script, const std::string& args)
{
    return runCommand("/usr/bin/python3 " + shellQuote(varcalSource(script)) + " " + args);
}

// |a - b| within `rel` of the larger magnitude (or `rel` near 0); NaNs
// agree with NaNs.
inline bool closeEnough(double a, double b, double rel)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= rel * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

#endif
