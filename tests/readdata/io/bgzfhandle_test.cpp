#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/coop/threadcoop.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/scratchfiles.h"

namespace {

struct RawBlock {
    int64 address;
    std::string bytes;
    uint32 isize;
};

// Splits a BGZF file into its compressed blocks by their BSIZE fields.
std::vector<RawBlock> splitBlocks(const std::string& file)
{
    std::vector<RawBlock> blocks;
    size_t at = 0;
    while (at + 18 <= file.size()) {
        const uint8* p = reinterpret_cast<const uint8*>(file.data() + at);
        size_t size = (p[16] | p[17] << 8) + 1;
        if (at + size > file.size())
            break;
        const uint8* t = p + size - 4;
        uint32 isize = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32>(t[3]) << 24;
        blocks.push_back({static_cast<int64>(at), file.substr(at, size), isize});
        at += size;
    }
    return blocks;
}

// The text held by blocks [0, n): where block n's text starts.
size_t textBefore(const std::vector<RawBlock>& blocks, size_t n)
{
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
        at += blocks[i].isize;
    return at;
}

// Opening a file cut short is refused unless accepted (the driver's
// --allow_missing_eof): the tests of what the reader does inside such a
// file accept it while they run.
struct AcceptingMissingEof {
    AcceptingMissingEof() { acceptMissingEof(true); }
    ~AcceptingMissingEof() { acceptMissingEof(false); }
};

std::unique_ptr<BGZFHandle> openBgzf(const std::string& path, const char* mode)
{
    std::unique_ptr<BGZFHandle> h(new BGZFHandle());
    EXPECT_EQ(h->open(path.c_str(), mode), 0) << path << ": " << h->strerror();
    return h;
}

void writeBgzf(const std::string& path, const char* mode, const std::string& data, size_t piece = 10007)
{
    auto w = openBgzf(path, mode);
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        ASSERT_EQ(w->write(data.data() + at, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(w->close(), 0) << w->strerror();
}

std::string readAll(IOHandle* h, size_t piece = 30000)
{
    std::string out;
    std::vector<char> buf(piece);
    ssize_t got;
    while ((got = h->read(buf.data(), piece)) > 0)
        out.append(buf.data(), static_cast<size_t>(got));
    EXPECT_EQ(got, 0) << h->strerror();
    return out;
}

std::string eofBlock()
{
    return std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28);
}

// The ways a reader may inflate: alone (no pool), ahead on a pool of four
// threads, and ahead on a pool whose one thread stays busy until the end,
// so every block is inflated by the reader while its tasks wait queued and
// run only after the readers are gone.
struct AheadPools {
    AheadPools()
    {
        for (int i = 0; i < 4; ++i)
            helping.startThread([] {});
        busy.startThread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [this] { return released; });
        });
    }
    ~AheadPools()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cond.notify_all();
        helping.join();
        busy.join();
    }
    struct Choice {
        const char* name;
        thread_coop* pool;
    };
    std::vector<Choice> choices() { return {{"no pool", nullptr}, {"four threads", &helping}, {"busy thread", &busy}}; }

    thread_coop helping, busy;
    std::mutex mutex;
    std::condition_variable cond;
    bool released = false;
};

// Checks a file with bgzip: it passes the integrity test and decompresses
// to `expected`.
void expectValidBgzf(const std::string& path, const std::string& expected)
{
    int status;
    runCommand("bgzip -t '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << "bgzip -t " << path;
    std::string out = runCommand("bgzip -dc '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == expected) << path << ": bgzip -dc gives " << out.size() << " bytes, expected "
                                 << expected.size();
}

}  // namespace

TEST(BGZFWriter, OutputsDecompressWithBgzipAtEveryLevel)
{
    ScratchDir dir;
    struct Input {
        const char* name;
        std::string data;
        int dataBlocks;  // -1: not checked
    };
    const Input inputs[] = {
        {"empty", "", 0},
        {"one", "x", 1},
        {"fullblock", randomText(65280, 1), 1},
        {"overfull", randomText(65281, 2), 2},
        {"random", randomBytes(2 << 20, 3), -1},
        {"text", randomText(2 << 20, 4), -1},
    };
    for (const Input& in : inputs) {
        for (const char* mode : {"w", "w1", "w9", "wu"}) {
            SCOPED_TRACE(std::string(in.name) + " " + mode);
            std::string path = dir.path(std::string(in.name) + mode + ".gz");
            writeBgzf(path, mode, in.data);
            std::string file = readWhole(path);
            ASSERT_GE(file.size(), 28u);
            EXPECT_EQ(file.substr(file.size() - 28), eofBlock());
            std::vector<RawBlock> blocks = splitBlocks(file);
            if (in.dataBlocks >= 0) {
                EXPECT_EQ(static_cast<int>(blocks.size()), in.dataBlocks + 1);
            }
            for (size_t i = 0; i + 1 < blocks.size(); ++i)
                EXPECT_LE(blocks[i].isize, 65280u);
            expectValidBgzf(path, in.data);
            auto r = openBgzf(path, "r");
            EXPECT_TRUE(readAll(r.get()) == in.data);
            EXPECT_TRUE(r->hasEofMarker());
        }
    }
    // Level semantics: stored blocks are larger than level 1, which is
    // larger than level 9; an out-of-range level means the default.
    std::string text = randomText(1 << 20, 5);
    writeBgzf(dir.path("u.gz"), "wu", text);
    writeBgzf(dir.path("1.gz"), "w1", text);
    writeBgzf(dir.path("9.gz"), "w9", text);
    writeBgzf(dir.path("12.gz"), "w12", text);
    writeBgzf(dir.path("6.gz"), "w6", text);
    writeBgzf(dir.path("d.gz"), "w", text);
    EXPECT_GT(readWhole(dir.path("u.gz")).size(), text.size());
    EXPECT_GT(readWhole(dir.path("1.gz")).size(), readWhole(dir.path("9.gz")).size());
    EXPECT_EQ(readWhole(dir.path("12.gz")), readWhole(dir.path("6.gz")));
    EXPECT_EQ(readWhole(dir.path("d.gz")), readWhole(dir.path("6.gz")));

    // A writer takes a compressor a closed writer left only at its own
    // level: the bytes stay those of a fresh one, also after a handle is
    // reopened at another level.
    writeBgzf(dir.path("1b.gz"), "w1", text);
    EXPECT_EQ(readWhole(dir.path("1b.gz")), readWhole(dir.path("1.gz")));
    {
        auto w = openBgzf(dir.path("9b.gz"), "w9");
        ASSERT_EQ(w->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(w->open(dir.path("1c.gz").c_str(), "w1"), 0) << w->strerror();
        ASSERT_EQ(w->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(w->close(), 0) << w->strerror();
    }
    writeBgzf(dir.path("9c.gz"), "w9", text);
    EXPECT_EQ(readWhole(dir.path("9b.gz")), readWhole(dir.path("9.gz")));
    EXPECT_EQ(readWhole(dir.path("1c.gz")), readWhole(dir.path("1.gz")));
    EXPECT_EQ(readWhole(dir.path("9c.gz")), readWhole(dir.path("9.gz")));
}

TEST(BGZFReader, ReadsAndSeeksBgzipOutput)
{
    ScratchDir dir;
    std::string text = randomText(3 << 20, 6);
    writeWhole(dir.path("in.txt"), text);
    for (const char* level : {"1", "6", "9"}) {
        SCOPED_TRACE(std::string("bgzip -l ") + level);
        std::string path = dir.path(std::string("l") + level + ".gz");
        int status;
        runCommand("bgzip -l " + std::string(level) + " -@4 -i -I '" + path + ".gzi' -c '" + dir.path("in.txt") +
                       "' > '" + path + "'",
                   &status);
        ASSERT_EQ(status, 0);
        std::vector<RawBlock> blocks = splitBlocks(readWhole(path));
        ASSERT_GT(blocks.size(), 10u);
        std::vector<int64> start(blocks.size() + 1, 0);  // uncompressed offset of each block
        for (size_t i = 0; i < blocks.size(); ++i)
            start[i + 1] = start[i] + blocks[i].isize;

        auto r = openBgzf(path, "r");
        EXPECT_TRUE(readAll(r.get()) == text);
        // Reads larger than a block, from the start and from inside a block.
        auto big = openBgzf(path, "r");
        EXPECT_TRUE(readAll(big.get(), 1 << 20) == text);
        ASSERT_EQ(big->seek(blocks[2].address << 16 | 7, SEEK_SET), 0);
        EXPECT_TRUE(readAll(big.get(), 200000) == text.substr(start[2] + 7));
        ASSERT_EQ(big->seek(blocks[3].address << 16, SEEK_SET), 0);
        std::string whole(blocks[3].isize, '\0');
        ASSERT_EQ(big->read(&whole[0], whole.size()), static_cast<ssize_t>(whole.size()));
        EXPECT_TRUE(whole == text.substr(start[3], whole.size()));
        EXPECT_EQ(big->seek(0, SEEK_CUR), blocks[4].address << 16);

        // Reading exactly one block leaves it: tell gives the next block.
        auto r2 = openBgzf(path, "r");
        std::string first(blocks[0].isize, '\0');
        ASSERT_EQ(r2->read(&first[0], first.size()), static_cast<ssize_t>(first.size()));
        EXPECT_EQ(r2->seek(0, SEEK_CUR), blocks[1].address << 16);
        ASSERT_EQ(r2->seek(blocks[1].address << 16, SEEK_SET), 0);
        std::string more(100, '\0');
        ASSERT_EQ(r2->read(&more[0], 100), 100);
        EXPECT_EQ(more, text.substr(start[1], 100));

        std::mt19937 rng(9);
        for (int i = 0; i < 40; ++i) {
            size_t b = rng() % (blocks.size() - 1);
            uint32 k = rng() % blocks[b].isize;
            size_t n = rng() % 200000;
            std::string got(n, '\0');
            ASSERT_EQ(r->seek(blocks[b].address << 16 | k, SEEK_SET), 0);
            ssize_t count = r->read(&got[0], n);
            got.resize(count < 0 ? 0 : static_cast<size_t>(count));
            std::string want = text.substr(static_cast<size_t>(start[b] + k), n);
            ASSERT_TRUE(got == want) << "block " << b << " offset " << k << " length " << n;
            if (i < 4) {
                std::string peer = runCommand("bgzip -I '" + path + ".gzi' -b " + std::to_string(start[b] + k) +
                                              " -s " + std::to_string(n) + " -d '" + path + "'");
                EXPECT_TRUE(peer == want) << "bgzip -b disagrees with the original text";
            }
            // Back to the block just left and forward again.
            if (b > 0) {
                ASSERT_EQ(r->seek(blocks[b - 1].address << 16 | 5, SEEK_SET), 0);
                std::string back(10, '\0');
                ASSERT_EQ(r->read(&back[0], 10), 10);
                EXPECT_EQ(back, text.substr(static_cast<size_t>(start[b - 1] + 5), 10));
            }
        }

        // Lines come out whole through read_until, across block ends.
        auto lines = openBgzf(path, "r");
        std::string joined;
        char line[4096];
        ssize_t got;
        while ((got = lines->read_until(line, sizeof(line), '\n')) > 0) {
            ASSERT_EQ(line[got - 1], '\n');
            joined.append(line, static_cast<size_t>(got));
        }
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(joined == text);
    }
}

TEST(BGZFReader, DuplicatesReadIndependently)
{
    ScratchDir dir;
    std::string text = randomText(500000, 8);
    writeBgzf(dir.path("a.gz"), "w", text);
    auto r = openBgzf(dir.path("a.gz"), "r");
    char buf[1000];
    ASSERT_EQ(r->read(buf, sizeof(buf)), 1000);
    std::unique_ptr<IOHandle> d(r->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(readAll(d.get()) == text);
    EXPECT_TRUE(readAll(r.get()) == text.substr(1000));
}

TEST(BGZFReader, DamagedFilesFailWithTheirReason)
{
    AcceptingMissingEof accepting;
    ScratchDir dir;
    std::string text = randomText(200000, 10);
    writeBgzf(dir.path("good.gz"), "w", text);
    const std::string good = readWhole(dir.path("good.gz"));
    std::vector<RawBlock> blocks = splitBlocks(good);
    ASSERT_GE(blocks.size(), 4u);
    const size_t second = static_cast<size_t>(blocks[1].address);

    std::string extraField = good;  // XLEN 8: an extra subfield besides BC
    extraField[second + 10] = 8;
    std::string badCrc = good;
    badCrc[second + blocks[1].bytes.size() - 8] ^= 1;
    std::string tinyBsize = good;
    tinyBsize[second + 16] = 20;
    tinyBsize[second + 17] = 0;
    std::string badMagic = good;
    badMagic[second] = 'x';

    struct Case {
        const char* name;
        std::string file;
        const char* reason;  // null: reads without error
        size_t readable;     // bytes that must come out before the failure
    };
    const Case cases[] = {
        {"extra field", extraField, "corrupted or invalid header", blocks[0].isize},
        {"wrong CRC", badCrc, "zlib error", blocks[0].isize},
        {"BSIZE below 25", tinyBsize, "corrupted or invalid header", blocks[0].isize},
        {"bad magic", badMagic, "corrupted or invalid header", blocks[0].isize},
        {"cut inside a body", good.substr(0, second + 100), "truncated file", blocks[0].isize},
        {"cut inside a header", good.substr(0, second + 10), "corrupted or invalid header", blocks[0].isize},
        {"cut at a block end", good.substr(0, second), nullptr, blocks[0].isize},
        {"no end-of-file block", good.substr(0, good.size() - 28), nullptr, text.size()},
    };
    // Inflating ahead finds each fault no earlier than the reader would,
    // from a file or from a pipe (where the bytes read ahead cannot be read
    // again).
    AheadPools pools;
    std::vector<std::pair<AheadPools::Choice, bool>> ways;
    for (const AheadPools::Choice& choice : pools.choices())
        for (bool fromPipe : {false, true})
            ways.emplace_back(choice, fromPipe);
    for (const Case& c : cases)
        for (const auto& way : ways) {
            const AheadPools::Choice& choice = way.first;
            SCOPED_TRACE(std::string(c.name) + ", " + choice.name + (way.second ? ", pipe" : ", file"));
            std::string path = dir.path("bad.gz");
            writeWhole(path, c.file);
            std::unique_ptr<BGZFHandle> r;
            if (way.second) {
                // The whole file waits in the pipe: nothing need write on.
                int fds[2];
                ASSERT_EQ(pipe(fds), 0);
                ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(c.file.size()));
                ASSERT_EQ(write(fds[1], c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
                close(fds[1]);
                r.reset(new BGZFHandle(new POSIXIOHandle(fds[0], false)));
            } else {
                r = openBgzf(path, "r");
            }
            ASSERT_EQ(r->setThreads(choice.pool), 0);
            std::string out;
            char buf[256];  // divides the block size: no bytes are lost with a failing call
            ssize_t got;
            while ((got = r->read(buf, sizeof(buf))) > 0)
                out.append(buf, static_cast<size_t>(got));
            EXPECT_EQ(out.size(), c.readable);
            EXPECT_TRUE(out == text.substr(0, out.size()));
            if (c.reason) {
                EXPECT_EQ(got, -1);
                EXPECT_STREQ(r->strerror(), c.reason);
            } else {
                EXPECT_EQ(got, 0);
                EXPECT_EQ(r->error(), 0);
            }
        }
}

TEST(BGZFHandle, WrongDirectionAndModesAreUsageErrors)
{
    ScratchDir dir;
    auto w = openBgzf(dir.path("w.gz"), "w");
    EXPECT_EQ(w->seek(0, SEEK_CUR), 0);
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_STREQ(w->strerror(), "usage error");
    EXPECT_EQ(w->dup(), nullptr);
    ASSERT_EQ(w->write("abc", 3), 3);
    EXPECT_EQ(w->seek(0, SEEK_CUR), 3);
    ASSERT_EQ(w->close(), 0);
    EXPECT_EQ(w->close(), 0);

    auto r = openBgzf(dir.path("w.gz"), "r");
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_STREQ(r->strerror(), "usage error");
    auto r2 = openBgzf(dir.path("w.gz"), "r");
    EXPECT_EQ(r2->seek(5, SEEK_CUR), -1);
    EXPECT_STREQ(r2->strerror(), "usage error");

    BGZFHandle neither;
    EXPECT_EQ(neither.open(dir.path("x.gz").c_str(), "a"), -1);
    EXPECT_STREQ(neither.strerror(), "usage error");
    BGZFHandle missing;
    EXPECT_EQ(missing.open(dir.path("none/x.gz").c_str(), "r"), -1);
    EXPECT_EQ(missing.error(), BGZFHandle::kIOError);

    auto writer = openBgzf(dir.path("w2.gz"), "w");
    char buf[4];
    EXPECT_DEATH(writer->read(buf, 4), "rw_mode == 0");
}

TEST(BGZFHandle, OpenByPathWrapsGzNames)
{
    ScratchDir dir;
    std::string text = randomText(150000, 12);
    std::string path = dir.path("out.vcf.gz");
    {
        std::unique_ptr<IOHandle> w(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(w);
        EXPECT_NE(dynamic_cast<BGZFHandle*>(w.get()), nullptr);
        ASSERT_EQ(w->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Destroyed without close: still a complete file.
    }
    expectValidBgzf(path, text);
    EXPECT_TRUE(isBGZFFile(path.c_str()));
    EXPECT_EQ(fileSize(path.c_str()), static_cast<int64>(readWhole(path).size()));
    std::unique_ptr<IOHandle> r(openIOHandle(path.c_str(), "r"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(readAll(r.get()) == text);

    writeWhole(dir.path("plain.GZ"), text);
    std::unique_ptr<IOHandle> plain(openIOHandle(dir.path("plain.GZ").c_str(), "r"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(plain.get()), nullptr);
    EXPECT_FALSE(isBGZFFile(dir.path("plain.GZ").c_str()));

    // Plain gzip is not BGZF.
    runCommand("gzip -c '" + dir.path("plain.GZ") + "' > '" + dir.path("g.gz") + "'");
    EXPECT_FALSE(isBGZFFile(dir.path("g.gz").c_str()));
}

TEST(BGZFWriter, PendingOffsetsAndEnsureRoom)
{
    ScratchDir dir;
    auto w = openBgzf(dir.path("p.gz"), "w");
    EXPECT_EQ(w->pendingOffset(), 0);
    std::string a(65000, 'a');
    ASSERT_EQ(w->write(a.data(), a.size()), 65000);
    EXPECT_EQ(w->pendingOffset(), -65000);
    ASSERT_EQ(w->ensureRoom(280), 0);
    EXPECT_EQ(w->pendingOffset(), -65000);
    ASSERT_EQ(w->ensureRoom(281), 0);
    EXPECT_EQ(w->pendingOffset(), -(int64(1) << 16));
    int64 second = w->seek(0, SEEK_CUR);
    ASSERT_EQ(w->write("bcd", 3), 3);
    ASSERT_EQ(w->close(), 0);
    auto r = openBgzf(dir.path("p.gz"), "r");
    ASSERT_EQ(r->seek(second, SEEK_SET), 0);
    char buf[8];
    EXPECT_EQ(r->read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "bcd");
}

TEST(BGZFWriter, CopyFromMovesWholeBlocks)
{
    ScratchDir dir;
    std::string text = randomText(1500000, 13);
    writeBgzf(dir.path("src.gz"), "w", text);
    std::vector<RawBlock> blocks = splitBlocks(readWhole(dir.path("src.gz")));
    ASSERT_GT(blocks.size(), 20u);
    std::vector<int64> start(blocks.size() + 1, 0);
    for (size_t i = 0; i < blocks.size(); ++i)
        start[i + 1] = start[i] + blocks[i].isize;
    auto voffset = [&](size_t b, uint32 k) { return blocks[b].address << 16 | k; };

    struct Range {
        const char* name;
        size_t fromBlock;
        uint32 fromOffset;
        size_t toBlock;
        uint32 toOffset;
        size_t recompressed;  // data blocks of the result not copied verbatim
        size_t mapEntries;
    };
    const Range ranges[] = {
        {"inside one block", 3, 100, 3, 5000, 1, 1},      {"inside to many blocks on", 2, 777, 12, 333, 2, 2},
        {"block start to block start", 4, 0, 9, 0, 0, 1}, {"block start to inside", 4, 0, 9, 10, 1, 1},
        {"inside to block start", 4, 10, 9, 0, 1, 2},     {"whole file", 0, 0, blocks.size() - 1, 0, 0, 1},
    };
    std::set<std::string> sourceBlocks;
    for (const RawBlock& b : blocks)
        sourceBlocks.insert(b.bytes);

    for (const Range& c : ranges) {
        SCOPED_TRACE(c.name);
        std::string out = dir.path("copy.gz");
        int64 begin = voffset(c.fromBlock, c.fromOffset);
        int64 end = voffset(c.toBlock, c.toOffset);
        BlockMap map;
        {
            auto src = openBgzf(dir.path("src.gz"), "r");
            auto w = openBgzf(out, "w");
            ASSERT_EQ(w->copyFrom(src.get(), begin, end, &map), 0) << w->strerror();
            ASSERT_EQ(w->close(), 0);
        }
        std::string want =
            text.substr(static_cast<size_t>(start[c.fromBlock] + c.fromOffset),
                        static_cast<size_t>(start[c.toBlock] + c.toOffset - (start[c.fromBlock] + c.fromOffset)));
        expectValidBgzf(out, want);
        std::vector<RawBlock> got = splitBlocks(readWhole(out));
        size_t fresh = 0;
        for (size_t i = 0; i + 1 < got.size(); ++i)
            fresh += sourceBlocks.count(got[i].bytes) ? 0 : 1;
        EXPECT_EQ(fresh, c.recompressed);
        EXPECT_EQ(map.size(), c.mapEntries);
        // Every mapped source position holds the same bytes in the copy.
        auto copy = openBgzf(out, "r");
        auto src = openBgzf(dir.path("src.gz"), "r");
        for (auto& m : map) {
            char a[64], b[64];
            ASSERT_EQ(src->seek(m.first, SEEK_SET), 0);
            ASSERT_EQ(copy->seek(m.second, SEEK_SET), 0);
            ssize_t na = src->read(a, sizeof(a)), nb = copy->read(b, sizeof(b));
            ASSERT_GT(nb, 0);
            EXPECT_EQ(std::string(a, static_cast<size_t>(nb)), std::string(b, static_cast<size_t>(nb)));
            EXPECT_GE(na, nb);
        }
    }

    // Two sources concatenated into one file, with bytes written between.
    {
        auto w = openBgzf(dir.path("cat.gz"), "w");
        auto a = openBgzf(dir.path("src.gz"), "r");
        auto b = openBgzf(dir.path("src.gz"), "r");
        ASSERT_EQ(w->write("head\n", 5), 5);
        ASSERT_EQ(w->copyFrom(a.get(), voffset(1, 17), voffset(6, 0), nullptr), 0);
        ASSERT_EQ(w->copyFrom(b.get(), 0, int64(readWhole(dir.path("src.gz")).size()) << 16, nullptr), 0);
        ASSERT_EQ(w->close(), 0);
        expectValidBgzf(dir.path("cat.gz"), "head\n" + text.substr(start[1] + 17, start[6] - start[1] - 17) + text);
    }

    // A plain source is refused.
    {
        auto w = openBgzf(dir.path("x.gz"), "w");
        writeWhole(dir.path("plain.txt"), "abc");
        std::unique_ptr<IOHandle> plain(openIOHandle(dir.path("plain.txt").c_str(), "r"));
        EXPECT_EQ(w->copyFrom(plain.get(), 0, 3, nullptr), -1);
    }
}

TEST(BGZFWriter, AppendRawBlocksConcatenates)
{
    ScratchDir dir;
    std::string a = randomText(300000, 14), b = randomText(400000, 15);
    writeBgzf(dir.path("a.gz"), "w", a);
    writeBgzf(dir.path("b.gz"), "w1", b);
    auto w = openBgzf(dir.path("ab.gz"), "w");
    auto ra = openBgzf(dir.path("a.gz"), "r");
    auto rb = openBgzf(dir.path("b.gz"), "r");
    char skip[1234];
    ASSERT_EQ(rb->read(skip, sizeof(skip)), 1234);
    ASSERT_EQ(w->appendRawBlocks(ra.get()), 0);
    ASSERT_EQ(w->appendRawBlocks(rb.get()), 0);
    ASSERT_EQ(w->write("tail", 4), 4);
    ASSERT_EQ(w->close(), 0);
    expectValidBgzf(dir.path("ab.gz"), a + b.substr(1234) + "tail");
    std::string file = readWhole(dir.path("ab.gz"));
    // Only the writer's own end-of-file block remains.
    EXPECT_EQ(file.find(eofBlock()), file.size() - 28);
}

namespace {

struct BlockReports {
    std::vector<std::pair<uint64, int64>> seen;
    static void record(void* data, uint64 number, int64 offset)
    {
        static_cast<BlockReports*>(data)->seen.emplace_back(number, offset);
    }
};

// Writes `data` through a writer attached to `coop`; checks after every
// write that no more blocks are in flight than the pool has threads.
void writeWithPool(const std::string& path, const char* mode, const std::string& data, thread_coop* coop,
                   BlockReports* reports, size_t inFlight)
{
    auto w = openBgzf(path, mode);
    ASSERT_EQ(w->setThreads(coop, BlockReports::record, reports), 0);
    for (size_t at = 0; at < data.size(); at += 10007) {
        size_t n = std::min<size_t>(10007, data.size() - at);
        ASSERT_EQ(w->write(data.data() + at, n), static_cast<ssize_t>(n));
        uint64 queued = static_cast<uint64>(-w->pendingOffset()) >> 16;
        ASSERT_LE(queued - reports->seen.size(), inFlight);
    }
    ASSERT_EQ(w->close(), 0) << w->strerror();
}

}  // namespace

TEST(BGZFWriter, PoolCompressionEqualsInLine)
{
    ScratchDir dir;
    thread_coop coop;
    for (int i = 0; i < 4; ++i)
        coop.startThread([] {});
    thread_coop noThreads;
    const std::string inputs[] = {"", randomText(65281, 20), randomText(4 << 20, 21), randomBytes(2 << 20, 22)};
    for (const std::string& data : inputs) {
        for (const char* mode : {"w", "w1", "wu"}) {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + mode);
            writeBgzf(dir.path("inline.gz"), mode, data);
            std::string expected = readWhole(dir.path("inline.gz"));
            std::vector<RawBlock> blocks = splitBlocks(expected);
            for (thread_coop* pool : {&coop, &noThreads}) {
                BlockReports reports;
                writeWithPool(dir.path("pool.gz"), mode, data, pool, &reports, pool == &coop ? 4 : 0);
                EXPECT_TRUE(readWhole(dir.path("pool.gz")) == expected);
                ASSERT_EQ(reports.seen.size() + 1, blocks.size());
                for (size_t i = 0; i < reports.seen.size(); ++i) {
                    EXPECT_EQ(reports.seen[i].first, i);
                    EXPECT_EQ(reports.seen[i].second, blocks[i].address);
                }
            }
        }
    }
    expectValidBgzf(dir.path("pool.gz"), inputs[3]);

    // Whole-block copies and switching back to in-line compression keep the
    // order of everything written before.
    std::string text = inputs[2];
    std::string src = dir.path("inline.gz");
    writeBgzf(src, "w", text);
    {
        auto w = openBgzf(dir.path("mixed.gz"), "w");
        ASSERT_EQ(w->setThreads(&coop), 0);
        ASSERT_EQ(w->write(text.data(), 500000), 500000);
        auto r = openBgzf(src, "r");
        ASSERT_EQ(w->copyFrom(r.get(), 0, int64(readWhole(src).size()) << 16, nullptr), 0);
        ASSERT_EQ(w->write(text.data(), 300000), 300000);
        ASSERT_EQ(w->setThreads(nullptr), 0);
        ASSERT_EQ(w->write(text.data(), 200000), 200000);
        ASSERT_EQ(w->close(), 0);
    }
    expectValidBgzf(dir.path("mixed.gz"),
                    text.substr(0, 500000) + text + text.substr(0, 300000) + text.substr(0, 200000));
    coop.join();
}

TEST(BGZFReader, SeekBackToTheBlockJustLeftUsesTheCache)
{
    ScratchDir dir;
    std::string data = randomBytes(5 * 65280, 30);  // incompressible: every block near 64 KiB
    std::string path = dir.path("r.gz");
    writeBgzf(path, "w", data);
    std::vector<RawBlock> blocks = splitBlocks(readWhole(path));
    auto r = openBgzf(path, "r");
    // Two reads, so the block passes through the handle (a read of a whole
    // block at once goes straight to the caller and is not kept).
    std::string first(65280, '\0');
    ASSERT_EQ(r->read(&first[0], 1000), 1000);
    ASSERT_EQ(r->read(&first[1000], 64280), 64280);
    char buf[100];
    ASSERT_EQ(r->read(buf, 100), 100);

    // Damage the first block on disk: only a reader that decompresses it
    // again notices.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.write("XXXXXXXX", 8);
    }
    ASSERT_EQ(r->seek(5, SEEK_SET), 0);
    ASSERT_EQ(r->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(5, 10));
    ASSERT_EQ(r->seek(blocks[1].address << 16 | 100, SEEK_SET), 0);
    ASSERT_EQ(r->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(65380, 10));

    auto fresh = openBgzf(path, "r");
    EXPECT_EQ(fresh->read(buf, 10), -1);
    EXPECT_STREQ(fresh->strerror(), "zlib error");
}

TEST(BGZFWriter, WriteFailuresReachClose)
{
    thread_coop coop;
    for (int i = 0; i < 2; ++i)
        coop.startThread([] {});
    std::string data = randomText(300000, 31);
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pool" : "in line");
        BGZFHandle w;
        ASSERT_EQ(w.open("/dev/full", "w"), 0);
        if (pooled) {
            ASSERT_EQ(w.setThreads(&coop), 0);
        }
        w.write(data.data(), data.size());
        EXPECT_EQ(w.close(), -1);
        EXPECT_EQ(w.error() & BGZFHandle::kIOError, BGZFHandle::kIOError);
        EXPECT_STREQ(w.strerror(), ::strerror(ENOSPC));
    }
    coop.join();
}

TEST(BGZFReader, InflatingAheadReadsWhatTheReaderAloneReads)
{
    ScratchDir dir;
    std::string text = randomText(6 << 20, 40);
    std::string path = dir.path("t.gz");
    writeBgzf(path, "w", text);
    std::vector<RawBlock> blocks = splitBlocks(readWhole(path));
    ASSERT_GT(blocks.size(), 60u);
    std::vector<int64> start(blocks.size() + 1, 0);
    for (size_t i = 0; i < blocks.size(); ++i)
        start[i + 1] = start[i] + blocks[i].isize;

    // One sequence of seeks and reads: forward by a few blocks (into those
    // held ahead), back to the block just left, anywhere, and on from where
    // the last read ended; every piece read and every tell goes into a
    // transcript that must not depend on the pool.
    auto transcript = [&](IOHandle* r) {
        std::string out;
        std::mt19937 rng(41);
        size_t b = 0;
        for (int i = 0; i < 300; ++i) {
            int move = static_cast<int>(rng() % 4);
            if (move == 0)
                b = std::min(blocks.size() - 2, b + rng() % 6);
            else if (move == 1 && b > 0)
                b = b - 1;
            else if (move == 2)
                b = rng() % (blocks.size() - 1);
            if (move < 3) {
                uint32 k = static_cast<uint32>(rng() % blocks[b].isize);
                EXPECT_EQ(r->seek(blocks[b].address << 16 | k, SEEK_SET), 0);
            }
            int64 tell = r->seek(0, SEEK_CUR);
            size_t n = rng() % 3 == 0 ? rng() % 300000 : rng() % 2000;
            std::string got(n, '\0');
            ssize_t count = r->read(&got[0], n);
            EXPECT_GE(count, 0);
            got.resize(count < 0 ? 0 : static_cast<size_t>(count));
            out += std::to_string(tell) + ":" + got;
            while (b + 1 < blocks.size() && blocks[b + 1].address <= (r->seek(0, SEEK_CUR) >> 16))
                ++b;
        }
        return out;
    };
    std::unique_ptr<BGZFHandle> plain = openBgzf(path, "r");
    const std::string expected = transcript(plain.get());

    AheadPools pools;
    for (const AheadPools::Choice& choice : pools.choices()) {
        SCOPED_TRACE(choice.name);
        auto r = openBgzf(path, "r");
        ASSERT_EQ(r->setThreads(choice.pool), 0);
        EXPECT_TRUE(readAll(r.get()) == text);
        EXPECT_TRUE(readAll(r.get(), 1 << 20).empty());
        auto r2 = openBgzf(path, "r");
        ASSERT_EQ(r2->setThreads(choice.pool), 0);
        EXPECT_TRUE(transcript(r2.get()) == expected);
        // Lines across block ends, then the same reader sent back to the start.
        ASSERT_EQ(r2->seek(0, SEEK_SET), 0);
        std::string joined;
        char line[4096];
        ssize_t got;
        while ((got = r2->read_until(line, sizeof(line), '\n')) > 0)
            joined.append(line, static_cast<size_t>(got));
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(joined == text);

        // Whole blocks moved from a reader that has read ahead, and reading
        // on after the pool is taken away.
        auto r3 = openBgzf(path, "r");
        ASSERT_EQ(r3->setThreads(choice.pool), 0);
        std::string head(200000, '\0');
        ASSERT_EQ(r3->read(&head[0], head.size()), static_cast<ssize_t>(head.size()));
        {
            auto w = openBgzf(dir.path("copy.gz"), "w");
            ASSERT_EQ(w->appendRawBlocks(r3.get()), 0);
            ASSERT_EQ(w->close(), 0);
        }
        auto copy = openBgzf(dir.path("copy.gz"), "r");
        EXPECT_TRUE(readAll(copy.get()) == text.substr(head.size()));
        ASSERT_EQ(r3->seek(blocks[5].address << 16 | 3, SEEK_SET), 0);
        ASSERT_EQ(r3->read(&head[0], 1000), 1000);
        ASSERT_EQ(r3->setThreads(nullptr), 0);
        ASSERT_EQ(r3->read(&head[0], 1000), 1000);
        EXPECT_EQ(head.compare(0, 1000, text, static_cast<size_t>(start[5] + 1003), 1000), 0);
        // And with a pool again: its slots hold buffers of their own, the
        // handle's slot memory being in use as its current blocks.
        ASSERT_EQ(r3->setThreads(choice.pool), 0);
        EXPECT_TRUE(readAll(r3.get()) == text.substr(static_cast<size_t>(start[5] + 2003)));
    }
}

// Blocks read ahead come out of one ring of compressed bytes, so its edges
// matter: blocks of the largest size (stored, 16 of them about fill it) and
// ordinary ones, the file read whole, cut inside a block well past the first
// round of the ring, and read again after seeks back and forth.
// A file without its end-of-file block was cut short, however cleanly at a
// block boundary: opened by name (open, openNew, openIOHandle of a ".gz"
// name) it is refused, unless accepted; a stream of unknown size cannot be
// told and is read. Whole files and empty ones open.
TEST(BGZFReader, FileWithoutItsEndOfFileBlockIsRefusedUnlessAccepted)
{
    ScratchDir dir;
    const std::string text = randomText(200000, 11);
    writeBgzf(dir.path("good.gz"), "w", text);
    const std::string good = readWhole(dir.path("good.gz"));
    std::vector<RawBlock> blocks = splitBlocks(good);
    ASSERT_GE(blocks.size(), 4u);
    const std::string missing = "EOF marker is absent: the file is truncated (--allow_missing_eof reads it anyway)";
    const struct {
        const char* name;
        std::string file;
        bool whole;
        std::string refusal;  // whether a missing end is accepted or not
    } cases[] = {
        {"whole", good, true, ""},
        {"no end-of-file block", good.substr(0, good.size() - 28), false, ""},
        {"cut at a block boundary", good.substr(0, static_cast<size_t>(blocks[2].address)), false, ""},
        {"cut inside a block", good.substr(0, static_cast<size_t>(blocks[2].address) + 99), false, ""},
        // No block begins it: what it is, before its end is looked at.
        {"shorter than the block", good.substr(good.size() - 20), false,
         "not BGZF: it begins with the bytes \"\\x00\\xff\\x06\\x00BC\\x02\\x00\\x1b\\x00\\x03\\x00\\x00\\x00\\x00\\x00"
         "\\x00\\x00\\x00\\x00\""},
    };
    const std::string path = dir.path("f.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWhole(path, c.file);
        for (bool accepted : {false, true}) {
            acceptMissingEof(accepted);
            const bool opens = c.refusal.empty() && (c.whole || accepted);
            const std::string why = c.refusal.empty() ? missing : c.refusal;
            BGZFHandle byName;
            EXPECT_EQ(byName.open(path.c_str(), "r") == 0, opens);
            if (!opens) {
                EXPECT_EQ(byName.strerror(), why);
            }
            std::unique_ptr<IOHandle> wrapped(openIOHandle(path.c_str(), "r"));
            EXPECT_EQ(wrapped != nullptr, opens);
            if (!wrapped) {
                EXPECT_EQ(errorText(errno), why);
            }
            std::unique_ptr<IOHandle> other(byName.openNew(path.c_str(), "r"));
            EXPECT_EQ(other != nullptr, opens);
        }
        acceptMissingEof(false);
        // From a pipe the size is unknown: read, and the reader's own checks
        // find what they can.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(c.file.size()));
        ASSERT_EQ(write(fds[1], c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
        close(fds[1]);
        BGZFHandle piped(new POSIXIOHandle(fds[0], false));
        EXPECT_EQ(piped.endState(), -1);
    }
    writeWhole(path, "");
    BGZFHandle empty;
    EXPECT_EQ(empty.open(path.c_str(), "r"), 0);
}

// A file that is not BGZF at all (text, SAM, plain gzip, another format,
// an HTML page in place of a download) is said to be what it is, whether
// its end is accepted missing or not: its lacking end-of-file block is not
// the problem.
TEST(BGZFReader, FileThatIsNotBgzfIsNamedBeforeItsEnd)
{
    ScratchDir dir;
    std::string plainGzip = runCommand("printf 'chr1\\t100\\n' | gzip -c");
    std::string bgzf = runCommand("printf 'chr1\\t100\\n' | bgzip -c");
    ASSERT_GE(bgzf.size(), 28u);
    const struct {
        const char* name;
        std::string file;
        std::string refusal;
    } cases[] = {
        {"text", "hello world\nmore\n", "not BGZF: it begins with the text \"hello world\""},
        {"SAM", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\n",
         "not BGZF: it begins with the text \"@HD\\x09VN:1.6\\x09SO:coordinate\""},
        {"plain gzip", plainGzip, "not BGZF but plain gzip (recompress it with bgzip)"},
        {"CRAM with damaged magic", std::string("CRAN\x03\x00sample.cram\x00\x00\x00\x00\x00\x00\x00\x00", 25),
         "not BGZF: it begins with the bytes \"CRAN\\x03\\x00sample.cram\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\""},
        {"HTML page", "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n",
         "not BGZF: it begins with the text \"<!DOCTYPE html>\""},
        {"five bytes", "BAM\x01\x02", "not BGZF: it begins with the bytes \"BAM\\x01\\x02\""},
        {"one byte", "B", "not BGZF: it begins with the text \"B\""},
        // Cut inside the first header: shorter than any gzip member, so not
        // "plain gzip" but what it was cut from.
        // One byte of the magic is a start as two are.
        {"BGZF cut to 1 byte", bgzf.substr(0, 1),
         "truncated BGZF: the file ends after 1 byte, inside its first block header"},
        {"BGZF cut to 2 bytes", bgzf.substr(0, 2),
         "truncated BGZF: the file ends after 2 bytes, inside its first block header"},
        {"BGZF cut to 10 bytes", bgzf.substr(0, 10),
         "truncated BGZF: the file ends after 10 bytes, inside its first block header"},
        {"BGZF cut to 15 bytes", bgzf.substr(0, 15),
         "truncated BGZF: the file ends after 15 bytes, inside its first block header"},
        {"gzip cut to 12 bytes", plainGzip.substr(0, 12),
         "truncated gzip: the file ends after 12 bytes, inside its header"},
    };
    const std::string path = dir.path("f.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWhole(path, c.file);
        for (bool accepted : {false, true}) {
            acceptMissingEof(accepted);
            BGZFHandle byName;
            EXPECT_NE(byName.open(path.c_str(), "r"), 0);
            EXPECT_EQ(byName.strerror(), c.refusal);
            std::unique_ptr<IOHandle> wrapped(openIOHandle(path.c_str(), "r"));
            EXPECT_EQ(wrapped, nullptr);
            EXPECT_EQ(errorText(errno), c.refusal);
            std::unique_ptr<IOHandle> other(byName.openNew(path.c_str(), "r"));
            EXPECT_EQ(other, nullptr);
        }
        acceptMissingEof(false);
    }
}

TEST(BGZFReader, ReadAheadAcrossTheRingsEndReadsWhatTheReaderAloneReads)
{
    AcceptingMissingEof accepting;
    ScratchDir dir;
    std::string text;
    for (int k = 0; k < 48; ++k)
        text += randomText(60000, 100 + k) + std::string(static_cast<size_t>(k) * 997, 'a');
    AheadPools pools;
    for (const char* mode : {"wu", "w1"}) {
        std::string path = dir.path("t.gz");
        writeBgzf(path, mode, text);
        const std::string whole = readWhole(path);
        std::vector<RawBlock> blocks = splitBlocks(whole);
        ASSERT_GT(blocks.size(), 40u);
        size_t before = textBefore(blocks, 37);
        const std::string cut = whole.substr(0, static_cast<size_t>(blocks[37].address) + 5000);
        for (const AheadPools::Choice& choice : pools.choices()) {
            SCOPED_TRACE(std::string(mode) + ", " + choice.name);
            writeWhole(path, whole);
            auto r = openBgzf(path, "r");
            ASSERT_EQ(r->setThreads(choice.pool), 0);
            EXPECT_TRUE(readAll(r.get(), 4096) == text);
            for (size_t b : {30u, 2u, 33u, 34u, 12u}) {
                ASSERT_EQ(r->seek(blocks[b].address << 16 | 7, SEEK_SET), 0);
                std::string got(300000, '\0');
                ASSERT_EQ(r->read(&got[0], got.size()), static_cast<ssize_t>(got.size()));
                size_t at = 7 + textBefore(blocks, b);
                EXPECT_TRUE(got == text.substr(at, got.size()));
            }

            writeWhole(path, cut);
            auto c = openBgzf(path, "r");
            ASSERT_EQ(c->setThreads(choice.pool), 0);
            std::string out;
            char buf[256];
            ssize_t got;
            while ((got = c->read(buf, sizeof(buf))) > 0)
                out.append(buf, static_cast<size_t>(got));
            EXPECT_EQ(got, -1);
            EXPECT_STREQ(c->strerror(), "truncated file");
            EXPECT_EQ(out.size(), before);
            EXPECT_TRUE(out == text.substr(0, out.size()));
        }
    }
}

// A reader whose pool had an idle thread at first and then none holds
// bytes read ahead past its last block; it reads on from them by itself,
// the same bytes, with the same end of a cut file, after seeks too.
TEST(BGZFReader, ReadAheadLeftToTheReaderReadsOnFromTheBytesReadAhead)
{
    AcceptingMissingEof accepting;
    ScratchDir dir;
    std::string text;
    for (int k = 0; k < 40; ++k)
        text += randomText(30000, 200 + k) + std::string(static_cast<size_t>(k) * 1999, 'c');
    std::string path = dir.path("t.gz");
    writeBgzf(path, "w1", text);
    const std::string whole = readWhole(path);
    std::vector<RawBlock> blocks = splitBlocks(whole);
    ASSERT_GT(blocks.size(), 30u);
    size_t before = textBefore(blocks, 25);
    const std::string cut = whole.substr(0, static_cast<size_t>(blocks[25].address) + 3000);
    for (bool truncated : {false, true}) {
        SCOPED_TRACE(truncated ? "cut" : "whole");
        writeWhole(path, truncated ? cut : whole);
        thread_coop pool;
        std::mutex mutex;
        std::condition_variable cond;
        bool released = false;
        pool.startThread([] {});
        while (pool.idleThreads() == 0)
            std::this_thread::yield();
        auto r = openBgzf(path, "r");
        ASSERT_EQ(r->setThreads(&pool), 0);
        std::string out(1000, '\0');
        ASSERT_EQ(r->read(&out[0], out.size()), 1000);
        // The pool's one thread is kept busy from here on.
        std::atomic<bool> busy{false};
        pool.enqueue(thread_coop::task_type([&] {
            busy = true;
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return released; });
        }));
        while (!busy || pool.idleThreads() != 0)
            std::this_thread::yield();
        // Small reads copy out of the current block; large ones take whole
        // blocks inflated straight into the caller's memory.
        std::vector<char> buf(70000);
        ssize_t got;
        for (size_t k = 0; (got = r->read(buf.data(), k % 3 == 2 ? buf.size() : 700)) > 0; ++k)
            out.append(buf.data(), static_cast<size_t>(got));
        if (truncated) {
            EXPECT_EQ(got, -1);
            EXPECT_STREQ(r->strerror(), "truncated file");
            // The read that meets the cut returns only the failure.
            EXPECT_LE(out.size(), before);
            EXPECT_LT(before - out.size(), buf.size());
            EXPECT_TRUE(out == text.substr(0, out.size()));
        } else {
            EXPECT_EQ(got, 0) << r->strerror();
            EXPECT_TRUE(out == text);
            for (size_t b : {20u, 3u, 4u, 28u}) {
                ASSERT_EQ(r->seek(blocks[b].address << 16 | 11, SEEK_SET), 0);
                std::string part(150000, '\0');
                ASSERT_EQ(r->read(&part[0], part.size()), static_cast<ssize_t>(part.size()));
                size_t at = 11 + textBefore(blocks, b);
                EXPECT_TRUE(part == text.substr(at, part.size()));
            }
        }
        r.reset();
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cond.notify_all();
        pool.join();
    }
}

namespace {

// A file in memory behind a buffer that, like the remote handle, is only
// ever refilled a buffer at a time (each refill a request there).
struct RefillCountingHandle : public BufferIOHandle {
    explicit RefillCountingHandle(std::string bytes) : BufferIOHandle(false, 65536), data(std::move(bytes)) {}
    IOHandle* dup() override { return nullptr; }
    IOHandle* openNew(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    int flush() override { return 0; }
    int64 size() override { return static_cast<int64>(data.size()); }
    int64 seek(int64 off, int whence) override
    {
        if (whence == SEEK_CUR && off == 0)
            return position();
        reposition(off);
        return off;
    }
    int fill() override
    {
        ++refills;
        size_t start = std::min(static_cast<size_t>(offset), data.size());
        size_t n = std::min(data.size() - start, static_cast<size_t>(capacity));
        memcpy(buffer, data.data() + start, n);
        cursor = buffer;
        avail = static_cast<int64>(n);
        offset += static_cast<int64>(n);
        return 0;
    }
    std::string data;
    int refills = 0;
};

}  // namespace

// Reading ahead over such a handle asks it for no more than reading alone
// does: a reader that seeks often (an index's chunks) would otherwise pay a
// request or two more per seek for bytes it never uses.
TEST(BGZFReader, ReadAheadOverAHandleRefilledABufferAtATimeAsksForNoMore)
{
    ScratchDir dir;
    std::string text;
    for (int k = 0; text.size() < (3u << 20); ++k)
        text += randomText(5000, 300 + k) + std::string(20000, 'g');
    std::string path = dir.path("t.gz");
    writeBgzf(path, "w1", text);
    const std::string whole = readWhole(path);
    std::vector<RawBlock> blocks = splitBlocks(whole);
    ASSERT_GT(blocks.size(), 40u);
    AheadPools pools;
    std::vector<int> refills;
    for (const AheadPools::Choice& choice : pools.choices()) {
        SCOPED_TRACE(choice.name);
        auto* inner = new RefillCountingHandle(whole);
        BGZFHandle h(inner);
        ASSERT_EQ(h.setThreads(choice.pool), 0);
        char buf[3000];
        for (size_t b = 1; b + 2 < blocks.size(); b += 5) {
            ASSERT_EQ(h.seek(blocks[b].address << 16 | 100, SEEK_SET), 0);
            ASSERT_EQ(h.read(buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
            size_t at = 100 + textBefore(blocks, b);
            EXPECT_TRUE(std::string(buf, sizeof buf) == text.substr(at, sizeof buf));
        }
        refills.push_back(inner->refills);
    }
    EXPECT_LE(refills[1], refills[0]) << "reading alone " << refills[0];
    EXPECT_LE(refills[2], refills[0]) << "reading alone " << refills[0];
}

namespace {

// Resident anonymous memory of this process, in KiB.
long residentAnonKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            break;
        }
        status.ignore(1 << 10, '\n');
    }
    return value;
}

}  // namespace

// Many inputs each read a little (a run over small intervals): a reader
// that has read ahead by a block holds memory for the blocks it reads, not
// its whole read-ahead at full depth.
TEST(BGZFReader, ReadingAheadHoldsMemoryForTheBlocksItReads)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory is resident too";
#endif
    ScratchDir dir;
    std::string path = dir.path("t.gz");
    writeBgzf(path, "w", randomText(1 << 20, 42));
    constexpr int kReaders = 32;
    AheadPools pools;
    std::vector<std::unique_ptr<BGZFHandle>> readers;
    std::string got(1000, '\0');
    const long before = residentAnonKiB();
    ASSERT_GT(before, 0);
    for (int k = 0; k < kReaders; ++k) {
        readers.push_back(openBgzf(path, "r"));
        ASSERT_EQ(readers.back()->setThreads(&pools.helping), 0);
        ASSERT_EQ(readers.back()->read(&got[0], got.size()), static_cast<ssize_t>(got.size()));
    }
    // Per reader: its file buffer, the current block and one block read
    // ahead are a few hundred KiB; 2 MiB is the read-ahead at full depth.
    EXPECT_LT(residentAnonKiB() - before, kReaders * 1024L);
}
