#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// The "ReadWriter" algorithm run as a user runs it: the built driver on
// BAMs made by make_reads.py, its outputs read back by samtools (and
// sambamba when installed) and compared with what samtools makes of the
// same inputs.

namespace {

TEST(ReadWriterRun, OneInputIsCopiedExactly)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string regions[] = {"chrA:1000-1001", "chrB:2999-3001", "chrC", "chrD:5900-6000"};
    const struct Case {
        const char* options;
    } cases[] = {
        {"-t 1"},
        {"-t 2 --traverse_param 1000/100"},
        {"-t 8 --traverse_param 1000/100 --temp_dir TMP"},
        {"-t 8 --traverse_param 2000/333"},
    };
    const std::string in = view(f.one);
    const std::string stats = runCommand("samtools idxstats " + quote(f.one));
    const std::string flags = runCommand("samtools flagstat " + quote(f.one));
    const std::string noSambamba = missingProgram("sambamba");
    const bool sambamba = noSambamba.empty();
    const std::string sambambaFlags = sambamba ? runCommand("sambamba flagstat " + quote(f.one) + " 2>/dev/null") : "";
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out = d.path("out" + std::to_string(k++) + ".bam");
        std::string options = c.options;
        size_t tmp = options.find("TMP");
        if (tmp != std::string::npos)
            options.replace(tmp, 3, quote(d.path("")));
        DriverRun r =
            driver(options + " -r " + quote(f.ref) + " -i " + quote(f.one) + " --algo ReadWriter " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        expectValidOutput(out);
        EXPECT_SAME_LINES(lines(view(out)), lines(in));
        EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), stats);
        EXPECT_EQ(runCommand("samtools flagstat " + quote(out)), flags);
        if (sambamba) {
            EXPECT_EQ(runCommand("sambamba flagstat " + quote(out) + " 2>/dev/null"), sambambaFlags);
        }
        // Region queries through our index find what samtools' finds.
        for (const std::string& region : regions)
            EXPECT_EQ(viewArgs("-X " + quote(out) + " " + quote(out + ".bai") + " " + region),
                      viewArgs(quote(f.one) + " " + region))
                << region;
    }
    // No part file is left beside the outputs or in the temporary directory.
    EXPECT_EQ(runCommand("find " + quote(d.path("")) + " -name '*.bam_*' -o -name 'job*' -type d"), "");
    SKIP_OR_FAIL_MISSING(noSambamba.empty() ? "" : "the sambamba comparison left out: " + noSambamba);
}

TEST(ReadWriterRun, TwoInputsMergeLikeSamtools)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    std::string out = d.path("merged.bam");
    DriverRun r = driver("-t 4 --traverse_param 1000/100 -r " + quote(f.ref) + " -i " + quote(f.a) + " -i " +
                         quote(f.b) + " --algo ReadWriter " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expectValidOutput(out);
    std::string peer = d.path("peer.bam");
    runCommand("samtools merge --write-index -o " + quote(peer) + " " + quote(f.a) + " " + quote(f.b) + " 2>/dev/null");
    EXPECT_SAME_LINES(sortedRecords(view(out)), sortedRecords(view(peer)));
    expectCoordinateOrder(out);
    // chrB is contig 0 in b.bam and 1 in a.bam; b.bam's mates on chrD keep
    // their contig.
    std::string mates = "awk '$3==\"chrB\" && $7==\"chrD\"' | wc -l";
    std::string fromB = runCommand("samtools view " + quote(f.b) + " | " + mates);
    EXPECT_NE(fromB, "0\n");
    EXPECT_EQ(runCommand("samtools view " + quote(out) + " | " + mates), fromB);
    EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), runCommand("samtools idxstats " + quote(peer)));
}

// Selections by the driver and the environment against samtools' own.
TEST(ReadWriterRun, SelectionsMatchSamtools)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    std::string bed = d.path("x.bed");
    // Two regions of one contig closer than a read length (reads start in
    // the gap and reach into the second), regions on shard cuts and at a
    // contig end.
    writeWhole(bed, "chrA\t2950\t3000\nchrA\t3060\t4001\nchrB\t0\t500\nchrC\t7990\t8000\nchrD\t999\t1001\n");
    writeWhole(d.path("padded.bed"), "chrA\t2920\t4031\nchrB\t0\t530\nchrC\t7960\t8000\nchrD\t969\t1031\n");
    struct Case {
        const char* name;
        std::string env;
        std::string driverOptions;
        std::string expected;
    } cases[] = {
        {"duplicates masked", "RW_SIMU_FILTER=1024", "", view(f.one, "-F 1024")},
        {"secondary and QC-failed masked", "RW_SIMU_FILTER=768", "", view(f.one, "-F 768")},
        {"mapping quality filter", "", "--read_filter MapQualFilter,min_map_qual=20", view(f.one, "-q 20")},
        {"filter and mask together", "RW_SIMU_FILTER=1024", "--read_filter MapQualFilter,min_map_qual=20",
         view(f.one, "-q 20 -F 1024")},
        {"intervals", "", "--interval " + quote(bed), view(f.one, "-M -L " + quote(bed))},
        {"padded intervals", "", "--interval " + quote(bed) + " --interval_padding 30",
         view(f.one, "-M -L " + quote(d.path("padded.bed")))},
        {"no unplaced reads", "", "--skip_no_coor",
         runCommand("samtools view " + quote(f.one) + " | awk -F'\\t' '$3!=\"*\"' | sed -e 's/\\tPG:Z:[^\\t]*//g'")},
    };
    // The fixture has masked reads among the unplaced ones too.
    EXPECT_NE(runCommand("samtools view -f 1024 " + quote(f.one) + " '*' | wc -l"), "0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = d.path("sel.bam");
        DriverRun r = driver("-t 3 --traverse_param 1000/100 -r " + quote(f.ref) + " -i " + quote(f.one) + " " +
                                 c.driverOptions + " --algo ReadWriter " + quote(out),
                             c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        expectValidOutput(out);
        EXPECT_SAME_LINES(lines(view(out)), lines(c.expected));
    }
}

TEST(ReadWriterRun, ShardRunsOverAPartitionHoldEachReadOnce)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const char* partition[] = {
        "--shard chrA:1-7000",
        "--shard chrA:7001-20000 --shard chrB:1-1000",
        "--shard chrB:1001-15000 --shard chrC --shard chrD:1-2999",
        "--shard chrD:3000-6000 --shard NO_COOR",
    };
    std::string all;
    int k = 0;
    for (const char* shard : partition) {
        SCOPED_TRACE(shard);
        std::string out = d.path("part" + std::to_string(k++) + ".bam");
        DriverRun r = driver("-t 2 --traverse_param 1000/100 -r " + quote(f.ref) + " -i " + quote(f.one) + " " + shard +
                             " --algo ReadWriter " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        expectValidOutput(out);
        expectCoordinateOrder(out);
        all += view(out);
    }
    EXPECT_SAME_LINES(sortedLines(all), sortedLines(view(f.one)));
}

// The BGZF blocks of a BAM after its first (header) block, whose @PG line
// holds the command line.
std::vector<std::string> blocksAfterHeader(const std::string& bam)
{
    std::string data = readWhole(bam);
    std::vector<std::string> blocks;
    for (size_t at = 0; at + 18 <= data.size();) {
        size_t size = (static_cast<unsigned char>(data[at + 16]) | static_cast<unsigned char>(data[at + 17]) << 8) + 1;
        if (at > 0)
            blocks.push_back(data.substr(at, size));
        at += size;
    }
    return blocks;
}

// -1 asks for the default level: the same blocks as level 6 and as no
// option at all.
TEST(ReadWriterRun, CompressionLevels)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    std::map<std::string, std::vector<std::string>> blocks;
    for (std::string level : {"", "-1", "6", "0"}) {
        SCOPED_TRACE(level);
        std::string out = d.path("out" + level + ".bam");
        std::string option = level.empty() ? "" : " --bam_compression " + level;
        DriverRun r =
            driver("-r " + quote(f.ref) + " -i " + quote(f.one) + " --algo ReadWriter" + option + " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_SAME_LINES(lines(view(out)), lines(view(f.one)));
        blocks[level] = blocksAfterHeader(out);
    }
    ASSERT_FALSE(blocks["6"].empty());
    EXPECT_TRUE(blocks["-1"] == blocks["6"]);
    EXPECT_TRUE(blocks[""] == blocks["6"]);
    EXPECT_FALSE(blocks["0"] == blocks["6"]);
}

TEST(ReadWriterRun, OutputChoicesAndFailures)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string inputs = "-r " + quote(f.ref) + " -i " + quote(f.one);
    struct Case {
        std::string words;
        int status;
        std::string message;  // in standard error; empty for a good run
    };
    std::vector<Case> cases = {
        // A name ending in .cram is written as BAM when the format says so.
        {inputs + " --algo ReadWriter --output_format bAm " + quote(d.path("x.cram")), 0, ""},
        // CRAM by the name's extension or by the format.
        {inputs + " --algo ReadWriter " + quote(d.path("c.cram")), 0, ""},
        {inputs + " --algo ReadWriter --output_format cram " + quote(d.path("y.bam")), 0, ""},
        {inputs + " --algo ReadWriter --output_format sam " + quote(d.path("z.bam")), 1,
         "ReadWriter: Invalid output_format sam\n"},
        {inputs + " --algo ReadWriter -", 1, "ReadWriter: Don't support using \"-\" as output file name\n"},
        {inputs + " --passthru --algo ReadWriter " + quote(d.path("p.bam")), 255,
         "Algo ReadWriter does not support non-traversal mode\n"},
        {inputs + " --algo ReadWriter", 1, "ReadWriter: missing output file\n"},
        {inputs + " --algo ReadWriter a.bam b.bam", 1, "ReadWriter: extra argument after output\n"},
        {inputs + " --algo ReadWriter --level 3 a.bam", 1, "ReadWriter: unknown option\n"},
        {"-r " + quote(f.ref) + " --algo ReadWriter " + quote(d.path("n.bam")), 1, "ReadWriter: missing bam input\n"},
        // An output in a folder that is missing: refused at set-up, naming
        // the output, before any read is fetched.
        {inputs + " --algo ReadWriter " + quote(d.path("missing/dir.bam")), 1,
         "Error: Failed to open file " + d.path("missing/dir.bam") + ", No such file or directory\n"},
    };
    // An output that is also an input is refused before the input is touched.
    const std::string copy = d.path("copy.bam");
    runCommand("cp " + quote(f.one) + " " + quote(copy) + " && cp " + quote(f.one + ".bai") + " " +
               quote(copy + ".bai"));
    cases.push_back({"-r " + quote(f.ref) + " -i " + quote(copy) + " --algo ReadWriter " + quote(copy), 1,
                     "Error: Output file " + copy + " is also an input of the run (" + copy + ")\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.message.empty())
            continue;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_SAME_LINES(lines(view(d.path("x.cram"))), lines(view(f.one)));
    expectSameCramRecords(f.one, d.path("c.cram"), f.ref, true);
    expectSameCramRecords(f.one, d.path("y.bam"), f.ref, true);
    EXPECT_EQ(runCommand("cmp " + quote(copy) + " " + quote(f.one) + " && echo same"), "same\n");
    EXPECT_EQ(runCommand("head -c 2 " + quote(d.path("x.cram")) + " | od -An -tx1"), " 1f 8b\n");
}

// Two runs on different inputs writing one output at once, again and
// again: the output is always one run's data with that run's index, the run
// that wrote it exited 0, and nothing else is left in the folder.
TEST(ReadWriterRun, ConcurrentRunsOnOneOutputNeverMix)
{
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string out = d.path("out.bam");
    const std::string records[2] = {view(f.a), view(f.b)};
    const std::string stats[2] = {runCommand("samtools idxstats " + quote(f.a)),
                                  runCommand("samtools idxstats " + quote(f.b))};
    const char* exe = getenv("TV_DRIVER");
    const std::string bin = quote(exe ? exe : std::string(TV_BINARY_DIR) + "/driver");
    const std::string run = bin + " -t 2 --traverse_param 2000/200 -r " + quote(f.ref) + " -i ";
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        int status = 0;
        std::string codes = runCommand("(" + run + quote(f.a) + " --algo ReadWriter " + quote(out) +
                                           " >/dev/null 2>&1; echo a $?) & (" + run + quote(f.b) +
                                           " --algo ReadWriter " + quote(out) + " >/dev/null 2>&1; echo b $?) & wait",
                                       &status);
        ASSERT_EQ(status, 0);
        std::string text = view(out);
        int which = text == records[0] ? 0 : text == records[1] ? 1 : -1;
        ASSERT_NE(which, -1) << "the output is neither input's records";
        EXPECT_NE(codes.find(std::string(which ? "b" : "a") + " 0\n"), std::string::npos) << codes;
        EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), stats[which]);
        EXPECT_EQ(runCommand("samtools view -c " + quote(out) + " chrB"),
                  runCommand("samtools view -c " + quote(which ? f.b : f.a) + " chrB"));
        EXPECT_EQ(runCommand("ls -A " + quote(d.path(""))), "out.bam\nout.bam.bai\n");
    }
}

}  // namespace
