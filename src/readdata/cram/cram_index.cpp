#include "readdata/cram/cram_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/inputfile.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_structs.h"

namespace {

// Contig ids beyond this are refused: the table has one slot per id, and a
// crafted line must not make it allocate gigabytes.
constexpr int32 kMaxIndexRefs = 1 << 22;

void setWhy(std::string* why, const std::string& text)
{
    if (why && why->empty())
        *why = text;
}

std::string lineWhy(long line, const char* what)
{
    char buf[128];
    snprintf(buf, sizeof buf, "line %ld: %s", line, what);
    return buf;
}

bool growEntries(cram_index_entry* parent, int32 first)
{
    if (parent->nslice < parent->nalloc)
        return true;
    if (parent->nalloc > INT32_MAX / 2)
        return false;
    int32 n = parent->nalloc ? parent->nalloc * 2 : first;
    void* p = std::realloc(parent->e, sizeof(cram_index_entry) * static_cast<size_t>(n));
    if (!p)
        return false;
    parent->e = static_cast<cram_index_entry*>(p);
    parent->nalloc = n;
    return true;
}

void makeRoot(cram_index_entry* root, int32 refid)
{
    std::memset(root, 0, sizeof *root);
    root->refid = refid;
    root->start = INT32_MIN;
    root->end = INT32_MAX;
    root->offset = -1;
}

// Parses one number as "%d" / "%ld" do: blanks, an optional sign, digits.
// 0 when there is none; -1 when it does not fit `limit`.
int parseNumber(const char*& p, const char* end, int64 limit, int64* out)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f'))
        p++;
    bool neg = false;
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-'))
        neg = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9')
        return 0;
    int64 v = 0;
    bool over = false;
    for (; q < end && *q >= '0' && *q <= '9'; q++) {
        if (v > (limit - (*q - '0')) / 10)
            over = true;
        else
            v = v * 10 + (*q - '0');
    }
    p = q;
    if (over)
        return -1;
    *out = neg ? -v : v;
    return 1;
}

// Builds the nested table line by line. The stack of open entries is always
// the rightmost path of the current contig's tree, so a contig that comes
// back (the lines of a multi-reference slice) goes on where it stopped.
struct Loader {
    std::vector<cram_index_entry> slots;  // roots, moved into a malloc'd table at the end
    std::vector<cram_index_entry*> stack;
    int32 lastRef = INT32_MIN;
    int64 lastOffset = 0;
    int64 lastSlice = 0;
    int64 cramSize = -1;
    int32 maxRefs = kMaxIndexRefs;
    long line = 0;
    std::string* why = nullptr;

    Loader()
    {
        slots.resize(1);
        makeRoot(&slots[0], -1);
    }

    ~Loader()
    {
        for (cram_index_entry& r : slots)
            freeNested(&r);
    }

    static void freeNested(cram_index_entry* root)
    {
        // Arrays still to free, each with its length: a child's array is
        // taken before its parent's array goes.
        std::vector<std::pair<cram_index_entry*, int32>> todo{{root->e, root->nslice}};
        root->e = nullptr;
        root->nslice = root->nalloc = 0;
        while (!todo.empty()) {
            auto [e, n] = todo.back();
            todo.pop_back();
            for (int32 i = 0; i < n; i++)
                if (e[i].e)
                    todo.emplace_back(e[i].e, e[i].nslice);
            std::free(e);
        }
    }

    bool fail(const char* what)
    {
        setWhy(why, lineWhy(line, what));
        return false;
    }

    // One text line; false fails the load.
    bool addLine(const char* p, const char* end)
    {
        line++;
        int64 v[6];
        const int64 limits[6] = {INT32_MAX, INT32_MAX, INT32_MAX, INT64_MAX, INT32_MAX, INT32_MAX};
        for (int i = 0; i < 6; i++) {
            int64 lim = limits[i];
            int r = parseNumber(p, end, lim, &v[i]);
            if (r == 0)
                return true;  // fewer than six numbers: not an index line
            if (r < 0 || v[i] < -lim - 1)
                return fail("number out of range");
        }
        int64 refid = v[0], start = v[1], span = v[2], offset = v[3], slice = v[4], size = v[5];
        if (refid < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", static_cast<int>(refid));
            char buf[64];
            snprintf(buf, sizeof buf, "refid %d", static_cast<int>(refid));
            return fail(buf);
        }
        if (refid >= maxRefs) {
            char buf[96];
            snprintf(buf, sizeof buf, "reference id %d beyond the header's %d contigs", static_cast<int>(refid),
                     static_cast<int>(maxRefs));
            return fail(buf);
        }
        if (start < 0 || span < 0)
            return fail("negative alignment start or span");
        if (start + span - 1 > INT32_MAX)
            return fail("alignment end out of range");
        if (offset < 0 || slice < 0 || size < 0)
            return fail("negative container offset, slice offset or slice size");
        if (cramSize >= 0 && offset >= cramSize)
            return fail("container offset beyond the end of the CRAM file");
        // Queries walk the entries in line order, as the file has them.
        if (offset < lastOffset || (offset == lastOffset && slice < lastSlice))
            return fail("slice before the previous line's (the lines are not in file order)");
        lastOffset = offset;
        lastSlice = slice;

        int32 ref = static_cast<int32>(refid);
        if (ref != lastRef) {
            if (static_cast<size_t>(ref) + 2 > slots.size()) {
                size_t old = slots.size();
                slots.resize(static_cast<size_t>(ref) + 2);
                for (size_t k = old; k < slots.size(); k++)
                    makeRoot(&slots[k], static_cast<int32>(k) - 1);
            }
            stack.clear();
            for (cram_index_entry* x = &slots[static_cast<size_t>(ref) + 1];; x = &x->e[x->nslice - 1]) {
                stack.push_back(x);
                if (x->nslice == 0)
                    break;
            }
            lastRef = ref;
        }
        cram_index_entry n;
        std::memset(&n, 0, sizeof n);
        n.refid = ref;
        n.start = static_cast<int32>(start);
        n.end = static_cast<int32>(start + span - 1);
        n.slice = static_cast<int32>(slice);
        n.len = static_cast<int32>(size);
        n.offset = offset;
        while (!(stack.back()->start <= n.start && n.end <= stack.back()->end))
            stack.pop_back();
        cram_index_entry* top = stack.back();
        if (!growEntries(top, stack.size() == 1 ? 16 : 1))
            return fail("out of memory");
        top->e[top->nslice] = n;
        stack.push_back(&top->e[top->nslice++]);
        return true;
    }

    // Hands the roots over as one malloc'd table.
    bool finish(cram_index_entry** table, int* count)
    {
        auto* t = static_cast<cram_index_entry*>(std::malloc(sizeof(cram_index_entry) * slots.size()));
        if (!t) {
            setWhy(why, "out of memory");
            return false;
        }
        for (size_t k = 0; k < slots.size(); k++) {
            cram_index_entry& r = slots[k];
            r.ends_sorted = 1;
            for (int32 i = 1; i < r.nslice; i++)
                if (r.e[i].end < r.e[i - 1].end)
                    r.ends_sorted = 0;
            t[k] = r;
            r.e = nullptr;
            r.nslice = r.nalloc = 0;
        }
        *table = t;
        *count = static_cast<int>(slots.size());
        return true;
    }
};

// Where inflateLines takes the compressed bytes from: the next piece in
// `data` and `size`, size 0 at the end; false on a read error, with the
// loader's reason set.
typedef std::function<bool(const unsigned char*& data, size_t& size)> ByteSource;

// Inflates gzip members one after another (a .crai may be several),
// handing complete lines to the loader. The input comes in pieces, so a
// file is never held whole.
bool inflateLines(Loader& load, const ByteSource& next)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        setWhy(load.why, "zlib failed to start");
        return false;
    }
    std::vector<char> out(1 << 16);
    size_t held = 0;  // bytes of an unfinished line at the front of `out`
    bool ok = true, ended = false, drained = false;
    auto refill = [&] {
        const unsigned char* data = nullptr;
        size_t size = 0;
        if (!drained && !next(data, size))
            ok = false;
        if (!ok || size == 0) {
            drained = true;
            return false;
        }
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        return true;
    };
    while (ok) {
        if (z.avail_in == 0 && !refill())
            break;
        if (held == out.size()) {
            // No index line comes near this; a gzip bomb of one line must
            // not take the memory.
            setWhy(load.why, lineWhy(load.line + 1, "line too long"));
            ok = false;
            break;
        }
        z.next_out = reinterpret_cast<unsigned char*>(out.data() + held);
        z.avail_out = static_cast<uInt>(out.size() - held);
        int r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && z.avail_in == 0)) {
            ok = false;
            break;
        }
        size_t have = out.size() - z.avail_out;
        const char* p = out.data();
        const char* end = out.data() + have;
        for (const char* nl; (nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))); p = nl + 1)
            if (!load.addLine(p, nl)) {
                ok = false;
                break;
            }
        held = static_cast<size_t>(end - p);
        std::memmove(out.data(), p, held);
        ended = r == Z_STREAM_END;
        // Another member may follow.
        if (ended && ok && (z.avail_in > 0 || refill())) {
            if (inflateReset(&z) != Z_OK) {
                setWhy(load.why, "zlib failed to restart");
                ok = false;
            }
            ended = false;
        }
        if (ended)
            break;
    }
    inflateEnd(&z);
    if (ok && !ended)
        ok = false;
    if (!ok)
        setWhy(load.why, "not a complete gzip stream");
    if (ok && held > 0)
        ok = load.addLine(out.data(), out.data() + held);
    return ok;
}

int loadIndex(cram_index_entry** table, int* count, int64 cram_size, std::string* why, int32 max_refs,
              const ByteSource& next)
{
    if (*table)
        return 0;
    Loader load;
    load.cramSize = cram_size;
    if (max_refs >= 0 && max_refs < kMaxIndexRefs)
        load.maxRefs = max_refs;
    load.why = why;
    if (!inflateLines(load, next) || !load.finish(table, count))
        return -1;
    return 0;
}

}  // namespace

int cram_index_load_bytes(cram_index_entry** table, int* count, const unsigned char* data, size_t size, int64 cram_size,
                          std::string* why, int32 max_refs)
{
    bool given = false;
    return loadIndex(table, count, cram_size, why, max_refs, [&](const unsigned char*& piece, size_t& n) {
        piece = data;
        n = given ? 0 : size;
        given = true;
        return true;
    });
}

int cram_index_load(cram_index_entry** table, int* count, const char* path, std::string* why, int32 max_refs,
                    const char* crai)
{
    if (*table)
        return 0;
    const std::string name = crai ? std::string(crai) : std::string(path) + ".crai";
    // Opened without waiting, and a regular file only: a FIFO would block
    // the open, a device such as /dev/zero would be read without end.
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setWhy(why, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        setWhy(why, kNotSeekableInput);
        close(fd);
        return -1;
    }
    // A .crai is gzip: anything else is refused on its first two bytes,
    // before any more of it is read.
    unsigned char buf[1 << 16];
    size_t first = 0, taken = 0;
    while (first < 2) {
        ssize_t got = read(fd, buf + first, sizeof buf - first);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // The read failed: its cause, not the bytes', is the reason.
            setWhy(why, strerror(errno));
            close(fd);
            return -1;
        }
        if (got == 0)
            break;
        first += static_cast<size_t>(got);
    }
    if (first < 2 || buf[0] != 0x1f || buf[1] != 0x8b) {
        setWhy(why, "not a gzip-compressed index");
        close(fd);
        return -1;
    }
    int64 cramSize = -1;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        cramSize = st.st_size;
    int rc = loadIndex(table, count, cramSize, why, max_refs, [&](const unsigned char*& piece, size_t& n) {
        piece = buf;
        if (taken < first) {
            n = first - taken;
            taken = first;
            return true;
        }
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got >= 0) {
                n = static_cast<size_t>(got);
                return true;
            }
            if (errno != EINTR) {
                setWhy(why, strerror(errno));
                return false;
            }
        }
    });
    close(fd);
    return rc;
}

cram_index_entry* cram_index_query(cram_index_entry* table, int count, int refid, int pos, cram_index_entry* from)
{
    if (!table || refid < -1 || refid + 1 >= count)
        return nullptr;
    cram_index_entry* slot = &table[refid + 1];
    if (slot->nslice == 0)
        return nullptr;
    cram_index_entry* list = from ? from : slot;
    if (!list->e || list->nslice == 0)
        return nullptr;
    const int32 n = list->nslice;
    cram_index_entry* e = list->e;
    int32 i = 0;
    if (!from && slot->ends_sorted) {
        // Every entry before the first that ends at or after pos ends
        // before it (and so starts at or before it): the scan would pass
        // them all.
        int32 lo = 0, hi = n;
        while (lo < hi) {
            int32 mid = lo + (hi - lo) / 2;
            if (e[mid].refid == refid && e[mid].end < pos)
                lo = mid + 1;
            else
                hi = mid;
        }
        i = lo;
    }
    for (; i < n; i++) {
        if (e[i].refid == refid && e[i].start <= pos && pos <= e[i].end)
            return &e[i];
        if (e[i].start > pos)
            return i > 0 ? &e[i - 1] : &e[0];
    }
    return &e[n - 1];
}

int cram_index_check_layout(cram_fd* fd, const cram_index_entry* table, int count, int64 file_size, std::string* why)
{
    // Every indexed slice: its container's offset, its landmark and the end
    // of its bytes (from the start of the container's blocks).
    struct Slice {
        int64 offset;
        int32 slice;
        int64 end;
        bool operator<(const Slice& o) const { return offset != o.offset ? offset < o.offset : slice < o.slice; }
    };
    std::vector<Slice> slices;
    std::vector<const cram_index_entry*> todo;
    for (int k = 0; k < count; k++)
        todo.push_back(&table[k]);
    while (!todo.empty()) {
        const cram_index_entry* e = todo.back();
        todo.pop_back();
        for (int32 i = 0; i < e->nslice; i++) {
            const cram_index_entry& x = e->e[i];
            slices.push_back(Slice{x.offset, x.slice, int64(x.slice) + x.len});
            if (x.nslice)
                todo.push_back(&x);
        }
    }
    std::sort(slices.begin(), slices.end());
    // The lines of a multi-reference slice share its container and landmark.
    slices.erase(std::unique(slices.begin(), slices.end(),
                             [](const Slice& a, const Slice& b) { return a.offset == b.offset && a.slice == b.slice; }),
                 slices.end());

    const int major = CRAM_MAJOR_VERS(fd->version);
    const long saved = std::ftell(fd->fp);
    char text[256];
    auto failAt = [&](const char* what, int64 at) {
        snprintf(text, sizeof text, what, static_cast<long long>(at));
        setWhy(why, text);
        return false;
    };
    // The container header at `at`, or null after failAt.
    auto readAt = [&](int64 at) -> cram_container* {
        cram_container* c = nullptr;
        if (std::fseek(fd->fp, static_cast<long>(at), SEEK_SET) == 0)
            c = cram_read_container(fd);
        if (!c)
            failAt("the container at byte %lld cannot be read: the file is cut short or damaged there", at);
        return c;
    };
    // Reads the container headers from `from` to `to`: none may hold
    // records, and one must start at `to` (the file's end counts).
    auto walk = [&](int64 from, int64 to) {
        while (from < to) {
            cram_container* c = readAt(from);
            if (!c)
                return false;
            const int64 next = c->file_pos + c->offset + c->length;
            const int32 records = c->num_records;
            cram_free_container(c);
            if (records > 0)
                return failAt("the container at byte %lld holds records but has no entry", from);
            if (next <= from)
                return failAt("the container at byte %lld cannot be read: the file is cut short or damaged there",
                              from);
            from = next;
        }
        return from == to || failAt("an entry points inside the container that ends at byte %lld", from);
    };
    bool ok = true;
    if (!slices.empty() && slices[0].offset < fd->first_container)
        ok = failAt("an entry points into the file header (byte %lld)", slices[0].offset);
    else if (slices.empty() || slices[0].offset != fd->first_container)
        ok = walk(fd->first_container, slices.empty() ? file_size : slices[0].offset);
    for (size_t k = 0; ok && k < slices.size();) {
        // The slices [k, j) of one container.
        size_t j = k + 1;
        while (j < slices.size() && slices[j].offset == slices[k].offset)
            j++;
        const int64 offset = slices[k].offset, end = slices[j - 1].end;
        const bool last = j == slices.size();
        const int64 next = last ? file_size : slices[j].offset;
        // Between the last slice and the next container: at most a container
        // header (every integer in its longest form), and at the end of the
        // file the end-of-file container.
        const int64 gap = next - offset - end;
        const int64 most = 61 + 5 * static_cast<int64>(j - k) + (last ? 38 : 0);
        // A container of one indexed slice that chains to the next is whole;
        // one of several is checked against its landmarks, since a missing
        // first slice leaves no gap.
        if (j - k == 1 && gap >= (major >= 3 ? 16 : 12) && gap <= most) {
            k = j;
            continue;
        }
        cram_container* c = readAt(offset);
        if (!c) {
            ok = false;
            break;
        }
        const int64 realEnd = c->file_pos + c->offset + c->length;
        if (realEnd > file_size) {
            cram_free_container(c);
            snprintf(
                text, sizeof text,
                "the CRAM file is cut short: its container at byte %lld ends at byte %lld, the file has %lld bytes",
                static_cast<long long>(offset), static_cast<long long>(realEnd), static_cast<long long>(file_size));
            setWhy(why, text);
            ok = false;
            break;
        }
        bool same = c->num_landmarks == static_cast<int32>(j - k);
        for (size_t i = k; same && i < j; i++)
            same = c->landmark[i - k] == slices[i].slice;
        cram_free_container(c);
        if (!same)
            ok = failAt("the slices of the container at byte %lld are not the ones its entries name", offset);
        else
            ok = walk(realEnd, next);
        k = j;
    }
    std::fseek(fd->fp, saved, SEEK_SET);
    fd->err = 0;
    fd->eof = 0;
    return ok ? 0 : -1;
}

void cram_index_free(cram_index_entry* table, int count)
{
    if (!table)
        return;
    for (int k = 0; k < count; k++)
        Loader::freeNested(&table[k]);
    std::free(table);
}

int cram_seek_to_refpos(cram_fd* fd, int refid, int start)
{
    cram_index_entry* e = cram_index_query(fd->index, fd->index_sz, refid, start, nullptr);
    if (!e)
        return -1;
    if (std::fseek(fd->fp, static_cast<long>(e->offset), SEEK_SET) != 0 &&
        cram_seek(fd, e->offset - fd->first_container, SEEK_CUR) != 0)
        return -1;
    cram_drop_container(fd);
    fd->range_done = 0;
    return 0;
}

int cram_slice_index_entry(const cram_container* c, int i, int* refid, int* start, int* span, int* slice_offset,
                           int* slice_size)
{
    if (!c || i < 0 || i >= c->num_landmarks || !c->slices || !c->slices[i] || !c->slices[i]->hdr)
        return -1;
    const cram_slice_header* h = c->slices[i]->hdr;
    *refid = h->ref_seq_id;
    *start = h->ref_seq_start;
    *span = h->ref_seq_span;
    *slice_offset = c->landmark[i];
    *slice_size = (i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length) - c->landmark[i];
    return 0;
}
