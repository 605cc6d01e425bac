#ifndef READDATA_GZIPINDEX_H
#define READDATA_GZIPINDEX_H

// Random access by line number into plain gzip text (one or several
// members, not BGZF). One pass of inflation records access points at
// deflate block boundaries: the first at the start, then one after at least
// `span` further lines. A point holds what inflation needs to resume there
// (compressed and uncompressed offsets, the bit position and the 32 KiB of
// output before it) and the number of lines before it. Points can be
// written to an index file as they are found and loaded from it later.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/io/iohandle.h"

// One access point; also one 32,800-byte record of the index file, in this
// layout and the machine's byte order.
struct GzipAccessPoint {
    static constexpr int kWindowSize = 32768;

    int64 out;                  // uncompressed offset of the point
    int64 in;                   // compressed offset of the first whole byte after it
    int32 bits;                 // bits (0-7) of the byte before `in` that follow the point
    int32 padding;              // kept zero in memory, ignored when read
    int64 line_no;              // '\n' bytes before `out`
    uint8 window[kWindowSize];  // the uncompressed bytes that end at `out`
};
static_assert(sizeof(GzipAccessPoint) == 32800, "index records are 32,800 bytes");

class GzipIndex {
public:
    // With `build`, `indexPath` (when given) is created for the points that
    // build() finds; without, the points are loaded from it. `source` is not
    // owned; it must read and seek. A `span` of 0 or less means 400000.
    // Throws std::runtime_error when the index file cannot be opened or read.
    GzipIndex(IOHandle* source, const char* indexPath, bool build, int span);
    virtual ~GzipIndex();

    GzipIndex(const GzipIndex&) = delete;
    GzipIndex& operator=(const GzipIndex&) = delete;

    // Inflates all of `source`, adding points; returns how many. Throws on
    // failure.
    int build();

    // Writes lines [first, first + count) (counted from 0; a count of 0
    // writes nothing) to `sink`. Returns the number of lines written, fewer
    // when the data ends first, or a negative zlib-style code when the
    // extraction could not start; throws on later failures.
    int extractLines(IOHandle* sink, int64 first, uint64 count);
    // The same from a given point.
    int extractFrom(IOHandle* sink, int64 first, uint64 count, const GzipAccessPoint* point);

    // Takes ownership; writes the point to the index file when one is open.
    void addPoint(GzipAccessPoint* point);
    // Closes the index file being written; throws when that fails.
    void close();
    // Every point in line order, one line each.
    void dump(FILE* out) const;

    size_t pointCount() const { return points.size(); }

private:
    [[noreturn]] void fail(const char* format, const char* reason) const;

    IOHandle* source;
    std::string path;
    std::unique_ptr<IOHandle> indexFile;
    bool building;
    int span;
    std::vector<std::unique_ptr<GzipAccessPoint>> points;
    std::map<int64, GzipAccessPoint*> byLine;
};

// Text of a zlib status code for messages ("data error", ...).
const char* zlibErrorText(int code);

#endif
