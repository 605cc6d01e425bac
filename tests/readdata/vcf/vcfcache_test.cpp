/*
 * Tests a cache that serves the lines of an indexed VCF file window by window, mostly by comparing
 * it with tabix on the same file. The calls go in a fixed order: choose a contig, advance to a
 * window, then fetch spans inside it. The fixture builds one compressed, indexed file for its
 * whole suite, and the other tests write small files of their own. Beyond the windows they cover
 * copies used on threads, header and contig checks, size limits, errors at opening, and the line
 * numbers given for bad records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfindexcopy.h"
#include "readdata/vcf/vcfmerger.h"
#include "readdata/scratchfiles.h"
#include "readdata/vcfgen.h"

namespace {

// A bgzipped dbSNP-like file with a tabix index, shared by the tests.
class VCFCacheFile : public ::testing::Test {
protected:
    // Runs once for the suite, since making and indexing the file is the slow part. The
    // uncompressed db.vcf stays in the folder because a later test copies it.
    static void SetUpTestSuite()
    {
        dir = new ScratchDir;
        gen = {{"chr1", 300000}, {"chr2", 120000}, {"chr3", 50000}};
        std::vector<std::string> lines = genLines(gen, 15, 21);
        std::string plain = dir->path("db.vcf");
        writeWhole(plain, genHeader(gen) + joinLines(lines));
        path = new std::string(dir->path("db.vcf.gz"));
        runCommand("bgzip -c '" + plain + "' > '" + *path + "' && tabix -p vcf '" + *path + "'");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete path;
    }

    // The contig must have been set before. Spans are 0-based and half-open, and the text has the
    // first three VCF columns with POS 1-based, the same shape as tabixText gives.
    static std::string fetchText(VCFCache& cache, uint32_t start, uint32_t end)
    {
        cache.advance(start, end);
        std::vector<VCFLine*> out;
        cache.fetch(start, end, out);
        std::string s;
        for (VCFLine* l : out)
            s += std::string(l->getChrom()) + "\t" + std::to_string(l->pos + 1) + "\t" + l->getID() + "\n";
        return s;
    }
    // A tabix region is 1-based with both ends included, so [0, 1000) is asked for as 1-1000: the
    // start gains one and the end stays. tabix returns the lines that overlap the region,
    // including those that begin before it.
    static std::string tabixText(const char* contig, uint32_t start, uint32_t end)
    {
        return runCommand("tabix '" + *path + "' " + contig + ":" + std::to_string(start + 1) + "-" +
                          std::to_string(end) + " | cut -f1-3");
    }

    // Static because the suite shares them: they are made in SetUpTestSuite and freed in
    // TearDownTestSuite, and the tests only read through them.
    static ScratchDir* dir;
    static std::vector<GenContig> gen;
    static std::string* path;
};
ScratchDir* VCFCacheFile::dir;
std::vector<GenContig> VCFCacheFile::gen;
std::string* VCFCacheFile::path;

}  // namespace

// One cache goes through all the steps, so each window also depends on what the earlier ones left
// behind.
TEST_F(VCFCacheFile, WindowsEqualTabixQueries)
{
    VCFCache cache(path->c_str());
    struct Step {
        const char* contig;
        uint32_t start;
        uint32_t end;
    };
    // First come 40 adjoining windows and then the jumps: 43499 starts 999 bases after the window
    // at 41500 ends, 60000 starts 13000 after the one before it, 150500 overlaps its predecessor,
    // and 120000 and 5000 go back.
    std::vector<Step> steps;
    for (uint32_t s = 0; s < 40000; s += 1000)
        steps.push_back({"chr1", s, s + 1000});
    // Forward jumps under and over 2000 bases past the last window, then back.
    for (uint32_t s : {41500u, 43499u, 46000u, 60000u, 61999u, 150000u, 150500u, 120000u, 5000u, 299000u})
        steps.push_back({"chr1", s, s + 1000});
    // Windows of 1000 bases at every 7000 leave gaps of 6000 that have to be skipped.
    for (uint32_t s = 0; s < 120000; s += 7000)
        steps.push_back({"chr2", s, s + 1000});
    steps.push_back({"chr3", 100, 50000});
    // Goes back to a contig that was left earlier, at a position far before the last one read
    // there.
    steps.push_back({"chr1", 1000, 3000});
    for (const Step& st : steps) {
        cache.setContig(st.contig);
        EXPECT_EQ(fetchText(cache, st.start, st.end), tabixText(st.contig, st.start, st.end))
            << st.contig << ":" << st.start << "-" << st.end;
    }
    // Fetch appends and covers sub-spans of the last advance.
    cache.setContig("chr2");
    cache.advance(10000, 12000);
    // The null entry stands for results a caller already has: it must still be first after the
    // fetch, and it is taken off the count below.
    std::vector<VCFLine*> out(1, nullptr);
    cache.fetch(10500, 11000, out);
    EXPECT_EQ(out[0], nullptr);
    std::string sub = tabixText("chr2", 10500, 11000);
    EXPECT_EQ(out.size() - 1, static_cast<size_t>(std::count(sub.begin(), sub.end(), '\n')));
}

// fetchStarting gives the lines of fetch that begin in the span, however
// the spans move: steps through a window, sub-spans and empty spans within
// one advance, windows whose lines reach into the next, jumps forward past
// released blocks and back, and other contigs.
TEST_F(VCFCacheFile, FetchStartingIsFetchOfLinesBeginningInTheSpan)
{
    // One advance followed by several fetches, all within the advanced window.
    struct Query {
        const char* contig;
        uint32_t advanceStart, advanceEnd;  // advance, then the spans
        std::vector<std::pair<uint32_t, uint32_t>> spans;
    };
    std::vector<Query> queries;
    for (uint32_t s = 0; s < 30000; s += 1000)
        queries.push_back({"chr1", s, s + 1000, {{s, s + 1000}}});
    // The spans overlap, one is empty (34000 to 34000), and the next starts before it, so the
    // search inside a window must be able to go back as well as forward.
    queries.push_back({"chr1", 30000, 40000, {{30000, 31000}, {30500, 32000}, {34000, 34000}, {33000, 36000}}});
    // Advances to the same window once more and asks for its spans out of order.
    queries.push_back({"chr1", 30000, 40000, {{31000, 33000}, {39000, 40000}, {30000, 30001}}});
    for (uint32_t s : {41500u, 60000u, 150000u, 120000u, 5000u, 299000u})
        queries.push_back({"chr1", s, s + 1000, {{s, s + 1000}, {s + 10, s + 20}}});
    for (uint32_t s = 0; s < 120000; s += 7000)
        queries.push_back({"chr2", s, s + 3000, {{s, s + 1000}, {s + 1000, s + 2000}, {s + 2000, s + 3000}}});
    queries.push_back({"chr3", 100, 50000, {{100, 50000}, {200, 300}}});
    // Two caches, so that the plain fetches cannot move any position fetchStarting keeps between
    // calls.
    VCFCache plain(path->c_str()), starting(path->c_str());
    size_t seen = 0;
    for (const Query& q : queries) {
        for (VCFCache* c : {&plain, &starting}) {
            c->setContig(q.contig);
            c->advance(q.advanceStart, q.advanceEnd);
        }
        for (const auto& span : q.spans) {
            std::vector<VCFLine*> all, begun, expected;
            plain.fetch(span.first, span.second, all);
            // A plain fetch also gives lines that begin before the span and reach into it;
            // dropping those leaves the expected set, in file order.
            for (VCFLine* l : all)
                if (l->pos >= span.first)
                    expected.push_back(l);
            starting.fetchStarting(span.first, span.second, begun);
            // An assertion, because the loop below uses one index for both vectors.
            ASSERT_EQ(begun.size(), expected.size()) << q.contig << ":" << span.first << "-" << span.second;
            for (size_t k = 0; k < begun.size(); ++k) {
                EXPECT_EQ(begun[k]->pos, expected[k]->pos);
                // The lines belong to two different caches, so they are compared by content and
                // not by pointer.
                EXPECT_STREQ(begun[k]->getID(), expected[k]->getID());
            }
            seen += begun.size();
        }
    }
    // Keeps the test from passing on spans that hold hardly any lines.
    EXPECT_GT(seen, 100u);
}

TEST_F(VCFCacheFile, CopiesReadOnTheirOwnThreadsAndUnknownContigsHoldNothing)
{
    VCFCache cache(path->c_str());
    std::string expected = tabixText("chr2", 30000, 33000);
    std::string got;
    // `got` is written on the worker thread and read only after the join, so it needs no lock.
    std::thread worker([&] {
        VCFCache copy(cache);
        copy.setContig("chr2");
        got = fetchText(copy, 30000, 31000) + fetchText(copy, 31000, 33000);
        // A contig the file does not have is no error; the fetch just adds nothing to the text.
        copy.setContig("chrUn");
        got += fetchText(copy, 0, 100000);
    });
    worker.join();
    // Lines reaching from one window into the next come in both.
    std::string a = tabixText("chr2", 30000, 31000), b = tabixText("chr2", 31000, 33000);
    EXPECT_EQ(got, a + b);
    // The copy counts for itself: the reads made through it leave this counter of its source at
    // zero.
    EXPECT_EQ(cache.counters[0], 0);
}

TEST_F(VCFCacheFile, HeaderContigsAndFirstLine)
{
    VCFCache cache(path->c_str());
    // chr2 has the wrong length, 999 instead of 120000, and chr3 is absent, so the two kinds of
    // mismatch can be told apart.
    std::vector<Contig> ref = {Contig{"chr1", 0, 300000}, Contig{"chr2", 0, 999}};
    std::map<std::string, int> refIndex = {{"chr1", 0}, {"chr2", 1}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.checkContigs(ref, refIndex, false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig chr2 has a different size in the vcf file"), std::string::npos) << err;
    ref[1].length = 120000;
    testing::internal::CaptureStderr();
    // With the last argument false a contig of the file that the reference lacks is accepted; with
    // true the same chr3 makes the check fail.
    EXPECT_TRUE(cache.checkContigs(ref, refIndex, false));
    EXPECT_FALSE(cache.checkContigs(ref, refIndex, true));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig chr3 from the vcf file"), std::string::npos) << err;

    VCFHeader header;
    std::vector<char> buffer;
    // The line is checked for null before use. Peeking must not use up any data, which the fetch
    // from position 0 below confirms.
    VCFLine* first = cache.peekFirstLine(header, buffer);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->getChrom(), "chr1");
    EXPECT_EQ(header.getContigs().begin()->second.size(), 3u);
    cache.setContig("chr1");
    EXPECT_EQ(fetchText(cache, 0, 500), tabixText("chr1", 0, 500));
    const std::vector<Contig>& contigs = cache.getContigs();
    ASSERT_EQ(contigs.size(), 3u);
    EXPECT_EQ(contigs[1].length, 120000u);
}

// BGZF is told by the content, not the name: the same file named
// ".vcf.bgz" (as large public resources ship) with its .tbi reads as the
// ".vcf.gz" one in the cache, the header reader and the type test; plain
// text so named stays plain.
TEST_F(VCFCacheFile, BgzfUnderAnotherNameIsReadByItsContent)
{
    const std::string bgz = dir->path("db.vcf.bgz");
    // The index is copied along under the new name, since it is looked for beside the file as the
    // name plus .tbi.
    runCommand("cp '" + *path + "' '" + bgz + "' && cp '" + *path + ".tbi' '" + bgz + ".tbi'");
    VCFCache cache(bgz.c_str());
    for (const char* contig : {"chr1", "chr3"}) {
        cache.setContig(contig);
        // tabix still reads the file under its first name, so the expected text does not depend on
        // the new one.
        EXPECT_EQ(fetchText(cache, 1000, 9000), tabixText(contig, 1000, 9000)) << contig;
    }
    VCFHeader fromBgz, fromGz;
    readVcfHeaderFile(bgz.c_str(), fromBgz);
    readVcfHeaderFile(path->c_str(), fromGz);
    EXPECT_EQ(fromBgz.samples, fromGz.samples);
    EXPECT_EQ(fromBgz.getContigs().begin()->second.size(), 3u);
    EXPECT_TRUE(isVcfFile(bgz.c_str()));
    const std::string text = dir->path("text.vcf.bgz");
    writeWhole(text, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    EXPECT_TRUE(isVcfFile(text.c_str()));
}

// Suffixes count in steps of 1024 in either case: 64k is 64 * 1024 = 65536 and 3M is 3 * 1048576 =
// 3145728. A value that cannot be used, such as 5x, 0 or a null pointer, gives the default of 16 *
// 1048576 = 16777216. The cap is 1073741824, so 2G comes out at half its size.
TEST(VCFCache, MaxRecordSizeValues)
{
    struct {
        const char* value;
        uint64_t bytes;
    } cases[] = {{"64k", 65536},
                 {"64K", 65536},
                 {"3M", 3145728},
                 {"1023", 1023},
                 {"5x", 16777216},
                 {"0", 16777216},
                 {"", 16777216},
                 {nullptr, 16777216},
                 // Values past what a block can hold are capped.
                 {"2G", 1073741824},
                 {"100000G", 1073741824}};
    // A null value is replaced in the message, since it cannot be printed as a string.
    for (auto& c : cases)
        EXPECT_EQ(VCFCache::parseMaxRecordSize(c.value), c.bytes) << (c.value ? c.value : "unset");
}

// Each file fails at a different check during construction, so the constructor has to throw and no
// half-open cache is left to the caller.
TEST(VCFCache, OpeningErrors)
{
    ScratchDir dir;
    struct {
        std::string name;
        std::string content;
        std::string message;
    } cases[] = {
        {"empty.vcf", "", "Empty vcf file"},
        {"text.vcf", "hello\n", "Unrecognized format for vcf file"},
        {"v3.vcf", "##fileformat=VCFv3.3\n", "Unsupported format v3.3 for vcf file"},
        {"noindex.vcf.gz", "", "Failed to"},
    };
    for (auto& c : cases) {
        std::string p = dir.path(c.name);
        // This one has to be properly compressed and start with a good version line, so that the
        // missing index is the thing that fails. Its `content` entry is not used.
        if (c.name == "noindex.vcf.gz")
            runCommand("printf '##fileformat=VCFv4.2\\n' | bgzip -c > '" + p + "'");
        else
            writeWhole(p, c.content);
        try {
            VCFCache cache(p.c_str());
            // Reached only if the constructor did not throw, which is itself the failure.
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(VCFCache(dir.path("missing.vcf.gz").c_str()), std::runtime_error);
}

// The body of the death test below, run in a child process; its exit code tells whether both
// checks held.
static void longLinesChild()
{
    // Both variables have to be set before the first cache is made, because that is when they are
    // read.
    setenv("VCFCACHE_DUMPSTAT", "1", 1);
    setenv("MAX_VCF_RECORD_SIZE", "32k", 1);
    ScratchDir dir;
    std::vector<GenContig> gen = {{"1", 100000}};
    // The limit of 32k lies between the two long records: the one at 200 has about 20000
    // characters and must be read, the one at 5000 has over 40000 and must be refused.
    std::string text =
        genHeader(gen) + "1\t100\ta\tA\tC\t.\t.\tNOTE=x\n" + "1\t200\tb\tA\tC\t.\t.\tNOTE=" + std::string(20000, 'n') +
        "\n" + "1\t300\tc\tA\tC\t.\t.\tNOTE=x\n" + "1\t2000\te\tA\tC\t.\t.\tNOTE=x\n" +
        "1\t5000\td\tA\tC\t.\t.\tNOTE=" + std::string(40000, 'n') + "\n" + "2\t10\tf\tA\tC\t.\t.\tNOTE=x\n";
    writeWhole(dir.path("l.vcf"), text);
    std::string gz = dir.path("l.vcf.gz");
    runCommand("bgzip -c '" + dir.path("l.vcf") + "' > '" + gz + "' && tabix -p vcf '" + gz + "'");
    int ok = 0;
    {
        // The inner block ends the cache before exit is called, since exit does not run the
        // destructors of local objects.
        VCFCache cache(gz.c_str());
        cache.setContig("1");
        cache.advance(0, 1000);
        std::vector<VCFLine*> out;
        cache.fetch(0, 1000, out);
        // Three records begin in the window, and the middle one must be complete: "NOTE=" and
        // 20000 letters make 20005.
        ok += out.size() == 3 && strlen(out[1]->getInfo()) == 20005;
        try {
            // The window reaches the record at 5000, so the error comes from the advance and not
            // from a fetch.
            cache.advance(4000, 6000);
        } catch (const std::runtime_error& e) {
            ok += std::string(e.what()).find("Cannot handle vcf lines longer than 32743 in file") != std::string::npos;
        }
    }
    // One point for the long record read and one for the error, so 0 is returned only when both
    // happened.
    exit(ok == 2 ? 0 : 1);
}

TEST(VCFCache, LongLinesGrowTheBlocksUpToTheLimit)
{
    // A fresh process, so the environment is read at its first construction.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the child wrote to stderr, so this also checks that the
    // statistics are printed when their variable is set.
    EXPECT_EXIT(longLinesChild(), ::testing::ExitedWithCode(0),
                "stat: total [0-9]+/[0-9]+ fills/seeks [0-9]+/[0-9]+/[0-9]+/[0-9]+ "
                "records/skipped/dropped/fetched .*l.vcf.gz");
}

TEST_F(VCFCacheFile, PlainFileWithOurIdxIndex)
{
    std::string plain = dir->path("db.vcf");
    std::string copy = dir->path("idx.vcf");
    runCommand("cp '" + plain + "' '" + copy + "'");
    // Writes the index for the uncompressed copy, so this cache takes its offsets from a different
    // kind of index than the fixture's.
    writeIndexedVcf(copy.c_str(), nullptr, nullptr);
    VCFCache cache(copy.c_str());
    // Adjoining steps, a small gap, a longer one, a move back from 9000 to 4000 and a far jump.
    // The lines must be those tabix finds in the compressed file, which has the same text.
    for (uint32_t s : {0u, 1000u, 2000u, 3500u, 9000u, 4000u, 100000u}) {
        cache.setContig("chr1");
        EXPECT_EQ(fetchText(cache, s, s + 1000), tabixText("chr1", s, s + 1000)) << s;
    }
}

// A small file is read whole at open against its index: a record at POS 0
// (a telomere, which tabix indexes at the first base) or past its contig's
// end is where a fresh index leads, and the file opens.
TEST(VCFCache, TelomereRecordsOpenWithTheirFreshTabixIndex)
{
    ScratchDir dir;
    const std::string plain = dir.path("telomeres.vcf"), path = plain + ".gz";
    writeWhole(plain, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      "chr1\t0\ttel0\tN\t<DEL>\t.\t.\t.\n"
                      "chr1\t100\tsnp\tA\tC\t.\t.\t.\n"
                      "chr1\t1001\ttel1\tN\t<DEL>\t.\t.\t.\n"
                      "chr2\t0\ttel2\tN\t<DEL>\t.\t.\t.\n");
    // The error output is dropped because the records outside their contigs are intended here.
    runCommand("bgzip -c '" + plain + "' > '" + path + "' && tabix -p vcf '" + path + "' 2>/dev/null");
    VCFCache cache(path.c_str());
    // A telomere record first in its contig hid the records after it.
    for (uint32_t start : {0u, 50u}) {
        cache.setContig("chr1");
        cache.advance(start, 200);
        std::vector<VCFLine*> out;
        cache.fetch(start, 200, out);
        // The window holds POS 1 to 200, so the records at POS 0 and 1001 stay out and the one at
        // 100 is left, from either start.
        ASSERT_EQ(out.size(), 1u) << start;
        EXPECT_STREQ(out[0]->getID(), "snp");
        // Moves to the other contig so that the second round enters chr1 anew and meets its POS 0
        // record again.
        cache.setContig("chr2");
    }
}

// Readers that require whole records name the line of a short one or of a
// POS that is no whole number; others read such lines as before. A probe
// finds the first record the reference cannot hold, by its line; the
// header's column line is told.
TEST(VCFCache, WholeRecordsAndRecordsOutsideTheReference)
{
    ScratchDir dir;
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string good = "chr1\t100\ta\tA\tC\t.\t.\t.\n";
    // The two expectations are independent: a malformed line is not reported as outside the
    // reference, and a record outside it still loads when whole records are required.
    struct Case {
        std::string body;
        std::string malformed;  // the load's error ("" none)
        std::string outside;    // firstRecordOutside ("" none)
        bool columnLine;
    } cases[] = {
        {good + "chr1\t200\tb\tA\tC\t.\t.\n", "line 5: fewer than the 8 columns of a record", "", true},
        {good + "chr1\t200\tb\tA\tC\n", "line 5: fewer than the 8 columns of a record", "", true},
        {good + "chr1\t200\tb\tA\tC\t.\t.\t\n", "", "", true},  // an empty INFO is a column
        {good + "chr1\t+200\tb\tA\tC\t.\t.\t.\n", "line 5: POS is not a whole number", "", true},
        {good + "chr1\t200x\tb\tA\tC\t.\t.\t.\n", "line 5: POS is not a whole number", "", true},
        {good + "chr1\t1001\tb\tA\tC\t.\t.\t.\n", "", "line 5: POS 1001 lies past the end of chr1 (1000 bases)", true},
        {"chr1\t0\tb\tN\tC\t.\t.\t.\n" + good, "", "line 4: POS 0 lies before the first base of chr1", true},
        {good + "chr9\t5\tb\tA\tC\t.\t.\t.\n", "", "line 5: contig chr9 is not in the reference", true},
        {good, "", "", true},
        // Blank lines at the end are no records.
        {good + "\n \r\n", "", "", true},
    };
    std::vector<Contig> ref = {Contig{"chr1", 0, 1000}};
    std::map<std::string, int> refIndex = {{"chr1", 0}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string plain = dir.path("c" + std::to_string(n++) + ".vcf"), gz = plain + ".gz";
        writeWhole(plain, head + columns + c.body);
        runCommand("bgzip -c '" + plain + "' > '" + gz + "' && tabix -p vcf '" + gz + "' 2>/dev/null");
        // This cache is used before whole records are required of it. Its advance runs outside the
        // try block, so a short line or bad POS that made it throw would fail the test.
        VCFCache lenient(gz.c_str());
        EXPECT_TRUE(lenient.hasColumnLine());
        EXPECT_EQ(lenient.firstRecordOutside(ref, refIndex), c.outside) << c.body;
        lenient.setContig("chr1");
        lenient.advance(0, 1000);
        // Set after the lenient reads and before the copy is made, because the copy takes the
        // requirement over from its source.
        lenient.requireWholeRecords();
        VCFCache strict(lenient);
        strict.setContig("chr1");
        try {
            strict.advance(0, 1000);
            // Reached when the advance did not throw, so the case must be one without an expected
            // message.
            EXPECT_EQ(c.malformed, "") << c.body;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Malformed vcf file " + gz + ", " + c.malformed + "\n") << c.body;
        }
    }
    // Lines handed out are found by their columns, also the second of two
    // records at one position.
    const std::string two = dir.path("two.vcf");
    writeWhole(two, head + columns + good + "chr1\t100\tb\tA\tG\t.\t.\t.\n");
    // bgzip -f replaces two.vcf with two.vcf.gz, which is why the paths below add the suffix.
    runCommand("bgzip -f '" + two + "' && tabix -p vcf '" + two + ".gz'");
    VCFCache cache((two + ".gz").c_str());
    cache.setContig("chr1");
    cache.advance(0, 1000);
    std::vector<VCFLine*> lines;
    cache.fetch(0, 1000, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(cache.lineNumberOf(*lines[0]), 4);
    EXPECT_EQ(cache.lineNumberOf(*lines[1]), 5);
    // Here the position is 0-based: 99 is POS 100 and gives the first of the two lines. No record
    // begins at 98, and 0 stands for not found.
    EXPECT_EQ(cache.lineNumberOf("chr1", 99), 4);
    EXPECT_EQ(cache.lineNumberOf("chr1", 98), 0);
    // A header without its column line.
    const std::string plain = dir.path("nocolumns.vcf");
    writeWhole(plain, head + good);
    runCommand("bgzip -f '" + plain + "' && tabix -p vcf '" + plain + ".gz'");
    // The file still opens without its column line; hasColumnLine leaves it to the caller to
    // decide what that means.
    EXPECT_FALSE(VCFCache((plain + ".gz").c_str()).hasColumnLine());
}
