// SVSolver: the sequence rules in tables, a crafted breakend set with each
// pairing rule, generated sets against an independent brute-force model
// (every window scanned), bad use, and the real data kit end to end.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "algo/sv/svsolver.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string modelScript()
{
    return sourcePath("tests/algo/sv/svsolver_model.py");
}

// Data lines of a (possibly compressed) VCF, via bcftools so that a file it
// cannot read fails the test; its standard error must be empty.
std::string dataLines(const std::string& vcf)
{
    std::string out = runCommand("bcftools view -H " + shellQuote(vcf) + " 2>" + shellQuote(vcf + ".err"));
    EXPECT_EQ(readWhole(vcf + ".err"), "") << vcf;
    return out;
}

// The lines of the driver's standard error that dump_matches prints.
std::string dumpLines(const std::string& err)
{
    std::string out;
    for (const std::string& line : splitLines(err)) {
        int a, b;
        char c;
        if (sscanf(line.c_str(), "%d\t%d\t%c", &a, &b, &c) == 3)
            out += line + "\n";
    }
    return out;
}

ChildResult runSolver(const std::string& ref, const std::string& vcf, const std::string& out, int threads,
                      std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"-t", std::to_string(threads), "-r", ref, "--algo", "SVSolver", "-v", vcf};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    return runDriver(args);
}

TEST(SVSolverSequences, ComplementTandemRepeatsAndReferenceOffsets)
{
    EXPECT_EQ(SVSolver::reverseComplementIupac("ACGTMRWSYKVHDBN="), "=NVHDBMRSWYKACGT");
    // Lower case and other bytes leave the table.
    EXPECT_EQ(SVSolver::reverseComplementIupac("acX"), "===");
    const struct {
        std::string hap;
        bool repeat;
    } repeats[] = {
        {std::string(20, 'A') + "CGT", true},   {std::string(19, 'A') + "CGT", false},
        {"ACACACACACACACACACAC", true},          // ten copies of a 2-mer
        {"ACACACACACACACACACGG", false},         // nine
        {"ACGTTGACGTTGACGTTGACGTTG", true},      // four copies of a 6-mer
        {"ACGTTGACGTTGACGTTGCCCCCCCCC", false},  // three
        {"GACACACACACACACACACACACAC", false},    // not from the start
    };
    for (const auto& r : repeats)
        EXPECT_EQ(SVSolver::isTandemRepeat(r.hap), r.repeat) << r.hap;

    const struct {
        const char* cigar;
        bool flag;
        int32_t a;
        int32_t offset;
    } offsets[] = {
        {"5S10M", false, 3, 3},    // the first operation is the anchor's
        {"5S10M", false, 12, 10},  // past the end: all reference passed
        {"10M5S", true, 3, -3},    // walked backward, negated
        {"3M2I5M", false, 1, 0},   // inside an insertion: no reference
        {"3M2D5M", false, 2, 4},   // a deletion passes reference only
        {"3M4N5M", false, 0, 4},  {"bogus", false, 5, 0},
    };
    for (const auto& o : offsets) {
        SVSolver::Breakend b;
        b.cigar = o.cigar;
        b.flag = o.flag;
        EXPECT_EQ(b.refOffset(o.a), o.offset) << o.cigar << " " << o.a;
    }
}

// A record line of the crafted set: single sample columns joined by tabs.
std::string record(const std::string& contig, int pos, const std::string& id, const std::string& alt,
                   const std::string& info, const std::string& samples)
{
    std::ostringstream o;
    o << contig << '\t' << pos << '\t' << id << "\tN\t" << alt << "\t50\tPASS\t" << info << '\t' << samples << '\n';
    return o.str();
}

std::string bases(unsigned seed, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

TEST(SVSolverRun, CraftedPairingRules)
{
    ScratchDir d("svsolver");
    const std::string ref = d.path("ref.fa");
    writeWhole(ref, ">chr1\n" + bases(1, 10000) + "\n>chr2\n" + bases(2, 5000) + "\n>chr3\n" + bases(3, 10000) + "\n");
    runCommand("samtools faidx " + shellQuote(ref));
    const std::string X = bases(11, 40), Y = bases(12, 40), Z = bases(13, 40), W = bases(14, 40);
    const std::string rcX = SVSolver::reverseComplementIupac(X), tail = "GATTACAGAT";
    std::string mismatched = SVSolver::reverseComplementIupac(W);
    mismatched[2] = mismatched[2] == 'A' ? 'C' : 'A';  // outside the seed
    const std::string ad3 = "GT:AD\t0/1:5,1\t0/1:5,2", ad5 = "GT:AD\t0/1:5,5\t0/1:5,0";
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n##contig=<ID=chr2,length=5000>\n"
                      "##contig=<ID=chr3,length=10000>\n"
                      "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Breakend haplotype\">\n"
                      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    // b1/b2: junctions facing (offset 0), overlap 40; b3 would overlap b2 by
    // 35 and is left single; the 19-base b5 and the unsupported b4 would
    // pair with b2 too.
    vcf += record("chr1", 1000, "b1", ".A", "BNDHAP=" + X + "|40M", ad3);
    vcf += record("chr1", 5000, "b2", "." + rcX + "C", "BNDHAP=" + tail + "|10M", ad5);
    vcf += record("chr2", 1000, "b3", ".G", "BNDHAP=" + X.substr(0, 35) + "|35M", ad5);
    vcf += record("chr3", 100, "b4", ".G", "BNDHAP=" + X + "|40M", "GT\t0/1\t0/1");
    vcf += record("chr3", 500, "b5", ".T", "BNDHAP=" + X.substr(0, 19) + "|19M", ad5);
    vcf += record("chr3", 800, "sym", "A,<DEL>", "END=900", ad5);
    // b6 (sequence before the dot, with a plain second allele) and b7.
    vcf += record("chr3", 2000, "b6", "G.,T", "BNDHAP=" + SVSolver::reverseComplementIupac(Y) + "|40M,.",
                  "GT:AD\t0/1:5,3,1\t0/1:5,1,1");
    vcf += record("chr3", 3000, "b7", "." + SVSolver::reverseComplementIupac(Y) + "C", "BNDHAP=" + tail + "|10M", ad5);
    // b8/b9 join the reference to itself where it already is.
    vcf += record("chr3", 4000, "b8", "A.", "BNDHAP=" + SVSolver::reverseComplementIupac(Z) + "|40M", ad5);
    vcf += record("chr3", 4001, "b9", "." + SVSolver::reverseComplementIupac(Z) + "C", "BNDHAP=" + tail + "|10M", ad5);
    // b10/b11: one mismatch outside the seed; b12/b13 tandem repeats.
    vcf += record("chr3", 6000, "b10", ".A", "BNDHAP=" + W + "|40M", ad5);
    vcf += record("chr3", 6500, "b11", "." + mismatched + "C", "BNDHAP=" + tail + "|10M", ad5);
    vcf += record("chr3", 7000, "b12", ".A", "BNDHAP=" + std::string(40, 'A') + "|40M", ad5);
    vcf += record("chr3", 7500, "b13", "." + std::string(40, 'T') + "C", "BNDHAP=" + tail + "|10M", ad5);
    vcf += record("chr3", 8000, "none", ".", ".", "GT\t0/0\t0/0");
    writeWhole(d.path("in.vcf"), vcf);
    runCommand("bgzip " + shellQuote(d.path("in.vcf")) + " && tabix -p vcf " + shellQuote(d.path("in.vcf.gz")));

    ChildResult r = runSolver(ref, d.path("in.vcf.gz"), d.path("out.vcf.gz"), 4, {"--dump_matches"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every candidate printed, the dropped 35 one too; support summed over
    // the samples (1 + 2), nothing of the filtered breakends.
    EXPECT_EQ(dumpLines(r.err), "40\t0\tchr1:1000:L\t3\tchr1:5000:L\t5\n"
                                "40\t0\tchr3:2000:R\t4\tchr3:3000:L\t5\n"
                                "35\t0\tchr1:5000:L\t5\tchr2:1000:L\t5\n");
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : splitLines(dataLines(d.path("out.vcf.gz")))) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, '\t');)
            cols.push_back(c);
        out[cols[2]] = cols;
    }
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(out["b1"][4], "[chr1:5000[" + X.substr(0, 1));
    EXPECT_EQ(out["b1"][7], "BNDHAP=" + X + "|40M;BNDOVL=40");  // offset 0: no CIPOS
    EXPECT_EQ(out["b2"][4], "[chr1:1000[" + tail.substr(0, 1));
    EXPECT_EQ(out["b6"][4], SVSolver::reverseComplementIupac(Y.substr(0, 1)) + "[chr3:3000[,T");
    EXPECT_EQ(out["b6"][7], "BNDHAP=" + SVSolver::reverseComplementIupac(Y) + "|40M,.;BNDOVL=40,0");
    EXPECT_EQ(out["b7"][4], "]chr3:2000]" + tail.substr(0, 1));
    for (const char* single : {"b3", "b4", "b5", "sym", "b8", "b9", "b10", "b11", "b12", "b13", "none"})
        EXPECT_EQ(out[single][7].find("BNDOVL"), std::string::npos) << single;
    EXPECT_EQ(out["sym"][4], "A,<DEL>");
    EXPECT_EQ(out["b3"][4], ".G");
    // The independent model agrees on every line.
    std::string model = runCommand("/usr/bin/python3 " + shellQuote(modelScript()) + " model <(zcat " +
                                   shellQuote(d.path("in.vcf.gz")) + ") | sed '/^#DUMP/,$d'");
    EXPECT_EQ(dataLines(d.path("out.vcf.gz")), model);
}

// Generated sets: records and candidates equal the brute-force model's at
// one and eight threads; tabix answers queries on the output.
TEST(SVSolverRun, GeneratedSetsEqualTheModel)
{
    for (int seed : {5, 9}) {
        ScratchDir d("svsolver");
        runCommand("cd " + shellQuote(d.dir()) + " && /usr/bin/python3 " + shellQuote(modelScript()) + " make . 400 " +
                   std::to_string(seed) + " && samtools faidx ref.fa && bgzip bnd.vcf && tabix -p vcf bnd.vcf.gz");
        const std::string model = runCommand("/usr/bin/python3 " + shellQuote(modelScript()) + " model <(zcat " +
                                             shellQuote(d.path("bnd.vcf.gz")) + ")");
        const size_t cut = model.find("#DUMP\n");
        ASSERT_NE(cut, std::string::npos);
        std::string first;
        for (int threads : {1, 8}) {
            const std::string out = d.path("out" + std::to_string(threads) + ".vcf.gz");
            ChildResult r = runSolver(d.path("ref.fa"), d.path("bnd.vcf.gz"), out, threads, {"--dump_matches"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dataLines(out), model.substr(0, cut)) << "seed " << seed << " -t " << threads;
            EXPECT_EQ(dumpLines(r.err), model.substr(cut + 6)) << "seed " << seed << " -t " << threads;
            EXPECT_NE(model.find("CIPOS"), std::string::npos);
            if (first.empty())
                first = runCommand("zcat " + shellQuote(out));
            else
                EXPECT_EQ(runCommand("zcat " + shellQuote(out)), first);
        }
        EXPECT_EQ(
            runCommand("tabix " + shellQuote(d.path("out8.vcf.gz")) + " chr2:1-20000 | cut -f1,2"),
            runCommand("zcat " + shellQuote(d.path("out8.vcf.gz")) + " | awk '$1==\"chr2\" && $2<=20000' | cut -f1,2"));
        // A plain VCF output is the same text.
        ChildResult plain = runSolver(d.path("ref.fa"), d.path("bnd.vcf.gz"), d.path("out.vcf"), 2);
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(readWhole(d.path("out.vcf")), first);
    }
}

TEST(SVSolverRun, BadUse)
{
    ScratchDir d("svsolver");
    const std::string ref = d.path("ref.fa");
    writeRandomReference(ref, "chr1", 1000, 3);
    writeWhole(d.path("empty.vcf.gz"), "");
    writeWhole(d.path("junk.vcf"), "not a vcf\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-r", ref, "--algo", "SVSolver", "-v", "x.vcf.gz", "--bogus", d.path("o.vcf")},
         1,
         "SVSolver: unknown option"},
        {{"-r", ref, "--algo", "SVSolver", "-v", "x.vcf.gz"}, 1, "SVSolver: missing output file"},
        {{"--algo", "SVSolver", "-v", "x.vcf.gz", d.path("o.vcf")}, 1, "SVSolver: missing reference"},
        {{"-r", ref, "--algo", "SVSolver", "--min_match", "0", d.path("o.vcf")}, 1, "SVSolver: invalid min_match 0"},
        {{"-r", ref, "--algo", "SVSolver", "--max_overlap", "5x", d.path("o.vcf")},
         1,
         "SVSolver: invalid max_overlap 5x"},
        {{"-r", ref, "--algo", "SVSolver", "--max_insertion", "-1", d.path("o.vcf")},
         1,
         "SVSolver: invalid max_insertion -1"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("missing.vcf.gz"), d.path("o.vcf")}, 255, "missing.vcf.gz"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("empty.vcf.gz"), d.path("o.vcf")}, 255, "empty.vcf.gz"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("junk.vcf"), d.path("o.vcf")}, 255, "junk.vcf"},
    };
    for (const auto& c : cases) {
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(readWhole(d.path("o.vcf")), "") << c.text;
    }
}

// The kit's sample called with single breakends, then solved: the pairs
// join the two ends of the kit's true events.
TEST(SVSolverRun, DataSmallPairsJoinTrueEvents)
{
    const std::string kit = sourcePath("../shared/bench/data-small");
    if (readWhole(kit + "/ref.fa.fai").empty())
        GTEST_SKIP() << "../shared/bench/data-small is absent";
    ScratchDir d("svsolver");
    // The caller is not linked into this program: the built command runs it.
    runCommand(shellQuote(getenv("TV_DRIVER")) + " -t 8 -r " + shellQuote(kit + "/ref.fa") + " -i " +
               shellQuote(kit + "/sample.bam") + " --algo Germlux --var_type all " +
               shellQuote(d.path("calls.vcf.gz")) + " 2>/dev/null");
    for (int threads : {1, 8}) {
        ChildResult r = runSolver(kit + "/ref.fa", d.path("calls.vcf.gz"),
                                  d.path("out" + std::to_string(threads) + ".vcf.gz"), threads);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(dataLines(d.path("out1.vcf.gz")), dataLines(d.path("out8.vcf.gz")));
    std::string report =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/sv/pairs_vs_truth.py")) + " " +
                   shellQuote(d.path("out8.vcf.gz")) + " " + shellQuote(kit + "/truth.sv.vcf.gz"));
    int pairs = 0, near = 0;
    ASSERT_EQ(sscanf(report.c_str(), "mated %d near %d", &pairs, &near), 2) << report;
    std::printf("%s", report.c_str());
    ASSERT_GT(pairs, 0) << report;
    EXPECT_GE(near * 10, pairs * 9) << report;
}

}  // namespace
