#ifndef READDATA_GENOMEINDEX_H
#define READDATA_GENOMEINDEX_H

// The index of one position-sorted, line-oriented genomic data file (VCF
// above all): per contig a ContigIndex mapping a span of positions to the
// ranges of file offsets ("chunks") that can hold records overlapping it.
//
// Writers, per contig: newContigIndex(name), init(offset where the contig's
// records begin), add(start, end, offset just past the record) after each
// record, finish(), then addContigIndex. A shard part's contig index is
// folded into the output's with add(other, blockMap) right after the part's
// bytes were copied. save(data path) writes the whole index once.
// Readers: openGenomeIndex (indexfactory.h), load(data path), look the contig up in
// `indices`, query.
//
// Offsets are BGZF virtual offsets for BGZF data, byte offsets otherwise.
// load and save never throw for bad files: they print one line on standard
// error and return false.

#include <map>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/reference/interval.h"
#include "readdata/io/iohandle.h"

struct IndexOptions {
    std::string format;    // "vcf" from the VCF writers; empty from readers
    bool partial = false;  // the index of one part of a sharded output
    bool gvcf = false;
};

class GenomeIndex {
public:
    // A range [begin, end) of file offsets.
    struct Chunk {
        int64 begin;
        int64 end;
        bool operator==(const Chunk& o) const { return begin == o.begin && end == o.end; }
    };
    typedef std::vector<Chunk> ChunkList;

    class ContigIndex {
    public:
        explicit ContigIndex(const char* name) : name(name) {}
        virtual ~ContigIndex() {}

        // Appends the chunks that can hold records overlapping [begin, end)
        // and returns whether `chunks` is non-empty.
        virtual bool query(uint32 begin, uint32 end, ChunkList& chunks) const = 0;
        virtual void init(int64 offset)
        {
            beginOffset = offset;
            endOffset = offset;
        }
        virtual void finish() {}
        // One record [start, end), in non-decreasing start order; `offset` is
        // where the record's bytes end.
        virtual void add(uint32 start, uint32 end, int64 offset) = 0;
        // Folds a part's index into this one, shifting its offsets by `map`
        // (empty: the part was placed at this index's endOffset).
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // The first `count` records were dropped; the data now starts at
        // `offset`.
        virtual void trim(int count, int64 offset) = 0;
        // An offset at or before the start of the contig's last record, as
        // near it as the index tells: reading lines from there up to
        // endOffset finds that record without reading the whole contig.
        virtual int64 tailOffset() const { return beginOffset; }
        // tailOffset of an index keeping record offsets in `offsets` (one
        // per window or bin): the largest after beginOffset and before
        // endOffset, else beginOffset.
        int64 lastOffsetBeforeEnd(const std::vector<int64>& offsets) const;

        std::string name;
        int64 beginOffset = 0;
        int64 endOffset = 0;
        uint32 lastStart = 0;
        int32 count = 0;  // records added; after a load, chunks read
    };

    explicit GenomeIndex(const IndexOptions& options)
        : format(options.format), partial(options.partial), gvcf(options.gvcf)
    {}
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    // A new empty index of the same form.
    virtual GenomeIndex* clone() const = 0;
    // Touches nothing in this index, so shard writers on worker threads may
    // call it on the shared output index.
    virtual ContigIndex* newContigIndex(const char* name) const = 0;
    // `path` is the data file's; the index file's name is derived from it.
    virtual bool load(const char* path) = 0;
    // False with `saveProblem` set when the index file cannot be written.
    virtual bool save(const char* path) = 0;
    // What save() appends to the data path to name the index file.
    virtual const char* fileSuffix() const = 0;

    // Takes ownership; a contig gets at most one index.
    void addContigIndex(ContigIndex* ci);
    // Registers a contig list (names are copied into `indices`' keys).
    void setContigs(const std::vector<Contig>& list);
    // The registered index of `name`, or null.
    ContigIndex* find(const char* name) const;

    // Sorts by begin, then end, and joins in place pairs whose ends, shifted
    // right by `shift`, meet: 16 joins chunks touching one BGZF block, 0
    // chunks that overlap or touch.
    static void mergeChunks(ChunkList& chunks, unsigned shift);

    std::string format;
    bool partial;
    bool gvcf;
    // The data file's name as a saved index records it, when that is not
    // the path it is saved for (a staged output's final name).
    std::string recordedPath;
    // Why the last save failed, naming the index file by the data file's
    // final name (the caller reports it, once); "" after a save that worked.
    std::string saveProblem;
    // In registration order; every name points at its key in `indices`.
    std::vector<Contig> contigs;
    // Owns the contig indexes; null while a contig has none yet.
    std::map<std::string, ContigIndex*> indices;
    int32 count = 0;
};

// Saves the index of the output `path` written under the staged name
// `staged` (outputstage.h), its file staged beside it first, so it is put
// in place with the data; an index that names its data file names `path`.
// False after the index's own message; throws when the index file cannot
// be staged.
bool saveStagedIndex(GenomeIndex* index, const std::string& staged, const std::string& path);

// Where byte `offset` of a part lands in the output it was copied into:
// through the copy's block map, or shifted by `plainShift` when the map is
// empty (a plain copy placed at the output's end).
int64 mapOffset(int64 offset, const BlockMap& map, int64 plainShift);

#endif
