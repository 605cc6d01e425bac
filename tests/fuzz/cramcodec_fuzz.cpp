// Fuzz target: the parameter bytes of one codec and one data block it
// decodes from, as the core block and as its external blocks.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"

// Parameter bytes of one codec, then one data block that serves as both
// the core block and the external block the codec names.
TV_FUZZ_TARGET(cramcodec)
{
    if (size < 4)
        return 0;
    int codec = data[0] % 11;
    int kind = 1 + data[1] % 5;
    int version = data[2] & 1 ? 0x100 : 0x300;
    size_t plen = data[3];
    if (plen > size - 4)
        return 0;
    const char* params = (const char*)data + 4;
    const uint8_t* rest = data + 4 + plen;
    size_t rlen = size - 4 - plen;
    cram_codec* c = cram_decoder_init(codec, params, (int)plen, kind, version);
    if (!c)
        return 0;
    int id2 = -2;
    int id = cram_codec_to_id(c, &id2);
    cram_block* blk[2];
    for (int i = 0; i < 2; i++) {
        blk[i] = cram_new_block(EXTERNAL, i ? id2 : id);
        cram_block_append(blk[i], rest, rlen);
        blk[i]->uncomp_size = blk[i]->comp_size = (int32_t)rlen;
    }
    cram_block* core = cram_new_block(CORE, 0);
    cram_block_append(core, rest, rlen);
    core->uncomp_size = (int32_t)rlen;
    core->byte = 0;
    cram_slice_header hdr{};
    hdr.num_blocks = 2;
    cram_slice s{};
    s.hdr = &hdr;
    s.block = blk;
    std::vector<int32_t> ints(64);
    std::vector<char> bytes(64);
    cram_block* sink = cram_new_block(EXTERNAL, 0);
    for (int round = 0; round < 8; round++) {
        int n = 1 + round * 7 % 60;
        char* out = kind == 5 ? (char*)sink : (kind <= 2 ? (char*)ints.data() : bytes.data());
        if (c->codec == 4 || c->codec == 5)
            n = kind == 5 ? 0 : 64;
        if (c->decode(&s, c, core, out, &n) != 0)
            break;
    }
    cram_free_block(sink);
    cram_free_block(core);
    cram_free_block(blk[0]);
    cram_free_block(blk[1]);
    c->free(c);
    return 0;
}
