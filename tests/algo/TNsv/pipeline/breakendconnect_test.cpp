/*
 * Joins pairs of clipped points whose bases continue each other and checks the junction that comes
 * back. Sequence 1 is the packed reverse complement of the first point, owned by Reversed, which
 * has to outlive the searches that read it through a raw pointer. Both points need their seeds set
 * before the seeded and read-pair searches run. One test uses a hand-built junction with three
 * inserted bases; the other compares 600 generated cases with a model through Found and its text
 * form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/breakendconnect.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "algo/TNsv/pipeline/svtestutil.h"
#include "common/kit.h"
#include "common/scratchdir.h"

using namespace tnsv;
using svtest::makePoint;

namespace {

// Sequence 1 of a point: its packed reverse complement.
struct Reversed {
    std::unique_ptr<BASE_BIN_TYPE[]> words;
    // Member initialisers run before the constructor body, so these zeros cannot overwrite the
    // lengths that reverseComplementPacked stores.
    size_t length = 0, wordCount = 0;
    explicit Reversed(const PointMtStruct& p) { words = reverseComplementPacked(p.seq, length, wordCount); }
    // A word holds 32 bases, so this counts the places the sequence leaves unfilled: 73 bases in 3
    // words give 96 - 73 = 23.
    size_t offset() const { return wordCount * 32 - length; }
};

// The seeds the stages give a point: k bases at clip - k/2, the last k, the
// first k.
void setSeeds(PointMtStruct& p, unsigned k)
{
    // Signed arithmetic keeps a clip shorter than k / 2 from wrapping around. With k = 16 and a
    // clip of 33 the seed starts at 25.
    p.seedOffset = int16_t(int(p.clipLength()) - int(k / 2));
    // The cast to size_t needs an offset of zero or more, so the clip must hold at least k / 2
    // bases.
    p.seedCodes[0] = extractPackedBases(p.seq.words, size_t(p.seedOffset), k, kmerMask(k));
    // The subtraction is unsigned: a point of fewer than k bases would wrap, so callers must pass
    // at least k.
    p.seedCodes[1] = extractPackedBases(p.seq.words, p.baseCount() - k, k, kmerMask(k));
    p.seedCodes[2] = extractPackedBases(p.seq.words, 0, k, kmerMask(k));
}

TEST(BreakendConnect, InsertedBasesOfAShift)
{
    const std::string x = "ACGTTGCATGCAAGCTTGACCTAGGATCCGATCGGCATTA";  // 40
    const std::string y = "TTGCAGGCATCGATCGGATTACGAGCTAGCATGCCGATAG";  // 40
    SequenceWordPool pool;
    // Right-clipped A reads X | GAT Y; left-clipped B reads X GAT | Y.
    PointMtStruct a = makePoint(pool, 'R', "GAT" + y.substr(0, 30), x, 5000);
    PointMtStruct b = makePoint(pool, 'L', x.substr(10) + "GAT", y, 9000);
    Reversed seq1(a);
    // Lining up the two clip borders puts B at base 40 - 33 = 7 of A's reading. B really starts at
    // X[10], and the missing 3 is the shift, the length of GAT.
    const int base = int(a.anchorLength()) - int(b.clipLength());
    struct Case {
        bool reverse1, reverse2;
        const char* first;
        // A reverse flag changes only the inserted bases reported for its own side, GAT becoming
        // its reverse complement ATC. Shift and positions must stay the same in the three cases.
        const char* second;
    } cases[] = {{false, false, "GAT", "GAT"}, {true, false, "ATC", "GAT"}, {false, true, "GAT", "ATC"}};
    for (const Case& c : cases) {
        std::unique_ptr<BNDIndex> out;
        ASSERT_TRUE(connectByPartialMatch(seq1.words.get(), seq1.length, seq1.offset(), b.seq.words, b.baseCount(),
                                          base, 3, 20, a, b, a.anchorLength(), b.clipLength(), 10, out, c.reverse1,
                                          c.reverse2, 0, 0));
        EXPECT_EQ(out->firstSequence, c.first);
        EXPECT_EQ(out->secondSequence, c.second);
        EXPECT_EQ(out->shift, 3);
        // The first point was made at 5000 and is reported one lower; the second keeps its 9000.
        EXPECT_EQ(out->firstPosition, 4999u);
        EXPECT_EQ(out->secondPosition, 9000u);
        EXPECT_EQ(out->firstPoint, &a);
        EXPECT_EQ(out->secondPoint, &b);
        EXPECT_EQ(out->thirdCount + out->fourthCount, 0u);
    }
    // The same pair through the shift search and the read-pair test.
    std::unique_ptr<BNDIndex> out;
    // No shift is passed in here, so the search has to arrive at 3 by itself.
    ASSERT_TRUE(connectWithShifts(seq1.words.get(), seq1.length, seq1.offset(), a, b, 0, 0, 20, 10, 60, out));
    EXPECT_EQ(out->shift, 3);
    EXPECT_EQ(out->firstSequence, "GAT");

    setSeeds(a, 16);
    setSeeds(b, 16);
    KmerTable table;
    fillKmerTable(seq1.words.get(), seq1.length, seq1.offset(), 16, table);
    KmerSet kmers;
    // The read-pair test takes only the k-mers, so the table's keys are copied into a set.
    for (const auto& e : table)
        kmers.insert(e.first);
    std::vector<PMUGroup> groups;
    out.reset();
    // The points lie 4000 apart on one contig. A minimum of 4000 already refuses them, while 50
    // lets the same pair through below.
    EXPECT_FALSE(tryConnectPoints(a, b, kmers, seq1.words.get(), seq1.length, seq1.offset(), 0, 0, groups, 4000,
                                  1000000, out, 20, 10, 60, 16, kmerMask(16)))
        << "closer than the minimum distance";
    EXPECT_TRUE(tryConnectPoints(a, b, kmers, seq1.words.get(), seq1.length, seq1.offset(), 0, 0, groups, 50, 1000000,
                                 out, 20, 10, 60, 16, kmerMask(16)));
    // Too short a partner is no connection, and the slot stays empty.
    out.reset();
    // Both points have 73 bases, so a required match of 200 cannot be met.
    EXPECT_FALSE(tryConnectPoints(a, b, kmers, seq1.words.get(), seq1.length, seq1.offset(), 0, 1, groups, 50, 1000000,
                                  out, 200, 10, 60, 16, kmerMask(16)));
    EXPECT_EQ(out, nullptr);
    // A retired point is never connected.
    b.valid = 0;
    EXPECT_FALSE(tryConnectPoints(a, b, kmers, seq1.words.get(), seq1.length, seq1.offset(), 0, 1, groups, 50, 1000000,
                                  out, 20, 10, 60, 16, kmerMask(16)));
}

// One connection as the model prints it: "none" or "found" and seven values.
struct Found {
    bool found = false;
    long long shift = 0, posA = 0, posB = 0, count1 = 0, count2 = 0;
    std::string seq1, seq2;
};

// Consumes one word for "none" and eight for "found", which lets two results follow each other on
// one line.
Found readFound(std::istream& in)
{
    Found f;
    std::string word;
    in >> word;
    if (word == "found") {
        f.found = true;
        in >> f.shift >> f.posA >> f.posB >> f.count1 >> f.count2 >> f.seq1 >> f.seq2;
        // Extraction with >> skips blanks and cannot read an empty field, so "-" stands for no
        // inserted bases.
        if (f.seq1 == "-")
            f.seq1.clear();
        if (f.seq2 == "-")
            f.seq2.clear();
    }
    return f;
}

// The junction is read only when the search succeeded, so j may be empty when ok is false.
Found fromJunction(bool ok, const std::unique_ptr<BNDIndex>& j)
{
    Found f;
    if (!ok)
        return f;
    f.found = true;
    f.shift = j->shift;
    f.posA = j->firstPosition;
    f.posB = j->secondPosition;
    f.count1 = j->firstCount;
    f.count2 = j->secondCount;
    f.seq1 = j->firstSequence;
    f.seq2 = j->secondSequence;
    return f;
}

std::string describe(const Found& f)
{
    if (!f.found)
        return "none";
    std::ostringstream s;
    s << "shift " << f.shift << " pos " << f.posA << "/" << f.posB << " counts " << f.count1 << "/" << f.count2
      << " seqs '" << f.seq1 << "' '" << f.seq2 << "'";
    return s.str();
}

// Junction reads cut from the small data set's reference (two segments
// joined, with a few inserted bases, read errors and unrelated partners),
// packed as points of every side pairing: both searches agree with the
// model's base-by-base searches.
TEST(BreakendConnect, JunctionReadsAgainstModel)
{
    REQUIRE_KIT("ref.fa");
    const std::string ref = kitPath("ref.fa");
    std::istringstream cases(svtest::runModel("junctions " + shellQuote(ref) + " 600 7"));
    const unsigned k = 16;
    SequenceWordPool pool;
    std::vector<PMUGroup> groups;
    int lines = 0, seeded = 0, paired = 0;
    std::string line;
    while (std::getline(cases, line)) {
        std::istringstream in(line);
        char sideA, sideB;
        std::string clipA, anchorA, clipB, anchorB;
        uint32_t posA, posB, contigA, contigB;
        ASSERT_TRUE(in >> sideA >> clipA >> anchorA >> posA >> sideB >> clipB >> anchorB >> posB >> contigA >> contigB);
        // Declarators are evaluated from left to right, so the seeded result must come first on
        // the line.
        const Found expectSeeded = readFound(in), expectPaired = readFound(in);
        ++lines;
        PointMtStruct a = makePoint(pool, sideA, clipA, anchorA, posA);
        PointMtStruct b = makePoint(pool, sideB, clipB, anchorB, posB);
        setSeeds(a, k);
        setSeeds(b, k);
        Reversed seq1(a);
        KmerTable table;
        fillKmerTable(seq1.words.get(), seq1.length, seq1.offset(), k, table);
        KmerSet kmers;
        for (const auto& e : table)
            kmers.insert(e.first);

        std::unique_ptr<BNDIndex> out;
        // The required match is A's clip length but at least 20: a clip of 33 asks for 33, one of
        // 12 for 20.
        const bool bySeed = connectBySeed(table, a, seq1.words.get(), seq1.length, b, contigA, contigB, sideA == 'L',
                                          50, 2147483647, out, std::max(20u, a.clipLength()), 10, k, a.anchorLength());
        // The values are copied out before the reset below destroys the junction.
        const Found gotSeeded = fromJunction(bySeed, out);
        seeded += bySeed;
        EXPECT_EQ(describe(gotSeeded), describe(expectSeeded)) << "seeded: " << line;
        out.reset();
        const bool byPairs = tryConnectPoints(a, b, kmers, seq1.words.get(), seq1.length, seq1.offset(), contigA,
                                              contigB, groups, 50, 2147483647, out, 20, 10, 60, k, kmerMask(k));
        paired += byPairs;
        EXPECT_EQ(describe(fromJunction(byPairs, out)), describe(expectPaired)) << "partial match: " << line;
    }
    // Guards against a model run that stops early, which would otherwise pass with fewer
    // comparisons.
    EXPECT_EQ(lines, 600);
    EXPECT_GT(seeded, 100) << "the cases connect often enough to mean something";
    EXPECT_GT(paired, 100);
}

}  // namespace
