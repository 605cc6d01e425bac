// The CRAM read writers on records made here: where containers are cut,
// cut order kept through a pool, shard parts joined with running record
// counters (read back by samtools), and the failures of a join.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop/threadcoop.h"
#include "common/scratchdir.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/reference/fahandle.h"

namespace {

// The FASTA, the @SQ lines and the positions drawn by run() all use this one length, so they stay
// in agreement when it changes.
constexpr int kContigLength = 20000;

// Two contigs of random bases, their FASTA and a BamHeader naming them.
struct Kit {
    ScratchDir d{"cramwriter"};
    std::string bases[2];
    std::string text;
    BamHeader header{};
    FAHandle* fa = nullptr;

    Kit()
    {
        // A fixed seed gives the same bases on each run with the same C library, so a failure can
        // be repeated.
        srand(7);
        std::ofstream ref(d.path("ref.fa"));
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < kContigLength; i++)
                bases[c] += "ACGT"[rand() % 4];
            ref << ">c" << c + 1 << "\n" << bases[c] << "\n";
            text += "@SQ\tSN:c" + std::to_string(c + 1) + "\tLN:" + std::to_string(kContigLength) + "\n";
        }
        // Closing flushes the FASTA, which samtools must see whole. The index it writes is then in
        // place before FAHandle opens the reference below.
        ref.close();
        cramkit::sh("samtools faidx " + d.path("ref.fa"));
        // The header points into this object's own string. The address is taken after the loop
        // because appending may move the buffer, and text must not change or be moved while the
        // header is in use.
        header.text = &text[0];
        header.textLen = static_cast<uint32>(text.size());
        header.nTargets = 2;
        fa = new FAHandle(d.path("ref.fa").c_str());
    }
    ~Kit()
    {
        // The reference cache is looked up by the handle, so it is given up while the handle still
        // exists.
        destroyCramRef(fa);
        delete fa;
    }

    // A mapped record of `len` reference bases on contig `tid` (-1:
    // unplaced) at 0-based `pos`.
    void make(BamRecord& r, int tid, int pos, int len, int k)
    {
        // The number k is the read's only identity: the join test passes a running count and later
        // checks that the names come back as r0, r1 and so on.
        std::string name = "r" + std::to_string(k);
        // Placed reads copy the reference, so a single M operation of len bases describes them.
        // The caller keeps pos + len within the contig, as substr would otherwise return fewer
        // bases than the CIGAR and qualities cover.
        std::string seq = tid < 0 ? std::string(static_cast<size_t>(len), 'A') : bases[tid].substr(pos, len);
        std::string qual(static_cast<size_t>(len), 30);
        CigarWord cigar = makeCigarWord(0, static_cast<uint32>(len));
        // Flag 4 marks an unplaced read, which also gets position -1 and no CIGAR operation. A
        // failing ASSERT here leaves only this method, and the calling test goes on.
        ASSERT_EQ(r.build(name.c_str(), name.size(), tid < 0 ? 4 : 0, tid, tid < 0 ? -1 : pos, tid < 0 ? 0 : pos + len,
                          60, tid < 0 ? 0 : 1, &cigar, -1, -1, 0, seq.size(), seq.c_str(), qual.c_str(), 0, nullptr),
                  0);
    }
};

struct Rec {
    int tid, pos, len;
};

// Writes the records as a shard part; the written containers' record counts.
std::vector<int> partContainers(Kit& k, const std::vector<Rec>& recs, const std::string& options,
                                thread_coop* pool = nullptr, std::vector<int>* starts = nullptr)
{
    std::map<std::string, std::string> opts;
    // Without a threshold, -1 sets no base limit: 100,000 reads of 30 bases, 3,000,000 in all,
    // still share one container.
    int64 threshold = -1;
    if (!options.empty())
        threshold = atol(options.c_str());
    CramWriter w("out.cram", k.fa, opts, -1, threshold, "");
    std::string part = k.d.path("part");
    w.open(part.c_str(), &k.header, 0, 1);
    if (pool)
        w.setThreads(pool);
    // One record is rebuilt for each read, so its buffer is freed once, after the last write.
    BamRecord r{};
    int n = 0;
    for (const Rec& x : recs) {
        k.make(r, x.tid, x.pos, x.len, n++);
        EXPECT_EQ(w.write(r), 0);
    }
    free(r.data);
    w.close();
    // The part data is taken after close(), when the last container has been cut too. The caller
    // owns it from here, hence the delete below.
    CramData* data = dynamic_cast<CramData*>(w.takePartData());
    std::vector<int> counts;
    for (cram_container* c : data->containers) {
        counts.push_back(c->num_records);
        // These starts are 1-based: a container whose first read is at position 0 reports 1.
        if (starts)
            starts->push_back(c->ref_seq_start);
    }
    delete data;
    return counts;
}

std::vector<Rec> run(int tid, int n, int len, int step = 10, int from = 0)
{
    std::vector<Rec> v;
    // The modulus keeps each read inside the contig by starting over near its end. With 30-base
    // reads and step 1 that happens after 19,970 reads, so a long run is not sorted by position.
    for (int i = 0; i < n; i++)
        v.push_back({tid, (from + i * step) % (kContigLength - len), len});
    return v;
}

std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CramWriter, ContainerCuts)
{
    Kit k;
    // The cut comes after the read that reaches the base threshold: six reads make 900 bases and
    // the seventh 1,050, so 20 reads split 7, 7, 6. A change of contig cuts before the new read,
    // and a contig that comes back gets a new container.
    const struct Case {
        const char* what;
        std::vector<Rec> recs;
        const char* threshold;
        std::vector<int> expected;
    } cases[] = {
        {"1,000 bases of 150-base reads: cut after the seventh", run(0, 20, 150), "1000", {7, 7, 6}},
        {"contigs 0, 0, 1", run(0, 2, 50) + run(1, 1, 50), "", {2, 1}},
        {"unplaced after placed", run(0, 2, 50) + run(-1, 3, 50), "", {2, 3}},
        {"contig 1 after 0 after 1", run(1, 2, 50) + run(0, 1, 50) + run(1, 1, 50), "", {2, 1, 1}},
        {"100,000 records of a contig: one full container", run(0, 100000, 30, 1), "", {100000}},
        {"100,001 records", run(0, 100001, 30, 1), "", {100000, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(partContainers(k, c.recs, c.threshold), c.expected);
    }
}

TEST(CramWriter, PoolKeepsCutOrder)
{
    Kit k;
    thread_coop pool;
    for (int i = 0; i < 4; i++)
        pool.startThread([] {});
    // Every record its own container: the fifth cut waits for the first.
    std::vector<int> starts;
    // Each 150-base read passes the limit of 100 by itself. All counts are therefore 1 and cannot
    // show the order, but the starts can, as the reads lie 100 bases apart.
    std::vector<int> counts = partContainers(k, run(0, 9, 150, 100), "100", &pool, &starts);
    pool.join();
    EXPECT_EQ(counts, std::vector<int>(9, 1));
    EXPECT_EQ(starts, (std::vector<int>{1, 101, 201, 301, 401, 501, 601, 701, 801}));
}

TEST(CramWriter, PartsJoinWithRunningCounters)
{
    Kit k;
    thread_coop pool;
    for (int i = 0; i < 3; i++)
        pool.startThread([] {});
    // Both 300 reads per slice and the writer's 20,000 bases are well below the first shard's
    // 1,000 reads of 60 bases, so the record counters have to run on within a part as well as
    // across parts.
    std::map<std::string, std::string> opts = {{"version", "3.0"}, {"reads_per_slice", "300"}};
    std::string out = k.d.path("joined.cram");
    ParallelCramWriter joined(out, -1, opts, k.fa, "");
    joined.open(&k.header);
    CramWriter w(out, k.fa, opts, -1, 20000, "");
    BamRecord r{};
    // The count is not reset between shards. It ends at 1000 + 700 + 0 + 500 + 20 = 2220, the
    // total that both awk checks below expect.
    int n = 0;
    std::vector<std::string> parts;
    // Shards: two of contig 0, an empty one, one of contig 1 and the
    // unplaced reads.
    const std::vector<Rec> shards[] = {
        run(0, 1000, 60, 7), run(0, 700, 60, 7, 7000), {}, run(1, 500, 60, 9), run(-1, 20, 40)};
    for (const std::vector<Rec>& shard : shards) {
        parts.push_back(k.d.path("part" + std::to_string(parts.size())));
        // One writer makes the parts in turn, and the pool is set again after each open.
        w.open(parts.back().c_str(), &k.header, 0, 1);
        w.setThreads(&pool);
        for (const Rec& x : shard) {
            k.make(r, x.tid, x.pos, x.len, n++);
            ASSERT_EQ(w.write(r), 0);
        }
        w.close();
        // The part is closed before it is handed over, so its file is complete when append copies
        // it. Nothing here frees the Result.
        joined.append(new ParallelReadWriter::Result(w.currentPath, w.takePartData()));
        EXPECT_FALSE(std::ifstream(parts.back())) << "the part is deleted";
    }
    pool.join();
    joined.close();
    free(r.data);
    cramkit::sh("samtools quickcheck -v " + out);
    // Names in write order are r0, r1, ...
    EXPECT_EQ(cramkit::sh("samtools view -T " + k.d.path("ref.fa") + " " + out +
                          " | awk '$1 != \"r\" NR-1 {bad++} END {print NR, bad+0}'"),
              std::to_string(n) + " 0\n");
    // Slice record counters run on across the parts.
    EXPECT_EQ(cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("cram_walk.py") + " headers " + out +
                          " | awk -F'\\t' '$1==\"S\"{if ($7!=c) bad++; c+=$6} END{print c, bad+0}'"),
              std::to_string(n) + " 0\n");
    // The joined file's .crai addresses the final file: samtools indexes it
    // to the same lines. The .bai stands beside it.
    std::string ours = cramkit::sh("zcat " + out + ".crai");
    // samtools index writes to the same name, so our index is read and moved away first. The
    // unpacked lines are compared because equal content may be compressed differently.
    cramkit::sh("mv " + out + ".crai " + out + ".ours.crai && samtools index " + out);
    EXPECT_EQ(ours, cramkit::sh("zcat " + out + ".crai"));
    EXPECT_TRUE(std::ifstream(out + ".bai"));
}

TEST(CramWriter, JoinFailures)
{
    Kit k;
    std::map<std::string, std::string> opts;
    std::string out = k.d.path("joined.cram");
    {
        // The block ends this writer's life before the next one opens the same output name.
        ParallelCramWriter joined(out, -1, opts, k.fa, "");
        joined.open(&k.header);
        std::string missing = k.d.path("gone");
        try {
            joined.append(new ParallelReadWriter::Result(missing, nullptr));
            FAIL() << "no error for a missing part";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Failed to open file " + missing + ", No such file or directory\n");
        }
    }
    // A part cut short cannot be copied: the part stays for a look, the
    // output and its index are given up.
    {
        ParallelCramWriter joined(out, -1, opts, k.fa, "");
        joined.open(&k.header);
        CramWriter w(out, k.fa, opts, -1, -1, "");
        std::string part = k.d.path("short");
        w.open(part.c_str(), &k.header, 0, 1);
        BamRecord r{};
        int n = 0;
        for (const Rec& x : run(0, 300, 60)) {
            k.make(r, x.tid, x.pos, x.len, n++);
            ASSERT_EQ(w.write(r), 0);
        }
        free(r.data);
        w.close();
        // The part data still describes the containers as written, while the file now holds only
        // 100 bytes, so the copy runs out of input.
        ASSERT_EQ(truncate(part.c_str(), 100), 0);
        try {
            joined.append(new ParallelReadWriter::Result(part, w.takePartData()));
            FAIL() << "no error for a part cut short";
        } catch (const std::invalid_argument& e) {
            // Only the start of the message is compared, leaving the reason after the comma open.
            EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to merge tmp file " + part + ", ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(std::ifstream(part));
    }
    // Nothing is left at the output name.
    EXPECT_FALSE(std::ifstream(out));
    EXPECT_FALSE(std::ifstream(out + ".crai"));
    EXPECT_FALSE(std::ifstream(out + ".bai"));
    // Construction accepts the null reference; the error is expected from open().
    ParallelCramWriter noRef(out, -1, opts, nullptr, "");
    try {
        noRef.open(&k.header);
        FAIL() << "no error without a reference";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: CramWriter: cram output requires reference");
    }
    // A writer closed without being opened leaves an empty part.
    CramWriter never(out, k.fa, opts, -1, -1, "");
    never.close();
    CramData* data = dynamic_cast<CramData*>(never.takePartData());
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->containers.empty());
    delete data;
}

}  // namespace
