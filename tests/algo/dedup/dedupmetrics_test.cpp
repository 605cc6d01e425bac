// The duplicate metrics: the library-size estimate against worked values
// and scipy's root, the table with its histogram section, the partial form
// and its merge, and damaged partial files.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/dedupmetrics.h"
#include "readdata/scratchfiles.h"

namespace {

TEST(DedupMetrics, LibrarySizeEstimate)
{
    const struct Case {
        int64 pairs, unique, size;
    } cases[] = {
        {1000, 900, 4661},
        {10000, 9000, 46608},
        {100, 50, 63},
        {1000, 1000, 0},
        {0, 0, 0},
        {1000, 1200, 0},
        // No root to look for: every pair a duplicate, or c so small that
        // e^(-1/c) is 0 in double precision.
        {1000, 0, -1},
        {1000000, 1000, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimateLibrarySize(c.pairs, c.unique), c.size) << c.pairs << " " << c.unique;
    // The root that scipy's brentq finds for U = X (1 - e^(-N/X)).
    std::string script = "import math\nfrom scipy.optimize import brentq\n"
                         "for n, u in [(1000, 900), (3232, 2969), (54321, 50000), (200, 3), (7, 6)]:\n"
                         "    c = u / n\n"
                         "    x = brentq(lambda x: c / x - 1 + math.exp(-1 / x), c, -1 / math.log(c), xtol=1e-12)\n"
                         "    print(n, u, round(x * n))\n";
    ScratchDir d;
    writeWhole(d.path("root.py"), script);
    int status = 0;
    std::string out = runCommand("/usr/bin/python3 " + d.path("root.py"), &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    long n, u, x;
    int rows = 0;
    while (in >> n >> u >> x) {
        EXPECT_EQ(estimateLibrarySize(n, u), x) << n << " " << u;
        ++rows;
    }
    EXPECT_EQ(rows, 5);
}

TEST(DedupMetrics, TableAndHistogram)
{
    ScratchDir d;
    LibraryTotals one(1);
    one[0] = {{"paired", 2000}, {"duped_paired", 200}, {"reads", 2000}, {"duped", 200}, {"optical_dup", 0}};
    writeDedupMetrics(one, {""}, d.path("m.txt"), false);
    std::vector<std::string> l;
    std::istringstream in(readWhole(d.path("m.txt")));
    for (std::string s; std::getline(in, s);)
        l.push_back(s);
    ASSERT_EQ(l.size(), 105u);
    EXPECT_EQ(l[0].size() + 1, 216u);
    EXPECT_EQ(l[1], "Unknown Library\t0\t1000\t0\t0\t0\t100\t0\t0.100000\t4661");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "#HISTOGRAM");
    EXPECT_EQ(l[4], "BIN\tVALUE");
    EXPECT_EQ(l[5], "1.0\t1.000005");
    EXPECT_EQ(l[6], "2.0\t1.806916");
    EXPECT_EQ(l[104], "100.0\t5.178889");

    LibraryTotals two(2);
    two[0] = {{"duped", 300}, {"paired", 800}, {"unpaired", 200}, {"reads", 1000}, {"duped_paired", 200}};
    two[1] = {{"reads", 5}, {"secondary_supplementary", 5}};
    writeDedupMetrics(two, {"a", "b"}, d.path("two.txt"), false);
    std::string text = readWhole(d.path("two.txt"));
    EXPECT_NE(text.find("a\t200\t400\t0\t0\t0\t100\t0\t0.300000\t"), std::string::npos) << text;
    // Nothing examined: 0, never "nan".
    EXPECT_NE(text.find("b\t0\t0\t5\t0\t0\t0\t0\t0.000000\t0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);
}

TEST(DedupMetrics, PartialFilesMergeIntoTheTotals)
{
    ScratchDir d;
    LibraryTotals a(2), b(2);
    a[0] = {{"paired", 5}, {"reads", 5}};
    a[1] = {{"unmapped", 1}};
    b[0] = {{"paired", 7}, {"optical_dup", 0}};
    writeDedupMetrics(a, {"lib one", ""}, d.path("a.part"), true);
    writeDedupMetrics(b, {"lib one", ""}, d.path("b.part"), true);
    EXPECT_EQ(readWhole(d.path("a.part")), "#LIBRARY lib one\n#LIBRARY \n0 paired 5\n0 reads 5\n1 unmapped 1\n");
    LibraryTotals sum;
    std::vector<std::string> names;
    readPartialMetrics({d.path("a.part"), d.path("b.part")}, sum, names);
    ASSERT_EQ(sum.size(), 2u);
    EXPECT_EQ(sum[0]["paired"], 12);
    EXPECT_EQ(sum[0]["optical_dup"], 0);
    EXPECT_EQ(sum[1]["unmapped"], 1);
    // A name with a blank reads back as its first word.
    EXPECT_EQ(names, std::vector<std::string>({"lib", ""}));
    // A part given again, by any name, would count its reads twice.
    for (const std::string& again : {d.path("a.part"), d.path("./a.part")}) {
        LibraryTotals t;
        std::vector<std::string> n;
        try {
            readPartialMetrics({d.path("a.part"), d.path("b.part"), again}, t, n);
            ADD_FAILURE() << "accepted " << again;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Dedup: partial file " + again + " is given more than once (" +
                                                 d.path("a.part") + "): give each partial file once");
        }
    }

    // The line after the first names the line, or says the file is the
    // table a whole run writes (given to --merge in place of its parts).
    const std::string line2 = "Dedup: " + d.path("bad.part") + " line 2 is not a partial metrics line";
    const struct Case {
        std::string text, cause;
    } bad[] = {
        {"#LIBRARY x\n\n", line2},
        {"#LIBRARY x\n0 reads\n", line2},
        {"#LIBRARY x\n-1 reads 4\n", line2},
        {"#LIBRARY x\n3 reads 4\n", line2},
        {"#LIBRARY x\n0 " + std::string(300, 'r') + " 4\n", line2},
        {"#LIBRARY x\n#LIBRARY y\n0 reads 4\nnot a line\n",
         "Dedup: " + d.path("bad.part") + " line 4 is not a partial metrics line"},
        {"LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\nlib1\t181\t97734\n",
         "Dedup: " + d.path("bad.part") + " is a finished metrics table, not the partial file of a --shard run"},
    };
    for (const Case& c : bad) {
        writeWhole(d.path("bad.part"), c.text);
        LibraryTotals t;
        std::vector<std::string> n;
        try {
            readPartialMetrics({d.path("bad.part")}, t, n);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Dedup: cannot read file " + d.path("bad.part") + "\n" + c.cause, 0),
                      0u)
                << e.what();
        }
    }
    LibraryTotals t;
    std::vector<std::string> n;
    EXPECT_THROW(readPartialMetrics({d.path("none.part")}, t, n), std::invalid_argument);
}

// The parts of a sharded run name their shards; the regions none covers
// are named in one warning, NO_COOR too: the unmapped reads are counted
// only there, so a set without it reports fewer UNMAPPED_READS.
TEST(DedupMetrics, MergeWarnsOfRegionsNoPartCovers)
{
    ScratchDir d;
    auto part = [&](const std::string& name, const std::string& shards) {
        LibraryTotals t(1);
        t[0] = {{"unmapped", 3}};
        writeDedupMetrics(t, {"lib"}, d.path(name), true,
                          "#CommandLine driver -i in.bam " + shards +
                              " --algo Dedup --score_info s.txt.gz out.bam\n#contig chr1 1000\n#contig chr2 500\n");
        return d.path(name);
    };
    const std::string both = part("both.part", "--shard chr1 --shard chr2");
    const std::string unmapped = part("unmapped.part", "--shard NO_COOR");
    const std::string chr2 = part("chr2.part", "--shard chr2:1-200 --shard NO_COOR");
    const struct Case {
        std::vector<std::string> parts;
        std::string warning;  // empty: none
    } cases[] = {
        {{both, unmapped}, ""},
        {{both}, "Warning: Dedup: no partial file covers NO_COOR: a partial file may be missing\n"},
        {{chr2}, "Warning: Dedup: no partial file covers chr1, chr2:201-500: a partial file may be missing\n"},
        {{unmapped}, "Warning: Dedup: no partial file covers chr1, chr2: a partial file may be missing\n"},
    };
    for (const Case& c : cases) {
        LibraryTotals t;
        std::vector<std::string> n;
        testing::internal::CaptureStderr();
        readPartialMetrics(c.parts, t, n);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.parts.front();
    }
}

}  // namespace
