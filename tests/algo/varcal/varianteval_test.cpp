// VariantEvaluator: the record tests on a table of lines; whole reports
// against an independent model (varianteval_model.py) for several track
// set-ups, thread counts and step sizes; the counts that bcftools stats
// also makes; the report's structure; bad use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/varcal/evalrecord.h"
#include "algo/varcal/varianteval.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfline.h"

namespace {

// Tests the evaluator at two levels. The record tests parse single VCF lines in memory and pass
// them straight to the vareval helpers, one table row at a time. The run tests start the driver on
// input files that a Python script makes once per process, then compare the text report with the
// script's own report, with its bcftools mode, or with structural rules. EvalFixture holds these
// shared inputs, and SetUp stops a run test if making them failed. What a run test writes goes to
// a folder of its own, so the shared inputs stay unchanged.
std::string modelScript()
{
    return sourcePath("tests/algo/varcal/varianteval_model.py");
}

std::string python()
{
    // The system interpreter, which has pysam.
    return "/usr/bin/python3 " + shellQuote(modelScript());
}

// The fixtures of varianteval_model.py, made once per test program.
struct EvalFixture {
    ScratchDir dir{"vareval"};
    // Stays empty when the script exits with 0; otherwise it holds the script's output, which
    // SetUp shows as the failure text.
    std::string error;
    static EvalFixture& get()
    {
        // Built on the first call, so a run limited to the record tests never starts Python. The
        // folder lives until the program exits, after the last test that reads it.
        static EvalFixture f;
        return f;
    }
    std::string path(const std::string& n) const { return dir.path(n); }

private:
    EvalFixture()
    {
        int status = 0;
        // The redirection puts a Python traceback into the captured text, which would otherwise
        // hold standard output alone.
        std::string out = runCommand(python() + " fixture " + shellQuote(dir.dir()) + " 2>&1", &status);
        if (status != 0)
            error = out;
    }
};

// Puts a space before every word, so the result can be appended directly to a command; an empty
// list adds nothing.
std::string joined(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += " " + shellQuote(w);
    return s;
}

// A line parsed as the VCF cache parses it; the text lives in `keep`.
VCFLine parsed(const std::string& text, std::string& keep)
{
    // The parser gets a writable pointer into this buffer, so the caller must keep the string
    // alive and unchanged for as long as it uses the line.
    keep = text;
    VCFLine line;
    // A fatal ASSERT cannot be used in a function that returns a value, so a parse failure is
    // recorded and the caller goes on.
    EXPECT_EQ(line.parse(&keep[0]), 0) << text;
    return line;
}

// The flags are bits joined over the ALTs: 1 for a single-base change, 2 for a change of length, 4
// for a longer change of equal length, 8 for a symbolic allele. So C,<DEL> on REF A gives 1 + 8 =
// 9, and C,AT gives 1 + 2 = 3. An ALT equal to REF adds no bit but is counted, while "." is
// neither flagged nor counted.
TEST(VariantEvaluatorRecords, TypeFlagsAndAlleles)
{
    struct Case {
        const char* refAlt;  // "REF\tALT"
        int flags, count;
        // Usually the spelling in the line, but the rows for <*:DEL> and <NON_REF> expect a single
        // control byte, so the view need not match the file's text.
        const char* alt;  // the first ALT's view, as text
    };
    const Case cases[] = {
        {"A\tG", 1, 1, "G"},          {"A\tAT", 2, 1, "AT"},
        {"AT\tGC", 4, 1, "GC"},       {"A\t<DEL>", 8, 1, "<DEL>"},
        {"A\tA,<DEL>", 8, 2, "A"},    {"A\tC,<DEL>", 9, 2, "C"},
        {"A\t.", 0, 0, "."},          {"A\tA", 0, 1, "A"},
        {"A\t.,G", 1, 1, "."},        {"A\tC,AT", 3, 2, "C"},
        {"ACGT\tAG", 2, 1, "AG"},     {"a\tg", 1, 1, "g"},
        {"A\t<*:DEL>", 8, 1, "\x04"}, {"A\t<NON_REF>", 8, 1, "\x0e"},
    };
    for (const Case& c : cases) {
        std::string keep;
        VCFLine line = parsed(std::string("c1\t5\t.\t") + c.refAlt + "\t50\tPASS\t.", keep);
        VariantEvaluator::TrackRecord r = vareval::makeTrackRecord(&line, 2);
        EXPECT_EQ(r.typeFlags, c.flags) << c.refAlt;
        EXPECT_EQ(r.alleleCount, c.count) << c.refAlt;
        // The length bounds the view: for C,AT it must end before the comma and give just C.
        EXPECT_EQ(std::string(r.alt, static_cast<size_t>(r.altLength)), c.alt) << c.refAlt;
        EXPECT_EQ(r.track, 2);
    }
}

// Only the first two alleles decide, so 0/0/1 counts as hom-ref, and 1/2 is het because its
// alleles differ. A colon ends the genotype. A tab ends the sample, so a haploid 1 followed by a
// tab and 0/1 must give -1 and not read into the next column.
TEST(VariantEvaluatorRecords, GenotypeClasses)
{
    // -1 unparsed, 0 no call, 1 hom-ref, 2 hom-var, 3 het.
    const std::pair<const char*, int> cases[] = {
        {"0/0", 1},  {"0|1", 3}, {"1/1:5", 2}, {"./.", 0},   {".|.:3", 0},   {"1/.", -1},   {"1", -1},   {"", -1},
        {"./1", -1}, {"1/2", 3}, {"2|2", 2},   {"0/0/1", 1}, {"1\t0/1", -1}, {"1/\t1", -1}, {"0x1", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vareval::genotypeClass(c.first), c.second) << c.first;
    std::string keep;
    VCFLine sites = parsed("c1\t5\t.\tA\tG\t50\tPASS\t.", keep);
    std::vector<int> got;
    // A line without sample columns still makes one callback, with -1, and returns 1.
    EXPECT_EQ(vareval::forEachGenotypeClass(&sites, [&](int g) { got.push_back(g); }), 1);
    EXPECT_EQ(got, std::vector<int>{-1});
    std::string keep2;
    // The second sample column is empty. It must still give -1 in its place, or the classes after
    // it would shift to the wrong sample.
    VCFLine three = parsed("c1\t5\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t\t1/1", keep2);
    // The callback appends, so the -1 from the sites-only line has to go first.
    got.clear();
    vareval::forEachGenotypeClass(&three, [&](int g) { got.push_back(g); });
    EXPECT_EQ(got, (std::vector<int>{3, -1, 2}));
}

// Level 2 needs the same REF and the same first ALT; level 1 is a weaker pairing and 0 is none.
// Concordance is a separate question: C,T against T,C,G is level 1 yet concordant, while C,G,T
// against C,T is level 2 yet not. It also has a direction, since the comparison may hold extra
// alleles but the evaluated record may not.
TEST(VariantEvaluatorRecords, MatchLevelAndConcordance)
{
    struct Case {
        const char *eval, *comp;
        int level;
        bool concordant;
    };
    const Case cases[] = {
        {"A\tG", "A\tG", 2, true},          {"A\tG", "G\tA", 1, true},    // swapped alleles are concordant
        {"A\tG", "A\tT", 1, false},         {"A\tG", "AT\tA", 0, false},  // a SNP and a deletion are not paired
        {"A\t.", "AT\tA", 1, false},                                      // ALT "." pairs with anything
        {"A\tC,T", "A\tT,C,G", 1, true},     // first ALTs differ, every allele among the comparison's
        {"A\tC,G,T", "A\tC,T", 2, false},    // G is not among them
        {"A\t<DEL>", "A\t<DUP>", 1, false},  // symbolic alleles differ by name
        {"A\t<DEL>", "A\t<DEL>", 2, true},  {"AC\tGT", "AG\tGT", 1, false},
    };
    for (const Case& c : cases) {
        // Both lines are in use at once, so each needs its own buffer.
        std::string k1, k2;
        VCFLine a = parsed(std::string("c1\t5\t.\t") + c.eval + "\t50\tPASS\t.", k1);
        VCFLine b = parsed(std::string("c1\t5\t.\t") + c.comp + "\t50\tPASS\t.", k2);
        VariantEvaluator::TrackRecord ra = vareval::makeTrackRecord(&a, 0), rb = vareval::makeTrackRecord(&b, 0);
        EXPECT_EQ(vareval::matchLevel(ra, rb), c.level) << c.eval << " / " << c.comp;
        EXPECT_EQ(vareval::allelesConcordant(ra, rb), c.concordant) << c.eval << " / " << c.comp;
    }
}

class VariantEvaluatorRun : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running on missing inputs.
    void SetUp() override { ASSERT_EQ(EvalFixture::get().error, ""); }

    // The driver's report for `algoArgs` (run in the fixture folder) with
    // the driver options `driverArgs`.
    std::string report(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs,
                       const std::string& out)
    {
        const EvalFixture& f = EvalFixture::get();
        std::vector<std::string> args = driverArgs;
        args.insert(args.end(), {"-r", f.path("ref.fa"), "--algo", "VariantEvaluator"});
        // Any word containing ".vcf" is taken as a fixture file and gets the folder's path;
        // options and track names pass unchanged. A track name must therefore not contain ".vcf".
        for (const std::string& a : algoArgs)
            args.push_back(a.find(".vcf") != std::string::npos ? f.path(a) : a);
        args.push_back(d.path(out));
        ChildResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return readWhole(d.path(out));
    }

    // Maps the words to paths just as report() does, so both programs read the same files. It does
    // not look at the exit status; the caller has to check that the text is not empty.
    std::string model(const std::vector<std::string>& algoArgs, const std::string& out)
    {
        const EvalFixture& f = EvalFixture::get();
        std::vector<std::string> args;
        for (const std::string& a : algoArgs)
            args.push_back(a.find(".vcf") != std::string::npos ? f.path(a) : a);
        runCommand(python() + " report " + shellQuote(f.path("ref.fa")) + " " + shellQuote(d.path(out)) + joined(args));
        return readWhole(d.path(out));
    }

    // GoogleTest builds a new fixture object for each test, so names such as r.txt can be used
    // again without meeting another test's output.
    ScratchDir d{"vareval-run"};
};

TEST_F(VariantEvaluatorRun, MatchesModel)
{
    const std::vector<std::vector<std::string>> setups = {
        // Two evaluation tracks, a known dbSNP track and a comparison track.
        {"--eval", "eval.vcf.gz", "--name", "sites", "--eval", "sites.vcf.gz", "--name", "comp", "--comp",
         "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz", "--known", "dbsnp"},
        // --dbsnp alone is not known; a name stays in force.
        {"--name", "X", "--comp", "comp.vcf.gz", "--eval", "eval.vcf.gz", "--dbsnp", "dbsnp.vcf.gz"},
        // A track given twice keeps its last path; "comp" sorts before "dbsnp".
        {"--comp", "eval.vcf.gz", "--comp", "comp.vcf.gz", "--eval", "sites.vcf.gz", "--dbsnp", "dbsnp.vcf.gz",
         "--known", "comp"},
        // Only an evaluation track: every table without rows.
        {"--eval", "eval.vcf.gz"},
    };
    for (size_t s = 0; s < setups.size(); ++s) {
        // Made once per set-up, because the expected text does not depend on threads or steps.
        // Were it empty, a driver that wrote nothing would seem to match.
        const std::string want = model(setups[s], "model" + std::to_string(s) + ".txt");
        ASSERT_FALSE(want.empty());
        const std::vector<std::vector<std::string>> runs = {
            {"-t", "1"},
            {"-t", "8"},
            {"-t", "8", "--traverse_param", "1000000/1000"},
            {"-t", "3", "--traverse_param", "100000/250"},
            {"-t", "5", "--traverse_param", "700/100"},
        };
        for (const std::vector<std::string>& run : runs) {
            // The whole text is compared, so the order of rows and the format of numbers must also
            // stay the same however the work is divided.
            EXPECT_EQ(report(run, setups[s], "r.txt"), want) << "setup " << s << ", " << testing::PrintToString(run);
        }
    }
}

TEST_F(VariantEvaluatorRun, NoComparisonTrackGivesEmptyTables)
{
    std::string text = report({}, {"--eval", "eval.vcf.gz"}, "r.txt");
    std::vector<std::string> lines = splitLines(text);
    // One header line and five tables of four lines (format, name, columns, blank) make 21. The
    // third table, t = 2, thus has its format line at index 9 and its blank line at 12. The check
    // is fatal because the loop indexes up to the last line.
    ASSERT_EQ(lines.size(), 1u + 5u * 4u);
    EXPECT_EQ(lines[0], "#:GATKReport.v1.1:5");
    for (size_t t = 0; t < 5; ++t) {
        EXPECT_EQ(lines[1 + 4 * t].find("#:GATKTable:"), 0u);
        // The row count stands between the column count and the first column format, so this text
        // means zero rows.
        EXPECT_NE(lines[1 + 4 * t].find(":0:%s:"), std::string::npos) << lines[1 + 4 * t];
        EXPECT_EQ(lines[4 + 4 * t], "");
    }
}

// Header, format line (columns and rows), name, column and blank lines, and
// the rows in mixed-radix order of their strata.
TEST_F(VariantEvaluatorRun, Structure)
{
    // The returned text is not needed here, as the script below reads the file itself.
    report({"-t", "4"},
           {"--eval", "eval.vcf.gz", "--name", "sites", "--eval", "sites.vcf.gz", "--name", "comp", "--comp",
            "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz", "--known", "dbsnp"},
           "r.txt");
    // Each row becomes a key of ranks (comparison, evaluation, novelty), and the keys must already
    // be sorted: comp/sites/known is (0, 1, 1) and comes before dbsnp/eval/all, (1, 0, 0). One map
    // serves all three columns because their names do not overlap. A stratum has one row, or 20 in
    // IndelLengthHistogram. The declared row count moves the index to the next table, so a wrong
    // count breaks the checks that follow.
    const std::string check = R"(
import sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[-1] == "", "no final line feed"
assert lines[0] == "#:GATKReport.v1.1:5", lines[0]
i, names = 1, []
order = {"comp": 0, "dbsnp": 1, "eval": 0, "sites": 1, "all": 0, "known": 1, "novel": 2}
while i < len(lines) - 1:
    fmt = lines[i].split(":")
    assert fmt[0] == "#" and fmt[1] == "GATKTable" and lines[i].endswith(":;"), lines[i]
    ncols, nrows = int(fmt[2]), int(fmt[3])
    formats = fmt[4:-1]
    assert len(formats) == ncols and formats[:5] == ["%s"] * 5, lines[i]
    name = lines[i + 1].split(":")[2]
    names.append(name)
    cols = lines[i + 2].split("\t")
    assert cols[:5] == [name, "CompRod", "EvalRod", "JexlExpression", "Novelty"], cols
    assert len(cols) == ncols, (name, len(cols), ncols)
    rows = lines[i + 3:i + 3 + nrows]
    keys = []
    for r in rows:
        f = r.split("\t")
        assert len(f) == ncols and f[0] == name and f[3] == "none", r
        keys.append((order[f[1]], order[f[2]], order[f[4]]))
    step = 20 if name == "IndelLengthHistogram" else 1
    assert keys == sorted(keys), name
    assert len(set(keys)) * step == len(keys), name
    assert lines[i + 3 + nrows] == "", (name, lines[i + 3 + nrows])
    if name == "CompOverlap":
        assert ncols == 11
    i += 4 + nrows
assert names == ["CompOverlap", "CountVariants", "IndelLengthHistogram", "TiTvVariantEvaluator",
                 "ValidationReport"], names
)";
    writeWhole(d.path("check.py"), check);
    runCommand("/usr/bin/python3 " + shellQuote(d.path("check.py")) + " " + shellQuote(d.path("r.txt")));
}

TEST_F(VariantEvaluatorRun, CountsAsBcftoolsStats)
{
    const EvalFixture& f = EvalFixture::get();
    report({"-t", "4"}, {"--eval", "simple.vcf.gz", "--comp", "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz"}, "r.txt");
    std::string out = runCommand(python() + " bcftools " + shellQuote(d.path("r.txt")) + " " +
                                 shellQuote(f.path("ref.fa")) + " " + shellQuote(f.path("simple.vcf.gz")));
    // The script's bcftools mode is expected to print nothing when the counts agree, so any output
    // becomes the failure text.
    EXPECT_EQ(out, "");
}

// The shared bench kit's call set, as a new user would try it.
TEST_F(VariantEvaluatorRun, RealDataAsBcftoolsStats)
{
    const std::string kit = sourcePath("../shared/bench/data-small");
    // The reference index stands for the whole kit. This relies on readWhole giving an empty
    // string for a file that does not exist.
    if (readWhole(kit + "/ref.fa.fai").empty())
        GTEST_SKIP() << "the shared bench kit (../shared/bench/data-small) is absent";
    // Calls the driver directly, since report() would add the fixture's reference and folder.
    ChildResult r =
        runDriver({"-r", kit + "/ref.fa", "-t", "8", "--algo", "VariantEvaluator", "--eval", kit + "/truth.vcf.gz",
                   "--dbsnp", kit + "/dbsnp.vcf.gz", "--known", "dbsnp", d.path("r.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = runCommand(python() + " bcftools " + shellQuote(d.path("r.txt")) + " " +
                                 shellQuote(kit + "/ref.fa") + " " + shellQuote(kit + "/truth.vcf.gz"));
    EXPECT_EQ(out, "");
    // The known and novel rows split the calls.
    std::string text = readWhole(d.path("r.txt"));
    // The track is named eval although its file is truth.vcf.gz: without --name the row carries
    // the default name.
    EXPECT_NE(text.find("CompOverlap\tdbsnp\teval\tnone\tknown\t"), std::string::npos);
}

TEST_F(VariantEvaluatorRun, BadUse)
{
    const EvalFixture& f = EvalFixture::get();
    const std::string ref = f.path("ref.fa"), eval = f.path("eval.vcf.gz");
    // A VCF naming a contig the reference lacks.
    const std::string other = d.path("other.vcf");
    // The only record is on c1, which the reference has, so it is the header's zz alone that must
    // cause the refusal.
    writeWhole(other, "##fileformat=VCFv4.2\n##contig=<ID=zz,length=10>\n##contig=<ID=c1,length=3000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tG\t.\t.\t.\n");
    // bgzip replaces the plain file with the .gz one, which is why the cases below add that
    // ending; tabix needs the compressed file and so runs second.
    runCommand("bgzip -f " + shellQuote(other) + " && tabix -f -p vcf " + shellQuote(other + ".gz"));
    const std::string out = d.path("r.txt");
    struct Case {
        std::vector<std::string> args;
        // Searched for anywhere in standard error, so the text before the colon is not checked.
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--bogus", "x", out}, ": unknown option"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval}, ": missing output file"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, out, "more"}, ": extra argument after output"},
        {{"--algo", "VariantEvaluator", "--eval", eval, out}, ": missing reference"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--comp", eval, out}, ": no evaluation track"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", other + ".gz", out},
         ": Contigs in vcf " + other + ".gz are not compatible with reference"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--comp", other + ".gz", out},
         ": Contigs in vcf " + other + ".gz are not compatible with reference"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, d.path("no/such/folder/r.txt")}, "r.txt"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        // A refused run must leave no report. This holds only while no earlier run has written to
        // the same path, so the successful run has to stay after the loop.
        EXPECT_TRUE(readWhole(out).empty());
    }
    // --dbsnp and --known are not strict about contigs the reference lacks.
    ChildResult r = runDriver(
        {"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp", other + ".gz", "--known", "dbsnp", out});
    EXPECT_EQ(r.status, 0) << r.err;
    // A sharded run would count only its shards: refused, no report.
    r = runDriver(
        {"-r", ref, "--shard", "c1:1-1000", "--algo", "VariantEvaluator", "--eval", eval, d.path("shard.txt")});
    // This refusal exits with 255, unlike the 1 of the cases above.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Algo VariantEvaluator does not support sharded traversal mode"), std::string::npos) << r.err;
    // Uses a path of its own because r.txt now holds the report of the successful run.
    EXPECT_TRUE(readWhole(d.path("shard.txt")).empty());
}

}  // namespace
