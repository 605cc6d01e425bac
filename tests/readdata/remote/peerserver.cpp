#include "readdata/remote/peerserver.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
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

// A port nobody listens on now; the server binds it right after.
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

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string tail(const std::string& path)
{
    std::string all = readWhole(path);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

struct RunningPeer : PeerServer {
    std::string name;
    std::unique_ptr<ScratchDir> scratch;

    // Starts `argv` with its output in DIR/stdout.log and waits until every
    // port accepts connections.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        std::string out = dir + "/stdout.log";
        pid = fork();
        if (pid == 0) {
            // Never outlive the test program.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const std::string& kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // Generous: node programs start slowly on a loaded machine.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                failed = name + " exited at start:\n" + tail(out);
                return;
            }
            bool all = true;
            for (const auto& p : ports)
                all = all && accepts(p.second);
            if (all)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        failed = name + " did not listen within 60 s:\n" + tail(out);
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    ~RunningPeer()
    {
        stop();
    }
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
// installed, `failed` when its scratch folder or ports cannot be had.
RunningPeer& newPeer(const std::string& name, const std::string& program, const std::string& package,
                     const std::vector<std::string>& portNames)
{
    peers().emplace_back(new RunningPeer);
    RunningPeer& p = *peers().back();
    p.name = name;
    if (program.empty()) {
        p.missing = name + " is not installed (Debian package " + package + "; scripts/setup installs it)";
        return p;
    }
    try {
        p.scratch.reset(new ScratchDir("peer_" + name));
        p.dir = p.scratch->dir();
    } catch (const std::runtime_error& e) {
        p.failed = "no scratch folder for " + name + ": " + e.what();
    }
    for (const std::string& port : portNames) {
        p.ports[port] = freeLoopbackPort();
        if (p.ports[port] <= 0)
            p.failed = "no free loopback port for " + name;
    }
    return p;
}

RunningPeer* startNginx()
{
    RunningPeer& p = newPeer("nginx", findProgram("nginx"), "nginx-light", {"http", "https"});
    if (!p.missing.empty() || !p.failed.empty())
        return &p;
    const RemoteServers& s = remoteServers();
    const std::string& d = p.dir;
    mkdir((d + "/temp").c_str(), 0700);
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
    conf += "  }\n}\n";
    writeWhole(d + "/nginx.conf", conf);
    writeWhole(d + "/access.log", "");
    p.start({findProgram("nginx"), "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    return &p;
}

RunningPeer* startTinyproxy()
{
    RunningPeer& p = newPeer("tinyproxy", findProgram("tinyproxy"), "tinyproxy", {"proxy"});
    if (!p.missing.empty() || !p.failed.empty())
        return &p;
    const std::string& d = p.dir;
    std::string conf;
    conf += "Port " + std::to_string(p.ports["proxy"]) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\n";
    conf += "PidFile \"" + d + "/tinyproxy.pid\"\nLogFile \"" + d + "/tinyproxy.log\"\nLogLevel Connect\n";
    conf += "BasicAuth " + std::string(kPeerProxyUser) + " " + kPeerProxyPassword + "\n";
    writeWhole(d + "/tinyproxy.conf", conf);
    p.start({findProgram("tinyproxy"), "-d", "-c", d + "/tinyproxy.conf"});
    return &p;
}

RunningPeer* startMicrosocks()
{
    RunningPeer& p = newPeer("microsocks", findProgram("microsocks"), "microsocks", {"socks"});
    if (!p.missing.empty() || !p.failed.empty())
        return &p;
    p.start({findProgram("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(p.ports["socks"]), "-u",
             kPeerProxyUser, "-P", kPeerProxyPassword});
    return &p;
}

RunningPeer* startS3rver()
{
    const std::string script = std::string(TV_SOURCE_DIR) + "/tests/readdata/remote/s3rver/node_modules/s3rver/bin/s3rver.js";
    std::string node = findProgram("node");
    RunningPeer& p = newPeer("s3rver", node, "nodejs", {"s3"});
    if (!p.missing.empty() || !p.failed.empty())
        return &p;
    if (access(script.c_str(), R_OK) != 0) {
        p.missing = "s3rver is not installed (scripts/setup runs npm ci in tests/readdata/remote/s3rver)";
        return &p;
    }
    if (runShell("/usr/bin/python3 -c 'import botocore'").status != 0) {
        p.missing = "botocore is not installed (Debian package python3-botocore)";
        return &p;
    }
    mkdir((p.dir + "/store").c_str(), 0700);
    p.start({node, script, "-d", p.dir + "/store", "-a", "127.0.0.1", "-p", std::to_string(p.ports["s3"]),
             "--configure-bucket", "bucket"});
    return &p;
}

} // namespace

std::string PeerServer::url(const std::string& port, const std::string& path) const
{
    return (port == "https" ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(ports.at(port)) +
           path;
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
    static RunningPeer* p = startNginx();
    return *p;
}

const PeerServer& tinyproxyPeer()
{
    static RunningPeer* p = startTinyproxy();
    return *p;
}

const PeerServer& microsocksPeer()
{
    static RunningPeer* p = startMicrosocks();
    return *p;
}

const PeerServer& s3rverPeer()
{
    static RunningPeer* p = startS3rver();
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
