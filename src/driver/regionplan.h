#ifndef DRIVER_REGIONPLAN_H
#define DRIVER_REGIONPLAN_H

// What a traversal visits: the contig list (whose name pointers every region
// and shard carries, so contigs compare by pointer), the region list
// (requested intervals clipped to contigs, or whole contigs) and the work
// list the Sharder cuts into shards (the regions, intersected with the
// --shard selections in sharded traversal).

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/algo/shard.h"
#include "base/types.h"
#include "readdata/reference/interval.h"

struct DriverOptions;

class RegionPlan {
public:
    // The contig list before the algorithms are built; false after the
    // checks' own message when the interval set does not match.
    bool buildContigs(const DriverOptions& options);
    // The pseudo-contig of the unmapped reads, last in the list.
    void addNoCoor();
    // Region list and work list; consumes both region maps. Appends the
    // "contig: " line to the report; false after "Empty input intervals\n"
    // when nothing at all is left to traverse.
    bool build(RegionMap& intervalRegions, RegionMap& shardRegions, std::ostream& report);

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<Interval> regions;
    std::vector<Shard> work;
    uint64 baseCount = 0;

private:
    void warnShardsPastEnds(const RegionMap& shardRegions) const;
};

#endif
