#ifndef READDATA_CRAM_CRAM_RECORD_H
#define READDATA_CRAM_CRAM_RECORD_H

// One CRAM record of a slice and one read feature. The slice decoder fills
// a record from the slice's blocks; the record encoder fills it from a BAM
// record and adds the fields only it needs (its features, tag line and the
// mate link it codes). Offsets point into the slice's buffers, which move
// as they grow.

#include "base/types.h"

// CRAM flags of a record ("CF").
enum cram_record_flag {
    CRAM_FLAG_PRESERVE_QUAL_SCORES = 0x1,  // qualities stored as an array
    CRAM_FLAG_DETACHED = 0x2,              // mate fields stored with the record
    CRAM_FLAG_MATE_DOWNSTREAM = 0x4,       // the mate follows later in the slice
    CRAM_FLAG_NO_SEQ = 0x8,                // no bases stored (SEQ "*")
};

struct cram_record {
    int32 ref_id;      // -1 none
    int32 flags;       // BAM flag
    int32 cram_flags;  // cram_record_flag bits
    int32 len;         // bases
    int32 apos;        // 1-based alignment start
    int32 rg;          // read group index, -1 none
    int32 name;        // offset of the name in the name block
    int32 name_len;    // including the zero byte when encoding
    int32 mate_line;   // index of the mate's record in the slice, -1 none
    int32 mate_ref_id;
    int32 mate_pos;  // 1-based, 0 none
    int32 tlen;
    int32 ntags;
    int32 aux;       // offset of the record's values in the generic aux block
    int32 aux_size;  // bytes it added there
    int32 seq;       // offset of its bases in the slice's bases buffer
    int32 qual;      // offset of its qualities in the quality block
    int32 cigar;
    int32 ncigar;
    int32 aend;  // 1-based last reference position covered
    int32 mqual;
    int32 mate_flags;  // "MF": 0x1 mate reversed, 0x2 mate unmapped

    // Encoder only.
    int32 feature;    // index of the first feature in the slice's list
    int32 nfeature;   // features of the record
    int32 TL;         // tag line (2.x/3.x)
    int32 TN_idx;     // first tag key in the slice's key list (1.x)
    int32 next_mate;  // "NF": records between this one and its mate
};

// One read feature: a 1-based read position, the code byte and its values.
struct cram_feature {
    int32 pos;
    int32 code;
    // 'X': substitution code; 'B', 'i': base letter; 'Q': quality;
    // 'I', 'S', 'D', 'N', 'H', 'P', 'b': length.
    int32 a;
    // 'B': quality; 'I', 'S': offset of the bases in their block; 'b':
    // offset of the bases in the bases buffer.
    int32 b;
};

#endif
