#include "readdata/reads/read.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/env.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/readpool.h"

// ---- Shared indel-quality default -----------------------------------------

namespace {

struct IndelDefault {
    char* text;
    int32 size;
    IndelDefault* previous;  // kept: readers may still hold older texts
};

char initialIndelText[4096];
IndelDefault initialIndelDefault = {initialIndelText, 4096, nullptr};
std::atomic<IndelDefault*> indelDefault{&initialIndelDefault};
std::mutex indelDefaultMutex;

struct IndelDefaultInit {
    IndelDefaultInit() { memset(initialIndelText, 'N', sizeof initialIndelText); }
} indelDefaultInit;

}  // namespace

char* defaultIndelQuals(int32 length)
{
    IndelDefault* d = indelDefault.load(std::memory_order_acquire);
    if (d->size >= length)
        return d->text;
    std::lock_guard<std::mutex> lock(indelDefaultMutex);
    d = indelDefault.load(std::memory_order_acquire);
    if (d->size >= length)
        return d->text;
    int32 size = d->size;
    while (size < length)
        size *= 2;
    IndelDefault* bigger = new IndelDefault{new char[size], size, d};
    memset(bigger->text, 'N', size);
    indelDefault.store(bigger, std::memory_order_release);
    return bigger->text;
}

// ---- Flag strings ---------------------------------------------------------

namespace {

const char flagLetters[] = "pPuUrR12sqdS----MFN0C";
const char* const flagNames[] = {"paired",    "Proper pair", "unmap",     "mate Unmap", "reverse", "mate Reverse",
                                 "read1",     "read2",       "secondary", "QC failure", "dup",     "Supplementary",
                                 nullptr,     nullptr,       nullptr,     nullptr,      "badMate", "malFormed",
                                 "Nomapqual", "zeromapqual", "badCigar"};

std::atomic<bool> legendHasXflags{false};

// Read once, on the first read with an xflag (thread-safe static).
bool printFlaggedReads()
{
    static const bool value = envSet(kEnvPrintFlaggedReads);
    return value;
}

void writeFlagString(char* out, uint32 bits, int top)
{
    int k = 0;
    for (int b = top; b >= 0; --b)
        out[k++] = (bits >> b) & 1 ? flagLetters[b] : '-';
    out[k] = 0;
}

}  // namespace

std::string formatReadFlags(const Read& read)
{
    char buf[24];
    if (read.xflags)
        legendHasXflags.store(true, std::memory_order_relaxed);
    writeFlagString(buf, static_cast<uint32>(read.xflags) << 16 | read.flag, read.xflags ? 20 : 11);
    return buf;
}

void printFlagLegend()
{
    fputs("-------------------------\n", stderr);
    fputs("flag desc\n", stderr);
    int top = legendHasXflags.load(std::memory_order_relaxed) ? 20 : 11;
    for (int b = 0; b <= top; ++b)
        if (flagNames[b])
            fprintf(stderr, "%c: %s\n", flagLetters[b], flagNames[b]);
}

// ---- Read -----------------------------------------------------------------

Read::~Read() {}

char* Read::getBITag() const
{
    return defaultIndelQuals(length);
}
char* Read::getBDTag() const
{
    return defaultIndelQuals(length);
}

void Read::fromBamRecord(const BamRecord& r)
{
    setFromRecord(r, static_cast<Locus>(r.endOrNext()));
}

void Read::setFromRecord(const BamRecord& r, Locus recordEnd)
{
    tid = r.tid;
    pos = static_cast<Locus>(r.pos);
    mtid = r.mtid;
    mpos = r.mpos;
    mapq = r.qual;
    flag = r.flag;
    isize = r.isize;
    end = recordEnd;
    length = r.seqLen;
    nCigar = r.nCigar;
    name = r.qname();
    cigar = r.cigar();
    // More than 65,535 operations: the ones of the CG field, whose
    // placeholder spans the same reference (the read's end stays).
    if (nCigar == 2) {
        int32 n = 0;
        if (const CigarWord* whole = r.longCigar(n)) {
            cigar = whole;
            nCigar = n;
        }
    }
    qualsPtr = const_cast<uint8_t*>(r.quals());
    basesPtr = nullptr;
    uint8_t x = (flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED && mtid != tid ? XFLAG_BAD_MATE : 0;
    if (mapq == 255)
        x += XFLAG_NO_MAPQUAL;
    else if (mapq == 0)
        x += XFLAG_ZERO_MAPQUAL;
    xflags = x;

    if (xflags && !(flag & BAM_FUNMAP) && printFlaggedReads()) {
        char flags[24];
        writeFlagString(flags, static_cast<uint32>(xflags) << 16 | flag, 20);
        legendHasXflags.store(true, std::memory_order_relaxed);
        fprintf(stderr, "%s\t%d\t%d\t%s\n", name, tid, static_cast<int>(pos), flags);
    }
}

void Read::toBamRecord(BamRecord& out) const
{
    // The fixed field holds at most 254 name characters.
    size_t nameLen = std::min<size_t>(strlen(name), 254);
    int32 dataLen = static_cast<int32>(nameLen + 1) + 4 * nCigar + (length + 1) / 2 + length;
    out.tid = tid;
    out.pos = static_cast<int32>(pos);
    out.mtid = mtid;
    out.mpos = mpos;
    out.qual = mapq;
    out.flag = flag;
    out.isize = isize;
    out.bin = static_cast<uint16_t>(reg2bin(static_cast<int32>(pos), static_cast<int32>(end)));
    out.qnameLen = static_cast<uint8_t>(nameLen + 1);
    out.nCigar = static_cast<uint16_t>(nCigar);
    out.seqLen = length;
    out.auxLen = 0;
    out.dataLen = dataLen;
    if (!out.data || out.capacity < dataLen) {
        free(out.data);
        out.data = static_cast<uint8_t*>(malloc(dataLen));
        if (!out.data)
            throw std::bad_alloc();
        out.capacity = dataLen;
    }
    memcpy(out.data, name, nameLen);
    out.data[nameLen] = 0;
    if (nCigar)
        memcpy(out.cigar(), cigar, 4 * nCigar);
    const char* b = bases();
    if (b)
        out.encodeSeq(b, 0);
    else
        memset(out.seq(), 0, (length + 1) / 2);
    const uint8_t* q = quals();
    if (q)
        memcpy(out.quals(), q, length);
    else
        memset(out.quals(), 0xff, length);
}

namespace {

// A walk along a CIGAR that finds the query offsets of reference positions
// asked for in increasing order, resuming where the last one stopped.
struct CigarWalk {
    const CigarWord* cigar;  // at any byte offset inside the record
    int n;
    int k = 0;       // the operation the walk stands at
    int query = 0;   // query offset where operation k starts
    uint32 ref = 0;  // reference offset (from the alignment start) where it starts

    // The query offset of the reference base `target` bases past the
    // alignment start: inside a deletion or skip, the query offset after
    // it; past the last operation, counted on as if aligned.
    int queryAt(uint32 target)
    {
        for (; k < n; ++k) {
            uint32 len = cigarLenOf(cigar[k]);
            switch (cigarOpOf(cigar[k])) {
            case CIGAR_MATCH:
            case CIGAR_EQUAL:
            case CIGAR_DIFF:
                if (len > target - ref)
                    return query + static_cast<int>(target - ref);
                ref += len;
                query += static_cast<int>(len);
                break;
            case CIGAR_INS:
            case CIGAR_SOFT:
                query += static_cast<int>(len);
                break;
            case CIGAR_DEL:
            case CIGAR_SKIP:
                if (len > target - ref)
                    return query;  // the position lies inside the deletion
                ref += len;
                break;
            default:
                break;
            }
        }
        return query + static_cast<int>(target - ref);
    }
};

}  // namespace

bool Read::getAlignment(Locus start, Locus wend, int& qbeg, int& qend) const
{
    if (pos >= wend || start >= end)
        return false;
    CigarWalk walk{cigar, nCigar};
    qbeg = walk.queryAt(std::max(start, pos) - pos);
    qend = walk.queryAt(std::min(wend, end) - pos);
    // A CIGAR that claims more read bases than the read has (a record without
    // bases, say) must not send callers past the bases.
    if (qend > length)
        qend = length;
    if (qbeg > qend)
        qbeg = qend;
    return true;
}

bool Read::getAlignmentStart(Locus start, Locus wend, int& qbeg) const
{
    if (pos >= wend || start >= end)
        return false;
    CigarWalk walk{cigar, nCigar};
    // Query offsets never fall as the reference offset grows, so qbeg <= qend
    // <= length of getAlignment come down to qbeg <= length.
    qbeg = std::min(walk.queryAt(std::max(start, pos) - pos), length);
    return true;
}

std::string Read::getCigarString() const
{
    return cigarToString(cigar, static_cast<size_t>(nCigar));
}

void Read::countClippedQuals(int& leading, int& trailing, uint8_t minQual) const
{
    leading = trailing = 0;
    const uint8_t* q = quals();
    if (!q)
        return;
    int lead = 0, trail = 0;
    for (int k = 0; k < nCigar; ++k) {
        int op = cigarOpOf(cigar[k]);
        if (op == CIGAR_HARD)
            continue;
        if (op != CIGAR_SOFT)
            break;
        lead += cigarLenOf(cigar[k]);
    }
    for (int k = nCigar - 1; k >= 0; --k) {
        int op = cigarOpOf(cigar[k]);
        if (op == CIGAR_HARD)
            continue;
        if (op != CIGAR_SOFT)
            break;
        trail += cigarLenOf(cigar[k]);
    }
    lead = std::min(lead, length);
    trail = std::min(trail, length);
    for (int i = 0; i < lead; ++i)
        leading += q[i] >= minQual;
    for (int i = length - trail; i < length; ++i)
        trailing += q[i] >= minQual;
}

const char* Read::contigName() const
{
    return inputSetContigName(readGroup, tid);
}

const char* Read::mateContigName() const
{
    return inputSetContigName(readGroup, mtid);
}

// ---- BAMRead --------------------------------------------------------------

namespace {

// Appends a 'Z' field of `length` 'N' characters at dataLen; returns the
// offset of its text. The caller has made room.
int32 appendIndelField(BamRecord& r, const char* tag, int32 length)
{
    uint8_t* p = r.data + r.dataLen;
    p[0] = tag[0];
    p[1] = tag[1];
    p[2] = 'Z';
    memset(p + 3, 'N', length);
    p[3 + length] = 0;
    int32 offset = r.dataLen + 3;
    r.dataLen += length + 4;
    r.auxLen += length + 4;
    return offset;
}

// Whether the indel-quality field of `r` whose type letter is at `f` is one
// that recalibration may rewrite in place: a 'Z' text of exactly the read's
// `length` characters. Another type, or a shorter text, would have the
// rewrite run over the fields after it.
bool indelFieldFits(const BamRecord& r, const uint8_t* f, int32 length)
{
    size_t len = static_cast<size_t>(length);
    size_t room = static_cast<size_t>(r.data + r.dataLen - (f + 1));
    return f[0] == 'Z' && room > len && f[1 + len] == 0 && !memchr(f + 1, 0, len);
}

// The indel-quality field `tag` of `r` that fits, or null: one that does
// not is removed (a new text takes its place, as for a read without it) and
// `removed` set, since the fields after it have moved.
uint8_t* fittingIndelField(BamRecord& r, const char* tag, int32 length, bool& removed)
{
    uint8_t* f = r.findAux(tag);
    if (!f || indelFieldFits(r, f, length))
        return f;
    r.removeAux(f);
    removed = true;
    return nullptr;
}

// Sets the offsets of the BI and BD texts of `r`, appending the missing
// ones; the caller has made room for both.
void placeIndelFields(BamRecord& r, int32 length, int32& biOffset, int32& bdOffset)
{
    bool removed = false;
    uint8_t* bi = fittingIndelField(r, "BI", length, removed);
    uint8_t* bd = fittingIndelField(r, "BD", length, removed);
    if (removed) {
        bi = r.findAux("BI");
        bd = r.findAux("BD");
    }
    biOffset = bi ? static_cast<int32>(bi - r.data) + 1 : appendIndelField(r, "BI", length);
    bdOffset = bd ? static_cast<int32>(bd - r.data) + 1 : appendIndelField(r, "BD", length);
}

// The block that operator new handed out last on this thread and the room
// after the object in it, for the constructor that runs next.
thread_local void* freshBlock = nullptr;
thread_local uint8_t* freshRoom = nullptr;
thread_local int32 freshRoomSize = 0;

// Largest object placed in a pool block: the rest of the block must still
// hold a typical record.
constexpr size_t kMaxPooledObject = 384;

inline size_t roundUp64(size_t n)
{
    return (n + 63) & ~static_cast<size_t>(63);
}

}  // namespace

void* BAMRead::operator new(size_t size)
{
    if (size > kMaxPooledObject) {
        freshBlock = nullptr;
        return ::operator new(size);
    }
    void* block = ReadPool::allocate();
    freshBlock = block;
    freshRoom = static_cast<uint8_t*>(block) + roundUp64(size);
    freshRoomSize = static_cast<int32>(ReadPool::kBlockSize - roundUp64(size));
    return block;
}

void BAMRead::operator delete(void* block, size_t size)
{
    if (size > kMaxPooledObject)
        ::operator delete(block);
    else
        ReadPool::release(block);
}

BAMRead::BAMRead(const BamRecord& src, InputReadGroup* rg, bool addIndelQuals, int input)
    : BAMRead(src, rg, addIndelQuals, input, static_cast<Locus>(src.endOrNext()))
{}

BAMRead::BAMRead(const BamRecord& src, InputReadGroup* rg, bool addIndelQuals, int input, Locus recordEnd)
{
    readGroup = rg;
    inputIndex = input;
    int32 len = src.seqLen;
    const uint8_t* bi = nullptr;
    const uint8_t* bd = nullptr;
    int missing = 0;
    bool unfit = false;
    if (addIndelQuals) {
        bi = src.findAux("BI");
        bd = src.findAux("BD");
        unfit = (bi && !indelFieldFits(src, bi, len)) || (bd && !indelFieldFits(src, bd, len));
        missing = !bi + !bd + unfit * 2;
    }
    int64 size = static_cast<int64>(src.dataLen) + len + static_cast<int64>(len + 4) * missing;
    record = src;
    // Only the object operator new just placed may use its block's room
    // (a read on the stack or a base subobject at another address may not).
    bool inBlock = freshBlock == static_cast<void*>(this);
    freshBlock = nullptr;
    if (inBlock && size <= freshRoomSize) {
        record.data = freshRoom;
        record.capacity = freshRoomSize;
        dataInBlock = true;
    } else {
        record.data = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
        if (!record.data)
            throw std::bad_alloc();
        record.capacity = static_cast<int32>(size);
    }
    memcpy(record.data, src.data, src.dataLen);
    if (unfit) {
        placeIndelFields(record, len, biOffset, bdOffset);
    } else if (addIndelQuals) {
        biOffset = bi ? static_cast<int32>(bi - src.data) + 1 : appendIndelField(record, "BI", len);
        bdOffset = bd ? static_cast<int32>(bd - src.data) + 1 : appendIndelField(record, "BD", len);
    }
    setFromRecord(record, recordEnd);
}

BAMRead::~BAMRead()
{
    if (!dataInBlock)
        free(record.data);
}

const char* BAMRead::bases() const
{
    if (!basesPtr) {
        char* out = reinterpret_cast<char*>(record.data + record.dataLen);
        record.decodeSeq(out, 0);
        basesPtr = out;
    }
    return basesPtr;
}

namespace {

// The text of the indel-quality tag `tag` of `record`: at `offset` once known,
// else where the record holds the tag, else the default of `length` bases.
char* indelQualText(const BamRecord& record, int32 offset, const char* tag, int32 length)
{
    if (offset)
        return reinterpret_cast<char*>(record.data + offset);
    if (const uint8_t* f = record.findAux(tag))
        return const_cast<char*>(reinterpret_cast<const char*>(f + 1));
    return defaultIndelQuals(length);
}

}  // namespace

char* BAMRead::getBITag() const
{
    return indelQualText(record, biOffset, "BI", length);
}

char* BAMRead::getBDTag() const
{
    return indelQualText(record, bdOffset, "BD", length);
}

void BAMRead::addIndelQualTags()
{
    int missing = 0;
    bool unfit = false;
    // Offsets already set were placed by the constructor.
    if (!biOffset)
        if (const uint8_t* f = record.findAux("BI")) {
            biOffset = static_cast<int32>(f - record.data) + 1;
            unfit |= !indelFieldFits(record, f, length);
        }
    if (!bdOffset)
        if (const uint8_t* f = record.findAux("BD")) {
            bdOffset = static_cast<int32>(f - record.data) + 1;
            unfit |= !indelFieldFits(record, f, length);
        }
    missing = !biOffset + !bdOffset + unfit * 2;
    if (missing) {
        int64 need = static_cast<int64>(record.dataLen) + static_cast<int64>(length + 4) * missing + length;
        if (record.capacity < need) {
            uint8_t* p;
            if (dataInBlock) {
                p = static_cast<uint8_t*>(malloc(need));
                if (!p)
                    throw std::bad_alloc();
                memcpy(p, record.data, record.dataLen);
                dataInBlock = false;
            } else {
                p = static_cast<uint8_t*>(realloc(record.data, need));
                if (!p)
                    throw std::bad_alloc();
            }
            record.data = p;
            record.capacity = static_cast<int32>(need);
        }
    }
    if (unfit) {
        placeIndelFields(record, length, biOffset, bdOffset);
    } else {
        if (!biOffset)
            biOffset = appendIndelField(record, "BI", length);
        if (!bdOffset)
            bdOffset = appendIndelField(record, "BD", length);
    }
    // The buffer may have moved: every pointer field is refreshed.
    int32 t = tid, mt = mtid;
    uint16_t f = flag;
    fromBamRecord(record);
    tid = t;
    mtid = mt;
    flag = f;
}

void BAMRead::toBamRecord(BamRecord& out) const
{
    uint8_t* d = out.data;
    int32 cap = out.capacity;
    if (!d || cap < record.dataLen) {
        free(d);
        cap = record.dataLen > 0 ? record.dataLen : 1;
        d = static_cast<uint8_t*>(malloc(cap));
        if (!d)
            throw std::bad_alloc();
    }
    out = record;
    out.data = d;
    out.capacity = cap;
    out.tid = tid;
    out.mtid = mtid;
    out.flag = flag;
    memcpy(out.data, record.data, record.dataLen);
    out.removePGTag();
}

// ---- CIGAR blocks ---------------------------------------------------------

namespace {

inline int32 classOf(int op)
{
    switch (op) {
    case CIGAR_MATCH:
    case CIGAR_EQUAL:
    case CIGAR_DIFF:
        return CIGAR_CLASS_MATCH;
    case CIGAR_INS:
        return CIGAR_CLASS_INS;
    case CIGAR_DEL:
        return CIGAR_CLASS_DEL;
    case CIGAR_SOFT:
        return CIGAR_CLASS_SOFT;
    default:
        return CIGAR_CLASS_OTHER;  // N, P, B, H as a next operation, unknown codes
    }
}

}  // namespace

void CigarBlockIter::init(const Read& read, CigarBlockIter& it, Locus start, Locus end, int mask)
{
    it.windowStart = std::max(start, read.pos);
    it.windowEnd = std::min(end, read.end);
    it.refCursor = read.pos;
    it.readCursor = 0;
    it.blockRefStart = read.pos;
    it.blockReadStart = 0;
    it.op = 0;
    it.nextIndex = 0;
    it.opClass = 0;
    it.prevClass = 0;
    it.nextClass = 0;
    it.mask = mask;
}

bool CigarBlockIter::next(const Read& read, CigarBlockIter& it)
{
    while (it.nextIndex < read.nCigar) {
        if (it.refCursor > it.windowEnd)
            return false;
        uint32 word = read.cigar[it.nextIndex++];
        int op = cigarOpOf(word);
        uint32 len = cigarLenOf(word);
        it.nextClass = 0;
        it.blockRefStart = it.refCursor;
        it.prevClass = it.opClass;
        it.blockReadStart = it.readCursor;
        it.op = cigarLetter(op);
        if (op == CIGAR_HARD) {
            it.opClass = 0;
            continue;
        }
        int32 cls = classOf(op);
        if (consumesRef(op))
            it.refCursor += len;
        if (consumesRead(op))
            it.readCursor += len;
        it.opClass = cls;
        if (!(cls & it.mask))
            continue;
        if (it.refCursor < it.windowStart || (it.refCursor == it.windowStart && it.refCursor > it.blockRefStart))
            continue;
        bool readToo = consumesRead(op);
        if (it.blockRefStart < it.windowStart) {
            uint32 d = it.windowStart - it.blockRefStart;
            it.blockRefStart = it.windowStart;
            if (readToo)
                it.blockReadStart += d;
            it.prevClass = cls;
        }
        if (it.refCursor > it.windowEnd) {
            uint32 d = it.refCursor - it.windowEnd;
            it.refCursor = it.windowEnd;
            if (readToo)
                it.readCursor -= d;
            it.nextClass = cls;
            it.nextIndex = read.nCigar;
        } else if (it.nextIndex < read.nCigar) {
            it.nextClass = classOf(cigarOpOf(read.cigar[it.nextIndex]));
        }
        return it.refCursor > it.blockRefStart || it.readCursor > it.blockReadStart;
    }
    return false;
}

// ---- Pieces and new alignments ----

namespace {

inline int32 len32(uint32_t op)
{
    return static_cast<int32>(cigarLenOf(op));
}

// The record new reads are built in, one per thread, its buffer reused.
struct ScratchRecord {
    BamRecord record;
    ScratchRecord() { memset(&record, 0, sizeof record); }
    ~ScratchRecord() { free(record.data); }
};

}  // namespace

int32 leadingSoftClip(const CigarWord* cigar, int32 nCigar)
{
    int32 soft = 0;
    for (int32 i = 0; i < nCigar; ++i) {
        int code = cigarOpOf(cigar[i]);
        if (code == CIGAR_SOFT)
            soft += len32(cigar[i]);
        else if (code != CIGAR_HARD)
            break;
    }
    return soft;
}

int32 trailingSoftClip(const CigarWord* cigar, int32 nCigar)
{
    int32 firstAligned = 0;
    while (firstAligned < nCigar &&
           (cigarOpOf(cigar[firstAligned]) == CIGAR_SOFT || cigarOpOf(cigar[firstAligned]) == CIGAR_HARD))
        ++firstAligned;
    int32 soft = 0;
    for (int32 i = nCigar - 1; i > firstAligned; --i) {
        int code = cigarOpOf(cigar[i]);
        if (code == CIGAR_SOFT)
            soft += len32(cigar[i]);
        else if (code != CIGAR_HARD)
            break;
    }
    return soft;
}

int32 normalizeClipEnds(std::vector<uint32_t>& cigar)
{
    int32 front = 0;
    if (cigar.size() > 1 && cigarOpOf(cigar.front()) == CIGAR_HARD) {
        size_t k = 1;
        while (k < cigar.size() && (cigarOpOf(cigar[k]) == CIGAR_DEL || cigarOpOf(cigar[k]) == CIGAR_SKIP))
            front += len32(cigar[k++]);
        if (front) {
            cigar.erase(cigar.begin() + 1, cigar.begin() + static_cast<std::ptrdiff_t>(k));
            cigar[0] = makeCigarWord(CIGAR_HARD, cigarLenOf(cigar[0]) + static_cast<uint32>(front));
        }
    }
    if (cigar.size() > 1 && cigarOpOf(cigar.back()) == CIGAR_HARD) {
        int32 back = 0;
        size_t k = cigar.size() - 1;
        while (k > 0 && (cigarOpOf(cigar[k - 1]) == CIGAR_DEL || cigarOpOf(cigar[k - 1]) == CIGAR_SKIP))
            back += len32(cigar[--k]);
        if (back) {
            uint32_t h = makeCigarWord(CIGAR_HARD, cigarLenOf(cigar.back()) + static_cast<uint32>(back));
            cigar.erase(cigar.begin() + static_cast<std::ptrdiff_t>(k), cigar.end());
            cigar.push_back(h);
        }
    }
    return front;
}

BAMRead* BAMRead::withCigar(Locus start, const uint32_t* ops, size_t nOps, int32 offset, int32 count) const
{
    static thread_local ScratchRecord scratch;
    int64 span = 0;
    for (size_t i = 0; i < nOps; ++i) {
        if (consumesRef(cigarOpOf(ops[i])))
            span += len32(ops[i]);
    }
    const char* letters = bases();
    if (scratch.record.build(record.data ? reinterpret_cast<const char*>(record.data) : "", record.qnameLen - 1u,
                             record.flag, record.tid, static_cast<int32>(start), static_cast<int32>(start + span),
                             record.qual, nOps, ops, record.mtid, record.mpos, record.isize, static_cast<size_t>(count),
                             letters + offset, reinterpret_cast<const char*>(record.quals() + offset),
                             static_cast<size_t>(record.auxLen), record.aux()) != 0)
        return nullptr;
    return new BAMRead(scratch.record, readGroup, false, 0);
}

BAMRead* BAMRead::makePiece(int32 first, int32 last) const
{
    static thread_local std::vector<uint32_t> ops;
    const CigarWord* all = record.cigar();
    int32 n = record.nCigar;
    int64 refBefore = 0, pieceRef = 0;
    int32 baseOffset = 0, baseCount = 0;
    for (int32 i = 0; i < last && i < n; ++i) {
        int code = cigarOpOf(all[i]);
        int32 len = len32(all[i]);
        if (i < first) {
            refBefore += consumesRef(code) ? len : 0;
            baseOffset += consumesRead(code) ? len : 0;
        } else {
            pieceRef += consumesRef(code) ? len : 0;
            baseCount += consumesRead(code) ? len : 0;
        }
    }
    if (baseCount == 0)
        return nullptr;
    Locus start = static_cast<Locus>(pos + refBefore);
    Locus pieceEnd = static_cast<Locus>(start + pieceRef);
    ops.assign(all + first, all + std::min(last, n));
    if (first > 0) {
        int64 h = leadingSoftClip(all, n) + static_cast<int64>(start) - static_cast<int64>(pos);
        if (h > 0)
            ops.insert(ops.begin(), makeCigarWord(CIGAR_HARD, static_cast<uint32>(h)));
    }
    if (last < n - 1) {
        int64 h = trailingSoftClip(all, n) + static_cast<int64>(end) - static_cast<int64>(pieceEnd);
        if (h > 0)
            ops.push_back(makeCigarWord(CIGAR_HARD, static_cast<uint32>(h)));
    }
    start += static_cast<Locus>(normalizeClipEnds(ops));
    return withCigar(start, ops.data(), ops.size(), baseOffset, baseCount);
}
