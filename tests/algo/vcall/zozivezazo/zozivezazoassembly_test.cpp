// Zozivezazo's assembly tasks: the kept haplotypes of each region against
// the truth and against the assembly probe on the same windows, the
// assembler choice per mode, given alleles, determinism over threads and
// queue depths, and failures inside pool tasks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/vcalltestkit.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "common/kit.h"
#include "common/peers.h"

namespace {

// Where the child's hook writes (set before the driver runs in the child).
std::string gKeptPath;
std::mutex gKeptLock;

std::string span(const Interval& iv)
{
    return std::string(iv.contig) + "\t" + std::to_string(iv.start) + "\t" + std::to_string(iv.end);
}

// One "R" line per assembled region, one "H" line per kept haplotype
// (candidate_check.py reads them).
void writeKept(const Zozivezazo::AssemblyTask& task, const Haplotype& ref)
{
    std::string text = "R\t" + span(task.referenceWindow) + "\t" + std::to_string(task.activeRegion.start) + "\t" +
                       std::to_string(task.activeRegion.end) + "\t" + std::to_string(task.depth) + "\n";
    std::vector<Event> events;
    for (const Haplotype* h : task.haplotypes) {
        events.clear();
        h->getEvents(ref, events);
        std::string ev;
        for (const Event& e : events) {
            ev += (ev.empty() ? "" : ",") + std::to_string(e.loc.start + 1) + ":" +
                  std::string(ref.bases + (e.loc.start - ref.loc.start), e.loc.stop - e.loc.start) + ">" +
                  std::string(h->bases + e.offset, e.length);
        }
        text += "H\t" + span(task.referenceWindow) + "\t" + std::to_string(task.activeRegion.start) + "\t" +
                std::to_string(task.activeRegion.end) + "\t" + std::to_string(h->loc.start) + "\t" +
                std::to_string(h->loc.stop) + "\t" + std::string(h->bases, h->len) + "\t" + cigarToString(h->cigar) +
                "\t" + (ev.empty() ? "." : ev) + "\n";
    }
    std::lock_guard<std::mutex> lock(gKeptLock);
    FILE* f = fopen(gKeptPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gKeptPath);
    fputs(text.c_str(), f);
    fclose(f);
}

// The driver with the hook listing kept haplotypes into `kept`.
ChildResult runKept(const std::vector<std::string>& args, const std::string& kept, const char* dbgloc = nullptr)
{
    return runDriver(args, [&]() {
        gKeptPath = kept;
        Zozivezazo::AssemblyTask::keptHaplotypesHook = writeKept;
        if (dbgloc)
            setenv("dbgloc", dbgloc, 1);
    });
}

struct Recall {
    int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0;
    std::string report;
};

Recall checkCandidates(const std::string& ref, const std::string& truth, const std::string& kept)
{
    Recall r;
    r.report = shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/candidate_check.py") + " " + ref + " " +
                           truth + " " + kept);
    std::istringstream in(r.report);
    std::string kind;
    in >> kind >> r.snps >> r.snpsFound >> kind >> r.indels >> r.indelsFound;
    return r;
}

TEST(ZozivezazoAssembly, KeptHaplotypesCarryTheSliceTruth)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa");
    ChildResult c = runKept({"-t", "4", "-r", ref, "-i", sourcePath("tests/e2e/data/sample.bam"), "--algo",
                             "Zozivezazo", dir.path("o.vcf.gz")},
                            dir.path("kept.tsv"));
    ASSERT_EQ(c.status, 0) << c.err;
    Recall r = checkCandidates(ref, sourcePath("tests/e2e/data/truth.vcf.gz"), dir.path("kept.tsv"));
    EXPECT_GT(r.snps + r.indels, 30) << r.report;
    // The SNP 26 bases into chr3 has too few reads starting before it for a
    // path through it: the one miss allowed (the probe misses it too).
    EXPECT_GE(r.snpsFound, r.snps - 1) << r.report;
    EXPECT_GE(r.indelsFound, r.indels - 1) << r.report;
    EXPECT_EQ(r.report.find("bad cigar"), std::string::npos) << r.report;
}

// The probe's haplotypes per window: "contig:start-end" to its sorted
// "bases CIGAR" lines.
std::map<std::string, std::vector<std::string>> probeHaplotypes(const std::string& tsv)
{
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream in(readWhole(tsv));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream w(line);
        for (std::string x; std::getline(w, x, '\t');)
            f.push_back(x);
        if (f.size() >= 5 && f[1] != ".")
            m[f[0]].push_back(f[3] + " " + f[4]);
    }
    for (auto& e : m)
        std::sort(e.second.begin(), e.second.end());
    return m;
}

// Each region's kept haplotypes are what the assembly probe finds and trims
// on the same window and active region from the same clips, for the
// read-threading and the multi-k-mer assembler.
TEST(ZozivezazoAssembly, SameHaplotypesAsTheProbe)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    for (const char* mode : {"1", "8"}) {
        const std::string kept = dir.path(std::string("kept") + mode + ".tsv");
        ChildResult c = runKept(
            {"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--assemble_mode", mode, dir.path("o.vcf.gz")},
            kept);
        ASSERT_EQ(c.status, 0) << c.err;
        std::string bed;
        std::map<std::string, std::vector<std::string>> ours;
        std::istringstream in(readWhole(kept));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream w(line);
            for (std::string x; std::getline(w, x, '\t');)
                f.push_back(x);
            const std::string label = f[1] + ":" + f[2] + "-" + f[3];
            if (f[0] == "R")
                bed += f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" +
                       std::to_string(std::min(std::stoi(f[6]), 1000)) + "\n";
            else
                ours[label].push_back(f[8] + " " + f[9]);
        }
        for (auto& e : ours)
            std::sort(e.second.begin(), e.second.end());
        writeWhole(dir.path("windows.bed"), bed);
        ASSERT_FALSE(ours.empty());
        ChildResult p = runDriver({"-t", "4", "-r", ref, "-i", bam, "--algo", "_AsmProbe", dir.path("probe.tsv"),
                                   "--windows", dir.path("windows.bed"), "--trim", "--caller_clips", "--assembler",
                                   std::strcmp(mode, "8") == 0 ? "mk" : "rt"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(ours, probeHaplotypes(dir.path("probe.tsv"))) << "assemble_mode " << mode;
    }
}

// The kit's small set, per k-mer assembler: at least 98 % of the SNPs and
// 95 % of the indels inside regions for modes 1 and 8; mode 2 reported.
TEST(ZozivezazoAssembly, SmallKitRecallPerMode)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    for (const char* mode : {"1", "8", "2"}) {
        const std::string kept = dir.path(std::string("kept") + mode + ".tsv");
        ChildResult c = runKept({"-t", "6", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Zozivezazo",
                                 "--assemble_mode", mode, dir.path("o.vcf.gz")},
                                kept);
        ASSERT_EQ(c.status, 0) << c.err.substr(0, 2000);
        Recall r = checkCandidates(kit + "/ref.fa", kit + "/truth.vcf.gz", kept);
        printf("assemble_mode %s: SNPs %d of %d, indels %d of %d\n", mode, r.snpsFound, r.snps, r.indelsFound,
               r.indels);
        EXPECT_GT(r.snps, 100);
        EXPECT_EQ(r.report.find("bad cigar"), std::string::npos) << mode << "\n" << r.report;
        if (std::strcmp(mode, "2") == 0)
            continue;
        EXPECT_GE(r.snpsFound * 100, r.snps * 98) << mode << "\n" << r.report;
        EXPECT_GE(r.indelsFound * 100, r.indels * 95) << mode << "\n" << r.report;
    }
}

// The same traces and histograms for any thread count and queue depth, and
// one hist_org_hcnt count per region a k-mer assembler took.
TEST(ZozivezazoAssembly, TracesAndHistogramsAreDeterministic)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    std::string first, firstOut;
    const struct {
        const char* threads;
        const char* queue;  // assemble_qlen
    } runs[] = {{"1", "-1"}, {"8", "-1"}, {"8", "0"}, {"3", "1"}};
    for (const auto& run : runs) {
        const std::vector<std::string> args = {"-t",
                                               run.threads,
                                               "-r",
                                               ref,
                                               "-i",
                                               bam,
                                               "--interval",
                                               "chr1:1-9000",
                                               "--algo",
                                               "Zozivezazo",
                                               "--output_assemble_metric",
                                               "--assemble_qlen",
                                               run.queue,
                                               dir.path("o.vcf.gz")};
        ChildResult c = runDriver(args, []() { setenv("dbgloc", "chr1#5", 1); });
        ASSERT_EQ(c.status, 0) << c.err;
        // Traces of one region stay together (under the debug lock); regions
        // come in any order. Kept: the task's own lines, not the graph dumps
        // or the run's report.
        std::map<std::string, std::string> regions;
        std::string current;
        std::istringstream in(c.err);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 1, "@") == 0)
                current = line;
            const size_t info = line.find("INFO ");
            const bool own = line[0] == '@' || line[0] == '#' || info != std::string::npos ||
                             line.compare(0, 9, "haplotype") == 0 || line.compare(0, 6, "Total ") == 0 ||
                             line.compare(0, 7, "extened") == 0 || line.compare(0, 12, "refHaplotype") == 0 ||
                             line.find(" : bases=") != std::string::npos;
            if (current.empty() || !own)
                continue;
            // Log lines carry a time stamp: keep their message.
            regions[current] += (info == std::string::npos ? line : line.substr(info)) + "\n";
        }
        std::string traces;
        for (const auto& r : regions)
            traces += r.second;
        if (first.empty()) {
            first = traces;
            firstOut = c.out;
            EXPECT_NE(traces.find("doHCAssemble=t"), std::string::npos);
            // tot_cnt of hist_org_hcnt: the k-mer-assembled regions.
            size_t kmer = 0;
            for (size_t at = 0; (at = traces.find("doHCAssemble=t", at)) != std::string::npos; ++at)
                ++kmer;
            EXPECT_NE(c.out.find("\ntot_cnt=" + std::to_string(kmer) + "\nhist_unmatched_read_ratio"),
                      std::string::npos)
                << c.out;
            continue;
        }
        EXPECT_EQ(traces, first) << run.threads << " " << run.queue;
        EXPECT_EQ(c.out, firstOut) << run.threads << " " << run.queue;
    }
}

// Which assemblers each mode runs, at the slice's depth and at a depth
// above resample_depth.
TEST(ZozivezazoAssembly, ModeTable)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const struct {
        const char* mode;
        const char* shallow;  // doFeatureAssemble, doHCAssemble below resample_depth
        const char* deep;     // above it
    } table[] = {{"0", "ft", "ft"}, {"1", "ft", "tf"}, {"2", "tf", "tf"}, {"3", "tt", "tt"},
                 {"4", "ft", "tf"}, {"5", "ff", "ff"}, {"9", "ft", "tf"}};
    for (const auto& row : table)
        for (const char* depth : {"10000", "1"}) {
            ChildResult c =
                runDriver({"-t", "2", "-r", ref, "-i", bam, "--interval", "chr1:6500-6900", "--algo", "Zozivezazo",
                           "--assemble_mode", row.mode, "--resample_depth", depth, dir.path("o.vcf.gz")},
                          []() { setenv("dbgloc", "*#4", 1); });
            ASSERT_EQ(c.status, 0) << c.err;
            const char* want = depth[0] == '1' && depth[1] ? row.shallow : row.deep;
            const std::string line = std::string("doFeatureAssemble=") + want[0] + " doHCAssemble=" + want[1];
            EXPECT_NE(c.err.find(line), std::string::npos) << row.mode << " " << depth << "\n" << c.err.substr(0, 3000);
            if (std::strcmp(row.mode, "5") == 0) {
                EXPECT_EQ(c.err.find("\n#chr1"), std::string::npos) << "mode 5 keeps no haplotype";
            }
        }
}

// Given alleles: the trimmed alleles become spliced haplotypes; records
// other than PASS or "." are ignored, and a region with none is dropped.
TEST(ZozivezazoAssembly, GivenAllelesAreSplicedIn)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string fa = shellOutput("samtools faidx " + ref + " chr1:6650-6760 | tail -n +2 | tr -d '\\n'");
    auto base = [&](int pos) { return fa.substr(static_cast<size_t>(pos - 6650), 1); };
    const std::string base3652 = shellOutput("samtools faidx " + ref + " chr1:3652-3652 | tail -1").substr(0, 1);
    // Records at 6700 (REF and ALT sharing a suffix), 6704 (the truth SNP
    // with a shared prefix and suffix), 6720 ("*" only), 6730 (LowQual).
    const std::string refAt = fa.substr(6700 - 6650, 3);
    const std::string vcf = dir.path("given.vcf");
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n##contig=<ID=chr2,length=12000>\n"
                    "##contig=<ID=chr3,length=8000>\n##FILTER=<ID=LowQual,Description=\"Low\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "chr1\t3652\t.\t" +
                        base3652 +
                        "\tC\t.\tLowQual\t.\n"
                        "chr1\t6700\t.\t" +
                        refAt + "\t" + refAt.substr(0, 1) + refAt.substr(2) + "\t.\tPASS\t.\n" + "chr1\t6703\t.\t" +
                        base(6703) + "A" + base(6705) + "\t" + base(6703) + "G" + base(6705) +
                        "\t.\t.\t.\n"
                        "chr1\t6720\t.\t" +
                        base(6720) + "\t*\t.\tPASS\t.\n" + "chr1\t6730\t.\t" + base(6730) + "\tA\t.\tLowQual\t.\n");
    shellOutput("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz");
    const std::string kept = dir.path("kept.tsv");
    ChildResult c = runKept({"-t", "2", "-r", ref, "-i", bam, "--interval", "chr1:3500-3800,chr1:6500-6900", "--algo",
                             "Zozivezazo", "--given", vcf + ".gz", dir.path("o.vcf.gz")},
                            kept, "*#4");
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string text = readWhole(kept);
    // The active region at 3652 (a truth deletion) held only a LowQual
    // record: not queued. The one at 6700 was.
    bool at3652 = false, at6700 = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string kind, contig;
        Locus ws = 0, we = 0, as = 0, ae = 0;
        w >> kind >> contig >> ws >> we >> as >> ae;
        at3652 = at3652 || (as < 3652 && 3652 <= ae);
        at6700 = at6700 || (as < 6700 && 6700 <= ae);
    }
    EXPECT_FALSE(at3652) << text;
    EXPECT_TRUE(at6700) << text;
    // Only the k-mer assembler runs, with one spliced haplotype per ALT.
    EXPECT_NE(c.err.find("doFeatureAssemble=f doHCAssemble=t"), std::string::npos);
    // ACT/AT style: the shared suffix goes, the anchor stays.
    EXPECT_NE(text.find("6700:" + refAt.substr(0, 2) + ">" + refAt.substr(0, 1)), std::string::npos) << text;
    if (base(6704) != "G") {
        EXPECT_NE(text.find("6704:" + base(6704) + ">G"), std::string::npos) << text;
    }
}

// An exception or a C string thrown inside an assembly task ends the run
// with status 255 and its text, and no output is left.
TEST(ZozivezazoAssembly, FailureInAPoolTaskEndsTheRun)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    for (int kind = 0; kind < 2; ++kind) {
        const std::string out = dir.path("o.vcf.gz");
        ChildResult c = runDriver({"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", out},
                                  [kind]() {
                                      Zozivezazo::AssemblyTask::keptHaplotypesHook =
                kind == 0 ? [](const Zozivezazo::AssemblyTask&, const Haplotype&) {
                    throw std::runtime_error("task failure for the test");
                }
                          : [](const Zozivezazo::AssemblyTask&, const Haplotype&) { throw "C string from a task"; };
                                  });
        EXPECT_EQ(c.status, 255) << c.err;
        EXPECT_NE(c.err.find(kind == 0 ? "task failure for the test" : "C string from a task"), std::string::npos)
            << c.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// One job's failure ends the run also when the engine's thread finds that
// job already over (it waited for none): the engine's thread stays in its
// first region until a job that ends after that moment has failed.
std::atomic<int> gFailState{0};  // 1: the first region is held, 2: a job failed

void holdFirstRegion(const Zozivezazo::Engine&, const Interval&)
{
    int expected = 0;
    if (!gFailState.compare_exchange_strong(expected, 1))
        return;
    for (int k = 0; k < 3000 && gFailState.load() != 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The failed job's future is ready before the engine's thread looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ZozivezazoAssembly, FailureInAFinishedTaskEndsTheRun)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string out = dir.path("o.vcf.gz");
    ChildResult c = runDriver({"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", out}, []() {
        Zozivezazo::Engine::regionHook = holdFirstRegion;
        Zozivezazo::AssemblyTask::keptHaplotypesHook = [](const Zozivezazo::AssemblyTask&, const Haplotype&) {
            int expected = 1;
            if (gFailState.compare_exchange_strong(expected, 2))
                throw std::runtime_error("finished task failure for the test");
        };
    });
    EXPECT_EQ(c.status, 255) << c.err;
    EXPECT_NE(c.err.find("finished task failure for the test"), std::string::npos) << c.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

}  // namespace
