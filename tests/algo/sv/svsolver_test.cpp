// SVSolver: the sequence and CIGAR rules on tables; synthetic breakend sets
// against a brute-force model (svsolver_model.py) with the dumped
// candidates; crafted pairs for each pairing rule; Germlux's breakends of
// the bench kit against its structural-variant truth; bad use.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/sv/svsolver.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/reference/fahandle.h"

namespace {

std::string model()
{
    return "/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/sv/svsolver_model.py"));
}

// The data lines of a (bgzipped) VCF.
std::string dataLines(const std::string& path)
{
    return runCommand("zcat -f " + shellQuote(path) + " | grep -v '^#' || true");
}

TEST(SVSolverRules, ReverseComplementIupac)
{
    EXPECT_EQ(reverseComplementIupac("ACGT"), "ACGT");
    EXPECT_EQ(reverseComplementIupac("AACG"), "CGTT");
    EXPECT_EQ(reverseComplementIupac("MRVHSWN="), "=NWSDBYK");
    EXPECT_EQ(reverseComplementIupac("acgX"), "====");
    EXPECT_EQ(reverseComplementIupac(""), "");
}

TEST(SVSolverRules, RefOffset)
{
    struct Case {
        const char* cigar;
        bool flag;
        int a, expect;
    };
    const Case cases[] = {
        {"4M", false, 2, 0},                                       // the only operation is skipped
        {"10S20M", false, 5, 5},                                   // forward past the clip: 5 matched bases
        {"10S20M", false, 25, 20},                                 // past the end: every reference base
        {"10S5I20M", false, 3, 0},                                 // inside an insertion: no reference base yet
        {"10S5I20M", false, 8, 3},     {"10S4D20M", false, 2, 6},  // a deletion passes reference only
        {"20M10S", true, 5, -5},                                   // backward past the last operation, negated
        {"5M3N20M10S", true, 22, -25}, {"", false, 3, 0},         {"x5M", false, 3, 0},  // malformed: no operations
    };
    for (const Case& c : cases) {
        SVSolver::Breakend b;
        b.cigar = c.cigar;
        b.flag = c.flag;
        EXPECT_EQ(b.refOffset(c.a), c.expect) << c.cigar << " " << c.flag << " " << c.a;
    }
}

// A solver built as the driver builds it, for its record-level rules.
class SVSolverUnit : public testing::Test {
protected:
    void SetUp() override
    {
        writeRandomReference(d.path("ref.fa"), "c1", 5000, 3);
        ref.reset(new FAHandle(d.path("ref.fa").c_str()));
        settings.ref = ref.get();
        std::vector<std::string> words = {"SVSolver", "-v", d.path("in.vcf.gz"), d.path("out.vcf")};
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        optind = 0;
        solver.reset(new SVSolver(&settings, static_cast<int>(argv.size()), argv.data()));
        // Each test names its own input.
        solver->vcfPath.clear();
        solver->init();
    }
    ScratchDir d{"svsolver-unit"};
    std::unique_ptr<FAHandle> ref;
    AlgoSettings settings;
    std::unique_ptr<SVSolver> solver;
};

TEST_F(SVSolverUnit, TandemRepeats)
{
    const std::string random = "GCTTCGATCGGATCCATGCAACGTTGA";
    struct Case {
        std::string hap;
        bool repeat;
    };
    const Case cases[] = {
        {std::string(20, 'A') + random, true},
        {std::string(19, 'A') + random, false},
        {"AC" + std::string("ACACACACACACACACAC") + random, true},  // ten copies of AC
        {std::string("ACACACACACACACACAC") + random, false},        // nine
        {"ACGTTAACGTTAACGTTAACGTTA" + random, true},                // four copies of a 6-mer
        {"ACGTTAACGTTAACGTTA" + random, false},                     // three
        {random, false},
        {"AAA", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(solver->isTandemRepeat(c.hap), c.repeat) << c.hap;
}

TEST_F(SVSolverUnit, LoadsBreakends)
{
    const std::string hap19 = "ACGTTGCAAGCTTCGATCG", hap30 = "ACGTTGCAAGCTTCGATCGGATCCATGCAT";
    writeWhole(d.path("in.vcf"),
               "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
               // G. with AACG|4M: the haplotype CGTT (too short to keep: seen
               // with min_match 4 below).
               "c1\t10\t.\tG\tG.\t50\tPASS\tBNDHAP=AACG|4M\tGT:AD\t0/1:0,1\t0/1:0,2\n"
               // 19 bases: dropped at min_match 20; AD 1 + 2 = 3.
               "c1\t20\t.\tA\t.A\t50\tPASS\tBNDHAP=" +
                   hap19 + "|19M\tGT:AD\t0/1:5,1\t0/1:0,2\n" +
                   // No AD: support -1.
                   "c1\t30\t.\tA\t.A\t50\tPASS\tBNDHAP=" + hap30 +
                   "\tGT\t0/1\t0/1\n"
                   // The second allele is the breakend: the second BNDHAP and AD values.
                   "c1\t40\t.\tA\t<DEL>,AC.\t50\tPASS\tBNDHAP=.,TTTG|3S1M\tGT:AD\t0/1:0,9,2\t0/1:0,9,2\n" +
                   "c1\t50\t.\tA\t<DEL>\t50\tPASS\tEND=60\tGT:AD\t0/1:0,4\t0/1:0,4\n");
    runCommand("bgzip -f " + shellQuote(d.path("in.vcf")) + " && tabix -p vcf " + shellQuote(d.path("in.vcf.gz")));
    solver->vcfPath = d.path("in.vcf.gz");
    solver->minMatch = 4;
    solver->minSupport = -1;
    solver->load();
    ASSERT_EQ(solver->breakends.size(), 4u);
    auto it = solver->breakends.begin();
    EXPECT_EQ(it->first.hap, "CGTT");
    EXPECT_EQ(it->first.cigar, "4M");
    EXPECT_TRUE(it->first.flag);
    EXPECT_EQ(it->first.support, 3);
    ++it;
    EXPECT_EQ(it->first.hap, hap19);
    EXPECT_FALSE(it->first.flag);
    EXPECT_EQ(it->first.support, 3);
    ++it;
    EXPECT_EQ(it->first.support, -1);
    ++it;
    // AC.: the flagged allele's inner base C, reverse-complemented with
    // the BNDHAP bases: rc("TTTG" + "C").
    EXPECT_EQ(it->first.altIndex, 1);
    EXPECT_EQ(it->first.hap, "GCAAA");
    EXPECT_EQ(it->first.cigar, "3S1M");
    EXPECT_EQ(it->first.support, 4);
    // The defaults drop the short, the weak and the unsupported.
    solver->breakends.clear();
    solver->minMatch = 20;
    solver->minSupport = 2;
    solver->load();
    EXPECT_TRUE(solver->breakends.empty());
}

class SVSolverRun : public testing::Test {
protected:
    // SVSolver on `in`, compared with the model: data lines and dumped
    // candidates. Returns the data lines.
    std::string solveAndCompare(const std::string& in, const std::string& ref, const std::string& tag,
                                const std::vector<std::string>& options = {})
    {
        std::string modelOut = d.path(tag + ".model");
        runCommand(model() + " solve " + shellQuote(in) + " " + shellQuote(modelOut) + [&] {
            std::string s;
            for (const std::string& o : options)
                s += " " + o;
            return s;
        }());
        std::string first;
        for (const char* threads : {"1", "8"}) {
            std::vector<std::string> args = {"-t", threads,         "-r", ref, "--algo", "SVSolver", "-v",
                                             in,   "--dump_matches"};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(d.path(tag + ".out.vcf.gz"));
            ChildResult r = runDriver(args);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string lines = dataLines(d.path(tag + ".out.vcf.gz"));
            EXPECT_EQ(lines, readWhole(modelOut)) << tag << " -t " << threads;
            std::string dump;
            for (const std::string& l : splitLines(r.err)) {
                // The candidate lines: five TABs, the overlap first.
                if (!l.empty() && isdigit(static_cast<unsigned char>(l[0])) &&
                    std::count(l.begin(), l.end(), '\t') == 5)
                    dump += l + "\n";
            }
            EXPECT_EQ(dump, readWhole(modelOut + ".dump")) << tag << " -t " << threads;
            if (first.empty())
                first = lines;
            EXPECT_EQ(lines, first);
        }
        // bcftools reads it without a word, tabix queries it.
        EXPECT_EQ(runCommand("bcftools view " + shellQuote(d.path(tag + ".out.vcf.gz")) + " 2>&1 >/dev/null"), "");
        runCommand("tabix " + shellQuote(d.path(tag + ".out.vcf.gz")) + " c1:1-100000 >/dev/null");
        return first;
    }
    ScratchDir d{"svsolver"};
};

// The mated alleles of solved records: each names its mate's position moved
// by the mate's own reference offset, which the mate's CIPOS covers, so a
// reader finds the mate by the position and CIPOS of each (not by POS
// alone). Returns the links that find no such mate, and counts those whose
// position is off the mate's POS.
std::vector<std::string> linksWithoutMate(const std::string& lines, int& offPos)
{
    struct Link {
        std::string contig, mateContig;
        long pos = 0, lo = 0, hi = 0, matePos = 0;
    };
    std::vector<Link> links;
    for (const std::string& l : splitLines(lines)) {
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            const size_t tab = l.find('\t', at);
            f.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        const size_t ovl = f[7].find("BNDOVL=");
        if (ovl == std::string::npos)
            continue;
        long lo = 0, hi = 0;
        const size_t ci = f[7].find("CIPOS=");
        if (ci != std::string::npos)
            std::sscanf(f[7].c_str() + ci + 6, "%ld,%ld", &lo, &hi);
        std::vector<std::string> overlaps = {""};
        for (size_t i = ovl + 7; i < f[7].size() && f[7][i] != ';'; ++i)
            f[7][i] == ',' ? overlaps.push_back("") : (void)(overlaps.back() += f[7][i]);
        std::vector<std::string> alts = {""};
        for (char c : f[4])
            c == ',' ? alts.push_back("") : (void)(alts.back() += c);
        for (size_t a = 0; a < alts.size() && a < overlaps.size(); ++a) {
            const size_t open = alts[a].find_first_of("[]");
            if (overlaps[a] == "0" || open == std::string::npos)
                continue;
            const size_t colon = alts[a].rfind(':'), close = alts[a].find(alts[a][open], open + 1);
            links.push_back({f[0], alts[a].substr(open + 1, colon - open - 1), std::stol(f[1]), lo, hi,
                             std::stol(alts[a].substr(colon + 1, close - colon - 1))});
        }
    }
    std::vector<std::string> missing;
    for (const Link& a : links) {
        bool found = false;
        for (const Link& b : links)
            found = found || (b.contig == a.mateContig && b.pos + b.lo <= a.matePos && a.matePos <= b.pos + b.hi &&
                              b.mateContig == a.contig && a.pos + a.lo <= b.matePos && b.matePos <= a.pos + a.hi);
        if (!found)
            missing.push_back(a.contig + ":" + std::to_string(a.pos) + " -> " + a.mateContig + ":" +
                              std::to_string(a.matePos));
        bool atPos = false;
        for (const Link& b : links)
            atPos = atPos || (b.contig == a.mateContig && b.pos == a.matePos);
        offPos += !atPos;
    }
    return missing;
}

TEST_F(SVSolverRun, SyntheticMatchesModel)
{
    for (int seed : {7, 11}) {
        const std::string dir = d.path("s" + std::to_string(seed));
        runCommand("mkdir -p " + shellQuote(dir) + " && " + model() + " synth " + shellQuote(dir) + " 500 " +
                   std::to_string(seed));
        std::string lines = solveAndCompare(dir + "/bnd.vcf.gz", dir + "/ref.fa", "syn" + std::to_string(seed));
        EXPECT_NE(lines.find("BNDOVL="), std::string::npos);
        EXPECT_NE(lines.find("CIPOS="), std::string::npos);
        int offPos = 0;
        EXPECT_EQ(linksWithoutMate(lines, offPos), std::vector<std::string>()) << "seed " << seed;
        EXPECT_GT(offPos, 0) << "no mate named off its POS: the CIPOS rule was not put to the test";
    }
    // Other limits.
    const std::string dir = d.path("s7");
    solveAndCompare(dir + "/bnd.vcf.gz", dir + "/ref.fa", "limits",
                    {"--min_match", "30", "--max_insertion", "5", "--max_overlap", "10", "--min_support", "0"});
}

// The allele and BNDHAP bases of a breakend whose haplotype is `hap` with
// its junction at k.
std::string breakendRecord(const std::string& contig, int pos, const std::string& hap, size_t k, bool flag,
                           const std::string& cigar, const std::string& extraAlt = "")
{
    std::string allele, seq;
    if (flag) {
        allele = "A" + reverseComplementIupac(hap.substr(0, k)) + ".";
        seq = reverseComplementIupac(hap.substr(k));
    } else {
        allele = "." + hap.substr(0, k) + "A";
        seq = hap.substr(k);
    }
    std::string alt = allele, bndhap = seq + "|" + cigar, ad = "0,5";
    if (!extraAlt.empty()) {
        alt += "," + extraAlt;
        bndhap += ",.";
        ad += ",3";
    }
    return contig + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t50\tPASS\tBNDHAP=" + bndhap +
           "\tGT:AD\t0/1:" + ad + "\n";
}

TEST_F(SVSolverRun, PairingRules)
{
    std::mt19937 rng(5);
    auto random = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "ACGT"[rng() % 4];
        return s;
    };
    const std::string ref = d.path("ref.fa");
    writeWhole(ref, ">c1\n" + random(8000) + "\n>c2\n" + random(8000) + "\n");
    runCommand("samtools faidx " + shellQuote(ref));
    // Offset 0: junctions facing each other, no CIPOS.
    const std::string h0 = random(45);
    // G.,T: the flagged allele without inner bases, a plain second ALT.
    const std::string h1 = random(45);
    // Overlaps 40 and 35 competing for one breakend.
    const std::string h2 = random(60);
    // A mismatch outside the seed.
    std::string h3 = random(45), h3rc = reverseComplementIupac(h3);
    h3rc[4] = h3rc[4] == 'A' ? 'C' : 'A';
    // The reference adjacency restated: adjacent positions, opposite flags.
    const std::string h4 = random(45);
    const std::string lines = breakendRecord("c1", 1000, h0, 20, false, "20S25M") +
                              breakendRecord("c2", 1000, reverseComplementIupac(h0), 25, false, "25S20M") +
                              breakendRecord("c1", 2000, h1, 20, false, "20S25M") +
                              breakendRecord("c2", 2000, reverseComplementIupac(h1), 0, true, "45M", "T") +
                              breakendRecord("c1", 3000, reverseComplementIupac(h2), 30, false, "30S30M") +
                              breakendRecord("c1", 3500, h2.substr(20), 10, false, "10S30M") +
                              breakendRecord("c1", 3600, h2.substr(25), 5, false, "5S30M") +
                              breakendRecord("c1", 4000, h3, 20, false, "20M") +
                              breakendRecord("c2", 4000, h3rc, 25, false, "25M") +
                              breakendRecord("c1", 5000, h4, 20, true, "25M20S") +
                              breakendRecord("c1", 5001, reverseComplementIupac(h4), 25, false, "25S20M") +
                              "c1\t6000\t.\tA\t<DEL>\t50\tPASS\tEND=6100\tGT:AD\t0/1:0,4\n";
    writeWhole(d.path("pairs.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=8000>\n##contig=<ID=c2,length=8000>\n"
                                    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
                                    "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"h\">\n"
                                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                                    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"a\">\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n" +
                                        lines);
    runCommand("bcftools sort -Oz -o " + shellQuote(d.path("pairs.vcf.gz")) + " " + shellQuote(d.path("pairs.vcf")) +
               " 2>/dev/null && tabix -p vcf " + shellQuote(d.path("pairs.vcf.gz")));
    const std::string out = solveAndCompare(d.path("pairs.vcf.gz"), ref, "pairs");
    auto line = [&](const std::string& contig, int pos) {
        for (const std::string& l : splitLines(out))
            if (l.compare(0, contig.size() + 1, contig + "\t") == 0 &&
                l.find("\t" + std::to_string(pos) + "\t") == contig.size())
                return l;
        return std::string();
    };
    // Offset 0: brackets at each other's position + 1, the whole overlap, no CIPOS.
    EXPECT_NE(line("c1", 1000).find("[c2:1000["), std::string::npos) << line("c1", 1000);
    EXPECT_NE(line("c1", 1000).find(";BNDOVL=45"), std::string::npos);
    EXPECT_EQ(line("c1", 1000).find("CIPOS"), std::string::npos);
    // G.,T: the mated text, T kept, BNDOVL for both.
    EXPECT_NE(line("c2", 2000).find(",T\t"), std::string::npos) << line("c2", 2000);
    EXPECT_NE(line("c2", 2000).find(";BNDOVL=45,0\t"), std::string::npos) << line("c2", 2000);
    // 40 beats 35 for the shared breakend.
    EXPECT_NE(line("c1", 3500).find("BNDOVL=40"), std::string::npos) << line("c1", 3500);
    EXPECT_EQ(line("c1", 3600).find("BNDOVL"), std::string::npos) << line("c1", 3600);
    EXPECT_EQ(line("c1", 4000).find("BNDOVL"), std::string::npos) << line("c1", 4000);
    EXPECT_EQ(line("c1", 5000).find("BNDOVL"), std::string::npos) << line("c1", 5000);
    EXPECT_NE(line("c1", 6000).find("\t<DEL>\t"), std::string::npos);
    // The competitor was a candidate all the same (dump_matches prints it).
    EXPECT_NE(readWhole(d.path("pairs.model.dump")).find("35\t"), std::string::npos);
}

// Germlux's single breakends of the bench kit's sample, paired: most pairs
// join the two breakpoints of one event of the truth set.
TEST_F(SVSolverRun, GermluxBreakendsOfTheKit)
{
    REQUIRE_KIT("ref.fa", "ref.fa.fai", "sample.bam", "truth.sv.vcf.gz");
    const std::string kit = kitDir();
    ChildResult r = runDriver({"-t", "8", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Germlux",
                               "--var_type", "all", d.path("calls.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string lines = solveAndCompare(d.path("calls.vcf.gz"), kit + "/ref.fa", "kit");
    const std::string check = R"(
import gzip, re, sys
truth = []
for line in gzip.open(sys.argv[2], "rt"):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    info = dict(kv.split("=", 1) for kv in f[7].split(";") if "=" in kv)
    if "END" in info:
        truth.append(((f[0], int(f[1])), (f[0], int(info["END"]))))
    m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", f[4])
    if m:
        truth.append(((f[0], int(f[1])), (m.group(1), int(m.group(2)))))
def near(a, b):
    return a[0] == b[0] and abs(a[1] - b[1]) <= 200
pairs = hits = 0
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    for m in re.finditer(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", f[4]):
        pairs += 1
        a, b = (f[0], int(f[1])), (m.group(1), int(m.group(2)))
        hits += any((near(a, x) and near(b, y)) or (near(a, y) and near(b, x)) for x, y in truth)
print(pairs, hits)
sys.exit(0 if pairs and hits >= 0.9 * pairs else 1)
)";
    writeWhole(d.path("check.py"), check);
    writeWhole(d.path("kit.txt"), lines);
    const std::string counts = runCommand("/usr/bin/python3 " + shellQuote(d.path("check.py")) + " " +
                                          shellQuote(d.path("kit.txt")) + " " + shellQuote(kit + "/truth.sv.vcf.gz"));
    std::cout << "mated alleles, near one truth event: " << counts;
}

// Breakends and haplotypes that are not what they say end the run with
// the readers' message naming the file and the line, and nothing is
// written: a link that is no link, BNDHAP bases that are not bases, a CIGAR
// the reader would take as none (the paired links and CIPOS then at the
// mate's POS), a second BNDHAP. The forms the reader takes run, their
// record copied as it stands (bcftools reads it back the same); a mate past
// its contig's end gets one warning.
TEST_F(SVSolverRun, MalformedBreakends)
{
    writeRandomReference(d.path("ref.fa"), "c1", 2000, 9);
    const std::string ref = d.path("ref.fa"), out = d.path("out.vcf.gz");
    const std::string good = "c1\t100\t.\tA\t.ACGT\t50\tPASS\tBNDHAP=TTGCAGGACCTAGGCATTAC|5S15M\tGT:AD\t0/1:0,5\n";
    const std::string malformed = "Malformed vcf file ", past = " names a mate past the end of its contig, the first ";
    struct Case {
        std::string alt, info;
        int status;
        std::string message;  // after "Malformed vcf file F, line 5: ", or in the warning
    };
    const Case cases[] = {
        {"N[c1:abc[", ".", 255, "ALT allele N[c1:abc[ has the mate position abc, which is not a whole number"},
        {"]c1:12x]N", ".", 255, "ALT allele ]c1:12x]N has the mate position 12x, which is not a whole number"},
        {"N[c1:99999999999[", ".", 255,
         "ALT allele N[c1:99999999999[ has the mate position 99999999999, which is not a whole number from 0 to "
         "2147483647"},
        {"G,N]c1:-5]", ".", 255, "ALT allele N]c1:-5] has the mate position -5, which is not a whole number"},
        {"N[c1:[", ".", 255, "ALT allele N[c1:[ has the mate position , which is not a whole number"},
        {".ACGT", "BNDHAP=ACG!T|5M", 255, "BNDHAP value ACG!T|5M is not bases, or bases|CIGAR"},
        {"<DEL>,.ACGT", "BNDHAP=.,AC1GT", 255, "BNDHAP value AC1GT is not bases, or bases|CIGAR"},
        {".ACGT", "BNDHAP=ACGT|10Q", 255,
         "BNDHAP value ACGT|10Q has the CIGAR 10Q, which is not counts each followed by one of MIDNSHP=XB"},
        {".ACGT", "BNDHAP=ACGT|10M|5S", 255, "BNDHAP value ACGT|10M|5S has the CIGAR 10M|5S, which is not counts"},
        {".ACGT", "BNDHAP=ACGT|0M3S", 255, "BNDHAP value ACGT|0M3S has the CIGAR 0M3S, which is not counts"},
        {".ACGT", "BNDHAP=ACGT|4M;SVTYPE=BND;BNDHAP=TTTT|4M", 255, "BNDHAP is given twice"},
        // Forms the reader takes: the bases alone or with an empty CIGAR,
        // no bases before the CIGAR (a haplotype of the allele's bases, as
        // the callers write it), every operation, an empty value, a blank
        // or sign before a count (read past, as the CIGAR reader does).
        {".ACGT", "BNDHAP=ACGT|", 0, ""},
        {".ACGT", "BNDHAP=ACGT| 4M", 0, ""},
        {".ACGT", "BNDHAP=ACGT|+2M 2S", 0, ""},
        {".ACGT", "BNDHAP=|10M", 0, ""},
        {"<DEL>,.acgt,a]<ctg1>:7]", "BNDHAP=.,|4M,.", 0, ""},
        {".ACGT,G.", "BNDHAP=ACGT|1M1I1D1N1S1H1P1=1X1B,", 0, ""},
        // A mate at a telomere (0, length + 1) or on a contig the reference
        // lacks; past the contig's end, a warning.
        {"G[c1:0[,]c1:2001]T,G[chrZ:9999999[", ".", 0, ""},
        {"G[c1:2147483647[", ".", 0,
         "Warning: SVSolver: 1 record of vcf file " + d.path("bad.vcf") + ".gz" + past +
             "at line 5: G[c1:2147483647[ (c1 has 2000 bases); it is copied as it stands"},
        {"]c1:2002]T", ".", 0, "(c1 has 2000 bases)"},
    };
    for (const Case& c : cases) {
        const std::string vcf = d.path("bad.vcf");
        writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n" +
                            good + "c1\t200\t.\tA\t" + c.alt + "\t50\tPASS\t" + c.info + "\tGT:AD\t0/1:0,5\n");
        runCommand("bgzip -f " + shellQuote(vcf) + " && tabix -f -p vcf " + shellQuote(vcf + ".gz"));
        unlink(out.c_str());
        ChildResult r = runDriver({"-r", ref, "--algo", "SVSolver", "-v", vcf + ".gz", out});
        const std::string what = c.alt + " " + c.info;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(malformed + vcf + ".gz, line 5: " + c.message), std::string::npos) << what << "\n"
                                                                                                    << r.err;
            EXPECT_TRUE(readWhole(out).empty()) << what;
            continue;
        }
        EXPECT_EQ(r.err.find(malformed), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find(past) != std::string::npos, !c.message.empty()) << what << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        }
        const std::string record = "bcftools view -H -r c1:200 ";
        EXPECT_EQ(runCommand(record + shellQuote(out)), runCommand(record + shellQuote(vcf + ".gz"))) << what;
    }
}

TEST_F(SVSolverRun, BadUse)
{
    writeRandomReference(d.path("ref.fa"), "c1", 2000, 9);
    const std::string ref = d.path("ref.fa"), out = d.path("out.vcf.gz");
    writeWhole(d.path("empty.vcf.gz"), "");
    writeWhole(d.path("damaged.vcf.gz"), "not a vcf at all\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-r", ref, "--algo", "SVSolver", "-v", "x.vcf.gz", "--bogus", out}, 1, "SVSolver: unknown option"},
        {{"-r", ref, "--algo", "SVSolver", "-v", "x.vcf.gz"}, 1, "SVSolver: missing output file"},
        {{"--algo", "SVSolver", "-v", "x.vcf.gz", out}, 1, "SVSolver: missing reference"},
        {{"-r", ref, "--algo", "SVSolver", "--min_match", "0", out}, 1, "SVSolver: invalid min_match 0"},
        {{"-r", ref, "--algo", "SVSolver", "--min_match", "2x", out}, 1, "SVSolver: invalid min_match 2x"},
        {{"-r", ref, "--algo", "SVSolver", "--max_overlap", "-1", out}, 1, "SVSolver: invalid max_overlap -1"},
        {{"-r", ref, "--algo", "SVSolver", "--max_insertion", "abc", out}, 1, "SVSolver: invalid max_insertion abc"},
        {{"-r", ref, "--algo", "SVSolver", "--min_support", "", out}, 1, "SVSolver: invalid min_support"},
        {{"-r", ref, "--algo", "SVSolver", "--min_support", "-2", out}, 1, "SVSolver: invalid min_support -2"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("missing.vcf.gz"), out}, 255, "missing.vcf.gz"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("empty.vcf.gz"), out}, 255, "empty.vcf.gz"},
        {{"-r", ref, "--algo", "SVSolver", "-v", d.path("damaged.vcf.gz"), out}, 255, "damaged.vcf.gz"},
        {{"-r", ref, "--algo", "SVSolver", out}, 1, "SVSolver: -v is missing"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        EXPECT_TRUE(readWhole(out).empty()) << testing::PrintToString(c.args);
    }
}

}  // namespace
