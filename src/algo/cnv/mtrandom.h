#ifndef ALGO_CNV_MTRANDOM_H
#define ALGO_CNV_MTRANDOM_H

// The uniform generator of copy-number segmentation: a 32-bit Mersenne
// Twister with its own seeding rule, giving doubles strictly between 0 and
// 1. Restarting it from its seed makes every segmentation repeatable.

#include <cstdint>

class MTRandom {
public:
    explicit MTRandom(int seed);
    virtual ~MTRandom() {}

    // -1 restarts from the stored seed; any other value is stored first.
    void reseed(int seed);
    // A double in (0, 1).
    double next();

private:
    void fill();

    uint32_t magnitudes[2];
    uint32_t state[624];
    int position;
    int seed;
};

// The one process-wide generator, seeded with 25 before main. No lock: only
// the segmentation draws from it, one sample after another.
extern MTRandom sharedRandom;

#endif
