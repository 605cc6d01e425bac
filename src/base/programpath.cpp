#include "base/programpath.h"

#include <climits>
#include <unistd.h>

std::string besideProgram(const char* file)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        self[n] = 0;
        dir.assign(self);
        size_t slash = dir.rfind('/');
        dir.resize(slash == std::string::npos ? 0 : slash);
    }
    return dir + "/" + file;
}
