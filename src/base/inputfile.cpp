/*
 * Checks input paths by looking at file metadata alone, without opening anything. The refusing
 * functions throw for file types the reader cannot use and let pass whatever stat cannot reach;
 * duplicates are found by file identity rather than by spelling, and the throwing check builds on
 * the search that returns a pair.
 */
#include "base/inputfile.h"

#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/errfmt.h"
#include "base/redact.h"

namespace {

bool isLocal(const std::string& path)
{
    return !path.empty() && path.find("://") == std::string::npos;
}

}  // namespace

void refuseUnseekableInput(const std::string& path)
{
    struct stat st;
    if (!isLocal(path) || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return;
    THROW_ERROR(std::invalid_argument, "Failed to open %s: %s\n", shownPath(path).c_str(),
                S_ISDIR(st.st_mode) ? strerror(EISDIR) : kNotSeekableInput);
}

void refuseUnstreamableInput(const std::string& path)
{
    struct stat st;
    if (!isLocal(path) || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
        return;
    THROW_ERROR(std::invalid_argument, "Failed to open %s: %s\n", shownPath(path).c_str(),
                S_ISDIR(st.st_mode) ? strerror(EISDIR) : kNotStreamInput);
}

bool isDescriptorName(const std::string& path)
{
    std::string link = path;
    // The hop limit ends a circle of links, since lstat and readlink succeed on each link of it.
    for (int hops = 0; hops < 40 && isLocal(link); ++hops) {
        struct stat st;
        if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return false;
        size_t slash = link.rfind('/');
        std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : link.substr(0, slash));
        char real[PATH_MAX];
        // The link's folder is resolved, not its target: /dev/fd/3 matches at once where /dev/fd
        // leads into /proc, while /dev/stdin matches one hop later, through its target
        // /proc/self/fd/0.
        if (realpath(folder.c_str(), real) && strncmp(real, "/proc/", 6) == 0)
            return true;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return false;
        target[n] = '\0';
        // A relative target counts from the folder holding the link, not from the working folder.
        link = target[0] == '/' ? std::string(target) : folder + "/" + target;
    }
    return false;
}

std::pair<std::string, std::string> inputGivenTwice(const std::vector<std::string>& paths)
{
    // Holds pointers into `paths`, which outlives this list; the names are copied only when a pair
    // is returned.
    std::vector<std::pair<const std::string*, struct stat>> seen;
    for (const std::string& path : paths) {
        struct stat st;
        if (!isLocal(path) || stat(path.c_str(), &st) != 0)
            continue;
        for (const auto& earlier : seen)
            if (earlier.second.st_dev == st.st_dev && earlier.second.st_ino == st.st_ino)
                return {path, *earlier.first};
        seen.emplace_back(&path, st);
    }
    return {};
}

void checkInputsGivenOnce(const std::string& name, const std::vector<std::string>& paths)
{
    std::pair<std::string, std::string> twice = inputGivenTwice(paths);
    if (!twice.first.empty())
        THROW_ERROR(std::invalid_argument, "%s: input file %s is given more than once (%s): give each file once\n",
                    name.c_str(), shownPath(twice.first).c_str(), shownPath(twice.second).c_str());
}
