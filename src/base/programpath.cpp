/*
 * Builds an absolute path from the running executable's folder and loads modules from that path
 * alone, passing back a reason when either step fails.
 */
#include "base/programpath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

std::string besideProgram(const char* file, std::string& why)
{
    char self[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    // A path filling the buffer may have been cut short.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof self || self[0] != '/') {
        why = std::string("the program's own folder is unknown (/proc/self/exe: ") +
              (n < 0 ? strerror(errno) : "no whole absolute path") + ")";
        return std::string();
    }
    // readlink adds no terminating null, so the length must come from n.
    std::string path(self, static_cast<size_t>(n));
    // Keeps the slash: in "/opt/x/tool" the last one is at 6, so the 7 characters "/opt/x/"
    // remain.
    path.resize(path.rfind('/') + 1);
    return path + file;
}

void* moduleEntry(const char* file, const char* entry, std::string& where, std::string& why)
{
    where = besideProgram(file, why);
    if (where.empty()) {
        where = file;
        return nullptr;
    }
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = handle ? dlsym(handle, entry) : nullptr;
    if (!symbol) {
        // dlerror gives null when the symbol was found but its value is null, hence the fallback
        // text.
        const char* error = dlerror();
        why = error ? error : "no symbol " + std::string(entry);
    }
    return symbol;
}
