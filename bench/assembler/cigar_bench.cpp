// Cost of putting realigned reads back on the reference: composeCigars and
// leftAlignCigarSequentially over pairs of 150-base reads on 400-base
// haplotypes with 0-3 events, beside the pair-HMM likelihoods of the same
// pairs (the engine the processor selects; AVX where available) in one run.
// The CIGAR work runs over every pair; the pair-HMM over every pair of the
// first `hmm pairs` (it is ~1000x slower) and is compared per pair. Heap
// allocations inside the CIGAR loop are counted after one warm-up pass.
//
// Usage: cigar_bench [pairs, default 1000000] [hmm pairs, default 50000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#define TV_BENCH_COUNT_NEW
#include "benchutil.h"

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmenginefactory.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "readdata/bam/bamrecord.h"

namespace {

// A sequence derived from base[from, to) with `events` random changes, and
// its CIGAR against base from `from`.
void mutate(std::mt19937& rng, const std::string& base, size_t from, size_t to, int events, std::string& seq,
            Cigar& cigar)
{
    seq.clear();
    cigar.clear();
    std::vector<size_t> at;
    for (int e = 0; e < events; ++e)
        at.push_back(from + 10 + rng() % (to - from - 30));
    std::sort(at.begin(), at.end());
    size_t next = 0;
    for (size_t i = from; i < to;) {
        if (next < at.size() && i >= at[next]) {
            ++next;
            const int n = 1 + rng() % 4;
            switch (rng() % 3) {
            case 0:
                seq += base[i] == 'A' ? 'C' : 'A';
                cigarAdd(cigar, 1, CIGAR_MATCH);
                ++i;
                break;
            case 1:
                for (int k = 0; k < n; ++k)
                    seq += "ACGT"[rng() % 4];
                cigarAdd(cigar, n, CIGAR_INS);
                break;
            default:
                i = std::min(to - 1, i + n);
                cigarAdd(cigar, n, CIGAR_DEL);
                break;
            }
        }
        seq += base[i++];
        cigarAdd(cigar, 1, CIGAR_MATCH);
    }
}

struct Pair {
    int hap;
    int hapOffset;
    std::string read;
    Cigar readCigar;
};

struct Hap {
    std::string bases;
    Cigar cigar;
};

}  // namespace

int main(int argc, char** argv)
{
    const long nPairs = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long nHmm = std::min(nPairs, argc > 2 ? std::atol(argv[2]) : 50000L);
    const int kReadsPerHap = 250;
    std::mt19937 rng(17);
    std::string ref(600, 'A');
    for (char& c : ref)
        c = "ACGT"[rng() % 4];

    std::vector<Hap> haps;
    std::vector<Pair> pairs;
    pairs.reserve(nPairs);
    while (static_cast<long>(pairs.size()) < nPairs) {
        Hap h;
        const size_t start = rng() % 100;
        mutate(rng, ref, start, start + 400, rng() % 4, h.bases, h.cigar);
        haps.push_back(h);
        for (int r = 0; r < kReadsPerHap && static_cast<long>(pairs.size()) < nPairs; ++r) {
            Pair p;
            p.hap = static_cast<int>(haps.size() - 1);
            p.hapOffset = rng() % (h.bases.size() - 160);
            mutate(rng, h.bases, p.hapOffset, p.hapOffset + 150, rng() % 2, p.read, p.readCigar);
            pairs.push_back(std::move(p));
        }
    }
    std::vector<size_t> hapStart(haps.size());
    for (size_t i = 0; i < haps.size(); ++i)
        hapStart[i] = 0;  // every haplotype CIGAR is read from its own start below

    // The CIGAR work.
    Cigar out;
    out.reserve(64);
    long checksum = 0;
    auto cigarPass = [&]() {
        for (const Pair& p : pairs) {
            const Hap& h = haps[p.hap];
            out.clear();
            const int32 refOffset = composeCigars(p.readCigar, h.cigar, out, p.hapOffset);
            leftAlignCigarSequentially(out, ref.data(), ref.size(), p.read.data(), p.read.size(), refOffset, 0, out);
            checksum += refOffset + static_cast<long>(out.size());
        }
    };
    cigarPass();  // warm-up: per-thread scratch grows once
    const long allocBefore = heapAllocations().load();
    const double c0 = threadSeconds();
    cigarPass();
    const double cigarSecs = threadSeconds() - c0;
    const long cigarAllocs = heapAllocations().load() - allocBefore;

    // The pair-HMM over the first nHmm pairs, one chunk per haplotype.
    PairHMM hmm(45, 10);
    std::string quals(150, 30);
    std::vector<PairHMMRead> reads;
    std::vector<PairHMMHaplotype> one(1);
    std::vector<double> matrix(kReadsPerHap);
    double sink = 0;
    const double h0 = threadSeconds();
    for (long i = 0; i < nHmm;) {
        const int hap = pairs[i].hap;
        reads.clear();
        for (; i < nHmm && pairs[i].hap == hap; ++i) {
            PairHMMRead r;
            r.bases = pairs[i].read.data();
            r.length = static_cast<int>(pairs[i].read.size());
            r.quals = quals.data();
            reads.push_back(r);
        }
        one[0].bases = haps[hap].bases.data();
        one[0].length = static_cast<int>(haps[hap].bases.size());
        std::fill(matrix.begin(), matrix.end(), 0.0);
        computeLikelihoodChunk(&hmm, reads, one, matrix.data(), 0, reads.size(), 0);
        for (size_t k = 0; k < reads.size(); ++k)
            sink += matrix[k];
    }
    const double hmmSecs = threadSeconds() - h0;

    const double cigarPer = cigarSecs / nPairs, hmmPer = hmmSecs / nHmm;
    std::printf("pairs %ld (pair-HMM over %ld), pair-HMM engine %s\n", nPairs, nHmm, defaultPairHMMEngineName());
    std::printf("%-36s %12s %14s\n", "work", "seconds", "ns per pair");
    std::printf("%-36s %12.4f %14.1f\n", "composeCigars + leftAlign", cigarSecs, cigarPer * 1e9);
    std::printf("%-36s %12.4f %14.1f\n", "pair-HMM computeLikelihoodChunk", hmmSecs, hmmPer * 1e9);
    std::printf("CIGAR / pair-HMM time per pair: %.5f (goal <= 0.01)\n", cigarPer / hmmPer);
    std::printf("heap allocations in the timed CIGAR pass: %ld (%.4f per pair)\n", cigarAllocs,
                double(cigarAllocs) / nPairs);
    std::printf("(checksum %ld %g)\n", checksum, sink);
    return 0;
}
