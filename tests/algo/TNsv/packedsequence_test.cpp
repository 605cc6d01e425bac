/*
 * Checks how base sequences are packed into 64-bit words, 2 bits a base, and read back as text.
 * Most tests build a point with makePoint from a side, a clip and an anchor; the clip is stored as
 * the first part and the anchor as the second. Side L stores both parts as given, while side R
 * stores each one reverse-complemented, so the tests look at the raw letters through lettersOf as
 * well as the unpacked parts. The last test compares the text reverse complement with a separate
 * model and then uses it to check the packed one.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/packedsequence.h"
#include "algo/TNsv/pointviews.h"
#include "algo/TNsv/sequencetext.h"
#include "algo/TNsv/svtestutil.h"
#include "common/files.h"
#include "common/scratchdir.h"

using namespace tnsv;
using svtest::lettersOf;
using svtest::makePoint;

namespace {

TEST(PackedSequence, PackingCases)
{
    SequenceWordPool pool;
    PointMtStruct acgt = makePoint(pool, 'L', "ACGT", "");
    // The first base takes the lowest bits: with A, C, G, T as 0 to 3, ACGT gives 0 + (1 << 2) +
    // (2 << 4) + (3 << 6) = 228, which is 0xE4.
    EXPECT_EQ(acgt.seq.words[0], 0xE4u);
    EXPECT_EQ(acgt.clipLength(), 4u);
    EXPECT_EQ(acgt.anchorLength(), 0u);
    EXPECT_EQ(unpackFirstPart(acgt.seq), "ACGT");
    EXPECT_EQ(unpackSecondPart(acgt.seq), "");

    // Each part reverse-complemented in place, the parts not swapped.
    PointMtStruct acg = makePoint(pool, 'R', "AC", "G");
    EXPECT_EQ(lettersOf(acg.seq.words, 0, 3), "GTC");
    EXPECT_EQ(unpackFirstPart(acg.seq), "AC");
    EXPECT_EQ(unpackSecondPart(acg.seq), "G");

    const std::string b33 = "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAG";
    PointMtStruct long33 = makePoint(pool, 'L', b33.substr(0, 20), b33.substr(20));
    EXPECT_EQ(long33.seq.wordCount(), 2u);
    EXPECT_EQ(lettersOf(long33.seq.words, 0, 33), b33);
    // Base 33 is the only one in the second word and takes its low two bits, so the shift must
    // leave nothing.
    EXPECT_EQ(long33.seq.words[1] >> 2, 0u) << "bits after the last base are zero";

    // 10 bases: one word, the reverse complement right-aligned after 22 T.
    PointMtStruct ten = makePoint(pool, 'L', "ACCGT", "TTGAC");
    size_t total = 0, words = 0;
    auto rc = reverseComplementPacked(ten.seq, total, words);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(words, 1u);
    // The 22 unused slots hold zero bits, the code of A; reversing moves them to the front and
    // complementing turns them into T. A reader of the result must therefore skip words * 32 -
    // total bases.
    EXPECT_EQ(lettersOf(rc.get(), 0, 22), std::string(22, 'T'));
    EXPECT_EQ(lettersOf(rc.get(), 22, 10), reverseComplement("ACCGTTTGAC"));

    // 34 bases: offset 30, count 4 joins two words.
    const std::string b34 = b33 + "T";
    PointMtStruct long34 = makePoint(pool, 'L', b34, "");
    uint64_t expect = 0;
    for (int i = 0; i < 4; ++i)
        expect |= uint64_t(std::string("ACGT").find(b34[30 + i])) << (2 * i);
    EXPECT_EQ(extractPackedBases(long34.seq.words, 30, 4, kmerMask(4)), expect);
    // The mask, not the count, decides how much is kept: a 2-base mask leaves the low 4 bits, the
    // first two of the four bases.
    EXPECT_EQ(extractPackedBases(long34.seq.words, 30, 4, kmerMask(2)), expect & 15);
}

TEST(PackedSequence, PointViews)
{
    SequenceWordPool pool;
    struct Case {
        char side;
        const char* anchor;
        const char* clip;
        const char* full;
        int offset;
        const char* reverse;
        int reverseOffset;
    } cases[] = {
        {'R', "AAAC", "GG", "AAACGG", 4, "CCGTTT", 2},
        {'L', "AAAC", "GG", "GGAAAC", 2, "GTTTCC", 4},
        {'L', "ACGTA", "", "ACGTA", 0, "TACGT", 5},
        {'R', "", "TTG", "TTG", 0, "CAA", 3},
    };
    // Side R reads anchor then clip and side L clip then anchor, and the offset is where the
    // second of them begins. In the reversed text it becomes length minus offset: AAACGG with
    // offset 4 gives CCGTTT with 6 - 4 = 2.
    for (const Case& c : cases) {
        PointMtStruct p = makePoint(pool, c.side, c.clip, c.anchor);
        // Starts at -1 because 0 is a valid answer, expected for the cases with an empty first
        // piece.
        int offset = -1;
        EXPECT_EQ(decodePointFull(p, offset), c.full) << c.side << c.anchor << c.clip;
        EXPECT_EQ(offset, c.offset);
        std::pair<std::string, int> fw, rv;
        pointSequencePair(p, fw, rv);
        EXPECT_EQ(fw, std::make_pair(std::string(c.full), c.offset));
        EXPECT_EQ(rv, std::make_pair(std::string(c.reverse), c.reverseOffset));
        int textOffset = -1;
        EXPECT_EQ(concatBySide(c.side, c.anchor, c.clip, textOffset), c.full);
        EXPECT_EQ(textOffset, c.offset);
        EXPECT_EQ(unpackFirstPart(p.seq), c.clip);
        EXPECT_EQ(unpackSecondPart(p.seq), c.anchor);
    }
}

TEST(PackedSequence, TextComplementsAndMessages)
{
    EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
    testing::internal::CaptureStderr();
    // The string version keeps an unknown letter as it is, whereas complementBase and
    // reverseComplementInto below turn it into N.
    EXPECT_EQ(reverseComplement("ACGx"), "xCGT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(complementBase('a'), 'N');
    EXPECT_EQ(complementBase('G'), 'C');
    char out[4] = {0, 0, 0, 0};
    reverseComplementInto(out, "ACGx", 4);
    reverseComplementInto(out, "TTTT", 0);  // nothing written
    EXPECT_EQ(std::string(out, 4), "NCGT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base a\nunrecognized base x\n");

    // Packing: the message, code 0, every other base in its place.
    SequenceWordPool pool;
    testing::internal::CaptureStderr();
    PointMtStruct l = makePoint(pool, 'L', "ACxT", "nG");
    // The bad base is stored as code 0 on side R too, not as the complement of A: ACxT becomes
    // AAGT, and G becomes C after it.
    PointMtStruct r = makePoint(pool, 'R', "ACxT", "G");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base x\nInvalid base n\nInvalid base x\n");
    EXPECT_EQ(lettersOf(l.seq.words, 0, 6), "ACATAG");
    EXPECT_EQ(l.clipLength(), 4u);
    EXPECT_EQ(l.anchorLength(), 2u);
    EXPECT_EQ(lettersOf(r.seq.words, 0, 5), "AAGTC");
}

TEST(PackedSequence, UnpackRange)
{
    SequenceWordPool pool;
    PointMtStruct p = makePoint(pool, 'L', "AACCGGTTACGT", "");
    // Old text in both strings shows that a call which finds no bases still empties them.
    std::string a = "old", b = "old";
    unpackRange(5, p.seq.words, 2, 6, 4, false, false, a, b, 0);  // start + extent == base
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "");
    unpackRange(0, p.seq.words, 0, 2, 10, false, false, a, b, 0);
    EXPECT_EQ(a, "");
    // Three bases from base 2 are CCG; the second flag asks for b reverse-complemented, giving
    // CGG, while a stays forward.
    unpackRange(3, p.seq.words, 0, 2, 10, false, true, a, b, 0);
    EXPECT_EQ(a, "CCG");
    EXPECT_EQ(b, "CGG");
    // Nine bases are asked for, but the range ends at 2 + 4 = 6, which leaves 2 from base 4. The
    // last argument then shifts the start to 5, so b reads GT and a, whose flag is set, its
    // reverse complement AC.
    unpackRange(9, p.seq.words, 2, 4, 4, true, false, a, b, 1);  // 2 bases from base 5
    EXPECT_EQ(a, "AC");
    EXPECT_EQ(b, "GT");
}

TEST(PackedSequence, WordArithmetic)
{
    EXPECT_EQ(packedWordCount(0), 0u);
    EXPECT_EQ(packedWordCount(1), 1u);
    EXPECT_EQ(packedWordCount(32), 1u);
    EXPECT_EQ(packedWordCount(33), 2u);
    // The second number is the place of the last base in its word: the 33rd base sits at 0 of word
    // two, the 32nd at 31 of word one.
    EXPECT_EQ(wordsFor(33, 32), std::make_pair(2u, 0u));
    EXPECT_EQ(wordsFor(32, 32), std::make_pair(1u, 31u));
    EXPECT_EQ(wordIndex(70), std::make_pair(size_t(2), 6u));
}

TEST(PackedSequence, PoolBlockRule)
{
    SequenceWordPool pool(16);
    // A new pool counts as full although it has no block, so the first take opens one by the
    // ordinary rule.
    EXPECT_EQ(pool.used(), 16u);
    EXPECT_EQ(pool.blockCount(), 0u);
    BASE_BIN_TYPE* a = pool.take(5);  // starts the first block
    EXPECT_EQ(pool.blockCount(), 1u);
    EXPECT_EQ(pool.used(), 5u);
    // Sets every bit of the word just before b, which must still start out zeroed.
    a[4] = ~BASE_BIN_TYPE(0);
    BASE_BIN_TYPE* b = pool.take(10);  // 5 + 10 < 16: follows
    EXPECT_EQ(b, a + 5);
    EXPECT_EQ(pool.used(), 15u);
    EXPECT_EQ(b[0], 0u);
    BASE_BIN_TYPE* c = pool.take(1);  // 15 + 1 is not below 16: a new block
    EXPECT_NE(c, b + 10);
    EXPECT_EQ(pool.blockCount(), 2u);
    EXPECT_EQ(pool.used(), 1u);
    pool.take(40);  // larger than a block: a block of its own
    EXPECT_EQ(pool.blockCount(), 3u);
    EXPECT_EQ(pool.blockLength(2), 40u);
    EXPECT_EQ(pool.used(), 40u);
    // The oversized block counts as full at 40 words, so even one more word opens a block of the
    // usual 16.
    pool.take(1);
    EXPECT_EQ(pool.blockCount(), 4u);
    EXPECT_EQ(pool.blockLength(3), 16u);

    SequenceWordPool standard;
    EXPECT_EQ(standard.blockSize(), 131072u);
    EXPECT_EQ(standard.used(), 131072u);
}

// Random texts against the model's reverse complement; packing round trips
// in both orientations and the packed reverse complement agrees.
TEST(PackedSequence, RandomTextsAgainstModel)
{
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string s(std::uniform_int_distribution<int>(1, 600)(rng), 'A');
        // Only every third text may contain N; the others stay packable and go on to the round
        // trip below.
        for (char& c : s)
            c = "ACGTN"[std::uniform_int_distribution<int>(0, i % 3 ? 3 : 4)(rng)];
        texts.push_back(s);
    }
    ScratchDir dir("svseq");
    std::ostringstream in;
    for (const auto& s : texts)
        in << s << '\n';
    writeWhole(dir.path("texts"), in.str());
    std::istringstream theirs(svtest::runModel("revcomp", dir.path("texts")));

    SequenceWordPool pool;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string expect;
        // Answers are matched to texts by order alone. The texts have at least one base, since >>
        // would skip a blank line and shift the later answers.
        ASSERT_TRUE(theirs >> expect) << "the model gave no answer for text " << i;
        EXPECT_EQ(reverseComplement(texts[i]), expect) << texts[i];
        if (texts[i].find('N') != std::string::npos)
            continue;
        // Moves the cut from 0 to the full length in sixths, so either part may be empty: 600
        // bases with i % 7 = 2 are cut at 200.
        const size_t cut = texts[i].size() * (i % 7) / 6;
        for (char side : {'L', 'R'}) {
            PointMtStruct p = makePoint(pool, side, texts[i].substr(0, cut), texts[i].substr(cut));
            EXPECT_EQ(unpackFirstPart(p.seq) + unpackSecondPart(p.seq), texts[i]);
            size_t total, words;
            auto rc = reverseComplementPacked(p.seq, total, words);
            // On side R the stored letters differ from the text, so the packed result is compared
            // with the reverse complement of what is stored.
            const std::string stored = lettersOf(p.seq.words, 0, total);
            EXPECT_EQ(lettersOf(rc.get(), words * 32 - total, total), reverseComplement(stored));
        }
    }
}

}  // namespace
