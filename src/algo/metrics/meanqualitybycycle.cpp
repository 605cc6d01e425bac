/*
 * Averages base qualities by sequencing cycle, keeping first and second reads apart. handleRead
 * adds each quality to a sum and a count for its cycle, and merge adds those of another metric;
 * the division waits until lines prints, so partial results combine exactly as counts do. The
 * original-quality form shares the class but only counts reads.
 */
#include "algo/metrics/meanqualitybycycle.h"

#include <cstdio>

#include "algo/metrics/metricsetup.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle");

}  // namespace

// Lengthens the four vectors together and does not shorten them, so one index is valid in all of
// them; new cycles start at 0.
void MeanQualityByCycleMetric::grow(size_t cycles)
{
    if (cycles <= firstSums.size())
        return;
    firstSums.resize(cycles, 0.0);
    secondSums.resize(cycles, 0.0);
    firstCounts.resize(cycles, 0);
    secondCounts.resize(cycles, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    if (switches->ignores(read.flag))
        return;
    ++reads;
    if (switches->oqForm)
        return;
    size_t length = static_cast<size_t>(read.length);
    // Done before the quality check, so a read without qualities still counts towards the longest
    // length, and with it the cycle where second reads start.
    grow(length);
    const uint8_t* q = read.quals();
    // A read stored without qualities has none to add.
    if (length == 0 || !q || read.storedWithoutQuals())
        return;
    // Both flags are required: an unpaired read marked as second still counts as a first read.
    bool second = (read.flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2);
    double* sums = second ? secondSums.data() : firstSums.data();
    int64* counts = second ? secondCounts.data() : firstCounts.data();
    // BAM stores a reverse-strand read in reference direction, so its first stored quality belongs
    // to the last cycle: in a read of 100 bases, q[0] goes to index 99. The early return for
    // length 0 keeps `length - 1` from wrapping.
    if (read.flag & BAM_FREVERSE) {
        for (size_t i = 0, c = length - 1; i < length; ++i, --c) {
            sums[c] += q[i];
            ++counts[c];
        }
    } else {
        for (size_t i = 0; i < length; ++i) {
            sums[i] += q[i];
            ++counts[i];
        }
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other)
{
    const MeanQualityByCycleMetric& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    reads += o.reads;
    // After this our vectors are at least as long as the other's, so the loop runs over the
    // other's length only; longer ones of ours keep their tail.
    grow(o.firstSums.size());
    for (size_t i = 0; i < o.firstSums.size(); ++i) {
        firstSums[i] += o.firstSums[i];
        secondSums[i] += o.secondSums[i];
        firstCounts[i] += o.firstCounts[i];
        secondCounts[i] += o.secondCounts[i];
    }
}

void MeanQualityByCycleMetric::reset()
{
    reads = 0;
    firstSums.clear();
    secondSums.clear();
    firstCounts.clear();
    secondCounts.clear();
}

void MeanQualityByCycleMetric::titles(std::vector<std::string>& out) const
{
    out.assign(1, switches->oqForm ? "" : "CYCLE\tMEAN_QUALITY\t");
}

void MeanQualityByCycleMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    out.assign(1, std::vector<std::string>());
    if (switches->oqForm)
        return;
    std::vector<std::string>& table = out[0];
    size_t n = firstSums.size();
    char line[64];
    // A cycle no read of its end reached divides 0 by 0 and prints NaN.
    for (size_t c = 0; c < n; ++c) {
        snprintf(line, sizeof line, "%d\t%lf\t", static_cast<int>(c + 1), firstSums[c] / firstCounts[c]);
        table.push_back(line);
    }
    // Without a single second-read quality the whole second half is dropped, rather than printed
    // as NaN rows.
    bool anySecond = false;
    for (int64 count : secondCounts)
        anySecond |= count > 0;
    if (!anySecond)
        return;
    for (size_t c = 0; c < n; ++c) {
        // Second reads continue the numbering: with n = 100 their first cycle prints as 101.
        snprintf(line, sizeof line, "%d\t%lf\t", static_cast<int>(n + c + 1), secondSums[c] / secondCounts[c]);
        table.push_back(line);
    }
}

int64 MeanQualityByCycleMetric::size() const
{
    // Uses capacity, not size, because reserved but unused elements take memory too.
    return static_cast<int64>(sizeof(*this) + (firstSums.capacity() + secondSums.capacity()) * sizeof(double) +
                              (firstCounts.capacity() + secondCounts.capacity()) * sizeof(int64));
}

MeanQualityByCycle::MeanQualityByCycle(AlgoSettings* settings, int argc, char** argv)
    : ReadMetricsAlgo(settings, argv[0])
{
    if (printHelp("mq_metrics.txt", nullptr))
        return;
    // No options: every word after the name is an argument.
    openOutput(argc, argv, 1);
    addMetric(new MeanQualityByCycleMetricBuilder(QualityMetricSwitches::form(false)));
    addMetric(new MeanQualityByCycleMetricBuilder(QualityMetricSwitches::form(true)));
}
