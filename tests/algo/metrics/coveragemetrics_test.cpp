// CoverageMetrics: the bins, the RefSeq gene list, the depth of every locus
// against samtools depth, the count types on hand-made pairs, the per-locus
// text and its invariance, and bad use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "algo/metrics/coveragestats.h"
#include "algo/metrics/refseqgenelist.h"
#include "metrictestkit.h"

namespace {

// Builds the bins and hands back only their edges. A refused build fails the calling test with its
// problem text, yet the edges are still returned, because EXPECT_TRUE does not stop the function.
std::vector<int32> edgesOf(int32 low, int32 high, int32 count, bool log)
{
    HistogramBins b;
    std::string problem;
    EXPECT_TRUE(b.build(low, high, count, log, problem)) << problem;
    return b.edges;
}

TEST(HistogramBins, EdgesAndRefusals)
{
    // With 499 log bins between 1 and 500 every whole number from 0 to 500 is an edge, 501 in all,
    // so each depth in that range has a bin of its own.
    std::vector<int32> def = edgesOf(1, 500, 499, true);
    ASSERT_EQ(def.size(), 501u);
    for (int32 k = 0; k <= 500; ++k)
        EXPECT_EQ(def[static_cast<size_t>(k)], k);
    // A log step here is 1000^(1/20), about 1.41. Near the low end that would repeat whole
    // numbers, so the edges go up by one as far as 8 and only then spread out: 8, 12, 16, 23. The
    // last step runs straight from 501 to 1000, giving 22 edges.
    EXPECT_EQ(edgesOf(1, 1000, 20, true), (std::vector<int32>{0,  1,  2,  3,  4,  5,   6,   7,   8,   12,  16,
                                                              23, 32, 45, 64, 90, 126, 178, 251, 355, 501, 1000}));
    // On a linear scale the low bound 0 is itself the first edge and appears once, so 10 bins give
    // 11 edges.
    EXPECT_EQ(edgesOf(0, 100, 10, false), (std::vector<int32>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // Twenty bins over a range of 10 would need steps of a half. Edges are distinct whole numbers,
    // so the result has fewer bins than were asked for.
    std::vector<int32> narrow = edgesOf(0, 10, 20, false);
    EXPECT_EQ(narrow, (std::vector<int32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    HistogramBins b;
    std::string problem;
    ASSERT_TRUE(b.build(1, 1000, 20, true, problem));
    // A value falls in the bin of the last edge that is not above it: 9 lies between the edges 8
    // and 12, so it gets index 8, and 999 lies past 501, index 20. Values below the first edge go
    // to bin 0, and those past the last edge, 1000, to the open bin 21.
    EXPECT_EQ(b.binOf(-3), 0);
    EXPECT_EQ(b.binOf(9), 8);
    EXPECT_EQ(b.binOf(999), 20);
    EXPECT_EQ(b.binOf(5000), 21);
    // Each row breaks one rule: high must exceed low, low may not be negative, and the bin count
    // has both a lower and an upper bound. The problem text is the option's name and the refused
    // value, which CoverageMetrics prints after "invalid".
    struct Bad {
        int32 low, high, count;
        bool log;
        const char* problem;
    } bad[] = {
        {10, 10, 5, false, "histogram_high 10"},
        {-1, 10, 5, false, "histogram_low -1"},
        {1, 500, 0, true, "histogram_bin_count 0"},
        {0, 100000, 40000, false, "histogram_bin_count 40000"},
    };
    for (const Bad& c : bad) {
        // The same object was built with success above; here only the refusal and its text are
        // checked, not the edges left behind.
        EXPECT_FALSE(b.build(c.low, c.high, c.count, c.log, problem));
        EXPECT_EQ(problem, c.problem);
    }
}

TEST(RefSeqGeneList, LoadsAndQueries)
{
    // Every list is written to this folder first, as load takes a path.
    ScratchDir d;
    // Makes one line of exactly 16 tab-separated columns. Starts, ends and frames are passed as
    // raw text so that a case can leave out the trailing comma or give the wrong number of values;
    // the default frames suit two exons.
    auto line = [](const std::string& name, const std::string& contig, int txs, int txe, int cdss, int cdse,
                   const std::string& count, const std::string& starts, const std::string& ends,
                   const std::string& gene, const std::string& s1 = "cmpl", const std::string& s2 = "cmpl",
                   const std::string& frames = "0,0,") {
        return "0\t" + name + "\t" + contig + "\t+\t" + std::to_string(txs) + "\t" + std::to_string(txe) + "\t" +
               std::to_string(cdss) + "\t" + std::to_string(cdse) + "\t" + count + "\t" + starts + "\t" + ends +
               "\t0\t" + gene + "\t" + s1 + "\t" + s2 + "\t" + frames + "\n";
    };
    // Three transcripts of G1 on two contigs must become one gene. The line "nc" has an empty
    // coding range (10 to 10) and "unk" an unknown coding status, and neither G3 nor G4 is kept.
    // The lists of t4 lack the last comma in the frames, and the G5 line has two columns more than
    // needed; both load.
    std::string good = "# a comment\n" + line("t1", "chr1", 100, 1000, 150, 900, "2", "100,500,", "200,600,", "G1") +
                       line("t2", "chr1", 150, 800, 160, 700, "2", "150,700,", "180,800,", "G1") +
                       line("t3", "chr1", 50, 400, 50, 400, "1", "50,", "100,", "G2", "cmpl", "cmpl", "0,") +
                       line("nc", "chr1", 0, 5000, 10, 10, "1", "0,", "5000,", "G3", "cmpl", "cmpl", "0,") +
                       line("unk", "chr1", 0, 5000, 0, 10, "1", "0,", "5000,", "G4", "unk", "cmpl", "0,") +
                       line("t4", "chr2", 0, 300, 0, 300, "3", "1,5,9,", "2,6,10,", "G1", "incmpl", "cmpl", "0,2,1") +
                       "0\tx\tchr1\t+\t0\t9\t0\t9\t1\t0,\t9,\t0\tG5\tcmpl\tcmpl\t0,\textra\tcolumns\n";
    // Blank lines after the last transcript are allowed, unlike one before a transcript, which is
    // refused further down.
    writeWhole(d.path("good.txt"), good + "\n\n");
    RefSeqGeneList list;
    ASSERT_TRUE(list.load(d.path("good.txt")));
    // Genes are numbered in the order in which their names first appear: G1, G2, then G5.
    ASSERT_EQ(list.geneCount(), 3u);
    EXPECT_EQ(list.gene(0).name, "G1");
    EXPECT_EQ(list.gene(1).name, "G2");
    EXPECT_EQ(list.gene(2).name, "G5");
    std::vector<const RefSeqGene*> genes;
    // Joins the names found for the half-open, 0-based range [s, e). The vector is shared by all
    // calls, so geneIntervals has to replace its contents; leftovers would show up in the queries
    // that expect an empty answer.
    auto names = [&](const std::string& contig, int64 s, int64 e, bool multiple) {
        list.geneIntervals(contig, s, e, genes, multiple);
        std::string out;
        for (const RefSeqGene* g : genes)
            out += g->name + " ";
        return out;
    };
    EXPECT_EQ(names("chr1", 170, 220, false), "G1 ");  // exons of t1 and t2, one gene
    // With the last argument true a gene is listed once for each matching transcript, here t1 by
    // [100,200) and t2 by [150,180).
    EXPECT_EQ(names("chr1", 170, 220, true), "G1 G1 ");
    EXPECT_EQ(names("chr1", 300, 400, false), "");  // introns only
    EXPECT_EQ(names("chr1", 200, 500, false), "");  // [100,200) and [500,600) touch, do not overlap
    // Base 199 is the last one of t1's first exon, so moving the start back by one is enough for a
    // hit.
    EXPECT_EQ(names("chr1", 199, 500, false), "G1 ");
    // G5 starts at 0 and G2 at 50, both before G1 at 100, so sorting by position would give
    // another order.
    EXPECT_EQ(names("chr1", 0, 120, false), "G1 G2 G5 ");  // in file order
    // Contig names must match exactly: "1" does not stand for "chr1".
    EXPECT_EQ(names("1", 0, 120, false), "");
    // The range is the second exon of t4, [5,6), found under the same gene G1 on another contig.
    EXPECT_EQ(names("chr2", 5, 6, false), "G1 ");

    writeWhole(d.path("comments.txt"), "# only\n# comments\n");
    writeWhole(d.path("empty.txt"), "");
    // Blank lines at the end are no transcripts.
    writeWhole(d.path("blanks.txt"), "# only\n\n \n");
    // A list without transcripts loads with success and holds no genes; it is not an error.
    for (const char* f : {"comments.txt", "empty.txt", "blanks.txt"}) {
        RefSeqGeneList l;
        EXPECT_TRUE(l.load(d.path(f)));
        EXPECT_EQ(l.geneCount(), 0u);
    }
    // Each text has one fault: a blank line ahead of a transcript, a coding status in the wrong
    // case, fewer list values than exonCount, a negative exonCount, and exons that pass either end
    // of their transcript. The exon messages number exons and lines from 1 but print the
    // coordinates as the table has them.
    struct Bad {
        std::string text;
        std::string message;
    } bad[] = {
        {"\n" + line("a", "chr1", 0, 9, 0, 9, "1", "0,", "9,", "G"), "expecting at least 16 columns"},
        {line("a", "chr1", 0, 9, 0, 9, "1", "0,", "9,", "G", "Cmpl"), "Unknown cds stat descr at line"},
        {line("a", "chr1", 0, 9, 0, 9, "3", "1,5", "2,6", "G", "cmpl", "cmpl", "0,0,0"), "does not match exonCount"},
        {line("a", "chr1", 0, 9, 0, 9, "-1", "", "", "G"), "does not match exonCount"},
        // An exon outside its transcript is never met by a query.
        {line("a", "chr1", 100, 1000, 150, 900, "2", "50,500,", "200,600,", "G"),
         "Exon 1 (50-200) lies outside its transcript (100-1000) at line 1"},
        {line("a", "chr1", 100, 1000, 150, 900, "2", "100,500,", "200,1001,", "G"),
         "Exon 2 (500-1001) lies outside its transcript (100-1000) at line 1"},
    };
    for (const Bad& b : bad) {
        writeWhole(d.path("bad.txt"), b.text);
        RefSeqGeneList l;
        // The capture must be ended by GetCapturedStderr before the next round starts another one.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.load(d.path("bad.txt")));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(b.message), std::string::npos) << err;
    }
    // Lists longer than the count (past the trailing comma's empty piece)
    // are cut to it, with one warning for the lines so cut.
    RefSeqGeneList cut;
    // Lines a, c and d are the three that get cut. Line a has three exons for a count of 2, line c
    // only a third frame, and line d one exon for a count of 0. Line e has one value and a
    // trailing comma, whose empty piece does not count as a value, so it is left out of the
    // warning's total.
    writeWhole(d.path("long.txt"),
               line("a", "chr1", 0, 20, 0, 20, "2", "1,5,9,", "2,6,10,", "G", "cmpl", "cmpl", "0,0,0,") +
                   line("c", "chr1", 0, 20, 0, 20, "2", "1,15,", "2,16,", "H", "cmpl", "cmpl", "0,0,0") +
                   line("e", "chr1", 0, 20, 0, 20, "1", "3,", "4,", "H", "cmpl", "cmpl", "0,") +
                   line("d", "chr1", 0, 20, 0, 20, "0", "1,", "2,", "I", "cmpl", "cmpl", "0,"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cut.load(d.path("long.txt")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: RefSeq file " + d.path("long.txt") +
                  ": 3 lines (the first at line 1) list more exonStarts, exonEnds or exonFrames values than their "
                  "exonCount; the values past exonCount are left out\n");
    ASSERT_EQ(cut.geneCount(), 3u);
    auto cutNames = [&](int64 s, int64 e) {
        cut.geneIntervals("chr1", s, e, genes, false);
        std::string out;
        for (const RefSeqGene* g : genes)
            out += g->name + " ";
        return out;
    };
    EXPECT_EQ(cutNames(5, 6), "G ");
    EXPECT_EQ(cutNames(9, 10), "");  // a's third exon, past its count
    EXPECT_EQ(cutNames(15, 16), "H ");
    EXPECT_EQ(cutNames(1, 2), "G H ");  // d has no exon

    // A compressed list read as text failed as a line of too few columns;
    // the command said, run as printed, makes the table that loads, beside
    // it under a name no file had (the text it was made from is kept).
    const std::string name = d.path("it's a $(touch PWNED).txt");
    // The quote, the blanks and the $(...) in the name test that the printed command is quoted for
    // the shell.
    writeWhole(name, good);
    // The -k keeps the text file beside the .gz, so the plain name is taken and the suggested
    // output has to be the ".2.txt" one.
    runCommand("gzip -k -f " + shellQuote(name));
    RefSeqGeneList gz;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gz.load(name + ".gz"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string made = d.path("it's a $(touch PWNED).2.txt");
    const std::string command = "gunzip -c " + shellQuote(name + ".gz") + " > " + shellQuote(made);
    EXPECT_EQ(err, "RefSeq file " + name + ".gz is gzip-compressed: give the table as text (" + command +
                       ", then give " + shellQuote(made) + ")\n");
    // Other contents go into the original name, so that a command writing over it would be noticed
    // below.
    writeWhole(name, "mine\n");
    // Running inside the scratch folder means that an expanded $(touch PWNED) would leave its file
    // where the last check looks for it.
    runCommand("cd " + shellQuote(d.dir()) + " && " + command);
    EXPECT_TRUE(RefSeqGeneList().load(made));
    EXPECT_EQ(readWhole(name), "mine\n");
    EXPECT_NE(access(d.path("PWNED").c_str(), F_OK), 0);
}

// Generated reference, reads and targets, made once at the first get() and shared by the tests of
// this process, which therefore write their own files elsewhere. A constructor cannot end a test
// with ASSERT, so a failed script leaves its output in error for SetUp to report.
struct DepthFixture {
    ScratchDir dir;
    std::string error;
    static DepthFixture& get()
    {
        static DepthFixture f;
        return f;
    }
    std::string path(const std::string& n) const { return dir.path(n); }

private:
    DepthFixture()
    {
        int status = 0;
        std::string out = shell("/usr/bin/python3 " + shellQuote(metricsSource("make_depth_fixture.py")) + " " +
                                    shellQuote(dir.path("")),
                                &status);
        if (status != 0)
            error = out;
    }
};

// A failed ASSERT in SetUp keeps the test body from running on missing inputs. The folder d is new
// for each test, while the DepthFixture folder is shared.
class CoverageRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DepthFixture::get().error, ""); }
    ScratchDir d;
};

TEST_F(CoverageRun, DepthEqualsSamtoolsDepth)
{
    const DepthFixture& f = DepthFixture::get();
    // samtools depth -s also drops a mate's base where the other mate has a
    // deletion; the overlap rule is compared on reads without deletions,
    // where overlapping mates agree.
    int status = 0;
    std::string made;
    for (const char* s : {"s1", "s2"})
        made += shell("samtools view -b -e 'cigar !~ \"D\"' -o " + shellQuote(d.path(std::string(s) + ".bam")) + " " +
                          shellQuote(f.path(std::string(s) + ".bam")) + " && samtools index " +
                          shellQuote(d.path(std::string(s) + ".bam")),
                      &status);
    ASSERT_EQ(status, 0) << made;
    // Pairs our options with the samtools depth flags of the same meaning. In samtools -q is the
    // base quality and -Q the mapping quality; -J counts deletions, which both sides leave out by
    // default, and -s counts overlapping mates once, as count type 2 does.
    struct Case {
        std::vector<std::string> ours;
        std::string samtools;
        bool withoutDeletions;
    } cases[] = {
        {{}, "", false},
        {{"--include_del"}, "-J", false},
        {{"--min_base_qual", "20", "--min_map_qual", "30"}, "-q 20 -Q 30", false},
        {{"--count_type", "2"}, "-s", true},
    };
    for (const Case& c : cases) {
        std::string s1 = c.withoutDeletions ? d.path("s1.bam") : f.path("s1.bam");
        std::string s2 = c.withoutDeletions ? d.path("s2.bam") : f.path("s2.bam");
        std::vector<std::string> args = {"-t", "3", "-r",         f.path("ref.fa"),      "-i",     s1,
                                         "-i", s2,  "--interval", f.path("targets.bed"), "--algo", "CoverageMetrics"};
        args.insert(args.end(), c.ours.begin(), c.ours.end());
        // The output path is an argument without an option name and comes after the algorithm's
        // options.
        args.push_back(d.path("depth"));
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Ours as "chr pos total s1 s2" beside samtools' "chr pos s1 s2".
        std::string diff = shell("diff <(tail -n +2 " + shellQuote(d.path("depth")) +
                                     " | awk -F'\\t' '{split($1, l, \":\"); print l[1], l[2], $2, $4, $5}')" +
                                     " <(samtools depth -a " + c.samtools + " -b " + shellQuote(f.path("targets.bed")) +
                                     " " + shellQuote(s1) + " " + shellQuote(s2) +
                                     " | awk '{print $1, $2, $3 + $4, $3, $4}') > " + shellQuote(d.path("diff")),
                                 &status);
        EXPECT_EQ(status, 0) << testing::PrintToString(c.ours) << "\n"
                             << diff << readWhole(d.path("diff")).substr(0, 2000);
    }
    // This is the output of the last case; the options change the depths but not these columns, as
    // no base counts were asked for.
    std::string text = readWhole(d.path("depth"));
    EXPECT_EQ(text.substr(0, text.find('\n')), "Locus\tTotal_Depth\tsample_Average_Depth\tS1_Depth\tS2_Depth");
}

TEST_F(CoverageRun, TextOrderAndInvariance)
{
    const DepthFixture& f = DepthFixture::get();
    std::vector<std::string> base = {"-r", f.path("ref.fa"), "-i",         f.path("s1.bam"),
                                     "-i", f.path("s2.bam"), "--interval", f.path("targets.bed")};
    std::string expect;
    // The first variant, one thread, sets the text that the other thread counts and the other
    // traversal setting must reproduce byte for byte.
    const std::vector<std::vector<std::string>> variants = {
        {"-t", "1"}, {"-t", "2"}, {"-t", "8"}, {"-t", "8", "--traverse_param", "1000/100"}};
    for (const auto& v : variants) {
        std::vector<std::string> args = base;
        args.insert(args.end(), v.begin(), v.end());
        args.insert(args.end(),
                    {"--algo", "CoverageMetrics", "--print_base_counts", "--include_del", "--partition", "sample",
                     "--partition", "library,readgroup", "--partition", "library", d.path("depth")});
        RunResult r = runDriver(args);
        // readgroup does not combine with library.
        ASSERT_EQ(r.status, 1);
        // Takes out the four arguments just before the output path, "--partition
        // library,readgroup" and "--partition library", and puts two separate partitions in their
        // place. Both calls count from the end, so the output path must stay last.
        args.erase(args.end() - 5, args.end() - 1);
        args.insert(args.end() - 1, {"--partition", "library", "--partition", "readgroup"});
        r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = readWhole(d.path("depth"));
        if (expect.empty())
            expect = text;
        EXPECT_EQ(text, expect) << testing::PrintToString(v);
    }
    std::istringstream in(expect);
    std::string header, first;
    std::getline(in, header);
    std::getline(in, first);
    // The column order does not follow the options: library was given before readgroup but comes
    // after it. All averages come first, then the groups of each partition, with a depth and a
    // base-count column for each group.
    EXPECT_EQ(header, "Locus\tTotal_Depth\tsample_Average_Depth\treadgroup_Average_Depth\tlibrary_Average_Depth\t"
                      "S1_Depth\tS1_base_counts\tS2_Depth\tS2_base_counts\tS1_rg_a1_Depth\tS1_rg_a1_base_counts\t"
                      "S1_rg_a2_Depth\tS1_rg_a2_base_counts\tS2_rg_b1_Depth\tS2_rg_b1_base_counts\tS1_lb_libS1_Depth\t"
                      "S1_lb_libS1_base_counts\tS2_lb_libS2_Depth\tS2_lb_libS2_base_counts");
    // A base-count cell: five letters, each followed by a blank, then D.
    size_t cell = first.find("\tA:");
    ASSERT_NE(cell, std::string::npos) << first;
    // The variable cell is the position of the tab itself, so the text starts one later and stops
    // before the next tab. With tabs at 20 and 40 it is the 19 characters from 21 on.
    std::string counts = first.substr(cell + 1, first.find('\t', cell + 1) - cell - 1);
    EXPECT_NE(counts.find(" N:"), std::string::npos);
    EXPECT_NE(counts.find(" D:"), std::string::npos);
    // No part file is left beside the output.
    int status = 0;
    // When nothing matches, grep -c prints 0 but exits with 1, so the printed count is compared
    // and the status is not looked at.
    EXPECT_EQ(shell("ls " + shellQuote(d.path("")) + " | grep -c '^depth_'", &status), "0\n");

    // omit_base_output: an empty file, and no part is made.
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--algo", "CoverageMetrics", "--omit_base_output", d.path("none")});
    RunResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(d.path("none")), "");
}

TEST_F(CoverageRun, CountTypesOnHandMadePairs)
{
    ScratchDir h;
    // Every third base is a C, so that the reference is not one repeated letter. Reads are cut
    // from this string, and thus match it except where a base is changed on purpose.
    std::string bases(400, 'A');
    for (size_t k = 0; k < bases.size(); k += 3)
        bases[k] = 'C';
    std::string ref = makeReference(h, {{"chr1", bases}});
    std::string q(100, 'I');
    // Mates of 100 bases overlapping by 50 (positions 51-100 1-based), the
    // first of mapping quality 20, the second differing at position 61; a forward read with template
    // length 80; a read skipping 20 reference bases.
    std::string r1 = bases.substr(0, 100), r2 = bases.substr(50, 100);
    // Index 10 of the second mate is reference index 60, a multiple of 3 and so a C; it becomes an
    // A and is the one locus where the mates disagree.
    r2[10] = r2[10] == 'A' ? 'G' : 'A';
    // The pair p covers indexes 0-99 and 50-149. Read s covers 200-299 but claims a template of
    // 80, and its mate is not in the file. Read n takes its 80 bases from 300-339 and 360-399,
    // leaving out the 20 that its N operation skips.
    std::string sam = "p\t99\tchr1\t1\t20\t100M\t=\t51\t150\t" + r1 + "\t" + q + "\tRG:Z:rg1\n" +
                      "p\t147\tchr1\t51\t60\t100M\t=\t1\t-150\t" + r2 + "\t" + q + "\tRG:Z:rg1\n" +
                      "s\t99\tchr1\t201\t60\t100M\t=\t251\t80\t" + bases.substr(200, 100) + "\t" + q + "\tRG:Z:rg1\n" +
                      "n\t0\tchr1\t301\t60\t40M20N40M\t*\t0\t0\t" + bases.substr(300, 40) + bases.substr(360, 40) +
                      "\t" + q.substr(0, 80) + "\tRG:Z:rg1\n";
    std::string bam = makeBam(h, "pairs", "chr1:400", sam);
    // Runs the tool once and returns the total depth of each locus in file order. No interval is
    // given and loci without reads are printed, so the index in the result is the 0-based
    // position. Each run writes over the same file, which is read before the next one starts.
    auto depths = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"-r", ref, "-i", bam, "--algo", "CoverageMetrics"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(h.path("depth"));
        RunResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<int> out;
        std::istringstream in(readWhole(h.path("depth")));
        std::string l;
        std::getline(in, l);
        while (std::getline(in, l)) {
            std::istringstream c(l);
            std::string locus, total;
            c >> locus >> total;
            out.push_back(std::stoi(total));
        }
        return out;
    };
    std::vector<int> t0 = depths({}), t1 = depths({"--count_type", "1"}), t2 = depths({"--count_type", "2"}),
                     low = depths({"--count_type", "1", "--min_map_qual", "30"});
    ASSERT_EQ(t0.size(), 400u);
    EXPECT_EQ(t0[0], 1);
    // Index 55 lies in the overlap: type 0 counts both mates, types 1 and 2 count the pair once.
    EXPECT_EQ(t0[55], 2);
    EXPECT_EQ(t1[55], 1);
    EXPECT_EQ(t2[55], 1);
    EXPECT_EQ(t2[60], 0);  // the mates disagree: neither counts
    // Type 1 does not compare the bases of the two mates, so the disagreement costs it nothing.
    EXPECT_EQ(t1[60], 1);
    // Type 1 with the first mate below the bound: nothing over the overlap,
    // the second mate's other bases still count.
    EXPECT_EQ(low[10], 0);
    // The second mate has quality 60 and would pass the bound of 30, but it does not step in for
    // the first one, of quality 20, inside the overlap. At index 120 there is no overlap and it
    // counts.
    EXPECT_EQ(low[55], 0);
    EXPECT_EQ(low[120], 1);
    // Template length 80 on a forward read: its first 80 loci only.
    EXPECT_EQ(t0[279], 1);
    // The read starts at index 200, so its 80 loci end at 279 although its alignment goes on to
    // 299.
    EXPECT_EQ(t0[280], 0);
    // The skipped region covers nothing.
    EXPECT_EQ(t0[339], 1);
    EXPECT_EQ(t0[340], 0);
    EXPECT_EQ(t0[359], 0);
    EXPECT_EQ(t0[360], 1);
}

TEST_F(CoverageRun, BadUse)
{
    const DepthFixture& f = DepthFixture::get();
    std::vector<std::string> base = {"-r", f.path("ref.fa"), "-i", f.path("s1.bam"), "--algo", "CoverageMetrics"};
    // Appends to a copy of the base command, so the extra arguments belong to CoverageMetrics.
    // Options that must stand before --algo, such as --shard and --temp_dir, need the whole
    // command written out.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    std::string out = d.path("depth");
    // The blank first line is followed by more text, so it counts as a line of too few columns and
    // not as a blank end.
    writeWhole(d.path("bad_genes.txt"), "\nx\n");
    // Each entry holds the arguments, the exit status and the expected message, which is matched
    // as the program spells it. Bad options and outputs that cannot be opened end with 1. The
    // sharded mode ends with 255, and so does /dev/full, which opens normally and fails only when
    // data is written.
    expectFailures({
        {with({"--nope", out}), 1, "CoverageMetrics: unknown option\n"},
        {with({"--partition", "readgroup,sample", out}), 1,
         "CoverageMetrics: unsupported partition readgroup,sample, readdgroup cannot combine with the others"},
        {with({"--partition", "sample,foo", out}), 1, "CoverageMetrics: unknown partition sample,foo"},
        {with({"--partition", "sample,,library", out}), 1, "CoverageMetrics: unknown partition sample,,library"},
        {with({"--min_base_qual", "Q20", out}), 1, "CoverageMetrics: invalid min_base_qual Q20"},
        {with({"--cov_thresh", "10,20", out}), 1, "CoverageMetrics: invalid cov_thresh 10,20"},
        {with({"--histogram_scale", "cubic", out}), 1, "CoverageMetrics: unknown histogram_scale cubic"},
        {with({"--count_type", "3", out}), 1, "CoverageMetrics: invalid count_type 3 (0, 1 or 2)"},
        {with({"--count_type", "-1", out}), 1, "CoverageMetrics: invalid count_type -1 (0, 1 or 2)"},
        {with({"--histogram_high", "1", out}), 1, "CoverageMetrics: invalid histogram_high 1"},
        {with({"--histogram_bin_count", "0", out}), 1, "CoverageMetrics: invalid histogram_bin_count 0"},
        {with({"--gene_list", d.path("bad_genes.txt"), out}), 1,
         "16 columns\nCoverageMetrics: failed to load " + d.path("bad_genes.txt")},
        {with({}), 1, "CoverageMetrics: missing output file"},
        {with({"/nonexistent/depth"}), 1, "Error: Failed to open file /nonexistent/depth, No such file"},
        {{"-r", f.path("ref.fa"), "-i", f.path("s1.bam"), "--temp_dir", "/nonexistent", "--algo", "CoverageMetrics",
          out},
         1,
         "Failed to create temporary directory"},
        {{"-r", f.path("ref.fa"), "-i", f.path("s1.bam"), "--shard", "chr1:1-100", "--algo", "CoverageMetrics", out},
         255,
         "Algo CoverageMetrics does not support sharded traversal mode"},
        {with({"/dev/full"}), 255, "/dev/full: No space left on device"},
    });
}

}  // namespace
