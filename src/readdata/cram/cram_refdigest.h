#ifndef READDATA_CRAM_CRAM_REFDIGEST_H
#define READDATA_CRAM_CRAM_REFDIGEST_H

// Reference digests for the @SQ lines of a CRAM header, and the one
// process-wide mutex every CRAM file object carries. cram_add_ref_md5 gives
// every @SQ line without M5 the MD5 of its contig's bases (as the reference
// cache hands them out: upper case, no line ends) in lower-case hex. The
// work is spread over 16 threads of a private task pool, each reading its
// share of the contigs in 4,194,304-base pieces through its own clone of
// the file's reference cache, so a thread holds at most one piece. Lines
// that carry M5 keep it, even a wrong one.

#include "readdata/cram/cram_structs.h"

struct cram_sam_header;

// 0, or -1 when a contig is missing from the reference list, its bases
// cannot be read (the layer's last report says why) or the header cannot
// take the tag. The calling thread waits for all 16 threads.
int cram_add_ref_md5(cram_fd* fd, cram_sam_header* h);

// The process-wide mutex (a std::mutex) that file objects point to. It
// lives as long as the process; cram_mutex_free does nothing.
void* cram_mutex_get();
void cram_mutex_lock(void* m);
void cram_mutex_unlock(void* m);
void cram_mutex_free(void* m);

#endif
