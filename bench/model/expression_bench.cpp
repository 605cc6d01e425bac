// Feature expressions over a VCF: compile time of an expression list, and
// evaluation of every line in place (the training collector's form) with its
// allocations counted after the first line. bench/model/run.sh runs it
// against bcftools query and awk on the same file.
//
//   expression_bench FILE.vcf EXPRESSIONS_FILE [REPEAT]
//
// Prints the compile time per list, the evaluation wall time (median of
// REPEAT passes over the file, each parsing the lines from a fresh copy of
// the text), the allocations made after the first line, and a checksum of
// the finite values.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "algo/model/ml/variantexpression.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

namespace {

std::atomic<long> allocations{0};

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void* operator new(size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: expression_bench FILE.vcf EXPRESSIONS_FILE [REPEAT]\n");
        return 2;
    }
    int repeat = argc > 3 ? std::atoi(argv[3]) : 3;
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream listFile(argv[2]);
    std::vector<std::string> expressions;
    for (std::string line; std::getline(listFile, line);)
        if (!line.empty())
            expressions.push_back(line);
    VCFHeader header;
    size_t bodyStart = header.parse(text.data(), text.size());

    const int compiles = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < compiles; ++i)
        VariantExpression compiled(header, expressions);
    double compileMs = seconds(t0) * 1000 / compiles;
    VariantExpression compiled(header, expressions);

    std::vector<char> work(text.size() + 1);
    std::vector<double> passes;
    std::vector<double> out;
    long afterFirst = 0, lines = 0;
    double checksum = 0;
    for (int r = 0; r < repeat; ++r) {
        std::memcpy(work.data(), text.data(), text.size());
        work[text.size()] = 0;
        lines = 0;
        checksum = 0;
        long atFirst = 0;
        auto start = std::chrono::steady_clock::now();
        for (char* p = work.data() + bodyStart; *p;) {
            char* nl = std::strchr(p, '\n');
            if (nl)
                *nl = 0;
            VCFLine line;
            if (line.parse(p) == 0) {
                compiled.evaluator->evaluate(line, out);
                for (double v : out)
                    if (std::isfinite(v))
                        checksum += v;
                if (++lines == 1)
                    atFirst = allocations.load();
            }
            if (!nl)
                break;
            p = nl + 1;
        }
        double wall = seconds(start);
        afterFirst = allocations.load() - atFirst;
        passes.push_back(wall);
    }
    std::sort(passes.begin(), passes.end());
    std::printf("expressions\t%zu\nlines\t%ld\ncompile_ms_per_list\t%.3f\nevaluate_wall_s\t%.3f\n"
                "allocations_after_first_line\t%ld\nchecksum\t%.6g\n",
                expressions.size(), lines, compileMs, passes[passes.size() / 2], afterFirst, checksum);
    return afterFirst == 0 ? 0 : 1;
}
