// TNsnv as a user runs it: option and sample checks on small BAMs written
// here, the seven outputs and their headers on the small kit, sharded runs
// joined by --merge, and the text join of tables and tracks.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// The kit folder is only read from: each run in these tests writes into its own scratch folder, so
// the tests can share the kit and run in any order.
const std::string kSmall = kitDir();

// Any failure of stat counts as absent, not just a missing file. Most callers use it to assert
// that a refused run left nothing behind, so the path they pass must not have been written by an
// earlier run.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A reference of one contig and one BAM per sample list: each read group
// named rgN with the given SM, two reads each.
struct Fixture {
    // Keeps a reference to the scratch folder, not a copy, so the folder must be declared before
    // the fixture and outlive it. The contig name and the length 2000 must agree with the @SQ line
    // that bam() writes.
    explicit Fixture(const ScratchDir& dir) : dir(dir)
    {
        ref = dir.path("ref.fa");
        bases = writeRandomReference(ref, "chr1", 2000, 7);
    }
    // The file's name goes in front of each read group ID and read name, so two BAMs given to one
    // run never clash. For example bam("t", {"TUMOR", "TUMOR"}) makes groups trg0 and trg1 that
    // share one SM, which is one sample in two read groups.
    std::string bam(const std::string& name, const std::vector<std::string>& samples)
    {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n";
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "@RG\tID:" + name + "rg" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
        for (size_t i = 0; i < samples.size(); ++i)
            for (int k = 0; k < 2; ++k) {
                // Groups start 50 bases apart and the two reads of a group 10 apart, so group 1
                // gets reads at 150 and 160. The last read ends at 159 + 50 * i, which stays
                // inside the 2000 bases up to i = 36; beyond that the sequence would come out
                // shorter than its 50M.
                int pos = 100 + 50 * static_cast<int>(i) + 10 * k;
                // SAM positions count from 1 and the string from 0, hence pos - 1. Each read is an
                // exact copy of the reference with mapping quality 60 and base quality 40 ('I'),
                // so these BAMs carry no variant and the tests that use them look at messages and
                // headers, not calls.
                sam += name + "r" + std::to_string(i) + "_" + std::to_string(k) + "\t0\tchr1\t" + std::to_string(pos) +
                       "\t60\t50M\t*\t0\t0\t" + bases.substr(static_cast<size_t>(pos - 1), 50) + "\t" +
                       std::string(50, 'I') + "\tRG:Z:" + name + "rg" + std::to_string(i) + "\n";
            }
        writeWhole(dir.path(name + ".sam"), sam);
        std::string out = dir.path(name + ".bam");
        // The sort also turns the SAM text into BAM, by the ending of the output name, and the
        // index is only built if the sort succeeded.
        runCommand("samtools sort -o " + shellQuote(out) + " " + shellQuote(dir.path(name + ".sam")) +
                   " && samtools index " + shellQuote(out));
        return out;
    }
    const ScratchDir& dir;
    std::string ref;
    std::string bases;
};

}  // namespace

// All refused runs name the same output, and they come before the runs that succeed. That order is
// what lets each of them assert that the output does not exist.
TEST(TNsnv, OptionAndSampleErrorsExitOneBeforeAnyOutput)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir("tnsnv-options");
    Fixture f(dir);
    std::string tumor = f.bam("t", {"TUMOR", "TUMOR"});
    std::string normal = f.bam("n", {"NORMAL"});
    std::string stray = f.bam("s", {"OTHER"});
    std::string twoNormals = f.bam("m", {"NORMAL", "NORMAL2"});
    std::string out = dir.path("out.vcf.gz");
    // A complete and valid command except for the output name. Both samples are present in the
    // inputs, so the words a case adds are the only thing the run can object to. Each case brings
    // the output itself, because options must come before it and one case leaves it out.
    const std::vector<std::string> base = {
        "-r",    f.ref, "-i", tumor, "-i", normal, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample",
        "NORMAL"};
    // The message is searched for as a fragment of the error text, so a case may stop early: one
    // case spells out the whole range [0.000000, 1.000000] and the other fractions end at "is out
    // of range".
    struct Case {
        std::vector<std::string> words;  // after the base words
        const char* message;
    } cases[] = {
        {{"--min_tumor_lod", "6,3", out}, "TNsnv: invalid min_tumor_lod 6,3"},
        {{"--min_normal_lod", "abc", out}, "TNsnv: invalid min_normal_lod abc"},
        {{"--min_base_qual", "5x", out}, "TNsnv: invalid min_base_qual 5x"},
        {{"--max_alt_mapq", "256", out}, "TNsnv: invalid max_alt_mapq 256"},
        {{"--contamination_frac", "inf", out}, "TNsnv: invalid contamination_frac inf"},
        {{"--contamination_frac", "nan", out}, "TNsnv: invalid contamination_frac nan"},
        // Fractions lie in [0, 1]; counts and qualities are never negative.
        {{"--contamination_frac", "1.5", out},
         "TNsnv: contamination_frac val 1.5 is out of range [0.000000, 1.000000]"},
        {{"--min_cell_mutation_frac", "-0.1", out}, "TNsnv: min_cell_mutation_frac val -0.1 is out of range"},
        {{"--max_normal_alt_frac", "2", out}, "TNsnv: max_normal_alt_frac val 2 is out of range"},
        {{"--max_read_clip_frac", "-1", out}, "TNsnv: max_read_clip_frac val -1 is out of range"},
        {{"--min_tumor_allele_frac", "-0.5", out}, "TNsnv: min_tumor_allele_frac val -0.5 is out of range"},
        {{"--power_allele_frac", "1.01", out}, "TNsnv: power_allele_frac val 1.01 is out of range"},
        {{"--max_indel", "-1", out}, "TNsnv: invalid max_indel -1"},
        {{"--min_base_qual", "-3", out}, "TNsnv: invalid min_base_qual -3"},
        {{"--max_normal_alt_cnt", "-1", out}, "TNsnv: invalid max_normal_alt_cnt -1"},
        {{"--max_normal_alt_qsum", "-1", out}, "TNsnv: invalid max_normal_alt_qsum -1"},
        {{"--min_pir_median", "-1", out}, "TNsnv: min_pir_median val -1 is not a double >= 0.000000"},
        {{"--no_such_option", out}, "TNsnv: unknown option "},
        {{}, "TNsnv: missing output file"},
        {{out, dir.path("extra.vcf")}, "TNsnv: extra argument after output"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so the words of one case do not pile up in the next.
        std::vector<std::string> args = base;
        args.insert(args.end(), c.words.begin(), c.words.end());
        ChildResult r = runDriver(args);
        // Status 1 is the refusal before the run starts. Errors met while the run is working give
        // 255, as the merge and damaged-input tests below expect, so the exact number matters
        // here.
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out)) << c.message;
    }
    // These cases vary the inputs too, so each holds its whole command line. Where a message has a
    // line break inside, the search also pins that the two lines follow each other directly and in
    // that order.
    struct SampleCase {
        std::vector<std::string> args;
        const char* message;
    } samples[] = {
        // The Part's line whole, then what is wrong in the options' words
        // and the read groups' samples.
        {{"-r", f.ref, "-i", tumor, "-i", normal, "--algo", "TNsnv", "--tumor_sample", "TUMOR", out},
         "TNsnv: the input bam file has SM tags that are not being used\nTNsnv: the sample \"NORMAL\" is named by "
         "neither --tumor_sample \"TUMOR\" nor --normal_sample, which is not given (the read groups' samples: "
         "\"TUMOR\", \"NORMAL\")\n"},
        {{"-r", f.ref, "-i", tumor, "--algo", "TNsnv", out},
         "TNsnv: tumor sample SM tag \"\" is not present in the bam file\nTNsnv: --tumor_sample is missing (the read "
         "groups' samples: \"TUMOR\")\n"},
        {{"-r", f.ref, "-i", tumor, "--algo", "TNsnv", "--tumor_sample", "TUMOX", out},
         "TNsnv: tumor sample SM tag \"TUMOX\" is not present in the bam file\nTNsnv: --tumor_sample \"TUMOX\" names "
         "no sample (the read groups' samples: \"TUMOR\")\n"},
        {{"-r", f.ref, "-i", tumor, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out},
         "TNsnv: normal sample SM tag \"NORMAL\" is not present in the bam file\nTNsnv: --normal_sample \"NORMAL\" "
         "names no sample"},
        {{"-r", f.ref, "-i", tumor, "-i", stray, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample",
          "NORMAL", out},
         "TNsnv: normal sample SM tag \"NORMAL\" is not present in the bam file"},
        {{"-r", f.ref, "-i", tumor, "-i", normal, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample",
          "TUMOR", out},
         "TNsnv: normal sample SM tag \"TUMOR\" is not present in the bam file\nTNsnv: --normal_sample \"TUMOR\" is "
         "the --tumor_sample too: the normal is a sample of its own"},
        {{"-r", f.ref, "-i", tumor, "-i", normal, "--algo", "TNsnv", "--detect_pon", out},
         "TNsnv: multiple tumor sample id\nTNsnv: --detect_pon calls the one sample of the input, and the read groups "
         "carry more"},
        {{"-i", tumor, "--algo", "TNsnv", out}, "TNsnv: missing reference"},
        {{"-r", f.ref, "--algo", "TNsnv", "--merge", out}, "TNsnv: --merge must not have input reference or bam files"},
        {{"--algo", "TNsnv", "--merge", out}, "TNsnv: no partial files for merge"},
    };
    for (const SampleCase& c : samples) {
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Holds for the cases with --merge as well: there the output is the first word after
        // --merge, and with no parts given nothing may be created.
        EXPECT_FALSE(exists(out)) << c.message;
    }
    // Two read groups of the tumor sample are one sample; PON mode takes the
    // only sample whatever its name, and --pon_sample names its column.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"-r", f.ref, "-i", tumor, "--algo", "TNsnv", "--tumor_sample", "TUMOR", out},
          std::vector<std::string>{"-r", f.ref, "-i", tumor, "--algo", "TNsnv", "--detect_pon", out}}) {
        // The first command names the tumor and gives no normal; the second names no sample at
        // all, which is accepted with --detect_pon because the input has a single sample.
        ChildResult r = runDriver(ok);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(exists(out));
        // The output and its index are removed after each run, so the next run's existence check
        // can only be met by a file which that run wrote itself.
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
    // The reads say TUMOR, so finding PANEL as the one sample in the VCF shows that the column
    // name comes from the option and not from the read groups.
    ChildResult r = runDriver({"-r", f.ref, "-i", tumor, "--algo", "TNsnv", "--detect_pon", "--pon_sample", "PANEL",
                               "--call_stats_out", dir.path("cs.txt"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("bcftools query -l " + out), "PANEL\n");
    EXPECT_EQ(runCommand("head -1 " + dir.path("cs.txt")), "##tarvsim TNsnv\n");
}

TEST(TNsnv, HeadersWithMoreInfo)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("tnsnv-header");
    Fixture f(dir);
    std::string tumor = f.bam("t", {"TUMOR"});
    std::string normal = f.bam("n", {"NORMAL"});
    std::string out = dir.path("out.vcf.gz");
    // The normal is given first on purpose: with the tumor first, the check of the sample order at
    // the end would pass even if the columns simply followed the inputs.
    ChildResult r = runDriver({"-r", f.ref, "-i", normal, "-i", tumor, "--algo", "TNsnv", "--tumor_sample", "TUMOR",
                               "--normal_sample", "NORMAL", "--more_info_in_vcf", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cuts each line at its description and sorts, so neither the wording nor the order of the
    // header lines matters. The whole list is compared, so a filter added or dropped in the header
    // must be changed here too. The expected text is in byte order, capitals before lower case.
    std::string filters = runCommand("bcftools view -h " + out + " | grep '^##FILTER' | sed 's/,Desc.*//' | sort");
    EXPECT_EQ(filters,
              "##FILTER=<ID=PASS\n##FILTER=<ID=REJECT\n##FILTER=<ID=alt_allele_in_normal\n"
              "##FILTER=<ID=clustered_read_position\n##FILTER=<ID=fstar_tumor_lod\n##FILTER=<ID=germline_risk\n"
              "##FILTER=<ID=nearby_gap_events\n##FILTER=<ID=normal_lod\n##FILTER=<ID=poor_mapping_region_alternate_"
              "allele_mapq\n##FILTER=<ID=poor_mapping_region_mapq0\n##FILTER=<ID=possible_contamination\n"
              "##FILTER=<ID=seen_in_panel_of_normals\n##FILTER=<ID=strand_artifact\n##FILTER=<ID=triallelic_site\n");
    // The pattern ends at the first character that is not a capital or a digit, which is the comma
    // after the ID. Sorting puts the FORMAT keys before the INFO keys.
    std::string keys =
        runCommand("bcftools view -h " + out + " | grep -o '^##\\(INFO\\|FORMAT\\)=<ID=[A-Z0-9]*' | sort");
    EXPECT_EQ(keys, "##FORMAT=<ID=AD\n##FORMAT=<ID=BQ\n##FORMAT=<ID=DP\n##FORMAT=<ID=FA\n##FORMAT=<ID=GQ\n"
                    "##FORMAT=<ID=GT\n##FORMAT=<ID=PL\n##FORMAT=<ID=RLOWBQ\n##FORMAT=<ID=RMAPQ0\n##FORMAT=<ID=RSC\n"
                    "##FORMAT=<ID=SS\n##INFO=<ID=DB\n##INFO=<ID=MQ0\n##INFO=<ID=NLOD\n##INFO=<ID=SOMATIC\n"
                    "##INFO=<ID=TLOD\n##INFO=<ID=VT\n");
    // Tumor first, whatever the order of the inputs.
    EXPECT_EQ(runCommand("bcftools query -l " + out), "TUMOR\nNORMAL\n");
}

// The small kit with every output; `extra` goes before the output name.
std::vector<std::string> smallKitRun(const std::string& dir, const std::vector<std::string>& extra)
{
    // The folder must exist already; callers make it before the run. The output names below are
    // fixed, since the tests read them back by name and kTexts repeats the text ones.
    std::vector<std::string> args = {"-r", kSmall + "/ref.fa",    "-i", kSmall + "/tumor.bam",
                                     "-i", kSmall + "/normal.bam"};
    // The extra words land before --algo, so they are words for the run as a whole, such as -t,
    // --shard or --traverse_param, and not options of TNsnv.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> rest = {"--algo",
                                     "TNsnv",
                                     "--tumor_sample",
                                     "TUMOR",
                                     "--normal_sample",
                                     "NORMAL",
                                     "-d",
                                     kSmall + "/dbsnp.vcf.gz",
                                     "--call_stats_out",
                                     dir + "/cs.txt",
                                     "--stdcov_out",
                                     dir + "/s.wig",
                                     "--q20cov_out",
                                     dir + "/q.wig",
                                     "--power_out",
                                     dir + "/p.wig",
                                     "--tumor_depth_out",
                                     dir + "/t.wig",
                                     "--normal_depth_out",
                                     dir + "/n.wig",
                                     dir + "/out.vcf.gz"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// The outputs that are joined with --merge_txt, one table and five tracks. The VCF is left out
// because it is joined by plain --merge and compared by its records. The names must match those in
// smallKitRun.
const char* const kTexts[] = {"cs.txt", "s.wig", "q.wig", "p.wig", "t.wig", "n.wig"};

// One unsharded run sets the expected result, and the same work is then done in two sharded runs
// and joined. The joined files must equal the unsharded ones, so nothing may be lost, doubled or
// reordered where the shards meet.
TEST(TNsnv, SmallKitOutputsAndShardedRunsJoinedByMerge)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("tnsnv-kit");
    const std::string whole = dir.path("whole"), a = dir.path("a"), b = dir.path("b"), j = dir.path("j");
    for (const std::string& d : {whole, a, b, j})
        mkdir(d.c_str(), 0700);
    ChildResult r = runDriver(smallKitRun(whole, {"-t", "4"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("head -1 " + whole + "/cs.txt"), "##tarvsim TNsnv\n");
    // The second line holds the column names. Turning its tabs into line ends makes the line count
    // equal the column count; column 51, the last, is the one the truth test reads for KEEP.
    EXPECT_EQ(runCommand("sed -n 2p " + whole + "/cs.txt | tr '\\t' '\\n' | wc -l"), "51\n");
    for (const char* t : {"s.wig", "q.wig", "p.wig", "t.wig", "n.wig"})
        EXPECT_EQ(runCommand("head -1 " + whole + "/" + t), "track type=wiggle_0 name=SomaticCoverage\n") << t;
    runCommand("bcftools view " + whole + "/out.vcf.gz > /dev/null");
    // Two halves of the genome, joined.
    r = runDriver(smallKitRun(a, {"--shard", "chr1", "--shard", "chr2:1-100000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(smallKitRun(b, {"--shard", "chr2:100001-320000", "--shard", "chr3"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // For a merge the first file after the options is the output, and the parts follow in genome
    // order.
    r = runDriver({"--algo", "TNsnv", "--merge", j + "/out.vcf.gz", a + "/out.vcf.gz", b + "/out.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Besides making the index, tabix fails on a file that is not BGZF-compressed or not sorted by
    // position. The -f lets it replace an index that is already there.
    runCommand("tabix -f -p vcf " + j + "/out.vcf.gz");
    EXPECT_EQ(runCommand("bcftools view -H " + j + "/out.vcf.gz"),
              runCommand("bcftools view -H " + whole + "/out.vcf.gz"));
    // Each kind of text is joined in a merge of its own, from the same two parts, and must match
    // the unsharded file byte for byte, heading lines included.
    for (const char* t : kTexts) {
        r = runDriver({"--algo", "TNsnv", "--merge", "--merge_txt", j + "/" + t, a + "/" + t, b + "/" + t});
        ASSERT_EQ(r.status, 0) << r.err;
        // Whole files are too long for a readable difference.
        EXPECT_TRUE(readWhole(j + "/" + t) == readWhole(whole + "/" + t))
            << t << ":\n"
            << runCommand("diff " + j + "/" + t + " " + whole + "/" + t + " | head -20 || true");
    }
}

// The first or last place of a part as a peer reads it: a VCF's records
// by bcftools, a call-statistics table's rows (contig and position
// columns), a track's values (each after its "fixedStep" line) by awk.
std::string partPlace(const std::string& file, bool last)
{
    // sed reads its input to the end in both cases, so picking the first line does not close the
    // pipe on the program that is still writing.
    const std::string pick = last ? " | sed -n '$p'" : " | sed -n 1p";
    std::string text;
    // The size tests keep the subtraction from wrapping around on a short name. The table has two
    // heading lines, hence NR > 2. For a track, awk takes chrom and start from the block line and
    // counts up by one for each value, so start=10 with three values gives places 10, 11 and 12;
    // this holds for tracks with step=1.
    if (file.size() > 7 && file.compare(file.size() - 7, 7, ".vcf.gz") == 0)
        text = runCommand("bcftools query -f '%CHROM:%POS\\n' " + shellQuote(file) + pick);
    else if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0)
        text = runCommand("awk -F'\\t' 'NR > 2 {print $1 \":\" $2}' " + shellQuote(file) + pick);
    else
        text = runCommand(R"(awk '/^track/ {next}
                                  /^fixedStep/ {for (i = 2; i <= NF; ++i) {split($i, kv, "="); v[kv[1]] = kv[2]}
                                                c = v["chrom"]; p = v["start"]; next}
                                  {print c ":" p; ++p}' )" +
                          shellQuote(file) + pick);
    // Drops the line end that the command leaves. A part with no records gives an empty text,
    // which must be returned as it is, since size() - 1 would wrap around.
    return text.empty() ? text : text.substr(0, text.size() - 1);
}

// Makes the parts once, then runs each list of parts through three merges: the VCF, the table and
// one track. The places quoted in the expected refusals come from partPlace, so they are checked
// against another reader of the files and not against the merge's own idea of them.
TEST(TNsnv, MergesRefusePartsOutOfPlaceOrOfAnotherRun)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("bgzip");
    ScratchDir dir("tnsnv-merge-order");
    // "a" and "b" split the genome at chr2:100000. "o" lies across that cut, so it begins before
    // "a" ends. "n" covers no locus of any contig, and the other outputs must join with it
    // unchanged.
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"whole", {}},
        {"a", {"--shard", "chr1", "--shard", "chr2:1-100000"}},
        {"b", {"--shard", "chr2:100001-320000", "--shard", "chr3"}},
        {"o", {"--shard", "chr2:50001-150000"}},
        {"n", {"--shard", "NO_COOR"}},
    };
    for (const auto& run : runs) {
        mkdir(dir.path(run.first).c_str(), 0700);
        ChildResult r = runDriver(smallKitRun(dir.path(run.first), run.second));
        ASSERT_EQ(r.status, 0) << run.first << "\n" << r.err;
    }
    // A run of the tumor alone over b's shards: a part of other samples.
    mkdir(dir.path("t").c_str(), 0700);
    // The shards are the same as those of "b", so this part is in the right place after "a" and
    // only its samples differ. It writes just the three kinds of output that the merges below use.
    ChildResult r = runDriver({"-r", kSmall + "/ref.fa", "-i", kSmall + "/tumor.bam", "--shard", "chr2:100001-320000",
                               "--shard", "chr3", "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--call_stats_out",
                               dir.path("t/cs.txt"), "--stdcov_out", dir.path("t/s.wig"), dir.path("t/out.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Same records as the compressed part and in the right place after "a", so the lack of
    // compression is the only ground for refusing it.
    runCommand("bgzip -dc " + dir.path("b/out.vcf.gz") + " > " + dir.path("b/out.vcf"));

    // What each merge does: join, or refuse its last part (after the one
    // before it, or against the first).
    enum Outcome {
        JOINED,
        NOT_AFTER,
        OTHER_SAMPLES,
        NOT_BGZF,
        VCF_ONLY
    };
    // An entry of parts is a folder name, to which the loop adds the output's file name, or a path
    // with a slash, which is used as it stands.
    struct Case {
        const char* what;
        std::vector<std::string> parts;  // folders
        Outcome vcf;
        Outcome text;
        const char* warning;  // of the VCF merge, or ""
    };
    // The ranges named are exactly the shards of "b", the part left out. A gap only warns: the
    // merge still ends with status 0 and writes its output.
    const char* const kMissing =
        "Warning: TNsnv: no partial file covers chr2:100001-320000, chr3: a partial file may be missing";
    // A refusal is about where the last part starts against the end of the one before it. For
    // {"whole", "b"} the last part starts in chr2 after the first has already reached the end of
    // the genome, so the VCF and the texts are both refused.
    const Case cases[] = {
        {"in genome order, with the NO_COOR part", {"a", "b", "n"}, JOINED, JOINED, ""},
        {"a part missing", {"a"}, JOINED, JOINED, kMissing},
        // The texts name no contig order: a contig not copied before is
        // taken to follow.
        {"contigs out of order", {"b", "a"}, NOT_AFTER, JOINED, ""},
        {"overlapping", {"a", "o"}, NOT_AFTER, NOT_AFTER, ""},
        {"a whole output, then a part", {"whole", "b"}, NOT_AFTER, NOT_AFTER, ""},
        // The texts name no run.
        {"a part of another run (other samples)", {"a", "t"}, OTHER_SAMPLES, JOINED, ""},
        {"a plain part under a .gz output", {"a", "b/out.vcf"}, NOT_BGZF, VCF_ONLY, ""},
    };
    // Numbers the outputs, so every merge writes to a new name (j1.out.vcf.gz, then j2.cs.txt) and
    // a file left by one merge cannot hide or fake the result of the next. The kind stays at the
    // end of the name, because the .gz ending decides whether the output is compressed.
    int k = 0;
    for (const Case& c : cases) {
        // One table and one track stand for the texts here; the six are all joined in the small
        // kit test above.
        for (const char* kind : {"out.vcf.gz", "cs.txt", "s.wig"}) {
            const std::string file = kind;
            const bool vcf = file == "out.vcf.gz";
            const Outcome outcome = vcf ? c.vcf : c.text;
            if (outcome == VCF_ONLY)
                continue;
            SCOPED_TRACE(std::string(c.what) + ", " + file);
            std::vector<std::string> parts;
            for (const std::string& d : c.parts)
                parts.push_back(dir.path(d.find('/') == std::string::npos ? d + "/" + file : d));
            const std::string out = dir.path("j" + std::to_string(++k) + "." + file);
            std::vector<std::string> args = {"--algo", "TNsnv", "--merge"};
            if (!vcf)
                args.push_back("--merge_txt");
            args.push_back(out);
            args.insert(args.end(), parts.begin(), parts.end());
            r = runDriver(args);
            const std::string& last = parts.back();
            // Stays empty when the parts should join, and that decides which checks follow.
            // Otherwise it holds the full line expected, with both file names and, for NOT_AFTER,
            // the first place of the last part and the last place of the one before it.
            std::string refusal;
            if (outcome == NOT_AFTER)
                refusal = "TNsnv: partial file " + last + " starts at " + partPlace(last, false) + ", not after " +
                          parts[parts.size() - 2] + " (" + partPlace(parts[parts.size() - 2], true) +
                          "): give the partial files in genome order, each once\n";
            else if (outcome == OTHER_SAMPLES)
                refusal = "TNsnv: partial file " + last + " has other samples than " + parts.front() +
                          ": give the partial files of runs over the same inputs\n";
            else if (outcome == NOT_BGZF)
                refusal = "TNsnv: partial file " + last + " is not BGZF-compressed (.gz), unlike the output " + out +
                          ": name the output like the partial files\n";
            if (!refusal.empty()) {
                // The VCFs are checked before the run, the texts while
                // they are joined; neither leaves an output.
                EXPECT_EQ(r.status, vcf ? 1 : 255) << r.err;
                EXPECT_NE(r.err.find(refusal), std::string::npos) << refusal << r.err;
                EXPECT_FALSE(exists(out));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string warning = vcf ? c.warning : "";
            // Without an expected warning the error text must not hold the word at all, so a
            // warning about a gap that is not there fails the test. The texts never expect one.
            if (warning.empty())
                EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
            else
                EXPECT_NE(r.err.find(warning + std::string("\n")), std::string::npos) << r.err;
            // The other lists that join do not hold each part of the genome once from the same
            // run, so there is no whole output to compare them with.
            if (c.parts != std::vector<std::string>{"a", "b", "n"})
                continue;
            // The parts in order give what one run writes: the records by
            // bcftools, through the index too; the texts byte for byte.
            const std::string whole = dir.path("whole/" + file);
            if (vcf) {
                EXPECT_EQ(runCommand("bcftools view -H " + out), runCommand("bcftools view -H " + whole));
                // The range lies across the cut at chr2:100000, so it needs records from both
                // parts. A range query needs an index, and no tabix is run in this test, so the
                // merge must have written it.
                EXPECT_EQ(runCommand("bcftools view -H " + out + " chr2:90000-110000"),
                          runCommand("bcftools view -H " + whole + " chr2:90000-110000"));
            } else {
                EXPECT_TRUE(readWhole(out) == readWhole(whole));
            }
        }
    }
}

// Needs no kit and no reads: the parts are short texts written by hand, so the joined file can be
// spelled out in full.
TEST(TNsnv, TextJoinKeepsOneHeadAndEveryValue)
{
    ScratchDir dir("tnsnv-join");
    const std::string table = "##tarvsim TNsnv\ncontig\tposition\n";
    writeWhole(dir.path("c1"), table + "chr1\t5\n");
    // A part with its two heading lines and no rows, placed in the middle: it must add nothing and
    // must not upset the order check between its neighbours.
    writeWhole(dir.path("c2"), table);
    writeWhole(dir.path("c3"), table + "chr2\t9\nchr2\t11\n");
    ChildResult r = runDriver({"--algo", "TNsnv", "--merge", "--merge_txt", dir.path("cs.txt"), dir.path("c1"),
                               dir.path("c2"), dir.path("c3")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(dir.path("cs.txt")), table + "chr1\t5\nchr2\t9\nchr2\t11\n");
    // A later track part loses its track line only: its first block line
    // and values stay where they were.
    const std::string track = "track type=wiggle_0 name=SomaticCoverage\n";
    writeWhole(dir.path("w1"), track + "fixedStep chrom=chr1 start=1 step=1\n1\n2\n");
    writeWhole(dir.path("w2"), track + "fixedStep chrom=chr1 start=10 step=1\n3\n");
    // This part has values but no block line of its own, so after the join they run on from the
    // block before: 3 is at chr1:10, 4 at 11 and 5 at 12.
    writeWhole(dir.path("w3"), track + "4\n5\n");
    r = runDriver({"--algo", "TNsnv", "--merge", "--merge_txt", dir.path("w.wig"), dir.path("w1"), dir.path("w2"),
                   dir.path("w3")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(dir.path("w.wig")),
              track + "fixedStep chrom=chr1 start=1 step=1\n1\n2\nfixedStep chrom=chr1 start=10 step=1\n3\n4\n5\n");
    // A part must start after the place where the one before it ended: a
    // track's block goes on at the next locus, and a part at the last place
    // is refused, leaving no output.
    struct OrderCase {
        // An empty refusal means the parts join and the result must equal joined. Otherwise
        // refusal is the middle of the message, with EARLIER standing for the path of the first
        // part, which is only known inside the loop.
        std::string earlier, later, joined, refusal;
    };
    const std::string block = track + "fixedStep chrom=chr1 start=1 step=1\n1\n2\n";
    // The block ends at chr1:2. A part starting at 3 carries straight on, so its block line is
    // dropped as well and only the 9 is added, unlike the part at 10 above, which leaves a gap and
    // keeps its line. In the last case chr1 was already copied before chr2, so going back to it is
    // refused although 7 is greater than 5.
    const OrderCase order[] = {
        {block, track + "fixedStep chrom=chr1 start=3 step=1\n9\n", block + "9\n", ""},
        {block, track + "fixedStep chrom=chr1 start=2 step=1\n9\n", "", "starts at chr1:2, not after EARLIER (chr1:2"},
        {table + "chr1\t5\n", table + "chr1\t6\n", table + "chr1\t5\nchr1\t6\n", ""},
        {table + "chr1\t5\n", table + "chr1\t5\n", "", "starts at chr1:5, not after EARLIER (chr1:5"},
        {table + "chr1\t5\nchr2\t9\n", table + "chr1\t7\n", "", "starts at chr1:7, not after EARLIER (chr2:9"},
    };
    for (const OrderCase& c : order) {
        SCOPED_TRACE(c.earlier + c.later);
        const std::string earlier = dir.path("earlier"), later = dir.path("later"), out = dir.path("ordered");
        writeWhole(earlier, c.earlier);
        writeWhole(later, c.later);
        r = runDriver({"--algo", "TNsnv", "--merge", "--merge_txt", out, earlier, later});
        if (c.refusal.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readWhole(out), c.joined);
            // The cases share one output name, so a joined file must go before the next case,
            // which may assert that no output exists.
            unlink(out.c_str());
            continue;
        }
        std::string refusal =
            "TNsnv: partial file " + later + " " + c.refusal + "): give the partial files in genome order, each once\n";
        // The 7 is the length of EARLIER. Each refusal text must contain that word: without it
        // find gives npos and replace throws.
        refusal.replace(refusal.find("EARLIER"), 7, earlier);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << "expected: " << refusal << r.err;
        EXPECT_FALSE(exists(out));
    }
    // A part that cannot be read ends the run and leaves no output.
    r = runDriver(
        {"--algo", "TNsnv", "--merge", "--merge_txt", dir.path("x.txt"), dir.path("c1"), dir.path("missing")});
    // The first part is good and the second does not exist. The status is that of a failure during
    // the join, not of a check before it, and the output must be gone all the same.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("TNsnv: Failed to open file " + dir.path("missing") + ", No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(dir.path("x.txt")));
}

TEST(TNsnv, SmallKitTruthAndInvariance)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz", "truth.somatic.vcf.gz", "../score-vcf");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("tnsnv-truth");
    const std::string one = dir.path("one"), eight = dir.path("eight"), narrow = dir.path("narrow");
    for (const std::string& d : {one, eight, narrow})
        mkdir(d.c_str(), 0700);
    // The run with eight threads is the one that is scored, and the runs with other settings are
    // then compared with it. What is shown about its calls therefore holds for them too.
    ChildResult r = runDriver(smallKitRun(eight, {"-t", "8"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string vcf = eight + "/out.vcf.gz";
    // bcftools reads it without a word.
    EXPECT_EQ(runCommand("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    std::string score = runCommand("/usr/bin/python3 " + shellQuote(kSmall + "/../score-vcf") + " --tsv --min-af 0.2 " +
                                   kSmall + "/truth.somatic.vcf.gz " + vcf + " " + kSmall + "/ref.fa");
    // Starts below any real recall, so a score without a usable SNP row fails the check instead of
    // passing unseen.
    double recall = -1;
    for (const std::string& line : splitLines(score)) {
        // Splits by hand at each tab, starting from one empty field. Empty fields are kept, so the
        // columns after them do not move and recall is still read from the eighth.
        std::vector<std::string> f(1);
        for (char c : line)
            if (c == '\t')
                f.emplace_back();
            else
                f.back().push_back(c);
        if (f.size() >= 8 && f[0] == "SNP")
            recall = std::stod(f[7]);
    }
    EXPECT_GE(recall, 0.85) << score;
    // No PASS record at a germline site.
    runCommand("bcftools view -f PASS -Oz -o " + dir.path("pass.vcf.gz") + " " + vcf + " && bcftools index -t " +
               dir.path("pass.vcf.gz"));
    // isec with -n=2 keeps the sites found in both files and needs an index for each, which is why
    // the PASS records were written out and indexed first. grep -vc prints 0 but exits with 1 when
    // nothing matches, so "|| true" keeps the good result from looking like a failed command.
    EXPECT_EQ(runCommand("bcftools isec -n=2 -w1 " + dir.path("pass.vcf.gz") + " " + kSmall +
                         "/truth.vcf.gz | grep -vc '^#' || true"),
              "0\n");
    // The PASS records and the KEEP rows are the same sites.
    EXPECT_EQ(runCommand("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' -i 'FILTER=\"PASS\"' " + vcf),
              runCommand("awk -F'\\t' 'NR > 2 && $51 == \"KEEP\" {print $1\"\\t\"$2\"\\t\"$4\"\\t\"$5}' " + eight +
                         "/cs.txt"));
    // One thread, and shorter shards with the same step, write the same.
    r = runDriver(smallKitRun(one, {"-t", "1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(smallKitRun(narrow, {"-t", "8", "--traverse_param", "30000/1000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The texts are compared byte for byte. Of the VCFs only the records are compared, as -H
    // leaves the header out.
    for (const std::string& other : {one, narrow}) {
        for (const char* t : kTexts)
            EXPECT_TRUE(readWhole(other + "/" + t) == readWhole(eight + "/" + t)) << other << " " << t;
        EXPECT_EQ(runCommand("bcftools view -H " + other + "/out.vcf.gz"), runCommand("bcftools view -H " + vcf));
    }
}

// Three kinds of damage in turn: a BAM cut short, a BAM with zeros in its middle and a reference
// cut short. The first and last are refused with status 1 before the run, the second ends a run
// already under way with 255.
TEST(TNsnv, CutInputsEndTheRunWithNothingLeft)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir("tnsnv-cut");
    // A BAM cut in the middle of its data, with its index.
    runCommand("head -c 4000000 " + kSmall + "/tumor.bam > " + dir.path("cut.bam") + " && cp " + kSmall +
               "/tumor.bam.bai " + dir.path("cut.bam.bai"));
    // The later steps change this list by position: word 1 is the reference and word 3 the tumor
    // BAM. Words added in front of them would break those steps.
    std::vector<std::string> args = {"-r",
                                     kSmall + "/ref.fa",
                                     "-i",
                                     dir.path("cut.bam"),
                                     "-i",
                                     kSmall + "/normal.bam",
                                     "--algo",
                                     "TNsnv",
                                     "--tumor_sample",
                                     "TUMOR",
                                     "--normal_sample",
                                     "NORMAL",
                                     "--call_stats_out",
                                     dir.path("cs.txt"),
                                     dir.path("out.vcf.gz")};
    // Refused at set-up: no end-of-file block, and the index points past
    // the end.
    ChildResult r = runDriver(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cut.bam"), std::string::npos) << r.err;
    // Whole in size but damaged in the middle: found while reading.
    runCommand("cp " + kSmall + "/tumor.bam " + dir.path("cut.bam") + " && head -c 2000 /dev/zero | dd of=" +
               dir.path("cut.bam") + " bs=1 seek=8000000 conv=notrunc status=none");
    // The same command, as cut.bam was overwritten in place. conv=notrunc keeps everything after
    // the 2000 zero bytes, so the size, the end-of-file block and the copied index still fit and
    // the checks at set-up find nothing wrong.
    r = runDriver(args);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("cut.bam"), std::string::npos) << r.err;
    // The run had started when it met the damage, so both the VCF and the table must be cleaned up
    // and not left half written.
    EXPECT_FALSE(exists(dir.path("out.vcf.gz")));
    EXPECT_FALSE(exists(dir.path("cs.txt")));
    // A reference cut short after its index was made: its lost contigs are
    // found as it opens.
    runCommand("head -c 500000 " + kSmall + "/ref.fa > " + dir.path("ref.fa") + " && cp " + kSmall + "/ref.fa.fai " +
               dir.path("ref.fa.fai"));
    // The tumor BAM goes back to the kit's good copy, so the reference is the only damaged input.
    // Its index is that of the full file and still lists contigs that lie beyond the 500000 bytes
    // kept.
    args[1] = dir.path("ref.fa");
    args[3] = kSmall + "/tumor.bam";
    r = runDriver(args);
    // Status 1 again: the lost contigs must be noticed before the run begins, not when a shard
    // first asks for their bases.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ref.fa"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.path("out.vcf.gz")));
    EXPECT_FALSE(exists(dir.path("cs.txt")));
}
