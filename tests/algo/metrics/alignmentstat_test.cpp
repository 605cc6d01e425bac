// AlignmentStat: the adapter k-mers, the histogram median, the per-read
// rules on reads made in memory, and runs against Picard's golden and the
// model of the two columns whose rules differ from Picard's.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "algo/metrics/alignmentstat.h"
#include "algo/metrics/histogrammedian.h"
#include "metrictestkit.h"

namespace {

// Checks alignment metrics at three levels: the adapter and median helpers by direct calls, single
// metrics fed with reads made in memory, and whole driver runs compared as files. An in-memory
// test takes a metric from a builder, passes it reads with a reference window, finalizes it once
// and compares the printed cells. The typedef's column constants serve as indexes into those
// cells, so a test depends on the column order as well as on the values. The driver runs share one
// set of input files, and each writes to its own scratch directory.
typedef AlignmentSummaryMetric ASM;

// Packs a CIGAR operation as BAM stores it: the length above the low four bits, and in those the
// place of the letter in "MIDNSHP=X". So 10M is 10 * 16 + 0 = 160 and 2I is 2 * 16 + 1 = 33. The
// letter must be one of the nine, as find has no valid place for another.
uint32_t op(char letter, uint32_t length)
{
    return length << 4 | static_cast<uint32_t>(std::string("MIDNSHP=X").find(letter));
}

// Cells of the metric's one line, by column.
std::vector<std::string> cells(ReadMetrics& m)
{
    // The metric must have all its reads by now, since the lines are taken from its finalized
    // state. Callers that need several cells keep the returned vector instead of calling again.
    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.lines(lines);
    std::vector<std::string> out;
    // The plain builder's line has no category cell in front, so cell 0 is column 0 of the metric.
    // The tab that ends a line adds no empty cell, because getline finds nothing after it.
    std::istringstream in(lines.at(0).at(0));
    for (std::string c; std::getline(in, c, '\t');)
        out.push_back(c);
    return out;
}

TEST(AlignmentStatAdapters, KmersAndMatching)
{
    EXPECT_EQ(parseAdapterList(""), std::vector<std::string>());
    // The empty item between two commas is kept, while an empty text gives no items at all.
    EXPECT_EQ(parseAdapterList("AC,,GT"), (std::vector<std::string>{"AC", "", "GT"}));
    // A window with one N is kept, with its reverse complement keeping the
    // N; two Ns drop the window; a short adapter gives nothing.
    std::vector<std::string> k = buildAdapterKmers({"AAAAAAAAAAAAAAANN", "ACGT"});
    // The 17 bases hold two windows of 16. The first has fifteen A and one N and is kept; the
    // second has fourteen A and both Ns and is dropped.
    EXPECT_EQ(k, (std::vector<std::string>{"AAAAAAAAAAAAAAAN", "NTTTTTTTTTTTTTTT"}));
    EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
    // Eighteen bases give three windows of 16, at offsets 0, 1 and 2, and the reverse complement
    // of each is matched too.
    std::vector<std::string> kmers = buildAdapterKmers({"ACGTACGTACGTACGTAC"});
    struct Case {
        std::string read;
        bool match;
    } cases[] = {
        {"ACGTACGTACGTACGTTTTT", true},   // exact
        {"ACGTACGAACGTACGTTTTT", true},   // one difference
        {"ACGTACGAACGTACGATTTT", false},  // two
        {"ACGTACGTACGTACG", false},       // 15 bases never
        {"GTACGTACGTACGTACGT", true},     // a reverse complement
        {"acgtacgtacgtacgt", false},      // case counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesAdapter(kmers, c.read.data(), static_cast<int32>(c.read.size())), c.match) << c.read;
}

TEST(HistogramMedian, RanksAndTruncation)
{
    // The counts stand for the values 0, 0, 0, 2, whose two middle ones are both 0. With an even
    // number of values the result is the mean of the middle two, so 1 and 3 give 2.0 in the next
    // check.
    EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{{0, 3}, {2, 1}}), 0.0);
    EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{{1, 1}, {3, 1}}), 2.0);
    EXPECT_EQ(histogramMedian(std::map<int, int64_t>{}), 0.0);
    EXPECT_EQ(histogramMedian(std::map<int, int64_t>{{7, 1}}), 7.0);
    EXPECT_EQ(histogramMedian(std::map<int, int64_t>{{100, 1}, {102, 1}}), 101.0);
    // In a vector the index is the value and the element its count: 0, 1, 2 and 3 once each, so (1
    // + 2) / 2 = 1.5.
    EXPECT_EQ(histogramMedian(std::vector<int64_t>{1, 1, 1, 1}), 1.5);
    // Deviations 0.5, 0.5, 1.5, 1.5: the middle ones truncated to 0 and 1.
    EXPECT_EQ(histogramMedian(std::map<double, int64_t>{{0.5, 2}, {1.5, 2}}, true), 0.5);
    // Without the flag the middle values 0.5 and 1.5 stay whole and their mean is 1.0.
    EXPECT_EQ(histogramMedian(std::map<double, int64_t>{{0.5, 2}, {1.5, 2}}), 1.0);
    // A lone middle value is returned as it is even with the flag set; the truncation shows only
    // where two values are averaged.
    EXPECT_EQ(histogramMedian(std::map<double, int64_t>{{2.5, 1}}, true), 2.5);
}

class AlignmentSummary : public testing::Test {
protected:
    AlignmentSummaryMetricBuilder builder{parseAdapterList("ACGTACGTACGTACGTAC")};
    // The reference is all A, so an aligned C is a mismatch. This string must be declared before
    // ref, which takes a pointer to its characters while the fixture is being constructed.
    std::string refText = std::string(2000, 'A');
    RefWindow ref{refText.data(), 0, 2000};

    std::unique_ptr<ReadMetrics> fresh() { return std::unique_ptr<ReadMetrics>(builder.create()); }
};

TEST_F(AlignmentSummary, IndelsMismatchesAndCycles)
{
    std::unique_ptr<ReadMetrics> m = fresh();
    // 10M2I5M3D20M: two indel events over 35 aligned bases.
    std::string bases = std::string(10, 'A') + "CC" + std::string(25, 'A');
    // The two C bases lie in the insertion, so they are not compared with the reference and this
    // read has no mismatch. The 37 bases are 10 + 2 + 5 + 20; the deletion uses none.
    m->handleRead(*makeRead(0, 100, bases, std::vector<uint8_t>(37, 30),
                            {op('M', 10), op('I', 2), op('M', 5), op('D', 3), op('M', 20)}),
                  ref);
    // A reverse read: its first stored base is the last cycle.
    std::string mm = "C" + std::string(9, 'A');
    m->handleRead(*makeRead(0x10, 300, mm, std::vector<uint8_t>(10, 30)), ref);
    ASM& a = static_cast<ASM&>(*m);
    // Cycles count from 1, so cycle 10 needs at least 11 elements. The assertion stops the test
    // before the accesses below could run past the end.
    ASSERT_GT(a.badCycles.size(), 10u);
    EXPECT_EQ(a.badCycles[10], 1);
    EXPECT_EQ(a.badCycles[1], 0);
    std::vector<std::string> c = cells(*m);
    // The two reads align 35 + 10 = 45 bases. Two indel events over 45 give 0.044444 and one
    // mismatch over 45 gives 0.022222; the reads have 0 and 1 mismatches, so their median is 0.5.
    EXPECT_EQ(c[ASM::PF_ALIGNED_BASES], "45");
    EXPECT_EQ(c[ASM::PF_INDEL_RATE], "0.044444");
    EXPECT_EQ(c[ASM::PF_MISMATCH_RATE], "0.022222");
    EXPECT_EQ(c[ASM::PF_HQ_MEDIAN_MISMATCHES], "0.500000");
}

// Q20 bases are those whose stored quality reaches 20: a read stored
// without qualities has aligned bases but none of them is Q20.
TEST_F(AlignmentSummary, Q20BasesNeedStoredQualities)
{
    std::unique_ptr<ReadMetrics> m = fresh();
    const std::string bases(10, 'A');
    m->handleRead(*makeRead(0, 100, bases, std::vector<uint8_t>(10, 30)), ref);
    m->handleRead(*makeRead(0, 200, bases, {}), ref);
    // Quality 19 is one below the limit, so these ten bases count as aligned but not as Q20. Only
    // the first read adds to the Q20 column.
    m->handleRead(*makeRead(0, 300, bases, std::vector<uint8_t>(10, 19)), ref);
    std::vector<std::string> c = cells(*m);
    EXPECT_EQ(c[ASM::PF_HQ_ALIGNED_BASES], "30");
    EXPECT_EQ(c[ASM::PF_HQ_ALIGNED_Q20_BASES], "10");
}

TEST_F(AlignmentSummary, BadCycleThreshold)
{
    // 100 unmapped reads, `bad` of them with a no-call at cycle 1.
    for (int bad : {80, 79}) {
        std::unique_ptr<ReadMetrics> m = fresh();
        for (int r = 0; r < 100; ++r)
            m->handleRead(*makeRead(0x4, 0, r < bad ? "NAAAA" : "AAAAA", {30, 30, 30, 30, 30}), ref);
        // The limit is inclusive: 80 no-calls in 100 reads make the cycle bad and 79 do not. The
        // column gives the number of bad cycles, here only cycle 1, not the number of no-calls.
        EXPECT_EQ(cells(*m)[ASM::BAD_CYCLES], bad == 80 ? "1" : "0");
    }
}

TEST_F(AlignmentSummary, Chimeras)
{
    // The extras are the mapping quality, the mate position, the template length and the aux data.
    // Flag 0x61 is a forward first read with a reverse mate, so with the read at 100 and the mate
    // at 400 the pair faces inward, and each such case turns on one other property. Flag 0x41
    // lacks the mate-reverse bit, which puts both on the same strand.
    struct Case {
        uint16_t flag;
        ReadExtras extras;
        const char* pct;  // PCT_CHIMERAS
        const char* what;
    } cases[] = {
        {0x61, {60, 400, 100001, ""}, "1.000000", "|tlen| 100001"},
        {0x61, {60, 400, 100000, ""}, "0.000000", "|tlen| 100000"},
        // Signed: a mate 150 bases ahead of a read at 100 does not wrap.
        {0xa1, {60, 0, -150, ""}, "1.000000", "forward read near the contig start, mate ahead"},
        {0x41, {60, 400, 350, ""}, "1.000000", "same strand"},
        {0x61, {0, 400, 350, ""}, "0.000000", "MAPQ 0 without MQ: still a candidate"},
        {0x61, {0, 400, 350, auxInt("MQ", 60)}, "0.000000", "MAPQ 0 with MQ: no candidate"},
        {0x61, {60, 400, 350, auxText("SA", "chr2,5,+,10M,60,0;")}, "1.000000", "SA"},
        {0x0, {60, -1, 0, auxText("SA", "chr2,5,+,10M,60,0;")}, "1.000000", "unpaired with SA"},
        {0x0, {10, -1, 0, auxText("SA", "chr2,5,+,10M,60,0;")}, "0.000000", "unpaired below HQ"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadMetrics> m = fresh();
        m->handleRead(*makeRead(c.flag, 100, std::string(10, 'A'), std::vector<uint8_t>(10, 30), {}, c.extras), ref);
        EXPECT_EQ(cells(*m)[ASM::PCT_CHIMERAS], c.pct) << c.what;
        // A share of 0.000000 can mean a candidate that is not chimeric or no candidate at all.
        // The candidate count tells the two apart; a new case without a candidate must have its
        // text added to this condition.
        EXPECT_EQ(
            static_cast<ASM&>(*m).chimeraCandidates,
            std::string(c.what) == "MAPQ 0 with MQ: no candidate" || std::string(c.what) == "unpaired below HQ" ? 0 : 1)
            << c.what;
    }
}

TEST_F(AlignmentSummary, AdapterShare)
{
    std::string adapterRead = "ACGTACGTACGTACGTGG";
    std::unique_ptr<ReadMetrics> m = fresh();
    m->handleRead(*makeRead(0x4, 0, adapterRead, {}), ref);
    // Each k-mer of this adapter has four G among its 16 bases, so a run of G differs from it in
    // 12 places and cannot match. One adapter read out of two gives 0.5.
    m->handleRead(*makeRead(0x4, 0, std::string(18, 'G'), {}), ref);
    EXPECT_EQ(cells(*m)[ASM::PCT_ADAPTER], "0.500000");
    // No adapters at all.
    AlignmentSummaryMetricBuilder none(parseAdapterList(""));
    std::unique_ptr<ReadMetrics> n(none.create());
    n->handleRead(*makeRead(0x4, 0, adapterRead, {}), ref);
    EXPECT_EQ(cells(*n)[ASM::PCT_ADAPTER], "0.000000");
    // Every read QC-failed: 0 adapter reads over 0 passing reads.
    std::unique_ptr<ReadMetrics> q = fresh();
    // Flag 0x204 is unmapped and QC-failed. The adapter share is then 0 / 0 and is printed as the
    // platform prints that NaN, while the aligned share comes out as plain zero.
    q->handleRead(*makeRead(0x204, 0, adapterRead, {}), ref);
    std::vector<std::string> c = cells(*q);
    EXPECT_EQ(c[ASM::PCT_ADAPTER], "-nan");
    EXPECT_EQ(c[ASM::PCT_PF_READS_ALIGNED], "0.000000");
}

TEST_F(AlignmentSummary, CategoriesAndText)
{
    MultiCategroyAlignmentSummaryMetricBuilder multi(parseAdapterList(""));
    std::unique_ptr<ReadMetrics> empty(multi.create()), paired(multi.create());
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    empty->finalize();
    empty->titles(titles);
    empty->lines(lines);
    ASSERT_EQ(titles.size(), 1u);
    // The tab after the last title is counted too, so 22 tabs mean 22 titles, CATEGORY among them.
    EXPECT_EQ(std::count(titles[0].begin(), titles[0].end(), '\t'), 22);
    EXPECT_EQ(titles[0].substr(0, 21), "CATEGORY\tTOTAL_READS\t");
    EXPECT_EQ(titles[0].back(), '\t');
    std::string zeros = "UNPAIRED";
    // Builds the line expected of a metric without reads: ratios, means and medians print six
    // decimals and counts print as whole numbers. PCT_ADAPTER is 0.000000 here, unlike the NaN of
    // a metric that holds only QC-failed reads.
    for (int c = 0; c < ASM::COLUMN_COUNT; ++c)
        zeros += c == ASM::PCT_PF_READS || c == ASM::PCT_PF_READS_ALIGNED || c == ASM::PF_HQ_MEDIAN_MISMATCHES ||
                         c == ASM::PF_MISMATCH_RATE || c == ASM::PF_HQ_ERROR_RATE || c == ASM::PF_INDEL_RATE ||
                         c == ASM::MEAN_READ_LENGTH || c == ASM::PCT_READS_ALIGNED_IN_PAIRS ||
                         c == ASM::STRAND_BALANCE || c == ASM::PCT_CHIMERAS || c == ASM::PCT_ADAPTER
                     ? "\t0.000000"
                     : "\t0";
    EXPECT_EQ(lines, std::vector<std::vector<std::string>>{{zeros + "\t"}});

    // Paired reads only: three lines, no UNPAIRED; secondary and
    // supplementary records change nothing.
    paired->handleRead(*makeRead(0x63, 100, "AAAA", {30, 30, 30, 30}, {}, {60, 200, 104, ""}), ref);
    paired->handleRead(*makeRead(0x93, 200, "AAAA", {30, 30, 30, 30}, {}, {60, 100, -104, ""}), ref);
    // These two repeat the flags of the pair above with 0x100 (secondary) or 0x800 (supplementary)
    // added, so counting either would raise readCount above 2.
    paired->handleRead(*makeRead(0x163, 100, "AAAA", {30, 30, 30, 30}), ref);
    paired->handleRead(*makeRead(0x893, 100, "AAAA", {30, 30, 30, 30}), ref);
    EXPECT_EQ(paired->readCount(), 2);
    paired->finalize();
    // The vector still holds the UNPAIRED line of the empty metric; the checks below pass only if
    // lines replaces that content instead of adding to it.
    paired->lines(lines);
    ASSERT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[0][0].substr(0, 16), "FIRST_OF_PAIR\t1\t");
    EXPECT_EQ(lines[0][1].substr(0, 17), "SECOND_OF_PAIR\t1\t");
    EXPECT_EQ(lines[0][2].substr(0, 7), "PAIR\t2\t");
}

class AlignmentStatRun : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so inputs that could not be
    // prepared are reported once with their own error.
    void SetUp() override { ASSERT_EQ(MetricFixture::get().error, ""); }
    ScratchDir dir;
};

TEST_F(AlignmentStatRun, MatchesPicardAndTheModel)
{
    const MetricFixture& f = MetricFixture::get();
    std::string out = dir.path("aln.txt");
    RunResult r = runDriver({"-t", "4", "-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Picard takes MEAN_READ_LENGTH over passing reads only and counts a
    // reverse read whose mate starts on its last base as chimeric: those
    // two columns are checked against the model of our rules.
    EXPECT_EQ(compareWithGolden("alignment_summary.txt", out,
                                "--key CATEGORY --tol 5e-7 --ignore MEAN_READ_LENGTH,PCT_CHIMERAS"),
              "");
    int status = 0;
    // The && passes on a failure of either script through status. No column is ignored this time,
    // and the tolerance of 5e-7 is half a unit of the sixth decimal.
    std::string model =
        shell("/usr/bin/python3 " + shellQuote(metricsSource("alignment_model.py")) + " " + shellQuote(f.reads) +
                  " > " + shellQuote(dir.path("model.txt")) + " && /usr/bin/python3 " +
                  shellQuote(metricsSource("compare_metrics.py")) + " " + shellQuote(dir.path("model.txt")) + " " +
                  shellQuote(out) + " --key CATEGORY --tol 5e-7",
              &status);
    EXPECT_EQ(status, 0) << model;

    // Same bytes for any threads and steps, and beside the other metrics;
    // secondary and supplementary records change no byte.
    const std::string expect = readWhole(out);
    const std::vector<std::vector<std::string>> variants = {
        {"-t", "1"}, {"-t", "2"}, {"-t", "8", "--traverse_param", "1000/100"}};
    for (const auto& v : variants) {
        std::vector<std::string> args = v;
        args.insert(args.end(), {"-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat", dir.path("v.txt")});
        r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(dir.path("v.txt")), expect) << testing::PrintToString(v);
    }
    r = runDriver({"-t",
                   "8",
                   "-r",
                   f.ref,
                   "-i",
                   f.reads,
                   "--algo",
                   "QualityYield",
                   dir.path("qy.txt"),
                   "--algo",
                   "AlignmentStat",
                   dir.path("with.txt"),
                   "--algo",
                   "MeanQualityByCycle",
                   dir.path("mq.txt"),
                   "--algo",
                   "QualDistribution",
                   dir.path("qd.txt"),
                   "--algo",
                   "BaseDistributionByCycle",
                   dir.path("bd.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(dir.path("with.txt")), expect);
    std::string primary = dir.path("primary.bam");
    // The filter 0x900 is 0x100 + 0x800, so it drops secondary and supplementary records and keeps
    // the rest. The output must still equal the table of the full input byte for byte.
    std::string made = shell("samtools view -b -F 0x900 -o " + shellQuote(primary) + " " + shellQuote(f.reads) +
                                 " && samtools index " + shellQuote(primary),
                             &status);
    ASSERT_EQ(status, 0) << made;
    r = runDriver({"-r", f.ref, "-i", primary, "--algo", "AlignmentStat", dir.path("primary.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(dir.path("primary.txt")), expect);
}

TEST_F(AlignmentStatRun, BadUseAndReferenceFailure)
{
    const MetricFixture& f = MetricFixture::get();
    std::string out = dir.path("o.txt");
    // Each entry gives the arguments, the exit status and the expected error text.
    expectFailures({
        {{"-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat", "--nope", out}, 1, "AlignmentStat: invalid option ?"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat"}, 1, "AlignmentStat: missing output file"},
        {{"-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat", out, "x"},
         1,
         "AlignmentStat: extra argument after output"},
        {{"-i", f.reads, "--algo", "AlignmentStat", out}, 1, "AlignmentStat: missing reference\n"},
        {{"-r", f.ref, "--algo", "AlignmentStat", out}, 1, "AlignmentStat: missing bam input"},
    });
    // A FASTA cut short behind an intact index (its later contigs gone) is
    // refused as it opens, naming the contig: never an inflated mismatch
    // rate.
    std::string text = readWhole(f.ref);
    // The first two thirds of the text are kept while the copied index still lists every contig,
    // so index and sequence disagree.
    writeWhole(dir.path("cut.fa"), text.substr(0, text.size() * 2 / 3));
    writeWhole(dir.path("cut.fa.fai"), readWhole(f.ref + ".fai"));
    RunResult r = runDriver({"-r", dir.path("cut.fa"), "-i", f.reads, "--algo", "AlignmentStat", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid input file " + dir.path("cut.fa.fai") + "\ncontig chr"), std::string::npos) << r.err;
    // --adapter_seq "" leaves no adapters.
    r = runDriver({"-r", f.ref, "-i", f.reads, "--algo", "AlignmentStat", "--adapter_seq", "", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string table = readWhole(out);
    // The match spans the end of one line and the start of the next: the last cell before
    // SECOND_OF_PAIR must be 0.000000.
    EXPECT_NE(table.find("\t0.000000\t\nSECOND_OF_PAIR"), std::string::npos) << table;
}

}  // namespace
