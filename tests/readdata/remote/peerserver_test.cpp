#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "readdata/remote/httpclient.h"
#include "readdata/remote/httpfile.h"
#include "readdata/remote/httpopener.h"
#include "readdata/io/iohandle.h"
#include "readdata/remote/peerserver.h"
#include "readdata/remote/remotefixture.h"

// HTTPFile and S3File against real servers: nginx over http and https,
// directly and through tinyproxy and microsocks, and s3rver checking our
// request signatures.

namespace {

enum class Via {
    Direct,
    Tinyproxy,
    Microsocks
};

// A client configuration trusting the test CA, going to its servers
// directly or through one of the proxies with `password`.
std::unique_ptr<HTTPConfig> clientConfig(Via via, const std::string& password = kPeerProxyPassword)
{
    std::unique_ptr<HTTPConfig> config(new HTTPConfig);
    config->caCert = remoteServers().caDer();
    if (via == Via::Direct) {
        config->opener.reset(new HTTPOpener(*config));
    } else if (via == Via::Tinyproxy) {
        HTTPRequest conn;
        conn.method = "CONNECT";
        conn.scheme = "http";
        conn.host = "127.0.0.1";
        conn.port = std::to_string(tinyproxyPeer().ports.at("proxy"));
        conn.user = kPeerProxyUser;
        conn.password = password;
        config->opener.reset(new HTTPProxyOpener(*config, conn));
    } else {
        config->opener.reset(new SOCKS5Opener(*config, "127.0.0.1", std::to_string(microsocksPeer().ports.at("socks")),
                                              kPeerProxyUser, password));
    }
    return config;
}

// `reads` random reads of big.bin from nginx on `port` equal the local
// bytes; nginx saw one HEAD for the handle and one ranged GET of 1 MiB (or
// up to the end) for each refill.
void expectRandomReadsEqualLocal(HTTPConfig& config, const std::string& port, int reads)
{
    const PeerServer& n = nginxPeer();
    const RemoteServers& s = remoteServers();
    std::string local = readWhole(s.dataFile("big.bin"));
    n.clearLog("access.log");
    HTTPFile proto(&config, &noAuth);
    IOHandle* h = proto.openNew(n.url(port, "/big.bin").c_str(), "r");
    ASSERT_NE(h, nullptr) << "errno " << errno;
    EXPECT_EQ(h->size(), int64(local.size()));
    ASSERT_NO_FATAL_FAILURE(expectRandomReads(h, local, reads, 4242, local.size() + 1, 5000));
    delete h;
    EXPECT_EQ(n.logLines("access.log", "HEAD /big.bin").size(), 1u);
    std::vector<std::string> gets = n.logLines("access.log", "GET /big.bin");
    EXPECT_GT(gets.size(), size_t(reads / 10));
    for (const std::string& line : gets) {
        long long a = 0, b = 0;
        ASSERT_EQ(sscanf(line.c_str(), "GET /big.bin range=bytes=%lld-%lld", &a, &b), 2) << line;
        EXPECT_EQ(b, std::min<long long>(a + 1048576, (long long)local.size()) - 1) << line;
        EXPECT_NE(line.find(" 206"), std::string::npos) << line;
    }
    EXPECT_EQ(n.logLines("access.log", "").size(), gets.size() + 1) << "requests other than the HEAD and the GETs";
}

TEST(PeerServers, NginxRandomReadsEqualLocalReads)
{
    REQUIRE_PEER(nginxPeer());
    for (const char* port : {"http", "https"}) {
        SCOPED_TRACE(port);
        std::unique_ptr<HTTPConfig> config = clientConfig(Via::Direct);
        expectRandomReadsEqualLocal(*config, port, 1000);
    }
}

// A port picked free may be taken by another program (a second test
// program on the machine) before the server binds it: the server starts on
// other ports. Here the first port asked for is one this test listens on.
TEST(PeerServers, StartOnOtherPortsWhenAPortIsTakenMeanwhile)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(taken, 8), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int takenPort = ntohs(address.sin_port);
    std::string missing;
    for (const char* name : {"nginx", "tinyproxy", "microsocks", "s3rver"}) {
        SCOPED_TRACE(name);
        bool first = true;
        std::shared_ptr<const PeerServer> peer = startPeerInstance(name, [&] {
            int port = first ? takenPort : 0;
            first = false;
            return port;
        });
        if (!peer->missing.empty()) {
            missing += peer->missing + "; ";
            continue;
        }
        ASSERT_TRUE(peer->failed.empty()) << peer->failed;
        EXPECT_FALSE(first);
        for (const auto& port : peer->ports)
            EXPECT_NE(port.second, takenPort) << port.first;
        if (std::string(name) == "nginx") {
            std::unique_ptr<HTTPConfig> config = clientConfig(Via::Direct);
            HTTPFile proto(config.get(), &noAuth);
            std::unique_ptr<IOHandle> h(proto.openNew(peer->url("http", "/small.bin").c_str(), "r"));
            ASSERT_NE(h, nullptr) << "errno " << errno;
            EXPECT_EQ(h->size(), 5000);
        }
    }
    close(taken);
    SKIP_OR_FAIL_MISSING(missing);
}

// Through each proxy, over http and https. A wrong password fails the
// connection before anything reaches nginx: microsocks refuses it with the
// SOCKS5 failure text; tinyproxy answers the authorised CONNECT with
// "401 Unauthorized" where a proxy answers 407, so the client reports that
// status instead of the proxy-auth failure text.
TEST(PeerServers, NginxThroughProxies)
{
    REQUIRE_PEER(nginxPeer());
    struct Case {
        Via via;
        const PeerServer& (*peer)();
        int status;
        const char* reason;
        const char* failure;
        const char* log;
        const char* tunnel;  // the log line of a tunnel, before its port
    } cases[] = {
        {Via::Tinyproxy, tinyproxyPeer, 401, nullptr, nullptr, "tinyproxy.log", "CONNECT 127.0.0.1:"},
        {Via::Microsocks, microsocksPeer, 400, "Failed to open connection", "Basic auth failed\n", "stdout.log",
         "connected to 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        const PeerServer& proxy = c.peer();
        if (!proxy.missing.empty()) {
            std::cerr << "skipped: " << proxy.missing << "\n";
            continue;
        }
        ASSERT_TRUE(proxy.failed.empty()) << proxy.failed;
        for (const char* port : {"http", "https"}) {
            SCOPED_TRACE(proxy.dir + " " + port);
            std::unique_ptr<HTTPConfig> config = clientConfig(c.via);
            proxy.clearLog(c.log);
            expectRandomReadsEqualLocal(*config, port, 200);
            EXPECT_FALSE(proxy.logLines(c.log, c.tunnel + std::to_string(nginxPeer().ports.at(port))).empty())
                << "no tunnel in " << proxy.dir << "/" << c.log;

            std::unique_ptr<HTTPConfig> wrong = clientConfig(c.via, "wrong-password");
            nginxPeer().clearLog("access.log");
            HTTPRequest request;
            request.setUrl(nginxPeer().url(port, "/small.bin"));
            HTTPResponse response;
            EXPECT_FALSE(httpExecute(*wrong, request, response, noAuth));
            EXPECT_EQ(response.status, c.status);
            if (c.reason) {
                EXPECT_EQ(response.reason, c.reason);
            }
            if (c.failure) {
                EXPECT_EQ(response.content, c.failure);
            }
            EXPECT_EQ(response.content.find("wrong-password"), std::string::npos);
            EXPECT_TRUE(nginxPeer().logLines("access.log", "").empty());
        }
    }
}

// Objects put with botocore read back through S3File. s3rver refuses an
// unknown access key; it does not recompute version 4 signatures (the
// scripted S3 server of remote_servers.py does).
TEST(PeerServers, S3rverObjectsEqualLocalReads)
{
    const PeerServer& s3 = s3rverPeer();
    REQUIRE_PEER(s3);
    const RemoteServers& s = remoteServers();
    ASSERT_EQ(putS3Object(s3, "dir/big.bin", s.dataFile("big.bin")), "");
    std::vector<std::pair<std::string, std::string>> env = {{"AWS_ACCESS_KEY_ID", kPeerS3Key},
                                                            {"AWS_SECRET_ACCESS_KEY", kPeerS3Secret},
                                                            {"AWS_DEFAULT_REGION", "us-east-1"},
                                                            {"TARVESIM_S3_ENDPOINT", s3.url("s3", "")}};
    std::vector<std::pair<std::string, std::string>> read = env;
    read.push_back({"TV_URL", "s3://bucket/dir/big.bin"});
    read.push_back({"TV_LOCAL", s.dataFile("big.bin")});
    read.push_back({"TV_RANDOM_READS", "200"});
    ChildRun r = runChild("ReadObject", read);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    struct Failure {
        const char* url;
        const char* key;
        int err;
    } failures[] = {
        {"s3://bucket/dir/missing.bin", kPeerS3Key, ENOENT},
        {"s3://nobucket/dir/big.bin", kPeerS3Key, ENOENT},
        {"s3://bucket/dir/big.bin", "AKIDUNKNOWN", EACCES},
    };
    for (const Failure& f : failures) {
        std::vector<std::pair<std::string, std::string>> e = env;
        e.push_back({"TV_URL", f.url});
        e.push_back({"AWS_ACCESS_KEY_ID", f.key});
        ChildRun c = runChild("OpenErrno", e);
        EXPECT_EQ(c.values["errno"], std::to_string(f.err)) << f.url << " " << f.key << "\n" << c.err;
        EXPECT_EQ(c.err.find(kPeerS3Secret), std::string::npos);
    }
}

}  // namespace
