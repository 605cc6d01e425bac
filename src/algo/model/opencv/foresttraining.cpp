#include "algo/model/opencv/foresttraining.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

cv::RNG seededGenerator(uint32_t seed)
{
    return cv::RNG(static_cast<uint64>(static_cast<int64>(static_cast<int32_t>(seed))));
}

std::string trainForestText(const cv::Mat& samples, const cv::Mat& responses, const ForestParams& params, int trees,
                            int activeVars, uint32_t seed)
{
    return forestText(*trainForest(samples, responses, params, trees, activeVars, seed));
}

cv::Ptr<cv::ml::RTrees> trainForest(const cv::Mat& samples, const cv::Mat& responses, const ForestParams& params,
                                    int trees, int activeVars, uint32_t seed)
{
    cv::theRNG() = seededGenerator(seed);
    cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
    forest->setMaxDepth(params.maxDepth);
    forest->setMinSampleCount(params.minSampleCount);
    forest->setRegressionAccuracy(params.regressionAccuracy);
    forest->setUseSurrogates(false);
    forest->setMaxCategories(params.maxCategories);
    forest->setCalculateVarImportance(params.calcVarImportance);
    forest->setActiveVarCount(activeVars);
    forest->setTermCriteria(
        cv::TermCriteria(cv::TermCriteria::MAX_ITER, trees, static_cast<double>(params.forestAccuracy)));
    cv::Mat varType(samples.cols + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
    varType.at<uint8_t>(samples.cols, 0) = cv::ml::VAR_CATEGORICAL;
    bool trained = false;
    try {
        cv::Ptr<cv::ml::TrainData> data = cv::ml::TrainData::create(
            samples, cv::ml::ROW_SAMPLE, responses, cv::noArray(), cv::noArray(), cv::noArray(), varType);
        trained = forest->train(data);
    } catch (const cv::Exception&) {
        trained = false;
    }
    if (!trained)
        throw std::runtime_error("Failed to train model");
    return forest;
}

bool plainValues(const cv::Mat& samples)
{
    for (int r = 0; r < samples.rows; ++r) {
        const float* row = samples.ptr<float>(r);
        for (int c = 0; c < samples.cols; ++c)
            if (!(std::fabs(row[c]) < std::numeric_limits<float>::max()))
                return false;
    }
    return true;
}

namespace {

// A tree's nodes for walking several rows at once. Each step of a walk is a
// load of the node, a load of the row's value and a comparison, and the
// next step needs its result: one row at a time, the walk waits on that
// chain at every level. Rows walked side by side (`lanes` of them) fill the
// wait with each other's steps. A leaf leads to itself whichever way the
// value falls, so a row that reaches its leaf early waits there, without a
// test of its own; the child is picked by index, not by a branch, which
// would be mispredicted about half the time. (bench/model/train.sh: the
// out-of-bag pass is a tenth of the training's CPU.)
struct StepTree {
    struct Node {
        float threshold;
        int var;
        int child[2];  // value <= threshold, else (NaN included)
    };
    std::vector<Node> nodes;
    std::vector<uint8_t> positive;
    int root = 0;
    int depth = 0;  // of the deepest leaf

    explicit StepTree(const FlatForest& tree)
        : nodes(tree.nodes.size()), positive(tree.nodes.size()), root(tree.roots[0])
    {
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const FlatForest::Node& from = tree.nodes[i];
            const bool leaf = from.left < 0;
            const int self = static_cast<int>(i);
            nodes[i] = {from.threshold, leaf ? 0 : from.var, {leaf ? self : from.left, leaf ? self : from.right}};
            positive[i] = from.positive;
        }
        std::vector<std::pair<int, int>> stack{{root, 0}};
        while (!stack.empty()) {
            const auto [n, level] = stack.back();
            stack.pop_back();
            depth = std::max(depth, level);
            if (inner(n))
                for (int c : nodes[static_cast<size_t>(n)].child)
                    stack.emplace_back(c, level + 1);
        }
    }
    bool inner(int n) const { return nodes[static_cast<size_t>(n)].child[0] != n; }
};

constexpr int lanes = 8;

// Walks `count` (<= lanes) rows `steps` levels down from their nodes `at`,
// the value of variable `var` of row k read as values[k] (var -1: the rows
// as they are; `values` is still read, not used). With `path`, the node at each level (the leaf repeated once
// reached) goes to path[k * steps + level].
inline void walkRows(const StepTree& tree, int count, const float* const* rows, int* at, int var, const float* values,
                     int steps, int* path)
{
    for (int s = 0; s < steps; ++s)
        for (int k = 0; k < count; ++k) {
            const StepTree::Node& node = tree.nodes[static_cast<size_t>(at[k])];
            if (path)
                path[k * steps + s] = at[k];
            const float x = node.var == var ? values[k] : rows[k][node.var];
            at[k] = node.child[!(x <= node.threshold)];
        }
}

}  // namespace

bool oneTreeOutOfBag(const FlatForest& tree, const cv::Mat& samples, const cv::Mat& responses, uint32_t seed,
                     cv::RNG afterTree, float& oobError, std::vector<float>& importance)
{
    const int n = samples.rows, vars = samples.cols;
    if (tree.roots.size() != 1 || responses.rows != n)
        return false;
    // The bootstrap as OpenCV draws it first from the seeded generator.
    cv::RNG bootstrap = seededGenerator(seed);
    std::vector<uint8_t> inBag(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        inBag[static_cast<size_t>(bootstrap.uniform(0, n))] = 1;
    std::vector<int> oob;
    for (int i = 0; i < n; ++i)
        if (!inBag[static_cast<size_t>(i)])
            oob.push_back(i);
    const int count = static_cast<int>(oob.size());
    if (count < 2)
        return false;
    const auto truth = [&responses](int row) { return responses.at<float>(row, 0) == 1.0f ? 1 : 0; };
    const StepTree steps(tree);
    const int depth = steps.depth;
    // Each row's own correctness and the nodes on its path: a permuted
    // value of a variable leads the row the same way down to the first
    // node that splits on it, and off the path to the same leaf.
    std::vector<uint8_t> right(static_cast<size_t>(count));
    std::vector<uint64_t> seen(static_cast<size_t>(count), 0);  // bit v: split on v (v >= 64: all bits)
    std::vector<int> paths(static_cast<size_t>(count) * static_cast<size_t>(std::max(depth, 1)));
    int wrong = 0;
    for (int first = 0; first < count; first += lanes) {
        const int group = std::min(lanes, count - first);
        const float* rows[lanes];
        const float unused[lanes] = {};
        int at[lanes];
        for (int k = 0; k < group; ++k) {
            rows[k] = samples.ptr<float>(oob[static_cast<size_t>(first + k)]);
            at[k] = steps.root;
        }
        walkRows(steps, group, rows, at, -1, unused, depth, &paths[static_cast<size_t>(first) * size_t(depth)]);
        for (int k = 0; k < group; ++k) {
            const size_t i = static_cast<size_t>(first + k);
            const uint8_t ok = steps.positive[static_cast<size_t>(at[k])] == truth(oob[i]);
            right[i] = ok;
            wrong += !ok;
            for (int s = 0; s < depth; ++s) {
                const int node = paths[i * size_t(depth) + size_t(s)];
                const int var = steps.nodes[static_cast<size_t>(node)].var;
                if (steps.inner(node))
                    seen[i] |= var < 64 ? uint64_t(1) << var : ~uint64_t(0);
            }
        }
    }
    oobError = static_cast<float>(static_cast<double>(wrong) / count);
    const double correct = count - wrong;
    // Each out-of-bag row reads the variable from another out-of-bag row,
    // shuffled as OpenCV shuffles them.
    std::vector<int> perm = oob;
    for (int i = count - 1; i > 0; --i)
        std::swap(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(afterTree.uniform(0, count))]);
    // The permuted values, variable after variable: each shuffled row read
    // once, all its values from the same cache lines, instead of one
    // scattered read per row and variable.
    std::vector<float> shuffled(static_cast<size_t>(count) * static_cast<size_t>(vars));
    for (int i = 0; i < count; ++i) {
        const float* from = samples.ptr<float>(perm[static_cast<size_t>(i)]);
        for (int v = 0; v < vars; ++v)
            shuffled[static_cast<size_t>(v) * size_t(count) + size_t(i)] = from[v];
    }
    importance.assign(static_cast<size_t>(vars), 0.0f);
    double sum = 0;
    for (int v = 0; v < vars; ++v) {
        // A row whose path never splits on the variable (all of them when
        // the tree never does) keeps its leaf.
        int permutedCorrect = static_cast<int>(correct);
        const float* rows[lanes];
        float values[lanes];
        int at[lanes], index[lanes];
        int group = 0, top = depth;
        const auto walkGroup = [&] {
            walkRows(steps, group, rows, at, v, values, depth - top, nullptr);
            for (int k = 0; k < group; ++k) {
                const int i = index[k];
                permutedCorrect += (steps.positive[static_cast<size_t>(at[k])] == truth(oob[size_t(i)])) -
                                   right[static_cast<size_t>(i)];
            }
            group = 0;
            top = depth;
        };
        const uint64_t bit = v < 64 ? uint64_t(1) << v : ~uint64_t(0);
        for (int i = 0; i < count; ++i) {
            if (!(seen[static_cast<size_t>(i)] & bit))
                continue;
            const int* path = &paths[static_cast<size_t>(i) * size_t(depth)];
            int s = 0;
            while (s < depth && !(steps.inner(path[s]) && steps.nodes[size_t(path[s])].var == v))
                ++s;
            if (s == depth)
                continue;
            rows[group] = samples.ptr<float>(oob[static_cast<size_t>(i)]);
            values[group] = shuffled[static_cast<size_t>(v) * size_t(count) + size_t(i)];
            at[group] = path[s];
            index[group] = i;
            top = std::min(top, s);
            if (++group == lanes)
                walkGroup();
        }
        if (group > 0)
            walkGroup();
        float& score = importance[static_cast<size_t>(v)];
        score = std::max(static_cast<float>(correct - permutedCorrect), 0.0f);
        sum += score;
    }
    if (sum > std::numeric_limits<float>::epsilon()) {
        const double scale = 1.0 / sum;
        for (float& score : importance)
            score *= static_cast<float>(scale);
    }
    return true;
}

cv::Mat gatherRows(const cv::Mat& matrix, const std::vector<int>& rows)
{
    cv::Mat out(static_cast<int>(rows.size()), matrix.cols, matrix.type());
    // Plain copies of the row bytes: a header per row through row().copyTo
    // took most of the preparation time on 200,000 rows.
    const size_t bytes = static_cast<size_t>(matrix.cols) * matrix.elemSize();
    for (size_t k = 0; k < rows.size(); ++k)
        std::memcpy(out.ptr(static_cast<int>(k)), matrix.ptr(rows[k]), bytes);
    return out;
}

void gatherRows(const ClassRows& from, const std::vector<int>& rows, cv::Mat& samples, cv::Mat& responses)
{
    const size_t n = rows.size();
    const int width = static_cast<int>(from.width);
    samples.create(static_cast<int>(n), width, CV_32F);
    responses.create(static_cast<int>(n), 1, CV_32F);
    const size_t bytes = from.width * sizeof(float);
    if (rows.empty())
        return;
    // Each row's place first, in one pass over the blocks, rather than a
    // search of the blocks per listed row.
    std::vector<const float*> values(from.size());
    std::vector<float> labels(from.size());
    size_t i = 0;
    for (const ClassRows::Block& block : from.blockList()) {
        for (size_t r = 0; r < block.rows; ++r, ++i) {
            values[i] = block.values.get() + r * from.width;
            labels[i] = static_cast<float>(block.labels[r]);
        }
    }
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(samples.ptr(static_cast<int>(k)), values[static_cast<size_t>(rows[k])], bytes);
        responses.at<float>(static_cast<int>(k), 0) = labels[static_cast<size_t>(rows[k])];
    }
}

std::string forestText(const cv::ml::RTrees& forest)
{
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    out.startWriteStruct("my_model", cv::FileNode::MAP);
    forest.write(out);
    out.endWriteStruct();
    return out.releaseAndGetString();
}

void streamForestText(const cv::ml::RTrees& forest, const std::function<void(const char*, size_t)>& sink)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("Failed to write the forest: ") + std::strerror(errno));
    std::exception_ptr writeFailure, sinkFailure;
    std::thread writer([&forest, &writeFailure, fds] {
        try {
            cv::FileStorage out("/proc/self/fd/" + std::to_string(fds[1]),
                                cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
            if (!out.isOpened())
                throw std::runtime_error("Failed to write the forest");
            out.startWriteStruct("my_model", cv::FileNode::MAP);
            forest.write(out);
            out.endWriteStruct();
            out.release();
        } catch (...) {
            writeFailure = std::current_exception();
        }
        close(fds[1]);
    });
    // Read to the end even after the sink failed, so the writer never
    // meets a closed pipe.
    int readError = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readError = errno;
        if (n <= 0)
            break;
        if (sinkFailure)
            continue;
        try {
            sink(buffer.data(), static_cast<size_t>(n));
        } catch (...) {
            sinkFailure = std::current_exception();
        }
    }
    close(fds[0]);
    writer.join();
    if (writeFailure)
        std::rethrow_exception(writeFailure);
    if (sinkFailure)
        std::rethrow_exception(sinkFailure);
    if (readError)
        throw std::runtime_error(std::string("Failed to write the forest: ") + std::strerror(readError));
}

void escapeJsonString(const char* text, size_t size, const std::function<void(const char*, size_t)>& sink)
{
    char buffer[1 << 16];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The longest escape is 6 bytes, and snprintf ends it with a NUL.
        if (used + 7 > sizeof buffer) {
            sink(buffer, used);
            used = 0;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            buffer[used++] = static_cast<char>(c);
            continue;
        }
        buffer[used++] = '\\';
        switch (c) {
        case '"':
            buffer[used++] = '"';
            break;
        case '\\':
            buffer[used++] = '\\';
            break;
        case '\b':
            buffer[used++] = 'b';
            break;
        case '\f':
            buffer[used++] = 'f';
            break;
        case '\n':
            buffer[used++] = 'n';
            break;
        case '\r':
            buffer[used++] = 'r';
            break;
        case '\t':
            buffer[used++] = 't';
            break;
        default:
            used += static_cast<size_t>(std::snprintf(buffer + used, 6, "u%04x", c));
            break;
        }
    }
    if (used)
        sink(buffer, used);
}

cv::Ptr<cv::ml::RTrees> readForestText(const std::string& text, const char* failure)
{
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    cv::FileNode node = in["my_model"];
    if (node.empty())
        throw std::runtime_error(failure);
    cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
    forest->read(node);
    return forest;
}

namespace {

bool scalarsOnly(const cv::FileNode& node)
{
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it)
        if ((*it).isMap() || (*it).isSeq())
            return false;
    return true;
}

// Writes a copy of `node` under `name` ("" inside a sequence). Split maps
// and lists of numbers in flow style, as OpenCV writes them; reals in
// double precision.
void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& name, bool flow)
{
    if (node.isMap() || node.isSeq()) {
        const bool map = node.isMap();
        const bool inline_ = map ? flow : scalarsOnly(node);
        out.startWriteStruct(name, (map ? cv::FileNode::MAP : cv::FileNode::SEQ) | (inline_ ? cv::FileNode::FLOW : 0));
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
            cv::FileNode child = *it;
            copyNode(child, out, map ? child.name() : std::string(), !map && name == "splits");
        }
        out.endWriteStruct();
    } else if (node.isInt()) {
        cv::write(out, name, static_cast<int>(node));
    } else if (node.isReal()) {
        cv::write(out, name, static_cast<double>(node));
    } else if (node.isString()) {
        cv::write(out, name, static_cast<std::string>(node));
    }
}

void addFloats(const cv::FileNode& node, std::vector<float>& sum)
{
    std::vector<float> values;
    if (!node.empty())
        node >> values;
    if (sum.size() < values.size())
        sum.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        sum[i] += values[i];
}

// Every part parsed and its trees written again: any layout.
std::string mergeForestNodes(std::vector<std::string>& parts)
{
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    out.startWriteStruct("my_model", cv::FileNode::MAP);
    int totalTrees = 0;
    double oobSum = 0;
    std::vector<float> importance;
    for (size_t t = 0; t < parts.size(); ++t) {
        cv::FileStorage in(parts[t], cv::FileStorage::READ | cv::FileStorage::MEMORY);
        cv::FileNode forest = in["my_model"];
        totalTrees += static_cast<int>(forest["ntrees"]);
        oobSum += static_cast<float>(forest["oob_error"]);
        addFloats(forest["var_importance"], importance);
        if (t == 0) {
            for (cv::FileNodeIterator it = forest.begin(); it != forest.end(); ++it) {
                cv::FileNode child = *it;
                const std::string name = child.name();
                if (name != "trees" && name != "ntrees" && name != "oob_error" && name != "var_importance")
                    copyNode(child, out, name, false);
            }
            out.startWriteStruct("trees", cv::FileNode::SEQ);
        }
        cv::FileNode trees = forest["trees"];
        for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it)
            copyNode(*it, out, std::string(), false);
        in.release();
        std::string().swap(parts[t]);
    }
    if (!parts.empty())
        out.endWriteStruct();
    cv::write(out, "oob_error", totalTrees ? oobSum / totalTrees : 0.0);
    cv::write(out, "ntrees", totalTrees);
    cv::write(out, "var_importance", importance);
    out.endWriteStruct();
    return out.releaseAndGetString();
}

// The value after "KEY:" on the forest's line of that key before `limit`,
// or null.
const char* forestValue(const std::string& text, int indent, const char* key, size_t limit)
{
    const std::string line = "\n" + std::string(static_cast<size_t>(indent), ' ') + key + ":";
    const size_t at = text.find(line);
    if (at == std::string::npos || at >= limit)
        return nullptr;
    return text.c_str() + at + line.size();
}

}  // namespace

bool findForestLayout(const std::string& text, ForestTextLayout& layout)
{
    const std::string head = "\nmy_model:\n";
    size_t at = text.find(head);
    if (at == std::string::npos)
        return false;
    at += head.size();
    const size_t keys = text.find_first_not_of(' ', at);
    if (keys == std::string::npos || keys == at)
        return false;
    layout.indent = static_cast<int>(keys - at);
    const std::string trees = "\n" + std::string(static_cast<size_t>(layout.indent), ' ') + "trees:\n";
    at = text.find(trees);
    if (at == std::string::npos)
        return false;
    layout.trees = at + 1;
    layout.body = at + trees.size();
    // Every later line deeper than the forest's keys.
    for (size_t line = layout.body; line < text.size();) {
        const size_t first = text.find_first_not_of(' ', line);
        if (first == std::string::npos)
            break;
        if (text[first] != '\n' && first - line <= static_cast<size_t>(layout.indent))
            return false;
        const size_t nl = text.find('\n', first);
        line = nl == std::string::npos ? text.size() : nl + 1;
    }
    const char* oob = forestValue(text, layout.indent, "oob_error", layout.trees);
    const char* ntrees = forestValue(text, layout.indent, "ntrees", layout.trees);
    if (!oob || !ntrees)
        return false;
    char* end = nullptr;
    layout.oobError = static_cast<float>(std::strtod(oob, &end));
    if (end == oob || (*end != '\n' && *end != ' '))
        return false;
    layout.ntrees = static_cast<int>(std::strtol(ntrees, &end, 10));
    if (end == ntrees || *end != '\n')
        return false;
    layout.importance.clear();
    if (const char* list = forestValue(text, layout.indent, "var_importance", layout.trees)) {
        while (*list == ' ')
            ++list;
        if (*list != '[')
            return false;
        for (++list;;) {
            while (*list == ' ' || *list == '\n' || *list == ',')
                ++list;
            if (*list == ']')
                break;
            const double value = std::strtod(list, &end);
            if (end == list)
                return false;
            layout.importance.push_back(static_cast<float>(value));
            list = end;
        }
    }
    return true;
}

void ForestTotals::add(const ForestTextLayout& layout)
{
    trees += layout.ntrees;
    oobSum += layout.oobError;
    if (importance.size() < layout.importance.size())
        importance.resize(layout.importance.size());
    for (size_t i = 0; i < layout.importance.size(); ++i)
        importance[i] += layout.importance[i];
}

std::string joinedForestHead(const std::string& head, const ForestTotals& totals, int indent)
{
    cv::FileStorage in(head, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    cv::FileNode forest = in["my_model"];
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    out.startWriteStruct("my_model", cv::FileNode::MAP);
    for (cv::FileNodeIterator it = forest.begin(); it != forest.end(); ++it) {
        cv::FileNode child = *it;
        const std::string name = child.name();
        if (name != "trees" && name != "ntrees" && name != "oob_error" && name != "var_importance")
            copyNode(child, out, name, false);
    }
    cv::write(out, "oob_error", totals.trees ? totals.oobSum / totals.trees : 0.0);
    cv::write(out, "ntrees", totals.trees);
    cv::write(out, "var_importance", totals.importance);
    out.endWriteStruct();
    std::string text = out.releaseAndGetString();
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    text.append(static_cast<size_t>(indent), ' ');
    text.append("trees:\n");
    return text;
}

std::string mergeForestTexts(std::vector<std::string>& parts)
{
    // The trees are spliced as text: parsing every part and writing its
    // nodes again took most of the join, and the parsed parts most of the
    // training's memory at its end.
    std::vector<ForestTextLayout> layouts(parts.size());
    size_t bodies = 0;
    for (size_t t = 0; t < parts.size(); ++t) {
        if (!findForestLayout(parts[t], layouts[t]) || layouts[t].indent != layouts[0].indent)
            return mergeForestNodes(parts);
        bodies += parts[t].size() - layouts[t].body;
    }
    if (parts.empty())
        return mergeForestNodes(parts);
    ForestTotals totals;
    for (const ForestTextLayout& layout : layouts)
        totals.add(layout);
    // The forest's other keys from part 0, written by OpenCV as before.
    std::string text = joinedForestHead(parts[0].substr(0, layouts[0].trees), totals, layouts[0].indent);
    text.reserve(text.size() + bodies + parts.size());
    for (size_t t = 0; t < parts.size(); ++t) {
        text.append(parts[t], layouts[t].body, std::string::npos);
        if (text.back() != '\n')
            text.push_back('\n');
        std::string().swap(parts[t]);
    }
    return text;
}

namespace {

// The share of votes for label 1 of `count` rows, row k's values at
// rowOf(k).
template <typename RowOf>
void batchProbabilities(const cv::ml::RTrees& forest, int width, size_t count, float* probs, RowOf rowOf)
{
    if (count == 0)
        return;
    cv::Mat batch(static_cast<int>(count), width, CV_32F);
    for (size_t k = 0; k < count; ++k)
        std::memcpy(batch.ptr(static_cast<int>(k)), rowOf(k), static_cast<size_t>(width) * sizeof(float));
    cv::Mat votes;
    forest.getVotes(batch, votes, 0);
    const float trees = static_cast<float>(forest.getRoots().size());
    int column = -1;
    for (int c = 0; c < votes.cols; ++c)
        if (votes.at<int>(0, c) == 1)
            column = c;
    for (size_t k = 0; k < count; ++k)
        probs[k] = column < 0 ? 0.0f : static_cast<float>(votes.at<int>(static_cast<int>(k) + 1, column)) / trees;
}

}  // namespace

void forestProbabilities(const cv::ml::RTrees& forest, const cv::Mat& samples, const int* rows, size_t count,
                         float* probs)
{
    batchProbabilities(forest, samples.cols, count, probs,
                       [&samples, rows](size_t k) { return samples.ptr<float>(rows[k]); });
}

void forestProbabilities(const cv::ml::RTrees& forest, const ClassRows& samples, const int* rows, size_t count,
                         float* probs)
{
    batchProbabilities(forest, static_cast<int>(samples.width), count, probs,
                       [&samples, rows](size_t k) { return samples.row(static_cast<size_t>(rows[k])); });
}

std::vector<float> cutoffGrid()
{
    std::vector<float> grid;
    for (float c = 0.02f; static_cast<double>(c) <= 0.98; c = static_cast<float>(static_cast<double>(c) + 0.02))
        grid.push_back(c);
    return grid;
}

float Confusion::youden() const
{
    const float sensitivity = static_cast<float>(tp) / static_cast<float>(tp + fn);
    const float specificity = static_cast<float>(tn) / static_cast<float>(tn + fp);
    return sensitivity + specificity - 1.0f;
}

Confusion confusionAt(const std::vector<float>& probs, const std::vector<int32_t>& truth, float cutoff)
{
    Confusion c;
    for (size_t k = 0; k < probs.size(); ++k) {
        const bool predicted = probs[k] > cutoff;
        const bool actual = truth[k] == 1;
        if (predicted)
            ++(actual ? c.tp : c.fp);
        else
            ++(actual ? c.fn : c.tn);
    }
    return c;
}

float chooseCutoff(const std::vector<float>& cutoffs, const std::vector<float>& scores)
{
    float best = 0, chosen = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            chosen = cutoffs[i];
        }
    }
    return chosen;
}
