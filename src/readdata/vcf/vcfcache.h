#ifndef READDATA_VCFCACHE_H
#define READDATA_VCFCACHE_H

// The reader of indexed VCF inputs (.tbi beside BGZF files, .idx beside
// plain ones; BGZF is told by its first bytes, so a ".vcf.bgz" name is read
// as a ".vcf.gz" one: openInputByContent). Opened once, copied once per worker thread (copies share the
// index), and queried contig by contig with windows that move forward:
//   cache.setContig("chr1");
//   cache.advance(start, end);          // holds every line overlapping [start, end)
//   cache.fetch(start, end, lines);     // appends the held lines overlapping a span
// Lines are read through the index in whole blocks of text and parsed in
// place as VCFLine records; default 16 KiB blocks are recycled through a
// free list of the thread that releases them. Loading errors throw
// std::runtime_error; the contig checks print and return false.
//
// Environment: MAX_VCF_RECORD_SIZE (longest line, bytes with an optional K,
// M or G suffix; default 16 MiB, capped at 1 GiB), VCFCACHE_DUMPSTAT
// (non-zero: one statistics line per primary cache on standard error).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/index/genomeindex.h"
#include "readdata/reference/interval.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

class FAHandle;

// One heap block: this header, then line text. Lines never straddle blocks.
struct VCFCacheBlock {
    VCFCacheBlock* next;
    int32 used;
    int32 capacity;
    uint32 minPos;
    uint32 maxEnd;
    char* text() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(VCFCacheBlock) == 24, "block header is 24 bytes");

class VCFCache {
public:
    static constexpr int kDefaultBlockSize = 16384;

    explicit VCFCache(const char* path);
    // A per-thread copy: shares the index, has its own handle, holds nothing.
    VCFCache(const VCFCache& other);
    // Copies must be destroyed before the cache they were copied from.
    ~VCFCache();
    VCFCache& operator=(const VCFCache&) = delete;

    // The file's path as opened, for messages.
    const std::string& filePath() const { return path; }

    void setContig(const char* name);
    void advance(uint32_t start, uint32_t end);
    // Appends the held lines with pos < end and line end > start, in file
    // order; valid until the next advance, setContig or clear.
    void fetch(uint32_t start, uint32_t end, std::vector<VCFLine*>& out);
    // The lines of fetch that begin in the span (start <= pos < end), with
    // the held lines that begin before `start` passed over without a look
    // when the last such call's start was at most this one's: a caller
    // stepping through a window (VarCal) read every held line of the cache's
    // older blocks again at each step.
    void fetchStarting(uint32_t start, uint32_t end, std::vector<VCFLine*>& out);
    void clear();

    void readHeader(VCFHeader& header);
    // The first data line parsed into buffer, or null; the position is kept.
    VCFLine* peekFirstLine(VCFHeader& header, std::vector<char>& buffer);
    bool checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex,
                      bool reportMissing);
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                            const std::map<std::string, int>& refIndex, bool reportMissing);
    const std::vector<Contig>& getContigs();
    void setCacheBlockSize(size_t size);

    // From now on (and in copies made after) a record must have the eight
    // fixed columns, and a POS and an INFO END (when it has one) that are
    // whole numbers: one that has not ends its load with std::runtime_error
    // "Malformed vcf file PATH, line N: REASON" (a short line was read as a
    // record with empty columns, END=abc as a record that overlaps nothing).
    void requireWholeRecords() { wholeRecords = true; }
    // The same, and REF, ALT and QUAL must be VCF values with no control
    // byte before the samples (VCFLine::recordProblem): for site and
    // resource files whose REF and ALT make calls or marks ("ZZ#" read as
    // a deletion).
    void requireSoundRecords() { wholeRecords = soundRecords = true; }
    // The same as requireWholeRecords, and an INFO END must lie at or after
    // POS (VCFLine::endIsWholeFromPos): for gVCFs, whose blocks span to
    // their END. END=0 made a block that ends before every window, passed
    // over without a word.
    void requireBlockEnds() { wholeRecords = blockEnds = true; }
    // The header ends with the "#CHROM" column line.
    bool hasColumnLine() const;
    // The first record the reference cannot hold, as "line N: REASON": on a
    // contig the reference lacks, at POS 0 (before its contig's first base)
    // or past its contig's end; "" when there is none. A copy reads the
    // first records of every contig the index lists and those past each
    // contig's end (normally none), so the cache itself is left as it was.
    std::string firstRecordOutside(const std::vector<Contig>& refContigs,
                                   const std::map<std::string, int>& refIndex) const;
    // The 1-based number of the first line of the file that holds a record
    // at CHROM `chrom` and 0-based `pos` (0xffffffff for POS 0), 0 when none
    // does. Reads the file from its start: for messages only.
    int64_t lineNumberOf(const char* chrom, uint32_t pos) const;
    // The same for the first line equal to `line` in its eight fixed
    // columns (a line this cache or a copy handed out).
    int64_t lineNumberOf(const VCFLine& line) const;

    // The parsed value of MAX_VCF_RECORD_SIZE (exposed for tests).
    static uint64_t parseMaxRecordSize(const char* value);

    // Statistics: fills, seeks, records, skipped, dropped, fetched.
    int64 counters[6] = {0, 0, 0, 0, 0, 0};
    // Records at POS 0 (before the contig's first base) passed over.
    uint64_t beforeStart = 0;

private:
    enum {
        kFills,
        kSeeks,
        kRecords,
        kSkipped,
        kDropped,
        kFetched
    };

    void load(uint32_t from, uint32_t end, uint32_t prevLoadedEnd);
    VCFCacheBlock* takeBlock();
    void releaseBlock(VCFCacheBlock* block);
    void closeBlock(VCFCacheBlock* block);
    // Ends the filling of a block: kept in the cache when it holds lines
    // (`held` of them), released otherwise.
    void keepBlock(VCFCacheBlock* block, int32 held);
    int chooseGroup(const std::map<std::string, std::vector<Contig>>& groups) const;
    // Throws the malformed-record error for the line read at virtual offset
    // `offset` (its number counted from the file's start).
    [[noreturn]] void refuseRecord(int64 offset, const char* reason) const;
    // refuseRecord for a line whose END fails endIsWholeFromPos, naming the
    // END as written.
    [[noreturn]] void refuseEnd(int64 offset, const VCFLine& line) const;
    // The 1-based number of the first data line for which `same(line)`, 0
    // when none.
    template <class Same>
    int64_t firstLineWhere(Same same) const;

    std::string path;
    GenomeIndex* index = nullptr;
    IOHandle* handle = nullptr;
    bool copy = false;
    GenomeIndex::ContigIndex* current = nullptr;
    uint32_t windowStart = 0;
    uint32_t loadedEnd = 0;
    std::deque<VCFLine> lines;
    // The first `startsBefore` held lines begin before `startsBeforePos`
    // (fetchStarting's last start).
    size_t startsBefore = 0;
    uint32_t startsBeforePos = 0;
    bool positioned = false;
    bool wholeRecords = false;
    bool soundRecords = false;
    bool blockEnds = false;
    int64* parentCounters = nullptr;
    VCFCacheBlock* cacheHead = nullptr;
    VCFCacheBlock** cacheTail = &cacheHead;
    int blockCount = 0;
    int blockSize = 0;
    // Lines held by each block of the cache queue, oldest first.
    std::deque<int32> blockLines;
};

// True at once without a reference; else checks the file's header contigs
// against the reference's list.
bool checkVcfContigs(FAHandle* reference, const char* path, bool reportMissing);
// The same check keeping the file open for its reader in `opened` (left
// null without a reference: nothing is opened).
bool openCheckedVcf(FAHandle* reference, const char* path, bool reportMissing, std::unique_ptr<VCFCache>& opened);

// Records a run over the reference never reaches: on contigs the reference
// lacks, starting past their contig's end (by the file's index), or at POS 0
// (a telomere), before the contig's first base.
struct RecordsOutside {
    uint64_t unknownContig = 0;
    uint64_t pastEnd = 0;
    uint64_t beforeStart = 0;
};
RecordsOutside countRecordsOutsideReference(FAHandle* reference, const char* path);
// One warning line naming `owner`, the file and the counts when any is
// above 0: sites silently left out of a run are reported.
void warnRecordsOutsideReference(FAHandle* reference, const std::string& path, const std::string& owner);
// For algorithms that must write or use every record: std::invalid_argument
// "OWNER: FILE line N: record CHROM:POS lies on a contig the reference
// lacks" (or "past the end of CHROM (length L)", or "at POS 0, before the
// first base of CHROM"), naming the first such record. The index tells
// whether there is one; only then is the file read from its start to find
// its line.
void refuseRecordsOutsideReference(FAHandle* reference, const std::string& path, const std::string& owner);

// A site or resource VCF (dbSNP, COSMIC, a panel of normals, population
// sites, breakends) opened for OWNER: std::invalid_argument "OWNER: contigs
// in vcf PATH are not compatible with the reference" when a contig of both
// has another length; its records must be sound (requireSoundRecords:
// refused with file and line when read); one warning names the records on
// contigs the reference lacks, past their contig's end or at POS 0 (all of
// them when the file's contigs are named otherwise), which are not used.
VCFCache* openSiteVcf(FAHandle* reference, const std::string& path, const std::string& owner);

#endif
