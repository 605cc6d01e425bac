// Parse and rebuild of a SAM header with 50,000 @SQ lines by the CRAM
// layer's header model, beside the floor: a plain split of the same text
// into lines and tags (a fresh vector of views per round), in the same run.
// Prints the median of the rounds in milliseconds and checks that the
// rebuilt text equals the input.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/cram/cram_samheader.h"

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t splitTags(const std::string& text, std::vector<std::string_view>& tags)
{
    tags.clear();
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* e = p;
        while (e < end && *e != '\n') {
            const char* f = e;
            while (f < end && *f != '\t' && *f != '\n')
                f++;
            tags.emplace_back(e, size_t(f - e));
            e = f < end && *f == '\t' ? f + 1 : f;
        }
        lines++;
        p = e + 1;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    int nsq = argc > 1 ? std::atoi(argv[1]) : 50000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
    for (int i = 0; i < nsq; i++)
        text += "@SQ\tSN:contig_" + std::to_string(i) + "\tLN:" + std::to_string(100000 + 7 * i) +
                "\tM5:0123456789abcdef0123456789abcdef\tUR:file:/data/ref.fa\n";
    text += "@PG\tID:p\tPN:prog\n";

    std::vector<double> floorMs, modelMs;
    size_t check = 0;
    for (int r = 0; r < rounds; r++) {
        double t0 = nowMs();
        std::vector<std::string_view> tags;
        check += splitTags(text, tags);
        double t1 = nowMs();
        cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
        if (!h || cram_sam_header_rebuild(h) != 0) {
            std::fprintf(stderr, "parse or rebuild failed\n");
            return 1;
        }
        double t2 = nowMs();
        if (std::string(cram_sam_header_text(h), cram_sam_header_length(h)) != text) {
            std::fprintf(stderr, "rebuilt text differs from the input\n");
            return 1;
        }
        cram_sam_header_release(h);
        floorMs.push_back(t1 - t0);
        modelMs.push_back(t2 - t1);
    }
    double f = median(floorMs), m = median(modelMs);
    std::printf("header: %d @SQ lines, %zu bytes, %zu lines split per round\n", nsq, text.size(),
                check / size_t(rounds));
    std::printf("split into lines and tags (floor): %.2f ms\n", f);
    std::printf("parse + rebuild:                   %.2f ms  (%.2fx the floor)\n", m, m / f);
    return 0;
}
