// The soft-clip scan of one tumor read: which clipped ends become records,
// with what breakpoint and sequences, and where the read goes otherwise.
// Reads are made from hand-written SAM lines.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/softclipscan.h"
#include "readdata/recordtestutil.h"

namespace {

// A read of `length` random bases (the same for one seed), `ns` positions
// set to 'N'.
struct TestRead {
    // Null when the SAM line could not be turned into a record, so tests assert on it before use.
    std::unique_ptr<BAMRead> read;
    // The generated text, 'N's included, kept beside the read so that record contents can be
    // compared with it.
    std::string bases;
};

// Builds a one-line SAM record and wraps it in a BAMRead. `pos1` and `mpos1` are 1-based as in
// SAM, so the default 1001 is position 1000 in the breakpoints expected below. `length` has to
// equal the query bases of `cigar`: 55 for 20M5I30S, and 60 for 50M10S5H because hard-clipped
// bases are absent from the sequence.
TestRead makeRead(const std::string& cigar, int length, int pos1 = 1001, int flag = 0, int mpos1 = 0, int isize = 0,
                  std::vector<int> ns = {})
{
    // The seed comes from the length and the CIGAR's text size, for example 49 * 31 + 6 = 1525 for
    // 30S19M, so a failing case repeats with the same bases on each run.
    std::mt19937 rng(static_cast<unsigned>(length * 31 + static_cast<int>(cigar.size())));
    std::string seq(static_cast<size_t>(length), 'A');
    for (char& c : seq)
        c = "ACGT"[rng() & 3];
    // Done after the random draws, so setting an 'N' leaves the other bases as they were. The
    // entries are 0-based offsets into the read and must be below `length`.
    for (int n : ns)
        seq[static_cast<size_t>(n)] = 'N';
    // A paired read (flag 0x1) has its mate on the same contig; an unpaired one names no mate, and
    // its mate position and insert size stay 0.
    const std::string mate = (flag & 0x1) ? "=" : "*";
    const std::string line = "r1\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t60\t" + cigar +
                             "\t" + mate + "\t" + std::to_string(mpos1) + "\t" + std::to_string(isize) + "\t" + seq +
                             "\t" + std::string(static_cast<size_t>(length), 'I');
    BamRecord* r = recordFromSam(line);
    TestRead t;
    if (r) {
        t.read.reset(new BAMRead(*r, nullptr, false, 0));
        freeBamRecord(r);
    }
    t.bases = seq;
    return t;
}

// Comparing words instead of enum values makes a failed expectation readable. Whatever is neither
// Clipped nor NonClipped prints as "left out".
const char* verdictName(ClipScanVerdict v)
{
    return v == ClipScanVerdict::Clipped ? "clipped" : v == ClipScanVerdict::NonClipped ? "non-clipped" : "left out";
}

}  // namespace

// One table: CIGAR, read, window, the verdict and the records made (side,
// breakpoint, where the clipped and anchor runs lie in the read).
TEST(SoftClipScan, TableOfReadEnds)
{
    // What one record should hold. Side 0 is a left clip, whose breakpoint is the alignment start;
    // side 1 is a right clip, whose breakpoint is the start plus the reference bases aligned, as
    // in 1000 + 50 = 1050 for 50M20S.
    struct Expect {
        int side;
        Locus breakpoint;
        // Offsets count from the read's first base. The anchor reaches to the read's other end,
        // across an opposite clip too: in 20S40M20S the left clip's anchor is 40 + 20 = 60 bases
        // long. An 'N' cuts either run short, on the side away from the breakpoint.
        int clipOffset, clipLength, anchorOffset, anchorLength;
    };
    struct Case {
        const char* what;
        const char* cigar;
        int length;
        // SAM flag bits: 0x1 paired, 0x8 mate unmapped, 0x10 read on the reverse strand, 0x20 mate
        // on the reverse strand.
        int flag, mpos1, isize;
        std::vector<int> ns;
        // Both bounds are inclusive. A left clip at 1000 is kept with w0 = 1000 but not with 1001;
        // a right clip at 1040 is kept with w1 = 1040 but not with 1039.
        Locus w0, w1;
        bool synMode;
        // The length cases fit a limit of 1.5 times the anchor: a 30-base clip fails against 19
        // bases (28.5) and passes against 21 (31.5), while 35 fails against 20 (30).
        ClipScanVerdict verdict;
        std::vector<Expect> records;
    };
    // Beyond the end of each read in the table, so with w0 = 0 the window rejects nothing.
    const Locus far = 1000000;
    // One case a line or two.
    // clang-format off
    const std::vector<Case> cases = {
        {"30-base clip, 19-base anchor: 30 >= 28.5", "30S19M", 49, 0, 0, 0, {}, 0, far, false,
         ClipScanVerdict::LeftOut, {}},
        {"30-base clip, 21-base anchor", "30S21M", 51, 0, 0, 0, {}, 0, far, false, ClipScanVerdict::Clipped,
         {{0, 1000, 0, 30, 30, 21}}},
        {"'N' fifth in a 13-base clip: the 8 bases after it", "13S40M", 53, 0, 0, 0, {4}, 0, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 5, 8, 13, 40}}},
        {"'N' in the anchor: the anchor stops before it", "20S40M", 60, 0, 0, 0, {35}, 0, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 0, 20, 20, 15}}},
        {"right clip: the bases before its first 'N'", "50M20S", 70, 0, 0, 0, {62}, 0, far, false,
         ClipScanVerdict::Clipped, {{1, 1050, 50, 12, 0, 50}}},
        {"insertion then clip: one 35-base right clip", "40M5I30S", 75, 0, 0, 0, {}, 0, far, false,
         ClipScanVerdict::Clipped, {{1, 1040, 40, 35, 0, 40}}},
        {"20M5I30S: the 35-base clip fails its test against 20 anchor bases", "20M5I30S", 55, 0, 0, 0, {}, 0, far,
         false, ClipScanVerdict::LeftOut, {}},
        {"clip then insertion: one left clip", "10S4I40M", 54, 0, 0, 0, {}, 0, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 0, 14, 14, 40}}},
        {"soft clip before a hard clip lies inside the read", "50M10S5H", 60, 0, 0, 0, {}, 0, far, false,
         ClipScanVerdict::NonClipped, {}},
        {"hard clip before the soft clip: still the left end", "5H20S40M", 60, 0, 0, 0, {}, 0, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 0, 20, 20, 40}}},
        {"both ends", "20S40M20S", 80, 0, 0, 0, {}, 0, far, false, ClipScanVerdict::Clipped,
         {{0, 1000, 0, 20, 20, 60}, {1, 1040, 60, 20, 0, 60}}},
        {"both ends with syn_mode: non-clipped", "20S40M20S", 80, 0, 0, 0, {}, 0, far, true,
         ClipScanVerdict::NonClipped, {}},
        {"no clip", "60M", 60, 0, 0, 0, {}, 0, far, false, ClipScanVerdict::NonClipped, {}},
        {"failed clip with syn_mode: non-clipped", "30S19M", 49, 0, 0, 0, {}, 0, far, true,
         ClipScanVerdict::NonClipped, {}},
        {"left clip of a read starting before w0", "20S40M", 60, 0, 0, 0, {}, 1001, far, false,
         ClipScanVerdict::LeftOut, {}},
        {"left clip of a read starting at w0", "20S40M", 60, 0, 0, 0, {}, 1000, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 0, 20, 20, 40}}},
        {"right clip ending at w1", "40M20S", 60, 0, 0, 0, {}, 0, 1040, false, ClipScanVerdict::Clipped,
         {{1, 1040, 40, 20, 0, 40}}},
        {"right clip ending after w1", "40M20S", 60, 0, 0, 0, {}, 0, 1039, false, ClipScanVerdict::LeftOut, {}},
        // Fragments shorter than the aligned read: the clips past the
        // mate's end are adapter read-through and are not looked at.
        {"forward read, fragment of 55", "60M40S", 100, 0x1 | 0x20, 1006, 55, {}, 0, far, false,
         ClipScanVerdict::NonClipped, {}},
        {"reverse read, mate starting inside it", "40S60M", 100, 0x1 | 0x10, 1011, -50, {}, 0, far, false,
         ClipScanVerdict::NonClipped, {}},
        {"reverse read, mate unmapped: no trim", "40S60M", 100, 0x1 | 0x10 | 0x8, 1011, -50, {}, 0, far, false,
         ClipScanVerdict::Clipped, {{0, 1000, 0, 40, 40, 60}}},
        {"forward read, fragment longer than the read", "60M20S", 80, 0x1 | 0x20, 1300, 400, {}, 0, far, false,
         ClipScanVerdict::Clipped, {{1, 1060, 60, 20, 0, 60}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestRead t = makeRead(c.cigar, c.length, 1001, c.flag, c.mpos1, c.isize, c.ns);
        // Stops the test here, since the scan dereferences the read.
        ASSERT_TRUE(t.read) << c.what;
        std::vector<SoftClipStruct> out(1);  // records are appended
        ClipScanVerdict v = scanSoftClips(*t.read, c.w0, c.w1, c.synMode, out);
        EXPECT_EQ(verdictName(v), std::string(verdictName(c.verdict))) << c.what;
        // The extra one is the element put in beforehand. This has to be an assertion because the
        // loop below indexes up to the last expected record.
        ASSERT_EQ(out.size(), c.records.size() + 1) << c.what;
        // The records point into the read's own bases, so subtracting this start gives offsets,
        // and `t` has to outlive the use of `out`.
        const char* b = t.read->bases();
        for (size_t i = 0; i < c.records.size(); ++i) {
            const SoftClipStruct& r = out[i + 1];
            const Expect& e = c.records[i];
            EXPECT_EQ(r.side, e.side) << c.what;
            EXPECT_EQ(r.breakpoint, e.breakpoint) << c.what;
            EXPECT_EQ(r.clipped - b, e.clipOffset) << c.what;
            EXPECT_EQ(r.clippedLength, e.clipLength) << c.what;
            EXPECT_EQ(r.anchor - b, e.anchorOffset) << c.what;
            EXPECT_EQ(r.anchorLength, e.anchorLength) << c.what;
            // A single read supports each record, and the mapping-quality sum is the 60 written
            // into the SAM line.
            EXPECT_EQ(r.support, 1) << c.what;
            EXPECT_EQ(r.mapqSum, 60) << c.what;
            EXPECT_EQ(r.state, 0) << c.what;
            EXPECT_EQ(std::string(r.clipped, r.clippedLength), t.bases.substr(e.clipOffset, e.clipLength)) << c.what;
        }
    }
}

// A soft clip inside the read (here before a hard clip) is named on
// standard error, once, without a line end.
TEST(SoftClipScan, InsideClipIsReported)
{
    TestRead t = makeRead("50M10S5H", 60);
    ASSERT_TRUE(t.read);
    std::vector<SoftClipStruct> out;
    // Capturing starts right before the scan and ends when the text is fetched, so the exact
    // comparison sees the scan's output alone.
    testing::internal::CaptureStderr();
    ClipScanVerdict v = scanSoftClips(*t.read, 0, 1000000, false, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Read r1 has soft clips in the middle!");
    EXPECT_EQ(v, ClipScanVerdict::NonClipped);
    EXPECT_TRUE(out.empty());
}
