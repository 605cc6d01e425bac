#ifndef READDATA_AWSSIGV4_H
#define READDATA_AWSSIGV4_H

// AWS Signature Version 4: signs an HTTP request with an access key for one
// service and region.

#include <map>
#include <string>

#include "readdata/remote/httpclient.h"

struct SigV4Parts {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signedHeaders;
    std::string scope;
    // Lower-case hexadecimal.
    std::string signature;
};

// The signature of one request. `canonicalHeaders` maps lower-case names to
// trimmed values (byte order); `amzDate` is "YYYYMMDDTHHMMSSZ".
SigV4Parts sigV4Sign(const std::string& method, const std::string& path, const std::string& query,
                     const std::map<std::string, std::string>& canonicalHeaders, const std::string& payloadHash,
                     const std::string& amzDate, const std::string& region, const std::string& service,
                     const std::string& secretAccessKey);

// The raw signing key of a day, region and service.
std::string sigV4SigningKey(const std::string& secretAccessKey, const std::string& dateStamp, const std::string& region,
                            const std::string& service);

class SigV4Auth : public HTTPAuth {
public:
    SigV4Auth(const std::string& service, const std::string& region, const std::string& accessKeyId,
              const std::string& secretAccessKey, const std::string& sessionToken)
        : service(service), region(region), accessKeyId(accessKeyId), secretAccessKey(secretAccessKey),
          sessionToken(sessionToken)
    {}
    // Signs with the current time.
    void authorize(HTTPRequest& request) override;
    // Signs as of `amzDate`: sets "X-Amz-Date", "X-Amz-Content-SHA256",
    // "Host", "Content-Length", "X-Amz-Security-Token" (with a session
    // token) and "Authorization"; signs host, content-type and x-amz-*.
    void authorizeAt(HTTPRequest& request, const std::string& amzDate);

private:
    std::string service;
    std::string region;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
};

#endif
