/*
 * Checks that an index over gzip data yields exact line ranges. Generated text is compressed with
 * the gzip command and opened through a raw handle, and extractLines writes the requested lines
 * into a StringSink. The expected bytes come from slice, which cuts the same range out of the
 * uncompressed text using the offsets from lineStarts. An index opened with true is filled by
 * build before any extraction, while one opened with false loads its points from an existing file.
 * The last test covers empty, truncated, missing and non-gzip input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "readdata/io/bgzfhandle.h"
#include "readdata/io/gzipindex.h"
#include "readdata/scratchfiles.h"

namespace {

// Collects what is written to it.
class StringSink : public IOHandle {
public:
    StringSink() : IOHandle(true) {}
    IOHandle* dup() override { return nullptr; }
    IOHandle* openNew(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t write(const void* buf, size_t n) override
    {
        // Takes all n bytes at once, so extraction never meets a short write here. Reads and seeks
        // on the sink report -1.
        text.append(static_cast<const char*>(buf), n);
        return static_cast<ssize_t>(n);
    }
    int64 seek(int64, int) override { return -1; }
    ssize_t read_until(void*, size_t, char) override { return -1; }
    int flush() override { return 0; }

    std::string text;
};

std::vector<size_t> lineStarts(const std::string& text)
{
    // Each newline adds the offset just after it: "a\nbb\n" gives {0, 2, 5}, two lines and the
    // end. Text after the last newline would not count as a line.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            starts.push_back(i + 1);
    return starts;  // one more entry than there are lines
}

// Lines [first, first + count) of `text`, clipped to its end.
std::string slice(const std::string& text, const std::vector<size_t>& starts, size_t first, size_t count)
{
    size_t lines = starts.size() - 1;
    if (first >= lines)
        return "";
    // With starts {0, 2, 5}, first 1 and count 10, last is clipped to 2 and the result is the
    // three bytes "bb\n".
    size_t last = std::min(lines, first + count);
    return text.substr(starts[first], starts[last] - starts[first]);
}

std::string shortLines(size_t lines, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    // Every line begins with its own number, so an extraction that is off by one line cannot match
    // by chance. The optional third field varies the line lengths further.
    for (size_t i = 0; i < lines; ++i)
        s += std::to_string(i) + "\t" + std::to_string(rng() % 1000000) + (rng() % 7 == 0 ? "\tx" : "") + "\n";
    return s;
}

std::unique_ptr<IOHandle> openRaw(const std::string& path)
{
    std::unique_ptr<IOHandle> h(openRawIOHandle(path.c_str(), "r"));
    // ASSERT_TRUE needs a function returning void, so a failed open is only recorded here and the
    // caller still receives the null handle.
    EXPECT_TRUE(h) << path;
    return h;
}

}  // namespace

TEST(GzipIndex, ExtractsAnyLinesOfAGzipStream)
{
    ScratchDir dir;
    std::string text = shortLines(600000, 1);
    writeWhole(dir.path("lines.txt"), text);
    int status;
    // -n keeps the file name and time out of the gzip header, leaving its fixed 10 bytes. The
    // first line of the dump, "in 10", relies on this.
    runCommand("gzip -1 -n -c '" + dir.path("lines.txt") + "' > '" + dir.path("lines.txt.gz") + "'", &status);
    ASSERT_EQ(status, 0);
    // Comparing inside ASSERT_TRUE keeps a mismatch from printing both multi-megabyte strings.
    ASSERT_TRUE(runCommand("zcat '" + dir.path("lines.txt.gz") + "'") == text);
    std::vector<size_t> starts = lineStarts(text);
    const size_t lines = starts.size() - 1;

    std::string indexPath = dir.path("lines.gzidx");
    {
        // The handle is declared before the index that uses its bare pointer, so it is destroyed
        // after it. The scope ends both before the index file is read back.
        auto src = openRaw(dir.path("lines.txt.gz"));
        GzipIndex index(src.get(), indexPath.c_str(), true, 50000);
        int points = index.build();
        EXPECT_GE(points, 10);
        EXPECT_EQ(static_cast<size_t>(points), index.pointCount());
    }
    // The file must hold a whole number of GzipAccessPoint records.
    EXPECT_EQ(readWhole(indexPath).size() % sizeof(GzipAccessPoint), 0u);

    auto src = openRaw(dir.path("lines.txt.gz"));
    GzipIndex index(src.get(), indexPath.c_str(), false, 50000);
    EXPECT_GE(index.pointCount(), 10u);
    std::mt19937 rng(2);
    // The fixed picks cover the first lines, a range clipped to 3 lines at the end, a start just
    // past the last line, and one in the middle.
    std::vector<std::pair<size_t, size_t>> picks = {{0, 1}, {0, 5}, {lines - 3, 10}, {lines, 4}, {150000, 2}};
    for (int i = 0; i < 40; ++i)
        picks.emplace_back(rng() % lines, 1 + rng() % 3000);
    for (size_t i = 0; i < picks.size(); ++i) {
        size_t first = picks[i].first, count = picks[i].second;
        StringSink sink;
        int got = index.extractLines(&sink, static_cast<int64>(first), count);
        std::string want = slice(text, starts, first, count);
        // The inner min keeps the unsigned subtraction from wrapping for a start past the end. Of
        // 600000 lines, first 599997 with count 10 gives 3, and first 600000 gives 0.
        EXPECT_EQ(got, static_cast<int>(std::min(count, lines - std::min(first, lines)))) << first << "+" << count;
        ASSERT_TRUE(sink.text == want) << "lines " << first << "+" << count;
        if (i % 10 == 0) {
            // sed counts lines from 1 and includes both ends, so first 0 with count 5 becomes
            // "1,5p". Each check decompresses the whole file, hence only every tenth pick.
            std::string sed = runCommand("zcat '" + dir.path("lines.txt.gz") + "' | sed -n '" +
                                         std::to_string(first + 1) + "," + std::to_string(first + count) + "p'");
            EXPECT_TRUE(sed == sink.text) << "zcat | sed disagrees at " << first;
        }
    }
    StringSink none;
    EXPECT_EQ(index.extractLines(&none, 10, 0), 0);
    EXPECT_EQ(none.text, "");

    char* dumped = nullptr;
    size_t dumpedSize = 0;
    FILE* mem = open_memstream(&dumped, &dumpedSize);
    index.dump(mem);
    // The memstream's pointer and size are dependable only after a flush or close, so the listing
    // is copied after this, and the buffer is then ours to free.
    fclose(mem);
    std::string listing(dumped, dumpedSize);
    free(dumped);
    EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "in 10 out 0 line_no 0 bits 0\n");
    EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), index.pointCount());
}

TEST(GzipIndex, ReadsAcrossConcatenatedMembers)
{
    ScratchDir dir;
    // The five-line middle member lets a short range touch all three members.
    std::string parts[3] = {shortLines(300000, 3), shortLines(5, 4), shortLines(250000, 5)};
    std::string text = parts[0] + parts[1] + parts[2];
    for (int i = 0; i < 3; ++i) {
        writeWhole(dir.path("p" + std::to_string(i)), parts[i]);
        runCommand("gzip -c '" + dir.path("p" + std::to_string(i)) + "' >> '" + dir.path("all.gz") + "'");
    }
    ASSERT_TRUE(runCommand("zcat '" + dir.path("all.gz") + "'") == text);
    std::vector<size_t> starts = lineStarts(text);
    const size_t lines = starts.size() - 1;

    auto src = openRaw(dir.path("all.gz"));
    // Without an index path there is no file to reload, so extraction uses the same object that
    // ran build.
    GzipIndex index(src.get(), nullptr, true, 40000);
    EXPECT_GT(index.build(), 10);
    const size_t boundary = 300000;
    std::vector<std::pair<size_t, size_t>> picks = {
        {boundary - 2, 10}, {boundary - 100, 200000}, {0, lines}, {boundary + 3, 4}, {lines - 1, 100}};
    std::mt19937 rng(6);
    for (int i = 0; i < 20; ++i)
        picks.emplace_back(rng() % lines, 1 + rng() % 100000);
    for (auto& p : picks) {
        StringSink sink;
        int got = index.extractLines(&sink, static_cast<int64>(p.first), p.second);
        // Every start here is below lines, so the subtraction cannot wrap.
        EXPECT_EQ(got, static_cast<int>(std::min(p.second, lines - p.first)));
        ASSERT_TRUE(sink.text == slice(text, starts, p.first, p.second)) << p.first << "+" << p.second;
    }
}

TEST(GzipIndex, EmptySourcesAndDamagedIndexFiles)
{
    ScratchDir dir;
    writeWhole(dir.path("empty"), "");
    {
        auto src = openRaw(dir.path("empty"));
        GzipIndex index(src.get(), dir.path("empty.idx").c_str(), true, 0);
        EXPECT_EQ(index.build(), 0);
        StringSink sink;
        EXPECT_EQ(index.extractLines(&sink, 0, 10), 0);
    }
    EXPECT_EQ(readWhole(dir.path("empty.idx")), "");

    // One whole record plus 7 bytes is not a whole number of records, and the constructor must
    // refuse it.
    writeWhole(dir.path("short.idx"), std::string(sizeof(GzipAccessPoint) + 7, '\0'));
    auto src = openRaw(dir.path("empty"));
    try {
        GzipIndex index(src.get(), dir.path("short.idx").c_str(), false, 0);
        ADD_FAILURE() << "a truncated index file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("corrupted or truncated file"), std::string::npos) << e.what();
    }
    // The directory does not exist, so the index file cannot be opened and construction itself
    // throws.
    EXPECT_THROW(GzipIndex(src.get(), dir.path("missing/x.idx").c_str(), false, 0), std::runtime_error);

    // Text that is not gzip fails the build with zlib's reason.
    writeWhole(dir.path("text"), "plain text\n");
    auto plain = openRaw(dir.path("text"));
    // Constructed outside the try block: only build is expected to throw, since that is where the
    // source gets decompressed.
    GzipIndex bad(plain.get(), nullptr, true, 0);
    try {
        bad.build();
        ADD_FAILURE() << "plain text indexed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to build gzip index file"), std::string::npos) << e.what();
    }
}
