// SequenceArtifactMetricsAlgo: Picard's goldens on the shared fixture (with
// and without a SNP-only dbSNP), all six tables byte-equal with an
// independent model for context sizes 0 to 2 over crafted reads, the
// number formats, libraries and samples, thread and step invariance, and
// bad use.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "common/kit.h"
#include "algo/metrics/sequenceartifact.h"
#include "metrictestkit.h"

namespace {

// These are the suffixes after "PREFIX.", so the prefix "art" gives art.oxog_metrics. The tests
// loop over this list, so a table taken out of it would no longer be compared with the model.
const char* const tables[6] = {"pre_adapter_detail_metrics", "pre_adapter_summary_metrics", "bait_bias_detail_metrics",
                               "bait_bias_summary_metrics",  "error_summary_metrics",       "oxog_metrics"};

// A sorted, indexed BAM of `records` under `header` (the @SQ and @RG lines).
std::string bamOf(const ScratchDir& d, const std::string& name, const std::string& header, const std::string& records)
{
    // Records may be passed in any order although the header claims coordinate order: samtools
    // sort establishes it, and the index needs it. --no-PG keeps the sort command out of the BAM
    // header.
    writeWhole(d.path(name + ".sam"), "@HD\tVN:1.6\tSO:coordinate\n" + header + records);
    std::string bam = d.path(name + ".bam");
    int status = 0;
    std::string out = shell("samtools sort --no-PG -o " + shellQuote(bam) + " " + shellQuote(d.path(name + ".sam")) +
                                " && samtools index " + shellQuote(bam),
                            &status);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the path is still returned.
    EXPECT_EQ(status, 0) << out;
    return bam;
}

std::string sam(const std::string& name, int flag, const std::string& contig, int pos1, int mapq,
                const std::string& cigar, int tlen, const std::string& seq, const std::string& rg,
                std::string quals = "")
{
    // Without given qualities each base gets quality 40, 'I' being 73-33. To store a read without
    // qualities the caller passes "*", SAM's mark for a missing field, as EmptyRun does.
    if (quals.empty())
        quals.assign(seq.size(), 'I');
    // The mate fields hold "=" and the read's own position. No mate record is written to go with
    // them: the tests steer the pair filters through the flag and the insert size.
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t" +
           std::to_string(mapq) + "\t" + cigar + "\t=\t" + std::to_string(pos1) + "\t" + std::to_string(tlen) + "\t" +
           seq + "\t" + quals + "\tRG:Z:" + rg + "\n";
}

TEST(ArtifactFormats, RatesAndScores)
{
    EXPECT_EQ(formatRate6(0.000123456), "0.000123");
    EXPECT_EQ(formatRate6(1e-10), "0.000000");
    EXPECT_EQ(formatRate6(0.5), "0.500000");
    // With no counts the rate is the floor, 1e-10, and -10*log10(1e-10) = 100. An empty context
    // thus gets score 100 instead of a division by zero.
    ArtifactCounts none;
    none.computeRates();
    EXPECT_EQ(none.preScore, 100);
    EXPECT_EQ(none.baitScore, 100);
    ArtifactCounts c;
    c.proAlt = 3;
    c.proRef = 97;
    c.conRef = 100;
    c.fwdAlt = 1;
    c.fwdRef = 9;
    c.revRef = 10;
    c.computeRates();
    // The rate is (3 - 0) / (3 + 97 + 0 + 100) = 0.015, alternatives of pro less those of con over
    // the four counts. -10*log10(0.015) is 18.24, rounded to 18.
    EXPECT_DOUBLE_EQ(c.preRate, 0.015);
    EXPECT_EQ(c.preScore, 18);
    // The forward rate is 1/(1+9) = 0.1 and the reverse rate 0/(0+10) = 0. Their difference of 0.1
    // gives score 10.
    EXPECT_NEAR(c.baitRate, 0.1, 1e-9);
    EXPECT_EQ(c.baitScore, 10);
    // More con than pro alternatives: the floor.
    c.conAlt = 5;
    // A second call on the same object works the rates out again from the counts. (3 - 5) / 205 is
    // negative and has no logarithm, hence the floor.
    c.computeRates();
    EXPECT_EQ(c.preRate, 1e-10);
}

class ArtifactRun : public testing::Test {
protected:
    // Runs the driver and the model over the same files and compares all six
    // tables byte for byte.
    void expectModel(const std::string& ref, const std::string& bam, const std::vector<std::string>& ours,
                     const std::string& model, const std::string& label)
    {
        // Three threads and steps of 1000/100 make the merging of partial counts a part of the
        // comparison.
        std::vector<std::string> args = {"-t", "3",      "--traverse_param",           "1000/100", "-r", ref, "-i",
                                         bam,  "--algo", "SequenceArtifactMetricsAlgo"};
        // The options under test go between the algorithm's name and the output prefix, which has
        // to be the last word.
        args.insert(args.end(), ours.begin(), ours.end());
        args.push_back(d.path("ours"));
        RunResult r = runDriver(args);
        // ASSERT leaves just this helper, so the loop in MatchesTheModel goes on with its next
        // case after a failure here.
        ASSERT_EQ(r.status, 0) << r.err;
        int status = 0;
        // The reference, the BAM and the prefix are quoted, but model is not: it is a string of
        // options that the shell has to split. A path inside it must be quoted by the caller.
        std::string out =
            shell("/usr/bin/python3 " + shellQuote(metricsSource("artifact_model.py")) + " " + shellQuote(ref) + " " +
                      shellQuote(bam) + " " + shellQuote(d.path("model")) + " " + model,
                  &status);
        ASSERT_EQ(status, 0) << out;
        for (const char* t : tables) {
            std::string a = readWhole(d.path(std::string("ours.") + t));
            std::string b = readWhole(d.path(std::string("model.") + t));
            EXPECT_EQ(a, b) << label << " " << t;
        }
    }

    ScratchDir d;
};

TEST_F(ArtifactRun, MatchesPicard)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    int status = 0;
    std::string snps = d.path("dbsnp_snps.vcf.gz");
    // The steps are joined by &&, so a failing one stops the chain and shows in status. -v snps
    // keeps the SNP records, and -Oz writes the BGZF form that the index made by -t needs.
    std::string made =
        shell("/usr/bin/python3 " + shellQuote(metricsSource("make_vcf_fixture.py")) + " " + shellQuote(f.ref) + " " +
                  shellQuote(d.path("vcf")) + " >/dev/null && bcftools view " + "-v snps -Oz -o " + shellQuote(snps) +
                  " " + shellQuote(d.path("vcf/dbsnp.vcf.gz")) + " && bcftools index -t " + shellQuote(snps),
              &status);
    ASSERT_EQ(status, 0) << made;
    struct Case {
        std::vector<std::string> options;
        std::string golden;
    } cases[] = {{{}, "art_plain"}, {{"--dbsnp", snps}, "art_db"}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-t", "4",     "-r",     f.ref,
                                         "-i", f.reads, "--algo", "SequenceArtifactMetricsAlgo"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(d.path("art"));
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The golden's name is put together from case and table: art_db with
        // bait_bias_detail_metrics is read from art_db.bait_bias_detail_metrics.txt. The words are
        // passed on as options of the comparison.
        auto compare = [&](const char* table, const std::string& words) {
            return compareWithGolden(c.golden + "." + table + ".txt", d.path(std::string("art.") + table), words);
        };
        // The four columns together name one row, since a base change repeats for each library and
        // context. The blank at the end lets "--only" be joined on directly.
        const std::string detailKey = "--key LIBRARY,REF_BASE,ALT_BASE,CONTEXT ";
        EXPECT_EQ(
            compare("pre_adapter_detail_metrics",
                    detailKey + "--only PRO_REF_BASES,PRO_ALT_BASES,CON_REF_BASES,CON_ALT_BASES,ERROR_RATE,QSCORE"),
            "")
            << c.golden;
        EXPECT_EQ(compare("bait_bias_detail_metrics",
                          detailKey + "--only FWD_CXT_REF_BASES,FWD_CXT_ALT_BASES,REV_CXT_REF_BASES,"
                                      "REV_CXT_ALT_BASES,ERROR_RATE,QSCORE"),
                  "")
            << c.golden;
        // The summaries have one row per library and base change, so CONTEXT is not part of the
        // key here.
        const std::string worst = "--key LIBRARY,REF_BASE,ALT_BASE --only TOTAL_QSCORE,WORST_CXT,WORST_CXT_QSCORE,"
                                  "WORST_PRE_CXT,WORST_PRE_CXT_QSCORE,WORST_POST_CXT,WORST_POST_CXT_QSCORE,"
                                  "ARTIFACT_NAME";
        EXPECT_EQ(compare("pre_adapter_summary_metrics", worst), "") << c.golden;
        EXPECT_EQ(compare("bait_bias_summary_metrics", worst), "") << c.golden;
        // Picard's error summary folds every library into six rows; ours
        // has six per library: summed here by substitution.
        std::map<std::string, std::pair<long long, long long>> ours, picard;
        // Lines before the REF_BASE header are passed over, including any text above the table.
        // After it a row must yield three words and two numbers; an empty line fails that read and
        // is skipped.
        auto fold = [](const std::string& text, std::map<std::string, std::pair<long long, long long>>& into) {
            std::istringstream in(text);
            std::string line;
            bool header = false;
            while (std::getline(in, line)) {
                if (line.compare(0, 9, "REF_BASE\t") == 0) {
                    header = true;
                    continue;
                }
                std::istringstream cells(line);
                std::string ref, alt, sub;
                long long refCount = 0, altCount = 0;
                if (!header || !(cells >> ref >> alt >> sub >> refCount >> altCount))
                    continue;
                // Counts are added up by the third column, so 18 rows of three libraries fold into
                // 6 entries that can be set against Picard's six.
                into[sub].first += refCount;
                into[sub].second += altCount;
            }
        };
        fold(readWhole(d.path("art.error_summary_metrics")), ours);
        fold(readWhole(metricsSource("golden/" + c.golden + ".error_summary_metrics.txt")), picard);
        // The number of entries is checked first because two empty maps would compare as equal.
        EXPECT_EQ(ours.size(), 6u);
        EXPECT_EQ(ours, picard) << c.golden;
        // The oxidation view: its counts (its rates and Q follow another
        // formula).
        if (c.golden == "art_plain") {
            EXPECT_EQ(compare("oxog_metrics", "--key LIBRARY,CONTEXT --only TOTAL_SITES,TOTAL_BASES,REF_NONOXO_BASES,"
                                              "REF_OXO_BASES,REF_TOTAL_BASES,ALT_NONOXO_BASES,ALT_OXO_BASES,"
                                              "C_REF_REF_BASES,G_REF_REF_BASES,C_REF_ALT_BASES,G_REF_ALT_BASES"),
                      "");
        }
    }
}

TEST_F(ArtifactRun, MatchesTheModel)
{
    // chr1: a run of N, an IUPAC base (R at 0-based 60) and the contig ends;
    // chr2 short.
    std::string chr1 = "ACGTTGCAACGGTCAGTACCGATGCATGCAAGTCCGATTACGGATCCNNNNTTAGCAGTCRGACTAGCATCGATGCATCGGGATCCATGCA"
                       "TGCATCAGCTAGCTAGCATCGATCGATGCTAGCTAGCTAGCTACGATCGATCGACTGACTAGCTAGTCAGTCAGCATGCA";
    std::string chr2 = "TTGACCAGTGACGTAGCATGCA";
    std::string ref = makeReference(d, {{"chr1", chr1}, {"chr2", chr2}});
    // Groups a and b share library L1 but differ in sample, while c shares sample S1 with a and
    // has no LB. This tests the grouping by library apart from the sample names.
    std::string header = "@SQ\tSN:chr1\tLN:" + std::to_string(chr1.size()) +
                         "\n@SQ\tSN:chr2\tLN:" + std::to_string(chr2.size()) +
                         "\n@RG\tID:a\tSM:S1\tLB:L1\n@RG\tID:b\tSM:S2\tLB:L1\n@RG\tID:c\tSM:S1\n";
    // Reads with substitutions, N and IUPAC read bases, low qualities,
    // clips, indels; every flag and insert size the filters look at.
    auto slice = [&](const std::string& s, int from, int n) { return s.substr(static_cast<size_t>(from), n); };
    // The string is taken by value, so the change leaves chr1 itself as it was. The index counts
    // within the read: 5 in a read starting at 20 is contig position 25.
    auto mutate = [](std::string s, int at, char b) {
        s[static_cast<size_t>(at)] = b;
        return s;
    };
    std::string reads;
    int serial = 0;
    // Positions are 0-based here, as in slice, and are turned into SAM's 1-based ones in the call
    // to sam. The serial number gives each record a name of its own.
    auto add = [&](int flag, const std::string& contig, int pos0, const std::string& cigar, int tlen,
                   const std::string& seq, const std::string& rg, int mapq = 60, std::string quals = "") {
        reads += sam("r" + std::to_string(serial++), flag, contig, pos0 + 1, mapq, cigar, tlen, seq, rg, quals);
    };
    std::string s0 = slice(chr1, 0, 40);
    // Flag 99 is 1+2+32+64: first of a proper pair, forward, mate reverse. The change from A to C
    // is on the contig's first base, which has no left neighbour and so no full context unless the
    // context size is 0.
    add(99, "chr1", 0, "40M", 200, mutate(mutate(s0, 0, 'C'), 39, 'A'), "a");  // contig start
    // 163 is 1+2+32+128, second and forward; 83 is 1+2+16+64, first and reverse; 147 is
    // 1+2+16+128, second and reverse. With 99 they cover the four combinations of read end and
    // strand.
    add(163, "chr1", 20, "40M", -200, mutate(slice(chr1, 20, 40), 5, 'T'), "b");
    add(83, "chr1", 30, "30M", -150, mutate(slice(chr1, 30, 30), 10, 'A'), "c");                 // over the N run
    // The read covers 55 to 74, so the contig's R at 60 is its base 5. The N and the Y at its
    // bases 3 and 7 fall on positions 58 and 62.
    add(147, "chr1", 55, "20M", 150, mutate(mutate(slice(chr1, 55, 20), 3, 'N'), 7, 'Y'), "a");  // N, IUPAC
    // The read has 4+10+2+10+12 = 38 bases. The two 10M blocks cover 58-67 and 68-77, 3D skips
    // 78-80 and the last block starts at 81, so the change at its base 4 is on position 85. A slip
    // in handling clips or indels would shift the bases after it.
    add(99, "chr1", 58, "4S10M2I10M3D12M", 300,
        "GGGG" + slice(chr1, 58, 10) + "TT" + slice(chr1, 68, 10) + mutate(slice(chr1, 81, 12), 4, 'G'), "a");
    // The case with --min_base_qual 19 can take in the base of quality 19, while the one of
    // quality 2 stays below that limit.
    add(99, "chr1", 70, "30M", 250, mutate(slice(chr1, 70, 30), 12, 'T'), "a", 60,
        "II#IIII5IIIIIIIIIIIII4IIIIIII?");                                        // qualities 2, 20, 19, 30
    // This flag and the next three are 99 plus one bit: 355 = 99+256, 2147 = 99+2048, 1123 =
    // 99+1024 and 611 = 99+512. Insert size 200 and mapping quality 60 are the same in the four,
    // so the added bit is what sets them apart for the filters.
    add(355, "chr1", 80, "20M", 200, mutate(slice(chr1, 80, 20), 2, 'A'), "a");   // secondary
    add(2147, "chr1", 82, "20M", 200, mutate(slice(chr1, 82, 20), 5, 'C'), "b");  // supplementary
    add(1123, "chr1", 84, "20M", 200, mutate(slice(chr1, 84, 20), 6, 'G'), "a");  // duplicate
    add(611, "chr1", 86, "20M", 200, mutate(slice(chr1, 86, 20), 7, 'T'), "c");   // QC-failed
    // The insert sizes 59 and 60, then 600 and 601, are neighbours around 60 and 600, so an
    // off-by-one in a comparison shows. The last is written as -601, the sign SAM uses for the
    // rightmost segment of a pair.
    add(99, "chr1", 90, "20M", 59, mutate(slice(chr1, 90, 20), 1, 'A'), "a");
    add(99, "chr1", 92, "20M", 60, mutate(slice(chr1, 92, 20), 2, 'C'), "a");
    add(99, "chr1", 94, "20M", 600, mutate(slice(chr1, 94, 20), 3, 'G'), "b");
    add(99, "chr1", 96, "20M", -601, mutate(slice(chr1, 96, 20), 4, 'T'), "c");
    // Flags 0 and 16 lack the paired bit and so belong to no read end. The case with
    // --include_unpaired true is there for them.
    add(0, "chr1", 100, "25M", 0, mutate(slice(chr1, 100, 25), 5, 'A'), "a");   // unpaired
    add(16, "chr1", 110, "25M", 0, mutate(slice(chr1, 110, 25), 6, 'C'), "b");  // unpaired reverse
    add(99, "chr1", 120, "20M", 10000, mutate(slice(chr1, 120, 20), 7, 'G'), "a");
    add(99, "chr1", 125, "20M", 200, mutate(slice(chr1, 125, 20), 1, 'T'), "a", 29);  // MAPQ 29
    // In SAM a mapping quality of 255 means that none is available, so it is tried apart from
    // plain values such as 29 and 60.
    add(99, "chr1", 128, "20M", 200, mutate(slice(chr1, 128, 20), 2, 'A'), "a", 255);
    // 65 is 1+64, with neither the read nor its mate reverse; 177 is 1+16+32+128, with both
    // reverse. Pairs on one strand like these are the subject of --tandem_reads.
    add(65, "chr1", 130, "20M", 200, mutate(slice(chr1, 130, 20), 3, 'C'), "b");   // first, forward, tandem
    add(177, "chr1", 135, "20M", 200, mutate(slice(chr1, 135, 20), 4, 'G'), "b");  // second, reverse
    // The read starts 20 bases before the end, so its changed base 19 is the contig's last and has
    // no right neighbour.
    const int last = static_cast<int>(chr1.size()) - 20;
    add(99, "chr1", last, "20M", 200, mutate(slice(chr1, last, 20), 19, 'C'), "c");
    // 22M covers chr2 from end to end, with its first base changed from T to A and its last from A
    // to T.
    add(99, "chr2", 0, "22M", 200, mutate(mutate(chr2, 0, 'A'), 21, 'T'), "a");
    std::string bam = bamOf(d, "crafted", header, reads);
    // A 3-base deletion and a SNP in the dbSNP file.
    writeWhole(d.path("db.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(chr1.size()) +
                                     ">\n##contig=<ID=chr2,length=" + std::to_string(chr2.size()) +
                                     ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                     "chr1\t10\t.\tTTGC\tT\t.\t.\t.\nchr1\t104\t.\t" +
                                     chr1.substr(103, 1) + "\tA\t.\t.\t.\n");
    int status = 0;
    // bgzip puts db.vcf.gz in the place of the plain file and tabix indexes it, in that order
    // because tabix works on the BGZF file. The driver and the model are given the same .gz.
    std::string out = shell(
        "bgzip -f " + shellQuote(d.path("db.vcf")) + " && tabix -f -p vcf " + shellQuote(d.path("db.vcf.gz")), &status);
    ASSERT_EQ(status, 0) << out;
    // A case states the same settings twice, in the driver's words and in the model's, and the two
    // have to be changed together. The first case, without options, compares the defaults of both.
    struct Case {
        std::vector<std::string> ours;
        std::string model;
    } cases[] = {
        {{}, ""},
        {{"--context_size", "0"}, "--k 0"},
        {{"--context_size", "2", "--dbsnp", d.path("db.vcf.gz")}, "--k 2 --dbsnp " + shellQuote(d.path("db.vcf.gz"))},
        {{"--include_duplicates", "true", "--include_non_pf_reads", "true", "--min_map_qual", "0"},
         "--duplicates --non-pf --mq 0"},
        {{"--include_unpaired", "true", "--tandem_reads", "true", "--min_base_qual", "19"},
         "--unpaired --tandem --bq 19"},
        {{"--max_insert_size", "0", "--min_insert_size", "0"}, "--max-insert 0 --min-insert 0"},
    };
    // The model's words serve as the label too, so a differing table tells which case it came
    // from; the case with the defaults has an empty label.
    for (const Case& c : cases)
        expectModel(ref, bam, c.ours, c.model, c.model);
}

TEST_F(ArtifactRun, LayoutLibrariesAndInvariance)
{
    const MetricFixture& f = MetricFixture::get();
    ASSERT_EQ(f.error, "");
    // Holds the tables of the first variant, which ran on one thread, as the yardstick for the
    // later ones and as the text for the layout checks below.
    std::map<std::string, std::string> first;
    for (const std::vector<std::string>& v :
         std::vector<std::vector<std::string>>{{"-t", "1"}, {"-t", "8"}, {"-t", "8", "--traverse_param", "1000/100"}}) {
        std::vector<std::string> args = v;
        args.insert(args.end(), {"-r", f.ref, "-i", f.reads, "--algo", "SequenceArtifactMetricsAlgo", "--context_size",
                                 "2", d.path("art")});
        RunResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* t : tables) {
            std::string text = readWhole(d.path(std::string("art.") + t));
            // In the first round a table is stored and then compared with itself; the comparisons
            // that can fail begin with the second variant.
            if (first.count(t) == 0)
                first[t] = text;
            EXPECT_EQ(text, first[t]) << testing::PrintToString(v) << " " << t;
        }
    }
    // Three read groups: two libraries named, one without LB; samples S1,
    // S1, S2 give one alias.
    std::istringstream detail(first["pre_adapter_detail_metrics"]);
    std::string line;
    std::getline(detail, line);
    EXPECT_EQ(line.back(), 'E');  // "...QSCORE", no TAB
    std::map<std::string, int> rows;
    while (std::getline(detail, line)) {
        EXPECT_EQ(line.back(), '\t');
        // The key runs up to the second TAB, that is sample alias and library, so the map counts
        // the rows of each library.
        rows[line.substr(0, line.find('\t', line.find('\t') + 1))] += 1;
    }
    // Context size 2 puts two bases on either side: 12 base changes times 4^4 = 256 contexts are
    // 3072 rows per library. S1 stands once in the alias although two read groups carry it.
    std::map<std::string, int> expected = {
        {"S1,S2\tlibA", 3072}, {"S1,S2\tlibB", 3072}, {"S1,S2\tUnknownLibrary", 3072}};
    EXPECT_EQ(rows, expected);
    std::string summary = first["pre_adapter_summary_metrics"];
    // This is the character before the first newline: the header of the summary ends in a TAB,
    // unlike that of the detail table above.
    EXPECT_EQ(summary.substr(summary.find('\n') - 1, 1), "\t");
    std::string errors = first["error_summary_metrics"];
    // One header and six rows for each of three libraries make 19 newlines, which leaves no room
    // for an empty line at the end.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1 + 3 * 6);
    std::string oxo = first["oxog_metrics"];
    // There is one row per library and context, without the factor of 12 base changes: 1 + 3 * 256
    // = 769 newlines.
    EXPECT_EQ(std::count(oxo.begin(), oxo.end(), '\n'), 1 + 3 * 256);
    EXPECT_NE(oxo.substr(0, oxo.find('\n')).back(), '\t');
}

TEST_F(ArtifactRun, EmptyRun)
{
    // No read passes (its mapping quality is too low, or it was stored
    // without base qualities): zero counts, the floor rate, score 100, the
    // first contexts as worst; k = 0 contexts are the reference base.
    std::string ref = makeReference(d, {{"chr1", std::string(200, 'A')}});
    for (const std::string& bam : {bamOf(d, "lowmapq", "@SQ\tSN:chr1\tLN:200\n@RG\tID:x\tSM:S\n",
                                         sam("r", 99, "chr1", 11, 5, "10M", 200, "AAAAAAAAAA", "x")),
                                   bamOf(d, "noquals", "@SQ\tSN:chr1\tLN:200\n@RG\tID:x\tSM:S\n",
                                         sam("r", 99, "chr1", 11, 60, "10M", 200, "AAAAAAAAAA", "x", "*"))})
        for (const char* k : {"0", "1"}) {
            // The loops run four combinations of BAM and context size, so the trace is needed to
            // tell which one failed.
            SCOPED_TRACE(bam + " " + k);
            RunResult r = runDriver(
                {"-r", ref, "-i", bam, "--algo", "SequenceArtifactMetricsAlgo", "--context_size", k, d.path("art")});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string detail = readWhole(d.path("art.pre_adapter_detail_metrics"));
            std::string second = detail.substr(detail.find('\n') + 1);
            // The first row after the header is A to C with four zero counts. The floor rate of
            // 1e-10 shows as 0.000000 in six decimals, while the score of 100 still reflects it.
            EXPECT_EQ(second.substr(0, second.find('\n')),
                      std::string(k[0] == '0' ? "S\tUnknownLibrary\tA\tC\tA" : "S\tUnknownLibrary\tA\tC\tAAA") +
                          "\t0\t0\t0\t0\t0.000000\t100\t");
            std::string summary = readWhole(d.path("art.bait_bias_summary_metrics"));
            std::string row = summary.substr(summary.find('\n') + 1);
            // With context size 1, AAN leaves the right neighbour open and NAA the left one. The
            // scores tie at 100, so the first context stands as the worst. With size 0 there is no
            // neighbour to leave open and the three contexts are A.
            EXPECT_EQ(row.substr(0, row.find('\n')),
                      k[0] == '0' ? "S\tUnknownLibrary\tA\tC\t100\tA\t100\tA\t100\tA\t100\tNA\t"
                                  : "S\tUnknownLibrary\tA\tC\t100\tAAA\t100\tAAN\t100\tNAA\t100\tNA\t");
        }
}

TEST_F(ArtifactRun, BadUse)
{
    std::string ref = makeReference(d, {{"chr1", std::string(200, 'A')}});
    std::string bam = bamOf(d, "one", "@SQ\tSN:chr1\tLN:200\n@RG\tID:x\tSM:S\n",
                            sam("r", 99, "chr1", 11, 60, "10M", 200, "AAAAAAAAAA", "x"));
    // The VCF declares chrX while the reference has chr1, so they have no contig in common. It is
    // compressed and indexed properly below, so that the contig check is what fails and not the
    // opening.
    writeWhole(d.path("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=10>\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    int status = 0;
    std::string indexed = shell("bgzip -f " + shellQuote(d.path("other.vcf")) + " && tabix -f -p vcf " +
                                    shellQuote(d.path("other.vcf.gz")),
                                &status);
    ASSERT_EQ(status, 0) << indexed;
    std::vector<std::string> base = {"-r", ref, "-i", bam, "--algo", "SequenceArtifactMetricsAlgo"};
    // The base arguments are copied, so the words of one case do not reach the next. Called with
    // an empty list it leaves out the output prefix.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> args = base;
        args.insert(args.end(), words.begin(), words.end());
        return args;
    };
    const std::string out = d.path("art");
    // At context size 4 there are 12 * 16^4 = 786,432 tallies per library and engine; size 5 would
    // need sixteen times as many, 12,582,912. The value "60 " with its trailing blank is refused
    // because the number has to fill the whole word.
    expectFailures({
        {with({"--bogus", "1", out}), 1, "SequenceArtifactMetricsAlgo: invalid option ?"},
        {with({"--tandem_reads", "yes", out}), 1,
         "SequenceArtifactMetricsAlgo: set true or false for argument tandem_reads"},
        {with({"--dbsnp", d.path("other.vcf.gz"), out}), 1,
         "SequenceArtifactMetricsAlgo: Contigs in vcf " + d.path("other.vcf.gz") +
             " are not compatible with reference"},
        {with({"--dbsnp", "", out}), 1,
         "\nError: Failed to open vcf file \nNo such file or directory\n--dbsnp is empty: give a value\n"},
        // 12 * 16^k tallies per library and engine: 6 needed about 100 GB.
        {with({"--context_size", "5", out}), 1, "SequenceArtifactMetricsAlgo: context_size must be between 0 and 4"},
        {with({"--context_size", "6", out}), 1, "SequenceArtifactMetricsAlgo: context_size must be between 0 and 4"},
        {with({"--context_size", "7", out}), 1, "SequenceArtifactMetricsAlgo: context_size must be between 0 and 4"},
        {with({"--context_size", "-1", out}), 1, "SequenceArtifactMetricsAlgo: context_size must be between 0 and 4"},
        {with({"--context_size", "one", out}), 1, "SequenceArtifactMetricsAlgo: invalid context_size one"},
        {with({"--min_insert_size", "60 ", out}), 1, "SequenceArtifactMetricsAlgo: invalid min_insert_size 60 "},
        {with({}), 1, "SequenceArtifactMetricsAlgo: missing output file"},
        // The tables are PREFIX.pre_adapter_detail_metrics and the like: a
        // prefix naming a folder made hidden files inside it.
        {with({d.path("") + "/"}), 1,
         "SequenceArtifactMetricsAlgo: output prefix " + d.path("") +
             "/ ends in \"/\": name the files' prefix, not a folder (dir/NAME)"},
        {with({d.path(".")}), 1,
         "SequenceArtifactMetricsAlgo: output prefix " + d.path(".") +
             " names a folder: name the files' prefix, not a folder (dir/NAME)"},
        {with({d.path("..")}), 1, "SequenceArtifactMetricsAlgo: output prefix " + d.path("..") + " names a folder"},
        {with({d.path("no/such/art")}), 1, "Error: Failed to open file " + d.path("no/such/art")},
        {{"-i", bam, "--algo", "SequenceArtifactMetricsAlgo", out},
         1,
         "SequenceArtifactMetricsAlgo: missing reference"},
    });
    // A file that cannot take its table (a full disk, a size limit) is named
    // with the cause, which the buffered write lost ("Input/output error"),
    // and no table is left.
    RunResult full = runDriver(with({out}), [] {
        // Both the soft and the hard limit are 1024 bytes, too little for the larger tables: a
        // detail table for context size 1 alone has 12 * 16 = 192 rows.
        struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // By default SIGXFSZ ends the process at the first write over the limit. With the signal
        // ignored the write fails with EFBIG instead, and the driver can report its text, "File
        // too large".
        signal(SIGXFSZ, SIG_IGN);
    });
    EXPECT_EQ(full.status, 255) << full.err;
    // The text is matched up to the dot after the prefix, which leaves open which table is
    // reported.
    EXPECT_NE(full.err.find("SequenceArtifactMetricsAlgo: Failed to close file " + out + "."), std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find(": File too large\n"), std::string::npos) << full.err;
    // access() has to fail for the six names, including a table short enough to fit within the
    // limit: a failed run must not leave part of its results behind.
    for (const char* t : tables)
        EXPECT_NE(access((out + "." + t).c_str(), F_OK), 0) << t;
}

TEST_F(ArtifactRun, RealData)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "dbsnp.vcf.gz");
    const std::string data = kitDir();
    RunResult r = runDriver({"-t", "4", "-r", data + "/ref.fa", "-i", data + "/sample.bam", "--algo",
                             "SequenceArtifactMetricsAlgo", "--dbsnp", data + "/dbsnp.vcf.gz", d.path("art")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string summary = readWhole(d.path("art.pre_adapter_summary_metrics"));
    // One header and 12 rows per library: two libraries give 25 lines, and 25 % 12 = 1. The check
    // thus holds without knowing how many libraries the BAM has.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n') % 12, 1) << summary;
    // The TABs on both sides make sure that OxoG fills a whole cell and is not part of a longer
    // word.
    EXPECT_NE(summary.find("\tOxoG\t"), std::string::npos);
}

}  // namespace
