#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>

#include "base/outputstage.h"
#include "common/childprocess.h"
#include "common/files.h"
#include "readdata/scratchfiles.h"

namespace {

std::string failureOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(OutputStage, NothingAppearsUntilComplete)
{
    ScratchDir scratch;
    std::string out = scratch.path("out.vcf.gz");
    writeWhole(out + ".tbi", "stale index of an older out.vcf.gz");
    writeWhole(scratch.path("out.vcf.gz.csi"), "stale");

    std::string staged = stageOutput(out);
    EXPECT_EQ(staged.rfind(scratch.path(".tmp.")), 0u) << staged;
    EXPECT_EQ(staged.substr(staged.size() - 11), ".out.vcf.gz");
    std::string index = stageCompanion(staged, ".tbi");
    EXPECT_EQ(index, staged + ".tbi");
    writeWhole(staged, "data");
    writeWhole(index, "index");
    EXPECT_EQ(folderNames(scratch.path("")).count("out.vcf.gz"), 0u);

    // Without a driver run the rename happens at once; the old indexes go
    // first, the new one follows its data.
    completeOutput(staged);
    EXPECT_EQ(folderNames(scratch.path("")), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
    EXPECT_EQ(readWhole(out), "data");
    EXPECT_EQ(readWhole(out + ".tbi"), "index");

    // A writer that gives up leaves nothing.
    std::string dropped = stageOutput(scratch.path("other.bam"));
    stageCompanion(dropped, ".bai");
    discardOutput(dropped);
    EXPECT_EQ(folderNames(scratch.path("")).size(), 2u);

    // Standard output, URLs, devices, pipes and links are written where
    // they are: a rename would replace them.
    std::string fifo = scratch.path("fifo"), link = scratch.path("link");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    for (const std::string& path : {std::string("-"), std::string("s3://bucket/out.bam"), std::string("/dev/null"),
                                    std::string("/dev/stdout"), fifo, link})
        EXPECT_EQ(stageOutput(path), path);
    EXPECT_EQ(stageCompanion("-", ".bai"), "-.bai");
    EXPECT_EQ(folderNames(scratch.path("")).size(), 4u);
}

TEST(OutputStage, RunCommitsInOrderOrDiscards)
{
    ScratchDir scratch;
    std::string a = scratch.path("a.bam"), b = scratch.path("b.bam");
    writeWhole(scratch.path("a.bai"), "stale");
    ChildResult child = runInChild([&]() -> int {
        deferOutputCommits();
        std::string sa = stageOutput(a), sb = stageOutput(b);
        writeWhole(sa, "A");
        writeWhole(stageCompanion(sa, ".bai"), "A index");
        writeWhole(sb, "B");
        completeOutput(sa);
        // Deferred: nothing in place yet; b was never completed.
        if (folderNames(scratch.path("")).count("a.bam"))
            _exit(2);
        commitOutputs();
        return 0;
    });
    int status = child.status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(folderNames(scratch.path("")), (std::set<std::string>{"a.bam", "a.bam.bai"}));

    child = runInChild([&]() -> int {
        deferOutputCommits();
        std::string sb = stageOutput(b);
        writeWhole(sb, "B");
        completeOutput(sb);
        discardOutputs();
        return 0;
    });
    status = child.status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(folderNames(scratch.path("")), (std::set<std::string>{"a.bam", "a.bam.bai"}));
}

// An output the run made earlier is read back by its staged name: while it
// is written, once complete and waiting for the run's end, and after a
// second staging of the same name, the newest; once put in place or removed,
// and for a name never staged, the name itself.
TEST(OutputStage, StagedPathForAnOutputMadeEarlier)
{
    ScratchDir scratch;
    std::string out = scratch.path("mid.vcf.gz"), other = scratch.path("never.vcf.gz");
    ChildResult child = runInChild([&]() -> int {
        deferOutputCommits();
        std::string first = stageOutput(out);
        if (stagedPathFor(out) != first || stagedPathFor(other) != other || stagedPathFor(first) != first)
            return 2;
        writeWhole(first, "first");
        completeOutput(first);
        if (stagedPathFor(out) != first || readWhole(stagedPathFor(out)) != "first")
            return 3;
        std::string second = stageOutput(out);
        if (stagedPathFor(out) != second)
            return 4;
        discardOutput(second);
        if (stagedPathFor(out) != first)
            return 5;
        discardOutput(stagedPathFor(out));
        if (stagedPathFor(out) != out)
            return 6;
        std::string third = stageOutput(out);
        writeWhole(third, "third");
        completeOutput(third);
        commitOutputs();
        return stagedPathFor(out) == out && readWhole(out) == "third" ? 0 : 7;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(folderNames(scratch.path("")), (std::set<std::string>{"mid.vcf.gz"}));
}

TEST(OutputStage, RefusesWhatMayNotBeWritten)
{
    ScratchDir scratch;
    std::string missing = "/nonexistent/dir/out.bam";
    EXPECT_EQ(failureOf([&] { stageOutput(missing); }),
              "Error: Failed to open file /nonexistent/dir/out.bam, No such file or directory\n");
    ASSERT_EQ(mkdir(scratch.path("out.bam").c_str(), 0755), 0);
    EXPECT_EQ(failureOf([&] { stageOutput(scratch.path("out.bam")); }),
              "Error: Failed to open file " + scratch.path("out.bam") + ", Is a directory\n");

    // Write protection is honoured as opening for writing would honour it
    // (root may write anything: the check runs as nobody).
    std::string out = scratch.path("ro.bam");
    writeWhole(out, "old");
    writeWhole(out + ".bai", "old index");
    chmod(out.c_str(), 0666);
    chmod((out + ".bai").c_str(), 0444);
    chmod(scratch.path("").c_str(), 0777);
    ChildResult child = runInChild([&]() -> int {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        std::string text = failureOf([&] { stageOutput(out); });
        _exit(text == "Error: Failed to open file " + out + ".bai, Permission denied\n" ? 0 : 4);
    });
    int status = child.status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readWhole(out), "old");
    EXPECT_EQ(folderNames(scratch.path("")), (std::set<std::string>{"out.bam", "ro.bam", "ro.bam.bai"}));
}

// A companion whose name the folder does not take (an index 4 bytes longer
// than a data name of 252 bytes) would fail only after its data is in
// place, which then stood without its index: the set is refused before
// anything of it moves, the file it replaces stays as it was, and in a run
// no output of the run is put in place.
TEST(OutputStage, NothingOfASetMovesWhenACompanionCannotFollow)
{
    ScratchDir scratch;
    const std::string out = scratch.path(std::string(249, 'n') + ".gz"), index = out + ".tbi";
    writeWhole(out, "old");
    const std::set<std::string> before = folderNames(scratch.path(""));
    const std::string tooLong = "Error: Failed to rename file ";
    std::string staged = stageOutput(out);
    writeWhole(staged, "new");
    writeWhole(stageCompanion(staged, ".tbi"), "new index");
    const std::string failure = failureOf([&] { completeOutput(staged); });
    EXPECT_EQ(failure.rfind(tooLong, 0), 0u) << failure;
    EXPECT_NE(failure.find(index + ", File name too long\n"), std::string::npos) << failure;
    EXPECT_EQ(folderNames(scratch.path("")), before);
    EXPECT_EQ(readWhole(out), "old");

    // An index its writer left empty is not put in place: the name is no
    // obstacle then.
    staged = stageOutput(out);
    writeWhole(staged, "new");
    stageCompanion(staged, ".tbi");
    completeOutput(staged);
    EXPECT_EQ(readWhole(out), "new");

    const std::string other = scratch.path("a.txt");
    ChildResult child = runInChild([&]() -> int {
        deferOutputCommits();
        const std::string first = stageOutput(other), second = stageOutput(out);
        writeWhole(first, "A");
        writeWhole(second, "newer");
        writeWhole(stageCompanion(second, ".tbi"), "index");
        completeOutput(first);
        completeOutput(second);
        const std::string text = failureOf([] { commitOutputs(); });
        return text.find(index + ", File name too long\n") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(folderNames(scratch.path("")).count("a.txt"), 0u);
    EXPECT_EQ(readWhole(out), "new");
    EXPECT_EQ(folderNames(scratch.path("")).size(), before.size());
}
