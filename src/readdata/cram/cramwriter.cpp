#include "readdata/cram/cramwriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "base/coop/threadcoop.h"
#include "base/errfmt.h"
#include "base/memorypolicy.h"
#include "base/outputstage.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramref.h"

namespace {

constexpr size_t kStreamBuffer = 1 << 20;

// The one message of a CRAM output that cannot be written.
[[noreturn]] void writeFailed(const std::string& path, const char* cause)
{
    THROW_ERROR(std::runtime_error, "Failed to write to cram file %s: %s\n", path.c_str(), cause);
}

// The cause kept by the file object, as one line.
std::string causeOf(const std::string& report)
{
    std::string cause = report;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r'))
        cause.pop_back();
    for (char& ch : cause)
        if (ch == '\n')
            ch = ' ';
    return cause;
}

const char* errnoText(int err, const char* fallback)
{
    return err ? strerror(err) : fallback;
}

// Bytes a written container keeps for the join.
int64 heldBytes(cram_fd* fd, cram_container* c)
{
    int64 n = static_cast<int64>(sizeof(cram_container)) + 4 * c->num_landmarks;
    if (c->comp_hdr_block)
        n += cram_block_written_size(fd, c->comp_hdr_block);
    for (int32 i = 0; i < c->curr_slice; i++)
        if (c->slices[i] && c->slices[i]->hdr_block)
            n += 256 + cram_block_written_size(fd, c->slices[i]->hdr_block);
    return n;
}

// Frees a file object without writing anything more (no end-of-file
// container); the result of closing its stream.
int releaseFile(cram_fd* f)
{
    cram_read_stats none;
    f->mode = 'r';
    f->stats_sink = &none;
    return cram_close(f);
}

// Writes the end-of-file container and closes the stream; 0, or the errno
// of the failure (EIO when none was kept).
int finishFile(cram_fd* f)
{
    errno = 0;
    if (cram_write_eof_container(f) != 0) {
        int err = f->last_errno ? f->last_errno : EIO;
        releaseFile(f);
        return err;
    }
    errno = 0;
    if (releaseFile(f) != 0)
        return errno ? errno : EIO;
    return 0;
}

// Drops a handle without writing anything more.
void dropHandle(CRAMImpl*& h)
{
    if (!h)
        return;
    if (h->fd)
        releaseFile(h->fd);
    h->fd = nullptr;
    delete h;
    h = nullptr;
}

// Finishes a handle's file (see finishFile) and deletes the handle.
int finishHandle(CRAMImpl*& h)
{
    int err = finishFile(h->fd);
    h->fd = nullptr;
    delete h;
    h = nullptr;
    return err;
}

// The index writer of a whole output `path` whose staged name is `target`
// (the path itself when nothing is staged; for data written in place
// through a link, the name its companions are staged under): `name` when
// given, staged on its own (`stagedIndex`); else none for standard output or
// another stream (a device, a pipe); else a .crai and a .bai beside the
// output, staged with it.
CramIndexHelper* openCramIndex(const std::string& path, const std::string& target, int32 nContigs,
                               const std::string& name, std::string& stagedIndex)
{
    if (!name.empty()) {
        // A name of neither kind is refused by the index writer before
        // it creates anything.
        if (!isCramIndexName(name))
            return new CramIndexHelper(path, nContigs, name.c_str());
        stagedIndex = writtenInPlace(name) ? std::string() : stageOutput(name);
        return new CramIndexHelper(path, nContigs, stagedIndex.empty() ? name.c_str() : stagedIndex.c_str());
    }
    if (isStreamOutput(path))
        return nullptr;
    if (target != path) {
        stageCompanion(target, ".crai");
        stageCompanion(target, ".bai");
    }
    return new CramIndexHelper(target, nContigs, nullptr);
}

// Ends a whole output: its end-of-file container, then its index files.
// Throws on failure; the caller then drops the output.
void finishWhole(CRAMImpl*& handle, CramIndexHelper*& index, const std::string& path)
{
    if (int err = finishHandle(handle))
        writeFailed(path, strerror(err));
    if (index)
        index->finish();
    delete index;
    index = nullptr;
}

// Puts a whole output in place: the data with the index files beside it,
// then an index named on its own.
void completeWhole(std::string& staged, std::string& stagedIndex)
{
    if (!staged.empty())
        completeOutput(staged);
    if (!stagedIndex.empty())
        completeOutput(stagedIndex);
    staged.clear();
    stagedIndex.clear();
}

void discardWhole(CramIndexHelper*& index, std::string& staged, std::string& stagedIndex)
{
    delete index;
    index = nullptr;
    if (!staged.empty())
        discardOutput(staged);
    if (!stagedIndex.empty())
        discardOutput(stagedIndex);
    staged.clear();
    stagedIndex.clear();
}

}  // namespace

// ---- Options and opening

void checkCramOutputOptions(const std::map<std::string, std::string>& options, FAHandle* reference)
{
    if (!reference)
        THROW_ERROR(std::invalid_argument, "CramWriter: cram output requires reference");
    std::map<std::string, std::string> rest(options);
    auto it = rest.find("bases_per_container");
    if (it != rest.end()) {
        int n = 0;
        if (!parseCramOptionInt(it->second, 1, INT_MAX, &n))
            THROW_ERROR(std::invalid_argument, "%s: Invalid %s value %s\n", "cram_write_options", "bases_per_container",
                        it->second.c_str());
        rest.erase(it);
    }
    it = rest.find("output_index_file");
    if (it != rest.end()) {
        if (!it->second.empty() && !isCramIndexName(it->second))
            THROW_ERROR(std::invalid_argument, "Invalid cram index file name %s\n", it->second.c_str());
        rest.erase(it);
    }
    // Without a file the handle only checks keys and values.
    CRAMImpl check("");
    check.mode = 1;
    check.setOptions(rest);
}

CRAMImpl* openCramOutput(const std::string& path, const std::string& fileId, FAHandle* reference,
                         const std::map<std::string, std::string>& options, const BamHeader* header, bool writeHeader,
                         cram_sam_header* parsed)
{
    FILE* fp = openOutputStream(path);
    if (!fp)
        THROW_ERROR(std::runtime_error, "Failed to open cram file %s: %s\n", fileId.c_str(),
                    errnoText(errno, "corrupted or truncated file"));
    if (fp != stdout)
        setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
    cram_fd* fd = cram_open_stream(fp, fileId.c_str(), "wb");
    if (!fd) {
        if (fp != stdout)
            fclose(fp);
        THROW_ERROR(std::runtime_error, "Failed to open cram file %s: %s\n", fileId.c_str(), errnoText(ENOMEM, ""));
    }
    CRAMImpl* h = new CRAMImpl(fileId);
    h->fd = fd;
    h->mode = 1;
    try {
        // Multi-reference slices are decided while records come in, unless
        // the options say otherwise.
        cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, -1);
        if (cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 10) != 0)
            THROW_ERROR(std::runtime_error, "Failed to set cram option %s = %s\n", "slices_per_container", "10");
        h->setReference(reference);
        h->setOptions(options);
        if (header) {
            cram_sam_header* sam = parsed;
            if (sam)
                cram_sam_header_retain(sam);
            else
                sam = cram_sam_header_parse(header->text, header->textLen);
            if (!sam)
                writeFailed(fileId, "bad SAM header");
            cram_set_header(fd, sam);
            if (writeHeader && cram_write_sam_header(fd, sam) != 0)
                writeFailed(fileId, fd->last_errno ? strerror(fd->last_errno) : causeOf(fd->message).c_str());
        }
    } catch (...) {
        dropHandle(h);
        throw;
    }
    return h;
}

// ---- CramData

void CramData::clear()
{
    for (cram_container* c : containers)
        cram_free_container(c);
    containers.clear();
    offsets.clear();
    bytes = 0;
}

// ---- CramWriter

std::atomic<int>& CramWriter::inFlightTotal()
{
    static std::atomic<int> total{0};
    return total;
}

CramWriter::CramWriter(const std::string& path, FAHandle* reference, const std::map<std::string, std::string>& options,
                       int level, int64 basesPerContainer, const std::string& indexPath)
    : ReadWriter(path, options, level), reference(reference),
      baseThreshold(basesPerContainer > 0 ? basesPerContainer : kDefaultBasesPerContainer), indexFileName(indexPath)
{
    // Every container frees tens of MB of record copies and blocks that
    // the next one takes again.
    keepFreedMemory();
}

CramWriter::~CramWriter()
{
    discard();
    cram_sam_header_release(parsedHeader);
}

// Drops an output that was not closed: encodings still in flight finish
// first (they use the file object), then nothing more is written.
void CramWriter::discard()
{
    for (Block* b : inFlight) {
        inFlightTotal().fetch_sub(1);
        if (b->done.valid()) {
            try {
                if (pool)
                    pool->wait(b->done);
                else
                    b->done.get();
            } catch (...) {
                // The output is being dropped after a failure already reported.
            }
        }
        cram_free_container(b->container);
        b->container = nullptr;
    }
    inFlight.clear();
    freeBlocks.clear();
    blocks.clear();
    pool = nullptr;
    dropHandle(handle);  // no end-of-file container: the output is dropped
    fd = nullptr;
    data.clear();
    entries.clear();
    discardWhole(indexHelper, staged, stagedIndex);
}

void CramWriter::open(const char* p, BamHeader* h, int whole, int idx)
{
    discard();
    wholeFile = whole;
    indexing = idx;
    currentPath = p ? p : path;
    currentContig = -2;
    basesInContainer = 0;
    header = h;
    try {
        std::string target = currentPath;
        if (wholeFile && !writtenInPlace(currentPath))
            target = staged = stageOutput(currentPath);
        else if (wholeFile && indexing)
            staged = stageInPlaceCompanions(currentPath);
        if (wholeFile && indexing)
            indexHelper = openCramIndex(currentPath, staged.empty() ? target : staged, h ? h->nTargets : 0,
                                        indexFileName, stagedIndex);
        // A part shares the header its writer parsed for the run's first
        // part (a whole file's is its own: writing it adds to it).
        cram_sam_header* shared = nullptr;
        if (h && !wholeFile) {
            if (!parsedHeader || h != parsedFrom || h->text != parsedText || h->textLen != parsedLength) {
                cram_sam_header_release(parsedHeader);
                parsedHeader = cram_sam_header_parse(h->text, h->textLen);
                parsedFrom = h;
                parsedText = h->text;
                parsedLength = h->textLen;
            }
            shared = parsedHeader;
        }
        // The file id names the output as given, not its staged name, so
        // equal runs write equal bytes.
        handle = openCramOutput(target, currentPath, reference, options, h, wholeFile != 0, shared);
        fd = handle->fd;
    } catch (...) {
        discard();
        throw;
    }
}

void CramWriter::fail(const char* format)
{
    // The codec's report comes first, line by line as it was made (what it
    // met, then the record and tag), and the writer's own line last: each
    // stays whole on a line of its own.
    std::string text = fd ? fd->message : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        text += '\n';
    throw std::runtime_error(text + format + "\n");
}

int CramWriter::write(const BamRecord& record)
{
    if (!fd)
        return -1;
    // Checked before the record reaches the open container: a slice holding
    // a deletion past its contig's end is written but can never be decoded.
    checkPlacement(record, record.endOrNext(), header, path);
    if (record.tid != currentContig) {
        flush();
        currentContig = record.tid;
    }
    int r = cram_put_record(fd, &record);
    basesInContainer += record.seqLen;
    if (r < 0)
        fail(ERROR_FORMAT("CramWriter: Failed to encode container"));
    cram_container* c = fd->ctr;
    if (c && c->enc && c->curr_slice > c->enc->slices_coded && !fd->embed_ref)
        codeClosedSlices(c);
    if (basesInContainer >= baseThreshold || (c && c->curr_c_rec >= c->max_c_rec))
        flush();
    return r;
}

bool CramWriter::codeClosedSlices(cram_container* c)
{
    int r = cram_encode_closed_slices(fd, c);
    if (r < 0)
        fail(ERROR_FORMAT("CramWriter: Failed to encode container"));
    return r == 0;
}

void CramWriter::flush()
{
    cram_container* c = cram_close_container(fd);
    if (!c)
        return;
    if (c->curr_c_rec == 0) {
        cram_free_container(c);
        basesInContainer = 0;
        return;
    }
    // The last slice is coded here too, and the reference spans are loaded
    // on the writer's thread; what is left for the pool is choosing the
    // codecs, coding the record series and compressing the other blocks.
    bool bySlice;
    try {
        bySlice = codeClosedSlices(c);
    } catch (...) {
        cram_free_container(c);
        throw;
    }
    if (!bySlice && cram_refetch_container_ref(fd, c, 0, 1) != 0) {
        cram_free_container(c);
        fail(ERROR_FORMAT("CramWriter: Failed to encode container"));
    }
    if (blocks.empty()) {
        encodeNow(c);
        basesInContainer = 0;
        return;
    }
    // Every writer on the pool shares one budget of containers in flight:
    // past it a writer first takes its own oldest back, or, with none of
    // its own out, encodes this one itself.
    bool overBudget = inFlightTotal().fetch_add(1) >= budget;
    if (overBudget)
        inFlightTotal().fetch_sub(1);
    Block* b = nullptr;
    if (freeBlocks.empty() || (overBudget && !inFlight.empty())) {
        b = waitOldest();
        if (overBudget)
            inFlightTotal().fetch_add(1);
    } else if (overBudget) {
        encodeNow(c);
        basesInContainer = 0;
        return;
    } else {
        b = freeBlocks.back();
        freeBlocks.pop_back();
    }
    b->container = c;
    b->result = 0;
    cram_fd* file = fd;
    b->done = pool->submit([b, file] {
        cram_clear_report();
        b->result = cram_encode_container(file, b->container);
    });
    inFlight.push_back(b);
    basesInContainer = 0;
}

void CramWriter::encodeNow(cram_container* c)
{
    if (cram_encode_container(fd, c) != 0) {
        cram_free_container(c);
        fail(ERROR_FORMAT("CramWriter: Failed to encode container"));
    }
    writeContainer(c);
}

// Takes the oldest container in flight back, writes it and returns its
// Block, now free.
CramWriter::Block* CramWriter::waitOldest()
{
    Block* b = inFlight.front();
    inFlight.pop_front();
    struct Release {
        ~Release() { inFlightTotal().fetch_sub(1); }
    } release;
    try {
        pool->wait(b->done);
    } catch (...) {
        cram_free_container(b->container);
        b->container = nullptr;
        freeBlocks.push_back(b);
        throw;
    }
    cram_container* c = b->container;
    b->container = nullptr;
    if (b->result != 0) {
        freeBlocks.push_back(b);
        cram_free_container(c);
        fail(ERROR_FORMAT("CramWriter: Failed to encode container"));
    }
    try {
        writeContainer(c);
    } catch (...) {
        freeBlocks.push_back(b);
        throw;
    }
    return b;
}

void CramWriter::writeContainer(cram_container* c)
{
    int64 offset = ftello(fd->fp);
    if (indexHelper)
        appendSliceIndexEntries(handle, c, entries);
    int r = wholeFile ? cram_write_container(fd, c) : cram_write_container_blocks(fd, c);
    if (r != 0 || offset < 0) {
        cram_free_container(c);
        std::string cause = fd->last_errno ? strerror(fd->last_errno) : causeOf(fd->message);
        writeFailed(currentPath, cause.empty() ? "cram write error" : cause.c_str());
    }
    if (wholeFile) {
        cram_free_container(c);
        if (indexHelper)
            for (const CramIndexEntry& e : entries)
                indexHelper->add(e);
        entries.clear();
        return;
    }
    cram_release_encoder_state(c);
    data.containers.push_back(c);
    data.offsets.push_back(offset);
    data.bytes += heldBytes(fd, c);
}

void CramWriter::drain()
{
    while (!inFlight.empty())
        freeBlocks.push_back(waitOldest());
}

void CramWriter::setThreads(thread_coop* p)
{
    if (!fd)
        return;
    drain();
    blocks.clear();
    freeBlocks.clear();
    pool = p;
    // A pool without threads gets no pipeline: containers are then
    // encoded on the writer's thread. Nor does a pool of one, whose thread
    // runs the writer: a queued container would only wait for the
    // writer's next wait, holding its memory meanwhile.
    int n = p ? p->threadCount() : 0;
    if (n <= 1)
        return;
    // Walkers encode their own containers once the budget is spent, so
    // more in flight buys no speed: a quarter of the pool's threads keeps
    // the tail of a run busy, and every container queued holds all its
    // record copies (with 8 threads, 2 instead of 4 took peak memory down
    // by a tenth at the same CPU and wall time).
    budget = std::max(1, n / 4);
    blocks.resize(static_cast<size_t>(n));
    for (size_t i = blocks.size(); i-- > 0;)
        freeBlocks.push_back(&blocks[i]);
}

void CramWriter::close()
{
    if (fd) {
        try {
            flush();
            drain();
            blocks.clear();
            freeBlocks.clear();
            pool = nullptr;
            fd = nullptr;
            finishWhole(handle, indexHelper, currentPath);
        } catch (...) {
            discard();
            throw;
        }
        completeWhole(staged, stagedIndex);
    }
    if (!wholeFile) {
        CramData* part = new CramData;
        part->containers.swap(data.containers);
        part->offsets.swap(data.offsets);
        part->bytes = data.bytes;
        data.bytes = 0;
        delete partData;
        partData = part;
    }
}

// ---- ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& path, int level,
                                       const std::map<std::string, std::string>& options, FAHandle* reference,
                                       const std::string& indexPath)
    : ParallelReadWriter(path, options, level), reference(reference), indexFileName(indexPath)
{}

ParallelCramWriter::~ParallelCramWriter()
{
    discard();
}

void ParallelCramWriter::discard()
{
    dropHandle(output);
    discardWhole(indexHelper, staged, stagedIndex);
}

void ParallelCramWriter::open(BamHeader* header)
{
    if (!reference)
        THROW_ERROR(std::invalid_argument, "CramWriter: cram output requires reference");
    try {
        std::string target = path;
        if (!writtenInPlace(path))
            target = staged = stageOutput(path);
        else
            staged = stageInPlaceCompanions(path);
        indexHelper = openCramIndex(path, staged.empty() ? target : staged, header ? header->nTargets : 0,
                                    indexFileName, stagedIndex);
        output = openCramOutput(target, path, reference, options, header, true);
    } catch (...) {
        discard();
        throw;
    }
}

void ParallelCramWriter::appendPart(Result* result)
{
    struct Owner {
        Result* r;
        ~Owner() { delete r; }
    } owner{result};
    const std::string& partPath = result->path;
    FILE* part = fopen(partPath.c_str(), "rb");
    if (!part)
        THROW_ERROR(std::invalid_argument, "Failed to open file %s, %s\n", partPath.c_str(), strerror(errno));
    setvbuf(part, nullptr, _IOFBF, kStreamBuffer);
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{part};
    if (!output)
        writeFailed(path, "the output is not open");
    CramData* data = dynamic_cast<CramData*>(result->partData);
    if (data) {
        for (size_t i = 0; i < data->containers.size(); i++) {
            errno = 0;
            int64 at = i < data->offsets.size() ? data->offsets[i] : -1;
            if (output->copyContainer(data->containers[i], at, part, indexHelper) != 0) {
                int err = errno ? errno : (ferror(part) || feof(part) ? EIO : 0);
                THROW_ERROR(std::invalid_argument, "Failed to merge tmp file %s, %s\n", partPath.c_str(),
                            errnoText(err, "cram write error"));
            }
        }
    }
    unlink(partPath.c_str());
}

void ParallelCramWriter::close()
{
    if (!output)
        return;
    try {
        finishWhole(output, indexHelper, path);
    } catch (...) {
        discard();
        throw;
    }
    completeWhole(staged, stagedIndex);
}
