#ifndef READDATA_IOHANDLE_H
#define READDATA_IOHANDLE_H

// Every byte the system reads or writes passes through an IOHandle: local
// files and standard streams (POSIXIOHandle), remote objects and BGZF
// streams. Handles either read or write, never both; they report failure by
// their return value and keep an errno-style code (9 wrong direction or
// closed, 22 seek outside the file, else the failing call's errno). They
// never throw and never print.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/types.h"

// Source offset -> destination offset of each block moved by copyFrom, so
// index entries of appended parts can be shifted.
typedef std::map<int64, int64> BlockMap;

class IOHandle {
public:
    IOHandle(bool writing) : rw_mode(writing), shared(false), error_(0) {}
    virtual ~IOHandle() {}

    virtual IOHandle* dup() = 0;
    virtual IOHandle* openNew(const char* path, const char* mode) = 0;
    virtual int close() = 0;
    virtual int setBufferSize(size_t n);
    virtual ssize_t read(void* buf, size_t n) = 0;
    virtual ssize_t write(const void* buf, size_t n) = 0;
    // Returns the new position (BGZF: 0) or -1; seek(0, SEEK_CUR) is tell.
    virtual int64 seek(int64 offset, int whence) = 0;
    // Stops right after the first `delim`, which is stored and counted.
    virtual ssize_t read_until(void* buf, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // 0, -2 reading src failed, -3 writing failed (-1: BGZF unusable source).
    virtual int copyFrom(IOHandle* src, int64 begin, int64 end, BlockMap* map);
    virtual int64 size();
    // The next n bytes of a reading handle in place, past which the handle
    // moves: null (nothing moved) when the handle cannot serve them from its
    // own buffer, and the caller reads them with `read` instead. Valid until
    // the next call on the handle.
    virtual const uint8* take(size_t n);
    virtual int error() const { return error_; }
    virtual const char* strerror() const;
    // The coding a server applied to the transfer of these bytes (its
    // Content-Encoding, "gzip"), when one did: the bytes read are then not
    // the file's own. Empty for a local file and a reply without one.
    virtual std::string transferCoding() const { return std::string(); }

    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* fmt, va_list args);

    bool isWriting() const { return rw_mode; }
    bool isShared() const { return shared; }

protected:
    bool rw_mode;
    bool shared;
    int error_;
};

class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool writing, int64 capacity);
    ~BufferIOHandle() override;

    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    // Refills the read buffer: afterwards cursor = buffer, avail = bytes now
    // buffered (0 at end of file), offset advanced by them.
    virtual int fill() = 0;
    // Reads up to n bytes at offset straight into buf, past the buffer, and
    // advances offset: the bytes read (0 at end of file) or -1. -2 when the
    // handle has no such read (the buffer is filled and copied from then).
    virtual ssize_t readPast(void* buf, size_t n);

protected:
    int64 position() const { return rw_mode ? offset + capacity - avail : offset - avail; }
    // Moves within the buffered range (false), or empties the buffer and sets
    // offset to target (true exactly when the underlying stream must move).
    bool reposition(int64 target);
    ssize_t readBuffered(void* buf, size_t n, int delim);

    char* buffer;
    char* cursor;
    int64 capacity;
    int64 avail;
    int64 offset;
};

class POSIXIOHandle : public BufferIOHandle {
public:
    // A prototype without a descriptor, for openNew.
    POSIXIOHandle();
    // Over an open descriptor (standard input 0, standard output 1); owns it.
    POSIXIOHandle(int fd, bool writing);
    ~POSIXIOHandle() override;

    IOHandle* dup() override;
    IOHandle* openNew(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int64 seek(int64 offset, int whence) override;
    int flush() override;
    int fill() override;
    ssize_t readPast(void* buf, size_t n) override;
    // Serves n bytes up to the buffer's size, moving the unread rest to the
    // buffer's front and reading on behind it when they are not all there.
    const uint8* take(size_t n) override;
    int64 size() override { return size_; }

private:
    static constexpr int64 kBufferSize = 16384;
    void measureSize();

    int fd;
    int64 size_;
};

// Opens a local path, "http(s)://" URL or "s3://" object; a last path
// component whose last extension is exactly "gz" is read and written as
// BGZF. Modes: "r", "w", "q" (query: read-only, never blocks on a FIFO),
// "s" (a stream read once from front to back, never sought: "r" that takes
// a FIFO or pipe too, waiting for its writer), "i" (an index: "r" that takes
// a regular file only, since a device such as /dev/zero would be read
// without end). "r" refuses a local FIFO or socket at once (ESPIPE, "not a
// regular file, inputs must be seekable") instead of waiting for a writer;
// "i" a device too.
// Null with errno on failure.
IOHandle* openIOHandle(const char* path, const char* mode);

// openIOHandle for reading, with BGZF told by the first bytes under a
// name that does not end in ".gz" (a ".vcf.bgz" resource): a file that
// begins with a BGZF block header is read as BGZF, with the checks of a
// ".gz" name; any other as its bytes. Null with errno on failure.
IOHandle* openInputByContent(const char* path);

// True when openIOHandle reads and writes `path` as BGZF: the last extension
// of its last component (an http(s) URL's without its query) is exactly "gz".
bool lastExtensionIsGz(const char* path);

// Where the query or fragment of an http(s) URL begins (its first '?' or
// '#'), else npos: a local name may hold a '?' or '#' of its own, and an
// s3:// object takes no query.
size_t urlQueryStart(const std::string& path);
// The file named `suffix` beside `path` (an index): the path followed by the
// suffix, or, for an http(s) URL with a query (a signed URL such as
// "https://host/x.bam?token=T"), the suffix placed before the query
// ("https://host/x.bam.bai?token=T"), which servers signing by token serve.
std::string besideFile(const std::string& path, const char* suffix);
// An input named with its index, "FILE##idx##INDEX", for an index that does
// not lie beside the file under its usual name (a signed URL's index carries
// a signature of its own): sets `file` and `index`. A word without the mark
// is the file alone (`index` empty). False when a side of the mark is empty.
bool splitIndexedName(const std::string& word, std::string& file, std::string& index);

// Remote opens fail for causes errno cannot tell apart (a name not
// resolved, a TLS failure, an HTTP status, missing credentials): the opener
// notes the cause in words with the code it sets, and the messages that name
// the file show those words. Per thread; openIOHandle forgets the last cause.
void noteOpenFailure(int err, const std::string& cause);
// The cause noted with code `err` by the last failed open of this thread, or
// strerror(err).
const char* errorText(int err);

// readLine's result for a line longer than its limit.
constexpr ssize_t kLineTooLong = -2;

// Reads the next line of any length into `line`, replacing what it held:
// its bytes up to and with the newline (the last line of a file may lack
// one; a CR before the newline is kept). The string's storage is reused,
// so once it has held the longest line, reading allocates nothing.
// Returns the line's length, 0 at the end of input, -1 on a read error
// (in.error() says why), or kLineTooLong when the line, newline not
// counted, runs past `limit` bytes: `line` then holds its first `limit`
// bytes and the handle stands inside the line; the caller reports the
// file rather than take the rest for another line.
ssize_t readLine(IOHandle& in, std::string& line, size_t limit = SIZE_MAX);

// A line read by readLine without its line end ("\n" or "\r\n").
inline std::string_view lineText(const std::string& line)
{
    size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') {
        --n;
        if (n > 0 && line[n - 1] == '\r')
            --n;
    }
    return std::string_view(line.data(), n);
}

// Size in bytes of the file behind the path, or -1.
int64 fileSize(const char* path);

// Hooks through which the BGZF and remote layers plug into openIOHandle.
// Until one is set, its kind of path fails to open with errno ENOTSUP.
typedef IOHandle* (*IOHandleWrapper)(IOHandle* inner, const char* path);
typedef IOHandle* (*IOHandleOpener)(const char* path, const char* mode);
void setBgzfWrapper(IOHandleWrapper wrap);
void setRemoteOpener(const char* scheme, IOHandleOpener open);
// Sets the opener of `scheme` only if none is set: the remote layer's own
// registration, which in the driver finds the openers that load it on
// first use in place and leaves them (they hand over to it themselves).
void offerRemoteOpener(const char* scheme, IOHandleOpener open);

#endif
