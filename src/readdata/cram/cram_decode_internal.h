#ifndef READDATA_CRAM_CRAM_DECODE_INTERNAL_H
#define READDATA_CRAM_CRAM_DECODE_INTERNAL_H

// What the sources of the CRAM decoder share, private to this folder
// (callers use cram_decode.h): the state of the slice being decoded and the
// bounds values from the file are held to. cram_decode_slice.cpp decodes a
// slice's records (data series, tags, mates, the reference and its digest);
// cram_decode_features.cpp walks a mapped record's read features into its
// bases, qualities, CIGAR and generated MD and NM; cram_decode.cpp is the
// record stream over containers and slices. Each keeps its own code
// file-local (the slice decoder, the feature walk), so that what one file
// calls once is still folded into its caller.

#include <climits>
#include <cstdio>
#include <vector>

#include "base/types.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"

namespace cramdec {

// A read longer than this cannot come from a real file; a value from a
// damaged one must not make the slice allocate it.
constexpr int32 kMaxReadLength = 1 << 28;
// How far features of a record without stored bases may reach, and the
// longest run one of them may write when the record's length is shorter
// (its bases go to scratch that is kept for the slice).
constexpr int64 kNoSeqReach = 1 << 24;
constexpr int kNoSeqRun = 1 << 16;
// The "not set" template length while mates are resolved.
constexpr int32 kTlenNotSet = INT32_MIN;

// Frees a slice's decoded buffers (the slice's free_decoded).
void freeDecoded(cram_decoded* d);

// One slice being decoded: the file, its compression header and SAM header,
// the slice and its decoded buffers, the record at hand, the reference
// windows, and the calls that decode one value of a data series. The slice
// decoder derives from it; the feature walk of a mapped record fills it.
// Every failure stops the slice at once with the format error flag (or the
// memory flag) raised.
struct SliceState {
    SliceState(cram_fd* fd, cram_container* c, cram_slice* s, cram_sam_header* sh)
        : fd(fd), h(c->comp_hdr), s(s), sh(sh), major(CRAM_MAJOR_VERS(fd->version))
    {}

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

    bool fetchWindow(Window* w, int32 id, int64 from, int64 to);
    bool widen(Window* w, int64 from, int64 to);
    void releaseRef(Window* w)
    {
        if (w->fetched && w->bases)
            cram_release_ref(fd, nullptr, w->bases);
        *w = Window();
    }
    // The read features of mapped record r (cram_decode_features.cpp).
    bool decodeFeatures(cram_record& r, bool hasMD, bool hasNM);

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

}  // namespace cramdec

#endif
