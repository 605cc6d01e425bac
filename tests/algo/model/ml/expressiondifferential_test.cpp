// Our evaluator against an independent model (expression_model.py: its own
// precedence-climbing parser, field values read back with pysam) on random
// expressions over a synthetic two-sample VCF: every value agrees bit for
// bit, on lines read in place and on records made from them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/model/ml/variantexpression.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

// Lets a Python script write a VCF, a list of expressions and the expected values, then evaluates
// each expression on each VCF line in two ways and compares. The header is parsed first, because
// the expressions are compiled against it and its length tells where the data lines begin. Each
// data line is then evaluated as a parsed line and again as a record made from that line, and each
// result is held against its own expected value.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Any NaN equals any other, whatever its sign or payload. All other values are compared by their
// bytes, so 0.0 and -0.0 differ although == calls them equal.
bool sameBits(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ExpressionDifferential, AgreesWithIndependentModel)
{
    REQUIRE_PROGRAM("python3");
    ScratchDir dir("model-expressions");
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/expression_model.py")) + " " +
               shellQuote(dir.dir()) + " 1145 300 200");
    std::string vcf = readWhole(dir.path("calls.vcf"));
    std::vector<std::string> expressions = readLines(dir.path("expressions.txt"));
    std::vector<std::string> expected = readLines(dir.path("expected.txt"));
    // Without this, an empty expression file would let the comparison loop pass with nothing
    // checked.
    ASSERT_EQ(expressions.size(), 200u);

    VCFHeader header;
    size_t at = header.parse(vcf.data(), vcf.size());
    ASSERT_EQ(header.samples.size(), 2u);
    VariantExpression compiled(header, expressions);

    std::istringstream body(vcf.substr(at));
    // These vectors and the record are reused for all rows, so values left over from an earlier
    // row would show up as differences.
    std::vector<double> fromLine, fromRecord;
    VCFRecord record;
    // compared counts expression results per row and finite those that are neither infinite nor
    // NaN. With 100 rows that is 20000 results, of which more than 5000 must be finite.
    size_t row = 0, compared = 0, finite = 0;
    for (std::string text; std::getline(body, text); ++row) {
        ASSERT_LT(row, expected.size());
        // The parser gets a writable copy that ends in a zero byte. The copy is declared before
        // line and so outlives it, which matters for a line that is read in place.
        std::vector<char> bytes(text.begin(), text.end());
        bytes.push_back(0);
        VCFLine line;
        ASSERT_EQ(line.parse(bytes.data()), 0);
        compiled.evaluator->evaluate(line, fromLine);
        recordFromLine(line, header.samples, record);
        compiled.evaluator->evaluate(record, fromRecord);
        std::istringstream want(expected[row]);
        // An expected row holds two numbers per expression in the order of the expressions, first
        // for the line and then for the record.
        for (size_t i = 0; i < expressions.size(); ++i) {
            std::string lineHex, recordHex;
            ASSERT_TRUE(want >> lineHex >> recordHex) << "row " << row;
            // The numbers are read as words and converted by strtod, which accepts hexadecimal
            // floating-point text and so keeps every bit.
            double lineValue = std::strtod(lineHex.c_str(), nullptr);
            double recordValue = std::strtod(recordHex.c_str(), nullptr);
            EXPECT_TRUE(sameBits(fromLine[i], lineValue))
                << "line " << text << "\nexpression " << expressions[i] << ": " << fromLine[i] << " vs " << lineValue;
            EXPECT_TRUE(sameBits(fromRecord[i], recordValue)) << "record " << text << "\nexpression " << expressions[i]
                                                              << ": " << fromRecord[i] << " vs " << recordValue;
            ++compared;
            finite += std::isfinite(lineValue);
        }
    }
    // The check inside the loop catches surplus VCF lines, and this one catches surplus expected
    // rows.
    EXPECT_EQ(row, expected.size());
    // The random data must exercise values, not only missing fields.
    EXPECT_GT(finite, compared / 4);
}

}  // namespace
