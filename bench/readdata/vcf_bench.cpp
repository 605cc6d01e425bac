// VCF text throughput, in one run against bcftools on the same lines:
//   VCFRecord filled and printed (a caller's per-site work), with the count
//   of heap allocations per record once the record is warm (should be 0);
//   VCFLine parse plus a walk of INFO and one sample's FORMAT values;
//   the printed file copied line by line and indexed (writeIndexedVcf, the
//   median of three runs);
//   bcftools view -Ov over the printed file (its parse and print).
// Speeds are records per second. Never run by CI.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfindexcopy.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfrecord.h"

static long allocations = 0;
void* operator new(size_t n)
{
    ++allocations;
    if (void* p = std::malloc(n ? n : 1))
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

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the text as a writer's buffer would, without touching a file; keeps
// it only when asked (the timed pass just counts bytes).
struct MemorySink : IOHandle {
    std::string text;
    bool keep = false;
    size_t bytes = 0;
    MemorySink() : IOHandle(true) {}
    IOHandle* dup() override { return nullptr; }
    IOHandle* openNew(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t write(const void* b, size_t n) override
    {
        bytes += n;
        if (keep)
            text.append(static_cast<const char*>(b), n);
        return static_cast<ssize_t>(n);
    }
    int64 seek(int64, int) override { return -1; }
    ssize_t read_until(void*, size_t, char) override { return -1; }
    int flush() override { return 0; }
};

}  // namespace

int main(int argc, char** argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
    VCFHeader header;
    header.addItem("contig", "1", "length", "250000000", static_cast<const char*>(nullptr));
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("QD", "1", "Float", "\"Quality by depth\"");
    header.addInfo("MQRankSum", "1", "Float", "\"Rank sum\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP\"");
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"})
        header.addStandardFormat(id);
    for (const char* s : {"S1", "S2", "S3"})
        header.addSample(s);

    static const char reference[] = "ACGTTGCAACGTACGTTTGACCA";
    MemorySink sink;
    VCFRecord r;
    long warmAllocations = 0;
    double t0 = 0, printSeconds = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 is timed; pass 1 keeps the text for the readers.
        sink.keep = pass == 1;
        if (sink.keep)
            header.write(&sink);
        t0 = now();
        for (int i = 0; i < records; ++i) {
            if (i == 100 && pass == 0)
                warmAllocations = allocations;
            r.clear();
            r.chrom = "1";
            r.pos = static_cast<uint32_t>(1000 + i * 10);
            r.ref = Allele(reference + i % 16, 2);
            r.alts.push_back(Allele("T", 1, 1));
            if (i % 4 == 0)
                r.alts.push_back(NonRefAllele);
            r.qual = 30.5 + i % 1000;
            r.addInfoInt("DP", 30 + i % 50);
            r.addInfoDouble("QD", 12.25);
            r.addInfo("MQRankSum", "%.3f", -0.5);
            r.setInfoFlag("DB", i % 3 == 0);
            for (const std::string& s : header.samples) {
                r.addFormat(s.c_str(), "GT", "%s", "0/1");
                r.addFormatInt(s.c_str(), "AD", 12);
                r.addFormatInt(s.c_str(), "AD", 9);
                r.addFormatInt(s.c_str(), "DP", 21);
                r.addFormatInt(s.c_str(), "GQ", 99);
                for (int pl : {300, 0, 400})
                    r.addFormatInt(s.c_str(), "PL", pl);
            }
            r.print(&sink, header.samples);
        }
        if (pass == 0) {
            printSeconds = now() - t0;
            warmAllocations = allocations - warmAllocations;
        }
    }
    long perRecord = warmAllocations;
    std::printf("VCFRecord fill+print: %.0f records/s, %ld allocations after warm-up over %d records\n",
                records / printSeconds, perRecord, records - 100);

    std::string& text = sink.text;
    size_t headerEnd = text.find("\n#CHROM");
    headerEnd = text.find('\n', headerEnd + 1) + 1;
    std::vector<char> lines(text.begin() + static_cast<long>(headerEnd), text.end());
    lines.push_back(0);
    long sum = 0;
    t0 = now();
    for (char* p = lines.data(); *p;) {
        char* newline = std::strchr(p, '\n');
        *newline = 0;
        VCFLine line;
        line.parse(p);
        for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next())
            sum += it.keyLength;
        for (VCFFieldIterator it(&line, 1); it.index >= 0; it.next())
            sum += it.valueLength;
        p = newline + 1;
    }
    double lineSeconds = now() - t0;
    std::printf("VCFLine parse+walk:   %.0f records/s (checksum %ld)\n", records / lineSeconds, sum);

    const char* path = "/tmp/tv_vcf_bench.vcf";
    FILE* f = std::fopen(path, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    const char* copy = "/tmp/tv_vcf_bench_copy.vcf";
    std::vector<double> copySeconds;
    for (int run = 0; run < 3; ++run) {
        t0 = now();
        writeIndexedVcf(path, copy, nullptr);
        copySeconds.push_back(now() - t0);
    }
    std::sort(copySeconds.begin(), copySeconds.end());
    std::printf("VCF copy+index:       %.0f lines/s\n", records / copySeconds[1]);
    std::remove(copy);
    std::remove((std::string(copy) + ".idx").c_str());
    t0 = now();
    if (std::system("bcftools view -Ov -o /dev/null /tmp/tv_vcf_bench.vcf") == 0)
        std::printf("bcftools view -Ov:    %.0f records/s\n", records / (now() - t0));
    std::remove(path);
    return 0;
}
