#ifndef READDATA_CRAM_CRAM_FILE_H
#define READDATA_CRAM_CRAM_FILE_H

// The CRAM file object `cram_fd` as a whole: opening a file for reading
// (file definition and SAM header consumed, the reference list made from
// its @SQ lines) or writing, the options by code, the lookup tables the
// record coders use, reference spans through the file's provider, building
// a BAM record from decoded fields, seeking, read statistics, and closing
// with the end-of-file container. One thread uses a file object at a time;
// a reopened file for another thread links its statistics to the first.
// Failures return -1 or null and keep the cause in the object's error flags
// and its last report.

#include <cstdarg>
#include <cstdio>

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

struct BamRecord;

// Option codes of cram_set_option, with the value each takes.
enum cram_option {
    CRAM_OPT_DECODE_MD = 0,             // int
    CRAM_OPT_PREFIX = 1,                // const char*
    CRAM_OPT_VERBOSITY = 2,             // int
    CRAM_OPT_SEQS_PER_SLICE = 3,        // int
    CRAM_OPT_SLICES_PER_CONTAINER = 4,  // int
    CRAM_OPT_RANGE = 5,                 // int refid, int start, int end (1-based)
    CRAM_OPT_VERSION = 6,               // const char* "%d.%d"
    CRAM_OPT_EMBED_REF = 7,             // int
    CRAM_OPT_IGNORE_MD5 = 8,            // int
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,  // int
    CRAM_OPT_NO_REF = 11,               // int
    CRAM_OPT_USE_BZIP2 = 12,            // int
    CRAM_OPT_USE_LZMA = 16,             // int
    CRAM_OPT_USE_RANS = 17,             // int
    CRAM_OPT_IGNORE_CRC32 = 101,        // int
    CRAM_OPT_COMPRESSION_LEVEL = 102,   // int
};

// Opens `path` with `mode` ("r" or "w", a 'b' or 'c' second letter opens the
// stream in binary mode, a digit anywhere sets the compression level); "-"
// for writing is standard output. Null on failure.
cram_fd* cram_open(const char* path, const char* mode);
// The same over an open stream, which the object then owns.
cram_fd* cram_open_stream(FILE* fp, const char* path, const char* mode);

int cram_set_option(cram_fd* fd, int code, ...);
int cram_set_option_list(cram_fd* fd, int code, va_list args);

// Replaces the SAM header (the object takes it over) and remakes the
// reference list from its @SQ lines. 0 or -1.
int cram_set_header(cram_fd* fd, cram_sam_header* h);
// Gives the reference list its provider (a CramRef); none is allowed.
void cram_set_ref_provider(cram_fd* fd, void* provider);

// The bases of reference `id` from `start` to `end` (1-based, inclusive)
// through `provider`, else the reference list's; null for an id outside the
// list or when the provider fails. Every non-null result goes back through
// cram_release_ref.
char* cram_get_ref(cram_fd* fd, void* provider, int id, int start, int end);
int cram_release_ref(cram_fd* fd, void* provider, char* bases);

// Fills `b` from decoded fields, with `extra` bytes reserved after the
// qualities for the caller's tags: 1-based start and mate start, `end` the
// 1-based inclusive alignment end, bases as letters, qualities or null
// (then 0xFF each). The record's buffer grows to a power of two. 0, or -1
// when the buffer cannot grow or a field does not fit the record (a name
// longer than 254 bytes, more than 65,535 CIGAR operations, negative
// lengths).
int cram_build_bam_record(BamRecord* b, int extra, const char* name, int name_len, int flag, int refid, int start,
                          int end, int mapq, int ncigar, const uint32* cigar, int mate_refid, int mate_start, int tlen,
                          int len, const char* seq, const char* qual);

// Seeks the stream; a forward relative seek that the stream refuses reads
// the bytes instead. Clears the range-done flag. 0 or -1.
int cram_seek(cram_fd* fd, int64 offset, int whence);

void cram_stat_add(cram_fd* fd, int counter, int64 amount);

// A writer writes its end-of-file container; then the stream is closed,
// everything freed, and a reader's statistics go to the file it was
// reopened from, or, under `cram_dumpstat`, to standard error. A failed
// write or close returns -1 (a failed write keeps the object for its
// caller to close again).
int cram_close(cram_fd* fd);

#endif
