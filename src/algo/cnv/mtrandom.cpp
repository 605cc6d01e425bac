/*
 * Draws uniform doubles from a 624-word state that fill derives from the seed and next renews in
 * place once all of it is used.
 */
#include "algo/cnv/mtrandom.h"

MTRandom sharedRandom(25);

MTRandom::MTRandom(int seed) : magnitudes{0, 0x9908b0dfu}, position(624), seed(seed)
{
    fill();
}

void MTRandom::reseed(int s)
{
    if (s != -1)
        seed = s;
    fill();
}

void MTRandom::fill()
{
    uint32_t x = static_cast<uint32_t>(seed);
    for (int i = 0; i < 51; ++i)
        x = 69069u * x + 1;
    for (int i = 0; i < 624; ++i) {
        x = 69069u * x + 1;
        state[i] = x;
    }
    position = 624;
}

double MTRandom::next()
{
    uint32_t y;
    if (position == 624) {
        for (int i = 0; i < 623; ++i) {
            // The order matters: from i = 227 on, the word 397 places ahead wraps round to one
            // already renewed in this pass, so 227 reads the new state[0].
            y = (state[i] & 0x80000000u) | (state[i + 1] & 0x7fffffffu);
            state[i] = state[(i + 397) % 624] ^ (y >> 1) ^ magnitudes[y & 1];
        }
        y = (state[623] & 0x80000000u) | (state[0] & 0x7fffffffu);
        state[623] = state[396] ^ (y >> 1) ^ magnitudes[y & 1];
        y = state[0];
        position = 1;
    } else {
        y = state[position++];
    }
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    double u = y * 2.3283064365386963e-10;
    if (u <= 0)
        return 1.1641532185403984e-10;
    if (u >= 1)
        return 0.9999999998835847;
    return u;
}
