/*
 * Opens the connection an HTTP exchange runs on and returns it as an OpenSSL BIO chain with a
 * buffer on top, or null. tcpConnect makes the socket and hangs a Deadline on it; startTls can lay
 * TLS over it; the proxy openers first talk CONNECT or SOCKS5 through the same chain and then, for
 * https, start TLS with the target inside the tunnel. Failures travel by errno: deadlineCallback
 * and the socket set it, and failedReply turns it into text in the HTTPResponse, so it must be
 * called on the same thread before errno changes. The TLS context is built at the first TLS
 * connection and kept by the opener.
 */
#include "readdata/remote/httpopener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/env.h"
#include "readdata/remote/httpencoding.h"

namespace {

const char kOpenFailed[] = "Failed to open connection";

// Overwrites status, reason, content and error but leaves the headers alone. A message that quotes
// the old reply has to be put together before this runs, as it is when it is built in the argument
// list.
void fail(HTTPResponse& response, const std::string& content, int error = EIO)
{
    response.status = 400;
    response.reason = kOpenFailed;
    response.content = content;
    response.error = error;
}

// Seconds from a setting read once, the default when unset or not a
// positive whole number.
int secondsSetting(const char* name, int fallback)
{
    const char* v = envText(name);
    if (!v || !*v)
        return fallback;
    char* end;
    long n = strtol(v, &end, 10);
    // The whole text must be a number from 1 to 86400 (one day): "30s" stops at the "s" and gives
    // the fallback, as do "0", "-5" and a number too big for long, which strtol caps far above the
    // limit.
    return *end == '\0' && n > 0 && n <= 86400 ? static_cast<int>(n) : fallback;
}

// A server that accepts and never answers, or goes silent halfway, must not
// hold a run for long: connecting and every wait for bytes have limits a
// user at a terminal accepts (10 s and 30 s), under the callers' tries.
const int kConnectSeconds = secondsSetting(kEnvHttpConnectTimeout, 10);
const int kReadSeconds = secondsSetting(kEnvHttpReadTimeout, 30);
// A server that trickles a byte just inside every read timeout would still
// hold the run for as long as its reply is: an exchange that brings fewer
// than kStallBytesPerSecond bytes a second over kStallSeconds is stalled
// too, and one exchange, from the opened connection to the last byte of the
// reply, has a limit of its own. (TARVESIM_HTTP_STALL_SECONDS sets the stall
// window, for tests that must see a stall without waiting the default.)
const int kTransferSeconds = secondsSetting(kEnvHttpTransferTimeout, 600);
const int kStallSeconds = secondsSetting(kEnvHttpStallSeconds, 30);
// With the default window of 30 s, an exchange must bring at least 1024 * 30 = 30720 bytes per
// window to go on.
const long kStallBytesPerSecond = 1024;

// How the last deadline of this thread's exchange ran out: the whole
// exchange's limit or the stall rule (both fail the read with ETIME).
thread_local bool stalledLast = false;

// When a connection's exchange must be over, for its socket's callback,
// and the bytes of the current stall window.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    // Kept for setsockopt alone; the BIO owns the socket and closes it.
    int fd;
    // The window and its byte count concern reads; bytes written are not counted.
    std::chrono::steady_clock::time_point windowStart;
    long windowBytes = 0;
};

// Negative once the deadline has passed. The cast cuts fractions, so with 0.4 ms left the result
// is 0, which the callback already takes as over.
long millisecondsLeft(const Deadline& d)
{
    auto left = d.at - std::chrono::steady_clock::now();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

// Runs around every read and write of a connection's socket. Past the
// deadline the call fails with ETIME; within a read timeout of it, the
// socket's own timeout is cut to what is left, so that no wait crosses it,
// and a wait that ran out there fails with ETIME too (not as a silent server).
long deadlineCallback(BIO* b, int oper, const char* argp, size_t len, int argi, long argl, int ret, size_t* processed)
{
    (void)argp, (void)len, (void)argi, (void)argl, (void)processed;
    Deadline* d = reinterpret_cast<Deadline*>(BIO_get_callback_arg(b));
    if (!d)
        return ret;
    // The Deadline belongs to the BIO and dies with it, whichever path frees the chain. Clearing
    // the argument first keeps the freed pointer from being found again.
    if (oper == BIO_CB_FREE) {
        BIO_set_callback_arg(b, nullptr);
        delete d;
        return ret;
    }
    // OpenSSL calls back twice for an operation, before it and, with BIO_CB_RETURN added, after
    // it. Taking the flag off lets one test pick reads and writes in both phases.
    const int op = oper & ~BIO_CB_RETURN;
    if (op != BIO_CB_READ && op != BIO_CB_WRITE)
        return ret;
    long left = millisecondsLeft(*d);
    if (oper & BIO_CB_RETURN) {
        // The socket reports its own timeout as EAGAIN. It is renamed only when the deadline is
        // also over; otherwise it stays EAGAIN and failedReply reports a server that gave no reply
        // within the read timeout.
        if (ret <= 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left <= 0) {
            stalledLast = false;
            errno = ETIME;
        }
        // In this form of the callback ret tells success or failure, and the number of bytes is in
        // *processed.
        if (op == BIO_CB_READ && ret > 0 && processed)
            d->windowBytes += static_cast<long>(*processed);
        return ret;
    }
    // Returning -1 before the operation makes OpenSSL skip it, so the socket is not touched and
    // errno keeps the ETIME set here.
    if (left <= 0) {
        stalledLast = false;
        errno = ETIME;
        return -1;
    }
    // The stall rule, checked once a window of a read timeout is over.
    const auto now = std::chrono::steady_clock::now();
    if (op == BIO_CB_READ && now - d->windowStart >= std::chrono::seconds(kStallSeconds)) {
        // For example, 20000 bytes in a 30 s window are under 30720 and end the exchange, while
        // 40000 open a new window that counts from zero. The test runs before a read, so a window
        // can last longer than kStallSeconds when no read is due.
        if (d->windowBytes < kStallBytesPerSecond * kStallSeconds) {
            stalledLast = true;
            errno = ETIME;
            return -1;
        }
        d->windowStart = now;
        d->windowBytes = 0;
    }
    if (left < kReadSeconds * 1000L) {
        // Here left is at least 1, which matters because a zero timeval would mean waiting without
        // limit. 2500 ms become 2 s and 500000 us. The shortened timeout need not be raised again,
        // since the deadline does not move.
        timeval wait = {left / 1000, (left % 1000) * 1000};
        setsockopt(d->fd, SOL_SOCKET, op == BIO_CB_READ ? SO_RCVTIMEO : SO_SNDTIMEO, &wait, sizeof wait);
    }
    return ret;
}

// connect() that gives up after `seconds` with ETIMEDOUT; 0 or -1 with errno.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int seconds)
{
    // The socket is made non-blocking for the connect alone, so that poll can set the limit. The
    // old flags come back at the end because the BIO code and SO_RCVTIMEO count on a blocking
    // socket.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int rc = connect(fd, address, length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int n;
        do
            n = poll(&p, 1, seconds * 1000);
        while (n < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        // A socket that polls writable has finished connecting, not necessarily with success:
        // SO_ERROR tells which. Zero from poll means the time ran out and is reported as
        // ETIMEDOUT, which tcpConnect words as a timeout.
        if (n == 0)
            error = ETIMEDOUT;
        else if (n < 0)
            error = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        rc = error ? -1 : 0;
        errno = error;
    }
    // fcntl may change errno, and the caller reads the cause of the failed connect from it.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}

// Splits the setting at commas, keeping the entries as written, blanks included: "a.org,b.org"
// gives two entries, and a comma at the very end adds none. The second setting is asked only when
// the first yields null, so a first one that is present but empty means an empty list.
std::vector<std::string> readNoProxy()
{
    std::vector<std::string> list;
    const char* v = envText(kEnvNoProxy);
    if (!v)
        v = envText(kEnvNoProxyUpper);
    if (!v || !*v)
        return list;
    std::string s(v);
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) {
            if (start < s.size())
                list.push_back(s.substr(start));
            break;
        }
        list.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return list;
}

// OpenSSL 3 initialises itself and locks internally (its error texts are
// loaded with the first TLS context, see buildContext); what is left of the
// one-time set-up is the bypass list and ignoring SIGPIPE, so that a write to
// a closed connection fails with an error code instead of ending the process.
void oneTimeSetup()
{
    // A local static is initialised once even if several threads create openers together; the
    // others wait for it. Calling noProxyList() here fixes the bypass list when the first opener
    // is made.
    static bool done = [] {
        (void)noProxyList();
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Takes the oldest error of this thread's OpenSSL queue, usually nearest the cause, and empties
// the rest, so that a later failure is not explained by a leftover of this one.
std::string opensslErrorText()
{
    unsigned long e = ERR_get_error();
    char buf[256];
    if (!e)
        return "unknown error";
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Decides how startTls checks a certificate. The 16 bytes hold an IPv6 address and so suffice for
// IPv4 too; the parsed address itself is thrown away.
bool isIpLiteral(const std::string& host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// BIO_write may take fewer bytes than offered, so the rest is offered again. On failure errno is
// left as the socket or the deadline set it, for failedReply; n of 0 succeeds at once.
bool writeAll(BIO* bio, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        int w = BIO_write(bio, p, int(n));
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Waits until exactly n bytes are there. A peer that closes early gives 0 from BIO_read and so
// false, with errno not set by it: callers clear errno beforehand to tell this case from a broken
// connection.
bool readAll(BIO* bio, void* data, size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        int r = BIO_read(bio, p, int(n));
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Sends the buffered message and reads exactly n reply bytes.
bool exchange(BIO* bio, const std::string& message, void* reply, size_t n)
{
    // The chain has a buffer on top, so a written message may still sit there. Without the flush
    // the proxy would see nothing and the read would wait until its timeout.
    return writeAll(bio, message.data(), message.size()) && BIO_flush(bio) > 0 && readAll(bio, reply, n);
}

std::string proxyDisplay(const std::string& scheme, const std::string& user, const std::string& password,
                         const std::string& host, const std::string& port)
{
    std::string s = scheme + "://";
    if (!user.empty() || !password.empty())
        s += user + ":" + (password.empty() ? "" : "***") + "@";
    s += host;
    if (!port.empty())
        s += ":" + port;
    return s;
}

// The text's index is the SOCKS5 reply code, so the order of the table matters. A code of 9 or
// more gives null, which the caller words as a protocol error.
const char* socksReplyText(int code)
{
    static const char* const texts[] = {"Succeeded",
                                        "General SOCKS server failure",
                                        "Connection not allowed by ruleset",
                                        "Network unreachable",
                                        "Host unreachable",
                                        "Connection refused",
                                        "TTL expired",
                                        "Command not supported",
                                        "Address type not supported"};
    return code >= 0 && code <= 8 ? texts[code] : nullptr;
}

bool isDelimiter(char c)
{
    // strchr also finds the string's closing zero, so a zero character would count as a delimiter
    // without the second test.
    return strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr && c != '\0';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// Read at the first call and kept for the life of the process: a later change of the environment
// has no effect, and the reference stays valid.
const std::vector<std::string>& noProxyList()
{
    static const std::vector<std::string> list = readNoProxy();
    return list;
}

// The certificates are only copied here. Unusable ones come to light at the first TLS connection,
// not when the opener is made.
HTTPOpener::HTTPOpener(const HTTPCertificates& certificates)
    : ctx(nullptr), caCert(certificates.caCert), clientCert(certificates.clientCert), clientKey(certificates.clientKey)
{
    oneTimeSetup();
}

// call_once lets threads share one opener: one builds, the others wait and then see the finished
// ctx or ctxError. A build that failed is not tried again, so the result stays null for this
// opener.
SSL_CTX* HTTPOpener::context()
{
    std::call_once(ctxOnce, [this] { buildContext(); });
    return ctx;
}

void HTTPOpener::buildContext()
{
    // Not before main with the openers: every run would pay for OpenSSL's
    // set-up, and only TLS connections need it.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        ctxError = "Failed to create TLS context: " + opensslErrorText();
        return;
    }
    // Lets a read carry on by itself after TLS records that hold no application data. Otherwise
    // BIO_read could return a retry, which readAll takes for a failure.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // A server certificate that does not verify ends the handshake; without this a client would go
    // on regardless.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Failing to set the system store's paths is tolerated, since a configured CA may be enough.
    // Its error is cleared so that opensslErrorText does not show it for a later, unrelated
    // failure.
    if (!SSL_CTX_set_default_verify_paths(ctx))
        ERR_clear_error();
    // Bad certificate material in the configuration is an error, never
    // silently skipped: the context is dropped and every TLS open fails.
    std::string bad;
    if (!caCert.empty()) {
        // d2i_X509 moves the pointer it is given past what it read, hence the separate p. The
        // store takes its own reference, so the certificate is freed here on success and failure
        // alike; freeing null does nothing.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(caCert.data());
        X509* ca = d2i_X509(nullptr, &p, long(caCert.size()));
        if (!ca || !X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) || !SSL_CTX_add_client_CA(ctx, ca))
            bad = "CA certificate";
        X509_free(ca);
    }
    if (bad.empty() && !clientCert.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(clientCert.data());
        X509* cert = d2i_X509(nullptr, &p, long(clientCert.size()));
        if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1)
            bad = "client certificate";
        X509_free(cert);
    }
    // The key comes after the certificate because OpenSSL then compares the two: a key that does
    // not belong to the certificate is refused here as "client key". The kind of key is worked out
    // from the DER bytes.
    if (bad.empty() && !clientKey.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(clientKey.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, long(clientKey.size()));
        if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1)
            bad = "client key";
        EVP_PKEY_free(key);
    }
    if (!bad.empty()) {
        // The first step to fail sets bad and the later ones are passed over, so the OpenSSL error
        // read here belongs to the item named. ctx must end up null, as startTls knows a failed
        // build by that.
        ctxError = "Unusable TLS " + bad + ": " + opensslErrorText();
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

HTTPOpener::~HTTPOpener()
{
    SSL_CTX_free(ctx);
}

// Tries the resolved addresses in the resolver's order and returns the first that connects, as a
// bare socket BIO that the caller must free. The connect limit holds per address, so a host with
// two dead addresses can take twice kConnectSeconds.
BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response)
{
    // A number the resolver would wrap (70000 is port 4464) or refuse
    // with a misleading cause is no port at all.
    if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos &&
        (service.size() > 5 || atoi(service.c_str()) < 1 || atoi(service.c_str()) > 65535)) {
        fail(response, "port " + service + " of " + host + " is outside 1-65535\n", EINVAL);
        return nullptr;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // IPv4 and IPv6 addresses are both wanted; the stream type keeps the resolver from listing an
    // address again for other socket types.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        fail(response, "host name " + host + " not resolved: " + gai_strerror(rc) + "\n", EHOSTUNREACH);
        return nullptr;
    }
    int fd = -1;
    // step and err describe the latest address that failed. They are used only if none worked,
    // which fd still being -1 after the loop shows.
    const char* step = "connect";
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            err = errno;
            continue;
        }
        if (connectWithin(fd, ai->ai_addr, ai->ai_addrlen, kConnectSeconds) != 0) {
            step = "connect";
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        // These bound a single wait for bytes, not the whole reply; deadlineCallback shortens them
        // when the exchange's own limit is nearer.
        timeval wait = {kReadSeconds, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
            step = "set timeouts";
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            step = "turn on keepalive";
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        // An idle connection is probed after 600 s, then every 75 s up to 8 times, so a vanished
        // peer is noticed after about 600 + 8 * 75 = 1200 s. These only tune the keepalive turned
        // on above, so their results are not checked.
        int idle = 600, intvl = 75, cnt = 8;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        std::string where = host + " port " + service;
        if (err == ECONNREFUSED)
            fail(response, "connection refused by " + where + "\n", err);
        else if (err == ETIMEDOUT)
            fail(response, "connecting to " + where + " timed out after " + std::to_string(kConnectSeconds) + " s\n",
                 err);
        else
            fail(response, std::string("Failed to ") + step + " to " + where + ": " + ::strerror(err) + "\n", err);
        return nullptr;
    }
    // BIO_CLOSE hands the descriptor to the BIO: from here on freeing the BIO closes the socket,
    // and closing fd by hand would close it twice.
    BIO* bio = BIO_new_socket(fd, BIO_CLOSE);
    if (!bio) {
        ::close(fd);
        return nullptr;
    }
    auto start = std::chrono::steady_clock::now();
    // The clock starts after the connect, so connecting does not use up kTransferSeconds, but a
    // proxy's dialogue and the TLS handshake do. The argument is set before the callback, which
    // looks for its Deadline there.
    BIO_set_callback_arg(
        bio, reinterpret_cast<char*>(new Deadline{start + std::chrono::seconds(kTransferSeconds), fd, start, 0}));
    BIO_set_callback_ex(bio, deadlineCallback);
    return bio;
}

HttpLimits httpLimits()
{
    // The values are matched by position, so their order has to follow that of HttpLimits.
    return {kConnectSeconds, kReadSeconds, kTransferSeconds, kStallSeconds, kStallBytesPerSecond};
}

namespace {

// What is known of a reply the server ended early: how much of its body came.
std::string unfinishedReply(const std::string& host, const HTTPResponse& response)
{
    if (!response.headersRead)
        return host + " sent no complete reply";
    const std::string body = "its reply (HTTP status " + std::to_string(response.status) + ") after " +
                             std::to_string(response.content.size());
    auto length = response.headers.find("content-length");
    // With 500 bytes read of a declared 1000 the text is "... ended its reply (HTTP status 200)
    // after 500 of its 1000 bytes". Without a usable content-length the total is left out.
    long long count = 0;
    if (length != response.headers.end() && parseContentLength(length->second, count))
        return host + " ended " + body + " of its " + std::to_string(count) + " bytes";
    return host + " ended " + body + " bytes";
}

}  // namespace

// err is the errno of the failed exchange. ETIME comes from deadlineCallback and stalledLast tells
// its two causes apart; that flag means something only together with ETIME. All timeouts end up as
// ETIMEDOUT in the response. Zero means that no call reported an error: the peer closed the
// connection, and unfinishedReply describes what had arrived, reading the old status and content
// before fail replaces them.
void failedReply(const std::string& host, int err, HTTPResponse& response)
{
    if (err == ETIME && stalledLast)
        fail(response,
             "the exchange with " + host + " brought under " + std::to_string(kStallBytesPerSecond) +
                 " bytes a second for " + std::to_string(kStallSeconds) + " s (timed out)\n",
             ETIMEDOUT);
    else if (err == ETIME)
        fail(response,
             "the exchange with " + host + " was not complete within " + std::to_string(kTransferSeconds) +
                 " s (timed out)\n",
             ETIMEDOUT);
    else if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
        fail(response, "no reply from " + host + " within " + std::to_string(kReadSeconds) + " s (timed out)\n",
             ETIMEDOUT);
    else if (err != 0)
        fail(response, "connection to " + host + " broken: " + ::strerror(err) + "\n", err);
    else
        fail(response, unfinishedReply(host, response) + "\n", EIO);
}

// Takes over stream in every case: it is either part of the returned chain or freed, so callers
// must not touch it after the call. host is the name the certificate has to carry, which for a
// tunnel is the target and not the proxy.
BIO* HTTPOpener::startTls(BIO* stream, const std::string& host, HTTPResponse& response)
{
    if (!context()) {
        BIO_free_all(stream);
        fail(response, ctxError + "\n");
        return nullptr;
    }
    // The 1 makes it the client's side of the handshake. The SSL object belongs to this BIO and is
    // freed with it.
    BIO* tls = BIO_new_ssl(ctx, 1);
    SSL* ssl = nullptr;
    if (!tls || BIO_get_ssl(tls, &ssl) <= 0 || !ssl) {
        BIO_free(tls);
        BIO_free_all(stream);
        return nullptr;
    }
    bool hostOk;
    // An address is compared with the certificate's IP entries and is not sent as server name,
    // which TLS reserves for DNS names. For a name both calls are needed: the first tells the
    // server which certificate to present, the second makes OpenSSL check that it matches.
    if (isIpLiteral(host)) {
        hostOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        hostOk = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    // From here the stream hangs below the TLS BIO, so freeing chain frees both.
    BIO* chain = BIO_push(tls, stream);
    // Some handshake failures do not set errno, and a stale EAGAIN would then pass for a timeout.
    errno = 0;
    if (!hostOk || BIO_do_handshake(chain) <= 0 || SSL_get_verify_result(ssl) != X509_V_OK) {
        long v = SSL_get_verify_result(ssl);
        // The certificate is asked about first because it is the most telling cause; next come
        // timeouts, worded by failedReply, and whatever remains is described by OpenSSL's error
        // queue.
        if (v != X509_V_OK)
            fail(response,
                 std::string("TLS verification of ") + host + " failed: " + X509_verify_cert_error_string(v) + "\n",
                 EPROTO);
        else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIME)
            failedReply(host, errno, response);
        else
            fail(response, "TLS handshake with " + host + " failed: " + opensslErrorText() + "\n", EPROTO);
        BIO_free_all(chain);
        return nullptr;
    }
    // The buffer gathers small writes into larger ones and lets replies be read in small pieces
    // without a TLS or socket call for each. What is written must therefore be flushed.
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buf, chain);
}

// Connects to the host named in the request, with TLS when its scheme is https. The proxy openers
// use it both for requests that bypass the proxy and, in the CONNECT case, to reach the proxy
// itself. Without a port the scheme serves as service name, so "https" leads to port 443.
BIO* HTTPOpener::openDirect(const HTTPRequest& request, HTTPResponse& response)
{
    const std::string& service = request.port.empty() ? request.scheme : request.port;
    BIO* sock = tcpConnect(request.host, service, response);
    if (!sock)
        return nullptr;
    if (request.scheme == "https")
        return startTls(sock, request.host, response);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(sock);
        return nullptr;
    }
    return BIO_push(buf, sock);
}

BIO* HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    return openDirect(request, response);
}

bool HTTPOpener::bypassProxy(const HTTPRequest& request)
{
    if (request.direct)
        return true;
    std::string host = toLowerCopy(request.host);
    for (const std::string& entry : noProxyList()) {
        if (entry == "*")
            return true;
        if (entry.size() <= host.size() &&
            host.compare(host.size() - entry.size(), entry.size(), toLowerCopy(entry)) == 0)
            return true;
    }
    return false;
}

// A proxy has to be told a number, so a service name is looked up here: "https" gives 443. Zero
// means failure, with response filled in.
int HTTPOpener::targetPort(const HTTPRequest& request, HTTPResponse& response)
{
    const std::string& text = request.port.empty() ? request.scheme : request.port;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 5) {
        // At most five digits get here, so atoi cannot overflow. "70000" fails the range test and
        // goes on to the error below.
        int p = atoi(text.c_str());
        if (p > 0 && p < 65536)
            return p;
    } else if (!text.empty()) {
        servent se;
        servent* found = nullptr;
        char buf[1024];
        // The _r form writes into the caller's buffer, so threads opening connections at once do
        // not share a result. s_port is in network byte order, hence ntohs.
        if (getservbyname_r(text.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found)
            return ntohs(uint16_t(found->s_port));
    }
    fail(response, "Unknown port " + text + "\n");
    return 0;
}

void BasicAuth::authorize(HTTPRequest& request)
{
    std::string creds = request.user + ":" + request.password;
    std::string value = "Basic " + base64Encode(creds.data(), creds.size(), true);
    // emplace does not replace: an authorization header the request already has is kept.
    request.headers.emplace(proxy ? "Proxy-Authorization" : "Authorization", value);
}

// Splits a Proxy-Authenticate value into schemes with their parameters. The difficulty is that
// commas separate both parameters and challenges: in 'Digest realm="a", Basic realm="b"' the word
// Basic is first read as a parameter name and recognised as a scheme because no "=" follows. True
// needs at least one challenge and no syntax error; after false, out may hold the challenges read
// so far.
bool parseProxyChallenges(const std::string& v, std::vector<ProxyChallenge>& out)
{
    size_t i = 0, n = v.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(v[i]))
            ++i;
    };
    auto readToken = [&](std::string& tok) {
        size_t s = i;
        while (i < n && !isDelimiter(v[i]))
            ++i;
        tok = v.substr(s, i - s);
        // An empty token means a delimiter stood where a word was needed. Names and values are
        // limited to 1023 characters.
        return !tok.empty() && tok.size() <= 1023;
    };
    out.clear();
    std::string pending;
    for (;;) {
        std::string scheme;
        // A token read as a parameter name that turned out to start the next
        // challenge: the blanks after it are already skipped.
        bool resumed = !pending.empty();
        if (!resumed) {
            skipBlanks();
            if (i >= n)
                return !out.empty();
            if (!readToken(scheme))
                return false;
        } else {
            scheme.swap(pending);
        }
        ProxyChallenge ch;
        ch.scheme = toLowerCopy(scheme);
        // A scheme without parameters, ended by the text's end or a comma, as Negotiate in
        // 'Negotiate, Basic realm="x"'. A resumed scheme is exempt from the blank test because its
        // blanks were skipped while it was taken for a parameter name. Any other character right
        // after the scheme is an error.
        if (i >= n || (!resumed && !isBlank(v[i])) || (resumed && v[i] == ',')) {
            if (i < n && v[i] != ',')
                return false;
            if (i < n)
                ++i;
            skipBlanks();
            out.push_back(ch);
            continue;
        }
        skipBlanks();
        if (i >= n) {
            out.push_back(ch);
            continue;
        }
        for (;;) {
            std::string name;
            if (!readToken(name))
                return false;
            skipBlanks();
            if (i >= n)
                return false;
            if (v[i] != '=') {
                // The word is kept for the next round of the outer loop, which takes it as the
                // scheme instead of reading one; the present challenge is complete.
                pending = name;
                break;
            }
            ++i;
            skipBlanks();
            std::string value;
            if (i < n && v[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    char c = v[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash makes the next character literal, so "a\"b" yields a"b and the
                    // inner quote does not end the value.
                    if (c == '\\' && i < n)
                        c = v[i++];
                    value.push_back(c);
                    if (value.size() > 1023)
                        return false;
                }
                if (!closed)
                    return false;
            } else if (!readToken(value)) {
                return false;
            }
            skipBlanks();
            // After a value only a comma or the end may follow; whether the comma leads to a
            // parameter or a new challenge is decided by the next word.
            if (i < n) {
                if (v[i] != ',')
                    return false;
                ++i;
            }
            ch.params.emplace(toLowerCopy(name), value);
            skipBlanks();
            if (i >= n)
                break;
        }
        // Reached at the end of the text and when a new scheme was found. In the first case
        // pending is empty and the outer loop returns at its next round.
        out.push_back(ch);
    }
}

// connectRequest names the proxy, its credentials and the method to send; open() adds the path and
// the Host header. proxyAuth starts false, so the credentials are not sent until the proxy asks
// for them.
HTTPProxyOpener::HTTPProxyOpener(const HTTPCertificates& certificates, const HTTPRequest& connectRequest)
    : HTTPOpener(certificates), connectRequest(connectRequest), proxyAuth(false)
{}

std::string HTTPProxyOpener::name() const
{
    return proxyDisplay(connectRequest.scheme, connectRequest.user, connectRequest.password, connectRequest.host,
                        connectRequest.port);
}

// Asks the proxy for a tunnel to the target, for plain http as well as https, and returns the
// chain that leads through it. When the proxy answers 407 and offers Basic, the request is
// repeated once with credentials on a new connection. On null the response tells the proxy's
// answer or the local cause.
BIO* HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (bypassProxy(request))
        return openDirect(request, response);
    int port = targetPort(request, response);
    if (!port)
        return nullptr;
    // A copy per call: path, Host and credentials are added to it, and the opener may be in use by
    // other threads.
    HTTPRequest conn = connectRequest;
    conn.path = request.host + ":" + intToString(port);
    conn.headers["Host"] = request.host;
    BIO* bio = nullptr;
    // Two rounds suffice: the first may find out that credentials are wanted, the second sends
    // them. A 407 in the second returns inside the loop, so after the loop bio is not null.
    for (int round = 0; round < 2; ++round) {
        bio = openDirect(conn, response);
        if (!bio)
            return nullptr;
        // Whether this CONNECT carries the answer: another thread may set
        // proxyAuth while this one's unanswered CONNECT is on its way.
        bool authorised = proxyAuth.load();
        if (authorised)
            BasicAuth(true).authorize(conn);
        // With errno cleared, a zero afterwards tells failedReply that the proxy closed the
        // connection without an error.
        errno = 0;
        if (!writeRequest(bio, conn) || !readResponse(bio, response, conn.method)) {
            failedReply(conn.host, errno, response);
            BIO_free_all(bio);
            return nullptr;
        }
        if (response.status != 407)
            break;
        // The next round opens its own connection, so nothing depends on whether the proxy keeps
        // this one open after refusing.
        BIO_free_all(bio);
        bio = nullptr;
        auto it = response.headers.find("proxy-authenticate");
        if (it == response.headers.end())
            return nullptr;
        std::vector<ProxyChallenge> challenges;
        if (!parseProxyChallenges(it->second, challenges)) {
            response.content = "Failed to parse authentiation challenge: " + it->second + "\n";
            return nullptr;
        }
        // This CONNECT already carried the credentials, so sending them again would bring the same
        // refusal.
        if (authorised) {
            response.content = "Proxy authentiation failed\n";
            return nullptr;
        }
        response.content.clear();
        bool basic = false;
        for (const ProxyChallenge& ch : challenges) {
            if (ch.scheme == "basic") {
                basic = true;
                break;
            }
            // The names of unsupported schemes are gathered as the explanation in case Basic is
            // not among them; if it is, the text is cleared again below.
            response.content += "Unsupported authentication scheme: " + ch.scheme;
        }
        if (!basic)
            return nullptr;
        // Stays set for later calls on this opener, which then send the credentials at once and
        // save the refused first round.
        proxyAuth.store(true);
        response.headers.clear();
        response.content.clear();
    }
    if (response.status != 200) {
        BIO_free_all(bio);
        return nullptr;
    }
    // What the proxy said about the tunnel must not be mistaken for part of the target's reply.
    response.headers.clear();
    response.content.clear();
    if (request.scheme != "https")
        return bio;
    // The buffer is taken off and freed alone; the layers below, including TLS to an https proxy,
    // stay and carry the inner TLS, and startTls puts a new buffer on top. Nothing from the target
    // is lost with the old one, as a TLS server waits for the client to speak first.
    BIO* tunnel = BIO_pop(bio);
    BIO_free(bio);
    return startTls(tunnel, request.host, response);
}

SOCKS5Opener::SOCKS5Opener(const HTTPCertificates& certificates, const std::string& host, const std::string& port,
                           const std::string& user, const std::string& password)
    : HTTPOpener(certificates), host(host), port(port), user(user), password(password)
{}

std::string SOCKS5Opener::name() const
{
    return proxyDisplay("socks5", user, password, host, port);
}

// Runs the SOCKS5 dialogue in its fixed order: greeting and choice of method, user name and
// password if chosen, then the connect request and its reply. Port and lengths are checked before
// the proxy is contacted. The returned chain stands right behind the proxy's last reply byte,
// where the target's data begins.
BIO* SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (bypassProxy(request))
        return openDirect(request, response);
    int tport = targetPort(request, response);
    if (!tport)
        return nullptr;
    // Every length on the wire is one byte.
    if (user.size() > 255 || password.size() > 255 || request.host.size() > 255) {
        fail(response, "SOCKS5 user name, password or host name longer than 255 bytes\n");
        return nullptr;
    }
    BIO* sock = tcpConnect(host, port.empty() ? "socks" : port, response);
    if (!sock)
        return nullptr;
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(sock);
        return nullptr;
    }
    BIO* bio = BIO_push(buf, sock);
    // An empty text: the exchange itself broke off (errno tells how).
    auto refuse = [&](const std::string& text) -> BIO* {
        // Both branches run before the chain is freed, since closing the socket could change the
        // errno that failedReply needs.
        if (!text.empty())
            fail(response, text);
        else
            failedReply(host, errno, response);
        BIO_free_all(bio);
        return nullptr;
    };
    char msg[256];
    unsigned char reply[4];
    errno = 0;
    // Version 5, the number of methods, then the methods: 0 for none, 2 for user name and
    // password, offered only when there is a user. The lengths are given because the texts contain
    // zero bytes, at which a plain literal would end.
    std::string greeting = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!exchange(bio, greeting, reply, 2))
        return refuse("");
    if (reply[0] != 5) {
        snprintf(msg, sizeof msg, "Unknown SOCKS version %d\n", int(int8_t(reply[0])));
        return refuse(msg);
    }
    if (reply[1] == 2) {
        // Version 1, then both texts with a length byte in front: user "bob" and password "xyz"
        // make 1 + 1 + 3 + 1 + 3 = 9 bytes. The length check above keeps the sizes within one
        // byte.
        std::string auth("\x01", 1);
        auth.push_back(char(user.size()));
        auth += user;
        auth.push_back(char(password.size()));
        auth += password;
        if (!exchange(bio, auth, reply, 2))
            return refuse("");
        if (reply[0] != 1) {
            snprintf(msg, sizeof msg, "Unknown basic auth version %d\n", int(int8_t(reply[0])));
            return refuse(msg);
        }
        if (reply[1] != 0)
            return refuse("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return refuse("Auth methods not supported\n");
    }
    // Version 5, command 1 (connect) and a reserved zero, followed by the address type, the
    // address and the port.
    std::string req("\x05\x01\x00", 3);
    unsigned char addr[16];
    if (inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
        req.push_back('\x01');
        req.append(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
        req.push_back('\x04');
        req.append(reinterpret_cast<char*>(addr), 16);
    } else {
        // A name is sent as it is, with its length in front, so the proxy resolves it; names that
        // this machine cannot look up still work.
        req.push_back('\x03');
        req.push_back(char(request.host.size()));
        req += request.host;
    }
    // The port goes high byte first: 443 is sent as 1 and 187.
    req.push_back(char((tport >> 8) & 0xff));
    req.push_back(char(tport & 0xff));
    if (!exchange(bio, req, reply, 4))
        return refuse("");
    if (reply[0] != 5) {
        snprintf(msg, sizeof msg, "Unknown SOCKS version %d\n", int(int8_t(reply[0])));
        return refuse(msg);
    }
    // A nonzero code is the proxy's refusal, put into words by socksReplyText. A nonzero reserved
    // byte means the reply is not in the expected form, so its code is not interpreted.
    if (reply[1] != 0 || reply[2] != 0) {
        const char* text = reply[2] == 0 ? socksReplyText(reply[1]) : nullptr;
        return refuse(text ? std::string(text) + "\n" : std::string("SOCKS protocol error\n"));
    }
    // The reply goes on with the address and port the proxy used: 4 + 2 bytes for IPv4, 16 + 2 for
    // IPv6, or a length byte and that many plus 2 for a name, at most 257, which fits. They are of
    // no use here but must be read, or they would be taken for the start of the target's data.
    char skip[262];
    size_t more = 0;
    if (reply[3] == 1) {
        more = 6;
    } else if (reply[3] == 4) {
        more = 18;
    } else if (reply[3] == 3) {
        unsigned char len;
        if (!readAll(bio, &len, 1))
            return refuse("");
        more = size_t(len) + 2;
    }
    if (more && !readAll(bio, skip, more))
        return refuse("");
    if (request.scheme != "https")
        return bio;
    // As with CONNECT, the buffer is empty of target data at this point, because the TLS client
    // speaks first; startTls adds a new one above the TLS layer.
    BIO* tunnel = BIO_pop(bio);
    BIO_free(bio);
    return startTls(tunnel, request.host, response);
}
