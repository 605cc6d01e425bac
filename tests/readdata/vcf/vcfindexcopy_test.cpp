/*
 * Runs writeIndexedVcf on generated and handwritten VCF text and checks the compressed copy and
 * its index by querying them with tabix. The expected answers come from a reference file that
 * bgzip and tabix build from the same input, or from short literal lists. Other tests check the
 * span that vcfTextSpan reads from a line, the messages for bad input, and indexing a file in
 * place. bgzip and tabix must be installed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "readdata/vcf/vcfindexcopy.h"
#include "readdata/scratchfiles.h"
#include "readdata/vcfgen.h"

namespace {

// Returns the message of the runtime_error, or an empty string if the call succeeds. Other
// exception types pass through and fail the test.
std::string errorOf(const std::string& in, const std::string& out)
{
    try {
        writeIndexedVcf(in.c_str(), out.c_str(), nullptr);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(WriteIndexedVcf, BgzfCopyAnswersTabixQueries)
{
    ScratchDir dir;
    std::vector<GenContig> contigs = {{"1", 50000}, {"2", 40000}};
    std::vector<std::string> lines = genLines(contigs, 300, 7);
    std::string text = genHeader(contigs) + joinLines(lines);
    // A 3000-byte line is copied whole.
    std::string longLine = "2\t39990\trsL\tA\tC\t.\t.\tNOTE=" + std::string(3000, 'q') + "\n";
    text += longLine;
    writeWhole(dir.path("in.vcf"), text);
    std::string out = dir.path("out.vcf.gz");
    writeIndexedVcf(dir.path("in.vcf").c_str(), out.c_str(), nullptr);

    // The copy must decompress to the input byte for byte, header included.
    EXPECT_EQ(runCommand("bgzip -dc '" + out + "'"), text);
    EXPECT_EQ(runCommand("tabix -l '" + out + "'"), "1\n2\n");
    std::string ref = dir.path("ref.vcf.gz");
    runCommand("bgzip -c '" + dir.path("in.vcf") + "' > '" + ref + "' && tabix -p vcf '" + ref + "'");
    // The regions cover both ends of contig 1, a whole contig and the single base where the
    // 3000-byte line starts.
    for (const char* region :
         {"1:1-100", "1:2000-2100", "1:25000-27000", "1:49000-50000", "2:1-40000", "2:39990-39990", "2:12345-12350"})
        EXPECT_EQ(runCommand("tabix '" + out + "' " + region), runCommand("tabix '" + ref + "' " + region)) << region;
}

TEST(WriteIndexedVcf, EndKeyAtItsOwnPlaceWins)
{
    ScratchDir dir;
    std::vector<GenContig> contigs = {{"1", 10000}};
    // Record a spans 100 to 900 and b 200 to 1200, while c covers only base 300. Had SVEND been
    // taken for END, a would reach 5000 and turn up in the query at 1000-1100 as well.
    std::string text = genHeader(contigs) + "1\t100\ta\tA\tC\t.\t.\tSVEND=5000;END=900\n"
                                            "1\t200\tb\tA\tC\t.\t.\tEND=1200\n"
                                            "1\t300\tc\tA\tC\t.\t.\tNOTE=x\n";
    writeWhole(dir.path("in.vcf"), text);
    std::string out = dir.path("out.vcf.gz");
    writeIndexedVcf(dir.path("in.vcf").c_str(), out.c_str(), nullptr);
    EXPECT_EQ(runCommand("tabix '" + out + "' 1:850-860 | cut -f3"), "a\nb\n");
    EXPECT_EQ(runCommand("tabix '" + out + "' 1:1000-1100 | cut -f3"), "b\n");
    // END=. is the missing value: the span is REF's (it was 0, before POS).
    const struct {
        std::string line;
        uint32 end;
    } spans[] = {
        {"1\t100\ta\tA\tC\t.\t.\tSVEND=5000;END=900\n", 900},
        {"1\t100\ta\tACG\tC\t.\t.\tEND=.\n", 102},
        {"1\t100\ta\tACG\tC\t.\t.\tDP=3;END=.;X=1", 102},
        {"1\t100\ta\tACG\tC\t.\t.\tEND=.5", 0},
    };
    for (const auto& c : spans) {
        uint32 start = 0, end = 0;
        // start counts from 0 and end is the last base counted from 1, so POS 100 with REF ACG
        // gives 99 and 102. END=.5 is not the missing value and reads as 0.
        ASSERT_TRUE(vcfTextSpan(c.line.data(), c.line.size(), start, end)) << c.line;
        EXPECT_EQ(start, 99u) << c.line;
        EXPECT_EQ(end, c.end) << c.line;
    }
}

TEST(WriteIndexedVcf, BadInputsStopWithTheirMessages)
{
    ScratchDir dir;
    std::string header = genHeader({{"1", 10000}});
    struct Case {
        std::string data;
        std::string message;
    } cases[] = {
        {"1\t200\ta\tA\tC\t.\t.\t.\n1\t100\tb\tA\tC\t.\t.\t.\n", "is not sorted at line 8 (1:100)"},
        {"1\t200\ta\tA\tC\t.\t.\t.\n1\t300\tb\n", "Too few fields at line 8"},
        {"1\t200\ta\tA\tC\t.\t.\t.\n1\t300\tb\tA", "Truncated file"},
    };
    for (auto& c : cases) {
        writeWhole(dir.path("in.vcf"), header + c.data);
        std::string message = errorOf(dir.path("in.vcf"), dir.path("out.vcf.gz"));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(WriteIndexedVcf, WithoutOutputIndexesTheInput)
{
    ScratchDir dir;
    std::vector<GenContig> contigs = {{"1", 20000}};
    std::string text = genHeader(contigs) + joinLines(genLines(contigs, 500, 3));
    std::string in = dir.path("in.vcf.gz");
    writeWhole(dir.path("plain.vcf"), text);
    runCommand("bgzip -c '" + dir.path("plain.vcf") + "' > '" + in + "'");
    std::string ref = dir.path("ref.vcf.gz");
    runCommand("cp '" + in + "' '" + ref + "' && tabix -p vcf '" + ref + "'");
    // With a null output no copy is written and the index is made for the input itself, which must
    // already be BGZF. The reference is a separate copy, so each file is queried through its own
    // index.
    writeIndexedVcf(in.c_str(), nullptr, nullptr);
    std::string got = runCommand("tabix '" + in + "' 1:5000-6000");
    // Two empty answers would compare equal, so the result must hold something first.
    EXPECT_NE(got, "");
    EXPECT_EQ(got, runCommand("tabix '" + ref + "' 1:5000-6000"));
}
