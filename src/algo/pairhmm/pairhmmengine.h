#ifndef ALGO_PAIRHMM_PAIRHMMENGINE_H
#define ALGO_PAIRHMM_PAIRHMMENGINE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

// Dynamic programming of the pair-HMM for one read against a sorted sequence
// of haplotypes. Columns shared with the previous haplotype of the same read
// are reused: the forward pass keeps the shared prefix, the backward pass the
// shared suffix, and the two meet at a split column in the differing part.
// Every thread owns its engines; an engine is never shared.
class PairHMM::Engine {
public:
    virtual void initialize(int maxReadLen, int maxHapLen, int scratchBytes);
    virtual void setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                  uint8_t gcpQual) = 0;
    // Every position of a read at once, as setPositionProbs for i = 0 ..
    // readLen - 1 in order: per position the base, insertion and deletion
    // qualities, one gap continuation quality for the read.
    virtual void setReadProbs(int readLen, const uint8_t* baseQuals, const uint8_t* insQuals, const uint8_t* delQuals,
                              uint8_t gcpQual);
    virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) = 0;
    // Engines made by the factory may be deleted through this base.
    virtual ~Engine();

    std::vector<char> dpBuffer;    // the six matrices and the per-position arrays
    std::vector<uint8_t> scratch;  // work bytes of the error models
    int maxReadLen = 0;
    int maxHapLen = 0;
    int fwdCols = 0;  // leading haplotype columns whose forward values are valid
    int bwdCols = 0;  // trailing haplotype columns whose backward values are valid
    int prevHapLen = 0;
    const char* prevHap = nullptr;  // null: nothing to reuse

    // Where a haplotype's computation starts and meets: shared prefix p, shared
    // suffix s, split column g and backward count c.
    struct Split {
        int p, s, g, c;
    };
    // Compares the haplotype with the previous one and moves the reuse state
    // on to it.
    Split splitColumns(int hapLen, const char* hapBases);

    // 2^120: the start values are lifted by it so that long reads stay within
    // the range of single precision.
    static constexpr double kInitialScale = 1329227995784915872903807060280344576.0;

protected:
    // Sizes dpBuffer for 6 matrices of (R+1)(H+1) and 8R per-position values of
    // elemSize bytes, and returns its first 16-byte-aligned byte.
    char* sizeBuffer(std::size_t elemSize);
};

// The emission prior of a cell is the match prior when the bases agree or
// either is 'N' (upper case only).
inline bool pairHMMBasesMatch(char readBase, char hapBase)
{
    return readBase == hapBase || readBase == 'N' || hapBase == 'N';
}

#endif
