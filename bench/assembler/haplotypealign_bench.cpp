// Haplotype collection: sorted candidate lists of 17 to 128 haplotypes of
// 300-600 bases (1 to 3 random events on windows of a reference FASTA)
// aligned incrementally, against the same candidates aligned one by one, in
// one run. Both ways must accept the same haplotypes with the same CIGARs.
//
// Usage: haplotypealign_bench [ref.fa [windows per count, default 20]]
// (run.sh passes the medium kit's reference when it is there).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"

#include "algo/assembler/pathhaplotypes.h"
#include "readdata/reference/fahandle.h"

namespace {

std::string mutate(std::mt19937& rng, std::string s, int events)
{
    const char* acgt = "ACGT";
    for (int k = 0; k < events; ++k) {
        const size_t pos = 15 + rng() % (s.size() - 30);
        switch (rng() % 3) {
        case 0:
            s[pos] = acgt[(std::string(acgt).find(s[pos]) + 1 + rng() % 3) % 4];
            break;
        case 1:
            for (int i = 1 + rng() % 8; i > 0; --i)
                s.insert(s.begin() + pos, acgt[rng() % 4]);
            break;
        default:
            s.erase(pos, 1 + rng() % 8);
        }
    }
    return s;
}

struct Case {
    std::string window;
    std::vector<HaplotypeInfo> paths;
};

double runAll(const std::vector<Case>& cases, int threshold, HaplotypeAlignScratch& scratch, std::string* digest)
{
    const double t0 = threadSeconds();
    for (const Case& c : cases) {
        AssemblyResultSet out;
        const GenomeLoc loc{0, 0, static_cast<int32>(c.window.size()), "w"};
        addPathHaplotypes(c.paths, &out, loc, c.window.data(), static_cast<int>(c.window.size()), threshold, scratch);
        if (!digest)
            continue;
        // The set keeps insertion order, which differs between the two ways:
        // compare the accepted haplotypes as a sorted list.
        std::vector<std::string> lines;
        for (const Haplotype* h : out.haplotypes)
            lines.push_back(std::string(h->bases, h->len) + " " + cigarToString(h->cigar) + "\n");
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines)
            *digest += line;
    }
    return threadSeconds() - t0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* fasta = argc > 1 ? argv[1] : "../shared/bench/data-small/ref.fa";
    const int windows = argc > 2 ? atoi(argv[2]) : 20;
    FAHandle ref(fasta);
    const std::string contig = ref.table()->names.at(0);
    const uint32_t contigLen = ref.entry(contig.c_str())->length;
    std::mt19937 rng(17);
    printf("haplotype alignment, %d windows of 300-600 bases of %s:%s per count\n", windows, fasta, contig.c_str());
    printf("%10s %14s %14s %8s\n", "candidates", "one-by-one ms", "incremental ms", "ratio");
    bool same = true;
    for (int count : {17, 24, 32, 48, 64, 96, 128}) {
        std::vector<Case> cases;
        while ((int)cases.size() < windows) {
            const uint32_t len = 300 + rng() % 301;
            const uint32_t start = rng() % (contigLen - len);
            std::string window(len, 'N');
            if (ref.fetch(contig.c_str(), start, start + len, &window[0]) != (int)len ||
                window.find('N') != std::string::npos)
                continue;
            Case c;
            c.window = window;
            for (int i = 0; i < count; ++i) {
                HaplotypeInfo p;
                p.bases = mutate(rng, window, 1 + i % 3);
                c.paths.push_back(p);
            }
            cases.push_back(std::move(c));
        }
        HaplotypeAlignScratch scratch;
        std::string a, b;
        runAll(cases, 1 << 30, scratch, &a);
        runAll(cases, 0, scratch, &b);
        same = same && a == b;
        std::vector<double> single, incremental;
        for (int rep = 0; rep < 5; ++rep) {
            single.push_back(runAll(cases, 1 << 30, scratch, nullptr));
            incremental.push_back(runAll(cases, 0, scratch, nullptr));
        }
        std::sort(single.begin(), single.end());
        std::sort(incremental.begin(), incremental.end());
        printf("%10d %14.2f %14.2f %8.3f\n", count, single[2] * 1e3, incremental[2] * 1e3, incremental[2] / single[2]);
    }
    printf("outputs %s\n", same ? "equal" : "DIFFER");
    return same ? 0 : 1;
}
