/*
 * Splits each record of an appended shard over a main output and one child writer per sample
 * group. copy() reads the shard line by line, recordPos() checks the position, splitRecord() fills
 * one text buffer per output, and writeSplit() writes and indexes them before recordId moves on.
 * children, groupPaths and childLines_ share one index, the number that sampleToChild holds.
 * open() builds these tables, so it must come before the header and any append, and close()
 * empties them. Since the base class tracks the open contig of the main output alone,
 * followContig() does so for the children.
 */
#include "readdata/vcf/vcfsplitwriter.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/runexit.h"

// Before C++17 a static constexpr member still needs this definition if a reference to it is
// bound.
constexpr int32_t VCFSplitWriter::kLastInGroup;

VCFSplitWriter::~VCFSplitWriter()
{
    // Children are closed and deleted by close(); an owner that never
    // closed still must not leak them.
    for (VCFWriter* c : children)
        delete c;
}

void VCFSplitWriter::open(const std::string& file, const std::map<std::string, std::vector<int>>& groups)
{
    VCFWriter::open(file);
    for (const auto& g : groups) {
        // The smart pointer owns the child until the list holds it, so a throw from open() or
        // push_back() does not leak it.
        std::unique_ptr<VCFWriter> child(new VCFWriter(name));
        child->options.format = "vcf";
        child->options.partial = false;
        child->options.gvcf = false;
        child->open(g.first);
        int32_t k = static_cast<int32_t>(children.size());
        children.push_back(child.get());
        child.release();
        int highest = -1;
        for (int pos : g.second) {
            if (pos < 0)
                continue;
            // New entries start at -1, so positions that no group names belong to no child.
            if (static_cast<size_t>(pos) >= sampleToChild.size())
                sampleToChild.resize(static_cast<size_t>(pos) + 1, -1);
            sampleToChild[pos] = k;
            if (pos > highest)
                highest = pos;
        }
        // Groups {0, 2} and {1} give the entries 0, 1 with the flag, and 0 with the flag. The flag
        // is bit 30, so the child index is the entry without that bit. As -1 has that bit set too,
        // code must test the sign before the flag.
        if (highest >= 0)
            sampleToChild[highest] |= kLastInGroup;
        groupPaths.push_back(g.first);
    }
    // Sized once all children exist; splitRecord() fills one buffer for each.
    childLines_.resize(children.size());
    recordId = 0;
}

// Works on copies, so the caller's header keeps its samples. Samples beyond the end of
// sampleToChild go to no child.
void VCFSplitWriter::writeHeader(VCFHeader& header)
{
    VCFHeader sites = header;
    sites.samples.clear();
    VCFWriter::writeHeader(sites);
    for (size_t i = 0; i < children.size(); ++i) {
        VCFHeader part = header;
        part.samples.clear();
        for (size_t s = 0; s < header.samples.size() && s < sampleToChild.size(); ++s) {
            int32_t k = sampleToChild[s];
            if (k >= 0 && (k & ~kLastInGroup) == static_cast<int32_t>(i))
                part.samples.push_back(header.samples[s]);
        }
        children[i]->writeHeader(part);
    }
}

namespace {

// The value of the first "END=" at the start of INFO or after a ';' whose
// number ends the item; -1 when there is none.
int64_t infoEnd(const char* info, size_t n)
{
    for (size_t i = 0; i + 4 <= n; ++i) {
        // The key must start an item, so "CIEND=5" does not match, while "DP=3;END=120" gives 120.
        if ((i == 0 || info[i - 1] == ';') && memcmp(info + i, "END=", 4) == 0) {
            size_t j = i + 4;
            int64_t v = 0;
            bool digits = false;
            // The bound stops the loop long before 64 bits overflow. A longer number leaves j on a
            // digit, fails the test below and is not taken.
            while (j < n && info[j] >= '0' && info[j] <= '9' && v < (int64_t(1) << 40)) {
                v = v * 10 + (info[j] - '0');
                ++j;
                digits = true;
            }
            if (digits && (j == n || info[j] == ';'))
                return v;
        }
    }
    return -1;
}

}  // namespace

// The main output's contig index was started by append(); every child
// follows it to the part's contig.
void VCFSplitWriter::followContig(GenomeIndex::ContigIndex* ci)
{
    for (VCFWriter* c : children) {
        if (c->current && c->current->name == ci->name)
            continue;
        if (c->current) {
            // An index with records passes to the child's own index; an empty one is freed, so the
            // child lists no contig for which it has no records.
            if (c->current->count > 0) {
                c->current->finish();
                c->index->addContigIndex(c->current);
            } else {
                delete c->current;
            }
            c->current = nullptr;
        }
        c->current = c->index->newContigIndex(ci->name.c_str());
        // Seeking by 0 reports the child's current offset, where the first record of the new
        // contig will start.
        c->current->init(c->out->seek(0, SEEK_CUR));
    }
}

// POS of a record line, or 0 when the line has no valid POS column (the
// message is printed).
int64_t VCFSplitWriter::recordPos(const char* text, size_t n) const
{
    const char* tab = static_cast<const char*>(memchr(text, '\t', n));
    if (!tab) {
        fprintf(stderr, ERROR_FORMAT("%s: corrupted temp file, no POS column at record %d\n"), name.c_str(), recordId);
        return 0;
    }
    const char* p = tab + 1;
    int64_t pos = 0;
    bool digits = false;
    // There is no test for the end of the text: copy() accepts only lines that end in a newline,
    // and that stops the loop. A number cut off by the bound is followed by a digit, not a tab,
    // and is refused.
    while (*p >= '0' && *p <= '9' && pos < (int64_t(1) << 40)) {
        pos = pos * 10 + (*p - '0');
        ++p;
        digits = true;
    }
    // Valid positions start at 1, which leaves 0 free as the error value.
    if (!digits || *p != '\t' || pos < 1) {
        fprintf(stderr, ERROR_FORMAT("%s: corrupted temp file, invalid POS column at record %d\n"), name.c_str(),
                recordId);
        return 0;
    }
    return pos;
}

// Splits one record line into main_ (site columns, RECID in front of INFO)
// and childLines_ (CHROM, POS, full stops, RECID, FORMAT and the group's
// samples). Returns the END of INFO, or -1 when INFO has none; refLen gets
// the length of REF.
int64_t VCFSplitWriter::splitRecord(const char* text, size_t n, size_t& refLen)
{
    char recid[32];
    // Holds "RECID=7;" for record 7. Where nothing follows it in INFO, one character less is
    // copied to drop the semicolon.
    int recidLen = snprintf(recid, sizeof(recid), "RECID=%d;", recordId);
    main_.clear();
    for (std::string& s : childLines_)
        s.clear();
    int64_t end = -1;
    size_t at = 0;
    int c = 0;
    while (at < n) {
        size_t stop = at;
        while (stop < n && text[stop] != '\t' && text[stop] != '\n')
            ++stop;
        const char* field = text + at;
        size_t len = stop - at;
        // The separator is copied from the input, so a line that ends early also ends its copies
        // at that column.
        char sep = stop < n ? text[stop] : '\n';
        if (c <= 1) {
            main_.append(field, len);
            main_ += sep;
            for (std::string& s : childLines_) {
                s.append(field, len);
                s += sep;
            }
        } else if (c <= 6) {
            if (c == 3)
                refLen = len;
            main_.append(field, len);
            main_ += sep;
            for (std::string& s : childLines_) {
                s += '.';
                s += sep;
            }
        } else if (c == 7) {
            end = infoEnd(field, len);
            // A lone "." means an empty INFO and is replaced: "." becomes "RECID=7", while "DP=3"
            // becomes "RECID=7;DP=3".
            if (len == 1 && field[0] == '.') {
                main_.append(recid, static_cast<size_t>(recidLen - 1));
            } else {
                main_.append(recid, static_cast<size_t>(recidLen));
                main_.append(field, len);
            }
            // INFO is the last column of the main file, whatever follows in the input.
            main_ += '\n';
            for (std::string& s : childLines_) {
                s.append(recid, static_cast<size_t>(recidLen - 1));
                s += sep;
            }
        } else if (c == 8) {
            for (std::string& s : childLines_) {
                s.append(field, len);
                s += sep;
            }
        } else {
            // Columns count from 0 and the samples start at column 9, so column 11 is sample 2.
            size_t sample = static_cast<size_t>(c - 9);
            if (sample < sampleToChild.size() && sampleToChild[sample] >= 0) {
                int32_t entry = sampleToChild[sample];
                std::string& s = childLines_[entry & ~kLastInGroup];
                s.append(field, len);
                // The highest sample of a group ends the child's line; with group {0, 2} that is
                // column 11, even when samples of other groups follow.
                s += (entry & kLastInGroup) ? '\n' : sep;
            }
        }
        at = stop + 1;
        ++c;
    }
    // A line with fewer columns than the groups expect still ends every
    // file's line.
    if (main_.empty() || main_.back() != '\n')
        main_ += '\n';
    for (std::string& s : childLines_) {
        if (s.empty())
            s += '\n';
        else if (s.back() != '\n')
            s.back() = '\n';
    }
    return end;
}

// Writes main_ and childLines_ and indexes them over [start, end); false
// when a write fails (the caller reports the stream's error).
bool VCFSplitWriter::writeSplit(int64_t start, int64_t end)
{
    // The write comes before the index entry, because the entry takes the offset just after the
    // record.
    if (out->write(main_.data(), main_.size()) != static_cast<ssize_t>(main_.size()))
        return false;
    current->add(static_cast<uint32_t>(start), static_cast<uint32_t>(end), tell());
    for (size_t i = 0; i < children.size(); ++i) {
        VCFWriter* ch = children[i];
        const std::string& s = childLines_[i];
        if (ch->out->write(s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            return false;
        ch->current->add(static_cast<uint32_t>(start), static_cast<uint32_t>(end), ch->out->seek(0, SEEK_CUR));
    }
    return true;
}

// Replaces the base class's plain byte copy, because each line has to be taken apart. Read and
// format errors stop the loop, the streams are then checked, and one exception ends the call after
// all messages are printed.
void VCFSplitWriter::copy(IOHandle* part, GenomeIndex::ContigIndex* ci)
{
    followContig(ci);
    int errors = 0;
    part->seek(ci->beginOffset, SEEK_SET);
    while (part->seek(0, SEEK_CUR) < ci->endOffset) {
        ssize_t got = readLine(*part, line_);
        if (got <= 0 || line_.back() != '\n') {
            fprintf(stderr, ERROR_FORMAT("%s: Failed to read from temp file, %s\n"), name.c_str(),
                    got < 0 ? part->strerror() : "truncated");
            ++errors;
            break;
        }
        if (line_[0] == '#') {
            // A '#' line goes to the main file alone and takes no record number. A failed write
            // just leaves the loop; the check of the stream's error state below reports it.
            if (out->write(line_.data(), line_.size()) != static_cast<ssize_t>(line_.size()))
                break;
            continue;
        }
        int64_t pos = recordPos(line_.data(), line_.size());
        if (pos == 0) {
            ++errors;
            break;
        }
        size_t refLen = 0;
        // Intervals are 0-based and half-open. POS 101 with a REF of 3 bases gives [100, 103);
        // with END=150 it gives [100, 150), since a 1-based inclusive end equals a 0-based
        // exclusive one.
        int64_t start = pos - 1;
        int64_t end = splitRecord(line_.data(), line_.size(), refLen);
        if (end < 0)
            end = start + static_cast<int64_t>(refLen);
        if (!writeSplit(start, end))
            break;
        // Advances only after all outputs have the record, and is not reset between shards, so a
        // number stays unique over the whole output.
        ++recordId;
    }
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->out->error()) {
            fprintf(stderr, ERROR_FORMAT("%s: Failed to write to file %s, %s\n"), name.c_str(), groupPaths[i].c_str(),
                    children[i]->out->strerror());
            ++errors;
        }
    }
    if (out->error()) {
        fprintf(stderr, ERROR_FORMAT("%s: Failed to write to file %s, %s\n"), name.c_str(), path.c_str(),
                out->strerror());
        ++errors;
    }
    if (errors)
        THROW_ERROR(std::runtime_error, "%s: Error splitting output", name.c_str());
}

void VCFSplitWriter::close()
{
    // A second call, or one on a writer that was never opened, has nothing to do.
    if (!out && children.empty())
        return;
    // If this throws, the children are still in the list; the destructor then deletes them
    // unclosed, which discards their staged outputs.
    if (out)
        GVCFWriter::close();
    std::vector<VCFWriter*> owned;
    // Once swapped out, the children can no longer be deleted a second time by the destructor.
    owned.swap(children);
    std::string failure;
    for (VCFWriter* c : owned) {
        // One failing child must not keep the others from being closed and freed, so the first
        // error text is kept and thrown at the end.
        try {
            c->close();
        } catch (...) {
            if (failure.empty())
                failure = currentExceptionText();
        }
        delete c;
    }
    groupPaths.clear();
    sampleToChild.clear();
    childLines_.clear();
    if (!failure.empty())
        throw std::runtime_error(failure);
}
