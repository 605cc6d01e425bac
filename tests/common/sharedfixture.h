#ifndef TESTS_COMMON_SHAREDFIXTURE_H
#define TESTS_COMMON_SHAREDFIXTURE_H

// A fixture made once for every test process of a build tree. ctest runs
// each test in a process of its own, so a fixture that a suite makes in its
// SetUpTestSuite is made again for every test of the suite; one made here
// is made by the first test that asks and found by the others. The folder
// is TV_BINARY_DIR/fixtures/NAME: the first caller takes an exclusive lock
// on it, runs `make` there and marks it complete; a caller that comes while
// it is being made waits for the lock. A generator (any of `sources`)
// changed after the mark makes it again. A `make` that returns false (its
// test has failed then) leaves no mark, so the next caller starts afresh.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratchdir.h"

// The running test program: a source of every fixture made by the driver's
// code linked into it (runDriver), so a rebuild makes such fixtures again.
inline std::string thisProgram()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The folder of fixture `name`, made on first use; "" when it cannot be
// made (the calling test has failed then).
inline std::string sharedFixture(const std::string& name, const std::vector<std::string>& sources,
                                 const std::function<bool(const std::string& dir)>& make)
{
    static std::map<std::string, std::string> made;
    auto known = made.find(name);
    if (known != made.end())
        return known->second;
    const std::string top = std::string(TV_BINARY_DIR) + "/fixtures";
    const std::string dir = top + "/" + name, done = dir + "/DONE";
    mkdir(top.c_str(), 0755);
    const int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << dir << ".lock";
        if (lock >= 0)
            close(lock);
        return "";
    }
    struct stat mark;
    bool fresh = stat(done.c_str(), &mark) == 0;
    for (const std::string& source : sources) {
        struct stat s;
        if (fresh && stat(source.c_str(), &s) == 0 && s.st_mtime >= mark.st_mtime)
            fresh = false;
    }
    bool ok = fresh;
    if (!fresh) {
        removeTree(dir);
        if (mkdir(dir.c_str(), 0755) != 0)
            ADD_FAILURE() << "cannot make " << dir;
        else if (make(dir))
            ok = close(open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
    }
    flock(lock, LOCK_UN);
    close(lock);
    if (!ok)
        return "";
    made[name] = dir;
    return dir;
}

#endif
