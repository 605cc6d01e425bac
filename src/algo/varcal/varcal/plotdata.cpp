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
#include "base/runexit.h"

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

std::string bytesText(double bytes);

// One bound of the memory a run can hold: the machine's, or a limit of the
// process, with the words that name it and the line of /proc/self/status
// that counts what the process holds of it.
struct MemoryRoom {
    double bytes;
    const char* holder;
    const char* counted;
};

std::vector<MemoryRoom> memoryRooms()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::vector<MemoryRoom> rooms;
    if (pages > 0 && page > 0)
        rooms.push_back({static_cast<double>(pages) * static_cast<double>(page), "this machine has", "VmRSS"});
    const struct {
        int resource;
        const char* holder;
        const char* counted;
    } limits[] = {{RLIMIT_AS, "the run's address-space limit (ulimit -v) allows", "VmSize"},
                  {RLIMIT_DATA, "the run's data limit (ulimit -d) allows", "VmData"}};
    for (const auto& l : limits) {
        rlimit r{};
        if (getrlimit(l.resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            rooms.push_back({static_cast<double>(r.rlim_cur), l.holder, l.counted});
    }
    return rooms;
}

// "the run's data limit (ulimit -d) allows 4.0 GiB": the least bound.
std::string leastRoomText()
{
    std::string text;
    double least = HUGE_VAL;
    for (const MemoryRoom& room : memoryRooms()) {
        if (room.bytes < least) {
            least = room.bytes;
            text = std::string(room.holder) + " " + bytesText(room.bytes);
        }
    }
    return text;
}

// The bytes of line `field` of /proc/self/status ("VmSize:  1234 kB"); 0
// where it cannot be read.
double heldBytes(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    const size_t n = strlen(field);
    char line[256];
    double kib = 0;
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, field, n) && line[n] == ':') {
            kib = strtod(line + n + 1, nullptr);
            break;
        }
    }
    fclose(f);
    return kib * 1024;
}

// The stack of each thread the run starts: the soft stack limit, or 2 MiB
// where it is unlimited (the threads library's own rule).
double threadStackBytes()
{
    rlimit r{};
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        return static_cast<double>(r.rlim_cur);
    return 2.0 * 1024 * 1024;
}

// What the run takes beside the grid, as the bound counts it: what the
// process holds now, and a margin for the caches, the models and the
// writers (some 15 MiB on the kit's runs); in its address space and data a
// stack for the main thread and each of the pool's, and in its address
// space each thread's heap, which the C library maps whole (64 MiB) while
// there is room for it: under ulimit -v 1500000, 3064 steps counted
// without the heaps left a thread no stack.
double besideGrid(const MemoryRoom& room, int threads)
{
    const double mib = 1024.0 * 1024;
    const double margin = 64 * mib;
    const double held = heldBytes(room.counted) + margin;
    if (!strcmp(room.counted, "VmRSS"))
        return held;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const double heaps = std::min(threads + 1.0, 8.0 * static_cast<double>(std::max(processors, 1L)));
    return held + (threads + 1) * threadStackBytes() + (!strcmp(room.counted, "VmSize") ? heaps * 64 * mib : 0);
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

// The bytes of one grid point of `n` annotations: the datum, its values
// past the inline ones, and its two pointers.
double gridPointBytes(size_t n)
{
    return static_cast<double>(sizeof(VariantDatum) + sizeof(VariantDatum*) + sizeof(Datum*) +
                               (n > AnnotationValues::kInline ? n * sizeof(double) : 0));
}

}  // namespace

void VarCal::holdPlotGrid()
{
    const int steps = plotSimuSteps;
    if (steps < 0) {
        fprintf(stderr,
                "Warning: %s: plot_simu_steps val %d lays no grid: the plot's simulation sections hold their two "
                "head lines alone\n",
                name.c_str(), steps);
        return;
    }
    // The grid is held whole while a pair is scored: one larger than the
    // memory beside what the run takes itself would end the run in an
    // allocation failure after the whole training (counted against the
    // grid alone, 3177 steps passed under ulimit -v 1500000 and failed
    // there), and the scoring pass indexes its points with an int.
    const double pointBytes = gridPointBytes(annotationNames.size());
    const double side = static_cast<double>(steps) + 1;
    const double points = side * side;
    const char* const fix = "or leave out --plot_file\n";
    // A grid smaller than a thread's heap is held as the run's other
    // allocations are, without the count: a run under a tight limit (ulimit
    // -v 300000 at -t 2) starts fewer heaps and plots the default grid.
    const double smallGrid = 64.0 * 1024 * 1024;
    for (const MemoryRoom& room : memoryRooms()) {
        const double beside = besideGrid(room, settings->threads);
        const double free = room.bytes - beside;
        if (points * pointBytes <= std::max(free, smallGrid))
            continue;
        const double most = free >= pointBytes ? std::floor(std::sqrt(free / pointBytes)) - 1 : -1;
        const std::string fewer =
            most >= 0 ? formatMessage("give at most %.0f steps (the default 60 lays 3721 points), ", most)
                      : std::string();
        THROW_ERROR(std::invalid_argument,
                    "%s: plot_simu_steps val %d lays a grid of %.0f points a pair of annotations, which would take "
                    "%s of memory beside the %s the run takes itself; %s %s\n%s%s",
                    name.c_str(), steps, points, bytesText(points * pointBytes).c_str(), bytesText(beside).c_str(),
                    room.holder, bytesText(room.bytes).c_str(), fewer.c_str(), fix);
    }
    if (points > INT_MAX)
        THROW_ERROR(std::invalid_argument,
                    "%s: plot_simu_steps val %d lays a grid of %.0f points a pair of annotations, more than the %d "
                    "one scoring pass takes\ngive fewer steps (the default 60 lays 3721 points), %s",
                    name.c_str(), steps, points, INT_MAX, fix);
    // Taken now, the grid's memory is the run's: the threads' heaps and the
    // collected sites take what is left (arenas that took it first left the
    // grid no room). Reserved, it is not touched until the plot.
    const size_t count = static_cast<size_t>(points);
    try {
        plotGrid.reserve(count);
        plotGridPoints.reserve(count);
        plotGridData.reserve(count);
    } catch (const std::bad_alloc&) {
        const std::string limit = leastRoomText();
        THROW_ERROR(std::invalid_argument,
                    "%s: plot_simu_steps val %d lays a grid of %.0f points a pair of annotations, whose %s of memory "
                    "could not be taken%s%s\ngive fewer steps (the default 60 lays 3721 points), %s",
                    name.c_str(), steps, points, bytesText(points * pointBytes).c_str(), limit.empty() ? "" : "; ",
                    limit.c_str(), fix);
    }
    // Whatever allocation of the run fails now, the grid took part of the
    // memory: the failure says so.
    const std::string limit = leastRoomText();
    setOutOfMemoryNote(formatMessage("%s: %s of memory is held for the plot's grid of %.0f points (plot_simu_steps "
                                     "val %d)%s%s: give fewer steps, or leave out --plot_file",
                                     name.c_str(), bytesText(points * pointBytes).c_str(), points, steps,
                                     limit.empty() ? "" : "; ", limit.c_str()));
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
    // In the memory held since set-up (its points' values past the inline
    // ones aside).
    std::vector<VariantDatum>& grid = plotGrid;
    std::vector<VariantDatum*>& gridPoints = plotGridPoints;
    std::vector<Datum*>& gridData = plotGridData;
    grid.resize(side * side);
    for (VariantDatum& g : grid) {
        g.resize(n);
        gridPoints.push_back(&g);
        gridData.push_back(&g);
    }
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
