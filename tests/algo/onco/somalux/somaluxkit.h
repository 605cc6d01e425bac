#ifndef TESTS_ALGO_ONCO_SOMALUX_SOMALUXKIT_H
#define TESTS_ALGO_ONCO_SOMALUX_SOMALUXKIT_H

// Somalux on the small kit's tumor/normal pair (small variants, with the
// kit's known sites) at -t 8, run once for every test process of the build
// tree (common/sharedfixture.h): the kit call test compares it with the
// other caller, with shard runs and with other options, and the run test
// checks that it reads back and indexes. Its calls are the same at any
// thread count (the kit call test shows it).

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/oncokit.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/sharedfixture.h"

// The folder of the shared run: o.vcf.gz; "" when it failed (the calling
// test has failed then).
inline std::string somaluxKitRun()
{
    const std::string kit = kitDir();
    const std::vector<std::string> sources = {thisProgram(), kit + "/ref.fa", kit + "/tumor.bam", kit + "/normal.bam",
                                              kit + "/dbsnp.vcf.gz"};
    return sharedFixture("somalux-kit-t8", sources, [&kit](const std::string& dir) {
        std::vector<std::string> args = kitPair(kit, "8");
        args.insert(args.end(), {"--algo", "Somalux", "--disable_detector", "sv", "--tumor_sample", "TUMOR",
                                 "--normal_sample", "NORMAL", "-d", kit + "/dbsnp.vcf.gz", dir + "/o.vcf.gz"});
        const ChildResult r = runDriver(args, [] { unsetenv("syndbgmode"); });
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    });
}

#endif
