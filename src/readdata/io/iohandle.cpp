/*
 * Moves bytes between callers and files through one buffer per handle, and picks the handle for a
 * name. BufferIOHandle does the copying and calls fill(), readPast() or flush() when its buffer
 * runs empty or full; POSIXIOHandle implements these on a descriptor, by explicit offset when the
 * descriptor is shared. openIOHandle() sends s3, http and https names to a registered opener and
 * other names to openNew(), then passes names ending in .gz through a registered wrapper. Openers
 * and wrapper must be set before such names are opened, or the open fails with ENOTSUP. Handles
 * keep errors in `error_`, while failed opens report through errno.
 */
#include "readdata/io/iohandle.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/inputfile.h"
#include "base/outputstage.h"

// Null tells the caller that no bytes can be lent in place.
const uint8* IOHandle::take(size_t)
{
    return nullptr;
}

int IOHandle::setBufferSize(size_t)
{
    return 0;
}

// Copies bytes [begin, end) in pieces of up to 1024: 2500 bytes take reads of 1024, 1024 and 452
// when none is short. Returns -2 when a read fails and -3 when a write fails; a source that ends
// early still gives 0.
int IOHandle::copyFrom(IOHandle* src, int64 begin, int64 end, BlockMap*)
{
    src->seek(begin, SEEK_SET);
    char buf[1024];
    while (begin < end) {
        ssize_t got = src->read(buf, static_cast<size_t>(std::min<int64>(end - begin, sizeof(buf))));
        if (got < 0)
            return -2;
        if (got == 0)
            break;
        if (write(buf, static_cast<size_t>(got)) < 0)
            return -3;
        begin += got;
    }
    return 0;
}

// Learns the size by seeking to the end, then goes back, so the caller's position is kept. The
// result is negative when the handle cannot seek to its end.
int64 IOHandle::size()
{
    int64 pos = seek(0, SEEK_CUR);
    int64 result = seek(0, SEEK_END);
    seek(pos, SEEK_SET);
    return result;
}

// Returns the length with the newline, 0 at the end of the input, -1 on a read error. The limit
// does not count the newline: with a limit of 5, "abcde\n" returns 6, while "abcdef" returns
// kLineTooLong with "abcde" in `line` and the sixth byte already consumed.
ssize_t readLine(IOHandle& in, std::string& line, size_t limit)
{
    line.clear();
    // Pieces go through a stack buffer: appending them reuses the string's
    // storage, where reading into the string itself would first have to
    // zero-fill it.
    char piece[4096];
    for (;;) {
        // At most one byte past the limit, which must be the newline.
        size_t left = limit - line.size();
        // Compared before the 1 is added, so a limit of SIZE_MAX cannot wrap to 0.
        size_t room = left >= sizeof piece ? sizeof piece : left + 1;
        ssize_t n = in.read_until(piece, room, '\n');
        if (n < 0)
            return -1;
        // A last line without a newline ends here and is returned with its length.
        if (n == 0)
            break;
        size_t got = static_cast<size_t>(n);
        bool ended = piece[got - 1] == '\n';
        if (line.size() + got > limit && !ended) {
            line.append(piece, got - 1);
            return kLineTooLong;
        }
        line.append(piece, got);
        if (ended)
            break;
    }
    return static_cast<ssize_t>(line.size());
}

const char* IOHandle::strerror() const
{
    return ::strerror(error());
}

namespace {

struct OpenFailure {
    int err = 0;
    std::string cause;
};

// Per thread, so that files opened at the same time on several threads do not mix up their causes.
thread_local OpenFailure lastOpenFailure;

}  // namespace

void noteOpenFailure(int err, const std::string& cause)
{
    lastOpenFailure.err = err;
    lastOpenFailure.cause = cause;
    // Set last, since assigning the string may allocate and change errno.
    errno = err;
}

const char* errorText(int err)
{
    // The noted cause counts only for its own code. openIOHandle() resets just the code to 0, so a
    // leftover cause must not match there. The returned text lasts until this thread notes another
    // failure.
    if (err != 0 && err == lastOpenFailure.err && !lastOpenFailure.cause.empty())
        return lastOpenFailure.cause.c_str();
    return ::strerror(err);
}

int IOHandle::printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

int IOHandle::vprintf(const char* fmt, va_list args)
{
    char local[1024];
    va_list copy;
    // The first vsnprintf uses up `args`, so a second formatting needs its own copy.
    va_copy(copy, args);
    int len = vsnprintf(local, sizeof(local), fmt, args);
    if (len < 0) {
        // An encoding error: nothing sensible can be written.
        va_end(copy);
        error_ = EILSEQ;
        return -1;
    }
    int r;
    // The length excludes the closing NUL: 1023 characters fit in `local`, while 1024 would be cut
    // and go to the heap.
    if (len < static_cast<int>(sizeof(local))) {
        r = static_cast<int>(write(local, static_cast<size_t>(len)));
    } else {
        char* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (!big) {
            va_end(copy);
            error_ = ENOMEM;
            return -1;
        }
        vsnprintf(big, static_cast<size_t>(len) + 1, fmt, copy);
        r = static_cast<int>(write(big, static_cast<size_t>(len)));
        free(big);
    }
    va_end(copy);
    return r;
}

// `avail` has two meanings: unread bytes in a reader, free room in a writer. A writer therefore
// starts with the whole capacity and a reader with 0.
BufferIOHandle::BufferIOHandle(bool writing, int64 cap)
    : IOHandle(writing), buffer(new char[cap]), cursor(buffer), capacity(cap), avail(writing ? cap : 0), offset(0)
{}

BufferIOHandle::~BufferIOHandle()
{
    delete[] buffer;
}

// Moves a reader to `target` and returns true when the file itself must be moved too. `offset` is
// the file position just past the buffered bytes. With offset 1000, 300 bytes consumed and 200
// unread, the buffer covers 500 to 999: target 600 only sets the cursor to 100 and `avail` to 400,
// while target 1200 empties the buffer.
bool BufferIOHandle::reposition(int64 target)
{
    int64 bufferedStart = offset - (cursor - buffer + avail);
    if (target >= bufferedStart && target < offset) {
        cursor = buffer + (target - bufferedStart);
        avail = offset - target;
        return false;
    }
    // A target equal to `offset` empties the buffer, but the file already stands there.
    bool moved = target != offset;
    cursor = buffer;
    avail = 0;
    offset = target;
    return moved;
}

int BufferIOHandle::setBufferSize(size_t n)
{
    // Pending output must go out before its buffer is replaced.
    if (rw_mode && flush() != 0)
        return -1;
    if (n > 0) {
        delete[] buffer;
        buffer = new char[n];
        capacity = static_cast<int64>(n);
    }
    // In a reader this drops unread bytes while `offset` stays past them, so the size has to be
    // set before the first read. A size of 0 keeps the old buffer and resets it in the same way.
    cursor = buffer;
    avail = rw_mode ? capacity : 0;
    return 0;
}

ssize_t BufferIOHandle::read(void* buf, size_t n)
{
    return readBuffered(buf, n, -1);
}

ssize_t BufferIOHandle::read_until(void* buf, size_t n, char delim)
{
    // Through unsigned char, so that a delimiter such as 0xFF does not become -1, which means no
    // delimiter.
    return readBuffered(buf, n, static_cast<unsigned char>(delim));
}

// Copies out of the buffer, refilling it, until n bytes are copied, the end
// is reached or (delim >= 0) the delimiter has been copied.
ssize_t BufferIOHandle::readBuffered(void* buf, size_t n, int delim)
{
    if (rw_mode) {
        error_ = EBADF;
        return -1;
    }
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        // Bytes still buffered must be handed out first, and a delimiter search needs the buffer,
        // so both cases stay on the copying path.
        if (avail == 0 && delim < 0 && n - done >= static_cast<size_t>(capacity)) {
            // A buffer's worth or more: read where the bytes go, not copied
            // through the buffer.
            ssize_t got = readPast(out + done, n - done);
            // Here -1 is an error, 0 the end, and -2 says direct reading is not offered, which
            // falls through to fill().
            if (got == -1)
                return -1;
            if (got == 0)
                break;
            if (got > 0) {
                done += static_cast<size_t>(got);
                continue;
            }
        }
        if (avail == 0) {
            if (fill() != 0)
                return -1;
            // A fill() that succeeds but brings nothing marks the end; the bytes copied so far are
            // returned.
            if (avail == 0)
                break;
        }
        size_t take = std::min<size_t>(n - done, static_cast<size_t>(avail));
        // The search covers just the bytes about to be copied. A hit 3 bytes past the cursor makes
        // `take` 4, so the delimiter is delivered too.
        const void* hit = delim >= 0 ? memchr(cursor, delim, take) : nullptr;
        if (hit)
            take = static_cast<size_t>(static_cast<const char*>(hit) - cursor) + 1;
        memcpy(out + done, cursor, take);
        cursor += take;
        avail -= static_cast<int64>(take);
        done += take;
        if (hit)
            break;
    }
    return static_cast<ssize_t>(done);
}

ssize_t BufferIOHandle::readPast(void*, size_t)
{
    return -2;
}

ssize_t BufferIOHandle::write(const void* buf, size_t n)
{
    if (!rw_mode) {
        error_ = EBADF;
        return -1;
    }
    const char* in = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        // A full buffer is flushed when more bytes arrive, not when it fills up, so the last bytes
        // wait for flush(), close() or the destructor.
        if (avail == 0 && flush() != 0)
            return -1;
        size_t take = std::min<size_t>(n - done, static_cast<size_t>(avail));
        memcpy(cursor, in + done, take);
        cursor += take;
        avail -= static_cast<int64>(take);
        done += take;
    }
    return static_cast<ssize_t>(n);
}

// Holds no file yet: openIOHandle() uses such a handle to call openNew(), and dup() fills one in.
POSIXIOHandle::POSIXIOHandle() : BufferIOHandle(false, kBufferSize), fd(-1), size_(-1) {}

POSIXIOHandle::POSIXIOHandle(int fd, bool writing) : BufferIOHandle(writing, kBufferSize), fd(fd), size_(-1)
{
    measureSize();
}

POSIXIOHandle::~POSIXIOHandle()
{
    if (fd >= 0) {
        // A destructor cannot report a failed flush; a caller that needs the result calls close()
        // first.
        if (rw_mode)
            flush();
        if (!shared)
            ::close(fd);
    }
}

void POSIXIOHandle::measureSize()
{
    // Doubles as a test for seeking. On a pipe lseek fails and `size_` becomes -1, which seek()
    // later refuses; otherwise the descriptor is left at 0.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) {
        size_ = end;
        lseek(fd, 0, SEEK_SET);
    } else {
        size_ = -1;
    }
}

// The first letter of `mode` decides: 'w' writes, 'i' accepts regular files alone, 'q' is a query
// that does not wait, 's' allows a FIFO, and other letters read. Returns null with errno set on
// failure; the caller owns the result.
IOHandle* POSIXIOHandle::openNew(const char* path, const char* mode)
{
    int flags = O_RDONLY;
    bool writing = false, stream = false, regularOnly = false;
    switch (mode[0]) {
    case 'w':
        writing = true;
        break;
    case 'i':
        flags = O_RDONLY;
        regularOnly = true;
        break;
    case 'q':
        flags = O_RDONLY | O_NONBLOCK;
        break;
    case 's':
        stream = true;
        break;
    default:
        flags = O_RDONLY;
        break;
    }
    // Outputs are written under staged names, which are never created anew.
    if (writing) {
        int newFd = openForWriting(path);
        return newFd < 0 ? nullptr : new POSIXIOHandle(newFd, true);
    }
    // Opened without waiting: a FIFO's open blocks until a writer comes, and
    // inputs are read by seeking (indexes, a second pass, several readers),
    // so a FIFO or socket is refused by name instead of hanging the run or
    // being blamed as damaged. A device (/dev/null, read as empty) stays.
    int newFd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (newFd < 0)
        return nullptr;
    if (flags & O_NONBLOCK)  // a query, which stays non-blocking
        return new POSIXIOHandle(newFd, false);
    struct stat st;
    if (fstat(newFd, &st) == 0 &&
        (S_ISSOCK(st.st_mode) || (S_ISFIFO(st.st_mode) && !stream) || (regularOnly && !S_ISREG(st.st_mode)))) {
        ::close(newFd);
        noteOpenFailure(ESPIPE, kNotSeekableInput);
        return nullptr;
    }
    // A stream read once from a FIFO is opened again, waiting for its writer:
    // opened without waiting, a FIFO whose writer comes later reads as empty.
    if (stream && S_ISFIFO(st.st_mode)) {
        ::close(newFd);
        newFd = ::open(path, O_RDONLY | O_CLOEXEC);
        return newFd < 0 ? nullptr : new POSIXIOHandle(newFd, false);
    }
    const int fl = fcntl(newFd, F_GETFL);
    // Reads from here on should wait for data rather than fail with EAGAIN.
    if (fl < 0 || fcntl(newFd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        // Saved because close() may overwrite errno.
        const int err = errno;
        ::close(newFd);
        errno = err;
        return nullptr;
    }
    return new POSIXIOHandle(newFd, false);
}

// Gives a second reader on the same descriptor with its own buffer, starting at offset 0 wherever
// this one stands. It reads with pread, so neither moves the other's position. The descriptor
// still belongs to this handle, which must stay open as long as the duplicate reads.
IOHandle* POSIXIOHandle::dup()
{
    if (fd < 0 || rw_mode) {
        error_ = EBADF;
        return nullptr;
    }
    POSIXIOHandle* d = new POSIXIOHandle();
    d->fd = fd;
    d->shared = true;
    d->size_ = size_;
    return d;
}

// The result comes from `error_`, so an earlier failure is reported here as well, and a second
// call repeats the answer. A shared descriptor is left open for its owner.
int POSIXIOHandle::close()
{
    if (fd < 0)
        return error_ ? -1 : 0;
    if (rw_mode)
        flush();
    if (!shared)
        ::close(fd);
    fd = -1;
    return error_ ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n)
{
    // Without this test a closed handle would go on handing out what its buffer still holds.
    if (fd < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

ssize_t POSIXIOHandle::read_until(void* buf, size_t n, char delim)
{
    if (fd < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

ssize_t POSIXIOHandle::write(const void* buf, size_t n)
{
    if (fd < 0) {
        error_ = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

int POSIXIOHandle::fill()
{
    assert(!rw_mode && "!rw_mode");
    ssize_t got = shared ? pread(fd, buffer, static_cast<size_t>(capacity), offset)
                         : ::read(fd, buffer, static_cast<size_t>(capacity));
    if (got < 0) {
        error_ = errno;
        return -1;
    }
    // Kept for both kinds of read: pread takes its place from it, and reposition() derives the
    // buffered range from it.
    offset += got;
    cursor = buffer;
    avail = got;
    return 0;
}

ssize_t POSIXIOHandle::readPast(void* buf, size_t n)
{
    assert(!rw_mode && avail == 0 && "!rw_mode && avail == 0");
    ssize_t got = shared ? pread(fd, buf, n, offset) : ::read(fd, buf, n);
    if (got < 0) {
        error_ = errno;
        return -1;
    }
    offset += got;
    // With `avail` at 0 this makes the buffered range empty. A cursor left 500 bytes in would make
    // reposition() take stale bytes for the 500 before the new offset.
    cursor = buffer;
    return got;
}

// Lends `n` bytes inside the buffer without copying; the pointer holds until the buffer is next
// refilled, moved or replaced. Null means an error, a request above the capacity, or too few bytes
// after one more read; in that last case the bytes stay buffered for read().
const uint8* POSIXIOHandle::take(size_t n)
{
    if (rw_mode || fd < 0 || n > static_cast<size_t>(capacity))
        return nullptr;
    if (static_cast<size_t>(avail) < n) {
        // Unread bytes move to the front to make room: with a capacity of 4096 and 10 unread, up
        // to 4086 more are read behind them.
        memmove(buffer, cursor, static_cast<size_t>(avail));
        cursor = buffer;
        size_t room = static_cast<size_t>(capacity - avail);
        ssize_t got = shared ? pread(fd, buffer + avail, room, offset) : ::read(fd, buffer + avail, room);
        if (got < 0) {
            error_ = errno;
            return nullptr;
        }
        offset += got;
        avail += got;
        if (static_cast<size_t>(avail) < n)
            return nullptr;
    }
    const uint8* at = reinterpret_cast<const uint8*>(cursor);
    cursor += n;
    avail -= static_cast<int64>(n);
    return at;
}

int POSIXIOHandle::flush()
{
    if (!rw_mode || fd < 0) {
        error_ = EBADF;
        return -1;
    }
    // In a writer the used part of the buffer is whatever is not free.
    int64 pending = capacity - avail;
    const char* p = buffer;
    while (pending > 0) {
        ssize_t w =
            shared ? pwrite(fd, p, static_cast<size_t>(pending), offset) : ::write(fd, p, static_cast<size_t>(pending));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            // Keep what is not yet written at the front of the buffer.
            memmove(buffer, p, static_cast<size_t>(pending));
            // With cursor and room matching the kept bytes, a later flush() continues where this
            // one stopped and repeats nothing.
            cursor = buffer + pending;
            avail = capacity - pending;
            return -1;
        }
        offset += w;
        p += w;
        pending -= w;
    }
    cursor = buffer;
    avail = capacity;
    return 0;
}

int64 POSIXIOHandle::seek(int64 off, int whence)
{
    if (fd < 0) {
        error_ = EBADF;
        return -1;
    }
    // Asking for the position comes before the test below, so it also works on writers and pipes.
    if (whence == SEEK_CUR && off == 0)
        return position();
    if (rw_mode || size_ < 0) {
        error_ = EBADF;
        return -1;
    }
    // SEEK_CUR counts from the caller's position, not the descriptor's, which is ahead by the
    // unread bytes. With a size of 100, SEEK_END and -10 give 90; 100 itself is allowed, 101 is
    // not.
    int64 target = whence == SEEK_CUR ? off + position() : whence == SEEK_END ? off + size_ : off;
    if (target < 0 || target > size_) {
        error_ = EINVAL;
        return -1;
    }
    // A target inside the buffer needs no system call, and a shared descriptor must not be moved,
    // since its owner reads from its position.
    if (reposition(target) && !shared)
        lseek(fd, target, SEEK_SET);
    return target;
}

namespace {

IOHandleWrapper& bgzfWrapper()
{
    // Created on first use, so that code running before main() can register a wrapper whatever the
    // order of static setup. remoteOpeners() does the same.
    static IOHandleWrapper w = nullptr;
    return w;
}

std::map<std::string, IOHandleOpener>& remoteOpeners()
{
    static std::map<std::string, IOHandleOpener> m;
    return m;
}

}  // namespace

bool lastExtensionIsGz(const char* path)
{
    std::string name(path);
    // Without the min, a name with no query would pass npos to erase(), which throws.
    name.erase(std::min(name.size(), urlQueryStart(name)));
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    // The dot must follow the last slash, so "dir.gz/reads" does not count.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
           name.compare(dot, std::string::npos, ".gz") == 0;
}

size_t urlQueryStart(const std::string& path)
{
    // In other names '?' and '#' are ordinary characters and stay part of the name.
    if (path.compare(0, 7, "http://") != 0 && path.compare(0, 8, "https://") != 0)
        return std::string::npos;
    return path.find_first_of("?#");
}

std::string besideFile(const std::string& path, const char* suffix)
{
    std::string name = path;
    const size_t query = urlQueryStart(path);
    // The suffix goes before a query: for a web name ending in "a.bam?x=1", ".bai" gives
    // "a.bam.bai?x=1".
    return query == std::string::npos ? name + suffix : name.insert(query, suffix);
}

bool splitIndexedName(const std::string& word, std::string& file, std::string& index)
{
    static const char mark[] = "##idx##";
    const size_t at = word.find(mark);
    if (at == std::string::npos) {
        file = word;
        index.clear();
        return true;
    }
    file = word.substr(0, at);
    // The mark is 7 characters without its NUL. In "a.bam##idx##b.bai" it starts at 5, so the
    // index name starts at 12.
    index = word.substr(at + sizeof mark - 1);
    return !file.empty() && !index.empty();
}

void setBgzfWrapper(IOHandleWrapper wrap)
{
    bgzfWrapper() = wrap;
}

void setRemoteOpener(const char* scheme, IOHandleOpener open)
{
    // Replaces an opener already set for the scheme, where offerRemoteOpener() leaves it.
    remoteOpeners()[scheme] = open;
}

void offerRemoteOpener(const char* scheme, IOHandleOpener open)
{
    // Looked up first: in the driver this runs while the module loads, with
    // other threads looking openers up, so an opener already set must be
    // left by a read alone (emplace may build a node before it finds one).
    auto& openers = remoteOpeners();
    if (openers.find(scheme) == openers.end())
        openers.emplace(scheme, open);
}

IOHandle* openIOHandle(const char* path, const char* mode)
{
    // Keeps errorText() from giving an earlier open's cause for a new failure with the same code.
    lastOpenFailure.err = 0;
    IOHandle* h;
    const char* scheme = nullptr;
    if (!strncmp(path, "s3://", 5))
        scheme = "s3";
    else if (!strncmp(path, "http://", 7))
        scheme = "http";
    else if (!strncmp(path, "https://", 8))
        scheme = "https";
    if (scheme) {
        auto it = remoteOpeners().find(scheme);
        if (it == remoteOpeners().end()) {
            errno = ENOTSUP;
            return nullptr;
        }
        // An index's own check is local: a server serves bytes.
        h = it->second(path, mode[0] == 'i' ? "r" : mode);
    } else {
        POSIXIOHandle proto;
        h = proto.openNew(path, mode);
    }
    if (!h)
        return nullptr;
    if (!lastExtensionIsGz(path))
        return h;
    if (!bgzfWrapper()) {
        // The handle is still owned here. errno is set after the delete, which may change it.
        delete h;
        errno = ENOTSUP;
        return nullptr;
    }
    return bgzfWrapper()(h, path);
}

IOHandle* openInputByContent(const char* path)
{
    IOHandle* h = openIOHandle(path, "r");
    if (!h || lastExtensionIsGz(path))
        return h;
    // The first block's header as the reader checks it: gzip with the
    // extra subfield "BC" of two bytes.
    uint8 head[16];
    // The extra field's length must be exactly 6, a 4-byte subfield header and 2 bytes of data, so
    // "BC" has to be the sole subfield. A file shorter than 16 bytes counts as not BGZF.
    const bool bgzf = h->read(head, sizeof head) == static_cast<ssize_t>(sizeof head) && head[0] == 31 &&
                      head[1] == 139 && head[2] == 8 && (head[3] & 4) && head[10] == 6 && head[11] == 0 &&
                      head[12] == 'B' && head[13] == 'C' && head[14] == 2 && head[15] == 0;
    if (!bgzf) {
        // The header bytes were consumed by the check, so a handle that cannot go back to 0 would
        // lack its start and is refused.
        if (h->seek(0, SEEK_SET) == 0)
            return h;
        delete h;
        errno = ESPIPE;
        return nullptr;
    }
    // A fresh handle for the wrapper, which sizes the buffer anew and so
    // must find it unread.
    delete h;
    if (!bgzfWrapper()) {
        errno = ENOTSUP;
        return nullptr;
    }
    h = openIOHandle(path, "r");
    return h ? bgzfWrapper()(h, path) : nullptr;
}

// Returns -1 when the file cannot be opened. Mode "q" keeps the open of a local FIFO from waiting
// for a writer.
int64 fileSize(const char* path)
{
    IOHandle* h = openIOHandle(path, "q");
    if (!h)
        return -1;
    int64 s = h->size();
    delete h;
    return s;
}
