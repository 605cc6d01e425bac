#ifndef READDATA_CRAM_CRAM_CONTAINER_H
#define READDATA_CRAM_CRAM_CONTAINER_H

// The frame of a CRAM file: the 26-byte file definition, container headers
// (with their CRC-32 from CRAM 3.0 on) and the end-of-file container. A
// container header says how many bytes of blocks follow, which reference
// span and records they hold, and where each slice starts (landmarks,
// counted from the end of the header). Readers check every field against
// the stream and the header's own sizes before they allocate; failures
// raise the file object's error flags and leave the cause as the layer's
// last report.

#include <cstddef>
#include <cstdio>

#include "base/types.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_structs.h"

struct cram_sam_header;

struct cram_file_def {
    char magic[4];
    unsigned char major_version;
    unsigned char minor_version;
    char file_id[20];
};

// Alignment start of the EOF container: "EOF" as a 24-bit number.
constexpr int32 CRAM_EOF_START = 4542278;

struct cram_stats;

// Block slots of a container's method choice: one per content id a writer
// uses (0..46).
constexpr int CRAM_BLOCK_SLOTS = 47;

// A container in memory: its header fields, and what reading or writing it
// holds (compression header, slices, statistics of the writer).
struct cram_container {
    int32 length;  // bytes of the container's blocks
    int32 ref_seq_id;
    int32 ref_seq_start;
    int32 ref_seq_span;
    int32 num_records;
    int64 record_counter;
    int64 num_bases;
    int32 num_blocks;
    int32 num_landmarks;
    int32* landmark;  // malloc'd, num_landmarks entries
    int64 file_pos;   // of the container's first byte, when read
    int64 offset;     // bytes of the header: slice i starts at file_pos + offset + landmark[i]
    uint32 crc32;
    int multi_seq;  // written as reference -2, start 0, span 0

    cram_compression_header* comp_hdr;
    cram_block* comp_hdr_block;

    // Slice capacity: the landmarks when read, the slices per container
    // when written; and the slices begun (when reading, the 1-based number
    // of the slice loaded).
    int32 max_slice;
    int32 curr_slice;
    int32 max_rec;        // records per slice (when read: of the loaded slice)
    int32 curr_rec;       // next record of the current slice
    int32 max_c_rec;      // record capacity: records per slice x slices
    int32 curr_c_rec;     // records held
    int32 slice_rec;      // index where the current slice's records begin
    int32 curr_ref;       // reference of the records being added; -2 until the first
    cram_slice** slices;  // max_slice entries when written; null when read
    cram_slice* slice;    // the current slice

    int pos_sorted;
    int32 max_apos;
    int32 last_pos;

    // Writing: the value statistics of every data series and the method
    // choice of every block slot.
    cram_stats* stats[DS_END];
    cram_metrics* metrics[CRAM_BLOCK_SLOTS];

    // Reading: records of the container handed out, skipped or dropped.
    int64 records_done;
    // Writing: the encoder's state (record copies, tag dictionary, tag set,
    // reference span; cram_encode.h); freed with the container.
    struct cram_container_enc* enc;
};

// Frees a container's encoder state (cram_encode.cpp); nothing for null.
void cram_free_container_enc(struct cram_container_enc* e);

// Reads and checks the file definition: "CRAM", a major version 1 to 3 (3.x
// only as 3.0). Fills *def and sets fd->version; 0, or -1 with flag 4 (short
// read) or 2 (bad magic or version).
int cram_read_file_def(cram_fd* fd, cram_file_def* def);
// Writes the definition with the file's version bytes; 0 or -1.
int cram_write_file_def(cram_fd* fd, const cram_file_def* def);

// Reads the next container header. Null at the end of the file (fd->eof
// then 1 or 2, no error flag) or on failure (flag 4, or 0x10).
cram_container* cram_read_container(cram_fd* fd);
// The header in the file's layout, with the 3.x CRC-32 (stored in c->crc32);
// the bytes written to `out` (room for 45 + 5 per landmark), or -1.
int cram_encode_container_header(cram_fd* fd, cram_container* c, unsigned char* out);
// Writes the header in one write; 0 or -1 (flag 4).
int cram_write_container_header(cram_fd* fd, cram_container* c);
// A container for writing: `nrec` records per slice, `nslice` slices, a new
// compression header, statistics and metrics. Null when memory runs out.
cram_container* cram_new_container(int nrec, int nslice);
// Frees the container with everything it holds: landmarks, compression
// header and block, its slices (or the current slice when it has no
// array), statistics and metrics.
void cram_free_container(cram_container* c);

// Writes the header, the compression header block and, for each slice
// begun, its header block and data blocks; flushes. 0 or -1.
int cram_write_container(cram_fd* fd, cram_container* c);
// The first half of joining parts: writes only the data blocks of each
// slice begun, keeps each slice's data size and releases its data (the
// slice, its header and header block stay); flushes. 0 or -1.
int cram_write_container_blocks(cram_fd* fd, cram_container* c);
// The second half: writes the header, the compression header block and for
// each slice its header block followed by its data, copied from `src`
// (first skipping skips[i] bytes there when `skips` is given). 0 or -1.
int cram_copy_container(cram_fd* fd, cram_container* c, const int64* skips, FILE* src);
// The bytes a block takes in the file: its header, its stored data and,
// for 3.x, its CRC-32.
int64 cram_block_written_size(cram_fd* fd, const cram_block* b);
// Copies exactly n bytes from `src` to `dst` in pieces of 16,384; 0 or -1.
int cram_copy_bytes(FILE* src, FILE* dst, int64 n);

// ---- Slices.

// A slice for writing: a header of `content_type`, room for `nrec` records
// and the six working blocks. Null when memory runs out.
cram_slice* cram_new_slice(int content_type, int nrec);
void cram_free_slice(cram_slice* s);
// Releases a slice's data blocks and working blocks but keeps the slice,
// its header and its header block (after cram_write_container_blocks).
void cram_free_slice_data(cram_slice* s);
// Reads the next slice: its header block (which must be a slice header:
// "Unexpected block of type %s\n" otherwise), its header, and the data
// blocks it lists, with the table of EXTERNAL blocks by content id when
// every id is in 0..1023. Null on failure, with flag 4 (or 0x10).
cram_slice* cram_read_slice(cram_fd* fd);

// The SAM header: for 1.x a 4-byte length and the text; from 2.0 on a
// container whose first block holds a 4-byte length and the text. Reads
// check the stated length against the block before copying; null on any
// failure (flag 4, or the parser's report for a malformed line).
cram_sam_header* cram_read_sam_header(cram_fd* fd);
// Writes the file definition (when not yet written) and the header: a
// read group "UNKNOWN" added for 1.x, the text rebuilt, then the 1.x form,
// the 2.x container with 10,000 zero bytes after the text, or the 3.x
// container (compressed unless the level is 0) with a padding block of
// half the header block, at most 10,000 bytes. 0 or -1.
int cram_write_sam_header(cram_fd* fd, cram_sam_header* h);

// The end-of-file container of the version: 38 bytes for 3.x, 30 for 2.x,
// none (size 0) for 1.x, whose layout has no such container.
const unsigned char* cram_eof_container(int version, size_t* size);
int cram_write_eof_container(cram_fd* fd);

#endif
