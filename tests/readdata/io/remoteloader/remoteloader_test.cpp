// URLs opened through the loader, which loads the remote module on the first
// one: threads that open their first URLs at the same moment must all get
// working handles from one load (the loader's function-local static is the
// only lock), over both schemes the module serves.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "readdata/io/iohandle.h"
#include "readdata/remote/remotefixture.h"

namespace {

constexpr int kThreads = 8;

std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Reads the whole object behind `url`; what went wrong otherwise.
std::string readUrl(const std::string& url, const std::string& local)
{
    IOHandle* h = openIOHandle(url.c_str(), "r");
    if (!h)
        return url + ": open failed, errno " + std::to_string(errno);
    std::string whole;
    char block[4096];
    ssize_t n;
    while ((n = h->read(block, sizeof block)) > 0)
        whole.append(block, size_t(n));
    std::string error = n < 0 ? url + ": read failed" : whole != local ? url + ": other bytes than the file's" : "";
    if (h->close() != 0 && error.empty())
        error = url + ": close failed";
    delete h;
    return error;
}

// In a fresh process: kThreads threads released together, each opening its
// first URL (https and s3 by turns) and reading it whole.
TEST(ChildOnlyRemote, ConcurrentFirstUrls)
{
    ASSERT_TRUE(inChild()) << "runs inside the child processes of runChild only";
    const std::string local = readWhole(env("TV_LOCAL"));
    const std::string urls[2] = {env("TV_URL"), env("TV_URL_S3")};
    std::atomic<int> waiting{kThreads};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            errors[k] = readUrl(urls[k % 2], local);
        });
    }
    for (std::thread& t : threads)
        t.join();
    int good = 0;
    for (const std::string& e : errors) {
        EXPECT_EQ(e, "");
        good += e.empty();
    }
    childWrite("good", std::to_string(good));
}

TEST(RemoteLoader, ThreadsOpenTheirFirstUrlsAtOnce)
{
    const RemoteServers& s = remoteServers();
    // A few fresh processes, so that the race for the first load is run more
    // than once.
    for (int round = 0; round < 4; ++round) {
        ChildRun r = runChild("ConcurrentFirstUrls", {{"SSL_CERT_FILE", s.caPem},
                                                      {"TARVESIM_S3_ENDPOINT", s.url("s3tls", "")},
                                                      {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                                                      {"AWS_SECRET_ACCESS_KEY", "test/secret+key"},
                                                      {"AWS_DEFAULT_REGION", "us-east-1"},
                                                      {"TV_URL", s.url("https", "/small.bin")},
                                                      {"TV_URL_S3", "s3://bucket/small.bin"},
                                                      {"TV_LOCAL", s.dataFile("small.bin")}});
        ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.out << r.err;
        EXPECT_EQ(r.values["good"], std::to_string(kThreads)) << r.out;
    }
    // Both schemes went through the module to the servers.
    EXPECT_FALSE(s.logLines("https", "small.bin").empty());
    EXPECT_FALSE(s.logLines("s3tls", "/bucket/small.bin").empty());
}

}  // namespace
