#ifndef READDATA_INTERVALSET_H
#define READDATA_INTERVALSET_H

// Target intervals of a run, read from a Picard interval list, a BED file,
// a plain list of interval strings, or interval strings given as text.
// Loading and checking print their problems on standard error and return
// false; only getTargets throws.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"

struct IntervalEntry {
    const char* contig;  // owned by the set
    uint32_t start;
    uint32_t end;
    uint8_t strand;  // 1 for "-", else 0
    std::string name;
};

typedef std::map<std::string, std::vector<IntervalEntry>> TargetMap;

class IntervalSet {
public:
    enum Kind {
        PLAIN = 0,
        PICARD = 1,
        BED = 2
    };

    IntervalSet() : kind(PLAIN), count(0) {}
    IntervalSet(const IntervalSet&) = delete;
    IntervalSet& operator=(const IntervalSet&) = delete;
    ~IntervalSet() {}

    bool open(const char* path);
    bool parse(const char* text);
    bool readHeader(FILE* f);
    bool loadPicard(FILE* f);
    bool loadBed(FILE* f);
    bool loadPlain(FILE* f);

    // Widens (n > 0) or narrows (n < 0) every non-empty entry; ends stay
    // at or below 4294967295.
    void pad(int n);
    void sortAndMerge();
    // Cuts each pair of overlapping neighbours at their middle. The lists
    // must be in start order (sort them first): neighbours in file order
    // would be cut into nothing.
    void splitOverlaps();
    // Interval strings (given as text or as the lines of a plain list) read
    // again with the contig names now known: a text that is wholly one of
    // them (a name holding colons, "HLA-A*01:01:01:01") is that contig, not
    // a position on "HLA-A*01:01:01". Call before any other change. False,
    // after its message, for a text that is also a region of another
    // contig ("chr1:1-100" beside "chr1:1-100" and "chr1").
    bool preferWholeNames(const ContigNames& known);
    // Against the reference contigs (inputs false) or the merged input
    // contigs (inputs true).
    bool checkContigs(const std::vector<Contig>& contigs, bool inputs) const;
    void toRegionMap(RegionMap& regions) const;
    // Per contig (all contigs, empty ones included) its sorted entries.
    // Throws std::runtime_error for a set without target information.
    const TargetMap* getTargets();

    int getKind() const { return kind; }
    const std::string& getPath() const { return path; }
    const std::vector<Contig>& getHeaderContigs() const { return headerContigs; }
    const std::map<std::string, int>& getContigIndex() const { return contigIndex; }
    const std::vector<std::vector<IntervalEntry>>& getEntries() const { return entries; }
    size_t size() const { return count; }

private:
    // The number of a contig, created at its first use.
    int contigNumber(const char* name);
    void add(const char* contig, uint32_t start, uint32_t end, uint8_t strand, const std::string& name);
    bool addLocusText(char* text, const ContigNames* known = nullptr);
    // The Picard header's mismatch already printed, then the line naming
    // the list; false.
    bool headerMismatch(const char* against) const;
    // Notes a problem of the file being loaded (the first is kept, the
    // rest counted); false.
    bool refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int kind;
    std::string path;
    std::vector<Contig> headerContigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::vector<IntervalEntry>> entries;
    TargetMap targets;
    size_t count;
    // The texts of a plain set's regions, each ended by a NUL, for
    // preferWholeNames; dropped by it.
    std::string sources;
    // The first problem of the file being loaded, and how many there were;
    // the line after the message that says more of the first, if any.
    std::string problem;
    std::string problemHint;
    int problems = 0;
};

// The name rule of merging: names joined by "|", empty names ignored.
void mergeIntervalNames(IntervalEntry& merged, const IntervalEntry& added);

#endif
