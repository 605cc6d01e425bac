// HUFFMAN decoding against EXTERNAL decoding of the same values, per value,
// in the same run. Values: small alphabets shaped like the series HUFFMAN
// serves (flags, read lengths, mapping qualities, feature codes), drawn
// with skewed counts. Prints nanoseconds per value of thread CPU time.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Builds a decoder the way a reader would: the encoder stores its description in a scratch block,
// which is parsed back as an ITF8 codec id, an ITF8 parameter length and the parameters. If id and
// length take one byte each, the parameters start at byte 2.
cram_codec* decoderOf(cram_codec* enc, int kind)
{
    cram_block* b = cram_new_block(COMPRESSION_HEADER, 0);
    enc->store(enc, b, nullptr, 0x300);
    int32 id, len;
    int a = itf8_get(b->data, &id);
    int l = itf8_get(b->data + a, &len);
    cram_codec* d = cram_decoder_init(id, reinterpret_cast<char*>(b->data) + a + l, len, kind, 0x300);
    cram_free_block(b);
    return d;
}

double perValue(cram_codec* dec, cram_block* in, cram_slice* s, size_t n, int rounds)
{
    std::vector<int32> out(n);
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        // Encoding and each earlier round leave the block's position advanced, so it is rewound
        // every time. The core bit stream is read by byte and bit, starting at the high bit 7; idx
        // is the byte position for external data.
        in->byte = 0;
        in->bit = 7;
        in->idx = 0;
        // Passed by pointer, so it is set afresh for each round.
        int count = static_cast<int>(n);
        double t0 = cpuSeconds();
        if (dec->decode(s, dec, in, reinterpret_cast<char*>(out.data()), &count) != 0) {
            std::fprintf(stderr, "decode failed\n");
            std::exit(1);
        }
        best = std::min(best, cpuSeconds() - t0);
    }
    return best / n * 1e9;
}

}  // namespace

int main()
{
    struct Series {
        const char* name;
        // Order matters: earlier symbols are drawn more often.
        std::vector<int32> symbols;
    } series[] = {
        {"flags", {99, 147, 83, 163, 1107, 1187, 355, 403, 73, 133, 89, 121, 177, 65, 129, 97, 145}},
        {"read lengths", {151, 150, 149, 148, 100, 75, 36, 120, 140, 145, 101}},
        {"mapping qualities", {60, 0, 1, 3, 20, 25, 29, 33, 37, 40, 42, 44, 46, 50, 55, 59, 12, 6, 8}},
        {"feature codes", {'X', 'S', 'I', 'D', 'i', 'B', 'Q', 'N', 'P', 'H', 'b'}},
    };
    const size_t n = 4000000;
    std::printf("  %-20s %14s %14s %8s\n", "series", "HUFFMAN ns/v", "EXTERNAL ns/v", "ratio");
    for (const Series& s : series) {
        // The fixed seed restarts for each series, so runs are repeatable and every series sees
        // the same sequence of draws.
        std::mt19937 rng(5);
        std::geometric_distribution<int> g(0.35);
        std::vector<int32> vals(n);
        cram_stats* st = cram_stats_create();
        for (auto& v : vals) {
            // The geometric draw has no upper limit, so the tail falls on the last symbol. For the
            // 17 flags a draw of 0 (probability 0.35) gives 99, and a draw of 20 is cut to index
            // 16, giving 145.
            v = s.symbols[std::min<int>(g(rng), s.symbols.size() - 1)];
            cram_stats_add(st, v);
        }
        cram_fd fd;
        cram_stats_encoding(&fd, st);
        cram_codec* huf = cram_encoder_init(E_HUFFMAN, st, VALUE_INT, nullptr, 0x300);
        // The content id 7 travels inside the pointer argument itself, and must match the id given
        // to eb below.
        cram_codec* ext =
            cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, reinterpret_cast<void*>(intptr_t(7)), 0x300);
        cram_block* core = cram_new_block(CORE, 0);
        cram_block* eb = cram_new_block(EXTERNAL, 7);
        huf->out = core;
        ext->out = eb;
        huf->encode(nullptr, huf, reinterpret_cast<char*>(vals.data()), static_cast<int>(n));
        ext->encode(nullptr, ext, reinterpret_cast<char*>(vals.data()), static_cast<int>(n));
        // In the bit-packed core block, byte is the index of the byte being filled, so one is
        // added: index 999 means 1000 bytes. In the external block it is already a count.
        core->uncomp_size = static_cast<int32>(core->byte + 1);
        eb->uncomp_size = static_cast<int32>(eb->byte);
        cram_slice_header hdr{};
        // A minimal slice holding only eb, so that the external decoder can find its block through
        // the slice. It is the same block perValue rewinds.
        hdr.num_blocks = 1;
        cram_block* blocks[1] = {eb};
        cram_slice slice{};
        slice.hdr = &hdr;
        slice.block = blocks;
        cram_codec* hd = decoderOf(huf, VALUE_INT);
        cram_codec* ed = decoderOf(ext, VALUE_INT);
        double h = perValue(hd, core, &slice, n, 3);
        double e = perValue(ed, eb, &slice, n, 3);
        std::printf("  %-20s %14.2f %14.2f %8.2f\n", s.name, h, e, h / e);
        // Each codec is released through its own free function, before the blocks that the
        // encoders' out pointers refer to.
        for (cram_codec* c : {huf, ext, hd, ed})
            c->free(c);
        cram_free_block(core);
        cram_free_block(eb);
        cram_stats_free(st);
    }
    return 0;
}
