/*
 * Tests packing base text into two-bit words and reading it back. makePoint and packSequenceParts
 * take words from a SequenceWordPool and fill a record with two parts; with orientation 'R' each
 * part is stored reverse-complemented, and the unpack functions undo that, so callers see the text
 * they gave. Base i of a word sits at bits 2i, 32 bases to a word, with A, C, G, T as 0 to 3. Two
 * tests also write their inputs to a scratch directory and compare with an external model. The
 * pool has to outlive the records, which point into it.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/pointviews.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "algo/TNsv/pipeline/svtestutil.h"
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
    // From the low bits up, A, C, G, T add 0 + 4 + 32 + 192 = 228 = 0xE4.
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
    EXPECT_EQ(long33.seq.words[1] >> 2, 0u) << "bits after the last base are zero";

    // 10 bases: one word, the reverse complement right-aligned after 22 T.
    PointMtStruct ten = makePoint(pool, 'L', "ACCGT", "TTGAC");
    size_t total = 0, words = 0;
    auto rc = reverseComplementPacked(ten.seq, total, words);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(words, 1u);
    EXPECT_EQ(lettersOf(rc.get(), 0, 22), std::string(22, 'T'));
    EXPECT_EQ(lettersOf(rc.get(), 22, 10), reverseComplement("ACCGTTTGAC"));

    // 34 bases: offset 30, count 4 joins two words.
    const std::string b34 = b33 + "T";
    PointMtStruct long34 = makePoint(pool, 'L', b34, "");
    uint64_t expect = 0;
    for (int i = 0; i < 4; ++i)
        expect |= uint64_t(std::string("ACGT").find(b34[30 + i])) << (2 * i);
    // Bases 30 to 33 are C, A, G, T with codes 1, 0, 2, 3, so the value is 1 + 0 + 32 + 192 = 225;
    // two of them come from each word.
    EXPECT_EQ(extractPackedBases(long34.seq.words, 30, 4, kmerMask(4)), expect);
    // The mask decides how many bases survive: a two-base mask keeps the low four bits, here 1,
    // though the count is still 4.
    EXPECT_EQ(extractPackedBases(long34.seq.words, 30, 4, kmerMask(2)), expect & 15);
}

TEST(PackedSequence, PointViews)
{
    SequenceWordPool pool;
    // offset is where the parts meet in the full text: the anchor length for 'R', where the clip
    // follows, and the clip length for 'L', where it leads. In the reverse reading it becomes
    // length minus offset, as in AAACGG with 4, which turns into CCGTTT with 2.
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
    for (const Case& c : cases) {
        PointMtStruct p = makePoint(pool, c.side, c.clip, c.anchor);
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

// Unknown letters end up differently: reverseComplement keeps x as it is, while complementBase
// gives N for a lower-case a and reverseComplementInto gives N for x. A line goes to stderr for
// each bad letter, so the captures fix both the text and the number of messages.
TEST(PackedSequence, TextComplementsAndMessages)
{
    EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
    testing::internal::CaptureStderr();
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
    PointMtStruct r = makePoint(pool, 'R', "ACxT", "G");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base x\nInvalid base n\nInvalid base x\n");
    EXPECT_EQ(lettersOf(l.seq.words, 0, 6), "ACATAG");
    EXPECT_EQ(l.clipLength(), 4u);
    EXPECT_EQ(l.anchorLength(), 2u);
    // In 'R' the first part is stored as A, A, G, T: the bad letter still gets code 0, not the
    // complement of an A, which would be T. The second part G becomes C.
    EXPECT_EQ(lettersOf(r.seq.words, 0, 5), "AAGTC");
}

// The third, fourth and fifth arguments act as start, base and extent: at most start + extent -
// base bases are read, however many the first argument asks for. One output gets the stored
// letters and the other their reverse complement; old content is cleared even when nothing is
// read.
TEST(PackedSequence, UnpackRange)
{
    SequenceWordPool pool;
    PointMtStruct p = makePoint(pool, 'L', "AACCGGTTACGT", "");
    std::string a = "old", b = "old";
    unpackRange(5, p.seq.words, 2, 6, 4, false, false, a, b, 0);  // start + extent == base
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "");
    unpackRange(0, p.seq.words, 0, 2, 10, false, false, a, b, 0);
    EXPECT_EQ(a, "");
    unpackRange(3, p.seq.words, 0, 2, 10, false, true, a, b, 0);
    EXPECT_EQ(a, "CCG");
    EXPECT_EQ(b, "CGG");
    // Nine bases are asked for but 2 + 4 - 4 leaves 2, and the last argument 1 moves the first of
    // them from base 4 to base 5. The flags are swapped against the call above, and so are the
    // roles of a and b.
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
    // The second value is the place of the last item in its word: of 33 items the last is at 0 in
    // the second word, of 32 at 31 in the first.
    EXPECT_EQ(wordsFor(33, 32), std::make_pair(2u, 0u));
    EXPECT_EQ(wordsFor(32, 32), std::make_pair(1u, 31u));
    EXPECT_EQ(wordIndex(70), std::make_pair(size_t(2), 6u));
}

TEST(PackedSequence, PoolBlockRule)
{
    SequenceWordPool pool(16);
    // A new pool has no block yet but reports a full one, so the rule used + n < size already
    // makes the first take start a block.
    EXPECT_EQ(pool.used(), 16u);
    EXPECT_EQ(pool.blockCount(), 0u);
    BASE_BIN_TYPE* a = pool.take(5);  // starts the first block
    EXPECT_EQ(pool.blockCount(), 1u);
    EXPECT_EQ(pool.used(), 5u);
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
    // The oversized block leaves used at 40, and 40 + 1 is not below 16, so this request opens a
    // block of normal size.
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
        // Every third text may hold N; the others are pure ACGT. How the distribution maps numbers
        // is up to the standard library, so texts can differ between platforms, but the model
        // reads the same ones.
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
        ASSERT_TRUE(theirs >> expect) << "the model gave no answer for text " << i;
        EXPECT_EQ(reverseComplement(texts[i]), expect) << texts[i];
        // Two bits have no code for N, so such texts take part in the text comparison only.
        if (texts[i].find('N') != std::string::npos)
            continue;
        // i % 7 runs from 0 to 6, so the cut moves from an empty first part to an empty second
        // one; 100 bases with i % 7 = 3 are cut at 50.
        const size_t cut = texts[i].size() * (i % 7) / 6;
        for (char side : {'L', 'R'}) {
            PointMtStruct p = makePoint(pool, side, texts[i].substr(0, cut), texts[i].substr(cut));
            EXPECT_EQ(unpackFirstPart(p.seq) + unpackSecondPart(p.seq), texts[i]);
            size_t total, words;
            auto rc = reverseComplementPacked(p.seq, total, words);
            // reverseComplementPacked works on the stored letters whatever the orientation, so the
            // expected value comes from those and not from texts[i]. Its result is right-aligned,
            // hence the start at words * 32 - total.
            const std::string stored = lettersOf(p.seq.words, 0, total);
            EXPECT_EQ(lettersOf(rc.get(), words * 32 - total, total), reverseComplement(stored));
        }
    }
}

}  // namespace

namespace {

std::string randomText(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// Gives lower-case hex without leading zeros, first word first. No words give "-", so an empty
// record still has something to compare; the model has to print the same form.
std::string hexWords(const BASE_BIN_TYPE* words, size_t n)
{
    std::ostringstream s;
    s << std::hex;
    for (size_t i = 0; i < n; ++i)
        s << (i ? " " : "") << words[i];
    return n ? s.str() : "-";
}

// Random part pairs of 0 to 300 bases in both orientations, and the longest
// parts a record holds, come back as packed; the bits after the last base
// stay clear, so the words depend on the bases alone.
TEST(PackedSequence, RoundTripsOfRandomParts)
{
    std::mt19937 rng(138);
    SequenceWordPool pool;
    for (int i = 0; i < 10000; ++i) {
        const std::string first = randomText(rng, rng() % 301), second = randomText(rng, rng() % 301);
        PackedSequence p;
        p.orientation = i % 2 ? 'R' : 'L';
        packSequenceParts(p, first, second, pool);
        ASSERT_EQ(unpackFirstPart(p), first) << i;
        ASSERT_EQ(unpackSecondPart(p), second) << i;
        const size_t n = p.length();
        // When n is a multiple of 32 the last word is full and words[n / 32] would lie past the
        // record, so the check is skipped.
        if (n % 32) {
            ASSERT_EQ(p.words[n / 32] >> (2 * (n % 32)), 0u) << i;
        }
    }
    const std::string longest = randomText(rng, maxPackedPartLength);
    for (char side : {'L', 'R'}) {
        PackedSequence p;
        p.orientation = side;
        packSequenceParts(p, longest, longest.substr(0, 1000), pool);
        // 65535 is the most a 16-bit length can hold. With 1000 more bases the total is 66535,
        // which rounds up to 2080 words.
        EXPECT_EQ(p.firstLength, 65535u);
        EXPECT_EQ(p.wordCount(), (65535u + 1000 + 31) / 32);
        EXPECT_EQ(unpackFirstPart(p), longest);
        EXPECT_EQ(unpackSecondPart(p), longest.substr(0, 1000));
        std::string into = "reused";
        unpackSecondPartInto(p, into);
        EXPECT_EQ(into, longest.substr(0, 1000));
        packSequenceParts(p, "", longest, pool);
        EXPECT_EQ(unpackFirstPart(p), "");
        EXPECT_EQ(unpackSecondPart(p), longest);
    }
}

// A part longer than a record's 16-bit length is refused before the record
// or the pool changes, instead of being cut.
TEST(PackedSequence, OverlongPartIsRefused)
{
    SequenceWordPool pool;
    PackedSequence p;
    packSequenceParts(p, "ACGT", "", pool);
    const PackedSequence before = p;
    const size_t used = pool.used(), blocks = pool.blockCount();
    // One base too many: cut to 16 bits, this length would become 0.
    const std::string overlong(65536, 'C');
    for (int which = 0; which < 2; ++which) {
        try {
            packSequenceParts(p, which ? "A" : overlong, which ? overlong : "A", pool);
            ADD_FAILURE() << "a 65536-base part was packed";
        } catch (const std::length_error& e) {
            EXPECT_NE(std::string(e.what()).find("65536"), std::string::npos) << e.what();
        }
        EXPECT_EQ(pool.used(), used);
        EXPECT_EQ(pool.blockCount(), blocks);
        EXPECT_EQ(p.words, before.words);
        EXPECT_EQ(p.firstLength, before.firstLength);
        EXPECT_EQ(p.secondLength, before.secondLength);
    }
}

// The words, the packed reverse complement and the k-base value at every
// offset and count against a numpy model of the bit layout.
TEST(PackedSequence, BitLayoutAgainstNumpyModel)
{
    std::mt19937 rng(21);
    struct Input {
        char side;
        std::string first, second;
    };
    std::vector<Input> inputs = {{'L', "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAGT", ""}, {'R', "AC", "G"}, {'L', "", ""}};
    for (int i = 0; i < 40; ++i)
        inputs.push_back({i % 2 ? 'R' : 'L', randomText(rng, rng() % 70), randomText(rng, rng() % 70)});
    std::ostringstream text;
    for (const Input& in : inputs)
        text << in.side << ' ' << in.first << ' ' << in.second << '\n';
    ScratchDir dir("svlayout");
    writeWhole(dir.path("inputs"), text.str());
    std::istringstream model(svtest::runModel("layout", dir.path("inputs")));

    SequenceWordPool pool;
    for (const Input& in : inputs) {
        PackedSequence p;
        p.orientation = in.side;
        packSequenceParts(p, in.first, in.second, pool);
        std::string words, reverse, values;
        ASSERT_TRUE(std::getline(model, words) && std::getline(model, reverse) && std::getline(model, values));
        const std::string label = std::string(1, in.side) + " " + in.first + " " + in.second;
        EXPECT_EQ(hexWords(p.words, p.wordCount()), words) << label;
        size_t total, count;
        auto rc = reverseComplementPacked(p, total, count);
        EXPECT_EQ(total, p.length());
        EXPECT_EQ(count, p.wordCount());
        EXPECT_EQ(hexWords(rc.get(), count), reverse) << label;
        std::ostringstream ours;
        ours << std::hex;
        const char* sep = "";
        // Counts run in the outer loop and offsets in the inner one, which has to be the model's
        // order too. A 3-base record gives 3 + 2 + 1 = 6 values, and counts above its length give
        // none. Count 32 needs a mask of all 64 bits.
        for (unsigned c = 1; c <= 32; ++c)
            for (size_t o = 0; o + c <= p.length(); ++o, sep = " ")
                ours << sep << extractPackedBases(p.words, o, c, kmerMask(c));
        EXPECT_EQ(ours.str().empty() ? "-" : ours.str(), values) << label;
    }
}

}  // namespace
