#ifndef READDATA_WRITERDATA_H
#define READDATA_WRITERDATA_H

// What a read writer leaves behind for one finished part, to be joined into
// the index of the whole output.

#include <deque>

#include "base/types.h"

class BamIndexHelper;

struct WriterDataImpl {
    virtual ~WriterDataImpl() {}
    // Bytes held until the part is joined.
    virtual int64 footprint() const { return 0; }
};

// One record to be indexed: its span, flag and the virtual offset of its
// start (negative while its BGZF block has no file offset yet).
struct IndexEntry {
    int32 tid;
    int32 beg;
    int32 end;
    int32 flag;
    int64 offset;
};

// Index data of a BAM part: entries not fed to a builder yet and the part's
// own builder, either or both possibly empty. Offsets are relative to the
// part's first byte.
struct BamIndexData : WriterDataImpl {
    std::deque<IndexEntry> entries;
    BamIndexHelper* builder = nullptr;
    ~BamIndexData() override;
};

#endif
