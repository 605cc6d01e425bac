#ifndef BASE_MEMORYPOLICY_H
#define BASE_MEMORYPOLICY_H

// How the process keeps memory it frees. Writers that build large
// transient buffers for every unit of output (the CRAM writer's record
// copies and slice blocks, MBs per slice) free them and take them again
// all run long. By default the C library returns such memory
// to the system after each burst, and every page of the next one is
// faulted in and zeroed again, which costs more than the work done in it. keepFreedMemory,
// called by such a writer, makes the process keep blocks below 16 MiB in
// its heaps and up to 64 MiB free at the top of each heap for reuse.
// Process-wide and set once; nothing else changes it.

void keepFreedMemory();

#endif
