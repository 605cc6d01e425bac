// rANS order-0/1: agreement with the Python model in both directions, the
// blocks of peer files, the stream's documented edge cases, and rejection
// of inconsistent streams.

#include "readdata/cram/rANS_static.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "readdata/cram/cramkit.h"

namespace {

using Bytes = std::string;

// A stream or a decoded buffer as a string; empty optional as "none".
struct Result {
    bool ok = false;
    Bytes data;
};

Result compress(const Bytes& in, int order)
{
    unsigned n = 0;
    unsigned char* p = rans_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n, order);
    Result r;
    if (p) {
        r.ok = true;
        r.data.assign(reinterpret_cast<char*>(p), n);
        std::free(p);
    }
    return r;
}

Result uncompress(const Bytes& in)
{
    unsigned n = 12345;
    unsigned char* p = rans_uncompress(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n);
    Result r;
    if (p) {
        r.ok = true;
        r.data.assign(reinterpret_cast<char*>(p), n);
        std::free(p);
    } else {
        EXPECT_EQ(n, 12345u) << "the size is written only on success";
    }
    return r;
}

// The kinds of buffer the tests draw; each is seeded.
enum Kind {
    Uniform,
    Skewed,
    Repeated,
    AllOnce,
    QualWalk,
    ReadNames,
    Kinds
};
const char* kindName[] = {"uniform", "skewed", "repeated", "all256", "qualwalk", "readnames"};

Bytes makeBuffer(Kind kind, size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    switch (kind) {
    case Uniform:
        while (b.size() < n)
            b += static_cast<char>(rng());
        break;
    case Skewed: {
        std::geometric_distribution<int> g(0.3);
        while (b.size() < n)
            b += static_cast<char>('A' + std::min(g(rng), 60));
        break;
    }
    case Repeated:
        b.assign(n, static_cast<char>(rng()));
        break;
    case AllOnce: {
        Bytes all;
        for (int v = 0; v < 256; v++)
            all += static_cast<char>(v);
        while (b.size() < n) {
            std::shuffle(all.begin(), all.end(), rng);
            b += all;
        }
        break;
    }
    case QualWalk: {
        int q = 30;
        while (b.size() < n) {
            q = std::clamp(q + static_cast<int>(rng() % 5) - 2, 2, 41);
            b += static_cast<char>(q);
        }
        break;
    }
    case ReadNames:
        while (b.size() < n)
            b += "HX" + std::to_string(rng() % 8) + ":" + std::to_string(rng() % 4) + ":" +
                 std::to_string(10000 + b.size() / 31) + ":" + std::to_string(rng() % 30000) + '\0';
        break;
    default:
        break;
    }
    b.resize(n);
    return b;
}

// The buffers of the model comparison: every kind at sizes around the
// coder's boundaries (4-byte groups, quarters, table sizes), and two large.
std::vector<std::pair<std::string, Bytes>> modelBuffers()
{
    std::vector<std::pair<std::string, Bytes>> out;
    const size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 16, 17, 100, 255, 256, 257, 1000, 4095, 4096, 4097, 65537};
    unsigned seed = 1;
    for (int k = 0; k < Kinds; k++)
        for (size_t n : sizes)
            out.emplace_back(std::string(kindName[k]) + "/" + std::to_string(n),
                             makeBuffer(static_cast<Kind>(k), n, seed++));
    out.emplace_back("qualwalk/1MiB", makeBuffer(QualWalk, 1 << 20, 99));
    out.emplace_back("readnames/300000", makeBuffer(ReadNames, 300000, 98));
    return out;
}

// Writes each buffer and our two streams of it, lets the model decode ours
// and encode its own, then checks the model's streams byte for byte and
// decodes them with ours.
void checkAgainstModel(const std::vector<std::pair<std::string, Bytes>>& buffers)
{
    ScratchDir d;
    std::string list;
    std::vector<Bytes> ours0, ours1;
    for (size_t i = 0; i < buffers.size(); i++) {
        const Bytes& raw = buffers[i].second;
        Result o0 = compress(raw, 0), o1 = compress(raw, 1);
        ASSERT_TRUE(o0.ok && o1.ok) << buffers[i].first;
        std::string base = d.path("b" + std::to_string(i));
        writeWhole(base + ".raw", raw);
        writeWhole(base + ".o0", o0.data);
        writeWhole(base + ".o1", o1.data);
        list += base + ".raw " + base + ".o0 " + base + ".o1\n";
        ours0.push_back(o0.data);
        ours1.push_back(o1.data);
    }
    writeWhole(d.path("list"), list);
    std::string out = cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("rans_model.py") + " check " +
                                  d.path("list"));
    EXPECT_EQ(out, "");
    for (size_t i = 0; i < buffers.size(); i++) {
        std::string base = d.path("b" + std::to_string(i));
        Bytes m0 = readWhole(base + ".o0.model"), m1 = readWhole(base + ".o1.model");
        EXPECT_TRUE(m0 == ours0[i]) << "order-0 stream differs from the model's: " << buffers[i].first;
        EXPECT_TRUE(m1 == ours1[i]) << "order-1 stream differs from the model's: " << buffers[i].first;
        for (const Bytes* m : {&m0, &m1}) {
            Result r = uncompress(*m);
            EXPECT_TRUE(r.ok && r.data == buffers[i].second)
                << "cannot decode the model's stream of " << buffers[i].first;
        }
    }
}

// The symbol frequencies of an order-0 stream's table, read by the
// run-length rule.
std::map<int, int> orderZeroTable(const Bytes& s)
{
    std::map<int, int> freq;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + 9;
    int run = 0;
    int j = *p++;
    do {
        int f = *p++;
        if (f >= 128)
            f = (f & 127) << 8 | *p++;
        freq[j] = f;
        if (!run && *p == j + 1) {
            j = *p++;
            run = *p++;
        } else if (run) {
            run--;
            j++;
        } else {
            j = *p++;
        }
    } while (j);
    return freq;
}

}  // namespace

TEST(Rans, StreamsAgreeWithModelBothWays)
{
    checkAgainstModel(modelBuffers());
}

// Many rare symbols each raised to frequency 1 would leave the largest at
// 0 or below; the excess comes off the common symbols instead.
TEST(Rans, NormalisationWithManyRareSymbolsStaysValid)
{
    std::mt19937 rng(5);
    Bytes b;
    for (int i = 0; b.size() < (1u << 20) - 200; i++)
        b += static_cast<char>(i % 56);
    for (int v = 56; v < 256; v++)
        b += static_cast<char>(v);
    std::shuffle(b.begin(), b.end(), rng);
    Result o0 = compress(b, 0);
    ASSERT_TRUE(o0.ok);
    // Every present symbol keeps a frequency of at least 1 and the table
    // totals 4095: the 56 common symbols share 4095 - 200.
    std::map<int, int> freq = orderZeroTable(o0.data);
    ASSERT_EQ(freq.size(), 256u);
    int total = 0;
    for (auto [sym, f] : freq) {
        EXPECT_EQ(f == 1, sym >= 56) << sym << " " << f;
        total += f;
    }
    EXPECT_EQ(total, 4095);
    checkAgainstModel({{"56 common + 200 rare", b}});
}

TEST(Rans, RoundTripsTenThousandBuffers)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> logSize(0, std::log(double(1 << 20)));
    for (int i = 0; i < 10000; i++) {
        size_t n = static_cast<size_t>(std::exp(logSize(rng)));
        n = std::max<size_t>(1, i % 100 ? std::min<size_t>(n, 1 << 16) : n);
        Kind kind = static_cast<Kind>(i % Kinds);
        Bytes b = makeBuffer(kind, n, i);
        for (int order = 0; order < 2; order++) {
            Result c = compress(b, order);
            ASSERT_TRUE(c.ok) << kindName[kind] << " " << n;
            Result u = uncompress(c.data);
            ASSERT_TRUE(u.ok && u.data == b) << "round trip " << kindName[kind] << " size " << n << " order " << order;
        }
    }
}

TEST(Rans, EdgeCasesOfTheLayout)
{
    // 1 to 3 bytes with order 1 become order-0 streams.
    for (size_t n = 1; n <= 3; n++) {
        Result c = compress(makeBuffer(Uniform, n, 7), 1);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.data[0], 0) << n;
    }
    EXPECT_EQ(compress(makeBuffer(Uniform, 4, 7), 1).data[0], 1);

    // One repeated byte takes the whole 4095.
    Result rep = compress(Bytes(1000, 'q'), 0);
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.data.substr(9, 4), Bytes("q\x8f\xff\0", 4));
    Result repBack = uncompress(rep.data);
    EXPECT_TRUE(repBack.ok && repBack.data == Bytes(1000, 'q'));

    // All 256 values once: 16 each, byte 0 lowered to 15; symbol 0, then
    // symbol 1 opening a run that covers the other 254.
    Bytes all = makeBuffer(AllOnce, 256, 3);
    Result a = compress(all, 0);
    ASSERT_TRUE(a.ok);
    Bytes table = a.data.substr(9, 5 + 254 + 1);
    Bytes want("\x00\x0f\x01\xfe\x10", 5);
    want += Bytes(254, '\x10');
    want += '\0';
    EXPECT_EQ(table, want);

    // Header: bytes 1-4 the stream size - 9, bytes 5-8 the input size.
    for (const auto& buf : modelBuffers()) {
        for (int order = 0; order < 2; order++) {
            Result c = compress(buf.second, order);
            EXPECT_EQ(loadLE32(c.data.data() + 1), c.data.size() - 9) << buf.first;
            EXPECT_EQ(loadLE32(c.data.data() + 5), buf.second.size()) << buf.first;
            EXPECT_EQ(rans_uncompressed_size(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()),
                      int64(buf.second.size()));
        }
    }
}

namespace {

// A byte string from a literal that may hold NULs.
template <size_t N>
Bytes lit(const char (&s)[N])
{
    return Bytes(s, N - 1);
}

// A hand-made stream: order byte, then `body` (tables, states, bytes).
Bytes stream(int order, const Bytes& body, uint32 outSize)
{
    Bytes s(9, '\0');
    s[0] = static_cast<char>(order);
    storeLE32(&s[1], body.size());
    storeLE32(&s[5], outSize);
    return s + body;
}

// Four states at the coder's lower bound: with a symbol of frequency 4096
// the states never change and no renormalisation byte is needed.
Bytes lowStates()
{
    Bytes s(16, '\0');
    for (int k = 0; k < 4; k++)
        storeLE32(&s[4 * k], 1u << 23);
    return s;
}

}  // namespace

TEST(Rans, AcceptsFullOrder1ContextsAndStoredZero)
{
    // Context 0: 'A' with a stored 0 (4096); context 'A': 'A' with 4096.
    Bytes tables = lit("\x00"
                       "A\x00\x00"
                       "A"
                       "A\x00\x00"
                       "\x00");
    Result r = uncompress(stream(1, tables + lowStates(), 37));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, Bytes(37, 'A'));

    // The same context table spelled with 4096 is over the limit of one.
    Bytes over = lit("\x00"
                     "A\x90\x01\x00"
                     "A"
                     "A\x00\x00"
                     "\x00");
    EXPECT_FALSE(uncompress(stream(1, over + lowStates(), 37)).ok);
}

TEST(Rans, RejectsInconsistentStreams)
{
    std::vector<Bytes> valid;
    for (int order = 0; order < 2; order++) {
        valid.push_back(compress(makeBuffer(QualWalk, 3000, 11), order).data);
        valid.push_back(compress(makeBuffer(ReadNames, 517, 12), order).data);
        valid.push_back(compress(makeBuffer(AllOnce, 256, 13), order).data);
        valid.push_back(compress(Bytes(3, 'x'), order).data);
    }
    for (const Bytes& v : valid) {
        ASSERT_TRUE(uncompress(v).ok);
        // One byte short or long of the stated length.
        EXPECT_FALSE(uncompress(v.substr(0, v.size() - 1)).ok);
        EXPECT_FALSE(uncompress(v + '\0').ok);
        // Every proper prefix, as it is and with its header claiming the
        // cut length, so the decoder runs into the end of its input.
        for (size_t n = 0; n < v.size(); n++) {
            Bytes cut = v.substr(0, n);
            EXPECT_FALSE(uncompress(cut).ok) << n;
            if (n >= 9) {
                storeLE32(&cut[1], n - 9);
                EXPECT_FALSE(uncompress(cut).ok) << "prefix " << n << " of " << v.size();
            }
        }
    }

    // An order-0 table totalling 4096: 'A' and 'B' at 2048 each ('B' opens
    // a run of 0 after 'A').
    Bytes o0 = lit("A\x88\x00"
                   "B\x00\x88\x00"
                   "\x00");
    EXPECT_FALSE(uncompress(stream(0, o0 + lowStates(), 8)).ok);
    // At 2048 + 2047 it is accepted: states of 2^24 + slot step to 2^23 +
    // slot with no renormalisation byte.
    Bytes o0ok = lit("A\x88\x00"
                     "B\x00\x87\xff"
                     "\x00");
    Bytes states(16, '\0');
    for (int k = 0; k < 4; k++)
        storeLE32(&states[4 * k], k < 3 ? (1u << 24) + k : 4099u << 12 | 2048);
    Result ok0 = uncompress(stream(0, o0ok + states, 4));
    EXPECT_TRUE(ok0.ok && ok0.data == "AAAB") << ok0.data;

    // An order-1 stream reaching a context it stored no table for.
    Bytes noCtx = lit("\x00"
                      "A\x00\x00"
                      "\x00");
    EXPECT_FALSE(uncompress(stream(1, noCtx + lowStates(), 8)).ok);
    EXPECT_TRUE(uncompress(stream(1, noCtx + lowStates(), 1)).ok) << "context 0 alone serves 1 byte";

    // Wrong order bytes, and states below the coder's lower bound.
    Bytes orderTwo = valid[0];
    orderTwo[0] = 2;
    EXPECT_FALSE(uncompress(orderTwo).ok);
    Bytes lowState = stream(0, lit("A\x8f\xff\0") + Bytes(16, '\0'), 4);
    EXPECT_FALSE(uncompress(lowState).ok);
}

namespace {

// Decodes every rANS block of `cram` with ours (each must give its stated
// size) and has the model decode the same blocks, at most `modelBytes` of
// them, to the same bytes. Returns the decoded blocks by content id.
std::map<int, std::vector<Bytes>> checkPeerBlocks(const std::string& cram, size_t modelBytes = ~size_t(0))
{
    ScratchDir d;
    std::map<int, std::vector<Bytes>> byId;
    std::string list;
    size_t listed = 0;
    int rans = 0;
    for (const auto& b : cramkit::walkBlocks(cram, d.path("blocks"))) {
        // An empty block is left to the block layer, which never decodes it.
        if (b.method != 4 || b.rawSize == 0)
            continue;
        rans++;
        Result r = uncompress(readWhole(b.file));
        EXPECT_TRUE(r.ok) << cram << " container " << b.container << " block " << b.block;
        EXPECT_EQ(r.data.size(), size_t(b.rawSize)) << cram << " container " << b.container << " block " << b.block;
        writeWhole(b.file + ".ours", r.data);
        byId[b.contentId].push_back(r.data);
        if (listed + b.rawSize <= modelBytes) {
            list += b.file + " " + b.file + ".ours\n";
            listed += b.rawSize;
        }
    }
    EXPECT_GT(rans, 0) << cram << " has no rANS block";
    writeWhole(d.path("list"), list);
    EXPECT_EQ(cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("rans_model.py") + " same " +
                          d.path("list")),
              "");
    return byId;
}

// The Phred values of a SAM's QUAL column, in record order.
Bytes samQualities(const std::string& sam)
{
    return cramkit::sh("grep -v '^@' " + sam + " | cut -f11 | tr -d '\\n' | tr '!-~' '\\000-\\135'");
}

}  // namespace

TEST(RansPeer, EveryBlockOfSamtoolsFilesDecodes)
{
    for (const auto& f : cramkit::files()) {
        if (f.version != "3.0")
            continue;
        auto byId = checkPeerBlocks(cramkit::path(f.name));
        if (f.sam.rfind("qual_", 0) != 0)
            continue;
        // The quality series is the external block its data-series map names.
        int qsId = -1;
        for (const auto& e : cramkit::dataSeries(cramkit::path(f.name)))
            if (e.key == "QS" && e.codec == 1)
                qsId = std::stoi(e.params.substr(0, 2), nullptr, 16);
        ASSERT_GE(qsId, 0) << f.name;
        Bytes quals;
        for (const Bytes& b : byId[qsId])
            quals += b;
        EXPECT_TRUE(quals == samQualities(cramkit::path(f.sam))) << f.name << ": quality blocks differ from the SAM";
    }
}

TEST(RansPeer, BothOrdersOccurInSamtoolsQualityBlocks)
{
    std::map<std::string, std::set<int>> orders;
    for (const char* name : {"qual_random.v3.0.cram", "qual_walk.v3.0.cram"}) {
        ScratchDir d;
        for (const auto& b : cramkit::walkBlocks(cramkit::path(name), d.path("blocks")))
            if (b.method == 4 && b.contentId == 12)
                orders[name].insert(readWhole(b.file)[0]);
    }
    EXPECT_EQ(orders["qual_random.v3.0.cram"], std::set<int>{0});
    EXPECT_EQ(orders["qual_walk.v3.0.cram"], std::set<int>{1});
}

TEST(RansPeer, EveryBlockOfThePicardFilesDecodes)
{
    for (const char* name : {"picard_main.cram", "picard_qual.cram"})
        checkPeerBlocks(cramkit::committed(name));
}

TEST(RansPeer, EveryBlockOfDataSmallDecodes)
{
    REQUIRE_KIT("sample.cram");
    std::string cram = cramkit::dataSmall("sample.cram");
    // The model (about 2.5 us per byte in Python) checks the first 4 MB of
    // rANS data; ours decodes every block to its stated size.
    checkPeerBlocks(cram, 4u << 20);
}
