/*
 * Merges VCF files that are each already in order into one indexed output, keeping one batch of
 * lines per input in memory. VcfFileMerger::merge writes the header to a staged output, has
 * mergeInto copy the data lines, then saves the index and completes the stage. In mergeInto a
 * priority queue holds one iterator per unfinished input: each round takes the smallest line,
 * writes it, advances that input and queues it again. Nothing here sorts within an input, so an
 * unsorted input gives unsorted output.
 */
#include "readdata/vcf/vcfmerger.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "readdata/index/genomeindex.h"
#include "readdata/index/indexfactory.h"
#include "readdata/vcf/vcfindexcopy.h"

VcfHandle::VcfHandle(const std::vector<Contig>* contigs, const char* path)
    : file(openInputByContent(path)), path(path), contigs(contigs)
{
    if (!file)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path, errorText(errno));
    // A name's place in contigs is its sort rank, so merged lines follow that list, not the
    // alphabet; a name listed twice keeps its later place.
    for (size_t i = 0; i < contigs->size(); ++i)
        contigIndex[(*contigs)[i].name] = static_cast<int>(i);
}

VcfHandle::~VcfHandle()
{
    delete file;
}

// Appends one line to the arena. Records keep an offset, not a pointer, because a later resize can
// move the bytes.
void VcfHandle::FetchState::parse(const char* line, size_t length)
{
    // Grown on demand: chunk files of a few lines need no full batch arena.
    if (arena.size() < used + length + 1)
        arena.resize(std::max(used + length + 1, std::min(2 * arena.size() + 4096, kBatchBytes)));
    char* text = arena.data() + used;
    memcpy(text, line, length + 1);
    char* tab = strchr(text, '\t');
    if (!tab)
        throw std::runtime_error("VcfHandle: " + handle->path + " is in incorrect format or corrupted");
    *tab = 0;
    // The tab is NUL just for this lookup and is put back because the whole line is written out
    // later.
    auto it = handle->contigIndex.find(text);
    *tab = '\t';
    // A line on an unlisted contig is dropped without an error; used stays put, so the next line
    // overwrites it.
    if (it == handle->contigIndex.end())
        return;
    Line rec;
    rec.contig = it->second;
    rec.position = static_cast<int>(strtol(tab + 1, nullptr, 10));
    rec.length = static_cast<int>(length);
    rec.textOffset = used;
    records.push_back(rec);
    used += length + 1;
}

// Replaces the batch and stands on its first line; false when the input has no more lines to give.
// The old batch's text is overwritten, so a line must be written out before its state advances.
bool VcfHandle::FetchState::fill()
{
    index = 0;
    used = 0;
    records.clear();
    current = nullptr;
    // The held line is still in lineBuffer and must be parsed before readLine reuses that buffer.
    if (pending) {
        pending = false;
        parse(lineBuffer.data(), pendingLength);
    }
    for (;;) {
        ssize_t n = readLine(*handle->file, lineBuffer);
        if (n < 1)
            break;
        if (lineBuffer[0] == '#')
            continue;
        size_t length = static_cast<size_t>(n);
        // A batch holds at least one line, however long; others wait for the next.
        if (!records.empty() && used + length + 1 > kBatchBytes) {
            // With used at kBatchBytes - 10, a 9-byte line still fits with its NUL, while a
            // 10-byte line is held over.
            pending = true;
            pendingLength = length;
            break;
        }
        parse(lineBuffer.data(), length);
    }
    // The loop ends alike at end of file and on a read error; without this check a failed read
    // would pass for a shorter input.
    if (handle->file->error())
        throw std::runtime_error(std::string("VcfHandle: ") + handle->file->strerror());
    if (records.empty())
        return false;
    return advance();
}

bool VcfHandle::FetchState::advance()
{
    if (index >= records.size())
        return fill();
    current = &records[index++];
    return true;
}

// At the end of the input the buffers are swapped with empty ones, since clear() may keep their
// memory, and handle becomes null, which mergeInto reads as finished.
void VcfHandle::FetchState::next()
{
    if (!handle)
        return;
    if (!advance()) {
        std::string().swap(lineBuffer);
        std::vector<char>().swap(arena);
        records.clear();
        current = nullptr;
        handle = nullptr;
    }
}

// std::priority_queue puts the greatest element on top, so the comparison is reversed: of
// positions 100 and 200 on one contig, 200 counts as less and 100 comes out first. Ties are
// settled by the line's bytes, not by input order. Both states need a non-null current.
bool VcfHandle::iterator::operator<(const iterator& other) const
{
    const Line* a = state->current;
    const Line* b = other.state->current;
    if (a->contig != b->contig)
        return a->contig > b->contig;
    if (a->position != b->position)
        return a->position > b->position;
    return strcmp(state->text(), other.state->text()) > 0;
}

void readVcfHeaderFile(const char* path, VCFHeader& header)
{
    IOHandle* in = openInputByContent(path);
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", path, errorText(errno));
    header.parse(in);
    if (in->error()) {
        std::string message = ERROR_TEXT("Failed to read file %s: %s", path, in->strerror());
        delete in;
        throw std::runtime_error(message);
    }
    delete in;
}

void VcfFileMerger::mergeInto(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs, IOHandle* out,
                              GenomeIndex* index, const char* outputPath)
{
    std::vector<std::unique_ptr<VcfHandle>> handles;
    for (const std::string& input : inputs)
        handles.emplace_back(new VcfHandle(&contigs, input.c_str()));
    std::priority_queue<VcfHandle::iterator> queue;
    for (auto& h : handles) {
        VcfHandle::iterator it{std::make_shared<VcfHandle::FetchState>(h.get())};
        if (it.state->fill())
            queue.push(it);
    }
    VcfIndexedOutput writer(out, index);
    while (!queue.empty()) {
        // This copy shares its FetchState with the queued one, so it is popped before next()
        // changes the keys the heap is ordered by.
        VcfHandle::iterator it = queue.top();
        queue.pop();
        if (!writer.write(it.state->text(), it.state->current->length))
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", "VcfFileMerger", outputPath,
                        out->strerror());
        it.state->next();
        if (it.state->handle)
            queue.push(it);
    }
    // No CHROM change follows the last contig, so its index is finished here.
    writer.endContig();
}

void VcfFileMerger::merge(const std::string& name, const std::vector<Contig>& contigs,
                          const std::vector<std::string>& inputs, const char* outputPath, const VCFHeader* header)
{
    IndexOptions options;
    options.format = "vcf";
    std::unique_ptr<GenomeIndex> index(newOutputIndex(outputPath, options));
    index->setContigs(contigs);
    StagedOutput staged(fileNamed(outputPath));
    std::unique_ptr<IOHandle> out(openIOHandle(staged.name().c_str(), "w"));
    if (!out)
        THROW_ERROR(std::runtime_error, "%s: Failed to create file %s: %s\n", name.c_str(), outputPath,
                    strerror(errno));
    VCFHeader first;
    if (!header) {
        // With neither a header nor inputs, at(0) throws std::out_of_range.
        readVcfHeaderFile(inputs.at(0).c_str(), first);
        header = &first;
    }
    VCFHeader copy = *header;
    if (copy.write(out.get()) < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(), outputPath,
                    out->strerror());
    mergeInto(contigs, inputs, out.get(), index.get(), outputPath);
    // Closing explicitly lets a failure that surfaces at close stop the merge before the index is
    // saved.
    if (out->close() < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(), outputPath,
                    out->strerror());
    out.reset();
    if (!saveStagedIndex(index.get(), staged.name(), outputPath))
        throw std::runtime_error(index->saveProblem);
    staged.complete();
}
