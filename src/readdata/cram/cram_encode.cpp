// The CRAM encoder's intake: records copied into the file's open container,
// slices and containers cut by the file's limits, and the calls that flush,
// close and renumber containers. Record encoding is in
// cram_encode_record.cpp, container encoding in cram_encode_container.cpp.
// See cram_encode.h.

#include "readdata/cram/cram_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Closes the current slice: provisional header values and one more slice
// begun.
void closeSlice(cram_container* c)
{
    cram_slice* s = c->slice;
    if (!s)
        return;
    // In curr_ref, -2 means no reference noted yet, but in a slice header it means several. The
    // last record's reference is put in its place before the header is filled.
    if (c->curr_ref == -2 && c->curr_c_rec > 0)
        c->curr_ref = c->enc->bams[c->curr_c_rec - 1]->tid;
    if (c->multi_seq) {
        s->hdr->ref_seq_id = -2;
        s->hdr->ref_seq_start = 0;
        s->hdr->ref_seq_span = 0;
    } else {
        s->hdr->ref_seq_id = c->curr_ref;
    }
    s->hdr->num_records = c->curr_rec;
    // The container takes its reference and start from its first slice.
    if (c->curr_slice == 0) {
        c->ref_seq_id = s->hdr->ref_seq_id;
        c->ref_seq_start = s->hdr->ref_seq_start;
    }
    // There is always a free entry here, because cram_put_record flushes the container as soon as
    // the last one is used.
    c->slices[c->curr_slice++] = s;
    c->slice = nullptr;
}

// A copy of `b` in the container's record pieces; null when memory runs
// out.
BamRecord* copyRecord(cram_container_enc* ce, const BamRecord* b, int32 index)
{
    // Slices are coded as they fill, so a few pieces hold a slice's copies.
    constexpr size_t kPiece = 1 << 20;
    // Record and data share one stretch, both rounded up to 16 bytes so that the next record
    // starts aligned: 100 data bytes take 112.
    const size_t head = (sizeof(BamRecord) + 15) & ~static_cast<size_t>(15);
    const size_t need = head + ((static_cast<size_t>(std::max(b->dataLen, 0)) + 15) & ~static_cast<size_t>(15));
    // A record that does not fit starts a new piece, and the rest of the old one stays unused.
    // Pieces are never resized, so pointers to earlier copies remain valid. A record larger than a
    // piece gets one of its own size.
    if (ce->pieces.empty() || ce->piece_used + need > ce->piece_size) {
        size_t size = std::max(kPiece, need);
        unsigned char* p = static_cast<unsigned char*>(std::malloc(size));
        if (!p)
            return nullptr;
        try {
            ce->pieces.push_back(p);
            ce->piece_first.push_back(index);
        } catch (const std::bad_alloc&) {
            // If the second push failed, the first is undone: both vectors must keep one entry per
            // piece, and the piece is about to be freed.
            if (ce->pieces.size() > ce->piece_first.size())
                ce->pieces.pop_back();
            std::free(p);
            return nullptr;
        }
        ce->piece_used = 0;
        ce->piece_size = size;
    }
    unsigned char* at = ce->pieces.back() + ce->piece_used;
    ce->piece_used += need;
    BamRecord* r = reinterpret_cast<BamRecord*>(at);
    *r = *b;
    // The struct copy still points at the caller's data; this turns it to the bytes behind the
    // struct.
    r->data = at + head;
    r->capacity = std::max(b->dataLen, 0);
    if (b->dataLen > 0)
        std::memcpy(r->data, b->data, static_cast<size_t>(b->dataLen));
    return r;
}

cram_container* newContainer(cram_fd* fd)
{
    cram_container* c = cram_new_container(fd->reads_per_slice, fd->slices_per_container);
    if (!c || cram_container_enc_init(c) != 0) {
        cram_free_container(c);
        return nullptr;
    }
    // The count of records put before this container, which is the number of its first record.
    c->record_counter = fd->record_counter;
    return c;
}

}  // namespace

// Closes the open slice, then encodes and writes the container. It does not free it: that is left
// to the caller, on success and on failure.
int cram_flush_container(cram_fd* fd, cram_container* c)
{
    if (c->slice)
        closeSlice(c);
    if (cram_refetch_container_ref(fd, c, 0, 1) != 0 || cram_encode_container(fd, c) != 0)
        return -1;
    return cram_write_container(fd, c);
}

// Hands the open container over without encoding it. The file no longer refers to it, so the
// caller must free it; null if none was open.
cram_container* cram_close_container(cram_fd* fd)
{
    cram_container* c = fd->ctr;
    fd->ctr = nullptr;
    if (c && c->slice)
        closeSlice(c);
    return c;
}

int cram_flush(cram_fd* fd)
{
    cram_container* c = fd->ctr;
    if (!c)
        return 0;
    // Detached before anything can fail, so the file never keeps a pointer to the container freed
    // below. One without records is freed unwritten.
    fd->ctr = nullptr;
    int r = c->curr_c_rec > 0 ? cram_flush_container(fd, c) : 0;
    cram_free_container(c);
    return r;
}

// Copies one record into the open container, first cutting the slice or flushing the container if
// the record does not belong there. On -1 the container is freed and the file has none open, so
// the records it held are lost.
int cram_put_record(cram_fd* fd, const BamRecord* b)
{
    cram_container* c = fd->ctr;
    if (!c) {
        if (!(c = fd->ctr = newContainer(fd)))
            return -1;
        // A fresh container: the slice run before it does not count.
        fd->last_slice = 0;
    }
    const bool v1 = CRAM_MAJOR_VERS(fd->version) == 1;
    // A cut is considered when no slice is open, when it is full, or when the reference changes.
    if (!c->slice || c->curr_rec == c->max_rec || (b->tid != c->curr_ref && c->curr_ref >= -1)) {
        // Taken now because both values are overwritten below. Their difference is the length of
        // the run on one reference: 40 records held with the run begun at 30 makes 10.
        const int32 heldBefore = c->curr_rec, runStart = c->slice_rec;
        // A quarter of a slice plus 9: with 10000 reads per slice, runs of up to 2509 records
        // count as small. With the setting at -1, two small runs in a row switch to
        // multi-reference slices.
        int32 small = fd->reads_per_slice / 4 + 9;
        bool multi = false;
        // Multi-reference slices are a 2.x/3.x feature: 1.x cannot code a
        // record's reference.
        if (!v1 && fd->multi_seq == -1 && c->curr_rec <= small && fd->last_slice > 0 && fd->last_slice <= small &&
            !fd->embed_ref) {
            multi = true;
            if (fd->verbose && !c->multi_seq)
                std::fprintf(stderr, "Multi-ref enabled for this container\n");
        } else if (!v1 && fd->multi_seq == 1) {
            multi = true;
        }
        // Once multi-reference slices are on, a change of reference alone leaves the open slice as
        // it is, and only the run bookkeeping below is done.
        if (v1 || c->curr_rec == c->max_rec || fd->multi_seq != 1 || !c->slice) {
            if (c->slice) {
                closeSlice(c);
                // A container outside multi-reference mode holds one reference, so a new one
                // flushes it even when slices are left.
                if (c->curr_slice == c->max_slice || (b->tid != c->curr_ref && !c->multi_seq)) {
                    if (fd->verbose)
                        std::fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start,
                                     c->enc->last_base);
                    fd->ctr = nullptr;
                    int r = cram_flush_container(fd, c);
                    cram_free_container(c);
                    if (r != 0)
                        return -1;
                    if (!(c = fd->ctr = newContainer(fd)))
                        return -1;
                    c->curr_ref = b->tid;
                }
            }
            c->slice = cram_new_slice(MAPPED_SLICE, fd->reads_per_slice);
            if (!c->slice) {
                cram_free_container(c);
                fd->ctr = nullptr;
                return -1;
            }
            cram_slice_header* h = c->slice->hdr;
            h->ref_seq_id = c->multi_seq || multi ? -2 : b->tid;
            // Record positions count from 0 and CRAM's from 1, so a read at 99 starts the slice at
            // 100.
            h->ref_seq_start = c->multi_seq || multi ? 0 : b->pos + 1;
            c->slice->last_apos = c->multi_seq || multi ? 1 : b->pos + 1;
            c->curr_rec = 0;
        }
        if (multi) {
            // Set on the file, so later containers use multi-reference slices as well.
            fd->multi_seq = 1;
            c->multi_seq = 1;
            // Positions start over with each reference, so a mixed slice cannot be taken as sorted
            // by position.
            c->pos_sorted = 0;
        }
        fd->last_slice = heldBefore - runStart;
        c->slice_rec = c->curr_rec;
        c->curr_ref = b->tid;
    }

    cram_container_enc* ce = c->enc;
    // The pointer table starts at no less than 1024 entries when it first grows and then doubles,
    // 1024 to 2048, but not beyond max_c_rec.
    if (c->curr_c_rec >= ce->nbams) {
        // Grown as records come (a container may hold a few: one per small
        // contig), up to the container's capacity.
        const int32 room = std::min(c->max_c_rec, std::max(1024, 2 * ce->nbams));
        void* grown = std::realloc(ce->bams, static_cast<size_t>(room) * sizeof(BamRecord*));
        if (!grown || room <= c->curr_c_rec) {
            cram_free_container(c);
            fd->ctr = nullptr;
            return -1;
        }
        ce->bams = static_cast<BamRecord**>(grown);
        ce->nbams = room;
    }
    BamRecord* copy = copyRecord(ce, b, c->curr_c_rec);
    if (!copy) {
        cram_free_container(c);
        fd->ctr = nullptr;
        return -1;
    }
    // The container refers to its own copy, since records are encoded later and the caller may
    // reuse its record.
    ce->bams[c->curr_c_rec] = copy;
    c->curr_rec++;
    c->curr_c_rec++;
    fd->record_counter++;
    return 0;
}

// Gives an already encoded container new record numbers, continuing from the file's counter, which
// moves on past its records. Only the slice headers are encoded again. The number in them has a
// variable length, so their size may change, and the slice offsets and container length are
// corrected to match.
int cram_renumber_container(cram_fd* fd, cram_container* c)
{
    if (c->curr_slice > c->num_landmarks)
        return -1;
    c->record_counter = fd->record_counter;
    int64 growth = 0;
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = c->slices[i];
        // Shifted only by the growth of the slices before it, so this must come before the slice's
        // own growth is added. If two headers grow by 1 and 2 bytes, the offsets move by 0 and 1
        // and the container length by 3.
        c->landmark[i] = static_cast<int32>(c->landmark[i] + growth);
        s->hdr->record_counter = fd->record_counter;
        fd->record_counter += s->hdr->num_records;
        // Measured while the old header block still exists; a slice without one counts as 0.
        int64 before = s->hdr_block ? cram_block_written_size(fd, s->hdr_block) : 0;
        cram_free_block(s->hdr_block);
        s->hdr_block = cram_encode_slice_header(fd, s);
        if (!s->hdr_block)
            return -1;
        s->hdr_size = cram_block_written_size(fd, s->hdr_block);
        growth += s->hdr_size - before;
    }
    c->length = static_cast<int32>(c->length + growth);
    return 0;
}
