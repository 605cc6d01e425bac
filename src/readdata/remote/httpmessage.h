#ifndef READDATA_HTTPMESSAGE_H
#define READDATA_HTTPMESSAGE_H

// HTTP/1.1 messages: the request and response types, URL splitting, and
// writing a request to and reading a response from a connected stream. The
// layer below both the client (which sends them) and the connection
// openers (which speak CONNECT to proxies with them).

#include <map>
#include <string>

#include <openssl/bio.h>

struct HTTPRequest {
    std::string method;
    std::string scheme;
    std::string host;
    // Digits or a service name; empty: the scheme names the service.
    std::string port;
    std::string user;
    std::string password;
    std::string path;
    std::string query;
    int version = 11;
    // Nonzero: connect directly, past any proxy.
    int direct = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    // Fills scheme ... query from the URL and sets the method to "GET".
    bool setUrl(const std::string& url);
};

struct HTTPResponse {
    int version = 0;
    // 0: nothing received yet; 400 also marks local failures.
    int status = 0;
    std::string reason;
    // Lower-case names; a repeated header's values joined with ",".
    std::map<std::string, std::string> headers;
    std::string content;
    // When no reply was read: an errno-style code of the cause (ECONNREFUSED,
    // ETIMEDOUT, EHOSTUNREACH for a name not resolved, EPROTO for TLS), with
    // the cause in words as content; 0 otherwise.
    int error = 0;
    // The status line and every header were read: a reply that failed
    // after it broke off in its body.
    bool headersRead = false;

    void clear()
    {
        version = 0;
        status = 0;
        reason.clear();
        headers.clear();
        content.clear();
        error = 0;
        headersRead = false;
    }
};

// Certificates of TLS connections: DER bytes; empty means absent. A CA
// given here is trusted in addition to the system store.
struct HTTPCertificates {
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
};

// Signs a request before every attempt. The base signs nothing.
class HTTPAuth {
public:
    virtual ~HTTPAuth() {}
    virtual void authorize(HTTPRequest& request) { (void)request; }
};

// Splits a URL into its parts; no percent-decoding. An http(s) URL's
// fragment ("#...") is dropped, as HTTP clients do: it names a place in
// the document and is never sent. Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query);

// Refuses (false) a request whose target or headers hold control characters
// or, in the target, blanks: nothing outside can inject header lines.
bool writeRequest(BIO* bio, const HTTPRequest& request);
// Reads the reply to a request of `method`: status line, headers and a body
// sized by Content-Length, chunked, or (with neither) ending where the
// server closes the connection. A reply to HEAD, a 1xx, 204 or 304 reply
// and a 2xx reply to CONNECT (the tunnel begins after its headers) have no
// body.
bool readResponse(BIO* bio, HTTPResponse& response, const std::string& method);

// True when the text holds no control character (and, with noBlanks, no
// space): safe to place on a request line or in a header.
bool isSafeHttpText(const std::string& s, bool noBlanks);
// Parses a decimal byte count of at most 63 bits; false on anything else.
bool parseContentLength(const std::string& text, long long& value);

#endif
