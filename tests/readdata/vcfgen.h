#ifndef TESTS_READDATA_VCFGEN_H
#define TESTS_READDATA_VCFGEN_H

// dbSNP-like VCF text for the VCF file tool and cache tests.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scratchfiles.h"

struct GenContig {
    std::string name;
    int length;
};

inline std::string genHeader(const std::vector<GenContig>& contigs)
{
    std::string h = "##fileformat=VCFv4.2\n";
    for (auto& c : contigs)
        h += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
         "##INFO=<ID=SVEND,Number=1,Type=Integer,Description=\"Other end\">\n"
         "##INFO=<ID=NOTE,Number=1,Type=String,Description=\"Padding\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    return h;
}

// Sorted data lines: about one per `step` bases on each contig, REF of 1 to 4
// bases, every 7th with END= reaching up to 3 kb on, every 50th padded past
// 1023 bytes. Positions are distinct within a contig.
inline std::vector<std::string> genLines(const std::vector<GenContig>& contigs, int step, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    int id = 0;
    for (auto& c : contigs) {
        int pos = 1 + static_cast<int>(rng() % step);
        while (pos < c.length - 10) {
            ++id;
            int refLength = 1 + static_cast<int>(rng() % 4);
            std::string ref(refLength, "ACGT"[rng() % 4]);
            std::string line = c.name + "\t" + std::to_string(pos) + "\trs" + std::to_string(id) + "\t" + ref + "\t" +
                               (ref[0] == 'A' ? "C" : "A") + "\t.\t.\t";
            if (id % 7 == 0)
                line += "SVEND=5;END=" + std::to_string(pos + 1 + static_cast<int>(rng() % 3000));
            else
                line += "NOTE=x";
            if (id % 50 == 0)
                line += ";NOTE=" + std::string(1100 + rng() % 2000, 'p');
            lines.push_back(line + "\n");
            pos += 1 + static_cast<int>(rng() % (2 * step));
        }
    }
    return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines)
{
    std::string s;
    for (auto& l : lines)
        s += l;
    return s;
}

// The data lines of a VCF (BGZF or plain) as bcftools prints them.
inline std::string dataLines(const std::string& path)
{
    return runCommand("bcftools view -H '" + path + "' 2>&1");
}

#endif
