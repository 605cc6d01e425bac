/*
 * Opens, configures, repositions and closes CRAM streams, and packs decoded reads into BAM
 * records. A cram_fd starts in cram_open_stream: reading takes the file definition and SAM header
 * straight away, while writing starts without a header and receives one through cram_set_header.
 * Two sets of derived state hang off it: the code tables follow the format version and the
 * reference list follows the header, so each is rebuilt when its source changes. cram_close ends
 * the life of the cram_fd, completing a written file or handing on the counts of a read one.
 */
#include "readdata/cram/cram_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/env.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_refdigest.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramref.h"

const std::vector<cram_ref_entry> cram_refs::kNone;

namespace {

void fillTables(cram_fd* fd)
{
    if (CRAM_MAJOR_VERS(fd->version) == 1) {
        // CRAM 1 numbers the flag bits the other way round and lacks 0x8,
        // 0x20 and 0x800.
        static const int cram1[9] = {0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};
        // Paired by index with the table above: BAM flag 0x63 is 0x1, 0x2, 0x20 and 0x40, which
        // gives 0x100, 0x80, nothing and 0x10, so 0x190.
        static const int bam[9] = {0x1, 0x2, 0x4, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400};
        // The loops below only OR bits in, and a version option can run this function again on
        // tables that already hold the identity mapping, so both must be zeroed first.
        for (int i = 0; i < 4096; i++) {
            fd->bam_flag_swap[i] = 0;
            fd->cram_flag_swap[i] = 0;
        }
        for (int i = 0; i < 512; i++)
            for (int k = 0; k < 9; k++)
                if (i & cram1[k])
                    fd->bam_flag_swap[i] |= bam[k];
        for (int i = 0; i < 4096; i++)
            for (int k = 0; k < 9; k++)
                if (i & bam[k])
                    fd->cram_flag_swap[i] |= cram1[k];
    } else {
        for (int i = 0; i < 4096; i++)
            fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = i;
    }
    // Values for characters that are no base. The two tables differ on N: L1 leaves it at 4 with
    // the rest, while L2 gives N its own 4 and other characters 5.
    for (int i = 0; i < 256; i++) {
        fd->L1[i] = 4;
        fd->L2[i] = 5;
    }
    const char* acgt = "ACGT";
    for (int k = 0; k < 4; k++) {
        // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so both
        // cases share a code.
        fd->L1[static_cast<unsigned char>(acgt[k])] = fd->L1[static_cast<unsigned char>(acgt[k] | 0x20)] =
            static_cast<unsigned char>(k);
        fd->L2[static_cast<unsigned char>(acgt[k])] = fd->L2[static_cast<unsigned char>(acgt[k] | 0x20)] =
            static_cast<unsigned char>(k);
    }
    fd->L2['N'] = fd->L2['n'] = 4;

    // Substitution codes by reference base and read base, each letter's
    // code its value & 31.
    const char* letters = "ACGTN";
    for (auto& row : fd->cram_sub_matrix)
        for (char& v : row)
            v = 4;
    for (auto& row : fd->cram_sub_matrix)
        for (int k = 0; k < 5; k++)
            row[letters[k] & 31] = static_cast<char>(k);
    // Four read bases for each reference base in the order A, C, G, T, N, coded 0 to 3 by
    // position. Row A takes "CGTN", so a read T against reference A is code 2.
    const char* order = "CGTNAGTNACTNACGNACGT";
    for (int r = 0; r < 5; r++) {
        char* row = fd->cram_sub_matrix[letters[r] & 31];
        // T is column 20 (0x54 & 31) and lies just past this loop. Rows A, C, G and N set it from
        // the order string, and row T keeps the 3 stored by the pass above.
        for (int col = 0; col < 20; col++)
            row[col] = 3;
        for (int k = 0; k < 4; k++)
            row[order[4 * r + k] & 31] = static_cast<char>(k);
    }
}

// Safe to repeat: an existing cram_refs is kept along with its provider, and only the list is
// replaced. Without a header the list stays empty.
void fillRefs(cram_fd* fd)
{
    if (!fd->refs)
        fd->refs = new cram_refs();
    fd->refs->list.reset();
    cram_sam_header* h = fd->header;
    if (!h)
        return;
    // Lines added since the list was made (a file's own header grows while
    // it is read) make a new one.
    if (!h->ref_entries || h->ref_entries->size() != h->sq.size()) {
        // A fresh vector instead of appending to the old one, because other holders of the shared
        // pointer may still be using that. Keeping it on the header lets later calls with the same
        // header reuse it.
        auto list = std::make_shared<std::vector<cram_ref_entry>>();
        list->reserve(h->sq.size());
        for (const cram_sam_header_sq& sq : h->sq)
            list->push_back({sq.name ? sq.name : "", sq.len});
        h->ref_entries = std::move(list);
    }
    fd->refs->list = h->ref_entries;
}

// Returns a pointer into path, not a copy: "a/b.cram" gives "b.cram", and a path ending in a slash
// gives an empty string.
const char* lastComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Keeps, for the caller of a failed open, one line saying which part of
// the file's start failed and why.
void reportOpenFailure(cram_fd* fd, bool fileDef)
{
    // Copied and flattened to a single line, since the text is embedded in a new report below.
    std::string why = cram_last_report();
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    std::replace(why.begin(), why.end(), '\n', ' ');
    if (fileDef && !why.empty())
        return;  // the version texts say it all
    // The system error is only a fallback for when the reader left no text of its own.
    if (why.empty() && fd->last_errno)
        why = std::strerror(fd->last_errno);
    if (fileDef)
        cram_report(nullptr, "%s\n", (fd->err & CRAM_ERR_HEADER) ? "not a CRAM file" : "file definition cut short");
    else
        cram_report(nullptr, "damaged SAM header container: %s\n",
                    why.empty() ? "cut short or unreadable" : why.c_str());
}

// One lock for the whole process, created on first use, because several files may add their counts
// to the same sink.
std::mutex& statsMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

cram_fd* cram_open(const char* path, const char* mode)
{
    // Only the direction and a binary mark reach fopen: "wc7" becomes "wb", and the digit is left
    // for cram_open_stream.
    char fmode[3] = {mode[0], 0, 0};
    if (mode[1] == 'b' || mode[1] == 'c')
        fmode[1] = 'b';
    // Only writing treats "-" specially; for reading it is an ordinary file name.
    FILE* fp = std::strcmp(path, "-") == 0 && mode[0] == 'w' ? stdout : std::fopen(path, fmode);
    if (!fp)
        return nullptr;
    cram_fd* fd = cram_open_stream(fp, path, mode);
    // A failed cram_open_stream leaves the stream open, so it is closed here, except for stdout,
    // which was not opened here.
    if (!fd && fp != stdout)
        std::fclose(fp);
    return fd;
}

cram_fd* cram_open_stream(FILE* fp, const char* path, const char* mode)
{
    cram_fd* fd = new (std::nothrow) cram_fd();
    if (!fd)
        return nullptr;
    // The first digit anywhere in the mode sets the compression level, so "wb95" gives 9.
    for (const char* m = mode; *m; m++) {
        if (*m >= '0' && *m <= '9') {
            fd->level = *m - '0';
            break;
        }
    }
    fd->fp = fp;
    fd->mode = mode[0];
    fd->stats_name = path;
    if (fd->mode == 'r') {
        cram_file_def def;
        // Old text must go first, or reportOpenFailure would blame this file for an earlier
        // failure.
        cram_clear_report();
        bool defRead = cram_read_file_def(fd, &def) == 0;
        // The header is tried only once the definition has been read, which is how defRead tells
        // the two failures apart.
        if (!defRead || !(fd->header = cram_read_sam_header(fd))) {
            reportOpenFailure(fd, !defRead);
            fd->fp = nullptr;  // the caller closes the stream it gave
            delete fd;
            return nullptr;
        }
        std::memcpy(fd->file_def, &def, sizeof(def));
    } else {
        std::memcpy(fd->file_def, "CRAM", 4);
        // Bytes 6 to 25 hold the file id: a longer path is cut at 20 bytes with no terminator, and
        // a shorter one is padded with zeros.
        std::strncpy(reinterpret_cast<char*>(fd->file_def) + 6, path, 20);
        fd->file_def[4] = 0;  // filled in with the header
        // The major version sits above the low 8 bits, so the default for writing is 2.1, stored
        // as 0x201.
        fd->version = 2 << 8 | 1;
    }
    // Needs fd->version, so it comes after both branches.
    fillTables(fd);
    fd->prefix = lastComponent(path);
    fd->use_rans = CRAM_MAJOR_VERS(fd->version) >= 3;
    fd->eof = 1;
    fd->lock = cram_mutex_get();
    fillRefs(fd);
    return fd;
}

int cram_set_option(cram_fd* fd, int code, ...)
{
    va_list args;
    va_start(args, code);
    int r = cram_set_option_list(fd, code, args);
    va_end(args);
    return r;
}

// Returns 0 when the option was stored and -1 for an unknown code or a bad version. Each case must
// fetch exactly the types the caller passed, as a variadic call has no checking.
int cram_set_option_list(cram_fd* fd, int code, va_list args)
{
    switch (code) {
    case CRAM_OPT_DECODE_MD:
        fd->decode_md = va_arg(args, int);
        return 0;
    case CRAM_OPT_PREFIX:
        fd->prefix = va_arg(args, const char*);
        return 0;
    case CRAM_OPT_VERBOSITY:
        fd->verbose = va_arg(args, int);
        return 0;
    case CRAM_OPT_SEQS_PER_SLICE:
        fd->reads_per_slice = va_arg(args, int);
        return 0;
    case CRAM_OPT_SLICES_PER_CONTAINER:
        fd->slices_per_container = va_arg(args, int);
        return 0;
    case CRAM_OPT_RANGE:
        // Three ints in this fixed order; separate statements guarantee it. Clearing range_done
        // lets a new range start after an earlier one was finished.
        fd->range_refid = va_arg(args, int);
        fd->range_start = va_arg(args, int);
        fd->range_end = va_arg(args, int);
        fd->range_done = 0;
        return 0;
    case CRAM_OPT_VERSION: {
        const char* text = va_arg(args, const char*);
        int major, minor;
        if (std::sscanf(text, "%d.%d", &major, &minor) != 2) {
            cram_report(fd, "Malformed version string %s\n", text);
            return -1;
        }
        if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) || (major == 3 && minor == 0))) {
            cram_report(fd, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
            return -1;
        }
        // For example, "3.0" is stored as 0x300.
        fd->version = major << 8 | minor;
        if (major >= 3)
            fd->use_rans = 1;
        // The flag tables differ between version 1 and later ones, so they must follow the change.
        fillTables(fd);
        return 0;
    }
    case CRAM_OPT_EMBED_REF:
        fd->embed_ref = va_arg(args, int);
        return 0;
    case CRAM_OPT_IGNORE_MD5:
        fd->ignore_md5 = va_arg(args, int);
        return 0;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE:
        fd->multi_seq = va_arg(args, int);
        return 0;
    case CRAM_OPT_NO_REF:
        fd->no_ref = va_arg(args, int);
        return 0;
    case CRAM_OPT_USE_BZIP2:
        fd->use_bzip2 = va_arg(args, int);
        return 0;
    case CRAM_OPT_USE_LZMA:
        fd->use_lzma = va_arg(args, int);
        return 0;
    case CRAM_OPT_USE_RANS:
        fd->use_rans = va_arg(args, int);
        return 0;
    case CRAM_OPT_IGNORE_CRC32:
        fd->ignore_crc32 = va_arg(args, int);
        return 0;
    case CRAM_OPT_COMPRESSION_LEVEL:
        fd->level = va_arg(args, int);
        return 0;
    default:
        cram_report(fd, "Unknown CRAM option code %d\n", code);
        return -1;
    }
}

// The cram_fd takes over h and releases it on close or when another header replaces it.
int cram_set_header(cram_fd* fd, cram_sam_header* h)
{
    // Passing the current header again must not release it; doing so just refreshes the reference
    // list after lines were added.
    if (fd->header != h)
        cram_sam_header_release(fd->header);
    fd->header = h;
    fillRefs(fd);
    return 0;
}

// May be called before a header is set, since fillRefs keeps the cram_refs made here.
void cram_set_ref_provider(cram_fd* fd, void* provider)
{
    if (!fd->refs)
        fd->refs = new cram_refs();
    fd->refs->provider = provider;
}

// The id is an index into the header's reference lines, and anything outside them gives null. A
// provider given here overrides the stored one, and the same choice must be made when releasing
// the bases.
char* cram_get_ref(cram_fd* fd, void* provider, int id, int start, int end)
{
    if (!fd->refs || id < 0 || id >= static_cast<int>(fd->refs->ref_id().size()))
        return nullptr;
    return cram_provider_get(provider ? provider : fd->refs->provider, fd->refs->ref_id()[id].name.c_str(), start, end);
}

int cram_release_ref(cram_fd* fd, void* provider, char* bases)
{
    // Lets a caller release the result of a failed cram_get_ref without testing it.
    if (!bases)
        return 0;
    return cram_provider_release(provider ? provider : (fd->refs ? fd->refs->provider : nullptr), bases);
}

// Lays out the data as name with its NUL, CIGAR, packed bases, qualities, then extra bytes of room
// for the tags. That last part is counted but not filled, so the caller must write it.
int cram_build_bam_record(BamRecord* b, int extra, const char* name, int name_len, int flag, int refid, int start,
                          int end, int mapq, int ncigar, const uint32* cigar, int mate_refid, int mate_start, int tlen,
                          int len, const char* seq, const char* qual)
{
    // The fixed fields of a record cannot hold more.
    if (extra < 0 || name_len < 0 || name_len > 254 || ncigar < 0 || ncigar > 0xffff || len < 0)
        return -1;
    // A 4-letter name, 1 CIGAR operation, 5 bases and 10 extra bytes need 10 + 5 + 4 + 3 + 5 = 27
    // bytes.
    int64 size = static_cast<int64>(extra) + name_len + 1 + 4 * static_cast<int64>(ncigar) + (len + 1) / 2 +
                 static_cast<int64>(len);
    if (!b->reserve(size))
        return -1;
    b->dataLen = static_cast<int32>(size);
    b->auxLen = extra;
    b->tid = refid;
    b->pos = start - 1;
    // Positions arrive 1-based with an inclusive end, while BAM wants 0-based and half-open. Only
    // the start shifts: 101 to 150 becomes 100 to 150.
    b->bin = static_cast<uint16_t>(reg2bin(start - 1, end));
    b->qual = static_cast<uint8_t>(mapq);
    // The stored length includes the NUL, which is why names stop at 254: 255 is the most a byte
    // holds.
    b->qnameLen = static_cast<uint8_t>(name_len + 1);
    b->flag = static_cast<uint16_t>(flag);
    b->nCigar = static_cast<uint16_t>(ncigar);
    b->seqLen = len;
    b->mtid = mate_refid;
    b->mpos = mate_start - 1;
    b->isize = tlen;
    uint8_t* d = b->data;
    std::memcpy(d, name, static_cast<size_t>(name_len));
    d[name_len] = 0;
    d += name_len + 1;
    if (ncigar)
        std::memcpy(d, cigar, 4 * static_cast<size_t>(ncigar));
    d += 4 * ncigar;
    // 4-bit codes of "=ACMGRSVTWYHKDBN" in either case; anything else 15.
    static const struct Codes {
        uint8_t v[256];
        Codes()
        {
            const char* letters = "=ACMGRSVTWYHKDBN";
            std::memset(v, 15, sizeof(v));
            for (int k = 0; k < 16; k++) {
                v[static_cast<unsigned char>(letters[k])] = static_cast<uint8_t>(k);
                v[static_cast<unsigned char>(std::tolower(letters[k]))] = static_cast<uint8_t>(k);
            }
        }
    } codes;
    int i = 0;
    // Two bases to a byte, the first in the high half: "ACG" has codes 1, 2 and 4 and becomes
    // 0x12, 0x40.
    for (; i + 1 < len; i += 2)
        *d++ = static_cast<uint8_t>(codes.v[static_cast<unsigned char>(seq[i])] << 4 |
                                    codes.v[static_cast<unsigned char>(seq[i + 1])]);
    // An odd last base takes the high half and leaves the low half zero.
    if (i < len)
        *d++ = static_cast<uint8_t>(codes.v[static_cast<unsigned char>(seq[i])] << 4);
    if (qual)
        std::memcpy(d, qual, static_cast<size_t>(len));
    else
        std::memset(d, 0xff, static_cast<size_t>(len));
    return 0;
}

// Clears range_done even if the move fails, so reading may resume after an earlier range had
// ended.
int cram_seek(cram_fd* fd, int64 offset, int whence)
{
    fd->range_done = 0;
    if (std::fseek(fd->fp, static_cast<long>(offset), whence) == 0)
        return 0;
    // Reading can only stand in for a forward move from the current position; other failed seeks
    // are errors.
    if (whence != SEEK_CUR || offset < 0)
        return -1;
    // A stream that cannot seek moves forward by reading.
    char buf[65536];
    while (offset > 0) {
        // Skipping 100000 bytes takes one read of 65536 and one of 34464.
        size_t want = static_cast<size_t>(std::min<int64>(offset, static_cast<int64>(sizeof(buf))));
        if (std::fread(buf, 1, want, fd->fp) != want) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        offset -= static_cast<int64>(want);
    }
    return 0;
}

void cram_stat_add(cram_fd* fd, int counter, int64 amount)
{
    // The order here defines the counter numbers, from 0 for containers to 5 for dropped; other
    // numbers are ignored.
    int64* counters[] = {&fd->stats.containers, &fd->stats.slices,  &fd->stats.rewind_slices,
                         &fd->stats.reads,      &fd->stats.skipped, &fd->stats.dropped};
    if (counter >= 0 && counter < 6)
        *counters[counter] += amount;
}

int cram_close(cram_fd* fd)
{
    if (!fd)
        return -1;
    // The end marker has to be written while the stream is still open.
    if (fd->mode != 'r' && cram_write_eof_container(fd) != 0)
        return -1;
    int r = 0;
    // Buffered output may fail only now, so the result is passed to the caller. stdout is flushed
    // but left open for the rest of the process.
    if (fd->fp && fd->fp != stdout)
        r = std::fclose(fd->fp) == 0 ? 0 : -1;
    else if (fd->fp)
        r = std::fflush(fd->fp) == 0 ? 0 : -1;
    cram_sam_header_release(fd->header);
    cram_free_container(fd->ctr);
    // The spare is freed through the function stored with it, so this code needs no knowledge of
    // its type.
    if (fd->spare_decoded && fd->free_spare_decoded)
        fd->free_spare_decoded(fd->spare_decoded);
    delete fd->refs;
    // Released with free, so whatever sets this buffer must allocate it with malloc or its
    // relatives.
    std::free(fd->ref);
    cram_mutex_free(fd->lock);
    if (fd->mode == 'r') {
        const cram_read_stats& s = fd->stats;
        // A sink takes the counts in place of the printed line. Both happen before the delete
        // below, because s refers into fd.
        if (fd->stats_sink) {
            std::lock_guard<std::mutex> hold(statsMutex());
            fd->stats_sink->containers += s.containers;
            fd->stats_sink->slices += s.slices;
            fd->stats_sink->rewind_slices += s.rewind_slices;
            fd->stats_sink->reads += s.reads;
            fd->stats_sink->skipped += s.skipped;
            fd->stats_sink->dropped += s.dropped;
        } else if (envNumber(kEnvCramDumpStat, 0) != 0) {
            // Read at every close, so a test can turn it on in-process.
            std::fprintf(stderr,
                         "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld "
                         "reads/skipped/dropped %s\n",
                         static_cast<long>(s.containers), static_cast<long>(s.slices),
                         static_cast<long>(s.rewind_slices), static_cast<long>(s.reads), static_cast<long>(s.skipped),
                         static_cast<long>(s.dropped), fd->stats_name.c_str());
        }
    }
    delete fd;
    return r;
}
