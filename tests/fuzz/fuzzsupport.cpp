// Scratch files of the fuzz targets and the replay of their kept inputs.

#include "fuzz/fuzztarget.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "readdata/io/bgzfhandle.h"

namespace {

// Empty until scratch() first makes the folder, and from then on the one folder shared by all
// inputs of this process, so writing a name again replaces the earlier input.
std::string scratchDir;

// Unlinks the entries first because rmdir only removes an empty folder. It does not descend into
// subfolders, so the inputs must be plain files directly inside.
void removeScratch()
{
    if (scratchDir.empty())
        return;
    if (DIR* d = opendir(scratchDir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((scratchDir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(scratchDir.c_str());
}

const std::string& scratch()
{
    if (scratchDir.empty()) {
        const char* tmp = getenv("TMPDIR");
        // mkdtemp fills in the six X characters in place, hence a writable string. An unset or
        // empty TMPDIR gives /tmp/tvfuzz.XXXXXX as the template.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvfuzz.XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            perror("fuzz: cannot make a scratch folder");
            abort();
        }
        scratchDir = tmpl;
        // Registered once, after the folder exists. Exit handlers run in reverse order, so this
        // one still finds scratchDir alive.
        atexit(removeScratch);
    }
    return scratchDir;
}

}  // namespace

std::string fuzzInputFile(const char* name, const uint8_t* data, size_t size)
{
    std::string path = scratch() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    // An empty input skips fwrite, so data may be null when size is 0. fclose is checked too,
    // because buffered bytes may fail to reach the disk only then.
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror("fuzz: cannot write the input file");
        abort();
    }
    return path;
}

std::string fuzzBgzfFile(const char* name, const uint8_t* data, size_t size)
{
    std::string path = scratch() + "/" + name;
    BGZFHandle out;
    if (out.open(path.c_str(), "wu") != 0 || out.write(data, size) != static_cast<ssize_t>(size) || out.close() != 0) {
        fprintf(stderr, "fuzz: cannot write the BGZF input file %s\n", path.c_str());
        abort();
    }
    return path;
}

#ifndef TV_LIBFUZZER
namespace {

// A folder that cannot be opened gives an empty list. Names are sorted because readdir promises no
// order, which keeps replays repeatable.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

void replayFuzzInputs(const char* target, FuzzFunction fn)
{
    const std::string top = std::string(TV_SOURCE_DIR) + "/tests/fuzz/";
    std::vector<std::string> corpus = filesIn(top + "corpus/" + target);
    // Only the corpus is required; a target without a crashes folder just adds nothing to the
    // list.
    ASSERT_FALSE(corpus.empty()) << "no seed inputs in " << top << "corpus/" << target;
    std::vector<std::string> crashes = filesIn(top + "crashes/" + target);
    corpus.insert(corpus.end(), crashes.begin(), crashes.end());
    for (const std::string& file : corpus) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The input lives in a buffer of exactly its size, as under libFuzzer,
        // so AddressSanitizer sees any read past its end.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (!bytes.empty())
            memcpy(data.get(), bytes.data(), bytes.size());
        // A nonzero result is recorded and the replay goes on, unlike an unreadable file, which
        // ends it.
        EXPECT_EQ(fn(data.get(), bytes.size()), 0);
    }
}
#endif
