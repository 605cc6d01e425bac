#include "readdata/cram/cram_refdigest.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop/threadcoop.h"
#include "base/md5.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramref.h"

namespace {

constexpr int kGroups = 16;
constexpr int64 kPiece = 4194304;

struct RefDigestRecord {
    char digest[33];
    int32 sq;
    int32 status;  // 0 not computed, 1 ready, -1 bases unreadable
};

struct RefDigestGroup {
    int32 first = 0;
    int32 end = 0;
    CramRef* cache = nullptr;  // own clone, or none
    std::string failure;       // why a line's bases could not be read, told on the group's thread
};

// Bases of reference `sq` through `provider`, else the file's own; the
// reference list is read directly so that this unit sits below the file
// object (whose header writer calls it).
char* getBases(cram_fd* fd, void* provider, int32 sq, int start, int end)
{
    return cram_provider_get(provider ? provider : fd->refs->provider, fd->refs->ref_id()[sq].name.c_str(), start, end);
}

void releaseBases(cram_fd* fd, void* provider, char* bases)
{
    cram_provider_release(provider ? provider : fd->refs->provider, bases);
}

// The @SQ line of contig `sq` of the reference list, by name.
cram_sam_header_line* sqLine(cram_fd* fd, cram_sam_header* h, int32 sq)
{
    return cram_sam_header_find_line(h, "SQ", "SN", fd->refs->ref_id()[sq].name.c_str());
}

// Digests one contig piece by piece through `provider`; status 1 or -1.
void digestContig(cram_fd* fd, void* provider, RefDigestRecord* r)
{
    r->status = 0;
    Md5 ctx;
    int64 length = fd->refs->ref_id()[r->sq].length;
    for (int64 pos = 0; pos < length; pos += kPiece) {
        int64 end = std::min(pos + kPiece, length);
        char* bases = getBases(fd, provider, r->sq, static_cast<int>(pos + 1), static_cast<int>(end));
        if (!bases) {
            r->status = -1;
            return;
        }
        ctx.update(bases, static_cast<size_t>(end - pos));
        releaseBases(fd, provider, bases);
    }
    unsigned char md5[16];
    ctx.finish(md5);
    Md5::hex(md5, r->digest);
    r->status = 1;
}

bool hasM5(cram_sam_header* h, cram_sam_header_line* line)
{
    return cram_sam_header_find_tag(h, line, "M5", nullptr) != nullptr;
}

// A digest thread's job. The header is only read here; errors of the cache
// come back as null pieces (status -1), never as exceptions.
void computeGroupDigests(cram_fd* fd, cram_sam_header* h, RefDigestRecord* records, const RefDigestGroup& g)
{
    for (int32 i = g.first; i < g.end; i++) {
        cram_sam_header_line* line = sqLine(fd, h, i);
        if (!line || hasM5(h, line))
            continue;
        // Without a cache of its own the group has no provider to read
        // through; the calling thread reads the line instead.
        if (g.cache)
            digestContig(fd, g.cache, &records[i]);
    }
}

int addSqDigest(cram_fd* fd, cram_sam_header* h, RefDigestRecord* r)
{
    cram_sam_header_line* line = sqLine(fd, h, r->sq);
    if (!line)
        return -1;
    if (hasM5(h, line))
        return 0;
    if (r->status == 0)
        digestContig(fd, nullptr, r);
    if (r->status < 0)
        return -1;
    return cram_sam_header_set_tags(h, line, "M5", r->digest, nullptr) == 0 ? 0 : -1;
}

}  // namespace

int cram_add_ref_md5(cram_fd* fd, cram_sam_header* h)
{
    int32 n = static_cast<int32>(h->sq.size());
    if (!fd->refs || static_cast<int32>(fd->refs->ref_id().size()) < n)
        return -1;
    std::vector<RefDigestRecord> records(static_cast<size_t>(n));
    int64 total = 0;
    for (int32 i = 0; i < n; i++) {
        records[i].sq = i;
        records[i].status = 0;
        total += fd->refs->ref_id()[i].length;
    }
    int64 target = std::max<int64>(total / kGroups, 1);

    CramRef* provider = static_cast<CramRef*>(fd->refs->provider);
    RefDigestGroup groups[kGroups];
    int closed = 0;
    int32 start = 0;
    int64 sum = 0;
    for (int32 i = 0; i < n && closed < kGroups; i++) {
        sum += fd->refs->ref_id()[i].length;
        if (sum >= target) {
            groups[closed].first = start;
            groups[closed].end = i + 1;
            closed++;
            start = i + 1;
            sum = 0;
        }
    }
    if (closed < kGroups) {
        groups[closed].first = start;
        groups[closed].end = n;
        for (int k = closed + 1; k < kGroups; k++)
            groups[k].first = groups[k].end = n;
        closed++;
    }
    for (int k = 0; k < closed && provider; k++)
        groups[k].cache = provider->clone();

    int result = 0;
    {
        thread_coop pool;
        for (int k = 0; k < kGroups; k++) {
            RefDigestGroup& g = groups[k];
            pool.startThread([fd, h, &records, &g] {
                // Nothing may escape a pool thread: a failure marks the
                // group's unfinished lines unreadable.
                try {
                    computeGroupDigests(fd, h, records.data(), g);
                } catch (...) {
                    for (int32 i = g.first; i < g.end; i++)
                        if (records[i].status == 0)
                            records[i].status = -1;
                }
                // The reader's report is kept per thread.
                for (int32 i = g.first; i < g.end; i++)
                    if (records[i].status < 0) {
                        g.failure = cram_last_report();
                        break;
                    }
            });
        }
        pool.join();
    }
    cram_clear_report();
    int32 failed = 0;
    for (; failed < n && result == 0; failed++)
        result = addSqDigest(fd, h, &records[failed]);
    if (result != 0) {
        // The cause, told on the thread that read the line.
        fd->message = cram_last_report();
        for (const RefDigestGroup& g : groups)
            if (failed - 1 >= g.first && failed - 1 < g.end && !g.failure.empty())
                fd->message = g.failure;
    }
    for (RefDigestGroup& g : groups)
        delete g.cache;
    return result;
}

void* cram_mutex_get()
{
    static std::mutex m;
    return &m;
}

void cram_mutex_lock(void* m)
{
    static_cast<std::mutex*>(m)->lock();
}

void cram_mutex_unlock(void* m)
{
    static_cast<std::mutex*>(m)->unlock();
}

void cram_mutex_free(void*) {}
