/*
 * Drives the built command-line tool through its Dedup options and checks exit status, stderr and
 * the files it leaves. Where duplicates are found or mates repaired, a LocusCollector run comes
 * first, because Dedup reads the score file it writes; marking from a name list needs no such
 * file. The input BAMs come from the shared DedupFixture, while outputs go to a ScratchDir of the
 * test's own, so the tests do not depend on one another's files. Results are judged against a
 * committed metrics file, against samtools, mdb_dump and bgzip, or against a second run of the
 * tool that must agree with the first.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/dedupfixture.h"

// Dedup's metrics, mate fixing and duplicate names, run as a user runs
// them: the metrics against Picard's committed file, shard runs merged, a
// seeded damage of the slice's mate information repaired, and the names
// written, read back by mdb_dump and used to mark a later run.

namespace {

// Finds the table by its column heading and returns the line below it, so anything a file holds
// before the heading does not matter.
std::string metricsRow(const std::string& text)
{
    std::vector<std::string> l = lines(text);
    // The bound i + 1 < size keeps l[i + 1] valid when the heading is the last line, and also
    // holds for empty text, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < l.size(); ++i)
        if (l[i].compare(0, 8, "LIBRARY\t") == 0)
            return l[i + 1];
    // Reached when there is no heading or nothing follows it; field() on this empty row gives an
    // empty string for any column.
    return "";
}

TEST(DedupMetricsRun, AgainstPicardAndMergedFromShards)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string score = d.path("score.txt.gz"), metrics = d.path("m.txt");
    // Both the whole run and the shard runs below read this one score file, so it has to exist
    // before any Dedup run.
    ASSERT_EQ(driver("-t 8 -i " + quote(f.slice) + " --algo LocusCollector " + quote(score)).status, 0);
    DriverRun r = driver("-t 8 -i " + quote(f.slice) + " --algo Dedup --score_info " + quote(score) + " --metrics " +
                         quote(metrics) + " " + quote(d.path("out.bam")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours = readWhole(metrics);
    std::string picard = readWhole(std::string(TV_SOURCE_DIR) + "/tests/e2e/data/picard.metrics");
    // Our file must start with the heading at offset 0, whereas Picard's is searched for it, since
    // other lines may come first. If the committed file had no heading, find() would return npos
    // and substr() would throw.
    EXPECT_EQ(ours.substr(0, 216), picard.substr(picard.find("LIBRARY\t"), 216));
    std::string a = metricsRow(ours), b = metricsRow(picard);
    // Examined, unmapped and duplicate counts equal.
    for (int k : {0, 1, 2, 3, 4, 5, 6})
        EXPECT_EQ(field(a, k), field(b, k)) << "column " << k;
    // Optical duplicates and the size estimate follow from the same pairs
    // and differ by the few groups whose optical clusters the tools cut
    // differently.
    double opticalOurs = atof(field(a, 7).c_str()), opticalPicard = atof(field(b, 7).c_str());
    // The tolerance scales with Picard's count: for 200 optical duplicates, 196 to 204 pass.
    EXPECT_NEAR(opticalOurs, opticalPicard, 0.02 * opticalPicard);
    double sizeOurs = atof(field(a, 9).c_str()), sizePicard = atof(field(b, 9).c_str());
    // Half a percent either way: an estimate of 100000 accepts 99500 to 100500.
    EXPECT_NEAR(sizeOurs, sizePicard, 0.005 * sizePicard);

    // Two shard runs write the partial form; their merge is the table.
    std::string p1 = d.path("p1.txt"), p2 = d.path("p2.txt");
    // The two runs split the input without overlap: chr2 is cut between 5000 and 5001, and NO_COOR
    // puts the reads without a coordinate in the second run. A region given to both runs would be
    // counted twice in the merge.
    for (const auto& run : {std::make_pair(p1, std::string("--shard chr1 --shard chr2:1-5000")),
                            std::make_pair(p2, std::string("--shard chr2:5001-12000 --shard chr3 --shard NO_COOR"))}) {
        DriverRun s = driver("-t 4 -i " + quote(f.slice) + " " + run.second + " --algo Dedup --score_info " +
                             quote(score) + " --metrics " + quote(run.first) + " " + quote(d.path("part.bam")));
        ASSERT_EQ(s.status, 0) << s.err;
        std::string part = readWhole(run.first);
        // The 14 characters are "#LIBRARY lib1" and its newline. The blank after LIBRARY keeps
        // this line from matching the next check, which looks for LIBRARY followed by a tab, the
        // heading of the finished table.
        EXPECT_EQ(part.compare(0, 14, "#LIBRARY lib1\n"), 0) << part;
        EXPECT_EQ(part.find("LIBRARY\t"), std::string::npos);
    }
    std::string merged = d.path("merged.txt");
    // The first name after --merge is the output and the rest are the partial files. No -i is
    // given, as merging refuses input BAMs.
    DriverRun m = driver("--algo Dedup --merge " + quote(merged) + " " + quote(p1) + " " + quote(p2));
    ASSERT_EQ(m.status, 0) << m.err;
    // The whole text is compared, so the merge has to reproduce the derived columns too and not
    // just the summed counts.
    EXPECT_EQ(readWhole(merged), ours);
}

TEST(DedupMateFixRun, RepairsTheDamage)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string damaged = d.path("damaged.bam");
    // The script's output is kept as the expected answer: it must be three numbers parted by
    // blanks and ended by a newline, the form the awk below prints.
    std::string injected =
        shell("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/corrupt_mates.py") + " " +
              quote(f.slice) + " " + quote(damaged) + " 7");
    std::string score = d.path("score.txt.gz"), out = d.path("fixed.bam");
    // The scores are collected from the damaged BAM, with --fixmate, so that they belong to the
    // same input the Dedup run reads.
    ASSERT_EQ(driver("-t 8 -i " + quote(damaged) + " --algo LocusCollector --fixmate " + quote(score)).status, 0);
    DriverRun r = driver("-t 8 -i " + quote(damaged) + " --algo Dedup --fun fixmate --fixisize --score_info " +
                         quote(score) + " " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // The counts are picked out of the run's stderr by their first word. Using printf '%s' passes
    // that text on without acting on percent signs or backslashes in it, and adding 0 makes a
    // count that was not reported print as 0 instead of as an empty field.
    std::string counts = shell("printf '%s' " + shellWord(r.err) +
                               " | awk '$1 == \"U_errors\" { u = $2 } $1 == \"R_errors\" { r = $2 } "
                               "$1 == \"isize_errors\" { i = $2 } END { print u + 0, r + 0, i + 0 }'");
    EXPECT_EQ(counts, injected);
    // Flags and lengths are back to the aligner's on (nearly) every read.
    std::string cols = " | awk -F'\\t' '{ print $1, $2, $9 }' | LC_ALL=C sort";
    // Flag mask 0x900 leaves out secondary (0x100) and supplementary (0x800) records. Byte-order
    // sorting by name, then flag, lines both files up, so that equal indexes below mean the same
    // read.
    std::vector<std::string> fixed = lines(shell("samtools view -F 0x900 " + quote(out) + cols));
    std::vector<std::string> original = lines(shell("samtools view -F 0x900 " + quote(f.slice) + cols));
    // Has to stop the test on a mismatch, because the loop indexes both lists by the size of the
    // first.
    ASSERT_EQ(fixed.size(), original.size());
    size_t same = 0;
    for (size_t i = 0; i < fixed.size(); ++i)
        same += fixed[i] == original[i];
    // Integer arithmetic rounds the limit down: of 10000 records 9990 must agree, of 500 records
    // 499.
    EXPECT_GE(same, fixed.size() * 999 / 1000) << firstDifference(fixed, original);
}

TEST(DedupNamesRun, NamesWrittenReadBackAndUsed)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string score = d.path("score.txt.gz");
    ASSERT_EQ(driver("-t 8 -i " + quote(f.slice) + " --algo LocusCollector " + quote(score)).status, 0);
    std::string marked = d.path("marked.bam");
    ASSERT_EQ(
        driver("-t 8 -i " + quote(f.slice) + " --algo Dedup --score_info " + quote(score) + " " + quote(marked)).status,
        0);
    // Bit 1024 (0x400) is the duplicate flag. Mates share a name, so sort -u reduces a marked pair
    // to one line, as a name list holds it.
    std::string expected = shell("samtools view -f 1024 " + quote(marked) + " | cut -f1 | LC_ALL=C sort -u");
    // Guards the comparisons below against passing on an empty or tiny set of names.
    ASSERT_GT(lines(expected).size(), 100u);
    // The same names are written as plain text, as BGZF text and as an LMDB file, the form
    // following from the file name's ending.
    for (const char* name : {"dups.txt", "dups.txt.gz", "dups.db"}) {
        SCOPED_TRACE(name);
        std::string names = d.path(name);
        DriverRun r = driver("-t 8 -i " + quote(f.slice) + " --algo Dedup --score_info " + quote(score) +
                             " --output_dup_read_name " + quote(names));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got;
        if (std::string(name) == "dups.db")
            got = shell("mdb_dump -n -p " + quote(names) +
                        " | awk 'NR > 1 && /^ / && n++ % 2 == 0 { print substr($0, 2) }' | LC_ALL=C sort");
        else if (std::string(name) == "dups.txt.gz")
            got = shell("bgzip -t " + quote(names) + " && zcat " + quote(names) + " | LC_ALL=C sort -u");
        else
            got = shell("LC_ALL=C sort -u " + quote(names));
        EXPECT_EQ(got, expected);
        // Marking by the list sets 0x400 on exactly the named records.
        std::string again = d.path("again.bam");
        // Takes the names alone, without --score_info, as the two options exclude each other.
        DriverRun m =
            driver("-t 4 -i " + quote(f.slice) + " --algo Dedup --dup_read_name " + quote(names) + " " + quote(again));
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(shell("samtools view -f 1024 " + quote(again) + " | cut -f1 | LC_ALL=C sort -u"), expected);
        // Marking must keep the record count; only --rmdup may leave records out.
        EXPECT_EQ(shell("samtools view -c " + quote(again)), shell("samtools view -c " + quote(f.slice)));
    }
    // Removing by a list leaves out what marking by it flags: the listed
    // reads and a pair flagged in the input, which marking keeps flagged.
    std::string list = d.path("edges.txt");
    shell("echo clipped > " + quote(list));
    std::string flagged = d.path("flagged.bam"), removed = d.path("removed.bam");
    // The two runs differ in their last words only: the first flags the records, the second drops
    // them.
    for (const std::string& run : {" " + quote(flagged), " --rmdup " + quote(removed)})
        ASSERT_EQ(driver("-i " + quote(f.edges) + " --algo Dedup --dup_read_name " + quote(list) + run).status, 0);
    EXPECT_EQ(shell("samtools view -f 1024 " + quote(flagged) + " | cut -f1 | LC_ALL=C sort -u"),
              "clipped\npremarked\n");
    // Compares full records in file order, so removal must neither reorder nor change the reads
    // that stay.
    EXPECT_EQ(view(removed), view(flagged, "-F 1024"));
}

// A name list that is none (a BAM, a VCF) marked nothing with exit 0: it
// is refused, naming the file and what it is; a list that is empty, or
// names no read of the inputs, marks nothing, which a warning says.
TEST(DedupNamesRun, ListsThatNameNoRead)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    writeWhole(d.path("sites.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                    "chr1\t100\t.\tA\tC\t.\tPASS\t.\n");
    // A list with nothing but a # line counts as naming no read.
    writeWhole(d.path("empty.txt"), "# names\n");
    writeWhole(d.path("other.txt"), "no_such_read_1\nno_such_read_2\n");
    // The same BAM bytes under a .txt.gz name: the content is what gets refused, though with a
    // different message than under the .bam name.
    shell("cp " + quote(f.slice) + " " + quote(d.path("reads.txt.gz")));
    const std::string in = "-i " + quote(f.slice) + " --algo Dedup --dup_read_name ";
    const std::string out = " " + quote(d.path("o.bam"));
    const struct {
        std::string list;
        int status;
        std::string message;
    } cases[] = {
        {f.slice, 1,
         "Error: ReadNameFilter: Failed to open file " + f.slice +
             ", it is BGZF or gzip data (a BAM file?), not a list of read names"},
        {d.path("reads.txt.gz"), 1, "Failed to open file " + d.path("reads.txt.gz") + ", it is a BAM file"},
        {d.path("sites.vcf"), 1,
         "Failed to open file " + d.path("sites.vcf") +
             ", line 3 holds a blank or a byte no read name has: it is not a list of read names, one a line\n"
             "Dedup: Cannot open files " +
             d.path("sites.vcf")},
        {d.path("empty.txt"), 0,
         "Warning: Dedup: the --dup_read_name files " + d.path("empty.txt") +
             " name no read: no read is marked or left out\n"},
        {d.path("other.txt"), 0,
         "Warning: Dedup: no read of the inputs is named in the --dup_read_name files " + d.path("other.txt") +
             ": no read is marked or left out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const DriverRun r = driver(in + quote(c.list) + out);
        // The exact status matters here: lists that merely match nothing warn and still end with
        // 0.
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Runs option combinations and files that Dedup must refuse, each with a message that tells the
// user why.
TEST(DedupMetricsRun, Failures)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string score = d.path("score.txt.gz");
    // A real score file, so that the cases using it fail for the reason under test and not for a
    // missing input.
    ASSERT_EQ(driver("-i " + quote(f.slice) + " --algo LocusCollector " + quote(score)).status, 0);
    writeWhole(d.path("names.txt"), "x\n");
    // The same text as names.txt; only the .db ending makes the tool open it as a name set and
    // refuse it.
    writeWhole(d.path("names.db"), "x\n");
    // Starts with the heading of a partial metrics file, so the refusal comes from what follows
    // it.
    writeWhole(d.path("bad.part"), "#LIBRARY a\n0 reads\n");
    const std::string in = "-i " + quote(f.slice);
    const std::string out = quote(d.path("o.bam"));
    // Each case holds the complete argument string, because some merge cases must run without -i.
    const struct Case {
        std::string words;
        int status;
        std::string message;
    } cases[] = {
        {in + " --algo Dedup --score_info " + quote(score) + " --dup_read_name " + quote(d.path("names.txt")) + " " +
             out,
         1, "Dedup: --score_info and --dup_read_name are exclusive\n"},
        {in + " --algo Dedup --dup_read_name " + quote(d.path("none.txt")) + " " + out, 1,
         "Dedup: Cannot open files " + d.path("none.txt")},
        // Marking by name counts nothing: the metrics asked for were not
        // written, with exit 0.
        {in + " --algo Dedup --dup_read_name " + quote(d.path("names.txt")) + " --metrics " + quote(d.path("m.txt")) +
             " " + out,
         1,
         "Dedup: --metrics and --dup_read_name are exclusive\nmarking by name counts neither reads nor duplicates: "
         "its metrics would report no duplicates\n"},
        // A ".db" list that is no LMDB set ended with LMDB's line and "mdb
        // failed" only.
        {in + " --algo Dedup --dup_read_name " + quote(d.path("names.db")) + " " + out, 1,
         "Error: ReadNameFilter: Failed to open file " + d.path("names.db") +
             ", not a name set\nDedup: Cannot open files " + d.path("names.db")},
        {in + " --algo Dedup --merge --score_info " + quote(score) + " m.txt p1", 1,
         "Dedup: --merge must not have input reference or bam files"},
        {"--algo Dedup --merge " + quote(d.path("m.txt")), 1, "Dedup: no partial files for merge"},
        {"--algo Dedup --merge " + quote(d.path("m.txt")) + " " + quote(d.path("bad.part")), 1,
         "Dedup: cannot read file " + d.path("bad.part")},
        {in + " --algo Dedup --fun fixmate --score_info " + quote(score) + " --output_dup_read_name " +
             quote(d.path("n.txt")),
         1, "Dedup: --output_dup_read_name needs duplicate marking"},
        {in + " --algo Dedup --score_info " + quote(score) + " --output_dup_read_name " +
             quote(d.path("missing/n.txt")),
         1, "Error: Failed to open file " + d.path("missing/n.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_NE(r.status, 0) << r.err;
        // A substring match, so other lines on stderr do not disturb the check.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
