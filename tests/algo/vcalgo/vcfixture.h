#ifndef TESTS_ALGO_VCALGO_VCFIXTURE_H
#define TESTS_ALGO_VCALGO_VCFIXTURE_H

// A small genome, a script of called sites over it and a dbSNP file, made
// once per test program in a private folder; runs of the driver with the
// ScriptCaller in a child process; and readers of the outputs through
// bcftools and zcat.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratchdir.h"
#include "driver/driver.h"

struct VcRun {
    int status;
    std::string err;
};

struct VcContig {
    const char* name;
    unsigned length;
};

// Everything the tests know about the scripted sites, to model the output.
struct VcSite {
    std::string chrom;
    unsigned pos;  // 1-based
    std::string ref;
    std::vector<std::string> alts;
    double q0, qPos;
    std::vector<double> altQ;
    int region;
};

class VcFixture : public testing::Test {
public:
    static ScratchDir* scratch;
    static std::string dir;
    static std::vector<VcContig> contigs;
    static std::map<std::string, std::string> seq;
    static std::vector<VcSite> sites;
    static std::vector<std::string> gaps;  // "chrom from to", 1-based inclusive

    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static std::string path(const std::string& name) { return dir + "/" + name; }
    static std::string slurp(const std::string& file);
    // Standard output of a shell command; its exit status in *status.
    static std::string sh(const std::string& cmd, int* status = nullptr);
    // The data lines of a VCF (plain or BGZF).
    static std::vector<std::string> dataLines(const std::string& file);
    static std::vector<std::string> headerLines(const std::string& file);

    // driver [driverArgs] --algo ScriptCaller [callerArgs], in a child.
    static VcRun run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& callerArgs);
    // A caller run over the reference with the script, three samples.
    static VcRun call(const std::string& out, std::vector<std::string> callerArgs,
                      std::vector<std::string> driverArgs = {}, int samples = 3);
};

#endif
