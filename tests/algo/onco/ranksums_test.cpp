// The per-sample rank sums of RAzizazuvizu's calls: the grouping of the
// two lists for the rank-sum test, and on the fixture the FORMAT values a
// caller with the switch on writes.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/razizazuvizu.h"
#include "algo/onco/ranksums.h"
#include "base/numeric.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/shell.h"
#include "readdata/scratchfiles.h"

// Equal values form one group, the groups ascend by value, and each holds
// its count in the first and in the second list; an empty list gives NaN.
TEST(OncoRankSums, GroupsForTheRankSumTest)
{
    struct Case {
        std::vector<int> first, second;
        int n1, n2;
        std::vector<std::pair<int, int>> groups;
    };
    const Case cases[] = {
        {{30, 20, 30}, {20, 10}, 3, 2, {{0, 1}, {1, 1}, {2, 0}}},
        {{5}, {5, 5, 5}, 1, 3, {{1, 3}}},
        {{-1, 7, 3}, {3, 60, 2, 2}, 3, 4, {{1, 0}, {0, 2}, {1, 1}, {1, 0}, {0, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mannWhitneyRanks(c.first, c.second), rankSumTest(0, c.n1, c.n2, c.groups));
    // The order of a list does not matter; swapping the lists turns the sign.
    const std::vector<int> a = {12, 40, 33, 33, 8, 21}, b = {33, 5, 19, 40, 2};
    std::vector<int> shuffled = a;
    std::reverse(shuffled.begin(), shuffled.end());
    EXPECT_EQ(mannWhitneyRanks(a, b), mannWhitneyRanks(shuffled, b));
    EXPECT_NEAR(mannWhitneyRanks(a, b), -mannWhitneyRanks(b, a), 1e-12);
    EXPECT_TRUE(std::isnan(mannWhitneyRanks({}, b)));
    EXPECT_TRUE(std::isnan(mannWhitneyRanks(a, {})));
}

namespace {

// The caller with the per-sample rank sums on, as the extended caller sets
// it.
class RankSumCaller : public RAzizazuvizu {
public:
    RankSumCaller(AlgoSettings* settings, int argc, char** argv) : RAzizazuvizu(settings, argc, argv)
    {
        param.rankSumPerSample = true;
    }
};
TemplateAlgoBuilder<RankSumCaller> rankSumCallerBuilder("RAzizazuvizuRankSumProbe");

std::vector<std::string> tabFields(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; std::getline(in, w, '\t');)
        f.push_back(w);
    return f;
}

}  // namespace

// On the fixture: the six keys are declared, written with three decimals
// where they have a value, the distances to the read ends at most half a
// read and the qualities within the reads' range; the calls are otherwise
// those of the caller without the switch.
TEST(OncoRankSums, WrittenPerSample)
{
    REQUIRE_PROGRAM("bcftools");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz"), plain = dir.path("p.vcf.gz");
    for (const auto& run : {std::make_pair("RAzizazuvizuRankSumProbe", out), std::make_pair("RAzizazuvizu", plain)}) {
        ChildResult r =
            runDriver({"-t", "4", "-r", data + "ref.fa", "-i", data + "tumor.bam", "-i", data + "normal.bam", "--algo",
                       run.first, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", run.second});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const char* keys[] = {"BaseQRankSumPS",   "ClippingRankSumPS", "MQRankSumPS",
                          "ReadPosRankSumPS", "ReadPosEndDistPS",  "NBQPS"};
    const std::string header = runCommand("bcftools view -h " + out);
    std::string strip = "bcftools annotate -x ";
    for (const char* k : keys) {
        EXPECT_NE(header.find(std::string("##FORMAT=<ID=") + k + ","), std::string::npos) << k;
        strip += std::string(k == keys[0] ? "" : ",") + "FORMAT/" + k;
    }
    EXPECT_EQ(runCommand(strip + " " + out + " | grep -v '^#'"),
              runCommand("bcftools view " + plain + " | grep -v '^#'"));
    // Raw text: FORMAT keys and the two samples' values.
    int withTumorSums = 0, rows = 0;
    for (const std::string& line : splitLines(runCommand("zcat " + out + " | grep -v '^#' | cut -f9-11"))) {
        if (line.empty())
            continue;
        ++rows;
        const std::vector<std::string> cols = tabFields(line);
        ASSERT_EQ(cols.size(), 3u) << line;
        std::vector<std::string> names;
        std::istringstream k(cols[0]);
        for (std::string w; std::getline(k, w, ':');)
            names.push_back(w);
        for (size_t s = 1; s <= 2; ++s) {
            std::vector<std::string> values;
            std::istringstream v(cols[s]);
            for (std::string w; std::getline(v, w, ':');)
                values.push_back(w);
            for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
                if (values[i] == "." || std::find(std::begin(keys), std::end(keys), names[i]) == std::end(keys))
                    continue;
                EXPECT_EQ(values[i].size() - values[i].find('.'), 4u) << names[i] << ": " << line;
                const double x = std::stod(values[i]);
                if (names[i] == "ReadPosEndDistPS") {
                    EXPECT_TRUE(x >= 0 && x <= 75) << line;
                }
                if (names[i] == "NBQPS") {
                    EXPECT_TRUE(x >= 0 && x <= 93) << line;
                }
                if (s == 1 && names[i] == "BaseQRankSumPS")
                    ++withTumorSums;
            }
        }
    }
    EXPECT_GT(rows, 5);
    EXPECT_GT(withTumorSums, 0);
}
