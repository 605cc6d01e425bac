// Feature expressions compiled against a VCF header and evaluated over lines
// (read in place) and records: binding errors in key order, the arithmetic
// rules (missing data NaN, a zero divisor 0.5, "." as 0), threads sharing one
// evaluator, and the depth limits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "algo/model/ml/variantexpression.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

// Stands for a missing value in the expected tables. NaN is unequal to itself, so results have to
// go through sameValue; a plain EXPECT_EQ against it would fail even on a correct result.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// DP is declared under both INFO and FORMAT, so "DP" and "DP<0>" name different fields. NT lacks a
// Type and NN lacks a Number, for the binding rules on incomplete declarations. The two sample
// columns make 0 and 1 the valid sample indexes.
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

// Turns the outcome of a compilation into text, so one table can hold rejected and accepted lists
// alike. Only std::runtime_error and its descendants are caught; an exception of another kind
// escapes and fails the calling test.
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
    // One value per expression in each vector, in the order the expressions were given to the
    // constructor.
    std::vector<double> line, record;
};

Evaluated evaluateBoth(const VCFHeader& header, const VariantExpression& compiled, const std::string& text)
{
    // The line is read in place, so it gets its own writable, zero-terminated copy of the text.
    // The copy lives until the function returns, which is after both evaluations and after the
    // record is made.
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    VCFLine line;
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // After a failed parse the evaluation still goes on.
    EXPECT_EQ(line.parse(bytes.data()), 0) << text;
    Evaluated out;
    compiled.evaluator->evaluate(line, out.line);
    VCFRecord record;
    recordFromLine(line, header.samples, record);
    compiled.evaluator->evaluate(record, out.record);
    return out;
}

// Equality to the bit, except that any two NaNs match whatever their payload. A plain == would
// accept 0.0 for -0.0; here the sign bit makes them differ, so an expected 0 in the tables means
// positive zero.
bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(VariantExpression, BindingErrorsInKeyOrder)
{
    VCFHeader header = makeHeader();
    struct Case {
        std::vector<std::string> expressions;
        // The whole message is compared, not a part of it; "<compiled>" marks a list that has to
        // be accepted.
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
        {{"UNKNOWN", "DP +"}, "boost::spirit::qi::expectation_failure: expected an operand at the end of \"DP +\""},
        {{"D\xc3\xa9P"}, "Failed to parse expression D\xc3\xa9P"},
        // Accepted: any subscript for R, A and an absent Number; QUAL with a
        // subscript; an empty list.
        {{"AD<0>[7]", "AF[9]", "NN[4]", "XS[2]", "A3<1>[2]", "QUAL[3]"}, "<compiled>"},
        {{}, "<compiled>"},
    };
    // Each list is compiled on its own, and only the first error raised is seen. That is what
    // makes the order of the checks testable in lists with two bad names.
    for (const Case& c : cases)
        EXPECT_EQ(compileError(header, c.expressions), c.error) << c.expressions.size() << " expressions";
}

TEST(VariantExpression, DepthLimits)
{
    VCFHeader header = makeHeader();
    // Two pending values per level: "DP*(DP+DP*(...))" needs about twice its
    // nesting on the stack; the deepest nesting accepted stays well inside it.
    std::string deepest;
    // Each turn opens one parenthesis, so the text ends up nested exactly maxExpressionNesting
    // deep. For two levels it is "DP*(DP+DP*(DP+DP))".
    for (int i = 0; i < maxExpressionNesting; ++i)
        deepest += "DP*(DP+";
    deepest += "DP" + std::string(maxExpressionNesting, ')');
    VariantExpression compiled(header, {deepest});
    // With DP=1 each level adds one to the value inside it: two levels give 1*(1+1*(1+1)) = 3, the
    // nesting plus one. A level lost or evaluated twice would change the result.
    Evaluated v = evaluateBoth(header, compiled, "1\t5\t.\tA\tC\t.\t.\tDP=1");
    EXPECT_EQ(v.line[0], maxExpressionNesting + 1.0);
    EXPECT_EQ(v.record[0], maxExpressionNesting + 1.0);

    // One parenthesis beyond the limit around a bare field. Together with the accepted text above,
    // this pins the limit from both sides.
    std::string tooDeep =
        std::string(maxExpressionNesting + 1, '(') + "DP" + std::string(maxExpressionNesting + 1, ')');
    EXPECT_EQ(compileError(header, {tooDeep}), "Failed to compile expression " + tooDeep);
    std::string thousands;
    // Far deeper nesting has to end in the same ordinary exception, with the full text in the
    // message.
    for (int i = 0; i < 5000; ++i)
        thousands += "DP-(";
    thousands += "DP" + std::string(5000, ')');
    EXPECT_EQ(compileError(header, {thousands}), "Failed to compile expression " + thousands);
}

TEST(VariantExpression, ArithmeticAndMissingData)
{
    VCFHeader header = makeHeader();
    // XS is absent from INFO, the first sample's column stops before A3, and the second has "."
    // for both AD elements and for DP. QUAL is "." as well, so the line covers an absent field, a
    // shortened column and explicit missing marks.
    const char* const line = "1\t100\t.\tA\tC,G\t.\t.\tDP=7;AF=0.25,.;FL;ST=x\tGT:AD:DP:A3\t0/1:3,5:8\t0/0:.,.:.:1,2,3";
    // A list field without a subscript is the sum of its elements: AD<0> is 3+5 = 8, and "A3<1>[2]
    // * 10 + A3<1>" is 3*10 + (1+2+3) = 36. Operators of equal rank group from the left: "2 * DP %
    // 4" is 14 % 4 = 2, where the other grouping would give 2 * 3 = 6.
    struct Case {
        const char* expression;
        double line;
        // Kept apart from the line's value because the two forms differ where QUAL is ".".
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
    // All the expressions go into one evaluator, so result i belongs to cases[i]. The two size
    // checks below are fatal because the loop after them indexes by that position.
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
    // The expected lists below follow this order. INFO DP and FORMAT DP are both asked for, so a
    // value taken from the wrong column shows: in the second case DP is NaN while DP<0> is 3.
    VariantExpression compiled(header, {"DP", "AF", "AD<0>", "AD<1>[0]", "DP<0>", "DP + DP"});
    struct Case {
        const char* line;
        // One entry per expression above. In the last case AF=",x" sums to 0+0 = 0, and AD "1,"
        // gives 1+0 = 1 for the first sample, while ":" leaves the second sample an empty AD that
        // reads as 0.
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
        // The loop runs over the expected list, so a case must not have more entries than there
        // are compiled expressions.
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
    // slotCount is reached through the concrete evaluator type. The check on the next line is
    // fatal, since a failed cast gives a null pointer that would then be dereferenced.
    auto* evaluator = dynamic_cast<BoostSpiritEvaluator*>(compiled.evaluator.get());
    ASSERT_NE(evaluator, nullptr);
    // The five expressions hold eight references but only four distinct ones: DP, AD<0>[1], QUAL
    // and QUAL[1]. A repeat must not raise the count.
    EXPECT_EQ(evaluator->slotCount(), 4u);
    Evaluated v = evaluateBoth(header, compiled, "1\t5\t.\tA\tC\t12.5\t.\tDP=3\tAD\t1,4");
    // With DP=3 and AD<0>[1]=4 the values are 3+4 = 7 and 4*3 = 12. The repeated sum still has its
    // own place in the output. Plain vector equality is enough here, as no value is NaN.
    EXPECT_EQ(v.line, (std::vector<double>{7, 12, 7, 12.5, 12.5}));
    EXPECT_EQ(v.record, v.line);
}

TEST(VariantExpression, ThreadsShareOneEvaluator)
{
    VCFHeader header = makeHeader();
    VariantExpression compiled(header, {"DP / AD<0>[1]", "AD<1> - QUAL * 2", "AF % 3", "A3<1>[1] + XS"});
    std::vector<std::string> lines;
    // The different moduli make neighbouring lines differ in each field, so a value left over from
    // another line or thread shows up. For i = 7, DP is 21 and AD<0>[1] is 0, giving 0.5 by the
    // zero-divisor rule; AD<1> - QUAL * 2 is 8 - 14 = -6, and AF % 3 is 1.
    for (int i = 0; i < 400; ++i) {
        lines.push_back("1\t" + std::to_string(i + 1) + "\t.\tA\tC\t" + std::to_string(i % 17) +
                        "\t.\tDP=" + std::to_string(i * 3) + ";AF=" + std::to_string(i % 11) +
                        "\tGT:AD:DP:A3\t0/1:" + std::to_string(i % 5) + "," + std::to_string(i % 7) +
                        "\t0/0:" + std::to_string(i) + ",1:4:" + std::to_string(i) + "," + std::to_string(i % 9));
    }
    // The reference values are computed on this one thread before the others start, and are only
    // read afterwards.
    std::vector<Evaluated> expected;
    for (const std::string& line : lines)
        expected.push_back(evaluateBoth(header, compiled, line));
    // One counter per thread. Each thread writes only its own element, so no lock is needed, and
    // the counts are read after the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index t is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // out of scope.
        threads.emplace_back([&, t]() {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    // The buffer, the parsed line and the output are local to the thread; the
                    // evaluator is what the threads share.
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

// Numbers of a line are read by a fast path for plain decimals and by
// strtod otherwise; both must give strtod's value to the bit, on the texts
// at the edges of the fast path and on random ones of every printed form.
TEST(VariantExpression, LineNumbersAreStrtodsValues)
{
    // The edges include 2^53 and its neighbours, where doubles stop holding every integer; 1e22,
    // the largest power of ten a double holds exactly; 2^64-1 and 2^64; and values that overflow
    // or underflow. The rest are cut-off exponents, hexadecimal, leading blanks and trailing text.
    // No text may contain a comma, semicolon, colon or tab, as those would split it inside the
    // line.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "+0",
                                      "-0.0",
                                      "007",
                                      "+5",
                                      "5.",
                                      ".5",
                                      "-.5",
                                      "1e22",
                                      "1e23",
                                      "1.5e-22",
                                      "1e-23",
                                      "9e-324",
                                      "4.9e-324",
                                      "1e-400",
                                      "1e400",
                                      "-1e400",
                                      "9007199254740992",
                                      "9007199254740993",
                                      "9007199254740995",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "123456789012345678901234",
                                      "0.1",
                                      "0.30000000000000004",
                                      "1234567890123456789",
                                      "12345678901234567890",
                                      "0.0000000000000000000000001",
                                      "000000000000000000000001",
                                      "1e",
                                      "1e+",
                                      "-",
                                      ".",
                                      "-.",
                                      "e5",
                                      "inf",
                                      "-inf",
                                      "nan",
                                      "0x1p3",
                                      "0x10",
                                      "1.2.3",
                                      "1e5x",
                                      "12abc",
                                      "  7",
                                      "3 ",
                                      "1E5",
                                      "1e+05",
                                      "1e-05",
                                      "2.2250738585072014e-308",
                                      "1.7976931348623157e308"};
    // A constant seed, so a failing text comes up again on the next run.
    std::mt19937_64 random(11);
    char buffer[64];
    for (int i = 0; i < 3000; ++i) {
        double x;
        // Random bits taken as a double reach all exponents, subnormals included, which drawing
        // from a numeric range would hardly do.
        uint64_t bits = random();
        std::memcpy(&x, &bits, sizeof x);
        // Random bits mostly give very large or very small numbers. Every third turn, and whenever
        // the bits are an infinity or a NaN, the value is instead a whole number from -1000000 to
        // 999999 scaled by a power of two from -40 to 19.
        if (!std::isfinite(x) || i % 3 == 0)
            x = std::ldexp(static_cast<double>(random() % 2000000) - 1000000, static_cast<int>(random() % 60) - 40);
        const char* forms[] = {"%.*g", "%.*e", "%.*f"};
        int digits = static_cast<int>(random() % 18);
        std::snprintf(buffer, sizeof buffer, forms[i % 3], digits, x);
        // "%.*f" of a huge value runs to hundreds of digits and snprintf cuts it to 63 characters.
        // The length limit drops such texts along with other long ones.
        if (std::strlen(buffer) < 40)
            texts.push_back(buffer);
        // The random shift spreads the integers over all lengths from one digit to nineteen. With
        // a shift of 0 the top bit may survive, and the cast then gives a negative number.
        texts.push_back(std::to_string(static_cast<int64_t>(random() >> (random() % 64))));
    }
    VCFHeader header = makeHeader();
    // Subscript 0 picks the single element itself, from the INFO column and from a sample column,
    // so both ways of reading a line meet each text.
    VariantExpression compiled(header, {"AF[0]", "AD<0>[0]"});
    for (const std::string& text : texts) {
        Evaluated v = evaluateBoth(header, compiled, "1\t5\t.\tA\tC\t1\t.\tAF=" + text + "\tAD\t" + text);
        // strtod stops at the first character it cannot use, so "12abc" is expected as 12 and
        // "1.2.3" as 1.2; a text with no number, such as "-", is expected as 0.
        const double expected = std::strtod(text.c_str(), nullptr);
        EXPECT_TRUE(sameValue(v.line[0], expected)) << text << " INFO: " << v.line[0];
        EXPECT_TRUE(sameValue(v.line[1], expected)) << text << " FORMAT: " << v.line[1];
        EXPECT_TRUE(sameValue(v.record[0], expected)) << text << " record: " << v.record[0];
    }
}

// A list is read element by element, each as strtod reads it alone.
TEST(VariantExpression, ListElementsAreStrtodsValues)
{
    VCFHeader header = makeHeader();
    VariantExpression compiled(header, {"XS[0]", "XS[1]", "XS[2]", "XS", "A3<0>[1]"});
    const char* lists[] = {"1,,2", "1e,5,-",         "x,3,1.5e3",    "-,.,+", "0.1,0.2,0.30000000000000004",
                           "7,8",  "1e400,-1e400,5", "1.2.3,4e5x,6", ",,",    "12345678901234567890,0x10,-0"};
    for (const char* list : lists) {
        Evaluated v = evaluateBoth(header, compiled, std::string("1\t5\t.\tA\tC\t1\t.\tXS=") + list + "\tA3\t" + list);
        std::vector<double> elements;
        // Splits at commas and keeps empty elements: ",," yields three empty strings, each 0 by
        // strtod. The increment steps over the comma that p was set to; after a final comma p
        // rests on the terminator and gives one last empty element.
        for (const char* p = list;; ++p) {
            const char* comma = std::strchr(p, ',');
            std::string element = comma ? std::string(p, comma) : std::string(p);
            elements.push_back(std::strtod(element.c_str(), nullptr));
            if (!comma)
                break;
            p = comma;
        }
        // Added from left to right starting at 0, because the comparison is to the bit and
        // rounding depends on the order. For "1e400,-1e400,5" the infinities cancel to NaN, which
        // the evaluator has to give too.
        double sum = 0;
        for (double x : elements)
            sum += x;
        for (size_t i = 0; i < 3; ++i) {
            // "7,8" has no third element, so XS[2] is NaN although XS itself is 15: a short list
            // is summed over what it has.
            const double expected = i < elements.size() ? elements[i] : NaN;
            EXPECT_TRUE(sameValue(v.line[i], expected)) << list << " #" << i << ": " << v.line[i];
        }
        EXPECT_TRUE(sameValue(v.line[3], sum)) << list << " sum: " << v.line[3];
        // The same list read from the sample column.
        EXPECT_TRUE(sameValue(v.line[4], elements.size() > 1 ? elements[1] : NaN)) << list;
        for (size_t i = 0; i < v.line.size(); ++i)
            EXPECT_TRUE(sameValue(v.line[i], v.record[i])) << list << " #" << i << " record: " << v.record[i];
    }
}

// The keys of a FORMAT text are kept from line to line: lines whose FORMAT
// changes, and two evaluators taking turns on one thread (as the model set's
// SNP and INDEL lists do), must each read their own fields.
TEST(VariantExpression, FormatKeysFollowEachLineAndEvaluator)
{
    VCFHeader header = makeHeader();
    // AD is second in all of the FORMAT texts below that have it, but DP moves from third to first
    // on the third line. Positions kept from the previous line would then read GT's place or the
    // wrong list.
    VariantExpression first(header, {"AD<0>[1]", "DP<1>"});
    VariantExpression second(header, {"DP<0>", "A3<1>[2]", "AD<1>"});
    // The first, second and fourth lines have the same FORMAT text, with a different one between
    // them, so keys are reused, replaced and needed again. The last line has only A3, where AD and
    // DP have to turn missing instead of keeping an old position.
    const char* lines[] = {
        "1\t5\t.\tA\tC\t1\t.\t.\tGT:AD:DP\t0/1:3,4:7\t0/0:5,0:5",
        "1\t6\t.\tA\tC\t1\t.\t.\tGT:AD:DP\t0/1:1,2:3\t0/0:8,1:9",
        "1\t7\t.\tA\tC\t1\t.\t.\tDP:AD:A3\t6:2,3:1,2,3\t4:1,1:7,8,9",
        "1\t8\t.\tA\tC\t1\t.\t.\tGT:AD:DP\t0/1:9,9:18\t0/0:2,2:4",
        "1\t9\t.\tA\tC\t1\t.\t.\tA3\t1,1,1\t2,2,2",
    };
    // Repeating the set also covers the step from the last line's FORMAT back to the first's.
    for (int round = 0; round < 3; ++round) {
        for (const char* text : lines) {
            for (const VariantExpression* compiled : {&first, &second}) {
                Evaluated v = evaluateBoth(header, *compiled, text);
                ASSERT_EQ(v.line.size(), v.record.size());
                for (size_t i = 0; i < v.line.size(); ++i)
                    EXPECT_TRUE(sameValue(v.line[i], v.record[i])) << text << " #" << i << ": " << v.line[i];
            }
        }
    }
    // A new evaluator over a destroyed one's memory finds its own keys.
    for (int i = 0; i < 20; ++i) {
        // Destroyed at the end of each turn, so the next evaluator may get the same address. The
        // expressions alternate: on the first line AD<0>[0] is 3 and DP<0> is 7, so positions
        // taken over from the previous evaluator would give the wrong number.
        VariantExpression again(header, {i % 2 ? "DP<0>" : "AD<0>[0]"});
        Evaluated v = evaluateBoth(header, again, lines[0]);
        EXPECT_EQ(v.line[0], i % 2 ? 7 : 3);
    }
}

// A real call set (the benchmark kit's tumor and normal called by bcftools):
// every numeric INFO and FORMAT field of its header, whole, by subscript and
// per sample, read from each line in place and from its record (the record
// form reads its texts with strtod) must agree to the bit.
TEST(VariantExpression, LineAndRecordAgreeOnRealCalls)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("variantexpression-real");
    const std::string calls = dir.path("calls.vcf");
    // AD and DP are requested per sample because the expressions below use FORMAT fields with both
    // sample indexes. "-v" keeps variant sites only, and "-Ov" writes plain text, which the test
    // reads directly.
    runCommand("bcftools mpileup -a FORMAT/AD,FORMAT/DP -r chr1 -f " + shellQuote(kit + "/ref.fa") + " " +
               shellQuote(kit + "/tumor.bam") + " " + shellQuote(kit + "/normal.bam") +
               " 2>/dev/null | bcftools call -mv -Ov -o " + shellQuote(calls));
    const std::string text = readWhole(calls);
    VCFHeader header;
    // The returned offset is where the header ends; the lines evaluated below start there.
    const size_t bodyStart = header.parse(text.data(), text.size());
    ASSERT_EQ(header.samples.size(), 2u);
    std::vector<std::string> expressions = {"QUAL", "QUAL / DP", "(AD<0>[1] + 1) / (AD<1>[1] + 1) - MQ0F * VDB"};
    // A field with Number=1 gets no subscripts, since subscripting a scalar is a compile error
    // that would reject the whole list. Others get up to four.
    auto subscripts = [](const char* number) { return std::strcmp(number, "1") == 0 ? 0 : 4; };
    // Prints "ID Number" for each field of type Integer or Float. Flags and strings are left out
    // because they are non-numeric and would not compile.
    std::istringstream infos(runCommand("bcftools view -h " + shellQuote(calls) +
                                        " | sed -n 's/^##INFO=<ID=\\([^,]*\\),Number=\\([^,]*\\),Type="
                                        "\\(Integer\\|Float\\).*/\\1 \\2/p'"));
    std::istringstream formats(runCommand("bcftools view -h " + shellQuote(calls) +
                                          " | sed -n 's/^##FORMAT=<ID=\\([^,]*\\),Number=\\([^,]*\\),Type="
                                          "\\(Integer\\|Float\\).*/\\1 \\2/p'"));
    std::string name, number;
    while (infos >> name >> number) {
        expressions.push_back(name);
        // A fixed Number caps the subscripts, as one past the end is rejected: Number=2 gives [0]
        // and [1] only. Numbers such as A, R or "." do not start with a digit and get all four.
        for (int i = 0; i < subscripts(number.c_str()); ++i)
            if (!std::isdigit(static_cast<unsigned char>(number[0])) || i < std::atoi(number.c_str()))
                expressions.push_back(name + "[" + std::to_string(i) + "]");
    }
    // Includes the three expressions written out above. It is the starting point for checking
    // below that FORMAT fields were added too.
    size_t infoCount = expressions.size();
    while (formats >> name >> number) {
        for (int sample = 0; sample < 2; ++sample) {
            const std::string base = name + "<" + std::to_string(sample) + ">";
            expressions.push_back(base);
            for (int i = 0; i < subscripts(number.c_str()); ++i)
                expressions.push_back(base + "[" + std::to_string(i) + "]");
        }
    }
    // If the header search matched nothing, the three fixed expressions alone could still pass, so
    // both groups must have contributed a fair number.
    ASSERT_GT(infoCount, 10u);
    ASSERT_GT(expressions.size(), infoCount + 10);
    VariantExpression compiled(header, expressions);
    std::istringstream body(text.substr(bodyStart));
    size_t lines = 0, finite = 0;
    for (std::string line; std::getline(body, line); ++lines) {
        Evaluated v = evaluateBoth(header, compiled, line);
        ASSERT_EQ(v.line.size(), expressions.size());
        for (size_t i = 0; i < expressions.size(); ++i) {
            EXPECT_TRUE(sameValue(v.line[i], v.record[i]))
                << expressions[i] << " line " << v.line[i] << " record " << v.record[i] << "\n"
                << line;
            // sameValue accepts NaN against NaN, so two forms that both found nothing would agree.
            // Counting finite values lets the last check demand more than 20 real numbers per line
            // on average.
            finite += std::isfinite(v.line[i]);
        }
    }
    EXPECT_GT(lines, 100u);
    EXPECT_GT(finite, lines * 20);
}

}  // namespace
