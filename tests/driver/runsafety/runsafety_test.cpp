// Run safety, with probe algorithms registered only in this test program
// beside "ReadWriter": the run's private directory while a run is paused
// and after it ends in every way, names planted where temporary files once
// went, failures of every exception type at every stage, a full disk, an
// unwritable output folder, a write-protected index and very long output
// paths. Outputs are checked with samtools and bgzip.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algo/algo/algo.h"
#include "base/coop/threadcoop.h"
#include "base/runtag.h"
#include "common/namespaces.h"
#include "common/peers.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits up to a minute for a file to appear, and no longer than the child
// `pid` (when given) runs.
bool awaitFile(const std::string& path, pid_t pid = 0)
{
    for (int i = 0; i < 6000; ++i) {
        if (exists(path))
            return true;
        siginfo_t info = {};
        if (pid > 0 && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return exists(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += n + " ";
    return s;
}

// Waits in the first step any of its engines reaches until CONTROL/go
// exists, after creating CONTROL/paused; then throws when CONTROL/fail
// exists. Argument: the control folder.
class PauseProbe : public Algo {
public:
    PauseProbe(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
    {
        modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
        if (settings->jobMode != JOB_HELP && argc > 1)
            control = argv[1];
    }
    class Engine : public Algo::Engine {
    public:
        Engine(EngineContext* c, PauseProbe* a) : Algo::Engine(c, a) {}
        void exec(Locus, Locus) override
        {
            static std::atomic<bool> paused(false);
            if (paused.exchange(true))
                return;
            const std::string& control = static_cast<PauseProbe*>(algo)->control;
            writeWhole(control + "/paused", "");
            awaitFile(control + "/go");
            if (exists(control + "/fail"))
                throw std::runtime_error("PauseProbe: failed after the pause");
        }
        Result* endShard() override { return nullptr; }
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
    void mergeResult(const Shard&, Result* r) override { delete r; }

    std::string control;
};

// Throws one kind of exception at one stage: --kind std|cstr|string|other,
// --at init|exec|merge|finish|pool.
class FaultProbe : public Algo {
public:
    FaultProbe(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
    {
        modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
        for (int i = 1; i + 1 < argc; i += 2) {
            if (!strcmp(argv[i], "--kind"))
                kind = argv[i + 1];
            else if (!strcmp(argv[i], "--at"))
                at = argv[i + 1];
        }
    }
    // The C strings live as long as the program: a thrown pointer outlives
    // the frame that throws it.
    static const char* text(const std::string& stage)
    {
        if (stage == "init")
            return "FaultProbe: failed in init";
        if (stage == "exec")
            return "FaultProbe: failed in exec";
        if (stage == "merge")
            return "FaultProbe: failed in merge";
        if (stage == "finish")
            return "FaultProbe: failed in finish";
        return "FaultProbe: failed in pool";
    }
    void raise(const std::string& stage) const
    {
        if (stage != at)
            return;
        if (kind == "std")
            throw std::runtime_error(text(stage));
        if (kind == "cstr")
            throw text(stage);
        if (kind == "string")
            throw std::string(text(stage));
        throw 42;
    }
    void init() override
    {
        Algo::init();
        raise("init");
    }
    void finish() override { raise("finish"); }
    class Engine : public Algo::Engine {
    public:
        Engine(EngineContext* c, FaultProbe* a) : Algo::Engine(c, a) {}
        void exec(Locus, Locus) override
        {
            const FaultProbe* probe = static_cast<FaultProbe*>(algo);
            probe->raise("exec");
            if (probe->at == "pool" && context->pool) {
                std::future<void> f = context->pool->submit([probe] { probe->raise("pool"); });
                context->pool->wait(f);
            }
        }
        Result* endShard() override { return new Result; }
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
    void mergeResult(const Shard&, Result* r) override
    {
        delete r;
        raise("merge");
    }

    std::string kind, at;
};

TemplateAlgoBuilder<PauseProbe> pauseProbeBuilder("PauseProbe", "__INTERNAL__");
TemplateAlgoBuilder<FaultProbe> faultProbeBuilder("FaultProbe", "__INTERNAL__");

// The end-to-end fixture's reference and BAMs, readable by every user.
struct Inputs {
    ScratchDir dir;
    std::string ref, one;
    bool made = false;

    static Inputs& get()
    {
        static Inputs in;
        return in;
    }

private:
    Inputs()
    {
        int status = 0;
        std::string out = runCommand("/usr/bin/python3 '" + std::string(TV_SOURCE_DIR) + "/tests/e2e/make_reads.py' '" +
                                         dir.path("") + "' 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        chmod(dir.path("").c_str(), 0755);
        ref = dir.path("ref.fa");
        one = dir.path("one.bam");
        made = status == 0;
    }
};

// A folder for outputs; `shared` makes it writable by every user.
std::string outputFolder(const ScratchDir& scratch, bool shared)
{
    std::string dir = scratch.path("out");
    mkdir(dir.c_str(), 0755);
    if (shared)
        chmod(dir.c_str(), 0777);
    chmod(scratch.path("").c_str(), 0755);
    return dir;
}

std::vector<std::string> readWriterRun(const std::string& out, const std::vector<std::string>& more = {})
{
    Inputs& in = Inputs::get();
    std::vector<std::string> args = {"-t", "2",    "--traverse_param", "1000/100",   "-r", in.ref,
                                     "-i", in.one, "--algo",           "ReadWriter", out};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Runs as the unprivileged user "nobody" when the tests run as root, so
// file permissions apply.
void dropPrivileges()
{
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(97);
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size())
        ++n;
    return n;
}

bool validBam(const std::string& path)
{
    int status = 1;
    runCommand("samtools quickcheck '" + path + "' && bgzip -t '" + path + "' && samtools idxstats '" + path +
                   "' >/dev/null 2>&1",
               &status);
    return status == 0;
}

class RunSafety : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Inputs::get().made)
            SKIP_OR_FAIL_MISSING("the fixture BAMs could not be made (python3 and samtools needed)");
    }
};

// While a run is paused its parts live in one private folder beside the
// output; however the run ends, nothing of it is left (SIGPIPE: a run
// writing to standard output whose reader went away; SIGXCPU: past a CPU
// time limit of a batch system; SIGQUIT: the quit key of a terminal).
TEST_F(RunSafety, OneRunDirectoryGoneAfterEveryEnd)
{
    for (const char* end : {"success", "failure", "SIGTERM", "SIGPIPE", "SIGXCPU", "SIGQUIT"}) {
        SCOPED_TRACE(end);
        ScratchDir scratch, control, targets;
        std::string dir = outputFolder(scratch, false);
        std::string out = dir + "/out.bam";
        // Links at every name the parts and the header part once had
        // beside the output.
        for (int shard = -1; shard < 80; ++shard) {
            std::string target = targets.path("t" + std::to_string(shard));
            writeWhole(target, "keep");
            ASSERT_EQ(symlink(target.c_str(), (out + "_" + std::to_string(shard)).c_str()), 0);
        }
        std::string err = control.path("err");
        pid_t pid = startDriverChild(readWriterRun(out, {"--algo", "PauseProbe", control.path("")}), err);
        ASSERT_TRUE(awaitFile(control.path("paused"), pid)) << readWhole(err);

        std::vector<std::string> runDirs;
        for (const std::string& name : listing(dir))
            if (name.compare(0, 12, "out.bam.tmp.") == 0)
                runDirs.push_back(name);
        ASSERT_EQ(runDirs.size(), 1u) << join(listing(dir));
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + runDirs[0]).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::vector<std::string> parts = listing(dir + "/" + runDirs[0]);
        EXPECT_FALSE(parts.empty());
        for (const std::string& p : parts)
            EXPECT_EQ(p.compare(0, 8, "out.bam_"), 0) << p;
        EXPECT_FALSE(exists(out)) << "the output appears only when complete";

        int status;
        if (!strncmp(end, "SIG", 3)) {
            int sig = !strcmp(end, "SIGTERM")   ? SIGTERM
                      : !strcmp(end, "SIGPIPE") ? SIGPIPE
                      : !strcmp(end, "SIGQUIT") ? SIGQUIT
                                                : SIGXCPU;
            kill(pid, sig);
            status = waitDriverChild(pid);
            EXPECT_EQ(status, 128 + sig);
        } else {
            if (!strcmp(end, "failure"))
                writeWhole(control.path("fail"), "");
            writeWhole(control.path("go"), "");
            status = waitDriverChild(pid);
        }
        std::vector<std::string> left;
        for (const std::string& name : listing(dir))
            if (name.compare(0, 8, "out.bam_") != 0)
                left.push_back(name);
        if (!strcmp(end, "success")) {
            EXPECT_EQ(status, 0) << readWhole(err);
            EXPECT_EQ(join(left), "out.bam out.bam.bai ");
            EXPECT_TRUE(validBam(out));
        } else {
            if (!strcmp(end, "failure")) {
                EXPECT_EQ(status, 255);
                EXPECT_EQ(countOf(readWhole(err), "PauseProbe: failed after the pause\n"), 1) << readWhole(err);
            }
            EXPECT_EQ(join(left), "");
        }
        for (int shard = -1; shard < 80; ++shard)
            EXPECT_EQ(readWhole(targets.path("t" + std::to_string(shard))), "keep") << shard;
    }
}

// Each of four exception kinds at each stage: one message, status 255, and
// no output, index, part or staged file left.
TEST_F(RunSafety, EveryExceptionKindAtEveryStageEndsTheRunCleanly)
{
    const char* kinds[] = {"std", "cstr", "string", "other"};
    const char* stages[] = {"init", "exec", "merge", "finish", "pool"};
    for (const char* kind : kinds) {
        for (const char* stage : stages) {
            SCOPED_TRACE(std::string(kind) + " at " + stage);
            ScratchDir scratch;
            std::string dir = outputFolder(scratch, false);
            std::string out = dir + "/out.bam";
            std::string err = scratch.path("err");
            int status =
                runDriverChild(readWriterRun(out, {"--algo", "FaultProbe", "--kind", kind, "--at", stage}), err);
            EXPECT_EQ(status, 255);
            std::string expected = !strcmp(kind, "other") ? "Error: unknown exception\n"
                                   : !strcmp(kind, "std") ? std::string(FaultProbe::text(stage)) + "\n"
                                                          : "Error: " + std::string(FaultProbe::text(stage)) + "\n";
            std::string text = readWhole(err);
            EXPECT_EQ(countOf(text, expected), 1) << text;
            EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
            EXPECT_FALSE(validBam(out));
            EXPECT_EQ(join(listing(dir)), "");
        }
    }
}

// A write beyond the file size limit fails like a full disk.
TEST_F(RunSafety, FullDiskEndsTheRunWithItsMessage)
{
    ScratchDir scratch;
    std::string dir = outputFolder(scratch, false);
    std::string out = dir + "/out.bam";
    std::string err = scratch.path("err");
    int status = runDriverChild(readWriterRun(out), err, [] {
        struct rlimit limit = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(status, 255);
    EXPECT_NE(readWhole(err).find("File too large\n"), std::string::npos) << readWhole(err);
    EXPECT_EQ(join(listing(dir)), "");
}

// An output folder we may not write is refused at set-up, before any read
// is fetched; a write-protected index beside the output is refused before
// anything is written, and the old output stays as it was.
TEST_F(RunSafety, PermissionsAreHonoured)
{
    ScratchDir scratch;
    std::string dir = outputFolder(scratch, false);
    std::string err = scratch.path("err");
    int status = runDriverChild(readWriterRun(dir + "/out.bam"), err, dropPrivileges);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readWhole(err).substr(readWhole(err).find('\n') + 1),
              "Error: Failed to open file " + dir + "/out.bam, Permission denied\n");
    EXPECT_EQ(join(listing(dir)), "");

    ScratchDir shared;
    dir = outputFolder(shared, true);
    std::string out = dir + "/old.bam";
    writeWhole(out, "old output");
    writeWhole(out + ".bai", "old index");
    chmod(out.c_str(), 0666);
    chmod((out + ".bai").c_str(), 0444);
    err = shared.path("err");
    status = runDriverChild(readWriterRun(out), err, dropPrivileges);
    EXPECT_EQ(status, 255);
    EXPECT_NE(readWhole(err).find("Failed to open file " + out + ".bai, Permission denied\n"), std::string::npos)
        << readWhole(err);
    EXPECT_EQ(readWhole(out), "old output");
    EXPECT_EQ(readWhole(out + ".bai"), "old index");
    EXPECT_EQ(join(listing(dir)), "old.bam old.bam.bai ");
}

// Every algorithm that writes files: while a run is paused its private
// folder lies beside its first output and none of its outputs is in
// place; a run that succeeds leaves exactly its outputs, one that fails in
// a merge or a finish (its own or another algorithm's) leaves nothing.
TEST_F(RunSafety, OutputsOfEveryAlgorithmAppearOnlyOnSuccess)
{
    Inputs& in = Inputs::get();
    ScratchDir vcfDir;
    std::string vcf = vcfDir.path("calls.vcf");
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=20000>\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                    "chrA\t100\trs1\tA\tC\t50\tPASS\t.\tGT\t0/1\n");
    int status = 1;
    std::string made = runCommand("bgzip -f '" + vcf + "' && tabix -p vcf '" + vcf + ".gz' 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    vcf += ".gz";
    std::string targets = vcfDir.path("targets.interval_list");
    made = runCommand("samtools dict '" + in.ref + "' > '" + targets +
                          "' && printf 'chrA\\t1001\\t3000\\t+\\tt1\\n' >> '" + targets + "' 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << made;
    struct Case {
        std::vector<std::string> segment;  // after "--algo"; outputs named relative to the folder
        std::vector<std::string> outputs;  // what a successful run leaves, first output first
    };
    const std::vector<Case> cases = {
        {{"ReadWriter", "out.bam"}, {"out.bam", "out.bam.bai"}},
        {{"QualityYield", "qy.txt"}, {"qy.txt"}},
        {{"GCBias", "--summary", "@gs.txt", "gc.txt"}, {"gc.txt", "gs.txt"}},
        {{"CoverageMetrics", "depth"}, {"depth", "depth.sample_summary"}},
        {{"WgsMetricsAlgo", "wgs.txt"}, {"wgs.txt"}},
        {{"HsMetricAlgo", "--targets_list", targets, "hs.txt"}, {"hs.txt"}},
        {{"SequenceArtifactMetricsAlgo", "sa"},
         {"sa.pre_adapter_detail_metrics", "sa.pre_adapter_summary_metrics", "sa.bait_bias_detail_metrics",
          "sa.bait_bias_summary_metrics", "sa.error_summary_metrics", "sa.oxog_metrics"}},
        {{"RNASplitReadsAtJunction", "--reads_hist", "@r.txt", "--splices_hist", "@s.txt", "rna.bam"},
         {"rna.bam", "rna.bam.bai", "r.txt", "s.txt"}},
        {{"Genotyper", "calls.vcf.gz"}, {"calls.vcf.gz", "calls.vcf.gz.tbi"}},
        {{"CollectVCMetrics", "-v", vcf, "-d", vcf, "vc"},
         {"vc.variant_calling_summary_metrics", "vc.variant_calling_detail_metrics"}},
    };
    for (const Case& c : cases) {
        for (const char* end : {"success", "merge", "finish"}) {
            SCOPED_TRACE(c.segment[0] + " " + end);
            ScratchDir scratch, control;
            std::string dir = outputFolder(scratch, false);
            std::vector<std::string> args = {"-t",   "2",     "--traverse_param", "1000/100", "-r", in.ref, "-i",
                                             in.one, "--algo"};
            for (size_t k = 0; k < c.segment.size(); ++k) {
                const std::string& word = c.segment[k];
                bool named = word[0] == '@' || (k + 1 == c.segment.size() && word[0] != '/');
                args.push_back(named ? dir + "/" + word.substr(word[0] == '@') : word);
            }
            std::string err = control.path("err");
            if (strcmp(end, "success")) {
                args.insert(args.end(), {"--algo", "FaultProbe", "--kind", "cstr", "--at", end});
                EXPECT_EQ(runDriverChild(args, err), 255) << readWhole(err);
                EXPECT_EQ(join(listing(dir)), "");
                continue;
            }
            args.insert(args.end(), {"--algo", "PauseProbe", control.path("")});
            pid_t pid = startDriverChild(args, err);
            ASSERT_TRUE(awaitFile(control.path("paused"), pid)) << readWhole(err);
            int runDirs = 0;
            for (const std::string& name : listing(dir)) {
                runDirs += name.compare(0, c.outputs[0].size() + 5, c.outputs[0] + ".tmp.") == 0;
                for (const std::string& output : c.outputs)
                    EXPECT_NE(name, output) << "in place before the run ended";
            }
            EXPECT_EQ(runDirs, 1) << join(listing(dir));
            writeWhole(control.path("go"), "");
            EXPECT_EQ(waitDriverChild(pid), 0) << readWhole(err);
            std::vector<std::string> left = listing(dir);
            for (const std::string& output : c.outputs)
                EXPECT_TRUE(std::count(left.begin(), left.end(), output)) << output << " missing: " << join(left);
            for (const std::string& name : left)
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << join(left);
        }
    }
}

// A run killed by SIGKILL leaves its staged output and its run folder in
// `dir`; the next run of the same output removes them, saying so in one
// line, and leaves the files of a run of that output that still runs (one
// started by `liveSetUp` in its child). Each run holds its lock file there
// while it has files staged, and says nothing of it.
void killedRunsLeftoversGoAndALiveRunsStay(const std::string& dir, const std::function<void()>& liveSetUp)
{
    ScratchDir killedControl, liveControl, errs;
    std::string out = dir + "/out.bam";
    auto pausedRun = [&](const ScratchDir& control, const std::string& err, const std::function<void()>& setUp) {
        pid_t pid = startDriverChild(readWriterRun(out, {"--algo", "PauseProbe", control.path("")}), err, setUp);
        EXPECT_TRUE(awaitFile(control.path("paused"), pid)) << readWhole(err);
        return pid;
    };
    // The live run starts first: the killed one, starting after it, keeps
    // its files as every run does.
    pid_t live = pausedRun(liveControl, errs.path("live"), liveSetUp);
    std::vector<std::string> ofLive = listing(dir);
    EXPECT_GE(ofLive.size(), 3u) << join(ofLive);
    EXPECT_EQ(std::count_if(ofLive.begin(), ofLive.end(),
                            [](const std::string& name) { return tagOfRunLockFile(name) != ""; }),
              1)
        << "one lock file of the live run: " << join(ofLive);
    pid_t killed = pausedRun(killedControl, errs.path("killed"), nullptr);
    kill(killed, SIGKILL);
    ASSERT_EQ(waitDriverChild(killed), 1000 + SIGKILL);
    std::vector<std::string> left;
    int staged = 0, runDirs = 0, lockFiles = 0;
    for (const std::string& name : listing(dir)) {
        if (std::count(ofLive.begin(), ofLive.end(), name))
            continue;
        left.push_back(name);
        staged += name.compare(0, 5, ".tmp.") == 0;
        runDirs += name.compare(0, 12, "out.bam.tmp.") == 0;
        lockFiles += tagOfRunLockFile(name) != "";
    }
    ASSERT_GE(staged, 2) << join(left);
    ASSERT_EQ(runDirs, 1) << join(left);
    ASSERT_EQ(lockFiles, 1) << join(left);

    std::string err = errs.path("next");
    EXPECT_EQ(runDriverChild(readWriterRun(out), err), 0) << readWhole(err);
    std::string text = readWhole(err);
    EXPECT_EQ(countOf(text, "Warning: removed " + std::to_string(left.size()) + " staged files and run folders"), 1)
        << text;
    for (const std::string& name : left)
        EXPECT_NE(text.find(dir + "/" + name), std::string::npos) << name << " not named: " << text;
    std::vector<std::string> after = listing(dir);
    for (const std::string& name : left)
        EXPECT_FALSE(std::count(after.begin(), after.end(), name)) << name << " of the killed run is left";
    for (const std::string& name : ofLive)
        EXPECT_TRUE(std::count(after.begin(), after.end(), name)) << name << " of the live run was removed";
    EXPECT_TRUE(validBam(out));

    writeWhole(liveControl.path("go"), "");
    EXPECT_EQ(waitDriverChild(live), 0) << readWhole(errs.path("live"));
    EXPECT_EQ(readWhole(errs.path("live")).find("Warning: removed"), std::string::npos);
    for (const char* run : {"live", "killed", "next"})
        EXPECT_EQ(readWhole(errs.path(run)).find("lock file"), std::string::npos) << run;
    EXPECT_EQ(join(listing(dir)), "out.bam out.bam.bai ");
    EXPECT_TRUE(validBam(out));
}

TEST_F(RunSafety, KilledRunsLeftoversGoWithTheNextRunOfItsOutput)
{
    ScratchDir scratch;
    killedRunsLeftoversGoAndALiveRunsStay(outputFolder(scratch, false), nullptr);
}

// The same on a file system that makes no hard links (exFAT, as FAT and
// some network shares), with the live run in a time namespace whose boot
// clock offset is no whole number of clock ticks: the start time each side
// reads of the other's runs is a tick off, and the lock file, made at its
// name there, is what keeps the live run's files.
TEST_F(RunSafety, LeftoversGoAndLiveRunsStayWhereHardLinksAreRefused)
{
    REQUIRE_PROGRAM("mkfs.exfat");
    REQUIRE_PROGRAM("mount.exfat-fuse");
    ScratchDir scratch;
    const std::string dir = outputFolder(scratch, false);
    ExfatMount exfat(scratch.path("exfat.img"), dir);
    if (!exfat.why().empty())
        GTEST_SKIP() << exfat.why();
    const std::string why = timeNamespaceRefused();
    const long tick = 1000000000L / sysconf(_SC_CLK_TCK);
    killedRunsLeftoversGoAndALiveRunsStay(dir, [why, tick] {
        if (why.empty())
            continueInNewTimeNamespace(100000, tick - 1);
    });
}

// Runs of one output in two time namespaces (`unshare --time`, which
// moves the boot clock every start time is read by): a run started in one
// while another paused in the other, and a run going to its end beside
// both, leave the paused runs' staged files and folders alone, and each
// paused run ends well.
TEST_F(RunSafety, RunsInAnotherTimeNamespaceLeaveALiveRunAlone)
{
    const std::string why = timeNamespaceRefused();
    if (!why.empty())
        GTEST_SKIP() << "no time namespace here: " << why;
    ScratchDir scratch, outside, inside, errs;
    std::string dir = outputFolder(scratch, false);
    std::string out = dir + "/out.bam";
    pid_t first = startDriverChild(readWriterRun(out, {"--algo", "PauseProbe", outside.path("")}), errs.path("first"));
    ASSERT_TRUE(awaitFile(outside.path("paused"), first)) << readWhole(errs.path("first"));
    std::vector<std::string> ofFirst = listing(dir);
    EXPECT_GE(ofFirst.size(), 2u) << join(ofFirst);
    pid_t second = startDriverChild(readWriterRun(out, {"--algo", "PauseProbe", inside.path("")}), errs.path("second"),
                                    [] { continueInNewTimeNamespace(100000); });
    EXPECT_TRUE(awaitFile(inside.path("paused"), second)) << readWhole(errs.path("second"));
    std::vector<std::string> ofBoth = listing(dir);
    for (const std::string& name : ofFirst)
        EXPECT_TRUE(std::count(ofBoth.begin(), ofBoth.end(), name))
            << name << " of the paused run went: " << join(ofBoth);
    EXPECT_GE(ofBoth.size(), ofFirst.size() + 2) << join(ofBoth);
    std::string err = errs.path("third");
    EXPECT_EQ(runDriverChild(readWriterRun(out), err), 0) << readWhole(err);
    std::vector<std::string> after = listing(dir);
    for (const std::string& name : ofBoth)
        EXPECT_TRUE(std::count(after.begin(), after.end(), name)) << name << " of a paused run went: " << join(after);
    writeWhole(outside.path("go"), "");
    writeWhole(inside.path("go"), "");
    EXPECT_EQ(waitDriverChild(first), 0) << readWhole(errs.path("first"));
    EXPECT_EQ(waitDriverChild(second), 0) << readWhole(errs.path("second"));
    for (const char* run : {"first", "second", "third"})
        EXPECT_EQ(readWhole(errs.path(run)).find("Warning: removed"), std::string::npos) << run;
    EXPECT_EQ(join(listing(dir)), "out.bam out.bam.bai ");
    EXPECT_TRUE(validBam(out));
}

// A bind mount inside the run folder an ended run left: the next run
// removes the rest, leaves the mounted folder's files as they are, says so
// in one line after the line of what it removed, and ends well.
TEST_F(RunSafety, MountInsideAnEndedRunsFolderIsLeftWithOneWarning)
{
    ScratchDir scratch, elsewhere, errs;
    std::string dir = outputFolder(scratch, false);
    std::string out = dir + "/out.bam";
    // The tag of a process that has ended, as a killed run's names hold it.
    pid_t gone = fork();
    if (gone == 0) {
        for (;;)
            pause();
    }
    const std::string tag = runTagOf(gone);
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    if (tag.empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    const std::string data = elsewhere.path("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    writeWhole(data + "/a.txt", "alpha\n");
    writeWhole(data + "/b.bin", std::string("\0\1\2bytes", 8));
    const std::string ended = dir + "/out.bam.tmp." + tag + ".Abc123",
                      staged = dir + "/.tmp." + tag + ".Abc123.out.bam";
    ASSERT_EQ(mkdir(ended.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((ended + "/m").c_str(), 0700), 0);
    writeWhole(ended + "/out.bam_1_Xy12ab", "part");
    writeWhole(staged, "staged");
    BindMount mount(data, ended + "/m");
    if (!mount.why().empty())
        GTEST_SKIP() << mount.why();

    std::string err = errs.path("err");
    EXPECT_EQ(runDriverChild(readWriterRun(out), err), 0) << readWhole(err);
    const std::string text = readWhole(err);
    EXPECT_EQ(countOf(text, "Warning: removed 1 staged files and run folders that ended runs"), 1) << text;
    EXPECT_EQ(countOf(text, "Warning: left 1 mounts in the run folders of ended runs as they are"), 1) << text;
    EXPECT_NE(text.find(ended + "/m;"), std::string::npos) << text;
    EXPECT_LT(text.find("Warning: removed"), text.find("Warning: left")) << text;
    EXPECT_FALSE(exists(staged));
    EXPECT_FALSE(exists(ended + "/out.bam_1_Xy12ab"));
    EXPECT_EQ(listing(ended), std::vector<std::string>{"m"});
    EXPECT_EQ(readWhole(ended + "/m/a.txt"), "alpha\n");
    EXPECT_EQ(readWhole(data + "/b.bin"), std::string("\0\1\2bytes", 8));
    EXPECT_EQ(join(listing(data)), "a.txt b.bin ");
    EXPECT_TRUE(validBam(out));
}

// An output path of 1,024 bytes: the file named by its first 1,023 bytes
// is not touched, and the output is whole.
TEST_F(RunSafety, LongOutputPathLeavesItsNeighbourAlone)
{
    ScratchDir scratch;
    std::string dir = outputFolder(scratch, false);
    for (int i = 0; i < 4; ++i) {
        dir += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    std::string name = std::string(1024 - dir.size() - 1 - 4, 'o') + ".bam";
    std::string out = dir + "/" + name;
    ASSERT_EQ(out.size(), 1024u);
    std::string neighbour = out.substr(0, 1023);
    writeWhole(neighbour, "neighbour");
    std::string err = scratch.path("err");
    int status = runDriverChild(readWriterRun(out), err);
    EXPECT_EQ(status, 0) << readWhole(err);
    EXPECT_EQ(readWhole(neighbour), "neighbour");
    EXPECT_TRUE(validBam(out));
    EXPECT_EQ(join(listing(dir)), name.substr(0, name.size() - 1) + " " + name + " " + name + ".bai ");
}

}  // namespace
