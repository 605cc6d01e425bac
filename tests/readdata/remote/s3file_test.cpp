#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/scopedenv.h"
#include "common/scratchdir.h"
#include "readdata/remote/s3file.h"
#include "readdata/remote/remotefixture.h"

namespace {

const char kEnvKey[] = "AKIDTEST";
const char kEnvSecret[] = "test/secret+key";

TEST(S3File, UrlToRequest)
{
    // The default endpoint is the subject: one set by the caller is put aside.
    ScopedEnv endpoint("TARVESIM_S3_ENDPOINT", nullptr);
    HTTPRequest r;
    ASSERT_TRUE(s3UrlToRequest("s3://bucket/dir/x.bam", r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.host, "bucket.s3.amazonaws.com");
    EXPECT_EQ(r.port, "");
    EXPECT_EQ(r.path, "/dir/x.bam");
    EXPECT_EQ(r.headers["Connection"], "close");
    ASSERT_TRUE(s3UrlToRequest("s3://bucket/", r));
    EXPECT_EQ(r.path, "/");
    ASSERT_TRUE(s3UrlToRequest("s3://bucket/a%20b@c", r));
    EXPECT_EQ(r.path, "/a%20b@c");
    for (const char* bad : {"s3://bucket", "s3://bucket:443/k", "s3://bucket/k?versionId=1", "s3://u@bucket/k",
                            "s3://u:p@bucket/k", "s3:///k", "http://bucket/k"})
        EXPECT_FALSE(s3UrlToRequest(bad, r)) << bad;
}

struct AwsHome {
    ScratchDir scratch{"awshome"};
    std::string dir = scratch.dir();
    AwsHome(const std::string& credentials, const std::string& config)
    {
        mkdir((dir + "/.aws").c_str(), 0700);
        if (!credentials.empty())
            writeWhole(dir + "/.aws/credentials", credentials);
        if (!config.empty())
            writeWhole(dir + "/.aws/config", config);
    }
};

TEST(S3File, CredentialSources)
{
    const RemoteServers& s = remoteServers();
    std::string meta = "127.0.0.1:" + std::to_string(s.ports.at("metadata"));
    AwsHome files("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n"
                  "[prof]\naws_access_key_id = AKIDPROF\naws_secret_access_key = x\naws_session_token = t\n",
                  "[default]\nregion = ap-south-1\n[profile prof]\nregion = wrong\n[prof]\nregion = sa-east-1\n");
    AwsHome empty("", "");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::map<std::string, std::string> expect;
        const char* stderrText;
    } cases[] = {
        {"environment",
         {{"AWS_ACCESS_KEY_ID", kEnvKey}, {"AWS_SECRET_ACCESS_KEY", kEnvSecret}, {"HOME", empty.dir}},
         {{"mode", "env"}, {"key", kEnvKey}, {"region", "us-east-1"}, {"token", ""}},
         ""},
        {"environment with region and token",
         {{"AWS_ACCESS_KEY_ID", kEnvKey},
          {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
          {"AWS_SESSION_TOKEN", "tk"},
          {"AWS_DEFAULT_REGION", "eu-central-1"},
          {"HOME", files.dir}},
         {{"mode", "env"}, {"region", "eu-central-1"}, {"token", "tk"}},
         ""},
        {"files", {{"HOME", files.dir}}, {{"mode", "file"}, {"key", "AKIDFILE"}, {"region", "ap-south-1"}}, ""},
        {"profile",
         {{"HOME", files.dir}, {"AWS_DEFAULT_PROFILE", "prof"}},
         {{"mode", "file"}, {"key", "AKIDPROF"}, {"region", "sa-east-1"}, {"token", "t"}},
         ""},
        {"config file",
         {{"HOME", empty.dir},
          {"AWS_CONFIG_FILE", files.dir + "/.aws/config"},
          {"AWS_ACCESS_KEY_ID", kEnvKey},
          {"AWS_SECRET_ACCESS_KEY", kEnvSecret}},
         {{"region", "ap-south-1"}},
         ""},
        {"missing config file",
         {{"HOME", empty.dir}, {"AWS_CONFIG_FILE", empty.dir + "/nope"}},
         {{"throw", "Failed to load from AWS_CONFIG_FILE " + empty.dir + "/nope"}},
         ""},
        {"half environment",
         {{"HOME", empty.dir}, {"AWS_ACCESS_KEY_ID", kEnvKey}},
         {{"throw", "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"}},
         ""},
        {"nothing", {{"HOME", empty.dir}}, {{"throw", "No aws credential configured"}}, ""},
        {"instance metadata",
         {{"HOME", empty.dir}, {"TARVESIM_AWS_METADATA_HOST", meta}, {"http_proxy", "http://127.0.0.1:1"}},
         {{"mode", "metadata"}, {"key", "AKIDMETA"}, {"region", "eu-west-2"}, {"token", "meta-session-token-2"}},
         ""},
    };
    for (const Case& c : cases) {
        ChildRun r = runChild("AwsConfig", c.env);
        for (const auto& kv : c.expect)
            EXPECT_EQ(r.values[kv.first], kv.second) << c.what << ": " << kv.first;
        EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << c.what << ": " << r.err;
        for (const char* secret : {kEnvSecret, "file-secret", "meta-secret"})
            EXPECT_EQ(r.err.find(secret), std::string::npos) << c.what;
    }
    // Metadata credentials are fetched with the session-token protocol, and
    // their expiry (an hour ahead) is understood.
    s.clearLog("metadata");
    ChildRun r = runChild("AwsConfig", {{"HOME", empty.dir}, {"TARVESIM_AWS_METADATA_HOST", meta}});
    long long stamp = atoll(r.values["stamp"].c_str());
    EXPECT_GT(stamp, (long long)time(nullptr) + 3000);
    std::vector<std::string> lines = s.logLines("metadata", "");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "PUT /latest/api/token token=no");
    EXPECT_EQ(lines[1], "GET /latest/meta-data/iam/security-credentials/ token=yes");
    // The old protocol answers when the token is refused.
    writeWhole(s.logs + "/metadata_v1only", "");
    r = runChild("AwsConfig", {{"HOME", empty.dir}, {"TARVESIM_AWS_METADATA_HOST", meta}});
    unlink((s.logs + "/metadata_v1only").c_str());
    EXPECT_EQ(r.values["key"], "AKIDMETA");
}

TEST(S3File, ReadsSignedObjects)
{
    const RemoteServers& s = remoteServers();
    std::string meta = "127.0.0.1:" + std::to_string(s.ports.at("metadata"));
    std::string connect = "http://proxyuser:proxy-secret@127.0.0.1:" + std::to_string(s.ports.at("connect"));
    AwsHome files("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n", "");
    AwsHome empty("", "");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        const char* server;
    } cases[] = {
        {"environment credentials",
         {{"AWS_ACCESS_KEY_ID", kEnvKey}, {"AWS_SECRET_ACCESS_KEY", kEnvSecret}, {"HOME", empty.dir}},
         "s3"},
        {"credentials file over https through CONNECT", {{"HOME", files.dir}, {"http_proxy", connect}}, "s3tls"},
        {"instance metadata", {{"HOME", empty.dir}, {"TARVESIM_AWS_METADATA_HOST", meta}}, "s3"},
    };
    for (const Case& c : cases) {
        s.clearLog(c.server);
        std::vector<std::pair<std::string, std::string>> env = c.env;
        env.push_back({"TARVESIM_S3_ENDPOINT", s.url(c.server, "")});
        env.push_back({"SSL_CERT_FILE", s.caPem});
        env.push_back({"TV_URL", "s3://bucket/big.bin"});
        env.push_back({"TV_LOCAL", s.dataFile("big.bin")});
        env.push_back({"TV_RANDOM_READS", "10"});
        ChildRun r = runChild("ReadObject", env);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(s.logLines(c.server, "HEAD /bucket/big.bin").size(), 1u) << c.what;
        EXPECT_GT(s.logLines(c.server, "GET /bucket/big.bin").size(), 4u) << c.what;
        EXPECT_EQ(s.logLines(c.server, "auth=ok").size(), s.logLines(c.server, "").size()) << c.what;
        // botocore, where installed, computed the same signatures.
        if (s.logLines(c.server, "botocore=absent").empty()) {
            EXPECT_EQ(s.logLines(c.server, "botocore=ok").size(), s.logLines(c.server, "").size()) << c.what;
        }
    }

    std::vector<std::pair<std::string, std::string>> base = {{"AWS_ACCESS_KEY_ID", kEnvKey},
                                                             {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
                                                             {"HOME", empty.dir},
                                                             {"TARVESIM_S3_ENDPOINT", s.url("s3", "")}};
    // The code, and the cause the message shows.
    struct Failure {
        std::string url;
        int err;
        const char* secret;
        const char* cause;
    } failures[] = {
        {"s3://bucket/missing.bin", ENOENT, nullptr, "HTTP status 404"},
        {"s3://bucket/big.bin", EACCES, "wrong-secret", "HTTP status 403"},
        {"s3://bucket:9000/big.bin", EINVAL, nullptr, "an s3:// URL has no port, user or query"},
        {"s3://bucket/big.bin?x=1", EINVAL, nullptr, "an s3:// URL has no port, user or query"},
        {"s3://me@bucket/big.bin", EINVAL, nullptr, "an s3:// URL has no port, user or query"},
        {"s3://bucket", EINVAL, nullptr, "no object key in the URL"},
        {"s3:///big.bin", EINVAL, nullptr, "no bucket in the URL"},
    };
    for (const Failure& f : failures) {
        std::vector<std::pair<std::string, std::string>> env = base;
        env.push_back({"TV_URL", f.url});
        if (f.secret)
            env.push_back({"AWS_SECRET_ACCESS_KEY", f.secret});
        ChildRun r = runChild("OpenErrno", env);
        EXPECT_EQ(r.values["errno"], std::to_string(f.err)) << f.url;
        EXPECT_EQ(r.values["cause"].rfind(f.cause, 0), 0u) << f.url << ": " << r.values["cause"];
        EXPECT_EQ(r.values["cause"].find("wrong-secret"), std::string::npos);
    }
    // No credentials fail the open (the bucket is checked first).
    for (const char* url : {"s3://bucket/big.bin", "s3:///big.bin"}) {
        ChildRun r = runChild("OpenErrno", {{"HOME", empty.dir}, {"TV_URL", url}});
        bool bucket = strcmp(url, "s3:///big.bin") != 0;
        EXPECT_EQ(r.values["errno"], std::to_string(bucket ? EACCES : EINVAL)) << url;
        EXPECT_EQ(r.values["cause"], bucket ? "No aws credential configured" : "no bucket in the URL") << url;
    }
}

// Plain http carries the signed requests and session tokens in clear: it is
// for endpoints on this machine (the cases above use 127.0.0.1) unless
// allowed. Every exchange goes through the CONNECT proxy, whose log shows
// whether a connection to the other host was ever tried (the proxy refuses
// to go on, and the name could not resolve anyway).
TEST(S3File, PlainHttpOnlyToThisMachine)
{
    const RemoteServers& s = remoteServers();
    std::string connect = "http://proxyuser:proxy-secret@127.0.0.1:" + std::to_string(s.ports.at("connect"));
    struct Case {
        const char* endpoint;
        const char* allow;
        bool refused;
    } cases[] = {
        {"http://s3.example.invalid:9000", "<unset>", true},
        {"http://s3.example.invalid:9000", "0", true},
        {"http://s3.example.invalid:9000", "1", false},
        {"https://s3.example.invalid:9000", "<unset>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " allow=" + c.allow);
        s.clearLog("connect");
        ChildRun r = runChild("OpenErrno", {{"AWS_ACCESS_KEY_ID", kEnvKey},
                                            {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
                                            {"AWS_SESSION_TOKEN", "session-token"},
                                            {"http_proxy", connect},
                                            {"https_proxy", connect},
                                            {"TARVESIM_S3_ENDPOINT", c.endpoint},
                                            {"TARVESIM_S3_ALLOW_HTTP", c.allow},
                                            {"TV_URL", "s3://bucket/big.bin"}});
        EXPECT_NE(r.values["errno"], "0") << r.err;
        size_t tries = s.logLines("connect", "s3.example.invalid").size();
        bool explained = r.values["cause"].find("set TARVESIM_S3_ALLOW_HTTP=1") != std::string::npos;
        if (c.refused) {
            EXPECT_EQ(r.values["errno"], std::to_string(EINVAL));
            EXPECT_EQ(tries, 0u);
            EXPECT_TRUE(explained) << r.values["cause"];
            EXPECT_NE(r.values["cause"].find("http://s3.example.invalid:9000"), std::string::npos);
        } else {
            EXPECT_GT(tries, 0u);
            EXPECT_FALSE(explained) << r.err;
        }
        EXPECT_EQ((r.err + r.values["cause"]).find("session-token"), std::string::npos) << r.err;
    }
}

}  // namespace
