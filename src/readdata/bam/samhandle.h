#ifndef READDATA_SAMHANDLE_H
#define READDATA_SAMHANDLE_H

// Reads alignment records from SAM text (a file, or "-" for standard input)
// into BamRecords, the header into a BamHeader. Failures throw: a file that
// cannot be opened (std::invalid_argument), a malformed @SQ line or a later
// header of other contigs (std::runtime_error); a record that does not
// parse is reported by readRecord's return.

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "readdata/bam/bamrecord.h"

// A header block and its contig lookup: name -> {length, index among the
// accepted @SQ lines}. Keys view the header's own contig names.
struct SamHeaderInfo {
    BamHeader* header = nullptr;
    std::unordered_map<std::string_view, std::pair<uint32, int32>> contigs;
    ~SamHeaderInfo();
};

class SAMHandle {
public:
    explicit SAMHandle(const char* path);
    ~SAMHandle();
    SAMHandle(const SAMHandle&) = delete;
    SAMHandle& operator=(const SAMHandle&) = delete;

    // Mode "r" only. Throws std::invalid_argument "Failed to open file ...".
    void open(const char* mode);
    // Reads the header block at the start once. 0; throws
    // std::runtime_error for an @SQ line without its name or length.
    int readHeader();
    // The next record line (no line end; valid until the next call) and its
    // length, or null at the end of the input or where a header block of
    // other text begins (the records of the current header end there).
    // Throws std::runtime_error when that header names other contigs.
    char* readLine(int& length);
    // 1 for a record, -2 after a parse error (the message is printed), -1 at
    // the end of the input or of the records of the current header.
    int readRecord(BamRecord*& record);
    // Closes the input (standard input stays open) and frees the header.
    void close();

    // The header that applies to the lines being read; null before readHeader.
    const BamHeader* bamHeader() const { return header ? header->header : nullptr; }

private:
    FILE* file = nullptr;
    char* line = nullptr;
    size_t lineCapacity = 0;
    int64 pending = 0;  // length of a line read but not consumed; negative after the end
    std::string path;
    std::mutex mutex;
    SamHeaderInfo* header = nullptr;
    std::map<BamHeader*, std::pair<SamHeaderInfo*, int>> headerCache;

    int64 nextLine();
    SamHeaderInfo* readHeaderBlock();
    void release(SamHeaderInfo* info);
    int parseRecord(char* text, int64 length, BamRecord& record);
};

#endif
