/*
 * Pins down how a GQBlock is written as one text line, read back, turned into a VCF record and
 * joined with a neighbour. Blocks are built from plain lists, passed through a real file and
 * compared field by field, or printed and compared with an exact line. The text form must survive
 * a round trip and refuse damaged lines, while a line of another kind is left for the next reader.
 * The record tests hold the direct line writer to the output of the record path, and the join
 * tests follow single positions by value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "readdata/vcf/gvcfblock.h"
#include "readdata/io/iohandle.h"
#include "readdata/scratchfiles.h"

namespace {

// The end is derived from the bases, half-open: start 100 with "AAACG" gives [100, 105). The
// depths and gqs are stored as given, so a caller that wants a consistent block must pass one
// value per base.
GQBlock makeBlock(uint32 start, const std::string& bases, std::vector<int32> depths, std::vector<int32> gqs,
                  std::vector<int32> pls, int low, int high)
{
    GQBlock b;
    b.bandLow = low;
    b.bandHigh = high;
    b.start = start;
    b.end = start + static_cast<uint32>(bases.size());
    b.refBases.assign(bases.begin(), bases.end());
    b.depths = depths;
    b.gqs = gqs;
    b.minPL = pls;
    return b;
}

// The handle is closed before the file is read back, so that the whole line has reached it, and
// the text is taken before `dir` goes out of scope.
std::string writeText(const GQBlock& b, const char* contig)
{
    ScratchDir dir;
    std::string p = dir.path("b.txt");
    IOHandle* out = openIOHandle(p.c_str(), "w");
    EXPECT_TRUE(b.write(out, contig));
    out->close();
    delete out;
    return readWhole(p);
}

// Reads the text's first line as a block; ok is read's result.
GQBlock readText(const std::string& text, std::string& contig, bool& ok, int64* offsetAfter = nullptr)
{
    ScratchDir dir;
    std::string p = dir.path("b.txt");
    writeWhole(p, text);
    IOHandle* in = openIOHandle(p.c_str(), "r");
    // The block starts out filled with unrelated values, so a read that leaves an old field or
    // list entry behind shows up in the comparison.
    GQBlock b = makeBlock(5, "AC", {1, 2}, {3, 4}, {9, 9, 9}, 1, 2);
    char name[1024];
    ok = b.read(in, name, sizeof(name));
    // `name` has no initial value, so it is looked at only after a successful read.
    contig = ok ? name : "";
    // Seeking by zero from the current place tells how far read has moved the handle, which shows
    // whether the line was consumed.
    if (offsetAfter)
        *offsetAfter = in->seek(0, SEEK_CUR);
    delete in;
    return b;
}

// Compares the lists as well as the bounds, so two blocks with equal spans but different values
// per base are not the same.
bool sameBlock(const GQBlock& a, const GQBlock& b)
{
    return a.bandLow == b.bandLow && a.bandHigh == b.bandHigh && a.start == b.start && a.end == b.end &&
           a.minPL == b.minPL && a.gqs == b.gqs && a.depths == b.depths && a.refBases == b.refBases;
}

}  // namespace

TEST(GQBlockText, ExamplesRoundTrip)
{
    // Bases and numbers count runs differently. In the bases the number is the repeats after the
    // first letter, so AAACG is A2CG and 1000 G's are G999; in the lists it is the full run, so
    // 12,12,12,13,13 is 12x3+13x2. The start is written 1-based, 100 as 101, and an empty PL list
    // leaves an empty last field.
    struct Case {
        GQBlock block;
        const char* contig;
        const char* text;
    } cases[] = {
        {makeBlock(100, "AAACG", {12, 12, 12, 13, 13}, {25, 25, 27, 27, 27}, {0, 30, 300}, 20, 30), "2",
         "#FGQB\t5\t20\t30\t2\t101\tA2CG\t12x3+13x2\t25x2+27x3\t0,30,300\n"},
        {makeBlock(0, "T", {7}, {40}, {0, 40, 400}, 30, 40), "chr1", "#FGQB\t1\t30\t40\tchr1\t1\tT\t7\t40\t0,40,400\n"},
        {makeBlock(9, std::string(1000, 'G'), std::vector<int32>(1000, 0), std::vector<int32>(1000, 0), {}, -1, -1),
         "c", "#FGQB\t1000\t-1\t-1\tc\t10\tG999\t0x1000\t0x1000\t\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(writeText(c.block, c.contig), c.text);
        std::string contig;
        bool ok;
        GQBlock back = readText(c.text, contig, ok);
        EXPECT_TRUE(ok) << c.text;
        EXPECT_EQ(contig, c.contig);
        EXPECT_TRUE(sameBlock(back, c.block)) << c.text;
    }
}

TEST(GQBlockText, MalformedAndForeignLines)
{
    // The length field says 5, and each list has to expand to exactly that many entries: 12x3+13
    // gives four and 12x9 gives nine, so both are refused.
    const char* malformed[] = {
        "#FGQB\t5\t20\t30\t2\t101\tA2CG\t12x3+13\t25x2+27x3\t0,30,300\n",     // one depth short
        "#FGQB\t5\t20\t30\t2\t101\tA2CGT\t12x3+13x2\t25x2+27x3\t0,30,300\n",  // one base too many
        "#FGQB\t5\t20\t30\t2\t101\tA2CG\t12x9\t25x2+27x3\t0,30,300\n",        // run past the list
        "#FGQB\t5\t20\tx\t2\t101\tA2CG\t12x3+13x2\t25x2+27x3\t0,30,300\n",
        "#FGQB\t5\t20\t30\t2\t101\tA2CG\t12x3+13x2\t25x2+27x3\t0,30,300",  // no newline
        "#FGQB\t5\t20\t30\t2",
    };
    for (const char* text : malformed) {
        std::string contig;
        bool ok = true;
        readText(text, contig, ok);
        EXPECT_FALSE(ok) << text;
    }
    std::string contig;
    bool ok = false;
    int64 after = -1;
    // A line without the tag is no error: read succeeds with an empty contig and a cleared block,
    // and the handle stays at offset 0 so the same line can be read again as a record.
    GQBlock b = readText("2\t101\t.\tA\tT\t.\t.\t.\n", contig, ok, &after);
    EXPECT_TRUE(ok);
    EXPECT_EQ(contig, "");
    EXPECT_EQ(after, 0);
    EXPECT_EQ(b.bandLow, -1);
    EXPECT_EQ(b.start, b.end);
    EXPECT_TRUE(b.gqs.empty() && b.depths.empty() && b.refBases.empty() && b.minPL.empty());
}

TEST(GQBlockRecord, FinishedRecordFields)
{
    // DP is the upper of the two middle depths (3, 5, 8, 10 gives 8) and MIN_DP the smallest. GQ
    // comes from the PLs and not from the gqs list: the gap of 150 is capped at 99. END=14 is the
    // half-open end unchanged, since that equals the 1-based last base.
    GQBlock b = makeBlock(10, "CAGT", {10, 3, 8, 5}, {40, 20, 30, 50}, {0, 150, 900}, 20, 60);
    VCFRecord r;
    b.toRecord(r, "chr2", "samples");
    std::string line;
    r.format(line, {"samples"});
    EXPECT_EQ(line, "chr2\t11\t.\tC\t<NON_REF>\t.\t.\tEND=14\tGT:DP:GQ:MIN_DP:PL\t0/0:8:99:3:0,150,900\n");
    // The same record is filled again, so nothing of the first block may remain in it. Two PLs
    // make a haploid genotype, 0, and GQ is 12 from the PLs although the gqs list says 10.
    GQBlock h = makeBlock(0, "A", {4}, {10}, {0, 12}, 10, 20);
    h.toRecord(r, "c", "samples");
    line.clear();
    r.format(line, {"samples"});
    EXPECT_EQ(line, "c\t1\t.\tA\t<NON_REF>\t.\t.\tEND=1\tGT:DP:GQ:MIN_DP:PL\t0:4:12:4:0,12\n");
}

TEST(GQBlockRecord, StraightLineIsTheRecordsLine)
{
    // appendLine against toRecord's record printed with one sample: ploidy
    // 1 to 3, lower case, N and other REF bytes, a missing REF, no contig,
    // depth lists of odd and even length in any order, tied and unordered
    // PLs, GQ at and past the cap, large values.
    struct Case {
        const char* contig;
        uint32 start;
        std::string bases;
        std::vector<int32> depths, pls;
    };
    // The case below keeps a bare pointer into this string, so it has to outlive the table.
    const std::string longName(300, 'k');
    const Case cases[] = {
        {"chr2", 10, "CAGT", {10, 3, 8, 5}, {0, 150, 900}},
        {"c", 0, "A", {4}, {0, 12}},
        {"chr1", 99, "gtt", {7, 7, 2}, {30, 0, 30}},
        {"", 5, "N", {0, 1}, {5, 5, 0, 9}},
        {"x", 1, "R", {3, 1, 2}, {99, 0, 100}},
        {"x", 2, "", {1}, {0, 2147483647, 2147483647}},
        {"long_contig_name_past_the_small_buffer", 4000000000u, "tT", {100000, 2, 50}, {7, 3, 1, 0}},
        // The room made for the line: a long name, ploidy 7, widest numbers.
        {longName.c_str(), 4294967294u, "G", {2147483647, 2147483647}, std::vector<int32>(8, 2147483647)},
        {"p", 3, "C", {-2147483647, 5}, {-7, -100000000, 0, 1999999999, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        GQBlock a = makeBlock(c.start, c.bases, c.depths, {}, c.pls, 0, 1);
        // Without bases makeBlock yields an empty span, so the end is moved by hand to make the
        // block cover one position.
        if (c.bases.empty())
            a.end = c.start + 1;
        // Each path works on its own copy, so nothing toRecord does to its block can reach the one
        // given to appendLine.
        GQBlock b = a;
        VCFRecord r;
        b.toRecord(r, c.contig, "s");
        // Starting from "kept" shows that the line is added behind what the string already holds.
        std::string want, got = "kept";
        r.format(want, {"s"});
        ASSERT_TRUE(a.appendLine(got, c.contig));
        EXPECT_EQ(got, "kept" + want);
    }
    // Without depths or with one PL the block takes its record.
    GQBlock none = makeBlock(0, "A", {}, {}, {0, 3}, 0, 1), one = makeBlock(0, "A", {2}, {}, {0}, 0, 1);
    std::string line;
    EXPECT_FALSE(none.appendLine(line, "c"));
    EXPECT_FALSE(one.appendLine(line, "c"));
    EXPECT_EQ(line, "");
}

TEST(GQBlockJoin, Rules)
{
    // Every depth and GQ equals its own position, so after a join an entry's value tells which
    // base it came from.
    auto span = [](uint32 s, uint32 e, int band) {
        std::vector<int32> v(e - s);
        for (uint32 i = 0; i < e - s; ++i)
            v[i] = static_cast<int32>(s + i);
        return makeBlock(s, std::string(e - s, 'A'), v, v, {0, band, 100}, band, band + 10);
    };
    {
        // In one band the later block takes over the union [100, 260), 160 entries with the
        // overlap held once: index 100 is position 200. The earlier block is left empty at 260.
        GQBlock b1 = span(100, 200, 20), b2 = span(150, 260, 20);
        mergeGQBlock(b1, b2);
        EXPECT_EQ(b2.start, 100u);
        EXPECT_EQ(b2.end, 260u);
        EXPECT_EQ(b2.gqs.size(), 160u);
        EXPECT_EQ(b2.gqs[159], 259);
        EXPECT_EQ(b2.gqs[100], 200);
        EXPECT_EQ(b1.start, 260u);
        EXPECT_EQ(b1.end, 260u);
        EXPECT_EQ(b1.bandLow, -1);
    }
    {
        // In different bands the earlier block keeps its span and the later one loses the overlap,
        // so [150, 260) becomes [200, 260) with 60 entries.
        GQBlock b1 = span(100, 200, 20), b2 = span(150, 260, 30);
        mergeGQBlock(b1, b2);
        EXPECT_EQ(b1.start, 100u);
        EXPECT_EQ(b1.end, 200u);
        EXPECT_EQ(b2.start, 200u);
        EXPECT_EQ(b2.end, 260u);
        EXPECT_EQ(b2.gqs.size(), 60u);
        EXPECT_EQ(b2.gqs[0], 200);
    }
    {
        // A later block that begins first is cut to the earlier one's start, and its own end
        // stands: [100, 200) and [50, 150) give [100, 150).
        GQBlock b1 = span(100, 200, 20), b2 = span(50, 150, 20);
        mergeGQBlock(b1, b2);
        EXPECT_EQ(b2.start, 100u);
        EXPECT_EQ(b2.end, 150u);
        EXPECT_EQ(b2.gqs.size(), 50u);
        EXPECT_EQ(b1.start, b1.end);
    }
    {
        // A gap: both stay.
        GQBlock b1 = span(100, 200, 20), b2 = span(201, 260, 20);
        mergeGQBlock(b1, b2);
        EXPECT_EQ(b1.end, 200u);
        EXPECT_EQ(b2.start, 201u);
    }
    {
        // An unset later block (all bits set) after a block: nothing.
        GQBlock b1 = span(100, 200, 20), b2;
        b2.start = b2.end = UINT_MAX;
        mergeGQBlock(b1, b2);
        EXPECT_EQ(b1.end, 200u);
        EXPECT_EQ(b2.start, UINT_MAX);
    }
}
