/*
 * Turns base text into 2-bit codes in 64-bit words and back again. Packing checks both part
 * lengths, takes zeroed words from a pool and writes the two parts end to end with no gap. A
 * record whose orientation is not 'L' holds each part reverse-complemented, and unpacking applies
 * the same reversal again, so orientation must be set before packing and left unchanged
 * afterwards. The remaining functions reverse-complement whole words through the 16-bit table, or
 * unpack a stretch of bases in one or two directions.
 */
#include "algo/TNsv/pipeline/packedsequence.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/TNsv/pipeline/packedrevcomp.h"
#include "base/errfmt.h"

// appendBases reads the words a byte (four bases) at a time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packed bases are read as little-endian bytes");

namespace tnsv {

namespace {

constexpr uint8_t notABase = 4;

// Only the four capitals get a code; lower case and N count as invalid. The codes are ordered so
// that a base's complement is 3 - code, which packBases relies on.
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
// The first base sits in the lowest bits: byte 144 (codes 0, 0, 1, 2) gives "AACG" here and "CGTT"
// in the complement table.
constexpr std::array<FourLetters, 256> makeByteLetters()
{
    std::array<FourLetters, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 4; ++i)
            t[b].c[i] = "ACGT"[(b >> (2 * i)) & 3];
    return t;
}
constexpr std::array<FourLetters, 256> byteLetters = makeByteLetters();

// The complements of the four bases of one byte, last base first.
constexpr std::array<FourLetters, 256> makeByteComplementLetters()
{
    std::array<FourLetters, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 4; ++i)
            t[b].c[i] = "TGCA"[(b >> (2 * (3 - i))) & 3];
    return t;
}
constexpr std::array<FourLetters, 256> byteComplementLetters = makeByteComplementLetters();

// Not inlined: the loop below stays tight for the letters it expects.
__attribute__((noinline, cold)) void reportInvalidBase(char c)
{
    fprintf(stderr, "Invalid base %c\n", c);
}

// Packs `text` as the bases from base `next` of zeroed words on, in order
// or reverse-complemented (last letter first, complement codes); `next`
// moves past them. The accumulator holds the word being filled.
void packBases(BASE_BIN_TYPE* words, size_t& next, std::string_view text, bool reverse)
{
    size_t i = next;
    // A run may start inside a word that already holds bases, so those are loaded first. At a word
    // boundary nothing is read, since that word may lie past the end.
    uint64_t acc = i % BASE_PER_DATA ? words[i / BASE_PER_DATA] : 0;
    const size_t n = text.size();
    for (size_t j = 0; j < n; ++j) {
        const char c = reverse ? text[n - 1 - j] : text[j];
        uint64_t code = packCodes[static_cast<unsigned char>(c)];
        if (__builtin_expect(code == notABase, 0)) {
            // The letter still takes up a place, so the bases after it keep their positions.
            reportInvalidBase(c);
            code = 0;
        } else if (reverse) {
            code = 3 - code;
        }
        acc |= code << (2 * (i % BASE_PER_DATA));
        if (++i % BASE_PER_DATA == 0) {
            words[i / BASE_PER_DATA - 1] = acc;
            acc = 0;
        }
    }
    // Stores the unfinished last word. From next = 30, five letters complete word 0 with two bases
    // and leave three in word 1, stored here; next becomes 35.
    if (i % BASE_PER_DATA)
        words[i / BASE_PER_DATA] = acc;
    next = i;
}

}  // namespace

BASE_BIN_TYPE* SequenceWordPool::take(size_t w)
{
    // The first call must fail this test, as blocks.back() needs a block to exist. A request that
    // does not fit leaves the rest of the current block unused.
    if (usedWords + w < blockWords) {
        BASE_BIN_TYPE* p = blocks.back().first.get() + usedWords;
        usedWords += w;
        std::fill(p, p + w, BASE_BIN_TYPE(0));
        return p;
    }
    // An oversized request gets a block of its own, and usedWords = w then sends the next call to
    // a new block.
    const size_t length = std::max(w, blockWords);
    // Not value-initialised: a block is large, and only the words handed
    // out need clearing.
    blocks.emplace_back(std::unique_ptr<BASE_BIN_TYPE[]>(new BASE_BIN_TYPE[length]), length);
    usedWords = w;
    BASE_BIN_TYPE* p = blocks.back().first.get();
    std::fill(p, p + w, BASE_BIN_TYPE(0));
    return p;
}

void packSequenceParts(PackedSequence& record, std::string_view first, std::string_view second, SequenceWordPool& pool)
{
    for (size_t n : {first.size(), second.size()})
        if (n > maxPackedPartLength)
            THROW_ERROR(std::length_error,
                        "A sequence part of %zu bases is longer than the %zu bases a packed record holds\n", n,
                        maxPackedPartLength);
    // The lengths go in before wordCount() is asked for, and are checked above because the casts
    // keep only 16 bits.
    record.firstLength = static_cast<uint16_t>(first.size());
    record.secondLength = static_cast<uint16_t>(second.size());
    record.words = pool.take(record.wordCount());
    const bool reverse = record.orientation != 'L';
    size_t next = 0;
    packBases(record.words, next, first, reverse);
    // Each part is reversed within itself and their order stays: for "AC" and "G" the stored bases
    // are GT, then C.
    packBases(record.words, next, second, reverse);
}

void appendBases(const BASE_BIN_TYPE* words, size_t from, size_t count, bool reverse, std::string& out)
{
    const size_t at = out.size();
    out.resize(at + count);
    char* p = &out[at];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
    auto code = [words](size_t b) { return (words[b / BASE_PER_DATA] >> (2 * (b % BASE_PER_DATA))) & 3; };
    // Base by base up to a byte boundary, then four bases a byte, then the
    // rest; reversed, base i goes to count - 1 - i with its complement.
    size_t i = 0;
    if (!reverse) {
        for (; i < count && (from + i) % 4; ++i)
            p[i] = "ACGT"[code(from + i)];
        // With from = 5 and count = 10, bases 5 to 7 go singly, 8 to 11 as one byte, and 12 to 14
        // singly.
        for (; i + 4 <= count; i += 4)
            memcpy(p + i, byteLetters[bytes[(from + i) / 4]].c, 4);
        for (; i < count; ++i)
            p[i] = "ACGT"[code(from + i)];
        return;
    }
    char* end = p + count;
    for (; i < count && (from + i) % 4; ++i)
        end[-1 - long(i)] = "TGCA"[code(from + i)];
    for (; i + 4 <= count; i += 4)
        memcpy(end - i - 4, byteComplementLetters[bytes[(from + i) / 4]].c, 4);
    for (; i < count; ++i)
        end[-1 - long(i)] = "TGCA"[code(from + i)];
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

BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE word)
{
    // Reversing the word swaps its 16-bit groups end for end, while the table reverses the bases
    // inside each group.
    return BASE_BIN_TYPE(packedRevCompTable[word & 0xFFFF]) << 48 |
           BASE_BIN_TYPE(packedRevCompTable[(word >> 16) & 0xFFFF]) << 32 |
           BASE_BIN_TYPE(packedRevCompTable[(word >> 32) & 0xFFFF]) << 16 |
           BASE_BIN_TYPE(packedRevCompTable[word >> 48]);
}

void reverseComplementPackedInto(const BASE_BIN_TYPE* words, size_t w, BASE_BIN_TYPE* out)
{
    // The output must not overlap the input, or words would be overwritten before they are read.
    // Unused zero places in the last word turn into code 3 at the front: 40 bases in two words
    // come out at bases 24 to 63.
    for (size_t i = 0; i < w; ++i)
        out[w - 1 - i] = reverseComplementWord(words[i]);
}

std::unique_ptr<BASE_BIN_TYPE[]> reverseComplementPacked(const PackedSequence& record, size_t& total, size_t& wordCount)
{
    total = record.length();
    wordCount = record.wordCount();
    auto out = std::make_unique<BASE_BIN_TYPE[]>(wordCount);
    reverseComplementPackedInto(record.words, wordCount, out.get());
    return out;
}

void unpackRange(int maxLen, const BASE_BIN_TYPE* words, int start, int base, int extent, bool reverse1, bool reverse2,
                 std::string& out1, std::string& out2, size_t offset)
{
    out1.clear();
    out2.clear();
    // The stretch ends before start + extent: start 100, extent 50 and base 130 leave 20 bases,
    // even if maxLen is 30. Both outputs stay empty when nothing is left.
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
