#include "algo/algo/shard.h"

#include "readdata/reference/interval.h"

uint32 stepReadCutoff(const Shard& shard, uint32 from)
{
    const Interval* region = shard.regionSpan;
    if (!region || from != region->start)
        return from;
    if (shard.regionIndex > 0) {
        // The plan's regions are one array: the previous entry sits before.
        const Interval& previous = region[-1];
        if (previous.contig == region->contig ||
            (previous.contig && region->contig && !strcmp(previous.contig, region->contig)))
            return previous.end;
    }
    return 0;
}
