#ifndef READDATA_CRAM_CRAMINDEX_H
#define READDATA_CRAM_CRAMINDEX_H

// The index of a CRAM input and the index writer of a CRAM output.
// `CramIndex` loads the .crai (by default) or the .bai beside a CRAM file
// and answers where reading for a region starts: a .crai entry, or chunks of
// virtual offsets (container offset << 16 | slice ordinal) from the .bai.
// It is read-only once loaded and shared by every clone of its input.
// `CramIndexHelper` is fed one `CramIndexEntry` per slice written, in file
// order, and writes the .crai lines in batches and the .bai at finish; it is
// used by the one thread that writes its output.

#include <string>
#include <vector>

#include <zlib.h>

#include "base/types.h"
#include "readdata/bam/bamindex.h"
#include "readdata/cram/cram_index.h"

class FAHandle;

// One .crai line in memory, with a 0-based start.
struct CramIndexEntry {
    int32 contig;
    int32 start;
    int32 span;
    int64 containerOffset;
    int32 sliceOffset;
    int32 sliceSize;
};

class CramIndex : public BamIndexBase {
public:
    struct IndexQueryResult : BamIndexBase::IndexQueryResult {
        cram_index_entry* entry = nullptr;
        std::vector<Chunk> chunks;
    };

    // Loads the index of the CRAM file `path`: its .crai when one exists
    // and `cram_index_crai_first` is not 0 (the default), else its .bai,
    // else its .crai. `reference` is unused; build mode "0" only loads.
    // Throws std::invalid_argument "Failed to load index file %s\n" (with
    // the cause of a refused entry), "Failed to find index file for %s,
    // either .crai or .bai\n", or the .bai reader's errors. `nContigs` >= 0
    // (the header's count) bounds the contig ids of the .crai. A `named`
    // index (a name ending ".crai" or ".bai") is loaded instead of those
    // beside the file; another name is refused ("Invalid cram index file
    // name %s\n").
    CramIndex(const std::string& path, FAHandle* reference, const char* buildMode, int32 nContigs = -1,
              const std::string& named = std::string());
    ~CramIndex() override;

    CramIndex(const CramIndex&) = delete;
    CramIndex& operator=(const CramIndex&) = delete;

    // With a .crai: result->entry for contig and 0-based start (the end is
    // not used; contig -1 finds the unmapped slices); 0 when found, else 1.
    // With a .bai: the chunks of the region, or for contig < 0 one chunk at
    // the offset from which the unmapped records are reached.
    int query(int contig, int start, int end, BamIndexBase::IndexQueryResult* result) override;

    int nslots = 0;
    cram_index_entry* table = nullptr;
    BamIndex* bai = nullptr;
};

// True for a name the index writer takes: one ending ".crai" or ".bai".
bool isCramIndexName(const std::string& name);

class CramIndexHelper : public BamIndexBaseHelper {
public:
    // `name` null: path + ".crai" and path + ".bai"; ending ".bai" or
    // ".crai": only that file; empty: no index. Any other name throws
    // std::invalid_argument "Invalid cram index file name %s\n"; a .crai
    // that cannot be created throws std::runtime_error.
    CramIndexHelper(const std::string& path, int32 nContigs, const char* name);
    // Completes what finish() did not, without throwing.
    ~CramIndexHelper() override;

    CramIndexHelper(const CramIndexHelper&) = delete;
    CramIndexHelper& operator=(const CramIndexHelper&) = delete;

    // Queues one slice's entry; 1024 queued are written out.
    void add(const CramIndexEntry& entry);
    // Writes what is queued, closes the .crai and saves the .bai (unless a
    // slice fell outside what a BAI can bin). Throws std::runtime_error
    // "Failed to write to file %s, %s\n".
    void finish();

    void merge_one(BamIndexBaseHelper* other, int tid, uint64 shift, int rawLinear) override;
    void merge(BamIndexBaseHelper* other, uint64 shift) override;

    const std::string& craiName() const { return crai; }
    const std::string& baiName() const { return baiPath; }

private:
    void flush();
    void closeFiles(bool quiet);

    std::vector<CramIndexEntry> queue;
    std::string cramPath;
    std::string crai;
    std::string baiPath;
    int32 nContigs;
    gzFile craiFile = nullptr;
    BamIndex* bai = nullptr;
    BamIndexHelper* builder = nullptr;
    uint64 lastOffset = 0;
    int64 lastContainer = -1;
    int32 lastSlice = -1;
    int32 ordinal = 0;
    bool finished = false;
    std::string line;  // the batch of .crai text
};

#endif
