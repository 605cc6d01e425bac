#include "readdata/remote/s3file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

#include "base/env.h"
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
        const char* v = envText(kEnvS3Endpoint);
        if (v && *v) {
            std::string user, password, path, query;
            parseUrl(v, e.scheme, e.host, e.port, user, password, path, query);
            e.set = true;
            // Shown in messages: no user or password part.
            e.text = e.scheme + "://" + e.host + (e.port.empty() ? "" : ":" + e.port);
            const char* allow = envText(kEnvS3AllowHttp);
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
bool endpointAllowed()
{
    const Endpoint& e = s3Endpoint();
    if (!e.refused)
        return true;
    noteOpenFailure(EINVAL, "the S3 endpoint " + e.text +
                                " is plain http, which would send signed requests and session tokens unencrypted; "
                                "use https, an endpoint on this machine, or set TARVESIM_S3_ALLOW_HTTP=1");
    return false;
}

}  // namespace

// The URL and the endpoint are checked before the credentials are looked
// for, so that a URL without a bucket is told as such; credentials that
// cannot be had are the open's failure, not an exception.
IOHandle* openS3Object(const char* path, const char* mode)
{
    if (!endpointAllowed())
        return nullptr;
    if (const char* problem = s3UrlProblem(path)) {
        noteOpenFailure(EINVAL, problem);
        return nullptr;
    }
    try {
        S3File proto(&fileHttpConfig);
        return proto.openNew(path, mode);
    } catch (const std::runtime_error& e) {
        noteOpenFailure(EACCES, e.what());
        return nullptr;
    }
}

namespace {

// Environment switches are read once, when this layer is loaded: before
// main where it is linked in, at the first remote open in the driver.
struct Registration {
    Registration()
    {
        (void)s3Endpoint();
        (void)instanceMetadataAddress();
        offerRemoteOpener("s3", openS3Object);
    }
} registration;

}  // namespace

void AWSAuth::authorize(HTTPRequest& request)
{
    loadAwsCredentials(*config);
    AWSCredentials c = copyAwsCredentials(*config);
    SigV4Auth(service, c.region, c.accessKeyId, c.secretAccessKey, c.sessionToken).authorize(request);
}

const char* s3UrlProblem(const std::string& url)
{
    if (!isSafeHttpText(url, true))
        return kUnsafeUrl;
    std::string scheme, host, port, user, password, path, query;
    parseUrl(url, scheme, host, port, user, password, path, query);
    if (scheme != "s3")
        return "not an s3:// URL";
    if (host.empty())
        return "no bucket in the URL";
    if (path.empty())
        return "no object key in the URL";
    if (!port.empty() || !user.empty() || !password.empty() || !query.empty())
        return "an s3:// URL has no port, user or query";
    return nullptr;
}

bool s3UrlToRequest(const std::string& url, HTTPRequest& request)
{
    if (s3UrlProblem(url))
        return false;
    std::string scheme, host, port, user, password, path, query;
    parseUrl(url, scheme, host, port, user, password, path, query);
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
    if (mode && mode[0] == 'w') {
        noteOpenFailure(EROFS, "remote objects are read only");
        return nullptr;
    }
    if (!endpointAllowed())
        return nullptr;
    HTTPRequest req;
    if (const char* problem = s3UrlProblem(path)) {
        noteOpenFailure(EINVAL, problem);
        return nullptr;
    }
    s3UrlToRequest(path, req);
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
