// Read pieces and overhang clipping: the worked examples written as BAM and
// read back with samtools, every piece and clip of 10,000 random CIGARs
// against an independent model, the piece invariants, the overhang rules,
// and input records left untouched.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "algo/realign/readpiece.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/readwriter.h"
#include "readdata/reads/read.h"
#include "readdata/scratchfiles.h"

namespace {

// `cmd`'s output, standard error too.
std::string run(const std::string& cmd, int* status)
{
    // The subshell parentheses make the redirection cover every command in `cmd`, and the newline
    // ends its last line, so a trailing shell comment there cannot swallow the closing
    // parenthesis.
    return runCommand("(" + cmd + "\n) 2>&1", status);
}

// The records of a SAM file as reads (BAM made by samtools, file order).
struct Input {
    // A duplicate of the header read below, so it outlives the local BAMImpl. The destructor
    // releases the contents first and then the struct itself.
    BamHeader* header = nullptr;
    // Owned here and deleted in the destructor. A ReadPiece whose `owned` is false points at one
    // of these, so a test must not delete that piece's read.
    std::vector<BAMRead*> reads;
    std::vector<std::string> bytes;  // each input record's data, to check it stays

    Input(const ScratchDir& d, const std::string& samText)
    {
        writeWhole(d.path("in.sam"), samText);
        int status = 0;
        std::string out = run("samtools view --no-PG -b -o " + d.path("in.bam") + " " + d.path("in.sam"), &status);
        EXPECT_EQ(status, 0) << out;
        BAMImpl in(d.path("in.bam"));
        in.open("r");
        in.readHeader();
        header = dupBamHeader(in.header);
        BamRecord* r = nullptr;
        // One record pointer serves the whole loop and is freed once after it. The byte snapshot
        // is taken here, before a test can split or clip anything.
        while (in.readRecord(&r) > 0) {
            reads.push_back(new BAMRead(*r, nullptr, false, 0));
            bytes.emplace_back(reinterpret_cast<const char*>(r->data), static_cast<size_t>(r->dataLen));
        }
        freeBamRecord(r);
    }
    ~Input()
    {
        for (BAMRead* r : reads)
            delete r;
        destroyBamHeader(header);
        free(header);
    }
    // Compares the length and content of the record's data block only; fields kept outside that
    // block, such as the position, are not covered.
    bool unchanged(size_t i) const
    {
        const BamRecord& r = reads[i]->record;
        return static_cast<size_t>(r.dataLen) == bytes[i].size() && !memcmp(r.data, bytes[i].data(), bytes[i].size());
    }
};

// Copies of records to write later (a clip may delete the read they came
// from).
struct Records {
    std::vector<BamRecord*> list;
    void add(const BAMRead* r) { list.push_back(r->record.dup()); }
    ~Records()
    {
        for (BamRecord* r : list)
            freeBamRecord(r);
    }
};

// Writes `records` in order to a BAM and returns `samtools view` of it.
std::string viewOf(const ScratchDir& d, BamHeader* header, const Records& records)
{
    std::string path = d.path("out.bam");
    FAHandle* ref = nullptr;
    std::unique_ptr<ReadWriter> w(createReadWriter(path, ref, {}, "BAM"));
    w->open(nullptr, header, 1, 0);
    for (const BamRecord* r : records.list)
        w->write(*r);
    // The writer has to be closed before samtools opens the file, or the BAM could still be
    // incomplete on disk.
    w->close();
    int status = 0;
    std::string out = run("samtools view " + path, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// `k` counts from 0, so 3 is the SAM position, 5 the CIGAR and 9 the bases. A line with fewer
// fields yields its last one, because a getline at end of input leaves `f` as it was.
std::string field(const std::string& line, int k)
{
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= k; ++i)
        std::getline(in, f, '\t');
    return f;
}

// The integer of aux field `tag` (types c, C, s, S, i, I).
int64 auxInteger(const BAMRead& r, const char* tag)
{
    // The returned pointer is at the type byte and the value starts one byte later. That address
    // need not be aligned, hence the memcpy for the wider types. A missing tag reads as 0.
    const uint8_t* p = r.record.findAux(tag);
    if (!p)
        return 0;
    switch (p[0]) {
    case 'c':
        return static_cast<int8_t>(p[1]);
    case 'C':
        return p[1];
    case 's': {
        int16_t v;
        memcpy(&v, p + 1, 2);
        return v;
    }
    case 'S': {
        uint16_t v;
        memcpy(&v, p + 1, 2);
        return v;
    }
    default: {
        int32_t v;
        memcpy(&v, p + 1, 4);
        return v;
    }
    }
}

// Marked unsorted because the tests list reads in whatever order suits them, for example starts
// 101, 1001 and 501 in the first test.
const char samHead[] = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:200000\n";

TEST(ReadPieces, WorkedExamples)
{
    ScratchDir d;
    std::string b100(100, 'A'), b105(105, 'C'), b90(90, 'G');
    // A T at every seventh base makes the two halves differ: the first has one at its index 0, the
    // second not before its index 6. Swapped or shifted pieces then fail the sequence check.
    for (size_t k = 0; k < b100.size(); k += 7)
        b100[k] = 'T';
    std::string sam = std::string(samHead) + "s1\t99\tchr1\t101\t60\t50M1000N50M\t=\t2000\t2000\t" + b100 + "\t" +
                      std::string(100, 'I') + "\tNM:i:1\tRG:Z:x\n" +
                      "s2\t16\tchr1\t1001\t30\t10S40M500N50M5S\t*\t0\t0\t" + b105 + "\t" + std::string(105, '5') +
                      "\n" + "s3\t0\tchr1\t501\t60\t50M100N2D40M\t*\t0\t0\t" + b90 + "\t" + std::string(90, '?') +
                      "\tMD:Z:90\n";
    Input in(d, sam);
    std::deque<ReadPiece> queue;
    Records out;
    for (BAMRead* r : in.reads)
        EXPECT_EQ(splitRead(r, queue, 0, keepAll, nullptr), 0);
    // Each of these reads contains an N, so each piece is a newly made read that the queue's user
    // must delete.
    for (const ReadPiece& p : queue) {
        EXPECT_TRUE(p.owned);
        out.add(p.read);
    }
    std::string view = viewOf(d, in.header, out);
    std::istringstream lines(view);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // An ASSERT, since the checks below index `got` up to 5.
    ASSERT_EQ(got.size(), 6u) << view;
    // 0-based starts as in the worked examples: 100, 1150, 1000, 1540, then
    // the piece after 2 deleted bases.
    struct Want {
        // A piece hard-clips everything the rest of the read covers: aligned, skipped and deleted
        // reference bases plus soft clips. For s2 the first piece loses 500N+50M+5S, giving 555H,
        // and the second loses 10S+40M+500N, giving 550H. For s3 the 2D belongs to neither piece:
        // the first ends in 100+2+40 = 142H, and the second opens with 50+100+2 = 152H and starts
        // at 500+152 = 652, written as 653.
        const char* pos;
        const char* cigar;
        std::string seq;
    } want[] = {{"101", "50M1050H", b100.substr(0, 50)},    {"1151", "1050H50M", b100.substr(50)},
                {"1001", "10S40M555H", b105.substr(0, 50)}, {"1541", "550H50M5S", b105.substr(50)},
                {"501", "50M142H", b90.substr(0, 50)},      {"653", "152H40M", b90.substr(50)}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(field(got[i], 3), want[i].pos) << got[i];
        EXPECT_EQ(field(got[i], 5), want[i].cigar) << got[i];
        EXPECT_EQ(field(got[i], 9), want[i].seq) << got[i];
    }
    // Name, flag, mate fields and aux text as the input's.
    EXPECT_EQ(field(got[0], 0) + field(got[0], 1) + field(got[0], 6) + field(got[0], 7) + field(got[0], 8),
              "s199=20002000");
    EXPECT_EQ(got[1].substr(got[1].find("\tNM:")), "\tNM:i:1\tRG:Z:x");
    // Aux fields are carried over as they stand and not recomputed: this 40-base piece still has
    // the MD of the full 90 bases.
    EXPECT_EQ(got[5].substr(got[5].find("\tMD:")), "\tMD:Z:90");
    EXPECT_EQ(field(got[3], 1), "16");
    for (size_t i = 0; i < in.reads.size(); ++i)
        EXPECT_TRUE(in.unchanged(i));
    // Deleting without looking at `owned` is right only because the loop above expected it to be
    // true for every piece; a borrowed read would be deleted again by ~Input.
    for (ReadPiece& p : queue)
        delete p.read;
}

TEST(ReadPieces, MatchTheModel)
{
    ScratchDir d;
    const std::string model = std::string(TV_SOURCE_DIR) + "/tests/algo/realign/piece_model.py";
    int status = 0;
    // The script has two modes: `make` writes the random SAM file, and `expect` later prints from
    // that same file the lines our output must equal.
    std::string made = run("/usr/bin/python3 " + model + " make " + d.path("random.sam"), &status);
    ASSERT_EQ(status, 0) << made;
    Input in(d, readWhole(d.path("random.sam")));
    ASSERT_EQ(in.reads.size(), 10000u);
    Records out;
    int dropped = 0;
    for (size_t i = 0; i < in.reads.size(); ++i) {
        BAMRead* r = in.reads[i];
        // A fresh queue for each read, so that `k` and queue.size() refer to the pieces of this
        // read alone.
        std::deque<ReadPiece> queue;
        int lost = splitRead(r, queue, 0, keepAll, nullptr);
        dropped += lost;
        std::string bases;
        for (size_t k = 0; k < queue.size(); ++k) {
            ReadPiece& p = queue[k];
            const BAMRead* piece = p.read;
            // Collected before clipTo, which may replace the piece with a shorter one.
            bases.append(piece->bases(), static_cast<size_t>(piece->length));
            // Every piece but the first keeps the read's clipped start, every
            // one but the last its clipped end.
            const CigarWord* c = piece->record.cigar();
            int32 n = piece->record.nCigar;
            // A CIGAR word holds the operation in its low 4 bits, where 5 is a hard clip, and the
            // length in the bits above.
            int32 lead = (c[0] & 0xf) == 5 ? static_cast<int32>(c[0] >> 4) : 0;
            // The n > 1 test keeps a lone operation from being counted at both ends.
            int32 trail = n > 1 && (c[n - 1] & 0xf) == 5 ? static_cast<int32>(c[n - 1] >> 4) : 0;
            int32 readLead = leadingSoftClip(r->record.cigar(), r->record.nCigar);
            int32 readTrail = trailingSoftClip(r->record.cigar(), r->record.nCigar);
            // The hard clip restores the read's unclipped start. With 10S40M500N50M5S at 1000, the
            // second piece gives 1540 - 550 = 990, the same as 1000 - 10 for the whole read.
            if (p.owned && k > 0 && piece->pos != r->pos) {
                EXPECT_EQ(static_cast<int64>(piece->pos) - lead, static_cast<int64>(r->pos) - readLead)
                    << r->getCigarString() << " " << piece->getCigarString();
            }
            // The same rule at the other end: in that example the first piece gives 1040 + 555 =
            // 1595, and the read gives 1590 + 5.
            if (p.owned && k + 1 < queue.size()) {
                EXPECT_EQ(static_cast<int64>(piece->end) + trail, static_cast<int64>(r->end) + readTrail)
                    << r->getCigarString() << " " << piece->getCigarString();
            }
            // Each piece goes out twice, as split and then as clipped, and the model's lines have
            // to follow the same order.
            out.add(piece);
            // The bounds are the piece's unclipped ends moved inwards by the xa and xb values
            // stored with the read. A clip reaching past the start of the contig makes
            // unclippedStart negative, so it is raised to 0 first.
            int32 lower = std::max(0, p.unclippedStart) + static_cast<int32>(auxInteger(*r, "xa"));
            int32 upper = p.unclippedEnd - static_cast<int32>(auxInteger(*r, "xb"));
            // The clip deletes the piece it replaces.
            p.clipTo(lower, upper, true);
            // `piece` may dangle by now, so the result is reached through p.read, and `owned` is
            // read again afterwards because a clip can turn a borrowed read into an owned one.
            out.add(p.read);
            if (p.owned)
                delete p.read;
        }
        // Base-less pieces are the only ones dropped: the bases all remain.
        EXPECT_EQ(bases, std::string(r->bases(), static_cast<size_t>(r->length))) << r->getCigarString();
        EXPECT_TRUE(in.unchanged(i)) << i;
    }
    std::string view = viewOf(d, in.header, out);
    std::string ours;
    // Only name, position, CIGAR, bases and qualities are compared, in file order.
    std::istringstream lines(view);
    for (std::string l; std::getline(lines, l);)
        ours += field(l, 0) + " " + field(l, 3) + " " + field(l, 5) + " " + field(l, 9) + " " + field(l, 10) + "\n";
    std::string expected = run("/usr/bin/python3 " + model + " expect " + d.path("random.sam"), &status);
    ASSERT_EQ(status, 0) << expected;
    EXPECT_EQ(ours, expected);
    // Guards the input itself: random CIGARs that never produced a base-less piece would leave the
    // dropping untested.
    EXPECT_GT(dropped, 0);
}

// The overhang rules on one read and one splice, in both arrival orders.
TEST(OverhangFixer, Table)
{
    // Reference window [1000, 1600): A everywhere.
    std::string ref(600, 'A');
    struct Case {
        const char* what;
        int pos1;           // 1-based start
        const char* cigar;  // without N
        std::string seq;
        // Both numbers are 0-based: the first skipped base and the first base after the gap. A 45M
        // read at 1000 ends before 1045 and so overhangs {1040, 1540} by 5, while a read at 1537
        // overhangs its far end by 3.
        Splice splice;
        // Where the reference handed to the fixer begins. With 1042 the overhang from 1040 to 1044
        // starts ahead of the window, and the read is expected to stay whole in spite of its 2
        // mismatches.
        int32 windowStart;
        const char* wantCigar;
        int wantPos1;
    } cases[] = {
        {"right 5, no mismatch", 1001, "45M", std::string(45, 'A'), {1040, 1540}, 1000, "45M", 1001},
        {"right 5, 1 mismatch", 1001, "45M", std::string(44, 'A') + "C", {1040, 1540}, 1000, "45M", 1001},
        {"right 5, 2 mismatches", 1001, "45M", std::string(43, 'A') + "CC", {1040, 1540}, 1000, "40M5H", 1001},
        {"right 50 of 100",
         1001,
         "100M",
         std::string(50, 'A') + std::string(50, 'C'),
         {1050, 1540},
         1000,
         "100M",
         1001},
        {"right 31 of 60", 1001, "60M", std::string(29, 'A') + std::string(31, 'C'), {1029, 1540}, 1000, "60M", 1001},
        {"right 41 of 90", 1001, "90M", std::string(49, 'A') + std::string(41, 'C'), {1049, 1540}, 1000, "90M", 1001},
        {"right 40 of 90",
         1001,
         "90M",
         std::string(50, 'A') + std::string(40, 'C'),
         {1050, 1540},
         1000,
         "50M40H",
         1001},
        {"left 3, 1 mismatch", 1538, "30M", "C" + std::string(29, 'A'), {1040, 1540}, 1000, "30M", 1538},
        {"left 3, 2 mismatches", 1538, "30M", "CC" + std::string(28, 'A'), {1040, 1540}, 1000, "3H27M", 1541},
        {"outside the window", 1001, "45M", std::string(43, 'A') + "CC", {1040, 1540}, 1042, "45M", 1001},
        {"soft clip overhangs", 1001, "40M5S", std::string(43, 'A') + "CC", {1040, 1540}, 1000, "40M5H", 1001},
    };
    // The rows pin the limits from both sides. One mismatch is tolerated and two are clipped; an
    // overhang of 40 bases is clipped and one of 41 is not. The 31 of 60 row stays whole although
    // it is under 40 bases, with more than half of the read overhanging. Soft-clipped bases count
    // too: 40M5S stops exactly at 1040, yet its 5S becomes 5H.
    for (const Case& c : cases) {
        // Order 0 has the splice known before the read arrives; order 1 has the read already
        // pending when the splice is added. Both must end in the same piece.
        for (int order = 0; order < 2; ++order) {
            ScratchDir d;
            std::string sam = std::string(samHead) + "r\t0\tchr1\t" + std::to_string(c.pos1) + "\t60\t" + c.cigar +
                              "\t*\t0\t0\t" + c.seq + "\t" + std::string(c.seq.size(), 'I') + "\n";
            Input in(d, sam);
            OverhangFixer fixer(40, 1);
            // `ref` starts at 1000, so the pointer moves along with the window start to keep bases
            // and coordinates in step.
            fixer.reset(ref.data() + (c.windowStart - 1000), c.windowStart, 1600);
            std::deque<ReadPiece> unused;
            if (order == 0) {
                fixer.addSplice(c.splice);
                splitRead(in.reads[0], unused, 0, keepAll, &fixer);
            } else {
                splitRead(in.reads[0], unused, 0, keepAll, &fixer);
                fixer.addSplice(c.splice);
            }
            // With a fixer given, the pieces are looked up in its pending list and not in the
            // queue argument.
            ASSERT_EQ(fixer.pending.size(), 1u);
            ReadPiece& p = fixer.pending.front();
            EXPECT_EQ(p.read->getCigarString(), c.wantCigar) << c.what << " order " << order;
            EXPECT_EQ(static_cast<int>(p.read->pos) + 1, c.wantPos1) << c.what << " order " << order;
            EXPECT_TRUE(in.unchanged(0));
            // An untouched, unsplit read stays the input's own object; only a clip puts a new,
            // owned read in its place.
            EXPECT_EQ(p.owned, p.read != in.reads[0]);
            // The same splice again tests nothing again.
            BAMRead* before = p.read;
            // Comparing pointers shows that the piece was not even replaced by an equal one, and
            // the single entry in splicesByStart that the repeated splice was not stored twice.
            fixer.addSplice(c.splice);
            EXPECT_EQ(p.read, before);
            EXPECT_EQ(fixer.splicesByStart.size(), 1u);
            if (p.owned)
                delete p.read;
        }
    }
}

TEST(OverhangFixer, PiecesMeetTheirOwnSplices)
{
    // A spliced read whose second piece overhangs backwards into the next
    // read's junction is clipped when that junction arrives.
    ScratchDir d;
    std::string ref(3000, 'A');
    // Read a spans 100 to 120 and 620 to 650. Read c adds a second splice, (710, 712), which lies
    // beyond the ends of the earlier pieces and so must leave them alone.
    std::string sam = std::string(samHead) + "a\t0\tchr1\t101\t60\t20M500N30M\t*\t0\t0\t" + std::string(50, 'A') +
                      "\t" + std::string(50, 'I') + "\n" + "b\t0\tchr1\t619\t60\t30M\t*\t0\t0\tCC" +
                      std::string(28, 'A') + "\t" + std::string(30, 'I') + "\n" +
                      "c\t0\tchr1\t701\t60\t10M2N10M\t*\t0\t0\t" + std::string(20, 'A') + "\t" + std::string(20, 'I') +
                      "\n";
    Input in(d, sam);
    OverhangFixer fixer(40, 1);
    fixer.reset(ref.data(), 0, 3000);
    std::deque<ReadPiece> unused;
    for (BAMRead* r : in.reads)
        splitRead(r, unused, 0, keepAll, &fixer);
    // Two pieces from a, one from b and two from c, which puts b at index 2.
    ASSERT_EQ(fixer.pending.size(), 5u);
    // b starts at 618, 2 bases before the end of a's splice (120, 620): a
    // left overhang of 2 with 2 mismatches.
    EXPECT_EQ(fixer.pending[2].read->getCigarString(), "2H28M");
    EXPECT_EQ(fixer.pending[2].read->pos, 620u);
    EXPECT_EQ(fixer.splicesByStart.size(), 2u);
    for (ReadPiece& p : fixer.pending) {
        p.finalize();
        if (p.owned)
            delete p.read;
    }
}

TEST(ReadPieces, BaselessPiecesAreDropped)
{
    ScratchDir d;
    // In a, nothing at all lies between the two N operations; in b there are only 3 deleted bases.
    // Neither middle part holds a read base.
    std::string sam = std::string(samHead) + "a\t0\tchr1\t101\t60\t10M5N5N10M\t*\t0\t0\t" + std::string(20, 'A') +
                      "\t" + std::string(20, 'I') + "\n" + "b\t0\tchr1\t101\t60\t10M5N3D5N10M\t*\t0\t0\t" +
                      std::string(20, 'A') + "\t" + std::string(20, 'I') + "\n";
    Input in(d, sam);
    for (BAMRead* r : in.reads) {
        std::deque<ReadPiece> queue;
        // The return value counts the dropped pieces. The two 10M ends are left, both made by
        // splitting and therefore deleted here.
        EXPECT_EQ(splitRead(r, queue, 0, keepAll, nullptr), 1);
        ASSERT_EQ(queue.size(), 2u);
        for (ReadPiece& p : queue)
            delete p.read;
    }
}

}  // namespace
