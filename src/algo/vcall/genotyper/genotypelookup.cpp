/*
 * Precomputes log10 likelihoods of sequenced bases for every genotype over A, C, G and T at one
 * ploidy. init lists the genotypes, allocates one block and fills a row per quality and base; for
 * ploidy 2 it also fills rows for pairs of reads of one fragment, split over threads. Both kinds
 * of row sum over the fragment's possible base, then fillRow turns the four per-allele likelihoods
 * into one value per genotype.
 */
#include "algo/vcall/genotyper/genotypelookup.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "algo/vcalgo/site/genotypeindex.h"
#include "base/numeric.h"

namespace {

constexpr GenotyperBaseCodes makeBaseCodes()
{
    GenotyperBaseCodes t{};
    // Everything but upper-case A, C, G and T, so also N and lower case, keeps code 4.
    for (int i = 0; i < 256; ++i)
        t.code[i] = 4;
    t.code[static_cast<unsigned char>('A')] = 0;
    t.code[static_cast<unsigned char>('C')] = 1;
    t.code[static_cast<unsigned char>('G')] = 2;
    t.code[static_cast<unsigned char>('T')] = 3;
    return t;
}

constexpr double kLibraryError = 1e-4;

// Copy counts of every genotype over A, C, G, T in PL order.
std::vector<std::vector<int>> genotypeCounts(int ploidy)
{
    std::vector<std::vector<int>> out;
    std::vector<int> c(4);
    firstGenotype(ploidy, c);
    do
        out.push_back(c);
    while (nextGenotype(c));
    return out;
}

// What one read of base b at quality q says about the fragment's base l.
double readTerm(int q, int b, int l)
{
    const double eps = std::pow(10.0, -q / 10.0);
    // At q = 30, eps is 0.001: a match gives log10(0.999), and each of the three mismatches -3 -
    // 0.477 = -3.477.
    return l == b ? std::log10(1 - eps) : -q / 10.0 - std::log10(3.0);
}

// The library-error term of a true base k sequenced as base l.
double libraryTerm(int ploidy, int k, int l)
{
    if (ploidy == 2)
        return l == k ? std::log10(1 - kLibraryError) : std::log10(kLibraryError / 3);
    // Minus infinity becomes 0 after pow, so at other ploidies only l == k contributes.
    return l == k ? 0 : -std::numeric_limits<double>::infinity();
}

void fillRow(double* row, const double H[4], const std::vector<std::vector<int>>& counts, double log10P, int stride)
{
    for (size_t g = 0; g < counts.size(); ++g) {
        double s = 0;
        for (int a = 0; a < 4; ++a)
            s += counts[g][a] * H[a];
        // Dividing by the ploidy averages over the allele copies: a diploid genotype with H of
        // 0.999 and 0.0003 gets log10(0.49965), about -0.301.
        row[g] = std::log10(s) - log10P;
    }
    for (size_t g = counts.size(); g < static_cast<size_t>(stride); ++g)
        row[g] = 0;
}

}  // namespace

// Constant-initialised: usable from any static constructor.
const GenotyperBaseCodes kGenotyperBaseCodes = makeBaseCodes();

GenotypeLookup::~GenotypeLookup()
{
    release();
}

void GenotypeLookup::release()
{
    std::free(table_);
    // pairs_ points into the block of table_, so it is cleared but not freed.
    table_ = pairs_ = nullptr;
}

// Must mirror the sizes in init; computing in double keeps a large ploidy from overflowing. Ploidy
// 2 gives 5 * 4 * 3 / 6 = 10 genotypes.
double GenotypeLookup::tableBytes(int ploidy)
{
    double g = static_cast<double>(ploidy + 3) * (ploidy + 2) * (ploidy + 1) / 6;
    double stride = ploidy == 0 ? 2 : std::ceil(g / 2) * 2;
    double rows = 1024 + (ploidy == 2 ? 16.0 * kStoredPairQuals * kStoredPairQuals : 0);
    return rows * stride * sizeof(double);
}

void GenotypeLookup::init(int p, int minQual, int threads)
{
    release();
    ploidy = p;
    minBaseQual = minQual;
    counts_ = genotypeCounts(p);
    genotypes = static_cast<int>(counts_.size());
    // An even number of doubles keeps each row on a 16-byte boundary: 35 genotypes take a stride
    // of 36.
    stride = p == 0 ? 2 : (genotypes + 1) / 2 * 2;
    const size_t singleRows = 1024, pairRows = p == 2 ? 16 * kStoredPairQuals * kStoredPairQuals : 0;
    const size_t bytes = (singleRows + pairRows) * static_cast<size_t>(stride) * sizeof(double);
    table_ = static_cast<double*>(std::aligned_alloc(16, (bytes + 15) / 16 * 16));
    if (!table_)
        throw std::bad_alloc();
    pairs_ = pairRows ? table_ + singleRows * stride : nullptr;
    const double log10P = log10Cached(p);

    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            double H[4];
            for (int k = 0; k < 4; ++k) {
                H[k] = 0;
                for (int l = 0; l < 4; ++l)
                    H[k] += std::pow(10.0, libraryTerm(p, k, l) + readTerm(q, b, l));
            }
            fillRow(table_ + (static_cast<size_t>(q) * 4 + b) * stride, H, counts_, log10P, stride);
        }
    if (!pairs_)
        return;

    // Each thread fills whole rows of its own q1 values.
    auto fillPairs = [&](int first, int step) {
        for (int q1 = first; q1 < kStoredPairQuals; q1 += step)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2)
                    for (int q2 = 0; q2 < kStoredPairQuals; ++q2)
                        fillPairRow(q1, q2, b1, b2, storedPair(q1, q2, b1, b2));
    };
    // Worker t takes q1 = t, t + threads and so on, while the calling thread takes those from 0.
    threads = std::max(1, std::min(threads, 16));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(fillPairs, t, threads);
    fillPairs(0, threads);
    for (std::thread& t : pool)
        t.join();
}

// The fragment's base l read twice; a quality of 0 leaves that read out.
void GenotypeLookup::fillPairRow(int q1, int q2, int b1, int b2, double* row) const
{
    double H[4];
    for (int k = 0; k < 4; ++k) {
        H[k] = 0;
        for (int l = 0; l < 4; ++l) {
            double e1 = q1 == 0 ? 0 : readTerm(q1, b1, l);
            double e2 = q2 == 0 ? 0 : readTerm(q2, b2, l);
            // Both reads share one library term because they copy the same fragment base, so a
            // library error counts once.
            H[k] += std::pow(10.0, libraryTerm(ploidy, k, l) + e1 + e2);
        }
    }
    fillRow(row, H, counts_, log10Cached(2), stride);
}
