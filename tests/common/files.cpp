/*
 * Helpers that keep no state between calls. Reading gives an empty result on failure, while a
 * failed write is recorded against the running test and execution goes on, so writeRandomReference
 * still returns its bases.
 */
#include "common/files.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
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
    // Closing flushes the buffer, so an error that shows only then is caught by the check below.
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
        // Steps over the newline: "a\n" leaves p at 2, the size, so no empty last line is added.
        p = n + 1;
    }
    return out;
}

std::string sourcePath(const std::string& relative)
{
    const char* top = getenv("TV_SOURCE_DIR");
    // An empty variable counts as unset.
    return std::string(top && *top ? top : TV_SOURCE_DIR) + "/" + relative;
}

std::string writeRandomReference(const std::string& path, const std::string& contig, int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string bases;
    for (int i = 0; i < length; ++i)
        bases += "ACGT"[rng() % 4];
    // For contig "c" and length 10 the header line takes 3 bytes, so the index holds c, 10, 3, 10,
    // 11.
    writeWhole(path, ">" + contig + "\n" + bases + "\n");
    // One line of bases: the index samtools faidx writes for it.
    writeWhole(path + ".fai", contig + "\t" + std::to_string(length) + "\t" + std::to_string(contig.size() + 2) + "\t" +
                                  std::to_string(length) + "\t" + std::to_string(length + 1) + "\n");
    return bases;
}

std::set<std::string> folderNames(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}
