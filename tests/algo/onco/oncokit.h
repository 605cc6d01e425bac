#ifndef TESTS_ALGO_ONCO_ONCOKIT_H
#define TESTS_ALGO_ONCO_ONCOKIT_H

// What the tumor/normal caller tests share: the committed slice (a
// reference with a tumor and a normal BAM) and a file check. The driver
// runs through common/driverrun.h's runDriver, which hands back the exit
// status and both outputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/shell.h"

// A file of the committed tumor/normal slice.
inline std::string slice(const std::string& name)
{
    return sourcePath("tests/algo/onco/data/" + name);
}

inline bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The driver's words for a run of `threads` threads over the benchmark
// kit's tumor/normal pair in `kit`.
inline std::vector<std::string> kitPair(const std::string& kit, const std::string& threads)
{
    return {"-t", threads, "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "-i", kit + "/normal.bam"};
}

// One run of the driver with `dbgloc` set to `where` and one without (args
// end with the output path, which gets "traced." and "plain." in front of
// its file name): the traced run's standard error. The two VCFs are
// compared byte for byte but for their command-line header line, whose
// date may differ; the plain run prints none of `labels`.
inline std::string tracedRunChangesNothing(std::vector<std::string> args, const char* where,
                                           const std::vector<std::string>& labels)
{
    const std::string out = args.back();
    const size_t slash = out.rfind('/') + 1;
    std::string err[2], vcf[2];
    for (int traced = 0; traced < 2; ++traced) {
        args.back() = out.substr(0, slash) + (traced ? "traced." : "plain.") + out.substr(slash);
        const ChildResult r = runDriver(args, [traced, where] {
            if (traced)
                setenv("dbgloc", where, 1);
            else
                unsetenv("dbgloc");
        });
        EXPECT_EQ(r.status, 0) << r.err;
        err[traced] = r.err;
        vcf[traced] = runCommand("bgzip -dc " + shellQuote(args.back()) + " | grep -v '^##TarvesimCommandLine'");
    }
    EXPECT_EQ(vcf[1], vcf[0]) << "the traces changed the output";
    EXPECT_NE(vcf[0].find("\n#CHROM"), std::string::npos);
    for (const std::string& label : labels) {
        EXPECT_NE(err[1].find(label), std::string::npos) << label;
        EXPECT_EQ(err[0].find(label), std::string::npos) << label;
    }
    return err[1];
}

#endif
