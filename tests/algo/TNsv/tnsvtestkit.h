#ifndef TESTS_ALGO_TNSV_TNSVTESTKIT_H
#define TESTS_ALGO_TNSV_TNSVTESTKIT_H

// What the TNsv tests share: a small world of hand-written SAM made into
// sorted, indexed BAMs by samtools over a random two-contig reference, the
// driver run in a child, and the evidence files read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace tnsvkit {

// chr1 and chr2 of random bases, with their .fai.
struct World {
    ScratchDir dir{"tnsv"};
    std::string ref;
    std::string chr1, chr2;

    World()
    {
        std::mt19937 rng(20261216);
        auto bases = [&](int n) {
            std::string s(static_cast<size_t>(n), 'A');
            for (char& c : s)
                c = "ACGT"[rng() & 3];
            return s;
        };
        chr1 = bases(20000);
        chr2 = bases(10000);
        ref = dir.path("ref.fa");
        writeWhole(ref, ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        runCommand("samtools faidx " + shellQuote(ref));
    }

    std::string header(const std::string& rg, const std::string& sample) const
    {
        return "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:10000\n@RG\tID:" + rg +
               "\tSM:" + sample + "\n";
    }

    // NAME.bam (sorted, indexed) from SAM body lines, each given its RG.
    std::string bam(const std::string& name, const std::string& rg, const std::string& sample,
                    const std::vector<std::string>& lines) const
    {
        std::string text = header(rg, sample);
        for (const std::string& l : lines)
            text += l + "\tRG:Z:" + rg + "\n";
        const std::string sam = dir.path(name + ".sam"), out = dir.path(name + ".bam");
        writeWhole(sam, text);
        runCommand("samtools view -b " + shellQuote(sam) + " | samtools sort -o " + shellQuote(out) +
                   " - && samtools index " + shellQuote(out));
        return out;
    }
};

// One SAM line; `seq` empty: `length` bases of the reference at the
// position (or 'A's for an unmapped read).
inline std::string samLine(const std::string& name, int flag, const std::string& contig, int pos1, int mapq,
                           const std::string& cigar, const std::string& rnext, int mpos1, int isize,
                           const std::string& seq)
{
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t" +
           std::to_string(mapq) + "\t" + cigar + "\t" + rnext + "\t" + std::to_string(mpos1) + "\t" +
           std::to_string(isize) + "\t" + seq + "\t" + std::string(seq.size(), 'I');
}

// The lines of a BGZF text file: header lines or body lines.
inline std::vector<std::string> fileLines(const std::string& path, bool header)
{
    std::vector<std::string> out;
    for (const std::string& l : splitLines(runCommand("bgzip -dc " + shellQuote(path))))
        if ((l.compare(0, 1, "#") == 0) == header)
            out.push_back(l);
    return out;
}

inline std::vector<std::string> sortedBody(const std::string& path)
{
    std::vector<std::string> body = fileLines(path, false);
    std::sort(body.begin(), body.end());
    return body;
}

}  // namespace tnsvkit

#endif
