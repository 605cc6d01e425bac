#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/kit.h"
#include "e2e/dedupfixture.h"

// "LocusCollector" run as a user runs it, on the committed slice and on the
// hand-made edge BAM: its score-info lines against the pysam model, the file
// read back by tabix and bcftools, the same lines whatever the threads,
// shards and steps, and the failures a user meets.

namespace {

// The lines in the order the file must hold them: contig order, then POS.
std::vector<std::string> fileOrder(const std::string& text, const std::vector<std::string>& contigs)
{
    std::vector<std::string> l = lines(text);
    std::stable_sort(l.begin(), l.end(), [&](const std::string& a, const std::string& b) {
        size_t ca = std::find(contigs.begin(), contigs.end(), field(a, 0)) - contigs.begin();
        size_t cb = std::find(contigs.begin(), contigs.end(), field(b, 0)) - contigs.begin();
        if (ca != cb)
            return ca < cb;
        return atol(field(a, 1).c_str()) < atol(field(b, 1).c_str());
    });
    return l;
}

TEST(LocusCollectorRun, LinesEqualTheModel)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    const struct Case {
        std::string input;
        std::string options;
        int fixMate;
        std::vector<std::string> contigs;
    } cases[] = {
        {f.slice, "", 0, {"chr1", "chr2", "chr3"}},
        {f.edges, "", 0, {"chrA", "chrB"}},
        {f.edges, "--fixmate", 1, {"chrA", "chrB"}},
        {f.edges, "--fun fixmate", 1, {"chrA", "chrB"}},
        {f.slice, "--fun fixmate --pair_start_dist_thr 400", 1, {"chr1", "chr2", "chr3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.options);
        std::string out = d.path("score.txt.gz");
        DriverRun r = driver("-t 8 -i " + quote(c.input) + " --algo LocusCollector --score_info_reduce 0 " + c.options +
                             " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        size_t thr = c.options.find("dist_thr");
        std::string threshold = thr == std::string::npos ? "600" : c.options.substr(thr + 9);
        std::string got = scoreLines(out);
        EXPECT_SAME_LINES(sortedLines(got), lines(dedupModel("scoreinfo " + quote(c.input) + " " + threshold + " " +
                                                             std::to_string(c.fixMate))));
        EXPECT_SAME_LINES(lines(got), fileOrder(got, c.contigs));
    }
}

// The slice run by a user with defaults: a header bcftools reads, an index
// tabix reads, and every line found by region queries as awk finds it.
TEST(LocusCollectorRun, FileIsSortedIndexedAndQueryable)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string out = d.path("sc.txt.gz");
    DriverRun r = driver("-t 8 -i " + quote(f.slice) + " --algo LocusCollector --score_info_reduce 0 " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shell("tabix -l " + quote(out)), "chr1\nchr2\nchr3\n");
    // bcftools keeps the lines naming the inputs and the spans covered.
    EXPECT_NE(shell("bcftools view -h " + quote(out)).find("\n##tarvesim_score_regions=all\n"), std::string::npos);
    EXPECT_EQ(shell("bcftools view -h " + quote(out) + " | grep -v '^##bcftools\\|^##tarvesim'"),
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
              "##contig=<ID=chr1,length=12000,assembly=unknown>\n"
              "##contig=<ID=chr2,length=12000,assembly=unknown>\n"
              "##contig=<ID=chr3,length=8000,assembly=unknown>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    std::string all = shell("zcat " + quote(out) + " | grep -v '^#'");
    ASSERT_GT(lines(all).size(), 40u);
    // 500 region queries: tabix through the index answers each (all in one
    // run, which prints the answers query after query) with the lines a
    // scan of the whole file finds.
    std::vector<std::string> allLines = lines(all);
    std::mt19937 rng(7);
    const char* contigs[] = {"chr1", "chr2", "chr3"};
    std::string queries, viaScan;
    for (int i = 0; i < 500; ++i) {
        const char* c = contigs[rng() % 3];
        unsigned a = 1 + rng() % 12000, b = a + rng() % 3000;
        queries += " " + std::string(c) + ":" + std::to_string(a) + "-" + std::to_string(b);
        for (const std::string& l : allLines) {
            long pos = atol(field(l, 1).c_str());
            if (field(l, 0) == c && pos >= a && pos <= b)
                viaScan += l + "\n";
        }
    }
    std::string viaIndex = shell("tabix " + quote(out) + queries);
    EXPECT_EQ(viaIndex, viaScan);
}

// Threads, shard and step lengths, and shard runs joined: the same lines
// (field 5 aside where the batches differ), and no temporary file left.
TEST(LocusCollectorRun, SameLinesWhateverTheSeams)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    auto run = [&](const std::string& name, const std::string& options) {
        std::string out = d.path(name);
        DriverRun r = driver(options + " --temp_dir " + quote(d.path("")) + " -i " + quote(f.slice) +
                             " --algo LocusCollector --score_info_reduce 0 " + quote(out));
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    };
    std::string one = run("t1.txt.gz", "-t 1");
    std::string eight = run("t8.txt.gz", "-t 8");
    EXPECT_EQ(shell("zcat " + quote(one)), shell("zcat " + quote(eight)));
    std::string reference = scoreLines(one);
    for (const char* param : {"100000/1000", "1000000/100", "3000/250", "2500/2500"}) {
        SCOPED_TRACE(param);
        EXPECT_EQ(scoreLines(run("p.txt.gz", std::string("-t 4 --traverse_param ") + param)), reference);
    }
    std::string a = run("a.txt.gz", "-t 2 --traverse_param 3000/500 --shard chr1:1-6000 --shard chr2");
    std::string b = run("b.txt.gz", "-t 2 --traverse_param 3000/500 --shard chr1:6001-12000 --shard chr3");
    EXPECT_SAME_LINES(sortedLines(scoreLines(a) + scoreLines(b)), sortedLines(reference));
    EXPECT_EQ(shell("find " + quote(d.path("")) + " -mindepth 1 ! -name '*.txt.gz' ! -name '*.tbi' ! -name '*.txt'"),
              "");
}

TEST(LocusCollectorRun, ReductionKeepsReadsWithPartners)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    std::string full = d.path("full.txt.gz"), reduced = d.path("reduced.txt.gz");
    ASSERT_EQ(driver("-i " + quote(f.slice) + " --algo LocusCollector --score_info_reduce 0 " + quote(full)).status, 0);
    ASSERT_EQ(driver("-i " + quote(f.slice) + " --algo LocusCollector " + quote(reduced)).status, 0);
    std::vector<std::string> all = lines(scoreLines(full)), kept = lines(scoreLines(reduced));
    // Every kept line is a full line, and shares its 5' position and strand
    // bits with another read of the same mate contig.
    EXPECT_LT(kept.size(), all.size());
    EXPECT_GT(kept.size(), 0u);
    for (const std::string& k : kept)
        EXPECT_NE(std::find(all.begin(), all.end(), k), all.end()) << k;
    // The edges hold no two far reads with one 5' position: nothing is kept.
    std::string edges = d.path("edges.txt.gz");
    ASSERT_EQ(driver("-i " + quote(f.edges) + " --algo LocusCollector " + quote(edges)).status, 0);
    EXPECT_EQ(scoreLines(edges), "");
}

TEST(LocusCollectorRun, HelpAndFailures)
{
    DedupFixture& f = DedupFixture::get();
    ScratchDir d;
    DriverRun help = driver("-h --algo LocusCollector");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.err.find("Usage for LocusCollector:\n  driver -i input.bam [driver_options] \\\n         --algo "
                            "LocusCollector --fun score_info [algo_options] score.txt[.gz]\n\nOptions for "
                            "LocusCollector:\n      --fun             Function (default: score_info)\n"),
              std::string::npos)
        << help.err;
    EXPECT_EQ(help.err.find("--readahead"), std::string::npos) << help.err;

    writeWhole(d.path("list.bed"), "chr1\t0\t100\n");
    const std::string in = "-i " + quote(f.slice);
    const std::string out = quote(d.path("o.txt.gz"));
    const struct Case {
        std::string words;
        int status;
        std::string message;
    } cases[] = {
        {in + " --interval " + quote(d.path("list.bed")) + " --algo LocusCollector " + out, 1,
         "LocusCollector: interval not supported."},
        {in + " --algo LocusCollector --fun dedup " + out, 1, "LocusCollector: unknown function dedup"},
        // Read up to its first other character, "6OO" was 6: far pairs
        // written for mates 6 bases away.
        {in + " --algo LocusCollector --pair_start_dist_thr 6OO " + out, 1,
         "LocusCollector: invalid pair_start_dist_thr 6OO"},
        {in + " --algo LocusCollector", 1, "LocusCollector: missing output file"},
        {in + " --algo LocusCollector " + out + " extra.txt", 1, "LocusCollector: extra argument after output"},
        {"--algo LocusCollector " + out, 1, "LocusCollector: missing bam input"},
        {in + " --algo LocusCollector --score_info_reduc 0 --no_such 1 " + out, 1, "LocusCollector: unknown option"},
        {in + " --algo LocusCollector " + quote(d.path("missing/o.txt.gz")), 1,
         "Error: Failed to open file " + d.path("missing/o.txt.gz") + ", No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(shell("ls " + quote(d.path(""))), "list.bed\n");
    }

    // A run whose reads hold no far pair writes the header alone.
    std::string near = d.path("near.bam");
    shell("samtools view -b -o " + quote(near) + " " + quote(f.edges) + " chrA:1000-1700 && samtools index " +
          quote(near));
    std::string empty = d.path("empty.txt");
    DriverRun r = driver("-i " + quote(near) + " --algo LocusCollector --score_info_reduce 0 " + quote(empty));
    ASSERT_EQ(r.status, 0) << r.err;
    // The header names the inputs and the spans covered, for Dedup's check.
    EXPECT_EQ(readWhole(empty), "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=100000,assembly=unknown>\n"
                                "##contig=<ID=chrB,length=100000,assembly=unknown>\n"
                                "##tarvesim_score_inputs=reads=2;read_groups=g1\n"
                                "##tarvesim_score_regions=all\n"
                                "##tarvesim_score_records=0\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
}

// The bench kit's small sample, as a new user would run it.
TEST(LocusCollectorRun, BenchSampleEqualsTheModel)
{
    REQUIRE_KIT("sample.bam");
    std::string sample = kitPath("sample.bam");
    ScratchDir d;
    std::string out = d.path("sc.txt.gz");
    DriverRun r = driver("-t 8 -i " + quote(sample) + " --algo LocusCollector --score_info_reduce 0 " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_SAME_LINES(sortedLines(scoreLines(out)), lines(dedupModel("scoreinfo " + quote(sample) + " 600 0")));
}

}  // namespace
