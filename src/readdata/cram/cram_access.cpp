/*
 * Forwards calls to the cram_* codec layer and does the conversions its callers rely on: starts
 * move between 0-based and 1-based, error bits and the saved errno become one text, and a header
 * model becomes a BamHeader. A reader is opened, perhaps cloned for another thread, given an index
 * and a range, then pulled record by record. A writer fills the container held in fd->ctr, which
 * can also be taken out, encoded and written separately. Several functions read or set cram_fd
 * fields directly.
 */
#include "readdata/cram/cram_access.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/parsers.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cram_structs.h"

namespace {

// Every reader after the first reads through its own positioned-read
// buffer of this size.
constexpr int kReopenBuffer = 4194304;

struct OptionName {
    const char* name;
    int code;
};

const OptionName kOptions[] = {
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"prefix", CRAM_OPT_PREFIX},
    {"verbose", CRAM_OPT_VERBOSITY},
    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"version", CRAM_OPT_VERSION},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

// `start` is 1-based here. The seek needs a .crai table; without one the range is still set, but
// the file position stays where it was. A refid of -2 means no range, so there is nothing to seek
// to.
void setRange(cram_fd* fd, int refid, int start, int end)
{
    cram_set_option(fd, CRAM_OPT_RANGE, refid, start, end);
    if (refid != -2 && fd->index)
        cram_seek_to_refpos(fd, refid, start);
}

}  // namespace

cram_fd* cram_fd_open(const char* path, const char* mode, std::string* why)
{
    // Cleared so that a nonzero errno after a failed open belongs to this open and not to an
    // earlier call.
    errno = 0;
    cram_clear_report();
    cram_fd* fd = cram_open(path, mode);
    if (!fd && why) {
        *why = cram_last_report();
        while (!why->empty() && why->back() == '\n')
            why->pop_back();
        // Damaged data can fail without a system error; errno is then still 0 and the fixed text
        // is used.
        if (why->empty())
            *why = errno ? std::strerror(errno) : "corrupted or truncated file";
    }
    return fd;
}

cram_fd* cram_fd_reopen(cram_fd* fd, const char* path)
{
    if (!fd || !fd->fp)
        return nullptr;
    FILE* fp = openPreadFile(fd->fp, kReopenBuffer);
    if (!fp)
        return nullptr;
    cram_fd* copy = cram_open_stream(fp, path, "r");
    // No cram_fd took over `fp`, so it is closed here or it would leak.
    if (!copy) {
        std::fclose(fp);
        return nullptr;
    }
    // The pointer is shared, not the entries: the table has to outlive the clones and stay
    // unchanged while they seek through it. A range set on `fd` is not carried over.
    copy->index = fd->index;
    copy->index_sz = fd->index_sz;
    copy->decode_md = fd->decode_md;
    copy->verbose = fd->verbose;
    copy->ignore_md5 = fd->ignore_md5;
    copy->ignore_crc32 = fd->ignore_crc32;
    // Points into `fd`, which therefore has to stay allocated until the clone is closed.
    copy->stats_sink = &fd->stats;
    return copy;
}

int cram_fd_close(cram_fd* fd)
{
    return cram_close(fd);
}

int cram_fd_error_flags(const cram_fd* fd)
{
    return fd->err;
}

std::string cram_fd_error_text(const cram_fd* fd)
{
    // More than one bit can be set, and the first test that matches decides the text: a reference
    // mismatch hides an I/O error raised with it.
    if (fd->err & CRAM_ERR_REFERENCE)
        return "reference mismatch";
    if (fd->err & CRAM_ERR_IO)
        return fd->last_errno ? std::strerror(fd->last_errno) : "corrupted or truncated file";
    if (fd->err & CRAM_ERR_HEADER)
        return "corrupted or invalid header";
    if (fd->err & CRAM_ERR_COMPRESSION)
        return "lib error";
    if (fd->err & CRAM_ERR_MEMORY)
        return "out of memory";
    if (fd->err & CRAM_ERR_USAGE)
        return "usage error";
    if (fd->err & CRAM_ERR_OTHER)
        return "cram error";
    if (fd->last_errno)
        return std::strerror(fd->last_errno);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

int cram_fd_option_code(const char* name)
{
    for (const OptionName& o : kOptions)
        if (std::strcmp(o.name, name) == 0)
            return o.code;
    return -1;
}

int cram_fd_set_option(cram_fd* fd, const char* name, ...)
{
    int code = cram_fd_option_code(name);
    if (code < 0)
        return code;
    va_list args;
    va_start(args, name);
    int r;
    // Range goes through setRange for the added seek. Its three ints are passed down unchanged,
    // with start counted from 1 and -2 for no range, whereas cram_fd_set_range converts both.
    if (code == CRAM_OPT_RANGE) {
        int refid = va_arg(args, int);
        int start = va_arg(args, int);
        int end = va_arg(args, int);
        setRange(fd, refid, start, end);
        r = 0;
    } else {
        r = cram_set_option_list(fd, code, args);
    }
    va_end(args);
    return r;
}

void cram_fd_set_range(cram_fd* fd, int refid, int start, int end)
{
    // A 0-based half-open interval becomes a 1-based closed one by raising the start alone: 99 to
    // 200 becomes 100 to 200, the same 101 bases.
    setRange(fd, refid == -1 ? -2 : refid, start + 1, end);
}

int cram_fd_range_in_slice(cram_fd* fd, int refid, int start)
{
    return cram_set_range_in_slice(fd, refid, start + 1);
}

cram_sam_header* cram_fd_header(cram_fd* fd)
{
    return fd->header;
}

cram_sam_header* cram_fd_read_header(cram_fd* fd)
{
    return cram_read_sam_header(fd);
}

int cram_fd_write_header(cram_fd* fd, cram_sam_header* h)
{
    return cram_write_sam_header(fd, h);
}

int cram_fd_set_header(cram_fd* fd, cram_sam_header* h)
{
    return cram_set_header(fd, h);
}

BamHeader* cram_header_to_bam(const cram_sam_header* h)
{
    auto* b = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
    if (!b)
        return nullptr;
    size_t n = h->sq.size();
    b->nTargets = static_cast<int32>(n);
    // calloc of zero items may return null, which would be mistaken below for running out of
    // memory; a header without contigs therefore gets one unused slot.
    b->targetName = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    b->targetLen = static_cast<uint32*>(std::calloc(n ? n : 1, sizeof(uint32)));
    const char* text = cram_sam_header_text(h);
    size_t len = cram_sam_header_length(h);
    b->text = static_cast<char*>(std::malloc(len + 1));
    bool ok = b->targetName && b->targetLen && b->text;
    for (size_t k = 0; ok && k < n; k++) {
        b->targetName[k] = strdup(h->sq[k].name ? h->sq[k].name : "");
        b->targetLen[k] = static_cast<uint32>(h->sq[k].len);
        ok = b->targetName[k] != nullptr;
    }
    // One exit for the failed allocations above. Names not reached yet are still null from calloc,
    // so no stray pointer is left in a half-filled header.
    if (!ok) {
        destroyBamHeader(b);
        std::free(b);
        return nullptr;
    }
    std::memcpy(b->text, text, len);
    b->text[len] = 0;
    b->textLen = static_cast<uint32>(len);
    return b;
}

cram_sam_header* cram_header_from_bam(const BamHeader* h)
{
    return cram_sam_header_parse(h->text ? h->text : "", h->textLen);
}

void cram_header_free(cram_sam_header* h)
{
    cram_sam_header_release(h);
}

int cram_fd_get_record(cram_fd* fd, BamRecord** b)
{
    return cram_next_bam_record(fd, b);
}

int64 cram_fd_tell(cram_fd* fd)
{
    return static_cast<int64>(std::ftell(fd->fp));
}

int cram_fd_seek_to_slice(cram_fd* fd, int64 container_offset, int slice, int by_offset)
{
    return cram_seek_to_slice(fd, container_offset, slice, by_offset);
}

int cram_fd_seek_to_entry(cram_fd* fd, const cram_index_entry* e)
{
    return cram_seek_to_slice(fd, e->offset, e->slice, 1);
}

void cram_fd_set_index(cram_fd* fd, cram_index_entry* table, int count)
{
    fd->index = table;
    fd->index_sz = count;
}

int cram_fd_load_index(cram_index_entry** table, int* count, const char* path, std::string* why)
{
    return cram_index_load(table, count, path, why);
}

void cram_fd_free_index(cram_index_entry* table, int count)
{
    cram_index_free(table, count);
}

cram_index_entry* cram_fd_query_index(cram_index_entry* table, int count, int refid, int start, cram_index_entry* from)
{
    return cram_index_query(table, count, refid, start + 1, from);
}

int cram_fd_slice_index_entry(const cram_container* c, int i, int* refid, int* start, int* span, int* slice_offset,
                              int* slice_size)
{
    // `start` is shifted once the call has succeeded; an unplaced slice's start of 0 comes out as
    // -1.
    if (cram_slice_index_entry(c, i, refid, start, span, slice_offset, slice_size) != 0)
        return -1;
    *start -= 1;
    return 0;
}

int cram_fd_slice_reference(const cram_container* c, int i, int k, int* refid, int* start, int* span)
{
    int offset = 0, size = 0;
    if (k < 0 || cram_fd_slice_index_entry(c, i, refid, start, span, &offset, &size) != 0)
        return -1;
    const cram_slice* s = c->slices[i];
    // Contig -2 marks a multi-reference slice. Otherwise, or when no extents were recorded, the
    // slice's own fields filled in above are the sole answer, for k = 0.
    if (*refid != -2 || !s->ref_extents)
        return k == 0 ? 0 : -1;
    if (k >= s->num_ref_extents)
        return -1;
    // Extents lie flat as triples of id, first and last 1-based position: 4, 101, 250 gives contig
    // 4, start 100, span 150.
    const int32* x = s->ref_extents + 3 * k;
    *refid = x[0];
    *start = x[1] - 1;
    *span = x[2] - x[1] + 1;
    return 0;
}

int cram_fd_put_record(cram_fd* fd, const BamRecord& b)
{
    return cram_put_record(fd, &b);
}

int cram_fd_flush(cram_fd* fd)
{
    return cram_flush(fd);
}

cram_container* cram_fd_container(cram_fd* fd)
{
    return fd->ctr;
}

void cram_fd_detach_container(cram_fd* fd)
{
    // Fetch the pointer with cram_fd_container first: after this the container is the caller's to
    // free, and `fd` no longer refers to it.
    fd->ctr = nullptr;
}

int cram_fd_container_slices(const cram_container* c)
{
    return c->curr_slice;
}

bool cram_fd_container_full(const cram_container* c)
{
    return c->curr_c_rec >= c->max_c_rec;
}

int cram_fd_encode_container(cram_fd* fd, cram_container* c)
{
    return cram_encode_container(fd, c);
}

int cram_fd_write_container(cram_fd* fd, cram_container* c, bool whole)
{
    return whole ? cram_write_container(fd, c) : cram_write_container_blocks(fd, c);
}

void cram_fd_free_container(cram_container* c)
{
    cram_free_container(c);
}

int cram_fd_copy_container(cram_fd* fd, cram_container* c, int64 src_offset, FILE* src)
{
    // Has to precede the copy, because the container header written there carries the new numbers.
    if (cram_renumber_container(fd, c) != 0)
        return -1;
    if (src_offset >= 0 && std::fseek(src, static_cast<long>(src_offset), SEEK_SET) != 0)
        return -1;
    return cram_copy_container(fd, c, nullptr, src);
}

void cram_fd_set_reference(cram_fd* fd, CramRef* ref)
{
    cram_set_ref_provider(fd, ref);
}
