/*
 * Checks IntervalSet from loading to use: interval strings and three kinds of file are read into
 * entries grouped by contig number, then padded, merged, split or checked against contig lists.
 * Loading keeps entries in the order read, overlaps included; sortAndMerge and splitOverlaps are
 * separate steps that change the set in place. Random BED files are compared with the output of
 * bedtools, and the other tests compare dump() text and the exact messages on standard error.
 * Files are written to a ScratchDir, which has to outlive the calls that read them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/peers.h"
#include "readdata/reference/intervalset.h"
#include "readdata/scratchfiles.h"

namespace {

// Contig: start-end[name]... in contig-number order.
std::string dump(const IntervalSet& set)
{
    // The contig index goes from name to number, so it is turned round here to label the entry
    // lists, which are ordered by number. This relies on the numbers running from 0 without gaps
    // and on there being no more entry lists than names.
    std::vector<std::string> names(set.getContigIndex().size());
    for (const auto& c : set.getContigIndex())
        names[c.second] = c.first;
    std::string s;
    for (size_t n = 0; n < set.getEntries().size(); ++n) {
        s += names[n] + ":";
        for (const IntervalEntry& e : set.getEntries()[n]) {
            s += " " + std::to_string(e.start) + "-" + std::to_string(e.end);
            if (e.strand)
                s += "-";
            if (!e.name.empty())
                s += "[" + e.name + "]";
        }
        s += ";";
    }
    return s;
}

// BED text of the merged regions, contigs in name order.
std::string regionsBed(const IntervalSet& set, const std::map<std::string, uint32_t>* clip = nullptr)
{
    RegionMap m;
    set.toRegionMap(m);
    std::string s;
    for (const auto& c : m)
        for (const Interval& iv : c.second) {
            // A BED file gives no contig lengths, so padding can carry an end past its contig. The
            // optional lengths cut it back for the comparison with bedtools slop, which keeps to
            // the genome file; at() throws if a contig has no length there.
            uint32_t end = iv.end;
            if (clip)
                end = std::min(end, clip->at(c.first));
            // A region that starts at or beyond the cut end has nothing left and gives no line.
            if (iv.start < end)
                s += c.first + "\t" + std::to_string(iv.start) + "\t" + std::to_string(end) + "\n";
        }
    return s;
}

TEST(IntervalSet, RandomBedMatchesBedtools)
{
    REQUIRE_PROGRAM("bedtools");
    ScratchDir dir;
    // A fixed seed and plain remainders give the same files on each run and platform; the standard
    // distributions may differ between libraries.
    std::mt19937 rng(3);
    std::map<std::string, uint32_t> lengths{{"chr1", 5000}, {"chr2", 800}, {"chrX", 3000}};
    std::string genome;
    for (const auto& c : lengths)
        genome += c.first + "\t" + std::to_string(c.second) + "\n";
    writeWhole(dir.path("genome.txt"), genome);
    for (int round = 0; round < 8; ++round) {
        std::string bed, nonEmpty;
        // The end of the last entry written is remembered, so that each fifth entry can start
        // exactly there. Touching entries such as 0-40 and 40-80 must merge into 0-80, a case that
        // random positions would seldom hit.
        auto prev = lengths.begin();
        uint32_t prevEnd = 0;
        for (int i = 0; i < 200; ++i) {
            auto c = lengths.begin();
            std::advance(c, rng() % lengths.size());
            uint32_t start = static_cast<uint32_t>(rng() % c->second);
            uint32_t len = i % 7 == 0 ? 0 : static_cast<uint32_t>(rng() % 120);
            if (i % 5 == 0) {
                // Book-ended with the previous entry.
                c = prev;
                start = prevEnd;
                len = 40;
            }
            // The end is held to the contig length. An entry that follows one ending at the
            // contig's last base therefore becomes empty and is left out below.
            uint32_t end = std::min(start + len, c->second);
            // Tabs and double spaces alternate after the contig, and two lines in three have a
            // name column, so separators and optional columns are tried together.
            std::string line = c->first + (i % 2 ? "\t" : "  ") + std::to_string(start) + "\t" + std::to_string(end) +
                               (i % 3 ? "\tn" + std::to_string(i) : "") + "\n";
            // An empty entry is an error in a file; only non-empty ones go in.
            if (start < end) {
                nonEmpty += line;
                bed += line;
                prev = c;
                prevEnd = end;
            }
        }
        // Only the reader under test gets the track and comment lines; the bedtools pipeline reads
        // the plain file.
        writeWhole(dir.path("in.bed"), "track name=x\n# comment\n" + bed);
        writeWhole(dir.path("plain.bed"), nonEmpty);
        int status;
        // bedtools merge needs sorted, tab-separated input, hence the sort and the tr that turns
        // each run of spaces into one tab. Cutting to three columns drops the names, which are not
        // compared.
        std::string merged = runCommand("sort -k1,1 -k2,2n " + dir.path("plain.bed") +
                                            " | tr -s ' ' '\\t' | cut -f1-3 | bedtools merge -i -",
                                        &status);
        // Without this stop, the output of a failed pipeline would be taken for the expected
        // result.
        ASSERT_EQ(status, 0);
        IntervalSet set;
        ASSERT_TRUE(set.open(dir.path("in.bed").c_str()));
        EXPECT_EQ(set.getKind(), IntervalSet::BED);
        // The entries were written in random order, so they have to be sorted and merged before
        // their text can equal the merged output.
        set.sortAndMerge();
        ASSERT_EQ(regionsBed(set), merged) << "round " << round;

        int pad = static_cast<int>(rng() % 300);
        std::string slop = runCommand(
            "sort -k1,1 -k2,2n " + dir.path("plain.bed") + " | tr -s ' ' '\\t' | cut -f1-3 | bedtools slop -i - -g " +
                dir.path("genome.txt") + " -b " + std::to_string(pad) + " | sort -k1,1 -k2,2n | bedtools merge -i -",
            &status);
        ASSERT_EQ(status, 0);
        IntervalSet padded;
        ASSERT_TRUE(padded.open(dir.path("in.bed").c_str()));
        padded.pad(pad);
        // Merging comes after padding because padding creates new overlaps: 10-20 and 30-40 padded
        // by 5 become 5-25 and 25-45, which join into 5-45.
        padded.sortAndMerge();
        ASSERT_EQ(regionsBed(padded, &lengths), slop) << "round " << round << " pad " << pad;
    }
}

struct FileCase {
    const char* name;
    // A std::string and not a char pointer, because the gzip row holds zero bytes and gives its
    // length, 20, explicitly.
    std::string text;
    bool ok;
    // The value expected from getKind(): 0 for a list of region texts, 1 for a Picard list, 2 for
    // BED. It is checked for refused files too, since it selects the wording of the error.
    int kind;
    std::string entries;  // dump() after loading
    std::string printed;  // standard error ('@' stands for the path)
};

// Each case is saved under the same file name, so the kind can come only from the contents. An @HD
// line at the start makes a Picard list, a blank inside a line makes BED, and otherwise the lines
// are region texts. A failed open() still leaves the entries it accepted, which is why refused
// rows also list entries.
TEST(IntervalSet, FileKinds)
{
    const std::string picardHead = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
    const FileCase cases[] = {
        {"plain", "chr1:100-200\n#c\nchr2\n\nchr1:5\n", true, 0, "chr1: 99-200 4-5;chr2: 0-4294967295;", ""},
        {"plain bad", "chr1:100-200\nchr1:0-5\n", false, 0, "chr1: 99-200;",
         "Error: Failed to load intervals from file @\nFailed to parse string chr1:0-5 at line 2\n"},
        {"plain reversed", "chr1:500-100\n", false, 0, "",
         "Error: Failed to load intervals from file @\nFailed to parse string chr1:500-100 at line 1\nthe start, 500, "
         "is after the end, 100: write the smaller position first (chr1:100-500)\n"},
        {"blank makes BED", "chr1:1-2\nchr1 10 20\n", false, 2, "chr1: 10-20;",
         "Error: Failed to load BED file @\nBED: Invalid line \"chr1:1-2\" at line 1\n"},
        {"bed", "browser x\nchr1 10 20\nchr1\t10\t20\tn1\n  chr2\t1\t2  \n", true, 2,
         "chr1: 10-20 10-20[n1];chr2: 1-2;", ""},
        {"bed errors",
         "chr1\t20\t20\nchr1\t10\nchr1\tx\t20\nchr1\t1\t4294967296\nchr1\t010\t20\nchr1\t1\t2junk\nchr2\t1\t2\n", false,
         2, "chr1: 10-20;chr2: 1-2;",
         "Error: Failed to load BED file @\nBED: chromStart >= chromEnd for line \"chr1\t20\t20\" at line 1\n(and 4 "
         "more problems)\n"},
        {"bed empty field", "chr1\t10\t\t20\n", false, 2, "",
         "Error: Failed to load BED file @\nBED: Invalid locus value \t20 at line 1\n"},
        {"picard", picardHead + "chr1\t100\t200\t+\tt1\nchr2\t1\t600\t-\tt2\n", true, 1,
         "chr1: 99-200[t1];chr2: 0-500-[t2];",
         "Warning: interval chr2:1-600 of @ runs past the end of the contig (length 500) at line 5; clipped\n"},
        {"picard wholly past the end", picardHead + "chr1\t100\t200\t+\tt1\nchr2\t501\t600\t-\tt2\n", false, 1,
         "chr1: 99-200[t1];chr2:;",
         "Error: Failed to load Picard style interval list @\ninterval chr2:501-600 lies past the end of the contig "
         "(length 500) at line 5\n"},
        {"picard header only", picardHead, true, 1, "chr1:;chr2:;", ""},
        // Blank lines at the end are no intervals; one between them is refused.
        {"picard blank end", picardHead + "chr1\t100\t200\t+\tt1\n\n \r\n", true, 1, "chr1: 99-200[t1];chr2:;", ""},
        {"picard blank inside", picardHead + "chr1\t100\t200\t+\tt1\n\nchr2\t1\t2\t+\tt2\n", false, 1,
         "chr1: 99-200[t1];chr2:;",
         "Error: Failed to load Picard style interval list @\n5 tab separated columns expected, got 1 at line 5\n"},
        {"picard strand", picardHead + "chr1\t100\t200\t*\tt1\n", false, 1, "chr1:;chr2:;",
         "Error: Failed to load Picard style interval list @\nInvalid strand flag * at line 4\n"},
        {"picard columns", picardHead + "chr1\t100\t200\t+\n", false, 1, "chr1:;chr2:;",
         "Error: Failed to load Picard style interval list @\n5 tab separated columns expected, got 4 at line 4\n"},
        {"picard contig", picardHead + "chr3\t1\t2\t+\tx\n", false, 1, "chr1:;chr2:;",
         "Error: Failed to load Picard style interval list @\nCannot find contig chr3 at line 4\n"},
        {"picard header errors", "@HD\tVN:1\n@SQ\tLN:5\n@SQ\tSN:a\tLN:5\n@SQ\tSN:a\tLN:5\n@SQ\tSN:b\na\t1\t2\t+\tx\n",
         false, 1, "a:;b:;",
         "Error: Failed to load Picard style interval list @\nMissing SN in @SQ line at line 2\n(and 2 more "
         "problems)\n"},
        {"picard without HD is BED", "@SQ\tSN:chr1\tLN:9\nchr1\t1\t2\t+\tx\n", false, 2, "chr1: 1-2[+];",
         "Error: Failed to load BED file @\nBED: Invalid locus value SN:chr1 at line 1\n"},
        // Compressed and binary files: said so, and no byte of them sent to
        // the terminal as it is.
        {"gzip", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0", 20), false, 0, "",
         "Error: Failed to load intervals from file @\nthe file is gzip-compressed; interval files are read as text "
         "(gunzip it first)\n"},
        {"binary", "chr1:1-2\x1b[2J\x07\n", false, 0, "",
         "Error: Failed to load intervals from file @\nFailed to parse string chr1:1-2\\x1b[2J\\x07 at line 1\n"},
    };
    for (const FileCase& c : cases) {
        ScratchDir dir;
        std::string path = dir.path("list.txt");
        writeWhole(path, c.text);
        IntervalSet set;
        // Warnings are captured as well as errors: the clipped Picard row succeeds and still
        // prints.
        testing::internal::CaptureStderr();
        EXPECT_EQ(set.open(path.c_str()), c.ok) << c.name;
        std::string printed = c.printed;
        // Only an '@' that stands alone after a space is the path. The one in "Missing SN in @SQ
        // line" is followed by a letter and has to stay as it is. The replacement at p + 1 leaves
        // the space in front untouched.
        for (const char* mark : {" @:", " @ ", " @\n"})
            for (size_t p; (p = printed.find(mark)) != std::string::npos;)
                printed.replace(p + 1, 1, path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), printed) << c.name;
        EXPECT_EQ(set.getKind(), c.kind) << c.name;
        EXPECT_EQ(dump(set), c.entries) << c.name;
    }
    IntervalSet missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.open("/nonexistent/list.bed"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file /nonexistent/list.bed: No such file or directory\n");
}

// Walks one set through parsing, padding and merging, with each step working on the result of the
// one before, so the order of the calls matters. Refused strings and the splitting of overlaps
// follow on sets of their own.
TEST(IntervalSet, StringsPaddingMergingSplitting)
{
    IntervalSet set;
    // The double comma is skipped, and chr1:50-49 is kept as the empty entry 49-49 until a merge
    // drops it.
    ASSERT_TRUE(set.parse("chr1:4-10,chr2,chr1:1-3,chr1:11-11,,chr1:30-40,chr1:50-49"));
    EXPECT_EQ(dump(set), "chr1: 3-10 0-3 10-11 29-40 49-49;chr2: 0-4294967295;");
    // Starts stop at 0: 3-10 would begin at -2 and becomes 0-15.
    set.pad(5);
    // Empty entries stay as they are; the whole-contig end does not wrap.
    EXPECT_EQ(dump(set), "chr1: 0-15 0-8 5-16 24-45 49-49;chr2: 0-4294967295;");
    // The first three entries, 0-15, 0-8 and 5-16, overlap and become 0-16; the empty 49-49 goes.
    set.sortAndMerge();
    EXPECT_EQ(dump(set), "chr1: 0-16 24-45;chr2: 0-4294967295;");
    // A negative pad shrinks from both sides. 0-16 closes to nothing at 8 and is dropped by the
    // merge, and 24-45 becomes 32-37. The whole-contig end is treated as a plain number here:
    // 4294967295 - 8 = 4294967287.
    set.pad(-8);
    set.sortAndMerge();
    EXPECT_EQ(dump(set), "chr1: 32-37;chr2: 8-4294967287;");
    // This set has been merged but never split, and asking it for targets throws; the split set
    // below returns them.
    EXPECT_THROW(set.getTargets(), std::runtime_error);

    IntervalSet thousands;
    testing::internal::CaptureStderr();
    // The message quotes the whole list, because the stray commas have already cut the region into
    // separate items. A reversed region, below, is quoted alone.
    EXPECT_FALSE(thousands.parse("chr2,chr1:1,000-2,000"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to parse interval string chr2,chr1:1,000-2,000\n',' separates regions, and positions take no "
              "thousands separators: write chr2,chr1:1000-2000\n");

    IntervalSet reversed;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reversed.parse("chr2,chr1:500-100"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to parse interval string chr1:500-100\nthe start, 500, is after the end, 100: write the smaller "
              "position first (chr1:100-500)\n");

    IntervalSet bad;
    testing::internal::CaptureStderr();
    // Parsing stops at the first bad item: chr1:5 before it is kept, and chr2 after it is never
    // added.
    EXPECT_FALSE(bad.parse("chr1:5,chr1:0-1,chr2"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:0-1\n");
    EXPECT_EQ(dump(bad), "chr1: 4-5;");

    ScratchDir dir;
    // The first two entries only touch, the second and third share 15-20, and the last two share
    // 40-60 in part, at 46-50. The same file is used for both merging and splitting.
    writeWhole(dir.path("a.bed"), "c\t0\t10\ta\nc\t10\t20\tb\nc\t15\t30\nc\t40\t50\nc\t46\t60\n");
    IntervalSet names;
    ASSERT_TRUE(names.open(dir.path("a.bed").c_str()));
    // Names of merged entries are joined with '|'. The unnamed 15-30 adds no name, so 0-30 carries
    // just a and b.
    names.sortAndMerge();
    EXPECT_EQ(dump(names), "c: 0-30[a|b] 40-60;");
    IntervalSet split;
    ASSERT_TRUE(split.open(dir.path("a.bed").c_str()));
    // An overlap is divided at its middle, rounded up, and no base is lost. 10-20 and 15-30 share
    // 15-20, whose middle 17.5 becomes 18, giving 10-18 and 18-30; 46-50 is cut at 48. Entries
    // that only touch are left alone.
    split.splitOverlaps();
    EXPECT_EQ(dump(split), "c: 0-10[a] 10-18[b] 18-30 40-48 48-60;");
    // The targets hold the five pieces separately, though they touch; merging would have left two.
    const TargetMap* t = split.getTargets();
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->at("c").size(), 5u);
}

// Region texts naming contigs whose names hold colons: whole names first
// once the names are known, braces always; other kinds of file unchanged.
TEST(IntervalSet, WholeContigNamesWithColons)
{
    // Two of these names differ by a final ":01", so the longer one, written without braces, is
    // also position 1 of the shorter one.
    const ContigNames known{{"HLA-A*01:01:01:01", 0}, {"HLA-A*01:01:01", 1}, {"chr1", 2}};
    ScratchDir dir;
    // Braces or a range make these lines clear. The line in bare.list below has neither and can be
    // read two ways.
    writeWhole(dir.path("hla.list"), "{HLA-A*01:01:01:01}\n{HLA-A*01:01:01:01}:5-9\nHLA-A*01:01:01:7-8\n");
    writeWhole(dir.path("bare.list"), "HLA-A*01:01:01:01\n");
    // In BED the contig has a column of its own, so its colons cannot be taken for the start of a
    // position.
    writeWhole(dir.path("hla.bed"), "HLA-A*01:01:01:01\t4\t9\n");
    struct Case {
        const char* text;           // a file's name, else interval strings
        std::string before, after;  // dump() before and after preferWholeNames
    } cases[] = {
        {"{HLA-A*01:01:01:01},chr1:5", "HLA-A*01:01:01:01: 0-4294967295;chr1: 4-5;",
         "HLA-A*01:01:01:01: 0-4294967295;chr1: 4-5;"},
        {"HLA-A*01:01:01:01:2-4,chr1:5", "HLA-A*01:01:01:01: 1-4;chr1: 4-5;", "HLA-A*01:01:01:01: 1-4;chr1: 4-5;"},
        {"{HLA-A*01:01:01}:2-3,HLA-A*01:01:01:01:2", "HLA-A*01:01:01: 1-3;HLA-A*01:01:01:01: 1-2;",
         "HLA-A*01:01:01: 1-3;HLA-A*01:01:01:01: 1-2;"},
        {"HLA-B*07:02:01:1-5", "HLA-B*07:02:01: 0-5;", "HLA-B*07:02:01: 0-5;"},
        {"hla.list", "HLA-A*01:01:01:01: 0-4294967295 4-9;HLA-A*01:01:01: 6-8;",
         "HLA-A*01:01:01:01: 0-4294967295 4-9;HLA-A*01:01:01: 6-8;"},
        {"hla.bed", "HLA-A*01:01:01:01: 4-9;", "HLA-A*01:01:01:01: 4-9;"},
    };
    for (const Case& c : cases) {
        IntervalSet set;
        const std::string text = c.text;
        // A dot marks the text as a file name; none of the interval strings here contains one.
        ASSERT_TRUE(text.find('.') != std::string::npos ? set.open(dir.path(text).c_str()) : set.parse(c.text));
        EXPECT_EQ(dump(set), c.before) << c.text;
        // Called after loading, once the contig names are known. A clear text keeps its entries,
        // and a contig absent from the names, such as HLA-B*07:02:01, is no reason to fail.
        EXPECT_TRUE(set.preferWholeNames(known));
        EXPECT_EQ(dump(set), c.after) << c.text;
    }
    // A text that is wholly one name and a region of another: refused.
    for (const char* text : {"chr1,HLA-A*01:01:01:01", "bare.list"}) {
        IntervalSet set;
        // Loading succeeds because without the names the last colon simply starts a position. The
        // clash appears only when preferWholeNames compares the text with them.
        ASSERT_TRUE(strchr(text, '.') ? set.open(dir.path(text).c_str()) : set.parse(text));
        EXPECT_FALSE(set.preferWholeNames(known)) << text;
    }
}

// Covers both uses of checkContigs: with false the contigs are the reference's, with true they are
// those of the input files. Sets from strings or BED need only have their contigs present in the
// reference, while a Picard header is compared as a whole.
TEST(IntervalSet, ContigChecks)
{
    std::vector<Contig> ref{{"chr1", 0, 1000}, {"chr2", 0, 500}};
    IntervalSet strings;
    // NO_COOR is missing from the reference too, yet it is not reported. Both real absentees are
    // named, so the check goes on after its first finding.
    ASSERT_TRUE(strings.parse("chr1,chr3:1-5,NO_COOR,chr4"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strings.checkContigs(ref, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Interval: Contig chr3 is not present in reference\n"
                                                      "Error: Interval: Contig chr4 is not present in reference\n");
    // The same unknown contigs pass here: for a set made from strings, contigs of the input files
    // raise no complaint.
    EXPECT_TRUE(strings.checkContigs(ref, true));
    EXPECT_TRUE(IntervalSet().checkContigs(ref, false));

    ScratchDir dir;
    std::string bed = dir.path("t.bed");
    writeWhole(bed, "chrZ\t1\t2\n");
    IntervalSet fromFile;
    ASSERT_TRUE(fromFile.open(bed.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fromFile.checkContigs(ref, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Interval: Contig chrZ from file " + bed + " is not present in reference\n");

    // The Picard header's own line, then one naming the list.
    const std::string path = dir.path("p.interval_list");
    // Builds the closing line shared by the Picard errors; only the owner of the contigs changes.
    auto against = [&path](const char* whose) {
        return "The @SQ lines of interval list " + path + " must name " + whose +
               " contigs, in their order and with their lengths\n";
    };
    // Against the reference the header must agree in number, order, names and lengths. Against the
    // input files it may hold more: chr2 alone passes a header of chr1 and chr2, and so does an
    // empty list. The contigs that are present must still follow the header's order and have its
    // lengths.
    struct Case {
        std::string header;
        std::vector<Contig> contigs;
        bool inputs;
        std::string printed;
    } cases[] = {
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n", ref, false, ""},
        {"@SQ\tSN:chr1\tLN:1000\n", ref, false,
         "interval list header and ref contigs have different number of contigs, 1 vs 2\n" +
             against("the reference's")},
        {"@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr1\tLN:1000\n", ref, false,
         "interval list header and ref contigs have different contig name for contig 0, chr2 vs chr1\n" +
             against("the reference's")},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:501\n", ref, false,
         "interval list header and ref contigs have different length for contig chr2, 501 vs 500\n" +
             against("the reference's")},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n", {{"chr2", 0, 500}}, true, ""},
        {"@SQ\tSN:chr1\tLN:1000\n",
         {{"chr2", 0, 500}},
         true,
         "Contig chr2 in bam files is not in interval list file header\n" + against("the input files'")},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n",
         {{"chr2", 0, 500}, {"chr1", 0, 1000}},
         true,
         "Contig chr1 in bam files is out of order compared to interval list file header\n" +
             against("the input files'")},
        {"@SQ\tSN:chr1\tLN:1000\n",
         {{"chr1", 0, 999}},
         true,
         "Contig chr1 in bam file has different size then in the interval list file header\n" +
             against("the input files'")},
        {"@SQ\tSN:chr1\tLN:1000\n", {}, true, ""},
    };
    for (const Case& c : cases) {
        writeWhole(path, "@HD\tVN:1.6\n" + c.header);
        IntervalSet set;
        ASSERT_TRUE(set.open(path.c_str()));
        testing::internal::CaptureStderr();
        // An empty expected message stands for success, so the result and the printed text cannot
        // disagree within a row.
        EXPECT_EQ(set.checkContigs(c.contigs, c.inputs), c.printed.empty()) << c.printed;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    }
}

}  // namespace
