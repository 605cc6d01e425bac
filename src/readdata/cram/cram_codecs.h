#ifndef READDATA_CRAM_CRAM_CODECS_H
#define READDATA_CRAM_CRAM_CODECS_H

// The codecs of CRAM data series and tags: one `cram_codec` per series of
// a container turns its values into bits of the core block or bytes of an
// external block, and back. Decoders are made from the parameter bytes of
// a compression header (cram_decoder_init), encoders from a value
// histogram or explicit parameters (cram_encoder_init). A codec keeps only
// its parameters: read positions and bit cursors live in the blocks, so
// one codec serves every slice of its container, one thread at a time.
//
// Parameters come from files: every count, length and bit width is
// checked against its bytes and its type before use, and a decoder never
// reads past its block or writes past the caller's output.

#include <cstdint>

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

struct cram_stats;

// What a decode writes and an encode reads.
enum cram_value_kind {
    VALUE_INT = 1,         // 32-bit signed integers
    VALUE_LONG = 2,        // handled exactly like VALUE_INT
    VALUE_BYTE = 3,        // single bytes
    VALUE_BYTE_ARRAY = 4,  // a run of bytes into a caller buffer
    VALUE_BYTE_BLOCK = 5,  // a run of bytes appended to a cram_block
};

struct cram_huffman_code {
    int32 symbol;
    int32 base;   // decoder: code of the first entry of its length, minus that entry's index
    uint32 code;  // right-aligned
    int32 len;
};

// Explicit parameters of a BYTE_ARRAY_LEN encoder: the two nested codec
// ids and their own explicit parameters.
struct cram_byte_array_len_params {
    int32 len_encoding;
    int32 val_encoding;
    void* len_dat;
    void* val_dat;
};

struct cram_codec;

// Decodes values from `in` into `out`: *count values of 32-bit integers or
// bytes by the value kind, or bytes appended to the cram_block `out` for
// VALUE_BYTE_BLOCK. BYTE_ARRAY_LEN and BYTE_ARRAY_STOP decode one value of
// a byte run: for the buffer kinds *count gives the room of `out` in bytes
// on entry, and every decoder returns the bytes produced in it. 0 or -1.
typedef int (*cram_decode_fn)(cram_slice* slice, cram_codec* c, cram_block* in, char* out, int* count);
typedef int (*cram_encode_fn)(cram_slice* slice, cram_codec* c, char* in, int count);
typedef int (*cram_store_fn)(cram_codec* c, cram_block* b, const char* prefix, int version);

struct cram_codec {
    int32 codec;      // a cram_encoding id
    cram_block* out;  // an encoder's output block
    void (*free)(cram_codec* c);
    cram_decode_fn decode;
    cram_encode_fn encode;
    cram_store_fn store;
    // Decoders only: a HUFFMAN decoder's first-level table (see
    // cram_codecs.cpp), owned.
    struct huffman_lookup* lookup;
    union {
        struct {
            int32 content_id;
            int32 kind;
        } external;
        struct {
            int32 ncodes;
            cram_huffman_code* codes;
        } huffman;
        struct {
            cram_huffman_code* codes;
            int32 nvals;
            int32 code_index[129];  // entry of symbol s (-1..127) at s + 1; -1 when absent
        } e_huffman;
        struct {
            int32 offset;
            int32 nbits;
        } beta;
        struct {
            int32 offset;
            int32 k;
        } subexp;
        struct {
            int32 offset;
        } gamma;
        struct {
            cram_codec* len_codec;
            cram_codec* value_codec;
        } byte_array_len;
        struct {
            cram_byte_array_len_params p;
            cram_codec* len_codec;
            cram_codec* value_codec;
        } e_byte_array_len;
        struct {
            unsigned char stop;
            int32 content_id;
        } byte_array_stop;
    };
};

// A decoder from the parameter bytes of a compression header; null (with
// the codec's message) when they are malformed or the id has no decoder.
cram_codec* cram_decoder_init(int codec, const char* data, int size, int kind, int version);

// An encoder from statistics (after cram_stats_encoding; none when it
// counted nothing) or explicit parameters. Ids without an encoder abort:
// the container encoder asks only for 1, 3, 4, 5 and 6.
cram_codec* cram_encoder_init(int codec, cram_stats* st, int kind, void* dat, int version);

// The content id of the block a decoder reads (-1 core, -2 none); for
// BYTE_ARRAY_LEN the value codec's goes to *id2.
int cram_codec_to_id(cram_codec* c, int* id2);

// The name of a codec id, "(unknown)" outside 0..9.
const char* cram_encoding_name(int codec);

// Appends `nbits` low bits of `val` to the block at its bit cursor, most
// significant first; 0 or -1 when the block cannot grow.
int cram_put_bits(cram_block* b, uint32 val, int nbits);

#endif
