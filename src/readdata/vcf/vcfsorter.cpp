/*
 * Sorts more lines than fit in memory by cutting them into files that do. addLines() looks up the
 * contig of each line, finds the part that owns it and appends the line to that part's newest
 * chunk file. finish() closes the chunks, writes the header and runs sortPart() for each part,
 * which sorts its chunks with sortChunk(), merges them into one part file and then waits for its
 * turn to copy that into the shared output. The mutex guards nextPart, failed and failure while
 * parts run; the list of temporary files has a lock of its own. Headers and lines must be given
 * before finish(), which does its work once.
 */
#include "readdata/vcf/vcfsorter.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "base/coop/threadcoop.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/rundirectory.h"
#include "base/timer.h"
#include "readdata/index/genomeindex.h"
#include "readdata/index/indexfactory.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfindexcopy.h"
#include "readdata/vcf/vcfmerger.h"

namespace {

// Thrown by a part that gave up because another part failed; the other
// part's own error is the one reported.
struct PartAbandoned : std::runtime_error {
    PartAbandoned() : std::runtime_error("VcfSorter: part abandoned") {}
};

// Temporary files go to the run directory, so only the last component of the output path may enter
// their names: "out/a.vcf" gives "a.vcf".
std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sort key of one line plus a pointer to its text. The text lies in an arena of sortChunk(),
// so a record is valid only while that arena lives; sorting moves these small structs and never
// the lines. The length leaves out the closing NUL.
struct ChunkRecord {
    int contig;
    int position;
    int length;
    const char* text;
};

}  // namespace

// Keeps the pointer to the contigs, not a copy, so the vector must outlive the sorter. Part count
// and chunk size below 1 become 1, which also keeps the division below from dividing by zero.
VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& outputPath,
                     int chunkSize, int partCount)
    : name(name), contigs(contigs), outputPath(outputPath), parts(partCount > 0 ? partCount : 1),
      chunkSize(chunkSize > 0 ? chunkSize : 1)
{
    int n = static_cast<int>(contigs->size());
    int p = static_cast<int>(parts.size());
    // Each part gets a run of neighbouring contigs, the first r parts one more than the rest: 10
    // contigs in 4 parts give q = 2, r = 2 and runs of 3, 3, 2 and 2. Because the runs follow
    // contig order, writing the parts in order yields the whole output in order. With fewer
    // contigs than parts the last parts stay empty.
    int q = n / p, r = n % p;
    contigParts.resize(n);
    int c = 0;
    for (int part = 0; part < p; ++part)
        for (int k = 0; k < q + (part < r ? 1 : 0); ++k)
            contigParts[c++] = part;
    for (int i = 0; i < n; ++i)
        contigIndex[(*contigs)[i].name] = i;
}

VcfSorter::~VcfSorter()
{
    // An exception must not leave a destructor, so errors end here unseen. A caller that needs to
    // learn of a failure has to call finish() or close() itself.
    try {
        close();
    } catch (...) {
    }
    for (auto& part : parts)
        for (auto& chunk : part)
            if (chunk.file)
                fclose(chunk.file);
    removeTempFiles();
    delete header;
}

// Takes a deep copy that the sorter owns and drops the one set before. It has an effect only
// before finish(), which writes the header first of all.
void VcfSorter::setHeader(const VCFHeader& h)
{
    delete header;
    header = new VCFHeader(h);
}

// Creates the file and returns its path. With opened set the caller gets a stream it must close;
// with nullptr the descriptor is closed at once and the empty file just holds the name for a later
// open. Parts call this from pool threads, hence the lock around the list.
std::string VcfSorter::makeTempFile(const std::string& stem, FILE** opened)
{
    std::string path;
    int fd = RunDirectory::current().createFile(stem, 0, path);
    {
        // The path is listed before fdopen() can fail, so a file that never got its stream is
        // still removed at the end.
        std::lock_guard<std::mutex> lock(tempFilesMutex);
        tempFiles.push_back(path);
    }
    if (opened) {
        *opened = fdopen(fd, "w");
        if (!*opened) {
            // close() may overwrite errno, so the reason is saved first.
            int e = errno;
            ::close(fd);
            throw std::runtime_error(name + ": Cannot not open file " + path + ", " + strerror(e));
        }
    } else {
        ::close(fd);
    }
    return path;
}

// Also tries the ".tmp" sibling that sortChunk() leaves when it fails before its rename. Names
// that are already gone make unlink() fail, which is ignored.
void VcfSorter::removeTempFiles()
{
    std::lock_guard<std::mutex> lock(tempFilesMutex);
    for (const std::string& path : tempFiles) {
        unlink(path.c_str());
        unlink((path + ".tmp").c_str());
    }
    tempFiles.clear();
}

// Reads from the stream's current position to its end and leaves the stream open for the caller.
// Lines starting with '#', lines without a tab and lines of a contig not in the list are dropped
// without a message.
void VcfSorter::addLines(FILE* in)
{
    if (finished)
        throw std::runtime_error(name + ": lines added after the sort finished");
    // getline() allocates and grows this buffer, so every way out of the function, throws
    // included, has to free it.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        if (line[0] == '#')
            continue;
        char* tab = strchr(line, '\t');
        if (!tab)
            continue;
        *tab = 0;
        // The tab is a NUL just for this lookup, so that the line reads as the bare contig name;
        // it is put back before the line is written.
        auto it = contigIndex.find(line);
        *tab = '\t';
        if (it == contigIndex.end())
            continue;
        int p = contigParts[it->second];
        std::vector<Chunk>& chunks = parts[p];
        if (chunks.empty() || chunks.back().lines >= chunkSize) {
            if (!chunks.empty() && chunks.back().file) {
                Chunk& last = chunks.back();
                int rc = fclose(last.file);
                // Cleared before the result is checked: the stream is gone even when fclose()
                // fails, and later cleanup must not close it again.
                last.file = nullptr;
                if (rc != 0) {
                    free(line);
                    THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", last.path.c_str(),
                                strerror(errno));
                }
            }
            chunks.emplace_back();
        }
        Chunk& chunk = chunks.back();
        if (!chunk.file && chunk.path.empty()) {
            // For output "a.vcf", the second chunk of part 3 gets the stem "a.vcf_tmp_3_1".
            std::string stem =
                baseName(outputPath) + "_tmp_" + std::to_string(p) + "_" + std::to_string(chunks.size() - 1);
            try {
                chunk.path = makeTempFile(stem, &chunk.file);
            } catch (...) {
                free(line);
                throw;
            }
        }
        if (fwrite(line, 1, n, chunk.file) != static_cast<size_t>(n)) {
            free(line);
            THROW_ERROR(std::runtime_error, "Failed to write to file %s: %s\n",
                        partOfOutput(outputPath, chunk.path).c_str(), strerror(errno));
        }
        // sortPart() adds these counts up to tell whether the part has anything to merge.
        ++chunk.lines;
    }
    free(line);
}

void VcfSorter::add(const char* path)
{
    FILE* in = fopen(path, "r");
    if (!in)
        throw std::runtime_error(name + ": Cannot not open file " + path + ", " + strerror(errno));
    try {
        addLines(in);
    } catch (...) {
        fclose(in);
        throw;
    }
    fclose(in);
}

// Reads a whole chunk into memory, sorts it, writes it to a sibling file and renames that over the
// chunk, so the path stays the same. It is static and touches no member, which lets parts sort
// side by side. The chunk size bounds the lines held in memory for each call.
void VcfSorter::sortChunk(const std::string& name, const char* chunkPath, const std::map<std::string, int>& contigIndex)
{
    FILE* in = fopen(chunkPath, "r");
    if (!in)
        throw std::invalid_argument(name + ": Cannot not open file " + chunkPath + ", " + strerror(errno));
    const size_t kArena = 1048576;
    std::vector<std::unique_ptr<char[]>> arenas;
    // Starting with a full arena of which none exists makes the first line allocate one. Arenas
    // are never resized, so text pointers stay valid while the vector of arenas grows.
    size_t used = kArena, arenaSize = kArena;
    std::vector<ChunkRecord> records;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        if (line[0] == '#')
            continue;
        // One byte more for the NUL that getline() puts after the line; strchr() and strcmp()
        // below depend on it.
        size_t need = static_cast<size_t>(n) + 1;
        if (used + need > arenaSize) {
            // A line longer than an arena gets an arena of its own size.
            arenaSize = std::max(kArena, need);
            arenas.emplace_back(new char[arenaSize]);
            used = 0;
        }
        char* text = arenas.back().get() + used;
        memcpy(text, line, need);
        char* tab = strchr(text, '\t');
        if (!tab) {
            free(line);
            fclose(in);
            throw std::runtime_error(name + ": " + chunkPath + " is in incorrect format or corrupted");
        }
        *tab = 0;
        auto it = contigIndex.find(text);
        *tab = '\t';
        if (it == contigIndex.end())
            continue;
        records.push_back(
            ChunkRecord{it->second, static_cast<int>(strtol(tab + 1, nullptr, 10)), static_cast<int>(n), text});
        // Advanced only for a line that is kept, so the bytes of a skipped one are reused by the
        // next.
        used += need;
    }
    free(line);
    fclose(in);
    // Ties on contig and position are settled by the full text, so the order does not depend on
    // the input order, although std::sort is not stable. Identical lines are all kept.
    std::sort(records.begin(), records.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
        if (a.contig != b.contig)
            return a.contig < b.contig;
        if (a.position != b.position)
            return a.position < b.position;
        return strcmp(a.text, b.text) < 0;
    });
    std::string tmp = std::string(chunkPath) + ".tmp";
    // The chunk sits in the run's private directory; O_EXCL still refuses any
    // file or link already standing at the name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!out) {
        if (fd >= 0)
            ::close(fd);
        throw std::invalid_argument(name + ": Cannot not open file " + tmp + ", " + strerror(errno));
    }
    for (const ChunkRecord& r : records) {
        if (fwrite(r.text, 1, r.length, out) != static_cast<size_t>(r.length)) {
            // The message is built before fclose(), which may change errno.
            std::string message = ERROR_TEXT("Failed to write to file %s: %s\n", tmp.c_str(), strerror(errno));
            fclose(out);
            throw std::runtime_error(message);
        }
    }
    // Buffered data may reach the disk only here, so a full disk can show up at the close rather
    // than at a write.
    if (fclose(out) != 0)
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", tmp.c_str(), strerror(errno));
    if (rename(tmp.c_str(), chunkPath) != 0)
        THROW_ERROR(std::runtime_error, "Failed to write to file %s: %s\n", chunkPath, strerror(errno));
}

// Takes ownership of data. Sorting and merging run without the lock and in parallel with other
// parts; the copy to the output happens under the lock, in part order. Any error other than
// abandonment is recorded in failure, wakes the waiting parts and is thrown on.
void VcfSorter::sortPart(Data* data)
{
    std::unique_ptr<Data> owned(data);
    int p = data->part;
    std::vector<Chunk>& chunks = parts[p];
    std::string partPath;
    try {
        std::vector<std::string> chunkPaths;
        int lines = 0;
        for (Chunk& chunk : chunks) {
            sortChunk(name, chunk.path.c_str(), contigIndex);
            chunkPaths.push_back(chunk.path);
            lines += chunk.lines;
        }
        // A part without lines makes no file but still takes its turn below, or the parts after it
        // would wait forever.
        if (lines > 0) {
            partPath = makeTempFile(baseName(outputPath) + "_tmp_" + std::to_string(p), nullptr);
            std::unique_ptr<IOHandle> out(openIOHandle(partPath.c_str(), "w"));
            if (!out)
                THROW_ERROR(std::runtime_error, "Failed to create file %s, %s\n", partPath.c_str(), strerror(errno));
            VcfFileMerger::mergeInto(*contigs, chunkPaths, out.get(), nullptr, partPath.c_str());
            if (out->close() < 0)
                THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", partPath.c_str(), out->strerror());
        }
        // The merged part now holds all the data, so the chunks go before the wait, which may be
        // long, to free their disk space.
        for (const std::string& path : chunkPaths)
            unlink(path.c_str());

        std::unique_lock<std::mutex> lock(mutex);
        // Part 2 sleeps here until part 1 sets nextPart to 2, or until some part fails and no turn
        // will come.
        cond.wait(lock, [&] { return nextPart == p || failed; });
        if (failed)
            throw PartAbandoned();
        if (!partPath.empty()) {
            std::unique_ptr<IOHandle> in(openIOHandle(partPath.c_str(), "r"));
            if (!in)
                THROW_ERROR(std::runtime_error, "Failed to open file %s, %s\n", partPath.c_str(), strerror(errno));
            std::string buf;
            for (;;) {
                ssize_t n = readLine(*in, buf);
                if (n < 0)
                    THROW_ERROR(std::runtime_error, "Failed to read from file %s, %s\n", partPath.c_str(),
                                in->strerror());
                if (n == 0)
                    break;
                if (!data->writer->write(buf.data(), n))
                    THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", outputPath.c_str(),
                                data->out->strerror());
            }
            // No contig is shared between parts, so the last contig of this part is complete here.
            data->writer->endContig();
            unlink(partPath.c_str());
        }
        nextPart = p + 1;
        // Each waiting part waits for a different number, so all must be woken; waking one could
        // pick a part whose turn has not come.
        cond.notify_all();
    } catch (const PartAbandoned&) {
        throw;
    } catch (...) {
        if (!partPath.empty())
            unlink(partPath.c_str());
        // The lock taken inside the try block was released when the exception left it, so locking
        // the same mutex again cannot deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) {
            failed = true;
            failure = std::current_exception();
        }
        cond.notify_all();
        throw;
    }
}

// Sorts, merges and writes the output with its index. It throws on any failure, after all
// submitted parts have ended.
void VcfSorter::finish()
{
    if (finished)
        return;
    // Set before the work starts, so a failed run is not tried again by close() or the destructor.
    finished = true;
    static NamedTimer* timer = findNamedTimer("vcfmerge");
    TimerScope timing(timer);
    // Runs on return and on every throw. Declared before the index, the staged output and the
    // stream, it is destroyed after them.
    struct Cleanup {
        VcfSorter* s;
        ~Cleanup()
        {
            for (auto& part : s->parts)
                for (auto& chunk : part)
                    if (chunk.file) {
                        fclose(chunk.file);
                        chunk.file = nullptr;
                    }
            s->parts.clear();
            s->removeTempFiles();
        }
    } cleanup{this};

    IndexOptions options;
    options.format = "vcf";
    std::unique_ptr<GenomeIndex> index(newOutputIndex(outputPath.c_str(), options));
    index->setContigs(*contigs);
    StagedOutput staged(fileNamed(outputPath));
    std::unique_ptr<IOHandle> out(openIOHandle(staged.name().c_str(), "w"));
    if (!out)
        THROW_ERROR(std::runtime_error, "%s: Failed to create file %s: %s\n", name.c_str(), outputPath.c_str(),
                    strerror(errno));
    VCFHeader made;
    VCFHeader* h = header;
    // Without a header from the caller, one is made with a contig line for each listed contig. The
    // typed null ends the variable argument list; a plain 0 would be passed as an int.
    if (!h) {
        for (const Contig& c : *contigs) {
            std::string length = std::to_string(static_cast<int>(c.length));
            made.addItem("contig", c.name, "length", length.c_str(), "assembly", "unknown", (const char*)0);
        }
        h = &made;
    }
    if (h->write(out.get()) < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                    out->strerror());
    // The newest chunk of each part is still open. Closing it flushes its last lines, which
    // sortChunk() needs because it opens the file again by path.
    for (auto& part : parts)
        for (auto& chunk : part)
            if (chunk.file) {
                int rc = fclose(chunk.file);
                chunk.file = nullptr;
                if (rc != 0)
                    THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", chunk.path.c_str(),
                                strerror(errno));
            }
    nextPart = 0;
    failed = false;
    failure = nullptr;
    VcfIndexedOutput writer(out.get(), index.get());
    // Without a pool the parts run in order on this thread, so each finds nextPart already at its
    // own number and does not wait; a failure leaves the loop at once.
    if (!pool) {
        for (int p = 0; p < static_cast<int>(parts.size()); ++p)
            sortPart(new Data(p, &writer, out.get()));
    } else {
        std::vector<std::future<void>> futures;
        for (int p = 0; p < static_cast<int>(parts.size()); ++p) {
            Data* data = new Data(p, &writer, out.get());
            futures.push_back(pool->submit([this, data] { sortPart(data); }));
        }
        // Every task must end before the parts go away; the first real
        // failure (not a part that gave up because of it) is the one thrown.
        std::exception_ptr first;
        for (auto& f : futures) {
            try {
                pool->wait(f);
            } catch (const PartAbandoned&) {
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        // The recorded failure is the earliest one. The other covers an error that reached a
        // future without passing through the record in sortPart(). All tasks have ended, so no
        // lock is needed to read it.
        if (failure)
            std::rethrow_exception(failure);
        if (first)
            std::rethrow_exception(first);
    }
    if (out->close() < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                    out->strerror());
    out.reset();
    // The stream is closed and released before the index is saved, and the staged output is
    // completed last, so a throw on the way never reaches that step.
    if (!saveStagedIndex(index.get(), staged.name(), outputPath))
        throw std::runtime_error(index->saveProblem);
    staged.complete();
}

// Can be called again: the second call finds the work finished and the header null. When finish()
// throws, the header stays for the destructor to free.
void VcfSorter::close()
{
    if (!finished)
        finish();
    delete header;
    header = nullptr;
}

// Runs a whole sort with chunks of 1000000 lines and up to 256 parts. Without a header the one of
// the first input is used, so an empty input list then throws from at(0); with a header, an empty
// list gives an output with no records.
void VcfSorter::sortFile(const std::string& name, const std::vector<Contig>& contigs,
                         const std::vector<std::string>& inputs, const char* outputPath, const VCFHeader* header,
                         thread_coop* pool)
{
    VcfSorter sorter(name, &contigs, outputPath, 1000000, 256);
    if (header) {
        sorter.setHeader(*header);
    } else {
        VCFHeader first;
        readVcfHeaderFile(inputs.at(0).c_str(), first);
        sorter.setHeader(first);
    }
    sorter.pool = pool;
    for (const std::string& input : inputs)
        sorter.add(input.c_str());
    sorter.close();
}
