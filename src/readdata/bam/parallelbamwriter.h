#ifndef READDATA_PARALLELBAMWRITER_H
#define READDATA_PARALLELBAMWRITER_H

// Joins BAM parts written shard by shard into one BAM with one index. The
// header is written first; each part's BGZF blocks are appended as raw
// bytes (every block is self-contained, only the part's end-of-file block
// is dropped) by a copy thread, so reading the next part overlaps writing;
// the part's index data is shifted by the part's position and merged.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "base/coop/threadcoop.h"
#include "readdata/bam/readwriter.h"

class BamIndex;
class BamIndexHelper;

struct WriteBuffer {
    static constexpr size_t kCapacity = 262144;
    size_t capacity = kCapacity;
    size_t count = 0;    // bytes to write
    size_t written = 0;  // bytes the last write wrote
    int savedErrno = 0;
    char* data = nullptr;
};

// A FIFO of buffers between two threads. Pushing null closes it; a closed,
// empty queue pops null.
class BufferQueue {
public:
    bool push(WriteBuffer* buffer);
    WriteBuffer* pop();

private:
    std::mutex mutex;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<WriteBuffer*> items;
    size_t capacity = 2147483647;
    bool closed = false;
};

class AsyncWriteHelper {
public:
    static constexpr int kBuffers = 16;

    AsyncWriteHelper(FILE* out, const std::string& outPath);
    // Joins the thread if finish() was not called; never throws.
    ~AsyncWriteHelper();

    // A free buffer to fill; throws when the write of its previous content
    // was short.
    WriteBuffer* getBuffer();
    void putFilled(WriteBuffer* buffer) { filled.push(buffer); }
    // Writes what is queued, ends the thread and reports any short write.
    void finish();

private:
    void run();
    [[noreturn]] void failWrite(int err);

    FILE* out;
    std::string outPath;
    BufferQueue free;
    BufferQueue filled;
    thread_coop coop;
    bool running = false;
    WriteBuffer buffers[kBuffers];
};

// The output and its index are written under private names (outputstage.h)
// and handed over as complete by close(); until then nothing is at their
// names, and an output that fails or is never closed is removed.
class ParallelBamWriter : public ParallelReadWriter {
public:
    ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options, int level);
    // Discards an output that was not closed.
    ~ParallelBamWriter() override;

    void open(BamHeader* header) override;
    void close() override;

protected:
    void appendPart(Result* result) override;
    // After a failure nothing is finished and the staged output and index
    // are removed, so a short output never passes as complete.
    void discard() override;

private:
    void openOutput(BamHeader* header);
    void copyPart(FILE* part, const std::string& partPath, int64 n);

    std::string staged;       // the name the output is written under
    std::string stagedIndex;  // the name its index is written under
    bool separateIndex = false;
    AsyncWriteHelper* helper = nullptr;
    FILE* output = nullptr;
    int64 outOffset = 0;
    unsigned char eofBlock[28];
    BamIndex* index = nullptr;
    BamIndexHelper* builder = nullptr;
};

#endif
