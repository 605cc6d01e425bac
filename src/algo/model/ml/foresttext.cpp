/*
 * Reads a forest from indented YAML text line by line, building no document tree, and then lets
 * the flat result vote on rows. The reader peeks a line, judges it by its indent and consumes it;
 * nested levels hand over to one another from model keys to trees, nodes and splits, sharing one
 * look-ahead line and one flow buffer. Nodes go straight into the caller's forest and are linked
 * as they arrive, and the last step checks the header values and turns class indexes into votes. A
 * false from a step ends the reading, and the caller's forest is then emptied.
 */
#include "algo/model/ml/foresttext.h"

#include <cstdlib>
#include <cstring>

namespace {

// One line of the text without its indent and trailing blanks.
struct TextLine {
    // Both pointers point into the caller's text, so a copied line stays usable after later lines
    // are read, as long as that text lives.
    int indent = 0;
    const char* begin = nullptr;
    const char* end = nullptr;
    // True when the whole trimmed line equals the word, so "nodes: [" does not match "nodes:".
    bool is(const char* word) const
    {
        const size_t n = std::strlen(word);
        return static_cast<size_t>(end - begin) == n && std::memcmp(begin, word, n) == 0;
    }
};

// Takes the text between the pointers as one number, blanks around it allowed. An empty text, 64
// characters or more, or anything left over after the number is refused.
bool parseNumber(const char* begin, const char* end, double& value)
{
    while (begin < end && *begin == ' ')
        ++begin;
    while (end > begin && end[-1] == ' ')
        --end;
    char buffer[64];
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || n >= sizeof buffer)
        return false;
    // strtod needs a terminated string, which a slice of the text is not, hence the copy.
    std::memcpy(buffer, begin, n);
    buffer[n] = 0;
    char* stop = nullptr;
    value = std::strtod(buffer, &stop);
    // The number must use up all the characters: "1.5x" stops at the x and is refused.
    return stop == buffer + n;
}

// Goes through the double parser, so "3" and "3.0" both give 3, while 2.5 truncates to 2, differs
// and is refused. The value is left as it was on failure.
bool parseInt(const char* begin, const char* end, int& value)
{
    double v = 0;
    if (!parseNumber(begin, end, v) || v != static_cast<double>(static_cast<int>(v)))
        return false;
    value = static_cast<int>(v);
    return true;
}

// The items of a flow collection's text ("[ a, b ]" or "{ k:v, ... }")
// without its brackets, cut at the commas.
template <class F>
bool forEachFlowItem(const std::string& flow, char open, char close, F item)
{
    size_t b = flow.find_first_not_of(' ');
    size_t e = flow.find_last_not_of(' ');
    // The find for the last character cannot fail once the first one succeeded. A lone "[" is both
    // first and last and fails the test for the closing bracket.
    if (b == std::string::npos || flow[b] != open || flow[e] != close)
        return false;
    const char* p = flow.data() + b + 1;
    const char* last = flow.data() + e;
    while (p < last) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(last - p)));
        const char* stop = comma ? comma : last;
        const char* q = p;
        while (q < stop && *q == ' ')
            ++q;
        // Blank items are passed over, so "[ ]" succeeds without a call and a trailing comma does
        // no harm. An item keeps its trailing blanks, and a false from the callback stops the
        // walk.
        if (q < stop && !item(q, stop))
            return false;
        p = comma ? comma + 1 : last;
    }
    return true;
}

bool parseNumbers(const std::string& flow, std::vector<double>& out)
{
    out.clear();
    return forEachFlowItem(flow, '[', ']', [&out](const char* b, const char* e) {
        double v = 0;
        if (!parseNumber(b, e, v))
            return false;
        out.push_back(v);
        return true;
    });
}

// A one-pass reader: it keeps pointers into the text and a reference to the result, so both must
// outlive it. The methods rely on the look-ahead contract that a line belongs to whoever consumes
// it, and a line of a shallower indent is left for the caller.
class ForestTextReader {
public:
    ForestTextReader(const char* text, size_t size, int features, FlatForest& out)
        : at(text), stop(text + size), features(features), out(out)
    {}

    bool read();

private:
    // What a node's "splits" gave. A count of 0 means a leaf, and var stays -1 unless the text
    // names one, which readSplits refuses.
    struct Split {
        int count = 0;
        int var = -1;
        double threshold = 0;
    };

    bool peek(TextLine& line);
    // Clears just the flag, so a line copied out by peek can still be read afterwards.
    void consume() { have = false; }
    bool readFlow(const TextLine& line, const char* from);
    void skipDeeper(int indent);
    bool readModelKey(const TextLine& line);
    bool readTrees(int parentIndent);
    bool readNodes(int parentIndent);
    bool readNode(int itemIndent, int& classIdx, Split& split);
    bool readSplits(int parentIndent, Split& split);
    bool addNode(int classIdx, const Split& split, int& root, int& parent);
    bool finish();

    const char* at;
    const char* stop;
    int features;
    FlatForest& out;
    TextLine current;
    bool have = false;
    // Scratch text of the last flow collection; the next readFlow overwrites it, so it must be
    // parsed before that.
    std::string flow;

    // The starting values are ones that finish() refuses (varCount unless features were -1), so a
    // key absent from the text is not mistaken for a good one.
    int format = 0, isClassifier = 0, varCount = -1, ntrees = -1;
    bool haveVarIdx = false, haveVarType = false;
    std::vector<double> varIdx, varType, classLabels;
    std::vector<int> leafClass;  // per node; the label index of a leaf
    // For each node, the index of the split above it, or -1 for a root; used to climb back after a
    // leaf. It grows in step with the nodes and leafClass.
    std::vector<int> parents;
};

// Hands out the same line until consume() is called, passing over blank lines, comments and
// directives. False means the end of the text.
bool ForestTextReader::peek(TextLine& line)
{
    while (!have) {
        if (at >= stop)
            return false;
        const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(stop - at)));
        const char* lineStart = at;
        const char* e = nl ? nl : stop;
        at = nl ? nl + 1 : stop;
        const char* b = lineStart;
        while (b < e && *b == ' ')
            ++b;
        // The carriage return goes too, so text with CRLF line ends reads the same.
        while (e > b && (e[-1] == ' ' || e[-1] == '\r'))
            --e;
        if (b == e)
            continue;
        current.indent = static_cast<int>(b - lineStart);
        current.begin = b;
        current.end = e;
        // The directives and document start, and comments.
        if ((current.indent == 0 && (*b == '%' || (e - b >= 3 && std::memcmp(b, "---", 3) == 0))) || *b == '#')
            continue;
        have = true;
    }
    line = current;
    return true;
}

// The flow collection starting at `from` in `line` (consumed), continued
// on the following lines until its brackets close, into `flow`.
bool ForestTextReader::readFlow(const TextLine& line, const char* from)
{
    flow.assign(from, line.end);
    int depth = 0;
    for (;;) {
        for (char c : flow) {
            // A quoted string could hold brackets or commas, which the counting here and the
            // cutting at commas would take for real ones, so any quote is refused.
            if (c == '"' || c == '\'')
                return false;
        }
        // Counted afresh over all the text gathered so far: "[ 0, 1," leaves depth 1, and joined
        // with "2 ]" it comes to 0 and ends. A depth below 0 has more closing than opening
        // brackets and is refused.
        depth = 0;
        for (char c : flow) {
            if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}')
                --depth;
        }
        if (depth <= 0)
            return depth == 0;
        TextLine next;
        if (!peek(next))
            return false;
        consume();
        flow.push_back(' ');
        flow.append(next.begin, next.end);
    }
}

// Passes over a nested value nobody needs. The first line at this indent or less stays unconsumed
// for the caller's loop.
void ForestTextReader::skipDeeper(int indent)
{
    TextLine line;
    while (peek(line) && line.indent > indent)
        consume();
}

bool ForestTextReader::read()
{
    out = FlatForest();
    TextLine line;
    bool found = false;
    // Anything before the model's key is skipped, whatever its indent.
    while (!found && peek(line)) {
        consume();
        found = line.indent == 0 && line.is("my_model:");
    }
    if (!found || !peek(line) || line.indent == 0)
        return false;
    // The first key sets the indent for the whole map. Nested values are consumed by their own
    // readers, so another indent turning up in this loop is refused; a line at indent 0 ends the
    // model.
    const int indent = line.indent;
    while (peek(line) && line.indent > 0) {
        if (line.indent != indent)
            return false;
        consume();
        if (!readModelKey(line))
            return false;
    }
    return finish();
}

// One key of the forest's map (consumed).
bool ForestTextReader::readModelKey(const TextLine& line)
{
    const char* colon =
        static_cast<const char*>(std::memchr(line.begin, ':', static_cast<size_t>(line.end - line.begin)));
    if (!colon)
        return false;
    const std::string key(line.begin, colon);
    const char* rest = colon + 1;
    while (rest < line.end && *rest == ' ')
        ++rest;
    if (rest == line.end) {
        if (key == "trees")
            return readTrees(line.indent);
        // A var_type or class_labels written as a block list is skipped here as well, and finish()
        // then refuses the forest because it never got them.
        skipDeeper(line.indent);
        return true;
    }
    if (*rest == '[' || *rest == '{') {
        // Done before looking at the key: even an unused collection may run over several lines,
        // which must be consumed before the next key is read.
        if (!readFlow(line, rest))
            return false;
        if (key == "trees")
            return false;  // a flow list of trees: left to the library
        if (key == "var_idx") {
            haveVarIdx = true;
            return parseNumbers(flow, varIdx);
        }
        if (key == "var_type") {
            haveVarType = true;
            return parseNumbers(flow, varType);
        }
        if (key == "class_labels")
            return parseNumbers(flow, classLabels);
        return true;
    }
    if (key == "format")
        return parseInt(rest, line.end, format);
    if (key == "is_classifier")
        return parseInt(rest, line.end, isClassifier);
    if (key == "var_count")
        return parseInt(rest, line.end, varCount);
    if (key == "ntrees")
        return parseInt(rest, line.end, ntrees);
    // An unknown key with a plain value needs nothing more, as its line is already consumed.
    return true;
}

// The list of trees under "trees:" at parentIndent: items "-", each a map
// holding "nodes".
bool ForestTextReader::readTrees(int parentIndent)
{
    TextLine line;
    if (!peek(line) || line.indent <= parentIndent)
        return false;
    const int indent = line.indent;
    while (peek(line) && line.indent > parentIndent) {
        if (line.indent != indent || !line.is("-"))
            return false;
        consume();
        if (!peek(line) || line.indent <= indent)
            return false;
        // The map under the "-" sets its own indent, which its other keys must share.
        const int mapIndent = line.indent;
        bool nodes = false;
        while (peek(line) && line.indent > indent) {
            if (line.indent != mapIndent)
                return false;
            consume();
            if (line.is("nodes:")) {
                // A second "nodes" in one tree is refused, and so, below, is a tree without one.
                if (nodes || !readNodes(mapIndent))
                    return false;
                nodes = true;
            } else if (line.end[-1] == ':') {
                skipDeeper(mapIndent);
            } else {
                const char* colon =
                    static_cast<const char*>(std::memchr(line.begin, ':', static_cast<size_t>(line.end - line.begin)));
                const char* rest = colon ? colon + 1 : line.end;
                while (rest < line.end && *rest == ' ')
                    ++rest;
                // Reading *rest is within the line: trailing blanks are trimmed and the line does
                // not end in a colon, so some text follows the first colon.
                if (!colon || ((*rest == '[' || *rest == '{') && !readFlow(line, rest)))
                    return false;
            }
        }
        if (!nodes)
            return false;
    }
    return true;
}

// One tree's nodes in depth-first order, left subtree first: each node is
// the left child of the last split node still without one, else its right
// child; after a leaf the walk climbs to the nearest split node whose right
// child is still to come.
bool ForestTextReader::readNodes(int parentIndent)
{
    TextLine line;
    if (!peek(line) || line.indent <= parentIndent)
        return false;
    const int indent = line.indent;
    // parent is the split that takes the next node as its child; it is -1 before the root and
    // again once the tree is complete.
    int root = -1, parent = -1;
    const size_t first = out.nodes.size();
    while (peek(line) && line.indent > parentIndent) {
        if (line.indent != indent || !line.is("-"))
            return false;
        consume();
        int classIdx = -1;
        Split split;
        if (!readNode(indent, classIdx, split) || !addNode(classIdx, split, root, parent))
            return false;
    }
    if (root < 0)
        return false;
    // Catches a split that got its left child but no right one. A split with neither child passes
    // here, since both marks are negative, and is refused in finish().
    for (size_t i = first; i < out.nodes.size(); ++i) {
        const FlatForest::Node& node = out.nodes[i];
        if ((node.left < 0) != (node.right < 0))
            return false;
    }
    out.roots.push_back(root);
    return true;
}

bool ForestTextReader::readNode(int itemIndent, int& classIdx, Split& split)
{
    TextLine line;
    if (!peek(line) || line.indent <= itemIndent)
        return false;
    const int indent = line.indent;
    while (peek(line) && line.indent > itemIndent) {
        if (line.indent != indent)
            return false;
        consume();
        const char* colon =
            static_cast<const char*>(std::memchr(line.begin, ':', static_cast<size_t>(line.end - line.begin)));
        if (!colon)
            return false;
        const char* rest = colon + 1;
        while (rest < line.end && *rest == ' ')
            ++rest;
        const size_t keyLength = static_cast<size_t>(colon - line.begin);
        const bool isSplits = keyLength == 6 && std::memcmp(line.begin, "splits", 6) == 0;
        // The lengths are those of the names compared, so a longer key that merely starts alike
        // does not match.
        if (keyLength == 14 && std::memcmp(line.begin, "norm_class_idx", 14) == 0) {
            if (!parseInt(rest, line.end, classIdx))
                return false;
        } else if (isSplits && rest == line.end) {
            if (!readSplits(indent, split))
                return false;
        } else if (isSplits) {
            return false;  // a flow list of splits: left to the library
        } else if (rest == line.end) {
            // Other keys of a node are passed over in whichever form they come: block here, flow
            // collection below, plain value by falling through.
            skipDeeper(indent);
        } else if ((*rest == '[' || *rest == '{') && !readFlow(line, rest)) {
            return false;
        }
    }
    return true;
}

// A node's splits: items "- { var:V, quality:Q, le:C }". Only the first
// decides a row that has every value; a second one (a surrogate) is
// refused.
bool ForestTextReader::readSplits(int parentIndent, Split& split)
{
    TextLine line;
    // With no items the loop does not run, the count stays 0 and the node becomes a leaf.
    while (peek(line) && line.indent > parentIndent) {
        consume();
        if (line.end - line.begin < 2 || line.begin[0] != '-' || line.begin[1] != ' ')
            return false;
        const char* from = line.begin + 2;
        while (from < line.end && *from == ' ')
            ++from;
        if (++split.count > 1 || from == line.end || *from != '{' || !readFlow(line, from))
            return false;
        bool threshold = false;
        // For "{ var:3, quality:1.5, le:0.25 }" this sets var 3 and threshold 0.25. The quality is
        // accepted but not kept, and any other key refuses the split.
        const bool ok = forEachFlowItem(flow, '{', '}', [&](const char* b, const char* e) {
            const char* colon = static_cast<const char*>(std::memchr(b, ':', static_cast<size_t>(e - b)));
            if (!colon)
                return false;
            const std::string key(b, colon);
            if (key == "var")
                return parseInt(colon + 1, e, split.var);
            // An inverted split ("gt") is left to the library: our
            // training never writes one, and the library's vote on it is
            // not the mirror of "le".
            if (key == "le") {
                threshold = true;
                return parseNumber(colon + 1, e, split.threshold);
            }
            return key == "quality";
        });
        // Keeps var within 0 to features - 1, which lets the voting index a row without a check of
        // its own.
        if (!ok || !threshold || split.var < 0 || split.var >= features)
            return false;
    }
    return true;
}

// Appends a node and hangs it under the waiting split. For split 0, split 1 and leaves 2, 3, 4:
// node 1 becomes the left child of 0, leaves 2 and 3 fill node 1, the climb returns to 0, and leaf
// 4 becomes its right child, after which parent is -1.
bool ForestTextReader::addNode(int classIdx, const Split& split, int& root, int& parent)
{
    // Indexes count over the whole forest, not per tree, so children and roots refer to the one
    // shared array.
    const int index = static_cast<int>(out.nodes.size());
    out.nodes.emplace_back();
    leafClass.push_back(classIdx);
    parents.push_back(parent);
    // Taken after the array has grown, since growing may move the nodes; nothing is added while
    // this reference is in use.
    FlatForest::Node& node = out.nodes.back();
    if (split.count > 0) {
        node.var = split.var;
        node.threshold = static_cast<float>(split.threshold);
    }
    if (parent < 0) {
        // The tree was already complete when this node came, so it would be a second root.
        if (root >= 0)
            return false;
        root = index;
    } else {
        FlatForest::Node& up = out.nodes[static_cast<size_t>(parent)];
        (up.left < 0 ? up.left : up.right) = index;
    }
    if (split.count > 0) {
        // Marked as a split node until its children come.
        node.left = -2;
        node.right = -2;
        parent = index;
        return true;
    }
    // Only a leaf can complete subtrees. Splits whose right child is set are finished as far as
    // this walk goes, and the next node belongs to the nearest one above that still lacks it.
    while (parent >= 0 && out.nodes[static_cast<size_t>(parent)].right >= 0)
        parent = parents[static_cast<size_t>(parent)];
    return true;
}

bool ForestTextReader::finish()
{
    // The count of trees read must agree with the one the text states, so a list cut short between
    // trees is noticed.
    if (format != 3 || isClassifier != 1 || varCount != features || ntrees != static_cast<int>(out.roots.size()) ||
        out.roots.empty() || classLabels.empty() || !haveVarType || varType.size() < static_cast<size_t>(features))
        return false;
    // Where var_idx is given it must be 0, 1, 2 and so on: a split's var is used directly as the
    // position in the row.
    for (int i = 0; i < features; ++i)
        if (varType[static_cast<size_t>(i)] != 0 ||
            (haveVarIdx && (varIdx.size() != static_cast<size_t>(features) || varIdx[static_cast<size_t>(i)] != i)))
            return false;
    for (size_t i = 0; i < out.nodes.size(); ++i) {
        FlatForest::Node& node = out.nodes[i];
        if (node.left >= 0)
            continue;
        // A split node still waiting for a child: the tree ended early.
        if (node.left == -2 || node.right == -2)
            return false;
        // A leaf's class is an index into class_labels, not the label: with labels [ 0, 1 ], index
        // 1 gives a positive leaf. A leaf without a class still has -1 and is refused; a split's
        // class is not looked at.
        const int c = leafClass[i];
        if (c < 0 || static_cast<size_t>(c) >= classLabels.size())
            return false;
        node.positive = classLabels[static_cast<size_t>(c)] == 1;
    }
    return true;
}

}  // namespace

bool readFlatForest(const char* text, size_t size, int features, FlatForest& out)
{
    ForestTextReader reader(text, size, features, out);
    if (reader.read())
        return true;
    // The reader fills the result as it goes and may have stopped halfway, so the partial forest
    // is dropped.
    out = FlatForest();
    return false;
}

// Each row must hold at least one float, as row[0] is read even for a tree at its leaf. The forest
// needs at least one tree, or the final division is 0 by 0.
float flatForestVotes(const FlatForest& forest, const float* row)
{
    // Trees walked side by side: one tree's walk waits at every level on
    // the node it just chose; with eight at once the waits overlap. A tree
    // at its leaf stays there (picked by a conditional move, not a branch)
    // until all eight are. (bench/model/filter.sh: every call of the
    // filter and every cutoff of the training votes this way.)
    constexpr size_t lanes = 8;
    const FlatForest::Node* nodes = forest.nodes.data();
    const size_t trees = forest.roots.size();
    int positive = 0;
    size_t t = 0;
    // Full groups of eight go here and the rest below: 20 trees make two groups and four single
    // walks.
    for (; t + lanes <= trees; t += lanes) {
        int at[lanes];
        for (size_t k = 0; k < lanes; ++k)
            at[k] = forest.roots[t + k];
        for (bool moving = true; moving;) {
            moving = false;
            for (size_t k = 0; k < lanes; ++k) {
                const FlatForest::Node& node = nodes[at[k]];
                const bool inner = node.left >= 0;
                // For a leaf the comparison is a dummy: both children are -1, and the line below
                // discards the result. A NaN in the row compares false and goes right, as in the
                // single walk.
                const int next = row[inner ? node.var : 0] <= node.threshold ? node.left : node.right;
                at[k] = inner ? next : at[k];
                // The loop ends after a round in which all eight were already at leaves, one round
                // more than the deepest of them needs.
                moving |= inner;
            }
        }
        for (size_t k = 0; k < lanes; ++k)
            positive += nodes[at[k]].positive;
    }
    for (; t < trees; ++t) {
        const FlatForest::Node* node = &nodes[forest.roots[t]];
        while (node->left >= 0) {
            const bool left = row[node->var] <= node->threshold;
            node = &nodes[left ? node->left : node->right];
        }
        positive += node->positive;
    }
    // With 15 positive leaves out of 20 trees the result is 0.75.
    return static_cast<float>(positive) / static_cast<float>(trees);
}
