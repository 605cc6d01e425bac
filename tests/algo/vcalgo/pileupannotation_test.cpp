// The coverage and rank-sum annotations of pileup sites through the driver:
// a BAM and sites made by pileup_reference.py, the ScriptCaller handing each
// site its step's reads, and the script's own model of the values.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

// Breaks a line on runs of whitespace, so the single-space joins used for the records and the
// model's own spacing compare alike; an empty line gives no words.
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

TEST(PileupAnnotation, ValuesEqualTheReadModel)
{
    ScratchDir dir;
    int status = -1;
    // The Python run does two jobs: it leaves the reference, reads and script in the scratch
    // directory, and what it prints is the expected table, one line per site, read back further
    // down.
    std::string model = runCommand("/usr/bin/python3 " + std::string(TV_SOURCE_DIR) +
                                       "/tests/algo/vcalgo/pileup_reference.py " + dir.path(""),
                                   &status);
    ASSERT_EQ(status, 0) << model;
    std::string out = dir.path("pileup.vcf.gz");
    std::vector<std::string> args = {"-r",
                                     dir.path("ref.fa"),
                                     "-i",
                                     dir.path("reads.bam"),
                                     "--algo",
                                     "ScriptCaller",
                                     out,
                                     "--script",
                                     dir.path("script.txt"),
                                     "--pileup",
                                     "--annotation",
                                     "none,DP,MQ,ReadPosEndDist,NBQ,BaseQRankSum,MQRankSum,ReadPosRankSum"};
    ASSERT_EQ(runDriverChild(args, dir.path("err")), 0) << readWhole(dir.path("err"));

    std::string view = runCommand("bcftools view " + out + " 2>" + dir.path("bcf.err") + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readWhole(dir.path("bcf.err")), "");
    // The INFO texts as written (bcftools query would reformat the numbers).
    std::string got;
    std::istringstream vcf(runCommand("zcat " + out, &status));
    ASSERT_EQ(status, 0);
    for (std::string line; std::getline(vcf, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::istringstream c(line);
        for (std::string col; std::getline(c, col, '\t');)
            cols.push_back(col);
        ASSERT_GE(cols.size(), 8u);
        std::map<std::string, std::string> info;
        std::istringstream i(cols[7]);
        for (std::string kv; std::getline(i, kv, ';');) {
            // An INFO entry without '=' is a flag: find returns npos, so the first substr takes
            // the whole entry as the key and the value is stored empty.
            size_t eq = kv.find('=');
            info[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        // Each record becomes one line of eight words: POS first, then the seven annotations in a
        // fixed order, with "." for a key the record lacks. The order must match the columns the
        // model prints.
        got += cols[1];
        for (const char* key : {"DP", "MQ", "ReadPosEndDist", "NBQ", "BaseQRankSum", "MQRankSum", "ReadPosRankSum"})
            got += " " + (info.count(key) ? info[key] : std::string("."));
        got += "\n";
    }
    std::istringstream g(got), m(model);
    std::string gl, ml;
    int sites = 0, rankSums = 0;
    while (std::getline(m, ml)) {
        ASSERT_TRUE(std::getline(g, gl)) << "missing record for " << ml;
        std::vector<std::string> gw = splitWords(gl), mw = splitWords(ml);
        ASSERT_EQ(gw.size(), mw.size());
        for (size_t i = 0; i < mw.size(); ++i) {
            // The word "skip" in the model accepts whatever the record holds and keeps the field
            // out of the rank-sum count.
            if (mw[i] == "skip")
                continue;
            // Field 0 is POS and 1 to 4 are DP, MQ, ReadPosEndDist and NBQ, so indices 5, 6 and 7
            // are the three rank sums.
            rankSums += i >= 5;
            EXPECT_EQ(gw[i], mw[i]) << "field " << i << " of\n  " << gl << "\n  " << ml;
        }
        ++sites;
    }
    EXPECT_FALSE(std::getline(g, gl)) << "extra record " << gl;
    // The comparison loop would pass with an empty or nearly empty model, so these floors demand
    // enough sites and enough rank sums really compared.
    EXPECT_GT(sites, 20);
    EXPECT_GT(rankSums, 40);
}

}  // namespace
