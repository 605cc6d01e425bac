// Feature expressions over a VCF: compile time of an expression list, and
// evaluation of every line in place (the training collector's form) with its
// allocations counted after the first line. bench/model/run.sh runs it
// against bcftools query and awk on the same file.
//
//   expression_bench FILE.vcf EXPRESSIONS_FILE [REPEAT]
//
// Prints the compile time per list, the evaluation wall time (median of
// REPEAT passes over the file, each reading it through one 4 MiB block and
// splitting its lines in place), the allocations made after the first line,
// and a checksum of the finite values.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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
    std::ifstream listFile(argv[2]);
    std::vector<std::string> expressions;
    for (std::string line; std::getline(listFile, line);)
        if (!line.empty())
            expressions.push_back(line);
    // The header: the lines up to the first that does not begin with "#".
    std::string headerText;
    {
        std::ifstream in(argv[1], std::ios::binary);
        for (std::string line; in.peek() == '#' && std::getline(in, line);)
            headerText += line + "\n";
    }
    VCFHeader header;
    const size_t bodyStart = header.parse(headerText.data(), headerText.size());

    const int compiles = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < compiles; ++i)
        VariantExpression compiled(header, expressions);
    double compileMs = seconds(t0) * 1000 / compiles;
    VariantExpression compiled(header, expressions);

    // Each pass streams the body through one block, as a reader would: the
    // lines are split in place and every whole line evaluated.
    const size_t blockSize = 4u << 20;
    std::unique_ptr<char[]> block(new char[blockSize + 1]);
    std::vector<double> passes;
    std::vector<double> out;
    long afterFirst = 0, lines = 0;
    double checksum = 0;
    for (int r = 0; r < repeat; ++r) {
        lines = 0;
        checksum = 0;
        long atFirst = 0;
        auto start = std::chrono::steady_clock::now();
        FILE* in = std::fopen(argv[1], "rb");
        if (!in || std::fseek(in, static_cast<long>(bodyStart), SEEK_SET) != 0) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 2;
        }
        size_t held = 0;
        for (;;) {
            size_t got = std::fread(block.get() + held, 1, blockSize - held, in);
            held += got;
            if (held == 0)
                break;
            block[held] = 0;
            char* p = block.get();
            char* stop = block.get() + held;
            for (;;) {
                char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
                if (!nl && got > 0 && p != block.get())
                    break;  // a cut line: kept for the next block
                if (nl)
                    *nl = 0;
                VCFLine line;
                if (p < stop && line.parse(p) == 0) {
                    compiled.evaluator->evaluate(line, out);
                    for (double v : out)
                        if (std::isfinite(v))
                            checksum += v;
                    if (++lines == 1)
                        atFirst = allocations.load();
                }
                p = nl ? nl + 1 : stop;
                if (p >= stop)
                    break;
            }
            held = static_cast<size_t>(stop - p);
            std::memmove(block.get(), p, held);
            if (got == 0)
                break;
        }
        std::fclose(in);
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
