#include "readdata/reads/readpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

// A mapped read of `length` bases (a repeating ACGT pattern shifted by
// `seed`) with qualities seed + i and an NM field.
BamRecord* makeRecord(int length, int seed)
{
    std::string name = "read" + std::to_string(seed);
    std::string bases(length, 'A'), quals(length, 0);
    for (int i = 0; i < length; ++i) {
        bases[i] = "ACGT"[(i + seed) & 3];
        quals[i] = static_cast<char>((i + seed) % 41);
    }
    uint32_t cigar = static_cast<uint32_t>(length) << 4 | CIGAR_MATCH;
    uint8_t aux[] = {'N', 'M', 'C', 3};
    BamRecord* r = newBamRecord();
    EXPECT_EQ(r->build(name.c_str(), name.size(), BAM_FPAIRED, 0, 1000 + seed, 1000 + seed + length, 60, 1, &cigar, 0,
                       2000, 500, length, bases.c_str(), quals.c_str(), sizeof aux, aux),
              0);
    return r;
}

// Everything a reader of the read sees equals the record it was made from.
void expectSameAs(const BAMRead& read, const BamRecord& r)
{
    ASSERT_STREQ(read.name, r.qname());
    ASSERT_EQ(read.length, r.seqLen);
    ASSERT_EQ(read.pos, static_cast<Locus>(r.pos));
    ASSERT_EQ(read.end, static_cast<Locus>(r.pos + r.seqLen));
    std::vector<char> letters(r.seqLen + 1);
    r.decodeSeq(letters.data(), 0);
    ASSERT_EQ(std::string(read.bases(), r.seqLen), std::string(letters.data(), r.seqLen));
    ASSERT_EQ(memcmp(read.quals(), r.quals(), r.seqLen), 0);
    ASSERT_EQ(auxToInt(read.record.findAux("NM")), 3);
    ASSERT_EQ(read.record.validate(), nullptr);
}

}  // namespace

// Whether a read's record shares its block: only reads made with new whose
// record (with the room bases() decodes into, and the indel texts when asked
// for) fits after the object do; any later growth moves the record out.
TEST(ReadPool, RecordInBlockOnlyWhenItFits)
{
    struct Case {
        const char* what;
        int length;
        bool indelQuals;
        bool inBlock;
        bool inBlockWithTexts;
    } cases[] = {
        {"150 bases", 150, false, true, true},     {"150 bases with indel texts", 150, true, true, true},
        {"300 bases", 300, false, true, false},    {"300 bases with indel texts", 300, true, false, false},
        {"5000 bases", 5000, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BamRecord* r = makeRecord(c.length, 5);
        std::unique_ptr<BAMRead> read(new BAMRead(*r, nullptr, c.indelQuals, 2));
        EXPECT_EQ(read->dataInBlock, c.inBlock);
        EXPECT_EQ(read->inputIndex, 2);
        expectSameAs(*read, *r);
        if (c.indelQuals) {
            EXPECT_EQ(std::string(read->getBITag(), c.length), std::string(c.length, 'N'));
        }

        // Added later: a record that no longer fits leaves the block and every
        // field follows it.
        read->addIndelQualTags();
        EXPECT_EQ(read->dataInBlock, c.inBlockWithTexts);
        expectSameAs(*read, *r);
        EXPECT_EQ(std::string(read->getBDTag(), c.length), std::string(c.length, 'N'));
        freeBamRecord(r);
    }

    // A read on the stack owns a separate buffer.
    BamRecord* r = makeRecord(150, 1);
    {
        BAMRead onStack(*r, nullptr, false, 0);
        EXPECT_FALSE(onStack.dataInBlock);
        expectSameAs(onStack, *r);
    }
    freeBamRecord(r);
}

// Reads made on one thread and deleted on others after the maker exited
// stay intact, and a second run of the same size reuses the blocks of the
// first instead of carving new ones.
TEST(ReadPool, ReadsCrossThreadsAndBlocksAreReused)
{
    std::vector<BamRecord*> records;
    for (int k = 0; k < 64; ++k)
        records.push_back(makeRecord(k % 4 == 3 ? 2000 : 50 + 7 * k, k));

    // All reads of a round are alive at once, so both rounds need the same
    // number of blocks; the maker has exited before any read is deleted.
    auto runRound = [&records]() {
        const int total = 20000;
        std::vector<std::pair<BAMRead*, int>> made;
        std::thread maker([&] {
            for (int k = 0; k < total; ++k) {
                int which = k % static_cast<int>(records.size());
                made.emplace_back(new BAMRead(*records[which], nullptr, k % 5 == 0, which), which);
            }
        });
        maker.join();
        std::vector<std::thread> droppers;
        for (int t = 0; t < 3; ++t)
            droppers.emplace_back([&made, &records, t] {
                for (size_t k = t; k < made.size(); k += 3) {
                    expectSameAs(*made[k].first, *records[made[k].second]);
                    delete made[k].first;
                }
            });
        for (std::thread& t : droppers)
            t.join();
    };

    runRound();
    size_t carved = ReadPool::blocksCarved();
    EXPECT_GT(carved, 0u);
    runRound();
    EXPECT_EQ(ReadPool::blocksCarved(), carved);
    for (BamRecord* r : records)
        freeBamRecord(r);
}
