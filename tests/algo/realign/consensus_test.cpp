// The consensus search of the Realigner on reads made in memory: the
// mismatch score and its cutoffs, the best placement, consensus CIGARs,
// reads moved onto a consensus, and the pooled search against the serial
// one.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/realign/consensus.h"
#include "algo/realign/realigntestreads.h"
#include "base/coop/threadcoop.h"
#include "common/scratchdir.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"

namespace {

std::string cigarText(const Cigar& c)
{
    return cigarToString(c);
}

TEST(Consensus, MismatchQualSum)
{
    const struct Case {
        const char* what;
        std::string text, read;  // the read as its line after "r 0 0 POS CIGAR -1 -1 0 60"
        int32 pos, left, lc, tc, offset, cutoff, sum;
    } cases[] = {
        {"one mismatch", "ACGTACGTAC", "seq=ACGAACGTAC", 100, 100, 0, 0, 0, kNoCutoff, 30},
        {"an N costs nothing", "ACGTACGTAC", "seq=NCGTACGTAN", 100, 100, 0, 0, 0, kNoCutoff, 0},
        {"99 per base past the text's end", "GGGGGACGTTCG", "seq=ACGTACGTAC", 100, 100, 0, 0, 5, kNoCutoff,
         30 + 3 * 99},
        {"soft clips are not compared", "ACGTACGTAC", "seq=TTACGTACGTACTT", 100, 100, 2, 2, 0, kNoCutoff, 0},
        {"the cutoff is tested after a group of four", "ACGTACGTAC", "seq=TCGTTCGTTC", 100, 100, 0, 0, 0, 20, 30},
        {"and after the next group", "ACGTACGTAC", "seq=TCGTTCGTTC", 100, 100, 0, 0, 0, 40, 60},
        {"not after the last group", "ACGTACGTAC", "seq=TCGTTCGTTC", 100, 100, 0, 0, 0, 61, 90},
        {"at most four bases: no test", "ACGT", "seq=TCGT", 100, 100, 0, 0, 0, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bases = c.read.substr(4);
        auto read =
            makeRead("r 0 0 " + std::to_string(c.pos) + " " + std::to_string(bases.size()) + "M -1 -1 0 60 " + c.read);
        EXPECT_EQ(mismatchQualSum(read.get(), c.text.data(), static_cast<int32>(c.text.size()), c.left, c.lc, c.tc,
                                  c.offset, c.cutoff),
                  c.sum);
    }
}

// Base by base over the compared bases, testing the cutoff after every
// group of four that more than four bases follow; 99 per base outside.
int32 mismatchQualSumByBase(const std::string& bases, const std::string& quals, const std::string& text, int32 g,
                            int32 cutoff)
{
    const std::string plain = "ACGTacgt";
    auto code = [&](char c) { return plain.find(c) == std::string::npos ? 4 : plain.find(c) % 4; };
    std::vector<size_t> compared;
    int32 outside = 0;
    for (size_t j = 0; j < bases.size(); ++j) {
        int64 p = static_cast<int64>(g) + static_cast<int64>(j);
        if (p < 0 || p >= static_cast<int64>(text.size()))
            ++outside;
        else
            compared.push_back(j);
    }
    const size_t m = compared.size();
    int32 sum = 0;
    for (size_t k = 0; k < m; ++k) {
        size_t j = compared[k];
        size_t x = code(bases[j]), y = code(text[static_cast<size_t>(g + static_cast<int64>(j))]);
        if (x != y && x < 4 && y < 4)
            sum += quals[j] - 33;
        if ((k + 1) % 4 == 0 && m - (k - 3) > 4 && sum > cutoff)
            return sum;
    }
    return sum + 99 * outside;
}

TEST(Consensus, MismatchQualSumOfLongReadsMatchesBaseByBase)
{
    // Reads long enough for blocks of many bases, with N on both sides,
    // lower case and other bytes in the text, every quality, placements past
    // either end of the text, and cutoffs anywhere below the full sum.
    std::mt19937 rng(7);
    auto pick = [&](size_t n, const std::string& letters) {
        std::string s(n, 'A');
        for (char& c : s)
            c = letters[rng() % letters.size()];
        return s;
    };
    for (int trial = 0; trial < 500; ++trial) {
        SCOPED_TRACE(trial);
        const size_t n = 5 + rng() % 250;
        std::string bases = pick(n, "ACGTACGTACGTN"), quals(n, '!');
        for (char& q : quals)
            q = static_cast<char>(33 + rng() % 94);
        std::string text = pick(n + rng() % 200, "ACGTACGTACGTNacgtRX*");
        const int32 offset = static_cast<int32>(rng() % (text.size() + 40)) - 20;
        auto read = makeRead("r 0 0 1000 " + std::to_string(n) + "M -1 -1 0 60 seq=" + bases + " quals=" + quals);
        const int32 textLength = static_cast<int32>(text.size());
        const int32 full = mismatchQualSumByBase(bases, quals, text, offset, kNoCutoff);
        EXPECT_EQ(mismatchQualSum(read.get(), text.data(), textLength, 1000, 0, 0, offset, kNoCutoff), full);
        const int32 cutoff = static_cast<int32>(rng() % static_cast<uint32>(full + 1));
        EXPECT_EQ(mismatchQualSum(read.get(), text.data(), textLength, 1000, 0, 0, offset, cutoff),
                  mismatchQualSumByBase(bases, quals, text, offset, cutoff))
            << "cutoff " << cutoff;
    }
}

TEST(Consensus, BestPlacement)
{
    const struct Case {
        const char* what;
        std::string text, bases;
        int32 pos, left, offset, score;
    } cases[] = {
        {"in place", "CCCCACGTGG", "ACGT", 104, 100, 0, 0},
        {"shifted left", "CCACGTCCCC", "ACGT", 104, 100, -2, 0},
        {"the first perfect offset stops the search", "CCCCACGTACGTGG", "ACGT", 100, 100, 4, 0},
        {"offset 0 wins a tie", "AAGTACCT", "ACGT", 100, 100, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = makeRead("r 0 0 " + std::to_string(c.pos) + " 4M -1 -1 0 60 seq=" + c.bases);
        AlignedRead a(read.get(), 0, 0);
        std::pair<int32, int32> p = bestPlacement(c.text, c.left, a);
        EXPECT_EQ(p.first, c.offset);
        EXPECT_EQ(p.second, c.score);
    }
}

TEST(Consensus, CreateConsensus)
{
    const std::string w = "AAAACCCCGGGG";
    Consensus ins = createConsensus(w.data(), 12, 100, 103, 1, "AT", 2);
    EXPECT_EQ(ins.text, "AAAATCCCCGGGG");
    EXPECT_EQ(cigarText(ins.cigar), "4M1I8M");
    Consensus del = createConsensus(w.data(), 12, 100, 103, 3, "A", 1);
    EXPECT_EQ(del.text, "AAAACCGGGG");
    EXPECT_EQ(cigarText(del.cigar), "4M2D6M");
    EXPECT_EQ(del.position, 0);
    EXPECT_THROW(createConsensus(w.data(), 12, 100, 103, 2, "AT", 2), std::runtime_error);
}

TEST(Consensus, ConsensusFromRead)
{
    const std::string w = "GGGGCCCCAAAATTTT";
    // A read at 102 with two bases inserted after 4 aligned ones.
    auto read = makeRead("r 0 0 102 4M2I4M -1 -1 0 60 seq=GGCCTTCCAA");
    AlignedRead a(read.get(), 0, 0);
    a.setCoreCigar();
    Consensus c;
    ASSERT_TRUE(consensusFromRead(w.data(), 16, 100, a, c));
    EXPECT_EQ(c.text, "GGGGCCTTCCAAAATTTT");
    EXPECT_EQ(c.position, 2);
    EXPECT_EQ(cigarText(c.cigar), "4M2I4M");
    // An inserted N, or no indel at all, makes none.
    auto n = makeRead("r 0 0 102 4M2I4M -1 -1 0 60 seq=GGCCTNCCAA");
    AlignedRead an(n.get(), 0, 0);
    an.setCoreCigar();
    EXPECT_FALSE(consensusFromRead(w.data(), 16, 100, an, c));
    auto plain = makeRead("r 0 0 102 10M -1 -1 0 60");
    AlignedRead ap(plain.get(), 0, 0);
    ap.setCoreCigar();
    EXPECT_FALSE(consensusFromRead(w.data(), 16, 100, ap, c));
}

TEST(Consensus, UpdateRead)
{
    Consensus ins;  // 3 bases inserted after window base 10
    ins.cigar = {makeCigarWord(CIGAR_MATCH, 10), makeCigarWord(CIGAR_INS, 3), makeCigarWord(CIGAR_MATCH, 20)};
    Consensus del;  // 2 bases deleted after window base 10
    del.cigar = {makeCigarWord(CIGAR_MATCH, 10), makeCigarWord(CIGAR_DEL, 2), makeCigarWord(CIGAR_MATCH, 20)};
    Consensus lead;  // the insertion at the window's start
    lead.cigar = {makeCigarWord(CIGAR_INS, 3), makeCigarWord(CIGAR_MATCH, 20)};
    Consensus bad;
    bad.cigar = {makeCigarWord(CIGAR_DEL, 2), makeCigarWord(CIGAR_MATCH, 20)};
    const struct Case {
        const char* what;
        const Consensus* consensus;
        std::string cigar;  // of the read, at position 1000
        int32 b;
        bool ok;
        int32 newStart;
        std::string newCigar;
    } cases[] = {
        {"before the insertion: new start, own CIGAR", &ins, "8M", 0, true, 100, ""},
        {"across the insertion", &ins, "8M", 5, true, 105, "5M3I"},
        {"across it and beyond", &ins, "10M", 5, true, 105, "5M3I2M"},
        {"ends inside it", &ins, "6M", 5, true, 105, "5M1I"},
        {"starts inside it", &ins, "8M", 11, true, 110, "2I6M"},
        {"wholly inside it: L I with its clips", &ins, "2S1M2S", 11, true, -1, "2S1I2S"},
        {"after it: unchanged", &ins, "8M", 13, true, -1, ""},
        {"across the deletion", &del, "10M", 5, true, 105, "5M2D5M"},
        {"after the deletion's start: unchanged", &del, "10M", 12, true, -1, ""},
        {"an insertion first", &lead, "8M", 1, true, 100, "2I6M"},
        {"a deletion first: refused", &bad, "8M", 1, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = makeRead("r 0 0 1000 " + c.cigar + " -1 -1 0 60");
        int lc = 0, tc = 0;
        read->countClippedQuals(lc, tc, 0);
        AlignedRead a(read.get(), lc, tc);
        EXPECT_EQ(updateRead(*c.consensus, 100, a, c.b), c.ok);
        EXPECT_EQ(a.newStart, c.newStart);
        EXPECT_EQ(cigarText(a.newCigar), c.newCigar);
    }
}

TEST(Consensus, Decisions)
{
    EXPECT_GE(realignImprovement(1000, 950), kMinImprovement);
    EXPECT_LT(realignImprovement(1000, 951), kMinImprovement);
    EXPECT_EQ(realignedMappingQuality(250), 254);
    EXPECT_EQ(realignedMappingQuality(255), 255);
    EXPECT_EQ(realignedMappingQuality(60), 70);
}

// 40 reads, each with its own deletion, against 300 consensuses: the pool
// runs two tasks of 250 consensuses (chunk size 10000) and finds what the
// serial search finds; with 2 consensuses the search stays serial.
TEST(Consensus, PooledSearchFindsTheSerialAnswer)
{
    std::mt19937 rng(11);
    std::string w;
    for (int i = 0; i < 400; ++i)
        w += "ACGT"[rng() % 4];
    ConsensusCleaner serial, pooled;
    std::vector<std::unique_ptr<BAMRead>> reads;
    for (ConsensusCleaner* c : {&serial, &pooled}) {
        c->window.assign(w.begin(), w.end());
        c->windowLength = 400;
        for (int k = 0; k < 300; ++k) {
            std::string ref = w.substr(static_cast<size_t>(20 + k), 3);
            c->consensuses.push_back(createConsensus(w.data(), 400, 0, 20 + k, 3, ref.c_str(), 1));
        }
    }
    for (int i = 0; i < 40; ++i) {
        // The read carries the deletion of consensus 150 (at window 170).
        int start = 120 + i;
        std::string bases = w.substr(static_cast<size_t>(start), static_cast<size_t>(171 - start)) +
                            w.substr(173, static_cast<size_t>(60 - (171 - start)));
        reads.push_back(
            makeRead("r" + std::to_string(i) + " 0 0 " + std::to_string(start) + " 60M -1 -1 0 60 seq=" + bases));
        for (ConsensusCleaner* c : {&serial, &pooled}) {
            AlignedRead* a = new AlignedRead(reads.back().get(), 0, 0);
            a->mismatchScore = mismatchQualSum(a->read, w.data(), 400, 0, 0, 0, 0, kNoCutoff);
            a->alignedScore = alignedMismatchQualSum(a->read, w.data(), 400, 0);
            c->altReads.push_back(a);
        }
    }
    std::vector<std::pair<int32, int32>> ps, pp;
    int32 s = serial.findBestConsensus(0, ps);
    thread_coop pool;
    for (int t = 0; t < 3; ++t)
        pool.startThread([] {});
    int32 p = pooled.findBestConsensusPooled(&pool, 0, 10000, pp);
    pool.join();
    EXPECT_EQ(consensusesPerTask(10000, 40), 250);
    EXPECT_EQ(pooled.tasksRun, 2);
    // Consensus 150 or one with the same text (a deletion in a repeat).
    ASSERT_GE(s, 0);
    EXPECT_EQ(serial.consensuses[static_cast<size_t>(s)].text, serial.consensuses[150].text);
    EXPECT_EQ(p, s);
    EXPECT_EQ(pp, ps);
    EXPECT_EQ(pp.size(), 40u);

    EXPECT_EQ(pooled.consensuses[static_cast<size_t>(p)].mismatchSum, 0);
    for (ConsensusCleaner* c : {&serial, &pooled})
        for (AlignedRead* a : c->altReads)
            delete a;
}

// A target with one read holding a 3-base deletion and three reads
// aligned across it without the gap: at quality 30 the three move onto
// the deletion's consensus. Stored without qualities (QUAL *, 0xFF in
// every byte) they weigh nothing for or against a consensus and stay
// where they are, instead of weighing 255 a mismatch.
TEST(Consensus, ReadsWithoutQualitiesAreNoEvidence)
{
    std::mt19937 rng(5);
    std::string w;
    for (int i = 0; i < 400; ++i)
        w += "ACGT"[rng() % 4];
    ScratchDir dir;
    writeWhole(dir.path("ref.fa"), ">chr1\n" + w + "\n");
    writeWhole(dir.path("ref.fa.fai"), "chr1\t400\t6\t400\t401\n");
    FAHandle ref(dir.path("ref.fa").c_str());
    ConsensusCleaner::Settings settings;
    settings.ref = &ref;
    for (int qual : {30, 255}) {
        SCOPED_TRACE(qual);
        std::vector<std::unique_ptr<BAMRead>> owned;
        owned.push_back(makeRead("gapped 0 0 160 40M3D30M -1 -1 0 60 seq=" + w.substr(160, 40) + w.substr(203, 30)));
        for (int i = 0; i < 3; ++i)
            owned.push_back(makeRead("flat" + std::to_string(i) + " 0 0 " + std::to_string(170 + i) +
                                     " 60M -1 -1 0 60 seq=" + w.substr(static_cast<size_t>(170 + i), 30 - i) +
                                     w.substr(203, static_cast<size_t>(30 + i)) + " qual=" + std::to_string(qual)));
        ASSERT_EQ(owned.back()->storedWithoutQuals(), qual == 255);
        std::vector<const Read*> reads;
        for (auto& r : owned)
            reads.push_back(r.get());
        ConsensusCleaner cleaner;
        RealignedMap moved;
        cleaner.cleanReads(settings, "chr1", 199, 202, {}, reads, moved, -1, 500);
        int flatMoved = 0;
        for (auto& m : moved) {
            flatMoved += std::string(m.first->name).compare(0, 4, "flat") == 0;
            delete m.second;
        }
        EXPECT_EQ(flatMoved, qual == 255 ? 0 : 3);
    }
}

}  // namespace
