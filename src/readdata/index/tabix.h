#ifndef READDATA_TABIX_H
#define READDATA_TABIX_H

// The tabix index (TBI), kept beside the data file under its name with
// ".tbi" appended: a BGZF stream holding per contig the bins of the
// six-level binning scheme (minimum shift 14) with their chunks, and a
// linear index of the lowest offset per 16384-base window.
//
// Positions must stay below 2^29 for the bins to be those of the format:
// records reaching further are kept out of the bins and make save fail with
// a message, since other tools would misread such an index.

#include <map>
#include <vector>

#include "base/types.h"
#include "readdata/index/genomeindex.h"

class Tabix : public GenomeIndex {
public:
    struct Header {
        int32 magic;
        int32 n_ref;
        int32 format;
        int32 col_seq;
        int32 col_beg;
        int32 col_end;
        int32 meta;
        int32 skip;
        int32 l_nm;
    };

    static constexpr int32 kMagic = 0x01494254;  // "TBI\1"
    static constexpr int32 kUcscFlag = 0x10000;
    static constexpr uint32 kMaxPosition = 1u << 29;
    static constexpr int kMinShift = 14;
    static constexpr int kLevels = 5;
    // Bin number of the metadata pseudo-bin other writers add; not ours.
    static constexpr uint32 kPseudoBin = 37450;

    class Index : public GenomeIndex::ContigIndex {
    public:
        typedef std::map<uint32, ChunkList> BinMap;

        explicit Index(const char* name) : ContigIndex(name) {}
        // lastBin points into bins.
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;

        bool query(uint32 begin, uint32 end, ChunkList& chunks) const override;
        void add(uint32 start, uint32 end, int64 offset) override;
        // `other` must be a Tabix::Index (std::bad_cast otherwise).
        void add(const ContigIndex& other, const BlockMap& map) override;
        void trim(int count, int64 offset) override;
        // Every window holds the offset of a record, never past the last one.
        int64 tailOffset() const override { return lastOffsetBeforeEnd(linear); }

        // Moves the chunks of bins of levels 5 to 1 spanning less than
        // `threshold` (BGZF block addresses when `blocks`) into their parents.
        void compactBins(int64 threshold, bool blocks);

        int32 firstWindow = 0;
        std::vector<int64> linear;
        BinMap bins;
        BinMap::iterator lastBin = bins.end();
        bool hasLastBin = false;
        // The first record reaching kMaxPosition or beyond: left out of bins
        // and windows, and save refuses the whole index.
        bool hasOutOfRange = false;
        uint32 outOfRangeStart = 0;
        uint32 outOfRangeEnd = 0;
    };

    explicit Tabix(const IndexOptions& options);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    const char* fileSuffix() const override { return ".tbi"; }

    // Reads the name block and the per-contig records; false on a short read
    // or a damaged name block (a contig named twice among them).
    static bool loadIndices(IOHandle* in, std::vector<Contig>& contigs, std::map<std::string, ContigIndex*>& indices,
                            const Header& header, std::string* problem = nullptr);

    // The bin of [start, end) (end > start, end <= kMaxPosition).
    static uint32 binOf(uint32 start, uint32 end);

    Header header;
    int64 n_no_coor = 0;
    // After load: the largest chunk end listed (a virtual offset), where the
    // data file ends if the index is its own; 0 when no chunk is listed.
    int64 lastChunkEnd = 0;
    int64 minChunkSpan;
};

#endif
