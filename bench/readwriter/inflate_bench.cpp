// Inflating a BGZF file's own blocks, block by block, the way the reader
// does: libdeflate's raw inflate plus our CRC check against ISA-L's
// stateless raw inflate with each way of checking the CRC it offers.
// Every block is inflated into one of 16 rotating 64 KiB buffers (the
// read-ahead slots' number) with room for exactly its length, and checked
// against its trailer; every way must give the same bytes.
//
//   inflate_bench FILE [ROUNDS]        CPU seconds of each way, the ways
//                                      alternating within each round
//   inflate_bench FILE --way NAME [N]  one way once over the first N blocks
//                                      (all: 0), for callgrind
// Ways: libdeflate (what the reader does), libdeflate-crc (with
// libdeflate's own CRC instead of ours), isal-crc (ISA-L's crc32_gzip_refl), isal-flag (the
// inflate's own CRC, compared after), isal-ver (the inflate checks CRC and
// length in the trailer itself), isal-ourcrc (our fast_crc32).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <memory>
#include <string>
#include <vector>

#include "base/endian.h"
#include "readdata/io/crc32.h"

namespace {

struct Block {
    const uint8* body;  // deflate data, then CRC and length
    size_t rest;        // deflate data + 8
    uint32 isize;
};

std::vector<uint8> readFile(const char* path)
{
    std::vector<uint8> s;
    FILE* f = fopen(path, "rb");
    if (!f)
        return s;
    uint8 buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.insert(s.end(), buf, buf + n);
    fclose(f);
    return s;
}

std::vector<Block> splitBlocks(const std::vector<uint8>& file)
{
    std::vector<Block> blocks;
    size_t at = 0;
    while (at + 18 <= file.size()) {
        const uint8* h = file.data() + at;
        if (h[0] != 31 || h[1] != 139 || loadLE16(h + 10) != 6 || h[12] != 'B' || h[13] != 'C') {
            fprintf(stderr, "not BGZF at %zu\n", at);
            exit(1);
        }
        size_t size = loadLE16(h + 16) + 1u;
        if (at + size > file.size())
            break;
        blocks.push_back({h + 18, size - 18, loadLE32(h + size - 4)});
        at += size;
    }
    return blocks;
}

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum Way {
    kLibdeflate,
    kLibdeflateCrc,
    kIsalCrc,
    kIsalFlag,
    kIsalVer,
    kIsalOurCrc,
    kWays
};
const char* const kWayNames[kWays] = {"libdeflate", "libdeflate-crc", "isal-crc",
                                      "isal-flag",  "isal-ver",       "isal-ourcrc"};

struct Inflaters {
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    std::unique_ptr<inflate_state> isal{new inflate_state};
};

// The inflated length, or -1 as the reader refuses a block.
int inflateOne(Way way, Inflaters& in, const Block& b, uint8* dest, size_t room)
{
    uint32 crc = loadLE32(b.body + b.rest - 8);
    if (b.isize > room)
        return -1;
    if (way == kLibdeflate || way == kLibdeflateCrc) {
        size_t actual = 0;
        if (libdeflate_deflate_decompress(in.ld, b.body, b.rest - 8, dest, room, &actual) != LIBDEFLATE_SUCCESS ||
            actual != b.isize)
            return -1;
        uint32 got = way == kLibdeflate ? fast_crc32(0, dest, b.isize) : libdeflate_crc32(0, dest, b.isize);
        if (got != crc)
            return -1;
        return static_cast<int>(b.isize);
    }
    inflate_state& s = *in.isal;
    s.next_in = const_cast<uint8*>(b.body);
    s.avail_in = static_cast<uint32>(way == kIsalVer ? b.rest : b.rest - 8);
    s.next_out = dest;
    s.avail_out = static_cast<uint32>(room);
    s.crc_flag = way == kIsalFlag ? ISAL_GZIP_NO_HDR : way == kIsalVer ? ISAL_GZIP_NO_HDR_VER : ISAL_DEFLATE;
    if (isal_inflate_stateless(&s) != ISAL_DECOMP_OK || s.total_out != b.isize)
        return -1;
    switch (way) {
    case kIsalCrc:
        return crc32_gzip_refl(0, dest, b.isize) == crc ? static_cast<int>(b.isize) : -1;
    case kIsalFlag:
        return s.crc == crc ? static_cast<int>(b.isize) : -1;
    case kIsalOurCrc:
        return fast_crc32(0, dest, b.isize) == crc ? static_cast<int>(b.isize) : -1;
    default:
        return static_cast<int>(b.isize);
    }
}

const int kSlots = 16;
const size_t kRoom = 65536;

// One way over `blocks`; the sum of the inflated bytes' first and last
// words, so that every way's output is compared.
uint64 runWay(Way way, Inflaters& in, const std::vector<Block>& blocks, size_t n, uint8* out)
{
    uint64 sum = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8* dest = out + (i % kSlots) * kRoom;
        int len = inflateOne(way, in, blocks[i], dest, blocks[i].isize);
        if (len < 0) {
            fprintf(stderr, "%s refused block %zu\n", kWayNames[way], i);
            exit(1);
        }
        if (len >= 8)
            sum += loadLE64(dest) ^ loadLE64(dest + len - 8);
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: inflate_bench FILE [ROUNDS] | FILE --way NAME [BLOCKS]\n");
        return 2;
    }
    std::vector<uint8> file = readFile(argv[1]);
    std::vector<Block> blocks = splitBlocks(file);
    if (blocks.empty()) {
        fprintf(stderr, "no blocks in %s\n", argv[1]);
        return 1;
    }
    std::unique_ptr<uint8[]> out(new uint8[kSlots * kRoom]);
    memset(out.get(), 0, kSlots * kRoom);
    Inflaters in;
    if (argc >= 4 && strcmp(argv[2], "--way") == 0) {
        int way = 0;
        while (way < kWays && strcmp(kWayNames[way], argv[3]) != 0)
            ++way;
        if (way == kWays) {
            fprintf(stderr, "no way %s\n", argv[3]);
            return 2;
        }
        size_t n = argc >= 5 ? strtoull(argv[4], nullptr, 10) : 0;
        if (n == 0 || n > blocks.size())
            n = blocks.size();
        printf("%s %zu blocks sum %llx\n", kWayNames[way], n,
               static_cast<unsigned long long>(runWay(static_cast<Way>(way), in, blocks, n, out.get())));
        return 0;
    }
    int rounds = argc >= 3 ? atoi(argv[2]) : 5;
    uint64 inflated = 0;
    for (const Block& b : blocks)
        inflated += b.isize;
    printf("%zu blocks, %zu compressed bytes, %llu inflated\n", blocks.size(), file.size(),
           static_cast<unsigned long long>(inflated));
    std::vector<std::vector<double>> secs(kWays);
    uint64 sums[kWays] = {};
    for (int r = 0; r < rounds; ++r) {
        // Each round starts at another way, so no way always follows the same one.
        for (int k = 0; k < kWays; ++k) {
            int way = (r + k) % kWays;
            double t0 = cpuSeconds();
            sums[way] = runWay(static_cast<Way>(way), in, blocks, blocks.size(), out.get());
            secs[way].push_back(cpuSeconds() - t0);
        }
    }
    // Ratios to libdeflate are taken round by round (the same round's
    // load), then their median.
    for (int way = 0; way < kWays; ++way) {
        std::vector<double> v = secs[way], ratio;
        for (int r = 0; r < rounds; ++r)
            ratio.push_back(secs[way][r] / secs[0][r]);
        std::sort(v.begin(), v.end());
        std::sort(ratio.begin(), ratio.end());
        printf("%-14s median %.3f s  min %.3f  max %.3f  / libdeflate per round: median %.3f (%.3f-%.3f)  %s\n",
               kWayNames[way], v[v.size() / 2], v.front(), v.back(), ratio[ratio.size() / 2], ratio.front(),
               ratio.back(), sums[way] == sums[0] ? "same bytes" : "DIFFERENT BYTES");
    }
    return 0;
}
