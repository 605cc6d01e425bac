// The structural-variant pipeline's two file readers on their own: the mean
// depth of a whole depth file (".bpu") through CoverageFileCache, and the
// read-back of a realigned SAM file in point mode, with the wall time and
// the resident memory the reader added.
//
//   readback_bench coverage PREFIX CONTIG   (reads PREFIX_CONTIG.bpu whole)
//   readback_bench sam FILE.sam CONTIG POINTS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/coveragefiles.h"
#include "algo/TNsv/pipeline/realignedsam.h"

using namespace tnsv;

namespace {

// This is the high-water mark of the process, in KiB on Linux. It never falls, so a difference of
// two readings shows only growth beyond the earlier peak.
long peakKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int coverage(const std::string& prefix, const std::string& contig)
{
    CoverageFileCache cache;
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    // Opening the file is part of the timed work and of the memory measured.
    const uint64_t positions = cache.open(prefix, contig).positions;
    // The upper limit keeps positions + 1 within 32 bits; at UINT32_MAX the cast below would give
    // 0.
    if (positions == 0 || positions >= UINT32_MAX) {
        std::fprintf(stderr, "readback_bench: %s_%s.bpu is missing, empty or too long\n", prefix.c_str(),
                     contig.c_str());
        return 1;
    }
    const float mean = cache.meanCoverage(prefix, 1, static_cast<uint32_t>(positions + 1), contig);
    const double seconds = secondsSince(start);
    std::printf("meanCoverage of %llu positions: %.3f s, mean %.4f, extra peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(positions), seconds, mean, (peakKiB() - before) / 1024.0);
    return 0;
}

int sam(const std::string& path, const std::string& contig, size_t count)
{
    // Sized once and never grown, because the points below keep pointers to its elements.
    std::vector<PointMtStruct> store(count);
    SelectedPoints points;
    RealignHits hits;
    // Makes evenly spaced points at 1000, 1100, 1200 and so on, with one hit record at the same
    // index as each point.
    for (size_t i = 0; i < count; ++i) {
        store[i].position = static_cast<uint32_t>(1000 + 100 * i);
        points[contig].push_back(&store[i]);
        hits[contig].emplace_back();
    }
    std::vector<RealignCandidate> is, id, ds, dd;
    std::vector<CoverageFileCache> caches;
    std::vector<std::string> prefixes;
    // Read after the synthetic points are built, so their memory is already in the baseline.
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    const int rc = ReadRealignedSam(path, points, caches, prefixes, hits, is, id, ds, dd, 100000, true);
    const double seconds = secondsSince(start);
    size_t hit = 0;
    // A point counts as hit when its position is no longer INT32_MAX.
    for (const auto& h : hits[contig])
        hit += h.position != INT32_MAX;
    std::printf("ReadRealignedSam: %.3f s, rc %d, %zu of %zu points hit, extra peak RSS %.1f MiB\n", seconds, rc, hit,
                count, (peakKiB() - before) / 1024.0);
    // Any nonzero code from the reader becomes exit status 1; the figures are printed either way.
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "coverage" && argc == 4)
        return coverage(argv[2], argv[3]);
    // A POINTS value that is not a number is read as 0, which runs the reader with no points.
    if (mode == "sam" && argc == 5)
        return sam(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    std::fprintf(stderr, "usage: readback_bench coverage PREFIX CONTIG | sam FILE.sam CONTIG POINTS\n");
    return 1;
}
