#include "common/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeWhole(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t n = text.find('\n', p);
        if (n == std::string::npos)
            n = text.size();
        out.push_back(text.substr(p, n - p));
        p = n + 1;
    }
    return out;
}

std::string sourcePath(const std::string& relative)
{
    const char* top = getenv("TV_SOURCE_DIR");
    return std::string(top && *top ? top : TV_SOURCE_DIR) + "/" + relative;
}
