#ifndef DRIVER_DRIVEROPTIONS_H
#define DRIVER_DRIVEROPTIONS_H

// The driver's option record, owned by the entry point for the whole run and
// passed by pointer to the scheduler and the traversal workers.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "readdata/reference/interval.h"
#include "readdata/reference/intervalset.h"

class BAMHandle;
class ReadCache;
class ReadFilter;
class ReadQualCal;

// Which shard a worker steals from another worker's queue.
enum IntraStealPolicy {
    STEAL_FIRST = 0,
    STEAL_LAST = 1,
    STEAL_RANDOM = 2
};
// Whose queue a worker steals from.
enum InterStealPolicy {
    STEAL_LEAST = 0,
    STEAL_MOST = 1,
    STEAL_ANY = 2
};

struct DriverOptions {
    std::string reference;
    std::vector<std::string> inputs;
    // The index each input names with "##idx##", else empty (beside it).
    std::vector<std::string> inputIndexes;
    std::vector<std::string> qualCalTables;
    int jobMode = -1;
    uint32_t shardLength = 1000000;
    uint32_t stepLength = 1000;
    // --traverse_param was given: the algorithms' preferred shard length
    // does not apply.
    bool traverseParamGiven = false;
    int traverseGroupRefLen = 1000000;
    int traverseGroupChrNum = 10;
    int intraStealPolicy = STEAL_LAST;
    int interStealPolicy = STEAL_ANY;
    std::unique_ptr<IntervalSet> intervals;
    RegionMap intervalRegions;
    RegionMap shardRegions;
    // The --shard texts, read again once the contig names are known.
    std::vector<std::string> shardTexts;
    int threads = 1;
    uint32_t schedulerCapacity = 1000000;
    int64_t schedulerMemoryCapacity = 6442450944LL;
    bool allInputsBam = true;
    bool skipNoCoor = false;
    std::unique_ptr<FAHandle> ref;
    std::vector<BAMHandle*> inputHandles;
    ReadCache* reads = nullptr;
    std::vector<ReadQualCal*> tables;
    std::vector<int> tableIndelFlags;
    std::vector<ReadFilter*> readFilters;
    std::map<std::string, std::string> cramReadOptions;
    std::string tempDir;
    std::string cmdLine;
};

// The progress level of the traversal workers (--progress), default 1.
extern int progressLevel;

#endif
