/*
 * Turns VCF lines into training rows: the feature expressions of a line's class are evaluated into
 * a flat block of doubles, and the label comes from comparing the line with the truth line held
 * for its pair. Lines enter through addLine, leave a clone through makeResult and reach the master
 * through mergeResult or adoptResult, which queue them as parts until rows joins them. Clones
 * share the compiled expressions but own their slots and rows, and the truth slots carry over from
 * line to line until reset.
 */
#include "algo/model/ml/trainingrows.h"

#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "algo/model/ml/variantexpression.h"
#include "readdata/vcf/vcfline.h"

namespace {

// The joined rows are written once into fresh memory, whose pages a virtual
// machine faults in slowly one at a time: ask for huge pages first (a hint,
// ignored where the system has none).
void askHugePagesForRows(const void* data, size_t bytes)
{
    if (bytes < (8u << 20))
        return;
    // madvise wants a page-aligned start, and the edge pages may hold other data, so the range
    // shrinks inwards: with 4096-byte pages, data at 5000 begins at 8192.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// Keeps width and the vectors' capacity, so a clone refills the same room in its next shard.
void ClassRows::clear()
{
    values.clear();
    labels.clear();
}

void ClassRows::append(const ClassRows& other)
{
    values.insert(values.end(), other.values.begin(), other.values.end());
    labels.insert(labels.end(), other.labels.begin(), other.labels.end());
}

int trainingClassOf(const char* ref, const char* alt)
{
    return std::strlen(ref) == 1 && std::strlen(alt) == 1 && std::strcmp(alt, ".") != 0 ? 0 : 1;
}

int64_t TNModelTrain::Rows::memoryFootprint() const
{
    // Counts capacity rather than size, since that is the memory really held.
    int64_t bytes = sizeof *this;
    for (const ClassRows& c : classes)
        bytes += static_cast<int64_t>(c.values.capacity() * sizeof(double) + c.labels.capacity() * sizeof(int32_t));
    return bytes;
}

TNModelTrain::TNModelTrain(const std::vector<TrainingSource>& sources, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
{
    // Inputs are compiled in source order, two lists apiece, so pair p lands at 2p (SNP) and 2p +
    // 1 (INDEL), where addLine looks. This relies on the sources being ordered by pair.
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

// The clone's constructor: the compiled lists are shared, while slots and rows start empty.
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
    // An even tag is a truth line. It replaces the one held before and gives no row of its own.
    if (tag % 2 == 0) {
        slot.held = true;
        slot.label = 1;
        slot.start = line.pos;
        slot.end = line.end;
        slot.ref.assign(ref);
        slot.alt.assign(alt);
        return;
    }
    // The pair's first list plus the class: tag 5 is the input of pair 2, so an INDEL uses list 5
    // / 2 * 2 + 1 = 5.
    const int c = trainingClassOf(ref, alt);
    (*expressions)[static_cast<size_t>(tag / 2 * 2 + c)]->evaluator->evaluate(line, values);
    ClassRows& rows = collected.classes[c];
    rows.values.insert(rows.values.end(), values.begin(), values.end());
    // Both ranges are half-open: a truth at 100 to 101 overlaps an input at 100 to 101, but not
    // one starting at 101. The texts must be equal too, so the same change written differently
    // gets label 0.
    const bool match = slot.held && line.pos < slot.end && slot.start < line.end && slot.ref == ref && slot.alt == alt;
    rows.labels.push_back(match ? slot.label : 0);
}

// On the master this also drops merged rows and waiting parts, so it belongs before the first
// merge.
void TNModelTrain::reset()
{
    for (ClassRows& c : collected.classes)
        c.clear();
    parts.clear();
    for (TruthSlot& slot : slots)
        slot = TruthSlot();
}

VariantModel::Result* TNModelTrain::makeResult()
{
    // The caller owns the result. Copying into fresh vectors leaves the clone's larger buffers in
    // place.
    Rows* out = new Rows;
    for (int c = 0; c < 2; ++c) {
        ClassRows& from = collected.classes[c];
        out->classes[c].width = widths[c];
        out->classes[c].values.assign(from.values.begin(), from.values.end());
        out->classes[c].labels.assign(from.labels.begin(), from.labels.end());
        from.clear();
    }
    return out;
}

void TNModelTrain::mergeResult(const Result* result)
{
    const Rows* rows = dynamic_cast<const Rows*>(result);
    if (!rows)
        return;
    // The result is const and stays the caller's, hence the copy.
    std::unique_ptr<Rows> copy(new Rows);
    for (int c = 0; c < 2; ++c)
        copy->classes[c] = rows->classes[c];
    parts.push_back(std::move(copy));
}

void TNModelTrain::adoptResult(std::unique_ptr<Result> result)
{
    // The type check lets rows cast parts statically; a result of another type is destroyed on
    // return.
    if (dynamic_cast<const Rows*>(result.get()))
        parts.push_back(std::move(result));
}

// Although const, this joins into mutable members, so it must not run beside another call or a
// merge. Rows merged after a join are appended by the next call, which can move the data an
// earlier reference led to.
const ClassRows& TNModelTrain::rows(int c) const
{
    if (parts.empty())
        return collected.classes[c];
    // Sized once; each part is let go as soon as it is copied, so the join
    // holds at most one part beside the rows.
    for (int k = 0; k < 2; ++k) {
        // Rows from an earlier join count as well, since the parts are appended behind them.
        size_t values = collected.classes[k].values.size(), labels = collected.classes[k].labels.size();
        for (const auto& part : parts) {
            values += static_cast<const Rows&>(*part).classes[k].values.size();
            labels += static_cast<const Rows&>(*part).classes[k].labels.size();
        }
        collected.classes[k].values.reserve(values);
        collected.classes[k].labels.reserve(labels);
        // The hint must follow reserve, which fixes the address, and precede the appends, which
        // touch the new pages.
        askHugePagesForRows(collected.classes[k].values.data(), values * sizeof(double));
    }
    for (auto& part : parts) {
        for (int k = 0; k < 2; ++k)
            collected.classes[k].append(static_cast<const Rows&>(*part).classes[k]);
        // Released only after both classes have been copied out of it.
        part.reset();
    }
    parts.clear();
    return collected.classes[c];
}
