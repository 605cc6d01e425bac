#include "readdata/reads/readclip.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "readdata/bam/bamrecord.h"

namespace {

// A CIGAR walk parked at the start of operation `k`, which begins at
// reference position `ref` and read offset `off`.
struct CigarWalk {
    int k;
    uint32 ref;
    int64 off;
};

inline bool isMatch(int op)
{
    return op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF;
}

// Read offset of reference position `target` (at or after w.ref), walking
// on from `w` and parking at the operation where the walk stops. An
// insertion met with nothing left to walk stops the walk before it unless
// `passInsertions`; a position inside a deletion or skip maps to the offset
// at it. `stopOp` is the stopping operation, -1 when the operations ran out.
int64 offsetOfRef(const Read& r, CigarWalk& w, uint32 target, bool passInsertions, int& stopOp)
{
    if (target < w.ref)
        w = CigarWalk{0, r.pos, 0};
    for (; w.k < r.nCigar; ++w.k) {
        int op = cigarOpOf(r.cigar[w.k]);
        uint32 len = cigarLenOf(r.cigar[w.k]);
        uint32 dist = target - w.ref;
        if (isMatch(op)) {
            if (dist < len) {
                stopOp = op;
                return w.off + dist;
            }
            w.ref += len;
            w.off += len;
        } else if (op == CIGAR_INS) {
            if (dist == 0 && !passInsertions) {
                stopOp = op;
                return w.off;
            }
            w.off += len;
        } else if (op == CIGAR_SOFT) {
            w.off += len;
        } else if (op == CIGAR_DEL || op == CIGAR_SKIP) {
            if (dist < len) {
                stopOp = op;
                return w.off;
            }
            w.ref += len;
        }
    }
    stopOp = -1;
    return w.off + (target - w.ref);
}

// Reference position of read offset `target`, walking on from `w` (from the
// start when the target lies before it). Bases inside an insertion or soft
// clip map to the cursor; with `endOffset` the offset is an exclusive end
// and a deletion met with nothing left stops the walk before it.
uint32 refOfOffset(const Read& r, CigarWalk& w, int64 target, bool endOffset)
{
    if (target < w.off)
        w = CigarWalk{0, r.pos, 0};
    for (; w.k < r.nCigar; ++w.k) {
        int op = cigarOpOf(r.cigar[w.k]);
        uint32 len = cigarLenOf(r.cigar[w.k]);
        int64 rem = target - w.off;
        if (isMatch(op)) {
            if (rem < len)
                return w.ref + static_cast<uint32>(rem);
            w.ref += len;
            w.off += len;
        } else if (op == CIGAR_INS || op == CIGAR_SOFT) {
            if (rem < len)
                return w.ref;
            w.off += len;
        } else if (op == CIGAR_DEL) {
            if (endOffset && rem == 0)
                return w.ref;
            w.ref += len;
        } else if (op == CIGAR_SKIP) {
            w.ref += len;
        }
    }
    return w.ref;
}

// Reference start of the soft-clip-extended span (bases before position 0
// dropped: `dropped` is their count) and its end.
void softClipSpan(const Read& r, uint32& extStart, int32& dropped, uint32& extEnd)
{
    extStart = r.pos;
    dropped = 0;
    int i = 0;
    for (; i < r.nCigar; ++i) {
        int op = cigarOpOf(r.cigar[i]);
        if (op == CIGAR_HARD)
            continue;
        if (op != CIGAR_SOFT)
            break;
        uint32 len = cigarLenOf(r.cigar[i]);
        if (len > extStart) {
            dropped = std::max(dropped, static_cast<int32>(len - extStart));
            extStart = 0;
        } else {
            extStart -= len;
        }
    }
    extEnd = r.end;
    for (int j = r.nCigar - 1; j >= i; --j) {
        int op = cigarOpOf(r.cigar[j]);
        if (op == CIGAR_HARD)
            continue;
        if (op != CIGAR_SOFT)
            break;
        extEnd += cigarLenOf(r.cigar[j]);
    }
}

// Inward pair: paired, both mapped, on opposite strands, with a template
// length. The adapter condition says the read runs past its mate's end.
bool inwardPair(const Read& r, bool& adapter)
{
    adapter = false;
    if (r.isize == 0 || (r.flag & 0xD) != 0x1 || !(r.flag & 0x10) == !(r.flag & 0x20))
        return false;
    if (r.flag & 0x10)
        adapter = static_cast<uint32>(r.mpos + 1) < r.end;
    else
        adapter = static_cast<int64>(r.pos) <= static_cast<int64>(r.mpos) + r.isize;
    return true;
}

// Length of the first (last) operation that is not a clip, when it is an
// insertion; else 0.
uint32 edgeInsertion(const Read& r, bool leading)
{
    for (int n = 0; n < r.nCigar; ++n) {
        int i = leading ? n : r.nCigar - 1 - n;
        int op = cigarOpOf(r.cigar[i]);
        if (op == CIGAR_HARD || op == CIGAR_SOFT)
            continue;
        return op == CIGAR_INS ? cigarLenOf(r.cigar[i]) : 0;
    }
    return 0;
}

struct NameHash {
    size_t operator()(const char* s) const
    {
        size_t h = 0;
        for (; *s; ++s)
            h = h * 131 + static_cast<size_t>(static_cast<signed char>(*s));
        return h;
    }
};

struct NameEqual {
    bool operator()(const char* a, const char* b) const { return !strcmp(a, b); }
};

template <typename V>
using NameMap = std::unordered_map<const char*, V, NameHash, NameEqual>;

// The smallest prime at or above 10.
constexpr size_t kNameBuckets = 11;

inline int32 diff32(int32 a, int32 b)
{
    return static_cast<int32>(static_cast<uint32>(a) - static_cast<uint32>(b));
}

}  // namespace

bool makeClip(Read& read, Locus start, Locus wend, uint8_t minQual, ReadClip& out, unsigned options)
{
    if (read.length <= 0)
        return false;
    const uint8* q = read.quals();
    int32 qs = 0, qe = read.length;
    while (qs < read.length && q[qs] < minQual)
        ++qs;
    while (qe > 0 && q[qe - 1] < minQual)
        --qe;
    if (qs >= qe)
        return false;

    uint32 m, t;
    int32 dropped;
    softClipSpan(read, m, dropped, t);
    qs = std::max(qs, dropped);
    uint32 u = read.pos, v = read.end;
    if (static_cast<uint32>(qe) + m < read.pos) {
        // Every base left lies in the leading soft clip.
        uint32 shift = read.pos - m - static_cast<uint32>(qe);
        m += shift;
        t += shift;
        u += shift;
        v += shift;
    }
    // Walks run on the read's own coordinates; u may have been shifted.
    const uint32 delta = u - read.pos;

    bool adapterCond;
    bool inward = inwardPair(read, adapterCond);
    bool reverse = read.flag & 0x10;
    bool adapter = inward && adapterCond && (options & CLIP_ADAPTER);
    uint32 spanStart = m, spanEnd = t;
    if ((options & CLIP_ALIGNED) || ((options & CLIP_ADAPTER) && !(inward && adapterCond))) {
        spanStart = u;
        spanEnd = v;
    }
    if (adapter) {
        if (reverse)
            spanStart = std::max(spanStart, static_cast<uint32>(read.mpos));
        else
            spanEnd = std::min(spanEnd, spanStart + static_cast<uint32>(std::abs(read.isize)));
    }
    uint32 D = std::max(spanStart, start), E = std::min(spanEnd, wend);
    if (D >= E)
        return false;

    CigarWalk w{0, read.pos, 0};
    int stopOp = -1;
    int64 rs;
    if (D <= u) {
        rs = static_cast<int64>(D) - m;
    } else if (D < v) {
        rs = offsetOfRef(read, w, D - delta, false, stopOp);
        if (stopOp == CIGAR_DEL)  // start after the deletion
            D = w.ref + cigarLenOf(read.cigar[w.k]) + delta;
    } else {
        rs = read.length + static_cast<int64>(D) - t;
    }

    int32 readStart;
    if (rs < qs) {
        if (static_cast<uint32>(qs) + m <= u)
            D = static_cast<uint32>(qs) + m;
        else if (static_cast<uint32>(qs) + t < static_cast<uint32>(read.length) + v)
            D = refOfOffset(read, w, qs, false) + delta;
        else
            D = static_cast<uint32>(qs) + t - static_cast<uint32>(read.length);
        readStart = qs;
    } else {
        readStart = static_cast<int32>(rs);
    }
    if (D >= E)
        return false;

    int64 re;
    if (E <= u) {
        re = static_cast<int64>(E) - m;
    } else if (E < v) {
        re = offsetOfRef(read, w, E - delta, false, stopOp);
        uint32 cursor = w.ref + delta;
        if (stopOp == CIGAR_DEL && cursor < E) {
            E = cursor;  // end where the deletion starts
        } else if (E == cursor && w.k > 0 && cigarOpOf(read.cigar[w.k - 1]) == CIGAR_DEL) {
            E = cursor - cigarLenOf(read.cigar[w.k - 1]);
        }
    } else {
        re = read.length + static_cast<int64>(E) - t;
    }

    int32 readEnd;
    if (re > qe) {
        if (static_cast<uint32>(qe) + m <= u)
            E = static_cast<uint32>(qe) + m;
        else if (static_cast<uint32>(qe) + t < static_cast<uint32>(read.length) + v)
            E = refOfOffset(read, w, qe, true) + delta;
        else
            E = static_cast<uint32>(qe) + t - static_cast<uint32>(read.length);
        readEnd = qe;
    } else {
        readEnd = static_cast<int32>(re);
    }
    if (readStart >= readEnd)
        return false;
    out = ReadClip{&read, readStart, readEnd, D, E, nullptr, 0, 0, u, v};
    return true;
}

bool makeClipAt(Read& read, Locus start, Locus wend, Locus position, int margin, uint8_t qualLimit, ReadClip& out)
{
    uint32 o, u;
    int32 dropped;
    softClipSpan(read, o, dropped, u);
    int64 t = dropped, n = read.length;
    uint32 f = read.pos, w = read.end;

    bool adapterCond;
    if (inwardPair(read, adapterCond)) {
        if (read.flag & 0x10) {
            if (static_cast<uint32>(read.mpos + 1) < read.end) {
                f = std::max(read.pos, static_cast<uint32>(read.mpos));
                if (f > read.pos) {
                    t += static_cast<int64>(f) - o;
                    o = f;
                }
            }
        } else if (adapterCond) {
            w = std::min(read.end, read.pos + static_cast<uint32>(std::abs(read.isize)));
            if (w < read.end) {
                n -= static_cast<int64>(u) - w;
                u = w;
            }
        }
    }

    CigarWalk walk{0, read.pos, 0};
    if (static_cast<int64>(o) + 1 < wend && wend < o + n - t) {
        int64 E = static_cast<int64>(wend) + t - o;
        // The leading soft-clip region holds the window end unless the
        // aligned start, counted from the start offset, lies before it.
        if (static_cast<int64>(f) + t < E + start) {
            if (n + w < static_cast<int64>(u) + E)
                u = static_cast<uint32>(u - (n - E));
            else
                u = w = refOfOffset(read, walk, E, true);
        } else {
            u = w = wend;
        }
        n = E;
    }

    if (static_cast<int64>(o) + 1 < start && start < u) {
        if (start < f) {
            t += static_cast<int64>(start) - o;
            o = start;
        } else {
            if (start >= w)
                return false;
            CigarWalk from{0, read.pos, 0};
            int stopOp;
            t = offsetOfRef(read, from, start, true, stopOp);
            o = f = start;
        }
    }

    const uint8* q = read.quals();
    int64 j = t;
    while (j < n && q[j] <= qualLimit)
        ++j;
    if (j >= n)
        return false;
    int64 k = n;
    while (k > j && q[k - 1] <= qualLimit)
        --k;
    if (k <= j)
        return false;

    uint32 s, r;
    walk = CigarWalk{0, read.pos, 0};
    if (j - t < static_cast<int64>(f) - o) {
        s = static_cast<uint32>(o + (j - t));
    } else {
        if (j + u < n + w)
            s = refOfOffset(read, walk, j, true);
        else
            s = static_cast<uint32>(u - (n - j));
        f = s;
    }
    if (static_cast<int64>(f) + j < static_cast<int64>(s) + k) {
        if (n + w < k + u) {
            r = static_cast<uint32>(u - (n - k));
        } else {
            r = refOfOffset(read, walk, k, true);
            w = r;
        }
    } else {
        r = static_cast<uint32>(s + (k - j));
        w = r;
    }
    if (w <= f)
        f = w = r;
    const uint32 trimmedStart = s, trimmedEnd = r;

    const int64 p = position;
    bool nearEnd = (f >= p - margin && f <= p + 1) || (w > p && w <= p + 1 + margin);
    if (!nearEnd) {
        j += static_cast<int64>(f) - s;
        k += static_cast<int64>(w) - r;
        s = f;
        r = w;
    }
    if (j >= k)
        return false;

    uint32 pad = static_cast<uint32>(std::abs(margin));
    uint32 refStart = s < pad ? 0 : s - pad;
    if (trimmedStart == read.pos) {
        uint32 ins = edgeInsertion(read, true);
        refStart = refStart < ins ? 0 : refStart - ins;
    }
    uint32 refEnd = r + pad;
    if (trimmedEnd == read.end)
        refEnd += edgeInsertion(read, false);
    out.read = &read;
    out.readStart = static_cast<int32>(j);
    out.readEnd = static_cast<int32>(k);
    out.refStart = refStart;
    out.refEnd = refEnd;
    out.mate = nullptr;
    out.overlapOffset = 0;
    out.overlapLen = 0;
    return true;
}

bool ReadClip::linkMate(ReadClip& other)
{
    ReadClip* a = this;
    ReadClip* b = &other;
    if (b->refStart < a->refStart)
        std::swap(a, b);
    if (!(b->refStart < a->refEnd && a->refStart < b->refEnd))
        return false;
    const uint32 p = b->refStart;
    int64 offset;
    if (p == a->refStart || p <= a->alignStart) {
        offset = static_cast<int64>(p) - a->refStart;
    } else if (p < a->alignEnd) {
        CigarWalk w{0, a->read->pos, 0};
        int stopOp;
        offset = offsetOfRef(*a->read, w, p, true, stopOp) - a->readStart;
    } else {
        offset = a->length() - static_cast<int64>(a->refEnd - p);
    }
    a->overlapOffset = static_cast<int32>(offset);
    b->overlapOffset = 0;
    uint32 len = std::min(static_cast<uint32>(b->length()), static_cast<uint32>(a->length() - a->overlapOffset));
    a->overlapLen = b->overlapLen = static_cast<int32>(len);
    a->mate = b;
    b->mate = a;
    return true;
}

const uint8* ReadClip::getQuals(uint8* buffer) const
{
    const uint8* q = read->quals() + readStart;
    if (!mate)
        return q;
    std::memcpy(buffer, q, static_cast<size_t>(length()));
    const char* mine = read->bases() + readStart + overlapOffset;
    const char* theirs = mate->read->bases() + mate->readStart + mate->overlapOffset;
    uint8* v = buffer + overlapOffset;
    int32 i = 0;
#ifdef __SSE2__
    // Sixteen bases at a time: capped where the mates agree, 0 elsewhere.
    const __m128i cap = _mm_set1_epi8(20);
    for (; i + 16 <= overlapLen; i += 16) {
        const __m128i agree = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mine + i)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(theirs + i)));
        __m128i* at = reinterpret_cast<__m128i*>(v + i);
        _mm_storeu_si128(at, _mm_and_si128(agree, _mm_min_epu8(_mm_loadu_si128(at), cap)));
    }
#endif
    for (; i < overlapLen; ++i)
        v[i] = mine[i] == theirs[i] ? std::min<uint8>(v[i], 20) : 0;
    return buffer;
}

int compareReads(const Read& a, const Read& b)
{
    bool ra = a.flag & 0x10, rb = b.flag & 0x10;
    if (ra != rb)
        return ra ? 1 : -1;
    int c = strcmp(a.name, b.name);
    if (c)
        return c;
    if (a.flag != b.flag)
        return a.flag - b.flag;
    if (a.mapq != b.mapq)
        return a.mapq - b.mapq;
    if (int32 d = diff32(a.mtid, b.mtid))
        return d;
    if (int32 d = diff32(a.mpos, b.mpos))
        return d;
    return diff32(a.isize, b.isize);
}

bool ReadClip::operator<(const ReadClip& other) const
{
    if (refStart != other.refStart)
        return refStart < other.refStart;
    return compareReads(*read, *other.read) < 0;
}

void collectReadClips(Locus start, Locus end, uint8_t minQual, std::list<Read*>& reads, std::vector<ReadClip>& clips,
                      unsigned options)
{
    clips.clear();
    clips.reserve(reads.size());
    ReadClip clip;
    for (Read* r : reads) {
        if (makeClip(*r, start, end, minQual, clip, options))
            clips.push_back(clip);
    }
    std::sort(clips.begin(), clips.end());
}

void collectPairedReadClips(Locus start, Locus end, std::list<Read*>& reads, std::vector<ReadClip>& clips,
                            std::vector<int>& mates)
{
    clips.clear();
    for (Read* r : reads) {
        uint32 D = std::max(start, r->pos), E = std::min(end, r->end);
        if (D >= E)
            continue;
        CigarWalk w{0, r->pos, 0};
        int stopOp = -1;
        int64 rs = 0;
        if (D > r->pos) {
            rs = offsetOfRef(*r, w, D, false, stopOp);
            if (stopOp == CIGAR_DEL) {
                D = w.ref + cigarLenOf(r->cigar[w.k]);
                if (D >= E)
                    continue;  // the window ends inside the deletion
            }
        }
        // Insertions and soft clips passed count, so a trailing soft clip
        // belongs to a window reaching the read's end.
        int64 re = offsetOfRef(*r, w, E, true, stopOp);
        uint32 cursor = w.ref;
        if (stopOp == CIGAR_DEL && cursor < E)
            E = cursor;
        else if (E == cursor && w.k > 0 && w.k < r->nCigar && cigarOpOf(r->cigar[w.k - 1]) == CIGAR_DEL)
            E = cursor - cigarLenOf(r->cigar[w.k - 1]);
        if (rs >= re || D >= E)
            continue;
        clips.push_back(ReadClip{r, static_cast<int32>(rs), static_cast<int32>(re), D, E, nullptr, 0, 0, D, E});
    }
    std::sort(clips.begin(), clips.end());
    mates.assign(clips.size(), -1);
    NameMap<int> seen(kNameBuckets);
    for (size_t i = 0; i < clips.size(); ++i) {
        auto pib = seen.emplace(clips[i].read->name, static_cast<int>(i));
        if (!pib.second) {
            mates[i] = pib.first->second;
            mates[static_cast<size_t>(pib.first->second)] = static_cast<int>(i);
        }
    }
}

void pairReadClips(std::vector<ReadClip>& clips)
{
    // The clips waiting for a mate, by name, in an open-addressing table of
    // the thread's that is at most half full: one per window of every
    // region, so no node is allocated per clip. A clip whose name waits
    // pairs with that one, which stops waiting (a third clip of the name
    // waits anew).
    struct Slot {
        size_t hash;
        const char* name;  // nullptr: never used
        size_t index;      // kPaired: used, no longer waiting
    };
    constexpr size_t kPaired = ~size_t{0};
    thread_local std::vector<Slot> table;
    size_t size = 16;
    while (size < 2 * clips.size())
        size *= 2;
    table.assign(size, Slot{0, nullptr, 0});
    const size_t mask = size - 1;
    // Names of one run share long prefixes and differ at their ends (tile
    // and coordinates): their length and last eight bytes hash them.
    auto hashOf = [](const char* name) {
        const size_t n = std::strlen(name);
        uint64_t tail = 0;
        if (n >= 8)
            std::memcpy(&tail, name + n - 8, 8);
        else
            std::memcpy(&tail, name, n);
        const uint64_t h = (tail ^ (n * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
        return static_cast<size_t>(h ^ (h >> 29));
    };
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        if (r.mpos == -1 || static_cast<uint32>(r.mpos) >= clips[i].refEnd)
            continue;
        const size_t h = hashOf(r.name);
        size_t at = h & mask, reuse = kPaired;
        bool paired = false;
        for (; table[at].name; at = (at + 1) & mask) {
            Slot& slot = table[at];
            if (slot.index == kPaired) {
                if (reuse == kPaired)
                    reuse = at;
            } else if (slot.hash == h && !strcmp(slot.name, r.name)) {
                clips[slot.index].linkMate(clips[i]);
                slot.index = kPaired;
                paired = true;
                break;
            }
        }
        if (!paired)
            table[reuse == kPaired ? at : reuse] = Slot{h, r.name, i};
    }
}

namespace {

// Moves each pair of `from` whose reads both pass `takes` to `to`; `keep`
// decides, for an earlier read of the same name, whether the pair is made
// (true) or the later read replaces it as the one waiting.
template <typename Takes, typename Pairs>
void takePairs(std::list<Read*>& from, std::list<Read*>& to, Takes takes, Pairs pairs)
{
    NameMap<std::list<Read*>::iterator> waiting(kNameBuckets);
    for (auto it = from.begin(); it != from.end();) {
        Read* r = *it;
        if (!takes(*r)) {
            ++it;
            continue;
        }
        auto pib = waiting.emplace(r->name, it);
        if (pib.second) {
            ++it;
            continue;
        }
        auto earlier = pib.first->second;
        if (!pairs(**earlier, *r)) {
            waiting.erase(pib.first);
            waiting.emplace(r->name, it);  // keys point at the waiting read's name
            ++it;
            continue;
        }
        waiting.erase(pib.first);
        to.push_back(*earlier);
        to.push_back(r);
        from.erase(earlier);
        it = from.erase(it);
    }
}

}  // namespace

void takeOverlappingMatePairs(std::list<Read*>& from, std::list<Read*>& to)
{
    takePairs(
        from, to, [](const Read& r) { return r.mpos != -1 && static_cast<uint32>(r.mpos) < r.end; },
        [](const Read&, const Read&) { return true; });
}

void takeOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to)
{
    takePairs(
        from, to, [](const Read& r) { return (r.flag & 0x1) != 0; },
        [](const Read& earlier, const Read& r) { return earlier.end > r.pos; });
}

void takeMatePairsByFlags(std::list<Read*>& from, std::list<Read*>& to, int mask)
{
    takePairs(
        from, to,
        [mask](const Read& r) { return (r.flag & 0x1) && !((static_cast<int>(r.xflags) << 16 | r.flag) & mask); },
        [](const Read&, const Read&) { return true; });
}
