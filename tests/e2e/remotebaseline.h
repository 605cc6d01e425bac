#ifndef TESTS_E2E_REMOTEBASELINE_H
#define TESTS_E2E_REMOTEBASELINE_H

// The common start of the runs over remote inputs: the one-input BAM and its
// index placed in the scripted servers' data folder, the records of the
// local run to compare with, and an environment prefix that keeps the
// caller's proxies, credentials and trust store out of the runs.

#include <gtest/gtest.h>

#include <string>

#include "e2e/e2eutil.h"
#include "readdata/remote/remotefixture.h"

struct RemoteBaseline {
    ScratchDir dir;
    std::string local;     // the local run's output
    std::string expected;  // samtools view of the local run's output
    std::string cleanEnv;
};

inline void makeRemoteBaseline(RemoteBaseline& b)
{
    E2EFixture& f = E2EFixture::get();
    const RemoteServers& s = remoteServers();
    writeWhole(s.dataFile("one.bam"), readWhole(f.one));
    writeWhole(s.dataFile("one.bam.bai"), readWhole(f.one + ".bai"));
    b.local = b.dir.path("local.bam");
    DriverRun r = driver("-t 4 --traverse_param 2000/500 -r " + quote(f.ref) + " -i " + quote(f.one) +
                         " --algo ReadWriter " + quote(b.local));
    ASSERT_EQ(r.status, 0) << r.err;
    b.expected = view(b.local);
    ASSERT_EQ(b.expected, view(f.one));
    b.cleanEnv = "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u no_proxy -u NO_PROXY "
                 "-u AWS_SESSION_TOKEN -u AWS_DEFAULT_PROFILE -u AWS_CONFIG_FILE -u SSL_CERT_DIR "
                 "TARVESIM_AWS_METADATA_HOST=127.0.0.1:1 HOME=" +
                 quote(b.dir.path("")) + " SSL_CERT_FILE=" + quote(s.caPem);
}

// ReadWriter over `input`, with `env` after the clean prefix, writes to
// `out` the local run's records and index counts.
inline void expectLocalOutput(const RemoteBaseline& b, const std::string& input, const std::string& env,
                              const std::string& out)
{
    E2EFixture& f = E2EFixture::get();
    DriverRun run = driver("-t 4 --traverse_param 2000/500 -r " + quote(f.ref) + " -i " + quote(input) +
                               " --algo ReadWriter " + quote(out),
                           b.cleanEnv + " " + env);
    ASSERT_EQ(run.status, 0) << run.err;
    expectValidOutput(out);
    EXPECT_TRUE(view(out) == b.expected) << "records differ from the local run";
    EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), runCommand("samtools idxstats " + quote(b.local)));
}

#endif
