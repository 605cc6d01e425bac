#ifndef READDATA_CRAM_CRAM_DECODE_H
#define READDATA_CRAM_CRAM_DECODE_H

// Reading CRAM records: a slice is decoded whole into `cram_record`s (data
// series in their fixed order, tags, read features rebuilt against the
// reference with generated MD and NM, mates resolved inside the slice), and
// the record stream walks containers and slices, decodes each slice when
// its turn comes and hands its records out one by one, restricted to a
// range when one is set, as `BamRecord`s. The file object can also be
// positioned on a given slice of a given container (index entries) and a
// loaded slice restarted for a new range.
//
// Every value from the file is bounded before use: lengths, positions,
// feature offsets, mate lines, tag lines and reference offsets against the
// record, the slice's buffers and the fetched reference. A slice that fails
// anywhere raises the format error flag, so the stream ends with an error,
// never with a clean end of data. One thread uses a file object at a time.

#include <vector>

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

struct BamRecord;
struct cram_container;
struct cram_compression_header;
struct cram_sam_header;

// One decoded record; offsets point into the slice's buffers.
struct cram_record {
    int32 ref_id;      // -1 none
    int32 flags;       // BAM flag
    int32 cram_flags;  // "CF"
    int32 len;         // read length
    int32 apos;        // 1-based alignment start
    int32 rg;          // read group index, -1 none
    int32 name;        // offset in the name buffer
    int32 name_len;    // 0: no stored name
    int32 mate_line;   // index of the mate in the slice, -1 none
    int32 mate_ref_id;
    int32 mate_pos;  // 1-based, 0 none
    int32 tlen;
    int32 ntags;
    int32 aux;       // offset of the tag bytes
    int32 aux_size;  // tag bytes, generated MD and NM included
    int32 seq;       // offset of the bases (len bytes)
    int32 qual;      // offset of the qualities (len bytes, raw Phred)
    int32 cigar;     // first operation in the slice's CIGAR array
    int32 ncigar;
    int32 aend;  // 1-based last reference base covered
    int32 mqual;
    int32 mate_flags;  // "MF"
};

// CRAM flags of a record.
enum cram_record_flag {
    CRAM_FLAG_PRESERVE_QUAL_SCORES = 1,
    CRAM_FLAG_DETACHED = 2,
    CRAM_FLAG_MATE_DOWNSTREAM = 4,
    CRAM_FLAG_NO_SEQ = 8,
};

// What decoding a slice leaves with it: the records, the buffers they
// point into, and the next record the stream hands out.
struct cram_decoded {
    std::vector<cram_record> recs;
    cram_block* names = nullptr;  // codecs append to blocks
    cram_block* aux = nullptr;
    std::vector<char> seqs;
    std::vector<char> quals;
    std::vector<uint32> cigar;  // length << 4 | operation
    int32 next = 0;
    int64 features = 0;
};

// Uncompresses every block of the slice in place; 0 or -1.
int cram_prepare_slice_blocks(cram_fd* fd, cram_compression_header* h, cram_slice* s);

// Decodes every record of the slice (the container gives the compression
// header, the file's SAM header the read groups and reference lengths).
// 0, or -1 with the format error flag (or the memory flag) raised.
int cram_decode_slice_records(cram_fd* fd, cram_container* c, cram_slice* s, cram_sam_header* h);

// The decoded records of a slice, or null before it was decoded.
cram_decoded* cram_slice_records(cram_slice* s);

// The next record of the file, or null at the end of the data, at the end
// of the range, or on failure (then the error flags are set). Valid until
// the next call.
cram_record* cram_next_record(cram_fd* fd);

// The next record as a BamRecord (*b is made on first use and reused).
// 0 or more on success, -1 at the end or on failure (error flags set).
int cram_next_bam_record(cram_fd* fd, BamRecord** b);

// Converts record `index` of the decoded slice into *b; the tag bytes
// written after the qualities, or -1 (format error: a read group beyond
// the header's, a record the builder or the record checks refuse).
int cram_record_to_bam(cram_fd* fd, cram_slice* s, int index, BamRecord** b);

// Positions the file on a slice of the container at `offset`: `slice` is a
// byte offset within the container equal to one of its landmarks when
// `is_byte_offset`, else a slice number. The slice is read and decoded and
// its records come next. 0 or -1.
int cram_seek_to_slice(cram_fd* fd, int64 offset, int slice, int is_byte_offset);

// With a slice loaded: sets the range to `refid` from `start` (1-based) on
// and, when the slice covers that start, restarts its records and returns
// 1; else 0.
int cram_set_range_in_slice(cram_fd* fd, int refid, int start);

#endif
