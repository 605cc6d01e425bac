#ifndef READDATA_CRAM_CRAM_DECODE_H
#define READDATA_CRAM_CRAM_DECODE_H

// Reading CRAM records: a slice is decoded whole into `cram_record`s (data
// series in their fixed order, tags, read features rebuilt against the
// reference with generated MD and NM, mates resolved inside the slice), and
// the record stream walks containers and slices, decodes each slice when
// its turn comes and hands its records out one by one, restricted to a
// range when one is set, as `BamRecord`s. The file object can also be
// positioned on a given slice of a given container (index entries) and a
// loaded slice restarted for a new range. Decoded records are
// `cram_record`s (cram_record.h) without the encoder-only fields; a record
// without a stored name has `name_len` 0.
//
// Every value from the file is bounded before use: lengths, positions,
// feature offsets, mate lines, tag lines and reference offsets against the
// record, the slice's buffers and the fetched reference. A slice that fails
// anywhere raises the format error flag, so the stream ends with an error,
// never with a clean end of data. One thread uses a file object at a time.

#include <vector>

#include "base/types.h"
#include "readdata/cram/cram_record.h"
#include "readdata/cram/cram_structs.h"

struct BamRecord;
struct cram_container;
struct cram_compression_header;
struct cram_sam_header;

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

// Forgets the open container: its undelivered records count as dropped.
void cram_drop_container(cram_fd* fd);

// With a slice loaded: sets the range to `refid` from `start` (1-based) on
// and, when the slice covers that start, restarts its records and returns
// 1; else 0.
int cram_set_range_in_slice(cram_fd* fd, int refid, int start);

#endif
