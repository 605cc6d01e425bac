#ifndef READDATA_SAMHANDLE_H
#define READDATA_SAMHANDLE_H

// Reads alignment records from SAM text (a file, or "-" for standard input)
// into BamRecords, the header into a BamHeader.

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

    void open(const char* mode);
    int readHeader();
    char* readLine(int& length);
    // 1 for a record, -2 after a parse error (the message is printed), -1 at
    // the end of the input or of the records of the current header.
    int readRecord(BamRecord*& record);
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
