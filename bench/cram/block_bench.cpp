// Block compression with per-series method trials against one fixed
// method. The external blocks of a CRAM file's containers are compressed
// again as containers of 10 slices would be (one cram_metrics per content
// id and container), with a method set, beside gzip at the same level on
// the same blocks in the same run. Prints CPU seconds and bytes.

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "blockfile.h"
#include "readdata/cram/cram_io.h"

namespace {

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Compresses every block; trials when `set` is non-zero, else gzip only
// without metrics. Returns bytes out, and CPU seconds in *secs.
size_t run(const std::vector<RawBlock>& blocks, int set, int level, int slicesPerContainer, double* secs)
{
    cram_fd fd;
    fd.level = level;
    fd.version = 0x201;
    size_t total = 0;
    std::map<int, cram_metrics*> metrics;
    int group = -1;
    double t0 = cpuSeconds();
    for (const RawBlock& r : blocks) {
        if (r.container / slicesPerContainer != group) {
            for (auto& m : metrics)
                cram_free_metrics(m.second);
            metrics.clear();
            group = r.container / slicesPerContainer;
        }
        cram_block* b = cram_new_block(EXTERNAL, r.contentId);
        cram_block_append(b, r.bytes.data(), r.bytes.size());
        b->uncomp_size = b->comp_size = static_cast<int32>(r.bytes.size());
        cram_metrics*& m = metrics[r.contentId];
        if (set && !m)
            m = cram_new_metrics();
        if (cram_compress_block(&fd, b, set ? m : nullptr, set ? set : CRAM_METHOD_SET(GZIP), level) != 0) {
            std::fprintf(stderr, "compression failed\n");
            std::exit(1);
        }
        total += b->comp_size;
        cram_free_block(b);
    }
    *secs = cpuSeconds() - t0;
    for (auto& m : metrics)
        cram_free_metrics(m.second);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: block_bench CRAM CONTAINER_LISTING VERSION(768|513) [CONTAINERS]\n");
        return 2;
    }
    int maxContainers = argc > 4 ? std::atoi(argv[4]) : 40;
    std::vector<RawBlock> blocks = readRawBlocks(argv[1], argv[2], std::atoi(argv[3]), maxContainers);
    size_t raw = 0;
    for (const auto& b : blocks)
        raw += b.bytes.size();
    std::printf("%zu external blocks, %.1f MB raw, as 10-slice containers, level 5\n", blocks.size(), raw / 1e6);
    std::printf("  %-32s %12s %10s %8s %8s\n", "methods", "bytes", "cpu s", "x time", "x size");
    double gzSecs;
    size_t gz = run(blocks, 0, 5, 10, &gzSecs);
    std::printf("  %-32s %12zu %10.2f %8.2f %8.3f\n", "gzip only (no trials)", gz, gzSecs, 1.0, 1.0);
    struct Set {
        const char* name;
        int set;
    } sets[] = {
        {"GZIP_RLE+GZIP (2.1 default)", CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP)},
        {"+RANS0+RANS1 (3.0 default)",
         CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(RANS0) | CRAM_METHOD_SET(RANS1)},
        {"all six", CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(RANS0) |
                        CRAM_METHOD_SET(RANS1) | CRAM_METHOD_SET(BZIP2) | CRAM_METHOD_SET(LZMA)},
    };
    for (const Set& s : sets) {
        double secs;
        size_t n = run(blocks, s.set, 5, 10, &secs);
        std::printf("  %-32s %12zu %10.2f %8.2f %8.3f\n", s.name, n, secs, secs / gzSecs, double(n) / gz);
    }
    return 0;
}
