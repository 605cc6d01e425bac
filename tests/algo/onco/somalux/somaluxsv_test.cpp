// Somalux with structural variants on: the join against an independent
// model, the clean-up of intermediates, and whole runs (one traversal, the
// sharded flow with its merge and solver runs, kept intermediates, the
// aligner) checked with bcftools and tabix.

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/algo/partialrun.h"
#include "algo/onco/somalux/somalux.h"
#include "algo/onco/somalux/somaluxjoin.h"
#include "base/outputstage.h"
#include "common/childprocess.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "driver/driverchild.h"

namespace {

std::string onco(const std::string& name)
{
    return sourcePath("tests/algo/onco/" + name);
}

bool present(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

struct SomaluxRunResult {
    int status;
    std::string err;
};

SomaluxRunResult driver(const ScratchDir& dir, const std::vector<std::string>& args)
{
    const std::string err = dir.path("driver.err");
    SomaluxRunResult r;
    r.status = runDriverChild(args, err);
    r.err = readWhole(err);
    unlink(err.c_str());
    return r;
}

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string body(const std::string& vcf)
{
    return runCommand("bcftools view -H " + shellQuote(vcf));
}

// A VCF edited as a user might: the text of `from` through a pipe of sh
// commands, compressed and indexed again as NAME in `dir`; a failing step
// fails the test.
std::string rewrittenVcf(const ScratchDir& dir, const std::string& from, const std::string& name,
                         const std::string& filter)
{
    const std::string to = dir.path(name);
    int status = -1;
    const std::string out = runCommand("set -o pipefail; zcat " + shellQuote(from) + " | " + filter + " | bgzip > " +
                                           shellQuote(to) + " && tabix -f -p vcf " + shellQuote(to) + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << name << ": " << out;
    return to;
}

// What a reader of the output relies on: bcftools reads it without a word,
// sorting changes nothing, tabix answers region queries as a scan of the
// records would (each record over POS to END= or its REF), every record has
// the header's columns, and no structural-variant record failed its filter.
void expectWellFormedJoin(const std::string& vcf, const std::vector<std::string>& regions)
{
    const std::string q = shellQuote(vcf);
    EXPECT_EQ(runCommand("bcftools view " + q + " 2>&1 >/dev/null"), "") << vcf;
    EXPECT_EQ(runCommand("bcftools sort " + q + " 2>/dev/null | bcftools view -H"), body(vcf)) << vcf;
    const std::string columns = runCommand("bcftools view -h " + q + " | tail -1 | awk -F'\\t' '{print NF}'");
    EXPECT_EQ(runCommand("bcftools view -H " + q + " | awk -F'\\t' '{print NF}' | sort -u | grep -v '^" +
                         columns.substr(0, columns.size() - 1) + "$' || true"),
              "")
        << vcf << ": records whose columns differ from the header's";
    EXPECT_EQ(runCommand("bcftools view -H " + q +
                         " | awk -F'\\t' '$8 ~ /(^|;)SVTYPE=/ && $7 != \"PASS\" && $7 != \".\"' | head -3"),
              "")
        << vcf;
    for (const std::string& region : regions) {
        const size_t colon = region.find(':'), dash = region.find('-');
        const std::string scan =
            "zcat " + q + " | grep -v '^#' | awk -F'\\t' -v c=" + region.substr(0, colon) +
            " -v a=" + region.substr(colon + 1, dash - colon - 1) + " -v b=" + region.substr(dash + 1) +
            " '$1 == c { e = $2 + length($4) - 1; if (match($8, /(^|;)END=[0-9]+/)) { s = substr($8, RSTART, RLENGTH);"
            " sub(/.*END=/, \"\", s); e = s + 0 } if ($2 <= b && e >= a) print }'";
        EXPECT_EQ(runCommand("tabix " + q + " " + region), runCommand(scan)) << vcf << " " << region;
    }
}

// The join of synthetic files equals an independent Python model of the
// merge, byte for byte, with masking off, narrow and wide; the output is a
// well-formed indexed VCF.
TEST(SomaluxSvJoin, EqualsTheModelOnSyntheticInputs)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("svjoin");
    const std::string model = python() + " " + shellQuote(onco("sv_join_model.py"));
    const std::vector<std::string> contigs = {"chr1", "chr2", "chr3"};
    int64_t dropped = 0;
    for (int seed = 1; seed <= 12; ++seed) {
        runCommand(model + " make " + std::to_string(seed) + " " + shellQuote(dir.dir()));
        for (int32_t ext : {0, 250, 1000}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " ext " + std::to_string(ext));
            SvJoinFiles files;
            files.smallVcf = dir.path("small.vcf");
            files.svVcf = dir.path("sv.vcf");
            files.output = dir.path("out.vcf.gz");
            files.contigs = contigs;
            files.ext = ext;
            dropped += joinSvCallFiles("Somalux", files);
            const std::string expected = runCommand(model + " join " + shellQuote(files.smallVcf) + " " +
                                                    shellQuote(files.svVcf) + " " + std::to_string(ext));
            EXPECT_EQ(runCommand("zcat " + shellQuote(files.output) + " | grep -v '^#'"), expected);
            if (seed == 1)
                expectWellFormedJoin(files.output, {"chr1:1-60000", "chr2:5000-9000", "chr3:100-200"});
        }
    }
    EXPECT_GT(dropped, 0) << "no seed masked a small variant: the model was never put to the test";
}

// removeOutputFiles takes an intermediate's index with it, and an output
// still waiting under its staged name is dropped from the run's outputs.
TEST(SomaluxSvJoin, RemoveOutputFiles)
{
    ScratchDir dir("svjoin");
    for (const char* name : {"a.vcf", "a.vcf.idx", "b.vcf.gz", "b.vcf.gz.tbi", "c.bam", "c.bam.bai", "keep.vcf.gz.csi"})
        writeWhole(dir.path(name), "x");
    EXPECT_EQ(removeOutputFiles(dir.path("a.vcf")), 0);
    EXPECT_EQ(removeOutputFiles(dir.path("b.vcf.gz")), 0);
    EXPECT_EQ(removeOutputFiles(dir.path("c.bam")), 0);
    EXPECT_EQ(removeOutputFiles(dir.path("gone.vcf.gz")), 0);
    EXPECT_EQ(folderNames(dir.dir()), std::set<std::string>{"keep.vcf.gz.csi"});
    const std::string mid = dir.path("mid.vcf.gz");
    ChildResult child = runInChild([&]() -> int {
        deferOutputCommits();
        writeWhole(mid, "");  // the run directory's empty name, as Algo::tempfile leaves it
        std::string staged = stageOutput(mid);
        writeWhole(staged, "data");
        writeWhole(stageCompanion(staged, ".tbi"), "index");
        completeOutput(staged);
        if (stagedPathFor(mid) != staged || removeOutputFiles(mid) != 0 || stagedPathFor(mid) != mid)
            return 2;
        commitOutputs();
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(folderNames(dir.dir()), std::set<std::string>{"keep.vcf.gz.csi"});
}

// A shard's result counts what its two parts hold, and never less than the
// base value: a flat 1024 bytes would let large parts pile up unaccounted.
TEST(SomaluxSvJoin, ResultCountsItsParts)
{
    Somalux::Result none;
    EXPECT_EQ(none.memoryFootprint(), 1024);
    Somalux::Result both;
    both.small = new RAzizazuvizu::Result;
    both.small->areaPath.assign(100000, 'a');
    both.sv = new TNsv::Result("d", "m");
    EXPECT_EQ(both.memoryFootprint(), both.small->memoryFootprint() + both.sv->memoryFootprint());
    EXPECT_GT(both.memoryFootprint(), 100000);
}

// The committed tumor/normal slice with SV on.
std::vector<std::string> sliceRun(const std::vector<std::string>& algoArgs,
                                  const std::vector<std::string>& driverArgs = {})
{
    std::vector<std::string> args = driverArgs;
    const std::vector<std::string> head = {
        "-r",      onco("data/ref.fa"), "-i",    onco("data/normal.bam"), "-i",    onco("data/tumor.bam"), "--algo",
        "Somalux", "--tumor_sample",    "TUMOR", "--normal_sample",       "NORMAL"};
    args.insert(args.end(), head.begin(), head.end());
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return args;
}

// Which files a run leaves: the output and its index only; kept
// intermediates beside it with --keep_tmp_output; a named pre-output stays
// on its own. "output file size" is the joined output's.
TEST(SomaluxSvRun, FilesLeft)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    {
        ScratchDir dir("somasv");
        const std::string out = dir.path("out.vcf.gz");
        SomaluxRunResult r = driver(dir, sliceRun({out}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(folderNames(dir.dir()), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_NE(r.err.find("output file size: " + std::to_string(st.st_size) + "\n"), std::string::npos) << r.err;
        expectWellFormedJoin(out, {"w01:1-1500", "w05:200-900"});
    }
    {
        ScratchDir dir("somasv");
        const std::string out = dir.path("out.vcf.gz");
        SomaluxRunResult r = driver(dir, sliceRun({"--keep_tmp_output", out}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::set<std::string> kept = {"out.vcf.gz_pre.vcf.gz", "out.vcf.gz_sv.vcf.gz",
                                            "out.vcf.gz_sv.data.data.vcf.gz", "out.vcf.gz_sv.data.mat.vcf.gz"};
        std::set<std::string> expected = {"out.vcf.gz", "out.vcf.gz.tbi"};
        for (const std::string& k : kept) {
            expected.insert(k);
            expected.insert(k + ".tbi");
        }
        EXPECT_EQ(folderNames(dir.dir()), expected);
        // The calls are VCFs bcftools reads without a word; the evidence
        // files are the detector's own record lists in BGZF.
        for (const char* k : {"out.vcf.gz_pre.vcf.gz", "out.vcf.gz_sv.vcf.gz"})
            EXPECT_EQ(runCommand("bcftools view " + shellQuote(dir.path(k)) + " 2>&1 >/dev/null"), "") << k;
        for (const char* k : {"out.vcf.gz_sv.data.data.vcf.gz", "out.vcf.gz_sv.data.mat.vcf.gz"})
            EXPECT_NE(runCommand("bgzip -t " + shellQuote(dir.path(k)) + " && zcat " + shellQuote(dir.path(k)) +
                                 " | grep -c '^#CHROM'"),
                      "0\n")
                << k;
        // The output holds the kept pre-output's records (no mask by default).
        EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(out) + " | grep -v 'SVTYPE=' || true"),
                  body(dir.path("out.vcf.gz_pre.vcf.gz")));
    }
    {
        ScratchDir dir("somasv");
        const std::string out = dir.path("out.vcf.gz"), pre = dir.path("pre.vcf.gz");
        SomaluxRunResult r = driver(dir, sliceRun({"--pre_output", pre, out}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(folderNames(dir.dir()),
                  (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi", "pre.vcf.gz", "pre.vcf.gz.tbi"}));
    }
}

// The aligner: names with a blank and ";" (output and temporary folder)
// work with the stand-in; a command exiting 3 ends the run with 255 naming
// it and its status, and leaves no output.
TEST(SomaluxSvRun, Aligner)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("somasv");
    const std::string odd = dir.path("a b;c");
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    const std::string aligner = python() + " " + shellQuote(sourcePath("tests/algo/TNsv/pipeline/seed_aligner.py"));
    const std::string out = odd + "/out; x.vcf.gz";
    SomaluxRunResult ok = driver(dir, sliceRun({"--sv_map_cmd", aligner, out}, {"--temp_dir", odd}));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(runCommand("bcftools view " + shellQuote(out) + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(folderNames(odd), (std::set<std::string>{"out; x.vcf.gz", "out; x.vcf.gz.tbi"}));

    const std::string failed = dir.path("failed.vcf.gz");
    SomaluxRunResult bad = driver(dir, sliceRun({"--sv_map_cmd", "cat >/dev/null; exit 3", "--syn_mode", failed}));
    EXPECT_EQ(bad.status, 255) << bad.err;
    EXPECT_NE(bad.err.find("Error in realigning\ncat >/dev/null; exit 3: exit status 3"), std::string::npos) << bad.err;
    EXPECT_FALSE(present(failed));
    EXPECT_FALSE(present(failed + ".tbi"));
}

// The aligner's command at set-up, in a folder of its own (the run's
// current folder): one that runs the reference is refused before anything
// runs (sh ran the FASTA as a script, its ">w01" lines emptying the files
// of that folder), also behind a wrapper, as a shell's script, through a
// -c string's "$0" and when named by its path or a link; every file the
// command names, in a -c string too, is an input of the run, so an output
// of its name is refused. The forms that only pass the reference on still
// run.
TEST(SomaluxSvRun, AlignerCommandAtSetUp)
{
    ScratchDir dir("somasv"), logs("somasvlog");
    const std::string ref = dir.path("ref.fa");
    for (const char* f : {"ref.fa", "ref.fa.fai"})
        writeWhole(dir.path(f), readWhole(onco(std::string("data/") + f)));
    ASSERT_EQ(chmod(ref.c_str(), 0755), 0);
    ASSERT_EQ(symlink("ref.fa", dir.path("link.fa").c_str()), 0);
    writeWhole(dir.path("w01"), "keep\n");
    const std::string script = "#!/bin/sh\nexec cat >/dev/null\n";
    for (const char* f : {"align.sh", "filter.sh", "f.awk"}) {
        writeWhole(dir.path(f), script);
        ASSERT_EQ(chmod(dir.path(f).c_str(), 0755), 0);
    }
    const std::set<std::string> before = folderNames(dir.dir());
    auto run = [&](const std::string& command, const std::string& out) {
        const std::vector<std::string> args = {"-r",
                                               ref,
                                               "-i",
                                               onco("data/normal.bam"),
                                               "-i",
                                               onco("data/tumor.bam"),
                                               "--algo",
                                               "Somalux",
                                               "--tumor_sample",
                                               "TUMOR",
                                               "--normal_sample",
                                               "NORMAL",
                                               "--sv_map_cmd",
                                               command,
                                               out};
        SomaluxRunResult r;
        r.status = runDriverChild(args, logs.path("err"), [&dir] {
            if (chdir(dir.dir().c_str()) != 0)
                _exit(126);
        });
        r.err = readWhole(logs.path("err"));
        return r;
    };
    auto unchanged = [&](const std::string& what) {
        EXPECT_EQ(readWhole(dir.path("w01")), "keep\n") << what;
        for (const char* f : {"align.sh", "filter.sh", "f.awk"})
            EXPECT_EQ(readWhole(dir.path(f)), script) << what << ": " << f;
        EXPECT_EQ(folderNames(dir.dir()), before) << what;
    };
    for (const char* command :
         {" \"$1\" -", "\"$1\"", "exec \"$1\"", "env A=1 ${1} -", "timeout 30 \"$1\" -", "/usr/bin/env \"$1\"",
          "stdbuf -oL \"$1\"", "setsid \"$1\"", "taskset -c 0 \"$1\"", "ionice -c 3 \"$1\"", "/usr/bin/time \"$1\"",
          "sh \"$1\"", ". \"$1\"", "timeout 30",
          // A -c string's "$0", another shell, the
          // reference by its path or through a link.
          "sh -c '. \"$0\"' \"$1\"", "busybox ash \"$1\"", "./ref.fa", "sh -c 'exec \"$0\" -' ./link.fa",
          // env's -S string, split as env splits it.
          "env -S \"sh $1\"", "timeout 30 env -S \"sh $1\"", "env -S\"$1\"", "env --split-string=\"$1\""}) {
        const SomaluxRunResult r = run(command, "out.vcf.gz");
        EXPECT_EQ(r.status, 1) << command << "\n" << r.err;
        EXPECT_NE(r.err.find("Somalux: --sv_map_cmd runs the reference itself: name the aligner first"),
                  std::string::npos)
            << command << "\n"
            << r.err;
        unchanged(command);
    }
    const struct {
        const char* command;
        const char* out;
        const char* input;  // as the command names it
    } named[] = {
        {"./align.sh 2", "align.sh", "./align.sh"},
        {"sh ./align.sh 2", "align.sh", "./align.sh"},
        {"bash align.sh", "align.sh", "align.sh"},
        {"$PWD/align.sh", "align.sh", "/align.sh"},
        {"cd . && ./align.sh", "align.sh", "./align.sh"},
        {"cat | ./filter.sh", "filter.sh", "./filter.sh"},
        {"awk -f f.awk", "f.awk", "f.awk"},
        {"sh -c './align.sh 2 \"$0\"' \"$1\"", "align.sh", "./align.sh"},
    };
    for (const auto& c : named) {
        const SomaluxRunResult r = run(c.command, c.out);
        EXPECT_EQ(r.status, 1) << c.command << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("Output file ") + c.out + " is also an input of the run ("), std::string::npos)
            << c.command << "\n"
            << r.err;
        EXPECT_NE(r.err.find(std::string(c.input) + ")"), std::string::npos) << c.command << "\n" << r.err;
        unchanged(c.command);
    }
    // Passed on as an argument, never run: these forms align (nothing comes
    // back from cat, which the run warns of) and the run ends with 0.
    for (const char* command :
         {"sh -c 'exec cat >/dev/null' \"$1\"", "timeout 60 cat >/dev/null \"$1\"",
          "sh -c 'exec \"$0\" >/dev/null' cat \"$1\"", "env -u X -S 'sh -c \"exec cat >/dev/null\"' \"$1\""}) {
        const SomaluxRunResult r = run(command, logs.path("ok.vcf.gz"));
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        unchanged(command);
    }
}

// The slice's pair against `ref`, the tumor read from `tumorBam`.
std::vector<std::string> pairRunArgs(const std::string& ref, const std::string& tumorBam,
                                     const std::vector<std::string>& driverArgs,
                                     const std::vector<std::string>& algoArgs)
{
    std::vector<std::string> args = driverArgs;
    const std::vector<std::string> head = {"-r",
                                           ref,
                                           "-i",
                                           onco("data/normal.bam"),
                                           "-i",
                                           tumorBam,
                                           "--algo",
                                           "Somalux",
                                           "--tumor_sample",
                                           "TUMOR",
                                           "--normal_sample",
                                           "NORMAL"};
    args.insert(args.end(), head.begin(), head.end());
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return args;
}

// A run that must end with status 0: its messages.
std::string passingRun(const ScratchDir& dir, const std::vector<std::string>& args)
{
    const SomaluxRunResult r = driver(dir, args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.err;
    return r.err;
}

// `--algo Somalux OPTION OUT PARTS...` (--merge, --merge_sv_data,
// --merge_sv_mate), which must pass: its messages.
std::string passingMerge(const ScratchDir& dir, const char* option, const std::string& out,
                         const std::vector<std::string>& parts)
{
    std::vector<std::string> args = {"--algo", "Somalux", option, out};
    args.insert(args.end(), parts.begin(), parts.end());
    return passingRun(dir, args);
}

std::string warningLines(const std::string& err)
{
    std::string warnings;
    for (const std::string& line : splitLines(err))
        if (line.find("Warning") != std::string::npos)
            warnings += line + "\n";
    return warnings;
}

// The header lines "##KEY=..." of a VCF, as bcftools reads them.
std::string metaLines(const std::string& vcf, const std::string& key)
{
    return runCommand("bcftools view -h " + shellQuote(vcf) + " | grep '^##" + key + "=' || true");
}

// The solver run and --merge take the small-variant calls of this run only,
// compared as the evidence is: by each input's size and header digest and
// by the intervals' digest (padding included) where the files record them,
// by name with one warning where they do not. Refused: the merge of a 50 %
// subsample written as o50/tumor.bam given to the solver of the full pair, a
// --merge that joins a part of that run with the parts of another, the merge
// of a run over sv.bed taken by a solver over targets.bed, a pre-output over
// targets.bed taken by a solver over the same file padded. Taken: the same
// BAM through a link, the merge of parts that name their run by their command
// line alone (an earlier release; shards "w01,w02" hold commas), a normal
// run's pre-output.
TEST(SomaluxSvRun, PreOutputOfAnotherRun)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("somasv");
    const std::string tumor = onco("data/tumor.bam"), sub = dir.path("o50/tumor.bam"), link = dir.path("t.bam");
    {
        ASSERT_EQ(mkdir(dir.path("o50").c_str(), 0700), 0);
        int status = -1;
        const std::string out = runCommand("samtools view -b -s 7.5 -o " + shellQuote(sub) + " " + shellQuote(tumor) +
                                               " && samtools index " + shellQuote(sub) + " 2>&1",
                                           &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(symlink(tumor.c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink((tumor + ".bai").c_str(), (link + ".bai").c_str()), 0);
    }
    auto pairRun = [&](const std::string& tumorBam, const std::vector<std::string>& driverArgs,
                       const std::vector<std::string>& algoArgs) {
        return pairRunArgs(onco("data/ref.fa"), tumorBam, driverArgs, algoArgs);
    };
    auto ok = [&](const std::vector<std::string>& args) { return passingRun(dir, args); };
    auto merge = [&](const char* option, const std::string& out, const std::vector<std::string>& parts) {
        passingMerge(dir, option, out, parts);
    };
    const auto header = metaLines;
    // Three --shard runs of the full pair (with evidence) and of the
    // subsample, each kind joined.
    const std::vector<std::string> shards = {"w01,w02,w03,w04,w05", "w06,w07,w08,w09,w10", "w11,w12,w13,w14,w15,w16"};
    std::vector<std::string> full, data, mate, subParts;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string n = std::to_string(i);
        full.push_back(dir.path("p" + n + ".vcf.gz"));
        data.push_back(dir.path("d" + n + ".vcf.gz"));
        mate.push_back(dir.path("m" + n + ".vcf.gz"));
        subParts.push_back(dir.path("s" + n + ".vcf.gz"));
        ok(pairRun(tumor, {"--shard", shards[i]},
                   {"--sv_data_tmp_output", data.back(), "--sv_mate_tmp_output", mate.back(), full.back()}));
        ok(pairRun(sub, {"--shard", shards[i]}, {"--disable_detector", "sv", subParts.back()}));
    }
    EXPECT_NE(header(full[0], "SomaluxRun").find(" -i tumor.bam --input_digest 308594:"), std::string::npos)
        << header(full[0], "SomaluxRun");
    const std::string pre = dir.path("pre.vcf.gz"), d = dir.path("d.vcf.gz"), m = dir.path("m.vcf.gz");
    const std::string subPre = dir.path("subpre.vcf.gz");
    merge("--merge", pre, full);
    merge("--merge_sv_data", d, data);
    merge("--merge_sv_mate", m, mate);
    merge("--merge", subPre, subParts);
    // The joined file's line names every part's shards and, where every
    // part records them, its inputs' content; the parts' own lines are gone.
    const std::string allShards = " --shard " + shards[0] + " --shard " + shards[1] + " --shard " + shards[2];
    const std::string merged = header(pre, "SomaluxMergedRun");
    EXPECT_NE(merged.find(" -i tumor.bam --input_digest 308594:"), std::string::npos) << merged;
    EXPECT_NE(merged.find(allShards + " --algo Somalux\n"), std::string::npos) << merged;
    EXPECT_EQ(header(pre, "SomaluxRun"), "");
    // The merge as earlier releases wrote it: its line without the inputs'
    // content, or no line (its command line then names the first part's
    // run, whose shard "w01,w02,..." holds commas).
    auto rewrite = [&](const std::string& name, const std::string& filter) {
        return rewrittenVcf(dir, pre, name, filter);
    };
    const std::string byName = rewrite("byname.vcf.gz", "sed 's/ --input_digest [^ ]*//g'");
    const std::string noLine = rewrite("noline.vcf.gz", "grep -v '^##SomaluxMergedRun='");

    // Runs over intervals: sv.bed in two shards; targets.bed as it is and
    // padded, in one run each (the normal run's pre-output kept).
    const std::string svBed = dir.path("sv.bed"), targets = dir.path("targets.bed");
    writeWhole(svBed, "w01\t0\t1500\nw02\t0\t1500\nw03\t0\t700\n");
    writeWhole(targets, "w01\t100\t1400\nw02\t0\t1500\nw03\t0\t900\n");
    const std::string svPre = dir.path("svpre.vcf.gz");
    ok(pairRun(tumor, {"--interval", svBed, "--shard", "w01"}, {"--disable_detector", "sv", dir.path("sv0.vcf.gz")}));
    ok(pairRun(tumor, {"--interval", svBed, "--shard", "w02,w03"},
               {"--disable_detector", "sv", dir.path("sv1.vcf.gz")}));
    merge("--merge", svPre, {dir.path("sv0.vcf.gz"), dir.path("sv1.vcf.gz")});
    const std::vector<std::string> overTargets = {"--interval", targets};
    const std::vector<std::string> padded = {"--interval", targets, "--interval_padding", "50"};
    const std::string tPre = dir.path("tpre.vcf.gz"), tData = dir.path("td.vcf.gz"), tMate = dir.path("tm.vcf.gz");
    const std::string tOut = dir.path("tout.vcf.gz"), pData = dir.path("pd.vcf.gz"), pMate = dir.path("pm.vcf.gz");
    ok(pairRun(tumor, overTargets,
               {"--pre_output", tPre, "--sv_data_tmp_output", tData, "--sv_mate_tmp_output", tMate, tOut}));
    EXPECT_EQ(header(tOut, "SomaluxRun"), "") << "the pre-output's line in the output";
    ok(pairRun(tumor, padded,
               {"--pre_output", dir.path("ppre.vcf.gz"), "--sv_data_tmp_output", pData, "--sv_mate_tmp_output", pMate,
                dir.path("pout.vcf.gz")}));

    const std::string out = dir.path("out.vcf.gz");
    auto solver = [&](const std::string& tumorBam, const std::vector<std::string>& driverArgs,
                      const std::string& preOutput, const std::string& evidence, const std::string& mates) {
        return pairRun(tumorBam, driverArgs,
                       {"--sv_solver", "--pre_output", preOutput, "--sv_data_tmp_output", evidence,
                        "--sv_mate_tmp_output", mates, out});
    };
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    const std::string subSize = std::to_string(st.st_size);
    ASSERT_EQ(stat(tumor.c_str(), &st), 0);
    const std::string ours = ", tumor.bam (" + std::to_string(st.st_size) + " bytes, header MD5 ";
    std::vector<std::string> mixed = {"--algo", "Somalux", "--merge", out, full[0], subParts[1], full[2]};
    const struct {
        std::vector<std::string> args;
        std::string message, also;
    } refused[] = {
        {solver(tumor, {}, subPre, d, m),
         "Somalux: --pre_output " + subPre + " holds the calls of a run over other inputs: its input tumor.bam (" +
             subSize + " bytes, header MD5 ",
         ours},
        {mixed,
         "Somalux: --merge " + subParts[1] + " holds the calls of a run over other inputs: its input tumor.bam (" +
             subSize + " bytes, header MD5 ",
         ours},
        {solver(tumor, overTargets, svPre, tData, tMate),
         "Somalux: --pre_output " + svPre + " holds the calls of a run over the intervals sv.bed (MD5 ",
         ", not the intervals targets.bed (MD5 "},
        {solver(tumor, padded, tPre, pData, pMate),
         "Somalux: --pre_output " + tPre + " holds the calls of a run over the intervals targets.bed (MD5 ",
         ", not the intervals targets.bed (MD5 "},
        {solver(link, {}, byName, d, m),
         "Somalux: --pre_output " + byName +
             " holds the calls of runs over the inputs normal.bam tumor.bam, not the inputs normal.bam t.bam: give the "
             "small-variant output of the --merge of the sharded runs' parts",
         ""},
        {solver(link, {}, noLine, d, m),
         "Somalux: --pre_output " + noLine + " holds the calls of runs over the inputs normal.bam tumor.bam, not", ""},
    };
    for (const auto& r : refused) {
        const SomaluxRunResult bad = driver(dir, r.args);
        EXPECT_EQ(bad.status, 1) << r.message << "\n" << bad.err;
        EXPECT_NE(bad.err.find(r.message), std::string::npos) << r.message << "\n" << bad.err;
        EXPECT_NE(bad.err.find(r.also), std::string::npos) << r.also << "\n" << bad.err;
        EXPECT_FALSE(present(out)) << r.message;
    }

    // Taken, with the records of one run: the merge through a link (no
    // warning), the earlier forms (one warning: by name), and the normal
    // run's pre-output over the intervals.
    const std::string whole = dir.path("whole.vcf.gz");
    ok(pairRun(tumor, {}, {whole}));
    const struct {
        std::vector<std::string> args;
        std::string warning;
        std::string records;
    } taken[] = {
        {solver(link, {}, pre, d, m), "", whole},
        {solver(tumor, {}, byName, d, m),
         "Warning: Somalux: --pre_output " + byName +
             " records the inputs of its run by name only (no --input_digest): a file of another content under the "
             "same name is not told apart\n",
         whole},
        {solver(tumor, {}, noLine, d, m),
         "Warning: Somalux: --pre_output " + noLine +
             " has no ##SomaluxMergedRun line: its inputs are compared by name with its ##TarvesimCommandLine line, "
             "and which shards it holds is not checked\n",
         whole},
        {solver(link, overTargets, tPre, tData, tMate), "", tOut},
    };
    for (const auto& t : taken) {
        const std::string err = ok(t.args);
        EXPECT_EQ(warningLines(err), t.warning) << err;
        EXPECT_EQ(body(out), body(t.records)) << testing::PrintToString(t.args);
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
}

// The parts of one sharded run set over the same BAM under three names
// (its path, a link, a copy whose name holds a blank; the reference in a
// folder whose name holds one) are joined by --merge, --merge_sv_data and
// --merge_sv_mate, compared by their inputs' size and header digest alone,
// and the solver over any of the names takes the joined files: the records
// of one run of the pair. Each name holding a blank is one quoted word of
// the run lines, read back whole; a line as the last release wrote it (the
// name cut at the blank) is still taken. A part without the run line among
// parts with it is joined by name with one warning naming it, and the
// joined file records no input's digest.
TEST(SomaluxSvRun, MergesOfPartsUnderOtherNames)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("somasv");
    const std::string tumor = onco("data/tumor.bam"), link = dir.path("link.bam"), blank = dir.path("t b.bam");
    const std::string refDir = dir.path("r f"), ref = refDir + "/ref.fa";
    ASSERT_EQ(mkdir(refDir.c_str(), 0700), 0);
    for (const char* f : {"ref.fa", "ref.fa.fai"})
        writeWhole(refDir + "/" + f, readWhole(onco(std::string("data/") + f)));
    writeWhole(blank, readWhole(tumor));
    writeWhole(blank + ".bai", readWhole(tumor + ".bai"));
    ASSERT_EQ(symlink(tumor.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((tumor + ".bai").c_str(), (link + ".bai").c_str()), 0);
    auto pairRun = [&](const std::string& tumorBam, const std::vector<std::string>& driverArgs,
                       const std::vector<std::string>& algoArgs) {
        return pairRunArgs(ref, tumorBam, driverArgs, algoArgs);
    };
    // Each run and merge must pass; their warnings.
    auto ok = [&](const std::vector<std::string>& args) { return warningLines(passingRun(dir, args)); };
    auto merge = [&](const char* option, const std::string& out, const std::vector<std::string>& parts) {
        return warningLines(passingMerge(dir, option, out, parts));
    };
    const auto header = metaLines;
    // The shards under the blank name, the link and the path, with
    // evidence; each shard again by the path alone, without.
    const std::vector<std::string> shards = {"w01,w02,w03,w04,w05", "w06,w07,w08,w09,w10", "w11,w12,w13,w14,w15,w16"};
    const std::vector<std::string> bams = {blank, link, tumor};
    std::vector<std::string> parts, data, mate, plain;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string n = std::to_string(i);
        parts.push_back(dir.path("p" + n + ".vcf.gz"));
        data.push_back(dir.path("d" + n + ".vcf.gz"));
        mate.push_back(dir.path("m" + n + ".vcf.gz"));
        plain.push_back(dir.path("plain" + n + ".vcf.gz"));
        EXPECT_EQ(ok(pairRun(bams[i], {"--shard", shards[i]},
                             {"--sv_data_tmp_output", data.back(), "--sv_mate_tmp_output", mate.back(), parts.back()})),
                  "");
        EXPECT_EQ(ok(pairRun(tumor, {"--shard", shards[i]}, {"--disable_detector", "sv", plain.back()})), "");
    }
    const std::string refWord = "-r \"" + ref + "\" ", blankWord = " -i \"t b.bam\" --input_digest 308594:";
    for (const std::string& line :
         {header(parts[0], "SomaluxRun"), header(data[0], "TNsvRun"), header(mate[0], "TNsvRun")}) {
        EXPECT_NE(line.find(refWord), std::string::npos) << line;
        EXPECT_NE(line.find(blankWord), std::string::npos) << line;
        PartialRun run;
        const size_t eq = line.find('=');
        ASSERT_TRUE(eq != std::string::npos && run.parse(line.substr(eq + 1, line.size() - eq - 2))) << line;
        EXPECT_EQ(run.algorithm, "Somalux");
        EXPECT_EQ(run.reference, ref);
        EXPECT_EQ(run.inputs, (std::vector<std::string>{"normal.bam", "t b.bam"}));
        EXPECT_EQ(run.inputDigests.size(), 2u);
        EXPECT_EQ(run.shards, std::vector<std::string>{shards[0]});
    }
    const std::string pre = dir.path("pre.vcf.gz"), d = dir.path("d.vcf.gz"), m = dir.path("m.vcf.gz");
    EXPECT_EQ(merge("--merge", pre, parts), "");
    EXPECT_EQ(merge("--merge_sv_data", d, data), "");
    EXPECT_EQ(merge("--merge_sv_mate", m, mate), "");
    const std::string allShards = " --shard " + shards[0] + " --shard " + shards[1] + " --shard " + shards[2];
    for (const std::string& line : {header(pre, "SomaluxMergedRun"), header(d, "TNsvRun"), header(m, "TNsvRun")}) {
        EXPECT_NE(line.find(blankWord), std::string::npos) << line;
        EXPECT_NE(line.find(allShards + " --algo Somalux\n"), std::string::npos) << line;
    }
    auto rewrite = [&](const std::string& from, const std::string& name, const std::string& filter) {
        return rewrittenVcf(dir, from, name, filter);
    };

    // One part without its run line (as an earlier release wrote it: the
    // second shard's part joined alone, the line taken out) among parts
    // with it: compared by name, joined with one warning naming it; the
    // joined file records no digest.
    const std::string alone = dir.path("alone.vcf.gz");
    merge("--merge", alone, {plain[1]});
    const std::string bare = rewrite(alone, "bare.vcf.gz", "grep -v '^##SomaluxMergedRun='");
    const std::string mixed = dir.path("mixed.vcf.gz");
    EXPECT_EQ(merge("--merge", mixed, {plain[0], bare, plain[2]}),
              "Warning: Somalux: --merge " + bare +
                  " has no ##SomaluxRun line: the parts' inputs are compared by name, and the joined file records no "
                  "input's size and header digest, so a run that takes it compares them by name too\n");
    const std::string mixedLine = header(mixed, "SomaluxMergedRun");
    EXPECT_NE(mixedLine.find(allShards + " --algo Somalux\n"), std::string::npos) << mixedLine;
    EXPECT_EQ(mixedLine.find("--input_digest"), std::string::npos) << mixedLine;
    EXPECT_EQ(body(mixed), body(pre));

    // The run lines as the last release wrote them (the name cut at its
    // blank), with and without the inputs' digests, and a name of another
    // file.
    const std::string runLines = "/^##\\(SomaluxMergedRun\\|TNsvRun\\)=/";
    const std::string cut = runLines + "s/ -i \"t b.bam\" / -i t /", noDigest = runLines + "s/ --input_digest [^ ]*//g";
    const std::string cutPre = rewrite(pre, "cut-pre.vcf.gz", "sed '" + cut + "'");
    const std::string cutData = rewrite(d, "cut-d.vcf.gz", "sed '" + cut + "'");
    const std::string namePre = rewrite(pre, "name-pre.vcf.gz", "sed -e '" + cut + "' -e '" + noDigest + "'");
    const std::string nameData = rewrite(d, "name-d.vcf.gz", "sed -e '" + cut + "' -e '" + noDigest + "'");
    const std::string nameMate = rewrite(m, "name-m.vcf.gz", "sed -e '" + cut + "' -e '" + noDigest + "'");
    const std::string otherPre = rewrite(
        pre, "other-pre.vcf.gz", "sed -e '" + runLines + "s/ -i \"t b.bam\" / -i \"t c.bam\" /' -e '" + noDigest + "'");
    ASSERT_NE(header(cutPre, "SomaluxMergedRun").find(" -i t --input_digest 308594:"), std::string::npos);

    const std::string whole = dir.path("whole.vcf.gz"), out = dir.path("out.vcf.gz");
    EXPECT_EQ(ok(pairRun(tumor, {}, {whole})), "");
    auto solver = [&](const std::string& tumorBam, const std::string& preOutput, const std::string& evidence,
                      const std::string& mates) {
        return pairRun(tumorBam, {},
                       {"--sv_solver", "--pre_output", preOutput, "--sv_data_tmp_output", evidence,
                        "--sv_mate_tmp_output", mates, out});
    };
    const struct {
        std::vector<std::string> args;
        std::string warnings;
    } taken[] = {
        {solver(blank, pre, d, m), ""},
        {solver(tumor, pre, d, m), ""},
        {solver(link, pre, d, m), ""},
        {solver(blank, cutPre, cutData, m), ""},
        {solver(blank, namePre, nameData, nameMate),
         "Warning: Somalux: --pre_output " + namePre +
             " records the inputs of its run by name only (no --input_digest): a file of another content under the "
             "same name is not told apart\n"},
    };
    for (const auto& t : taken) {
        EXPECT_EQ(ok(t.args), t.warnings) << testing::PrintToString(t.args);
        EXPECT_EQ(body(out), body(whole)) << testing::PrintToString(t.args);
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
    const SomaluxRunResult bad = driver(dir, solver(blank, otherPre, d, m));
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_NE(bad.err.find("Somalux: --pre_output " + otherPre +
                           " holds the calls of runs over the inputs normal.bam t c.bam, not the inputs normal.bam t "
                           "b.bam: give"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(present(out));
}

// Whether process `pid` still runs (a zombie no longer does).
bool running(pid_t pid)
{
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A run killed while it realigns leaves no aligner behind: the shell and
// what it started in the background are gone with the run. A blank command
// is refused before anything runs.
TEST(SomaluxSvRun, AlignerEndsWithTheRun)
{
    ScratchDir dir("somasv");
    const std::string pids = dir.path("pids"), out = dir.path("out.vcf.gz");
    const std::string aligner = "sleep 600 & echo $$ $! > " + shellQuote(pids + ".tmp") + " && mv " +
                                shellQuote(pids + ".tmp") + " " + shellQuote(pids) + "; wait";
    const std::string err = dir.path("err");
    const pid_t run = startDriverChild(sliceRun({"--sv_map_cmd", aligner, out}), err);
    for (int i = 0; i < 1200 && !present(pids); ++i)
        usleep(50000);
    ASSERT_TRUE(present(pids)) << readWhole(err);
    EXPECT_NE(readWhole(err).find(" sequences with " + aligner + "\n"), std::string::npos) << readWhole(err);
    kill(run, SIGTERM);
    EXPECT_EQ(waitDriverChild(run), 128 + SIGTERM);
    std::vector<pid_t> started;
    {
        std::istringstream words(readWhole(pids));
        for (long p = 0; words >> p;)
            started.push_back(pid_t(p));
    }
    ASSERT_EQ(started.size(), 2u);
    for (const pid_t p : started) {
        for (int i = 0; i < 100 && running(p); ++i)
            usleep(20000);
        EXPECT_FALSE(running(p)) << "aligner process " << p << " outlived the run";
        kill(p, SIGKILL);
    }
    EXPECT_FALSE(present(out));

    for (const char* blank : {"", "  \t "}) {
        SomaluxRunResult r = driver(dir, sliceRun({"--sv_map_cmd", blank, out}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Somalux: --sv_map_cmd is empty"), std::string::npos) << r.err;
    }
}

// The benchmark kit's small set with --syn_mode: one traversal run, then the
// sharded flow (four shards, the three merge runs, the solver run), which
// must give the same records. No passing structural-variant call lies near
// a germline-only event of the truth, and the somatic events are scored.
TEST(SomaluxSvRun, KitOneRunAndShardedFlow)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("somasv");
    auto kitArgs = [&](const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
        std::vector<std::string> args = driverArgs;
        const std::vector<std::string> head = {"-r",         kit + "/ref.fa",     "-i",     kit + "/tumor.bam",
                                               "-i",         kit + "/normal.bam", "--algo", "Somalux",
                                               "--syn_mode", "--tumor_sample",    "TUMOR",  "--normal_sample",
                                               "NORMAL"};
        args.insert(args.end(), head.begin(), head.end());
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return args;
    };
    const std::string whole = dir.path("whole.vcf.gz");
    SomaluxRunResult one = driver(dir, kitArgs({"-t", "4"}, {whole}));
    ASSERT_EQ(one.status, 0) << one.err;
    expectWellFormedJoin(whole, {"chr1:160000-170000", "chr2:1-320000", "chr3:172000-175000"});
    const std::string sv = runCommand("bcftools view -H -i 'INFO/SVTYPE!=\"\"' " + shellQuote(whole) + " | cut -f1-8");
    EXPECT_NE(sv, "") << "no structural-variant call";
    // Germline events (truth.sv) against passing calls: none within 200 bases
    // of either end.
    const std::string near =
        runCommand("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\n' " + shellQuote(kit + "/truth.sv.vcf.gz") + " > " +
                   shellQuote(dir.path("germline.tsv")) +
                   " && bcftools query -i 'INFO/SVTYPE!=\"\" && FILTER=\"PASS\"' "
                   "-f '%CHROM\\t%POS\\t%INFO/END\\n' " +
                   shellQuote(whole) +
                   " | awk -F'\\t' 'NR == FNR { c[NR] = $1; p[NR] = $2;"
                   " e[NR] = $3; n = NR; next } { for (i = 1; i <= n; ++i) if (c[i] == $1 && ((p[i] - $2)^2 <= 40000 ||"
                   " (e[i] != \".\" && $3 != \".\" && (e[i] - $3)^2 <= 40000))) print }' " +
                   shellQuote(dir.path("germline.tsv")) + " -");
    EXPECT_EQ(near, "") << "passing calls at germline events";
    const std::string score = "/usr/bin/env python3 " + shellQuote(sourcePath("../shared/bench/score-sv"));
    if (present(sourcePath("../shared/bench/score-sv")))
        std::printf(
            "score-sv (somatic truth):\n%s",
            runCommand(score + " " + shellQuote(kit + "/truth.somatic.vcf.gz") + " " + shellQuote(whole)).c_str());

    const std::vector<std::string> shards = {"chr1:1-200000", "chr1:200001-400000", "chr2", "chr3"};
    std::vector<std::string> parts, data, mate;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string n = std::to_string(i);
        parts.push_back(dir.path("part" + n + ".vcf.gz"));
        data.push_back(dir.path("d" + n + ".vcf.gz"));
        mate.push_back(dir.path("m" + n + ".vcf.gz"));
        SomaluxRunResult r = driver(
            dir, kitArgs({"-t", "2", "--shard", shards[i]},
                         {"--sv_data_tmp_output", data.back(), "--sv_mate_tmp_output", mate.back(), parts.back()}));
        ASSERT_EQ(r.status, 0) << shards[i] << ": " << r.err;
    }
    for (const std::string& name : folderNames(dir.dir()))
        EXPECT_EQ(name.find("_sv"), std::string::npos) << name << ": left by a sharded run";
    const std::string merged = dir.path("merged.vcf.gz"), d = dir.path("d.vcf.gz"), m = dir.path("m.vcf.gz");
    for (const auto& join : {std::make_pair(std::string("--merge"), std::make_pair(merged, parts)),
                             std::make_pair(std::string("--merge_sv_data"), std::make_pair(d, data)),
                             std::make_pair(std::string("--merge_sv_mate"), std::make_pair(m, mate))}) {
        std::vector<std::string> args = {"--algo", "Somalux", join.first, join.second.first};
        args.insert(args.end(), join.second.second.begin(), join.second.second.end());
        SomaluxRunResult r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << join.first << ": " << r.err;
    }
    const std::string solved = dir.path("solved.vcf.gz");
    SomaluxRunResult solver = driver(
        dir, kitArgs({"-t", "4", "--progress", "2"}, {"--sv_solver", "--pre_output", merged, "--sv_data_tmp_output", d,
                                                      "--sv_mate_tmp_output", m, solved}));
    ASSERT_EQ(solver.status, 0) << solver.err;
    // The solver run has no detector engine: the traversal decodes no read.
    int shardLines = 0;
    for (const std::string& line : splitLines(solver.err)) {
        if (line.find(" finished in ") == std::string::npos)
            continue;
        ++shardLines;
        EXPECT_NE(line.find(", 0 reads,"), std::string::npos) << line;
    }
    EXPECT_GT(shardLines, 0) << solver.err;
    expectWellFormedJoin(solved, {"chr1:160000-170000", "chr2:20000-23000"});
    auto rewrite = [&](const std::string& from, const std::string& name, const std::string& filter) {
        return rewrittenVcf(dir, from, name, filter);
    };
    // The solver's inputs must be the joined files of the sharded runs of
    // these samples and inputs: the data and mate evidence swapped, dbSNP
    // given as the pre-output, the evidence of other samples, one shard's
    // evidence or partial VCF, evidence of a run over other inputs (by name
    // where the file records no content, else by size and header: a
    // subsample written as tumor.bam), over intervals or of one shard of
    // them, and a pre-output of another caller, a finished output, a merge
    // that lost a part or one of a subsample written as tumor.bam are refused
    // at set-up. So is one shard's evidence
    // without its TNsvEvidence line: the lines it has are checked.
    const std::string otherInputs =
        rewrite(d, "other-inputs.vcf.gz",
                "sed -e 's/ --input_digest [^ ]*//g' -e 's/^\\(##TNsvRun=.*\\) -i tumor.bam /\\1 -i tumor50.bam /'");
    const std::string subsample =
        rewrite(d, "subsample.vcf.gz", "sed 's/^\\(##TNsvRun=.* -i tumor.bam --input_digest \\)[0-9]*/\\1123/'");
    const std::string subsampleCalls =
        rewrite(merged, "subsample-calls.vcf.gz",
                "sed 's/^\\(##SomaluxMergedRun=.* -i tumor.bam --input_digest \\)[0-9]*/\\1123/'");
    const std::string oneShardNoKind = rewrite(data[0], "one-shard.vcf.gz", "grep -v '^##TNsvEvidence='");
    const std::string otherCaller =
        rewrite(merged, "tnsnv.vcf.gz",
                "sed 's/^##TarvesimCommandLine.Somalux=<ID=Somalux,/##TarvesimCommandLine.TNsnv=<ID=TNsnv,/'");
    const std::string lost = dir.path("lost.vcf.gz");
    {
        SomaluxRunResult r = driver(dir, {"--algo", "Somalux", "--merge", lost, parts[0], parts[2], parts[3]});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Runs over intervals: one shard's, and one run's over all of them with
    // its intermediates kept.
    const std::string bed = dir.path("sv.bed");
    writeWhole(bed, "chr1\t150000\t180000\nchr2\t0\t60000\n");
    const std::string dI = dir.path("dI.vcf.gz"), mI = dir.path("mI.vcf.gz"), partI = dir.path("partI.vcf.gz");
    const std::string dW = dir.path("dW.vcf.gz"), mW = dir.path("mW.vcf.gz"), preI = dir.path("preI.vcf.gz");
    const std::string outI = dir.path("outI.vcf.gz");
    {
        SomaluxRunResult r = driver(dir, kitArgs({"-t", "2", "--interval", bed, "--shard", "chr1"},
                                                 {"--sv_data_tmp_output", dI, "--sv_mate_tmp_output", mI, partI}));
        ASSERT_EQ(r.status, 0) << r.err;
        r = driver(dir, kitArgs({"-t", "4", "--interval", bed},
                                {"--pre_output", preI, "--sv_data_tmp_output", dW, "--sv_mate_tmp_output", mW, outI}));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string refusedOut = dir.path("refused.vcf.gz");
    auto solverArgs = [&](const std::string& pre, const std::string& data, const std::string& mates, const char* tumor,
                          const char* normal, const std::vector<std::string>& driverArgs = {},
                          const std::string& tumorBam = "") {
        std::vector<std::string> args = driverArgs;
        const std::vector<std::string> rest = {"-r",
                                               kit + "/ref.fa",
                                               "-i",
                                               tumorBam.empty() ? kit + "/tumor.bam" : tumorBam,
                                               "-i",
                                               kit + "/normal.bam",
                                               "--algo",
                                               "Somalux",
                                               "--syn_mode",
                                               "--tumor_sample",
                                               tumor,
                                               "--normal_sample",
                                               normal,
                                               "--sv_solver",
                                               "--pre_output",
                                               pre,
                                               "--sv_data_tmp_output",
                                               data,
                                               "--sv_mate_tmp_output",
                                               mates,
                                               refusedOut};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    const std::vector<std::string> overBed = {"--interval", bed};
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {solverArgs(merged, m, d, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + m + " holds mate evidence, not data evidence"},
        {solverArgs(kit + "/dbsnp.vcf.gz", d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + kit + "/dbsnp.vcf.gz has no column of the sample \"TUMOR\""},
        {solverArgs(merged, d, m, "NORMAL", "TUMOR"),
         "Somalux: --sv_data_tmp_output " + d +
             " holds the evidence of other samples (tumor \"TUMOR\", normal "
             "\"NORMAL\", not tumor \"NORMAL\", normal \"TUMOR\")"},
        {solverArgs(merged, data[0], m, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + data[0] +
             " holds the evidence of the shards chr1:1-200000 only: none covers chr1:200001-400000 (and 2 more): join "
             "the parts of every shard with --merge_sv_data and --merge_sv_mate first"},
        {solverArgs(merged, d, mate[2], "TUMOR", "NORMAL"),
         "Somalux: --sv_mate_tmp_output " + mate[2] + " holds the evidence of the shards chr2 only: none covers chr1"},
        {solverArgs(parts[0], d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + parts[0] +
             " is the partial output of one --shard run (its #FGQB header lines say "
             "so): give the output of the --merge of every sharded run's part"},
        {solverArgs(merged, otherInputs, m, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + otherInputs +
             " holds the evidence of a run over the inputs tumor50.bam normal.bam, not tumor.bam normal.bam"},
        {solverArgs(merged, subsample, m, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + subsample +
             " holds the evidence of a run over other inputs: its input tumor.bam (123 bytes, header MD5 "},
        {solverArgs(subsampleCalls, d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + subsampleCalls +
             " holds the calls of a run over other inputs: its input tumor.bam (123 bytes, header MD5 "},
        {solverArgs(merged, oneShardNoKind, m, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + oneShardNoKind + " holds the evidence of the shards chr1:1-200000 only"},
        {solverArgs(preI, dI, mW, "TUMOR", "NORMAL", overBed),
         "Somalux: --sv_data_tmp_output " + dI +
             " holds the evidence of the shards chr1 only: none covers chr2:1-60000 of the intervals: join the parts "
             "of every shard with --merge_sv_data and --merge_sv_mate first"},
        {solverArgs(merged, dW, m, "TUMOR", "NORMAL"),
         "Somalux: --sv_data_tmp_output " + dW + " holds the evidence of a run over the intervals sv.bed (MD5 "},
        {solverArgs(preI, dW, mW, "TUMOR", "NORMAL", {"--interval", "chr1:150001-180000"}),
         "Somalux: --sv_data_tmp_output " + dW + " holds the evidence of a run over the intervals sv.bed (MD5 "},
        {solverArgs(otherCaller, d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + otherCaller +
             " was written by TNsnv (its ##TarvesimCommandLine.TNsnv line), not by Somalux: give the small-variant "
             "output of the --merge of the sharded runs' parts"},
        {solverArgs(whole, d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + whole + " holds structural-variant records (the first at chr"},
        {solverArgs(lost, d, m, "TUMOR", "NORMAL"),
         "Somalux: --pre_output " + lost + " is the merge of the shards chr1:1-200000 chr2 chr3 only: none covers " +
             "chr1:200001-400000: give the small-variant output of the --merge of the sharded runs' parts"},
    };
    for (const auto& r : refused) {
        SomaluxRunResult bad = driver(dir, r.args);
        EXPECT_EQ(bad.status, 1) << r.message << "\n" << bad.err;
        EXPECT_NE(bad.err.find(r.message), std::string::npos) << r.message << "\n" << bad.err;
        EXPECT_FALSE(present(refusedOut));
    }
    // The given intermediates of the solver run are its inputs and stay.
    for (const std::string& f : {merged, d, m})
        EXPECT_TRUE(present(f)) << f;
    const std::string shared =
        runCommand("bcftools isec -n=2 -c none " + shellQuote(whole) + " " + shellQuote(solved) + " | wc -l");
    EXPECT_EQ(shared, runCommand("bcftools view -H " + shellQuote(whole) + " | wc -l"));
    EXPECT_EQ(shared, runCommand("bcftools view -H " + shellQuote(solved) + " | wc -l"));

    // Taken: the intervals' file and the tumor's BAM under other names and
    // folders (links), with a pre-output bcftools compressed again, give the
    // interval run's records.
    const std::string elsewhere = dir.path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(bed.c_str(), (elsewhere + "/regions.bed").c_str()), 0);
    ASSERT_EQ(symlink((kit + "/tumor.bam").c_str(), (elsewhere + "/t.bam").c_str()), 0);
    ASSERT_EQ(symlink((kit + "/tumor.bam.bai").c_str(), (elsewhere + "/t.bam.bai").c_str()), 0);
    const std::string recompressed = dir.path("recompressed.vcf.gz");
    {
        int status = -1;
        runCommand("bcftools view -Oz -o " + shellQuote(recompressed) + " " + shellQuote(preI) + " && tabix -p vcf " +
                       shellQuote(recompressed),
                   &status);
        ASSERT_EQ(status, 0);
    }
    const std::string solvedI = dir.path("solvedI.vcf.gz");
    std::vector<std::string> takenArgs =
        solverArgs(recompressed, dW, mW, "TUMOR", "NORMAL", {"-t", "4", "--interval", elsewhere + "/regions.bed"},
                   elsewhere + "/t.bam");
    takenArgs.back() = solvedI;
    SomaluxRunResult taken = driver(dir, takenArgs);
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(taken.err.find("Warning: Somalux"), std::string::npos) << taken.err;
    EXPECT_EQ(body(solvedI), body(outI));

    // Evidence in its header form alone (without the lines TNsv adds) is
    // taken, and so is evidence without some of them, whose other lines are
    // checked, and a pre-output without its command line: one warning for
    // the files without any line, one for each other file, naming only the
    // lines it lacks.
    const std::string formData = rewrite(d, "form.data.vcf.gz", "grep -v '^##TNsv'");
    const std::string formMate = rewrite(m, "form.mat.vcf.gz", "grep -v '^##TNsvEvidence='");
    const std::string bare = rewrite(merged, "bare.vcf.gz", "grep -v '^##TarvesimCommandLine'");
    const std::string formSolved = dir.path("form-solved.vcf.gz");
    std::vector<std::string> formArgs = solverArgs(bare, formData, formMate, "TUMOR", "NORMAL", {"-t", "4"});
    formArgs.back() = formSolved;
    SomaluxRunResult form = driver(dir, formArgs);
    ASSERT_EQ(form.status, 0) << form.err;
    EXPECT_NE(form.err.find("Warning: Somalux: " + formData +
                            " has no TNsvEvidence, TNsvTumorSample, TNsvNormalSample or TNsvRun header lines: their "
                            "samples, the inputs of their run and the shards they cover are not checked\n"),
              std::string::npos)
        << form.err;
    EXPECT_NE(form.err.find("Warning: Somalux: " + formMate +
                            " has no TNsvEvidence header line: its kind is taken from its records\n"),
              std::string::npos)
        << form.err;
    EXPECT_NE(form.err.find("Warning: Somalux: --pre_output " + bare +
                            " has no ##TarvesimCommandLine line: whether it holds the small-variant calls of Somalux "
                            "runs, and of which shards, is not checked\n"),
              std::string::npos)
        << form.err;
    EXPECT_EQ(body(formSolved), body(solved));
}

}  // namespace
