/*
 * Builds index entries for VCF text from the file positions around its lines. vcfTextSpan turns a
 * line into the span to index, and both users depend on it: VcfIndexedOutput indexes lines as a
 * caller writes them, while writeIndexedVcf reads a whole file and either copies it or indexes it
 * in place. Both open a contig index where the contig's first line starts, add spans with the
 * position after their line, then finish it and hand it to the GenomeIndex. Lines must be grouped
 * by contig and sorted by start.
 */
#include "readdata/vcf/vcfindexcopy.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "readdata/index/indexfactory.h"
#include "readdata/vcf/vcfheader.h"

// The span is 0-based and half-open. POS 100 with REF A gives 99 to 100, and END=150 makes it 99
// to 150, as a 1-based inclusive end equals a 0-based exclusive one. POS 0 wraps start to
// 4294967295, so start < end fails and callers leave the record unindexed.
bool vcfTextSpan(const char* line, size_t length, uint32& start, uint32& end)
{
    const char* limit = line + length;
    while (limit > line && (limit[-1] == '\n' || limit[-1] == '\r'))
        --limit;
    const char* fields[8];
    const char* ends[8];
    int n = 0;
    const char* p = line;
    while (n < 8) {
        const char* tab = static_cast<const char*>(memchr(p, '\t', limit - p));
        fields[n] = p;
        ends[n] = tab ? tab : limit;
        ++n;
        if (!tab)
            break;
        p = tab + 1;
    }
    // REF, the fourth column, is the last one the span needs; a line without INFO is still
    // accepted.
    if (n < 4)
        return false;
    start = static_cast<uint32>(strtol(fields[1], nullptr, 10) - 1);
    end = start + static_cast<uint32>(ends[3] - fields[3]);
    if (n == 8) {
        const char* info = fields[7];
        size_t infoLength = ends[7] - info;
        for (size_t i = 0; i + 4 <= infoLength; ++i) {
            // The key counts only at the start of INFO or after ';', so CIEND=-5,5 is not taken
            // for END. The first match decides.
            if ((i == 0 || info[i - 1] == ';') && memcmp(info + i, "END=", 4) == 0) {
                // END=. is the missing value: the span stays that of REF.
                const bool missing =
                    i + 5 <= infoLength && info[i + 4] == '.' && (i + 5 == infoLength || info[i + 5] == ';');
                if (!missing)
                    end = static_cast<uint32>(strtol(info + i + 4, nullptr, 10));
                break;
            }
        }
    }
    return true;
}

VcfIndexedOutput::~VcfIndexedOutput()
{
    // A contig index still open here was never handed over and its entries are lost. Call
    // endContig after the last line to keep them.
    delete current;
}

// False means the write failed. A line whose span is unreadable or empty is still written, but not
// indexed.
bool VcfIndexedOutput::write(const char* line, size_t length)
{
    if (index) {
        const char* tab = static_cast<const char*>(memchr(line, '\t', length));
        size_t nameLength = tab ? static_cast<size_t>(tab - line) : length;
        if (!current || contig.size() != nameLength || contig.compare(0, nameLength, line, nameLength) != 0) {
            endContig();
            contig.assign(line, nameLength);
            current = index->newContigIndex(contig.c_str());
            // Taken before the line is written, so the contig begins at the first byte of its
            // first line.
            current->init(out->seek(0, SEEK_CUR));
        }
    }
    if (out->write(line, length) != static_cast<ssize_t>(length))
        return false;
    uint32 start, end;
    if (current && vcfTextSpan(line, length, start, end) && start < end)
        current->add(start, end, out->seek(0, SEEK_CUR));
    return true;
}

void VcfIndexedOutput::endContig()
{
    if (!current)
        return;
    current->finish();
    index->addContigIndex(current);
    // index has been given the object, so clearing the pointer keeps the destructor from deleting
    // it.
    current = nullptr;
}

void writeIndexedVcf(const char* inputPath, const char* outputPath, FILE* inputStream)
{
    std::unique_ptr<IOHandle> output;
    // A copy and its index appear only when both are whole.
    std::unique_ptr<StagedOutput> staged;
    if (outputPath) {
        staged.reset(new StagedOutput(fileNamed(outputPath)));
        output.reset(openIOHandle(staged->name().c_str(), "w"));
        if (!output)
            THROW_ERROR(std::runtime_error, "Failed to create file %s, %s\n", outputPath, strerror(errno));
    }
    std::unique_ptr<IOHandle> input;
    if (outputPath && inputStream) {
        // Closing a duplicate descriptor leaves the caller's stream open. Reads bypass stdio, so
        // bytes already buffered in the stream would be missed.
        int fd = dup(fileno(inputStream));
        if (fd >= 0)
            input.reset(new POSIXIOHandle(fd, false));
    } else if (outputPath && strcmp(inputPath, "-") == 0) {
        int fd = dup(0);
        if (fd >= 0)
            input.reset(new POSIXIOHandle(fd, false));
    } else {
        input.reset(openIOHandle(inputPath, "r"));
    }
    if (!input)
        THROW_ERROR(std::runtime_error, "Failed to open file %s, %s\n", inputPath, strerror(errno));

    const char* indexedPath = outputPath ? outputPath : inputPath;
    IndexOptions options;
    options.format = "vcf";
    std::unique_ptr<GenomeIndex> index(newOutputIndex(indexedPath, options));
    // Offsets must be positions in the file the index describes, which is the copy when there is
    // one.
    IOHandle* target = outputPath ? output.get() : input.get();

    if (!outputPath) {
        VCFHeader header;
        header.parse(input.get());
        // Indexing in place needs an input that can seek, as the header is read again at the first
        // data line.
        if (input->seek(0, SEEK_SET) < 0)
            THROW_ERROR(std::runtime_error, "Failed to read from file %s, %s\n", inputPath, input->strerror());
    }

    std::string buf;
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    std::string contig;
    bool first = true;
    int lineNumber = 0;
    int64 offset = target->seek(0, SEEK_CUR);
    for (;;) {
        ssize_t length = readLine(*input, buf);
        if (length < 0)
            THROW_ERROR(std::runtime_error, "Failed to read from file %s, %s\n", inputPath, input->strerror());
        if (length == 0)
            break;
        if (buf.back() != '\n')
            THROW_ERROR(std::runtime_error, "Truncated file %s\n", inputPath);
        ++lineNumber;
        const char* line = buf.data();
        // Written before any position is taken, so target->seek gives the position after this line
        // in both modes.
        if (outputPath && output->write(line, length) != length)
            THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", outputPath, output->strerror());
        if (line[0] == '#') {
            offset = target->seek(0, SEEK_CUR);
            continue;
        }
        uint32 start, end;
        if (!vcfTextSpan(line, length, start, end))
            THROW_ERROR(std::runtime_error, "Too few fields at line %d\n", lineNumber);
        const char* tab = strchr(line, '\t');
        std::string name(line, tab - line);
        if (current && name != contig) {
            current->finish();
            // release() leaves current null, which makes the code below open an index for the new
            // contig.
            index->addContigIndex(current.release());
        }
        if (first) {
            // The header copied so far names the contigs and their lengths.
            first = false;
            VCFHeader header;
            if (outputPath) {
                output->flush();
                std::unique_ptr<IOHandle> reread(output->openNew(outputPath, "r"));
                if (reread) {
                    header.parse(reread.get());
                    reread->close();
                }
            } else {
                // The first data line is already read, while parse stops at its start. Without
                // restoring the position the loop would read that line twice.
                int64 here = input->seek(0, SEEK_CUR);
                input->seek(0, SEEK_SET);
                header.parse(input.get());
                input->seek(here, SEEK_SET);
            }
            auto groups = header.getContigs();
            // The first assembly group that lists the first record's contig supplies the contig
            // list; when none does, setContigs is not called.
            for (auto& group : groups) {
                bool found = false;
                for (auto& c : group.second)
                    if (name == c.name) {
                        found = true;
                        break;
                    }
                if (found) {
                    index->setContigs(group.second);
                    break;
                }
            }
        }
        if (!current) {
            // A contig already in the index was finished earlier, so its lines are not all
            // together.
            if (index->find(name.c_str()))
                THROW_ERROR(std::runtime_error, "Input file %s is not sorted at line %d (%s:%d)\n", inputPath,
                            lineNumber, name.c_str(), static_cast<int>(start + 1));
            contig = name;
            current.reset(index->newContigIndex(contig.c_str()));
            current->init(offset);
        }
        offset = target->seek(0, SEEK_CUR);
        if (start < end) {
            // lastStart is compared only once a span has been added. Equal starts pass: after 99,
            // another 99 is accepted and 98 throws.
            if (current->count > 0 && start < current->lastStart)
                THROW_ERROR(std::runtime_error, "Input file %s is not sorted at line %d (%s:%d)\n", inputPath,
                            lineNumber, contig.c_str(), static_cast<int>(start + 1));
            current->add(start, end, offset);
        }
    }
    if (input->error())
        THROW_ERROR(std::runtime_error, "Failed to read from file %s, %s\n", inputPath, input->strerror());
    if (current) {
        current->finish();
        index->addContigIndex(current.release());
    }
    if (outputPath) {
        // Closed before the index is saved, so a failure to write out the last data stops the run
        // before either file appears.
        if (output->close() < 0)
            THROW_ERROR(std::runtime_error, "Failed to write to file %s, %s\n", outputPath, output->strerror());
        output.reset();
    }
    if (!(staged ? saveStagedIndex(index.get(), staged->name(), outputPath) : index->save(indexedPath)))
        throw std::runtime_error(index->saveProblem);
    if (staged)
        staged->complete();
}
