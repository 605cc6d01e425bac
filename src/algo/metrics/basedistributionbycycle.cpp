/*
 * Tallies, per sequencing cycle and read end, how many stored bases fall in each of five letter
 * classes, and prints the tallies as percentages. The constructor turns the options into switches
 * and hands them to a metrics factory. handleRead filters a read and adds its bases, merge adds
 * the tallies of another object, and lines turns counts into rows through addEnd. The vectors of
 * both ends share one length, which grow maintains and the other methods rely on.
 */
#include "algo/metrics/basedistributionbycycle.h"

#include <cstdio>
#include <cstring>

#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

const OptionEntry baseDistributionOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only (default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only (default: false)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle");

// Letter to class: A, C, G, T either case; anything else is N.
struct LetterClasses {
    uint8_t of[256];
    LetterClasses()
    {
        // memset can fill the table because its entries are single bytes.
        memset(of, BaseDistributionByCycleMetrics::N, sizeof of);
        const char* letters = "ACGT";
        for (int k = 0; k < 4; ++k) {
            // The enum numbers A, C, G, T as 0 to 3, so the index into the string is also the
            // class.
            of[static_cast<uint8_t>(letters[k])] = static_cast<uint8_t>(k);
            // In ASCII a lower case letter lies 32 above its upper case: 'A' is 65, 'a' is 97.
            of[static_cast<uint8_t>(letters[k] + 32)] = static_cast<uint8_t>(k);
        }
    }
};
const LetterClasses letterClasses;

}  // namespace

// Extends the vectors of both ends together, so totals[0].size() speaks for all of them. After a
// 100-base read, a 150-base read adds 50 zeroed cycles and a later 80-base read changes nothing.
void BaseDistributionByCycleMetrics::grow(size_t cycles)
{
    if (cycles <= totals[0].size())
        return;
    for (int e = 0; e < 2; ++e) {
        for (std::vector<int64>& v : counts[e])
            v.resize(cycles, 0);
        totals[e].resize(cycles, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    uint16_t flag = read.flag;
    if ((switches->pfReadsOnly && (flag & BAM_FQCFAIL)) || (switches->alignedReadsOnly && (flag & BAM_FUNMAP)) ||
        (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
        return;
    // A read with no stored bases still counts here, though it adds to no cycle.
    ++reads;
    size_t length = static_cast<size_t>(read.length);
    grow(length);
    if (length == 0)
        return;
    // Both flags are required: a read marked as second but not as paired goes to end 0.
    int end = (flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2) ? 1 : 0;
    // These pointers are taken after grow, since a resize may move the storage.
    int64* byClass[CLASS_COUNT];
    for (int k = 0; k < CLASS_COUNT; ++k)
        byClass[k] = counts[end][k].data();
    int64* total = totals[end].data();
    const uint8_t* bases = reinterpret_cast<const uint8_t*>(read.bases());
    bool reverse = flag & BAM_FREVERSE;
    for (size_t i = 0; i < length; ++i) {
        // For a reverse read of length 5, stored base 0 belongs to cycle 4 and base 4 to cycle 0.
        size_t cycle = reverse ? length - 1 - i : i;
        ++byClass[letterClasses.of[bases[i]]][cycle];
        ++total[cycle];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other)
{
    // The reference cast throws std::bad_cast if the other object is of another type.
    const BaseDistributionByCycleMetrics& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    reads += o.reads;
    size_t n = o.totals[0].size();
    // Growing first makes room for all n cycles; if this object is already longer, its extra
    // cycles stay as they are.
    grow(n);
    for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < CLASS_COUNT; ++k)
            for (size_t c = 0; c < n; ++c)
                counts[e][k][c] += o.counts[e][k][c];
        for (size_t c = 0; c < n; ++c)
            totals[e][c] += o.totals[e][c];
    }
}

void BaseDistributionByCycleMetrics::reset()
{
    reads = 0;
    for (int e = 0; e < 2; ++e) {
        for (std::vector<int64>& v : counts[e])
            v.clear();
        totals[e].clear();
    }
}

void BaseDistributionByCycleMetrics::titles(std::vector<std::string>& out) const
{
    out.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::addEnd(int end, int readEnd, size_t cycles, std::vector<std::string>& table) const
{
    // With 100 cycles, the second end is numbered 101 to 200.
    size_t first = end == 0 ? 1 : cycles + 1;
    char line[256];
    for (size_t c = 0; c < cycles; ++c) {
        // A cycle only the other end reached divides 0 by 0: NaN.
        double total = static_cast<double>(totals[end][c]);
        double pct[CLASS_COUNT];
        for (int k = 0; k < CLASS_COUNT; ++k)
            pct[k] = 100.0 * static_cast<double>(counts[end][k][c]) / total;
        snprintf(line, sizeof line, "%d\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t", readEnd, static_cast<long>(first + c), pct[A],
                 pct[C], pct[G], pct[T], pct[N]);
        table.push_back(line);
    }
}

void BaseDistributionByCycleMetrics::lines(std::vector<std::vector<std::string>>& out) const
{
    out.assign(1, std::vector<std::string>());
    size_t n = totals[0].size();
    addEnd(0, 1, n, out[0]);
    // Without a single second-read base the second block is left out, rather than printed as rows
    // of NaN.
    bool anySecond = false;
    for (int64 t : totals[1])
        anySecond |= t > 0;
    if (anySecond)
        addEnd(1, 2, n, out[0]);
}

int64 BaseDistributionByCycleMetrics::size() const
{
    // Capacity, not length, is what the vectors really occupy.
    size_t cells = 0;
    for (int e = 0; e < 2; ++e) {
        for (const std::vector<int64>& v : counts[e])
            cells += v.capacity();
        cells += totals[e].capacity();
    }
    return static_cast<int64>(sizeof(*this) + cells * sizeof(int64));
}

BaseDistributionByCycle::BaseDistributionByCycle(AlgoSettings* settings, int argc, char** argv)
    : ReadMetricsAlgo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(baseDistributionOptions);
    if (printHelp("bd_metrics.txt", &parser))
        return;
    BaseDistributionSwitches switches;
    int first = parseMetricOptions(parser, argc, argv, name, ": unknown option", false,
                                   [&](const char* option, const char* value) {
                                       bool on = parseTrueFalse(name, option, value);
                                       if (!strcmp(option, "aligned_reads_only"))
                                           switches.alignedReadsOnly = on;
                                       else
                                           switches.pfReadsOnly = on;
                                   });
    openOutput(argc, argv, first);
    addMetric(new BaseDistributionByCycleMetricsBuilder(switches));
}
