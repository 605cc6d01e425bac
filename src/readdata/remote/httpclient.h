#ifndef READDATA_HTTPCLIENT_H
#define READDATA_HTTPCLIENT_H

// A small HTTP/1.1 client: one request per connection, whole bodies held in
// memory. Connections come from the configuration's opener (direct, HTTP
// CONNECT or SOCKS5 proxy, TLS for "https"). Exchanges never throw: local
// failures become status 400 with the reason "Failed to open connection"
// and the detail as content.

#include <map>
#include <memory>
#include <string>

#include <openssl/bio.h>

class HTTPOpener;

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

    void clear()
    {
        version = 0;
        status = 0;
        reason.clear();
        headers.clear();
        content.clear();
    }
};

struct HTTPConfig {
    HTTPConfig();
    ~HTTPConfig();
    HTTPConfig(const HTTPConfig&) = delete;
    HTTPConfig& operator=(const HTTPConfig&) = delete;

    // DER bytes; empty means absent. A CA given here is trusted in addition
    // to the system store.
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    std::unique_ptr<HTTPOpener> opener;
};

// Signs a request before every attempt. The base signs nothing.
class HTTPAuth {
public:
    virtual ~HTTPAuth() {}
    virtual void authorize(HTTPRequest& request) { (void)request; }
};

// Process-wide configurations, their openers chosen from the proxy
// environment before main: remote file handles use fileHttpConfig (with
// noAuth for plain URLs), httpExecuteDefault uses defaultHttpConfig.
extern HTTPConfig fileHttpConfig;
extern HTTPAuth noAuth;
extern HTTPConfig defaultHttpConfig;

// Splits a URL into its parts; no percent-decoding. Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);

// Up to five exchanges, following redirects and pausing after 429 replies
// (0 to 990 ms by process; TARVESIM_HTTP_RETRY_PAUSE_MS sets the pause);
// https is never redirected to http, and a signed request is never sent to
// another origin (other requests lose their credentials there);
// sets "Connection: close" and "Host". True when a reply was read, whatever
// its status.
bool httpExecute(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
// The same on defaultHttpConfig, adding no headers of its own.
bool httpExecuteDefault(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
// One exchange on a new connection.
bool httpSendRequest(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response);
// Refuses (false) a request whose target or headers hold control characters
// or, in the target, blanks: nothing outside can inject header lines.
bool writeRequest(BIO* bio, const HTTPRequest& request);
bool readResponse(BIO* bio, HTTPResponse& response, bool isHead);
// Both sides of an exchange on standard error, credentials redacted.
void dumpExchange(const HTTPRequest& request, const HTTPResponse& response);

// True when the text holds no control character (and, with noBlanks, no
// space): safe to place on a request line or in a header.
bool isSafeHttpText(const std::string& s, bool noBlanks);
// Headers whose values must never be shown: credentials and tokens.
bool isSecretHeader(const std::string& name);
// Parses a decimal byte count of at most 63 bits; false on anything else.
bool parseContentLength(const std::string& text, long long& value);

#endif
