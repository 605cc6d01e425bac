#include "readdata/cram/rANS_static.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/cram/rANS_byte.h"

using namespace rans;

namespace {

constexpr unsigned header_size = 9;
// Room for the largest order-1 table: 257 context and run bytes, each
// with up to 257 symbol entries of up to 3 bytes.
constexpr size_t table_room = 257 * 257 * 3;
// Frequencies of one table always add up to this, one below total_freq.
constexpr uint32 table_total = total_freq - 1;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Size of the encoder's output buffer; the coded bytes grow down from its
// end and are moved up behind the table at the finish.
size_t codedRoom(unsigned size)
{
    return static_cast<size_t>(1.05 * size);
}

// Every present symbol of a table has a frequency of at least 1 in F; the
// symbol with the largest raw count in C (the lowest byte value among
// equals) takes up the difference to table_total. When that would leave it
// at 0 or below (many rare symbols each raised to 1), the excess comes off
// the largest frequencies instead, one at a time and never below 1, so the
// table stays usable and still totals table_total.
void settleTotal(uint32* F, const uint32* C)
{
    int M = 0;
    int64 sum = 0;
    for (int j = 0; j < 256; j++) {
        if (C[j] > C[M])
            M = j;
        sum += F[j];
    }
    int64 settled = int64(F[M]) + table_total - sum;
    if (settled > 0) {
        F[M] = static_cast<uint32>(settled);
        return;
    }
    for (int64 excess = sum - table_total; excess > 0; excess--) {
        int best = -1;
        for (int j = 0; j < 256; j++)
            if (F[j] > 1 && (best < 0 || F[j] > F[best]))
                best = j;
        F[best]--;
    }
}

uint8* putFreq(uint8* cp, uint32 f)
{
    if (f < 128) {
        *cp++ = static_cast<uint8>(f);
    } else {
        *cp++ = static_cast<uint8>(128 | f >> 8);
        *cp++ = static_cast<uint8>(f & 0xff);
    }
    return cp;
}

// The run-length rule shared by symbol and context lists: the byte of a
// present entry j is written unless an earlier run covers it; when entry
// j - 1 is present too, a count of the present entries directly after j
// follows, and those are then covered. Returns the new write position.
uint8* putEntryByte(uint8* cp, const uint32* present, int j, int* run)
{
    if (*run) {
        --*run;
        return cp;
    }
    *cp++ = static_cast<uint8>(j);
    if (j > 0 && present[j - 1]) {
        int r = j + 1;
        while (r < 256 && present[r])
            r++;
        *run = r - (j + 1);
        *cp++ = static_cast<uint8>(*run);
    }
    return cp;
}

// Writes one symbol table (ending with 0) and builds its encoder symbols.
uint8* putSymbolTable(uint8* cp, const uint32* F, RansEncSymbol* syms)
{
    int run = 0;
    uint32 start = 0;
    for (int j = 0; j < 256; j++) {
        if (!F[j])
            continue;
        cp = putEntryByte(cp, F, j, &run);
        cp = putFreq(cp, F[j]);
        RansEncSymbolInit(&syms[j], start, F[j]);
        start += F[j];
    }
    *cp++ = 0;
    return cp;
}

// Moves the coded bytes behind the table and fills in the header.
unsigned char* finishStream(uint8* out, uint8* tableEnd, uint8* coded, uint8* end, int order, unsigned size,
                            unsigned int* out_size)
{
    size_t codedLen = end - coded;
    std::memmove(tableEnd, coded, codedLen);
    size_t total = (tableEnd - out) + codedLen;
    out[0] = static_cast<uint8>(order);
    storeLE32(out + 1, static_cast<uint32>(total - header_size));
    storeLE32(out + 5, size);
    *out_size = static_cast<unsigned>(total);
    return out;
}

// An encoder step emits at most 2 bytes; a group of four steps is checked
// once against the table that the coded bytes grow towards.
inline bool roomForGroup(const uint8* ptr, const uint8* limit)
{
    return ptr - limit >= 8;
}

// Reads the bytes of a stream header and table with bounds checks.
struct Reader {
    const uint8* cp;
    const uint8* end;
    bool ok = true;

    int byte()
    {
        if (cp >= end) {
            ok = false;
            return 0;
        }
        return *cp++;
    }
    int peek() const { return cp < end ? *cp : -1; }
    uint32 freq()
    {
        uint32 f = byte();
        if (f >= 128)
            f = (f & 127) << 8 | byte();
        return f;
    }
};

// Walks one run-length-coded list (symbols of a table, or contexts of the
// order-1 tables), calling entry(j) for each entry until the list's
// terminating 0. False on a malformed list or a failed entry.
template <class Entry>
bool readEntries(Reader& rd, Entry entry)
{
    int run = 0;
    int j = rd.byte();
    bool seen[256] = {};
    do {
        if (!rd.ok || j > 255 || seen[j] || !entry(j))
            return false;
        seen[j] = true;
        if (!run && rd.peek() == j + 1) {
            j = rd.byte();
            run = rd.byte();
        } else if (run) {
            run--;
            j++;
        } else {
            j = rd.byte();
        }
    } while (j);
    return rd.ok;
}

// Checks the header of a stream of `order`; sets the stated output size.
bool readHeader(const uint8* in, unsigned in_size, int order, uint32* out_sz)
{
    if (in_size < header_size || in[0] != order)
        return false;
    if (uint64(loadLE32(in + 1)) + header_size != in_size)
        return false;
    *out_sz = loadLE32(in + 5);
    return true;
}

bool readStates(Reader& rd, RansState* R)
{
    if (rd.end - rd.cp < 16)
        return false;
    for (int k = 0; k < 4; k++) {
        R[k] = RansDecInit(rd.cp + 4 * k);
        // The encoder's states never fall below state_low; a smaller one
        // could need unbounded renormalisation input.
        if (R[k] < state_low)
            return false;
    }
    rd.cp += 16;
    return true;
}

// Hands the output over, or drops it when the stream turned out bad.
unsigned char* finishDecode(unsigned char* out, uint32 bad, uint32 out_sz, unsigned int* out_size)
{
    if (bad) {
        std::free(out);
        return nullptr;
    }
    *out_size = out_sz;
    return out;
}

unsigned char* allocOutput(uint32 out_sz)
{
    return static_cast<unsigned char*>(std::malloc(out_sz ? out_sz : 1));
}

// The order-0 decoder's table: per slot of the 12-bit range the owning
// symbol in bits 0-7, its frequency - 1 in bits 8-19 and the slot's offset
// from the symbol's start in bits 20-31, so a step is one lookup. Slots
// beyond the table's total belong to no symbol: they mark the stream bad.
struct O0Table {
    uint32 slot[total_freq];
    uint32 total = 0;

    // Fills the slots of a symbol; the caller has checked the total.
    void add(int sym, uint32 freq)
    {
        for (uint32 k = 0; k < freq; k++)
            slot[total + k] = sym | (freq - 1) << 8 | k << 20;
        total += freq;
    }
    void finish()
    {
        for (uint32 k = total; k < total_freq; k++)
            slot[k] = 0;
    }
};

inline uint8 decodeStep(const O0Table& t, RansState* x, uint32* bad)
{
    uint32 s = *x & (total_freq - 1);
    uint32 e = t.slot[s];
    *bad |= s >= t.total;
    *x = (((e >> 8) & 0xfff) + 1) * (*x >> scale_bits) + (e >> 20);
    return static_cast<uint8>(e);
}

// One context of the order-1 decoder: a 4096-byte slot table and, per
// symbol, its frequency - 1 (bits 12-23) and start (bits 0-11). Kept small
// because a stream may have 256 of them. Slots beyond the total mark the
// stream bad, as for order 0.
struct O1Context {
    uint8 slot[total_freq];
    uint32 sym[256];
    uint32 total;

    void init()
    {
        total = 0;
        std::memset(sym, 0, sizeof(sym));
    }
    void add(int j, uint32 freq)
    {
        sym[j] = (freq - 1) << 12 | total;
        std::memset(slot + total, j, freq);
        total += freq;
    }
    void finish() { std::memset(slot + total, 0, total_freq - total); }
};

inline uint8 decodeStep(const O1Context& t, RansState* x, uint32* bad)
{
    uint32 s = *x & (total_freq - 1);
    uint8 c = t.slot[s];
    uint32 e = t.sym[c];
    *bad |= s >= t.total;
    *x = ((e >> 12) + 1) * (*x >> scale_bits) + s - (e & (total_freq - 1));
    return c;
}

}  // namespace

unsigned char* rans_compress_O0(const unsigned char* in, unsigned int size, unsigned int* out_size)
{
    if (!size)
        return nullptr;
    size_t room = codedRoom(size) + table_room + header_size;
    uint8* out = static_cast<uint8*>(std::malloc(room));
    if (!out)
        return nullptr;
    uint8* end = out + room;

    uint32 C[256] = {};
    for (unsigned i = 0; i < size; i++)
        C[in[i]]++;
    uint32 F[256] = {};
    uint64 tr = (uint64(1) << 43) / size + (uint64(1) << 30) / size;
    for (int j = 0; j < 256; j++) {
        if (C[j]) {
            uint32 f = static_cast<uint32>((C[j] * tr) >> 31);
            F[j] = f ? f : 1;
        }
    }
    settleTotal(F, C);

    RansEncSymbol syms[256] = {};
    uint8* tableEnd = putSymbolTable(out + header_size, F, syms);

    RansState R[4] = {state_low, state_low, state_low, state_low};
    uint8* ptr = end;
    unsigned size4 = size & ~3u;
    for (unsigned k = size & 3; k-- > 0;)
        RansEncPutSymbol(&R[k], &ptr, &syms[in[size4 + k]]);
    for (unsigned i = size4; i > 0; i -= 4) {
        if (!roomForGroup(ptr, tableEnd + 16)) {
            std::free(out);
            return nullptr;
        }
        RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1]]);
        RansEncPutSymbol(&R[2], &ptr, &syms[in[i - 2]]);
        RansEncPutSymbol(&R[1], &ptr, &syms[in[i - 3]]);
        RansEncPutSymbol(&R[0], &ptr, &syms[in[i - 4]]);
    }
    for (int k = 3; k >= 0; k--)
        RansEncFlush(R[k], &ptr);
    return finishStream(out, tableEnd, ptr, end, 0, size, out_size);
}

namespace {

// The order-1 encoder's tables, about 1.3 MB, kept per thread: the counts
// are zero between calls (each call clears the rows it filled), and a
// symbol entry is written before it is used.
struct O1Tables {
    uint32 C[256][256];
    RansEncSymbol syms[256][256];
};

O1Tables* o1Tables()
{
    thread_local std::unique_ptr<O1Tables, FreeDeleter> tables;
    if (!tables)
        tables.reset(static_cast<O1Tables*>(std::calloc(1, sizeof(O1Tables))));
    return tables.get();
}

}  // namespace

unsigned char* rans_compress_O1(const unsigned char* in, unsigned int size, unsigned int* out_size)
{
    if (size < 4)
        return rans_compress_O0(in, size, out_size);
    O1Tables* t = o1Tables();
    if (!t)
        return nullptr;
    size_t room = codedRoom(size) + table_room + header_size;
    uint8* out = static_cast<uint8*>(std::malloc(room));
    if (!out)
        return nullptr;
    uint8* end = out + room;

    auto& C = t->C;
    unsigned q = size >> 2;
    unsigned prev = in[0];
    C[0][prev]++;
    for (unsigned i = 1; i < size; i++) {
        unsigned cur = in[i];
        C[prev][cur]++;
        prev = cur;
    }
    // Each quarter starts under context 0.
    C[0][in[q]]++;
    C[0][in[2 * q]]++;
    C[0][in[3 * q]]++;
    uint32 T[256] = {};
    for (int i = 0; i < 256; i++)
        for (int j = 0; j < 256; j++)
            T[i] += C[i][j];

    uint8* cp = out + header_size;
    int run = 0;
    for (int i = 0; i < 256; i++) {
        if (!T[i])
            continue;
        uint32 F[256] = {};
        double p = 4096.0 / T[i];
        for (int j = 0; j < 256; j++) {
            if (C[i][j]) {
                uint32 f = static_cast<uint32>(C[i][j] * p);
                F[j] = f ? f : 1;
            }
        }
        settleTotal(F, C[i]);
        cp = putEntryByte(cp, T, i, &run);
        cp = putSymbolTable(cp, F, t->syms[i]);
        std::memset(C[i], 0, sizeof(C[i]));
    }
    *cp++ = 0;
    assert(static_cast<size_t>(cp - out - header_size) < table_room);
    uint8* tableEnd = cp;

    // Every pair of neighbouring bytes has its entry written above. The
    // four states and the output pointer stay in registers.
    const auto& syms = t->syms;
    const uint8* in0 = in;
    const uint8* in1 = in + q;
    const uint8* in2 = in + 2 * q;
    const uint8* in3 = in + 3 * q;
    RansState r0 = state_low, r1 = state_low, r2 = state_low, r3 = state_low;
    uint8* ptr = end;
    for (unsigned i = size - 1; i >= 4 * q; i--) {
        if (!roomForGroup(ptr, tableEnd + 16)) {
            std::free(out);
            return nullptr;
        }
        RansEncPutSymbol(&r3, &ptr, &syms[in[i - 1]][in[i]]);
    }
    for (unsigned j = q - 1; j > 0; j--) {
        if (!roomForGroup(ptr, tableEnd + 16)) {
            std::free(out);
            return nullptr;
        }
        RansEncPutSymbol(&r3, &ptr, &syms[in3[j - 1]][in3[j]]);
        RansEncPutSymbol(&r2, &ptr, &syms[in2[j - 1]][in2[j]]);
        RansEncPutSymbol(&r1, &ptr, &syms[in1[j - 1]][in1[j]]);
        RansEncPutSymbol(&r0, &ptr, &syms[in0[j - 1]][in0[j]]);
    }
    RansEncPutSymbol(&r3, &ptr, &syms[0][in3[0]]);
    RansEncPutSymbol(&r2, &ptr, &syms[0][in2[0]]);
    RansEncPutSymbol(&r1, &ptr, &syms[0][in1[0]]);
    RansEncPutSymbol(&r0, &ptr, &syms[0][in0[0]]);
    RansEncFlush(r3, &ptr);
    RansEncFlush(r2, &ptr);
    RansEncFlush(r1, &ptr);
    RansEncFlush(r0, &ptr);
    return finishStream(out, tableEnd, ptr, end, 1, size, out_size);
}

unsigned char* rans_compress(const unsigned char* in, unsigned int size, unsigned int* out_size, int order)
{
    return order ? rans_compress_O1(in, size, out_size) : rans_compress_O0(in, size, out_size);
}

unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int in_size, unsigned int* out_size)
{
    uint32 out_sz;
    if (!readHeader(in, in_size, 0, &out_sz))
        return nullptr;
    Reader rd{in + header_size, in + in_size};

    std::unique_ptr<O0Table> t(new (std::nothrow) O0Table);
    if (!t)
        return nullptr;
    bool tableOk = readEntries(rd, [&](int j) {
        uint32 f = rd.freq();
        // A stored 0 gives the symbol no slot.
        if (!rd.ok || t->total + f > table_total)
            return false;
        t->add(j, f);
        return true;
    });
    if (!tableOk)
        return nullptr;
    t->finish();

    RansState R[4];
    if (!readStates(rd, R))
        return nullptr;
    unsigned char* out = allocOutput(out_sz);
    if (!out)
        return nullptr;

    const uint8* cp = rd.cp;
    const uint8* end = rd.end;
    uint32 bad = 0;
    uint32 size4 = out_sz & ~3u;
    uint32 i = 0;
    {
        // Locals the output stores cannot alias, so they stay in registers.
        const uint32* slot = t->slot;
        const uint32 total = t->total;
        RansState r0 = R[0], r1 = R[1], r2 = R[2], r3 = R[3];
        for (; i < size4 && end - cp >= 8; i += 4) {
            uint32 s0 = r0 & (total_freq - 1), s1 = r1 & (total_freq - 1);
            uint32 s2 = r2 & (total_freq - 1), s3 = r3 & (total_freq - 1);
            uint32 e0 = slot[s0], e1 = slot[s1], e2 = slot[s2], e3 = slot[s3];
            bad |= (s0 >= total) | (s1 >= total) | (s2 >= total) | (s3 >= total);
            out[i] = static_cast<uint8>(e0);
            out[i + 1] = static_cast<uint8>(e1);
            out[i + 2] = static_cast<uint8>(e2);
            out[i + 3] = static_cast<uint8>(e3);
            r0 = RansDecRenorm2((((e0 >> 8) & 0xfff) + 1) * (r0 >> scale_bits) + (e0 >> 20), &cp);
            r1 = RansDecRenorm2((((e1 >> 8) & 0xfff) + 1) * (r1 >> scale_bits) + (e1 >> 20), &cp);
            r2 = RansDecRenorm2((((e2 >> 8) & 0xfff) + 1) * (r2 >> scale_bits) + (e2 >> 20), &cp);
            r3 = RansDecRenorm2((((e3 >> 8) & 0xfff) + 1) * (r3 >> scale_bits) + (e3 >> 20), &cp);
        }
        R[0] = r0;
        R[1] = r1;
        R[2] = r2;
        R[3] = r3;
    }
    // The last groups and the remainder, each byte checked.
    for (; i < out_sz && !bad; i++) {
        RansState* r = &R[i & 3];
        out[i] = decodeStep(*t, r, &bad);
        if (!RansDecRenormChecked(r, &cp, end))
            bad = 1;
    }
    return finishDecode(out, bad, out_sz, out_size);
}

unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int in_size, unsigned int* out_size)
{
    uint32 out_sz;
    if (!readHeader(in, in_size, 1, &out_sz))
        return nullptr;
    Reader rd{in + header_size, in + in_size};

    // Tables only for the contexts the stream has, in chunks of 16 (small
    // enough for the heap's own arenas), after one standing for the
    // contexts without a table: its total of 0 marks every slot bad.
    constexpr int chunk = 16;
    std::vector<std::unique_ptr<O1Context[]>> chunks;
    int used = 0;
    auto newContext = [&]() -> O1Context* {
        if (used % chunk == 0)
            chunks.emplace_back(new O1Context[chunk]);
        O1Context* c = &chunks.back()[used++ % chunk];
        c->init();
        return c;
    };
    const O1Context* ctx[256];
    O1Context* none = newContext();
    none->finish();
    for (auto& c : ctx)
        c = none;
    bool tablesOk = readEntries(rd, [&](int i) {
        O1Context& c = *newContext();
        ctx[i] = &c;
        bool ok = readEntries(rd, [&](int j) {
            uint32 f = rd.freq();
            // A context may use the whole range; 4096 is stored as 0.
            if (!f)
                f = total_freq;
            if (!rd.ok || c.total + f > total_freq)
                return false;
            c.add(j, f);
            return true;
        });
        c.finish();
        return ok;
    });
    if (!tablesOk)
        return nullptr;

    RansState R[4];
    if (!readStates(rd, R))
        return nullptr;
    unsigned char* out = allocOutput(out_sz);
    if (!out)
        return nullptr;

    const uint8* cp = rd.cp;
    const uint8* end = rd.end;
    uint32 bad = 0;
    uint32 q = out_sz >> 2;
    uint8 last[4] = {0, 0, 0, 0};
    uint32 j = 0;
    {
        RansState r0 = R[0], r1 = R[1], r2 = R[2], r3 = R[3];
        uint8 l0 = 0, l1 = 0, l2 = 0, l3 = 0;
        uint8* o0 = out;
        uint8* o1 = out + q;
        uint8* o2 = out + 2 * q;
        uint8* o3 = out + 3 * q;
        for (; j < q && end - cp >= 8; j++) {
            l0 = decodeStep(*ctx[l0], &r0, &bad);
            l1 = decodeStep(*ctx[l1], &r1, &bad);
            l2 = decodeStep(*ctx[l2], &r2, &bad);
            l3 = decodeStep(*ctx[l3], &r3, &bad);
            o0[j] = l0;
            o1[j] = l1;
            o2[j] = l2;
            o3[j] = l3;
            r0 = RansDecRenorm2(r0, &cp);
            r1 = RansDecRenorm2(r1, &cp);
            r2 = RansDecRenorm2(r2, &cp);
            r3 = RansDecRenorm2(r3, &cp);
        }
        R[0] = r0;
        R[1] = r1;
        R[2] = r2;
        R[3] = r3;
        last[0] = l0;
        last[1] = l1;
        last[2] = l2;
        last[3] = l3;
    }
    for (; j < q && !bad; j++) {
        for (int k = 0; k < 4 && !bad; k++) {
            last[k] = decodeStep(*ctx[last[k]], &R[k], &bad);
            out[k * q + j] = last[k];
            if (!RansDecRenormChecked(&R[k], &cp, end))
                bad = 1;
        }
    }
    for (uint32 i = 4 * q; i < out_sz && !bad; i++) {
        last[3] = decodeStep(*ctx[last[3]], &R[3], &bad);
        out[i] = last[3];
        if (!RansDecRenormChecked(&R[3], &cp, end))
            bad = 1;
    }
    return finishDecode(out, bad, out_sz, out_size);
}

unsigned char* rans_uncompress(const unsigned char* in, unsigned int in_size, unsigned int* out_size)
{
    if (!in_size)
        return nullptr;
    return in[0] ? rans_uncompress_O1(in, in_size, out_size) : rans_uncompress_O0(in, in_size, out_size);
}

int64 rans_uncompressed_size(const unsigned char* in, unsigned int in_size)
{
    if (in_size < header_size)
        return -1;
    return loadLE32(in + 5);
}
