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

#include "base/types.h"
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

// A container header in memory, as far as the frame goes.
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
};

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
void cram_free_container(cram_container* c);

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

// The end-of-file container of the version: 38 bytes for 3.x, 30 for the
// others.
const unsigned char* cram_eof_container(int version, size_t* size);
int cram_write_eof_container(cram_fd* fd);

#endif
