// VariantEvaluator: the record tests on a table of lines; whole reports
// against an independent model (varianteval_model.py) for several track
// set-ups, thread counts and step sizes; the counts that bcftools stats
// also makes; the report's structure; bad use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/varcal/varianteval/evalrecord.h"
#include "algo/varcal/varianteval/varianteval.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfline.h"

namespace {

std::string modelScript()
{
    return sourcePath("tests/algo/varcal/varianteval_model.py");
}

// Returns an unfinished command: callers append a space, the script's mode and its arguments,
// which they must quote themselves, since just the script path is quoted here.
std::string python()
{
    // The system interpreter, which has pysam.
    return "/usr/bin/python3 " + shellQuote(modelScript());
}

// The fixtures of varianteval_model.py, made once per test program.
struct EvalFixture {
    // Declared before the constructor body runs the script, so the folder exists by the time its
    // path goes into the command. It belongs to the static object and stays until the program
    // ends.
    ScratchDir dir{"vareval"};
    // Stays empty after a good fixture run and holds the command's output after a non-zero exit.
    // GoogleTest's ASSERT macros cannot be used in a constructor, so the failure is kept here for
    // SetUp to report.
    std::string error;
    static EvalFixture& get()
    {
        // A function-local static is built on the first call, so the script runs once however many
        // tests ask for it. The private constructor leaves get() as the one way in.
        static EvalFixture f;
        return f;
    }
    std::string path(const std::string& n) const { return dir.path(n); }

private:
    EvalFixture()
    {
        int status = 0;
        // Folding stderr into the output puts Python's traceback into the text that SetUp prints
        // when the script fails.
        std::string out = runCommand(python() + " fixture " + shellQuote(dir.dir()) + " 2>&1", &status);
        if (status != 0)
            error = out;
    }
};

std::string joined(const std::vector<std::string>& words)
{
    // Every word gets its own leading space, so the result can follow a command directly, and an
    // empty list adds nothing to it.
    std::string s;
    for (const std::string& w : words)
        s += " " + shellQuote(w);
    return s;
}

// A line parsed as the VCF cache parses it; the text lives in `keep`.
VCFLine parsed(const std::string& text, std::string& keep)
{
    // The returned line refers to this buffer, so the caller must keep it alive and unchanged for
    // as long as the line, or a record made from it, is in use. Two lines in use together need two
    // buffers.
    keep = text;
    VCFLine line;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and do
    // not compile in a function that returns one. Zero is parse's success.
    EXPECT_EQ(line.parse(&keep[0]), 0) << text;
    return line;
}

// The flags are a union over the ALT alleles: 1 for a single-base change, 2 for a length change, 4
// for a change of several bases at equal length, 8 for a symbolic allele. So C,AT against A gives
// 1 + 2 = 3, and C,<DEL> gives 1 + 8 = 9. An ALT equal to REF sets no bit.
TEST(VariantEvaluatorRecords, TypeFlagsAndAlleles)
{
    struct Case {
        const char* refAlt;  // "REF\tALT"
        // The count is of ALT alleles: "." adds nothing, so ".,G" counts 1 though its first ALT is
        // the dot, while an ALT equal to REF does count, as in "A,<DEL>" with 2.
        int flags, count;
        // For plain alleles and <DEL> this is the text as written; the last two symbolic alleles
        // in the table are expected as a single control byte instead.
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
        // The 2 is a track index with no meaning of its own; a value other than 0 shows below that
        // it is stored and not just left at a default.
        VariantEvaluator::TrackRecord r = vareval::makeTrackRecord(&line, 2);
        EXPECT_EQ(r.typeFlags, c.flags) << c.refAlt;
        EXPECT_EQ(r.alleleCount, c.count) << c.refAlt;
        // The view is a pointer with a length into a longer line, so the string is built from
        // both; reading up to a terminator could run on into the following columns.
        EXPECT_EQ(std::string(r.alt, static_cast<size_t>(r.altLength)), c.alt) << c.refAlt;
        EXPECT_EQ(r.track, 2);
    }
}

// An entry ends at a colon or a tab, so "1\t0/1" is judged as the lone "1" and gives -1 instead of
// borrowing the next sample's alleles. The first two alleles decide, which makes "0/0/1" hom-ref.
// A half call such as "1/." is unparsed, and just two dots make a no call.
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
    // A line without FORMAT and samples still makes one callback, with -1, and returns 1.
    // Per-sample figures of a sites-only file rest on this: SummaryCases expects nSamples 1 there.
    EXPECT_EQ(vareval::forEachGenotypeClass(&sites, [&](int g) { got.push_back(g); }), 1);
    EXPECT_EQ(got, std::vector<int>{-1});
    std::string keep2;
    // The middle sample is empty between two tabs. It must still be reported, as -1, so that the
    // third sample's hom-var stays in third place.
    VCFLine three = parsed("c1\t5\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t\t1/1", keep2);
    // The vector still holds the -1 of the sites-only line, which would otherwise lead the list
    // compared below.
    got.clear();
    vareval::forEachGenotypeClass(&three, [&](int g) { got.push_back(g); });
    EXPECT_EQ(got, (std::vector<int>{3, -1, 2}));
}

// Level 0 means not paired, 1 paired with differing alleles, 2 the same REF and first ALT. Level
// and concordance are separate answers: C,G,T against C,T has level 2 by its first ALT but is not
// concordant, while C,T against T,C,G has level 1 and is.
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
        // Both records are in use at once, so each line needs a buffer of its own.
        std::string k1, k2;
        VCFLine a = parsed(std::string("c1\t5\t.\t") + c.eval + "\t50\tPASS\t.", k1);
        VCFLine b = parsed(std::string("c1\t5\t.\t") + c.comp + "\t50\tPASS\t.", k2);
        VariantEvaluator::TrackRecord ra = vareval::makeTrackRecord(&a, 0), rb = vareval::makeTrackRecord(&b, 0);
        EXPECT_EQ(vareval::matchLevel(ra, rb), c.level) << c.eval << " / " << c.comp;
        // The order of arguments matters: the evaluation record's alleles are looked for among the
        // comparison's, which may hold more. C,T is contained in T,C,G, but C,G,T is not contained
        // in C,T.
        EXPECT_EQ(vareval::allelesConcordant(ra, rb), c.concordant) << c.eval << " / " << c.comp;
    }
}

class VariantEvaluatorRun : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a broken fixture shows the
    // script's own output instead of a string of missing-file errors.
    void SetUp() override { ASSERT_EQ(EvalFixture::get().error, ""); }

    // The driver's report for `algoArgs` (run in the fixture folder) with
    // the driver options `driverArgs`.
    std::string report(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs,
                       const std::string& out)
    {
        const EvalFixture& f = EvalFixture::get();
        std::vector<std::string> args = driverArgs;
        // The order is fixed: driver options, the algorithm's name, its own options, then the
        // output path as the last word. BadUse checks that a word after the output is refused.
        args.insert(args.end(), {"-r", f.path("ref.fa"), "--algo", "VariantEvaluator"});
        // A word holding ".vcf" that does not start with a slash is taken as a fixture file; full
        // paths pass unchanged, which lets SummaryCases hand over files of its own. A track name
        // holding ".vcf" would be rewritten too. The test for a[0] comes after the find, so the
        // word cannot be empty there.
        for (const std::string& a : algoArgs)
            args.push_back(a.find(".vcf") != std::string::npos && a[0] != '/' ? f.path(a) : a);
        args.push_back(d.path(out));
        ChildResult r = runDriver(args);
        // The function returns text, so a failed run cannot stop the test here; it is recorded
        // with the driver's stderr and the caller's comparison still runs.
        EXPECT_EQ(r.status, 0) << r.err;
        return readWhole(d.path(out));
    }

    std::string model(const std::vector<std::string>& algoArgs, const std::string& out)
    {
        const EvalFixture& f = EvalFixture::get();
        std::vector<std::string> args;
        // Must stay the same rule as in report(), or the model and the driver would read different
        // files for the same words.
        for (const std::string& a : algoArgs)
            args.push_back(a.find(".vcf") != std::string::npos && a[0] != '/' ? f.path(a) : a);
        // The model takes the reference and the output path first and the track options after
        // them, unlike the driver. No blank is needed before joined(), which brings its own.
        runCommand(python() + " report " + shellQuote(f.path("ref.fa")) + " " + shellQuote(d.path(out)) + joined(args));
        return readWhole(d.path(out));
    }

    // GoogleTest makes a new object of this class for each test, so outputs of one test cannot be
    // mistaken for another's. The shared fixture folder is just read.
    ScratchDir d{"vareval-run"};
};

TEST_F(VariantEvaluatorRun, MatchesModel)
{
    // The order of the words is part of the test, since --name acts on the tracks that follow it.
    // A file can also serve in either role: eval.vcf.gz is the evaluation track in three set-ups
    // and the comparison track "other" in one.
    const std::vector<std::vector<std::string>> setups = {
        // Two evaluation tracks, a known dbSNP track and a comparison track.
        {"--eval", "eval.vcf.gz", "--name", "sites", "--eval", "sites.vcf.gz", "--name", "comp", "--comp",
         "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz", "--known", "dbsnp"},
        // --dbsnp alone is not known; a name stays in force.
        {"--name", "X", "--comp", "comp.vcf.gz", "--eval", "eval.vcf.gz", "--dbsnp", "dbsnp.vcf.gz"},
        // Tracks in name order: "comp" before "dbsnp" before "other".
        {"--name", "other", "--comp", "eval.vcf.gz", "--name", "comp", "--comp", "comp.vcf.gz", "--name", "eval",
         "--eval", "sites.vcf.gz", "--dbsnp", "dbsnp.vcf.gz", "--known", "comp"},
        // Only an evaluation track: every table without rows.
        {"--eval", "eval.vcf.gz"},
    };
    for (size_t s = 0; s < setups.size(); ++s) {
        const std::string want = model(setups[s], "model" + std::to_string(s) + ".txt");
        // Without this check a model that wrote nothing would equal a driver that wrote nothing,
        // and the comparison would pass.
        ASSERT_FALSE(want.empty());
        // One expected text serves all five runs, so the report may not depend on how the genome
        // is cut into steps or on the order in which threads finish them.
        const std::vector<std::vector<std::string>> runs = {
            {"-t", "1"},
            {"-t", "8"},
            {"-t", "8", "--traverse_param", "1000000/1000"},
            {"-t", "3", "--traverse_param", "100000/250"},
            {"-t", "5", "--traverse_param", "700/100"},
        };
        for (const std::vector<std::string>& run : runs) {
            // The whole text is compared, so row order and number formatting count as well as
            // values. Each run writes over r.txt; after a failed run the old text could still be
            // there, and the status check in report() is what catches that.
            EXPECT_EQ(report(run, setups[s], "r.txt"), want) << "setup " << s << ", " << testing::PrintToString(run);
        }
    }
}

TEST_F(VariantEvaluatorRun, NoComparisonTrackGivesEmptyTables)
{
    std::string text = report({}, {"--eval", "eval.vcf.gz"}, "r.txt");
    std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 1u + 8u * 4u);
    EXPECT_EQ(lines[0], "#:GATKReport.v1.1:8");
    for (size_t t = 0; t < 8; ++t) {
        EXPECT_EQ(lines[1 + 4 * t].find("#:GATKTable:"), 0u);
        // The row count stands just before the first column's format in the format line, so a 0
        // followed by %s means a table without rows and cannot be confused with the column count.
        EXPECT_NE(lines[1 + 4 * t].find(":0:%s:"), std::string::npos) << lines[1 + 4 * t];
        EXPECT_EQ(lines[4 + 4 * t], "");
    }
}

// Header, format line (columns and rows), name, column and blank lines, and
// the rows in mixed-radix order of their strata, for a report whose
// comparison and evaluation tracks are named (in their order) by
// `comps` and `evals`, joined by commas.
const char structureCheck[] = R"(
import sys
lines = open(sys.argv[1]).read().split("\n")
comps, evals = sys.argv[2].split(","), sys.argv[3].split(",")
assert lines[-1] == "", "no final line feed"
assert lines[0] == "#:GATKReport.v1.1:8", lines[0]
i, names = 1, []
novelty = ["all", "known", "novel"]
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
        keys.append((comps.index(f[1]), evals.index(f[2]), novelty.index(f[4])))
    step = 20 if name == "IndelLengthHistogram" else 1
    assert keys == sorted(keys), name
    assert len(set(keys)) * step == len(keys), name
    assert lines[i + 3 + nrows] == "", (name, lines[i + 3 + nrows])
    if name == "CompOverlap":
        assert ncols == 11
    i += 4 + nrows
assert names == ["CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary", "MultiallelicSummary",
                 "TiTvVariantEvaluator", "ValidationReport", "VariantSummary"], names
)";

// The names must be in the report's own order, as the script turns each row into the key
// (comparison, evaluation, novelty) by position and wants the keys sorted. With "comp,dbsnp" and
// "eval,sites", the novel row of dbsnp and eval is (1, 0, 2) and must follow (0, 1, 0). Each key
// appears once, or 20 times in IndelLengthHistogram. The names go to the shell unquoted, so keep
// them plain.
void checkStructure(const ScratchDir& d, const std::string& report, const std::string& comps, const std::string& evals)
{
    writeWhole(d.path("check.py"), structureCheck);
    runCommand("/usr/bin/python3 " + shellQuote(d.path("check.py")) + " " + shellQuote(report) + " " + comps + " " +
               evals);
}

TEST_F(VariantEvaluatorRun, Structure)
{
    // The returned text is not needed, just the file that the script reads; the call still checks
    // the driver's exit status.
    report({"-t", "4"},
           {"--eval", "eval.vcf.gz", "--name", "sites", "--eval", "sites.vcf.gz", "--name", "comp", "--comp",
            "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz", "--known", "dbsnp"},
           "r.txt");
    // The first --eval comes before any --name and so is called eval, and --dbsnp keeps the name
    // dbsnp although --name comp is in force by then.
    checkStructure(d, d.path("r.txt"), "comp,dbsnp", "eval,sites");
}

TEST_F(VariantEvaluatorRun, CountsAsBcftoolsStats)
{
    const EvalFixture& f = EvalFixture::get();
    report({"-t", "4"}, {"--eval", "simple.vcf.gz", "--comp", "comp.vcf.gz", "--dbsnp", "dbsnp.vcf.gz"}, "r.txt");
    // Agreement is an empty output, so whatever the script prints shows up in the failure message
    // of the check that follows.
    std::string out = runCommand(python() + " bcftools " + shellQuote(d.path("r.txt")) + " " +
                                 shellQuote(f.path("ref.fa")) + " " + shellQuote(f.path("simple.vcf.gz")));
    EXPECT_EQ(out, "");
    // The genotyped fixture, with its mixed and symbolic sites, which
    // bcftools counts as SNPs, indels and others: the multi-allelic counts.
    report({"-t", "4"}, {"--eval", "eval.vcf.gz", "--comp", "comp.vcf.gz"}, "e.txt");
    out = runCommand(python() + " bcftools " + shellQuote(d.path("e.txt")) + " " + shellQuote(f.path("ref.fa")) + " " +
                     shellQuote(f.path("eval.vcf.gz")) + " --multi-only");
    EXPECT_EQ(out, "");
    // Biallelic records without MNPs: VariantSummary's SNPs and indels.
    runCommand("bcftools view -m2 -M2 -V mnps -Oz -o " + shellQuote(d.path("bi.vcf.gz")) + " " +
               shellQuote(f.path("simple.vcf.gz")) + " && tabix -p vcf " + shellQuote(d.path("bi.vcf.gz")));
    // The filter above keeps records with exactly two alleles, REF included, so each has one ALT
    // and counting sites or alleles gives the same number. That makes VariantSummary comparable
    // with bcftools.
    ChildResult r = runDriver({"-r", f.path("ref.fa"), "--algo", "VariantEvaluator", "--eval", d.path("bi.vcf.gz"),
                               "--comp", f.path("comp.vcf.gz"), d.path("bi.txt")});
    // Stops here so that the script is not run on a report that was not written.
    ASSERT_EQ(r.status, 0) << r.err;
    out = runCommand(python() + " bcftools " + shellQuote(d.path("bi.txt")) + " " + shellQuote(f.path("ref.fa")) + " " +
                     shellQuote(d.path("bi.vcf.gz")) + " --summary");
    EXPECT_EQ(out, "");
}

// The shared bench kit's call set, as a new user would try it.
TEST_F(VariantEvaluatorRun, RealDataAsBcftoolsStats)
{
    REQUIRE_KIT("ref.fa", "ref.fa.fai", "truth.vcf.gz", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    ChildResult r =
        runDriver({"-r", kit + "/ref.fa", "-t", "8", "--algo", "VariantEvaluator", "--eval", kit + "/truth.vcf.gz",
                   "--dbsnp", kit + "/dbsnp.vcf.gz", "--known", "dbsnp", d.path("r.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = runCommand(python() + " bcftools " + shellQuote(d.path("r.txt")) + " " +
                                 shellQuote(kit + "/ref.fa") + " " + shellQuote(kit + "/truth.vcf.gz") + " --summary");
    EXPECT_EQ(out, "");
    checkStructure(d, d.path("r.txt"), "dbsnp", "eval");
    // The known and novel rows split the calls; one sample.
    std::string text = readWhole(d.path("r.txt"));
    EXPECT_NE(text.find("CompOverlap\tdbsnp\teval\tnone\tknown\t"), std::string::npos);
    // The 1 is the first cell after the strata. The tab behind it matters: without it 10 or 12
    // samples would match too.
    EXPECT_NE(text.find("VariantSummary\tdbsnp\teval\tnone\tall\t1\t"), std::string::npos);
    // dbSNP as a plain comparison track.
    r = runDriver({"-r", kit + "/ref.fa", "--algo", "VariantEvaluator", "--eval", kit + "/truth.vcf.gz", "--comp",
                   kit + "/dbsnp.vcf.gz", d.path("c.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // A --comp track without a --name is called comp, so the same dbSNP file appears under another
    // name than in the first run.
    checkStructure(d, d.path("c.txt"), "comp", "eval");
}

// The value of `column` in the first row of `table` whose strata are comp,
// eval, none, `novelty`; "" when there is none.
std::string cellOf(const std::string& text, const std::string& table, const std::string& column,
                   const std::string& novelty = "all")
{
    // Holds the column names of the wanted table once its column line has been met; rows are read
    // by position against it.
    std::vector<std::string> header;
    for (const std::string& line : splitLines(text)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Splits at tabs and keeps empty cells, so positions stay in step with the header. The
        // piece after the last tab is added below the loop; a line without tabs becomes a single
        // field.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        // The column line and the rows both start with the bare table name, while format and name
        // lines start with "#". Passing this test first also keeps blank and tabless lines away
        // from f[1].
        if (f[0] != table)
            continue;
        if (f[1] == "CompRod") {
            header = f;
            continue;
        }
        // The size check turns away rows met before a header and makes f[4] and f[k] valid.
        // Novelty is the one stratum compared, so the caller needs a report with a single
        // comparison and a single evaluation track, as SummaryCases makes.
        if (f.size() == header.size() && f[4] == novelty) {
            for (size_t k = 0; k < header.size(); ++k) {
                if (header[k] == column)
                    return f[k];
            }
        }
    }
    // Reached for a missing row, and equally for a table or column name that does not occur, so an
    // expected "" deserves a careful look at its spelling.
    return "";
}

// The summaries' rules, one small call set each, with a comparison set
// holding two multi-allelic SNPs; every report also equals the model's.
TEST_F(VariantEvaluatorRun, SummaryCases)
{
    // These contigs have to fit the fixture's ref.fa, because the driver refuses --eval and --comp
    // files whose contigs are not compatible with the reference.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=2500>\n"
                             "##contig=<ID=c3,length=2000>\n";
    const std::string samples = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
    const std::string sitesOnly = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto vcf = [&](const std::string& name, const std::string& columns, const std::string& lines) {
        const std::string path = d.path(name);
        // The lines must come sorted by contig and position, as tabix indexes sorted files only.
        // bgzip replaces the plain file, which is why the name with .gz is returned.
        writeWhole(path, head + columns + lines);
        runCommand("bgzip -f " + shellQuote(path) + " && tabix -f -p vcf " + shellQuote(path + ".gz"));
        return path + ".gz";
    };
    // Just two sites can match. In the three-SNP case, C,G at 700 lies wholly within C,G,T and is
    // complete; C,T at 800 shares C alone and is partial; 900 is absent and so novel, 1 of 3 or
    // 33.33. Of the six ALT alleles the two A to G are transitions and the other four
    // transversions.
    const std::string comp =
        vcf("comp.vcf", sitesOnly, "c1\t700\t.\tA\tC,G,T\t50\tPASS\t.\nc1\t800\t.\tA\tC\t50\tPASS\t.\n");
    // Pairs on either side of two limits: an insertion of 50 bases is still an indel and one of 51
    // a structural variant; a deletion of 10 is in the length histogram, and one of 11 is a large
    // deletion without histogram rows.
    const std::string a50(50, 'C'), a51(51, 'C'), d10(10, 'G'), d11(11, 'G');
    struct Case {
        std::string columns, lines;
        // Values are the report's text, read from the "all" row. Per-sample counts are whole
        // numbers rounded down: in the last case the five SNPs are carried 1, 3, 2, 3 and 1 times,
        // and 10 / 3 gives "3".
        std::vector<std::vector<std::string>> expect;  // table, column, value
    };
    // In the first case AC and ACGT insert 1 and 3 bases at one site: two insertions, one
    // multi-allelic indel site, and a ratio of 1 / 1 for the lengths 1 and 2 to 3. Both are novel,
    // since the comparison set has nothing at 100.
    const std::vector<Case> cases = {
        {samples,
         "c1\t100\t.\tA\tAC,ACGT\t50\tPASS\t.\tGT\t0/1\t1/2\t0/0\n",
         {{"IndelSummary", "n_indels", "2"},
          {"IndelSummary", "n_multiallelic_indel_sites", "1"},
          {"IndelSummary", "n_insertions", "2"},
          {"IndelSummary", "ratio_of_1_and_2_to_3_bp_insertions", "1.00"},
          {"IndelSummary", "n_novel_indels", "2"},
          {"MultiallelicSummary", "nMultiIndels", "1"}}},
        {samples,
         "c1\t200\t.\tA" + d11 + "\tA\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\n",
         {{"IndelSummary", "n_deletions", "1"},
          {"IndelSummary", "n_large_deletions", "1"},
          {"IndelSummary", "n_singleton_indels", "1"},
          {"IndelSummary", "ratio_of_1_and_2_to_3_bp_deletions", "0.00"},
          {"IndelLengthHistogram", "Length", ""}}},
        {samples,
         "c1\t300\t.\tA" + d10 + "\tA\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\n",
         {{"IndelSummary", "n_large_deletions", "0"}, {"IndelLengthHistogram", "Length", "-10"}}},
        {samples,
         "c1\t400\t.\tA\tA" + a51 + "\t50\tPASS\t.\tGT\t1/1\t0/0\t0/0\n",
         {{"VariantSummary", "nSVs", "1"},
          {"VariantSummary", "nIndels", "0"},
          {"VariantSummary", "nSVsPerSample", "0"}}},
        {samples,
         "c1\t500\t.\tA\tA" + a50 + "\t50\tPASS\t.\tGT\t1/1\t0/1\t1/1\n",
         {{"VariantSummary", "nSVs", "0"},
          {"VariantSummary", "nIndels", "1"},
          {"VariantSummary", "nIndelsPerSample", "1"}}},
        // One het of three: 1 / 3 is 0 per sample, its depth flag 1 / 3
        // (any FORMAT key holding "DP" counts).
        {samples,
         "c1\t600\t.\tA\tG\t50\tPASS\tMQDP=3\tGT:ADP\t0/1:5\t0/0:3\t./.:1\n",
         {{"VariantSummary", "nSamples", "3"},
          {"VariantSummary", "nSNPsPerSample", "0"},
          {"VariantSummary", "SNPDPPerSample", "0.3"},
          {"VariantSummary", "TiTvRatioPerSample", "0.33"},
          {"VariantSummary", "SNPNoveltyRate", "100.00"}}},
        // All ALT alleles among the comparison's: complete; some: partial.
        {samples,
         "c1\t700\t.\tA\tC,G\t50\tPASS\t.\tGT\t1/2\t0/0\t0/0\nc1\t800\t.\tA\tC,T\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\n"
         "c1\t900\t.\tA\tG,T\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\n",
         {{"MultiallelicSummary", "nMultiSNPs", "3"},
          {"MultiallelicSummary", "knownSNPsComplete", "1"},
          {"MultiallelicSummary", "knownSNPsPartial", "1"},
          {"MultiallelicSummary", "nTi", "2"},
          {"MultiallelicSummary", "nTv", "4"},
          {"MultiallelicSummary", "SNPNoveltyRate", "33.33"},
          {"VariantSummary", "SNPNoveltyRate", "33.33"}}},
        // An MNP alone: IndelSummary's counters exist, all zero.
        {samples,
         "c1\t1000\t.\tAC\tGT\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\n",
         {{"IndelSummary", "n_SNPs", "0"},
          {"IndelSummary", "SNP_to_indel_ratio", "0.00"},
          {"MultiallelicSummary", "nSNPs", ""},
          {"VariantSummary", "nSamples", ""}}},
        // Sites only: one unparsed entry, which counts every site.
        {sitesOnly,
         "c1\t1100\t.\tA\tG\t50\tPASS\tDP=4\nc1\t1200\t.\tA\tAT\t50\tPASS\t.\n",
         {{"VariantSummary", "nSamples", "1"},
          {"VariantSummary", "nSNPsPerSample", "1"},
          {"VariantSummary", "nIndelsPerSample", "1"},
          {"VariantSummary", "SNPDPPerSample", "0.0"}}},
        // Lines with 1, 2 and 3 genotype entries on three contigs, so shards
        // see different sample counts and their tables merge either way.
        {samples,
         "c1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\nc1\t2900\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t1/1\t0/1\n"
         "c2\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t1/1\nc3\t100\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/1\t0/1\n"
         "c3\t1900\t.\tA\tC\t50\tPASS\t.\tGT\t1/1\n",
         {{"VariantSummary", "nSamples", "3"},
          {"VariantSummary", "nSNPs", "5"},
          {"VariantSummary", "nSNPsPerSample", "3"}}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::string eval = vcf("case" + std::to_string(k) + ".vcf", c.columns, c.lines);
        // No --name is given, so the tracks are called eval and comp, with one of each, as cellOf
        // needs.
        const std::vector<std::string> words = {"--eval", eval, "--comp", comp};
        const std::string want = model(words, "model.txt");
        // One report is enough for the cell checks, because every run is also compared with the
        // model's text.
        std::string first;
        for (const std::vector<std::string>& run :
             std::vector<std::vector<std::string>>{{"-t", "1"},
                                                   {"-t", "8", "--traverse_param", "1000/100"},
                                                   {"-t", "3", "--traverse_param", "2000/500"}}) {
            std::string text = report(run, words, "r.txt");
            EXPECT_EQ(text, want) << "case " << k << " " << testing::PrintToString(run);
            if (first.empty())
                first = text;
        }
        // These hand-worked values do not come from the model, so a rule that the model and the
        // driver both got wrong in the same way would still show here.
        for (const std::vector<std::string>& e : c.expect)
            EXPECT_EQ(cellOf(first, e[0], e[1]), e[2]) << "case " << k << ": " << e[0] << " " << e[1];
    }
}

TEST_F(VariantEvaluatorRun, BadUse)
{
    const EvalFixture& f = EvalFixture::get();
    const std::string ref = f.path("ref.fa"), eval = f.path("eval.vcf.gz");
    // A VCF naming a contig the reference lacks.
    const std::string other = d.path("other.vcf");
    // The only record is on c1, which the reference has, so a refusal must come from the header's
    // zz alone. The same file is accepted as --dbsnp at the end of this test.
    writeWhole(other, "##fileformat=VCFv4.2\n##contig=<ID=zz,length=10>\n##contig=<ID=c1,length=3000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tG\t.\t.\t.\n");
    runCommand("bgzip -f " + shellQuote(other) + " && tabix -f -p vcf " + shellQuote(other + ".gz"));
    // Shared by the failing cases, which must leave it without content. The successful run that
    // writes it therefore has to come after their loop.
    const std::string out = d.path("r.txt");
    auto bad = [&](const std::string& records, const std::string& name, bool columnLine = true) {
        const std::string plain = d.path(name + ".vcf");
        writeWhole(plain, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n" +
                              std::string(columnLine ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" : "") +
                              records);
        runCommand("bgzip -f " + shellQuote(plain) + " && tabix -f -p vcf " + shellQuote(plain + ".gz"));
        return plain + ".gz";
    };
    struct Case {
        std::vector<std::string> args;
        // A part of stderr, not the whole of it; most start with ": " because other text comes
        // before the message.
        std::string message;
    };
    // The calls to bad() run while this list is built, so their files are all in place before the
    // first driver run.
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
        // A name given to two files of a kind dropped one of them; an empty
        // one, or one with a separator, broke the report's rows.
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--comp", eval, "--comp", other + ".gz", out},
         ": track comp is given twice (" + eval + " and " + other + ".gz by --comp): name each with --name"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--name", "e", "--eval", eval, "--eval", eval, out},
         ": track e is given twice"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp", eval, "--name", "dbsnp", "--comp", eval,
          out},
         ": track dbsnp is given twice"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--name", "", "--eval", eval, out}, ": --name needs a track name"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--name", "my calls", "--eval", eval, out},
         ": track name \"my calls\" holds a blank, tab, line break or control character"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--name", "a\tb", "--eval", eval, out}, "holds a blank, tab"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--name", "a\nb", "--eval", eval, out}, "holds a blank, tab"},
        // Records the reference cannot hold, a header without its column
        // line, a short line: named with the file and line.
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", bad("c9\t5\t.\tA\tG\t.\t.\t.\n", "unknown"), out},
         ": vcf file " + d.path("unknown.vcf.gz") + ", line 4: contig c9 is not in the reference"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--comp",
          bad("c1\t3001\t.\tA\tG\t.\t.\t.\n", "past"), out},
         ": vcf file " + d.path("past.vcf.gz") + ", line 4: POS 3001 lies past the end of c1 (3000 bases)"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", bad("c1\t5\t.\tA\tG\n", "short"), out},
         "Malformed vcf file " + d.path("short.vcf.gz") + ", line 4: fewer than the 8 columns of a record"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp",
          bad("c1\t5\t.\tA\tG\t.\t.\t.\n", "nocolumns", false), out},
         ": vcf file " + d.path("nocolumns.vcf.gz") + " has no #CHROM line after its header"},
        // --known takes a track's name: a path or a typo made every site
        // "novel" without a word.
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp", eval, "--comp", eval, "-k", eval, out},
         ": --known " + eval + " names no comparison track: --known takes a track's name, and the tracks are comp (" +
             eval + "), dbsnp (" + eval + ")"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp", eval, "--known", "dbnsp", out},
         ": --known dbnsp names no comparison track: --known takes a track's name, and the tracks are dbsnp (" + eval +
             ")"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--known", "dbsnp", out},
         ": --known dbsnp names no comparison track: there is none (give --comp or --dbsnp)"},
        // An empty value (an unset shell variable): the open's line, with its
        // blank, and the option after it.
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", "", out},
         "\nError: Failed to open vcf file \nNo such file or directory\n--eval is empty: give a value\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--comp", "", out},
         "\nError: Failed to open vcf file \nNo such file or directory\n--comp is empty: give a value\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "-d", "", out},
         "\nError: Failed to open vcf file \nNo such file or directory\n--dbsnp is empty: give a value\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(c.args);
        // Errors in options and input files end with status 1, unlike the refusal of a sharded run
        // below, which ends with 255.
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        // Shows that a refused run leaves no partial report; a file that does not exist counts as
        // empty here.
        EXPECT_TRUE(readWhole(out).empty());
    }
    // --dbsnp and --known are not strict about contigs the reference lacks.
    ChildResult r = runDriver(
        {"-r", ref, "--algo", "VariantEvaluator", "--eval", eval, "--dbsnp", other + ".gz", "--known", "dbsnp", out});
    // The contigs that were refused for --eval and --comp above are accepted for a dbSNP track,
    // even when --known names it.
    EXPECT_EQ(r.status, 0) << r.err;
    // A sharded run would count only its shards: refused, no report.
    r = runDriver(
        {"-r", ref, "--shard", "c1:1-1000", "--algo", "VariantEvaluator", "--eval", eval, d.path("shard.txt")});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Algo VariantEvaluator does not support sharded traversal mode"), std::string::npos) << r.err;
    // A file name of its own is needed, as r.txt now holds the report of the successful run.
    EXPECT_TRUE(readWhole(d.path("shard.txt")).empty());
}

}  // namespace
