// The shared test support itself: a shell check fails when any program of
// its pipeline fails, scratch folders stay inside TMPDIR and remove only
// themselves, and children's outputs and endings are captured.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/childprocess.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scopedenv.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ShellCheck, FailingProgramsFailTheTest)
{
    // The check a test writes when it expects no output: it must not pass
    // because the program before the pipe failed.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(runCommand("false | cat"), ""), "exit status 1: false | cat");
    EXPECT_NONFATAL_FAILURE(runCommand("tabix /nonexistent.vcf.gz chr1 | cut -f2"), "exit status");
    EXPECT_NONFATAL_FAILURE(runCommand("echo out; echo why >&2; exit 3"),
                            "exit status 3: echo out; echo why >&2; exit 3\nwhy");
}

TEST(ShellCheck, OutputAndTakenStatus)
{
    EXPECT_EQ(runCommand("printf 'a\\nb\\n' | sort -r"), "b\na\n");
    int status = -1;
    EXPECT_EQ(runCommand("echo partial; exit 4", &status), "partial\n");
    EXPECT_EQ(status, 4);
    ChildResult r = runShell("echo to-out; echo to-err >&2; kill -TERM $$");
    EXPECT_EQ(r.out, "to-out\n");
    EXPECT_EQ(r.err, "to-err\n");
    EXPECT_EQ(r.status, 1000 + SIGTERM);
    EXPECT_EQ(runCommand("printf %s " + shellQuote("it's a 'quote'")), "it's a 'quote'");
}

TEST(ChildProcess, LargeOutputsOnBothStreams)
{
    // More than a pipe holds on each stream, written alternately.
    ChildResult r = runInChild([]() {
        std::string block(10000, 'x');
        for (int i = 0; i < 50; ++i) {
            fwrite(block.data(), 1, block.size(), stdout);
            fflush(stdout);
            fwrite(block.data(), 1, block.size(), stderr);
        }
        return 7;
    });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out.size(), 500000u);
    EXPECT_EQ(r.err.size(), 500000u);
}

// The thread-count warning follows the machine (two-core CI, taskset), so
// it is left out of what a child wrote; every other line stays.
TEST(ChildProcess, AffinityWarningIsLeftOutUnlessKept)
{
    const std::string text = "cmdline: driver -t 8\n"
                             "Warning: -t 8 asks for more threads than the 2 processors this process may run on "
                             "(its CPU affinity)\nGive -t 2 for one thread per processor\n"
                             "Warning: something else\n"
                             "Warning: the default thread count, 15 (every processor online), is more than the 2 "
                             "processors this process may run on (its CPU affinity)\nGive -t 2 for one thread per "
                             "processor\n";
    const auto run = [&text]() {
        return runInChild([&text]() {
            fputs(text.c_str(), stderr);
            return 0;
        });
    };
    {
        const ScopedEnv unset("TV_KEEP_AFFINITY_WARNING", nullptr);
        EXPECT_EQ(run().err, "cmdline: driver -t 8\nWarning: something else\n");
    }
    const ScopedEnv keep("TV_KEEP_AFFINITY_WARNING", "1");
    EXPECT_EQ(run().err, text);
}

TEST(ScratchDir, MadeInTmpdirAndRemovesOnlyItself)
{
    ScratchDir outside("outside");
    writeWhole(outside.path("keep"), "kept");
    std::string made;
    {
        ScopedEnv tmp("TMPDIR", outside.dir().c_str());
        ScratchDir d("probe");
        made = d.dir();
        EXPECT_EQ(made.compare(0, outside.dir().size() + 10, outside.dir() + "/tv_probe_"), 0) << made;
        ASSERT_EQ(mkdir(d.path("sub").c_str(), 0700), 0);
        writeWhole(d.path("sub/file"), "x");
        // A link to something outside is removed, not what it points at.
        ASSERT_EQ(symlink(outside.path("keep").c_str(), d.path("link").c_str()), 0);
        ASSERT_EQ(symlink(outside.dir().c_str(), d.path("dirlink").c_str()), 0);
    }
    EXPECT_FALSE(exists(made));
    EXPECT_EQ(readWhole(outside.path("keep")), "kept");
}

TEST(ScratchDir, FailsWhenItCannotBeMade)
{
    ScopedEnv tmp("TMPDIR", "/nonexistent/tv");
    EXPECT_THROW(ScratchDir d, std::runtime_error);
}

TEST(Peers, MissingPrograms)
{
    EXPECT_EQ(missingProgram("bash"), "");
    EXPECT_NE(missingProgram("tv-no-such-program").find("tv-no-such-program is not installed"), std::string::npos);
    {
        ScopedEnv strict("TV_REQUIRE_PEERS", "1");
        EXPECT_TRUE(peersRequired());
    }
    ScopedEnv lax("TV_REQUIRE_PEERS", "0");
    EXPECT_FALSE(peersRequired());
}

// A clone without the kit (a source tree with nothing beside it): the kit's
// tests skip there, and fail when .ci/run says the kit must be there.
void requireKitSample()
{
    REQUIRE_KIT("ref.fa", "sample.bam");
}

TEST(Kit, MissingFilesSkipOrFailUnderTheStrictSwitch)
{
    ScratchDir clone("kitless");
    ScopedEnv top("TV_SOURCE_DIR", clone.path("top").c_str());
    EXPECT_EQ(kitDir(), clone.path("top") + "/../shared/bench/data-small");
    EXPECT_EQ(kitPath("ref.fa"), kitDir() + "/ref.fa");
    EXPECT_EQ(missingKitFiles({"ref.fa", "sample.bam"}),
              "the benchmark kit's small set is not at " + kitDir() + " (no ref.fa, sample.bam)");
    {
        ScopedEnv strict("TV_REQUIRE_KIT", "1");
        EXPECT_TRUE(kitRequired());
        EXPECT_FATAL_FAILURE(requireKitSample(), "(no ref.fa, sample.bam) (TV_REQUIRE_KIT=1)");
    }
    ScopedEnv lax("TV_REQUIRE_KIT", "0");
    EXPECT_FALSE(kitRequired());
    // Files that are there are not named.
    ASSERT_EQ(mkdir(clone.path("shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(clone.path("shared/bench").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(clone.path("shared/bench/data-small").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(clone.path("top").c_str(), 0755), 0);
    writeWhole(kitPath("ref.fa"), ">c\nA\n");
    EXPECT_EQ(missingKitFiles({"ref.fa"}), "");
    EXPECT_NE(missingKitFiles({"ref.fa", "tumor.bam"}).find("(no tumor.bam)"), std::string::npos);
}

TEST(Files, SplitLines)
{
    EXPECT_EQ(splitLines("a\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_TRUE(splitLines("").empty());
}

}  // namespace
