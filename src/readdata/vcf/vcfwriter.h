#ifndef READDATA_VCFWRITER_H
#define READDATA_VCFWRITER_H

// One VCF output with its index, written by shards on several threads. The
// main writer owns the output and its index; each engine's clone writes one
// shard at a time into a temporary part of the same stream format and keeps
// that part's contig index. The merger thread hands each shard's result to
// the main writer in plan order, which appends the part's bytes (whole BGZF
// blocks copied unchanged) and folds the part's contig index into the
// output's through the copy's BlockMap, so the saved index is exact without
// reading the output again. merge() joins partial outputs of earlier runs.
//
// Order: construct, set options, open, writeHeader; per engine clone and
// open(temporary path); per shard beginContig, writeRecord..., endContig
// into the shard's result, and the clone's close; per result in plan order
// appendTempFile on the main writer; close. Failures throw
// std::runtime_error with texts beginning with the writer's name.

#include <memory>
#include <string>
#include <vector>

#include "readdata/index/genomeindex.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

class VCFWriter {
public:
    // The VCF share of a shard's result: the finished contig index of the
    // shard's part (owned; null when the shard wrote no contig).
    struct Result {
        Result() {}
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result() { delete ci; }
        GenomeIndex::ContigIndex* ci = nullptr;
    };

    explicit VCFWriter(const std::string& name);
    // Owners close a writer before deleting it; one deleted unclosed (after
    // a failure) frees its stream, index and contig index without saving and
    // removes its output, which was never put in place.
    virtual ~VCFWriter();
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Copies the part's bytes of ci and folds ci into the current index.
    virtual void copy(IOHandle* part, GenomeIndex::ContigIndex* ci);
    // Appends one shard's part; no result (or no ci) only ends the contig.
    virtual void append(Result* result, IOHandle* part);
    // A writer of the same class for one engine's parts.
    virtual VCFWriter* clone();
    virtual void open(const std::string& path);
    // Ends the output: the main writer ends its last contig, closes the
    // stream and saves the index. A second close does nothing.
    virtual void close();
    virtual void beginContig(const char* contig);
    virtual GenomeIndex::ContigIndex* endContig(Result* result);
    // Appends a whole partial output with its index; the first one written
    // also gives the header.
    virtual void merge(const std::string& path);
    virtual void writeHeader(VCFHeader& header);

    // Opens the part in the output's stream format and appends it.
    void appendTempFile(Result* result, const char* partPath);
    // Prints the record and adds it to the current contig index; false when
    // the stream reports an error.
    bool writeRecord(const VCFRecord& record, const std::vector<std::string>& samples);
    // The same for a line already formatted (ending in a newline) of the
    // record spanning [pos, end).
    bool writeLine(const std::string& line, uint32_t pos, uint32_t end);

    std::string name;
    std::string path;
    // The name the output is written under until close() puts it in place
    // (outputstage.h); empty for a clone's parts.
    std::string staged;
    IOHandle* out = nullptr;
    IOHandle* parentOut = nullptr;
    GenomeIndex* index = nullptr;
    GenomeIndex::ContigIndex* current = nullptr;
    IndexOptions options;
    bool isClone = false;

protected:
    // The contig index of the current contig is complete: kept when it holds
    // records or the output is partial.
    void endCurrent();
    // The start of merge: loads the index of the partial output `file` and
    // opens the file through the output's stream kind. False (nothing to
    // add) when it holds no records and the output already has its header;
    // an output index without any contig yet takes the loaded one's settings.
    bool beginMerge(const std::string& file, std::unique_ptr<GenomeIndex>& loaded, std::unique_ptr<IOHandle>& in);
    // Copies the header lines of `file` to the output when it is empty;
    // leaves `file` at its first data line (or FGQB line when skipFGQB).
    void copyHeader(IOHandle* file, bool copy, bool stopAtFGQB);
    // A contig of the partial output `file` may continue the current one but
    // not come back after another: parts joined out of order, or one given
    // twice, would leave records out of order or an index with the contig
    // twice. Throws naming the file.
    void checkContigOnce(const GenomeIndex::ContigIndex& ci, const std::string& file) const;
    // Clears the result's contig index on every way out of a scope, for a
    // result lent an index of a loaded part that it must not delete.
    struct LentContigIndex {
        Result& result;
        ~LentContigIndex() { result.ci = nullptr; }
    };
    int64 tell() const { return out->seek(0, SEEK_CUR); }
    virtual VCFWriter* makeClone() const;
};

#endif
