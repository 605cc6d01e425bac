#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/outputstage.h"
#include "base/rundirectory.h"
#include "base/runexit.h"
#include "common/childprocess.h"
#include "readdata/scratchfiles.h"

namespace {

struct Thrown {
    int value;
};

// Names left in a folder.
size_t entries(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}

}  // namespace

TEST(RunExit, ExceptionTextOfEveryKind)
{
    struct Case {
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {[] { throw std::runtime_error("Error: Failed to open file x, Bad\n"); },
         "Error: Failed to open file x, Bad\n"},
        {[] { throw std::invalid_argument("Algo: unknown option"); }, "Algo: unknown option\n"},
        {[] { throw "assembly failed"; }, "Error: assembly failed\n"},
        {[] { throw std::string("graph too large"); }, "Error: graph too large\n"},
        {[] { throw Thrown{3}; }, "Error: unknown exception\n"},
        {[] { throw 7; }, "Error: unknown exception\n"},
    };
    for (const Case& c : cases) {
        std::string text;
        try {
            c.raise();
        } catch (...) {
            text = currentExceptionText();
        }
        EXPECT_EQ(text, c.text);
    }
}

// A run with a temporary file and a staged output, ended by an error from a
// thread or by a signal: nothing of either is left, the text printed once.
TEST(RunExit, EveryEndRemovesTheRunsFiles)
{
    for (int how = 0; how < 4; ++how) {
        SCOPED_TRACE(how);
        ScratchDir scratch;
        std::string err = scratch.path("err");
        ChildResult child = runInChild([&]() -> int {
            if (!freopen(err.c_str(), "w", stderr))
                _exit(2);
            installRunSignalHandlers();
            deferOutputCommits();
            static RunDirectory run;
            if (!run.create(scratch.path("out.bam.tmp.XXXXXX")))
                _exit(3);
            std::string part;
            close(run.createFile("out.bam_0", 0, part));
            std::string staged = stageOutput(scratch.path("out.bam"));
            stageCompanion(staged, ".bai");
            completeOutput(staged);
            if (how == 0 || how == 1) {
                // Two threads fail at once: one message, one exit.
                std::thread other([] { runGuarded([] { throw "second failure"; }); });
                runGuarded([how] {
                    if (how == 0)
                        throw std::runtime_error("Error: first failure\n");
                    throw "first failure";
                });
                other.join();
            }
            raise(how == 2 ? SIGTERM : SIGHUP);
            _exit(4);
        });
        int status = child.status;
        if (how < 2) {
            EXPECT_EQ(status, 255);
            std::string text = readWhole(err);
            EXPECT_TRUE(text == "Error: first failure\n" || text == "Error: second failure\n") << text;
        } else {
            EXPECT_EQ(status, how == 2 ? 128 + SIGTERM : 128 + SIGHUP);
            EXPECT_EQ(readWhole(err), "");
        }
        EXPECT_EQ(entries(scratch.path("")), 1u) << "only the error file may be left";
    }
}

// Workers still making temporary files while another thread ends the run
// (a failed merge while shards are being written): the run's folder goes
// with everything in it, every time.
TEST(RunExit, FilesMadeDuringTheEndGoToo)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ScratchDir scratch;
        ChildResult child = runInChild([&]() -> int {
            // A removal racing the workers for ever ends here, not in a hang.
            alarm(5);
            static RunDirectory run;
            if (!run.create(scratch.path("out.bam.tmp.XXXXXX")))
                _exit(3);
            std::atomic<int> made(0);
            std::vector<std::thread> workers;
            for (int w = 0; w < 4; ++w)
                workers.emplace_back([&made] {
                    for (;;) {
                        std::string part;
                        try {
                            close(RunDirectory::current().createFile("out.bam_1", 0, part));
                            ++made;
                        } catch (const std::runtime_error&) {
                        }
                    }
                });
            while (made < 200)
                std::this_thread::yield();
            runGuarded([] { throw "merge failed"; });
            _exit(4);
        });
        ASSERT_EQ(child.status, 255) << describeStatus(child.status) << " " << child.err;
        EXPECT_EQ(entries(scratch.path("")), 0u) << "the run's folder is left";
    }
}
