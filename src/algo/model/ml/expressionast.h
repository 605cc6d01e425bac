#ifndef ALGO_MODEL_ML_EXPRESSIONAST_H
#define ALGO_MODEL_ML_EXPRESSIONAST_H

// The syntax tree of one feature expression, the arithmetic over QUAL, INFO
// and FORMAT values that gives a model one feature (the language is the one
// of the model and training-parameter files: numbers, field references with
// an optional sample index <k> and subscript [i], unary + and -, and the
// binary operators + - * / % with the usual precedence). parseExpression
// (the grammar, kept in expressiongrammar.cpp because the parser library
// is heavy to compile) builds the tree; VariantExpression compiles it. A
// tree owns its subtrees: copying an operand copies them, and destroying it
// frees them.

#include <cstdint>
#include <list>
#include <string>

#include <boost/optional.hpp>
#include <boost/variant/recursive_variant.hpp>

namespace ast {

enum optoken : int32_t {
    op_plus = 0,
    op_minus = 1,
    op_times = 2,
    op_divide = 3,
    op_percent = 4,
    op_positive = 5,
    op_negative = 6,
};

// The operand the parser has not filled.
struct nil {};

struct unary;
struct expression;

// A field reference: QUAL, an INFO key, or a FORMAT key of sample <k>.
// Absent and present 0 are distinct for both optional members.
struct variable {
    std::string name;
    boost::optional<uint32_t> sample;
    boost::optional<uint32_t> subscript;
};

// The order of the alternatives is their tag: nil, number, variable,
// unary, expression.
typedef boost::variant<nil, double, variable, boost::recursive_wrapper<unary>, boost::recursive_wrapper<expression>>
    operand;

struct unary {
    optoken op = op_positive;
    ast::operand operand;
};

struct operation {
    optoken op = op_plus;
    ast::operand operand;
};

// first, combined left to right with each operation of rest.
struct expression {
    operand first;
    std::list<operation> rest;
};

}  // namespace ast

// Parses one expression text, blanks allowed between tokens. True with the
// tree when the whole text is one expression; false (a soft failure) when it
// does not start with one, leaves text over, holds a byte outside 7-bit
// ASCII, or nests parentheses deeper than maxExpressionNesting. An operator,
// unary sign or opening bracket without what must follow it throws the
// parser's expectation failure, a std::runtime_error whose text is
// "boost::spirit::qi::expectation_failure" followed by what was expected
// and where: ": expected an operand at character 4 of "DP+*2"" (or "at the
// end of").
bool parseExpression(const std::string& text, ast::expression& tree);

// The deepest nesting of parentheses in a text.
int expressionNesting(const std::string& text);

// The parser recurses a few times per level of parentheses, with large
// frames, and copies the inner tree at each level (time grows with the
// square of the depth), so deeper texts are refused before parsing. Feature
// expressions nest a few levels; 256 keeps the parser within a small part
// of a thread's stack and its time within milliseconds.
constexpr int maxExpressionNesting = 256;

// A one-line dump of a tree, for tests and diagnostics: numbers as "%.17g",
// variables as name<sample>[subscript], unary as (op operand), expressions
// as [first op operand ...] with the tokens' names.
std::string dumpExpression(const ast::expression& tree);

#endif
