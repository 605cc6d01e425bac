#ifndef READDATA_BAMINDEX_H
#define READDATA_BAMINDEX_H

// The BAI index: per contig a binning index (37449 bins in six levels, each
// holding chunks of BGZF virtual offsets), a linear index of 16384-base
// windows, the metadata pseudo-bin 37450 (offset range of the contig and
// its mapped / unmapped counts) and the trailing count of records without
// coordinates. `BamIndex` holds one in memory; `BamIndexHelper` builds one
// record by record and joins the index data of separately written parts.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"

struct BamHeader;
struct BamIndexData;

// A pair of BGZF virtual offsets, end exclusive.
struct Chunk {
    uint64 beg;
    uint64 end;
};

class BamIndexBase {
public:
    struct IndexQueryResult {
        virtual ~IndexQueryResult() {}
    };

    // buildMode: "0" load only, "1" build when no index file opens, "2"
    // always build.
    BamIndexBase(const std::string& path, const char* buildMode);
    virtual ~BamIndexBase() {}
    virtual int query(int tid, int beg, int end, IndexQueryResult* result) = 0;

    std::string path;
    int dirty;
    int buildMode;
    int status;
};

class BamIndex : public BamIndexBase {
public:
    typedef std::map<int32, std::vector<Chunk>> BinMap;

    static constexpr int32 kMaxBin = 37449;
    static constexpr int32 kMetaBin = 37450;
    static constexpr int kLinearShift = 14;
    // Positions the bins address: a record must end at or before it.
    static constexpr int64 kMaxPosition = int64{1} << 29;
    static constexpr uint64 kUnset = ~static_cast<uint64>(0);

    struct IndexQueryResult : BamIndexBase::IndexQueryResult {
        std::vector<Chunk> chunks;
    };

    BamIndex(const std::string& path, const char* buildMode);
    // Closes (saving a dirty index) and deletes `index`, leaving it null;
    // a failing close is rethrown after the index is freed.
    static void closeAndDelete(BamIndex*& index);
    // The index of an output being written: saved to indexPath by close().
    BamIndex(const std::string& indexPath, int32 nRef);
    // Never throws: an index still dirty is saved here and a failure is
    // printed; writers call close() to get the failure as an exception.
    ~BamIndex() override;

    BamIndex(const BamIndex&) = delete;
    BamIndex& operator=(const BamIndex&) = delete;

    int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* result) override;
    // 1 when end < beg, tid < 0 or tid beyond the index; else 0 with `out`
    // replaced by the sorted, joined chunks that may hold records of the window.
    int query(int tid, int beg, int end, std::vector<Chunk>& out) const;

    // Reads the index beside the BAM (BAM.bai, else BAM's name with .bai in
    // place of .bam), or the one `named` when not empty; builds and saves it
    // instead by the build mode. 0; throws std::invalid_argument when none
    // opens in load-only mode or it is not a BAI, std::runtime_error when it
    // cannot be read or is cut short.
    int load(const char* bamPath, const std::string& named = std::string());
    // Writes the index to `file`; throws std::invalid_argument when it
    // cannot be created, std::runtime_error when it cannot be written.
    void save(const char* file) const;
    // Saves a dirty index to `path` (throws on failure) and clears `dirty`;
    // an abandoned one (status -2) only prints why it is skipped.
    void close();
    void build(const char* bamPath);

    // {virtual offset, exact}: mode 0 for BAM, 1 for the CRAM side.
    std::pair<int64, bool> unmappedOffset(int mode) const;
    int64 recordCount() const;

    void print(FILE* out) const;
    bool compare(const BamIndex& other, FILE* out) const;

    // The index file that load() read (for messages about it).
    const std::string& sourceFile() const { return loadedFrom; }

    int32 n_ref;
    uint64 n_no_coor;
    // n_no_coor is the file's count (the index's optional last field, or a
    // walk of the whole BAM), not 0 for an index that leaves it out.
    bool noCoorCounted = false;
    std::vector<BinMap> bins;
    std::vector<std::vector<uint64>> linear;
    // The largest file offset (of a BGZF block) a loaded index points at:
    // one past the end of its BAM means the index is damaged or another file's.
    uint64 lastBlock = 0;

private:
    void parse(const std::string& data, const std::string& file);
    std::string loadedFrom;
};

// False (after one line per offending contig on standard error) when a
// contig is longer than a BAI can address.
bool checkContigLengths(const BamHeader* header);

// The smallest bin holding [beg, end], end inclusive, on unsigned values,
// truncated to 16 bits as the file format stores it.
int32 binOfRange(uint32 beg, uint32 endInclusive);

class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() {}
    virtual void merge_one(BamIndexBaseHelper* other, int tid, uint64 shift, int rawLinear) = 0;
    virtual void merge(BamIndexBaseHelper* other, uint64 shift) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    // A builder filling the arrays of `index` (whole file): positions start
    // at `start`, the virtual offset after the header.
    BamIndexHelper(BamIndex* index, uint64 start, bool writeNoCoor);
    // A builder owning arrays for `nRef` contigs from `baseTid` on, whose
    // linear slot 0 covers `linearOrigin`.
    BamIndexHelper(int32 baseTid, int32 nRef, int32 linearOrigin);
    ~BamIndexHelper() override;

    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    // 0 recorded; -1 the first record of a run without coordinates (or one
    // whose bin changed there); -2 outside the BAI range (printed). Throws
    // std::runtime_error for unsorted input.
    int add(int tid, int beg, int end, int flag, uint64 offset, const char* name);
    // Closes the open chunk at `end` (or at the first record without
    // coordinates); a whole finish also joins chunks within one block and
    // completes the linear index.
    void finish(uint64 end, int partial);

    void merge_one(BamIndexBaseHelper* other, int tid, uint64 shift, int rawLinear) override;
    void merge(BamIndexBaseHelper* other, uint64 shift) override;
    void mergeIndexData(BamIndexData* data, uint64 shift);

    void mergeChunksInBlocks();
    void fillLinear();

    int32 baseTid;
    int32 n_ref;
    int32 prevBin;
    int32 openBin;
    int32 firstBin;
    int32 prevPos;
    int32 prevTid;
    int32 openTid;
    uint64 openOffset;
    uint64 mappedCount;
    uint64 unmappedCount;
    uint64 contigBegin;
    uint64 contigEnd;
    uint64 noCoorCount;
    int64 firstNoCoorOffset;
    int32 linearOrigin;
    uint64* noCoorTarget;
    std::vector<BamIndex::BinMap>* binMaps;
    std::vector<std::vector<uint64>>* linears;
    int ownsArrays;

private:
    void initState();
    BamIndex::BinMap& mapOf(int tid);
    std::vector<uint64>& linearOf(int tid);
    bool seenNoCoor;
};

#endif
