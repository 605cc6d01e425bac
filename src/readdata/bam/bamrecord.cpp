/*
 * Does the work on single BAM records and on the BAM header: positions and bins from the CIGAR,
 * auxiliary fields, packed bases, the 32-byte file core, copying, comparison and debug text. The
 * variable part of a record is one heap block laid out as name, CIGAR, packed bases, qualities and
 * auxiliary fields, and the place of a section follows from the lengths in the fixed fields. Code
 * that changes a length must therefore lay out the later sections again. reserve may move the
 * block, which makes pointers taken into it earlier stale.
 */
#include "readdata/bam/bamrecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/endian.h"
#include "base/errfmt.h"

// The index of a letter is its 4-bit code, and the bits are a set of bases: A is 1, C is 2, G is 4
// and T is 8, so M, meaning A or C, is 3 and N is 15.
const char baseLetters[] = "=ACMGRSVTWYHKDBN";

namespace {

// Wraps the array because a constexpr function cannot return a bare one.
template <size_t N, typename T>
struct Table {
    T v[N];
};

// Characters outside the sixteen letters, lower case included, keep code 0, the same as '='.
constexpr Table<256, uint8_t> makeBaseCodes()
{
    Table<256, uint8_t> t{};
    for (int i = 0; i < 16; ++i)
        t.v[static_cast<unsigned char>("=ACMGRSVTWYHKDBN"[i])] = i;
    return t;
}

constexpr Table<256, uint8_t> kBaseCodes = makeBaseCodes();

struct BasePairs {
    char v[256][2];
};
// Expands a packed byte to its two letters, high half first: 0x12 gives "AC".
constexpr BasePairs makeBasePairs()
{
    BasePairs t{};
    for (int b = 0; b < 256; ++b) {
        t.v[b][0] = "=ACMGRSVTWYHKDBN"[b >> 4];
        t.v[b][1] = "=ACMGRSVTWYHKDBN"[b & 0xf];
    }
    return t;
}
constexpr BasePairs kBasePairs = makeBasePairs();
// Complementing reverses the four bits, which swaps A with T and C with G: M (3, A or C) becomes K
// (12, G or T).
constexpr Table<16, uint8_t> kComplement = {{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};

// Smallest power of two not below n, and 1 for n of 1 or less: 100 gives 128.
inline int64 nextPowerOfTwo(int64 n)
{
    int64 c = 1;
    while (c < n)
        c <<= 1;
    return c;
}

}  // namespace

const uint8_t* const baseCodeOf = kBaseCodes.v;
const uint8_t* const baseComplement = kComplement.v;

// Bin of the 0-based range [beg, end). Windows are tried from 16 kb upwards and the first that
// holds the whole range wins; the added constants 4681, 585, 73, 9 and 1 are the first bin of each
// level. For [16000, 17000) the ends fall in 16 kb windows 0 and 1 but share 128 kb window 0, so
// the bin is 585.
int reg2bin(int beg, int end)
{
    // A record that spans no reference (a CIGAR of clips or insertions only)
    // sits in the bin of its one position, as readers of the index expect.
    if (end <= beg)
        end = beg + 1;
    --end;
    if (beg >> 14 == end >> 14)
        return ((1 << 15) - 1) / 7 + (beg >> 14);
    if (beg >> 17 == end >> 17)
        return ((1 << 12) - 1) / 7 + (beg >> 17);
    if (beg >> 20 == end >> 20)
        return ((1 << 9) - 1) / 7 + (beg >> 20);
    if (beg >> 23 == end >> 23)
        return ((1 << 6) - 1) / 7 + (beg >> 23);
    if (beg >> 26 == end >> 26)
        return ((1 << 3) - 1) / 7 + (beg >> 26);
    return 0;
}

// ---- CIGAR ----------------------------------------------------------------

int32 BamRecord::endPos(const CigarWord* cig) const
{
    int32 end = pos;
    for (int k = 0; k < nCigar; ++k) {
        int op = cigarOpOf(cig[k]);
        int32 len = cigarLenOf(cig[k]);
        if (consumesRef(op)) {
            end += len;
        } else if (op == CIGAR_BACK) {
            // A back step with nothing behind it has no effect on the end.
            if (k == nCigar - 1)
                return end;
            // Step back over len read bases; the reference end moves back by the
            // reference those bases spanned.
            int32 u = 0, v = 0;
            bool stopped = false;
            for (int b = k - 1; b >= 0; --b) {
                int op1 = cigarOpOf(cig[b]);
                int32 len1 = cigarLenOf(cig[b]);
                // This operation holds the last of the bases to step over, so only the missing len
                // - u of them count.
                if (consumesRead(op1) && u + len1 >= len) {
                    if (consumesRef(op1))
                        v += len - u;
                    stopped = true;
                    break;
                }
                if (consumesRead(op1))
                    u += len1;
                if (consumesRef(op1))
                    v += len1;
            }
            // When the operations run out before len bases are found, the end falls back to the
            // record's start.
            end = stopped ? end - v : pos;
        }
    }
    return end;
}

namespace {

// The CG:B:I field of a record whose CIGAR is the placeholder kSmN, or null.
const uint8_t* longCigarField(const BamRecord& r)
{
    const CigarWord* c = r.cigar();
    if (r.nCigar != 2 || cigarOpOf(c[0]) != CIGAR_SOFT || cigarOpOf(c[1]) != CIGAR_SKIP)
        return nullptr;
    const uint8_t* f = r.findAux("CG");
    return f && f[0] == 'B' && f[1] == 'I' ? f : nullptr;
}

}  // namespace

// Gives the real operations of a record whose CIGAR did not fit the fixed field. count is written
// only on success, and gapPastContigEnd relies on that to keep nCigar otherwise. The result points
// into the record's data: the type letter, the element letter and a 4-byte count come first, hence
// f + 6.
const CigarWord* BamRecord::longCigar(int32& count) const
{
    const uint8_t* f = longCigarField(*this);
    if (!f)
        return nullptr;
    const uint32 n = loadLE32(f + 2);
    if (n == 0 || n > static_cast<uint32>(INT32_MAX))
        return nullptr;
    count = static_cast<int32>(n);
    return reinterpret_cast<const CigarWord*>(f + 6);
}

// Returns the position reached by the first deletion or skip that ends past contigLength, or -1.
// At pos 900 with 50M100N10M and a contig of 1000, the skip ends at 1050, which is returned.
// Matches past the end are not reported by themselves.
int64 BamRecord::gapPastContigEnd(int64 contigLength) const
{
    int32 count = nCigar;
    const uint8_t* ops = reinterpret_cast<const uint8_t*>(cigar());
    if (nCigar == 2) {
        if (const CigarWord* cg = longCigar(count))
            ops = reinterpret_cast<const uint8_t*>(cg);
    }
    int64 at = pos;
    for (int32 k = 0; k < count; ++k) {
        // The words of a CG field may sit at an unaligned address, so they are loaded byte-wise
        // rather than through the pointer type.
        const uint32 word = loadLE32(ops + 4 * static_cast<size_t>(k));
        const int op = cigarOpOf(word);
        if (!consumesRef(op))
            continue;
        at += cigarLenOf(word);
        if ((op == CIGAR_DEL || op == CIGAR_SKIP) && at > contigLength)
            return at;
    }
    return -1;
}

// Makes a name fit for messages: bytes outside visible ASCII, the space included, become \x and
// two hex digits, and an empty name becomes "*". Both lengths bound the loop, so a name without
// its terminator ends it too.
std::string printableReadName(const BamRecord& r)
{
    std::string out;
    int n = std::min<int>(r.qnameLen, r.dataLen);
    for (int k = 0; k < n && r.data[k]; ++k) {
        uint8 c = r.data[k];
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.empty() ? "*" : out;
}

// Returns null when the record has no placeholder or when the two agree, otherwise a message. The
// placeholder kSmN promises k read bases and m reference bases, and the sums over the CG
// operations must give exactly these.
const char* BamRecord::checkLongCigar() const
{
    const uint8_t* f = longCigarField(*this);
    if (!f)
        return nullptr;
    const uint32 n = loadLE32(f + 2);
    const CigarWord* w = reinterpret_cast<const CigarWord*>(f + 6);
    int64 query = 0, reference = 0;
    for (uint32 k = 0; k < n; ++k) {
        const int op = cigarOpOf(w[k]);
        // A back step would move the end the placeholder gives.
        if (op >= CIGAR_BACK)
            return "bad CIGAR operation in the CG field";
        const int consumes = cigarConsumes(op);
        if (consumes & 1)
            query += cigarLenOf(w[k]);
        if (consumes & 2)
            reference += cigarLenOf(w[k]);
    }
    if (n == 0 || query != cigarLenOf(cigar()[0]) || reference != cigarLenOf(cigar()[1]))
        return "the CIGAR of the CG field does not match its placeholder";
    return nullptr;
}

int32 BamRecord::queryLength(const CigarWord* cig) const
{
    int32 n = 0;
    for (int k = 0; k < nCigar; ++k)
        if (consumesRead(cigarOpOf(cig[k])))
            n += cigarLenOf(cig[k]);
    return n;
}

int32 BamRecord::referenceLength(const CigarWord* cig) const
{
    int32 n = 0;
    for (int k = 0; k < nCigar; ++k)
        if (consumesRef(cigarOpOf(cig[k])))
            n += cigarLenOf(cig[k]);
    return n;
}

// Returns 0 for a sound CIGAR, 2 for a missing one, and otherwise a bit set: 1 for an unknown
// operation, 2 for a bad arrangement or a read length that differs from seqLen.
int BamRecord::checkCigar(const CigarWord* cig) const
{
    if (nCigar == 0)
        return 2;
    int bits = 0;
    int prev = -1;
    bool allClips = true;
    for (int k = 0; k < nCigar; ++k) {
        int op = cigarOpOf(cig[k]);
        bool first = k == 0, last = k == nCigar - 1;
        int next = last ? -1 : cigarOpOf(cig[k + 1]);
        if (op > 9)
            bits |= 1;
        switch (op) {
        case CIGAR_INS:
            if (!first && (prev == CIGAR_INS || prev == CIGAR_DEL))
                bits |= 2;
            break;
        case CIGAR_DEL:
            // A deletion needs aligned bases on both sides, so it may not stand at an end, beside
            // a clip or directly after another insertion or deletion.
            if (first || last || prev == CIGAR_SOFT || prev == CIGAR_HARD || next == CIGAR_SOFT || next == CIGAR_HARD ||
                prev == CIGAR_INS || prev == CIGAR_DEL)
                bits |= 2;
            break;
        case CIGAR_HARD:
            if (!first && !last)
                bits |= 2;
            break;
        case CIGAR_SOFT:
            // Inside the CIGAR a soft clip is accepted only next to a hard clip, as in 5H3S20M.
            if (!first && !last && prev != CIGAR_HARD && next != CIGAR_HARD)
                bits |= 2;
            break;
        default:
            break;
        }
        if (op != CIGAR_SOFT && op != CIGAR_HARD)
            allClips = false;
        prev = op;
    }
    if (queryLength(cig) != seqLen || allClips)
        bits |= 2;
    return bits;
}

// ---- Auxiliary fields -----------------------------------------------------

const uint8_t* skipAuxValue(const uint8_t* type)
{
    // Type letters compare without regard to case.
    const uint8_t* v = type + 1;
    switch (*type) {
    case 'A':
    case 'a':
    case 'C':
    case 'c':
        return v + 1;
    case 'S':
    case 's':
        return v + 2;
    case 'I':
    case 'i':
    case 'F':
    case 'f':
        return v + 4;
    // Doubles are stored with their 8 bytes; walking them as empty would
    // read the value's bytes as the next field.
    case 'D':
    case 'd':
        return v + 8;
    case 'Z':
    case 'z':
    case 'H':
    case 'h':
        return v + strlen(reinterpret_cast<const char*>(v)) + 1;
    case 'B':
    case 'b':
        return v + 5 + static_cast<int64>(loadLE32(v + 1)) * auxValueSize(v[0]);
    default:
        return v;
    }
}

// Returns a pointer to the type letter, the form the auxTo functions, skipAuxValue and removeAux
// take, or null. With a repeated tag the first one wins.
const uint8_t* BamRecord::findAux(const char* tag) const
{
    const uint8_t* p = aux();
    const uint8_t* end = data + dataLen;
    while (p + 3 <= end) {
        if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1]))
            return p + 2;
        // Fixed-size values are stepped over by the table (every read looks
        // up its read group here); texts, arrays and other letters by the
        // full walker.
        uint8_t size = kAuxTypes.size[p[2]];
        p = size ? p + 3 + size : skipAuxValue(p + 2);
    }
    return nullptr;
}

uint8_t* BamRecord::findAux(const char* tag)
{
    return const_cast<uint8_t*>(static_cast<const BamRecord*>(this)->findAux(tag));
}

// Adds a field at the end without looking for an existing one of that tag. Returns the value's
// first byte, not the type letter that findAux gives, or null with the record unchanged when the
// block cannot grow.
uint8_t* BamRecord::appendAux(const char* tag, char type, int len, const void* value)
{
    if (!reserve(static_cast<int64>(dataLen) + len + 3))
        return nullptr;
    // Computed after reserve, which may have moved the block.
    uint8_t* p = data + dataLen;
    p[0] = tag[0];
    p[1] = tag[1];
    p[2] = type;
    if (len > 0)
        memcpy(p + 3, value, len);
    auxLen += len + 3;
    dataLen += len + 3;
    return p + 3;
}

// Takes the pointer findAux returns, at the type letter; the tag begins two bytes earlier. Later
// fields slide down over the gap, so pointers to them become stale, and memmove is needed because
// the ranges can overlap.
void BamRecord::removeAux(uint8_t* field)
{
    uint8_t* start = field - 2;
    uint8_t* next = const_cast<uint8_t*>(skipAuxValue(field));
    uint8_t* end = data + dataLen;
    int32 size = static_cast<int32>(next - start);
    memmove(start, next, end - next);
    auxLen -= size;
    dataLen -= size;
}

void BamRecord::removePGTag()
{
    if (uint8_t* f = findAux("PG"))
        removeAux(f);
}

// Unlike findAux, the pointers stand at the first tag letter. They hold until the data block is
// moved or edited.
void BamRecord::listAux(std::vector<uint8_t*>& fields)
{
    fields.clear();
    uint8_t* p = aux();
    uint8_t* end = data + dataLen;
    while (p + 3 <= end) {
        fields.push_back(p);
        p = const_cast<uint8_t*>(skipAuxValue(p + 2));
    }
}

// Gives 0 for null and for types that are not integers, so a missing field looks like a stored 0.
// An 'I' value above INT32_MAX comes out negative: 4294967295 gives -1.
int32 auxToInt(const uint8_t* f)
{
    if (!f)
        return 0;
    switch (*f) {
    case 'c':
        return static_cast<int8_t>(f[1]);
    case 'C':
        return f[1];
    case 's':
        return static_cast<int16_t>(loadLE16(f + 1));
    case 'S':
        return loadLE16(f + 1);
    case 'i':
    case 'I':
        return static_cast<int32>(loadLE32(f + 1));
    default:
        return 0;
    }
}

// Accepts type 'f' alone; integers and doubles give 0 rather than being converted.
float auxToFloat(const uint8_t* f)
{
    if (!f || *f != 'f')
        return 0;
    return loadLEFloat(f + 1);
}

double auxToDouble(const uint8_t* f)
{
    if (!f || *f != 'd')
        return 0;
    return loadLEDouble(f + 1);
}

char auxToChar(const uint8_t* f)
{
    return f && *f == 'A' ? static_cast<char>(f[1]) : 0;
}

// The text is not copied; it lies in the record's data and lives as long as that block.
const char* auxToString(const uint8_t* f)
{
    return f && (*f == 'Z' || *f == 'H') ? reinterpret_cast<const char*>(f + 1) : nullptr;
}

namespace {

// Writes one field through PRINT, a printf-like callable.
template <typename Print>
int formatAuxWith(Print print, const uint8_t* field)
{
    char t0 = field[0], t1 = field[1], type = field[2];
    const uint8_t* v = field + 2;
    switch (type) {
    case 'A':
        return print("%c%c:%c:%c", t0, t1, type, auxToChar(v));
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
        return print("%c%c:i:%d", t0, t1, auxToInt(v));
    case 'f':
        return print("%c%c:%c:%f", t0, t1, type, static_cast<double>(auxToFloat(v)));
    case 'd':
        return print("%c%c:%c:%lf", t0, t1, type, auxToDouble(v));
    case 'Z':
    case 'H':
        return print("%c%c:%c:%s", t0, t1, type, auxToString(v));
    case 'B':
        return print("%c%c:%c:-", t0, t1, type);
    default:
        return 0;
    }
}

}  // namespace

// Follows snprintf: the result is the full length wanted, which can exceed size when the text was
// cut.
int formatAux(char* out, size_t size, const uint8_t* field)
{
    return formatAuxWith([&](const char* fmt, auto... a) { return snprintf(out, size, fmt, a...); }, field);
}

int formatAux(char* out, const uint8_t* field)
{
    return formatAuxWith([&](const char* fmt, auto... a) { return sprintf(out, fmt, a...); }, field);
}

// ---- Bases ----------------------------------------------------------------

void BamRecord::decodeSeq(char* out, int reverse) const
{
    const uint8_t* s = seq();
    if (reverse && (flag & BAM_FREVERSE)) {
        for (int32 i = 0; i < seqLen; ++i) {
            int32 k = seqLen - 1 - i;
            // Base k sits in the high half of its byte when k is even and in the low half when
            // odd; (~k & 1) << 2 gives the shift of 4 or 0.
            out[i] = baseLetters[kComplement.v[(s[k >> 1] >> ((~k & 1) << 2)) & 0xf]];
        }
        return;
    }
    // Two letters per packed byte from one table look-up.
    int32 i = 0;
    for (; i + 1 < seqLen; i += 2)
        memcpy(out + i, kBasePairs.v[s[i >> 1]], 2);
    if (i < seqLen)
        out[i] = baseLetters[s[i >> 1] >> 4];
}

// The inverse of decodeSeq. seqLen, nCigar and qnameLen must be set already, since they place the
// sequence; the area is cleared first because codes are put in with OR.
void BamRecord::encodeSeq(const char* letters, int reverse)
{
    uint8_t* s = seq();
    memset(s, 0, (seqLen + 1) / 2);
    bool rc = reverse && (flag & BAM_FREVERSE);
    for (int32 i = 0; i < seqLen; ++i) {
        uint8_t code = rc ? kComplement.v[kBaseCodes.v[static_cast<uint8_t>(letters[seqLen - 1 - i])]]
                          : kBaseCodes.v[static_cast<uint8_t>(letters[i])];
        s[i >> 1] |= code << ((~i & 1) << 2);
    }
}

// ---- File packing ---------------------------------------------------------

void BamRecord::packCore(uint8_t* out) const
{
    const uint32 words[8] = {static_cast<uint32>(tid),
                             static_cast<uint32>(pos),
                             static_cast<uint32>(bin) << 16 | static_cast<uint32>(qual) << 8 | qnameLen,
                             static_cast<uint32>(flag) << 16 | nCigar,
                             static_cast<uint32>(seqLen),
                             static_cast<uint32>(mtid),
                             static_cast<uint32>(mpos),
                             static_cast<uint32>(isize)};
    storeLE32Array(out, words, 8);
}

// The narrowing casts cut each field out of its shared word. Only the fixed fields are set; data,
// dataLen and auxLen stay as they were and must be brought in line by the caller.
void BamRecord::unpackCore(const uint8_t* in)
{
    uint32 w[8];
    loadLE32Array(w, in, 8);
    tid = static_cast<int32>(w[0]);
    pos = static_cast<int32>(w[1]);
    bin = static_cast<uint16_t>(w[2] >> 16);
    qual = static_cast<uint8_t>(w[2] >> 8);
    qnameLen = static_cast<uint8_t>(w[2]);
    flag = static_cast<uint16_t>(w[3] >> 16);
    nCigar = static_cast<uint16_t>(w[3]);
    seqLen = static_cast<int32>(w[4]);
    mtid = static_cast<int32>(w[5]);
    mpos = static_cast<int32>(w[6]);
    isize = static_cast<int32>(w[7]);
}

// ---- Building and copying -------------------------------------------------

bool BamRecord::reserve(int64 n)
{
    if (n <= capacity)
        return true;
    if (n > INT32_MAX)
        return false;
    int64 cap = std::min<int64>(nextPowerOfTwo(n), INT32_MAX);
    uint8_t* p = static_cast<uint8_t*>(realloc(data, cap));
    if (!p)
        return false;
    data = p;
    capacity = static_cast<int32>(cap);
    return true;
}

// Fills the whole record from separate pieces; end serves only to compute the bin. Returns -1
// before touching any field when a length does not fit or memory runs out.
int BamRecord::build(const char* name, size_t nameLen, uint16_t flg, int32 t, int32 p, int32 end, uint8_t mapq,
                     size_t nCig, const CigarWord* cig, int32 mt, int32 mp, int32 isz, size_t nSeq, const char* bases,
                     const char* qs, size_t nAux, const uint8_t* auxBytes)
{
    // The fixed fields cannot hold longer names or CIGARs.
    if (nameLen > 254 || nCig > 0xffff || nSeq > INT32_MAX)
        return -1;
    // Name with terminator, CIGAR, packed bases, qualities and auxiliary bytes: a 4-letter name,
    // one operation and 5 bases need 5 + 4 + 3 + 5 = 17.
    int64 need = static_cast<int64>(nameLen) + 1 + 4 * static_cast<int64>(nCig) + (static_cast<int64>(nSeq) + 1) / 2 +
                 static_cast<int64>(nSeq) + static_cast<int64>(nAux);
    if (!reserve(need))
        return -1;
    dataLen = static_cast<int32>(need);
    auxLen = static_cast<int32>(nAux);
    tid = t;
    pos = p;
    flag = flg;
    nCigar = static_cast<uint16_t>(nCig);
    qual = mapq;
    bin = static_cast<uint16_t>(reg2bin(p, end));
    qnameLen = static_cast<uint8_t>(nameLen + 1);
    seqLen = static_cast<int32>(nSeq);
    mtid = mt;
    mpos = mp;
    isize = isz;
    uint8_t* d = data;
    size_t k = 0;
    for (; k < nameLen && name[k]; ++k)
        d[k] = name[k];
    // A name with an early null is filled up with zeros, so the sections behind it still begin at
    // nameLen + 1.
    for (; k <= nameLen; ++k)
        d[k] = 0;
    d += nameLen + 1;
    if (nCig)
        memcpy(d, cig, 4 * nCig);
    d += 4 * nCig;
    memset(d, 0, (nSeq + 1) / 2);
    for (size_t i = 0; i < nSeq; ++i)
        d[i >> 1] |= kBaseCodes.v[static_cast<uint8_t>(bases[i])] << ((~i & 1) << 2);
    d += (nSeq + 1) / 2;
    // Qualities are raw values without the text offset of 33; 0xff throughout marks them as
    // absent.
    if (qs)
        memcpy(d, qs, nSeq);
    else
        memset(d, 0xff, nSeq);
    d += nSeq;
    if (nAux)
        memcpy(d, auxBytes, nAux);
    return 0;
}

// Zeroed memory gives a null data pointer and capacity 0, so the first reserve works as a plain
// allocation.
BamRecord* newBamRecord()
{
    return static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
}

void freeBamRecord(BamRecord* record)
{
    if (!record)
        return;
    free(record->data);
    free(record);
}

// Returns an independent copy for freeBamRecord, or null when memory runs out. Its block is sized
// to the data in use, not to the source's capacity.
BamRecord* BamRecord::dup() const
{
    BamRecord* r = newBamRecord();
    if (!r)
        return nullptr;
    *r = *this;
    r->capacity = dataLen;
    // malloc(0) may return null, which would be taken for a failure.
    r->data = static_cast<uint8_t*>(malloc(dataLen > 0 ? dataLen : 1));
    if (!r->data) {
        free(r);
        return nullptr;
    }
    if (dataLen > 0)
        memcpy(r->data, data, dataLen);
    return r;
}

// Reuses this record's own block when it is large enough. The plain assignment overwrites data and
// capacity with the other record's, so both are saved before it and put back after; otherwise two
// records would own one block.
void BamRecord::copyFrom(const BamRecord& other)
{
    if (&other == this)
        return;
    if (!reserve(other.dataLen))
        throw std::bad_alloc();
    uint8_t* d = data;
    int32 cap = capacity;
    *this = other;
    data = d;
    capacity = cap;
    if (other.dataLen > 0)
        memcpy(data, other.data, other.dataLen);
}

// ---- Comparison -----------------------------------------------------------

int BamRecord::compareCore(const BamRecord& o, bool skipContig, uint32 flagMask) const
{
    if (!skipContig && tid != o.tid)
        return static_cast<uint32>(tid) < static_cast<uint32>(o.tid) ? -1 : 1;
    if (pos != o.pos)
        return pos - o.pos;
    if ((flag ^ o.flag) & BAM_FREVERSE)
        return (flag & BAM_FREVERSE) ? 1 : -1;
    if (int r = strcmp(qname(), o.qname()))
        return r;
    // Flag bits set in flagMask are ignored. Its bit 0x10000000 lies outside the 16 flag bits and
    // switches off the insert size comparison below.
    int f1 = flag & ~flagMask, f2 = o.flag & ~flagMask;
    if (f1 != f2)
        return f1 - f2;
    if (qual != o.qual)
        return qual - o.qual;
    if (mtid != o.mtid)
        return static_cast<uint32>(mtid) < static_cast<uint32>(o.mtid) ? -1 : 1;
    if (mpos != o.mpos)
        return mpos - o.mpos;
    if (!(flagMask & 0x10000000) && isize != o.isize)
        return isize - o.isize;
    return bin - o.bin;
}

namespace {

// Fields of the same class compare by value; floats, doubles and arrays
// count as equal.
int compareAuxValues(const uint8_t* a, const uint8_t* b)
{
    int ca = kAuxTypes.cls[*a], cb = kAuxTypes.cls[*b];
    if (ca != cb)
        return ca - cb;
    switch (ca) {
    case 1: {
        int64 d = static_cast<int64>(auxToInt(a)) - auxToInt(b);
        return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    case 4:
        return static_cast<uint8_t>(a[1]) - static_cast<uint8_t>(b[1]);
    case 5:
        return strcmp(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1));
    default:
        return 0;
    }
}

bool indelQualFitsRead(const BamRecord& r, const uint8_t* type)
{
    return type + 1 + r.seqLen <= r.data + r.dataLen;
}

}  // namespace

// Compares in stages and stops at the first difference. Level 0 covers the fixed fields; level 1
// adds CIGAR, bases and qualities; 2 and 3 add just the listed tags; 4 adds the fields not listed,
// in whatever order they are stored. Other cases, including 2 and 3 without a list, compare the
// auxiliary bytes as stored. coreResult receives the first stage alone.
int BamRecord::compareAux(const BamRecord& o, int level, const std::vector<std::string>* tags, int* coreResult,
                          bool skipContig, uint32 flagMask) const
{
    int r = compareCore(o, skipContig, flagMask);
    if (coreResult)
        *coreResult = r;
    if (r || level <= 0)
        return r;
    int32 n1 = 4 * nCigar + (seqLen + 1) / 2 + seqLen;
    int32 n2 = 4 * o.nCigar + (o.seqLen + 1) / 2 + o.seqLen;
    if (n1 != n2)
        return n1 - n2;
    // The name was settled by compareCore, so the byte comparison starts behind it.
    r = memcmp(data + qnameLen, o.data + o.qnameLen, n1);
    if (r || level == 1)
        return r;
    if ((level == 2 || level == 3) && tags) {
        for (const std::string& tag : *tags) {
            const uint8_t* a = findAux(tag.c_str());
            const uint8_t* b = o.findAux(tag.c_str());
            // These two tags must hold one byte per base, so a value that would run past the
            // record's data is reported as corruption.
            if (tag == "BI" || tag == "BD") {
                if (a && !indelQualFitsRead(*this, a))
                    THROW_ERROR(std::runtime_error,
                                "Corrupted aux data for tag %s in the first bam file, read name %s\n", tag.c_str(),
                                qname());
                if (b && !indelQualFitsRead(o, b))
                    THROW_ERROR(std::runtime_error,
                                "Corrupted aux data for tag %s in the second bam file, read name %s\n", tag.c_str(),
                                o.qname());
            }
            if (!a && !b)
                continue;
            // A record that has the tag sorts after one that lacks it.
            if (!b)
                return 1;
            if (!a)
                return -1;
            if (int d = compareAuxValues(a, b))
                return d;
        }
        return 0;
    }
    if (level == 4) {
        std::vector<uint8_t*> la, lb;
        // listAux is not const, but it only collects pointers, so neither record is changed.
        const_cast<BamRecord*>(this)->listAux(la);
        const_cast<BamRecord&>(o).listAux(lb);
        if (tags) {
            auto excluded = [&](const uint8_t* f) {
                for (const std::string& t : *tags)
                    if (t.size() >= 2 && f[0] == static_cast<uint8_t>(t[0]) && f[1] == static_cast<uint8_t>(t[1]))
                        return true;
                return false;
            };
            la.erase(std::remove_if(la.begin(), la.end(), excluded), la.end());
            lb.erase(std::remove_if(lb.begin(), lb.end(), excluded), lb.end());
        }
        if (la.size() != lb.size())
            return static_cast<int>(la.size()) - static_cast<int>(lb.size());
        auto byTag = [](const uint8_t* x, const uint8_t* y) { return memcmp(x, y, 2) < 0; };
        // Sorting by tag makes the storage order irrelevant; the stable sort keeps repeated tags
        // in their stored order, so they pair up first with first.
        std::stable_sort(la.begin(), la.end(), byTag);
        std::stable_sort(lb.begin(), lb.end(), byTag);
        for (size_t k = 0; k < la.size(); ++k) {
            if (int d = memcmp(la[k], lb[k], 2))
                return d;
            if (int d = compareAuxValues(la[k] + 2, lb[k] + 2))
                return d;
        }
        return 0;
    }
    if (auxLen != o.auxLen)
        return auxLen - o.auxLen;
    return memcmp(aux(), o.aux(), auxLen);
}

// ---- Byte order -----------------------------------------------------------

void BamRecord::swapEndian(int32 len, uint8_t* d) const
{
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t*>(&probe) == 1)
        return;  // file order is host order
    auto swap = [](uint8_t* p, int n) { std::reverse(p, p + n); };
    uint8_t* p = d + qnameLen;
    for (int k = 0; k < nCigar; ++k, p += 4)
        swap(p, 4);
    p += (seqLen + 1) / 2 + seqLen;
    uint8_t* end = d + len;
    // Converts file order to host order: a B count is read after its swap.
    while (p + 3 <= end) {
        uint8_t type = p[2];
        uint8_t* v = p + 3;
        switch (type) {
        case 's':
        case 'S':
            swap(v, 2);
            p = v + 2;
            break;
        case 'i':
        case 'I':
        case 'f':
            swap(v, 4);
            p = v + 4;
            break;
        case 'd':
            swap(v, 8);
            p = v + 8;
            break;
        case 'A':
        case 'c':
        case 'C':
            p = v + 1;
            break;
        case 'Z':
        case 'H':
            p = v + strlen(reinterpret_cast<char*>(v)) + 1;
            break;
        case 'B': {
            int size = auxValueSize(v[0]);
            swap(v + 1, 4);
            uint32 n = loadLE32(v + 1);
            uint8_t* e = v + 5;
            if (size > 1)
                for (uint32 k = 0; k < n; ++k)
                    swap(e + k * size, size);
            p = e + static_cast<int64>(n) * size;
            break;
        }
        default:
            p = v;
            break;
        }
    }
}

// ---- Backward operations --------------------------------------------------

int BamRecord::removeBackOps()
{
    if (flag & BAM_FUNMAP)
        return 0;
    const CigarWord* cig = cigar();
    bool hasBack = false;
    for (int k = 0; k < nCigar; ++k)
        hasBack |= cigarOpOf(cig[k]) == CIGAR_BACK;
    if (!hasBack)
        return 0;

    std::vector<uint32> ops;
    ops.reserve(nCigar);
    std::vector<uint8_t> codes(seqLen), qs(seqLen);
    for (int32 i = 0; i < seqLen; ++i)
        codes[i] = baseCode(i);
    const uint8_t* q = quals();
    bool hasQuals = seqLen > 0 && q[0] != 0xff;
    memcpy(qs.data(), q, seqLen);

    // i is the next base to take from the old read and j the next place to write. j moves back at
    // a back step but i does not, so j stays at or below i and unread bases are not overwritten.
    // Places below overlapEnd already hold an earlier call.
    int32 i = 0, j = 0, overlapEnd = 0;
    for (int k = 0; k < nCigar; ++k) {
        int op = cigarOpOf(cig[k]);
        int32 len = cigarLenOf(cig[k]);
        if (op == CIGAR_BACK) {
            if (k == nCigar - 1)
                continue;
            // There are not enough bases to step back over, so the record is marked unmapped and
            // its data stays as it was.
            if (k == 0 || len > j) {
                flag |= BAM_FUNMAP;
                return -1;
            }
            // Takes len read bases off the end of the collected operations, dropping the
            // operations without read bases that lie between them.
            int32 u = 0;
            int b = static_cast<int>(ops.size()) - 1;
            for (; b >= 0; --b) {
                int op1 = cigarOpOf(ops[b]);
                int32 len1 = cigarLenOf(ops[b]);
                if (!consumesRead(op1))
                    continue;
                if (u + len1 >= len) {
                    ops[b] = static_cast<uint32>(len1 - (len - u)) << 4 | op1;
                    break;
                }
                u += len1;
            }
            ops.resize(b + 1);
            if (cigarLenOf(ops[b]) == 0)
                ops.pop_back();
            overlapEnd = j;
            j -= len;
            continue;
        }
        ops.push_back(cig[k]);
        if (!consumesRead(op))
            continue;
        for (int32 t = 0; t < len; ++t, ++i, ++j) {
            if (j < overlapEnd) {
                if (!hasQuals)
                    continue;  // the earlier call stands
                uint8_t oldB = codes[j], oldQ = qs[j], newB = codes[i], newQ = qs[i];
                // Equal calls keep the higher quality. Otherwise the better call wins with the
                // difference: 30 against 20 leaves 10, and a tie keeps the earlier base with
                // quality 0.
                if (oldB == newB) {
                    qs[j] = std::max(oldQ, newQ);
                } else if (newQ > oldQ) {
                    codes[j] = newB;
                    qs[j] = newQ - oldQ;
                } else {
                    qs[j] = oldQ - newQ;
                }
            } else {
                codes[j] = codes[i];
                qs[j] = qs[i];
            }
        }
    }

    std::vector<uint32> merged;
    for (uint32 w : ops) {
        if (cigarLenOf(w) == 0)
            continue;
        // The length sits above the low four bits, so adding the word without its operation adds
        // the lengths: 6M and 10M are 0x60 and 0xa0, together 0x100, which is 16M.
        if (!merged.empty() && cigarOpOf(merged.back()) == cigarOpOf(w))
            merged.back() += w & ~0xfu;
        else
            merged.push_back(w);
    }

    // Saved first because the sections written below can run over the old place of the auxiliary
    // fields.
    std::vector<uint8_t> aux0(aux(), aux() + auxLen);
    int32 newLen = j;
    int64 need = qnameLen + 4 * static_cast<int64>(merged.size()) + (newLen + 1) / 2 + newLen + auxLen;
    if (!reserve(need))
        return -1;
    // cigar, seq, quals and aux find their places from these lengths, so the lengths must be set
    // before the sections are written.
    nCigar = static_cast<uint16_t>(merged.size());
    seqLen = newLen;
    dataLen = static_cast<int32>(need);
    if (!merged.empty())
        memcpy(cigar(), merged.data(), 4 * merged.size());
    uint8_t* s = seq();
    memset(s, 0, (newLen + 1) / 2);
    for (int32 k = 0; k < newLen; ++k)
        s[k >> 1] |= codes[k] << ((~k & 1) << 2);
    if (hasQuals)
        memcpy(quals(), qs.data(), newLen);
    else
        memset(quals(), 0xff, newLen);
    if (auxLen)
        memcpy(aux(), aux0.data(), auxLen);
    return 0;
}

// ---- Insert size and mates ------------------------------------------------

void syncMateFlags(uint16_t& a, uint16_t& b)
{
    uint16_t na = (a & ~(BAM_FMUNMAP | BAM_FMREVERSE)) | ((b & BAM_FUNMAP) ? BAM_FMUNMAP : 0) |
                  ((b & BAM_FREVERSE) ? BAM_FMREVERSE : 0);
    uint16_t nb = (b & ~(BAM_FMUNMAP | BAM_FMREVERSE)) | ((a & BAM_FUNMAP) ? BAM_FMUNMAP : 0) |
                  ((a & BAM_FREVERSE) ? BAM_FMREVERSE : 0);
    a = na;
    b = nb;
}

// Signed distance between the 5' ends, both included: pos for a forward read, the last base for a
// reverse one. A forward read at 100 and a reverse mate ending at 300 give 299 - 100 + 1 = 200,
// and -200 with the two exchanged. It is 0 when either is unmapped, the contigs differ or the ends
// coincide.
int32 computeInsertSize(int32 tid1, uint16_t flag1, int32 pos1, int32 end1, int32 tid2, uint16_t flag2, int32 pos2,
                        int32 end2)
{
    if (((flag1 | flag2) & BAM_FUNMAP) || tid1 != tid2)
        return 0;
    int32 f1 = (flag1 & BAM_FREVERSE) ? end1 - 1 : pos1;
    int32 f2 = (flag2 & BAM_FREVERSE) ? end2 - 1 : pos2;
    if (f2 > f1)
        return f2 - f1 + 1;
    if (f2 == f1)
        return 0;
    return f2 - f1 - 1;
}

int32 computeRecordInsertSize(const BamRecord& a, const BamRecord& b)
{
    return computeInsertSize(a.tid, a.flag, a.pos, a.endOrNext(), b.tid, b.flag, b.pos, b.endOrNext());
}

// ---- Debug text -----------------------------------------------------------

namespace {

const char* contigText(int32 tid, const char* const* names, int nNames)
{
    if (tid < 0)
        return "*";
    if (tid >= nNames)
        return "INVALID_TID";
    return names[tid];
}

}  // namespace

// Mode 0 writes a short summary line, other modes the SAM columns, and from mode 2 the auxiliary
// fields as well. Nothing checks the space, so out must have the room samTextBound gives. Returns
// the length without the terminator.
int BamRecord::toSamText(char* out, int mode, const char* const* names, int nNames) const
{
    char* o = out;
    int32 end = endOrNext();
    if (mode == 0) {
        return sprintf(out, "%s %u %u %d %s %d %s %d %d", contigText(tid, names, nNames),
                       static_cast<unsigned>(pos + 1), static_cast<unsigned>(end + 1), flag, qname(), qual,
                       contigText(mtid, names, nNames), mpos + 1, isize);
    }
    o += sprintf(o, "%s\t%d\t%s\t%d\t%d\t", qname(), flag, contigText(tid, names, nNames), pos + 1, qual);
    const CigarWord* cig = cigar();
    if (nCigar == 0)
        *o++ = '*';
    for (int k = 0; k < nCigar; ++k)
        o += sprintf(o, "%d%c", static_cast<int>(cigarLenOf(cig[k])), cigarLetter(cigarOpOf(cig[k])));
    *o++ = '\t';
    // The test comes before the lookup, so a record whose own contig and mate contig are both -1
    // also prints "=".
    o += sprintf(o, "%s", mtid == tid ? "=" : contigText(mtid, names, nNames));
    o += sprintf(o, "\t%d\t%d\t", mpos + 1, isize);
    decodeSeq(o, 0);
    o += seqLen;
    *o++ = '\t';
    const uint8_t* q = quals();
    for (int32 i = 0; i < seqLen; ++i)
        *o++ = static_cast<char>(q[i] + 33);
    *o = 0;
    if (mode >= 2) {
        const uint8_t* p = aux();
        const uint8_t* e = data + dataLen;
        while (p + 3 <= e) {
            *o++ = '\t';
            o += formatAux(o, p);
            p = skipAuxValue(p + 2);
        }
        *o = 0;
        // Flags a stored bin that differs from the one computed from the alignment's range.
        if (bin != reg2bin(pos, end))
            o += sprintf(o, "\tbin=%u(!)", static_cast<unsigned>(bin));
    }
    return static_cast<int>(o - out);
}

// longestName is the length of the longest contig name; 11 is the length of "INVALID_TID", which
// may be printed in its place.
int64 BamRecord::samTextBound(size_t longestName) const
{
    // Fixed columns, contig names, the CIGAR at 11 characters per operation,
    // bases and qualities, and per auxiliary field its text or the widest
    // printed number (a double printed with %lf reaches 317 characters).
    int64 n = 128 + 2 * static_cast<int64>(std::max<size_t>(longestName, 11)) + qnameLen +
              11 * static_cast<int64>(nCigar) + 2 * static_cast<int64>(seqLen);
    const uint8_t* p = aux();
    const uint8_t* e = data + dataLen;
    while (p + 3 <= e) {
        const uint8_t* next = skipAuxValue(p + 2);
        n += 8 + std::max<int64>(next - p, 330);
        p = next;
    }
    return n;
}

int samTextColumns(char* out, int mode)
{
    return sprintf(out, "%s",
                   mode == 0 ? "#tid pos end flag qname qual mtid mpos isize"
                             : "#qname flag tid pos qual cigar mtid mpos isize bases quals");
}

// ---- Headers --------------------------------------------------------------

void destroyBamHeader(BamHeader* h)
{
    if (!h)
        return;
    if (h->targetName) {
        for (int32 k = 0; k < h->nTargets; ++k)
            free(h->targetName[k]);
        free(h->targetName);
        free(h->targetLen);
    }
    free(h->text);
}

// Deep copy, with the struct itself on the heap too. Fields not assigned here stay zero.
BamHeader* dupBamHeader(const BamHeader* h)
{
    if (!h)
        return nullptr;
    BamHeader* d = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    d->nTargets = h->nTargets;
    if (h->targetName) {
        // At least one entry is allocated, since a null targetName stands for a header without a
        // contig list.
        d->targetName = static_cast<char**>(calloc(h->nTargets > 0 ? h->nTargets : 1, sizeof(char*)));
        d->targetLen = static_cast<uint32*>(calloc(h->nTargets > 0 ? h->nTargets : 1, sizeof(uint32)));
        for (int32 k = 0; k < h->nTargets; ++k) {
            d->targetName[k] = strdup(h->targetName[k]);
            d->targetLen[k] = h->targetLen[k];
        }
    }
    d->textLen = h->textLen;
    if (h->text) {
        d->text = static_cast<char*>(malloc(h->textLen + 1));
        memcpy(d->text, h->text, h->textLen);
        d->text[h->textLen] = 0;
    }
    return d;
}

// Compares the contig lists alone, the count first and then length and name of each contig in
// order; the text is ignored. A header without a list sorts before one that has it.
int compareBamHeaders(const BamHeader* a, const BamHeader* b)
{
    if (!a->targetName || !b->targetName) {
        if (!a->targetName && !b->targetName)
            return 0;
        return a->targetName ? 1 : -1;
    }
    if (a->nTargets != b->nTargets)
        return a->nTargets - b->nTargets;
    for (int32 k = 0; k < a->nTargets; ++k) {
        if (a->targetLen[k] != b->targetLen[k])
            return static_cast<int>(a->targetLen[k] - b->targetLen[k]);
        if (int r = strcmp(a->targetName[k], b->targetName[k]))
            return r;
    }
    return 0;
}
