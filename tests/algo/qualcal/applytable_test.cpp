/*
 * Runs the driver in child processes to count a QualCal table from a BAM, apply it with -q through
 * ReadWriter and turn tables into plot rows; one test calls applyStaticLevels directly. The tests
 * share only the kit's path: those that write files use a ScratchDir of their own, where one
 * child's output is the next one's input. Order matters there: the table must be written before a
 * run names it after -q, and a BAM cut out by samtools is indexed before the driver reads it.
 * Results are compared as text, from samtools pipelines or split CSV lines.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "algo/qualcal/qualcaltestutil.h"
#include "algo/qualcal/readqualcal.h"
#include "algo/qualcal/recaltable.h"
#include "common/kit.h"
#include "common/peers.h"
#include "driver/driverchild.h"

namespace {

const std::string kKit = kitDir();

TEST(StaticLevels, MapToTheNearestLevel)
{
    // The map starts with each quality 0..93 standing for itself, so an entry that
    // applyStaticLevels leaves alone shows as unchanged.
    std::vector<uint8_t> identity(94);
    for (int q = 0; q < 94; ++q)
        identity[static_cast<size_t>(q)] = static_cast<uint8_t>(q);
    // Nearest is meant in error probability, not in quality distance: halfway between 10 (0.1) and
    // 20 (0.01) is 0.055, so 12 (0.063) goes to 10 and 13 (0.050) to 20. With several levels 6
    // acts as one more level below them: 7 falls to 6, and 9 does when rounding down. A single
    // level takes everything from 6 up, while 5 stays. The levels may come unsorted, and an empty
    // list changes nothing.
    struct Case {
        std::vector<int32_t> levels;
        bool down;
        int value, want;
    } cases[] = {
        {{10, 20, 30}, false, 6, 6},   {{10, 20, 30}, false, 7, 6},   {{10, 20, 30}, false, 8, 10},
        {{10, 20, 30}, false, 12, 10}, {{10, 20, 30}, false, 13, 20}, {{10, 20, 30}, false, 22, 20},
        {{10, 20, 30}, false, 23, 30}, {{10, 20, 30}, false, 60, 30}, {{30, 10, 20}, true, 9, 6},
        {{10, 20, 30}, true, 10, 10},  {{10, 20, 30}, true, 29, 20},  {{10, 20, 30}, true, 30, 30},
        {{20}, false, 5, 5},           {{20}, false, 6, 20},          {{20}, false, 40, 20},
        {{}, false, 40, 40},
    };
    for (const Case& c : cases) {
        // applyStaticLevels edits the map in place, so each case needs a fresh copy.
        std::vector<uint8_t> map = identity;
        applyStaticLevels(map, c.levels, c.down);
        EXPECT_EQ(map[static_cast<size_t>(c.value)], c.want) << c.value << (c.down ? " rounding down" : "");
    }
}

// Count, apply with -q through ReadWriter, and check every quality of the
// reads of a region against the table's rows (tests/algo/qualcal/apply_model.py).
TEST(ApplyTable, QualitiesEqualTheTableModelAndNothingElseChanges)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "dbsnp.vcf.gz");
    ScratchDir dir;
    const std::string ref = kKit + "/ref.fa", bam = kKit + "/sample.bam", table = dir.path("t.txt");
    // Counts all of chr3, more than the region rewritten below, with the dbsnp sites given as
    // known sites.
    ASSERT_EQ(runDriverChild({"-t", "8", "-r", ref, "-i", bam, "--interval", "chr3", "--algo", "QualCal", "-k",
                              kKit + "/dbsnp.vcf.gz", table},
                             dir.path("err.txt")),
              0)
        << readWhole(dir.path("err.txt"));
    // The same rewrite with one thread and with eight; r8.bam goes to the model, and r1.bam is
    // there to be compared with it.
    for (const char* threads : {"1", "8"}) {
        std::string out = dir.path(std::string("r") + threads + ".bam");
        ASSERT_EQ(runDriverChild({"-t", threads, "-r", ref, "-i", bam, "--interval", "chr3:1-12000", "-q", table,
                                  "--algo", "ReadWriter", out},
                                 dir.path("err.txt")),
                  0)
            << readWhole(dir.path("err.txt"));
    }
    int status = 0;
    std::string model = runCommand("/usr/bin/python3 " + qualcalTestFile("apply_model.py") + " " + table + " " + bam +
                                       " " + dir.path("r8.bam") + " chr3:1-12000",
                                   &status);
    ASSERT_EQ(status, 0) << model;
    // The newline after the 0 makes the match cover the whole number.
    EXPECT_NE(model.find(" differing 0\n"), std::string::npos) << model;
    // Threads do not change the result; only QUAL, BI and BD change.
    std::string one = runCommand("samtools view " + dir.path("r1.bam") + " | md5sum", &status);
    EXPECT_EQ(runCommand("samtools view " + dir.path("r8.bam") + " | md5sum"), one);
    // Drops column 11 (QUAL) and the BI and BD text fields, so what remains must equal the input's
    // records for the region, in the same order.
    std::string strip = " | cut -f 1-10,12- | sed -e 's/\\tB[ID]:Z:[^\\t]*//g' | md5sum";
    EXPECT_EQ(runCommand("samtools view " + dir.path("r8.bam") + strip, &status),
              runCommand("samtools view " + bam + " chr3:1-12000" + strip));
    // The counter-check: a run that rewrote no quality at all would pass the comparison above.
    EXPECT_NE(runCommand("samtools view " + dir.path("r8.bam") + " | cut -f 11 | md5sum"),
              runCommand("samtools view " + bam + " chr3:1-12000 | cut -f 11 | md5sum"));

    // Reads whose BI or BD is no text of their length (an array, a shorter
    // text) come out as the same reads without them: the rewrite of the old
    // field ran over the fields after it, and samtools refused the record.
    std::string plain = dir.path("plain.bam"), odd = dir.path("odd.bam");
    runCommand("samtools view -h " + bam + " chr3:1-3000 | samtools view -b -o " + plain + " - && samtools index " +
               plain);
    // Header lines pass unchanged and k numbers the reads: 1, 4, 7 get BI as an array, 2, 5, 8 get
    // a two-letter BD with XY behind it, and 3, 6, 9 stay as they are. XY shows whether the field
    // after the odd one survives.
    runCommand("samtools view -h " + plain +
               " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {k++}"
               " k%3==1{$0=$0\"\\tBI:B:I,7,8\"} k%3==2{$0=$0\"\\tBD:Z:AB\\tXY:i:3\"} {print}'"
               " | samtools view -b -o " +
               odd + " - && samtools index " + odd);
    for (const std::string& in : {plain, odd}) {
        ASSERT_EQ(runDriverChild({"-r", ref, "-i", in, "-q", table, "--algo", "ReadWriter", in + ".q.bam"},
                                 dir.path("err.txt")),
                  0)
            << readWhole(dir.path("err.txt"));
    }
    // XY was added to the odd file only, so it is taken out before the records are compared; the
    // count after that proves the driver kept it.
    std::string noXY = " | sed -e 's/\\tXY:i:3//'";
    EXPECT_EQ(runCommand("samtools view " + odd + ".q.bam" + noXY), runCommand("samtools view " + plain + ".q.bam"));
    EXPECT_EQ(runCommand("samtools view " + odd + ".q.bam | grep -c XY:i:3"),
              runCommand("samtools view " + odd + " | grep -c XY:i:3"));
}

// A table counted from rg1's reads has no rows for rg2: applied to both,
// it rewrites rg1's qualities only, and says that rg2's stay (they stayed
// without a word).
TEST(ApplyTable, ReadGroupsWithoutRowsAreNamed)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.bam", "dbsnp.vcf.gz");
    ScratchDir dir;
    const std::string ref = kKit + "/ref.fa", bam = kKit + "/sample.bam", table = dir.path("rg1.txt");
    const std::string rg1 = dir.path("rg1.bam"), out = dir.path("out.bam");
    // Keeping only rg1's reads is what leaves the table without rows for rg2; the full BAM applied
    // to below has both groups.
    runCommand("samtools view -b -r rg1 -o " + rg1 + " " + bam + " chr3:1-20000 && samtools index " + rg1);
    ASSERT_EQ(runDriverChild({"-r", ref, "-i", rg1, "--algo", "QualCal", table}, dir.path("err.txt")), 0)
        << readWhole(dir.path("err.txt"));
    ASSERT_EQ(
        runDriverChild({"-r", ref, "-i", bam, "--interval", "chr3:1-3000", "-q", table, "--algo", "ReadWriter", out},
                       dir.path("err.txt")),
        0)
        << readWhole(dir.path("err.txt"));
    // The run has already ended with status 0: missing rows bring a warning, not an error.
    EXPECT_NE(readWhole(dir.path("err.txt"))
                  .find("Warning: the QualCal table " + table +
                        " has no rows for read group rg2: its reads keep their qualities\n"),
              std::string::npos)
        << readWhole(dir.path("err.txt"));
    // Name and flag stand beside the qualities, so a difference points to one read of a pair.
    auto quals = [&](const std::string& file, const char* group) {
        return runCommand("samtools view -r " + std::string(group) + " " + file + " chr3:1-3000 | cut -f 1,2,11");
    };
    EXPECT_EQ(quals(out, "rg2"), quals(bam, "rg2"));
    EXPECT_NE(quals(out, "rg1"), quals(bam, "rg1"));
}

}  // namespace

namespace {

TEST(PlotReport, RowsHeaderOrderAndErrors)
{
    ScratchDir dir;
    AlignQualBase t;
    t.getRGId("rg", nullptr, "ILLUMINA");
    // Both qualities add to the same read-group and context-independent total, which reaches 2000
    // observations and 2 errors, while their quality and context cells stay apart; the report has
    // to join the two context cells into one CA row.
    for (int q : {20, 30}) {
        addCount(t, 0, t.blockOffset(EVENT_MISMATCH), 1000, 1);
        addCount(t, 0, t.qualityCell(EVENT_MISMATCH, q), 1000, 1);
        addCount(t, 0, t.contextCell(EVENT_MISMATCH, q, 1), 1000, 1);  // "CA"
    }
    // Cycle cells are keyed from zero with the maximum cycle, 500 here, added: -10 becomes 490 and
    // 10 becomes 510.
    for (int cycle : {2, 10, -2, -10})
        addCount(t, 0, t.cycleCell(EVENT_MISMATCH, 20, cycle + 500), 10, 0);
    // Insertions are keyed by the quality's character code: 78 is 'N', which the report shows as
    // 78 - 33 = 45.
    addCount(t, 0, t.blockOffset(EVENT_INSERTION), 100, 0);
    addCount(t, 0, t.qualityCell(EVENT_INSERTION, 78), 100, 0);
    writeRecalTable(t, dir.path("t.txt"), false);
    // One table serves as both --qcal and --after, so the rows differ by their last column; --qcal
    // is named first to show that the output order does not follow the command line.
    ASSERT_EQ(runDriverChild({"--algo", "QualCal", "--plot", "--qcal", dir.path("t.txt"), "--after", dir.path("t.txt"),
                              dir.path("plot.csv")},
                             dir.path("err.txt")),
              0)
        << readWhole(dir.path("err.txt"));
    std::vector<std::string> lines = splitLines(readWhole(dir.path("plot.csv")));
    // Stops here if rows are missing, since the checks below index up to lines[8].
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[0], "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                        "AverageReportedQuality,Accuracy,Recalibration");
    // Context first, the two reported qualities averaged in error space:
    // -10 log10((1000 x 0.01 + 1000 x 0.001) / 2000) = 22.60.
    EXPECT_EQ(lines[1].substr(0, 42), "rg,CA,Context,Base Substitution,2000,2.00,") << lines[1];
    // A plain mean of 20 and 30 would give 25.00 instead.
    EXPECT_NE(lines[1].find(",22.60,"), std::string::npos) << lines[1];
    // Cycles sorted as text, then the qualities (indel keys shown as qualities).
    EXPECT_EQ(lines[2].substr(0, 7), "rg,-10,");
    // As text -10 sorts before -2 and 10 before 2, and the minus sign comes before the digits.
    EXPECT_EQ(lines[3].substr(0, 6), "rg,-2,");
    EXPECT_EQ(lines[4].substr(0, 6), "rg,10,");
    EXPECT_EQ(lines[5].substr(0, 5), "rg,2,");
    EXPECT_EQ(lines[6].substr(0, 30), "rg,20,QualityScore,Base Substi");
    EXPECT_NE(lines[8].find("rg,45,QualityScore,Base Insertion,100,"), std::string::npos) << lines[8];
    // The tables come Before, After, QCal whatever the command-line order.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), ",After");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 5), ",QCal");
    // Option mixes the driver must refuse with status 1: no table to plot, --merge together with
    // --plot, and a reference given to a plot.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--algo", "QualCal", "--plot", dir.path("p.csv")}, "QualCal: no input for plot\n"},
        {{"--algo", "QualCal", "--plot", "--merge", dir.path("p.csv"), "x"},
         "QualCal: --merge and --plot options are mutally exclusive\n"},
        // Any reference the run can open: the repository's example (the kit may be absent).
        {{"-r", std::string(TV_SOURCE_DIR) + "/examples/ref.fa", "--algo", "QualCal", "--plot", "--after",
          dir.path("t.txt"), dir.path("p.csv")},
         "QualCal: --plot must not have input reference or bam files\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runDriverChild(c.args, dir.path("err.txt")), 1);
        EXPECT_NE(readWhole(dir.path("err.txt")).find(c.message), std::string::npos) << c.message;
    }
}

}  // namespace
