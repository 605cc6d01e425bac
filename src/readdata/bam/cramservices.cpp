#include "readdata/bam/cramservices.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/errfmt.h"

namespace {

[[noreturn]] void unsupported(const std::string& path)
{
    const char* format = ERROR_FORMAT("CRAM files are not supported yet: %s\n");
    int n = snprintf(nullptr, 0, format, path.c_str());
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    snprintf(&text[0], text.size() + 1, format, path.c_str());
    throw std::invalid_argument(text);
}

} // namespace

bool is_cram_file(const char* path)
{
    if (!path)
        return false;
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    char head[26];
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    return got == sizeof head && memcmp(head, "CRAM", 4) == 0;
}

BAMHandle* openCramFile(const std::string& path, FAHandle*, bool)
{
    unsupported(path);
}

ReadWriter* createCramWriter(const std::string& path, FAHandle*, const std::map<std::string, std::string>&, int,
                             int, const std::string&)
{
    unsupported(path);
}

ParallelReadWriter* createParallelCramWriter(const std::string& path, int, const std::map<std::string, std::string>&,
                                             FAHandle*, const std::string&)
{
    unsupported(path);
}

namespace {

CramRefReleaser cramRefReleaser = nullptr;

}  // namespace

void setCramRefReleaser(CramRefReleaser release)
{
    cramRefReleaser = release;
}

void releaseCramRef(FAHandle* reference)
{
    if (cramRefReleaser)
        cramRefReleaser(reference);
}
