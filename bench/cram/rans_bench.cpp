// Speed of the rANS block coder, orders 0 and 1, on real CRAM blocks (the
// quality and read-name series), beside zlib level 5 deflate and inflate of
// the same bytes in the same run. Input: a CRAM 3.0 file, its container
// listing (cram_walk.py containers) and the content ids of the two series.
// Prints MB/s of raw bytes per second
// of the thread's CPU time (steadier than wall time on a shared machine),
// the best of several rounds, and the compressed sizes.

#include <zlib.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "blockfile.h"
#include "readdata/cram/rANS_static.h"

namespace {

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Best MB/s of raw bytes over `rounds` runs of fn over every block.
double rate(const std::vector<std::string>& raw, int rounds, const std::function<void(size_t)>& fn)
{
    size_t bytes = 0;
    for (const auto& b : raw)
        bytes += b.size();
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        double t0 = cpuSeconds();
        for (size_t i = 0; i < raw.size(); i++)
            fn(i);
        double s = cpuSeconds() - t0;
        best = std::min(best, s);
    }
    return bytes / best / 1e6;
}

void bench(const char* label, const std::vector<std::string>& raw, int rounds)
{
    size_t bytes = 0;
    for (const auto& b : raw)
        bytes += b.size();
    std::printf("%s: %zu blocks, %.1f MB\n", label, raw.size(), bytes / 1e6);
    std::printf("  %-14s %10s %12s %12s\n", "coder", "size", "comp MB/s", "decomp MB/s");

    for (int order = 0; order < 2; order++) {
        std::vector<std::string> comp(raw.size());
        double c = rate(raw, rounds, [&](size_t i) {
            unsigned n;
            unsigned char* p =
                rans_compress(reinterpret_cast<const unsigned char*>(raw[i].data()), raw[i].size(), &n, order);
            comp[i].assign(reinterpret_cast<char*>(p), n);
            std::free(p);
        });
        double d = rate(raw, rounds, [&](size_t i) {
            unsigned n;
            unsigned char* p =
                rans_uncompress(reinterpret_cast<const unsigned char*>(comp[i].data()), comp[i].size(), &n);
            if (!p || n != raw[i].size() || std::memcmp(p, raw[i].data(), n) != 0) {
                std::fprintf(stderr, "rANS round trip failed\n");
                std::exit(1);
            }
            std::free(p);
        });
        size_t total = 0;
        for (const auto& s : comp)
            total += s.size();
        std::printf("  %-14s %10zu %12.1f %12.1f\n", order ? "rANS order 1" : "rANS order 0", total, c, d);
    }

    std::vector<std::string> comp(raw.size());
    std::vector<unsigned char> out;
    double c = rate(raw, rounds, [&](size_t i) {
        uLongf n = compressBound(raw[i].size()) + 32;
        out.resize(n);
        z_stream s{};
        deflateInit2(&s, 5, Z_DEFLATED, 15 + 16, 9, Z_FILTERED);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw[i].data()));
        s.avail_in = raw[i].size();
        s.next_out = out.data();
        s.avail_out = n;
        deflate(&s, Z_FINISH);
        comp[i].assign(reinterpret_cast<char*>(out.data()), s.total_out);
        deflateEnd(&s);
    });
    double d = rate(raw, rounds, [&](size_t i) {
        out.resize(raw[i].size() + 1);
        z_stream s{};
        inflateInit2(&s, 15 + 32);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(comp[i].data()));
        s.avail_in = comp[i].size();
        s.next_out = out.data();
        s.avail_out = out.size();
        if (inflate(&s, Z_FINISH) != Z_STREAM_END || s.total_out != raw[i].size()) {
            std::fprintf(stderr, "zlib round trip failed\n");
            std::exit(1);
        }
        inflateEnd(&s);
    });
    size_t total = 0;
    for (const auto& s : comp)
        total += s.size();
    std::printf("  %-14s %10zu %12.1f %12.1f\n", "zlib level 5", total, c, d);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: rans_bench CRAM LISTING QS_ID RN_ID [CONTAINERS] [ROUNDS]\n");
        return 2;
    }
    int containers = argc > 5 ? std::atoi(argv[5]) : 40;
    int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
    std::vector<std::string> qs, rn;
    for (RawBlock& b : readRawBlocks(argv[1], argv[2], 768, containers)) {
        if (b.contentId == std::atoi(argv[3]))
            qs.push_back(std::move(b.bytes));
        else if (b.contentId == std::atoi(argv[4]))
            rn.push_back(std::move(b.bytes));
    }
    bench("quality blocks (QS)", qs, rounds);
    bench("read-name blocks (RN)", rn, rounds);
    return 0;
}
