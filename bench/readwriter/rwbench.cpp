// The read path of a BAM-to-BAM copy through our layers, laid out as the
// driver runs it: the genome is cut into shards, each worker thread walks its
// shards through a fetch state of its own handle clone, turns every record
// into a BAMRead, writes it back into a headerless part (BamWriter) and the
// main thread joins the parts in shard order (ParallelBamWriter). The
// unmapped records come last, as one shard.
//   rwbench copy  IN.bam OUT.bam THREADS [LEVEL]
//   rwbench count IN.bam THREADS      (traversal alone: records and BAMReads)
//   rwbench seq   IN.bam              (one sequential readRecord pass)
//   rwbench alloc IN.bam THREADS      (reads made on one thread, dropped on
//                                      THREADS others: BAMRead against the
//                                      object-plus-buffer scheme it replaced)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/reads/read.h"

namespace {

struct Shard {
    int tid;
    int start;
    int end;
};

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<Shard> planShards(const BamHeader* h, int threads)
{
    int64 total = 0;
    for (int i = 0; i < h->nTargets; ++i)
        total += h->targetLen[i];
    int64 size = std::max<int64>(100000, total / (threads * 8));
    std::vector<Shard> shards;
    for (int i = 0; i < h->nTargets; ++i)
        for (int64 s = 0; s < h->targetLen[i]; s += size)
            shards.push_back(
                Shard{i, static_cast<int>(s), static_cast<int>(std::min<int64>(s + size, h->targetLen[i]))});
    shards.push_back(Shard{-1, 0, 0});
    return shards;
}

// Walks one shard; `sink` sees every read that starts in it.
template <class Sink>
long walkShard(BAMHandle* handle, BAMHandle::FetchState* fs, const Shard& s, Sink&& sink)
{
    long n = 0;
    if (s.tid < 0) {
        fs->seek(-1, 0, 0, 0);
    } else {
        fs->seek(s.tid, s.start, s.end, s.start);
    }
    (void)handle;
    while (BamRecord* r = fs->record()) {
        if (s.tid >= 0 && r->pos >= s.end)
            break;
        BAMRead* read = new BAMRead(*r, nullptr, false, 0);
        sink(*read);
        delete read;
        ++n;
        fs->prime();
    }
    return n;
}

struct PartSlot {
    std::unique_ptr<ParallelReadWriter::Result> result;
    bool done = false;
};

int run(const std::string& mode, const char* in, const char* out, int threads, int level)
{
    FAHandle* ref = nullptr;
    std::unique_ptr<BAMHandle> src(openAlignmentFile(in, ref, true));
    BamHeader* header = src->getHeader();
    std::vector<Shard> shards = planShards(header, threads);
    std::unique_ptr<ParallelBamWriter> joiner;
    if (mode == "copy") {
        std::map<std::string, std::string> options;
        joiner.reset(new ParallelBamWriter(out, options, level));
    }
    auto t0 = std::chrono::steady_clock::now();
    if (joiner)
        joiner->open(header);
    std::vector<PartSlot> slots(shards.size());
    std::mutex m;
    std::condition_variable cv;
    std::atomic<size_t> nextShard{0};
    std::atomic<long> total{0};
    auto worker = [&]() {
        std::unique_ptr<BAMHandle> h(src->clone());
        h->setHeader(header);
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        BamRecord scratch{};
        long mine = 0;
        for (;;) {
            size_t k = nextShard++;
            if (k >= shards.size())
                break;
            if (!joiner) {
                mine += walkShard(h.get(), fs.get(), shards[k], [](BAMRead& r) { (void)r; });
                continue;
            }
            std::string partPath = std::string(out) + "_" + std::to_string(k);
            std::map<std::string, std::string> options;
            BamWriter w(partPath, options, level);
            w.open(nullptr, header, 0, 1);
            mine += walkShard(h.get(), fs.get(), shards[k], [&](BAMRead& r) {
                r.toBamRecord(scratch);
                w.write(scratch);
            });
            w.close();
            std::lock_guard<std::mutex> lock(m);
            slots[k].result.reset(new ParallelReadWriter::Result(partPath, w.takePartData()));
            slots[k].done = true;
            cv.notify_all();
        }
        free(scratch.data);
        h->setHeader(nullptr);
        total += mine;
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(worker);
    if (joiner) {
        for (size_t k = 0; k < slots.size(); ++k) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return slots[k].done; });
            ParallelReadWriter::Result* r = slots[k].result.release();
            lock.unlock();
            joiner->append(r);
        }
        joiner->close();
    }
    for (std::thread& t : pool)
        t.join();
    double s = seconds(t0);
    printf("%s threads %d: %ld records, %.3f s, %.0f records/s\n", mode.c_str(), threads, total.load(), s,
           static_cast<double>(total.load()) / s);
    return 0;
}

int sequential(const char* in)
{
    BAMImpl src(in);
    src.open("r");
    src.readHeader();
    auto t0 = std::chrono::steady_clock::now();
    BamRecord* r = nullptr;
    long n = 0;
    while (src.readRecord(&r) > 0)
        ++n;
    freeBamRecord(r);
    double s = seconds(t0);
    printf("seq: %ld records, %.3f s, %.0f records/s\n", n, s, static_cast<double>(n) / s);
    return 0;
}

// The scheme BAMRead used before its pool: the object and a copy of the
// record, each from the system allocator.
struct TwoAllocations {
    explicit TwoAllocations(const BamRecord& r)
    {
        record = r;
        record.data = static_cast<uint8_t*>(malloc(static_cast<size_t>(r.dataLen + r.seqLen)));
        memcpy(record.data, r.data, static_cast<size_t>(r.dataLen));
    }
    ~TwoAllocations() { free(record.data); }
    BamRecord record;
    char pad[sizeof(BAMRead) - sizeof(BamRecord)];
};

// The maker fills batches of 1024 reads and hands each whole batch to the
// droppers through one queue, as a read window hands its reads on; the
// droppers delete them. Only the allocator differs between the schemes.
template <class T, class Make>
double handOver(const std::vector<BamRecord*>& records, int droppers, long total, Make make)
{
    const size_t batchSize = 1024;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<T*>> queue;
    bool done = false;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < droppers; ++i)
        threads.emplace_back([&] {
            for (;;) {
                std::vector<T*> batch;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return !queue.empty() || done; });
                    if (queue.empty())
                        return;
                    batch.swap(queue.back());
                    queue.pop_back();
                }
                cv.notify_all();
                for (T* t : batch)
                    delete t;
            }
        });
    std::vector<T*> batch;
    for (long k = 0; k < total; ++k) {
        batch.push_back(make(*records[static_cast<size_t>(k) % records.size()]));
        if (batch.size() == batchSize || k + 1 == total) {
            std::unique_lock<std::mutex> lock(m);
            // At most 16 batches wait, so the reads alive stay bounded.
            cv.wait(lock, [&] { return queue.size() < 16; });
            queue.emplace_back();
            queue.back().swap(batch);
            cv.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    for (std::thread& t : threads)
        t.join();
    return seconds(t0);
}

int allocBench(const char* in, int droppers)
{
    BAMImpl src(in);
    src.open("r");
    src.readHeader();
    std::vector<BamRecord*> records;
    BamRecord* r = nullptr;
    while (records.size() < 100000 && src.readRecord(&r) > 0) {
        records.push_back(r);
        r = nullptr;
    }
    freeBamRecord(r);
    const long total = 5000000;
    for (int round = 0; round < 2; ++round) {
        double a = handOver<BAMRead>(records, droppers, total,
                                     [](const BamRecord& rec) { return new BAMRead(rec, nullptr, false, 0); });
        double b = handOver<TwoAllocations>(records, droppers, total,
                                            [](const BamRecord& rec) { return new TwoAllocations(rec); });
        printf("alloc droppers %d: BAMRead %.0f reads/s, two allocations %.0f reads/s\n", droppers,
               static_cast<double>(total) / a, static_cast<double>(total) / b);
    }
    for (BamRecord* rec : records)
        freeBamRecord(rec);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "copy" && (argc == 5 || argc == 6))
        return run(mode, argv[2], argv[3], atoi(argv[4]), argc == 6 ? atoi(argv[5]) : -1);
    if (mode == "count" && argc == 4)
        return run(mode, argv[2], nullptr, atoi(argv[3]), -1);
    if (mode == "alloc" && argc == 4)
        return allocBench(argv[2], atoi(argv[3]));
    if (mode == "seq" && argc == 3)
        return sequential(argv[2]);
    fprintf(stderr, "usage: rwbench copy IN OUT THREADS [LEVEL] | count IN THREADS | seq IN | alloc IN THREADS\n");
    return 2;
}
