#include "readdata/remote/httpfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/redact.h"

const char kUnsafeUrl[] = "blanks or control characters in the URL";

namespace {

// Tries of one refill before the read fails (each follows redirects and
// pauses after 429 replies itself).
const int kRefillTries = 3;

}  // namespace

IOHandle* openHttpObject(const char* path, const char* mode)
{
    HTTPFile proto(&fileHttpConfig, &noAuth);
    return proto.openNew(path, mode);
}

namespace {

struct Registration {
    Registration()
    {
        offerRemoteOpener("http", openHttpObject);
        offerRemoteOpener("https", openHttpObject);
    }
} registration;

}  // namespace

int httpFailure(const HTTPResponse& reply, std::string& cause)
{
    if (reply.error != 0 || reply.status == 0) {
        cause = reply.content;
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r'))
            cause.pop_back();
        if (cause.empty())
            cause = "no reply";
        return reply.error != 0 ? reply.error : EIO;
    }
    cause = "HTTP status " + std::to_string(reply.status);
    if (!reply.reason.empty())
        cause += " " + reply.reason;
    if (reply.status == 404)
        return ENOENT;
    return reply.status == 401 || reply.status == 403 ? EACCES : EIO;
}

std::string requestUrl(const HTTPRequest& request)
{
    std::string url = request.scheme + "://" + request.host;
    if (!request.port.empty())
        url += ":" + request.port;
    url += request.path;
    if (!request.query.empty())
        url += "?" + request.query;
    return url;
}

bool httpHead(HTTPConfig& config, HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response)
{
    std::string method = request.method;
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        request.method = "HEAD";
        response.clear();
        ok = httpExecute(config, request, response, auth) && response.status == 200;
    }
    request.method = method;
    return ok;
}

HTTPFile::HTTPFile(HTTPConfig* config, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), config(config), auth(auth), size_(-1)
{}

HTTPFile::HTTPFile(HTTPConfig* config, HTTPAuth* auth, const HTTPRequest& request, int64 size)
    : BufferIOHandle(false, kBufferSize), config(config), auth(auth), request(request), size_(size)
{}

void HTTPFile::noteCoding(const HTTPResponse& reply)
{
    auto it = reply.headers.find("content-encoding");
    if (it != reply.headers.end() && !it->second.empty() && strcasecmp(it->second.c_str(), "identity") != 0)
        coding = it->second;
}

bool HTTPFile::headObject(HTTPRequest& req, int64& size)
{
    HTTPResponse reply;
    if (!httpHead(*config, *auth, req, reply)) {
        std::string cause;
        int err = httpFailure(reply, cause);
        noteOpenFailure(err, cause);
        return false;
    }
    size = 0;
    auto cl = reply.headers.find("content-length");
    if (cl == reply.headers.end())
        return sizeByGet(req, size);
    long long n = 0;
    if (!parseContentLength(cl->second, n)) {
        noteOpenFailure(EIO, "unusable Content-Length " + cl->second);
        return false;
    }
    size = n;
    return true;
}

// A HEAD reply without a length says nothing of the size (taken as 0, the
// object read as empty): the first byte is asked for, and the size is the
// total of its Content-Range, or the body's when the server sends the whole
// object (one whose end is the connection's close, as generated content is).
bool HTTPFile::sizeByGet(const HTTPRequest& req, int64& size)
{
    HTTPRequest first = req;
    first.method = "GET";
    first.headers["Range"] = "bytes=0-0";
    HTTPResponse reply;
    if (!httpExecute(*config, first, reply, *auth) || reply.status < 200 || reply.status > 299) {
        std::string cause;
        int err = httpFailure(reply, cause);
        noteOpenFailure(err, cause);
        return false;
    }
    if (reply.status == 200) {
        size = int64(reply.content.size());
        return true;
    }
    auto range = reply.headers.find("content-range");
    const char* total = range == reply.headers.end() ? nullptr : strchr(range->second.c_str(), '/');
    long long n = 0;
    if (reply.status == 206 && total && parseContentLength(total + 1, n)) {
        size = n;
        return true;
    }
    noteOpenFailure(EIO, "the server does not say the size of the object (no Content-Length in its reply to HEAD, "
                         "no total in its Content-Range)");
    return false;
}

IOHandle* HTTPFile::openNew(const char* path, const char* mode)
{
    if (mode && mode[0] == 'w') {
        noteOpenFailure(EROFS, "remote objects are read only");
        return nullptr;
    }
    // Blanks and control characters would end up on the request line.
    if (!isSafeHttpText(path, true)) {
        noteOpenFailure(EINVAL, kUnsafeUrl);
        return nullptr;
    }
    HTTPRequest req;
    req.setUrl(path);
    int64 size = 0;
    if (!headObject(req, size))
        return nullptr;
    return new HTTPFile(config, auth, req, size);
}

IOHandle* HTTPFile::dup()
{
    HTTPFile* h = new HTTPFile(config, auth, request, size_);
    h->shared = true;
    h->coding = coding;
    return h;
}

const char* HTTPFile::strerror() const
{
    return error_ != 0 && !cause.empty() ? cause.c_str() : IOHandle::strerror();
}

int HTTPFile::close()
{
    return error_ ? -1 : 0;
}

int HTTPFile::setBufferSize(size_t n)
{
    if (n >= 1 && n < size_t(kBufferSize))
        n = size_t(kBufferSize);
    return BufferIOHandle::setBufferSize(n);
}

int HTTPFile::flush()
{
    error_ = EBADF;
    return -1;
}

int64 HTTPFile::seek(int64 off, int whence)
{
    if (whence == SEEK_CUR && off == 0)
        return position();
    int64 target = whence == SEEK_CUR ? off + position() : whence == SEEK_END ? off + size_ : off;
    if (target < 0 || target > size_) {
        error_ = EINVAL;
        return -1;
    }
    reposition(target);
    return target;
}

bool HTTPFile::takeRange(const HTTPResponse& response, int64 start, int64 end)
{
    const std::string& body = response.content;
    int64 want = end - start;
    int64 got = int64(body.size());
    const char* from;
    int64 n;
    if (response.status == 200) {
        // The server ignored the range and sent the whole object: cut the
        // range out of it; anything else cannot be placed.
        if (got != size_)
            return false;
        from = body.data() + start;
        n = want;
    } else {
        // A short range is kept (the next refill continues after it); a
        // longer or empty one is a failed attempt, never an early end. One
        // that says it starts elsewhere (a cache answering another request)
        // holds other bytes than these.
        if (got == 0 || got > want)
            return false;
        auto range = response.headers.find("content-range");
        long long first = -1;
        if (range != response.headers.end() &&
            (sscanf(range->second.c_str(), "bytes %lld-", &first) != 1 || first != start))
            return false;
        from = body.data();
        n = got;
    }
    memcpy(buffer, from, size_t(n));
    cursor = buffer;
    avail = n;
    offset += n;
    return true;
}

int HTTPFile::fill()
{
    int64 start = offset;
    int64 end = start + capacity < size_ ? start + capacity : size_;
    cursor = buffer;
    avail = 0;
    if (start >= end)
        return 0;
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)start, (long long)(end - 1));
    request.headers["Range"] = range;
    bool answered = false;
    for (int attempt = 0; attempt < kRefillTries; ++attempt) {
        response.clear();
        answered = httpExecute(*config, request, response, *auth) && response.status >= 200 && response.status <= 299;
        if (answered && takeRange(response, start, end)) {
            noteCoding(response);
            return 0;
        }
    }
    if (answered) {
        error_ = EIO;
        cause = std::string("the reply (HTTP status ") + std::to_string(response.status) + ") does not hold the " +
                range + " asked for";
    } else {
        error_ = httpFailure(response, cause);
    }
    // One line for the one who must mend the server, naming the request
    // (the reader's error line names the file); none after a timeout, whose
    // cause alone makes the error line (the server is not tried again).
    if (response.error != ETIMEDOUT)
        fprintf(stderr, "Failed to read %s, %s (%d tries): %s\n", shownPath(requestUrl(request)).c_str(), range,
                kRefillTries, cause.c_str());
    return -1;
}
