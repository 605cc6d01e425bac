/*
 * Collects feature rows and labels for the forests in blocks of up to 512 rows that are handed on
 * by pointer. addLine stores a truth line in its pair's slot and turns an input line into one row
 * labelled against that slot. makeResult moves a clone's blocks out, and adoptResult or
 * mergeResult appends them to the master's rows. reset has to run before each shard, because
 * makeResult leaves the truth slots filled.
 */
#include "algo/model/opencv/trainingrows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/model/ml/tnmodel.h"
#include "algo/model/ml/variantexpression.h"
#include "readdata/vcf/vcfline.h"

const float* ClassRows::row(size_t i) const
{
    // Blocks taken from shards may be short, so i / 512 would not find the block; the last start
    // not above i does. With starts 0, 512 and 600, row 599 is row 87 of block 1. i must be below
    // size().
    const size_t b = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
    return blocks[b].values.get() + (i - starts[b]) * width;
}

int32_t ClassRows::label(size_t i) const
{
    const size_t b = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
    return blocks[b].labels[i - starts[b]];
}

std::vector<int32_t> ClassRows::labels() const
{
    std::vector<int32_t> out;
    out.reserve(count);
    for (const Block& block : blocks)
        out.insert(out.end(), block.labels.get(), block.labels.get() + block.rows);
    return out;
}

// The returned values are uninitialised, so the caller has to write all width of them. A trimmed
// block counts as full, so the next row opens a new one.
float* ClassRows::addRow(int32_t label)
{
    if (blocks.empty() || blocks.back().rows == blocks.back().capacity) {
        Block block;
        block.capacity = blockRows;
        block.values.reset(new float[blockRows * width]);
        block.labels.reset(new int32_t[blockRows]);
        starts.push_back(count);
        blocks.push_back(std::move(block));
    }
    Block& block = blocks.back();
    block.labels[block.rows] = label;
    ++count;
    return block.values.get() + block.rows++ * width;
}

void ClassRows::trim()
{
    if (blocks.empty() || blocks.back().rows == blocks.back().capacity)
        return;
    Block& block = blocks.back();
    if (block.rows == 0) {
        blocks.pop_back();
        starts.pop_back();
        return;
    }
    // For 700 rows the second block shrinks from 512 rows to 188; starts and count stay valid
    // because no row changes its index.
    std::unique_ptr<float[]> values(new float[block.rows * width]);
    std::unique_ptr<int32_t[]> labels(new int32_t[block.rows]);
    std::memcpy(values.get(), block.values.get(), block.rows * width * sizeof(float));
    std::memcpy(labels.get(), block.labels.get(), block.rows * sizeof(int32_t));
    block.values = std::move(values);
    block.labels = std::move(labels);
    block.capacity = block.rows;
}

void ClassRows::clear()
{
    // Swapping with empty vectors also gives their capacity back, so bytes() falls to 0. width is
    // kept for the rows that follow.
    std::vector<Block>().swap(blocks);
    std::vector<size_t>().swap(starts);
    count = 0;
}

void ClassRows::take(ClassRows& other)
{
    for (size_t b = 0; b < other.blocks.size(); ++b) {
        // An empty block would give two blocks the same start.
        if (other.blocks[b].rows == 0)
            continue;
        starts.push_back(count);
        count += other.blocks[b].rows;
        blocks.push_back(std::move(other.blocks[b]));
    }
    other.clear();
}

// Repacks the rows through addRow, so short blocks are filled up again. Both sides need the same
// width.
void ClassRows::copyFrom(const ClassRows& other)
{
    for (const Block& from : other.blocks) {
        for (size_t r = 0; r < from.rows; ++r)
            std::memcpy(addRow(from.labels[r]), from.values.get() + r * width, width * sizeof(float));
    }
}

int64_t ClassRows::bytes() const
{
    int64_t total = static_cast<int64_t>(blocks.capacity() * sizeof(Block) + starts.capacity() * sizeof(size_t));
    for (const Block& block : blocks)
        total += static_cast<int64_t>(block.capacity * (width * sizeof(float) + sizeof(int32_t)));
    return total;
}

int trainingClassOf(const char* ref, const char* alt)
{
    return std::strlen(ref) == 1 && std::strlen(alt) == 1 && std::strcmp(alt, ".") != 0 ? 0 : 1;
}

int64_t TNModelTrain::Rows::memoryFootprint() const
{
    int64_t bytes = sizeof *this;
    for (const ClassRows& c : classes)
        bytes += c.bytes();
    return bytes;
}

TNModelTrain::TNModelTrain(const std::vector<TrainingSource>& sources, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
{
    // Each input file appends its SNP list, then its INDEL list, so pair p's are at 2p and 2p + 1,
    // where addLine looks. This relies on the sources coming in pair order.
    std::shared_ptr<ExpressionList> compiled(new ExpressionList);
    for (const TrainingSource& source : sources) {
        if (source.label != 0)
            continue;
        try {
            compiled->emplace_back(new VariantExpression(*source.header, snpFeatures));
            compiled->emplace_back(new VariantExpression(*source.header, indelFeatures));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) +
                                     ". Please use Tarvesim Somalux tumor/normal vcf as input.");
        }
    }
    expressions = compiled;
    slots.resize(sources.size() / 2);
    widths[0] = snpFeatures.size();
    widths[1] = indelFeatures.size();
    for (int c = 0; c < 2; ++c)
        collected.classes[c].width = widths[c];
}

TNModelTrain::TNModelTrain(std::shared_ptr<const ExpressionList> e, size_t pairs, const size_t w[2])
    : expressions(std::move(e)), slots(pairs)
{
    for (int c = 0; c < 2; ++c) {
        widths[c] = w[c];
        collected.classes[c].width = w[c];
    }
}

VariantModel* TNModelTrain::clone() const
{
    return new TNModelTrain(expressions, slots.size(), widths);
}

void TNModelTrain::addLine(int tag, const VCFLine& line)
{
    TruthSlot& slot = slots[static_cast<size_t>(tag / 2)];
    const char* ref = line.getRef();
    const char* alt = line.getAlt();
    // Each truth record replaces the one before, even if that one still overlaps later input
    // lines.
    if (tag % 2 == 0) {
        slot.held = true;
        slot.label = 1;
        slot.start = line.pos;
        slot.end = line.end;
        slot.ref.assign(ref);
        slot.alt.assign(alt);
        return;
    }
    // For tag 3, the input of pair 1, the list index is 3 / 2 * 2 + c, so 2 or 3.
    const int c = trainingClassOf(ref, alt);
    (*expressions)[static_cast<size_t>(tag / 2 * 2 + c)]->evaluator->evaluate(line, values);
    // The ranges are half-open: a truth record from 99 to 100 overlaps an input record from 99 to
    // 100, but not one from 100 to 101.
    const bool match = slot.held && line.pos < slot.end && slot.start < line.end && slot.ref == ref && slot.alt == alt;
    float* row = collected.classes[c].addRow(match ? slot.label : 0);
    for (size_t j = 0; j < values.size(); ++j)
        row[j] = featureValue(values[j]);
}

void TNModelTrain::reset()
{
    for (ClassRows& c : collected.classes)
        c.clear();
    for (TruthSlot& slot : slots)
        slot = TruthSlot();
}

VariantModel::Result* TNModelTrain::makeResult()
{
    Rows* out = new Rows;
    for (int c = 0; c < 2; ++c) {
        out->classes[c].width = widths[c];
        // Trimmed first, so that the result's footprint counts no spare room.
        collected.classes[c].trim();
        out->classes[c].take(collected.classes[c]);
    }
    return out;
}

void TNModelTrain::mergeResult(const Result* result)
{
    if (const Rows* rows = dynamic_cast<const Rows*>(result))
        for (int c = 0; c < 2; ++c)
            collected.classes[c].copyFrom(rows->classes[c]);
}

// The blocks move to the master and the emptied Rows is freed on return. A null result adds
// nothing, as in mergeResult.
void TNModelTrain::adoptResult(std::unique_ptr<Result> result)
{
    if (Rows* rows = dynamic_cast<Rows*>(result.get()))
        for (int c = 0; c < 2; ++c)
            collected.classes[c].take(rows->classes[c]);
}
