#ifndef READDATA_IO_THREADDECOMPRESSOR_H
#define READDATA_IO_THREADDECOMPRESSOR_H

// The calling thread's own libdeflate decompressor, for code that inflates
// whole buffers on whatever thread runs it: the BGZF reader's read-ahead
// tasks on pool threads and the CRAM block codecs. A decompressor keeps no
// state between calls, so every such caller on one thread shares one; it is
// made on the thread's first call and freed when the thread ends. Null when
// it cannot be allocated (the caller reports the failure as its own).

struct libdeflate_decompressor;

libdeflate_decompressor* threadDecompressor();

#endif
