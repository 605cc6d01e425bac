/*
 * Finds resume points in gzip data by line number and restarts inflation from them. build()
 * inflates the source up to a block boundary at a time, counts newlines and hands chosen points to
 * addPoint(), which stores them in `points` and `byLine` and, while building, appends them to the
 * index file. Loading fills the same two containers from that file. extractLines() looks up a
 * point in `byLine`, and extractFrom() inflates from it into a sink. Both directions move the one
 * borrowed `source`; build() does not seek, so the source must stand at its start.
 */
#include "readdata/io/gzipindex.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

#include "base/errfmt.h"
#include "base/runexit.h"
#include "readdata/io/bgzfhandle.h"

namespace {

const int kInputSize = 16384;
const int kWindowSize = GzipAccessPoint::kWindowSize;

// An inflate stream ended on every way out of its scope.
class Inflater {
public:
    // Zeroing makes zlib use its own allocator and leaves `msg` null, so reason() works even
    // before init().
    Inflater() { memset(&strm, 0, sizeof(strm)); }
    ~Inflater() { end(); }
    // Ends a running stream first, so one Inflater can serve member after member without losing
    // zlib's memory. The struct is wiped, so the caller must set the input and output pointers
    // again afterwards.
    int init(int windowBits)
    {
        end();
        memset(&strm, 0, sizeof(strm));
        int ret = inflateInit2(&strm, windowBits);
        live = ret == Z_OK;
        return ret;
    }
    void end()
    {
        if (live)
            inflateEnd(&strm);
        live = false;
    }
    const char* reason(int ret) const { return strm.msg ? strm.msg : zlibErrorText(ret); }

    z_stream strm;

private:
    bool live = false;
};

// Gives the stream more input from `source` once it has used all it had:
// 1 when it has input, 0 at the end of the source, -1 on a read error.
int refill(IOHandle* source, z_stream& strm, uint8* input)
{
    // Unused input still lies at next_in inside `input`; reading now would overwrite it.
    if (strm.avail_in > 0)
        return 1;
    ssize_t got = source->read(input, kInputSize);
    if (got <= 0)
        return got < 0 ? -1 : 0;
    strm.avail_in = static_cast<uInt>(got);
    strm.next_in = input;
    return 1;
}

}  // namespace

const char* zlibErrorText(int code)
{
    switch (code) {
    case Z_STREAM_END:
        return "stream end";
    case Z_NEED_DICT:
        return "need dictionary";
    case Z_ERRNO:
        return errno ? strerror(errno) : "file error";
    case Z_STREAM_ERROR:
        return "stream error";
    case Z_DATA_ERROR:
        return "data error";
    case Z_MEM_ERROR:
        return "insufficient memory";
    case Z_BUF_ERROR:
        return "buffer error";
    case Z_VERSION_ERROR:
        return "incompatible version";
    default:
        return "";
    }
}

void GzipIndex::fail(const char* format, const char* reason) const
{
    throw std::runtime_error(formatMessage(format, path.c_str(), reason));
}

GzipIndex::GzipIndex(IOHandle* src, const char* indexPath, bool build, int span)
    : source(src), path(indexPath ? indexPath : ""), building(build), span(span > 0 ? span : 400000)
{
    if (!indexPath)
        return;
    // The index file holds raw records whatever its name.
    indexFile.reset(openRawIOHandle(indexPath, build ? "w" : "r"));
    if (!indexFile)
        fail(ERROR_FORMAT("Failed to open %s: %s\n"), strerror(errno));
    if (build)
        return;
    int64 size = indexFile->size();
    int64 at = 0;
    // Reads whole records until the size is reached. A file of 40,000 bytes gives one point, then
    // a read of 7,200 bytes, which falls short of a record and fails.
    while (at < size) {
        std::unique_ptr<GzipAccessPoint> p(new GzipAccessPoint);
        if (indexFile->read(p.get(), sizeof(GzipAccessPoint)) != static_cast<ssize_t>(sizeof(GzipAccessPoint)))
            fail(ERROR_FORMAT("Failed to read %s: %s\n"), "corrupted or truncated file");
        at += static_cast<int64>(sizeof(GzipAccessPoint));
        // `building` is false here, so addPoint() does not write the record back.
        addPoint(p.release());
    }
    indexFile.reset();
}

GzipIndex::~GzipIndex()
{
    // A destructor cannot throw: a failure to save ends the run.
    runGuarded([this] { close(); });
}

void GzipIndex::close()
{
    if (!indexFile)
        return;
    int r = indexFile->close();
    // Copied while the handle still exists. Resetting the handle before fail() makes a second
    // close(), such as the destructor's, return at once.
    std::string reason = indexFile->strerror();
    indexFile.reset();
    if (r != 0)
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), reason.c_str());
}

void GzipIndex::addPoint(GzipAccessPoint* point)
{
    points.emplace_back(point);
    if (indexFile && building &&
        indexFile->write(point, sizeof(GzipAccessPoint)) != static_cast<ssize_t>(sizeof(GzipAccessPoint)))
        fail(ERROR_FORMAT("Failed to write to %s: %s\n"), indexFile->strerror());
    // Points with no newline between them share a line number: the later one takes the map entry,
    // and both stay owned by `points`.
    byLine[point->line_no] = point;
}

void GzipIndex::dump(FILE* out) const
{
    for (const auto& e : byLine)
        fprintf(out, "in %ld out %ld line_no %ld bits %d\n", static_cast<long>(e.second->in),
                static_cast<long>(e.second->out), static_cast<long>(e.second->line_no), e.second->bits);
}

int GzipIndex::build()
{
    std::unique_ptr<uint8[]> input(new uint8[kInputSize]);
    std::unique_ptr<uint8[]> window(new uint8[kWindowSize]());
    Inflater z;
    z_stream& strm = z.strm;
    int64 totalIn = 0, totalOut = 0, lines = 0, lastLines = 0;
    int added = 0;
    // Starting as if a member had just ended sends the first pass through the member setup below
    // and lets an empty source return 0.
    int ret = Z_STREAM_END;
    strm.avail_in = 0;
    strm.avail_out = 0;
    for (;;) {
        int more = refill(source, strm, input.get());
        if (more < 0) {
            ret = Z_ERRNO;
            break;
        }
        // The source may end only between members; an end inside one means truncated data.
        if (more == 0) {
            if (ret == Z_STREAM_END)
                return added;
            ret = Z_DATA_ERROR;
            break;
        }
        if (ret == Z_STREAM_END) {
            // Next member: gzip or zlib header detected automatically. The
            // output window carries on across members.
            uInt keepOut = strm.avail_out;
            Bytef* keepNext = strm.next_out;
            const Bytef* in = strm.next_in;
            uInt avail = strm.avail_in;
            ret = z.init(15 + 32);
            if (ret != Z_OK)
                break;
            strm.next_in = const_cast<Bytef*>(in);
            strm.avail_in = avail;
            strm.next_out = keepNext;
            strm.avail_out = keepOut;
        }
        // A full window is refilled from its front, over the oldest bytes, so it keeps the last 32
        // KiB of output.
        if (strm.avail_out == 0) {
            strm.avail_out = kWindowSize;
            strm.next_out = window.get();
        }
        // Adding what is available before the call and subtracting what is left after it counts
        // the bytes used: 16384 before and 100 left adds 16284.
        totalIn += strm.avail_in;
        totalOut += strm.avail_out;
        const uint8* produced = strm.next_out;
        // Z_BLOCK makes inflate return at block boundaries, where a point can be taken, as well as
        // when input or output runs out.
        ret = inflate(&strm, Z_BLOCK);
        totalIn -= strm.avail_in;
        totalOut -= strm.avail_out;
        for (const uint8* p = produced; p < strm.next_out; ++p) {
            p = static_cast<const uint8*>(memchr(p, '\n', static_cast<size_t>(strm.next_out - p)));
            if (!p)
                break;
            ++lines;
        }
        if (ret == Z_NEED_DICT)
            ret = Z_DATA_ERROR;
        if (ret == Z_MEM_ERROR || ret == Z_DATA_ERROR)
            break;
        if ((strm.data_type & 128) && !(strm.data_type & 64) && (totalOut == 0 || lines - lastLines > span)) {
            GzipAccessPoint* p = new GzipAccessPoint;
            memset(p, 0, sizeof(*p));
            p->bits = strm.data_type & 7;
            p->in = totalIn;
            p->out = totalOut;
            p->line_no = lines;
            // The circular window, oldest byte first.
            uInt left = strm.avail_out;
            // With 10000 bytes free, the oldest output lies at 22768 to 32767 and is copied first;
            // the 22768 newer bytes at the front follow it.
            if (left)
                memcpy(p->window, window.get() + kWindowSize - left, left);
            if (left < static_cast<uInt>(kWindowSize))
                memcpy(p->window + left, window.get(), kWindowSize - left);
            addPoint(p);
            ++added;
            lastLines = lines;
        }
    }
    fail(ERROR_FORMAT("Failed to build gzip index file %s: %s\n"), z.reason(ret));
}

int GzipIndex::extractLines(IOHandle* sink, int64 first, uint64 count)
{
    if (count == 0 || byLine.empty())
        return 0;
    // The nearest point before line `first` begins: a point at that very
    // line may lie after the line's first bytes.
    auto it = byLine.lower_bound(first);
    if (it == byLine.end())
        --it;
    if (it->first >= first && it != byLine.begin())
        --it;
    return extractFrom(sink, first, count, it->second);
}

int GzipIndex::extractFrom(IOHandle* sink, int64 first, uint64 count, const GzipAccessPoint* point)
{
    // A sum that would overflow becomes INT64_MAX, which lets the loop run to the end of the data.
    const int64 endLine =
        count > 0 && count < static_cast<uint64>(INT64_MAX - first) ? first + static_cast<int64>(count) : INT64_MAX;
    int64 line = point->line_no;
    auto delivered = [&] { return static_cast<int>(std::max<int64>(0, line - first)); };

    // When the point lies inside a byte, that byte is the one before `in` and must be read again
    // for its remaining bits.
    if (source->seek(point->bits ? point->in - 1 : point->in, SEEK_SET) < 0)
        return -1;
    Inflater z;
    z_stream& strm = z.strm;
    int ret = z.init(-15);
    if (ret != Z_OK)
        return ret;
    std::unique_ptr<uint8[]> input(new uint8[kInputSize]);
    std::unique_ptr<uint8[]> output(new uint8[kWindowSize]);
    if (point->bits) {
        uint8 c;
        if (source->read(&c, 1) != 1)
            return source->error() ? -1 : Z_DATA_ERROR;
        // Deflate fills bytes from the low bit up, so the unread bits are the high ones: with 3
        // bits left in 0xB5, the shift by 5 passes on binary 101.
        inflatePrime(&strm, point->bits, c >> (8 - point->bits));
    }
    // Blocks after the point may copy from up to 32 KiB of earlier output, which this supplies.
    ret = inflateSetDictionary(&strm, point->window, kWindowSize);
    if (ret != Z_OK)
        return ret;
    // The member being read was started raw (from the point): its trailer
    // is left in the input when it ends. Members after it are read with
    // their headers and trailers.
    bool raw = true;
    strm.avail_in = 0;
    for (;;) {
        int more = refill(source, strm, input.get());
        if (more <= 0) {
            ret = more < 0 ? Z_ERRNO : Z_DATA_ERROR;
            break;
        }
        strm.avail_out = kWindowSize;
        strm.next_out = output.get();
        ret = inflate(&strm, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT)
            ret = Z_DATA_ERROR;
        if (ret < 0)
            break;
        size_t produced = kWindowSize - strm.avail_out;
        size_t from = SIZE_MAX, to = 0;
        // Marks the bytes of the wanted lines. For first 2, count 1, a current line of 1 and
        // output "a\nb\nc", `from` is 2 and `to` is 3, so "b\n" is written; the newline raises
        // `line` to 3 and ends the scan.
        for (size_t i = 0; i < produced && line != endLine; ++i) {
            if (line >= first) {
                if (from == SIZE_MAX)
                    from = i;
                to = i;
            }
            if (output[i] == '\n')
                ++line;
        }
        if (from != SIZE_MAX && sink->write(output.get() + from, to - from + 1) < 0) {
            ret = Z_ERRNO;
            break;
        }
        if (line == endLine)
            return delivered();
        if (ret == Z_STREAM_END) {
            size_t left = strm.avail_in;
            // The leftover input moves to the front and is topped up, so that a trailer split
            // between two reads can be stepped over in one piece.
            memmove(input.get(), strm.next_in, left);
            ssize_t got = source->read(input.get() + left, kInputSize - left);
            if (got < 0) {
                ret = Z_ERRNO;
                break;
            }
            left += static_cast<size_t>(got);
            if (left == 0)
                return delivered();
            size_t skip = 0;
            // Raw inflation does not consume the gzip trailer: four bytes of checksum and four of
            // length.
            if (raw && left > 7) {
                skip = 8;
                if (left == skip)
                    return delivered();
            }
            ret = z.init(15 + 16);
            if (ret != Z_OK) {
                if (ret >= 0)
                    return delivered();
                break;
            }
            raw = false;
            // Set after init(), which wiped the stream. With 100 bytes left and 8 skipped, the
            // next member starts with 92.
            strm.next_in = input.get() + skip;
            strm.avail_in = static_cast<uInt>(left - skip);
        }
    }
    fail(ERROR_FORMAT("Failed to extract from gzip by index file %s: %s\n"), z.reason(ret));
}
