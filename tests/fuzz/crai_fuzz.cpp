// Fuzz target: a .crai index. Input that starts like gzip is loaded as it
// is; anything else is first wrapped in gzip, so the text lines themselves
// are fuzzed too. A loaded table answers one query (and one among the
// nested entries of the answer), its contig and position taken from the
// input's last bytes, and is freed. Load failures return -1. Readers always
// know the header's contig count and pass it; so does this target, with a
// large assembly's count, so that the fuzzer spends its time on parsing
// rather than on tables of millions of empty contigs.

#include <zlib.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/cram_index.h"

TV_FUZZ_TARGET(crai)
{
    std::string bytes;
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    } else {
        z_stream z{};
        if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return 0;
        bytes.resize(deflateBound(&z, static_cast<uLong>(size)) + 32);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = reinterpret_cast<Bytef*>(&bytes[0]);
        z.avail_out = static_cast<uInt>(bytes.size());
        int r = deflate(&z, Z_FINISH);
        bytes.resize(z.total_out);
        deflateEnd(&z);
        if (r != Z_STREAM_END)
            return 0;
    }
    cram_index_entry* table = nullptr;
    int count = 0;
    constexpr int32_t kContigs = 100000;
    if (cram_index_load_bytes(&table, &count, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), -1,
                              nullptr, kContigs) != 0)
        return 0;
    int refid = size ? static_cast<int>(data[size - 1] % (count + 1)) - 1 : 0;
    int pos = size > 1 ? data[size - 2] * 1000 : 1;
    cram_index_entry* e = cram_index_query(table, count, refid, pos, nullptr);
    if (e && e->nslice)
        cram_index_query(table, count, refid, pos, e);
    cram_index_free(table, count);
    return 0;
}
