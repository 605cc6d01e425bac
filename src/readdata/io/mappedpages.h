#ifndef READDATA_MAPPEDPAGES_H
#define READDATA_MAPPEDPAGES_H

// Memory mapped for buffers of the read path, in 4 KiB pages. Touching a
// fresh page costs a fault, which in a virtual machine is many times the
// work of filling the page; pages asked for in one call are mapped in for
// about a tenth of that each. Huge pages are not asked for: memory the
// system has handed back to its host (free page reporting returns whole
// free huge pages) takes milliseconds per huge page to map in again,
// against a fraction of one for the same bytes in 4 KiB pages.
//
// The read pool's slabs, which a run fills as it starts, are mapped in at
// once. The BGZF readers' read-ahead slots, of which a reader may use
// little, are mapped as touched, and each slot's buffers are mapped in
// when the slot is first filled.

#include <cstddef>

// `bytes` of zeroed, writable memory, its pages mapped in; null when no
// memory is left.
void* mapPagesAtOnce(size_t bytes);
// `bytes` of zeroed, writable memory whose pages are mapped in only as they
// are first touched (or given to mapInNow): for buffers of which a user may
// touch little (a reader's read-ahead slots, one set per input and walker);
// null when no memory is left.
void* mapPagesAsTouched(size_t bytes);
// Maps in the pages of [memory, memory + bytes), a page-aligned part of
// mapPagesAsTouched's memory, in one call; a kernel without that leaves
// them to be touched.
void mapInNow(void* memory, size_t bytes);
// Returns memory of mapPagesAtOnce or mapPagesAsTouched.
void unmapPages(void* memory, size_t bytes);

#endif
