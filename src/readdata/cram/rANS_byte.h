#ifndef READDATA_CRAM_RANS_BYTE_H
#define READDATA_CRAM_RANS_BYTE_H

// Byte-wise rANS coding primitives under the block coder of rANS_static:
// 12-bit frequencies, unsigned 32-bit states kept at or above 2^23 by
// shifting whole bytes. The encoder writes bytes backwards from the end of
// its buffer, so the decoder reads them forwards in the order it needs
// them. Nothing here allocates, and only RansDecRenormChecked checks
// bounds; the callers own the buffers.

#include <cassert>

#include "base/endian.h"
#include "base/types.h"

namespace rans {

constexpr uint32 scale_bits = 12;
constexpr uint32 total_freq = 1u << scale_bits;
// Lower bound of a normalised state.
constexpr uint32 state_low = 1u << 23;

typedef uint32 RansState;

// Precomputed so that encoding a symbol needs no division: q below is
// x / freq, exactly, for every 32-bit x.
struct RansEncSymbol {
    uint32 x_max;     // state at or above which bytes are shifted out
    uint32 rcp_freq;  // fixed-point reciprocal of freq
    uint32 bias;
    uint16 cmpl_freq;  // total_freq - freq
    uint16 rcp_shift;
};

inline void RansEncSymbolInit(RansEncSymbol* s, uint32 start, uint32 freq)
{
    assert(start <= (1u << scale_bits));
    assert(freq <= (1u << scale_bits) - start);
    s->x_max = ((state_low >> scale_bits) << 8) * freq;
    s->cmpl_freq = static_cast<uint16>(total_freq - freq);
    if (freq < 2) {
        // x * (2^32 - 1) >> 32 is x - 1; the bias adds the missing
        // total_freq - 1 back, giving x * total_freq + start.
        s->rcp_freq = ~0u;
        s->rcp_shift = 32;
        s->bias = start + total_freq - 1;
    } else {
        uint32 shift = 0;
        while (freq > (1u << shift))
            shift++;
        s->rcp_freq = static_cast<uint32>(((uint64(1) << (shift + 31)) + freq - 1) / freq);
        s->rcp_shift = static_cast<uint16>(shift + 31);
        s->bias = start;
    }
}

// Encodes one symbol into `x`, emitting bytes below *pptr. `sym` must be
// initialised (a zero x_max would shift forever): the block coders check
// their tables once, not per symbol.
inline void RansEncPutSymbol(RansState* r, uint8** pptr, const RansEncSymbol* sym)
{
    // A state below 2^31 against an x_max of at least 2^19 sheds at most
    // two bytes. Both steps store unconditionally and move the pointer only
    // when the byte is due: how many are due depends on the data, and a
    // branch on it mispredicts about as often as not on quality strings.
    // The callers keep room for a group's bytes plus slack below the
    // pointer.
    uint32 x = *r;
    uint8* ptr = *pptr;
    uint32 due = x >= sym->x_max;
    ptr[-1] = static_cast<uint8>(x);
    ptr -= due;
    x >>= due << 3;
    due = x >= sym->x_max;
    ptr[-1] = static_cast<uint8>(x);
    ptr -= due;
    x >>= due << 3;
    assert(x < sym->x_max);
    *pptr = ptr;
    uint32 q = static_cast<uint32>((uint64(x) * sym->rcp_freq) >> sym->rcp_shift);
    *r = x + sym->bias + q * sym->cmpl_freq;
}

// Writes the final state as 4 little-endian bytes below *pptr.
inline void RansEncFlush(RansState r, uint8** pptr)
{
    *pptr -= 4;
    storeLE32(*pptr, r);
}

inline RansState RansDecInit(const uint8* p)
{
    return loadLE32(p);
}

// Shifts input bytes in until the state is normalised again. A state that
// was at least 2^23 before a decoding step with a frequency of at least 1
// needs at most 2 bytes here; the decoders keep to both conditions, also
// for corrupt input, so their fast loops can skip the bounds test. This
// form has no branches: it reads the two bytes at *pptr even when it uses
// fewer, so the caller must have at least 2 bytes left per call.
inline RansState RansDecRenorm2(RansState x, const uint8** pptr)
{
    const uint8* ptr = *pptr;
    // Bytes needed: 0 from 2^23 up, 1 from 2^15, else 2. One computation
    // instead of two dependent tests keeps the four states' shared input
    // pointer off the critical path.
    uint32 n = (x < state_low) + (x < (state_low >> 8));
    uint32 w = uint32(ptr[0]) << 8 | ptr[1];
    x = (x << (8 * n)) | (w >> (8 * (2 - n)));
    *pptr = ptr + n;
    return x;
}

// Shifts bytes in one at a time, stopping at `end`; false when input ran out first.
inline bool RansDecRenormChecked(RansState* r, const uint8** pptr, const uint8* end)
{
    uint32 x = *r;
    const uint8* ptr = *pptr;
    while (x < state_low) {
        if (ptr >= end)
            return false;
        x = x << 8 | *ptr++;
    }
    *r = x;
    *pptr = ptr;
    return true;
}

}  // namespace rans

#endif
