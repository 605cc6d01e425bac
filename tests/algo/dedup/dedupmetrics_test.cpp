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

    const struct Case {
        std::string text;
    } bad[] = {
        {"#LIBRARY x\n\n"},
        {"#LIBRARY x\n0 reads\n"},
        {"#LIBRARY x\n-1 reads 4\n"},
        {"#LIBRARY x\n3 reads 4\n"},
        {"#LIBRARY x\n0 " + std::string(300, 'r') + " 4\n"},
    };
    for (const Case& c : bad) {
        writeWhole(d.path("bad.part"), c.text);
        LibraryTotals t;
        std::vector<std::string> n;
        try {
            readPartialMetrics({d.path("bad.part")}, t, n);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Dedup: cannot read file " + d.path("bad.part"));
        }
    }
    LibraryTotals t;
    std::vector<std::string> n;
    EXPECT_THROW(readPartialMetrics({d.path("none.part")}, t, n), std::invalid_argument);
}

}  // namespace
