// Reference fetches: a worker walking every contig in 1000-base steps, and
// random 150-base spans, timed over a FASTA given on the command line; and
// the opening of the reader (index loaded, every contig's header line
// checked against its offset), the median of five.
// Usage: fahandle_bench REF.fa (with REF.fa.fai)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ref.fa\n", argv[0]);
        return 1;
    }
    typedef std::chrono::steady_clock Clock;
    std::vector<double> opens;
    for (int k = 0; k < 5; ++k) {
        auto t = Clock::now();
        FAHandle once(argv[1]);
        opens.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    std::sort(opens.begin(), opens.end());
    FAHandle ref(argv[1]);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    ref.getContigs(contigs, index);
    std::vector<char> buf(4096);
    printf("open:   %zu contigs in %.3f s\n", contigs.size(), opens[2]);

    auto t0 = Clock::now();
    uint64_t bases = 0, sum = 0;
    for (const Contig& c : contigs)
        for (uint32_t p = 0; p < c.length; p += 1000) {
            int n = ref.fetch(c.name, p, p + 1000, buf.data());
            bases += static_cast<uint64_t>(n);
            sum += static_cast<unsigned char>(buf[0]);
        }
    double walk = std::chrono::duration<double>(Clock::now() - t0).count();

    std::mt19937 rng(1);
    const int spans = 200000;
    t0 = Clock::now();
    for (int i = 0; i < spans; ++i) {
        const Contig& c = contigs[rng() % contigs.size()];
        uint32_t p = static_cast<uint32_t>(rng() % c.length);
        sum += static_cast<unsigned char>(ref.fetch(c.name, p, p + 150, buf.data()));
    }
    double random = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("walk:   %.1f Mbases in %.3f s = %.0f Mbases/s\n", bases / 1e6, walk, bases / 1e6 / walk);
    printf("random: %d fetches of 150 in %.3f s = %.2f us/fetch (%lu)\n", spans, random, random / spans * 1e6,
           static_cast<unsigned long>(sum % 10));
    return 0;
}
