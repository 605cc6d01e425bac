// Recalibration set-up in the driver: a table that cannot be loaded, named
// with -q or by a QualCalFilter, ends the set-up with its message.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/driverrun.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// Builds a one-contig reference and a one-read indexed BAM in a scratch folder, then runs the
// driver once per case against a table path that is never created. Both ways of naming the table
// must give exit status 1 and the same final message.
TEST(RecalibrationSetUp, TableThatCannotLoadEndsTheSetUp)
{
    ScratchDir scratch("recalsetup");
    const std::string dir = scratch.dir();
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // samtools reads it.
    std::ofstream(dir + "/ref.fa") << ">chr1\n" << std::string(1000, 'A') << "\n";
    std::ofstream(dir + "/in.sam")
        << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n"
        << "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n";
    std::string cmd = "cd '" + dir + "' && samtools faidx ref.fa && samtools view --no-PG -b -o in.bam in.sam" +
                      " && samtools index in.bam";
    runCommand(cmd);
    // Stops here if set-up recorded a failure, since status 1 below could then come from a missing
    // input.
    ASSERT_FALSE(HasFailure());
    std::string table = dir + "/absent.table";
    struct Case {
        std::vector<std::string> extra;
    } cases[] = {
        {{"--read_filter", "MapQualFilter", "--read_filter", "QualCalFilter,table=" + table + ",indel=false"}},
        {{"-q", table}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", dir + "/ref.fa", "-i", dir + "/in.bam"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--algo", "Probe"});
        ChildResult run = runDriver(args);
        const std::string& err = run.err;
        EXPECT_EQ(run.status, 1) << err;
        std::string last = "Error: QualCal failed to load table file " + table + "\n";
        // A shorter err would make the unsigned subtraction below wrap, and substr would throw.
        ASSERT_GE(err.size(), last.size()) << err;
        // Only the tail is compared: earlier output is allowed, but nothing may follow the
        // message.
        EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    }
}

}  // namespace
