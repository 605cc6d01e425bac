// Remote read throughput: a file read through an http:// URL on loopback
// (every 1 MiB refill one ranged GET on a new connection) against the same
// file read locally, and the cost of one refill. The server is a minimal
// in-process one answering ranges with sendfile, so the figures are the
// client's; further LABEL=URL arguments (remote_run.sh passes nginx over
// http and https) are read the same way and must serve the same bytes.
// Usage: remote_bench [FILE [LABEL=URL...]]. Never run by CI.

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "readdata/io/iohandle.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string servedPath;

void serveOne(int c)
{
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
            ::close(c);
            return;
        }
        req.append(buf, size_t(n));
    }
    int fd = open(servedPath.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    long long start = 0, end = st.st_size - 1;
    bool ranged = false;
    size_t r = req.find("\r\nRange: bytes=");
    if (r != std::string::npos && sscanf(req.c_str() + r + 15, "%lld-%lld", &start, &end) == 2)
        ranged = true;
    if (end >= st.st_size)
        end = st.st_size - 1;
    bool head = req.compare(0, 5, "HEAD ") == 0;
    long long len = head ? st.st_size : end - start + 1;
    char hdr[256];
    int h = snprintf(hdr, sizeof hdr, "HTTP/1.1 %s\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n",
                     ranged && !head ? "206 Partial Content" : "200 OK", len);
    // The header goes out with the body, as a production server does;
    // otherwise Nagle's rule and delayed acknowledgements add 40 ms.
    if (send(c, hdr, size_t(h), head ? 0 : MSG_MORE) == h && !head) {
        off_t off = start;
        while (len > 0) {
            ssize_t n = sendfile(c, fd, &off, size_t(len));
            if (n <= 0)
                break;
            len -= n;
        }
    }
    ::close(fd);
    ::close(c);
}

int startServer()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof a) || listen(s, 64))
        abort();
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr*)&a, &l);
    std::thread([s] {
        for (;;) {
            int c = accept(s, nullptr, nullptr);
            if (c >= 0)
                std::thread(serveOne, c).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

double readThrough(const std::string& path, long long& bytes)
{
    IOHandle* h = openIOHandle(path.c_str(), "r");
    if (!h) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        exit(1);
    }
    std::string buf(1 << 20, '\0');
    double t0 = now();
    bytes = 0;
    ssize_t n;
    while ((n = h->read(&buf[0], buf.size())) > 0)
        bytes += n;
    double t = now() - t0;
    delete h;
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    long long size = 200LL << 20;
    if (argc > 1) {
        servedPath = argv[1];
    } else {
        servedPath = "/tmp/tv_remote_bench.bin";
        FILE* f = fopen(servedPath.c_str(), "wb");
        std::mt19937_64 rng(1);
        std::string block(1 << 20, '\0');
        for (long long done = 0; done < size; done += block.size()) {
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                uint64_t v = rng();
                memcpy(&block[i], &v, 8);
            }
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    int port = startServer();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
    long long bytes = 0;
    readThrough(servedPath, bytes);  // warm the page cache
    double local = readThrough(servedPath, bytes);
    double remote = readThrough(url, bytes);
    double mb = double(bytes) / 1e6;
    long long refills = (bytes + (1 << 20) - 1) >> 20;
    printf("bytes %lld\n", bytes);
    printf("local read:  %8.1f MB/s\n", mb / local);
    printf("http read:   %8.1f MB/s (%lld refills of 1 MiB)\n", mb / remote, refills);
    printf("per refill:  %8.3f ms (local 1 MiB: %.3f ms)\n", remote / double(refills) * 1e3,
           local / double(refills) * 1e3);
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        std::string label = arg.substr(0, eq), other = arg.substr(eq + 1);
        long long got = 0;
        double t = readThrough(other, got);
        if (got != bytes) {
            fprintf(stderr, "%s: read %lld bytes of %lld\n", other.c_str(), got, bytes);
            return 1;
        }
        printf("%-12s %8.1f MB/s, per refill %.3f ms\n", (label + ":").c_str(), mb / t, t / double(refills) * 1e3);
    }
    if (argc <= 1)
        unlink(servedPath.c_str());
    return 0;
}
