/*
 * Counts optical duplicates in a duplicate group by clustering the coordinates found in read
 * names. Each member gives at most one point; sorting brings points of one read group and tile
 * together, and a union-find over each such run joins neighbours. The result is the number of
 * points less the number of clusters.
 */
#include "algo/dedup/optical.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace {

// One "%d" of scanf: blanks, an optional sign, at least one digit.
bool scanInt(const char*& p, int32& out)
{
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    out = static_cast<int32>(strtol(start, const_cast<char**>(&p), 10));
    return true;
}

}  // namespace

bool BatchBounds::owns(const Read& read) const
{
    int32 start = static_cast<int32>(read.pos);
    return static_cast<int32>(lowest) <= start && start < static_cast<int32>(ownedEnd) &&
           static_cast<int32>(read.end) > static_cast<int32>(endFloor);
}

bool readNameCoordinates(const char* name, int32& tile, int32& x, int32& y)
{
    // The colon count starts at the second character, which for an empty name would lie past the
    // terminator.
    if (!*name)
        return false;
    int colons = 0;
    for (const char* p = name + 1; *p; ++p)
        colons += *p == ':';
    if (colons < 4)
        return false;
    // Walks back to the third colon from the end, which the count above guarantees exists.
    // "M1:7:FC:1:1101:1500:2000" gives tile 1101, x 1500, y 2000.
    const char* p = name + strlen(name);
    for (int seen = 0; seen < 3;)
        if (*--p == ':')
            ++seen;
    ++p;
    if (!scanInt(p, tile) || *p++ != ':' || !scanInt(p, x) || *p++ != ':' || !scanInt(p, y))
        return false;
    return true;
}

int OpticalDuplicateCounter::find(int i)
{
    // Each step points i at its grandparent, which shortens the path for later calls.
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

int OpticalDuplicateCounter::count(const GroupEnds* group, int size, const BatchBounds& bounds, int32 distance)
{
    if (size < 1 || !group[0].first || !bounds.owns(*group[0].first))
        return 0;
    points.clear();
    for (int i = 0; i < size; ++i) {
        const Read* r = group[i].first ? group[i].first : group[i].second;
        int32 tile, x, y;
        if (!r || !readNameCoordinates(r->name, tile, x, y))
            continue;
        int32 readGroup = r->readGroup ? r->readGroup->index : -1;
        points.push_back(Point{readGroup, static_cast<int16_t>(tile), x, y});
    }
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        if (a.readGroup != b.readGroup)
            return a.readGroup < b.readGroup;
        if (a.tile != b.tile)
            return a.tile < b.tile;
        // Ascending x within a tile lets the pair loop stop at the first point too far right.
        if (a.x != b.x)
            return a.x < b.x;
        return a.y < b.y;
    });
    int duplicates = 0;
    const int n = static_cast<int>(points.size());
    parent.resize(points.size());
    for (int begin = 0; begin < n;) {
        int end = begin;
        while (end < n && points[end].readGroup == points[begin].readGroup && points[end].tile == points[begin].tile)
            ++end;
        if (points[begin].tile >= 0) {
            for (int i = begin; i < end; ++i)
                parent[i] = i;
            // Starts with one class per point and drops by one per real merge. With distance 100,
            // equal y and x of 0, 80 and 160, both neighbouring pairs merge, so 3 classes become 1
            // and 2 duplicates are added.
            int classes = end - begin;
            for (int i = begin; i < end; ++i)
                for (int j = i + 1;
                     j < end && static_cast<int64>(points[j].x) <= static_cast<int64>(points[i].x) + distance; ++j) {
                    // The difference is taken in 64 bits so that it cannot overflow; a gap of
                    // exactly the distance still joins.
                    if (std::llabs(static_cast<int64>(points[j].y) - points[i].y) > distance)
                        continue;
                    int a = find(i), b = find(j);
                    if (a != b) {
                        parent[std::max(a, b)] = std::min(a, b);
                        --classes;
                    }
                }
            duplicates += (end - begin) - classes;
        }
        begin = end;
    }
    return duplicates;
}
