// The area-information table: the counts and the entropy of a region's
// clips over its haplotypes, the row text, and on the small kit the rows
// in genome order, one per region for any thread count and shard split;
// a table that cannot be made or written fails the run with nothing left.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "algo/onco/razizazuvizu/areainfo.h"
#include "algo/onco/razizazuvizu/oncocallstep.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/shell.h"
#include "readdata/scratchfiles.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Clips given by the haplotype each fits best (-1: fits none, so without
// the error filter's bit; -2: not scored).
struct AreaCase {
    const char* what;
    size_t nHaps;
    std::vector<int> fits;
    bool valid;
    int total, diploid, poor;
    double entropy;
};

void fillClips(const AreaCase& c, std::vector<double>& matrix, std::vector<int>& status, std::vector<uint8_t>& tumor)
{
    for (int fit : c.fits) {
        for (size_t h = 0; h < c.nHaps; ++h)
            matrix.push_back(fit == -2 ? kNaN : fit == static_cast<int>(h) ? -1.0 : -30.0);
        status.push_back(fit == -2   ? 0
                         : fit == -1 ? CLIP_PASS_BASE_FILTER
                                     : CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER);
        tumor.push_back(1);
    }
}

}  // namespace

TEST(OncoAreaInfo, CountsAndEntropy)
{
    const AreaCase cases[] = {
        {"ten clips on one haplotype", 2, std::vector<int>(10, 0), true, 10, 10, 0, 0.0},
        {"five and five", 2, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, true, 10, 10, 0, std::log(2.0)},
        {"two poor of four", 2, {0, 0, -1, -1}, true, 4, 2, 2, 0.5 * std::log(2.0) + 2 * 0.25 * std::log(4.0)},
        {"three haplotypes 6/3/1", 3, {0, 0, 0, 0, 0, 0, 1, 1, 1, 2}, true, 10, 9, 0, 0},
        {"two haplotypes 6/3 and a poor clip", 2, {0, 0, 0, 0, 0, 0, 1, 1, 1, -1}, true, 10, 9, 1, 0},
        {"unscored clips only", 2, {-2, -2}, false, 0, 0, 0, 0},
        {"unscored clips do not count", 2, {-2, 0, 1, -2}, true, 2, 2, 0, std::log(2.0)},
    };
    for (const AreaCase& c : cases) {
        std::vector<double> matrix;
        std::vector<int> status, support;
        std::vector<uint8_t> tumor;
        fillClips(c, matrix, status, tumor);
        std::vector<int> order(c.nHaps);
        for (size_t h = 0; h < c.nHaps; ++h)
            order[h] = static_cast<int>(h);
        OncoAreaInfo info;
        info.tot_read_cnt = -7;
        EXPECT_EQ(calcAreaInfo(order, c.nHaps, matrix, status, tumor, true, true, support, info), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(info.tot_read_cnt, -7) << c.what << ": left as it was";
            continue;
        }
        EXPECT_EQ(info.tot_read_cnt, c.total) << c.what;
        EXPECT_EQ(info.diploid_read_cnt, c.diploid) << c.what;
        EXPECT_EQ(info.poor_read_cnt, c.poor) << c.what;
        EXPECT_EQ(info.hap_cnt, static_cast<int>(c.nHaps)) << c.what;
        if (std::strcmp(c.what, "three haplotypes 6/3/1") == 0)
            EXPECT_NEAR(info.entropy, -(0.6 * std::log(0.6) + 0.3 * std::log(0.3) + 0.1 * std::log(0.1)), 1e-12);
        else if (std::strcmp(c.what, "two haplotypes 6/3 and a poor clip") == 0)
            EXPECT_NEAR(info.entropy, -(0.6 * std::log(0.6) + 0.3 * std::log(0.3) + 0.1 * std::log(0.1)), 1e-12);
        else
            EXPECT_NEAR(info.entropy, c.entropy, 1e-12) << c.what;
    }
}

// Ties within 1e-6 go to the earlier haplotype in score order; the tumor
// and normal clips are counted apart.
TEST(OncoAreaInfo, ScoreOrderAndSamples)
{
    // Two clips within 1e-6 on haplotypes 0 and 1, one clearly on 2.
    const std::vector<double> matrix = {-5.0, -5.0 + 5e-7, -kInf, -5.0 + 5e-7, -5.0, -kInf, -9.0, -9.0, -1.0};
    const std::vector<int> status(3, CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER);
    const std::vector<uint8_t> tumor = {1, 1, 0};
    std::vector<int> support;
    OncoAreaInfo info;
    ASSERT_TRUE(calcAreaInfo({1, 0, 2}, 3, matrix, status, tumor, true, false, support, info));
    EXPECT_EQ(info.tot_read_cnt, 2);
    EXPECT_EQ(support, (std::vector<int>{0, 2, 0})) << "haplotype 1 comes first in score order";
    ASSERT_TRUE(calcAreaInfo({0, 1, 2}, 3, matrix, status, tumor, true, false, support, info));
    EXPECT_EQ(support, (std::vector<int>{2, 0, 0}));
    OncoAreaInfo normal;
    ASSERT_TRUE(calcAreaInfo({0, 1, 2}, 3, matrix, status, tumor, false, true, support, normal));
    EXPECT_EQ(normal.tot_read_cnt, 1);
    EXPECT_EQ(support, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(normal.entropy, 0.0);
}

TEST(OncoAreaInfo, RowText)
{
    OncoAreaInfo info;
    info.tot_read_cnt = 4;
    info.diploid_read_cnt = 2;
    info.poor_read_cnt = 2;
    info.hap_cnt = 2;
    info.phase_span = 17;
    info.entropy = 0.5 * std::log(2.0) + 0.5 * std::log(4.0);
    std::string row;
    appendAreaInfoRow(row, "chr2", 99, 180, info);
    EXPECT_EQ(row, "chr2\t100\t180\t4\t2\t2\t0.500000\t0.500000\t1.039721\t2\t17\n");
    EXPECT_EQ(std::string(kAreaInfoHeader),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
              "entropy\thap_cnt\tphase_span\n");
}

namespace {

bool areaFileLeft(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> kitArgs(const std::vector<std::string>& extra, const std::string& area, const std::string& out)
{
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-r", kitPath("ref.fa"), "-i", kitPath("tumor.bam"), "-i", kitPath("normal.bam"), "--algo",
                             "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                             "--filter_clustered_read_position", "1", "--filter_strand_bias", "1"});
    if (!area.empty())
        args.insert(args.end(), {"--area_info", area});
    args.push_back(out);
    return args;
}

// The table's rows without its header line.
std::string rowsOf(const std::string& table)
{
    EXPECT_EQ(table.compare(0, strlen(kAreaInfoHeader), kAreaInfoHeader), 0);
    return table.size() < strlen(kAreaInfoHeader) ? std::string() : table.substr(strlen(kAreaInfoHeader));
}

}  // namespace

// On the small kit: rows in genome order (the reference's contig order,
// then start), each region once, the same for -t 1 and -t 8, and for two
// --shard halves put together, run in shorter steps.
TEST(OncoAreaInfo, KitRowsInGenomeOrder)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    ScratchDir dir;
    const std::string area8 = dir.path("a8.tsv");
    ChildResult r = runDriver(kitArgs({"-t", "8"}, area8, dir.path("o8.vcf.gz")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rows = rowsOf(readWhole(area8));
    ASSERT_FALSE(rows.empty());
    // Genome order: the contigs' order in the index, then the start; every
    // region once; ratios and counts consistent.
    const std::string fai = readWhole(kitPath("ref.fa.fai"));
    std::vector<std::string> contigs;
    for (const std::string& line : splitLines(fai))
        if (!line.empty())
            contigs.push_back(line.substr(0, line.find('\t')));
    long lastContig = -1, lastStart = -1, lastEnd = -1, withSpan = 0, n = 0;
    for (const std::string& line : splitLines(rows)) {
        if (line.empty())
            continue;
        ++n;
        std::istringstream in(line);
        std::string chr;
        long start, end, total, diploid, poor, haps, span;
        double dr, pr, entropy;
        ASSERT_TRUE(in >> chr >> start >> end >> total >> diploid >> poor >> dr >> pr >> entropy >> haps >> span)
            << line;
        const long c = std::find(contigs.begin(), contigs.end(), chr) - contigs.begin();
        ASSERT_LT(c, static_cast<long>(contigs.size())) << line;
        EXPECT_TRUE(c > lastContig || (c == lastContig && start > lastStart)) << line;
        EXPECT_TRUE(c > lastContig || start > lastEnd) << "regions overlap: " << line;
        EXPECT_GT(total, 0) << line;
        EXPECT_LE(diploid + poor, total) << line;
        EXPECT_NEAR(dr, static_cast<double>(diploid) / total, 1e-6) << line;
        EXPECT_GE(entropy, 0.0) << line;
        withSpan += span > 0;
        lastContig = c;
        lastStart = start;
        lastEnd = end;
    }
    EXPECT_GT(n, 100);
    EXPECT_GT(withSpan, 0) << "no region with a phase span";
    const std::string area1 = dir.path("a1.tsv");
    r = runDriver(kitArgs({"-t", "1"}, area1, dir.path("o1.vcf.gz")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rowsOf(readWhole(area1)) == rows) << "-t 1 differs";
    // Two --shard halves cut inside chr2, each in the shorter steps of
    // --traverse_param 100000/1000: their rows put together are the whole
    // run's. (Either a seam of the halves or of the steps that changed a
    // row would show here; one pair of runs answers for both.)
    const std::string a = dir.path("ha.tsv"), b = dir.path("hb.tsv");
    r = runDriver(kitArgs({"-t", "8", "--traverse_param", "100000/1000", "--shard", "chr1", "--shard", "chr2:1-100000"},
                          a, dir.path("ha.vcf.gz")));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(
        kitArgs({"-t", "8", "--traverse_param", "100000/1000", "--shard", "chr2:100001-320000", "--shard", "chr3"}, b,
                dir.path("hb.vcf.gz")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rowsOf(readWhole(a)) + rowsOf(readWhole(b)) == rows)
        << "the two halves in steps of --traverse_param 100000/1000 differ";
}

// A table that cannot be made stops the run before any read with status
// 1; one that cannot be written (a file size limit) ends it with 255
// naming the table, and neither the table nor the VCF is left behind.
TEST(OncoAreaInfo, OutputFailures)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    ScratchDir dir;
    const std::string plain = dir.path("plain");
    writeWhole(plain, "x");
    const std::string inFile = plain + "/area.tsv", out = dir.path("o.vcf.gz");
    ChildResult r = runDriver(kitArgs({"-t", "2"}, inFile, out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(inFile), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("reads:"), std::string::npos) << "reads were opened: " << r.err;
    EXPECT_FALSE(areaFileLeft(out));

    // The VCF (about 20 KB) fits under the limit, the table (about 90 KB)
    // does not.
    const std::string area = dir.path("area.tsv");
    r = runDriver(kitArgs({"-t", "4"}, area, out), []() {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {40 * 1024, 40 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(area), std::string::npos) << r.err;
    EXPECT_FALSE(areaFileLeft(area));
    EXPECT_FALSE(areaFileLeft(out));
}

namespace {

// The caller with the haplotype-entropy switch on, as the extended caller
// sets it.
class EntropyCaller : public RAzizazuvizu {
public:
    EntropyCaller(AlgoSettings* settings, int argc, char** argv) : RAzizazuvizu(settings, argc, argv)
    {
        param.haplotypeEntropy = true;
    }
};
TemplateAlgoBuilder<EntropyCaller> entropyCallerBuilder("RAzizazuvizuEntropyProbe");

}  // namespace

// With the switch on every call carries each sample's HENTROPY ("%0.3f",
// the entropy of that sample's clips alone, so at least 0 and at most the
// logarithm of its clips); a region with one haplotype per sample gives 0.
TEST(OncoAreaInfo, HaplotypeEntropyPerSample)
{
    REQUIRE_PROGRAM("bcftools");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz"), plain = dir.path("p.vcf.gz");
    const std::vector<std::string> common = {
        "-t", "4", "-r", data + "ref.fa", "-i", data + "tumor.bam", "-i", data + "normal.bam", "--algo"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"RAzizazuvizuEntropyProbe", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out});
    ChildResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    args = common;
    args.insert(args.end(), {"RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", plain});
    r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(runCommand("bcftools view -h " + out + " | grep '^##FORMAT=<ID=HENTROPY,Number=1,Type=Float'"), "");
    EXPECT_EQ(runCommand("bcftools view -h " + plain + " | grep -c HENTROPY || true"), "0\n");
    const std::string text = runCommand("bcftools query -f '[%HENTROPY\\t%AD\\t]\\n' " + out);
    int rows = 0, differ = 0;
    for (const std::string& line : splitLines(text)) {
        if (line.empty())
            continue;
        ++rows;
        std::istringstream in(line);
        std::string tumorText, tumorAD, normalText, normalAD;
        ASSERT_TRUE(in >> tumorText >> tumorAD >> normalText >> normalAD) << line;
        for (const std::string& v : {tumorText, normalText})
            EXPECT_GE(std::stod(v), 0.0) << line;
        differ += tumorText != normalText;
    }
    EXPECT_GT(rows, 5);
    EXPECT_GT(differ, 0) << "the tumor and normal entropies are computed apart";
    // As written: three decimals in both sample columns.
    const std::string raw = runCommand("zcat " + out + " | grep -v '^#' | cut -f9-11");
    for (const std::string& line : splitLines(raw)) {
        if (line.empty())
            continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string w; std::getline(in, w, '\t');)
            cols.push_back(w);
        ASSERT_EQ(cols.size(), 3u) << line;
        std::vector<std::string> keys;
        std::istringstream k(cols[0]);
        for (std::string w; std::getline(k, w, ':');)
            keys.push_back(w);
        const size_t at = std::find(keys.begin(), keys.end(), "HENTROPY") - keys.begin();
        ASSERT_LT(at, keys.size()) << line;
        for (int s = 1; s <= 2; ++s) {
            std::istringstream v(cols[static_cast<size_t>(s)]);
            std::string value;
            for (size_t i = 0; i <= at; ++i)
                std::getline(v, value, ':');
            EXPECT_EQ(value.size() - value.find('.'), 4u) << "three decimals: " << line;
        }
    }
    // The same records otherwise.
    EXPECT_EQ(runCommand("bcftools annotate -x FORMAT/HENTROPY " + out + " | grep -v '^#'"),
              runCommand("bcftools view " + plain + " | grep -v '^#'"));
}
