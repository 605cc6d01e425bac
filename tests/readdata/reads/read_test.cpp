/*
 * Checks reads built from BAM records against two sources of truth: a model file written by a peer
 * script, and small tables of hand-worked cases. Most tests start from one line of SAM text, turn
 * it into a record, build a read from it and compare offsets, CIGAR blocks, flags or auxiliary
 * fields. The record is usually freed before or during the checks, so the read has to live on its
 * own copy of the data. Two helpers carry much of this: one builds the read, the other flattens a
 * block walk into a sorted string that can be compared in one step. SAM text holds 1-based
 * positions, while reads, windows and blocks are 0-based and half-open.
 */
#include "readdata/reads/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/recordtestutil.h"

namespace {

// Every aligned item a block walk over [start, end) reports: "M<q>:<r>" for
// aligned bases, "D<r>" for reference positions without a base (D and N),
// "I<q>:<r>" for read bases without a reference position (I and S), at the
// reference position where they sit.
std::string blockItems(const Read& read, Locus start, Locus end)
{
    std::vector<std::string> items;
    CigarBlockIter it;
    // The mask -1 has every bit set, so blocks of all operation classes come back and none is
    // filtered out.
    CigarBlockIter::init(read, it, start, end, -1);
    char buf[64];
    while (CigarBlockIter::next(read, it)) {
        // The iterator keeps where the block began and where its cursors stand now, so the two
        // differences are the block's lengths on reference and read.
        uint32_t refLen = it.refCursor - it.blockRefStart;
        int32_t readLen = it.readCursor - it.blockReadStart;
        if (it.opClass == CIGAR_CLASS_MATCH) {
            // A match block uses one read base per reference position, so both lengths must agree
            // before one index may step through both.
            EXPECT_EQ(refLen, static_cast<uint32_t>(readLen));
            for (uint32_t t = 0; t < refLen; ++t) {
                snprintf(buf, sizeof buf, "M%d:%u", it.blockReadStart + t, it.blockRefStart + t);
                items.push_back(buf);
            }
        } else if (refLen > 0) {
            // Not a match, yet reference is used up: there is no read base to name, so only the
            // position is written.
            for (uint32_t t = 0; t < refLen; ++t) {
                snprintf(buf, sizeof buf, "D%u", it.blockRefStart + t);
                items.push_back(buf);
            }
        } else {
            // Nothing of the reference is used, so all bases of the block share one position: 2I
            // before position 110 at offset 10 gives I10:110 and I11:110.
            for (int32_t q = it.blockReadStart; q < it.readCursor; ++q) {
                snprintf(buf, sizeof buf, "I%d:%u", q, it.blockRefStart);
                items.push_back(buf);
            }
        }
    }
    std::sort(items.begin(), items.end());
    std::string s;
    for (const std::string& i : items)
        s += (s.empty() ? "" : ",") + i;
    // An empty walk gives "-" so that it still counts as one word when the model line is split at
    // blanks.
    return s.empty() ? "-" : s;
}

// Builds a read from one SAM line; the caller deletes it. The record is freed before the return,
// so nothing in the read may still point into it.
BAMRead* readFromSam(const std::string& line, bool indelQuals = false)
{
    BamRecord* r = recordFromSam(line);
    BAMRead* read = new BAMRead(*r, nullptr, indelQuals, 0);
    freeBamRecord(r);
    return read;
}

}  // namespace

// End positions, lengths, read offsets of windows and block walks of 10,000
// random reads equal a model built on pysam's aligned pairs.
TEST(Read, RandomReadsEqualPysamModel)
{
    ScratchDir dir;
    // The script writes both files in one run, so the model's reads follow the same order as the
    // records in the SAM file.
    runCommand(peerScript() + " random 10000 7 " + dir.path("random.sam") + " " + dir.path("model.txt"));
    std::vector<BamRecord*> records = readSam(dir.path("random.sam"));
    ASSERT_EQ(records.size(), 10000u);
    std::vector<std::string> samLines = readLines(dir.path("random.sam"));
    // With the two header lines gone, samLines[k] and records[k] describe the same read.
    samLines.erase(samLines.begin(), samLines.begin() + 2);  // the header
    std::ifstream model(dir.path("model.txt"));
    std::string line;
    // Starts one before the first record because each "R" line advances k before using it.
    int k = -1;
    BAMRead* read = nullptr;
    int mismatches = 0;
    // Stops after 20 counted mismatches, so that a broken build does not print thousands of
    // failures.
    while (std::getline(model, line) && mismatches < 20) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // An "R" line opens the next read with its name, end, query length and reference length.
        // The other lines are windows on the read opened last, so they depend on this branch
        // having run first.
        if (kind == "R") {
            delete read;
            const BamRecord& r = *records[++k];
            read = new BAMRead(r, nullptr, false, 0);
            std::string name;
            int32_t end, qlen, rlen;
            in >> name >> end >> qlen >> rlen;
            ASSERT_EQ(name, read->name);
            // The record computes its end from its own CIGAR while the read stores one; both have
            // to equal the model.
            if (r.endPos() != end || r.queryLength(r.cigar()) != qlen || r.referenceLength(r.cigar()) != rlen ||
                static_cast<int32_t>(read->end) != end) {
                ++mismatches;
                ADD_FAILURE() << line;
            }
            // The bases are the tenth column of a SAM line, so ten extractions leave them in f.
            std::istringstream fields(samLines[k]);
            std::string f;
            for (int c = 0; c < 10; ++c)
                fields >> f;
            // The length is passed along, so the comparison does not depend on the text ending in
            // a zero byte.
            EXPECT_EQ(std::string(read->bases(), read->length), f);
            continue;
        }
        Locus start, end;
        std::string a, b, items;
        in >> start >> end >> a;
        int qbeg = -1, qend = -1, qstart = -1;
        // The two calls must agree on whether the window meets the read and, if it does, on the
        // first offset.
        bool overlap = read->getAlignment(start, end, qbeg, qend);
        EXPECT_EQ(read->getAlignmentStart(start, end, qstart), overlap);
        if (overlap) {
            EXPECT_EQ(qstart, qbeg) << read->name << " window " << start << "-" << end;
        }
        std::string got;
        if (!overlap) {
            // The model writes a lone "F" for a window without overlap; other windows have the two
            // offsets and the block items, and got is put together in the same layout.
            got = "F";
        } else {
            got = std::to_string(qbeg) + " " + std::to_string(qend) + " " + blockItems(*read, start, end);
        }
        std::string want = a;
        if (a != "F") {
            in >> b >> items;
            want += " " + b + " " + items;
        }
        if (got != want) {
            ++mismatches;
            ADD_FAILURE() << read->name << " " << read->getCigarString() << " at " << read->pos << " window " << start
                          << "-" << end << "\n want " << want << "\n got  " << got;
        }
    }
    delete read;
    freeAll(records);
}

// Pins how a window maps to read offsets at insertions, deletions and clips, with each read
// starting at 0-based 100.
TEST(Read, AlignmentExamples)
{
    struct Case {
        const char* cigar;
        Locus start, end;
        bool overlap;
        int qbeg, qend;
    };
    // For 10M2I10M the window 105 to 115 ends with reference 114, which is offset 10 + 2 + 4 = 16,
    // so qend is 17. An insertion right before the window's start is left out (110 gives 12),
    // while one right at its end is included (110 gives 12 as well). A window lying inside a
    // deletion overlaps but is empty, 10 to 10. A window reaching past the read takes the trailing
    // soft clip but not the leading one, hence 5 to 20.
    const Case cases[] = {
        {"10M2I10M", 105, 115, true, 5, 17}, {"10M2I10M", 110, 115, true, 12, 17}, {"10M2I10M", 100, 110, true, 0, 12},
        {"10M2I10M", 120, 130, false, 0, 0}, {"10M2I10M", 50, 100, false, 0, 0},   {"5S10M5S", 90, 200, true, 5, 20},
        {"5S10M5S", 102, 104, true, 7, 9},   {"10M5D10M", 111, 113, true, 10, 10}, {"10M5D10M", 108, 117, true, 8, 12},
        {"3H10M", 100, 101, true, 0, 1},
    };
    for (const Case& c : cases) {
        // Adds up the operations that use read bases, as the sequence column must be as long as
        // the CIGAR says. Hard clips and deletions add nothing: 3H10M needs 10 bases.
        int qlen = 0;
        for (const char* p = c.cigar; *p;) {
            char* e;
            long n = strtol(p, &e, 10);
            if (strchr("MIS=X", *e))
                qlen += n;
            p = e + 1;
        }
        BAMRead* read = readFromSam("r\t0\tchr1\t101\t60\t" + std::string(c.cigar) + "\t*\t0\t0\t" +
                                    std::string(qlen, 'A') + "\t*");
        int qbeg = -1, qend = -1, qstart = -1;
        EXPECT_EQ(read->getAlignment(c.start, c.end, qbeg, qend), c.overlap) << c.cigar << " " << c.start;
        EXPECT_EQ(read->getAlignmentStart(c.start, c.end, qstart), c.overlap) << c.cigar << " " << c.start;
        // Without overlap the offsets are not compared, so the zeros in those rows assert nothing.
        if (c.overlap) {
            EXPECT_EQ(qbeg, c.qbeg) << c.cigar << " " << c.start << "-" << c.end;
            EXPECT_EQ(qend, c.qend) << c.cigar << " " << c.start << "-" << c.end;
            EXPECT_EQ(qstart, c.qbeg) << c.cigar << " " << c.start << "-" << c.end;
        }
        delete read;
    }
    // A record without bases never sends a window past its length.
    BAMRead* bare = readFromSam("r\t0\tchr1\t101\t60\t10M\t*\t0\t0\t*\t*");
    int qbeg, qend;
    // The CIGAR covers ten positions but there are no bases: the overlap is still reported, and
    // both offsets are held to the length, 0.
    EXPECT_TRUE(bare->getAlignment(100, 110, qbeg, qend));
    EXPECT_EQ(qbeg, 0);
    EXPECT_EQ(qend, 0);
    // By the CIGAR alone position 105 would be offset 5; the length 0 wins here too.
    EXPECT_TRUE(bare->getAlignmentStart(105, 110, qbeg));
    EXPECT_EQ(qbeg, 0);
    delete bare;
}

// Walks small CIGARs block by block and checks spans, classes and neighbours, including blocks cut
// by the window and classes filtered out by the mask.
TEST(Read, CigarBlockExamples)
{
    // Expected state after one step: the half-open spans on reference and read, then the block's
    // class and those before and after it. A neighbour class of 0 means the read begins or ends
    // there.
    struct Block {
        uint32_t refStart, refEnd;
        int32_t readStart, readEnd;
        int32_t opClass, prevClass, nextClass;
    };
    struct Case {
        const char* cigar;
        // 1-based, as SAM text wants it: 201 here puts the read at 200 in the blocks.
        int pos1;
        Locus start, end;
        int mask;
        std::vector<Block> blocks;
    };
    // Classes are bits, so a mask joins those wanted: 1 | 16 returns matches and soft clips. A
    // class left out of the mask still shows as a neighbour, as with mask 1 on 5S10M, where the
    // match has 16 before it. A block cut by the window has its own class as neighbour: 105 to 108
    // out of 10M has 1 on both sides. An insertion sitting at the window's end is still returned,
    // as in 4M2I4M up to 104.
    const Case cases[] = {
        {"5S10M", 201, 200, 210, 1 | 16, {{200, 200, 0, 5, 16, 0, 1}, {200, 210, 5, 15, 1, 16, 0}}},
        {"5S10M", 201, 200, 210, 1, {{200, 210, 5, 15, 1, 16, 0}}},
        {"10M", 101, 105, 108, 1, {{105, 108, 5, 8, 1, 1, 1}}},
        {"4M2D4M",
         101,
         100,
         110,
         -1,
         {{100, 104, 0, 4, 1, 0, 4}, {104, 106, 4, 4, 4, 1, 1}, {106, 110, 4, 8, 1, 4, 0}}},
        {"2H4M3N4M",
         101,
         102,
         109,
         1,
         {{102, 104, 2, 4, 1, 1, CIGAR_CLASS_OTHER}, {107, 109, 4, 6, 1, CIGAR_CLASS_OTHER, 1}}},
        {"4M2I4M", 101, 100, 104, 1 | 2, {{100, 104, 0, 4, 1, 0, 2}, {104, 104, 4, 6, 2, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        int qlen = 0;
        for (const char* p = c.cigar; *p;) {
            char* e;
            long n = strtol(p, &e, 10);
            if (strchr("MIS=X", *e))
                qlen += n;
            p = e + 1;
        }
        BAMRead* read = readFromSam("r\t0\tchr1\t" + std::to_string(c.pos1) + "\t60\t" + c.cigar + "\t*\t0\t0\t" +
                                    std::string(qlen, 'A') + "\t*");
        CigarBlockIter it;
        CigarBlockIter::init(*read, it, c.start, c.end, c.mask);
        for (const Block& b : c.blocks) {
            // Asserted rather than expected, because without a block the fields below would be
            // leftovers of the step before.
            ASSERT_TRUE(CigarBlockIter::next(*read, it));
            EXPECT_EQ(it.blockRefStart, b.refStart);
            EXPECT_EQ(it.refCursor, b.refEnd);
            EXPECT_EQ(it.blockReadStart, b.readStart);
            EXPECT_EQ(it.readCursor, b.readEnd);
            EXPECT_EQ(it.opClass, b.opClass);
            EXPECT_EQ(it.prevClass, b.prevClass);
            EXPECT_EQ(it.nextClass, b.nextClass);
        }
        // After the listed blocks the walk must end, which catches surplus blocks.
        EXPECT_FALSE(CigarBlockIter::next(*read, it));
        delete read;
    }
}

// Covers the bits a read derives from its record, the text made of them, the end position, and the
// counting of clipped qualities.
TEST(Read, FieldsAndDerivedFlags)
{
    struct Case {
        const char* line;
        uint8_t xflags;
        Locus end;
        const char* flags;
    };
    // In the texts the lowest bit stands at the right. Mapping quality 0 sets 8 and 255 sets 4. A
    // paired read whose mapped mate lies on another contig sets 1, so the first row has 8 + 1 = 9;
    // with flag 9 the mate is unmapped and the bit stays clear. The last row has no CIGAR and
    // still takes up one position, 500 to 501.
    const Case cases[] = {
        {"r\t1\tchr1\t101\t0\t10M\tchr2\t50\t0\tACGTACGTAC\t*", 9, 110,
         "-0--M----"
         "-----------p"},
        {"r\t1\tchr1\t101\t255\t10M\tchr2\t50\t0\tACGTACGTAC\t*", 5, 110,
         "--N-M----"
         "-----------p"},
        {"r\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t*", 0, 110, "------------"},
        {"r\t9\tchr1\t101\t60\t10M\tchr2\t50\t0\tACGTACGTAC\t*", 0, 110, "--------U--p"},
        {"r\t3\tchr1\t101\t60\t10M\t=\t50\t0\tACGTACGTAC\t*", 0, 110, "----------Pp"},
        {"r\t3103\tchr1\t501\t60\t*\t*\t0\t0\tACGT\t*", 0, 501, "Sd-----rUuPp"},
    };
    for (const Case& c : cases) {
        BAMRead* read = readFromSam(c.line);
        EXPECT_EQ(read->xflags, c.xflags) << c.line;
        EXPECT_EQ(read->end, c.end) << c.line;
        std::string f = formatReadFlags(*read);
        EXPECT_EQ(f, c.flags) << c.line;
        // The nine leading characters appear only when a derived bit is set: 9 + 12 = 21,
        // otherwise the text has 12.
        if (read->xflags) {
            EXPECT_EQ(f.size(), 21u);
        }
        delete read;
    }
    // The quality text is offset by 33, so '#' is 2 and '5' is 20. Hard-clipped bases have no
    // qualities, so the leading soft clip owns the first three, 2, 2 and 20.
    BAMRead* read = readFromSam("r\t0\tchr1\t101\t60\t2H3S5M2S\t*\t0\t0\tACGTACGTAC\t##5#5#####");
    EXPECT_EQ(read->getCigarString(), "2H3S5M2S");
    int lead = -1, trail = -1;
    // A quality equal to the limit counts: with 20, one of the three leading values passes and
    // neither of the two trailing ones.
    read->countClippedQuals(lead, trail, 20);
    EXPECT_EQ(lead, 1);
    EXPECT_EQ(trail, 0);
    // With limit 0 every soft-clipped base counts, which gives the clip lengths 3 and 2.
    read->countClippedQuals(lead, trail, 0);
    EXPECT_EQ(lead, 3);
    EXPECT_EQ(trail, 2);
    EXPECT_EQ(read->contigName(), nullptr);  // no input set behind the read
    delete read;
    EXPECT_EQ(cigarToString(nullptr, 0), "");
}

// A CIGAR of more than 65,535 operations stands in the CG:B:I field behind
// the placeholder kSmN: reads walk its operations (the placeholder would
// leave every base soft-clipped), and a field that does not match its
// placeholder is refused as the record is checked. Small CIGARs stand for
// long ones here: the rule is the form, not the count.
TEST(Read, CigarOfTheCgField)
{
    // 3M2D4M: 48 = 3 << 4 | M, 34 = 2 << 4 | D, 64 = 4 << 4 | M.
    const std::string bases = "\t*\t0\t0\tACGTACG\t*";
    // The walk of 7S9N as written: the skip covers positions 100 to 108, and all seven clipped
    // bases sit at 100.
    const char* placeholder = "D100,D101,D102,D103,D104,D105,D106,D107,D108,I0:100,I1:100,I2:100,I3:100,I4:100,I5:100,"
                              "I6:100";
    // The accepted first row works because the sums agree: 3M2D4M uses 7 read bases, as 7S says,
    // and 3 + 2 + 4 = 9 reference positions, as 9N says.
    struct Case {
        std::string cigarAndTags;  // CIGAR, with the CG field after the bases
        const char* shown;         // the read's CIGAR, or null: refused
        Locus end;
        std::string blocks;
    } cases[] = {
        {"7S9N" + bases + "\tCG:B:I,48,34,64", "3M2D4M", 109,
         "D103,D104,M0:100,M1:101,M2:102,M3:105,M4:106,M5:107,M6:108"},
        // Not the placeholder form, or no field of that type: as written.
        {"7S9N" + bases, "7S9N", 109, placeholder},
        {"7S9N" + bases + "\tCG:B:S,48,34,64", "7S9N", 109, placeholder},
        {"7M9N" + bases + "\tCG:B:I,48,34,64", "7M9N", 116,
         "D107,D108,D109,D110,D111,D112,D113,D114,D115,M0:100,M1:101,M2:102,M3:103,M4:104,M5:105,M6:106"},
        // Lengths that differ from the placeholder's, or a back step.
        {"7S8N" + bases + "\tCG:B:I,48,34,64", nullptr, 0, ""},
        {"6S9N\t*\t0\t0\tACGTAC\t*\tCG:B:I,48,34,64", nullptr, 0, ""},
        {"7S9N" + bases + "\tCG:B:I,48,34,64,25", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigarAndTags);
        BamRecord* r = recordFromSam("r\t0\tchr1\t101\t60\t" + c.cigarAndTags);
        ASSERT_NE(r, nullptr);
        // The check is also the step under test: a refused field shows up as a problem text, and
        // no read is built from such a record.
        const char* problem = r->validate();
        if (!c.shown) {
            EXPECT_NE(problem, nullptr);
            freeBamRecord(r);
            continue;
        }
        EXPECT_EQ(problem, nullptr);
        BAMRead read(*r, nullptr, false, 0);
        freeBamRecord(r);
        EXPECT_EQ(read.getCigarString(), c.shown);
        EXPECT_EQ(read.end, c.end);
        // The window 90 to 130 is wider than each of the reads, so the walk is not cut.
        EXPECT_EQ(blockItems(read, 90, 130), c.blocks);
        // Written out as it came: the placeholder and its field.
        BamRecord* out = newBamRecord();
        read.toBamRecord(*out);
        EXPECT_EQ(out->nCigar, 2);
        freeBamRecord(out);
    }
}

// The legend depends on what was formatted earlier in the process, so the order of calls matters
// in this test.
TEST(Read, FlagLegend)
{
    testing::internal::CaptureStderr();
    printFlagLegend();
    std::string legend = testing::internal::GetCapturedStderr();
    // Only the start and one entry are checked here, since an earlier test in the same process may
    // already have formatted a read with derived bits.
    EXPECT_THAT(legend, testing::StartsWith("-------------------------\nflag desc\np: paired\nP: Proper pair\n"));
    EXPECT_THAT(legend, testing::HasSubstr("S: Supplementary\n"));
    // After a read with derived bits, the legend names them too.
    BAMRead* read = readFromSam("r\t0\tchr1\t101\t0\t4M\t*\t0\t0\tACGT\t*");
    // Called for its side effect, the text is dropped. Mapping quality 0 sets a single derived
    // bit, yet the legend then lists all five.
    formatReadFlags(*read);
    delete read;
    testing::internal::CaptureStderr();
    printFlagLegend();
    legend = testing::internal::GetCapturedStderr();
    EXPECT_THAT(legend, testing::EndsWith(
                            "S: Supplementary\nM: badMate\nF: malFormed\nN: Nomapqual\n0: zeromapqual\nC: badCigar\n"));
}

// With the switch set, one line is expected for the mapped read of mapping quality 0, and none for
// the unmapped read or the one without derived bits.
TEST(ReadDeathTest, PrintsFlaggedReads)
{
    // This style runs the test binary again for the death test instead of only forking, so values
    // kept from earlier tests are gone. The pattern is anchored at both ends, so a second printed
    // line would fail it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so the switch is read at its first read.
    EXPECT_EXIT(
        {
            setenv("print_flagged_reads", "1", 1);
            BAMRead* mapped = readFromSam("m1\t0\tchr1\t101\t0\t4M\t*\t0\t0\tACGT\t*");
            BAMRead* unmapped = readFromSam("u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*");
            BAMRead* plain = readFromSam("p1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t*");
            delete mapped;
            delete unmapped;
            delete plain;
            exit(0);
        },
        testing::ExitedWithCode(0), "^m1\t0\t100\t-0" + std::string(19, '-') + "\n$");
}

// Follows the BI and BD texts through the ways a read gets them: not at all, when it is built,
// from the record's own field, or added later.
TEST(Read, IndelQualityTags)
{
    std::string bases(100, 'A');
    BamRecord* r = recordFromSam("r\t0\tchr1\t101\t60\t100M\t*\t0\t0\t" + bases + "\t*\tXA:i:5");
    BAMRead without(*r, nullptr, false, 0);
    // Without new fields the buffer holds the record's data plus one byte for each of the 100
    // bases.
    EXPECT_EQ(without.record.capacity, r->dataLen + 100);
    EXPECT_EQ(std::string(without.getBITag(), 100), std::string(100, 'N'));
    // Offset 0 means the read has no such field; the text above then comes from a shared default,
    // read with an explicit length.
    EXPECT_EQ(without.biOffset, 0);

    BAMRead with(*r, nullptr, true, 0);
    // Each field takes 2 bytes of tag, 1 of type, 100 of text and a closing zero, which is 104,
    // and there are two.
    EXPECT_EQ(with.record.auxLen, r->auxLen + 208);
    EXPECT_EQ(with.record.dataLen, r->dataLen + 208);
    EXPECT_EQ(with.record.capacity, with.record.dataLen + 100);
    // The text has to lie in the read's own buffer, because callers write through this pointer.
    EXPECT_EQ(with.getBITag(), reinterpret_cast<char*>(with.record.data + with.biOffset));
    EXPECT_STREQ(with.getBITag(), std::string(100, 'N').c_str());
    EXPECT_STREQ(with.getBDTag(), std::string(100, 'N').c_str());
    EXPECT_EQ(with.record.validate(), nullptr);
    EXPECT_EQ(std::string(with.bases(), 100), bases);
    freeBamRecord(r);

    // A record with its own BI keeps it; only BD is added.
    std::string bi(10, 'B');
    r = recordFromSam("r\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tBI:Z:" + bi);
    BAMRead own(*r, nullptr, true, 0);
    // One field for ten bases: 2 + 1 + 10 + 1 = 14 bytes.
    EXPECT_EQ(own.record.dataLen, r->dataLen + 14);
    EXPECT_EQ(std::string(own.getBITag(), 10), bi);
    EXPECT_EQ(std::string(own.getBDTag(), 10), std::string(10, 'N'));
    // findAux returns the address of the type byte, so the text starts one further on.
    EXPECT_EQ(own.getBITag(), reinterpret_cast<char*>(own.record.findAux("BI") + 1));

    // Added later: the buffer may move and every field follows it.
    BAMRead later(*r, nullptr, false, 0);
    // The bases are decoded and a flag is changed before the buffer grows, so that the checks
    // below show both surviving the move.
    later.bases();
    later.flag |= BAM_FDUP;
    later.addIndelQualTags();
    EXPECT_NE(later.biOffset, 0);
    EXPECT_NE(later.bdOffset, 0);
    // The name stands first in the data, so this equality fails if the pointer still aims at the
    // old buffer.
    EXPECT_EQ(later.name, reinterpret_cast<char*>(later.record.data));
    EXPECT_EQ(std::string(later.bases(), 10), "ACGTACGTAC");
    EXPECT_EQ(std::string(later.getBDTag(), 10), std::string(10, 'N'));
    EXPECT_TRUE(later.flag & BAM_FDUP);
    EXPECT_EQ(later.record.validate(), nullptr);
    freeBamRecord(r);

    // Reads longer than the start-up default still get a full text.
    std::string longBases(6000, 'C');
    BAMRead* longRead = readFromSam("l\t0\tchr1\t101\t60\t6000M\t*\t0\t0\t" + longBases + "\t*");
    const char* dflt = longRead->getBITag();
    EXPECT_EQ(std::string(dflt, 6000), std::string(6000, 'N'));
    delete longRead;
}

// Recalibration rewrites the read's length of BI and BD text in place: a
// field of another type or length is replaced by a new text, and the rewrite
// leaves every other field as it was (it ran over them and broke the record).
TEST(Read, IndelQualityTagsThatDoNotFitAreReplaced)
{
    const std::string ten(10, 'B');
    // In the fourth row the unfit BD stands ahead of a good BI: taking it out shifts BI, and the
    // kept offset must follow.
    const struct Case {
        const char* what;
        std::string aux;
        std::string keptBI;  // the BI text kept as it is, "" when replaced
    } cases[] = {
        {"BI an array", "BI:B:I,4294967295\tXA:i:5", ""},
        {"BI shorter", "BI:Z:ABC\tXA:i:5", ""},
        {"BI longer", "XA:i:5\tBI:Z:" + ten + "B", ""},
        {"BD an integer before a fitting BI", "BD:i:7\tXA:i:5\tBI:Z:" + ten, ten},
        {"both shorter", "BI:Z:BB\tBD:Z:DD\tXA:i:5", ""},
    };
    for (const Case& c : cases) {
        // Both routes must end alike. In the first the fields already exist when addIndelQualTags
        // is called, so the call must not add them again.
        for (bool atConstruction : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (atConstruction ? " at construction" : " added later"));
            BamRecord* r = recordFromSam("r\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\t" + c.aux);
            ASSERT_NE(r, nullptr);
            BAMRead read(*r, nullptr, atConstruction, 0);
            read.addIndelQualTags();
            if (!c.keptBI.empty()) {
                EXPECT_EQ(std::string(read.getBITag()), c.keptBI);
            }
            // Writes exactly the read's length, 10 bytes, and so leaves the closing zero in place.
            memset(read.getBITag(), 'Q', 10);
            memset(read.getBDTag(), 'R', 10);
            EXPECT_EQ(read.record.validate(), nullptr);
            std::vector<uint8_t*> fields;
            read.record.listAux(fields);
            std::vector<std::string> tags;
            for (const uint8_t* f : fields)
                tags.emplace_back(reinterpret_cast<const char*>(f), 2);
            // Replaced fields may stand in another order than in the input, so the tags are
            // sorted; a duplicate or a lost field would still show.
            std::sort(tags.begin(), tags.end());
            EXPECT_EQ(tags, (std::vector<std::string>{"BD", "BI", "XA"}));
            const uint8_t* xa = read.record.findAux("XA");
            ASSERT_NE(xa, nullptr);
            // The small value of XA:i:5 is stored as one unsigned byte, type 'C', with the number
            // right behind it.
            EXPECT_EQ(xa[0], 'C');
            EXPECT_EQ(xa[1], 5);
            const uint8_t* bi = read.record.findAux("BI");
            const uint8_t* bd = read.record.findAux("BD");
            ASSERT_TRUE(bi && bd);
            // Looked up afresh in the record, which shows that the writes above reached its fields
            // and not the shared default text.
            EXPECT_STREQ(reinterpret_cast<const char*>(bi + 1), "QQQQQQQQQQ");
            EXPECT_STREQ(reinterpret_cast<const char*>(bd + 1), "RRRRRRRRRR");
            freeBamRecord(r);
        }
    }
}

TEST(Read, ToBamRecord)
{
    BamRecord* r = recordFromSam("r\t99\tchr1\t101\t60\t3S7M\t=\t201\t150\tACGTACGTAC\tABCDEFGHIJ\tPG:Z:p\tXA:i:5");
    BAMRead read(*r, nullptr, true, 0);
    // Changes the read but not its record, so the output must take these values from the read's
    // fields.
    read.tid = 1;
    read.mtid = 1;
    read.flag |= BAM_FDUP;
    BamRecord* out = newBamRecord();
    read.toBamRecord(*out);
    EXPECT_EQ(out->tid, 1);
    EXPECT_EQ(out->mtid, 1);
    EXPECT_EQ(out->flag, 99 | BAM_FDUP);
    EXPECT_EQ(out->findAux("PG"), nullptr);
    EXPECT_EQ(auxToInt(out->findAux("XA")), 5);
    EXPECT_STREQ(auxToString(out->findAux("BI")), "NNNNNNNNNN");
    EXPECT_NE(out->findAux("BD"), nullptr);
    EXPECT_EQ(out->validate(), nullptr);
    // PG:Z:p takes 2 + 1 + 1 + 1 = 5 bytes, the room left over once it is gone.
    EXPECT_EQ(out->capacity, out->dataLen + 5);  // an exact buffer, less the PG field removed after
    uint8_t* buffer = out->data;
    read.toBamRecord(*out);
    EXPECT_EQ(out->data, buffer);  // reused when it fits

    // A plain Read writes its fields without auxiliary data.
    Read plain;
    plain.fromBamRecord(*r);
    plain.basesPtr = "ACGTACGTAC";
    BamRecord* back = newBamRecord();
    plain.toBamRecord(*back);
    EXPECT_EQ(back->auxLen, 0);
    EXPECT_EQ(back->dataLen, r->dataLen - r->auxLen);
    // Auxiliary data stands last, so everything before it must match byte for byte, including the
    // bases packed again from plain text.
    EXPECT_EQ(memcmp(back->data, r->data, back->dataLen), 0);
    EXPECT_EQ(back->compareCore(*r, false, 0), 0);
    freeBamRecord(back);
    freeBamRecord(out);
    freeBamRecord(r);
}
