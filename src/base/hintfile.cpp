#include "base/hintfile.h"

#include <cerrno>
#include <strings.h>
#include <sys/stat.h>

#include "base/redact.h"

namespace {

// Free only when nothing at all is at the name: a name that cannot be
// looked at (its folder unreadable) is not offered either.
bool nameIsFree(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

// The input's name without its folder's part where the new file cannot go
// beside it: a URL's last name, without its query or fragment.
std::string localStem(const std::string& input)
{
    const size_t scheme = input.find("://");
    if (scheme == std::string::npos)
        return input;
    std::string path = input.substr(0, input.find_first_of("?#", scheme + 3));
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash < scheme + 3 ? std::string() : path.substr(slash + 1);
    return path.empty() ? "input" : path;
}

}  // namespace

std::string freeNameBeside(const std::string& input, std::initializer_list<const char*> extensions,
                           const std::string& middle, const std::string& suffix,
                           std::initializer_list<const char*> companions)
{
    std::string stem = localStem(input);
    const size_t slash = stem.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    for (const char* e : extensions) {
        const std::string ext = e;
        // An input named only ".bam" keeps its name whole.
        if (stem.size() > nameStart + ext.size() &&
            strcasecmp(stem.c_str() + stem.size() - ext.size(), ext.c_str()) == 0) {
            stem.resize(stem.size() - ext.size());
            break;
        }
    }
    const std::string base = stem + middle;
    for (int k = 1; k < 10000; ++k) {
        const std::string name = base + (k == 1 ? std::string() : "." + std::to_string(k)) + suffix;
        bool free = name != input && nameIsFree(name);
        for (const char* c : companions)
            free = free && nameIsFree(name + c);
        if (free)
            return name;
    }
    return "";
}

std::string noFreeNameText(const std::string& input)
{
    return "no name for the new file beside " + shownPath(input) +
           " is free (or its folder cannot be read): make the file under a name of your own";
}
