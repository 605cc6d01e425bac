#ifndef TESTS_READDATA_SCRATCHFILES_H
#define TESTS_READDATA_SCRATCHFILES_H

// Helpers for tests that make files and check them with command-line peers:
// the shared scratch folder, file and shell helpers, and random contents.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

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

// damage_bam.py: `out` (with out.bai) is `in` with one record damaged as
// `how` says ("tid=99", "aux=type", ...; see the script), the index kept.
// `record` is its number or read name, empty for the script's choice. The
// damaged record's name, or "" when the script failed (*status non-zero).
inline std::string damageBam(const std::string& in, const std::string& out, const std::string& how,
                             const std::string& record = "", int* status = nullptr)
{
    int rc = 0;
    std::string name =
        runCommand("/usr/bin/python3 '" + std::string(TV_SOURCE_DIR) + "/tests/readdata/damage_bam.py' '" + in + "' '" +
                       out + "' '" + how + "' " + (record.empty() ? "" : "'" + record + "'"),
                   &rc);
    if (status)
        *status = rc;
    if (rc != 0)
        return "";
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

#endif
