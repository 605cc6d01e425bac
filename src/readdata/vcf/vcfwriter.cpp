/*
 * Writes VCF text together with an index that records where each contig's records lie. Records are
 * either written singly between beginContig() and endContig(), or taken over as byte ranges from
 * finished parts through append() and merge(). The member current is the index of the open contig;
 * the writer owns it until endContig() gives it to a Result or endCurrent() to the file index.
 * Clones write the parts: they borrow the main writer's index and its kind of stream, and own
 * neither. A main writer goes through open(), the header, the contigs and close(), and only
 * close() puts the output in place.
 */
#include "readdata/vcf/vcfwriter.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "readdata/index/indexfactory.h"

VCFWriter::VCFWriter(const std::string& name) : name(name)
{
    options.format = "vcf";
}

VCFWriter::~VCFWriter()
{
    // A writer given up before close (its run failed) still frees what it
    // holds; the clones share the main writer's index.
    delete current;
    delete out;
    if (!isClone)
        delete index;
    // An output that was never closed is not put in place.
    discardOutput(staged);
}

VCFWriter* VCFWriter::makeClone() const
{
    return new VCFWriter(name);
}

// Clone after open(): the clone copies the stream and index pointers as they are then, and with no
// parent stream its own open() fails. Both must outlive the clone's use of them.
VCFWriter* VCFWriter::clone()
{
    VCFWriter* w = makeClone();
    w->options = options;
    w->isClone = true;
    w->parentOut = out;
    w->index = index;
    return w;
}

void VCFWriter::open(const std::string& file)
{
    if (isClone) {
        out = parentOut ? parentOut->openNew(file.c_str(), "w") : nullptr;
    } else {
        // The output and its index appear at their names only when close()
        // finished both; "-" is a file of that name, indexed as any.
        staged = stageOutput(fileNamed(file));
        out = openIOHandle(staged.c_str(), "w");
        if (!out)
            discardOutput(staged);
    }
    if (!out)
        THROW_ERROR(std::runtime_error, "%s: Failed to open output file %s\n", name.c_str(), file.c_str());
    path = file;
    if (!isClone)
        index = newOutputIndex(file.c_str(), options);
}

void VCFWriter::writeHeader(VCFHeader& header)
{
    header.write(out);
    if (out->error())
        THROW_ERROR(std::runtime_error, "%s: Failed to write vcf header to file %s, %s\n", name.c_str(), path.c_str(),
                    out->strerror());
}

// Returns false on a stream error and leaves the report to the caller. A contig must be open,
// since current is used unchecked; the offset is taken after the write, so it marks the end of the
// record.
bool VCFWriter::writeRecord(const VCFRecord& record, const std::vector<std::string>& samples)
{
    record.print(out, samples);
    if (out->error())
        return false;
    current->add(record.pos, record.end, tell());
    return true;
}

bool VCFWriter::writeLine(const std::string& line, uint32_t pos, uint32_t end)
{
    out->write(line.data(), line.size());
    if (out->error())
        return false;
    current->add(pos, end, tell());
    return true;
}

void VCFWriter::beginContig(const char* contig)
{
    current = index->newContigIndex(contig);
    current->init(tell());
}

// Hands the finished contig index over: to the result if there is one, otherwise to the caller
// through the return value. An index still in a reused result is freed first.
GenomeIndex::ContigIndex* VCFWriter::endContig(Result* result)
{
    GenomeIndex::ContigIndex* ci = current;
    if (ci)
        ci->finish();
    if (result) {
        delete result->ci;
        result->ci = ci;
    }
    current = nullptr;
    return ci;
}

void VCFWriter::endCurrent()
{
    if (!current)
        return;
    // A contig without records is left out of the index unless the output is partial.
    if (current->count > 0 || options.partial) {
        current->finish();
        index->addContigIndex(current);
    } else {
        delete current;
    }
    current = nullptr;
}

// A null result, or one without a contig index, just ends the open contig; close() uses this, and
// part may then be null.
void VCFWriter::append(Result* result, IOHandle* part)
{
    GenomeIndex::ContigIndex* ci = result ? result->ci : nullptr;
    // Consecutive shards of one contig continue the open index, so a contig written in several
    // pieces gets a single entry.
    if (ci && current && ci->name == current->name) {
        if (ci->count > 0)
            copy(part, ci);
        return;
    }
    endCurrent();
    if (ci) {
        current = index->newContigIndex(ci->name.c_str());
        current->init(tell());
        if (ci->count > 0)
            copy(part, ci);
    }
}

void VCFWriter::copy(IOHandle* part, GenomeIndex::ContigIndex* ci)
{
    BlockMap map;
    // Bytes are taken over without parsing. Offsets in ci refer to the part, and map lets the add
    // below convert them to places in this output.
    int r = out->copyFrom(part, ci->beginOffset, ci->endOffset, &map);
    if (r == -1)
        THROW_ERROR(std::runtime_error, "%s: Incompatible temp file format\n", name.c_str());
    if (r == -2)
        THROW_ERROR(std::runtime_error, "%s: Failed to read from temp file, %s\n", name.c_str(), part->strerror());
    if (r < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                    out->strerror());
    current->add(*ci, map);
}

void VCFWriter::appendTempFile(Result* result, const char* partPath)
{
    // Cleared so that a stale value is not reported: if opening fails without setting errno, the
    // message falls back to ENOENT.
    errno = 0;
    std::unique_ptr<IOHandle> part(out->openNew(partPath, "r"));
    if (!part)
        THROW_ERROR(std::runtime_error, "%s: Failed to open temp file %s, %s\n", name.c_str(), partPath,
                    strerror(errno ? errno : ENOENT));
    append(result, part.get());
}

bool VCFWriter::beginMerge(const std::string& file, std::unique_ptr<GenomeIndex>& loaded, std::unique_ptr<IOHandle>& in)
{
    loaded.reset(openGenomeIndex(file.c_str(), options));
    if (!loaded->load(file.c_str()))
        THROW_ERROR(std::runtime_error, "%s: Failed to load index for file %s\n", name.c_str(), file.c_str());
    // A file without records is skipped once the output has content, but still goes through when
    // the output is empty, so that its header is used.
    if (loaded->count == 0 && tell() != 0)
        return false;
    // Only before the first contig: the open one is not in the index yet,
    // and a fresh index would list it after the contigs of later parts.
    if (index && index->count == 0 && !current) {
        delete index;
        index = loaded->clone();
    }
    errno = 0;
    in.reset(out->openNew(file.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s, %s\n", name.c_str(), file.c_str(),
                    strerror(errno ? errno : ENOENT));
    return true;
}

void VCFWriter::copyHeader(IOHandle* file, bool copyLines, bool stopAtFGQB)
{
    std::string line;
    for (;;) {
        // The start of each line is remembered so that the first line not belonging to the header
        // can be given back by seeking. The caller then finds the stream at that line, whether or
        // not header lines were copied.
        int64 at = file->seek(0, SEEK_CUR);
        ssize_t got = readLine(*file, line);
        if (got < 0)
            THROW_ERROR(std::runtime_error, "%s: Failed to read from temp file, %s\n", name.c_str(), file->strerror());
        if (got == 0)
            return;
        if (line[0] != '#' || (stopAtFGQB && line.compare(0, 6, "#FGQB\t") == 0)) {
            file->seek(at, SEEK_SET);
            return;
        }
        if (copyLines && out->write(line.data(), line.size()) != got)
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                        out->strerror());
    }
}

void VCFWriter::checkContigOnce(const GenomeIndex::ContigIndex& ci, const std::string& file) const
{
    // The open contig may go on. One already filed in the index is closed for good, because its
    // records must form one run in the output.
    if ((current && current->name == ci.name) || !index || !index->find(ci.name.c_str()))
        return;
    THROW_ERROR(std::runtime_error,
                "%s: contig %s of partial file %s comes again after other contigs: give the "
                "partial files in genome order, each once\n",
                name.c_str(), ci.name.c_str(), file.c_str());
}

void VCFWriter::merge(const std::string& file)
{
    // A file without records adds nothing, except that the first file of an
    // output still gives it its header: an all-empty join is a valid VCF.
    const bool outEmpty = tell() == 0;
    std::unique_ptr<GenomeIndex> loaded;
    std::unique_ptr<IOHandle> in;
    if (!beginMerge(file, loaded, in))
        return;
    copyHeader(in.get(), outEmpty, false);
    for (const Contig& c : loaded->contigs) {
        GenomeIndex::ContigIndex* ci = loaded->find(c.name);
        if (!ci || ci->count <= 0)
            continue;
        checkContigOnce(*ci, file);
        Result r;
        // The contig index belongs to loaded, so r only borrows it. Declared after r, this guard
        // is destroyed before it.
        LentContigIndex lent{r};
        r.ci = ci;
        append(&r, in.get());
    }
}

// Does nothing when the stream is already gone, so it can be called again, also after a failed
// close.
void VCFWriter::close()
{
    if (!out)
        return;
    if (!isClone)
        append(nullptr, nullptr);
    if (isClone) {
        // Still set only when the clone's last contig was not handed over by endContig(); a clone
        // does not file it in the shared index.
        delete current;
        current = nullptr;
    }
    int r = out->close();
    if (r < 0) {
        // The text is copied before the stream that supplies it is deleted. The staged file stays
        // for the destructor to discard.
        std::string err = out->strerror();
        delete out;
        out = nullptr;
        THROW_ERROR(std::runtime_error, "%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(),
                    err.c_str());
    }
    delete out;
    out = nullptr;
    if (isClone)
        return;
    if (index) {
        // A stream (a device, a pipe) keeps no data to index.
        bool ok = isStreamOutput(fileNamed(path)) || saveStagedIndex(index, staged, path);
        // Copied out because the index is deleted before the throw.
        std::string problem = ok ? "" : index->saveProblem;
        delete index;
        index = nullptr;
        if (!ok)
            throw std::runtime_error(problem);
    }
    // Comes last, after data and index are written. Clearing the name then leaves the destructor
    // no staged output to discard.
    completeOutput(staged);
    staged.clear();
}
