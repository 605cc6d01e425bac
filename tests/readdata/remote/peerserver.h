#ifndef TESTS_READDATA_REMOTE_PEERSERVER_H
#define TESTS_READDATA_REMOTE_PEERSERVER_H

// Real server programs run on loopback ports for the remote-input tests:
// nginx (http and https, serving the data folder of the scripted servers
// with their test certificate), tinyproxy (CONNECT with Basic auth),
// microsocks (SOCKS5 with user and password) and s3rver (S3 with its
// signature check on). Each has its configuration, logs, pid and temporary
// files in a scratch folder of its own, is started once per test process
// on first use and stopped by its pid at exit. Ports are picked free and
// given to the program; one taken meanwhile by another program starts it
// again on others.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/peers.h"

struct PeerServer {
    std::string dir;
    std::map<std::string, int> ports;
    pid_t pid = -1;
    // Why the program cannot run here (not installed); the test is skipped.
    std::string missing;
    // Why an installed program did not come up; the test fails.
    std::string failed;

    // http://127.0.0.1:PORT/PATH, https for the port named "https".
    std::string url(const std::string& port, const std::string& path) const;
    // Lines of DIR/<file> holding `needle`.
    std::vector<std::string> logLines(const std::string& file, const std::string& needle) const;
    // Empties DIR/<file>; servers append to their open logs.
    void clearLog(const std::string& file) const;
};

extern const char kPeerProxyUser[];
extern const char kPeerProxyPassword[];
// The account s3rver knows; its bucket is "bucket".
extern const char kPeerS3Key[];
extern const char kPeerS3Secret[];

// Ports "http" and "https"; access.log lines read
// "METHOD URI range=RANGE STATUS". Below /gzipped/ a request for NAME is
// answered with NAME.gz and Content-Encoding: gzip (gzip_static always).
const PeerServer& nginxPeer();
// Port "proxy"; BasicAuth kPeerProxyUser/kPeerProxyPassword; log tinyproxy.log.
const PeerServer& tinyproxyPeer();
// Port "socks"; user kPeerProxyUser, password kPeerProxyPassword.
const PeerServer& microsocksPeer();
// Port "s3"; plain http, path-style requests; log s3rver.log.
const PeerServer& s3rverPeer();

// Another instance of the peer `name` ("nginx", "tinyproxy", "microsocks" or
// "s3rver"), each of whose ports is asked of `pick` first (0: a free
// loopback port), stopped when the last copy of the pointer goes: for tests
// of how peers start.
std::shared_ptr<const PeerServer> startPeerInstance(const std::string& name, const std::function<int()>& pick);

// Puts the local file as s3://bucket/KEY through botocore; returns what went
// wrong, or "" when the object is there.
std::string putS3Object(const PeerServer& s3, const std::string& key, const std::string& localPath);

// Skips the test when the program is not installed here (fails it under
// TV_REQUIRE_PEERS=1), fails it when it is but did not start.
#define REQUIRE_PEER(peer)                                                                                             \
    do {                                                                                                               \
        SKIP_OR_FAIL_MISSING((peer).missing);                                                                          \
        ASSERT_TRUE((peer).failed.empty()) << (peer).failed;                                                           \
    } while (0)

#endif
