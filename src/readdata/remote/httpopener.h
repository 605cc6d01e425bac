#ifndef READDATA_HTTPOPENER_H
#define READDATA_HTTPOPENER_H

// Connection openers: a request's scheme, host and port become a connected,
// buffered BIO chain, with TLS negotiated for "https". TLS always verifies
// the server: the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) plus any CA of the configuration, the peer's certificate chain,
// and the target host's name (sent as SNI too), inside proxy tunnels as
// well. A failed verification is a failed connection.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "readdata/remote/httpmessage.h"

// Direct connections; the base of the proxy openers.
class HTTPOpener {
public:
    explicit HTTPOpener(const HTTPCertificates& certificates);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // Connected stream for the request, or null with the failure written
    // into the response.
    virtual BIO* open(const HTTPRequest& request, HTTPResponse& response);
    // Display form; passwords are shown as "***".
    virtual std::string name() const { return "DIRECT"; }

protected:
    BIO* openDirect(const HTTPRequest& request, HTTPResponse& response);
    // TLS over a connected, unbuffered stream to `host`, then a buffering
    // filter on top; frees the stream and returns null on failure.
    BIO* startTls(BIO* stream, const std::string& host, HTTPResponse& response);
    // True when the request goes past the proxy.
    static bool bypassProxy(const HTTPRequest& request);
    // The request's port, or its scheme's, as a number; 0 with the
    // response filled when unknown.
    static int targetPort(const HTTPRequest& request, HTTPResponse& response);

    // The TLS context, built at the first TLS connection: loading the
    // system's certificates costs a tenth of a second, which a run that
    // opens no remote input should not pay.
    SSL_CTX* context();

    SSL_CTX* ctx;
    // Why ctx could not be built from the configuration; empty when it was.
    std::string ctxError;

private:
    void buildContext();

    // The configuration's certificate material, as it was at construction.
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    std::once_flag ctxOnce;
};

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const HTTPCertificates& certificates, const std::string& host, const std::string& port,
                 const std::string& user, const std::string& password);
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string name() const override;

private:
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};

class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const HTTPCertificates& certificates, const HTTPRequest& connectRequest);
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string name() const override;

private:
    // Method "CONNECT", the proxy's host, port, user and password; each
    // tunnel works on its own copy, so concurrent opens never mix targets.
    HTTPRequest connectRequest;
    // Set after the proxy's first Basic challenge; from then on every
    // CONNECT carries "Proxy-Authorization".
    std::atomic<bool> proxyAuth;
};

// "Basic" authorization from the request's user and password, under
// "Proxy-Authorization" for proxies; an existing header is kept.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy(proxy) {}
    void authorize(HTTPRequest& request) override;

private:
    bool proxy;
};

struct ProxyChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};

// Parses one "proxy-authenticate" value into its challenges.
bool parseProxyChallenges(const std::string& value, std::vector<ProxyChallenge>& out);

// A connected socket BIO that closes its descriptor when freed, or null with
// the response filled. Its reads and writes fail with ETIME once the
// exchange has taken TARVESIM_HTTP_TRANSFER_TIMEOUT seconds since now.
BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response);

// The limits of one exchange, from the settings read at start-up: seconds to
// connect, of silence, of the whole exchange, and the stall rule (fewer than
// stallBytesPerSecond bytes a second over stallSeconds).
struct HttpLimits {
    int connectSeconds, readSeconds, transferSeconds, stallSeconds;
    long stallBytesPerSecond;
};
HttpLimits httpLimits();

// Fills the response of an exchange that broke off after connecting, from
// the errno of the failed read: timed out (no byte within the read timeout,
// or ETIME: the whole exchange not within the transfer timeout), broken, or
// ended (closed early or not a reply at all).
void failedReply(const std::string& host, int err, HTTPResponse& response);

// Hosts that bypass proxies, from no_proxy / NO_PROXY (read once).
const std::vector<std::string>& noProxyList();

#endif
