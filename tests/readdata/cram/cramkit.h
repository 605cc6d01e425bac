#ifndef TESTS_READDATA_CRAM_CRAMKIT_H
#define TESTS_READDATA_CRAM_CRAMKIT_H

// The fixture kit of the CRAM tests, seen from C++: the seeded reference,
// SAMs and samtools CRAMs of cramkit.py (made once per build tree and
// shared by the test processes, under a lock), the committed Picard files,
// and the Python block walker and rANS model beside them. Every helper
// fails the calling test when a tool it runs fails.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell.h"
#include "common/kit.h"
#include "readdata/scratchfiles.h"

namespace cramkit {

// Tests call this interpreter, not whatever python3 comes first in PATH.
inline const char* python()
{
    return "/usr/bin/python3";
}

inline std::string sourceDir()
{
    return std::string(TV_SOURCE_DIR) + "/tests/readdata/cram";
}

inline std::string script(const std::string& name)
{
    return sourceDir() + "/" + name;
}

// Runs a shell command (common/shell.h: bash with pipefail) with samtools
// kept from looking up references anywhere but the local files it is
// given. Returns standard output; a non-zero status fails the test unless
// `status` is given, which then receives it.
inline std::string sh(const std::string& cmd, int* status = nullptr)
{
    return runCommand("export REF_PATH=/nonexistent REF_CACHE=/nonexistent\n" + cmd, status);
}

// Runs `cmd` as sh() does and hands each line of its standard output
// (without the newline) to `line` as it comes, so a command printing a
// whole sample is never held in memory. A non-zero status fails the test
// (its standard error goes to the test's).
inline void eachLine(const std::string& cmd, const std::function<void(std::string_view)>& line)
{
    std::string full = "export REF_PATH=/nonexistent REF_CACHE=/nonexistent\n" + cmd;
    fflush(nullptr);
    FILE* pipe = popen(("exec /bin/bash -o pipefail -c " + shellQuote(full)).c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run: " << cmd;
        return;
    }
    char* buf = nullptr;
    size_t room = 0;
    ssize_t n;
    while ((n = getline(&buf, &room, pipe)) > 0)
        line(std::string_view(buf, static_cast<size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0)));
    std::free(buf);
    int status = pclose(pipe);
    if (status != 0)
        ADD_FAILURE() << "command failed with status " << status << ": " << cmd;
}

inline bool newerThan(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return true;
    return sa.st_mtime > sb.st_mtime;
}

// The folder of the generated kit, made on first use. Test processes run
// in parallel, so the first one makes it under an exclusive lock and marks
// it complete; a changed generator makes it again.
inline const std::string& dir()
{
    static std::string kit;
    if (!kit.empty())
        return kit;
    std::string top = std::string(TV_BINARY_DIR) + "/cramkit";
    mkdir(top.c_str(), 0755);
    int lock = open((top + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << top << ".lock";
        return kit;
    }
    std::string done = top + "/DONE";
    if (newerThan(script("cramkit.py"), done)) {
        sh("rm -rf " + top + "/* && " + python() + " " + script("cramkit.py") + " make " + top + " && touch " + done);
    }
    flock(lock, LOCK_UN);
    close(lock);
    kit = top;
    return kit;
}

inline std::string path(const std::string& name)
{
    return dir() + "/" + name;
}

// The CRAM files of the kit: {file, version} per line of its MANIFEST.
struct KitFile {
    std::string name;
    std::string version;
    std::string sam;
};

inline std::vector<KitFile> files()
{
    std::vector<KitFile> out;
    std::ifstream in(path("MANIFEST"));
    KitFile f;
    while (in >> f.name >> f.version >> f.sam)
        out.push_back(f);
    return out;
}

// The committed files of a second, independent encoder, with their
// reference and SAM.
inline std::string committed(const std::string& name)
{
    return sourceDir() + "/data/" + name;
}

// The benchmark kit's file `name` (common/kit.h): a test that needs it
// starts with REQUIRE_KIT, one that adds cases from it asks kitCasesHere.
inline std::string dataSmall(const std::string& name)
{
    return kitPath(name);
}

// Every CRAM file the tests read from other writers: the kit's samtools
// files, the committed Picard files and data-small's sample.cram when this
// clone has it; {file, its reference}.
inline std::vector<std::pair<std::string, std::string>> peerFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const KitFile& k : cramkit::files())
        files.emplace_back(path(k.name), path("ref.fa"));
    for (const char* name : {"picard_main.cram", "picard_qual.cram"})
        files.emplace_back(committed(name), committed("ref.fa"));
    if (kitCasesHere({"sample.cram", "ref.fa"}))
        files.emplace_back(dataSmall("sample.cram"), dataSmall("ref.fa"));
    return files;
}

// One block of a CRAM file as the Python walker found it.
struct WalkedBlock {
    std::string file;  // the stored bytes
    int container;
    int block;
    int method;
    int contentType;
    int contentId;
    int compSize;
    int rawSize;
    long dataOffset;
    std::string crcOk;  // "1", "0", or "-" before 3.x
};

// With `raw`, each block's bytes decoded by Python are beside it in
// file + ".raw".
inline std::vector<WalkedBlock> walkBlocks(const std::string& cram, const std::string& outdir, bool raw = false)
{
    sh("mkdir -p " + outdir);
    std::string tsv = sh(std::string(python()) + " " + script("cram_walk.py") + " blocks " + cram + " " + outdir +
                         (raw ? " raw" : ""));
    std::vector<WalkedBlock> out;
    std::istringstream lines(tsv);
    WalkedBlock b;
    while (lines >> b.file >> b.container >> b.block >> b.method >> b.contentType >> b.contentId >> b.compSize >>
           b.rawSize >> b.dataOffset >> b.crcOk)
        out.push_back(b);
    return out;
}

// The data-series map of every compression header: {container, key,
// codec id, parameter bytes as hex}.
struct SeriesEntry {
    int container;
    std::string key;
    int codec;
    std::string params;
};

inline std::vector<SeriesEntry> dataSeries(const std::string& cram)
{
    std::string tsv = sh(std::string(python()) + " " + script("cram_walk.py") + " series " + cram);
    std::vector<SeriesEntry> out;
    std::istringstream lines(tsv);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        SeriesEntry e;
        f >> e.container >> e.key >> e.codec;
        f >> e.params;
        out.push_back(e);
    }
    return out;
}

}  // namespace cramkit

#endif
