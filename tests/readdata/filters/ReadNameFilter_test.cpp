/*
 * Checks a read filter that keeps, drops or duplicate-marks reads by name, together with the two
 * kinds of name set behind it, one of them stored in an LMDB file. The set tests cover inserting,
 * loading, reopening, growth and concurrent lookups. The filter tests then run parameter strings
 * over four fixed SAM reads and compare one outcome character per read. Each test works in its own
 * ScratchDir, and mdb_load, mdb_dump and bgzip must be installed, since they make or list files
 * independently of the code under test. Error messages are checked on captured stderr.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "readdata/filters/ReadNameFilter.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"

namespace {

// Makes an LMDB name file with the peer tool, one key per name.
void mdbLoad(const std::string& db, const std::vector<std::string>& names, const ScratchDir& dir)
{
    // With -T, mdb_load reads pairs of lines, key then value, so each name is followed by an empty
    // line as its value: "r1" becomes "r1\n\n".
    std::string text;
    for (const std::string& n : names)
        text += n + "\n\n";
    writeWhole(dir.path("keys.txt"), text);
    // -n makes the database a single file instead of a directory.
    runCommand("mdb_load -n -T -f " + shellQuote(dir.path("keys.txt")) + " " + shellQuote(db));
}

// The keys of an LMDB file as the peer tool lists them.
std::vector<std::string> mdbKeys(const std::string& db, const ScratchDir& dir)
{
    runCommand("mdb_dump -n -p " + shellQuote(db) + " > " + shellQuote(dir.path("dump.txt")));
    std::vector<std::string> lines = readLines(dir.path("dump.txt")), keys;
    bool data = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The dump opens with header lines, which are skipped up to HEADER=END. After that, keys
        // and values alternate until DATA=END.
        if (lines[i] == "HEADER=END") {
            data = true;
        } else if (lines[i] == "DATA=END") {
            break;
        } else if (data) {
            keys.push_back(lines[i].substr(1));  // printable keys start with a blank
            ++i;                                 // the empty value
        }
    }
    return keys;
}

TEST(StringHashSet, InsertContainsAndLoadFile)
{
    ScratchDir dir;
    StringHashSet set;
    EXPECT_TRUE(set.insert("a"));
    // A repeated name also returns true, so the result does not tell new from known; the size
    // below does.
    EXPECT_TRUE(set.insert("a"));
    EXPECT_EQ(set.size(), 1);
    EXPECT_TRUE(set.contains("a"));
    EXPECT_FALSE(set.contains("b"));
    // A name longer than a text block still fits.
    std::string huge(3 << 20, 'n');
    set.insert(huge.c_str());
    set.insert("after-huge");
    // Looking up all three shows that the huge name neither stopped later inserts nor disturbed
    // the text stored before it.
    EXPECT_TRUE(set.contains(huge.c_str()));
    EXPECT_TRUE(set.contains("after-huge"));
    EXPECT_TRUE(set.contains("a"));

    // A name line longer than any read buffer stays one name.
    std::string longName(70000, 'x');
    writeWhole(dir.path("names.txt"),
               "# a comment\n \t read1  \r\nread2\n#read3\n\n" + longName + "\nlast-without-newline");
    StringHashSet loaded;
    ASSERT_TRUE(loaded.loadFile(dir.path("names.txt").c_str()));
    // Blanks and the carriage return around read1 are stripped and the two # lines are skipped,
    // but the empty line counts as the name "". That makes five names with the long one and the
    // unterminated last one.
    for (const char* n : {"read1", "read2", "", "last-without-newline", longName.c_str()})
        EXPECT_TRUE(loaded.contains(n)) << n;
    EXPECT_FALSE(loaded.contains("#read3"));
    // Reading through a 64 KiB buffer with a terminator would leave a 65535-character piece as a
    // name of its own. The size of 5 rules out other pieces too.
    EXPECT_FALSE(loaded.contains(longName.substr(0, 65535).c_str()));
    EXPECT_EQ(loaded.size(), 5);

    // Name files may be BGZF-compressed.
    writeWhole(dir.path("names2.txt"), "gz1\ngz2\n");
    runCommand("bgzip -c " + shellQuote(dir.path("names2.txt")) + " > " + shellQuote(dir.path("names2.txt.gz")));
    StringHashSet gz;
    ASSERT_TRUE(gz.loadFile(dir.path("names2.txt.gz").c_str()));
    EXPECT_TRUE(gz.contains("gz2"));
    EXPECT_EQ(gz.size(), 2);

    StringHashSet missing;
    EXPECT_FALSE(missing.loadFile(dir.path("nope.txt").c_str()));
    // A failed load leaves the set empty.
    EXPECT_EQ(missing.size(), 0);
}

TEST(StringMdbSet, WriteThenReadBack)
{
    ScratchDir dir;
    std::string db = dir.path("names.db");
    {
        // The inner scope destroys the writer before the file is dumped and reopened below.
        StringMdbSet set(db, "w");
        set.open();
        set.insert("n1");
        set.insert("n1");
        EXPECT_EQ(set.size(), 1);
        set.insert("");  // LMDB refuses empty keys: nothing stored
        EXPECT_EQ(set.size(), 1);
        // Adds n2 and n3. The empty name and the repeated n2 are passed over without making the
        // call fail.
        EXPECT_TRUE(set.insertRange({"n2", "n3", "", "n2"}));
        writeWhole(dir.path("names.txt"), "# comment\n  n4 \n\nn5\n");
        EXPECT_TRUE(set.loadFile(dir.path("names.txt").c_str()));
        // Blank lines at the end are no names (an empty one is said not to
        // be stored).
        writeWhole(dir.path("tail.txt"), "n4\n\n \r\n");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(set.loadFile(dir.path("tail.txt").c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(set.loadFile(dir.path("missing.txt").c_str()));
        // n1 to n5: the repeats, the empty names and the missing file added nothing.
        EXPECT_EQ(set.size(), 5);
        EXPECT_TRUE(set.contains("n3"));
        EXPECT_FALSE(set.contains("n6"));
    }
    // No lock file beside the data file.
    EXPECT_NE(access((db + "-lock").c_str(), F_OK), 0);
    // LMDB keeps keys in byte order, so the dump can be compared with a sorted list whatever the
    // order of insertion.
    EXPECT_EQ(mdbKeys(db, dir), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));

    StringMdbSet reader(db, "r");
    reader.open();
    EXPECT_EQ(reader.size(), 5);
    EXPECT_TRUE(reader.contains("n5"));
    // "n" is a prefix of each stored key, so this shows that lookups match whole names.
    EXPECT_FALSE(reader.contains("n"));
    EXPECT_FALSE(reader.contains(nullptr));
    // A set opened for reading refuses names.
    testing::internal::CaptureStderr();
    // The exception comes with a line on stderr naming the failed LMDB call, which is why stderr
    // is captured around it.
    EXPECT_THROW(reader.insert("n7"), std::runtime_error);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": mdb_txn_begin("), std::string::npos) << err;
}

TEST(StringMdbSet, MapGrowsPastItsFirstSize)
{
    ScratchDir dir;
    std::string db = dir.path("big.db");
    // About 24 MB of keys: more than twice the first 10 MiB map.
    std::vector<std::string> names;
    // The longest name has 5 + 6 + 180 = 191 characters, well under LMDB's default key limit of
    // 511 bytes.
    for (int i = 0; i < 120000; ++i)
        names.push_back("read-" + std::to_string(i) + std::string(180, 'x'));
    StringMdbSet set(db, "w");
    set.open();
    // Names go in as a range of 60000, then 1000 single inserts, then a range of 59000, so both
    // ways of inserting are used on a set that has already grown large.
    set.insertRange(std::vector<std::string>(names.begin(), names.begin() + 60000));
    for (int i = 60000; i < 61000; ++i)
        set.insert(names[i].c_str());
    set.insertRange(std::vector<std::string>(names.begin() + 61000, names.end()));
    EXPECT_EQ(set.size(), 120000);
    // A step of 997 samples names from all three stretches without looking up all 120000.
    for (int i = 0; i < 120000; i += 997)
        EXPECT_TRUE(set.contains(names[i].c_str())) << i;
}

TEST(StringMdbSet, OpenFailureReportsTheCall)
{
    ScratchDir dir;
    StringMdbSet set(dir.path("absent.db"), "r");
    testing::internal::CaptureStderr();
    try {
        // The constructor accepts a missing file; it is open that throws.
        set.open();
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        // The exception text is generic. The details are in the stderr line checked below.
        EXPECT_STREQ(e.what(), "mdb failed");
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The line names the file, not a place in our sources.
    EXPECT_EQ(err.rfind("Error: name set " + dir.path("absent.db") + ": mdb_env_open(", 0), 0u) << err;
    EXPECT_NE(err.find(": No such file or directory\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(".cpp:"), std::string::npos) << err;
    // After a failed open the set can still be asked, and answers false.
    EXPECT_FALSE(set.contains("x"));
}

TEST(StringMdbSet, ManyThreadsLookUpAtOnce)
{
    ScratchDir dir;
    std::string db = dir.path("shared.db");
    std::vector<std::string> names;
    // Only even numbers are stored, so lookups alternate between hits and misses and an answer
    // mixed up between threads would show as wrong.
    for (int i = 0; i < 2000; i += 2)
        names.push_back("q" + std::to_string(i));
    mdbLoad(db, names, dir);
    StringMdbSet set(db, "r");
    set.open();
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread starts at its own offset, so the threads tend to ask for different names
            // at the same moment. They share one set object, with no locking in the test.
            for (int round = 0; round < 20; ++round)
                for (int i = t; i < 2000; ++i)
                    if (set.contains(("q" + std::to_string(i)).c_str()) != (i % 2 == 0))
                        ++wrong;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Reads r1..r4 of one input; r4 already a duplicate.
struct Reads {
    // These records are freed by the destructor; reads[i] is built from records[i] and is owned by
    // its unique_ptr.
    std::vector<BamRecord*> records;
    std::vector<std::unique_ptr<BAMRead>> reads;
    explicit Reads(const ScratchDir& dir)
    {
        // r1 has a mate position and a tag, so the copy check in outcomes covers those as well.
        // The 1024 of r4 is the duplicate bit, 0x400.
        writeWhole(dir.path("in.sam"), "@SQ\tSN:chr1\tLN:1000\n"
                                       "r1\t99\tchr1\t100\t60\t4M\t=\t200\t104\tACGT\tIIII\tXY:i:1\n"
                                       "r2\t0\tchr1\t110\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                                       "r3\t16\tchr1\t120\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                                       "r4\t1024\tchr1\t130\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
        records = readSam(dir.path("in.sam"));
        for (BamRecord* r : records)
            reads.emplace_back(new BAMRead(*r, nullptr, false, 3));
    }
    ~Reads() { freeAll(records); }
};

// What the filter does to each read: "-" dropped, "=" passed as is,
// "D" replaced by a copy with the duplicate flag.
std::string outcomes(ReadNameFilter& f, Reads& reads)
{
    std::string s;
    for (auto& read : reads.reads) {
        // apply has three results: null, the very pointer passed in, or a new read that the caller
        // must delete.
        Read* out = f.apply(read.get());
        if (!out) {
            s += '-';
        } else if (out == read.get()) {
            s += '=';
        } else {
            std::unique_ptr<Read> copy(out);
            // Zeroed first; toBamRecord fills in data buffers that are freed below.
            BamRecord a{}, b{};
            read->toBamRecord(a);
            copy->toBamRecord(b);
            // Only the duplicate bit may differ: r1's flag 99 becomes 1123, while r4's 1024 stays
            // as it is.
            bool same = a.dataLen == b.dataLen && memcmp(a.data, b.data, a.dataLen) == 0 && a.pos == b.pos &&
                        a.tid == b.tid && a.mpos == b.mpos && b.flag == (a.flag | 0x400);
            // '?' occurs in no expected string, so a faulty copy fails the comparison.
            s += same && copy->inputIndex == read->inputIndex && copy->readGroup == read->readGroup ? 'D' : '?';
            free(a.data);
            free(b.data);
        }
    }
    return s;
}

TEST(ReadNameFilter, SelectsByNameFromTextListsAndLmdbFiles)
{
    ScratchDir dir;
    Reads reads(dir);
    writeWhole(dir.path("names.txt"), "# dups\n  r1 \nr4\n");
    writeWhole(dir.path("more.txt"), "r3\n");
    // The LMDB files hold the same names as the text files, so matching cases below must give the
    // same outcomes.
    mdbLoad(dir.path("names.db"), {"r1", "r4"}, dir);
    mdbLoad(dir.path("more.db"), {"r3"}, dir);
    std::string txt = dir.path("names.txt"), db = dir.path("names.db");
    // In a parameter string ";" separates groups, "," the options of a group and "|" the values of
    // one option. A group includes its names unless exclude=true or include=false reverses it, and
    // mark_dup turns an exclusion into a duplicate mark.
    struct Case {
        std::string params;
        // For the case ending in mark_dup=1 that expects "=D--": r1 is on the include list and
        // passes, r2 is on it too but is then marked by the second group, and r3 and r4 miss the
        // include list and are dropped, not marked.
        const char* expect;  // r1..r4
    } cases[] = {
        {"read_name_file=" + txt + ",exclude=true", "-==-"},
        {"read_name_file=" + db + ",exclude=true", "-==-"},
        {"read_name_file=" + txt + ",exclude=true,mark_dup=1", "D==D"},
        {"read_name_file=" + db + ",exclude=TRUE,mark_dup", "D==D"},
        {"read_name_file=" + txt + "|" + dir.path("more.db") + ",include=false", "-=--"},
        {"read_name_file=" + txt, "=--="},
        {"read_name_file=" + db + ",include=true", "=--="},
        {"read_name=r2|r3", "-==-"},
        // Groups of one mode share a set; include and exclude both apply.
        {"read_name=r2;read_name=r3", "-==-"},
        {"read_name=r1|r2;read_name=r2,exclude=true", "=---"},
        {"read_name=r1|r2;read_name=r2,include=true,exclude=true,mark_dup=1", "=D--"},
        {"", "===="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ReadNameFilter f;
        ASSERT_TRUE(f.parse(c.params.c_str()));
        // The same four reads serve all cases, so the filter must not alter them in place.
        EXPECT_EQ(outcomes(f, reads), c.expect);
    }
    ReadNameFilter shared;
    ASSERT_TRUE(shared.parse(("read_name=r2;read_name_file=" + txt).c_str()));
    // The literal name and the names of the text file end up in one set.
    EXPECT_EQ(shared.includeSets.size(), 1u);
    EXPECT_TRUE(shared.includeSets[0]->contains("r1"));
    EXPECT_TRUE(shared.includeSets[0]->contains("r2"));

    ReadNameFilter none;
    // Null parameters are accepted and, like an empty string, filter nothing.
    EXPECT_TRUE(none.parse(nullptr));
    EXPECT_EQ(outcomes(none, reads), "====");
}

TEST(ReadNameFilter, RejectedParameters)
{
    ScratchDir dir;
    writeWhole(dir.path("names.txt"), "r1\n");
    std::string txt = dir.path("names.txt"), missing = dir.path("missing.txt");
    struct Case {
        std::string params;
        std::string err;
    } cases[] = {
        {"include=maybe,read_name=r1", "Error: ReadNameFilter: Invalid include value maybe\n"},
        {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "Error: ReadNameFilter: Empty read_name_file param\n"},
        {"bogus=1,read_name=r1", "Error: ReadNameFilter: Unknown option bogus\n"},
        // The paths after one that cannot be opened are skipped.
        {"read_name_file=" + missing + "|" + txt,
         "Error: ReadNameFilter: Failed to open file " + missing + ", No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ReadNameFilter f;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.parse(c.params.c_str()));
        // The whole of stderr is compared, so a second message would fail the case as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    ReadNameFilter skipped;
    testing::internal::CaptureStderr();
    skipped.parse(("read_name_file=" + missing + "|" + txt).c_str());
    testing::internal::GetCapturedStderr();
    // The include set exists even though the parse failed; being without r1 shows that the good
    // file after the missing one was not loaded.
    ASSERT_EQ(skipped.includeSets.size(), 1u);
    EXPECT_FALSE(skipped.includeSets[0]->contains("r1"));

    // An LMDB name file that cannot be opened fails the parse like a text
    // file, named after LMDB's own line.
    writeWhole(dir.path("text.db"), "r1\n");
    // Both names end in .db, so they are opened as LMDB files: one does not exist, the other holds
    // plain text.
    const std::pair<std::string, std::string> unusable[] = {{dir.path("absent.db"), "No such file or directory"},
                                                            {dir.path("text.db"), "not a name set"}};
    for (const auto& u : unusable) {
        ReadNameFilter broken;
        testing::internal::CaptureStderr();
        // The valid read_name group in front does not save the parse.
        EXPECT_FALSE(broken.parse(("read_name=r1;read_name_file=" + u.first).c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        // Searched for anywhere in the text, because LMDB's own line is printed first.
        EXPECT_NE(err.find("Error: ReadNameFilter: Failed to open file " + u.first + ", " + u.second + "\n"),
                  std::string::npos)
            << err;
    }
    // A set cut short keeps its meta pages but lacks pages they count: read
    // through the map those would end the run with SIGBUS, so the open
    // refuses the file.
    const std::string whole = dir.path("whole.db");
    {
        StringMdbSet set(whole, "w");
        set.open();
        std::vector<std::string> names;
        // The keys alone come to about a million bytes and LMDB adds overhead for each entry, so
        // the whole file is longer than the largest cut below.
        for (int i = 0; i < 20000; ++i)
            names.push_back("read:" + std::to_string(i) + ":" + std::string(40, 'q'));
        set.insertRange(names);
    }
    // With 4 KiB pages, 8192 bytes keep just the two meta pages; the longer cuts also keep some of
    // the data.
    for (long size : {8192L, 65536L, 1048576L}) {
        SCOPED_TRACE(size);
        const std::string cut = dir.path("cut" + std::to_string(size) + ".db");
        runCommand("head -c " + std::to_string(size) + " " + shellQuote(whole) + " > " + shellQuote(cut));
        ReadNameFilter broken;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(broken.parse(("read_name_file=" + cut).c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        // Only the start is compared, since the number of bytes needed depends on how LMDB laid
        // out the pages.
        EXPECT_EQ(err.rfind("Error: ReadNameFilter: Failed to open file " + cut +
                                ", a damaged name set: " + std::to_string(size) + " bytes where its pages need ",
                            0),
                  0u)
            << err;
    }
    ReadNameFilter intact;
    // The control for the cuts above: the same file at full length opens, and the last name
    // inserted is found.
    EXPECT_TRUE(intact.parse(("read_name_file=" + whole).c_str()));
    ASSERT_EQ(intact.includeSets.size(), 1u);
    EXPECT_TRUE(intact.includeSets[0]->contains(("read:19999:" + std::string(40, 'q')).c_str()));

    // A text file whose name merely contains ".db" is still text.
    writeWhole(dir.path("x.db.txt"), "r9\n");
    ReadNameFilter text;
    // Taken for an LMDB file, this one would fail the parse as text.db did.
    EXPECT_TRUE(text.parse(("read_name_file=" + dir.path("x.db.txt")).c_str()));
}

}  // namespace
