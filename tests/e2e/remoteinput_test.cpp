#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e/e2eutil.h"
#include "e2e/remotebaseline.h"
#include "readdata/remote/remotefixture.h"

// "ReadWriter" over inputs served by the loopback https and S3 servers,
// directly and through the CONNECT and SOCKS5 proxies, writes what it
// writes from the same file on disk.

namespace {

TEST(ReadWriterRemote, HttpsAndS3InputsGiveTheLocalOutput)
{
    E2EFixture& f = E2EFixture::get();
    const RemoteServers& s = remoteServers();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    ScratchDir& d = base.dir;
    const std::string& expected = base.expected;
    // Nothing of the caller's environment may send the runs elsewhere.
    const std::string& clean = base.cleanEnv;
    const std::string s3 = "TARVESIM_S3_ENDPOINT=" + s.url("s3tls", "") +
                           " AWS_ACCESS_KEY_ID=AKIDTEST AWS_SECRET_ACCESS_KEY=" + quote("test/secret+key") +
                           " AWS_DEFAULT_REGION=us-east-1";
    const std::string connect = "http_proxy=http://proxyuser:proxy-secret@127.0.0.1:" +
                                std::to_string(s.ports.at("connect"));
    const std::string socks = "http_proxy=socks5://proxyuser:proxy-secret@127.0.0.1:" +
                              std::to_string(s.ports.at("socks"));
    struct Case {
        const char* server;
        std::string input;
        std::string env;
        const char* proxy; // the proxy whose log must show the tunnel, or null
    } cases[] = {
        {"https", s.url("https", "/one.bam"), "", nullptr},
        {"s3tls", "s3://bucket/one.bam", s3, nullptr},
        {"https", s.url("https", "/one.bam"), connect, "connect"},
        {"s3tls", "s3://bucket/one.bam", s3 + " " + socks, "socks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.env);
        s.clearLog(c.server);
        if (c.proxy)
            s.clearLog(c.proxy);
        std::string out = d.path(std::string(c.server) + ".bam");
        DriverRun run = driver("-t 4 --traverse_param 2000/500 -r " + quote(f.ref) + " -i " + quote(c.input) +
                                   " --algo ReadWriter " + quote(out),
                               clean + " " + c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        expectValidOutput(out);
        EXPECT_TRUE(view(out) == expected) << "records differ from the local run";
        EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), runCommand("samtools idxstats " + quote(base.local)));
        // The reads and the index came from the server.
        EXPECT_FALSE(s.logLines(c.server, "one.bam.bai").empty());
        EXPECT_FALSE(s.logLines(c.server, "GET /").empty());
        if (c.proxy) {
            EXPECT_FALSE(s.logLines(c.proxy, "127.0.0.1:" + std::to_string(s.ports.at(c.server))).empty())
                << "no tunnel through " << c.proxy;
        }
    }
}

} // namespace
