#ifndef READDATA_CRAM_CRAM_STRUCTS_H
#define READDATA_CRAM_CRAM_STRUCTS_H

// The records of the CRAM codec layer: the method and content-type codes of
// blocks, one block in memory (`cram_block`), the per-series statistics of
// block compression (`cram_metrics`), and the file object `cram_fd` that
// every operation of the layer reads its version, level and switches from
// and raises its error flags in. The layer is procedural: functions in
// cram_io and its neighbours work on these records, report failure by
// return value and keep the cause in the file object.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"

// Method codes of a block. RANS1 and GZIP_RLE exist only while
// compressing: a block records them as RANS0 (4) and GZIP (1).
enum cram_block_method {
    RAW = 0,
    GZIP = 1,
    BZIP2 = 2,
    LZMA = 3,
    RANS0 = 4,
    RANS = RANS0,
    RANS1 = 10,
    GZIP_RLE = 11,
};

// Method sets are bit masks of (1 << code).
constexpr int CRAM_METHOD_SET(int code)
{
    return 1 << code;
}

enum cram_content_type {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,
    EXTERNAL = 4,
    CORE = 5,
};

// Codec ids of data series and tags, numbered as the CRAM format does.
enum cram_encoding {
    E_NULL = 0,
    E_EXTERNAL = 1,
    E_GOLOMB = 2,
    E_HUFFMAN = 3,
    E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6,
    E_SUBEXP = 7,
    E_GOLOMB_RICE = 8,
    E_GAMMA = 9,
};

// Error flags of a cram_fd.
enum cram_error_flag {
    CRAM_ERR_COMPRESSION = 1,  // a compression library failed
    CRAM_ERR_HEADER = 2,       // bad file definition or header
    CRAM_ERR_IO = 4,           // read, write or format failure
    CRAM_ERR_USAGE = 8,
    CRAM_ERR_MEMORY = 0x10,
    CRAM_ERR_OTHER = 0x20,
    CRAM_ERR_REFERENCE = 0x40,  // the reference's bases fail a slice's digest
};

// One block. It owns `data`; a block whose method is RAW has comp_size
// equal to uncomp_size.
struct cram_block {
    int32 method;
    int32 orig_method;  // the method the block had when it was read
    int32 content_type;
    int32 content_id;
    int32 comp_size;
    int32 uncomp_size;
    uint32 crc32;  // last read or written (CRAM 3.x)
    int32 idx;     // read position of byte-stream codecs
    unsigned char* data;
    uint64 alloc;
    uint64 byte;  // write cursor, or bit reader's byte
    int32 bit;    // bit reader's bit, 7 = most significant next
};

// The compressors a trial runs, in the order it runs them; index into the
// six per-candidate arrays of cram_metrics.
enum cram_trial_candidate {
    TRIAL_GZIP_RLE,
    TRIAL_GZIP,
    TRIAL_RANS0,
    TRIAL_RANS1,
    TRIAL_BZIP2,
    TRIAL_LZMA,
    TRIAL_CANDIDATES,
};

// The method choice of one data-series slot of a container: a few blocks
// are compressed with every allowed method (trials), the following ones
// with the smallest; methods that keep losing drop out of later trials.
// Every container starts its slots afresh: its first blocks of each slot
// are trials, whatever earlier containers chose.
struct cram_metrics {
    int32 trial;       // trial compressions left in this trial phase
    int32 next_trial;  // chosen-method blocks left before the next phase
    int32 sz[TRIAL_CANDIDATES];
    int32 method;                    // chosen method code
    int32 strat;                     // chosen gzip strategy
    int32 cnt[TRIAL_CANDIDATES];     // losses
    int32 revised_method;            // candidates still tried; 0 = not set
    double extra[TRIAL_CANDIDATES];  // excess ratios of the losers
};

// The header of one slice.
struct cram_slice_header {
    int32 content_type;   // MAPPED_SLICE or UNMAPPED_SLICE
    int32 ref_seq_id;     // -1 unmapped, -2 several references
    int32 ref_seq_start;  // 1-based
    int32 ref_seq_span;
    int32 num_records;
    int64 record_counter;  // records before this slice in the file
    int32 num_blocks;      // data blocks after the header block
    int32 num_content_ids;
    int32* block_content_ids;
    int32 ref_base_id;  // block holding the slice's reference, -1 none
    unsigned char md5[16];
};

// Working blocks of a slice by role. The first six are made with the
// slice, as EXTERNAL blocks with the content ids of their series: read
// names (11), bases (0), qualities (12), inserted bases (13), soft-clipped
// bases (14) and auxiliary values (1).
enum cram_slice_work {
    SLICE_NAME_BLK,
    SLICE_SEQS_BLK,
    SLICE_QUAL_BLK,
    SLICE_BASE_BLK,
    SLICE_SOFT_BLK,
    SLICE_AUX_BLK,
    SLICE_WORK_MADE,
    SLICE_WORK_BLOCKS = 14,
};

// One slice in memory.
struct cram_slice {
    cram_slice_header* hdr;
    cram_block* hdr_block;
    cram_block** block;  // the hdr->num_blocks data blocks
    // The EXTERNAL blocks by content id when every one has an id from 0 to
    // 1023 (the first of each id); null otherwise.
    cram_block** block_by_id;
    int64 hdr_size;   // bytes of the header block as stored
    int64 data_size;  // bytes of the data blocks as stored
    int32 last_apos;  // running alignment position while decoding
    int32 max_rec;    // record capacity when writing
    cram_block* work[SLICE_WORK_BLOCKS];
    // The decoded records (cram_decode.h), freed with the slice through
    // `free_decoded`; null until the slice is decoded.
    struct cram_decoded* decoded;
    void (*free_decoded)(struct cram_decoded*);
    // The record encoder's working state (cram_encode.h); freed with the
    // slice.
    struct cram_slice_enc* enc;
    // Written multi-reference slices: per reference its id, first start
    // and last end (1-based; -1, 0, 0 for unplaced records), ids
    // ascending and -1 last, for the index. Kept with the headers.
    int32* ref_extents;
    int32 num_ref_extents;
};

// Frees a slice's encoder state (cram_encode.cpp); nothing for null.
void cram_free_slice_enc(struct cram_slice_enc* e);

struct cram_container;
struct cram_sam_header;

// One reference sequence named by the SAM header's @SQ lines, in order.
struct cram_ref_entry {
    std::string name;
    int64 length;
};

// The reference list of a file: the @SQ contigs and the provider (a
// CramRef) their bases come from; none when the file has no reference. The
// list is made once per parsed header and shared by every file object given
// that header (a shard's part writer opens one per shard: a list of its own
// would cost each part the whole header).
struct cram_refs {
    std::shared_ptr<const std::vector<cram_ref_entry>> list;
    void* provider = nullptr;

    const std::vector<cram_ref_entry>& ref_id() const { return list ? *list : kNone; }

private:
    static const std::vector<cram_ref_entry> kNone;
};

// Read statistics, reported at close under `cram_dumpstat`.
struct cram_read_stats {
    int64 containers = 0;
    int64 slices = 0;
    int64 rewind_slices = 0;
    int64 reads = 0;
    int64 skipped = 0;
    int64 dropped = 0;
};

enum cram_stat_counter {
    CRAM_STAT_CONTAINERS,
    CRAM_STAT_SLICES,
    CRAM_STAT_REWIND_SLICES,
    CRAM_STAT_READS,
    CRAM_STAT_SKIPPED,
    CRAM_STAT_DROPPED,
};

// The file object: stream, version, header, reference list, current
// container, options, lookup tables and read statistics of one CRAM file.
// Made by cram_open / cram_open_stream (cram_file.h); tests of the lower
// layers use a plain one.
struct cram_fd {
    FILE* fp = nullptr;
    int mode = 'r';
    int version = 0;  // major * 256 + minor
    cram_sam_header* header = nullptr;
    std::string prefix;        // of generated read names
    int64 record_counter = 0;  // records written so far
    int32 last_slice = 0;      // records between the last two slice events (writing)

    int err = 0;  // cram_error_flag bits
    int last_errno = 0;

    cram_container* ctr = nullptr;
    int32 first_base = -1;  // encoder positions
    int32 last_base = -1;
    cram_refs* refs = nullptr;
    int32 ref_id = -2;  // the reference the encoder uses
    char* ref = nullptr;

    int level = 5;  // compression level

    // Options (cram_set_option).
    int decode_md = 1;
    int verbose = 0;
    int reads_per_slice = 10000;
    int slices_per_container = 1;
    int embed_ref = 0;
    // No reference is used: set by the user, and by each compression
    // header's "RR" entry for the slices after it.
    int no_ref = 0;
    int ignore_md5 = 0;
    int use_bzip2 = 0;
    int use_rans = 0;
    int use_lzma = 0;
    int shared_ref = 0;
    int required_fields = 0x7fffffff;
    int ignore_crc32 = 0;
    int32 range_refid = -2;  // none
    int32 range_start = 0;   // 1-based
    int32 range_end = 0;
    // The .crai table the range option positions through (cram_index.h);
    // borrowed from its owner, never freed here.
    struct cram_index_entry* index = nullptr;
    int index_sz = 0;

    // Lookup tables, filled at open for the version.
    int32 bam_flag_swap[4096] = {};   // CRAM flag -> BAM flag
    int32 cram_flag_swap[4096] = {};  // BAM flag -> CRAM flag
    unsigned char L1[256] = {};       // ACGT (either case) -> 0..3, else 4
    unsigned char L2[256] = {};       // ACGTN -> 0..4, else 5
    char cram_sub_matrix[32][32] = {};

    // Reading containers: 0 while they keep coming, 1 after a clean end
    // (the EOF container was the last one, or a 2.0 file ended), 2 when
    // the file ends without its EOF container.
    int eof = 0;
    int last_container_eof = 0;  // the last container read was the EOF one
    // -1 decide per container; set to 1 when a multi-reference container
    // is read.
    int multi_seq = 0;
    int range_done = 0;
    int64 first_container = 0;  // bytes before the first container

    // Writing: the file definition goes out with the SAM header (its
    // major version stays 0 until then).
    unsigned char file_def[26] = {};

    void* lock = nullptr;  // the process-wide CRAM mutex (cram_mutex_get)

    // Reading: the buffers of the last slice left, reused by the next one
    // (growing and first touching them anew per slice cost as much as
    // decoding), and what frees them at close.
    struct cram_decoded* spare_decoded = nullptr;
    void (*free_spare_decoded)(struct cram_decoded*) = nullptr;

    cram_read_stats stats;
    // A reopened file adds its counters to those of the file it came from
    // at close; an unlinked one reports its own under `cram_dumpstat`.
    cram_read_stats* stats_sink = nullptr;
    std::string stats_name;

    // The last diagnostic of the layer about this file, for the single
    // message the classes above make of it.
    std::string message;
};

inline int CRAM_MAJOR_VERS(int v)
{
    return v >> 8;
}
inline int CRAM_MINOR_VERS(int v)
{
    return v & 0xff;
}

#endif
