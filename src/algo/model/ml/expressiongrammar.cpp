// The grammar of feature expressions (expressionast.h), built with
// Boost.Spirit Qi. The parser library stays inside this one source: it costs
// about a gigabyte and twenty seconds to compile.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

#include "algo/model/ml/expressionast.h"

BOOST_FUSION_ADAPT_STRUCT(ast::variable, name, sample, subscript)
BOOST_FUSION_ADAPT_STRUCT(ast::unary, op, operand)
BOOST_FUSION_ADAPT_STRUCT(ast::operation, op, operand)
BOOST_FUSION_ADAPT_STRUCT(ast::expression, first, rest)

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

typedef std::string::const_iterator TextIter;

// The number parser's infinity and NaN alone (no sign, no digits, no
// leading dot): "inf", "infinity" and "nan" in any case, "nan" with a
// parenthesised text.
template <typename T>
struct SpecialValuePolicies : qi::real_policies<T> {
    static bool const allow_leading_dot = false;
    template <typename Iterator>
    static bool parse_sign(Iterator&, Iterator const&)
    {
        return false;
    }
    template <typename Iterator, typename Attribute>
    static bool parse_n(Iterator&, Iterator const&, Attribute&)
    {
        return false;
    }
};

// Infinity and NaN written after an integer part of value one: 1inf, -1.nan,
// 01INF, with or without a "." and with no fraction digits or exponent.
// Newer releases of the number parser read these forms themselves (a
// leftover of "1.#INF"); the one we build with stops after the "1" and
// leaves the letters over, so they are read here, before it is tried.
struct OneSpecialParser : qi::primitive_parser<OneSpecialParser> {
    template <typename Context, typename Iterator>
    struct attribute {
        typedef double type;
    };

    template <typename Iterator, typename Context, typename Skipper, typename Attribute>
    bool parse(Iterator& first, Iterator const& last, Context&, Skipper const& skipper, Attribute& attr) const
    {
        qi::skip_over(first, last, skipper);
        Iterator at = first;
        bool negative = false;
        if (at != last && (*at == '+' || *at == '-'))
            negative = *at++ == '-';
        while (at != last && *at == '0')
            ++at;
        if (at == last || *at != '1')
            return false;
        ++at;
        if (at != last && *at == '.')
            ++at;
        static const qi::real_parser<double, SpecialValuePolicies<double>> special;
        double value = 0;
        if (!qi::parse(at, last, special, value))
            return false;
        boost::spirit::traits::assign_to(negative ? -value : value, attr);
        first = at;
        return true;
    }

    template <typename Context>
    boost::spirit::info what(Context&) const
    {
        return boost::spirit::info("real");
    }
};

// Alternatives that may fail after filling part of their attribute are held
// (hold[]), so a later alternative starts from a clean operand.
struct expression_grammar : qi::grammar<TextIter, ast::expression(), ascii::space_type> {
    expression_grammar() : expression_grammar::base_type(expression)
    {
        additive_op.add("+", ast::op_plus)("-", ast::op_minus);
        multiplicative_op.add("*", ast::op_times)("/", ast::op_divide)("%", ast::op_percent);
        unary_op.add("+", ast::op_positive)("-", ast::op_negative);

        expression = additive_expr.alias();
        additive_expr = multiplicative_expr >> *(additive_op > multiplicative_expr);
        multiplicative_expr = unary_expr >> *(multiplicative_op > unary_expr);
        unary_expr = qi::hold[primary_expr] | (unary_op > primary_expr);
        primary_expr =
            qi::hold[OneSpecialParser()] | qi::hold[qi::double_] | qi::hold[variable] | ('(' > expression > ')');
        variable = identifier >> -('<' > qi::uint_ > '>') >> -('[' > qi::uint_ > ']');
        identifier = qi::lexeme[(ascii::alpha | qi::char_('_')) >> *(ascii::alnum | qi::char_('_'))];
        // The names an expectation failure reports as what was expected.
        expression.name("an expression");
        multiplicative_expr.name("an operand");
        unary_expr.name("an operand");
        primary_expr.name("an operand");
    }

    qi::rule<TextIter, ast::expression(), ascii::space_type> expression;
    qi::rule<TextIter, ast::expression(), ascii::space_type> additive_expr;
    qi::rule<TextIter, ast::expression(), ascii::space_type> multiplicative_expr;
    qi::rule<TextIter, ast::operand(), ascii::space_type> unary_expr;
    qi::rule<TextIter, ast::operand(), ascii::space_type> primary_expr;
    qi::rule<TextIter, ast::variable(), ascii::space_type> variable;
    qi::rule<TextIter, std::string()> identifier;
    qi::symbols<char, ast::optoken> additive_op;
    qi::symbols<char, ast::optoken> multiplicative_op;
    qi::symbols<char, ast::optoken> unary_op;
};

bool asciiText(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7f)
            return false;
    return true;
}

const char* tokenName(ast::optoken op)
{
    static const char* const names[] = {"+", "-", "*", "/", "%", "pos", "neg"};
    return op >= 0 && op <= ast::op_negative ? names[op] : "?";
}

struct Dumper : boost::static_visitor<void> {
    std::string& out;
    explicit Dumper(std::string& o) : out(o) {}

    void operator()(const ast::nil&) const { out += "nil"; }
    void operator()(double x) const
    {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", x);
        out += buffer;
    }
    void operator()(const ast::variable& v) const
    {
        out += v.name;
        if (v.sample)
            out += "<" + std::to_string(*v.sample) + ">";
        if (v.subscript)
            out += "[" + std::to_string(*v.subscript) + "]";
    }
    void operator()(const ast::unary& u) const
    {
        out += "(";
        out += tokenName(u.op);
        out += " ";
        boost::apply_visitor(*this, u.operand);
        out += ")";
    }
    void operator()(const ast::expression& e) const
    {
        out += "[";
        boost::apply_visitor(*this, e.first);
        for (const ast::operation& o : e.rest) {
            out += " ";
            out += tokenName(o.op);
            out += " ";
            boost::apply_visitor(*this, o.operand);
        }
        out += "]";
    }
};

// What an expectation failure wanted, in words.
std::string expectedText(const boost::spirit::info& what)
{
    if (what.tag == "literal-char") {
        const std::string* c = boost::get<boost::spirit::utf8_string>(&what.value);
        return "\"" + (c ? *c : std::string()) + "\"";
    }
    if (what.tag == "unsigned-integer")
        return "a whole number";
    return what.tag;
}

}  // namespace

bool parseExpression(const std::string& text, ast::expression& tree)
{
    tree = ast::expression();
    // The parser's character classes are defined over ASCII only.
    if (!asciiText(text) || expressionNesting(text) > maxExpressionNesting)
        return false;
    expression_grammar grammar;
    TextIter at = text.begin();
    bool matched = false;
    try {
        // phrase_parse skips the blanks after the expression too.
        matched = qi::phrase_parse(at, text.end(), grammar, ascii::space, tree);
    } catch (const qi::expectation_failure<TextIter>& e) {
        // The parser's own text names neither the place nor what was
        // missing; the place named is past the blanks the parser skips.
        size_t offset = static_cast<size_t>(e.first - text.begin());
        while (offset < text.size() && text[offset] != '\0' && std::strchr(" \t\n\v\f\r", text[offset]))
            ++offset;
        const std::string where = offset == text.size() ? "at the end" : "at character " + std::to_string(offset + 1);
        throw std::runtime_error(std::string(e.what()) + ": expected " + expectedText(e.what_) + " " + where +
                                 " of \"" + text + "\"");
    }
    return matched && at == text.end();
}

int expressionNesting(const std::string& text)
{
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '(')
            deepest = std::max(deepest, ++depth);
        else if (c == ')' && depth > 0)
            --depth;
    }
    return deepest;
}

std::string dumpExpression(const ast::expression& tree)
{
    std::string out;
    Dumper{out}(tree);
    return out;
}
