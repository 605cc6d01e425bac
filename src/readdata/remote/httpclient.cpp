/*
 * Runs HTTP exchanges: an opener supplies a connected BIO, the request is written to it, the reply
 * is read back and the BIO is freed, so no connection is reused. executeLoop repeats single
 * exchanges after redirects and 429 replies, authorizing the request anew each time because a
 * redirect rewrites it in place. loadProxyConfig picks the opener from the environment, and a
 * static object applies it to both shared configurations. Exchanges also share a mutex-guarded
 * table of origins that timed out, which makes later exchanges with them fail without opening a
 * connection.
 */
#include "readdata/remote/httpclient.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>

#include "base/env.h"
#include "base/redact.h"
#include "readdata/remote/httpencoding.h"
#include "readdata/remote/httpopener.h"

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// HTTPOpener, which the header only declares.
HTTPConfig::HTTPConfig() {}
HTTPConfig::~HTTPConfig() {}

// These must stay above configLoader: objects of one source file are constructed in order of
// definition, and the loader fills two of them.
HTTPConfig fileHttpConfig;
HTTPAuth noAuth;
HTTPConfig defaultHttpConfig;

namespace {

// The pause after a 429 reply: the same for every 429 of one process, spread
// over 0 to 990 ms across processes so that parallel jobs do not retry in
// step. TARVESIM_HTTP_RETRY_PAUSE_MS fixes it (tests keep it short).
int retryPauseMs()
{
    // Process 4217, for example, gets 17 * 10 = 170 ms.
    return static_cast<int>(envNumber(kEnvHttpRetryPauseMs, int(getpid() % 100) * 10));
}

// Read once during static initialization; a later change of the environment has no effect.
const int kRetryPauseMs = retryPauseMs();

struct ConfigLoader {
    ConfigLoader()
    {
        loadProxyConfig(fileHttpConfig);
        loadProxyConfig(defaultHttpConfig);
    }
} configLoader;

// Origins (scheme, host and port) whose exchange ran out of time, with the
// cause: a later exchange with one fails at once. A stalled server then
// costs a run one wait, not one per try, per open of the input (its size,
// its format, its data) and per index.
std::mutex stalledMutex;
// The local static is built on first use, so the table exists even for an exchange run during
// static initialization. Callers hold stalledMutex for the call and for as long as they use the
// reference.
std::map<std::string, std::string>& stalledOrigins()
{
    static std::map<std::string, std::string> origins;
    return origins;
}

std::string originOf(const HTTPRequest& r)
{
    // Host names ignore case, so "Host" and "host" share one entry. The port is kept as written: a
    // URL with ":80" and one without a port are separate entries.
    return r.scheme + "://" + toLowerCopy(r.host) + ":" + r.port;
}

// Status and reason stay: when the fifth attempt still ends in a redirect or a 429, the caller
// gets that status with no headers and no content.
void clearForRetry(HTTPResponse& response)
{
    response.headers.clear();
    response.content.clear();
}

// Ports are compared as text, so a missing port and an explicit default one count as different
// origins.
bool sameOrigin(const HTTPRequest& r, const std::string& scheme, const std::string& host, const std::string& port)
{
    return r.scheme == scheme && toLowerCopy(r.host) == toLowerCopy(host) && r.port == port;
}

// Follows one redirect in place. False when it must not be followed: a
// downgrade from https, or a signed request sent to another origin.
bool followRedirect(HTTPRequest& request, const std::string& location)
{
    size_t sep = location.find("://");
    if (sep == std::string::npos) {
        request.path = location;
        return true;
    }
    std::string scheme = location.substr(0, sep);
    std::string rest = location.substr(sep + 3);
    // A colon separates a port only when it comes before the first slash: "h:8080/a:b" gives host
    // "h", port "8080" and path "/a:b", while "h/a:b" has no port.
    size_t c = rest.find(':');
    size_t s = rest.find('/');
    std::string host, port, path;
    if (c != std::string::npos && (s == std::string::npos || c < s)) {
        host = rest.substr(0, c);
        port = rest.substr(c + 1, s == std::string::npos ? std::string::npos : s - c - 1);
    } else {
        host = rest.substr(0, s);
    }
    if (s != std::string::npos)
        path = rest.substr(s);
    // Decided before anything in the request is altered.
    if (request.scheme == "https" && scheme != "https")
        return false;
    // Credentials must not reach another origin. An Authorization or x-amz-* header marks the
    // request as signed, and a signature that covers the host would not hold elsewhere; a
    // Proxy-Authorization header alone is dropped without stopping the redirect.
    if (!sameOrigin(request, scheme, host, port)) {
        bool signedRequest = false;
        for (auto it = request.headers.begin(); it != request.headers.end();) {
            std::string lower = toLowerCopy(it->first);
            if (lower == "authorization" || lower.compare(0, 6, "x-amz-") == 0)
                signedRequest = true;
            if (lower == "authorization" || lower == "proxy-authorization" || lower.compare(0, 6, "x-amz-") == 0)
                it = request.headers.erase(it);
            else
                ++it;
        }
        if (signedRequest)
            return false;
    }
    request.scheme = scheme;
    request.host = host;
    request.port = port;
    request.path = path;
    return true;
}

// False only when an exchange fails; a reply of whatever status gives true, and judging the status
// is left to the caller.
bool executeLoop(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth, bool setHost)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Renewed on each attempt, since a redirect may have replaced the host.
        if (setHost)
            request.headers["Host"] = request.host;
        // Must follow the redirect's changes and the Host header, because a signature may cover
        // both.
        auth.authorize(request);
        if (!httpSendRequest(config, request, response))
            return false;
        int st = response.status;
        if (st == 301 || st == 302 || st == 303 || st == 307) {
            auto it = response.headers.find("location");
            // On refusal the redirect reply is handed back untouched, so the caller sees its 3xx
            // status and its location.
            if (!followRedirect(request, it == response.headers.end() ? std::string() : it->second))
                return true;
        } else if (st == 429) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        } else {
            return true;
        }
        clearForRetry(response);
    }
    return true;
}

}  // namespace

bool httpSendRequest(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response)
{
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        response.content = response.reason;
        response.error = EINVAL;
        return false;
    }
    // Status 0 means that no failure has been described yet; the test after open() relies on it.
    response.status = 0;
    response.headers.clear();
    response.content.clear();
    response.headersRead = false;
    const std::string origin = originOf(request);
    {
        // Held for the lookup only and not for the exchange, so one slow server does not block
        // threads that talk to others.
        std::lock_guard<std::mutex> lock(stalledMutex);
        auto it = stalledOrigins().find(origin);
        if (it != stalledOrigins().end()) {
            response.status = 400;
            response.reason = "Failed to open connection";
            response.content = it->second;
            response.error = ETIMEDOUT;
            return false;
        }
    }
    // Only timeouts are remembered; a refused connection, for example, is tried afresh next time.
    // emplace keeps the first cause, and an entry lasts until the process ends.
    auto noteStall = [&] {
        if (response.error != ETIMEDOUT)
            return;
        std::lock_guard<std::mutex> lock(stalledMutex);
        stalledOrigins().emplace(origin, response.content);
    };
    BIO* bio = config.opener ? config.opener->open(request, response) : nullptr;
    if (!bio) {
        // An opener that set a status has described its own failure; otherwise the text comes from
        // OpenSSL's error queue.
        if (response.status == 0) {
            response.status = 400;
            response.reason = "Failed to open connection";
            response.error = EIO;
            BIO* mem = BIO_new(BIO_s_mem());
            if (mem) {
                ERR_print_errors(mem);
                char* data = nullptr;
                // The data still belongs to the memory BIO, so it is copied before BIO_free.
                long n = BIO_get_mem_data(mem, &data);
                response.content.assign(data && n > 0 ? data : "", n > 0 ? size_t(n) : 0);
                BIO_free(mem);
            }
        }
        // The error queue belongs to the thread and outlives this call; left filled, it would show
        // up in the report of a later failure.
        ERR_clear_error();
        noteStall();
        return false;
    }
    // Cleared so that the errno handed to failedReply stems from this exchange and not from an
    // earlier call.
    errno = 0;
    bool ok = writeRequest(bio, request) && readResponse(bio, response, request.method);
    // Done before the BIO is freed, since closing the connection may change errno. noteStall looks
    // at response.error, so it comes after failedReply.
    if (!ok) {
        failedReply(request.host, errno, response);
        noteStall();
    }
    // Frees the whole chain, not just the top BIO.
    BIO_free_all(bio);
    ERR_clear_error();
    return ok;
}

bool httpExecute(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth)
{
    request.headers["Connection"] = "close";
    return executeLoop(config, request, response, auth, true);
}

// The caller must put Host and Connection in the headers itself where it needs them.
bool httpExecuteDefault(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth)
{
    return executeLoop(defaultHttpConfig, request, response, auth, false);
}

namespace {

// A proxy setting that names no usable proxy: every exchange that would go
// through it fails, naming the setting (going direct instead would bypass
// what the user set; a bypassed host still goes direct).
class UnusableProxyOpener : public HTTPOpener {
public:
    UnusableProxyOpener(const HTTPCertificates& certificates, const std::string& problem)
        : HTTPOpener(certificates), problem(problem)
    {}
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override
    {
        if (bypassProxy(request))
            return openDirect(request, response);
        // A status other than 0 keeps httpSendRequest from replacing this text with its general
        // one, and EINVAL keeps the origin out of the stalled table.
        response.status = 400;
        response.reason = "Failed to open connection";
        response.content = problem + "\n";
        response.error = EINVAL;
        return nullptr;
    }
    std::string name() const override { return "UNUSABLE"; }

private:
    std::string problem;
};

// Why a proxy's host and port cannot be used; empty when they can.
std::string proxyProblem(const std::string& host, const std::string& port)
{
    if (host.empty())
        return "no host";
    // Only a port made of digits is checked for range; a service name such as "http" passes. An
    // empty port also enters this branch and is refused.
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        // The length test comes first, so atoi never sees a number too large for int: "123456"
        // fails by length, "99999" by value.
        if (port.empty() || port.size() > 5 || atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535)
            return "port " + port + " is outside 1-65535";
    }
    return "";
}

}  // namespace

void loadProxyConfig(HTTPConfig& config)
{
    const char* setting = kEnvHttpProxy;
    // The lower-case name wins; the upper-case one is read only when the first yields nothing. The
    // name that was used is kept for the error message.
    const char* v = envText(kEnvHttpProxy);
    if (!v) {
        setting = kEnvHttpProxyUpper;
        v = envText(kEnvHttpProxyUpper);
    }
    if (!v) {
        config.opener.reset(new HTTPOpener(config));
        return;
    }
    std::string scheme, host, port, user, password, path, query;
    parseUrl(v, scheme, host, port, user, password, path, query);
    // A bare "proxy:3128" counts as an HTTP proxy. "://proxy" has the separator but no scheme, so
    // it stays empty and is refused below.
    if (!strstr(v, "://"))
        scheme = "http";
    const bool explicitPort = !port.empty() || std::string(v).find(host + ":") != std::string::npos;
    if (scheme.empty() ||
        scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") !=
            std::string::npos) {
        config.opener.reset(new UnusableProxyOpener(config, std::string("the proxy setting ") + setting + "=" +
                                                                shownPath(v) + " is not usable: not a URL"));
        return;
    }
    if (scheme == "http" || scheme == "socks" || scheme == "socks5") {
        std::string problem = proxyProblem(host, explicitPort ? port : "1");
        if (!problem.empty()) {
            config.opener.reset(new UnusableProxyOpener(config, std::string("the proxy setting ") + setting + "=" +
                                                                    shownPath(v) + " is not usable: " + problem));
            return;
        }
    }
    if (port.empty())
        port = scheme;
    if (scheme == "http") {
        // Describes the proxy itself, with its address and credentials; the target is known only
        // when a connection is opened.
        HTTPRequest conn;
        conn.method = "CONNECT";
        conn.scheme = "http";
        conn.host = host;
        conn.port = port;
        conn.user = user;
        conn.password = password;
        conn.version = 11;
        config.opener.reset(new HTTPProxyOpener(config, conn));
    } else if (scheme == "socks" || scheme == "socks5") {
        config.opener.reset(new SOCKS5Opener(config, host, port, user, password));
    } else {
        config.opener.reset(new HTTPOpener(config));
    }
}
