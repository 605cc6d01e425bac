/*
 * Adds up read, base and quality totals and prints them as a single table line. handleRead keeps
 * raw sums, merge adds those of the shards, and finalize turns them into the mean length and the
 * two yields just before rendering. The constructor reads the two inclusion options and passes
 * them to the metrics through the factory.
 */
#include "algo/metrics/qualityyield.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

const OptionEntry qualityYieldOptions[] = {
    {"include_secondary", 1, 0, "include bases from secondary alignments in metrics (default: false)"},
    {"include_supplementary", 1, 0, "include bases from supplementary alignments in metrics (default: false)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield");

}  // namespace

void QualityYieldMetrics::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    if ((read.flag & BAM_FSECONDARY) && !switches->includeSecondary)
        return;
    if ((read.flag & BAM_FSUPPLEMENTARY) && !switches->includeSupplementary)
        return;
    // Each PF column repeats its plain column for reads without the QC-fail flag, so it cannot
    // exceed it.
    bool pf = !(read.flag & BAM_FQCFAIL);
    int64 length = read.length;
    values[TOTAL_READS] += 1;
    values[TOTAL_BASES] += length;
    if (pf) {
        values[PF_READS] += 1;
        values[PF_BASES] += length;
    }
    const uint8_t* q = read.quals();
    // A read stored without qualities has none to count.
    if (length == 0 || !q || read.storedWithoutQuals())
        return;
    int64 sum = 0, q20 = 0, q30 = 0;
    for (int64 i = 0; i < length; ++i) {
        unsigned v = q[i];
        // Each comparison adds 0 or 1. Qualities 10, 20 and 35 give a sum of 65, two bases for Q20
        // and one for Q30.
        sum += v;
        q20 += v >= 20;
        q30 += v >= 30;
    }
    // Stays an undivided sum of qualities until finalize.
    values[Q20_EQUIVALENT_YIELD] += sum;
    values[Q20_BASES] += q20;
    values[Q30_BASES] += q30;
    if (pf) {
        values[PF_Q20_EQUIVALENT_YIELD] += sum;
        values[PF_Q20_BASES] += q20;
        values[PF_Q30_BASES] += q30;
    }
}

void QualityYieldMetrics::merge(const ReadMetrics& other)
{
    const QualityYieldMetrics& o = dynamic_cast<const QualityYieldMetrics&>(other);
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        // The mean length is derived from the merged totals in finalize; adding up means would be
        // meaningless.
        if (c != READ_LENGTH)
            values[c] += o.values[c];
    }
}

void QualityYieldMetrics::reset()
{
    memset(values, 0, sizeof values);
}

void QualityYieldMetrics::finalize()
{
    // Integer division drops the fraction: 301 bases in 2 reads give 150. A run without reads
    // gives 0 instead of dividing by zero.
    values[READ_LENGTH] = values[TOTAL_READS] ? values[TOTAL_BASES] / values[TOTAL_READS] : 0;
    // Dividing only after all merges keeps the remainders: shard sums of 30 and 30 give 60 / 20 =
    // 3, while dividing each first would give 1 + 1 = 2. A second call would divide again.
    values[Q20_EQUIVALENT_YIELD] /= 20;
    values[PF_Q20_EQUIVALENT_YIELD] /= 20;
}

void QualityYieldMetrics::titles(std::vector<std::string>& out) const
{
    // The names must follow the Column enum, since lines prints the values by index.
    out.assign(1, "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                  "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::lines(std::vector<std::vector<std::string>>& out) const
{
    std::string line;
    char cell[32];
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        snprintf(cell, sizeof cell, "%" PRId64 "\t", values[c]);
        line += cell;
    }
    out.assign(1, std::vector<std::string>(1, line));
}

QualityYield::QualityYield(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(qualityYieldOptions);
    if (printHelp("qy_metrics.txt", &parser))
        return;
    QualityYieldSwitches switches;
    int first = parseMetricOptions(parser, argc, argv, name, ": unknown option", false,
                                   [&](const char* option, const char* value) {
                                       bool on = parseTrueFalse(name, option, value);
                                       // The option table has just two names, so the else branch
                                       // can only mean include_supplementary. A third option needs
                                       // its own test here.
                                       if (!strcmp(option, "include_secondary"))
                                           switches.includeSecondary = on;
                                       else
                                           switches.includeSupplementary = on;
                                   });
    openOutput(argc, argv, first);
    // The factory copies the local switches and its metrics point at that copy, so this must come
    // after the options are parsed.
    addMetric(new QualityYieldMetricsBuilder(switches));
}
