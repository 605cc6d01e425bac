// Fuzz target: one slice (its header block, its header and its data
// blocks). The first byte chooses the version (1.0, 2.0, 2.1 or 3.0 by its
// low two bits) and, by bit 2, whether CRC-32s are checked.

#include <cstdint>
#include <cstdio>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_io.h"

TV_FUZZ_TARGET(cramslice)
{
    static const int versions[4] = {0x100, 0x200, 0x201, 0x300};
    if (size < 2)
        return 0;
    cram_fd fd;
    fd.version = versions[data[0] & 3];
    fd.ignore_crc32 = !(data[0] & 4);
    fd.fp = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    cram_free_slice(cram_read_slice(&fd));
    fclose(fd.fp);
    return 0;
}
