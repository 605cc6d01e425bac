#ifndef ALGO_DEDUP_SCORESOURCE_H
#define ALGO_DEDUP_SCORESOURCE_H

// What a score-info file says of where it came from, so that Dedup can
// refuse one that does not describe its own run. LocusCollector adds two
// meta lines to the file's header: the inputs it read (their indexed record
// count and read-group IDs) and the genome spans its shards covered ("all",
// or the spans of a --shard run). Readers that know nothing of them skip
// them as any VCF reader skips an unknown meta line, and a file without
// them (an older one) is taken as it is. Dedup reads them at set-up:
// several files may be given, one per shard, and together they must cover
// every contig of the inputs.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"

class ReadCache;

// The meta keys, "##KEY=VALUE" in the header.
extern const char kScoreInputsKey[];
extern const char kScoreRegionsKey[];
extern const char kScoreRecordsKey[];

// "reads=N;read_groups=A|B|C": the record count the inputs' indexes know
// (0 when they do not) and the sorted read-group IDs.
std::string scoreInputsText(ReadCache& reads);

// The spans a LocusCollector run covered, by contig, 0-based half-open,
// kept merged. Shards arrive in plan order.
class CoveredSpans {
public:
    void add(const char* contig, uint32 start, uint32 end);
    // "all" when every contig of `lengths` is covered whole; else
    // "chr1:1-1000,chr2:1-5000" (1-based, inclusive), with "NO_COOR" last
    // when the reads without coordinates were walked (noCoor).
    std::string text(const std::map<std::string, uint32>& lengths) const;
    // Parses what text() writes (numbers of digits alone); false for
    // anything else.
    bool parse(const std::string& text);
    // Whether a span of `contig` meets [from, end); always with everything.
    bool holds(const std::string& contig, uint32 from, uint32 end) const;
    // The first span on a contig `lengths` lacks or past its contig's end,
    // said; empty when there is none.
    std::string outside(const std::map<std::string, uint32>& lengths) const;
    // The first span of `lengths` not covered, as "chr1:1001-30000"; empty
    // when everything is. An "all" (or any file without the line) covers
    // everything.
    std::string firstGap(const std::map<std::string, uint32>& lengths) const;
    void merge(const CoveredSpans& other);
    bool everything = false;
    bool noCoor = false;

private:
    std::map<std::string, std::vector<std::pair<uint32, uint32>>> spans;
};

// Refuses (std::invalid_argument naming `owner` and the file) score-info
// files written from other inputs than `reads`, a file holding another
// number of records than its header says LocusCollector wrote, and a set of
// files whose shards leave part of the inputs' contigs uncovered. A --shard
// Dedup run (`sharded`, which the message mentions) needs every shard's
// file too: the lines of a read's far mate are in the file of the mate's
// shard.
void checkScoreSources(const std::string& owner, const std::vector<std::string>& paths, ReadCache& reads, bool sharded);

#endif
