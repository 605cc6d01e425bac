// Record encoding: one BAM record into one CRAM record of the slice being
// filled (read features against the reference, the generated MD and NM
// checked, names, qualities and tags routed into their blocks, mates linked
// inside the slice), each value counted into the container's statistics as
// it arises; and the encoder state of slices and containers these fill.
// See cram_encode.h.

#include "readdata/cram/cram_encode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_encode_internal.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_pools.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cram_stats.h"

using namespace cramenc;

namespace {

inline void count(cram_container* c, int ds, int32 v)
{
    cram_stats_add(c->stats[ds], v);
}

inline void uncount(cram_container* c, int ds, int32 v)
{
    cram_stats_del(c->stats[ds], v);
}

// Adds a feature and counts its code and position delta.
int addFeature(cram_container* c, cram_slice* s, cram_record* r, int pos, int code, int a, int b)
{
    cram_slice_enc* e = s->enc;
    if (r->nfeature == 0)
        r->feature = static_cast<int32>(e->features.size());
    int32 delta = r->nfeature ? pos - e->features.back().pos : pos;
    try {
        if (e->features.size() == e->features.capacity())
            e->features.reserve(std::max<size_t>(1024, e->features.capacity() * 2));
        e->features.push_back(cram_feature{pos, code, a, b});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    r->nfeature++;
    count(c, DS_FC, code);
    count(c, DS_FP, delta);
    return 0;
}

// The block 13 (or 14) run of `n` bases of the read from `from`, or 'N's,
// and its zero byte; the offset of the run goes to *offset.
int appendBases(cram_block* blk, const char* bases, int n, int32* offset)
{
    *offset = static_cast<int32>(blk->byte);
    if (bases) {
        if (cram_block_append(blk, bases, static_cast<size_t>(n)) != 0)
            return -1;
    } else {
        if (cram_block_grow(blk, blk->byte + n + 1) != 0)
            return -1;
        std::memset(blk->data + blk->byte, 'N', static_cast<size_t>(n));
        blk->byte += n;
    }
    unsigned char zero = 0;
    return cram_block_append(blk, &zero, 1);
}

bool isIntegerType(int t)
{
    return t == 'c' || t == 'C' || t == 's' || t == 'S' || t == 'i' || t == 'I';
}

inline uint64 load8(const char* p)
{
    uint64 w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// True when all eight bytes of `w` are A, C, G or T in either case (what
// the base table maps below 4): or-ing 0x20 folds exactly those letters
// onto a, c, g and t.
inline bool allAcgt(uint64 w)
{
    constexpr uint64 low7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64 ones = 0x0101010101010101ull;
    // 0x80 in each zero byte of v, nothing elsewhere.
    auto zeroBytes = [](uint64 v) { return ~(((v & low7) + low7) | v | low7); };
    uint64 y = w | 0x20 * ones;
    uint64 hits = zeroBytes(y ^ ('a' * ones)) | zeroBytes(y ^ ('c' * ones)) | zeroBytes(y ^ ('g' * ones)) |
                  zeroBytes(y ^ ('t' * ones));
    return hits == 0x80 * ones;
}

// The reference byte at 0-based position rp of the container's span.
inline const char& refAt(const cram_container_enc* ce, int32 rp)
{
    return ce->ref[rp - (ce->ref_start - 1)];
}

// The MD text and NM value the decoder regenerates for this record from
// its features and the reference; false when it cannot be sure (no
// reference, no bases, a base stored as a 'B' feature, a span outside the
// fetched reference), in which case the record keeps its own tags.
// `letters` are the record's bases as letters.
bool generatedMdNm(cram_fd* fd, const cram_container* c, const BamRecord* b, const char* letters, std::string* md,
                   int32* nm)
{
    const cram_container_enc* ce = c->enc;
    if (fd->no_ref || !ce->ref || b->seqLen == 0 || b->tid != ce->ref_id || (b->flag & BAM_FUNMAP) || !b->nCigar)
        return false;
    md->clear();
    int32 n = 0, run = 0;
    int32 rp = b->pos, qp = 0;
    const CigarWord* cig = b->cigar();
    auto putRun = [&]() {
        char digits[12];
        int k = sizeof(digits);
        uint32 v = static_cast<uint32>(run);
        do {
            digits[--k] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        md->append(digits + k, sizeof(digits) - static_cast<size_t>(k));
    };
    for (int i = 0; i < b->nCigar; i++) {
        int op = static_cast<int>(cig[i] & 0xf);
        int32 len = static_cast<int32>(cig[i] >> 4);
        switch (op) {
        case 0:
        case 7:
        case 8:
            if (rp < ce->ref_start - 1 || rp + len > ce->ref_fetched_end)
                return false;
            for (int32 k = 0; k < len; k++) {
                // Runs of equal plain bases, eight at a time.
                while (k + 8 <= len) {
                    uint64 w = load8(&refAt(ce, rp + k));
                    if (w != load8(letters + qp + k) || !allAcgt(w))
                        break;
                    run += 8;
                    k += 8;
                }
                if (k == len)
                    break;
                unsigned char r = static_cast<unsigned char>(refAt(ce, rp + k));
                unsigned char q = static_cast<unsigned char>(letters[qp + k]);
                // Readers differ in how they count N and ambiguity codes:
                // such a record keeps its own tags.
                if (fd->L2[r] >= 4 || fd->L2[q] >= 4)
                    return false;
                if (r == q) {
                    run++;
                } else if (fd->L2[q] < 4 || (fd->L2[q] == 4 && fd->L2[r] < 4)) {
                    // A substitution: MD shows the reference letter.
                    putRun();
                    md->push_back(static_cast<char>(r));
                    run = 0;
                    n++;
                } else {
                    return false;  // stored as a base, which MD counts as neither
                }
            }
            rp += len;
            qp += len;
            break;
        case 1:
            qp += len;
            n += len;
            break;
        case 2:
            if (rp < ce->ref_start - 1 || rp + len > ce->ref_fetched_end)
                return false;
            for (int32 k = 0; k < len; k++)
                if (fd->L2[static_cast<unsigned char>(refAt(ce, rp + k))] >= 4)
                    return false;
            putRun();
            md->push_back('^');
            md->append(ce->ref + (rp - (ce->ref_start - 1)), static_cast<size_t>(len));
            run = 0;
            rp += len;
            n += len;
            break;
        case 3:
            rp += len;
            break;
        case 4:
            qp += len;
            break;
        default:
            break;
        }
    }
    putRun();
    *nm = n;
    return true;
}

// Grows an aux block once per record so that the record's values fit.
int prepareAuxBlock(cram_block* blk, const BamRecord* b)
{
    uint64 need = blk->byte + static_cast<uint64>(1.34 * b->auxLen) + 1;
    return need > blk->alloc ? cram_block_grow(blk, need) : 0;
}

}  // namespace

namespace cramenc {

int auxBlockOf(const uint8_t* t)
{
    char a = static_cast<char>(t[0]), b = static_cast<char>(t[1]), type = static_cast<char>(t[2]);
    if (type == 'Z') {
        if (a == 'O' && b == 'Q')
            return 2;
        if (a == 'B' && b == 'Q')
            return 3;
        if (a == 'B' && b == 'D')
            return 4;
        if (a == 'B' && b == 'I')
            return 5;
        if ((a == 'Q' && b == '2') || (a == 'U' && b == '2') || (a == 'Q' && b == 'T') || (a == 'C' && b == 'Q'))
            return 7;
        if ((a == 'E' && b == '2') || (a == 'R' && b == '2') || (a == 'C' && b == 'S') || (a == 'B' && b == 'C') ||
            (a == 'R' && b == 'T'))
            return 8;
        return 9;
    }
    if (type == 'H')
        return 9;
    if (type == 'B' && ((a == 'F' && b == 'Z') || (a == 'Z' && b == 'M')))
        return 6;
    return 1;
}

}  // namespace cramenc

void cram_free_slice_enc(cram_slice_enc* e)
{
    if (!e)
        return;
    cram_string_pool_free(e->names);
    delete e;
}

void cram_free_container_enc(cram_container_enc* e)
{
    if (!e)
        return;
    std::free(e->bams);
    for (unsigned char* p : e->pieces)
        std::free(p);
    cram_free_block(e->TD_blk);
    cram_string_pool_free(e->TD_keys);
    delete e;
}

int cram_container_enc_init(cram_container* c)
{
    if (c->enc)
        return 0;
    cram_container_enc* e = new (std::nothrow) cram_container_enc();
    if (!e)
        return -1;
    c->enc = e;
    e->TD_blk = cram_new_block(0, 0);
    e->TD_keys = cram_string_pool_create(8192);
    return e->TD_blk && e->TD_keys ? 0 : -1;
}

int cram_slice_enc_init(cram_slice* s)
{
    if (s->enc)
        return 0;
    cram_slice_enc* e = new (std::nothrow) cram_slice_enc();
    if (!e)
        return -1;
    s->enc = e;
    e->names = cram_string_pool_create(8192);
    if (!e->names)
        return -1;
    try {
        // Records are made as the slice is coded, as many as it holds: a
        // slice of a few records (one per small contig) does not clear room
        // for a full one.
        e->features.reserve(1024);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

cram_block* cram_slice_aux_block(cram_slice* s, int id, bool make)
{
    if (id == 1)
        return s->work[SLICE_AUX_BLK];
    cram_block*& slot = s->work[kAuxWorkBase + id];
    if (!slot && make)
        slot = cram_new_block(EXTERNAL, id);
    return slot;
}

int cram_add_quality_feature(cram_container* c, cram_slice* s, cram_record* r, int pos, int qual)
{
    unsigned char q = static_cast<unsigned char>(qual);
    if (cram_block_append(s->work[SLICE_QUAL_BLK], &q, 1) != 0)
        return -1;
    return addFeature(c, s, r, pos + 1, 'Q', q, 0);
}

int cram_add_base_feature(cram_container* c, cram_slice* s, cram_record* r, int pos, int base, int qual)
{
    unsigned char q = static_cast<unsigned char>(qual);
    if (cram_block_append(s->work[SLICE_QUAL_BLK], &q, 1) != 0)
        return -1;
    count(c, DS_BA, base);
    return addFeature(c, s, r, pos + 1, 'B', base, q);
}

namespace {

// What a tag walk appended before it failed: block sizes to go back to.
struct AuxMark {
    uint64 blk[10];
    uint64 td;
    size_t tn;
    size_t tags;
};

void markAux(cram_container* c, cram_slice* s, AuxMark* m)
{
    for (int id = 1; id <= 9; id++) {
        cram_block* b = cram_slice_aux_block(s, id, false);
        m->blk[id] = b ? b->byte : 0;
    }
    m->td = c->enc->TD_blk->byte;
    m->tn = s->enc->tn.size();
    m->tags = c->enc->tags_used.size();
}

void rollbackAux(cram_container* c, cram_slice* s, const AuxMark& m)
{
    for (int id = 1; id <= 9; id++) {
        cram_block* b = cram_slice_aux_block(s, id, false);
        if (b)
            b->byte = m.blk[id];
    }
    c->enc->TD_blk->byte = m.td;
    s->enc->tn.resize(m.tn);
    // Tag keys first seen in the failed record go too: a key in the tag
    // map must have values behind it.
    c->enc->tags_used.resize(m.tags);
}

void addTagKey(cram_container* c, int32 key)
{
    std::vector<int32>& used = c->enc->tags_used;
    if (std::find(used.begin(), used.end(), key) == used.end())
        used.push_back(key);
}

// A record's name for diagnostics.
const char* nameOf(const BamRecord* b)
{
    return b->qnameLen ? b->qname() : "*";
}

// Appends one value in its block layout; -1 for an unknown type or array
// subtype, after the message: its own line, then the read and tag.
int appendAuxValue(cram_fd* fd, const BamRecord* b, cram_block* blk, const uint8_t* t, const uint8_t* v,
                   const uint8_t* next)
{
    int type = t[2];
    switch (type) {
    case 'A':
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
    case 'f':
        return cram_block_append(blk, v, static_cast<size_t>(next - v));
    case 'Z':
    case 'H': {
        if (cram_block_append(blk, v, static_cast<size_t>(next - v)) != 0)
            return -1;
        unsigned char tab = '\t';
        return cram_block_append(blk, &tab, 1);
    }
    case 'B': {
        int sub = v[0];
        // 'A' arrays, which BAM readers tolerate, have no encoding here.
        if (!auxArrayElementSize(static_cast<uint8_t>(sub))) {
            cram_report(fd, "Unknown sub-type '%c' for aux type 'B'\nread %s, tag %c%c\n", sub, nameOf(b), t[0], t[1]);
            return -1;
        }
        int64 bytes = next - v;  // subtype, count, elements
        if (bytes > INT32_MAX || itf8_append(blk, static_cast<int32>(bytes)) < 0)
            return -1;
        return cram_block_append(blk, v, static_cast<size_t>(bytes));
    }
    case 'd':
        // No encoding exists for it in the tag map: refuse the record
        // rather than drop the value.
        cram_report(fd,
                    "Unsupported SAM aux type '%c'\nread %s, tag %c%c: CRAM stores no double ('d') values; give the "
                    "tag as type 'f' or 'Z', or write a BAM output\n",
                    type, nameOf(b), t[0], t[1]);
        return -1;
    default:
        cram_report(fd, "Unknown aux type '%c'\nread %s, tag %c%c\n", type, nameOf(b), t[0], t[1]);
        return -1;
    }
}

// The common walk of both tag encoders. `dict` is true for 2.x/3.x.
int encodeAux(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr, const char** rg,
              bool dict)
{
    *rg = nullptr;
    cram_container_enc* ce = c->enc;
    cram_block* td = ce->TD_blk;
    cram_block* generic = s->work[SLICE_AUX_BLK];
    AuxMark mark;
    markAux(c, s, &mark);
    if (prepareAuxBlock(generic, b) != 0)
        return -1;
    cr->aux = static_cast<int32>(generic->byte);
    cr->ntags = 0;
    cr->TN_idx = static_cast<int32>(s->enc->tn.size());

    // MD and NM are dropped only when decoding gives them back unchanged.
    std::string& md = s->enc->md;
    int32 nm = 0;
    int mdState = -1;  // -1 not yet computed, 0 unknown, 1 known
    auto regenerated = [&]() {
        if (mdState < 0)
            mdState = generatedMdNm(fd, c, b, s->enc->letters.data(), &md, &nm) ? 1 : 0;
        return mdState == 1;
    };

    const uint8_t* p = b->aux();
    const uint8_t* end = p + b->auxLen;
    uint64 lineStart = td->byte;
    bool prepared[10] = {};
    prepared[1] = true;
    int fail = 0;
    while (p + 3 <= end && p[0]) {
        const uint8_t* t = p;
        const uint8_t* v = p + 3;
        int type = t[2];
        const uint8_t* next = skipAuxValue(t + 2);
        if (t[0] == 'R' && t[1] == 'G' && type == 'Z') {
            *rg = reinterpret_cast<const char*>(v);
            p = next;
            continue;
        }
        if (t[0] == 'M' && t[1] == 'D' && type == 'Z') {
            if (regenerated() && std::strcmp(reinterpret_cast<const char*>(v), md.c_str()) == 0) {
                p = next;
                continue;
            }
        } else if (t[0] == 'N' && t[1] == 'M') {
            if (!isIntegerType(type) && type != 'A' && type != 'f') {
                cram_report(fd, "Unhandled type code for NM tag\nread %s, type '%c'\n", nameOf(b), type);
                fail = 1;
                break;
            }
            if (isIntegerType(type) && regenerated() && auxToInt(t + 2) == nm) {
                p = next;
                continue;
            }
        }
        int32 key = (t[0] << 16) | (t[1] << 8) | type;
        int id = dict ? auxBlockOf(t) : 1;
        cram_block* blk = cram_slice_aux_block(s, id, true);
        if (!blk) {
            fail = 1;
            break;
        }
        if (!prepared[id]) {
            prepared[id] = true;
            if (prepareAuxBlock(blk, b) != 0) {
                fail = 1;
                break;
            }
        }
        if (appendAuxValue(fd, b, blk, t, v, next) != 0) {
            fail = 1;
            break;
        }
        if (dict) {
            if (cram_block_append(td, t, 3) != 0) {
                fail = 1;
                break;
            }
        } else {
            try {
                s->enc->tn.push_back(key);
            } catch (const std::bad_alloc&) {
                fail = 1;
                break;
            }
            cr->ntags++;
        }
        try {
            addTagKey(c, key);
        } catch (const std::bad_alloc&) {
            fail = 1;
            break;
        }
        p = next;
    }
    if (fail) {
        rollbackAux(c, s, mark);
        *rg = nullptr;
        return -1;
    }
    cr->aux_size = static_cast<int32>(generic->byte) - cr->aux;
    if (!dict) {
        for (int32 k = cr->TN_idx; k < static_cast<int32>(s->enc->tn.size()); k++)
            count(c, DS_TN, s->enc->tn[static_cast<size_t>(k)]);
        count(c, DS_TC, cr->ntags);
        cr->TL = 0;
        return 0;
    }
    unsigned char zero = 0;
    if (cram_block_append(td, &zero, 1) != 0) {
        rollbackAux(c, s, mark);
        return -1;
    }
    std::string_view line(reinterpret_cast<const char*>(td->data + lineStart), td->byte - lineStart);
    auto it = ce->TD_map.find(line);
    if (it != ce->TD_map.end()) {
        cr->TL = it->second;
        td->byte = lineStart;
    } else {
        const char* kept = cram_string_pool_copy(ce->TD_keys, line.data(), line.size());
        if (!kept) {
            rollbackAux(c, s, mark);
            return -1;
        }
        try {
            ce->TD_map.emplace(std::string_view(kept, line.size()), ce->nTL);
        } catch (const std::bad_alloc&) {
            rollbackAux(c, s, mark);
            return -1;
        }
        cr->TL = ce->nTL++;
    }
    count(c, DS_TL, cr->TL);
    return 0;
}

}  // namespace

int cram_encode_aux(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr, const char** rg)
{
    return encodeAux(fd, b, c, s, cr, rg, true);
}

int cram_encode_aux_1_0(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                        const char** rg)
{
    return encodeAux(fd, b, c, s, cr, rg, false);
}

namespace {

// The M, = and X operations: compares the read with the reference and
// adds 'X', 'B' and 'b' features.
int encodeMatch(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, const char* seq,
                const uint8_t* qual, int32 len, int32* qp, int32* rp, bool noRef, bool v3)
{
    cram_container_enc* ce = c->enc;
    int32 l = 0;
    if (!noRef && ce->ref && b->tid == ce->ref_id) {
        // Only the bases actually fetched are compared: a read can run past
        // its contig's end.
        int32 left = ce->ref_fetched_end - *rp;
        int32 from = *rp - (ce->ref_start - 1);
        l = from < 0 ? 0 : std::max(0, std::min(len, left));
        const char* ref = ce->ref + (from < 0 ? 0 : from);
        const char* read = seq + *qp;
        for (int32 k = 0; k < l; k++) {
            // Runs of matching bases, eight at a time.
            while (k + 8 <= l && load8(read + k) == load8(ref + k))
                k += 8;
            if (k == l)
                break;
            unsigned char base = static_cast<unsigned char>(read[k]);
            unsigned char r = static_cast<unsigned char>(ref[k]);
            if (base == r)
                continue;
            if (!base) {
                l = k;
                break;
            }
            if (fd->L2[base] < 4 || (fd->L2[base] < 5 && fd->L2[r] < 4)) {
                int code = fd->cram_sub_matrix[r & 31][base & 31];
                if (addFeature(c, s, cr, *qp + k + 1, 'X', code, 0) != 0)
                    return -1;
                count(c, DS_BS, code);
            } else if (cram_add_base_feature(c, s, cr, *qp + k, base, qual[*qp + k]) != 0) {
                return -1;
            }
        }
    }
    *qp += l;
    *rp += l;
    if (l < len) {
        int32 rest = len - l;
        if (noRef && v3) {
            // The run is coded from the slice's letters.
            cram_block* letters = s->work[SLICE_SEQS_BLK];
            int32 at = static_cast<int32>(letters->byte);
            if (cram_block_append(letters, seq + *qp, static_cast<size_t>(rest)) != 0 ||
                addFeature(c, s, cr, *qp + 1, 'b', rest, at) != 0)
                return -1;
            *qp += rest;
        } else {
            for (int32 k = 0; k < rest && *qp < b->seqLen; k++, (*qp)++)
                if (cram_add_base_feature(c, s, cr, *qp, static_cast<unsigned char>(seq[*qp]), qual[*qp]) != 0)
                    return -1;
        }
        *rp += rest;
    }
    return 0;
}

// Links the record with an earlier record of its name in the slice, or
// stores its mate fields.
void pairMates(cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int rnum)
{
    cram_slice_enc* e = s->enc;
    bool attached = false;
    if (b->flag & BAM_FPAIRED) {
        auto& map = e->pair[(b->flag & BAM_FSECONDARY) ? 1 : 0];
        std::string_view name(b->qname(), b->qnameLen ? b->qnameLen - 1u : 0u);
        auto it = map.find(name);
        if (it == map.end()) {
            const char* kept = cram_string_pool_copy(e->names, name.data(), name.size());
            if (kept)
                map.emplace(std::string_view(kept, name.size()), rnum);
        } else {
            cram_record* p = &e->crecs[static_cast<size_t>(it->second)];
            int sign = cr->apos < p->apos ? 1 : cr->apos > p->apos ? -1 : (cr->flags & BAM_FREAD1) ? 1 : -1;
            int32 left = std::min(cr->apos, p->apos);
            int32 right = std::max(cr->aend, p->aend);
            int64 span = static_cast<int64>(right) - left + 1;
            int32 mateStart = b->mpos + 1 < 0 ? 0 : b->mpos + 1;
            bool ok = cr->tlen == sign * span && p->apos == mateStart &&
                      ((cr->flags & BAM_FMUNMAP) != 0) == ((p->flags & BAM_FUNMAP) != 0) &&
                      ((cr->flags & BAM_FMREVERSE) != 0) == ((p->flags & BAM_FREVERSE) != 0) &&
                      p->tlen == -sign * span && p->mate_pos == cr->apos &&
                      // p's mate flags must describe this record: a
                      // reader takes them from it.
                      ((p->mate_flags & 2) != 0) == ((cr->flags & BAM_FUNMAP) != 0) &&
                      ((p->mate_flags & 1) != 0) == ((cr->flags & BAM_FREVERSE) != 0) &&
                      !(cr->flags & BAM_FSUPPLEMENTARY) && !(p->flags & BAM_FSUPPLEMENTARY) &&
                      // The mate's reference comes from the linked record:
                      // both must name each other's.
                      cr->mate_ref_id == p->ref_id && p->mate_ref_id == cr->ref_id &&
                      (p->cram_flags & CRAM_FLAG_DETACHED);
            if (ok) {
                attached = true;
                uncount(c, DS_NP, p->mate_pos);
                uncount(c, DS_MF, p->mate_flags);
                uncount(c, DS_TS, p->tlen);
                uncount(c, DS_NS, p->mate_ref_id);
                cr->cram_flags &= ~CRAM_FLAG_DETACHED;
                count(c, DS_CF, cr->cram_flags);
                uncount(c, DS_CF, p->cram_flags);
                p->cram_flags = (p->cram_flags & ~CRAM_FLAG_DETACHED) | CRAM_FLAG_MATE_DOWNSTREAM;
                count(c, DS_CF, p->cram_flags);
                p->next_mate = rnum - it->second - 1;
                count(c, DS_NF, p->next_mate);
                cr->mate_line = it->second;
                p->mate_line = rnum;
                it->second = rnum;
            }
        }
    }
    if (!attached) {
        cr->cram_flags |= CRAM_FLAG_DETACHED;
        count(c, DS_MF, cr->mate_flags);
        count(c, DS_NP, cr->mate_pos);
        count(c, DS_TS, cr->tlen);
        count(c, DS_CF, cr->cram_flags);
        count(c, DS_NS, cr->mate_ref_id);
    }
}

// The record's bases as letters and a zero byte in the slice's scratch,
// which the tags' MD check reads too; a CIGAR that walks past the bases
// reads zero bytes. Null when memory runs out.
char* lettersOf(cram_slice_enc* e, const BamRecord* b)
{
    size_t span = static_cast<size_t>(std::max(b->seqLen, 0));
    size_t query = 0;
    const CigarWord* ops = b->cigar();
    for (int i = 0; i < b->nCigar; i++) {
        int op = static_cast<int>(ops[i] & 0xf);
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8)
            query += ops[i] >> 4;
    }
    span = std::max(span, query);
    try {
        if (e->letters.size() < span + 1)
            e->letters.resize(span + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    char* seq = e->letters.data();
    b->decodeSeq(seq, 0);
    std::memset(seq + std::max(b->seqLen, 0), 0, span + 1 - static_cast<size_t>(std::max(b->seqLen, 0)));
    return seq;
}

// Tags first: a tag that cannot be encoded fails the record before any of
// its values are counted. Then the read group its RG tag names.
int encodeTagsAndGroup(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b)
{
    const char* rgName = nullptr;
    if ((CRAM_MAJOR_VERS(fd->version) == 1 ? cram_encode_aux_1_0 : cram_encode_aux)(fd, b, c, s, cr, &rgName) != 0)
        return -1;
    cr->rg = -1;
    if (rgName && fd->header) {
        cram_sam_header_rg* rg = cram_sam_header_find_rg(fd->header, rgName);
        if (rg)
            cr->rg = rg->id;
    }
    count(c, DS_RG, cr->rg);
    return 0;
}

// Length, reference, flags, position and name.
int encodeCoreFields(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b)
{
    cr->len = b->seqLen;
    cr->ref_id = b->tid;
    count(c, DS_RI, cr->ref_id);
    cr->flags = b->flag;
    if (b->nCigar == 0)
        cr->flags |= BAM_FUNMAP;
    count(c, DS_BF, fd->cram_flag_swap[cr->flags & 0xfff]);
    const bool unmapped = (cr->flags & BAM_FUNMAP) != 0;
    // A record without qualities (0xff) keeps them as an array even
    // without a reference: readers give "*" back only for an array.
    const bool noQual = b->seqLen > 0 && b->quals()[0] == 0xff;
    const bool v3 = CRAM_MAJOR_VERS(fd->version) >= 3;
    cr->cram_flags = (!fd->no_ref || v3 || unmapped || noQual) ? CRAM_FLAG_PRESERVE_QUAL_SCORES : 0;
    c->num_bases += b->seqLen;

    cr->apos = b->pos + 1;
    if (c->pos_sorted) {
        if (cr->apos < s->last_apos) {
            c->pos_sorted = 0;
        } else {
            count(c, DS_AP, cr->apos - s->last_apos);
            s->last_apos = cr->apos;
        }
    }
    c->max_apos = std::max(c->max_apos, cr->apos);

    cram_block* names = s->work[SLICE_NAME_BLK];
    cr->name = static_cast<int32>(names->byte);
    cr->name_len = b->qnameLen;
    count(c, DS_RN, cr->name_len);
    return cram_block_append(names, b->qname(), b->qnameLen) != 0 ? -1 : 0;
}

// One CIGAR operation of a mapped record other than a match: its feature,
// its bases and (without a reference) its qualities; advances the read
// position qp and the reference position rp.
int encodeOperation(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const char* seq,
                    const uint8_t* qual, bool hasBases, int op, int32 len, int32* qp, int32* rp)
{
    const bool noRef = fd->no_ref != 0;
    switch (op) {
    case 1:  // I
        if (len == 1) {
            int base = hasBases ? static_cast<unsigned char>(seq[*qp]) : 'N';
            if (addFeature(c, s, cr, *qp + 1, 'i', base, 0) != 0)
                return -1;
            count(c, DS_BA, base);
        } else {
            int32 off;
            if (appendBases(s->work[SLICE_BASE_BLK], hasBases ? seq + *qp : nullptr, len, &off) != 0 ||
                addFeature(c, s, cr, *qp + 1, 'I', len, off) != 0)
                return -1;
        }
        if (noRef && hasBases) {
            for (int32 k = 0; k < len; k++)
                if (cram_add_quality_feature(c, s, cr, *qp + k, qual[*qp + k]) != 0)
                    return -1;
        }
        *qp += len;
        break;
    case 2:  // D
        if (addFeature(c, s, cr, *qp + 1, 'D', len, 0) != 0)
            return -1;
        count(c, DS_DL, len);
        *rp += len;
        break;
    case 3:  // N
        if (addFeature(c, s, cr, *qp + 1, 'N', len, 0) != 0)
            return -1;
        count(c, DS_RS, len);
        *rp += len;
        break;
    case 4: {  // S
        int32 off;
        cram_block* blk = s->work[CRAM_MAJOR_VERS(fd->version) == 1 ? SLICE_BASE_BLK : SLICE_SOFT_BLK];
        if (appendBases(blk, hasBases ? seq + *qp : nullptr, len, &off) != 0 ||
            addFeature(c, s, cr, *qp + 1, 'S', len, off) != 0)
            return -1;
        if (noRef && !(cr->cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES)) {
            for (int32 k = 0; k < len; k++)
                if (cram_add_quality_feature(c, s, cr, *qp + k, hasBases ? qual[*qp + k] : 255) != 0)
                    return -1;
        }
        *qp += len;
        break;
    }
    case 5:  // H
        if (addFeature(c, s, cr, *qp + 1, 'H', len, 0) != 0)
            return -1;
        count(c, DS_HC, len);
        break;
    case 6:  // P
        if (addFeature(c, s, cr, *qp + 1, 'P', len, 0) != 0)
            return -1;
        count(c, DS_PD, len);
        break;
    default:
        break;
    }
    return 0;
}

// The alignment: an unmapped record's bases go to the slice's letters,
// coded base by base; a mapped record's CIGAR becomes features. The read
// length the CIGAR implies goes to *cigarLen.
int encodeAlignment(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, const char* seq,
                    int32* cigarLen)
{
    cram_container_enc* ce = c->enc;
    cram_block* seqBlk = s->work[SLICE_SEQS_BLK];
    cr->seq = static_cast<int32>(seqBlk->byte);
    cr->qual = static_cast<int32>(s->work[SLICE_QUAL_BLK]->byte);
    cr->nfeature = 0;
    cr->feature = static_cast<int32>(s->enc->features.size());
    *cigarLen = 0;
    if (cr->flags & BAM_FUNMAP) {
        cr->aend = cr->apos;
        cr->cram_flags |= CRAM_FLAG_PRESERVE_QUAL_SCORES;
        if (cram_block_append(seqBlk, seq, static_cast<size_t>(b->seqLen)) != 0)
            return -1;
        for (int32 i = 0; i < b->seqLen; i++)
            count(c, DS_BA, static_cast<unsigned char>(seq[i]));
        return 0;
    }
    const bool noRef = fd->no_ref != 0;
    const bool v3 = CRAM_MAJOR_VERS(fd->version) >= 3;
    const uint8_t* qual = b->quals();
    const bool hasBases = b->seqLen > 0;
    int32 qp = 0, rp = cr->apos - 1;
    const CigarWord* cig = b->cigar();
    for (int i = 0; i < b->nCigar; i++) {
        int op = static_cast<int>(cig[i] & 0xf);
        int32 len = static_cast<int32>(cig[i] >> 4);
        if (op == 0 || op == 7 || op == 8) {
            if (!hasBases) {
                qp += len;
                rp += len;
            } else if (encodeMatch(fd, c, s, cr, b, seq, qual, len, &qp, &rp, noRef, v3) != 0) {
                return -1;
            }
        } else if (encodeOperation(fd, c, s, cr, seq, qual, hasBases, op, len, &qp, &rp) != 0) {
            return -1;
        }
    }
    cr->aend = rp;
    if (!noRef && ce->ref && b->tid == ce->ref_id)
        cr->aend = std::min(cr->aend, ce->ref_fetched_end);
    count(c, DS_FN, cr->nfeature);
    *cigarLen = qp;
    return 0;
}

// The qualities, and the read length of a mapped record without bases.
int encodeQualities(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int32 cigarLen)
{
    cram_block* qblk = s->work[SLICE_QUAL_BLK];
    const bool v3 = CRAM_MAJOR_VERS(fd->version) >= 3;
    const bool hasBases = b->seqLen > 0;
    if (!(cr->flags & BAM_FUNMAP) && !hasBases) {
        // The read length comes from the CIGAR. From 3.0 on the record says
        // it has no bases, so readers give SEQ "*" back; before, readers
        // rebuild the bases and take qualities 255.
        cr->len = cigarLen;
        if (v3 && cigarLen > 0)
            cr->cram_flags = (cr->cram_flags | CRAM_FLAG_NO_SEQ) & ~CRAM_FLAG_PRESERVE_QUAL_SCORES;
        if (!v3 && (cr->cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES)) {
            if (cram_block_grow(qblk, qblk->byte + cigarLen) != 0)
                return -1;
            std::memset(qblk->data + qblk->byte, 255, static_cast<size_t>(cigarLen));
            qblk->byte += cigarLen;
        }
    } else if ((cr->cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) && hasBases) {
        if (cram_block_append(qblk, b->quals(), static_cast<size_t>(b->seqLen)) != 0)
            return -1;
    }
    count(c, DS_RL, cr->len);
    return 0;
}

// Mate fields and pairing, the mapping quality, and the container's span
// of mapped bases.
void encodeMatesAndSpan(cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int rnum)
{
    cr->mate_flags = ((b->flag & BAM_FMUNMAP) ? 2 : 0) | ((b->flag & BAM_FMREVERSE) ? 1 : 0);
    cr->mate_pos = b->mpos + 1 < 0 ? 0 : b->mpos + 1;
    cr->tlen = b->isize;
    cr->mate_ref_id = b->mtid;
    pairMates(c, s, cr, b, rnum);

    // Only mapped records carry a mapping quality in the file.
    cr->mqual = b->qual;
    if (!(cr->flags & BAM_FUNMAP))
        count(c, DS_MQ, cr->mqual);
    if (!(b->flag & BAM_FUNMAP) && b->nCigar) {
        cram_container_enc* ce = c->enc;
        if (ce->first_base == 0 || cr->apos < ce->first_base)
            ce->first_base = cr->apos;
        ce->last_base = std::max(ce->last_base, cr->aend);
    }
}

}  // namespace

int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int rnum)
{
    std::memset(cr, 0, sizeof(*cr));
    cr->mate_line = -1;
    char* seq = lettersOf(s->enc, b);
    if (!seq)
        return -1;
    int32 cigarLen = 0;
    if (encodeTagsAndGroup(fd, c, s, cr, b) != 0 || encodeCoreFields(fd, c, s, cr, b) != 0 ||
        encodeAlignment(fd, c, s, cr, b, seq, &cigarLen) != 0 || encodeQualities(fd, c, s, cr, b, cigarLen) != 0)
        return -1;
    encodeMatesAndSpan(c, s, cr, b, rnum);
    return 0;
}
