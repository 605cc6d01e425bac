/*
 * Checks SAM text parsing from opening a file through its header to its records, first against
 * pysam's reading of the same data and then with small handwritten inputs. The calls run in a
 * fixed order: open, readHeader, readRecord until it stops returning 1, then close. In these tests
 * readRecord gives 1 for a record, -1 at the end of a run of records and -2 for a line it cannot
 * parse, with parse messages going to standard error. Header faults and changed contigs are thrown
 * as exceptions instead. The record is passed by reference, filled again by later calls and freed
 * by the test.
 */
#include "readdata/bam/samhandle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/recordtestutil.h"

// The records parsed from samtools' SAM text equal, field for field and byte
// for byte, what pysam reads from samtools' BAM of the same file.
TEST(SAMHandle, RecordsEqualPysamOfSamtoolsBam)
{
    ScratchDir dir;
    // The -h option keeps the header lines, which the parser needs to turn contig names into ids.
    runCommand("samtools view -h -o " + dir.path("view.sam") + " " + fixturePath());
    runCommand("samtools view -b -o " + dir.path("view.bam") + " " + fixturePath());
    runCommand(peerScript() + " dump " + dir.path("view.bam") + " > " + dir.path("peer.txt") + " 2>/dev/null");
    std::vector<std::string> peer = readLines(dir.path("peer.txt"));

    SAMHandle sam(dir.path("view.sam").c_str());
    sam.open("r");
    ASSERT_EQ(sam.readHeader(), 0);
    const BamHeader* h = sam.bamHeader();
    ASSERT_EQ(h->nTargets, 2);
    EXPECT_STREQ(h->targetName[0], "chr1");
    EXPECT_EQ(h->targetLen[0], 100000u);
    EXPECT_STREQ(h->targetName[1], "chr2");
    EXPECT_EQ(h->targetLen[1], 50000u);
    EXPECT_THAT(h->text, testing::StartsWith("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n"));
    EXPECT_THAT(h->text, testing::HasSubstr("@CO\tfixture for record parsing\n"));
    // textLen counts the text without its terminating zero.
    EXPECT_EQ(strlen(h->text), h->textLen);

    std::vector<std::string> ours;
    // Starting from null, the first readRecord supplies the record and later calls refill it, so
    // one free after the loop is enough.
    BamRecord* r = nullptr;
    int rc;
    // Parser warnings do not change the return code, so standard error is captured to prove there
    // were none.
    testing::internal::CaptureStderr();
    while ((rc = sam.readRecord(r)) == 1) {
        EXPECT_EQ(r->validate(), nullptr) << r->qname();
        ours.push_back(dumpRecord(*r));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rc, -1);
    freeBamRecord(r);
    sam.close();
    // The sizes must agree before the loop below indexes both lists; a lost record stops the test
    // here.
    ASSERT_EQ(ours.size(), peer.size());
    for (size_t k = 0; k < ours.size(); ++k)
        EXPECT_EQ(ours[k], peer[k]);
}

namespace {

struct LineCase {
    const char* what;
    std::string line;  // without its newline unless noted
    int result;
    std::string message;  // exact standard error
};

// Runs the text through a fresh handle and reads only the first record. The return code and record
// come back through the references, and the caller frees the record. Capturing starts before
// readHeader, so messages about the header would be part of the returned text too.
std::string firstRecordOf(const std::string& text, int& rc, BamRecord*& r)
{
    ScratchDir dir;
    writeWhole(dir.path("in.sam"), text);
    SAMHandle sam(dir.path("in.sam").c_str());
    sam.open("r");
    testing::internal::CaptureStderr();
    sam.readHeader();
    rc = sam.readRecord(r);
    std::string err = testing::internal::GetCapturedStderr();
    sam.close();
    return err;
}

const char* kHeader = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:1000\n";

// Builds the full error text. The second argument is the line's first field, since the parser
// quotes the line only up to its first tab.
std::string err(const char* message, const char* first)
{
    return std::string(message) + ", at line starting as \"" + first + "\"\n";
}

}  // namespace

TEST(SAMHandle, ParseErrorsAndWarnings)
{
    // A BAM record counts its CIGAR operations in 16 bits, so 65535 is the largest number that
    // fits and this is one more.
    std::string manyOps;
    for (int k = 0; k < 65536; ++k)
        manyOps += "1M";
    // The BAM name length is a single byte that includes the terminating zero: 255 characters need
    // 256, so 254 is the longest name that fits.
    std::string longName(255, 'n');
    // Cases with result 1 are repaired with at most a warning; those with -2 are rejected. The
    // large numbers sit just past a field's range: 65536 is 2^16 for the flag, 2147483648 is 2^31
    // for the position, 268435456 is 2^28 for a CIGAR length, and 4294967296 is 2^32. The two
    // overlong CIGAR cases use * for bases and qualities, so no length mismatch can be the cause
    // of their error.
    const std::vector<LineCase> cases = {
        {"plain", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", 1, ""},
        {"unmapped without coordinates", "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII", 1, ""},
        {"unknown contig", "r1\t0\tchrX\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", 1,
         "SAM parsing warning: Unrecognized reference name; treated as unmapped\n"},
        {"zero coordinate", "r1\t0\tchr1\t0\t60\t4M\t*\t0\t0\tACGT\tIIII", 1,
         "SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n"},
        {"mapped without CIGAR", "r1\t0\tchr1\t10\t60\t*\t*\t0\t0\tACGT\tIIII", 1,
         "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n"},
        {"mate zero coordinate", "r1\t1\tchr1\t10\t60\t4M\tchr2\t0\t0\tACGT\tIIII", 1,
         "SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n"},
        {"no newline", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error: Incomplete line (without EOL)", "r1")},
        {"bad CIGAR letter", "r1\t0\tchr1\t10\t60\t4Q\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error: Unrecognized CIGAR operator", "r1")},
        {"too many CIGAR operations", "r1\t0\tchr1\t10\t60\t" + manyOps + "\t*\t0\t0\t*\t*", -2,
         err("SAM parsing error: Too many CIGAR operations", "r1")},
        {"CIGAR and bases differ", "r1\t0\tchr1\t10\t60\t5M\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error: CIGAR and query sequence are of different length", "r1")},
        {"bases and qualities differ", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIII", -2,
         err("SAM parsing error: SEQ and QUAL are of different length", "r1")},
        {"short aux field", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:i:", -2,
         err("SAM parsing error: Incomplete aux field", "r1")},
        {"short array", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:B:c", -2,
         err("SAM parsing error: Incomplete B-typed aux field", "r1")},
        {"unknown aux type", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:Q:abc", -2,
         err("SAM parsing error: Unrecognized type", "r1")},
        {"unknown array subtype", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:B:q,1", -2,
         err("SAM parsing error: Unrecognized type", "r1")},
        {"flag not a number", "r1\tx\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", -2, err("SAM parsing error", "r1")},
        {"missing fields", "r1\t0\tchr1", -2, err("SAM parsing error", "r1")},
        {"flag above 16 bits", "r1\t65536\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", -2, err("SAM parsing error", "r1")},
        {"negative position", "r1\t0\tchr1\t-5\t60\t4M\t*\t0\t0\tACGT\tIIII", -2, err("SAM parsing error", "r1")},
        {"position above 31 bits", "r1\t0\tchr1\t2147483648\t60\t4M\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error", "r1")},
        {"mapping quality above 255", "r1\t0\tchr1\t10\t256\t4M\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error", "r1")},
        {"empty mapping quality", "r1\t0\tchr1\t10\t\t4M\t*\t0\t0\tACGT\tIIII", -2, err("SAM parsing error", "r1")},
        {"template length above 32 bits", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t4294967296\tACGT\tIIII", -2,
         err("SAM parsing error", "r1")},
        {"CIGAR operation above 28 bits", "r1\t0\tchr1\t10\t60\t268435456M\t*\t0\t0\t*\t*", -2,
         err("SAM parsing error: CIGAR operation too long", "r1")},
        {"name too long", longName + "\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII", -2,
         err("SAM parsing error: Query name too long", longName.c_str())},
        {"integer above 32 bits", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:i:4294967296", -2,
         err("SAM parsing error: Integer aux value out of 32-bit range", "r1")},
        {"integer below 32 bits", "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXX:i:-2147483649", -2,
         err("SAM parsing error: Integer aux value out of 32-bit range", "r1")},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        BamRecord* r = nullptr;
        // The case is recognised by its description, so renaming "no newline" would give its line
        // a newline and the expected error would not come.
        std::string text = std::string(kHeader) + c.line + (std::string(c.what) == "no newline" ? "" : "\n");
        EXPECT_EQ(firstRecordOf(text, rc, r), c.message);
        EXPECT_EQ(rc, c.result);
        // A rejected line still leaves a record behind, which has to be freed like a good one. The
        // assertion stops the test before a null record is used.
        ASSERT_NE(r, nullptr);
        // Whatever was parsed before an error still forms a walkable record.
        EXPECT_EQ(r->validate(), nullptr);
        freeBamRecord(r);
    }
}

TEST(SAMHandle, MissingHeader)
{
    int rc = 0;
    BamRecord* r = nullptr;
    // The first line is already a record, so no contigs are known when it is parsed.
    EXPECT_EQ(firstRecordOf("r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n", rc, r),
              err("SAM parsing error: Missing SAM header", "r1"));
    EXPECT_EQ(rc, -2);
    freeBamRecord(r);
}

TEST(SAMHandle, UnmappedAndCigarlessFields)
{
    int rc = 0;
    BamRecord* r = nullptr;
    // The flag is 0 in the text, and the parser itself adds the unmapped bit. SAM positions count
    // from 1, so position 0 is stored as -1.
    firstRecordOf(std::string(kHeader) + "r1\t0\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n", rc, r);
    EXPECT_EQ(r->tid, -1);
    EXPECT_EQ(r->pos, -1);
    EXPECT_TRUE(r->flag & BAM_FUNMAP);
    // The record from the first call is handed to a new handle and filled again. Without a CIGAR
    // the read becomes unmapped but keeps its contig and position.
    firstRecordOf(std::string(kHeader) + "r1\t0\tchr1\t20000\t60\t*\t*\t0\t0\tACGT\tIIII\n", rc, r);
    EXPECT_TRUE(r->flag & BAM_FUNMAP);
    EXPECT_EQ(r->tid, 0);
    // The bin is that of a single base: position 20000 is 19999 counted from 0, and the end is one
    // further. The position lies beyond the contig's 1000 bases, yet the bin is still computed
    // from it.
    EXPECT_EQ(r->bin, reg2bin(19999, 20000));
    freeBamRecord(r);
}

TEST(SAMHandle, SmallestIntegerTypesAndArrays)
{
    BamRecord* r =
        recordFromSam("r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXA:i:300\tXB:i:-5\tXC:B:c,1,2,3\tXD:a:q");
    ASSERT_NE(r, nullptr);
    // findAux points at the type letter, with the value after it. 300 is too large for one byte
    // and becomes an unsigned 16-bit S, while -5 fits the signed byte type c.
    EXPECT_EQ(*r->findAux("XA"), 'S');
    EXPECT_EQ(auxToInt(r->findAux("XA")), 300);
    EXPECT_EQ(*r->findAux("XB"), 'c');
    EXPECT_EQ(auxToInt(r->findAux("XB")), -5);
    const uint8_t* b = r->findAux("XC");
    // Array layout: the letter B, the element type, a 32-bit little-endian count of 3, then three
    // elements of one byte each.
    const uint8_t want[] = {'B', 'c', 3, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(memcmp(b, want, sizeof want), 0);
    // The lower-case a of the text is stored as A.
    EXPECT_EQ(*r->findAux("XD"), 'A');
    EXPECT_EQ(auxToChar(r->findAux("XD")), 'q');
    freeBamRecord(r);
}

TEST(SAMHandle, HeaderRules)
{
    ScratchDir dir;
    // The first chr1 wins: its length stays 100, the second is dropped with a message, and chr2
    // takes index 1 instead of 2.
    writeWhole(dir.path("dup.sam"), "@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr1\tLN:200\n@SQ\tSN:chr2\tLN:50\n");
    {
        SAMHandle sam(dir.path("dup.sam").c_str());
        sam.open("r");
        testing::internal::CaptureStderr();
        sam.readHeader();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "SAM header: duplicated sequence 'chr1'\n");
        ASSERT_EQ(sam.bamHeader()->nTargets, 2);
        EXPECT_EQ(sam.bamHeader()->targetLen[0], 100u);
        EXPECT_STREQ(sam.bamHeader()->targetName[1], "chr2");
        sam.close();
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // The first line has a space where a tab must follow @SQ, the second lacks LN and the third
    // lacks SN. The expected texts end in a newline, which is part of the exception's message.
    const Bad bad[] = {
        {"@SQ SN:chr1\tLN:100\n", "Error: SAM header incorrect @SQ line: \"@SQ \"\n"},
        {"@SQ\tSN:chr1\n", "Error: SAM header incomplete @SQ line: \"@SQ\tSN:chr1\"\n"},
        {"@SQ\tLN:5\n", "Error: SAM header incomplete @SQ line: \"@SQ\tLN:5\"\n"},
    };
    for (const Bad& b : bad) {
        writeWhole(dir.path("bad.sam"), b.text);
        SAMHandle sam(dir.path("bad.sam").c_str());
        sam.open("r");
        try {
            sam.readHeader();
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // Constructing a handle for an absent path does not fail; open() does, with another exception
    // type than the header faults above.
    SAMHandle missing(dir.path("absent.sam").c_str());
    try {
        missing.open("r");
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("Failed to open file " + dir.path("absent.sam") +
                                                 ", No such file or directory"));
    }
}

TEST(SAMHandle, HeaderBlocksInsideTheInput)
{
    const std::string h1 = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n";
    const std::string rec = "r\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
    ScratchDir dir;
    BamRecord* r = nullptr;
    // The same header again: reading goes on.
    writeWhole(dir.path("same.sam"), h1 + rec + h1 + rec);
    {
        SAMHandle sam(dir.path("same.sam").c_str());
        sam.open("r");
        sam.readHeader();
        EXPECT_EQ(sam.readRecord(r), 1);
        EXPECT_EQ(sam.readRecord(r), 1);
        EXPECT_EQ(sam.readRecord(r), -1);
        sam.close();
    }
    // Same contigs, other text: the records of the first header end.
    writeWhole(dir.path("other.sam"), h1 + rec + h1 + "@CO\tmore\n" + rec);
    {
        SAMHandle sam(dir.path("other.sam").c_str());
        sam.open("r");
        sam.readHeader();
        EXPECT_EQ(sam.readRecord(r), 1);
        // The changed header ends the first run with -1 although the file goes on. By then
        // bamHeader() already shows the new text, and the next call reads the record after it.
        EXPECT_EQ(sam.readRecord(r), -1);
        EXPECT_THAT(sam.bamHeader()->text, testing::HasSubstr("@CO\tmore"));
        EXPECT_EQ(sam.readRecord(r), 1);
        EXPECT_EQ(sam.readRecord(r), -1);
        sam.close();
    }
    // Other contigs: refused.
    writeWhole(dir.path("contigs.sam"), h1 + rec + "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:999\n" + rec);
    {
        SAMHandle sam(dir.path("contigs.sam").c_str());
        sam.open("r");
        sam.readHeader();
        // The record before the changed header is still delivered. The fault, length 999 where the
        // first header had 1000, is thrown by the call that meets the new header.
        EXPECT_EQ(sam.readRecord(r), 1);
        try {
            sam.readRecord(r);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "References used to generate SAM should be the same");
        }
        sam.close();
    }
    freeBamRecord(r);
}

// A record buffer filled line after line keeps its allocation.
TEST(SAMHandle, ReusesTheRecordBuffer)
{
    ScratchDir dir;
    std::string text = kHeader;
    // The lines are identical, so what was allocated for the first is large enough for the rest.
    for (int k = 0; k < 50; ++k)
        text += "r\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXZ:Z:abc\n";
    writeWhole(dir.path("many.sam"), text);
    SAMHandle sam(dir.path("many.sam").c_str());
    sam.open("r");
    sam.readHeader();
    BamRecord* r = nullptr;
    ASSERT_EQ(sam.readRecord(r), 1);
    // Taken after the first record, because before it there is no buffer to compare with.
    uint8_t* buffer = r->data;
    while (sam.readRecord(r) == 1)
        EXPECT_EQ(r->data, buffer);
    freeBamRecord(r);
    sam.close();
}

TEST(SAMHandleDeathTest, ReadsStandardInput)
{
    // In this style the child process runs the test program anew, so the redirected standard input
    // does not touch the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    // The record lies on the second contig, so the expected tid of 1 cannot be mistaken for a
    // field left at zero.
    writeWhole(dir.path("in.sam"), std::string(kHeader) + "r1\t0\tchr2\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    // The child exits with 0 for right and wrong records alike, so the verdict is the word on
    // standard error. Exit code 2 means the redirection failed. SAM position 10 is expected as 9.
    EXPECT_EXIT(
        {
            if (!freopen(dir.path("in.sam").c_str(), "r", stdin))
                exit(2);
            SAMHandle sam("-");
            sam.open("r");
            sam.readHeader();
            BamRecord* r = nullptr;
            bool ok = sam.readRecord(r) == 1 && r->tid == 1 && r->pos == 9 && sam.readRecord(r) == -1;
            sam.close();
            fprintf(stderr, "%s\n", ok ? "read" : "wrong");
            exit(0);
        },
        testing::ExitedWithCode(0), "^read\n$");
}
