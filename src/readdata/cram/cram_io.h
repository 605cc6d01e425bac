#ifndef READDATA_CRAM_CRAM_IO_H
#define READDATA_CRAM_CRAM_IO_H

// Blocks of a CRAM file: the ITF8 and LTF8 integer encodings the whole
// layer uses, reading and writing one block (with its CRC-32 from CRAM 3.0
// on), turning any block back into raw data, and compressing a raw block
// with the method its series' metrics choose. Blocks and metrics belong to
// one container and are used by one thread at a time; the functions only
// read the file object's version, level and switches and raise its error
// flags.
//
// Diagnostics keep their exact texts but go through cram_report: the text
// is kept for the thread (cram_last_report) and in the file object, and
// reaches standard error on its own only under the `verbose` option.

#include <cstddef>

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

// ---- ITF8 and LTF8 on memory. The writers need 5 (ITF8) or 9 (LTF8)
// bytes of room and always write the shortest form; they return the bytes
// written. The plain readers trust their buffer; the bounded ones return 0
// instead of reading at or past `end`.

int itf8_size(int32 val);
int ltf8_size(int64 val);
int itf8_put(unsigned char* cp, int32 val);
int ltf8_put(unsigned char* cp, int64 val);
int itf8_get(const unsigned char* cp, int32* val);
int ltf8_get(const unsigned char* cp, int64* val);
int itf8_get_bounded(const unsigned char* cp, const unsigned char* end, int32* val);
int ltf8_get_bounded(const unsigned char* cp, const unsigned char* end, int64* val);

// Reads ITF8, LTF8 and bytes from memory that came from a file without
// passing `end`: a read that does not fit clears `ok`, yields 0 and moves
// nothing, so a parser checks `ok` once after a run of reads.
struct cram_cursor {
    const unsigned char* cp;
    const unsigned char* end;
    bool ok = true;

    int32 itf8() { return varint<int32>(itf8_get_bounded); }
    int64 ltf8() { return varint<int64>(ltf8_get_bounded); }
    int byte()
    {
        if (cp >= end) {
            ok = false;
            return 0;
        }
        return *cp++;
    }
    // The next n bytes (n from the file, checked as signed), or null.
    const unsigned char* take(int64 n)
    {
        if (n < 0 || n > end - cp) {
            ok = false;
            return nullptr;
        }
        const unsigned char* at = cp;
        cp += n;
        return at;
    }
    bool done() const { return ok && cp == end; }

private:
    template <class T>
    T varint(int (*get)(const unsigned char*, const unsigned char*, T*))
    {
        T v = 0;
        int n = get(cp, end, &v);
        ok = ok && n > 0;
        cp += n;
        return v;
    }
};

// ---- ITF8 and LTF8 on the file's stream. The decoders return the bytes
// read, or -1 when the stream ends first; itf8_encode returns 0 or -1.
int itf8_decode(cram_fd* fd, int32* val);
int ltf8_decode(cram_fd* fd, int64* val);
int itf8_encode(cram_fd* fd, int32 val);

// ---- Blocks.

// Makes room for `needed` bytes: at least 32,768 bytes for a block without
// a buffer, else the smallest power of two at least `needed`. 0 or -1.
int cram_block_grow(cram_block* b, uint64 needed);
// Appends the ITF8 form of `val` at the block's write cursor; returns the
// bytes appended, or -1 when the block cannot grow.
int itf8_append(cram_block* b, int32 val);
// Appends `len` bytes at the write cursor; 0 or -1.
int cram_block_append(cram_block* b, const void* data, size_t len);
// Gives back the room past the write cursor, for a finished block that is
// kept long (headers wait for the join of a part).
void cram_block_fit(cram_block* b);

cram_block* cram_new_block(int content_type, int content_id);
void cram_free_block(cram_block* b);

// Reads the next block of the file; null on failure (flag 4 raised for a
// short read, a bad size or a CRC-32 mismatch).
cram_block* cram_read_block(cram_fd* fd);
// Writes a block, with its CRC-32 for CRAM 3.x; 0 or -1.
int cram_write_block(cram_fd* fd, cram_block* b);

// Makes a block RAW; 0 or -1 (the block then keeps its stored data).
int cram_uncompress_block(cram_block* b);

cram_metrics* cram_new_metrics();
void cram_free_metrics(cram_metrics* m);

// Compresses a RAW block with a method of the set `method` (a mask of
// 1 << code) at `level`; with metrics, by their trial rules. 0 or -1.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method, int level);

// The choice at the end of a trial phase: scales the sums by the file's
// level, picks the smallest candidate, counts losses and drops candidates
// that keep losing. Called by cram_compress_block; public for its tests.
void cram_metrics_choose(cram_fd* fd, cram_metrics* m);

// Deflate with a gzip wrapper (libdeflate; zlib for Z_RLE), and inflate of
// gzip or zlib streams. Return a new malloc'd buffer and its size, or null.
unsigned char* cram_gzip_compress(const unsigned char* data, size_t size, size_t* out_size, int level, int strategy);
unsigned char* cram_gzip_uncompress(const unsigned char* data, size_t size, size_t* out_size);

// Names of method and content-type codes; "?" outside the tables.
const char* cram_method_name(int method);
const char* cram_content_type_name(int type);

// ---- Diagnostics.

// Formats a diagnostic of the layer, keeps it for the thread and, given a
// file object, in its `message`; prints it when that file is verbose.
void cram_report(cram_fd* fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The calling thread's last diagnostic ("" when none).
const char* cram_last_report();
void cram_clear_report();

#endif
