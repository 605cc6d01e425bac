#ifndef ALGO_TNSV_PIPELINE_PACKEDSEQUENCE_H
#define ALGO_TNSV_PIPELINE_PACKEDSEQUENCE_H

// Packed bases of the structural-variant pipeline: two bits a base (A 0,
// C 1, G 2, T 3), 32 bases to a 64-bit word, base i in word i / 32 at bits
// 2 (i mod 32) and up, so the first base of a word is in its lowest bits.
// A sequence of n bases takes ((n + 3) / 4 + 7) / 8 words (its byte count
// rounded up to whole words) and the bits after its last base are zero.
//
// A `PackedSequence` holds two parts (a clipped point: the clipped bases
// first, the anchored bases second) in words taken from a
// `SequenceWordPool`, which owns them until the pool goes; the pipeline
// packs every point of a run into one pool from one thread, so a point costs
// its words and no allocation of its own. The routines here read and write
// only what they are given; the reverse-complement table they use is the
// compiler-built `packedRevCompTable`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsv {

using BASE_BIN_TYPE = uint64_t;
constexpr unsigned BASE_PER_DATA = 32;
// The longest part a `PackedSequence` holds (its lengths are 16-bit).
constexpr size_t maxPackedPartLength = 65535;

// Words of a packed sequence of n bases.
constexpr size_t packedWordCount(size_t n)
{
    return ((n + 3) / 4 + 7) / 8;
}

// The low 2 k bits: the mask of a k-base value (k at most 32).
constexpr uint64_t kmerMask(unsigned k)
{
    return k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
}

struct PackedSequence {
    BASE_BIN_TYPE* words = nullptr;  // owned by a SequenceWordPool
    uint16_t secondLength = 0;       // bases of the second part
    uint16_t firstLength = 0;        // bases of the first part
    // 'L': each part stored in reading order; any other value (the pipeline
    // uses 'R'): each part stored reverse-complemented in place.
    char orientation = 'L';

    size_t length() const { return size_t(firstLength) + secondLength; }
    size_t wordCount() const { return packedWordCount(length()); }
};

// Blocks of words handed out in order. A request for w words follows the
// used ones in the last block while used + w < block size; otherwise a new
// block of max(w, block size) words starts and used becomes w. The pool
// starts "full" (used = block size), so its first request opens a block.
// Not for use by two threads at once.
class SequenceWordPool {
public:
    explicit SequenceWordPool(size_t blockWords = 131072) : blockWords(blockWords), usedWords(blockWords) {}
    SequenceWordPool(const SequenceWordPool&) = delete;
    SequenceWordPool& operator=(const SequenceWordPool&) = delete;

    // w words, zeroed, valid until the pool goes.
    BASE_BIN_TYPE* take(size_t w);

    size_t blockSize() const { return blockWords; }
    size_t used() const { return usedWords; }
    size_t blockCount() const { return blocks.size(); }
    // Words of block i (the block size, or more for a block of its own).
    size_t blockLength(size_t i) const { return blocks[i].second; }

private:
    size_t blockWords;
    size_t usedWords;
    std::vector<std::pair<std::unique_ptr<BASE_BIN_TYPE[]>, size_t>> blocks;
};

// Fills the record's lengths and words from two texts in its orientation.
// A character other than A, C, G and T prints "Invalid base X" on standard
// error and is stored as code 0; the other bases keep their places. A part longer than `maxPackedPartLength` throws
// std::length_error before the record or the pool changes: its length would
// not fit the record and its bases would be lost.
void packSequenceParts(PackedSequence& record, std::string_view first, std::string_view second, SequenceWordPool& pool);

// The parts as text in the orientation they were packed from.
std::string unpackFirstPart(const PackedSequence& record);
std::string unpackSecondPart(const PackedSequence& record);
// The same into `out` (replaced), reusing its storage.
void unpackFirstPartInto(const PackedSequence& record, std::string& out);
void unpackSecondPartInto(const PackedSequence& record, std::string& out);

// `count` bases starting at base `offset` of `words` as one value, base
// `offset` in the lowest bits, and'ed with `mask` (the caller's, normally
// kmerMask(count)); count is at most 32. Reads the next word only when the
// bases run into it.
inline uint64_t extractPackedBases(const BASE_BIN_TYPE* words, size_t offset, unsigned count, uint64_t mask)
{
    const unsigned s = 2 * unsigned(offset % BASE_PER_DATA);
    uint64_t value = words[offset / BASE_PER_DATA] >> s;
    if (64 - s < 2 * count)
        value |= words[offset / BASE_PER_DATA + 1] << (64 - s);
    return value & mask;
}

// The reverse complement of one word's 32 bases.
BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE word);

// The reverse complement of all 32 w bases of `words` into `out` (w words,
// not overlapping them): the n stored bases come out right-aligned at base
// 32 w - n, after the complements of the cleared bits (T).
void reverseComplementPackedInto(const BASE_BIN_TYPE* words, size_t w, BASE_BIN_TYPE* out);

// The reverse complement of the record's whole stored sequence (first part
// then second) in a new array; `total` receives the base count and
// `wordCount` the words, the bases starting at 32 wordCount - total.
std::unique_ptr<BASE_BIN_TYPE[]> reverseComplementPacked(const PackedSequence& record, size_t& total,
                                                         size_t& wordCount);

// Appends `count` bases from base `from` of `words` to `out` as letters,
// reverse-complemented when asked.
void appendBases(const BASE_BIN_TYPE* words, size_t from, size_t count, bool reverse, std::string& out);

// Both outputs are emptied; when maxLen > 0 and start + extent - base > 0,
// n = min(maxLen, start + extent - base) bases from base offset + base are
// decoded into out1 and out2, each reverse-complemented when asked.
void unpackRange(int maxLen, const BASE_BIN_TYPE* words, int start, int base, int extent, bool reverse1, bool reverse2,
                 std::string& out1, std::string& out2, size_t offset);

// ((bases + perWord - 1) / perWord, (bases + perWord - 1) mod perWord).
inline std::pair<unsigned, unsigned> wordsFor(unsigned bases, unsigned perWord)
{
    return {(bases + perWord - 1) / perWord, (bases + perWord - 1) % perWord};
}
// (word, base in word) of base i.
inline std::pair<size_t, unsigned> wordIndex(size_t i)
{
    return {i / BASE_PER_DATA, unsigned(i % BASE_PER_DATA)};
}

}  // namespace tnsv

#endif
