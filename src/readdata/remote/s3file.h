#ifndef READDATA_S3FILE_H
#define READDATA_S3FILE_H

// "s3://bucket/key" objects read like HTTPFile, every request signed with
// AWS Signature Version 4. Requests go to the bucket's virtual host on the
// public S3 endpoint over https, or, when TARVESIM_S3_ENDPOINT names another
// endpoint ("scheme://host[:port]", for S3-compatible storage), to
// "/bucket/key" on that endpoint. A plain "http://" endpoint is refused
// (EINVAL, with the reason noted for the message) unless it is on this
// machine or TARVESIM_S3_ALLOW_HTTP=1. Missing credentials fail the open
// with EACCES and the reason.

#include <string>

#include "readdata/remote/awsconfig.h"
#include "readdata/remote/httpfile.h"

// Refreshes the process-wide credentials, then signs with a copy of them.
class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AWSConfig* config, const std::string& service) : config(config), service(service) {}
    void authorize(HTTPRequest& request) override;

private:
    AWSConfig* config;
    std::string service;
};

class S3File : public HTTPFile {
public:
    // A prototype for openNew; throws std::runtime_error when no AWS
    // credentials can be had.
    explicit S3File(HTTPConfig* config);

    IOHandle* dup() override;
    IOHandle* openNew(const char* path, const char* mode) override;

private:
    S3File(HTTPConfig* config, const HTTPRequest& request, int64 size);

    AWSAuth awsAuth;
};

// Why an "s3://bucket/key" URL cannot be read ("no bucket in the URL"), or
// null: a URL with blanks or control characters, a port, a query, user
// information, no bucket or no key is refused.
const char* s3UrlProblem(const std::string& url);
// The request of an "s3://bucket/key" URL; false when s3UrlProblem finds one.
bool s3UrlToRequest(const std::string& url, HTTPRequest& request);

#endif
