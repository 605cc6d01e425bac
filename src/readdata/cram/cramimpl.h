#ifndef READDATA_CRAM_CRAMIMPL_H
#define READDATA_CRAM_CRAMIMPL_H

// A CRAM file behind the BAM handle interface: records travel as
// BamRecords, the header as a BamHeader, regions through FetchState
// cursors positioned by the .crai (or the .bai of slices). It owns one
// codec-layer file object and reaches it only through the access layer.
// Every worker reads through its own clone (a second reader over the same
// descriptor with positioned reads); clones share the handle's index and
// must not outlive it. Windows visited in genome order avoid positioning:
// a continuing window reads on, a later one inside the decoded slice
// restarts it, and the record that ended a window serves the next.
//
// Failures throw: std::runtime_error for the file ("Failed to read cram file
// %s: %s\n" and its siblings, with the codec layer's cause), and
// std::invalid_argument for options.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"

struct cram_container;
struct cram_fd;
struct CramIndexEntry;
class CramIndexHelper;
class CramRef;

class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(CRAMImpl* handle);
        ~FetchState() override;
        // `minStart`: records starting before it were delivered before.
        void seek(int contig, int start, int end, int minStart) override;
        bool next() override;
        bool readNext() override { return next(); }
        void release() override;

        // The record that ended the previous window, kept for the next.
        BamRecord* pending = nullptr;
    };

    explicit CRAMImpl(const std::string& path);
    // Closes a handle still open, reporting nothing.
    ~CRAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    void setReference(FAHandle* ref) override;
    // The read keys (cram_read_options) or write keys (cram_write_options)
    // by the mode; throws std::invalid_argument for unknown keys (after the
    // help) and refused values. Without an open file the keys and values
    // are only checked.
    bool setOptions(const std::map<std::string, std::string>& options) override;
    BAMHandle* clone() override;
    int setThreads(thread_coop*, BGZFHandle::BlockCallback, void*) override { return 0; }
    BAMHandle::FetchState* newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int64 seekToUnmapped() override;
    int readRecord(BamRecord** record) override;
    int writeRecord(const BamRecord& record) override;
    int64 tell() override;
    int flush() override;
    bool setIndex(BamIndexBase* index) override;
    void setHeader(BamHeader* h) override;
    int eofSize() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }

    // Positions on the first slice that may hold records of contig from
    // 0-based start on (contig -1: the unmapped records); negative when the
    // index has nothing for it.
    int seek(int contig, int start, int end);

    // Writes a shard part's container into this file (renumbered, its
    // slices' data copied from `src` at `srcOffset`), feeding `index` one
    // entry per slice when given. 0 or negative.
    int copyContainer(cram_container* c, int64 srcOffset, FILE* src, CramIndexHelper* index);

    cram_fd* fd = nullptr;
    int32 seekStatus = 0;
    int mode = 0;  // 0 reading, 1 anything else
    bool ownsHeader = false;
    CramRef* cramRef = nullptr;

private:
    // The codec layer's cause of the last failure, in one line.
    std::string cause() const;
    // The message of a failed read: the codec layer's cause, or, when a
    // slice's reference digest failed, one naming the reference.
    std::string readFailure() const;
};

// One index entry per slice of an encoded container about to be written at
// the handle's current offset.
void appendSliceIndexEntries(CRAMImpl* handle, const cram_container* c, std::vector<CramIndexEntry>& out);

// A whole decimal number from min to max and nothing else ("5x", "0x10"
// and "abc" are refused): the values of the CRAM option sets.
bool parseCramOptionInt(const std::string& text, int min, int max, int* out);

// Writes "supported cram read|write options ..." to standard error.
void printCramOptionHelp(bool write);

// Adds the pairs of one option list ("key=value,key=value", the text of a
// cram_read_options or cram_write_options option, `set`) to `options`; a
// later value replaces an earlier one, of this list or an earlier one. A
// key named twice in the one list with two values is warned about on
// standard error ("version=2.1,version=3.0" writes 3.0). Keys are checked
// when the options are applied (CRAMImpl::setOptions).
void addCramOptionList(const char* set, const char* text, std::map<std::string, std::string>& options);

#endif
