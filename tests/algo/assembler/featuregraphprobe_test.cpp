// The feature-graph assembler through the assembly probe on the bench kit:
// both true haplotypes of the truth windows whose heterozygous variants
// reads can phase, at 30x and at about 300x, and the same output for 1 and
// 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "common/kit.h"
#include "driver/driverchild.h"

namespace {

const std::string kKit = kitDir();

#define REQUIRE_PROBE_KIT() REQUIRE_KIT("ref.fa", "sample.bam", "normal.bam", "truth.vcf.gz")

int runProbe(const std::string& bam, const std::string& bed, const std::string& out, const std::string& err,
             int threads, const std::string& assembler)
{
    return runDriverChild({"-t", std::to_string(threads), "-r", kKit + "/ref.fa", "-i", bam, "--algo", "_AsmProbe", out,
                           "--windows", bed, "--assembler", assembler},
                          err);
}

// Windows and windows with both true haplotypes, per class, from the
// truth checker; bad CIGARs fail the test.
void recovered(const std::string& bed, const std::string& tsv, int windows[2], int found[2])
{
    int status = -1;
    std::istringstream report(
        runCommand(assemblerScript("truth_windows.py check " + kKit + " " + bed + " " + tsv), &status));
    ASSERT_EQ(0, status);
    for (std::string line; std::getline(report, line);) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "snp")
            f >> windows[0] >> found[0];
        else if (kind == "indel")
            f >> windows[1] >> found[1];
        else if (line.compare(0, 10, "bad cigar ") == 0)
            ADD_FAILURE() << line;
    }
}

}  // namespace

TEST(FeatureGraphProbe, TruthRecovery)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    int status = -1;
    const std::string bed = dir.path("w.bed");
    writeWhole(bed, runCommand(assemblerScript("truth_windows.py windows " + kKit + " --phased 150"), &status));
    ASSERT_EQ(0, status);

    // About 300x: both kit samples cut to the windows, five copies of each
    // read under new names (the samples' names may meet).
    const std::string deep = dir.path("deep.bam");
    // Copies of a sorted file's records next to each other stay sorted.
    // The parts are left uncompressed and the merged file at level 1: the
    // same records, half the CPU of the default level.
    writeWhole(dir.path("deep.sh"), "set -euo pipefail\n"
                                    "cd \"$1\"\n"
                                    "for s in sample normal; do\n"
                                    "  samtools view -h -L w.bed \"$2/$s.bam\" |\n"
                                    "    awk -v p=$s 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }\n"
                                    "      { n = $1; for (k = 0; k < 5; k++) { $1 = p \"_\" n \"_\" k; print } }' |\n"
                                    "    samtools view -u -o $s.bam -\n"
                                    "done\n"
                                    "samtools merge -l 1 -f -o deep.bam sample.bam normal.bam\n"
                                    "samtools index deep.bam\n");
    const std::string made =
        runCommand("bash " + dir.path("deep.sh") + " " + dir.path("") + " " + kKit + " 2>&1", &status);
    ASSERT_EQ(0, status) << made;

    // Floors under today's figures (30x: 600 of 638 windows, 300x: 388 of
    // 638); the goal is 95 % at both depths. At 300x every sequencing error
    // of a copied read reaches the support settings, becomes a feature, and
    // colors that never observed it take its last allele.
    struct Run {
        std::string bam;
        const char* what;
        double share;
    } runs[] = {{kKit + "/sample.bam", "30x", 0.93}, {deep, "300x", 0.58}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        const std::string out = dir.path("fg.tsv");
        ASSERT_EQ(0, runProbe(run.bam, bed, out, dir.path("err"), 3, "fg")) << readWhole(dir.path("err"));
        int windows[2] = {0, 0}, found[2] = {0, 0};
        recovered(bed, out, windows, found);
        ASSERT_GT(windows[0] + windows[1], 300);
        const int all = windows[0] + windows[1], both = found[0] + found[1];
        EXPECT_GE(both, run.share * all) << both << " of " << all << " windows (SNP " << found[0] << "/" << windows[0]
                                         << ", indel " << found[1] << "/" << windows[1] << ")";
        std::cout << run.what << ": both true haplotypes in " << both << " of " << all << " windows\n";
    }
}

// The read-threading and feature-graph haplotypes land in one set; the
// output does not depend on the thread count.
TEST(FeatureGraphProbe, AfterReadThreadingAndThreads)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    int status = -1;
    const std::string bed = dir.path("w.bed");
    std::string all = runCommand(assemblerScript("truth_windows.py windows " + kKit + " --ci --phased 150"), &status);
    ASSERT_EQ(0, status);
    writeWhole(bed, all);
    for (const char* assembler : {"fg", "rt,fg"}) {
        SCOPED_TRACE(assembler);
        ASSERT_EQ(0, runProbe(kKit + "/sample.bam", bed, dir.path("t1.tsv"), dir.path("err"), 1, assembler))
            << readWhole(dir.path("err"));
        ASSERT_EQ(0, runProbe(kKit + "/sample.bam", bed, dir.path("t8.tsv"), dir.path("err"), 8, assembler))
            << readWhole(dir.path("err"));
        EXPECT_EQ(readWhole(dir.path("t1.tsv")), readWhole(dir.path("t8.tsv")));
    }
    // rt,fg holds every read-threading haplotype, in the same order, first.
    ASSERT_EQ(0, runProbe(kKit + "/sample.bam", bed, dir.path("rt.tsv"), dir.path("err"), 3, "rt"))
        << readWhole(dir.path("err"));
    std::map<std::string, std::vector<std::string>> rt, both;
    for (auto* pair : {&rt, &both}) {
        std::istringstream in(readWhole(dir.path(pair == &rt ? "rt.tsv" : "t1.tsv")));
        for (std::string line; std::getline(in, line);)
            (*pair)[line.substr(0, line.find('\t'))].push_back(line);
    }
    ASSERT_FALSE(rt.empty());
    int added = 0;
    for (const auto& w : rt) {
        const std::vector<std::string>& b = both[w.first];
        ASSERT_GE(b.size(), w.second.size()) << w.first;
        EXPECT_TRUE(std::equal(w.second.begin(), w.second.end(), b.begin())) << w.first;
        added += static_cast<int>(b.size() - w.second.size());
    }
    std::cout << "feature-graph haplotypes added after read threading: " << added << "\n";
}
