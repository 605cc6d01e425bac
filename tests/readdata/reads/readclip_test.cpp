// Read clips for a window and a candidate position, their order, mate
// linking with the overlap quality rule, and pair extraction; clip offsets
// checked against pysam's aligned pairs.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readclip.h"
#include "readdata/scratchfiles.h"

namespace {

// A read made from text, owning everything its fields point at.
struct TestRead : Read {
    // The pointers of Read aim into these members, so a copied TestRead would still point into its
    // source. Tests may refill a vector with the same number of values; growing it could leave the
    // pointers dangling.
    std::string nameText, baseText;
    std::vector<uint8_t> qualValues;
    std::vector<uint32_t> cigarWords;

    // Parses the CIGAR, derives both lengths from it and fills in bases of 'A' at quality 30. An
    // empty text gives a read without bases.
    TestRead(const char* readName, Locus at, const std::string& cigarText, uint16_t flags = 0) : nameText(readName)
    {
        size_t i = 0;
        while (i < cigarText.size()) {
            uint32_t len = 0;
            while (isdigit(static_cast<unsigned char>(cigarText[i])))
                len = len * 10 + static_cast<uint32_t>(cigarText[i++] - '0');
            // The operation code is the letter's place in this list, and it goes into the low four
            // bits: 5S becomes 5 << 4 | 4 = 84.
            int op = static_cast<int>(strchr("MIDNSHP=XB", cigarText[i++]) - "MIDNSHP=XB");
            cigarWords.push_back(len << 4 | static_cast<uint32_t>(op));
        }
        // One CIGAR has two lengths: 10M5D10M has 20 read bases over 25 reference positions.
        int32 readLen = 0;
        uint32 refLen = 0;
        for (uint32_t w : cigarWords) {
            if (consumesRead(cigarOpOf(w)))
                readLen += static_cast<int32>(cigarLenOf(w));
            if (consumesRef(cigarOpOf(w)))
                refLen += cigarLenOf(w);
        }
        baseText.assign(static_cast<size_t>(readLen), 'A');
        qualValues.assign(static_cast<size_t>(readLen), 30);
        // The pointers are taken only after the containers have their final size, since filling
        // them may move their storage.
        name = nameText.c_str();
        basesPtr = baseText.data();
        qualsPtr = qualValues.data();
        length = readLen;
        cigar = cigarWords.data();
        nCigar = static_cast<int32>(cigarWords.size());
        pos = at;
        // A read that covers no reference still takes up one position, so its end is never equal
        // to its start.
        end = at + (refLen ? refLen : 1);
        flag = flags;
        mapq = 60;
    }

    // Puts read and mate on the same contig and returns the read. The pairing bits are not
    // touched; they come from the constructor's flags.
    TestRead& mate(int32 matePos, int32 templateLength)
    {
        mtid = tid = 0;
        mpos = matePos;
        isize = templateLength;
        return *this;
    }
};

// One call of makeClip and its result, with half-open spans. When ok is false, the four offsets
// are not looked at.
struct ClipCase {
    const char* what;
    Locus start, end;
    uint8_t minQual;
    unsigned options;
    bool ok;
    int32 readStart, readEnd;
    uint32 refStart, refEnd;
};

// Runs one case. A failed assertion leaves only this helper, so the calling test goes on with its
// next case.
void expectClip(Read& r, const ClipCase& c)
{
    SCOPED_TRACE(c.what);
    ReadClip clip{};
    ASSERT_EQ(makeClip(r, c.start, c.end, c.minQual, clip, c.options), c.ok);
    if (!c.ok)
        return;
    EXPECT_EQ(clip.read, &r);
    EXPECT_EQ(clip.readStart, c.readStart);
    EXPECT_EQ(clip.readEnd, c.readEnd);
    EXPECT_EQ(clip.refStart, c.refStart);
    EXPECT_EQ(clip.refEnd, c.refEnd);
    // Making a clip never links it; that is left to the pairing step.
    EXPECT_EQ(clip.mate, nullptr);
}

}  // namespace

// Windows over reads with plain ends, poor ends, soft clips, a deletion and an insertion.
TEST(ReadClip, WindowClipsOfPlainReads)
{
    // Covers 1000 to 1100, so a window ending at 1000 or starting at 1100 just misses it.
    TestRead plain("r", 1000, "100M");
    for (const ClipCase& c : {
             ClipCase{"whole read", 0, 5000, 10, 0, true, 0, 100, 1000, 1100},
             ClipCase{"window inside", 1010, 1020, 10, 0, true, 10, 20, 1010, 1020},
             ClipCase{"window before", 0, 1000, 10, 0, false, 0, 0, 0, 0},
             ClipCase{"window after", 1100, 1200, 10, 0, false, 0, 0, 0, 0},
         })
        expectClip(plain, c);

    TestRead low("low", 1000, "100M");
    low.qualValues.assign(100, 5);
    expectClip(low, {"every quality below minQual", 0, 5000, 10, 0, false, 0, 0, 0, 0});
    low.qualValues.assign(100, 30);
    // Two poor bases in front and one behind leave offsets 2 to 99, and the reference span moves
    // along to 1002 to 1099.
    low.qualValues[0] = low.qualValues[1] = low.qualValues[99] = 2;
    expectClip(low, {"trimmed ends", 0, 5000, 10, 0, true, 2, 99, 1002, 1099});
    // The later of window start and trimmed start counts, here 1050, while the end still comes
    // from the trimming.
    expectClip(low, {"window past the trimmed start", 1050, 5000, 10, 0, true, 50, 99, 1050, 1099});

    TestRead empty("e", 1000, "");
    expectClip(empty, {"no bases", 0, 5000, 0, 0, false, 0, 0, 0, 0});

    // The clipped bases are laid out as if aligned: five before 1000 and five after 1090 give 995
    // to 1095. Position 997 is thus offset 2, and 1092 is offset 5 + 92 = 97.
    TestRead soft("s", 1000, "5S90M5S");
    for (const ClipCase& c : {
             ClipCase{"soft clips extend the span", 0, 5000, 0, 0, true, 0, 100, 995, 1095},
             ClipCase{"aligned span only", 0, 5000, 0, CLIP_ALIGNED, true, 5, 95, 1000, 1090},
             ClipCase{"window cuts the leading clip", 997, 1010, 0, 0, true, 2, 15, 997, 1010},
             ClipCase{"window in the trailing clip", 1092, 1200, 0, 0, true, 97, 100, 1092, 1095},
         })
        expectClip(soft, c);

    // The deletion covers 110 to 115. A window edge inside it moves to the nearest base within the
    // window, so offset 10 is the end of the left part and the start of the right one.
    TestRead del("d", 100, "10M5D10M");
    for (const ClipCase& c : {
             ClipCase{"start inside a deletion moves past it", 112, 130, 0, 0, true, 10, 20, 115, 125},
             ClipCase{"end inside a deletion stops before it", 100, 112, 0, 0, true, 0, 10, 100, 110},
             ClipCase{"end right after a deletion stops before it", 100, 115, 0, 0, true, 0, 10, 100, 110},
             ClipCase{"window on the deletion only", 111, 114, 0, 0, false, 0, 0, 0, 0},
         })
        expectClip(del, c);

    // The insertion belongs to the base after it: it is kept when the window starts at 110 and
    // left out when it ends there. Read::getAlignment does the reverse, where the window 100 to
    // 110 ends at offset 12.
    TestRead ins("i", 100, "10M2I10M");
    for (const ClipCase& c : {
             ClipCase{"insertion at the start is kept", 110, 120, 0, 0, true, 10, 22, 110, 120},
             ClipCase{"insertion at the end is left out", 100, 110, 0, 0, true, 0, 10, 100, 110},
             ClipCase{"insertion inside", 105, 115, 0, 0, true, 5, 17, 105, 115},
         })
        expectClip(ins, c);
}

TEST(ReadClip, AdapterClippingOfInwardPairs)
{
    // Forward read at 1000, mate reverse at 1020, template 70 long: the read
    // runs 30 bases past its mate's end into the adapter.
    TestRead fwd("f", 1000, "100M", 0x1 | 0x20);
    // The template ends at 1000 + 70 = 1070, so the clip stops there, at offset 70.
    fwd.mate(1020, 70);
    expectClip(fwd, {"forward, adapter clipped", 0, 5000, 0, CLIP_ADAPTER, true, 0, 70, 1000, 1070});
    expectClip(fwd, {"forward, no adapter option", 0, 5000, 0, 0, true, 0, 100, 1000, 1100});

    // Reverse read starting before its mate: the bases before the mate's
    // start are adapter.
    TestRead rev("v", 1000, "100M", 0x1 | 0x10);
    // The cut is at the mate's start, 1020, which is offset 20 of this read.
    rev.mate(1020, -120);
    expectClip(rev, {"reverse, adapter clipped", 0, 5000, 0, CLIP_ADAPTER, true, 20, 100, 1020, 1100});

    // Same strand, unpaired or mate unmapped: no inward pair, so the adapter
    // option keeps to the aligned span.
    TestRead same("x", 1000, "5S90M5S", 0x1);
    same.mate(1020, 70);
    expectClip(same, {"same strands", 0, 5000, 0, CLIP_ADAPTER, true, 5, 95, 1000, 1090});
    expectClip(same, {"same strands, no option", 0, 5000, 0, 0, true, 0, 100, 995, 1095});
    TestRead unmappedMate("y", 1000, "100M", 0x1 | 0x8 | 0x20);
    unmappedMate.mate(1020, 70);
    expectClip(unmappedMate, {"mate unmapped", 0, 5000, 0, CLIP_ADAPTER, true, 0, 100, 1000, 1100});
}

// Clips around a candidate position: the reference span is widened by the margin on both sides,
// and soft clips stay only if the position is near an aligned end.
TEST(ReadClip, CandidateClips)
{
    struct Case {
        const char* what;
        const char* cigar;
        Locus start, end, position;
        int margin;
        uint8_t qualLimit;
        int lowQualHead;  // leading bases at quality 2
        bool ok;
        int32 readStart, readEnd;
        uint32 refStart, refEnd;
    };
    // The margin moves the reference span alone: 1020 to 1060 with margin 3 gives 1017 to 1063,
    // while the offsets stay 20 to 60. For 10S90M at 1000 a position of 1001 keeps the clip, so
    // the span starts at 1000 - 10 - 5 = 985; at 1050 the clip is dropped and it starts at 995. A
    // limit of 40 is above every quality of 30, so no clip is made.
    const Case cases[] = {
        {"whole read, padded by the margin", "100M", 900, 1200, 1050, 5, 0, 0, true, 0, 100, 995, 1105},
        {"window inside the read", "100M", 1020, 1060, 1040, 3, 0, 0, true, 20, 60, 1017, 1063},
        {"low-quality head trimmed", "100M", 900, 1200, 1050, 0, 10, 7, true, 7, 100, 1007, 1100},
        {"soft clip kept near the aligned start", "10S90M", 900, 1200, 1001, 5, 0, 0, true, 0, 100, 985, 1095},
        {"soft clip dropped away from the ends", "10S90M", 900, 1200, 1050, 5, 0, 0, true, 10, 100, 995, 1095},
        {"nothing above the limit", "100M", 900, 1200, 1050, 5, 40, 0, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRead r("c", 1000, c.cigar);
        // Only the head is made poor; the bases behind it keep quality 30.
        for (int i = 0; i < c.lowQualHead; ++i)
            r.qualValues[static_cast<size_t>(i)] = 2;
        ReadClip clip{};
        ASSERT_EQ(makeClipAt(r, c.start, c.end, c.position, c.margin, c.qualLimit, clip), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(clip.readStart, c.readStart);
        EXPECT_EQ(clip.readEnd, c.readEnd);
        EXPECT_EQ(clip.refStart, c.refStart);
        EXPECT_EQ(clip.refEnd, c.refEnd);
    }
}

TEST(ReadClip, PairsLinkClipsOfOneNameInTurns)
{
    // Many clips over few names (some of them three or four times, some
    // without a mate before the clip's end): each name's first clip pairs
    // with its second, its third with its fourth, in clip order.
    std::mt19937 rng(5);
    // Held by pointer, because clips keep the address of their read, and a read that moved would
    // also lose its own pointers.
    std::vector<std::unique_ptr<TestRead>> reads;
    // Links are addresses of elements in this vector, so it must be complete before pairing;
    // growing it later would break them.
    std::vector<ReadClip> clips;
    for (int i = 0; i < 300; ++i) {
        // Short names, and long ones sharing a prefix (some alike in their
        // last eight bytes too).
        const unsigned id = rng() % 90;
        // The number in the long names is taken modulo 20, so different ids can share a name: 2
        // and 22 give the same text. This is how some names come up more often than others.
        const std::string name =
            id % 2 ? "pair" + std::to_string(id)
                   : (id % 4 ? "RUN:7:FLOWCELL:1:" : "RUN:7:FLOWCELL:2:") + std::to_string(id % 20) + ":12345:67890";
        reads.push_back(std::make_unique<TestRead>(name.c_str(), 100, "50M", 0x1));
        // Each clip spans 100 to 150, so a mate at 110 starts within it and one at 200 does not.
        reads.back()->mate(rng() % 6 ? 110 : 200, 60);
        clips.emplace_back();
        ASSERT_TRUE(makeClip(*reads.back(), 0, 1000, 0, clips.back(), 0));
    }
    pairReadClips(clips);
    // The model keeps the first unpaired clip of each name, by index, until a second one comes.
    std::map<std::string, size_t> waiting;
    for (size_t i = 0; i < clips.size(); ++i) {
        // Such a clip takes no turn at all: it neither waits nor uses up a waiting partner.
        if (reads[i]->mpos >= 150) {
            EXPECT_EQ(clips[i].mate, nullptr) << i;
            continue;
        }
        auto it = waiting.find(reads[i]->nameText);
        if (it == waiting.end()) {
            waiting.emplace(reads[i]->nameText, i);
            continue;
        }
        EXPECT_EQ(clips[i].mate, &clips[it->second]) << i;
        EXPECT_EQ(clips[it->second].mate, &clips[i]) << i;
        // Taking the name out lets a third clip start a new pair instead of joining the finished
        // one.
        waiting.erase(it);
    }
    for (const auto& w : waiting)
        EXPECT_EQ(clips[w.second].mate, nullptr) << w.first;
}

// Two mates at 100 to 150 and 120 to 170 share 30 positions. The test follows their link, the
// adjusted qualities, and the cases in which no link is made.
TEST(ReadClip, OverlappingMatesCountSharedBasesOnce)
{
    TestRead a("t", 100, "50M", 0x1 | 0x20), b("t", 120, "50M", 0x1 | 0x10);
    a.mate(120, 70);
    b.mate(100, -70);
    a.baseText.assign(50, 'C');
    b.baseText.assign(50, 'C');
    a.qualValues.assign(50, 30);
    b.qualValues.assign(50, 15);
    // Offset 5 of b is position 125, and so is offset 25 of a.
    b.baseText[5] = 'G';  // a's offset 25 disagrees
    std::vector<ReadClip> clips(2);
    ASSERT_TRUE(makeClip(a, 0, 1000, 0, clips[0], 0));
    ASSERT_TRUE(makeClip(b, 0, 1000, 0, clips[1], 0));
    pairReadClips(clips);
    ASSERT_EQ(clips[0].mate, &clips[1]);
    ASSERT_EQ(clips[1].mate, &clips[0]);
    // The overlap starts at 120, which is 20 bases into a and at the very start of b.
    EXPECT_EQ(clips[0].overlapOffset, 20);
    EXPECT_EQ(clips[1].overlapOffset, 0);
    EXPECT_EQ(clips[0].overlapLen, 30);
    EXPECT_EQ(clips[1].overlapLen, 30);

    uint8 buf[64];
    // A linked clip writes its adjusted qualities into the caller's buffer and returns that
    // buffer, so it needs room for the whole clip, 50 values here.
    const uint8* qa = clips[0].getQuals(buf);
    EXPECT_EQ(qa, buf);
    EXPECT_EQ(qa[0], 30);   // before the overlap
    EXPECT_EQ(qa[20], 20);  // agreeing, capped
    EXPECT_EQ(qa[25], 0);   // disagreeing
    EXPECT_EQ(qa[49], 20);
    uint8 buf2[64];
    const uint8* qb = clips[1].getQuals(buf2);
    // The cap of 20 lowers only what lies above it: b keeps 15 where the bases agree and drops to
    // 0 where they differ, as a does.
    EXPECT_EQ(qb[0], 15);
    EXPECT_EQ(qb[5], 0);
    EXPECT_EQ(qb[30], 15);  // after the overlap
    // The reads' own qualities are untouched.
    EXPECT_EQ(a.qualValues[25], 30);

    // Unlinked: a view into the read.
    ReadClip lone{};
    // Without a mate nothing has to be adjusted, so the result points straight at the read's
    // qualities and the buffer stays unused.
    ASSERT_TRUE(makeClip(a, 100, 110, 0, lone, 0));
    EXPECT_EQ(lone.getQuals(buf), a.qualValues.data() + 0);

    // A mate starting at or after the clip's end is not linked, nor are
    // clips whose spans do not meet.
    std::vector<ReadClip> apart(2);
    // This clip ends at 115, before the mate's start at 120, although the reads themselves
    // overlap.
    ASSERT_TRUE(makeClip(a, 100, 115, 0, apart[0], 0));
    ASSERT_TRUE(makeClip(b, 0, 1000, 0, apart[1], 0));
    pairReadClips(apart);
    EXPECT_EQ(apart[0].mate, nullptr);
    EXPECT_EQ(apart[1].mate, nullptr);
    EXPECT_FALSE(apart[0].linkMate(apart[1]));

    // The earlier clip takes the offset whichever calls.
    std::vector<ReadClip> swapped(2);
    ASSERT_TRUE(makeClip(a, 0, 1000, 0, swapped[0], 0));
    ASSERT_TRUE(makeClip(b, 0, 1000, 0, swapped[1], 0));
    // Called on the later clip on purpose: the roles follow the positions, not the caller.
    EXPECT_TRUE(swapped[1].linkMate(swapped[0]));
    EXPECT_EQ(swapped[0].overlapOffset, 20);
    EXPECT_EQ(swapped[1].overlapOffset, 0);

    // An overlap starting past a deletion is found through the CIGAR.
    TestRead d("u", 100, "10M10D40M", 0x1 | 0x20), e("u", 130, "30M", 0x1 | 0x10);
    // The first read covers 100 to 110 and 120 to 160. Position 130 is therefore offset 10 + 10 =
    // 20; plain subtraction of the start would give 30.
    d.mate(130, 60);
    e.mate(100, -60);
    std::vector<ReadClip> gap(2);
    ASSERT_TRUE(makeClip(d, 0, 1000, 0, gap[0], 0));
    ASSERT_TRUE(makeClip(e, 0, 1000, 0, gap[1], 0));
    EXPECT_TRUE(gap[0].linkMate(gap[1]));
    EXPECT_EQ(gap[0].overlapOffset, 20);
    EXPECT_EQ(gap[0].overlapLen, 30);
}

// Checks the order in which collected clips come out, then the comparison of reads one field at a
// time.
TEST(ReadClip, OrderAndCollection)
{
    TestRead r1("b", 100, "20M"), r2("a", 100, "20M"), r3("a", 100, "20M", 0x10), r4("c", 90, "20M");
    r1.qualValues.assign(20, 2);  // trimmed away entirely
    std::list<Read*> reads{&r1, &r2, &r3, &r4};
    std::vector<ReadClip> clips;
    // With a minimum quality of 10 the first read, all at 2, gives no clip, so four reads make
    // three clips.
    collectReadClips(0, 1000, 10, reads, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].read, &r4);  // earliest start
    EXPECT_EQ(clips[1].read, &r2);  // forward before reverse
    EXPECT_EQ(clips[2].read, &r3);

    struct Cmp {
        const char* what;
        void (*change)(TestRead&);
        int sign;  // of compareReads(base, changed)
    };
    // Each change touches one field. A larger value in the changed read gives -1 and a smaller one
    // 1, so all of these fields sort upwards, and forward reads come before reverse ones.
    const Cmp cmps[] = {
        {"same", [](TestRead&) {}, 0},
        {"reverse later", [](TestRead& r) { r.flag |= 0x10; }, -1},
        {"name", [](TestRead& r) { r.name = "m"; }, -1},
        {"flag", [](TestRead& r) { r.flag |= 0x40; }, -1},
        {"mapq", [](TestRead& r) { r.mapq = 10; }, 1},
        {"mtid", [](TestRead& r) { r.mtid = 3; }, -1},
        {"mpos", [](TestRead& r) { r.mpos = -5; }, 1},
        {"isize", [](TestRead& r) { r.isize = 500; }, -1},
    };
    for (const Cmp& c : cmps) {
        SCOPED_TRACE(c.what);
        // Both start out equal, so only the changed field can decide.
        TestRead base("k", 10, "5M"), other("k", 10, "5M");
        c.change(other);
        int got = compareReads(base, other);
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
        // Swapping the arguments must flip the sign, or a sort using this comparison would have no
        // fixed order.
        EXPECT_EQ(-((compareReads(other, base) > 0) - (compareReads(other, base) < 0)), c.sign);
    }
}

// Clips of one window with a parallel list of mates, given as indices into the clips, or -1 for a
// name that occurs once.
TEST(ReadClip, PairedClipsOfAWindow)
{
    TestRead a("p", 100, "5S20M"), b("p", 110, "20M5S"), c("p", 115, "10M"), d("q", 130, "10M"),
        e("r", 100, "10M10D10M");
    std::list<Read*> reads{&a, &b, &c, &d, &e};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    collectPairedReadClips(100, 130, reads, clips, mates);
    // d lies outside; e's window part starts at 100 (leading 0).
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_EQ(clips[0].read, &a);      // at 100, name p before r
    EXPECT_EQ(clips[0].readStart, 0);  // the leading soft clip is included
    EXPECT_EQ(clips[0].readEnd, 25);
    EXPECT_EQ(clips[1].read, &e);
    EXPECT_EQ(clips[1].readEnd, 20);
    EXPECT_EQ(clips[2].read, &b);
    EXPECT_EQ(clips[2].readEnd, 25);  // trailing soft clip: the window reaches b's end
    EXPECT_EQ(clips[3].read, &c);
    // Three clips share the name p. Both later ones refer to the first, index 0, and the first
    // refers to the last of them, index 3.
    EXPECT_EQ(mates, (std::vector<int>{3, -1, 0, 0}));

    // A window starting inside a deletion that reaches its end gives none.
    std::list<Read*> one{&e};
    // The clips of the call before are still in the vector, so the call itself has to empty it;
    // the list of mates is reset here by the caller.
    collectPairedReadClips(112, 120, one, clips, mates = {});
    EXPECT_TRUE(clips.empty());
    // Past the aligned start the leading soft clip stays out.
    std::list<Read*> soft{&a};
    collectPairedReadClips(105, 110, soft, clips, mates = {});
    ASSERT_EQ(clips.size(), 1u);
    // The aligned part starts at offset 5, so position 105 is offset 5 + 5 = 10.
    EXPECT_EQ(clips[0].readStart, 10);
    EXPECT_EQ(clips[0].readEnd, 15);
}

// Three ways of moving pairs out of a read list. Each pair leaves the first list and is appended
// to the second; the rest keep their order.
TEST(ReadClip, PairsTakenFromReadLists)
{
    TestRead a1("a", 100, "50M", 0x1), b1("b", 110, "50M", 0x1), a2("a", 120, "50M", 0x1), c1("c", 130, "10M", 0x1),
        b2("b", 300, "50M", 0x1), c2("c", 140, "10M", 0x1 | 0x400), b3("b", 150, "10M", 0x1);
    a1.mate(120, 70);
    a2.mate(100, -70);
    b1.mate(300, 240);
    b2.mate(110, -240);
    b3.mate(110, 0);
    c1.mate(140, 20);
    c2.mate(130, -20);
    // Shows name and position together, as reads of one name differ only by where they start.
    auto names = [](const std::list<Read*>& l) {
        std::string s;
        for (Read* r : l)
            s += std::string(r->name) + std::to_string(r->pos) + " ";
        return s;
    };
    {
        // This variant goes by the mate position stored in the read: a1 ends at 150, past its
        // mate's start at 120, so the pair is taken. For c1 both are 140, which is not enough.
        std::list<Read*> from{&a1, &b1, &a2, &c1, &b2, &c2}, to;
        // b1's mate starts after its end, c1's right at it.
        takeOverlappingMatePairs(from, to);
        EXPECT_EQ(names(to), "a100 a120 ");
        EXPECT_EQ(names(from), "b110 c130 b300 c140 ");
    }
    {
        // Here the reads themselves are compared. The end of the waiting read is what counts: b1
        // ends at 160, before 300, while b2 ends at 350, past 150, and so goes with b3.
        std::list<Read*> from{&a1, &b1, &a2, &c1, &b2, &b3}, to;
        // b1 ends before b2 starts, so b2 waits in its place and pairs
        // with b3.
        takeOverlappingPairs(from, to);
        EXPECT_EQ(names(to), "a100 a120 b300 b150 ");
        EXPECT_EQ(names(from), "b110 c130 ");
    }
    {
        // The second c read carries the excluded bit 0x400, so its partner finds no mate and both
        // stay.
        std::list<Read*> from{&a1, &c1, &a2, &c2}, to;
        takeMatePairsByFlags(from, to, 0x400);  // duplicates stay out
        EXPECT_EQ(names(to), "a100 a120 ");
        EXPECT_EQ(names(from), "c130 c140 ");
    }
}

// Random reads and windows: the read offsets of a clip hold exactly the
// aligned bases whose reference positions lie in its span, by pysam's
// aligned pairs.
TEST(ReadClip, OffsetsFollowPysamAlignedPairs)
{
    std::string script = std::string("/usr/bin/python3 ") + TV_SOURCE_DIR + "/tests/readdata/clip_pairs.py 300 5";
    int status = 0;
    std::string out = runCommand(script, &status);
    // The script's output is part of the message, so an error in Python shows up in the test log.
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::mt19937 rng(3);
    int checked = 0, reads = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint32 pos, pyEnd;
        std::string cigarText, pairText;
        // A line holds the start, the CIGAR, the end by pysam, and the aligned pairs as
        // offset:position joined by commas, or "none".
        f >> pos >> cigarText >> pyEnd >> pairText;
        TestRead r("x", pos, cigarText);
        ++reads;
        // Tests the helper above as much as the data: a wrong end would make every window below
        // meaningless.
        ASSERT_EQ(r.end, pyEnd) << line;
        std::vector<std::pair<int, uint32>> pairs;
        std::istringstream p(pairText);
        std::string item;
        while (pairText != "none" && std::getline(p, item, ',')) {
            size_t colon = item.find(':');
            pairs.emplace_back(std::stoi(item.substr(0, colon)),
                               static_cast<uint32>(std::stoul(item.substr(colon + 1))));
        }
        for (int trial = 0; trial < 20; ++trial) {
            // About one base in four falls below the limit of 10. Every other trial uses a limit
            // of 0, where nothing is trimmed.
            for (uint8& q : r.qualValues)
                q = static_cast<uint8>(rng() % 4 == 0 ? 5 : 30);
            uint8 minQual = trial % 2 ? 10 : 0;
            // Windows start from 20 before the read to just under 20 past its end, so some miss
            // it. Positions are unsigned, so the subtraction is done only when the start is above
            // 20; otherwise the window starts anywhere from 0.
            Locus ws = r.pos > 20 ? r.pos - 20 + rng() % (r.end - r.pos + 40) : rng() % (r.end + 20);
            Locus we = ws + 1 + rng() % 60;
            unsigned options = trial % 3 == 0 ? 0u : static_cast<unsigned>(CLIP_ALIGNED);
            ReadClip clip{};
            bool ok = makeClip(r, ws, we, minQual, clip, options);
            // Trims the poor ends independently of makeClip, so the expected set of bases does not
            // rest on the code under test. Poor bases in the middle stay.
            int32 qs = 0, qe = r.length;
            while (qs < r.length && r.qualValues[qs] < minQual)
                ++qs;
            while (qe > 0 && r.qualValues[qe - 1] < minQual)
                --qe;
            for (const auto& pr : pairs) {
                bool inWindow = pr.second >= ws && pr.second < we && pr.first >= qs && pr.first < qe;
                // No clip is right only if none of the aligned bases lies both in the window and
                // in the trimmed part.
                if (!ok) {
                    EXPECT_FALSE(inWindow) << line << " window " << ws << "-" << we;
                    continue;
                }
                // With a clip, three questions must have one answer for each aligned base: whether
                // it is in the read span, in the reference span, and in the window. Soft-clipped
                // bases have no pair, so both option values can be held to the same rule.
                bool inRead = pr.first >= clip.readStart && pr.first < clip.readEnd;
                bool inRef = pr.second >= clip.refStart && pr.second < clip.refEnd;
                EXPECT_EQ(inRead, inRef) << line << " window " << ws << "-" << we << " pair " << pr.first << ":"
                                         << pr.second << " clip [" << clip.readStart << "," << clip.readEnd << ") ["
                                         << clip.refStart << "," << clip.refEnd << ")";
                EXPECT_EQ(inRead, inWindow) << line << " window " << ws << "-" << we << " pair " << pr.first;
                ++checked;
            }
            // Stops after the first failing trial, since later ones would mostly repeat the same
            // message.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    EXPECT_EQ(reads, 300);
    // Guards against passing without work, for instance if nearly every window missed its read.
    EXPECT_GT(checked, 10000);
}
