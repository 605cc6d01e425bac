// The per-sample rank sums of RAzizazuvizu's calls: the grouping of the
// two lists for the rank-sum test, and on the fixture the FORMAT values a
// caller with the switch on writes.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/onco/razizazuvizu/ranksums.h"
#include "base/numeric.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/shell.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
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
        // Small values are counted, large or negative ones sorted: both give
        // the same groups.
        {{4095, 0}, {0}, 2, 1, {{1, 1}, {1, 0}}},
        {{5000, 3}, {3, 10000, 4096}, 2, 3, {{1, 1}, {0, 1}, {1, 0}, {0, 1}}},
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

namespace {

std::string gAdDumpPath;
std::mutex gAdDumpLock;

// Per called locus and ALT k: the AD pairs of both samples counted from
// the hook's clip x allele matrix by the rule of the annotation values (a
// margin above 0.2 between the REF and that ALT; reads reaching the locus
// window, scored or left out by the selection, spanning the call).
void dumpAdCounts(const RAzizazuvizu::Engine& engine, Locus L, const std::vector<ReadClip>& clips,
                  const std::vector<int>& status, const std::vector<double>&, const std::vector<double>& alleles)
{
    const OncoLocusAlleles& a = engine.locusAlleles;
    const size_t R = clips.size(), A = a.alleleCount();
    std::string text;
    for (size_t k = 1; k < A; ++k) {
        int ad[2][2] = {{0, 0}, {0, 0}};
        for (size_t r = 0; r < R; ++r) {
            const Read& read = *clips[r].read;
            const int st = status[r];
            const double* row = alleles.data() + r * A;
            if (!(st & CLIP_ALLELE_OVERLAP) || ((st & CLIP_PASS_BASE_FILTER) && !(st & CLIP_PASS_ERROR_FILTER)) ||
                read.end <= L || read.pos >= L + static_cast<Locus>(a.maxRefLen) || std::isnan(row[0]) ||
                !read.readGroup)
                continue;
            const int s = read.readGroup->sampleIndex == engine.tumorSampleIndex    ? 0
                          : read.readGroup->sampleIndex == engine.normalSampleIndex ? 1
                                                                                    : -1;
            if (s < 0)
                continue;
            ad[s][0] += row[0] - row[k] > 0.2;
            ad[s][1] += row[k] - row[0] > 0.2;
        }
        char line[200];
        snprintf(line, sizeof line, "%s\t%u\t%d,%d\t%d,%d\n", engine.context->shard.contig, L + 1, ad[0][0], ad[0][1],
                 ad[1][0], ad[1][1]);
        text += line;
    }
    std::lock_guard<std::mutex> lock(gAdDumpLock);
    FILE* f = fopen(gAdDumpPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gAdDumpPath);
    fputs(text.c_str(), f);
    fclose(f);
}

}  // namespace

// On the small kit every call's AD, both samples, equals a count of the
// confident reads of the REF and of one of the locus's ALTs made from the
// hook's matrix.
TEST(OncoRankSums, AllelicDepthsFromTheHook)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitPath("");
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz"), dump = dir.path("ad.txt");
    ChildResult r = runDriver({"-t", "8", "-r", kit + "ref.fa", "-i", kit + "tumor.bam", "-i", kit + "normal.bam",
                               "--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out},
                              [&]() {
                                  gAdDumpPath = dump;
                                  RAzizazuvizu::Engine::alleleHook = dumpAdCounts;
                              });
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> counted;
    for (const std::string& line : splitLines(readWhole(dump)))
        counted.insert(line);
    int calls = 0;
    for (const std::string& line : splitLines(runCommand("bcftools query -f '%CHROM\\t%POS[\\t%AD]\\n' " + out))) {
        if (line.empty())
            continue;
        ++calls;
        EXPECT_TRUE(counted.count(line)) << "AD not from the matrix: " << line;
    }
    EXPECT_GT(calls, 100);
}

namespace {

std::string gRankDumpPath;
std::mutex gRankDumpLock;

// One block per locus with an ALT for ranksum_model.py: the locus's
// alleles, then per clip its read (name and flag), sample, status word,
// clip bounds, the read as the call step holds it (a realigned clip points
// to a read of the clip's bases at its new position and CIGAR: position,
// CIGAR, qualities) and the clip x allele row. The model takes the mapping
// quality, flags and insert from the BAMs and checks the qualities there.
void dumpRankInputs(const RAzizazuvizu::Engine& engine, Locus L, const std::vector<ReadClip>& clips,
                    const std::vector<int>& status, const std::vector<int>&, const std::vector<double>& alleles)
{
    const OncoLocusAlleles& la = engine.locusAlleles;
    const size_t R = clips.size(), A = la.alleleCount();
    std::string text = "L " + std::string(engine.context->shard.contig) + " " + std::to_string(L) + " " +
                       std::to_string(la.maxRefLen) + " " + std::string(la.longestRef.bases, la.longestRef.length) +
                       " ";
    for (size_t k = 0; k < la.altList.size(); ++k)
        text += (k ? "," : "") + std::string(la.altList[k].bases, la.altList[k].length);
    text += "\n";
    char buf[64];
    for (size_t r = 0; r < R; ++r) {
        const Read& read = *clips[r].read;
        const int sample = !read.readGroup                                           ? -1
                           : read.readGroup->sampleIndex == engine.tumorSampleIndex  ? 0
                           : read.readGroup->sampleIndex == engine.normalSampleIndex ? 1
                                                                                     : -1;
        text += "C " + std::string(read.name) + " " + std::to_string(read.flag) + " " + std::to_string(sample) + " " +
                std::to_string(status[r]) + " " + std::to_string(clips[r].readStart) + " " +
                std::to_string(clips[r].readEnd) + " " + std::to_string(read.pos) + " ";
        for (int32 i = 0; i < read.nCigar; ++i)
            text += std::to_string(cigarLenOf(read.cigar[i])) + "MIDNSHP=X"[cigarOpOf(read.cigar[i])];
        text += " ";
        for (int32 i = 0; i < read.length; ++i) {
            snprintf(buf, sizeof buf, "%02x", read.quals() ? read.quals()[i] : 0xff);
            text += buf;
        }
        for (size_t k = 0; k < A; ++k) {
            snprintf(buf, sizeof buf, " %a", alleles[r * A + k]);
            text += buf;
        }
        text += "\n";
    }
    std::lock_guard<std::mutex> lock(gRankDumpLock);
    FILE* f = fopen(gRankDumpPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gRankDumpPath);
    fputs(text.c_str(), f);
    fclose(f);
}

std::vector<int> intList(const std::string& text)
{
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string w; std::getline(in, w, ',');)
        out.push_back(std::stoi(w));
    return out;
}

std::string threeDecimals(double x)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
}

}  // namespace

// On the small kit, every SNV call's per-sample rank sums equal the
// rank-sum test of the REF and ALT lists an independent pysam model builds
// from the BAMs (the reads' CIGARs, qualities and inserts) and the hook's
// matrix, and its end distance and neighbouring quality equal the model's
// means; where no ALT read covers the call (most normals) the keys are
// absent.
TEST(OncoRankSums, ListsEqualAPysamModel)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitPath("");
    if (std::system("/usr/bin/python3 -c 'import pysam' 2>/dev/null") != 0)
        GTEST_SKIP() << "no pysam for /usr/bin/python3";
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz"), dump = dir.path("rank.txt");
    ChildResult r =
        runDriver({"-t", "8", "-r", kit + "ref.fa", "-i", kit + "tumor.bam", "-i", kit + "normal.bam", "--algo",
                   "RAzizazuvizuRankSumProbe", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out},
                  [&]() {
                      gRankDumpPath = dump;
                      RAzizazuvizu::Engine::genotypeHook = dumpRankInputs;
                  });
    ASSERT_EQ(r.status, 0) << r.err;
    // (contig, pos, alt, sample) -> the model's lines (a locus in a region
    // across a shard seam is dumped by both shards).
    std::multimap<std::string, std::vector<std::string>> model;
    for (const std::string& line :
         splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/onco/ranksum_model.py")) + " " +
                               dump + " " + kit + "tumor.bam " + kit + "normal.bam"))) {
        if (line.empty())
            continue;
        const std::vector<std::string> f = tabFields(line);
        ASSERT_EQ(f.size(), 10u) << line;
        model.emplace(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3], std::vector<std::string>(f.begin() + 4, f.end()));
    }
    const char* keys[] = {"BaseQRankSumPS",   "ClippingRankSumPS", "MQRankSumPS",
                          "ReadPosRankSumPS", "ReadPosEndDistPS",  "NBQPS"};
    int compared = 0, absentForNoAlt = 0, withValues = 0;
    for (const std::string& line : splitLines(runCommand("zcat " + out + " | grep -v '^#'"))) {
        if (line.empty())
            continue;
        const std::vector<std::string> c = tabFields(line);
        ASSERT_EQ(c.size(), 11u) << line;
        if (c[3].size() != 1 || c[4].size() != 1)
            continue;
        std::vector<std::string> names;
        std::istringstream k(c[8]);
        for (std::string w; std::getline(k, w, ':');)
            names.push_back(w);
        for (int s = 0; s < 2; ++s) {
            const std::string key = c[0] + ":" + c[1] + ":" + c[4] + ":" + std::to_string(s);
            auto range = model.equal_range(key);
            if (range.first == range.second)
                continue;  // a locus whose reads hold more than SNVs
            std::vector<std::string> values;
            std::istringstream v(c[9 + s]);
            for (std::string w; std::getline(v, w, ':');)
                values.push_back(w);
            std::string written[6];
            for (int i = 0; i < 6; ++i) {
                written[i] = ".";
                for (size_t j = 0; j < names.size() && j < values.size(); ++j)
                    if (names[j] == keys[i])
                        written[i] = values[j];
            }
            bool matched = false;
            std::string expectedText;
            for (auto it = range.first; it != range.second && !matched; ++it) {
                const std::vector<std::string>& m = it->second;
                std::string expected[6];
                bool noAlt = false;
                for (int i = 0; i < 4; ++i) {
                    const size_t bar = m[static_cast<size_t>(i)].find('|');
                    const std::vector<int> alt = intList(m[static_cast<size_t>(i)].substr(0, bar)),
                                           ref = intList(m[static_cast<size_t>(i)].substr(bar + 1));
                    noAlt = noAlt || (i == 1 && alt.empty());
                    const double x = mannWhitneyRanks(alt, ref);
                    expected[i] = std::isnan(x) ? "." : threeDecimals(x);
                }
                expected[4] = m[4];
                expected[5] = m[5];
                matched = std::equal(expected, expected + 6, written);
                if (matched && noAlt) {
                    ++absentForNoAlt;
                    for (int i = 0; i < 6; ++i)
                        EXPECT_EQ(written[i], ".") << keys[i] << " written without an ALT read: " << line;
                }
                expectedText.clear();
                for (int i = 0; i < 6; ++i)
                    expectedText += expected[i] + " ";
            }
            EXPECT_TRUE(matched) << "sample " << s << " at " << c[0] << ":" << c[1] << ": written " << written[0] << " "
                                 << written[1] << " " << written[2] << " " << written[3] << " " << written[4] << " "
                                 << written[5] << ", model " << expectedText;
            ++compared;
            withValues += written[0] != ".";
        }
    }
    EXPECT_GT(compared, 300);
    EXPECT_GT(withValues, 100);
    EXPECT_GT(absentForNoAlt, 100);
}
