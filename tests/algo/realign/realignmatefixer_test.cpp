// The Realigner's mate fixer on reads made in memory: the mate fields it
// sets (a table of pairs), the order it writes in, and reads that arrive
// late or outside the shard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/realign/realignmatefixer.h"
#include "algo/realign/realigntestreads.h"
#include "readdata/reads/read.h"

namespace {

// "NAME FLAG TID:POS MTID:MPOS TLEN BIN [aux fields as SAM text]".
std::string describe(const BamRecord& r)
{
    std::string s = std::string(r.qname()) + " " + std::to_string(r.flag) + " " + std::to_string(r.tid) + ":" +
                    std::to_string(r.pos) + " " + std::to_string(r.mtid) + ":" + std::to_string(r.mpos) + " " +
                    std::to_string(r.isize) + " " + std::to_string(r.bin);
    std::vector<uint8_t*> fields;
    const_cast<BamRecord&>(r).listAux(fields);
    for (uint8_t* f : fields) {
        char text[256];
        formatAux(text, sizeof text, f);
        s += std::string(" ") + text;
    }
    return s;
}

struct FixerRun {
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::string> out;
    RealignMateFixer fixer;

    FixerRun(int32 maxInsert, uint32 shardStart, uint32 shardEnd)
        : fixer([this](const BamRecord& r) { out.push_back(describe(r)); }, maxInsert, 200, 150000)
    {
        fixer.reset(0, shardStart, shardEnd);
    }
    void add(const std::string& line, bool canFlush = true)
    {
        reads.push_back(makeRead(line));
        MateFixEntry* e = fixer.newEntry();
        e->fromRead(reads.back().get());
        fixer.addRead(e, canFlush);
    }
};

TEST(RealignMateFixer, MateFields)
{
    const struct Case {
        const char* what;
        int32 maxInsert;
        uint32 shardStart, shardEnd;
        std::vector<std::string> in, out;
    } cases[] = {
        {"a pair: TLEN from the 5' ends, MC and MQ from the mate",
         3000,
         0,
         100000,
         {"a 99 0 100 50M 0 999 0 60", "a 147 0 300 50M 0 999 7 30"},
         {"a 99 0:100 0:300 250 4681 MC:Z:50M MQ:i:30", "a 147 0:300 0:100 -250 4681 MC:Z:50M MQ:i:60"}},
        {"an unmapped mate waits and moves to its mapped mate; the mapped read loses MC and MQ",
         3000,
         0,
         100000,
         {"b 133 0 90 * 0 100 0 0", "b 73 0 100 50M 0 90 0 60 MC:Z:9M MQ:i:9"},
         {"b 73 0:100 0:100 0 4681", "b 133 0:100 0:100 0 4681 MC:Z:50M MQ:i:60"}},
        {"an unmapped read arriving after its mapped mate: its bin follows",
         3000,
         0,
         100000,
         {"c 73 0 16380 50M 0 20000 0 60", "c 133 0 20000 * 0 16380 0 0"},
         {"c 73 0:16380 0:16380 0 585", "c 133 0:16380 0:16380 0 4681 MC:Z:50M MQ:i:60"}},
        {"a pair beyond the insert size is left alone",
         3000,
         0,
         100000,
         {"d 99 0 100 50M 0 5000 4950 60", "d 147 0 5000 50M 0 100 -4950 60"},
         {"d 99 0:100 0:5000 4950 4681", "d 147 0:5000 0:100 -4950 4681"}},
        {"mates on two contigs are left alone",
         3000,
         0,
         100000,
         {"e 97 0 100 50M 1 100 0 60", "e 145 1 100 50M 0 100 0 60"},
         {"e 97 0:100 1:100 0 4681", "e 145 1:100 0:100 0 4681"}},
        {"equal 5' ends: +1 and -1; the PG field goes, others stay",
         3000,
         0,
         100000,
         {"f 99 0 100 50M 0 51 0 60 PG:Z:bwa XY:i:1", "f 147 0 51 50M 0 100 0 60"},
         {"f 147 0:51 0:100 -1 4681 MC:Z:50M MQ:i:60", "f 99 0:100 0:51 1 4681 XY:i:1 MC:Z:50M MQ:i:60"}},
        {"a read before the shard is matched but not written",
         3000,
         200,
         1000,
         {"g 99 0 150 50M 0 300 0 60", "g 147 0 300 50M 0 150 0 60"},
         {"g 147 0:300 0:150 -200 4681 MC:Z:50M MQ:i:60"}},
        {"max insert size 0: no mate changes, reads still written in order",
         0,
         0,
         100000,
         {"h 99 0 300 50M 0 100 0 60", "h 147 0 100 50M 0 300 0 60"},
         {"h 147 0:100 0:300 0 4681", "h 99 0:300 0:100 0 4681"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixerRun run(c.maxInsert, c.shardStart, c.shardEnd);
        for (const std::string& line : c.in)
            run.add(line);
        run.fixer.flush();
        EXPECT_EQ(run.out, c.out);
    }
}

// The trace names each step as the algorithm's other traces do; a pair
// found in the buffer says whether its mates are fixed.
TEST(RealignMateFixer, TraceNamesTheMateDecision)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* trace = open_memstream(&text, &size);
    ASSERT_TRUE(trace);
    {
        FixerRun run(3000, 0, 100000);
        run.fixer.trace = trace;
        run.add("a 99 0 100 50M 0 999 0 60");
        run.add("a 147 0 300 50M 0 100 0 30");
        run.fixer.flush();
    }
    std::fclose(trace);
    std::string lines(text, size);
    std::free(text);
    EXPECT_NE(lines.find("\ndoNotFixMates:f\nreQueueMate:f\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("doNotFix:"), std::string::npos) << lines;
}

// Reads moved left by up to 200 bases come in out of order: every one is
// written, in order, whether mates are fixed or not.
TEST(RealignMateFixer, MovedReadsAreWrittenInOrder)
{
    for (int32 maxInsert : {0, 3000}) {
        SCOPED_TRACE(maxInsert);
        FixerRun run(maxInsert, 0, 1000000);
        std::mt19937 rng(5);
        std::vector<int> written;
        for (int i = 0; i < 20000; ++i) {
            int pos = 1000 + i * 10 - static_cast<int>(rng() % 200);
            run.add("m" + std::to_string(i) + " 0 0 " + std::to_string(pos) + " 50M -1 -1 0 60", i % 7 != 0);
        }
        run.fixer.flush();
        ASSERT_EQ(run.out.size(), 20000u);
        int last = -1;
        for (const std::string& s : run.out) {
            int pos = std::stoi(s.substr(s.find(" 0:") + 3));
            ASSERT_LE(last, pos) << s;
            last = pos;
        }
    }
}

TEST(RealignMateFixer, LateReads)
{
    // 1000 reads let the fixer write up to position 1000 + 999 - 400.
    FixerRun run(3000, 800, 100000);
    for (int i = 0; i < 1000; ++i)
        run.add("n" + std::to_string(i) + " 0 0 " + std::to_string(1000 + i) + " 50M -1 -1 0 60");
    ASSERT_FALSE(run.out.empty());
    // Behind the written reads and outside the shard: not this shard's to write.
    run.add("outside 0 0 700 50M -1 -1 0 60");
    // Behind them inside the shard: an error, never a silent loss.
    try {
        run.add("late 0 0 900 50M -1 -1 0 60");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("read late at position 901 arrived after reads up to position"),
                  std::string::npos)
            << e.what();
    }
    run.fixer.flush();
    EXPECT_EQ(run.out.size(), 1000u);
}

}  // namespace
