#include "readdata/vcf/vcfline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<char> bytes;
    VCFLine line;
    int result;
    explicit Parsed(const std::string& text) : bytes(text.begin(), text.end())
    {
        bytes.push_back(0);
        result = line.parse(bytes.data());
    }
};

// "key=value" items of an iterator, joined by spaces.
std::string items(const VCFLine& line, int sample)
{
    std::string out;
    for (VCFFieldIterator it(&line, sample); it.index >= 0; it.next()) {
        if (!out.empty())
            out += ' ';
        out += std::string(it.key, it.keyLength) + "=" + std::string(it.value, it.valueLength);
    }
    return out;
}

}  // namespace

TEST(VCFLine, ColumnsAndSpan)
{
    struct Case {
        const char* text;
        int result;
        uint32_t pos, end;
        const char *ref, *info, *format, *samples;
    };
    const Case cases[] = {
        {"1\t100\t.\tACG\tT\t30\tPASS\tDP=3;END=150\tGT\t0/1\t1/1\n", 0, 99, 150, "ACG", "DP=3;END=150", "GT",
         "0/1\t1/1"},
        {"1\t100\t.\tACG\tT\t30\tPASS\tEND=7", 0, 99, 7, "ACG", "END=7", "", ""},
        {"1\t100\t.\tACG\tT\t30\tPASS\tXEND=7;DP=1", 0, 99, 102, "ACG", "XEND=7;DP=1", "", ""},
        {"1\t100\t.\tACG\tT\t30\tPASS\tA=1;XEND=7;END=9", 0, 99, 9, "ACG", "A=1;XEND=7;END=9", "", ""},
        {"chr2\t5\trs1", 0, 4, 4, "", "", "", ""},
        // Numbers as strtol reads them: spaces and a sign before the digits,
        // leading zeros, digits past 18, text after them, no digit at all.
        {"1\t +100\t.\tA\tT\t.\t.\tEND= 0150", 0, 99, 150, "A", "END= 0150", "", ""},
        {"1\t-1\t.\tA\tT\t.\t.\tEND=-2", 0, 0xfffffffe, 0xfffffffe, "A", "END=-2", "", ""},
        {"1\t000000000000000000012\t.\tA\tT\t.\t.\t.", 0, 11, 12, "A", ".", "", ""},
        {"1\t99999999999999999999\t.\tA\tT\t.\t.\tEND=4294967296123", 0, 0xfffffffe, 123, "A", "END=4294967296123", "",
         ""},
        {"1\t12x\t.\tA\tT\t.\t.\tEND=20kb", 0, 11, 20, "A", "END=20kb", "", ""},
        {"1\tx\t.\tAC\tT\t.\t.\tEND=", 0, 0xffffffff, 0, "AC", "END=", "", ""},
        // END=. is VCF's missing value: no END, the line spans its REF.
        {"1\t100\t.\tACG\tT\t.\t.\tEND=.", 0, 99, 102, "ACG", "END=.", "", ""},
        {"1\t100\t.\tACG\tT\t.\t.\tDP=1;END=.;X=2\tGT\t0/1", 0, 99, 102, "ACG", "DP=1;END=.;X=2", "GT", "0/1"},
        {"1\t100\t.\tACG\tT\t.\t.\tEND=.5", 0, 99, 0, "ACG", "END=.5", "", ""},
        {"chr2\t5", -1, 0, 0, "", "", "", ""},
        {"chr2", -1, 0, 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.result, c.result) << c.text;
        if (c.result)
            continue;
        const VCFLine& l = p.line;
        EXPECT_EQ(l.pos, c.pos) << c.text;
        EXPECT_EQ(l.end, c.end) << c.text;
        EXPECT_STREQ(l.getRef(), c.ref) << c.text;
        EXPECT_STREQ(l.getInfo(), c.info) << c.text;
        EXPECT_STREQ(l.getFormat(), c.format) << c.text;
        EXPECT_STREQ(l.getSamples(), c.samples) << c.text;
    }
    Parsed p("chr1\t7\tid\tA\tC,G\t12.5\tq10\t.\n");
    EXPECT_STREQ(p.line.getChrom(), "chr1");
    EXPECT_STREQ(p.line.getID(), "id");
    EXPECT_STREQ(p.line.getAlt(), "C,G");
    EXPECT_STREQ(p.line.getQual(), "12.5");
    EXPECT_STREQ(p.line.getFilter(), "q10");
    EXPECT_EQ(p.line.getFormat(), p.line.getInfo() + 1);  // at the end of INFO
    EXPECT_EQ(p.line.getSamples(), p.line.getFormat());
}

TEST(VCFLine, FieldIterator)
{
    struct Case {
        const char* text;
        int sample;
        const char* items;
    };
    const Case cases[] = {
        {"1\t1\t.\tA\tC\t.\t.\tA=1;FLAG", -1, "A=1 FLAG="},
        {"1\t1\t.\tA\tC\t.\t.\tA=1;;B=x=y\tGT\t0/1", -1, "A=1 = B=x=y"},
        {"1\t1\t.\tA\tC\t.\t.\t.", -1, ".="},
        {"1\t1\t.\tA\tC\t.\t.\t", -1, ""},
        {"1\t1\t.\tA\tC\t.\t.\tDP=1", 0, ""},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1", 0, "GT=0/1 AD= DP="},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4:7\t1/1::9", 1, "GT=1/1 AD= DP=9"},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4:7\t1/1::9", 0, "GT=0/1 AD=3,4 DP=7"},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1\t1/1", 3, ""},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT:DP\t:5", 0, "GT= DP=5"},
        {"1\t1\t.\tA\tC\t.\t.\t.\tGT", 0, ""},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.result, 0) << c.text;
        EXPECT_EQ(items(p.line, c.sample), c.items) << c.text << " sample " << c.sample;
    }
    Parsed p("1\t1\t.\tA\tC\t.\t.\tAR=12;B\tGT\t0/1");
    VCFFieldIterator it(&p.line, -1);
    EXPECT_EQ(it.index, 1);
    EXPECT_EQ(it.keyLength, 2);
    EXPECT_EQ(std::strtol(it.value, nullptr, 10), 12);
    it.next();
    EXPECT_EQ(it.index, 2);
    it.next();
    EXPECT_EQ(it.index, -1);
    it.next();
    EXPECT_EQ(it.index, -1);
}

// What makes a record no VCF record, for site and resource files: REF and
// ALT take the nucleotide codes (IUPAC ones too: references carry them),
// ALT also "*", symbolic alleles and breakends; QUAL is "." or a number.
TEST(VCFLine, RecordProblem)
{
    const struct {
        const char* columns;  // REF ALT QUAL
        const char* problem;  // null: sound
    } cases[] = {
        {"C\tT\t.", nullptr},
        {"acgtn\tA,c,*\t12.5", nullptr},
        {"M\tA,C\t.", nullptr},
        {"G\tR\t.", nullptr},
        {"C\t<DEL>\t.", nullptr},
        {"C\tG]chr2:100],[chr2:5[C,.C,C.\t.", nullptr},
        {"C\t.\t30", nullptr},
        // Contig insertions, as the insertion callers write them.
        {"G\tG<ctg0>,<ctg1>G\t.", nullptr},
        {"G\tGA<ctg0>\t.", nullptr},
        {"ZZ#\tT\t.", "REF is not bases"},
        {"*\tT\t.", "REF is not bases"},
        {"C\tX,T\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"C\t<<<\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"C\tT,\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"C\tG]chr2]\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"C\t\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"G\tG<>\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"G\t<ctg0>G<ctg1>\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"G\t*<ctg0>\t.", "ALT is not alleles of bases, <ID> or breakends"},
        {"G\tG<ctg0\t.", "ALT is not alleles of bases, <ID> or breakends"},
        // An ALT equal to REF is an allele the readers pass over.
        {"CA\tT,ca\t.", nullptr},
        {"C\tT\tnotnum", "QUAL is not a number"},
        // NaN and infinity are numbers.
        {"C\tT\tNaN", nullptr},
        {"C\tT\tnan", nullptr},
        {"C\tT\tinf", nullptr},
        {"C\tT\tnanx", "QUAL is not a number"},
    };
    for (const auto& c : cases) {
        Parsed p(std::string("chr1\t100\t.\t") + c.columns + "\tPASS\t.");
        ASSERT_EQ(p.result, 0) << c.columns;
        const char* problem = p.line.recordProblem();
        EXPECT_STREQ(problem, c.problem) << c.columns;
    }
    Parsed control(std::string("chr1\t100\t.\tC\tT\t.\tPA\x01SS\t."));
    EXPECT_STREQ(control.line.recordProblem(), "a control byte before INFO");
}

// A gVCF block's END: a whole number at or after POS, as written. END=0
// and END=abc read as 0 and END=-5 as 4294967291. The whole-records check
// asks for digits alone; END=. is the missing value, no END to either.
TEST(VCFLine, EndIsWholeFromPos)
{
    const struct {
        const char* info;
        bool sound;  // endIsWholeFromPos
        bool whole;  // endIsWholeNumber
    } cases[] = {
        {".", true, true},
        {"END=100", true, true},
        {"DP=3;END=250", true, true},
        {"XEND=5", true, true},
        {"END=99", false, true},
        {"END=0", false, true},
        {"END=abc", false, false},
        {"END=-5", false, false},
        {"END=+200", false, false},
        {"END=", false, false},
        {"END=2e2", false, false},
        {"END=99999999999", false, true},
        {"END=200;DP=1", true, true},
        {"END=.", true, true},
        {"DP=3;END=.;X=1", true, true},
        {"END=.5", false, false},
        {"END=..", false, false},
    };
    for (const auto& c : cases) {
        Parsed p(std::string("chr1\t100\t.\tC\t<NON_REF>\t.\t.\t") + c.info);
        ASSERT_EQ(p.result, 0) << c.info;
        EXPECT_EQ(p.line.endIsWholeFromPos(), c.sound) << c.info;
        EXPECT_EQ(p.line.endIsWholeNumber(), c.whole) << c.info;
    }
    int length = 0;
    Parsed p("chr1\t100\t.\tC\t<NON_REF>\t.\t.\tDP=1;END=-5;X=1");
    const char* value = p.line.endValue(length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, static_cast<size_t>(length)), "-5");
}
