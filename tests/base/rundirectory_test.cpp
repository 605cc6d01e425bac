#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>

#include "base/crash.h"
#include "base/rundirectory.h"
#include "common/childprocess.h"
#include "readdata/scratchfiles.h"

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(RunDirectory, PrivateFilesAndRemovalOfEverything)
{
    ScratchDir scratch;
    RunDirectory run;
    ASSERT_TRUE(run.create(scratch.path("out.bam.tmp.XXXXXX")));
    EXPECT_EQ(&RunDirectory::current(), &run);
    EXPECT_EQ(run.path().compare(0, scratch.path("out.bam.tmp.").size(), scratch.path("out.bam.tmp.")), 0);
    EXPECT_EQ(modeOf(run.path()), 0700u);

    // Fresh names every time, the suffix kept, long names cut short.
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        std::string path;
        int fd = run.createFile("part_3.bam", 4, path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "x", 1), 1);
        close(fd);
        EXPECT_EQ(modeOf(path), 0600u);
        std::string name = path.substr(run.path().size() + 1);
        EXPECT_EQ(name.size(), std::string("part_3_XXXXXX.bam").size()) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".bam");
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);
    std::string path;
    close(run.createFile(std::string(300, 'a') + ".vcf.gz", 7, path));
    EXPECT_EQ(path.substr(run.path().size() + 1), std::string(64, 'a') + path.substr(path.size() - 14));
    EXPECT_EQ(path.substr(path.size() - 7), ".vcf.gz");

    // Folders made inside by callers go too.
    std::string nested = run.path() + "/sub/deeper";
    ASSERT_EQ(mkdir((run.path() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(nested.c_str(), 0700), 0);
    writeWhole(nested + "/file", "data");
    std::string kept = run.path();
    run.remove();
    EXPECT_FALSE(exists(kept));
    EXPECT_NE(&RunDirectory::current(), &run);

    // Once removed, no file can be made in it.
    try {
        run.createFile("late", 0, path);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to create temporary file in " + kept + ": No such file or directory\n");
    }
}

TEST(RunDirectory, CreationFailsWithoutParentAndNeverReusesAName)
{
    RunDirectory missing;
    EXPECT_FALSE(missing.create("/nonexistent/dir/job.XXXXXX"));
    EXPECT_EQ(errno, ENOENT);

    // A planted file or link at the name a temporary file gets is never
    // written through: the exclusive creation draws another name.
    ScratchDir scratch;
    std::string name = "planted_XXXXXX";
    int dirFd = open(scratch.path("").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    for (int i = 0; i < 20; ++i) {
        std::string made = name;
        int fd = createUniqueFile(dirFd, made, 8, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The made name now exists: creating exactly it again must fail.
        EXPECT_LT(openat(dirFd, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), 0);
    }
    close(dirFd);
}

TEST(RunDirectory, ShortNames)
{
    struct Case {
        std::string name;
        size_t keep, limit;
        std::string expected;
    } cases[] = {
        {"out.bam_12", 0, 64, "out.bam_12"}, {"abcdef.bam", 4, 3, "abc.bam"},
        {"abcdef.bam", 4, 0, ".bam"},        {"abc", 10, 0, "abc"},
        {"abcdef", 2, 100, "abcdef"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shortName(c.name, c.keep, c.limit), c.expected) << c.name;
}

// Only a hard crash leaves the directory, and its report says where.
TEST(RunDirectory, CrashReportNamesTheLeftDirectory)
{
    ScratchDir scratch;
    std::string err = scratch.path("err");
    std::string made = scratch.path("made");
    ChildResult child = runInChild([&]() -> int {
        if (!freopen(err.c_str(), "w", stderr))
            _exit(2);
        installCrashHandlers();
        static RunDirectory run;
        if (!run.create(scratch.path("run.XXXXXX")))
            _exit(3);
        writeWhole(made, run.path());
        // The handler reports and returns; a real fault would then recur
        // under the default action, as the second raise does.
        raise(SIGSEGV);
        raise(SIGSEGV);
        return 0;
    });
    int status = child.status;
    EXPECT_EQ(status, 1000 + SIGSEGV);
    std::string dir = readWhole(made);
    EXPECT_TRUE(exists(dir)) << dir;
    EXPECT_NE(readWhole(err).find("\nTemporary files of the run are left in " + dir + "\n"), std::string::npos);
}
