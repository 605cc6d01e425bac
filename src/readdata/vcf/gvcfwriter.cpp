/*
 * Stitches the results of successive shards, or of whole partial outputs, into one gVCF stream.
 * append() takes each part in genome order: it joins the block still open from earlier data
 * (pending) with the part's head, writes whichever blocks are complete, copies the part's records,
 * and leaves the part's tail as the new pending. A call whose result has no contig index flushes
 * what is left and closes the contig. merge() rebuilds such results from a partial output's FGQB
 * lines and index and feeds them to the same append().
 */
#include "readdata/vcf/gvcfwriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errfmt.h"

namespace {

// A block not read from a part: placed past every position.
void makeUnset(GQBlock& b)
{
    b.resetAt(UINT_MAX);
}

}  // namespace

void GVCFWriter::writeBlock(GQBlock& block, int mode)
{
    writeBlockOf(block, mode, current ? current->name : std::string());
}

void GVCFWriter::writeBlockOf(GQBlock& block, int mode, const std::string& contig)
{
    // The index entry is added after the print, because it needs the offset behind the finished
    // record. An empty block, or one met with no contig open, prints nothing here but is still
    // cleared below.
    if (mode == 0) {
        if (block.start < block.end && current) {
            block.toRecord(record_, contig, "samples");
            record_.print(out, samples_);
            if (out->error())
                THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                            out->strerror());
            current->add(record_.pos, record_.end, tell());
        }
    } else {
        if (!block.write(out, contig.c_str()))
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                        out->strerror());
        // Restarting the index behind the head line keeps that line out of the contig's indexed
        // data, so a later merge finds it before beginOffset.
        if (mode < 0 && current)
            current->init(tell());
    }
    block.clear();
}

// Trims the overlap between pending and the part. Records beginning before pending.start are
// stepped over, the first one at or after it ends the scan, and the contig index is then trimmed
// to begin at that record. The head is left empty there, so the following mergeGQBlock has nothing
// of it to join.
void GVCFWriter::dropCovered(GenomeIndex::ContigIndex* ci, GQBlock& head, IOHandle* part)
{
    part->seek(ci->beginOffset, SEEK_SET);
    int skipped = 0;
    std::string text;
    int64 at = ci->beginOffset;
    for (;;) {
        // Taken before each read, so after a break it is the offset of the first line to keep.
        at = part->seek(0, SEEK_CUR);
        ssize_t got = readLine(*part, text);
        if (got < 0)
            THROW_ERROR(std::runtime_error, "%s: Failed to read from temp file, %s\n", name.c_str(), part->strerror());
        if (got == 0)
            break;
        if (text.back() == '\n')
            text.pop_back();
        char* line = &text[0];
        const char* field[8] = {};
        int nf = 0;
        field[nf++] = line;
        for (char* p = line; *p && nf < 8; ++p) {
            if (*p == '\t') {
                *p = 0;
                field[nf++] = p + 1;
            }
        }
        if (nf < 4)
            continue;
        if (ci->name != field[0])
            break;
        uint32 pos = static_cast<uint32>(strtoul(field[1], nullptr, 10)) - 1;
        // Without END the record spans its REF: POS 101 with REF ACG gives pos 100 and recEnd 103.
        // INFO END is the 1-based last base, which equals the 0-based exclusive end, so it is used
        // unchanged.
        uint32 recEnd = pos + static_cast<uint32>(strlen(field[3]));
        bool hasEnd = false;
        if (nf >= 8) {
            const char* info = field[7];
            for (const char* p = info; (p = strstr(p, "END=")) != nullptr; p += 4) {
                // The match must open the INFO column or follow a semicolon; otherwise a longer
                // key ending in the same letters, such as CIEND=, would be read as END.
                if (p == info || p[-1] == ';') {
                    recEnd = static_cast<uint32>(strtoul(p + 4, nullptr, 10));
                    hasEnd = true;
                    break;
                }
            }
        }
        head.end = pos;
        if (pos >= pending.start) {
            // The record wins over the block's remainder. With pending at [100, 200) and a record
            // at pos 150, pending becomes [100, 150) and its per-position lists are cut to 50
            // entries to keep matching the span.
            if (pos < pending.end) {
                pending.end = pos;
                size_t n = pos - pending.start;
                pending.gqs.resize(n, 0);
                pending.depths.resize(n, 0);
                pending.refBases.resize(n, 0);
            }
            break;
        }
        if (pending.end < pos && (!hasEnd || pending.start < recEnd)) {
            pending.start = pos;
            break;
        }
        ++skipped;
    }
    part->seek(at, SEEK_SET);
    ci->trim(skipped, at);
    head.resetAt(head.end);
}

void GVCFWriter::append(VCFWriter::Result* base, IOHandle* part)
{
    Result* result = dynamic_cast<Result*>(base);
    GenomeIndex::ContigIndex* ci = result ? result->ci : nullptr;
    if (!ci) {
        if (!options.partial)
            writeBlock(pending, 0);
        if (current) {
            if (current->count > 0 || options.partial) {
                // The name is copied first because current is handed to the index and set to null
                // before the closing FGQB line, which still needs the contig.
                std::string contig = current->name;
                current->finish();
                index->addContigIndex(current);
                current = nullptr;
                // The block still open at the end of a partial output comes
                // after the last contig's indexed data.
                if (options.partial)
                    writeBlockOf(pending, 1, contig);
            } else {
                delete current;
                current = nullptr;
            }
        }
        pending = GQBlock();
        return;
    }
    if (!current || ci->name != current->name) {
        // The old contig's last block must be written while current still names that contig, and
        // before endCurrent() closes its index.
        writeBlock(pending, 0);
        endCurrent();
        current = index->newContigIndex(ci->name.c_str());
        current->init(tell());
        pending = GQBlock();
        headLineDue = options.partial;
    }
    GQBlock& head = result->head;
    GQBlock& tail = result->tail;
    if (ci->count > 0 && (pending.start >= head.end || pending.end >= head.end))
        dropCovered(ci, head, part);

    // If the two join, pending comes back empty and the joined block travels on in head; if not,
    // pending is complete and is written now. The same step then follows between head and tail,
    // which can join only when no record separates them.
    mergeGQBlock(pending, head);
    if (pending.start < pending.end) {
        writeBlock(pending, headLineDue ? -1 : 0);
        headLineDue = false;
    }
    pending.swap(head);
    mergeGQBlock(pending, tail);
    if (pending.start < pending.end) {
        writeBlock(pending, headLineDue ? -1 : 0);
        headLineDue = false;
    }
    if (ci->count > 0) {
        // In a partial output a contig with records needs its head line before them even if no
        // block was written. The line then carries an empty pending block, and the index restarts
        // behind it.
        if (headLineDue) {
            writeBlock(pending, -1);
            headLineDue = false;
        }
        copy(part, ci);
    }
    pending.swap(tail);
}

void GVCFWriter::merge(const std::string& file)
{
    // FGQB lines alone add nothing once the output has its header.
    const int64 outStart = tell();
    std::unique_ptr<GenomeIndex> loaded;
    std::unique_ptr<IOHandle> in;
    if (!beginMerge(file, loaded, in))
        return;
    Result r;
    LentContigIndex lent{r};
    copyHeader(in.get(), outStart == 0, true);
    GQBlock b;
    char pendingName[1024];
    if (!b.read(in.get(), pendingName, sizeof(pendingName)))
        THROW_ERROR(std::runtime_error, "%s: Invalid FGQB line format in file %s\n", name.c_str(), file.c_str());
    int64 readTo = in->seek(0, SEEK_CUR);
    for (const Contig& c : loaded->contigs) {
        GenomeIndex::ContigIndex* ci = loaded->find(c.name);
        if (!ci)
            continue;
        checkContigOnce(*ci, file);
        r.ci = ci;
        if (pendingName[0]) {
            // The waiting line belongs to a later contig. That is acceptable only while the
            // contigs passed over have no records.
            if (ci->name != pendingName) {
                if (ci->count <= 0)
                    continue;
                // Every contig with records has its own head line first.
                THROW_ERROR(std::runtime_error, "%s: Invalid FGQB line format in file %s\n", name.c_str(),
                            file.c_str());
            }
            r.head.swap(b);
            pendingName[0] = 0;
        } else {
            r.head.resetAt(0);
        }
        // A contig without records has no data to end at: its head line is
        // also its tail.
        if (ci->count > 0 && readTo != ci->endOffset) {
            in->seek(ci->endOffset, SEEK_SET);
            char tailName[1024];
            if (!r.tail.read(in.get(), tailName, sizeof(tailName)))
                THROW_ERROR(std::runtime_error, "%s: Invalid FGQB line format in file %s\n", name.c_str(),
                            file.c_str());
            readTo = in->seek(0, SEEK_CUR);
            if (!tailName[0]) {
                makeUnset(r.tail);
            } else if (ci->name != tailName) {
                // The line after this contig's data is the next contig's head line. It is parked
                // in b with its name until the loop reaches that contig, and this contig gets no
                // tail.
                b.swap(r.tail);
                memcpy(pendingName, tailName, sizeof(tailName));
                makeUnset(r.tail);
            }
        } else {
            r.tail.swap(r.head);
            r.head.resetAt(0);
        }
        append(&r, in.get());
    }
}
