/*
 * Signs HTTP requests with AWS Signature Version 4. SigV4Auth::authorize supplies the current time
 * to authorizeAt, which completes the request's headers, picks those to be signed and passes them
 * to sigV4Sign. That function builds the canonical request, the string to sign and the signature,
 * and returns them all, so the intermediate texts can be inspected.
 */
#include "readdata/remote/awssigv4.h"

#include <ctime>
#include <vector>

#include "readdata/remote/httpencoding.h"

// Each HMAC result is the key of the next, so the final key holds for one day, region and service
// only.
std::string sigV4SigningKey(const std::string& secretAccessKey, const std::string& dateStamp, const std::string& region,
                            const std::string& service)
{
    std::string k = hmacSha256("AWS4" + secretAccessKey, dateStamp);
    k = hmacSha256(k, region);
    k = hmacSha256(k, service);
    return hmacSha256(k, "aws4_request");
}

// Path, query and headers are signed as they stand, so the caller must pass them already encoded,
// with lower-case header names. The map's order supplies the sorting of the names.
SigV4Parts sigV4Sign(const std::string& method, const std::string& path, const std::string& query,
                     const std::map<std::string, std::string>& canonicalHeaders, const std::string& payloadHash,
                     const std::string& amzDate, const std::string& region, const std::string& service,
                     const std::string& secretAccessKey)
{
    SigV4Parts p;
    std::vector<std::string> lines{method, path, query};
    for (const auto& h : canonicalHeaders) {
        lines.push_back(h.first + ":" + h.second);
        if (!p.signedHeaders.empty())
            p.signedHeaders += ";";
        p.signedHeaders += h.first;
    }
    // The empty element puts a blank line between the headers and the list of their names.
    lines.push_back("");
    lines.push_back(p.signedHeaders);
    lines.push_back(payloadHash);
    for (size_t i = 0; i < lines.size(); ++i)
        p.canonicalRequest += (i ? "\n" : "") + lines[i];
    // The day part of the time: "20300102T030405Z" gives "20300102".
    std::string dateStamp = amzDate.substr(0, 8);
    p.scope = dateStamp + "/" + region + "/" + service + "/aws4_request";
    p.stringToSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + p.scope + "\n" + hexLower(sha256Digest(p.canonicalRequest));
    p.signature = hexLower(hmacSha256(sigV4SigningKey(secretAccessKey, dateStamp, region, service), p.stringToSign));
    return p;
}

void SigV4Auth::authorize(HTTPRequest& request)
{
    time_t now = time(nullptr);
    struct tm tmv;
    // The signature's time is UTC, as the Z in the format says.
    gmtime_r(&now, &tmv);
    char amzDate[32];
    strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tmv);
    authorizeAt(request, amzDate);
}

// Headers must be complete before the loop that collects them, or the date, payload hash and
// session token would go unsigned.
void SigV4Auth::authorizeAt(HTTPRequest& request, const std::string& amzDate)
{
    std::string payloadHash = hexLower(sha256Digest(request.body));
    request.headers["X-Amz-Date"] = amzDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    request.headers["Host"] = request.host;
    request.headers["Content-Length"] = std::to_string(request.body.size());
    if (!sessionToken.empty())
        request.headers["X-Amz-Security-Token"] = sessionToken;
    request.method = toUpperCopy(request.method);
    std::map<std::string, std::string> canonical;
    for (const auto& h : request.headers) {
        std::string name = toLowerCopy(h.first);
        // Other headers, Content-Length among them, are sent but not covered by the signature.
        if (name == "host" || name == "content-type" || name.compare(0, 6, "x-amz-") == 0)
            canonical[name] = trimBlanks(h.second);
    }
    SigV4Parts p = sigV4Sign(request.method, request.path, request.query, canonical, payloadHash, amzDate, region,
                             service, secretAccessKey);
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + p.scope +
                                       ", SignedHeaders=" + p.signedHeaders + ", Signature=" + p.signature;
}
