// BGZF throughput against bgzip on the same data, in one run:
//   deflate and inflate on one thread, against bgzip -l 6 and bgzip -d;
//   inflate against libdeflate's raw speed over the same blocks in memory;
//   the share of CRC-32 checking in inflate time, on every folding route the
//   processor has;
//   compression with an 8-thread pool against bgzip -@8.
// A BGZF input (a BAM file, say) is decompressed to make the data, and the
// CRC share is measured on its own blocks; `--crc-only FILE` measures only
// that. Speeds are uncompressed MB/s. Never run by CI.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <random>
#include <string>
#include <vector>

#include "base/coop/threadcoop.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/crc32.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string readFile(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Tab-separated lines in the manner of genomic text.
std::string makeText(size_t n)
{
    std::mt19937 rng(1);
    std::string s;
    s.reserve(n + 200);
    const char* bases = "ACGT";
    for (long line = 0; s.size() < n; ++line) {
        s += "chr" + std::to_string(1 + rng() % 22) + "\t" + std::to_string(100000 + line * 37) + "\tread" +
             std::to_string(line) + "\t";
        for (int i = 0; i < 100; ++i)
            s += bases[rng() % 4];
        s += "\t";
        for (int i = 0; i < 100; ++i)
            s += static_cast<char>('5' + rng() % 10);
        s += "\n";
    }
    s.resize(n);
    return s;
}

double timeCommand(const std::string& cmd)
{
    double t = now();
    if (std::system(cmd.c_str()) != 0)
        fprintf(stderr, "failed: %s\n", cmd.c_str());
    return now() - t;
}

bool isBgzf(const std::string& s)
{
    return s.size() >= 18 && static_cast<uint8>(s[0]) == 0x1f && static_cast<uint8>(s[1]) == 0x8b && s[12] == 'B' &&
           s[13] == 'C';
}

std::string inflateWhole(const std::string& path)
{
    std::string data;
    BGZFHandle r;
    if (r.open(path.c_str(), "r") != 0)
        return data;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = r.read(buf.data(), buf.size())) > 0)
        data.append(buf.data(), static_cast<size_t>(n));
    return data;
}

// Raw libdeflate over the blocks of a BGZF file in memory, with the CRC
// check of each block timed apart; the best of three rounds, as MB/s of
// uncompressed data and the CRC's share of the inflate time.
double crcShare(const std::string& file, const char* route)
{
    std::vector<std::pair<size_t, size_t>> blocks;  // deflate data of each block
    for (size_t at = 0; at + 18 <= file.size();) {
        size_t size = (static_cast<uint8>(file[at + 16]) | static_cast<uint8>(file[at + 17]) << 8) + 1;
        blocks.emplace_back(at + 18, size - 26);
        at += size;
    }
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8> out(65536);
    double rawTime = 0, crcTime = 0, bytes = 0;
    uint32 sink = 0;
    for (int round = 0; round < 3; ++round) {
        double r0 = 0, c0 = 0, total = 0;
        for (auto& b : blocks) {
            size_t got = 0;
            double a = now();
            libdeflate_deflate_decompress(d, file.data() + b.first, b.second, out.data(), out.size(), &got);
            double m = now();
            sink ^= fast_crc32(0, out.data(), static_cast<uint32>(got));
            double e = now();
            r0 += m - a;
            c0 += e - m;
            total += static_cast<double>(got);
        }
        if (round == 0 || r0 + c0 < rawTime + crcTime) {
            rawTime = r0;
            crcTime = c0;
            bytes = total;
        }
    }
    libdeflate_free_decompressor(d);
    printf("%-34s %9.1f MB/s\n", "libdeflate raw inflate (memory)", bytes / 1e6 / rawTime);
    printf("CRC-32 check, %-20s %9.1f MB/s   %.1f %% of raw inflate time (%x)\n", route, bytes / 1e6 / crcTime,
           100.0 * crcTime / rawTime, sink & 1);
    return bytes / 1e6 / rawTime;
}

// The share on each route the processor has, the widest first; returns the
// raw inflate speed.
double crcShares(const std::string& file)
{
    bool wide = crcWideFoldEnabled;
    double raw = 0;
    if (wide)
        raw = crcShare(file, "512-bit folding");
    crcWideFoldEnabled = false;
    double narrow = crcShare(file, crcFoldEnabled ? "128-bit folding" : "word at a time");
    crcWideFoldEnabled = wide;
    return std::max(raw, narrow);
}

void row(const char* what, double mb, double ours, double peer, const char* peerName)
{
    printf("%-34s %9.1f MB/s   %-14s %9.1f MB/s   ratio %.2f\n", what, mb / ours, peerName, mb / peer, peer / ours);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = "/tmp/tv_bgzf_bench";
    std::system(("mkdir -p " + dir).c_str());
    std::string input = dir + "/input";
    std::string data, given;
    bool crcOnly = argc > 2 && strcmp(argv[1], "--crc-only") == 0;
    const char* path = crcOnly ? argv[2] : argc > 1 ? argv[1] : nullptr;
    if (path) {
        data = readFile(path);
        if (data.empty()) {
            fprintf(stderr, "Cannot read %s\n", path);
            return 1;
        }
        if (isBgzf(data)) {
            given.swap(data);
            if (crcOnly) {
                printf("input: %s, %.1f MB compressed\n", path, given.size() / 1e6);
                crcShares(given);
                return 0;
            }
            data = inflateWhole(path);
            if (data.empty()) {
                fprintf(stderr, "Cannot inflate %s\n", path);
                return 1;
            }
        } else if (crcOnly) {
            fprintf(stderr, "%s is not BGZF\n", path);
            return 1;
        }
    } else {
        data = makeText(200u << 20);
    }
    FILE* f = fopen(input.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    const double mb = data.size() / 1e6;
    printf("input: %.1f MB\n", mb);

    // Deflate, one thread.
    std::string ours = dir + "/ours.gz";
    double t = now();
    {
        BGZFHandle w;
        w.open(ours.c_str(), "w");
        w.write(data.data(), data.size());
        w.close();
    }
    double deflateOurs = now() - t;
    double deflatePeer = timeCommand("bgzip -l 6 -c " + input + " > " + dir + "/peer.gz");
    row("deflate level 6, 1 thread", mb, deflateOurs, deflatePeer, "bgzip -l 6");

    // Inflate, one thread.
    std::vector<char> buf(1 << 20);
    t = now();
    {
        BGZFHandle r;
        r.open(ours.c_str(), "r");
        while (r.read(buf.data(), buf.size()) > 0) {
        }
    }
    double inflateOurs = now() - t;
    double inflatePeer = timeCommand("bgzip -dc " + ours + " > /dev/null");
    row("inflate, 1 thread", mb, inflateOurs, inflatePeer, "bgzip -d");

    // Raw libdeflate over the same blocks in memory (the input's own when it
    // is BGZF), and the CRC share.
    std::string file = readFile(ours);
    double raw = crcShares(given.empty() ? file : given);
    printf("%-34s ours reach %.0f %% of raw libdeflate\n", "inflate, 1 thread", 100.0 * mb / inflateOurs / raw);

    // Compression with an 8-thread pool.
    thread_coop pool;
    for (int i = 0; i < 8; ++i)
        pool.startThread([] {});
    t = now();
    {
        BGZFHandle w;
        w.open((dir + "/ours8.gz").c_str(), "w");
        w.setThreads(&pool);
        w.write(data.data(), data.size());
        w.close();
    }
    double pooled = now() - t;
    pool.join();
    double peer8 = timeCommand("bgzip -@8 -l 6 -c " + input + " > " + dir + "/peer8.gz");
    row("deflate level 6, 8 threads", mb, pooled, peer8, "bgzip -@8");
    bool same = readFile(dir + "/ours8.gz") == file;
    printf("pool output %s in-line output\n", same ? "equals" : "DIFFERS FROM");
    printf("compressed: ours %zu bytes, bgzip %zu bytes\n", file.size(), readFile(dir + "/peer.gz").size());
    std::system(("rm -rf " + dir).c_str());
    return same ? 0 : 1;
}
