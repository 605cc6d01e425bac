#include "readdata/remote/s3file.h"

#include <cerrno>
#include <cstdlib>

#include "readdata/remote/awssigv4.h"

namespace {

const char kVirtualHostSuffix[] = ".s3.amazonaws.com";

struct Endpoint {
    bool set = false;
    std::string scheme, host, port;
};

const Endpoint& s3Endpoint()
{
    static const Endpoint endpoint = [] {
        Endpoint e;
        const char* v = getenv("TARVESIM_S3_ENDPOINT");
        if (v && *v) {
            std::string user, password, path, query;
            parseUrl(v, e.scheme, e.host, e.port, user, password, path, query);
            e.set = true;
        }
        return e;
    }();
    return endpoint;
}

IOHandle* openS3Object(const char* path, const char* mode)
{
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
