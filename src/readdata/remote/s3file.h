#ifndef READDATA_S3FILE_H
#define READDATA_S3FILE_H

// "s3://bucket/key" objects read like HTTPFile, every request signed with
// AWS Signature Version 4. Requests go to the bucket's virtual host on the
// public S3 endpoint over https, or, when TARVESIM_S3_ENDPOINT names another
// endpoint ("scheme://host[:port]", for S3-compatible storage), to
// "/bucket/key" on that endpoint. A plain "http://" endpoint is refused
// (EINVAL, one line on standard error) unless it is on this machine or
// TARVESIM_S3_ALLOW_HTTP=1.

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

// The request of an "s3://bucket/key" URL; false for a URL with a port, a
// query, user information, no bucket or no key.
bool s3UrlToRequest(const std::string& url, HTTPRequest& request);

#endif
