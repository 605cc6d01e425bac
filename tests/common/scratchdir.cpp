/*
 * Makes a uniquely named folder and deletes it as a tree when its owner goes.
 */
#include "common/scratchdir.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir(const std::string& tag)
{
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string name = base + "/tv_" + tag + "_XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot make a scratch folder in " + base + ": " + strerror(errno));
    root = buf.data();
}

ScratchDir::~ScratchDir()
{
    const char* keep = getenv("TV_KEEP_SCRATCH");
    if (keep && *keep == '1')
        return;
    // Only reported, since a destructor must not throw.
    if (!removeTree(root))
        fprintf(stderr, "cannot remove the scratch folder %s: %s\n", root.c_str(), strerror(errno));
}

bool removeTree(const std::string& path)
{
    auto remove = [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : -1; };
    // FTW_DEPTH visits a folder's contents first, as remove cannot delete a folder that is not
    // empty; a path already gone counts as removed.
    return nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}
