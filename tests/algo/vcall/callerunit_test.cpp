/*
 * Checks how CallerUnit turns a debug-locus text into levels for queried intervals, that two units
 * share neither list nor lock, and what dumpReadClips writes. The locus tests fill a unit through
 * setDebugLoci, or through loadDebugLoci with an environment variable set, and then ask
 * isDebugLocus. The dump test builds reads and clips by hand and captures the output in memory, so
 * no test here needs an input file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vcall/callerunit.h"
#include "common/scopedenv.h"
#include "readdata/reads/read.h"

TEST(CallerUnit, DebugLociTable)
{
    struct Case {
        const char* value;  // null: unset
        const char* contig;
        Locus start, end;
        int level;
    };
    // The texts are 1-based and inclusive while the queried intervals are 0-based and half-open,
    // so chr1:100-200 covers [99, 200). A matching locus without a # suffix gives level 1.
    const Case cases[] = {
        {"chr1:100-200#6", "chr1", 150, 160, 6},
        {"chr1:100-200#6", "chr1", 0, 99, 0},     // ends where the locus starts
        {"chr1:100-200#6", "chr1", 200, 300, 0},  // starts where it ends
        {"chr1:100-200#6", "chr1", 199, 300, 6},
        {"chr1:100-200#6", "chr2", 150, 160, 0},
        {"*", "chrX", 5, 6, 1},
        {"chr1:100-200,chr2", "chr2", 4000000, 4000001, 1},
        {"chr1:100-200,chr2", "chr1", 150, 151, 1},
        {"#4", "chr1", 0, 1000, 0},
        {"chr1:x-y,chr3:10-20#2", "chr3", 15, 16, 2},  // the malformed piece is skipped
        {",,chr1:5", "chr1", 4, 5, 1},
        {nullptr, "chr1", 0, 1000, 0},
    };
    for (const Case& c : cases) {
        CallerUnit unit;
        if (c.value)
            unit.setDebugLoci(c.value);
        const Interval iv{c.contig, c.start, c.end};
        EXPECT_EQ(c.level, unit.isDebugLocus(iv)) << (c.value ? c.value : "unset") << " " << iv.toString();
    }
    // The level after # is kept even when no locus comes with it, which is why the table expects 0
    // for a query against the same text.
    CallerUnit hashOnly;
    hashOnly.setDebugLoci("#4");
    EXPECT_EQ(4, hashOnly.debugLevel());
    EXPECT_TRUE(hashOnly.debugLoci().empty());
    CallerUnit unset;
    EXPECT_EQ(0, unset.debugLevel());
}

// Two units (two callers in one command) keep their own lists; the
// environment is read only when asked.
TEST(CallerUnit, UnitsAreIndependent)
{
    static CallerUnit first, second;
    {
        ScopedEnv dbgloc("dbgloc", "chr1:100-200#3");
        first.loadDebugLoci();
    }
    {
        ScopedEnv dbgloc("dbgloc", "chr2");
        second.loadDebugLoci();
    }
    // Queried after both loads, so the first unit must answer from chr1 although the variable has
    // since held chr2.
    const Interval one{"chr1", 150, 151}, two{"chr2", 150, 151};
    EXPECT_EQ(3, first.isDebugLocus(one));
    EXPECT_EQ(0, first.isDebugLocus(two));
    EXPECT_EQ(0, second.isDebugLocus(one));
    EXPECT_EQ(1, second.isDebugLocus(two));
    std::lock_guard<std::mutex> a(first.debugLock);
    EXPECT_TRUE(second.debugLock.try_lock());  // a lock of its own
    second.debugLock.unlock();
}

TEST(CallerUnit, DumpReadClipsBytes)
{
    Read a, b, c;
    const char bases[] = "ACGTACGTAC";
    uint8_t qa[10] = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    uint8_t qb[10] = {10, 40, 40, 40, 40, 40, 40, 40, 40, 40};
    a.name = "r1";
    a.basesPtr = bases;
    a.qualsPtr = qa;
    a.length = 10;
    b.name = "r1";
    b.basesPtr = "ACGAACGTAC";
    b.qualsPtr = qb;
    b.length = 10;
    c.name = "noqual";
    c.basesPtr = bases;
    c.length = 10;  // no qualities
    // Sized before it is filled, because the first two clips store each other's address and a
    // growing vector would move them.
    std::vector<ReadClip> clips(3);
    clips[0] = ReadClip{&a, 2, 6, 99, 103, &clips[1], 0, 2, 99, 107};  // bases GTAC, overlap GT
    clips[1] = ReadClip{&b, 2, 6, 99, 103, &clips[0], 0, 2, 99, 107};  // bases GAAC, overlap GA
    clips[2] = ReadClip{&c, 0, 3, 0, 3, nullptr, 0, 0, 0, 3};
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    dumpReadClips(out, clips);
    // Closing the stream brings text and size up to date, so both are read after it; the buffer
    // then belongs to the test, which frees it.
    std::fclose(out);
    // Overlapping bases: agreeing capped at 20, differing 0.
    const std::string expect = std::string("R0\tr1\t100\tGTAC\t") + char(20 + 33) + char(0 + 33) + char(34 + 33) +
                               char(35 + 33) + "\n" + "R1\tr1\t100\tGAAC\t" + char(20 + 33) + char(0 + 33) +
                               char(40 + 33) + char(40 + 33) + "\n" + "R2\tnoqual\t1\tACG\n";
    EXPECT_EQ(expect, std::string(text, size));
    std::free(text);
}
