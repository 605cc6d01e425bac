#ifndef TESTS_READDATA_SCRATCHFILES_H
#define TESTS_READDATA_SCRATCHFILES_H

// Helpers for tests that make files and check them with command-line peers.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

// A directory removed with everything in it when the test ends.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/tv_test_XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
    }
    ~ScratchDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeWhole(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; returns its standard output, *status its exit code.
inline std::string runCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, got);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Tab-separated text that compresses like real genomic text.
inline std::string randomText(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 100);
    const char* bases = "ACGT";
    for (int line = 0; s.size() < n; ++line) {
        s += "chr" + std::to_string(1 + rng() % 22) + "\t" + std::to_string(rng() % 250000000) + "\t";
        for (int i = 0; i < 40; ++i)
            s += bases[rng() % 4];
        s += "\tline" + std::to_string(line) + "\n";
    }
    s.resize(n);
    if (n)
        s[n - 1] = '\n';
    return s;
}


// The text of the exception `fn` throws; empty when it throws none.
inline std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

#endif
