#ifndef READDATA_LINEARINDEX_H
#define READDATA_LINEARINDEX_H

// The feature index kept beside a plain (uncompressed) VCF-shaped text file,
// in the file's path followed by ".idx": a little-endian "TIDX" file of
// version 3 holding per contig either file offsets per fixed-width bin
// (linear kind, 1) or byte ranges of groups of records kept in a balanced
// tree (interval-tree kind, 2). The kind of new indexes is chosen once per
// process by VCF_INDEX_TYPE (1 or 2; anything else means 1); a loaded index
// keeps the kind stored in its file.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "readdata/index/genomeindex.h"

class ChrIndex : public GenomeIndex::ContigIndex {
public:
    explicit ChrIndex(const char* name) : ContigIndex(name) {}
    // Widens sparse bins before saving; threshold 0 never widens.
    virtual void optimize(double threshold) = 0;
    // The record body after the contig name, which the caller reads first.
    virtual bool read(FILE* in, int64 remaining) = 0;
    virtual bool write(FILE* out) const = 0;
};

class LinearChrIndex : public ChrIndex {
public:
    LinearChrIndex(const char* name, int32 binWidth) : ChrIndex(name), binWidth(binWidth) {}

    bool query(uint32 begin, uint32 end, GenomeIndex::ChunkList& chunks) const override;
    void init(int64 offset) override;
    void finish() override;
    void add(uint32 start, uint32 end, int64 offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void trim(int n, int64 offset) override;
    // The last bin's offset before the end offset is its first record's.
    int64 tailOffset() const override { return lastOffsetBeforeEnd(offsets); }
    void optimize(double threshold) override;
    bool read(FILE* in, int64 remaining) override;
    bool write(FILE* out) const override;

    int32 firstBin = 0;
    int32 binWidth;
    int32 longest = 0;
    // Element k: offset of the first record starting in bin firstBin + k or
    // later; once finished, one more element holds the end offset.
    std::vector<int64> offsets;
};

class IntervalTreeChrIndex : public ChrIndex {
public:
    struct Node {
        uint32 start;
        uint32 end;     // largest end of the node's records
        uint32 maxEnd;  // largest end in the node's subtree
        uint32 count;
        int64 beginOffset;
        int64 endOffset;
    };
    static constexpr uint32 kNodeRecords = 600;

    explicit IntervalTreeChrIndex(const char* name) : ChrIndex(name) {}

    bool query(uint32 begin, uint32 end, GenomeIndex::ChunkList& chunks) const override;
    void init(int64 offset) override;
    void finish() override;
    void add(uint32 start, uint32 end, int64 offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void trim(int n, int64 offset) override;
    void optimize(double) override {}
    bool read(FILE* in, int64 remaining) override;
    bool write(FILE* out) const override;

    // The nodes in tree order (start, end, begin offset, end offset); the
    // tree is the balanced one over this order, rooted at the middle, with
    // maxEnd of each subtree stored at its root.
    const std::vector<Node>& nodes() const { return nodes_; }

private:
    void insert(const Node& node);
    void rebuild();
    uint32 rebuildRange(size_t lo, size_t hi);
    void queryRange(size_t lo, size_t hi, uint32 begin, uint32 end, bool& stop, GenomeIndex::ChunkList& chunks) const;

    std::vector<Node> nodes_;
    Node pending_{0, 0, 0, 0, 0, 0};
};

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32 kMagic = 0x58444954;  // "TIDX"
    static constexpr int32 kVersion = 3;

    struct Header {
        int32 magic = kMagic;
        int32 type = 1;
        int32 version = kVersion;
        std::string path;
        int64 size = 0;
        int64 time = 0;  // milliseconds
        std::string md5;
        int32 flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    explicit LinearIndex(const IndexOptions& options);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    const char* fileSuffix() const override { return ".idx"; }

    // The kind new indexes of this process get (VCF_INDEX_TYPE).
    static int32 processType();

    Header header;
    int32 binWidth;
    double threshold;
};

// Text fields end with one NUL byte; integers are little-endian.
bool writeCString(FILE* out, const std::string& text);
bool readInt32(FILE* in, int32* value);
bool readCString(FILE* in, std::string& text);

#endif
