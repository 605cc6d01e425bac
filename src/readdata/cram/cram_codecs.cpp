/*
 * Decodes and encodes the values of CRAM data series. A cram_codec holds the parameters of one
 * encoding and function pointers chosen at init for the kind of value. For reading,
 * cram_decoder_init dispatches through decoderFrom to an init that checks the parameter bytes; its
 * decode function then advances a bit cursor in the core block or a byte cursor in an external
 * one. For writing, cram_encoder_init builds the codec from statistics or `dat`, the caller sets
 * `out`, encode adds values there, and store writes the parameters. BYTE_ARRAY_LEN owns two nested
 * codecs made by the same dispatchers.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/endian.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Indexed by the encoding id, so the order is fixed by the E_ constants; cram_encoding_name holds
// the matching upper limit of 9.
const char* const encodingNames[] = {"NULL", "EXTERNAL", "GOLOMB",      "HUFFMAN", "BYTE_ARRAY_LEN", "BYTE_ARRAY_STOP",
                                     "BETA", "SUBEXP",   "GOLOMB_RICE", "GAMMA"};

// Zeroed memory matters: pointers such as `lookup` and the nested codecs start null, so the free
// functions can take a codec whose init stopped halfway.
cram_codec* newCodec(int id)
{
    cram_codec* c = static_cast<cram_codec*>(std::calloc(1, sizeof(cram_codec)));
    if (c)
        c->codec = id;
    return c;
}

void freePlain(cram_codec* c)
{
    std::free(c);
}

// Parameters are read with cram_cursor: bounded ITF8 over their bytes.
using Params = cram_cursor;

// ---- Bits of the core block, most significant first.

inline int64 bitsLeft(const cram_block* b)
{
    if (b->byte >= static_cast<uint64>(b->uncomp_size))
        return 0;
    // `bit` is the index of the next unread bit, 7 being the highest, so 7 - bit bits of the
    // current byte are used. With 10 bytes, byte 8 and bit 4, that is 2 * 8 - 3 = 13 bits left.
    return (int64(b->uncomp_size) - int64(b->byte)) * 8 - (7 - b->bit);
}

// Reads n bits (0..32); the caller has checked bitsLeft.
inline uint32 getBits(cram_block* b, int n)
{
    uint64 v = 0;
    while (n > 0) {
        if (b->bit == 7 && n >= 8) {
            v = v << 8 | b->data[b->byte++];
            n -= 8;
            continue;
        }
        v = v << 1 | ((b->data[b->byte] >> b->bit) & 1);
        if (--b->bit < 0) {
            b->bit = 7;
            b->byte++;
        }
        n--;
    }
    return static_cast<uint32>(v);
}

// Counts the bits equal to `bit` before the first other bit and consumes
// them with it; -1 when the block ends first or more than `limit` match.
inline int countRun(cram_block* b, int bit, int limit)
{
    // With `bit` 1, the bits 1110 give 3 and move the cursor by four. The length of the run is not
    // known beforehand, so the room left is checked before each bit.
    int n = 0;
    for (;;) {
        if (bitsLeft(b) < 1)
            return -1;
        if (static_cast<int>(getBits(b, 1)) != bit)
            return n;
        // A run of exactly `limit` is accepted; one more fails, which also bounds the work on a
        // long stretch of equal bits.
        if (++n > limit)
            return -1;
    }
}

// ---- Writing values of each kind, for the decoders of integer codecs.

// Where decoded values go: 32-bit integers, bytes into a buffer, or bytes
// appended to a block.
struct Sink {
    int kind;
    // An int32 array, a byte buffer, or for VALUE_BYTE_BLOCK a cram_block cast to char*. The size
    // of an array or buffer is not known here, so the caller guarantees the room.
    char* out;
    // Stores value i; false when the block cannot grow. The block case ignores i, so values have
    // to be put in ascending order.
    bool put(int i, int32 v)
    {
        switch (kind) {
        case VALUE_INT:
        case VALUE_LONG:
            reinterpret_cast<int32*>(out)[i] = v;
            return true;
        case VALUE_BYTE_BLOCK: {
            unsigned char c = static_cast<unsigned char>(v);
            return cram_block_append(reinterpret_cast<cram_block*>(out), &c, 1) == 0;
        }
        default:
            out[i] = static_cast<char>(v);
            return true;
        }
    }
};

// ---- The external block of a series.

cram_block* externalBlock(cram_slice* s, int32 id)
{
    // Once the slice has its table, ids outside 0 to 1023 give null and the scan is not tried.
    if (s->block_by_id)
        return id >= 0 && id < 1024 ? s->block_by_id[id] : nullptr;
    int n = s->hdr ? s->hdr->num_blocks : 0;
    for (int i = 0; i < n; i++) {
        cram_block* b = s->block[i];
        if (b && b->content_type == EXTERNAL && b->content_id == id)
            return b;
    }
    return nullptr;
}

// `idx` is the byte cursor of external blocks, apart from the byte and bit cursor of the core
// block. The result is -1 after byteArrayStopDecode took an unterminated rest, which is why
// callers compare with <= 0 or < n rather than test for zero.
inline int64 bytesLeft(const cram_block* b)
{
    return int64(b->uncomp_size) - b->idx;
}

// ---- EXTERNAL

int externalDecodeInt(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = externalBlock(s, c->external.content_id);
    // A series whose block is absent is fine as long as no value is asked of it.
    if (!b)
        return *count ? -1 : 0;
    int32* o = reinterpret_cast<int32*>(out);
    for (int i = 0; i < *count; i++) {
        if (bytesLeft(b) <= 0)
            return -1;
        int n = itf8_get_bounded(b->data + b->idx, b->data + b->uncomp_size, &o[i]);
        if (!n)
            return -1;
        b->idx += n;
    }
    return 0;
}

int externalDecodeBytes(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count, bool toBlock)
{
    cram_block* b = externalBlock(s, c->external.content_id);
    if (!b)
        return *count ? -1 : 0;
    int n = *count;
    // On a short block the cursor goes to the end, so a later non-empty read fails as well instead
    // of returning bytes from the middle of a value.
    if (n < 0 || bytesLeft(b) < n) {
        b->idx = b->uncomp_size;
        return -1;
    }
    const unsigned char* from = b->data + b->idx;
    b->idx += n;
    if (toBlock)
        return cram_block_append(reinterpret_cast<cram_block*>(out), from, n) == 0 ? 0 : -1;
    // memcpy must not be given null pointers even for length 0.
    if (n)
        std::memcpy(out, from, n);
    return 0;
}

int externalDecodeChar(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return externalDecodeBytes(s, c, in, out, count, false);
}

int externalDecodeBlock(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return externalDecodeBytes(s, c, in, out, count, true);
}

cram_codec* externalDecodeInit(const unsigned char* data, int size, int kind, int)
{
    Params p{data, data + size};
    int32 id = p.itf8();
    if (!p.done()) {
        cram_report(nullptr, "Malformed external header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_EXTERNAL);
    if (!c)
        return nullptr;
    c->free = freePlain;
    c->external.content_id = id;
    c->external.kind = kind;
    if (kind == VALUE_INT || kind == VALUE_LONG)
        c->decode = externalDecodeInt;
    else if (kind == VALUE_BYTE_BLOCK)
        c->decode = externalDecodeBlock;
    else
        c->decode = externalDecodeChar;
    return c;
}

// ---- HUFFMAN decoding

void freeHuffman(cram_codec* c)
{
    std::free(c->huffman.codes);
    std::free(c->lookup);
    std::free(c);
}

}  // namespace

// A HUFFMAN decoder's first-level table: for every pattern of the next
// `bits` bits, the symbol and length of the code that the canonical walk
// would accept within those bits, or length 0 when it would need more
// bits (or fail); those values take the walk itself.
struct huffman_lookup {
    int bits;
    struct Entry {
        int32 symbol;
        int32 len;
    } entry[1];  // 1 << bits entries
};

namespace {

// The canonical walk over the code table, one step per code length,
// reading at most `limit` bits.
int huffmanWalk(const cram_codec* c, cram_block* in, int32* sym, int limit)
{
    // An entry's base is the first code of its length minus that code's index, so val - base is
    // where val would stand among codes of that length. With codes 0, 10, 110, 111 the bases are
    // 0, 1, 4, 4. Reading 110: val 1 gives entry 1, no match but 2 bits long; val 3 gives entry 2,
    // 3 bits long; val 6 gives 6 - 4 = 2, a match.
    const cram_huffman_code* codes = c->huffman.codes;
    int ncodes = c->huffman.ncodes;
    int idx = 0, bits = 0;
    uint32 val = 0;
    for (;;) {
        int d = codes[idx].len - bits;
        // No growth in length means the bits read match no code, and going on would loop forever.
        // A first code of length 0 would fail here too, so huffmanDecode handles that case before.
        if (d <= 0 || bits + d > limit || bitsLeft(in) < d)
            return -1;
        val = val << d | getBits(in, d);
        bits += d;
        int64 i = int64(val) - codes[idx].base;
        if (i < 0 || i >= ncodes)
            return -1;
        if (codes[i].code == val && codes[i].len == bits) {
            *sym = codes[i].symbol;
            return 0;
        }
        idx = static_cast<int>(i);
    }
}

// One value: the table when enough bits remain and it knows the pattern,
// else the walk (whose result is the table's, by construction).
inline int huffmanOne(const cram_codec* c, cram_block* in, int32* sym)
{
    const huffman_lookup* t = c->lookup;
    // With 4 bytes left at the cursor, the next `bits` bits come from one
    // big-endian load.
    if (t && in->byte + 4 <= static_cast<uint64>(in->uncomp_size)) {
        const unsigned char* p = in->data + in->byte;
        uint32 w = uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3];
        uint32 used = 7 - in->bit;
        // Shifting left drops the bits already used, shifting right keeps the top 10. With bit 4,
        // used is 3 and the index is bits 3 to 12 of the load; at most 7 + 10 = 17 bits are
        // needed, so 32 suffice.
        const huffman_lookup::Entry& e = t->entry[(w << used) >> (32 - t->bits)];
        if (e.len) {
            // Moves the cursor by the code's own length, not by the bits looked at: used 5 and
            // length 6 give 11, hence one byte on and bit 4.
            uint32 pos = used + e.len;
            in->byte += pos >> 3;
            in->bit = 7 - static_cast<int32>(pos & 7);
            *sym = e.symbol;
            return 0;
        }
    }
    return huffmanWalk(c, in, sym, 32);
}

int huffmanDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count, int kind)
{
    Sink sink{kind, out};
    // The codes are sorted by length, so a zero length shows in the first one. Such a symbol takes
    // no bits, and the block is not touched at all.
    if (c->huffman.codes[0].len == 0) {
        for (int i = 0; i < *count; i++)
            if (!sink.put(i, c->huffman.codes[0].symbol))
                return -1;
        return 0;
    }
    for (int i = 0; i < *count; i++) {
        int32 sym;
        if (huffmanOne(c, in, &sym) != 0 || !sink.put(i, sym))
            return -1;
    }
    return 0;
}

int huffmanDecodeInt(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return huffmanDecode(s, c, in, out, count, VALUE_INT);
}
int huffmanDecodeChar(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return huffmanDecode(s, c, in, out, count, VALUE_BYTE);
}
int huffmanDecodeBlock(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return huffmanDecode(s, c, in, out, count, VALUE_BYTE_BLOCK);
}

// A codec without symbols can give no value.
int noValues(cram_slice*, cram_codec*, cram_block*, char*, int* count)
{
    return *count ? -1 : 0;
}

// The first-level table, for codes of at least one bit: the walk run
// over every 10-bit pattern, allowed to read only those bits.
huffman_lookup* huffmanTable(const cram_codec* c)
{
    const int bits = 10;
    huffman_lookup* t = static_cast<huffman_lookup*>(
        std::malloc(sizeof(huffman_lookup) + sizeof(huffman_lookup::Entry) * ((1 << bits) - 1)));
    if (!t)
        return nullptr;
    t->bits = bits;
    unsigned char pattern[2];
    cram_block b;
    std::memset(&b, 0, sizeof(b));
    b.data = pattern;
    // Two bytes hold 16 bits, but the limit passed to the walk stops it at 10, so the zero padding
    // is not mistaken for code bits.
    b.uncomp_size = 2;
    for (int p = 0; p < (1 << bits); p++) {
        // Puts the 10 bits at the top of the two bytes: 773, binary 1100000101, becomes 11000001
        // and 01000000.
        pattern[0] = static_cast<unsigned char>(p >> 2);
        pattern[1] = static_cast<unsigned char>((p & 3) << 6);
        b.byte = 0;
        b.bit = 7;
        int32 sym = 0;
        t->entry[p] = {0, 0};
        // The distance the cursor moved from the start is the code's length: byte 0 and bit 4 mean
        // 3 bits.
        if (huffmanWalk(c, &b, &sym, bits) == 0)
            t->entry[p] = {sym, static_cast<int32>(b.byte * 8 + (7 - b.bit))};
    }
    return t;
}

}  // namespace

namespace {

// The canonical order. The encoder and the decoder both sort with it before assignCodes, so they
// arrive at the same codes from lengths and symbols alone.
bool byLenThenSymbol(const cram_huffman_code& a, const cram_huffman_code& b)
{
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
}

// Canonical codes in table order: each code is the previous plus one,
// shifted left by the growth of its length.
void assignCodes(cram_huffman_code* codes, int n)
{
    // Needs the table sorted by length. Lengths 1, 2, 3, 3 give 0, (0 + 1) << 1 = 2, (2 + 1) << 1
    // = 6 and 7, in bits 0, 10, 110, 111.
    uint32 code = 0;
    int len = 0;
    for (int i = 0; i < n; i++) {
        code = i ? code + 1 : 0;
        if (codes[i].len > len) {
            code <<= codes[i].len - len;
            len = codes[i].len;
        }
        codes[i].code = code;
    }
}

// The parameters are a count, that many symbols, the count again, then the lengths in the same
// order as the symbols. The codes themselves are not stored; they are rebuilt after sorting.
cram_codec* huffmanDecodeInit(const unsigned char* data, int size, int kind, int)
{
    Params p{data, data + size};
    int32 ncodes = p.itf8();
    // Each symbol and each length takes at least one parameter byte.
    if (!p.ok || ncodes < 0 || ncodes > p.end - p.cp) {
        cram_report(nullptr, "Malformed huffman header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_HUFFMAN);
    if (!c)
        return nullptr;
    c->free = freeHuffman;
    c->huffman.ncodes = ncodes;
    c->huffman.codes = static_cast<cram_huffman_code*>(std::calloc(ncodes ? ncodes : 1, sizeof(cram_huffman_code)));
    cram_huffman_code* codes = c->huffman.codes;
    bool ok = codes != nullptr;
    for (int i = 0; ok && i < ncodes; i++)
        codes[i].symbol = p.itf8();
    ok = ok && p.itf8() == ncodes;
    for (int i = 0; ok && i < ncodes; i++) {
        codes[i].len = p.itf8();
        // A length must be below the number of codes (so one symbol has
        // length 0), and a 32-bit code holds at most 31 bits here.
        if (codes[i].len < 0 || codes[i].len >= ncodes || codes[i].len > 31)
            ok = false;
    }
    if (!ok || !p.done()) {
        cram_report(nullptr, "Malformed huffman header stream\n");
        freeHuffman(c);
        return nullptr;
    }
    if (ncodes == 0) {
        // Accepted, but it names no codec and gives no value.
        c->codec = E_NULL;
        c->decode = noValues;
        return c;
    }
    // Has to come after both lists are read, because symbols and lengths are matched by their
    // stored position.
    std::sort(codes, codes + ncodes, byLenThenSymbol);
    assignCodes(codes, ncodes);
    // `first` is the index of the first code of the current length. Codes 0, 2, 6, 7 with lengths
    // 1, 2, 3, 3 get 0, 2 - 1 = 1, and 6 - 2 = 4 twice. huffmanTable runs the walk, which uses
    // these bases, so they are set before it.
    for (int i = 0, first = 0; i < ncodes; i++) {
        if (codes[i].len != codes[first].len)
            first = i;
        codes[i].base = static_cast<int32>(int64(codes[first].code) - first);
    }
    // With a first length of 0 huffmanDecode returns before it looks at the table, so none is
    // built.
    if (codes[0].len > 0) {
        c->lookup = huffmanTable(c);
        if (!c->lookup) {
            freeHuffman(c);
            return nullptr;
        }
    }
    c->decode = kind == VALUE_INT || kind == VALUE_LONG ? huffmanDecodeInt
                : kind == VALUE_BYTE_BLOCK              ? huffmanDecodeBlock
                                                        : huffmanDecodeChar;
    return c;
}

// ---- BETA, SUBEXP, GAMMA

int betaDecode(cram_codec* c, cram_block* in, char* out, int* count, int kind)
{
    // The stored number is the value plus the offset, so the offset is taken off again: with
    // offset -5, bits worth 3 give 8. A width of 0 reads nothing and gives -offset each time.
    // Unsigned arithmetic lets the subtraction wrap.
    Sink sink{kind, out};
    int nbits = c->beta.nbits;
    for (int i = 0; i < *count; i++) {
        if (bitsLeft(in) < nbits)
            return -1;
        int32 v = static_cast<int32>(getBits(in, nbits) - static_cast<uint32>(c->beta.offset));
        if (!sink.put(i, v))
            return -1;
    }
    return 0;
}

int betaDecodeInt(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n)
{
    return betaDecode(c, in, out, n, VALUE_INT);
}
int betaDecodeChar(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n)
{
    return betaDecode(c, in, out, n, VALUE_BYTE);
}
int betaDecodeBlock(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n)
{
    return betaDecode(c, in, out, n, VALUE_BYTE_BLOCK);
}

// The count of leading 1 bits picks a range and the bits after the closing 0 pick a value in it.
// With k = 2, no ones covers 0 to 3, one covers 4 to 7, two cover 8 to 15: 110 then 101 gives b =
// 3 and 8 + 5 = 13, before the offset is taken off.
template <int Kind>
int subexpDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count)
{
    Sink sink{Kind, out};
    int k = c->subexp.k;
    for (int i = 0; i < *count; i++) {
        int ones = countRun(in, 1, 32);
        if (ones < 0)
            return -1;
        uint32 v;
        if (ones == 0) {
            if (k > 32 || bitsLeft(in) < k)
                return -1;
            v = getBits(in, k);
        } else {
            int b = ones + k - 1;
            // Shifting a 32-bit 1 by more than 31 is undefined.
            if (b > 31 || bitsLeft(in) < b)
                return -1;
            v = (uint32(1) << b) + getBits(in, b);
        }
        if (!sink.put(i, static_cast<int32>(v - static_cast<uint32>(c->subexp.offset))))
            return -1;
    }
    return 0;
}

// Elias gamma code: n zeros, a one, then n more bits. The one is the value's top bit and countRun
// has consumed it, so it is added back as 1 << n: 00101 gives n = 2 and 4 + 1 = 5. The smallest
// code stands for 1, so an offset of 1 is what makes 0 storable.
template <int Kind>
int gammaDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count)
{
    Sink sink{Kind, out};
    for (int i = 0; i < *count; i++) {
        int n = countRun(in, 0, 31);
        if (n < 0 || bitsLeft(in) < n)
            return -1;
        uint32 v = (uint32(1) << n) + getBits(in, n);
        if (!sink.put(i, static_cast<int32>(v - static_cast<uint32>(c->gamma.offset))))
            return -1;
    }
    return 0;
}

cram_codec* betaDecodeInit(const unsigned char* data, int size, int kind, int)
{
    Params p{data, data + size};
    int32 offset = p.itf8();
    int32 nbits = p.itf8();
    if (!p.done() || nbits < 0 || nbits > 32) {
        cram_report(nullptr, "Malformed beta header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_BETA);
    if (!c)
        return nullptr;
    c->free = freePlain;
    c->beta.offset = offset;
    c->beta.nbits = nbits;
    c->decode = kind == VALUE_INT || kind == VALUE_LONG ? betaDecodeInt
                : kind == VALUE_BYTE_BLOCK              ? betaDecodeBlock
                                                        : betaDecodeChar;
    return c;
}

cram_codec* subexpDecodeInit(const unsigned char* data, int size, int kind, int)
{
    Params p{data, data + size};
    int32 offset = p.itf8();
    int32 k = p.itf8();
    if (!p.done() || k < 0) {
        cram_report(nullptr, "Malformed subexp header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_SUBEXP);
    if (!c)
        return nullptr;
    c->free = freePlain;
    c->subexp.offset = offset;
    c->subexp.k = k;
    c->decode = kind == VALUE_INT || kind == VALUE_LONG ? subexpDecode<VALUE_INT>
                : kind == VALUE_BYTE_BLOCK              ? subexpDecode<VALUE_BYTE_BLOCK>
                                                        : subexpDecode<VALUE_BYTE>;
    return c;
}

cram_codec* gammaDecodeInit(const unsigned char* data, int size, int kind, int)
{
    Params p{data, data + size};
    int32 offset = p.itf8();
    if (!p.done()) {
        cram_report(nullptr, "Malformed gamma header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_GAMMA);
    if (!c)
        return nullptr;
    c->free = freePlain;
    c->gamma.offset = offset;
    c->decode = kind == VALUE_INT || kind == VALUE_LONG ? gammaDecode<VALUE_INT>
                : kind == VALUE_BYTE_BLOCK              ? gammaDecode<VALUE_BYTE_BLOCK>
                                                        : gammaDecode<VALUE_BYTE>;
    return c;
}

// ---- BYTE_ARRAY_LEN

void freeByteArrayLen(cram_codec* c)
{
    // The nested codecs belong to this one; either is null when its own init failed or was not
    // reached.
    cram_codec* a = c->byte_array_len.len_codec;
    cram_codec* b = c->byte_array_len.value_codec;
    if (a && a->free)
        a->free(a);
    if (b && b->free)
        b->free(b);
    std::free(c);
}

// `count` comes in as the room in a plain `out` buffer and goes out as the decoded length. The
// length is decoded before the bytes, and both codecs may draw on the same core block, so this
// order has to match the encoder's.
int byteArrayLenDecode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count, bool toBlock)
{
    cram_codec* lc = c->byte_array_len.len_codec;
    cram_codec* vc = c->byte_array_len.value_codec;
    int32 len = 0;
    int one = 1;
    if (!lc || !lc->decode || lc->decode(s, lc, in, reinterpret_cast<char*>(&len), &one) != 0)
        return -1;
    if (!vc || !vc->decode || len < 0 || (!toBlock && len > *count))
        return -1;
    int n = len;
    if (vc->decode(s, vc, in, out, &n) != 0)
        return -1;
    *count = len;
    return 0;
}

int byteArrayLenDecodeChar(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return byteArrayLenDecode(s, c, in, out, count, false);
}
int byteArrayLenDecodeBlock(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return byteArrayLenDecode(s, c, in, out, count, true);
}

cram_codec* decoderFrom(int codec, const unsigned char* data, int size, int kind, int version);

// A nested codec: its id, its parameter size, its parameters.
cram_codec* nestedDecoder(Params& p, int kind, int version)
{
    int32 id = p.itf8();
    int32 len = p.itf8();
    if (!p.ok || len < 0 || len > p.end - p.cp) {
        p.ok = false;
        return nullptr;
    }
    const unsigned char* at = p.cp;
    // The outer cursor skips the declared length, whatever the nested init makes of it; that one
    // gets a cursor of its own over exactly these bytes.
    p.cp += len;
    cram_codec* c = decoderFrom(id, at, len, kind, version);
    // Clearing `ok` is how a failed nested codec reaches the caller, which tests done() and not
    // the pointer.
    if (!c)
        p.ok = false;
    return c;
}

cram_codec* byteArrayLenDecodeInit(const unsigned char* data, int size, int kind, int version)
{
    cram_codec* c = newCodec(E_BYTE_ARRAY_LEN);
    if (!c)
        return nullptr;
    c->free = freeByteArrayLen;
    Params p{data, data + size};
    c->byte_array_len.len_codec = nestedDecoder(p, VALUE_INT, version);
    if (p.ok)
        c->byte_array_len.value_codec = nestedDecoder(p, kind, version);
    if (!p.done()) {
        cram_report(nullptr, "Malformed byte_array_len header stream\n");
        freeByteArrayLen(c);
        return nullptr;
    }
    c->decode = kind == VALUE_BYTE_BLOCK ? byteArrayLenDecodeBlock : byteArrayLenDecodeChar;
    return c;
}

// ---- BYTE_ARRAY_STOP

int byteArrayStopDecode(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count, bool toBlock)
{
    cram_block* b = externalBlock(s, c->byte_array_stop.content_id);
    if (!b || bytesLeft(b) <= 0)
        return -1;
    const unsigned char* from = b->data + b->idx;
    const unsigned char* end = b->data + b->uncomp_size;
    const unsigned char* stop =
        static_cast<const unsigned char*>(std::memchr(from, c->byte_array_stop.stop, end - from));
    int n = static_cast<int>((stop ? stop : end) - from);
    if (toBlock) {
        // Without a stop byte the rest of the block is the value, and the
        // position goes one past the end so the next value fails.
        if (cram_block_append(reinterpret_cast<cram_block*>(out), from, n) != 0)
            return -1;
    } else {
        if (!stop || n > *count)
            return -1;
        std::memcpy(out, from, n);
    }
    // Steps over the stop byte too: for A B stop C at position 0, n is 2 and the next value starts
    // at 3.
    b->idx += n + 1;
    *count = n;
    return 0;
}

int byteArrayStopDecodeChar(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return byteArrayStopDecode(s, c, in, out, count, false);
}
int byteArrayStopDecodeBlock(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    return byteArrayStopDecode(s, c, in, out, count, true);
}

cram_codec* byteArrayStopDecodeInit(const unsigned char* data, int size, int kind, int version)
{
    Params p{data, data + size};
    int stop = p.byte();
    int32 id = 0;
    if (CRAM_MAJOR_VERS(version) == 1) {
        // CRAM 1.x keeps the content id in 4 little-endian bytes.
        if (p.end - p.cp >= 4) {
            id = static_cast<int32>(loadLE32(p.cp));
            p.cp += 4;
        } else {
            p.ok = false;
        }
    } else {
        id = p.itf8();
    }
    if (!p.done()) {
        cram_report(nullptr, "Malformed byte_array_stop header stream\n");
        return nullptr;
    }
    cram_codec* c = newCodec(E_BYTE_ARRAY_STOP);
    if (!c)
        return nullptr;
    c->free = freePlain;
    c->byte_array_stop.stop = static_cast<unsigned char>(stop);
    c->byte_array_stop.content_id = id;
    c->decode = kind == VALUE_BYTE_BLOCK ? byteArrayStopDecodeBlock : byteArrayStopDecodeChar;
    return c;
}

// GOLOMB and GOLOMB_RICE have names and are known to cram_codec_to_id, but end in the default case
// here and give null.
cram_codec* decoderFrom(int codec, const unsigned char* data, int size, int kind, int version)
{
    switch (codec) {
    case E_EXTERNAL:
        return externalDecodeInit(data, size, kind, version);
    case E_HUFFMAN:
        return huffmanDecodeInit(data, size, kind, version);
    case E_BYTE_ARRAY_LEN:
        return byteArrayLenDecodeInit(data, size, kind, version);
    case E_BYTE_ARRAY_STOP:
        return byteArrayStopDecodeInit(data, size, kind, version);
    case E_BETA:
        return betaDecodeInit(data, size, kind, version);
    case E_SUBEXP:
        return subexpDecodeInit(data, size, kind, version);
    case E_GAMMA:
        return gammaDecodeInit(data, size, kind, version);
    default:
        cram_report(nullptr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
        return nullptr;
    }
}

// ---- Encoders

[[noreturn]] void noEncoder(int codec)
{
    std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
    std::abort();
}

int externalEncodeInt(cram_slice*, cram_codec* c, char* in, int count)
{
    const int32* v = reinterpret_cast<const int32*>(in);
    for (int i = 0; i < count; i++)
        if (itf8_append(c->out, v[i]) < 0)
            return -1;
    return 0;
}

int externalEncodeChar(cram_slice*, cram_codec* c, char* in, int count)
{
    return cram_block_append(c->out, in, count) == 0 ? 0 : -1;
}

// The prefix, the codec id, the parameter length, then the parameters.
int storeHead(cram_block* b, const char* prefix, int codec, int paramLen)
{
    // The start is kept so the bytes written, prefix included, can be returned; the stores add
    // their parameters to it for the total.
    int before = static_cast<int>(b->byte);
    if (prefix && cram_block_append(b, prefix, std::strlen(prefix)) != 0)
        return -1;
    if (itf8_append(b, codec) < 0 || itf8_append(b, paramLen) < 0)
        return -1;
    return static_cast<int>(b->byte) - before;
}

int externalStore(cram_codec* c, cram_block* b, const char* prefix, int)
{
    int h = storeHead(b, prefix, E_EXTERNAL, itf8_size(c->external.content_id));
    if (h < 0)
        return -1;
    int n = itf8_append(b, c->external.content_id);
    return n < 0 ? -1 : h + n;
}

cram_codec* externalEncodeInit(cram_stats*, int kind, void* dat, int)
{
    cram_codec* c = newCodec(E_EXTERNAL);
    if (!c)
        return nullptr;
    c->free = freePlain;
    if (kind == VALUE_INT || kind == VALUE_LONG)
        c->encode = externalEncodeInt;
    else if (kind == VALUE_BYTE || kind == VALUE_BYTE_ARRAY)
        c->encode = externalEncodeChar;
    else
        noEncoder(E_EXTERNAL);
    c->store = externalStore;
    // The content id travels inside the pointer value itself; `dat` is not dereferenced, unlike in
    // the BETA and BYTE_ARRAY_STOP inits.
    c->external.content_id = static_cast<int32>(reinterpret_cast<intptr_t>(dat));
    return c;
}

// HUFFMAN

void freeEHuffman(cram_codec* c)
{
    std::free(c->e_huffman.codes);
    std::free(c);
}

inline int huffmanEntry(const cram_codec* c, int32 sym)
{
    // The index is shifted by one so that -1 has slot 0 and 127 slot 128. A symbol in this range
    // without a code has -1 there; others are searched for one by one.
    if (sym >= -1 && sym < 128) {
        int i = c->e_huffman.code_index[sym + 1];
        if (i >= 0)
            assert(c->e_huffman.codes[i].symbol == sym);
        return i;
    }
    for (int i = 0; i < c->e_huffman.nvals; i++)
        if (c->e_huffman.codes[i].symbol == sym)
            return i;
    return -1;
}

int huffmanEncodeValue(cram_codec* c, int32 sym)
{
    int i = huffmanEntry(c, sym);
    if (i < 0)
        return -1;
    const cram_huffman_code& e = c->e_huffman.codes[i];
    return e.len ? cram_put_bits(c->out, e.code, e.len) : 0;
}

int huffmanEncodeInt(cram_slice*, cram_codec* c, char* in, int count)
{
    const int32* v = reinterpret_cast<const int32*>(in);
    // Each call returns 0 or -1, so or-ing keeps a failure; the remaining values are still tried.
    int r = 0;
    for (int i = 0; i < count; i++)
        r |= huffmanEncodeValue(c, v[i]);
    return r;
}

int huffmanEncodeChar(cram_slice*, cram_codec* c, char* in, int count)
{
    int r = 0;
    // Bytes count as 0 to 255, the way the symbols have to appear in the statistics, so values
    // from 128 on take the search in huffmanEntry.
    for (int i = 0; i < count; i++)
        r |= huffmanEncodeValue(c, static_cast<unsigned char>(in[i]));
    return r;
}

int huffmanStore(cram_codec* c, cram_block* b, const char* prefix, int)
{
    const cram_huffman_code* codes = c->e_huffman.codes;
    int n = c->e_huffman.nvals;
    int len = 2 * itf8_size(n);
    for (int i = 0; i < n; i++)
        len += itf8_size(codes[i].symbol) + itf8_size(codes[i].len);
    int h = storeHead(b, prefix, E_HUFFMAN, len);
    if (h < 0 || itf8_append(b, n) < 0)
        return -1;
    for (int i = 0; i < n; i++)
        if (itf8_append(b, codes[i].symbol) < 0)
            return -1;
    if (itf8_append(b, n) < 0)
        return -1;
    for (int i = 0; i < n; i++)
        if (itf8_append(b, codes[i].len) < 0)
            return -1;
    return h + len;
}

cram_codec* huffmanEncodeInit(cram_stats* st, int kind, void*, int)
{
    std::vector<std::pair<int32, int32>> vals;
    if (st)
        cram_stats_list(st, &vals);
    int n = static_cast<int>(vals.size());
    assert(n > 0);
    for (const auto& v : vals)
        assert(v.second > 0);
    (void)n;

    // The tree: leaves in list order, then the joined nodes; the two
    // lightest live nodes (lowest index on ties) are joined until one is left.
    struct Node {
        int64 weight;
        int parent;
        bool live;
    };
    // n leaves need n - 1 joined nodes, so 2n entries are enough and the vector does not grow.
    std::vector<Node> nodes(2 * vals.size());
    size_t count = vals.size();
    for (size_t i = 0; i < count; i++)
        nodes[i] = {vals[i].second, -1, true};
    // Weights 5, 1, 1, 2: nodes 1 and 2 join as node 4 (weight 2), nodes 3 and 4 as node 5 (4),
    // nodes 5 and 0 as node 6 (9). The depths, and so the code lengths, are 1, 3, 3, 2.
    for (;;) {
        int a = -1, b = -1;
        for (size_t i = 0; i < count; i++)
            if (nodes[i].live && (a < 0 || nodes[i].weight < nodes[a].weight))
                a = static_cast<int>(i);
        for (size_t i = 0; i < count; i++)
            if (nodes[i].live && static_cast<int>(i) != a && (b < 0 || nodes[i].weight < nodes[b].weight))
                b = static_cast<int>(i);
        // One live node left is the root. A single value starts out that way, is not joined, and
        // gets length 0.
        if (b < 0)
            break;
        nodes[count] = {nodes[a].weight + nodes[b].weight, -1, true};
        nodes[a].parent = nodes[b].parent = static_cast<int>(count);
        nodes[a].live = nodes[b].live = false;
        count++;
    }

    cram_codec* c = newCodec(E_HUFFMAN);
    if (!c)
        return nullptr;
    c->free = freeEHuffman;
    c->e_huffman.nvals = static_cast<int32>(vals.size());
    c->e_huffman.codes = static_cast<cram_huffman_code*>(std::calloc(vals.size(), sizeof(cram_huffman_code)));
    if (!c->e_huffman.codes) {
        std::free(c);
        return nullptr;
    }
    cram_huffman_code* codes = c->e_huffman.codes;
    for (size_t i = 0; i < vals.size(); i++) {
        int len = 0;
        for (int p = nodes[i].parent; p >= 0; p = nodes[p].parent)
            len++;
        codes[i].symbol = vals[i].first;
        codes[i].len = len;
    }
    // Sorting comes before the codes are assigned and before the index is filled, as the index
    // holds positions in this table.
    std::sort(codes, codes + vals.size(), byLenThenSymbol);
    assignCodes(codes, static_cast<int>(vals.size()));
    for (int& i : c->e_huffman.code_index)
        i = -1;
    for (size_t i = 0; i < vals.size(); i++)
        if (codes[i].symbol >= -1 && codes[i].symbol < 128)
            c->e_huffman.code_index[codes[i].symbol + 1] = static_cast<int32>(i);
    c->encode = kind == VALUE_BYTE || kind == VALUE_BYTE_ARRAY ? huffmanEncodeChar : huffmanEncodeInt;
    c->store = huffmanStore;
    return c;
}

// BETA

int betaEncodeInt(cram_slice*, cram_codec* c, char* in, int count)
{
    // Adding the offset, which is minus the smallest value, makes the stored numbers start at 0;
    // unsigned arithmetic wraps instead of overflowing.
    const int32* v = reinterpret_cast<const int32*>(in);
    int r = 0;
    for (int i = 0; i < count; i++)
        r |= cram_put_bits(c->out, static_cast<uint32>(v[i]) + static_cast<uint32>(c->beta.offset), c->beta.nbits);
    return r;
}

int betaEncodeChar(cram_slice*, cram_codec* c, char* in, int count)
{
    int r = 0;
    for (int i = 0; i < count; i++)
        r |= cram_put_bits(c->out, static_cast<unsigned char>(in[i]) + static_cast<uint32>(c->beta.offset),
                           c->beta.nbits);
    return r;
}

int betaStore(cram_codec* c, cram_block* b, const char* prefix, int)
{
    int len = itf8_size(c->beta.offset) + itf8_size(c->beta.nbits);
    int h = storeHead(b, prefix, E_BETA, len);
    if (h < 0 || itf8_append(b, c->beta.offset) < 0 || itf8_append(b, c->beta.nbits) < 0)
        return -1;
    return h + len;
}

cram_codec* betaEncodeInit(cram_stats* st, int kind, void* dat, int)
{
    int32 minVal, maxVal;
    // A given pair of smallest and largest value takes precedence over the statistics. Values
    // outside it may not fit the width computed below.
    if (dat) {
        minVal = static_cast<int32*>(dat)[0];
        maxVal = static_cast<int32*>(dat)[1];
    } else {
        std::vector<std::pair<int32, int32>> vals;
        cram_stats_list(st, &vals);
        minVal = INT32_MAX;
        maxVal = INT32_MIN;
        for (const auto& v : vals) {
            minVal = std::min(minVal, v.first);
            maxVal = std::max(maxVal, v.first);
        }
    }
    assert(maxVal >= minVal);
    cram_codec* c = newCodec(E_BETA);
    if (!c)
        return nullptr;
    c->free = freePlain;
    // Negated as unsigned, because -INT32_MIN does not fit an int32.
    c->beta.offset = static_cast<int32>(0u - static_cast<uint32>(minVal));
    uint32 range = static_cast<uint32>(maxVal) - static_cast<uint32>(minVal);
    int nbits = 0;
    // The smallest width that holds the range: 5 to 12 has range 7 and needs 3 bits, a constant
    // series needs 0. The test of nbits comes first because shifting by 32 is undefined.
    while (nbits < 32 && (range >> nbits))
        nbits++;
    c->beta.nbits = nbits;
    c->encode = kind == VALUE_BYTE || kind == VALUE_BYTE_ARRAY ? betaEncodeChar : betaEncodeInt;
    c->store = betaStore;
    return c;
}

// BYTE_ARRAY_STOP

int byteArrayStopEncode(cram_slice*, cram_codec* c, char* in, int count)
{
    // The value must not contain the stop byte itself, as the decoder ends at the first one it
    // meets.
    if (cram_block_append(c->out, in, count) != 0)
        return -1;
    return cram_block_append(c->out, &c->byte_array_stop.stop, 1) == 0 ? 0 : -1;
}

int byteArrayStopStore(cram_codec* c, cram_block* b, const char* prefix, int version)
{
    bool v1 = CRAM_MAJOR_VERS(version) == 1;
    int len = 1 + (v1 ? 4 : itf8_size(c->byte_array_stop.content_id));
    int before = static_cast<int>(b->byte);
    // The length is at most 6 here, and ITF8 writes a number below 128 as that one byte, so it can
    // be placed directly.
    unsigned char head[2] = {static_cast<unsigned char>(len), c->byte_array_stop.stop};
    if ((prefix && cram_block_append(b, prefix, std::strlen(prefix)) != 0) || itf8_append(b, E_BYTE_ARRAY_STOP) < 0 ||
        cram_block_append(b, head, 2) != 0)
        return -1;
    if (v1) {
        unsigned char id[4];
        storeLE32(id, static_cast<uint32>(c->byte_array_stop.content_id));
        if (cram_block_append(b, id, 4) != 0)
            return -1;
    } else if (itf8_append(b, c->byte_array_stop.content_id) < 0) {
        return -1;
    }
    return static_cast<int>(b->byte) - before;
}

cram_codec* byteArrayStopEncodeInit(cram_stats*, int, void* dat, int)
{
    cram_codec* c = newCodec(E_BYTE_ARRAY_STOP);
    if (!c)
        return nullptr;
    c->free = freePlain;
    // `dat` points to two int32, the stop byte and the content id; null stands for 0 and 0.
    const int32* p = static_cast<const int32*>(dat);
    c->byte_array_stop.stop = static_cast<unsigned char>(p ? p[0] : 0);
    c->byte_array_stop.content_id = p ? p[1] : 0;
    c->encode = byteArrayStopEncode;
    c->store = byteArrayStopStore;
    return c;
}

// BYTE_ARRAY_LEN

void freeEByteArrayLen(cram_codec* c)
{
    cram_codec* a = c->e_byte_array_len.len_codec;
    cram_codec* b = c->e_byte_array_len.value_codec;
    if (a)
        a->free(a);
    if (b)
        b->free(b);
    std::free(c);
}

// Writes through the nested codecs' own `out` blocks; this codec's `out` is not used, so the
// caller has to set theirs.
int byteArrayLenEncode(cram_slice* s, cram_codec* c, char* in, int count)
{
    int32 len = count;
    cram_codec* lc = c->e_byte_array_len.len_codec;
    cram_codec* vc = c->e_byte_array_len.value_codec;
    int r = lc->encode(s, lc, reinterpret_cast<char*>(&len), 1);
    r |= vc->encode(s, vc, in, count);
    return r;
}

int byteArrayLenStore(cram_codec* c, cram_block* b, const char* prefix, int version)
{
    cram_codec* lc = c->e_byte_array_len.len_codec;
    cram_codec* vc = c->e_byte_array_len.value_codec;
    // The nested stores go to a scratch block first: their total length
    // precedes them.
    cram_block* tmp = cram_new_block(0, 0);
    if (!tmp)
        return -1;
    int n1 = lc->store(lc, tmp, nullptr, version);
    int n2 = n1 < 0 ? -1 : vc->store(vc, tmp, nullptr, version);
    int r = -1;
    if (n2 >= 0) {
        int h = storeHead(b, prefix, E_BYTE_ARRAY_LEN, n1 + n2);
        if (h >= 0 && cram_block_append(b, tmp->data, tmp->byte) == 0)
            r = h + n1 + n2;
    }
    cram_free_block(tmp);
    return r;
}

cram_codec* encoderFrom(int codec, cram_stats* st, int kind, void* dat, int version);

cram_codec* byteArrayLenEncodeInit(cram_stats*, int, void* dat, int version)
{
    cram_codec* c = newCodec(E_BYTE_ARRAY_LEN);
    if (!c)
        return nullptr;
    c->free = freeEByteArrayLen;
    cram_byte_array_len_params* p = static_cast<cram_byte_array_len_params*>(dat);
    c->e_byte_array_len.p = *p;
    // The nested encoders get null statistics, so their settings come from len_dat and val_dat
    // alone; HUFFMAN, which builds its codes from statistics, cannot be used here.
    c->e_byte_array_len.len_codec = encoderFrom(p->len_encoding, nullptr, VALUE_INT, p->len_dat, version);
    c->e_byte_array_len.value_codec = encoderFrom(p->val_encoding, nullptr, VALUE_BYTE_ARRAY, p->val_dat, version);
    if (!c->e_byte_array_len.len_codec || !c->e_byte_array_len.value_codec) {
        freeEByteArrayLen(c);
        return nullptr;
    }
    c->encode = byteArrayLenEncode;
    c->store = byteArrayLenStore;
    return c;
}

// SUBEXP and GAMMA can be decoded but not written; asking for them aborts in noEncoder.
cram_codec* encoderFrom(int codec, cram_stats* st, int kind, void* dat, int version)
{
    switch (codec) {
    case E_EXTERNAL:
        return externalEncodeInit(st, kind, dat, version);
    case E_HUFFMAN:
        return huffmanEncodeInit(st, kind, dat, version);
    case E_BYTE_ARRAY_LEN:
        return byteArrayLenEncodeInit(st, kind, dat, version);
    case E_BYTE_ARRAY_STOP:
        return byteArrayStopEncodeInit(st, kind, dat, version);
    case E_BETA:
        return betaEncodeInit(st, kind, dat, version);
    default:
        noEncoder(codec);
    }
}

}  // namespace

const char* cram_encoding_name(int codec)
{
    return codec >= 0 && codec <= 9 ? encodingNames[codec] : "(unknown)";
}

cram_codec* cram_decoder_init(int codec, const char* data, int size, int kind, int version)
{
    if (size < 0)
        return nullptr;
    return decoderFrom(codec, reinterpret_cast<const unsigned char*>(data), size, kind, version);
}

cram_codec* cram_encoder_init(int codec, cram_stats* st, int kind, void* dat, int version)
{
    // Statistics without a value leave nothing to encode, so there is no codec; a null `st` is
    // allowed and leaves the settings to `dat`.
    if (st && !st->nvals)
        return nullptr;
    cram_codec* c = encoderFrom(codec, st, kind, dat, version);
    // The block to write to is the caller's to set before the first encode call.
    if (c)
        c->out = nullptr;
    return c;
}

// Tells where a codec reads from: a content id for an external block, -1 for the core block's
// bits, -2 when no data is needed. For BYTE_ARRAY_LEN the return describes the length codec and
// id2 the value codec; for other codecs id2 gets -2.
int cram_codec_to_id(cram_codec* c, int* id2)
{
    int id = -2, second = -2;
    switch (c->codec) {
    case E_EXTERNAL:
        id = c->external.content_id;
        break;
    case E_BYTE_ARRAY_STOP:
        id = c->byte_array_stop.content_id;
        break;
    case E_HUFFMAN:
        // A lone symbol has length 0 and takes no bits, so the core block is not needed.
        id = c->huffman.ncodes == 1 ? -2 : -1;
        break;
    case E_BETA:
    case E_SUBEXP:
    case E_GAMMA:
    case E_GOLOMB:
    case E_GOLOMB_RICE:
        id = -1;
        break;
    case E_NULL:
        id = -2;
        break;
    case E_BYTE_ARRAY_LEN:
        id = cram_codec_to_id(c->byte_array_len.len_codec, nullptr);
        second = cram_codec_to_id(c->byte_array_len.value_codec, nullptr);
        break;
    default:
        cram_report(nullptr, "Unknown codec type %d\n", c->codec);
        id = -1;
        break;
    }
    if (id2)
        *id2 = second;
    return id;
}

int cram_put_bits(cram_block* b, uint32 val, int nbits)
{
    // From any bit position 32 bits reach at most byte + 4, the last index the loop below clears
    // or fills, so that index has to lie inside the buffer.
    if (b->byte + 4 >= b->alloc) {
        uint64 grow = b->byte == 0 ? 1024 : b->alloc * 2;
        while (b->byte + 4 >= grow)
            grow *= 2;
        // Four bytes beyond `alloc`, so a value never needs a second check.
        void* p = std::realloc(b->data, grow + 4);
        if (!p)
            return -1;
        b->data = static_cast<unsigned char*>(p);
        // Bits are or-ed in, so a byte has to be 0 beforehand. The loop clears each further byte
        // as it enters it, which leaves the first one of a new buffer to be cleared here.
        if (b->byte == 0 && b->bit == 7)
            b->data[0] = 0;
        b->alloc = grow;
    }
    // Highest bit first, as getBits reads them: 5 in 3 bits at the start of a byte gives 10100000.
    // Bits of val above nbits are ignored.
    for (int i = nbits - 1; i >= 0; i--) {
        if ((val >> i) & 1)
            b->data[b->byte] |= static_cast<unsigned char>(1 << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            b->data[++b->byte] = 0;
        }
    }
    return 0;
}
