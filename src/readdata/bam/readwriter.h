#ifndef READDATA_READWRITER_H
#define READDATA_READWRITER_H

// Writers of reads. Each traversal engine owns a `ReadWriter` that writes the
// reads of one shard into a headerless part and indexes them on the fly;
// the algorithm owns one `ParallelReadWriter` that wrote the header first
// and appends the finished parts in shard order into the final output,
// joining the parts' index data into one index. readwriterfactory.h makes
// them by format name.
//
// Failures throw std::runtime_error with the catalogue's texts ("Failed to
// write to ..."); an output that failed is never put in place.

#include <map>
#include <string>

#include "readdata/bam/writerdata.h"

struct BamHeader;
struct BamRecord;
class FAHandle;
class thread_coop;

class ReadWriter {
public:
    ReadWriter(const std::string& path, const std::map<std::string, std::string>& options, int level)
        : path(path), level(level), options(options)
    {}
    virtual ~ReadWriter() { delete partData; }

    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // path null: the default path. wholeFile 1: a complete file with header
    // and index; 0: a headerless part whose index data is left in partData.
    // Throws when the file cannot be made or its header written, leaving
    // nothing behind.
    virtual void open(const char* path, BamHeader* header, int wholeFile, int indexing)
    {
        (void)path, (void)header, (void)wholeFile;
        this->indexing = indexing;
    }
    // Finishes the file or part: a whole file is put in place with its
    // index, a part leaves its index data in partData. Throws on any write
    // failure.
    virtual void close() = 0;
    // Writes one record: not negative; throws when it cannot be encoded or
    // written. -1 only for a CRAM writer that is not open.
    virtual int write(const BamRecord& record) = 0;
    // The pool that compresses the blocks (null: the caller's thread).
    virtual void setThreads(thread_coop* pool) = 0;

    // Hands the last part's index data to the caller.
    WriterDataImpl* takePartData()
    {
        WriterDataImpl* d = partData;
        partData = nullptr;
        return d;
    }

    std::string path;
    std::string currentPath;
    int wholeFile = 0;
    int indexing = 1;
    int level;
    WriterDataImpl* partData = nullptr;
    std::map<std::string, std::string> options;
};

class ParallelReadWriter {
public:
    // One finished part: its path and the index data its writer left.
    struct Result {
        Result() = default;
        Result(const std::string& path, WriterDataImpl* data) : path(path), partData(data) {}
        virtual ~Result() { delete partData; }
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        std::string path;
        WriterDataImpl* partData = nullptr;
    };

    ParallelReadWriter(const std::string& path, const std::map<std::string, std::string>& options, int level)
        : path(path), level(level), options(options)
    {}
    virtual ~ParallelReadWriter() {}

    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

    // Makes the output under its staged name and writes the header; throws
    // when it cannot.
    virtual void open(BamHeader* header) = 0;
    // Parts in shard order; takes over and deletes the result. A part that
    // cannot be appended gives the whole output up (discard) before the
    // failure goes on.
    void append(Result* result)
    {
        if (!result)
            return;
        try {
            appendPart(result);
        } catch (...) {
            discard();
            throw;
        }
    }
    // Finishes the output (end-of-file marker, index) and puts both in
    // place; throws on any write failure, the output then discarded.
    virtual void close() = 0;

    std::string path;
    int level;
    std::map<std::string, std::string> options;

protected:
    virtual void appendPart(Result* result) = 0;
    // Removes what was staged; nothing is finished, so a short output
    // never passes as complete.
    virtual void discard() = 0;
};

#endif
