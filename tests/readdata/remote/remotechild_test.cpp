// The child side of runChild: cases that need the proxy, TLS, S3 and AWS
// environment in place before main. ctest leaves ChildOnly* suites out.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "readdata/remote/awsconfig.h"
#include "readdata/remote/httpclient.h"
#include "readdata/remote/httpopener.h"
#include "readdata/io/iohandle.h"
#include "readdata/remote/remotefixture.h"

namespace {

std::string env(const char* name)
{
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined, so unset reads as "".
    const char* v = getenv(name);
    return v ? v : "";
}

// Reads the object at TV_URL and compares it with the local TV_LOCAL: whole
// in 1 MiB blocks, at random positions, and through a duplicate.
TEST(ChildOnlyRemote, ReadObject)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    std::string local = readWhole(env("TV_LOCAL"));
    IOHandle* h = nullptr;
    try {
        h = openIOHandle(env("TV_URL").c_str(), "r");
    } catch (const std::exception& e) {
        // The text goes to the parent before FAIL ends the test, so the parent can check the
        // reason as well as the exit status.
        childWrite("throw", e.what());
        FAIL() << e.what();
    }
    ASSERT_NE(h, nullptr) << "errno " << errno;
    ASSERT_EQ(h->size(), int64(local.size()));
    std::string whole;
    std::string block(1048576, '\0');
    ssize_t n;
    // A read may return less than a block, so only the n bytes it delivered are appended. The loop
    // ends on 0 or a negative count; the assertion after it accepts just 0, the end of the object.
    while ((n = h->read(&block[0], block.size())) > 0)
        whole.append(block.data(), size_t(n));
    ASSERT_EQ(n, 0);
    // Compared as a bool so that a mismatch does not print both contents.
    EXPECT_TRUE(whole == local);

    // A fatal failure inside the helper returns from the helper alone; the wrapper ends this test
    // too. With TV_RANDOM_READS unset, atoi("") asks for 0 reads.
    ASSERT_NO_FATAL_FAILURE(expectRandomReads(h, local, atoi(env("TV_RANDOM_READS").c_str()), 7, local.size(), 70000));
    // The earlier reads have moved h, yet the duplicate has to deliver the object's first 16
    // bytes: it starts at offset 0, not at h's position.
    IOHandle* d = h->dup();
    ASSERT_NE(d, nullptr);
    char head[16];
    ASSERT_EQ(d->read(head, sizeof head), ssize_t(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), local.substr(0, sizeof head));
    EXPECT_EQ(d->close(), 0);
    EXPECT_EQ(h->close(), 0);
    delete d;
    delete h;
}

// Opens TV_URL and reports errno or the thrown text.
TEST(ChildOnlyRemote, OpenErrno)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    // Cleared so that a value left by earlier calls is not reported as the result of this open.
    errno = 0;
    try {
        IOHandle* h = openIOHandle(env("TV_URL").c_str(), "r");
        // Saved at once, since the calls below may change errno. A null handle with ENOENT is
        // reported as that number, an opened one as 0.
        int err = h ? 0 : errno;
        childWrite("errno", std::to_string(err));
        childWrite("cause", h ? "" : errorText(err));
        delete h;
    } catch (const std::runtime_error& e) {
        childWrite("throw", e.what());
    }
}

// One httpExecute on the file configuration.
TEST(ChildOnlyRemote, Exchange)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    HTTPRequest request;
    request.setUrl(env("TV_URL"));
    HTTPResponse response;
    // A failed exchange does not fail this test: ok, status and content go to the parent, which
    // judges them.
    bool ok = httpExecute(fileHttpConfig, request, response, noAuth);
    childWrite("ok", ok ? "1" : "0");
    childWrite("status", std::to_string(response.status));
    childWrite("reason", response.reason);
    childWrite("content", response.content);
    childWrite("headers", std::to_string(response.headers.size()));
}

TEST(ChildOnlyRemote, ProxyName)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    childWrite("file", fileHttpConfig.opener->name());
    childWrite("default", defaultHttpConfig.opener->name());
    std::string list;
    // Brackets keep entries apart: "a" and "b" give "[a][b]", and an empty entry shows as "[]"
    // where an empty list gives nothing.
    for (const std::string& e : noProxyList())
        list += "[" + e + "]";
    childWrite("noproxy", list);
}

TEST(ChildOnlyRemote, AwsConfig)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    try {
        AWSConfig* c = awsConfig();
        AWSCredentials cred = copyAwsCredentials(*c);
        childWrite("region", cred.region);
        childWrite("key", cred.accessKeyId);
        childWrite("token", cred.sessionToken);
        // credentialsFile doubles as the source marker: empty means "env", "." means "metadata",
        // and any other value is reported as "file".
        childWrite("mode", c->credentialsFile.empty() ? "env" : c->credentialsFile == "." ? "metadata" : "file");
        childWrite("stamp", std::to_string((long long)c->stamp));
    } catch (const std::runtime_error& e) {
        childWrite("throw", e.what());
    }
}

}  // namespace
