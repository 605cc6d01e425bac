#ifndef TESTS_E2E_DEDUPFIXTURE_H
#define TESTS_E2E_DEDUPFIXTURE_H

// What the duplicate-marking end-to-end tests share: the committed slice of
// the bench kit (tests/e2e/data, made by make_slice.py), the hand-made edge
// BAM of make_dedup_edges.py, the pysam model, and shell runs that fail
// with the tool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2eutil.h"

struct DedupFixture {
    ScratchDir dir;
    std::string slice, sliceRef, edges;

    static DedupFixture& get()
    {
        static DedupFixture f;
        return f;
    }
    std::string path(const std::string& name) const { return dir.path(name); }

private:
    DedupFixture()
    {
        std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data/";
        slice = data + "sample.bam";
        sliceRef = data + "ref.fa";
        int status = 0;
        std::string out =
            runCommand("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/make_dedup_edges.py") +
                           " " + quote(dir.path("")) + " 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << out;
        edges = dir.path("edges.bam");
    }
};

// A word for the shell, single quotes inside it kept.
inline std::string shellWord(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A shell pipeline under bash -o pipefail; fails the test when it fails.
inline std::string shell(const std::string& cmd)
{
    int status = 0;
    std::string out = runCommand("bash -o pipefail -c " + shellWord(cmd) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

inline std::string dedupModel(const std::string& words)
{
    return shell("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/dedup_model.py") + " " + words);
}

// The data lines of a score-info file without INFO field 5 (the sequence
// number depends on the batch): CHROM POS 1;2;3;4;name, in file order.
inline std::string scoreLines(const std::string& file)
{
    return shell("zcat " + quote(file) +
                 " | awk -F'\\t' -v OFS='\\t' '!/^#/ { n = split($8, f, \";\"); name = f[6]; "
                 "for (i = 7; i <= n; i++) name = name \";\" f[i]; print $1, $2, f[1] \";\" f[2] \";\" f[3] \";\" f[4] "
                 "\";\" name }'");
}

#endif
