/*
 * Averages read depths over spans of a contig and uses the ratio of two samples' averages to
 * choose between possible breakpoints. The free functions ask one cache per prefix, matched by
 * index, for a mean; the cache opens the contig's file on demand and sums its values chunk by
 * chunk. A cache looks files up by contig alone, so it must be given the same prefix on every
 * call. Its file offsets and read buffer are shared between calls, so two threads must not use one
 * cache at once.
 */
#include "algo/TNsv/pipeline/coveragefiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "base/endian.h"
#include "base/errfmt.h"

namespace tnsv {

namespace {

// Values read per call: 256 KiB of buffer.
constexpr size_t kChunkValues = 65536;

}  // namespace

CoverageFileCache::CoverageFileCache(CoverageFileCache&& other) noexcept
    : entries(std::move(other.entries)), chunk(std::move(other.chunk))
{
    // A moved-from map has no guaranteed content; emptying it ensures that the two destructors
    // never close the same file.
    other.entries.clear();
}

CoverageFileCache::~CoverageFileCache()
{
    close();
}

void CoverageFileCache::close()
{
    // Clearing the map also ends the life of references that open() returned; a later open()
    // starts afresh.
    for (auto& e : entries)
        if (e.second.file) {
            std::fclose(e.second.file);
            e.second.file = nullptr;
        }
    entries.clear();
}

const CoverageFileCache::Entry& CoverageFileCache::open(const std::string& prefix, const std::string& contig)
{
    const auto found = entries.find(contig);
    if (found != entries.end())
        return found->second;
    // The entry goes in before the file is tried, so a missing file is remembered and its warning
    // is not repeated on each lookup. Map nodes don't move, so the returned reference survives
    // later insertions.
    Entry& e = entries[contig];
    if (contig.find('/') != std::string::npos) {
        std::fprintf(stderr, "Warning: contig %s has no depth file: its name holds '/'\n", contig.c_str());
        return e;
    }
    e.path = prefix + "_" + contig + ".bpu";
    const int fd = ::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            std::fprintf(stderr, "Warning: cannot open depth file %s: %s; its depths count as 0\n", e.path.c_str(),
                         std::strerror(errno));
        return e;
    }
    e.file = fdopen(fd, "rb");
    if (!e.file) {
        ::close(fd);
        THROW_ERROR(std::runtime_error, "Failed to process coverage file %s: %s\n", e.path.c_str(),
                    std::strerror(errno));
    }
    // Reads come in chunks of their own; a stdio buffer would only copy them
    // (and keep bytes a shrinking file no longer has).
    std::setvbuf(e.file, nullptr, _IONBF, 0);
    if (fseeko(e.file, 0, SEEK_END) != 0)
        THROW_ERROR(std::runtime_error, "Failed to process coverage file %s: %s\n", e.path.c_str(),
                    std::strerror(errno));
    const off_t size = ftello(e.file);
    if (size < 0)
        THROW_ERROR(std::runtime_error, "Failed to process coverage file %s: %s\n", e.path.c_str(),
                    std::strerror(errno));
    // The division drops an incomplete last value: 10 bytes give 2 positions.
    e.positions = uint64_t(size) / 4;
    return e;
}

float CoverageFileCache::meanCoverage(const std::string& prefix, uint32_t a, uint32_t b, const std::string& contig)
{
    if (a >= b)
        return 0;
    const Entry& e = open(prefix, contig);
    // The file holds positions 1 .. N; position 0 and those past N are 0.
    const uint64_t first = std::max<uint64_t>(a, 1);
    // With 100 positions in the file, the span [0, 201) reads 1 to 100, yet the sum is still
    // divided by 201.
    const uint64_t stop = std::min<uint64_t>(b, e.positions + 1);
    // Fewer than 2^32 values, each below 2^32, cannot overflow 64 bits.
    uint64_t sum = 0;
    if (e.file && first < stop) {
        if (fseeko(e.file, off_t(4 * (first - 1)), SEEK_SET) != 0)
            THROW_ERROR(std::runtime_error, "Failed to process coverage file %s: %s\n", e.path.c_str(),
                        std::strerror(errno));
        chunk.resize(4 * kChunkValues);
        for (uint64_t left = stop - first; left > 0;) {
            const size_t want = size_t(std::min<uint64_t>(left, kChunkValues));
            const size_t got = std::fread(chunk.data(), 4, want, e.file);
            // The range was capped by the size measured at opening, so a short read means the file
            // shrank or the read failed, not that depth is 0.
            if (got != want)
                THROW_ERROR(std::runtime_error,
                            "Failed to read coverage file %s, corrupted/truncated file at offset %ld\n", e.path.c_str(),
                            long(ftello(e.file)));
            for (size_t i = 0; i < got; ++i)
                sum += loadLE32(chunk.data() + 4 * i);
            left -= got;
        }
    }
    return float(double(sum) / double(b - a));
}

std::vector<float> meanCoverages(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                                 uint32_t a, uint32_t b, const std::string& contig, const std::string& otherContig)
{
    std::vector<float> means(prefixes.size(), -1.0f);
    if (otherContig != contig && otherContig != "=")
        return means;
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    // A prefix without a cache keeps -1, whereas an empty span gives 0.
    for (size_t i = 0; i < prefixes.size() && i < caches.size(); ++i)
        means[i] = caches[i].meanCoverage(prefixes[i], lo, hi, contig);
    return means;
}

std::vector<float> meanCoveragesAround(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                                       uint32_t p, const std::string& contig)
{
    // The test keeps the unsigned subtraction from wrapping: p = 30 gives [0, 80), a mean over 80
    // positions.
    return meanCoverages(caches, prefixes, p < 50 ? 0 : p - 50, p + 50, contig, "=");
}

void pickBreakpointByCoverage(RealignCandidate& c, const AlignedPositions& positions, uint32_t a, bool forward,
                              std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                              const std::string& contig)
{
    const auto found = positions.find(contig);
    if (found == positions.end())
        return;
    // Widening to signed 64 bits first keeps the difference right when the second position is the
    // smaller.
    int64_t best = std::llabs(int64_t(c.secondPosition) - int64_t(c.firstPosition));
    for (const uint32_t f : found->second[forward ? 1 : 0]) {
        const uint32_t h = forward ? f : a, g = forward ? a : f;
        const std::vector<float> m = meanCoverages(caches, prefixes, std::min(h, g), std::max(h, g), contig, "=");
        // Only with exactly two samples is there a ratio to test; otherwise distance alone
        // decides.
        if (m.size() == 2) {
            const float r = m[1] / m[0];
            // For a = 1000, forward and f = 900, h < g, so means of 40 and 20 give 0.5 and pass,
            // while 40 and 60 give 1.5 and are skipped. A ratio of exactly 1 passes either way.
            if ((h < g && r > 1) || (g < h && r < 1))
                continue;
        }
        const int64_t d = std::llabs(int64_t(f) - int64_t(a));
        // The strict comparison leaves the candidate unchanged on a tie, and among equally near
        // positions the first one wins.
        if (d < best) {
            c.firstPosition = h;
            c.secondPosition = g;
            c.contig = contig;
            best = d;
        }
    }
}

}  // namespace tnsv
