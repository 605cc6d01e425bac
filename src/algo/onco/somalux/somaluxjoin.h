#ifndef ALGO_ONCO_SOMALUXJOIN_H
#define ALGO_ONCO_SOMALUXJOIN_H

// The join of Somalux's two outputs: the small-variant calls, already in
// reference order, are streamed; the passing structural-variant calls are
// held, sorted, and interleaved with them. A small-variant call inside the
// mask of the structural-variant call written just before it or due just
// after it is dropped: those calls describe the same event twice.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfline.h"

// A structural-variant call's mask: [start, end), 0-based. Kept in 64 bits
// so an end near the 32-bit limit plus the extension cannot wrap.
struct SvMask {
    int64_t start = 0;
    int64_t end = 0;
};

// The mask of a parsed structural-variant line: its span (END= in INFO when
// present), widened for an IMPRECISE call by CIPOS's first bound at the
// start and CIEND's second bound at the end, then by `ext` on both sides.
// Starts never go below 0.
SvMask computeSvMask(const VCFLine& line, int32_t ext);

// One record of either input, kept for output.
struct SvJoinRecord {
    std::string text;  // the whole line with its line end, written unchanged
    int32_t contig = -1;
    uint32_t pos = 0;  // 0-based POS
    uint32_t end = 0;  // 0-based exclusive end (END= or POS + REF length)
    SvMask mask;       // structural-variant records only
};

using SvContigMap = std::unordered_map<std::string, int32_t>;

// Fills `record` from the line `line` (as readLine gives it) of `path`:
// text, contig, pos and end; `parsed` gets the line's columns, split in
// `scratch` (valid until scratch changes). Throws
// std::runtime_error naming the file for a line that is not a VCF record
// or whose CHROM is not a reference contig.
void parseSvJoinRecord(const std::string& line, const std::string& path, const SvContigMap& contigs,
                       SvJoinRecord& record, std::string& scratch, VCFLine& parsed);

// Reads the structural-variant VCF `in` (named `path` in messages): skips
// its header lines and keeps every record whose FILTER is "." or "PASS",
// with its mask for `ext`, sorted by contig then POS; records at the same
// place keep their input order, so the output never varies between runs.
// Lines of any length are read whole. Throws std::runtime_error naming the
// file on a read error, an unknown CHROM or a line that is not a record.
std::deque<SvJoinRecord> readSvJoinRecords(IOHandle& in, const std::string& path, const SvContigMap& contigs,
                                           int32_t ext);

// The merge itself. Feed the small-variant records in reference order
// with addSmall, then call finish. Every record kept goes to the sink in
// output order.
class SvCallMerger {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void write(const SvJoinRecord& record) = 0;
    };

    // `ext` 0 turns masking off: every small-variant record is written.
    SvCallMerger(std::deque<SvJoinRecord> svRecords, int32_t ext, Sink& sink);

    // Writes the structural-variant records due before `small` (a record
    // at the same contig and POS goes first), then `small` unless it
    // overlaps the previous or the next structural-variant mask.
    void addSmall(const SvJoinRecord& small);
    // Writes the structural-variant records left.
    void finish();

    int64_t droppedSmall() const { return dropped_; }

private:
    struct MaskState {
        int32_t contig = -1;
        SvMask mask;
    };
    bool masked(const SvJoinRecord& small) const;
    void writeFront();

    std::deque<SvJoinRecord> sv_;
    int32_t ext_;
    Sink& sink_;
    MaskState previous_;
    MaskState next_;
    int64_t dropped_ = 0;
};

// The whole join of two files. The output (BGZF with a .tbi index for a
// ".gz" name) gets the small-variant header with the structural-variant
// header's new meta lines and items, then the merged records, each indexed
// at its own span. Structural-variant sample columns are remapped by name
// to the small-variant samples ("." for one the SV file lacks): copied
// as they stand they would put genotypes under the wrong sample.
struct SvJoinFiles {
    std::string smallVcf;
    std::string svVcf;
    std::string output;
    std::vector<std::string> contigs;  // the reference's contig names in order
    int32_t ext = 0;
    std::vector<std::string> dropMeta;  // meta keys of the small-variant header the output leaves out
};

// Returns the number of small-variant records dropped. Any failure throws
// std::runtime_error naming `algoName` and the file; the output is then
// not put in place.
int64_t joinSvCallFiles(const std::string& algoName, const SvJoinFiles& files);

// Removes an intermediate file and its index beside it: the path, then
// for each companion pair whose suffix ends it (".bam" ".bai", ".cram"
// ".crai", ".cram" ".bai", ".vcf" ".idx", ".gvcf" ".idx", ".gz" ".tbi") the
// path with the index extension appended. A file made earlier in this run
// that still waits under its staged name is dropped from the run's outputs
// first, so it is never put in place. A file that is already absent counts
// as removed. Returns 0, or -1 at the first removal that fails (the rest
// are then left).
int removeOutputFiles(const std::string& path);

#endif
