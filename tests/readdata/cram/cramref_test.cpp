// The reference cache of the CRAM layer: pieces, hits and misses with their
// counters, bases against samtools faidx, the purge rules under the
// tunables (in child processes), threads, the report at exit and the
// error texts.

#include "readdata/cram/cramref.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cramkit.h"
#include "readdata/reference/fahandle.h"

namespace {

// The kit's reference: chr1 (160,000 bases), chr2 (60,000), chr3
// (20,000), m01..m20 (1,000 each), with lower-case stretches and N runs.
std::unique_ptr<FAHandle> kitReference()
{
    return std::make_unique<FAHandle>(cramkit::path("ref.fa").c_str());
}

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CramRef, HitsMissesAndWholeContigs)
{
    std::unique_ptr<FAHandle> fa = kitReference();
    CramRef ref(fa.get(), false);
    char* a = ref.get("chr2", 100, 200);
    ASSERT_TRUE(a);
    std::vector<CramRef::Piece> p = ref.pieces();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].start, 100);
    EXPECT_EQ(p[0].end, 100 + 16384);
    EXPECT_EQ(p[0].whole, 0);
    EXPECT_EQ(p[0].bases, a);
    EXPECT_EQ(ref.get("chr2", 150, 160), a + 50);
    CramRef::Stats s = ref.stats();
    EXPECT_EQ(s.gets, 2);
    EXPECT_EQ(s.getLength, 110);
    EXPECT_EQ(s.reads, 1);
    EXPECT_EQ(s.readLength, 16384);
    // The same span twice: one address, held twice.
    EXPECT_EQ(ref.get("chr2", 150, 160), a + 50);
    EXPECT_EQ(ref.pieces()[0].refcnt, 3);
    ref.release(a + 50);
    ref.release(a + 50);
    ref.release(a);
    EXPECT_EQ(ref.pieces()[0].refcnt, 0);
    ref.release(nullptr);

    // A whole small contig goes at its last release, though it is alone.
    CramRef small(fa.get(), false);
    char* m = small.get("m01", 0, 10);
    ASSERT_TRUE(m);
    ASSERT_EQ(small.pieces().size(), 1u);
    EXPECT_EQ(small.pieces()[0].whole, 1);
    EXPECT_EQ(small.pieces()[0].end, 1000);
    small.release(m);
    EXPECT_TRUE(small.pieces().empty());
    EXPECT_EQ(small.cachedLength(), 0);

    // A start at the contig end gives null and counts only the get.
    s = small.stats();
    EXPECT_EQ(small.get("m02", 1000, 1010), nullptr);
    EXPECT_EQ(small.stats().gets, s.gets + 1);
    EXPECT_EQ(small.stats().reads, s.reads);
    EXPECT_TRUE(small.pieces().empty());
}

TEST(CramRef, RequestsPastTheContigEndReadEveryTime)
{
    std::unique_ptr<FAHandle> fa = kitReference();
    CramRef ref(fa.get(), false);
    char* a = ref.get("chr3", 19990, 20010);
    ASSERT_TRUE(a);
    char* b = ref.get("chr3", 19990, 20010);
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(ref.stats().reads, 2);
    // The earlier piece, still held, stays beside the new one.
    std::vector<CramRef::Piece> p = ref.pieces();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].start, p[1].start);
    EXPECT_EQ(p[0].end, 20000);
    EXPECT_EQ(p[1].end, 20000);
    EXPECT_EQ(std::string(a, 10), std::string(b, 10));
    ref.release(a);
    ref.release(b);
}

TEST(CramRef, ErrorTexts)
{
    std::unique_ptr<FAHandle> fa = kitReference();
    CramRef ref(fa.get(), false);
    char* a = ref.get("chr1", 1000, 1100);
    ASSERT_TRUE(a);
    const struct Case {
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {[&] { ref.get("nope", 0, 10); }, "CramRef: Unknow reference nope\n"},
        {[&] { ref.release(a + 1); }, "CramRef: Try to release unknown ref ptr "},
        {[&] { CramRef(nullptr, false).get("chr1", 0, 10); }, "CramRef: Missing reference\n"},
    };
    for (const Case& c : cases) {
        std::string what = errorOf(c.call);
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
    }
    ref.release(a);
    EXPECT_NE(errorOf([&] { ref.release(a); }).find("unknown ref ptr 0x"), std::string::npos);

    // The codec layer's entry points keep the text and return a failure.
    cram_clear_report();
    EXPECT_EQ(cram_provider_get(nullptr, "chr1", 1, 10), nullptr);
    EXPECT_NE(std::string(cram_last_report()).find("CramRef: missing reference"), std::string::npos);
    EXPECT_EQ(cram_provider_get(&ref, "nope", 1, 10), nullptr);
    EXPECT_NE(std::string(cram_last_report()).find("CramRef: Unknow reference nope\n"), std::string::npos);
    EXPECT_EQ(cram_provider_release(&ref, a), -1);
    EXPECT_NE(std::string(cram_last_report()).find("CramRef: Try to release unknown ref ptr"), std::string::npos);
}

TEST(CramRef, ProviderBasesEqualSamtoolsFaidx)
{
    std::unique_ptr<FAHandle> fa = kitReference();
    std::unique_ptr<CramRef> ref(new CramRef(fa.get(), false));
    const FaiTable* table = fa->table();
    std::mt19937 rng(72);
    struct Span {
        std::string contig;
        int start, end;  // 1-based inclusive
    };
    std::vector<Span> spans;
    std::ostringstream regions;
    for (int i = 0; i < 10000; i++) {
        const std::string& name = table->names[rng() % table->names.size()];
        int len = static_cast<int>(table->entries.find(name)->second.length);
        int width = 1 + static_cast<int>(rng() % 300);
        // A third of the spans end at or near the contig end.
        int start = rng() % 3 == 0 ? std::max(1, len - width + 1 + static_cast<int>(rng() % 5))
                                   : 1 + static_cast<int>(rng() % len);
        start = std::min(start, len);
        int end = std::min(len, start + width - 1);
        spans.push_back({name, start, end});
        regions << name << ":" << start << "-" << end << "\n";
    }
    ScratchDir d;
    writeWhole(d.path("regions"), regions.str());
    std::istringstream fasta(
        cramkit::sh("samtools faidx -n 1000000 -r " + d.path("regions") + " " + cramkit::path("ref.fa")));
    std::string header, seq;
    int mismatches = 0;
    for (const Span& s : spans) {
        ASSERT_TRUE(std::getline(fasta, header) && std::getline(fasta, seq));
        for (char& c : seq)
            c = static_cast<char>(toupper(c));
        char* p = cram_provider_get(ref.get(), s.contig.c_str(), s.start, s.end);
        ASSERT_TRUE(p) << header;
        if (std::string(p, seq.size()) != seq && mismatches++ < 5)
            ADD_FAILURE() << header;
        ASSERT_EQ(cram_provider_release(ref.get(), p), 0);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CramRef, ThreadsOnOneCacheAndOnClones)
{
    std::unique_ptr<FAHandle> fa = kitReference();
    CramRef* shared = getCramRef(fa.get());
    EXPECT_EQ(getCramRef(fa.get()), shared);
    std::unique_ptr<CramRef> clones[4];
    for (auto& c : clones)
        c.reset(shared->clone());
    std::string whole = std::string(shared->get("chr1", 0, 160000), 160000);
    shared->release(shared->pieces()[0].bases);
    const int perThread = 2000;
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            CramRef* ref = t < 4 ? shared : clones[t - 4].get();
            std::mt19937 rng(t);
            std::vector<char*> held;
            for (int i = 0; i < perThread; i++) {
                int start = static_cast<int>(rng() % 159000);
                int len = 1 + static_cast<int>(rng() % 1000);
                // Only the span asked for is valid: a piece may end right
                // after it, and which pieces exist depends on the threads.
                char* p = ref->get("chr1", start, start + len);
                if (!p || std::memcmp(p, whole.data() + start, static_cast<size_t>(len)) != 0)
                    bad[t]++;
                held.push_back(p);
                if (rng() % 2 || held.size() > 8) {
                    size_t k = rng() % held.size();
                    ref->release(held[k]);
                    held.erase(held.begin() + static_cast<long>(k));
                }
            }
            for (char* p : held)
                ref->release(p);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0) << t;
    EXPECT_EQ(shared->stats().gets, 1 + 4 * perThread);
    for (auto& c : clones) {
        EXPECT_EQ(c->stats().gets, perThread);
        for (const CramRef::Piece& p : c->pieces())
            EXPECT_EQ(p.refcnt, 0);
    }
    for (const CramRef::Piece& p : shared->pieces())
        EXPECT_EQ(p.refcnt, 0);
    destroyCramRef(fa.get());
}

// Runs this test program again with a child test selected and the
// environment given; returns its standard error and output.
std::string runChild(const std::string& test, const std::string& env, int* status)
{
    return runCommand("env -u cram_ref_cache_size -u cram_ref_cache_len_min -u cram_ref_cache_total_len_max "
                      "-u cram_dumpstat " +
                          env + " TV_CRAMKIT=" + cramkit::dir() + " /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=ChildOnlyCramRef." + test + " 2>&1",
                      status);
}

TEST(CramRef, TunablesFromTheEnvironment)
{
    cramkit::dir();
    for (const char* test : {"PurgeEverythingAtZero", "PurgeOnlyTheLowestUnderALargeMaximum"}) {
        int status = -1;
        std::string env = std::string(test) == "PurgeEverythingAtZero" ? "cram_ref_cache_total_len_max=0"
                                                                       : "cram_ref_cache_total_len_max=100000000";
        std::string out = runChild(test, env, &status);
        EXPECT_EQ(status, 0) << test << "\n" << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}

TEST(CramRef, StatisticsAtExitAndOutstandingPointers)
{
    cramkit::dir();
    int status = -1;
    std::string out = runChild("TwoReferencesAndALeftPointer", "cram_dumpstat=1", &status);
    EXPECT_EQ(status, 0) << out;
    // One "ref" line for the piece still held when its cache went.
    const std::string refLine = "ref 3:0-1000 refcnt 1\n";
    size_t at = out.find(refLine);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("refcnt", at + refLine.size()), std::string::npos) << out;
    // One line per path, in path order; the cache still registered at exit
    // adds nothing.
    std::string a = "CramRef stat: total 2/20 gets/len 1/16384 reads/len 0 purges, " + cramkit::path("a/ref.fa") + "\n";
    std::string b = "CramRef stat: total 1/10 gets/len 1/1000 reads/len 0 purges, " + cramkit::path("b/ref.fa") + "\n";
    size_t pa = out.find(a), pb = out.find(b);
    EXPECT_NE(pa, std::string::npos) << out;
    EXPECT_NE(pb, std::string::npos) << out;
    EXPECT_LT(pa, pb);
    EXPECT_EQ(out.find("CramRef stat", pb + b.size()), std::string::npos) << out;
}

}  // namespace

// ---- Children, run by the tests above with their environment.

namespace {

std::string childKit(const std::string& name)
{
    const char* kit = std::getenv("TV_CRAMKIT");
    return kit ? std::string(kit) + "/" + name : name;
}

}  // namespace

TEST(ChildOnlyCramRef, PurgeEverythingAtZero)
{
    ASSERT_EQ(CramRef::cacheTotalLenMax, 0);
    FAHandle fa(childKit("ref.fa").c_str());
    CramRef ref(&fa, false);
    char* held = ref.get("chr1", 0, 10);
    for (int i = 1; i <= 4; i++)
        ref.release(ref.get("chr1", i * 20000, i * 20000 + 10));
    // Each miss freed every unheld piece before reading: the held one and
    // the last one are left.
    std::vector<CramRef::Piece> p = ref.pieces();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].start, 0);
    EXPECT_EQ(p[1].start, 80000);
    EXPECT_EQ(ref.stats().purges, 3);
    ref.release(held);
}

TEST(ChildOnlyCramRef, PurgeOnlyTheLowestUnderALargeMaximum)
{
    ASSERT_EQ(CramRef::cacheTotalLenMax, 100000000);
    ASSERT_EQ(CramRef::cacheSize, 16);
    FAHandle fa(childKit("ref.fa").c_str());
    CramRef ref(&fa, false);
    // 16 pieces, chr1's first one held.
    char* held = ref.get("chr1", 0, 10);
    for (int i = 1; i <= 9; i++)
        ref.release(ref.get("chr1", i * 16384, i * 16384 + 10));
    for (int i = 0; i < 4; i++)
        ref.release(ref.get("chr2", i * 16384, i * 16384 + 10));
    for (int i = 0; i < 2; i++)
        ref.release(ref.get("chr3", i * 16384, i * 16384 + 10));
    ASSERT_EQ(ref.pieces().size(), 16u);
    // A 17th piece, held: nothing is purged yet.
    char* a = ref.get("chr2", 16000, 16500);
    ASSERT_EQ(ref.pieces().size(), 17u);
    EXPECT_EQ(ref.stats().purges, 0);
    // The next miss finds 17 > 16 pieces and frees only the lowest unheld
    // one: chr1's second piece, not the held first one.
    char* b = ref.get("chr2", 32000, 32900);
    std::vector<CramRef::Piece> p = ref.pieces();
    EXPECT_EQ(p.size(), 17u);
    EXPECT_EQ(ref.stats().purges, 1);
    EXPECT_EQ(p[0].start, 0);
    EXPECT_EQ(p[0].refcnt, 1);
    EXPECT_EQ(p[1].start, 2 * 16384);
    ref.release(a);
    ref.release(b);
    ref.release(held);
}

TEST(ChildOnlyCramRef, TwoReferencesAndALeftPointer)
{
    ASSERT_EQ(CramRef::dumpStat, 1);
    // Two copies of the kit's reference under different paths, b after a.
    for (const char* dir : {"a", "b"})
        runCommand("mkdir -p " + shellQuote(childKit(dir)) + " && cp " + shellQuote(childKit("ref.fa")) + " " +
                   shellQuote(childKit("ref.fa.fai")) + " " + shellQuote(childKit(dir)));
    FAHandle* b = new FAHandle(childKit("b/ref.fa").c_str());
    FAHandle* a = new FAHandle(childKit("a/ref.fa").c_str());
    FAHandle* kept = new FAHandle(childKit("ref.fa").c_str());
    CramRef* rb = getCramRef(b);
    rb->get("m01", 0, 10);  // left held: one "ref" line
    CramRef* ra = getCramRef(a);
    char* p = ra->get("chr1", 0, 10);
    ra->release(ra->get("chr1", 5, 15));
    ra->release(p);
    getCramRef(kept)->release(getCramRef(kept)->get("chr1", 0, 10));
    destroyCramRef(b);
    destroyCramRef(a);
    delete a;
    delete b;
}
