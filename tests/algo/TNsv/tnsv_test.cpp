// `--algo TNsv` as a user runs it: the evidence files, their header and
// index, the mate lines of hand-written pairs and of the small kit (against
// an independent pysam script), their independence of threads and steps,
// and the refusals of bad use. Also the owner's form of the algorithm.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/kit.h"
#include "algo/TNsv/evidenceheader.h"
#include "algo/TNsv/tnsv.h"
#include "algo/algo/partialrun.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"
#include "tnsvtestkit.h"

using namespace tnsvkit;

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The hand-written pairs: tumor and normal reads of every class, and reads
// that must give no line (normal distance, low or missing mapping quality,
// duplicate, unmapped).
struct Pairs {
    World world;
    std::string tumor, normal, other;

    std::string seq(const std::string& contig, int pos1) const
    {
        const std::string& c = contig == "chr1" ? world.chr1 : world.chr2;
        return c.substr(static_cast<size_t>(pos1 - 1), 50);
    }
    std::string line(const std::string& name, int flag, const std::string& contig, int pos1, int mapq,
                     const std::string& rnext, int mpos1, int isize) const
    {
        const bool unmapped = flag & 0x4;
        return samLine(name, flag, contig, pos1, mapq, unmapped ? "*" : "50M", rnext, mpos1, isize,
                       unmapped ? std::string(50, 'A') : seq(contig, pos1));
    }

    Pairs()
    {
        tumor = world.bam("tumor", "t1", "TUMOR",
                          {
                              line("far", 99, "chr1", 1001, 60, "=", 2201, 1250),
                              line("far", 147, "chr1", 2201, 60, "=", 1001, -1250),
                              line("same", 65, "chr1", 3001, 60, "=", 3301, 350),
                              line("same", 129, "chr1", 3301, 60, "=", 3001, -350),
                              line("lone", 73, "chr1", 5001, 60, "=", 5001, 0),
                              line("lone", 133, "chr1", 5001, 0, "=", 5001, 0),
                              line("near", 99, "chr1", 6001, 60, "=", 6251, 300),
                              line("near", 147, "chr1", 6251, 60, "=", 6001, -300),
                              line("lowq", 97, "chr1", 7001, 3, "=", 8201, 1250),
                              line("lowq", 145, "chr1", 8201, 60, "=", 7001, -1250),
                              line("dup", 99 | 0x400, "chr1", 9001, 60, "=", 10501, 1550),
                              line("tra", 97, "chr1", 11001, 60, "chr2", 3001, 0),
                              line("tra", 145, "chr2", 3001, 60, "chr1", 11001, 0),
                              line("m255", 65, "chr1", 12001, 255, "=", 12101, 150),
                          });
        normal = world.bam("normal", "n1", "NORMAL",
                           {
                               line("nfar", 99, "chr1", 1101, 60, "=", 2401, 1350),
                               line("nfar", 147, "chr1", 2401, 60, "=", 1101, -1350),
                           });
        other = world.bam("other", "o1", "OTHER", {line("o", 0, "chr1", 101, 60, "*", 0, 0)});
    }
};

const char* const kHeader[] = {
    "##fileformat=VCFv4.2",
    "##contig=<ID=chr1,length=20000,assembly=unknown>",
    "##contig=<ID=chr2,length=10000,assembly=unknown>",
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
};

// Driver options first, then the algorithm's words.
std::vector<std::string> tn(const Pairs& p, std::vector<std::string> more, std::vector<std::string> driver = {})
{
    std::vector<std::string> a = driver;
    for (const std::string& w :
         std::vector<std::string>{"-r", p.world.ref, "-i", p.tumor, "-i", p.normal, "--algo", "TNsv", "--tumor_sample",
                                  "TUMOR", "--normal_sample", "NORMAL"})
        a.push_back(w);
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace

// The two files: BGZF with an index, the exact header, and one mate line
// per read of an abnormal pair, filed under its mate.
TEST(TNsvRun, HandWrittenPairs)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("tabix");
    Pairs p;
    const std::string out = p.world.dir.path("out");
    ChildResult r = runDriver(tn(p, {out}, {"-t", "3"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* suffix : {".data.vcf.gz", ".mat.vcf.gz"}) {
        const std::string f = out + suffix;
        runCommand("bgzip -t " + shellQuote(f));
        EXPECT_TRUE(exists(f + ".tbi")) << suffix;
        // The contig lines, then what the evidence is: its kind, its samples
        // and the run's reference and inputs, each with its size and the MD5
        // of its header text (as python reads the BAM).
        std::vector<std::string> header(std::begin(kHeader), std::end(kHeader) - 1);
        auto digest = [](const std::string& bam) {
            struct stat st;
            EXPECT_EQ(stat(bam.c_str(), &st), 0) << bam;
            std::string md5 =
                runCommand("python3 -c 'import gzip, hashlib, struct, sys; d = gzip.open(sys.argv[1]).read(); "
                           "n = struct.unpack(\"<i\", d[4:8])[0]; print(hashlib.md5(d[8:8 + n]).hexdigest())' " +
                           shellQuote(bam));
            if (!md5.empty() && md5.back() == '\n')
                md5.pop_back();
            return std::to_string(st.st_size) + ":" + md5;
        };
        for (const std::string& line :
             {std::string("##TNsvEvidence=") + (std::string(suffix) == ".data.vcf.gz" ? "data" : "mate"),
              std::string("##TNsvTumorSample=TUMOR"), std::string("##TNsvNormalSample=NORMAL"),
              "##TNsvRun=driver -r " + p.world.ref + " -i tumor.bam --input_digest " + digest(p.tumor) +
                  " -i normal.bam --input_digest " + digest(p.normal) + " --algo TNsv"})
            header.push_back(line);
        header.push_back(kHeader[3]);
        EXPECT_EQ(fileLines(f, true), header) << suffix;
    }
    EXPECT_EQ(sortedBody(out + ".data.vcf.gz"), std::vector<std::string>{});
    std::vector<std::string> expected = {
        "chr1\t2201\tfar\t*\t*\t99\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=1000;aprmapq=60;aprend=1050",
        "chr1\t1001\tfar\t*\t*\t147\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=2200;aprmapq=60;aprend=2250",
        "chr1\t3301\tsame\t*\t*\t65\t*\tAR=1;TN=1;OR=1;aprrname=chr1;aprpos=3000;aprmapq=60;aprend=3050",
        "chr1\t3001\tsame\t*\t*\t129\t*\tAR=1;TN=1;OR=1;aprrname=chr1;aprpos=3300;aprmapq=60;aprend=3350",
        "chr1\t5001\tlone\t*\t*\t73\t*\tAR=2;TN=1;OR=1;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5050",
        "chr1\t7001\tlowq\t*\t*\t145\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=8200;aprmapq=60;aprend=8250",
        "chr2\t3001\ttra\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=11000;aprmapq=60;aprend=11050",
        "chr1\t11001\ttra\t*\t*\t145\t*\tAR=0;TN=1;OR=0;aprrname=chr2;aprpos=3000;aprmapq=60;aprend=3050",
        "chr1\t2401\tnfar\t*\t*\t99\t*\tAR=0;TN=0;OR=1;aprrname=chr1;aprpos=1100;aprmapq=60;aprend=1150",
        "chr1\t1101\tnfar\t*\t*\t147\t*\tAR=0;TN=0;OR=0;aprrname=chr1;aprpos=2400;aprmapq=60;aprend=2450",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedBody(out + ".mat.vcf.gz"), expected);
    EXPECT_EQ(runCommand("tabix -l " + shellQuote(out + ".mat.vcf.gz")), "chr1\nchr2\n");
    EXPECT_EQ(runCommand("tabix " + shellQuote(out + ".mat.vcf.gz") + " chr2:3001-3001 | cut -f3"), "tra\n");

    // min_maq_sv 2 lets the low-quality read speak; 61 silences everyone.
    ChildResult low = runDriver(tn(p, {"--min_maq_sv=2", out + "2"}));
    ASSERT_EQ(low.status, 0) << low.err;
    EXPECT_EQ(sortedBody(out + "2.mat.vcf.gz").size(), expected.size() + 1);
    ChildResult high = runDriver(tn(p, {"--min_maq_sv", "61", out + "3"}));
    ASSERT_EQ(high.status, 0) << high.err;
    EXPECT_TRUE(sortedBody(out + "3.mat.vcf.gz").empty());
}

// Bad use ends at set-up with status 1 and one message; nothing is written.
TEST(TNsvRun, BadUse)
{
    REQUIRE_PROGRAM("samtools");
    Pairs p;
    const std::string out = p.world.dir.path("bad");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a third sample",
         {"-r", p.world.ref, "-i", p.tumor, "-i", p.normal, "-i", p.other, "--algo", "TNsv", "--tumor_sample", "TUMOR",
          "--normal_sample", "NORMAL", out},
         "TNsv: unmatched sample name\nTNsv: the sample \"OTHER\" is named by neither --tumor_sample \"TUMOR\" nor "
         "--normal_sample \"NORMAL\""},
        // The short texts stay; the second line names the option and the name.
        {"no tumor sample named",
         {"-r", p.world.ref, "-i", p.tumor, "--algo", "TNsv", out},
         "TNsv: unmatched sample name\nTNsv: --tumor_sample is missing (the read groups' samples: \"TUMOR\")\n"},
        {"a lower-case name",
         {"-r", p.world.ref, "-i", p.tumor, "--algo", "TNsv", "--tumor_sample", "tumor", out},
         "TNsv: unmatched sample name\nTNsv: the sample \"TUMOR\" is named by neither --tumor_sample \"tumor\" nor "
         "--normal_sample \"\""},
        {"tumor and normal the same",
         {"-r", p.world.ref, "-i", p.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "TUMOR",
          out},
         "TNsv: normal sample id not initialized\nTNsv: --normal_sample \"TUMOR\" is the --tumor_sample too"},
        {"normal sample absent",
         {"-r", p.world.ref, "-i", p.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
          out},
         "TNsv: normal sample id not initialized\nTNsv: --normal_sample \"NORMAL\" names no sample (the read groups' "
         "samples: \"TUMOR\")\n"},
        {"no reference", {"-i", p.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", out}, "TNsv: missing reference"},
        {"neither", {"--algo", "TNsv", "--tumor_sample", "TUMOR", out}, "TNsv: missing reference and bam input"},
        {"no reads", {"-r", p.world.ref, "--algo", "TNsv", "--tumor_sample", "TUMOR", out}, "TNsv: missing bam input"},
        {"unknown option", tn(p, {"--bogus", "3", out}), "TNsv: unknown option "},
        {"a value missing", tn(p, {out, "--min_maq_sv"}), "TNsv: unknown option "},
        {"junk number", tn(p, {"--min_maq_sv=abc", out}), "TNsv: invalid min_maq_sv abc"},
        {"mapping quality above 255", tn(p, {"--min_maq_sv=300", out}), "TNsv: min_maq_sv val 300 is out of range"},
        {"negative length", tn(p, {"--min_mut_len", "-1", out}), "TNsv: invalid min_mut_len -1"},
        {"count junk", tn(p, {"--min_read_support", "3x", out}), "TNsv: invalid min_read_support 3x"},
        {"no output", tn(p, {}), "TNsv: missing output file"},
        {"empty output", tn(p, {""}), "TNsv: missing output file"},
        {"two outputs", tn(p, {out, out + "b"}), "TNsv: extra argument after output"},
        {"unwritable output", tn(p, {p.world.dir.path("no/such/folder/out")}), "no/such/folder"},
        // A prefix naming a folder would make the evidence hidden files in it.
        {"a folder as the prefix", tn(p, {p.world.dir.dir() + "/"}),
         "ends in \"/\": name the files' prefix, not a folder (dir/NAME)"},
        {"the folder itself", tn(p, {p.world.dir.dir() + "/."}), "/. names a folder: name the files' prefix"},
        {"the folder above", tn(p, {p.world.dir.dir() + "/.."}), "/.. names a folder: name the files' prefix"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_FALSE(exists(out + ".data.vcf.gz") || exists(out + ".mat.vcf.gz")) << c.what;
    }
    // The parser's own diagnostic, then the system's error printer.
    ChildResult r = runDriver(tn(p, {"--bogus", "3", out}));
    EXPECT_NE(r.err.find("option ?"), std::string::npos) << r.err;

    // Not a traversal: refused when the algorithm starts (255).
    ChildResult passthru =
        runDriver({"-r", p.world.ref, "-i", p.tumor, "--passthru", "--algo", "TNsv", "--tumor_sample", "TUMOR", out});
    EXPECT_EQ(passthru.status, 255) << passthru.err;
    EXPECT_NE(passthru.err.find("Algo TNsv does not support non-traversal mode"), std::string::npos) << passthru.err;
    EXPECT_FALSE(exists(out + ".data.vcf.gz") || exists(out + ".mat.vcf.gz"));
}

// A record damaged inside the BAM ends the run with 255, and neither
// evidence file nor a staged part of one is left.
TEST(TNsvRun, DamagedInputLeavesNoEvidence)
{
    REQUIRE_PROGRAM("samtools");
    Pairs p;
    const std::string damaged = p.world.dir.path("damaged.bam");
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/readdata/damage_bam.py")) + " " +
               shellQuote(p.tumor) + " " + shellQuote(damaged) + " cigar=op same");
    const std::string folder = p.world.dir.path("outdir");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ChildResult r = runDriver({"-r", p.world.ref, "-i", damaged, "-i", p.normal, "--algo", "TNsv", "--tumor_sample",
                               "TUMOR", "--normal_sample", "NORMAL", folder + "/out"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(runCommand("ls -A " + shellQuote(folder)), "");
}

// The interval file's name is one word of the TNsvRun line, whatever it
// holds: a newline in it ended the header line, and no reader took the
// file's header.
TEST(TNsvRun, IntervalFileNameStaysOneWordOfItsLine)
{
    REQUIRE_PROGRAM("bcftools");
    Pairs p;
    const std::string bed = p.world.dir.path("a b\tc\nd.bed");
    writeWhole(bed, "chr1\t1000\t9000\n");
    const std::string out = p.world.dir.path("iv");
    ChildResult r = runDriver(tn(p, {out}, {"-t", "2", "--interval", bed}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* suffix : {".data.vcf.gz", ".mat.vcf.gz"}) {
        const std::string header = runCommand("bcftools view -h " + shellQuote(out + suffix));
        EXPECT_NE(header.find(" --interval a_b\\x09c\\x0ad.bed --interval_digest "), std::string::npos)
            << suffix << "\n"
            << header;
    }
}

// The run line names each file in one word: a name holding a blank in
// double quotes (its own quotes and backslashes escaped), read back whole;
// any other name exactly as earlier releases wrote it, quotes included. A
// line of the last release, its names cut at the blank, reads as before.
TEST(TNsvRun, NamesWithBlanksAreOneQuotedWord)
{
    const struct {
        std::string name, word;
    } names[] = {
        {"tumor.bam", "tumor.bam"},
        {"t b.bam", "\"t b.bam\""},
        {"a \"q\" b.bam", "\"a \\\"q\\\" b.bam\""},
        {"back\\slash x.bam", "\"back\\\\slash x.bam\""},
        {"\"ab\"", "\"ab\""},
        {"\"a b\".bam", "\"\\\"a b\\\".bam\""},
        {"\"a", "\"a"},
    };
    for (const auto& n : names) {
        PartialRun run;
        run.reference = "/r f/ref.fa";
        run.inputs = {"normal.bam", n.name};
        run.inputDigests = {"1:aa", "2:bb"};
        run.shards = {"w01,w02"};
        run.algorithm = "Somalux";
        const std::string line = evidenceRunText(run);
        EXPECT_EQ(line, "driver -r \"/r f/ref.fa\" -i normal.bam --input_digest 1:aa -i " + n.word +
                            " --input_digest 2:bb --shard w01,w02 --algo Somalux")
            << n.name;
        PartialRun back;
        ASSERT_TRUE(back.parse(line)) << line;
        EXPECT_EQ(back.reference, run.reference) << line;
        EXPECT_EQ(back.inputs, run.inputs) << line;
        EXPECT_EQ(back.inputDigests, run.inputDigests) << line;
        EXPECT_EQ(back.shards, run.shards) << line;
        EXPECT_EQ(back.algorithm, "Somalux") << line;
    }
    PartialRun old;
    ASSERT_TRUE(old.parse("driver -r /r f/ref.fa -i normal.bam --input_digest 1:aa -i t b.bam --input_digest 2:bb "
                          "--algo Somalux"));
    EXPECT_EQ(old.reference, "/r");
    EXPECT_EQ(old.inputs, (std::vector<std::string>{"normal.bam", "t"}));
    EXPECT_EQ(old.inputDigests, (std::vector<std::string>{"1:aa", "2:bb"}));
}

// A tumor-only input binds its sample; evidence names given by option are
// used as they are; bam_tmp_output changes nothing.
TEST(TNsvRun, TumorOnlyAndGivenNames)
{
    REQUIRE_PROGRAM("samtools");
    Pairs p;
    const std::string data = p.world.dir.path("d.vcf.gz"), mate = p.world.dir.path("m.vcf.gz");
    ChildResult r =
        runDriver({"-r", p.world.ref, "-i", p.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--data_tmp_output",
                   data, "--mate_tmp_output=" + mate, "--bam_tmp_output", "x.bam", p.world.dir.path("named")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(data) && exists(data + ".tbi") && exists(mate) && exists(mate + ".tbi"));
    EXPECT_FALSE(exists(p.world.dir.path("named.data.vcf.gz")) || exists(p.world.dir.path("x.bam")));
    EXPECT_EQ(sortedBody(mate).size(), 8u);
}

// The owner's form: the parameter block and the five names are taken as
// given, messages carry the owner's name, and what the owner reads after
// construction, init and finish is there.
TEST(TNsvOwner, ParameterBlockConstructor)
{
    REQUIRE_PROGRAM("samtools");
    Pairs p;
    FAHandle* none = nullptr;
    std::unique_ptr<BAMHandle> tumor(openAlignmentFile(p.tumor, none, true));
    std::unique_ptr<BAMHandle> normal(openAlignmentFile(p.normal, none, true));
    ASSERT_TRUE(tumor && normal);
    std::unique_ptr<ReadCache> cache(new ReadCache(std::vector<BAMHandle*>{tumor.get(), normal.get()}));
    FAHandle ref(p.world.ref.c_str());
    AlgoSettings settings;
    settings.ref = &ref;
    settings.reads = cache.get();
    settings.tempDir = p.world.dir.dir();

    TNsv::OncoSVAlgoParam block;
    int32_t* ints = &block.max_locus_gap;
    for (int i = 0; i < 21; ++i)
        ints[i] = 100 + i;
    block.min_mapQ_given = true;
    block.MaxSVSize_given = false;
    block.MinSVSize_given = true;
    block.sv_type = "DEL,INV";
    const std::string names[5] = {"NORMAL", "TUMOR", p.world.dir.path("tn"), "", ""};
    TNsv sv(&settings, "Somalux", block, names);
    EXPECT_EQ(sv.name, "Somalux");
    const int32_t* copied = &sv.param.max_locus_gap;
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(copied[i], 100 + i) << i;
    EXPECT_TRUE(sv.param.min_mapQ_given && !sv.param.MaxSVSize_given && sv.param.MinSVSize_given);
    EXPECT_EQ(sv.param.sv_type, "DEL,INV");
    // Samples are numbered in the order the merged header meets them.
    EXPECT_EQ(sv.tumor_index, 0);
    EXPECT_EQ(sv.normal_index, 1);
    EXPECT_TRUE(sv.modeMask & (1u << JOB_SHARDED_TRAVERSAL));
    EXPECT_FALSE(sv.modeMask & (1u << JOB_NON_TRAVERSAL));
    EXPECT_TRUE(sv.outputFiles().empty());

    // init names the evidence files in the temporary directory, unique,
    // keeping their extension; finish writes them there.
    sv.init();
    for (const std::string* name : {&sv.data_tmp_output, &sv.mate_tmp_output}) {
        EXPECT_EQ(name->compare(0, settings.tempDir.size(), settings.tempDir), 0) << *name;
        EXPECT_EQ(name->substr(name->size() - 7), ".vcf.gz") << *name;
    }
    EXPECT_NE(sv.data_tmp_output.find("tn.data"), std::string::npos) << sv.data_tmp_output;
    EXPECT_NE(sv.mate_tmp_output.find("tn.mat"), std::string::npos) << sv.mate_tmp_output;
    sv.finish();
    // The contigs and the evidence lines of addEvidenceHeaderLines.
    EXPECT_EQ(fileLines(sv.data_tmp_output, true).size(), 8u);
    EXPECT_TRUE(exists(sv.mate_tmp_output + ".tbi"));
    sv.finish();  // a second finish does nothing

    // The owner's name leads its messages.
    const std::string swapped[5] = {"NORMAL", "NORMAL", p.world.dir.path("tn2"), "", ""};
    try {
        TNsv bad(&settings, "Somalux", block, swapped);
        ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Somalux: unmatched sample name\nSomalux: the sample \"TUMOR\" is named by "
                                         "neither --tumor_sample \"NORMAL\" nor --normal_sample \"NORMAL\" (the "
                                         "read groups' samples: \"TUMOR\", \"NORMAL\")");
    }
}

// The small kit: the mate lines equal those an independent pysam script
// computes from the BAMs, and both files are the same for any thread count
// and any shard and step lengths (each read once); region queries through
// the index equal a scan of the text. Without the kit's tumor the germline
// sample stands in.
TEST(TNsvKit, MateLinesAgainstPysamAndInvariance)
{
    REQUIRE_KIT("ref.fa", "normal.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("tabix");
    const bool haveTumor = access((kit + "/tumor.bam").c_str(), R_OK) == 0;
    const std::string tumor = kit + (haveTumor ? "/tumor.bam" : "/sample.bam");
    const std::string tumorName = haveTumor ? "TUMOR" : "NA0001";
    ScratchDir dir("tnsvkit");
    std::vector<std::string> expected =
        splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/TNsv/mate_lines.py")) + " " +
                              tumorName + " 6 " + shellQuote(tumor) + " " + shellQuote(kit + "/normal.bam")));
    std::sort(expected.begin(), expected.end());
    ASSERT_GT(expected.size(), 100u);

    const std::vector<std::vector<std::string>> variants = {
        {"-t", "8"},
        {"-t", "1"},
        {"-t", "8", "--traverse_param", "1000000/1000"},
        {"-t", "1", "--traverse_param", "250000/400"},
        {"-t", "8", "--traverse_param", "100000/100"},
    };
    std::string firstData;
    for (size_t v = 0; v < variants.size(); ++v) {
        const std::string out = dir.path("run" + std::to_string(v));
        std::vector<std::string> args = variants[v];
        for (const std::string& a :
             {std::string("-r"), kit + "/ref.fa", std::string("-i"), tumor, std::string("-i"), kit + "/normal.bam",
              std::string("--algo"), std::string("TNsv"), std::string("--tumor_sample"), tumorName,
              std::string("--normal_sample"), std::string("NORMAL"), out})
            args.push_back(a);
        ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sortedBody(out + ".mat.vcf.gz"), expected) << variants[v].back();
        // The data file is the same byte for byte once decompressed.
        const std::string data = runCommand("bgzip -dc " + shellQuote(out + ".data.vcf.gz"));
        if (v == 0)
            firstData = data;
        EXPECT_EQ(data, firstData) << variants[v].back();
        if (v == 0)
            for (const char* suffix : {".data.vcf.gz", ".mat.vcf.gz"}) {
                runCommand("bgzip -t " + shellQuote(out + suffix));
                // The index lists the contigs that have lines.
                std::string listed;
                for (const char* c : {"chr1", "chr2", "chr3"})
                    for (const std::string& l : fileLines(out + suffix, false))
                        if (l.compare(0, 5, std::string(c) + "\t") == 0) {
                            listed += std::string(c) + "\n";
                            break;
                        }
                EXPECT_EQ(runCommand("tabix -l " + shellQuote(out + suffix)), listed) << suffix;
                runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/readdata/vcf_region_check.py")) + " " +
                           shellQuote(out + suffix) + " 100 7");
            }
    }
}

namespace {

// The lines of a pysam fact script, split at blanks.
std::vector<std::vector<std::string>> factRows(const std::string& args)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& l : splitLines(
             runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/TNsv/clip_truth.py")) + " " + args))) {
        std::vector<std::string> row;
        std::istringstream in(l);
        for (std::string w; in >> w;)
            row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

struct DataLine {
    std::string contig;
    long pos;
    char type;
    unsigned rd;
};

std::vector<DataLine> dataLines(const std::string& path)
{
    std::vector<DataLine> out;
    for (const std::string& l : fileLines(path, false)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string w; std::getline(in, w, '\t');)
            f.push_back(w);
        EXPECT_EQ(f.size(), 8u) << l;
        if (f.size() != 8)
            continue;
        const size_t type = f[7].find("type="), rd = f[7].find("rd=");
        out.push_back({f[0], std::stol(f[1]), f[7][type + 5], static_cast<unsigned>(std::stoul(f[7].substr(rd + 3)))});
    }
    return out;
}

}  // namespace

// The small kit run as a new user would: every somatic breakpoint that at
// least 5 tumor reads show clipped has a data line within 10 bases with
// the clip type of its junction; no germline junction that at least 3
// normal reads carry gives one; every line's depth is the tumor depth
// under the fetch's filters.
TEST(TNsvKit, DataLinesAgainstTruth)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bgzip");
    ScratchDir dir("tnsvkit");
    const std::string out = dir.path("tn");
    ChildResult r = runDriver({"-t", "8", "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "-i", kit + "/normal.bam",
                               "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* timer : {"TranCount:", "HAPCMP:", "VARFINALFILTERING:"})
        EXPECT_NE(r.err.find(timer), std::string::npos) << timer;
    const std::vector<DataLine> lines = dataLines(out + ".data.vcf.gz");
    ASSERT_FALSE(lines.empty());

    int checked = 0;
    for (const auto& row :
         factRows("somatic " + shellQuote(kit + "/tumor.bam") + " " + shellQuote(kit + "/truth.somatic.vcf.gz"))) {
        ASSERT_EQ(row.size(), 4u);
        if (std::stoi(row[3]) < 5)
            continue;
        ++checked;
        const long x = std::stol(row[1]);
        bool found = false;
        for (const DataLine& l : lines)
            found = found || (l.contig == row[0] && std::labs(l.pos - (x + 1)) <= 10 && l.type == row[2][0]);
        EXPECT_TRUE(found) << "somatic breakpoint " << row[0] << ":" << x << " " << row[2];
    }
    EXPECT_GE(checked, 4);

    checked = 0;
    for (const auto& row :
         factRows("germline " + shellQuote(kit + "/normal.bam") + " " + shellQuote(kit + "/truth.sv.vcf.gz"))) {
        ASSERT_EQ(row.size(), 3u);
        if (std::stoi(row[2]) < 3)
            continue;
        ++checked;
        const long x = std::stol(row[1]);
        for (const DataLine& l : lines)
            EXPECT_FALSE(l.contig == row[0] && l.pos == x + 1) << "germline junction " << row[0] << ":" << x;
    }
    EXPECT_GE(checked, 10);

    std::string where;
    for (const DataLine& l : lines)
        where += " " + l.contig + ":" + std::to_string(l.pos);
    const auto depths = factRows("depth " + shellQuote(kit + "/tumor.bam") + where);
    ASSERT_EQ(depths.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::to_string(lines[i].rd), depths[i][0]) << lines[i].contig << ":" << lines[i].pos;
}

// A step of 120 clipped loci checks its consensus records as pool tasks:
// the run writes their lines; when one task throws, the run ends with
// status 255 once the step's other tasks are done, and leaves no evidence.
TEST(TNsvRun, CrowdedStepAndAFailingTask)
{
    REQUIRE_PROGRAM("samtools");
    World world;
    const std::string other = [] {
        std::mt19937 rng(5);
        std::string s(200, 'A');
        for (char& c : s)
            c = "ACGT"[rng() & 3];
        return s;
    }();
    std::vector<std::string> lines;
    for (int i = 0; i < 120; ++i) {
        const int end = 1000 + 6 * i;  // 0-based end of the aligned bases
        for (int copy = 0; copy < 2; ++copy)
            lines.push_back(samLine(
                "c" + std::to_string(i) + "_" + std::to_string(copy), 0, "chr1", end - 50 + 1, 60, "50M20S", "*", 0, 0,
                world.chr1.substr(static_cast<size_t>(end - 50), 50) + other.substr(static_cast<size_t>(i % 100), 20)));
    }
    const std::string tumor = world.bam("crowd", "t1", "TUMOR", lines);
    const std::vector<std::string> args = {
        "-t",     "2",    "--traverse_param", "20000/20000", "-r", world.ref, "-i", tumor,
        "--algo", "TNsv", "--tumor_sample",   "TUMOR"};

    std::vector<std::string> ok = args;
    ok.push_back(world.dir.path("ok"));
    ChildResult r = runDriver(ok);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileLines(world.dir.path("ok.data.vcf.gz"), false).size(), 120u);

    const std::string folder = world.dir.path("failed");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> failing = args;
    failing.push_back(folder + "/tn");
    r = runDriver(failing, [] {
        clipSupportTaskHook = [](const SoftClipStruct& c) {
            if (c.breakpoint == 1000 + 6 * 60)
                throw std::runtime_error("support check failed on purpose");
        };
    });
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("support check failed on purpose"), std::string::npos) << r.err;
    EXPECT_EQ(runCommand("ls -A " + shellQuote(folder)), "");
}

// Clipped normal reads never make a breakpoint of their own: three reads
// clipped alike make a data line in the tumor, none in the normal. (The
// depth of a right clip is taken at the first base past the reads.)
TEST(TNsvRun, OnlyTumorClipsMakeBreakpoints)
{
    REQUIRE_PROGRAM("samtools");
    World world;
    const std::string clip = "ACGTTGCAACGGTTAACCGGTTAAGG";
    auto clipped = [&](const std::string& name, int end) {
        return samLine(name, 0, "chr1", end - 60 + 1, 60, "60M26S", "*", 0, 0,
                       world.chr1.substr(static_cast<size_t>(end - 60), 60) + clip);
    };
    const std::string tumor =
        world.bam("t", "t1", "TUMOR", {clipped("a", 1000), clipped("b", 1000), clipped("c", 1000)});
    const std::string normal =
        world.bam("n", "n1", "NORMAL", {clipped("d", 5000), clipped("e", 5000), clipped("f", 5000)});
    const std::string out = world.dir.path("out");
    ChildResult r = runDriver({"-r", world.ref, "-i", tumor, "-i", normal, "--algo", "TNsv", "--tumor_sample", "TUMOR",
                               "--normal_sample", "NORMAL", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = fileLines(out + ".data.vcf.gz", false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "chr1\t1001\t*\t*\t*\t*\t*\tend=1002;rct=3;type=R;ref=" + world.chr1.substr(940, 60) +
                            ";alt=" + clip + ";tmapq=180;rd=0");
}
