/*
 * Splits URLs into their parts and moves HTTP/1.1 messages through an OpenSSL BIO. writeRequest
 * checks and assembles the whole request before it sends the first byte. readResponse takes the
 * status line, then the headers, then a body whose end depends on the method, the status and the
 * headers. Failure is a plain false, possibly with part of the reply already stored, and the
 * caller has to work out the cause.
 */
#include "readdata/remote/httpmessage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <openssl/err.h>

#include "readdata/remote/httpencoding.h"

namespace {

// One line of at most 1022 bytes, line end included; false at end of stream.
bool readLine(BIO* bio, std::string& line)
{
    char buf[1023];
    int n = BIO_gets(bio, buf, sizeof buf);
    if (n <= 0)
        return false;
    line.assign(buf, size_t(n));
    return true;
}

// Accepts both "\r\n" and a bare "\n" as the line end.
void chompLine(std::string& line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
}

// Appends to `out`; on failure the bytes that did arrive stay there.
bool readExactly(BIO* bio, size_t count, std::string& out)
{
    char buf[1024];
    while (count > 0) {
        // BIO_read takes an int, and the cap keeps a large count from overflowing it. It may also
        // return less than asked, so the count falls by what came: 2500 bytes need at least three
        // reads.
        int want = int(count < sizeof buf ? count : sizeof buf);
        int n = BIO_read(bio, buf, want);
        if (n <= 0)
            return false;
        out.append(buf, size_t(n));
        count -= size_t(n);
    }
    return true;
}

// A body without a length ends where the server closes the connection (every
// request says "Connection: close"). A connection that breaks instead is no
// end: the read fails with its errno.
// A TLS peer ends such a body with its closing alert: a bare close of the
// connection (OpenSSL queues "unexpected eof") may have cut it.
bool readUntilClosed(BIO* bio, std::string& out)
{
    char buf[16384];
    // Emptied first, so that an error found in the queue at the end was raised by these reads.
    ERR_clear_error();
    for (;;) {
        // A successful read does not reset errno, so it is cleared before each one.
        errno = 0;
        int n = BIO_read(bio, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        // The body counts as complete only if the read returned 0 with no errno, no request to
        // retry and no queued OpenSSL error.
        return n == 0 && errno == 0 && !BIO_should_retry(bio) && ERR_peek_error() == 0;
    }
}

bool readStatusLine(BIO* bio, HTTPResponse& response)
{
    std::string line;
    if (!readLine(bio, line))
        return false;
    chompLine(line);
    if (line.compare(0, 5, "HTTP/") != 0)
        return false;
    size_t sp = line.find(' ');
    if (sp == std::string::npos)
        return false;
    std::string ver = line.substr(5, sp - 5);
    if (ver == "1.1")
        response.version = 11;
    else if (ver == "1.0")
        response.version = 10;
    else if (ver == "0.9")
        response.version = 9;
    else
        return false;
    // "HTTP/1.1 200 OK" splits into version "1.1", code "200" and reason "OK". The second space is
    // required, even before an empty reason.
    size_t sp2 = line.find(' ', sp + 1);
    if (sp2 == std::string::npos)
        return false;
    std::string code = line.substr(sp + 1, sp2 - sp - 1);
    char* end = nullptr;
    long status = strtol(code.c_str(), &end, 10);
    // *end catches text after the digits, as in "20x"; the upper bound also makes the conversion
    // to int lossless.
    if (code.empty() || *end || status < 0 || status > 999)
        return false;
    response.status = int(status);
    response.reason = line.substr(sp2 + 1);
    return true;
}

bool readHeaders(BIO* bio, HTTPResponse& response)
{
    std::string line;
    std::string last;
    while (readLine(bio, line)) {
        chompLine(line);
        if (line.empty())
            return true;
        // A line that starts with a blank continues the header before it, named by `last`; with no
        // header before it the reply is malformed.
        if (line[0] == ' ' || line[0] == '\t') {
            if (last.empty())
                return false;
            response.headers[last] += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        // Lower-cased because lookups such as "content-length" compare exactly while servers vary
        // the case.
        std::string name = toLowerCopy(line.substr(0, colon));
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? std::string() : line.substr(v);
        // Repeated headers are joined with a comma. Two Content-Length headers of 5 become "5,5",
        // which parseContentLength refuses.
        auto it = response.headers.find(name);
        if (it == response.headers.end())
            response.headers.emplace(name, value);
        else
            it->second += "," + value;
        last = name;
    }
    // The connection ended (or its time ran out) before the blank line: the
    // headers are incomplete, and a missing Content-Length would pass for an
    // empty object.
    return false;
}

bool readChunkedBody(BIO* bio, std::string& content)
{
    std::string line;
    for (;;) {
        if (!readLine(bio, line))
            return true;
        // Parsing stops at the first character that is no hexadecimal digit, so an extension is
        // ignored: "1a;x=y" means 26 bytes.
        unsigned long long size = strtoull(line.c_str(), nullptr, 16);
        if (size > (1ull << 40))
            return false;
        if (!readExactly(bio, size_t(size), content))
            return false;
        // Takes the line end that follows the chunk's data, so that the next read starts at a size
        // line.
        if (!readLine(bio, line))
            return false;
        if (size == 0)
            return true;
    }
}

}  // namespace

bool HTTPRequest::setUrl(const std::string& url)
{
    // Resets the method as well; headers and body stay as they were.
    method = "GET";
    return parseUrl(url, scheme, host, port, user, password, path, query);
}

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query)
{
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string rest = url;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    // An s3:// key may hold a '#' of its own; an http(s) fragment is no part
    // of what is asked for.
    if (scheme == "http" || scheme == "https")
        rest.erase(std::min(rest.size(), rest.find('#')));
    // The path is cut off first, so that an '@' or ':' inside it is not taken for credentials or a
    // port.
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.erase(slash);
    }
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest.erase(0, at + 1);
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            password = info.substr(colon + 1);
            info.erase(colon);
        }
        user = info;
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        port = rest.substr(colon + 1);
        host = rest.substr(0, colon);
    } else {
        host = rest;
    }
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.erase(q);
    }
    return true;
}

// A line break inside a value would end its header and start another, so control characters are
// refused; a tab passes unless noBlanks is set. Bytes from 0x80 up are accepted, which relies on
// the unsigned type.
bool isSafeHttpText(const std::string& s, bool noBlanks)
{
    for (unsigned char c : s) {
        if (c < 0x20 && c != '\t')
            return false;
        if (c == 0x7f)
            return false;
        if (noBlanks && (c == ' ' || c == '\t'))
            return false;
    }
    return true;
}

bool parseContentLength(const std::string& text, long long& value)
{
    std::string t = trimBlanks(text);
    // Eighteen digits always fit a long long, so the sum below cannot overflow. `value` is written
    // only on success.
    if (t.empty() || t.size() > 18)
        return false;
    long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

bool writeRequest(BIO* bio, const HTTPRequest& request)
{
    if (!isSafeHttpText(request.method, true) || !isSafeHttpText(request.path, true) ||
        !isSafeHttpText(request.query, true))
        return false;
    std::string text = request.method + " " + request.path;
    if (!request.query.empty())
        text += "?" + request.query;
    text += " HTTP/1.1\r\n";
    for (const auto& h : request.headers) {
        // A colon within a name would shift the border between name and value. Values may hold
        // blanks, names may not.
        if (h.first.empty() || !isSafeHttpText(h.first, true) || h.first.find(':') != std::string::npos ||
            !isSafeHttpText(h.second, false))
            return false;
        text += h.first + ": " + h.second + "\r\n";
    }
    // The blank line ends the headers. No length is added for the body, so a request with one must
    // already carry its Content-Length.
    text += "\r\n";
    text += request.body;
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text; the loop goes on from there.
        int n = BIO_write(bio, text.data() + done, int(text.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    // Pushes out buffered bytes, since the server cannot answer a request still held here.
    return BIO_flush(bio) > 0;
}

bool readResponse(BIO* bio, HTTPResponse& response, const std::string& method)
{
    if (!readStatusLine(bio, response) || !readHeaders(bio, response))
        return false;
    // Set before the body is read, so a failure after this point can be told from one within the
    // headers.
    response.headersRead = true;
    const int status = response.status;
    // These replies carry no body, whatever their headers say. A HEAD reply may state a length of
    // 1048576 without sending a byte, and waiting for it would stall; after a successful CONNECT
    // the following bytes belong to the tunnel.
    if (method == "HEAD" || status / 100 == 1 || status == 204 || status == 304 ||
        (method == "CONNECT" && status / 100 == 2))
        return true;
    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) {
        long long count = 0;
        if (!parseContentLength(cl->second, count))
            return false;
        // One allocation for the body; a claimed length is not trusted
        // beyond a sane size (the read fails when the bytes do not come).
        response.content.reserve(response.content.size() + size_t(std::min(count, 64LL << 20)));
        if (!readExactly(bio, size_t(count), response.content))
            return false;
    }
    auto te = response.headers.find("transfer-encoding");
    if (te != response.headers.end() && te->second == "chunked")
        return readChunkedBody(bio, response.content);
    // With neither a length nor chunks, only the end of the connection marks the end of the body.
    if (cl == response.headers.end())
        return readUntilClosed(bio, response.content);
    return true;
}
