#ifndef ALGO_TNSV_PIPELINE_COVERAGEFILES_H
#define ALGO_TNSV_PIPELINE_COVERAGEFILES_H

// The depth files of the structural-variant pipeline (".bpu"): one per
// sample and contig, named prefix "_" contig ".bpu", holding a little-endian
// unsigned 32-bit depth per 1-based position (position p at byte 4 (p - 1));
// a missing file means depth 0. A cache per sample opens each file on first
// use and keeps it open; means read the file in bounded chunks, so a span
// may be a whole chromosome.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"

namespace tnsv {

class CoverageFileCache {
public:
    struct Entry {
        uint64_t positions = 0;  // positions the file holds (its size / 4)
        FILE* file = nullptr;    // null: no depth file
        std::string path;
    };

    CoverageFileCache() = default;
    CoverageFileCache(CoverageFileCache&& other) noexcept;
    CoverageFileCache(const CoverageFileCache&) = delete;
    CoverageFileCache& operator=(const CoverageFileCache&) = delete;
    ~CoverageFileCache();

    // The contig's entry, opening its file on first use. A contig name
    // holding "/" has no depth file (its path would leave the prefix's
    // folder); a file that exists but cannot be opened (a symbolic link
    // included) counts as missing; both say so in one "Warning: " line. A
    // failed seek throws std::runtime_error.
    const Entry& open(const std::string& prefix, const std::string& contig);

    // Mean depth over the 1-based positions [a, b): positions beyond the
    // file (and position 0) count as depth 0; 0 when a >= b. A file shorter
    // than its size said throws std::runtime_error.
    float meanCoverage(const std::string& prefix, uint32_t a, uint32_t b, const std::string& contig);

    // Closes every file the cache opened.
    void close();

private:
    std::map<std::string, Entry> entries;
    std::vector<unsigned char> chunk;
};

// One mean per prefix over [min(a, b), max(a, b)) of contig; every value -1
// unless otherContig is the contig or "=".
std::vector<float> meanCoverages(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                                 uint32_t a, uint32_t b, const std::string& contig, const std::string& otherContig);
// meanCoverages over [p - 50, p + 50) (from 0 when p < 50).
std::vector<float> meanCoveragesAround(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                                       uint32_t p, const std::string& contig);

// Aligned positions by contig: [0] of reverse alignments, [1] of forward.
using AlignedPositions = std::map<std::string, std::array<std::vector<uint32_t>, 2>>;

// Moves the candidate's positions to the position f of positions[contig]
// [forward] nearest to a whose span to a has a depth ratio (tumor over
// normal) consistent with a loss before or a gain after, when nearer than
// the candidate's own span.
void pickBreakpointByCoverage(RealignCandidate& c, const AlignedPositions& positions, uint32_t a, bool forward,
                              std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                              const std::string& contig);

}  // namespace tnsv

#endif
