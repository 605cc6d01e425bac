#include "readdata/remote/peerserver.h"

#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/remote/remotefixture.h"

const char kPeerProxyUser[] = "proxyuser";
const char kPeerProxyPassword[] = "proxy-secret";
const char kPeerS3Key[] = "S3RVER";
const char kPeerS3Secret[] = "S3RVER";

namespace {

std::string findProgram(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// A port nobody listens on now; another program may take it before the
// server binds it (RunningPeer::start then starts it on other ports).
int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The inodes of the sockets listening on TCP port `port`, on any address.
std::set<unsigned long> listenersOn(int port)
{
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            // sl local remote st queues timer retransmits uid timeout inode
            std::istringstream fields(line);
            std::string skip, local, state;
            unsigned long inode = 0;
            if (!(fields >> skip >> local >> skip >> state >> skip >> skip >> skip >> skip >> skip >> inode))
                continue;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// The inodes of the sockets process `pid` has open.
std::set<unsigned long> socketsOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            unsigned long inode = 0;
            if (n > 0) {
                target[n] = 0;
                if (sscanf(target, "socket:[%lu]", &inode) == 1)
                    inodes.insert(inode);
            }
        }
        closedir(d);
    }
    return inodes;
}

std::string tail(const std::string& path)
{
    std::string all = readWhole(path);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

struct RunningPeer : PeerServer {
    std::string name;
    std::unique_ptr<ScratchDir> scratch;
    // Asked first for each port (0: a free loopback port); null: never.
    std::function<int()> pick;

    // Picks the ports, then starts the command `launch` gives for them (it
    // writes the configuration they go in) with its output in
    // DIR/stdout.log, and waits until the program listens on every port.
    // A port is free when it is picked but another program may take it
    // before the server binds it: the server is then started again on
    // other ports.
    void start(const std::function<std::vector<std::string>()>& launch, const std::vector<std::string>& env = {})
    {
        const int attempts = 5;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            for (auto& p : ports) {
                p.second = pick ? pick() : 0;
                if (p.second <= 0)
                    p.second = freeLoopbackPort();
                if (p.second <= 0) {
                    failed = "no free loopback port for " + name;
                    return;
                }
            }
            if (!startOnce(launch(), env))
                return;
        }
        failed = name + " found a port taken by another program " + std::to_string(attempts) + " times:\n" +
                 tail(dir + "/stdout.log");
    }

    // True when another program took one of the ports before the server
    // bound it (other ports are to be tried); false when the server came up
    // listening on its ports or failed otherwise (`failed` says why).
    bool startOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        std::string out = dir + "/stdout.log";
        // Closed by the exec: once it reads as ended the child is the
        // server, holding none of the test program's descriptors.
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0) {
            failed = "no pipe to start " + name;
            return false;
        }
        pid = fork();
        if (pid == 0) {
            // Never outlive the test program.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            // Nothing of the test program's own (its sockets above all) goes
            // with the server: only the server's sockets count as its own.
            for (int other = 3; other < 4096; ++other)
                if (other != execed[1])
                    close(other);
            for (const std::string& kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(execed[1]);
        char ignored;
        while (pid > 0 && read(execed[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        close(execed[0]);
        // Generous: node programs start slowly on a loaded machine.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            bool exited = waitpid(pid, &st, WNOHANG) == pid;
            if (exited)
                pid = -1;
            // A connection is no proof: another program's listener on the
            // port would take it. The server's own socket must listen there.
            // The listeners are read before the server's sockets: a socket
            // the server binds between the two reads is then among its own,
            // where read the other way round it was taken for another
            // program's (seen under load: five starts in a row refused).
            std::vector<std::set<unsigned long>> listeners;
            for (const auto& p : ports)
                listeners.push_back(listenersOn(p.second));
            std::set<unsigned long> own = exited ? std::set<unsigned long>() : socketsOf(pid);
            bool all = true, taken = false;
            for (const std::set<unsigned long>& onPort : listeners) {
                bool listening = false;
                for (unsigned long inode : onPort)
                    (own.count(inode) ? listening : taken) = true;
                all = all && listening;
            }
            if (taken) {
                stop();
                return true;
            }
            if (exited) {
                std::string log = readWhole(out);
                if (log.find("in use") != std::string::npos || log.find("EADDRINUSE") != std::string::npos)
                    return true;
                failed = name + " exited at start:\n" + tail(out);
                return false;
            }
            if (all)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        failed = name + " did not listen within 60 s:\n" + tail(out);
        return false;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    ~RunningPeer() { stop(); }
};

std::vector<std::unique_ptr<RunningPeer>>& peers()
{
    static std::vector<std::unique_ptr<RunningPeer>> all;
    return all;
}

class PeersEnvironment : public ::testing::Environment {
public:
    void TearDown() override { peers().clear(); }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// A new peer whose program is `program`; `missing` is set when it is not
// installed, `failed` when its scratch folder cannot be had. Its ports are
// picked as it starts.
std::unique_ptr<RunningPeer> newPeer(const std::string& name, const std::string& program, const std::string& package,
                                     const std::vector<std::string>& portNames, const std::function<int()>& pick)
{
    std::unique_ptr<RunningPeer> made(new RunningPeer);
    RunningPeer& p = *made;
    p.name = name;
    p.pick = pick;
    if (program.empty()) {
        p.missing = name + " is not installed (Debian package " + package + "; scripts/setup build test installs it)";
        return made;
    }
    try {
        p.scratch.reset(new ScratchDir("peer_" + name));
        p.dir = p.scratch->dir();
    } catch (const std::runtime_error& e) {
        p.failed = "no scratch folder for " + name + ": " + e.what();
    }
    for (const std::string& port : portNames)
        p.ports[port] = 0;
    return made;
}

std::unique_ptr<RunningPeer> startNginx(const std::function<int()>& pick)
{
    std::unique_ptr<RunningPeer> made = newPeer("nginx", findProgram("nginx"), "nginx-light", {"http", "https"}, pick);
    RunningPeer& p = *made;
    if (!p.missing.empty() || !p.failed.empty())
        return made;
    const RemoteServers& s = remoteServers();
    const std::string& d = p.dir;
    mkdir((d + "/temp").c_str(), 0700);
    p.start([&] {
        std::string conf;
        conf += "daemon off;\nworker_processes 1;\n";
        // Workers of a root master would otherwise run as nobody, who cannot
        // read the private scratch folders.
        if (geteuid() == 0)
            conf += "user root;\n";
        conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n";
        conf += "events { worker_connections 64; }\n";
        conf += "http {\n";
        conf += "  default_type application/octet-stream;\n";
        conf += "  log_format peer '$request_method $uri range=$http_range $status';\n";
        conf += "  access_log " + d + "/access.log peer;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + t + "_temp_path " + d + "/temp/" + t + ";\n";
        conf += "  server {\n";
        conf += "    listen 127.0.0.1:" + std::to_string(p.ports["http"]) + ";\n";
        conf += "    listen 127.0.0.1:" + std::to_string(p.ports["https"]) + " ssl;\n";
        conf += "    ssl_certificate " + s.dir + "/server.pem;\n";
        conf += "    ssl_certificate_key " + s.dir + "/server.key;\n";
        conf += "    root " + s.data + ";\n";
        // A misconfigured site: what lies below /gzipped/ as NAME.gz is
        // sent for NAME, whatever the client accepts, with
        // Content-Encoding: gzip.
        conf += "    location /gzipped/ { gzip_static always; }\n";
        conf += "  }\n}\n";
        writeWhole(d + "/nginx.conf", conf);
        writeWhole(d + "/access.log", "");
        return std::vector<std::string>{findProgram("nginx"), "-p", d + "/",         "-c",
                                        d + "/nginx.conf",    "-e", d + "/error.log"};
    });
    return made;
}

std::unique_ptr<RunningPeer> startTinyproxy(const std::function<int()>& pick)
{
    std::unique_ptr<RunningPeer> made = newPeer("tinyproxy", findProgram("tinyproxy"), "tinyproxy", {"proxy"}, pick);
    RunningPeer& p = *made;
    if (!p.missing.empty() || !p.failed.empty())
        return made;
    const std::string& d = p.dir;
    p.start([&] {
        std::string conf;
        conf += "Port " + std::to_string(p.ports["proxy"]) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\n";
        conf += "PidFile \"" + d + "/tinyproxy.pid\"\nLogFile \"" + d + "/tinyproxy.log\"\nLogLevel Connect\n";
        conf += "BasicAuth " + std::string(kPeerProxyUser) + " " + kPeerProxyPassword + "\n";
        writeWhole(d + "/tinyproxy.conf", conf);
        return std::vector<std::string>{findProgram("tinyproxy"), "-d", "-c", d + "/tinyproxy.conf"};
    });
    return made;
}

std::unique_ptr<RunningPeer> startMicrosocks(const std::function<int()>& pick)
{
    std::unique_ptr<RunningPeer> made = newPeer("microsocks", findProgram("microsocks"), "microsocks", {"socks"}, pick);
    RunningPeer& p = *made;
    if (!p.missing.empty() || !p.failed.empty())
        return made;
    p.start([&] {
        return std::vector<std::string>{findProgram("microsocks"),
                                        "-i",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(p.ports["socks"]),
                                        "-u",
                                        kPeerProxyUser,
                                        "-P",
                                        kPeerProxyPassword};
    });
    return made;
}

std::unique_ptr<RunningPeer> startS3rver(const std::function<int()>& pick)
{
    const std::string script =
        std::string(TV_SOURCE_DIR) + "/tests/readdata/remote/s3rver/node_modules/s3rver/bin/s3rver.js";
    std::string node = findProgram("node");
    std::unique_ptr<RunningPeer> made = newPeer("s3rver", node, "nodejs", {"s3"}, pick);
    RunningPeer& p = *made;
    if (!p.missing.empty() || !p.failed.empty())
        return made;
    if (access(script.c_str(), R_OK) != 0) {
        p.missing = "s3rver is not installed (scripts/setup build test runs npm ci in tests/readdata/remote/s3rver)";
        return made;
    }
    if (runShell("/usr/bin/python3 -c 'import botocore'").status != 0) {
        p.missing = "botocore is not installed (Debian package python3-botocore)";
        return made;
    }
    mkdir((p.dir + "/store").c_str(), 0700);
    p.start([&] {
        return std::vector<std::string>{node,
                                        script,
                                        "-d",
                                        p.dir + "/store",
                                        "-a",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(p.ports["s3"]),
                                        "--configure-bucket",
                                        "bucket"};
    });
    return made;
}

// Keeps a peer until the test program ends.
RunningPeer* kept(std::unique_ptr<RunningPeer> p)
{
    peers().push_back(std::move(p));
    return peers().back().get();
}

}  // namespace

std::string PeerServer::url(const std::string& port, const std::string& path) const
{
    return (port == "https" ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(ports.at(port)) + path;
}

std::vector<std::string> PeerServer::logLines(const std::string& file, const std::string& needle) const
{
    std::vector<std::string> lines;
    std::ifstream in(dir + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

void PeerServer::clearLog(const std::string& file) const
{
    if (truncate((dir + "/" + file).c_str(), 0) != 0)
        ADD_FAILURE() << "cannot empty " << dir << "/" << file;
}

const PeerServer& nginxPeer()
{
    static RunningPeer* p = kept(startNginx(nullptr));
    return *p;
}

const PeerServer& tinyproxyPeer()
{
    static RunningPeer* p = kept(startTinyproxy(nullptr));
    return *p;
}

const PeerServer& microsocksPeer()
{
    static RunningPeer* p = kept(startMicrosocks(nullptr));
    return *p;
}

const PeerServer& s3rverPeer()
{
    static RunningPeer* p = kept(startS3rver(nullptr));
    return *p;
}

std::string putS3Object(const PeerServer& s3, const std::string& key, const std::string& localPath)
{
    std::string script = std::string(TV_SOURCE_DIR) + "/tests/readdata/remote/s3put.py";
    std::string cmd = "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY /usr/bin/python3 '" + script +
                      "' '" + s3.url("s3", "") + "' bucket '" + key + "' '" + localPath + "' 2>&1";
    ChildResult r = runShell(cmd);
    return r.status == 0 ? "" : "putting " + key + " with botocore failed: " + r.out;
}

std::shared_ptr<const PeerServer> startPeerInstance(const std::string& name, const std::function<int()>& pick)
{
    std::unique_ptr<RunningPeer> p = name == "nginx"        ? startNginx(pick)
                                     : name == "tinyproxy"  ? startTinyproxy(pick)
                                     : name == "microsocks" ? startMicrosocks(pick)
                                                            : startS3rver(pick);
    return std::shared_ptr<const PeerServer>(p.release());
}
