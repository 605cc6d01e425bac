#ifndef READDATA_CRAM_RANS_STATIC_H
#define READDATA_CRAM_RANS_STATIC_H

// The rANS block coder of CRAM 3.0, orders 0 and 1: one call compresses or
// decompresses one block's bytes into a new malloc'd buffer that the
// caller frees. The stream is the 9-byte header (order, compressed length,
// uncompressed length), the run-length-coded frequency tables normalised
// to 4095, and four interleaved coder states. The coder keeps no state
// between calls (the order-1 encoder only its tables, per thread), so any
// number of threads may use it at once.
//
// Decoders take untrusted bytes: a stream that is inconsistent in any way
// (lengths, tables, states, or bytes read past its end) gives no result,
// and nothing outside the input and output buffers is touched.

#include "base/types.h"

// Compresses `size` bytes (size > 0) with order 0 or, when `order` is
// non-zero, order 1 (inputs below 4 bytes fall back to order 0). Returns
// the stream and sets *out_size, or returns null.
unsigned char* rans_compress(const unsigned char* in, unsigned int size, unsigned int* out_size, int order);
unsigned char* rans_compress_O0(const unsigned char* in, unsigned int size, unsigned int* out_size);
unsigned char* rans_compress_O1(const unsigned char* in, unsigned int size, unsigned int* out_size);

// Decompresses a whole stream of `in_size` bytes, of the order its first
// byte names. Returns the bytes and sets *out_size, or returns null.
unsigned char* rans_uncompress(const unsigned char* in, unsigned int in_size, unsigned int* out_size);
unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int in_size, unsigned int* out_size);
unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int in_size, unsigned int* out_size);

// The uncompressed length a stream header states, or -1 when `in` is too
// short to hold a header. Lets a caller check a stated size before it
// decodes.
int64 rans_uncompressed_size(const unsigned char* in, unsigned int in_size);

#endif
