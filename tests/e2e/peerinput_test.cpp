#include <gtest/gtest.h>

#include <string>

#include "common/peers.h"
#include "e2e/e2eutil.h"
#include "e2e/remotebaseline.h"
#include "readdata/remote/peerserver.h"
#include "readdata/remote/remotefixture.h"

// "ReadWriter" over inputs served by real servers: nginx over https (the
// test CA trusted through SSL_CERT_FILE), directly and through tinyproxy
// and microsocks, and s3rver; each writes the records of the local run.

namespace {

TEST(ReadWriterPeers, NginxAndS3rverInputsGiveTheLocalOutput)
{
    const PeerServer& nginx = nginxPeer();
    REQUIRE_PEER(nginx);
    E2EFixture& f = E2EFixture::get();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    ScratchDir& d = base.dir;
    const std::string credentials = std::string(kPeerProxyUser) + ":" + kPeerProxyPassword + "@127.0.0.1:";
    struct Case {
        std::string what;
        const PeerServer& peer;
        std::string input;
        std::string env;
        const char* log;  // where the server logs the index fetch
        const PeerServer* proxy = nullptr;
        const char* proxyLog = nullptr;  // where the proxy logs the tunnel to nginx's https port
        const char* tunnel = nullptr;
    };
    std::vector<Case> cases = {{"nginx", nginx, nginx.url("https", "/one.bam"), "", "access.log"}};
    const std::string httpsPort = std::to_string(nginx.ports.at("https"));
    // A case whose peer is missing is reported once the others ran: skipped
    // with the reason, or a failure under TV_REQUIRE_PEERS=1.
    std::string missing;
    const PeerServer& tiny = tinyproxyPeer();
    missing += tiny.missing.empty() ? "" : tiny.missing + "; ";
    if (tiny.missing.empty())
        cases.push_back({"nginx through tinyproxy", nginx, nginx.url("https", "/one.bam"),
                         "http_proxy=http://" + credentials + std::to_string(tiny.ports.at("proxy")), "access.log",
                         &tiny, "tinyproxy.log", "CONNECT 127.0.0.1:"});
    const PeerServer& socks = microsocksPeer();
    missing += socks.missing.empty() ? "" : socks.missing + "; ";
    if (socks.missing.empty())
        cases.push_back({"nginx through microsocks", nginx, nginx.url("https", "/one.bam"),
                         "http_proxy=socks5://" + credentials + std::to_string(socks.ports.at("socks")), "access.log",
                         &socks, "stdout.log", "connected to 127.0.0.1:"});
    const PeerServer& s3 = s3rverPeer();
    missing += s3.missing.empty() ? "" : s3.missing + "; ";
    if (s3.missing.empty()) {
        ASSERT_TRUE(s3.failed.empty()) << s3.failed;
        ASSERT_EQ(putS3Object(s3, "x/one.bam", f.one), "");
        ASSERT_EQ(putS3Object(s3, "x/one.bam.bai", f.one + ".bai"), "");
        cases.push_back({"s3rver", s3, "s3://bucket/x/one.bam",
                         "TARVESIM_S3_ENDPOINT=" + s3.url("s3", "") + " AWS_ACCESS_KEY_ID=" + kPeerS3Key +
                             " AWS_SECRET_ACCESS_KEY=" + kPeerS3Secret + " AWS_DEFAULT_REGION=us-east-1",
                         "stdout.log"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.peer.failed.empty()) << c.peer.failed;
        c.peer.clearLog(c.log);
        if (c.proxy) {
            ASSERT_TRUE(c.proxy->failed.empty()) << c.proxy->failed;
            c.proxy->clearLog(c.proxyLog);
        }
        std::string out = d.path("peer.bam");
        ASSERT_NO_FATAL_FAILURE(expectLocalOutput(base, c.input, c.env, out));
        // The index came from the server too.
        EXPECT_FALSE(c.peer.logLines(c.log, "one.bam.bai").empty()) << c.peer.dir << "/" << c.log;
        if (c.proxy) {
            EXPECT_FALSE(c.proxy->logLines(c.proxyLog, c.tunnel + httpsPort).empty())
                << "no tunnel in " << c.proxy->dir << "/" << c.proxyLog;
        }
    }
    SKIP_OR_FAIL_MISSING(missing.empty() ? missing : "cases left out: " + missing);
}

// nginx sending a gzipped copy for the file (gzip_static always: its
// ranges are of the compressed bytes, with Content-Encoding: gzip): the
// run names the server's compression, not the file, as the cause.
TEST(ReadWriterPeers, NginxCompressingTheTransferIsNamed)
{
    const PeerServer& nginx = nginxPeer();
    REQUIRE_PEER(nginx);
    ASSERT_TRUE(nginx.failed.empty()) << nginx.failed;
    E2EFixture& f = E2EFixture::get();
    const RemoteServers& s = remoteServers();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    runCommand("mkdir -p " + quote(s.dataFile("gzipped")) + " && gzip -c " + quote(s.dataFile("one.bam")) + " > " +
               quote(s.dataFile("gzipped") + "/one.bam.gz"));
    // The server does send what is said: compressed bytes, so marked.
    if (missingProgram("curl").empty()) {
        const std::string head = runCommand("curl -sI " + quote(nginx.url("http", "/gzipped/one.bam")) + " 2>&1");
        EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    }
    const std::string url = nginx.url("http", "/gzipped/one.bam") + "##idx##" + nginx.url("http", "/one.bam.bai");
    DriverRun run = driver("-t 2 -r " + quote(f.ref) + " -i " + quote(url) + " --algo ReadWriter " +
                               quote(base.dir.path("coded.bam")),
                           base.cleanEnv);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("not BGZF: the server compressed the transfer (Content-Encoding: gzip)"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("plain gzip"), std::string::npos) << run.err;
}

}  // namespace
