// Fuzz target: one block read by the block layer (version and CRC check
// chosen by the first byte), then uncompressed as every method.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/cram_io.h"

// One block: read (version 2.1 or 3.0 by the first byte, CRC checked or
// not by its low bit), then uncompressed by every method.
TV_FUZZ_TARGET(cramblock)
{
    if (size < 1)
        return 0;
    cram_fd fd;
    fd.version = data[0] & 2 ? 0x300 : 0x201;
    fd.ignore_crc32 = data[0] & 1;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data + 1), size - 1 ? size - 1 : 1, "rb");
    if (size == 1) {
        fclose(fp);
        return 0;
    }
    fd.fp = fp;
    cram_block* b = cram_read_block(&fd);
    fclose(fp);
    if (!b)
        return 0;
    if (b->uncomp_size > (1 << 20))
        b->uncomp_size = 1 << 20;
    for (int m = 0; m <= 5; m++) {
        cram_block* c = cram_new_block(b->content_type, b->content_id);
        size_t len = b->method == RAW ? b->uncomp_size : b->comp_size;
        if (b->method == RAW && len > b->alloc)
            len = b->alloc;
        c->data = (unsigned char*)malloc(len ? len : 1);
        memcpy(c->data, b->data, len);
        c->alloc = len;
        c->comp_size = (int32_t)len;
        c->uncomp_size = b->uncomp_size;
        c->method = m;
        if (cram_uncompress_block(c) == 0 && c->uncomp_size && c->alloc != (uint64_t)c->uncomp_size && m)
            abort();
        cram_free_block(c);
    }
    cram_free_block(b);
    return 0;
}
