// Interval files as the driver reads them: a Picard interval list, a BED
// file or a plain list, told apart by their content, then merged, padded
// and split as a run does.

#include <stdexcept>

#include "fuzz/fuzztarget.h"
#include "readdata/reference/intervalset.h"

TV_FUZZ_TARGET(intervals)
{
    std::string path = fuzzInputFile("in.intervals", data, size);
    IntervalSet set;
    if (!set.open(path.c_str()))
        return 0;
    set.pad(100);
    set.sortAndMerge();
    set.pad(-50);
    set.splitOverlaps();
    RegionMap regions;
    set.toRegionMap(regions);
    try {
        set.getTargets();
    } catch (const std::runtime_error&) {
        // A plain list carries no target information; callers report it.
    }
    return 0;
}
