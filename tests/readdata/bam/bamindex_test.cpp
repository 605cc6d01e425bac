// BAI loading, building, saving and querying, checked against samtools and
// an independent parser of the file format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bamfixture.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"

namespace {

// Turns a loaded index into text, so that it can be compared with the dump a Python script makes
// of the same file. The other tests check an index built from a BAM through samtools, query small
// indexes filled by hand, and save damaged copies that opening the BAM must refuse. Tests that
// write files work in a scratch directory, so the shared fixture stays unchanged.
std::string dumpIndex(const BamIndex& idx)
{
    std::ostringstream out;
    out << "n_ref " << idx.n_ref << "\n";
    for (int i = 0; i < idx.n_ref; ++i) {
        // The peer prints its bins sorted by number, so the dumps agree only if this container
        // also iterates in ascending order.
        for (const auto& b : idx.bins[static_cast<size_t>(i)]) {
            out << i << " bin " << b.first;
            for (const Chunk& c : b.second)
                out << " " << c.beg << "-" << c.end;
            out << "\n";
        }
        out << i << " linear";
        for (uint64 v : idx.linear[static_cast<size_t>(i)])
            out << " " << v;
        out << "\n";
    }
    out << "no_coor " << idx.n_no_coor << "\n";
    return out.str();
}

// The same dump made by a separate reader of the file format.
std::string peerDump(const std::string& bai)
{
    ScratchDir d;
    // The script starts at offset 4, past the magic, and reads little-endian fields strictly in
    // file order. The count of reads without coordinates is optional at the end of a BAI, so fewer
    // than 8 remaining bytes print as 0.
    writeWhole(d.path("p.py"), "import struct,sys\n"
                               "b=open(sys.argv[1],'rb').read();o=4\n"
                               "def u32():\n"
                               "  global o;v=struct.unpack_from('<I',b,o)[0];o+=4;return v\n"
                               "def u64():\n"
                               "  global o;v=struct.unpack_from('<Q',b,o)[0];o+=8;return v\n"
                               "n=u32();print('n_ref',n)\n"
                               "for i in range(n):\n"
                               "  bins={}\n"
                               "  for _ in range(u32()):\n"
                               "    bn=u32();bins[bn]=[(u64(),u64()) for _ in range(u32())]\n"
                               "  for bn in sorted(bins): print(i,'bin',bn,*['%d-%d'%c for c in bins[bn]])\n"
                               "  print(i,'linear',*[u64() for _ in range(u32())])\n"
                               "print('no_coor',u64() if len(b)-o>=8 else 0)\n");
    std::string out = runCommand("/usr/bin/python3 '" + d.path("p.py") + "' '" + bai + "'");
    // print(i,'linear') with no slots leaves no trailing space; match ours.
    return out;
}

// Removes trailing spaces from each line, so that a difference in how empty lists are printed does
// not fail a comparison of the numbers.
std::string trimLines(const std::string& s)
{
    std::string out;
    for (const std::string& l : BamFixture::lines(s)) {
        std::string t = l;
        while (!t.empty() && t.back() == ' ')
            t.pop_back();
        out += t + "\n";
    }
    return out;
}

}  // namespace

TEST(BamIndex, LoadAgreesWithIndependentParser)
{
    BamFixture& f = BamFixture::get();
    BamIndex idx(f.bam, "0");
    idx.load(f.bam.c_str());
    EXPECT_EQ(trimLines(dumpIndex(idx)), trimLines(peerDump(f.bam + ".bai")));
    EXPECT_EQ(idx.recordCount(), std::stoll(BamFixture::sh("samtools view -c '" + f.bam + "'")));
}

TEST(BamIndex, BuiltIndexAnswersLikeSamtools)
{
    BamFixture& f = BamFixture::get();
    ScratchDir d;
    std::string bam = d.path("b.bam");
    BamFixture::sh("cp '" + f.bam + "' '" + bam + "'");
    {
        // No .bai lies beside the copy yet, so this load has to build one. The block ends the life
        // of idx before samtools and the later load use the file.
        BamIndex idx(bam, "2");
        idx.load(bam.c_str());
    }
    std::string ours = bam + ".bai";
    // idxstats takes its counts from the index beside each BAM, so this compares the per-contig
    // counts of the built index with those of the fixture's.
    EXPECT_EQ(BamFixture::sh("samtools idxstats '" + bam + "'"), BamFixture::sh("samtools idxstats '" + f.bam + "'"));
    std::string regions;
    for (const auto& w : randomWindows(100, 11))
        regions += " " + regionText(w[0], w[1], w[2]);
    // -X hands samtools the built index by path. Only read names are compared, in output order, so
    // a missing, extra or misplaced read shows.
    EXPECT_EQ(BamFixture::sh("samtools view -X '" + bam + "' '" + ours + "'" + regions + " | cut -f1"),
              BamFixture::sh("samtools view '" + f.bam + "'" + regions + " | cut -f1"));
    // Building and loading round-trips.
    BamIndex a(bam, "0");
    a.load(bam.c_str());
    BamIndex b(f.bam, "0");
    b.load(f.bam.c_str());
    EXPECT_EQ(a.recordCount(), b.recordCount());
    EXPECT_EQ(a.n_no_coor, 700u);
}

TEST(BamIndex, QueryEdges)
{
    BamIndex idx("mem", 2);
    // This index exists only in memory. close() on a newly made one tries to create its file, as
    // SaveFailureIsReportedByClose shows, so the flag is cleared.
    idx.dirty = 0;
    // Bins 4681 and 4682 cover the first two 16384-base windows of a contig, and bin 0 covers all
    // of it. A query of 0-16384 therefore looks at 4681 and 0, while 0-20000 adds 4682, whose
    // chunk 150-250 lies inside the joined 100-300.
    idx.bins[0][4681] = {{100, 200}, {200, 300}};
    idx.bins[0][4682] = {{150, 250}, {1000, 1100}};
    idx.bins[0][0] = {{5000, 6000}};
    idx.linear[0] = {100, 0, 0};
    std::vector<Chunk> out{{1, 2}};
    struct Case {
        int tid, beg, end, rc;
        std::vector<std::pair<uint64, uint64>> chunks;
    };
    std::vector<Case> cases = {
        {0, 10, 10, 0, {}},                                          // empty window
        {0, 10, 5, 1, {{1, 2}}},                                     // end before beg: untouched
        {-1, 0, 10, 1, {{1, 2}}},                                    // no contig
        {2, 0, 10, 1, {{1, 2}}},                                     // beyond the index
        {0, 0, 16384, 0, {{100, 300}, {5000, 6000}}},                // touching chunks joined
        {0, 0, 20000, 0, {{100, 300}, {1000, 1100}, {5000, 6000}}},  // contained chunk dropped
        {1, 0, 100, 0, {}},                                          // contig without bins
    };
    for (const Case& c : cases) {
        // The marker chunk 1-2 shows what query() did with its output: a return of 1 leaves it in
        // place, and a return of 0 replaces it, even when there is nothing to report.
        out.assign(1, Chunk{1, 2});
        EXPECT_EQ(idx.query(c.tid, c.beg, c.end, out), c.rc) << c.tid << ":" << c.beg << "-" << c.end;
        std::vector<std::pair<uint64, uint64>> got;
        for (const Chunk& k : out)
            got.emplace_back(k.beg, k.end);
        EXPECT_EQ(got, c.chunks) << c.tid << ":" << c.beg << "-" << c.end;
    }
    // A zero linear slot falls back to the nearest non-zero one below it.
    idx.linear[0] = {400, 0, 0};
    // Position 40000 falls in linear slot 2 (40000 >> 14) and in bin 4683. Slots 2 and 1 are zero,
    // so slot 0 gives the lower limit 400: chunk 300-350 ends before it and is dropped, leaving
    // 500-600 and bin 0's 5000-6000.
    idx.bins[0][4683] = {{300, 350}, {500, 600}};
    out.clear();
    idx.query(0, 40000, 40001, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].beg, 500u);
}

TEST(BamIndex, BinLimitsAndContigLengths)
{
    BamIndex idx("mem", 1);
    idx.dirty = 0;
    BamIndexHelper h(&idx, 0, true);
    // The start 536870912 is 2^29, which gives bin 4681 + 32768 = 37449 and is still taken. One
    // window further the number would be 37450, which BAI files use for metadata, so the next add
    // returns -2.
    EXPECT_EQ(h.add(0, 536870912, 536870913, 0, 10, "a"), 0);
    EXPECT_EQ(h.add(0, 536887296, 536887297, 0, 20, "b"), -2);
    // Position -1 must be shifted as a signed number: 4681 + (-1 >> 14) is 4680, whereas an
    // unsigned shift would give 4681 + 262143.
    EXPECT_EQ(binOfRange(static_cast<uint32>(-1), static_cast<uint32>(-1)), 4680);
    // Read c starts at 5, after a read at 2^29 on the same contig. Broken order throws, unlike the
    // bin limit, which is a return code.
    EXPECT_NE(errorOf([&] { h.add(0, 5, 6, 0, 30, "c"); }).find("Read c is not sorted"), std::string::npos);

    BamHeader hdr{};
    char name[] = "big";
    char* names[] = {name};
    uint32 len = 536870911u;
    hdr.nTargets = 1;
    hdr.targetName = names;
    // The header points at the local len, so assigning len below changes the contig's length in
    // place. 2^29 - 1 is the longest length tested that passes, and 2^29 is refused.
    hdr.targetLen = &len;
    EXPECT_TRUE(checkContigLengths(&hdr));
    len = 536870912u;
    EXPECT_FALSE(checkContigLengths(&hdr));
    EXPECT_TRUE(checkContigLengths(nullptr));
}

TEST(BamIndex, SaveFailureIsReportedByClose)
{
    BamIndex idx("/nonexistent-dir/x.bai", 1);
    EXPECT_NE(errorOf([&] { idx.close(); }).find("Failed to create index file /nonexistent-dir/x.bai"),
              std::string::npos);
    // The flag is cleared although the save failed, so the index no longer counts as having
    // unsaved changes.
    EXPECT_EQ(idx.dirty, 0);
}

TEST(BamIndex, ReadFailureKeepsTheSystemReason)
{
    // Reading this process's memory from address 0 fails with EIO: the
    // message must say so, not call the index corrupted.
    ScratchDir d;
    std::string bam = d.path("x.bam");
    // The link can be opened, so the failure comes from reading and not from a missing file. This
    // relies on Linux's /proc.
    ASSERT_EQ(symlink("/proc/self/mem", (bam + ".bai").c_str()), 0);
    BamIndex idx(bam, "0");
    EXPECT_EQ(errorOf([&] { idx.load(bam.c_str()); }),
              "Error: Failed to read index file " + bam + ".bai: Input/output error\n");
}

// An index whose offsets cannot be right (a chunk ending before it begins, a
// linear index going back, an offset past the end of the BAM) is refused when
// the BAM is opened: read through it, windows or whole contigs would yield
// no reads and no error.
TEST(BamIndex, DamagedOffsetsAreRefused)
{
    BamFixture& f = BamFixture::get();
    struct Case {
        const char* what;
        std::function<void(BamIndex&)> damage;
        std::string expected;
    } cases[] = {
        {"chunk",
         [](BamIndex& idx) {
             // A chunk's begin lies below its end, so swapping them breaks just that rule.
             Chunk& c = idx.bins[0].begin()->second.front();
             std::swap(c.beg, c.end);
         },
         "a chunk ends before it begins (contig 0)"},
        {"linear",
         [](BamIndex& idx) {
             std::vector<uint64>& lin = idx.linear[0];
             // The upper 48 bits of a virtual offset are the position in the compressed file, so 1
             // << 16 puts this slot one byte beyond the last one.
             lin[lin.size() - 2] = lin.back() + (1 << 16);
         },
         "the linear index goes back (contig 0)"},
        {"past the end", [](BamIndex& idx) { idx.linear[0].back() += static_cast<uint64>(1) << 40; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        std::string bam = d.path("b.bam");
        BamFixture::sh("cp '" + f.bam + "' '" + bam + "'");
        {
            BamIndex idx(f.bam, "0");
            idx.load(f.bam.c_str());
            // The linear case writes to slot size - 2, which would wrap around with fewer than two
            // slots.
            ASSERT_GE(idx.linear[0].size(), 2u);
            c.damage(idx);
            idx.save((bam + ".bai").c_str());
        }
        FAHandle* ref = nullptr;
        std::string error = errorOf([&] { delete openAlignmentFile(bam, ref, true); });
        // An empty expected text selects the message for offsets past the end. It is matched only
        // up to the byte number, which depends on the fixture.
        const std::string expected = c.expected.empty()
                                         ? "Failed to read " + bam + ": truncated or not matching its index " + bam +
                                               ".bai: the index points at byte "
                                         : "Incorrect bam index file format for file " + bam + ".bai\n" + c.expected;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}
