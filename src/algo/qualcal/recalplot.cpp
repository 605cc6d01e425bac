// The plot report of a recalibration table: its units summed per read
// group, covariate kind and value, and event, with their empirical and
// average reported qualities.

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "algo/qualcal/readqualcal.h"

namespace {

// Covariate kinds in report order.
enum PlotKind {
    PLOT_CONTEXT = 0,
    PLOT_CYCLE = 1,
    PLOT_QUALITY = 2
};
const char* const kKindNames[3] = {"Context", "Cycle", "QualityScore"};

struct Aggregate {
    double reported = 0;
    int64_t observations = 0;
    int64_t errors = 0;

    // The observation-weighted average of the reported qualities, taken in
    // error-probability space.
    void add(double q, const QCalDataUnit& u)
    {
        // The first unit sets the quality directly, since there is no weight to average with yet.
        // After that the two error probabilities are averaged: 100 observations at quality 20 and
        // 100 at 30 give (1 + 0.1) / 200 = 0.0055, or about 22.6, not 25.
        if (observations == 0) {
            reported = q;
        } else {
            double na = static_cast<double>(observations), nu = static_cast<double>(u.observations);
            reported =
                -10 * std::log10((na * std::pow(10.0, -reported / 10) + nu * std::pow(10.0, -q / 10)) / (na + nu));
        }
        observations += u.observations;
        errors += u.errors;
    }
};

typedef std::tuple<std::string, int, std::string, int> PlotKey;  // read group, kind, value, event

}  // namespace

void ReadQualCal::writePlotRows(std::ostream& out, const std::string& label) const
{
    // The map's order is the report's row order: read group, kind, value, event. Values compare as
    // text, so "10" comes before "9".
    std::map<PlotKey, Aggregate> rows;
    for (const auto& rg : units) {
        const ReadGroupUnits& u = rg.second;
        for (int e = 0; e < kRecalEvents; ++e) {
            // Indel keys lose their offset here, so that key 78 is reported as quality 45.
            for (const auto& q : u.quality[e])
                rows[PlotKey(rg.first, PLOT_QUALITY, std::to_string(q.first - (e ? kIndelKeyOffset : 0)), e)].add(
                    q.second.estimatedQReported, q.second);
            // Context and cycle cells are stored per quality. The quality key is dropped, so the
            // cells of one value add up across qualities.
            for (const auto& byQuality : u.context[e])
                for (const auto& c : byQuality.second)
                    rows[PlotKey(rg.first, PLOT_CONTEXT, c.first, e)].add(c.second.estimatedQReported, c.second);
            for (const auto& byQuality : u.cycle[e])
                for (const auto& c : byQuality.second)
                    rows[PlotKey(rg.first, PLOT_CYCLE, c.first, e)].add(c.second.estimatedQReported, c.second);
        }
    }
    char numbers[160];
    for (const auto& row : rows) {
        const Aggregate& a = row.second;
        const double errors = static_cast<double>(a.errors) / kErrorScale;
        // The averaged reported quality is the prior of the estimate, so a row with few
        // observations stays close to it.
        const double empirical = estimateEmpiricalQuality(a.observations, args.maxQuality, a.reported, errors);
        // The text ends with a comma because the label follows as the last field.
        snprintf(numbers, sizeof(numbers), "%ld,%.2f,%.2f,%.2f,%.2f,", static_cast<long>(a.observations), errors,
                 empirical, a.reported, empirical - a.reported);
        out << std::get<0>(row.first) << ',' << std::get<2>(row.first) << ',' << kKindNames[std::get<1>(row.first)]
            << ',' << kEventNames[std::get<3>(row.first)] << ',' << numbers << label << '\n';
    }
}
