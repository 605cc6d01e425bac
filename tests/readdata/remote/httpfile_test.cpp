#include <cerrno>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "readdata/remote/httpfile.h"
#include "common/files.h"
#include "common/shell.h"
#include "readdata/remote/httpopener.h"
#include "readdata/io/iohandle.h"
#include "readdata/io/readlinecases.h"
#include "readdata/remote/remotefixture.h"

namespace {

struct DirectConfig {
    HTTPConfig config;
    DirectConfig()
    {
        config.caCert = remoteServers().caDer();
        config.opener.reset(new HTTPOpener(config));
    }
};

DirectConfig& direct()
{
    static DirectConfig d;
    return d;
}

IOHandle* openRemote(const std::string& url, const char* mode = "r", HTTPAuth* auth = &noAuth)
{
    HTTPFile proto(&direct().config, auth);
    return proto.openNew(url.c_str(), mode);
}

std::string readAll(IOHandle* h, size_t block = 1048576)
{
    std::string all, buf(block, '\0');
    ssize_t n;
    while ((n = h->read(&buf[0], block)) > 0)
        all.append(buf.data(), size_t(n));
    return n < 0 ? std::string("<error>") : all;
}

TEST(HttpFile, RandomReadsEqualLocalReads)
{
    const RemoteServers& s = remoteServers();
    std::string local = readWhole(s.dataFile("big.bin"));
    s.clearLog("http");
    IOHandle* h = openRemote(s.url("http", "/big.bin"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), int64(local.size()));
    std::mt19937 rng(99);
    for (int i = 0; i < 1000; ++i) {
        int64 at = int64(rng() % (local.size() + 1));
        size_t len = rng() % 5000;
        ASSERT_EQ(h->seek(at, SEEK_SET), at);
        std::string got(len, '\0');
        ssize_t n = h->read(&got[0], len);
        size_t expect = std::min(len, local.size() - size_t(at));
        ASSERT_EQ(n, ssize_t(expect));
        got.resize(expect);
        ASSERT_TRUE(got == local.substr(size_t(at), expect)) << at;
    }
    delete h;
    // One HEAD per handle; every GET is one refill of at most 1 MiB.
    EXPECT_EQ(s.logLines("http", "HEAD /big.bin").size(), 1u);
    std::vector<std::string> gets = s.logLines("http", "GET /big.bin");
    EXPECT_GT(gets.size(), 100u);
    for (const std::string& line : gets) {
        long long a = 0, b = 0;
        ASSERT_EQ(sscanf(line.c_str(), "GET /big.bin range=bytes=%lld-%lld", &a, &b), 2) << line;
        EXPECT_EQ(b, std::min<long long>(a + 1048576, (long long)local.size()) - 1) << line;
    }
}

TEST(HttpFile, SequentialRefillsAndBufferSizes)
{
    const RemoteServers& s = remoteServers();
    s.clearLog("http");
    IOHandle* h = openRemote(s.url("http", "/mib1.bin"));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(readAll(h, 4096) == readWhole(s.dataFile("mib1.bin")));
    std::vector<std::string> gets = s.logLines("http", "GET /mib1.bin");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_NE(gets[0].find("range=bytes=0-1048575 "), std::string::npos);
    EXPECT_NE(gets[1].find("range=bytes=1048576-1048576 "), std::string::npos);
    delete h;

    s.clearLog("http");
    h = openRemote(s.url("http", "/big.bin"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->setBufferSize(4096), 0);
    char c;
    EXPECT_EQ(h->read(&c, 1), 1);
    EXPECT_EQ(h->setBufferSize(4194304), 0);
    EXPECT_EQ(h->seek(0, SEEK_SET), 0);
    EXPECT_TRUE(readAll(h) == readWhole(s.dataFile("big.bin")));
    gets = s.logLines("http", "GET /big.bin");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_NE(gets[0].find("range=bytes=0-1048575 "), std::string::npos);
    EXPECT_NE(gets[1].find("range=bytes=0-3158072 "), std::string::npos);
    // Seeks within [0, size]; writes and flushes are refused.
    EXPECT_EQ(h->seek(0, SEEK_END), h->size());
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->seek(1, SEEK_END), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
    EXPECT_EQ(h->seek(-10, SEEK_CUR), h->size() - 10);
    EXPECT_EQ(h->seek(0, SEEK_CUR), h->size() - 10);
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->flush(), -1);
    EXPECT_EQ(h->error(), EBADF);
    EXPECT_EQ(h->close(), -1);
    delete h;

    s.clearLog("http");
    h = openRemote(s.url("http", "/empty.bin"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), 0);
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->close(), 0);
    delete h;
    EXPECT_EQ(s.logLines("http", "GET").size(), 0u);
}

TEST(HttpFile, OpenFailuresSetErrno)
{
    const RemoteServers& s = remoteServers();
    // The code, and the cause in words the messages show.
    struct Case {
        std::string url;
        int err;
        std::string cause;
    } cases[] = {
        {s.url("http", "/missing.bin"), ENOENT, "HTTP status 404 Not Found"},
        {s.url("http", "/case/status/404"), ENOENT, "HTTP status 404 Scripted"},
        {s.url("http", "/case/status/403"), EACCES, "HTTP status 403 Scripted"},
        {s.url("http", "/case/status/500"), EIO, "HTTP status 500 Scripted"},
        {s.url("http", "/case/status/204"), EIO, "HTTP status 204 Scripted"},
        {"http://127.0.0.1:1/x", ECONNREFUSED, "connection refused by 127.0.0.1 port 1"},
        {"http://no-such-host.invalid/x", EHOSTUNREACH, "host name no-such-host.invalid not resolved: "},
        {s.url("httpsbad", "/small.bin"), EPROTO, "TLS verification of 127.0.0.1 failed: "},
        {s.url("http", "/a b"), EINVAL, "blanks or control characters in the URL"},
        {s.url("http", "/a\r\nX-Injected: 1"), EINVAL, "blanks or control characters in the URL"},
        // No length in the HEAD reply, and no total in the reply to a
        // ranged GET: the size is unknown (it was taken as 0, read as empty).
        {s.url("http", "/case/nosize/small.bin"), EIO,
         "the server does not say the size of the object (no Content-Length in its reply to HEAD, no total in its "
         "Content-Range)"},
    };
    s.clearLog("http");
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(openRemote(c.url), nullptr) << c.url;
        EXPECT_EQ(errno, c.err) << c.url;
        EXPECT_EQ(std::string(errorText(errno)).compare(0, c.cause.size(), c.cause), 0) << errorText(errno);
    }
    EXPECT_EQ(s.logLines("http", "HEAD /case/status/500").size(), 3u);
    EXPECT_EQ(openRemote(s.url("http", "/small.bin"), "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
}

class SecretAuth : public HTTPAuth {
public:
    void authorize(HTTPRequest& request) override
    {
        request.headers["Authorization"] = "Bearer supersecret";
        request.headers["X-Amz-Security-Token"] = "sessiontokenvalue";
    }
};

TEST(HttpFile, ServerOddities)
{
    const RemoteServers& s = remoteServers();
    std::string big = readWhole(s.dataFile("big.bin"));
    // A whole-object 200, short 206 replies, chunked bodies, bodies that end
    // where the server closes the connection (over TLS with its closing
    // alert), HEAD replies without a length (the size taken from a ranged
    // GET's Content-Range or whole body), redirects and passing failures
    // still give the exact bytes.
    for (const char* url : {"http/case/full200/big.bin", "http/case/short206/big.bin", "http/case/chunked/big.bin",
                            "http/case/nolength/big.bin", "https/case/nolength/big.bin",
                            "http/case/headnolength/big.bin", "http/case/dynamic/big.bin", "https/case/dynamic/big.bin",
                            "http/case/redirect/307/big.bin", "http/case/flaky/2/big.bin", "http/case/429/1/big.bin"}) {
        const std::string server(url, strchr(url, '/'));
        IOHandle* h = openRemote(s.url(server, strchr(url, '/')));
        ASSERT_NE(h, nullptr) << url;
        EXPECT_TRUE(readAll(h) == big) << url;
        delete h;
    }
    // A body cut short (also one without a length over TLS, without the
    // closing alert), one longer than asked, other bytes than asked (taken as
    // those asked for before), and three failures in a row are read errors,
    // never an early end or wrong bytes. Each failed refill is one line
    // naming the request, its secrets redacted, and the cause.
    SecretAuth secret;
    const std::string range = "bytes=0-1048575";
    const struct Case {
        const char* server;
        const char* path;
        std::string cause;
    } cases[] = {
        {"http", "/case/truncated/big.bin",
         "127.0.0.1 ended its reply (HTTP status 206) after 524288 of its 1048576 bytes"},
        {"https", "/case/nolength/big.bin?alert=no", "127.0.0.1 ended its reply (HTTP status 206) after 1048576 bytes"},
        {"http", "/case/long206/big.bin", "the reply (HTTP status 206) does not hold the " + range + " asked for"},
        {"http", "/case/shifted206/big.bin", "the reply (HTTP status 206) does not hold the " + range + " asked for"},
        {"http", "/case/flaky/3/small.bin", "HTTP status 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        std::string url = s.url(c.server, c.path);
        url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("token=querysecret");
        IOHandle* h = openRemote(url, "r", &secret);
        ASSERT_NE(h, nullptr) << url;
        char buf[100];
        testing::internal::CaptureStderr();
        EXPECT_EQ(h->read(buf, sizeof buf), -1) << url;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->error(), EIO);
        EXPECT_EQ(h->strerror(), c.cause) << url;
        EXPECT_EQ(h->close(), -1);
        const size_t token = url.find("querysecret");
        const std::string shown = url.substr(0, token) + "REDACTED" + url.substr(token + 11);
        const std::string asked = std::string(c.path).find("small") == std::string::npos ? range : "bytes=0-4999";
        EXPECT_EQ(err, "Failed to read " + shown + ", " + asked + " (3 tries): " + c.cause + "\n");
        delete h;
    }
}

TEST(HttpFile, OpenIOHandleReadsHttpUrls)
{
    const RemoteServers& s = remoteServers();
    IOHandle* h = openIOHandle(s.url("http", "/small.bin").c_str(), "r");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(readAll(h) == readWhole(s.dataFile("small.bin")));
    delete h;
    EXPECT_EQ(fileSize(s.url("http", "/big.bin").c_str()), 3 * 1048576 + 12345);
    EXPECT_EQ(fileSize(s.url("http", "/missing.bin").c_str()), -1);
}

// Through openIOHandle with the proxy and trust settings of the environment.
TEST(HttpFile, OpenIOHandleDirectAndThroughProxies)
{
    const RemoteServers& s = remoteServers();
    std::string auth = "proxyuser:proxy-secret@127.0.0.1:";
    struct Case {
        const char* what;
        std::string proxy;
        std::string noProxy;
        std::string url;
    } cases[] = {
        {"direct https", "<unset>", "<unset>", s.url("https", "/big.bin")},
        {"CONNECT", "http://" + auth + std::to_string(s.ports.at("connect")), "<unset>", s.url("https", "/big.bin")},
        {"SOCKS5", "socks5://" + auth + std::to_string(s.ports.at("socks")), "<unset>", s.url("https", "/big.bin")},
        {"SOCKS5 http", "socks5://" + auth + std::to_string(s.ports.at("socks")), "<unset>", s.url("http", "/big.bin")},
        {"no_proxy", "http://127.0.0.1:1", "127.0.0.1", s.url("https", "/big.bin")},
    };
    for (const Case& c : cases) {
        s.clearLog("connect");
        s.clearLog("socks");
        ChildRun r = runChild("ReadObject", {{"http_proxy", c.proxy},
                                             {"no_proxy", c.noProxy},
                                             {"SSL_CERT_FILE", s.caPem},
                                             {"TV_URL", c.url},
                                             {"TV_LOCAL", s.dataFile("big.bin")},
                                             {"TV_RANDOM_READS", "20"}});
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("proxy-secret"), std::string::npos);
        if (std::string(c.what) == "CONNECT") {
            EXPECT_GT(s.logLines("connect", "auth=good").size(), 4u);
        } else if (std::string(c.what).rfind("SOCKS5", 0) == 0) {
            EXPECT_GT(s.logLines("socks", "CONNECT type=1").size(), 4u);
        }
    }
    // Without the test CA the https server is not trusted.
    ChildRun r = runChild("OpenErrno", {{"TV_URL", s.url("https", "/big.bin")}});
    EXPECT_EQ(r.values["errno"], std::to_string(EPROTO));
    EXPECT_EQ(r.values["cause"].rfind("TLS verification of 127.0.0.1 failed: ", 0), 0u) << r.values["cause"];
}

}  // namespace

namespace {

// A ".gz" URL is read as BGZF over the remote handle, with seeks by virtual
// offset landing on refills anywhere in the object.
TEST(HttpFile, BgzfOverHttp)
{
    const RemoteServers& s = remoteServers();
    std::string text;
    for (int i = 0; text.size() < 3000000; ++i)
        text += "chr1\t" + std::to_string(i * 7) + "\tline " + std::to_string(i) + "\n";
    writeWhole(s.dataFile("text.txt"), text);
    runCommand("bgzip -f " + s.dataFile("text.txt"));
    ASSERT_FALSE(HasFailure());
    IOHandle* h = openIOHandle(s.url("http", "/text.txt.gz").c_str(), "r");
    ASSERT_NE(h, nullptr);
    std::string got, buf(100000, '\0');
    int64 middle = -1;
    size_t middlePos = 0;
    ssize_t n;
    while ((n = h->read(&buf[0], buf.size())) > 0) {
        got.append(buf.data(), size_t(n));
        if (middle < 0 && got.size() > 2000000) {
            middle = h->seek(0, SEEK_CUR);
            middlePos = got.size();
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == text);
    ASSERT_GE(h->seek(middle, SEEK_SET), 0);
    char c[64];
    ASSERT_EQ(h->read(c, sizeof c), ssize_t(sizeof c));
    EXPECT_EQ(std::string(c, sizeof c), text.substr(middlePos, sizeof c));
    delete h;
}

}  // namespace

namespace {

// readLine over a remote object: lines cross the handle's refills.
TEST(HttpFile, ReadLineTable)
{
    const RemoteServers& s = remoteServers();
    writeWhole(s.dataFile("lines.txt"), readLineTableText());
    std::string url = s.url("http", "/lines.txt");
    checkReadLineTable([&] { return openRemote(url); });
    checkReadLineLimit([&] { return openRemote(url); });
}

}  // namespace
