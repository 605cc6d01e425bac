#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "common/scratchdir.h"
#include "readdata/io/iohandle.h"
#include "readdata/io/readlinecases.h"

namespace {

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace

TEST(POSIXIOHandle, ReadSeekCopyAreByteExact)
{
    ScratchDir dir("io");
    for (size_t n : {0, 1, 16383, 16384, 16385, 1 << 20}) {
        SCOPED_TRACE(n);
        std::string data = pattern(n);
        std::string path = dir.path("in");
        writeWhole(path, data);

        IOHandle* h = openIOHandle(path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->size(), static_cast<int64>(n));
        // Odd-sized reads across buffer boundaries.
        std::string got;
        char buf[7001];
        ssize_t r;
        while ((r = h->read(buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(r));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got, data);

        // Seeks to a table of positions, then short reads.
        for (size_t pos : {n / 2, size_t(0), n, n > 10 ? n - 4 : 0}) {
            EXPECT_EQ(h->seek(static_cast<int64>(pos), SEEK_SET), static_cast<int64>(pos));
            r = h->read(buf, 10);
            EXPECT_EQ(r, static_cast<ssize_t>(std::min<size_t>(10, n - pos)));
            EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), data.substr(pos, static_cast<size_t>(r)));
        }
        int64 before = h->seek(0, SEEK_CUR);
        EXPECT_EQ(h->seek(static_cast<int64>(n) + 1, SEEK_SET), -1);
        EXPECT_EQ(h->error(), 22);
        EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
        EXPECT_EQ(h->seek(0, SEEK_CUR), before);

        // Lines by read_until, with a newline-free file as well.
        h->seek(0, SEEK_SET);
        std::string lines;
        while ((r = h->read_until(buf, sizeof(buf), '\n')) > 0) {
            lines.append(buf, static_cast<size_t>(r));
            if (buf[r - 1] != '\n') {
                EXPECT_TRUE(r == static_cast<ssize_t>(sizeof(buf)) || lines.size() == n);
            }
        }
        EXPECT_EQ(lines, data);

        // copyFrom a middle range and beyond the end.
        std::string outPath = dir.path("out");
        IOHandle* w = openIOHandle(outPath.c_str(), "w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->copyFrom(h, static_cast<int64>(n / 3), static_cast<int64>(n) + 100, nullptr), 0);
        EXPECT_EQ(w->close(), 0);
        delete w;
        EXPECT_EQ(readWhole(outPath), data.substr(n / 3));
        // The refused seeks above stay recorded: close reports them, twice alike.
        EXPECT_EQ(h->close(), -1);
        EXPECT_EQ(h->close(), -1);
        EXPECT_EQ(h->read(buf, 1), -1);
        EXPECT_EQ(h->error(), 9);
        delete h;
    }
}

TEST(POSIXIOHandle, ReadUntilAndShortReads)
{
    ScratchDir dir("io");
    std::string path = dir.path("lines");
    writeWhole(path, "ab\ncd");
    IOHandle* h = openIOHandle(path.c_str(), "r");
    char buf[16];
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 3);
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 2);
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 0);
    h->seek(1, SEEK_SET);
    EXPECT_EQ(h->read_until(buf, 2, '\n'), 2);  // delimiter is the last requested byte
    EXPECT_EQ(std::string(buf, 2), "b\n");
    h->seek(1, SEEK_SET);
    EXPECT_EQ(h->read(buf, 10), 4);
    EXPECT_EQ(h->read(buf, 10), 0);
    delete h;
}

TEST(POSIXIOHandle, WriterDirectionAndPrintf)
{
    ScratchDir dir("io");
    std::string path = dir.path("w");
    IOHandle* w = openIOHandle(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write("hello", 5), 5);
    EXPECT_EQ(w->seek(0, SEEK_CUR), 5);
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_EQ(w->error(), 9);
    char c;
    EXPECT_EQ(w->read(&c, 1), -1);
    EXPECT_EQ(w->dup(), nullptr);
    std::string big(5000, 'x');
    EXPECT_EQ(w->printf("%s|%d", big.c_str(), 42), 5003);
    delete w;  // destruction still writes what is buffered
    EXPECT_EQ(readWhole(path), "hello" + big + "|42");

    IOHandle* r = openIOHandle(path.c_str(), "r");
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_EQ(r->error(), 9);
    EXPECT_EQ(r->flush(), -1);
    delete r;
}

TEST(POSIXIOHandle, DuplicatesReadIndependently)
{
    ScratchDir dir("io");
    std::string data = pattern(200000);
    std::string path = dir.path("d");
    writeWhole(path, data);
    IOHandle* h = openIOHandle(path.c_str(), "r");
    char buf[1000];
    h->read(buf, 1000);
    IOHandle* d1 = h->dup();
    IOHandle* d2 = h->dup();
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->read(buf, 10), 10);  // a duplicate starts at 0
    EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
    std::string a, b;
    std::thread t([&] {
        char x[3333];
        d1->seek(100000, SEEK_SET);
        ssize_t r;
        while ((r = d1->read(x, sizeof(x))) > 0)
            a.append(x, static_cast<size_t>(r));
    });
    char y[4444];
    ssize_t r;
    while ((r = d2->read(y, sizeof(y))) > 0)
        b.append(y, static_cast<size_t>(r));
    t.join();
    EXPECT_EQ(a, data.substr(100000));
    EXPECT_EQ(b, data);
    EXPECT_EQ(h->read(buf, 10), 10);  // the origin's position was not disturbed
    EXPECT_EQ(std::string(buf, 10), data.substr(1000, 10));
    delete d1;
    delete d2;
    EXPECT_EQ(h->read(buf, 10), 10);
    delete h;
}

// take serves bytes in place, moving the unread rest to the buffer's front
// when they are not all buffered; reads and seeks around it keep their
// positions, on the handle that reads on and on a duplicate that preads.
TEST(POSIXIOHandle, TakeServesBytesInPlace)
{
    ScratchDir dir("io");
    std::string data = pattern(60000);
    std::string path = dir.path("t");
    writeWhole(path, data);
    IOHandle* origin = openIOHandle(path.c_str(), "r");
    ASSERT_NE(origin, nullptr);
    IOHandle* dup = origin->dup();
    ASSERT_NE(dup, nullptr);
    for (IOHandle* h : {origin, dup}) {
        // (take or read, bytes): takes inside the buffer, across its end,
        // at its whole size, and reads between them.
        struct Step {
            bool take;
            size_t n;
        };
        size_t pos = 0;
        char buf[20000];
        const Step steps[] = {{true, 18},    {true, 9000}, {false, 5000}, {true, 7000},
                              {true, 16384}, {false, 1},   {true, 1},     {true, 12000}};
        for (Step s : steps) {
            SCOPED_TRACE(testing::Message() << (s.take ? "take " : "read ") << s.n << " at " << pos);
            const char* at = buf;
            if (s.take) {
                at = reinterpret_cast<const char*>(h->take(s.n));
                ASSERT_NE(at, nullptr);
            } else {
                ASSERT_EQ(h->read(buf, s.n), static_cast<ssize_t>(s.n));
            }
            EXPECT_EQ(std::string(at, s.n), data.substr(pos, s.n));
            pos += s.n;
            EXPECT_EQ(h->seek(0, SEEK_CUR), static_cast<int64>(pos));
        }
        // Back into what was buffered, and on from there.
        ASSERT_EQ(h->seek(static_cast<int64>(pos - 100), SEEK_SET), static_cast<int64>(pos - 100));
        const uint8* at = h->take(300);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 300), data.substr(pos - 100, 300));
        // More than the buffer holds, or past the end: null, nothing moves,
        // and a read still gets the bytes.
        EXPECT_EQ(h->take(16385), nullptr);
        ASSERT_EQ(h->seek(59990, SEEK_SET), 59990);
        EXPECT_EQ(h->take(11), nullptr);
        EXPECT_EQ(h->seek(0, SEEK_CUR), 59990);
        EXPECT_EQ(h->read(buf, 20), 10);
        EXPECT_EQ(std::string(buf, 10), data.substr(59990));
        EXPECT_EQ(h->take(1), nullptr);
    }
    delete dup;
    delete origin;
    // A writing handle serves nothing.
    IOHandle* w = openIOHandle(dir.path("w").c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->take(1), nullptr);
    EXPECT_EQ(w->close(), 0);
    delete w;
}

TEST(OpenIOHandle, PathsSizesAndStreams)
{
    ScratchDir dir("io");
    EXPECT_EQ(fileSize(dir.path("missing").c_str()), -1);
    writeWhole(dir.path("-"), "dash");
    IOHandle* dash = openIOHandle(dir.path("-").c_str(), "r");
    ASSERT_NE(dash, nullptr);
    delete dash;
    EXPECT_EQ(fileSize(dir.path("-").c_str()), 4);

    // A FIFO (plain or named as BGZF) is refused by name at once, never
    // waited on until a writer comes; its size query does not block either.
    // A writer waits meanwhile, so that an open that blocks returns.
    for (const char* name : {"fifo", "fifo.vcf.gz"}) {
        SCOPED_TRACE(name);
        const std::string fifo = dir.path(name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(fileSize(fifo.c_str()), -1);
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd >= 0)
                close(fd);
        });
        errno = 0;
        IOHandle* f = openIOHandle(fifo.c_str(), "r");
        const int err = errno;
        EXPECT_EQ(f, nullptr);
        delete f;
        EXPECT_EQ(err, ESPIPE);
        EXPECT_STREQ(errorText(err), "not a regular file, inputs must be seekable");
        // Lets the writer's open return.
        int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        close(release);
    }
    // A device is read as before (/dev/null: empty).
    IOHandle* null = openIOHandle("/dev/null", "r");
    ASSERT_NE(null, nullptr);
    char buf[4096];
    EXPECT_EQ(null->read(buf, sizeof buf), 0);
    delete null;

    // Standard input as a handle over descriptor 0 (here: a pipe).
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "stdin!", 6), 6);
    close(p[1]);
    POSIXIOHandle in(p[0], false);
    EXPECT_EQ(in.read(buf, sizeof(buf)), 6);
    EXPECT_EQ(in.size(), -1);
}

TEST(ReadLine, TableThroughPlainAndBgzfHandles)
{
    ScratchDir dir;
    std::string text = readLineTableText();
    std::string plain = dir.path("lines.txt");
    writeWhole(plain, text);
    checkReadLineTable([&] { return openIOHandle(plain.c_str(), "r"); });
    checkReadLineLimit([&] { return openIOHandle(plain.c_str(), "r"); });

    // BGZF: lines cross block ends (64 KiB of text each).
    std::string packed = dir.path("lines.txt.gz");
    {
        std::unique_ptr<IOHandle> w(openIOHandle(packed.c_str(), "w"));
        ASSERT_TRUE(w);
        ASSERT_EQ(w->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(w->close(), 0);
    }
    checkReadLineTable([&] { return openIOHandle(packed.c_str(), "r"); });
    checkReadLineLimit([&] { return openIOHandle(packed.c_str(), "r"); });
}

TEST(ReadLine, ReadErrorIsReportedNotTakenForTheEnd)
{
    // A directory opens but cannot be read.
    ScratchDir dir;
    std::unique_ptr<IOHandle> in(openIOHandle(dir.dir().c_str(), "r"));
    ASSERT_TRUE(in);
    std::string line = "stale";
    EXPECT_EQ(readLine(*in, line), -1);
    EXPECT_EQ(in->error(), EISDIR);
}

// Names of what lies beside a file: an http(s) URL's query (a signed URL's
// token) stays at the end, a local name's '?' is part of the name; an input
// may name its index after "##idx##".
TEST(OpenIOHandle, NamesBesideFilesAndUrls)
{
    const struct Case {
        const char* path;
        const char* bai;
        bool gz;
    } cases[] = {
        {"/data/x.bam", "/data/x.bam.bai", false},
        {"/data/what?.bam", "/data/what?.bam.bai", false},
        {"https://h/x.bam?token=t&v=1", "https://h/x.bam.bai?token=t&v=1", false},
        {"http://h:8080/d/x.bam", "http://h:8080/d/x.bam.bai", false},
        {"https://h/x.vcf.gz?sig=s", "https://h/x.vcf.gz.bai?sig=s", true},
        {"https://h/x.gz/y?sig=s", "https://h/x.gz/y.bai?sig=s", false},
        {"/data/x.vcf.gz", "/data/x.vcf.gz.bai", true},
        {"/data/x.gz?", "/data/x.gz?.bai", false},
        {"s3://bucket/x.bam", "s3://bucket/x.bam.bai", false},
        {"http://h/x.vcf.gz#frag", "http://h/x.vcf.gz.bai#frag", true},
        {"/data/x#1.bam", "/data/x#1.bam.bai", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(besideFile(c.path, ".bai"), c.bai) << c.path;
        EXPECT_EQ(lastExtensionIsGz(c.path), c.gz) << c.path;
    }
    const struct Split {
        const char* word;
        bool ok;
        const char* file;
        const char* index;
    } splits[] = {
        {"/data/x.bam", true, "/data/x.bam", ""},
        {"https://h/x.bam?sig=a##idx##https://h/i.bai?sig=b", true, "https://h/x.bam?sig=a", "https://h/i.bai?sig=b"},
        {"x.cram##idx##/elsewhere/x.crai", true, "x.cram", "/elsewhere/x.crai"},
        {"x.bam##idx##", false, "x.bam", ""},
        {"##idx##x.bai", false, "", "x.bai"},
    };
    for (const Split& s : splits) {
        std::string file, index;
        EXPECT_EQ(splitIndexedName(s.word, file, index), s.ok) << s.word;
        EXPECT_EQ(file, s.file) << s.word;
        EXPECT_EQ(index, s.index) << s.word;
    }
}
