#ifndef ALGO_DEDUP_SCOREINFO_H
#define ALGO_DEDUP_SCOREINFO_H

// The score-info file that joins the two passes of duplicate marking, and
// the read-end rules both passes share. LocusCollector writes, for every
// paired read whose mate is far away (another contig, or at least
// `pair_start_dist_thr` bases), one VCF-shaped line placed at the mate's
// start that carries the read's own signature:
//   CHROM POS * * * * * fivePrime;end;score;flags;sequence;name
// (mate contig, mate start + 1; flags = xflags << 16 | SAM flag). Dedup loads
// the lines of each batch's span into its engine's `MateInfoByVcf` and, at
// the mate, finds the far read's signature by the mate's own start, name
// and first/second-in-pair bit. The reader keeps everything after the fifth
// ";" as the name, so read names holding ";" (legal in SAM) read whole.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "readdata/reference/interval.h"

class InputSet;
class Read;
struct VCFLine;

// Sum of the read's base qualities that are at least 15.
int32 readScore(const Read& read);

// The unclipped 5' position: forward reads their start (minus the leading
// soft clip with `clip`), reverse reads their end - 1 (plus the trailing
// soft clip with `clip`). Hard clips never count. Unsigned: a clip past the
// contig start wraps, and the file prints it signed.
uint32 fivePrimePos(const Read& read, bool clip);

// The hash of a read name as the lookup keys use it: h = h * 131 + c over
// the bytes taken as signed chars, wrapping.
uint32 readNameHash(const char* name);

// One read of a LocusCollector batch.
struct ScoreInfoEntry {
    const Read* read;
    uint32 fivePrime;
    int32 mateContig;  // -1 when the mate's contig is not in the merged header
    int32 strand;      // bit 0 the read's 0x10, bit 1 its 0x20
    int32 sequence;    // 1-based place in the batch's read list
};

// Writes the lines of the reads of `reads` that start in [batchStart,
// batchEnd) and have a far mate (see the header comment); `reduce` leaves
// out reads with no neighbour of equal 5' position, mate contig and strand
// bits in the batch (never in fix-mate mode, which also keeps unmapped
// reads and reads with unmapped mates). `entries` is the caller's scratch.
// Returns the number of lines written that name a contig (the lines the
// sorted file keeps); write errors show when the stream is closed.
int writeScoreInfo(const InputSet& inputs, Locus batchStart, Locus batchEnd, const std::list<Read*>& reads,
                   int32 pairStartDistThr, int32 reduce, FILE* out, int32 fixMate,
                   std::vector<ScoreInfoEntry>& entries);

// What a lookup returns of a far mate's line.
struct MateInfo {
    int32 end;
    int32 fivePrime;
    int32 flags;  // xflags << 16 | SAM flag of the far read
    int32 score;
    int32 sequence;
};

// Source of the state of mates that lie outside the batch.
class MateInfoBase {
public:
    virtual ~MateInfoBase() {}
    // The line written for `read`'s mate, or null.
    virtual const MateInfo* lookup(const Read& read) const = 0;
};

// The score-info lines of one batch, searchable by (mate start, name key,
// name). Names live in 1 MiB blocks kept from batch to batch; records in
// one sorted vector, so a reload allocates nothing once the engine has
// seen its largest batch.
class MateInfoByVcf : public MateInfoBase {
public:
    struct Record {
        uint32 position;  // POS - 1: the start of the read that will look
        int32 key;        // hash << 1 | (1 when the line's read is not first in pair)
        const char* name;
        MateInfo info;
    };

    MateInfoByVcf() = default;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

    const MateInfo* lookup(const Read& read) const override;
    size_t size() const { return records.size(); }

    // parseScoreInfoBatch's body; throws ScoreInfoError on a line that is
    // not of the format or holds a value LocusCollector cannot write.
    void load(const std::vector<VCFLine*>& lines);

    static constexpr size_t kBlockSize = 1048576;

private:
    const char* copyName(const char* name, size_t length);

    std::vector<Record> records;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t currentBlock = 0;
    size_t blockUsed = 0;
    std::vector<char> info;  // working copy of one INFO column
};

// A line MateInfoByVcf::load cannot take: what() is the message for every
// damaged file; `line` is the line's index in the loaded vector and `cause`
// what is wrong with it, for a caller that knows which file it came from.
class ScoreInfoError : public std::runtime_error {
public:
    ScoreInfoError(const char* text, size_t line, std::string cause)
        : std::runtime_error(text), line(line), cause(std::move(cause))
    {}
    size_t line;
    std::string cause;
};

// Replaces the contents of `set` with the given lines; the first line of a
// repeated (position, key, name) wins.
void parseScoreInfoBatch(MateInfoByVcf& set, const std::vector<VCFLine*>& lines);

#endif
