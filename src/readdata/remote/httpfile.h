#ifndef READDATA_HTTPFILE_H
#define READDATA_HTTPFILE_H

// An object on an HTTP(S) server read through the IOHandle interface: the
// size is learnt by one HEAD when the handle is opened, and every refill of
// the 1 MiB buffer is one ranged GET (three attempts, each following
// redirects and 429 pauses). Read-only; opening reports through errno
// (ENOENT for 404, EACCES for 401 and 403, EINVAL for an unusable URL, the
// connection's cause: ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, EPROTO, else
// EIO) with the cause in words noted for the message (see noteOpenFailure);
// a failed refill keeps its cause for strerror().

#include "readdata/remote/httpclient.h"
#include "readdata/io/iohandle.h"

class HTTPFile : public BufferIOHandle {
public:
    static constexpr int64 kBufferSize = 1048576;

    // A prototype for openNew.
    HTTPFile(HTTPConfig* config, HTTPAuth* auth);

    IOHandle* dup() override;
    IOHandle* openNew(const char* path, const char* mode) override;
    int close() override;
    int setBufferSize(size_t n) override;
    int64 seek(int64 offset, int whence) override;
    int flush() override;
    int64 size() override { return size_; }
    int fill() override;
    const char* strerror() const override;
    std::string transferCoding() const override { return coding; }

    // The request every refill sends (its "Range" header changes each time).
    const HTTPRequest& currentRequest() const { return request; }

protected:
    HTTPFile(HTTPConfig* config, HTTPAuth* auth, const HTTPRequest& request, int64 size);
    // HEAD of the request, opening a handle on success; errno on failure.
    bool headObject(HTTPRequest& request, int64& size);
    bool sizeByGet(const HTTPRequest& request, int64& size);
    // Takes the requested range [start, end) out of a successful reply.
    bool takeRange(const HTTPResponse& response, int64 start, int64 end);

    HTTPConfig* config;
    HTTPAuth* auth;
    HTTPRequest request;
    int64 size_;
    // Reused by every refill, so that its body storage is allocated once.
    HTTPResponse response;
    // Why the last refill failed, in words.
    std::string cause;
    // The Content-Encoding of the replies, but "identity": a server that
    // compresses what it sends (its gzip filter on) hands over other bytes
    // than the object's, which only the format check can see.
    std::string coding;
    void noteCoding(const HTTPResponse& reply);
};

// What an unusable URL is told with (EINVAL).
extern const char kUnsafeUrl[];

// The openers of http(s) and s3 URLs (IOHandleOpener).
IOHandle* openHttpObject(const char* path, const char* mode);
IOHandle* openS3Object(const char* path, const char* mode);

// The errno-style code and the words of a failed exchange: its local cause
// (refused, not resolved, timed out, TLS), or "HTTP status N REASON".
int httpFailure(const HTTPResponse& reply, std::string& cause);

// The URL a request goes to (after the redirects it followed).
std::string requestUrl(const HTTPRequest& request);

// HEAD up to three times; true on status 200 only.
bool httpHead(HTTPConfig& config, HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response);

#endif
