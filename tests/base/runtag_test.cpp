#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/outputstage.h"
#include "base/rundirectory.h"
#include "base/runtag.h"
#include "common/files.h"
#include "common/namespaces.h"
#include "common/peers.h"
#include "readdata/scratchfiles.h"

namespace {

// A child that waits until it is killed, with its tag taken while it runs.
struct LiveChild {
    pid_t pid = -1;
    std::string tag;

    LiveChild()
    {
        pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        tag = runTagOf(pid);
    }
    // Killed; reaped unless `zombie`.
    void end(bool zombie = false)
    {
        kill(pid, SIGKILL);
        siginfo_t info = {};
        waitid(P_PID, pid, &info, WEXITED | (zombie ? WNOWAIT : 0));
    }
    ~LiveChild()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A child that runs `body` and tells the test the line it returns, then
// lives on until the test lets it go (end, or the test's own end, however
// it ends): a child a failed assertion leaves is never left waiting.
struct ReportingChild {
    pid_t pid = -1;
    std::string line;  // what `body` returned; empty when it told nothing
    int hold = -1;

    explicit ReportingChild(const std::function<std::string()>& body)
    {
        int out[2], keep[2];
        if (pipe(out) != 0 || pipe(keep) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(out[0]);
            close(keep[1]);
            const std::string told = body() + "\n";
            if (write(out[1], told.data(), told.size()) < 0)
                _exit(1);
            close(out[1]);
            char c;
            while (read(keep[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(out[1]);
        close(keep[0]);
        hold = keep[1];
        char buf[512];
        for (ssize_t n; line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;)
            line.append(buf, static_cast<size_t>(n));
        close(out[0]);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
    }
    // Let go (killed first when `kill`), and reaped.
    void end(bool killed = false)
    {
        if (killed && pid > 0)
            kill(pid, SIGKILL);
        if (hold >= 0)
            close(hold);
        hold = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~ReportingChild() { end(); }
};

// The words of a line.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    for (size_t at = 0, end; at < line.size(); at = end + 1) {
        end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(at, end - at));
    }
    return words;
}

// The tag with its start time `ticks` later: two ticks or more, the same
// PID in use by another process than the one that made the tag; one, the
// start as a reader across a time namespace may see it.
std::string laterStart(const std::string& tag, long long ticks = 2)
{
    size_t a = tag.find('-'), b = tag.find('-', a + 1);
    return tag.substr(0, a + 1) + std::to_string(std::stoll(tag.substr(a + 1, b - a - 1)) + ticks) + tag.substr(b);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Which runs count as ended: only one made here whose process is gone, a
// zombie, or whose PID another process now has.
TEST(RunTag, EndedOnlyWhenTheRunsProcessIsGone)
{
    const std::string& own = runTag();
    if (own.empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    EXPECT_EQ(runTagLengthAt(own, 0), own.size()) << own;
    EXPECT_EQ(own.compare(0, std::to_string(getpid()).size() + 1, std::to_string(getpid()) + "-"), 0) << own;
    EXPECT_EQ(runTagLengthAt("x" + own + ".ab", 1), own.size());

    LiveChild running, killed, zombie;
    ASSERT_FALSE(running.tag.empty());
    killed.end();
    zombie.end(true);
    std::string otherHost = own.substr(0, own.size() - 12) + (own.back() == '0' ? "111111111111" : "000000000000");
    struct Case {
        const char* what;
        std::string tag;
        bool ended;
    } cases[] = {
        {"this process", own, false},
        {"a child that runs", running.tag, false},
        {"a child killed and reaped", killed.tag, true},
        {"a child killed, not yet reaped", zombie.tag, true},
        {"a reused PID (this process's, another start)", laterStart(own), true},
        {"a reused PID of a running child", laterStart(running.tag), true},
        {"a reused PID, started two ticks earlier", laterStart(running.tag, -2), true},
        {"a running child's start a tick later (read across a time namespace)", laterStart(running.tag, 1), false},
        {"a running child's start a tick earlier", laterStart(running.tag, -1), false},
        {"another host or PID namespace", otherHost, false},
        {"a killed child's tag on another host",
         killed.tag.substr(0, killed.tag.size() - 12) + otherHost.substr(otherHost.size() - 12), false},
        {"no tag", "abc", false},
        {"empty", "", false},
        {"PID 0", "0-1-" + own.substr(own.size() - 12), false},
        // Names the driver never writes, though their numbers read as a
        // killed child's.
        {"a killed child's PID with a leading zero", "0" + killed.tag, false},
        {"a killed child's start with a leading zero",
         killed.tag.substr(0, killed.tag.find('-') + 1) + "0" + killed.tag.substr(killed.tag.find('-') + 1), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runOfTagEnded(c.tag), c.ended) << c.what << ": " << c.tag;
    for (const char* bad : {"1-2-abc", "1--0123456789ab", "-1-0123456789ab", "1-2-0123456789abc", "1-2-0123456789AB"})
        EXPECT_EQ(runTagLengthAt(bad, 0), 0u) << bad;
    // A unique name made from a tag: the tag, a dot, six letters or digits.
    const struct {
        std::string name;
        size_t length;
    } unique[] = {
        {".tmp.1-2-0123456789ab.aB3xY9.out.bam", 23}, {".tmp.1-2-0123456789ab.aB3xY9", 23},
        {".tmp.1-2-0123456789ab.aB3x.9.out.bam", 0},  {".tmp.1-2-0123456789ab.aB3xY", 0},
        {".tmp.1-2-0123456789ab-aB3xY9", 0},
    };
    for (const auto& u : unique) {
        size_t tagLength = 0;
        EXPECT_EQ(taggedUniqueNameLengthAt(u.name, 5, tagLength), u.length) << u.name;
        if (u.length) {
            EXPECT_EQ(tagLength, 16u) << u.name;
        }
    }
}

// The staged files an ended run left for the outputs go, with their
// companions; a running run's, another output's, another host's, an
// untagged name's, a name the driver never makes (a PID with a leading
// zero) and whatever is no regular file stay. Likewise the run folders
// beside them.
TEST(RunTag, LeftoversOfEndedRunsAreRemoved)
{
    const std::string& own = runTag();
    if (own.empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    ScratchDir scratch, elsewhere;
    LiveChild running, killed;
    killed.end();
    std::string gone = killed.tag, live = running.tag;
    std::string otherHost = gone.substr(0, gone.size() - 12) + (gone.back() == '0' ? "111111111111" : "000000000000");
    std::vector<std::string> removedNames = {
        ".tmp." + gone + ".aB3dE9.out.bam",
        ".tmp." + gone + ".aB3dE9.out.bam.bai",
        ".tmp." + gone + ".Zz0Zz0.out.vcf.gz.tbi",
        ".tmp." + laterStart(own) + ".qwerty.out.bam",
    };
    std::vector<std::string> kept = {
        ".tmp." + live + ".aB3dE9.out.bam",
        ".tmp." + gone + ".aB3dE9.other.bam",
        ".tmp." + gone + ".aB3dE9.out.bam.txt",
        ".tmp." + otherHost + ".aB3dE9.out.bam",
        ".tmp.aB3dE9.out.bam",
        ".tmp." + gone + ".aB3.out.bam",
        ".tmp.0" + gone + ".aB3dE9.out.bam",
        "out.bam",
    };
    for (const std::string& name : removedNames)
        writeWhole(scratch.path(name), "left");
    for (const std::string& name : kept)
        writeWhole(scratch.path(name), "keep");
    // A link and a folder at an ended run's names are not what staging makes.
    std::string linkName = ".tmp." + gone + ".LINK00.out.bam", folderName = ".tmp." + gone + ".DIR000.out.bam";
    writeWhole(elsewhere.path("target"), "target");
    ASSERT_EQ(symlink(elsewhere.path("target").c_str(), scratch.path(linkName).c_str()), 0);
    ASSERT_EQ(mkdir(scratch.path(folderName).c_str(), 0700), 0);
    // This run's own staged file stays too.
    std::string mine = stageOutput(scratch.path("out.bam"));
    EXPECT_EQ(mine.find(".tmp." + own + "."), scratch.path("").size()) << mine;

    std::vector<std::string> removed = removeStagedFilesOfEndedRuns(
        {scratch.path("out.bam"), scratch.path("out.bam.bai"), scratch.path("out.vcf.gz")});
    std::vector<std::string> expected;
    for (const std::string& name : removedNames)
        expected.push_back(scratch.path(name));
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const std::string& name : removedNames)
        EXPECT_FALSE(exists(scratch.path(name))) << name;
    for (const std::string& name : kept)
        EXPECT_EQ(readWhole(scratch.path(name)), "keep") << name;
    EXPECT_TRUE(exists(scratch.path(linkName)));
    EXPECT_EQ(readWhole(elsewhere.path("target")), "target");
    EXPECT_TRUE(exists(scratch.path(folderName)));
    EXPECT_TRUE(exists(mine));
    discardOutput(mine);

    // Run folders: an ended run's goes with what is in it (a link's target
    // stays); a running run's, another prefix's and an untagged one stay.
    std::string endedDir = scratch.path("out.bam.tmp." + gone + ".Qx12ab");
    ASSERT_EQ(mkdir(endedDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((endedDir + "/sub").c_str(), 0700), 0);
    writeWhole(endedDir + "/out.bam_3", "part");
    writeWhole(endedDir + "/sub/x", "part");
    ASSERT_EQ(symlink(elsewhere.path("target").c_str(), (endedDir + "/link").c_str()), 0);
    std::vector<std::string> keptDirs = {"out.bam.tmp." + live + ".Qx12ab", "other.bam.tmp." + gone + ".Qx12ab",
                                         "out.bam.tmp.Qx12ab", "out.bam.tmp." + gone + ".Qx12abc",
                                         "out.bam.tmp.0" + gone + ".Qx12ab"};
    for (const std::string& name : keptDirs)
        ASSERT_EQ(mkdir(scratch.path(name).c_str(), 0700), 0);
    std::string endedLink = scratch.path("out.bam.tmp." + gone + ".Link00");
    ASSERT_EQ(symlink(elsewhere.path("").c_str(), endedLink.c_str()), 0);
    std::vector<std::string> mounted;
    EXPECT_EQ(RunDirectory::removeEndedRunFolders(scratch.path("out.bam.tmp."), mounted),
              std::vector<std::string>{endedDir + "/"});
    EXPECT_FALSE(exists(endedDir));
    EXPECT_EQ(readWhole(elsewhere.path("target")), "target");
    for (const std::string& name : keptDirs)
        EXPECT_TRUE(exists(scratch.path(name))) << name;
    EXPECT_TRUE(exists(endedLink));
}

// A run holds a lock on its run folder while it lives, and on its lock file
// in each folder it stages files in; a leftover whose lock is held stays,
// whatever its tag says, and goes once the lock is given up. So does a
// staged file locked itself, as runs of the earlier release locked them.
TEST(RunTag, LockedLeftoversStay)
{
    if (runTag().empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    ScratchDir scratch;
    LiveChild killed;
    killed.end();
    const std::string staged = scratch.path(".tmp." + killed.tag + ".aB3dE9.out.bam");
    const std::string folder = scratch.path("out.bam.tmp." + killed.tag + ".Qx12ab");
    writeWhole(staged, "live");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    writeWhole(folder + "/part", "part");
    // Locked as a run locks them: another open of each.
    const int fileLock = open(staged.c_str(), O_RDWR | O_CLOEXEC);
    const int folderLock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(holdRunLock(fileLock));
    ASSERT_TRUE(holdRunLock(folderLock));
    std::vector<std::string> mounted;
    EXPECT_TRUE(removeStagedFilesOfEndedRuns({scratch.path("out.bam")}).empty());
    EXPECT_TRUE(RunDirectory::removeEndedRunFolders(scratch.path("out.bam.tmp."), mounted).empty());
    EXPECT_EQ(readWhole(staged), "live");
    EXPECT_EQ(readWhole(folder + "/part"), "part");
    close(fileLock);
    close(folderLock);
    EXPECT_EQ(removeStagedFilesOfEndedRuns({scratch.path("out.bam")}), std::vector<std::string>{staged});
    EXPECT_EQ(RunDirectory::removeEndedRunFolders(scratch.path("out.bam.tmp."), mounted),
              std::vector<std::string>{folder + "/"});
    EXPECT_TRUE(mounted.empty());

    // Staged files kept by their run's lock file in their folder: a file
    // and its companion stay while it is held, and go after. A lock file
    // elsewhere keeps nothing here; a file at a lock file's name that holds
    // data is no lock file, and the name a lock file is made under before
    // it is put in place goes like one.
    ScratchDir other;
    const std::string lockFile = scratch.path(runLockFileName(killed.tag));
    const std::vector<std::string> kept = {scratch.path(".tmp." + killed.tag + ".aB3dE9.out.bam"),
                                           scratch.path(".tmp." + killed.tag + ".aB3dE9.out.bam.bai")};
    const std::string unkept = other.path(".tmp." + killed.tag + ".aB3dE9.out.bam");
    const std::string notLock = other.path(runLockFileName(killed.tag));
    const std::string made = other.path(runLockFileName(killed.tag) + ".new");
    for (const std::string& path : kept)
        writeWhole(path, "live");
    writeWhole(unkept, "left");
    writeWhole(notLock, "data");
    writeWhole(made, "");
    EXPECT_EQ(tagOfRunLockFile(runLockFileName(killed.tag)), killed.tag);
    EXPECT_EQ(tagOfRunLockFile(runLockFileName(killed.tag) + ".new"), killed.tag);
    for (const std::string& name :
         {".tmp." + killed.tag + ".lockx", ".tmp." + killed.tag + ".aB3dE9.lock", std::string(".tmp.lock")})
        EXPECT_EQ(tagOfRunLockFile(name), "") << name;
    const int runLock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_TRUE(holdRunLock(runLock));
    const int elsewhere = open(other.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int here = open(scratch.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(runLockFileHeld(here, killed.tag));
    EXPECT_FALSE(runLockFileHeld(elsewhere, killed.tag));
    EXPECT_TRUE(removeStagedFilesOfEndedRuns({scratch.path("out.bam")}).empty());
    std::vector<std::string> removed = removeStagedFilesOfEndedRuns({other.path("out.bam")});
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = {made, unkept};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(readWhole(notLock), "data");
    for (const std::string& path : kept)
        EXPECT_EQ(readWhole(path), "live") << path;
    close(runLock);
    EXPECT_FALSE(runLockFileHeld(here, killed.tag));
    // The lock file goes with the last file its run left there.
    const std::string another = scratch.path(".tmp." + killed.tag + ".aB3dE9.another.bam");
    writeWhole(another, "left");
    removed = removeStagedFilesOfEndedRuns({scratch.path("out.bam")});
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, kept);
    EXPECT_EQ(removeStagedFilesOfEndedRuns({scratch.path("another.bam")}),
              (std::vector<std::string>{another, lockFile}));

    // What a run stages holds its lock file there, its run folder the
    // lock itself; the lock file goes with the last file staged there.
    const std::string mine = stageOutput(scratch.path("x.bam"));
    const std::string companion = stageCompanion(mine, ".bai");
    RunDirectory run;
    ASSERT_TRUE(run.create(scratch.path("x.bam.tmp." + runTag() + ".XXXXXX")));
    EXPECT_TRUE(runLockFileHeld(here, runTag()));
    const int fd = open(run.path().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(runLockHeld(fd));
    close(fd);
    discardOutput(mine);
    EXPECT_FALSE(exists(scratch.path(runLockFileName(runTag()))));
    EXPECT_FALSE(exists(companion));
    close(here);
    close(elsewhere);
}

namespace {

size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

// However many files a run stages, it holds one descriptor per folder for
// them (and one for the folder itself): the staged files are not kept
// open. A file already at its lock file's name is not the run's, and is
// left as it is: the run's files are then judged by their tag, which is
// said once for that folder.
TEST(RunTag, ARunHoldsOneLockFilePerFolder)
{
    if (runTag().empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    ScratchDir a, b, planted;
    writeWhole(planted.path(runLockFileName(runTag())), "planted");
    const size_t before = openDescriptors();
    std::vector<std::string> staged[3];
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i)
        for (int k = 0; k < 3; ++k) {
            const ScratchDir& dir = k == 0 ? a : k == 1 ? b : planted;
            staged[k].push_back(stageOutput(dir.path("out" + std::to_string(i) + ".vcf.gz")));
            stageCompanion(staged[k].back(), ".tbi");
        }
    std::string said = testing::internal::GetCapturedStderr();
    std::string folder = planted.path("");
    folder.pop_back();
    EXPECT_EQ(said, "Warning: no lock file can be made in " + folder + " (" + runLockFileName(runTag()) +
                        ": File exists), so runs there are judged by their run tags alone\n");
    EXPECT_EQ(openDescriptors(), before + 5);
    for (const ScratchDir* dir : {&a, &b}) {
        const int fd = open(dir->path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_TRUE(runLockFileHeld(fd, runTag())) << dir->path("");
        close(fd);
    }
    EXPECT_EQ(readWhole(planted.path(runLockFileName(runTag()))), "planted");
    EXPECT_FALSE(exists(planted.path(runLockFileName(runTag()) + ".new")));
    // The lock file goes with the last file staged in its folder.
    for (size_t i = 0; i + 1 < staged[0].size(); ++i)
        discardOutput(staged[0][i]);
    EXPECT_TRUE(exists(a.path(runLockFileName(runTag()))));
    discardOutput(staged[0].back());
    EXPECT_FALSE(exists(a.path(runLockFileName(runTag()))));
    EXPECT_EQ(openDescriptors(), before + 4);
    for (int k = 1; k < 3; ++k)
        for (const std::string& path : staged[k])
            discardOutput(path);
    EXPECT_EQ(openDescriptors(), before + 3);
    EXPECT_FALSE(exists(b.path(runLockFileName(runTag()))));
    EXPECT_EQ(readWhole(planted.path(runLockFileName(runTag()))), "planted");
}

// Where the file system makes no hard links (exFAT here; FAT and some
// network shares alike), the lock file is made at its own name and held
// all the same: the files a run stages there stay while it runs, whatever
// their tag tells, and go with it once it has ended. Nothing is said.
TEST(RunTag, ARunHoldsItsLockFileWhereHardLinksAreRefused)
{
    if (runTag().empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    REQUIRE_PROGRAM("mkfs.exfat");
    REQUIRE_PROGRAM("mount.exfat-fuse");
    ScratchDir scratch;
    const std::string at = scratch.path("exfat");
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    ExfatMount exfat(scratch.path("exfat.img"), at);
    if (!exfat.why().empty())
        GTEST_SKIP() << exfat.why();
    writeWhole(at + "/a", "");
    ASSERT_NE(link((at + "/a").c_str(), (at + "/b").c_str()), 0) << "exFAT made a hard link";
    const int here = open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    // A child stages an output and its index there, and waits.
    ReportingChild child([&at] {
        testing::internal::CaptureStderr();
        const std::string staged = stageOutput(at + "/out.bam");
        stageCompanion(staged, ".bai");
        const std::string said = testing::internal::GetCapturedStderr();
        return runTag() + " " + staged + " " + std::to_string(said.size());
    });
    const std::vector<std::string> told = wordsOf(child.line);
    ASSERT_EQ(told.size(), 3u) << child.line;
    const std::string tag = told[0], staged = told[1];
    EXPECT_EQ(told[2], "0") << "the child said something";
    EXPECT_TRUE(runLockFileHeld(here, tag)) << child.line;
    EXPECT_FALSE(exists(at + "/" + runLockFileName(tag) + ".new"));
    // Its files stay while it runs, also under a name whose tag reads as
    // ended (the lock decides, as for a start read wrong).
    const std::string misread = laterStart(tag);
    const std::string moved = at + "/" + runLockFileName(misread);
    ASSERT_EQ(rename((at + "/" + runLockFileName(tag)).c_str(), moved.c_str()), 0);
    const std::vector<std::string> kept = {at + "/.tmp." + misread + ".aB3dE9.out.bam",
                                           at + "/.tmp." + misread + ".aB3dE9.out.bam.bai"};
    for (const std::string& path : kept)
        writeWhole(path, "live");
    EXPECT_TRUE(removeStagedFilesOfEndedRuns({at + "/out.bam"}).empty());
    for (const std::string& path : kept)
        EXPECT_EQ(readWhole(path), "live") << path;
    EXPECT_TRUE(exists(staged));
    child.end(true);
    // Ended, it leaves them to the next run, its lock file with them.
    std::vector<std::string> removed = removeStagedFilesOfEndedRuns({at + "/out.bam"});
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = {kept[0], kept[1], moved, staged, staged + ".bai"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    close(here);
}

namespace {

// The start time of a tag, in clock ticks.
long long startOf(const std::string& tag)
{
    const size_t a = tag.find('-'), b = tag.find('-', a + 1);
    return b == std::string::npos ? -1 : std::stoll(tag.substr(a + 1, b - a - 1));
}

}  // namespace

// A run in a time namespace of its own reads every start time moved by its
// boot clock's offset: the tags it makes and reads are those of outside, or
// a tick later where the offset is no whole number of ticks (rounded down,
// as the moved start times are), so neither side takes the other's run for
// an ended one, with or without a lock file to keep it.
TEST(RunTag, ARunInAnotherTimeNamespaceHasTheSameTag)
{
    const std::string own = runTag();
    if (own.empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    const std::string why = timeNamespaceRefused();
    if (!why.empty())
        GTEST_SKIP() << "no time namespace here: " << why;
    const long tick = 1000000000L / sysconf(_SC_CLK_TCK);
    const struct {
        long long seconds;
        long nanoseconds;
    } offsets[] = {{100000, 0}, {100000, tick - 1}, {-1, tick - 1}};
    for (const auto& offset : offsets) {
        SCOPED_TRACE("boottime " + std::to_string(offset.seconds) + " " + std::to_string(offset.nanoseconds));
        // In the namespace: this process's tag, and how it judges the
        // test's, as a run's sweep would.
        ReportingChild child([&] {
            continueInNewTimeNamespace(offset.seconds, offset.nanoseconds);
            return std::to_string(getpid()) + " " + runTag() + " " + (runOfTagEnded(own) ? "ended" : "runs");
        });
        const std::vector<std::string> told = wordsOf(child.line);
        ASSERT_EQ(told.size(), 3u) << child.line;
        const std::string tag = told[1], outside = runTagOf(static_cast<pid_t>(atoi(told[0].c_str())));
        const std::string& line = child.line;
        // The same but for the start, which is at most a tick off.
        ASSERT_NE(startOf(tag), -1) << line;
        EXPECT_EQ(laterStart(tag, startOf(outside) - startOf(tag)), outside) << line;
        EXPECT_LE(std::abs(startOf(tag) - startOf(outside)), 1) << line << " outside: " << outside;
        EXPECT_FALSE(runOfTagEnded(tag)) << line;
        EXPECT_EQ(told[2], "runs") << line;
        // Its staged file, with no lock file there, stays for the tag's
        // sake alone.
        ScratchDir scratch;
        const std::string staged = scratch.path(".tmp." + tag + ".aB3dE9.out.bam");
        writeWhole(staged, "live");
        EXPECT_TRUE(removeStagedFilesOfEndedRuns({scratch.path("out.bam")}).empty());
        EXPECT_EQ(readWhole(staged), "live");
    }
}

// Emptying an ended run's folder stays on the folder's own mount: what is
// mounted inside it (a folder, a file) and a folder mounted at such a name
// are left as they are, named for the warning; once unmounted, the
// folders go.
TEST(RunTag, EndedRunsFolderKeepsWhatIsMountedInIt)
{
    if (runTag().empty())
        GTEST_SKIP() << "/proc tells no start time, boot id or PID namespace here";
    ScratchDir scratch, elsewhere;
    LiveChild killed;
    killed.end();
    const std::string data = elsewhere.path("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data + "/sub").c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha\n"}, {"sub/b.bin", std::string("\0\1\2bytes", 8)}, {"file", "mounted file\n"}};
    for (const auto& f : files)
        writeWhole(data + "/" + f.first, f.second);
    const std::string withFolder = scratch.path("out.bam.tmp." + killed.tag + ".Fold01");
    const std::string withFile = scratch.path("out.bam.tmp." + killed.tag + ".File01");
    const std::string mountedAt = scratch.path("out.bam.tmp." + killed.tag + ".Mount1");
    for (const std::string& dir : {withFolder, withFolder + "/deep", withFolder + "/deep/m", withFile, mountedAt})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    writeWhole(withFolder + "/part", "part");
    writeWhole(withFolder + "/deep/part", "part");
    writeWhole(withFile + "/f", "");
    BindMount folderMount(data, withFolder + "/deep/m");
    if (!folderMount.why().empty())
        GTEST_SKIP() << folderMount.why();
    BindMount fileMount(data + "/file", withFile + "/f");
    BindMount wholeMount(data, mountedAt);
    ASSERT_EQ(fileMount.why(), "");
    ASSERT_EQ(wholeMount.why(), "");
    // A bind mount of the same file system differs by its mount id alone,
    // which kernels before statx told it give through name_to_handle_at:
    // the same number.
    const int top = open(scratch.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int bound = open(mountedAt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unsigned long long topId = 0, boundId = 0, topByHandle = 0, boundByHandle = 0;
    if (mountIdOf(top, topByHandle, true) && mountIdOf(bound, boundByHandle, true)) {
        EXPECT_NE(topByHandle, boundByHandle);
        EXPECT_TRUE(mountIdOf(top, topId) && mountIdOf(bound, boundId));
        EXPECT_EQ(topId, topByHandle);
        EXPECT_EQ(boundId, boundByHandle);
    }
    close(top);
    close(bound);

    std::vector<std::string> mounted;
    EXPECT_TRUE(RunDirectory::removeEndedRunFolders(scratch.path("out.bam.tmp."), mounted).empty());
    std::sort(mounted.begin(), mounted.end());
    std::vector<std::string> expected = {withFile + "/f", withFolder + "/deep/m", mountedAt};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mounted, expected);
    // What is the run's went; what is mounted is whole.
    EXPECT_FALSE(exists(withFolder + "/part"));
    EXPECT_FALSE(exists(withFolder + "/deep/part"));
    for (const auto& f : files) {
        EXPECT_EQ(readWhole(data + "/" + f.first), f.second) << f.first;
        EXPECT_EQ(readWhole(withFolder + "/deep/m/" + f.first), f.second) << f.first;
    }
    EXPECT_EQ(readWhole(withFile + "/f"), "mounted file\n");

    folderMount.unmount();
    fileMount.unmount();
    wholeMount.unmount();
    mounted.clear();
    std::vector<std::string> removed = RunDirectory::removeEndedRunFolders(scratch.path("out.bam.tmp."), mounted);
    std::sort(removed.begin(), removed.end());
    expected = {withFile + "/", withFolder + "/", mountedAt + "/"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(mounted.empty());
    for (const auto& f : files)
        EXPECT_EQ(readWhole(data + "/" + f.first), f.second) << f.first;
}
