/*
 * Builds a histogram of base qualities and prints one line for each value that occurred.
 * handleRead fills the table per shard, merge adds the tables up, and lines renders the sum. The
 * switches shared through the factory decide which reads and bases count and turn the
 * original-quality form into a metric that stays at zero.
 */
#include "algo/metrics/qualdistribution.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "algo/metrics/metricsetup.h"
#include "readdata/reads/read.h"

namespace {

TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution");

}  // namespace

void QualityDistributionMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    if (switches->ignores(read.flag) || switches->oqForm)
        return;
    // Counted before the quality checks, so readCount includes reads that add nothing to the
    // histogram.
    ++reads;
    const uint8_t* q = read.quals();
    // A read stored without qualities has none to count.
    if (read.length == 0 || !q || read.storedWithoutQuals())
        return;
    if (switches->countNoCalls) {
        for (int32 i = 0; i < read.length; ++i)
            ++histogram[q[i]];
        return;
    }
    // Bases come from BAM codes: the only no-call letter is "N".
    const char* bases = read.bases();
    for (int32 i = 0; i < read.length; ++i) {
        if (bases[i] != 'N')
            ++histogram[q[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other)
{
    const QualityDistributionMetric& o = dynamic_cast<const QualityDistributionMetric&>(other);
    reads += o.reads;
    for (int q = 0; q < 256; ++q)
        histogram[q] += o.histogram[q];
}

void QualityDistributionMetric::reset()
{
    reads = 0;
    memset(histogram, 0, sizeof histogram);
}

void QualityDistributionMetric::titles(std::vector<std::string>& out) const
{
    // One entry in either form, because tableCount is 1 and ReadMetricsAlgo::finish throws when
    // the sizes differ.
    out.assign(1, switches->oqForm ? "" : "QUALITY\tCOUNT_OF_Q\t");
}

void QualityDistributionMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    out.assign(1, std::vector<std::string>());
    if (switches->oqForm)
        return;
    char line[64];
    for (int q = 0; q < 128; ++q) {
        // Values that never occurred get no line; 12 bases of quality 30 print as "30\t12\t".
        if (histogram[q] > 0) {
            snprintf(line, sizeof line, "%d\t%" PRId64 "\t", q, histogram[q]);
            out[0].push_back(line);
        }
    }
}

QualDistribution::QualDistribution(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
{
    if (printHelp("qd_metrics.txt", nullptr))
        return;
    // No options: every word after the name is an argument.
    openOutput(argc, argv, 1);
    // The order of these calls is the order of the tables in the output. Each factory keeps its
    // own copy of the switches, so the temporaries may go.
    addMetric(new QualityDistributionMetricBuilder(QualityMetricSwitches::form(false)));
    addMetric(new QualityDistributionMetricBuilder(QualityMetricSwitches::form(true)));
}
