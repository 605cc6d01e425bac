// Walk of a CRAM file's container, compression and slice headers (data
// blocks skipped by their landmarks), beside a plain read of the same
// file's bytes in the same run. Prints the median of the rounds, headers
// parsed per second, and the heap allocations of one walk per container
// (malloc, calloc and realloc are counted). Checks its own output: the
// slice count is printed for run.sh to compare with the .crai.
//   headerwalk_bench FILE.cram [ROUNDS]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"

namespace {

// Bumped by the malloc family defined below, on any thread; main reads the difference across one
// walk, so relaxed increments are enough.
std::atomic<long> allocations{0};

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes its own copy, so sorting leaves the caller's rounds in order. Seven rounds give v[3]; an
// even count gives the upper of the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Touches one byte in every 4096 and returns the sum, which main prints, so the data read is
// really used. A file that cannot be opened gives 0. The static buffer keeps 1 MiB off the stack.
unsigned long plainRead(const char* path)
{
    FILE* fp = std::fopen(path, "rb");
    if (!fp)
        return 0;
    static char buf[1 << 20];
    unsigned long sum = 0;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0)
        for (size_t i = 0; i < n; i += 4096)
            sum += static_cast<unsigned char>(buf[i]);
    std::fclose(fp);
    return sum;
}

struct WalkCounts {
    long containers = 0;
    long slices = 0;
    long records = 0;
    // Stays false until a walk reaches the end of the file cleanly, so an early return already
    // reports failure.
    bool ok = false;
};

WalkCounts walk(const char* path)
{
    WalkCounts w;
    cram_fd fd;
    fd.fp = std::fopen(path, "rb");
    if (!fd.fp)
        return w;
    cram_file_def def;
    cram_sam_header* h = nullptr;
    // The file definition comes first in the stream and the SAM header follows it, so these two
    // reads must keep this order.
    if (cram_read_file_def(&fd, &def) == 0 && (h = cram_read_sam_header(&fd)) != nullptr) {
        bool ok = true;
        while (cram_container* c = cram_read_container(&fd)) {
            // Landmarks and length both count from this position. With file_pos 1000, offset 30, a
            // landmark of 200 and length 5000, the slice header is at 1230 and the next container
            // at 6030.
            int64 body = c->file_pos + c->offset;
            c->comp_hdr_block = cram_read_block(&fd);
            ok = c->comp_hdr_block && (c->comp_hdr = cram_parse_compression_header(&fd, c->comp_hdr_block));
            for (int32 i = 0; ok && i < c->num_landmarks; i++) {
                // Jumping to each landmark passes over the data blocks of the slice before it.
                std::fseek(fd.fp, static_cast<long>(body + c->landmark[i]), SEEK_SET);
                cram_block* b = cram_read_block(&fd);
                cram_slice_header* sh = b ? cram_parse_slice_header(&fd, b) : nullptr;
                ok = sh != nullptr;
                if (sh)
                    w.records += sh->num_records;
                w.slices++;
                cram_free_slice_header(sh);
                cram_free_block(b);
            }
            w.containers++;
            // The next cram_read_container reads from the current position, so this seek must pass
            // the last slice's data, and it needs c->length before c is freed.
            std::fseek(fd.fp, static_cast<long>(body + c->length), SEEK_SET);
            cram_free_container(c);
            if (!ok)
                break;
        }
        // A null container ends the loop both at the end of the file and on a read error; eof and
        // err tell the two apart.
        w.ok = ok && fd.eof == 1 && fd.err == 0;
    }
    cram_sam_header_release(h);
    std::fclose(fd.fp);
    return w;
}

}  // namespace

// glibc's own entry points let the replacements below forward without calling themselves. Since
// the memory still comes from glibc, free needs no replacement.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: headerwalk_bench FILE.cram [ROUNDS]\n");
        return 2;
    }
    const char* path = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    std::vector<double> plain, walked;
    WalkCounts w;
    long allocs = 0;
    unsigned long sum = 0;
    for (int r = 0; r < rounds; r++) {
        double t0 = nowSeconds();
        sum += plainRead(path);
        double t1 = nowSeconds();
        // Taken after the plain read, so only the walk's allocations count, its fopen included.
        // Each round overwrites allocs, so the last round is the one reported.
        long before = allocations.load();
        w = walk(path);
        double t2 = nowSeconds();
        allocs = allocations.load() - before;
        plain.push_back(t1 - t0);
        walked.push_back(t2 - t1);
        if (!w.ok) {
            std::fprintf(stderr, "header walk of %s failed\n", path);
            return 1;
        }
    }
    double p = median(plain), h = median(walked);
    std::printf("containers %ld slices %ld records %ld (checksum %lu)\n", w.containers, w.slices, w.records, sum);
    std::printf("plain read   %.4f s\n", p);
    // The rate counts one header per container and one per slice; compression headers are parsed
    // in the timed walk but not added to the count.
    std::printf("header walk  %.4f s: %.0f headers/s, %.3f x the plain read\n", h, (w.containers + w.slices) / h,
                h / p);
    std::printf("heap allocations per container in one walk: %.1f\n",
                static_cast<double>(allocs) / static_cast<double>(std::max(1L, w.containers)));
    return 0;
}
