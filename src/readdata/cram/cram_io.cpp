#include "readdata/cram/cram_io.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/endian.h"
#include "readdata/io/crc32.h"
#include "readdata/io/threaddecompressor.h"
#include "readdata/cram/rANS_static.h"

namespace {

thread_local std::string lastReport;

// libdeflate's whole-buffer gzip compressors (several times zlib's speed),
// one set per thread, made on first use; the thread's decompressor is the
// one every reader of the thread shares (threadDecompressor).
struct Deflaters {
    libdeflate_compressor* byLevel[10] = {};
    // zlib's run-length deflater, kept and reset between blocks: a fresh
    // one costs some 400 KiB of new memory per block.
    z_stream rle;
    bool rleReady = false;
    int rleLevel = 0;
    int rleStrategy = 0;

    ~Deflaters()
    {
        for (libdeflate_compressor* c : byLevel)
            if (c)
                libdeflate_free_compressor(c);
        dropZlib();
    }
    // A deflater with these settings, as fresh as a new one; null after the
    // message when zlib cannot make one.
    z_stream* zlib(int level, int strategy)
    {
        if (rleReady && rleLevel == level && rleStrategy == strategy) {
            if (deflateReset(&rle) == Z_OK)
                return &rle;
        }
        dropZlib();
        std::memset(&rle, 0, sizeof(rle));
        int r = deflateInit2(&rle, level, Z_DEFLATED, 15 + 16, 9, strategy);
        if (r != Z_OK) {
            cram_report(nullptr, "zlib deflateInit2 error: %s\n", rle.msg ? rle.msg : zError(r));
            return nullptr;
        }
        rleReady = true;
        rleLevel = level;
        rleStrategy = strategy;
        return &rle;
    }
    void dropZlib()
    {
        if (rleReady)
            deflateEnd(&rle);
        rleReady = false;
    }
    libdeflate_compressor* compressor(int level)
    {
        if (!byLevel[level])
            byLevel[level] = libdeflate_alloc_compressor(level);
        return byLevel[level];
    }
};
thread_local Deflaters deflaters;

struct Buffer {
    unsigned char* data = nullptr;
    size_t size = 0;

    Buffer() = default;
    Buffer(unsigned char* d, size_t n) : data(d), size(n) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr; }
    Buffer& operator=(Buffer&& o) noexcept
    {
        std::swap(data, o.data);
        std::swap(size, o.size);
        return *this;
    }
    ~Buffer() { std::free(data); }
    unsigned char* release()
    {
        unsigned char* d = data;
        data = nullptr;
        return d;
    }
};

// Grows a malloc'd buffer to `size` bytes; false (buffer kept) on failure.
bool growTo(unsigned char** data, size_t size)
{
    void* p = std::realloc(*data, size ? size : 1);
    if (!p)
        return false;
    *data = static_cast<unsigned char*>(p);
    return true;
}

// A stored block larger than this is read in pieces, the buffer growing
// with the bytes that actually arrive, so a corrupt size costs no more
// memory than the file holds.
constexpr size_t read_piece = 1 << 20;

// Reads exactly `len` bytes into a new buffer; null on a short read.
unsigned char* readExactly(FILE* fp, size_t len)
{
    size_t alloc = len < read_piece ? len : read_piece;
    unsigned char* data = static_cast<unsigned char*>(std::malloc(alloc ? alloc : 1));
    size_t got = 0;
    while (data && got < len) {
        if (got == alloc) {
            size_t next = alloc * 2 < len ? alloc * 2 : len;
            if (!growTo(&data, next))
                break;
            alloc = next;
        }
        size_t n = std::fread(data + got, 1, alloc - got, fp);
        got += n;
        if (n == 0)
            break;
    }
    if (got != len) {
        std::free(data);
        return nullptr;
    }
    return data;
}

// The header bytes of a block in their shortest form: what the CRC-32
// covers and what the writer writes. Returns their count (at most 17).
int blockHeader(const cram_block* b, unsigned char* h)
{
    h[0] = static_cast<unsigned char>(b->method);
    h[1] = static_cast<unsigned char>(b->content_type);
    int n = 2;
    n += itf8_put(h + n, b->content_id);
    n += itf8_put(h + n, b->comp_size);
    n += itf8_put(h + n, b->uncomp_size);
    return n;
}

// Replaces a block's data with a buffer of its raw contents.
void takeRaw(cram_block* b, unsigned char* data, size_t size)
{
    std::free(b->data);
    b->data = data;
    b->alloc = size;
    b->method = RAW;
}

// Inflates at most `limit` bytes (or without a limit when it is -1),
// growing the output as the input is consumed; null for a stream that is
// damaged (its check value included) or cut short.
unsigned char* gzipUncompress(const unsigned char* data, size_t size, int64 limit, size_t* out_size)
{
    // A block states its size: one gzip member of exactly that size is
    // inflated at once; anything else takes zlib's way, which also says
    // what is wrong.
    if (limit > 0) {
        libdeflate_decompressor* d = threadDecompressor();
        unsigned char* out = d ? static_cast<unsigned char*>(std::malloc(size_t(limit))) : nullptr;
        size_t got = 0;
        if (out && libdeflate_gzip_decompress(d, data, size, out, size_t(limit), &got) == LIBDEFLATE_SUCCESS &&
            got == size_t(limit)) {
            *out_size = got;
            return out;
        }
        std::free(out);
    }
    z_stream s;
    std::memset(&s, 0, sizeof(s));
    s.next_in = const_cast<unsigned char*>(data);
    s.avail_in = static_cast<uInt>(size);
    int r = inflateInit2(&s, 15 + 32);
    if (r != Z_OK) {
        cram_report(nullptr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(r));
        return nullptr;
    }
    size_t alloc = static_cast<size_t>(size * 1.2 + 100);
    if (limit >= 0 && alloc > size_t(limit) + 1)
        alloc = size_t(limit) + 1;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(alloc));
    if (!out) {
        inflateEnd(&s);
        return nullptr;
    }
    // Only a whole stream counts: a damaged one may have given every byte
    // it claims before its check value fails.
    bool failed = false;
    for (;;) {
        s.next_out = out + s.total_out;
        s.avail_out = static_cast<uInt>(alloc - s.total_out);
        r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            cram_report(nullptr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(r));
            failed = true;
            break;
        }
        if (s.avail_out != 0) {
            // Room was left, so the input ended inside the stream.
            cram_report(nullptr, "zlib inflate error: %s\n", "unexpected end of data");
            failed = true;
            break;
        }
        if (limit >= 0 && s.total_out > size_t(limit))
            break;
        double grow = s.total_in ? double(s.avail_in) / s.total_in * s.total_out + 100 : size + 100.0;
        size_t next = alloc + static_cast<size_t>(grow);
        if (limit >= 0 && next > size_t(limit) + 1)
            next = size_t(limit) + 1;
        if (next <= alloc || !growTo(&out, next))
            break;
        alloc = next;
    }
    *out_size = s.total_out;
    inflateEnd(&s);
    if (failed) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// bzip2 into a buffer that grows to at most limit + 1 bytes.
unsigned char* bzip2Uncompress(const unsigned char* data, size_t size, size_t limit, size_t* out_size)
{
    bz_stream s;
    std::memset(&s, 0, sizeof(s));
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
        return nullptr;
    size_t alloc = size * 4 + 4096;
    if (alloc > limit + 1)
        alloc = limit + 1;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(alloc));
    size_t produced = 0;
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    s.avail_in = static_cast<unsigned>(size);
    int r = BZ_OK;
    while (out) {
        s.next_out = reinterpret_cast<char*>(out + produced);
        s.avail_out = static_cast<unsigned>(alloc - produced);
        r = BZ2_bzDecompress(&s);
        produced = alloc - s.avail_out;
        if (r != BZ_OK || produced > limit)
            break;
        if (s.avail_out == 0) {
            size_t next = alloc * 2 < limit + 1 ? alloc * 2 : limit + 1;
            if (next <= alloc || !growTo(&out, next))
                break;
            alloc = next;
        } else if (s.avail_in == 0) {
            break;  // the input ended inside the stream
        }
    }
    BZ2_bzDecompressEnd(&s);
    if (r != BZ_STREAM_END) {
        std::free(out);
        return nullptr;
    }
    *out_size = produced;
    return out;
}

// The xz decoder's memory limit. Preset 9 needs about 65 MiB to decode, so
// the 50,000,000 bytes a narrower limit would allow refuse our own level-9
// blocks.
constexpr uint64 lzma_memlimit = 256u << 20;

unsigned char* lzmaUncompress(const unsigned char* data, size_t size, size_t limit, size_t* out_size)
{
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, lzma_memlimit, 0) != LZMA_OK)
        return nullptr;
    unsigned char* out = nullptr;
    size_t alloc = 0, produced = 0;
    s.next_in = data;
    s.avail_in = size;
    bool ok = false;
    for (;;) {
        if (alloc - produced < s.avail_in || alloc == produced) {
            size_t next = alloc + 4 * s.avail_in + 32768;
            if (next > limit + 1)
                next = limit + 1;
            if (next <= alloc)
                break;  // more output than the block holds
            if (!growTo(&out, next))
                break;
            alloc = next;
        }
        s.next_out = out + produced;
        s.avail_out = alloc - produced;
        lzma_ret r = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
        produced = alloc - s.avail_out;
        if (r == LZMA_STREAM_END) {
            ok = true;
            break;
        }
        if (r != LZMA_OK) {
            cram_report(nullptr, "r=%d\nmem=%ldd\n", static_cast<int>(r), static_cast<long>(lzma_memusage(&s)));
            break;
        }
    }
    lzma_end(&s);
    if (!ok) {
        std::free(out);
        return nullptr;
    }
    *out_size = produced;
    return out;
}

unsigned char* bzip2Compress(const unsigned char* in, size_t size, int level, size_t* out_size)
{
    unsigned int len = static_cast<unsigned int>(size * 1.01 + 600);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(len));
    if (!out)
        return nullptr;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &len,
                                 const_cast<char*>(reinterpret_cast<const char*>(in)), size, level, 0, 30) != BZ_OK) {
        std::free(out);
        return nullptr;
    }
    *out_size = len;
    return out;
}

unsigned char* lzmaCompress(const unsigned char* in, size_t size, int level, size_t* out_size)
{
    size_t room = lzma_stream_buffer_bound(size);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(room ? room : 1));
    if (!out)
        return nullptr;
    size_t pos = 0;
    if (lzma_easy_buffer_encode(level, LZMA_CHECK_CRC32, nullptr, in, size, out, &pos, room) != LZMA_OK) {
        std::free(out);
        return nullptr;
    }
    *out_size = pos;
    return out;
}

unsigned char* ransCompress(const unsigned char* in, size_t size, int order, size_t* out_size)
{
    if (size > UINT_MAX)
        return nullptr;
    unsigned n = 0;
    unsigned char* out = rans_compress(in, static_cast<unsigned>(size), &n, order);
    if (out)
        *out_size = n;
    return out;
}

// Compresses with one method code (including RANS1 and GZIP_RLE).
Buffer compressWith(int method, const unsigned char* in, size_t size, int level, int strategy)
{
    size_t n = 0;
    unsigned char* out = nullptr;
    switch (method) {
    case GZIP:
        out = cram_gzip_compress(in, size, &n, level, strategy);
        break;
    case GZIP_RLE:
        out = cram_gzip_compress(in, size, &n, 1, Z_RLE);
        break;
    case BZIP2:
        out = bzip2Compress(in, size, level, &n);
        break;
    case LZMA:
        out = lzmaCompress(in, size, level, &n);
        break;
    case RANS0:
        out = ransCompress(in, size, 0, &n);
        break;
    case RANS1:
        out = ransCompress(in, size, 1, &n);
        break;
    default:
        break;
    }
    return Buffer(out, out ? n : 0);
}

constexpr int candidateMethod[TRIAL_CANDIDATES] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// Adds without passing the largest size sum.
int32 addSize(int32 sum, int64 add)
{
    int64 v = int64(sum) + add;
    return v > INT32_MAX ? INT32_MAX : static_cast<int32>(v);
}

int32 scaleSize(int32 sum, double f)
{
    double v = sum * f;
    return v >= double(INT32_MAX) ? INT32_MAX : static_cast<int32>(v);
}

// Trials of large blocks measure gzip and its run-length form on a sample
// first: they cost several times what rANS does, and on blocks this size
// their output per input byte is steady enough across the block that a
// sample shows when they cannot come near the best whole-block output. Only
// those are left at the sample's estimate; every other candidate, and any
// gzip form that might win, is compressed whole as before.
constexpr size_t kSampledTrialFrom = 256 * 1024;
constexpr size_t kSampleChunk = 32 * 1024;
constexpr size_t kSampleChunks = 4;
constexpr double kSampleMargin = 1.05;

bool sampledCandidate(int c)
{
    return c == TRIAL_GZIP_RLE || c == TRIAL_GZIP;
}

// The output size of `method` on the whole block, estimated from evenly
// spaced chunks of it compressed as one; -1 when that fails.
int64 sampledSize(int method, const unsigned char* in, size_t size, int level)
{
    thread_local std::vector<unsigned char> sample;
    sample.resize(kSampleChunk * kSampleChunks);
    size_t step = (size - kSampleChunk) / (kSampleChunks - 1);
    for (size_t i = 0; i < kSampleChunks; i++)
        std::memcpy(sample.data() + i * kSampleChunk, in + i * step, kSampleChunk);
    Buffer s = compressWith(method, sample.data(), sample.size(), level, Z_FILTERED);
    if (!s.data)
        return -1;
    return static_cast<int64>(double(s.size) * double(size) / double(sample.size()));
}

// One trial: every candidate of the revised set tried on the block, its size
// added to its sum; the smallest output (ties to the earlier candidate) goes
// to `out`. Returns the winner's index, or -1 when every candidate failed.
int runTrial(cram_metrics* m, const unsigned char* in, size_t size, int level, Buffer* out)
{
    bool sampling =
        size >= kSampledTrialFrom && (m->revised_method & (CRAM_METHOD_SET(RANS0) | CRAM_METHOD_SET(RANS1)));
    int best = -1;
    int64 bestSize = INT32_MAX;
    int64 counted[TRIAL_CANDIDATES] = {};
    auto tryWhole = [&](int c) {
        Buffer cand = compressWith(candidateMethod[c], in, size, level, Z_FILTERED);
        if (!cand.data) {
            counted[c] = 2 * int64(size) + 1000;
            return;
        }
        counted[c] = cand.size;
        bool inRace = c != TRIAL_GZIP_RLE || cand.size <= 2147483646u;
        if (inRace && (int64(cand.size) < bestSize || (int64(cand.size) == bestSize && c < best))) {
            bestSize = cand.size;
            best = c;
            *out = std::move(cand);
        }
    };
    for (int c = 0; c < TRIAL_CANDIDATES; c++)
        if ((m->revised_method & CRAM_METHOD_SET(candidateMethod[c])) && !(sampling && sampledCandidate(c)))
            tryWhole(c);
    for (int c = 0; sampling && c < TRIAL_CANDIDATES; c++) {
        if (!(m->revised_method & CRAM_METHOD_SET(candidateMethod[c])) || !sampledCandidate(c))
            continue;
        int64 estimate = best < 0 ? -1 : sampledSize(candidateMethod[c], in, size, level);
        if (estimate >= 0 && double(estimate) > double(bestSize) * kSampleMargin)
            counted[c] = estimate;
        else
            tryWhole(c);
    }
    for (int c = 0; c < TRIAL_CANDIDATES; c++)
        m->sz[c] = addSize(m->sz[c], counted[c]);
    return best;
}

}  // namespace

void cram_metrics_choose(cram_fd* fd, cram_metrics* m)
{
    double f[TRIAL_CANDIDATES] = {1, 1, 1, 1, 1, 1};
    if (fd->level <= 3) {
        f[TRIAL_RANS1] = 1.02;
        f[TRIAL_GZIP] = 1.04;
        f[TRIAL_BZIP2] = 1.08;
        f[TRIAL_LZMA] = 1.10;
    } else if (fd->level <= 6) {
        f[TRIAL_RANS1] = 1.01;
        f[TRIAL_GZIP] = 1.02;
        f[TRIAL_BZIP2] = 1.03;
        f[TRIAL_LZMA] = 1.05;
    }
    for (int c = 0; c < TRIAL_CANDIDATES; c++)
        if (f[c] != 1)
            m->sz[c] = scaleSize(m->sz[c], f[c]);

    int32 best = INT32_MAX;
    int chosen = -1;
    for (int c = 0; c < TRIAL_CANDIDATES; c++) {
        if (!(m->revised_method & CRAM_METHOD_SET(candidateMethod[c])))
            continue;
        if (c == TRIAL_GZIP_RLE ? m->sz[c] != INT32_MAX : m->sz[c] < best) {
            best = m->sz[c];
            chosen = c;
        }
    }
    if (chosen < 0)
        return;  // nothing produced output: the previous choice stands
    m->method = chosen == TRIAL_GZIP_RLE ? GZIP : candidateMethod[chosen];
    m->strat = chosen == TRIAL_GZIP_RLE ? Z_RLE : Z_FILTERED;
    m->cnt[chosen] = 0;
    m->extra[chosen] = 0;
    for (int c = 0; c < TRIAL_CANDIDATES; c++) {
        if (c == chosen || m->sz[c] <= best)
            continue;
        if (++m->cnt[c] >= 4) {
            m->extra[c] += best > 0 ? double(m->sz[c]) / best - 1 : 1.0;
            if (m->extra[c] >= 0.2)
                m->revised_method &= ~CRAM_METHOD_SET(candidateMethod[c]);
        }
    }
}

// ---- Diagnostics

void cram_report(cram_fd* fd, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    lastReport = buf;
    if (fd) {
        // Containers of one file are encoded on several threads at once.
        static std::mutex messageMutex;
        std::lock_guard<std::mutex> hold(messageMutex);
        fd->message = buf;
        if (fd->verbose)
            std::fputs(buf, stderr);
    }
}

const char* cram_last_report()
{
    return lastReport.c_str();
}

void cram_clear_report()
{
    lastReport.clear();
}

// ---- ITF8 and LTF8

int itf8_size(int32 val)
{
    uint32 v = static_cast<uint32>(val);
    return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : v < 0x10000000 ? 4 : 5;
}

int ltf8_size(int64 val)
{
    uint64 v = static_cast<uint64>(val);
    int n = 1;
    // Each extra byte adds 7 bits of room, up to 8 bytes (56 bits); the
    // 9-byte form holds all 64.
    while (n < 9 && v >= uint64(1) << (7 * n))
        n++;
    return n;
}

int itf8_put(unsigned char* cp, int32 val)
{
    uint32 v = static_cast<uint32>(val);
    switch (itf8_size(val)) {
    case 1:
        cp[0] = static_cast<unsigned char>(v);
        return 1;
    case 2:
        cp[0] = static_cast<unsigned char>(0x80 | v >> 8);
        cp[1] = static_cast<unsigned char>(v);
        return 2;
    case 3:
        cp[0] = static_cast<unsigned char>(0xC0 | v >> 16);
        cp[1] = static_cast<unsigned char>(v >> 8);
        cp[2] = static_cast<unsigned char>(v);
        return 3;
    case 4:
        cp[0] = static_cast<unsigned char>(0xE0 | v >> 24);
        cp[1] = static_cast<unsigned char>(v >> 16);
        cp[2] = static_cast<unsigned char>(v >> 8);
        cp[3] = static_cast<unsigned char>(v);
        return 4;
    default:
        // The fifth byte carries only the low 4 bits.
        cp[0] = static_cast<unsigned char>(0xF0 | v >> 28);
        cp[1] = static_cast<unsigned char>(v >> 20);
        cp[2] = static_cast<unsigned char>(v >> 12);
        cp[3] = static_cast<unsigned char>(v >> 4);
        cp[4] = static_cast<unsigned char>(v & 0x0F);
        return 5;
    }
}

int ltf8_put(unsigned char* cp, int64 val)
{
    uint64 v = static_cast<uint64>(val);
    int n = ltf8_size(val);
    if (n == 9) {
        cp[0] = 0xFF;
        for (int i = 0; i < 8; i++)
            cp[1 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
        return 9;
    }
    // n - 1 leading one bits, a zero, then the value's high bits; the
    // 8-byte form (0xFE) keeps none of them in its first byte.
    unsigned char mark = static_cast<unsigned char>(0xFF00 >> (n - 1));
    cp[0] = static_cast<unsigned char>(mark | (n < 8 ? v >> (8 * (n - 1)) : 0));
    for (int i = 1; i < n; i++)
        cp[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    return n;
}

// Extra bytes of an ITF8 value from its first byte.
static inline int itf8Extra(unsigned b)
{
    return b < 0x80 ? 0 : b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

int itf8_get(const unsigned char* cp, int32* val)
{
    unsigned b = cp[0];
    uint32 v;
    switch (itf8Extra(b)) {
    case 0:
        v = b;
        break;
    case 1:
        v = (b & 0x3F) << 8 | cp[1];
        break;
    case 2:
        v = (b & 0x1F) << 16 | cp[1] << 8 | cp[2];
        break;
    case 3:
        v = uint32(b & 0x0F) << 24 | cp[1] << 16 | cp[2] << 8 | cp[3];
        break;
    default:
        v = uint32(b & 0x0F) << 28 | cp[1] << 20 | cp[2] << 12 | cp[3] << 4 | (cp[4] & 0x0F);
        break;
    }
    *val = static_cast<int32>(v);
    return itf8Extra(b) + 1;
}

int itf8_get_bounded(const unsigned char* cp, const unsigned char* end, int32* val)
{
    if (cp >= end || end - cp < itf8Extra(cp[0]) + 1)
        return 0;
    return itf8_get(cp, val);
}

static inline int ltf8Extra(unsigned b)
{
    int n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    return n;
}

int ltf8_get(const unsigned char* cp, int64* val)
{
    int n = ltf8Extra(cp[0]);
    uint64 v = n < 7 ? cp[0] & (0x7F >> n) : 0;
    for (int i = 1; i <= n; i++)
        v = v << 8 | cp[i];
    *val = static_cast<int64>(v);
    return n + 1;
}

int ltf8_get_bounded(const unsigned char* cp, const unsigned char* end, int64* val)
{
    if (cp >= end || end - cp < ltf8Extra(cp[0]) + 1)
        return 0;
    return ltf8_get(cp, val);
}

int itf8_decode(cram_fd* fd, int32* val)
{
    int b = std::getc(fd->fp);
    if (b == EOF)
        return -1;
    unsigned char buf[5];
    buf[0] = static_cast<unsigned char>(b);
    int extra = itf8Extra(buf[0]);
    if (extra && std::fread(buf + 1, 1, extra, fd->fp) != size_t(extra))
        return -1;
    return itf8_get(buf, val);
}

int ltf8_decode(cram_fd* fd, int64* val)
{
    int b = std::getc(fd->fp);
    if (b == EOF)
        return -1;
    unsigned char buf[9];
    buf[0] = static_cast<unsigned char>(b);
    int extra = ltf8Extra(buf[0]);
    if (extra && std::fread(buf + 1, 1, extra, fd->fp) != size_t(extra))
        return -1;
    return ltf8_get(buf, val);
}

int itf8_encode(cram_fd* fd, int32 val)
{
    unsigned char buf[5];
    int n = itf8_put(buf, val);
    return std::fwrite(buf, 1, n, fd->fp) == size_t(n) ? 0 : -1;
}

// ---- Blocks

int cram_block_grow(cram_block* b, uint64 needed)
{
    if (needed < b->alloc)
        return 0;
    uint64 size = 1;
    while (size < needed)
        size <<= 1;
    if (!b->alloc && size < 32768)
        size = 32768;
    if (!growTo(&b->data, size))
        return -1;
    b->alloc = size;
    return 0;
}

int itf8_append(cram_block* b, int32 val)
{
    if (cram_block_grow(b, b->byte + 5) != 0)
        return -1;
    int n = itf8_put(b->data + b->byte, val);
    b->byte += n;
    return n;
}

int cram_block_append(cram_block* b, const void* data, size_t len)
{
    if (cram_block_grow(b, b->byte + len) != 0)
        return -1;
    if (len)
        std::memcpy(b->data + b->byte, data, len);
    b->byte += len;
    return 0;
}

void cram_block_fit(cram_block* b)
{
    if (!b->data || b->alloc <= b->byte)
        return;
    if (void* fit = std::realloc(b->data, std::max<uint64>(b->byte, 1))) {
        b->data = static_cast<unsigned char*>(fit);
        b->alloc = std::max<uint64>(b->byte, 1);
    }
}

cram_block* cram_new_block(int content_type, int content_id)
{
    cram_block* b = static_cast<cram_block*>(std::calloc(1, sizeof(cram_block)));
    if (!b)
        return nullptr;
    b->method = b->orig_method = RAW;
    b->content_type = content_type;
    b->content_id = content_id;
    b->bit = 7;
    return b;
}

void cram_free_block(cram_block* b)
{
    if (!b)
        return;
    std::free(b->data);
    std::free(b);
}

cram_block* cram_read_block(cram_fd* fd)
{
    cram_block* b = cram_new_block(0, 0);
    if (!b) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    int method = std::getc(fd->fp);
    int type = method == EOF ? EOF : std::getc(fd->fp);
    bool ok = type != EOF && itf8_decode(fd, &b->content_id) > 0 && itf8_decode(fd, &b->comp_size) > 0 &&
              itf8_decode(fd, &b->uncomp_size) > 0;
    if (ok) {
        b->method = method;
        b->content_type = type;
        // Sizes come from the file: a negative one is a format error, and
        // the data is read only as far as the file really holds it.
        int32 stored = method == RAW ? b->uncomp_size : b->comp_size;
        ok = b->comp_size >= 0 && b->uncomp_size >= 0;
        if (ok) {
            b->data = readExactly(fd->fp, stored);
            b->alloc = stored;
            ok = b->data != nullptr;
        }
    }
    if (ok && CRAM_MAJOR_VERS(fd->version) >= 3) {
        unsigned char crc[4];
        ok = std::fread(crc, 1, 4, fd->fp) == 4;
        if (ok) {
            b->crc32 = loadLE32(crc);
            if (!fd->ignore_crc32) {
                unsigned char h[17];
                int n = blockHeader(b, h);
                uint32 c = fast_crc32(0, h, n);
                c = fast_crc32(c, b->data, method == RAW ? b->uncomp_size : b->comp_size);
                if (c != b->crc32) {
                    cram_report(fd, "Block CRC32 failure\n");
                    ok = false;
                }
            }
        }
    }
    if (!ok) {
        fd->err |= CRAM_ERR_IO;
        if (std::ferror(fd->fp))
            fd->last_errno = errno;
        cram_free_block(b);
        return nullptr;
    }
    b->orig_method = b->method;
    b->idx = 0;
    b->byte = 0;
    b->bit = 7;
    return b;
}

int cram_write_block(cram_fd* fd, cram_block* b)
{
    if (b->method == RAW && b->comp_size != b->uncomp_size)
        std::abort();  // a RAW block always holds its uncompressed size
    unsigned char h[17];
    int n = blockHeader(b, h);
    size_t len = b->method == RAW ? b->uncomp_size : b->comp_size;
    bool ok = std::fwrite(h, 1, n, fd->fp) == size_t(n) && (!len || std::fwrite(b->data, 1, len, fd->fp) == len);
    if (ok && CRAM_MAJOR_VERS(fd->version) >= 3) {
        b->crc32 = fast_crc32(fast_crc32(0, h, n), b->data, len);
        unsigned char crc[4];
        storeLE32(crc, b->crc32);
        ok = std::fwrite(crc, 1, 4, fd->fp) == 4;
    }
    if (!ok) {
        fd->err |= CRAM_ERR_IO;
        fd->last_errno = errno;
        return -1;
    }
    return 0;
}

int cram_uncompress_block(cram_block* b)
{
    if (b->uncomp_size == 0) {
        b->method = RAW;
        return 0;
    }
    if (b->method < 0 || b->method > RANS0)
        return -1;
    if (b->method == RAW)
        return 0;
    if (b->uncomp_size < 0 || b->comp_size < 0)
        return -1;
    size_t want = b->uncomp_size;
    size_t got = 0;
    unsigned char* out = nullptr;
    switch (b->method) {
    case GZIP:
        out = gzipUncompress(b->data, b->comp_size, want, &got);
        break;
    case BZIP2:
        out = bzip2Uncompress(b->data, b->comp_size, want, &got);
        break;
    case LZMA:
        out = lzmaUncompress(b->data, b->comp_size, want, &got);
        break;
    case RANS0: {
        // The stream states its own size; a block that disagrees is
        // corrupt, and is refused before anything is decoded.
        if (rans_uncompressed_size(b->data, b->comp_size) != int64(want))
            return -1;
        unsigned n = 0;
        out = rans_uncompress(b->data, b->comp_size, &n);
        got = n;
        break;
    }
    }
    if (!out)
        return -1;
    if (got != want) {
        std::free(out);
        return -1;
    }
    takeRaw(b, out, got);
    return 0;
}

cram_metrics* cram_new_metrics()
{
    cram_metrics* m = static_cast<cram_metrics*>(std::malloc(sizeof(cram_metrics)));
    if (!m)
        return nullptr;
    *m = cram_metrics{};
    m->trial = 2;
    m->next_trial = 50;
    return m;
}

void cram_free_metrics(cram_metrics* m)
{
    std::free(m);
}

int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method, int level)
{
    if (b->method != RAW)
        return 0;
    if (!method || level == 0 || b->uncomp_size == 0) {
        b->comp_size = b->uncomp_size;
        return 0;
    }
    const unsigned char* in = b->data;
    size_t size = b->uncomp_size;
    Buffer out;
    int chosen;

    bool trial = false;
    if (metrics) {
        if (metrics->trial > 0) {
            trial = true;
        } else if (--metrics->next_trial < 1) {
            trial = true;
        }
    }

    if (!metrics) {
        out = compressWith(GZIP, in, size, level, Z_FILTERED);
        if (!out.data) {
            cram_report(fd, "Compression failed!\n");
            fd->err |= CRAM_ERR_COMPRESSION;
            return -1;
        }
        chosen = GZIP;
    } else if (!trial) {
        chosen = metrics->method;
        out = compressWith(chosen, in, size, level, metrics->strat);
        if (!out.data) {
            fd->err |= CRAM_ERR_COMPRESSION;
            return -1;
        }
    } else {
        cram_metrics* m = metrics;
        if (!m->revised_method)
            m->revised_method = method;
        if (m->next_trial == 0) {
            m->next_trial = 50;
            m->trial = 3;
            for (int c = 0; c < TRIAL_CANDIDATES; c++)
                m->sz[c] /= 2;
        }
        int best = runTrial(m, in, size, level, &out);
        m->trial--;
        if (best < 0) {
            // Every candidate failed: no block without data.
            cram_report(fd, "Compression failed!\n");
            fd->err |= CRAM_ERR_COMPRESSION;
            return -1;
        }
        chosen = candidateMethod[best] == GZIP_RLE ? GZIP : candidateMethod[best];
        if (m->trial == 0)
            cram_metrics_choose(fd, m);
    }

    if (out.size > INT32_MAX) {
        fd->err |= CRAM_ERR_COMPRESSION;
        return -1;
    }
    b->comp_size = static_cast<int32>(out.size);
    // The compressors' buffers are sized for the worst case; the block may
    // wait long before it is written, so the rest goes back at once.
    unsigned char* data = out.release();
    if (void* fit = std::realloc(data, std::max<size_t>(out.size, 1)))
        data = static_cast<unsigned char*>(fit);
    takeRaw(b, data, b->comp_size);
    b->method = chosen;
    if (fd->verbose)
        std::fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                     b->comp_size, cram_method_name(b->method));
    // The rANS stream carries its own order.
    if (b->method == RANS1)
        b->method = RANS0;
    return 0;
}

unsigned char* cram_gzip_compress(const unsigned char* data, size_t size, size_t* out_size, int level, int strategy)
{
    // Whole-buffer deflate at the same level (a zlib strategy only steers
    // zlib's own matcher); run-length streams keep zlib's Z_RLE, which is
    // their point.
    if (strategy != Z_RLE && level >= 0 && level <= 9) {
        libdeflate_compressor* c = deflaters.compressor(level);
        if (!c) {
            cram_report(nullptr, "libdeflate: out of memory\n");
            return nullptr;
        }
        size_t bound = libdeflate_gzip_compress_bound(c, size);
        unsigned char* out = static_cast<unsigned char*>(std::malloc(bound));
        size_t n = out ? libdeflate_gzip_compress(c, data, size, out, bound) : 0;
        if (n == 0) {
            cram_report(nullptr, "libdeflate: gzip compression failed\n");
            std::free(out);
            return nullptr;
        }
        *out_size = n;
        return out;
    }
    z_stream* s = deflaters.zlib(level, strategy);
    if (!s)
        return nullptr;
    size_t alloc = static_cast<size_t>(size * 1.3);
    if (alloc < 4096)
        alloc = 4096;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(alloc));
    if (!out)
        return nullptr;
    auto failed = [&](const char* text) {
        cram_report(nullptr, "zlib deflate error: %s\n", text);
        deflaters.dropZlib();
        std::free(out);
        return nullptr;
    };
    s->next_in = const_cast<unsigned char*>(data);
    s->avail_in = static_cast<uInt>(size);
    s->next_out = out;
    s->avail_out = static_cast<uInt>(alloc);
    int r = Z_OK;
    while (s->avail_in) {
        r = deflate(s, Z_NO_FLUSH);
        if (r != Z_OK)
            return failed(s->msg ? s->msg : zError(r));
        if (s->avail_out == 0 && s->avail_in) {
            cram_report(nullptr, "Deflate produced larger output than expected. Abort\n");
            deflaters.dropZlib();
            std::free(out);
            return nullptr;
        }
    }
    r = deflate(s, Z_FINISH);
    if (r != Z_STREAM_END)
        return failed(s->msg ? s->msg : zError(r));
    *out_size = s->total_out;
    return out;
}

unsigned char* cram_gzip_uncompress(const unsigned char* data, size_t size, size_t* out_size)
{
    return gzipUncompress(data, size, -1, out_size);
}

const char* cram_method_name(int method)
{
    switch (method) {
    case RAW:
        return "RAW";
    case GZIP:
        return "GZIP";
    case BZIP2:
        return "BZIP2";
    case LZMA:
        return "LZMA";
    case RANS0:
        return "RANS0";
    case RANS1:
        return "RANS1";
    case GZIP_RLE:
        return "GZIP_RLE";
    default:
        return "?";
    }
}

const char* cram_content_type_name(int type)
{
    switch (type) {
    case FILE_HEADER:
        return "FILE_HEADER";
    case COMPRESSION_HEADER:
        return "COMPRESSION_HEADER";
    case MAPPED_SLICE:
        return "MAPPED_SLICE";
    case UNMAPPED_SLICE:
        return "UNMAPPED_SLICE";
    case EXTERNAL:
        return "EXTERNAL";
    case CORE:
        return "CORE";
    default:
        return "?";
    }
}
