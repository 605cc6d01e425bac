#ifndef READDATA_CRAM_CRAM_SAMHEADER_H
#define READDATA_CRAM_CRAM_SAMHEADER_H

// The SAM header of a CRAM file object: the header text with a parsed model
// of it. The model holds typed lines (@HD, @SQ, @RG, @PG, @CO and any other
// two-letter type) with their key:value tags, the lines of each type in the
// order they were added, and the @SQ, @RG and @PG lines by position and by
// name. It is made from the text read from a CRAM file or from the header
// of an output, queried by the record coders, edited before it is written
// (a read group added, M5 set on @SQ lines), and turned back into text with
// cram_sam_header_rebuild.
//
// Lines, tags and tag texts come from the model's pools and live until the
// model is released. Rebuilding writes @HD first and the other types in the
// slot order of the type table (an open-addressing table whose layout files
// already written depend on), each type's lines in their own order.
//
// One thread builds and edits a model; several may read it while nobody
// edits it. Failures return -1 or null; a malformed line also leaves
// "%s at line %d: \"%.*s\"\n" as the layer's last report (cram_io.h).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"

struct cram_string_pool;
struct cram_object_pool;

struct cram_sam_header_tag {
    cram_sam_header_tag* next;
    char* str;  // key, colon and value as in the line; the comment of @CO
    int32 len;
};

// Lines of one type form a ring in the order they were added; the type
// table holds the first.
struct cram_sam_header_line {
    cram_sam_header_line* next;
    cram_sam_header_line* prev;
    cram_sam_header_tag* tag;
    int32 order;  // 0 for the first line of its type
};

struct cram_sam_header_sq {
    char* name;  // SN, or null
    int32 len;   // LN, 0 when absent
    cram_sam_header_line* line;
    cram_sam_header_tag* tag;
};

struct cram_sam_header_rg {
    char* name;  // ID, or null
    cram_sam_header_line* line;
    cram_sam_header_tag* tag;
    int32 name_len;
    int32 id;  // position in rg
};

struct cram_sam_header_pg {
    char* name;  // ID, or null
    cram_sam_header_line* line;
    cram_sam_header_tag* tag;
    int32 name_len;
    int32 id;  // position in pg
};

// A map from names (held by the model's string pool) to positions in one
// of the three arrays, open-addressed so that entering a line allocates
// nothing but an occasional doubling.
struct cram_name_map {
    struct Slot {
        const char* key;
        uint32 len;
        int32 value;
    };
    std::vector<Slot> slots;
    size_t used = 0;
};

// One reference sequence of the @SQ lines as file objects look it up
// (cram_structs.h).
struct cram_ref_entry;

struct cram_sam_header {
    std::string text;

    // The type table: a power-of-two number of slots, each empty or holding
    // a type code (first letter * 256 + second) and that type's first line.
    std::vector<int32> type_code;
    std::vector<cram_sam_header_line*> type_first;
    std::vector<unsigned char> type_used;
    int32 ntypes = 0;

    cram_string_pool* strings = nullptr;
    cram_object_pool* lines = nullptr;
    cram_object_pool* tags = nullptr;

    std::vector<cram_sam_header_sq> sq;
    cram_name_map sq_by_name;
    std::vector<cram_sam_header_rg> rg;
    cram_name_map rg_by_id;
    std::vector<cram_sam_header_pg> pg;
    cram_name_map pg_by_id;

    // Taken and given back by the file objects that share the model, which
    // may close on different threads.
    std::atomic<int32> ref_count{1};
    // The @SQ contigs by number as the file objects look them up, made at the
    // first cram_set_header and shared from then on (its names are copies).
    std::shared_ptr<const std::vector<cram_ref_entry>> ref_entries;
};

cram_sam_header* cram_sam_header_new();
// A model of the text (`length` 0: up to its NUL; null text: empty model);
// null when a line is malformed or memory runs out.
cram_sam_header* cram_sam_header_parse(const char* text, size_t length);
// Appends the text and adds its lines; 0, or -1 on a malformed line (the
// model is then unusable) or memory failure.
int cram_sam_header_add_text(cram_sam_header* h, const char* text, size_t length);
// Adds a line of `type` with the key/value pairs given up to a null key and
// appends it to the text; the line's index among its type, or -1.
int cram_sam_header_add_line(cram_sam_header* h, const char* type, ...) __attribute__((sentinel));
// With no key, the first line of the type; SN of @SQ and ID of @RG and @PG
// through their maps (the last line with that name); otherwise the first
// line with a tag of that key and exactly that value. Null when none.
cram_sam_header_line* cram_sam_header_find_line(cram_sam_header* h, const char* type, const char* key,
                                                const char* value);
// The line's first tag of `key`; *previous (when given) gets the tag before
// it, or the last tag when there is none of that key.
cram_sam_header_tag* cram_sam_header_find_tag(cram_sam_header* h, cram_sam_header_line* line, const char* key,
                                              cram_sam_header_tag** previous);
// Sets "%2.2s:%s" for each key/value pair up to a null key, replacing the
// line's tag of that key or appending one. The text stays as it was until
// the next rebuild. 0 or -1.
int cram_sam_header_set_tags(cram_sam_header* h, cram_sam_header_line* line, ...) __attribute__((sentinel));
// Replaces the text with that of the model. 0 or -1.
int cram_sam_header_rebuild(cram_sam_header* h);
const char* cram_sam_header_text(const cram_sam_header* h);
size_t cram_sam_header_length(const cram_sam_header* h);
cram_sam_header_rg* cram_sam_header_find_rg(cram_sam_header* h, const char* id);
// Drops one reference and frees the model at the last; null is ignored.
void cram_sam_header_release(cram_sam_header* h);
// Takes another reference to the model (released with the call above).
void cram_sam_header_retain(cram_sam_header* h);

#endif
