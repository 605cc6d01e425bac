// The soft-clip consensus of one step: reads from hand-written SAM lines
// over a random reference, clipped into a random "other side" sequence,
// run through the scan, the grouping, the consensus, the support check and
// the final filter as the engine runs them; and the same step with its
// checks as pool tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/clipconsensus.h"
#include "base/coop/threadcoop.h"
#include "readdata/reads/inputset.h"
#include "readdata/recordtestutil.h"

namespace {

std::string randomBases(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(static_cast<size_t>(n), 'A');
    for (char& c : s)
        c = "ACGT"[rng() & 3];
    return s;
}

const std::string kRef = randomBases(4000, 11);   // the reference, 0-based
const std::string kOther = randomBases(200, 12);  // what the clips show

std::string ref(int from, int n)
{
    return kRef.substr(static_cast<size_t>(from), static_cast<size_t>(n));
}

std::string other(int from, int n)
{
    return kOther.substr(static_cast<size_t>(from), static_cast<size_t>(n));
}

// One step's reads (tumor sample 0, normal sample 1) and the engine's
// second half over them.
struct Step {
    InputSet set;
    InputReadGroup tumorGroup, normalGroup;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<const Read*> reads;
    ClipConsensusSettings settings;
    std::vector<SoftClipStruct> clips;
    std::vector<const Read*> nonClipped;
    ClipConsensus consensus;
    std::vector<BreakpointCandidate> out;

    Step()
    {
        set.contigs.push_back(Contig{"chr1", 0, 1000000});
        tumorGroup.owner = normalGroup.owner = &set;
        tumorGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
        settings.tumorIndex = 0;
    }
    // 0-based position of the first aligned base.
    void add(bool tumor, int pos, const std::string& cigar, const std::string& bases, int mapq = 60)
    {
        static int serial = 0;
        const std::string line = "r" + std::to_string(serial++) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t" +
                                 std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + bases + "\t" +
                                 std::string(bases.size(), 'I');
        BamRecord* r = recordFromSam(line);
        ASSERT_NE(r, nullptr) << line;
        owned.emplace_back(new BAMRead(*r, tumor ? &tumorGroup : &normalGroup, false, 0));
        freeBamRecord(r);
        reads.push_back(owned.back().get());
    }
    // A tumor read ending at p with `clip` bases of the other side after
    // `anchor` reference bases, and one starting at p after them.
    void rightClip(int p, int clip, int anchor = 50, int mapq = 60, int otherFrom = 0)
    {
        add(true, p - anchor, std::to_string(anchor) + "M" + std::to_string(clip) + "S",
            ref(p - anchor, anchor) + other(otherFrom, clip), mapq);
    }
    void leftClip(int p, int clip, int anchor = 50, const std::string& anchorBases = "")
    {
        add(true, p, std::to_string(clip) + "S" + std::to_string(anchor) + "M",
            other(100 - clip, clip) + (anchorBases.empty() ? ref(p, anchor) : anchorBases));
    }
    const std::vector<BreakpointCandidate>& run(thread_coop* pool = nullptr)
    {
        clips.clear();
        nonClipped.clear();
        for (const Read* r : reads) {
            const bool tumor = r->readGroup == &tumorGroup;
            if (!tumor || scanSoftClips(*r, 0, 1000000, settings.synMode, clips) == ClipScanVerdict::NonClipped)
                nonClipped.push_back(r);
        }
        consensus.clear();
        for (SoftClipStruct& c : clips)
            consensus.group(c, settings.maxLocusGap);
        consensus.buildConsensus(settings);
        consensus.checkSupport(nonClipped, settings, pool);
        std::vector<uint64_t> depth(4001, 7);
        consensus.finalFilter(settings, depth.data(), 0, 4000, out);
        return out;
    }
};

std::string describe(const std::vector<BreakpointCandidate>& out)
{
    std::string s;
    for (const BreakpointCandidate& b : out)
        s += std::to_string(b.position) + b.type + " rct " + std::to_string(b.rct) + " tmapq " +
             std::to_string(b.tmapq) + "; ";
    return s;
}

}  // namespace

// Three identical 30-base clips: one consensus of support 3 with the
// summed mapping quality, its supported clip length the clips' length.
TEST(ClipConsensus, AgreeingClipsMakeOneBreakpoint)
{
    Step s;
    s.rightClip(1000, 30, 50, 60);
    s.rightClip(1000, 30, 50, 50);
    s.rightClip(1000, 30, 50, 40);
    const auto& out = s.run();
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_EQ(out[0].position, 1000u);
    EXPECT_EQ(out[0].end, 1001u);
    EXPECT_EQ(out[0].type, 'R');
    EXPECT_EQ(out[0].rct, 3u);
    EXPECT_EQ(out[0].tmapq, 150u);
    EXPECT_EQ(out[0].rd, 7u);
    EXPECT_EQ(out[0].ref, ref(950, 50));
    EXPECT_EQ(out[0].alt, other(0, 30));
    ASSERT_EQ(s.consensus.consensusRecords().size(), 1u);
    EXPECT_EQ(s.consensus.consensusRecords()[0]->supportedClipLength, 30u);

    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    ASSERT_TRUE(writeDataLines(f, "chr1", out));
    fclose(f);
    EXPECT_EQ(std::string(buf, size), "chr1\t1001\t*\t*\t*\t*\t*\tend=1002;rct=3;type=R;ref=" + ref(950, 50) +
                                          ";alt=" + other(0, 30) + ";tmapq=150;rd=7\n");
    free(buf);
}

// What makes no consensus, and what the anchors must share.
TEST(ClipConsensus, TooFewTooShortOrDisagreeing)
{
    {
        Step s;
        s.rightClip(1000, 30);
        EXPECT_TRUE(s.run().empty()) << "one read";
    }
    {
        Step s;
        s.rightClip(1000, 9);
        s.rightClip(1000, 9);
        s.rightClip(1000, 9);
        EXPECT_TRUE(s.run().empty()) << "longest clip 9, minimum 10";
    }
    // Left clips with one anchor base changed: within the first 25 bases
    // they stand apart, at the 26th they join, except in syn_mode.
    struct Case {
        int changed;
        bool synMode;
        size_t consensusRecords;
        int support;
    };
    for (const Case& c : {Case{10, false, 0, 0}, Case{24, false, 0, 0}, Case{25, false, 1, 2}, Case{25, true, 0, 0}}) {
        Step s;
        s.settings.synMode = c.synMode;
        s.settings.minReadSupport = 0;
        std::string changed = ref(1000, 50);
        changed[static_cast<size_t>(c.changed)] = changed[static_cast<size_t>(c.changed)] == 'A' ? 'C' : 'A';
        s.leftClip(1000, 20);
        s.leftClip(1000, 20, 50, changed);
        s.run();
        const auto records = s.consensus.consensusRecords();
        ASSERT_EQ(records.size(), c.consensusRecords) << "anchor base " << c.changed << " syn " << c.synMode;
        if (!records.empty()) {
            EXPECT_EQ(records[0]->support, c.support);
        }
    }
}

// A normal read carrying the junction (the last 10 anchor bases and the
// first 10 clipped ones) anywhere inside the span rejects the consensus;
// the same read outside the span does not.
TEST(ClipConsensus, NormalReadWithTheJunctionRejects)
{
    const std::string junction = ref(990, 10) + other(0, 10);
    for (int pos : {1025, 1100}) {
        Step s;
        for (int i = 0; i < 3; ++i)
            s.rightClip(1000, 30);
        s.add(false, pos, "50M", ref(pos, 15) + junction + ref(pos + 35, 15));
        const auto& out = s.run();
        if (pos <= 1030) {
            EXPECT_TRUE(out.empty()) << describe(out);
            ASSERT_EQ(s.consensus.consensusRecords().size(), 1u);
            EXPECT_EQ(s.consensus.consensusRecords()[0]->state, 2);
            EXPECT_EQ(s.consensus.consensusRecords()[0]->support, 0);
        } else {
            EXPECT_EQ(out.size(), 1u) << "outside the span";
        }
    }
}

// Unclipped tumor reads crossing a right breakpoint: all 5 bases after it
// agreeing add support; 3 agreeing then one not move the breakpoint 3
// bases right, the 3 bases going to the reference side.
TEST(ClipConsensus, CrossingTumorReads)
{
    {
        Step s;
        for (int i = 0; i < 3; ++i)
            s.rightClip(1000, 30);
        s.add(true, 960, "45M", ref(960, 40) + other(0, 5), 33);
        const auto& out = s.run();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].rct, 4u);
        EXPECT_EQ(out[0].tmapq, 180u + 33u);
        EXPECT_EQ(out[0].position, 1000u);
    }
    {
        Step s;
        for (int i = 0; i < 3; ++i)
            s.rightClip(1000, 30);
        std::string tail = other(0, 10);
        tail[3] = tail[3] == 'A' ? 'C' : 'A';
        s.add(true, 960, "50M", ref(960, 40) + tail);
        const auto& out = s.run();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].rct, 3u);
        EXPECT_EQ(out[0].position, 1003u);
        EXPECT_EQ(out[0].ref, ref(950, 50) + other(0, 3));
        EXPECT_EQ(out[0].alt, other(3, 27));
        ASSERT_EQ(s.consensus.consensusRecords().size(), 1u);
        EXPECT_EQ(s.consensus.consensusRecords()[0]->extension, 3u);
    }
    {
        // The same read with its anchor side disagreeing is no evidence.
        Step s;
        for (int i = 0; i < 3; ++i)
            s.rightClip(1000, 30);
        std::string anchor = ref(960, 40);
        anchor[39] = anchor[39] == 'A' ? 'C' : 'A';
        s.add(true, 960, "45M", anchor + other(0, 5));
        const auto& out = s.run();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].rct, 3u);
    }
}

// max_locus_gap 5: right clips at 100 and 103 share the key 100; the one
// at 103 is re-cut so that its clipped sequence begins at 100, its
// breakpoint unchanged.
TEST(ClipConsensus, LocusGapGroupsAndRecuts)
{
    Step s;
    s.settings.maxLocusGap = 5;
    s.rightClip(100, 30);
    s.rightClip(103, 30, 50, 60, 50);
    s.run();
    ASSERT_EQ(s.clips.size(), 2u);
    EXPECT_EQ(s.consensus.keyCount(), 1u);
    const SoftClipStruct& late = s.clips[1];
    EXPECT_EQ(late.breakpoint, 103u);
    EXPECT_EQ(late.clippedLength, 33);
    EXPECT_EQ(std::string(late.clipped, 33), ref(100, 3) + other(50, 30));
    EXPECT_EQ(late.anchorLength, 47);
    // Without the gap: two keys.
    Step apart;
    apart.rightClip(100, 30);
    apart.rightClip(103, 30, 50, 60, 50);
    apart.run();
    EXPECT_EQ(apart.consensus.keyCount(), 2u);
}

// syn_mode with min_read_support 3: a key whose consensus records have
// supports 2 and 1 is dropped, 2 and 2 is written.
TEST(ClipConsensus, SynModeKeySupport)
{
    for (int right : {1, 2}) {
        Step s;
        s.settings.synMode = true;
        s.settings.minReadSupport = 3;
        s.settings.initMinReadSupport = 0;
        s.leftClip(2000, 20);
        s.leftClip(2000, 20);
        for (int i = 0; i < right; ++i)
            s.rightClip(2000, 20, 50, 60, 120);
        const auto& out = s.run();
        EXPECT_EQ(out.size(), right == 1 ? 0u : 2u) << describe(out);
    }
}

// 150 clipped loci in 1 kb, with crossing tumor reads and normal reads:
// the checks as tasks of a 4-thread pool give the serial result; a task
// that throws is rethrown after every task has finished.
TEST(ClipConsensusPool, ParallelEqualsSerial)
{
    Step s;
    for (int i = 0; i < 150; ++i) {
        const int p = 1000 + 6 * i;
        if (i % 2) {
            s.rightClip(p, 20 + i % 7, 50, 60, i % 40);
            s.rightClip(p, 20 + i % 7, 50, 40, i % 40);
        } else {
            s.leftClip(p, 20 + i % 5);
            s.leftClip(p, 20 + i % 5);
        }
        if (i % 3 == 0)
            s.add(true, p - 40, "45M", ref(p - 40, 40) + other(i % 40, 5));
        if (i % 5 == 0)
            s.add(false, p - 20, "40M", ref(p - 20, 10) + other(i % 40, 10) + ref(p, 20));
    }
    const std::vector<BreakpointCandidate> serial = s.run();
    ASSERT_GT(s.consensus.consensusRecords().size(), ClipConsensus::kParallelChecks);
    ASSERT_GT(serial.size(), 50u);

    thread_coop pool;
    std::atomic<int> running{1};
    for (int i = 0; i < 4; ++i)
        pool.startThread([&pool, &running] { poolWorkerLoop(&pool, running); });
    const std::vector<BreakpointCandidate> parallel = s.run(&pool);
    ASSERT_EQ(parallel.size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(parallel[i].position, serial[i].position) << i;
        EXPECT_EQ(parallel[i].type, serial[i].type) << i;
        EXPECT_EQ(parallel[i].rct, serial[i].rct) << i;
        EXPECT_EQ(parallel[i].ref, serial[i].ref) << i;
        EXPECT_EQ(parallel[i].alt, serial[i].alt) << i;
    }

    static std::atomic<int> checks{0};
    checks = 0;
    clipSupportTaskHook = [](const SoftClipStruct& c) {
        ++checks;
        if (c.breakpoint == 1000 + 6 * 75)
            throw std::runtime_error("task hook");
    };
    EXPECT_THROW(s.run(&pool), std::runtime_error);
    clipSupportTaskHook = nullptr;
    EXPECT_EQ(checks.load(), static_cast<int>(s.consensus.consensusRecords().size()));
    running = 0;
    pool.wake();
    pool.join();
}
