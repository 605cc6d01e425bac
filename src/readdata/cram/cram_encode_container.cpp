// Encoding a container: the codecs chosen from the statistics its records
// gathered, the record series coded slice by slice, the blocks compressed by
// their planned methods (trials in the first container, or as the file's
// metrics choose), the reference span fetched and checked, and the slice and
// compression headers built. Slices may be coded as they fill
// (cram_encode_closed_slices); the rest waits for cram_encode_container.
// See cram_encode.h.

#include "readdata/cram/cram_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/md5.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_encode_internal.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_pools.h"
#include "readdata/cram/cram_stats.h"

using namespace cramenc;

namespace {

// Content id of each data series' own external block; -1 for none.
int seriesContentId(int ds)
{
    // These ids run from 15 to 39, clear of the tag blocks (1 to 9), the embedded reference (10)
    // and the working blocks (11 to 14). An id is also the index into SliceBlocks::by_id and into
    // the container's metrics, so a new one must be unique and below kMaxContentId. Series that
    // answer -1, such as DS_RN or DS_QS, get their id directly in chooseCodecs.
    switch (ds) {
    case DS_BF:
        return 15;
    case DS_CF:
        return 16;
    case DS_AP:
        return 17;
    case DS_RG:
        return 18;
    case DS_MQ:
        return 19;
    case DS_NS:
        return 20;
    case DS_MF:
        return 21;
    case DS_TS:
        return 22;
    case DS_NP:
        return 23;
    case DS_NF:
        return 24;
    case DS_RL:
        return 25;
    case DS_FN:
        return 26;
    case DS_FC:
        return 27;
    case DS_FP:
        return 28;
    case DS_DL:
        return 29;
    case DS_BA:
        return 30;
    case DS_BS:
        return 31;
    case DS_TL:
        return 32;
    case DS_RI:
        return 33;
    case DS_RS:
        return 34;
    case DS_PD:
        return 35;
    case DS_HC:
        return 36;
    case DS_BB:
        return 37;
    case DS_TC:
        return 38;  // 1.x: a block of its own when its values go external
    case DS_TN:
        return 39;
    default:
        return -1;
    }
}

// The lengths of 'b' runs go to this block, apart from the bases themselves, which use the id of
// DS_BB (37).
constexpr int kBBLengthId = 42;
constexpr int kEmbeddedRefId = 10;
// An exclusive bound: the tables hold ids 0 to 46, and the loops over them stop before this value.
constexpr int kMaxContentId = 47;

// Gives back the held span and sets ref_id to -2, the mark for "no span chosen yet" that the
// fetching code tests. The mark is set even when no bases are held, because a fetch for unplaced
// records or with no_ref records its id without loading anything.
void releaseRef(cram_fd* fd, cram_container* c)
{
    cram_container_enc* ce = c->enc;
    if (ce && ce->ref) {
        cram_release_ref(fd, nullptr, ce->ref);
        ce->ref = nullptr;
    }
    if (ce)
        ce->ref_id = -2;
}

// Leaves every slot null, which chooseCodecs relies on: a series without samples gets no codec,
// and one left from an earlier encoding would otherwise be used and stored in the header.
void freeCodecs(cram_compression_header* h)
{
    for (cram_codec*& codec : h->codecs) {
        if (codec)
            codec->free(codec);
        codec = nullptr;
    }
}

// A codec chosen from a series' statistics; none when it counted nothing.
int statsCodec(cram_fd* fd, cram_container* c, int ds, int kind)
{
    cram_stats* st = c->stats[ds];
    // Leaving the slot null is no error here, but putInt and putByte fail on a null codec. Each
    // value that codeRecords writes must therefore have been counted into its statistics
    // beforehand, or the whole container fails.
    if (!st || st->nsamp == 0)
        return 0;
    int enc = cram_stats_encoding(fd, st);
    // For an external codec the content id itself travels in the pointer value; it points at
    // nothing. Such a codec needs no statistics either, so null is passed for them.
    void* dat = nullptr;
    if (enc == E_EXTERNAL)
        dat = reinterpret_cast<void*>(static_cast<intptr_t>(seriesContentId(ds)));
    cram_codec* codec = cram_encoder_init(enc, enc == E_EXTERNAL ? nullptr : st, kind, dat, fd->version);
    if (!codec)
        return -1;
    c->comp_hdr->codecs[ds] = codec;
    return 0;
}

// Fills the header's codec table for the whole container. It must run after the last record has
// been counted and after multi_seq and pos_sorted have their final values, since both the
// statistics and the sort flag decide the outcome. On failure the codecs made so far stay in the
// table, where freeCodecs can reach them.
int chooseCodecs(cram_fd* fd, cram_container* c)
{
    const int major = CRAM_MAJOR_VERS(fd->version);
    const bool v1 = major == 1;
    cram_compression_header* h = c->comp_hdr;
    static const int intSeries[] = {DS_BF, DS_CF};
    for (int ds : intSeries)
        if (statsCodec(fd, c, ds, VALUE_INT) != 0)
            return -1;
    if (c->pos_sorted) {
        if (statsCodec(fd, c, DS_AP, VALUE_INT) != 0)
            return -1;
    } else {
        // Unsorted containers store absolute positions in a fixed range from 0 to the largest
        // start. The position statistics are not consulted, so encodeContainer may still clear
        // pos_sorted after the records were counted.
        int32 range[2] = {0, std::max(c->max_apos, 0)};
        if (!(h->codecs[DS_AP] = cram_encoder_init(E_BETA, nullptr, VALUE_INT, range, fd->version)))
            return -1;
    }
    static const int more[] = {DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN};
    for (int ds : more)
        if (statsCodec(fd, c, ds, VALUE_INT) != 0)
            return -1;
    if (statsCodec(fd, c, DS_FC, VALUE_BYTE) != 0 || statsCodec(fd, c, DS_FP, VALUE_INT) != 0 ||
        statsCodec(fd, c, DS_DL, VALUE_INT) != 0 || statsCodec(fd, c, DS_BA, VALUE_BYTE) != 0)
        return -1;
    if (major >= 3) {
        // A run of bases is stored as a length in block 42 and its letters in block 37. Before 3.0
        // the slot stays null, so a 'b' feature in such a file makes codeRecords fail.
        cram_byte_array_len_params p;
        p.len_encoding = E_EXTERNAL;
        p.len_dat = reinterpret_cast<void*>(static_cast<intptr_t>(kBBLengthId));
        p.val_encoding = E_EXTERNAL;
        p.val_dat = reinterpret_cast<void*>(static_cast<intptr_t>(seriesContentId(DS_BB)));
        if (!(h->codecs[DS_BB] = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTE_ARRAY, &p, fd->version)))
            return -1;
    }
    if (statsCodec(fd, c, DS_BS, VALUE_BYTE) != 0)
        return -1;
    // Reference skips, padding and hard clips get their codecs in 1.x too:
    // without them such records could not be written at all.
    static const int features[] = {DS_RS, DS_PD, DS_HC};
    for (int ds : features)
        if (statsCodec(fd, c, ds, VALUE_INT) != 0)
            return -1;
    if (v1) {
        if (statsCodec(fd, c, DS_TC, VALUE_BYTE) != 0 || statsCodec(fd, c, DS_TN, VALUE_INT) != 0)
            return -1;
    } else {
        static const int v2[] = {DS_TL, DS_RI};
        for (int ds : v2)
            if (statsCodec(fd, c, ds, VALUE_INT) != 0)
                return -1;
        // The second number is the content id and has to agree with the one kFilledBlocks gives
        // the soft-clip block. The same holds below for 13 (inserted bases), 12 (qualities) and 11
        // (names).
        int32 sc[2] = {0, 14};
        if (!(h->codecs[DS_SC] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, sc, fd->version)))
            return -1;
    }
    int32 in[2] = {0, 13};
    int32 rn[2] = {0, 11};
    if (!(h->codecs[DS_IN] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, in, fd->version)) ||
        !(h->codecs[DS_QS] = cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE,
                                               reinterpret_cast<void*>(static_cast<intptr_t>(12)), fd->version)) ||
        !(h->codecs[DS_RN] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, rn, fd->version)))
        return -1;
    return 0;
}

// The slice's blocks by content id while its records are coded.
struct SliceBlocks {
    // The table owns its blocks. Whoever moves one out must set its slot to null, as encodeSlice
    // does; the destructor then frees what is left, which covers both the unused empty blocks and
    // every early return on failure.
    cram_block* by_id[kMaxContentId] = {};
    ~SliceBlocks()
    {
        for (cram_block* b : by_id)
            cram_free_block(b);
    }
    cram_block* get(int id)
    {
        // Blocks are made on first request, so codecs that name the same id share one block. Null
        // comes back when it cannot be made, and callers have to check for that.
        if (!by_id[id])
            by_id[id] = cram_new_block(id == 0 ? CORE : EXTERNAL, id);
        return by_id[id];
    }
};

// Points every codec of the container at its block of this slice.
int assignBlocks(cram_fd* fd, cram_container* c, SliceBlocks* blocks)
{
    // Codecs belong to the container but blocks to one slice, so this must run again for each
    // slice before codeRecords; otherwise values would go to the previous slice's blocks.
    cram_compression_header* h = c->comp_hdr;
    cram_block* core = blocks->get(0);
    if (!core)
        return -1;
    for (int ds = 0; ds < DS_END; ds++) {
        cram_codec* codec = h->codecs[ds];
        // Names, qualities, inserted and soft-clipped bases already lie in the slice's working
        // blocks, and codeRecords never calls these four codecs. They exist for the compression
        // header; takeWork later puts the blocks in place.
        if (!codec || ds == DS_RN || ds == DS_QS || ds == DS_IN || ds == DS_SC)
            continue;
        switch (codec->codec) {
        case E_EXTERNAL: {
            if (CRAM_MAJOR_VERS(fd->version) == 1 && ds == DS_TN)
                codec->external.content_id = seriesContentId(DS_TN);
            cram_block* b = blocks->get(codec->external.content_id);
            if (!b)
                return -1;
            codec->out = b;
            break;
        }
        case E_BYTE_ARRAY_STOP: {
            cram_block* b = blocks->get(codec->byte_array_stop.content_id);
            if (!b)
                return -1;
            codec->out = b;
            break;
        }
        case E_BYTE_ARRAY_LEN: {
            // This codec only splits its value in two, so the blocks are set on its length and
            // value codecs rather than on itself. Either part goes to the core block when it is
            // not external.
            cram_codec* lc = codec->e_byte_array_len.len_codec;
            cram_codec* vc = codec->e_byte_array_len.value_codec;
            lc->out = lc->codec == E_EXTERNAL ? blocks->get(lc->external.content_id) : core;
            vc->out = vc->codec == E_EXTERNAL ? blocks->get(vc->external.content_id) : core;
            if (!lc->out || !vc->out)
                return -1;
            break;
        }
        default:
            // All remaining codecs write bits into the one core block, mixed together in the order
            // in which codeRecords calls them.
            codec->out = core;
            break;
        }
    }
    return 0;
}

// Hands the codec one int32 through a char pointer, as the common encode signature asks. A null
// codec gives -1, which codeRecords gathers in its result.
inline int putInt(cram_slice* s, cram_codec* codec, int32 v)
{
    return codec ? codec->encode(s, codec, reinterpret_cast<char*>(&v), 1) : -1;
}

// As putInt, for byte series: the codec reads a single char here, so the value has to be narrowed
// first. Passing the address of the int would hand it a byte that depends on the machine's byte
// order.
inline int putByte(cram_slice* s, cram_codec* codec, int v)
{
    char ch = static_cast<char>(v);
    return codec ? codec->encode(s, codec, &ch, 1) : -1;
}

// Codes the data series of every record of the slice.
int codeRecords(cram_fd* fd, cram_container* c, cram_slice* s)
{
    // The order of the calls below is part of the format: core-block values carry no labels, so a
    // reader must ask for the series in the same sequence and under the same conditions. Moving or
    // skipping one call would shift every bit after it.
    cram_compression_header* h = c->comp_hdr;
    cram_codec** cd = h->codecs;
    cram_slice_enc* e = s->enc;
    const int major = CRAM_MAJOR_VERS(fd->version);
    const char* bases = reinterpret_cast<const char*>(s->work[SLICE_SEQS_BLK]->data);
    // Sorted positions are stored as steps from the previous record, beginning at the slice start,
    // so encodeContainer must have set ref_seq_start already. With a slice start of 100 and
    // records at 100, 100 and 130 the stored values are 0, 0 and 30.
    int32 prevApos = s->hdr->ref_seq_start;
    int r = 0;
    for (int32 i = 0; i < e->nrec; i++) {
        cram_record* cr = &e->crecs[static_cast<size_t>(i)];
        // The mask keeps the twelve flag bits, so the table index stays within 0 to 4095.
        r |= putInt(s, cd[DS_BF], fd->cram_flag_swap[cr->flags & 0xfff]);
        r |= putInt(s, cd[DS_CF], cr->cram_flags);
        // Only a multi-reference slice (-2) stores the reference id with each record; otherwise
        // the slice header's id stands for all of them.
        if (major != 1 && s->hdr->ref_seq_id == -2)
            r |= putInt(s, cd[DS_RI], cr->ref_id);
        r |= putInt(s, cd[DS_RL], cr->len);
        if (c->pos_sorted) {
            r |= putInt(s, cd[DS_AP], cr->apos - prevApos);
            prevApos = cr->apos;
        } else {
            r |= putInt(s, cd[DS_AP], cr->apos);
        }
        r |= putInt(s, cd[DS_RG], cr->rg);
        // A detached record carries its mate's fields in full. One whose mate follows in the slice
        // stores only next_mate, and a record with neither flag stores nothing about its mate
        // here.
        if (cr->cram_flags & CRAM_FLAG_DETACHED) {
            r |= putInt(s, cd[DS_MF], cr->mate_flags);
            r |= putInt(s, cd[DS_NS], cr->mate_ref_id);
            r |= putInt(s, cd[DS_NP], cr->mate_pos);
            r |= putInt(s, cd[DS_TS], cr->tlen);
        } else if (cr->cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
            r |= putInt(s, cd[DS_NF], cr->next_mate);
        }
        if (major == 1) {
            // In 1.x each record lists its tag keys: the count, then that many entries of the
            // slice's list from TN_idx on. Later versions store one number instead, the record's
            // line in the container's tag dictionary.
            r |= putByte(s, cd[DS_TC], cr->ntags);
            for (int32 k = 0; k < cr->ntags; k++)
                r |= putInt(s, cd[DS_TN], e->tn[static_cast<size_t>(cr->TN_idx + k)]);
        } else {
            r |= putInt(s, cd[DS_TL], cr->TL);
        }
        // An unmapped record has nothing to be compared with, so its bases are written one by one
        // from the letters block, with neither features nor a mapping quality.
        if (cr->flags & BAM_FUNMAP) {
            for (int32 k = 0; k < cr->len; k++)
                r |= putByte(s, cd[DS_BA], static_cast<unsigned char>(bases[cr->seq + k]));
        } else {
            r |= putInt(s, cd[DS_FN], cr->nfeature);
            // Feature positions are stored as steps within the record, starting again from 0 for
            // each one. Features at 5, 9 and 9 are written as 5, 4 and 0, so they have to be in
            // ascending order.
            int32 prev = 0;
            for (int32 k = 0; k < cr->nfeature; k++) {
                const cram_feature& f = e->features[static_cast<size_t>(cr->feature + k)];
                r |= putByte(s, cd[DS_FC], f.code);
                r |= putInt(s, cd[DS_FP], f.pos - prev);
                prev = f.pos;
                switch (f.code) {
                case 'B':
                case 'i':
                    r |= putByte(s, cd[DS_BA], f.a);
                    break;
                case 'X':
                    r |= putByte(s, cd[DS_BS], f.a);
                    break;
                case 'D':
                    r |= putInt(s, cd[DS_DL], f.a);
                    break;
                case 'N':
                    r |= putInt(s, cd[DS_RS], f.a);
                    break;
                case 'P':
                    r |= putInt(s, cd[DS_PD], f.a);
                    break;
                case 'H':
                    r |= putInt(s, cd[DS_HC], f.a);
                    break;
                case 'b':
                    // For a run, f.b is the offset of its first letter in the letters block and
                    // f.a its length. The cast is needed because encode takes a plain char
                    // pointer.
                    r |= cd[DS_BB] ? cd[DS_BB]->encode(s, cd[DS_BB], const_cast<char*>(bases + f.b), f.a) : -1;
                    break;
                // For these three only the code and position belong here; their bases or quality
                // are in the working blocks already.
                case 'I':
                case 'S':
                case 'Q':
                    break;
                default:
                    cram_report(fd, "unhandled feature code %c\n", f.code);
                    return -1;
                }
            }
            r |= putInt(s, cd[DS_MQ], cr->mqual);
        }
        // Results are joined with OR and looked at once per record, so any failed value above
        // stops the slice at this record.
        if (r) {
            cram_report(fd, "Failed to encode read %.*s\n", cr->name_len,
                        reinterpret_cast<const char*>(s->work[SLICE_NAME_BLK]->data + cr->name));
            return -1;
        }
    }
    return 0;
}

// Sets both sizes from the bytes written, as for an uncompressed block. In the core block, bit 7
// means that no byte is partly filled: with byte 10 and bit 3 the size is 11, with bit 7 it is 10.
inline void sealBlock(cram_block* b)
{
    b->uncomp_size = static_cast<int32>(b->byte + (b->content_type == CORE && b->bit != 7 ? 1 : 0));
    b->comp_size = b->uncomp_size;
}

// The methods a block of content id `id` (not the core block) may be
// compressed with, and the level, by the file level's plan.
void blockPlan(const cram_fd* fd, int id, int* methods, int* level)
{
    const int L = fd->level;
    int M = CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(GZIP);
    // rANS blocks exist from 3.0 on: older readers refuse them.
    if (fd->use_rans && CRAM_MAJOR_VERS(fd->version) >= 3)
        M |= CRAM_METHOD_SET(RANS0) | CRAM_METHOD_SET(RANS1);
    if (fd->use_bzip2)
        M |= CRAM_METHOD_SET(BZIP2);
    if (fd->use_lzma)
        M |= CRAM_METHOD_SET(LZMA);
    // Up to level 5, J leaves out gzip, bzip2 and lzma and keeps the run-length gzip and, where
    // enabled, rANS. Above level 5 it equals M, the full set allowed by the file's options.
    int J = L > 5 ? M : M & ~(CRAM_METHOD_SET(GZIP) | CRAM_METHOD_SET(BZIP2) | CRAM_METHOD_SET(LZMA));
    *methods = J;
    *level = L;
    // Exceptions to the general plan. At level 2, for instance, inserted bases (13) and tags (1 to
    // 9) may use all of M at level 2, names (11) all but two methods, and qualities (12) and base
    // blocks (30, 37) all of M but at level 1. A block without an exception keeps J.
    if (id == 13 || id == 20) {
        *methods = M;
    } else if (id == 11) {
        *methods = M & ~(CRAM_METHOD_SET(GZIP_RLE) | CRAM_METHOD_SET(RANS0));
        *level = std::min(L, 9);
    } else if (id == 12) {
        *methods = L == 1 ? J : M;
        *level = L <= 2 ? 1 : L;
    } else if ((id == 30 || id == 37) && L > 1) {
        *methods = M;
        *level = L == 2 ? 1 : L;
    } else if (id >= 1 && id <= 9) {
        *methods = M;
    }
}

// The block must have been sealed first: an uncomp_size of 0 counts as empty and is skipped. The
// metrics are looked up by content id, so the same kind of block shares them across the
// container's slices.
int compressPlanned(cram_fd* fd, cram_container* c, cram_block* b, int id)
{
    if (!b || b->uncomp_size == 0)
        return 0;
    int methods, level;
    blockPlan(fd, id, &methods, &level);
    return cram_compress_block(fd, b, c->metrics[id], methods, level);
}

// Compresses the slice's blocks by the level's plan (a block compressed
// while the slice filled stays as it is).
int compressBlocks(cram_fd* fd, cram_container* c, SliceBlocks* blocks)
{
    const int L = fd->level;
    // Level 0 leaves all blocks raw, with the sizes that sealBlock gave them.
    if (L == 0)
        return 0;
    int r = 0;
    cram_block* core = blocks->by_id[0];
    // The core block holds packed bits, so it is only tried with gzip, above level 5 and when
    // larger than 500 bytes. It has no metrics of its own.
    if (L > 5 && core && core->uncomp_size > 500)
        r |= cram_compress_block(fd, core, nullptr, CRAM_METHOD_SET(GZIP), 1);
    for (int id = 1; id < kMaxContentId; id++)
        r |= compressPlanned(fd, c, blocks->by_id[id], id);
    return r ? -1 : 0;
}

// The working blocks that coding the records fills, under the content ids
// they are written with (aux blocks 2..9 sit at kAuxWorkBase + id).
constexpr std::pair<int, int> kFilledBlocks[] = {
    {SLICE_NAME_BLK, 11}, {SLICE_QUAL_BLK, 12}, {SLICE_BASE_BLK, 13}, {SLICE_SOFT_BLK, 14}, {SLICE_AUX_BLK, 1}};

// Moves a working block of the slice into the table under its content id.
void takeWork(cram_slice* s, int work, SliceBlocks* blocks, int id)
{
    cram_block* b = s->work[work];
    if (!b)
        return;
    // Ownership passes from the slice to the table. Clearing the working slot first keeps the
    // block from having two owners, and a block already made under that id is freed before it is
    // replaced.
    s->work[work] = nullptr;
    b->content_id = id;
    b->content_type = EXTERNAL;
    cram_free_block(blocks->by_id[id]);
    blocks->by_id[id] = b;
}

// Codes one slice and leaves it with its final block list and header block. Slices must be passed
// in order, because the record counter of each is built from the records of those before it.
int encodeSlice(cram_fd* fd, cram_container* c, cram_slice* s, int sliceNo)
{
    cram_container_enc* ce = c->enc;
    if (fd->verbose)
        std::fprintf(stderr, "Encode slice %d\n", sliceNo);
    cram_slice_header* hdr = s->hdr;
    // Embedding needs a slice on one real reference. Unplaced and multi-reference slices get -1,
    // which also skips the copying of reference bases below.
    hdr->ref_base_id = fd->embed_ref && hdr->ref_seq_id != -1 && !c->multi_seq ? kEmbeddedRefId : -1;
    // num_records is still the total of the earlier slices here. If the container starts at record
    // 1000 and its slices hold 400 and 300 records, the counters become 1000 and 1400, and
    // num_records ends at 700.
    hdr->record_counter = c->record_counter + c->num_records;
    c->num_records += hdr->num_records;

    SliceBlocks blocks;
    if (assignBlocks(fd, c, &blocks) != 0)
        return -1;
    if (hdr->ref_base_id >= 0) {
        cram_block* rb = blocks.get(kEmbeddedRefId);
        // The offset is relative to the span the container holds, and the copy stops at the last
        // base fetched. With a span from 101, a slice start of 151, a slice span of 100 and bases
        // fetched up to 200, from is 50 and n is 50 rather than 100.
        int32 from = hdr->ref_seq_start - ce->ref_start;
        int32 n = std::min(hdr->ref_seq_start + hdr->ref_seq_span - 1, ce->ref_fetched_end) - hdr->ref_seq_start + 1;
        if (!rb || !ce->ref || from < 0 ||
            (n > 0 && cram_block_append(rb, ce->ref + from, static_cast<size_t>(n)) != 0))
            return -1;
    }
    if (codeRecords(fd, c, s) != 0)
        return -1;
    // The records are coded: their letters are not needed while the blocks
    // are compressed and the container waits to be written.
    cram_free_block(s->work[SLICE_SEQS_BLK]);
    s->work[SLICE_SEQS_BLK] = nullptr;

    for (const auto& [work, id] : kFilledBlocks)
        takeWork(s, work, &blocks, id);
    for (int id = 2; id <= 9; id++)
        takeWork(s, kAuxWorkBase + id, &blocks, id);
    // Blocks compressed while the slice filled must be left out: their byte count is now the
    // compressed one, and sealing them again would lose the true uncompressed size.
    for (cram_block* b : blocks.by_id)
        if (b && b->method == RAW)
            sealBlock(b);
    if (compressBlocks(fd, c, &blocks) != 0)
        return -1;

    // Blocks with content, in ascending content id; the core block first.
    int n = 0;
    // The core block is not counted in n. It is written even when empty, hence the n + 1 slots
    // below, while empty external blocks are left out and freed with the table.
    for (int id = 1; id < kMaxContentId; id++)
        if (blocks.by_id[id] && blocks.by_id[id]->uncomp_size > 0)
            n++;
    std::free(s->block);
    std::free(hdr->block_content_ids);
    s->block = static_cast<cram_block**>(std::calloc(static_cast<size_t>(n + 1), sizeof(cram_block*)));
    hdr->block_content_ids = static_cast<int32*>(std::calloc(static_cast<size_t>(n + 1), sizeof(int32)));
    if (!s->block || !hdr->block_content_ids)
        return -1;
    s->block[0] = blocks.by_id[0];
    blocks.by_id[0] = nullptr;
    int k = 1;
    for (int id = 1; id < kMaxContentId; id++) {
        cram_block* b = blocks.by_id[id];
        if (b && b->uncomp_size > 0) {
            // Block k carries the id at k - 1, as the core block in slot 0 has no entry in the id
            // list. With six external blocks num_blocks is 7 and num_content_ids is 6.
            hdr->block_content_ids[k - 1] = id;
            s->block[k++] = b;
            blocks.by_id[id] = nullptr;
        }
    }
    hdr->num_blocks = n + 1;
    hdr->num_content_ids = n;
    cram_free_block(s->hdr_block);
    // Built last, since the header stores the block count and ids settled just above.
    s->hdr_block = cram_encode_slice_header(fd, s);
    return s->hdr_block ? 0 : -1;
}

}  // namespace

// Takes the smallest start and largest end over the run of records on one reference and loads that
// span. It overwrites ce->ref without releasing it, so the caller must have given back any held
// span. An empty range returns 0 and changes nothing.
int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int first, int last)
{
    cram_container_enc* ce = c->enc;
    last = std::min(last, c->curr_c_rec);
    if (first >= last)
        return 0;
    int32 id = ce->bams[first]->tid;
    int32 start = INT32_MAX, end = 0;
    for (int i = first; i < last && ce->bams[i]->tid == id; i++) {
        const BamRecord* b = ce->bams[i];
        // Record positions are 0-based while the span is 1-based, hence the added 1.
        start = std::min(start, b->pos + 1);
        end = std::max(end, b->endOrNext());
    }
    // Set before the early return as well, so that callers see the id as settled and do not ask
    // again for a reference that needs no bases.
    ce->ref_id = id;
    if (id < 0 || fd->no_ref)
        return 0;
    start = std::max(start, 1);
    end = std::max(end, start);
    // Clears older messages, so that a cause found after a failed load belongs to this load. It is
    // then passed through "%s", because a percent sign in it must not be read as a format.
    cram_clear_report();
    ce->ref = cram_get_ref(fd, nullptr, id, start, end);
    if (!ce->ref) {
        // The reader's own report names the file and why; it is kept for
        // this thread only.
        std::string cause = cram_last_report();
        if (cause.empty())
            cram_report(fd, "Failed to load reference #%d %d..%d\n", id, start, end);
        else
            cram_report(fd, "%s", cause.c_str());
        // Back to "no span chosen", so that a later call fetches again rather than taking the
        // failed id as held.
        ce->ref_id = -2;
        return -1;
    }
    ce->ref_start = start;
    ce->ref_end = end;
    // A read can reach past its contig, so the fetched end is cut to the contig's length: an end
    // of 1010 on a contig of 1000 gives 1000. A length that is not positive counts as unknown and
    // leaves the end as asked.
    int64 contigLen = fd->refs ? fd->refs->ref_id()[static_cast<size_t>(id)].length : end;
    ce->ref_fetched_end = static_cast<int32>(std::min<int64>(end, contigLen > 0 ? contigLen : end));
    return 0;
}

int cram_refetch_container_ref(cram_fd* fd, cram_container* c, int first, int refetch)
{
    if (cram_container_enc_init(c) != 0)
        return -1;
    // Slices coded as they filled fetch their own spans.
    if (c->enc->by_slice || (c->enc->ref_id != -2 && !refetch))
        return 0;
    releaseRef(fd, c);
    return cram_fetch_container_ref(fd, c, first, c->curr_c_rec);
}

namespace {

void md5Of(const char* data, size_t n, unsigned char out[16])
{
    Md5::digest(data, n, out);
}

// The digest of a slice of reference `id` from 1-based `start` over `span`
// bases: the reference bases of that span that were fetched, while the
// span held is the slice's. Zero for a multi-reference container.
void sliceMd5(cram_fd* fd, cram_container* c, cram_slice* s, int32 id, int32 start, int32 span)
{
    cram_container_enc* ce = c->enc;
    cram_slice_header* h = s->hdr;
    // Cleared first, so each early return below leaves a digest of zeros. The caller must still
    // hold the reference span, and codeSliceRecords therefore calls this before it releases its
    // own.
    std::memset(h->md5, 0, 16);
    if (CRAM_MAJOR_VERS(fd->version) == 1 || id < 0 || c->multi_seq || fd->no_ref || !ce->ref || id != ce->ref_id)
        return;
    int32 from = start - ce->ref_start;
    int32 last = std::min(start + span - 1, ce->ref_fetched_end);
    if (from < 0 || last < start)
        return;
    md5Of(ce->ref + from, static_cast<size_t>(last - start + 1), h->md5);
}

// Frees every record copy and the table of them, once all are coded.
void freeRecordCopies(cram_container_enc* ce)
{
    // The records lie inside the pieces, so freeing the table and the pieces covers them. Pieces
    // that freeEncodedCopies has freed are null entries by now, which free accepts.
    std::free(ce->bams);
    ce->bams = nullptr;
    ce->nbams = 0;
    for (unsigned char* p : ce->pieces)
        std::free(p);
    ce->pieces.clear();
    ce->piece_first.clear();
    ce->piece_used = ce->piece_size = ce->pieces_freed = 0;
}

// Frees the pieces whose records all come before record `next`, which are
// encoded already: a container then holds its copies and its slices'
// blocks together only for about a slice's worth of records.
void freeEncodedCopies(cram_container_enc* ce, int32 next)
{
    // A piece is done when the one after it starts at or before `next`. With pieces starting at
    // records 0, 400 and 900 and next at 500, only the first is freed. The last piece always
    // stays, because no later piece marks its end.
    while (ce->pieces_freed + 1 < ce->pieces.size() && ce->piece_first[ce->pieces_freed + 1] <= next) {
        std::free(ce->pieces[ce->pieces_freed]);
        ce->pieces[ce->pieces_freed++] = nullptr;
    }
}

}  // namespace

namespace {

// A reference's first start and last end among a slice's records.
struct Extent {
    // Unplaced records share one extent, with ref -1 and both positions 0.
    int32 ref;
    int32 first;
    int32 last;
};

void addExtent(std::vector<Extent>& extents, const cram_record* cr)
{
    int32 ref = cr->ref_id < 0 ? -1 : cr->ref_id;
    int32 first = ref < 0 ? 0 : cr->apos;
    // An end before the start is raised to the start, so an extent never runs backwards.
    int32 last = ref < 0 ? 0 : std::max(cr->aend, cr->apos);
    // Sorted records keep to one reference for long runs: the last extent
    // is nearly always the one.
    for (size_t k = extents.size(); k-- > 0;) {
        Extent& x = extents[k];
        if (x.ref == ref) {
            x.first = std::min(x.first, first);
            x.last = std::max(x.last, last);
            return;
        }
    }
    extents.push_back({ref, first, last});
}

// The slice keeps its extents (ids ascending, unplaced last) for the index
// entries of a multi-reference slice.
int storeExtents(cram_slice* s, std::vector<Extent>& extents)
{
    // Compared as unsigned, -1 becomes the largest value and sorts last: references 3, -1 and 0
    // end up as 0, 3 and -1.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return static_cast<uint32>(a.ref) < static_cast<uint32>(b.ref); });
    std::free(s->ref_extents);
    s->ref_extents = nullptr;
    s->num_ref_extents = 0;
    if (extents.empty())
        return 0;
    // Stored flat as triples of reference, first and last position. The count stays 0 until the
    // array is filled, so a failed allocation leaves no count without data.
    s->ref_extents = static_cast<int32*>(std::malloc(extents.size() * 3 * sizeof(int32)));
    if (!s->ref_extents)
        return -1;
    for (size_t k = 0; k < extents.size(); k++) {
        s->ref_extents[3 * k] = extents[k].ref;
        s->ref_extents[3 * k + 1] = extents[k].first;
        s->ref_extents[3 * k + 2] = extents[k].last;
    }
    s->num_ref_extents = static_cast<int32>(extents.size());
    return 0;
}

// Codes the records of the container's next slice (the first not coded
// yet): CRAM records, features, values counted, blocks filled; then frees
// its record copies. With `ownSpan` the slice fetches the reference span
// of its own records (and releases it at the end), else it uses the span
// the container holds. The slice's digest is taken while its span is held.
int codeSliceRecords(cram_fd* fd, cram_container* c, bool ownSpan)
{
    // slices_coded and recs_coded say where to go on and advance only at the very end, after
    // success. Slices are thus coded strictly in order, and each one's records follow directly on
    // those of the slice before.
    cram_container_enc* ce = c->enc;
    int32 i = ce->slices_coded;
    int32 rec = ce->recs_coded;
    cram_slice* s = c->slices[i];
    if (!s || cram_slice_enc_init(s) != 0)
        return -1;
    cram_slice_enc* e = s->enc;
    e->first_rec = rec;
    e->nrec = s->hdr->num_records;
    // The slice's count comes from the intake, so it is checked against the records really held
    // and the slice's limit before it is used to index ce->bams.
    if (e->nrec < 0 || rec + e->nrec > c->curr_c_rec || e->nrec > std::max(s->max_rec, 0)) {
        cram_report(fd, "Internal error: slice %d holds %d records\n", i, e->nrec);
        return -1;
    }
    try {
        // Sized once for the whole slice, so the vector does not move while process_one_read fills
        // its records through pointers.
        e->crecs.assign(static_cast<size_t>(e->nrec), cram_record());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int32 end = rec + e->nrec;
    if (ownSpan) {
        releaseRef(fd, c);
        if (cram_fetch_container_ref(fd, c, rec, end) != 0)
            return -1;
    }
    e->first_apos = INT32_MAX;
    e->last_aend = INT32_MIN;
    // The working blocks get their size at once from the records, so
    // they are not copied while they grow.
    uint64 names = 0, bases = 0, aux = 0;
    for (int32 j = 0; j < e->nrec; j++) {
        const BamRecord* b = ce->bams[rec + j];
        names += b->qnameLen;
        bases += static_cast<uint64>(std::max(b->seqLen, 0));
        aux += static_cast<uint64>(std::max(b->auxLen, 0));
    }
    if (cram_block_grow(s->work[SLICE_NAME_BLK], names + 1) != 0 ||
        cram_block_grow(s->work[SLICE_QUAL_BLK], bases + 1) != 0 ||
        cram_block_grow(s->work[SLICE_AUX_BLK], aux + 1) != 0)
        return -1;
    std::vector<Extent> extents;
    for (int32 j = 0; j < e->nrec; j++) {
        const BamRecord* b = ce->bams[rec + j];
        // In a multi-reference container the span follows the records. On references 0, 0, 1, 1 a
        // new span is fetched at the third record, covering the run that starts there. A run may
        // go on into later slices unless each slice fetches its own. Unplaced records leave the
        // held span alone.
        if (c->multi_seq && !fd->no_ref && b->tid >= 0 && b->tid != ce->ref_id) {
            releaseRef(fd, c);
            if (cram_fetch_container_ref(fd, c, rec + j, ownSpan ? end : c->curr_c_rec) != 0)
                return -1;
        }
        cram_record* cr = &e->crecs[static_cast<size_t>(j)];
        if (process_one_read(fd, c, s, cr, b, j) != 0)
            return -1;
        e->first_apos = std::min(e->first_apos, cr->apos);
        e->last_aend = std::max(e->last_aend, cr->aend);
        addExtent(extents, cr);
    }
    if (storeExtents(s, extents) != 0)
        return -1;
    // Without records the two extremes still hold their starting values, whose difference would
    // overflow in the span computed below.
    if (e->nrec == 0) {
        e->first_apos = e->last_aend = 0;
    }
    // Every quality value of the slice, from features and arrays, is in
    // its quality block: counted there at once.
    const cram_block* qblk = s->work[SLICE_QUAL_BLK];
    cram_stats_add_bytes(c->stats[DS_QS], qblk->data, qblk->byte);
    sliceMd5(fd, c, s, e->nrec ? e->crecs[0].ref_id : c->ref_seq_id, e->first_apos, e->last_aend - e->first_apos + 1);
    if (ownSpan)
        releaseRef(fd, c);
    // Mates are linked inside the slice only: its name maps are done.
    for (auto& map : e->pair)
        std::unordered_map<std::string_view, int32>().swap(map);
    cram_string_pool_free(e->names);
    e->names = nullptr;
    ce->slices_coded = i + 1;
    ce->recs_coded = end;
    freeEncodedCopies(ce, end);
    return 0;
}

// The steps build on each other: all records are coded and counted, the reference mode is settled,
// codecs are chosen, slices are encoded, then the compression header is built and the offsets
// computed. The caller, cram_encode_container, releases the reference span and sets the error
// flag.
int encodeContainer(cram_fd* fd, cram_container* c)
{
    cram_container_enc* ce = c->enc;
    const bool v1 = CRAM_MAJOR_VERS(fd->version) == 1;
    if (!ce->by_slice && ce->ref_id == -2 && cram_fetch_container_ref(fd, c, ce->recs_coded, c->curr_c_rec) != 0)
        return -1;

    // Records into their slices, where the writer did not code them yet.
    while (ce->slices_coded < c->curr_slice)
        if (codeSliceRecords(fd, c, ce->by_slice) != 0)
            return -1;
    // Every record must belong to a slice before the copies are freed; a record left over would be
    // dropped from the file without notice.
    if (ce->recs_coded != c->curr_c_rec) {
        cram_report(fd, "Internal error: %d records for %d in slices\n", c->curr_c_rec, ce->recs_coded);
        return -1;
    }
    freeRecordCopies(ce);

    // A container holding several references is coded as one, whatever
    // the intake decided.
    if (!v1 && !c->multi_seq) {
        // Called for the count of distinct values in nvals, read next; the returned encoding is
        // not used. More than one reference id turns the container into a multi-reference one, and
        // positions become absolute, since steps between different references would mean nothing.
        cram_stats_encoding(fd, c->stats[DS_RI]);
        if (c->stats[DS_RI]->nvals > 1) {
            c->multi_seq = 1;
            c->pos_sorted = 0;
            if (fd->verbose)
                std::fprintf(stderr, "Multi-ref container\n");
        }
    }
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = c->slices[i];
        cram_slice_enc* e = s->enc;
        if (c->multi_seq) {
            s->hdr->ref_seq_id = -2;
            s->hdr->ref_seq_start = 0;
            s->hdr->ref_seq_span = 0;
        } else {
            // The span counts both ends: a first start of 100 and a last end of 249 give 150.
            s->hdr->ref_seq_id = e->nrec ? e->crecs[0].ref_id : c->ref_seq_id;
            s->hdr->ref_seq_start = e->first_apos;
            s->hdr->ref_seq_span = e->last_aend - e->first_apos + 1;
        }
        s->hdr->num_records = e->nrec;
        // The digest was taken while the records were coded, perhaps before the container was
        // known to hold several references, so it is cleared here.
        if (c->multi_seq)
            std::memset(s->hdr->md5, 0, 16);
    }

    // Codecs, then each slice's blocks.
    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    freeCodecs(c->comp_hdr);
    if (chooseCodecs(fd, c) != 0) {
        cram_report(fd, "Failed to choose the codecs of a container\n");
        return -1;
    }
    for (int32 i = 0; i < c->curr_slice; i++)
        if (encodeSlice(fd, c, c->slices[i], i) != 0)
            return -1;

    // Container fields from the slices.
    if (c->multi_seq) {
        c->ref_seq_id = -2;
        c->ref_seq_start = 0;
        c->ref_seq_span = 0;
    } else if (c->curr_slice > 0) {
        cram_slice_header* h0 = c->slices[0]->hdr;
        c->ref_seq_id = h0->ref_seq_id;
        c->ref_seq_start = h0->ref_seq_start;
        // This end is exclusive and kept in 64 bits, as start plus span may pass the int32 range.
        // Slices of 100 + 150 and 200 + 100 give an end of 300 and a container span of 200.
        int64 end = static_cast<int64>(h0->ref_seq_start) + h0->ref_seq_span;
        for (int32 i = 1; i < c->curr_slice; i++) {
            cram_slice_header* h = c->slices[i]->hdr;
            end = std::max(end, static_cast<int64>(h->ref_seq_start) + h->ref_seq_span);
        }
        c->ref_seq_span = static_cast<int32>(end - c->ref_seq_start);
    }

    cram_compression_header* ch = c->comp_hdr;
    // The header repeats the container's range and record count, so it is filled only after all
    // slices are coded; 1.x writes these fields out.
    ch->ref_seq_id = c->ref_seq_id;
    ch->ref_seq_start = c->ref_seq_start;
    ch->ref_seq_span = c->ref_seq_span;
    ch->num_records = c->num_records;
    cram_free_block(c->comp_hdr_block);
    c->comp_hdr_block = cram_build_compression_header(fd, c, ch);
    if (!c->comp_hdr_block)
        return -1;

    std::free(c->landmark);
    // At least one entry is asked for, because calloc may return null for a size of zero and that
    // would be taken as a failure.
    c->landmark = static_cast<int32*>(std::calloc(static_cast<size_t>(std::max(c->curr_slice, 1)), sizeof(int32)));
    if (!c->landmark)
        return -1;
    c->num_landmarks = c->curr_slice;
    // Landmarks count from the start of the compression header block. With 500 bytes for that
    // block and a first slice of 40 header and 2000 data bytes, they are 500 and 2540. Written
    // sizes are used, so every block must have its final compressed size by now.
    int64 pos = cram_block_written_size(fd, c->comp_hdr_block);
    c->num_blocks = 1;
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = c->slices[i];
        c->landmark[i] = static_cast<int32>(pos);
        s->hdr_size = cram_block_written_size(fd, s->hdr_block);
        s->data_size = 0;
        for (int32 k = 0; k < s->hdr->num_blocks; k++)
            s->data_size += cram_block_written_size(fd, s->block[k]);
        pos += s->hdr_size + s->data_size;
        c->num_blocks += 1 + s->hdr->num_blocks;
    }
    // The sum is kept in 64 bits and checked here; the narrowed landmarks above count only when
    // the whole length fits.
    if (pos > INT32_MAX) {
        cram_report(fd, "Container too large: %lld bytes\n", static_cast<long long>(pos));
        return -1;
    }
    c->length = static_cast<int32>(pos);
    return 0;
}

}  // namespace

int cram_encode_container(cram_fd* fd, cram_container* c)
{
    if (cram_container_enc_init(c) != 0)
        return -1;
    int r = encodeContainer(fd, c);
    // The span goes back to the cache whatever happened: a failed
    // container is freed without the file object.
    releaseRef(fd, c);
    if (r != 0)
        __atomic_fetch_or(&fd->err, CRAM_ERR_OTHER, __ATOMIC_RELAXED);  // other encodings may run
    return r;
}

// Can be called again and again as slices close: it goes on from slices_coded and does nothing
// when no new slice is closed. Once by_slice is set it stays set, and the other reference paths
// follow it.
int cram_encode_closed_slices(cram_fd* fd, cram_container* c)
{
    if (cram_container_enc_init(c) != 0)
        return -1;
    cram_container_enc* ce = c->enc;
    if (ce->slices_coded == 0 && !ce->by_slice) {
        // An embedded reference is taken from the span the whole
        // container holds.
        if (fd->embed_ref)
            return 1;
        ce->by_slice = true;
    }
    if (!ce->by_slice)
        return 1;
    while (ce->slices_coded < c->curr_slice) {
        cram_slice* s = c->slices[ce->slices_coded];
        if (codeSliceRecords(fd, c, true) != 0) {
            __atomic_fetch_or(&fd->err, CRAM_ERR_OTHER, __ATOMIC_RELAXED);
            return -1;
        }
        // The blocks stay raw here, and encodeSlice seals them when it gathers them.
        if (fd->level == 0)
            continue;
        int r = 0;
        auto compress = [&](cram_block* b, int id) {
            if (!b)
                return;
            b->content_id = id;
            b->content_type = EXTERNAL;
            // Sealing has to come before compressPlanned, which skips a block whose uncompressed
            // size is 0. The letters block is not among those compressed, since codeRecords still
            // reads it when the container is finished.
            sealBlock(b);
            r |= compressPlanned(fd, c, b, id);
        };
        for (const auto& [work, id] : kFilledBlocks)
            compress(s->work[work], id);
        for (int id = 2; id <= 9; id++)
            compress(s->work[kAuxWorkBase + id], id);
        if (r) {
            __atomic_fetch_or(&fd->err, CRAM_ERR_OTHER, __ATOMIC_RELAXED);
            return -1;
        }
    }
    // With no slice open, every copy belongs to a coded record and all can go. Otherwise the open
    // slice's records are still needed, and only whole finished pieces have been freed.
    if (!c->slice)
        freeRecordCopies(ce);
    return 0;
}

void cram_release_encoder_state(cram_container* c)
{
    // Goes up to max_slice rather than curr_slice, so slices made beyond the current one are
    // covered too. Every freed pointer is set to null, which lets this be called a second time.
    for (int32 i = 0; c->slices && i < c->max_slice; i++) {
        cram_slice* s = c->slices[i];
        if (s) {
            cram_free_slice_enc(s->enc);
            s->enc = nullptr;
        }
    }
    for (cram_stats*& st : c->stats) {
        if (st)
            cram_stats_free(st);
        st = nullptr;
    }
    for (cram_metrics*& m : c->metrics) {
        cram_free_metrics(m);
        m = nullptr;
    }
    cram_free_container_enc(c->enc);
    c->enc = nullptr;
}

cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s)
{
    cram_slice_header* h = s->hdr;
    const int major = CRAM_MAJOR_VERS(fd->version);
    // Room for the worst case, at 5 bytes per ITF8 value and 9 for the LTF8 counter. Seven fixed
    // fields, the counter, one id fewer than num_blocks and the digest need at most 55 + 5 *
    // num_blocks bytes; the buffer has 72 + 5 * num_blocks. A new field must be added to this sum.
    std::vector<unsigned char> buf(static_cast<size_t>(16 + 5 * (8 + h->num_blocks)) + 16);
    unsigned char* cp = buf.data();
    cp += itf8_put(cp, h->ref_seq_id);
    cp += itf8_put(cp, h->ref_seq_start);
    cp += itf8_put(cp, h->ref_seq_span);
    cp += itf8_put(cp, h->num_records);
    // The counter is 32-bit in 2.x, 64-bit from 3.0 on and absent in 1.x. Both forms vary in
    // length, so a new counter value can change the header's size and with it the landmarks.
    if (major == 2)
        cp += itf8_put(cp, static_cast<int32>(h->record_counter));
    else if (major >= 3)
        cp += ltf8_put(cp, h->record_counter);
    cp += itf8_put(cp, h->num_blocks);
    cp += itf8_put(cp, h->num_content_ids);
    for (int32 i = 0; i < h->num_content_ids; i++)
        cp += itf8_put(cp, h->block_content_ids[i]);
    cp += itf8_put(cp, h->ref_base_id);
    if (major != 1) {
        std::memcpy(cp, h->md5, 16);
        cp += 16;
    }
    size_t n = static_cast<size_t>(cp - buf.data());
    cram_block* b = cram_new_block(MAPPED_SLICE, 0);
    if (!b || cram_block_append(b, buf.data(), n) != 0) {
        cram_free_block(b);
        return nullptr;
    }
    cram_block_fit(b);
    b->uncomp_size = b->comp_size = static_cast<int32>(n);
    return b;
}

namespace {

// Appends a map: its size (bytes plus the ITF8 size of the entry count),
// the entry count, the entries.
int appendMap(cram_block* out, const cram_block* entries, int32 n)
{
    // The stored size includes the entry count but not itself: 100 bytes of entries with a count
    // of 5 give a size of 101, followed by 5 and the entries.
    int32 size = static_cast<int32>(entries->byte) + itf8_size(n);
    if (itf8_append(out, size) < 0 || itf8_append(out, n) < 0)
        return -1;
    return cram_block_append(out, entries->data, entries->byte);
}

// The fixed tag encodings by type.
int appendTagEncoding(cram_fd* fd, cram_block* b, int32 key)
{
    // The key packs two letters and a type: NM with type C is 0x4E4D43. It is written as the
    // entry's key, and the encoding chosen by the type follows.
    int t = key & 0xff;
    char a = static_cast<char>(key >> 16), bb = static_cast<char>((key >> 8) & 0xff);
    static const unsigned char fixedLen[3][11] = {
        {0x04, 0x09, 0x03, 0x04, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01},
        {0x04, 0x09, 0x03, 0x04, 0x01, 0x02, 0x01, 0x00, 0x01, 0x01, 0x01},
        {0x04, 0x09, 0x03, 0x04, 0x01, 0x04, 0x01, 0x00, 0x01, 0x01, 0x01},
    };
    if (itf8_append(b, key) < 0)
        return -1;
    switch (t) {
    case 'A':
    case 'c':
    case 'C':
        return cram_block_append(b, fixedLen[0], 11);
    case 's':
    case 'S':
        return cram_block_append(b, fixedLen[1], 11);
    case 'i':
    case 'I':
    case 'f':
        return cram_block_append(b, fixedLen[2], 11);
    case 'B': {
        // FZ and ZM arrays are given block 6 and all other arrays block 1. The same id appears for
        // lengths and values, so both come from one block.
        bool fz = (a == 'F' && bb == 'Z') || (a == 'Z' && bb == 'M');
        unsigned char id = fz ? 6 : 1;
        unsigned char bytes[8] = {0x04, 0x06, 0x01, 0x01, id, 0x01, 0x01, id};
        return cram_block_append(b, bytes, 8);
    }
    case 'Z':
    case 'H': {
        if (CRAM_MAJOR_VERS(fd->version) == 1) {
            static const unsigned char v1[7] = {0x05, 0x05, 0x09, 0x01, 0x00, 0x00, 0x00};
            return cram_block_append(b, v1, 7);
        }
        // The id is asked of auxBlockOf rather than fixed here, so the header names the block
        // which that function assigns to the tag.
        uint8_t tag[3] = {static_cast<uint8_t>(a), static_cast<uint8_t>(bb), static_cast<uint8_t>(t)};
        unsigned char bytes[4] = {0x05, 0x02, 0x09, static_cast<unsigned char>(auxBlockOf(tag))};
        return cram_block_append(b, bytes, 4);
    }
    default:
        // One tag of an unknown type fails the compression header, and with it the container.
        cram_report(fd, "Unsupported SAM aux type '%c'\ntag %c%c\n", t, a, bb);
        return -1;
    }
}

}  // namespace

cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h)
{
    const int major = CRAM_MAJOR_VERS(fd->version);
    cram_block* out = cram_new_block(COMPRESSION_HEADER, 0);
    cram_block* map = cram_new_block(0, 0);
    bool ok = out && map;
    // Once something has failed, ok stays false and later puts do nothing, so the code below can
    // append freely and check once per map.
    auto put = [&](const void* p, size_t n) { ok = ok && cram_block_append(map, p, n) == 0; };
    auto putByte1 = [&](int v) {
        unsigned char ch = static_cast<unsigned char>(v);
        put(&ch, 1);
    };

    if (ok && major == 1) {
        ok = itf8_append(out, h->ref_seq_id) >= 0 && itf8_append(out, h->ref_seq_start) >= 0 &&
             itf8_append(out, h->ref_seq_span) >= 0 && itf8_append(out, h->num_records) >= 0 &&
             itf8_append(out, 0) >= 0;
    }

    // Preservation map.
    int32 n = 0;
    if (ok) {
        // n must match the entries really written, as appendMap stores it in front of them. It
        // reaches 4 in 1.x and 4 in later versions, or 5 there when RR is added.
        put("RN", 2);
        putByte1(1);
        n++;
        if (major == 1) {
            put("PI", 2);
            putByte1(0);
            put("UI", 2);
            putByte1(1);
            put("MI", 2);
            putByte1(1);
            n += 3;
        } else {
            static const char* matrix = "CGTNAGTNACTNACGNACGT";
            // Copies the twenty letters without the closing zero: the field is a plain table of
            // five rows of four, not a string.
            std::memcpy(h->substitution_matrix, matrix, 20);
            h->mapped_qs_included = h->unmapped_qs_included = 0;
            unsigned char sm[5];
            const char* order = "ACGTN";
            for (int r = 0; r < 5; r++) {
                // Each read base's place among the other four, in ACGTN order.
                int v = 0;
                // Each place takes two bits, the first letter in the highest. For the row of A,
                // the letters C, G, T, N have the places 0, 1, 2, 3, giving 0x1B.
                for (int k = 0; k < 4; k++) {
                    char base = matrix[4 * r + k];
                    int place = 0;
                    for (int o = 0; o < 5; o++) {
                        if (order[o] == order[r])
                            continue;
                        if (order[o] == base)
                            break;
                        place++;
                    }
                    v |= place << (6 - 2 * k);
                }
                sm[r] = static_cast<unsigned char>(v);
            }
            put("SM", 2);
            put(sm, 5);
            cram_block* td = c->enc->TD_blk;
            put("TD", 2);
            ok = ok && itf8_append(map, static_cast<int32>(td->byte)) >= 0;
            put(td->data, td->byte);
            put("AP", 2);
            // Tells the reader whether positions are steps or absolute values, so it has to be the
            // same flag that codeRecords followed.
            putByte1(c->pos_sorted ? 1 : 0);
            n += 3;
            if (fd->embed_ref || fd->no_ref) {
                // A zero here says that decoding does not need an outside reference: the bases are
                // embedded or no reference was used.
                put("RR", 2);
                putByte1(0);
                n++;
            }
        }
        ok = ok && appendMap(out, map, n) == 0;
    }

    // Data-series map.
    static const int order[] = {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_MF, DS_NS, DS_NP, DS_TS, DS_NF, DS_TC,
                                DS_TN, DS_TL, DS_FN, DS_FC, DS_FP, DS_BS, DS_IN, DS_DL, DS_BA, DS_BB, DS_MQ,
                                DS_RN, DS_QS, DS_QQ, DS_RI, DS_SC, DS_RS, DS_PD, DS_HC, DS_TM, DS_TV};
    if (ok) {
        // The scratch block is reused by setting its length back to 0; appendMap has already
        // copied the previous map out.
        map->byte = 0;
        n = 0;
        for (int ds : order) {
            cram_codec* codec = h->codecs[ds];
            // A series without a codec had no values and gets no entry, so n counts stored codecs
            // rather than the length of the list.
            if (!codec)
                continue;
            if (codec->store(codec, map, cram_ds_name(ds), fd->version) < 0) {
                ok = false;
                break;
            }
            n++;
        }
        ok = ok && appendMap(out, map, n) == 0;
    }

    // Tag map.
    if (ok) {
        map->byte = 0;
        n = 0;
        for (int32 key : c->enc->tags_used) {
            if (appendTagEncoding(fd, map, key) != 0) {
                ok = false;
                break;
            }
            n++;
        }
        ok = ok && appendMap(out, map, n) == 0;
    }
    // The scratch map is freed on both paths, while `out` passes to the caller only on success.
    cram_free_block(map);
    if (!ok) {
        cram_free_block(out);
        return nullptr;
    }
    cram_block_fit(out);
    out->uncomp_size = out->comp_size = static_cast<int32>(out->byte);
    if (fd->verbose)
        std::fprintf(stderr, "Wrote compression block header in %d bytes\n", out->uncomp_size);
    return out;
}
