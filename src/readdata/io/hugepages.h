#ifndef READDATA_HUGEPAGES_H
#define READDATA_HUGEPAGES_H

// Memory mapped for buffers of the read path. The read pool's slabs, which
// a run fills as it starts: whole 2 MiB ranges aligned to 2 MiB, so the
// system can back each with one huge page where it offers them, and mapped
// in at once otherwise (touching fresh 4 KiB pages one by one costs a fault
// per page, which in a virtual machine is many times the work of filling
// the page, and every walker fills its slabs together). The BGZF readers'
// read-ahead slots, of which a reader may use little: pages as touched.

#include <cstddef>

constexpr size_t kHugePageBytes = size_t(2) << 20;

// `bytes` (a multiple of kHugePageBytes) of zeroed, writable memory at an
// address aligned to kHugePageBytes, its pages mapped in; null when no
// memory is left.
void* mapHugePages(size_t bytes);
// `bytes` of zeroed, writable memory whose pages are mapped in only as they
// are first touched, never as huge pages: for buffers of which a user may
// touch little (a reader's read-ahead slots, one set per input and walker);
// null when no memory is left.
void* mapPagesAsTouched(size_t bytes);
// Returns memory of mapHugePages or mapPagesAsTouched.
void unmapPages(void* memory, size_t bytes);

#endif
