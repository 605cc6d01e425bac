#include "readdata/vcf/vcflinerecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<char> bytes;
    VCFLine line;
    VCFRecord record;
};

void parse(Parsed& p, const std::string& text, const std::vector<std::string>& samples)
{
    p.bytes.assign(text.begin(), text.end());
    p.bytes.push_back(0);
    ASSERT_EQ(p.line.parse(p.bytes.data()), 0);
    recordFromLine(p.line, samples, p.record);
}

std::string printed(const VCFRecord& record, const std::vector<std::string>& samples)
{
    std::string out;
    record.format(out, samples);
    return out;
}

// Lines already in the form the record prints (INFO keys in byte order,
// QUAL with two decimals, GT first) come back byte for byte.
TEST(VCFLineRecord, CanonicalLinesRoundTrip)
{
    const std::vector<std::string> samples = {"TUMOR", "NORMAL"};
    const char* const lines[] = {
        "chr1\t100\trs1\tACG\tA,<DEL>\t30.50\tPASS\tAF=0.5,0.25;DB;DP=12\tGT:AD:DP\t0/1:3,5,0:8\t0/0:9,0,0:9\n",
        "chr2\t7\t.\tC\t.\t.\t.\t.\tGT:AD\t./.:.,.\t0/1:1,2\n",
        "chr2\t8\t.\tC\tT\t1.00\tq10;LowQual\tDP=3\tGT\t0/1\t./.\n",
    };
    for (const char* line : lines) {
        Parsed p;
        parse(p, line, samples);
        EXPECT_EQ(printed(p.record, samples), line);
    }
}

TEST(VCFLineRecord, FieldsAndLineShapes)
{
    Parsed p;
    parse(p, "chr1\t100\t.\tA\tC,G\t.\t.\tDP=1;AF=;FL;DP=4,5\tGT:AD\t0/1:3,5:9:9\t0/0\tx", {"T", "N"});
    const VCFRecord& r = p.record;
    EXPECT_EQ(r.chrom, "chr1");
    EXPECT_EQ(r.pos, 99u);
    EXPECT_EQ(r.end, 100u);
    EXPECT_TRUE(r.id.empty());
    ASSERT_EQ(r.alts.size(), 2u);
    EXPECT_EQ(std::string(r.alts[1].bases, static_cast<size_t>(r.alts[1].length)), "G");
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_TRUE(r.filters.empty());
    // A key given twice keeps its later values; "KEY=" is a flag.
    EXPECT_EQ(r.getInfo("DP"), (VCFValueList{"4", "5"}));
    EXPECT_NE(r.info.find("AF"), r.info.end());
    EXPECT_TRUE(r.getInfo("AF").empty());
    EXPECT_NE(r.info.find("FL"), r.info.end());
    // Values past the FORMAT keys and columns past the names are dropped;
    // a sample missing trailing keys lacks them.
    EXPECT_EQ(r.getFormat("T", "AD"), (VCFValueList{"3", "5"}));
    EXPECT_EQ(r.getFormat("N", "GT"), (VCFValueList{"0/0"}));
    EXPECT_TRUE(r.getFormat("N", "AD").empty());
    EXPECT_EQ(r.samples.size(), 2u);

    // Keys and sample names in any order, a key given as a flag and as a
    // value: the maps hold what the line says, the later entry winning.
    parse(p, "chr1\t9\t.\tA\tC\t3\tPASS\tZ=1;B=2,3;A;B;Z=4;A=5\tPL:GT:AD\t1,2:0/1:3,4\t5,6:1/1", {"Z", "A", "M"});
    EXPECT_EQ(printed(p.record, {"Z", "A", "M"}),
              "chr1\t9\t.\tA\tC\t3.00\tPASS\tA=5;B;Z=4\tGT:AD:PL\t0/1:3,4:1,2\t1/1:.:5,6\t./.\n");
    EXPECT_EQ(p.record.samples.size(), 2u);
    EXPECT_TRUE(p.record.getFormat("A", "AD").empty());
    EXPECT_EQ(p.record.getFormat("Z", "PL"), (VCFValueList{"1", "2"}));

    // Sites-only and FORMAT-only lines carry no samples.
    parse(p, "chr1\t5\t.\tA\tC\t3\tPASS\tDP=2", {"T"});
    EXPECT_EQ(p.record.qual, 3.0);
    EXPECT_TRUE(p.record.samples.empty());
    parse(p, "chr1\t5\t.\tA\tC\t3\tPASS\tDP=2\tGT", {"T"});
    EXPECT_TRUE(p.record.samples.empty());
}

}  // namespace
