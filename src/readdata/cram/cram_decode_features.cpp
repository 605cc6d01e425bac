// The walk over a mapped record's read features: the bases between them
// copied from the reference, each feature applied (substitutions, bases,
// qualities, clips, insertions, deletions, skips, pads), the CIGAR built
// operation by operation, and the MD text and NM count generated from the
// bases when the record does not carry them. See cram_decode.h.

#include "readdata/cram/cram_decode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "readdata/cram/cram_decode_internal.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"

using namespace cramdec;

namespace {

// Once per process for each of the two checks, as the message would
// otherwise repeat for every read of a damaged file.
bool firstTime(int which)
{
    static bool said[2];
    bool first = !said[which];
    said[which] = true;
    return first;
}

void appendDecimal(cram_block* b, int64 v, bool* ok)
{
    char buf[24];
    char* e = buf + sizeof(buf);
    char* p = e;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (cram_block_append(b, p, static_cast<size_t>(e - p)) != 0)
        *ok = false;
}

// One mapped record's walk over its read features: the read position p
// and the last reference position q consumed, the CIGAR operation being
// built, and the MD text and NM count that the bases give.
struct FeatureWalk {
    using Window = SliceState::Window;

    FeatureWalk(SliceState& sd, cram_record& r, Window* rref, bool hasMD);

    char* seqAt(int64 f, int64 k);
    char* qualAt(int64 f, int64 k);
    // Room of a run of unknown length from f on: the rest of the read (a
    // soft clip or insertion may be most of a long read, far over 65,535
    // bases); without stored bases, the read length the record gives, or
    // kNoSeqRun when that is shorter.
    int runRoom(int64 f) const { return static_cast<int>(std::min<int64>(last - (f - 1), runCap)); }
    void emit();
    void emitUnless(int keep);
    void mdNumber();
    bool match(int64 n);
    bool refBase(int64 pos, char* out);
    bool past() { return sd.failWith("Read feature past the read in record %d\n", sd.index); }
    // The matches between the last feature and the next one at f.
    bool matchUpTo(int64 f);
    bool feature(char fc, int64 f);
    bool baseAndQuality(int64 f);
    bool substitution(int64 f);
    bool softClip(int64 f);
    bool insertion(char fc, int64 f);
    bool deletion();
    bool lengthOnly(char fc);
    bool bases(char fc, int64 f);
    // The matches after the last feature, the CIGAR's end, the mapping
    // quality, the qualities and the MD and NM tags.
    bool finish(bool genNM);

    SliceState& sd;
    cram_record& r;
    Window* rref;
    int64 sqLen = LLONG_MAX;
    bool refOk;
    // A 3.x record whose sequence was not stored (SEQ "*") still has its
    // features: they give the alignment, their bases go to scratch, and
    // there are no bases for MD and NM to describe.
    bool noSeq;
    bool md, genMD;
    char* seq;
    char* qual;
    int64 last;    // last read position a feature may write
    int64 runCap;  // longest run a feature may write
    cram_block* aux;
    bool ok = true;
    int64 p = 1;     // next read position
    int64 q;         // last reference position consumed
    int64 prev = 0;  // previous feature position
    int op = 0;      // current CIGAR operation
    int64 oplen = 0;
    int64 mdCount = 0, nm = 0;
};

}  // namespace

FeatureWalk::FeatureWalk(SliceState& sd, cram_record& r, Window* rref, bool hasMD) : sd(sd), r(r), rref(rref)
{
    if (r.ref_id >= 0 && sd.sh && r.ref_id < static_cast<int32>(sd.sh->sq.size()))
        sqLen = sd.sh->sq[static_cast<size_t>(r.ref_id)].len;
    refOk = rref && r.ref_id >= 0;
    noSeq = sd.major >= 3 && (r.cram_flags & CRAM_FLAG_NO_SEQ);
    md = sd.fd->decode_md && refOk && !noSeq;
    genMD = md && !hasMD;
    seq = sd.d->seqs.data() + r.seq;
    qual = sd.d->quals.data() + r.qual;
    last = noSeq ? kNoSeqReach : r.len;
    runCap = noSeq ? std::max<int64>(kNoSeqRun, r.len) : last;
    aux = sd.d->aux;
    q = int64(r.apos) - 1;
}

char* FeatureWalk::seqAt(int64 f, int64 k)
{
    if (f < 1 || k < 0 || f - 1 + k > last)
        return nullptr;
    if (!noSeq)
        return seq + f - 1;
    if (sd.scratchSeq.size() < static_cast<size_t>(f - 1 + k))
        sd.scratchSeq.resize(static_cast<size_t>(f - 1 + k));
    return sd.scratchSeq.data() + f - 1;
}

char* FeatureWalk::qualAt(int64 f, int64 k)
{
    if (f < 1 || k < 0 || f - 1 + k > last)
        return nullptr;
    if (!noSeq)
        return qual + f - 1;
    if (sd.scratchQual.size() < static_cast<size_t>(f - 1 + k))
        sd.scratchQual.resize(static_cast<size_t>(f - 1 + k));
    return sd.scratchQual.data() + f - 1;
}

inline void FeatureWalk::emit()
{
    sd.d->cigar.push_back(static_cast<uint32>(oplen) << 4 | static_cast<uint32>(op));
    oplen = 0;
}

inline void FeatureWalk::emitUnless(int keep)
{
    if (op != keep && oplen)
        emit();
    op = keep;
}

inline void FeatureWalk::mdNumber()
{
    if (genMD)
        appendDecimal(aux, mdCount, &ok);
    mdCount = 0;
}

// n reference bases from q + 1 on match read positions p on: copied to the
// read, counted in MD. A reference N against the read's N is a mismatch, as
// samtools calmd has it.
bool FeatureWalk::match(int64 n)
{
    if (refOk && n > 0) {
        if (q + n > sqLen || q + n > rref->limit) {
            if (firstTime(0))
                std::fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
        } else {
            if (!sd.widen(rref, q + 1, q + n))
                return sd.failWith("Reference bases %lld..%lld out of reach in record %d\n",
                                   static_cast<long long>(q + 1), static_cast<long long>(q + n), sd.index);
            const char* from = rref->bases + (q + 1 - rref->start);
            if (char* to = noSeq ? nullptr : seqAt(p, n))
                std::memcpy(to, from, static_cast<size_t>(n));
            int64 done = 0;
            while (md) {
                const void* hit = std::memchr(from + done, 'N', static_cast<size_t>(n - done));
                if (!hit)
                    break;
                int64 k = static_cast<const char*>(hit) - from;
                mdCount += k - done;
                mdNumber();
                if (genMD && cram_block_append(aux, "N", 1) != 0)
                    ok = false;
                nm++;
                done = k + 1;
            }
            mdCount += n - done;
            q += n;
            return true;
        }
    }
    q += n;
    mdCount += n;
    return true;
}

bool FeatureWalk::refBase(int64 pos, char* out)
{
    if (pos > sqLen || pos > rref->limit || !sd.widen(rref, pos, pos))
        return false;
    *out = rref->bases[pos - rref->start];
    return true;
}

inline bool FeatureWalk::matchUpTo(int64 f)
{
    if (f <= p)
        return true;
    if (op != 0 && oplen)
        emit();
    op = 0;
    oplen += f - p;
    if (!match(f - p))
        return false;
    p = f;
    return true;
}

bool FeatureWalk::feature(char fc, int64 f)
{
    switch (fc) {
    case 'B':
        return baseAndQuality(f);
    case 'X':
        return substitution(f);
    case 'S':
        return softClip(f);
    case 'I':
    case 'i':
        return insertion(fc, f);
    case 'D':
        return deletion();
    case 'N':
    case 'P':
    case 'H':
        return lengthOnly(fc);
    case 'Q': {
        char* qq = qualAt(f, 1);
        if (!qq)
            return past();
        return sd.decodeBytes(DS_QS, qq, 1);
    }
    case 'b':
    case 'q':
        return bases(fc, f);
    default:
        return sd.failWith("Unknown read feature code 0x%02x in record %d\n", fc & 0xff, sd.index);
    }
}

bool FeatureWalk::baseAndQuality(int64 f)
{
    emitUnless(0);
    char* b = seqAt(f, 1);
    char* qq = qualAt(f, 1);
    if (!b || !qq)
        return past();
    if (!sd.decodeBytes(DS_BA, b, 1) || !sd.decodeBytes(DS_QS, qq, 1))
        return false;
    oplen++;
    p++;
    q++;
    return true;
}

bool FeatureWalk::substitution(int64 f)
{
    emitUnless(0);
    char* b = seqAt(f, 1);
    if (!b)
        return past();
    char code = 0;
    if (!sd.decodeBytes(DS_BS, &code, 1))
        return false;
    if (static_cast<unsigned char>(code) > 3)
        return sd.failWith("Bad substitution code %d in record %d\n", code, sd.index);
    char rb = 0;
    if (refOk && refBase(q + 1, &rb)) {
        *b = sd.h->substitution_matrix[sd.fd->L1[static_cast<unsigned char>(rb)]][static_cast<int>(code)];
        if (genMD) {
            mdNumber();
            if (cram_block_append(aux, &rb, 1) != 0)
                ok = false;
        }
        mdCount = 0;
    } else {
        *b = 'N';
    }
    nm++;
    oplen++;
    p++;
    q++;
    return true;
}

bool FeatureWalk::softClip(int64 f)
{
    if (oplen)
        emit();
    int kk = 1;
    int ds = sd.major == 1 ? DS_IN : DS_SC;
    if (sd.codec(ds)) {
        char* b = seqAt(f, runRoom(f));
        if (!b || !sd.decodeRun(ds, b, runRoom(f), &kk))
            return b ? false : past();
    } else {
        char* b = seqAt(f, 1);
        if (!b)
            return past();
        *b = 'N';
    }
    sd.d->cigar.push_back(static_cast<uint32>(kk) << 4 | 4u);
    op = 4;
    oplen = 0;
    p += kk;
    return true;
}

bool FeatureWalk::insertion(char fc, int64 f)
{
    emitUnless(1);
    int kk = 1;
    if (fc == 'I') {
        char* b = seqAt(f, runRoom(f));
        if (!b || !sd.decodeRun(DS_IN, b, runRoom(f), &kk))
            return b ? false : past();
    } else {
        char* b = seqAt(f, 1);
        if (!b)
            return past();
        if (!sd.decodeBytes(DS_BA, b, 1))
            return false;
    }
    oplen += kk;
    p += kk;
    nm += kk;
    return true;
}

bool FeatureWalk::deletion()
{
    emitUnless(2);
    int32 n = 0;
    if (!sd.decodeInt(DS_DL, &n))
        return false;
    if (n < 0 || n > kMaxReadLength)
        return sd.failWith("Bad deletion length %d in record %d\n", n, sd.index);
    if (genMD) {
        mdNumber();
        if (cram_block_append(aux, "^", 1) != 0)
            ok = false;
        if (n) {
            if (q + n > sqLen || q + n > rref->limit || !sd.widen(rref, q + 1, q + n))
                return sd.failWith("Deleted reference bases %lld..%lld out of reach in record %d\n",
                                   static_cast<long long>(q + 1), static_cast<long long>(q + n), sd.index);
            if (cram_block_append(aux, rref->bases + (q + 1 - rref->start), static_cast<size_t>(n)) != 0)
                ok = false;
        }
    }
    mdCount = 0;
    oplen += n;
    q += n;
    nm += n;
    return true;
}

// Reference skips, padding and hard clips: a length only.
bool FeatureWalk::lengthOnly(char fc)
{
    int code = fc == 'N' ? 3 : fc == 'P' ? 6 : 5;
    emitUnless(code);
    int32 n = 0;
    if (!sd.decodeInt(fc == 'N' ? DS_RS : fc == 'P' ? DS_PD : DS_HC, &n))
        return false;
    if (n < 0 || n > kMaxReadLength)
        return sd.failWith("Bad operation length %d in record %d\n", n, sd.index);
    oplen += n;
    if (fc == 'N')
        q += n;
    return true;
}

// A run of bases ('b') or of qualities ('q') aligned to the reference.
bool FeatureWalk::bases(char fc, int64 f)
{
    emitUnless(0);
    int kk = 0;
    char* b = fc == 'b' ? seqAt(f, runRoom(f)) : qualAt(f, runRoom(f));
    if (!b || !sd.decodeRun(fc == 'b' ? DS_BB : DS_QQ, b, runRoom(f), &kk))
        return b ? false : past();
    oplen += kk;
    p += kk;
    q += kk;
    return true;
}

bool FeatureWalk::finish(bool genNM)
{
    const int32 len = r.len;
    if (len >= p) {
        int64 n = len - p + 1;
        if (op != 0 && oplen)
            emit();
        op = 0;
        oplen += n;
        if (!match(n))
            return false;
        p += n;
    }
    if (genMD)
        mdNumber();
    if (oplen)
        emit();
    r.ncigar = static_cast<int32>(sd.d->cigar.size()) - r.cigar;
    if (q > INT32_MAX - 1)
        return sd.failWith("Alignment end out of range in record %d\n", sd.index);
    r.aend = static_cast<int32>(q);
    if (!sd.decodeInt(DS_MQ, &r.mqual))
        return false;
    if ((r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) && !sd.decodeBytes(DS_QS, qual, len))
        return false;
    if (genMD && cram_block_append(aux, "", 1) != 0)
        ok = false;
    if (genNM) {
        unsigned char nmTag[7] = {'N', 'M', 'i'};
        uint32 v = static_cast<uint32>(std::min<int64>(nm, INT32_MAX));
        for (int b = 0; b < 4; b++)
            nmTag[3 + b] = static_cast<unsigned char>(v >> (8 * b));
        if (cram_block_append(aux, nmTag, 7) != 0)
            ok = false;
    }
    if (!ok || aux->byte > INT32_MAX)
        return sd.fail(CRAM_ERR_MEMORY);
    r.aux_size = static_cast<int32>(aux->byte - static_cast<uint64>(r.aux));
    return true;
}

bool SliceState::decodeFeatures(cram_record& r, bool hasMD, bool hasNM)
{
    // Several references in the slice: each record fetches its own window.
    Window own;
    Window* rref = ref;
    if (!ref && !fd->no_ref && r.ref_id >= 0 && s->hdr->ref_base_id < 0) {
        if (!fetchWindow(&own, r.ref_id, r.apos, int64(r.apos) + 2 * int64(r.len)))
            return failWith("Unable to fetch reference #%d %d..%d\n", r.ref_id, r.apos,
                            static_cast<int>(int64(r.apos) + 2 * int64(r.len)));
        rref = &own;
    }
    struct Release {
        SliceState* self;
        Window* w;
        ~Release() { self->releaseRef(w); }
    } release{this, &own};

    FeatureWalk w(*this, r, rref, hasMD);
    if (!(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES))
        std::memset(w.qual, 30, static_cast<size_t>(r.len));
    if (w.genMD && cram_block_append(w.aux, "MDZ", 3) != 0)
        return fail(CRAM_ERR_MEMORY);

    int32 nfeat = 0;
    if (!decodeInt(DS_FN, &nfeat))
        return false;
    if (nfeat < 0)
        return failWith("Bad feature count %d in record %d\n", nfeat, index);
    r.cigar = static_cast<int32>(d->cigar.size());
    d->features += nfeat;
    for (int32 k = 0; k < nfeat; k++) {
        char fc = 0;
        int32 delta = 0;
        if (!decodeBytes(DS_FC, &fc, 1) || !decodeInt(DS_FP, &delta))
            return false;
        int64 f = w.prev + delta;
        w.prev = f;
        if (f < 1 || f > w.last + 1)
            return failWith("Read feature position %lld beyond the read in record %d\n", static_cast<long long>(f),
                            index);
        if (!w.matchUpTo(f) || !w.feature(fc, f))
            return false;
        if (w.q > INT32_MAX - 1 || w.oplen >= (1 << 28))
            return failWith("Alignment out of range in record %d\n", index);
    }
    return w.finish(w.md && !hasNM);
}
