// `--algo CNV` as a user runs it: read counts against an independent pysam
// model at any sharding, the targets' padding and numbering, coverage
// tables, the refusals of bad command lines and inputs, and the panel and
// call modes on the small kit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// Any stat failure reads as "not there", and a directory counts as there. The tests use it both
// ways: for outputs a run must leave, and, after a refused run, for outputs that must not have
// appeared.
bool cnvFileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The fixture of make_count_fixture.py, made once for the whole program.
class CnvRun : public ::testing::Test {
protected:
    // gtest calls this once before the first CnvRun test, so the tests share one directory and
    // each sees the files the others wrote. A new test needs file names of its own: an output left
    // under a name that another test expects to be absent would fail that test.
    static void SetUpTestSuite()
    {
        dir = new ScratchDir("cnv");
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/make_count_fixture.py")) + " " +
                   shellQuote(dir->dir()));
    }
    static void TearDownTestSuite()
    {
        // Assumes ScratchDir's owner is this pointer alone. Setting it to null afterwards keeps a
        // stale pointer from being used if the suite is set up again.
        delete dir;
        dir = nullptr;
    }

    // Dereferences dir, so it works only between suite set-up and tear-down. It cannot be used to
    // initialise a static or global, because those run before the directory exists.
    static std::string at(const std::string& name) { return dir->path(name); }

    // driver [driverArgs] -r ref.fa -i a.bam -i b.bam --algo CNV --target
    // targets.bed, then `extra`.
    static ChildResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& extra,
                           bool reads = true)
    {
        // The order matters: driver options first, then the reference and the inputs, then "--algo
        // CNV", and last the algorithm's own options. Whatever a test passes in `extra` therefore
        // follows the algorithm it belongs to, with an output path, if there is one, at the end.
        std::vector<std::string> args = driverArgs;
        for (const std::string& a : {std::string("-r"), at("ref.fa")})
            args.push_back(a);
        // With reads=false the run has no -i at all, which the tests need for runs whose counts
        // come from a --coverage table alone, and for the refusal of a run that has neither reads
        // nor a table.
        if (reads)
            for (const std::string& a : {std::string("-i"), at("a.bam"), std::string("-i"), at("b.bam")})
                args.push_back(a);
        for (const std::string& a : {std::string("--algo"), std::string("CNV")})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        return runDriver(args);
    }

    // A pointer rather than an object, so that the directory is made in SetUpTestSuite and not
    // during static initialisation.
    static ScratchDir* dir;
};

ScratchDir* CnvRun::dir = nullptr;

// First pins a few rows of the model itself, so that a wrong model cannot agree with an equally
// wrong driver unnoticed. Then it compares the driver's whole table with the model, byte for byte,
// for several thread counts, a traversal setting, an unsorted target file and a huge padding.
TEST_F(CnvRun, CountsEqualThePysamModelAtAnySharding)
{
    std::string model = readWhole(at("model.tsv"));
    // Padded [1000, 2000) and [2300, 3000) meet at 2150; chrX is not in the
    // reference and has no row; the padding stops at both ends of a contig.
    EXPECT_NE(model.find("chr1\t750\t2150\tt1\t"), std::string::npos);
    // With a padding of 250 the first target would reach 2000 + 250 = 2250 and the second would
    // start at 2300 - 250 = 2050. The overlap is cut at its middle, (2050 + 2250) / 2 = 2150, so
    // no base belongs to both windows. The far ends keep their full padding: 1000 - 250 = 750 and
    // 3000 + 250 = 3250.
    EXPECT_NE(model.find("chr1\t2150\t3250\tt2\t"), std::string::npos);
    // chr1 has 20000 bases, so the window stops there instead of running on into the padding.
    EXPECT_NE(model.find("chr1\t19650\t20000\tt4\t"), std::string::npos);
    // The other end: the start is held at 0, while the stop still has its 250 bases of padding
    // (300 + 250 = 550).
    EXPECT_NE(model.find("chr2\t0\t550\tu1\t"), std::string::npos);
    // Searches the whole text, not just the name column, so neither a row nor a header line may
    // mention the target of the contig the reference lacks.
    EXPECT_EQ(model.find("x1"), std::string::npos);
    // Byte-wise name order: "Alpha" before "bravo".
    EXPECT_NE(model.find("name\tAlpha\tbravo\n"), std::string::npos);
    // A padding past both ends of every contig: the cuts stay between the
    // targets.
    EXPECT_NE(readWhole(at("model_wide.tsv")).find("chr1\t0\t2150\tt1\t"), std::string::npos);
    struct Case {
        // Needs at least two entries, because the failure message of the loop prints driver[1],
        // the thread count, as the case's label.
        std::vector<std::string> driver;
        std::string targets;
        std::vector<std::string> extra;
        std::string model;
    };
    const std::vector<Case> cases = {
        {{"-t", "1"}, "targets.bed", {}, "model.tsv"},
        {{"-t", "8"}, "targets.bed", {}, "model.tsv"},
        {{"-t", "3", "--traverse_param", "10000/100"}, "targets.bed", {}, "model.tsv"},
        // An unsorted target file is taken in start order (cut in file
        // order, most of its targets were lost).
        {{"-t", "2"}, "shuffled.bed", {}, "model.tsv"},
        {{"-t", "2"}, "targets.bed", {"--target_padding", "1000000000"}, "model_wide.tsv"},
    };
    for (const Case& c : cases) {
        // Each case writes over the same file. The ASSERT on the exit status below is what keeps a
        // failed run from being compared with the table the previous case left.
        std::string out = at("counts.tsv");
        std::vector<std::string> extra = {"--target", at(c.targets)};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        extra.insert(extra.end(), {"--create_coverage", out});
        ChildResult r = run(c.driver, extra);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(out), readWhole(at(c.model))) << c.driver[1] << " " << c.targets << " " << c.model;
        EXPECT_NE(r.err.find("Sample list (total 2):\n"), std::string::npos);
        // Seven is the number of targets on contigs of the reference. The chrX target is not among
        // them; the warning checked next accounts for it.
        EXPECT_NE(r.err.find("Target list (total 7).\n"), std::string::npos);
        // chrX's target is not counted, and a line says so.
        EXPECT_NE(r.err.find("Warning: CNV: 1 target of the target file " + at(c.targets) +
                             " on contigs the reference lacks: not counted\n"),
                  std::string::npos)
            << r.err;
    }
}

// With --interval only the targets the intervals hold whole (padded) are
// counted: the others would get part of their reads, or none.
TEST_F(CnvRun, IntervalsKeepTheTargetsTheyHold)
{
    // Three runs: an interval of one whole contig, which keeps that contig's targets; an interval
    // that holds no padded target; and intervals equal to the unpadded targets, where the refusal
    // has to tell the user which padding to add.
    std::string out = at("chr2.tsv");
    ChildResult r = run({"-t", "2", "--interval", "chr2"}, {"--target", at("targets.bed"), "--create_coverage", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    // The expected table is the model without its chr1 rows. Header lines do not begin with "chr1"
    // and a tab, so they stay, and the rows left must keep the windows, names and counts they had
    // in the full run. The tab in the comparison stops a name such as chr10 from matching.
    for (const std::string& line : splitLines(readWhole(at("model.tsv"))))
        if (line.compare(0, 5, "chr1\t") != 0)
            expected += line + "\n";
    EXPECT_EQ(readWhole(out), expected);
    // Four of seven left out means three counted. The number is of targets on the reference, so
    // the chrX target is not in it.
    EXPECT_NE(r.err.find("CNV: 4 of the 7 targets lie outside the intervals (--interval), padded by 250, and are left "
                         "out.\n"),
              std::string::npos)
        << r.err;
    r = run({"--interval", "chr2:3000-6000"}, {"--target", at("targets.bed"), "--create_coverage", at("none.tsv")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("CNV: none of the 7 targets of " + at("targets.bed") +
                         " lies inside the intervals (--interval), padded by 250"),
              std::string::npos)
        << r.err;
    // The refusal has to come before the output is created, or a user would find an empty or
    // partial table. The last run of this test uses the same name and is checked the same way.
    EXPECT_FALSE(cnvFileExists(at("none.tsv")));
    // Intervals that are the targets themselves hold them only unpadded.
    std::string onReference;
    // The chrX line is dropped because this file serves as both the interval list and the target
    // list, and all seven targets left have to be on the reference for the counts in the message
    // to hold.
    for (const std::string& line : splitLines(readWhole(at("targets.bed"))))
        if (line.compare(0, 5, "chrX\t") != 0)
            onReference += line + "\n";
    writeWhole(at("onref.bed"), onReference);
    // The interval [1000, 2000) holds target t1 as written but not its padded window [750, 2150),
    // and the same goes for the other six. The message must therefore report both numbers: none
    // held with padding, seven without.
    r = run({"--interval", at("onref.bed")}, {"--target", at("onref.bed"), "--create_coverage", at("none.tsv")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("CNV: none of the 7 targets of " + at("onref.bed") +
                         " lies inside the intervals (--interval), padded by 250\nCNV: the intervals hold 7 of them "
                         "only before the padding: widen the intervals by the padding: --interval_padding 250"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(cnvFileExists(at("none.tsv")));
}

// Covers --coverage in three roles: as the only source of counts, as extra columns beside counted
// inputs, and as a table that is refused because its windows are not those of the run.
TEST_F(CnvRun, CoverageTablesJoinOrReplaceTheCounts)
{
    // A table alone is written back as it was; a --pon is not read here.
    ChildResult alone = run({},
                            {"--target", at("targets.bed"), "--coverage", at("model.tsv"), "--pon", at("absent.h5"),
                             "--create_coverage", at("back.tsv")},
                            false);
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Byte equality covers the header lines, the column order and the number format too, so a
    // table can go through the tool without changing.
    EXPECT_EQ(readWhole(at("back.tsv")), readWhole(at("model.tsv")));
    EXPECT_NE(alone.err.find("Warning: CNV: --pon is not read in read-counts-only mode (--create_coverage): no panel "
                             "is loaded\n"),
              std::string::npos)
        << alone.err;
    // With inputs its columns follow the counted ones.
    std::string renamed = readWhole(at("model.tsv"));
    // The samples get new names because a table sample that is also the SM of an input is refused
    // (a row of RefusesBadCommandLinesAndTargets checks that). The first match is in the header
    // line, and 11 is the length of "Alpha", a tab and "bravo". If the header ever lacks that
    // text, replace throws instead of leaving the table as it was.
    renamed.replace(renamed.find("Alpha\tbravo"), 11, "Zed\tyak");
    writeWhole(at("renamed.tsv"), renamed);
    ChildResult joined =
        run({}, {"--target", at("targets.bed"), "--coverage", at("renamed.tsv"), "--create_coverage", at("j.tsv")});
    ASSERT_EQ(joined.status, 0) << joined.err;
    std::istringstream lines(readWhole(at("j.tsv")));
    std::string line;
    // Two lines come before the column header, so the third getline yields the header and the
    // fourth the first target's row. The other tests rely on the same layout, for instance with
    // NR>3 in awk.
    std::getline(lines, line);
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "contig\tstart\tstop\tname\tAlpha\tbravo\tZed\tyak");
    std::getline(lines, line);
    std::istringstream model(readWhole(at("model.tsv")));
    std::string first;
    // Four reads, each overwriting the last, leave the model's first data row (t1) in `first`.
    for (int i = 0; i < 4; ++i)
        std::getline(model, first);
    // Keeps what follows the name column. For a row ending in "t1", 7 and 9 this gives "7, tab,
    // 9". The renamed table holds the same counts as the reads, so the joined row must be the
    // model's row followed by those two values again.
    std::string counted = first.substr(first.find("t1\t") + 3);
    EXPECT_EQ(line, first + "\t" + counted);
    // Targets of another padding do not match.
    ChildResult other = run({}, {"--target", at("targets.bed"), "--target_padding", "100", "--coverage",
                                 at("model.tsv"), "--create_coverage", at("o.tsv")});
    // With a padding of 100 the window of t1 starts at 900, while the table says 750. The counts
    // in the table belong to other windows, so the run has to stop rather than mix them.
    EXPECT_EQ(other.status, 255);
    EXPECT_NE(other.err.find("ERROR: Input bed file does not match targets in the coverage file."), std::string::npos)
        << other.err;
    EXPECT_FALSE(cnvFileExists(at("o.tsv")));
}

// Writes the malformed inputs first, then runs a table of command lines against them. Each row
// states the exit status and a piece of the error text; after each run the shared output file must
// still be absent.
TEST_F(CnvRun, RefusesBadCommandLinesAndTargets)
{
    // Holds a position but no name, which makes it an interval list and not a target list.
    writeWhole(at("plain.list"), "chr1:1000-2000\n");
    // The repeated name is on two contigs, so uniqueness has to be checked over the whole file and
    // not contig by contig.
    writeWhole(at("dup.bed"), "chr1\t10\t20\tdup\nchr2\t10\t20\tdup\n");
    writeWhole(at("noname.bed"), "chr1\t10\t20\n");
    // The first target is good and the second ends 10 bases beyond the 20000 of chr1. BED starts
    // count from 0 and the message counts from 1, hence 19990 here and 19991 in the expected text.
    writeWhole(at("past.bed"), "chr1\t100\t200\tin\nchr1\t19990\t20010\tpast\n");
    // The cut between these left INNER a window that was two thirds its
    // neighbour's.
    writeWhole(at("inside.bed"), "chr1\t2383\t2531\tG021_E01\nchr1\t2400\t2500\tINNER\n");
    // The same, listed inner first, and two targets of one span: in start
    // order the file's order does not hide either.
    writeWhole(at("inside_first.bed"), "chr1\t100\t200\tA\nchr1\t2400\t2500\tINNER\nchr1\t2383\t2531\tG021_E01\n");
    // A target lies between the two equal spans in the file, so comparing neighbouring lines would
    // miss the pair. The message must keep the file's order for the equal ones: FIRST, then
    // SECOND.
    writeWhole(at("same_span.bed"), "chr1\t2383\t2531\tFIRST\nchr1\t5000\t5100\tB\nchr1\t2383\t2531\tSECOND\n");
    // Targets named as a debug file of a call (OUTPUTfnt.txt) and of a panel.
    writeWhole(at("callfnt.txt"), readWhole(at("targets.bed")));
    // Debug output names are built from the output path plus a suffix. Giving the target file one
    // of those names checks that the run compares its inputs with the derived outputs as well, and
    // would not write over the targets.
    writeWhole(at("pan.h5.QC.norm.txt"), readWhole(at("targets.bed")));
    // A track line and a comment but no rows, so the file is readable and not empty, yet has no
    // targets.
    writeWhole(at("header.bed"), "track name=targets\n# no rows\n");
    writeWhole(at("elsewhere.bed"), "chrX\t10\t20\tx\n");
    // Read-count tables whose counts are no read counts, or whose columns
    // do not say which sample a count is of.
    // The model's table with the row of `name` (or its header) made `row`.
    auto withRow = [](const std::string& table, const std::string& name, const std::string& row) {
        // Replaces each line that has `name` as a whole field between two tabs; asking for "t2"
        // does not touch a name that merely contains it. Passing "name" picks the column header.
        // The other lines are copied, so the line numbers in the expected messages stay those of
        // the model.
        std::string out;
        for (const std::string& line : splitLines(table))
            out += (line.find("\t" + name + "\t") != std::string::npos ? row : line) + "\n";
        return out;
    };
    const std::string model = readWhole(at("model.tsv"));
    const std::string nanCount = withRow(model, "t2", "chr1\t2150\t3250\tt2\tnan\t5");
    const std::string twoNames = withRow(model, "name", "contig\tstart\tstop\tname\tbravo\tbravo");
    const std::string extra = withRow(model, "t3", "chr1\t4750\t5450\tt3\t1\t2\t3");
    // Normals of one flat coverage: after normalisation every value is 0.
    std::string flat = "contig\tstart\tstop\tname\tA\tB\tC\n";
    // The four nested finds locate the fourth tab, so the substring is contig, start, stop and
    // name without the counts. Each row then gets 10 for all three samples. The windows are the
    // model's, so the table passes the target check and the run gets as far as the decomposition
    // that has to fail.
    for (const std::string& line : splitLines(model))
        if (line[0] != '#' && line.compare(0, 6, "contig") != 0)
            flat += line.substr(0, line.find('\t', line.find('\t', line.find('\t', line.find('\t') + 1) + 1) + 1)) +
                    "\t10\t10\t10\n";
    writeWhole(at("flat.tsv"), flat);
    // One sample's column of the model's table.
    std::string oneColumn;
    // Cutting at the last tab drops the bravo column from the header and the rows alike, which
    // leaves a consistent table of the one sample Alpha. Lines starting with '#' are copied whole,
    // since they have no columns to cut.
    for (const std::string& line : splitLines(model))
        oneColumn += line.substr(0, line[0] == '#' ? std::string::npos : line.rfind('\t')) + "\n";
    writeWhole(at("one.tsv"), oneColumn);
    writeWhole(at("nan.tsv"), nanCount);
    writeWhole(at("twonames.tsv"), twoNames);
    writeWhole(at("extra.tsv"), extra);
    // All rows that write a table or panel to `o` share this one path. None of them may create it,
    // so one that did would also show up as a failure of the rows after it.
    std::string t = at("targets.bed"), o = at("bad.tsv");
    struct Row {
        // Passed after "--algo CNV"; the output path, where the row gives one, comes last.
        std::vector<std::string> extra;
        // Whether a.bam and b.bam are passed. Rows about the content of a table turn it off, so
        // that the table is the only source of samples.
        bool reads;
        int status;
        // Looked for anywhere in the error output, so a row may give the whole message or only the
        // part that matters. Where it spans a line break, the two lines must follow each other
        // directly.
        std::string text;
    };
    // Some rows sit on a limit or isolate one check. 100000 * 0.02 is exactly 2000, which is not
    // below 2000. kmax 0 comes with nmin 1 so that nmin > 4 * kmax holds (1 > 0) and the range of
    // kmax itself is what refuses it. The file o + "2" is a second positional argument after a
    // valid one.
    std::vector<Row> rows = {
        {{"--target", t, "--target_padding", "-1", "--create_coverage", o},
         true,
         1,
         "CNV: target_padding value -1 is not an integer >= 0.\n"},
        {{"--target", t, "--min_target_per_segment", "6", "--create_coverage", o},
         true,
         1,
         "CNV: min_target_per_segment value 6 is out of range [2, 5].\n"},
        {{"--target", t, "--truncate_percentile", "50", "--create_coverage", o},
         true,
         1,
         "CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000].\n"},
        {{"--target", t, "--nperm", "99", "--create_coverage", o},
         true,
         1,
         "CNV: nperm value 99 is not an integer >= 100.\n"},
        {{"--target", t, "--alpha", "x", "--create_coverage", o}, true, 1, "CNV: Invalid alpha value x.\n"},
        {{"--target", t, "--alpha", "0", "--create_coverage", o},
         true,
         1,
         "CNV: alpha value 0 is out of range (0, 1).\n"},
        {{"--target", t, "--nperm", "100x", "--create_coverage", o}, true, 1, "CNV: Invalid nperm value 100x.\n"},
        {{"--target", t, "--nperm", "100000", "--alpha", "0.02", "--create_coverage", o},
         true,
         1,
         "CNV: nperm * alpha should be below 2000."},
        {{"--target", t, "--kmax", "50", "--create_coverage", o}, true, 1, "CNV: nmin should be larger than 4 * kmax."},
        {{"--target", t, "--kmax", "0", "--nmin", "1", "--create_coverage", o},
         true,
         1,
         "CNV: kmax value 0 is not an integer >= 1.\n"},
        // The trimmed SD has no quantile at 0 and keeps nothing at 0.5; the
        // calls' filter is empty at 0 or below.
        {{"--target", t, "--trim", "0.6", "--create_coverage", o},
         true,
         1,
         "CNV: trim value 0.6 is out of range (0, 0.5).\n"},
        {{"--target", t, "--trim", "-1", "--create_coverage", o},
         true,
         1,
         "CNV: trim value -1 is out of range (0, 0.5).\n"},
        {{"--target", t, "--neutral_threshold", "-1", "--create_coverage", o},
         true,
         1,
         "CNV: neutral_threshold value -1 is not a double > 0.\n"},
        {{"--target", t, "--undo_splits", "none", "--create_coverage", o},
         true,
         1,
         "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--target", t, "--bogus", "1", "--create_coverage", o}, true, 1, "CNV: invalid option"},
        {{"--target", t, "--create_coverage"}, true, 1, "CNV: missing output file"},
        {{"--target", t, "--create_coverage", o, o + "2"}, true, 1, "CNV: extra argument after output"},
        {{"--create_coverage", o}, true, 1, "CNV: missing target file."},
        {{"--target", t, "--create_coverage", o},
         false,
         1,
         "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
         "option)."},
        {{"--target", t, o},
         true,
         1,
         "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create Panel "
         "of Normals."},
        {{"--target", at("plain.list"), "--create_coverage", o},
         true,
         255,
         "Error: Interval list has no target information"},
        {{"--target", at("dup.bed"), "--create_coverage", o}, true, 255, "Target name dup is not unique."},
        {{"--target", at("noname.bed"), "--create_coverage", o},
         true,
         255,
         "Target name cannot be empty in the input bed file. Exiting.\nCNV: target chr1:11-20 of the target file " +
             at("noname.bed") +
             " has no name: give every target a name of its own in the fourth column of the BED "
             "file (BED3 lines have none), or give the targets as a Picard interval list"},
        {{"--target", at("past.bed"), "--create_coverage", o},
         true,
         255,
         "CNV: target past (chr1:19991-20010) of the target file " + at("past.bed") +
             " lies past the end of contig chr1 (20000 bases)"},
        {{"--target", at("inside.bed"), "--create_coverage", o},
         true,
         255,
         "Invalid input bed file with overlapping intervals between target G021_E01 and INNER.\nCNV: in the target "
         "file " +
             at("inside.bed") +
             ", target INNER (chr1:2401-2500) lies inside target G021_E01 (chr1:2384-2531): "
             "give each target a span of its own"},
        {{"--target", at("inside_first.bed"), "--create_coverage", o},
         true,
         255,
         "Invalid input bed file with overlapping intervals between target G021_E01 and INNER.\nCNV: in the target "
         "file " +
             at("inside_first.bed") +
             ", target INNER (chr1:2401-2500) lies inside target G021_E01 (chr1:2384-2531): "
             "give each target a span of its own"},
        {{"--target", at("same_span.bed"), "--create_coverage", o},
         true,
         255,
         "Invalid input bed file with overlapping intervals between target FIRST and SECOND.\nCNV: in the target "
         "file " +
             at("same_span.bed") +
             ", target SECOND (chr1:2384-2531) has the span of target FIRST (chr1:2384-2531): "
             "give each target a span of its own"},
        // Debug files are outputs of the run like the others.
        {{"--target", at("callfnt.txt"), "--pon", at("missing.h5"), "--debug", "1", at("call")},
         true,
         1,
         "Output file " + at("callfnt.txt") + " is also an input of the run"},
        {{"--target", at("pan.h5.QC.norm.txt"), "--create_pon", "--debug", "1", at("pan.h5")},
         true,
         1,
         "Output file " + at("pan.h5.QC.norm.txt") + " is also an input of the run"},
        {{"--target", at("header.bed"), "--create_coverage", o},
         true,
         1,
         "CNV: the target file " + at("header.bed") + " holds no targets"},
        {{"--target", at("elsewhere.bed"), "--create_coverage", o},
         true,
         255,
         "CNV: the target file " + at("elsewhere.bed") + " holds no target on a contig of the reference"},
        {{"--target", t, "--coverage", at("nan.tsv"), "--create_coverage", o},
         false,
         255,
         "Ill-constructed input data file.\n" + at("nan.tsv") +
             " at line 5: value \"nan\" of sample \"Alpha\" is not "
             "a finite number"},
        {{"--target", t, "--coverage", at("twonames.tsv"), "--create_coverage", o},
         false,
         255,
         "Ill-constructed input data file.\n" + at("twonames.tsv") + " at line 3: sample \"bravo\" names two columns"},
        {{"--target", t, "--coverage", at("extra.tsv"), "--create_coverage", o},
         false,
         255,
         "Ill-constructed input data file.\n" + at("extra.tsv") +
             " at line 6: 7 fields, 6 expected (contig, start, stop, name and 2 values)"},
        // The cause of a failed panel, not only the step that failed.
        {{"--target", t, "--coverage", at("flat.tsv"), "--create_pon", o},
         false,
         255,
         "Failed to perform SVD on the target coverage matrix.\nEvery value of the log-normalised coverage is 0 (its "
         "largest singular value is 0): the normals' coverage does not vary between targets and samples, so there is "
         "no noise for a panel to learn"},
        // A sample of the table that the reads hold too: two columns of one
        // name in the table written.
        {{"--target", t, "--coverage", at("model.tsv"), "--create_coverage", o},
         true,
         255,
         "CNV: sample Alpha of the read-count table " + at("model.tsv") +
             " (--coverage) is also the sample (SM) of the input " + at("b.bam") +
             ": count it once, from the table or from the reads"},
        // Panel failures name the step, its option and what it kept.
        {{"--target", t, "--coverage", at("one.tsv"), "--create_pon", o},
         false,
         255,
         "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples.\nCNV: the run "
         "has one sample, Alpha, the one of the read-count table " +
             at("one.tsv") + " (--coverage), and no inputs"},
        {{"--target", t, "--coverage", at("model.tsv"), "--min_median_target_percentile", "100", "--create_pon", o},
         false,
         255,
         "CNV: one target is left to create the Panel of Normals: a panel needs two or more\nCNV: removing the targets "
         "with low medians (--min_median_target_percentile 100) kept 1 of the 7 targets"},
        {{"--target", t, "--coverage", at("model.tsv"), "--outlier_median_sample_percentile", "50", "--create_pon", o},
         false,
         255,
         "All samples are removed. No samples left to create Panel of Normals. Exiting...\nCNV: removing the samples "
         "with extreme medians (--outlier_median_sample_percentile 50) kept none of the 2 samples"},
        {{"--target", t, "--pon", at("missing.h5"), o},
         true,
         255,
         "ERROR: Only a single-sample BAM file is supported for CNV call."},
        {{"--target", t, "--pon", at("missing.h5"), "--coverage", at("model.tsv"), o},
         false,
         255,
         "ERROR: Only a single-sample BAM file is supported for CNV call."},
    };
    for (const Row& row : rows) {
        ChildResult r = run({}, row.extra, row.reads);
        std::string what = row.extra.empty() ? "" : row.extra[row.extra.size() - 1];
        EXPECT_EQ(r.status, row.status) << row.text << "\n" << r.err;
        EXPECT_NE(r.err.find(row.text), std::string::npos) << row.text << "\n" << r.err;
        EXPECT_FALSE(cnvFileExists(o)) << row.text;
        // A refusal has to be found by the checks on the input. This text would mean that the run
        // went on to partition the targets and failed there, with a message that tells the user
        // nothing about the cause.
        EXPECT_EQ(r.err.find("Failed to perform array partition."), std::string::npos) << r.err;
    }
    // A panel needs more than one sample.
    ChildResult one = runDriver(
        {"-r", at("ref.fa"), "-i", at("b.bam"), "--algo", "CNV", "--target", t, "--create_pon", at("one.h5")});
    EXPECT_EQ(one.status, 255);
    EXPECT_NE(one.err.find("ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 "
                           "samples."),
              std::string::npos)
        << one.err;
    // The table of counts is written beside the panel, so its absence shows that the run stopped
    // before writing even this side output.
    EXPECT_FALSE(cnvFileExists(at("one.h5.targetWeights")));
    // --shard belongs to the driver, so it goes into the first argument list, ahead of the
    // algorithm.
    ChildResult shard = run({"--shard", "chr1:1-1000"}, {"--target", t, "--create_coverage", o});
    EXPECT_EQ(shard.status, 255);
    EXPECT_NE(shard.err.find("Algo CNV does not support sharded traversal mode"), std::string::npos) << shard.err;
}

// The small kit as a new user would run it: a panel of the normal, the
// sample and two subsampled copies of the normal under other names, then
// the tumor called against it.
class CnvKit : public ::testing::Test {
protected:
    static std::string kit(const std::string& name) { return kitPath(name); }
};

// Follows one panel through its life: build it, compare its counts with samtools, call the tumor
// against it, repeat the call on one thread, then check that the panel is refused when the targets
// differ or the file is cut short, and that debug output leaves the result alone.
TEST_F(CnvKit, PanelAndCallFindTheArmGain)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "sample.bam", "targets.bed");
    ScratchDir d("cnv-kit");
    for (int s = 1; s <= 2; ++s) {
        std::string n = std::to_string(s);
        // In "-s 1.7" samtools takes the integer part as the seed and the fraction as the share to
        // keep, so the copies are two different 70% samples. sed renames the sample in the header,
        // so each copy counts as a normal of its own, and the read group in the header and the
        // records together, so that the reads still point to a group that exists. The indexes are
        // built because these files are inputs of a run.
        runCommand("samtools view -h -s " + n + ".7 " + shellQuote(kit("normal.bam")) +
                   " | sed -e 's/SM:NORMAL/SM:NORM" + n + "/' -e 's/normal_rg/n" + n + "_rg/g' | samtools view -b -o " +
                   shellQuote(d.path("n" + n + ".bam")) + " - && samtools index " +
                   shellQuote(d.path("n" + n + ".bam")));
    }
    // The thread count has to stay at index 1: the single-thread run further down replaces it
    // there.
    std::vector<std::string> base = {"-t", "4", "-r", kit("ref.fa")};
    std::vector<std::string> panelArgs = base;
    for (const std::string& b : {kit("normal.bam"), kit("sample.bam"), d.path("n1.bam"), d.path("n2.bam")}) {
        panelArgs.push_back("-i");
        panelArgs.push_back(b);
    }
    for (const std::string& a : {std::string("--algo"), std::string("CNV"), std::string("--target"), kit("targets.bed"),
                                 std::string("--create_pon"), d.path("pon.h5")})
        panelArgs.push_back(a);
    ChildResult panel = runDriver(panelArgs);
    ASSERT_EQ(panel.status, 0) << panel.err;
    // find returns npos, the largest size_t, for a missing line. The three comparisons put the
    // steps in order, and the final check that `saving` is not npos then proves that all four
    // lines are present. Without that check a missing last line would pass as "largest". Four
    // eigen-samples correspond to the four inputs.
    size_t qc = panel.err.find("Starting QC with 4 eigen-samples.\n");
    size_t svd = panel.err.find("SVD is done. Starting to apply PoN to calculate tangent normals.\n");
    size_t variances = panel.err.find("Calculating target variances.\n");
    size_t saving = panel.err.find("Saving panel of normals to " + d.path("pon.h5") + ".\n");
    EXPECT_LT(qc, svd);
    EXPECT_LT(svd, variances);
    EXPECT_LT(variances, saving);
    EXPECT_NE(saving, std::string::npos) << panel.err;

    // The read-count table beside the panel equals samtools bedcov over the
    // padded targets (reads flagged 0x404 left out).
    std::string table = d.path("pon.h5.targetWeights");
    // Takes the windows from the table itself, after its three leading lines, so that samtools
    // counts over exactly the spans the driver used, padding and cuts included.
    runCommand("awk -F'\\t' 'NR>3{print $1\"\\t\"$2\"\\t\"$3\"\\t\"$4}' " + shellQuote(table) + " > " +
               shellQuote(d.path("padded.bed")));
    // Field 8 is the last of four sample columns after contig, start, stop and name, and it has to
    // be the one of normal.bam. Columns are in byte-wise order of the sample names, in which NORM1
    // and NORM2 come before NORMAL. Renaming the copies or adding an input can move the column.
    std::string ours = runCommand("awk -F'\\t' 'NR>3{print $8}' " + shellQuote(table));
    // bedcov skips reads with any flag of 0x704 by default; "-g 0x300" takes secondary and
    // QC-failed reads out of that set, which leaves 0x404 (unmapped and duplicate). With four BED
    // columns, field 5 is the sum of depths and field 6, added by -c, the read count.
    std::string peer = runCommand("samtools bedcov -c -g 0x300 " + shellQuote(d.path("padded.bed")) + " " +
                                  shellQuote(kit("normal.bam")) + " | awk '{print $6}'");
    EXPECT_EQ(ours, peer);

    // The last two entries must stay the panel path and the output path. The variants below
    // replace them by position from the end and insert extra options just before the output.
    std::vector<std::string> callArgs = base;
    for (const std::string& a :
         {std::string("-i"), kit("tumor.bam"), std::string("--algo"), std::string("CNV"), std::string("--target"),
          kit("targets.bed"), std::string("--pon"), d.path("pon.h5"), d.path("tumor.seg")})
        callArgs.push_back(a);
    ChildResult call = runDriver(callArgs);
    ASSERT_EQ(call.status, 0) << call.err;
    EXPECT_TRUE(cnvFileExists(d.path("tumor.seg.tn.tsv")));
    EXPECT_TRUE(cnvFileExists(d.path("tumor.seg.targetWeights")));
    // Belongs to the debug files, which this run did not ask for. The run with --debug 1 at the
    // end expects the same suffix to exist.
    EXPECT_FALSE(cnvFileExists(d.path("tumor.seg.betaHats.txt")));
    // Targets of the truth's chr2 arm gain that lie in "+" segments.
    std::vector<std::pair<long, long>> gains;
    std::istringstream seg(readWhole(d.path("tumor.seg")));
    std::string line;
    std::getline(seg, line);
    EXPECT_EQ(line, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    while (std::getline(seg, line)) {
        std::istringstream f(line);
        std::string sample, contig, mean, callText;
        long start, end, probes;
        f >> sample >> contig >> start >> end >> probes >> mean >> callText;
        EXPECT_EQ(sample, "TUMOR");
        // Segment starts count from 1 and BED starts from 0, so one is subtracted: a segment
        // 1001-2000 becomes [1000, 2000) and can be compared with the targets directly.
        if (contig == "chr2" && callText == "+")
            gains.emplace_back(start - 1, end);
    }
    std::istringstream targets(readWhole(kit("targets.bed")));
    int inArm = 0, called = 0;
    while (std::getline(targets, line)) {
        std::istringstream f(line);
        std::string contig;
        long start, end;
        f >> contig >> start >> end;
        // Keeps targets that lie wholly within the gain. One that crosses either edge is part
        // changed and part not, so it says nothing about the caller.
        if (contig != "chr2" || start < 176000 || end > 320000)
            continue;
        ++inArm;
        // A target counts as called when a single gain segment holds all of it. The break makes it
        // count once at most, so `called` cannot exceed `inArm`.
        for (const std::pair<long, long>& g : gains)
            if (start >= g.first && end <= g.second) {
                ++called;
                break;
            }
    }
    // Without this the next check would pass on an empty set, since 0 >= 0.
    ASSERT_GT(inArm, 0);
    // At least 80%, in integers: with 50 targets in the arm, 40 called give 4000 >= 4000 and pass,
    // 39 give 3900 and fail.
    EXPECT_GE(called * 100, inArm * 80) << called << " of " << inArm;

    // One thread gives the same files.
    std::vector<std::string> single = callArgs;
    single[1] = "1";
    single.back() = d.path("single.seg");
    ASSERT_EQ(runDriver(single).status, 0);
    EXPECT_EQ(readWhole(d.path("single.seg")), readWhole(d.path("tumor.seg")));
    EXPECT_EQ(readWhole(d.path("single.seg.tn.tsv")), readWhole(d.path("tumor.seg.tn.tsv")));

    // A panel of other coordinates is refused, and so is a damaged one.
    std::vector<std::string> padded = callArgs;
    // Options go in front of the last entry because the output path has to stay last. The panel
    // was built with the default padding, so 100 gives other windows for the same targets.
    padded.insert(padded.end() - 1, {"--target_padding", "100"});
    padded.back() = d.path("padded.seg");
    ChildResult mismatch = runDriver(padded);
    EXPECT_EQ(mismatch.status, 255);
    EXPECT_NE(mismatch.err.find("ERROR: Input target list does not match that in the Panel of Normals."),
              std::string::npos)
        << mismatch.err;
    // A call over the part of the targets the intervals hold does not fit a
    // panel of them all (the other targets' zero counts were segmented).
    std::vector<std::string> part = callArgs;
    // --interval is a driver option, so it goes to the very front. The positions counted from the
    // end do not change, and back() is still the output.
    part.insert(part.begin(), {"--interval", "chr2"});
    part.back() = d.path("part.seg");
    ChildResult partial = runDriver(part);
    EXPECT_EQ(partial.status, 255);
    EXPECT_NE(partial.err.find("ERROR: Input target list does not match that in the Panel of Normals. The panel " +
                               d.path("pon.h5") + " holds 500 targets; the run counts "),
              std::string::npos)
        << partial.err;
    // The message already starts with "ERROR:", so it must not be printed with a second prefix in
    // front of it.
    EXPECT_EQ(partial.err.find("Error: ERROR"), std::string::npos) << partial.err;
    EXPECT_FALSE(cnvFileExists(d.path("part.seg")));
    // Keeps the first 3000 bytes, so the file still starts like a real panel and the damage shows
    // only when its content is read.
    writeWhole(d.path("damaged.h5"), readWhole(d.path("pon.h5")).substr(0, 3000));
    std::vector<std::string> damaged = callArgs;
    // The entry before the output is the value of --pon.
    damaged[damaged.size() - 2] = d.path("damaged.h5");
    damaged.back() = d.path("damaged.seg");
    ChildResult broken = runDriver(damaged);
    EXPECT_EQ(broken.status, 255) << broken.err;
    EXPECT_FALSE(cnvFileExists(d.path("damaged.seg")));
    // The counts are written beside a good call. Here they must be absent too, so a broken panel
    // has to be noticed before any output is made.
    EXPECT_FALSE(cnvFileExists(d.path("damaged.seg.targetWeights")));

    // Debug files and the panel dump appear only when asked for.
    std::vector<std::string> debug = callArgs;
    debug.insert(debug.end() - 1, {"--debug", "1", "--dump_pon"});
    debug.back() = d.path("debug.seg");
    ChildResult verbose = runDriver(debug);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    // Suffixes are added to the output path as they stand. "fnt.txt" has no dot of its own, so
    // that file is debug.segfnt.txt.
    for (const char* suffix :
         {".betaHats.txt", ".preTangent.txt", "fnt.txt", ".pon_inverse.txt", ".pon_reduced_counts.txt",
          ".pon_reduced_counts_inverse.txt", ".pon_singular.txt", ".pon_targetVar.txt", ".pon_targetFactor.txt",
          ".pon_logNormTargetList.txt", ".pon_rawTargetList.txt", ".pon_targetList.txt"})
        EXPECT_TRUE(cnvFileExists(d.path(std::string("debug.seg") + suffix))) << suffix;
    // Debug output may add files but must not change the call.
    EXPECT_EQ(readWhole(d.path("debug.seg")), readWhole(d.path("tumor.seg")));
}

}  // namespace

namespace {

// Panel and call modes from read-count tables alone (no reads): ten normals
// and a tumor with a planted gain and loss (make_cnv_tables.py).
TEST(CnvTables, PanelAndCallFromTablesFindThePlantedChanges)
{
    ScratchDir d("cnv-tables");
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/make_cnv_tables.py")) + " " +
               shellQuote(d.dir()));
    // No reads are given, so all counts come from tables. The padding is 0 because the tables'
    // windows have to equal the targets as written; with the default of 250 they would not match.
    std::vector<std::string> base = {"-r",       d.path("ref.fa"),      "--algo",           "CNV",
                                     "--target", d.path("targets.bed"), "--target_padding", "0"};
    std::vector<std::string> panelArgs = base;
    // A --pon is not read in panel mode.
    for (const std::string& a :
         {std::string("--pon"), d.path("absent.h5"), std::string("--coverage"), d.path("normals.tsv"),
          std::string("--no_qc"), std::string("--create_pon"), d.path("noqc.h5")})
        panelArgs.push_back(a);
    ChildResult noQc = runDriver(panelArgs);
    ASSERT_EQ(noQc.status, 0) << noQc.err;
    EXPECT_NE(noQc.err.find("Warning: CNV: --pon is not read in panel mode (--create_pon): no panel is loaded\n"),
              std::string::npos)
        << noQc.err;
    // With --no_qc neither the QC step nor the removal of samples may be reported, while the
    // decomposition still runs.
    EXPECT_EQ(noQc.err.find("Starting QC"), std::string::npos);
    EXPECT_EQ(noQc.err.find("sample columns are removed"), std::string::npos);
    EXPECT_NE(noQc.err.find("SVD is done with "), std::string::npos);
    // The table written back holds the normals as read.
    EXPECT_EQ(readWhole(d.path("noqc.h5.targetWeights")), readWhole(d.path("normals.tsv")));

    // The last three entries are --no_qc, --create_pon and the panel path, so this removes --no_qc
    // alone. The second panel is built with QC, and it is the one the calls below use.
    panelArgs.erase(panelArgs.end() - 3);
    panelArgs.back() = d.path("pon.h5");
    ChildResult panel = runDriver(panelArgs);
    ASSERT_EQ(panel.status, 0) << panel.err;
    EXPECT_NE(panel.err.find("Starting QC with 10 eigen-samples.\n"), std::string::npos) << panel.err;

    std::vector<std::string> callArgs = base;
    for (const std::string& a :
         {std::string("--coverage"), d.path("tumor.tsv"), std::string("--pon"), d.path("pon.h5"), d.path("tumor.seg")})
        callArgs.push_back(a);
    ChildResult call = runDriver(callArgs);
    ASSERT_EQ(call.status, 0) << call.err;
    // The read-count table is read once, as a stream: through a pipe the
    // call is the same (the pipe holds the whole table before the run).
    {
        // The block runs the same call with the counts coming through a pipe, which can be read
        // once and not rewound. A second pass over the table would find nothing.
        const std::string counts = readWhole(d.path("tumor.tsv"));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The whole table is written before the reader starts. If it did not fit in the pipe's
        // buffer, the write would block forever with nobody reading, so a table that has grown too
        // large fails here instead of hanging the test.
        ASSERT_LT(counts.size(), static_cast<size_t>(fcntl(ends[1], F_GETPIPE_SZ)));
        ASSERT_EQ(write(ends[1], counts.data(), counts.size()), static_cast<ssize_t>(counts.size()));
        // Must come before the run: the reader sees the end of the table only once every write end
        // is closed, and an open one here would also be inherited by the child.
        close(ends[1]);
        std::vector<std::string> piped = callArgs;
        // Counted from the end the arguments are the output, the panel, --pon and the table, so
        // size - 4 is the value of --coverage. The path names a descriptor number, which works
        // because pipe() leaves its descriptors open across exec; the read end is closed here only
        // after the run.
        piped[piped.size() - 4] = "/dev/fd/" + std::to_string(ends[0]);
        piped.back() = d.path("piped.seg");
        ChildResult r = runDriver(piped);
        close(ends[0]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(d.path("piped.seg")), readWhole(d.path("tumor.seg")));
        EXPECT_EQ(readWhole(d.path("piped.seg.tn.tsv")), readWhole(d.path("tumor.seg.tn.tsv")));
    }
    std::map<std::string, double> truth;
    std::istringstream t(readWhole(d.path("truth.tsv")));
    std::string name;
    double level;
    // The sign of the level is what the checks below use: above 0 is a planted gain, below 0 a
    // planted loss, and 0 no change.
    while (t >> name >> level)
        truth[name] = level;
    // Each target's call and segment mean, by the segment covering it.
    std::istringstream bed(readWhole(d.path("targets.bed")));
    struct Target {
        std::string contig, name;
        long start, end;
    };
    std::vector<Target> targets;
    Target x;
    while (bed >> x.contig >> x.start >> x.end >> x.name)
        targets.push_back(x);
    std::istringstream seg(readWhole(d.path("tumor.seg")));
    std::string line;
    std::getline(seg, line);
    int others = 0, othersCalled = 0;
    std::map<std::string, std::pair<std::string, double>> callOf;
    while (std::getline(seg, line)) {
        std::istringstream f(line);
        std::string sample, contig, callText;
        long start, end, probes;
        double mean;
        f >> sample >> contig >> start >> end >> probes >> mean >> callText;
        // Assigns a segment's call and mean to every target it holds whole. The segment start
        // counts from 1, hence start - 1 against the BED start.
        for (const Target& tg : targets)
            if (tg.contig == contig && tg.start >= start - 1 && tg.end <= end)
                callOf[tg.name] = {callText, mean};
    }
    for (const Target& tg : targets) {
        auto c = callOf.find(tg.name);
        // A target that no segment holds has no call to judge, so it is left out of both the
        // planted checks and the neutral tally.
        if (c == callOf.end())
            continue;
        // operator[] gives 0 for a name the truth table lacks, so such a target is treated as
        // unchanged.
        double planted = truth[tg.name];
        if (planted > 0) {
            EXPECT_EQ(c->second.first, "+") << tg.name;
            // The segment mean is a ratio, not a logarithm, so log2 is taken here. 0.485
            // corresponds to a ratio of about 1.40, and the tolerance of 0.15 admits ratios from
            // about 1.26 to 1.55.
            EXPECT_NEAR(std::log2(c->second.second), 0.485, 0.15) << tg.name;
        } else if (planted < 0) {
            EXPECT_EQ(c->second.first, "-") << tg.name;
        } else {
            ++others;
            // Adds 1 for an unchanged target called as gain or loss.
            othersCalled += c->second.first != "0";
        }
    }
    // Makes the next limit mean something: with few or no unchanged targets a 5% bound would pass
    // or fail on chance, and with none at all it would read 0 <= 0.
    EXPECT_GT(others, 100);
    // At most 5% wrong: of 200 unchanged targets 10 may be called (1000 <= 1000), 11 may not.
    EXPECT_LE(othersCalled * 100, others * 5) << othersCalled << " of " << others;

    // A later --coverage replaces an earlier one, and says so; an outlier
    // cutoff of 0 still learns the threshold from the lower neutral
    // segments, and calls as the default does here.
    std::vector<std::string> again = base;
    for (const std::string& a : {std::string("--coverage"), d.path("normals.tsv"), std::string("--coverage"),
                                 d.path("tumor.tsv"), std::string("--outlier_cutoff"), std::string("0"),
                                 std::string("--pon"), d.path("pon.h5"), d.path("again.seg")})
        again.push_back(a);
    ChildResult replaced = runDriver(again);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.err.find("Warning: CNV: --coverage " + d.path("tumor.tsv") +
                                " replaces the earlier --coverage " + d.path("normals.tsv") +
                                ", whose table is not read\n"),
              std::string::npos)
        << replaced.err;
    // The run with a single --coverage must not print the notice, so it is tied to the repeated
    // option.
    EXPECT_EQ(call.err.find("replaces the earlier"), std::string::npos) << call.err;
    // Takes the text after the last tab of each line, which is the Segment_Call column, header
    // included. Comparing these columns requires the same number of segments with the same calls
    // in the same order, but leaves their means and positions free.
    const auto calls = [](const std::string& path) {
        std::string column;
        for (const std::string& line : splitLines(readWhole(path)))
            column += line.substr(line.rfind('\t') + 1) + "\n";
        return column;
    };
    EXPECT_EQ(calls(d.path("again.seg")), calls(d.path("tumor.seg")));

    // Any cutoff is taken, a negative one too; a pool it leaves too small
    // to have a spread (none of the targets here are below -1.2: the loss
    // is at -0.96) is refused, with the cutoff that pools enough, which
    // calls as the default does; so is a filter that keeps too few.
    const auto callWith = [&](const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> args = base;
        for (const std::string& a :
             {std::string("--coverage"), d.path("tumor.tsv"), std::string("--pon"), d.path("pon.h5")})
            args.push_back(a);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(d.path(out));
        return runDriver(args);
    };
    ChildResult empty = callWith({"--outlier_cutoff", "-1.2"}, "empty.seg");
    EXPECT_EQ(empty.status, 255) << empty.err;
    // Ends right before the suggested cutoff, so that what follows it in the error text can be
    // read as data instead of being fixed in the test.
    const std::string refused = "Error: CNV: sample TUMOR: the neutral pool of --outlier_cutoff -1.2 holds 0 targets, "
                                "too few to estimate its mean and spread\nthe targets of the segments whose log2 mean "
                                "ratio is below the cutoff form it; --outlier_cutoff ";
    const size_t at = empty.err.find(refused);
    // Stops the test here, because the substring below starts at this position and has no meaning
    // if the text was not found.
    ASSERT_NE(at, std::string::npos) << empty.err;
    std::istringstream hint(empty.err.substr(at + refused.size()));
    std::string cutoff, pools;
    int pooled = 0;
    // Reads the suggestion as three words: the number, the word "pools", and how many targets it
    // would pool.
    hint >> cutoff >> pools >> pooled;
    EXPECT_EQ(pools, "pools");
    EXPECT_EQ(pooled, 33);
    EXPECT_FALSE(cnvFileExists(d.path("empty.seg")));
    // Feeds the suggested cutoff back exactly as printed. This checks that the advice works: the
    // value survives its printed rounding, pools enough targets, and leads to the same calls as
    // the default.
    ChildResult negative = callWith({"--outlier_cutoff", cutoff}, "negative.seg");
    ASSERT_EQ(negative.status, 0) << negative.err;
    EXPECT_LT(std::stod(cutoff), 0);
    EXPECT_EQ(calls(d.path("negative.seg")), calls(d.path("tumor.seg")));
    // Here the pool is large, 259 targets, but a band of 0.001 standard deviations around its mean
    // holds none of them. The message must therefore point to --neutral_threshold first, unlike
    // the empty pool above, where the cutoff was the cause.
    ChildResult narrow = callWith({"--neutral_threshold", "0.001"}, "narrow.seg");
    EXPECT_EQ(narrow.status, 255) << narrow.err;
    EXPECT_NE(narrow.err.find("Error: CNV: sample TUMOR: 0 of the 259 targets of the neutral pool of --outlier_cutoff "
                              "0.1 lie within --neutral_threshold 0.001 standard deviations of its mean, too few to "
                              "estimate the spread the segments are called against\nraise --neutral_threshold (2 by "
                              "default), or --outlier_cutoff to pool more targets\n"),
              std::string::npos)
        << narrow.err;
    EXPECT_FALSE(cnvFileExists(d.path("narrow.seg")));
}

}  // namespace
