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

#include "driver/driver.h"
#include "driver/driverchild.h"

namespace {

struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/tv_recalsetup_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};

// Exit status and standard error of the driver run in a child process.
std::pair<int, std::string> runChild(const std::vector<std::string>& args, const std::string& errPath)
{
    int status = runDriverChild(args, errPath);
    return {status, slurpFile(errPath)};
}

TEST(RecalibrationSetUp, TableThatCannotLoadEndsTheSetUp)
{
    Scratch s;
    std::ofstream(s.dir + "/ref.fa") << ">chr1\n" << std::string(1000, 'A') << "\n";
    std::ofstream(s.dir + "/in.sam") << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n"
                                     << "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n";
    std::string cmd = "cd '" + s.dir + "' && samtools faidx ref.fa && samtools view --no-PG -b -o in.bam in.sam" +
                      " && samtools index in.bam";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string table = s.dir + "/absent.table";
    struct Case {
        std::vector<std::string> extra;
    } cases[] = {
        {{"--read_filter", "MapQualFilter", "--read_filter", "QualCalFilter,table=" + table + ",indel=false"}},
        {{"-q", table}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", s.dir + "/ref.fa", "-i", s.dir + "/in.bam"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--algo", "Probe"});
        auto [status, err] = runChild(args, s.dir + "/err.txt");
        EXPECT_EQ(status, 1) << err;
        std::string last = "Error: QualCal failed to load table file " + table + "\n";
        ASSERT_GE(err.size(), last.size()) << err;
        EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    }
}

}  // namespace
