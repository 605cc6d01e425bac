// Feature expressions compiled against a VCF header and evaluated over lines
// (read in place) and records: binding errors in key order, the arithmetic
// rules (missing data NaN, a zero divisor 0.5, "." as 0), threads sharing one
// evaluator, and the depth limits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/model/ml/variantexpression.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

const char* const HeaderText = "##fileformat=VCFv4.2\n"
                               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                               "##INFO=<ID=AF,Number=A,Type=Float,Description=\"fraction\">\n"
                               "##INFO=<ID=XS,Number=3,Type=Float,Description=\"three\">\n"
                               "##INFO=<ID=FL,Number=0,Type=Flag,Description=\"flag\">\n"
                               "##INFO=<ID=ST,Number=1,Type=String,Description=\"text\">\n"
                               "##INFO=<ID=NT,Number=1,Description=\"no type\">\n"
                               "##INFO=<ID=NN,Type=Integer,Description=\"no number\">\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
                               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"allele depths\">\n"
                               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                               "##FORMAT=<ID=A3,Number=3,Type=Integer,Description=\"three\">\n"
                               "##FORMAT=<ID=CH,Number=1,Type=Character,Description=\"character\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

VCFHeader makeHeader()
{
    VCFHeader header;
    header.parse(HeaderText, std::strlen(HeaderText));
    return header;
}

std::string compileError(const VCFHeader& header, const std::vector<std::string>& expressions)
{
    try {
        VariantExpression compiled(header, expressions);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<compiled>";
}

// Evaluates one line both ways; the record is made from the line.
struct Evaluated {
    std::vector<double> line, record;
};

Evaluated evaluateBoth(const VCFHeader& header, const VariantExpression& compiled, const std::string& text)
{
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    VCFLine line;
    EXPECT_EQ(line.parse(bytes.data()), 0) << text;
    Evaluated out;
    compiled.evaluator->evaluate(line, out.line);
    VCFRecord record;
    recordFromLine(line, header.samples, record);
    compiled.evaluator->evaluate(record, out.record);
    return out;
}

bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(VariantExpression, BindingErrorsInKeyOrder)
{
    VCFHeader header = makeHeader();
    struct Case {
        std::vector<std::string> expressions;
        const char* error;
    } cases[] = {
        {{"DP + X"}, "Unknown info field X"},
        {{"QUAL<0>"}, "Unknown genotype field QUAL"},
        {{"DP<2>"}, "Invalid sample index 2"},
        {{"GT<0>"}, "Non-numeric field GT"},
        {{"FL"}, "Non-numeric field FL"},
        {{"ST"}, "Non-numeric field ST"},
        {{"CH<1>"}, "Non-numeric field CH"},
        {{"NT"}, "Non-numeric field NT"},
        {{"DP[0]"}, "Subscript for scalar field DP"},
        {{"DP<0>[1]"}, "Subscript for scalar field DP"},
        {{"A3<0>[3]"}, "Subscript out of bound for array field A3"},
        {{"XS[3]"}, "Subscript out of bound for array field XS"},
        // References without a sample come first, whatever the text order.
        {{"ZZ<0> + AA"}, "Unknown info field AA"},
        {{"ZZ<0>", "AA"}, "Unknown info field AA"},
        // Then by sample, then by name.
        {{"YY<1> + ZZ<0>"}, "Unknown genotype field ZZ"},
        {{"YY<0> + XX<0>"}, "Unknown genotype field XX"},
        // Every expression is parsed before any name is bound.
        {{"UNKNOWN", "x y"}, "Failed to parse expression x y"},
        {{"UNKNOWN", "DP +"}, "boost::spirit::qi::expectation_failure"},
        {{"D\xc3\xa9P"}, "Failed to parse expression D\xc3\xa9P"},
        // Accepted: any subscript for R, A and an absent Number; QUAL with a
        // subscript; an empty list.
        {{"AD<0>[7]", "AF[9]", "NN[4]", "XS[2]", "A3<1>[2]", "QUAL[3]"}, "<compiled>"},
        {{}, "<compiled>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compileError(header, c.expressions), c.error) << c.expressions.size() << " expressions";
}

TEST(VariantExpression, DepthLimits)
{
    VCFHeader header = makeHeader();
    // Two pending values per level: "DP*(DP+DP*(...))" needs about twice its
    // nesting on the stack; the deepest nesting accepted stays well inside it.
    std::string deepest;
    for (int i = 0; i < maxExpressionNesting; ++i)
        deepest += "DP*(DP+";
    deepest += "DP" + std::string(maxExpressionNesting, ')');
    VariantExpression compiled(header, {deepest});
    Evaluated v = evaluateBoth(header, compiled, "1\t5\t.\tA\tC\t.\t.\tDP=1");
    EXPECT_EQ(v.line[0], maxExpressionNesting + 1.0);
    EXPECT_EQ(v.record[0], maxExpressionNesting + 1.0);

    std::string tooDeep =
        std::string(maxExpressionNesting + 1, '(') + "DP" + std::string(maxExpressionNesting + 1, ')');
    EXPECT_EQ(compileError(header, {tooDeep}), "Failed to compile expression " + tooDeep);
    std::string thousands;
    for (int i = 0; i < 5000; ++i)
        thousands += "DP-(";
    thousands += "DP" + std::string(5000, ')');
    EXPECT_EQ(compileError(header, {thousands}), "Failed to compile expression " + thousands);
}

TEST(VariantExpression, ArithmeticAndMissingData)
{
    VCFHeader header = makeHeader();
    const char* const line = "1\t100\t.\tA\tC,G\t.\t.\tDP=7;AF=0.25,.;FL;ST=x\tGT:AD:DP:A3\t0/1:3,5:8\t0/0:.,.:.:1,2,3";
    struct Case {
        const char* expression;
        double line;
        double record;
    } cases[] = {
        {"DP / 0", 0.5, 0.5},
        {"0 / 0", 0.5, 0.5},
        {"DP / -0", 0.5, 0.5},
        {"DP / (0 * -1)", 0.5, 0.5},
        {"XS / 0", 0.5, 0.5},  // a NaN dividend too
        {"1 / XS", NaN, NaN},
        {"XS", NaN, NaN},
        {"AD<0>", 8, 8},
        {"AD<0>[1]", 5, 5},
        {"AD<0>[2]", NaN, NaN},
        {"AD<1>", 0, 0},
        {"DP<1>", 0, 0},
        {"A3<0>", NaN, NaN},  // missing at the end of the column
        {"A3<1>[2] * 10 + A3<1>", 36, 36},
        {"AF", 0.25, 0.25},
        {"AF[1]", 0, 0},
        {"QUAL", 0, NaN},  // "." on a line reads as 0, a record holds NaN
        {"QUAL[3] + 1", 1, NaN},
        {"7 % 3", 1, 1},
        {"-7 % 3", -1, -1},
        {"7 % 0", NaN, NaN},
        {"DP - 2 - 3", 2, 2},
        {"2 * DP % 4", 2, 2},
        {"-DP * 2", -14, -14},
        {"2--3", 5, 5},
    };
    std::vector<std::string> expressions;
    for (const Case& c : cases)
        expressions.push_back(c.expression);
    VariantExpression compiled(header, expressions);
    Evaluated v = evaluateBoth(header, compiled, line);
    ASSERT_EQ(v.line.size(), expressions.size());
    ASSERT_EQ(v.record.size(), expressions.size());
    for (size_t i = 0; i < expressions.size(); ++i) {
        EXPECT_TRUE(sameValue(v.line[i], cases[i].line)) << cases[i].expression << " line: " << v.line[i];
        EXPECT_TRUE(sameValue(v.record[i], cases[i].record)) << cases[i].expression << " record: " << v.record[i];
    }
}

TEST(VariantExpression, LineShapes)
{
    VCFHeader header = makeHeader();
    VariantExpression compiled(header, {"DP", "AF", "AD<0>", "AD<1>[0]", "DP<0>", "DP + DP"});
    struct Case {
        const char* line;
        std::vector<double> expected;
    } cases[] = {
        // Without FORMAT the last INFO entry runs to the end of the line.
        {"1\t5\t.\tA\tC\t3\t.\tAF=1;DP=7", {7, 1, NaN, NaN, NaN, 14}},
        // An INFO column "." gives NaN for every INFO reference.
        {"1\t5\t.\tA\tC\t3\t.\t.\tAD:DP\t1,2:3\t4,5:6", {NaN, NaN, 3, 4, 3, NaN}},
        // A key given twice takes the later entry; flags and "KEY=" are
        // passed over.
        {"1\t5\t.\tA\tC\t3\t.\tDP=1;FL;AF=;DP=4", {4, NaN, NaN, NaN, NaN, 8}},
        // FORMAT without sample columns; values beyond the FORMAT keys and
        // sample columns beyond the header's are ignored.
        {"1\t5\t.\tA\tC\t3\t.\tDP=2\tAD", {2, NaN, NaN, NaN, NaN, 4}},
        {"1\t5\t.\tA\tC\t3\t.\tDP=2\tAD\t1,1:9:9\t2,2:9\t5,5", {2, NaN, 2, 2, NaN, 4}},
        // Empty elements and text read as 0.
        {"1\t5\t.\tA\tC,G\t3\t.\tAF=,x;DP=abc\tDP:AD\t.:1,\t:", {0, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Evaluated v = evaluateBoth(header, compiled, c.line);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(sameValue(v.line[i], c.expected[i])) << c.line << " #" << i << " line: " << v.line[i];
            EXPECT_TRUE(sameValue(v.record[i], c.expected[i])) << c.line << " #" << i << " record: " << v.record[i];
        }
    }
}

TEST(VariantExpression, SharedFieldsAndRepeatedExpressions)
{
    VCFHeader header = makeHeader();
    VariantExpression compiled(header, {"DP + AD<0>[1]", "AD<0>[1] * DP", "DP + AD<0>[1]", "QUAL", "QUAL[1]"});
    auto* evaluator = dynamic_cast<BoostSpiritEvaluator*>(compiled.evaluator.get());
    ASSERT_NE(evaluator, nullptr);
    EXPECT_EQ(evaluator->slotCount(), 4u);
    Evaluated v = evaluateBoth(header, compiled, "1\t5\t.\tA\tC\t12.5\t.\tDP=3\tAD\t1,4");
    EXPECT_EQ(v.line, (std::vector<double>{7, 12, 7, 12.5, 12.5}));
    EXPECT_EQ(v.record, v.line);
}

TEST(VariantExpression, ThreadsShareOneEvaluator)
{
    VCFHeader header = makeHeader();
    VariantExpression compiled(header, {"DP / AD<0>[1]", "AD<1> - QUAL * 2", "AF % 3", "A3<1>[1] + XS"});
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
        lines.push_back("1\t" + std::to_string(i + 1) + "\t.\tA\tC\t" + std::to_string(i % 17) +
                        "\t.\tDP=" + std::to_string(i * 3) + ";AF=" + std::to_string(i % 11) +
                        "\tGT:AD:DP:A3\t0/1:" + std::to_string(i % 5) + "," + std::to_string(i % 7) +
                        "\t0/0:" + std::to_string(i) + ",1:4:" + std::to_string(i) + "," + std::to_string(i % 9));
    }
    std::vector<Evaluated> expected;
    for (const std::string& line : lines)
        expected.push_back(evaluateBoth(header, compiled, line));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t]() {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    std::vector<char> bytes(lines[i].begin(), lines[i].end());
                    bytes.push_back(0);
                    VCFLine line;
                    line.parse(bytes.data());
                    std::vector<double> out;
                    compiled.evaluator->evaluate(line, out);
                    for (size_t k = 0; k < out.size(); ++k)
                        mismatches[t] += !sameValue(out[k], expected[i].line[k]);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
