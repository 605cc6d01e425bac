#include "readdata/remote/s3file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "base/errfmt.h"
#include "readdata/remote/awssigv4.h"

namespace {

const char kVirtualHostSuffix[] = ".s3.amazonaws.com";

struct Endpoint {
    bool set = false;
    std::string text, scheme, host, port;
    // Plain http to another machine: refused unless TARVESIM_S3_ALLOW_HTTP=1.
    bool refused = false;
};

bool isLoopbackHost(std::string host)
{
    if (host == "localhost")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1)
        return addr[0] == 127;
    return inet_pton(AF_INET6, host.c_str(), addr) == 1 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<in6_addr*>(addr));
}

const Endpoint& s3Endpoint()
{
    static const Endpoint endpoint = [] {
        Endpoint e;
        const char* v = getenv("TARVESIM_S3_ENDPOINT");
        if (v && *v) {
            std::string user, password, path, query;
            parseUrl(v, e.scheme, e.host, e.port, user, password, path, query);
            e.set = true;
            // Shown in messages: no user or password part.
            e.text = e.scheme + "://" + e.host + (e.port.empty() ? "" : ":" + e.port);
            const char* allow = getenv("TARVESIM_S3_ALLOW_HTTP");
            bool allowed = allow && strcmp(allow, "1") == 0;
            e.refused = e.scheme == "http" && !isLoopbackHost(e.host) && !allowed;
        }
        return e;
    }();
    return endpoint;
}

// Signed requests and X-Amz-Security-Token would cross the network in clear
// over plain http; only this machine's own endpoints (test servers, local
// gateways) get it without asking. Checked before any connection, the
// credential look-up's included.
bool endpointAllowed(const char* path)
{
    const Endpoint& e = s3Endpoint();
    if (!e.refused)
        return true;
    fprintf(stderr,
            ERROR_FORMAT("Cannot open %s: the S3 endpoint %s is plain http, which would send signed requests and "
                         "session tokens unencrypted; use https, an endpoint on this machine, or set "
                         "TARVESIM_S3_ALLOW_HTTP=1\n"),
            path, e.text.c_str());
    errno = EINVAL;
    return false;
}

IOHandle* openS3Object(const char* path, const char* mode)
{
    if (!endpointAllowed(path))
        return nullptr;
    S3File proto(&fileHttpConfig);
    return proto.openNew(path, mode);
}

// Environment switches are read once, before main.
struct Registration {
    Registration()
    {
        (void)s3Endpoint();
        (void)instanceMetadataAddress();
        setRemoteOpener("s3", openS3Object);
    }
} registration;

} // namespace

void AWSAuth::authorize(HTTPRequest& request)
{
    loadAwsCredentials(*config);
    AWSCredentials c = copyAwsCredentials(*config);
    SigV4Auth(service, c.region, c.accessKeyId, c.secretAccessKey, c.sessionToken).authorize(request);
}

bool s3UrlToRequest(const std::string& url, HTTPRequest& request)
{
    std::string scheme, host, port, user, password, path, query;
    parseUrl(url, scheme, host, port, user, password, path, query);
    if (scheme != "s3" || host.empty() || !port.empty() || !user.empty() || !password.empty() ||
        !query.empty() || path.empty())
        return false;
    request = HTTPRequest();
    request.method = "GET";
    const Endpoint& e = s3Endpoint();
    if (e.set) {
        request.scheme = e.scheme;
        request.host = e.host;
        request.port = e.port;
        request.path = "/" + host + path;
    } else {
        request.scheme = "https";
        request.host = host + kVirtualHostSuffix;
        request.path = path;
    }
    request.headers["Connection"] = "close";
    return true;
}

S3File::S3File(HTTPConfig* config) : HTTPFile(config, nullptr), awsAuth(awsConfig(), "s3")
{
    auth = &awsAuth;
}

S3File::S3File(HTTPConfig* config, const HTTPRequest& request, int64 size)
    : HTTPFile(config, nullptr, request, size), awsAuth(awsConfig(), "s3")
{
    auth = &awsAuth;
}

IOHandle* S3File::openNew(const char* path, const char* mode)
{
    if (mode && mode[0] == 'w')
        return nullptr;
    if (!endpointAllowed(path))
        return nullptr;
    HTTPRequest req;
    if (!isSafeHttpText(path, true) || !s3UrlToRequest(path, req)) {
        errno = EINVAL;
        return nullptr;
    }
    int64 size = 0;
    if (!headObject(req, size))
        return nullptr;
    return new S3File(config, req, size);
}

IOHandle* S3File::dup()
{
    S3File* h = new S3File(config, request, size_);
    h->shared = true;
    return h;
}
