/*
 * Checks the tab-separated table of values per target and sample, plus the smaller text writers
 * beside it. One path fills a matrix, writes it and compares the bytes, pandas' view and the
 * reader's result; the other hands the reader literal text, good and bad. The reader works in one
 * of two kinds, read counts or copy ratios, which differ in the limits they set on values, row
 * order and blank lines. In memory, starts are 0-based and ends exclusive; a flag tells the reader
 * that the starts in the file are 1-based. Files live in a scratch directory that each test makes
 * for itself.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "algo/cnv/textoutput.h"
#include "cnvtestkit.h"

namespace {

// Goes through a real file because the reader takes a path. Each call overwrites in.tsv in the
// given directory, and the table kind is left at the reader's default.
std::unique_ptr<TargetWeightMatrix> readText(const ScratchDir& d, const std::string& text, bool oneBased = false)
{
    writeWhole(d.path("in.tsv"), text);
    return readTargetCountFile(d.path("in.tsv"), oneBased);
}

// A table written here reads back the same through pandas and through our
// reader.
TEST(TargetCountFile, RoundTripsThroughPandasAndReader)
{
    ScratchDir d("cnv-table");
    // Declared before the matrix, so it is destroyed after it: m.targets holds the plain pointers
    // that add() returns.
    TargetRecordStore store;
    TargetWeightMatrix m(3, 2);
    // Start 999 and stop 2000 cover bases 1000 to 2000 counted from 1, which is what the first
    // target's name spells out. The third target starts at 0, which the 1-based read at the end of
    // this test relies on.
    m.targets = {store.add("chr1", 999, 2000, "chr1:1000-2000"), store.add("chr1", 2149, 3250, "T2"),
                 store.add("chrX", 0, 10, "T3")};
    m.sampleNames = {"normal", "tumor 2"};
    // 1234567 and 0.000123456789 have more than the six significant digits "%g" keeps, so the file
    // holds rounded values; 1e-300 checks that a tiny value does not turn into 0.
    double values[3][2] = {{1234567, 0}, {12.5, 0.000123456789}, {3, 1e-300}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            m.set(i, j, values[i][j]);
    m.writeTargetCountFile(d.path("counts.tsv"));
    std::vector<std::string> lines = splitLines(readWhole(d.path("counts.tsv")));
    // Fatal, because the next lines index up to lines[3].
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "##fileFormat  = tsv");
    EXPECT_EQ(lines[1], "##title= Read counts per target and sample");
    EXPECT_EQ(lines[2], "contig\tstart\tstop\tname\tnormal\ttumor 2");
    EXPECT_EQ(lines[3], "chr1\t999\t2000\tchr1:1000-2000\t1.23457e+06\t0");

    // With comment="#" pandas skips the two "##" lines and takes the column names from the third.
    // The path goes in as an argument through shellQuote, not as part of the Python text.
    std::string pandas = runCommand(
        "/usr/bin/python3 -c 'import sys, pandas; t = pandas.read_csv(sys.argv[1], sep=\"\\t\", comment=\"#\"); "
        "print(list(t.columns)); print(t.values.tolist())' " +
        shellQuote(d.path("counts.tsv")));
    // 1234567 was written as 1.23457e+06, so it comes back as 1234570.0. The positions print
    // without a decimal point, which shows that pandas took those columns as integers.
    EXPECT_EQ(pandas, "['contig', 'start', 'stop', 'name', 'normal', 'tumor 2']\n"
                      "[['chr1', 999, 2000, 'chr1:1000-2000', 1234570.0, 0.0], ['chr1', 2149, 3250, 'T2', 12.5, "
                      "0.000123457], ['chrX', 0, 10, 'T3', 3.0, 1e-300]]\n");

    std::unique_ptr<TargetWeightMatrix> back = readTargetCountFile(d.path("counts.tsv"), false);
    ASSERT_EQ(back->rows, 3);
    ASSERT_EQ(back->cols, 2);
    EXPECT_EQ(back->sampleNames, m.sampleNames);
    // With true the order of the targets has to match as well as their content.
    EXPECT_TRUE(back->sameTargets(m.targets, true));
    // Compared with the rounded text and not with values[0][0]: the last digit of 1234567 is gone
    // once the file is written.
    EXPECT_EQ(back->get(0, 0), 1234570);
    EXPECT_EQ(back->get(1, 1), 0.000123457);
    // Read as 1-based, its start 0 is no position.
    EXPECT_THROW(readTargetCountFile(d.path("counts.tsv"), true), std::invalid_argument);
}

// Every value as "%g" prints it, whole numbers (written by a faster path)
// included.
TEST(TargetCountFile, WritesValuesAsPercentG)
{
    ScratchDir d("cnv-table");
    // Chosen around the limits of a whole-number shortcut: -0.0 must print as "-0", 999999 is the
    // last whole number with six digits, 1000000 already prints as 1e+06, and 2147483648 is one
    // more than a 32-bit int holds.
    std::vector<double> values = {0, -0.0, 7, -5, 999999, -999999, 1000000, 1234567, 0.5, 1e-7, 2147483648.0, -1e300};
    TargetRecordStore store;
    TargetWeightMatrix m(1, static_cast<int>(values.size()));
    m.targets = {store.add("c", 0, 1, "t")};
    for (size_t j = 0; j < values.size(); ++j) {
        m.sampleNames.push_back("s" + std::to_string(j));
        m.set(0, static_cast<int>(j), values[j]);
    }
    m.writeTargetCountFile(d.path("v.tsv"));
    // Ends with the tab before the first value, so the loop below puts a tab in front of the later
    // values only.
    std::string expected = "c\t0\t1\tt\t";
    for (size_t j = 0; j < values.size(); ++j) {
        char text[64];
        // The C library's own "%g" is the reference here. 64 bytes are ample: six digits with
        // sign, point and exponent take well under 20.
        snprintf(text, sizeof(text), j ? "\t%g" : "%g", values[j]);
        expected += text;
    }
    // Index 3 is the first data row, after two "##" lines and the column header.
    EXPECT_EQ(splitLines(readWhole(d.path("v.tsv")))[3], expected);
}

// One text mixes the variations the reader must accept: both line endings, a comment before the
// header and one between rows, a blank line, and stray blanks around a row. The blank line passes
// for this kind of table, while ReaderFailures shows it refused for copy ratios.
TEST(TargetCountFile, ReadsWhatTheFormatAllows)
{
    ScratchDir d("cnv-table");
    std::unique_ptr<TargetWeightMatrix> m =
        readText(d, "# a comment\r\ncontig\tstart\tstop\tname\tA\tB\r\n"
                    "c1\t0100\t0256\tt1\t1\t2\r\n"
                    "# between data lines\n"
                    "\n"
                    "  c2\t7\t8\tt3\t4\t5e1\t\n"  // blanks and a trailing tab stripped
                    "c2\t9\t10\tt4\t0.5\t1234567\n");
    // The comment and the blank line add no rows. Fatal, since the checks below index up to row 2.
    ASSERT_EQ(m->rows, 3);
    // Positions are decimal, leading zeros too (C's automatic base read
    // 0100 as 64).
    EXPECT_EQ(m->targets[0]->start, 100u);
    EXPECT_EQ(m->targets[0]->end, 256u);
    // The leading blanks of "  c2" are not part of the contig.
    EXPECT_STREQ(m->targets[1]->contig, "c2");
    EXPECT_EQ(m->targets[1]->name, "t3");
    // "5e1" is read as 50; the tab after it opens no further column.
    EXPECT_EQ(m->get(1, 1), 50);
    EXPECT_EQ(m->get(2, 0), 0.5);
    // "B" stands before "\r\n" in the text, so a carriage return left on the line would show up in
    // this name.
    EXPECT_EQ(m->sampleNames, (std::vector<std::string>{"A", "B"}));
}

// Each malformed table must raise std::invalid_argument with a message naming the file and, where
// one applies, the line and the field. The valid tables at the end mark the other side of the same
// limits.
TEST(TargetCountFile, ReaderFailures)
{
    ScratchDir d("cnv-table");
    const std::string header = "contig\tstart\tstop\tname\tA\tB\n";
    const TableValues counts = TableValues::ReadCounts, ratios = TableValues::CopyRatios;
    struct Case {
        std::string text;
        TableValues kind;
        const char* error;  // the Part's text and what follows "PATH"
    };
    // Line numbers in the messages count from 1 and include comments and blank lines. An entry may
    // hold just a fragment of the message. The tab cases differ by place: after the last value it
    // is stripped, leaving 5 fields, but between values it makes an empty sixth-field row that
    // fails on the value instead.
    const std::vector<Case> cases = {
        {"c1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\tA\n", counts,
         "Ill-constructed input data file.\nPATH at line 1: a target row before the header line"},
        {"contig\tstart\tstop\tname\n", counts,
         "Incomplete header in the input file.\nPATH at line 1: the header needs a sample column"},
        {"contig\tstart\tstop\tname\tA\n# nothing\n", counts,
         "Incorrect input target weights file.\nPATH: no target rows"},
        {"", counts, "Incorrect input target weights file.\nPATH: no target rows"},
        // Names after data lines would leave those rows short.
        {"contig\tstart\tstop\tname\tA\nc\t1\t2\tt\t1\ncontig\tstart\tstop\tname\tB\n", counts,
         "Ill-constructed input data file.\nPATH at line 3: a second header line after target rows"},
        {"contig\tstart\tstop\tname\tA\tB\tA\n", counts,
         "Ill-constructed input data file.\nPATH at line 1: sample \"A\" names two columns"},
        // A row short of a value, or with one too many, was skipped or cut.
        {header + "c1\t5\t9\tt2\t3\n", counts,
         "Ill-constructed input data file.\nPATH at line 2: 5 fields, 6 expected (contig, start, stop, name and 2 "
         "values)"},
        {header + "c1\t5\t9\tt2\t3\t4\t5\n", counts, "Ill-constructed input data file.\nPATH at line 2: 7 fields, 6"},
        {header + "c1\t5\t9\tt2\t3\t\n", counts, "Ill-constructed input data file.\nPATH at line 2: 5 fields, 6"},
        {header + "c1\t5\t9\tt2\t\t3\n", counts,
         "Ill-constructed input data file.\nPATH at line 2: value \"\" of sample \"A\" is not a finite number"},
        {header + "c1\t5\t9\tt2\t1\tabc\n", counts, "at line 2: value \"abc\" of sample \"B\" is not a finite number"},
        {header + "c1\t5\t9\tt2\t12x\t1\n", counts, "at line 2: value \"12x\" of sample \"A\" is not a finite number"},
        {header + "c1\t5\t9\tt2\tnan\t1\n", counts, "at line 2: value \"nan\" of sample \"A\" is not a finite number"},
        {header + "c1\t5\t9\tt2\t1\tinf\n", counts, "at line 2: value \"inf\" of sample \"B\" is not a finite number"},
        {header + "c1\t5\t9\tt2\t1e400\t1\n", counts, "at line 2: value \"1e400\" of sample \"A\" is not a finite"},
        {header + "c1\t5\t9\tt2\t-1\t1\n", counts, "at line 2: read count \"-1\" of sample \"A\" is negative"},
        {header + "c1\t5\t9\tt2\t1\t1e300\n", counts, "at line 2: read count \"1e300\" of sample \"B\" is above 2^53"},
        // Read as doubles these are all 2^53: the text is above it.
        {header + "c1\t5\t9\tt2\t1\t9007199254740993\n", counts,
         "at line 2: read count \"9007199254740993\" of sample \"B\" is above 2^53 (9007199254740992)"},
        {header + "c1\t5\t9\tt2\t9007199254740992.5\t1\n", counts,
         "at line 2: read count \"9007199254740992.5\" of sample \"A\" is above 2^53"},
        {header + "c1\t5\t9\tt2\t900719925474099.3e1\t1\n", counts,
         "at line 2: read count \"900719925474099.3e1\" of sample \"A\" is above 2^53"},
        // A column without a name.
        {"contig\tstart\tstop\tname\tA\t\tB\n", counts,
         "Ill-constructed input data file.\nPATH at line 1: column 6 of the header has no sample name"},
        // A blank line where a row of the segments' targets was.
        {header + "c1\t5\t9\tt1\t1\t1\n\n \t\nc1\t10\t20\tt2\t1\t1\n", ratios,
         "Ill-constructed input data file.\nPATH at line 3: a blank line inside the table (its rows go on at line 5)"},
        {header + "c1\t5\t9\tt2\t1\t1e300\n", ratios,
         "at line 2: value \"1e300\" of sample \"B\" is no log2 copy ratio (its magnitude reaches 2048)"},
        {header + "c1\tabc\t9\tt2\t1\t1\n", counts,
         "at line 2: start \"abc\" is not a position (a whole decimal number below 2^32)"},
        {header + "c1\t0x5\t9\tt2\t1\t1\n", counts, "at line 2: start \"0x5\" is not a position"},
        {header + "c1\t5\t1e3\tt2\t1\t1\n", counts, "at line 2: stop \"1e3\" is not a position"},
        {header + "c1\t5\t-9\tt2\t1\t1\n", counts, "at line 2: stop \"-9\" is not a position"},
        {header + "c1\t9\t9\tt2\t1\t1\n", counts, "at line 2: the target \"t2\" from 9 to 9 holds no base"},
        {header + "c1\t0\t9\tt2\t1\t1\n", ratios, "at line 2: start 0 in a table of 1-based starts"},
        // A read-count table given for the tangent-normalised one.
        {"##fileFormat  = tsv\n##title= Read counts per target and sample\n" + header + "c1\t5\t9\tt\t1\t1\n", ratios,
         "Ill-constructed input data file.\nPATH at line 2: a read-count table (its title says so), not the "
         "tangent-normalised table CNV writes beside its segments (OUTPUT.tn.tsv)"},
        {header + "c1\t50\t90\tt1\t1\t1\nc1\t10\t20\tt2\t1\t1\n", ratios,
         "at line 3: target \"t2\" starts before the target on line 2 (rows of a contig in start order)"},
        {header + "c1\t10\t90\tt1\t1\t1\nc2\t10\t20\tt2\t1\t1\nc1\t100\t120\tt3\t1\t1\n", ratios,
         "at line 4: contig \"c1\" comes back after \"c2\" (its rows stood at line 2; each contig's rows together)"},
    };
    for (const Case& c : cases) {
        writeWhole(d.path("in.tsv"), c.text);
        std::string expected = c.error;
        // Fragments that begin at "at line" have no placeholder, and calling replace() with npos
        // would throw std::out_of_range.
        const size_t at = expected.find("PATH");
        if (at != std::string::npos)
            expected.replace(at, 4, d.path("in.tsv"));
        try {
            // The kind also sets the position base: copy-ratio tables are read with 1-based starts
            // and count tables with 0-based ones. That is why start 0 is an error in the ratio
            // case above.
            readTargetCountFile(d.path("in.tsv"), c.kind == ratios, c.kind);
            // Non-fatal, so the remaining cases still run and one pass lists every table that was
            // wrongly accepted.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& e) {
            // A substring search, as the expected text may stop before the end of the message or
            // begin after its first line.
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << c.text << "\n" << e.what();
        }
    }
    // Both kinds read what CNV writes: the ratios' rows in order, blank
    // lines at the end skipped. Counts up to 2^53 pass, whatever their form.
    writeWhole(d.path("in.tsv"), header + "c1\t5\t9\tt1\t9007199254740992\t9007199254740991.9\n"
                                          "c1\t6\t9\tt2\t0900719925474099.2e1\t90071992547409920e-1\n");
    // 0900719925474099.2e1 is exactly 2^53, so the limit itself is allowed, and neither the
    // leading zero nor the exponent disturbs the comparison of the text with it.
    EXPECT_EQ(readTargetCountFile(d.path("in.tsv"), false)->get(1, 0), 9007199254740992.0);
    writeWhole(d.path("in.tsv"), header + "c1\t5\t9\tt1\t-3.5\t1\nc1\t10\t20\tt2\t0\t1\nc2\t1\t2\tt3\t1\t1\n\n\r\n \n");
    std::vector<int> lines;
    // The last argument receives the file line of each row, in row order.
    std::unique_ptr<TargetWeightMatrix> oneBased = readTargetCountFile(d.path("in.tsv"), true, ratios, &lines);
    // A negative value is valid as a log2 ratio, whereas the count "-1" is refused above.
    EXPECT_EQ(oneBased->get(0, 0), -3.5);
    // The 1-based start 5 is stored as 4 and the stop 9 stays, so end minus start gives 5, the
    // number of bases from 5 to 9.
    EXPECT_EQ(oneBased->targets[0]->start, 4u);
    EXPECT_EQ(oneBased->targets[0]->end, 9u);
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4}));
    try {
        readTargetCountFile(d.path("missing.tsv"), false);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // A file that cannot be opened gives the same exception type as bad content, with the
        // system's reason at the end. The writers in the next test throw std::runtime_error
        // instead.
        EXPECT_EQ(std::string(e.what()),
                  "Incorrect input target weights file.\n" + d.path("missing.tsv") + ": No such file or directory");
    }
}

// Covers the plain-text writers for targets, values and matrices, then what happens when a file
// cannot be opened or the disk is full.
TEST(TargetCountFile, SmallWritersAndTheirFailures)
{
    ScratchDir d("cnv-table");
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets = {store.add("chr1", 0, 100, "a"), store.add("chr2", 9, 10, "b")};
    writeTargetList(d.path("targets.txt"), targets);
    // This list has 1-based starts, unlike the count table: 0 is written as 1, and the one-base
    // target from 9 to 10 becomes 10 and 10.
    EXPECT_EQ(readWhole(d.path("targets.txt")), "chr1\t1\t100\ta\nchr2\t10\t10\tb\n");
    double values[] = {0.5, 1234567, -2e-10};
    writeValueList(d.path("values.txt"), values, 3);
    EXPECT_EQ(readWhole(d.path("values.txt")), "0.5\n1.23457e+06\n-2e-10\n");
    // The matrix takes ownership of the buffer, whose four values are laid out row by row: 1 and
    // 2.5, then 3 and 4.
    RowMajorMatrix m(2, 2, std::unique_ptr<double[]>(new double[4]{1, 2.5, 3, 4}));
    m.writeMatrixTable(d.path("m.txt"), "h1\th2", {"r1", ""});
    EXPECT_EQ(readWhole(d.path("m.txt")), "h1\th2\nr1\t1\t2.5\n3\t4\n");
    // Without row names the rows hold values alone.
    m.writeMatrixTable(d.path("m2.txt"), "", {});
    EXPECT_EQ(readWhole(d.path("m2.txt")), "1\t2.5\n3\t4\n");

    TargetWeightMatrix t(2, 0);
    t.targets = targets;
    t.writeTargetCountFile(d.path("nosamples.tsv"));
    // With no sample columns the row still ends with the tab that follows the target's name.
    EXPECT_EQ(splitLines(readWhole(d.path("nosamples.tsv")))[3], "chr1\t0\t100\ta\t");

    // The folder "absent" is never created, so opening fails; the writer does not make missing
    // folders.
    std::string noFolder = d.path("absent/values.txt");
    try {
        writeValueList(noFolder, values, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: CNV: Failed to open file " + noFolder + ": No such file or directory\n");
    }
    try {
        // /dev/full opens normally and refuses the data with ENOSPC. A table this small stays in
        // the stream's buffer until the close, so the message names closing and not writing.
        t.writeTargetCountFile("/dev/full");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: CNV: Failed to close file /dev/full: No space left on device\n");
    }
    // A full disk is named as such even when a later call set errno (TNcnv
    // said "No such file or directory" for its tables).
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // 10000 lines of 18 bytes make 180000 bytes, more than a stream usually buffers, so writes
    // already fail before the close and set the stream's error flag.
    for (int i = 0; i < 10000; ++i)
        fputs("a line of a table\n", full);
    EXPECT_NE(ferror(full), 0);
    // Stands in for an unrelated call that fails between the write and the close. A result taken
    // from errno as found would be ENOENT.
    errno = ENOENT;
    EXPECT_EQ(closeWrittenStream(full), ENOSPC);
}

}  // namespace
