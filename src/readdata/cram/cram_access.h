#ifndef READDATA_CRAM_CRAM_ACCESS_H
#define READDATA_CRAM_CRAM_ACCESS_H

// The narrow door through which the CRAM classes (input handle, index,
// writers) reach the codec layer's file object: opening and reopening for
// another thread, options by name, the error bits as one text, headers to
// and from BamHeader, records, positioning by slice or index entry, and the
// .crai table. Positions are 0-based here and 1-based below; a range on
// contig -1 means no range. One file object belongs to one thread at a
// time; a .crai table handed to several is only read.

#include <string>

#include "base/types.h"
#include "readdata/cram/cram_index.h"

struct BamHeader;
struct BamRecord;
struct cram_container;
struct cram_fd;
struct cram_sam_header;
class CramRef;

// Null on failure, with the cause in `why` when given: the system's text,
// an unsupported version, or the part of the file's start that is damaged.
cram_fd* cram_fd_open(const char* path, const char* mode, std::string* why = nullptr);
// A second reader of the file `fd` reads, for another thread: positioned
// reads at its own offset through a 4 MiB buffer, the file definition and
// SAM header read again, the .crai table shared, the read options copied,
// its statistics added to `fd`'s at close. Null when the file is not a
// regular file or cannot be read.
cram_fd* cram_fd_reopen(cram_fd* fd, const char* path);
int cram_fd_close(cram_fd* fd);

int cram_fd_error_flags(const cram_fd* fd);
// The first of: strerror of the saved error number (or "corrupted or
// truncated file") for an I/O or format error, "corrupted or invalid
// header", "lib error", "out of memory", "usage error", "cram error"; with
// no bit set the saved error number's text, else "cram read error" or
// "cram write error" by the object's mode.
std::string cram_fd_error_text(const cram_fd* fd);

// The option code of a name ("decode_md" ... "compression_level"), -1 for
// any other.
int cram_fd_option_code(const char* name);
// Sets an option by name with the value its code takes (int, text, or the
// three ints of "range"); -1 for an unknown name, without touching `fd`.
// Setting "range" also moves the file to the range's first slice through
// its .crai table, when it has one.
int cram_fd_set_option(cram_fd* fd, const char* name, ...);
// Range on `refid` from 0-based `start` to `end`; refid -1 clears it.
void cram_fd_set_range(cram_fd* fd, int refid, int start, int end);
// 1 when the loaded slice covers 0-based `start` of `refid` and was
// restarted from its first record, else 0.
int cram_fd_range_in_slice(cram_fd* fd, int refid, int start);

cram_sam_header* cram_fd_header(cram_fd* fd);
cram_sam_header* cram_fd_read_header(cram_fd* fd);
int cram_fd_write_header(cram_fd* fd, cram_sam_header* h);
int cram_fd_set_header(cram_fd* fd, cram_sam_header* h);
// A new BamHeader (calloc'd, as dupBamHeader makes them) with the @SQ
// names and lengths and the text; null when memory runs out.
BamHeader* cram_header_to_bam(const cram_sam_header* h);
// The model of a BamHeader's text; null when a line is malformed.
cram_sam_header* cram_header_from_bam(const BamHeader* h);
void cram_header_free(cram_sam_header* h);

// The next record of the file within its range into *b; -1 at the end or
// on failure (error bits set).
int cram_fd_get_record(cram_fd* fd, BamRecord** b);

int64 cram_fd_tell(cram_fd* fd);
int cram_fd_seek_to_slice(cram_fd* fd, int64 container_offset, int slice, int by_offset);
int cram_fd_seek_to_entry(cram_fd* fd, const cram_index_entry* e);
// Lends `fd` a .crai table for range positioning.
void cram_fd_set_index(cram_fd* fd, cram_index_entry* table, int count);
int cram_fd_load_index(cram_index_entry** table, int* count, const char* path, std::string* why = nullptr);
void cram_fd_free_index(cram_index_entry* table, int count);
cram_index_entry* cram_fd_query_index(cram_index_entry* table, int count, int refid, int start, cram_index_entry* from);
// The index fields of slice i of a container with a 0-based start.
int cram_fd_slice_index_entry(const cram_container* c, int i, int* refid, int* start, int* span, int* slice_offset,
                              int* slice_size);

// Reference k of slice i with its 0-based start and span: the slice's own
// for k = 0, or of a multi-reference slice each reference its records
// cover (ids ascending, unplaced records last as -1 at -1 with span 1,
// as an unplaced slice's own header gives); -1 past the last.
int cram_fd_slice_reference(const cram_container* c, int i, int k, int* refid, int* start, int* span);
// Writing: the record into the open container (slices and containers cut
// by the file's limits); the open container encoded and written.
int cram_fd_put_record(cram_fd* fd, const BamRecord& b);
int cram_fd_flush(cram_fd* fd);

// Containers, for the writers: the open one, forgetting it without
// freeing it, its slices begun, whether it holds all it may.
cram_container* cram_fd_container(cram_fd* fd);
void cram_fd_detach_container(cram_fd* fd);
int cram_fd_container_slices(const cram_container* c);
bool cram_fd_container_full(const cram_container* c);
int cram_fd_encode_container(cram_fd* fd, cram_container* c);
// `whole`: header, compression header and every slice's blocks; else only
// the slices' data blocks (a shard part).
int cram_fd_write_container(cram_fd* fd, cram_container* c, bool whole);
void cram_fd_free_container(cram_container* c);
// A container of a shard part into this file: renumbered (record counters,
// slice headers, landmarks and length), then written with its slices' data
// copied from `src` at `src_offset` (negative: where `src` stands). 0 or -1.
int cram_fd_copy_container(cram_fd* fd, cram_container* c, int64 src_offset, FILE* src);

// The CramRef behind the file's reference list.
void cram_fd_set_reference(cram_fd* fd, CramRef* ref);

#endif
