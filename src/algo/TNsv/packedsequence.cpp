/*
 * Packs the two parts of a sequence record into 2-bit codes held in pooled 64-bit words, and turns
 * such words back into letters. Unless the orientation is 'L', packSequenceParts stores each part
 * reverse complemented and the unpack functions undo it by the same test, so orientation must be
 * set before packing and not change afterwards. Letters are read back through appendBases, while
 * whole words are reverse complemented through packedRevCompTable without unpacking. The words
 * belong to the pool, so a record does not own them.
 */
#include "algo/TNsv/packedsequence.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/TNsv/packedrevcomp.h"
#include "base/errfmt.h"

// appendBases reads the words a byte (four bases) at a time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packed bases are read as little-endian bytes");

namespace tnsv {

namespace {

constexpr uint8_t notABase = 4;

constexpr std::array<uint8_t, 256> makeBaseCodes()
{
    std::array<uint8_t, 256> codes{};
    for (auto& c : codes)
        c = notABase;
    codes['A'] = 0;
    codes['C'] = 1;
    codes['G'] = 2;
    codes['T'] = 3;
    return codes;
}
constexpr std::array<uint8_t, 256> packCodes = makeBaseCodes();

// The four letters of the four bases packed in one byte, first base first.
struct FourLetters {
    char c[4];
};
// Byte 0x1B holds the codes 3, 2, 1, 0 from its lowest bits up, so its entry is TGCA.
constexpr std::array<FourLetters, 256> makeByteLetters()
{
    std::array<FourLetters, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 4; ++i)
            t[b].c[i] = "ACGT"[(b >> (2 * i)) & 3];
    return t;
}
constexpr std::array<FourLetters, 256> byteLetters = makeByteLetters();

constexpr std::array<char, 256> makeLetterComplements()
{
    std::array<char, 256> t{};
    t['A'] = 'T';
    t['C'] = 'G';
    t['G'] = 'C';
    t['T'] = 'A';
    return t;
}
constexpr std::array<char, 256> letterComplements = makeLetterComplements();

// An unknown letter is reported and stored as code 0, like A, so the part keeps its length and
// later bases their positions.
inline uint64_t packCode(char c)
{
    const uint8_t code = packCodes[static_cast<unsigned char>(c)];
    if (code != notABase)
        return code;
    fprintf(stderr, "Invalid base %c\n", c);
    return 0;
}

// Writes bases into words already cleared, 32 at a time through one
// accumulator: base `next` is the next one to store.
class BaseWriter {
public:
    explicit BaseWriter(BASE_BIN_TYPE* words) : words(words) {}
    void put(uint64_t code)
    {
        acc |= code << (2 * (next % BASE_PER_DATA));
        if (++next % BASE_PER_DATA == 0) {
            words[next / BASE_PER_DATA - 1] = acc;
            acc = 0;
        }
    }
    // Must follow the last put: of 40 bases, put has stored the first 32 and the other 8 are still
    // in the accumulator.
    void finish()
    {
        if (next % BASE_PER_DATA)
            words[next / BASE_PER_DATA] = acc;
    }

private:
    BASE_BIN_TYPE* words;
    uint64_t acc = 0;
    size_t next = 0;
};

void putForward(BaseWriter& w, std::string_view text)
{
    for (char c : text)
        w.put(packCode(c));
}

// Reverse complement in place: last character first, complement codes.
void putReverseComplement(BaseWriter& w, std::string_view text)
{
    for (size_t i = text.size(); i-- > 0;) {
        const uint8_t code = packCodes[static_cast<unsigned char>(text[i])];
        w.put(code != notABase ? 3u - code : packCode(text[i]));
    }
}

}  // namespace

// Serves from the newest block; a request that would fill or overrun it opens another. One larger
// than blockWords gets a block of its own size, and usedWords then makes the next call open a new
// block. Growing `blocks` moves only the owning pointers, so words handed out earlier stay in
// place.
BASE_BIN_TYPE* SequenceWordPool::take(size_t w)
{
    if (usedWords + w < blockWords) {
        BASE_BIN_TYPE* p = blocks.back().first.get() + usedWords;
        usedWords += w;
        std::fill(p, p + w, BASE_BIN_TYPE(0));
        return p;
    }
    const size_t length = std::max(w, blockWords);
    blocks.emplace_back(std::make_unique<BASE_BIN_TYPE[]>(length), length);
    usedWords = w;
    return blocks.back().first.get();
}

void packSequenceParts(PackedSequence& record, std::string_view first, std::string_view second, SequenceWordPool& pool)
{
    // Checked before the record changes and before the uint16_t casts, which would silently drop
    // high bits.
    for (size_t n : {first.size(), second.size()})
        if (n > maxPackedPartLength)
            THROW_ERROR(std::length_error,
                        "A sequence part of %zu bases is longer than the %zu bases a packed record holds\n", n,
                        maxPackedPartLength);
    record.firstLength = static_cast<uint16_t>(first.size());
    record.secondLength = static_cast<uint16_t>(second.size());
    record.words = pool.take(record.wordCount());
    BaseWriter w(record.words);
    if (record.orientation == 'L') {
        putForward(w, first);
        // The second part starts at base firstLength with no padding, possibly in the middle of a
        // word.
        putForward(w, second);
    } else {
        putReverseComplement(w, first);
        putReverseComplement(w, second);
    }
    w.finish();
}

// With from 5 and count 10, the first loop takes bases 5 to 7, one byte copy takes 8 to 11 and the
// last loop 12 to 14. Reversal touches only the appended letters, not what `out` held before.
void appendBases(const BASE_BIN_TYPE* words, size_t from, size_t count, bool reverse, std::string& out)
{
    const size_t at = out.size();
    out.resize(at + count);
    char* p = &out[at];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
    size_t i = 0;
    // Base by base up to a byte boundary, then four bases a byte.
    for (; i < count && (from + i) % 4; ++i)
        p[i] = "ACGT"[(words[(from + i) / BASE_PER_DATA] >> (2 * ((from + i) % BASE_PER_DATA))) & 3];
    for (; i + 4 <= count; i += 4)
        memcpy(p + i, byteLetters[bytes[(from + i) / 4]].c, 4);
    for (; i < count; ++i)
        p[i] = "ACGT"[(words[(from + i) / BASE_PER_DATA] >> (2 * ((from + i) % BASE_PER_DATA))) & 3];
    if (reverse) {
        std::reverse(p, p + count);
        for (size_t j = 0; j < count; ++j)
            p[j] = letterComplements[static_cast<unsigned char>(p[j])];
    }
}

void unpackFirstPartInto(const PackedSequence& record, std::string& out)
{
    out.clear();
    appendBases(record.words, 0, record.firstLength, record.orientation != 'L', out);
}

void unpackSecondPartInto(const PackedSequence& record, std::string& out)
{
    out.clear();
    appendBases(record.words, record.firstLength, record.secondLength, record.orientation != 'L', out);
}

std::string unpackFirstPart(const PackedSequence& record)
{
    std::string out;
    unpackFirstPartInto(record, out);
    return out;
}

std::string unpackSecondPart(const PackedSequence& record)
{
    std::string out;
    unpackSecondPartInto(record, out);
    return out;
}

// The lowest 16 bits hold the first eight bases, which come last in the reverse complement, so
// their entry goes on top.
BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE word)
{
    return BASE_BIN_TYPE(packedRevCompTable[word & 0xFFFF]) << 48 |
           BASE_BIN_TYPE(packedRevCompTable[(word >> 16) & 0xFFFF]) << 32 |
           BASE_BIN_TYPE(packedRevCompTable[(word >> 32) & 0xFFFF]) << 16 |
           BASE_BIN_TYPE(packedRevCompTable[word >> 48]);
}

// `out` must not overlap `words`: its last word is written first, before the input's last word is
// read.
void reverseComplementPackedInto(const BASE_BIN_TYPE* words, size_t w, BASE_BIN_TYPE* out)
{
    for (size_t i = 0; i < w; ++i)
        out[w - 1 - i] = reverseComplementWord(words[i]);
}

// Unused slots at the end of the last word come out in front, as code 3. For 40 bases in two
// words, the result's bases therefore start at slot 24, which is 64 - 40.
std::unique_ptr<BASE_BIN_TYPE[]> reverseComplementPacked(const PackedSequence& record, size_t& total, size_t& wordCount)
{
    total = record.length();
    wordCount = record.wordCount();
    auto out = std::make_unique<BASE_BIN_TYPE[]>(wordCount);
    reverseComplementPackedInto(record.words, wordCount, out.get());
    return out;
}

// Reads from `base` up to the end of the window, start + extent, but at most maxLen bases: start
// 10, extent 20, base 25 and maxLen 50 give bases 25 to 29. Both outputs are left empty when
// nothing is in range.
void unpackRange(int maxLen, const BASE_BIN_TYPE* words, int start, int base, int extent, bool reverse1, bool reverse2,
                 std::string& out1, std::string& out2, size_t offset)
{
    out1.clear();
    out2.clear();
    const long available = long(start) + extent - base;
    if (maxLen <= 0 || available <= 0)
        return;
    const size_t n = size_t(std::min<long>(maxLen, available));
    appendBases(words, offset + size_t(base), n, reverse1, out1);
    if (reverse2 == reverse1)
        out2 = out1;
    else
        appendBases(words, offset + size_t(base), n, reverse2, out2);
}

}  // namespace tnsv
