// The assembly probe run through the driver: truth recovery on the bench
// kit, determinism across thread counts, traced dumps and its errors.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "common/kit.h"
#include "driver/driverchild.h"

namespace {

const std::string kData = kitDir();

#define REQUIRE_PROBE_KIT() REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz")

int probe(const std::string& bed, const std::string& out, const std::string& err, int threads,
          const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"-t",     std::to_string(threads),
                                  "-r",     kData + "/ref.fa",
                                  "-i",     kData + "/sample.bam",
                                  "--algo", "_AsmProbe",
                                  out,      "--windows",
                                  bed};
    args.insert(args.end(), extra.begin(), extra.end());
    return runDriverChild(args, err);
}

// The truth windows the tests take (every indel window, every fifth SNP
// window) into `path`.
bool writeCiWindows(const std::string& path)
{
    int status = -1;
    const std::string bed = runCommand(assemblerScript("truth_windows.py windows " + kData + " --ci"), &status);
    writeWhole(path, bed);
    return status == 0 && !bed.empty();
}

// Both true haplotypes of each truth window come out (every indel window and
// every fifth SNP window here; bench/assembler/probe.sh runs all), their
// events are the truth records, every CIGAR passes the checker, and the
// output is the same for both thread counts. With `singleRecord` the
// thresholds hold for the windows of one truth record.
void checkTruthRecovery(const std::vector<std::string>& options, int threadsA, int threadsB, bool singleRecord)
{
    ScratchDir dir;
    int status = -1;
    ASSERT_TRUE(writeCiWindows(dir.path("w.bed")));
    ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("a.tsv"), dir.path("err"), threadsA, options))
        << readWhole(dir.path("err"));
    ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("b.tsv"), dir.path("err"), threadsB, options))
        << readWhole(dir.path("err"));
    EXPECT_EQ(readWhole(dir.path("a.tsv")), readWhole(dir.path("b.tsv")));
    std::istringstream report(runCommand(
        assemblerScript("truth_windows.py check " + kData + " " + dir.path("w.bed") + " " + dir.path("b.tsv")),
        &status));
    ASSERT_EQ(0, status);
    int windows[2] = {0, 0}, found[2] = {0, 0}, matched = 0, repr = 0;
    for (std::string line; std::getline(report, line);) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == (singleRecord ? "snp1" : "snp"))
            f >> windows[0] >> found[0];
        else if (kind == (singleRecord ? "indel1" : "indel"))
            f >> windows[1] >> found[1];
        else if (kind == "snp" || kind == "indel" || kind == "snp1" || kind == "indel1")
            std::cerr << line << "\n";
        else if (kind == "matched")
            f >> matched;
        else if (line.compare(0, 9, "bad repr ") == 0)
            ++repr;
        else
            ADD_FAILURE() << line;
    }
    ASSERT_GT(windows[0], 50);
    ASSERT_GT(windows[1], 50);
    EXPECT_GE(found[0], 0.98 * windows[0]) << found[0] << " of " << windows[0] << " SNP windows";
    EXPECT_GE(found[1], 0.95 * windows[1]) << found[1] << " of " << windows[1] << " indel windows";
    // Runs of neighbouring substitutions may come out as an insertion and a
    // deletion (the haplotype scoring prefers them): rare, same bases.
    EXPECT_LE(repr, matched / 50) << repr << " of " << matched;
}

}  // namespace

TEST(AsmProbe, TruthRecovery)
{
    REQUIRE_PROBE_KIT();
    checkTruthRecovery({}, 1, 3, false);
}

// The multi-k-mer assembler on the same windows, from the smallest size.
// Its path cover walks each path once instead of every combination, so two
// heterozygous events farther apart than a read come out in one pairing,
// often not the true one: the thresholds hold for windows of one record.
TEST(AsmProbe, TruthRecoveryMultiKmer)
{
    REQUIRE_PROBE_KIT();
    checkTruthRecovery({"--assembler", "mk"}, 1, 8, true);
}

// Trimmed to their events, the haplotypes of the truth windows keep their
// events inside the extended region and pass the CIGAR checker there.
TEST(AsmProbe, TrimmedWindows)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    int status = -1;
    ASSERT_TRUE(writeCiWindows(dir.path("w.bed")));
    ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("full.tsv"), dir.path("err"), 3)) << readWhole(dir.path("err"));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--trim"},
          std::vector<std::string>{"--trim", "--mark_indel_bases", "--gvcf", "--max_extension", "300"}}) {
        std::vector<std::string> args(options);
        ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("trim.tsv"), dir.path("err"), 3, args))
            << readWhole(dir.path("err"));
        std::istringstream report(runCommand(
            assemblerScript("trim_check.py " + kData + "/ref.fa " + dir.path("full.tsv") + " " + dir.path("trim.tsv")),
            &status));
        ASSERT_EQ(0, status);
        std::string first;
        std::getline(report, first);
        int windows = 0, haplotypes = 0;
        ASSERT_EQ(2, sscanf(first.c_str(), "windows %d haplotypes %d", &windows, &haplotypes)) << first;
        EXPECT_GT(windows, 200) << options.back();
        EXPECT_GT(haplotypes, 400) << options.back();
        for (std::string line; std::getline(report, line);)
            ADD_FAILURE() << options.back() << ": " << line;
    }
}

// A traced window dumps every stage graph, each one graphviz reads.
TEST(AsmProbe, TracedDumps)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    writeWhole(dir.path("w.bed"), "chr2\t265946\t266247\n");
    ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("o.tsv"), dir.path("err"), 1, {"--trace", "4"}))
        << readWhole(dir.path("err"));
    const std::string err = readWhole(dir.path("err"));
    for (const char* stage : {"0.0.raw_readthreading_graph", "0.0.pruneLowWeightChains", "0.0.recoverDanglingTails",
                              "0.0.recoverDanglingHeads", "0.1.cleaned_readthreading_graph", "0.1.initial_seqgraph",
                              "0.2.initial_seqgraph"})
        for (int k : {10, 25})
            EXPECT_NE(std::string::npos,
                      err.find("chr2:265946-266247-sequenceGraph." + std::to_string(k) + "." + stage + ".dot\n"))
                << stage << " " << k;
    // Each k-mer graph stage is also printed as a k-mer path graph.
    for (int k : {10, 25})
        EXPECT_NE(std::string::npos, err.find("PathGraph_K" + std::to_string(k) + "_")) << k;
    // Every graph block through dot.
    writeWhole(dir.path("split.py"), "import re,subprocess,sys\n"
                                     "t=open(sys.argv[1]).read()\n"
                                     "b=re.findall(r'digraph assemblyGraphs \\{.*?\\n\\}', t, re.S)\n"
                                     "assert len(b) > 20, len(b)\n"
                                     "for x in b: subprocess.run(['dot','-Tcanon'],input=x,text=True,check=True,"
                                     "capture_output=True)\n"
                                     "print(len(b))\n");
    int status = -1;
    const std::string n = runCommand("/usr/bin/python3 " + dir.path("split.py") + " " + dir.path("err"), &status);
    EXPECT_EQ(0, status) << n;
}

// Traced, the multi-k-mer assembler prints its parameters, its k-mer graph
// dumps (graphviz reads them) and its path graphs.
TEST(AsmProbe, TracedMultiKmerDumps)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    writeWhole(dir.path("w.bed"), "chr2\t265946\t266247\n");
    ASSERT_EQ(0, probe(dir.path("w.bed"), dir.path("o.tsv"), dir.path("err"), 1, {"--assembler", "mk", "--trace", "4"}))
        << readWhole(dir.path("err"));
    const std::string err = readWhole(dir.path("err"));
    for (const char* text :
         {"MultiKmerAssembler::runLocalAssembly_ minDp=10 af=",
          "chr2:265946-266247-sequenceGraph.10.0.0.raw_readthreading_graph.dot\n",
          "chr2:265946-266247-sequenceGraph.10.0.0.pruneLowWeightChains_2_", "Converted PathGraph_K10_",
          "prev kmerpath graph:\n", "After kmerpth add path:\n", "After kmerpath add connect path:\n",
          "After kmerpth merge path:\n", "next_kmersize_top_change is "})
        EXPECT_NE(std::string::npos, err.find(text)) << text;
    writeWhole(dir.path("split.py"), "import re,subprocess,sys\n"
                                     "t=open(sys.argv[1]).read()\n"
                                     "b=re.findall(r'digraph assemblyGraphs \\{.*?\\n\\}', t, re.S)\n"
                                     "assert len(b) == 2, len(b)\n"
                                     "for x in b: subprocess.run(['dot','-Tcanon'],input=x,text=True,check=True,"
                                     "capture_output=True)\n");
    int status = -1;
    const std::string n = runCommand("/usr/bin/python3 " + dir.path("split.py") + " " + dir.path("err"), &status);
    EXPECT_EQ(0, status) << n;
}

TEST(AsmProbe, Errors)
{
    REQUIRE_PROBE_KIT();
    ScratchDir dir;
    const struct {
        const char* bed;  // null: no file
        const char* message;
    } cases[] = {
        {nullptr, "cannot read windows file"},
        {"chr1\t100\n", "malformed line 1"},
        {"chr1\t100\t90\n", "malformed line 1"},
        {"# a comment\nchr1\tx\t200\n", "malformed line 2"},
        {"chrX\t100\t200\n", "lies off the reference contigs"},
        {"chr3\t179900\t180001\n", "lies off the reference contigs"},
    };
    for (const auto& c : cases) {
        const std::string bed = dir.path("w.bed");
        std::remove(bed.c_str());
        if (c.bed)
            writeWhole(bed, c.bed);
        EXPECT_EQ(1, probe(bed, dir.path("o.tsv"), dir.path("err"), 1)) << c.message;
        EXPECT_NE(std::string::npos, readWhole(dir.path("err")).find(c.message)) << readWhole(dir.path("err"));
    }
}
