#include "readdata/remote/remotefixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/io/iohandle.h"

namespace {

// The servers are set up once for the whole program: a step that fails
// leaves nothing to test, so it ends the program with its reason.
void run(const std::string& cmd)
{
    ChildResult r = runShell(cmd);
    if (r.status != 0) {
        fprintf(stderr, "command failed with %s: %s\n%s", describeStatus(r.status).c_str(), cmd.c_str(), r.err.c_str());
        abort();
    }
}

struct ServerProcess : RemoteServers {
    std::unique_ptr<ScratchDir> scratch;
    pid_t pid = -1;
    int toServer = -1;

    void start()
    {
        scratch.reset(new ScratchDir("remote"));
        dir = scratch->dir();
        data = dir + "/data";
        logs = dir + "/logs";
        run("mkdir -p " + data + " " + logs);
        // A CA of our own, a server certificate for the loopback address and
        // "localhost", and one for another host name.
        const std::string d = dir + "/";
        const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        run(key + "-x509 -days 2 -subj /CN=TestCA -keyout " + d + "ca.key -out " + d + "ca.pem 2>/dev/null");
        for (std::string name : {"server", "bad"}) {
            std::string san = name == "server" ? "IP:127.0.0.1,DNS:localhost" : "DNS:wrong.example";
            writeWhole(d + name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
            run(key + "-subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name + ".csr 2>/dev/null");
            run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                "ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem 2>/dev/null");
        }
        caPem = d + "ca.pem";
        std::mt19937 rng(12345);
        auto randomBytes = [&](size_t n) {
            std::string s(n, '\0');
            for (char& c : s)
                c = char(rng() & 0xff);
            return s;
        };
        writeWhole(dataFile("big.bin"), randomBytes(3 * 1048576 + 12345));
        writeWhole(dataFile("mib1.bin"), randomBytes(1048577));
        writeWhole(dataFile("small.bin"), randomBytes(5000));
        writeWhole(dataFile("empty.bin"), "");

        int in[2], out[2];
        if (pipe(in) || pipe(out))
            abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(TV_SOURCE_DIR) + "/tests/readdata/remote/remote_servers.py";
            execl("/usr/bin/python3", "python3", script.c_str(), data.c_str(), logs.c_str(), (d + "server.pem").c_str(),
                  (d + "server.key").c_str(), (d + "bad.pem").c_str(), (d + "bad.key").c_str(), (char*)nullptr);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toServer = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        // {"http": 123, ...}
        size_t pos = 0;
        while ((pos = line.find('"', pos)) != std::string::npos) {
            size_t end = line.find('"', pos + 1);
            std::string name = line.substr(pos + 1, end - pos - 1);
            size_t colon = line.find(':', end);
            ports[name] = atoi(line.c_str() + colon + 1);
            pos = line.find_first_of(",}", colon);
        }
        if (ports.empty()) {
            fprintf(stderr, "remote test servers did not start\n");
            abort();
        }
    }

    void stop()
    {
        if (pid > 0) {
            ::close(toServer);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
            scratch.reset();
        }
    }
};

ServerProcess* process = nullptr;

class ServersEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (process)
            process->stop();
    }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

}  // namespace

const RemoteServers& remoteServers()
{
    if (!process) {
        process = new ServerProcess;
        process->start();
    }
    return *process;
}

std::string RemoteServers::url(const std::string& server, const std::string& path) const
{
    std::string scheme = server == "https" || server == "httpsbad" || server == "s3tls" ? "https" : "http";
    return scheme + "://127.0.0.1:" + std::to_string(ports.at(server)) + path;
}

std::vector<std::string> RemoteServers::logLines(const std::string& server, const std::string& needle) const
{
    std::vector<std::string> lines;
    std::ifstream in(logs + "/" + server + ".log");
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

void RemoteServers::clearLog(const std::string& server) const
{
    unlink((logs + "/" + server + ".log").c_str());
}

std::string RemoteServers::caDer() const
{
    std::string der = dir + "/ca.der";
    run("openssl x509 -in " + caPem + " -outform DER -out " + der);
    return readWhole(der);
}

void childWrite(const std::string& key, const std::string& value)
{
    writeWhole(std::string(getenv("TV_CHILD_OUT")) + "/" + key, value);
}

bool inChild()
{
    return getenv("TV_REMOTE_CHILD") != nullptr;
}

ChildRun runChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env)
{
    ScratchDir scratch("child");
    const std::string dir = scratch.dir();
    mkdir((dir + "/values").c_str(), 0700);
    ChildResult c = runInChild([&]() {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                              "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_PROFILE",
                              "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR",
                              "TARVESIM_S3_ENDPOINT", "TARVESIM_S3_ALLOW_HTTP", "TARVESIM_AWS_METADATA_HOST"})
            unsetenv(v);
        // Nothing of the test may reach the instance-metadata address.
        setenv("TARVESIM_AWS_METADATA_HOST", "127.0.0.1:1", 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("TV_REMOTE_CHILD", "1", 1);
        setenv("TV_CHILD_OUT", (dir + "/values").c_str(), 1);
        for (const auto& kv : env) {
            if (kv.second == "<unset>")
                unsetenv(kv.first.c_str());
            else
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        std::string filter = "--gtest_filter=ChildOnlyRemote." + name;
        execl("/proc/self/exe", "test_remote", filter.c_str(), (char*)nullptr);
        return 127;
    });
    ChildRun r;
    r.status = c.status;
    r.out = c.out;
    r.err = c.err;
    if (DIR* d = opendir((dir + "/values").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                r.values[e->d_name] = readWhole(dir + "/values/" + e->d_name);
        closedir(d);
    }
    return r;
}

void expectRandomReads(IOHandle* h, const std::string& local, int reads, unsigned seed, size_t positions,
                       size_t maxLength)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < reads; ++i) {
        int64 at = int64(rng() % positions);
        size_t len = rng() % maxLength;
        ASSERT_EQ(h->seek(at, SEEK_SET), at);
        std::string got(len, '\0');
        ssize_t r = h->read(&got[0], len);
        size_t expect = std::min(len, local.size() - size_t(at));
        ASSERT_EQ(r, ssize_t(expect)) << "at " << at;
        got.resize(expect);
        ASSERT_TRUE(got == local.substr(size_t(at), expect)) << "at " << at;
    }
}
