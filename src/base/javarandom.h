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

    // Uniform in [0, 1) from 53 random bits (two advances). Both states
    // come from the current one, so the two multiplications run side by side.
    double nextDouble()
    {
        uint64_t first = (state * multiplier + 11) & mask;
        state = (state * multiplier2 + increment2) & mask;
        int64_t high = static_cast<int64_t>(first) >> 22, low = static_cast<int64_t>(state) >> 21;
        return static_cast<double>((high << 27) + low) * (1.0 / 9007199254740992.0);
    }

    // The two advances of a double that is not needed, in one step.
    void skipDouble() { state = (state * multiplier2 + increment2) & mask; }

    uint64_t state;

private:
    static constexpr uint64_t multiplier = 0x5DEECE66DULL;
    static constexpr uint64_t mask = (1ULL << 48) - 1;
    // Two advances at once: a^2 and c(a + 1), modulo 2^48.
    static constexpr uint64_t multiplier2 = (multiplier * multiplier) & mask;
    static constexpr uint64_t increment2 = (11 * (multiplier + 1)) & mask;
};

}  // namespace JavaUtil

#endif
