/*
 * Joins separately written BAM parts into one output without recompressing them. open() writes the
 * header blocks, each appendPart() call copies a part's blocks and merges its index data at the
 * current output offset, and close() adds the end-of-file block and puts the data and index in
 * place. Parts must therefore be appended in their final order. Copied bytes go to a background
 * thread through two queues: filled buffers travel out, and written ones come back carrying any
 * write error. Until close() succeeds the files have staged names, which discard() removes.
 */
#include "readdata/bam/parallelbamwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/rundirectory.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/io/bgzfhandle.h"

namespace {

constexpr size_t kCopyPiece = 16384;
// Size of the empty BGZF block that ends a file. It is cut from the header and from each part, so
// the joined file has it once, at its end.
constexpr int64 kEofSize = 28;

}  // namespace

// ---- BufferQueue ----

bool BufferQueue::push(WriteBuffer* buffer)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (closed)
        return false;
    // Null is never queued: it closes the queue for good and wakes every waiting thread.
    if (!buffer) {
        closed = true;
        notEmpty.notify_all();
        notFull.notify_all();
        return true;
    }
    notFull.wait(lock, [this] { return items.size() < capacity || closed; });
    // The queue may have been closed during the wait; the buffer is then not taken and stays with
    // the caller.
    if (closed)
        return false;
    items.push_back(buffer);
    notEmpty.notify_one();
    return true;
}

WriteBuffer* BufferQueue::pop()
{
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [this] { return !items.empty() || closed; });
    // Closing does not drop queued buffers: they are still handed out, and null comes only once
    // the queue is empty.
    if (items.empty())
        return nullptr;
    WriteBuffer* b = items.front();
    items.pop_front();
    notFull.notify_one();
    return b;
}

// ---- AsyncWriteHelper ----

AsyncWriteHelper::AsyncWriteHelper(FILE* out, const std::string& outPath) : out(out), outPath(outPath)
{
    // All buffers start in the free queue, filled before the thread that returns buffers to it is
    // started.
    for (WriteBuffer& b : buffers) {
        b.data = new char[WriteBuffer::kCapacity];
        free.push(&b);
    }
    coop.startThread([this] { run(); });
    running = true;
}

AsyncWriteHelper::~AsyncWriteHelper()
{
    // Reached when finish() was not called; write errors are then not reported. The thread must
    // end before the buffers it reads are deleted.
    if (running) {
        filled.push(nullptr);
        coop.join();
    }
    for (WriteBuffer& b : buffers)
        delete[] b.data;
}

void AsyncWriteHelper::run()
{
    for (;;) {
        WriteBuffer* b = filled.pop();
        if (!b)
            return;
        // Cleared so that a short write which sets no errno is recorded as EIO and not as some
        // older error.
        errno = 0;
        b->written = fwrite(b->data, 1, b->count, out);
        b->savedErrno = b->written < b->count ? (errno ? errno : EIO) : 0;
        // A failed write does not throw on this thread: the buffer goes back with written below
        // count, and getBuffer() or finish() reports it.
        free.push(b);
    }
}

void AsyncWriteHelper::failWrite(int err)
{
    THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", outPath.c_str(), strerror(err));
}

// Waits for a free buffer, which limits how far reading can run ahead of the disk. An exception
// here concerns an earlier write, not the data the caller is about to add.
WriteBuffer* AsyncWriteHelper::getBuffer()
{
    // Null means that finish() has closed the free queue.
    WriteBuffer* b = free.pop();
    if (!b)
        failWrite(EPIPE);
    if (b->written < b->count) {
        int err = b->savedErrno;
        // Back into circulation, so finish() still sees every buffer.
        b->count = b->written = 0;
        free.push(b);
        failWrite(err);
    }
    b->count = b->written = 0;
    return b;
}

void AsyncWriteHelper::finish()
{
    if (!running)
        return;
    // Closing the filled queue lets the thread write what is left and then stop; only after the
    // join does every written buffer's result stand.
    filled.push(nullptr);
    coop.join();
    running = false;
    // Closed so that the loop below ends with null instead of waiting for more buffers. The first
    // error found is the one reported.
    free.push(nullptr);
    int err = 0;
    while (WriteBuffer* b = free.pop())
        if (b->written < b->count && err == 0)
            err = b->savedErrno ? b->savedErrno : EIO;
    // fwrite() may have left bytes in the stream's own buffer, whose failure shows only here.
    if (fflush(out) != 0 && err == 0)
        err = errno ? errno : EIO;
    if (err != 0)
        failWrite(err);
}

// ---- ParallelBamWriter ----

ParallelBamWriter::ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options,
                                     int level)
    : ParallelReadWriter(path, options, level)
{
    memcpy(eofBlock, BGZFHandle::kEofBlock, sizeof eofBlock);
}

ParallelBamWriter::~ParallelBamWriter()
{
    discard();
}

void ParallelBamWriter::open(BamHeader* header)
{
    try {
        openOutput(header);
    } catch (...) {
        discard();
        throw;
    }
}

void ParallelBamWriter::openOutput(BamHeader* header)
{
    std::string indexPath = path + ".bai";
    auto it = options.find("output_index_file");
    if (it != options.end())
        indexPath = it->second;
    // Output and index are written under private names beside them and put
    // in place only by close().
    staged = stageOutput(path);
    // Standard output is written where it is, nothing staged for it to
    // carry: its index, "-.bai", is staged as an output of its own.
    separateIndex = indexPath != path + ".bai" || path == "-";
    stagedIndex = separateIndex ? stageOutput(indexPath) : stageCompanion(staged, ".bai");

    // The header is written once as a small BGZF file of its own in the
    // run directory; its blocks start the output.
    size_t slash = path.rfind('/');
    // For path out/x.bam the name is based on x.bam_header. The descriptor is closed at once
    // because openBamOutput() opens the file by name.
    std::string headerPart;
    ::close(RunDirectory::current().createFile((slash == std::string::npos ? path : path.substr(slash + 1)) + "_header",
                                               0, headerPart));
    FILE* part = nullptr;
    // Holds `part` by reference because the file is opened later; the header file is removed on
    // each way out of the function.
    struct Cleanup {
        FILE*& f;
        const std::string& name;
        ~Cleanup()
        {
            if (f)
                fclose(f);
            unlink(name.c_str());
        }
    } cleanup{part, headerPart};

    BAMImpl* opened = nullptr;
    // Only the header goes to this file, but the index and builder created here serve the whole
    // output.
    openBamOutput(headerPart, partOfOutput(path, headerPart), header, 1, level, opened, stagedIndex, index, builder, 1);
    std::unique_ptr<BAMImpl> handle(opened);
    // Must come before the file is read back, so that all its blocks and the end-of-file block are
    // written.
    handle->close();
    handle.reset();

    part = fopen(headerPart.c_str(), "rb");
    if (!part)
        THROW_ERROR(std::invalid_argument, "Failed to open file %s, %s\n", headerPart.c_str(), strerror(errno));

    if (fseeko(part, -kEofSize, SEEK_END) != 0)
        THROW_ERROR(std::runtime_error, "Failed to seek in file %s: %s\n", headerPart.c_str(), strerror(errno));
    // The position before the end-of-file block is the length of the header blocks: a 400-byte
    // file gives 372, where the first part will start.
    outOffset = ftello(part);
    if (fread(eofBlock, 1, sizeof eofBlock, part) != sizeof eofBlock)
        THROW_ERROR(std::runtime_error, "Failed to read file %s, corrupted/truncated file at offset %ld\n",
                    headerPart.c_str(), static_cast<long>(ftello(part)));
    if (fseeko(part, 0, SEEK_SET) != 0)
        THROW_ERROR(std::runtime_error, "Failed to seek in file %s: %s\n", headerPart.c_str(), strerror(errno));

    output = openOutputStream(path == "-" ? path : staged);
    if (!output)
        THROW_ERROR(std::invalid_argument, "Failed to open file %s, %s\n", path.c_str(), strerror(errno));

    char piece[kCopyPiece];
    int64 left = outOffset;
    while (left > 0) {
        size_t take = static_cast<size_t>(std::min<int64>(left, static_cast<int64>(kCopyPiece)));
        if (fread(piece, 1, take, part) != take)
            THROW_ERROR(std::runtime_error, "Failed to read file %s, corrupted/truncated file at offset %ld\n",
                        headerPart.c_str(), static_cast<long>(outOffset - left));
        if (fwrite(piece, 1, take, output) != take)
            THROW_ERROR(std::invalid_argument, "Failed to write to file %s, %s\n", path.c_str(), strerror(errno));
        left -= static_cast<int64>(take);
    }
    // Started after the header is copied, because from here on the helper's thread writes to the
    // stream.
    helper = new AsyncWriteHelper(output, path);
}

// Can be called repeatedly, since each pointer is reset once released; open(), close() and the
// destructor rely on this.
void ParallelBamWriter::discard()
{
    if (helper) {
        try {
            // The thread must stop using the stream before it is closed below.
            helper->finish();
        } catch (...) {
            // The parts are being dropped after a failure already reported.
        }
        delete helper;
        helper = nullptr;
    }
    if (output && output != stdout)
        fclose(output);
    output = nullptr;
    dropOutput(index, builder, staged, stagedIndex, separateIndex);
}

// Takes ownership of `result` and deletes it on success and failure alike; the part file, once
// opened, is removed too.
void ParallelBamWriter::appendPart(Result* result)
{
    struct Owner {
        Result* r;
        ~Owner() { delete r; }
    } owner{result};

    // A BGZF virtual offset holds the block's file position above its low 16 bits. Adding
    // outOffset << 16 thus moves the part's entries to where its first block will land, so this
    // needs the offset from before the copy.
    if (builder)
        builder->mergeIndexData(dynamic_cast<BamIndexData*>(result->partData), static_cast<uint64>(outOffset) << 16);

    const std::string& partPath = result->path;
    FILE* part = fopen(partPath.c_str(), "rb");
    if (!part)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", partPath.c_str(), strerror(errno));
    struct Cleanup {
        FILE* f;
        const std::string& name;
        ~Cleanup()
        {
            fclose(f);
            unlink(name.c_str());
        }
    } cleanup{part, partPath};

    struct stat st;
    if (fstat(fileno(part), &st) != 0)
        THROW_ERROR(std::runtime_error, "Failed to get stat for file %s: %s\n", partPath.c_str(), strerror(errno));
    int64 size = static_cast<int64>(st.st_size);
    // A part that does not end with the end-of-file block was cut short.
    unsigned char tail[kEofSize];
    // The size test comes first so that the seek position cannot be negative; the last seek
    // rewinds the part for copying.
    if (size < kEofSize || fseeko(part, size - kEofSize, SEEK_SET) != 0 ||
        fread(tail, 1, sizeof tail, part) != sizeof tail || memcmp(tail, BGZFHandle::kEofBlock, sizeof tail) != 0 ||
        fseeko(part, 0, SEEK_SET) != 0)
        THROW_ERROR(std::runtime_error, "Corrupted file %s\n", partPath.c_str());
    // A part of 1028 bytes contributes 1000.
    int64 n = size - kEofSize;
    copyPart(part, partPath, n);
    outOffset += n;
}

void ParallelBamWriter::copyPart(FILE* part, const std::string& partPath, int64 n)
{
    int64 done = 0;
    while (done < n) {
        if (helper) {
            WriteBuffer* b = helper->getBuffer();
            size_t take = static_cast<size_t>(std::min<int64>(n - done, static_cast<int64>(b->capacity)));
            size_t got = fread(b->data, 1, take, part);
            b->count = got;
            // Handed over even after a short read, because a buffer kept back here would be lost
            // to the free queue.
            helper->putFilled(b);
            if (got != take)
                THROW_ERROR(std::runtime_error, "Failed to read file %s, corrupted/truncated file at offset %ld\n",
                            partPath.c_str(), static_cast<long>(done + static_cast<int64>(got)));
            done += static_cast<int64>(got);
        } else {
            char piece[kCopyPiece];
            // For n = 40000 the pieces are 16384, 16384 and 7232 bytes.
            size_t take = static_cast<size_t>(std::min<int64>(n - done, static_cast<int64>(kCopyPiece)));
            size_t got = fread(piece, 1, take, part);
            if (got != take)
                THROW_ERROR(std::runtime_error, "Failed to read file %s, corrupted/truncated file at offset %ld\n",
                            partPath.c_str(), static_cast<long>(done + static_cast<int64>(got)));
            if (fwrite(piece, 1, take, output) != take)
                THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", path.c_str(), strerror(errno));
            done += static_cast<int64>(take);
        }
    }
}

void ParallelBamWriter::close()
{
    // After a failure the output was discarded: nothing to finish.
    bool writing = output != nullptr;
    if (helper) {
        AsyncWriteHelper* h = helper;
        // Cleared first so that discard() does not finish or delete the same helper again.
        helper = nullptr;
        try {
            h->finish();
        } catch (...) {
            delete h;
            discard();
            throw;
        }
        delete h;
    }
    if (output) {
        // The end offset passed on is that of the end-of-file block, just after the last copied
        // data.
        if (builder)
            builder->finish(static_cast<uint64>(outOffset) << 16, 0);
        FILE* out = output;
        // From here `out` is closed in this function, so discard() must not find it.
        output = nullptr;
        if (fwrite(eofBlock, 1, sizeof eofBlock, out) != sizeof eofBlock) {
            // Saved because fclose() and discard() may change errno before the message is built.
            int err = errno;
            if (out != stdout)
                fclose(out);
            discard();
            THROW_ERROR(std::invalid_argument, "Failed to write to file %s, %s\n", path.c_str(), strerror(err));
        }
        // Standard output is flushed but left open. The result matters, since buffered bytes may
        // fail to be written only now.
        int rc = out == stdout ? fflush(out) : fclose(out);
        if (rc != 0) {
            int err = errno;
            discard();
            THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(), strerror(err));
        }
    }
    delete builder;
    builder = nullptr;
    // A stream (a device, a pipe) keeps no data to index: no .bai beside it
    // unless one is named.
    if (index && !separateIndex && isStreamOutput(path))
        index->dirty = 0;
    try {
        BamIndex::closeAndDelete(index);
        // False on a repeated close() or after a discard, when there is no output to put in place.
        if (writing) {
            // Data first, then its index: no index is ever older than the
            // data beside it.
            completeOutput(staged);
            if (separateIndex)
                completeOutput(stagedIndex);
        }
    } catch (...) {
        discard();
        throw;
    }
    // With the names cleared, the destructor's discard() cannot remove the finished files.
    staged.clear();
    stagedIndex.clear();
}
