// CRAM blocks: ITF8/LTF8 against a Python encoder, block CRC-32, reading
// every block of peer files, the compression methods against Python's
// libraries, the trial rules of method choice, and bad input.

#include "readdata/cram/cram_io.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "readdata/io/crc32.h"
#include "readdata/cram/cramkit.h"

namespace {

using Bytes = std::string;

// Lets a unique_ptr release the block, so a test that leaves early through an ASSERT still frees
// what it holds.
struct BlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockDeleter>;

// A file object over bytes in memory, for reading or (with `out`) writing.
struct MemFd {
    // With fmemopen the stream reads `in` in place, and with open_memstream it keeps the addresses
    // of `buf` and `len`. A MemFd must therefore not be copied or moved while its stream is open.
    cram_fd fd;
    Bytes in;
    char* buf = nullptr;
    size_t len = 0;

    explicit MemFd(int version, const Bytes& bytes = Bytes(), bool write = false) : in(bytes)
    {
        fd.version = version;
        fd.fp = write ? open_memstream(&buf, &len) : fmemopen(&in[0], in.size(), "rb");
        fd.mode = write ? 'w' : 'r';
    }
    // The stream is closed before the buffer is freed because fclose may still flush into `buf`
    // and change it. When reading, `buf` stays null and free does nothing.
    ~MemFd()
    {
        if (fd.fp)
            std::fclose(fd.fp);
        std::free(buf);
    }
    // For objects opened with `write`. open_memstream brings `buf` and `len` up to date on a flush
    // or close, so without the fflush the copy could miss bytes.
    Bytes written()
    {
        std::fflush(fd.fp);
        return Bytes(buf, len);
    }
};

// A version is the major number in the high byte and the minor in the low one: 2.1 is 0x201 and
// 3.0 is 0x300.
constexpr int V21 = 2 << 8 | 1;
constexpr int V30 = 3 << 8;

// Builds an uncompressed block. Both sizes are set by hand and are equal, because RAW data is
// stored as it is.
BlockPtr rawBlock(const Bytes& data, int type = EXTERNAL, int id = 7)
{
    BlockPtr b(cram_new_block(type, id));
    EXPECT_EQ(cram_block_append(b.get(), data.data(), data.size()), 0);
    b->uncomp_size = b->comp_size = static_cast<int32>(data.size());
    return b;
}

// The number of valid bytes depends on the state of the block. After decompression `comp_size`
// still holds the stored size, so a RAW block has to be measured by `uncomp_size`.
Bytes blockData(const cram_block* b)
{
    return Bytes(reinterpret_cast<const char*>(b->data), b->method == RAW ? b->uncomp_size : b->comp_size);
}

Bytes writeBlock(int version, cram_block* b)
{
    MemFd out(version, Bytes(), true);
    EXPECT_EQ(cram_write_block(&out.fd, b), 0);
    return out.written();
}

std::string python()
{
    return cramkit::python();
}

}  // namespace

// Checks both sides of each step in encoded length. ITF8 carries 7, 14, 21 or 28 value bits in one
// to four bytes and all 32 in five, so 0x3fff takes 2 bytes and 0x4000 takes 3. Negative values
// have the top bit set and take 5.
TEST(CramVarint, BoundariesAndKnownForms)
{
    unsigned char b[9];
    struct Case {
        int32 v;
        int len;
    } itf8Cases[] = {{0, 1},        {0x7f, 1},       {0x80, 2},       {0x3fff, 2},    {0x4000, 3}, {0x1fffff, 3},
                     {0x200000, 4}, {0x0fffffff, 4}, {0x10000000, 5}, {INT32_MAX, 5}, {-1, 5},     {INT32_MIN, 5}};
    for (const auto& c : itf8Cases) {
        EXPECT_EQ(itf8_put(b, c.v), c.len) << c.v;
        EXPECT_EQ(itf8_size(c.v), c.len);
        int32 back = 0;
        EXPECT_EQ(itf8_get(b, &back), c.len);
        EXPECT_EQ(back, c.v);
        // The bounded reader takes an end pointer. It succeeds when the value ends exactly there,
        // and returns 0 when one byte is missing, which for a one-byte value means an empty range.
        EXPECT_EQ(itf8_get_bounded(b, b + c.len, &back), c.len);
        EXPECT_EQ(itf8_get_bounded(b, b + c.len - 1, &back), 0) << "one byte short";
    }
    itf8_put(b, -1);
    // The 32 set bits are split 4 + 24 + 4: the first byte holds four prefix bits and four value
    // bits, three bytes are full, and the last holds the remaining four bits, hence 0x0f.
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(b), 5), Bytes("\xff\xff\xff\xff\x0f", 5));
    // The fifth byte keeps only its low 4 bits: high bits there are ignored.
    const unsigned char loose[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
    int32 v;
    itf8_get(loose, &v);
    EXPECT_EQ(v, -1);

    // Entry n is 2^(7(n+1)), the first value that no longer fits n + 1 bytes. For n = 0, 0x7f
    // takes 1 byte and 0x80 takes 2; for n = 7, 2^56 - 1 takes 8 and 2^56 takes 9.
    int64 bounds[] = {0x80,          0x4000,          0x200000,          0x10000000,
                      0x800000000LL, 0x40000000000LL, 0x2000000000000LL, 0x100000000000000LL};
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(ltf8_put(b, bounds[n] - 1), n + 1);
        EXPECT_EQ(ltf8_put(b, bounds[n]), n + 2);
        int64 back;
        EXPECT_EQ(ltf8_get(b, &back), n + 2);
        EXPECT_EQ(back, bounds[n]);
        EXPECT_EQ(ltf8_get_bounded(b, b + n + 1, &back), 0);
    }
    EXPECT_EQ(ltf8_put(b, INT64_MIN), 9);  // 2^63
    // In the nine-byte form the first byte is all prefix and the value fills the eight bytes after
    // it.
    EXPECT_EQ(b[0], 0xff);
    EXPECT_EQ(ltf8_put(b, -1), 9);
}

// Encodes a fixed pseudo-random sequence, checks that each value reads back, and then compares the
// hex text of all encodings with that of the Python script. Both texts hold one line per value in
// the same order, so a single differing byte fails the test.
TEST(CramVarint, MillionRandomValuesMatchThePythonEncoder)
{
    std::mt19937_64 rng(17);
    ScratchDir d;
    std::string in;
    Bytes ours;
    char hex[3];
    for (int i = 0; i < 1000000; i++) {
        // Values of every length: a random width, then a random value.
        bool ltf = i & 1;
        // The width runs from 0 to 64 bits for LTF8 and 0 to 32 for ITF8. Drawing full-width
        // numbers instead would give almost nothing but the longest encodings.
        int width = rng() % (ltf ? 65 : 33);
        // Keeps the top `width` bits of the draw, so width 10 gives 0 to 1023. Width 0 is handled
        // apart because shifting a 64-bit value by 64 is undefined.
        uint64 raw = width ? rng() >> (64 - width) : 0;
        unsigned char b[9];
        int n;
        if (ltf) {
            int64 v = static_cast<int64>(raw);
            n = ltf8_put(b, v);
            int64 back;
            ASSERT_EQ(ltf8_get(b, &back), n);
            ASSERT_EQ(back, v);
            in += "l " + std::to_string(v) + "\n";
        } else {
            // Going through uint32 keeps the bit pattern, so 32-bit draws with the top bit set
            // become negative values and are tested too.
            int32 v = static_cast<int32>(static_cast<uint32>(raw));
            n = itf8_put(b, v);
            int32 back;
            ASSERT_EQ(itf8_get(b, &back), n);
            ASSERT_EQ(back, v);
            in += "i " + std::to_string(v) + "\n";
        }
        for (int k = 0; k < n; k++) {
            std::snprintf(hex, sizeof hex, "%02x", b[k]);
            ours += hex;
        }
        ours += "\n";
    }
    writeWhole(d.path("in"), in);
    cramkit::sh(python() + " " + cramkit::script("varint_model.py") + " " + d.path("in") + " " + d.path("out"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of hex, as EXPECT_EQ
    // would.
    EXPECT_TRUE(readWhole(d.path("out")) == ours);
}

// The stream encoders return 0 on success, while the decoders return the number of bytes read, or
// -1. The second half checks appending to a block and how its buffer grows.
TEST(CramVarint, StreamForms)
{
    MemFd out(V30, Bytes(), true);
    EXPECT_EQ(itf8_encode(&out.fd, 300), 0);
    EXPECT_EQ(itf8_encode(&out.fd, -7), 0);
    Bytes bytes = out.written();
    // 0xf0 announces a five-byte value with nothing behind it, so the third read fails after the
    // two good ones. Asking again at the end of the stream fails as well.
    MemFd in(V30, bytes + "\xf0");
    int32 v;
    EXPECT_EQ(itf8_decode(&in.fd, &v), 2);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(itf8_decode(&in.fd, &v), 5);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(itf8_decode(&in.fd, &v), -1) << "a value cut short";
    EXPECT_EQ(itf8_decode(&in.fd, &v), -1);
    // The seven leading ones of 0xfe announce seven more bytes and leave no value bits in the
    // first byte, so the value is the seven bytes in big-endian order.
    MemFd lin(V30, Bytes("\xfe\x01\x02\x03\x04\x05\x06\x07", 8));
    int64 l;
    EXPECT_EQ(ltf8_decode(&lin.fd, &l), 8);
    EXPECT_EQ(l, 0x01020304050607LL);

    BlockPtr b(cram_new_block(CORE, 0));
    EXPECT_EQ(itf8_append(b.get(), 0x4000), 3);
    EXPECT_EQ(b->byte, 3u);
    // Three bytes already get a 32768-byte buffer. The next append needs 3 + 300000 bytes, which
    // is more than 262144, so the buffer must grow to 524288.
    EXPECT_EQ(b->alloc, 32768u);
    Bytes big(300000, 'x');
    EXPECT_EQ(cram_block_append(b.get(), big.data(), big.size()), 0);
    EXPECT_EQ(b->alloc, 524288u) << "the smallest power of two that holds the bytes";
}

// Writes one block in both versions. The 3.0 form is the 2.1 form followed by a four-byte
// little-endian CRC, so the 2.1 bytes are exactly what the CRC covers and can be handed to Python
// as they are.
TEST(CramBlock, Crc32AndVersionForms)
{
    BlockPtr b = rawBlock("some bytes of a block", EXTERNAL, 300);
    Bytes v3 = writeBlock(V30, b.get());
    Bytes v2 = writeBlock(V21, b.get());
    EXPECT_EQ(v3.size(), v2.size() + 4);
    EXPECT_EQ(v3.substr(0, v2.size()), v2);
    // The stored CRC is Python's zlib.crc32 of the header and the data.
    ScratchDir d;
    writeWhole(d.path("block"), v2);
    std::string crc = cramkit::sh(
        python() + " -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " + d.path("block"));
    EXPECT_EQ(std::stoul(crc), loadLE32(v3.data() + v2.size()));

    MemFd good(V30, v3);
    BlockPtr r(cram_read_block(&good.fd));
    ASSERT_TRUE(r);
    EXPECT_EQ(blockData(r.get()), "some bytes of a block");
    EXPECT_EQ(r->content_id, 300);
    EXPECT_EQ(r->orig_method, RAW);
    EXPECT_EQ(r->bit, 7);

    Bytes flipped = v3;
    // The header takes 6 bytes: method, type, two for content id 300, and one for each size.
    // Offset 10 is thus the fifth data byte, and with the header intact the CRC is what catches
    // the change.
    flipped[10] ^= 0x20;
    cram_clear_report();
    MemFd bad(V30, flipped);
    EXPECT_FALSE(BlockPtr(cram_read_block(&bad.fd)));
    EXPECT_STREQ(cram_last_report(), "Block CRC32 failure\n");
    EXPECT_EQ(bad.fd.message, "Block CRC32 failure\n");
    EXPECT_EQ(bad.fd.err, CRAM_ERR_IO);

    cram_clear_report();
    // The same damaged bytes are accepted when the check is turned off, and neither a report nor
    // an error code is left behind.
    MemFd ignored(V30, flipped);
    ignored.fd.ignore_crc32 = 1;
    EXPECT_TRUE(BlockPtr(cram_read_block(&ignored.fd)));
    EXPECT_STREQ(cram_last_report(), "");
    EXPECT_EQ(ignored.fd.err, 0);

    // Header bytes in a longer form than needed still check against the
    // shortest form: content id 5 written as 2 bytes.
    Bytes loose = Bytes("\x00\x04\x80\x05\x03\x03"
                        "abc",
                        9);
    // Method 0, type 4, id 5 and two sizes of 3 in their shortest form. The CRC is taken over
    // these five bytes and the data, although the stream itself has six header bytes.
    unsigned char hdr[6] = {0, 4, 5, 3, 3};
    // The second call continues from the first result, which equals one CRC over header and data
    // joined together.
    uint32 c = fast_crc32(fast_crc32(0, hdr, 5), reinterpret_cast<const uint8*>("abc"), 3);
    char crc4[4];
    storeLE32(crc4, c);
    MemFd looseFd(V30, loose + Bytes(crc4, 4));
    EXPECT_TRUE(BlockPtr(cram_read_block(&looseFd.fd)));
}

TEST(CramBlock, TruncatedOrBadSizesReadNothing)
{
    BlockPtr b = rawBlock(Bytes(1000, 'q'));
    Bytes v3 = writeBlock(V30, b.get());
    // Steps byte by byte through the header, where each cut falls in a different field, and then
    // in strides of 97 through the data.
    for (size_t n = 1; n < v3.size(); n += (n < 20 ? 1 : 97)) {
        MemFd cut(V30, v3.substr(0, n));
        EXPECT_FALSE(BlockPtr(cram_read_block(&cut.fd))) << n;
        EXPECT_EQ(cut.fd.err, CRAM_ERR_IO) << n;
    }
    // A negative size, and one far beyond the bytes there (2^31 - 1).
    for (const Bytes& sizes : {Bytes("\xff\xff\xff\xff\x0f\x01", 6), Bytes("\xf7\xff\xff\xff\x0f\x01", 6)}) {
        // Method 1, type 4, id 1, then the stored size under test and an uncompressed size of 1.
        // Version 2.1 has no block CRC, so the failure must come from the size.
        MemFd bad(V21, Bytes("\x01\x04\x01", 3) + sizes + Bytes(64, 'z'));
        EXPECT_FALSE(BlockPtr(cram_read_block(&bad.fd)));
        EXPECT_EQ(bad.fd.err, CRAM_ERR_IO);
    }
}

namespace {

// The bytes of a file at the offsets the walker gives.
struct Container {
    // File offset just after the container header, where its first block starts.
    long body;
    int blocks;
};

std::vector<Container> containers(const std::string& cram)
{
    std::vector<Container> out;
    std::istringstream lines(cramkit::sh(python() + " " + cramkit::script("cram_walk.py") + " containers " + cram));
    std::string line;
    while (std::getline(lines, line)) {
        // Each line holds eight numbers. Those between the offsets and the block count are read
        // just to reach the last field.
        std::istringstream f(line);
        long offset, headerSize, length;
        int ref, start, span, records, blocks;
        f >> offset >> headerSize >> length >> ref >> start >> span >> records >> blocks;
        out.push_back({offset + headerSize, blocks});
    }
    return out;
}

// Reads every block of every container with ours, uncompresses it, and
// compares with the walker's Python-decoded bytes.
void checkEveryBlock(const std::string& cram, int version)
{
    ScratchDir d;
    // Writes the decoded bytes of each block to its own file, with the suffix `.raw`, and returns
    // the blocks in file order.
    std::vector<cramkit::WalkedBlock> walked = cramkit::walkBlocks(cram, d.path("blocks"), true);
    FILE* fp = std::fopen(cram.c_str(), "rb");
    ASSERT_TRUE(fp);
    cram_fd fd;
    fd.fp = fp;
    // Must match the file, since it decides whether cram_read_block expects a CRC after each
    // block.
    fd.version = version;
    size_t k = 0;
    for (const Container& c : containers(cram)) {
        // Seeking to each body skips the container header and does not rely on where the previous
        // container's last read stopped.
        std::fseek(fp, c.body, SEEK_SET);
        // `k` counts blocks across the whole file while `i` restarts in each container. The bound
        // on `k` keeps `walked[k]` in range.
        for (int i = 0; i < c.blocks && k < walked.size(); i++, k++) {
            BlockPtr b(cram_read_block(&fd));
            ASSERT_TRUE(b) << cram << " block " << k << ": " << fd.message;
            EXPECT_EQ(b->method, walked[k].method);
            EXPECT_EQ(b->content_id, walked[k].contentId);
            // Saved before decompression, which changes the method and data but must leave
            // `comp_size` alone.
            int32 stored = b->comp_size;
            ASSERT_EQ(cram_uncompress_block(b.get()), 0) << cram << " block " << k << " method " << walked[k].method;
            EXPECT_EQ(b->method, RAW);
            EXPECT_EQ(b->orig_method, walked[k].method);
            EXPECT_EQ(b->comp_size, stored) << "the stored size survives decompression";
            EXPECT_TRUE(blockData(b.get()) == readWhole(walked[k].file + ".raw")) << cram << " block " << k;
        }
    }
    // Fails if the containers gave fewer blocks than the walker found.
    EXPECT_EQ(k, walked.size());
    std::fclose(fp);
}

}  // namespace

TEST(CramBlock, EveryBlockOfPeerFilesReads)
{
    for (const auto& f : cramkit::files()) {
        // A version other than 3.0 or 2.1 is read as 2.0.
        int version = f.version == "3.0" ? V30 : f.version == "2.1" ? V21 : 2 << 8;
        checkEveryBlock(cramkit::path(f.name), version);
    }
    checkEveryBlock(cramkit::committed("picard_main.cram"), V30);
    checkEveryBlock(cramkit::committed("picard_qual.cram"), V30);
}

namespace {

// Compressible text that depends on `n` and `seed`, so a test can build the same input again
// instead of keeping it. The last piece may overshoot `n` and is cut off.
Bytes sampleData(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes s;
    while (s.size() < n)
        s += "read" + std::to_string(rng() % 1000) + (rng() % 3 ? "ACGT" : "TTTTTTTTTT");
    s.resize(n);
    return s;
}

// No stream is opened, because cram_compress_block works on the block in memory.
cram_fd writerFd(int level = 5, int verbose = 0)
{
    cram_fd fd;
    fd.mode = 'w';
    fd.version = V30;
    fd.level = level;
    fd.verbose = verbose;
    return fd;
}

// Compresses `data` with one method set and no metrics-driven history.
BlockPtr compressed(const Bytes& data, int set, int level = 5)
{
    cram_fd fd = writerFd(level);
    BlockPtr b = rawBlock(data);
    // Fresh metrics for each call mean that no earlier block influences the result. They are freed
    // on return, while the block lives on with the caller.
    std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
    EXPECT_EQ(cram_compress_block(&fd, b.get(), m.get(), set, level), 0);
    return b;
}

}  // namespace

// Checks each codec in both directions: Python must read our output, and we must read Python's.
// That shows the payloads are ordinary gzip, bzip2 and xz streams, which a round trip through our
// own code would not.
TEST(CramBlock, MethodsAgreeWithPythonLibraries)
{
    ScratchDir d;
    Bytes data = sampleData(200000, 3);
    writeWhole(d.path("raw"), data);
    struct M {
        int set;
        int method;
        const char* python;
    } methods[] = {{CRAM_METHOD_SET(GZIP), GZIP, "gzip.decompress"},
                   {CRAM_METHOD_SET(BZIP2), BZIP2, "bz2.decompress"},
                   {CRAM_METHOD_SET(LZMA), LZMA, "lzma.decompress"}};
    for (const M& m : methods) {
        BlockPtr b = compressed(data, m.set);
        ASSERT_EQ(b->method, m.method);
        writeWhole(d.path("ours"), blockData(b.get()));
        cramkit::sh(python() + " -c 'import sys,gzip,bz2,lzma; open(sys.argv[2],\"wb\").write(" + m.python +
                    "(open(sys.argv[1],\"rb\").read()))' " + d.path("ours") + " " + d.path("back"));
        EXPECT_TRUE(readWhole(d.path("back")) == data) << m.python;

        // Python-made payloads decompress with ours.
        std::string comp = m.method == GZIP ? "gzip.compress" : m.method == BZIP2 ? "bz2.compress" : "lzma.compress";
        cramkit::sh(python() + " -c 'import sys,gzip,bz2,lzma; open(sys.argv[2],\"wb\").write(" + comp +
                    "(open(sys.argv[1],\"rb\").read()))' " + d.path("raw") + " " + d.path("theirs"));
        Bytes theirs = readWhole(d.path("theirs"));
        // rawBlock sets both sizes to the payload's length. The method and the uncompressed size,
        // which a block header would normally supply, are then filled in by hand.
        BlockPtr t = rawBlock(theirs);
        t->method = m.method;
        t->uncomp_size = static_cast<int32>(data.size());
        ASSERT_EQ(cram_uncompress_block(t.get()), 0) << comp;
        EXPECT_TRUE(blockData(t.get()) == data);
        EXPECT_EQ(t->comp_size, int32(theirs.size()));
    }
    // zlib's own wrapper inflates too.
    uLongf n = compressBound(data.size());
    Bytes z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(&z[0]), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
    BlockPtr zb = rawBlock(z.substr(0, n));
    zb->method = GZIP;
    zb->uncomp_size = static_cast<int32>(data.size());
    ASSERT_EQ(cram_uncompress_block(zb.get()), 0);
    EXPECT_TRUE(blockData(zb.get()) == data);

    // Level 9 with xz reads back: its decoder needs more than 50,000,000 bytes.
    BlockPtr x9 = compressed(data, CRAM_METHOD_SET(LZMA), 9);
    ASSERT_EQ(x9->method, LZMA);
    ASSERT_EQ(cram_uncompress_block(x9.get()), 0);
    EXPECT_TRUE(blockData(x9.get()) == data);

    // An empty block stays RAW both ways.
    BlockPtr empty = rawBlock("");
    cram_fd fd = writerFd();
    // The null metrics pointer is accepted here, as there is nothing to compress.
    EXPECT_EQ(cram_compress_block(&fd, empty.get(), nullptr, CRAM_METHOD_SET(GZIP), 5), 0);
    EXPECT_EQ(empty->method, RAW);
    EXPECT_EQ(empty->comp_size, 0);
    // An empty block marked GZIP holds no gzip stream at all, yet it must decompress without error
    // and become RAW.
    empty->method = GZIP;
    EXPECT_EQ(cram_uncompress_block(empty.get()), 0);
    EXPECT_EQ(empty->method, RAW);
}

TEST(CramBlock, WrongSizesAndMethodsFail)
{
    Bytes data = sampleData(50000, 4);
    for (int set : {CRAM_METHOD_SET(GZIP), CRAM_METHOD_SET(LZMA), CRAM_METHOD_SET(RANS0), CRAM_METHOD_SET(RANS1),
                    CRAM_METHOD_SET(BZIP2)}) {
        // A claim one byte too small means the stream produces more than expected, and one byte
        // too large means it ends early. Both must be refused.
        for (int delta : {-1, 1}) {
            BlockPtr b = compressed(data, set);
            Bytes stored = blockData(b.get());
            b->uncomp_size += delta;
            EXPECT_EQ(cram_uncompress_block(b.get()), -1) << set << " " << delta;
            EXPECT_NE(b->method, RAW);
            // The method is still the compressed one, so blockData measures by `comp_size`, which
            // must be unchanged as well for the bytes to match.
            EXPECT_TRUE(blockData(b.get()) == stored) << "the block keeps its compressed data";
        }
    }
    BlockPtr b = compressed(data, CRAM_METHOD_SET(GZIP));
    b->method = 5;
    EXPECT_EQ(cram_uncompress_block(b.get()), -1);

    // A corrupt xz stream reports the library's code and memory use.
    BlockPtr x = compressed(data, CRAM_METHOD_SET(LZMA));
    // Damaging the middle leaves the xz header intact, so the decoder starts normally and fails on
    // the way.
    x->data[x->comp_size / 2] ^= 0x55;
    cram_clear_report();
    EXPECT_EQ(cram_uncompress_block(x.get()), -1);
    int code = -1;
    long mem = -1;
    char tail = 0;
    // The report has a literal `d` after the memory figure. The third conversion succeeds only if
    // that letter matched and another character follows, so a result of 3 checks the whole shape.
    EXPECT_EQ(std::sscanf(cram_last_report(), "r=%d\nmem=%ldd%c", &code, &mem, &tail), 3) << cram_last_report();
    // In liblzma 0 is LZMA_OK and 1 is LZMA_STREAM_END, so a failure has a code above 1.
    EXPECT_GT(code, 1);
    EXPECT_EQ(tail, '\n');

    // A truncated gzip stream.
    BlockPtr g = compressed(data, CRAM_METHOD_SET(GZIP));
    // The bytes stay in the buffer, but the decoder may use just the first `comp_size` of them.
    g->comp_size /= 2;
    cram_clear_report();
    EXPECT_EQ(cram_uncompress_block(g.get()), -1);
    EXPECT_EQ(std::string(cram_last_report()).rfind("zlib inflate error: ", 0), 0u) << cram_last_report();
}

// Each stream holds 1000 bytes of output, so decoding stops far short of the claimed size and the
// call must return -1.
TEST(CramBlock, UntrustedSizesAllocateOnlyWhatArrives)
{
    // A gzip block of 1 KB claiming 2^31 - 1 bytes once inflated.
    BlockPtr g = compressed(sampleData(1000, 5), CRAM_METHOD_SET(GZIP));
    g->uncomp_size = INT32_MAX;
    EXPECT_EQ(cram_uncompress_block(g.get()), -1);
    BlockPtr z = compressed(sampleData(1000, 5), CRAM_METHOD_SET(BZIP2));
    z->uncomp_size = INT32_MAX;
    EXPECT_EQ(cram_uncompress_block(z.get()), -1);
    BlockPtr r = compressed(sampleData(1000, 5), CRAM_METHOD_SET(RANS0));
    r->uncomp_size = INT32_MAX;
    EXPECT_EQ(cram_uncompress_block(r.get()), -1);
}

namespace {

// Sums of the six candidates, in trial order.
std::vector<int32> sums(const cram_metrics* m)
{
    return std::vector<int32>(m->sz, m->sz + TRIAL_CANDIDATES);
}

// A set with one method and fresh metrics leaves no choice, so this is that codec's own output
// size at the given level. The tests use it to work out the expected sums.
size_t sizeBy(const Bytes& data, int set, int level)
{
    return compressed(data, set, level)->comp_size;
}

}  // namespace

// Sorts 160 blocks into trials and plain uses of the chosen method by watching the sums: a trial
// changes them and a chosen block does not.
TEST(CramTrials, CyclesOfTrialsAndChosenBlocks)
{
    cram_fd fd = writerFd();
    std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
    int set = CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(RANS0) | CRAM_METHOD_SET(RANS1);
    std::string pattern;
    for (int i = 0; i < 160; i++) {
        std::vector<int32> before = sums(m.get());
        // Length and seed differ for each block, so the trials add varying sizes.
        BlockPtr b = rawBlock(sampleData(3000 + i, 100 + i));
        ASSERT_EQ(cram_compress_block(&fd, b.get(), m.get(), set, 5), 0);
        pattern += sums(m.get()) != before ? 'T' : 'c';
    }
    // The first cycle has two trials and the later ones three, each followed by 49 chosen blocks.
    // That is 51 + 52 + 52 = 155 blocks, and the last five are TTTcc.
    std::string want = "TT" + std::string(49, 'c');
    while (want.size() < 160)
        want += "TTT" + std::string(49, 'c');
    EXPECT_EQ(pattern, want.substr(0, 160));
}

// Follows the sums through the first cycle and into the second. The scaled sums are stored back,
// so it is the scaled value that gets halved when the next cycle starts.
TEST(CramTrials, SumsHalvePerCycleAndScaleByTheFilesLevel)
{
    Bytes a = sampleData(20000, 1), b = sampleData(20000, 2);
    int set = CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(BZIP2);
    // The file's level (2) scales, not the argument's (5).
    cram_fd fd = writerFd(2);
    std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
    for (const Bytes* d : {&a, &b}) {
        BlockPtr blk = rawBlock(*d);
        ASSERT_EQ(cram_compress_block(&fd, blk.get(), m.get(), set, 5), 0);
    }
    // The codecs run at the level given as argument, so the expected sizes use 5 although the
    // file's level is 2.
    int32 gz = static_cast<int32>(sizeBy(a, CRAM_METHOD_SET(GZIP), 5) + sizeBy(b, CRAM_METHOD_SET(GZIP), 5));
    int32 bz = static_cast<int32>(sizeBy(a, CRAM_METHOD_SET(BZIP2), 5) + sizeBy(b, CRAM_METHOD_SET(BZIP2), 5));
    // Scaling comes after both trials are added up and drops the fraction: a sum of 10001 becomes
    // 10401, not 10401.04.
    EXPECT_EQ(m->sz[TRIAL_GZIP], static_cast<int32>(gz * 1.04));
    EXPECT_EQ(m->sz[TRIAL_BZIP2], static_cast<int32>(bz * 1.08));
    // A method outside the set is not tried, so its sum stays 0 and must not be taken for the
    // smallest.
    EXPECT_EQ(m->sz[TRIAL_RANS0], 0);
    // After 49 chosen blocks the next trial starts a cycle: halve, then add.
    for (int i = 0; i < 49; i++) {
        BlockPtr blk = rawBlock(a);
        ASSERT_EQ(cram_compress_block(&fd, blk.get(), m.get(), set, 5), 0);
    }
    int32 before = m->sz[TRIAL_GZIP];
    BlockPtr blk = rawBlock(a);
    ASSERT_EQ(cram_compress_block(&fd, blk.get(), m.get(), set, 5), 0);
    // The new size is added unscaled, because this is the first of three trials and the choice,
    // with its scaling, comes after the last.
    EXPECT_EQ(m->sz[TRIAL_GZIP], before / 2 + static_cast<int32>(sizeBy(a, CRAM_METHOD_SET(GZIP), 5)));
    // One of the three trials is done and two remain.
    EXPECT_EQ(m->trial, 2);
    EXPECT_EQ(m->next_trial, 50);
}

TEST(CramTrials, ChoiceTable)
{
    cram_fd fd = writerFd(9);  // level 7 and above leaves the sums as they are
    int all = CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(RANS0) | CRAM_METHOD_SET(RANS1) |
              CRAM_METHOD_SET(BZIP2) | CRAM_METHOD_SET(LZMA);
    // The sums stand in trial order: GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA. In the last case
    // RANS1 and BZIP2 tie at 4 and the earlier one wins. A GZIP_RLE win shows up as GZIP with
    // Z_RLE; the other cases expect Z_FILTERED.
    struct Case {
        std::vector<int32> sz;
        int method;
        int strat;
    } cases[] = {
        {{100, 100, 100, 100, 100, 100}, GZIP, Z_RLE},  // ties keep the earliest
        {{101, 100, 100, 100, 100, 100}, GZIP, Z_FILTERED}, {{101, 101, 100, 100, 100, 100}, RANS0, Z_FILTERED},
        {{101, 101, 101, 100, 100, 99}, LZMA, Z_FILTERED},  {{INT32_MAX, 5, 5, 4, 4, 5}, RANS1, Z_FILTERED},
    };
    for (const Case& c : cases) {
        cram_metrics m{};
        m.revised_method = all;
        std::copy(c.sz.begin(), c.sz.end(), m.sz);
        cram_metrics_choose(&fd, &m);
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.strat, c.strat);
    }
}

// Calls the choice directly with set sums, so the loss counts and excesses kept in `m` are the
// only thing that changes from round to round.
TEST(CramTrials, LosersDropOutOnceTheirExcessReachesAFifth)
{
    cram_fd fd = writerFd(9);
    cram_metrics m{};
    m.revised_method = CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(BZIP2) | CRAM_METHOD_SET(LZMA);
    std::vector<int> kept;
    for (int round = 1; round <= 6; round++) {
        m.sz[TRIAL_GZIP] = 1000;   // the winner
        m.sz[TRIAL_BZIP2] = 1100;  // 10 % worse: out at the fifth loss
        m.sz[TRIAL_LZMA] = 1050;   // 5 % worse: never reaches 0.2 in six
        cram_metrics_choose(&fd, &m);
        EXPECT_EQ(m.method, GZIP);
        // The count still rises in round 6, after bzip2 has left the set.
        EXPECT_EQ(m.cnt[TRIAL_BZIP2], round);
        bool bzipIn = m.revised_method & CRAM_METHOD_SET(BZIP2);
        EXPECT_EQ(bzipIn, round < 5) << round;
        EXPECT_TRUE(m.revised_method & CRAM_METHOD_SET(LZMA));
    }
    // Six losses at 0.05 give 0.15 and not 0.30, and bzip2 at 0.1 leaves on its fifth loss with
    // 0.2. Both fit an excess that is added up from the fourth loss on.
    EXPECT_NEAR(m.extra[TRIAL_LZMA], 0.15, 1e-9);
    EXPECT_EQ(m.cnt[TRIAL_GZIP], 0);
}

TEST(CramTrials, RecordedMethodsAndMessages)
{
    Bytes runs;
    for (int i = 0; i < 2000; i++)
        runs += Bytes(50, "ACGT"[i % 4]);
    // GZIP_RLE and GZIP tie or RLE wins on long runs: stored as method 1.
    size_t rle = 0, gz = 0;
    {
        size_t n;
        // Calls the run-length form directly, at level 1, to learn the size that the messages
        // below must show. The returned buffer belongs to the caller.
        unsigned char* p =
            cram_gzip_compress(reinterpret_cast<const unsigned char*>(runs.data()), runs.size(), &n, 1, Z_RLE);
        rle = n;
        std::free(p);
        gz = sizeBy(runs, CRAM_METHOD_SET(GZIP), 5);
    }
    // The rest of the test relies on the run-length form winning or tying, so it stops here if
    // these data do not give that.
    ASSERT_LE(rle, gz);
    cram_fd fd = writerFd(5, 1);
    std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
    testing::internal::CaptureStderr();
    BlockPtr b1 = rawBlock(runs);
    ASSERT_EQ(cram_compress_block(&fd, b1.get(), m.get(), CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP), 5), 0);
    // The method is chosen after the second trial, so two blocks are needed before `m` holds a
    // result.
    BlockPtr b2 = rawBlock(runs);
    ASSERT_EQ(cram_compress_block(&fd, b2.get(), m.get(), CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP), 5), 0);
    // This helper uses a file object with verbose 0, so it adds nothing to the captured text.
    BlockPtr r1 = compressed(sampleData(5000, 9), CRAM_METHOD_SET(RANS1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b1->method, GZIP);
    EXPECT_EQ(m->method, GZIP);
    EXPECT_EQ(m->strat, Z_RLE);
    EXPECT_EQ(err, "Compressed block ID 7 from 100000 to " + std::to_string(rle) + " by method GZIP\n" +
                       "Compressed block ID 7 from 100000 to " + std::to_string(rle) + " by method GZIP\n");
    // An order-1 rANS block is stored as method 4 and reads back.
    EXPECT_EQ(r1->method, RANS0);
    // Both rANS orders share one stored method number. The first payload byte holds the order,
    // which is how the decoder tells them apart.
    EXPECT_EQ(r1->data[0], 1);
    ASSERT_EQ(cram_uncompress_block(r1.get()), 0);
    EXPECT_TRUE(blockData(r1.get()) == sampleData(5000, 9));

    // Level 0 or an empty set: RAW, no message.
    testing::internal::CaptureStderr();
    // The file object is still verbose and at level 5, so the silence and the RAW result come from
    // the arguments: an empty set, or level 0.
    for (auto [set, level] : {std::pair<int, int>{0, 5}, {CRAM_METHOD_SET(GZIP), 0}}) {
        BlockPtr b = rawBlock("abcabc");
        ASSERT_EQ(cram_compress_block(&fd, b.get(), m.get(), set, level), 0);
        EXPECT_EQ(b->method, RAW);
        EXPECT_EQ(b->comp_size, 6);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CramTrials, EveryCandidateFailingFailsTheBlock)
{
    // Level 10 is beyond what gzip, bzip2 and xz accept.
    cram_fd fd = writerFd(10);
    std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
    BlockPtr b = rawBlock(sampleData(1000, 1));
    cram_clear_report();
    EXPECT_EQ(cram_compress_block(&fd, b.get(), m.get(),
                                  CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(BZIP2) | CRAM_METHOD_SET(LZMA), 10),
              -1);
    EXPECT_EQ(fd.err, CRAM_ERR_COMPRESSION);
    EXPECT_STREQ(cram_last_report(), "Compression failed!\n");
    EXPECT_EQ(b->method, RAW);
    // The penalty is 3000 for this block. It is added even though the whole call fails, and it
    // exceeds the raw size, so a failing method looks bad to a later choice.
    EXPECT_EQ(m->sz[TRIAL_GZIP], 2 * 1000 + 1000) << "a failed candidate costs 2 x size + 1000";
}

namespace {

// Large blocks of the kinds a CRAM writer trials: qualities (rANS order 1
// wins by a tenth), read names and tag texts (gzip wins by far), and long
// runs (the run-length gzip form wins).
std::vector<Bytes> largeBlocks(uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes quals, names, runs;
    int q = 30;
    while (quals.size() < 700000) {
        // A random walk in steps of -3 to 3, held within 2 to 41. Neighbouring values are close,
        // which is what a model that looks at the previous byte can use.
        q = std::clamp(q + int(rng() % 7) - 3, 2, 41);
        // About one value in eight is drawn afresh from 2 to 41 without disturbing the walk.
        // Adding 33 gives printable characters.
        quals += char(33 + (rng() % 8 == 0 ? 2 + int(rng() % 40) : q));
    }
    while (names.size() < 400000)
        names += "SIM:7:FCX:" + std::to_string(rng() % 8) + ":" + std::to_string(10000 + rng() % 50000) + ":" +
                 std::to_string(rng() % 30000) + '\0';
    while (runs.size() < 300000)
        runs += Bytes(20 + rng() % 200, "!#+5?"[rng() % 5]);
    return {quals, names, runs};
}

}  // namespace

// A trial of a large block may size the gzip forms on a sample, but only
// when they cannot come near the best output: the block still gets the
// smallest output of all candidates (ties to the earlier one), and the two
// trials choose what whole trials would.
TEST(CramTrials, LargeBlocksKeepTheOutputsAndChoicesOfWholeTrials)
{
    // Same order as the trial candidates, so an index into this array also serves for `m->sz`.
    const int order[] = {GZIP_RLE, GZIP, RANS0, RANS1};
    int set = 0;
    for (int method : order)
        set |= CRAM_METHOD_SET(method);
    // Two inputs of each kind from different seeds feed the two trials of a first cycle.
    std::vector<Bytes> first = largeBlocks(1), second = largeBlocks(2);
    for (size_t kind = 0; kind < first.size(); kind++) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        cram_fd fd = writerFd();
        std::unique_ptr<cram_metrics, void (*)(cram_metrics*)> m(cram_new_metrics(), cram_free_metrics);
        int64_t whole[4] = {};
        for (const Bytes* data : {&first[kind], &second[kind]}) {
            BlockPtr alone[4];
            int best = 0;
            for (int c = 0; c < 4; c++) {
                alone[c] = compressed(*data, CRAM_METHOD_SET(order[c]));
                whole[c] += alone[c]->comp_size;
                // The strict comparison keeps the earlier candidate on a tie, the same rule the
                // block's own choice follows.
                if (alone[c]->comp_size < alone[best]->comp_size)
                    best = c;
            }
            BlockPtr b = rawBlock(*data);
            ASSERT_EQ(cram_compress_block(&fd, b.get(), m.get(), set, 5), 0);
            // RANS0 and RANS1 share a method number, and so do the two gzip forms, so the
            // comparison of the bytes below is what pins down the candidate.
            EXPECT_EQ(b->method, alone[best]->method);
            EXPECT_TRUE(blockData(b.get()) == blockData(alone[best].get()));
        }
        // The choice of whole trials, by their sums scaled as at level 5.
        double scale[4] = {1, 1.02, 1, 1.01};
        // The scaled sums are compared after dropping the fraction, which can create ties: 99 x
        // 1.02 = 100.98 becomes 100 and does not beat an earlier 100.
        int want = 0;
        for (int c = 1; c < 4; c++)
            if (int32(whole[c] * scale[c]) < int32(whole[want] * scale[want]))
                want = c;
        EXPECT_EQ(m->method, order[want] == GZIP_RLE ? GZIP : order[want]);
        EXPECT_EQ(m->strat, order[want] == GZIP_RLE ? Z_RLE : Z_FILTERED);
        // Sums measured on a sample stay above the winner's.
        for (int c = 0; c < 4; c++) {
            // Losing sums may be estimates, so they are not compared with the whole sizes. What
            // matters is that they stay strictly above the winner's.
            if (c != want) {
                EXPECT_GT(m->sz[c], m->sz[want]) << "candidate " << c;
            }
        }
    }
}
