#ifndef BASE_JAVARANDOM_H
#define BASE_JAVARANDOM_H

// The 48-bit linear congruential generator whose streams metrics and model
// training must reproduce exactly: from a seed, `next` gives the state's top
// bits after each advance (state * 0x5DEECE66D + 11 mod 2^48) and
// `nextDouble` a uniform double from two of them; `nextGaussian` draws normal
// values in pairs by the polar method and caches the second. One generator
// for the whole system. A generator is used by one thread at a time.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/portablelog.h"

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

    bool nextBoolean() { return next(1) != 0; }

    // Two 32-bit draws, the second sign-extended before it is added.
    int64_t nextLong()
    {
        const uint64_t high = static_cast<uint64_t>(static_cast<int64_t>(next(32))) << 32;
        return static_cast<int64_t>(high + static_cast<uint64_t>(static_cast<int64_t>(next(32))));
    }

    // Standard normal, polar method. The logarithm is the portable one, so
    // a seed gives the same values on every platform; the square root is
    // correctly rounded everywhere. The second value of a pair is cached and
    // returned by the next call, whoever makes it.
    double nextGaussian()
    {
        if (hasCachedGaussian) {
            hasCachedGaussian = false;
            return cachedGaussian;
        }
        double a, b, s;
        do {
            a = 2 * nextDouble() - 1;
            b = 2 * nextDouble() - 1;
            s = a * a + b * b;
        } while (s >= 1 || s == 0);
        const double m = std::sqrt(-2 * portable::log(s) / s);
        cachedGaussian = b * m;
        hasCachedGaussian = true;
        return a * m;
    }

    // Fisher-Yates from the front: for i = 1 .. n-1, swap i with a uniform
    // j in [0, i] (also when j = i). One double per element after the first.
    template <class T>
    void shuffle(std::vector<T>& list)
    {
        for (size_t i = 1; i < list.size(); ++i) {
            const size_t j = static_cast<size_t>(nextDouble() * static_cast<double>(i + 1));
            using std::swap;
            swap(list[i], list[j]);
        }
    }

    // `steps` state updates whose outputs are discarded.
    void advance(int steps)
    {
        for (int k = 0; k < steps; ++k)
            state = (state * multiplier + 11) & mask;
    }

    uint64_t state;
    bool hasCachedGaussian = false;
    double cachedGaussian = 0;

private:
    static constexpr uint64_t multiplier = 0x5DEECE66DULL;
    static constexpr uint64_t mask = (1ULL << 48) - 1;
    // Two advances at once: a^2 and c(a + 1), modulo 2^48.
    static constexpr uint64_t multiplier2 = (multiplier * multiplier) & mask;
    static constexpr uint64_t increment2 = (11 * (multiplier + 1)) & mask;
};

}  // namespace JavaUtil

#endif
