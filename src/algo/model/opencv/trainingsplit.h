#ifndef ALGO_MODEL_OPENCV_TRAININGSPLIT_H
#define ALGO_MODEL_OPENCV_TRAININGSPLIT_H

// Splitting one class's training rows: the row indices are shuffled, cut
// into a training, a validation and a test part, and the training part is
// rebalanced when one label holds less than a fifth of the rows. Only index
// lists move; the rows stay where the collector put them.

#include <cstdint>
#include <cstdlib>
#include <vector>

// The C library's rand() sequence after srand(seed), from a private state:
// the same numbers, but no other code of the process draws from it or
// reseeds it.
class LibcRandom {
public:
    explicit LibcRandom(unsigned seed);
    LibcRandom(const LibcRandom&) = delete;
    LibcRandom& operator=(const LibcRandom&) = delete;
    int next();

private:
    struct random_data data;
    char state[128];
};

// For i from 1 to n - 1: swap element i with element next() % (i + 1).
void shuffleRows(std::vector<int>& rows, LibcRandom& random);

struct TrainingSplit {
    std::vector<int> train, validation, test;
    // The share of rows labelled 1, as a 32-bit float.
    float positiveShare = 0;
    bool rebalanced = false;
    size_t trainPositives = 0, trainNegatives = 0;
    // The labels of the training part as drawn, before any rebalancing.
    size_t drawnPositives = 0, drawnNegatives = 0;
};

// All rows 0 .. n - 1 shuffled, then: with a training share of exactly 1,
// ceil(0.8 n) rows train and the rest validate; otherwise ceilf(share x n)
// rows train, half the rest (rounded down) validate and the others test.
// A positive share below 0.2 or above 0.8 rebalances the training part: at
// most twice as many rows of the larger label as of the smaller (those
// shuffled, then cut), followed by every row of the smaller label.
TrainingSplit splitTrainingRows(const std::vector<int32_t>& labels, float trainingShare, LibcRandom& random);

#endif
