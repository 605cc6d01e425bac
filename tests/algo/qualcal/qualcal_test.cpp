/*
 * Tests how QualCal count tables are written, read back and merged, and how the command line
 * reports bad input. Tables are built in memory and saved with writeRecalTable, as a partial when
 * its last argument is true and as a finished table when it is false. The driver then runs on them
 * in a child process, and its exit status, messages and output file are compared with what is
 * expected. The final test uses the table class directly, in a child of its own, because it lowers
 * a memory limit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "algo/qualcal/alignqualbase.h"
#include "algo/qualcal/qualcaltestutil.h"
#include "algo/qualcal/recaltable.h"
#include "common/childprocess.h"
#include "driver/driverchild.h"

namespace {

// Partials of one configuration: the same read groups, counts of their own.
AlignQualBase randomPartial(std::mt19937_64& rng, bool withCounts1)
{
    AlignQualBase t;
    t.setMaxCycle(151);
    // a1 and a2 share the PU lane1 and therefore one set of counts, slot 0. b has no PU, so it is
    // kept under its own ID in slot 1.
    t.getRGId("a1", "lane1", "ILLUMINA");
    t.getRGId("a2", "lane1", "ILLUMINA");
    t.getRGId("b", nullptr, "LS454");
    t.getRGId("c", nullptr, "PACBIO");
    fillRandom(t, 0, rng, 500);
    // Without this, slot 1 stays empty, which gives a partial where a read group has no counts at
    // all.
    if (withCounts1)
        fillRandom(t, 1, rng, 50);
    fillRandom(t, 2, rng, 20);
    return t;
}

// The expected texts pin the file format itself, since the JSON comes from a Python reader and not
// from the code that wrote the partial.
TEST(QualCalPartial, PythonReaderReadsOurPartial)
{
    ScratchDir dir;
    std::mt19937_64 rng(50);
    AlignQualBase t = randomPartial(rng, false);
    std::string path = dir.path("part.bin");
    writeRecalTable(t, path, true);
    std::string json = runModel("partial " + path, "", dir);
    // Field by field: arguments, layout, one record per read group (none
    // for the group without counts), aliases in key order.
    std::string cells = std::to_string(t.readGroupCells());
    // The block sizes are asked of the table, while the closing -151 and 151 follow from
    // setMaxCycle(151).
    EXPECT_NE(json.find("\"layout\": [94, " + std::to_string(t.blockCells(0)) + ", " + std::to_string(t.blockCells(1)) +
                        ", " + std::to_string(t.blockCells(2)) + ", 6, 1598, 6110, -151, 151]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"maximum_cycle_value\": 151"), std::string::npos);
    EXPECT_NE(json.find("\"aliases\": {\"PUlane1\": [\"a1\", \"a2\"], \"RGb\": [\"b\"]}"), std::string::npos) << json;
    int64_t obs = 0, err = 0;
    // The JSON gives one total per read group record, so the cells of slot 0 are added up to match
    // it.
    for (int64_t i = 0; i < t.readGroupCells(); ++i) {
        obs += t.existingCells(0)[i].observations;
        err += t.existingCells(0)[i].errors;
    }
    // This text spans several fields, so it matches only while they are printed in the order
    // cells, emp, err, est, key.
    EXPECT_NE(json.find("{\"cells\": " + cells + ", \"emp\": [-1.0], \"err\": " + std::to_string(err) +
                        ", \"est\": 0.0, \"key\": \"PUlane1\""),
              std::string::npos)
        << json.substr(0, 400);
    EXPECT_NE(json.find("\"obs\": " + std::to_string(obs)), std::string::npos);
    EXPECT_NE(json.find("\"groups\": [{"), std::string::npos);
    // A null followed by a record shows that the empty slot keeps its place and does not shift the
    // one after it.
    EXPECT_NE(json.find("null, {\"cells\""), std::string::npos) << "no empty record for the read group without counts";
}

// Adding the parts in memory and merging them through files must give identical bytes, for two to
// five parts.
TEST(QualCalMerge, MergeEqualsTheTableOfTheSummedCounts)
{
    std::mt19937_64 rng(51);
    for (int files = 2; files <= 5; ++files) {
        SCOPED_TRACE(files);
        ScratchDir dir;
        AlignQualBase sum = randomPartial(rng, false);
        // Drops the random counts and puts back one empty slot per read group, so sum keeps the
        // configuration but starts from nothing.
        sum.counts.clear();
        sum.counts.resize(sum.readGroups.size());
        std::vector<std::string> args = {"--algo", "QualCal", "--merge", dir.path("merged.txt")};
        for (int i = 0; i < files; ++i) {
            // Only the second part has counts in slot 1, so the merge has to combine parts that
            // lack a read group's counts with one that has them.
            AlignQualBase part = randomPartial(rng, i == 1);
            std::string path = dir.path("part" + std::to_string(i));
            writeRecalTable(part, path, true);
            args.push_back(path);
            sum.addPartialCounts(part.counts);
        }
        ASSERT_EQ(runDriverChild(args, dir.path("err.txt")), 0) << readWhole(dir.path("err.txt"));
        writeRecalTable(sum, dir.path("direct.txt"), false);
        std::string merged = readWhole(dir.path("merged.txt"));
        // The size check stops two nearly empty files from passing as equal. Comparing inside
        // EXPECT_TRUE keeps a failure from printing both tables in full.
        EXPECT_GT(merged.size(), 100000u);
        EXPECT_TRUE(merged == readWhole(dir.path("direct.txt")));
    }
}

// Every case must end with status 1, its own message and no output file. Where inputs are given,
// the bad one follows the good partial a, so having a usable first part must not be enough to get
// a table.
TEST(QualCalMerge, UnusablePartialsStopTheRunWithoutATable)
{
    ScratchDir dir;
    std::mt19937_64 rng(52);
    AlignQualBase a = randomPartial(rng, true);
    writeRecalTable(a, dir.path("a"), true);
    std::string whole = readWhole(dir.path("a"));
    writeWhole(dir.path("cut"), whole.substr(0, whole.size() / 2));
    AlignQualBase other = randomPartial(rng, true);
    other.setMaxCycle(100);
    // The counts were made for a maximum cycle of 151, so they are discarded before slot 0 is
    // filled again under 100. The resulting file is complete but disagrees with a in its
    // configuration.
    other.counts.clear();
    other.counts.resize(other.readGroups.size());
    fillRandom(other, 0, rng, 10);
    writeRecalTable(other, dir.path("other"), true);
    writeRecalTable(a, dir.path("finished"), false);
    struct Case {
        std::vector<std::string> inputs;
        std::string message;
    } cases[] = {
        {{dir.path("a"), dir.path("cut")}, "File " + dir.path("cut") + " terminated unexpectedly\n"},
        {{dir.path("a"), dir.path("missing")}, "Failed to open file " + dir.path("missing")},
        // A whole run's table in place of a part is named as such.
        {{dir.path("a"), dir.path("finished")},
         "File " + dir.path("finished") + " terminated unexpectedly\nQualCal: " + dir.path("finished") +
             " is a finished recalibration table, not the partial table of a --shard run"},
        {{dir.path("a"), dir.path("other")}, "File " + dir.path("other") + " does not match the partial tables"},
        {{}, "QualCal: no partial files for merge\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"--algo", "QualCal", "--merge", dir.path("out.txt")};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        EXPECT_EQ(runDriverChild(args, dir.path("err.txt")), 1);
        std::string err = readWhole(dir.path("err.txt"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(access(dir.path("out.txt").c_str(), F_OK), 0) << "a table was written";
    }
}

TEST(QualCal, ConstructionTextsAndUsage)
{
    ScratchDir dir;
    std::string ref = dir.path("ref.fa");
    writeWhole(ref, ">chr1\nACGTACGTAC\n");
    int status = 0;
    runCommand("samtools faidx " + ref, &status);
    ASSERT_EQ(status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--algo", "QualCal", "--bogus", "o.txt"}, "QualCal: unknown option\n"},
        {{"--algo", "QualCal", "--merge"}, "QualCal: missing output file\n"},
        {{"--algo", "QualCal", "o.txt", "p.txt"}, "QualCal: extra argument after output\n"},
        {{"--algo", "QualCal", "o.txt"},
         "QualCal: --merge or --plot option is expected, or missing input reference and bam files\n"},
        {{"-r", ref, "--algo", "QualCal", "--merge", "o.txt", "p"},
         "QualCal: --merge must not have input reference or bam files\n"},
        {{"--algo", "QualCal", "--cycle_val_max", "0", "o.txt"}, "QualCal: invalid cycle_val_max 0\n"},
        {{"--algo", "QualCal", "--cycle_val_max", "9999999999", "o.txt"},
         "QualCal: invalid cycle_val_max 9999999999\n"},
    };
    // Several cases also lack reference and bam files, yet must report their own error, so the
    // options have to be checked before the inputs. 9999999999 is above the 32-bit maximum of
    // 2147483647; cut to 32 bits it would become 1410065407 and pass for a positive cycle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(runDriverChild(c.args, dir.path("err.txt")), 1);
        std::string err = readWhole(dir.path("err.txt"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Asking for help is a success, so the status is 0, and the text describes calibration mode
    // alone, without --merge.
    EXPECT_EQ(runDriverChild({"-h", "--algo", "QualCal"}, dir.path("err.txt")), 0);
    std::string usage = readWhole(dir.path("err.txt"));
    EXPECT_NE(usage.find("Usage for QualCal (calibration mode):\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("--known_sites"), std::string::npos);
    EXPECT_NE(usage.find("--cycle_val_max"), std::string::npos);
    EXPECT_EQ(usage.find("--merge"), std::string::npos);
}

TEST(QualCalMerge, PrintsTheLargestErrorCountWhenAsked)
{
    ScratchDir dir;
    AlignQualBase t;
    t.getRGId("x", nullptr, "ILLUMINA");
    // Two cells get the same count. The expected 1234, and not 2469, means the largest single cell
    // is reported and not a sum. 1234.75 loses its fraction, and 1234 takes 11 bits because it
    // lies between 1024 and 2047.
    addCount(t, 0, t.qualityCell(0, 20), 5000, 1234.75);
    addCount(t, 0, t.blockOffset(0), 5000, 1234.75);
    writeRecalTable(t, dir.path("p"), true);
    int rc = runDriverChild({"--algo", "QualCal", "--merge", dir.path("o.txt"), dir.path("p")}, dir.path("err.txt"),
                            [] { setenv("QualCal_print_max_error", "", 1); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(readWhole(dir.path("err.txt")).find("maxError = 1234, 11 bits\n"), std::string::npos)
        << readWhole(dir.path("err.txt"));
}

}  // namespace

// Counts that cannot be mapped name the read group by its IDs (with the PU
// they share), not by the key "PU..." the counts are kept under. Run in a
// child whose address space is held at what it has mapped.
TEST(QualCalTable, UnmappableCountsNameTheReadGroups)
{
    // The returned number becomes the child's status: 2 if the limit could not be set, 3 if a
    // mapping succeeded after all, 0 if both failed as wanted. The hard limit is lowered too,
    // which an unprivileged process cannot undo, so this must not run in the test process.
    const ChildResult r = runInChild([] {
        AlignQualBase t;
        t.setMaxCycle(151);
        t.getRGId("a1", "u183", "ILLUMINA");
        t.getRGId("a2", "u183", "ILLUMINA");
        t.getRGId("b", nullptr, "ILLUMINA");
        long pages = 0;
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            // The first number in statm is the total mapped size in pages; 0 marks a failed read
            // and ends the child with status 2.
            if (fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            fclose(f);
        }
        // Leaves 1 MiB above the present size, so small allocations such as the error text still
        // work while the counts do not fit.
        const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        const struct rlimit limit = {held, held};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
        // Slot 0 belongs to a1 and a2 together, slot 1 to b, so the two messages cover a shared PU
        // and a read group without one.
        for (int rg : {0, 1}) {
            try {
                t.cells(rg);
                return 3;
            } catch (const std::runtime_error& e) {
                fprintf(stderr, "%s", e.what());
            }
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bytes for the counts of read group a1 and a2 (PU u183): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes for the counts of read group b: "), std::string::npos) << r.err;
    // The wanted text has a space, "PU u183", so this search finds only the internal key.
    EXPECT_EQ(r.err.find("PUu183"), std::string::npos) << r.err;
}
