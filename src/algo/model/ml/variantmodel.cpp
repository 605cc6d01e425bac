/*
 * Scores VCF lines through a shared model set and tallies how many pass. makeResult copies the
 * tally without clearing it, so reset must run between shards or mergeResult would add earlier
 * counts again.
 */
#include "algo/model/ml/variantmodel.h"

#include <cstdio>

#include "algo/model/ml/tnmodel.h"
#include "readdata/vcf/vcfrecord.h"

TNModelApply::TNModelApply(std::shared_ptr<const TNModel> m) : model(std::move(m)) {}

VariantModel* TNModelApply::clone() const
{
    // The clone starts with zero counts, so merging its result never repeats the parent's.
    return new TNModelApply(model);
}

bool TNModelApply::apply(const VCFLine& line, VCFRecord& record)
{
    model->apply(line, record);
    const bool rejected = record.hasFilter("MLrejected");
    // Three lines with one rejected leave positives 2 and total 3, reported as 0.666667.
    if (!rejected)
        ++tally.positives;
    ++tally.total;
    return rejected;
}

void TNModelApply::reset()
{
    tally = Counts();
}

VariantModel::Result* TNModelApply::makeResult()
{
    return new Counts(tally);
}

void TNModelApply::mergeResult(const Result* result)
{
    // The cast yields null for a null pointer and for another Result type alike, so one test
    // covers both.
    const Counts* counts = dynamic_cast<const Counts*>(result);
    if (!counts)
        return;
    tally.positives += counts->positives;
    tally.total += counts->total;
}

std::string TNModelApply::summary() const
{
    // The rate of the summed counts, as a 32-bit float; no record at all is
    // a rate of 0, not 0 / 0.
    const float rate = tally.total == 0 ? 0.0f : static_cast<float>(static_cast<double>(tally.positives) / tally.total);
    char text[160];
    snprintf(text, sizeof text, "Total predicted positive cases: %lld, out of total %lld records. The rate is %f",
             static_cast<long long>(tally.positives), static_cast<long long>(tally.total), static_cast<double>(rate));
    return text;
}
