#ifndef READDATA_CRAM_CRAM_HEADERS_H
#define READDATA_CRAM_CRAM_HEADERS_H

// The two headers inside a CRAM container. The compression header (one per
// container) holds the format switches of the preservation map, the
// substitution matrix, the tag dictionary, and the codec of every data
// series and auxiliary tag the container's records use; the slice header
// (one per slice) says which records, reference span and blocks make up
// the slice. The parsers read blocks that came from a file: every integer,
// count, key and parameter length is checked against the end of its block
// before use, and a failure raises the file object's error flags and
// returns null with nothing left allocated. A header is owned by its
// container or slice and used by one thread at a time.

#include "base/types.h"
#include "readdata/cram/cram_structs.h"

struct cram_codec;

// The data series, in the order of their codec slots.
enum cram_DS_ID {
    DS_RN,
    DS_QS,
    DS_IN,
    DS_SC,
    DS_BF,
    DS_CF,
    DS_AP,
    DS_RG,
    DS_MQ,
    DS_NS,
    DS_MF,
    DS_TS,
    DS_NP,
    DS_NF,
    DS_RL,
    DS_FN,
    DS_FC,
    DS_FP,
    DS_DL,
    DS_BA,
    DS_BS,
    DS_TL,
    DS_RI,
    DS_RS,
    DS_PD,
    DS_HC,
    DS_BB,
    DS_QQ,
    DS_TN,
    DS_TC,
    DS_TM,
    DS_TV,
    DS_END,
};

// The two letters of a data series ("BF") and the value kind its codec is
// built for (0 for TM and TV, which get none).
const char* cram_ds_name(int ds);
int cram_ds_kind(int ds);
// The series of a two-letter key, or -1.
int cram_ds_from_key(int c1, int c2);

// One entry of the data-series or tag encoding map. Keys: first letter *
// 256 + second for a data series, first * 65536 + second * 256 + type for
// a tag.
struct cram_map {
    int32 key;
    int32 encoding;     // a cram_encoding id
    int32 offset;       // of the parameters in the compression header's data
    int32 size;         // of the parameters
    cram_codec* codec;  // tags only; data series keep theirs in `codecs`
    cram_map* next;
};

constexpr int CRAM_MAP_BUCKETS = 32;
inline int CRAM_MAP(int c1, int c2)
{
    return (c1 * 3 + c2) & (CRAM_MAP_BUCKETS - 1);
}

// The preservation keys a header read, with their values: the byte of a
// one-byte key, the position of the entry's bytes for "SM" and "TD". There
// are eight known keys, so the record is a small array.
struct cram_preservation {
    char key[2];
    int64 value;
};
constexpr int CRAM_PRESERVATION_KEYS = 8;

struct cram_compression_header {
    // CRAM 1.x only: the container's fields, read from this header.
    int32 ref_seq_id;
    int32 ref_seq_start;
    int32 ref_seq_span;
    int32 num_records;
    int32 num_landmarks;
    int32* landmark;

    int32 mapped_qs_included;    // "MI"
    int32 unmapped_qs_included;  // "UI"
    int32 unmapped_placed;       // "PI"
    int32 read_names_included;   // "RN"; 0: names are generated
    int32 AP_delta;              // "AP"; positions as deltas

    // substitution_matrix[ref][code]: the read base of substitution code
    // `code` against reference base A, C, G, T, N (rows 0..4).
    char substitution_matrix[5][4];

    // The tag dictionary: tag line i is TL[i], a NUL-terminated run of
    // 3-byte tag ids (two letters, then the value type) inside TD_blk.
    cram_block* TD_blk;
    int32 nTL;
    unsigned char** TL;

    cram_preservation preservation[CRAM_PRESERVATION_KEYS];
    int32 npreservation;

    cram_map* rec_encoding_map[CRAM_MAP_BUCKETS];
    cram_map* tag_encoding_map[CRAM_MAP_BUCKETS];
    cram_codec* codecs[DS_END];
};

// A header with the defaults: no names stored ("RN" absent), positions as
// deltas, the default substitution matrix, no maps. Null when memory runs
// out.
cram_compression_header* cram_new_compression_header();
void cram_free_compression_header(cram_compression_header* h);

// Decodes a compression header block (uncompressed in place first when it
// is not RAW) with the file's version. Unknown preservation and data-series
// keys print a line to standard error and are skipped. Null on failure:
// flag 4 for bad or short content (a map whose bytes differ from its
// declared size, a codec that cannot be built), 0x10 when memory runs out.
// An "RR" entry sets the file's `no_ref` (0 stored: no reference).
cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_block* b);

// Decodes a "TD" entry (an ITF8 length, then that many bytes) at `data`,
// reading no further than `end`, into the header's dictionary; returns the
// bytes consumed or -1.
int cram_parse_tag_dictionary(const unsigned char* data, const unsigned char* end, cram_compression_header* h);

// The preservation value of `key`, or `dflt` when the header had none.
int64 cram_preservation_value(const cram_compression_header* h, const char* key, int64 dflt);

// Decodes a slice header block (MAPPED_SLICE or UNMAPPED_SLICE); null on
// failure (flag 4, or 0x10).
cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b);
void cram_free_slice_header(cram_slice_header* h);

#endif
