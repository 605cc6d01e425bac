// A signal at the end of a run, where its staged outputs are made and then
// put in place as one set: swept in 1 ms steps over the end of a CNV call
// (the segments, the target weights and the tangent-normalised table) and
// of a TNcnv run (five files from one prefix), on the small fixtures of the
// copy-number tests. Each run either ends by the signal with none of its
// files (no output, no hidden staged file, no run folder) or puts the whole
// set in place and exits 0; a signal sent as the first output appears finds
// the run completing, and it ends with status 0 and the whole set.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/shell.h"
#include "e2e/e2eutil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string driverBinary()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

// The driver started on `args` (after the program name), its output and
// error streams thrown away; returns at once.
pid_t startDriver(const std::vector<std::string>& args)
{
    std::vector<std::string> words = args;
    words.insert(words.begin(), driverBinary());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, or 1000 plus the signal that ended the process.
int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const std::string& line : lines(runCommand("ls -A " + quote(dir))))
        if (!line.empty())
            names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

// True once the process has ended (it is not reaped).
bool ended(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool anyExists(const std::string& dir, const std::vector<std::string>& names)
{
    struct stat st;
    for (const std::string& n : names)
        if (stat((dir + "/" + n).c_str(), &st) == 0)
            return true;
    return false;
}

struct Sweep {
    std::string name;
    std::vector<std::string> args;  // the outputs go into `out`
    std::string out;
    std::vector<std::string> set;  // sorted
};

// One run to learn when its first output appears and what the set holds.
std::map<std::string, std::string> referenceRun(const Sweep& s, double& firstMs)
{
    runCommand("rm -rf " + quote(s.out) + " && mkdir " + quote(s.out));
    const Clock::time_point begin = Clock::now();
    pid_t pid = startDriver(s.args);
    while (!anyExists(s.out, s.set) && !ended(pid))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    firstMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    EXPECT_EQ(waitFor(pid), 0) << s.name;
    EXPECT_EQ(listing(s.out), s.set) << s.name;
    std::map<std::string, std::string> files;
    for (const std::string& n : s.set)
        files[n] = readWhole(s.out + "/" + n);
    return files;
}

// Either the whole set as the reference run wrote it with status 0, or
// nothing at all with the signal's status.
void expectSetOrNothing(const Sweep& s, int status, int sig, const std::map<std::string, std::string>& whole,
                        int& completed, int& stopped)
{
    const std::vector<std::string> left = listing(s.out);
    if (status == 0) {
        ++completed;
        EXPECT_EQ(left, s.set);
        for (const auto& f : whole)
            EXPECT_EQ(readWhole(s.out + "/" + f.first), f.second) << f.first;
    } else {
        ++stopped;
        // Killed by the signal itself only before the run set its handlers.
        EXPECT_TRUE(status == 128 + sig || status == 1000 + sig) << status;
        EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left[0];
    }
}

void sweepEnd(const Sweep& s)
{
    SCOPED_TRACE(s.name);
    // The second of two runs: the first meets cold caches.
    double firstMs = 0;
    referenceRun(s, firstMs);
    const std::map<std::string, std::string> whole = referenceRun(s, firstMs);
    int completed = 0, stopped = 0;
    // From 20 ms before the first output appeared in the reference run to
    // 5 ms after, in steps of 1 ms.
    auto signalAt = [&](double at, int sig) {
        SCOPED_TRACE("signal " + std::to_string(sig) + " at " + std::to_string(at) + " ms");
        runCommand("rm -rf " + quote(s.out) + " && mkdir " + quote(s.out));
        const Clock::time_point begin = Clock::now();
        pid_t pid = startDriver(s.args);
        std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<long>(at * 1000)));
        kill(pid, sig);
        expectSetOrNothing(s, waitFor(pid), sig, whole, completed, stopped);
    };
    for (int k = 0; k <= 25; ++k)
        signalAt(std::max(0.0, firstMs - 20 + k), k % 2 ? SIGINT : SIGTERM);
    // A reference run slowed down by a loaded machine puts the sweep past
    // the end of the others: earlier, until one is stopped.
    for (double at = firstMs * 0.7; stopped == 0 && at > 1; at *= 0.7)
        signalAt(at, SIGTERM);
    // The moment the first output is in place the rest follows.
    for (int k = 0; k < 4; ++k) {
        runCommand("rm -rf " + quote(s.out) + " && mkdir " + quote(s.out));
        pid_t pid = startDriver(s.args);
        while (!anyExists(s.out, s.set) && !ended(pid)) {
        }
        kill(pid, SIGTERM);
        int before = completed;
        expectSetOrNothing(s, waitFor(pid), SIGTERM, whole, completed, stopped);
        EXPECT_EQ(completed, before + 1);
    }
    // The sweep reached into the run.
    EXPECT_GT(stopped, 0) << completed << " runs completed";
}

TEST(SignalSweep, EndsOfCopyNumberRunsLeaveTheWholeSetOrNothing)
{
    ScratchDir d("signalsweep");
    const std::string tab = d.path("tab"), het = d.path("het");
    runCommand("mkdir " + quote(tab) + " " + quote(het) + " && /usr/bin/python3 " +
               quote(sourcePath("tests/algo/cnv/make_cnv_tables.py")) + " " + quote(tab) + " && /usr/bin/python3 " +
               quote(sourcePath("tests/algo/cnv/make_het_fixture.py")) + " " + quote(het) + " >/dev/null");
    const std::vector<std::string> tables = {"-r",       tab + "/ref.fa",      "--algo",           "CNV",
                                             "--target", tab + "/targets.bed", "--target_padding", "0"};
    std::vector<std::string> panel = tables;
    panel.insert(panel.end(), {"--coverage", tab + "/normals.tsv", "--create_pon", tab + "/pon.h5"});
    ASSERT_EQ(waitFor(startDriver(panel)), 0);

    Sweep cnv{"CNV", tables, d.path("cnv"), {"t.seg", "t.seg.targetWeights", "t.seg.tn.tsv"}};
    cnv.args.insert(cnv.args.end(),
                    {"--coverage", tab + "/tumor.tsv", "--pon", tab + "/pon.h5", d.path("cnv") + "/t.seg"});
    sweepEnd(cnv);

    Sweep tncnv{"TNcnv",
                {"-r", het + "/ref.fa", "-i", het + "/normal.bam", "-i", het + "/tumor.bam", "--interval",
                 het + "/targets.bed", "--algo", "TNcnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                 "--tan_normal", het + "/tan.tsv", "--cnv", het + "/tumor.seg", d.path("tncnv") + "/P"},
                d.path("tncnv"),
                {"P.af.param", "P.cr.param", "P.seg", "P_normal.het", "P_tumor.het"}};
    sweepEnd(tncnv);
}

}  // namespace
