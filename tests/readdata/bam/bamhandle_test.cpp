// BAM reading against samtools: windows, runs of adjacent windows, the tail
// without coordinates, clones, index lookup and the failure messages.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bamfixture.h"
#include "readdata/bam/bamhandle.h"

namespace {

std::unique_ptr<BAMHandle> openFixture(const std::string& path, bool index = true)
{
    FAHandle* ref = nullptr;
    return std::unique_ptr<BAMHandle>(openAlignmentFile(path, ref, index));
}

std::vector<std::string> fetchNames(BAMHandle::FetchState& s, int tid, int start, int end, int loadedUpTo)
{
    std::vector<std::string> out;
    s.seek(tid, start, end, loadedUpTo);
    while (s.record()) {
        out.push_back(s.record()->qname());
        s.prime();
    }
    return out;
}

// Each record of a window as name, core fields, data bytes and the read
// group the reader reports, for comparing two readers record by record.
std::vector<std::string> fetchRecords(BAMHandle::FetchState& s, int tid, int start, int end)
{
    std::vector<std::string> out;
    s.seek(tid, start, end, 0);
    for (const BamRecord* r; (r = s.record()); s.prime()) {
        std::string line = std::string(r->qname()) + " " + std::to_string(r->pos) + " " + std::to_string(r->flag) +
                           " " + std::to_string(r->mpos) + " " + std::to_string(r->isize) + " ";
        line.append(reinterpret_cast<const char*>(r->data), static_cast<size_t>(r->dataLen));
        EXPECT_TRUE(s.readGroupKnown);
        EXPECT_EQ(s.readGroupTag, r->findAux("RG")) << r->qname();
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(BamHandle, RandomWindowsMatchPeer)
{
    BamFixture& f = BamFixture::get();
    auto h = openFixture(f.bam);
    h->getHeader();
    std::unique_ptr<BAMHandle::FetchState> s(h->newFetchState());
    auto windows = randomWindows(200, 7);
    auto expect = peerWindows(f.bam, windows);
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        EXPECT_EQ(fetchNames(*s, w[0], w[1], w[2], 0), expect[i]) << regionText(w[0], w[1], w[2]);
    }
}

TEST(BamHandle, AdjacentWindowsContinueWithoutRepeats)
{
    BamFixture& f = BamFixture::get();
    auto h = openFixture(f.bam);
    h->getHeader();
    std::mt19937 rng(3);
    for (int run = 0; run < 12; ++run) {
        int tid = run % 3 == 2 ? 1 : 0;
        int start = static_cast<int>(rng() % 200000) + (tid == 0 ? 1400000 * (run % 2) : 0);
        std::unique_ptr<BAMHandle::FetchState> s(h->newFetchState());
        std::vector<std::string> all;
        int64 fillsBefore = h->seeks;
        int from = start;
        for (int k = 0; k < 8; ++k) {
            int to = from + 1 + static_cast<int>(rng() % 20000);
            std::vector<std::string> part = fetchNames(*s, tid, from, to, k == 0 ? 0 : from);
            all.insert(all.end(), part.begin(), part.end());
            from = to;
        }
        std::vector<std::string> expect =
            BamFixture::names(BamFixture::sh("samtools view '" + f.bam + "' " + regionText(tid, start, from)));
        EXPECT_EQ(all, expect) << regionText(tid, start, from);
        std::set<std::string> unique(all.begin(), all.end());
        EXPECT_EQ(unique.size(), all.size());
        EXPECT_GT(h->seeks, fillsBefore);
    }
}

// Records are viewed inside their block and copied when they run across a
// block's end. The same records cut into blocks without regard to records
// (as bgzip cuts them) read alike either way.
TEST(BamHandle, RecordsAcrossBlockEndsReadAsInsideOne)
{
    BamFixture& f = BamFixture::get();
    ScratchDir d;
    std::string cut = d.path("cut.bam");
    BamFixture::sh("bgzip -dc '" + f.bam + "' | bgzip -c > '" + cut + "' && samtools index '" + cut + "'");
    // The fixture's own blocks end between records (but for the two records
    // longer than a block); these mostly do not.
    auto h = openFixture(f.bam);
    auto c = openFixture(cut);
    h->getHeader();
    c->getHeader();
    std::unique_ptr<BAMHandle::FetchState> hs(h->newFetchState()), cs(c->newFetchState());
    size_t records = 0;
    for (const auto& w : randomWindows(60, 11)) {
        std::vector<std::string> expect = fetchRecords(*hs, w[0], w[1], w[2]);
        EXPECT_EQ(fetchRecords(*cs, w[0], w[1], w[2]), expect) << regionText(w[0], w[1], w[2]);
        records += expect.size();
    }
    std::vector<std::string> whole = fetchRecords(*cs, 0, 0, 2000000);
    EXPECT_EQ(whole, fetchRecords(*hs, 0, 0, 2000000));
    EXPECT_EQ(whole.size(), BamFixture::names(BamFixture::sh("samtools view '" + f.bam + "' chr1")).size());
    EXPECT_GT(records, 1000u);
}

TEST(BamHandle, UnmappedTailInBatches)
{
    BamFixture& f = BamFixture::get();
    auto h = openFixture(f.bam);
    h->getHeader();
    std::vector<std::string> expect = BamFixture::names(BamFixture::sh("samtools view '" + f.bam + "' '*'"));
    ASSERT_EQ(expect.size(), 700u);
    std::unique_ptr<BAMHandle::FetchState> s(h->newFetchState());
    // A window first, then the tail in batches that continue where they stopped.
    fetchNames(*s, 0, 1000, 5000, 0);
    std::vector<std::string> got;
    for (int batch = 0; batch < 100; ++batch) {
        s->seek(-1, 0, 0, 0);
        for (int k = 0; k < 64 && s->record(); ++k) {
            got.push_back(s->record()->qname());
            s->prime();
        }
        if (!s->record())
            break;
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(h->recordCount(), std::stoll(BamFixture::sh("samtools view -c '" + f.bam + "'")));
}

TEST(BamHandle, SequentialReadAndCloneAgree)
{
    BamFixture& f = BamFixture::get();
    auto h = openFixture(f.bam);
    BamHeader* hdr = h->getHeader();
    ASSERT_EQ(hdr->nTargets, 3);
    EXPECT_STREQ(hdr->targetName[1], "chr2");
    EXPECT_EQ(hdr->targetLen[0], 2000000u);
    std::unique_ptr<BAMHandle> c(h->clone());
    ASSERT_TRUE(c);
    c->skipHeader();
    BamRecord* r = nullptr;
    std::vector<std::string> names;
    while (c->readRecord(&r) > 0)
        names.push_back(r->qname());
    freeBamRecord(r);
    EXPECT_EQ(names, BamFixture::names(BamFixture::sh("samtools view '" + f.bam + "'")));
    EXPECT_EQ(c->index, h->index);
}

TEST(BamHandle, IndexFoundBesideTheFile)
{
    BamFixture& f = BamFixture::get();
    ScratchDir d;
    std::string bam = d.path("x.bam");
    BamFixture::sh("cp '" + f.bam + "' '" + bam + "' && cp '" + f.bam + ".bai' '" + d.path("x.bai") + "'");
    EXPECT_NO_THROW(openFixture(bam));
    // x.bam.bai wins over x.bai: a broken x.bam.bai is the one that fails.
    writeWhole(bam + ".bai", readWhole(f.bam + ".bai").substr(0, 100));
    EXPECT_NE(errorOf([&] { openFixture(bam); }).find("Failed to read index file"), std::string::npos);
    // A name not ending in .bam falls back to reading the BAM itself as index.
    std::string other = d.path("y.data");
    BamFixture::sh("cp '" + f.bam + "' '" + other + "'");
    EXPECT_NE(errorOf([&] { openFixture(other); }).find("Incorrect bam index file format"), std::string::npos);
    // No index at all.
    std::string lone = d.path("z.bam");
    BamFixture::sh("cp '" + f.bam + "' '" + lone + "'");
    EXPECT_NE(errorOf([&] { openFixture(lone); }).find("Failed to write load index file"), std::string::npos);
    EXPECT_NO_THROW(openFixture(lone, false));
}

TEST(BamHandle, IndexOfAnotherFileIsRejected)
{
    BamFixture& f = BamFixture::get();
    ScratchDir d;
    std::string small = d.path("s.bam");
    writeWhole(d.path("s.sam"), "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    BamFixture::sh("samtools view -b -o '" + small + "' '" + d.path("s.sam") + "'");
    BamFixture::sh("cp '" + f.bam + ".bai' '" + small + ".bai'");
    // Its offsets lie past the end of this file: refused before the header
    // is compared with it.
    EXPECT_NE(
        errorOf([&] { openFixture(small); }).find("Failed to read " + small + ": truncated or not matching its index"),
        std::string::npos);
}

TEST(BamHandle, BrokenFiles)
{
    BamFixture& f = BamFixture::get();
    ScratchDir d;
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    std::string whole = readWhole(f.bam);
    std::string gz = d.path("text.gz");
    BamFixture::sh("echo 'some text' | bgzip > '" + gz + "'");
    // Decompress, cut inside a record, recompress.
    std::string cut = d.path("cut.bam");
    // Through a file: head leaving the pipe early would break bgzip's output.
    BamFixture::sh("bgzip -dc '" + f.bam + "' > '" + cut + ".raw' && head -c 300000 '" + cut + ".raw' | bgzip > '" +
                   cut + "'");

    EXPECT_NE(errorOf([&] { openFixture(d.path("missing.bam"), false); }).find("Failed to open"), std::string::npos);
    EXPECT_NE(errorOf([&] { openFixture(gz, false)->readHeader(); }).find("Invalid BAM header from file"),
              std::string::npos);
    std::string e = errorOf([&] {
        auto h = openFixture(cut, false);
        h->readHeader();
        BamRecord* r = nullptr;
        try {
            while (h->readRecord(&r) > 0) {
            }
        } catch (...) {
            freeBamRecord(r);
            throw;
        }
        freeBamRecord(r);
    });
    EXPECT_NE(e.find("corrupted or truncated"), std::string::npos) << e;

    // A damaged block in the middle stops the reading there: no record of
    // a later block comes out as if the damaged one were not there.
    std::string damaged = whole;
    size_t blockStart = 0;
    for (int k = 0; k < 3; ++k)
        blockStart +=
            (static_cast<uint8_t>(damaged[blockStart + 16]) | static_cast<uint8_t>(damaged[blockStart + 17]) << 8) + 1;
    size_t blockSize =
        (static_cast<uint8_t>(damaged[blockStart + 16]) | static_cast<uint8_t>(damaged[blockStart + 17]) << 8) + 1;
    ASSERT_LT(blockStart + blockSize, damaged.size());
    damaged[blockStart + blockSize / 2] ^= 0x55;
    writeWhole(d.path("damaged.bam"), damaged);
    long records = 0;
    long total = 0;
    {
        auto h = openFixture(f.bam, false);
        h->readHeader();
        BamRecord* r = nullptr;
        while (h->readRecord(&r) > 0)
            ++total;
        freeBamRecord(r);
    }
    e = errorOf([&] {
        auto h = openFixture(d.path("damaged.bam"), false);
        h->readHeader();
        BamRecord* r = nullptr;
        try {
            while (h->readRecord(&r) > 0)
                ++records;
        } catch (...) {
            freeBamRecord(r);
            throw;
        }
        freeBamRecord(r);
    });
    EXPECT_NE(e.find("corrupted or truncated"), std::string::npos) << e;
    EXPECT_LT(records, total);
}

TEST(BamHandle, OutOfBoundContigIsReported)
{
    ScratchDir d;
    // A header with one contig; the record refers to contig 1 after the
    // header is swapped for one contig fewer. In b.bam the name has lost its
    // terminating NUL: the message shows the name's bytes and no more.
    writeWhole(d.path("a.sam"),
               "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\nr1\t0\tc2\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    BamFixture::sh("samtools view -b -o '" + d.path("a.bam") + "' '" + d.path("a.sam") + "'");
    BamFixture::sh("bgzip -dc '" + d.path("a.bam") +
                   "' | /usr/bin/python3 -c 'import sys; b = sys.stdin.buffer.read(); "
                   "sys.stdout.buffer.write(b.replace(b\"r1\\0\", b\"r1Z\"))' | bgzip > '" +
                   d.path("b.bam") + "'");
    writeWhole(d.path("h.sam"), "@SQ\tSN:c1\tLN:1000\n");
    BamFixture::sh("samtools view -b -o '" + d.path("h.bam") + "' '" + d.path("h.sam") + "'");
    for (const char* name : {"a", "b"}) {
        auto h = openFixture(d.path(std::string(name) + ".bam"), false);
        auto other = openFixture(d.path("h.bam"), false);
        h->readHeader();
        BamHeader* mine = h->header;
        h->header = other->getHeader();
        other->header = mine;
        BamRecord* r = nullptr;
        std::string e = errorOf([&] { h->readRecord(&r); });
        freeBamRecord(r);
        std::string read = *name == 'a' ? "r1" : "r1Z";
        EXPECT_NE(e.find("Corrupt bam: read " + read + " has out of bound tid 1 in bam file"), std::string::npos) << e;
    }
}

TEST(BamHandle, TailOfFileWithoutMappedReads)
{
    ScratchDir d;
    writeWhole(d.path("u.sam"), "@SQ\tSN:c1\tLN:1000\nu1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
                                "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n");
    BamFixture::sh("samtools view -b -o '" + d.path("u.bam") + "' '" + d.path("u.sam") + "' && samtools index '" +
                   d.path("u.bam") + "'");
    auto h = openFixture(d.path("u.bam"));
    h->getHeader();
    std::unique_ptr<BAMHandle::FetchState> s(h->newFetchState());
    EXPECT_TRUE(fetchNames(*s, 0, 0, 1000, 0).empty());
    EXPECT_EQ(fetchNames(*s, -1, 0, 0, 0), (std::vector<std::string>{"u1", "u2"}));
}
