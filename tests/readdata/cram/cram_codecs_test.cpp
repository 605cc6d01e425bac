// Value statistics and the data-series codecs: the codec choice table,
// Huffman construction, round trips of every codec and value kind, gamma
// and sub-exponential codes from a Python model, the parameters of peer
// files, and rejected parameters.

#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cramkit.h"

namespace {

using Bytes = std::string;

struct CodecDeleter {
    // Frees a codec through its own free member, so one pointer type can hold encoders and
    // decoders of different kinds. Tests compare a CodecPtr with null to see whether an init call
    // refused its input.
    void operator()(cram_codec* c) const
    {
        if (c)
            c->free(c);
    }
};
using CodecPtr = std::unique_ptr<cram_codec, CodecDeleter>;
struct StatsDeleter {
    void operator()(cram_stats* s) const { cram_stats_free(s); }
};
using StatsPtr = std::unique_ptr<cram_stats, StatsDeleter>;
struct BlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockDeleter>;

constexpr int V30 = 3 << 8;

// Adds the values one at a time, so a repeated value raises the sample count but not the count of
// distinct values. The codec choice depends on both.
StatsPtr statsOf(const std::vector<int32>& values)
{
    StatsPtr st(cram_stats_create());
    for (int32 v : values)
        cram_stats_add(st.get(), v);
    return st;
}

// The parameters a codec stores, without the codec id and length.
Bytes storedParams(cram_codec* c, int version = V30, int* id = nullptr)
{
    // The block starts empty, so after the store its byte position is the whole stored size and
    // must equal the count that store returns.
    BlockPtr b(cram_new_block(COMPRESSION_HEADER, 0));
    int n = c->store(c, b.get(), nullptr, version);
    EXPECT_EQ(n, int(b->byte));
    int32 codec, len;
    // The stored form is the codec id, the parameter length and then the parameters, the first two
    // as ITF8 integers. For a HUFFMAN set of 4 parameter bytes a = 1, l = 1, len = 4 and n = 6;
    // the result is the last 4 bytes.
    int a = itf8_get(b->data, &codec);
    int l = itf8_get(b->data + a, &len);
    EXPECT_EQ(a + l + len, n);
    if (id)
        *id = codec;
    return Bytes(reinterpret_cast<char*>(b->data) + a + l, len);
}

// Builds a decoder from the bytes the encoder stores, with the codec id read back from those bytes
// too. The kind need not be the encoder's: a byte encoder's parameters can serve a byte-block
// decoder.
CodecPtr decoderFrom(cram_codec* enc, int kind, int version = V30)
{
    int id;
    Bytes p = storedParams(enc, version, &id);
    return CodecPtr(cram_decoder_init(id, p.data(), static_cast<int>(p.size()), kind, version));
}

// A slice whose blocks are the given ones (looked up by scanning).
struct TestSlice {
    cram_slice_header hdr{};
    std::vector<cram_block*> blocks;
    // Holds raw pointers into hdr, blocks and byId of this same object, so a TestSlice must stay
    // where it was built and must not be copied. The blocks themselves belong to the caller and
    // have to outlive it.
    cram_slice s{};
    std::vector<cram_block*> byId;

    explicit TestSlice(std::vector<cram_block*> bs, bool table = false) : blocks(std::move(bs))
    {
        hdr.num_blocks = static_cast<int32>(blocks.size());
        s.hdr = &hdr;
        s.block = blocks.data();
        if (table) {
            // The table is indexed directly by content id, so with table set every block needs an
            // id from 0 to 1023. Without it block_by_id stays null and a decoder has to search the
            // block list.
            byId.assign(1024, nullptr);
            for (cram_block* b : blocks)
                byId[b->content_id] = b;
            s.block_by_id = byId.data();
        }
    }
};

// Turns an encoder's output block into one a decoder reads.
void finishForReading(cram_block* b, int type, int id)
{
    b->content_type = type;
    b->content_id = id;
    // Bit 7 means that no bit of the current byte is used yet; any other value means a started
    // byte that has to be counted. Three full bytes and two more bits leave byte = 3 and bit = 5,
    // which gives a size of 4. The size must be taken before the position is reset below.
    b->uncomp_size = b->comp_size = static_cast<int32>(b->byte + (b->bit != 7));
    b->byte = 0;
    // Bit codecs read from byte and bit, EXTERNAL data is read from idx. Both positions go back to
    // the start, so the block suits either sort of decoder.
    b->bit = 7;
    b->idx = 0;
}

// Clears the report first, so the text returned comes from fn alone; an empty string means fn
// reported nothing. The text is copied into the result before a later call can change it.
std::string reportOf(const std::function<void()>& fn)
{
    cram_clear_report();
    fn();
    return cram_last_report();
}

}  // namespace

TEST(CramStats, CodecChoiceTable)
{
    struct Case {
        const char* name;
        std::vector<int32> values;
        int codec;
        int nvals;
    };
    std::vector<Case> cases;
    // With a single distinct value the choice is HUFFMAN even for 300 samples, although the
    // 257-sample case below shows three values going to EXTERNAL.
    cases.push_back({"5 x 300", std::vector<int32>(300, 5), E_HUFFMAN, 1});
    std::vector<int32> v300(300), v220(220);
    for (int i = 0; i < 300; i++)
        v300[i] = i;
    for (int i = 0; i < 220; i++)
        v220[i] = i;
    cases.push_back({"0..299", v300, E_EXTERNAL, 300});
    cases.push_back({"0..219", v220, E_BETA, 220});
    std::mt19937 rng(1);
    std::vector<int32> three257, three256;
    for (int i = 0; i < 257; i++)
        three257.push_back(std::vector<int32>{-5, 7, 100000}[rng() % 3]);
    // Dropping the last sample gives the same data with 256 samples. The pair pins the limit for a
    // small alphabet: 256 samples still choose HUFFMAN, 257 choose EXTERNAL.
    three256.assign(three257.begin(), three257.end() - 1);
    cases.push_back({"257 of 3", three257, E_EXTERNAL, 3});
    cases.push_back({"256 of 3", three256, E_HUFFMAN, 3});
    cases.push_back({"nothing", {}, E_HUFFMAN, 0});
    cram_fd fd;
    for (const Case& c : cases) {
        StatsPtr st = statsOf(c.values);
        EXPECT_EQ(cram_stats_encoding(&fd, st.get()), c.codec) << c.name;
        EXPECT_EQ(st->nvals, c.nvals) << c.name;
        // A HUFFMAN encoder is tried for every case, even where the statistics chose another
        // codec. It must come back null just for the empty statistics, for which the choice is
        // still HUFFMAN, so callers have to check the pointer.
        CodecPtr made(cram_encoder_init(E_HUFFMAN, st.get(), VALUE_INT, nullptr, V30));
        EXPECT_EQ(made != nullptr, c.nvals > 0) << c.name;
    }

    // Verbose 2 prints the range line.
    fd.verbose = 2;
    StatsPtr st = statsOf({3, 7, 7});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_stats_encoding(&fd, st.get()), E_HUFFMAN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Range = 3..7, nvals=2, ntot=3\n");
}

TEST(CramStats, OverflowValuesAndWithdrawals)
{
    // The values -1 and 5000 land in the overflow map while 3 does not. The map holds distinct
    // values, so the two samples of 5000 make one entry and its size is 2.
    StatsPtr st = statsOf({-1, 5000, 5000, 3});
    ASSERT_TRUE(st->overflow);
    EXPECT_EQ(st->overflow->size(), 2u);
    EXPECT_EQ(reportOf([&] { cram_stats_del(st.get(), 5000); }), "");
    EXPECT_EQ(reportOf([&] { cram_stats_del(st.get(), 5000); }), "");
    // Two samples of 5000 were added, so the third withdrawal finds none and reports it. The
    // failed call leaves the sample count alone: 4 added less 2 withdrawn is 2.
    EXPECT_EQ(reportOf([&] { cram_stats_del(st.get(), 5000); }), "Failed to remove val 5000 from cram_stats\n");
    EXPECT_EQ(st->nsamp, 2);
    // With 3 gone as well, -1 is the one value left. The choice and nvals must reflect what
    // remains, not what was once added.
    cram_stats_del(st.get(), 3);
    cram_fd fd;
    EXPECT_EQ(cram_stats_encoding(&fd, st.get()), E_HUFFMAN);
    EXPECT_EQ(st->nvals, 1);
}

namespace {

// Value -> (code as a bit string) of a HUFFMAN encoder.
std::map<int32, std::string> codeTable(const cram_codec* c)
{
    std::map<int32, std::string> out;
    for (int i = 0; i < c->e_huffman.nvals; i++) {
        const cram_huffman_code& e = c->e_huffman.codes[i];
        std::string bits;
        // Writes the code from its highest bit down, keeping leading zeros up to the code's
        // length: code 1 with length 2 becomes "01". A code of length 0 gives an empty string.
        for (int b = e.len - 1; b >= 0; b--)
            bits += (e.code >> b) & 1 ? '1' : '0';
        out[e.symbol] = bits;
    }
    return out;
}

CodecPtr huffmanFor(const std::vector<int32>& values, int kind = VALUE_INT)
{
    StatsPtr st = statsOf(values);
    cram_fd fd;
    // The chosen codec is ignored, so the result is a HUFFMAN encoder even for data that would go
    // to another codec. The statistics die on return; the encoder has to work without them from
    // then on.
    cram_stats_encoding(&fd, st.get());
    return CodecPtr(cram_encoder_init(E_HUFFMAN, st.get(), kind, nullptr, V30));
}

}  // namespace

TEST(CramHuffman, ConstructionTieBreaks)
{
    // With equal counts the lower symbols 1 and 2 are joined first, and the pair then joins 3.
    // That leaves 3 with one bit and the others with two; codes are handed out by length and then
    // by symbol, hence 0, 10, 11.
    CodecPtr a = huffmanFor({1, 2, 3});
    EXPECT_EQ(codeTable(a.get()), (std::map<int32, std::string>{{3, "0"}, {1, "10"}, {2, "11"}}));
    std::vector<int32> v;
    // Counts 5, 3, 3, 3: joining 11 and 12 gives 6, then 13 and 10 give 8, then the two pairs
    // meet. All four lengths are 2, so the codes simply follow symbol order.
    for (auto [sym, n] : {std::pair<int, int>{10, 5}, {11, 3}, {12, 3}, {13, 3}})
        v.insert(v.end(), n, sym);
    CodecPtr b = huffmanFor(v);
    EXPECT_EQ(codeTable(b.get()), (std::map<int32, std::string>{{10, "00"}, {11, "01"}, {12, "10"}, {13, "11"}}));
}

TEST(CramHuffman, SingleSymbol)
{
    CodecPtr enc = huffmanFor({42, 42, 42});
    ASSERT_TRUE(enc);
    EXPECT_EQ(codeTable(enc.get()), (std::map<int32, std::string>{{42, ""}}));
    BlockPtr out(cram_new_block(CORE, 0));
    enc->out = out.get();
    int32 vals[3] = {42, 42, 42};
    EXPECT_EQ(enc->encode(nullptr, enc.get(), reinterpret_cast<char*>(vals), 3), 0);
    EXPECT_EQ(out->byte, 0u);
    EXPECT_EQ(out->bit, 7) << "no bits written";
    // One symbol, 0x2a = 42, then one length, 0: the whole value lives in the parameters and the
    // data needs no bits.
    EXPECT_EQ(storedParams(enc.get()), Bytes("\x01\x2a\x01\x00", 4));

    CodecPtr dec = decoderFrom(enc.get(), VALUE_INT);
    ASSERT_TRUE(dec);
    // The answer -2 means that the codec needs no block at all. Elsewhere in these tests -1 stands
    // for the core block and a non-negative number for the content id of an external block.
    EXPECT_EQ(cram_codec_to_id(dec.get(), nullptr), -2);
    BlockPtr core(cram_new_block(CORE, 0));  // empty: nothing may be read
    int32 got[5] = {};
    int n = 5;
    // Three values were encoded but five are asked for. A code without bits has no end, so the
    // decoder gives as many copies as the caller wants.
    EXPECT_EQ(dec->decode(nullptr, dec.get(), core.get(), reinterpret_cast<char*>(got), &n), 0);
    for (int32 g : got)
        EXPECT_EQ(g, 42);
}

namespace {

// Encodes `values` with `enc` into one block, makes the decoder from the
// stored parameters, and decodes them all again.
template <class T>
std::vector<T> roundTrip(cram_codec* enc, const std::vector<T>& values, int kind, bool bitCodec, int id = 20)
{
    BlockPtr out(cram_new_block(EXTERNAL, id));
    enc->out = out.get();
    // Values go in one call at a time but come out in a single call below, so the encoder has to
    // carry its position in the block from call to call.
    for (const T& v : values)
        EXPECT_EQ(enc->encode(nullptr, enc, reinterpret_cast<char*>(const_cast<T*>(&v)), 1), 0);
    finishForReading(out.get(), bitCodec ? CORE : EXTERNAL, id);
    CodecPtr dec = decoderFrom(enc, kind);
    EXPECT_TRUE(dec);
    std::vector<T> got(values.size());
    // The result is still filled with zeros here, so the caller's comparison fails as well for
    // data that is not all zero, and the null decoder is never used.
    if (!dec)
        return got;
    // The EXTERNAL decoder has to find its block in the slice by content id, so the id given to
    // this function must be the one the encoder was made with.
    TestSlice s({out.get()});
    int n = static_cast<int>(values.size());
    EXPECT_EQ(dec->decode(&s.s, dec.get(), out.get(), reinterpret_cast<char*>(got.data()), &n), 0);
    // Nothing left: one more value fails.
    T extra;
    int one = 1;
    // Bit codecs are left out because the end of their data isn't exact: padding bits in the last
    // byte may decode as a value, and a code of zero bits never runs out.
    if (!bitCodec) {
        EXPECT_NE(dec->decode(&s.s, dec.get(), out.get(), reinterpret_cast<char*>(&extra), &one), 0);
    }
    return got;
}

std::vector<int32> seededInts(size_t n, uint32 seed, int32 lo, int32 hi)
{
    std::mt19937_64 rng(seed);
    std::vector<int32> v(n);
    // Worked out in 64 bits because the full int32 range spans 2^32 values, and hi - lo alone
    // would already overflow 32 bits. For -300..4000 the span is 4301, so the remainder 0..4300
    // reaches both ends.
    uint64 span = uint64(int64(hi) - lo) + 1;
    for (auto& x : v)
        x = static_cast<int32>(lo + int64(rng() % span));
    return v;
}

}  // namespace

TEST(CramCodecs, IntegerRoundTrips)
{
    const size_t N = 100000;
    // EXTERNAL, every sign and size.
    {
        // The parameter for EXTERNAL is the content id itself, carried in the pointer's value; it
        // is not an address. It matches the default id of roundTrip.
        CodecPtr enc(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, reinterpret_cast<void*>(intptr_t(20)), V30));
        std::vector<int32> v = seededInts(N, 1, INT32_MIN, INT32_MAX);
        EXPECT_TRUE(roundTrip(enc.get(), v, VALUE_INT, false) == v);
    }
    // HUFFMAN from statistics of a small alphabet.
    {
        std::vector<int32> v = seededInts(N, 2, -1, 40);
        CodecPtr enc = huffmanFor(v);
        EXPECT_TRUE(roundTrip(enc.get(), v, VALUE_INT, true) == v);
    }
    // BETA with min == max (no bits), over a range, and over all 32 bits.
    for (auto [lo, hi, bits] : {std::tuple<int32, int32, int>{7, 7, 0}, {-300, 4000, 13}, {INT32_MIN, INT32_MAX, 32}}) {
        std::vector<int32> v = seededInts(N, 3, lo, hi);
        // Random draws may miss the ends of the range, where a width one bit too small would show.
        // Adding lo and hi makes both certain. For -300..4000 the largest stored number is 4300,
        // which needs 13 bits since 2^12 is 4096.
        v.push_back(lo);
        v.push_back(hi);
        int32 range[2] = {lo, hi};
        CodecPtr enc(cram_encoder_init(E_BETA, nullptr, VALUE_INT, range, V30));
        EXPECT_EQ(enc->beta.nbits, bits);
        EXPECT_TRUE(roundTrip(enc.get(), v, VALUE_INT, true) == v) << lo << ".." << hi;
    }
    // BETA from statistics.
    {
        std::vector<int32> v = seededInts(200, 4, 1000, 1300);
        StatsPtr st = statsOf(v);
        cram_fd fd;
        cram_stats_encoding(&fd, st.get());
        CodecPtr enc(cram_encoder_init(E_BETA, st.get(), VALUE_INT, nullptr, V30));
        // The offset is added before a value is written, so the minimum becomes 0: with a minimum
        // of 1000 the offset is -1000 and 1300 is written as 300.
        EXPECT_EQ(enc->beta.offset, -*std::min_element(v.begin(), v.end()));
        EXPECT_TRUE(roundTrip(enc.get(), v, VALUE_INT, true) == v);
    }
}

TEST(CramCodecs, ByteRoundTrips)
{
    const size_t N = 100000;
    std::vector<int32> ints = seededInts(N, 5, 0, 255);
    // Where char is signed, numbers above 127 turn negative here, while the statistics and the
    // BETA range still hold 0..255. The byte-kind encoders therefore have to read each element as
    // unsigned.
    std::vector<char> bytes(ints.begin(), ints.end());
    CodecPtr ext(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, reinterpret_cast<void*>(intptr_t(20)), V30));
    EXPECT_TRUE(roundTrip(ext.get(), bytes, VALUE_BYTE, false) == bytes);
    CodecPtr huf = huffmanFor(ints, VALUE_BYTE);
    EXPECT_TRUE(roundTrip(huf.get(), bytes, VALUE_BYTE, true) == bytes);
    int32 range[2] = {0, 255};
    CodecPtr beta(cram_encoder_init(E_BETA, nullptr, VALUE_BYTE, range, V30));
    EXPECT_TRUE(roundTrip(beta.get(), bytes, VALUE_BYTE, true) == bytes);

    // HUFFMAN and BETA serving the byte-block kind append to the block.
    BlockPtr out(cram_new_block(CORE, 0));
    // The earlier round trip left out pointing at a block that no longer exists, so the encoder
    // needs a new one before it is used again.
    huf->out = out.get();
    ASSERT_EQ(huf->encode(nullptr, huf.get(), bytes.data(), 1000), 0);
    finishForReading(out.get(), CORE, 0);
    CodecPtr dec = decoderFrom(huf.get(), VALUE_BYTE_BLOCK);
    BlockPtr sink(cram_new_block(EXTERNAL, 0));
    int n = 1000;
    // For the byte-block kind the output argument is a cram_block passed as a char pointer. The
    // decoded bytes are appended to it, and its byte position tells how many arrived.
    ASSERT_EQ(dec->decode(nullptr, dec.get(), out.get(), reinterpret_cast<char*>(sink.get()), &n), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(sink->data), sink->byte), Bytes(bytes.data(), 1000));
}

namespace {

std::vector<Bytes> seededArrays(size_t n, uint32 seed, char avoid)
{
    std::mt19937 rng(seed);
    std::vector<Bytes> v(n);
    for (auto& s : v) {
        // Lengths run from 0 to 39 with a good share of empty arrays. Callers rely on this limit:
        // the values fit their 64-byte buffers and the length range 0..63.
        size_t len = rng() % 5 == 0 ? 0 : rng() % 40;
        for (size_t i = 0; i < len; i++) {
            char c = static_cast<char>(rng());
            // The avoided byte must not occur inside a value; as a stop byte it would split the
            // value in two when read back.
            s += c == avoid ? 'x' : c;
        }
    }
    return v;
}

}  // namespace

TEST(CramCodecs, ByteArrayStopRoundTrip)
{
    std::vector<Bytes> values = seededArrays(100000, 6, '\t');
    int32 p[2] = {'\t', 30};
    CodecPtr enc(cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, p, V30));
    BlockPtr out(cram_new_block(EXTERNAL, 30));
    enc->out = out.get();
    for (const Bytes& v : values)
        ASSERT_EQ(enc->encode(nullptr, enc.get(), const_cast<char*>(v.data()), static_cast<int>(v.size())), 0);
    finishForReading(out.get(), EXTERNAL, 30);
    for (bool table : {false, true}) {
        for (int kind : {VALUE_BYTE_ARRAY, VALUE_BYTE_BLOCK}) {
            // The same block is decoded four times, by table or by scan and into a buffer or a
            // block, so each pass has to start from its first byte.
            out->idx = 0;
            CodecPtr dec = decoderFrom(enc.get(), kind);
            TestSlice s({out.get()}, table);
            char buf[64];
            BlockPtr sink(cram_new_block(EXTERNAL, 0));
            for (const Bytes& v : values) {
                // On the way in n is the room in the buffer, on the way out the length of the
                // value, so it is set again before each call.
                int n = sizeof buf;
                char* dst = kind == VALUE_BYTE_BLOCK ? reinterpret_cast<char*>(sink.get()) : buf;
                ASSERT_EQ(dec->decode(&s.s, dec.get(), nullptr, dst, &n), 0);
                ASSERT_EQ(n, int(v.size()));
                if (kind == VALUE_BYTE_ARRAY) {
                    ASSERT_EQ(Bytes(buf, n), v);
                }
            }
            int n = sizeof buf;
            EXPECT_NE(dec->decode(&s.s, dec.get(), nullptr, buf, &n), 0) << "past the last value";
        }
    }

    // A value longer than the caller's buffer fails instead of overflowing.
    out->idx = 0;
    CodecPtr dec = decoderFrom(enc.get(), VALUE_BYTE_ARRAY);
    TestSlice s({out.get()});
    // Finds the first value that can't fit into 3 bytes. The loop below decodes the ones before
    // it, which moves the read position to exactly that value.
    size_t first =
        std::find_if(values.begin(), values.end(), [](const Bytes& v) { return v.size() > 3; }) - values.begin();
    char small[3];
    for (size_t i = 0; i < first; i++) {
        int n = 3;
        char big[64];
        dec->decode(&s.s, dec.get(), nullptr, values[i].size() <= 3 ? small : big, &n);
    }
    int n = 3;
    EXPECT_EQ(dec->decode(&s.s, dec.get(), nullptr, small, &n), -1);

    // The byte-block kind without a final stop: the rest is the value,
    // and the next call fails.
    BlockPtr tail(cram_new_block(EXTERNAL, 31));
    cram_block_append(tail.get(), "ab\tcd", 5);
    finishForReading(tail.get(), EXTERNAL, 31);
    int32 q[2] = {'\t', 31};
    CodecPtr e2(cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, q, V30));
    CodecPtr d2 = decoderFrom(e2.get(), VALUE_BYTE_BLOCK);
    TestSlice s2({tail.get()});
    BlockPtr sink(cram_new_block(EXTERNAL, 0));
    // k goes in as 0 and the decode still succeeds: for the byte-block kind it does not limit the
    // size but just returns the length, 2 for "cd".
    int k = 0;
    EXPECT_EQ(d2->decode(&s2.s, d2.get(), nullptr, reinterpret_cast<char*>(sink.get()), &k), 0);
    EXPECT_EQ(d2->decode(&s2.s, d2.get(), nullptr, reinterpret_cast<char*>(sink.get()), &k), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(sink->data), sink->byte), "abcd");
    EXPECT_EQ(k, 2);
    EXPECT_EQ(d2->decode(&s2.s, d2.get(), nullptr, reinterpret_cast<char*>(sink.get()), &k), -1);
}

TEST(CramCodecs, ByteArrayLenRoundTrip)
{
    std::vector<Bytes> values = seededArrays(100000, 7, 0);
    int32 lenRange[2] = {0, 63};
    // A value is split between two codecs: its length goes through BETA, 6 bits for 0..63, and its
    // bytes through EXTERNAL with content id 40.
    cram_byte_array_len_params p{E_BETA, E_EXTERNAL, lenRange, reinterpret_cast<void*>(intptr_t(40))};
    CodecPtr enc(cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTE_ARRAY, &p, V30));
    BlockPtr core(cram_new_block(CORE, 0)), ext(cram_new_block(EXTERNAL, 40));
    // Each inner codec writes to its own out block, so both must be set before the first encode.
    enc->e_byte_array_len.len_codec->out = core.get();
    enc->e_byte_array_len.value_codec->out = ext.get();
    for (const Bytes& v : values)
        ASSERT_EQ(enc->encode(nullptr, enc.get(), const_cast<char*>(v.data()), static_cast<int>(v.size())), 0);
    finishForReading(core.get(), CORE, 0);
    finishForReading(ext.get(), EXTERNAL, 40);
    CodecPtr dec = decoderFrom(enc.get(), VALUE_BYTE_ARRAY);
    ASSERT_TRUE(dec);
    int id2;
    // Such a codec can depend on two blocks: the return value names the one for lengths, the core
    // block, and the second argument receives the one for the bytes.
    EXPECT_EQ(cram_codec_to_id(dec.get(), &id2), -1);
    EXPECT_EQ(id2, 40);
    TestSlice s({ext.get()});
    char buf[64];
    for (const Bytes& v : values) {
        int n = sizeof buf;
        ASSERT_EQ(dec->decode(&s.s, dec.get(), core.get(), buf, &n), 0);
        ASSERT_EQ(Bytes(buf, n), v);
    }
    // A length beyond the caller's room fails.
    core->byte = 0;
    core->bit = 7;
    ext->idx = 0;
    size_t first =
        std::find_if(values.begin(), values.end(), [](const Bytes& v) { return !v.empty(); }) - values.begin();
    for (size_t i = 0; i < first; i++) {
        int n = sizeof buf;
        dec->decode(&s.s, dec.get(), core.get(), buf, &n);
    }
    // The values skipped so far were empty, so the next one has at least one byte and no room to
    // go to.
    int n = 0;
    EXPECT_EQ(dec->decode(&s.s, dec.get(), core.get(), buf, &n), -1);
}

TEST(CramCodecs, GammaAndSubexpMatchThePythonModel)
{
    ScratchDir d;
    std::mt19937 rng(8);
    std::vector<int32> values(100000);
    std::string text;
    for (auto& v : values) {
        int bits = rng() % 31;
        // Draws the bit count first, so short and long codes are equally common. With bits = 3 and
        // low bits 5 the number is 8 | 5 = 13 and the value 12; the largest possible value is 2^31
        // - 2.
        v = static_cast<int32>((rng() & ((1u << bits) - 1)) | (1u << bits)) - 1;  // x - 1 >= 0
        text += std::to_string(v) + "\n";
    }
    writeWhole(d.path("values"), text);
    struct Case {
        // The model takes the same numbers as the stored parameters: the offset, 1, and for
        // sub-exponential codes also k. The offset is subtracted after decoding, which lets a
        // gamma code, whose smallest number is 1, carry 0.
        const char* args;
        int codec;
        Bytes params;
    } cases[] = {{"gamma 1", E_GAMMA, Bytes("\x01", 1)},
                 {"subexp 1 0", E_SUBEXP, Bytes("\x01\x00", 2)},
                 {"subexp 1 3", E_SUBEXP, Bytes("\x01\x03", 2)}};
    for (const Case& c : cases) {
        cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("bitcode_model.py") + " " + c.args + " " +
                    d.path("values") + " " + d.path("bits"));
        Bytes bits = readWhole(d.path("bits"));
        BlockPtr core(cram_new_block(CORE, 0));
        cram_block_append(core.get(), bits.data(), bits.size());
        finishForReading(core.get(), CORE, 0);
        core->uncomp_size = static_cast<int32>(bits.size());
        for (int kind : {VALUE_INT, VALUE_BYTE}) {
            core->byte = 0;
            core->bit = 7;
            CodecPtr dec(cram_decoder_init(c.codec, c.params.data(), static_cast<int>(c.params.size()), kind, V30));
            ASSERT_TRUE(dec) << c.args;
            EXPECT_EQ(cram_codec_to_id(dec.get(), nullptr), -1);
            int n = static_cast<int>(values.size());
            if (kind == VALUE_INT) {
                std::vector<int32> got(values.size());
                ASSERT_EQ(dec->decode(nullptr, dec.get(), core.get(), reinterpret_cast<char*>(got.data()), &n), 0);
                EXPECT_TRUE(got == values) << c.args;
            } else {
                std::vector<char> got(values.size());
                ASSERT_EQ(dec->decode(nullptr, dec.get(), core.get(), got.data(), &n), 0);
                // The byte kind keeps the low 8 bits of each number, so 300 = 0x12c is expected as
                // 0x2c = 44. It still has to read the full code to stay in step.
                for (size_t i = 0; i < values.size(); i++)
                    ASSERT_EQ(got[i], static_cast<char>(values[i])) << c.args << " " << i;
            }
        }
    }
    // A gamma prefix longer than 31 zeros fails instead of shifting past
    // 32 bits.
    BlockPtr zeros(cram_new_block(CORE, 0));
    cram_block_append(zeros.get(), Bytes(8, '\0').data(), 8);
    finishForReading(zeros.get(), CORE, 0);
    zeros->uncomp_size = 8;
    CodecPtr g(cram_decoder_init(E_GAMMA, "\x01", 1, VALUE_INT, V30));
    int32 v;
    int one = 1;
    EXPECT_EQ(g->decode(nullptr, g.get(), zeros.get(), reinterpret_cast<char*>(&v), &one), -1);
}

TEST(CramCodecs, RejectedParameters)
{
    // Among the rows without a note, the fourth HUFFMAN one has three symbols but states two
    // lengths, the EXTERNAL byte 0x80 announces a second byte that isn't there, and BYTE_ARRAY_LEN
    // states 5 parameter bytes with one left.
    struct Case {
        int codec;
        Bytes params;
        int version;
        const char* message;
    } cases[] = {
        {E_HUFFMAN, Bytes("\x01\x05\x01\x01", 4), V30, "Malformed huffman header stream\n"},  // one symbol, length 1
        {E_HUFFMAN, Bytes("\x02\x05\x06\x02\x01\x01\x00", 7), V30, "Malformed huffman header stream\n"},  // a byte left
        {E_HUFFMAN, Bytes("\x7f\x05", 2), V30, "Malformed huffman header stream\n"},  // count past the bytes
        {E_HUFFMAN, Bytes("\x03\x01\x02\x03\x02\x01\x01\x01", 8), V30, "Malformed huffman header stream\n"},
        {E_BYTE_ARRAY_STOP, Bytes("\x09\x01\x00\x00\x00\x00", 6), 1 << 8, "Malformed byte_array_stop header stream\n"},
        {E_BETA, Bytes("\x00\x21", 2), V30, "Malformed beta header stream\n"},                      // 33 bits
        {E_SUBEXP, Bytes("\x00\xff\xff\xff\xff\x0f", 6), V30, "Malformed subexp header stream\n"},  // k = -1
        {E_EXTERNAL, Bytes("\x80", 1), V30, "Malformed external header stream\n"},
        {E_GAMMA, Bytes("", 0), V30, "Malformed gamma header stream\n"},
        {E_BYTE_ARRAY_LEN, Bytes("\x01\x05\x01", 3), V30, "Malformed byte_array_len header stream\n"},
        {12, Bytes("\x01", 1), V30, "Unimplemented codec of type (unknown)\n"},
        {E_GOLOMB, Bytes("\x01\x01", 2), V30, "Unimplemented codec of type GOLOMB\n"},
    };
    for (const Case& c : cases) {
        cram_codec* made = nullptr;
        std::string msg = reportOf([&] {
            made = cram_decoder_init(c.codec, c.params.data(), static_cast<int>(c.params.size()), VALUE_INT, c.version);
        });
        EXPECT_FALSE(made) << c.message;
        EXPECT_EQ(msg, c.message);
        if (made)
            made->free(made);
    }
    // 1.x BYTE_ARRAY_STOP parameters of exactly 5 bytes are fine.
    CodecPtr ok(cram_decoder_init(E_BYTE_ARRAY_STOP, "\x09\x2a\x00\x00\x00", 5, VALUE_BYTE_ARRAY, 1 << 8));
    ASSERT_TRUE(ok);
    EXPECT_EQ(cram_codec_to_id(ok.get(), nullptr), 42);

    // Zero symbols: a codec with no values to give.
    CodecPtr none(cram_decoder_init(E_HUFFMAN, "\x00\x00", 2, VALUE_INT, V30));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->codec, E_NULL);
    EXPECT_EQ(cram_codec_to_id(none.get(), nullptr), -2);
    int32 v;
    int n = 1, zero = 0;
    EXPECT_EQ(none->decode(nullptr, none.get(), nullptr, reinterpret_cast<char*>(&v), &n), -1);
    // Asking for no values succeeds even here, so a series that is declared but never used does no
    // harm.
    EXPECT_EQ(none->decode(nullptr, none.get(), nullptr, reinterpret_cast<char*>(&v), &zero), 0);

    // An id above 9 in a codec object.
    cram_codec odd{};
    odd.codec = 10;
    EXPECT_EQ(reportOf([&] { EXPECT_EQ(cram_codec_to_id(&odd, nullptr), -1); }), "Unknown codec type 10\n");
}

TEST(CramCodecs, EveryParameterSetOfPeerFilesParses)
{
    // The value kind each data series is decoded as.
    auto kindOf = [](const std::string& key) {
        for (const char* k : {"BS", "BA", "FC", "QS", "TC"})
            if (key == k)
                return VALUE_BYTE;
        for (const char* k : {"BB", "IN", "SC", "QQ"})
            if (key == k)
                return VALUE_BYTE_ARRAY;
        return key == "RN" ? VALUE_BYTE_BLOCK : VALUE_INT;
    };
    std::vector<std::pair<std::string, int>> files;
    for (const auto& f : cramkit::files())
        files.emplace_back(cramkit::path(f.name), f.version == "3.0" ? V30 : f.version == "2.1" ? 0x201 : 0x200);
    files.emplace_back(cramkit::committed("picard_main.cram"), V30);
    files.emplace_back(cramkit::committed("picard_qual.cram"), V30);
    if (kitCasesHere({"sample.cram"}))
        files.emplace_back(cramkit::dataSmall("sample.cram"), V30);
    int sets = 0;
    std::set<int> codecs;
    for (const auto& [path, version] : files) {
        for (const auto& e : cramkit::dataSeries(path)) {
            Bytes params;
            // The parameters come as hex text, two digits a byte: "012a" gives the bytes 0x01 and
            // 0x2a.
            for (size_t i = 0; i + 1 < e.params.size(); i += 2)
                params += static_cast<char>(std::stoi(e.params.substr(i, 2), nullptr, 16));
            CodecPtr c(
                cram_decoder_init(e.codec, params.data(), static_cast<int>(params.size()), kindOf(e.key), version));
            EXPECT_TRUE(c) << path << " " << e.key << " codec " << e.codec << " " << e.params;
            sets++;
            codecs.insert(e.codec);
        }
    }
    // Guards against an empty pass: if the file list or the parser gave nothing, the loop above
    // would check nothing and still succeed.
    EXPECT_GT(sets, 100);
    EXPECT_TRUE(codecs.count(E_EXTERNAL) && codecs.count(E_HUFFMAN) && codecs.count(E_BYTE_ARRAY_LEN) &&
                codecs.count(E_BYTE_ARRAY_STOP));
}
