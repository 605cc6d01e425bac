/*
 * Checks the HTTP client from its smallest pieces up to whole exchanges. URL splitting, request
 * writing, response reading and the encoding helpers run without a network: OpenSSL memory BIOs
 * stand in for the connection, so exact bytes can be compared. The later tests call httpExecute
 * through exchange() against the local servers of remoteServers(), using a fresh TestConfig per
 * test. Where a response alone can't show which server was reached or how often, they look at the
 * servers' request logs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "readdata/remote/httpclient.h"
#include "readdata/remote/httpencoding.h"
#include "readdata/remote/httpopener.h"
#include "readdata/remote/remotefixture.h"

namespace {

// An absent part comes back as an empty string, and no default port is filled in. An '@' counts as
// the end of the user part only before the path, so "/a@b" stays a path. A '#' ends the URL, even
// ahead of a '?' that follows it, except under s3, where it belongs to the object's key.
TEST(HttpClient, ParseUrlSplitsParts)
{
    struct Case {
        const char* url;
        const char *scheme, *host, *port, *user, *password, *path, *query;
    } cases[] = {
        {"https://h.example:8443/a/b.bam?x=1&y", "https", "h.example", "8443", "", "", "/a/b.bam", "x=1&y"},
        {"h.example", "", "h.example", "", "", "", "", ""},
        {"http://u:p@host/p", "http", "host", "", "u", "p", "/p", ""},
        {"http://u@host:81", "http", "host", "81", "u", "", "", ""},
        {"http://host/a@b", "http", "host", "", "", "", "/a@b", ""},
        {"s3://bucket/", "s3", "bucket", "", "", "", "/", ""},
        {"http://host/s.bam#frag", "http", "host", "", "", "", "/s.bam", ""},
        {"https://host/s.bam?t=1#f?g", "https", "host", "", "", "", "/s.bam", "t=1"},
        {"http://host#f/x", "http", "host", "", "", "", "", ""},
        {"s3://bucket/a#b", "s3", "bucket", "", "", "", "/a#b", ""},
    };
    for (const Case& c : cases) {
        HTTPRequest r;
        ASSERT_TRUE(r.setUrl(c.url));
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.scheme, c.scheme) << c.url;
        EXPECT_EQ(r.host, c.host) << c.url;
        EXPECT_EQ(r.port, c.port) << c.url;
        EXPECT_EQ(r.user, c.user) << c.url;
        EXPECT_EQ(r.password, c.password) << c.url;
        EXPECT_EQ(r.path, c.path) << c.url;
        EXPECT_EQ(r.query, c.query) << c.url;
    }
}

// Returns the bytes writeRequest produces for r. Its verdict goes to `ok`, so callers that compare
// only the text can leave that out.
std::string written(const HTTPRequest& r, bool* ok = nullptr)
{
    BIO* mem = BIO_new(BIO_s_mem());
    bool w = writeRequest(mem, r);
    if (ok)
        *ok = w;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into
    // s before BIO_free.
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string s(data, size_t(n));
    BIO_free(mem);
    return s;
}

TEST(HttpClient, WriteRequestOrdersHeadersAndRefusesInjection)
{
    HTTPRequest r;
    r.setUrl("http://h/p?q=1");
    r.headers["Range"] = "bytes=0-1";
    r.headers["Host"] = "h";
    r.headers["Connection"] = "close";
    EXPECT_EQ(written(r), "GET /p?q=1 HTTP/1.1\r\nConnection: close\r\nHost: h\r\nRange: bytes=0-1\r\n\r\n");
    // With neither path nor query the request target is empty, which leaves two spaces in a row:
    // writeRequest adds no slash of its own.
    r.setUrl("http://h");
    r.headers.clear();
    EXPECT_EQ(written(r), "GET  HTTP/1.1\r\n\r\n");

    // Each case holds a single reason for refusal, hence the headers are cleared before the path
    // is tried. A line break in a value would start a header of its own, a space in the path would
    // end the request target early, and a newline there would end the request line.
    bool ok = true;
    HTTPRequest bad;
    bad.setUrl("http://h/p");
    bad.headers["X"] = "a\r\nInjected: 1";
    written(bad, &ok);
    EXPECT_FALSE(ok);
    bad.headers.clear();
    bad.path = "/a b";
    written(bad, &ok);
    EXPECT_FALSE(ok);
    bad.path = "/a\nb";
    written(bad, &ok);
    EXPECT_FALSE(ok);
}

// Feeds `text` to readResponse as if it came from a connection; the end of the buffer plays the
// peer closing. The BIO reads the string in place without copying it, so it is freed before `text`
// can go away. Clearing r first lets a test reuse one response for several texts.
bool parsed(const std::string& text, HTTPResponse& r, const char* method = "GET")
{
    BIO* mem = BIO_new_mem_buf(text.data(), int(text.size()));
    r.clear();
    bool ok = readResponse(mem, r, method);
    BIO_free(mem);
    return ok;
}

// A failed parse keeps what was read up to then, and the table checks that too. A bad status line
// leaves status 0, while a body of 3 bytes under Content-Length 9 fails with 200 and "abc" in
// place. Chunked bodies may end between two chunks without the closing zero chunk, but not inside
// one.
TEST(HttpClient, ReadResponseCases)
{
    struct Case {
        const char* text;
        bool ok;
        int status;
        const char* reason;
        const char* content;
        const char* method = "GET";
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 200, "OK", ""},
        {"HTTP/1.0 404 \r\n\r\n", true, 404, "", ""},
        {"HTTP/1.1 200\r\n\r\n", false, 0, "", ""},
        {"HTTP/2 200 OK\r\n\r\n", false, 0, "", ""},
        {"HTTP/1.1\r\n\r\n", false, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, 200, "OK", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, 200, "OK", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", false, 200, "OK", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nabc", false, 200, "OK", ""},
        // Without a length the body ends where the connection closes, except
        // where a reply has none: to HEAD, 1xx, 204, 304, and a CONNECT's 2xx
        // (the tunnel's bytes follow).
        {"HTTP/1.1 200 OK\r\n\r\nbody without length", true, 200, "OK", "body without length"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/9\r\n\r\nabcd", true, 206, "Partial Content",
         "abcd"},
        {"HTTP/1.1 404 Not Found\r\n\r\nnot here", true, 404, "Not Found", "not here"},
        {"HTTP/1.1 200 OK\r\n\r\nbody", true, 200, "OK", "", "HEAD"},
        {"HTTP/1.1 204 No Content\r\n\r\nstray", true, 204, "No Content", ""},
        {"HTTP/1.1 304 Not Modified\r\n\r\nstray", true, 304, "Not Modified", ""},
        {"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", true, 200, "Connection established", "", "CONNECT"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\ndenied", true, 407, "Proxy Authentication Required",
         "denied", "CONNECT"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, 200, "OK", "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n", true, 200, "OK", "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", false, 200, "OK", "abc"},
        {"HTTP/1.1 200 OK\r\n continued\r\n\r\n", false, 200, "OK", ""},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, 200, "OK", ""},
        // Cut before the blank line that ends the headers.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, 200, "OK", ""},
        {"HTTP/1.1 200 OK\r\nContent-Le", false, 200, "OK", ""},
    };
    for (const Case& c : cases) {
        HTTPResponse r;
        EXPECT_EQ(parsed(c.text, r, c.method), c.ok) << c.text;
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.reason, c.reason) << c.text;
        EXPECT_EQ(r.content, c.content) << c.text;
    }
    // Field names match in any case. A repeated field is joined with a comma, its leading blanks
    // dropped and trailing ones kept, giving "one" + "," + "two ". A folded line is appended with
    // its own indent: "b" + "  more".
    HTTPResponse r;
    ASSERT_TRUE(parsed("HTTP/1.1 200 OK\r\nX-A: one\r\nx-a:  two \r\nX-B: b\r\n  more\r\n\r\n", r));
    EXPECT_EQ(r.headers["x-a"], "one,two ");
    EXPECT_EQ(r.headers["x-b"], "b  more");
    ASSERT_TRUE(parsed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", r, "HEAD"));
    EXPECT_EQ(r.content, "");
    // A HEAD reply cut inside its headers is a failure, not an object without a size.
    EXPECT_FALSE(parsed("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n", r, "HEAD"));
}

TEST(HttpClient, EncodingAndDigestHelpers)
{
    // 48 bytes fill one line of 64 characters, plus its newline: 65. The 49th byte starts a second
    // line of 4 padded characters with a newline of its own: 70. Passing true as the last argument
    // gives text without line breaks.
    std::string b48(48, 'x'), b49(49, 'x');
    std::string e48 = base64Encode(b48.data(), b48.size(), false);
    EXPECT_EQ(e48.size(), 65u);
    EXPECT_EQ(e48.back(), '\n');
    std::string e49 = base64Encode(b49.data(), b49.size(), false);
    EXPECT_EQ(e49.size(), 64u + 1 + 4 + 1);
    EXPECT_EQ(e49[64], '\n');
    EXPECT_EQ(base64Encode("", 0, false), "");
    EXPECT_EQ(base64Encode("user:pass", 9, true), "dXNlcjpwYXNz");
    std::vector<uint8_t> out;
    // The count returned, not out.size(), says how many bytes are valid. The input still holds its
    // newlines, so the decoder has to skip them.
    int n = base64Decode(e49, out);
    ASSERT_EQ(n, 49);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), b49);
    n = base64Decode("dXNlcjpwYXNz", out);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), "user:pass");

    EXPECT_EQ(trimBlanks("  a b \t"), "a b");
    EXPECT_EQ(trimBlanks(" \t "), "");
    EXPECT_EQ(trimBlanks(""), "");
    // Only ASCII letters change: the two bytes of a UTF-8 capital E with acute stay as they are,
    // where a Unicode-aware version would give c3 a9.
    EXPECT_EQ(toLowerCopy("AbC-\xc3\x89"), "abc-\xc3\x89");
    EXPECT_EQ(toUpperCopy("get"), "GET");
    EXPECT_EQ(intToString(-42), "-42");
    EXPECT_EQ(hexLower(sha256Digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The lines are joined by a newline between them, with none after the last.
    EXPECT_EQ(hexLower(sha256Lines({"a", "b"})), hexLower(sha256Digest("a\nb")));
    // RFC 4231, test case 2.
    EXPECT_EQ(hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmacSha256Lines("k", {"x", "y"}), hmacSha256("k", "x\ny"));
}

// A configuration whose TLS trusts the test CA, without proxies.
struct TestConfig {
    HTTPConfig config;
    TestConfig()
    {
        // caCert is set before the opener is made, since the opener is constructed from this same
        // config.
        config.caCert = remoteServers().caDer();
        config.opener.reset(new HTTPOpener(config));
    }
};

// `ok` and the status answer different questions: `ok` is true once a server's reply was obtained,
// even a 302 or 429, and false for a local failure, which is reported as a status 400 made up on
// this side.
HTTPResponse exchange(HTTPConfig& config, const std::string& url, bool* ok = nullptr, HTTPAuth& auth = noAuth)
{
    HTTPRequest request;
    request.setUrl(url);
    HTTPResponse response;
    bool r = httpExecute(config, request, response, auth);
    if (ok)
        *ok = r;
    return response;
}

TEST(HttpClient, ExecuteFollowsRedirectsAndReportsLocalFailures)
{
    const RemoteServers& s = remoteServers();
    TestConfig t;
    std::string small = readWhole(s.dataFile("small.bin"));
    bool ok = false;
    for (int code : {301, 302, 303, 307}) {
        HTTPResponse r =
            exchange(t.config, s.url("http", "/case/redirect/" + std::to_string(code) + "/small.bin"), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(r.status, 200) << code;
        EXPECT_TRUE(r.content == small) << code;
    }
    // To another server over https: the new host and port are used.
    s.clearLog("https");
    HTTPResponse r = exchange(
        t.config, s.url("http", "/case/absredirect/" + std::to_string(s.ports.at("https")) + "/https/small.bin"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.content == small);
    // The http server has small.bin too, so equal content doesn't prove that the redirect left it.
    // The https log, emptied just before, must show exactly one request.
    std::vector<std::string> lines = s.logLines("https", "GET /small.bin");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("host=127.0.0.1"), std::string::npos);
    // Never from https down to http.
    r = exchange(t.config,
                 s.url("https", "/case/absredirect/" + std::to_string(s.ports.at("http")) + "/http/small.bin"), &ok);
    // A redirect that isn't followed is no error: the caller gets the 302 itself.
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 302);

    r = exchange(t.config, "ftp://127.0.0.1/x", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Unknown scheme ftp");
    // Relies on nothing listening on port 1 of the test machine. The refusal also comes through as
    // an errno value in r.error.
    r = exchange(t.config, "http://127.0.0.1:1/x", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(r.content, "connection refused by 127.0.0.1 port 1\n");
    EXPECT_EQ(r.error, ECONNREFUSED);
}

// Adds credentials to the request, unlike the default noAuth, so that a redirect would have
// something to carry elsewhere.
class SigningAuth : public HTTPAuth {
public:
    void authorize(HTTPRequest& request) override
    {
        request.headers["Authorization"] = "Bearer supersecret";
        request.headers["X-Amz-Date"] = "20240101T000000Z";
    }
};

// The first URL is the http to https redirect that is followed when sent with noAuth, so the
// signing object alone makes the difference here.
TEST(HttpClient, SignedRequestsAreNotRedirectedToAnotherOrigin)
{
    const RemoteServers& s = remoteServers();
    TestConfig t;
    SigningAuth auth;
    bool ok = false;
    HTTPResponse r = exchange(
        t.config, s.url("http", "/case/absredirect/" + std::to_string(s.ports.at("https")) + "/https/small.bin"), &ok,
        auth);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 302);
    // The same origin is fine.
    r = exchange(t.config, s.url("http", "/case/redirect/302/small.bin"), &ok, auth);
    EXPECT_EQ(r.status, 200);
}

TEST(HttpClient, ExecuteRetriesAfter429AndSendsItsHeaders)
{
    const RemoteServers& s = remoteServers();
    TestConfig t;
    bool ok = false;
    HTTPResponse r = exchange(t.config, s.url("http", "/case/429/2/small.bin"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content.size(), 5000u);

    r = exchange(t.config, s.url("http", "/case/echo"), &ok);
    // exchange() sets no headers, so both of these were added by httpExecute.
    EXPECT_EQ(r.content, "Connection: close\nHost: 127.0.0.1");

    // Five 429 in a row: the caller sees the last one, empty.
    ChildRun c = runChild("Exchange",
                          {{"TV_URL", s.url("http", "/case/429/9/small.bin")}, {"TARVESIM_HTTP_RETRY_PAUSE_MS", "1"}});
    // The child process gets the 1 ms pause through its environment, which leaves this process's
    // settings alone. Running out of tries still counts as a reply, so "ok" is 1.
    EXPECT_EQ(c.values["ok"], "1");
    EXPECT_EQ(c.values["status"], "429");
    EXPECT_EQ(c.values["headers"], "0");
    EXPECT_EQ(c.values["content"], "");
    // Five is the total number of requests, the first one included.
    EXPECT_EQ(s.logLines("http", "GET /case/429/9/small.bin").size(), 5u);
}

}  // namespace
