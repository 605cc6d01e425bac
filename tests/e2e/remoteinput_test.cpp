#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "e2e/e2eutil.h"
#include "e2e/remotebaseline.h"
#include "readdata/remote/remotefixture.h"

// "ReadWriter" over inputs served by the loopback https and S3 servers,
// directly and through the CONNECT and SOCKS5 proxies, writes what it
// writes from the same file on disk; so it does for a signed URL (its index
// asked for with the query after ".bai"), an index named with "##idx##" and
// replies whose bodies end where the server closes the connection.

namespace {

TEST(ReadWriterRemote, HttpsAndS3InputsGiveTheLocalOutput)
{
    const RemoteServers& s = remoteServers();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    ScratchDir& d = base.dir;
    const std::string s3 = "TARVESIM_S3_ENDPOINT=" + s.url("s3tls", "") +
                           " AWS_ACCESS_KEY_ID=AKIDTEST AWS_SECRET_ACCESS_KEY=" + quote("test/secret+key") +
                           " AWS_DEFAULT_REGION=us-east-1";
    const std::string connect =
        "http_proxy=http://proxyuser:proxy-secret@127.0.0.1:" + std::to_string(s.ports.at("connect"));
    const std::string socks =
        "http_proxy=socks5://proxyuser:proxy-secret@127.0.0.1:" + std::to_string(s.ports.at("socks"));
    writeWhole(s.dataFile("elsewhere.bai"), readWhole(s.dataFile("one.bam.bai")));
    struct Case {
        const char* server;
        std::string input;
        std::string env;
        const char* proxy;  // the proxy whose log must show the tunnel, or null
        const char* index;  // what the server's log shows of the index asked for
    } cases[] = {
        {"https", s.url("https", "/one.bam"), "", nullptr, "HEAD /one.bam.bai range"},
        {"s3tls", "s3://bucket/one.bam", s3, nullptr, "HEAD /bucket/one.bam.bai range"},
        {"https", s.url("https", "/one.bam"), connect, "connect", "HEAD /one.bam.bai range"},
        {"s3tls", "s3://bucket/one.bam", s3 + " " + socks, "socks", "HEAD /bucket/one.bam.bai range"},
        {"https", s.url("https", "/one.bam?token=t1&v=2"), "", nullptr, "HEAD /one.bam.bai?token=t1&v=2 range"},
        {"https", s.url("https", "/one.bam?sig=a1") + "##idx##" + s.url("https", "/elsewhere.bai?sig=b2"), "", nullptr,
         "HEAD /elsewhere.bai?sig=b2 range"},
        {"https", s.url("https", "/case/nolength/one.bam"), "", nullptr, "HEAD /case/nolength/one.bam.bai range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.env);
        s.clearLog(c.server);
        if (c.proxy)
            s.clearLog(c.proxy);
        std::string out = d.path(std::string(c.server) + ".bam");
        ASSERT_NO_FATAL_FAILURE(expectLocalOutput(base, c.input, c.env, out));
        // The reads and the index came from the server.
        EXPECT_FALSE(s.logLines(c.server, c.index).empty());
        EXPECT_FALSE(s.logLines(c.server, "GET /").empty());
        if (c.proxy) {
            EXPECT_FALSE(s.logLines(c.proxy, "127.0.0.1:" + std::to_string(s.ports.at(c.server))).empty())
                << "no tunnel through " << c.proxy;
        }
    }
}

// Replies cut short fail the run with one error line, after one line per
// failed read of the object (its request, tries and cause; secrets
// redacted), never dumps of the exchanges.
TEST(ReadWriterRemote, CutRepliesAreOneLineEach)
{
    const RemoteServers& s = remoteServers();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    const std::string url = s.url("http", "/case/truncated/one.bam?token=secret1");
    const std::string shown = s.url("http", "/case/truncated/one.bam");
    E2EFixture& f = E2EFixture::get();
    DriverRun run = driver("-t 2 -r " + quote(f.ref) + " -i " + quote(url) + " --algo ReadWriter " +
                               quote(base.dir.path("cut.bam")),
                           base.cleanEnv);
    EXPECT_EQ(run.status, 1) << run.err;
    int errors = 0, failedReads = 0;
    for (const std::string& line : lines(run.err)) {
        if (line.rfind("Error: ", 0) == 0) {
            ++errors;
            EXPECT_NE(line.find("index file " + shown +
                                ".bai?token=REDACTED: 127.0.0.1 ended its reply (HTTP status "
                                "206) after "),
                      std::string::npos)
                << line;
        } else if (line.rfind("Failed to read ", 0) == 0) {
            ++failedReads;
            EXPECT_NE(line.find(" (3 tries): 127.0.0.1 ended its reply (HTTP status 206) after "), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(errors, 1) << run.err;
    EXPECT_GE(failedReads, 1) << run.err;
    for (const char* dump : {"Request ", "Response ", "HOST: ", "secret1"})
        EXPECT_EQ(run.err.find(dump), std::string::npos) << dump << "\n" << run.err;
    EXPECT_NE(access(base.dir.path("cut.bam").c_str(), F_OK), 0);
}

// A server that compresses what it sends (Content-Encoding: gzip, ranges
// dropped, as its gzip filter does) hands over a gzip stream of the file:
// the server is named as the cause, not the file called plain gzip.
TEST(ReadWriterRemote, CompressedTransferIsNamedAsTheCause)
{
    const RemoteServers& s = remoteServers();
    RemoteBaseline base;
    ASSERT_NO_FATAL_FAILURE(makeRemoteBaseline(base));
    E2EFixture& f = E2EFixture::get();
    const std::string url = s.url("http", "/case/gzipenc/one.bam") + "##idx##" + s.url("http", "/one.bam.bai");
    DriverRun run = driver("-t 2 -r " + quote(f.ref) + " -i " + quote(url) + " --algo ReadWriter " +
                               quote(base.dir.path("coded.bam")),
                           base.cleanEnv);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("not BGZF: the server compressed the transfer (Content-Encoding: gzip), so these are not "
                           "the file's own bytes: serve it without a content coding"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("plain gzip"), std::string::npos) << run.err;
    EXPECT_NE(access(base.dir.path("coded.bam").c_str(), F_OK), 0);
}

// The TLS and crypto libraries are the remote module's alone: the driver
// does not link them, a copy of the driver without the module reads local
// files, and a URL then is one clear error.
TEST(ReadWriterRemote, ModuleLoadedOnlyForUrls)
{
    const char* exe = getenv("TV_DRIVER");
    std::string bin = exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
    std::string needed = runCommand("readelf -d " + quote(bin));
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
    std::string module = bin.substr(0, bin.rfind('/') + 1) + "tv_remote.so";
    EXPECT_NE(runCommand("readelf -d " + quote(module)).find("libssl"), std::string::npos);

    E2EFixture& f = E2EFixture::get();
    ScratchDir dir("remote-module");
    std::string alone = dir.path("driver");
    runCommand("cp " + quote(bin) + " " + quote(alone));
    std::string words = " -t 2 -r " + quote(f.ref) + " -i ";
    ChildResult local = runShell(quote(alone) + words + quote(f.one) + " --algo ReadWriter " +
                                 quote(dir.path("local.bam")) + " >/dev/null");
    EXPECT_EQ(local.status, 0) << local.err;
    for (const char* url : {"https://127.0.0.1:1/one.bam", "s3://bucket/one.bam"}) {
        ChildResult remote = runShell(quote(alone) + words + url + " --algo ReadWriter " +
                                      quote(dir.path("remote.bam")) + " >/dev/null");
        EXPECT_NE(remote.status, 0) << url;
        EXPECT_NE(remote.err.find("Failed to load the remote-access module " + dir.path("tv_remote.so") + ": "),
                  std::string::npos)
            << remote.err;
    }
}

// The module is taken from beside the driver or not at all: when the
// driver's own path cannot be read (here longer than the system hands out,
// as with no /proc), a tv_remote.so in the working folder stays unloaded
// and the URL fails with the reason.
TEST(ReadWriterRemote, ModuleNeverFromTheWorkingFolder)
{
    const char* exe = getenv("TV_DRIVER");
    std::string bin = exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
    std::string module = bin.substr(0, bin.rfind('/') + 1) + "tv_remote.so";
    E2EFixture& f = E2EFixture::get();
    ScratchDir dir("remote-module-cwd");
    // 22 folders of 200 characters: over the 4096 of a path; made one step
    // at a time, and removed by rm, which walks any depth.
    std::string step = std::string(200, 'd');
    std::string script = "cd " + quote(dir.dir()) + " && mkdir deep && cd deep && for i in $(seq 22); do mkdir " +
                         step + " && cd " + step + " || exit 90; done && mkdir bin && cp " + quote(bin) +
                         " bin/driver && cp " + quote(module) + " tv_remote.so && bin/driver -t 2 -r " + quote(f.ref) +
                         " -i https://127.0.0.1:1/one.bam --algo ReadWriter out.bam >/dev/null; s=$?; cd " +
                         quote(dir.dir()) + " && rm -rf deep; exit $s";
    ChildResult run = runShell(script);
    ASSERT_NE(run.status, 90) << run.err;
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Failed to load the remote-access module tv_remote.so: the program's own folder is unknown "
                           "(/proc/self/exe: File name too long)"),
              std::string::npos)
        << run.err;
}

}  // namespace
