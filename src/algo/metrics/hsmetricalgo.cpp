/*
 * Reports how reads cover a set of target and bait intervals, adding a library size estimate and
 * coverage penalties to what TargetMetric counts. The constructor loads both interval lists,
 * checks them against the reference and stores their totals in a BaitDesign owned by the builder.
 * init then fills in the GC fraction of each target, and metrics made by create read that shared
 * design through pointers. finalize derives the ratios, which lines prints in the column order of
 * titles.
 */
#include "algo/metrics/hsmetricalgo.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <strings.h>

#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "base/inputfile.h"
#include "readdata/reference/fahandle.h"

namespace {

// The constructor's callback takes any name it does not test for as clip_overlapping_reads, so a
// new entry needs its own branch before that one.
const OptionEntry hsOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo");

// In the order of the HS_PENALTY columns, 10X to 100X; finalize fills HS_PENALTY by the same
// index.
const int penaltyGoals[6] = {10, 20, 30, 40, 50, 100};

// Doubles as a default output stream prints them: 6 significant digits.
void cell(std::string& line, double v)
{
    char text[64];
    snprintf(text, sizeof text, "%g\t", v);
    line += text;
}

// The field's type picks the overload: an int64 prints in full, while a double of 12345678 prints
// as 1.23457e+07. Changing a field's type therefore changes the table.
void cell(std::string& line, int64 v)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 "\t", v);
    line += text;
}

void cell(std::string& line, const std::string& v)
{
    line += v;
    line += '\t';
}

// A target or bait list: a Picard-style list, sorted and merged.
std::unique_ptr<IntervalSet> loadList(const std::string& name, const std::string& path, bool targets)
{
    std::unique_ptr<IntervalSet> set(new IntervalSet);
    if (!set->open(path.c_str()))
        throw std::invalid_argument(name + ": cannot open interval list file " + path);
    if (set->getKind() != IntervalSet::PICARD)
        throw std::invalid_argument(
            name + ": invalid interval list file " + path +
            "\nit has no @HD header line (a BED file or a region list is not an interval list)");
    // Targets of a header and no interval gave a table of zeros that read
    // as a run over no target, reported as success.
    if (targets && set->size() == 0)
        throw std::invalid_argument(name + ": interval list file " + path + " holds no interval");
    // Merging keeps territory from counting shared bases twice: 100-200 and 150-250 become
    // 100-250, which is 150 bases and not 200.
    set->sortAndMerge();
    return set;
}

// The bait list's file name without directory and extension.
std::string baitSetName(std::string path)
{
    // Only the last extension goes: "/data/panel.v2.list" gives "panel.v2".
    size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        path.erase(dot);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        path.erase(0, slash + 1);
    return path;
}

int64 territory(const TargetMap& map)
{
    int64 sum = 0;
    for (const auto& c : map) {
        // Intervals are half-open, so 100 to 250 is 150 bases. The cast comes before the
        // subtraction to do it in 64 bits.
        for (const IntervalEntry& e : c.second)
            sum += static_cast<int64>(e.end) - e.start;
    }
    return sum;
}

}  // namespace

// Estimates how many distinct pairs the library holds by solving c = x * (1 - exp(-n / x)) for x,
// where n pairs were drawn and c of them were distinct. 1000 pairs with 800 unique give about
// 2150. Without duplicates there is no solution and the result is 0.
int64 hsLibrarySize(int64 pairs, int64 uniquePairs)
{
    if (pairs - uniquePairs <= 0 || pairs <= 0)
        return 0;
    double n = static_cast<double>(pairs), c = static_cast<double>(uniquePairs);
    auto f = [&](double x) { return c / x - 1 + std::exp(-n / x); };
    double m = 1, M = 100;
    // m and M are multiples of c. f turns negative for a large x because c is below n, which the
    // first check guarantees; with c equal to n this loop would have no such end.
    while (f(M * c) >= 0)
        M *= 10;
    // Bisection: a positive f means that r is too small a library, a negative one that it is too
    // large. Forty halvings leave a negligible part of the starting range.
    for (int i = 0; i < 40; ++i) {
        double r = (m + M) * 0.5;
        double u = f(r * c);
        if (u == 0)
            break;
        if (u > 0)
            m = r;
        else if (u < 0)
            M = r;
    }
    return static_cast<int64>((m + M) * c * 0.5);
}

// ---- HsMetric ----

double HsMetric::hsPenalty(int64 librarySize, int goal) const
{
    // Returns 0 when there is no library estimate and -1 when the goal cannot be reached or
    // computed.
    if (librarySize <= 0)
        return 0;
    double L = static_cast<double>(librarySize);
    double mean = design->TARGET_TERRITORY > 0
                      ? static_cast<double>(onTargetFromPairBases) / static_cast<double>(design->TARGET_TERRITORY)
                      : 0;
    double F = FOLD_80_BASE_PENALTY;
    double P = static_cast<double>(selectedPairs), U = static_cast<double>(selectedUniquePairs);
    double Q = PF_UQ_BASES_ALIGNED > 0 ? static_cast<double>(ON_TARGET_BASES) / PF_UQ_BASES_ALIGNED : 0;
    double G = 0, m = 0;
    bool up = false;
    if (mean > 0) {
        // G is how many times more unique pairs are needed for the goal, with F making up for
        // uneven coverage. A goal of 100 at mean 50 and F = 1.5 gives G = 3.
        G = (goal / mean) * F;
        up = G >= 1;
        m = G;
    }
    double s = 1;
    bool converged = false;
    // Looks for m, the factor on sequenced pairs whose expected unique yield u is G times the
    // present one, to within 0.1%. u grows with m, so each time it passes G the direction turns
    // and the step halves. u cannot exceed L / U: with L = 2000 and U = 800 that is 2.5, so G = 3
    // never converges and ends as -1.
    for (int i = 0; i < 10000; ++i) {
        double u = L * (1 - std::exp(-(P * m) / L)) / U;
        if (0.001 * G >= std::fabs(u - G)) {
            converged = true;
            break;
        }
        if ((up && u > G) || (!up && u < G)) {
            s *= 0.5;
            up = !up;
        }
        m = up ? m + s : m - s;
    }
    if (!converged || m == -1)
        return -1;
    // x is the number of pairs to sequence and R the share of them that would be unique. With R =
    // 0.5, F = 1.5 and Q = 0.6 the penalty is 2 * 1.5 / 0.6 = 5.
    double x = P * m;
    if (x > 0) {
        double R = G * U / x;
        if (R > 0 && Q > 0)
            return (1 / R) * F * (1 / Q);
    }
    return -1;
}

// finalize leaves some ratios untouched when their divisor is 0, so without this they would keep
// values from earlier use.
void HsMetric::reset()
{
    TargetMetric::reset();
    BAIT_DESIGN_EFFICIENCY = PCT_USABLE_BASES_ON_BAIT = PCT_USABLE_BASES_ON_TARGET = 0;
    HS_LIBRARY_SIZE = 0;
    std::fill(std::begin(HS_PENALTY), std::end(HS_PENALTY), 0);
}

void HsMetric::finalize()
{
    // The base goes first because the penalties below read its fields, FOLD_80_BASE_PENALTY among
    // them.
    TargetMetric::finalize();
    if (design->BAIT_TERRITORY > 0)
        BAIT_DESIGN_EFFICIENCY =
            static_cast<double>(design->TARGET_TERRITORY) / static_cast<double>(design->BAIT_TERRITORY);
    if (pfBases > 0) {
        PCT_USABLE_BASES_ON_BAIT = static_cast<double>(ON_BAIT_BASES) / pfBases;
        PCT_USABLE_BASES_ON_TARGET = static_cast<double>(ON_TARGET_BASES) / pfBases;
    }
    // Has to precede the loop, which passes the estimate to each penalty.
    HS_LIBRARY_SIZE = hsLibrarySize(selectedPairs, selectedUniquePairs);
    for (int k = 0; k < 6; ++k)
        HS_PENALTY[k] = hsPenalty(HS_LIBRARY_SIZE, penaltyGoals[k]);
}

void HsMetric::titles(std::vector<std::string>& out) const
{
    // Two tables: the one-row summary and the depth histogram. The summary's titles and rows end
    // with a tab, the histogram's do not.
    out.resize(2);
    out[0] = "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\t"
             "PF_READS\tPF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\t"
             "PCT_PF_UQ_READS_ALIGNED\tPF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\t"
             "OFF_BAIT_BASES\tON_TARGET_BASES\tPCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\t"
             "MEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\tPCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\t"
             "FOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\t"
             "PCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\tPCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\t"
             "PCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\tPCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\t"
             "PCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\tHS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\t"
             "HS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\tHS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t";
    out[1] = "coverage\tcount\tbaseq_count";
}

void HsMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    out.resize(2);
    std::string line;
    // Cells have no names here, so a column added or moved must change at the same place in
    // titles.
    cell(line, design->BAIT_SET);
    cell(line, design->GENOME_SIZE);
    cell(line, design->BAIT_TERRITORY);
    cell(line, design->TARGET_TERRITORY);
    cell(line, BAIT_DESIGN_EFFICIENCY);
    cell(line, TOTAL_READS);
    cell(line, PF_READS);
    cell(line, PF_UNIQUE_READS);
    cell(line, PCT_PF_READS);
    cell(line, PCT_PF_UQ_READS);
    cell(line, PF_UQ_READS_ALIGNED);
    cell(line, PCT_PF_UQ_READS_ALIGNED);
    cell(line, PF_BASES_ALIGNED);
    cell(line, PF_UQ_BASES_ALIGNED);
    cell(line, ON_BAIT_BASES);
    cell(line, NEAR_BAIT_BASES);
    cell(line, OFF_BAIT_BASES);
    cell(line, ON_TARGET_BASES);
    cell(line, PCT_SELECTED_BASES);
    cell(line, PCT_OFF_BAIT);
    cell(line, ON_BAIT_VS_SELECTED);
    cell(line, MEAN_BAIT_COVERAGE);
    cell(line, MEAN_TARGET_COVERAGE);
    cell(line, PCT_USABLE_BASES_ON_BAIT);
    cell(line, PCT_USABLE_BASES_ON_TARGET);
    cell(line, FOLD_ENRICHMENT);
    cell(line, ZERO_CVG_TARGETS_PCT);
    for (double v : {excDupe, excMapq, excBaseq, excOverlap, excOffTarget})
        cell(line, v);
    cell(line, FOLD_80_BASE_PENALTY);
    // This loop and the one over HS_PENALTY print as many cells as the arrays hold, so their
    // lengths are tied to the titles too.
    for (double v : PCT_TARGET_BASES)
        cell(line, v);
    cell(line, HS_LIBRARY_SIZE);
    for (double v : HS_PENALTY)
        cell(line, v);
    cell(line, AT_DROPOUT);
    cell(line, GC_DROPOUT);
    out[0].assign(1, line);

    std::vector<std::string>& rows = out[1];
    rows.clear();
    // Depth 0 has a row as well, so a cap of 200 gives at most 201 rows, fewer when the histogram
    // is shorter.
    size_t n = std::min(static_cast<size_t>(param->coverage_cap) + 1, depthHistogram.size());
    char text[96];
    for (size_t i = 0; i < n; ++i) {
        snprintf(text, sizeof text, "%zu\t%" PRId64 "\t%" PRId64, i, depthHistogram[i],
                 i < baseqHistogram.size() ? baseqHistogram[i] : 0);
        rows.push_back(text);
    }
}

// ---- HsMetricBuilder ----

HsMetricBuilder::HsMetricBuilder(HsMetricParam param, std::unique_ptr<IntervalSet> targetList,
                                 std::unique_ptr<IntervalSet> baitList, std::unique_ptr<BaitDesign> design)
    : param(param), targetList(std::move(targetList)), baitList(std::move(baitList)), design(std::move(design)),
      targets(this->targetList->getTargets()), baits(this->baitList->getTargets())
{}

// The metric receives pointers into objects the builder owns, so the builder has to outlive the
// metrics it makes.
ReadMetrics* HsMetricBuilder::create() const
{
    return new HsMetric(&param, design.get(), targets, targetList->size(), baits, baitList->size());
}

// ---- HsMetricAlgo ----

HsMetricAlgo::HsMetricAlgo(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(hsOptions);
    // After help no builder is added, which is why init returns early when factories is empty.
    if (printHelp("--targets_list targets --baits_list baits \\\n         hs_metrics.txt", &parser))
        return;
    HsMetricParam param;
    int first = parseMetricOptions(
        parser, argc, argv, name, ": invalid option ", true, [&](const char* option, const char* value) {
            std::string o = option;
            if (o == "targets_list")
                targetsPath = value;
            else if (o == "baits_list")
                baitsPath = value;
            // Qualities are 0 to 255: -1 counted every read as 0 does,
            // without a word.
            else if (o == "min_map_qual")
                param.min_map_qual = static_cast<int32>(optionInteger(name, option, value, 0, 255));
            else if (o == "min_base_qual")
                param.min_base_qual = static_cast<int32>(optionInteger(name, option, value, 0, 255));
            else if (o == "coverage_cap") {
                // The histograms' rows are counted in 16 bits.
                const int cap = optionInteger(name, option, value);
                if (cap < 0 || cap > INT16_MAX)
                    throw std::invalid_argument(name + ": coverage_cap must be between 0 and " +
                                                std::to_string(INT16_MAX));
                // The range check above makes this narrowing lossless.
                param.coverage_cap = static_cast<int16_t>(cap);
            } else if (!strcasecmp(value, "true"))
                param.clip_overlapping_reads = true;
            else if (!strcasecmp(value, "false"))
                param.clip_overlapping_reads = false;
            else
                throw std::invalid_argument(name + ": clip_overlapping_reads possible values: {true, false} ");
        });
    outputPath = metricOutputArgument(name, argc, argv, first);
    requireReferenceAndReads(name, settings);
    // One list alone serves as both targets and baits. After the two fallbacks targetsPath is
    // empty only when neither option was given, so one test covers both.
    if (targetsPath.empty())
        targetsPath = baitsPath;
    if (baitsPath.empty())
        baitsPath = targetsPath;
    if (targetsPath.empty())
        throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    outputErrorName = name;

    // Opened while the algorithm is built: a FIFO would block.
    refuseUnseekableInput(targetsPath);
    refuseUnseekableInput(baitsPath);
    // A target list must hold an interval, while an empty bait list is accepted; its territory of
    // 0 then leaves BAIT_DESIGN_EFFICIENCY at 0.
    std::unique_ptr<IntervalSet> targetList = loadList(name, targetsPath, true);
    std::unique_ptr<IntervalSet> baitList = loadList(name, baitsPath, false);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    if (!targetList->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched\n" +
                                 "target list: " + targetsPath);
    if (!baitList->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched\n" +
                                 "baits list: " + baitsPath);

    std::unique_ptr<BaitDesign> design(new BaitDesign);
    design->BAIT_SET = baitSetName(baitsPath);
    // The genome size is the sum over the contigs in the bait list's header, not over those of the
    // reference.
    for (const Contig& c : baitList->getHeaderContigs())
        design->GENOME_SIZE += c.length;
    design->TARGET_TERRITORY = territory(*targetList->getTargets());
    design->BAIT_TERRITORY = territory(*baitList->getTargets());
    // One value per interval, in the order of the sorted and merged list, which init relies on to
    // match them by index. 0.5 stands until init replaces it.
    for (const auto& c : *targetList->getTargets()) {
        if (!c.second.empty())
            design->gc[c.first].assign(c.second.size(), 0.5);
    }
    // Ownership moves to the builder, but init still reaches the same design through it to
    // complete the GC values.
    addMetric(new HsMetricBuilder(param, std::move(targetList), std::move(baitList), std::move(design)));
}

void HsMetricAlgo::init()
{
    ReadMetricsAlgo::init();
    if (factories.empty())
        return;
    // The cast relies on the constructor having added an HsMetricBuilder as its one factory.
    HsMetricBuilder& builder = static_cast<HsMetricBuilder&>(*factories[0]);
    FAHandle* ref = settings->ref;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    ref->getContigs(contigs, index);
    std::vector<char> bases;
    for (auto& c : builder.design->gc) {
        auto known = index.find(c.first);
        // A contig the reference lacks keeps 0.5 throughout.
        if (known == index.end())
            continue;
        uint32 length = contigs[static_cast<size_t>(known->second)].length;
        // at finds the contig because the keys of gc were taken from this same map.
        const std::vector<IntervalEntry>& list = builder.targets->at(c.first);
        for (size_t i = 0; i < list.size(); ++i) {
            // The interval is cut at the contig's end: 900-1100 on a contig of 1000 bases becomes
            // 900-1000. One that starts at or beyond the end is skipped and keeps 0.5, which also
            // avoids a zero divisor and an unsigned wrap in end - start.
            uint32 start = list[i].start, end = std::min(list[i].end, length);
            if (end <= start)
                continue;
            bases.resize(end - start);
            int got = fetchReferenceOrThrow(ref, name, c.first.c_str(), start, end, bases.data());
            int64 gc = 0;
            for (int k = 0; k < got; ++k) {
                char b = bases[static_cast<size_t>(k)];
                gc += b == 'C' || b == 'G' || b == 'c' || b == 'g';
            }
            // The divisor is the cut length and includes N, so 55 G or C among 100 bases give
            // 0.55.
            c.second[i] = static_cast<double>(gc) / (end - start);
        }
    }
}
