#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// The files of real runs, as each algorithm declares them to the driver's
// set-up check: files named inside option values, files named from an
// output prefix or kept beside the output, two outputs of one algorithm
// under one name, pipes given as inputs, a file given twice where each is
// read once. Every refused run ends with status 1 before anything is read
// or written: each case checks the message and that the kit's folder is
// byte for byte as it was. Then the command line in the VCF headers of the
// callers and the recalibration, with '"' and '\' in it, as bcftools reads
// it.

namespace {

// The kits of the tumor/normal, copy-number and recalibration tests, made
// once per process in one folder, with copies named as the cases need.
struct Kit {
    ScratchDir d{"runfiles-e2e"};
    std::string onco, het, vc;

    static Kit& get()
    {
        static Kit k;
        return k;
    }
    std::string at(const std::string& name) const { return d.path(name); }

private:
    Kit()
    {
        onco = d.path("onco/");
        het = d.path("het/");
        vc = d.path("vc/");
        const std::string data = sourcePath("tests/algo/onco/data");
        runCommand("mkdir " + quote(onco) + " " + quote(het) + " " + quote(vc) + " && cp " + quote(data) + "/ref.fa* " +
                   quote(data) + "/*.bam* " + quote(data) + "/dbsnp.vcf.gz* " + quote(data) + "/cosmic.vcf.gz* " +
                   quote(data) + "/pon.vcf.gz* " + quote(onco));
        runCommand("/usr/bin/python3 " + quote(sourcePath("tests/algo/cnv/make_het_fixture.py")) + " " + quote(het) +
                   " >/dev/null");
        runCommand("cd " + quote(vc) + " && /usr/bin/python3 " +
                   quote(sourcePath("tests/algo/varcal/training_model.py")) +
                   " make . && for f in calls truth agg; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // Inputs named like the outputs the cases derive, and a pipe.
        runCommand(
            "cd " + quote(d.dir()) + " && cp vc/truth.vcf.gz r.vcf.gz && cp vc/truth.vcf.gz.tbi r.vcf.gz.tbi" +
            " && echo tranches > t.tranches && echo weights > t.seg.targetWeights && cp het/tan.tsv P_tumor.het" +
            " && cp het/tumor.seg Q.seg && cp het/tan.tsv S.cr.param && cp onco/pon.vcf.gz o.vcf.gz_pre.vcf.gz" +
            " && cp onco/pon.vcf.gz.tbi o.vcf.gz_pre.vcf.gz.tbi && cp onco/dbsnp.vcf.gz o.vcf.gz_sv.vcf.gz" +
            " && cp onco/dbsnp.vcf.gz.tbi o.vcf.gz_sv.vcf.gz.tbi && cp onco/cosmic.vcf.gz " +
            "o.vcf.gz_sv.data.data.vcf.gz && mkfifo fifo" +
            // Inputs where an index of an output goes.
            " && echo tranches > f.vcf.gz.idx && echo panel > t.seg.csi && cp het/targets.bed c.tsv.bai" +
            " && cp het/tan.tsv P.seg.idx");
    }
};

// What a refused run must leave as it was: names, modes, sizes and MD5
// sums of every file in the kit (the pipe is listed, never read).
std::string kitState()
{
    return runCommand("cd " + quote(Kit::get().d.dir()) +
                      " && ls -lR --time-style=+ && find . -type f | sort | xargs md5sum");
}

struct Case {
    std::string words;  // after the driver's name
    std::string message;
};

// Each case, with a minute's bound: a pipe that blocks the open is a
// failure, not a hang.
void runRefused(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string before = kitState();
        DriverRun r = driver(c.words, "timeout 60");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(kitState(), before);
    }
}

std::string input(const std::string& path)
{
    return "Error: Output file " + path + " is also an input of the run (" + path + ")";
}

std::string another(const std::string& path)
{
    return "Error: Output file " + path + " is also another output of the run (" + path + ")";
}

// The words of each algorithm's run up to its outputs.
struct Runs {
    Kit& k = Kit::get();
    std::string tn = "-r " + quote(k.onco + "ref.fa") + " -i " + quote(k.onco + "tumor.bam") + " -i " +
                     quote(k.onco + "normal.bam") + " --algo ";
    std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL ";
    std::string varcal = "-r " + quote(k.vc + "ref.fa") + " --algo VarCal --vcf " + quote(k.vc + "calls.vcf.gz") +
                         " --resource " + quote(k.vc + "truth.vcf.gz") +
                         " --resource_param truth,known=true,training=true,truth=true,prior=12 --annotation QD ";
    std::string apply = "-r " + quote(k.vc + "ref.fa") + " --algo ApplyVarCal --vcf " + quote(k.vc + "calls.vcf.gz");
    std::string cnv = "-r " + quote(k.het + "ref.fa") + " -i " + quote(k.het + "tumor.bam") + " --algo CNV --target " +
                      quote(k.het + "targets.bed");
    std::string tncnv(const std::string& tan, const std::string& seg) const
    {
        return "-r " + quote(k.het + "ref.fa") + " -i " + quote(k.het + "normal.bam") + " -i " +
               quote(k.het + "tumor.bam") + " --interval " + quote(k.het + "targets.bed") +
               " --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal " + quote(tan) + " --cnv " +
               quote(seg) + " ";
    }
};

// Files named inside key=value lists and inputs named like an output's
// derived files are inputs of the run.
TEST(RunFilesE2E, InputsInsideValuesAndUnderDerivedNamesAreRefused)
{
    Runs w;
    Kit& k = w.k;
    const std::string r = k.at("r.vcf.gz"), t = k.at("t.tranches");
    const std::string model = " --vqsr_model var_type=SNP,recal=" + r + ",tranches_file=" + t + ",sensitivity=99 ";
    const std::string het = k.het;
    runRefused({
        // ApplyVarCal's recal and tranches files inside --vqsr_model.
        {w.apply + model + quote(r), input(r)},
        {w.apply + model + quote(r + ".tbi"), input(r + ".tbi")},
        {w.apply + model + quote(t), input(t)},
        // CNV's panel named like the output's target weights.
        {w.cnv + " --pon " + quote(k.at("t.seg.targetWeights")) + " " + quote(k.at("t.seg")),
         input(k.at("t.seg.targetWeights"))},
        // TNcnv's tangent-normal table and CNV calls named like the prefix's
        // outputs.
        {w.tncnv(k.at("P_tumor.het"), het + "tumor.seg") + quote(k.at("P")), input(k.at("P_tumor.het"))},
        {w.tncnv(het + "tan.tsv", k.at("Q.seg")) + quote(k.at("Q")), input(k.at("Q.seg"))},
        {w.tncnv(k.at("S.cr.param"), het + "tumor.seg") + quote(k.at("S")), input(k.at("S.cr.param"))},
        // Somalux's kept intermediates over a panel, known sites or COSMIC
        // file of that name.
        {w.tn + "Somalux" + w.samples + "--keep_tmp_output --pon " + quote(k.at("o.vcf.gz_pre.vcf.gz")) + " " +
             quote(k.at("o.vcf.gz")),
         input(k.at("o.vcf.gz_pre.vcf.gz"))},
        {w.tn + "Somalux" + w.samples + "--keep_tmp_output -d " + quote(k.at("o.vcf.gz_sv.vcf.gz")) + " " +
             quote(k.at("o.vcf.gz")),
         input(k.at("o.vcf.gz_sv.vcf.gz"))},
        {w.tn + "Somalux" + w.samples + "--keep_tmp_output --cosmic " + quote(k.at("o.vcf.gz_sv.data.data.vcf.gz")) +
             " " + quote(k.at("o.vcf.gz")),
         input(k.at("o.vcf.gz_sv.data.data.vcf.gz"))},
    });
}

// An input where an index of an output goes, or where putting the output in
// place removes an old index of its name, would be replaced or removed;
// an output named where a reader looks for an input's index would be read
// as that index (samtools tries a ".csi" before a ".bai"), whether or not
// the input has one yet.
TEST(RunFilesE2E, InputsAtIndexNamesOfOutputsAndOutputsAtIndexNamesOfInputsAreRefused)
{
    Runs w;
    Kit& k = w.k;
    auto index = [&](const std::string& out, const std::string& in) {
        return "Error: Output file " + k.at(out) + "'s index file " + k.at(in) + " is also an input of the run (" +
               k.at(in) + ")";
    };
    auto slot = [](const std::string& out, const std::string& in) {
        return "Error: Output file " + out + " is also an index file of an input of the run (" + in + ")";
    };
    const std::string r = k.at("r.vcf.gz");
    runRefused({
        {w.apply + " --recal " + quote(r) + " --tranches_file " + quote(k.at("f.vcf.gz.idx")) + " " +
             quote(k.at("f.vcf.gz")),
         index("f.vcf.gz", "f.vcf.gz.idx")},
        {w.cnv + " --pon " + quote(k.at("t.seg.csi")) + " " + quote(k.at("t.seg")), index("t.seg", "t.seg.csi")},
        {"-r " + quote(k.het + "ref.fa") + " -i " + quote(k.het + "tumor.bam") + " --algo CNV --target " +
             quote(k.at("c.tsv.bai")) + " --create_coverage " + quote(k.at("c.tsv")),
         index("c.tsv", "c.tsv.bai")},
        {w.tncnv(k.at("P.seg.idx"), k.het + "tumor.seg") + quote(k.at("P")), index("P.seg", "P.seg.idx")},
        {w.tn + "TNsnv" + w.samples + "--call_stats_out " + quote(k.onco + "tumor.bam.csi") + " " +
             quote(k.at("o.vcf.gz")),
         slot(k.onco + "tumor.bam.csi", k.onco + "tumor.bam")},
        {w.tn + "TNsnv" + w.samples + "-d " + quote(k.onco + "dbsnp.vcf.gz") + " " + quote(k.onco + "dbsnp.vcf.gz.csi"),
         slot(k.onco + "dbsnp.vcf.gz.csi", k.onco + "dbsnp.vcf.gz")},
        // A prefix whose outputs' index names no file system takes: refused
        // before any of them is made.
        {w.tncnv(k.het + "tan.tsv", k.het + "tumor.seg") + quote(k.at(std::string(250, 'p'))),
         ": File name too long (a name in a path has at most 255 bytes, a path at most 4095)"},
    });
}

// Two outputs of one algorithm under one name: the one put in place last
// would replace the other.
TEST(RunFilesE2E, TwoOutputsOfOneAlgorithmUnderOneNameAreRefused)
{
    Runs w;
    Kit& k = w.k;
    const std::string x = k.at("x.out"), o = k.at("o.vcf.gz");
    const std::string dbsnp = quote(k.onco + "dbsnp.vcf.gz");
    runRefused({
        {w.varcal + "--plot_file " + quote(x) + " --tranches_file " + quote(x) + " " + quote(k.at("v.recal")),
         another(x)},
        {w.varcal + "--tranches_file " + quote(x) + " " + quote(x), another(x)},
        {w.tn + "TNsnv" + w.samples + "--call_stats_out " + quote(o) + " " + quote(o), another(o)},
        {w.tn + "TNsnv" + w.samples + "--stdcov_out " + quote(x) + " --tumor_depth_out " + quote(x) + " " + quote(o),
         another(x)},
        {w.tn + "ContaminationAssessment --pop_vcf " + dbsnp + " --genotype_vcf " + dbsnp + " --base_report " +
             quote(x) + " " + quote(x),
         another(x)},
        {w.tn + "Somalux" + w.samples + "--sv_data_tmp_output " + quote(x) + " --sv_mate_tmp_output " + quote(x) + " " +
             quote(o),
         another(x)},
        {w.tn + "Somalux" + w.samples + "--pre_output " + quote(o) + " " + quote(o), another(o)},
        {w.tn + "TNsv" + w.samples + "--data_tmp_output " + quote(x) + " --mate_tmp_output " + quote(x) + " " +
             quote(k.at("p")),
         another(x)},
        {w.tn + "TNsv" + w.samples + "--data_tmp_output " + quote(k.at("p.mat.vcf.gz")) + " " + quote(k.at("p")),
         another(k.at("p.mat.vcf.gz"))},
    });
}

// A pipe given as any file input is refused by name, as for a BAM input,
// instead of blocking in open; a file read twice where each is read once is
// refused.
TEST(RunFilesE2E, PipesAndFilesGivenTwiceAreRefused)
{
    Runs w;
    Kit& k = w.k;
    const std::string fifo = k.at("fifo"), f = quote(fifo), o = quote(k.at("o.vcf.gz"));
    const std::string pipe = "Failed to open " + fifo + ": not a regular file, inputs must be seekable";
    const std::string onco = "-r " + quote(k.onco + "ref.fa") + " -i " + quote(k.onco + "tumor.bam") + " --algo ";
    const std::string calls = quote(k.vc + "calls.vcf.gz"), ref = "-r " + quote(k.vc + "ref.fa");
    const std::string dbsnp = quote(k.onco + "dbsnp.vcf.gz");
    std::vector<Case> cases = {
        {"-r " + quote(k.vc + "ref.fa") + " --algo VarCal --vcf " + f + " --tranches_file " + quote(k.at("x")) + " " +
             o,
         pipe},
        {"-r " + quote(k.vc + "ref.fa") + " --algo ApplyVarCal --vcf " + f + " " + o, pipe},
        {w.apply + " --recal " + f + " --tranches_file " + quote(k.at("t.tranches")) + " " + o, pipe},
        {w.apply + " --vqsr_model var_type=SNP,recal=" + quote(k.at("r.vcf.gz")) + ",tranches_file=" + f + " " + o,
         pipe},
        {ref + " --algo VariantEvaluator --eval " + f + " " + o, pipe},
        {"-r " + quote(k.het + "ref.fa") + " -i " + quote(k.het + "tumor.bam") + " --algo CNV --target " + f +
             " --pon x " + o,
         pipe},
        {w.cnv + " --pon " + f + " " + o, pipe},
        {w.tncnv(fifo, k.het + "tumor.seg") + quote(k.at("P")), pipe},
        {w.tncnv(k.het + "tan.tsv", fifo) + quote(k.at("P")), pipe},
        {w.tn + "Somalux" + w.samples + "-d " + f + " " + o, pipe},
        {w.tn + "Somalux" + w.samples + "--given " + f + " " + o, pipe},
        {w.tn + "TNsnv" + w.samples + "--cosmic " + f + " " + o, pipe},
        {w.tn + "RAzizazuvizu" + w.samples + "--pon " + f + " " + o, pipe},
        {w.tn + "ContaminationAssessment --pop_vcf " + f + " --genotype_vcf " + dbsnp + " " + o, pipe},
        {onco + "Genotyper --given " + f + " " + o, pipe},
        {onco + "Realigner -k " + f + " " + quote(k.at("o.bam")), pipe},
        {onco + "QualCal -k " + f + " " + quote(k.at("o.table")), pipe},
        {onco + "Dedup --score_info " + f + " " + quote(k.at("o.bam")), pipe},
        {onco + "CoverageMetrics --gene_list " + f + " " + quote(k.at("cov")), pipe},
        {onco + "HsMetricAlgo --targets_list " + f + " --baits_list " + f + " " + quote(k.at("hs")), pipe},
        {onco + "SequenceArtifactMetricsAlgo --dbsnp " + f + " " + quote(k.at("art")), pipe},
        {"-r " + quote(k.onco + "ref.fa") + " --algo CollectVCMetrics -v " + f + " -d " + dbsnp + " " +
             quote(k.at("vcm")),
         pipe},
        {"-r " + quote(k.onco + "ref.fa") + " --algo SVSolver -v " + f + " " + o, pipe},
        // One call set given as the calls and as aggregate calls.
        {w.varcal + "--aggregate_data " + calls + " --tranches_file " + quote(k.at("x")) + " " + o,
         "VarCal: input file " + k.vc + "calls.vcf.gz is given more than once (" + k.vc + "calls.vcf.gz)"},
    };
    runRefused(cases);
}

// The command line in the callers' and the recalibration's VCF headers
// holds a folder named with '"' and '\': escaped, so bcftools keeps the
// line, and the text inside the quotes is the command line.
TEST(RunFilesE2E, CommandLineInHeadersKeepsQuotesReadable)
{
    REQUIRE_PROGRAM("bcftools");
    Runs w;
    ScratchDir out("runfiles-headers");
    const std::string odd = out.path("q\"uo\\te");
    runCommand("mkdir " + quote(odd));
    const std::string temp = "--temp_dir " + quote(odd) + " ";
    const std::string escaped = "--temp_dir " + out.path("q\\\"uo\\\\te") + " ";
    const std::string recal = out.path("t.recal.vcf.gz"), tranches = out.path("t.tranches");
    struct Header {
        std::string words, output, algo;
    } runs[] = {
        {temp + w.tn + "TNsnv" + w.samples, out.path("tnsnv.vcf.gz"), "TNsnv"},
        {temp + w.tn + "Somalux" + w.samples, out.path("somalux.vcf.gz"), "Somalux"},
        {temp + w.tn + "RAzizazuvizu" + w.samples, out.path("raz.vcf.gz"), "RAzizazuvizu"},
        {temp + w.varcal + "--tranches_file " + quote(tranches), recal, "VarCal"},
        {temp + w.apply + " --recal " + quote(recal) + " --tranches_file " + quote(tranches) + " --sensitivity 99 ",
         out.path("applied.vcf.gz"), "ApplyVarCal"},
    };
    for (const Header& h : runs) {
        SCOPED_TRACE(h.algo);
        DriverRun r = driver("-t 2 " + h.words + " " + quote(h.output));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string lines =
            runCommand("bcftools view -h " + quote(h.output) + " 2>&1 | grep '^##TarvesimCommandLine.' || true");
        EXPECT_NE(lines.find("##TarvesimCommandLine." + h.algo + "=<ID="), std::string::npos) << lines;
        EXPECT_NE(lines.find(escaped), std::string::npos) << lines;
    }
}

// A run holds one descriptor per folder for the outputs it stages there,
// not one per staged file: DOZUzerad joint-calling 40 gVCFs into 40
// per-sample files and their indexes under `ulimit -n 110` (its own floor
// is the 40 inputs and 64) ends with status 0, where holding each staged
// file open ran out at g36.vcf.gz ("Failed to open file g36.vcf.gz, Too
// many open files", 255). Every file holds its sample and the records of
// the joint output, its index reads, and nothing staged is left.
TEST(RunFilesE2E, ManyPerSampleOutputsUnderALowDescriptorLimit)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir d("runfiles-descriptors");
    const std::string ref = sourcePath("examples/ref.fa");
    runCommand("/usr/bin/python3 " + quote(sourcePath("tests/algo/vcall/dozuzerad/gvcf_cohort.py")) + " " +
               quote(d.path("cohort")) + " --samples 40 --ref " + quote(ref) + " --contig chr1 --length 2000");
    std::string split;
    for (int i = 0; i < 40; ++i)
        split += "g" + std::to_string(i) + ".vcf.gz\tS" + std::to_string(i) + "\n";
    writeWhole(d.path("split.txt"), split);
    DriverRun r = driver("-t 2 -r " + quote(ref) + " --algo DOZUzerad --split_by_sample split.txt joint.vcf.gz - < " +
                             quote(d.path("cohort/list")),
                         "cd " + quote(d.path("")) + " && ulimit -n 110 &&");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
    const std::string records = runCommand("bcftools view -H " + quote(d.path("joint.vcf.gz")) + " | wc -l");
    ASSERT_NE(records, "0\n");
    std::string expected;
    for (int i = 0; i < 40; ++i)
        expected += "S" + std::to_string(i) + " " + records;
    EXPECT_EQ(runCommand("cd " + quote(d.path("")) +
                         " && for i in $(seq 0 39); do s=$(bcftools query -l g$i.vcf.gz) && "
                         "n=$(bcftools view -H g$i.vcf.gz chr1 | wc -l) && echo \"$s $n\"; done"),
              expected);
    EXPECT_EQ(runCommand("ls -a " + quote(d.path("")) + " | grep -c '\\.tmp' || true"), "0\n");
}

}  // namespace
