// VarCal's plot data: for every pair of annotations, the training and
// negative sites of the plot sample with their classes, and a grid over the
// pair's range scored good minus bad.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "algo/varcal/gaussianmixturemodel.h"
#include "algo/varcal/varcal/varcal.h"
#include "base/errfmt.h"
#include "base/outputstage.h"

void VarCal::denormalize(const std::vector<VariantDatum*>& points) const
{
    for (VariantDatum* d : points)
        for (size_t j = 0; j < annotationNames.size() && j < d->annotations.size(); ++j)
            d->annotations[j] = d->annotations[j] * sigmas[j] + means[j];
}

namespace {

struct PlotFile {
    FILE* f;
    std::string text;
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        text += buf;
        // Flushed in pieces: a grid section is a few hundred KiB.
        if (text.size() > (1u << 16)) {
            fwrite(text.data(), 1, text.size(), f);
            text.clear();
        }
    }
};

// The memory a run can hold: the machine's, or less where a limit of the
// process says so, with the words that name it.
struct MemoryRoom {
    double bytes;
    const char* holder;
};

MemoryRoom memoryRoom()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    MemoryRoom room{pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : HUGE_VAL,
                    "this machine has"};
    const struct {
        int resource;
        const char* holder;
    } limits[] = {{RLIMIT_AS, "the run's address-space limit (ulimit -v) allows"},
                  {RLIMIT_DATA, "the run's data limit (ulimit -d) allows"}};
    for (const auto& l : limits) {
        rlimit r{};
        if (getrlimit(l.resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
            static_cast<double>(r.rlim_cur) < room.bytes)
            room = {static_cast<double>(r.rlim_cur), l.holder};
    }
    return room;
}

std::string bytesText(double bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return formatMessage("%.0f bytes", bytes);
    size_t u = 0;
    for (bytes /= 1024; bytes >= 1024 && u + 1 < sizeof units / sizeof *units; bytes /= 1024)
        ++u;
    return formatMessage("%.1f %s", bytes, units[u]);
}

}  // namespace

void VarCal::checkPlotGrid() const
{
    const int steps = plotSimuSteps;
    if (steps < 0) {
        fprintf(stderr,
                "Warning: %s: plot_simu_steps val %d lays no grid: the plot's simulation sections hold their two "
                "head lines alone\n",
                name.c_str(), steps);
        return;
    }
    // The grid is held whole while a pair is scored, every point a datum of
    // every annotation listed twice: a grid larger than the memory would
    // end the run in an allocation failure after the whole training, and
    // the scoring pass indexes its points with an int.
    const size_t n = annotationNames.size();
    const double pointBytes = static_cast<double>(sizeof(VariantDatum) + 2 * sizeof(void*) +
                                                  (n > AnnotationValues::kInline ? n * sizeof(double) : 0));
    const double side = static_cast<double>(steps) + 1;
    const double points = side * side;
    const MemoryRoom room = memoryRoom();
    const char* const fix = "give fewer steps (the default 60 lays 3721 points), or leave out --plot_file\n";
    if (points * pointBytes > room.bytes)
        THROW_ERROR(std::invalid_argument,
                    "%s: plot_simu_steps val %d lays a grid of %.0f points a pair of annotations, which would take "
                    "%s of memory; %s %s\n%s",
                    name.c_str(), steps, points, bytesText(points * pointBytes).c_str(), room.holder,
                    bytesText(room.bytes).c_str(), fix);
    if (points > INT_MAX)
        THROW_ERROR(std::invalid_argument,
                    "%s: plot_simu_steps val %d lays a grid of %.0f points a pair of annotations, more than the %d "
                    "one scoring pass takes\n%s",
                    name.c_str(), steps, points, INT_MAX, fix);
}

void VarCal::writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad)
{
    const size_t n = annotationNames.size();
    std::vector<std::string> columns = annotationNames;
    if (param.max_mq > 0)
        for (std::string& c : columns)
            if (!strcasecmp(c.c_str(), "MQ"))
                c = "logit_MQ";
    std::vector<double> lo(n, HUGE_VAL), hi(n, -HUGE_VAL);
    for (const VariantDatum* d : sample) {
        for (size_t j = 0; j < n; ++j) {
            lo[j] = std::min(lo[j], d->annotations[j]);
            hi[j] = std::max(hi[j], d->annotations[j]);
        }
    }
    denormalize(sample);
    const int steps = plotSimuSteps;
    // An empty sample has no range to lay a grid over: its sections keep
    // their head and column lines only.
    const size_t side = steps >= 0 && !sample.empty() ? static_cast<size_t>(steps) + 1 : 0;
    std::vector<VariantDatum> grid(side * side);
    for (VariantDatum& g : grid)
        g.resize(n);
    std::vector<VariantDatum*> gridPoints;
    for (VariantDatum& g : grid)
        gridPoints.push_back(&g);
    std::vector<Datum*> gridData(gridPoints.begin(), gridPoints.end());
    StagedOutput staged(plotPath);
    PlotFile out{openOutputStream(staged.name(), "w"), std::string()};
    if (!out.f)
        throw std::invalid_argument("cannot open file " + plotPath + ", " + strerror(errno));
    const char* type = varTypeText.c_str();
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a + 1; b < n; ++b) {
            // No steps: the grid is its first point (the range over 0 steps
            // made it NaN).
            const double stepA = steps > 0 ? (hi[a] - lo[a]) / steps : 0;
            const double stepB = steps > 0 ? (hi[b] - lo[b]) / steps : 0;
            for (size_t k = 0; k < side; ++k) {
                for (size_t l = 0; l < side; ++l) {
                    VariantDatum& g = grid[k * side + l];
                    g.prior = 0;
                    std::fill(g.annotations.begin(), g.annotations.end(), 0.0);
                    g.isNull.assign(n, true);
                    g.isNull[a] = g.isNull[b] = false;
                    g.annotations[a] = lo[a] + static_cast<double>(k) * stepA;
                    g.annotations[b] = lo[b] + static_cast<double>(l) * stepB;
                }
            }
            if (!grid.empty()) {
                good.evaluateData(gridData, false);
                bad.evaluateData(gridData, true);
                denormalize(gridPoints);
            }
            out.line("#%s_vqsr_data_%d_%d\n", type, static_cast<int>(a), static_cast<int>(b));
            out.line("%s,%s,outcome,traning,known\n", columns[a].c_str(), columns[b].c_str());
            for (const VariantDatum* d : sample) {
                if (!d->training && !d->bad)
                    continue;
                out.line("%.4f,%.4f,%d,%d,%d\n", d->annotations[a], d->annotations[b],
                         d->lod < param.bad_lod_thresh ? -1 : 1, d->bad ? -1 : 1, d->known ? 1 : -1);
            }
            out.line("#%s_vqsr_simu_%d_%d\n", type, static_cast<int>(a), static_cast<int>(b));
            out.line("%s,%s,lod\n", columns[a].c_str(), columns[b].c_str());
            for (const VariantDatum& g : grid) {
                const double lod = std::isnan(g.lod) ? 4.0 : std::max(-4.0, std::min(4.0, g.lod));
                out.line("%.4f,%.4f,%.4f\n", g.annotations[a], g.annotations[b], lod);
            }
        }
    }
    const bool written = fwrite(out.text.data(), 1, out.text.size(), out.f) == out.text.size();
    const int err = errno;
    if (closeOutputStream(out.f) != 0 || !written)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(), plotPath.c_str(),
                    strerror(written ? errno : err));
    staged.complete();
}
