#ifndef BASE_JAVARANDOM_H
#define BASE_JAVARANDOM_H

// The 48-bit linear congruential generator whose streams metrics and model
// training must reproduce exactly: from a seed, `next` gives the state's top
// bits after each advance (state * 0x5DEECE66D + 11 mod 2^48) and
// `nextDouble` a uniform double from two of them. One generator for the whole
// system; the Gaussian and the shuffle belong beside these.

#include <cstdint>

namespace JavaUtil {

class Random {
public:
    // The state starts as the seed scrambled with the multiplier.
    explicit Random(int64_t seed) : state((static_cast<uint64_t>(seed) ^ multiplier) & mask) {}

    // The top `bits` bits (at most 32) of the next state, as a signed value.
    int32_t next(int bits)
    {
        state = (state * multiplier + 11) & mask;
        return static_cast<int32_t>(static_cast<int64_t>(state) >> (48 - bits));
    }

    // Uniform in [0, 1) from 53 random bits (two advances).
    double nextDouble()
    {
        int64_t high = next(26), low = next(27);
        return static_cast<double>((high << 27) + low) * (1.0 / 9007199254740992.0);
    }

    uint64_t state;

private:
    static constexpr uint64_t multiplier = 0x5DEECE66DULL;
    static constexpr uint64_t mask = (1ULL << 48) - 1;
};

} // namespace JavaUtil

#endif
