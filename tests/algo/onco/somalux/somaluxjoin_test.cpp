// The join of small-variant and structural-variant calls: the mask of a
// structural-variant call, the reading of the structural-variant VCF
// (filter, order, whole long lines, unknown contigs) and the merge that
// drops small variants inside a neighbouring call's mask.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/somalux/somaluxjoin.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/io/iohandle.h"

namespace {

const SvContigMap kContigs = {{"chr1", 0}, {"chr2", 1}};

SvJoinRecord record(const std::string& line, int32_t ext = 0)
{
    SvJoinRecord out;
    std::string scratch;
    VCFLine parsed;
    parseSvJoinRecord(line, "test.vcf", kContigs, out, scratch, parsed);
    out.mask = computeSvMask(parsed, ext);
    return out;
}

std::string snv(const std::string& chrom, int pos)
{
    return chrom + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\n";
}

std::string deletion(const std::string& chrom, int pos, int end, const std::string& filter = "PASS")
{
    return chrom + "\t" + std::to_string(pos) + "\tsv" + std::to_string(pos) + "\tN\t<DEL>\t.\t" + filter +
           "\tSVTYPE=DEL;END=" + std::to_string(end) + "\n";
}

struct Collect : SvCallMerger::Sink {
    void write(const SvJoinRecord& r) override { text += r.text; }
    std::string text;
};

// Runs the merge of `small` lines against `sv` lines and returns the output.
std::string merge(const std::vector<std::string>& small, const std::vector<std::string>& sv, int32_t ext)
{
    std::deque<SvJoinRecord> svRecords;
    for (const auto& line : sv)
        svRecords.push_back(record(line, ext));
    Collect out;
    SvCallMerger merger(std::move(svRecords), ext, out);
    for (const auto& line : small)
        merger.addSmall(record(line));
    merger.finish();
    return out.text;
}

class TempFile {
public:
    explicit TempFile(const std::string& data)
    {
        char name[] = "/tmp/somaluxjoinXXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
        writeWhole(path, data);
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

std::deque<SvJoinRecord> readFile(const std::string& data, int32_t ext)
{
    TempFile file(data);
    std::unique_ptr<IOHandle> in(openIOHandle(file.path.c_str(), "r"));
    EXPECT_TRUE(in);
    return readSvJoinRecords(*in, file.path, kContigs, ext);
}

TEST(SomaluxJoin, MaskOfEachKindOfRecord)
{
    struct Case {
        std::string line;
        int32_t ext;
        int64_t start, end;
    } cases[] = {
        // Imprecise: CIPOS's first bound widens the start, CIEND's second the end.
        {"chr1\t10000\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;SVTYPE=DEL;CIPOS=-50,50;CIEND=-30,30;END=20000", 1000, 8949,
         21030},
        // The same bounds on a precise call count for nothing.
        {"chr1\t10000\t.\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;CIPOS=-50,50;CIEND=-30,30;END=20000", 1000, 8999, 21000},
        // Starts clamp at 0, by the interval and by the extension.
        {"chr1\t20\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;CIPOS=-500,5;END=300", 0, 0, 300},
        {"chr1\t500\t.\tN\t<DEL>\t.\tPASS\tEND=900", 1000, 0, 1900},
        {"chr1\t1001\t.\tN\t<DEL>\t.\tPASS\tEND=2000", 1000, 0, 3000},
        {"chr1\t1002\t.\tN\t<DEL>\t.\tPASS\tEND=2000", 1000, 1, 3000},
        // Without END= the span is POS plus the REF length.
        {"chr1\t100\t.\tACGT\tA\t.\tPASS\tSVTYPE=DEL", 10, 89, 113},
        // CIEND without a second bound leaves the end alone.
        {"chr1\t100\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;CIEND=-30;END=200", 0, 99, 200},
    };
    for (const auto& c : cases) {
        SvJoinRecord r = record(c.line + "\n", c.ext);
        EXPECT_EQ(r.mask.start, c.start) << c.line;
        EXPECT_EQ(r.mask.end, c.end) << c.line;
    }
    // The record's own place stays the parsed line's: the index uses it.
    SvJoinRecord imprecise = record(cases[0].line + "\n", 1000);
    EXPECT_EQ(imprecise.pos, 9999u);
    EXPECT_EQ(imprecise.end, 20000u);
}

TEST(SomaluxJoin, SmallVariantsNearAPassingCall)
{
    const std::string del = deletion("chr1", 10001, 12000);
    // 900 bases before the deletion's POS: inside the 1000-base mask.
    EXPECT_EQ(merge({snv("chr1", 9101)}, {del}, 1000), del);
    // 1001 bases before: outside.
    EXPECT_EQ(merge({snv("chr1", 9000)}, {del}, 1000), snv("chr1", 9000) + del);
    // After the call, on both sides of the mask's end.
    EXPECT_EQ(merge({snv("chr1", 13000), snv("chr1", 13001)}, {del}, 1000), del + snv("chr1", 13001));
    // Extension 0 keeps every small variant, even inside the call.
    EXPECT_EQ(merge({snv("chr1", 11000)}, {del}, 0), del + snv("chr1", 11000));
    // Another contig is never masked.
    EXPECT_EQ(merge({snv("chr2", 10500)}, {del}, 1000), del + snv("chr2", 10500));
    // At the same place the structural-variant call goes first.
    const std::string at = deletion("chr1", 500, 600);
    EXPECT_EQ(merge({snv("chr1", 500)}, {at}, 0), at + snv("chr1", 500));
}

TEST(SomaluxJoin, OnlyThePreviousAndNextMasksCount)
{
    // A long call, then a short one inside it: a small variant after the
    // short one is tested against the short one and the next, not the
    // long one, which is two behind.
    const std::string longCall = deletion("chr1", 1000, 100000);
    const std::string shortCall = deletion("chr1", 2000, 2100);
    const std::string later = deletion("chr1", 90000, 90100);
    EXPECT_EQ(merge({snv("chr1", 50000)}, {longCall, shortCall, later}, 10),
              longCall + shortCall + snv("chr1", 50000) + later);
    // After the last call the last two written count.
    EXPECT_EQ(merge({snv("chr1", 50000)}, {longCall, shortCall}, 10), longCall + shortCall);
}

TEST(SomaluxJoin, ReadsPassingCallsInOrder)
{
    const std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string a = deletion("chr2", 100, 200);
    const std::string b = deletion("chr1", 500, 600, ".");
    const std::string failed = deletion("chr1", 300, 400, "LowQual");
    const std::string c = deletion("chr1", 500, 800);  // same place as b: input order kept
    std::deque<SvJoinRecord> records = readFile(header + a + b + failed + c, 0);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, b);
    EXPECT_EQ(records[1].text, c);
    EXPECT_EQ(records[2].text, a);

    // A failing call masks nothing.
    std::deque<SvJoinRecord> onlyFailed = readFile(header + failed, 1000);
    EXPECT_TRUE(onlyFailed.empty());
}

TEST(SomaluxJoin, LongLinesAndUnknownContigs)
{
    // A 100 kB line is one record, written back byte for byte.
    std::string info = "SVTYPE=DEL;END=600;NOTE=" + std::string(100000, 'x');
    std::string longLine = "chr1\t500\t.\tN\t<DEL>\t.\tPASS\t" + info + "\n";
    std::deque<SvJoinRecord> records = readFile(longLine + deletion("chr1", 700, 800), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, longLine);
    EXPECT_EQ(records[0].end, 600u);

    // A CHROM the reference lacks ends the run naming it and the file.
    try {
        readFile(deletion("chrUn", 100, 200), 0);
        FAIL() << "no error for an unknown contig";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("\"chrUn\""), std::string::npos) << what;
        EXPECT_NE(what.find("somaluxjoin"), std::string::npos) << what;
    }
    // A line that is not a record.
    EXPECT_THROW(readFile("chr1\tnotanumber\t.\tN\t<DEL>\t.\tPASS\t.\n", 0), std::runtime_error);
}

const char* kHeadStart = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

TEST(SomaluxJoin, FilesJoinIntoOneIndexedVcf)
{
    for (const char* tool : {"bcftools", "tabix"})
        if (!missingProgram(tool).empty())
            GTEST_SKIP() << missingProgram(tool);
    ScratchDir dir("somaluxjoin");
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    auto call = [](const std::string& chrom, int pos, const std::string& gts) {
        return chrom + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\tGT\t" + gts + "\n";
    };
    writeWhole(dir.path("small.vcf"), std::string(kHeadStart) + columns + "\tTUMOR\tNORMAL\n" +
                                          call("chr1", 100, "0/1\t0/0") + call("chr1", 9101, "0/1\t0/0") +
                                          call("chr1", 15000, "0/1\t0/0") + call("chr2", 50, "0/1\t0/0"));
    // The pipeline's samples in the other order; records out of order.
    auto sv = [](const std::string& chrom, int pos, int end, const std::string& filter, const std::string& gts) {
        return chrom + "\t" + std::to_string(pos) + "\t.\tN\t<DEL>\t.\t" + filter +
               "\tSVTYPE=DEL;END=" + std::to_string(end) + "\tGT\t" + gts + "\n";
    };
    writeWhole(dir.path("sv.vcf"),
               std::string(kHeadStart) + "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n" +
                   "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n" + columns + "\tNORMAL\tTUMOR\n" +
                   sv("chr2", 5000, 6000, "PASS", "0/0\t0/1") + sv("chr1", 10001, 12000, "PASS", "0/0\t1/1") +
                   sv("chr1", 200, 300, "LowQual", "0/0\t0/1"));

    SvJoinFiles files;
    files.smallVcf = dir.path("small.vcf");
    files.svVcf = dir.path("sv.vcf");
    files.output = dir.path("out.vcf.gz");
    files.contigs = {"chr1", "chr2"};
    files.ext = 1000;
    EXPECT_EQ(joinSvCallFiles("Somalux", files), 1);

    const std::string out = shellQuote(files.output);
    int status = 0;
    std::string warnings = runCommand("bcftools view -h " + out + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    std::string body = runCommand("bcftools view -H " + out);
    EXPECT_EQ(body, call("chr1", 100, "0/1\t0/0") + sv("chr1", 10001, 12000, "PASS", "1/1\t0/0") +
                        call("chr1", 15000, "0/1\t0/0") + call("chr2", 50, "0/1\t0/0") +
                        sv("chr2", 5000, 6000, "PASS", "0/1\t0/0"));
    EXPECT_EQ(runCommand("bcftools sort " + out + " 2>/dev/null | bcftools view -H"), body);
    EXPECT_NE(runCommand("bcftools view -h " + out).find("##INFO=<ID=SVTYPE"), std::string::npos);
    // The index finds each record at its own span: the deletion from inside it.
    EXPECT_EQ(runCommand("tabix " + out + " chr1:11000-11000"), sv("chr1", 10001, 12000, "PASS", "1/1\t0/0"));
    EXPECT_EQ(runCommand("tabix " + out + " chr2:1-100000"),
              call("chr2", 50, "0/1\t0/0") + sv("chr2", 5000, 6000, "PASS", "0/1\t0/0"));

    // A missing input is named; no output appears.
    files.svVcf = dir.path("absent.vcf");
    files.output = dir.path("none.vcf.gz");
    try {
        joinSvCallFiles("Somalux", files);
        FAIL() << "no error for a missing input";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("absent.vcf"), std::string::npos) << e.what();
    }
    EXPECT_NE(access(files.output.c_str(), F_OK), 0);
}

}  // namespace
