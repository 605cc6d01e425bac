#ifndef READDATA_CRAM_CRAM_ENCODE_H
#define READDATA_CRAM_CRAM_ENCODE_H

// The writing side of the CRAM codec layer. Records enter the file
// object's open container (cram_put_record), which gathers copies of them
// into slices; cram_encode_container turns a full container into blocks:
// each record becomes a CRAM record of its slice (process_one_read: read
// features against the reference, names, qualities and tags routed into
// their blocks, mates linked inside the slice), every value is counted into
// the container's statistics as it arises, codecs are chosen from them,
// the records are coded, the blocks compressed, and the slice and
// compression headers built. The encoded container is written by
// cram_flush_container, or its slice data by a part writer and joined
// later after cram_renumber_container.
//
// A container is encoded by one thread; several containers of one file may
// be encoded at once. Failures return -1 and keep the cause as the layer's
// last report (cram_io.h) and in the file object's error flags.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_record.h"
#include "readdata/cram/cram_structs.h"

struct BamRecord;
struct cram_string_pool;

// Per slice: the records, the feature list, the 1.x tag-key list and the
// two mate maps (names of non-secondary and secondary records to the index
// of the last record of that name).
struct cram_slice_enc {
    std::vector<cram_record> crecs;
    std::vector<cram_feature> features;
    std::vector<int32> tn;
    std::unordered_map<std::string_view, int32> pair[2];
    cram_string_pool* names = nullptr;
    int32 first_rec = 0;  // index of the slice's first record in the container
    int32 nrec = 0;
    int32 first_apos = 0;  // smallest alignment start of its records
    int32 last_aend = 0;   // largest alignment end
    std::string md;        // scratch of the generated MD text
    // The bases of the record being encoded, as letters and a zero byte.
    // Only what the coded records read back (an unmapped record's bases,
    // 'b' runs) is kept in the slice's letters block.
    std::vector<char> letters;
};

// Per container: the record copies, the tag dictionary with its index,
// the tag keys used, the reference span and the mapped positions.
struct cram_container_enc {
    BamRecord** bams = nullptr;  // room for nbams entries, at most records per slice x slices
    int32 nbams = 0;
    // The record copies live in large pieces, each record and its data
    // side by side: one allocation per piece, not two per record.
    std::vector<unsigned char*> pieces;
    std::vector<int32> piece_first;  // index of the first record of each piece
    size_t piece_used = 0;           // bytes taken in the last piece
    size_t piece_size = 0;
    size_t pieces_freed = 0;  // pieces before this one were freed once encoded
    cram_block* TD_blk = nullptr;
    std::unordered_map<std::string_view, int32> TD_map;
    cram_string_pool* TD_keys = nullptr;
    int32 nTL = 0;
    std::vector<int32> tags_used;  // first letter << 16 | second << 8 | type
    // Reference span: 1-based first and last position asked for, the last
    // position actually fetched (a read can run past its contig), bases.
    int32 ref_id = -2;
    int32 ref_start = 0;
    int32 ref_end = 0;
    int32 ref_fetched_end = 0;
    char* ref = nullptr;
    int32 first_base = 0;  // smallest mapped start, largest mapped end
    int32 last_base = 0;
    // Slices coded so far (in order) and their records. A writer that
    // codes slices as they fill (cram_encode_closed_slices) sets
    // `by_slice`: each slice then fetches the reference span of its own
    // records.
    int32 slices_coded = 0;
    int32 recs_coded = 0;
    bool by_slice = false;
};

// Makes the encoder state of a container and of a slice (once); 0 or -1.
int cram_container_enc_init(cram_container* c);
int cram_slice_enc_init(cram_slice* s);

// Turns `b`, record `rnum` (0-based) of slice `s` of container `c`, into
// `cr`. 0, or -1 when storage runs out or a tag cannot be encoded (the
// bytes appended for it are taken back first).
int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int rnum);

// The tags of `b` into the slice's aux blocks and the container's tag
// dictionary (2.x/3.x), or as 1.x tag keys. The RG:Z value (null when
// absent) goes to *rg. 0, or -1 after the message for a tag that cannot be
// encoded. The record's bases are in the slice's `letters` (the MD check
// reads them).
int cram_encode_aux(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                    const char** rg);
int cram_encode_aux_1_0(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                        const char** rg);

int cram_add_quality_feature(cram_container* c, cram_slice* s, cram_record* r, int pos, int qual);
int cram_add_base_feature(cram_container* c, cram_slice* s, cram_record* r, int pos, int base, int qual);

// The aux block of content id 1..9 of a slice (2..9 made on first use).
cram_block* cram_slice_aux_block(cram_slice* s, int content_id, bool make);

// Fetches the reference span of the run of records from `first` (before
// `last`) that share its reference id (unless `no_ref`); 0 or -1.
int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int first, int last);
// As above, after releasing a held span when `refetch` is set; a held span
// is kept otherwise.
int cram_refetch_container_ref(cram_fd* fd, cram_container* c, int first, int refetch);

// Codes the container's closed slices that are not coded yet, as they
// fill, so that the container holds coded slices instead of record copies:
// each slice's records become CRAM records with the reference span of
// their own, their copies are freed, and the blocks they filled (names,
// qualities, bases, tags) are compressed at once. The codecs, the record
// series and the headers still wait for cram_encode_container. The block
// methods (trials or seeds) must be set before the first call, which
// decides for the container: 1 when it is to be encoded whole instead (an
// embedded reference), else 0 once done, or -1.
int cram_encode_closed_slices(cram_fd* fd, cram_container* c);
int cram_encode_container(cram_fd* fd, cram_container* c);
// Frees what only encoding needs (record copies and their CRAM records,
// statistics, metrics, tag dictionary) from a written container, keeping
// its headers and header blocks for renumbering.
void cram_release_encoder_state(cram_container* c);
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s);
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h);

// Copies `b` into the file's open container, cutting slices and
// containers by the file's limits; 0 or -1.
int cram_put_record(cram_fd* fd, const BamRecord* b);
// Takes the file's open container for encoding elsewhere, its open slice
// counted as begun; null when none is open.
cram_container* cram_close_container(cram_fd* fd);
// Encodes and writes a container; 0 or -1.
int cram_flush_container(cram_fd* fd, cram_container* c);
// Closes the open slice of the file's container, encodes and writes it;
// 0 or -1 (nothing open gives 0).
int cram_flush(cram_fd* fd);
// Gives an encoded container the file's running record counter and
// rebuilds its slice headers; 0 or -1.
int cram_renumber_container(cram_fd* fd, cram_container* c);

#endif
