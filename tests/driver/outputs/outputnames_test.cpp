// The output checks of the driver with real algorithms, as a user meets
// them: an output named by a link to no file yet is checked where the link
// ends; an output named where readers look for an input's index with its
// extension replaced (tumor.csi, dbsnp.vcf.csi), or at the aligner's index
// of the reference when an aligner runs, is refused; a script's
// ctx.output() takes the driver's checks. Every refused run leaves the
// fixture's folder byte for byte as it was, and the inputs still read;
// the valid forms beside each run and give outputs that read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/namespaces.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

// The tumor/normal fixture copied into one folder, with a call set of one
// numeric INFO feature, a truth set of half its records and a model
// trained on them by the driver itself.
struct Fixture {
    ScratchDir d{"outputnames"};
    std::string at(const std::string& name) const { return d.path(name); }
    std::string q(const std::string& name) const { return shellQuote(at(name)); }

    Fixture()
    {
        const std::string data = sourcePath("tests/algo/onco/data");
        runCommand("cd " + shellQuote(d.dir()) + " && cp " + shellQuote(data) + "/ref.fa* " + shellQuote(data) +
                   "/*.bam* " + shellQuote(data) + "/dbsnp.vcf.gz* . && (zcat dbsnp.vcf.gz | grep '^##' && " +
                   "echo '##INFO=<ID=X,Number=1,Type=Float,Description=\"x\">' && zcat dbsnp.vcf.gz | grep " +
                   "'^#CHROM' && zcat dbsnp.vcf.gz | grep -v '^#' | awk -F '\\t' 'BEGIN { OFS = \"\\t\" } " +
                   "{ $8 = \"X=\" (NR % 2 ? NR : NR + 1000); print }') | bgzip > calls.vcf.gz && tabix -p vcf " +
                   "calls.vcf.gz && (zcat calls.vcf.gz | grep '^#' && zcat calls.vcf.gz | grep -v '^#' | " +
                   "awk 'NR % 2 == 0') | bgzip > truth.vcf.gz && tabix -p vcf truth.vcf.gz && echo tranches > t.txt");
        writeWhole(at("p.json"), "{\"TruthVCF\": \"" + at("truth.vcf.gz") + "\", \"InputVCF\": \"" +
                                     at("calls.vcf.gz") + "\", \"Model_Params_File\": \"" + at("model.bin") +
                                     "\", \"Features\": \"X\", \"Preset_Params\": "
                                     "{\"max_num_of_tree_in_the_forest\": 3, \"max_depth\": 3}}\n");
        ChildResult train = driver("--algo TNModelTrain --param " + q("p.json"));
        EXPECT_EQ(train.status, 0) << train.err;
    }
    // The driver over the fixture's reference, `words` after it; its
    // standard output a pipe into `out`, or discarded.
    ChildResult driver(const std::string& words, const std::string& out = std::string()) const
    {
        return runShell("cd " + shellQuote(d.dir()) + " && timeout 120 " + shellQuote(driverPath()) +
                        " -t 2 -r ref.fa " + words + (out.empty() ? " >/dev/null" : " | cat > " + shellQuote(out)));
    }
    // Names, modes, sizes, link targets and MD5 sums of everything.
    std::string state() const
    {
        return runCommand("cd " + shellQuote(d.dir()) + " && ls -lAR --time-style=+ && find . -type f | sort | " +
                          "xargs md5sum");
    }
};

// A script algorithm (t.py Algo OUT) that asks ctx.output() for OUT as it
// opens and writes "mine" there as it closes.
const char kScriptWritingItsOutput[] = "class E:\n"
                                       "    def __init__(self, ctx): pass\n"
                                       "    def start(self): pass\n"
                                       "    def step(self, s, e): pass\n"
                                       "    def stop(self): return None\n"
                                       "class Algo:\n"
                                       "    def __init__(self, ctx, out): self.ctx, self.out = ctx, out\n"
                                       "    def open(self): self.f = open(self.ctx.output(self.out), 'w')\n"
                                       "    def engine(self, ctx): return E(ctx)\n"
                                       "    def accumulate(self, v): pass\n"
                                       "    def close(self): self.f.write('mine\\n'); self.f.close()\n";

struct Case {
    std::string words;    // after the reference
    int status;           // 0: a valid form
    std::string message;  // a part of standard error
};

// Each case from one folder state: a refused one leaves it as it was.
// Standard output goes into `out` when one is named.
void runCases(const Fixture& f, const std::vector<Case>& cases, const std::string& out = std::string())
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string before = f.state();
        ChildResult r = f.driver(c.words, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(f.state(), before);
        }
    }
}

// A link to no file yet as the output: the model at the file's old index
// name (removed as the output is put in place: the model was gone, exit
// 0), and ApplyVarCal writing its VCF into the calls' index slot (bcftools
// then failed on the calls). A link whose end is free is written through.
TEST(OutputNames, LinksToNoFileAreCheckedWhereTheyEnd)
{
    REQUIRE_PROGRAM("bcftools");
    Fixture f;
    runCommand("cd " + shellQuote(f.d.dir()) + " && mkdir o o2 && cp model.bin o2/real.vcf.gz.csi && " +
               "ln -s ../o2/real.vcf.gz o/x.vcf.gz && ln -s ../calls.vcf.gz.csi o/y.vcf.gz && " +
               "ln -s ../o2/free.vcf.gz o/free.vcf.gz");
    const std::string apply = "--algo TNModelApply --vcf calls.vcf.gz --model ";
    runCases(f, {
                    {apply + "o2/real.vcf.gz.csi o/x.vcf.gz", 1,
                     "Error: Output file o/x.vcf.gz's index file " + f.at("o2/real.vcf.gz.csi") +
                         " is also an input of the run (o2/real.vcf.gz.csi)\n"},
                    {"--algo ApplyVarCal --vcf calls.vcf.gz --recal truth.vcf.gz --tranches_file t.txt o/y.vcf.gz", 1,
                     "Error: Output file o/y.vcf.gz is also an index file of an input of the run (calls.vcf.gz)\n"},
                    {apply + "o2/real.vcf.gz.csi o/free.vcf.gz", 0, ""},
                });
    EXPECT_EQ(readWhole(f.at("o2/real.vcf.gz.csi")), readWhole(f.at("model.bin")));
    struct stat st;
    ASSERT_EQ(lstat(f.at("o/free.vcf.gz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The calls read by region through their own index; the output through
    // the link, by region through the index beside the link.
    const std::string calls = runCommand("bcftools view -H " + f.q("calls.vcf.gz") + " w01 | cut -f 1-5");
    EXPECT_NE(calls, "");
    EXPECT_EQ(runCommand("bcftools view -H " + f.q("o/free.vcf.gz") + " w01 | cut -f 1-5"), calls);
}

// Where readers look for an input's index with its last extension
// replaced (samtools failed on tumor.bam once tumor.csi was a table), and
// with an aligner over the reference, its index beside the reference (bwa
// aborted once ref.fa.bwt was a VCF). Names that only begin with the
// reference's name stay outputs.
TEST(OutputNames, InputIndexNamesAndTheAlignersIndexAreRefused)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    Fixture f;
    writeWhole(f.at("ref.fa.bwt"), "bwt\n");
    writeWhole(f.at("ref.fa.0123"), "0123\n");
    const std::string tn = "-i tumor.bam -i normal.bam --algo ";
    const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL ";
    const std::string aligner =
        " --sv_map_cmd " + shellQuote("/usr/bin/python3 " + sourcePath("tests/algo/TNsv/pipeline/seed_aligner.py")) +
        " ";
    auto slot = [](const std::string& out, const std::string& in) {
        return "Error: Output file " + out + " is also an index file of an input of the run (" + in + ")\n";
    };
    runCases(f, {
                    {tn + "TNsnv" + samples + "--call_stats_out tumor.csi o.vcf.gz", 1, slot("tumor.csi", "tumor.bam")},
                    {tn + "TNsnv" + samples + "-d dbsnp.vcf.gz --call_stats_out dbsnp.vcf.csi o.vcf.gz", 1,
                     slot("dbsnp.vcf.csi", "dbsnp.vcf.gz")},
                    {tn + "TNsnv" + samples + "-d dbsnp.vcf.gz --call_stats_out dbsnp.vcf.tbi o.vcf.gz", 1,
                     slot("dbsnp.vcf.tbi", "dbsnp.vcf.gz")},
                    {tn + "Somalux" + samples + aligner + "--pre_output ref.fa.bwt o.vcf.gz", 1,
                     "Error: Output file ref.fa.bwt is also an input of the run (ref.fa.bwt)\n"},
                    {tn + "Somalux" + samples + aligner + "ref.fa.0123", 1,
                     "Error: Output file ref.fa.0123 is also an input of the run (ref.fa.0123)\n"},
                    {tn + "Somalux" + samples + aligner + "ref.fa.calls.vcf.gz", 0, ""},
                });
    EXPECT_EQ(runCommand("samtools view -c " + f.q("tumor.bam") + " w01:1-1500"),
              runCommand("samtools view " + f.q("tumor.bam") + " | awk '$3 == \"w01\"' | wc -l | tr -d ' '"));
    EXPECT_NE(runCommand("bcftools view -H " + f.q("dbsnp.vcf.gz") + " w01"), "");
    EXPECT_EQ(runCommand("bcftools view " + f.q("ref.fa.calls.vcf.gz") + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(readWhole(f.at("ref.fa.bwt")), "bwt\n");
}

// The index each writer makes beside its output, whatever the output's name
// says, must be a name the file system takes: LocusCollector's ".tbi"
// beside a ".gz" name, a VCF's ".idx" beside a name without ".vcf". Such
// runs went to their end, then failed to rename the index (255) and left
// the data in place without it; now they end at set-up, and a name whose
// index just fits is written with its index.
TEST(OutputNames, IndexesTheWritersMakeMustFitTheirNames)
{
    Fixture f;
    runCommand("mkdir " + f.q("o"));
    auto tooLong = [](const std::string& out, const std::string& index) {
        return "Error: Output file o/" + out + "'s index file o/" + index +
               ": File name too long (a name in a path has at most 255 bytes, a path at most 4095)\n";
    };
    const std::string scores = std::string(249, 's') + ".gz", calls = std::string(252, 'g');
    const std::string applied(255, 'a');
    runCases(f, {
                    {"-i tumor.bam --algo LocusCollector o/" + scores, 1, tooLong(scores, scores + ".tbi")},
                    {"-i tumor.bam --interval w01 --algo Genotyper o/" + calls, 1, tooLong(calls, calls + ".idx")},
                    {"--algo ApplyVarCal --vcf calls.vcf.gz --recal truth.vcf.gz --tranches_file t.txt o/" + applied, 1,
                     tooLong(applied, applied + ".idx")},
                });
    const std::string fits = std::string(248, 's') + ".gz", fitting = std::string(251, 'g');
    runCases(f, {
                    {"-i tumor.bam --algo LocusCollector o/" + fits, 0, ""},
                    {"-i tumor.bam --interval w01 --algo Genotyper o/" + fitting, 0, ""},
                });
    for (const std::string& file : {fits, fits + ".tbi", fitting, fitting + ".idx"}) {
        struct stat st;
        EXPECT_EQ(stat(f.at("o/" + file).c_str(), &st), 0) << file;
    }
}

// A script's own output, named through ctx.output(), takes the checks of
// every other output: not where readers look for an input's index (the
// reference's REF.fai, the BAM's IN.bai, IN.bam.csi), not where an index it
// would remove as an old one is a file the run reads. A name of its own is
// written.
TEST(OutputNames, ScriptOutputsTakeTheDriversChecks)
{
    Fixture f;
    writeWhole(f.at("t.py"), kScriptWritingItsOutput);
    writeWhole(f.at("o.txt.bai"), "w01\t0\t1500\n");
    const std::string script = "-i tumor.bam --algo Python t.py Algo ";
    auto slot = [](const std::string& out, const std::string& in) {
        return "PermissionError: Output file " + out + " is also an index file of an input of the run (" + in + ")";
    };
    runCases(f, {
                    {script + "ref.fai", 255, slot("ref.fai", "ref.fa")},
                    {script + "tumor.bai", 255, slot("tumor.bai", "tumor.bam")},
                    {script + "tumor.bam.csi", 255, slot("tumor.bam.csi", "tumor.bam")},
                    {"--interval o.txt.bai " + script + "o.txt", 255,
                     "PermissionError: Output file o.txt's index file o.txt.bai is also an input of the run "
                     "(o.txt.bai)"},
                    {script + "mine.txt", 0, ""},
                    // No reader of a BAM takes a ".tbi".
                    {script + "tumor.tbi", 0, ""},
                });
    EXPECT_EQ(readWhole(f.at("mine.txt")), "mine\n");
    EXPECT_EQ(readWhole(f.at("tumor.tbi")), "mine\n");
}

// Standard output takes one output of a run: a second one there ("-",
// /dev/stdout while it is a pipe, a script's ctx.output("-")) would
// interleave with the first (two haplotype BAMs there gave a file samtools
// could not read, exit 0). The index the haplotype BAM on standard output
// gets, "-.bai" in the current folder, is checked as any output's. One
// output there, with any others in files, is written.
TEST(OutputNames, StandardOutputTakesOneOutput)
{
    REQUIRE_PROGRAM("samtools");
    Fixture f;
    writeWhole(f.at("t.py"), kScriptWritingItsOutput);
    writeWhole(f.at("-.bai"), "w01\t0\t100\n");
    // Standard output goes into a file outside the fixture's folder.
    ScratchDir piped{"outputnames-stdout"};
    const std::string bam = piped.path("stdout.bam");
    const std::string reads = "-i tumor.bam --interval w01 --algo ";
    const std::string second =
        "Error: Output file - is also another output of the run (-)\nBoth are standard output, which takes one "
        "output of a run: name a file for the other\n";
    runCases(f,
             {
                 {reads + "Zozivezazo --bam_output - z.vcf.gz --algo Germlux --bam_output - g.vcf.gz", 1, second},
                 {reads + "Zozivezazo --bam_output - z.vcf.gz --algo Germlux --bam_output /dev/stdout g.vcf.gz", 1,
                  "Error: Output file /dev/stdout is also another output of the run (-)\n"},
                 {reads + "Zozivezazo --bam_output - z.vcf.gz --algo Python t.py Algo -", 255,
                  "PermissionError: Output file - is also another output of the run (-)"},
                 {"--interval -.bai -i tumor.bam --algo Zozivezazo --bam_output - z.vcf.gz", 1,
                  "Error: Output file -.bai is also an input of the run (-.bai)\n"},
             },
             bam);
    unlink(f.at("-.bai").c_str());
    runCases(f,
             {
                 {reads + "Zozivezazo --bam_output - z.vcf.gz --algo QualityYield ./-.bai", 1,
                  "Error: Output file -.bai is also another output of the run (./-.bai)\n"},
                 {reads + "Zozivezazo --bam_output - z.vcf.gz --algo Python t.py Algo mine.txt", 0, ""},
             },
             bam);
    // A VCF writer takes "-" as a file's name: two of them are one file,
    // not two streams.
    const ChildResult twoFiles = f.driver(reads + "Zozivezazo - --algo Genotyper -", bam);
    EXPECT_EQ(twoFiles.status, 1);
    EXPECT_NE(twoFiles.err.find("Error: Output file - is also another output of the run (-)\n"), std::string::npos)
        << twoFiles.err;
    EXPECT_EQ(twoFiles.err.find("Both are standard output"), std::string::npos) << twoFiles.err;
    // Genotyper's calls in a file named "-" beside the BAM on standard
    // output (the BAM and its index are read below).
    runCases(f, {{reads + "Zozivezazo --bam_output - z.vcf.gz --algo Genotyper -", 0, ""}}, bam);
    runCommand("bcftools view -h " + shellQuote(f.at("-")) + " | grep -q '^#CHROM'");
    unlink(f.at("-").c_str());
    EXPECT_EQ(readWhole(f.at("mine.txt")), "mine\n");
    // The BAM on standard output, its index "-.bai" in the run's folder:
    // samtools reads the records by region through it.
    ASSERT_EQ(rename(f.at("-.bai").c_str(), (bam + ".bai").c_str()), 0);
    runCommand("samtools quickcheck " + shellQuote(bam));
    const std::string all = runCommand("samtools view " + shellQuote(bam) + " | wc -l | tr -d ' '");
    EXPECT_NE(all, "0\n");
    EXPECT_EQ(runCommand("samtools view -c " + shellQuote(bam) + " w01:1-1500"), all);
    EXPECT_EQ(runCommand("samtools view -c " + shellQuote(bam) + " w02"), "0\n");
    // A script's output alone there is written to standard output.
    ChildResult alone =
        f.driver(reads + "Zozivezazo --bam_output z.bam z.vcf.gz --algo Python t.py Algo -", piped.path("script.out"));
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(readWhole(piped.path("script.out")), "mine\n");
}

// Standard output open on a file the run reads is judged as /dev/stdout
// named there is: the haplotype BAM sent to "-" with ">>tumor.bam" (or
// "1<>" on the BAM's index, or on the reference) was written into the
// input, exit 0. Sent to a file of its own, it is written there.
TEST(OutputNames, StandardOutputOpenOnAnInputIsRefused)
{
    REQUIRE_PROGRAM("samtools");
    Fixture f;
    const std::string run = "cd " + shellQuote(f.d.dir()) + " && timeout 120 " + shellQuote(driverPath()) +
                            " -t 2 -r ref.fa -i tumor.bam --interval w01 --algo Zozivezazo --bam_output ";
    const std::string reads = runCommand("samtools view -c " + f.q("tumor.bam") + " w01:1-1500");
    const struct {
        const char* redirect;
        const char* input;
    } cases[] = {{">>tumor.bam", "tumor.bam"}, {"1<>tumor.bam.bai", "tumor.bam.bai"}, {"1<>ref.fa", "ref.fa"}};
    for (const auto& c : cases)
        for (const std::string out : {"-", "/dev/stdout"}) {
            SCOPED_TRACE(out + " " + c.redirect);
            const std::string before = f.state();
            ChildResult r = runShell(run + out + " z.vcf.gz " + c.redirect);
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string refused =
                "Error: Output file " + out + " is also an input of the run (" + c.input + ")\n" +
                (out == "-" ? "Standard output, where - goes, is open on that file: send it elsewhere\n" : "");
            EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
            EXPECT_EQ(f.state(), before);
        }
    EXPECT_EQ(runCommand("samtools view -c " + f.q("tumor.bam") + " w01:1-1500"), reads);
    ChildResult own = runShell(run + "- z.vcf.gz >hap.bam");
    EXPECT_EQ(own.status, 0) << own.err;
    runCommand("samtools quickcheck " + f.q("hap.bam"));
}

// A VCF writer takes "-" as the name of a file, and gives that file its
// index, "-.idx", with the checks every index gets: Genotyper wrote "-"
// without one, so no reader could query it by region, and the haplotype
// BAM on standard output with the calls in the file "-" was refused as two
// outputs on standard output.
TEST(OutputNames, AVcfWrittenToTheFileDashGetsItsIndex)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    Fixture f;
    writeWhole(f.at("-.idx"), "w01\t0\t1500\n");
    const std::string reads = "-i tumor.bam --interval w01 --algo ";
    runCases(f, {
                    {reads + "Genotyper - --algo QualityYield ./-.idx", 1,
                     "Error: Output file ./-.idx is also an index file of another output of the run (-)\n"},
                    {"-i tumor.bam --interval -.idx --algo Genotyper -", 1,
                     "Error: Output file -'s index file -.idx is also an input of the run (-.idx)\n"},
                });
    unlink(f.at("-.idx").c_str());
    // The file "-" holds the records a named output gets, and the driver
    // reads it by region through "-.idx" (a plain VCF without its index is
    // refused there): as known sites, it marks every call known.
    runCases(f, {
                    {reads + "Genotyper - --algo Genotyper named.vcf", 0, ""},
                    {reads + "Genotyper --dbsnp ./- again.vcf", 0, ""},
                });
    const std::string calls = runCommand("bcftools view -H " + f.q("named.vcf"));
    EXPECT_NE(calls, "");
    EXPECT_EQ(runCommand("bcftools view -H " + f.q("-")), calls);
    EXPECT_EQ(runCommand("bcftools view -H -i 'INFO/DB=1' " + f.q("again.vcf") + " | cut -f 1-2"),
              runCommand("bcftools view -H " + f.q("named.vcf") + " | cut -f 1-2"));
    for (const char* name : {"-", "-.idx"})
        unlink(f.at(name).c_str());
    // The haplotype BAM on standard output, its calls in the file "-":
    // samtools reads the BAM by region through "-.bai", bcftools the calls.
    ScratchDir piped{"outputnames-stdout"};
    const std::string bam = piped.path("stdout.bam");
    runCases(f, {{reads + "Zozivezazo --bam_output - -", 0, ""}}, bam);
    struct stat st;
    EXPECT_EQ(stat(f.at("-.idx").c_str(), &st), 0);
    EXPECT_NE(runCommand("bcftools view -h " + f.q("-") + " | grep -c '^#CHROM'"), "0\n");
    ASSERT_EQ(rename(f.at("-.bai").c_str(), (bam + ".bai").c_str()), 0);
    const std::string all = runCommand("samtools view " + shellQuote(bam) + " | wc -l | tr -d ' '");
    EXPECT_NE(all, "0\n");
    EXPECT_EQ(runCommand("samtools view -c " + shellQuote(bam) + " w01:1-1500"), all);
}

// On FAT32 and exFAT each spelling of a name gets its own inode, so an
// output Ref.fa was taken for another file than the input ref.fa and
// replaced it (exit 0); the same for the BAM, the indexes of both, an
// output where a reader looks for the BAM's index, two outputs that differ
// only in case, standard output opened on another spelling of the BAM and
// a script's output. There every name is compared without case, in any
// folder of the file system; in a folder that tells case, Ref.fa is a file
// of its own and written.
TEST(OutputNames, CaseFoldingFoldersTellNoSpellingApart)
{
    REQUIRE_PROGRAM("samtools");
    const std::string data = sourcePath("tests/algo/onco/data");
    const std::string qy = "-r ref.fa -i tumor.bam --algo QualityYield ";
    const std::string input = "is also an input of the run (";
    // The words after the driver's path.
    const std::vector<Case> cases = {
        {qy + "Ref.fa", 1, "Error: Output file Ref.fa " + input + "ref.fa)\n"},
        {qy + "Tumor.bam", 1, "Error: Output file Tumor.bam " + input + "tumor.bam)\n"},
        {qy + "TUMOR.BAM.BAI", 1, "Error: Output file TUMOR.BAM.BAI " + input + "tumor.bam.bai)\n"},
        {qy + "REF.FA.FAI", 1, "Error: Output file REF.FA.FAI " + input + "ref.fa.fai)\n"},
        {qy + "tumor.BAI", 1,
         "Error: Output file tumor.BAI is also an index file of an input of the run (tumor.bam)\n"},
        {"-r sub/ref.fa -i tumor.bam --algo QualityYield SUB/Ref.FA", 1,
         "Error: Output file SUB/Ref.FA " + input + "sub/ref.fa)\n"},
        {qy + "a.txt --algo MeanQualityByCycle A.TXT", 1,
         "Error: Output file A.TXT is also another output of the run (a.txt)\n"},
        {"-r ref.fa --interval t.txt.idx -i tumor.bam --algo QualityYield T.TXT", 1,
         "Error: Output file T.TXT's index file T.TXT.idx " + input + "t.txt.idx)\n"},
        {"-r ref.fa -i tumor.bam --interval w01 --algo Zozivezazo --bam_output - z.vcf.gz >>Tumor.bam", 1,
         "Error: Output file - " + input + "tumor.bam)\n"},
        {"-r ref.fa -i tumor.bam --algo Python t.py Algo REF.FA", 255,
         "PermissionError: Output file REF.FA " + input + "ref.fa)"},
    };
    for (const FuseImageKind& k : fuseImageKinds()) {
        SCOPED_TRACE(k.name);
        SKIP_OR_FAIL_MISSING(missingProgram(k.mkfs) + missingProgram(k.mount));
        ScratchImageMount image(k.kind, "outputnames-case");
        if (!image.why().empty())
            GTEST_SKIP() << image.why();
        const std::string& at = image.at();
        runCommand("cd " + shellQuote(at) + " && cp " + shellQuote(data) + "/ref.fa* " + shellQuote(data) +
                   "/tumor.bam* . && mkdir sub && cp ref.fa* sub/ && printf 'w01\\t0\\t1500\\n' > t.txt.idx");
        writeWhole(at + "/t.py", kScriptWritingItsOutput);
        const std::string listed =
            "cd " + shellQuote(at) + " && ls -lAR --time-style=+ && find . -type f | " + "sort | xargs md5sum";
        const std::string before = runCommand(listed);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.words);
            ChildResult r = runShell("cd " + shellQuote(at) + " && timeout 120 " + shellQuote(driverPath()) + " -t 2 " +
                                     c.words + (c.words.find('>') == std::string::npos ? " >/dev/null" : ""));
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(runCommand(listed), before);
        }
        EXPECT_EQ(runCommand("samtools faidx " + shellQuote(at + "/ref.fa") + " w01:1-20 | tail -n 1"),
                  runCommand("samtools faidx " + shellQuote(data + "/ref.fa") + " w01:1-20 | tail -n 1"));
        EXPECT_EQ(runCommand("samtools view -c " + shellQuote(at + "/tumor.bam") + " w01:1-1500"),
                  runCommand("samtools view -c " + shellQuote(data + "/tumor.bam") + " w01:1-1500"));
        // A name no input has is written there, with nothing else left.
        ChildResult own =
            runShell("cd " + shellQuote(at) + " && " + shellQuote(driverPath()) + " " + qy + "qy.txt 2>&1");
        EXPECT_EQ(own.status, 0) << own.out;
        EXPECT_EQ(runCommand("cd " + shellQuote(at) + " && ls -A | grep -c '^\\.tmp\\.' || true"), "0\n");
        EXPECT_NE(readWhole(at + "/qy.txt"), "");
    }
    // Where case is told, Ref.fa is a file of its own beside ref.fa.
    ScratchDir told("outputnames-case");
    runCommand("cd " + shellQuote(told.dir()) + " && cp " + shellQuote(data) + "/ref.fa* " + shellQuote(data) +
               "/tumor.bam* .");
    ChildResult written =
        runShell("cd " + shellQuote(told.dir()) + " && " + shellQuote(driverPath()) + " " + qy + "Ref.fa 2>&1");
    EXPECT_EQ(written.status, 0) << written.out;
    EXPECT_EQ(readWhole(told.path("ref.fa")), readWhole(data + "/ref.fa"));
    EXPECT_EQ(readWhole(told.path("Ref.fa")).compare(0, 11, "TOTAL_READS"), 0);
}

}  // namespace
