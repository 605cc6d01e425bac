/*
 * Moves CRAM data between a stdio stream and memory: the file definition, container headers, the
 * SAM header, slices and the closing container. For reading, cram_read_file_def comes first,
 * because the version it stores in the cram_fd selects the layout used by the header code after
 * it; cram_read_sam_header follows, then containers and their slices in stream order. For writing,
 * a container goes out whole through cram_write_container, or in two steps:
 * cram_write_container_blocks puts slice data in a part file and cram_copy_container later places
 * it behind finished headers. The cram_fd carries the stream, version, error flags and end-of-file
 * state between calls.
 */
#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_refdigest.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/io/crc32.h"

namespace {

const unsigned char kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                                 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
const unsigned char kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                 0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// Reads the fields of a header from the stream, keeping their bytes as
// stored for the CRC-32.
struct HeaderReader {
    cram_fd* fd;
    // Holds the header from its first byte on, so its size is also the number of header bytes
    // consumed so far.
    std::vector<unsigned char> bytes;
    bool ok = true;

    // n more bytes; false at the end of the stream.
    bool raw(size_t n)
    {
        // Growing before the read means a short read leaves zero bytes at the end. `ok` then stays
        // false, and the test of `ok` first stops later calls from touching the stream again.
        size_t at = bytes.size();
        bytes.resize(at + n);
        ok = ok && std::fread(bytes.data() + at, 1, n, fd->fp) == n;
        return ok;
    }
    // A variable-length integer whose first byte's leading ones count its
    // further bytes (at most `most`).
    const unsigned char* varint(int most)
    {
        // The returned pointer goes into `bytes` and is valid only until the next raw(), which may
        // move the vector.
        if (!raw(1))
            return nullptr;
        unsigned first = bytes.back();
        int extra = 0;
        // Example: a first byte of 0x8F has one leading 1, so one byte follows. With `most` at 4,
        // a first byte of 0xFF still stops at 4, since its lower bits belong to the value.
        while (extra < most && (first & (0x80u >> extra)))
            extra++;
        if (extra && !raw(static_cast<size_t>(extra)))
            return nullptr;
        // Steps back to the first byte of this integer: with 10 bytes held before and 2 read now,
        // the size is 12 and the index 12 - 1 - 1 = 10.
        return bytes.data() + bytes.size() - 1 - extra;
    }
    // A failed read gives 0, which looks the same as a stored 0, so callers must look at `ok`
    // before they trust a value.
    int32 itf8()
    {
        int32 v = 0;
        if (const unsigned char* p = varint(4))
            itf8_get(p, &v);
        return v;
    }
    int64 ltf8()
    {
        int64 v = 0;
        if (const unsigned char* p = varint(8))
            ltf8_get(p, &v);
        return v;
    }
};

}  // namespace

int cram_read_file_def(cram_fd* fd, cram_file_def* def)
{
    // The struct has only char members and so no padding, which lets its 26 bytes be read straight
    // from the stream.
    if (std::fread(def, 1, sizeof(*def), fd->fp) != sizeof(*def)) {
        fd->err |= CRAM_ERR_IO;
        // A stream that merely ends early sets no errno, so errno is kept only for a real stream
        // error.
        if (std::ferror(fd->fp))
            fd->last_errno = errno;
        return -1;
    }
    if (std::memcmp(def->magic, "CRAM", 4) != 0) {
        fd->err |= CRAM_ERR_HEADER;
        return -1;
    }
    if (def->major_version < 1 || def->major_version > 3) {
        cram_report(fd, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", def->major_version,
                    def->minor_version);
        fd->err |= CRAM_ERR_HEADER;
        return -1;
    }
    // 3.1 brings block methods and codecs this layer does not have: refuse
    // it here rather than at its first unknown block.
    if (def->major_version == 3 && def->minor_version > 0) {
        cram_report(fd, "CRAM version %d.%d is not supported (versions 1.0, 2.0, 2.1 and 3.0 are read)\n",
                    def->major_version, def->minor_version);
        fd->err |= CRAM_ERR_HEADER;
        return -1;
    }
    // Major version in the high byte, minor in the low one: 2.1 becomes 0x201 and 3.0 becomes
    // 0x300. Later comparisons such as `2 << 8` for 2.0 rely on this packing.
    fd->version = def->major_version << 8 | def->minor_version;
    // Added rather than assigned; the 1.x branch of cram_read_sam_header adds the header text on
    // top of it, while later versions replace it with the stream position.
    fd->first_container += sizeof(*def);
    return 0;
}

// Works on a copy, so the caller's struct keeps its values. Only file_id is taken from it; the
// magic and version bytes come from here and from fd->version, so the file cannot claim another
// version than the one its containers are written in.
int cram_write_file_def(cram_fd* fd, const cram_file_def* def)
{
    cram_file_def out = *def;
    std::memcpy(out.magic, "CRAM", 4);
    out.major_version = static_cast<unsigned char>(CRAM_MAJOR_VERS(fd->version));
    out.minor_version = static_cast<unsigned char>(CRAM_MINOR_VERS(fd->version));
    if (std::fwrite(&out, 1, sizeof(out), fd->fp) != sizeof(out)) {
        fd->err |= CRAM_ERR_IO;
        fd->last_errno = errno;
        return -1;
    }
    return 0;
}

cram_container* cram_read_container(cram_fd* fd)
{
    int major = CRAM_MAJOR_VERS(fd->version);
    // Each call clears the flags of the previous one, so a caller must look at fd->err before
    // reading the next container.
    fd->err = 0;
    fd->eof = 0;
    int64 pos = std::ftell(fd->fp);
    HeaderReader r{fd, {}, true};
    int32 length = 0;
    // The end of the stream before a container's first byte is the end of
    // the file; anywhere later it is a cut container.
    int first = std::getc(fd->fp);
    // The byte was only peeked at to tell an ended stream from a cut header; it goes back so that
    // it is also collected for the CRC-32.
    if (first != EOF)
        std::ungetc(first, fd->fp);
    // The length is a variable-length integer in 1.x and four little-endian bytes from 2.0 on.
    if (major == 1) {
        length = r.itf8();
    } else if (r.raw(4)) {
        length = static_cast<int32>(loadLE32(r.bytes.data()));
    }
    if (!r.ok) {
        if (first == EOF && !std::ferror(fd->fp)) {
            // The stream ended between containers. 1.x has no end-of-file
            // container and 2.0 files may lack one: both end cleanly here.
            bool noEofContainer = CRAM_MAJOR_VERS(fd->version) == 1 || fd->version == (2 << 8);
            // 1 is a proper end, 2 an end without the expected closing container. A 2.1 file that
            // stops after a data container gives 2; a 2.0 file in the same state gives 1.
            fd->eof = fd->last_container_eof || noEofContainer ? 1 : 2;
        } else {
            fd->err |= CRAM_ERR_IO;
        }
        return nullptr;
    }
    cram_container* c = static_cast<cram_container*>(std::calloc(1, sizeof(cram_container)));
    if (!c) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    c->length = length;
    c->ref_seq_id = r.itf8();
    c->ref_seq_start = r.itf8();
    c->ref_seq_span = r.itf8();
    c->num_records = r.itf8();
    // The counter is a 32-bit integer in 2.x and a 64-bit one in 3.x; 1.x stores neither it nor
    // the base count, and both stay 0 from calloc. The order of these reads is the order in the
    // file.
    if (major == 2)
        c->record_counter = r.itf8();
    else if (major >= 3)
        c->record_counter = r.ltf8();
    if (major >= 2)
        c->num_bases = r.ltf8();
    c->num_blocks = r.itf8();
    c->num_landmarks = r.itf8();
    // Landmarks are offsets of slices inside the container's blocks, so
    // there cannot be more of them than block bytes; they are taken as they
    // arrive.
    bool ok = r.ok && c->length >= 0 && c->num_blocks >= 0 && c->num_landmarks >= 0 && c->num_landmarks <= c->length &&
              c->num_records >= 0;
    std::vector<int32> landmarks;
    for (int32 i = 0; ok && i < c->num_landmarks; i++) {
        landmarks.push_back(r.itf8());
        ok = r.ok;
    }
    if (ok && major >= 3) {
        // The CRC-32 covers the header as stored: other writers may use
        // longer integer forms than ours (a 5-byte -2 ending in FE).
        size_t covered = r.bytes.size();
        // `covered` was measured before this read appends the stored checksum, which keeps those
        // four bytes out of the sum. The data pointer is fetched afresh below because raw() may
        // have moved the vector.
        ok = r.raw(4);
        if (ok) {
            c->crc32 = loadLE32(r.bytes.data() + covered);
            if (!fd->ignore_crc32 && fast_crc32(0, r.bytes.data(), static_cast<uint32>(covered)) != c->crc32) {
                cram_report(fd, "Container header CRC32 failure\n");
                ok = false;
            }
        }
    }
    // Without landmarks the pointer stays null, and so it does on a failed check, so
    // cram_free_container can be called from either path.
    if (ok && c->num_landmarks) {
        c->landmark = static_cast<int32*>(std::malloc(sizeof(int32) * landmarks.size()));
        if (!c->landmark) {
            fd->err |= CRAM_ERR_MEMORY;
            cram_free_container(c);
            return nullptr;
        }
        std::memcpy(c->landmark, landmarks.data(), sizeof(int32) * landmarks.size());
    }
    if (!ok) {
        fd->err |= CRAM_ERR_IO;
        if (std::ferror(fd->fp))
            fd->last_errno = errno;
        cram_free_container(c);
        return nullptr;
    }
    // Counts the whole header, the CRC-32 included, so file_pos + offset is the first block. A
    // header of 30 bytes at position 26 puts the blocks at 56.
    c->offset = static_cast<int64>(r.bytes.size());
    c->file_pos = pos;
    if (c->ref_seq_id == -2) {
        c->multi_seq = 1;
        fd->multi_seq = 1;
    } else {
        // Kept for the next call: if the stream ends there, this flag decides between eof 1 and 2.
        fd->last_container_eof = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == CRAM_EOF_START;
    }
    fd->stats.containers++;
    return c;
}

// Writes the fields in the order cram_read_container takes them; a change to one needs the same
// change in the other. The length, block count and landmarks must already be final, as nothing is
// computed here but the checksum.
int cram_encode_container_header(cram_fd* fd, cram_container* c, unsigned char* out)
{
    int major = CRAM_MAJOR_VERS(fd->version);
    unsigned char* cp = out;
    if (major == 1) {
        cp += itf8_put(cp, c->length);
    } else {
        storeLE32(cp, static_cast<uint32>(c->length));
        cp += 4;
    }
    // The flag overrides the container's own reference fields in the output and leaves them
    // unchanged in memory.
    if (c->multi_seq) {
        cp += itf8_put(cp, -2);
        cp += itf8_put(cp, 0);
        cp += itf8_put(cp, 0);
    } else {
        cp += itf8_put(cp, c->ref_seq_id);
        cp += itf8_put(cp, c->ref_seq_start);
        cp += itf8_put(cp, c->ref_seq_span);
    }
    cp += itf8_put(cp, c->num_records);
    if (major == 2)
        cp += itf8_put(cp, static_cast<int32>(c->record_counter));
    else if (major >= 3)
        cp += ltf8_put(cp, c->record_counter);
    if (major >= 2)
        cp += ltf8_put(cp, c->num_bases);
    cp += itf8_put(cp, c->num_blocks);
    cp += itf8_put(cp, c->num_landmarks);
    for (int32 i = 0; i < c->num_landmarks; i++)
        cp += itf8_put(cp, c->landmark[i]);
    if (major >= 3) {
        // Must come after the last field, since the sum covers everything from `out` up to here,
        // the four length bytes included.
        c->crc32 = fast_crc32(0, out, static_cast<size_t>(cp - out));
        storeLE32(cp, c->crc32);
        cp += 4;
    }
    return static_cast<int>(cp - out);
}

int cram_write_container_header(cram_fd* fd, cram_container* c)
{
    std::vector<unsigned char> head(45 + 5 * static_cast<size_t>(c->num_landmarks));
    int n = cram_encode_container_header(fd, c, head.data());
    if (std::fwrite(head.data(), 1, static_cast<size_t>(n), fd->fp) != static_cast<size_t>(n)) {
        fd->err |= CRAM_ERR_IO;
        fd->last_errno = errno;
        return -1;
    }
    return 0;
}

cram_container* cram_new_container(int nrec, int nslice)
{
    // The product is formed in 64 bits because max_c_rec is 32-bit: 70,000 records in 70,000
    // slices would be 4,900,000,000 and is refused. Zero records per slice is accepted, zero
    // slices is not.
    if (nrec < 0 || nslice < 1 || static_cast<int64>(nrec) * nslice > 0x7fffffff)
        return nullptr;
    cram_container* c = static_cast<cram_container*>(std::calloc(1, sizeof(cram_container)));
    if (!c)
        return nullptr;
    c->ref_seq_id = -2;
    c->curr_ref = -2;
    c->pos_sorted = 1;
    c->max_slice = nslice;
    c->max_rec = nrec;
    c->max_c_rec = nrec * nslice;
    // Only the pointer array is made here; its entries stay null until slices are put in.
    c->slices = static_cast<cram_slice**>(std::calloc(static_cast<size_t>(nslice), sizeof(cram_slice*)));
    c->comp_hdr = cram_new_compression_header();
    bool ok = c->slices && c->comp_hdr;
    // Once an allocation fails, `ok` stops the following ones, and their slots keep the null from
    // calloc when the container is freed below.
    for (cram_stats*& st : c->stats)
        ok = ok && (st = cram_stats_create()) != nullptr;
    for (cram_metrics*& m : c->metrics)
        ok = ok && (m = cram_new_metrics()) != nullptr;
    if (!ok) {
        cram_free_container(c);
        return nullptr;
    }
    return c;
}

void cram_free_container(cram_container* c)
{
    if (!c)
        return;
    std::free(c->landmark);
    cram_free_compression_header(c->comp_hdr);
    cram_free_block(c->comp_hdr_block);
    // With an array, the array owns the slices, and c->slice is left alone so that a slice it
    // shares with the array is not freed twice. Containers from cram_read_container have no array
    // and own c->slice. Empty slots are null, which cram_free_slice accepts.
    if (c->slices) {
        for (int32 i = 0; i < c->max_slice; i++)
            cram_free_slice(c->slices[i]);
        std::free(c->slices);
    } else {
        cram_free_slice(c->slice);
    }
    for (cram_stats* st : c->stats)
        if (st)
            cram_stats_free(st);
    for (cram_metrics* m : c->metrics)
        cram_free_metrics(m);
    cram_free_container_enc(c->enc);
    std::free(c);
}

// For 1.x the pointer is not null although the size is 0, so callers must go by *size. Only the
// major version counts: 2.0 and 2.1 get the same bytes.
const unsigned char* cram_eof_container(int version, size_t* size)
{
    if (CRAM_MAJOR_VERS(version) == 1) {
        // The 1.x layout has no end-of-file container: its readers would
        // take the 2.x one for a broken data container.
        *size = 0;
        return kEof2;
    }
    if (CRAM_MAJOR_VERS(version) >= 3) {
        *size = sizeof(kEof3);
        return kEof3;
    }
    *size = sizeof(kEof2);
    return kEof2;
}

int cram_write_eof_container(cram_fd* fd)
{
    size_t n;
    const unsigned char* bytes = cram_eof_container(fd->version, &n);
    // For 1.x n is 0, so nothing is written and the call succeeds. Unlike cram_write_container,
    // this function does not flush, so the bytes may still be in the stdio buffer when it returns.
    if (n && std::fwrite(bytes, 1, n, fd->fp) != n) {
        fd->err |= CRAM_ERR_IO;
        fd->last_errno = errno;
        return -1;
    }
    return 0;
}

namespace {

// Reads exactly n bytes into a string that grows only as the bytes
// arrive, so a huge stated length costs nothing before it is met.
bool readText(FILE* fp, size_t n, std::string* out)
{
    out->clear();
    char buf[65536];
    while (out->size() < n) {
        // The last piece is cut to what is left: 100,000 bytes are read as 65,536 and then 34,464.
        size_t want = std::min(sizeof(buf), n - out->size());
        if (std::fread(buf, 1, want, fp) != want)
            return false;
        out->append(buf, want);
    }
    return true;
}

// Raises the I/O flag on top of those already set and returns null, so each failing step of
// cram_read_sam_header can end with a single return.
cram_sam_header* failHeader(cram_fd* fd)
{
    fd->err |= CRAM_ERR_IO;
    if (std::ferror(fd->fp))
        fd->last_errno = errno;
    return nullptr;
}

// The bytes a block takes in the file.
int64 writtenSize(cram_fd* fd, const cram_block* b)
{
    // A RAW block is stored as it is, so its uncompressed size is what reaches the file. Example
    // for 3.0: content id 0 and both sizes 100 take 2 + 1 + 1 + 1 + 100 + 4 = 109 bytes.
    int32 stored = b->method == RAW ? b->uncomp_size : b->comp_size;
    return 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size) + stored +
           (CRAM_MAJOR_VERS(fd->version) >= 3 ? 4 : 0);
}

}  // namespace

int64 cram_block_written_size(cram_fd* fd, const cram_block* b)
{
    return writtenSize(fd, b);
}

// On success the stream stands at the first data container and fd->first_container holds that
// position, which presumes the stream was just past the file definition at the call.
cram_sam_header* cram_read_sam_header(cram_fd* fd)
{
    std::string text;
    if (CRAM_MAJOR_VERS(fd->version) == 1) {
        unsigned char len[4];
        if (std::fread(len, 1, 4, fd->fp) != 4)
            return failHeader(fd);
        int32 n = static_cast<int32>(loadLE32(len));
        if (n < 0 || !readText(fd->fp, static_cast<size_t>(n), &text))
            return failHeader(fd);
        fd->first_container += 4 + n;
    } else {
        cram_container* c = cram_read_container(fd);
        if (!c)
            return failHeader(fd);
        // The header has been consumed, so this is the start of the blocks; the bytes used are
        // measured from here further down. Only the two counts are needed from the container, so
        // it is freed before the blocks are read.
        int64 blocksStart = std::ftell(fd->fp);
        int32 nblocks = c->num_blocks;
        int64 length = c->length;
        cram_free_container(c);
        if (nblocks < 1)
            return failHeader(fd);
        cram_block* b = cram_read_block(fd);
        if (!b || cram_uncompress_block(b) != 0) {
            cram_free_block(b);
            return failHeader(fd);
        }
        // The block must hold the 4-byte length and the n bytes after it. In a block of 10,104
        // bytes with n = 100, the text is bytes 4 to 103, and the padding behind it is ignored.
        bool ok = b->uncomp_size >= 4;
        if (ok) {
            int32 n = static_cast<int32>(loadLE32(b->data));
            ok = n >= 0 && n <= b->uncomp_size - 4;
            if (ok)
                text.assign(reinterpret_cast<const char*>(b->data) + 4, static_cast<size_t>(n));
        }
        cram_free_block(b);
        // The other blocks are read only to move the stream past them and to notice a cut file;
        // their content is dropped.
        for (int32 i = 1; ok && i < nblocks; i++) {
            cram_block* extra = cram_read_block(fd);
            ok = extra != nullptr;
            cram_free_block(extra);
        }
        if (!ok)
            return failHeader(fd);
        int64 used = std::ftell(fd->fp) - blocksStart;
        // The stated length may exceed what the blocks took, and the rest is skipped so the next
        // read starts at a container. When the blocks took more than stated, the position after
        // them is kept.
        if (length > used && std::fseek(fd->fp, static_cast<long>(length - used), SEEK_CUR) != 0)
            return failHeader(fd);
        fd->first_container = std::ftell(fd->fp);
    }
    cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
    if (!h) {
        // Copied at once because cram_last_report holds only the latest report.
        fd->message = cram_last_report();
        fd->err |= CRAM_ERR_HEADER;
    }
    return h;
}

int cram_write_sam_header(cram_fd* fd, cram_sam_header* h)
{
    int major = CRAM_MAJOR_VERS(fd->version);
    // Byte 4 is the major version, and 0 means the definition has not been written. It is filled
    // in only after a successful write, so a later call does not write the definition again.
    if (fd->file_def[4] == 0) {
        std::memcpy(fd->file_def, "CRAM", 4);
        cram_file_def def;
        std::memcpy(&def, fd->file_def, sizeof(def));
        if (cram_write_file_def(fd, &def) != 0)
            return -1;
        fd->file_def[4] = static_cast<unsigned char>(major);
        fd->file_def[5] = static_cast<unsigned char>(CRAM_MINOR_VERS(fd->version));
    }
    // Added only when absent, so writing the same header twice does not repeat the line. The null
    // pointer ends the argument list.
    if (major == 1 && !cram_sam_header_find_rg(h, "UNKNOWN") &&
        cram_sam_header_add_line(h, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr) < 0) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    // Every @SQ line gets the digest of its reference unless the file
    // works without one.
    if (!fd->no_ref && (!fd->refs || cram_add_ref_md5(fd, h) != 0)) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    // Has to follow both edits above, because the length and text used from here on are those of
    // the rebuilt header.
    if (cram_sam_header_rebuild(h) != 0) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    uint32 textLen = static_cast<uint32>(cram_sam_header_length(h));
    unsigned char len[4];
    storeLE32(len, textLen);
    if (major == 1) {
        bool ok = std::fwrite(len, 1, 4, fd->fp) == 4 &&
                  std::fwrite(cram_sam_header_text(h), 1, textLen, fd->fp) == textLen && std::fflush(fd->fp) == 0;
        if (!ok) {
            fd->err |= CRAM_ERR_IO;
            fd->last_errno = errno;
        }
        return ok ? 0 : -1;
    }

    cram_block* blocks[2] = {cram_new_block(FILE_HEADER, 0), nullptr};
    int nblocks = 1;
    bool ok = blocks[0] && cram_block_append(blocks[0], len, 4) == 0 &&
              cram_block_append(blocks[0], cram_sam_header_text(h), textLen) == 0;
    if (ok && major == 2) {
        // 2.x keeps 10,000 zero bytes after the text for in-place edits.
        static const unsigned char zeros[10000] = {};
        ok = cram_block_append(blocks[0], zeros, sizeof(zeros)) == 0;
    }
    if (ok) {
        // `byte` counts what was appended. Equal sizes describe an uncompressed block, which is
        // how 2.x always writes it and 3.x does at level 0.
        blocks[0]->uncomp_size = static_cast<int32>(blocks[0]->byte);
        blocks[0]->comp_size = blocks[0]->uncomp_size;
    }
    // Compression must precede the size calculations below: the padding, the second landmark and
    // the container length all depend on the stored size.
    if (ok && major >= 3 && fd->level > 0) {
        int methods = CRAM_METHOD_SET(GZIP) | (fd->use_bzip2 ? CRAM_METHOD_SET(BZIP2) : 0) |
                      (fd->use_lzma ? CRAM_METHOD_SET(LZMA) : 0);
        ok = cram_compress_block(fd, blocks[0], nullptr, methods, fd->level) == 0;
    }
    // Lives on the stack and borrows the landmarks array below, so it must not be passed to
    // cram_free_container.
    cram_container c{};
    int32 landmarks[2] = {0, 0};
    if (ok && major >= 3) {
        // Example: a first block of 300 bytes gives 150 bytes of padding and landmarks 0 and 300.
        // The padding block takes 2 + 1 + 2 + 2 + 150 + 4 = 161 bytes, so the length is 461. The
        // cap of 10,000 also keeps the copy within `zeros`.
        int64 first = writtenSize(fd, blocks[0]);
        int32 pad = static_cast<int32>(std::min<int64>(first / 2, 10000));
        blocks[1] = cram_new_block(FILE_HEADER, 0);
        static const unsigned char zeros[10000] = {};
        ok = blocks[1] && cram_block_append(blocks[1], zeros, static_cast<size_t>(pad)) == 0;
        if (ok) {
            blocks[1]->uncomp_size = blocks[1]->comp_size = pad;
            landmarks[1] = static_cast<int32>(first);
            nblocks = 2;
        }
    }
    if (ok) {
        int64 length = 0;
        for (int i = 0; i < nblocks; i++)
            length += writtenSize(fd, blocks[i]);
        // The length goes into the header, which is written before the blocks, so it is worked out
        // from their sizes first.
        c.length = static_cast<int32>(length);
        c.num_blocks = nblocks;
        c.num_landmarks = nblocks;
        c.landmark = landmarks;
        ok = cram_write_container_header(fd, &c) == 0;
        for (int i = 0; ok && i < nblocks; i++)
            ok = cram_write_block(fd, blocks[i]) == 0;
        ok = ok && std::fflush(fd->fp) == 0;
    }
    cram_free_block(blocks[0]);
    cram_free_block(blocks[1]);
    if (!ok) {
        fd->err |= CRAM_ERR_IO;
        fd->last_errno = errno;
        return -1;
    }
    return 0;
}

// ---- Writing whole containers and joining parts.

namespace {

// A container without an array has just one slice, at index 0. Callers treat a null result as a
// failed write.
cram_slice* sliceAt(cram_container* c, int32 i)
{
    return c->slices ? c->slices[i] : (i == 0 ? c->slice : nullptr);
}

int writeFailed(cram_fd* fd)
{
    fd->err |= CRAM_ERR_IO;
    fd->last_errno = errno;
    return -1;
}

// The size in *written is what a later cram_copy_container needs to find the end of this slice's
// data. A slice without a header counts as having no blocks and succeeds with 0; a null entry
// among the counted blocks is a failure.
int writeDataBlocks(cram_fd* fd, cram_slice* s, int64* written)
{
    *written = 0;
    int32 n = s->hdr ? s->hdr->num_blocks : 0;
    for (int32 j = 0; j < n; j++) {
        if (!s->block[j] || cram_write_block(fd, s->block[j]) != 0)
            return -1;
        *written += writtenSize(fd, s->block[j]);
    }
    return 0;
}

// The header and the compression header block of a container.
int writeHead(cram_fd* fd, cram_container* c)
{
    if (cram_write_container_header(fd, c) != 0)
        return -1;
    // A container without a compression header block is allowed and gets its header alone.
    return c->comp_hdr_block ? cram_write_block(fd, c->comp_hdr_block) : 0;
}

}  // namespace

// The header goes out first and exactly as it stands in `c`, so the length, block count and
// landmarks must already match the blocks written after it.
int cram_write_container(cram_fd* fd, cram_container* c)
{
    if (writeHead(fd, c) != 0)
        return -1;
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = sliceAt(c, i);
        int64 written;
        if (!s || !s->hdr_block || cram_write_block(fd, s->hdr_block) != 0 || writeDataBlocks(fd, s, &written) != 0)
            return -1;
    }
    return std::fflush(fd->fp) == 0 ? 0 : writeFailed(fd);
}

int cram_write_container_blocks(cram_fd* fd, cram_container* c)
{
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = sliceAt(c, i);
        // The size is stored in the slice before its blocks are released, as it could not be
        // worked out afterwards.
        if (!s || writeDataBlocks(fd, s, &s->data_size) != 0)
            return -1;
        // After this the slice header still states its block count while s->block is null, so such
        // a slice may go to cram_copy_container but no longer to the functions that write data
        // blocks.
        cram_free_slice_data(s);
    }
    return std::fflush(fd->fp) == 0 ? 0 : writeFailed(fd);
}

// Zero or a negative n copies nothing and succeeds. 20,000 bytes go as 16,384 and 3,616. If the
// source ends early the result is -1, with the earlier pieces already in `dst`.
int cram_copy_bytes(FILE* src, FILE* dst, int64 n)
{
    char buf[16384];
    while (n > 0) {
        size_t want = static_cast<size_t>(std::min<int64>(n, static_cast<int64>(sizeof(buf))));
        if (std::fread(buf, 1, want, src) != want || std::fwrite(buf, 1, want, dst) != want)
            return -1;
        n -= static_cast<int64>(want);
    }
    return 0;
}

// Expects `src` to stand where the first slice's data begins, or skips[0] bytes before it, and
// reads forward from there in slice order. Each data_size must be the one left by
// cram_write_container_blocks.
int cram_copy_container(cram_fd* fd, cram_container* c, const int64* skips, FILE* src)
{
    if (writeHead(fd, c) != 0)
        return -1;
    for (int32 i = 0; i < c->curr_slice; i++) {
        cram_slice* s = sliceAt(c, i);
        if (!s || !s->hdr_block || cram_write_block(fd, s->hdr_block) != 0)
            return -1;
        // The skip is relative to the end of the previous slice's data, not to the start of `src`.
        if (skips && skips[i] && std::fseek(src, static_cast<long>(skips[i]), SEEK_CUR) != 0)
            return writeFailed(fd);
        if (s->data_size < 0 || cram_copy_bytes(src, fd->fp, s->data_size) != 0)
            return writeFailed(fd);
    }
    return std::fflush(fd->fp) == 0 ? 0 : writeFailed(fd);
}

// ---- Slices.

namespace {

// Content ids of the working blocks made with a slice, by role.
const int32 kWorkIds[SLICE_WORK_MADE] = {11, 0, 12, 13, 14, 1};

// Blocks made before a failure stay in s->work, where cram_free_slice finds them.
bool makeWorkBlocks(cram_slice* s)
{
    for (int i = 0; i < SLICE_WORK_MADE; i++)
        if (!(s->work[i] = cram_new_block(EXTERNAL, kWorkIds[i])))
            return false;
    return true;
}

// Needs the slice header for the number of blocks, so it must run before the header is freed. The
// pointers are reset to null, which lets cram_free_slice follow an earlier cram_free_slice_data.
void freeDataBlocks(cram_slice* s)
{
    if (s->block) {
        int32 n = s->hdr ? s->hdr->num_blocks : 0;
        for (int32 i = 0; i < n; i++)
            cram_free_block(s->block[i]);
        std::free(s->block);
        s->block = nullptr;
    }
    // The table only points at blocks owned by s->block, so the table itself is freed and not its
    // entries.
    std::free(s->block_by_id);
    s->block_by_id = nullptr;
    for (cram_block*& b : s->work) {
        cram_free_block(b);
        b = nullptr;
    }
}

}  // namespace

cram_slice* cram_new_slice(int content_type, int nrec)
{
    cram_slice* s = static_cast<cram_slice*>(std::calloc(1, sizeof(cram_slice)));
    if (!s)
        return nullptr;
    s->hdr = static_cast<cram_slice_header*>(std::calloc(1, sizeof(cram_slice_header)));
    if (!s->hdr || !makeWorkBlocks(s)) {
        cram_free_slice(s);
        return nullptr;
    }
    s->hdr->content_type = content_type;
    s->max_rec = nrec;
    return s;
}

void cram_free_slice_data(cram_slice* s)
{
    if (s)
        freeDataBlocks(s);
}

void cram_free_slice(cram_slice* s)
{
    if (!s)
        return;
    freeDataBlocks(s);
    // The decoded data is released through the function stored beside it, so this layer needs no
    // knowledge of its type.
    if (s->decoded && s->free_decoded)
        s->free_decoded(s->decoded);
    cram_free_slice_enc(s->enc);
    std::free(s->ref_extents);
    cram_free_block(s->hdr_block);
    cram_free_slice_header(s->hdr);
    std::free(s);
}

// The stream must stand at the slice's header block; on success it is left just after the slice's
// last data block.
cram_slice* cram_read_slice(cram_fd* fd)
{
    int64 start = std::ftell(fd->fp);
    cram_block* b = cram_read_block(fd);
    if (!b)
        return nullptr;
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        cram_report(fd, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        fd->err |= CRAM_ERR_IO;
        cram_free_block(b);
        return nullptr;
    }
    cram_slice* s = static_cast<cram_slice*>(std::calloc(1, sizeof(cram_slice)));
    if (!s) {
        fd->err |= CRAM_ERR_MEMORY;
        cram_free_block(b);
        return nullptr;
    }
    // From here the slice owns the block, so later failures release both through cram_free_slice;
    // the failures above had to free the block themselves.
    s->hdr_block = b;
    int64 dataStart = std::ftell(fd->fp);
    s->hdr_size = dataStart - start;
    auto fail = [&](int flag) -> cram_slice* {
        fd->err |= flag;
        cram_free_slice(s);
        return nullptr;
    };
    if (!(s->hdr = cram_parse_slice_header(fd, b)))
        return fail(CRAM_ERR_IO);
    // The block count comes from the file: the array grows as blocks
    // arrive, so a false count costs only what the stream holds.
    int32 n = s->hdr->num_blocks;
    int32 capacity = 0;
    int32 minId = 0, maxId = 0, got = 0;
    bool anyExternal = false;
    // Freeing walks this many entries of s->block, so the count from the file must not stand there
    // while the array is still being filled. It rises by one with each stored block and ends at n
    // again.
    s->hdr->num_blocks = 0;  // blocks held so far, for freeing
    for (; got < n; got++) {
        if (got == capacity) {
            // For n = 40 the capacity goes 16, 32, 40: doubling, but never beyond the stated
            // count.
            capacity = std::min(n, std::max(16, capacity * 2));
            cram_block** grown =
                static_cast<cram_block**>(std::realloc(s->block, sizeof(cram_block*) * static_cast<size_t>(capacity)));
            if (!grown)
                return fail(CRAM_ERR_MEMORY);
            s->block = grown;
        }
        cram_block* d = cram_read_block(fd);
        if (!d)
            return fail(CRAM_ERR_IO);
        s->block[got] = d;
        s->hdr->num_blocks = got + 1;
        if (d->content_type == EXTERNAL) {
            // The first EXTERNAL block sets both bounds; otherwise the initial 0 would count as an
            // id that was seen.
            minId = anyExternal ? std::min(minId, d->content_id) : d->content_id;
            maxId = anyExternal ? std::max(maxId, d->content_id) : d->content_id;
            anyExternal = true;
        }
    }
    // The ids index a table of 1024 entries, so one id outside the range means no table and
    // block_by_id stays null. A slice without EXTERNAL blocks keeps the bounds at 0 and gets an
    // empty table.
    if (minId >= 0 && maxId <= 1023) {
        s->block_by_id = static_cast<cram_block**>(std::calloc(1024, sizeof(cram_block*)));
        if (!s->block_by_id)
            return fail(CRAM_ERR_MEMORY);
        for (int32 i = 0; i < n; i++) {
            cram_block* d = s->block[i];
            // When two EXTERNAL blocks share a content id, the first in the file keeps the entry.
            if (d->content_type == EXTERNAL && !s->block_by_id[d->content_id])
                s->block_by_id[d->content_id] = d;
        }
    }
    // Measured from the end of the header block to the end of the last data block, the same span
    // that cram_write_container_blocks records when writing.
    s->data_size = std::ftell(fd->fp) - dataStart;
    if (!makeWorkBlocks(s))
        return fail(CRAM_ERR_MEMORY);
    s->last_apos = s->hdr->ref_seq_start;
    return s;
}
