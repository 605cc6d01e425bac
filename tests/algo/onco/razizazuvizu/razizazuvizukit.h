#ifndef TESTS_ALGO_ONCO_RAZIZAZUVIZUKIT_H
#define TESTS_ALGO_ONCO_RAZIZAZUVIZUKIT_H

// RAzizazuvizu on the small kit's tumor/normal pair, run once for every test
// process of the build tree (common/sharedfixture.h) and read by the tests
// that need that very run: the calls on the kit (-t 8 and -t 1), the matrices
// of any chunking (the same runs at the default chunking) and the Somalux
// kit test (its comparison with this caller). Each run writes its VCF and,
// through the engine's hook, the clip x haplotype rows of every called
// region: what the matrix test compares.

#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/assembler/cigarutils.h"
#include "algo/onco/razizazuvizu/oncocallstep.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/vcall/realignedread.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/sharedfixture.h"
#include "readdata/bam/cigar.h"

// Where the hooks below append (set in the child that runs the driver).
inline std::string gDumpPath;
inline std::mutex gDumpLock;

inline void appendDump(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gDumpLock);
    FILE* f = fopen(gDumpPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gDumpPath);
    fputs(text.c_str(), f);
    fclose(f);
}

inline std::string hexOf(double v)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// One block per called region: the matrix rows with their status words;
// "BAD" lines where a clip left out has a number or a NaN row passed the
// error filter, or a realigned CIGAR does not cover its clip.
inline void dumpScored(const RAzizazuvizu::Engine&, const Interval& trimmed, const std::vector<ReadClip>& clips,
                       const std::vector<int>& status, const std::vector<double>& matrix)
{
    const size_t R = clips.size(), H = R ? matrix.size() / R : 0;
    std::string text =
        "R\t" + std::string(trimmed.contig) + "\t" + std::to_string(trimmed.start) + "\t" + std::to_string(trimmed.end);
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = clips[r];
        text += "\n" + std::to_string(status[r]) + " " + c.read->name;
        for (size_t h = 0; h < H; ++h)
            text += " " + hexOf(matrix[r * H + h]);
        // The model may reject a selected clip after scoring it (NaN too):
        // then no haplotype explains it.
        const bool nan = H && std::isnan(matrix[r * H]);
        if (H && (nan ? (status[r] & CLIP_PASS_ERROR_FILTER) != 0 : (status[r] & CLIP_PASS_BASE_FILTER) == 0))
            text += "\nBAD nan " + std::string(c.read->name);
        if (nan && (status[r] & CLIP_PASS_BASE_FILTER))
            text += "\nmodel-rejected";
        if (dynamic_cast<const RealignedRead*>(c.read)) {
            const Cigar cigar(c.read->cigar, c.read->cigar + c.read->nCigar);
            if (getReadLength(cigar) != c.length() || c.readStart != 0 || c.readEnd != c.read->length ||
                c.refStart != c.read->pos || c.refEnd != c.read->end)
                text += "\nBAD cigar " + std::string(c.read->name) + " " + c.read->getCigarString();
        }
    }
    appendDump(text + "\n");
}

// The driver's arguments for the kit's pair with its known sites; `extra`
// comes first, `out` last.
inline std::vector<std::string> razKitArgs(const std::string& out, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-r", kitPath("ref.fa"), "-i", kitPath("tumor.bam"), "-i", kitPath("normal.bam"), "--algo",
                             "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "-d",
                             kitPath("dbsnp.vcf.gz")});
    args.push_back(out);
    return args;
}

// The folder of the shared run at `threads` threads: o.vcf.gz and rows;
// "" when it failed (the calling test has failed then).
inline std::string razKitRun(const std::string& threads)
{
    const std::vector<std::string> sources = {thisProgram(), kitPath("ref.fa"), kitPath("tumor.bam"),
                                              kitPath("normal.bam"), kitPath("dbsnp.vcf.gz")};
    return sharedFixture("razizazuvizu-kit-t" + threads, sources, [&threads](const std::string& dir) {
        const ChildResult r = runDriver(razKitArgs(dir + "/o.vcf.gz", {"-t", threads}), [&dir]() {
            gDumpPath = dir + "/rows";
            RAzizazuvizu::Engine::scoredHook = dumpScored;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    });
}

#endif
