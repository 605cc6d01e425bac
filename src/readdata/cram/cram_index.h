#ifndef READDATA_CRAM_CRAM_INDEX_H
#define READDATA_CRAM_CRAM_INDEX_H

// The .crai side of the CRAM codec layer: loading a .crai (a gzip stream of
// text lines, one per slice: contig, 1-based start, span, container offset,
// slice offset, slice size) into a per-contig table of nested entries,
// finding the entry at which reading for a position starts, positioning a
// file object there, and the index fields of a slice of a container in
// hand. The table belongs to whoever loaded it (CramIndex); file objects
// only borrow it and read it, from any number of threads at once.
//
// Slot 0 of a table holds contig -1 (slices of unmapped records), slot c + 1
// contig c. A slot's root spans every position; its `e` holds the contig's
// top-level entries in file order, and an entry whose range lies inside an
// earlier one of its contig is kept among that entry's nested entries.

#include <cstddef>
#include <string>

#include "base/types.h"

struct cram_fd;
struct cram_container;

struct cram_index_entry {
    int32 nslice;  // nested entries
    int32 nalloc;
    cram_index_entry* e;
    int32 refid;
    int32 start;   // 1-based
    int32 end;     // inclusive: start + span - 1
    int32 slice;   // landmark of the slice in its container
    int32 len;     // slice size
    int64 offset;  // container offset
    // Roots only: the top-level entries' ends never decrease (a sorted
    // file), so a query can bisect instead of scanning.
    int32 ends_sorted;
};

// Loads `crai` (null: `path` + ".crai"), the index of the CRAM file `path`,
// into *table and *count; a table already there is
// kept (0). 0, or -1 with the cause in *why when given: the file cannot be
// read or is not a complete gzip stream, a contig below -1 ("Malformed index
// file, refid %d", also printed) or implausibly large, a number that does
// not fit its field, or a negative offset, start, span or size, or a
// container offset at or beyond the CRAM file's size (line numbered).
// Lines with fewer than six numbers are skipped. `max_refs` >= 0 is the
// header's contig count, which every contig id must be below.
int cram_index_load(cram_index_entry** table, int* count, const char* path, std::string* why = nullptr,
                    int32 max_refs = -1, const char* crai = nullptr);
// The same over the .crai's bytes in memory; `cram_size` < 0 skips the
// check of container offsets against the CRAM file's size.
int cram_index_load_bytes(cram_index_entry** table, int* count, const unsigned char* data, size_t size, int64 cram_size,
                          std::string* why = nullptr, int32 max_refs = -1);

// The entry at which reading for contig `refid`, 1-based `pos`, starts: the
// first top-level entry containing pos, else the one before the first that
// starts after pos (the first when none is before), else the last. `from`
// searches that entry's nested entries instead. Null for a contig outside
// the table or without entries (and for a `from` without nested entries).
cram_index_entry* cram_index_query(cram_index_entry* table, int count, int refid, int pos, cram_index_entry* from);

// Checks that a loaded table reaches every container of the open file `fd`
// that holds records: its first container starts where the header ends, and
// between one container's last slice and the next entry (or the end of the
// `file_size` bytes) lies no more than a container header (and the
// end-of-file container). Where the entries leave more, the container
// headers there are read: a container with records and no entry, or an
// entry pointing into the header or inside a container, fails. An index
// that misses a container would otherwise drop its records without a word.
// 0, or -1 with the cause in *why; the stream is put back where it was.
int cram_index_check_layout(cram_fd* fd, const cram_index_entry* table, int count, int64 file_size, std::string* why);

// Frees a table (any depth of nesting, without recursion).
void cram_index_free(cram_index_entry* table, int count);

// Moves the file object to the container of the entry for its range's
// contig and start, found in its borrowed table: an open container's
// undelivered records count as dropped and it is freed. 0, or -1 when the
// object has no table, the table no entry, or the stream cannot be moved.
int cram_seek_to_refpos(cram_fd* fd, int refid, int start);

// The index fields of slice `i` of a container whose slice headers are in
// hand: contig, 1-based start and span from its header, its landmark as
// slice offset, and the bytes to the next landmark (or to the container's
// end) as size. 0, or -1 without such a slice.
int cram_slice_index_entry(const cram_container* c, int i, int* refid, int* start, int* span, int* slice_offset,
                           int* slice_size);

#endif
