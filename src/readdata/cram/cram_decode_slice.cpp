// Decoding a slice: its blocks uncompressed, its reference fetched (or
// the embedded one taken) and its digest checked, then every record's data
// series in their fixed order, its tags, and the mates resolved inside the
// slice. A mapped record's read features are walked in
// cram_decode_features.cpp. See cram_decode.h.

#include "readdata/cram/cram_decode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/md5.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_decode_internal.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramref.h"

using namespace cramdec;

namespace {

// Empty decoded buffers for a slice: the spare ones when the file object
// has them, else new ones; null when memory runs out.
cram_decoded* takeDecoded(cram_fd* fd)
{
    // The spare is detached from the file object first, so one slice at a time owns it. Clearing
    // the vectors keeps their capacity, which is what makes reuse cheaper than new buffers.
    cram_decoded* d = fd->spare_decoded;
    if (d) {
        fd->spare_decoded = nullptr;
        d->recs.clear();
        d->seqs.clear();
        d->quals.clear();
        d->cigar.clear();
        // The two blocks are emptied by rewinding their write position; the codecs append from
        // there again.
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
    // One of the blocks may exist while the other does not, so the half-built object goes through
    // freeDecoded like a complete one.
    if (!d->names || !d->aux) {
        freeDecoded(d);
        return nullptr;
    }
    return d;
}

// The template length writers leave out for mates in one slice: from the
// leftmost start to the rightmost end of the two, positive for the read
// that starts first (the first read on a tie); 0 on other contigs or with
// an unmapped read. (Peers write pairs whose mates extend past each other
// this way, not by their 5' ends.)
int32 templateLength(const cram_record& first, const cram_record& second)
{
    // 0x4 is the unmapped flag, tested on both reads at once.
    if (first.ref_id != second.ref_id || ((first.flags | second.flags) & 0x4))
        return 0;
    int64 left = std::min(first.apos, second.apos);
    int64 right = std::max(first.aend, second.aend);
    // Worked in 64 bits and capped, so that the negated value always fits too. With the first read
    // at 100..149 and the second at 200..249 the span is 249 - 100 + 1 = 150: the result is 150,
    // or -150 if the first read is the one at 200.
    int64 t = std::min<int64>(right - left + 1, INT32_MAX);
    return static_cast<int32>(first.apos <= second.apos ? t : -t);
}

// Decodes one slice; every failure stops it at once with the format
// error flag (or the memory flag) raised.
class SliceDecoder : public SliceState {
public:
    using SliceState::SliceState;
    // Covers the early returns of run(), which leave the fetched window held. After a successful
    // run the window is already reset and this does nothing.
    ~SliceDecoder() { releaseRef(&sliceRef); }

    // Returns 0 when every record is decoded, or -1 with an error flag raised on the file.
    int run();

private:
    bool prepareReference();
    bool checkMd5();
    bool decodeTags(cram_record& r, bool* hasMD, bool* hasNM);
    bool decodeRecord(cram_record& r);
    void resolveMates();
};

}  // namespace

namespace cramdec {

void freeDecoded(cram_decoded* d)
{
    if (!d)
        return;
    cram_free_block(d->names);
    cram_free_block(d->aux);
    delete d;
}

}  // namespace cramdec

// Fills *w with the bases from..to of contig id, cutting `to` at the contig's end. The id is used
// as an index unchecked, so callers must have held it to the reference list. On failure the bases
// stay unset, though id and limit are already written.
bool SliceState::fetchWindow(Window* w, int32 id, int64 from, int64 to)
{
    const char* name = fd->refs->ref_id()[static_cast<size_t>(id)].name.c_str();
    w->id = id;
    w->limit = cram_provider_contig_length(fd->refs->provider, name);
    // A contig of negative length counts as empty: `to` then drops to 0 or less, and the range
    // test below refuses any start.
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
bool SliceState::widen(Window* w, int64 from, int64 to)
{
    if (w->bases && from >= w->start && to <= w->end)
        return true;
    // An embedded window has `fetched` false and ends here: its bases belong to a slice block and
    // nothing lies beyond them. For a cached one the contig's end is the limit, and going past it
    // is an error, not a cut.
    if (!w->fetched || from < 1 || to > w->limit)
        return false;
    Window wider;
    // The new window is the union of old and wanted ranges: 100..200 asked for 150..260 becomes
    // 100..260. It is fetched before the old one is released, so a failed fetch leaves the old
    // window usable.
    if (!fetchWindow(&wider, w->id, std::min<int64>(from, w->start), std::max<int64>(to, w->end)))
        return false;
    // From here the old bases are given back. A pointer into them taken before the call must be
    // read anew from the window.
    releaseRef(w);
    *w = wider;
    return true;
}

// Points `ref` at sliceRef when the slice lies on one reference and its bases can be had. It stays
// null, with success returned, for negative ids (unmapped or multi-reference slices) and when the
// file is read without a reference; decodeRecord picks its filler base by that.
bool SliceDecoder::prepareReference()
{
    cram_slice_header* sh_ = s->hdr;
    if (sh_->ref_seq_id < 0)
        return true;
    if (!fd->refs || sh_->ref_seq_id >= static_cast<int32>(fd->refs->ref_id().size()))
        return failWith("Slice reference id %d is not in the header\n", sh_->ref_seq_id);
    int64 start = sh_->ref_seq_start;
    // Start 100 with span 50 ends at 149. A span of 0 gives an end one before the start, which the
    // max() in the fetch below turns into a request for one base.
    int64 end = start + int64(sh_->ref_seq_span) - 1;
    if (sh_->ref_base_id >= 0) {
        // The id table is consulted only for ids below 1024; for larger ids, or when the entry is
        // empty, the slice's blocks are searched one by one.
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
        // The window ends at whichever comes first, the slice's span or the last byte of the
        // block: start 100 with a 30-byte block ends at 129 even if the span says more. Without
        // this, bases would be read past the block.
        sliceRef.end = static_cast<int32>(std::min<int64>(end, start + b->uncomp_size - 1));
        sliceRef.limit = sliceRef.end;
        sliceRef.id = sh_->ref_seq_id;
        ref = &sliceRef;
        return true;
    }
    if (fd->no_ref)
        return true;
    // fetchWindow refuses positions below 1, so the start is raised for the fetch alone. The
    // header keeps its own value, and checkMd5 handles the difference.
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

// Compares the digest of the reference bases under the slice with the one in its header. Nothing
// is compared for major version 1, for slices without a single reference, or when the file object
// says to ignore digests.
bool SliceDecoder::checkMd5()
{
    cram_slice_header* sh_ = s->hdr;
    if (major < 2 || sh_->ref_seq_id < 0 || fd->ignore_md5)
        return true;
    static const unsigned char zero[16] = {};
    if (std::memcmp(sh_->md5, zero, 16) == 0)
        return true;
    unsigned char digest[16] = {};
    // Set only once bases were hashed. With `ref` null it stays false, and the slice ends in the
    // mismatch report below.
    bool have = false;
    if (ref) {
        // How far into the window the slice begins. It is negative when prepareReference raised
        // the start: header start 0 against window start 1 gives -1, which is warned about and
        // taken as 0.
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
        // Holds the hashed range inside the window and turns a negative span into an empty range.
        // A span of 100 over a window of 80 bases hashes 80.
        len = std::max<int64>(0, std::min(len, avail - offset));
        Md5::digest(ref->bases + offset, static_cast<size_t>(len), digest);
        have = true;
    }
    if (have && std::memcmp(digest, sh_->md5, 16) == 0)
        return true;
    char want[33], got[33];
    Md5::hex(sh_->md5, want);
    Md5::hex(digest, got);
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
    // A flag of its own, so that a caller can tell a reference that does not match from a damaged
    // file.
    return fail(CRAM_ERR_REFERENCE);
}

// Appends the record's tags to the slice's shared aux block, each as two name letters, the type
// byte and the value, and notes where they begin and how long they are. The two flags are only
// ever set to true, so the caller must start them at false; decodeFeatures receives them.
bool SliceDecoder::decodeTags(cram_record& r, bool* hasMD, bool* hasNM)
{
    // The cast holds because the record before ended this function with the block's size checked
    // against INT32_MAX.
    r.aux = static_cast<int32>(d->aux->byte);
    r.ntags = 0;
    auto readTag = [&](int c1, int c2, int type) -> bool {
        // NM of type C packs to 0x4E4D43. The table is indexed by the two letters alone, so the
        // chain is searched by the whole key: one tag may have a separate codec for each of its
        // types.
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
        // The output argument is the block itself under a char* cast, as in decodeName: the codec
        // appends the value after the three bytes just written.
        if (m->codec->decode(s, m->codec, core, reinterpret_cast<char*>(d->aux), &count) != 0)
            return failWith("Failed to decode tag %c%c:%c in record %d\n", c1, c2, type, index);
        if (c1 == 'M' && c2 == 'D')
            *hasMD = true;
        if (c1 == 'N' && c2 == 'M')
            *hasNM = true;
        r.ntags++;
        return true;
    };
    // Version 1 stores a tag count and then each tag's packed id in the record. Later versions
    // store one index into the compression header's table of tag lines, shared by records with the
    // same set of tags.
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
        // A line is a run of three-byte entries ended by a zero byte: NMCMDZ yields NM of type C,
        // then MD of type Z.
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

// Fills one record from the data series. Each codec continues where the last read left its block,
// so the order of the reads is part of the format: a value skipped, added or moved would shift all
// that follow.
bool SliceDecoder::decodeRecord(cram_record& r)
{
    cram_slice_header* sh_ = s->hdr;
    int32 bf = 0;
    if (!decodeInt(DS_BF, &bf))
        return false;
    // The unsigned cast makes a negative value large, so one test holds the index into
    // bam_flag_swap to 0..4095.
    if (static_cast<uint32>(bf) > 4095)
        return failWith("Bad flag %d in record %d\n", bf, index);
    r.flags = fd->bam_flag_swap[bf];
    if (!decodeInt(DS_CF, &r.cram_flags))
        return false;
    if (major == 1)
        r.cram_flags &= 0xff;
    r.ref_id = sh_->ref_seq_id;
    // Only a multi-reference slice (-2) stores a reference per record. In version 1 the -2 is kept
    // as it is and fails the range check below.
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
    // With delta coding the value is the distance from the previous record's position: 1000
    // followed by a delta of 25 gives 1025. The first record counts from the start run() put into
    // last_apos.
    int64 apos = h->AP_delta ? int64(s->last_apos) + ap : ap;
    // The upper bound leaves room for the longest read, so a position plus a read length still
    // fits 32 bits.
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
    // When names are not kept for all records, only detached ones carry theirs, and it is then
    // read after the mate flags instead.
    if (h->read_names_included && !decodeName(r))
        return false;

    // Defaults for a record without mate data. The unset template length is what later tells
    // resolveMates to compute one.
    r.mate_pos = 0;
    r.mate_line = -1;
    r.mate_ref_id = -1;
    r.mate_flags = 0;
    r.tlen = kTlenNotSet;
    // A detached record carries its mate's fields itself. One with its mate further down in this
    // slice stores only the distance to it, and resolveMates copies the rest.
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
        // A stored value equal to the marker would otherwise be taken for "not set" and replaced.
        if (r.tlen == kTlenNotSet)
            r.tlen = 0;
    } else if (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
        int32 nf = 0;
        if (!decodeInt(DS_NF, &nf))
            return false;
        // The distance counts the records in between: record 3 with 0 points at record 4. A
        // negative result becomes -1, no mate; an oversized one is capped and caught by the range
        // check in resolveMates.
        int64 line = int64(index) + 1 + nf;
        r.mate_line = line < 0 ? -1 : static_cast<int32>(std::min<int64>(line, INT32_MAX));
    }

    bool hasMD = false, hasNM = false;
    if (!decodeTags(r, &hasMD, &hasNM))
        return false;

    // Offsets into the shared buffers are kept as 32-bit values, so their total must not outgrow
    // that.
    if (d->seqs.size() + static_cast<size_t>(r.len) > static_cast<size_t>(INT32_MAX))
        return failWith("Bases of the slice too large\n");
    // Offsets rather than pointers, because the buffers move as later records make them grow.
    r.seq = static_cast<int32>(d->seqs.size());
    r.qual = static_cast<int32>(d->quals.size());
    d->seqs.resize(d->seqs.size() + static_cast<size_t>(r.len), ref ? 'N' : '=');
    d->quals.resize(d->quals.size() + static_cast<size_t>(r.len));

    // An unmapped read has no CIGAR and covers no reference, so its end is its start. Its bases
    // are stored whole instead of as features.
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
        // Without stored qualities each base gets 30.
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

// Runs after all records are decoded, since a mate usually lies further down. Records with a mate
// line take the mate's position and flags from that record; the others rely on the mate flags they
// stored. Afterwards no template length is left unset.
void SliceDecoder::resolveMates()
{
    int32 n = static_cast<int32>(d->recs.size());
    for (int32 i = 0; i < n; i++) {
        cram_record& r = d->recs[static_cast<size_t>(i)];
        int32 m = r.mate_line;
        if (m >= 0) {
            // A bad mate line is reported but does not fail the slice: the record keeps its
            // default mate fields and gets template length 0.
            if (m >= n) {
                cram_report(fd, "Mate line out of bounds: %d vs [0, %d]\n", m, n - 1);
                std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", m, n - 1);
            } else {
                cram_record& mate = d->recs[static_cast<size_t>(m)];
                if (r.tlen == kTlenNotSet) {
                    // Links the mate back, so that the loop passes through this same branch when
                    // it reaches it. A mate that already points at another record is left as it
                    // is.
                    if (mate.mate_line == -1)
                        mate.mate_line = i;
                    // 0x80 marks the second read of a pair. The sign depends on which read counts
                    // as first, so the pair is put in order before the length is computed; both
                    // reads get it here, and the mate is not computed again.
                    cram_record* first = (r.flags & 0x80) ? &mate : &r;
                    cram_record* second = first == &r ? &mate : &r;
                    int32 t = templateLength(*first, *second);
                    first->tlen = t;
                    second->tlen = -t;
                }
                r.mate_pos = mate.apos;
                r.mate_ref_id = mate.ref_id;
                r.flags |= 0x1;
                // An unmapped mate sets 0x8 and clears the template length; a mate on the reverse
                // strand sets 0x20 below.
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
            // Mate flag 1 means the mate is on the reverse strand: 0x21 is paired (0x1) plus mate
            // reversed (0x20). Mate flag 2 means the mate is unmapped.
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

// The order of steps matters: blocks are uncompressed before their sizes or data are used, buffers
// exist before records are read, and the reference is checked before any base depends on it. Mates
// come last.
int SliceDecoder::run()
{
    cram_slice_header* hdr = s->hdr;
    // The comma form, used throughout this function, raises the flag and then returns -1.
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

    // A slice decoded before gives up its old buffers, or they would be lost when the pointer is
    // replaced.
    if (s->decoded && s->free_decoded)
        s->free_decoded(s->decoded);
    // The slice owns the buffers from this point, so the failures below leave them in place for
    // its free_decoded to release.
    s->decoded = d = takeDecoded(fd);
    s->free_decoded = freeDecoded;
    if (!d)
        return fail(CRAM_ERR_MEMORY), -1;
    // Records are never more than the core bits and the blocks can hold;
    // one bit each is a safe floor for a count from the file.
    int64 bytes = 0;
    for (int i = 0; i < hdr->num_blocks; i++)
        bytes += s->block[i]->uncomp_size;
    // 100 bytes of uncompressed blocks allow at most 816 records. The 16 on top admits a few
    // records even when the blocks are empty.
    if (hdr->num_records > 8 * bytes + 16)
        return failWith("Record count %d beyond the slice's data\n", hdr->num_records), -1;
    try {
        // Sized once and never grown again, so references to records stay valid while they are
        // decoded and paired.
        d->recs.resize(static_cast<size_t>(hdr->num_records));
    } catch (const std::bad_alloc&) {
        return fail(CRAM_ERR_MEMORY), -1;
    }

    if (!prepareReference() || !checkMd5())
        return -1;
    s->last_apos = hdr->ref_seq_start;
    try {
        // The loop counter is a member because the decoding calls use it, for their messages and
        // as the base of the mate distance.
        for (index = 0; index < hdr->num_records; index++)
            if (!decodeRecord(d->recs[static_cast<size_t>(index)]))
                return -1;
    } catch (const std::bad_alloc&) {
        // The growing buffers of bases, qualities and the like may throw from any depth of the
        // record decoding; this one place turns that into the memory flag.
        return fail(CRAM_ERR_MEMORY), -1;
    }
    resolveMates();
    releaseRef(&sliceRef);
    // It would otherwise still point at the window just released.
    ref = nullptr;
    fd->stats.slices++;
    fd->stats.reads += hdr->num_records;
    return 0;
}

// Uncompresses the blocks that need it and sets every block's read position to its start, bit 7
// being the first bit of a byte to be read. Decoding must start from this state.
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

// Returns 0 or -1. The decoder object lives for this call only and lets go of its reference on
// return; the decoded records stay with the slice, where cram_slice_records finds them.
int cram_decode_slice_records(cram_fd* fd, cram_container* c, cram_slice* s, cram_sam_header* h)
{
    if (!c || !c->comp_hdr || !s || !s->hdr) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    SliceDecoder dec(fd, c, s, h);
    return dec.run();
}

// The records still belong to the slice, so the pointer must not be freed by the caller or used
// after the slice is gone.
cram_decoded* cram_slice_records(cram_slice* s)
{
    return s ? s->decoded : nullptr;
}
