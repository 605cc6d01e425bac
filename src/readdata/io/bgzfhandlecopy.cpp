// Copies between BGZF handles that move whole compressed blocks unchanged
// from a reader to a writer (joining parts, copying a range of a file):
// only the partial blocks at the ends are inflated and written again.
// See bgzfhandle.h.

#include "readdata/io/bgzfhandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "base/endian.h"
#include "readdata/io/bgzfhandle_internal.h"

using namespace bgzf;

// Copies the compressed block at `src`'s next address unchanged to this
// writer's `inner`. *size gets its length (0 at the end of `src`). Blocks
// without data are passed over when `skipEmpty`. 0, -2 read failure, -3
// write failure.
int BGZFHandle::copyRawBlock(BGZFHandle* src, uint8* scratch, bool skipEmpty, int64* size)
{
    *size = 0;
    ssize_t got = src->inner->read(scratch, kHeaderSize);
    if (got == 0)
        return 0;
    if (got < 0) {
        src->innerFailed();
        return -2;
    }
    int total = got == kHeaderSize ? checkHeader(scratch) : 0;
    if (total == 0) {
        src->setError(kHeaderError);
        return -2;
    }
    ssize_t rest = total - kHeaderSize;
    got = src->inner->read(scratch + kHeaderSize, static_cast<size_t>(rest));
    if (got != rest) {
        src->error_ = got < 0 ? src->inner->error() : 0;
        src->setError(kIOError);
        return -2;
    }
    *size = total;
    if (skipEmpty && loadLE32(scratch + total - 4) == 0)
        return 0;
    if (inner->write(scratch, static_cast<size_t>(total)) != total) {
        innerFailed();
        return -3;
    }
    blockAddress += total;
    return 0;
}

int BGZFHandle::copyFrom(IOHandle* from, int64 begin, int64 end, BlockMap* map)
{
    BGZFHandle* src = dynamic_cast<BGZFHandle*>(from);
    if (!src || src->rw_mode || !src->inner) {
        error_ = EINVAL;
        return -1;
    }
    if (!rw_mode || !inner) {
        setError(kUsageError);
        return -3;
    }
    int64 endAddress = end >> 16;
    int32 endOffset = static_cast<int32>(end & 0xffff);
    if (src->seek(begin, SEEK_SET) != 0)
        return -2;
    if ((begin & 0xffff) != 0) {
        int r = src->loadCurrent();
        if (r < 0)
            return -2;
        if (r == 0)
            return 0;
        bool sameBlock = endAddress == src->blockAddress;
        int32 stop = sameBlock ? std::min(endOffset, src->blockLength) : src->blockLength;
        int32 count = std::max(0, stop - src->blockOffset);
        if (blockOffset + count > kMaxBlockData && flush() != 0)
            return -3;
        if (map)
            map->emplace(begin, blockAddress << 16 | blockOffset);
        if (count > 0 && write(src->block + src->blockOffset, static_cast<size_t>(count)) != count)
            return -3;
        src->blockOffset += count;
        if (sameBlock) {
            if (src->blockOffset == src->blockLength)
                src->leaveBlock();
            return 0;
        }
        src->leaveBlock();
        begin = src->blockAddress << 16;
    }

    // Whole blocks go straight to `inner`, so every block filled before
    // must be there first.
    if (flush() != 0 || drainPending() != 0)
        return -3;
    if (map)
        map->emplace(begin, blockAddress << 16);
    src->dropAhead();
    if (src->inner->seek(src->blockAddress, SEEK_SET) < 0) {
        src->innerFailed();
        return -2;
    }
    src->blockLength = 0;
    src->blockOffset = 0;
    src->nextAddress = src->blockAddress;
    uint8* scratch = threadScratch();
    while (src->blockAddress < endAddress) {
        int64 size;
        int r = copyRawBlock(src, scratch, false, &size);
        if (r != 0)
            return r;
        if (size == 0)
            return 0;  // the source ended before `end`
        src->blockAddress += size;
        src->nextAddress = src->blockAddress;
    }
    if (endOffset == 0)
        return 0;
    if (src->seek(end & ~static_cast<int64>(0xffff), SEEK_SET) != 0)
        return -2;
    int r = src->readBlock();
    if (r < 0)
        return -2;
    if (r == 0)
        return 0;
    int32 count = std::min(endOffset, src->blockLength);
    if (write(src->block, static_cast<size_t>(count)) != count)
        return -3;
    src->blockOffset = count;
    if (count == src->blockLength)
        src->leaveBlock();
    return 0;
}

int BGZFHandle::appendRawBlocks(BGZFHandle* reader)
{
    if (!rw_mode || !inner || !reader || reader->rw_mode || !reader->inner)
        return setError(kUsageError);
    int r = reader->loadCurrent();
    if (r < 0)
        return -1;
    if (r > 0 && reader->blockOffset < reader->blockLength) {
        int32 count = reader->blockLength - reader->blockOffset;
        if (write(reader->block + reader->blockOffset, static_cast<size_t>(count)) != count)
            return -1;
    }
    if (flush() != 0 || drainPending() != 0)
        return -1;
    reader->leaveBlock();
    reader->dropAhead();
    if (reader->inner->seek(reader->blockAddress, SEEK_SET) < 0)
        return reader->innerFailed();
    // End-of-file markers of the reader are not copied: this writer adds
    // its own when it is closed.
    uint8* scratch = threadScratch();
    for (;;) {
        int64 size;
        if (copyRawBlock(reader, scratch, true, &size) != 0)
            return -1;
        if (size == 0)
            break;
        reader->blockAddress += size;
        reader->nextAddress = reader->blockAddress;
    }
    return 0;
}
