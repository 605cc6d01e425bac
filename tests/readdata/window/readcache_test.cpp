// The read window over small BAMs made from SAM text by samtools, and over
// the shared random fixture compared window by window with pysam.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bamfixture.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/window/readcache.h"
#include "readdata/filters/readfilter.h"
#include "readdata/scratchfiles.h"

namespace {

const char* const kHead1 = "@HD\tVN:1.6\tSO:coordinate\n"
                           "@SQ\tSN:chr1\tLN:100000\n"
                           "@SQ\tSN:chr2\tLN:50000\n"
                           "@RG\tID:rg1\tSM:s1\n"
                           "@RG\tID:rg0\tSM:s1\n";

// Second input: chr2 and a contig the first input lacks, numbered 0 and 1.
const char* const kHead2 = "@HD\tVN:1.6\tSO:coordinate\n"
                           "@SQ\tSN:chr2\tLN:50000\n"
                           "@SQ\tSN:chr3\tLN:20000\n"
                           "@RG\tID:rg2\tSM:s2\n";

// One SAM line; position 1-based as in SAM.
std::string rec(const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                const std::string& rg, const std::string& mate = "*", int mpos = 0)
{
    int len = 0;
    if (cigar != "*") {
        size_t i = 0;
        while (i < cigar.size()) {
            size_t j = i;
            while (isdigit(static_cast<unsigned char>(cigar[j])))
                ++j;
            int n = std::stoi(cigar.substr(i, j - i));
            if (strchr("MIS=X", cigar[j]))
                len += n;
            i = j + 1;
        }
    } else {
        len = 4;
    }
    std::string line = name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t" +
                       cigar + "\t" + mate + "\t" + std::to_string(mpos) + "\t0\t" + std::string(len, 'A') + "\t" +
                       std::string(len, 'I');
    if (!rg.empty())
        line += "\tRG:Z:" + rg;
    return line + "\n";
}

// Sorted, indexed BAMs made from SAM texts; optional byte patches of the
// mate contig number of named records (values SAM text cannot express).
struct Inputs {
    ScratchDir dir;
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;

    void add(const std::string& sam, const std::string& mtidPatches = "")
    {
        std::string base = dir.path("in" + std::to_string(handles.size()));
        writeWhole(base + ".sam", sam);
        int status = 0;
        runCommand("samtools sort --no-PG -o '" + base + ".bam' '" + base + ".sam' 2>&1", &status);
        ASSERT_EQ(status, 0) << sam;
        runCommand("samtools index '" + base + ".bam' 2>&1", &status);
        ASSERT_EQ(status, 0);
        if (!mtidPatches.empty()) {
            // "name=mtid": that record's mate contig is damaged in place, the
            // index kept (samtools and our reader refuse to index it).
            size_t eq = mtidPatches.find('=');
            damageBam(base + ".bam", base + ".dmg.bam", "mtid=" + mtidPatches.substr(eq + 1), mtidPatches.substr(0, eq),
                      &status);
            ASSERT_EQ(status, 0);
            runCommand("mv '" + base + ".dmg.bam' '" + base + ".bam' && mv '" + base + ".dmg.bam.bai' '" + base +
                           ".bam.bai'",
                       &status);
            ASSERT_EQ(status, 0);
        }
        FAHandle* ref = nullptr;
        owned.emplace_back(openAlignmentFile(base + ".bam", ref, true));
        handles.push_back(owned.back().get());
    }
};

std::vector<std::string> names(const std::list<Read*>& reads)
{
    std::vector<std::string> out;
    for (const Read* r : reads)
        out.push_back(r->name);
    return out;
}

std::vector<std::string> fetch(ReadCache& cache, uint32 start, uint32 end, uint32 mask = 0)
{
    std::list<Read*> out;
    const int64 got = cache.fetchReads(start, end, mask, out);
    std::vector<std::string> n = names(out);
    // Nodes handed back serve the next loads and fetches.
    cache.recycle(out);
    EXPECT_TRUE(out.empty());
    // Into an array: the same reads in the same order, appended (0 at once
    // when nothing can overlap).
    std::vector<Read*> array{nullptr};
    const int64 size = cache.fetchReads(start, end, mask, array);
    EXPECT_EQ(array.size(), n.size() + 1);
    EXPECT_TRUE(size == static_cast<int64>(array.size()) || (size == 0 && got == 0)) << size;
    EXPECT_EQ(array.front(), nullptr);
    EXPECT_EQ(names(std::list<Read*>(array.begin() + 1, array.end())), n);
    return n;
}

typedef std::vector<std::string> Names;

// Drops reads whose name begins with 'd'.
class DropD : public ReadFilter {
public:
    DropD() : ReadFilter("DropD") {}
    Read* apply(Read* read) override { return read->name[0] == 'd' ? nullptr : read; }
};

TEST(ReadCache, WindowLoadsSkipsAndReloads)
{
    Inputs in;
    in.add(std::string(kHead1) + rec("a", 0, "chr1", 11, "10M", "rg1") +  // [10,20)
           rec("b", 0, "chr1", 101, "10M", "rg0") +                       // [100,110)
           rec("c", 0, "chr1", 121, "10M", "rg1") +                       // [120,130)
           rec("d", 0, "chr1", 141, "30M", "rg1") +                       // [140,170)
           rec("g", 0, "chr1", 146, "5M", "rg0") +                        // [145,150)
           rec("e", 0, "chr1", 161, "10M", "rg1") +                       // [160,170)
           rec("f", 0, "chr1", 20001, "10M", "rg1") +                     // far away
           rec("z", 0, "chr1", 301, "2S2I", "rg1") +                      // covers no base: [300,300)
           rec("u", 4, "chr1", 401, "*", "rg1") +                         // placed unmapped: [400,401)
           rec("x", 1024, "chr2", 5, "10M", "rg1"));
    ReadCache cache(in.handles);
    EXPECT_EQ(cache.totalIndexedReads(), 10);
    ASSERT_NE(cache.setContig("chr1"), nullptr);
    EXPECT_STREQ(cache.setContig("chr1")->name, "chr1");

    cache.advance(0, 100);
    EXPECT_EQ(cache.loadedEnd, 100u);  // MIN_FILL_SIZE 0: exactly the end
    EXPECT_EQ(cache.recordsLoaded, 1);
    EXPECT_EQ(fetch(cache, 0, 100), Names({"a"}));
    // An end not beyond the loaded end reads nothing.
    cache.advance(50, 90);
    EXPECT_EQ(cache.recordsLoaded, 1);

    // Within MIN_SKIP_DIST of the loaded end: read on from it; b and c end
    // at or before the window start and never become reads.
    cache.advance(135, 200);
    EXPECT_EQ(cache.recordsLoaded, 4);
    EXPECT_EQ(fetch(cache, 135, 200), Names({"d", "g", "e"}));
    // g is passed before d, which starts before it: the reads around it stay
    // in order.
    cache.advance(165, 200);
    EXPECT_EQ(fetch(cache, 165, 166), Names({"d", "e"}));
    EXPECT_EQ(names(std::list<Read*>(cache.cachedReads.begin(), cache.cachedReads.end())), Names({"d", "e"}));

    // Nothing can overlap: 0 at once, `out` left as it was.
    std::list<Read*> out;
    cache.fetchReads(135, 200, 0, out);
    EXPECT_EQ(cache.fetchReads(0, 135, 0, out), 0);
    EXPECT_EQ(cache.fetchReads(200, 300, 0, out), 0);
    EXPECT_EQ(out.size(), 2u);

    // Backwards: everything is reloaded from the new start.
    cache.advance(0, 200);
    EXPECT_EQ(fetch(cache, 0, 200), Names({"a", "b", "c", "d", "g", "e"}));
    // Interleaved read groups of one input.
    std::string groups;
    for (const Read* r : cache.cachedReads)
        groups += std::string(r->readGroup->ID) + " ";
    EXPECT_EQ(groups, "rg1 rg0 rg1 rg1 rg0 rg1 ");

    // A read covering no base counts as covering one; a placed unmapped
    // read is excluded by the unmapped bit of the mask.
    cache.advance(300, 500);
    EXPECT_EQ(fetch(cache, 300, 301), Names({"z"}));
    EXPECT_EQ(fetch(cache, 300, 500, 0x4), Names({"z"}));
    EXPECT_EQ(fetch(cache, 300, 500), Names({"z", "u"}));

    // A jump beyond MIN_SKIP_DIST seeks.
    cache.advance(20000, 20005);
    EXPECT_EQ(fetch(cache, 20000, 20005), Names({"f"}));
    const Read* f = cache.cachedReads.front();
    EXPECT_EQ(f->tid, 0);
    EXPECT_EQ(f->readGroup->ID, std::string("rg1"));

    // Another contig: duplicates excluded by flag, found by flags.
    ASSERT_NE(cache.setContig("chr2"), nullptr);
    EXPECT_TRUE(cache.cachedReads.empty());
    cache.advance(0, 100);
    EXPECT_EQ(fetch(cache, 0, 100, 0x704), Names());
    std::list<Read*> all;
    EXPECT_EQ(cache.fetchReadsByFlags(0, all), 1);
    EXPECT_EQ(cache.cachedReads.front()->tid, 1);

    // Unknown names empty the cache and select nothing.
    EXPECT_EQ(cache.setContig("chrX"), nullptr);
    EXPECT_EQ(cache.setContig(nullptr), nullptr);
    EXPECT_TRUE(cache.cachedReads.empty());
    EXPECT_EQ(cache.curContig, -1);
    cache.advance(0, 100);
    EXPECT_TRUE(cache.cachedReads.empty());
}

TEST(ReadCache, FillSizeAndFiltersStillCountRecords)
{
    Inputs in;
    in.add(std::string(kHead1) + rec("a", 0, "chr1", 11, "10M", "rg1") + rec("d1", 0, "chr1", 21, "10M", "rg1") +
           rec("b", 0, "chr1", 31, "10M", "rg1") + rec("d2", 0, "chr1", 41, "10M", "rg1"));
    ReadCache cache(in.handles);
    DropD drop;
    cache.addFilters({&drop});
    uint32 saved = readCacheMinFillSize;
    readCacheMinFillSize = 1000;
    cache.setContig("chr1");
    cache.advance(0, 15);
    readCacheMinFillSize = saved;
    EXPECT_EQ(cache.loadedEnd, 1000u);
    EXPECT_EQ(cache.recordsLoaded, 4);
    EXPECT_EQ(fetch(cache, 0, 1000), Names({"a", "b"}));

    // A clone shares the filters and has its own handles and cursors.
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    EXPECT_TRUE(clone->isClone);
    ASSERT_EQ(clone->ownHandles.size(), 1u);
    EXPECT_NE(clone->ownHandles[0], in.handles[0]);
    clone->setContig("chr1");
    clone->advance(0, 100);
    EXPECT_EQ(fetch(*clone, 0, 100), Names({"a", "b"}));
    EXPECT_EQ(clone->recordsLoaded, 4);
}

TEST(ReadCache, TwoInputsMergeInRecordOrder)
{
    Inputs in;
    std::string same = rec("same", 0, "chr2", 101, "10M", "");
    in.add(std::string(kHead1) + rec("p1", 0, "chr1", 11, "10M", "rg1") + rec("same", 0, "chr2", 101, "10M", "rg1") +
           rec("q1", 16, "chr2", 201, "10M", "rg1") + rec("m1", 1, "chr2", 301, "10M", "rg1", "chr1", 50));
    in.add(std::string(kHead2) + rec("same", 0, "chr2", 101, "10M", "rg2") + rec("q0", 0, "chr2", 201, "10M", "rg2") +
           rec("q2", 16, "chr2", 201, "10M", "rg2") + rec("m2", 1, "chr2", 301, "10M", "rg2", "chr3", 70) +
           rec("t", 1, "chr3", 51, "10M", "rg2", "chr2", 5));
    ReadCache cache(in.handles);

    // chr1 exists in the first input only.
    cache.setContig("chr1");
    cache.advance(0, 1000);
    EXPECT_EQ(fetch(cache, 0, 1000), Names({"p1"}));

    cache.setContig("chr2");
    cache.advance(0, 1000);
    std::list<Read*> reads;
    cache.fetchReads(0, 1000, 0, reads);
    // Equal records: the lower input first; forward before reverse strand,
    // then names.
    EXPECT_EQ(names(reads), Names({"same", "same", "q0", "q1", "q2", "m1", "m2"}));
    std::vector<int> inputsSeen;
    for (const Read* r : reads) {
        inputsSeen.push_back(r->inputIndex);
        EXPECT_EQ(r->tid, 1) << r->name;
    }
    EXPECT_EQ(inputsSeen, std::vector<int>({0, 1, 1, 0, 1, 0, 1}));
    // Mates named through the merged numbering: chr1 = 0, chr3 = 2.
    EXPECT_EQ(reads.back()->mtid, 2);
    EXPECT_STREQ(reads.back()->mateContigName(), "chr3");
    EXPECT_EQ((*std::prev(reads.end(), 2))->mtid, 0);
    EXPECT_EQ(reads.front()->readGroup->ID, std::string("rg1"));
    EXPECT_EQ((*std::next(reads.begin()))->readGroup->ID, std::string("rg2"));

    cache.setContig("chr3");
    cache.advance(0, 1000);
    reads.clear();
    cache.fetchReads(0, 1000, 0, reads);
    ASSERT_EQ(names(reads), Names({"t"}));
    EXPECT_EQ(reads.front()->tid, 2);
    EXPECT_EQ(reads.front()->mtid, 1);
}

TEST(ReadCache, UnmappedBatchesNeverRepeat)
{
    Inputs in;
    std::string a = kHead1, b = kHead2;
    std::set<std::string> expect;
    for (int i = 0; i < 7; ++i) {
        a += rec("ua" + std::to_string(i), 4, "*", 0, "*", "rg1");
        expect.insert("ua" + std::to_string(i));
    }
    for (int i = 0; i < 5; ++i) {
        b += rec("ub" + std::to_string(i), 4, "*", 0, "*", "rg2");
        expect.insert("ub" + std::to_string(i));
    }
    a += rec("m", 0, "chr1", 5, "4M", "rg1");
    // An unmapped read whose mate sits on the second input's chr3 (its 1).
    b += rec("mate", 0x1 | 0x4, "*", 0, "*", "rg2", "chr3", 9);
    expect.insert("mate");
    in.add(a);
    in.add(b);
    ReadCache cache(in.handles);
    cache.setContig("NO_COOR");
    std::multiset<std::string> seen;
    int batches = 0;
    const Read* mate = nullptr;
    for (;;) {
        int n = cache.loadUnmapped(5);
        if (n == 0)
            break;
        ++batches;
        EXPECT_LE(n, 5);
        EXPECT_EQ(cache.cachedReads.size(), static_cast<size_t>(n));
        std::list<Read*> batch;
        cache.fetchReadsByFlags(0, batch);
        for (const Read* r : batch) {
            seen.insert(r->name);
            EXPECT_EQ(r->tid, -1);
            if (std::string(r->name) == "mate") {
                EXPECT_EQ(r->mtid, 2);  // merged number of chr3
                mate = r;
            }
        }
    }
    EXPECT_NE(mate, nullptr);
    EXPECT_EQ(batches, 3);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expect);
    EXPECT_EQ(seen.size(), expect.size());
    EXPECT_EQ(cache.loadUnmapped(5), 0);
}

TEST(ReadCache, RunTimeReadErrors)
{
    struct Case {
        std::string sam;
        std::string patches;
        std::string message;
    } cases[] = {
        {std::string(kHead1) + rec("norg", 0, "chr1", 11, "10M", ""), "", "Read norg from * has no readgroup\n"},
        {std::string(kHead1) + rec("badrg", 0, "chr1", 11, "10M", "rgX"), "",
         "Read badrg from * has a readgroup rgX not present in the BAM header\n"},
        {std::string(kHead1) + rec("bad", 1, "chr1", 11, "10M", "rg1", "chr2", 20), "bad=7",
         "Corrupt bam: read bad at chr1:11 has out of bound mate tid 7 in bam file *\n"},
        {std::string(kHead1) + rec("neg", 1, "chr1", 11, "10M", "rg1", "chr2", 20), "neg=-2",
         "Corrupt bam: read neg at chr1:11 has out of bound mate tid -2 in bam file *\n"},
    };
    for (const Case& c : cases) {
        Inputs in;
        in.add(c.sam, c.patches);
        ReadCache cache(in.handles);
        cache.setContig("chr1");
        std::string what;
        try {
            cache.advance(0, 1000);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        std::string path = in.handles[0]->path;
        std::string expect = c.message;
        expect.replace(expect.find('*'), 1, path);
        EXPECT_NE(what.find(expect), std::string::npos) << what;
    }
}

// Windows with non-decreasing starts over the shared fixture, some close
// (read on), some far (seek), some overlapping: each fetch equals pysam's.
TEST(ReadCache, WalkMatchesPeerWindows)
{
    BamFixture& fx = BamFixture::get();
    FAHandle* ref = nullptr;
    std::unique_ptr<BAMHandle> bam(openAlignmentFile(fx.bam, ref, true));
    ReadCache primary({bam.get()});
    std::unique_ptr<ReadCache> cache(primary.clone(nullptr));
    std::mt19937 rng(7);
    std::vector<std::array<int, 3>> windows;
    for (int tid = 0; tid < 2; ++tid) {
        int pos = 0;
        const int len = tid == 0 ? 2000000 : 300000;
        while (pos < len) {
            int size = 1 + static_cast<int>(rng() % 4000);
            windows.push_back({tid, pos, std::min(pos + size, len)});
            unsigned kind = rng() % 4;
            pos += kind == 0   ? size / 2
                   : kind == 1 ? size + static_cast<int>(rng() % 6000)
                               : size + 9000 + static_cast<int>(rng() % 50000);
        }
    }
    std::vector<std::vector<std::string>> peer = peerWindows(fx.bam, windows);
    static const char* contigs[2] = {"chr1", "chr2"};
    size_t mismatches = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        cache->setContig(contigs[w[0]]);
        cache->advance(static_cast<uint32>(w[1]), static_cast<uint32>(w[2]));
        Names got = fetch(*cache, static_cast<uint32>(w[1]), static_cast<uint32>(w[2]));
        std::sort(got.begin(), got.end());
        Names want = peer[i];
        std::sort(want.begin(), want.end());
        if (got != want && ++mismatches < 5)
            ADD_FAILURE() << regionText(w[0], w[1], w[2]) << ": " << got.size() << " reads, pysam " << want.size();
    }
    EXPECT_EQ(mismatches, 0u);
}

// The fetch that finds its first read by the running ends, against a plain
// walk of every read on random caches: short, long and empty reads, windows
// moving on, jumping and going back, fetches before, inside, across and
// after the window, with masks. Both the reads handed out (in order) and the
// reads the cache keeps afterwards must match.
TEST(ReadCache, FetchMatchesPlainWalk)
{
    std::mt19937 rng(57);
    auto pick = [&](uint32 lo, uint32 hi) { return std::uniform_int_distribution<uint32>(lo, hi)(rng); };
    const int flags[] = {0, 16, 1024, 256, 0, 16};
    std::vector<std::pair<uint32, std::string>> lines;
    for (int i = 0; i < 3000; ++i) {
        uint32 pos = pick(1, 90000);
        uint32 kind = pick(0, 99);
        std::string cigar = kind < 2    ? "2S2I"  // covers no base
                            : kind < 6  ? std::to_string(pick(2000, 9000)) + "M"
                            : kind < 8  ? "20M" + std::to_string(pick(1000, 8000)) + "N30M"
                            : kind < 20 ? std::to_string(pick(1, 40)) + "M"
                                        : std::to_string(pick(100, 250)) + "M";
        lines.emplace_back(
            pos, rec("r" + std::to_string(i), flags[pick(0, 5)], "chr1", static_cast<int>(pos), cigar, "rg1"));
    }
    std::sort(lines.begin(), lines.end());
    std::string sam = kHead1;
    for (const auto& l : lines)
        sam += l.second;
    Inputs in;
    in.add(sam);

    // The plain walk's view of every read: name, start, overlap end, flags.
    struct Plain {
        std::string name;
        uint32 pos, end, flags;
    };
    std::vector<Plain> all;
    {
        ReadCache whole(in.handles);
        whole.setContig("chr1");
        whole.advance(0, 100000);
        for (const Read* r : whole.cachedReads)
            all.push_back({r->name, r->pos, r->end == r->pos ? r->end + 1 : r->end,
                           static_cast<uint32>(r->xflags) << 16 | r->flag});
    }
    ASSERT_EQ(all.size(), lines.size());

    ReadCache cache(in.handles);
    cache.setContig("chr1");
    uint32 window = 0;
    size_t handedOut = 0;
    for (int step = 0; step < 400; ++step) {
        uint32 move = pick(0, 99);
        if (move < 3)
            window = pick(0, window);  // back: everything reloads
        else if (move < 6)
            window += pick(9000, 20000);  // beyond the skip distance: a seek
        else
            window += pick(0, 1500);
        if (window > 95000)
            window = pick(0, 5000);
        cache.advance(window, window + pick(500, 4000));
        for (int f = 0; f < 4; ++f) {
            uint32 start = pick(window > 3000 ? window - 3000 : 0, window + 6000);
            uint32 end = start + pick(0, 3000);
            if (f == 3)
                end = start < 500 ? start : start - pick(0, 500);  // empty or reversed
            uint32 mask = f == 0 ? 0 : (f == 1 ? 0x400 : 0x110);
            Names want;
            bool nothing = cache.windowStart >= end || start >= cache.loadedEnd;
            for (const Plain& p : all)
                if (!nothing && p.pos < end && p.pos < cache.loadedEnd && p.end > std::max(start, cache.windowStart) &&
                    !(p.flags & mask))
                    want.push_back(p.name);
            std::string where = "window " + std::to_string(window) + " fetch [" + std::to_string(start) + ", " +
                                std::to_string(end) + ") mask " + std::to_string(mask);
            Names got = fetch(cache, start, end, mask);
            ASSERT_EQ(got, want) << where;
            handedOut += got.size();
            if (nothing)
                continue;
            Names kept, wantKept;
            for (const Read* r : cache.cachedReads)
                kept.push_back(r->name);
            for (const Plain& p : all)
                if (p.pos < cache.loadedEnd && p.end > cache.windowStart)
                    wantKept.push_back(p.name);
            ASSERT_EQ(kept, wantKept) << where;
        }
    }
    EXPECT_GT(handedOut, 10000u);
}

}  // namespace

// Engines that hold reads across steps (the Realigner finds the last read it
// handed on by identity) rely on this: while the window holds a read, every
// fetch hands out the same object for it.
TEST(ReadCache, HeldReadsKeepTheirObjects)
{
    BamFixture& fx = BamFixture::get();
    FAHandle* ref = nullptr;
    std::unique_ptr<BAMHandle> bam(openAlignmentFile(fx.bam, ref, true));
    ReadCache primary({bam.get()});
    std::unique_ptr<ReadCache> cache(primary.clone(nullptr));
    cache->setContig("chr1");
    // Key to the object and its end (the object may be gone once passed).
    std::map<std::string, std::pair<const Read*, uint32>> seen;
    size_t again = 0;
    for (uint32 step = 0; step < 200000; step += 1000) {
        // The window trails the step, as a widened engine span does.
        uint32 start = step > 3000 ? step - 3000 : 0;
        cache->advance(start, step + 1000);
        std::list<Read*> out;
        cache->fetchReads(start, step + 1000, 0, out);
        for (const Read* r : out) {
            std::string key = std::string(r->name) + "/" + std::to_string(r->flag) + "/" + std::to_string(r->pos);
            auto it = seen.emplace(key, std::make_pair(r, r->end));
            if (!it.second) {
                ++again;
                ASSERT_EQ(it.first->second.first, r) << key;
            }
        }
        cache->recycle(out);
        // Reads the window has passed may be deleted: their keys go.
        for (auto it = seen.begin(); it != seen.end();)
            it = it->second.second <= start ? seen.erase(it) : std::next(it);
    }
    EXPECT_GT(again, 1000u);
}
