#ifndef ALGO_VCALL_GENOTYPER_GENOTYPELOOKUP_H
#define ALGO_VCALL_GENOTYPER_GENOTYPELOOKUP_H

// The Genotyper's pileup likelihood tables: one row of genotype log10
// likelihoods over A, C, G, T (VCF PL order) for every (quality, observed
// base), and for diploid samples for every pair of overlapping mate bases
// read from one fragment. Built once by the algorithm before the workers
// start, then read by every engine at once; rows are 16-byte aligned and
// `stride` doubles apart (the genotype count rounded up to even, the odd last
// entry 0), so adding a row runs two doubles at a time.
//
// The pair rows are stored for the qualities a SAM text can carry (0-93);
// a pair with a higher quality, which only a binary record can hold, has its
// row computed into the caller's scratch by the same arithmetic. Stored for
// every quality up to 255 they took 80 MiB, most of a run's memory, for rows
// no aligner writes.

#include <cstddef>
#include <cstdint>
#include <vector>

class GenotypeLookup {
public:
    GenotypeLookup() = default;
    GenotypeLookup(const GenotypeLookup&) = delete;
    GenotypeLookup& operator=(const GenotypeLookup&) = delete;
    ~GenotypeLookup();

    // Bytes the tables of a ploidy take (no allocation).
    static double tableBytes(int ploidy);
    // Builds the rows on up to `threads` threads of its own (the same bits
    // for any count).
    void init(int ploidy, int minBaseQual, int threads);
    void release();

    const double* single(int q, int base) const { return table_ + (static_cast<size_t>(q) * 4 + base) * stride; }
    // Qualities below this have their pair rows stored.
    static constexpr int kStoredPairQuals = 94;

    // Overlapping mates (diploid only): the stored row, laid out
    // [b1][b2][q1][q2], or for a quality not stored the row computed into
    // `scratch` (`stride` doubles), which is returned.
    const double* pair(int q1, int q2, int b1, int b2, double* scratch) const
    {
        if (q1 < kStoredPairQuals && q2 < kStoredPairQuals)
            return storedPair(q1, q2, b1, b2);
        fillPairRow(q1, q2, b1, b2, scratch);
        return scratch;
    }
    bool hasPairs() const { return pairs_ != nullptr; }

    int ploidy = 0;
    int genotypes = 0;
    int stride = 2;
    int minBaseQual = 0;

private:
    double* storedPair(int q1, int q2, int b1, int b2) const
    {
        return pairs_ + ((static_cast<size_t>(b1 * 4 + b2) * kStoredPairQuals + q1) * kStoredPairQuals + q2) * stride;
    }
    void fillPairRow(int q1, int q2, int b1, int b2, double* row) const;

    double* table_ = nullptr;  // the single rows, then the pair rows
    double* pairs_ = nullptr;
    std::vector<std::vector<int>> counts_;  // copy counts of every genotype, PL order
};

// Base codes: A, C, G, T (upper case only) 0..3, every other byte 4.
struct GenotyperBaseCodes {
    uint8_t code[256];
};
extern const GenotyperBaseCodes kGenotyperBaseCodes;
inline int genotyperBaseCode(char c)
{
    return kGenotyperBaseCodes.code[static_cast<unsigned char>(c)];
}

#endif
