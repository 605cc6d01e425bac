// GCBias: the window and read rules on a hand-made reference, the group
// tables against Picard's goldens (traced where the rules differ), run
// invariance and failures.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <sys/stat.h>

#include "metrictestkit.h"

namespace {

// Blank lines become rows without cells, so row numbers stay line numbers. std::getline yields
// nothing after a final tab: a line of one value and a tab is one cell, and a second tab adds one
// empty cell.
std::vector<std::vector<std::string>> rowsOf(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream l(line);
        for (std::string c; std::getline(l, c, '\t');)
            cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

// A forward read belongs to the 100-base window at its start, a reverse read to the one that stops
// at its end. rev90 ends at base 90, too near the contig start for 100 bases, while the window of
// rev650 reaches back over C only.
TEST(GCBiasRun, WindowsAndReadsOnAHandMadeReference)
{
    ScratchDir d;
    // A at 0-499 with 5 N at 200-204, C at 500-999 with 4 N at 700-703.
    std::string bases = std::string(500, 'A') + std::string(500, 'C');
    // A window may hold four N but not five, so this run of five removes windows and the run of
    // four at 700 removes none.
    bases.replace(200, 5, "NNNNN");
    bases.replace(700, 4, "NNNN");
    std::string ref = makeReference(d, {{"chr1", bases}});
    std::string q50(50, 'I'), a50(50, 'A'), c50(50, 'C');
    // At 300: 10M3I20M1D17M with two mismatches: 6 errors.
    std::string errorRead = std::string(10, 'A') + "GGG" + "T" + std::string(19, 'A') + "T" + std::string(16, 'A');
    std::string sam = "fwd10\t0\tchr1\t11\t60\t50M\t*\t0\t0\t" + a50 + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "rev90\t16\tchr1\t41\t60\t50M\t*\t0\t0\t" + a50 + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "fwd99\t0\tchr1\t100\t60\t50M\t*\t0\t0\t" + a50 + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "err300\t0\tchr1\t301\t60\t10M3I20M1D17M\t*\t0\t0\t" + errorRead + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "rev650\t16\tchr1\t601\t60\t50M\t*\t0\t0\t" + c50 + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "fwd950\t0\tchr1\t951\t60\t50M\t*\t0\t0\t" + c50 + "\t" + q50 + "\tRG:Z:rg1\n" +
                      "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\t" + a50 + "\t" + q50 + "\tRG:Z:rg1\n";
    std::string bam = makeBam(d, "gc", "chr1:1000", sam);
    std::string expect;
    // The traverse step must not show in the output. Steps of 100 bases are as short as a window,
    // so windows and reads cross their borders. The first run sets the expected text and the
    // second must repeat it.
    for (const char* step : {"1000000/1000", "100/10"}) {
        RunResult r = runDriver({"-r", ref, "-i", bam, "--traverse_param", step, "--algo", "GCBias", "--summary",
                                 d.path("s.txt"), d.path("gc.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string both = readWhole(d.path("gc.txt")) + readWhole(d.path("s.txt"));
        if (expect.empty())
            expect = both;
        EXPECT_EQ(both, expect) << step;
    }
    // The GC 0 row can be worked out: 400 window starts in the A half less the 96 leave 304, and 6
    // errors in 150 bases are quality 14. Three reads in 304 windows against 4 in 803 give
    // 1.981086, and dividing that by the square root of 3 gives 1.143780.
    auto detail = rowsOf(readWhole(d.path("gc.txt")));
    int64_t windows = 0;
    std::map<int, std::vector<std::string>> byGc;
    // Skips the titles and stops at the first row with fewer than four cells, such as a blank
    // line. Column 2 is the GC percentage and column 3 its number of windows.
    for (size_t k = 1; k < detail.size() && detail[k].size() > 3; ++k) {
        windows += std::stoll(detail[k][3]);
        byGc[std::stoi(detail[k][2])] = detail[k];
    }
    // Window starts 1..899 but for the 96 holding all five N.
    EXPECT_EQ(windows, 899 - 96);
    // GC 0: fwd10 (window 11), fwd99 (window 100), err300 (window 301):
    // 150 bases, 6 errors. rev90 has no window; fwd950's lies in the
    // contig's last 100 bases.
    EXPECT_EQ(byGc[0], (std::vector<std::string>{"All Reads", "ALL", "0", "304", "3", "14", "1.981086", "1.143780", "",
                                                 "", ""}));
    // This is rev650 alone. If the row is missing or short, at throws and the test fails.
    EXPECT_EQ(byGc[100].at(4), "1");
    // A read without errors has no finite Phred value, and the column shows 0 instead.
    EXPECT_EQ(byGc[100].at(5), "0");
    auto summary = rowsOf(readWhole(d.path("s.txt")));
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1].at(3), "7");  // total clusters: every read is unpaired
    // rev90 and fwd950 count as aligned although they have no window; just the unmapped read is
    // left out.
    EXPECT_EQ(summary[1].at(4), "6");  // aligned reads
    std::string text = readWhole(d.path("gc.txt")) + readWhole(d.path("s.txt"));
    for (size_t p = 0, n; (n = text.find('\n', p)) != std::string::npos; p = n + 1) {
        // On a blank line text[n - 1] would belong to the line before, or lie ahead of the text.
        if (n > p) {
            EXPECT_EQ(text[n - 1], '\t') << text.substr(p, n - p);
        }
    }
}

// The goldens are not compared byte for byte: gc_trace.py receives both golden tables and both of
// ours and answers with its exit status.
TEST(GCBiasRun, MatchesPicardAndFails)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    ScratchDir d;
    std::string trace = "/usr/bin/python3 " + shellQuote(metricsSource("gc_trace.py")) + " ";
    struct Case {
        // The options go to the driver. The golden name stands for two files, the table and the
        // one ending in _summary. The words are appended to the script's command as they are, so
        // they must begin with a space.
        std::vector<std::string> options;
        std::string golden;
        std::string words;
    } cases[] = {
        {{}, "gc_bias", ""},
        {{"--accum_level", "SAMPLE,LIBRARY,READ_GROUP", "--also_ignore_duplicates"},
         "gc_bias_levels",
         " --alias unknown=rg2"},
    };
    std::string expect;
    for (const Case& c : cases) {
        // One and eight threads are each held to the golden. They write to the same two paths,
        // which afterwards hold the output of the last case with eight threads.
        for (const char* threads : {"1", "8"}) {
            std::vector<std::string> args = {"-t", threads, "-r", f.ref, "-i", f.reads, "--algo", "GCBias"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {"--summary", d.path("s.txt"), d.path("gc.txt")});
            RunResult r = runDriver(args);
            ASSERT_EQ(r.status, 0) << r.err;
            int status = 0;
            std::string out = shell(trace + shellQuote(metricsSource("golden/" + c.golden + ".txt")) + " " +
                                        shellQuote(metricsSource("golden/" + c.golden + "_summary.txt")) + " " +
                                        shellQuote(d.path("gc.txt")) + " " + shellQuote(d.path("s.txt")) + c.words,
                                    &status);
            EXPECT_EQ(status, 0) << out;
        }
    }
    // Beside the other per-read metrics, stepped finely: the same bytes.
    std::string last = readWhole(d.path("gc.txt")) + readWhole(d.path("s.txt"));
    // The options repeat those of the last case above, because the text in last is what that case
    // left behind. Reordering the cases would mean changing the options here too.
    RunResult r = runDriver({"-t",
                             "2",
                             "--traverse_param",
                             "1000/100",
                             "-r",
                             f.ref,
                             "-i",
                             f.reads,
                             "--algo",
                             "InsertSizeMetricAlgo",
                             d.path("is.txt"),
                             "--algo",
                             "GCBias",
                             "--summary",
                             d.path("s2.txt"),
                             "--accum_level",
                             "SAMPLE,LIBRARY,READ_GROUP",
                             "--also_ignore_duplicates",
                             d.path("gc2.txt"),
                             "--algo",
                             "QualityYield",
                             d.path("qy.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(d.path("gc2.txt")) + readWhole(d.path("s2.txt")), last);

    std::string text = readWhole(f.ref);
    // The index still describes the whole file, so it promises bases that lie beyond the cut.
    writeWhole(d.path("cut.fa"), text.substr(0, text.size() * 2 / 3));
    writeWhole(d.path("cut.fa.fai"), readWhole(f.ref + ".fai"));
    std::string out = d.path("o.txt");
    // Faults found at set-up exit with 1. /dev/full opens without complaint and refuses the data
    // only when it is written out, so that failure comes late and exits with 255.
    expectFailures({
        {{"-r", f.ref, "-i", f.reads, "--algo", "GCBias", out}, 1, "GCBias: missing option --summary"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "GCBias", "--nope", "--summary", d.path("s.txt"), out},
         1,
         "GCBias: invalid option ?"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "GCBias", "--summary", "/nonexistent/gcs.txt", out},
         1,
         "Error: Failed to open file /nonexistent/gcs.txt, No such file or directory"},
        {{"-r", f.ref, "--algo", "GCBias", "--summary", d.path("s.txt"), out}, 1, "GCBias: missing bam input"},
        // Put in place last, the summary replaced the detail table with
        // exit 0.
        {{"-r", f.ref, "-i", f.reads, "--algo", "GCBias", "--summary", d.path("./o.txt"), out},
         1,
         "GCBias: summary file " + d.path("./o.txt") + " is the output file " + out},
        // Cut before its later contigs: refused as the reference opens.
        {{"-r", d.path("cut.fa"), "-i", f.reads, "--algo", "GCBias", "--summary", d.path("s.txt"), out},
         1,
         "Error: Invalid input file " + d.path("cut.fa.fai") + "\ncontig chr"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "GCBias", "--summary", "/dev/full", out},
         255,
         "GCBias: Failed to close file /dev/full: No space left on device"},
    });
    // The unwritable summary fails the run, and a failed run leaves no
    // output behind.
    struct stat st;
    // Each run in the list names out as its output, so one check at the end covers them all.
    EXPECT_EQ(stat(out.c_str(), &st), -1);
}

}  // namespace
