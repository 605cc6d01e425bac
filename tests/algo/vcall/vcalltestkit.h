#ifndef TESTS_ALGO_VCALL_VCALLTESTKIT_H
#define TESTS_ALGO_VCALL_VCALLTESTKIT_H

// What the variant callers' end-to-end tests share: the standard output of
// a shell command line that must succeed, a driver run in a child process
// with its status and standard error, the benchmark scorer's F1 values and
// hand-made haplotypes.

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotype.h"
#include "common/files.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

// The shared runner (common/shell.h): bash with pipefail, and a non-zero
// status fails the test. Paths in the source tree come from
// common/files.h's sourcePath.
inline std::string shellOutput(const std::string& cmd)
{
    return runCommand(cmd);
}

// A haplotype on chr1 over [start, stop) viewing `bases`, with its CIGAR.
inline Haplotype makeHaplotype(const char* bases, int start, int stop, const char* cigar, bool ref = false)
{
    GenomeLoc loc;
    loc.start = start;
    loc.stop = stop;
    loc.contig = "chr1";
    Haplotype h(bases, std::strlen(bases), loc, ref);
    h.cigar = parseCigarString(cigar);
    return h;
}

struct DriverRun {
    int status;
    std::string err;
};

// `args` without the program name; standard error is kept in DIR/err, and
// standard input comes from `stdinPath` when one is given.
inline DriverRun driver(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& stdinPath = "")
{
    DriverRun r;
    r.status = runDriverChild(args, dir.path("err"), [stdinPath] {
        if (!stdinPath.empty() && !freopen(stdinPath.c_str(), "r", stdin))
            _exit(99);
    });
    r.err = readWhole(dir.path("err"));
    return r;
}

struct Score {
    double snpF1 = 0, indelF1 = 0, snpGtF1 = 0, indelGtF1 = 0;
    std::string text;
};

// The F1 columns of score-vcf's two tables (allele match, then genotype).
inline Score scoreCalls(const std::string& truth, const std::string& calls, const std::string& ref)
{
    Score s;
    s.text = shellOutput(sourcePath("../shared/bench/score-vcf") + " " + truth + " " + calls + " " + ref);
    std::istringstream in(s.text);
    int table = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 8, "genotype") == 0)
            table = 1;
        std::istringstream f(line);
        std::string type;
        f >> type;
        if (type != "SNP" && type != "INDEL")
            continue;
        double v[8] = {};
        for (double& x : v)
            f >> x;
        double& slot = type == "SNP" ? (table ? s.snpGtF1 : s.snpF1) : (table ? s.indelGtF1 : s.indelF1);
        slot = v[7];
    }
    return s;
}

#endif
