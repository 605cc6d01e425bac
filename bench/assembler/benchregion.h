#ifndef BENCH_ASSEMBLER_BENCHREGION_H
#define BENCH_ASSEMBLER_BENCHREGION_H

// The active region of the local-assembly benchmarks: 600 reference bases
// and 300x of 150-base reads from two haplotypes, their usable segments in
// a sequence list after the reference.

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/readsequencelist.h"
#include "readdata/reads/read.h"

struct Region {
    std::string ref;
    std::vector<std::string> bases, quals;
    std::vector<Read> reads;
    GRAPH::ReadSequenceList list{10, 10};
};

// 300x of 150-base reads from two haplotypes (a SNP and a 3-base deletion
// apart from the reference) with 0.5 % errors and a few N.
inline void makeRegion(std::mt19937& rng, Region& r)
{
    const char* acgt = "ACGT";
    r.ref.resize(600);
    for (char& c : r.ref)
        c = acgt[rng() % 4];
    std::string alt = r.ref;
    alt[200] = alt[200] == 'A' ? 'C' : 'A';
    alt.erase(400, 3);
    const int nReads = 300 * 600 / 150;
    r.bases.resize(nReads);
    r.quals.resize(nReads);
    r.reads.resize(nReads);
    for (int i = 0; i < nReads; ++i) {
        const std::string& src = rng() % 2 ? r.ref : alt;
        std::string s = src.substr(rng() % (src.size() - 150), 150);
        for (char& c : s) {
            const unsigned x = rng() % 1000;
            if (x < 5)
                c = acgt[rng() % 4];
            else if (x == 5)
                c = 'N';
        }
        r.bases[i] = s;
        r.quals[i].assign(150, 30);
        for (int q = 0; q < 3; ++q)
            r.quals[i][rng() % 150] = 2;
    }
    r.list.push("ref", "XXX_UNNAMED_XXX", r.ref.c_str(), 0, 600, 1, true);
    for (int i = 0; i < nReads; ++i) {
        Read& rd = r.reads[i];
        rd.name = "read";
        rd.basesPtr = r.bases[i].c_str();
        rd.length = 150;
        r.list.addRead(&rd, 0, 150, r.quals[i].c_str());
    }
}

#endif
