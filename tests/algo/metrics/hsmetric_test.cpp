// HsMetricAlgo: Picard's goldens on the shared fixture, every counter and
// depth against an independent model on hand-made reads, the estimates and
// the bait design, saturating depths through merges, text formats, bad use
// and the bench kit's real data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "common/kit.h"
#include "algo/metrics/hsmetricalgo.h"
#include "metrictestkit.h"

namespace {

// Table `table` (0 or 1) of an output file: header cells and rows of cells.
struct Table {
    // A title's place in this vector is the column index into each row.
    std::vector<std::string> header;
    // A row may be shorter than the header, which is why the lookup below checks its length.
    std::vector<std::vector<std::string>> rows;

    // The cell of column `name` in row `row`; "<none>" when absent.
    std::string at(const std::string& name, size_t row = 0) const
    {
        // A bad row, title or column does not throw. It gives a text that no expected value
        // equals, so the failing check prints it.
        for (size_t k = 0; k < header.size(); ++k) {
            if (header[k] == name && row < rows.size() && k < rows[row].size())
                return rows[row][k];
        }
        return "<none>";
    }
};

// Keeps empty cells in the middle but makes none after a final tab, so 50 values that each end in
// a tab count as 50 cells. An empty line gives no cells.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');)
        out.push_back(c);
    return out;
}

Table tableOf(const std::string& text, int table)
{
    std::istringstream in(text);
    std::string line;
    // Counts the blocks already ended, so it equals table while the wanted block is being read.
    int k = 0;
    Table t;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.empty()) {
            // inTable is tested first so that k++ runs once for each block: blank lines at the
            // top, or two in a row, do not advance the count.
            if (inTable && k++ == table)
                break;
            inTable = false;
            continue;
        }
        // Lines of an earlier block are passed over, but they must set inTable, or the blank line
        // after them would not count the block.
        if (k != table) {
            inTable = true;
            continue;
        }
        // inTable is still false on the first line of the wanted block, and that marks it as the
        // title line.
        if (!inTable)
            t.header = splitTabs(line);
        else
            t.rows.push_back(splitTabs(line));
        inTable = true;
    }
    return t;
}

// One read as a SAM line: bases all A, qualities from the repeating pattern
// (I 40, 5 20, # 2, 4 19, ? 30) unless given.
std::string samRecord(const std::string& name, int flag, const std::string& contig, int pos1, int mapq,
                      const std::string& cigar, const std::string& mate, int mpos1, int tlen, int length,
                      std::string quals = "")
{
    // An explicit "*" stores no qualities. By default a read of 12 bases gets the ten characters
    // of the pattern and then I5 again.
    if (quals.empty()) {
        const std::string pattern = "I5#4I?II5I";
        for (int k = 0; k < length; ++k)
            quals += pattern[static_cast<size_t>(k) % pattern.size()];
    }
    // The length has to equal the read bases of the CIGAR, which nothing here checks:
    // 10S20M3D20M2I10M needs 10 + 20 + 20 + 2 + 10 = 62, the deletion adding none. A length of 0
    // writes * for bases and qualities.
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t" +
           std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + std::to_string(mpos1) + "\t" +
           std::to_string(tlen) + "\t" + (length ? std::string(static_cast<size_t>(length), 'A') : "*") + "\t" +
           (length ? quals : "*") + "\tRG:Z:rg1\n";
}

// A Picard-style list over `header` (from samtools dict) of 1-based
// inclusive "contig start end" items.
std::string intervalList(const std::string& header, const std::vector<std::string>& items)
{
    std::string out = header;
    int k = 0;
    for (const std::string& item : items) {
        // Items are written in the order given, sorted or not, and named iv0, iv1 and so on, all
        // on the forward strand.
        std::istringstream in(item);
        std::string c, s, e;
        in >> c >> s >> e;
        out += c + "\t" + s + "\t" + e + "\t+\tiv" + std::to_string(k++) + "\n";
    }
    return out;
}

TEST(HsLibrarySize, Estimates)
{
    // The estimate X solves unique = X * (1 - exp(-pairs / X)). For 100 pairs with 90 unique, 466
    // * (1 - exp(-100 / 466)) comes to 90.0.
    EXPECT_EQ(hsLibrarySize(100, 90), 466);
    EXPECT_EQ(hsLibrarySize(1000, 500), 627);
    // Without duplicates the equation has no finite solution, and without unique pairs there is
    // nothing to estimate; both cases answer 0.
    EXPECT_EQ(hsLibrarySize(500, 500), 0);
    EXPECT_EQ(hsLibrarySize(100, 0), 0);
    EXPECT_EQ(hsLibrarySize(0, 0), 0);
}

// The counters are filled by hand and the driver is skipped, so the arithmetic of finalize and the
// printed form are tested apart from the counting of reads.
TEST(HsMetricTables, NumbersAndLayout)
{
    HsMetricParam param;
    BaitDesign design;
    design.BAIT_SET = "panel";
    // Territories of 1 keep the ratios easy to follow: the design efficiency is 1 / 1, and the
    // mean bait coverage is ON_BAIT_BASES itself.
    design.BAIT_TERRITORY = 1;
    design.TARGET_TERRITORY = 1;
    TargetMap none;
    // HsMetric is handed addresses, so param, design and none are declared before m and outlive
    // it. One empty map serves for both map arguments.
    HsMetric m(&param, &design, &none, 0, &none, 0);
    m.TOTAL_READS = 4;
    m.PF_READS = 1;
    m.ON_BAIT_BASES = 1234567;
    // Pairs with duplicates but no fold-80 penalty (no target coverage):
    // every penalty of a positive library size is -1.
    m.selectedPairs = 100;
    // 100 pairs with 90 unique is the first case of HsLibrarySize, hence the 466 expected below.
    m.selectedUniquePairs = 90;
    // finalize has to follow the counters, since it derives the ratios and the library size from
    // them, and has to come before lines, which prints the results.
    m.finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    m.titles(titles);
    m.lines(lines);
    ASSERT_EQ(titles.size(), 2u);
    ASSERT_EQ(lines.size(), 2u);
    Table t{splitTabs(titles[0]), {splitTabs(lines[0][0])}};
    // splitTabs makes no cell after the final tab, so this is the true number of titles.
    EXPECT_EQ(t.header.size(), 50u);
    EXPECT_EQ(titles[0].back(), '\t');
    EXPECT_EQ(lines[0][0].back(), '\t');
    EXPECT_EQ(t.at("BAIT_SET"), "panel");
    // PF_READS over TOTAL_READS is 1 / 4.
    EXPECT_EQ(t.at("PCT_PF_READS"), "0.25");
    EXPECT_EQ(t.at("BAIT_DESIGN_EFFICIENCY"), "1");
    // Values are printed with six significant digits, so 1234567 loses its last one. Expected
    // values throughout these tests are written in that form.
    EXPECT_EQ(t.at("MEAN_BAIT_COVERAGE"), "1.23457e+06");
    EXPECT_EQ(t.at("HS_LIBRARY_SIZE"), "466");
    for (const char* p :
         {"HS_PENALTY_10X", "HS_PENALTY_20X", "HS_PENALTY_30X", "HS_PENALTY_40X", "HS_PENALTY_50X", "HS_PENALTY_100X"})
        EXPECT_EQ(t.at(p), "-1") << p;
    // Unlike the summary, the histogram has no tab at the end of its lines.
    EXPECT_EQ(titles[1], "coverage\tcount\tbaseq_count");
    // One line for each depth from 0 to 200, both ends included.
    ASSERT_EQ(lines[1].size(), 201u);
    EXPECT_EQ(lines[1][200], "200\t0\t0");
}

class HsRun : public testing::Test {
protected:
    // The driver with debugDump set in the child; standard error returned.
    RunResult runDumping(const std::vector<std::string>& args)
    {
        // The callback sets the variable in the child process, so it does not reach this process
        // or later runs. The dump arrives on standard error among the messages, and callers have
        // to pick out its lines.
        RunResult r;
        std::string errPath = d.path("dump.err");
        r.status = runDriverChild(args, errPath, [] { setenv("debugDump", "1", 1); });
        r.err = readWhole(errPath);
        return r;
    }

    // samtools dict of `ref`: the header of our lists.
    std::string dictOf(const std::string& ref)
    {
        int status = 0;
        std::string out = shell("samtools dict " + shellQuote(ref), &status);
        // EXPECT rather than ASSERT, because ASSERT leaves with a plain return and does not
        // compile in a function that returns a value.
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    ScratchDir d;
};

// The fixture's reads and a copy with duplicates marked are each held to a golden of their own.
// Each takes four comparisons, since no single tolerance fits all columns.
TEST_F(HsRun, MatchesPicard)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    int status = 0;
    std::string lists = d.path("lists");
    std::string markdup = d.path("markdup.bam");
    // The order of the samtools steps matters. fixmate needs mates side by side, hence collate
    // before it; its -m adds the mate scores that markdup reads; and markdup wants coordinate
    // order, hence the sort between them.
    std::string made =
        shell("/usr/bin/python3 " + shellQuote(metricsSource("make_hs_lists.py")) + " " +
                  shellQuote(f.dir + "/ref.dict") + " " + shellQuote(lists) + " && samtools collate -O -u " +
                  shellQuote(f.reads) + " | samtools fixmate -m -u - - | samtools sort -u - | samtools markdup -s " +
                  "--no-PG - " + shellQuote(markdup) + " 2>/dev/null && samtools index " + shellQuote(markdup),
              &status);
    ASSERT_EQ(status, 0) << made;
    // Counters and the ratios built from them: equal as printed. The
    // coverage values and the penalties: within 1 %. Picard cuts an
    // overlapping read by read bases where we cut by reference positions: a
    // deletion or insertion past the mate's start moves a few bases (5 of
    // 4.9 million here) between the overlap and the other exclusions.
    const std::string exact =
        "--only BAIT_SET,GENOME_SIZE,BAIT_TERRITORY,TARGET_TERRITORY,BAIT_DESIGN_EFFICIENCY,TOTAL_READS,PF_READS,"
        "PF_UNIQUE_READS,PCT_PF_READS,PCT_PF_UQ_READS,PF_UQ_READS_ALIGNED,PCT_PF_UQ_READS_ALIGNED,PF_BASES_ALIGNED,"
        "PF_UQ_BASES_ALIGNED,ON_BAIT_BASES,NEAR_BAIT_BASES,OFF_BAIT_BASES,ON_TARGET_BASES,PCT_SELECTED_BASES,"
        "PCT_OFF_BAIT,ON_BAIT_VS_SELECTED,MEAN_BAIT_COVERAGE,PCT_USABLE_BASES_ON_BAIT,PCT_USABLE_BASES_ON_TARGET,"
        "FOLD_ENRICHMENT,PCT_EXC_DUPE,PCT_EXC_MAPQ,HS_LIBRARY_SIZE,ZERO_CVG_TARGETS_PCT";
    // A few bases that fall under another exclusion shift the depths, and with them these ratios,
    // by a little, so equality as printed would be too strict.
    const std::string close =
        "--rtol 0.01 --only MEAN_TARGET_COVERAGE,FOLD_80_BASE_PENALTY,PCT_TARGET_BASES_1X,PCT_TARGET_BASES_2X,"
        "PCT_TARGET_BASES_10X,PCT_TARGET_BASES_20X,PCT_TARGET_BASES_30X,PCT_TARGET_BASES_40X,PCT_TARGET_BASES_50X,"
        "PCT_TARGET_BASES_100X,AT_DROPOUT,GC_DROPOUT,HS_PENALTY_10X,HS_PENALTY_20X,HS_PENALTY_30X,HS_PENALTY_40X,"
        "HS_PENALTY_50X,HS_PENALTY_100X";
    const std::string overlap = "--rtol 0.0001 --only PCT_EXC_OVERLAP";
    struct Case {
        std::string bam;
        const char* golden;
    } cases[] = {{f.reads, "hs.txt"}, {markdup, "hs_markdup.txt"}};
    for (const Case& c : cases) {
        std::string out = d.path("hs.txt");
        // Both cases write to the same path, so the comparisons of one must be done before the
        // next run starts.
        RunResult r =
            runDriver({"-t", "4", "-r", f.ref, "-i", c.bam, "--algo", "HsMetricAlgo", "--targets_list",
                       lists + "/targets.interval_list", "--baits_list", lists + "/baits.interval_list", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // An empty string means agreement; a failure shows the text that came back instead.
        EXPECT_EQ(compareWithGolden(c.golden, out, exact), "") << c.golden;
        EXPECT_EQ(compareWithGolden(c.golden, out, close), "") << c.golden;
        EXPECT_EQ(compareWithGolden(c.golden, out, overlap), "") << c.golden;
        // Base-quality and off-target exclusions are split differently, their
        // sum is the same (but for the overlap cut above).
        std::string sum = shell("/usr/bin/python3 " + shellQuote(metricsSource("compare_metrics.py")) + " " +
                                    shellQuote(metricsSource("golden/" + std::string(c.golden))) + " " +
                                    shellQuote(out) + " --rtol 0.0001 --sum PCT_EXC_BASEQ,PCT_EXC_OFF_TARGET",
                                &status);
        // Bases that move from one of the two exclusions to the other cancel in the sum, so a base
        // lost altogether still shows here.
        EXPECT_EQ(status, 0) << sum;
    }
}

// hs_model.py counts from the same BAM and lists on its own. Our side is rewritten from the two
// output tables and the debug dump into the model's text form, and the texts must be equal, order
// of lines included.
TEST_F(HsRun, CountsMatchTheModel)
{
    std::string ref = makeReference(d, {{"chr1", std::string(3000, 'A')}, {"chr2", std::string(1000, 'C')}});
    std::string header = dictOf(ref);
    // Targets chr1 [1000, 1150) (two abutting items), [1500, 1600), chr2
    // [200, 300); baits around them and one at chr1 [2000, 2100).
    writeWhole(d.path("targets.interval_list"),
               intervalList(header, {"chr1 1501 1600", "chr1 1001 1100", "chr1 1101 1150", "chr2 201 300"}));
    // The bait chr1:2001-2100 covers no target, so a base can be on a bait without being on a
    // target. The other baits reach past their targets on both sides for the same reason.
    writeWhole(d.path("baits.interval_list"),
               intervalList(header, {"chr1 971 1180", "chr1 1481 1620", "chr1 2001 2100", "chr2 151 350"}));
    // Flags are sums of SAM bits: 355 is 99 + 256 (secondary), 1123 is 99 + 1024 (duplicate), and
    // 133 is 1 + 4 + 128 (unmapped second mate). The p1 mates cover 1001-1050 and 1031-1080, an
    // overlap of 20 bases. cx spans 1081-1133 on the reference and so crosses from one abutting
    // target into the next at 1101.
    std::string sam =
        // Overlapping mates; mates starting together; a deletion ending at
        // the mate's start.
        samRecord("p1", 99, "chr1", 1001, 60, "50M", "=", 1031, 80, 50) +
        samRecord("p1", 147, "chr1", 1031, 60, "50M", "=", 1001, -80, 50) +
        samRecord("p2", 99, "chr1", 1511, 60, "40M", "=", 1511, 40, 40) +
        samRecord("p2", 147, "chr1", 1511, 60, "40M", "=", 1511, -40, 40) +
        samRecord("p3", 99, "chr1", 1051, 60, "20M5D30M", "=", 1076, 60, 50) +
        samRecord("p3", 147, "chr1", 1076, 60, "30M", "=", 1051, -60, 30) +
        // Secondary, supplementary, QC-failed, duplicates (one a selected
        // pair), MAPQ 19.
        samRecord("sec", 355, "chr1", 1011, 0, "30M", "=", 1041, 60, 30) +
        samRecord("sup", 2048, "chr1", 1021, 60, "30M", "*", 0, 0, 30) +
        samRecord("qcf", 512, "chr1", 1031, 60, "30M", "*", 0, 0, 30) +
        samRecord("dup", 1024, "chr1", 1041, 60, "30M", "*", 0, 0, 30) +
        samRecord("dpp", 1123, "chr1", 1061, 60, "30M", "=", 1091, 60, 30) +
        samRecord("dpp", 1171, "chr1", 1091, 60, "30M", "=", 1061, -60, 30) +
        samRecord("mq19", 0, "chr1", 1051, 19, "30M", "*", 0, 0, 30) +
        // Unmapped: placed beside its mate, and without coordinates.
        samRecord("mu", 73, "chr1", 1521, 60, "40M", "=", 1521, 0, 40) +
        samRecord("mu", 133, "chr1", 1521, 0, "*", "=", 1521, 0, 40) +
        samRecord("nc", 4, "*", 0, 0, "*", "*", 0, 0, 30) +
        // Ending 250 before the bait at 2000 (off) and 249 (near).
        samRecord("off", 0, "chr1", 1701, 60, "50M", "*", 0, 0, 50) +
        samRecord("near", 0, "chr1", 1702, 60, "50M", "*", 0, 0, 50) +
        // Clips, deletion and insertion over a target; base qualities 2.
        samRecord("cx", 0, "chr1", 1081, 60, "10S20M3D20M2I10M", "*", 0, 0, 62) +
        samRecord("q2", 0, "chr1", 1531, 60, "20M", "*", 0, 0, 20, std::string(20, '#')) +
        // Mates on two contigs; a read on chr2 across its target's start.
        samRecord("ch", 97, "chr1", 1101, 60, "40M", "chr2", 151, 0, 40) +
        samRecord("ch", 145, "chr2", 151, 60, "40M", "chr1", 1101, 0, 40) +
        samRecord("c2", 0, "chr2", 181, 60, "100M", "*", 0, 0, 100);
    std::string bam = makeBam(d, "hand", "chr1:3000,chr2:1000", sam);
    // Options come in pairs of name and value, and the loop that builds modelArgs relies on that.
    // The empty entry compares the defaults of both sides.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--clip_overlapping_reads", "false"},
        {"--min_base_qual", "0", "--min_map_qual", "0"},
        {"--coverage_cap", "30"},
        {"--min_base_qual", "30", "--clip_overlapping_reads", "TRUE"},
    };
    // The order matters: the lines are joined in this order and compared with the model's text as
    // a whole.
    const char* counters[] = {
        "TOTAL_READS",         "PF_READS",      "PF_UNIQUE_READS", "PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED",
        "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES",      "ON_TARGET_BASES",
        "PCT_EXC_DUPE",        "PCT_EXC_MAPQ",  "PCT_EXC_BASEQ",   "PCT_EXC_OVERLAP",     "PCT_EXC_OFF_TARGET"};
    for (const std::vector<std::string>& c : cases) {
        // Steps of 1000 bases walk chr1 in three pieces, so the totals have to be put together
        // from partial results.
        std::vector<std::string> args = {"--traverse_param",
                                         "1000/100",
                                         "-r",
                                         ref,
                                         "-i",
                                         bam,
                                         "--algo",
                                         "HsMetricAlgo",
                                         "--targets_list",
                                         d.path("targets.interval_list"),
                                         "--baits_list",
                                         d.path("baits.interval_list")};
        args.insert(args.end(), c.begin(), c.end());
        args.push_back(d.path("hs.txt"));
        RunResult r = runDumping(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = readWhole(d.path("hs.txt"));
        Table summary = tableOf(text, 0), histogram = tableOf(text, 1);
        std::string ours;
        for (const char* name : counters)
            ours += std::string(name) + "\t" + summary.at(name) + "\n";
        for (const std::vector<std::string>& row : histogram.rows) {
            // Rows without bases are left out, so the text lists just the qualities that occur. In
            // this column the row number is a base quality, not a depth.
            if (row.size() == 3 && row[2] != "0")
                ours += "baseq_count " + row[0] + "\t" + row[2] + "\n";
        }
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) {
            // Ordinary messages share standard error with the dump. Dump lines are known by their
            // contig name, so a contig added to this test must start with chr.
            if (line.compare(0, 3, "chr") == 0)
                ours += line + "\n";
        }
        std::string modelArgs;
        for (size_t k = 0; k + 1 < c.size(); k += 2) {
            // The last branch takes --coverage_cap without naming it, so a new option in cases
            // needs a branch of its own. TRUE is handed to the model in lower case.
            const std::string& o = c[k];
            std::string v = c[k + 1];
            if (o == "--clip_overlapping_reads")
                modelArgs += " --clip " + std::string(v == "TRUE" ? "true" : v);
            else if (o == "--min_base_qual")
                modelArgs += " --bq " + v;
            else if (o == "--min_map_qual")
                modelArgs += " --mq " + v;
            else
                modelArgs += " --cap " + v;
        }
        int status = 0;
        std::string model = shell("/usr/bin/python3 " + shellQuote(metricsSource("hs_model.py")) + " " +
                                      shellQuote(bam) + " " + shellQuote(d.path("targets.interval_list")) + " " +
                                      shellQuote(d.path("baits.interval_list")) + modelArgs,
                                  &status);
        ASSERT_EQ(status, 0) << model;
        EXPECT_EQ(ours, model) << testing::PrintToString(c);
    }
}

TEST_F(HsRun, DepthsSaturateThroughMerges)
{
    std::string ref = makeReference(d, {{"chr1", std::string(3000, 'G')}});
    writeWhole(d.path("t.interval_list"), intervalList(dictOf(ref), {"chr1 991 1010"}));
    // 20,000 reads over 1000-1001 (1-based) in the first shard of 1000
    // bases, 20,000 over 1001 in the second: base 1001 reaches 40,000 only
    // when the two shards merge; base 1000 is at 20,000.
    std::string sam;
    // The a reads cover 1000 and 1001, the b reads just 1001. Neither group alone passes 32767,
    // the largest signed 16-bit value, but their sum does, so the limit has to hold when partial
    // depths are added and not just while reads are counted.
    for (int k = 0; k < 20000; ++k) {
        sam += samRecord("a" + std::to_string(k), 0, "chr1", 1000, 60, "2M", "*", 0, 0, 2, "II");
        sam += samRecord("b" + std::to_string(k), 0, "chr1", 1001, 60, "1M", "*", 0, 0, 1, "I");
    }
    std::string bam = makeBam(d, "deep", "chr1:3000", sam);
    std::string expect, dump;
    // The run with one thread sets the expected text; more threads and an explicit step must not
    // change a byte of it.
    for (const std::vector<std::string>& v : std::vector<std::vector<std::string>>{
             {"-t", "1"}, {"-t", "2"}, {"-t", "8"}, {"-t", "8", "--traverse_param", "1000/100"}}) {
        std::vector<std::string> args = v;
        args.insert(args.end(), {"-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list",
                                 d.path("t.interval_list"), d.path("hs.txt")});
        RunResult r = runDumping(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = readWhole(d.path("hs.txt"));
        if (expect.empty()) {
            expect = text;
            dump = r.err;
        }
        EXPECT_EQ(text, expect) << testing::PrintToString(v);
    }
    // The number after the interval is the sum of its depths, taken after the limit was applied:
    // 20000 + 32767 = 52767, not 60000.
    EXPECT_NE(dump.find("chr1:991-1010:52767:0, 0, 0, 0, 0, 0, 0, 0, 0, 20000, 32767, 0, 0, 0, 0, 0, 0, 0, 0, 0\n"),
              std::string::npos)
        << dump;
    // The dump shows depths up to 32767, while the histogram folds them into its last row, 200.
    Table histogram = tableOf(expect, 1);
    EXPECT_EQ(histogram.at("count", 200), "2");  // both covered bases above the cap
    // The other 18 of the 20 target bases have no read and must still be counted, at depth 0.
    EXPECT_EQ(histogram.at("count", 0), "18");
}

// A read stored without qualities covers its bases but adds no depth: its
// bases are excluded by base quality, not counted as quality 255.
TEST_F(HsRun, ReadsWithoutQualitiesAddNoDepth)
{
    std::string ref = makeReference(d, {{"chr1", std::string(200, 'G')}});
    writeWhole(d.path("t.interval_list"), intervalList(dictOf(ref), {"chr1 41 60"}));
    // Both reads lie on the same 20 bases, one with quality 40 throughout and one with none
    // stored. Counting the second by mistake would double the first two figures below.
    std::string bam = makeBam(d, "noquals", "chr1:200",
                              samRecord("q", 0, "chr1", 41, 60, "20M", "*", 0, 0, 20, std::string(20, 'I')) +
                                  samRecord("n", 0, "chr1", 41, 60, "20M", "*", 0, 0, 20, "*"));
    RunResult r = runDriver({"-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list",
                             d.path("t.interval_list"), d.path("hs.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    Table t = tableOf(readWhole(d.path("hs.txt")), 0);
    EXPECT_EQ(t.at("ON_TARGET_BASES"), "20");
    EXPECT_EQ(t.at("MEAN_TARGET_COVERAGE"), "1");
    // The 20 bases of the second read are half of the 40 aligned bases.
    EXPECT_EQ(t.at("PCT_EXC_BASEQ"), "0.5");
}

TEST_F(HsRun, TargetsPastTheContigEndCountOnlyItsBases)
{
    // 10 bases of chr1:191-260 exist; the 60 past the end are no territory and no uncovered bases.
    std::string ref = makeReference(d, {{"chr1", std::string(200, 'G')}});
    // The second target is 70 bases long as written, of which 191 to 200 exist.
    writeWhole(d.path("t.interval_list"), intervalList(dictOf(ref), {"chr1 41 60", "chr1 191 260"}));
    // The reads cover the 30 existing bases once each. If the 60 past the end counted as well, the
    // territory would be 90 and the mean coverage 0.333333.
    std::string bam = makeBam(d, "end", "chr1:200",
                              samRecord("a", 0, "chr1", 41, 60, "20M", "*", 0, 0, 20, std::string(20, 'I')) +
                                  samRecord("b", 0, "chr1", 191, 60, "10M", "*", 0, 0, 10, std::string(10, 'I')));
    RunResult r = runDriver({"-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list",
                             d.path("t.interval_list"), d.path("hs.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The overrun gives a warning, not an error: the run goes on and exits with 0.
    EXPECT_NE(r.err.find("Warning: interval chr1:191-260 of " + d.path("t.interval_list") +
                         " runs past the end of the contig (length 200)"),
              std::string::npos)
        << r.err;
    Table t = tableOf(readWhole(d.path("hs.txt")), 0);
    EXPECT_EQ(t.at("TARGET_TERRITORY"), "30");
    // No bait list is given, so the targets serve as baits and the two territories agree.
    EXPECT_EQ(t.at("BAIT_TERRITORY"), "30");
    EXPECT_EQ(t.at("MEAN_TARGET_COVERAGE"), "1");
    EXPECT_EQ(t.at("PCT_TARGET_BASES_1X"), "1");
}

TEST_F(HsRun, DesignFromTheLists)
{
    // Three targets of 4 bases: ACGT (GC 0.5), AANN (0) and ccgg (1).
    std::string bases = std::string(100, 'T') + "ACGT" + std::string(96, 'T') + "AANN" + std::string(96, 'T') + "ccgg" +
                        std::string(96, 'T');
    std::string ref = makeReference(d, {{"chr1", bases}});
    // The lists take their @SQ lines from the reference itself, because a list whose contigs
    // differ from it is refused, as BadUse shows.
    std::string header = dictOf(ref);
    std::string targets = intervalList(header, {"chr1 101 104", "chr1 201 204", "chr1 301 304"});
    writeWhole(d.path("t.interval_list"), targets);
    // A list without @SQ lines can name no contig, so it holds no baits.
    writeWhole(d.path("nosq.interval_list"), "@HD\tVN:1.6\n");
    // The paths test how the bait set gets its name. capture.panel.interval_list loses its last
    // ending only. In run.1/baits the last dot stands in the directory name, and the expected name
    // is run, the part just before that dot.
    runCommand("mkdir -p " + shellQuote(d.path("designs")) + " " + shellQuote(d.path("run.1")));
    writeWhole(d.path("designs/capture.panel.interval_list"), targets);
    writeWhole(d.path("run.1/baits"), targets);
    // One read on each target in turn: the dropouts tell the buckets apart.
    struct Case {
        int readAt;  // 1-based start of a 4-base read
        // When one of the two lists is given alone, it serves as both targets and baits.
        std::vector<std::string> lists;
        // Expected cells are kept as text, exactly as printed. The bait list without contigs gives
        // 0 for the territory, the efficiency, the genome size and the enrichment, while the
        // dropouts still come from the targets.
        const char* baitSet;
        const char* baitTerritory;
        const char* efficiency;
        const char* genomeSize;
        // The share of bases on baits over the baits' share of the genome: 1 / (12 / 400) =
        // 33.3333.
        const char* foldEnrichment;
        // Each target is a third of the territory, and the one read gives its own target
        // everything, so each of the other two falls short by 33.3333. AT_DROPOUT adds the
        // shortfalls up to GC 0.5 and GC_DROPOUT those from 0.5 on, so the target at 0.5 counts in
        // both. The read at 201 leaves 33.3333 for AT and 33.3333 + 33.3333 = 66.6667 for GC.
        const char* atDropout;
        const char* gcDropout;
    } cases[] = {
        {101, {"--targets_list", d.path("t.interval_list")}, "t", "12", "1", "400", "33.3333", "33.3333", "33.3333"},
        {201,
         {"--baits_list", d.path("designs/capture.panel.interval_list")},
         "capture.panel",
         "12",
         "1",
         "400",
         "33.3333",
         "33.3333",
         "66.6667"},
        {301,
         {"--targets_list", d.path("t.interval_list"), "--baits_list", d.path("run.1/baits")},
         "run",
         "12",
         "1",
         "400",
         "33.3333",
         "66.6667",
         "33.3333"},
        {101,
         {"--targets_list", d.path("t.interval_list"), "--baits_list", d.path("nosq.interval_list")},
         "nosq",
         "0",
         "0",
         "0",
         "0",
         "33.3333",
         "33.3333"},
    };
    for (const Case& c : cases) {
        std::string bam =
            makeBam(d, "one", "chr1:400", samRecord("r", 0, "chr1", c.readAt, 60, "4M", "*", 0, 0, 4, "IIII"));
        std::vector<std::string> args = {"-r", ref, "-i", bam, "--algo", "HsMetricAlgo"};
        args.insert(args.end(), c.lists.begin(), c.lists.end());
        args.push_back(d.path("hs.txt"));
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Table t = tableOf(readWhole(d.path("hs.txt")), 0);
        EXPECT_EQ(t.at("BAIT_SET"), c.baitSet);
        EXPECT_EQ(t.at("BAIT_TERRITORY"), c.baitTerritory);
        EXPECT_EQ(t.at("BAIT_DESIGN_EFFICIENCY"), c.efficiency);
        EXPECT_EQ(t.at("GENOME_SIZE"), c.genomeSize);
        EXPECT_EQ(t.at("FOLD_ENRICHMENT"), c.foldEnrichment);
        EXPECT_EQ(t.at("AT_DROPOUT"), c.atDropout) << c.readAt;
        EXPECT_EQ(t.at("GC_DROPOUT"), c.gcDropout) << c.readAt;
        // Two of the three targets stay without a read wherever the read is placed.
        EXPECT_EQ(t.at("ZERO_CVG_TARGETS_PCT"), "0.666667");
    }
    // The largest cap the 16-bit rows allow: one row per depth up to it
    // (70000 used to be cut to its low 16 bits, 4464; it is refused now).
    std::string bam = makeBam(d, "one", "chr1:400", samRecord("r", 0, "chr1", 101, 60, "4M", "*", 0, 0, 4, "IIII"));
    RunResult r = runDriver({"-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list",
                             d.path("t.interval_list"), "--coverage_cap", "32767", d.path("hs.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    Table h = tableOf(readWhole(d.path("hs.txt")), 1);
    // Depths 0 to 32767, both included, make 32768 rows.
    EXPECT_EQ(h.rows.size(), 32768u);
    // The row number is a quality here: the four bases of the read carry I, which is 40.
    EXPECT_EQ(h.at("baseq_count", 40), "4");
}

TEST_F(HsRun, BadUse)
{
    std::string ref = makeReference(d, {{"chr1", std::string(400, 'A')}});
    std::string bam = makeBam(d, "one", "chr1:400", samRecord("r", 0, "chr1", 101, 60, "4M", "*", 0, 0, 4, "IIII"));
    std::string header = dictOf(ref);
    std::string good = d.path("t.interval_list");
    writeWhole(good, intervalList(header, {"chr1 101 104"}));
    // The interval is valid as BED, but the file has no header, and that is what the message must
    // name.
    writeWhole(d.path("x.bed"), "chr1\t100\t104\n");
    // The contig has the right name but a length of 500 where the reference has 400, so a match by
    // name alone would let this list through.
    writeWhole(d.path("other.interval_list"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:500\nchr1\t1\t10\t+\ta\n");
    std::vector<std::string> base = {"-r", ref, "-i", bam, "--algo", "HsMetricAlgo"};
    // Works on a copy of base, so the words of one entry do not carry over to the next.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> args = base;
        args.insert(args.end(), words.begin(), words.end());
        return args;
    };
    const std::string out = d.path("hs.txt");
    // coverage_cap fails in two ways: 9999999999 is called invalid as a number, while 40000, 70000
    // and -1 can be read and get the message with the limits. The last entry leaves out the
    // reference and so spells out its command instead of using with.
    expectFailures({
        {with({"--targets_list", good, "--clip_overlapping_reads", "yes", out}), 1,
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
        {with({out}), 1, "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {with({"--targets_list", d.path("none.interval_list"), out}), 1,
         "HsMetricAlgo: cannot open interval list file " + d.path("none.interval_list")},
        {with({"--targets_list", d.path("x.bed"), out}), 1,
         "HsMetricAlgo: invalid interval list file " + d.path("x.bed") + "\nit has no @HD header line"},
        {with({"--targets_list", good, "--baits_list", d.path("other.interval_list"), out}), 1,
         "HsMetricAlgo: the contig lists in baits list and reference file are not matched\nbaits list: " +
             d.path("other.interval_list") + "\n"},
        {with({"--targets_list", d.path("other.interval_list"), out}), 1,
         "HsMetricAlgo: the contig lists in target list and reference file are not matched\ntarget list: " +
             d.path("other.interval_list") + "\n"},
        {with({"--targets_list", good, "--bogus", "1", out}), 1, "HsMetricAlgo: invalid option ?"},
        // The histograms' rows are counted in 16 bits: 70000 was cut to
        // 4464 and 40000 to a negative cap.
        {with({"--targets_list", good, "--coverage_cap", "40000", out}), 1,
         "HsMetricAlgo: coverage_cap must be between 0 and 32767"},
        {with({"--targets_list", good, "--coverage_cap", "70000", out}), 1,
         "HsMetricAlgo: coverage_cap must be between 0 and 32767"},
        {with({"--targets_list", good, "--coverage_cap", "-1", out}), 1,
         "HsMetricAlgo: coverage_cap must be between 0 and 32767"},
        {with({"--targets_list", good, "--min_map_qual", "", out}), 1, "HsMetricAlgo: invalid min_map_qual "},
        // Qualities are 0 to 255: -1 counted every read without a word.
        {with({"--targets_list", good, "--min_map_qual", "-1", out}), 1, "HsMetricAlgo: invalid min_map_qual -1\n"},
        {with({"--targets_list", good, "--min_map_qual", "256", out}), 1, "HsMetricAlgo: invalid min_map_qual 256\n"},
        {with({"--targets_list", good, "--min_base_qual", "-1", out}), 1, "HsMetricAlgo: invalid min_base_qual -1\n"},
        {with({"--targets_list", good, "--coverage_cap", "9999999999", out}), 1,
         "HsMetricAlgo: invalid coverage_cap 9999999999"},
        {with({"--targets_list", good}), 1, "HsMetricAlgo: missing output file"},
        {with({"--targets_list", good, out, "extra"}), 1, "HsMetricAlgo: extra argument after output"},
        {with({"--targets_list", good, d.path("no/such/dir/hs.txt")}), 1,
         "Error: Failed to open file " + d.path("no/such/dir/hs.txt") + ", "},
        {{"-i", bam, "--algo", "HsMetricAlgo", "--targets_list", good, out}, 1, "HsMetricAlgo: missing reference"},
    });
    // The accepted spellings of the switch.
    for (const char* v : {"TRUE", "False"}) {
        // Capital letters are accepted in true and false, though yes is refused above. The whole
        // run must succeed, not just the reading of its options.
        RunResult r = runDriver(with({"--targets_list", good, "--clip_overlapping_reads", v, out}));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(HsRun, RealData)
{
    // The file names matter beyond finding the data: BAIT_SET is derived from baits.interval_list
    // and expected to be baits below.
    REQUIRE_KIT("ref.fa", "sample.bam", "targets.interval_list", "baits.interval_list");
    const std::string data = kitDir();
    RunResult r = runDriver({"-t", "4", "-r", data + "/ref.fa", "-i", data + "/sample.bam", "--algo", "HsMetricAlgo",
                             "--targets_list", data + "/targets.interval_list", "--baits_list",
                             data + "/baits.interval_list", d.path("hs.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    Table t = tableOf(readWhole(d.path("hs.txt")), 0);
    int status = 0;
    // The mask 0x900 leaves out secondary (0x100) and supplementary (0x800) records, so each read
    // is counted once, as TOTAL_READS must do.
    std::string reads = shell("samtools view -c -F 0x900 " + shellQuote(data + "/sample.bam"), &status);
    ASSERT_EQ(status, 0);
    // The text from shell still ends in the newline that samtools prints, so the cell is given one
    // too.
    EXPECT_EQ(t.at("TOTAL_READS") + "\n", reads);
    EXPECT_EQ(t.at("BAIT_SET"), "baits");
    EXPECT_GT(std::stod(t.at("MEAN_TARGET_COVERAGE")), 1.0);
}

}  // namespace
