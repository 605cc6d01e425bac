#include "readdata/cram/cram_decode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "base/endian.h"
#include "base/md5.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramref.h"

namespace {

// A read longer than this cannot come from a real file; a value from a
// damaged one must not make the slice allocate it.
constexpr int32 kMaxReadLength = 1 << 28;
// How far features of a record without stored bases may reach, and the
// longest run one of them may write.
constexpr int64 kNoSeqReach = 1 << 24;
constexpr int kNoSeqRun = 1 << 16;
// The "not set" template length while mates are resolved.
constexpr int32 kTlenNotSet = INT32_MIN;

void freeDecoded(cram_decoded* d)
{
    if (!d)
        return;
    cram_free_block(d->names);
    cram_free_block(d->aux);
    delete d;
}

// Frees the container's current slice; its decoded buffers wait in the
// file object for the next slice.
void retireSlice(cram_fd* fd, cram_container* c)
{
    cram_slice* s = c->slice;
    if (s && s->decoded && s->free_decoded == freeDecoded && !fd->spare_decoded) {
        fd->spare_decoded = s->decoded;
        fd->free_spare_decoded = freeDecoded;
        s->decoded = nullptr;
    }
    cram_free_slice(s);
    c->slice = nullptr;
}

// Empty decoded buffers for a slice: the spare ones when the file object
// has them, else new ones; null when memory runs out.
cram_decoded* takeDecoded(cram_fd* fd)
{
    cram_decoded* d = fd->spare_decoded;
    if (d) {
        fd->spare_decoded = nullptr;
        d->recs.clear();
        d->seqs.clear();
        d->quals.clear();
        d->cigar.clear();
        d->names->byte = d->aux->byte = 0;
        d->next = 0;
        d->features = 0;
        return d;
    }
    d = new (std::nothrow) cram_decoded();
    if (!d)
        return nullptr;
    d->names = cram_new_block(EXTERNAL, 0);
    d->aux = cram_new_block(EXTERNAL, 0);
    if (!d->names || !d->aux) {
        freeDecoded(d);
        return nullptr;
    }
    return d;
}

// Once per process for each of the two checks, as the message would
// otherwise repeat for every read of a damaged file.
bool firstTime(int which)
{
    static bool said[2];
    bool first = !said[which];
    said[which] = true;
    return first;
}

// The template length writers leave out for mates in one slice: from the
// leftmost start to the rightmost end of the two, positive for the read
// that starts first (the first read on a tie); 0 on other contigs or with
// an unmapped read. (Peers write pairs whose mates extend past each other
// this way, not by their 5' ends.)
int32 templateLength(const cram_record& first, const cram_record& second)
{
    if (first.ref_id != second.ref_id || ((first.flags | second.flags) & 0x4))
        return 0;
    int64 left = std::min(first.apos, second.apos);
    int64 right = std::max(first.aend, second.aend);
    int64 t = std::min<int64>(right - left + 1, INT32_MAX);
    return static_cast<int32>(first.apos <= second.apos ? t : -t);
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

// Decodes one slice; every failure stops it at once with the format
// error flag (or the memory flag) raised.
class SliceDecoder {
public:
    SliceDecoder(cram_fd* fd, cram_container* c, cram_slice* s, cram_sam_header* sh)
        : fd(fd), h(c->comp_hdr), s(s), sh(sh), major(CRAM_MAJOR_VERS(fd->version))
    {}
    ~SliceDecoder() { releaseRef(&sliceRef); }

    int run();

private:
    // Reference bytes at 1-based positions start..end.
    struct Window {
        char* bases = nullptr;
        int32 start = 0;
        int32 end = -1;
        int32 id = -1;
        bool fetched = false;  // from the cache (released; may widen)
        int64 limit = 0;       // last position the FASTA holds for the contig
    };

    bool fail(int flag = CRAM_ERR_IO)
    {
        fd->err |= flag;
        return false;
    }
    template <class... A>
    bool failWith(const char* fmt, A... args)
    {
        cram_report(fd, fmt, args...);
        return fail();
    }

    // A diagnostic the slice goes on after: printed and kept.
    void warn(const char* text)
    {
        std::fputs(text, stderr);
        cram_report(fd, "%s", text);
    }

    cram_codec* codec(int ds)
    {
        cram_codec* cd = h->codecs[ds];
        return cd && cd->decode ? cd : nullptr;
    }
    bool decodeInt(int ds, int32* v)
    {
        cram_codec* cd = codec(ds);
        if (!cd)
            return failWith("Missing codec for data series %s\n", cram_ds_name(ds));
        int one = 1;
        if (cd->decode(s, cd, core, reinterpret_cast<char*>(v), &one) != 0)
            return failWith("Failed to decode data series %s\n", cram_ds_name(ds));
        return true;
    }
    // `n` single bytes (BA, QS, FC, BS).
    bool decodeBytes(int ds, char* out, int n)
    {
        cram_codec* cd = codec(ds);
        if (!cd)
            return failWith("Missing codec for data series %s\n", cram_ds_name(ds));
        int count = n;
        if (cd->decode(s, cd, core, out, &count) != 0)
            return failWith("Failed to decode data series %s\n", cram_ds_name(ds));
        return true;
    }
    // One byte run into `out` with room for `room` bytes; its length in *k.
    bool decodeRun(int ds, char* out, int room, int* k)
    {
        cram_codec* cd = codec(ds);
        if (!cd)
            return failWith("Missing codec for data series %s\n", cram_ds_name(ds));
        int count = room;
        if (cd->decode(s, cd, core, out, &count) != 0 || count < 0 || count > room)
            return failWith("Failed to decode data series %s\n", cram_ds_name(ds));
        *k = count;
        return true;
    }
    bool decodeName(cram_record& r)
    {
        cram_codec* cd = codec(DS_RN);
        if (!cd)
            return failWith("Missing codec for data series %s\n", "RN");
        uint64 before = d->names->byte;
        int count = 0;
        if (cd->decode(s, cd, core, reinterpret_cast<char*>(d->names), &count) != 0)
            return failWith("Failed to decode data series %s\n", "RN");
        uint64 n = d->names->byte - before;
        if (before > INT32_MAX || n > 254)
            return failWith("Read name too long in record %d\n", index);
        r.name = static_cast<int32>(before);
        r.name_len = static_cast<int32>(n);
        return true;
    }

    // One mapped record's walk over its read features: the read position p
    // and the last reference position q consumed, the CIGAR operation being
    // built, and the MD text and NM count that the bases give.
    struct FeatureWalk {
        FeatureWalk(SliceDecoder& sd, cram_record& r, Window* rref, bool hasMD);

        char* seqAt(int64 f, int64 k);
        char* qualAt(int64 f, int64 k);
        // Room of a run of unknown length from f on.
        int runRoom(int64 f) const { return static_cast<int>(std::min<int64>(last - (f - 1), kNoSeqRun)); }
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

        SliceDecoder& sd;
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
        int64 last;  // last read position a feature may write
        cram_block* aux;
        bool ok = true;
        int64 p = 1;     // next read position
        int64 q;         // last reference position consumed
        int64 prev = 0;  // previous feature position
        int op = 0;      // current CIGAR operation
        int64 oplen = 0;
        int64 mdCount = 0, nm = 0;
    };

    bool prepareReference();
    bool checkMd5();
    bool fetchWindow(Window* w, int32 id, int64 from, int64 to);
    bool widen(Window* w, int64 from, int64 to);
    void releaseRef(Window* w);
    bool decodeTags(cram_record& r, bool* hasMD, bool* hasNM);
    bool decodeRecord(cram_record& r);
    bool decodeFeatures(cram_record& r, bool hasMD, bool hasNM);
    void resolveMates();

    cram_fd* fd;
    cram_compression_header* h;
    cram_slice* s;
    cram_sam_header* sh;
    int major;
    cram_block* core = nullptr;
    cram_decoded* d = nullptr;
    int32 unknownRg = -1;
    int32 index = 0;
    Window sliceRef;
    Window* ref = nullptr;                      // the reference the current record uses, or null
    std::vector<char> scratchSeq, scratchQual;  // bases of records without SEQ
};

bool SliceDecoder::fetchWindow(Window* w, int32 id, int64 from, int64 to)
{
    const char* name = fd->refs->ref_id()[static_cast<size_t>(id)].name.c_str();
    w->id = id;
    w->limit = cram_provider_contig_length(fd->refs->provider, name);
    if (w->limit < 0)
        w->limit = 0;
    to = std::min(to, w->limit);
    if (from < 1 || from > to)
        return false;
    char* bases = cram_get_ref(fd, nullptr, id, static_cast<int>(from), static_cast<int>(to));
    if (!bases)
        return false;
    w->bases = bases;
    w->start = static_cast<int32>(from);
    w->end = static_cast<int32>(to);
    w->fetched = true;
    return true;
}

// Makes the window cover from..to: a cached window grows (a deletion or
// skip may reach past the span it was fetched for); an embedded one
// cannot.
bool SliceDecoder::widen(Window* w, int64 from, int64 to)
{
    if (w->bases && from >= w->start && to <= w->end)
        return true;
    if (!w->fetched || from < 1 || to > w->limit)
        return false;
    Window wider;
    if (!fetchWindow(&wider, w->id, std::min<int64>(from, w->start), std::max<int64>(to, w->end)))
        return false;
    releaseRef(w);
    *w = wider;
    return true;
}

void SliceDecoder::releaseRef(Window* w)
{
    if (w->fetched && w->bases)
        cram_release_ref(fd, nullptr, w->bases);
    *w = Window();
}

bool SliceDecoder::prepareReference()
{
    cram_slice_header* sh_ = s->hdr;
    if (sh_->ref_seq_id < 0)
        return true;
    if (!fd->refs || sh_->ref_seq_id >= static_cast<int32>(fd->refs->ref_id().size()))
        return failWith("Slice reference id %d is not in the header\n", sh_->ref_seq_id);
    int64 start = sh_->ref_seq_start;
    int64 end = start + int64(sh_->ref_seq_span) - 1;
    if (sh_->ref_base_id >= 0) {
        cram_block* b = s->block_by_id && sh_->ref_base_id < 1024 ? s->block_by_id[sh_->ref_base_id] : nullptr;
        if (!b)
            for (int i = 0; !b && i < sh_->num_blocks; i++)
                if (s->block[i]->content_type == EXTERNAL && s->block[i]->content_id == sh_->ref_base_id)
                    b = s->block[i];
        if (!b)
            return failWith("Embedded reference block %d is missing\n", sh_->ref_base_id);
        if (start < 1)
            return failWith("Slice starts before base 1.\n");
        sliceRef.bases = reinterpret_cast<char*>(b->data);
        sliceRef.start = static_cast<int32>(start);
        sliceRef.end = static_cast<int32>(std::min<int64>(end, start + b->uncomp_size - 1));
        sliceRef.limit = sliceRef.end;
        sliceRef.id = sh_->ref_seq_id;
        ref = &sliceRef;
        return true;
    }
    if (fd->no_ref)
        return true;
    if (start < 1) {
        warn("Slice starts before base 1.\n");
        start = 1;
    }
    if (!fetchWindow(&sliceRef, sh_->ref_seq_id, start, std::max(start, end)))
        return failWith("Unable to fetch reference #%d %d..%d\n", sh_->ref_seq_id, sh_->ref_seq_start,
                        static_cast<int>(end));
    ref = &sliceRef;
    return true;
}

bool SliceDecoder::checkMd5()
{
    cram_slice_header* sh_ = s->hdr;
    if (major < 2 || sh_->ref_seq_id < 0 || fd->ignore_md5)
        return true;
    static const unsigned char zero[16] = {};
    if (std::memcmp(sh_->md5, zero, 16) == 0)
        return true;
    unsigned char digest[16] = {};
    bool have = false;
    if (ref) {
        int64 offset = int64(sh_->ref_seq_start) - ref->start;
        if (offset < 0) {
            warn("Slice starts before base 1.\n");
            offset = 0;
        }
        int64 avail = int64(ref->end) - ref->start + 1;
        int64 len = sh_->ref_seq_span;
        if (len > avail) {
            warn("Slice ends beyond reference end.\n");
            len = avail;
        }
        len = std::max<int64>(0, std::min(len, avail - offset));
        Md5::digest(ref->bases + offset, static_cast<size_t>(len), digest);
        have = true;
    }
    if (have && std::memcmp(digest, sh_->md5, 16) == 0)
        return true;
    static const char hex[] = "0123456789abcdef";
    char want[33], got[33];
    for (int i = 0; i < 16; i++) {
        want[2 * i] = hex[sh_->md5[i] >> 4];
        want[2 * i + 1] = hex[sh_->md5[i] & 15];
        got[2 * i] = hex[digest[i] >> 4];
        got[2 * i + 1] = hex[digest[i] & 15];
    }
    want[32] = got[32] = 0;
    // The three lines go out as they are; the kept report names the slice.
    std::fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh_->ref_seq_id,
                 ref ? ref->start : sh_->ref_seq_start, ref ? ref->end : sh_->ref_seq_start + sh_->ref_seq_span - 1);
    std::fprintf(stderr, "CRAM: %s\n", want);
    std::fprintf(stderr, "Ref : %s\n", got);
    const char* name = fd->refs && size_t(sh_->ref_seq_id) < fd->refs->ref_id().size()
                           ? fd->refs->ref_id()[size_t(sh_->ref_seq_id)].name.c_str()
                           : "?";
    cram_report(fd, "md5sum reference mismatch for %s:%d-%d\n", name, sh_->ref_seq_start,
                sh_->ref_seq_start + sh_->ref_seq_span - 1);
    return fail(CRAM_ERR_REFERENCE);
}

bool SliceDecoder::decodeTags(cram_record& r, bool* hasMD, bool* hasNM)
{
    r.aux = static_cast<int32>(d->aux->byte);
    r.ntags = 0;
    auto readTag = [&](int c1, int c2, int type) -> bool {
        int32 key = c1 << 16 | c2 << 8 | type;
        cram_map* m = h->tag_encoding_map[CRAM_MAP(c1, c2)];
        while (m && m->key != key)
            m = m->next;
        if (!m || !m->codec || !m->codec->decode)
            return failWith("No codec for tag %c%c:%c in record %d\n", c1, c2, type, index);
        unsigned char id[3] = {static_cast<unsigned char>(c1), static_cast<unsigned char>(c2),
                               static_cast<unsigned char>(type)};
        if (cram_block_append(d->aux, id, 3) != 0)
            return fail(CRAM_ERR_MEMORY);
        int count = auxValueSize(static_cast<uint8_t>(type));
        if (m->codec->decode(s, m->codec, core, reinterpret_cast<char*>(d->aux), &count) != 0)
            return failWith("Failed to decode tag %c%c:%c in record %d\n", c1, c2, type, index);
        if (c1 == 'M' && c2 == 'D')
            *hasMD = true;
        if (c1 == 'N' && c2 == 'M')
            *hasNM = true;
        r.ntags++;
        return true;
    };
    if (major == 1) {
        int32 n = 0;
        if (!decodeInt(DS_TC, &n))
            return false;
        n &= 0xff;
        for (int32 k = 0; k < n; k++) {
            int32 id = 0;
            if (!decodeInt(DS_TN, &id))
                return false;
            if (!readTag(id >> 16 & 0xff, id >> 8 & 0xff, id & 0xff))
                return false;
        }
    } else {
        int32 t = 0;
        if (!decodeInt(DS_TL, &t))
            return false;
        if (t < 0 || t >= h->nTL || !h->TL)
            return failWith("Tag line %d out of range in record %d\n", t, index);
        const unsigned char* line = h->TL[t];
        for (; line && line[0] && line[1] && line[2]; line += 3)
            if (!readTag(line[0], line[1], line[2]))
                return false;
    }
    uint64 size = d->aux->byte - static_cast<uint64>(r.aux);
    if (d->aux->byte > INT32_MAX)
        return failWith("Tag bytes of the slice too large\n");
    r.aux_size = static_cast<int32>(size);
    return true;
}

bool SliceDecoder::decodeRecord(cram_record& r)
{
    cram_slice_header* sh_ = s->hdr;
    int32 bf = 0;
    if (!decodeInt(DS_BF, &bf))
        return false;
    if (static_cast<uint32>(bf) > 4095)
        return failWith("Bad flag %d in record %d\n", bf, index);
    r.flags = fd->bam_flag_swap[bf];
    if (!decodeInt(DS_CF, &r.cram_flags))
        return false;
    if (major == 1)
        r.cram_flags &= 0xff;
    r.ref_id = sh_->ref_seq_id;
    if (major != 1 && sh_->ref_seq_id == -2 && !decodeInt(DS_RI, &r.ref_id))
        return false;
    int32 nrefs = fd->refs ? static_cast<int32>(fd->refs->ref_id().size()) : 0;
    if (r.ref_id < -1 || r.ref_id >= nrefs)
        return failWith("Reference id %d out of range in record %d\n", r.ref_id, index);
    if (!decodeInt(DS_RL, &r.len))
        return false;
    if (r.len < 0 || r.len > kMaxReadLength)
        return failWith("Bad read length %d in record %d\n", r.len, index);
    int32 ap = 0;
    if (!decodeInt(DS_AP, &ap))
        return false;
    int64 apos = h->AP_delta ? int64(s->last_apos) + ap : ap;
    if (apos < INT32_MIN || apos > INT32_MAX - int64(kMaxReadLength))
        return failWith("Bad position in record %d\n", index);
    r.apos = static_cast<int32>(apos);
    s->last_apos = r.apos;
    if (!decodeInt(DS_RG, &r.rg))
        return false;
    if (r.rg == unknownRg)
        r.rg = -1;
    r.name = 0;
    r.name_len = 0;
    if (h->read_names_included && !decodeName(r))
        return false;

    r.mate_pos = 0;
    r.mate_line = -1;
    r.mate_ref_id = -1;
    r.mate_flags = 0;
    r.tlen = kTlenNotSet;
    if (r.cram_flags & CRAM_FLAG_DETACHED) {
        if (!decodeInt(DS_MF, &r.mate_flags))
            return false;
        if (major == 1)
            r.mate_flags &= 0xff;
        if (!h->read_names_included && !decodeName(r))
            return false;
        if (!decodeInt(DS_NS, &r.mate_ref_id) || !decodeInt(DS_NP, &r.mate_pos) || !decodeInt(DS_TS, &r.tlen))
            return false;
        if (r.mate_ref_id < -1 || r.mate_ref_id >= nrefs)
            return failWith("Mate reference id %d out of range in record %d\n", r.mate_ref_id, index);
        if (r.tlen == kTlenNotSet)
            r.tlen = 0;
    } else if (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
        int32 nf = 0;
        if (!decodeInt(DS_NF, &nf))
            return false;
        int64 line = int64(index) + 1 + nf;
        r.mate_line = line < 0 ? -1 : static_cast<int32>(std::min<int64>(line, INT32_MAX));
    }

    bool hasMD = false, hasNM = false;
    if (!decodeTags(r, &hasMD, &hasNM))
        return false;

    if (d->seqs.size() + static_cast<size_t>(r.len) > static_cast<size_t>(INT32_MAX))
        return failWith("Bases of the slice too large\n");
    r.seq = static_cast<int32>(d->seqs.size());
    r.qual = static_cast<int32>(d->quals.size());
    d->seqs.resize(d->seqs.size() + static_cast<size_t>(r.len), ref ? 'N' : '=');
    d->quals.resize(d->quals.size() + static_cast<size_t>(r.len));

    if (r.flags & 0x4) {
        r.cigar = static_cast<int32>(d->cigar.size());
        r.ncigar = 0;
        r.mqual = 0;
        r.aend = r.apos;
        // A read stored without bases (SEQ "*") reads nothing: a slice of
        // such reads alone has no codec for them.
        if (r.len == 0)
            return true;
        if (!decodeBytes(DS_BA, d->seqs.data() + r.seq, r.len))
            return false;
        if (r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
            if (!decodeBytes(DS_QS, d->quals.data() + r.qual, r.len))
                return false;
        } else {
            std::memset(d->quals.data() + r.qual, 30, static_cast<size_t>(r.len));
        }
        return true;
    }
    return decodeFeatures(r, hasMD, hasNM);
}

SliceDecoder::FeatureWalk::FeatureWalk(SliceDecoder& sd, cram_record& r, Window* rref, bool hasMD)
    : sd(sd), r(r), rref(rref)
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
    aux = sd.d->aux;
    q = int64(r.apos) - 1;
}

char* SliceDecoder::FeatureWalk::seqAt(int64 f, int64 k)
{
    if (f < 1 || k < 0 || f - 1 + k > last)
        return nullptr;
    if (!noSeq)
        return seq + f - 1;
    if (sd.scratchSeq.size() < static_cast<size_t>(f - 1 + k))
        sd.scratchSeq.resize(static_cast<size_t>(f - 1 + k));
    return sd.scratchSeq.data() + f - 1;
}

char* SliceDecoder::FeatureWalk::qualAt(int64 f, int64 k)
{
    if (f < 1 || k < 0 || f - 1 + k > last)
        return nullptr;
    if (!noSeq)
        return qual + f - 1;
    if (sd.scratchQual.size() < static_cast<size_t>(f - 1 + k))
        sd.scratchQual.resize(static_cast<size_t>(f - 1 + k));
    return sd.scratchQual.data() + f - 1;
}

inline void SliceDecoder::FeatureWalk::emit()
{
    sd.d->cigar.push_back(static_cast<uint32>(oplen) << 4 | static_cast<uint32>(op));
    oplen = 0;
}

inline void SliceDecoder::FeatureWalk::emitUnless(int keep)
{
    if (op != keep && oplen)
        emit();
    op = keep;
}

inline void SliceDecoder::FeatureWalk::mdNumber()
{
    if (genMD)
        appendDecimal(aux, mdCount, &ok);
    mdCount = 0;
}

// n reference bases from q + 1 on match read positions p on: copied to the
// read, counted in MD. A reference N against the read's N is a mismatch, as
// samtools calmd has it.
bool SliceDecoder::FeatureWalk::match(int64 n)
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

bool SliceDecoder::FeatureWalk::refBase(int64 pos, char* out)
{
    if (pos > sqLen || pos > rref->limit || !sd.widen(rref, pos, pos))
        return false;
    *out = rref->bases[pos - rref->start];
    return true;
}

inline bool SliceDecoder::FeatureWalk::matchUpTo(int64 f)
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

bool SliceDecoder::FeatureWalk::feature(char fc, int64 f)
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

bool SliceDecoder::FeatureWalk::baseAndQuality(int64 f)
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

bool SliceDecoder::FeatureWalk::substitution(int64 f)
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

bool SliceDecoder::FeatureWalk::softClip(int64 f)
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

bool SliceDecoder::FeatureWalk::insertion(char fc, int64 f)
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

bool SliceDecoder::FeatureWalk::deletion()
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
bool SliceDecoder::FeatureWalk::lengthOnly(char fc)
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
bool SliceDecoder::FeatureWalk::bases(char fc, int64 f)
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

bool SliceDecoder::FeatureWalk::finish(bool genNM)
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

bool SliceDecoder::decodeFeatures(cram_record& r, bool hasMD, bool hasNM)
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
        SliceDecoder* self;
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

void SliceDecoder::resolveMates()
{
    int32 n = static_cast<int32>(d->recs.size());
    for (int32 i = 0; i < n; i++) {
        cram_record& r = d->recs[static_cast<size_t>(i)];
        int32 m = r.mate_line;
        if (m >= 0) {
            if (m >= n) {
                cram_report(fd, "Mate line out of bounds: %d vs [0, %d]\n", m, n - 1);
                std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", m, n - 1);
            } else {
                cram_record& mate = d->recs[static_cast<size_t>(m)];
                if (r.tlen == kTlenNotSet) {
                    if (mate.mate_line == -1)
                        mate.mate_line = i;
                    cram_record* first = (r.flags & 0x80) ? &mate : &r;
                    cram_record* second = first == &r ? &mate : &r;
                    int32 t = templateLength(*first, *second);
                    first->tlen = t;
                    second->tlen = -t;
                }
                r.mate_pos = mate.apos;
                r.mate_ref_id = mate.ref_id;
                r.flags |= 0x1;
                if (mate.flags & 0x4) {
                    r.flags |= 0x8;
                    r.tlen = 0;
                }
                if (r.flags & 0x4)
                    r.tlen = 0;
                if (mate.flags & 0x10)
                    r.flags |= 0x20;
            }
        } else {
            if (r.mate_flags & 0x1)
                r.flags |= 0x21;
            if (r.mate_flags & 0x2)
                r.flags |= 0x8;
            if (!(r.flags & 0x1))
                r.mate_ref_id = -1;
        }
        if (r.tlen == kTlenNotSet)
            r.tlen = 0;
    }
}

int SliceDecoder::run()
{
    cram_slice_header* hdr = s->hdr;
    if (cram_prepare_slice_blocks(fd, h, s) != 0)
        return fail(), -1;
    // The last read group named "UNKNOWN" stands for none.
    if (sh && !sh->rg.empty()) {
        const cram_sam_header_rg& last = sh->rg.back();
        if (last.name && std::strcmp(last.name, "UNKNOWN") == 0)
            unknownRg = static_cast<int32>(sh->rg.size()) - 1;
    }
    if (hdr->num_blocks < 1 || s->block[0]->content_type != CORE)
        return failWith("The first block of a slice is not its core block\n"), -1;
    core = s->block[0];
    core->byte = 0;
    core->bit = 7;
    if (hdr->num_records < 0)
        return failWith("Bad record count %d\n", hdr->num_records), -1;

    if (s->decoded && s->free_decoded)
        s->free_decoded(s->decoded);
    s->decoded = d = takeDecoded(fd);
    s->free_decoded = freeDecoded;
    if (!d)
        return fail(CRAM_ERR_MEMORY), -1;
    // Records are never more than the core bits and the blocks can hold;
    // one bit each is a safe floor for a count from the file.
    int64 bytes = 0;
    for (int i = 0; i < hdr->num_blocks; i++)
        bytes += s->block[i]->uncomp_size;
    if (hdr->num_records > 8 * bytes + 16)
        return failWith("Record count %d beyond the slice's data\n", hdr->num_records), -1;
    try {
        d->recs.resize(static_cast<size_t>(hdr->num_records));
    } catch (const std::bad_alloc&) {
        return fail(CRAM_ERR_MEMORY), -1;
    }

    if (!prepareReference() || !checkMd5())
        return -1;
    s->last_apos = hdr->ref_seq_start;
    try {
        for (index = 0; index < hdr->num_records; index++)
            if (!decodeRecord(d->recs[static_cast<size_t>(index)]))
                return -1;
    } catch (const std::bad_alloc&) {
        return fail(CRAM_ERR_MEMORY), -1;
    }
    resolveMates();
    releaseRef(&sliceRef);
    ref = nullptr;
    fd->stats.slices++;
    fd->stats.reads += hdr->num_records;
    return 0;
}

void dropSlice(cram_fd* fd, cram_container* c)
{
    if (!c->slice)
        return;
    cram_decoded* d = c->slice->decoded;
    int64 left = d ? int64(d->recs.size()) - d->next : c->slice->hdr->num_records;
    if (left > 0) {
        fd->stats.dropped += left;
        c->records_done += left;
    }
    retireSlice(fd, c);
}

void dropContainer(cram_fd* fd)
{
    cram_container* c = fd->ctr;
    if (!c)
        return;
    dropSlice(fd, c);
    fd->ctr = nullptr;
    cram_free_container(c);
}

// Reads and parses the compression header block of a container just read.
bool readCompressionHeader(cram_fd* fd, cram_container* c)
{
    cram_block* b = cram_read_block(fd);
    if (!b)
        return false;
    if (b->content_type != COMPRESSION_HEADER) {
        cram_report(fd, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        fd->err |= CRAM_ERR_IO;
        cram_free_block(b);
        return false;
    }
    c->comp_hdr_block = b;
    c->comp_hdr = cram_parse_compression_header(fd, b);
    if (!c->comp_hdr) {
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    c->max_slice = c->num_landmarks;
    c->curr_slice = 0;
    // Slices start at their landmarks, inside the container's blocks.
    if (c->num_records > 0 && c->num_landmarks == 0) {
        cram_report(fd, "Container of %d records without slices\n", c->num_records);
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    for (int32 i = 0; i < c->num_landmarks; i++) {
        if (c->landmark[i] < 0 || c->landmark[i] >= c->length) {
            cram_report(fd, "Landmark %d outside its container\n", c->landmark[i]);
            fd->err |= CRAM_ERR_IO;
            return false;
        }
    }
    return true;
}

// Moves the stream to slice `i` of the container unless it is there.
bool toSlice(cram_fd* fd, cram_container* c, int32 i)
{
    int64 want = c->file_pos + c->offset + c->landmark[i];
    int64 at = std::ftell(fd->fp);
    // A stream that cannot tell reads on: its slices follow each other.
    if (at == want || at < 0)
        return true;
    if (at >= 0 && want > at)
        return cram_seek(fd, want - at, SEEK_CUR) == 0;
    if (std::fseek(fd->fp, static_cast<long>(want), SEEK_SET) != 0) {
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    return true;
}

bool decodeSlice(cram_fd* fd, cram_container* c, cram_slice* s)
{
    fd->message.clear();
    if (cram_decode_slice_records(fd, c, s, fd->header) == 0)
        return true;
    // The cause stays the file's report when there is one.
    std::fputs("Failure to decode slice\n", stderr);
    if (fd->message.empty())
        cram_report(fd, "Failure to decode slice\n");
    fd->err |= CRAM_ERR_IO;
    return false;
}

bool seekOver(cram_fd* fd, cram_container* c)
{
    return cram_seek(fd, c->length, SEEK_CUR) == 0;
}

}  // namespace

int cram_prepare_slice_blocks(cram_fd* fd, cram_compression_header*, cram_slice* s)
{
    for (int i = 0; i < s->hdr->num_blocks; i++) {
        cram_block* b = s->block[i];
        if (b->method != RAW && cram_uncompress_block(b) != 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        b->idx = 0;
        b->byte = 0;
        b->bit = 7;
    }
    return 0;
}

int cram_decode_slice_records(cram_fd* fd, cram_container* c, cram_slice* s, cram_sam_header* h)
{
    if (!c || !c->comp_hdr || !s || !s->hdr) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    SliceDecoder dec(fd, c, s, h);
    return dec.run();
}

cram_decoded* cram_slice_records(cram_slice* s)
{
    return s ? s->decoded : nullptr;
}

cram_record* cram_next_record(cram_fd* fd)
{
    const bool began = fd->ctr != nullptr;
    const bool ranged = fd->range_refid != -2;
    for (;;) {
        cram_container* c = fd->ctr;
        if (c && c->slice) {
            cram_decoded* d = c->slice->decoded;
            int32 n = d ? static_cast<int32>(d->recs.size()) : 0;
            while (d && d->next < n) {
                cram_record* r = &d->recs[static_cast<size_t>(d->next)];
                if (ranged) {
                    if ((r->ref_id >= 0 && r->ref_id < fd->range_refid) || r->aend < fd->range_start) {
                        fd->stats.skipped++;
                        c->records_done++;
                        d->next++;
                        continue;
                    }
                    if (r->ref_id != fd->range_refid || r->apos > fd->range_end) {
                        fd->eof = 1;
                        dropSlice(fd, c);
                        return nullptr;
                    }
                }
                d->next++;
                c->records_done++;
                return r;
            }
            retireSlice(fd, c);
        }
        if (c && c->curr_slice >= c->max_slice) {
            dropContainer(fd);
            c = nullptr;
        }
        if (fd->range_done)
            return nullptr;
        if (!c) {
            c = cram_read_container(fd);
            if (!c)
                return nullptr;
            fd->ctr = c;
            fd->eof = 0;
            if (c->length == 0 || c->num_records == 0) {
                // Empty containers (the end-of-file one among them) hold no
                // slices to read.
                bool moved = c->length == 0 || seekOver(fd, c);
                dropContainer(fd);
                if (!moved)
                    return nullptr;
                continue;
            }
            if (ranged && c->ref_seq_id != -2) {
                bool before =
                    c->ref_seq_id < fd->range_refid ||
                    (c->ref_seq_id == fd->range_refid && int64(c->ref_seq_start) + c->ref_seq_span <= fd->range_start);
                if (!began) {
                    if (before) {
                        bool moved = seekOver(fd, c);
                        dropContainer(fd);
                        if (!moved)
                            return nullptr;
                        continue;
                    }
                    if (c->ref_seq_id > fd->range_refid) {
                        dropContainer(fd);
                        return nullptr;
                    }
                } else {
                    if (c->ref_seq_id != fd->range_refid || c->ref_seq_start > fd->range_end) {
                        dropContainer(fd);
                        fd->range_done = 1;
                        fd->eof = 1;
                        return nullptr;
                    }
                    if (int64(c->ref_seq_start) + c->ref_seq_span <= fd->range_start) {
                        bool moved = seekOver(fd, c);
                        dropContainer(fd);
                        if (!moved)
                            return nullptr;
                        continue;
                    }
                }
            }
            if (!readCompressionHeader(fd, c))
                return nullptr;
            continue;
        }
        // The next slice of the container.
        if (!toSlice(fd, c, c->curr_slice))
            return nullptr;
        cram_slice* s = cram_read_slice(fd);
        if (!s)
            return nullptr;
        c->curr_slice++;
        c->slice = s;
        s->last_apos = s->hdr->ref_seq_start;
        if (ranged && s->hdr->ref_seq_id != -2) {
            if (s->hdr->ref_seq_id != fd->range_refid || s->hdr->ref_seq_start > fd->range_end) {
                dropSlice(fd, c);
                fd->eof = 1;
                return nullptr;
            }
            if (int64(s->hdr->ref_seq_start) + s->hdr->ref_seq_span <= fd->range_start) {
                dropSlice(fd, c);
                continue;
            }
        }
        if (!decodeSlice(fd, c, s)) {
            cram_free_slice(s);
            c->slice = nullptr;
            return nullptr;
        }
    }
}

int cram_record_to_bam(cram_fd* fd, cram_slice* s, int index, BamRecord** bp)
{
    cram_decoded* d = s->decoded;
    const cram_record& r = d->recs[static_cast<size_t>(index)];
    char generated[512];
    const char* name;
    int nameLen;
    if (r.name_len) {
        name = reinterpret_cast<const char*>(d->names->data) + r.name;
        nameLen = r.name_len;
    } else {
        int64 j = r.mate_line >= 0 && r.mate_line < index ? r.mate_line : index;
        nameLen = std::snprintf(generated, sizeof(generated), "%s:%lld", fd->prefix.c_str(),
                                static_cast<long long>(s->hdr->record_counter + j + 1));
        if (nameLen < 0 || nameLen > 254) {
            cram_report(fd, "Generated read name too long for record %d\n", index);
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        name = generated;
    }
    int32 nrg = fd->header ? static_cast<int32>(fd->header->rg.size()) : 0;
    if (r.rg < -1 || r.rg >= nrg) {
        cram_report(fd, "Read group %d out of range in record %.*s\n", r.rg, nameLen, name);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    const char* rgId = nullptr;
    int rgLen = 0;
    if (r.rg >= 0) {
        const cram_sam_header_rg& g = fd->header->rg[static_cast<size_t>(r.rg)];
        rgId = g.name ? g.name : "";
        rgLen = static_cast<int>(std::strlen(rgId));
    }
    // More than 65,535 operations do not fit a record's CIGAR: as in BAM,
    // the record gets the placeholder kSmN and the operations go to CG:B:I.
    const uint32* ops = d->cigar.data() + r.cigar;
    const bool longCigar = r.ncigar > 0xffff && r.ncigar < (1 << 28);
    uint32 placeholder[2];
    if (longCigar) {
        uint32 query = 0, reference = 0;
        for (int32 k = 0; k < r.ncigar; k++) {
            const int op = cigarOpOf(ops[k]);
            query += consumesRead(op) ? cigarLenOf(ops[k]) : 0;
            reference += consumesRef(op) ? cigarLenOf(ops[k]) : 0;
        }
        placeholder[0] = makeCigarWord(CIGAR_SOFT, query);
        placeholder[1] = makeCigarWord(CIGAR_SKIP, reference);
    }
    int extra = r.aux_size + (rgId ? rgLen + 4 : 0) + (longCigar ? 8 + 4 * r.ncigar : 0);
    if (!*bp)
        *bp = newBamRecord();
    BamRecord* b = *bp;
    // A record whose sequence was not stored has SEQ and QUAL "*".
    bool noSeq = CRAM_MAJOR_VERS(fd->version) >= 3 && (r.cram_flags & CRAM_FLAG_NO_SEQ);
    int len = noSeq ? 0 : r.len;
    if (!b || cram_build_bam_record(b, extra, name, nameLen, r.flags, r.ref_id, r.apos, r.aend, r.mqual,
                                    longCigar ? 2 : r.ncigar, longCigar ? placeholder : ops, r.mate_ref_id, r.mate_pos,
                                    r.tlen, len, d->seqs.data() + r.seq, d->quals.data() + r.qual) != 0) {
        cram_report(fd, "Cannot build record %.*s\n", nameLen, name);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    uint8_t* out = b->aux();
    if (r.aux_size)
        std::memcpy(out, d->aux->data + r.aux, static_cast<size_t>(r.aux_size));
    out += r.aux_size;
    if (rgId) {
        *out++ = 'R';
        *out++ = 'G';
        *out++ = 'Z';
        std::memcpy(out, rgId, static_cast<size_t>(rgLen));
        out[rgLen] = 0;
        out += rgLen + 1;
    }
    if (longCigar) {
        const char head[4] = {'C', 'G', 'B', 'I'};
        std::memcpy(out, head, 4);
        storeLE32(out + 4, static_cast<uint32>(r.ncigar));
        for (int32 k = 0; k < r.ncigar; k++)
            storeLE32(out + 8 + 4 * k, ops[k]);
    }
    if (const char* problem = b->validate()) {
        cram_report(fd, "Invalid CRAM record %.*s: %s\n", nameLen, name, problem);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return extra;
}

int cram_next_bam_record(cram_fd* fd, BamRecord** b)
{
    cram_record* r = cram_next_record(fd);
    if (!r)
        return -1;
    cram_slice* s = fd->ctr->slice;
    int index = static_cast<int>(r - s->decoded->recs.data());
    return cram_record_to_bam(fd, s, index, b);
}

int cram_seek_to_slice(cram_fd* fd, int64 offset, int slice, int is_byte_offset)
{
    fd->message.clear();
    auto toNumber = [&](cram_container* c, int* n) -> bool {
        if (!is_byte_offset) {
            *n = slice;
            return slice >= 0;
        }
        for (int32 i = 0; i < c->num_landmarks; i++) {
            if (c->landmark[i] == slice) {
                *n = i;
                return true;
            }
        }
        cram_report(fd,
                    "slice offset within container does not match to numbers in landmarks: container offset %lld, "
                    "slice offset %d\n",
                    static_cast<long long>(offset), slice);
        return false;
    };
    int n = -1;
    cram_container* c = fd->ctr;
    if (c && c->file_pos == offset && c->comp_hdr) {
        if (!toNumber(c, &n))
            return -1;
        if (c->slice && c->slice->decoded && c->curr_slice - 1 == n) {
            fd->stats.rewind_slices++;
            c->records_done -= c->slice->decoded->next;
            c->slice->decoded->next = 0;
            fd->range_done = 0;
            return 0;
        }
        dropSlice(fd, c);
    } else {
        dropContainer(fd);
        fd->range_done = 0;
        if (std::fseek(fd->fp, static_cast<long>(offset), SEEK_SET) != 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        c = cram_read_container(fd);
        if (!c)
            return -1;
        fd->ctr = c;
        if (!readCompressionHeader(fd, c) || !toNumber(c, &n)) {
            dropContainer(fd);
            return -1;
        }
    }
    if (n >= c->num_landmarks) {
        cram_report(fd, "slice number %d beyond the container's %d slices\n", n, c->num_landmarks);
        return -1;
    }
    if (!toSlice(fd, c, n))
        return -1;
    cram_slice* s = cram_read_slice(fd);
    // The reader's own cause, when it left one, says more.
    if (!s) {
        if (fd->message.empty())
            cram_report(fd, "failed to read slice\n");
        return -1;
    }
    if (!decodeSlice(fd, c, s)) {
        cram_free_slice(s);
        if (fd->message.empty())
            cram_report(fd, "failed to decode slice\n");
        return -1;
    }
    c->slice = s;
    c->curr_slice = n + 1;
    c->max_rec = s->hdr->num_records;
    s->last_apos = s->hdr->ref_seq_start;
    fd->range_done = 0;
    fd->eof = 0;
    return 0;
}

void cram_drop_container(cram_fd* fd)
{
    dropContainer(fd);
}

int cram_set_range_in_slice(cram_fd* fd, int refid, int start)
{
    cram_container* c = fd->ctr;
    if (!c || !c->slice || !c->slice->decoded)
        return 0;
    fd->range_refid = refid;
    fd->range_start = start;
    fd->range_end = INT32_MAX;
    fd->range_done = 0;
    cram_slice_header* h = c->slice->hdr;
    if (h->ref_seq_id != refid || start < h->ref_seq_start || int64(start) >= int64(h->ref_seq_start) + h->ref_seq_span)
        return 0;
    fd->stats.rewind_slices++;
    c->records_done -= c->slice->decoded->next;
    c->slice->decoded->next = 0;
    return 1;
}
