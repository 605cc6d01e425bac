#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/kit.h"
#include "e2e/dedupfixture.h"

// "Dedup" run as a user runs it, after LocusCollector: the reads it marks
// against samtools markdup and sambamba markdup run live and Picard's
// committed list, the output equal to the input but for 0x400, the same
// output whatever the threads, steps and shards, and the failures a user
// meets.

namespace {

// The primary reads marked as duplicates: "QNAME<TAB>1|2", sorted.
std::string markedReads(const std::string& bam)
{
    return shell("samtools view -f 1024 -F 0x900 " + quote(bam) +
                 " | awk -F'\\t' '{ print $1 \"\\t\" (int($2 / 64) % 2 ? 1 : 2) }' | LC_ALL=C sort");
}

// Every record with 0x400 cleared (view() drops PG:Z).
std::string withoutDuplicateFlag(const std::string& bam)
{
    return shell("samtools view " + quote(bam) +
                 " | sed -e 's/\\tPG:Z:[^\\t]*//g' | awk -F'\\t' -v OFS='\\t' '{ if (int($2 / 1024) % 2) $2 -= 1024; "
                 "print }'");
}

struct DedupOutputs {
    std::string score, out;
};

// LocusCollector then Dedup on `input` with the options given to each.
DedupOutputs dedupRun(const ScratchDir& d, const std::string& input, const std::string& name,
                      const std::string& dedupOptions = "", const std::string& driverOptions = "-t 8",
                      const std::string& collectorOptions = "")
{
    DedupOutputs r{d.path(name + ".score.txt.gz"), d.path(name + ".bam")};
    DriverRun lc = driver(driverOptions + " -i " + quote(input) + " --algo LocusCollector " + collectorOptions + " " +
                          quote(r.score));
    EXPECT_EQ(lc.status, 0) << lc.err;
    DriverRun dd = driver(driverOptions + " -i " + quote(input) + " --algo Dedup --score_info " + quote(r.score) + " " +
                          dedupOptions + " " + quote(r.out));
    EXPECT_EQ(dd.status, 0) << dd.err;
    return r;
}

// Compares our marked reads with a peer's: the same number, and every
// difference inside a group whose best score sum is tied. The number of
// reads that differ goes to *differing.
void expectSameDuplicates(const std::string& ours, const std::string& peer, const std::set<std::string>& tied,
                          const std::string& peerName, size_t* differing = nullptr)
{
    SCOPED_TRACE(peerName);
    std::vector<std::string> a = lines(ours), b = lines(peer), diff;
    EXPECT_EQ(a.size(), b.size());
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
    for (const std::string& d : diff)
        EXPECT_TRUE(tied.count(d)) << d << " differs and is in no tied group";
    if (differing)
        *differing = diff.size();
}

std::set<std::string> tiedReads(const std::string& bam)
{
    std::vector<std::string> l = lines(dedupModel("ties " + quote(bam)));
    return std::set<std::string>(l.begin(), l.end());
}

TEST(DedupRun, PeersMarkTheSameReads)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    DedupOutputs r = dedupRun(d, f.slice, "ours");
    std::string ours = markedReads(r.out);
    ASSERT_GT(lines(ours).size(), 400u);
    std::set<std::string> tied = tiedReads(f.slice);

    std::string samtools = d.path("samtools.bam");
    shell("samtools collate -O -u " + quote(f.slice) + " | samtools fixmate -m -u - - | samtools sort -u - | " +
          "samtools markdup - " + quote(samtools));
    expectSameDuplicates(ours, markedReads(samtools), tied, "samtools markdup");

    std::string sambamba = d.path("sambamba.bam");
    shell("sambamba markdup -t 2 " + quote(f.slice) + " " + quote(sambamba) + " 2>/dev/null");
    expectSameDuplicates(ours, markedReads(sambamba), tied, "sambamba markdup");

    std::string picard = readWhole(std::string(TV_SOURCE_DIR) + "/tests/e2e/data/picard_dups.txt");
    size_t differing = 0;
    expectSameDuplicates(ours, picard, tied, "Picard MarkDuplicates", &differing);
    RecordProperty("reads_differing_in_tied_groups_picard", static_cast<int>(differing));
}

TEST(DedupRun, OnlyTheFlagChanges)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    for (const std::string& input : {f.slice, f.edges}) {
        SCOPED_TRACE(input);
        DedupOutputs r = dedupRun(d, input, "out");
        EXPECT_EQ(shell("samtools quickcheck -v " + quote(r.out) + " && echo ok"), "ok\n");
        EXPECT_NE(shell("samtools view -H " + quote(r.out)).find("@PG\tID:tarvesim-Dedup\t"), std::string::npos);
        EXPECT_SAME_LINES(lines(withoutDuplicateFlag(r.out)), lines(withoutDuplicateFlag(input)));
        std::string flagsIn = shell("samtools flagstat " + quote(input) + " | grep -v duplicates");
        EXPECT_EQ(shell("samtools flagstat " + quote(r.out) + " | grep -v duplicates"), flagsIn);
        expectCoordinateOrder(r.out);
    }
    // An input duplicate flag stays although nothing duplicates the pair.
    DedupOutputs r = dedupRun(d, f.edges, "edges");
    EXPECT_EQ(markedReads(r.out), "premarked\t1\npremarked\t2\n");
    // --rmdup leaves out what the marked output flags, that pair too (it
    // was written still flagged).
    DedupOutputs removed = dedupRun(d, f.edges, "edgesrm", "--rmdup");
    EXPECT_EQ(view(removed.out), view(r.out, "-F 1024"));
}

TEST(DedupRun, SameOutputWhateverTheSeams)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    DedupOutputs base = dedupRun(d, f.slice, "t8");
    const std::string reference = view(base.out);
    DedupOutputs one = dedupRun(d, f.slice, "t1", "", "-t 1");
    EXPECT_EQ(view(one.out), reference);
    for (const char* param : {"100000/1000", "1000000/100", "3000/250", "2500/2500"}) {
        SCOPED_TRACE(param);
        DedupOutputs p = dedupRun(d, f.slice, "p", "", std::string("-t 4 --traverse_param ") + param);
        EXPECT_SAME_LINES(lines(view(p.out)), lines(reference));
    }
    // Two shard runs over a partition (the unplaced reads in the second),
    // given the score-info files of both LocusCollector shard runs (a read's
    // far mate may lie in the other shard), hold the marked output together.
    const char* partition[] = {"--shard chr1:1-6000 --shard chr2",
                               "--shard chr1:6001-12000 --shard chr3 --shard NO_COOR"};
    std::string scores;
    for (int k = 0; k < 2; ++k) {
        const std::string score = d.path("s" + std::to_string(k) + ".score.txt.gz");
        ASSERT_EQ(driver(std::string("-t 2 ") + partition[k] + " -i " + quote(f.slice) + " --algo LocusCollector " +
                         quote(score))
                      .status,
                  0);
        scores += " --score_info " + quote(score);
    }
    std::string joined;
    for (const char* shards : partition) {
        const std::string out = d.path("s.bam");
        DriverRun r = driver(std::string("-t 2 --traverse_param 3000/500 ") + shards + " -i " + quote(f.slice) +
                             " --algo Dedup" + scores + " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        joined += view(out);
    }
    EXPECT_SAME_LINES(sortedLines(joined), sortedLines(reference));
    // --rmdup writes the marked output without its duplicates.
    DedupOutputs removed = dedupRun(d, f.slice, "rm", "--rmdup");
    EXPECT_EQ(view(removed.out), view(base.out, "-F 1024"));
    EXPECT_NE(view(removed.out), reference);
    // No part or temporary file is left.
    EXPECT_EQ(shell("find " + quote(d.path("")) +
                    " -mindepth 1 ! -name '*.bam' ! -name '*.bai' ! -name '*.gz' ! "
                    "-name '*.tbi'"),
              "");
}

TEST(DedupRun, IntervalsWriteEachOverlappingReadOnce)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    // Gaps of 150 bases: reads start in them and reach into the next
    // interval.
    writeWhole(d.path("list.bed"), "chr1\t1000\t3000\nchr1\t3150\t6000\nchr2\t500\t4000\nchr3\t0\t8000\n");
    std::string score = d.path("score.txt.gz"), out = d.path("out.bam");
    ASSERT_EQ(driver("-i " + quote(f.slice) + " --algo LocusCollector " + quote(score)).status, 0);
    DriverRun r =
        driver("-t 4 --traverse_param 1000/200 -r " + quote(f.sliceRef) + " -i " + quote(f.slice) + " --interval " +
               quote(d.path("list.bed")) + " --algo Dedup --score_info " + quote(score) + " " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = shell("samtools view -L " + quote(d.path("list.bed")) + " " + quote(f.slice) +
                                 " | sed -e 's/\\tPG:Z:[^\\t]*//g'");
    EXPECT_SAME_LINES(lines(withoutDuplicateFlag(out)), lines(expected));
}

TEST(DedupRun, HelpAndFailures)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    DriverRun help = driver("-h --algo Dedup");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.err.find("Usage for Dedup:\n  driver -i input.bam [driver_options] \\\n         --algo Dedup "
                            "--score_info score.txt[.gz] [algo_options] output.bam\n\nOptions for Dedup:\n"),
              std::string::npos)
        << help.err;
    for (const char* row : {"--bam_compression", "--output_format", "--cram_write_options", "--optical_dup_pix_dist",
                            "--rmdup", "--score_info"})
        EXPECT_NE(help.err.find(row), std::string::npos) << row;
    EXPECT_EQ(help.err.find("--readahead"), std::string::npos);

    std::string score = d.path("score.txt.gz");
    ASSERT_EQ(driver("-i " + quote(f.slice) + " --algo LocusCollector " + quote(score)).status, 0);
    // A score-info file whose lines have five INFO fields, and one whose
    // lines are damaged, both sorted and indexed.
    std::string old = d.path("old.txt.gz"), bad = d.path("bad.txt.gz");
    shell("zcat " + quote(score) +
          " | awk -F'\\t' -v OFS='\\t' '/^#/ { print; next } { sub(/;[^;]*$/, \"\", $8); "
          "print }' | bgzip > " +
          quote(old) + " && tabix -p vcf " + quote(old));
    shell("zcat " + quote(score) +
          " | awk -F'\\t' -v OFS='\\t' '/^#/ { print; next } { $8 = \"1;2;3\"; print }' | "
          "bgzip > " +
          quote(bad) + " && tabix -p vcf " + quote(bad));
    // Lines with a score or a flag word LocusCollector cannot write, which
    // were cut to 32 bits or taken as they were.
    const std::string big = d.path("big.txt.gz"), neg = d.path("neg.txt.gz");
    for (const auto& v : {std::make_pair(big, "f[3] = \"99999999999999\""), std::make_pair(neg, "f[4] = -5")})
        shell("zcat " + quote(score) + " | awk -F'\\t' -v OFS='\\t' '/^#/ { print; next } { split($8, f, \";\"); " +
              v.second + "; $8 = f[1]; for (k = 2; k <= 6; ++k) $8 = $8 \";\" f[k]; print }' | bgzip > " +
              quote(v.first) + " && tabix -p vcf " + quote(v.first));
    const std::string in = "-i " + quote(f.slice);
    const std::string out = quote(d.path("o.bam"));
    const std::string si = " --score_info " + quote(score);
    const struct Case {
        std::string words;
        int status;
        std::string message, also = "";
    } cases[] = {
        {in + " --algo Dedup --fun other" + si + " " + out, 1, "Dedup: unknown function other"},
        {in + " --algo Dedup" + si, 1, "Dedup: missing output file"},
        {in + " --algo Dedup" + si + " " + out + " more.bam", 1, "Dedup: extra argument after output"},
        // Without inputs the run is of the non-traversal kind: the output
        // finds no reads when it is opened.
        {"--algo Dedup" + si + " " + out, 255, "Dedup: missing bam input"},
        {in + " --algo Dedup " + out, 1, "Dedup: missing score_info file"},
        {in + " --algo Dedup --rmdupp" + si + " " + out, 1, "Dedup: unknown option"},
        {in + " --algo Dedup --optical_dup_pix_dist x" + si + " " + out, 1, "Dedup: invalid optical_dup_pix_dist x"},
        {in + " --algo Dedup --score_info " + quote(d.path("none.txt.gz")) + " " + out, 1, d.path("none.txt.gz")},
        {in + " --algo Dedup --score_info " + quote(old) + " " + out, 255,
         "Dedup: score_info format changed. Please rerun algo LocusCollector."},
        // The line after the message names the file, the record and the
        // cause.
        {in + " --algo Dedup --score_info " + quote(bad) + " " + out, 255,
         "Dedup: score info fie is in incorrect format or corrupted\nDedup: score_info file " + bad + ", record at chr",
         ": its INFO has 3 fields separated by ';', not 6\n"},
        {in + " --algo Dedup --score_info " + quote(big) + " " + out, 255,
         "Dedup: score info fie is in incorrect format or corrupted\nDedup: score_info file " + big,
         ": the score '99999999999999' is out of range\n"},
        {in + " --algo Dedup --score_info " + quote(neg) + " " + out, 255, "Dedup: score_info file " + neg,
         ": the flag word '-5' is out of range\n"},
        // The metrics and duplicate-name outputs are checked with the read
        // output before the run: a missing folder failed only once every
        // read was written (status 255), and a metrics or names file that
        // was the score file, or the metrics file that was the read output,
        // replaced it with exit 0.
        {in + " --algo Dedup" + si + " --metrics " + quote(d.path("none/m.txt")) + " " + out, 1,
         "Error: Failed to open file " + d.path("none/m.txt") + ", No such file or directory"},
        {in + " --algo Dedup" + si + " --metrics " + quote(score) + " " + out, 1,
         "Error: Output file " + score + " is also an input of the run (" + score + ")"},
        {in + " --algo Dedup" + si + " --output_dup_read_name " + quote(score), 1,
         "Error: Output file " + score + " is also an input of the run (" + score + ")"},
        {in + " --algo Dedup" + si + " --metrics " + out + " " + out, 1,
         "Dedup: metrics file " + d.path("o.bam") + " is the output file " + d.path("o.bam")},
        // The CRAM options are refused while the algorithm is built, as
        // ReadWriter refuses them (status 255 once the run had begun).
        {"-r " + quote(f.sliceRef) + " " + in + " --algo Dedup" + si + " --cram_write_options version=9.9 " +
             quote(d.path("o.cram")),
         1, "Error: cram_write_options: Invalid version value 9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.also), std::string::npos) << r.err;
        EXPECT_EQ(shell("ls " + quote(d.path(""))),
                  "bad.txt.gz\nbad.txt.gz.tbi\nbig.txt.gz\nbig.txt.gz.tbi\nneg.txt.gz\nneg.txt.gz.tbi\nold.txt.gz\n"
                  "old.txt.gz.tbi\nscore.txt.gz\nscore.txt.gz.tbi\n");
    }
    // A score-info file made from other inputs would find nothing and mark
    // fewer reads: its header names those inputs, and it is refused.
    std::string other = d.path("other.txt.gz");
    ASSERT_EQ(driver("-i " + quote(f.edges) + " --algo LocusCollector --score_info_reduce 0 " + quote(other)).status,
              0);
    DriverRun r = driver(in + " --algo Dedup --score_info " + quote(other) + " " + out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Dedup: score_info file " + other + " was written from other inputs"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::ifstream(d.path("o.bam")).good());
    // A CRAM output holds the records of the same run's BAM output.
    const std::string cram = d.path("o.cram");
    DriverRun rc = driver("-r " + quote(f.sliceRef) + " " + in + " --algo Dedup" + si + " " + out + " --algo Dedup" +
                          si + " " + quote(cram));
    ASSERT_EQ(rc.status, 0) << rc.err;
    expectSameCramRecords(d.path("o.bam"), cram, f.sliceRef, true);
}

// The bench kit's small sample as a new user runs it: 15,813 reads marked,
// as every peer marks (../shared/bench/README.md), the same as sambamba but
// for tied groups.
TEST(DedupRun, BenchSampleMarksWhatPeersMark)
{
    REQUIRE_KIT("sample.bam");
    std::string sample = kitPath("sample.bam");
    ScratchDir d;
    DedupOutputs r = dedupRun(d, sample, "small");
    EXPECT_EQ(shell("samtools view -c -f 1024 " + quote(r.out)), "15813\n");
    std::string sambamba = d.path("sambamba.bam");
    shell("sambamba markdup -t 4 " + quote(sample) + " " + quote(sambamba) + " 2>/dev/null");
    size_t differing = 0;
    expectSameDuplicates(markedReads(r.out), markedReads(sambamba), tiedReads(sample), "sambamba markdup", &differing);
    RecordProperty("reads_differing_in_tied_groups_sambamba", static_cast<int>(differing));
}

}  // namespace
