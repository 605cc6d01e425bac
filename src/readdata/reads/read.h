#ifndef READDATA_READ_H
#define READDATA_READ_H

// One aligned read as every algorithm sees it, the read of an input record
// (`BAMRead`) and the read-level routines the algorithms share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reference/interval.h"

// One read group of the merged inputs; owned by its InputSet.
struct InputReadGroup;
class InputSet;

// Derived property bits of a read; the read window and the read filters
// test `xflags` << 16 | `flag` against a fetch mask.
enum ReadXFlag {
    XFLAG_BAD_MATE = 0x1,  // paired, mate mapped, on another contig
    XFLAG_MAL_FORMED = 0x2,
    XFLAG_NO_MAPQUAL = 0x4,    // mapping quality 255
    XFLAG_ZERO_MAPQUAL = 0x8,  // mapping quality 0
    XFLAG_BAD_CIGAR = 0x10,
};

// Classes of CIGAR operations reported by CigarBlockIter.
enum CigarClass : int32 {
    CIGAR_CLASS_MATCH = 1,  // M, =, X
    CIGAR_CLASS_INS = 2,
    CIGAR_CLASS_DEL = 4,
    CIGAR_CLASS_SOFT = 16,
    CIGAR_CLASS_OTHER = static_cast<int32>(0x80000000u),  // N, P, B, unknown codes
};

// The indel-quality text served to reads without their own BI/BD field: at
// least `length` 'N' characters (quality 45), no terminator. Shared by all
// threads and never to be written; it grows with the longest read asked for,
// and a text once handed out stays valid for the whole process.
char* defaultIndelQuals(int32 length);

class Read {
public:
    const char* name = nullptr;
    // Base letters; a BAMRead leaves them null until bases() is first called.
    mutable const char* basesPtr = nullptr;
    uint8_t* qualsPtr = nullptr;  // Phred values without the +33 offset
    int32 length = 0;
    uint8_t mapq = 0;
    uint8_t xflags = 0;
    uint16_t flag = 0;
    int32 tid = -1;
    Locus pos = 0;
    Locus end = 0;  // exclusive
    int32 mtid = -1;
    int32 mpos = -1;
    int32 isize = 0;
    const CigarWord* cigar = nullptr;
    int32 nCigar = 0;
    int32 inputIndex = 0;
    InputReadGroup* readGroup = nullptr;

    Read() = default;
    virtual ~Read();

    // The end a window's fetch tests the read's overlap with: a read
    // covering no reference base counts as covering one.
    Locus overlapEnd() const { return end == pos ? end + 1 : end; }

    virtual const char* bases() const { return basesPtr; }
    virtual uint8_t* quals() const { return qualsPtr; }
    // A record stored without qualities (QUAL `*`) holds 0xFF in every
    // quality byte: it has no base quality to weigh as evidence. One test
    // per read, so per-base loops stay free of it.
    bool storedWithoutQuals() const
    {
        const uint8_t* q = quals();
        return length > 0 && q && q[0] == 0xFF;
    }
    virtual char* getBITag() const;
    virtual char* getBDTag() const;
    virtual void addIndelQualTags() {}
    // Writes the read as a record into `out`, reusing its buffer when it fits.
    virtual void toBamRecord(BamRecord& out) const;
    // Points the fields into `record` (which must outlive the read's use of
    // them) and derives `end` and `xflags`; inputIndex and readGroup stay.
    virtual void fromBamRecord(const BamRecord& record);
    // fromBamRecord for a caller that knows the record's endOrNext().
    void setFromRecord(const BamRecord& record, Locus recordEnd);

    // Read offsets [qbeg, qend) covering the reference window [start, end).
    bool getAlignment(Locus start, Locus end, int& qbeg, int& qend) const;
    // getAlignment's qbeg alone, without the walk on to the window's end.
    bool getAlignmentStart(Locus start, Locus end, int& qbeg) const;
    std::string getCigarString() const;
    void countClippedQuals(int& leading, int& trailing, uint8_t minQual) const;
    const char* contigName() const;
    const char* mateContigName() const;
};

class BAMRead : public Read {
public:
    // Own copy of the input record. Its buffer always keeps `length` spare
    // bytes after dataLen, into which bases() decodes. The buffer belongs to
    // the read (it may share the read's own memory block): never free or
    // reallocate record.data from outside.
    BamRecord record;
    int32 biOffset = 0;  // offset in record.data of the BI text, 0 while unknown
    int32 bdOffset = 0;
    // record.data lies in the read's own block (see operator new).
    bool dataInBlock = false;

    BAMRead(const BamRecord& record, InputReadGroup* readGroup, bool addIndelQuals, int inputIndex);
    // The same, for a reader that has computed the record's endOrNext().
    BAMRead(const BamRecord& record, InputReadGroup* readGroup, bool addIndelQuals, int inputIndex, Locus recordEnd);
    ~BAMRead() override;
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;

    // Reads made with new come from the per-thread blocks of ReadPool
    // (readpool.h), and the record of a typical read is copied into the rest
    // of its block: one read costs no call of the system allocator. Any
    // thread may delete a read. Reads on the stack own a separate buffer.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    const char* bases() const override;
    char* getBITag() const override;
    char* getBDTag() const override;
    void addIndelQualTags() override;
    void toBamRecord(BamRecord& out) const override;

    // A new read with this read's name, flag, contig, mapping quality, mate
    // fields, read group and aux bytes (NM and MD as they are), aligned at
    // `start` with `cigar` (BAM-encoded) over `count` of its bases and
    // qualities from `offset`. Null when the record cannot hold it.
    BAMRead* withCigar(Locus start, const uint32_t* cigar, size_t nCigar, int32 offset, int32 count) const;
    // The piece of CIGAR operations [first, last) as a new read: hard clips
    // stand for everything outside it, measured in reference distance
    // (skipped regions included); deletions and skips next to them fold into
    // them. Null for a piece without any base.
    BAMRead* makePiece(int32 first, int32 last) const;
};

// Folds the D and N operations next to an end hard clip into it (BAM-encoded
// CIGAR, changed in place); returns the length folded at the front.
int32 normalizeClipEnds(std::vector<uint32_t>& cigar);

// The soft clips at the read's ends: S operations before the first
// operation that is neither S nor H, and after the last one (a read of clips
// only counts them once, at the front).
int32 leadingSoftClip(const CigarWord* cigar, int32 nCigar);
int32 trailingSoftClip(const CigarWord* cigar, int32 nCigar);

// Walks the CIGAR blocks of a read that overlap a reference window. After a
// true next(), the block is [blockRefStart, refCursor) on the reference and
// [blockReadStart, readCursor) in the read.
struct CigarBlockIter {
    uint32 blockRefStart;
    uint32 refCursor;
    uint32 windowStart;
    uint32 windowEnd;
    int32 blockReadStart;
    int32 readCursor;
    int32 op;  // letter of the current operation
    int32 nextIndex;
    int32 mask;  // CigarClass bits to report
    int32 opClass;
    int32 prevClass;
    int32 nextClass;

    static void init(const Read& read, CigarBlockIter& it, Locus start, Locus end, int mask);
    static bool next(const Read& read, CigarBlockIter& it);
};

// One letter per bit of xflags << 16 | flag, bit 20 first; bits 11 to 0 only
// when xflags is 0.
std::string formatReadFlags(const Read& read);
void printFlagLegend();

#endif
