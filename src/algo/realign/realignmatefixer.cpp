/*
 * Sorts reads by position in a buffer, repairs the mate fields of pairs that meet there, and
 * passes finished records to the sink. An entry is filled by fromRead or fromOwnedRecord and given
 * to addRead, which looks up its mate by name, inserts it and drains the front of the buffer when
 * later reads can no longer sort before it. The name table, the buffer and the set of written
 * mates share the same entries, and flags on each entry tell which of them hold it. Call reset
 * before a shard's reads and flush after them, since reset drops whatever is still buffered
 * without writing it.
 */
#include "algo/realign/realignmatefixer.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/realign/realigntext.h"
#include "base/errfmt.h"
#include "readdata/reads/read.h"

namespace {

inline int32 refLength(const BamRecord& r)
{
    // A record without CIGAR counts as one base, so that ranges built from the result are not
    // empty.
    return r.nCigar ? r.referenceLength(r.cigar()) : 1;
}

// The 5' end of a mapped record at `pos`: a reverse read's last aligned base.
inline int32 fivePrime(const MateFixEntry* e)
{
    // Example: a reverse read at 100 with CIGAR 50M ends before 150, so its 5' end is 149; a
    // forward read there gives 100.
    if (!(e->flag & BAM_FREVERSE))
        return e->recordPos;
    const BamRecord& r = e->rec();
    int32 end = r.nCigar ? e->recordPos + r.referenceLength(r.cigar()) : e->recordPos + 1;
    return end - 1;
}

// Bytes of CIGAR, packed bases and qualities.
inline int32 bodyLength(const BamRecord& r)
{
    // Four bytes per CIGAR operation, two bases per byte rounded up, one byte per quality. One
    // operation and 101 bases give 4 + 51 + 101 = 156.
    return 4 * r.nCigar + (r.seqLen + 1) / 2 + r.seqLen;
}

inline const uint8_t* bodyBytes(const BamRecord& r)
{
    return r.data + r.qnameLen;
}

}  // namespace

NodeFreeList::~NodeFreeList()
{
    while (head) {
        // The link to the next block lies in the block itself, so it must be read before the block
        // is freed.
        void* next = *static_cast<void**>(head);
        ::operator delete(head);
        head = next;
    }
}

void ReadNameKey::set(const char* text)
{
    name = text;
    length = static_cast<uint32>(strlen(text));
    // The hash is computed once here, over the text without its terminating zero. The text must
    // outlive the key, which views it.
    hash = std::hash<std::string_view>()(std::string_view(text, length));
}

void MateFixEntry::fromRead(const Read* r)
{
    read = r;
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    if (b) {
        // The entry views the read's record without copying it, so the read must stay alive until
        // takeRecord or release.
        record = &b->record;
    } else {
        // A read made by a filter has no record of its own to view.
        ownRecord = newBamRecord();
        r->toBamRecord(*ownRecord);
        record = ownRecord;
        entryFlags |= OWNED;
    }
    tid = r->tid;
    mtid = r->mtid;
    flag = r->flag;
    mapq = r->mapq;
    recordPos = static_cast<int32>(r->pos);
    // pos is the place for sorting and output and may later move to the mate's position; recordPos
    // keeps the read's own alignment start.
    pos = recordPos;
    mpos = r->mpos;
    isize = r->isize;
    bin = record->bin;
    nameKey.set(record->qname());
}

void MateFixEntry::fromOwnedRecord(const Read* r, BamRecord* owned, bool modified)
{
    read = r;
    // The entry now owns the record, and release frees it.
    ownRecord = owned;
    record = owned;
    entryFlags |= OWNED | (modified ? MODIFIED : 0);
    tid = owned->tid;
    mtid = owned->mtid;
    flag = owned->flag;
    mapq = owned->qual;
    recordPos = owned->pos;
    pos = owned->pos;
    mpos = owned->mpos;
    isize = owned->isize;
    bin = owned->bin;
    nameKey.set(owned->qname());
}

void dumpEntryLine(FILE* file, const MateFixEntry& e)
{
    dumpRecordLine(file, e.rec(), e.tid, e.mtid, e.flag, e.pos, e.mpos, e.isize, false);
}

// Strict ordering for the buffer. Its keys include pos, mpos, isize and bin, so an entry must be
// taken out of the buffer before any of these change.
bool outputOrderLess(const MateFixEntry* a, const MateFixEntry* b)
{
    // Compared as unsigned, a reference id of -1 becomes the largest value, so reads without a
    // reference sort last.
    if (a->tid != b->tid)
        return static_cast<uint32>(a->tid) < static_cast<uint32>(b->tid);
    if (a->pos != b->pos)
        return a->pos < b->pos;
    int sa = a->flag & BAM_FREVERSE, sb = b->flag & BAM_FREVERSE;
    if (sa != sb)
        return sa < sb;
    int c = strcmp(a->name(), b->name());
    if (c)
        return c < 0;
    if (a->flag != b->flag)
        return a->flag < b->flag;
    if (a->mapq != b->mapq)
        return a->mapq < b->mapq;
    if (a->mtid != b->mtid)
        return static_cast<uint32>(a->mtid) < static_cast<uint32>(b->mtid);
    if (a->mpos != b->mpos)
        return a->mpos < b->mpos;
    if (a->isize != b->isize)
        return a->isize < b->isize;
    if (a->bin != b->bin)
        return a->bin < b->bin;
    // Lengths are compared first, so memcmp runs only on bodies of equal size. Auxiliary tags take
    // no part, and reads that differ only there count as equal.
    int32 la = bodyLength(a->rec()), lb = bodyLength(b->rec());
    if (la != lb)
        return la < lb;
    return memcmp(bodyBytes(a->rec()), bodyBytes(b->rec()), static_cast<size_t>(la)) < 0;
}

RealignMateFixer::RealignMateFixer(Sink sink, int32 maxInsertSize, int32 maxPositionMove, int32 maxBufferedReads)
    : maxInsertSize(maxInsertSize), maxPositionMove(maxPositionMove), maxBufferedReads(maxBufferedReads),
      sink(std::move(sink))
{
    memset(&scratch, 0, sizeof scratch);
}

RealignMateFixer::~RealignMateFixer()
{
    // Moves the entries still held into the spare list, so the loop below deletes them too.
    reset(0, 0, 0);
    for (MateFixEntry* e : spare)
        delete e;
    free(scratch.data);
}

MateFixEntry* RealignMateFixer::newEntry()
{
    if (spare.empty())
        return new MateFixEntry;
    MateFixEntry* e = spare.back();
    spare.pop_back();
    return e;
}

void RealignMateFixer::release(MateFixEntry* e)
{
    if (e->entryFlags & MateFixEntry::OWNED)
        freeBamRecord(e->ownRecord);
    std::string text = std::move(e->mateCigar);
    text.clear();
    *e = MateFixEntry();
    e->mateCigar = std::move(text);  // keeps its storage for the next read
    spare.push_back(e);
}

void RealignMateFixer::reset(uint32 start, uint32 sStart, uint32 sEnd)
{
    for (MateFixEntry* e : buffer)
        release(e);
    buffer.clear();
    for (MateFixEntry* e : writtenMates)
        release(e);
    writtenMates.clear();
    // The table owns no entries: each one waiting there is also in the buffer or in writtenMates,
    // and was released above.
    forMateMatching.clear();
    lastMateFixLoc = start;
    addCounter = 0;
    lastForcedFlushPos = -1;
    shardStart = sStart;
    shardEnd = sEnd;
}

// Tells whether a read should wait for its mate. addRead uses it both to enter a read in the name
// table and to hold it back in the periodic drain.
bool RealignMateFixer::movable(const MateFixEntry* e) const
{
    uint16_t f = e->flag;
    if (!(f & BAM_FPAIRED))
        return false;
    if ((f & (BAM_FUNMAP | BAM_FMUNMAP)) == (BAM_FUNMAP | BAM_FMUNMAP))
        return false;
    if (!(f & BAM_FMUNMAP) && e->mtid != e->tid)
        return false;
    // Widened to 64 bits so that negating the smallest 32-bit value cannot overflow. With a
    // maximum of 3000, lengths of -3000 and 3000 pass and 3001 does not.
    int64 t = e->isize;
    return (t < 0 ? -t : t) <= maxInsertSize;
}

void RealignMateFixer::traceEntry(const char* what, const MateFixEntry* e)
{
    fputs(what, trace);
    dumpEntryLine(trace, *e);
    fputc('\n', trace);
}

void RealignMateFixer::keyEntry(MateFixEntry* e)
{
    // emplace would leave an existing name untouched, so the caller must first have found the name
    // absent.
    forMateMatching.emplace(e->nameKey, e);
    e->entryFlags |= MateFixEntry::KEYED;
}

void RealignMateFixer::unkeyEntry(NameTable::iterator it)
{
    it->second->entryFlags &= static_cast<uint8_t>(~MateFixEntry::KEYED);
    forMateMatching.erase(it);
}

void RealignMateFixer::eraseName(const MateFixEntry* e, char tag)
{
    // Whichever entry waits under the name, this one or another read of it.
    auto it = forMateMatching.find(e->nameKey);
    if (it == forMateMatching.end())
        return;
    MateFixEntry* m = it->second;
    if (trace)
        fprintf(trace, "forMateMatching.erase (%c): %s\n", tag, e->name());
    // The key views the name in the entry's record, so it must leave the table before release can
    // free that record.
    unkeyEntry(it);
    // An entry already written lives on only for its mate and is released here; one still in the
    // buffer just loses its name.
    auto w = writtenMates.find(m);
    if (w != writtenMates.end()) {
        writtenMates.erase(w);
        release(m);
    }
}

// Gives the entry a record of its own, so that it no longer depends on the read. Does nothing if
// it already owns one.
void RealignMateFixer::takeRecord(MateFixEntry* e)
{
    if (e->entryFlags & MateFixEntry::OWNED)
        return;
    BamRecord* r = newBamRecord();
    if (!r)
        throw std::bad_alloc();
    e->read->toBamRecord(*r);
    e->ownRecord = r;
    e->record = r;
    e->entryFlags |= MateFixEntry::OWNED;
    if (e->entryFlags & MateFixEntry::KEYED) {
        // The key views the name: it moves to the new record.
        auto node = forMateMatching.extract(e->nameKey);
        e->nameKey.set(r->qname());
        node.key() = e->nameKey;
        forMateMatching.insert(std::move(node));
    } else {
        e->nameKey.set(r->qname());
    }
}

// Updates both entries from each other but leaves their records alone; writeOut copies the values
// over. An entry in the buffer must be taken out first.
void RealignMateFixer::setMateFields(MateFixEntry* m, MateFixEntry* e)
{
    m->mateFlags |= MateFixEntry::MATE_SET;
    e->mateFlags |= MateFixEntry::MATE_SET;
    bool mUnmapped = m->flag & BAM_FUNMAP, eUnmapped = e->flag & BAM_FUNMAP;
    if (mUnmapped && eUnmapped) {
        m->mateFlags |= MateFixEntry::MATE_UNMAPPED;
        e->mateFlags |= MateFixEntry::MATE_UNMAPPED;
        m->isize = e->isize = 0;
        return;
    }
    if (mUnmapped != eUnmapped) {
        // The unmapped one sits at its mapped mate's position.
        MateFixEntry* u = mUnmapped ? m : e;
        MateFixEntry* a = mUnmapped ? e : m;
        takeRecord(u);
        u->pos = a->recordPos;
        u->mpos = a->recordPos;
        a->mpos = a->recordPos;
        u->bin = static_cast<uint16_t>(reg2bin(a->recordPos, a->recordPos + refLength(u->rec())));
        u->mateCigar = cigarToString(a->rec().cigar(), a->rec().nCigar);
        u->mateQual = a->mapq;
        a->mateFlags |= MateFixEntry::MATE_UNMAPPED;
        // An empty mate CIGAR and MATE_UNMAPPED make writeOut leave the MC and MQ tags off the
        // mapped read.
        a->mateCigar.clear();
        u->isize = a->isize = 0;
        return;
    }
    m->mpos = e->recordPos;
    e->mpos = m->recordPos;
    m->mateCigar = cigarToString(e->rec().cigar(), e->rec().nCigar);
    e->mateCigar = cigarToString(m->rec().cigar(), m->rec().nCigar);
    m->mateQual = e->mapq;
    e->mateQual = m->mapq;
    if (m->tid == e->tid) {
        int32 m5 = fivePrime(m), e5 = fivePrime(e);
        // The length runs between 5' ends, both included. With m5 = 100 and e5 = 249, m gets 150
        // and e gets -150; with the ends swapped, 100 - 249 - 1 gives m -150.
        m->isize = m5 <= e5 ? e5 - m5 + 1 : e5 - m5 - 1;
        e->isize = -m->isize;
    } else {
        m->isize = e->isize = 0;
    }
}

// Takes over the entry on every path: it is buffered, released as out of range, or released before
// the exception is thrown.
void RealignMateFixer::addRead(MateFixEntry* e, bool canFlush)
{
    if (trace) {
        traceEntry("addRead for read:", e);
        fprintf(trace, " isModified:%c canFlush:%c\n", e->entryFlags & MateFixEntry::MODIFIED ? 't' : 'f',
                canFlush ? 't' : 'f');
    }
    if (e->pos < 0 || static_cast<uint32>(e->pos) < lastMateFixLoc) {
        // Behind what is written: outside this shard another shard writes
        // it; inside, writing it now would break the order and dropping it
        // would lose it.
        bool ours = e->pos >= 0 && static_cast<uint32>(e->pos) >= shardStart && static_cast<uint32>(e->pos) < shardEnd;
        if (ours) {
            // Copied because release may free the record that holds the name.
            std::string name = e->name();
            int32 p = e->pos;
            release(e);
            throw std::runtime_error(formatMessage(
                ERROR_FORMAT("%s: read %s at position %d arrived after reads up to position %u were written\n"),
                owner.c_str(), name.c_str(), p + 1, lastMateFixLoc + 1));
        }
        release(e);
        return;
    }
    // Margin a new read must pass before a buffered one may go. If maxPositionMove is 200, a read
    // at 1000 leaves once a read starting at 1401 or later arrives.
    const int32 reach = 2 * maxPositionMove;
    if (canFlush && static_cast<int64>(buffer.size()) >= maxBufferedReads) {
        // The buffer is full: write what no read can overtake any more,
        // mates or not; reads still waiting for their mate lose the fix.
        int32 last = -1;
        while (!buffer.empty()) {
            MateFixEntry* r = *buffer.begin();
            if (e->recordPos <= r->pos + reach)
                break;
            buffer.erase(buffer.begin());
            // A modified read keeps its name entry, so writeOut retains it and a mate arriving
            // later can still be fixed from it. An unmodified one gives up its name and is
            // released once written.
            if (!(r->flag & BAM_FSECONDARY) &&
                (r->entryFlags & (MateFixEntry::KEYED | MateFixEntry::MODIFIED)) == MateFixEntry::KEYED) {
                if (trace)
                    fprintf(trace, "forMateMatching.erase (B): %s\n", r->name());
                unkeyEntry(forMateMatching.find(r->nameKey));
            }
            lastMateFixLoc = static_cast<uint32>(r->pos);
            last = r->pos;
            writeOut(r);
        }
        if (last != -1)
            lastForcedFlushPos = last;
    }
    uint16_t f = e->flag;
    // A maximum insert size of zero turns mate fixing off. Secondary and supplementary reads are
    // not matched, so they cannot take the place of the primary read under its name.
    if (maxInsertSize > 0 && (f & BAM_FPAIRED) && !(f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) {
        auto it = forMateMatching.find(e->nameKey);
        if (it != forMateMatching.end()) {
            MateFixEntry* m = it->second;
            bool inBuffer = !writtenMates.count(m);
            if (trace) {
                traceEntry("mate read:", m);
                fprintf(trace, " isModified:%c\n", m->entryFlags & MateFixEntry::MODIFIED ? 't' : 'f');
            }
            // An unmapped read would move to its mate's position. If that mate is already written,
            // this could put the read behind the output.
            bool doNotFix = (f & BAM_FUNMAP) && ((m->flag & BAM_FUNMAP) || !inBuffer);
            if (trace)
                fprintf(trace, "doNotFixMates:%c\n", doNotFix ? 't' : 'f');
            if (!doNotFix) {
                // The fix changes sort keys of the mate (its mate position,
                // template length, and for an unmapped mate its place): it
                // leaves the buffer and comes back at its new place. Only
                // this entry leaves; equal ones are other reads.
                bool requeue = inBuffer;
                if (inBuffer)
                    buffer.erase(m->place);
                if (trace)
                    fprintf(trace, "reQueueMate:%c\n", requeue && (m->flag & BAM_FUNMAP) ? 't' : 'f');
                setMateFields(m, e);
                if (requeue) {
                    if (trace)
                        traceEntry("insert mate to bamOutputBuff:", m);
                    m->place = buffer.insert(m);
                }
            }
            // Comes after the last use of m, because it releases m if m was already written.
            eraseName(e, 'C');
        } else if (movable(e)) {
            if (trace)
                fprintf(trace, "forMateMatching add (D): %s\n", e->name());
            // First of its pair to arrive: it waits under its name for the other.
            keyEntry(e);
        }
    }
    if (trace)
        traceEntry("insert read to bamOutputBuff:", e);
    e->place = buffer.insert(e);
    // Draining on every thousandth buffered read spreads the cost of the checks.
    if (++addCounter % 1000 == 0) {
        while (!buffer.empty()) {
            MateFixEntry* r = *buffer.begin();
            // A read that expects a mate waits until arrivals are past the mate's position too.
            // With mpos 3000 and a reach of 400, it stays until a read starts at 3401 or later.
            // Stopping at the first read that must wait keeps the output sorted.
            if (maxInsertSize > 0 && movable(r) && e->recordPos <= r->mpos + reach)
                break;
            if (e->recordPos <= r->pos + reach) {
                if (trace)
                    traceEntry("stop emit read:", r);
                break;
            }
            if (trace)
                traceEntry("emit read:", r);
            buffer.erase(buffer.begin());
            // Dropping the name before writeOut clears the KEYED flag if r itself was waiting, so
            // r is released after writing instead of retained.
            if (!(r->flag & BAM_FSECONDARY) && maxInsertSize > 0)
                eraseName(r, 'E');
            lastMateFixLoc = static_cast<uint32>(r->pos);
            writeOut(r);
        }
    }
    if (trace)
        fputs("Done add Read\n", trace);
}

// Writes the rest in order without waiting for mates. Entries still keyed move to writtenMates and
// stay there until reset.
void RealignMateFixer::flush()
{
    if (trace)
        fputs("flush at shard end\n", trace);
    while (!buffer.empty()) {
        MateFixEntry* r = *buffer.begin();
        buffer.erase(buffer.begin());
        if (trace)
            traceEntry("flush read:", r);
        lastMateFixLoc = static_cast<uint32>(r->pos);
        writeOut(r);
    }
}

// Expects an entry already taken out of the buffer, and either releases it or keeps it for its
// mate.
void RealignMateFixer::writeOut(MateFixEntry* e)
{
    if (trace)
        traceEntry("writeOut read:", e);
    bool retained = e->entryFlags & MateFixEntry::KEYED;
    if (retained)
        takeRecord(e);
    // The shard is half open and tested on the final position: for 1000 to 2000, a read at 1000 is
    // written and one at 2000 is not.
    if (e->pos >= 0 && static_cast<uint32>(e->pos) >= shardStart && static_cast<uint32>(e->pos) < shardEnd) {
        BamRecord* out;
        if ((e->entryFlags & MateFixEntry::OWNED) && !retained) {
            out = e->ownRecord;  // written once, then freed
        } else if (e->entryFlags & MateFixEntry::OWNED) {
            // The retained record must stay as it is for its mate, so the changes below go into a
            // copy.
            scratch.copyFrom(*e->ownRecord);
            out = &scratch;
        } else {
            e->read->toBamRecord(scratch);
            out = &scratch;
        }
        // Without a mate match, the record keeps the mate fields and tags it came with.
        if (e->mateFlags & MateFixEntry::MATE_SET) {
            out->pos = e->pos;
            out->mpos = e->mpos;
            out->isize = e->isize;
            out->bin = e->bin;
            // The old tag is removed first so that the record does not end up with two.
            if (uint8_t* mc = out->findAux("MC"))
                out->removeAux(mc);
            // The length includes the terminating zero: "100M" takes 5 bytes.
            if (!e->mateCigar.empty())
                out->appendAux("MC", 'Z', static_cast<int>(e->mateCigar.size() + 1), e->mateCigar.c_str());
            if (uint8_t* mq = out->findAux("MQ"))
                out->removeAux(mq);
            if (!(e->mateFlags & MateFixEntry::MATE_UNMAPPED))
                out->appendAux("MQ", 'C', 1, &e->mateQual);
        }
        // Every record here is already without its PG field.
        sink(*out);
    }
    // Still listed under its name, the entry must outlive its output; eraseName or reset releases
    // it later.
    if (retained)
        writtenMates.insert(e);
    else
        release(e);
}
