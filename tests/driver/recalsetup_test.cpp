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

std::string slurpFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit status and standard error of the driver run in a child process.
std::pair<int, std::string> runChild(std::vector<std::string> args, const std::string& errPath)
{
    args.insert(args.begin(), "driver");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        FILE* e = freopen(errPath.c_str(), "w", stderr);
        (void)e;
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int status = driverMain(static_cast<int>(args.size()), argv.data());
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurpFile(errPath)};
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
