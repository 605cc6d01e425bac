#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/remote/httpclient.h"
#include "readdata/remote/httpopener.h"
#include "readdata/remote/remotefixture.h"

namespace {

const char kUser[] = "proxyuser";
const char kPassword[] = "proxy-secret";

TEST(HttpOpener, ParseProxyChallenges)
{
    struct Case {
        const char* value;
        bool ok;
        const char* schemes;
    } cases[] = {
        {"Basic realm=\"tests\"", true, "basic"},
        {"Basic", true, "basic"},
        {"Negotiate, NTLM", true, "negotiate,ntlm"},
        {"Digest realm=\"a, b\", nonce=xyz, qop=\"auth\", Basic realm=r", true, "digest,basic"},
        {"Basic realm=\"x\\\"y\"", true, "basic"},
        {"Basic realm", false, ""},
        {"Basic realm=\"open", false, ""},
        {"", false, ""},
        {"Basic; x", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<ProxyChallenge> out;
        EXPECT_EQ(parseProxyChallenges(c.value, out), c.ok) << c.value;
        if (!c.ok)
            continue;
        std::string schemes;
        for (const ProxyChallenge& ch : out)
            schemes += (schemes.empty() ? "" : ",") + ch.scheme;
        EXPECT_EQ(schemes, c.schemes) << c.value;
    }
    std::vector<ProxyChallenge> out;
    ASSERT_TRUE(parseProxyChallenges("Basic Realm=\"x\\\"y\", realm=second", out));
    EXPECT_EQ(out[0].params["realm"], "x\"y");
}

// With no setting in the environment, the bounds the README states: 10 s to
// connect, 30 s of silence, 30 s under 1 KB/s, 600 s for one exchange; and
// the message of a silent server names its bound. (The remote runs of the
// driver's tests shorten them through the settings.)
TEST(HttpOpener, LimitsWithNoSetting)
{
    for (const char* name : {"TARVESIM_HTTP_CONNECT_TIMEOUT", "TARVESIM_HTTP_READ_TIMEOUT",
                             "TARVESIM_HTTP_TRANSFER_TIMEOUT", "TARVESIM_HTTP_STALL_SECONDS"})
        ASSERT_EQ(getenv(name), nullptr) << name << " is set for the test";
    const HttpLimits limits = httpLimits();
    EXPECT_EQ(limits.connectSeconds, 10);
    EXPECT_EQ(limits.readSeconds, 30);
    EXPECT_EQ(limits.stallSeconds, 30);
    EXPECT_EQ(limits.stallBytesPerSecond, 1024);
    EXPECT_EQ(limits.transferSeconds, 600);
    HTTPResponse silent;
    failedReply("example.org", ETIMEDOUT, silent);
    EXPECT_EQ(silent.content, "no reply from example.org within 30 s (timed out)\n");
    EXPECT_EQ(silent.error, ETIMEDOUT);
    HTTPResponse whole;
    failedReply("example.org", ETIME, whole);
    EXPECT_EQ(whole.content, "the exchange with example.org was not complete within 600 s (timed out)\n");
}

TEST(HttpOpener, BasicAuthKeepsAnExistingHeader)
{
    HTTPRequest r;
    r.user = "Aladdin";
    r.password = "open sesame";
    BasicAuth(false).authorize(r);
    EXPECT_EQ(r.headers["Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    BasicAuth(true).authorize(r);
    EXPECT_EQ(r.headers["Proxy-Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    r.headers["Authorization"] = "kept";
    BasicAuth(false).authorize(r);
    EXPECT_EQ(r.headers["Authorization"], "kept");
}

HTTPResponse get(HTTPConfig& config, const std::string& url, bool* ok)
{
    HTTPRequest request;
    request.setUrl(url);
    HTTPResponse response;
    *ok = httpExecute(config, request, response, noAuth);
    return response;
}

TEST(HttpOpener, TlsVerifiesTheServer)
{
    const RemoteServers& s = remoteServers();
    std::string small = readWhole(s.dataFile("small.bin"));
    bool ok = false;

    HTTPConfig trusted;
    trusted.caCert = s.caDer();
    trusted.opener.reset(new HTTPOpener(trusted));
    HTTPResponse r = get(trusted, s.url("https", "/small.bin"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.content == small);
    // The host name is checked too: a certificate for another name fails.
    r = get(trusted, s.url("httpsbad", "/small.bin"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_NE(r.content.find("TLS verification of 127.0.0.1 failed"), std::string::npos) << r.content;

    // Without the test CA the server is not trusted.
    HTTPConfig plain;
    plain.opener.reset(new HTTPOpener(plain));
    r = get(plain, s.url("https", "/small.bin"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 400);

    // Unusable certificate material is an error, not skipped.
    HTTPConfig broken;
    broken.caCert = "not a certificate";
    broken.opener.reset(new HTTPOpener(broken));
    r = get(broken, s.url("https", "/small.bin"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(r.content.find("Unusable TLS CA certificate"), std::string::npos) << r.content;
}

HTTPRequest connectTemplate(const std::string& user, const std::string& password, int port)
{
    HTTPRequest conn;
    conn.method = "CONNECT";
    conn.scheme = "http";
    conn.host = "127.0.0.1";
    conn.port = std::to_string(port);
    conn.user = user;
    conn.password = password;
    return conn;
}

TEST(HttpOpener, ConnectProxyAnswersBasicChallenge)
{
    const RemoteServers& s = remoteServers();
    std::string small = readWhole(s.dataFile("small.bin"));
    HTTPConfig config;
    config.caCert = s.caDer();
    config.opener.reset(new HTTPProxyOpener(config, connectTemplate(kUser, kPassword, s.ports.at("connect"))));
    EXPECT_EQ(config.opener->name(), "http://proxyuser:***@127.0.0.1:" + std::to_string(s.ports.at("connect")));
    s.clearLog("connect");
    bool ok = false;
    for (const char* server : {"https", "http", "https"}) {
        HTTPResponse r = get(config, s.url(server, "/small.bin"), &ok);
        EXPECT_TRUE(ok) << server;
        EXPECT_EQ(r.status, 200) << server;
        EXPECT_TRUE(r.content == small) << server;
    }
    std::string target = "CONNECT 127.0.0.1:" + std::to_string(s.ports.at("https")) + " HTTP/1.1 host=127.0.0.1 ";
    // The first tunnel is challenged once; later ones authorise at once.
    EXPECT_EQ(s.logLines("connect", target + "auth=none").size(), 1u);
    EXPECT_EQ(s.logLines("connect", target + "auth=good").size(), 2u);
    EXPECT_EQ(s.logLines("connect", "auth=bad").size(), 0u);

    // A wrong password: the authorised retry is refused as well.
    HTTPConfig wrong;
    wrong.opener.reset(new HTTPProxyOpener(wrong, connectTemplate(kUser, "nope", s.ports.at("connect"))));
    HTTPResponse r = get(wrong, s.url("http", "/small.bin"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 407);
    EXPECT_EQ(r.content, "Proxy authentiation failed\n");
    r = get(wrong, s.url("http", "/small.bin"), &ok);
    EXPECT_EQ(r.content, "Proxy authentiation failed\n");
    EXPECT_EQ(r.content.find("nope"), std::string::npos);
}

TEST(HttpOpener, ConnectProxyChallengeFailures)
{
    const RemoteServers& s = remoteServers();
    struct Case {
        const char* challenge;
        const char* content;
    } cases[] = {
        {"Negotiate, NTLM", "Unsupported authentication scheme: negotiateUnsupported authentication scheme: ntlm"},
        {"Basic realm", "Failed to parse authentiation challenge: Basic realm\n"},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        std::string path = s.logs + "/proxy_challenge";
        if (c.challenge)
            writeWhole(path, c.challenge);
        else
            unlink(path.c_str());
        // The scripted file server stands in for a proxy that only challenges.
        HTTPConfig config;
        config.opener.reset(new HTTPProxyOpener(config, connectTemplate("", "", s.ports.at("http"))));
        bool ok = true;
        HTTPResponse r = get(config, "http://127.0.0.1:1/x", &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.status, 407);
        EXPECT_EQ(r.content, c.content);
    }
}

TEST(HttpOpener, Socks5ProxyWithPassword)
{
    const RemoteServers& s = remoteServers();
    std::string small = readWhole(s.dataFile("small.bin"));
    std::string port = std::to_string(s.ports.at("socks"));
    HTTPConfig config;
    config.caCert = s.caDer();
    config.opener.reset(new SOCKS5Opener(config, "127.0.0.1", port, kUser, kPassword));
    EXPECT_EQ(config.opener->name(), "socks5://proxyuser:***@127.0.0.1:" + port);
    s.clearLog("socks");
    bool ok = false;
    for (std::string url : {s.url("https", "/small.bin"), s.url("http", "/small.bin"),
                            "https://localhost:" + std::to_string(s.ports.at("https")) + "/small.bin"}) {
        HTTPResponse r = get(config, url, &ok);
        EXPECT_TRUE(ok) << url;
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_TRUE(r.content == small) << url;
    }
    EXPECT_EQ(s.logLines("socks", "CONNECT type=1 127.0.0.1:").size(), 2u);
    EXPECT_EQ(s.logLines("socks", "CONNECT type=3 localhost:").size(), 1u);

    struct Case {
        const char* user;
        const char* password;
        const char* content;
    } cases[] = {
        {kUser, "wrong", "Basic auth failed\n"},
        {"", "", "Auth methods not supported\n"},
    };
    for (const Case& c : cases) {
        HTTPConfig bad;
        bad.opener.reset(new SOCKS5Opener(bad, "127.0.0.1", port, c.user, c.password));
        HTTPResponse r = get(bad, s.url("http", "/small.bin"), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.reason, "Failed to open connection");
        EXPECT_EQ(r.content, c.content);
    }
}

TEST(HttpOpener, Socks5ReplyCodes)
{
    const RemoteServers& s = remoteServers();
    std::string port = std::to_string(s.ports.at("socksscript"));
    struct Case {
        const char* script;
        const char* content;
    } cases[] = {
        {"greet 4 0", "Unknown SOCKS version 4\n"},    {"greet 5 5", "Auth methods not supported\n"},
        {"reply 1", "General SOCKS server failure\n"}, {"reply 2", "Connection not allowed by ruleset\n"},
        {"reply 3", "Network unreachable\n"},          {"reply 4", "Host unreachable\n"},
        {"reply 5", "Connection refused\n"},           {"reply 6", "TTL expired\n"},
        {"reply 7", "Command not supported\n"},        {"reply 8", "Address type not supported\n"},
        {"reply 9", "SOCKS protocol error\n"},         {"reply 0 1", "SOCKS protocol error\n"},
    };
    HTTPConfig config;
    config.opener.reset(new SOCKS5Opener(config, "127.0.0.1", port, "", ""));
    for (const Case& c : cases) {
        writeWhole(s.logs + "/socks_script", c.script);
        bool ok = true;
        HTTPResponse r = get(config, "http://127.0.0.1:80/x", &ok);
        EXPECT_FALSE(ok) << c.script;
        EXPECT_EQ(r.status, 400) << c.script;
        EXPECT_EQ(r.content, c.content) << c.script;
    }
    // Address types: IPv4 literal 1, IPv6 literal 4, names 3.
    writeWhole(s.logs + "/socks_script", "reply 5");
    s.clearLog("socksscript");
    for (const char* host : {"127.0.0.1", "::1", "example.invalid"}) {
        HTTPRequest request;
        request.setUrl("http://x:80/x");
        request.host = host;
        HTTPResponse response;
        httpExecute(config, request, response, noAuth);
    }
    EXPECT_EQ(s.logLines("socksscript", "type=1 addr=7f000001").size(), 1u);
    EXPECT_EQ(s.logLines("socksscript", "type=4 addr=00000000000000000000000000000001").size(), 1u);
    EXPECT_EQ(s.logLines("socksscript", "type=3 addr=6578616d706c652e696e76616c6964").size(), 1u);
}

TEST(HttpOpener, ProxyChoiceFromEnvironment)
{
    struct Case {
        const char* proxy;
        const char* name;
    } cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"socks5://u:pw@proxyhost:1080/", "socks5://u:***@proxyhost:1080"},
        {"socks://proxyhost:1080", "socks5://proxyhost:1080"},
        {"https://proxyhost:1", "DIRECT"},
        {"http://proxyhost", "http://proxyhost:http"},
        {"<unset>", "DIRECT"},
    };
    for (const Case& c : cases) {
        ChildRun r = runChild("ProxyName", {{"http_proxy", c.proxy}});
        EXPECT_EQ(r.values["file"], c.name) << c.proxy;
        EXPECT_EQ(r.values["default"], c.name) << c.proxy;
    }
    ChildRun r = runChild("ProxyName", {{"NO_PROXY", ",a.example,,b,"}});
    EXPECT_EQ(r.values["noproxy"], "[][a.example][][b]");
    r = runChild("ProxyName", {{"NO_PROXY", "x"}, {"no_proxy", ""}});
    EXPECT_EQ(r.values["noproxy"], "");
}

TEST(HttpOpener, NoProxyBypassesTheProxy)
{
    const RemoteServers& s = remoteServers();
    // The proxy address is dead: only a bypassed host can be reached.
    struct Case {
        const char* noProxy;
        const char* host;
        bool reached;
    } cases[] = {
        {"*", "127.0.0.1", true},         {"other,127.0.0.1", "127.0.0.1", true}, {",other", "127.0.0.1", true},
        {"LOCALHOST", "localhost", true}, {"0.0.1", "127.0.0.1", true},           {"127.0.0", "127.0.0.1", false},
        {"<unset>", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        std::string url = std::string("http://") + c.host + ":" + std::to_string(s.ports.at("http")) + "/small.bin";
        ChildRun r =
            runChild("Exchange", {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", c.noProxy}, {"TV_URL", url}});
        EXPECT_EQ(r.values["status"], c.reached ? "200" : "400") << c.noProxy << " " << r.values["content"];
    }
}

}  // namespace

namespace {

// One opener serves every thread: concurrent tunnels must neither mix their
// targets nor trip over the first challenge.
TEST(HttpOpener, ConcurrentTunnelsThroughOneProxy)
{
    const RemoteServers& s = remoteServers();
    HTTPConfig config;
    config.caCert = s.caDer();
    config.opener.reset(new HTTPProxyOpener(config, connectTemplate(kUser, kPassword, s.ports.at("connect"))));
    std::string small = readWhole(s.dataFile("small.bin"));
    std::string mib = readWhole(s.dataFile("mib1.bin"));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                bool ok = false;
                bool big = (t + i) % 2;
                HTTPResponse r = get(config, s.url(t % 2 ? "https" : "http", big ? "/mib1.bin" : "/small.bin"), &ok);
                if (ok && r.status == 200 && r.content == (big ? mib : small))
                    ++good;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 24);
}

}  // namespace
