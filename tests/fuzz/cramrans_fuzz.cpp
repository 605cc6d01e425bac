// Fuzz target: one rANS stream, decoded as order 0 and as order 1, with
// its stated lengths made consistent so the decoders go past the header.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/rANS_static.h"

TV_FUZZ_TARGET(cramrans)
{
    // Both orders whatever the first byte says, and a stated size kept
    // small enough for the fuzzer's memory limit.
    if (size < 9) {
        unsigned n;
        rans_uncompress(data, size, &n);
        return 0;
    }
    unsigned char* buf = (unsigned char*)malloc(size);
    memcpy(buf, data, size);
    uint32_t out = buf[5] | buf[6] << 8;  // < 64 KiB
    buf[5] = out;
    buf[6] = out >> 8;
    buf[7] = out >> 16;
    buf[8] = 0;
    uint32_t clen = size - 9;
    memcpy(buf + 1, &clen, 4);
    for (int order = 0; order < 2; order++) {
        buf[0] = order;
        unsigned n = 0;
        unsigned char* r = rans_uncompress(buf, size, &n);
        if (r && n != out)
            abort();
        free(r);
    }
    free(buf);
    return 0;
}
