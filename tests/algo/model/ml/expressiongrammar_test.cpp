// The feature-expression grammar, checked through dumps of the trees it
// builds: precedence, associativity, numbers as the number parser reads
// them, brackets and the three outcomes (tree, soft failure, expectation
// failure).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "algo/model/ml/expressionast.h"

namespace {

// Feeds short texts to parseExpression and compares what comes back as text. A text can give a
// tree, which is dumped to a string, a false return, or an exception, and outcome turns all three
// into one string so that a single table covers them. A second table checks the full exception
// messages, and the last test checks the nesting limit from both sides.
const char* const Soft = "<soft failure>";
// Neither marker can be mistaken for a tree, as the dumps expected below all start with "[[".
const char* const Throws = "<expectation failure>";

// The message prefix is checked as well, so that some other runtime_error is reported and does not
// pass as an expectation failure.
std::string outcome(const std::string& text)
{
    ast::expression tree;
    try {
        if (!parseExpression(text, tree))
            return Soft;
    } catch (const std::runtime_error& e) {
        const std::string what = e.what(), prefix = "boost::spirit::qi::expectation_failure: expected ";
        EXPECT_EQ(what.compare(0, prefix.size(), prefix), 0) << what;
        return Throws;
    }
    return dumpExpression(tree);
}

// In the first table expected is a dump or one of the two markers, in the second it is the message
// without its common prefix.
struct GrammarCase {
    const char* text;
    const char* expected;
};

TEST(ExpressionGrammar, TreesAndFailures)
{
    // In a dump the outer brackets hold a whole expression and the inner ones its added or
    // subtracted terms, so "a + b * c" gives "[[a] + [b * c]]". Equal operators stay in one flat
    // list, left to right. Text left over after a complete expression, as in "x y", is a soft
    // failure, while a missing operand after an operator throws. A second sign is accepted only as
    // part of a number, so "--5" is neg of -5 but "--x" throws. Indexes stop at 4294967295, the
    // largest unsigned 32-bit value.
    const GrammarCase cases[] = {
        // Empty and blank texts, numbers.
        {"", Soft},
        {" \t\n", Soft},
        {"1e5", "[[100000]]"},
        {"1e", Soft},
        {".5", "[[0.5]]"},
        {"5.", "[[5]]"},
        {"1.5.3", Soft},
        {"-5", "[[-5]]"},
        {"INF", "[[inf]]"},
        {"-Infinity", "[[-inf]]"},
        {"nan(abc)", "[[nan]]"},
        // After an integer part of value one (no fraction digits, no
        // exponent) the letters still give infinity or NaN, signed.
        {"1inf", "[[inf]]"},
        {"1.inf", "[[inf]]"},
        {"-1inf", "[[-inf]]"},
        {"+1.Infinity", "[[inf]]"},
        {"001INF", "[[inf]]"},
        {"1nan", "[[nan]]"},
        {"-1.nan(x)", "[[-nan]]"},
        {"DP * 1inf", "[[DP * inf]]"},
        {"1inf + 2", "[[inf] + [2]]"},
        {"10inf", Soft},
        {"1.0inf", Soft},
        {"1e0inf", Soft},
        {"0.1inf", Soft},
        {"1infx", Soft},
        {"a1inf", "[[a1inf]]"},
        {"DP<1inf>", Throws},
        {"nan(abc", Soft},
        {"nan(", Soft},
        {"-nan", "[[-nan]]"},
        {"2inf", Soft},
        {"info", Soft},
        // Names and brackets.
        {"DP", "[[DP]]"},
        {"_a1", "[[_a1]]"},
        {"DP<1>[0]", "[[DP<1>[0]]]"},
        {"DP < 1 > [ 0 ]", "[[DP<1>[0]]]"},
        {"DP<0>", "[[DP<0>]]"},
        {"DP[0]", "[[DP[0]]]"},
        {"DP<007>", "[[DP<7>]]"},
        {"DP<4294967295>", "[[DP<4294967295>]]"},
        {"DP[0]<1>", Soft},
        {"x y", Soft},
        {"D P", Soft},
        {"DP<>", Throws},
        {"DP<-1>", Throws},
        {"DP<4294967296>", Throws},
        {"DP<1", Throws},
        {"DP[", Throws},
        // Operators, precedence and associativity.
        {"a - b - c", "[[a] - [b] - [c]]"},
        {"a / b * c", "[[a / b * c]]"},
        {"a + b * c", "[[a] + [b * c]]"},
        {"a * -b", "[[a * (neg b)]]"},
        {"-a * b", "[[(neg a) * b]]"},
        {"+a % 2", "[[(pos a) % 2]]"},
        {"(a + b) * c", "[[[[a] + [b]] * c]]"},
        {"-(-x)", "[[(neg [[(neg x)]])]]"},
        {"2--3", "[[2] - [-3]]"},
        {"--5", "[[(neg -5)]]"},
        {"- -5", "[[(neg -5)]]"},
        {"a +", Throws},
        {"(a + b", Throws},
        {"--x", Throws},
        {"+-x", Throws},
        {"a * ", Throws},
        {"()", Throws},
        // Bytes outside 7-bit ASCII are not part of the language.
        {"D\xc3\xa9P", Soft},
        {"DP + \x80", Soft},
    };
    for (const GrammarCase& c : cases)
        EXPECT_EQ(outcome(c.text), c.expected) << "text: \"" << c.text << "\"";
}

// An expectation failure says what was expected and where.
TEST(ExpressionGrammar, ExpectationFailuresNameThePlace)
{
    // Places count from one and include blanks. In "DP + *2" the star is character 6, after D, P,
    // a blank, the plus and another blank. When the text runs out, the message says "at the end"
    // and gives no number.
    const GrammarCase cases[] = {
        {"DP +", "expected an operand at the end of \"DP +\""},
        {"DP + *2", "expected an operand at character 6 of \"DP + *2\""},
        {"--x", "expected an operand at character 2 of \"--x\""},
        {"(a + b", "expected \")\" at the end of \"(a + b\""},
        {"()", "expected an expression at character 2 of \"()\""},
        {"DP<>", "expected a whole number at character 4 of \"DP<>\""},
        {"DP<1 x", "expected \">\" at character 6 of \"DP<1 x\""},
        {"AD[0", "expected \"]\" at the end of \"AD[0\""},
    };
    for (const GrammarCase& c : cases) {
        ast::expression tree;
        try {
            parseExpression(c.text, tree);
            // Reached both when the parser accepts the text and when it returns false, since
            // either is wrong for these rows. It records the failure and lets the remaining rows
            // run.
            ADD_FAILURE() << "no failure: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("boost::spirit::qi::expectation_failure: ") + c.expected);
        }
    }
}

TEST(ExpressionGrammar, DeepNestingParsesUpToItsLimit)
{
    // The texts are built from the parser's own constant, so the test follows when the limit
    // changes.
    const int depth = maxExpressionNesting;
    std::string nested = std::string(depth, '(') + "x" + std::string(depth, ')');
    ast::expression tree;
    EXPECT_TRUE(parseExpression(nested, tree));
    std::string deeper = "(" + nested + ")";
    // One more pair of parentheses must give a plain false, not an exception.
    EXPECT_FALSE(parseExpression(deeper, tree));
}

}  // namespace
