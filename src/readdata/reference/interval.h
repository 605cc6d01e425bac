#ifndef READDATA_INTERVAL_H
#define READDATA_INTERVAL_H

// Genome positions and regions passed around the whole system, and the one
// text grammar for regions: "chr1", "chr1:100", "chr1:100-200",
// "chr1:100+50" (1-based, inclusive on input; 0-based, half-open in memory).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef uint32_t Locus;

// The end that parsed regions use for "to the end of the contig"; consumers
// clip it to the contig length.
const Locus kContigEnd = 4294967295u;

struct Interval {
    const char* contig;
    Locus start;
    Locus end;

    bool empty() const { return start >= end; }
    std::string toString() const;
};

// One entry of a contig list. `name` is owned by the list's producer;
// `start` is 0 for a whole contig.
struct Contig {
    const char* name;
    uint32_t start;
    uint32_t length;
};

// Contig name to intervals; every interval's contig points at its own key.
typedef std::map<std::string, std::vector<Interval>> RegionMap;

// Appends `iv` to the list of its contig in `regions`, pointing the copy's
// contig at the map's own key.
void addRegion(RegionMap& regions, const char* contig, Locus start, Locus end);

// Contig names a region text is checked against (name to number, as the
// reference's contig index); see parseLocusString.
typedef std::map<std::string, int> ContigNames;

// One region. On success `text` is cut at the colon that starts the
// position (when one follows) and out.contig points into `text`. Contig
// names may hold colons (HLA-A*01:01:01:01): a text that is wholly one of
// the `known` names is that whole contig, and a name in braces,
// "{HLA-A*01:01}:100-200" or "{HLA-A*01:01}", is taken as written (the
// braces removed); otherwise the text after the last colon is the
// position. A text that reads both ways, and a start past 4294967295, are
// refused (regionTextCause says why). Prints nothing.
bool parseLocusString(Interval& out, char* text, const ContigNames* known = nullptr);

// Why the region text `text` is refused, as the line to print after the
// refusal's own (which stays as it is), where the grammar alone does not say it: a text wholly one of
// the `known` names that is also a region of another ("chr1:1-100" beside
// contigs "chr1:1-100" and "chr1"; parseLocusString refuses it, as samtools
// does, and the braces choose one reading), and a start past the largest
// position (refused as well: it would be read as 4294967295); then a range
// whose start is after its end ("chr1:500-100", with the range the other
// way). Empty for any other text.
std::string regionTextCause(const char* text, const ContigNames* known = nullptr);

// A comma-separated list of regions, cut in place; appends each to
// `regions`. Prints "Failed to parse interval string %s\n" for the first
// item it cannot read and returns false (earlier items stay).
bool parseIntervalString(char* text, RegionMap& regions, const ContigNames* known = nullptr);

// False, after "Failed to parse interval string %s\n" and a line saying
// that ',' separates regions, with the list written without them, when a
// comma of the list `text` stands in a position written with thousands
// separators ("chr1:1,000-2,000", which would read as regions of contigs
// named "000-2" and "000").
bool checkListSeparators(const char* text);

// Sorts each contig's list, drops empty intervals, merges overlapping or
// touching ones; erases contigs that had no interval at all. Returns the
// number of intervals left.
long mergeRegionMap(RegionMap& regions);

#endif
