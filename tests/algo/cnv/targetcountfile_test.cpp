#include <gtest/gtest.h>

#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "cnvtestkit.h"

namespace {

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
    TargetRecordStore store;
    TargetWeightMatrix m(3, 2);
    m.targets = {store.add("chr1", 999, 2000, "chr1:1000-2000"), store.add("chr1", 2149, 3250, "T2"),
                 store.add("chrX", 0, 10, "T3")};
    m.sampleNames = {"normal", "tumor 2"};
    double values[3][2] = {{1234567, 0}, {12.5, 0.000123456789}, {3, 1e-300}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            m.set(i, j, values[i][j]);
    m.writeTargetCountFile(d.path("counts.tsv"));
    std::vector<std::string> lines = splitLines(readWhole(d.path("counts.tsv")));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "##fileFormat  = tsv");
    EXPECT_EQ(lines[1], "##title= Read counts per target and sample");
    EXPECT_EQ(lines[2], "contig\tstart\tstop\tname\tnormal\ttumor 2");
    EXPECT_EQ(lines[3], "chr1\t999\t2000\tchr1:1000-2000\t1.23457e+06\t0");

    std::string pandas = runCommand(
        "/usr/bin/python3 -c 'import sys, pandas; t = pandas.read_csv(sys.argv[1], sep=\"\\t\", comment=\"#\"); "
        "print(list(t.columns)); print(t.values.tolist())' " +
        shellQuote(d.path("counts.tsv")));
    EXPECT_EQ(pandas, "['contig', 'start', 'stop', 'name', 'normal', 'tumor 2']\n"
                      "[['chr1', 999, 2000, 'chr1:1000-2000', 1234570.0, 0.0], ['chr1', 2149, 3250, 'T2', 12.5, "
                      "0.000123457], ['chrX', 0, 10, 'T3', 3.0, 1e-300]]\n");

    std::unique_ptr<TargetWeightMatrix> back = readTargetCountFile(d.path("counts.tsv"), false);
    ASSERT_EQ(back->rows, 3);
    ASSERT_EQ(back->cols, 2);
    EXPECT_EQ(back->sampleNames, m.sampleNames);
    EXPECT_TRUE(back->sameTargets(m.targets, true));
    EXPECT_EQ(back->get(0, 0), 1234570);
    EXPECT_EQ(back->get(1, 1), 0.000123457);
    std::unique_ptr<TargetWeightMatrix> oneBased = readTargetCountFile(d.path("counts.tsv"), true);
    EXPECT_EQ(oneBased->targets[0]->start, 998u);
    EXPECT_EQ(oneBased->targets[0]->end, 2000u);
}

// Every value as "%g" prints it, whole numbers (written by a faster path)
// included.
TEST(TargetCountFile, WritesValuesAsPercentG)
{
    ScratchDir d("cnv-table");
    std::vector<double> values = {0, -0.0, 7, -5, 999999, -999999, 1000000, 1234567, 0.5, 1e-7, 2147483648.0, -1e300};
    TargetRecordStore store;
    TargetWeightMatrix m(1, static_cast<int>(values.size()));
    m.targets = {store.add("c", 0, 1, "t")};
    for (size_t j = 0; j < values.size(); ++j) {
        m.sampleNames.push_back("s" + std::to_string(j));
        m.set(0, static_cast<int>(j), values[j]);
    }
    m.writeTargetCountFile(d.path("v.tsv"));
    std::string expected = "c\t0\t1\tt\t";
    for (size_t j = 0; j < values.size(); ++j) {
        char text[64];
        snprintf(text, sizeof(text), j ? "\t%g" : "%g", values[j]);
        expected += text;
    }
    EXPECT_EQ(splitLines(readWhole(d.path("v.tsv")))[3], expected);
}

TEST(TargetCountFile, ReadsWhatTheFormatAllows)
{
    ScratchDir d("cnv-table");
    std::unique_ptr<TargetWeightMatrix> m =
        readText(d, "# a comment\r\ncontig\tstart\tstop\tname\tA\tB\r\n"
                    "c1\t0100\t0x10\tt1\t1\t2\r\n"
                    "# between data lines\n"
                    "c1\t5\t9\tt2\t3\n"                // short: skipped
                    "  c2\t7\t8\tt3\t4\t5\textra\t\n"  // extra fields ignored, blanks stripped
                    "c2\t9\t10\tt4\tnan?\tx\n");
    ASSERT_EQ(m->rows, 3);
    EXPECT_EQ(m->targets[0]->start, 64u);
    EXPECT_EQ(m->targets[0]->end, 16u);
    EXPECT_STREQ(m->targets[1]->contig, "c2");
    EXPECT_EQ(m->targets[1]->name, "t3");
    EXPECT_EQ(m->get(1, 1), 5);
    EXPECT_EQ(m->get(2, 1), 0) << "text that is not a number reads 0";
    EXPECT_EQ(m->sampleNames, (std::vector<std::string>{"A", "B"}));
}

TEST(TargetCountFile, ReaderFailures)
{
    ScratchDir d("cnv-table");
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"c1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\tA\n", "Ill-constructed input data file."},
        {"contig\tstart\tstop\tname\n", "Incomplete header in the input file."},
        {"contig\tstart\tstop\tname\tA\n# nothing\n", "Incorrect input target weights file."},
        {"", "Incorrect input target weights file."},
        // Names after data lines would leave those rows short.
        {"contig\tstart\tstop\tname\tA\nc\t1\t2\tt\t1\ncontig\tstart\tstop\tname\tB\n",
         "Ill-constructed input data file."},
    };
    for (const Case& c : cases) {
        try {
            readText(d, c.text);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
    try {
        readTargetCountFile(d.path("missing.tsv"), false);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Incorrect input target weights file.");
    }
}

TEST(TargetCountFile, SmallWritersAndTheirFailures)
{
    ScratchDir d("cnv-table");
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets = {store.add("chr1", 0, 100, "a"), store.add("chr2", 9, 10, "b")};
    writeTargetList(d.path("targets.txt"), targets);
    EXPECT_EQ(readWhole(d.path("targets.txt")), "chr1\t1\t100\ta\nchr2\t10\t10\tb\n");
    double values[] = {0.5, 1234567, -2e-10};
    writeValueList(d.path("values.txt"), values, 3);
    EXPECT_EQ(readWhole(d.path("values.txt")), "0.5\n1.23457e+06\n-2e-10\n");
    RowMajorMatrix m(2, 2, std::unique_ptr<double[]>(new double[4]{1, 2.5, 3, 4}));
    m.writeMatrixTable(d.path("m.txt"), "h1\th2", {"r1", ""});
    EXPECT_EQ(readWhole(d.path("m.txt")), "h1\th2\nr1\t1\t2.5\n3\t4\n");
    m.writeMatrixTable(d.path("m2.txt"), "", {});
    EXPECT_EQ(readWhole(d.path("m2.txt")), "1\t2.5\n3\t4\n");

    TargetWeightMatrix t(2, 0);
    t.targets = targets;
    t.writeTargetCountFile(d.path("nosamples.tsv"));
    EXPECT_EQ(splitLines(readWhole(d.path("nosamples.tsv")))[3], "chr1\t0\t100\ta\t");

    std::string noFolder = d.path("absent/values.txt");
    try {
        writeValueList(noFolder, values, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: CNV: Failed to open file " + noFolder + ": No such file or directory\n");
    }
    try {
        t.writeTargetCountFile("/dev/full");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: CNV: Failed to close file /dev/full: No space left on device\n");
    }
}

}  // namespace
