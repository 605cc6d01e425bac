/*
 * Decodes the compression header and slice header blocks of a CRAM container into heap structures,
 * with the layout chosen by the file's major version. A compression header starts from defaults
 * and then takes in three maps in stored order: preservation switches, data series, tags. Each map
 * is cut out as its own byte range, so an entry cannot read into the next map. Data-series codecs
 * go into slots indexed by the position in `kSeries`, while tag codecs hang on their map entries.
 * Both parsers fill a zeroed structure, so a failure at any step can pass the half-filled one to
 * its free function.
 */
#include "readdata/cram/cram_headers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"

namespace {

// Two letters and a NUL, plus the value kind handed to `cram_decoder_init`. Kind 0 marks a series
// that is known but gets no codec.
struct SeriesInfo {
    char name[3];
    int kind;
};

// In cram_DS_ID order.
const SeriesInfo kSeries[DS_END] = {
    {"RN", VALUE_BYTE_BLOCK},
    {"QS", VALUE_BYTE},
    {"IN", VALUE_BYTE_ARRAY},
    {"SC", VALUE_BYTE_ARRAY},
    {"BF", VALUE_INT},
    {"CF", VALUE_INT},
    {"AP", VALUE_INT},
    {"RG", VALUE_INT},
    {"MQ", VALUE_INT},
    {"NS", VALUE_INT},
    {"MF", VALUE_INT},
    {"TS", VALUE_INT},
    {"NP", VALUE_INT},
    {"NF", VALUE_INT},
    {"RL", VALUE_INT},
    {"FN", VALUE_INT},
    {"FC", VALUE_BYTE},
    {"FP", VALUE_INT},
    {"DL", VALUE_INT},
    {"BA", VALUE_BYTE},
    {"BS", VALUE_BYTE},
    {"TL", VALUE_INT},
    {"RI", VALUE_INT},
    {"RS", VALUE_INT},
    {"PD", VALUE_INT},
    {"HC", VALUE_INT},
    {"BB", VALUE_BYTE_ARRAY},
    {"QQ", VALUE_BYTE_ARRAY},
    {"TN", VALUE_INT},
    {"TC", VALUE_BYTE},
    {"TM", 0},
    {"TV", 0},
};

// The position of a letter is also its row in the substitution matrix, so the order must not
// change.
const char kBases[] = "ACGTN";

// Codes count up over the bases other than the row's own: row 1 (C) gets A, G, T, N for codes 0 to
// 3. This equals parsing the byte 0x1B (00 01 10 11) for every row.
void defaultMatrix(char m[5][4])
{
    for (int row = 0; row < 5; row++) {
        int code = 0;
        for (int k = 0; k < 5; k++)
            if (k != row)
                m[row][code++] = kBases[k];
    }
}

// Each of the five bytes holds, most significant first, the 2-bit codes of
// the row's four other bases in A, C, G, T, N order.
void parseMatrix(const unsigned char* sm, char m[5][4])
{
    for (int row = 0; row < 5; row++) {
        int field = 0;
        for (int k = 0; k < 5; k++) {
            if (k == row)
                continue;
            // `field` counts the bases written so far, not `k`, because the row's own base takes
            // no bits. For row A, byte 0x93 (10 01 00 11) gives C code 2, G code 1, T code 0 and N
            // code 3, so the row reads T, G, C, N.
            int code = (sm[row] >> (6 - 2 * field)) & 3;
            m[row][code] = kBases[k];
            field++;
        }
    }
}

// Overwrites the value when the key is already there, so repeated entries in a file use one slot
// and the array holds at most one entry per known key. A new key handled by the parser needs
// `CRAM_PRESERVATION_KEYS` raised with it.
void notePreservation(cram_compression_header* h, int c1, int c2, int64 value)
{
    for (int32 i = 0; i < h->npreservation; i++) {
        if (h->preservation[i].key[0] == c1 && h->preservation[i].key[1] == c2) {
            h->preservation[i].value = value;
            return;
        }
    }
    // Only the known keys come here, so there is always room.
    cram_preservation& p = h->preservation[h->npreservation++];
    p.key[0] = static_cast<char>(c1);
    p.key[1] = static_cast<char>(c2);
    p.value = value;
}

void freeMapChains(cram_map** buckets)
{
    for (int i = 0; i < CRAM_MAP_BUCKETS; i++) {
        for (cram_map* m = buckets[i]; m;) {
            // The link is read before the entry is deleted. Data-series entries have a null codec
            // here, since theirs are owned by the `codecs` slots and would otherwise be freed
            // twice.
            cram_map* next = m->next;
            if (m->codec)
                m->codec->free(m->codec);
            delete m;
            m = next;
        }
        buckets[i] = nullptr;
    }
}

// Links the new entry at the front of its bucket, so of two entries with the same key the later
// one is met first. On null the chain is unchanged.
cram_map* addMapEntry(cram_map** buckets, int bucket, int32 key, int32 encoding, int32 offset, int32 size)
{
    cram_map* m = new (std::nothrow) cram_map{key, encoding, offset, size, nullptr, buckets[bucket]};
    if (m)
        buckets[bucket] = m;
    return m;
}

// A map is an ITF8 byte size and then exactly that many bytes; the
// entries are read within them.
bool mapBytes(cram_cursor& in, cram_cursor* map)
{
    // Taking the bytes moves `in` past the whole map at once, so the next map is found by the
    // declared size and not by where entry parsing stopped.
    int32 size = in.itf8();
    const unsigned char* at = in.take(size);
    if (!at)
        return false;
    *map = cram_cursor{at, at + size};
    return true;
}

// The codec part of a map entry: encoding id, parameter size and the
// parameters, which must lie inside the map.
const unsigned char* codecEntry(cram_cursor& map, int32* encoding, int32* size)
{
    *encoding = map.itf8();
    *size = map.itf8();
    return map.take(*size);
}

}  // namespace

const char* cram_ds_name(int ds)
{
    return ds >= 0 && ds < DS_END ? kSeries[ds].name : "??";
}

int cram_ds_kind(int ds)
{
    return ds >= 0 && ds < DS_END ? kSeries[ds].kind : 0;
}

// TM and TV are found here like the others; callers must check the kind to learn that they have no
// codec. Only a key missing from the table gives -1.
int cram_ds_from_key(int c1, int c2)
{
    for (int i = 0; i < DS_END; i++)
        if (kSeries[i].name[0] == c1 && kSeries[i].name[1] == c2)
            return i;
    return -1;
}

cram_compression_header* cram_new_compression_header()
{
    cram_compression_header* h = static_cast<cram_compression_header*>(std::calloc(1, sizeof(cram_compression_header)));
    if (!h)
        return nullptr;
    // The zero fill already gives null pointers, empty maps and switches that are off; positions
    // as deltas is the one switch whose default is on.
    h->AP_delta = 1;
    defaultMatrix(h->substitution_matrix);
    return h;
}

// Takes a header filled to any degree, as the parser's failure path needs. The `TL` array is freed
// on its own, but its lines point into `TD_blk` and go with that block.
void cram_free_compression_header(cram_compression_header* h)
{
    if (!h)
        return;
    std::free(h->landmark);
    freeMapChains(h->rec_encoding_map);
    freeMapChains(h->tag_encoding_map);
    for (cram_codec* c : h->codecs)
        if (c)
            c->free(c);
    std::free(h->TL);
    cram_free_block(h->TD_blk);
    std::free(h);
}

// Compares just the first two characters of `key`. A stored value equal to `dflt` looks the same
// as an absent key, so a caller that must tell them apart needs a default no entry can hold.
int64 cram_preservation_value(const cram_compression_header* h, const char* key, int64 dflt)
{
    for (int32 i = 0; i < h->npreservation; i++)
        if (h->preservation[i].key[0] == key[0] && h->preservation[i].key[1] == key[1])
            return h->preservation[i].value;
    return dflt;
}

int cram_parse_tag_dictionary(const unsigned char* data, const unsigned char* end, cram_compression_header* h)
{
    int32 n = 0;
    int len = itf8_get_bounded(data, end, &n);
    // The length is compared with the bytes left instead of being added to the pointer first, so a
    // huge value cannot form an address beyond the buffer.
    if (!len || n < 0 || n > end - data - len)
        return -1;
    // A later "TD" replaces an earlier one.
    std::free(h->TL);
    // The old dictionary is cleared before the new one is built, so each failure below leaves the
    // header with none and still fit to be freed.
    h->TL = nullptr;
    h->nTL = 0;
    cram_free_block(h->TD_blk);
    h->TD_blk = nullptr;
    if (n == 0)
        return len;
    // The bytes are copied because `TL` keeps pointers to them, and the dictionary must not depend
    // on how long the caller's buffer lives.
    cram_block* b = cram_new_block(FILE_HEADER, 0);
    const unsigned char* bytes = data + len;
    // A last line without its NUL gets one, so the counting loop sees it and readers find its end.
    // Testing the last byte relies on `n` being above zero here.
    if (!b || cram_block_append(b, bytes, static_cast<size_t>(n)) != 0 ||
        (bytes[n - 1] != 0 && cram_block_append(b, "", 1) != 0)) {
        cram_free_block(b);
        return -1;
    }
    b->uncomp_size = b->comp_size = static_cast<int32>(b->byte);
    // At least one NUL is present by now, so the array is never of size zero. The ten bytes "NMC",
    // NUL, "MDZNMC" become eleven with the added NUL: two lines, starting at offsets 0 and 4. Two
    // NULs in a row give a line with no tags.
    int32 lines = 0;
    for (int32 i = 0; i < b->uncomp_size; i++)
        lines += b->data[i] == 0;
    h->TL = static_cast<unsigned char**>(std::malloc(sizeof(unsigned char*) * static_cast<size_t>(lines)));
    if (!h->TL) {
        cram_free_block(b);
        return -1;
    }
    unsigned char* line = b->data;
    for (int32 i = 0; i < b->uncomp_size; i++) {
        if (b->data[i] == 0) {
            h->TL[h->nTL++] = line;
            line = b->data + i + 1;
        }
    }
    h->TD_blk = b;
    // Counts the input bytes only; a NUL added to the copy is not part of them.
    return len + n;
}

cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_block* b)
{
    cram_compression_header* h = cram_new_compression_header();
    if (!h)
        return nullptr;
    // The single way out on failure once the header exists: it raises the flag and frees whatever
    // has been attached so far. A codec or buffer not yet stored in `h` would leak here.
    auto fail = [&](int flag) -> cram_compression_header* {
        fd->err |= flag;
        cram_free_compression_header(h);
        return nullptr;
    };
    if (b->method != RAW && cram_uncompress_block(b) != 0)
        return fail(CRAM_ERR_IO);
    // Stored offsets are measured from here, the start of the uncompressed data, so this must be
    // read after the block is uncompressed.
    const unsigned char* base = b->data;
    cram_cursor in{base, base + b->uncomp_size};
    int version = fd->version;

    if (CRAM_MAJOR_VERS(version) == 1) {
        h->ref_seq_id = in.itf8();
        h->ref_seq_start = in.itf8();
        h->ref_seq_span = in.itf8();
        h->num_records = in.itf8();
        h->num_landmarks = in.itf8();
        // Every landmark takes at least one byte.
        if (!in.ok || h->num_landmarks < 0 || h->num_landmarks > in.end - in.cp)
            return fail(CRAM_ERR_IO);
        if (h->num_landmarks) {
            h->landmark = static_cast<int32*>(std::malloc(sizeof(int32) * static_cast<size_t>(h->num_landmarks)));
            if (!h->landmark)
                return fail(CRAM_ERR_MEMORY);
        }
        for (int32 i = 0; i < h->num_landmarks; i++)
            h->landmark[i] = in.itf8();
        if (!in.ok)
            return fail(CRAM_ERR_IO);
    }

    // Preservation map.
    cram_cursor map{nullptr, nullptr};
    if (!mapBytes(in, &map))
        return fail(CRAM_ERR_IO);
    // The entry count is only an upper limit on the loop. A count too high runs out of bytes and
    // one too low leaves some over; the check after the loop turns both into a failure.
    int32 entries = map.itf8();
    for (int32 i = 0; map.ok && i < entries; i++) {
        int c1 = map.byte();
        int c2 = map.byte();
        if (!map.ok)
            break;
        int64 at = map.cp - base;
        if (c1 == 'S' && c2 == 'M') {
            if (const unsigned char* sm = map.take(5)) {
                parseMatrix(sm, h->substitution_matrix);
                notePreservation(h, c1, c2, at);
            }
        } else if (c1 == 'T' && c2 == 'D') {
            int n = cram_parse_tag_dictionary(map.cp, map.end, h);
            if (n < 0)
                return fail(CRAM_ERR_IO);
            // The dictionary parser works on plain pointers, so the cursor is moved by hand past
            // what it consumed.
            map.cp += n;
            notePreservation(h, c1, c2, at);
        } else {
            // Every key other than SM and TD is taken to have a one-byte value, read as signed:
            // 0xFF becomes -1. Reading it before the key is looked up keeps the cursor in step
            // when an unknown key is skipped.
            int8_t v = static_cast<int8_t>(map.byte());
            if (!map.ok)
                break;
            int32* field = nullptr;
            if (c1 == 'R' && c2 == 'N')
                field = &h->read_names_included;
            else if (c1 == 'A' && c2 == 'P')
                field = &h->AP_delta;
            else if (c1 == 'M' && c2 == 'I')
                field = &h->mapped_qs_included;
            else if (c1 == 'U' && c2 == 'I')
                field = &h->unmapped_qs_included;
            else if (c1 == 'P' && c2 == 'I')
                field = &h->unmapped_placed;
            if (field) {
                *field = v;
                notePreservation(h, c1, c2, v);
            } else if (c1 == 'R' && c2 == 'R') {
                // The switch belongs to the file: it holds for the later
                // slices until another header changes it.
                fd->no_ref = v == 0;
                notePreservation(h, c1, c2, v);
            } else {
                std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", c1, c2);
            }
        }
    }
    if (!map.done())
        return fail(CRAM_ERR_IO);

    // Data-series encoding map.
    if (!mapBytes(in, &map))
        return fail(CRAM_ERR_IO);
    entries = map.itf8();
    for (int32 i = 0; map.ok && i < entries; i++) {
        int c1 = map.byte();
        int c2 = map.byte();
        int32 encoding, size;
        // The whole entry is consumed before its key is judged, so skipping a series leaves the
        // cursor at the next one.
        const unsigned char* params = codecEntry(map, &encoding, &size);
        if (!params)
            break;
        // A null encoding means the series is not stored: it gets neither a codec nor a map entry,
        // and its slot is left as it was.
        if (encoding == E_NULL)
            continue;
        int ds = cram_ds_from_key(c1, c2);
        if (ds >= 0 && cram_ds_kind(ds) != 0) {
            cram_codec* codec =
                cram_decoder_init(encoding, reinterpret_cast<const char*>(params), size, cram_ds_kind(ds), version);
            if (!codec)
                return fail(CRAM_ERR_IO);
            // A series listed twice keeps its last codec.
            if (h->codecs[ds])
                h->codecs[ds]->free(h->codecs[ds]);
            // The slot changes only after the new codec was built, so a failed build leaves the
            // earlier codec in place for the header's free.
            h->codecs[ds] = codec;
        } else if (ds < 0) {
            char key[2] = {static_cast<char>(c1), static_cast<char>(c2)};
            std::fprintf(stderr, "Unrecognised key: %.2s\n", key);
        }
        // Series without a codec, unknown ones included, are still recorded with the place of
        // their parameters. "BF" has key 0x4246 and goes to bucket (66 * 3 + 70) & 31 = 12.
        if (!addMapEntry(h->rec_encoding_map, CRAM_MAP(c1, c2), c1 << 8 | c2, encoding,
                         static_cast<int32>(params - base), size))
            return fail(CRAM_ERR_MEMORY);
    }
    if (!map.done())
        return fail(CRAM_ERR_IO);

    // Tag encoding map.
    if (!mapBytes(in, &map))
        return fail(CRAM_ERR_IO);
    entries = map.itf8();
    for (int32 i = 0; map.ok && i < entries; i++) {
        // The key is the ITF8 of (letter, letter, type) as a 24-bit
        // number, as every writer stores it (four bytes, E0 first).
        int32 key = map.itf8();
        // "NMC" is key 0x4E4D43, giving letters 0x4E and 0x4D and bucket (78 * 3 + 77) & 31 = 23.
        // The type byte has no part in the bucket, so the same tag with another type shares the
        // chain and differs only by key.
        int c1 = key >> 16 & 0xff;
        int c2 = key >> 8 & 0xff;
        int32 encoding, size;
        const unsigned char* params = codecEntry(map, &encoding, &size);
        if (!params)
            break;
        cram_map* m =
            addMapEntry(h->tag_encoding_map, CRAM_MAP(c1, c2), key, encoding, static_cast<int32>(params - base), size);
        if (!m)
            return fail(CRAM_ERR_MEMORY);
        // The entry is linked first with a null codec, which makes the header its owner even if
        // this build fails. Unlike a data series, a tag whose codec cannot be built always fails
        // the parse.
        m->codec = cram_decoder_init(encoding, reinterpret_cast<const char*>(params), size, VALUE_BYTE_BLOCK, version);
        if (!m->codec)
            return fail(CRAM_ERR_IO);
    }
    if (!map.done())
        return fail(CRAM_ERR_IO);
    return h;
}

cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b)
{
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    if (b->method != RAW && cram_uncompress_block(b) != 0) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_slice_header* h = static_cast<cram_slice_header*>(std::calloc(1, sizeof(cram_slice_header)));
    if (!h) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    int major = CRAM_MAJOR_VERS(fd->version);
    cram_cursor in{b->data, b->data + b->uncomp_size};
    h->content_type = b->content_type;
    if (h->content_type == MAPPED_SLICE) {
        h->ref_seq_id = in.itf8();
        h->ref_seq_start = in.itf8();
        h->ref_seq_span = in.itf8();
    } else {
        // An unmapped slice stores no reference fields: both ids become -1, while start and span
        // stay 0 from the zero fill.
        h->ref_seq_id = -1;
        h->ref_base_id = -1;
    }
    h->num_records = in.itf8();
    // The counter is 32 bits wide in version 2 and 64 bits from version 3 on. Version 1 stores
    // none, so it stays 0.
    if (major == 2)
        h->record_counter = in.itf8();
    else if (major >= 3)
        h->record_counter = in.ltf8();
    h->num_blocks = in.itf8();
    h->num_content_ids = in.itf8();
    // Every content id takes at least one byte.
    bool ok = in.ok && h->num_records >= 0 && h->num_blocks >= 0 && h->num_content_ids >= 0 &&
              h->num_content_ids <= in.end - in.cp;
    // Memory is taken only once the counts have passed. After a bad count the reads below go on
    // from the wrong place, which does no harm because the final test throws the header away.
    if (ok && h->num_content_ids) {
        h->block_content_ids =
            static_cast<int32*>(std::malloc(sizeof(int32) * static_cast<size_t>(h->num_content_ids)));
        if (!h->block_content_ids) {
            fd->err |= CRAM_ERR_MEMORY;
            cram_free_slice_header(h);
            return nullptr;
        }
        for (int32 i = 0; i < h->num_content_ids; i++)
            h->block_content_ids[i] = in.itf8();
    }
    if (h->content_type == MAPPED_SLICE)
        h->ref_base_id = in.itf8();
    // Version 1 slices carry no MD5, so the field stays all zero for them.
    if (major >= 2) {
        if (const unsigned char* md5 = in.take(16))
            std::memcpy(h->md5, md5, 16);
    }
    // Optional tags after a 3.0 slice header's MD5 are not read.
    if (!ok || !in.ok) {
        fd->err |= CRAM_ERR_IO;
        cram_free_slice_header(h);
        return nullptr;
    }
    return h;
}

// Accepts null and half-filled headers, since the id array is null until it has been allocated.
void cram_free_slice_header(cram_slice_header* h)
{
    if (!h)
        return;
    std::free(h->block_content_ids);
    std::free(h);
}
