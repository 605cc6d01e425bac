#ifndef ALGO_VCALL_CALLERUNIT_H
#define ALGO_VCALL_CALLERUNIT_H

// What each haplotype-caller unit keeps as its own statics: the debug loci
// read from the environment variable "dbgloc" by the caller's constructor
// (a comma-separated list of regions, or "*" for every region, optionally
// followed by "#" and a debug level), the debug lock that keeps a traced
// region's output together, and the histogram lock under which assembly
// tasks add to their engine's histograms, and the logger with the caller's
// tag that takes the assembly traces. Two callers in one command keep two
// independent units.
//
// Also the read-clip dump of traced regions.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "readdata/reads/readclip.h"
#include "readdata/reference/interval.h"

class CallerUnit {
public:
    explicit CallerUnit(const char* tag = "") : tag_(tag) {}

    // Reads "dbgloc" from the environment (nothing changes when it is unset).
    void loadDebugLoci();
    // Parses a "dbgloc" value: level 1 unless the text after the first "#"
    // gives one; pieces that do not parse as regions are skipped.
    void setDebugLoci(const char* value);

    // The debug level of a region: the unit's level when a listed region is
    // "*" or lies on the region's contig and overlaps it, else 0.
    int isDebugLocus(const Interval& interval) const;
    int debugLevel() const { return level_; }
    const std::vector<Interval>& debugLoci() const { return loci_; }

    // Made on first use, after the driver has set the log level.
    const Logger& logger();

    std::mutex debugLock;
    std::mutex histogramLock;

private:
    const char* tag_;
    std::once_flag loggerOnce_;
    std::unique_ptr<Logger> logger_;
    std::string text_;  // the loci's contig names point into it
    std::vector<Interval> loci_;
    int level_ = 0;
};

// One line per clip, in order: "R<i>\t<read name>\t<clip start + 1>\t", the
// clip's bases, and when the read has qualities a tab and each quality + 33
// (with a linked mate, the qualities the clip counts).
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);

#endif
