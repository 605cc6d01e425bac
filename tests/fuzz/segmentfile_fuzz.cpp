// Segment tables of the copy-number code, as TNcnv reads its tumor's table
// back over the targets of its read-count table: any text, any line length,
// any counts and loci: the segments cover the targets, or it refuses.

#include <stdexcept>

#include "algo/cnv/segmentfile.h"
#include "algo/cnv/targetweightmatrix.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(segmentfile)
{
    std::string path = fuzzInputFile("in.seg", data, size);
    // Six targets on two contigs, 1-based starts 1, 101, 201 on each.
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    for (int c = 1; c <= 2; ++c)
        for (uint32_t i = 0; i < 3; ++i)
            targets.push_back(store.add("chr" + std::to_string(c), 100 * i, 100 * i + 50, "t"));
    std::vector<double> values = {0.1, -0.2, 0.3, 0.0, 1.0, -1.0};
    try {
        std::unique_ptr<Segments> s = readSegmentFile("S", path, targets, size % 2 ? values.data() : nullptr);
        // The reader's promise: the rows cover the targets in order.
        int covered = 0;
        for (const std::unique_ptr<Segment>& segment : s->segments) {
            if (segment->start != covered || segment->end <= segment->start)
                __builtin_trap();
            covered = segment->end;
        }
        if (covered != static_cast<int>(targets.size()))
            __builtin_trap();
        s->mergeNeutralNeighbours();
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
        // The reader's texts: callers report them.
    }
    return 0;
}
