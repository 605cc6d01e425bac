#ifndef READDATA_BAMRECORD_H
#define READDATA_BAMRECORD_H

// One alignment record and one alignment-file header in memory. Both are
// plain records allocated with the system allocator so that readers,
// writers and the CRAM layer can fill and free them without constructors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/bam/cigar.h"

// SAM flag bits.
enum BamFlag {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

extern const char baseLetters[];  // "=ACMGRSVTWYHKDBN", indexed by 4-bit code

// Letter -> 4-bit code; letters outside "=ACMGRSVTWYHKDBN" (lower case
// included) give 0.
extern const uint8_t* const baseCodeOf;  // 256 entries
// 4-bit code -> code of its IUPAC complement.
extern const uint8_t* const baseComplement;  // 16 entries

// BAI bin of [beg, end), end exclusive.
int reg2bin(int beg, int end);

// The auxiliary type letters, one table for every reader and writer of
// records. `size`: the value bytes of the fixed-size types ('A', 'c', 'C',
// 's', 'S', 'i', 'I', 'f', 'd'), as a record walk steps over them; 0 for
// texts, arrays and letters the format does not have. `cls`: 1 integer,
// 2 float, 3 double, 4 character, 5 text, 0 anything else.
struct AuxTypeTable {
    uint8_t size[256];
    uint8_t cls[256];
};
constexpr AuxTypeTable makeAuxTypes()
{
    AuxTypeTable t{};
    for (char c : {'A', 'c', 'C'})
        t.size[static_cast<int>(c)] = 1;
    for (char c : {'s', 'S'})
        t.size[static_cast<int>(c)] = 2;
    for (char c : {'i', 'I', 'f'})
        t.size[static_cast<int>(c)] = 4;
    t.size[static_cast<int>('d')] = 8;
    for (char c : {'c', 'C', 's', 'S', 'i', 'I'})
        t.cls[static_cast<int>(c)] = 1;
    t.cls[static_cast<int>('f')] = 2;
    t.cls[static_cast<int>('d')] = 3;
    t.cls[static_cast<int>('A')] = 4;
    t.cls[static_cast<int>('Z')] = 5;
    t.cls[static_cast<int>('H')] = 5;
    return t;
}
inline constexpr AuxTypeTable kAuxTypes = makeAuxTypes();

// Bytes of one value of a fixed-size aux type other than 'd', which are
// also the element sizes of B arrays (no array holds doubles); 0 for any
// other type.
inline int auxValueSize(uint8_t type)
{
    return type == 'd' ? 0 : kAuxTypes.size[type];
}

// The element sizes of the B array subtypes a writer accepts ('c', 'C',
// 's', 'S', 'i', 'I', 'f'); 0 for the rest, 'A' included, which readers
// tolerate but no writer produces.
inline int auxArrayElementSize(uint8_t sub)
{
    return sub == 'A' ? 0 : auxValueSize(sub);
}

struct BamRecord {
    int32 tid;
    int32 pos;
    uint16_t bin;
    uint8_t qual;
    uint8_t qnameLen;
    uint16_t flag;
    uint16_t nCigar;
    int32 seqLen;
    int32 mtid;
    int32 mpos;
    int32 isize;
    int32 auxLen;
    int32 dataLen;
    int32 capacity;
    uint8_t* data;

    // Views into data.
    char* qname() { return reinterpret_cast<char*>(data); }
    const char* qname() const { return reinterpret_cast<const char*>(data); }
    CigarWord* cigar() { return reinterpret_cast<CigarWord*>(data + qnameLen); }
    const CigarWord* cigar() const { return reinterpret_cast<const CigarWord*>(data + qnameLen); }
    uint8_t* seq() { return data + qnameLen + 4 * nCigar; }
    const uint8_t* seq() const { return data + qnameLen + 4 * nCigar; }
    uint8_t* quals() { return seq() + (seqLen + 1) / 2; }
    const uint8_t* quals() const { return seq() + (seqLen + 1) / 2; }
    uint8_t* aux() { return data + dataLen - auxLen; }
    const uint8_t* aux() const { return data + dataLen - auxLen; }
    // 4-bit code of base i.
    int baseCode(int i) const { return (seq()[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

    int32 endPos(const CigarWord* cigar) const;
    int32 endPos() const { return endPos(cigar()); }
    // endPos, or pos + 1 for a record without CIGAR operations.
    int32 endOrNext() const { return nCigar ? endPos() : pos + 1; }
    int32 queryLength(const CigarWord* cigar) const;
    int32 referenceLength(const CigarWord* cigar) const;

    // A CIGAR of more than 65,535 operations is stored in the CG:B:I field,
    // the record's own CIGAR being the placeholder kSmN (its k query bases
    // soft-clipped over the m reference bases it spans): those operations
    // and their count, or null for any other record. Call for records of
    // two operations (the test of the rest is not free).
    const CigarWord* longCigar(int32& count) const;
    // Null when the CG field of a record with the placeholder CIGAR matches
    // it (or there is none), else what is wrong.
    const char* checkLongCigar() const;
    // Where the first deletion or reference skip that runs past base
    // `contigLength` of its contig ends (0-based, exclusive), the operations
    // of the CG field counted for a long CIGAR; -1 when none does. Bases
    // that hang over the end (a read across a circular contig's origin)
    // are not counted: only a gap past the end deletes or skips reference
    // that is not there.
    int64 gapPastContigEnd(int64 contigLength) const;

    uint8_t* findAux(const char* tag);
    const uint8_t* findAux(const char* tag) const;
    uint8_t* appendAux(const char* tag, char type, int len, const void* value);
    void removeAux(uint8_t* field);
    void removePGTag();
    void listAux(std::vector<uint8_t*>& fields);

    void decodeSeq(char* out, int reverse) const;
    void encodeSeq(const char* letters, int reverse);

    int build(const char* name, size_t nameLen, uint16_t flag, int32 tid, int32 pos, int32 end, uint8_t mapq,
              size_t nCigar, const CigarWord* cigar, int32 mtid, int32 mpos, int32 isize, size_t seqLen,
              const char* bases, const char* quals, size_t auxLen, const uint8_t* aux);
    BamRecord* dup() const;
    void copyFrom(const BamRecord& other);

    int compareCore(const BamRecord& other, bool skipContig, uint32 flagMask) const;
    int compareAux(const BamRecord& other, int level, const std::vector<std::string>* tags, int* coreResult,
                   bool skipContig, uint32 flagMask) const;

    // Converts data laid out like this record from file byte order to host order.
    void swapEndian(int32 dataLen, uint8_t* data) const;
    int removeBackOps();
    int checkCigar(const CigarWord* cigar) const;

    // Debug text of the record; `out` must hold samTextBound(longest contig
    // name) bytes.
    int toSamText(char* out, int mode, const char* const* names, int nNames) const;
    int64 samTextBound(size_t longestContigName) const;

    // The 32-byte fixed part of a record in a BAM file (after its block
    // size), little-endian, with bin/MAPQ/name length and flag/CIGAR count
    // packed into one word each. unpackCore sets the fixed fields and seqLen;
    // the caller reads the data and derives auxLen.
    void packCore(uint8_t* out) const;
    void unpackCore(const uint8_t* in);

    // Makes room for at least n bytes of data, growing capacity to the next
    // power of two; existing bytes are kept. False when the buffer cannot grow.
    bool reserve(int64 n);
    // Null for a record that is safe to walk, else what is wrong with it:
    // name, lengths, contig numbers, positions, the auxiliary fields (type
    // letters of the format, texts terminated, arrays inside data) and the
    // CIGAR (its operations, its lengths against the bases and the end it
    // gives) are checked so that no later walker reads outside data or
    // computes a position past 2^31 - 1. Contig numbers and positions are
    // checked against the header by the reader. With `readGroup`, the walk
    // over the fields also gives what findAux("RG") would, and with `end`
    // the walk over the CIGAR gives endOrNext(), so that a reader need not
    // walk them twice.
    const char* validate(const uint8_t** readGroup = nullptr, int32* end = nullptr) const;
};

// A new zero-initialised record, and its release (data, then the record).
BamRecord* newBamRecord();
void freeBamRecord(BamRecord* record);

// Auxiliary field walkers; a field pointer is the address of the first tag
// character (findAux returns the address of the type letter).
const uint8_t* skipAuxValue(const uint8_t* typeLetter);
int32 auxToInt(const uint8_t* field);
float auxToFloat(const uint8_t* field);
double auxToDouble(const uint8_t* field);
char auxToChar(const uint8_t* field);
const char* auxToString(const uint8_t* field);
int formatAux(char* out, size_t size, const uint8_t* field);
int formatAux(char* out, const uint8_t* field);

void syncMateFlags(uint16_t& first, uint16_t& second);
int32 computeInsertSize(int32 tid1, uint16_t flag1, int32 pos1, int32 end1, int32 tid2, uint16_t flag2, int32 pos2,
                        int32 end2);
int32 computeRecordInsertSize(const BamRecord& first, const BamRecord& second);
int samTextColumns(char* out, int mode);

// The read name as a message may show it: the stored bytes up to the first
// NUL, bytes outside printable ASCII as \xNN ("*" for none).
std::string printableReadName(const BamRecord& r);

struct BamHeader {
    int32 nTargets;
    char** targetName;
    uint32* targetLen;
    uint32 textLen;
    char* text;
};

void destroyBamHeader(BamHeader* header);
BamHeader* dupBamHeader(const BamHeader* header);
int compareBamHeaders(const BamHeader* a, const BamHeader* b);

#endif
