// The CRAM record stream: containers and their compression headers read
// in turn, each slice decoded when its turn comes and its records handed
// out one by one (as BamRecords too), restricted to a range when one is
// set; positioning on a slice of a container, and restarting a loaded slice
// for a new range. Slices are decoded in cram_decode_slice.cpp. See
// cram_decode.h.

#include "readdata/cram/cram_decode.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/endian.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode_internal.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"

using namespace cramdec;

namespace {

// Frees the container's current slice; its decoded buffers wait in the
// file object for the next slice.
void retireSlice(cram_fd* fd, cram_container* c)
{
    cram_slice* s = c->slice;
    // The buffers move to the file object only when its spare place is empty and they are freed by
    // this module's own freeDecoded. Clearing s->decoded keeps cram_free_slice from releasing what
    // fd now owns.
    if (s && s->decoded && s->free_decoded == freeDecoded && !fd->spare_decoded) {
        fd->spare_decoded = s->decoded;
        fd->free_spare_decoded = freeDecoded;
        s->decoded = nullptr;
    }
    cram_free_slice(s);
    c->slice = nullptr;
}

// Discards the current slice and books its undelivered records. A decoded slice of 100 records
// with next at 30 adds 70 to both counters; a slice not yet decoded has no list to measure, so its
// header's count is used.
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

// The slice goes first, because dropSlice still books its records on the container. fd->ctr is
// cleared before the release, so the file object does not point at a freed container.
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
    // The block belongs to nobody else yet, so this path must free it.
    if (b->content_type != COMPRESSION_HEADER) {
        cram_report(fd, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        fd->err |= CRAM_ERR_IO;
        cram_free_block(b);
        return false;
    }
    // From here the container holds the block, and the failures below return without freeing it.
    c->comp_hdr_block = b;
    c->comp_hdr = cram_parse_compression_header(fd, b);
    if (!c->comp_hdr) {
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    // curr_slice is the number of the next slice to read; the stream lets the container go once it
    // reaches max_slice.
    c->max_slice = c->num_landmarks;
    c->curr_slice = 0;
    // Slices start at their landmarks, inside the container's blocks.
    if (c->num_records > 0 && c->num_landmarks == 0) {
        cram_report(fd, "Container of %d records without slices\n", c->num_records);
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    // toSlice adds a landmark to the container's position without checking it again, so each must
    // lie in 0..length-1 here.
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
    // With the container at 1000, offset 30 and landmark 200, the slice starts at byte 1230.
    int64 want = c->file_pos + c->offset + c->landmark[i];
    int64 at = std::ftell(fd->fp);
    // A stream that cannot tell reads on: its slices follow each other.
    if (at == want || at < 0)
        return true;
    // A target ahead is reached by a relative move, 230 bytes when the stream is at 1000 and wants
    // 1230. Only a target behind needs the absolute fseek below.
    if (at >= 0 && want > at)
        return cram_seek(fd, want - at, SEEK_CUR) == 0;
    if (std::fseek(fd->fp, static_cast<long>(want), SEEK_SET) != 0) {
        fd->err |= CRAM_ERR_IO;
        return false;
    }
    return true;
}

// The message is emptied first, so that text found after a failure is known to come from this
// decode and is kept instead of the general one. The slice is not freed on failure; both callers
// do that.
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

// The move is relative, so it lands on the next container only while the stream stands right
// behind this one's header, before any of its blocks is read.
bool seekOver(cram_fd* fd, cram_container* c)
{
    return cram_seek(fd, c->length, SEEK_CUR) == 0;
}

}  // namespace

// Each pass of the loop does one step: hand out a record of the loaded slice, or retire the slice,
// drop a used-up container, and then open the next container or load the next slice. A used-up
// slice is retired on the call after its last record, which keeps the returned pointer usable
// until then.
cram_record* cram_next_record(cram_fd* fd)
{
    // Taken once at entry and fixed for the whole call. Without an open container the stream is
    // still searching for the range and may pass over earlier containers; with one, a container on
    // another reference ends the range.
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
                    // Records before the range count as done though they are not handed out. With
                    // a range on reference 2 from 500, a record on reference 1 is passed over, and
                    // so is one on reference 2 ending at 480.
                    if ((r->ref_id >= 0 && r->ref_id < fd->range_refid) || r->aend < fd->range_start) {
                        fd->stats.skipped++;
                        c->records_done++;
                        d->next++;
                        continue;
                    }
                    // This relies on records being sorted by position: the first one past the
                    // range ends the stream. A record starting exactly at range_end is still
                    // delivered. Since next has not moved, dropSlice counts this record among the
                    // dropped.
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
        // Set once a container beyond the range was met. That container's header is already
        // consumed, so later calls must stop here instead of reading on from the middle of it.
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
                // The skip has to come before the drop, since seekOver reads the length from the
                // container freed here.
                dropContainer(fd);
                if (!moved)
                    return nullptr;
                continue;
            }
            // A reference id of -2 marks a container of several references, whose header cannot
            // place it; its records are tested one by one instead.
            if (ranged && c->ref_seq_id != -2) {
                // Start plus span is one past the last base: start 1000 with span 500 covers
                // 1000..1499, so it lies before a range from 1500 but not before one from 1499.
                // The sum is made in 64 bits so that it cannot overflow.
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
            // The next pass finds the container open with curr_slice 0 and loads its first slice.
            continue;
        }
        // The next slice of the container.
        if (!toSlice(fd, c, c->curr_slice))
            return nullptr;
        cram_slice* s = cram_read_slice(fd);
        if (!s)
            return nullptr;
        // Advanced before the range test and the decoding, so a slice that is passed over or fails
        // is not read again.
        c->curr_slice++;
        c->slice = s;
        s->last_apos = s->hdr->ref_seq_start;
        // The slice header alone can rule the slice out, which saves decoding it. dropSlice then
        // books the header's record count.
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
            // Freed directly, so its records are not counted as dropped; the pointer is cleared
            // because the container stays open.
            cram_free_slice(s);
            c->slice = nullptr;
            return nullptr;
        }
    }
}

// The slice must be decoded and the index must lie within its records; neither is checked. The
// name, read group and CIGAR are settled first because their sizes go to the builder, and the tags
// are written behind the built record in the order stored tags, RG, CG.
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
        // Both mates must get the same name, so the later one takes the number of the earlier.
        // With record_counter 1000, records 3 and 7 that are mates both end in ":1004".
        int64 j = r.mate_line >= 0 && r.mate_line < index ? r.mate_line : index;
        nameLen = std::snprintf(generated, sizeof(generated), "%s:%lld", fd->prefix.c_str(),
                                static_cast<long long>(s->hdr->record_counter + j + 1));
        // BAM keeps the name length in one byte that includes the closing NUL, which leaves 254
        // characters. snprintf returns the full length wanted, so a name cut off by the buffer is
        // refused here too.
        if (nameLen < 0 || nameLen > 254) {
            cram_report(fd, "Generated read name too long for record %d\n", index);
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        name = generated;
    }
    int32 nrg = fd->header ? static_cast<int32>(fd->header->rg.size()) : 0;
    // -1 means no read group. Without a header nrg is 0 and only -1 passes.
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
    // The upper bound keeps the tag size 8 + 4 * ncigar within an int. 70,000 operations take
    // 280,008 bytes.
    const bool longCigar = r.ncigar > 0xffff && r.ncigar < (1 << 28);
    uint32 placeholder[2];
    if (longCigar) {
        uint32 query = 0, reference = 0;
        for (int32 k = 0; k < r.ncigar; k++) {
            const int op = cigarOpOf(ops[k]);
            query += consumesRead(op) ? cigarLenOf(ops[k]) : 0;
            reference += consumesRef(op) ? cigarLenOf(ops[k]) : 0;
        }
        // The soft clip matches the read length and the skip keeps the reference span. Operations
        // 5S90M10D3I would give 98S100N.
        placeholder[0] = makeCigarWord(CIGAR_SOFT, query);
        placeholder[1] = makeCigarWord(CIGAR_SKIP, reference);
    }
    // RG takes two tag letters, the type, the text and a NUL, so a four-letter id needs 8 bytes.
    // CG takes two letters, two type letters and a 4-byte count before its 4-byte items. The sum
    // must equal what is written below.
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
    // Asked for only after the build, as the tags begin behind the name, CIGAR, bases and
    // qualities, whose sizes vary by record.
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
    // Checked last, when the tags have been filled in. A refused record stays in *bp for the
    // caller to reuse or free.
    if (const char* problem = b->validate()) {
        cram_report(fd, "Invalid CRAM record %.*s: %s\n", nameLen, name, problem);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return extra;
}

// On success the record's slice is still the open container's slice, so the pointer's distance
// from the start of recs gives its index. The stream has already moved past the record, so after a
// failed conversion the next call goes on with the following one.
int cram_next_bam_record(cram_fd* fd, BamRecord** b)
{
    cram_record* r = cram_next_record(fd);
    if (!r)
        return -1;
    cram_slice* s = fd->ctr->slice;
    int index = static_cast<int>(r - s->decoded->recs.data());
    return cram_record_to_bam(fd, s, index, b);
}

// Does the least work that gets there: rewinds the slice if it is the one loaded, reads another
// slice if the container is the open one, and otherwise opens the container at the offset.
int cram_seek_to_slice(cram_fd* fd, int64 offset, int slice, int is_byte_offset)
{
    fd->message.clear();
    // Needs a container whose landmarks are loaded. With landmarks 0, 5000 and 9800, byte offset
    // 5000 gives slice 1, while 5001 is refused. A plain slice number is checked here only for
    // being negative; the upper limit is tested further down.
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
    // A container without a parsed compression header cannot decode slices, so it is reopened even
    // at the same offset.
    if (c && c->file_pos == offset && c->comp_hdr) {
        if (!toNumber(c, &n))
            return -1;
        // curr_slice is one past the loaded slice, hence the minus one.
        if (c->slice && c->slice->decoded && c->curr_slice - 1 == n) {
            fd->stats.rewind_slices++;
            // Records already passed will be handed out again, so they are taken off the count: 40
            // of them lower it by 40.
            c->records_done -= c->slice->decoded->next;
            c->slice->decoded->next = 0;
            fd->range_done = 0;
            return 0;
        }
        // Reached only after the slice number was resolved, so an offset matching no landmark
        // leaves the loaded slice in place.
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
        // Attached to the file object first, so that dropContainer can release it if the header or
        // the slice number fails.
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
    // The slice is attached only once decoded; until then this function owns it and frees it on
    // failure.
    c->slice = s;
    // Leaves the state as if the stream had just loaded slice n, so reading continues with n + 1.
    c->curr_slice = n + 1;
    c->max_rec = s->hdr->num_records;
    s->last_apos = s->hdr->ref_seq_start;
    fd->range_done = 0;
    fd->eof = 0;
    return 0;
}

// The stream is not moved. The next read expects a container header wherever it stands, and a set
// range is searched for afresh.
void cram_drop_container(cram_fd* fd)
{
    dropContainer(fd);
}

// Without a decoded slice the range is left as it was. Otherwise the new range stays set even when
// 0 is returned, and the caller has to position the file itself.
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
    // A slice starting at 1000 with span 500 is restarted for 1499 but not for 1500.
    if (h->ref_seq_id != refid || start < h->ref_seq_start || int64(start) >= int64(h->ref_seq_start) + h->ref_seq_span)
        return 0;
    fd->stats.rewind_slices++;
    c->records_done -= c->slice->decoded->next;
    // Delivery starts over from the slice's first record; cram_next_record then skips those that
    // end before the new start.
    c->slice->decoded->next = 0;
    return 1;
}
