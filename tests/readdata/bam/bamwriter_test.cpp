// Whole BAM files written by BamWriter, with and without a compression
// pool, checked by samtools against the fixture.

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

#include "base/coop/threadcoop.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/recordtestutil.h"
#include "readdata/writertestutil.h"

namespace {

// Starts n threads and joins them when it goes out of scope, even if an exception ends the test
// early. With n = 0 no thread is started.
struct PoolOf {
    thread_coop pool;
    explicit PoolOf(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.startThread([] {});
    }
    ~PoolOf() { pool.join(); }
};

}  // namespace

TEST(BamWriter, WholeFileCopies)
{
    struct Case {
        int threads;
        const char* level;
    };
    const Case cases[] = {{0, nullptr}, {0, "1"}, {4, "6"}, {8, "1"}};
    FixtureRecords& f = FixtureRecords::get();
    for (const Case& c : cases) {
        ScratchDir d;
        std::string out = d.path("out.bam");
        std::map<std::string, std::string> options;
        // A null level leaves the option out, so that case runs with the writer's default
        // compression.
        if (c.level)
            options["bam_compression"] = c.level;
        FAHandle* ref = nullptr;
        std::unique_ptr<ReadWriter> w(createReadWriter(out, ref, options, "BAM"));
        BamHeader* h = outputHeader();
        PoolOf pool(c.threads);
        // A null path makes the writer use the output name it was created with. The parts further
        // down pass a path of their own instead.
        w->open(nullptr, h, 1, 1);
        // The pool is handed over after open() and before the first record is written.
        if (c.threads)
            w->setThreads(&pool.pool);
        for (BamRecord* r : f.records)
            w->write(*r);
        w->close();
        freeHeader(h);
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        // No index path was given, so the index is expected beside the output with .bai added to
        // the full name.
        expectSameAsFixture(out, out + ".bai");
    }
}

TEST(BamWriter, IndexPathOptionAndEmptyOutput)
{
    ScratchDir d;
    std::string out = d.path("e.bam");
    std::map<std::string, std::string> options{{"output_index_file", d.path("named.bai")}};
    FAHandle* ref = nullptr;
    std::unique_ptr<ReadWriter> w(createReadWriter(out, ref, options, "bam"));
    BamHeader* h = outputHeader();
    w->open(nullptr, h, 1, 1);
    w->close();
    freeHeader(h);
    expectSameAsFixture(out, d.path("named.bai"), false);
    BamIndex idx("named", "0");
    // load() takes the path without its .bai ending. The index still lists the three contigs,
    // although no read was written.
    idx.load(d.path("named").c_str());
    EXPECT_EQ(idx.n_ref, 3);
    EXPECT_EQ(idx.recordCount(), 0);
}

TEST(BamWriter, PartKeepsIndexData)
{
    ScratchDir d;
    FixtureRecords& f = FixtureRecords::get();
    FAHandle* ref = nullptr;
    std::unique_ptr<ReadWriter> w(createReadWriter(d.path("x.bam"), ref, {}, "bam"));
    w->open(d.path("part0").c_str(), f.header, 0, 1);
    // Only contig 1 is written, so the index builder must start at contig 1 and not at 0, which
    // baseTid confirms below.
    for (BamRecord* r : f.records)
        if (r->tid == 1)
            w->write(*r);
    w->close();
    EXPECT_EQ(w->currentPath, d.path("part0"));
    // takePartData hands the index data over to the caller, and the unique_ptr then frees it.
    std::unique_ptr<WriterDataImpl> data(w->takePartData());
    BamIndexData* bd = dynamic_cast<BamIndexData*>(data.get());
    ASSERT_TRUE(bd);
    ASSERT_TRUE(bd->builder);
    EXPECT_EQ(bd->builder->baseTid, 1);
    EXPECT_TRUE(bd->entries.empty());
    // A headerless part: raw BGZF blocks ending with the end-of-file block.
    int status = 0;
    BamFixture::sh("bgzip -t '" + d.path("part0") + "'", &status);
    EXPECT_EQ(status, 0);
}

// A full disk (/dev/full fails every write with ENOSPC) under a part is
// reported against the output the part belongs to, naming the part too.
TEST(BamWriter, FullDiskUnderAPartNamesTheOutput)
{
    FixtureRecords& f = FixtureRecords::get();
    for (int threads : {0, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        PoolOf pool(threads);  // outlives the writer, which drains it
        FAHandle* ref = nullptr;
        // The output name is there for the message only, since open() directs the writing to
        // /dev/full.
        std::unique_ptr<ReadWriter> w(createReadWriter("/out/x.bam", ref, {}, "bam"));
        std::string message;
        try {
            w->open("/dev/full", f.header, 0, 1);
            if (threads)
                w->setThreads(&pool.pool);
            // The fixture is written 200 times so that a good deal of data reaches the device.
            // With a pool the failure may surface in a later write or in close(), so the try block
            // covers both, and the message must be the same either way.
            for (int i = 0; i < 200; ++i)
                for (BamRecord* r : f.records)
                    w->write(*r);
            w->close();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Error: Failed to write to /out/x.bam (its part /dev/full): No space left on device\n");
    }
}

// A record ending past its contig is written as it is, but one ending beyond
// the 2^29 positions of a .bai (two skips of the longest operation) is
// refused, named, and nothing is left behind.
TEST(BamWriter, AlignmentEndingBeyondTheIndexRangeIsRefused)
{
    // The 21 bases match 10M and 11M, the two operations in each CIGAR that use up read bases.
    const std::string bases(21, 'A');
    struct Case {
        const char* cigar;
        // Position 1000 is 999 when counted from 0. The refused case ends at 999 + 10 + 2 *
        // 268435455 + 11 = 536871930. In the other the second skip is 1018 shorter, which gives
        // 536870912, exactly 2^29.
        bool refused;
    } cases[] = {
        {"10M268435455N268435455N11M", true},
        // Ends at 2^29 exactly, the last position a bin holds.
        {"10M268435455N268434437N11M", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        ScratchDir d;
        const std::string out = d.path("far.bam");
        BamRecord* r = recordFromSam(std::string("far\t0\tchr1\t1000\t60\t") + c.cigar + "\t*\t0\t0\t" + bases + "\t*");
        ASSERT_TRUE(r);
        FAHandle* ref = nullptr;
        std::unique_ptr<ReadWriter> w(createReadWriter(out, ref, {}, "bam"));
        BamHeader* h = outputHeader();
        std::string message;
        try {
            w->open(nullptr, h, 1, 1);
            w->write(*r);
            w->close();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // The writer is destroyed before the header is freed and before the check for a leftover
        // file, so its cleanup after a failed write has finished by then.
        w.reset();
        freeHeader(h);
        freeBamRecord(r);
        if (c.refused) {
            EXPECT_EQ(message, "Error: Cannot write read far at chr1:1000 to " + out +
                                   ": its alignment ends at position 536871930, beyond the 536870912 positions a BAM "
                                   "index addresses; the alignment is damaged\n");
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
        } else {
            EXPECT_EQ(message, "");
            int status = 0;
            // samtools must be able to read the accepted file and count its one record.
            EXPECT_EQ(BamFixture::sh("samtools view -c '" + out + "'", &status), "1\n");
            EXPECT_EQ(status, 0);
        }
    }
}
