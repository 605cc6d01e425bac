// Parts written shard by shard, joined into one BAM with one merged index.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>

#include "base/coop/threadcoop.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/writertestutil.h"

namespace {
// A result of -1 means stat failed, which keeps an absent file apart from an empty one of size 0.
int64 fileSizeOf(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int64>(st.st_size) : -1;
}
}  // namespace

namespace {

// Writes records [from, to) of the fixture as one part; returns its result.
ParallelReadWriter::Result* writePart(ReadWriter& w, const std::string& path, size_t from, size_t to, thread_coop* pool)
{
    FixtureRecords& f = FixtureRecords::get();
    w.open(path.c_str(), f.header, 0, 1);
    if (pool)
        w.setThreads(pool);
    // With from equal to to, nothing is written and the part holds no reads.
    for (size_t i = from; i < to; ++i)
        w.write(*f.records[i]);
    // The part is closed before its path and index data are taken, so the result describes a
    // finished file. The writer can then be opened again for the next part.
    w.close();
    return new ParallelReadWriter::Result(w.currentPath, w.takePartData());
}

// Index of the first record at or after (tid, pos). A negative tid counts as past the last contig,
// because reads without coordinates stand at the end; with no match the result is the record
// count.
size_t firstAt(int tid, int pos)
{
    FixtureRecords& f = FixtureRecords::get();
    for (size_t i = 0; i < f.records.size(); ++i) {
        const BamRecord* r = f.records[i];
        if (r->tid < 0 || r->tid > tid || (r->tid == tid && r->pos >= pos))
            return i;
    }
    return f.records.size();
}

}  // namespace

TEST(ParallelBamWriter, JoinsPartsIntoOneIndexedFile)
{
    FixtureRecords& f = FixtureRecords::get();
    ScratchDir d;
    std::string out = d.path("joined.bam");
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.startThread([] {});
    // Shards: chr1 cut inside a dense stretch (a bin continues across the
    // cut), an empty shard, chr1's rest, chr2, and the reads without
    // coordinates.
    size_t cut1 = firstAt(0, 700000);
    // Moves the cut forward until the reads on both sides share a bin, which the single-chunk
    // check at the end depends on.
    while (f.records[cut1 - 1]->bin != f.records[cut1]->bin)
        ++cut1;
    size_t cut2 = firstAt(0, 1500050);
    size_t chr2 = firstAt(1, 0);
    size_t tail = firstAt(2, 0);
    // The ranges are half-open and each starts where the one before ended, so the joined parts
    // give back the whole fixture in order.
    std::vector<std::pair<size_t, size_t>> shards = {{0, cut1},    {cut1, cut2}, {cut2, cut2},
                                                     {cut2, chr2}, {chr2, tail}, {tail, f.records.size()}};
    ASSERT_LT(cut1, cut2);
    ASSERT_LT(tail, f.records.size());
    ASSERT_EQ(f.records[cut1 - 1]->bin, f.records[cut1]->bin);

    FAHandle* ref = nullptr;
    // The format is spelled "Bam" here and "bam" for the part writer; the factory has to accept
    // both.
    std::unique_ptr<ParallelReadWriter> joined(createParallelReadWriter(out, ref, {{"bam_compression", "1"}}, "Bam"));
    BamHeader* h = outputHeader();
    joined->open(h);
    std::unique_ptr<ReadWriter> w(createReadWriter(out, ref, {{"bam_compression", "1"}}, "bam"));
    // One writer produces the parts in turn, and they are appended in shard order, which becomes
    // the record order of the output.
    for (size_t k = 0; k < shards.size(); ++k)
        joined->append(writePart(*w, d.path("part" + std::to_string(k)), shards[k].first, shards[k].second, &pool));
    joined->close();
    pool.join();
    freeHeader(h);
    expectSameAsFixture(out, out + ".bai");
    // Parts and the header part are gone.
    EXPECT_EQ(BamFixture::sh("find '" + d.path("") + "' -name '*part*'"), "");
    // The search for "part" in names cannot match this one, so it is checked separately.
    EXPECT_EQ(fileSizeOf(out + "_-1"), -1);

    // The bin running across the first cut is one chunk: no chunk of any
    // bin ends where the next one begins.
    BamIndex ours(out, "0");
    ours.load(out.c_str());
    // Had the parts' chunk lists only been put end to end, this bin would have two chunks, one
    // from each side of the cut.
    EXPECT_EQ(ours.bins[0][f.records[cut1]->bin].size(), 1u);
    for (const BamIndex::BinMap& bins : ours.bins) {
        for (const auto& b : bins) {
            // In a BAI index the metadata bin stores file offsets and read counts, not ordinary
            // chunks, so the adjacency rule does not apply to it.
            if (b.first == BamIndex::kMetaBin)
                continue;
            for (size_t k = 1; k < b.second.size(); ++k)
                EXPECT_NE(b.second[k - 1].end, b.second[k].beg) << "bin " << b.first;
        }
    }
}

TEST(ParallelBamWriter, OutputWithoutReads)
{
    ScratchDir d;
    std::string out = d.path("none.bam");
    FAHandle* ref = nullptr;
    std::unique_ptr<ParallelReadWriter> joined(createParallelReadWriter(out, ref, {}, "bam"));
    BamHeader* h = outputHeader();
    joined->open(h);
    std::unique_ptr<ReadWriter> w(createReadWriter(out, ref, {}, "bam"));
    joined->append(writePart(*w, d.path("p"), 0, 0, nullptr));
    // A null result is accepted and adds nothing.
    joined->append(nullptr);
    joined->close();
    freeHeader(h);
    expectSameAsFixture(out, out + ".bai", false);
    BamIndex idx(out, "0");
    idx.load(out.c_str());
    // Without reads there is not even a metadata bin.
    for (const auto& bins : idx.bins)
        EXPECT_TRUE(bins.empty());
}

TEST(ParallelBamWriter, BrokenPartsAreReported)
{
    ScratchDir d;
    std::string out = d.path("broken.bam");
    FAHandle* ref = nullptr;
    BamHeader* h = outputHeader();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Ten bytes are fewer than the 28 of a BGZF end-of-file block; a hundred bytes are enough, but
    // they do not end in that block.
    const Case cases[] = {{"short", "0123456789"}, {"noeof", std::string(100, 'x')}};
    for (const Case& c : cases) {
        std::unique_ptr<ParallelReadWriter> joined(createParallelReadWriter(out, ref, {}, "bam"));
        joined->open(h);
        std::string part = d.path(c.name);
        writeWhole(part, c.bytes);
        std::string e = errorOf([&] { joined->append(new ParallelReadWriter::Result(part, nullptr)); });
        EXPECT_NE(e.find("Corrupted file " + part), std::string::npos) << e;
        // A failed output is not finished: no end-of-file block, no index.
        joined->close();
        EXPECT_EQ(fileSizeOf(out + ".bai"), -1);
    }
    std::unique_ptr<ParallelReadWriter> joined(createParallelReadWriter(out, ref, {}, "bam"));
    joined->open(h);
    // A part that cannot be opened gives another message than one with bad content.
    std::string e = errorOf([&] { joined->append(new ParallelReadWriter::Result(d.path("missing"), nullptr)); });
    EXPECT_NE(e.find("Failed to open file"), std::string::npos) << e;
    freeHeader(h);
    // Creating the writer for an unusable path succeeds; the failure comes from open().
    std::unique_ptr<ParallelReadWriter> bad(createParallelReadWriter("/nonexistent-dir/o.bam", ref, {}, "bam"));
    BamHeader* h2 = outputHeader();
    EXPECT_NE(errorOf([&] { bad->open(h2); }).find("Failed to open"), std::string::npos);
    freeHeader(h2);
}
