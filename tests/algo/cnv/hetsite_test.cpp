// The heterozygous-site test and counts of one position, and the tumor
// pileup reader's table of inputs.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/hetsite.h"
#include "common/files.h"
#include "common/scratchdir.h"

namespace {

TEST(HetSite, BinomialTest)
{
    struct Case {
        int64_t n, max;
        double p;
        bool het;
    };
    const std::vector<Case> cases = {
        {20, 10, 0.05, true},    // ten A, ten C: 2p = 1.18
        {20, 20, 0.05, false},   // one base only
        {0, 0, 0.05, false},     // no reads
        {15, 13, 0.05, false},   // 2 minor of 15: 2p = 0.0074
        {15, 11, 0.05, true},    // 4 minor of 15: 2p = 0.118
        {16, 8, 1.0, true},      // 2p is not capped: a balanced site passes any threshold
        {5, 9, 0.05, false},     // N outweighs every base: no test, not heterozygous
        {30, 20, 0.0987, true},  // 2 * P(X <= 10 | 30) = 0.0987...
        {30, 20, 0.0988, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isHeterozygousSite(c.n, c.max, c.p), c.het) << c.n << " " << c.max << " " << c.p;
}

TEST(HetSite, SiteCounts)
{
    struct Case {
        std::vector<int32_t> slots;  // A C G T N
        int refSlot;
        bool test;
        int32_t ref, alt;
    };
    const std::vector<Case> cases = {
        {{8, 6, 2, 0, 0}, 0, true, 8, 8},                                               // every other base is alternate
        {{7, 7, 0, 0, 0}, 0, true, 0, 0},                                               // 14 reads: below 15
        {{7, 7, 0, 0, 1}, 0, true, 7, 7},                                               // N reads count towards the 15
        {{15, 0, 0, 0, 0}, 0, true, 0, 0},                                              // not heterozygous
        {{15, 0, 0, 0, 0}, 0, false, 15, 0},                                            // the tumor's counts: no test
        {{0, 0, 0, 0, 20}, 0, false, 0, 0},                                             // only N reads
        {{0, 0, 0, 0, 20}, 0, true, 0, 0},          {{3, 9, 0, 8, 0}, 2, true, 0, 20},  // reference G, nobody shows it
        {{8, 9, 0, 0, 2}, HET_N_SLOT, true, 2, 17},  // reference N: every base is alternate
    };
    for (const Case& c : cases) {
        int32_t ref = -1, alt = -1;
        hetSiteCounts(c.slots.data(), c.refSlot, c.test, 15, 0.05, &ref, &alt);
        EXPECT_EQ(ref, c.ref) << c.slots[0] << c.slots[1] << c.slots[2] << c.slots[3] << c.slots[4];
        EXPECT_EQ(alt, c.alt) << c.slots[0] << c.slots[1] << c.slots[2] << c.slots[3] << c.slots[4];
    }
}

const char* const kHeader = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";

// The reference of the reader tests: chr2 before chr1.
const std::vector<Contig> kPileupContigs = {{"chr2", 0, 1000}, {"chr1", 1000, 300}, {"chrX", 1300, 4294967295u}};

TEST(TumorPileupReader, Cases)
{
    struct Case {
        std::string text;
        std::vector<HetSite> sites;
        const char* error;  // what() after "Ill-formed tumor pileup file.\nNAME at line ", or null
    };
    const std::vector<Case> cases = {
        {kHeader, {}, nullptr},
        {"", {}, nullptr},
        {std::string(kHeader) + "chr1\t100\t7\t5\n", {{"chr1", 99, 7, 5}}, nullptr},
        // Decimal, leading zeros too (read as octal, 0277 was 191).
        {"chr1\t0277\t1\t2\n", {{"chr1", 276, 1, 2}}, nullptr},
        {"chr1\t0x10\t1\t2\n", {}, "1: POSITION \"0x10\" is not a position (a whole decimal number from 1)"},
        {"chr1\t\t100\t7\t5\n", {{"chr1", 99, 7, 5}}, nullptr},  // a double tab is one separator
        {"\tchr1\t100\t7\t5\t\textra\n", {{"chr1", 99, 7, 5}}, nullptr},
        {"chr1\t100\t7\t5", {{"chr1", 99, 7, 5}}, nullptr},  // no final line end
        {"chr1\t100\t7\t5\r\n", {{"chr1", 99, 7, 5}}, nullptr},
        {"CONTIGS\tx\n#CONTIG\tPOSITION\n# comment\nchrX\t4294967295\t1\t0\n", {{"chrX", 4294967294u, 1, 0}}, nullptr},
        // Reference order, whatever the file's (sorted otherwise, a contig's
        // sites were segmented out of order).
        {"chr1\t200\t1\t1\nchr2\t5\t3\t1\nchr1\t100\t2\t2\n",
         {{"chr2", 4, 3, 1}, {"chr1", 99, 2, 2}, {"chr1", 199, 1, 1}},
         nullptr},
        {std::string(kHeader) + "chr1\t100\t7\t5\n\nchr1\t200\t1\t1\n",
         {},
         "3: a blank line between the sites (they go on at line 4)"},
        // Blank lines at the end are skipped.
        {std::string(kHeader) + "chr1\t100\t7\t5\n\n\t\r\n", {{"chr1", 99, 7, 5}}, nullptr},
        {"chr1\t100\t7\n", {}, "1: 3 fields, 4 expected (CONTIG, POSITION, REF_COUNT, ALT_COUNT)"},
        {"chr1\t0\t7\t5\n", {}, "1: POSITION \"0\" is not a position (a whole decimal number from 1)"},
        {"chr1\t-5\t7\t5\n", {}, "1: POSITION \"-5\" is not a position (a whole decimal number from 1)"},
        {"chr1\tabc\t7\t5\n", {}, "1: POSITION \"abc\" is not a position (a whole decimal number from 1)"},
        {"chrX\t4294967296\t7\t5\n",
         {},
         "1: POSITION \"4294967296\" is not a position (a whole decimal number from 1)"},
        {"chr1\t99999999999999999999999\t7\t5\n", {}, "1: POSITION \"99999999999999999999999\" is not a position"},
        {"chr1\t301\t7\t5\n", {}, "1: POSITION 301 lies past the end of contig chr1 (300 bases)"},
        {"chr9\t100\t7\t5\n", {}, "1: contig \"chr9\" is not in the reference"},
        {"chr1\t100\t-7\t5\n", {}, "1: REF_COUNT \"-7\" is not a count (a whole number from 0 to 2^31-1)"},
        {"chr1\t100\t7x\t5\n", {}, "1: REF_COUNT \"7x\" is not a count"},
        {"chr1\t100\tabc\t5\n", {}, "1: REF_COUNT \"abc\" is not a count"},
        {"chr1\t100\t5\t1e3\n", {}, "1: ALT_COUNT \"1e3\" is not a count"},
        {"chr1\t100\t9999999999\t5\n", {}, "1: REF_COUNT \"9999999999\" is not a count"},
        {"chr1\t100\t0\t0\n", {}, "1: no reads at the site (REF_COUNT and ALT_COUNT both 0)"},
        // Counted twice, a site's reads would weigh twice.
        {"chr1\t100\t1\t1\nchr2\t3\t1\t1\nchr1\t0100\t2\t2\n", {}, "3: site chr1:100 is also on line 1"},
    };
    ScratchDir dir("pileup");
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir.path("case" + std::to_string(i++) + ".het");
        writeWhole(path, c.text);
        for (int viaFile = 0; viaFile < 2; ++viaFile) {
            std::vector<HetSite> got;
            std::string error;
            try {
                got = viaFile ? readTumorPileupFile(path, kPileupContigs)
                              : parseTumorPileup(c.text, kPileupContigs, "t.het");
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            const std::string prefix =
                std::string("Ill-formed tumor pileup file.\n") + (viaFile ? path : "t.het") + " at line ";
            if (c.error)
                EXPECT_EQ(error.substr(0, prefix.size() + strlen(c.error)), prefix + c.error) << c.text;
            else
                EXPECT_EQ(error, "") << c.text;
            ASSERT_EQ(got.size(), c.sites.size()) << c.text;
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].contig, c.sites[k].contig) << c.text;
                EXPECT_EQ(got[k].position, c.sites[k].position) << c.text;
                EXPECT_EQ(got[k].refCount, c.sites[k].refCount) << c.text;
                EXPECT_EQ(got[k].altCount, c.sites[k].altCount) << c.text;
            }
        }
    }
}

TEST(TumorPileupReader, MissingFileIsNamed)
{
    try {
        readTumorPileupFile("/nonexistent/tumor.het", kPileupContigs);
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to open tumor pileup file.\n/nonexistent/tumor.het: No such file or directory");
    }
}

// A line longer than any buffer is one line, not several.
TEST(TumorPileupReader, LongLineIsOneLine)
{
    const std::string contig(5000, 'c');
    std::vector<HetSite> got = parseTumorPileup(contig + "\t12\t3\t4\n", {{contig.c_str(), 0, 100}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contig, contig);
    EXPECT_EQ(got[0].position, 11u);
}

// What the writer writes the reader reads back; a file that cannot be
// written leaves nothing.
TEST(HetFile, WriteThenRead)
{
    ScratchDir dir("hetfile");
    const std::vector<HetSite> sites = {{"chr1", 0, 3, 4}, {"chrX", 4294967294u, 10, 1}};
    ASSERT_EQ(writeHetFile(dir.path("a.het"), sites), 0);
    EXPECT_EQ(readWhole(dir.path("a.het")), std::string(kHeader) + "chr1\t1\t3\t4\nchrX\t4294967295\t10\t1\n");
    std::vector<HetSite> back = readTumorPileupFile(dir.path("a.het"), kPileupContigs);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].position, 4294967294u);
    EXPECT_EQ(writeHetFile(dir.path("missing/a.het"), sites), ENOENT);
    EXPECT_EQ(folderNames(dir.dir()), (std::set<std::string>{"a.het"}));
    // A full disk is named as such.
    EXPECT_EQ(writeHetFile("/dev/full", sites), ENOSPC);
}

}  // namespace
