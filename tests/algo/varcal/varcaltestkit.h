#ifndef TESTS_ALGO_VARCAL_VARCALTESTKIT_H
#define TESTS_ALGO_VARCAL_VARCALTESTKIT_H

// What the VarCal tests share: paths of this folder, bgzipped and indexed
// VCFs from text, and the driver in a child process.

#include <gtest/gtest.h>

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

#endif
