#ifndef ALGO_DEDUP_OPTICAL_H
#define ALGO_DEDUP_OPTICAL_H

// Optical duplicates: among the pairs grouped as duplicates of one another,
// those read from one flow-cell cluster as neighbouring spots. Read names
// of the form ...:tile:x:y (at least four ':' after the first character)
// give each read a point; points of one read group and tile within the
// distance of each other on both axes, directly or through a chain of such
// points, are one cluster, and every point beyond the first of a cluster
// is an optical duplicate. Only counted; no read is marked for it.

#include <cstdint>
#include <vector>

#include "base/types.h"
#include "readdata/reference/interval.h"

class Read;

// The batch bounds of duplicate marking: a read belongs to the batch when
// lowest <= start < ownedEnd and end > endFloor (signed comparisons).
struct BatchBounds {
    Locus lowest;    // S
    Locus endFloor;  // T
    Locus ownedEnd;  // E
    bool owns(const Read& read) const;
};

// One member of a duplicate group: its two ends' reads, either may be null.
struct GroupEnds {
    const Read* first;
    const Read* second;
};

// tile, x and y of a read name; false when the name carries none.
bool readNameCoordinates(const char* name, int32& tile, int32& x, int32& y);

class OpticalDuplicateCounter {
public:
    // The optical duplicates of a group; 0 unless the batch owns the first
    // read of the group's first member.
    int count(const GroupEnds* group, int size, const BatchBounds& bounds, int32 distance);

private:
    struct Point {
        int32 readGroup;
        int16_t tile;
        int32 x;
        int32 y;
    };
    int find(int i);

    std::vector<Point> points;
    std::vector<int> parent;
};

#endif
